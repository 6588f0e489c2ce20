// The exact bytes of term_redraw_screen, against golden files.
//
// tests/golden/redraw/input/NAME.txt is a script of drawing operations and
// events, one per line ('#' starts a comment):
//
//   options mode=N color=N use_11m=N restrict_852=N block_cursor=N
//           charset=NAME
//   root frame             the root window draws a double frame and the size
//   name NAME              the terminal type (before init; "golden" if not)
//   environment N          the ENV_* bits of the console (before init)
//   init W H               the initial event
//   resize W H | redraw_event W H | ctrl_l | cls
//   set X Y CH ATTR        CH is a number or a quoted character ('x')
//   wide X Y CH ATTR       CH at X and a wide tail at X + 1
//   char X Y CH ATTR | color X Y ATTR | line_color X Y N ATTR
//   fill X Y W H CH ATTR | frame X Y W H ATTR STYLE | print X Y ATTR TEXT
//   codes X Y FIRST COUNT ATTR   COUNT cells with the codes FIRST, FIRST+1...
//   cursor X Y BX BY
//   redraw                 term_redraw_screen, ending a section of output
//
// tests/golden/redraw/expected/NAME.txt holds every byte the terminal wrote,
// one section per redraw, escaped as escape_bytes does. ZEMTA_UPDATE_GOLDEN=1
// rewrites the expected files.
#include "core/unicode.h"
#include "document/charsets.h"
#include "support/leak_check.h"
#include "support/screen_harness.h"
#include "support/test_files.h"
#include "support/vt_screen.h"
#include "terminal/terminal.h"
#include "terminal_harness.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

bool root_frame;

// Draws what the script asked the root window to draw, on every size event.
void
golden_root(window *win, event *ev, int)
{
    if (!root_frame || (ev->kind != EVENT_INIT && ev->kind != EVENT_REDRAW &&
                        ev->kind != EVENT_RESIZE))
        return;
    terminal *term = win->term;
    term_draw_frame(term, 0, 0, term->width, term->height,
                    make_attr(COLOR_WHITE, COLOR_BLUE), 2);
    std::string size =
        std::to_string(term->width) + "x" + std::to_string(term->height);
    term_print(term, 1, 1, static_cast<int>(size.size()),
               reinterpret_cast<const unsigned char *>(size.c_str()),
               make_attr(COLOR_YELLOW, COLOR_BLUE, ATTR_BOLD));
    term_set_cursor(term, 1, 1, 0, 0);
}

int
number(const std::string &token)
{
    if (token.size() == 3 && token[0] == '\'' && token[2] == '\'')
        return static_cast<unsigned char>(token[1]);
    return static_cast<int>(std::strtol(token.c_str(), nullptr, 0));
}

class redraw_golden : public leak_checked {
  protected:
    terminal_pipes pipes;
    std::string output;
    int sections = 0;

    void TearDown() override
    {
        pipes.close();
        terminal_options_free_all();
        root_frame = false;
        leak_checked::TearDown();
    }

    void collect() { output += escape_bytes(pipes.take_output()); }

    void end_section()
    {
        collect();
        if (!output.empty() && output.back() != '\n')
            output += '\n';
        output += "== " + std::to_string(++sections) + "\n";
    }

