// tools/gen_manpage.cpp: writes the manual page and the user's manual.
//
// Each is a template (doc/zemta.1.in in roff, doc/manual.html.in in HTML)
// with its marker lines replaced by what the program's own tables say:
// every command-line option with its help text, default, range and
// configuration keyword (the option tables), the keywords that only
// configuration files know, and the default keys of every keymap (the
// binding table). It links the library, so neither can describe an
// option or a key the program does not have; the two say the same of
// them and differ only in their markup.
//
//   gen_manpage [-html] TEMPLATE [OUTPUT]   (OUTPUT: standard output)
//
// The texts below say what the keys and the configuration-only keywords
// do, since the tables hold only their names. A default key whose action
// has no text here stops the tool with a message naming it.
#include "config/default.h"
#include "document/charsets.h"
#include "terminal/kbdbind.h"
#include "ui/language.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// What an action does in one keymap.
struct action_text {
    int keymap = 0;
    const char *action = nullptr; // The name `bind` takes.
    const char *text = nullptr;
};

constexpr action_text action_texts[] = {
    {KEYMAP_MAIN, "page-down", "Scroll down one page."},
    {KEYMAP_MAIN, "page-up", "Scroll up one page."},
    {KEYMAP_MAIN, "down", "Select the next link."},
    {KEYMAP_MAIN, "up", "Select the previous link."},
    {KEYMAP_MAIN, "copy-clipboard",
     "Copy the description of the selected link to the clipboard."},
    {KEYMAP_MAIN, "scroll-up", "Scroll the text up two lines."},
    {KEYMAP_MAIN, "scroll-down", "Scroll the text down two lines."},
    {KEYMAP_MAIN, "scroll-left", "Scroll the text eight columns left."},
    {KEYMAP_MAIN, "scroll-right", "Scroll the text eight columns right."},
    {KEYMAP_MAIN, "home", "Go to the top of the document."},
    {KEYMAP_MAIN, "end", "Go to the end of the document."},
    {KEYMAP_MAIN, "enter", "Follow the selected link."},
    {KEYMAP_MAIN, "back", "Go back in the history."},
    {KEYMAP_MAIN, "unback", "Go forward again in the history."},
    {KEYMAP_MAIN, "download", "Download the selected link to a file."},
    {KEYMAP_MAIN, "search", "Search the document for a text."},
    {KEYMAP_MAIN, "search-back", "Search the document backward."},
    {KEYMAP_MAIN, "find-next", "Find the next occurrence of the search."},
    {KEYMAP_MAIN, "find-next-back",
     "Find the previous occurrence of the search."},
    {KEYMAP_MAIN, "zoom-frame", "Show the selected frame as a whole page."},
    {KEYMAP_MAIN, "reload", "Load the document again."},
    {KEYMAP_MAIN, "goto-url", "Open the \"Go to URL\" box."},
    {KEYMAP_MAIN, "goto-url-current",
     "Open the \"Go to URL\" box filled in with the current URL."},
    {KEYMAP_MAIN, "add-bookmark", "Bookmark the document."},
    {KEYMAP_MAIN, "bookmark-manager", "Open the bookmark manager."},
    {KEYMAP_MAIN, "cookies-load", "Read the cookie file again."},
    {KEYMAP_MAIN, "quit", "Quit, after asking."},
    {KEYMAP_MAIN, "really-quit", "Quit without asking."},
    {KEYMAP_MAIN, "document-info", "Show information about the document."},
    {KEYMAP_MAIN, "header-info", "Show the header the server sent."},
    {KEYMAP_MAIN, "toggle-html-plain",
     "Switch between the formatted document and its source."},
    {KEYMAP_MAIN, "toggle-display-images",
     "Switch the links to images on or off."},
    {KEYMAP_MAIN, "next-frame", "Select the next frame."},
    {KEYMAP_MAIN, "menu", "Open the main menu."},
    {KEYMAP_MAIN, "file-menu", "Open the File menu."},
    {KEYMAP_MAIN, "lua-console",
     "Reserved for a scripting console; does nothing."},
    {KEYMAP_EDIT, "left", "Move the cursor left."},
    {KEYMAP_EDIT, "right", "Move the cursor right."},
    {KEYMAP_EDIT, "home", "Move the cursor to the start of the line."},
    {KEYMAP_EDIT, "up", "Move up a line in a text area."},
    {KEYMAP_EDIT, "down", "Move down a line in a text area."},
    {KEYMAP_EDIT, "end", "Move the cursor to the end of the line."},
    {KEYMAP_EDIT, "edit", "Edit the text area in an external editor."},
    {KEYMAP_EDIT, "copy-clipboard", "Copy the text to the clipboard."},
    {KEYMAP_EDIT, "cut-clipboard", "Cut the text to the clipboard."},
    {KEYMAP_EDIT, "paste-clipboard", "Paste the clipboard."},
    {KEYMAP_EDIT, "enter", "Accept the field."},
    {KEYMAP_EDIT, "backspace", "Delete the character before the cursor."},
    {KEYMAP_EDIT, "delete", "Delete the character under the cursor."},
    {KEYMAP_EDIT, "kill-to-bol", "Delete to the start of the line."},
    {KEYMAP_EDIT, "kill-to-eol", "Delete to the end of the line."},
    {KEYMAP_EDIT, "auto-complete", "Complete the text from the history."},
    {KEYMAP_MENU, "left", "Go to the menu on the left."},
    {KEYMAP_MENU, "right", "Go to the menu on the right."},
    {KEYMAP_MENU, "home", "Select the first item."},
    {KEYMAP_MENU, "up", "Select the item above."},
    {KEYMAP_MENU, "down", "Select the item below."},
    {KEYMAP_MENU, "end", "Select the last item."},
    {KEYMAP_MENU, "enter", "Choose the selected item."},
    {KEYMAP_MENU, "page-down", "Move the selection down a screenful."},
    {KEYMAP_MENU, "page-up", "Move the selection up a screenful."},
};

