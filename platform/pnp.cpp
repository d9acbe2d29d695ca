// The PnP and power host: loads a driver and takes its device through add, start, power
// changes, stop and removal, one callback at a time, the way the framework orders them.
#include "platform/pnp.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/lockcheck.h"
#include "platform/runtime.h"

namespace platform::pnp {

struct Host::State {
    DRIVER_OBJECT WdmDriver{};
    std::wstring RegistryPath;  // as the driver sees it
    UNICODE_STRING RegistryPathString{};
    detail::Driver* DriverObj = nullptr;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP DriverCleanup = nullptr;
    detail::Device* Dev = nullptr;
    uint64_t DeviceId = 0;
    bool Prepared = false;     // prepare-hardware ran since the last release
    // Interrupt objects the driver created in prepare-hardware: the framework deletes them
    // after release-hardware, so that the next start creates them afresh.
    std::vector<WDFINTERRUPT> PreparedInterrupts;
    bool IoStarted = false;    // self-managed I/O init ran
    bool IoSuspended = false;  // self-managed I/O suspended and not restarted
    // Passed to the next D0 entry as the previous state: D3Final on a first start, D3 on the start
    // after a Stop.
    WDF_POWER_DEVICE_STATE LastTarget = WdfPowerDeviceD3Final;
    WDFCMRESLIST Raw = nullptr;
    WDFCMRESLIST Translated = nullptr;
    // Handles connected by ConnectInterrupts and not yet disconnected; DisconnectInterrupts works
    // from this list, not from the device's.
    std::vector<WDFINTERRUPT> Connected;
    std::vector<CallbackRecord> Records;
    std::function<void(const CallbackRecord&)> Listener;

    void Record(const char* callback, NTSTATUS status) {
        CallbackRecord record{NowUs(), callback, status};
        Records.push_back(record);
        // The listener gets a reference to the stored element, which holds only until Records
        // grows or is cleared.
        if (Listener) Listener(Records.back());
    }

    // Runs one callback attributed to the device (0: none yet) and records its result.
    template <class F>
    NTSTATUS Call(const char* callback, F&& fn) {
        NTSTATUS status;
        {
            detail::DeviceScope scope(DeviceId);
            // Detail 1: release-hardware, whose reset of the ports reaches the chip.
            detail::StimulusScope stimulus(StimulusKind::Pnp, std::string_view(callback) == "EvtReleaseHardware" ? 1 : 0);
            detail::CallbackLockScope locks(callback);
            // PnP and power callbacks, the driver entry and add-device run at passive level.
            detail::CallbackIrqlScope irql(callback, PASSIVE_LEVEL);
            status = fn();
        }
        Record(callback, status);
        return status;
    }
    template <class F>
    void CallVoid(const char* callback, F&& fn) {
        Call(callback, [&] {
            fn();
            return STATUS_SUCCESS;
        });
    }

    // Needs a device. The reference points into the device object, so it must not be used once
    // that is deleted.
    const WDF_PNPPOWER_EVENT_CALLBACKS& Callbacks() const { return Dev->Init.PnpPower; }
    WDFDEVICE Handle() const { return detail::HandleAs<WDFDEVICE>(Dev); }

    // Drops pointers and handles without deleting anything, because the reset deletes the objects
    // itself. Records and Listener are kept.
    void Forget() {
        DriverObj = nullptr;
        DriverCleanup = nullptr;
        Dev = nullptr;
        DeviceId = 0;
        Prepared = IoStarted = IoSuspended = false;
        LastTarget = WdfPowerDeviceD3Final;
        Raw = Translated = nullptr;
        Connected.clear();
        PreparedInterrupts.clear();
    }

    void DeleteResourceLists() {
        for (WDFCMRESLIST* list : {&Raw, &Translated}) {
            // Resolve reports a violation for a null handle, so an empty slot has to be skipped
            // first.
            if (*list == nullptr) continue;
            if (detail::Object* object = detail::Resolve(*list, detail::Kind::CmResList, "PnP host"))
                detail::Delete(object);
            *list = nullptr;
        }
    }

    void ConnectInterrupts() {
        for (const detail::Interrupt* interrupt : Dev->Interrupts) {
            WDFINTERRUPT handle = detail::InterruptHandle(interrupt);
            // Keeps each handle in the list at most once, so that it is also disconnected once.
            if (std::find(Connected.begin(), Connected.end(), handle) != Connected.end()) continue;
            platform::ConnectInterrupt(handle);
            Connected.push_back(handle);
        }
    }

