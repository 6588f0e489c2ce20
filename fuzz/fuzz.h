// fuzz/fuzz.h: the entry point every fuzz target defines (libFuzzer calls
// it with each input; replay_main.cpp calls it with the corpus files), and
// the check a target makes of what it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size);

// A broken property ends the run as a crash, which both libFuzzer and the
// corpus replay report with the input that caused it.
inline void
fuzz_check(bool ok)
{
    if (!ok)
        std::abort();
}
