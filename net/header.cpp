// net/header.cpp: the readers of response header texts.
#include "net/header.h"

#include "core/zemta.h"

#include <cstring>
#include <strings.h>

// A match leaves *cont inside the matched line, so the next call first skips the rest of it; cont
// must therefore point into the same, still living head. Without a match *cont is unchanged.
unsigned char *
header_value(const unsigned char *head, const char *name,
             const unsigned char **cont)
{
    if (!head)
        return nullptr;
    std::size_t name_len = std::strlen(name);
    const unsigned char *p = cont && *cont ? *cont : head;
    // Start at the next line: the status line (or the previous match) is
    // never a match.
    for (;;) {
        while (*p && *p != '\n' && *p != '\r')
            p++;
        // Takes CR LF, a bare LF and blank lines alike, so an empty line does not stop the search;
        // only the terminating NUL does.
        while (*p == '\n' || *p == '\r')
            p++;
        if (!*p)
            return nullptr;
        // The comparison stops at a NUL, so p[name_len] is read only after the whole name has
        // matched.
        if (strncasecmp(as_chars(p), name, name_len) || p[name_len] != ':')
            continue;
        const unsigned char *v = p + name_len + 1;
        while (*v == ' ')
            v++;
        const unsigned char *end = v;
        while (*end >= 32)
            end++;
        while (end > v && end[-1] == ' ')
            end--;
        if (cont)
            *cont = v;
        return mem_dup(v, static_cast<int>(end - v));
    }
}

const unsigned char *
header_param_at(const unsigned char *value, const char *name, int *len)
{
    if (!value)
        return nullptr;
    std::size_t name_len = std::strlen(name);
    // The search begins after the first ";", so "text/html" itself is never taken for a parameter.
    for (const unsigned char *p = value;
         (p = as_bytes(std::strchr(as_chars(p), ';')));) {
        p++;
        while (*p && *p < '!')
            p++;
        if (strncasecmp(as_chars(p), name, name_len))
            continue;
        // The whole name: "charset" is not found in "charsetx=1".
        unsigned char after = p[name_len];
        if (after >= '!' && after != '=' && after != ';')
            continue;
        const unsigned char *v = p + name_len;
        // Blanks and "=" are skipped in any mix: "charset = x" gives "x", while "charset;" stops
        // at once with length 0.
        while (*v && (*v < '!' || *v == '='))
            v++;
        const unsigned char *end = v;
        while (*end >= 32 && *end != ';')
            end++;
        *len = static_cast<int>(end - v);
        return v;
    }
    return nullptr;
}

unsigned char *
header_param(const unsigned char *value, const char *name)
{
    int len;
    const unsigned char *at = header_param_at(value, name, &len);
    // len is set only on a match.
    return at ? mem_dup(at, len) : nullptr;
}
