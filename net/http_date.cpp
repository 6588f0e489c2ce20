// net/http_date.cpp: reading dates token by token.
#include "net/http_date.h"

#include "core/zemta.h"

#include <strings.h>

// Bytes that separate tokens: blanks and all punctuation except ":",
// which belongs to the time.
static bool
is_delimiter(unsigned char c)
{
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
           (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

static bool
is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Reads min..max digits at *p, which must not be followed by another
// digit; *p moves past them. -1 when they are not there.
static int
read_digits(const unsigned char **p, const unsigned char *end, int min, int max)
{
    const unsigned char *s = *p;
    int v = 0, n = 0;
    while (s < end && n < max && is_digit(*s)) {
        v = v * 10 + (*s - '0');
        s++;
        n++;
    }
    if (n < min || (s < end && is_digit(*s)))
        return -1;
    *p = s;
    return v;
}

// "h:m:s" with one or two digits each, at the start of the token.
static bool
read_time(const unsigned char *s, const unsigned char *end, int *h, int *m,
          int *sec)
{
    int *field[] = {h, m, sec};
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            if (s >= end || *s != ':')
                return false;
            s++;
        }
        *field[i] = read_digits(&s, end, 1, 2);
        if (*field[i] < 0)
            return false;
    }
    return true;
}

// The month a token names by its first three letters, 0 to 11; -1 when
// it names none.
static int
read_month(const unsigned char *s, const unsigned char *end)
{
    static constexpr const char *months[] = {"jan", "feb", "mar", "apr",
                                             "may", "jun", "jul", "aug",
                                             "sep", "oct", "nov", "dec"};
    if (end - s < 3)
        return -1;
    for (int i = 0; i < 12; i++)
        if (!strncasecmp(as_chars(s), months[i], 3))
            return i;
    return -1;
}

static bool
is_leap_year(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar (month 0 to 11); negative before 1970.
static long long
days_from_epoch(long long y, int month, int day)
{
    // Counted from March, so that the leap day is the last of its year.
    int m = month + 1;
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool
http_date_parse(const unsigned char *text, std::time_t *t)
{
    if (!text)
        return false;
    int hour = -1, minute = -1, second = -1, day = -1, month = -1;
    int year = -1;
    bool have_time = false;
    const unsigned char *p = text;
    for (;;) {
        while (*p && is_delimiter(*p))
            p++;
        if (!*p)
            break;
        const unsigned char *start = p;
        while (*p && !is_delimiter(*p))
            p++;
        // The first token of each kind gives its field; a token that could
        // be more than one kind is taken as the first kind still missing,
        // in this order.
        const unsigned char *s = start;
        int v;
        if (!have_time && read_time(start, p, &hour, &minute, &second))
            have_time = true;
        else if (day < 0 && (v = read_digits(&s, p, 1, 2)) >= 0)
            day = v;
        else if (month < 0 && (v = read_month(start, p)) >= 0)
            month = v;
        else if (year < 0 && (v = read_digits(&s, p, 2, 4)) >= 0)
            year = v;
    }
    if (!have_time || day < 0 || month < 0 || year < 0)
        return false;
    if (year >= 70 && year <= 99)
        year += 1900;
    else if (year <= 69)
        year += 2000;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30,
                                         31, 31, 30, 31, 30, 31};
    int last_day = month_days[month] + (month == 1 && is_leap_year(year));
    if (day < 1 || day > last_day || year < 1601 || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    *t = static_cast<std::time_t>(days_from_epoch(year, month, day) * 86400 +
                                  hour * 3600 + minute * 60 + second);
    return true;
}

std::time_t
http_date_to_time(const unsigned char *text)
{
    std::time_t t;
    return http_date_parse(text, &t) ? t : 0;
}
