// net/http_date.h: the dates servers send.
//
// One reader for every date in a response: a cookie's Expires, and the
// Last-Modified and Date lines. Servers write dates in many forms (RFC
// 1123, the old form with dashes and a two-digit year, the asctime form,
// with or without a weekday or "GMT"), so the text is not read at fixed
// places: it is split into tokens at punctuation and blanks, and the
// first token that looks like a time, a day of the month, a month name
// and a year gives each field, in whatever order they come. Two-digit
// years 70-99 are 19xx, 00-69 are 20xx. Every date is taken as UTC; a
// zone written after the time is not applied.
//
// Nothing here allocates or keeps state.
#pragma once

#include <ctime>

// Whether `text` (NUL-terminated, or null) holds a date that exists, from
// the year 1601 on; its time in seconds since the epoch goes to *t. Dates
// up to the start of 1970 give 0 or less, so a caller that must tell "no
// date" from "long past" asks here.
[[nodiscard]] bool http_date_parse(const unsigned char *text, std::time_t *t);

// The time of the date in `text`, or 0 when it holds none.
std::time_t http_date_to_time(const unsigned char *text);

// The latest time a date can name (the end of the year 9999): what a
// time computed from a date or a number of seconds is capped at.
inline constexpr std::time_t HTTP_DATE_MAX = 253402300799;
