// Structures shared by the stand-in's implementation files. Not for driver code.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices.h"
#include "platform/object.h"
#include "platform/runtime.h"

namespace platform::detail {

struct Driver : Object {
    Driver() : Object(Kind::Driver) {}
    PDRIVER_OBJECT WdmDriver = nullptr;
    WDF_DRIVER_CONFIG Config{};
};

struct Queue;
struct Interrupt;

// What the driver set on a device-init before WdfDeviceCreate consumed it.
struct DeviceInitData {
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPower{};
    bool PnpPowerSet = false;
    std::u16string Sddl;      // empty: none assigned
    LowerDevice* Lower = nullptr;  // the driver below the device (default I/O target)
    bool Consumed = false;
};

struct Device : Object {
    Device() : Object(Kind::Device) { frameworkOwned = true; }
    DeviceInitData Init;
    WDF_DEVICE_STATE State{};
    bool StateSet = false;
    std::vector<GUID> Interfaces;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS IdleSettings{};
    bool IdleSettingsAssigned = false;
    std::vector<Queue*> Queues;
    std::vector<Interrupt*> Interrupts;
    Object* DefaultTarget = nullptr;  // created with the device
    std::atomic<bool> InD0{false};
    // Set for a device that a PnP host drives; a device made without one (tests that build
    // parts by hand) counts as in D0 and powered for ever.
    std::atomic<bool> HostManaged{false};
    // The driver may reach the hardware: in prepare-hardware, from the start of D0 entry until
    // D0 exit returns, and in release-hardware. The verifier reports a transfer or a
    // connector-manager report outside (runtime.h, "Device power").
    std::atomic<bool> HardwareAccess{true};
    // The hardware has power: from the start until D0 exit of a power-down returns, or for a
    // stop or a removal until release-hardware returns (the bus powers the device off only once
    // its driver let go of it); again from D0 entry on. The connections the device holds open
    // are told each change (I2cDevice::DevicePowerChanged).
    std::atomic<bool> HardwarePowered{true};
};

}  // namespace platform::detail

// Created by the PnP host for EvtDriverDeviceAdd; consumed by WdfDeviceCreate.
struct WDFDEVICE_INIT {
    platform::detail::DeviceInitData Data;
};

namespace platform::detail {

// The event loop's entry points for the rest of the stand-in. In deterministic mode each
// posted job waits for RunOnce; in threaded mode the matching thread runs it.
enum class Lane { Interrupt, WorkItem, ConnectorManager };

// Marks the calls into the driver that an outside event caused (CurrentStimulus); an inner
// scope inside one keeps the outer stimulus.
class StimulusScope {
public:
    explicit StimulusScope(StimulusKind kind, uint32_t detail = 0);
    ~StimulusScope();
    StimulusScope(const StimulusScope&) = delete;
    StimulusScope& operator=(const StimulusScope&) = delete;

private:
    bool outer_;
};
void Post(Lane lane, std::function<void()> job);
// Interrupt lines call this when their level may have changed.
void InterruptLineChanged();

// Framework timers (timer.cpp). Unlike the simulated-hardware timers of ScheduleAt, these call
// into the driver, so they never fire from inside a clock advance: deterministic RunOnce runs
// the earliest due one (hardware or framework) when no lane job or interrupt is pending, and
// moves the clock to it; in threaded mode the timer thread hands a due one to the work-item
// thread. Cancel is true when the entry was still waiting.
struct FrameworkTimerKey {
    uint64_t DueUs = 0;
    uint64_t Seq = 0;
};
// keep: held until fn has run (or the timer was cancelled), for what fn refers to.
FrameworkTimerKey ScheduleFrameworkTimer(uint64_t dueUs, std::function<void()> fn, std::shared_ptr<void> keep = nullptr);
bool CancelFrameworkTimer(const FrameworkTimerKey& key);

}  // namespace platform::detail

