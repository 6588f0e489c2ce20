// Form controls in formatted documents: the records the viewer submits
// from, their placeholders and links, the selection and text-area parsers,
// and what the program's -dump shows for form pages.
#include "document/forms.h"

#include "document/charsets.h"
#include "document/formatted_source.h"
#include "document/html.h"
#include "support/leak_check.h"

#include <map>
#include <string>
#include <vector>

namespace {

// A null string reads as "(none)", so a missing value and an empty one stay apart in the
// comparisons. A control outside any form expects "(none)" as its target, and one in a form that
// names no target expects "".
std::string
str(const unsigned char *s)
{
    return s ? std::string(as_chars(s)) : std::string("(none)");
}

// The controls of a document in order of appearance.
std::vector<form_item *>
controls(formatted_doc *d)
{
    // The walk starts at the tail and follows prev, because the list holds the latest control
    // first. d->forms is the list's head and not a control, so reaching it ends the walk; an empty
    // list gives an empty vector.
    std::vector<form_item *> v;
    for (list_anchor *a = d->forms.prev; a != &d->forms; a = a->prev)
        v.push_back(list_entry<form_item>(a));
    return v;
}

// Gives the first match in order of appearance, or null when no control has the name. A control
// without a name compares as "(none)".
form_item *
control_named(formatted_doc *d, const std::string &name)
{
    for (form_item *fc : controls(d))
        if (str(fc->name) == name)
            return fc;
    return nullptr;
}

// The links whose placeholder belongs to the control.
std::vector<const doc_link *>
links_of(formatted_doc *d, const form_item *fc)
{
    // Controls are matched by address, not by name, so two controls of one name keep their own
    // links. The pointers lead into d->links and hold only while the document lives.
    std::vector<const doc_link *> v;
    for (int i = 0; i < d->link_count; i++)
        if (d->links[i].form == fc)
            v.push_back(&d->links[i]);
    return v;
}

// Offset of the first occurrence, so `what` must be long enough to be unique in the source. A
// failed search is recorded but doesn't stop the test.
int
offset_of(const std::string &src, const std::string &what)
{
    std::size_t at = src.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return static_cast<int>(at);
}

// Offset of the attribute text of the tag that has " name=NAME".
int
attrs_of_named(const std::string &src, const std::string &name)
{
    // The blank in front and the check of the character behind keep short names apart: looking for
    // "t" passes over " name=ta>", since the character after the needle is "a".
    const std::string needle = " name=" + name;
    for (std::size_t at = src.find(needle); at != std::string::npos;
         at = src.find(needle, at + 1)) {
        char next = src[at + needle.size()];
        if (next == ' ' || next == '>') {
            // Goes back to the tag's "<" and then just past the first blank after it. For "<input
            // name=early" at offset 0 the blank is at 6 and the result is 7. In "<input
            // type=PASSWORD name=p" the result is the offset of "type", as the attribute text
            // starts there whatever the order of the attributes.
            std::size_t lt = src.rfind('<', at);
            return static_cast<int>(src.find(' ', lt) + 1);
        }
    }
    ADD_FAILURE() << "no tag named " << name;
    return -1;
}

// GoogleTest builds a new fixture object for each test, so a test may change opt, as the code page
// and numbered link tests do, without touching the others.
class forms_test : public leak_checked {
  protected:
    doc_options opt = test_doc_options();
};

} // namespace

