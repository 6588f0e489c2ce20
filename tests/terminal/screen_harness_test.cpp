// The screen harness itself: a window of the test's own, driven by keys,
// typed text, clicks and resizes, read back as text, attributes and a
// golden screen.
#include "support/leak_check.h"
#include "support/screen_harness.h"

#include <string>

namespace {

// What the test window has seen, shown on its second row.
std::string seen;

void
draw_probe(window *win)
{
    terminal *term = win->term;
    term_draw_frame(term, 1, 0, 12, 4, make_attr(COLOR_BLACK, COLOR_WHITE), 1);
    term_fill(term, 2, 1, 10, 2, make_cell(' ', 0x38));
    term_print(term, 2, 1, 10, as_bytes("probe"), 0x07);
    term_print(term, 2, 2, 10, as_bytes(seen.c_str()), 0x47);
    term_set_cursor(term, 3, 1, term->width - 1, term->height - 1);
}

// A window that records keys and clicks, and passes Escape to the window
// below after closing itself.
void
probe_handler(window *win, event *ev, int)
{
    switch (ev->kind) {
    case EVENT_INIT:
    case EVENT_REDRAW:
    case EVENT_RESIZE:
        draw_probe(win);
        return;
    case EVENT_KEY:
        if (ev->x == KEY_ESC) {
            window_delete_ev(win, ev);
            return;
        }
        if (ev->x < 128)
            seen += static_cast<char>(ev->x);
        break;
    case EVENT_MOUSE:
        seen += "m" + std::to_string(ev->x) + "," + std::to_string(ev->y);
        break;
    default:
        return;
    }
    draw_probe(win);
}

class screen_harness_test : public leak_checked {
  protected:
    screen_harness s;
    void SetUp() override
    {
        leak_checked::SetUp();
        seen.clear();
        ASSERT_TRUE(s.open(16, 5));
        ASSERT_TRUE(window_add(s.term(), probe_handler, nullptr));
    }
    void TearDown() override
    {
        s.close();
        leak_checked::TearDown();
    }
};

TEST_F(screen_harness_test, events_reach_the_top_window_and_show_in_rows)
{
    s.type("ab");
    s.click(4, 2);
    EXPECT_EQ(s.row(1), " │probe     │   ");
    EXPECT_EQ(s.row(2), " │abm4,2m4,2│   ");
    EXPECT_EQ(s.attr_at(2, 1), 0x07);
    EXPECT_EQ(s.attr_at(1, 1), 0x38) << "the frame flag is not shown";
    EXPECT_EQ(screen_cell_text(s.cell_at(1, 0)), "┌");
    s.expect_screen("harness_probe");
}

TEST_F(screen_harness_test, resize_redraws_and_escape_reaches_the_root)
{
    s.resize(14, 3);
    EXPECT_EQ(s.term()->width, 14);
    EXPECT_EQ(s.row(0), " ┌──────────┐ ");
    EXPECT_EQ(s.row(2), " │          │ ") << "the frame is cut by the edge";
    s.key(KEY_ESC);
    ASSERT_EQ(screen_harness::root_events.size(), 1u);
    EXPECT_EQ(screen_harness::root_events[0].x, KEY_ESC);
    s.redraw();
    EXPECT_EQ(s.row(0), std::string(14, ' ')) << "the probe is gone";
}

} // namespace
