// fuzz/html_fuzz.cpp: the header scan, the tokenizer and the parser with
// its element handlers over arbitrary bytes, and with tables on, the whole
// formatter with its table layout.
//
// The first byte chooses the document options (plain text, tables, images,
// colours, a frame name, a table depth or, for the formatter, the link
// order in tables); the rest is the source. The parser pass is run the way
// a formatter runs it, with callbacks that read every byte they are given;
// with tables on the source is then formatted into a document from a cache
// entry, as a view or -dump formats it. Whatever the bytes, nothing may
// crash, the stack must be empty afterwards and mem_total must come back
// to where it started.
#include "document/charsets.h"
#include "document/html.h"
#include "fuzz/fuzz.h"
#include "net/cache.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct sink {
    unsigned sum = 0;
    long lines = 0;
};

void
put_text(void *ctx, const unsigned char *bytes, int count)
{
    if (count <= 0)
        std::abort();
    auto *s = static_cast<sink *>(ctx);
    for (int i = 0; i < count; i++)
        s->sum += bytes[i];
}

void
break_line(void *ctx)
{
    static_cast<sink *>(ctx)->lines++;
}

void *
special(void *ctx, int code, void *arg)
{
    if (code == SPECIAL_TAG)
        for (const unsigned char *p = static_cast<unsigned char *>(arg); *p;
             p++)
            static_cast<sink *>(ctx)->sum += *p;
    return nullptr;
}

// Formats the source into a document as the formatted-document cache
// does, and frees it again.
void
format_as_document(const unsigned char *src, const unsigned char *end,
                   const doc_options *opt)
{
    static const unsigned char url[] = "http://fuzz.example/tables.html";
    cache_entry_rec *e;
    if (cache_get_or_create(url, &e) != 0)
        return;
    if (end > src &&
        cache_add_data(e, 0, src, static_cast<int>(end - src)) < 0) {
        cache_delete(e);
        return;
    }
    e->incomplete = 0;
    auto *f = mem_calloc<formatted_doc>();
    if (f) {
        list_init(&f->forms);
        list_init(&f->tags);
        list_init(&f->nodes);
        f->url = str_dup(url);
        if (f->url && doc_options_copy(&f->options, opt) == 0) {
            e->refcount++;
            format_document(e, f);
            free_formatted_doc(f);
        } else {
            if (f->url)
                mem_free(f->url);
            mem_free(f);
        }
    }
    cache_delete(e);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    error_pause = false;
    int start = mem_total;
    unsigned flags = data[0];
    const unsigned char *src = data + 1;
    const unsigned char *end = data + size;

    static unsigned char frame[] = "frame";
    static unsigned char top[] = "";
    doc_options opt;
    opt.width = 80;
    opt.margin = 3;
    opt.plain = flags & 1;
    opt.tables = (flags >> 1) & 1;
    opt.images = (flags >> 2) & 1;
    opt.color_mode = (flags >> 3) & 3;
    opt.use_document_colours = 1;
    opt.frame_name = flags & 32 ? frame : top;
    const doc_options *saved = current_doc_options;
    current_doc_options = &opt;
    table_depth = flags & 64 ? 3 : 0;

    int head_len;
    unsigned char *head = str_new(&head_len);
    unsigned char *title = nullptr;
    if (head)
        head_scan(src, end, &head, &head_len, &title);

    sink s;
    if (stack_push_base(&opt, as_bytes("http://fuzz.example/a/b.html")) == 0) {
        if (stack_push_copy() == 0) {
            stack_item *pass = stack_top();
            pass->keep = 2;
            pass->block.left_margin = pass->block.right_margin =
                opt.plain ? 0 : opt.margin;
            pass->block.nesting_level = pass->block.item_counter = 0;
            pass->block.definition_indent = 0;
            pass_margin = pass->block.left_margin;
            html_parse(src, end, put_text, break_line, special, &s, head);
            while (stack_top() != pass)
                stack_pop_item(stack_top());
            pass->keep = 0;
            stack_pop_item(pass);
        }
        stack_pop_item(stack_top());
    }
    if (head)
        mem_free(head);
    if (title)
        mem_free(title);
    table_depth = 0;
    if (opt.tables) {
        opt.table_order = flags >> 6 & 1;
        opt.numbered_links = flags >> 2 & 1;
        format_as_document(src, end, &opt);
        cp_free_tables();
    }
    current_doc_options = saved;
    if (!list_is_empty(&format_stack) || mem_total != start)
        std::abort();
    return 0;
}