// The heading of each keymap's list, in keymap order.
constexpr const char *keymap_headings[KEYMAP_COUNT] = {"Document view",
                                                       "Text fields", "Menus"};

// A keyword that only configuration files take: its fields and meaning.
struct keyword_text {
    const char *keyword = nullptr;
    const char *fields = nullptr;
    const char *text = nullptr;
};

constexpr keyword_text keyword_texts[] = {
    {"terminal", "name mode m11 flags charset",
     "How to draw on the terminal type name (the value of TERM): the "
     "frame-drawing mode (0 to 3), whether to switch frames with the "
     "\"11m\" sequence (0 or 1), the flags (1 colour, 2 restrict frames to "
     "code page 850/852, 4 block cursor, added up) and the character set."},
    {"terminal2", "name mode m11 restrict colour charset",
     "The older form of terminal; read, never written."},
    {"association", "label content-type program flags system",
     "The program that opens documents of a content type. Flags, added up: "
     "1 runs in the console, 2 runs under X, 4 asks first, 8 does not "
     "block the terminal, 16 blocks it. System is a digit naming the kind "
     "of operating system the line is for: 1 for this one; lines for "
     "others are kept but not used."},
    {"extension", "extensions content-type",
     "The content type of files whose names end in one of the "
     "extensions."},
    {"mailto", "program system",
     "The program for mailto: URLs; % in it stands for the address."},
    {"telnet", "program system",
     "The program for telnet: URLs; % in it stands for the host and "
     "port."},
    {"tn3270", "program system",
     "The program for tn3270: URLs; % in it stands for the host and "
     "port."},
    {"bind", "keymap keystroke action",
     "Binds a key; see KEYS. Never written back."},
    {"unbind", "keymap keystroke",
     "Removes the binding of a key; see KEYS. Never written back."},
};

FILE *out;

// How one kind of output marks up the generated lists.
struct markup {
    void (*text)(std::string_view text); // Running text, escaped.
    const char *bold_start, *bold_end;
    const char *italic_start, *italic_end;
    const char *line_break;
    const char *list_start, *list_end;
    // An entry of a list: its term, then the text that explains it.
    const char *term_start, *term_end, *entry_end;
    const char *heading_start, *heading_end; // A keymap's list.
};

// Text as roff input: a backslash is printed, a hyphen is a minus sign
// (so option names can be copied from the page), and a line never starts
// with a control character.
void
put_roff_text(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (i == 0 && (c == '.' || c == '\''))
            std::fputs("\\&", out);
        if (c == '\\')
            std::fputs("\\e", out);
        else if (c == '-')
            std::fputs("\\-", out);
        else
            std::fputc(c, out);
    }
}

