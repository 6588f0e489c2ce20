// net/http.cpp: HTTP and HTTPS.
#include "net/http.h"

#include <cstring>
#include <strings.h>
#include <time.h>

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
        while (*p == '\n' || *p == '\r')
            p++;
        if (!*p)
            return nullptr;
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

unsigned char *
header_param(const unsigned char *value, const char *name)
{
    if (!value)
        return nullptr;
    std::size_t name_len = std::strlen(name);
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
        while (*v && (*v < '!' || *v == '='))
            v++;
        const unsigned char *end = v;
        while (*end >= 32 && *end != ';')
            end++;
        return mem_dup(v, static_cast<int>(end - v));
    }
    return nullptr;
}

// The number in text[at..at+count), or -1 when those are not all digits.
static int
date_digits(const unsigned char *text, int at, int count)
{
    int v = 0;
    for (int i = at; i < at + count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

std::time_t
http_date_to_time(const unsigned char *text)
{
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr",
                                             "May", "Jun", "Jul", "Aug",
                                             "Sep", "Oct", "Nov", "Dec"};
    if (!text)
        return 0;
    std::size_t len = std::strlen(as_chars(text));
    if (len < 26)
        return 0;
    tm t = {};
    t.tm_mday = date_digits(text, 5, 2);
    t.tm_mon = -1;
    for (int m = 0; m < 12; m++)
        if (!std::memcmp(text + 8, months[m], 3))
            t.tm_mon = m;
    int time_at;
    if (len < 28) {
        int y = date_digits(text, 12, 2);
        t.tm_year = y < 0 ? -1 : y <= 59 ? y + 100 : y;
        time_at = 15;
    } else {
        int y = date_digits(text, 12, 4);
        t.tm_year = y < 0 ? -1 : y - 1900;
        time_at = 17;
    }
    t.tm_hour = date_digits(text, time_at, 2);
    t.tm_min = date_digits(text, time_at + 3, 2);
    t.tm_sec = date_digits(text, time_at + 6, 2);
    if (t.tm_mday < 1 || t.tm_mon < 0 || t.tm_year < 0 || t.tm_hour < 0 ||
        t.tm_min < 0 || t.tm_sec < 0)
        return 0;
    // The date is in GMT: convert it as such, not as a local time.
    std::time_t v = timegm(&t);
    return v == static_cast<std::time_t>(-1) ? 0 : v;
}