    // Runs a script; the escaped output, or a failure.
    std::string run(const std::string &script)
    {
        output.clear();
        sections = 0;
        EXPECT_TRUE(pipes.open(golden_root));
        terminal_options *o = terminal_options_new("golden");
        EXPECT_NE(o, nullptr);
        terminal *t = pipes.term;
        std::string term_name = "golden";
        int environment = 0;
        std::istringstream lines(script);
        std::string line;
        int line_no = 0;
        while (std::getline(lines, line)) {
            line_no++;
            SCOPED_TRACE("script line " + std::to_string(line_no));
            if (auto hash = line.find('#');
                hash != std::string::npos && line.rfind("print", 0) != 0)
                line.erase(hash);
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;)
                w.push_back(word);
            if (w.empty())
                continue;
            auto n = [&](std::size_t i) {
                EXPECT_LT(i, w.size()) << line;
                return i < w.size() ? number(w[i]) : 0;
            };
            const std::string &op = w[0];
            if (op == "options") {
                for (std::size_t i = 1; i < w.size(); i++) {
                    auto eq = w[i].find('=');
                    std::string key = w[i].substr(0, eq);
                    int v = number(w[i].substr(eq + 1));
                    if (key == "charset")
                        o->charset = cp_lookup(w[i].substr(eq + 1).c_str());
                    else if (key == "mode")
                        o->mode = v;
                    else if (key == "color")
                        o->color = v;
                    else if (key == "use_11m")
                        o->use_11m = v;
                    else if (key == "restrict_852")
                        o->restrict_852 = v;
                    else if (key == "block_cursor")
                        o->block_cursor = v;
                    else
                        ADD_FAILURE() << "unknown option " << key;
                }
            } else if (op == "root") {
                root_frame = true;
            } else if (op == "name" && w.size() == 2 && o) {
                term_name = w[1].substr(0, TERM_OPTIONS_NAME_SIZE - 1);
                std::strcpy(o->name, term_name.c_str());
            } else if (op == "environment") {
                environment = n(1);
            } else if (op == "init") {
                pipes.send(init_stream(n(1), n(2), term_name, "/home/user",
                                       environment));
            } else if (op == "resize") {
                pipes.send(wire_event(EVENT_RESIZE, n(1), n(2)));
            } else if (op == "redraw_event") {
                pipes.send(wire_event(EVENT_REDRAW, n(1), n(2)));
            } else if (op == "ctrl_l") {
                pipes.send(wire_event(EVENT_KEY, 'l', KEY_MOD_CTRL));
            } else if (op == "cls") {
                term_cls_redraw(t);
            } else if (op == "set") {
                term_set_cell(t, n(1), n(2),
                              make_cell(static_cast<cell_code>(n(3)),
                                        static_cast<attr_byte>(n(4))));
            } else if (op == "wide") {
                term_set_cell(t, n(1), n(2),
                              make_cell(static_cast<cell_code>(n(3)),
                                        static_cast<attr_byte>(n(4))));
                term_set_cell(t, n(1) + 1, n(2),
                              make_wide_tail(static_cast<attr_byte>(n(4))));
            } else if (op == "char") {
                term_set_char(t, n(1), n(2),
                              make_cell(static_cast<cell_code>(n(3)),
                                        static_cast<attr_byte>(n(4))));
            } else if (op == "color") {
                term_set_color(t, n(1), n(2), static_cast<attr_byte>(n(3)));
            } else if (op == "line_color") {
                term_set_line_color(t, n(1), n(2), n(3),
                                    static_cast<attr_byte>(n(4)));
            } else if (op == "fill") {
                term_fill(t, n(1), n(2), n(3), n(4),
                          make_cell(static_cast<cell_code>(n(5)),
                                    static_cast<attr_byte>(n(6))));
            } else if (op == "frame") {
                term_draw_frame(t, n(1), n(2), n(3), n(4),
                                static_cast<attr_byte>(n(5)), n(6));
            } else if (op == "print") {
                std::istringstream rest(line);
                std::string skip;
                rest >> skip >> skip >> skip >> skip;
                std::string text;
                std::getline(rest >> std::ws, text);
                term_print(
                    t, n(1), n(2), static_cast<int>(text.size()),
                    reinterpret_cast<const unsigned char *>(text.c_str()),
                    static_cast<attr_byte>(n(3)));
            } else if (op == "codes") {
                std::vector<cell> cells;
                for (int i = 0; i < n(4); i++)
                    cells.push_back(
                        make_cell(static_cast<unsigned char>(n(3) + i),
                                  static_cast<attr_byte>(n(5))));
                term_put_line(t, n(1), n(2), static_cast<int>(cells.size()),
                              cells.data());
            } else if (op == "cursor") {
                term_set_cursor(t, n(1), n(2), n(3), n(4));
            } else if (op == "redraw") {
                term_redraw_screen(t);
                end_section();
            } else {
                ADD_FAILURE() << "unknown operation " << op;
            }
            if (!pipes.alive()) {
                ADD_FAILURE() << "the terminal went away";
                break;
            }
        }
        collect();
        return output;
    }
};

