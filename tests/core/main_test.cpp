// The program as a user runs it: output, messages and exit codes.
#include "support/run_program.h"

#include <gtest/gtest.h>

TEST(program, version_prints_the_version_line)
{
    program_result r = run_zemta({"-version"});
    EXPECT_EQ(r.out, "Zemta 0.3 - Text WWW browser\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(program, help_prints_the_usage_text)
{
    for (const char *option : {"-help", "-h", "-?", "--HELP"}) {
        SCOPED_TRACE(option);
        program_result r = run_zemta({option});
        EXPECT_EQ(r.out, golden("usage.txt", r.out));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(program, command_line_errors_exit_with_3)
{
    struct {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"-dump", "-source", "u"},
         "Error parsing option -source: Can't use both -dump and -source\n"},
        {{"-max-connections", "0"},
         "Error parsing option -max-connections: Out of range\n"},
        {{"-retries"}, "Error parsing option -retries: Parameter expected\n"},
        {{"one", "two"}, "Unknown option two\n"},
        {{"-frobnicate"}, "Unknown option -frobnicate\n"},
        {{"-dump"}, "URL expected after -dump\n."},
        {{"-source"}, "URL expected after -source\n."},
        {{"--SOURCE", "-no-connect"}, "URL expected after -source\n."},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        program_result r = run_zemta(tc.args);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 3);
    }
}

TEST(program, lookup_prints_ipv4_addresses)
{
    program_result r = run_zemta({"-lookup", "127.0.0.1"});
    EXPECT_EQ(r.out, "127.0.0.1\n");
    EXPECT_EQ(r.exit_code, 0);

    r = run_zemta({"-lookup", "no-such-host.invalid"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(program, leaves_nothing_allocated_at_exit)
{
    // Every run ends through the leak check: a leak would end it with a
    // core-dump signal and the report on stderr instead of an exit code.
    for (std::vector<std::string> args : {std::vector<std::string>{"-version"},
                                          {"-memory-cache-size", "2M", "-dump"},
                                          {"-user-agent", "x", "-help"}}) {
        program_result r = run_zemta(args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err.find("Memory leak"), std::string::npos);
    }
}
