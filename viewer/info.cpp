// viewer/info.cpp: the document and header information boxes.
#include "viewer/info.h"

#include "document/charsets.h"
#include "document/html_r.h"
#include "net/cache.h"
#include "net/http.h"
#include "net/url.h"
#include "ui/bfu.h"
#include "viewer/links.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <cstring>

// Builds the text of the information boxes in a growing string and hands it to show_box, which
// passes it to a message box and frees it itself if that cannot be set up. location_info_box
// starts with the URL, adds what the memory cache entry knows when there is one, and ends with the
// selected link of the view. header_info copies the stored response header and replaces bytes that
// would disturb the screen. What is shown from the cache is copied into the string, so an open box
// does not depend on the entry.
static void
add_text(unsigned char **s, int *len, session *ses, int number)
{
    str_add(s, len, ui_text(ses->term, ui_ref(number)));
}

// "\n", the label, ": " and the value.
static void
add_line(unsigned char **s, int *len, session *ses, int label,
         const unsigned char *value)
{
    str_add_char(s, len, '\n');
    add_text(s, len, ses, label);
    str_add(s, len, ": ");
    str_add(s, len, value);
}

// A header field's line when the header has the field.
static void
add_header_line(unsigned char **s, int *len, session *ses, int label,
                const unsigned char *head, const char *name)
{
    if (!head)
        return;
    if (unsigned char *value = header_value(head, name)) {
        add_line(s, len, ses, label, value);
        mem_free(value);
    }
}

// The box, left-aligned with an "OK" button; takes the text.
static void
show_box(session *ses, int title, unsigned char *text)
{
    // The list ties the text to the box. When it cannot be made the text is freed here, so callers
    // give up the string in either case.
    ptr_list_word *ml = ptr_list_make(text, nullptr);
    if (!ml) {
        mem_free(text);
        return;
    }
    message_box(ses->term, ml, ui_ref(title), ALIGN_LEFT,
                {plain_ref(as_chars(text))}, nullptr,
                {{ui_ref(T_OK), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

static void
nowhere_box(session *ses, int title)
{
    message_box(ses->term, nullptr, ui_ref(title), ALIGN_LEFT,
                {ui_ref(T_YOU_ARE_NOWHERE)}, nullptr,
                {{ui_ref(T_OK), nullptr, BUTTON_ENTER | BUTTON_ESC}});
}

// The code page line of the document that shows vs, if one does.
static void
add_codepage_line(unsigned char **s, int *len, session *ses,
                  const location_view *vs)
{
    const frame_view *shown = vs->view;
    // The view must point back at this same state: a view that has moved on to another page would
    // otherwise lend its code page to the wrong location.
    if (!shown || shown->vstate != vs || !shown->document)
        return;
    const formatted_doc *d = shown->document;
    add_line(s, len, ses, T_CODEPAGE, as_bytes(cp_name(d->source_codepage)));
    if (d->codepage_assumed == 1 || d->codepage_assumed == 2) {
        str_add(s, len, " (");
        add_text(s, len, ses,
                 d->codepage_assumed == 1 ? T_ASSUMED
                                          : T_IGNORING_SERVER_SETTING);
        str_add_char(s, len, ')');
    }
}

void
location_info_box(session *ses, location *loc, frame_view *v)
{
    if (!loc) {
        nowhere_box(ses, T_INFO);
        return;
    }
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return;
    const unsigned char *url = loc->vstate.url;
    add_text(&s, &len, ses, T_URL);
    str_add(&s, &len, ": ");
    int n = 0;
    // Only the shown URL stops at the POST data. The lookup below uses the whole URL, so it finds
    // the entry of this very submission.
    while (url[n] && url[n] != POST_MARK)
        n++;
    str_add_bytes(&s, &len, url, n);
    cache_entry_rec *e;
    // Without a cache entry the box still opens, with the URL and the selected link alone.
    if (cache_lookup(url, &e) == 0) {
        unsigned char size[24];
        format_decimal(reinterpret_cast<char *>(size), sizeof size, e->length);
        add_line(&s, &len, ses, T_SIZE, size);
        if (e->incomplete) {
            str_add(&s, &len, " (");
            add_text(&s, &len, ses, T_INCOMPLETE);
            str_add_char(&s, &len, ')');
        }
        add_codepage_line(&s, &len, ses, &loc->vstate);
        add_header_line(&s, &len, ses, T_SERVER, e->head, "Server");
        add_header_line(&s, &len, ses, T_DATE, e->head, "Date");
        // The entry keeps the Date where the server gave no Last-Modified,
        // for its own revalidation: only the server's field is shown.
        add_header_line(&s, &len, ses, T_LAST_MODIFIED, e->head,
                        "Last-Modified");
        if (e->cipher_text) {
            str_add(&s, &len, "\nSSL cipher: ");
            str_add(&s, &len, e->cipher_text);
        }
    }
    // The description is a new string, freed after copying, or null when there is nothing to
    // describe.
    if (v)
        if (unsigned char *link = link_description_of(ses, v)) {
            str_add(&s, &len, "\n\n");
            add_text(&s, &len, ses, T_LINK);
            str_add(&s, &len, ": ");
            str_add(&s, &len, link);
            mem_free(link);
        }
    show_box(ses, T_INFO, s);
}

void
document_info(session *ses)
{
    location_info_box(ses, cur_loc(ses), ses_focus_view(ses));
}

void
header_info(session *ses)
{
    location *loc = cur_loc(ses);
    if (!loc) {
        nowhere_box(ses, T_HEADER_INFO);
        return;
    }
    cache_entry_rec *e;
    // Unlike the document information, this box has nothing to show without an entry, so none
    // opens.
    if (cache_lookup(loc->vstate.url, &e) != 0)
        return;
    int len;
    unsigned char *s = str_new(&len);
    if (!s)
        return;
    const unsigned char *h = e->head ? e->head : as_bytes("");
    for (int i = 0; h[i]; i++) {
        // Only the CR of a CR LF pair is dropped and the LF ends the line. A lone CR falls through
        // and becomes a dot. Reading h[i + 1] stays within the string, as h[i] is not its end.
        if (h[i] == '\r' && h[i + 1] == '\n')
            continue;
        // Other control bytes of a hostile header are not drawn as such.
        unsigned char c = h[i];
        if (c == '\t')
            c = ' ';
        else if ((c < ' ' && c != '\n') || c == 127)
            c = '.';
        str_add_char(&s, &len, c);
    }
    // Cuts the empty lines that end a header, keeping len in step with the terminator.
    while (len > 0 && s[len - 1] == '\n')
        s[--len] = 0;
    show_box(ses, T_HEADER_INFO, s);
}