std::vector<std::string>
golden_names()
{
    std::vector<std::string> names;
    std::string dir = std::string(ZEMTA_GOLDEN_DIR) + "/redraw/input";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt")
                names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(redraw_golden, scripts_produce_the_expected_bytes)
{
    const char *update = std::getenv("ZEMTA_UPDATE_GOLDEN");
    bool rewrite = update && std::string(update) == "1";
    std::vector<std::string> names = golden_names();
    ASSERT_GE(names.size(), 10u) << "golden scripts are missing";
    std::string base = std::string(ZEMTA_GOLDEN_DIR) + "/redraw/";
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string got = run(file_bytes(base + "input/" + name + ".txt"));
        pipes.close();
        terminal_options_free_all();
        root_frame = false;
        std::string expected_path = base + "expected/" + name + ".txt";
        if (rewrite) {
            std::ofstream(expected_path, std::ios::binary) << got;
            continue;
        }
        EXPECT_EQ(got, file_bytes(expected_path));
    }
}

namespace {

// The text a screen model shows for the cell: frames as the ASCII
// stand-ins of the model (and of the "No frames" replacements).
char
expected_char(cell c)
{
    if (cell_attr(c) & ATTR_FRAME)
        return cell_char(c) == 0xC4 ? '-' : cell_char(c) == 0xB3 ? '|' : '+';
    cell_code ch = cell_char(c);
    return ch >= 32 && ch < 127 ? static_cast<char>(ch) : ' ';
}

void
no_root(window *, event *, int)
{
}

using screen_rows = std::vector<std::vector<cell>>;

// Rows go away at one place and come in at another, as when a view
// scrolls past an insertion: `make_row` fills the ones that come in.
template <typename Pick, typename MakeRow>
void
move_rows(screen_rows &rows, int h, Pick &pick, MakeRow &make_row)
{
    int at = pick(h), n = 1 + pick(std::max(1, h / 3));
    for (int i = 0; i < n && at < h; i++)
        rows.erase(rows.begin() + at);
    int in = pick(static_cast<int>(rows.size()) + 1);
    while (static_cast<int>(rows.size()) < h) {
        std::vector<cell> r;
        make_row(r);
        rows.insert(rows.begin() + in, r);
    }
}

class redraw_model : public leak_checked {
  protected:
    terminal_pipes pipes;

    void TearDown() override
    {
        pipes.close();
        terminal_options_free_all();
        leak_checked::TearDown();
    }

    // Puts the rows on the terminal's screen, the cursor somewhere, and
    // gives what the redraw sent.
    template <typename Pick>
    std::string redraw(const screen_rows &rows, int w, int h, Pick &pick)
    {
        terminal *t = pipes.term;
        for (int y = 0; y < h; y++)
            term_put_line(t, 0, y, w, rows[static_cast<std::size_t>(y)].data());
        term_set_cursor(t, pick(w), pick(h), 0, 0);
        term_redraw_screen(t);
        return pipes.take_output();
    }
};

} // namespace

