// Cost of the register operations on the simulated chip in deterministic mode: one byte, a
// 255-byte block and a full 256-byte read, each a single request through the I/O target.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "platform/runtime.h"
#include "sim/chip.h"

namespace {

// A started device with the eight targets of Port[0] open on the simulated chip.
class Bench {
public:
    // The current context is set last, once all the targets of Port[0] have been opened. The free
    // register functions the cases call take only a port number, so they have no device argument
    // to go by.
    Bench() {
        platform::Reset(platform::RunMode::Deterministic);
        DriverStateInitialize();
        chip_ = std::make_unique<sim::Chip>();
        chip_->Attach();
        driver_ = platform::CreateTestDriver();
        device_ = platform::CreateTestDevice(driver_, WDF_GET_CONTEXT_TYPE_INFO(DEVICE_CONTEXT));
        context_ = WdfObjectGetTypedContext(device_, DEVICE_CONTEXT);
        context_->Device = device_;
        platform::RunAsDevice(device_, [&] {
            for (int i = 0; i < I2C_TARGET_COUNT; ++i) Open(&context_->Port[0].Targets[i], sim::DefaultConnectionId(i));
        });
        SetCurrentContext(context_);
    }
    // Undoes the constructor in reverse. The current context is cleared first because it points
    // into the device object's own storage, which goes away with the device.
    ~Bench() {
        SetCurrentContext(nullptr);
        platform::RemoveTestDevice(device_);
        chip_->Detach();
        platform::Reset(platform::RunMode::Deterministic);
    }

    // The chip logs every transfer; keep the log short so the benchmark measures transfers.
    void Trim(uint64_t iteration) {
        // Callers pass a count already incremented, so the first clear comes at 1024, not at 0.
        // The clear runs inside the timed loop, its cost spread over 1024 iterations.
        if ((iteration & 1023) == 0) chip_->ClearLog();
    }
    PDEVICE_CONTEXT Context() const { return context_; }

private:
    void Open(I2C_TARGET_SLOT* slot, uint64_t id) {
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(id));
        std::wstring path = L"\\Device\\RESOURCE_HUB\\";
        for (const char* c = hex; *c != '\0'; ++c) path += static_cast<wchar_t>(*c);
        UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(WCHAR)), static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
        if (NT_SUCCESS(WdfIoTargetCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &slot->IoTarget)) &&
            NT_SUCCESS(WdfIoTargetOpen(slot->IoTarget, &params))) {
            slot->ConnectionIdLow = static_cast<ULONG>(id);
            slot->ConnectionIdHigh = static_cast<ULONG>(id >> 32);
        }
    }

    std::unique_ptr<sim::Chip> chip_;
    WDFDRIVER driver_ = nullptr;
    WDFDEVICE device_ = nullptr;
    PDEVICE_CONTEXT context_ = nullptr;
};

void BM_ReadRegister(benchmark::State& state) {
    Bench bench;
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadRegister(0, REG_VARIANT, TARGET_ALERT));
        bench.Trim(++n);
    }
    // Checked once after the loop, so the test adds nothing to the time per iteration.
    if (bench.Context()->Port[0].LinkError) state.SkipWithError("register read failed");
}
BENCHMARK(BM_ReadRegister);

void BM_ReadBlock255(benchmark::State& state) {
    Bench bench;
    UCHAR buffer[255];
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadBlock(0, 0x00, 255, buffer, 5));
        bench.Trim(++n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 255);
    if (bench.Context()->Port[0].LinkError) state.SkipWithError("block read failed");
}
BENCHMARK(BM_ReadBlock255);

void BM_I2cRead256(benchmark::State& state) {
    Bench bench;
    UCHAR buffer[256];
    uint64_t n = 0;
    for (auto _ : state) {
        // Takes the slot array and an index directly, where ReadBlock starts from a port number.
        benchmark::DoNotOptimize(I2cRead(bench.Context()->Port[0].Targets, 5, 0x00, buffer, 256));
        bench.Trim(++n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_I2cRead256);

void BM_WriteRegister(benchmark::State& state) {
    Bench bench;
    uint64_t n = 0;
    for (auto _ : state) {
        // The cast wraps the value, so iteration 256 writes 0 again.
        WriteRegister(0, 0x10, static_cast<UCHAR>(n), 6);
        bench.Trim(++n);
    }
}
BENCHMARK(BM_WriteRegister);

// The threaded mode's bus wait: back-to-back two-byte writes on the simulated chip, each waited
// out on the real clock by the writing thread. The counters: how late each write returned past
// the STOP the bus model placed it at, in microseconds (p50, p90, p99 of the run), and the
// waiting thread's CPU time per write against the write's wire time (`cpu_share`; a wait that
// spins uses all of it, one that sleeps next to none). The range is the bus clock.
void BM_ThreadedBusWait(benchmark::State& state) {
    platform::Reset(platform::RunMode::Threaded);
    {
        sim::Chip chip;
        chip.SetBusClockHz(static_cast<uint32_t>(state.range(0)));
        const uint8_t bytes[] = {0x10, 0x00};
        std::vector<uint64_t> late;
        late.reserve(1 << 16);
        uint64_t wireNs = 0, n = 0;
        timespec cpuBegin{}, cpuEnd{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBegin);
        for (auto _ : state) {
            chip.Connection(0).Write(bytes);
            const uint64_t now = platform::NowNs();
            const sim::Transfer& t = chip.Log().back();
            const uint64_t stop = t.StartNs + t.WireNs;
            if (late.size() < late.capacity()) late.push_back(now > stop ? now - stop : 0);
            wireNs += t.WireNs;
            if ((++n & 1023) == 0) chip.ClearLog();
        }
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        if (!late.empty()) {
            std::sort(late.begin(), late.end());
            auto at = [&late](double q) { return static_cast<double>(late[static_cast<size_t>(q * (late.size() - 1))]) / 1000; };
            state.counters["late_p50_us"] = at(0.50);
            state.counters["late_p90_us"] = at(0.90);
            state.counters["late_p99_us"] = at(0.99);
        }
        const double cpuNs = (cpuEnd.tv_sec - cpuBegin.tv_sec) * 1e9 + static_cast<double>(cpuEnd.tv_nsec - cpuBegin.tv_nsec);
        if (wireNs > 0) state.counters["cpu_share"] = cpuNs / static_cast<double>(wireNs);
    }
    platform::Reset(platform::RunMode::Deterministic);
}
BENCHMARK(BM_ThreadedBusWait)->Arg(100000)->Arg(400000)->Arg(1000000)->UseRealTime();

}  // namespace

// Defines main for the whole binary, so no other file linked into it may do so.
BENCHMARK_MAIN();
