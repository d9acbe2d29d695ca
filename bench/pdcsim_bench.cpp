// Throughput of a whole simulator run: a scenario of N alerts (start, power-on, N times
// `alert 0x04`, optionally an expectation after each) through RunText in deterministic mode,
// its JSON lines written to a stream that drops them. Reports alerts per second and the most
// events the run kept at once for its expectations.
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

std::string AlertScenario(int64_t alerts, bool expectEach) {
    std::string text = "start\npower-on\n";
    for (int64_t i = 0; i < alerts; ++i) {
        text += "alert 0x04\n";
        if (expectEach) text += "expect i2c op=read reg=ALERT data=04\n";
    }
    return text;
}

void Run(benchmark::State& state, bool expectEach) {
    const int64_t alerts = state.range(0);
    const std::string text = AlertScenario(alerts, expectEach);
    NullBuffer buffer;
    std::ostream null(&buffer);
    pdcsim::RunOptions options;
    options.Json = true;
    pdcsim::RunFigures figures;
    options.Figures = &figures;
    size_t mostKept = 0;
    for (auto _ : state) {
        if (pdcsim::RunText(text, "bench", options, null, null) != pdcsim::kExitOk) {
            state.SkipWithError("the scenario failed");
            break;
        }
        mostKept = std::max(mostKept, figures.MostKept);
    }
    state.SetItemsProcessed(state.iterations() * alerts);
    state.counters["kept"] = static_cast<double>(mostKept);
    state.counters["events"] = static_cast<double>(figures.Events);
}

void BM_PdcsimAlerts(benchmark::State& state) { Run(state, false); }
void BM_PdcsimAlertsExpectEach(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_PdcsimAlerts)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdcsimAlertsExpectEach)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
