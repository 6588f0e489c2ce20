// document/mailcap.cpp: the viewers of mailcap files.
#include "document/mailcap.h"

#include "core/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

// Larger files are not mailcap files anyone wrote by hand.
inline constexpr int MAILCAP_MAX = 1024 * 1024;

unsigned char *
mailcap_default_files()
{
    const char *env = std::getenv("MAILCAPS");
    if (env && *env)
        return str_dup(env);
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    if (const char *home = std::getenv("HOME"); home && *home) {
        text_add(&t, home);
        text_add(&t, "/.mailcap:");
    }
    text_add(&t, "/etc/mailcap");
    if (t.failed) {
        if (t.s)
            mem_free(t.s);
        return nullptr;
    }
    return t.s;
}

// The whole file as a new string; null when it cannot be read or memory
// ran out (*oom tells which).
static unsigned char *
read_file(const char *name, bool *oom)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int len;
    unsigned char *s = str_new(&len);
    if (!s) {
        close(fd);
        *oom = true;
        return nullptr;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (len + n > MAILCAP_MAX)
            break;
        if (!str_add_bytes(&s, &len, buf, static_cast<int>(n))) {
            *oom = true;
            mem_free(s);
            close(fd);
            return nullptr;
        }
    }
    close(fd);
    return s;
}

static bool
is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Cuts the next field of a logical line in place: from *p to the next
// unescaped ";" (or the end), blanks around it removed and "\;" unescaped.
// The field, or null at the end of the line.
static unsigned char *
next_field(unsigned char **p)
{
    unsigned char *s = *p;
    if (!s)
        return nullptr;
    while (is_blank(*s))
        s++;
    unsigned char *out = s;
    unsigned char *start = s;
    for (; *s && *s != ';'; s++) {
        if (*s == '\\' && s[1]) {
            s++;
            if (*s != ';' && *s != '\\')
                *out++ = '\\';
        }
        *out++ = *s;
    }
    *p = *s ? s + 1 : nullptr;
    while (out > start && is_blank(out[-1]))
        out--;
    *out = 0;
    return start;
}

// "image/*" and "image" match every image type.
static bool
type_matches(const unsigned char *pattern, const unsigned char *type)
{
    const char *slash = std::strchr(as_chars(pattern), '/');
    if (slash && !std::strcmp(slash, "/*"))
        return !strncasecmp(
            as_chars(pattern), as_chars(type),
            static_cast<std::size_t>(slash + 1 - as_chars(pattern)));
    if (!slash) {
        std::size_t n = std::strlen(as_chars(pattern));
        return !strncasecmp(as_chars(pattern), as_chars(type), n) &&
               type[n] == '/';
    }
    return !strcasecmp(as_chars(pattern), as_chars(type));
}

// Bytes of the type a shell takes as part of one plain word.
static bool
is_word_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || std::strchr("/.+-_", c);
}

// Appends text with every byte that is not plain replaced by "_".
static void
add_word(text_buf *t, const unsigned char *text)
{
    for (const unsigned char *p = text; *p; p++) {
        unsigned char c = is_word_byte(*p) ? *p : '_';
        if (p == text && c == '-')
            c = '_';
        text_add_bytes(t, &c, 1);
    }
}

// The command with %s, %t and %% replaced; %{name} parameters are not
// known here and become nothing. *had_file says whether %s occurred.
static unsigned char *
substitute(const unsigned char *command, const unsigned char *file,
           const unsigned char *type, bool *had_file)
{
    text_buf t = {nullptr, 0, false};
    t.s = str_new(&t.len);
    t.failed = !t.s;
    *had_file = false;
    for (const unsigned char *p = command; *p; p++) {
        if (*p != '%' || !p[1]) {
            text_add_bytes(&t, p, 1);
            continue;
        }
        p++;
        if (*p == 's') {
            add_word(&t, file);
            *had_file = true;
        } else if (*p == 't') {
            add_word(&t, type);
        } else if (*p == '{') {
            while (*p && *p != '}')
                p++;
            if (!*p)
                break;
        } else {
            text_add_bytes(&t, p, 1);
        }
    }
    if (t.failed) {
        if (t.s)
            mem_free(t.s);
        return nullptr;
    }
    return t.s;
}