    void DisconnectInterrupts() {
        for (WDFINTERRUPT handle : Connected) platform::DisconnectInterrupt(handle);
        Connected.clear();
    }

    // D0 entry, the interrupts connected, then the callback that wants them connected. The
    // hardware has power again from the start of D0 entry.
    NTSTATUS EnterD0(WDF_POWER_DEVICE_STATE previous) {
        const auto& cb = Callbacks();
        NTSTATUS status = STATUS_SUCCESS;
        Dev->HardwareAccess = true;
        if (!Dev->HardwarePowered.load()) detail::SetHardwarePowered(Dev, true);
        if (cb.EvtDeviceD0Entry != nullptr) {
            status = Call("EvtDeviceD0Entry", [&] { return cb.EvtDeviceD0Entry(Handle(), previous); });
            if (!NT_SUCCESS(status)) return status;
        }
        Dev->InD0 = true;
        ConnectInterrupts();
        if (cb.EvtDeviceD0EntryPostInterruptsEnabled != nullptr) {
            status = Call("EvtDeviceD0EntryPostInterruptsEnabled",
                          [&] { return cb.EvtDeviceD0EntryPostInterruptsEnabled(Handle(), previous); });
        }
        return status;
    }

    // Self-managed I/O started (first time) or restarted, then the queue presents what it held.
    NTSTATUS ResumeIo() {
        const auto& cb = Callbacks();
        NTSTATUS status = STATUS_SUCCESS;
        // IoStarted outlives PowerDown and Stop and is cleared by Remove or a reset. Start,
        // PowerDown, PowerUp, Stop, Start therefore gives init, suspend, restart, suspend,
        // restart. It is set before the callback, so an init that failed also counts as started.
        if (!IoStarted) {
            IoStarted = true;
            if (cb.EvtDeviceSelfManagedIoInit != nullptr)
                status = Call("EvtDeviceSelfManagedIoInit", [&] { return cb.EvtDeviceSelfManagedIoInit(Handle()); });
        } else if (IoSuspended && cb.EvtDeviceSelfManagedIoRestart != nullptr) {
            status = Call("EvtDeviceSelfManagedIoRestart", [&] { return cb.EvtDeviceSelfManagedIoRestart(Handle()); });
        }
        // Cleared even when the restart failed, so that the next LeaveD0 suspends again.
        IoSuspended = false;
        // After a failure the queues are not powered up, and the requests they hold stay held.
        if (!NT_SUCCESS(status)) return status;
        detail::QueuesPowerUp(Dev);
        return STATUS_SUCCESS;
    }

    // Self-managed I/O suspended, the driver's requests stopped, the interrupts disconnected,
    // D0 exit. The device counts as out of D0 whatever the callbacks return. Its hardware loses
    // power as D0 exit returns, unless release-hardware follows (a stop or a removal): the bus
    // powers the device off only once its driver let go of it.
    NTSTATUS LeaveD0(WDF_POWER_DEVICE_STATE target, ULONG stopAction, bool releaseFollows) {
        const auto& cb = Callbacks();
        if (IoStarted && !IoSuspended) {
            IoSuspended = true;
            if (cb.EvtDeviceSelfManagedIoSuspend != nullptr)
                Call("EvtDeviceSelfManagedIoSuspend", [&] { return cb.EvtDeviceSelfManagedIoSuspend(Handle()); });
        }
        detail::QueuesPowerDown(Dev, stopAction, [this](const char* callback) { Record(callback, STATUS_SUCCESS); });
        if (cb.EvtDeviceD0ExitPreInterruptsDisabled != nullptr)
            Call("EvtDeviceD0ExitPreInterruptsDisabled",
                 [&] { return cb.EvtDeviceD0ExitPreInterruptsDisabled(Handle(), target); });
        DisconnectInterrupts();
        NTSTATUS status = STATUS_SUCCESS;
        if (cb.EvtDeviceD0Exit != nullptr)
            status = Call("EvtDeviceD0Exit", [&] { return cb.EvtDeviceD0Exit(Handle(), target); });
        Dev->InD0 = false;
        Dev->HardwareAccess = false;
        if (!releaseFollows) detail::SetHardwarePowered(Dev, false);
        LastTarget = target;
        return status;
    }

