// fuzz/config_fuzz.cpp: configuration-file text of any bytes.
//
// Every line goes through the option readers; whatever they accept changes
// the option variables, which is harmless here. The allocator must end where
// it started.
#include "config/default.h"
#include "fuzz/fuzz.h"

#include <cstdint>
#include <cstdlib>

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    error_pause = false; // Bad lines are reported; do not wait for each.
    if (size > 1 << 20)
        return 0;
    int before = mem_total;
    parse_config_text("fuzz.cfg", data, static_cast<int>(size));
    if (mem_total != before)
        std::abort();
    return 0;
}
