// tests/support/session_fixture.h: a session on a terminal in the test
// process, for the tests that drive whole pages from scripted servers.
//
// The fixture owns the screen; `open` starts the session as a new terminal
// would (the session start block the console side sends) and runs the loop
// until the page is shown. `settled` decides when nothing loads any more:
// a fixture that waits for more (extra files, downloads) overrides it.
//
// Rules easy to break: TearDown closes the screen before the connections are
// aborted, so that no window outlives its session; a fixture with more to
// free calls `close_screen` itself and then net_test::TearDown.
#pragma once

#include "config/default.h"
#include "core/select.h"
#include "document/fdcache.h"
#include "document/html_r.h"
#include "net/cache.h"
#include "support/net_harness.h"
#include "support/screen_harness.h"
#include "ui/bfu.h"
#include "viewer/session.h"

#include <cstdio>
#include <functional>
#include <string>

class session_fixture : public net_test {
  protected:
    screen_harness screen;

    void TearDown() override
    {
        close_screen();
        http_proxy[0] = 0;
        net_test::TearDown();
    }

    // Closes the terminal and frees what its sessions left behind.
    void close_screen()
    {
        screen.close();
        run_deferred_calls();
        conn_abort_all();
        run_deferred_calls();
        free_retired_referrers(true);
        format_cache_trim(true);
    }

    // The pages' own address: every request goes to the server as the
    // proxy, so that the screens show no port number.
    std::string base(const test_server &server)
    {
        std::snprintf(http_proxy, sizeof http_proxy, "127.0.0.1:%d",
                      server.port());
        return "http://site.test";
    }

    session *ses() const
    {
        return list_is_empty(&sessions) ? nullptr
                                        : list_entry<session>(sessions.next);
    }
    location *loc() const { return ses() ? cur_loc(ses()) : nullptr; }

    // Nothing is loading any more.
    virtual bool settled() const
    {
        session *s = ses();
        if (!s || s->wtd)
            return false;
        location *l = cur_loc(s);
        return !l || l->stat.state < 0;
    }

    // A terminal of w x h whose session opens url; runs until `shown`.
    bool open_until(const std::string &url, int w, int h,
                    const std::function<bool()> &shown)
    {
        int len = 0;
        unsigned char *block =
            make_session_start_info(0, as_bytes(url.c_str()), &len);
        std::string data(reinterpret_cast<char *>(block),
                         static_cast<std::size_t>(len));
        mem_free(block);
        return run_loop_until(
            [&] {
                EXPECT_TRUE(
                    screen.open(w, h, session_window_handler, "xterm", data));
            },
            shown);
    }

    // A terminal of w x h whose session opens url; runs until it is shown.
    bool open(const std::string &url, int w = 80, int h = 25)
    {
        return open_until(url, w, h, [&] { return settled() && loc(); });
    }

    // Runs `action` in the loop until nothing loads any more.
    bool act(const std::function<void()> &action)
    {
        return run_loop_until(action, [&] { return settled(); });
    }

    // Whether some row of the screen holds the text.
    bool on_screen(const std::string &text) const
    {
        for (int y = 0; y < screen.term()->height; y++)
            if (screen.row(y).find(text) != std::string::npos)
                return true;
        return false;
    }

    // The number of windows above the session's.
    int windows_above() const
    {
        int n = -1;
        for (window *w : list_range<window>(&screen.term()->windows)) {
            (void)w;
            n++;
        }
        return n;
    }
};
