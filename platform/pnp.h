// The PnP and power host of the stand-in: it loads a driver and drives its device through
// add, start, power changes and removal the way the framework does, one callback at a time,
// and it lets a caller open the device's interface and send I/O controls to its default queue.
// For tests and tools; never included by driver code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/wdf.h"

namespace platform::pnp {

using DriverEntryFn = PDRIVER_INITIALIZE;

// The hardware resources of a start, as the raw and the translated resource list carry them.
struct ResourceSet {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Raw, Translated;
};

// One connection resource (class and type as the descriptor carries them) and one interrupt.
CM_PARTIAL_RESOURCE_DESCRIPTOR ConnectionResource(uint64_t connectionId, UCHAR connectionClass = CM_RESOURCE_CONNECTION_CLASS_SERIAL,
                                                  UCHAR connectionType = CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C);
// The interrupt as the translated list carries it: level and vector `vector`, processor 0.
CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG vector);

// The raw form of a translated descriptor. An interrupt is on its bus-relative line, level and
// vector both kRawInterruptLineOffset above the translated vector, on any processor; a raw
// vector is never an interrupt line of the stand-in. Other descriptors are the same in both.
inline constexpr ULONG kRawInterruptLineOffset = 0x100;
CM_PARTIAL_RESOURCE_DESCRIPTOR RawResource(const CM_PARTIAL_RESOURCE_DESCRIPTOR& translated);

// The translated descriptors and the raw list made from them, position by position.
ResourceSet Resources(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated);

// Eight I2C connection resources (class serial, type I2C) with the given IDs, then one
// interrupt with the vector, as Resources makes them.
ResourceSet DefaultResources(const std::array<uint64_t, 8>& connectionIds, ULONG vector);

// A framework resource list (framework-owned, child of the device) over the descriptors; for
// tests that call the connection walk directly. It belongs to no start.
WDFCMRESLIST CreateResourceList(WDFDEVICE device, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors);

// A start's raw and translated lists, as the host hands them to prepare-hardware. An interrupt
// created from them must be given descriptor i of the raw list and descriptor i of the
// translated one; WdfInterruptCreate refuses anything else (also a descriptor that is not one
// of the device's lists' while the device has them).
struct ResourceLists {
    WDFCMRESLIST Raw = nullptr;
    WDFCMRESLIST Translated = nullptr;
};
ResourceLists CreateResourceLists(WDFDEVICE device, const ResourceSet& resources);

// One callback the host made: its name ("DriverEntry", "EvtDeviceAdd", "EvtPrepareHardware",
// "EvtDeviceD0Entry", "EvtDeviceSelfManagedIoInit", "EvtIoStop", "EvtDeviceD0Exit",
// "EvtDeviceQueryStop", "EvtReleaseHardware", "EvtDeviceSelfManagedIoCleanup",
// "EvtDriverCleanup", ...), its result (STATUS_SUCCESS for callbacks without one) and the
// time it returned.
struct CallbackRecord {
    uint64_t TimeUs = 0;
    std::string Callback;
    NTSTATUS Status = STATUS_SUCCESS;
};

