// tests/support/vt_screen.h: what a program draws on a terminal, followed
// from the bytes it writes, for the tests that run it in a pseudo-terminal.
#pragma once

#include "core/unicode.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Just enough of a terminal to follow what the program draws: cursor
// moves, erase, printable bytes, the scrolling region with index, reverse
// index and next line, the shift to the line-drawing set (its lines kept
// as '-', '|' and '+'), and the window title.
//
// With `utf8` set the bytes are UTF-8, as a terminal in a UTF-8 locale
// reads them: a wide character takes two cells, the second of them
// covered (an empty text), and a mark (unicode_is_mark) goes into the cell
// of the character before it; a character written over either half of a
// wide one blanks the other half. Otherwise every byte is a cell.
class screen_model {
  public:
    // The rows as text, one character (with its marks) per cell: a wide
    // character stands for both of its cells. Brought up to date by every
    // feed.
    std::vector<std::string> rows;
    std::string title;
    bool utf8 = false;

    void resize(int w, int h)
    {
        width_ = w;
        cells_.assign(static_cast<std::size_t>(h),
                      std::vector<std::string>(static_cast<std::size_t>(w),
                                               std::string(1, ' ')));
        x_ = y_ = 0;
        top_ = 0;
        bottom_ = h - 1;
        update_rows();
    }

    void feed(const std::string &bytes)
    {
        for (char ch : bytes)
            feed(static_cast<unsigned char>(ch));
        update_rows();
    }

    std::string row(int y) const
    {
        return y < static_cast<int>(rows.size())
                   ? rows[static_cast<std::size_t>(y)]
                   : "";
    }