namespace platform::detail {

// Every part of the stand-in that keeps state registers a hook that Reset runs after all
// objects were deleted.
void AddResetHook(std::function<void()> hook);

// A named point at which a test may hold the thread that reaches it (runtime.h, hold::).
void HoldPoint(const char* point);

// Creates the default I/O target of a new device, answered by the device's LowerDevice (or
// by STATUS_NOT_SUPPORTED when it has none). Child of the device, owned by the framework.
Object* CreateDefaultIoTarget(Device* device);

// Sets the device's HardwarePowered and tells every connection that its open remote targets
// use (iotarget.cpp; the PnP host calls it).
void SetHardwarePowered(Device* device, bool powered);
// The device at or above the object (null when none).
Device* DeviceObjectOf(const Object* object);
// The verifier's check of a driver call that reaches the hardware or the connector manager on
// behalf of the device: a misuse when a PnP host drives the device and it is out of D0.
inline bool OutOfD0(const Device* device) {
    return device != nullptr && device->HostManaged.load(std::memory_order_relaxed) && !device->HardwareAccess.load();
}
void ReportOutOfD0(const Device* device, const char* api, const std::string& what);

}  // namespace platform::detail

namespace platform::detail {

// Consulted at the start of every operation that can fail: the injected status, or
// STATUS_SUCCESS when none is due. Rules armed by FailCall are counted, so that the common
// case - nothing armed - is one load; the rules themselves are looked up under their lock.
// A rule armed by another thread is seen once that thread's FailCall is ordered before the
// call by whatever started the call (a thread start, a queued job, a lock).
extern std::atomic<size_t> gFailuresArmed;
NTSTATUS ArmedFailure(const char* operation);
inline NTSTATUS InjectedFailure(const char* operation) {
    if (gFailuresArmed.load(std::memory_order_relaxed) == 0) return STATUS_SUCCESS;
    return ArmedFailure(operation);
}

}  // namespace platform::detail

namespace platform::detail {

// The interrupt objects' side of the event loop (interrupt.cpp). ServiceAssertedInterrupt
// runs the service routine of the first connected, unmasked interrupt (in creation order)
// whose line is asserted, once, and is false when there is none; InterruptPending tells
// whether there is one without running anything.
bool ServiceAssertedInterrupt();
bool InterruptPending();
// The handle of one of a device's interrupts (Device::Interrupts), for ConnectInterrupt.
WDFINTERRUPT InterruptHandle(const Interrupt* interrupt);

}  // namespace platform::detail

namespace platform::detail {

// DbgPrint's way into the debug-text sink: the format as the driver passed it and the text
// it produced.
void RecordDebugText(const char* format, std::string_view text);

}  // namespace platform::detail

namespace platform::detail {

// The queues' side of the PnP host (queue.cpp; pnp.cpp calls them). A device is known to
// OpenInterface from DeviceAdded until DeviceRemoved. QueuesPowerUp presents the requests held
// while the device was not in D0; QueuesPowerDown stops presenting and calls EvtIoStop with
// the action for every request the driver holds, reporting each call to `record`, and waits
// until each was completed or acknowledged. QueuesRemove cancels the requests still held and
// reports every presented request that was never completed.
void DeviceAdded(Device* device);
void DeviceRemoved(Device* device);
void QueuesPowerUp(Device* device);
void QueuesPowerDown(Device* device, ULONG action, const std::function<void(const char* callback)>& record);
void QueuesRemove(Device* device);

}  // namespace platform::detail

namespace platform::detail {

// The resource lists' side of WdfInterruptCreate (reslist.cpp): empty when the raw and the
// translated descriptor are the same position of the raw and the translated list of one of
// the device's starts, else what is wrong with them. Descriptors of no start's list are
// accepted while the device has no start's lists (tests that build interrupts by hand).
std::string CheckInterruptResources(const Object* device, const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw,
                                    const CM_PARTIAL_RESOURCE_DESCRIPTOR* translated);

}  // namespace platform::detail
