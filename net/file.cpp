// net/file.cpp: the "file" connection handler and directory listings.
#include "net/file.h"

#include "config/default.h"
#include "core/process.h"
#include "net/cache.h"
#include "net/decode.h"
#include "net/sched.h"
#include "net/url.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// The header of a listing. Its first line is empty because the header
// readers never look at the first line (a response's status line).
static const char LISTING_HEAD[] = "\r\nContent-Type: text/html\r\n";

unsigned char *
url_local_path(const unsigned char *url)
{
    const unsigned char *p = url;
    for (int i = 0; i < 7 && *p; i++)
        p++;
    int n = 0;
    while (p[n] && p[n] != POST_MARK)
        n++;
    return mem_dup(p, n);
}

// One entry of a listing: the columns before the link, and the name.
struct dir_entry {
    unsigned char *attributes;
    int attributes_len;
    unsigned char *name;
};

static bool
ends_in_separator(const unsigned char *path)
{
    std::size_t n = std::strlen(as_chars(path));
    return n == 0 || path[n - 1] == '/' || path[n - 1] == '\\';
}

static char
type_letter(const struct stat *st)
{
    if (!st)
        return '?';
    if (S_ISCHR(st->st_mode))
        return 'c';
    if (S_ISDIR(st->st_mode))
        return 'd';
    if (S_ISREG(st->st_mode))
        return '-';
    if (S_ISFIFO(st->st_mode))
        return 'p';
    if (S_ISSOCK(st->st_mode))
        return 's';
    return '?';
}

// The type, size and date columns of an entry with status `st` (or none).
static void
add_attributes(unsigned char **s, int *len, const struct stat *st)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c ", type_letter(st));
    str_add(s, len, buf);
    if (!st) {
        str_add(s, len,
                "         "       // Size.
                "             "); // Date.
        return;
    }
    std::snprintf(buf, sizeof buf, "%8ld ", static_cast<long>(st->st_size));
    str_add(s, len, buf);
    // Older than half a year or more than an hour ahead: the year instead
    // of the time, as ls does.
    auto now = static_cast<unsigned long long>(std::time(nullptr));
    auto t = static_cast<unsigned long long>(st->st_mtime);
    bool show_year = now > t + 15552000 || now < t - 3600;
    std::time_t mtime = st->st_mtime;
    tm local;
    char date[13] = "";
    if (localtime_r(&mtime, &local)) {
        if (show_year)
            std::strftime(date, sizeof date, "%b %e  %Y", &local);
        else
            std::strftime(date, sizeof date, "%b %e %H:%M", &local);
    }
    std::snprintf(buf, sizeof buf, "%-12s ", date);
    str_add(s, len, buf);
}

// "..", then directories, then everything else, each by name.
static bool
listed_before(const dir_entry &a, const dir_entry &b)
{
    bool a_up = !std::strcmp(as_chars(a.name), "..");
    bool b_up = !std::strcmp(as_chars(b.name), "..");
    if (a_up || b_up)
        return a_up && !b_up;
    bool a_dir = a.attributes[0] == 'd';
    bool b_dir = b.attributes[0] == 'd';
    if (a_dir != b_dir)
        return a_dir;
    return std::strcmp(as_chars(a.name), as_chars(b.name)) < 0;
}

