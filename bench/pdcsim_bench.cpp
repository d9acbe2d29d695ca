// Throughput of a whole simulator run through RunText in deterministic mode, its JSON lines
// written to a stream that drops them: a scenario of N alerts (start, power-on, N times
// `alert 0x04`), with an expectation after each or an `expect no` after each; N I/O controls
// queued while the device is suspended and completed at its resume. Reports items per second,
// the most events the run kept at once for its expectations and the most bytes they held.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <string>

#include "tools/runner/runner.h"

namespace {

// Takes everything and keeps nothing, as /dev/null does.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string Repeat(const char* head, const char* each, int64_t count, const char* tail) {
    std::string text = head;
    for (int64_t i = 0; i < count; ++i) text += each;
    return text + tail;
}

void Run(benchmark::State& state, const std::string& text) {
    NullBuffer buffer;
    std::ostream null(&buffer);
    pdcsim::RunOptions options;
    options.Json = true;
    pdcsim::RunFigures figures;
    options.Figures = &figures;
    size_t mostKept = 0, mostBytes = 0;
    for (auto _ : state) {
        if (pdcsim::RunText(text, "bench", options, null, null) != pdcsim::kExitOk) {
            state.SkipWithError("the scenario failed");
            break;
        }
        mostKept = std::max(mostKept, figures.MostKept);
        mostBytes = std::max(mostBytes, figures.MostKeptBytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["kept"] = static_cast<double>(mostKept);
    state.counters["kept_bytes"] = static_cast<double>(mostBytes);
    state.counters["events"] = static_cast<double>(figures.Events);
}

void BM_PdcsimAlerts(benchmark::State& state) {
    Run(state, Repeat("start\npower-on\n", "alert 0x04\n", state.range(0), ""));
}
void BM_PdcsimAlertsExpectEach(benchmark::State& state) {
    Run(state, Repeat("start\npower-on\n", "alert 0x04\nexpect i2c op=read reg=ALERT data=04\n", state.range(0), ""));
}
// The same with a negative expectation after each alert: each looks only past the previous one.
void BM_PdcsimAlertsExpectNoEach(benchmark::State& state) {
    Run(state, Repeat("start\npower-on\n", "alert 0x04\nexpect no i2c reg=ALERT data=ff\n", state.range(0), ""));
}
// Register reads held while the device is out of D0, then completed together at its resume.
void BM_PdcsimQueuedIoctls(benchmark::State& state) {
    Run(state, Repeat("start\nsuspend\n", "ioctl read 2 0x95 1\n", state.range(0), "resume\n"));
}

BENCHMARK(BM_PdcsimAlerts)->Arg(2000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdcsimAlertsExpectEach)->Arg(2000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdcsimAlertsExpectNoEach)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdcsimQueuedIoctls)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
