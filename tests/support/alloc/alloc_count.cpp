// A global operator new that counts while asked to, for tests that assert a path allocates
// nothing and benchmarks that report allocations next to time. With PDC_ALLOC_TRACE set in the
// environment, each counted allocation also prints a backtrace to stderr (run the binary under
// `addr2line` or a debugger to read the addresses), which shows where a path allocates.
#include "tests/support/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <execinfo.h>
#include <unistd.h>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<size_t> gAllocations{0};
thread_local int tPaused = 0;

thread_local bool tTracing = false;
// Out of line so that a debugger can stop at each counted allocation.
[[gnu::noinline]] void CountOne() {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    static bool trace = std::getenv("PDC_ALLOC_TRACE") != nullptr;
    if (trace && !tTracing) {
        tTracing = true;
        void* frames[14];
        int n = backtrace(frames, 14);
        [[maybe_unused]] ssize_t written = write(2, "--alloc\n", 8);
        backtrace_symbols_fd(frames, n, 2);
        tTracing = false;
    }
}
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