// Text as HTML: the characters that would start markup or end an
// attribute are written as references.
void
put_html_text(std::string_view text)
{
    for (char c : text) {
        if (c == '&')
            std::fputs("&amp;", out);
        else if (c == '<')
            std::fputs("&lt;", out);
        else if (c == '>')
            std::fputs("&gt;", out);
        else if (c == '"')
            std::fputs("&quot;", out);
        else
            std::fputc(c, out);
    }
}

constexpr markup roff_markup = {
    .text = put_roff_text,
    .bold_start = "\\fB",
    .bold_end = "\\fR",
    .italic_start = "\\fI",
    .italic_end = "\\fR",
    .line_break = ".br\n",
    .list_start = "",
    .list_end = "",
    .term_start = ".TP\n",
    .term_end = "\n",
    .entry_end = "",
    .heading_start = ".SS ",
    .heading_end = "\n",
};

constexpr markup html_markup = {
    .text = put_html_text,
    .bold_start = "<b>",
    .bold_end = "</b>",
    .italic_start = "<i>",
    .italic_end = "</i>",
    .line_break = "<br>\n",
    .list_start = "<dl>\n",
    .list_end = "</dl>\n",
    .term_start = "<dt>",
    .term_end = "</dt>\n<dd>",
    .entry_end = "</dd>\n",
    .heading_start = "<h3>",
    .heading_end = "</h3>\n",
};

const markup *fmt = &roff_markup;

void
put_text(std::string_view text)
{
    fmt->text(text);
}

void
put_bold(std::string_view text)
{
    std::fputs(fmt->bold_start, out);
    put_text(text);
    std::fputs(fmt->bold_end, out);
}

void
put_italic(std::string_view text)
{
    std::fputs(fmt->italic_start, out);
    put_text(text);
    std::fputs(fmt->italic_end, out);
}

// A new line within an entry's text.
void
put_break()
{
    std::fputs(fmt->line_break, out);
}

// A help text's lines: one that starts in lower case continues the
// sentence of the line before; any other starts a line of its own, as
// the lines of a list or a "Default:" note do.
void
put_help(std::string_view help)
{
    bool first = true;
    while (!help.empty()) {
        std::size_t n = help.find('\n');
        std::string_view line = help.substr(0, n);
        help = n == std::string_view::npos ? "" : help.substr(n + 1);
        if (line.empty()) // A blank line would end the item's paragraph.
            continue;
        if (!first && !(line[0] >= 'a' && line[0] <= 'z'))
            put_break();
        put_text(line);
        std::fputc('\n', out);
        first = false;
    }
}

// The arguments of the options that run a command rather than set a
// value; the table says only that they read the command line themselves.
struct command_argument {
    const char *option = nullptr;
    const char *argument = nullptr;
};

constexpr command_argument command_arguments[] = {
    {"lookup", "host"},
};

// What an option's help text leaves for the reader to guess.
struct option_note {
    const char *option = nullptr;
    const char *text = nullptr;
};

constexpr option_note option_notes[] = {
    {"memory-cache-size", "The number counts bytes: 4M is four mebibytes."},
};

// Code-page and language rows hand their values to the module that owns
// the names, so they are known by their keywords.
bool
is_codepage_row(const option_desc *row)
{
    if (row->read_config != read_keyword)
        return false;
    if (!row->cfg_name)
        return std::string_view(row->cmd_name) == "dump-codepage";
    return std::string_view(row->cfg_name).ends_with("assume_codepage");
}

bool
is_language_row(const option_desc *row)
{
    return row->read_config == read_keyword && row->cfg_name &&
           std::string_view(row->cfg_name) == "language";
}

// The placeholder of an option's value, after its name, or nullptr.
const char *
value_name(const option_desc *row)
{
    for (const command_argument &c : command_arguments)
        if (std::string_view(c.option) == row->cmd_name)
            return c.argument;
    if (row->read_config == read_number)
        return "number";
    if (option_is_string(row))
        return "text";
    if (is_codepage_row(row))
        return "codepage";
    if (is_language_row(row))
        return "language";
    return row->read_config ? "value" : nullptr;
}

// A row without help that does what a documented row does is another
// name of it (-h and -? for -help).
bool
is_alias_of(const option_desc *alias, const option_desc *row)
{
    return alias != row && !alias->help && alias->cmd_name &&
           alias->read_cmdline == row->read_cmdline &&
           alias->variable == row->variable && alias->min == row->min;
}

