// The HTML parser and its element handlers, driven through a recording set
// of callbacks: what text went out with which style, where lines ended,
// which named positions were registered.
#include "document/html.h"

#include "support/leak_check.h"
#include "support/test_files.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// One put_text call and the state of stack_top when it came.
struct piece {
    // Holds the bytes as record_text translated them, so tests look for '_', '=' and '-' where the
    // parser sent other cell codes.
    std::string text;
    int attr;
    // Filled through str(), so "(none)" means the item had no such string and "" means it had one
    // that was empty. The link tests depend on that difference.
    std::string link, target, image;
    int left, right, align;
    rgb fg;
    // The base and pass items have no name and leave no trace here, so an empty string means that
    // no element was open.
    std::string stack; // Names of the open elements, oldest first.
};

std::string
str(const unsigned char *s)
{
    // Null becomes a visible word, because a std::string cannot be built from a null pointer and
    // an empty string has to stay a distinct result.
    return s ? std::string(as_chars(s)) : std::string("(none)");
}

// Names of the named items on the stack, oldest first, joined by '/'.
std::string
stack_names()
{
    std::string s;
    // Starting at the list head and following prev reaches the oldest item first and ends on
    // returning to the head, so an empty stack gives an empty string.
    for (list_anchor *a = format_stack.prev; a != &format_stack; a = a->prev) {
        const stack_item *e = list_entry<stack_item>(a);
        // Skips the items that begin_pass pushes, which belong to no element.
        if (!e->name)
            continue;
        if (!s.empty())
            s += '/';
        // The name is bounded by name_len rather than by a terminator. Upper case lets the
        // expectations ignore how the source spelled the tag: <b> and <B> both read as B.
        for (int i = 0; i < e->name_len; i++)
            s += static_cast<char>(std::toupper(e->name[i]));
    }
    return s;
}

struct recorder {
    // Text as placed, "\n" for each line end; the padding cell of list
    // numbers shows as '_', the rule characters as '=' and '-'.
    std::string out;
    std::vector<piece> pieces;
    std::vector<std::string> tags;
    // Switched off for huge inputs. Each piece copies several strings and walks the whole stack in
    // stack_names(), which would be quadratic with 20000 open elements.
    bool snapshot = true; // Keep a piece per call.
};

void
record_text(void *ctx, const unsigned char *bytes, int count)
{
    auto *r = static_cast<recorder *>(ctx);
    std::string text;
    for (int i = 0; i < count; i++) {
        unsigned char c = bytes[i];
        text += c == 0 ? '_' : c == 205 ? '=' : c == 196 ? '-' : char(c);
    }
    // The transcript grows before the snapshot check, so it is complete even when no pieces are
    // kept.
    r->out += text;
    if (!r->snapshot)
        return;
    // The style is read at the moment of the call and copied into strings, because the item may be
    // popped, and its strings released, before the test looks at the piece.
    const stack_item *e = stack_top();
    r->pieces.push_back({text, e->text.attr, str(e->text.link),
                         str(e->text.target), str(e->text.image),
                         e->block.left_margin, e->block.right_margin,
                         e->block.align, e->text.fg, stack_names()});
}

void
record_break(void *ctx)
{
    static_cast<recorder *>(ctx)->out += '\n';
}

void *
record_special(void *ctx, int code, void *arg)
{
    // Only named positions are recorded; other codes are ignored. The null result is the same for
    // every code.
    if (code == SPECIAL_TAG)
        static_cast<recorder *>(ctx)->tags.push_back(
            as_chars(static_cast<unsigned char *>(arg)));
    return nullptr;
}

const unsigned char *
bytes(const std::string &s)
{
    // The pointer lives only as long as the string passed in, and only while that string is
    // unchanged. Callers keep the source in a named variable or use it within one full expression.
    return as_bytes(s.c_str());
}

// Runs passes the way a formatter does: the document's base item, a pass
// item with keep 2, the parse, then everything popped again.
class html_test : public leak_checked {
  protected:
    // Tests change this between calls to parse(). begin_pass reads plain and margin from it, so a
    // change has to come before the parse it is meant for.
    doc_options opt;
    const doc_options *saved_options = nullptr;
    recorder rec;
    static constexpr const char *url = "http://host/dir/page.html";

    void SetUp() override
    {
        // The leak_checked part is set up first and torn down last, so its bookkeeping encloses
        // everything this fixture does.
        leak_checked::SetUp();
        saved_options = current_doc_options;
        // Width 80 with a margin of 3 on both sides leaves 74 free columns, the number behind the
        // percentage and rule widths expected below.
        opt.width = 80;
        opt.margin = 3;
        // Mode 1 accepts text colours from a document but not backgrounds; the tests that need
        // backgrounds set it to 2.
        opt.color_mode = 1;
        opt.use_document_colours = 1;
        opt.tables = 1;
        opt.text_colour = {191, 191, 191};
        opt.link_colour = {0, 0, 255};
        opt.frame_name = frame_name;
        // The options, the stack, table_depth and pass_margin are globals shared with the parser.
        // The pointer is saved above and put back in TearDown so that no other test sees this
        // fixture's options.
        current_doc_options = &opt;
        table_depth = 0;
    }
    void TearDown() override
    {
        // Each test has to pop what it pushed, since the stack is global and would carry leftover
        // items into the next test.
        EXPECT_TRUE(list_is_empty(&format_stack));
        current_doc_options = saved_options;
        leak_checked::TearDown();
    }

    // An empty frame name. It is a member so that the pointer in opt stays valid for the whole
    // test; tests that point opt at a buffer of their own put this one back.
    unsigned char frame_name[1] = {0};

    // Pushes the base and pass items; returns the pass item.
    stack_item *begin_pass()
    {
        // Starting on a stack that is not empty would mix the styles of two passes. Every
        // successful call needs a matching end_pass.
        EXPECT_TRUE(list_is_empty(&format_stack));
        // A nonzero result means the base item could not be pushed. There is nothing to undo, so
        // null is returned with the stack still empty.
        if (stack_push_base(&opt, as_bytes(url)))
            return nullptr;
        stack_item *pass = stack_push_guard();
        if (!pass) {
            // The base item is already on the stack here. It has to go, because a caller that gets
            // null does not call end_pass.
            stack_pop_item(stack_top());
            return nullptr;
        }
        // Plain documents use the full width. Otherwise both sides take the option's margin, which
        // is where the 3 in many left and right expectations comes from.
        pass->block.left_margin = pass->block.right_margin =
            opt.plain ? 0 : opt.margin;
        pass->block.nesting_level = pass->block.item_counter = 0;
        pass->block.definition_indent = 0;
        // Copies the margin into the parser's global, so it has to follow the assignment to
        // left_margin.
        pass_margin = pass->block.left_margin;
        return pass;
    }

    void end_pass(stack_item *pass)
    {
        // The pass item needs its own pop: stack_pop_item on it is an internal error, as
        // stack_faults_are_internal_errors shows. With it gone, the base item is on top and pops
        // normally.
        stack_pop_guard(pass);
        stack_pop_item(stack_top()); // The base item.
    }