// Screens that change by rows moved in blocks up and down, rows that come
// in, cells changed here and there, rows cut short and blanks, redrawn
// one after another: what a terminal shows after each redraw is the
// screen, on an 8-bit terminal and on a UTF-8 one with lines drawn
// through the graphics set.
TEST_F(redraw_model, every_redraw_leaves_the_terminal_showing_the_screen)
{
    const char *words[] = {"alpha",   "bravo", "charlie", "delta", "echo",
                           "foxtrot", "golf",  "hotel",   "india", "juliet"};
    for (bool utf8 : {false, true}) {
        for (unsigned seed = 1; seed <= 60; seed++) {
            SCOPED_TRACE((utf8 ? "utf-8, seed " : "8-bit, seed ") +
                         std::to_string(seed));
            std::mt19937 rng(seed);
            auto pick = [&](int n) {
                return static_cast<int>(rng() % static_cast<unsigned>(n));
            };
            int w = 12 + pick(40), h = 4 + pick(14);
            ASSERT_TRUE(pipes.open(no_root));
            terminal_options *o = terminal_options_new("xterm");
            ASSERT_NE(o, nullptr);
            o->charset = utf8 ? CP_UTF8 : 0;
            o->color = static_cast<int>(seed % 2);
            pipes.send(init_stream(w, h, "xterm"));
            screen_model model;
            model.resize(w, h);
            // A row of words, a table row or a table rule.
            auto make_row = [&](std::vector<cell> &row) {
                row.assign(static_cast<std::size_t>(w), make_cell(' ', 7));
                int kind = pick(4);
                auto a = static_cast<attr_byte>(pick(3) ? 0x07 : 0x47);
                for (int x = 0, n = pick(w); x < n;) {
                    if (kind == 3) {
                        row[static_cast<std::size_t>(x)] =
                            make_cell(x % 9 ? 0xC4 : 0xC5, ATTR_FRAME | 0x07);
                        x++;
                        continue;
                    }
                    if (kind == 2 && x % 9 == 0) {
                        row[static_cast<std::size_t>(x++)] =
                            make_cell(0xB3, ATTR_FRAME | 0x07);
                        continue;
                    }
                    for (const char *p = words[pick(10)]; *p && x < n; p++)
                        row[static_cast<std::size_t>(x++)] =
                            make_cell(static_cast<unsigned char>(*p), a);
                    x++;
                }
            };
            std::vector<std::vector<cell>> rows(static_cast<std::size_t>(h));
            for (auto &r : rows)
                make_row(r);
            for (int step = 0; step < 12; step++) {
                int change = pick(5);
                if (change == 0 || change == 1) {
                    move_rows(rows, h, pick, make_row);
                } else if (change == 2) {
                    for (int i = 0, n = 1 + pick(20); i < n; i++)
                        rows[static_cast<std::size_t>(pick(h))]
                            [static_cast<std::size_t>(pick(w))] =
                                make_cell('a' + pick(26), 0x07);
                } else if (change == 3) {
                    auto &r = rows[static_cast<std::size_t>(pick(h))];
                    for (int x = pick(w); x < w; x++)
                        r[static_cast<std::size_t>(x)] = make_cell(' ', 7);
                } else {
                    make_row(rows[static_cast<std::size_t>(pick(h))]);
                }
                std::string sent = redraw(rows, w, h, pick);
                model.feed(sent);
                for (int y = 0; y < h; y++) {
                    std::string want;
                    for (int x = 0; x < w; x++)
                        want +=
                            expected_char(rows[static_cast<std::size_t>(y)]
                                              [static_cast<std::size_t>(x)]);
                    // The bottom-right cell is never written.
                    if (y == h - 1)
                        want[static_cast<std::size_t>(w - 1)] =
                            model.row(y)[static_cast<std::size_t>(w - 1)];
                    ASSERT_EQ(model.row(y), want)
                        << "row " << y << " after step " << step << ": "
                        << escape_bytes(sent);
                }
            }
            pipes.close();
            terminal_options_free_all();
        }
    }
}

namespace {

// The cells of UTF-8 text as the program makes them: a wide character
// and its tail, marks joined to the character before them.
std::vector<cell>
text_cells(const std::string &text, attr_byte a)
{
    std::vector<cell> out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    int n = static_cast<int>(text.size());
    for (int i = 0, used; i < n; i += used) {
        auto u = static_cast<std::uint32_t>(utf8_decode(s + i, n - i, &used));
        if (unicode_width(u) == 0) {
            out.back() = make_cell(cell_code_add_mark(cell_char(out.back()), u),
                                   cell_attr(out.back()));
            continue;
        }
        out.push_back(make_cell(u, a));
        if (unicode_width(u) == 2)
            out.push_back(make_wide_tail(a));
    }
    return out;
}

// What a UTF-8 terminal shows in cell x of a row that the redraw drew up
// to `limit`: a cluster with its marks, "" for the tail of a whole wide
// character, a space for a half without the other.
std::string
shown_utf8(const std::vector<cell> &row, int x, int limit)
{
    cell c = row[static_cast<std::size_t>(x)];
    auto whole_head = [&](int at) {
        return at >= 0 && at + 1 < limit &&
               !cell_is_wide_tail(row[static_cast<std::size_t>(at)]) &&
               unicode_width(cell_code_base(
                   cell_char(row[static_cast<std::size_t>(at)]))) == 2 &&
               cell_is_wide_tail(row[static_cast<std::size_t>(at + 1)]);
    };
    if (cell_is_wide_tail(c))
        return whole_head(x - 1) ? "" : " ";
    if (unicode_width(cell_code_base(cell_char(c))) == 2 && !whole_head(x))
        return " ";
    return screen_cell_text(c);
}

} // namespace