bool
has_documented_twin(const option_desc *table, const option_desc *row)
{
    for (const option_desc *r = table; r->cmd_name || r->cfg_name; r++)
        if (r->help && is_alias_of(row, r))
            return true;
    return false;
}

// The values a code-page option takes, by the first alias of each page,
// which is also what the configuration writer puts in files. cp_lookup
// finds the page whose alias the value contains, so other spellings do
// as well.
void
put_codepages()
{
    put_break();
    put_text("Code pages:");
    const char *separator = " ";
    for (int i = 0; std::string_view(cp_name(i)) != "none"; i++) {
        put_text(separator);
        put_text(cp_mime_name(i));
        separator = ", ";
    }
    // The stop ends the list in mid-line, where roff needs no guard.
    std::fputc('.', out);
    put_text(" Any name that contains one of a code page's usual names "
             "selects it, in any case: ISO-8859-2, 8859-2 and latin2 all "
             "select ISO 8859-2.");
    std::fputc('\n', out);
}

void
put_languages()
{
    put_break();
    put_text("Languages:");
    const char *separator = " ";
    for (int i = 0; i < language_count(); i++) {
        if (!language_built(i))
            continue;
        put_text(separator);
        put_text(language_name(i));
        separator = ", ";
    }
    std::fputc('\n', out);
}

void
put_option_name(const char *name)
{
    std::fputs(fmt->bold_start, out);
    put_text("-");
    put_text(name);
    std::fputs(fmt->bold_end, out);
}

void
put_options(const option_desc *table)
{
    std::fputs(fmt->list_start, out);
    for (const option_desc *row = table; row->cmd_name || row->cfg_name;
         row++) {
        if (!row->cmd_name || has_documented_twin(table, row))
            continue;
        std::fputs(fmt->term_start, out);
        put_option_name(row->cmd_name);
        for (const option_desc *r = table; r->cmd_name || r->cfg_name; r++)
            if (is_alias_of(r, row)) {
                put_text(", ");
                put_option_name(r->cmd_name);
            }
        if (const char *value = value_name(row)) {
            put_text(" ");
            put_italic(value);
        }
        std::fputs(fmt->term_end, out);
        if (row->help)
            put_help(row->help);
        for (const option_note &n : option_notes)
            if (std::string_view(n.option) == row->cmd_name) {
                put_break();
                put_text(n.text);
                std::fputc('\n', out);
            }
        if (is_codepage_row(row))
            put_codepages();
        else if (is_language_row(row))
            put_languages();
        if (row->read_config == read_number) {
            put_break();
            std::fprintf(out, "Default: %d (%d to %d)\n",
                         *static_cast<const int *>(row->variable), row->min,
                         row->max);
        } else if (option_is_string(row)) {
            const auto *value = static_cast<const char *>(row->variable);
            put_break();
            put_text("Default: ");
            put_text(*value ? value : "empty");
            std::fputc('\n', out);
        }
        if (row->cfg_name) {
            put_break();
            put_text("Configuration keyword: ");
            put_bold(row->cfg_name);
            std::fputc('\n', out);
        }
        std::fputs(fmt->entry_end, out);
    }
    std::fputs(fmt->list_end, out);
}

void
put_config_keywords()
{
    std::fputs(fmt->list_start, out);
    for (int t = 0; option_tables[t]; t++)
        for (const option_desc *row = option_tables[t];
             row->cmd_name || row->cfg_name; row++) {
            if (row->cmd_name)
                continue;
            const keyword_text *k = nullptr;
            for (const keyword_text &kt : keyword_texts)
                if (std::string_view(kt.keyword) == row->cfg_name)
                    k = &kt;
            std::fputs(fmt->term_start, out);
            put_bold(row->cfg_name);
            if (k) {
                put_text(" ");
                put_italic(k->fields);
            }
            std::fputs(fmt->term_end, out);
            if (k) {
                put_text(k->text);
                std::fputc('\n', out);
            } else if (row->help) {
                put_help(row->help);
            }
            std::fputs(fmt->entry_end, out);
        }
    std::fputs(fmt->list_end, out);
}

const char *
text_of_action(int keymap, int action)
{
    for (const action_text &a : action_texts)
        if (a.keymap == keymap &&
            std::string_view(a.action) == std::string_view(action_name(action)))
            return a.text;
    return nullptr;
}