    // The transcript of a whole pass over src.
    std::string parse(const std::string &src, const char *head = nullptr,
                      bool snapshot = true)
    {
        // Each parse starts a new recording, so find(), rec.pieces and rec.tags describe only the
        // latest call, and pointers obtained from find() before it are no longer valid.
        rec = recorder{};
        rec.snapshot = snapshot;
        stack_item *pass = begin_pass();
        // The text matches no expected transcript, so a failed setup shows up as a readable
        // mismatch.
        if (!pass)
            return "(no memory)";
        // The end pointer is the position of the string's terminator, which the parser is not
        // given as input. A null head means that no header lines accompany the document.
        html_parse(bytes(src), bytes(src) + src.size(), record_text,
                   record_break, record_special, &rec, as_bytes(head));
        end_pass(pass);
        return rec.out;
    }

    // The first piece whose text is `text`.
    const piece *find(const std::string &text)
    {
        // Compares the whole text of a piece, not a part of it: after "x <b>y</b> z" the last
        // piece is " z", and looking for "z" would fail.
        for (const piece &p : rec.pieces)
            if (p.text == text)
                return &p;
        // Records the failure but cannot end the test, hence the null result and the ASSERT_TRUE
        // on it in most callers.
        ADD_FAILURE() << "no piece with " << text << " in " << rec.out;
        return nullptr;
    }
};

struct transcript_case {
    // A C string, so a source containing a NUL byte cannot be a row of this kind.
    const char *src;
    const char *out;
};

} // namespace

// Runs each row's source through the fixture's parse and compares the
// transcript; a macro so that the failure names the row and the test.
#define EXPECT_TRANSCRIPTS(cases)                                              \
    for (const transcript_case &tc : cases) {                                  \
        SCOPED_TRACE(tc.src);                                                  \
        EXPECT_EQ(parse(tc.src), tc.out);                                      \
    }

TEST_F(html_test, white_space_collapses_and_owed_spaces_move_after_end_tags)
{
    // White space at the start of a line is dropped, and a source that showed any text ends with
    // one line end. The empty source gives an empty transcript, without even that.
    const transcript_case cases[] = {
        {"a  \n b", "a b\n"},
        {"  lead", "lead\n"},
        {"<p> x", "\nx\n"},
        {"x <b>y</b> z", "x y z\n"},
        {"x </b>y", "x y\n"},
        {"a\tb\r\nc", "a b c\n"},
        {"<b>a</b> <i>b</i>", "a b\n"},
        {"a<b> c</b>", "a c\n"},
        // The space that went out before the element is the one owed at
        // its end: one space, not two.
        {"a<b> </b>c", "a c\n"},
        {"<em>classmethod<span> </span></em><span>int</span>",
         "classmethod int\n"},
        {"a<b><i>\n</i></b>c", "a c\n"},
        // The space after BR goes out before it: where white space follows
        // a run of tags, the space belongs before the run.
        {"one<br>  two", "one \ntwo\n"},
        {"", ""},
    };
    EXPECT_TRANSCRIPTS(cases);
}

