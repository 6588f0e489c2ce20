// net/http.h: HTTP and HTTPS.
//
// So far the readers of a response header text: header_value and
// header_param, used by the content-type, cookie and code-page code as well
// as the client. The header text is the response as received, starting with
// the status line, lines ending in CR LF or LF.
#pragma once

#include "core/zemta.h"

#include <ctime>

// The value of the first header line after *cont (or after the status line
// when cont is null or *cont is null) named `name`, ignoring case, directly
// followed by ":". Leading blanks are skipped; the value ends before the
// first control byte, without trailing blanks. A new string, or nullptr
// when there is no such line. *cont, when given, is set to the place of the
// value so that the next call finds the next line of that name.
[[nodiscard]] unsigned char *header_value(const unsigned char *head,
                                          const char *name,
                                          const unsigned char **cont = nullptr);

// The parameter `name` of a header value ("text/html; charset=x" gives "x"
// for "charset"): a new string, "" when the parameter has no value, or
// nullptr when there is none.
[[nodiscard]] unsigned char *header_param(const unsigned char *value,
                                          const char *name);

// The time of an HTTP date in the RFC 1123 form ("Sun, 06 Nov 1994
// 08:49:37 GMT") or the same form with a two-digit year; 0 when the text
// is not such a date.
std::time_t http_date_to_time(const unsigned char *text);
