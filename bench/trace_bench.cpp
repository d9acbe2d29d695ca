// Cost of a trace call with its provider disabled (the common case: only the in-flight
// recorder takes the message), with everything enabled (its words handed to the session, which
// formats them when they are read), and of reading a message back from the recorder.

#include <benchmark/benchmark.h>

#include <atomic>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "platform/runtime.h"

namespace {

DRIVER_OBJECT gDriverObject{sizeof(DRIVER_OBJECT), nullptr};

void StartTracing(ULONG flags, UCHAR level) {
    platform::Reset(platform::RunMode::Deterministic);
    TraceRecorderClear();
    platform::trace::Enable(TraceControlGuid, flags, level);
    TraceStart(&gDriverObject, nullptr);
}

// The yardstick: the flag test a disabled call cannot do without.
std::atomic<ULONG> gFlags{0};
void BM_FlagTest(benchmark::State& state) {
    ULONG port = 0;
    for (auto _ : state) {
        if ((gFlags.load(std::memory_order_relaxed) >> (TRACE_CONNECTOR - 1)) & 1) benchmark::DoNotOptimize(port);
        ++port;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FlagTest);

void BM_TraceDisabled(benchmark::State& state) {
    if (state.thread_index() == 0) StartTracing(0, 0);
    ULONG port = 0;
    for (auto _ : state) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "port %u attach partner %u current %u rdo 0x%08x",
                    port & 1, 0u, 4u, 0x1304B15Eu);
        ++port;
    }
    if (state.thread_index() == 0) TraceStop(&gDriverObject);
}
// With four threads the figure per call stays what one thread sees: each writes its own ring.
BENCHMARK(BM_TraceDisabled)->Threads(1)->Threads(4);

void BM_TraceDisabledWithString(benchmark::State& state) {
    StartTracing(0, 0);
    static const char kName[] = "\\_SB.PCI0.I2C1.PDC0.CON1";
    for (auto _ : state)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ACPI, "child %s id 0x%I64x", kName, 0x0101ULL);
    TraceStop(&gDriverObject);
}
BENCHMARK(BM_TraceDisabledWithString);

void BM_TraceEnabled(benchmark::State& state) {
    StartTracing(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    ULONG port = 0;
    for (auto _ : state) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "port %u attach partner %u current %u rdo 0x%08x",
                    port & 1, 0u, 4u, 0x1304B15Eu);
        // The session keeps every message; it is emptied now and then so that memory stays flat.
        if ((++port & 4095) == 0) platform::trace::Clear();
    }
    TraceStop(&gDriverObject);
}
BENCHMARK(BM_TraceEnabled);

void BM_TraceEnabledWithString(benchmark::State& state) {
    StartTracing(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    static const char kName[] = "\\_SB.PCI0.I2C1.PDC0.CON1";
    ULONG n = 0;
    for (auto _ : state) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ACPI, "child %s id 0x%I64x", kName, 0x0101ULL);
        if ((++n & 4095) == 0) platform::trace::Clear();
    }
    TraceStop(&gDriverObject);
}
BENCHMARK(BM_TraceEnabledWithString);

// What the deferred formatting costs whoever reads the texts: each message traced and then
// read back from the session as text.
void BM_TraceEnabledAndRead(benchmark::State& state) {
    StartTracing(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    ULONG port = 0;
    for (auto _ : state) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "port %u attach partner %u current %u rdo 0x%08x",
                    port & 1, 0u, 4u, 0x1304B15Eu);
        benchmark::DoNotOptimize(platform::trace::Messages().back().Text.data());
        if ((++port & 4095) == 0) platform::trace::Clear();
    }
    TraceStop(&gDriverObject);
}
BENCHMARK(BM_TraceEnabledAndRead);

// With a listener, as the simulator has: it wants each text as it happens, so the message is
// formatted on the calling thread.
void BM_TraceEnabledListened(benchmark::State& state) {
    StartTracing(0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    size_t heard = 0;
    platform::trace::SetListener([&heard](const platform::trace::Message& m) { heard += m.Text.size(); });
    ULONG port = 0;
    for (auto _ : state) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CONNECTOR, "port %u attach partner %u current %u rdo 0x%08x",
                    port & 1, 0u, 4u, 0x1304B15Eu);
        if ((++port & 4095) == 0) platform::trace::Clear();
    }
    benchmark::DoNotOptimize(heard);
    platform::trace::SetListener(nullptr);
    TraceStop(&gDriverObject);
}
BENCHMARK(BM_TraceEnabledListened);

void BM_RecorderRead(benchmark::State& state) {
    StartTracing(0, 0);
    for (ULONG i = 0; i < TRACE_RECORDER_SLOTS; ++i)
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CONTROLLER, "message %u of %s, word 0x%I64x", i, "recorder",
                    0x123456789ULL);
    char text[256];
    ULONG index = 0;
    for (auto _ : state) {
        bool ok = TraceRecorderRead(index++ % TRACE_RECORDER_SLOTS, text, sizeof(text), nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(text[0]);
    }
    TraceStop(&gDriverObject);
}
BENCHMARK(BM_RecorderRead);

}  // namespace