// References to a tab, line feed or carriage return are white space like
// the bytes; other references stay for the text callback to decode.
TEST_F(html_test, white_space_references_are_white_space)
{
    // A reference counts when its number is cleanly ended: "&#10 b" is white space even without
    // the semicolon, while "&#10b" stays text. Numbers 32 and 12 stay as written, too. In PRE,
    // references to CR and LF in sequence make one line end, and the tab after "a" fills columns 1
    // to 7.
    const transcript_case cases[] = {
        {"a&#10;b", "a b\n"},
        {"y &#9; z", "y z\n"},
        {"a&#13;&#10;&#x9;&#xA;&#xd;&#0010;b", "a b\n"},
        {"&#10;lead", "lead\n"},
        {"a &#10;</b>b", "a b\n"},
        {"a&#10 b", "a b\n"},
        {"a&#10b &#100; &#32;&#12;", "a&#10b &#100; &#32;&#12;\n"},
        {"<pre>a&#9;b&#10;c&#13;&#10;d&#13;e</pre>",
         "\na       b\nc\nd\ne\n\n"},
        {"<pre>x&#10;\n&#10;y</pre>", "\nx\n\n\ny\n\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
    // A plain document has no markup, so the same reference passes through as ordinary characters.
    opt.plain = 1;
    EXPECT_EQ(parse("a&#10;b"), "a&#10;b\n");
}

TEST_F(html_test, spaces_around_inline_elements_stay_outside_them)
{
    // The space before B travels with "x " and the one after it with " z", so neither is bold. The
    // count is asserted first because the checks below index the vector.
    parse("x <b>y</b> z");
    ASSERT_EQ(rec.pieces.size(), 3u);
    EXPECT_EQ(rec.pieces[0].text, "x ");
    EXPECT_EQ(rec.pieces[0].attr, 0);
    EXPECT_EQ(rec.pieces[1].text, "y");
    EXPECT_EQ(rec.pieces[1].attr, ATTR_BIT_BOLD);
    EXPECT_EQ(rec.pieces[2].text, " z");
    EXPECT_EQ(rec.pieces[2].attr, 0);

    // The space after an opening tag goes out before the element, so an
    // underline does not start with a blank.
    parse("a<u> c</u>");
    ASSERT_EQ(rec.pieces.size(), 3u);
    EXPECT_EQ(rec.pieces[1].text, " ");
    EXPECT_EQ(rec.pieces[1].attr, 0);
    EXPECT_EQ(rec.pieces[2].text, "c");
    EXPECT_EQ(rec.pieces[2].attr, ATTR_BIT_UNDERLINE);

    // "x </b>y": the owed space comes out with the next text, outside B.
    parse("<b>x </b>y");
    ASSERT_EQ(rec.pieces.size(), 3u);
    EXPECT_EQ(rec.pieces[0].text, "x");
    EXPECT_EQ(rec.pieces[1].text, " ");
    EXPECT_EQ(rec.pieces[1].attr, 0);
}

TEST_F(html_test, preformatted_text_keeps_tabs_line_ends_and_shows_controls)
{
    // In the first row "a" leaves the position at 1, so the tab adds seven spaces to reach 8.
    // After "12345678" the position is already 8, and the tab adds a full eight to reach 16. The
    // last row also shows that byte 7f is passed on unchanged while 01 and 1b become full stops.
    const transcript_case cases[] = {
        // Tabs go to the next multiple of 8 of the line position.
        {"<pre>a\tb\n12345678\tc</pre>", "\na       b\n12345678        c\n\n"},
        // The line end right after <pre> is absorbed by its paragraph.
        {"<pre>\nx</pre>", "\nx\n\n"},
        // CR LF CR LF is one empty line; three line feeds are two.
        {"<pre>x\r\n\r\ny</pre>", "\nx\n\ny\n\n"},
        {"<pre>x\n\n\ny</pre>", "\nx\n\n\ny\n\n"},
        {"<pre>a\rb</pre>", "\na\nb\n\n"},
        // Spaces are kept, a form feed shows as a full stop.
        {"<pre>  a  b\fc</pre>", "\n  a  b.c\n\n"},
        // Outside PRE control bytes show as full stops too.
        {"a\x01"
         "b\x1b"
         "c\x7f",
         "a.b.c\x7f\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
}

TEST_F(html_test, markup_inside_pre_cannot_move_its_margins)
{
    // The margins 1 and 0 and the alignment are those that PRE sets on its own. BLOCKQUOTE and
    // CENTER still get their stack items, so their end tags have something to close.
    parse("<pre><blockquote><center>x</center></blockquote></pre>");
    const piece *p = find("x");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->align, ALIGN_PRE);
    EXPECT_EQ(p->left, 1);
    EXPECT_EQ(p->right, 0);
    EXPECT_EQ(p->stack, "PRE/BLOCKQUOTE/CENTER");
}

TEST_F(html_test, plain_documents_show_markup_as_text)
{
    // Set before parse() because begin_pass takes the margins from it. The eight characters of
    // "<b>a</b>" end on a tab stop, so the tab adds eight spaces.
    opt.plain = 1;
    EXPECT_EQ(parse("<b>a</b>\t<!-- c -->\nz"),
              "<b>a</b>        <!-- c -->\nz\n");
    EXPECT_EQ(rec.pieces[0].attr, 0);
}

TEST_F(html_test, comments_declarations_and_bogus_tags)
{
    // A comment ends at "--" followed by optional white space and '>', so the "--" in "x -- y"
    // does not end it. One that is never closed swallows the rest of the source.
    const transcript_case cases[] = {
        {"a<!-- x -->b", "ab\n"},
        {"a<!-- x -- y -->b", "ab\n"},
        {"a<!-- x --  \n>b", "ab\n"},
        {"a<!-- x ---->b", "ab\n"},
        {"a<!-- <b>x</b> -->b", "ab\n"},
        {"a<!DOCTYPE html>b", "ab\n"},
        {"a<?xml version='1.0'?>b", "ab\n"},
        {"a<!-- never closed <b>x", "a\n"},
        {"a<!", "a\n"},
        // Tags without a known name are dropped, their content shown.
        {"a<>b", "ab\n"},
        {"a< b>c", "ac\n"},
        {"<blink>on</blink>", "on\n"},
        // A '<' that starts no tag is text.
        {"a < b", "a < b\n"},
        {"a<3 and 4>2", "a2\n"},
        {"x<b", "x<b\n"},
        {"x<a href='open>y", "x<a href='open>y\n"},
        {"x<a\x01>y", "x<a.>y\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
}

TEST_F(html_test, scan_tag_reads_names_attributes_and_quoting)
{
    struct {
        const char *text;
        // The result of scan_tag: 0 for a complete tag, -1 for text that is not one. The name and
        // attrs columns are compared only for 0.
        int ok;
        const char *name;  // The name with its '/', when ok.
        // Begins after the name and any separator: the '/' of "<br/>" and the ':' of "<x:y z>" end
        // the name and belong to neither part.
        const char *attrs; // Attribute text up to the end of the tag.
    } const cases[] = {
        {"<a href=x>", 0, "a", "href=x>"},
        {"</P >", 0, "/P", ">"},
        {"<br/>", 0, "br", ">"},
        {"<x:y z>", 0, "x", "y z>"},
        {"<a b='x>y' c>", 0, "a", "b='x>y' c>"},
        {"<a b='it''s'>", 0, "a", "b='it''s'>"},
        {"<a b=\"x\">", 0, "a", "b=\"x\">"},
        {"<>", 0, "", ">"},
        {"<a b='x>", -1, "", ""},
        {"<a\x01>", -1, "", ""},
        {"<a b=c d<e>", -1, "", ""},
        {"<a", -1, "", ""},
        {"x", -1, "", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        std::string s = tc.text;
        // The pointer `after` gets its value from a successful scan, so it is read only inside the
        // r == 0 branch below.
        const unsigned char *name = nullptr, *attrs = nullptr, *after;
        int len = -1;
        int r = scan_tag(bytes(s), bytes(s) + s.size(), &name, &len, &attrs,
                         &after);
        EXPECT_EQ(r, tc.ok);
        if (r == 0) {
            // The name points into the source and is not terminated, so the length is needed. It
            // counts the '/' of an end tag: "/P" has length 2.
            EXPECT_EQ(std::string(as_chars(name), len), tc.name);
            EXPECT_EQ(std::string(as_chars(attrs),
                                  static_cast<std::size_t>(after - attrs)),
                      tc.attrs);
            // One past the closing '>', which in all rows that succeed is the last character of
            // the text.
            EXPECT_EQ(after, bytes(s) + s.size());
        }
    }
    // A NUL inside a quoted value fails the tag.
    std::string nul("<a b=\"x\0y\">", 11);
    EXPECT_EQ(scan_tag(bytes(nul), bytes(nul) + nul.size(), nullptr, nullptr,
                       nullptr, nullptr),
              -1);
}

TEST_F(html_test, attr_get_takes_values_as_written)
{
    // Names match in any case but only in full, so "name" does not find "name1". A doubled quote
    // stands for one quote and outer blanks are trimmed. Inside a value a line feed vanishes while
    // a tab or carriage return becomes a space. A '>' in quotes does not end the attribute text.
    struct {
        const char *attrs;
        const char *name;
        const char *value; // nullptr: absent.
    } const cases[] = {
        {"a='1''2'>", "a", "1'2"},
        {"value>", "value", ""},
        {"name1=v>", "name", nullptr},
        {"A=\"  b  \">", "a", "b"},
        {"a=\"l1\nl2\tx\ry\">", "a", "l1l2 x y"},
        {"a=b c=d>", "c", "d"},
        {"a = 'q' >", "a", "q"},
        {"x='a>b' y=z>", "y", "z"},
        {"x='a>b' y=z>", "x", "a>b"},
        {"a>", "b", nullptr},
        {"href=x/>", "href", "x/"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.attrs) + " " + tc.name);
        // The result is a new string that the caller frees, or null when the attribute is absent.
        // An attribute without a value gives "", not null.
        unsigned char *v = attr_get(as_bytes(tc.attrs), tc.name);
        EXPECT_EQ(v ? std::string(as_chars(v)) : "(none)",
                  tc.value ? tc.value : "(none)");
        // Tests the pointer, not the text: "value>" expects an empty value and still counts as
        // present.
        EXPECT_EQ(attr_present(as_bytes(tc.attrs), tc.name), tc.value != 0);
        if (v)
            mem_free(v);
    }

    // A URL loses the spaces before its '#' but keeps those inside the fragment, so ' a b #c d'
    // becomes "ab#c d".
    unsigned char *u = attr_get_url(as_bytes("href=' a b #c d'>"), "href");
    ASSERT_TRUE(u);
    EXPECT_STREQ(as_chars(u), "ab#c d");
    mem_free(u);
}

TEST_F(html_test, attr_get_number_and_width)
{
    // -1 covers an absent attribute, an empty value, trailing letters, a minus sign and a number
    // that is too large. Zero is a valid result, so callers have to compare with -1 and not test
    // for truth.
    struct {
        const char *attrs;
        int number;
    } const numbers[] = {
        {"n=3>", 3},   {"n='12'>", 12}, {"n=>", -1}, {"n=3x>", -1},
        {"n=-3>", -1}, {"m=3>", -1},    {"n=0>", 0}, {"n=99999999999>", -1},
    };
    for (const auto &tc : numbers) {
        SCOPED_TRACE(tc.attrs);
        EXPECT_EQ(attr_get_number(as_bytes(tc.attrs), "n"), tc.number);
    }

    // The free width of the pass is 80 - 3 - 3 = 74 columns.
    stack_item *pass = begin_pass();
    ASSERT_TRUE(pass);
    struct {
        const char *attrs;
        // With 1, percentages are taken of the free width and results are capped at it: 200% would
        // be 148 and gives 74. With 0, a percentage is refused with -1 and a pixel width is not
        // capped.
        int limit;
        // Columns, at 7 pixels each and rounded to the nearest: 70 gives 10, 10 gives 1 (1.43) and
        // 1000 gives 143 (142.86). A comma may follow the number but letters may not, and a
        // negative width becomes 0 instead of -1.
        int width;
    } const widths[] = {
        {"w=70>", 0, 10},
        {"w=70>", 1, 10},
        {"w='50%'>", 1, 37},
        {"w='50%'>", 0, -1},
        {"w='200%'>", 1, 74},
        {"w=1000>", 1, 74},
        {"w=1000>", 0, 143},
        {"w='10 ,x'>", 1, 1},
        {"w=x>", 1, -1},
        {"w=-50>", 1, 0},
        {"w='5 px'>", 1, -1},
        {"v=5>", 1, -1},
        {"w='99999999999'>", 1, 74},
    };
    for (const auto &tc : widths) {
        SCOPED_TRACE(std::string(tc.attrs) + (tc.limit ? " limited" : ""));
        EXPECT_EQ(attr_get_width(as_bytes(tc.attrs), "w", tc.limit), tc.width);
    }
    // Has to run even though the widths produced no text, or TearDown would find the pass still on
    // the stack.
    end_pass(pass);
}

TEST_F(html_test, colours_parse_by_number_and_name)
{
    // Hexadecimal colours need exactly six digits, with or without '#'. Names match in any case
    // and in full, and only the spellings in the table count: "lightgrey" is known, "lightgray" is
    // not.
    struct {
        const char *text;
        int ok;
        rgb color;
    } const cases[] = {
        {"#ff0000", 0, {255, 0, 0}},
        {"00FF7f", 0, {0, 255, 127}},
        {"Red", 0, {255, 0, 0}},
        {"lightgrey", 0, {211, 211, 211}},
        {"yellowgreen", 0, {154, 205, 50}},
        {"aliceblue", 0, {240, 248, 255}},
        {"green", 0, {0, 128, 0}},
        {"lightgray", -1, {}},
        {"grey", -1, {}},
        {"#fff", -1, {}},
        {"#ff00001", -1, {}},
        {"", -1, {}},
        {"#gg0000", -1, {}},
        {"reda", -1, {}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        // A value that no row expects on success, so the comparisons below also prove that a
        // failed parse leaves the caller's colour untouched.
        rgb c = {1, 2, 3};
        EXPECT_EQ(color_parse(as_bytes(tc.text), &c), tc.ok);
        rgb want = tc.ok == 0 ? tc.color : rgb{1, 2, 3};
        EXPECT_EQ(c.r, want.r);
        EXPECT_EQ(c.g, want.g);
        EXPECT_EQ(c.b, want.b);
    }
}

TEST_F(html_test, document_colours_only_when_the_options_allow)
{
    // Text colours need mode 1 or higher and background colours mode 2, and use_document_colours
    // can turn both off. Refusal looks the same as an absent attribute, -1.
    struct {
        int color_mode, use;
        int fg_ok, bg_ok;
    } const cases[] = {
        {0, 1, -1, -1},
        {1, 0, -1, -1},
        {1, 1, 0, -1},
        {2, 1, 0, 0},
    };
    for (const auto &tc : cases) {
        // Both settings in one number: 21 stands for mode 2 with document colours in use.
        SCOPED_TRACE(tc.color_mode * 10 + tc.use);
        opt.color_mode = tc.color_mode;
        opt.use_document_colours = tc.use;
        rgb c = {};
        EXPECT_EQ(
            attr_get_color(as_bytes("color=red bgcolor=red>"), "color", &c),
            tc.fg_ok);
        EXPECT_EQ(attr_get_bgcolor(as_bytes("color=red bgcolor=red>"), &c),
                  tc.bg_ok);
    }

    opt.color_mode = 2;
    // The third piece has to return to BODY's green, not to the option's 191, which shows that the
    // colour of FONT ended with FONT.
    parse("<body text=#00ff00 bgcolor=navy>a<font color=red>b</font>c");
    ASSERT_EQ(rec.pieces.size(), 3u);
    EXPECT_EQ(rec.pieces[0].fg.g, 255);
    EXPECT_EQ(rec.pieces[1].fg.r, 255);
    EXPECT_EQ(rec.pieces[2].fg.g, 255);
}

TEST_F(html_test, paragraphs_list_items_and_links_close_their_own_kind)
{
    // A new P or LI closes an open one of its kind together with the inline elements inside, but
    // the search stops at an enclosing container such as DIV or UL, so a nested list does not end
    // the outer item. An open B between two links keeps the first A on the stack. Likewise </div>
    // does not reach across an open list, and </li> closes nothing.
    struct {
        const char *src;
        const char *marker;
        const char *stack;
    } const cases[] = {
        {"<p>a<p>b", "b", "P"},
        {"<p>a<div><p>b", "b", "P/DIV/P"},
        {"<p><b>a<p>b", "b", "P"},
        {"<h2>a<p>b", "b", "H2/P"},
        {"<ul><li>a<li>b", "b", "UL/LI"},
        {"<ul><li>a<ul><li>b", "b", "UL/LI/UL/LI"},
        {"<ul><li>a</li>b", "b", "UL/LI"},
        {"<ul><li><p>a<li>b", "b", "UL/LI"},
        {"<li>a<li>b", "b", "LI"},
        {"<a name=x>a</a><a href=y>b<a href=z>c", "c", "A"},
        {"<a href=y><b>b<a href=z>c", "c", "A/B/A"},
        {"<div><ul><li>a</div>b", "b", "DIV/UL/LI"},
        {"<div><b>a</div>b", "b", ""},
        {"<b>a<i>b</b>c", "c", ""},
        {"<b>a</i>c", "c", "B"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        parse(tc.src);
        const piece *p = find(tc.marker);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->stack, tc.stack);
    }
}

TEST_F(html_test, an_inline_end_tag_crossing_a_block_closes_only_itself)
{
    // When </b> arrives, P lies above B. B is taken out from below P, so y is in P alone, and once
    // P ends z has neither an element nor a style left.
    parse("<b><p>x</b>y</p>z");
    const piece *y = find("y");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->stack, "P");
    const piece *z = find("z");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->stack, "");
    EXPECT_EQ(z->attr, 0);
    EXPECT_EQ(rec.out, "\nxy\n\nz\n");
}

TEST_F(html_test, hidden_elements_stop_end_tags_and_hide_everything)
{
    const transcript_case cases[] = {
        {"<title>t<b>x</b></title>y", "y\n"},
        {"<script>a</b>b<p>c</script>d", "d\n"},
        {"<style>p { }</style>s", "s\n"},
        {"<b>x<script>y</b>z</script>w</b>v", "xwv\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
    // Looks at the last row of the table, because each row's parse replaced the recording before
    // it. A row added at the end would change what this finds.
    const piece *w = find("w");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->attr, ATTR_BIT_BOLD); // </b> in the script closed nothing.
}

TEST_F(html_test, ordered_lists_count_with_start_value_and_type)
{
    // Decimal and letter numbers under two characters are padded to two cells, roman ones are not.
    // Letters wrap, so item 27 is "a" again. A VALUE applies to its own item only: after value=10
    // the second item is 2. Roman numerals stop at 3999 and show "---" beyond, while an unknown
    // type falls back to decimal.
    const transcript_case cases[] = {
        {"<ol start=3><li>a<li>b</ol>", "_3.&nbsp;a\n_4.&nbsp;b\n"},
        {"<ol><li>a<li>b<li>c<li>d<li>e<li>f<li>g<li>h<li>i<li>j</ol>",
         "_1.&nbsp;a\n_2.&nbsp;b\n_3.&nbsp;c\n_4.&nbsp;d\n_5.&nbsp;e\n"
         "_6.&nbsp;f\n_7.&nbsp;g\n_8.&nbsp;h\n_9.&nbsp;i\n10.&nbsp;j\n"},
        {"<ol type=i><li>a<li>b<li>c<li>d</ol>",
         "i.&nbsp;a\nii.&nbsp;b\niii.&nbsp;c\niv.&nbsp;d\n"},
        {"<ol type=I start=1994><li>a</ol>", "MCMXCIV.&nbsp;a\n"},
        {"<ol type=a start=26><li>z<li>a</ol>", "_z.&nbsp;z\n_a.&nbsp;a\n"},
        {"<ol type=A><li>x</ol>", "_A.&nbsp;x\n"},
        {"<ol><li value=10>a<li>b</ol>", "10.&nbsp;a\n_2.&nbsp;b\n"},
        {"<ol type=x start=4000><li>a</ol>", "4000.&nbsp;a\n"},
        {"<ol type=r start=4000><li>a</ol>", "---.&nbsp;a\n"},
        {"<ul><li>a<li>b</ul>", "*&nbsp;a\n*&nbsp;b\n"},
        {"<ul type=square><li>a</ul>", "+&nbsp;a\n"},
        {"<ul type=CIRCLE><li>a</ul>", "o&nbsp;a\n"},
        // A paragraph right after the marker adds no empty line.
        {"<ul><li><p>a</ul>", "*&nbsp;a\n\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
}

TEST_F(html_test, list_margins_grow_with_nesting)
{
    parse("<ul><li>a<ul><li>b</ul></ul><ol><li>c<ol><li>d</ol></ol>");
    struct {
        const char *marker;
        // The pass margin is 3; the first list level adds 4 columns and the second 5 more. Ordered
        // and unordered lists agree, although their markers differ in length.
        int left;
    } const cases[] = {{"a", 7}, {"b", 12}, {"c", 7}, {"d", 12}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.marker);
        const piece *p = nullptr;
        // Keeps the last matching piece, where find() would return the first.
        for (const piece &q : rec.pieces)
            if (q.text == tc.marker)
                p = &q;
        ASSERT_TRUE(p);
        EXPECT_EQ(p->left, tc.left);
    }
}

// A block at the start of a list item begins on the marker's line, with
// or without white space between them.
TEST_F(html_test, a_list_item_first_block_stays_on_the_marker_line)
{
    for (const char *block : {"p", "div", "ul"}) {
        std::string b = block;
        // Text inside a nested UL needs an item of its own, so that case has two markers before
        // the x.
        std::string inner = b == "ul" ? "<li>x" : "x";
        std::string tight = "<ul><li><" + b + ">" + inner + "</" + b + ">y";
        std::string spaced =
            "<ul><li>\n  <" + b + ">" + inner + "</" + b + ">\ny";
        SCOPED_TRACE(spaced);
        // A copy of the transcript, so the second parse, which resets the recording, does not
        // disturb it.
        std::string want = parse(tight);
        // The white space goes out after the marker, where the renderer
        // drops it at the item's margin; the lines are the same.
        std::string got = parse(spaced);
        // "&nbsp;" is six characters long, so at + 6 is the space after it. Each round removes one
        // space, which makes the loop end; the nested UL may need more than one round.
        for (std::size_t at; (at = got.find("&nbsp; ")) != std::string::npos;)
            got.erase(at + 6, 1);
        EXPECT_EQ(got, want);
        // The first line end in the transcript comes directly after the x, so nothing broke the
        // line between marker and text.
        EXPECT_EQ(want.find("\n"), want.find("x") + 1);
    }
}

TEST_F(html_test, definition_lists_indent_terms_and_definitions)
{
    // The list is set off by empty lines and so are its later terms; COMPACT removes both.
    // Definitions sit 8 columns right of the terms, 11 against 3, and the text after the list is
    // back at 3. The find() calls have to come before the next parse.
    EXPECT_EQ(parse("<dl><dt>t<dd>d<dt>u<dd>e</dl>x"), "\nt\nd\n\nu\ne\n\nx\n");
    EXPECT_EQ(find("t")->left, 3);
    EXPECT_EQ(find("d")->left, 11);
    EXPECT_EQ(find("x")->left, 3);
    EXPECT_EQ(parse("<dl compact><dt>t<dd>d</dl>"), "t\nd\n");
    // A term closes the definition's inline elements.
    parse("<dl><dd><b>d<dt>t</dl>");
    EXPECT_EQ(find("t")->attr, 0);
}

TEST_F(html_test, line_breaks_leave_at_most_one_empty_line)
{
    // White space between two BRs does not reset the count; it goes out before the first line end.
    // An empty B between them does have an effect: only one line end results.
    const transcript_case cases[] = {
        {"a<br>b", "a\nb\n"},
        {"a<br><br>b", "a\n\nb\n"},
        {"a<br><br><br>b", "a\n\nb\n"},
        {"a<br> \n <br>b", "a \n\nb\n"},
        {"a<br><b></b><br>b", "a\nb\n"},
        {"a<p><p><p>b", "a\n\nb\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
}

TEST_F(html_test, rules_have_their_width_and_line)
{
    // Size 0 or 1 draws '-', a larger or absent size '='. Without a width the rule takes 70
    // columns, four fewer than the 74 that are free; 50% gives 37, and 9999 is capped at 74. A
    // width of 0 leaves just the line end.
    const struct {
        const char *src;
        std::string out;
    } cases[] = {
        // Widths are in pixels, 7 to a column.
        {"<hr size=1 width=70>", "\n----------\n\n"},
        {"<hr size=1 width=10>", "\n-\n\n"},
        {"<hr>", "\n" + std::string(70, '=') + "\n\n"},
        {"<hr width=50%>", "\n" + std::string(37, '=') + "\n\n"},
        {"<hr width=9999>", "\n" + std::string(74, '=') + "\n\n"},
        {"<hr size=2 width=7>", "\n=\n\n"},
        {"<hr width=0>", "\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        EXPECT_EQ(parse(tc.src), tc.out);
    }
    // The rule stands inside an open B and still carries only the graphics style, so surrounding
    // character styles do not reach it.
    parse("<b><a name=x>a</a><hr size=0 width=70 align=left>");
    const piece *rule = find(std::string(10, '-'));
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->attr, ATTR_BIT_GRAPHICS);
    EXPECT_EQ(rule->align, ALIGN_LEFT);
    EXPECT_EQ(rule->left, 3);
    EXPECT_EQ(rule->right, 3);
    // Justified is not an alignment a rule can take, so it keeps its centred default.
    parse("<hr width=7 align=justify>");
    EXPECT_EQ(find("=")->align, ALIGN_CENTER);
}

TEST_F(html_test, headings_and_blocks_set_margins_and_alignment)
{
    // The indented headings fit two columns per level below H2: 2 for H3, 4 for H4, 8 for H6. The
    // indent goes to the side the text is aligned to, to both sides when justified and to neither
    // when centred. P with ALIGN drops the margins to 0 but DIV keeps the pass's 3. An unknown
    // value such as "middle" changes nothing.
    struct {
        const char *src;
        int left, right, align;
    } const cases[] = {
        {"<h1>x", 0, 0, ALIGN_CENTER},
        {"<h2>x", 0, 0, ALIGN_LEFT},
        {"<h4>x", 4, 0, ALIGN_LEFT},
        {"<h3 align=right>x", 0, 2, ALIGN_RIGHT},
        {"<h6 align=justify>x", 8, 8, ALIGN_JUSTIFY},
        {"<h5 align=center>x", 0, 0, ALIGN_CENTER},
        {"<center>x", 0, 0, ALIGN_CENTER},
        {"<blockquote>x", 5, 3, ALIGN_LEFT},
        {"<address>x", 4, 3, ALIGN_LEFT},
        {"<pre>x", 1, 0, ALIGN_PRE},
        {"<p align=CENTER>x", 0, 0, ALIGN_CENTER},
        {"<div align=right>x", 3, 3, ALIGN_RIGHT},
        {"<div align=middle>x", 3, 3, ALIGN_LEFT},
        {"<p><br align=right>x", 3, 3, ALIGN_RIGHT},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        parse(tc.src);
        const piece *p = find("x");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->left, tc.left);
        EXPECT_EQ(p->right, tc.right);
        EXPECT_EQ(p->align, tc.align);
    }
}

TEST_F(html_test, character_styles_add_up_and_end_with_their_element)
{
    // There is no white space between the elements, so each run of text is exactly one piece and
    // can be matched by its index.
    parse("<b>b<i>bi<u>biu</u></i></b><code>c</code><strong><em>se</em>"
          "</strong><s>s</s><span>n</span>");
    struct {
        const char *text;
        int attr;
    } const cases[] = {
        {"b", ATTR_BIT_BOLD},
        {"bi", ATTR_BIT_BOLD | ATTR_BIT_ITALIC},
        {"biu", ATTR_BIT_BOLD | ATTR_BIT_ITALIC | ATTR_BIT_UNDERLINE},
        {"c", ATTR_BIT_FIXED},
        {"se", ATTR_BIT_BOLD | ATTR_BIT_ITALIC},
        {"s", ATTR_BIT_UNDERLINE},
        {"n", 0},
    };
    // Has to be an ASSERT: with fewer pieces than rows the loop below would read past the end of
    // the vector.
    ASSERT_EQ(rec.pieces.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(rec.pieces[i].text, cases[i].text);
        EXPECT_EQ(rec.pieces[i].attr, cases[i].attr);
    }
}

TEST_F(html_test, named_positions_come_from_id_and_anchor_names)
{
    parse("<p id=first>a<a name=top>b</a><span id='s 1'>c</span>");
    // Positions come in document order from ID and from an anchor's NAME alike, and the blank
    // inside 's 1' is part of the name.
    EXPECT_EQ(rec.tags, (std::vector<std::string>{"first", "top", "s 1"}));
    // An anchor without href pushes nothing and changes no style.
    EXPECT_EQ(find("b")->stack, "P");
    // 191 is the red part of the normal text colour. The link colour has red 0, so this would fail
    // if the anchor were styled as a link.
    EXPECT_EQ(find("b")->fg.r, 191);
}

TEST_F(html_test, images_show_alt_text_or_a_placeholder)
{
    // With images off, an image without ALT or TITLE gives nothing, not even a line end, and
    // neither does an empty ALT. The line feed in the last row's ALT vanishes, as in any attribute
    // value.
    const transcript_case cases[] = {
        {"<img src=x>", ""},
        {"<img src=x alt=''>", ""},
        // The value is decoded once when read; the text callback decodes
        // what it is given, so the "&" reaches it as a reference again.
        {"<img src=x alt='A &amp; B'>", "A &amp; B\n"},
        {"<img src=x alt='A &amp;lt; B'>", "A &amp;lt; B\n"},
        {"<img src=x title=T>", "T\n"},
        {"a<img alt='line\nend' src=x>b", "alineendb\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
    // With images on, an image without alternative text gets a placeholder, and its address is
    // resolved against the page like a link's.
    opt.images = 1;
    EXPECT_EQ(parse("<img src=x>"), "[IMG]\n");
    EXPECT_EQ(find("[IMG]")->image, "http://host/dir/x");
}

TEST_F(html_test, links_take_their_url_from_the_base_and_their_frame)
{
    // A second BASE resolves against the page's own URL and not against the first BASE, giving
    // /dir/c/x. The target "_self", in any case, becomes the frame's name or, where that is empty,
    // the BASE target. Inside a link without a target the string is "", while after the link it is
    // absent altogether.
    struct {
        const char *frame;
        const char *src;
        const char *text, *link, *target;
    } const cases[] = {
        {"", "<a href='x y.html#a b'>l</a>", "l", "http://host/dir/xy.html#a b",
         ""},
        {"", "<base href=/b/ target=main><a href=x>l</a>", "l",
         "http://host/b/x", "main"},
        {"", "<base href=/b/><base href=c/><a href=x>l</a>", "l",
         "http://host/dir/c/x", ""},
        {"", "<a href=x target=top>l</a>", "l", "http://host/dir/x", "top"},
        {"", "<base target=main><a href=x target=_SELF>l</a>", "l",
         "http://host/dir/x", "main"},
        {"f1", "<base target=main><a href=x target=_self>l</a>", "l",
         "http://host/dir/x", "f1"},
        {"", "<a href=x>a <b>b</b></a> c", "b", "http://host/dir/x", ""},
        {"", "<a href=x>a</a> c", " c", "(none)", "(none)"},
        {"", "<link rel=next href=n.html>", "next", "http://host/dir/n.html",
         ""},
        {"", "<base target=main><link rel=next href=n.html>", "next",
         "http://host/dir/n.html", "main"},
        // A rule inside a link is not part of it.
        {"", "<a href=x><hr width=70 size=1></a>", "----------", "(none)", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        unsigned char frame[8];
        std::strcpy(as_chars(frame), tc.frame);
        // Points at a buffer that lives for one round of the loop, so the fixture's frame name has
        // to be put back before anything is parsed after it.
        opt.frame_name = frame;
        parse(tc.src);
        const piece *p = find(tc.text);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->link, tc.link);
        EXPECT_EQ(p->target, tc.target);
    }
    opt.frame_name = frame_name;

    parse("<a href=x>l</a>");
    EXPECT_EQ(find("l")->fg.b, 255); // The link colour.
    // A Refresh line in the header shows as a line of its own before the document. The delay is
    // dropped, and only the address part is a link.
    EXPECT_EQ(parse("x", "\nRefresh: 0; url=next.html\r\n"),
              "Refresh: next.html\nx\n");
    EXPECT_EQ(find("Refresh: ")->link, "(none)");
    EXPECT_EQ(find("next.html")->link, "http://host/dir/next.html");
    EXPECT_EQ(find("next.html")->target, "");
}

TEST_F(html_test, images_inside_links_and_maps_leave_link_text)
{
    // Images are off here, yet an image inside a link still shows "[IMG]", so the link keeps a
    // text. USEMAP takes precedence over the surrounding link and over ISMAP; ISMAP alone appends
    // "?0,0" to the link's address. DYNSRC serves as the address when SRC is absent.
    struct {
        const char *src;
        const char *text, *link, *image;
        int attr;
    } const cases[] = {
        {"<a href=y><img src=x></a>", "[IMG]", "http://host/dir/y",
         "http://host/dir/x", 0},
        {"<img src=x usemap=#m>", "[USEMAP]", "MAP@http://host/dir/page.html#m",
         "http://host/dir/x", ATTR_BIT_BOLD},
        {"<a href=y><img src=x usemap=#m ismap></a>", "[USEMAP]",
         "MAP@http://host/dir/page.html#m", "http://host/dir/x", ATTR_BIT_BOLD},
        {"<a href=y><img src=x ismap></a>", "[ISMAP]", "http://host/dir/y?0,0",
         "http://host/dir/x", 0},
        {"<a href=y><img dynsrc=v.avi alt=Clip></a>", "Clip",
         "http://host/dir/y", "http://host/dir/v.avi", 0},
        {"<img alt=Pic src=x>", "Pic", "(none)", "http://host/dir/x", 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        // The added z has to come out with no image, link or style, which catches an image item
        // that was not popped.
        parse(std::string(tc.src) + "z");
        const piece *p = find(tc.text);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->link, tc.link);
        EXPECT_EQ(p->image, tc.image);
        EXPECT_EQ(p->attr, tc.attr);
        // Nothing of the image stays on for the text after it.
        const piece *z = find("z");
        ASSERT_TRUE(z);
        EXPECT_EQ(z->image, "(none)");
        EXPECT_EQ(z->attr, 0);
        EXPECT_EQ(z->link, "(none)");
    }
}

// Items pushed inside a link share its strings: one that changes its own
// copy leaves the link's alone, and a link closed below a paragraph that
// still uses its URL hands the string on instead of freeing it.
TEST_F(html_test, nested_items_share_strings_until_they_change_them)
{
    struct {
        const char *src;
        const char *text, *link;
    } const cases[] = {
        {"<a href=y><img src=x ismap alt=P>after</a>", "P",
         "http://host/dir/y?0,0"},
        {"<a href=y><img src=x ismap alt=P>after</a>", "after",
         "http://host/dir/y"},
        {"<b><a href=x>one<p>two</a>three</p>four", "three",
         "http://host/dir/x"},
        {"<b><a href=x>one<p>two</a>three</p>four", "four", "(none)"},
        {"<a href=x><i>one<p>two</a>three</i>four</p>five", "four",
         "http://host/dir/x"},
        {"<a href=x><i>one<p>two</a>three</i>four</p>five", "five", "(none)"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        parse(tc.src);
        const piece *p = find(tc.text);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->link, tc.link);
    }
}

TEST_F(html_test, table_elements_without_table_layout)
{
    // Without layout, cells of a row are separated by a space, a new row starts a new line, and
    // the table is set off from the text after it by an empty line.
    opt.tables = 0;
    EXPECT_EQ(parse("<table><tr><td>a<td><b>b<tr><th>c</table>d"),
              "\na b\nc\n\nd\n");
    EXPECT_EQ(find("a")->attr, 0);
    EXPECT_EQ(find("b")->stack, "TABLE/TR/TD/B");
    EXPECT_EQ(find("c")->attr, ATTR_BIT_BOLD);
    // A row does not close the one before it; only the cell's own kinds do.
    EXPECT_EQ(find("c")->stack, "TABLE/TR/TD/B/TR/TH");
    EXPECT_EQ(find("d")->stack, "");
}

TEST_F(html_test, head_scan_collects_the_title_and_meta_lines)
{
    struct {
        const char *src;
        // The collected text opens with a line feed even if no META follows, which is why parse()
        // calls with a header string of their own start with one as well. Lines end in CR LF.
        const char *head;
        // The first title that is not empty wins, with its white space collapsed and comments left
        // out. Scanning stops at </head> and at <body>, so later META and TITLE elements have no
        // effect.
        const char *title;
    } const cases[] = {
        {"<html><head><title> A  \n title </title></head>", "\n", "A title"},
        {"<title>a<!-- b -->c</title>", "\n", "ac"},
        {"<title></title><title>second</title>", "\n", "second"},
        {"<title>first</title><title>second</title>", "\n", "first"},
        {"<title>1 < 2</title>", "\n", "1 < 2"},
        {"<meta charset=utf-8 http-equiv=Refresh content='5; url=x'>",
         "\nCharset: utf-8\r\nRefresh: 5; url=x\r\n", ""},
        {"<meta http-equiv=Expires>", "\nExpires\r\n", ""},
        {"<meta http-equiv=X content='a&#10;Evil: 1'>", "\nX: a Evil: 1\r\n",
         ""},
        {"<head></head><meta charset=x><title>t</title>", "\n", ""},
        {"<!-- <meta charset=x> --><body>", "\n", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.src);
        int len;
        // head_scan extends this string and may move it, so both the pointer and the length are
        // passed by address. Afterwards the caller frees the head and the title.
        unsigned char *head = str_new(&len);
        ASSERT_TRUE(head);
        unsigned char *title = nullptr;
        std::string s = tc.src;
        head_scan(bytes(s), bytes(s) + s.size(), &head, &len, &title);
        EXPECT_EQ(std::string(as_chars(head), len), tc.head);
        // Rows without a title expect an empty string rather than null.
        ASSERT_TRUE(title);
        EXPECT_STREQ(as_chars(title), tc.title);
        mem_free(head);
        mem_free(title);
    }
}

TEST_F(html_test, clean_spaces_and_roman_numerals)
{
    // Control bytes count as white space like blanks do: a run of them becomes one space, and at
    // either end it disappears.
    struct {
        const char *in, *out;
    } const spaces[] = {
        {"  a \t\r\n b\x01 ", "a b"},
        {"", ""},
        {"   ", ""},
        {"x", "x"},
        {"a\f\fb", "a b"},
    };
    for (const auto &tc : spaces) {
        SCOPED_TRACE(tc.in);
        // A writable copy, because clean_spaces changes the string in place and a literal must not
        // be modified.
        char buf[32];
        std::strcpy(buf, tc.in);
        clean_spaces(reinterpret_cast<unsigned char *>(buf));
        EXPECT_STREQ(buf, tc.out);
    }
    // The values at the edges of the range: 3999 is the largest number written out, 4000 gives
    // "---" and 0 gives "o".
    struct {
        int n;
        const char *roman;
    } const romans[] = {
        {0, "o"},    {1, "i"},   {4, "iv"},           {9, "ix"},
        {14, "xiv"}, {40, "xl"}, {3999, "mmmcmxcix"}, {4000, "---"}};
    for (const auto &tc : romans) {
        SCOPED_TRACE(tc.n);
        char buf[ROMAN_NUMERAL_SIZE];
        roman_numeral(tc.n, buf);
        EXPECT_STREQ(buf, tc.roman);
    }
}

TEST_F(html_test, refresh_and_link_lines)
{
    // The word URL matches in any case, and quotes around the address are removed. A Refresh line
    // that has only a delay shows nothing.
    EXPECT_EQ(parse("x", "HTTP/1.0 200 OK\r\nRefresh: 5; URL=next.html\r\n"),
              "Refresh: next.html\nx\n");
    EXPECT_EQ(parse("x", "\nRefresh: 5\r\n"), "x\n");
    EXPECT_EQ(parse("x", "\nRefresh: 0;url='q.html'\r\n"),
              "Refresh: q.html\nx\n");
    // Relations that lead to no page for the reader, such as style sheets and icons, show nothing,
    // and TYPE decides for an alternate. Without REL the address itself becomes the text; without
    // HREF there is no line.
    const transcript_case cases[] = {
        {"<link rel=next href=b.html>x", "Link: next\nx\n"},
        {"<link rev=made href=mailto:a>x", "x\n"},
        {"<link rel=stylesheet href=s.css>x", "x\n"},
        {"<link rel='Shortcut Icon' href=i.ico>x", "x\n"},
        {"<link rel=alternate type='text/css' href=s.css>x", "x\n"},
        {"<link rel=alternate type='text/html' href=a.html>x",
         "Link: alternate\nx\n"},
        {"<link href=c.html>x", "Link: c.html\nx\n"},
        {"<link rel=next>x", "x\n"},
    };
    EXPECT_TRANSCRIPTS(cases);
}

TEST_F(html_test, stack_faults_are_internal_errors)
{
    // Each statement runs in a child process, so the items pushed there do not remain on this
    // process's stack for TearDown to find.
    EXPECT_DEATH(
        {
            stack_item *pass = begin_pass();
            stack_pop_item(pass);
        },
        "INTERNAL ERROR");
    // There is no item on the stack here, so there is nothing to copy.
    EXPECT_DEATH({ (void)stack_push_copy(); }, "INTERNAL ERROR");
    // html_parse needs an open pass. Without begin_pass it stops instead of working on an empty
    // stack.
    EXPECT_DEATH(
        {
            const unsigned char x[] = "x";
            html_parse(x, x + 1, record_text, record_break, record_special,
                       &rec, nullptr);
        },
        "INTERNAL ERROR");
}

TEST_F(html_test, running_out_of_memory_leaves_the_stack_consistent)
{
    // Touches many handlers that allocate: title, base, links, anchors with names, lists, images
    // with and without a map, definitions, PRE and a table.
    const std::string src =
        "<html><head><title>T</title><base href=/b/ target=f>"
        "<link rel=next href=n.html></head><body bgcolor=red>"
        "<h2 id=h>Head</h2><p>Text <b>bold <a href=x name=n>link</a></b>"
        "<ul><li>one<li>two<ol start=3><li value=7>x</ol></ul>"
        "<img src=i.png alt=Alt usemap=#m><a href=y><img src=j ismap></a>"
        "<dl><dt>t<dd>d</dl><hr><pre>\tp\n</pre><table><tr><td>c</table>";
    opt.images = 1;
    for_each_allocation_failure(
        [&] {
            stack_item *pass = begin_pass();
            // begin_pass has already taken back whatever it pushed, so returning without end_pass
            // leaves the stack empty, as the check below requires.
            if (!pass)
                return;
            // A recorder of its own for every run, so the text of one run does not pile up on that
            // of another.
            recorder r;
            html_parse(bytes(src), bytes(src) + src.size(), record_text,
                       record_break, record_special, &r,
                       as_bytes("\nRefresh: 1; url=z\r\n"));
            end_pass(pass);
        },
        [&] { EXPECT_TRUE(list_is_empty(&format_stack)); });
}

TEST_F(html_test, deep_and_repetitive_markup_is_parsed_through)
{
    // Deep stacks and long runs of tags must not make every tag scan or
    // walk all that came before it.
    std::string deep;
    // 20000 open B elements stay on the stack for the rest of the document.
    for (int i = 0; i < 20000; i++)
        deep += "<b>";
    // The </i> matches nothing. Searching all 20000 B items for it each time would take some 400
    // million steps.
    for (int i = 0; i < 20000; i++)
        deep += "</i><p>x</p>";
    // None of these '<' is followed by a '>', so all of them are text, and finding that out must
    // not cost a scan to the end for each one.
    deep += std::string(20000, '<') + "a";
    // Pieces are off because stack_names() would itself walk the deep stack on every call.
    parse(deep, nullptr, false);
    EXPECT_EQ(rec.out.substr(0, 4), "\nx\n\n");
    // One line end at the start, "x" and two line ends for each of the 20000 paragraphs, 20000 '<'
    // and the "a", and the final line end: 80003 characters.
    EXPECT_EQ(rec.out.size(), 1 + 20000u * 3 + 20001 + 1);
}

TEST_F(html_test, a_broken_tag_is_text_and_tags_after_it_still_count)
{
    // The quote is never closed, so "<a b='y" is shown as text, but only up to the next '<': the B
    // after it still works as a tag.
    parse("x<a b='y<b>z</b> w");
    ASSERT_EQ(rec.out, "x<a b='yz w\n");
    EXPECT_EQ(find("z")->attr, ATTR_BIT_BOLD);

    // Every '<' of these starts a tag that runs into an unclosed quote or
    // into the end of the source; no '<' may make the parser read all that
    // follows it again.
    struct {
        const char *tail;
        const char *out_tail;
    } const chains[] = {
        {"'<i>i</i>", "'i\n"},
        {"\"<i>i</i>", "\"i\n"},
        {"", "\n"},
    };
    for (const auto &tc : chains) {
        SCOPED_TRACE(tc.tail);
        std::string chain;
        // 40000 copies of five bytes are 200000 bytes. Reading the remainder again at each '<'
        // would add up to about four billion bytes.
        for (int i = 0; i < 40000; i++)
            chain += "<a b=";
        std::string out = chain + tc.out_tail;
        chain += tc.tail;
        parse(chain, nullptr, false);
        EXPECT_EQ(rec.out, out);
    }
    int len;
    unsigned char *head = str_new(&len);
    ASSERT_TRUE(head);
    unsigned char *title = nullptr;
    std::string chain;
    for (int i = 0; i < 40000; i++)
        chain += "<a b=";
    chain += "'<meta charset=x>";
    // head_scan has to get through the same chain and still find the META after the last open
    // quote.
    head_scan(bytes(chain), bytes(chain) + chain.size(), &head, &len, &title);
    EXPECT_STREQ(as_chars(head), "\nCharset: x\r\n");
    mem_free(head);
    mem_free(title);
}

// Every HTML file of the documentation installed on this system: no crash,
// no leak, no internal error, and the stack as it was.
TEST_F(html_test, real_documentation_parses_cleanly)
{
    std::vector<std::string> files = html_files("/usr/share/doc");
    // An installation without documentation is not a fault of the parser, so the test is skipped
    // instead of failing.
    if (files.empty())
        GTEST_SKIP() << "no HTML documentation installed under /usr/share/doc "
                        "(scripts/deps.sh installs python3-doc and "
                        "postgresql-doc)";
    std::size_t total = 0;
    opt.images = 1;
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        std::string src = file_bytes(path);
        total += src.size();
        int len;
        unsigned char *head = str_new(&len);
        ASSERT_TRUE(head);
        unsigned char *title = nullptr;
        head_scan(bytes(src), bytes(src) + src.size(), &head, &len, &title);
        // The META lines that head_scan collected go in as the header, so a Refresh given in the
        // document reaches the parser too. The head is only borrowed for the call and has to be
        // freed after it.
        parse(src, as_chars(head), false);
        mem_free(head);
        if (title)
            mem_free(title);
        // Checked per file rather than once in TearDown, so the trace names the file that leaked
        // and the loop stops there.
        ASSERT_EQ(mem_total, start_total);
    }
    RecordProperty("files", static_cast<int>(files.size()));
    std::printf("parsed %zu HTML files, %zu bytes\n", files.size(), total);
}
