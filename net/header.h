// net/header.h: the readers of response header texts.
//
// A header text is the response as received, starting with the status
// line, lines ending in CR LF or LF. The HTTP client, the cookies, the
// content types and the code-page detection all read it through these,
// so they sit apart from the client itself. The results are new strings
// the caller frees. Main thread only.
#pragma once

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
// Where that parameter's value starts inside `value`, its length in *len;
// nullptr when there is none. Allocates nothing, so that a caller can
// tell a parameter that is absent from one it had no memory to copy.
const unsigned char *header_param_at(const unsigned char *value,
                                     const char *name, int *len);