TEST_F(forms_test, records_carry_their_form_position_and_defaults)
{
    // One control stands before any form, and the last form is never closed. The attributes cover
    // the defaults too: size=0 falls back to 20, a file field drops its value, an unknown type
    // becomes a text field, and a checkbox without a value submits "on".
    const std::string src =
        "<input name=early value=e>"
        "<form action=\"/cgi/a?x=1\" method=POST target=right>"
        "<input name=t value=\"v &amp;lt;\" size=5 maxlength=3>"
        "<input type=PASSWORD name=p readonly size=0>"
        "<input type=checkbox name=c>"
        "<input type=radio name=r value=2 checked disabled>"
        "<input type=submit name=sub>"
        "<input type=image name=i src=b.png alt=Pay>"
        "<input type=reset name=res value=Clear>"
        "<input type=hidden name=h value=s&amp;t>"
        "<input type=file name=f value=ignored>"
        "<input type=bogus name=b>"
        "<button name=go value=now>Go</button>"
        "</form>"
        "<form method=post enctype=\"Multipart/Form-Data\">"
        "<textarea name=ta>x &amp;amp; y</textarea>"
        "<select name=s><option>a</select>"
        "</form>"
        "<form action=\" /other \" target=_self method=get>"
        "<input name=o>";
    formatted_source fs(src, opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);

    // A form is known by the offset of the "<" of its tag. Each search text carries enough of the
    // first attribute to tell the three tags apart.
    const int form1 = offset_of(src, "<form action=\"/cgi");
    const int form2 = offset_of(src, "<form method=post");
    const int form3 = offset_of(src, "<form action=\" /other");
    const std::string page = "http://example.com/dir/page.html";
    // The rows must stay in source order, because a row's index is also the expected doc_ctrl_num.
    // In the last columns, state is 1 for a checked control, and readonly is 0, 1 for readonly or
    // 2 for disabled.
    struct {
        const char *name;
        int type, form, method;
        std::string action, target, value;
        int state, size, maxlength, readonly;
    } const cases[] = {
        {"early", CTRL_TEXT, FORM_NONE, METHOD_GET, "(none)", "(none)", "e", 0,
         20, MAXLENGTH_NONE, 0},
        {"t", CTRL_TEXT, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "v &lt;", 0, 5, 3, 0},
        {"p", CTRL_PASSWORD, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "", 0, 20, MAXLENGTH_NONE, 1},
        {"c", CTRL_CHECKBOX, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "on", 0, 20, MAXLENGTH_NONE, 0},
        {"r", CTRL_RADIO, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "2", 1, 20, MAXLENGTH_NONE, 2},
        {"sub", CTRL_SUBMIT, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "Submit", 0, 20, MAXLENGTH_NONE, 0},
        {"i", CTRL_IMAGE, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "", 0, 20, MAXLENGTH_NONE, 0},
        {"res", CTRL_RESET, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "Clear", 0, 20, MAXLENGTH_NONE, 0},
        {"h", CTRL_HIDDEN, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "s&t", 0, 20, MAXLENGTH_NONE, 0},
        {"f", CTRL_FILE, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "", 0, 20, MAXLENGTH_NONE, 0},
        {"b", CTRL_TEXT, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "", 0, 20, MAXLENGTH_NONE, 0},
        {"go", CTRL_SUBMIT, form1, METHOD_POST, "http://example.com/cgi/a?x=1",
         "right", "now", 0, 0, MAXLENGTH_NONE, 0},
        {"ta", CTRL_TEXTAREA, form2, METHOD_MULTIPART, page, "", "x &amp; y", 0,
         0, MAXLENGTH_NONE, 0},
        {"s", CTRL_SELECT, form2, METHOD_MULTIPART, page, "", "", 0, 0,
         MAXLENGTH_NONE, 0},
        {"o", CTRL_TEXT, form3, METHOD_GET, "http://example.com/other", "", "",
         0, 20, MAXLENGTH_NONE, 0},
    };
    std::vector<form_item *> all = controls(d);
    // Must stop the test on a mismatch, since the loop uses one index for both the controls and
    // the rows.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); i++) {
        const auto &tc = cases[i];
        SCOPED_TRACE(tc.name);
        form_item *fc = all[i];
        EXPECT_EQ(str(fc->name), tc.name);
        EXPECT_EQ(fc->ctrl_type, tc.type);
        // The count runs through the whole document and doesn't start again with a form: "ta" is
        // the first control of the second form and has number 12.
        EXPECT_EQ(fc->doc_ctrl_num, static_cast<int>(i));
        EXPECT_EQ(fc->position, attrs_of_named(src, tc.name));
        EXPECT_EQ(fc->form_num, tc.form);
        // The control's number within its form is its distance in the source from the form's tag,
        // so it grows with the position but isn't a running count.
        EXPECT_EQ(fc->ctrl_num, fc->position - tc.form);
        EXPECT_EQ(fc->method, tc.method);
        EXPECT_EQ(str(fc->action), tc.action);
        EXPECT_EQ(str(fc->target), tc.target);
        EXPECT_EQ(str(fc->default_value), tc.value);
        EXPECT_EQ(fc->default_state, tc.state);
        EXPECT_EQ(fc->size, tc.size);
        EXPECT_EQ(fc->maxlength, tc.maxlength);
        EXPECT_EQ(fc->readonly, tc.readonly);

        // The placeholder is one link of the control's kind, opening the
        // form's frame.
        std::vector<const doc_link *> l = links_of(d, fc);
        // A hidden control has no cells and so no link. The rest of the loop body reads l[0] and
        // has to be skipped.
        if (tc.type == CTRL_HIDDEN) {
            EXPECT_TRUE(l.empty());
            continue;
        }
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0]->type, form_link_type(fc));
        EXPECT_EQ(str(l[0]->target), tc.target);
        // A control's link carries no address of its own: where it leads is told by the action in
        // the control's record.
        EXPECT_EQ(l[0]->url, nullptr);
    }
    EXPECT_EQ(str(control_named(d, "i")->alt), "Pay");
    const doc_link *image = links_of(d, control_named(d, "i"))[0];
    // The picture's relative address is resolved against the page, so "b.png" below /dir/page.html
    // becomes /dir/b.png.
    EXPECT_EQ(str(image->image_url), "http://example.com/dir/b.png");
}

