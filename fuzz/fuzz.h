// fuzz/fuzz.h: the entry point every fuzz target defines. libFuzzer calls
// it with each input; replay_main.cpp calls it with the corpus files.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size);