// Reads the directory into a new array of entries; *count is its length.
static dir_entry *
read_entries(DIR *d, const unsigned char *path, int *count)
{
    dir_entry *entries = nullptr;
    int n = 0, capacity = 0;
    while (dirent *de = readdir(d)) {
        if (!std::strcmp(de->d_name, "."))
            continue;
        if (n == capacity) {
            int grown = capacity ? capacity * 2 : 16;
            void *p = entries ? mem_realloc(entries,
                                            sizeof(dir_entry) *
                                                static_cast<std::size_t>(grown))
                              : mem_alloc(sizeof(dir_entry) *
                                          static_cast<std::size_t>(grown));
            if (!p)
                continue; // Left out; the rest of the listing still comes.
            entries = static_cast<dir_entry *>(p);
            capacity = grown;
        }
        dir_entry *e = &entries[n];
        e->name = str_dup(de->d_name);
        e->attributes = str_new(&e->attributes_len);
        if (!e->name || !e->attributes) {
            if (e->name)
                mem_free(e->name);
            if (e->attributes)
                mem_free(e->attributes);
            continue;
        }
        int plen;
        unsigned char *full = str_new(&plen);
        struct stat st;
        bool have = false;
        if (full) {
            // A name that could not be added in full would be some other
            // file's (the directory's): such an entry has no status.
            have = str_add(&full, &plen, path) &&
                   str_add(&full, &plen, de->d_name) &&
                   stat(as_chars(full), &st) == 0;
            mem_free(full);
        }
        add_attributes(&e->attributes, &e->attributes_len,
                       have ? &st : nullptr);
        n++;
    }
    *count = n;
    return entries;
}

// The HTML listing of the directory at `path` (which ends in a separator
// or is empty). Names and the path are escaped: a file called "a<b" must
// neither break the page nor its link.
static unsigned char *
build_listing(DIR *d, const unsigned char *path, int *len)
{
    unsigned char *s = str_new(len);
    if (s) {
        str_add(&s, len, "<html><head><title>");
        str_add_html(&s, len, path);
        str_add(&s, len, "</title></head><body><h2>Directory ");
        str_add_html(&s, len, path);
        str_add(&s, len, "</h2><pre>");
    }
    int count;
    dir_entry *entries = read_entries(d, path, &count);
    closedir(d);
    if (entries)
        std::sort(entries, entries + count, listed_before);
    for (int i = 0; i < count; i++) {
        dir_entry *e = &entries[i];
        if (s) {
            bool is_dir = e->attributes[0] == 'd';
            str_add(&s, len, e->attributes);
            str_add(&s, len, "<a href=\"");
            str_add_html(&s, len, e->name);
            if (is_dir)
                str_add_char(&s, len, '/');
            str_add(&s, len, "\">");
            str_add_html(&s, len, e->name);
            str_add(&s, len, "</a>\n");
        }
        mem_free(e->attributes);
        mem_free(e->name);
    }
    if (entries)
        mem_free(entries);
    if (s)
        str_add(&s, len, "</pre></body></html>\n");
    return s;
}

// Where a file's bytes go: its cache entry, filled from offset 0 on.
struct file_sink {
    cache_entry_rec *entry;
    std::int64_t length;   // Stored so far.
    std::int64_t expected; // What the file's size says, or 0.
    std::int64_t room_end; // End of the room made ahead.
};

// No fragment grows past this: a block's size must fit an int. Fragments
// start at its multiples, so a file past it is held in a few large ones.
inline constexpr std::int64_t FILE_REGION = std::int64_t{1} << 30;

// Room in the fragment at `start` up to `end` at least: for the whole of
// what the size says, or else twice what the fragment has room for, so
// that growing stays rare. False when memory ran out.
static bool
make_room(file_sink *s, std::int64_t start, std::int64_t end)
{
    if (end <= s->room_end)
        return true;
    std::int64_t want =
        std::max({s->expected, end, start + 2 * (s->room_end - start)});
    want = std::min(want, start + FILE_REGION);
    if (cache_reserve(s->entry, start, want - start) != 0)
        return false;
    s->room_end = want;
    return true;
}

// Appends n bytes to the entry, a fragment for each FILE_REGION, each with
// its room made ahead, so that the file is held once and in as few blocks
// as it can be: its readers never join them, which would hold it twice.
// False when memory ran out.
static bool
sink_add(file_sink *s, const unsigned char *bytes, int n)
{
    if (s->length > INT64_MAX - n)
        return false;
    while (n > 0) {
        std::int64_t start = s->length - s->length % FILE_REGION;
        int take = static_cast<int>(
            std::min<std::int64_t>(n, start + FILE_REGION - s->length));
        // The first bytes of a region make its fragment, which then grows.
        bool fresh = s->length == start;
        if (fresh)
            s->room_end = start;
        else if (!make_room(s, start, s->length + take))
            return false;
        if (cache_add_data(s->entry, s->length, bytes, take) < 0)
            return false;
        s->length += take;
        if (fresh && !make_room(s, start, s->length))
            return false;
        bytes += take;
        n -= take;
    }
    return true;
}

