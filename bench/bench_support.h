// What the dispatch benchmarks share: the bus figures of a chip's transfer log and the loop
// that runs one dispatch per iteration, then one more on its own to count its transfers, their
// wire time and the heap allocations it makes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/bus.h"
#include "tests/support/alloc_count.h"

namespace pdcbench {

// Transfers and their wire time at 1 MHz in microseconds: nine clocks a byte with its
// acknowledge (address and register bytes included, a read also addresses the chip again after
// a repeated start) and one for the start and stop conditions.
struct BusFigures {
    double Transfers = 0;
    double WireUs1MHz = 0;
};

inline BusFigures FiguresOf(const std::vector<sim::Transfer>& log) {
    BusFigures figures;
    for (const sim::Transfer& t : log) {
        figures.Transfers += 1;
        double bytes = 2 + static_cast<double>(t.Data.size()) + (t.Read ? 1 : 0);
        figures.WireUs1MHz += 9 * bytes + 1 + (t.Read ? 1 : 0);
    }
    return figures;
}

// Runs dispatch once per iteration after a warm-up; trim(n) before each keeps the
// observation logs short. Then one dispatch alone, its allocations counted and its transfers
// measured from an emptied log (clear empties it, log gives it).
template <class Dispatch, class Trim, class Clear, class Log>
void RunDispatches(benchmark::State& state, Dispatch dispatch, Trim trim, Clear clear, Log log) {
    for (int i = 0; i < 8; ++i) dispatch();  // warm-up
    uint64_t n = 0;
    for (auto _ : state) {
        trim(n++);
        dispatch();
    }
    clear();
    size_t before = pdcalloc::Allocations();
    pdcalloc::CountAllocations(true);
    dispatch();
    pdcalloc::CountAllocations(false);
    state.counters["allocs"] = static_cast<double>(pdcalloc::Allocations() - before);
    BusFigures figures = FiguresOf(log());
    state.counters["transfers"] = figures.Transfers;
    state.counters["wire_us_1MHz"] = figures.WireUs1MHz;
}

}  // namespace pdcbench