// Drives one driver with one device. Callbacks run on the calling thread, each attributed to
// the device; in deterministic mode the caller runs the event loop afterwards (the work that
// D0 entry queues, interrupts).
class Host {
public:
    Host();
    ~Host();  // removes the device and unloads the driver when they are still there
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Calls the driver entry with a driver object and the registry path.
    NTSTATUS LoadDriver(DriverEntryFn entry,
                        const char16_t* registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pdc");
    // Builds a device init whose driver below is `lower` and calls the add-device callback;
    // on success the callback must have created the device.
    NTSTATUS AddDevice(LowerDevice* lower);
    // Prepare-hardware with a raw and a translated resource list, D0 entry, the device's
    // interrupts connected, self-managed I/O init (restart after a Stop); stops at the first
    // failure. On success the device is in D0 and the requests held by its queue are presented.
    NTSTATUS Start(const ResourceSet& resources);
    // Leaves D0: stops the requests the driver holds (EvtIoStop with the suspend action; in
    // threaded mode it waits until each was completed or acknowledged), disconnects the
    // interrupts, D0 exit with the target state.
    NTSTATUS PowerDown(WDF_POWER_DEVICE_STATE target = WdfPowerDeviceD3);
    // Back to D0: D0 entry, interrupts connected, held requests presented.
    NTSTATUS PowerUp();
    // Asks whether the device may be stopped (a driver without the callback: success).
    NTSTATUS QueryStop();
    // Stops the device for a new start (as after an accepted query-stop): leaves D0 when in it
    // and releases the hardware; the device stays and Start may run again.
    NTSTATUS Stop();
    // Orderly removal: leaves D0 when in it (final; EvtIoStop with the purge action), releases
    // the hardware when prepare-hardware ran (a failed one included), self-managed I/O
    // cleanup, cancels the requests still held, deletes the device's tree and reports every
    // object that outlives it. Requests the driver never completed are verifier violations.
    void Remove();
    // Removes the device when it is still there, then deletes the driver object (its cleanup
    // callback runs).
    void Unload();

    WDFDEVICE Device() const;
    WDFDRIVER Driver() const;
    bool InD0() const;
    const std::vector<CallbackRecord>& Callbacks() const;
    void ClearCallbacks();
    // Called with each record as it is made (the simulator shows them live).
    void SetListener(std::function<void(const CallbackRecord&)> listener);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// ---- The device interface as a caller sees it -----------------------------------------------

// Who opens the interface; the device's security descriptor decides who may.
enum class Caller { System, Administrator, User };

enum class InterfaceHandle : uint64_t { Invalid = 0 };

// Opens the interface of the class on the first device added by a host that registered it
// (STATUS_OBJECT_NAME_NOT_FOUND when none did). With a security descriptor on the device,
// only a caller that an allow entry grants read and write access may open it
// (STATUS_ACCESS_DENIED otherwise); a device without one may be opened by everyone.
NTSTATUS OpenInterface(const GUID& interfaceClass, Caller caller, InterfaceHandle* handle);
void CloseInterface(InterfaceHandle handle);

struct IoResult {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    std::vector<uint8_t> Output;  // the bytes that came back into the caller's output buffer
};

// Sends a device I/O control with buffered I/O on the handle and returns its request id; the
// request goes to the device's default queue (held there while a power-managed queue's device
// is not in D0). In threaded mode it is presented on the calling thread.
uint64_t Submit(InterfaceHandle handle, ULONG code, const void* input, size_t inputLength, size_t outputLength);
// Requests presented to the driver by the device's queues and not completed yet.
size_t PresentedRequests(WDFDEVICE device);
// The result of a submitted request once it was completed; nullopt while it is pending.
std::optional<IoResult> Result(uint64_t requestId);
// Tells the listener the request id of each result as it is set, on the thread that completes
// the request and with the stand-in's request lock held: the listener notes the id and returns,
// and takes the result with Result() later. Null removes it; a reset removes it too.
void SetCompletionListener(std::function<void(uint64_t requestId)> listener);

// Synchronous form. Threaded mode waits for the completion. Deterministic mode returns
// STATUS_PENDING when the request is still pending after it was submitted (held, or kept by
// the driver); its result then comes from Result(*requestId). A device without a default
// queue: STATUS_INVALID_DEVICE_REQUEST; a device that was removed: STATUS_NO_SUCH_DEVICE; a
// handle that is not open: STATUS_INVALID_HANDLE.
NTSTATUS DeviceIoControl(InterfaceHandle handle, ULONG code, const void* input, size_t inputLength, void* output,
                         size_t outputLength, ULONG_PTR* information, uint64_t* requestId = nullptr);

}  // namespace platform::pnp
