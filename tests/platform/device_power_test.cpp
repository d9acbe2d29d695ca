// The device's power as the PnP host drives it: when the driver may reach its hardware (prepare-
// hardware, D0 entry to D0 exit, release-hardware), when the hardware has power, what the
// connections it holds open are told, and the verifier's finding for a transfer in between.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using rttest::Id;

constexpr uint64_t kConnection = 0xA7;
const std::wstring kPath = L"\\Device\\RESOURCE_HUB\\00000000000000a7";

// A connection that acknowledges everything and keeps what happened to it, in order.
class RecordingConnection : public platform::I2cDevice {
public:
    platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
        events.push_back("transfer");
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(write.size() + read.size())};
    }
    platform::I2cOutcome Write(std::span<const uint8_t> bytes) override {
        events.push_back("transfer");
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(bytes.size())};
    }
    void DevicePowerChanged(DEVICE_POWER_STATE state) override {
        events.push_back(state == PowerDeviceD0 ? "D0" : "D3");
    }
    std::vector<std::string> events;
};

// The test's driver: prepare-hardware opens one target on the connection, release-hardware
// writes one byte on it (the driver's last word to its hardware) and closes it.
struct PowerDriver {
    WDFDEVICE Device = nullptr;
    WDFIOTARGET Target = nullptr;
};
PowerDriver* g = nullptr;

NTSTATUS Write(WDFIOTARGET target) {
    UCHAR byte = 0x5A;
    WDF_MEMORY_DESCRIPTOR input;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, &byte, 1);
    ULONG_PTR written = 0;
    return WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, nullptr, &written);
}

NTSTATUS PowerPrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    NTSTATUS status = WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &g->Target);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name{static_cast<USHORT>(kPath.size() * sizeof(WCHAR)), static_cast<USHORT>(kPath.size() * sizeof(WCHAR)),
                        const_cast<wchar_t*>(kPath.data())};
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    return WdfIoTargetOpen(g->Target, &params);
}

NTSTATUS PowerReleaseHardware(WDFDEVICE, WDFCMRESLIST) {
    (void)Write(g->Target);
    WdfIoTargetClose(g->Target);
    WdfObjectDelete(rttest::O(g->Target));
    g->Target = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS PowerD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }
NTSTATUS PowerD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }

NTSTATUS PowerDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = PowerPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = PowerReleaseHardware;
    callbacks.EvtDeviceD0Entry = PowerD0Entry;
    callbacks.EvtDeviceD0Exit = PowerD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g->Device);
}

NTSTATUS PowerDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, PowerDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

class DevicePowerTest : public rttest::HostTest {
protected:
    void SetUp() override {
        rttest::HostTest::SetUp();
        driver = std::make_unique<PowerDriver>();
        g = driver.get();
        platform::RegisterI2cConnection(kConnection, &connection);
        LoadAndAdd(PowerDriverEntry);
        ASSERT_EQ(host->Start({}), STATUS_SUCCESS);
    }
    void TearDown() override {
        rttest::HostTest::TearDown();
        g = nullptr;
    }
    // The events since the last call.
    std::vector<std::string> Events() {
        std::vector<std::string> fresh = std::move(connection.events);
        connection.events.clear();
        return fresh;
    }
    std::string OutOfD0Finding() const {
        return "WdfIoTargetSendWriteSynchronously: a transfer on WDFIOTARGET #" + Id(g->Target) +
               " (connection 0xA7) while WDFDEVICE #" + Id(g->Device) +
               " is out of D0: nothing may reach its hardware or report for it between D0 exit and the next D0 entry";
    }

    RecordingConnection connection;
    std::unique_ptr<PowerDriver> driver;
};

TEST_F(DevicePowerTest, ATransferBetweenD0ExitAndD0EntryIsAFindingAndTheConnectionKnowsThePower) {
    // Told at the open, in prepare-hardware: the start powered the device.
    EXPECT_EQ(Events(), (std::vector<std::string>{"D0"}));
    EXPECT_EQ(Write(g->Target), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<std::string>{"transfer"}));
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});

    // Suspended: the hardware has no power, and a transfer is a finding (it still goes out, and
    // the connection decides what an unpowered device answers).
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<std::string>{"D3"}));
    EXPECT_EQ(Write(g->Target), STATUS_SUCCESS);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{OutOfD0Finding()});
    EXPECT_EQ(Events(), (std::vector<std::string>{"transfer"}));

    // Back in D0.
    ASSERT_EQ(host->PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<std::string>{"D0"}));
    EXPECT_EQ(Write(g->Target), STATUS_SUCCESS);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    Events();

    // A stop: release-hardware may still write, on hardware that keeps its power until then.
    ASSERT_EQ(host->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    EXPECT_EQ(Events(), (std::vector<std::string>{"transfer"}));

    // A new start opens the connection again and tells it the power.
    ASSERT_EQ(host->Start({}), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<std::string>{"D0"}));
}

TEST_F(DevicePowerTest, ReleaseOfASuspendedDeviceFindsTheHardwareWithoutPower) {
    Events();
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<std::string>{"D3"}));
    // Removal of a suspended device: release-hardware may try its hardware, which stays off.
    host->Remove();
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    EXPECT_EQ(Events(), (std::vector<std::string>{"transfer"}));
}

// A device the test builds by hand, without a PnP host, counts as in D0 for ever.
TEST_F(DevicePowerTest, ADeviceWithoutAHostIsNeverOutOfD0) {
    WDFDEVICE device = rttest::CreateDeviceOver(nullptr);
    WDFIOTARGET target = nullptr;
    ASSERT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_SUCCESS);
    UNICODE_STRING name{static_cast<USHORT>(kPath.size() * sizeof(WCHAR)), static_cast<USHORT>(kPath.size() * sizeof(WCHAR)),
                        const_cast<wchar_t*>(kPath.data())};
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    Events();
    ASSERT_EQ(WdfIoTargetOpen(target, &params), STATUS_SUCCESS);
    EXPECT_EQ(Write(target), STATUS_SUCCESS);
    EXPECT_EQ(Events(), (std::vector<std::string>{"transfer"})) << "no power state is told";
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    WdfIoTargetClose(target);
}

}  // namespace
