// Cost of the register operations on the simulated chip in deterministic mode: one byte, a
// 255-byte block and a full 256-byte read, each a single request through the I/O target.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "chip/chip.h"
#include "platform/runtime.h"
#include "sim/chip.h"

namespace {

// A started device with the eight targets of Port[0] open on the simulated chip.
class Bench {
public:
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
    ~Bench() {
        SetCurrentContext(nullptr);
        platform::RemoveTestDevice(device_);
        chip_->Detach();
        platform::Reset(platform::RunMode::Deterministic);
    }

    // The chip logs every transfer; keep the log short so the benchmark measures transfers.
    void Trim(uint64_t iteration) {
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
        WriteRegister(0, 0x10, static_cast<UCHAR>(n), 6);
        bench.Trim(++n);
    }
}
BENCHMARK(BM_WriteRegister);

}  // namespace

BENCHMARK_MAIN();
