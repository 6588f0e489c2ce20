// viewer/session.cpp: the view state of a shown document.
#include "viewer/session.h"

int
location_view_init(location_view *vs, const unsigned char *url)
{
    *vs = location_view{};
    vs->selected_link = -1;
    vs->plain = -1;
    vs->url = str_dup(url);
    return vs->url ? 0 : -1;
}

void
location_view_destroy(location_view *vs)
{
    if (vs->url)
        mem_free(vs->url);
    if (vs->pending_fragment)
        mem_free(vs->pending_fragment);
    *vs = location_view{};
}