TEST_F(forms_test, link_types_and_placeholders_follow_the_control_kind)
{
    // The byte \1 is a cell of the placeholder which the text output shows as a blank. Widths come
    // from the markup: size=3 gives three cells, the option "ab" gives two, and a text area of 2 x
    // 2 gives four, its rows read one after the other.
    struct {
        const char *html;
        int link_type;
        const char *placeholder;
    } const cases[] = {
        {"<input size=3>", LINK_FIELD, "___"},
        {"<input type=password size=2>", LINK_FIELD, "__"},
        {"<input type=file size=1>", LINK_FIELD, "_"},
        {"<textarea rows=2 cols=2></textarea>", LINK_AREA, "____"},
        {"<input type=checkbox>", LINK_CHECKBOX, "[\1]"},
        {"<input type=radio>", LINK_CHECKBOX, "(\1)"},
        {"<select><option>ab</select>", LINK_SELECT, "__"},
        {"<input type=submit value=Go>", LINK_BUTTON, "[\1Go\1]"},
        {"<input type=reset>", LINK_BUTTON, "[\1Reset\1]"},
        {"<input type=image alt=Pic>", LINK_BUTTON, "[\1Pic\1]"},
        {"<button>OK</button>", LINK_BUTTON, "OK"},
        {"<select multiple name=m><option>x</select>", LINK_CHECKBOX, "[\1]"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.html);
        formatted_source fs(tc.html, opt);
        formatted_doc *d = fs.doc();
        ASSERT_TRUE(d);
        // Checked with an assertion because the lines below read links[0]; it also shows that an
        // area of two rows is still a single link.
        ASSERT_EQ(d->link_count, 1);
        EXPECT_EQ(d->links[0].type, tc.link_type);
        ASSERT_TRUE(d->links[0].form);
        EXPECT_EQ(link_text(d, d->links[0]), tc.placeholder);
    }
}

