// document/mailcap.h: the viewers of mailcap files.
//
// When no association of the user's names a program for a content type,
// the mailcap files the desktop keeps are asked: each line is a type
// ("image/png", "image/*" or "image"), a view command, and flags
// separated by ";" ("\;" stands for a semicolon, a backslash at the end
// continues the line). The first entry whose type matches and whose
// "test=" command succeeds wins.
//
// The command's %s becomes the file name and %t the content type; both
// are reduced to bytes that a shell reads as one plain word, since the
// type comes from a server. A command without %s reads the file on its
// standard input.
//
// Main thread only: test commands run in the caller and are waited for.
#pragma once

#include "core/zemta.h"

struct mailcap_entry {
    unsigned char *command; // Owned: the view command as written.
    int needs_terminal;     // "needsterminal".
    int copious_output;     // "copiousoutput": page what it writes.
};

// The colon-separated files consulted: $MAILCAPS, else ~/.mailcap and
// /etc/mailcap. A new string, or null when memory ran out.
[[nodiscard]] unsigned char *mailcap_default_files();

// The entry for type in the files; 1 when one was found (*out then owns a
// command), 0 when none, -1 when memory ran out.
int mailcap_lookup(const char *files, const unsigned char *type,
                   mailcap_entry *out);

// The shell command that views file: %s, %t and "%%" replaced, the file
// on standard input when there is no %s, and the output piped to a pager
// for copiousoutput. A new string, or null when memory ran out.
[[nodiscard]] unsigned char *mailcap_command(const mailcap_entry *e,
                                             const unsigned char *file,
                                             const unsigned char *type);
