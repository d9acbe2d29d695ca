// Driver entry, device creation and driver unload: what the device is created with, and the
// failures that stop or do not stop it.
#include <cstring>
#include <string>
#include <vector>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "control/control.h"
#include "driver/driver.h"
#include "platform/device_info.h"
#include "tests/support/pnp_fixture.h"

namespace pdctest {
namespace {

using platform::pnp::Caller;
using platform::pnp::InterfaceHandle;

// Counts by prefix: rfind(..., 0) looks only at position 0, and the comparison adds 0 or 1. The
// space after the kind keeps a longer kind name that begins with the same letters out of the
// count.
size_t LiveOfKind(const std::string& kind) {
    size_t count = 0;
    for (const std::string& object : platform::DescribeLiveObjects()) count += object.rfind(kind + " ", 0) == 0;
    return count;
}

bool AllZero(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Adds nothing to PnpTest but a suite name. Where a test arms a failure with FailCall for a call
// made while the device is added, it calls Load() first and Add() after.
class DeviceCreationTest : public PnpTest {};

TEST_F(DeviceCreationTest, DeviceIsCreatedWithItsCallbacksStateInterfaceAndPolicy) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // Drops what loading recorded, so the exact comparisons below see only what adding the device
    // did.
    ClearObservations();
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtDeviceAdd"}));
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"TavikUcmCxCDCreateDevice,Enter\r\n"}));

    platform::DeviceInfo info = platform::GetDeviceInfo(Device());
    // A protected DACL: full access for the system (SY) and the built-in administrators (BA), with
    // no entry for anyone else. The last test of the file sees its effect when an ordinary user
    // opens the interface.
    EXPECT_EQ(info.Sddl, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");

    // The null comparisons matter as much as the others: a callback newly registered by the driver
    // fails here until this list is changed with it.
    ASSERT_TRUE(info.PnpCallbacksSet);
    const WDF_PNPPOWER_EVENT_CALLBACKS& cb = info.PnpPower;
    EXPECT_EQ(cb.Size, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    EXPECT_EQ(cb.EvtDeviceD0Entry, &EvtDeviceD0Entry);
    EXPECT_EQ(cb.EvtDeviceD0EntryPostInterruptsEnabled, nullptr);
    EXPECT_EQ(cb.EvtDeviceD0Exit, &EvtDeviceD0Exit);
    EXPECT_EQ(cb.EvtDeviceD0ExitPreInterruptsDisabled, nullptr);
    EXPECT_EQ(cb.EvtDevicePrepareHardware, &EvtPrepareHardware);
    EXPECT_EQ(cb.EvtDeviceReleaseHardware, &EvtReleaseHardware);
    EXPECT_EQ(cb.EvtDeviceSelfManagedIoCleanup, &EvtDeviceSelfManagedIoCleanup);
    EXPECT_EQ(cb.EvtDeviceSelfManagedIoFlush, nullptr);
    EXPECT_EQ(cb.EvtDeviceSelfManagedIoInit, &EvtDeviceSelfManagedIoInit);
    EXPECT_EQ(cb.EvtDeviceSelfManagedIoSuspend, nullptr);
    EXPECT_EQ(cb.EvtDeviceSelfManagedIoRestart, nullptr);
    EXPECT_EQ(cb.EvtDeviceSurpriseRemoval, nullptr);
    EXPECT_EQ(cb.EvtDeviceQueryRemove, nullptr);
    EXPECT_EQ(cb.EvtDeviceQueryStop, &EvtDeviceQueryStop);
    EXPECT_EQ(cb.EvtDeviceUsageNotification, nullptr);
    EXPECT_EQ(cb.EvtDeviceRelationsQuery, nullptr);
    EXPECT_EQ(cb.EvtDeviceUsageNotificationEx, nullptr);

    ASSERT_TRUE(info.State.has_value());
    EXPECT_EQ(info.State->Size, sizeof(WDF_DEVICE_STATE));
    // WdfFalse states outright that the device may be disabled; the remaining states must stay at
    // the framework's default.
    EXPECT_EQ(info.State->NotDisableable, WdfFalse);
    for (WDF_TRI_STATE s : {info.State->Disabled, info.State->DontDisplayInUI, info.State->Failed, info.State->Removed,
                            info.State->ResourcesChanged, info.State->AssignedToGuest})
        EXPECT_EQ(s, WdfUseDefault);

    ASSERT_EQ(info.Interfaces.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(info.Interfaces[0], ControlInterfaceGuid));
    EXPECT_EQ(info.InterfaceReferences, (std::vector<std::u16string>{u""}));
    EXPECT_EQ(LiveOfKind("WDFQUEUE"), 1u);

    ASSERT_TRUE(info.Idle.has_value());
    const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& idle = *info.Idle;
    EXPECT_EQ(idle.Size, sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS));
    EXPECT_EQ(idle.IdleCaps, IdleCannotWakeFromS0);
    EXPECT_EQ(idle.DxState, PowerDeviceD3);
    // In milliseconds, so 100 seconds. With the system-managed timeout type checked below, the
    // system decides when the device is idle, not this value.
    EXPECT_EQ(idle.IdleTimeout, 100000u);
    EXPECT_EQ(idle.UserControlOfIdleSettings, IdleAllowUserControl);
    // The settings are assigned but idle power-down is switched off.
    EXPECT_EQ(idle.Enabled, WdfFalse);
    EXPECT_EQ(idle.PowerUpIdleDeviceOnSystemWake, WdfTrue);
    EXPECT_EQ(idle.IdleTimeoutType, SystemManagedIdleTimeout);
    EXPECT_EQ(idle.ExcludeD3Cold, WdfUseDefault);

    PDEVICE_CONTEXT context = Context();
    EXPECT_EQ(context->Device, Device());
    // The same 80 bytes that the refused query below must leave all zero.
    EXPECT_EQ(context->BusInterface.Header.Size, 80);
    EXPECT_EQ(context->BusInterface.Header.Version, 1);
    EXPECT_EQ(acpi_->InterfaceReferences(), 1u);
    // Adding the device builds no connectors and no work item, and does not publish the context:
    // GetCurrentContext() is still null here, while the lifecycle test finds it set once the
    // device has started.
    EXPECT_EQ(context->Connectors, nullptr);
    EXPECT_EQ(context->WorkItem, nullptr);
    EXPECT_EQ(context->ConnectorCount, 0);
    EXPECT_TRUE(platform::ucm::DeviceInitialized(Device()));
    EXPECT_EQ(GetCurrentContext(), nullptr);

    // Removal gives the bus interface back.
    host_->Remove();
    EXPECT_EQ(acpi_->InterfaceReferences(), 0u);
}

