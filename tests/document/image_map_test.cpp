// Reading client-side image maps: which MAP is taken, the entries made of
// its AREA and A elements, their labels, targets and duplicates, and the
// maps that give nothing.
#include "document/image_map.h"

#include "document/charsets.h"
#include "support/leak_check.h"

#include <cstring>
#include <string>

namespace {

class image_map_test : public leak_checked {
  protected:
    void TearDown() override
    {
        cp_free_tables();
        leak_checked::TearDown();
    }

    // "label url target" per entry joined by " | ", or "none" when the
    // read fails.
    static std::string read(const std::string &src, const char *name,
                            const char *target = nullptr, const char *head = "")
    {
        image_map_entry *entries;
        int count;
        ptr_list_word *ml;
        const unsigned char *s = as_bytes(src.c_str());
        // A Latin-1 terminal: what it shows of the page reaches the menu.
        int cp = cp_lookup(as_bytes("ISO-8859-1"));
        if (read_image_map(as_bytes(head), s, s + src.size(),
                           name ? as_bytes(name) : nullptr, &entries, &count,
                           &ml, as_bytes("http://h/d/page.html"),
                           target ? as_bytes(target) : nullptr, cp,
                           cp_lookup(as_bytes("ISO-8859-1")), 0) != 0)
            return "none";
        std::string out;
        for (int i = 0; i < count; i++) {
            const image_map_entry &e = entries[i];
            out += (i ? " | " : "") + std::string(as_chars(e.label)) + " " +
                   as_chars(e.url) + " '" + as_chars(e.target) + "'";
        }
        ptr_list_free(ml);
        return out;
    }
};

} // namespace

TEST_F(image_map_test, entries_of_the_named_map)
{
    const std::string two_maps =
        "<map name=first><area href=f.html alt=First></map>"
        "<!-- <map name=Second> --><map><area href=nameless alt=N></map>"
        "<MAP NAME=Second><area href=a.html alt='Alpha &amp; co'>"
        "<area href=a.html alt=Again><area href=a.html target=t alt=T>"
        "<area href=/top.html><area alt=nohref>"
        "<a href=c.html><b>Char</b>lie</a><area href=x target=_self alt=S>"
        "</map>";
    struct {
        const char *name;
        const char *map;
        const char *target;
        const char *entries;
    } const cases[] = {
        {"a name in another case", "second", nullptr,
         "Alpha & co http://h/d/a.html '' | T http://h/d/a.html 't' | "
         "http://h/top.html http://h/top.html '' | "
         "Charlie http://h/d/c.html '' | S http://h/d/x ''"},
        {"no name: the first map", nullptr, nullptr,
         "First http://h/d/f.html ''"},
        {"an empty name: the first map", "", nullptr,
         "First http://h/d/f.html ''"},
        {"the default target, also for _self", "first", "frame",
         "First http://h/d/f.html 'frame'"},
        {"no such map", "third", nullptr, "none"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(read(two_maps, tc.map, tc.target), tc.entries);
    }
}

TEST_F(image_map_test, maps_that_are_not_closed_give_nothing)
{
    EXPECT_EQ(read("<map name=m><area href=a alt=A>", "m"), "none");
    EXPECT_EQ(read("<map name=m><a href=a>text without end", "m"), "none");
    EXPECT_EQ(read("no map at all", nullptr), "none");
    EXPECT_EQ(read("<map name=m></map>", "m"), "");
}

TEST_F(image_map_test, labels_come_in_the_pages_code_page)
{
    // Latin-1 and UTF-8 pages; the menu's text is UTF-8.
    EXPECT_EQ(read("<map><area href=a alt=\"caf\xe9\"></map>", nullptr),
              "caf\xc3\xa9 http://h/d/a ''");
    EXPECT_EQ(read("<meta charset=utf-8><map><a href=a>caf\xc3\xa9</a></map>",
                   nullptr),
              "caf\xc3\xa9 http://h/d/a ''");
}
