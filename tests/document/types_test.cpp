// Content types from headers and extensions, and the user's lists.
#include "document/types.h"
#include "support/leak_check.h"

#include <string>

namespace {

class types_test : public leak_checked {
  protected:
    void TearDown() override
    {
        types_free();
        leak_checked::TearDown();
    }

    static void add_ext(const char *extensions, const char *type)
    {
        ext_map e = {};
        e.extensions = const_cast<unsigned char *>(as_bytes(extensions));
        e.content_type = const_cast<unsigned char *>(as_bytes(type));
        ext_update(&e);
    }

    static void add_assoc(const char *types, int system, int cons = 1,
                          int xwin = 1)
    {
        type_assoc a = {};
        a.label = const_cast<unsigned char *>(as_bytes("label"));
        a.content_types = const_cast<unsigned char *>(as_bytes(types));
        a.program = const_cast<unsigned char *>(as_bytes("viewer %"));
        a.cons = cons;
        a.in_xwindow = xwin;
        a.system = system;
        assoc_update(&a);
    }

    static std::string type_of(const char *head, const char *url)
    {
        unsigned char *t =
            content_type_of(head ? as_bytes(head) : nullptr, as_bytes(url));
        std::string r = t ? as_chars(t) : "<none>";
        if (t)
            mem_free(t);
        return r;
    }
};

} // namespace

TEST_F(types_test, content_type_from_header_or_extension)
{
    add_ext("jpg, jpeg", "image/jpeg");
    add_assoc("application/x-foo", HOST_SYSTEM);
    struct {
        const char *head;
        const char *url;
        const char *type;
    } const cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=x\r\n",
         "http://h/a.txt", "text/html"},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html  \r\n", "http://h/",
         "text/html"},
        {nullptr, "http://h/a.HTML?x=1.gif", "text/html"},
        {nullptr, "http://h/a.htm#frag.jpg", "text/html"},
        {nullptr, "http://h/a.b/c", "text/plain"},
        {nullptr, "file:///x.JPEG", "image/jpeg"},
        {nullptr, "file:///x.jp", "text/plain"},
        {nullptr, "http://h/x.foo", "application/x-foo"},
        {nullptr, "http://h/x.bar", "text/plain"},
        {nullptr, "http://h/form.html\001post=a.jpg", "text/html"},
        {nullptr, "http://h/x.", "text/plain"},
        {"HTTP/1.0 200 OK\r\nServer: a\r\n", "http://h/y.jpg", "image/jpeg"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        EXPECT_EQ(type_of(tc.head, tc.url), tc.type);
    }
}

TEST_F(types_test, match_type_list_compares_whole_items)
{
    const unsigned char *list = as_bytes(" text/html ,\tTEXT/plain,image/png");
    struct {
        const char *name;
        int len;
        int match;
    } const cases[] = {
        {"text/html", 9, 1}, {"text/plain", 10, 1}, {"image/png", 9, 1},
        {"text/htm", 8, 0},  {"image/pngx", 10, 0}, {"image/pngx", 9, 1},
        {"", 0, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(match_type_list(list, as_bytes(tc.name), tc.len), tc.match);
    }
}

TEST_F(types_test, associations_only_for_this_system_and_environment)
{
    add_assoc("image/gif", 2);                 // Another system: never offered.
    add_assoc("image/png", HOST_SYSTEM, 1, 0); // Console only.
    EXPECT_EQ(assoc_for_type(false, as_bytes("image/gif")), nullptr);
    ASSERT_NE(assoc_for_type(false, as_bytes("image/png")), nullptr);
    EXPECT_EQ(assoc_for_type(true, as_bytes("image/png")), nullptr);
}

TEST_F(types_test, updates_copy_replace_and_delete_by_id)
{
    add_assoc("a/b", HOST_SYSTEM);
    add_assoc("c/d", HOST_SYSTEM);
    type_assoc *newest = list_entry<type_assoc>(assoc_list.next);
    EXPECT_STREQ(as_chars(newest->content_types), "c/d");
    EXPECT_NE(newest->id, 0);

    type_assoc edit = *newest;
    edit.content_types = const_cast<unsigned char *>(as_bytes("e/f"));
    edit.ask = 1;
    assoc_update(&edit);
    EXPECT_STREQ(as_chars(newest->content_types), "e/f");
    EXPECT_EQ(newest->ask, 1);

    type_assoc empty = {};
    empty.label = const_cast<unsigned char *>(as_bytes(""));
    assoc_update(&empty); // Ignored: required strings are empty.
    int n = 0;
    for ([[maybe_unused]] type_assoc *a : list_range<type_assoc>(&assoc_list))
        n++;
    EXPECT_EQ(n, 2);

    assoc_delete(newest->id);
    EXPECT_STREQ(
        as_chars(list_entry<type_assoc>(assoc_list.next)->content_types),
        "a/b");

    add_ext("x", "t/x");
    int id = list_entry<ext_map>(ext_list.next)->id;
    ext_delete(id);
    EXPECT_TRUE(list_is_empty(&ext_list));
}

TEST_F(types_test, program_lists_keep_one_entry_per_system)
{
    EXPECT_STREQ(prog_for_system(&mailto_prog), ""); // Created empty.
    prog_update(&mailto_prog, "mutt %", HOST_SYSTEM);
    prog_update(&mailto_prog, "other %", HOST_SYSTEM + 1);
    EXPECT_STREQ(prog_for_system(&mailto_prog), "mutt %");
    std::string long_command(2000, 'x');
    prog_update(&telnet_prog, long_command.c_str(), HOST_SYSTEM);
    EXPECT_EQ(std::string(prog_for_system(&telnet_prog)),
              long_command.substr(0, PROG_SIZE - 1));
}

TEST_F(types_test, updates_survive_every_allocation_failure)
{
    for_each_allocation_failure(
        [] {
            add_assoc("a/b", HOST_SYSTEM);
            add_ext("x", "t/x");
            types_free();
        },
        [] {
            EXPECT_TRUE(list_is_empty(&assoc_list));
            EXPECT_TRUE(list_is_empty(&ext_list));
        });
}