// The bus interface is optional: a refusal costs one trace message, and the device is still added
// and started.
TEST_F(DeviceCreationTest, RefusedBusInterfaceLeavesItAllZeroAndTheDeviceAdded) {
    acpi_->SetBusInterfacePresent(false);
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_TRUE(AllZero(&Context()->BusInterface, 80));
    EXPECT_EQ(TracesContaining("bus interface query").size(), 1u);
    EXPECT_EQ(Start(), STATUS_SUCCESS);
}

// The queue depends on the interface: when the interface cannot be created, no queue is made
// either, yet adding the device still succeeds.
TEST_F(DeviceCreationTest, FailedInterfaceCreationLeavesNeitherInterfaceNorQueue) {
    ASSERT_NO_FATAL_FAILURE(Load());
    platform::FailCall("WdfDeviceCreateDeviceInterface", STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_TRUE(platform::GetDeviceInfo(Device()).Interfaces.empty());
    EXPECT_EQ(LiveOfKind("WDFQUEUE"), 0u);
    InterfaceHandle handle = InterfaceHandle::Invalid;
    // An administrator would be let in, so this status comes from the missing interface and not
    // from the access check.
    EXPECT_EQ(platform::pnp::OpenInterface(ControlInterfaceGuid, Caller::Administrator, &handle),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The device works without them.
    EXPECT_EQ(Start(), STATUS_SUCCESS);
}

TEST_F(DeviceCreationTest, FailedQueueCreationLeavesTheInterfaceWithoutAQueue) {
    ASSERT_NO_FATAL_FAILURE(Load());
    platform::FailCall("WdfIoQueueCreate", STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_EQ(TracesContaining("WdfIoQueueCreate failed, status 0xC000009A").size(), 1u);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    InterfaceHandle handle = Open();
    UCHAR port = 0;
    PORT_STATUS_RECORD record{};
    ULONG_PTR information = 0;
    // The lifecycle test gets 7 bytes back for the same well-formed request, so the refusal here
    // comes from there being no queue to take it.
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, IOCTL_PORT_STATUS, &port, 1, &record, sizeof(record), &information),
              STATUS_INVALID_DEVICE_REQUEST);
    platform::pnp::CloseInterface(handle);
}

TEST_F(DeviceCreationTest, FailedIdleSettingsLeaveTheDeviceAddedWithoutThem) {
    ASSERT_NO_FATAL_FAILURE(Load());
    platform::FailCall("WdfDeviceAssignS0IdleSettings", STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_FALSE(platform::GetDeviceInfo(Device()).Idle.has_value());
    // Counted by flag and level, not by text, so the message may be reworded but must stay a
    // single error under TRACE_POWER.
    size_t onPowerFlag = 0;
    for (const auto& message : platform::trace::Messages())
        onPowerFlag += message.Flag == TRACE_POWER && message.Level == TRACE_LEVEL_ERROR;
    EXPECT_EQ(onPowerFlag, 1u);
}

struct AddFailureCase {
    const char* Name;
    const char* Operation;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const AddFailureCase& c, std::ostream* os) { *os << c.Name; }

// PnpTest already brings in ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AddFailureTest : public PnpTest, public ::testing::WithParamInterface<AddFailureCase> {};

TEST_P(AddFailureTest, DeviceIsNotAdded) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // A status unlike the one the other tests inject, so the next line shows that the driver hands
    // back the failing call's own status.
    platform::FailCall(GetParam().Operation, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(host_->AddDevice(acpi_.get()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Device(), nullptr);
    // In the UcmInitializeDevice case the device object already exists when the call fails, so it
    // must be deleted again.
    EXPECT_EQ(LiveOfKind("WDFDEVICE"), 0u);
    // Nothing holds the bus interface of a device that was not added.
    EXPECT_EQ(acpi_->InterfaceReferences(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, AddFailureTest,
                         ::testing::Values(AddFailureCase{"Security", "WdfDeviceInitAssignSDDLString"},
                                           AddFailureCase{"DeviceCreate", "WdfDeviceCreate"},
                                           AddFailureCase{"ConnectorManager", "UcmInitializeDevice"}),
                         [](const ::testing::TestParamInfo<AddFailureCase>& info) { return std::string(info.param.Name); });

// Without a driver object there is no EvtDriverCleanup to stop tracing, so DriverEntry has to do
// it before it returns the failure.
TEST_F(DeviceCreationTest, FailedDriverCreationStopsTracingAtOnce) {
    platform::FailCall("WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host_->LoadDriver(DriverEntry), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"DriverEntry=0xC000009A"}));
    EXPECT_FALSE(platform::trace::ProviderRegistered(TraceControlGuid));
}

TEST_F(DeviceCreationTest, UnloadRunsTheDriverCleanupWhichStopsTracing) {
    ASSERT_NO_FATAL_FAILURE(Load());
    EXPECT_TRUE(platform::trace::ProviderRegistered(TraceControlGuid));
    ASSERT_NO_FATAL_FAILURE(Add());
    ClearObservations();
    host_->Unload();
    // The device was added but never started, so no D0 exit or hardware release runs, unlike in
    // the lifecycle test. The self-managed I/O cleanup still does, and the driver's cleanup comes
    // last.
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtDeviceSelfManagedIoCleanup", "EvtDriverCleanup"}));
    EXPECT_FALSE(platform::trace::ProviderRegistered(TraceControlGuid));
}

TEST_F(DeviceCreationTest, OnlyTheSystemAndAdministratorsMayOpenTheInterface) {
    // The device is started first, so the refusal at the end is about the caller and not about an
    // interface that is not there.
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    for (Caller caller : {Caller::System, Caller::Administrator}) {
        InterfaceHandle handle = InterfaceHandle::Invalid;
        EXPECT_EQ(platform::pnp::OpenInterface(ControlInterfaceGuid, caller, &handle), STATUS_SUCCESS);
        platform::pnp::CloseInterface(handle);
    }
    InterfaceHandle handle = InterfaceHandle::Invalid;
    EXPECT_EQ(platform::pnp::OpenInterface(ControlInterfaceGuid, Caller::User, &handle), STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace pdctest
