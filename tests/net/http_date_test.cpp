// Reading the dates servers send, in the forms they send them.
#include "net/http_date.h"

#include "core/zemta.h"
#include "support/test_files.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// One case of the date files: a text as servers send it and the date it
// means in RFC 1123 form, or none when it is not a date.
struct date_case {
    std::string text;
    std::optional<std::string> expected;
};

// The JSON string at json[*at] (just after its opening quote); *at moves
// past the closing quote.
std::string
json_string(const std::string &json, std::size_t *at)
{
    std::string out;
    while (*at < json.size() && json[*at] != '"') {
        char ch = json[(*at)++];
        if (ch == '\\' && *at < json.size()) {
            char esc = json[(*at)++];
            EXPECT_TRUE(esc == '\\' || esc == '"' || esc == '/')
                << "escape \\" << esc << " is not read here";
            ch = esc;
        }
        out += ch;
    }
    (*at)++;
    return out;
}

// The value after `"key":` from *at on: a string, or null.
std::optional<std::string>
json_field(const std::string &json, const char *key, std::size_t *at)
{
    std::size_t k = json.find(std::string("\"") + key + "\"", *at);
    if (k == std::string::npos) {
        *at = json.size();
        return std::nullopt;
    }
    std::size_t v =
        json.find_first_not_of(" \t\r\n:", k + std::strlen(key) + 2);
    if (v == std::string::npos) {
        *at = json.size();
        return std::nullopt;
    }
    if (json[v] == '"') {
        *at = v + 1;
        return json_string(json, at);
    }
    EXPECT_EQ(json.compare(v, 4, "null"), 0) << "at byte " << v;
    *at = v + 4;
    return std::nullopt;
}

// The cases of one file of tests/data/cookies: an array of objects with
// the fields "test" and "expected".
std::vector<date_case>
date_cases(const char *name)
{
    std::string json = file_bytes(std::string(ZEMTA_SOURCE_DIR) +
                                  "/tests/data/cookies/" + name);
    EXPECT_FALSE(json.empty()) << name;
    std::vector<date_case> cases;
    for (std::size_t at = 0;;) {
        std::optional<std::string> text = json_field(json, "test", &at);
        if (!text)
            break;
        cases.push_back({*text, json_field(json, "expected", &at)});
    }
    return cases;
}

// The time of "Sat, 15 Apr 2017 21:01:22 GMT", read at its fixed places.
long long
rfc1123_time(const std::string &text)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month[4] = "";
    std::tm t = {};
    EXPECT_EQ(std::sscanf(text.c_str(), "%*3s, %d %3s %d %d:%d:%d GMT",
                          &t.tm_mday, month, &t.tm_year, &t.tm_hour, &t.tm_min,
                          &t.tm_sec),
              6)
        << text;
    const char *m = std::strstr(months, month);
    EXPECT_NE(m, nullptr) << text;
    t.tm_mon = m ? static_cast<int>(m - months) / 3 : 0;
    t.tm_year -= 1900;
    return static_cast<long long>(timegm(&t));
}

} // namespace

TEST(http_date, the_date_files_read_as_they_should)
{
    const struct {
        const char *file;
        std::size_t count, dates;
    } files[] = {
        {"http-state-dates-examples.json", 15, 14},
        {"http-state-dates-bsd-examples.json", 55, 47},
    };
    for (const auto &f : files) {
        std::vector<date_case> cases = date_cases(f.file);
        EXPECT_EQ(cases.size(), f.count) << f.file;
        std::size_t dates = 0;
        for (const date_case &tc : cases) {
            SCOPED_TRACE(std::string(f.file) + ": " + tc.text);
            std::time_t t = -1;
            bool parsed = http_date_parse(as_bytes(tc.text.c_str()), &t);
            EXPECT_EQ(parsed, tc.expected.has_value());
            if (parsed && tc.expected) {
                EXPECT_EQ(static_cast<long long>(t),
                          rfc1123_time(*tc.expected));
            }
            dates += tc.expected.has_value();
        }
        EXPECT_EQ(dates, f.dates) << f.file;
    }
}

// What the files do not show: the ends of the calendar and of the
// two-digit years, days that do not exist, and the value of a non-date.
TEST(http_date, calendar_edges_and_non_dates)
{
    struct {
        const char *text;
        std::optional<long long> time;
    } const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 94 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
        {"Thu, 01 Jan 70 00:00:00 GMT", 0},          // 70 is 1970,
        {"Tue, 31 Dec 69 23:59:59 GMT", 3155759999}, // 69 is 2069.
        {"Mon, 01 Jan 1601 00:00:00 GMT", -11644473600},
        {"Sun, 31 Dec 1600 23:59:59 GMT", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", HTTP_DATE_MAX},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Thu, 29 Feb 2001 12:00:00 GMT", std::nullopt},
        {"Tue, 29 Feb 2100 12:00:00 GMT", std::nullopt},
        {"Sat, 31 Apr 2021 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:3", 784111743}, // One digit is a second.
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 23:60:00 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:4a:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        std::time_t t;
        bool parsed = http_date_parse(as_bytes(tc.text), &t);
        EXPECT_EQ(parsed, tc.time.has_value());
        if (parsed && tc.time) {
            EXPECT_EQ(static_cast<long long>(t), *tc.time);
        }
        // The plain form gives 0 for a non-date, as for the first second.
        EXPECT_EQ(static_cast<long long>(http_date_to_time(as_bytes(tc.text))),
                  tc.time.value_or(0));
    }
    std::time_t t;
    EXPECT_FALSE(http_date_parse(nullptr, &t));
    EXPECT_EQ(http_date_to_time(nullptr), 0);
}