static bool
sink_add_fn(void *data, const unsigned char *bytes, int n)
{
    return sink_add(static_cast<file_sink *>(data), bytes, n);
}

// Reads go through one buffer of at most this size: the file is held in
// the cache and nowhere else.
inline constexpr int READ_PIECE = 1 << 20;

// An open regular file being read a piece at a time. Its size is only
// where to start, since a file of /proc or /sys says 0 and still holds
// data, and a file may grow or shrink while it is read.
struct file_reader {
    int fd;
    off_t size;         // What fstat said.
    unsigned char *buf; // READ_PIECE bytes at most.
    int buf_size;
    int got; // Bytes in buf from the last read; 0 at the end of the file.
};

// The next piece of the file into r->buf. ST_OK, or the negated system
// error.
static int
read_piece(file_reader *r)
{
    for (;;) {
        ssize_t n = read(r->fd, r->buf, static_cast<std::size_t>(r->buf_size));
        if (n < 0 && errno == EINTR)
            continue;
        // A pseudo-file that would make the loop wait for more has given
        // what it holds.
        if (n < 0 && errno == EAGAIN && r->size == 0)
            n = 0;
        if (n < 0)
            return -errno;
        r->got = static_cast<int>(n);
        return ST_OK;
    }
}

// Stores the piece in the buffer and every one after it, up to the end of
// the file; the state to finish with (the entry is not finished).
static int
store_pieces(file_reader *r, file_sink *s)
{
    while (r->got > 0) {
        if (!sink_add(s, r->buf, r->got))
            return ST_OUT_OF_MEMORY;
        if (int state = read_piece(r); state != ST_OK)
            return state;
    }
    return ST_OK;
}

// A file named "*.gz" that holds gzip data is stored decoded, with a
// header that says so (the type then comes from the name before ".gz").
// The first piece has been read. 1 stored and finished; 0 not gzip data
// after all, or corrupt or cut off, which is then shown as it is (nothing
// stored, and the reader holds the first piece again); or a final state.
static int
store_gzip_file(connection *c, cache_entry_rec *e, file_reader *r)
{
    const unsigned char *name;
    int name_len;
    url_file_name(c->url, &name, &name_len);
    if (name_len < 3 || strncasecmp(as_chars(name + name_len - 3), ".gz", 3) ||
        !looks_like_gzip(r->buf, r->got))
        return 0;
    content_decoder *d = decoder_new(CODING_GZIP);
    if (!d)
        return ST_OUT_OF_MEMORY;
    file_sink s = {e, 0, 0, 0};
    int result = DECODE_MORE;
    int state = ST_OK;
    while (r->got > 0 && result == DECODE_MORE) {
        result = decoder_feed(d, r->buf, r->got, sink_add_fn, &s);
        if (result == DECODE_MORE)
            state = read_piece(r);
        if (state != ST_OK)
            break;
    }
    bool finished = decoder_finished(d);
    decoder_free(d);
    if (state != ST_OK)
        return state;
    if (result == DECODE_NOMEM)
        return ST_OUT_OF_MEMORY;
    if (result == DECODE_BAD || !finished) {
        cache_truncate(e, 0, true);
        if (lseek(r->fd, 0, SEEK_SET) != 0)
            return -errno;
        state = read_piece(r);
        return state == ST_OK ? 0 : state;
    }
    unsigned char *h = str_dup("\r\nContent-Encoding: gzip\r\n");
    if (!h)
        return ST_OUT_OF_MEMORY;
    mem_free(e->head);
    e->head = h;
    cache_finish(e, s.length);
    return 1;
}

// The connection's cache entry, with `head` as its header; null when
// memory ran out.
static cache_entry_rec *
entry_for(connection *c, const char *head)
{
    cache_entry_rec *e;
    if (cache_get_or_create(c->url, &e) != 0)
        return nullptr;
    unsigned char *h = str_dup(head);
    if (!h)
        return nullptr;
    if (e->head)
        mem_free(e->head);
    e->head = h;
    c->cache = e;
    return e;
}