// The same for screens of characters with marks and wide characters on a
// UTF-8 terminal, which puts each mark in the cell of the character before
// it: cells changed to another cluster of the same base, to the bare base,
// and over either half of a wide character.
TEST_F(redraw_model, clusters_redrawn_leave_the_terminal_showing_the_screen)
{
    const char *words[] = {
        "alpha",
        "\u0E40\u0E01\u0E47\u0E1A",             // Thai.
        "\u0939\u093F\u0928\u094D\u0926\u0940", // Devanagari.
        "\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD",       // Tamil.
        "e\u0301\u0323q\u0301",                 // Latin.
        "\u65E5\u0301\u672C",                   // Wide with a mark.
        "\u0E01\u0E49x",                        //
    };
    const std::vector<std::vector<cell>> singles = {
        text_cells("a", 0x07),
        text_cells("\u0E01", 0x07),
        text_cells("\u0E01\u0E47", 0x07),
        text_cells("\u0E01\u0E49", 0x47),
        text_cells("q\u0303", 0x07),
        text_cells("\u4E2D", 0x07),
        text_cells("\u4E2D\u0301", 0x07),
    };
    for (unsigned seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) {
            return static_cast<int>(rng() % static_cast<unsigned>(n));
        };
        int w = 12 + pick(40), h = 4 + pick(14);
        ASSERT_TRUE(pipes.open(no_root));
        terminal_options *o = terminal_options_new("xterm");
        ASSERT_NE(o, nullptr);
        o->charset = CP_UTF8;
        o->color = static_cast<int>(seed % 2);
        pipes.send(init_stream(w, h, "xterm"));
        screen_model model;
        model.utf8 = true;
        model.resize(w, h);
        auto put = [&](std::vector<cell> &row, int x,
                       const std::vector<cell> &cells) {
            for (std::size_t i = 0; i < cells.size() && x < w; i++)
                row[static_cast<std::size_t>(x++)] = cells[i];
            return x;
        };
        auto make_row = [&](std::vector<cell> &row) {
            row.assign(static_cast<std::size_t>(w), make_cell(' ', 7));
            auto a = static_cast<attr_byte>(pick(3) ? 0x07 : 0x47);
            for (int x = 0, n = pick(w); x < n;)
                x = put(row, x, text_cells(words[pick(7)], a)) + 1;
        };
        std::vector<std::vector<cell>> rows(static_cast<std::size_t>(h));
        for (auto &r : rows)
            make_row(r);
        for (int step = 0; step < 12; step++) {
            int change = pick(4);
            if (change == 0) {
                move_rows(rows, h, pick, make_row);
            } else if (change == 1) {
                for (int i = 0, n = 1 + pick(20); i < n; i++)
                    put(rows[static_cast<std::size_t>(pick(h))], pick(w),
                        singles[static_cast<std::size_t>(pick(7))]);
            } else {
                make_row(rows[static_cast<std::size_t>(pick(h))]);
            }
            std::string sent = redraw(rows, w, h, pick);
            model.feed(sent);
            for (int y = 0; y < h; y++) {
                // The bottom-right cell is never written.
                int limit = y == h - 1 ? w - 1 : w;
                for (int x = 0; x < limit; x++)
                    ASSERT_EQ(
                        model.cell(x, y),
                        shown_utf8(rows[static_cast<std::size_t>(y)], x, limit))
                        << "cell " << x << "," << y << " after step " << step
                        << ": " << escape_bytes(sent);
            }
        }
        pipes.close();
        terminal_options_free_all();
    }
}