    // Release-hardware may still reach the hardware it gives back; after it, the hardware has
    // no power until the next start.
    void ReleaseHardware() {
        const auto& cb = Callbacks();
        Dev->HardwareAccess = true;
        if (cb.EvtDeviceReleaseHardware != nullptr)
            Call("EvtReleaseHardware", [&] { return cb.EvtDeviceReleaseHardware(Handle(), Translated); });
        Dev->HardwareAccess = false;
        if (Dev->HardwarePowered.load()) detail::SetHardwarePowered(Dev, false);
        Prepared = false;
        DeleteResourceLists();
        for (WDFINTERRUPT handle : PreparedInterrupts)
            if (detail::Object* interrupt = detail::ResolveOptional(handle, detail::Kind::Interrupt, "release-hardware"))
                detail::Delete(interrupt);
        PreparedInterrupts.clear();
    }
};

namespace {

// Hosts alive, so that a Reset (which deletes every object) makes them forget theirs.
struct HostRegistry {
    // Guards Hosts, which constructors, destructors and the reset hook all touch.
    std::mutex Lock;
    std::set<Host::State*> Hosts;
};

HostRegistry& Registry() {
    // Built once, on first use, which also registers the reset hook exactly once. The registry is
    // never freed, so a host destroyed late in process exit can still unregister. The hook calls
    // Registry() again and so must not run before this initializer has returned.
    static HostRegistry* registry = [] {
        auto* r = new HostRegistry();
        detail::AddResetHook([] {
            auto& reg = Registry();
            std::lock_guard<std::mutex> guard(reg.Lock);
            for (Host::State* state : reg.Hosts) state->Forget();
        });
        return r;
    }();
    return *registry;
}

// The driver object's cleanup runs inside its deletion; the host records it on the way.
thread_local Host::State* tUnloading = nullptr;

void DriverCleanupTrampoline(WDFOBJECT object) {
    // A cleanup callback receives only the object, so the host comes through the thread-local that
    // Unload sets around the deletion. This relies on the cleanup running on the thread that
    // called Delete.
    Host::State* state = tUnloading;
    if (state == nullptr || state->DriverCleanup == nullptr) return;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = state->DriverCleanup;
    state->CallVoid("EvtDriverCleanup", [&] { cleanup(object); });
}

// Ids of the live device objects. The framework knows the device an add-device callback
// created from its own books; the stand-in finds it as the device that was not there before.
std::set<uint64_t> LiveDeviceIds() {
    std::set<uint64_t> ids;
    // Matches descriptions by their leading text: "WDFDEVICE #12" has the prefix "WDFDEVICE #",
    // and the rest parses to 12. A change to the description format would break this lookup.
    const std::string prefix = std::string(detail::KindName(detail::Kind::Device)) + " #";
    for (const std::string& text : detail::DescribeLive())
        if (text.compare(0, prefix.size(), prefix) == 0) ids.insert(std::stoull(text.substr(prefix.size())));
    return ids;
}

detail::Device* DeviceById(uint64_t id) {
    // Relies on a handle's value being the object's id. Resolve checks the kind before the cast
    // and reports a violation if the id is not a live device.
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    return static_cast<detail::Device*>(detail::Resolve(handle, detail::Kind::Device, "PnP host"));
}

}  // namespace

Host::Host() : state_(std::make_unique<State>()) {
    auto& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    // The state is on the heap, so the registered address stays valid until the destructor erases
    // it.
    reg.Hosts.insert(state_.get());
}

Host::~Host() {
    // Driver callbacks run in these two calls, so the registry lock is taken only afterwards; a
    // reset from such a callback needs the same lock.
    Remove();
    Unload();
    auto& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    reg.Hosts.erase(state_.get());
}

NTSTATUS Host::LoadDriver(DriverEntryFn entry, const char16_t* registryPath) {
    State& s = *state_;
    if (s.DriverObj != nullptr || entry == nullptr) return STATUS_INVALID_DEVICE_STATE;
    s.WdmDriver = DRIVER_OBJECT{};
    s.WdmDriver.Size = sizeof(DRIVER_OBJECT);
    s.RegistryPath.clear();
    for (const char16_t* c = registryPath; c != nullptr && *c != 0; ++c) s.RegistryPath.push_back(static_cast<WCHAR>(*c));
    s.RegistryPathString.Length = static_cast<USHORT>(s.RegistryPath.size() * sizeof(WCHAR));
    s.RegistryPathString.MaximumLength = static_cast<USHORT>(s.RegistryPathString.Length + sizeof(WCHAR));
    s.RegistryPathString.Buffer = s.RegistryPath.data();
    NTSTATUS status = s.Call("DriverEntry", [&] { return entry(&s.WdmDriver, &s.RegistryPathString); });
    if (!NT_SUCCESS(status)) return status;
    detail::Object* driver = detail::DriverObject();
    if (driver == nullptr || driver->kind != detail::Kind::Driver) {
        detail::Violation("DriverEntry returned success without creating the framework driver object (WdfDriverCreate)");
        return STATUS_INVALID_DEVICE_STATE;
    }
    s.DriverObj = static_cast<detail::Driver*>(driver);
    return status;
}

NTSTATUS Host::AddDevice(LowerDevice* lower) {
    State& s = *state_;
    if (s.DriverObj == nullptr || s.Dev != nullptr) return STATUS_INVALID_DEVICE_STATE;
    PFN_WDF_DRIVER_DEVICE_ADD add = s.DriverObj->Config.EvtDriverDeviceAdd;
    if (add == nullptr) return STATUS_NOT_SUPPORTED;
    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->Data.Lower = lower;
    std::set<uint64_t> before = LiveDeviceIds();
    WDFDRIVER driver = detail::HandleAs<WDFDRIVER>(s.DriverObj);
    NTSTATUS status = s.Call("EvtDeviceAdd", [&] { return add(driver, init.get()); });
    uint64_t created = 0;
    for (uint64_t id : LiveDeviceIds())
        if (before.count(id) == 0) {
            created = id;
            break;
        }
    if (!NT_SUCCESS(status)) {
        // The framework deletes a device whose add-device callback failed.
        if (created != 0) {
            if (detail::Device* device = DeviceById(created)) detail::Delete(device);
            detail::CheckLeaksAfterDeviceRemoval(created);
        }
        return status;
    }
    if (created == 0) {
        detail::Violation("EvtDriverDeviceAdd returned success without creating a device (WdfDeviceCreate)");
        return STATUS_INVALID_DEVICE_STATE;
    }
    s.Dev = DeviceById(created);
    s.DeviceId = created;
    // Not started: nothing may reach its hardware, which has no power yet.
    s.Dev->HostManaged = true;
    s.Dev->HardwareAccess = false;
    s.Dev->HardwarePowered = false;
    detail::DeviceAdded(s.Dev);
    return status;
}

NTSTATUS Host::Start(const ResourceSet& resources) {
    State& s = *state_;
    if (s.Dev == nullptr || s.Prepared) return STATUS_INVALID_DEVICE_STATE;
    const auto& cb = s.Callbacks();
    s.DeleteResourceLists();
    ResourceLists lists = CreateResourceLists(s.Handle(), resources);
    s.Raw = lists.Raw;
    s.Translated = lists.Translated;
    s.Prepared = true;
    // A start powers the device: prepare-hardware may reach it.
    s.Dev->HardwareAccess = true;
    detail::SetHardwarePowered(s.Dev, true);
    NTSTATUS status = STATUS_SUCCESS;
    if (cb.EvtDevicePrepareHardware != nullptr) {
        std::vector<const detail::Interrupt*> before(s.Dev->Interrupts.begin(), s.Dev->Interrupts.end());
        status = s.Call("EvtPrepareHardware", [&] { return cb.EvtDevicePrepareHardware(s.Handle(), s.Raw, s.Translated); });
        s.PreparedInterrupts.clear();
        for (const detail::Interrupt* interrupt : s.Dev->Interrupts)
            if (std::find(before.begin(), before.end(), interrupt) == before.end())
                s.PreparedInterrupts.push_back(detail::InterruptHandle(interrupt));
        if (!NT_SUCCESS(status)) {
            s.Dev->HardwareAccess = false;
            return status;
        }
    }
    status = s.EnterD0(s.LastTarget);
    if (!NT_SUCCESS(status)) {
        s.Dev->HardwareAccess = false;
        return status;
    }
    return s.ResumeIo();
}

NTSTATUS Host::PowerDown(WDF_POWER_DEVICE_STATE target) {
    State& s = *state_;
    if (s.Dev == nullptr || !s.Dev->InD0) return STATUS_INVALID_DEVICE_STATE;
    return s.LeaveD0(target, WdfRequestStopActionSuspend, false);
}

NTSTATUS Host::PowerUp() {
    State& s = *state_;
    if (s.Dev == nullptr || !s.Prepared || s.Dev->InD0) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = s.EnterD0(s.LastTarget);
    if (!NT_SUCCESS(status)) {
        s.Dev->HardwareAccess = false;
        return status;
    }
    return s.ResumeIo();
}

NTSTATUS Host::QueryStop() {
    State& s = *state_;
    if (s.Dev == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const auto& cb = s.Callbacks();
    if (cb.EvtDeviceQueryStop == nullptr) return STATUS_SUCCESS;
    // Only asks: no state changes, and calling Stop after a success is up to the caller.
    return s.Call("EvtDeviceQueryStop", [&] { return cb.EvtDeviceQueryStop(s.Handle()); });
}

NTSTATUS Host::Stop() {
    State& s = *state_;
    if (s.Dev == nullptr || !s.Prepared) return STATUS_INVALID_DEVICE_STATE;
    if (s.Dev->InD0) s.LeaveD0(WdfPowerDeviceD3, WdfRequestStopActionSuspend, true);
    s.ReleaseHardware();
    return STATUS_SUCCESS;
}

void Host::Remove() {
    State& s = *state_;
    if (s.Dev == nullptr) return;
    const auto& cb = s.Callbacks();
    // No new opens or requests from here on.
    detail::DeviceRemoved(s.Dev);
    if (s.Dev->InD0) s.LeaveD0(WdfPowerDeviceD3Final, WdfRequestStopActionPurge, s.Prepared);
    if (s.Prepared) s.ReleaseHardware();
    if (s.IoStarted && cb.EvtDeviceSelfManagedIoFlush != nullptr)
        s.CallVoid("EvtDeviceSelfManagedIoFlush", [&] { cb.EvtDeviceSelfManagedIoFlush(s.Handle()); });
    if (cb.EvtDeviceSelfManagedIoCleanup != nullptr)
        s.CallVoid("EvtDeviceSelfManagedIoCleanup", [&] { cb.EvtDeviceSelfManagedIoCleanup(s.Handle()); });
    detail::QueuesRemove(s.Dev);
    uint64_t id = s.DeviceId;
    detail::Device* device = s.Dev;
    s.Raw = s.Translated = nullptr;  // they go with the device
    detail::Delete(device);
    s.Dev = nullptr;
    s.DeviceId = 0;
    s.Prepared = s.IoStarted = s.IoSuspended = false;
    s.LastTarget = WdfPowerDeviceD3Final;
    s.Connected.clear();
    detail::CheckLeaksAfterDeviceRemoval(id);
}

void Host::Unload() {
    State& s = *state_;
    // The device goes first, as its callbacks need the driver; it also resets DeviceId to 0, so
    // the unload callbacks are attributed to no device.
    Remove();
    if (s.DriverObj == nullptr) return;
    detail::Driver* driver = s.DriverObj;
    if (driver->Config.EvtDriverUnload != nullptr) {
        PFN_WDF_DRIVER_UNLOAD unload = driver->Config.EvtDriverUnload;
        s.CallVoid("EvtDriverUnload", [&] { unload(detail::HandleAs<WDFDRIVER>(driver)); });
    }
    // The driver's own cleanup is saved and replaced just before the deletion, so that it runs
    // through the trampoline and is recorded. Without a cleanup callback nothing is swapped and no
    // record is made.
    s.DriverCleanup = driver->cleanup;
    if (s.DriverCleanup != nullptr) driver->cleanup = &DriverCleanupTrampoline;
    tUnloading = &s;
    detail::Delete(driver);
    // Cleared at once, so the trampoline cannot reach this host outside the deletion.
    tUnloading = nullptr;
    s.DriverObj = nullptr;
    s.DriverCleanup = nullptr;
}

WDFDEVICE Host::Device() const { return state_->Dev != nullptr ? state_->Handle() : nullptr; }
WDFDRIVER Host::Driver() const { return detail::HandleAs<WDFDRIVER>(state_->DriverObj); }
bool Host::InD0() const { return state_->Dev != nullptr && state_->Dev->InD0; }
// Returns the live list, not a copy: later callbacks extend it and ClearCallbacks empties it.
const std::vector<CallbackRecord>& Host::Callbacks() const { return state_->Records; }
void Host::ClearCallbacks() { state_->Records.clear(); }
// Replaces the previous listener; an empty function turns notification off.
void Host::SetListener(std::function<void(const CallbackRecord&)> listener) { state_->Listener = std::move(listener); }

}  // namespace platform::pnp
