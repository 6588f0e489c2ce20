// The Help menu's "User's manual" in the program as a user runs it, in a
// pseudo-terminal: built in the source tree it opens the tree's manual;
// copied into a prefix it opens the manual installed beside it; with no
// manual anywhere it says there is no such file and goes on running.
#include "support/pty_program.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

void
write_file(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

class manual_test : public ::testing::Test, protected pty_program {
  protected:
    temp_dir home{"manual"};
    temp_dir place{"manual-prefix"};

    void SetUp() override
    {
        // A configuration directory of its own, made beforehand, so the
        // first-run greeting does not come between the keys.
        ASSERT_EQ(mkdir((home.path + "/.zemta").c_str(), 0700), 0);
        write_file(home.path + "/start.html", "<title>Start</title>Start");
    }

    void TearDown() override { stop(); }

    // A copy of the program at path.
    void install_program(const std::string &path)
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(ZEMTA_BINARY, path);
        fs::permissions(path, fs::perms::owner_all);
    }

    void start(const std::string &program)
    {
        pty_program::start(program.c_str(),
                           {"zemta", "-no-connect", home.path + "/start.html"},
                           80, 25,
                           {"CONFIG_DIR", "DISPLAY", "WINDOWID", "STY", "TMUX",
                            "TWDISPLAY", "COLUMNS", "LINES"},
                           {{"HOME", home.path}});
    }

    bool titled(const std::string &title)
    {
        return wait_until([&] {
            drain();
            return screen.title == "Zemta - " + title;
        });
    }

    // Help, then User's manual, by their hot keys.
    bool open_manual()
    {
        type("\033[20~"); // F9: the menu bar.
        if (!shows("Help"))
            return false;
        type("h");
        if (!shows("User's manual"))
            return false;
        type("m");
        return true;
    }

    // Q quits without asking; the exit status.
    int quit()
    {
        type("Q");
        return wait_end();
    }
};

std::string
real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

} // namespace

TEST_F(manual_test, source_tree_program_opens_the_trees_manual)
{
    start(ZEMTA_BINARY);
    ASSERT_TRUE(titled("Start")) << output;
    ASSERT_TRUE(open_manual()) << output;
    ASSERT_TRUE(titled("Zemta 0.3 user's manual")) << output;
    // Its links lead within the page: the first link, selected as the page
    // opens, is the first chapter of the contents, and goes there.
    type("\r");
    ASSERT_TRUE(wait_until([&] {
        drain();
        return screen.row(1).starts_with("1. Starting zemta");
    })) << screen.row(0)
        << "\n"
        << screen.row(1) << "\n"
        << screen.row(2);
    // = shows where the document came from.
    type("=");
    ASSERT_TRUE(shows(real_path(ZEMTA_SOURCE_DIR) + "/doc/manual.html"))
        << output;
    type("\r");
    EXPECT_EQ(quit(), 0);
}

TEST_F(manual_test, installed_program_opens_the_manual_beside_it_or_says_none)
{
    struct {
        const char *name;
        bool with_manual;
    } const cases[] = {{"installed", true}, {"alone", false}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string prefix = real_path(place.path) + "/" + tc.name;
        install_program(prefix + "/bin/zemta");
        std::string manual = prefix + "/share/doc/zemta/manual.html";
        if (tc.with_manual)
            write_file(manual, "<title>Installed manual</title>Chapters");
        start(prefix + "/bin/zemta");
        ASSERT_TRUE(titled("Start")) << output;
        ASSERT_TRUE(open_manual()) << output;
        if (tc.with_manual) {
            ASSERT_TRUE(titled("Installed manual")) << output;
        } else {
            ASSERT_TRUE(shows("No such file or directory")) << output;
            type("\r");
            // The page stays, and the program goes on.
            ASSERT_TRUE(wait_until([&] {
                drain();
                return !on_screen("No such file");
            })) << output;
            EXPECT_EQ(screen.title, "Zemta - Start");
        }
        EXPECT_EQ(quit(), 0);
        stop();
    }
}
