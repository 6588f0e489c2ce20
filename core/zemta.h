// core/zemta.h: what every module uses the same way.
//
// Circular doubly linked lists with an anchor: a record that lives on a
// list has a list_anchor `link` as its first member, so the record and its
// link are the same address and list_entry<T> turns one into the other
// after checking that at compile time. An empty list's anchor points to
// itself. list_remove leaves the removed element's pointers as they were, so
// a walk that removes the current element first steps back to `prev`.
//
// Growable strings: a block from mem_alloc holding a NUL-terminated byte
// string, with its length kept by the caller in a separate int. The block is
// the smallest multiple of its step strictly larger than the length: the
// step is STR_GRAIN bytes up to STR_GRAIN_LIMIT, and beyond that an eighth
// to a sixteenth of the length, so that a string built to megabytes a few
// bytes at a time is not copied once per grain. The str_add family takes
// the address of the string and of the length so it can replace both;
// when memory runs out nothing is appended, both stay as they were and the
// call gives false, so a text built in pieces can tell it came out whole.
//
// Counted pointer arrays: one block holding a count and that many heap
// blocks, handed to whoever frees them all at once (a dialog that closes).
#pragma once

#include "core/alloc.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

// The program's version, as shown by -version and in the User-Agent.
inline constexpr const char *ZEMTA_VERSION_TEXT = ZEMTA_VERSION;

// What the resource information asks of the loop, the scheduler and the
// caches; each module answers the kinds that make sense for it.
enum : int {
    INFO_SIZE = 1,
    INFO_COUNT = 2,
    INFO_IN_USE = 3,
    INFO_LOADING = 4,
    INFO_TIMERS = 5,
    INFO_TRANSFERRING = 6,
    INFO_CONNECTING = 7,
    INFO_IDLE_SOCKETS = 8,
    INFO_LIST = 9,
};

struct list_anchor {
    list_anchor *next;
    list_anchor *prev;
};

inline void
list_init(list_anchor *anchor)
{
    anchor->next = anchor;
    anchor->prev = anchor;
}

inline bool
list_is_empty(const list_anchor *anchor)
{
    return anchor->next == anchor;
}

// Links `element` right after `where`, which is an anchor or an element
// already on a list. After the anchor it becomes the first element; after
// the anchor's prev, the last.
inline void
list_add_after(list_anchor *where, list_anchor *element)
{
    element->next = where->next;
    element->prev = where;
    where->next->prev = element;
    where->next = element;
}

inline void
list_add_first(list_anchor *anchor, list_anchor *element)
{
    list_add_after(anchor, element);
}

inline void
list_add_last(list_anchor *anchor, list_anchor *element)
{
    list_add_after(anchor->prev, element);
}

inline void
list_remove(list_anchor *element)
{
    element->next->prev = element->prev;
    element->prev->next = element->next;
}

// The record whose `link` member is `a`.
template <class T>
T *
list_entry(list_anchor *a)
{
    static_assert(std::is_standard_layout_v<T>);
    static_assert(std::is_same_v<decltype(T::link), list_anchor>);
    static_assert(offsetof(T, link) == 0, "link must come first");
    return reinterpret_cast<T *>(a);
}

// Removes and frees every element; each must have come from mem_alloc.
void list_free_all(list_anchor *anchor);

// Walks a typed list forward: `for (T *x : list_range<T>(&anchor))`. The
// current element must not be removed during the walk; use the explicit
// loop with a step back for that.
template <class T> class list_range {
  public:
    explicit list_range(list_anchor *anchor) : anchor_(anchor) {}
    class iterator {
      public:
        explicit iterator(list_anchor *a) : a_(a) {}
        T *operator*() const { return list_entry<T>(a_); }
        iterator &operator++()
        {
            a_ = a_->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return a_ != o.a_; }

      private:
        list_anchor *a_;
    };
    iterator begin() const { return iterator(anchor_->next); }
    iterator end() const { return iterator(anchor_); }

  private:
    list_anchor *anchor_;
};

inline constexpr int STR_GRAIN = 256;
inline constexpr int STR_GRAIN_LIMIT = 65536;

// A new empty string of one grain, or NULL; *len is set to 0.
[[nodiscard]] unsigned char *str_new(int *len,
                                     const char *file = __builtin_FILE(),
                                     int line = __builtin_LINE());
bool str_add_bytes(unsigned char **s, int *len, const void *bytes, int count);
bool str_add(unsigned char **s, int *len, const char *text);
bool str_add(unsigned char **s, int *len, const unsigned char *text);
bool str_add_char(unsigned char **s, int *len, unsigned char byte);
// Appends the number in decimal.
bool str_add_number(unsigned char **s, int *len, long number);

// A growable string built in many pieces that remembers whether an append
// failed, so that its builder checks once, at the end, that it came out
// whole. After a failure nothing more is appended.
struct text_buf {
    unsigned char *s;
    int len;
    bool failed;
};
void text_add_bytes(text_buf *t, const void *bytes, int count);
void text_add(text_buf *t, const char *text);
void text_add(text_buf *t, const unsigned char *text);
void text_add_number(text_buf *t, long number);

// Appends text with &, <, > and " written as character references: for
// names put into HTML the program generates (listings), in text and in
// quoted attribute values alike.
void str_add_html(unsigned char **s, int *len, const unsigned char *text);

// Appends to a plain heap string that has no separate length; on failure
// the string stays as it was.
void str_concat(unsigned char **s, const char *text);

// New block holding a copy of the text and its NUL; NULL on failure.
[[nodiscard]] unsigned char *str_dup(const char *text,
                                     const char *file = __builtin_FILE(),
                                     int line = __builtin_LINE());
[[nodiscard]] unsigned char *str_dup(const unsigned char *text,
                                     const char *file = __builtin_FILE(),
                                     int line = __builtin_LINE());

// New block of count + 1 bytes: the bytes and a NUL; NULL on failure.
[[nodiscard]] unsigned char *mem_dup(const void *bytes, int count,
                                     const char *file = __builtin_FILE(),
                                     int line = __builtin_LINE());

// Byte strings are unsigned; these spare the call sites the casts.
inline const char *
as_chars(const unsigned char *s)
{
    return reinterpret_cast<const char *>(s);
}
inline char *
as_chars(unsigned char *s)
{
    return reinterpret_cast<char *>(s);
}
inline const unsigned char *
as_bytes(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// The value of a hexadecimal digit (either case), or -1: chunk sizes,
// percent-escapes, colours, the POST data a URL carries.
constexpr int
hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether `s` begins with `prefix`, ASCII letters compared without case.
bool starts_with_nocase(const unsigned char *s, const char *prefix);

// One word of a counted pointer array: word 0 holds the count, words 1 to n
// the pointers, and one more word is allocated but never read.
union ptr_list_word {
    std::intptr_t count;
    void *ptr;
};

// Arguments up to the first NULL; NULL when memory ran out.
[[nodiscard, gnu::sentinel]] ptr_list_word *ptr_list_make(void *first, ...);
// Appends the arguments up to the first NULL, creating the array when
// *list is NULL; on failure the array stays as it was.
[[gnu::sentinel]] void ptr_list_add(ptr_list_word **list, ...);
// Frees every counted pointer, then the array; NULL does nothing.
void ptr_list_free(ptr_list_word *list);

// Signed decimal into buf of `size` bytes, cut so that the NUL always fits.
void format_decimal(char *buf, int size, long number);
// 1M for whole mebibytes, 3k for whole kibibytes, else plain decimal; buf
// must hold at least 12 bytes.
void format_size_suffix(char *buf, int number);
