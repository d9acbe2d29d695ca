// Heap allocations made by this process while counting is on. The library (alloc/alloc_count.cpp,
// target pdc_alloc_count) replaces the global operator new of the binary it is linked into.
#pragma once

#include <cstddef>

namespace pdcalloc {
// Counting is for the whole process; a thread-local pause leaves out what one thread does
// in between (a simulated device whose own logs are not under test, for example).
void CountAllocations(bool on);
size_t Allocations();
struct Pause {
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
};
}  // namespace pdcalloc
