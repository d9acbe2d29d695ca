#include "chip/chip.h"
#include "common/trace.h"
#include "mailbox/mailbox.h"

#include "state.tmh"

// The driver-wide state with its load-time values.
DRIVER_STATE DriverState = {
    nullptr,             // CurrentContext
    {0xFF, 0xFF, 0xFF},  // ConfigBytes
    0xFF,                // EventPort
    {0},                 // RxHeader
    {0},                 // Command
    {0},                 // RxData
    0,                   // PendingCaps
    0,                   // HoldPowerDown
};

// Serializes the register sequences of the chip-facing entry points. The interrupt routine,
// the D0 work item and, later, the role requests, the private register controls and
// release-hardware all run at passive level on different threads; without it their
// transfers and LinkError updates would interleave on the one set of connections.
// A kernel mutex rather than a fast mutex: its holder stays at passive level, which the
// synchronous I2C sends and the connector-manager reports made under it require.
KMUTEX ChipLock;

// The PnP callbacks set the pointer while the interrupt routine, the work item and the I/O
// controls read it on their own threads: one pointer-sized access on each side, ordered so that
// a reader that sees the pointer also sees the context it points to.
PDEVICE_CONTEXT GetCurrentContext() {
    return (PDEVICE_CONTEXT)ReadPointerAcquire((PVOID const volatile*)&DriverState.CurrentContext);
}

void SetCurrentContext(PDEVICE_CONTEXT Context) {
    WritePointerRelease((PVOID volatile*)&DriverState.CurrentContext, Context);
}

UCHAR GetHoldPowerDown() {
    return ReadUCharNoFence(&DriverState.HoldPowerDown);
}

void SetHoldPowerDown(UCHAR Value) {
    WriteUCharNoFence(&DriverState.HoldPowerDown, Value);
}

void DriverStateInitialize() {
    SetCurrentContext(nullptr);
    for (UCHAR& b : DriverState.ConfigBytes) b = 0xFF;
    DriverState.EventPort = 0xFF;
    for (UCHAR& b : DriverState.RxHeader) b = 0;
    for (UCHAR& b : DriverState.Command) b = 0;
    for (UCHAR& b : DriverState.RxData) b = 0;
    DriverState.PendingCaps = 0;
    SetHoldPowerDown(0);
    SwapStateInitialize();
    KeInitializeMutex(&ChipLock, 0);
}

_Use_decl_annotations_
void ChipLockAcquire() {
    KeWaitForSingleObject(&ChipLock, Executive, KernelMode, FALSE, nullptr);
}

_Use_decl_annotations_
void ChipLockRelease() {
    KeReleaseMutex(&ChipLock, FALSE);
}
