#include <atomic>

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
// controls read it on their own threads: one pointer-sized atomic access on each side, as a
// kernel driver gets from an aligned pointer store.
PDEVICE_CONTEXT GetCurrentContext() {
    return std::atomic_ref<PDEVICE_CONTEXT>(DriverState.CurrentContext).load(std::memory_order_acquire);
}

void SetCurrentContext(PDEVICE_CONTEXT Context) {
    std::atomic_ref<PDEVICE_CONTEXT>(DriverState.CurrentContext).store(Context, std::memory_order_release);
}

UCHAR GetHoldPowerDown() {
    return std::atomic_ref<UCHAR>(DriverState.HoldPowerDown).load(std::memory_order_relaxed);
}

void SetHoldPowerDown(UCHAR Value) {
    std::atomic_ref<UCHAR>(DriverState.HoldPowerDown).store(Value, std::memory_order_relaxed);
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
