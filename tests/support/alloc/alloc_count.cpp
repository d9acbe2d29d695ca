// A global operator new that counts while asked to, for tests that assert a path allocates
// nothing and benchmarks that report allocations next to time.
#include "tests/support/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<size_t> gAllocations{0};
thread_local int tPaused = 0;

// Out of line so that a debugger can stop at each counted allocation.
[[gnu::noinline]] void CountOne() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace pdcalloc {
void CountAllocations(bool on) { gCounting.store(on, std::memory_order_relaxed); }
size_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }
Pause::Pause() { ++tPaused; }
Pause::~Pause() { --tPaused; }
}  // namespace pdcalloc

void* operator new(size_t size) {
    if (gCounting.load(std::memory_order_relaxed) && tPaused == 0) CountOne();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