    // What cell (x, y) shows: its character and marks, "" for the second
    // half of a wide character.
    std::string cell(int x, int y) const
    {
        if (y < 0 || y >= static_cast<int>(cells_.size()) || x < 0 ||
            x >= width_)
            return "";
        return cells_[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
    }

  private:
    using cell_row = std::vector<std::string>;

    std::vector<cell_row> cells_;

    void update_rows()
    {
        rows.resize(cells_.size());
        for (std::size_t y = 0; y < cells_.size(); y++) {
            rows[y].clear();
            for (const std::string &c : cells_[y])
                rows[y] += c;
        }
    }

    cell_row blank_row() const
    {
        return cell_row(static_cast<std::size_t>(width_), std::string(1, ' '));
    }

    // Rows from `gone` to `to` move one towards `gone`; `to` comes in
    // blank.
    void scroll(int gone, int to)
    {
        if (gone < 0 || to < 0 || gone >= static_cast<int>(cells_.size()) ||
            to >= static_cast<int>(cells_.size()))
            return;
        int d = to > gone ? 1 : -1;
        for (int y = gone; y != to; y += d)
            cells_[static_cast<std::size_t>(y)] =
                cells_[static_cast<std::size_t>(y + d)];
        cells_[static_cast<std::size_t>(to)] = blank_row();
    }

    // The ASCII stand-in of a letter of the line-drawing set.
    static char line_drawing(unsigned char c)
    {
        switch (c) {
        case 'q':
            return '-';
        case 'x':
            return '|';
        case 'a':
            return '#';
        default:
            return c >= 'j' && c <= 'w' ? '+' : static_cast<char>(c);
        }
    }

    int width_ = 0, x_ = 0, y_ = 0;
    bool shifted_ = false;
    int top_ = 0, bottom_ = 0; // The scrolling region, rows inclusive.
    enum { TEXT, ESC, CSI, OSC, DESIGNATE } state_ = TEXT;
    std::string params_;
    std::string sequence_; // The UTF-8 bytes of a character so far.
    int sequence_length_ = 0;

    bool cursor_inside() const
    {
        return y_ >= 0 && y_ < static_cast<int>(cells_.size()) && x_ >= 0 &&
               x_ < width_;
    }

    std::string &at(int x)
    {
        return cells_[static_cast<std::size_t>(y_)]
                     [static_cast<std::size_t>(x)];
    }

    // Puts text at the cursor, taking `w` cells (1 or 2).
    void put(const std::string &text, int w)
    {
        if (cursor_inside()) {
            // Half a wide character does not stay without the other.
            if (at(x_).empty() && x_ > 0)
                at(x_ - 1) = " ";
            int end = std::min(x_ + w, width_);
            if (end < width_ && at(end).empty())
                at(end) = " ";
            at(x_) = text;
            if (w == 2 && x_ + 1 < width_)
                at(x_ + 1).clear();
        }
        x_ += w;
    }

    // A whole UTF-8 character.
    void put_utf8(const std::string &bytes)
    {
        int used;
        std::int32_t u =
            utf8_decode(reinterpret_cast<const unsigned char *>(bytes.data()),
                        static_cast<int>(bytes.size()), &used);
        if (u < 0)
            u = UNICODE_REPLACEMENT;
        auto cp = static_cast<std::uint32_t>(u);
        if (unicode_width(cp) == 0) {
            // The cell before the cursor, also after the last column.
            int x = std::min(x_, width_) - 1;
            if (!unicode_is_mark(cp) || y_ < 0 ||
                y_ >= static_cast<int>(cells_.size()) || x < 0)
                return;
            if (at(x).empty() && x > 0)
                x--;
            at(x) += bytes;
            return;
        }
        put(bytes, unicode_width(cp));
    }

    void feed(unsigned char c)
    {
        switch (state_) {
        case TEXT:
            if (sequence_length_ > 0 && (c & 0xC0) == 0x80) {
                sequence_ += static_cast<char>(c);
                if (static_cast<int>(sequence_.size()) == sequence_length_) {
                    sequence_length_ = 0;
                    put_utf8(sequence_);
                }
                return;
            }
            sequence_length_ = 0;
            if (c == 27) {
                state_ = ESC;
            } else if (c == 14 || c == 15) {
                shifted_ = c == 14;
            } else if (utf8 && c >= 0xC2 && c <= 0xF4) {
                sequence_.assign(1, static_cast<char>(c));
                sequence_length_ = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            } else if (c >= 32 && c != 127) {
                put(std::string(1, shifted_ ? line_drawing(c)
                                            : static_cast<char>(c)),
                    1);
            }
            return;
        case ESC:
            params_.clear();
            state_ = c == '[' ? CSI : c == ']' ? OSC : TEXT;
            // A character set designated for G0 or G1 by the next byte.
            if (c == '(' || c == ')')
                state_ = DESIGNATE;
            // Index at the bottom of the region scrolls it up; reverse
            // index at its top scrolls it down.
            // Next line is an index that also goes to the first column.
            if (c == 'E')
                x_ = 0;
            if ((c == 'D' || c == 'E') && y_ == bottom_)
                scroll(top_, bottom_);
            else if (c == 'M' && y_ == top_)
                scroll(bottom_, top_);
            else if (c == 'D' || c == 'E')
                y_++;
            else if (c == 'M' && y_ > 0)
                y_--;
            return;
        case CSI:
            if ((c >= '0' && c <= '9') || c == ';') {
                params_ += static_cast<char>(c);
                return;
            }
            if (c == 'H') {
                int r = 1, col = 1;
                std::sscanf(params_.c_str(), "%d;%d", &r, &col);
                y_ = r - 1;
                x_ = col - 1;
            } else if (c == 'r') {
                int t = 1, b = static_cast<int>(cells_.size());
                std::sscanf(params_.c_str(), "%d;%d", &t, &b);
                top_ = t - 1;
                bottom_ = b - 1;
                x_ = y_ = 0;
            } else if (c == 'C') {
                int n = 1;
                std::sscanf(params_.c_str(), "%d", &n);
                x_ = std::min(x_ + std::max(n, 1), width_ - 1);
            } else if (c == 'K' && params_.empty() && cursor_inside()) {
                if (at(x_).empty() && x_ > 0)
                    at(x_ - 1) = " ";
                for (int x = x_; x < width_; x++)
                    at(x) = " ";
            } else if (c == 'J' && params_ == "2") {
                for (cell_row &r : cells_)
                    r = blank_row();
            }
            state_ = TEXT;
            return;
        case DESIGNATE:
            state_ = TEXT;
            return;
        case OSC:
            if (c == 7) {
                if (params_.rfind("2;", 0) == 0)
                    title = params_.substr(2);
                state_ = TEXT;
            } else {
                params_ += static_cast<char>(c);
            }
            return;
        }
    }
};