// Puts a listing into the connection's cache entry under `head`; the
// state to finish with.
static int
store(connection *c, const char *head, const unsigned char *data, int len)
{
    cache_entry_rec *e = entry_for(c, head);
    if (!e)
        return ST_OUT_OF_MEMORY;
    if (cache_add_data(e, 0, data, len) < 0)
        return ST_OUT_OF_MEMORY;
    cache_finish(e, len);
    return ST_OK;
}

// Reads the open regular file into the connection's cache entry, a piece
// at a time; the state to finish with. A file that cannot be read to its
// end leaves the entry empty and incomplete: part of a file is never
// shown as the whole.
static int
read_regular_file(connection *c, file_reader *r)
{
    cache_entry_rec *e = entry_for(c, "");
    if (!e)
        return ST_OUT_OF_MEMORY;
    int state = read_piece(r);
    if (state == ST_OK) {
        int gzip = store_gzip_file(c, e, r);
        if (gzip == 1)
            return ST_OK;
        if (gzip < 0)
            state = gzip;
    }
    if (state == ST_OK) {
        file_sink s = {e, 0, r->size, 0};
        state = store_pieces(r, &s);
        if (state == ST_OK) {
            cache_finish(e, s.length);
            return ST_OK;
        }
    }
    cache_clear_entry(e);
    return state;
}

// A directory named without its trailing separator: point the requester
// at the name with "/" so that relative links resolve inside it.
static int
redirect_to_directory(connection *c)
{
    // The name ends before any POST data, which the redirect leaves
    // behind.
    int len = 0;
    while (c->url[len] && c->url[len] != POST_MARK)
        len++;
    cache_entry_rec *e;
    if (cache_redirect_to_directory(c->url, len, &e) != 0)
        return ST_OUT_OF_MEMORY;
    c->cache = e;
    return ST_OK;
}

static int
list_directory(connection *c, const unsigned char *path, DIR *d)
{
    if (!ends_in_separator(path)) {
        closedir(d);
        return redirect_to_directory(c);
    }
    int len;
    unsigned char *listing = build_listing(d, path, &len);
    if (!listing)
        return ST_OUT_OF_MEMORY;
    int state = store(c, LISTING_HEAD, listing, len);
    mem_free(listing);
    return state;
}

static int
load_file(connection *c, const unsigned char *path)
{
    // Without blocking: opening a FIFO would wait for a writer, and the
    // handler runs inside the event loop. Only regular files are read.
    int fd = open(as_chars(path), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int open_error = errno;
        if (DIR *d = opendir(as_chars(path)))
            return list_directory(c, path, d);
        return -open_error;
    }
    set_binary(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return -error;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        DIR *d = opendir(as_chars(path));
        if (!d)
            return -errno;
        return list_directory(c, path, d);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return ST_FILE_UNKNOWN_TYPE;
    }
    // A file that says it is empty may be a pseudo-file that blocks
    // (/proc/kmsg): it stays non-blocking.
    if (st.st_size > 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A small file needs no more than its size and a byte to see its end.
    int buf_size = st.st_size < READ_PIECE
                       ? std::max(static_cast<int>(st.st_size) + 1, 16384)
                       : READ_PIECE;
    auto *buf = static_cast<unsigned char *>(
        mem_alloc(static_cast<std::size_t>(buf_size)));
    if (!buf) {
        close(fd);
        return ST_OUT_OF_MEMORY;
    }
    file_reader r = {fd, st.st_size, buf, buf_size, 0};
    int state = read_regular_file(c, &r);
    mem_free(buf);
    close(fd);
    return state;
}

void
file_handler(connection *c)
{
    int state;
    if (anonymous) {
        state = ST_BAD_URL;
    } else if (unsigned char *path = url_local_path(c->url)) {
        state = load_file(c, path);
        mem_free(path);
    } else {
        state = ST_OUT_OF_MEMORY;
    }
    set_connection_state(c, state);
    conn_abort(c);
}
