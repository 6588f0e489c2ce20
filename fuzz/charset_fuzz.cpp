// fuzz/charset_fuzz.cpp: convert_text over arbitrary bytes, for every pair
// of code pages.
//
// The first byte chooses the source page, the second the terminal's page,
// the third whether entities are decoded and whether there is a table at
// all; the rest is the text. It is converted, its code page is looked up
// as a name, and it is read as a header naming the document's page.
// Whatever the bytes, the result must be a string the formatter can place:
// no control byte that the text did not hold itself, and no byte of 128
// or more that the terminal's page does not have, not even from a UTF-8
// sequence cut off by the end, and only whole characters for a UTF-8
// terminal. mem_total must come back to where it started.
#include "core/unicode.h"
#include "document/charsets.h"
#include "fuzz/fuzz.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Control bytes other than the white space an entity may stand for and
// the no-break space.
int
stray_controls(const unsigned char *s, int n)
{
    int count = 0;
    for (int i = 0; i < n; i++)
        if ((s[i] < 32 && s[i] != HARD_SPACE && s[i] != '\t' && s[i] != '\n' &&
             s[i] != '\r') ||
            s[i] == 127)
            count++;
    return count;
}

bool
page_has_byte(int page, unsigned char byte)
{
    for (const cp_pair *p = codepage_list[page].table; p && p->byte; p++)
        if (p->byte == byte)
            return true;
    return false;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3 || size > 1 << 16)
        return 0;
    error_pause = false;
    long start = mem_total;
    int source = data[0] % CP_COUNT;
    int target = data[1] % CP_COUNT;
    bool entities = data[2] & 1;
    bool no_table = data[2] & 2;
    const unsigned char *text = data + 3;
    int len = static_cast<int>(size - 3);

    const cp_convert_table *table =
        no_table ? nullptr : cp_get_convert_table(source, target);
    fuzz_check(no_table || table);
    unsigned char *out = convert_text(table, text, len, target, entities);
    if (out) {
        // An input NUL is copied and ends the string early.
        int n = static_cast<int>(std::strlen(as_chars(out)));
        fuzz_check(stray_controls(out, n) <= stray_controls(text, len));
        // A UTF-8 terminal gets nothing but whole characters.
        if (table && target == CP_UTF8)
            for (int i = 0, used; i < n; i += used)
                fuzz_check(utf8_decode(out + i, n - i, &used) >= 0);
        else if (table)
            for (int i = 0; i < n; i++)
                fuzz_check(out[i] < 128 || page_has_byte(target, out[i]));
        mem_free(out);
    }

    // The text as a code-page name and as a header naming one.
    unsigned char *copy = mem_dup(text, len);
    if (copy) {
        int found = cp_lookup(copy);
        fuzz_check(found >= -1 && found < CP_COUNT);
        (void)cp_name(found);
        (void)cp_mime_name(found);
        int page = -2, assumed = -1;
        (void)choose_doc_codepage(copy, target, source, &page, &assumed,
                                  data[2] & 4);
        fuzz_check(page >= 0 && page < CP_COUNT && assumed >= 0 &&
                   assumed <= 2);
        mem_free(copy);
    }
    cp_free_tables();
    if (mem_total != start)
        std::abort();
    return 0;
}
