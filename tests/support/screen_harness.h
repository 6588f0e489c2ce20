// tests/support/screen_harness.h: screens of the user interface as text.
//
// A terminal in the test process, between pipes, that the test feeds with
// keys, typed text, mouse events and resizes, exactly as the console side
// would send them; after every event the deferred calls run, as the event
// loop would run them. What the windows drew is read back from the
// terminal's screen (not from the escape bytes) as rows of text and
// attribute bytes, and a whole screen can be compared with a golden file.
//
// Use:
//
//     screen_harness s;
//     ASSERT_TRUE(s.open(40, 12));       // an xterm of 40 x 12 cells
//     msg_box(s.term(), ...);            // push the windows under test
//     s.type("abc");
//     s.key(KEY_ENTER);
//     s.click(10, 5);
//     EXPECT_EQ(s.row(5), "...");        // one row, as UTF-8 text
//     s.expect_screen("dialog_name");    // tests/golden/screens/NAME.txt
//
// A golden screen is a header (size and cursor), then every row between
// bars so that trailing blanks show, frame codes drawn as box-drawing
// characters and a wide character standing for both its cells; then the same
// rows with one letter per cell naming its attribute, and a legend mapping the
// letters (given in order of first appearance) to attribute bytes and colours.
// The frame flag is left out of the letters: the box characters show it.
// ZEMTA_UPDATE_GOLDEN=1 rewrites the files; review them with git diff.
//
// The root window fills the screen with blanks of attribute 0 and records
// the key and mouse events that reach it in `root_events`, so that a test
// can see what a closing window passed on. Tests that need a root of their
// own pass a handler to open().
//
// Keymaps are set up by open() and freed by close() (also run by the
// destructor), which also frees the terminal types, so a leak-checked
// fixture sees the allocator back where it was.
#pragma once

#include "core/cell.h"
#include "terminal/terminal.h"
#include "terminal/terminal_harness.h"

#include <string>
#include <vector>

class screen_harness {
  public:
    // The key and mouse events that reached the default root window.
    static std::vector<event> root_events;

    screen_harness() = default;
    screen_harness(const screen_harness &) = delete;
    screen_harness &operator=(const screen_harness &) = delete;
    ~screen_harness() { close(); }

    // A terminal of w x h cells that has had its initial event; the
    // terminal type name picks its terminal_options, and init_data is the
    // data the initial event carries for the root window.
    bool open(int w, int h, window_handler_fn root = nullptr,
              const std::string &term_name = "xterm",
              const std::string &init_data = "");
    void close();
    terminal *term() const { return pipes.term; }
    bool alive() const { return pipes.alive(); }

    // A key code (a character or KEY_*) with KEY_MOD_* bits.
    void key(int code, int modifiers = 0);
    // The key straight to the top window, as the terminal hands one over,
    // without the event stream: the stream's buffer allocates, which
    // tests that fail allocations one by one must keep out of the count.
    void direct_key(int code, int modifiers = 0);
    // Every character of the UTF-8 text as one key, as a console sends
    // them: ASCII as itself, the rest as KEY_UNICODE plus the code point.
    void type(const std::string &utf8);
    // One mouse event; b is a button and an action (MOUSE_*).
    void mouse(int x, int y, int b);
    // A press and a release of the button at (x, y).
    void click(int x, int y, int button = MOUSE_LEFT);
    void resize(int w, int h);
    // Ctrl-L: every window draws itself again.
    void redraw();

    // Row y as UTF-8 text, every cell one character (blanks as spaces,
    // frame codes as box-drawing characters) but the second cell of a wide
    // character, which its character covers.
    std::string row(int y) const;
    // The n cells from (x, y) on, as row() shows them.
    std::string cells(int x, int y, int n) const;
    cell cell_at(int x, int y) const;
    // The attribute byte at (x, y) without the frame flag.
    attr_byte attr_at(int x, int y) const;
    // The whole screen in the golden format.
    std::string screen_text() const;
    // Compares the screen with tests/golden/screens/NAME.txt (rewritten
    // first under ZEMTA_UPDATE_GOLDEN=1).
    void expect_screen(const std::string &name) const;

    // What the terminal wrote to its output stream since the last call:
    // screen bytes and the commands it hands to the user's side.
    std::string take_output()
    {
        std::string s = written + pipes.take_output();
        written.clear();
        return s;
    }

  private:
    terminal_pipes pipes;
    std::string written; // Output read while events were sent.
    bool keymaps_ready = false;
    void send(const std::string &bytes);
};

// The text a cell shows in a golden screen, as UTF-8.
std::string screen_cell_text(cell c);
