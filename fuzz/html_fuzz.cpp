// fuzz/html_fuzz.cpp: the header scan, the tokenizer and the parser with
// its element handlers over arbitrary bytes.
//
// The first byte chooses the document options (plain text, tables, images,
// colours, a frame name, a table depth); the rest is the source. The pass
// is run the way a formatter runs it, with callbacks that read every byte
// they are given. Whatever the bytes, nothing may crash, the stack must be
// empty afterwards and mem_total must come back to where it started.
#include "document/html.h"
#include "fuzz/fuzz.h"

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
    current_doc_options = saved;
    table_depth = 0;
    if (!list_is_empty(&format_stack) || mem_total != start)
        std::abort();
    return 0;
}
