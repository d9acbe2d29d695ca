// A started device on the simulated bus, built without the PnP host: the driver state, a chip
// on the resource hub, the device with its context, the connector records and their
// connectors, the eight I2C targets of Port[0], the passive-level interrupt and the D0 work
// item. Tests drive the chip and the loop and read back the bus log, the reports and the
// debug texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "platform/runtime.h"
#include "sim/chip.h"
#include "ucm/connector.h"

namespace pdctest {

struct FixtureOptions {
    platform::RunMode Mode = platform::RunMode::Deterministic;
    int Records = 2;          // connector records (0, 1 or 2), ConnectorIds 0x0100 + position
    uint8_t Variant = 0xAA;   // the chip's firmware variant
    bool OpenTargets = true;  // open the eight I2C targets of Port[0]
};

// ConnectorId of the record at a position.
inline constexpr uint64_t ConnectorIdOf(int position) { return 0x0100 + position; }

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Options of the device SetUp builds; a derived fixture overrides them.
    virtual FixtureOptions Options() const { return {}; }

    // Tears the device down and builds another with other options.
    void Rebuild(const FixtureOptions& options);

    // Runs the loop until nothing is pending (deterministic) or waits until the interrupt,
    // work-item and connector-manager threads are idle (threaded).
    void Settle();
    // Raises nothing itself: runs the D0 work item the way D0 entry queues it, then settles.
    void RunWorkItem();

    // The bus log without the alert register's own traffic, as compact lines:
    // "t0 W 1A [4A]", "t3 R F3 [32]", "t2 R 95 [] nak".
    std::vector<std::string> Bus() const;
    // Every transfer, alert register included.
    std::vector<std::string> FullBus() const;
    // The reports in order, one line each with every argument the report carried.
    std::vector<std::string> ReportLines() const;
    // The debug texts, formatted, in order.
    std::vector<std::string> DebugTexts() const;
    // Clears the bus log, the reports and the debug texts.
    void ClearObservations();

    PCONNECTOR_RECORD Record(ULONG port) const { return ConnectorFromPort(context_, port); }

    FixtureOptions options_;
    std::unique_ptr<sim::Chip> chip_;
    WDFDRIVER driver_ = nullptr;
    WDFDEVICE device_ = nullptr;
    PDEVICE_CONTEXT context_ = nullptr;
    WDFINTERRUPT interrupt_ = nullptr;

private:
    void Build(const FixtureOptions& options);
    void Destroy();
};

// Compact forms used by the observations above, also usable on their own.
std::string Describe(const sim::Transfer& transfer);
std::string Describe(const platform::ucm::Report& report);
bool IsAlertTraffic(const sim::Transfer& transfer);

// Opens slot `target` of the Targets table on its connection ID through the resource hub.
NTSTATUS OpenTarget(WDFDEVICE device, I2C_TARGET_SLOT* slot);

}  // namespace pdctest
