// The real driver loaded through the PnP host: DriverEntry, the device added on a simulated
// ACPI namespace, the simulated chip on the resource hub, in either run mode. Every verifier
// violation fails the test; tests drive the host (start, power changes, stop, removal) and read
// back the context, the callbacks, the debug texts, the traces, the bus and the reports.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "sim/acpi.h"
#include "sim/chip.h"

namespace pdctest {

// The resource-hub IDs of the chip's eight connections and its interrupt vector.
std::array<uint64_t, 8> ChipConnectionIds();
// Eight I2C connections on the chip's IDs, then its interrupt.
platform::pnp::ResourceSet ChipResources();

class PnpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The run mode SetUp starts in; a derived fixture overrides it.
    virtual platform::RunMode Mode() const { return platform::RunMode::Deterministic; }

    // Each asserts its step's success; Add loads the driver first when needed.
    void Load();
    void Add();
    // Load, add, start with ChipResources() and settle.
    void StartDevice();
    NTSTATUS Start() { return host_->Start(ChipResources()); }
    NTSTATUS Start(const platform::pnp::ResourceSet& resources) { return host_->Start(resources); }

    // Runs the loop until nothing is pending (deterministic) or waits for idle (threaded).
    void Settle();

    WDFDEVICE Device() const { return host_->Device(); }
    // The device's context; null without a device.
    PDEVICE_CONTEXT Context() const;

    // Callback names in the order the host made them, with the failing ones as "Name=0x...".
    std::vector<std::string> CallbackLines() const;
    std::vector<std::string> DebugTexts() const;
    // Enabled trace messages (every flag, every level is enabled at load) containing `part`.
    std::vector<std::string> TracesContaining(const std::string& part) const;
    // Every transfer as "t0 W 1A [4A]" lines (the issue-2 fixture's format).
    std::vector<std::string> Bus() const;
    void ClearObservations();

    // Opens the private interface as the caller; asserts success.
    platform::pnp::InterfaceHandle Open(platform::pnp::Caller caller = platform::pnp::Caller::Administrator);

    // From now on a violation containing `part` is recorded in expectedSeen_ instead of failing
    // the test (for tests that provoke one on purpose).
    void ExpectViolation(const std::string& part) { expectedParts_.push_back(part); }

    std::vector<std::string> violations_;
    std::vector<std::string> expectedParts_;
    std::vector<std::string> expectedSeen_;
    std::unique_ptr<sim::Chip> chip_;
    std::unique_ptr<sim::AcpiNamespace> acpi_;
    // The driver below the device that Add uses; null: acpi_.
    platform::LowerDevice* lower_ = nullptr;
    std::unique_ptr<platform::pnp::Host> host_;
};

// The same fixture in threaded mode.
class ThreadedPnpTest : public PnpTest {
protected:
    platform::RunMode Mode() const override { return platform::RunMode::Threaded; }
};

std::string StatusText(NTSTATUS status);  // "0xC000000D"

}  // namespace pdctest
