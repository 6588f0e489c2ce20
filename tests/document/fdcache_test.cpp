// The formatted-document cache: sharing, staleness, trimming and the
// counts, with documents made from memory-cache entries.
#include "document/fdcache.h"

#include "config/default.h"
#include "document/charsets.h"
#include "document/html_r.h"
#include "net/cache.h"
#include "support/leak_check.h"
#include "viewer/session.h"
#include "viewer/view.h"

#include <string>

namespace {

class fdcache_test : public leak_checked {
  protected:
    doc_options opt;
    unsigned char top_level[1] = {0};
    int saved_size = format_cache_size;
    int saved_memory = memory_cache_size;

    void SetUp() override
    {
        leak_checked::SetUp();
        opt.width = 80;
        opt.height = 25;
        opt.margin = 3;
        opt.frame_name = top_level;
    }

    void TearDown() override
    {
        format_cache_trim(true);
        cache_shrink(true);
        cp_free_tables();
        format_cache_size = saved_size;
        memory_cache_size = saved_memory;
        EXPECT_TRUE(list_is_empty(&format_cache));
        EXPECT_EQ(format_cache_entries, 0);
        leak_checked::TearDown();
    }

    static cache_entry_rec *store(const char *url, const std::string &src)
    {
        cache_entry_rec *e = nullptr;
        EXPECT_EQ(cache_get_or_create(as_bytes(url), &e), 0);
        if (!e)
            return nullptr;
        cache_add_data(e, 0, as_bytes(src.data()),
                       static_cast<int>(src.size()));
        cache_truncate(e, static_cast<int>(src.size()), true);
        e->incomplete = 0;
        return e;
    }

    // A view of url with the fixture's options, or other ones.
    struct viewer {
        location_view vs = {};
        frame_view fv = {};
        ~viewer()
        {
            release_formatted_doc(&fv);
            location_view_destroy(&vs);
        }
    };

    formatted_doc *show(viewer &v, const char *url, const doc_options *o)
    {
        location_view_destroy(&v.vs);
        EXPECT_EQ(location_view_init(&v.vs, as_bytes(url)), 0);
        get_formatted_doc(&v.vs, &v.fv, o);
        return v.fv.document;
    }

    static std::string first_line(formatted_doc *d)
    {
        std::string s;
        if (d && d->y > 0)
            for (int i = 0; i < d->lines[0].length; i++)
                s += static_cast<char>(cell_char(doc_get_cell(d, i, 0)));
        return s;
    }
};

} // namespace

TEST_F(fdcache_test, views_with_equal_options_share_a_document)
{
    cache_entry_rec *e = store("file:///a.html", "aaa");
    {
        viewer one, two, three;
        formatted_doc *d = show(one, "file:///a.html", &opt);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(first_line(d), "   aaa");
        EXPECT_EQ(one.fv.width, 80);
        EXPECT_EQ(one.fv.height, 25);
        // The frame name is compared without regard to case.
        doc_options same = opt;
        unsigned char name_a[] = "Main", name_b[] = "mAIN";
        same.frame_name = name_a;
        opt.frame_name = name_b;
        formatted_doc *framed = show(two, "file:///a.html", &same);
        EXPECT_NE(framed, d);
        EXPECT_EQ(show(three, "file:///a.html", &opt), framed);
        opt.frame_name = top_level;
        EXPECT_EQ(framed->refcount, 2);
        EXPECT_EQ(formatted_info(INFO_COUNT), 2);
        EXPECT_EQ(formatted_info(INFO_IN_USE), 2);
        EXPECT_EQ(format_cache_entries, 0);
        // Each document locks the entry.
        EXPECT_EQ(e->refcount, 2);
    }
    EXPECT_EQ(formatted_info(INFO_IN_USE), 0);
    EXPECT_EQ(format_cache_entries, 2);
    // Unused documents stay cached: asking again gives the same one.
    viewer again;
    formatted_doc *d = show(again, "file:///a.html", &opt);
    EXPECT_EQ(format_cache_entries, 1);
    EXPECT_EQ(d->refcount, 1);
    // A locked entry survives the memory cache's collection.
    cache_shrink(true);
    cache_entry_rec *found;
    EXPECT_EQ(cache_lookup(as_bytes("file:///a.html"), &found), 0);
}

