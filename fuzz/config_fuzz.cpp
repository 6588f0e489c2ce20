// fuzz/config_fuzz.cpp: configuration-file text of any bytes.
//
// Every line goes through the option readers; whatever they accept changes
// the option variables, which is harmless here. The lists that lines add
// to (terminals, associations, extensions, programs, key bindings) are
// emptied again after each input, and the allocator must then end where it
// started: nothing a line allocates may be lost on the way.
#include "config/default.h"
#include "core/main.h"
#include "document/types.h"
#include "fuzz/fuzz.h"
#include "terminal/kbdbind.h"
#include "terminal/terminal.h"

#include <cstdint>
#include <cstdlib>

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    error_pause = false; // Bad lines are reported; do not wait for each.
    if (size > 1 << 20)
        return 0;
    // The keywords of the other modules, as the start-up registers them.
    static bool keymaps = (register_modules(), keymaps_init(), true);
    (void)keymaps;
    long before = mem_total;
    parse_config_text("fuzz.cfg", data, static_cast<int>(size));
    types_free();
    terminal_options_free_all();
    keymaps_free();
    keymaps_init();
    if (mem_total != before)
        std::abort();
    return 0;
}
