// document/types.h: content types, associations, extensions and the
// programs for mail, telnet and tn3270 addresses.
//
// Every fetched object gets a content type from its header or, failing
// that, from its file-name extension. Three user-editable lists belong
// here: associations (content type -> external program), extension
// mappings (file-name extension -> content type) and the program lists.
// The lists keep the newest entry first; updates copy the caller's record,
// so the caller keeps ownership of what it passes in. types_free empties
// every list at exit.
#pragma once

#include "core/zemta.h"

// The system number of this program: 1, the number Unix-like systems
// write in configuration files. Entries for other systems (2 is OS/2's)
// are kept, saved and edited like the others but never used to open
// anything, since their commands would not run here.
inline constexpr int HOST_SYSTEM = 1;

struct type_assoc {
    list_anchor link;
    int id;                       // Unique, never 0.
    unsigned char *label;         // Owned.
    unsigned char *content_types; // Owned: a comma-separated list.
    unsigned char *program;       // Owned: "%" stands for the file name.
    int cons;                     // Can run on a text console.
    int in_xwindow;               // Can run in a window environment.
    int block;                    // Block the terminal while it runs.
    int ask;                      // Ask before opening.
    int system;
};

struct ext_map {
    list_anchor link;
    int id;
    unsigned char *extensions;   // Owned: a comma-separated list.
    unsigned char *content_type; // Owned.
};

inline constexpr int PROG_SIZE = 1024;

struct prog_entry {
    list_anchor link;
    char program[PROG_SIZE];
    int system;
};

extern list_anchor assoc_list;
extern list_anchor ext_list;
extern list_anchor mailto_prog;
extern list_anchor telnet_prog;
extern list_anchor tn3270_prog;

// The content type from the header's Content-Type field, else from the
// URL's extension (the one before ".gz" when the header has a
// Content-Encoding: the entry holds the decoded file); a new string, or
// nullptr when memory ran out.
[[nodiscard]] unsigned char *content_type_of(const unsigned char *head,
                                             const unsigned char *url);

// 1 when an item of the comma-separated list equals the first `len` bytes
// of `name`, ignoring ASCII case and the blanks around items.
int match_type_list(const unsigned char *list, const unsigned char *name,
                    int len);

// The first association for the type that this system can run: in a
// window environment when `in_xwindow` is set, else on the console.
type_assoc *assoc_for_type(bool in_xwindow, const unsigned char *type);

// A record with id 0 is added as a new copy at the front; otherwise the
// entry with that id takes the record's values. A record with an empty
// required string is ignored.
void assoc_update(const type_assoc *record);
void ext_update(const ext_map *record);
void assoc_delete(int id);
void ext_delete(int id);

// Sets the command for `system` in a program list (at most PROG_SIZE - 1
// bytes), adding an entry when there is none.
void prog_update(list_anchor *list, const char *command, int system);
// The command for this system, "" when none is set; nullptr only when
// memory ran out.
const char *prog_for_system(list_anchor *list);

void types_free();

// Hands the readers and writers of the "association", "extension",
// "mailto", "telnet" and "tn3270" lines to the option tables; called at
// start-up.
void types_register_keywords();