TEST_F(forms_test, buttons_that_do_nothing_are_plain_text)
{
    // The three blanks in front are the margin from the options. A button of type "button" shows
    // its value in brackets ahead of its content, or BUTTON without a value, while type "menu"
    // leaves just the content. The reset button is the contrast: it looks like plain text but does
    // make a control.
    struct {
        const char *html;
        const char *text;
        int controls;
    } const cases[] = {
        {"<input type=button value=Go>x", "   [ Go ] x\n", 0},
        {"<input type=BUTTON>x", "   [ BUTTON ] x\n", 0},
        {"<button type=button value=Help>Text</button>", "   [ Help ] Text\n",
         0},
        {"<button type=menu>Text</button>", "   Text\n", 0},
        {"<button type=reset>Undo</button>", "   Undo\n", 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.html);
        formatted_source fs(tc.html, opt);
        ASSERT_TRUE(fs.doc());
        EXPECT_EQ(fs.text(), tc.text);
        EXPECT_EQ(controls(fs.doc()).size(),
                  static_cast<std::size_t>(tc.controls));
    }
}

TEST_F(forms_test, entities_of_values_are_decoded_once)
{
    // "&amp;lt;" is the text "&lt;": shown and submitted as such, never
    // as "<".
    const std::string src = "<input name=t value='&amp;lt;'>"
                            "<input type=password name=p value='a&amp;amp;'>"
                            "<input type=hidden name=h value='&amp;lt;'>"
                            "<input type=submit name=s value='&amp;lt;'>"
                            "<textarea name=a>&amp;lt; &lt;</textarea>"
                            "<select name=o><option>&amp;lt;</select>";
    formatted_source fs(src, opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);
    EXPECT_EQ(str(control_named(d, "t")->default_value), "&lt;");
    EXPECT_EQ(str(control_named(d, "p")->default_value), "a&amp;");
    EXPECT_EQ(str(control_named(d, "h")->default_value), "&lt;");
    EXPECT_EQ(str(control_named(d, "s")->default_value), "&lt;");
    // Both references are decoded in one step: "&amp;lt;" gives "&lt;" and "&lt;" gives "<". A
    // second step would turn the first one into "<" as well.
    EXPECT_EQ(str(control_named(d, "a")->default_value), "&lt; <");
    form_item *o = control_named(d, "o");
    // The option has no value attribute, so its text serves as both value and label, and both must
    // have been decoded just once.
    ASSERT_EQ(o->nvalues, 1);
    EXPECT_EQ(str(o->values[0]), "&lt;");
    EXPECT_EQ(str(o->labels[0]), "&lt;");
    const doc_link *submit = links_of(d, control_named(d, "s"))[0];
    EXPECT_EQ(link_text(d, *submit), "[\1&lt;\1]");
}

TEST_F(forms_test, text_values_reach_the_terminal_code_page_once)
{
    // A UTF-8 page on a Latin-1 terminal: raw bytes and references both
    // become the one Latin-1 byte.
    opt.codepage = cp_lookup("ISO-8859-1");
    // The source names no character set itself, so the bytes have to be read by the assumed one:
    // c3 a9 is a single character in UTF-8 and becomes the single byte e9.
    opt.assume_codepage = cp_lookup("UTF-8");
    opt.hard_assume = 1;
    // A hex escape in a C++ string takes in all the hex digits that follow, so the character after
    // \xa9 must not be one. Here it is a quote or "<".
    formatted_source fs("<input name=a value='caf\xc3\xa9'>"
                        "<input name=b value='caf&eacute;'>"
                        "<textarea name=c>caf&#233; caf\xc3\xa9</textarea>",
                        opt);
    ASSERT_TRUE(fs.doc());
    EXPECT_EQ(str(control_named(fs.doc(), "a")->default_value), "caf\xe9");
    EXPECT_EQ(str(control_named(fs.doc(), "b")->default_value), "caf\xe9");
    EXPECT_EQ(str(control_named(fs.doc(), "c")->default_value),
              "caf\xe9 caf\xe9");
    // The destructor of formatted_source doesn't make this call, so the test that chose the code
    // pages makes it.
    cp_free_tables();
}

