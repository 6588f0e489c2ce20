// fuzz/html_fuzz.cpp: the header scan, the tokenizer and the parser with
// its element handlers over arbitrary bytes.
//
// The first byte chooses the document options (plain text, tables, images,
// colours, a frame name, a table depth, and whether the pass writes into a
// document, which switches frames on); the rest is the source. The pass is
// run the way a formatter runs it, with callbacks that read every byte they
// are given and keep the form controls and framesets a document would.
// Whatever the bytes, nothing may crash, the stack must be empty afterwards
// and mem_total must come back to where it started.
#include "document/forms.h"
#include "document/frames.h"
#include "document/html.h"
#include "fuzz/fuzz.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct sink {
    unsigned sum = 0;
    long lines = 0;
    bool in_document = false;
    list_anchor controls = {&controls, &controls};
    formatted_doc doc = {}; // Only its frameset is used.
};

void
read_text(sink *s, const unsigned char *p)
{
    for (; p && *p; p++)
        s->sum += *p;
}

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
    auto *s = static_cast<sink *>(ctx);
    switch (code) {
    case SPECIAL_TAG:
        read_text(s, static_cast<unsigned char *>(arg));
        return nullptr;
    case SPECIAL_CONTROL: {
        auto *fc = static_cast<form_item *>(arg);
        unsigned char *texts[] = {fc->action, fc->target, fc->name, fc->alt,
                                  fc->default_value};
        for (unsigned char *t : texts)
            read_text(s, t);
        for (int i = 0; i < fc->nvalues; i++) {
            read_text(s, fc->values[i]);
            read_text(s, fc->labels[i]);
        }
        list_add_first(&s->controls, &fc->link);
        return fc;
    }
    case SPECIAL_IN_DOCUMENT:
        return s->in_document ? s : nullptr;
    case SPECIAL_FRAMESET:
        return s->in_document
                   ? make_frameset(&s->doc,
                                   static_cast<frameset_request *>(arg))
                   : nullptr;
    case SPECIAL_FRAME:
        if (s->in_document) {
            auto *rq = static_cast<frame_request *>(arg);
            (void)add_frame_cell(rq->frameset, nullptr, rq->name, rq->url);
        }
        return nullptr;
    default:
        return nullptr;
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    error_pause = false;
    long start = mem_total;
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
    opt.frames = (flags >> 7) & 1;
    opt.height = 25;
    const doc_options *saved = current_doc_options;
    current_doc_options = &opt;
    table_depth = flags & 64 ? 3 : 0;

    int head_len;
    unsigned char *head = str_new(&head_len);
    unsigned char *title = nullptr;
    if (head)
        head_scan(src, end, &head, &head_len, &title);

    sink s;
    s.in_document = opt.frames;
    forms_begin_document(src, end);
    if (stack_push_base(&opt, as_bytes("http://fuzz.example/a/b.html")) == 0) {
        if (stack_item *pass = stack_push_guard()) {
            pass->block.left_margin = pass->block.right_margin =
                opt.plain ? 0 : opt.margin;
            pass->block.nesting_level = pass->block.item_counter = 0;
            pass->block.definition_indent = 0;
            pass_margin = pass->block.left_margin;
            html_parse(src, end, put_text, break_line, special, &s, head);
            stack_pop_guard(pass);
        }
        stack_pop_item(stack_top());
    }
    forms_end_document();
    free_form_list(&s.controls);
    free_frameset(s.doc.frameset);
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
