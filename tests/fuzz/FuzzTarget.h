// The one entry point every fuzz target defines.  libFuzzer calls it when
// the targets are built with UVN_FUZZ; otherwise ReplayMain.cpp does, over a
// seed corpus and a bounded run of deterministic mutations.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Stops the run when a property of the code under test does not hold; the
// fuzzer or the replay driver reports the input.
#define FUZZ_CHECK(condition)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
            __builtin_trap();                                                                                \
    } while (0)
