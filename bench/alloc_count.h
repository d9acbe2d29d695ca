// Heap allocations made by this process while counting is on (alloc_count.cpp replaces the
// global operator new of the benchmark binary).
#pragma once

#include <cstddef>

namespace bench {
void CountAllocations(bool on);
size_t Allocations();
}  // namespace bench