TEST_F(fdcache_test, other_options_make_another_document)
{
    store("file:///a.html", "a few words on one line");
    viewer v;
    formatted_doc *wide = show(v, "file:///a.html", &opt);
    ASSERT_NE(wide, nullptr);
    doc_options narrow = opt;
    narrow.width = 10;
    formatted_doc *d = show(v, "file:///a.html", &narrow);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, wide);
    EXPECT_EQ(d->y, 6); // One word a line.
    EXPECT_EQ(v.fv.width, 10);
    // The first one was released and stays until it is trimmed.
    EXPECT_EQ(formatted_info(INFO_COUNT), 2);
    EXPECT_EQ(wide->refcount, 0);
    EXPECT_EQ(format_cache_entries, 1);
    EXPECT_EQ(show(v, "file:///a.html", &opt), wide);
}

TEST_F(fdcache_test, a_document_without_links_is_not_one_with_links)
{
    store("file:///a.html", "<a href=x>a link</a>");
    viewer v;
    doc_options text_only = opt;
    text_only.text_only = 1;
    formatted_doc *t = show(v, "file:///a.html", &text_only);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->link_count, 0);
    formatted_doc *d = show(v, "file:///a.html", &opt);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, t);
    EXPECT_EQ(d->link_count, 1);
}

TEST_F(fdcache_test, a_changed_entry_makes_documents_stale)
{
    cache_entry_rec *e = store("file:///a.html", "old text");
    viewer user, other;
    formatted_doc *old_doc = show(user, "file:///a.html", &opt);
    ASSERT_NE(old_doc, nullptr);
    // The page is reloaded with new contents.
    cache_add_data(e, 0, as_bytes("new text"), 8);
    EXPECT_NE(e->version, old_doc->use_tag);
    formatted_doc *new_doc = show(other, "file:///a.html", &opt);
    ASSERT_NE(new_doc, nullptr);
    EXPECT_NE(new_doc, old_doc);
    EXPECT_EQ(first_line(new_doc), "   new text");
    // The stale one is still on a screen, so it stays until released.
    EXPECT_EQ(formatted_info(INFO_COUNT), 2);
    drop_stale_formatted();
    EXPECT_EQ(formatted_info(INFO_COUNT), 2);
    release_formatted_doc(&user.fv);
    EXPECT_EQ(format_cache_entries, 1);
    drop_stale_formatted();
    EXPECT_EQ(formatted_info(INFO_COUNT), 1);
    EXPECT_EQ(format_cache_entries, 0);
    EXPECT_EQ(e->refcount, 1);

    // The top of the page formatted first, while it came, is stale once
    // the whole page is there, though its data did not change since.
    release_formatted_doc(&other.fv);
    doc_options top = opt;
    top.source_limit = 4;
    cache_add_data(e, 8, as_bytes(" and more"), 9);
    e->incomplete = 1;
    ASSERT_EQ(first_line(show(user, "file:///a.html", &top)), "   new");
    release_formatted_doc(&user.fv);
    drop_stale_formatted();
    EXPECT_EQ(formatted_info(INFO_COUNT), 1);
    e->incomplete = 0;
    drop_stale_formatted();
    EXPECT_EQ(formatted_info(INFO_COUNT), 0);
}