TEST_F(forms_test, the_governing_form_is_the_last_form_tag_in_the_source)
{
    // Form tags in a comment or in an attribute's value don't count, but one inside a script does,
    // so "b" belongs to "hidden". One between table and tr counts too. An end tag doesn't end the
    // rule of a form: "d" comes after </form> and still belongs to "q?x".
    const std::string src =
        "<form action=one>"
        "<!-- <form action=comment> -->"
        "<input name=a value='<form action=value>'>"
        "<script><form action=hidden></script>"
        "<input name=b>"
        "<table><form action=between><tr><td><input name=c></td></tr>"
        "</table>"
        "<form action=\"q?x\"></form><input name=d>";
    formatted_source fs(src, opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);
    struct {
        const char *name;
        const char *form_tag;
        const char *action;
    } const cases[] = {
        {"a", "<form action=one>", "http://example.com/dir/one"},
        {"b", "<form action=hidden>", "http://example.com/dir/hidden"},
        {"c", "<form action=between>", "http://example.com/dir/between"},
        {"d", "<form action=\"q?x\">", "http://example.com/dir/q?x"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        form_item *fc = control_named(d, tc.name);
        ASSERT_TRUE(fc);
        // form_num tells which tag governs the control, even where the tag is one that isn't laid
        // out. Each tag searched for occurs once in the source, so the first match is the right
        // one.
        EXPECT_EQ(fc->form_num, offset_of(src, tc.form_tag));
        EXPECT_EQ(str(fc->action), tc.action);
    }
}

TEST_F(forms_test, a_form_without_action_submits_to_the_page_without_its_data)
{
    // In a page's address the byte \1 separates the URL from the data posted to it. The default
    // action takes the part in front, so the old "q=1" isn't sent along.
    const char url[] = "http://example.com/search\1q=1";
    formatted_source fs("<form><input name=a></form>", opt, url);
    ASSERT_TRUE(fs.doc());
    EXPECT_EQ(str(control_named(fs.doc(), "a")->action),
              "http://example.com/search");
}

TEST_F(forms_test, selections_read_their_options_ahead)
{
    // The field is as wide as the longest label, "second item" giving 11 cells, and at least one
    // cell wide. The first selected option wins over later ones. Inner tags and comments are
    // dropped along with the blank after </b>, which gives "abc". A group's label goes in front of
    // the option's label but not its value, so an unlabelled group leaves a lone blank, as in "
    // d".
    struct {
        const char *html;
        std::string text;
        int state;
        std::vector<std::string> values, labels;
    } const cases[] = {
        {"<select><option>a<option selected>bb</select>",
         "   [__]\n",
         1,
         {"a", "bb"},
         {"a", "bb"}},
        // Nothing to choose: nothing is shown before the paragraph.
        {"<select><option disabled>x</select>", "\n   after\n", 0, {}, {}},
        {"<select></select>", "\n   after\n", 0, {}, {}},
        {"<select><option value=1 label=One>first"
         "<option selected>  second \n item </option>"
         "<option selected>third</select>",
         "   [___________]\n",
         1,
         {"1", "second item", "third"},
         {"One", "second item", "third"}},
        {"<select>ignored<option>a<b>b</b> c<!-- x --><option>z</select>",
         "   [___]\n",
         0,
         {"abc", "z"},
         {"abc", "z"}},
        {"<select><optgroup label=G><option>a<option>b</optgroup>"
         "<option>c<optgroup><option>d<optgroup label=H><option>e</select>",
         "   [___]\n",
         0,
         {"a", "b", "c", "d", "e"},
         {"G a", "G b", "c", " d", "H e"}},
        // Without its end tag a selection takes the rest of the page.
        {"<select><option>x", "   [______]\n", 0, {"xafter"}, {"xafter"}},
        {"<select><option></select>", "   [_]\n", 0, {""}, {""}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.html);
        formatted_source fs(std::string(tc.html) + "<p>after", opt);
        formatted_doc *d = fs.doc();
        ASSERT_TRUE(d);
        // The selection's line, before the paragraph after it.
        std::string text = fs.text();
        // The paragraph after a selection is set off by an empty line. Cutting behind the first of
        // the two line ends keeps "   [__]\n". Where the selection showed nothing or took in the
        // paragraph, there is no such pair and the whole text is compared.
        std::size_t cut = text.find("\n\n");
        EXPECT_EQ(cut == std::string::npos ? text : text.substr(0, cut + 1),
                  tc.text);
        std::vector<form_item *> all = controls(d);
        // A selection with no usable option makes no control at all, so there is no record to look
        // at.
        if (tc.values.empty()) {
            EXPECT_TRUE(all.empty());
            continue;
        }
        ASSERT_EQ(all.size(), 1u);
        form_item *fc = all[0];
        EXPECT_EQ(fc->ctrl_type, CTRL_SELECT);
        EXPECT_EQ(fc->default_state, tc.state);
        ASSERT_EQ(fc->nvalues, static_cast<int>(tc.values.size()));
        for (int i = 0; i < fc->nvalues; i++) {
            EXPECT_EQ(str(fc->values[i]), tc.values[i]);
            EXPECT_EQ(str(fc->labels[i]), tc.labels[i]);
        }
    }
}

TEST_F(forms_test, groups_become_submenus_of_the_option_menu)
{
    formatted_source fs("<select name=s><option>a<optgroup label=G>"
                        "<option label=B>b<option>c</optgroup>"
                        "<optgroup label=Empty></optgroup><option>d</select>",
                        opt);
    ASSERT_TRUE(fs.doc());
    form_item *fc = control_named(fs.doc(), "s");
    // Both are needed below: the control has to exist and its menu has to have been built.
    ASSERT_TRUE(fc && fc->menu);
    // Each entry: text, then the option, or the submenu in brackets.
    auto describe = [](const option_menu_item *m, auto &self) -> std::string {
        std::string s;
        // The menu has no count: an entry with a null text ends it, and the same holds for a
        // submenu.
        for (; m->text; m++) {
            s += str(m->text);
            if (m->submenu)
                s += "[" + self(m->submenu, self) + "]";
            else
                s += "=" + std::to_string(m->option);
            s += ";";
        }
        return s;
    };
    // Option numbers run on across the groups, so "d" is 3 and not 1. The label "B" is shown in
    // place of the text "b", and the group without options leaves no entry.
    EXPECT_EQ(describe(fc->menu, describe), "a=0;G[B=1;c=2;];d=3;");
}

TEST_F(forms_test, multiple_selections_are_checkboxes_of_one_name)
{
    // The disabled attribute of the selection reaches each of its options, so all four expect
    // readonly 2. Unlike in a single selection, a disabled option keeps its place. The second
    // selection has no name and makes no controls, though its text stays.
    const std::string src = "<select multiple name=top disabled>"
                            "<option value=1 selected>One"
                            "<option>  Two &amp; more </option>"
                            "<option disabled>Three<b>!</b><optgroup><option>x"
                            "</select>"
                            "<select multiple><option>none</select>";
    formatted_source fs(src, opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);
    std::vector<form_item *> all = controls(d);
    ASSERT_EQ(all.size(), 4u);
    struct {
        const char *value;
        int state, readonly;
    } const cases[] = {
        {"1", 1, 2}, {"Two & more", 0, 2}, {"Three!", 0, 2}, {"x", 0, 2}};
    for (std::size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i]->ctrl_type, CTRL_CHECKBOX);
        EXPECT_EQ(str(all[i]->name), "top");
        EXPECT_EQ(str(all[i]->default_value), cases[i].value);
        EXPECT_EQ(all[i]->default_state, cases[i].state);
        EXPECT_EQ(all[i]->readonly, cases[i].readonly);
    }
    // "One" is selected, yet its box is blank: the state is in the control's record and isn't part
    // of the document's text.
    EXPECT_EQ(fs.text(), "   [ ] One\n"
                         "   [ ] Two & more\n"
                         "   [ ] Three!\n"
                         "   [ ] x\n"
                         "   none\n");
}

