#include "chip/chip.h"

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
static FAST_MUTEX ChipLock;

PDEVICE_CONTEXT GetCurrentContext() {
    return DriverState.CurrentContext;
}

void SetCurrentContext(PDEVICE_CONTEXT Context) {
    DriverState.CurrentContext = Context;
}

void DriverStateInitialize() {
    DriverState.CurrentContext = nullptr;
    for (UCHAR& b : DriverState.ConfigBytes) b = 0xFF;
    DriverState.EventPort = 0xFF;
    for (UCHAR& b : DriverState.RxHeader) b = 0;
    for (UCHAR& b : DriverState.Command) b = 0;
    for (UCHAR& b : DriverState.RxData) b = 0;
    DriverState.PendingCaps = 0;
    DriverState.HoldPowerDown = 0;
    ExInitializeFastMutex(&ChipLock);
}

void ChipLockAcquire() {
    ExAcquireFastMutex(&ChipLock);
}

void ChipLockRelease() {
    ExReleaseFastMutex(&ChipLock);
}