// The key as the manual shows it: the keystroke `bind` takes, with the
// space bar spelt out.
bool
put_key(const default_binding &d)
{
    char name[64];
    if (keystroke_name(d.key, d.modifiers, name, sizeof name) < 0)
        return false;
    put_bold(d.key == ' ' && !d.modifiers ? "Space" : name);
    return true;
}

// A key the terminal never hands to a keymap: events carry no Shift, and
// Ctrl-C is the terminal's interrupt. Listing such a binding would
// promise what the key does not do.
bool
never_arrives(const default_binding &d)
{
    return d.modifiers & KEY_MOD_SHIFT ||
           (d.key == 'C' && d.modifiers == KEY_MOD_CTRL);
}

// Each keymap's actions in the order their first key comes in the table,
// every key of the action on one line.
bool
put_keys()
{
    std::span<const default_binding> defaults = keymap_defaults();
    for (int keymap = 0; keymap < KEYMAP_COUNT; keymap++) {
        std::fputs(fmt->heading_start, out);
        put_text(keymap_headings[keymap]);
        put_text(" (keymap ");
        put_text(keymap_name(keymap));
        put_text(")");
        std::fputs(fmt->heading_end, out);
        std::fputs(fmt->list_start, out);
        for (std::size_t i = 0; i < defaults.size(); i++) {
            const default_binding &d = defaults[i];
            if (d.keymap != keymap || never_arrives(d))
                continue;
            bool first = true;
            for (std::size_t j = 0; j < i && first; j++)
                first = defaults[j].keymap != keymap ||
                        defaults[j].action != d.action ||
                        never_arrives(defaults[j]);
            if (!first)
                continue;
            const char *text = text_of_action(keymap, d.action);
            if (!text) {
                std::fprintf(stderr,
                             "gen_manpage: no text for the action %s of "
                             "the %s keymap; add one to action_texts in "
                             "tools/gen_manpage.cpp\n",
                             action_name(d.action), keymap_name(keymap));
                return false;
            }
            std::fputs(fmt->term_start, out);
            const char *separator = "";
            for (std::size_t j = i; j < defaults.size(); j++) {
                if (defaults[j].keymap != keymap ||
                    defaults[j].action != d.action ||
                    never_arrives(defaults[j]))
                    continue;
                put_text(separator);
                if (!put_key(defaults[j])) {
                    std::fprintf(stderr, "gen_manpage: key %d has no name\n",
                                 defaults[j].key);
                    return false;
                }
                separator = ", ";
            }
            std::fputs(fmt->term_end, out);
            put_text(text);
            put_text(" (");
            put_italic(action_name(d.action));
            put_text(")");
            std::fputc('\n', out);
            std::fputs(fmt->entry_end, out);
        }
        std::fputs(fmt->list_end, out);
    }
    return true;
}

// Copies the template, replacing "@VERSION@" wherever it stands and each
// marker line with what it names.
bool
expand(FILE *in)
{
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        std::string_view l(line);
        if (l == "@OPTIONS@\n") {
            put_options(main_option_table);
        } else if (l == "@DOCUMENT_OPTIONS@\n") {
            put_options(html_option_table);
        } else if (l == "@CONFIG_KEYWORDS@\n") {
            put_config_keywords();
        } else if (l == "@KEYS@\n") {
            if (!put_keys())
                return false;
        } else if (l.size() > 1 && l[0] == '@') {
            std::fprintf(stderr, "gen_manpage: unknown marker %s", line);
            return false;
        } else {
            const char *p = line;
            while (const char *v = std::strstr(p, "@VERSION@")) {
                std::fwrite(p, 1, static_cast<std::size_t>(v - p), out);
                std::fputs(ZEMTA_VERSION, out);
                p = v + std::strlen("@VERSION@");
            }
            std::fputs(p, out);
        }
    }
    return !std::ferror(in);
}

} // namespace

int
main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "-html") {
        fmt = &html_markup;
        argc--;
        argv++;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: gen_manpage [-html] TEMPLATE [OUTPUT]\n");
        return 2;
    }
    FILE *in = std::fopen(argv[1], "r");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    out = argc == 3 ? std::fopen(argv[2], "w") : stdout;
    if (!out) {
        std::perror(argv[2]);
        std::fclose(in);
        return 1;
    }
    bool ok = expand(in);
    std::fclose(in);
    if (std::fflush(out) != 0 || std::ferror(out))
        ok = false;
    if (out != stdout && std::fclose(out) != 0)
        ok = false;
    return ok ? 0 : 1;
}