TEST_F(forms_test, text_areas_keep_their_lines)
{
    // Line ends of the forms \r\n, \n\r and a lone \r become one \n, and those at the very start
    // are dropped: "\r\n\r\nv" gives "v". Tags inside stay as text while references are decoded.
    // rows=0 and cols=-4 fall back to 1 and 20. An area of one row stays within its line; one of
    // two rows gets lines of its own.
    struct {
        const char *html;
        std::string value;
        int rows, cols;
        std::string text;
    } const cases[] = {
        {"<textarea rows=2 cols=3>x\r\ny</textarea>z", "x\ny", 2, 3,
         "   ___\n   ___\n   z\n"},
        {"a<textarea>\r\n\r\nv</textarea>b", "v", 1, 20,
         "   a ____________________ b\n"},
        {"<textarea rows=0 cols=-4>a\rb\n\rc\r\n\r\nd\r</textarea>",
         "a\nb\nc\n\nd\n", 1, 20, "   ____________________\n"},
        {"<textarea cols=2>&lt;<b>x</b>\n</textarea>", "<<b>x</b>\n", 1, 2,
         "   __\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.html);
        formatted_source fs(tc.html, opt);
        ASSERT_TRUE(fs.doc());
        std::vector<form_item *> all = controls(fs.doc());
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(str(all[0]->default_value), tc.value);
        EXPECT_EQ(all[0]->rows, tc.rows);
        EXPECT_EQ(all[0]->cols, tc.cols);
        EXPECT_EQ(fs.text(), tc.text);
    }

    // Without its end tag a text area takes the rest of the page and makes
    // no control.
    formatted_source open("a<textarea>b<p>c", opt);
    ASSERT_TRUE(open.doc());
    // The text in front of the open tag is kept, but "b" and the paragraph after it are swallowed.
    EXPECT_EQ(open.text(), "   a\n");
    EXPECT_TRUE(list_is_empty(&open.doc()->forms));
}

TEST_F(forms_test, numbered_links_put_a_text_area_below_its_number)
{
    opt.numbered_links = 1;
    formatted_source fs("<a href=x>a</a> <input size=2> "
                        "<textarea rows=2 cols=3></textarea>",
                        opt);
    ASSERT_TRUE(fs.doc());
    // The number stands on a line of its own so that both rows of the box start at the same
    // column. Fields of one row keep their number beside them, as [2] does.
    EXPECT_EQ(fs.text(), "   [1]a [2]__\n"
                         "   [3]\n"
                         "   ___\n"
                         "   ___\n");
    ASSERT_EQ(fs.doc()->link_count, 3);
    EXPECT_EQ(fs.doc()->links[2].type, LINK_AREA);
    // The box's two rows, one run each, and its number is none of them.
    const doc_link &area = fs.doc()->links[2];
    ASSERT_EQ(area.run_count, 2);
    for (int i = 0; i < 2; i++) {
        const doc_run &r = link_runs(&area)[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.x, 3);
        EXPECT_EQ(r.y, 2 + i);
        EXPECT_EQ(r.len, 3);
    }
}

TEST_F(forms_test, hostile_sizes_stay_within_a_screen)
{
    // A page may ask for any number: the document stays as wide and as
    // high as a terminal can show.
    formatted_source fs("<input name=a size=2000000000 maxlength=2000000000>"
                        "<input name=b size=99999999999999999999>"
                        "<textarea name=c rows=2000000000 cols=2000000000>"
                        "</textarea>"
                        "<textarea name=d rows=65536 cols=4></textarea>",
                        opt);
    formatted_doc *d = fs.doc();
    ASSERT_TRUE(d);
    form_item *a = control_named(d, "a");
    EXPECT_EQ(a->size, MAX_FIELD_WIDTH);
    // The length limit takes no room on the screen, so it is kept as the page gave it, unlike the
    // size.
    EXPECT_EQ(a->maxlength, 2000000000);
    // The number is too large to be read, so the field gets the default width and not the largest
    // one.
    EXPECT_EQ(control_named(d, "b")->size, 20); // Not a number at all.
    form_item *c = control_named(d, "c");
    EXPECT_EQ(c->cols, MAX_FIELD_WIDTH);
    // The width is limited first and the rows then share out what is left, which keeps rows times
    // columns within MAX_TEXTAREA_CELLS. A narrow area may therefore be taller: with 4 columns the
    // limit is a quarter of the cells.
    EXPECT_EQ(c->rows, MAX_TEXTAREA_CELLS / MAX_FIELD_WIDTH);
    form_item *dd = control_named(d, "d");
    EXPECT_EQ(dd->cols, 4);
    EXPECT_EQ(dd->rows, MAX_TEXTAREA_CELLS / 4);
    EXPECT_LE(d->x, MAX_FIELD_WIDTH + 8);
    // Leaves room for the rows of both areas, with 8 lines to spare for the fields and the gaps.
    EXPECT_LE(d->y, 2 * MAX_TEXTAREA_CELLS / 4 + 8);
}

TEST_F(forms_test, controls_of_a_measuring_pass_live_only_as_long_as_it)
{
    // A table cell is measured before it is laid out: the controls made
    // then are the pass's own and go with it.
    const unsigned char src[] =
        "<form action=a><input name=x><button>b</button>"
        "<select><option>o</select><textarea>t</textarea></form>";
    // The options are reached through a global pointer, and this test calls the formatter directly
    // without a formatted_source. The old pointer is put back at the end so that later tests don't
    // see this fixture's opt after it is gone.
    const doc_options *saved = current_doc_options;
    current_doc_options = &opt;
    // The end pointer leaves out the null byte that closes the string literal, so it isn't taken
    // for part of the page.
    forms_begin_document(src, src + sizeof src - 1);
    // The formatter works from the top of the style stack, so the base entry with the page's
    // address has to be there before the pass starts.
    ASSERT_EQ(stack_push_base(&opt, as_bytes("http://example.com/")), 0);
    format_pass *p = format_html_part(src, src + sizeof src - 1, ALIGN_LEFT, 0,
                                      80, nullptr, 0, 0, nullptr, 1);
    ASSERT_TRUE(p);
    // The text field alone is 20 cells wide by default, so a larger width shows that the controls
    // were really measured and that the empty list below isn't empty for want of any.
    EXPECT_GT(p->x_max, 20);
    EXPECT_TRUE(list_is_empty(&p->measured_forms));
    // The pass is given back as one plain block, which is enough because no controls hang on it
    // any more.
    mem_free(p);
    // The setup is undone in reverse: first the base entry, then the forms of the document, then
    // the options pointer.
    stack_pop_item(stack_top());
    forms_end_document();
    current_doc_options = saved;
}

TEST_F(forms_test, running_out_of_memory_drops_controls_cleanly)
{
    // Mixes the kinds of controls that need several allocations, such as names, addresses, option
    // lists and submenus, so that a failure can strike midway through building one.
    const std::string src =
        "<form action=go target=t><input name=a value=x>"
        "<input type=checkbox name=b><input type=image src=i alt=I>"
        "<select name=s><optgroup label=g><option>1<option>2</optgroup>"
        "<option selected>3</select>"
        "<select multiple name=m><option>p</select>"
        "<textarea name=t>v</textarea><button>B</button></form>";
    for_each_allocation_failure(
        [&] {
            // Built inside the callback so that its destructor runs in each round, also on the
            // early return, and partly built documents are given back too.
            formatted_source fs(src, opt);
            if (!fs.doc())
                return;
            // What was made is whole: every link's control is on the list.
            for (int i = 0; i < fs.doc()->link_count; i++) {
                // The pointers are compared and not followed, so a link left with a control that
                // was dropped fails the check without its memory being read. A link with no
                // control is accepted.
                const form_item *fc = fs.doc()->links[i].form;
                bool listed = false;
                for (form_item *c : controls(fs.doc()))
                    listed |= c == fc;
                EXPECT_TRUE(!fc || listed);
            }
            // Even a control with nothing to submit holds an empty string here, so a null value
            // would mean a half-made record was left on the list.
            for (form_item *c : controls(fs.doc()))
                EXPECT_TRUE(c->default_value);
        },
        [] {});
}
