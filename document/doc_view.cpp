// document/doc_view.cpp: the views a formatted document is shown in.
#include "document/doc_view.h"

void
drop_saved_cells(frame_view *v)
{
    if (v->saved_cells)
        mem_free(v->saved_cells);
    v->saved_cells = nullptr;
    v->saved_cell_count = 0;
}
