// Reading fields and parameters of a response header.
#include "net/http.h"
#include "support/leak_check.h"

#include <string>

using http_header_test = leak_checked;

namespace {

std::string
take(unsigned char *s)
{
    if (!s)
        return "<none>";
    std::string r = as_chars(s);
    mem_free(s);
    return r;
}

} // namespace

TEST_F(http_header_test, header_value_finds_fields_after_the_status_line)
{
    // The fields differ in letter case, in spaces around the value and in line ends, one being a
    // bare "\n". The value of Server is expected to stop at the tab, giving "x".
    const unsigned char *head =
        as_bytes("HTTP/1.1 200 OK\r\n"
                 "content-type:   text/html; charset=utf-8  \r\n"
                 "Set-Cookie: a=1\r\n"
                 "X-Empty:\r\n"
                 "Set-Cookie: b=2\n"
                 "Server: x\tdropped\r\n"
                 "\r\n");
    struct {
        const char *name;
        const char *value;
    } const cases[] = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"SET-COOKIE", "a=1"},
        {"X-Empty", ""},
        {"Server", "x"},
        {"HTTP/1.1 200 OK", "<none>"},
        {"Content", "<none>"},
        {"Missing", "<none>"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(take(header_value(head, tc.name)), tc.value);
    }
    // Repeated fields are read one after another.
    const unsigned char *cont = nullptr;
    // cont starts out null and carries the place from one call to the next, so these three calls
    // depend on their order.
    EXPECT_EQ(take(header_value(head, "Set-Cookie", &cont)), "a=1");
    EXPECT_EQ(take(header_value(head, "Set-Cookie", &cont)), "b=2");
    EXPECT_EQ(take(header_value(head, "Set-Cookie", &cont)), "<none>");
    // The status line is never a field, even when it looks like one.
    EXPECT_EQ(take(header_value(as_bytes("Server: a\r\n"), "Server")),
              "<none>");
}

TEST_F(http_header_test, header_param_takes_whole_names)
{
    // A name without "=" gives "", while "charsetx" is no match for "charset". The space before
    // ";" stays in the value, hence "koi8-r ".
    struct {
        const char *value;
        const char *name;
        const char *result;
    } const cases[] = {
        {"text/html; charset=utf-8", "charset", "utf-8"},
        {"text/html;CHARSET = koi8-r ;x=1", "charset", "koi8-r "},
        {"a=b; path=/; secure", "secure", ""},
        {"a=b; path=/x; domain=.h", "domain", ".h"},
        {"text/html; charsetx=1", "charset", "<none>"},
        {"text/html", "charset", "<none>"},
        {"text/html; charset", "charset", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        EXPECT_EQ(take(header_param(as_bytes(tc.value), tc.name)), tc.result);
    }
}
