/*
 * Pins down the driver's shared structures, first at compile time and then at run time. The static
 * assertions fix the types of the listed fields and their order relative to their neighbours, so a
 * careless edit stops the build. The tests then cover the values DriverStateInitialize() must
 * restore, the driver-wide context pointer, the context types registered with the framework, the
 * zero-filled start of a device context and the chip lock being free after events have been
 * handled.
 */
#include <cstddef>
#include <type_traits>

#include "tests/support/fixture.h"

namespace pdctest {
namespace {

// Fields in the order the structures define them, with their types.
#define FIELD_TYPE(S, F, T) static_assert(std::is_same_v<decltype(S::F), T>, #S "." #F)
// Strictly less, and only relative: padding or a new field between A and B still passes, while
// swapping them does not. A run of these over neighbouring pairs fixes the whole order.
#define FIELD_ORDER(S, A, B) static_assert(offsetof(S, A) < offsetof(S, B), #S ": " #A " before " #B)

// The connection id is held as two 32-bit halves, low half first.
FIELD_TYPE(I2C_TARGET_SLOT, ConnectionIdLow, ULONG);
FIELD_TYPE(I2C_TARGET_SLOT, ConnectionIdHigh, ULONG);
FIELD_TYPE(I2C_TARGET_SLOT, IoTarget, WDFIOTARGET);
FIELD_TYPE(I2C_TARGET_SLOT, ConnectionKind, ULONG);
FIELD_TYPE(I2C_TARGET_SLOT, Device, WDFDEVICE);
FIELD_ORDER(I2C_TARGET_SLOT, ConnectionIdLow, ConnectionIdHigh);
FIELD_ORDER(I2C_TARGET_SLOT, ConnectionIdHigh, IoTarget);
FIELD_ORDER(I2C_TARGET_SLOT, IoTarget, ConnectionKind);
FIELD_ORDER(I2C_TARGET_SLOT, ConnectionKind, Device);

FIELD_TYPE(INTERRUPT_SLOT, InterruptHandle, WDFINTERRUPT);
FIELD_TYPE(INTERRUPT_SLOT, EvtInterruptIsr, PFN_WDF_INTERRUPT_ISR);
FIELD_TYPE(INTERRUPT_SLOT, EvtInterruptDpc, PFN_WDF_INTERRUPT_DPC);
FIELD_TYPE(INTERRUPT_SLOT, Device, WDFDEVICE);
FIELD_TYPE(INTERRUPT_SLOT, PassiveHandling, UCHAR);
FIELD_ORDER(INTERRUPT_SLOT, InterruptHandle, EvtInterruptIsr);
FIELD_ORDER(INTERRUPT_SLOT, EvtInterruptIsr, EvtInterruptDpc);
FIELD_ORDER(INTERRUPT_SLOT, EvtInterruptDpc, Device);
FIELD_ORDER(INTERRUPT_SLOT, Device, PassiveHandling);

// Array bounds are part of the type, so changing the 8 slots fails the build; the transfer
// functions accept target indexes 0 to 7 to match.
FIELD_TYPE(PORT_CONTEXT, Targets, I2C_TARGET_SLOT[8]);
FIELD_TYPE(PORT_CONTEXT, Interrupt, INTERRUPT_SLOT);
FIELD_TYPE(PORT_CONTEXT, I2cMemory, WDFMEMORY);
FIELD_TYPE(PORT_CONTEXT, PortMode, UCHAR);
FIELD_TYPE(PORT_CONTEXT, I2cRequests, WDFREQUEST[4][8]);
FIELD_TYPE(PORT_CONTEXT, Rdo, ULONG);
// A standard USB Power Delivery message carries at most seven 32-bit data objects.
FIELD_TYPE(PORT_CONTEXT, SourcePdos, ULONG[7]);
FIELD_TYPE(PORT_CONTEXT, SourcePdoCount, UCHAR);
FIELD_TYPE(PORT_CONTEXT, SourceCapsReported, UCHAR);
FIELD_TYPE(PORT_CONTEXT, PartnerPdos, ULONG[7]);
FIELD_TYPE(PORT_CONTEXT, PartnerPdoCount, UCHAR);
FIELD_TYPE(PORT_CONTEXT, PartnerCapsReported, UCHAR);
FIELD_TYPE(PORT_CONTEXT, Attached, UCHAR);
FIELD_TYPE(PORT_CONTEXT, DataRole, UCHAR);
FIELD_TYPE(PORT_CONTEXT, PowerRole, UCHAR);
FIELD_TYPE(PORT_CONTEXT, ChargeVoltage, UCHAR);
FIELD_TYPE(PORT_CONTEXT, ChargeCurrent, UCHAR);
// Wider than the two figures it is derived from, because the result can reach 650.
FIELD_TYPE(PORT_CONTEXT, ChargePower, ULONG);
FIELD_TYPE(PORT_CONTEXT, LinkError, UCHAR);
FIELD_TYPE(PORT_CONTEXT, PdNegotiationFailed, UCHAR);
FIELD_TYPE(PORT_CONTEXT, ChargingState, UCHAR);
FIELD_TYPE(PORT_CONTEXT, ContractReported, UCHAR);
FIELD_TYPE(PORT_CONTEXT, StatusReserved, UCHAR);
FIELD_TYPE(PORT_CONTEXT, PdContract, UCHAR);
// Every field from Targets to PdContract typed above is a link in this chain, so moving one means
// changing the links on both sides.
FIELD_ORDER(PORT_CONTEXT, Targets, Interrupt);
FIELD_ORDER(PORT_CONTEXT, Interrupt, I2cMemory);
FIELD_ORDER(PORT_CONTEXT, I2cMemory, PortMode);
FIELD_ORDER(PORT_CONTEXT, PortMode, I2cRequests);
FIELD_ORDER(PORT_CONTEXT, I2cRequests, Rdo);
FIELD_ORDER(PORT_CONTEXT, Rdo, SourcePdos);
FIELD_ORDER(PORT_CONTEXT, SourcePdos, SourcePdoCount);
FIELD_ORDER(PORT_CONTEXT, SourcePdoCount, SourceCapsReported);
FIELD_ORDER(PORT_CONTEXT, SourceCapsReported, PartnerPdos);
FIELD_ORDER(PORT_CONTEXT, PartnerPdos, PartnerPdoCount);
FIELD_ORDER(PORT_CONTEXT, PartnerPdoCount, PartnerCapsReported);
FIELD_ORDER(PORT_CONTEXT, PartnerCapsReported, Attached);
FIELD_ORDER(PORT_CONTEXT, Attached, DataRole);
FIELD_ORDER(PORT_CONTEXT, DataRole, PowerRole);
FIELD_ORDER(PORT_CONTEXT, PowerRole, ChargeVoltage);
FIELD_ORDER(PORT_CONTEXT, ChargeVoltage, ChargeCurrent);
FIELD_ORDER(PORT_CONTEXT, ChargeCurrent, ChargePower);
FIELD_ORDER(PORT_CONTEXT, ChargePower, LinkError);
FIELD_ORDER(PORT_CONTEXT, LinkError, PdNegotiationFailed);
FIELD_ORDER(PORT_CONTEXT, PdNegotiationFailed, ChargingState);
FIELD_ORDER(PORT_CONTEXT, ChargingState, ContractReported);
FIELD_ORDER(PORT_CONTEXT, ContractReported, StatusReserved);
FIELD_ORDER(PORT_CONTEXT, StatusReserved, PdContract);

FIELD_TYPE(DEVICE_CONTEXT, Device, WDFDEVICE);
// Exactly two records, which makes 2 the first port index to be refused.
FIELD_TYPE(DEVICE_CONTEXT, Port, PORT_CONTEXT[2]);
FIELD_TYPE(DEVICE_CONTEXT, ConnectorCount, UCHAR);
FIELD_TYPE(DEVICE_CONTEXT, ControllerVariant, UCHAR);
FIELD_TYPE(DEVICE_CONTEXT, Connectors, WDFCOLLECTION);
FIELD_TYPE(DEVICE_CONTEXT, WorkItem, WDFWORKITEM);
FIELD_ORDER(DEVICE_CONTEXT, Device, BusInterface);
FIELD_ORDER(DEVICE_CONTEXT, BusInterface, Port);
FIELD_ORDER(DEVICE_CONTEXT, Port, ConnectorCount);
FIELD_ORDER(DEVICE_CONTEXT, ConnectorCount, ControllerVariant);
FIELD_ORDER(DEVICE_CONTEXT, ControllerVariant, Connectors);
FIELD_ORDER(DEVICE_CONTEXT, Connectors, WorkItem);
// BusInterface has no type check above, so its size in bytes is fixed instead. sizeof may name a
// member without an object.
static_assert(sizeof(DEVICE_CONTEXT::BusInterface) == 80);

FIELD_TYPE(WORKITEM_CONTEXT, Device, WDFDEVICE);
FIELD_TYPE(CONNECTOR_CONTEXT, Record, CONNECTOR_RECORD*);

FIELD_TYPE(DRIVER_STATE, CurrentContext, PDEVICE_CONTEXT);
FIELD_TYPE(DRIVER_STATE, ConfigBytes, UCHAR[3]);
FIELD_TYPE(DRIVER_STATE, EventPort, UCHAR);
FIELD_TYPE(DRIVER_STATE, RxHeader, UCHAR[4]);
FIELD_TYPE(DRIVER_STATE, Command, UCHAR[8]);
FIELD_TYPE(DRIVER_STATE, RxData, UCHAR[32]);
FIELD_TYPE(DRIVER_STATE, PendingCaps, UCHAR);
FIELD_TYPE(DRIVER_STATE, HoldPowerDown, UCHAR);
FIELD_ORDER(DRIVER_STATE, CurrentContext, ConfigBytes);
FIELD_ORDER(DRIVER_STATE, ConfigBytes, EventPort);
FIELD_ORDER(DRIVER_STATE, EventPort, RxHeader);
FIELD_ORDER(DRIVER_STATE, RxHeader, Command);
FIELD_ORDER(DRIVER_STATE, Command, RxData);
FIELD_ORDER(DRIVER_STATE, RxData, PendingCaps);
FIELD_ORDER(DRIVER_STATE, PendingCaps, HoldPowerDown);

FIELD_TYPE(CONNECTOR_RECORD, Device, WDFDEVICE);
FIELD_TYPE(CONNECTOR_RECORD, ConnectorId, ULONGLONG);
FIELD_TYPE(CONNECTOR_RECORD, Index, ULONG);
FIELD_TYPE(CONNECTOR_RECORD, UcmConnector, UCMCONNECTOR);
FIELD_ORDER(CONNECTOR_RECORD, Device, ConnectorId);
FIELD_ORDER(CONNECTOR_RECORD, ConnectorId, Index);
FIELD_ORDER(CONNECTOR_RECORD, Index, UcmConnector);

// Uses EXPECT so that one run lists every wrong field. The config bytes and EventPort start at
// 0xFF, so zeroing the structure is not enough to restore it.
void ExpectLoadTimeValues(const DRIVER_STATE& s) {
    EXPECT_EQ(s.CurrentContext, nullptr);
    EXPECT_EQ(s.ConfigBytes[0], 0xFF);
    EXPECT_EQ(s.ConfigBytes[1], 0xFF);
    EXPECT_EQ(s.ConfigBytes[2], 0xFF);
    EXPECT_EQ(s.EventPort, 0xFF);
    for (UCHAR b : s.RxHeader) EXPECT_EQ(b, 0);
    for (UCHAR b : s.Command) EXPECT_EQ(b, 0);
    for (UCHAR b : s.RxData) EXPECT_EQ(b, 0);
    EXPECT_EQ(s.PendingCaps, 0);
    EXPECT_EQ(s.HoldPowerDown, 0);
}

// Spoils each field first. In RxHeader, Command and RxData it is the last element that is changed,
// so a reset that stops short of the end is caught.
TEST(DriverStateTest, InitializeRestoresTheLoadTimeValues) {
    DriverState.CurrentContext = reinterpret_cast<PDEVICE_CONTEXT>(&DriverState);
    DriverState.ConfigBytes[1] = 0;
    DriverState.EventPort = 1;
    DriverState.RxHeader[3] = 9;
    DriverState.Command[7] = 9;
    DriverState.RxData[31] = 9;
    DriverState.PendingCaps = 3;
    DriverState.HoldPowerDown = 1;

    DriverStateInitialize();

    ExpectLoadTimeValues(DriverState);
}

// Setter, getter and the DriverState field must all refer to one variable.
TEST(DriverStateTest, CurrentContextIsTheOneDriverWidePointer) {
    DriverStateInitialize();
    DEVICE_CONTEXT context{};
    EXPECT_EQ(GetCurrentContext(), nullptr);
    SetCurrentContext(&context);
    EXPECT_EQ(GetCurrentContext(), &context);
    EXPECT_EQ(DriverState.CurrentContext, &context);
    // Needed before the test returns: context lives on this stack frame, and the global pointer
    // would otherwise outlast it.
    SetCurrentContext(nullptr);
    EXPECT_EQ(GetCurrentContext(), nullptr);
}

// WDF describes a context type by its name and size; the size tells the framework how much to
// allocate for each object, so it has to follow the structure.
TEST(DriverStateTest, ContextTypesAreDeclaredByTheirNames) {
    EXPECT_STREQ(WDF_GET_CONTEXT_TYPE_INFO(DEVICE_CONTEXT)->ContextName, "DEVICE_CONTEXT");
    EXPECT_EQ(WDF_GET_CONTEXT_TYPE_INFO(DEVICE_CONTEXT)->ContextSize, sizeof(DEVICE_CONTEXT));
    EXPECT_STREQ(WDF_GET_CONTEXT_TYPE_INFO(WORKITEM_CONTEXT)->ContextName, "WORKITEM_CONTEXT");
    EXPECT_EQ(WDF_GET_CONTEXT_TYPE_INFO(WORKITEM_CONTEXT)->ContextSize, sizeof(WORKITEM_CONTEXT));
    EXPECT_STREQ(WDF_GET_CONTEXT_TYPE_INFO(CONNECTOR_CONTEXT)->ContextName, "CONNECTOR_CONTEXT");
    EXPECT_EQ(WDF_GET_CONTEXT_TYPE_INFO(CONNECTOR_CONTEXT)->ContextSize, sizeof(CONNECTOR_CONTEXT));
}

// These tests need a device and a chip; the DriverStateTest ones above work on the global state
// and type data alone.
class DeviceStateTest : public DeviceTest {};

TEST_F(DeviceStateTest, FreshDeviceContextIsZeroFilled) {
    // A second device shows the framework's zero-filled allocation before anyone writes it.
    WDFDEVICE other = platform::CreateTestDevice(driver_, WDF_GET_CONTEXT_TYPE_INFO(DEVICE_CONTEXT));
    // Read as raw bytes, so padding and fields added later are covered without being named.
    const auto* bytes = reinterpret_cast<const UCHAR*>(WdfObjectGetTypedContext(other, DEVICE_CONTEXT));
    ASSERT_NE(bytes, nullptr);
    for (size_t i = 0; i < sizeof(DEVICE_CONTEXT); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    platform::RemoveTestDevice(other);
}

// Sends an alert through and runs the work item, then takes the lock from the test thread. The
// lock must have been released on each of those paths, or the next entry point could not get in.
TEST_F(DeviceStateTest, ChipLockIsFreeBetweenEntryPoints) {
    chip_->RaiseAlert(0x44);
    Settle();
    RunWorkItem();
    // Held by nobody now: this thread takes and gives it back.
    ChipLockAcquire();
    ChipLockRelease();
    // Checked last, so it also covers the acquire and release just made.
    EXPECT_TRUE(platform::VerifierViolations().empty());
}

}  // namespace
}  // namespace pdctest
