// ui/assoc.h: the association and extension managers.
//
// The Setup menu's "Associations" and "File extensions" submenus add,
// modify and delete the records of document/types.h at run time. Menus,
// dialogs and confirmation boxes name records only by id, so a record
// deleted while one of them is open is neither changed nor brought back.
// Changes take effect at once; "Save options" writes them.
//
// An edit dialog is one allocation: the dialog, its items, a working
// record and a 1024-byte buffer per text field, freed with the dialog.
// The hidden fields (an association's block flag and system) pass through
// unchanged.
//
// Main thread only.
#pragma once

#include "ui/menu.h"

struct terminal;

// id 0: a new record; otherwise the record with this id (none: nothing).
void assoc_edit_dialog(terminal *term, int id);
void ext_edit_dialog(terminal *term, int id);
// The records (associations of this system only), oldest first, each
// labelled with its label or extensions and its types; choosing one calls
// action(term, its id as a pointer-sized integer, data). "No
// associations" / "No extensions", which cannot be chosen, when none.
void assoc_list_menu(terminal *term, menu_func action, void *data);
void ext_list_menu(terminal *term, menu_func action, void *data);
void assoc_delete_box(terminal *term, int id);
void ext_delete_box(terminal *term, int id);

// The two submenus, for the Setup menu: Add, Modify and Delete.
void menu_assoc_manager(terminal *term, void *, void *data);
void menu_ext_manager(terminal *term, void *, void *data);
