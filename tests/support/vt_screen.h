// tests/support/vt_screen.h: what a program draws on a terminal, followed
// from the bytes it writes, for the tests that run it in a pseudo-terminal.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Just enough of a terminal to follow what the program draws: cursor
// moves, erase, printable bytes, the scrolling region with index, reverse
// index and next line, the shift to the line-drawing set (its lines kept
// as '-', '|' and '+'), and the window title.
class screen_model {
  public:
    std::vector<std::string> rows;
    std::string title;

    void resize(int w, int h)
    {
        width_ = w;
        rows.assign(static_cast<std::size_t>(h), std::string(w, ' '));
        x_ = y_ = 0;
        top_ = 0;
        bottom_ = h - 1;
    }

    void feed(const std::string &bytes)
    {
        for (char ch : bytes)
            feed(static_cast<unsigned char>(ch));
    }

    std::string row(int y) const
    {
        return y < static_cast<int>(rows.size())
                   ? rows[static_cast<std::size_t>(y)]
                   : "";
    }

  private:
    // Rows from `gone` to `to` move one towards `gone`; `to` comes in
    // blank.
    void scroll(int gone, int to)
    {
        if (gone < 0 || to < 0 || gone >= static_cast<int>(rows.size()) ||
            to >= static_cast<int>(rows.size()))
            return;
        int d = to > gone ? 1 : -1;
        for (int y = gone; y != to; y += d)
            rows[static_cast<std::size_t>(y)] =
                rows[static_cast<std::size_t>(y + d)];
        rows[static_cast<std::size_t>(to)].assign(
            static_cast<std::size_t>(width_), ' ');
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

    void feed(unsigned char c)
    {
        switch (state_) {
        case TEXT:
            if (c == 27) {
                state_ = ESC;
            } else if (c == 14 || c == 15) {
                shifted_ = c == 14;
            } else if (c >= 32 && c != 127) {
                if (y_ < static_cast<int>(rows.size()) && x_ < width_)
                    rows[static_cast<std::size_t>(y_)]
                        [static_cast<std::size_t>(x_)] =
                            shifted_ ? line_drawing(c) : static_cast<char>(c);
                x_++;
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
                int t = 1, b = static_cast<int>(rows.size());
                std::sscanf(params_.c_str(), "%d;%d", &t, &b);
                top_ = t - 1;
                bottom_ = b - 1;
                x_ = y_ = 0;
            } else if (c == 'C') {
                int n = 1;
                std::sscanf(params_.c_str(), "%d", &n);
                x_ = std::min(x_ + std::max(n, 1), width_ - 1);
            } else if (c == 'K' && params_.empty() && y_ >= 0 &&
                       y_ < static_cast<int>(rows.size()) && x_ < width_) {
                std::string &r = rows[static_cast<std::size_t>(y_)];
                r.replace(static_cast<std::size_t>(x_), r.npos,
                          r.size() - static_cast<std::size_t>(x_), ' ');
            } else if (c == 'J' && params_ == "2") {
                for (std::string &r : rows)
                    r.assign(r.size(), ' ');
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
