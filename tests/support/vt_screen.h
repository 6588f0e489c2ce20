// tests/support/vt_screen.h: what a program draws on a terminal, followed
// from the bytes it writes, for the tests that run it in a pseudo-terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Just enough of a terminal to follow what the program draws: cursor
// moves, erase, printable bytes, and the window title.
class screen_model {
  public:
    std::vector<std::string> rows;
    std::string title;

    void resize(int w, int h)
    {
        width_ = w;
        rows.assign(static_cast<std::size_t>(h), std::string(w, ' '));
        x_ = y_ = 0;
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
    int width_ = 0, x_ = 0, y_ = 0;
    enum { TEXT, ESC, CSI, OSC } state_ = TEXT;
    std::string params_;

    void feed(unsigned char c)
    {
        switch (state_) {
        case TEXT:
            if (c == 27) {
                state_ = ESC;
            } else if (c >= 32 && c != 127) {
                if (y_ < static_cast<int>(rows.size()) && x_ < width_)
                    rows[static_cast<std::size_t>(y_)]
                        [static_cast<std::size_t>(x_)] = static_cast<char>(c);
                x_++;
            }
            return;
        case ESC:
            params_.clear();
            state_ = c == '[' ? CSI : c == ']' ? OSC : TEXT;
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
            } else if (c == 'J' && params_ == "2") {
                for (std::string &r : rows)
                    r.assign(r.size(), ' ');
            }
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