// Whether the entry's test command, if any, succeeds.
static bool
test_passes(unsigned char *fields, const unsigned char *type, bool *oom)
{
    unsigned char *p = fields;
    while (unsigned char *f = next_field(&p)) {
        if (strncasecmp(as_chars(f), "test", 4))
            continue;
        unsigned char *v = f + 4;
        while (is_blank(*v))
            v++;
        if (*v != '=')
            continue;
        v++;
        bool had_file;
        unsigned char *cmd =
            substitute(v, as_bytes("/dev/null"), type, &had_file);
        if (!cmd) {
            *oom = true;
            return false;
        }
        int status = exe(as_chars(cmd));
        mem_free(cmd);
        if (status != 0)
            return false;
    }
    return true;
}

// Looks through one file's text; 1, 0 or -1 as mailcap_lookup.
static int
lookup_in(unsigned char *text, const unsigned char *type, mailcap_entry *out)
{
    unsigned char *p = text;
    while (*p) {
        // One logical line: a backslash before the newline joins the next.
        unsigned char *line = p;
        unsigned char *w = p;
        while (*p && *p != '\n') {
            if (*p == '\\' && p[1] == '\n') {
                p += 2;
                continue;
            }
            *w++ = *p++;
        }
        if (*p)
            p++;
        *w = 0;
        unsigned char *s = line;
        while (is_blank(*s))
            s++;
        if (!*s || *s == '#')
            continue;
        unsigned char *rest = s;
        unsigned char *pattern = next_field(&rest);
        unsigned char *view = next_field(&rest);
        if (!pattern || !view || !*view || !type_matches(pattern, type))
            continue;
        bool oom = false;
        // Read the flags before the test runs: next_field cuts in place.
        int needs_terminal = 0, copious = 0;
        if (rest) {
            unsigned char *copy = str_dup(rest);
            if (!copy)
                return -1;
            unsigned char *q = copy;
            while (unsigned char *f = next_field(&q)) {
                if (!strcasecmp(as_chars(f), "needsterminal"))
                    needs_terminal = 1;
                else if (!strcasecmp(as_chars(f), "copiousoutput"))
                    copious = 1;
            }
            mem_free(copy);
            if (!test_passes(rest, type, &oom)) {
                if (oom)
                    return -1;
                continue;
            }
        }
        out->command = str_dup(view);
        if (!out->command)
            return -1;
        out->needs_terminal = needs_terminal;
        out->copious_output = copious;
        return 1;
    }
    return 0;
}

int
mailcap_lookup(const char *files, const unsigned char *type, mailcap_entry *out)
{
    *out = {};
    if (!files || !type || !*type)
        return 0;
    const char *p = files;
    while (*p) {
        const char *end = std::strchr(p, ':');
        std::size_t n =
            end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (n) {
            unsigned char *name = mem_dup(p, static_cast<int>(n));
            if (!name)
                return -1;
            bool oom = false;
            unsigned char *text = read_file(as_chars(name), &oom);
            mem_free(name);
            if (oom)
                return -1;
            if (text) {
                int r = lookup_in(text, type, out);
                mem_free(text);
                if (r)
                    return r;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

unsigned char *
mailcap_command(const mailcap_entry *e, const unsigned char *file,
                const unsigned char *type)
{
    bool had_file;
    unsigned char *cmd = substitute(e->command, file, type, &had_file);
    if (!cmd)
        return nullptr;
    if (!had_file || e->copious_output) {
        text_buf t = {nullptr, 0, false};
        t.s = str_new(&t.len);
        t.failed = !t.s;
        text_add(&t, "(");
        text_add(&t, cmd);
        text_add(&t, ")");
        if (!had_file) {
            text_add(&t, " < ");
            add_word(&t, file);
        }
        if (e->copious_output)
            text_add(&t, " | ${PAGER:-more}");
        mem_free(cmd);
        if (t.failed) {
            if (t.s)
                mem_free(t.s);
            return nullptr;
        }
        cmd = t.s;
    }
    return cmd;
}