TEST_F(fdcache_test, trimming_keeps_format_cache_size_unused_documents)
{
    const char *urls[] = {"file:///1.html", "file:///2.html", "file:///3.html"};
    for (const char *u : urls)
        store(u, u);
    viewer v;
    for (const char *u : urls)
        show(v, u, &opt);
    release_formatted_doc(&v.fv);
    EXPECT_EQ(format_cache_entries, 3);

    format_cache_size = 5;
    format_cache_trim(false);
    EXPECT_EQ(formatted_info(INFO_COUNT), 3);
    // The least recently used go first.
    format_cache_size = 1;
    format_cache_trim(false);
    ASSERT_EQ(formatted_info(INFO_COUNT), 1);
    EXPECT_STREQ(as_chars(list_entry<formatted_doc>(format_cache.next)->url),
                 "file:///3.html");
    // With size 0, leaving a page frees its formatting at the next trim;
    // one in use stays.
    format_cache_size = 0;
    formatted_doc *d = show(v, "file:///1.html", &opt);
    format_cache_trim(false);
    EXPECT_EQ(formatted_info(INFO_COUNT), 1);
    EXPECT_EQ(list_entry<formatted_doc>(format_cache.next), d);
    release_formatted_doc(&v.fv);
    format_cache_trim(false);
    EXPECT_EQ(formatted_info(INFO_COUNT), 0);

    // The count is repaired by recounting.
    format_cache_size = 5;
    show(v, "file:///2.html", &opt);
    show(v, "file:///3.html", &opt);
    format_cache_entries = 7;
    recount_format_cache();
    EXPECT_EQ(format_cache_entries, 1);
}

// Unused documents lock their sources only to be quick when shown again:
// the memory cache counts those sources against its limit and, to shrink
// to it, frees the documents of the least recently used first.
TEST_F(fdcache_test, the_memory_cache_takes_back_sources_of_unused_documents)
{
    const std::string text(400, 'x');
    const char *urls[] = {"file:///1.html", "file:///2.html", "file:///3.html"};
    format_cache_size = 5;
    memory_cache_size = 1000;
    viewer v, other;
    store(urls[0], text);
    show(v, urls[0], &opt);
    doc_options wide = opt;
    wide.width = 100;
    show(other, urls[0], &wide); // A second formatting of the same source.
    release_formatted_doc(&other.fv);
    store(urls[1], text);
    show(v, urls[1], &opt);
    store(urls[2], text);
    show(v, urls[2], &opt);
    // 800 bytes of unused sources fit: 1.html twice and 2.html stay.
    cache_shrink(false);
    EXPECT_EQ(formatted_info(INFO_COUNT), 4);
    EXPECT_EQ(cache_info(INFO_SIZE), 1200);

    // They no longer fit: the oldest source goes with both its documents.
    memory_cache_size = 700;
    cache_shrink(false);
    EXPECT_EQ(formatted_info(INFO_COUNT), 2);
    cache_entry_rec *e;
    EXPECT_NE(cache_lookup(as_bytes(urls[0]), &e), 0);
    ASSERT_EQ(cache_lookup(as_bytes(urls[1]), &e), 0);
    EXPECT_EQ(e->refcount, 1);
    EXPECT_EQ(cache_info(INFO_SIZE), 800);

    // The source of a document on screen is in use: it stays, and so does
    // the document, whatever the limit.
    memory_cache_size = 0;
    cache_shrink(false);
    EXPECT_EQ(formatted_info(INFO_COUNT), 1);
    EXPECT_EQ(v.fv.document, list_entry<formatted_doc>(format_cache.next));
    EXPECT_EQ(cache_info(INFO_SIZE), 400);
    EXPECT_EQ(cache_lookup(as_bytes(urls[2]), &e), 0);
    EXPECT_EQ(format_cache_entries, 0);
}

TEST_F(fdcache_test, inconsistencies_are_internal_errors)
{
    EXPECT_DEATH(formatted_info(1), "INTERNAL ERROR.*formatted_info: bad "
                                    "request");
    store("file:///a.html", "x");
    viewer v;
    formatted_doc *d = show(v, "file:///a.html", &opt);
    ASSERT_NE(d, nullptr);
    EXPECT_DEATH(
        {
            list_remove(&d->link);
            free_formatted_doc(d);
        },
        "INTERNAL ERROR.*trying to free locked formatted data");
    location_view nowhere;
    ASSERT_EQ(location_view_init(&nowhere, as_bytes("file:///none")), 0);
    frame_view fv = {};
    EXPECT_DEATH(get_formatted_doc(&nowhere, &fv, &opt),
                 "INTERNAL ERROR.*document to format not found");
    location_view_destroy(&nowhere);
}
