// Framework interrupt objects and the stand-in's interrupt lines. An interrupt is serviced
// while it is connected, not masked and its level-sensitive line is asserted: by RunOnce in
// deterministic mode, by the interrupt thread in threaded mode. Its service routine runs with
// the interrupt's own lock held, so two calls never overlap.
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/lockcheck.h"
#include "platform/runtime.h"

namespace platform::detail {

// An interrupt is found through the registry, which holds it from WdfInterruptCreate until
// OnDelete. Connecting it and raising the line registered for its vector make FirstPending pick
// it. ServiceAssertedInterrupt then runs the service routine, which may queue the deferred routine
// that RunDpc runs later. Both raise inUse while they run, and disconnecting or deleting waits for
// that count to reach 0.
struct Interrupt : Object {
    Interrupt() : Object(Kind::Interrupt) { frameworkOwned = true; }
    void OnDelete() override;

    WDF_INTERRUPT_CONFIG config{};
    Device* device = nullptr;
    // Kept apart from vector because 0 is a usable vector number and cannot stand for "none".
    bool hasVector = false;
    ULONG vector = 0;
    std::mutex lock;  // held around every call of the service routine

    // Guarded by the registry's mutex.
    bool connected = false;
    bool masked = false;     // an interrupt storm was detected since the last connect
    bool inService = false;  // the service routine is running
    // Set from the queueing until RunDpc starts the routine, not until it ends, so a request made
    // while the routine runs queues another run.
    bool dpcQueued = false;
    int inUse = 0;           // service or deferred routines running
    uint32_t stillAsserted = 0;  // consecutive calls after which the line stayed asserted
    InterruptStats stats;
};

namespace {

struct Registry {
    std::mutex m;
    std::condition_variable cv;  // signalled when a routine ends
    std::vector<Interrupt*> all;  // in creation order
    std::map<ULONG, InterruptLine*> lines;
    uint32_t stormLimit = 1000;
};

// The registry is allocated once and not destroyed, so it can be used during static initialization
// and by threads still running at exit.
Registry& Reg() {
    static Registry* registry = new Registry();
    return *registry;
}

// The interrupt whose service or deferred routine is running on this thread.
thread_local const Interrupt* tServicing = nullptr;

// Constructing the one static instance registers the hook at program start. The hook only drops
// pointers: the registry owns neither the interrupts nor the lines.
struct ResetInterrupts {
    ResetInterrupts() {
        AddResetHook([] {
            Registry& r = Reg();
            std::lock_guard<std::mutex> guard(r.m);
            r.all.clear();
            r.lines.clear();
            r.stormLimit = 1000;
        });
    }
} resetInterrupts;

// Under the registry's mutex: the line of the interrupt, if one is registered for its vector.
InterruptLine* LineOf(Registry& r, const Interrupt* interrupt) {
    if (!interrupt->hasVector) return nullptr;
    auto it = r.lines.find(interrupt->vector);
    return it != r.lines.end() ? it->second : nullptr;
}

// Under the registry's mutex: the first interrupt that wants its service routine run.
Interrupt* FirstPending(Registry& r) {
    // Creation order is also the priority: while an earlier interrupt stays eligible and its line
    // asserted, later ones are not returned. Skipping those in service keeps a second thread from
    // entering the same service routine. Asserted is called with the registry's mutex held, so a
    // line must not call back into the registry from it.
    for (Interrupt* interrupt : r.all) {
        if (!interrupt->connected || interrupt->masked || interrupt->inService) continue;
        InterruptLine* line = LineOf(r, interrupt);
        if (line == nullptr) continue;
        if (!line->Asserted()) {
            // Seeing the line low ends the run of consecutive calls, even if it went low between
            // two services and is high again by the next one.
            interrupt->stillAsserted = 0;
            continue;
        }
        return interrupt;
    }
    return nullptr;
}

// Under the registry's mutex (held by lock): waits until no routine of the interrupt runs,
// unless it is this thread's own, which cannot be waited for.
void WaitUnused(Registry& r, std::unique_lock<std::mutex>& lock, Interrupt* interrupt) {
    // A routine that disconnects or deletes its own interrupt would otherwise wait for an inUse
    // count that only its own return can lower.
    if (tServicing == interrupt) return;
    // The wait releases the registry's mutex, which the ending routine needs to lower inUse. Other
    // registry state may have changed by the time this returns. A queued deferred routine counts
    // only once RunDpc has started it.
    r.cv.wait(lock, [&] { return interrupt->inUse == 0; });
}

// Takes the interrupt's id, not a pointer, because the interrupt may be deleted between the
// queueing and this call; a search of the registry then finds nothing and the job ends quietly.
void RunDpc(uint64_t id) {
    Registry& r = Reg();
    Interrupt* interrupt = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.m);
        for (Interrupt* i : r.all) {
            if (i->id == id) {
                interrupt = i;
                break;
            }
        }
        if (interrupt == nullptr) return;  // deleted while the routine was queued
        interrupt->dpcQueued = false;
        // Raised under the same hold of the mutex as the search, so a deletion either removes the
        // interrupt before it is found or waits for this routine to end.
        ++interrupt->inUse;
    }
    {
        DeviceScope scope(DeviceOf(interrupt));
        StimulusScope stimulus(StimulusKind::Interrupt);
        CallbackLockScope locks("EvtInterruptDpc");
        CallbackIrqlScope irql("EvtInterruptDpc", DISPATCH_LEVEL, interrupt);
        // The previous value is restored afterwards, so that a routine run from inside another
        // leaves the outer one marked as this thread's own.
        const Interrupt* outer = tServicing;
        tServicing = interrupt;
        interrupt->config.EvtInterruptDpc(HandleAs<WDFINTERRUPT>(interrupt), HandleAs<WDFOBJECT>(interrupt->device));
        tServicing = outer;
    }
    std::lock_guard<std::mutex> guard(r.m);
    --interrupt->inUse;
    r.cv.notify_all();
}

Interrupt* ResolveInterrupt(WDFINTERRUPT handle, const char* api) {
    return ResolveAs<Interrupt>(handle, Kind::Interrupt, api);
}

}  // namespace

// Taking the interrupt off the registry comes before the wait, so no new routine can start on it
// while the running ones finish. Only then does it leave its device's list.
void Interrupt::OnDelete() {
    Registry& r = Reg();
    {
        std::unique_lock<std::mutex> lock(r.m);
        for (auto it = r.all.begin(); it != r.all.end(); ++it) {
            if (*it == this) {
                r.all.erase(it);
                break;
            }
        }
        connected = false;
        WaitUnused(r, lock, this);
    }
    if (device != nullptr) {
        auto& list = device->Interrupts;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == this) {
                list.erase(it);
                break;
            }
        }
    }
}

// Works in three steps: pick and mark the interrupt under the registry's mutex, run the routine
// without that mutex, then take it again to record the result. The routine can therefore call
// WdfInterruptQueueDpcForIsr, which locks the same mutex. The result is true once a routine ran,
// even if it did not claim the interrupt.
bool ServiceAssertedInterrupt() {
    Registry& r = Reg();
    Interrupt* interrupt = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.m);
        interrupt = FirstPending(r);
        if (interrupt == nullptr) return false;
        interrupt->inService = true;
        ++interrupt->inUse;
    }
    BOOLEAN claimed = FALSE;
    {
        std::lock_guard<std::mutex> held(interrupt->lock);
        DeviceScope scope(DeviceOf(interrupt));
        StimulusScope stimulus(StimulusKind::Interrupt);
        CallbackLockScope locks("EvtInterruptIsr");
        // A passive-level interrupt's routine is run as code that may wait; others run at device
        // level.
        CallbackIrqlScope irql("EvtInterruptIsr", interrupt->config.PassiveHandling ? PASSIVE_LEVEL : kDeviceIrql,
                               interrupt);
        const Interrupt* outer = tServicing;
        tServicing = interrupt;
        claimed = interrupt->config.EvtInterruptIsr(HandleAs<WDFINTERRUPT>(interrupt), 0);
        tServicing = outer;
    }
    std::string storm;
    {
        std::lock_guard<std::mutex> guard(r.m);
        interrupt->inService = false;
        ++interrupt->stats.IsrCalls;
        if (claimed) ++interrupt->stats.Claimed;
        // The line is looked up again because it may have been replaced or unregistered while the
        // routine ran; no line counts as low.
        InterruptLine* line = LineOf(r, interrupt);
        if (line != nullptr && line->Asserted()) {
            ++interrupt->stillAsserted;
            // With the limit at 1000, calls 1 to 999 that leave the line high only count up; the
            // 1000th masks the interrupt, and FirstPending passes over it until a reconnect. One
            // low reading in between starts the count again from 0.
            if (r.stormLimit != 0 && interrupt->stillAsserted >= r.stormLimit && !interrupt->masked) {
                interrupt->masked = true;
                interrupt->stats.StormDetected = true;
                storm = "interrupt storm on " + interrupt->Describe() + ": the service routine ran " +
                        std::to_string(interrupt->stillAsserted) + " times and the line never went low";
                interrupt->stillAsserted = 0;
            }
        } else {
            interrupt->stillAsserted = 0;
        }
        --interrupt->inUse;
        r.cv.notify_all();
    }
    // Reported after the mutex is released, so that handling the report cannot block on the
    // registry.
    if (!storm.empty()) Violation(storm);
    return true;
}

bool InterruptPending() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.m);
    // This runs no routine, but FirstPending still clears the storm count of a connected interrupt
    // whose line it finds low.
    return FirstPending(r) != nullptr;
}

WDFINTERRUPT InterruptHandle(const Interrupt* interrupt) { return HandleAs<WDFINTERRUPT>(interrupt); }

}  // namespace platform::detail

namespace platform {

using namespace detail;

// The registry keeps the bare pointer and reads the line through it, so a line must be
// unregistered, by passing null for its vector, before it is destroyed. Interrupts created with
// the same vector share one line.
void RegisterInterruptLine(ULONG vector, InterruptLine* line) {
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> guard(r.m);
        if (line != nullptr)
            r.lines[vector] = line;
        else
            r.lines.erase(vector);
    }
    if (line == nullptr) return;
    // Called without the registry's mutex, which is not recursive: a listener or event loop that
    // looks for pending interrupts on this thread would otherwise deadlock.
    line->SetListener([] { InterruptLineChanged(); });
    InterruptLineChanged();  // the line may already be asserted
}

void ConnectInterrupt(WDFINTERRUPT interrupt) {
    Interrupt* object = ResolveInterrupt(interrupt, "ConnectInterrupt");
    if (object == nullptr) return;
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> guard(r.m);
        // A masked interrupt stays masked until it is disconnected and connected again.
        if (!object->connected) {
            object->connected = true;
            object->masked = false;
            object->stillAsserted = 0;
        }
    }
    // The line may have been asserted before the connect, in which case no later change of level
    // would announce it.
    InterruptLineChanged();
}

void DisconnectInterrupt(WDFINTERRUPT interrupt) {
    Interrupt* object = ResolveInterrupt(interrupt, "DisconnectInterrupt");
    if (object == nullptr) return;
    Registry& r = Reg();
    std::unique_lock<std::mutex> lock(r.m);
    object->connected = false;
    // Once disconnected, no routine of the interrupt is still running.
    WaitUnused(r, lock, object);
}

// 0 turns storm detection off.
void SetInterruptStormLimit(uint32_t calls) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.m);
    // Counts already running are kept. An interrupt at 50 calls when the limit becomes 10 is
    // masked after its next call that leaves the line high.
    r.stormLimit = calls;
}

InterruptStats GetInterruptStats(WDFINTERRUPT interrupt) {
    Interrupt* object = ResolveInterrupt(interrupt, "GetInterruptStats");
    if (object == nullptr) return {};
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.m);
    // A copy taken under the mutex, so its fields belong together. Reconnecting does not clear
    // them: StormDetected stays set after the mask is lifted.
    return object->stats;
}

}  // namespace platform

using namespace platform::detail;

void WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG Config, PFN_WDF_INTERRUPT_ISR EvtInterruptIsr,
                               PFN_WDF_INTERRUPT_DPC EvtInterruptDpc) {
    std::memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(WDF_INTERRUPT_CONFIG);
    Config->EvtInterruptIsr = EvtInterruptIsr;
    Config->EvtInterruptDpc = EvtInterruptDpc;
    // Set explicitly because the zero left by memset means WdfFalse, not the default.
    Config->ShareVector = WdfUseDefault;
    Config->ReportInactiveOnPowerDown = WdfUseDefault;
}

namespace {

NTSTATUS Refuse(const std::string& problem) {
    Violation("WdfInterruptCreate: " + problem);
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT* Interrupt) {
    // An injected failure returns before the output handle is touched; the failures after the null
    // check leave it null.
    NTSTATUS status = InjectedFailure("WdfInterruptCreate");
    if (!NT_SUCCESS(status)) return status;
    if (Interrupt == nullptr) return Refuse("the WDFINTERRUPT output pointer is null");
    *Interrupt = nullptr;
    // The types are written with their namespace here because the parameters Device and Interrupt
    // hide their names.
    auto* device = ResolveAs<platform::detail::Device>(Device, Kind::Device, "WdfInterruptCreate");
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    const WDF_INTERRUPT_CONFIG* config = Configuration;
    if (config == nullptr) return Refuse("the WDF_INTERRUPT_CONFIG pointer is null");
    if (config->Size != sizeof(WDF_INTERRUPT_CONFIG))
        return Refuse("WDF_INTERRUPT_CONFIG has Size " + std::to_string(config->Size) + ", expected " +
                      std::to_string(sizeof(WDF_INTERRUPT_CONFIG)) +
                      " (not initialized with WDF_INTERRUPT_CONFIG_INIT?)");
    if (config->EvtInterruptIsr == nullptr) return Refuse("WDF_INTERRUPT_CONFIG.EvtInterruptIsr is null");
    if (config->PassiveHandling) {
        if (config->EvtInterruptDpc != nullptr)
            return Refuse("a passive-level interrupt (PassiveHandling TRUE) takes no EvtInterruptDpc: its service "
                          "routine already runs at passive level");
        if (config->SpinLock != nullptr)
            return Refuse("a passive-level interrupt (PassiveHandling TRUE) is synchronized by a wait lock, not a "
                          "spin lock");
    } else if (config->WaitLock != nullptr) {
        return Refuse("only a passive-level interrupt (PassiveHandling TRUE) takes a WaitLock");
    }
    if (config->WaitLock != nullptr && ResolveOptional(config->WaitLock, Kind::WaitLock, "WdfInterruptCreate") == nullptr)
        return STATUS_INVALID_HANDLE;
    // Each side tells whether one pointer is null, so the check fails when exactly one is given.
    // Giving neither is allowed and creates an interrupt without a vector, which no line can
    // trigger.
    if ((config->InterruptRaw == nullptr) != (config->InterruptTranslated == nullptr))
        return Refuse("InterruptRaw and InterruptTranslated must be given together");
    // Checked before the vector is read below, since that member of the descriptor's union is
    // meaningful only for an interrupt resource.
    if (config->InterruptTranslated != nullptr && config->InterruptTranslated->Type != CmResourceTypeInterrupt)
        return Refuse("InterruptTranslated is a resource of type " +
                      std::to_string(config->InterruptTranslated->Type) + ", not an interrupt resource");
    if (config->InterruptTranslated != nullptr) {
        std::string problem = CheckInterruptResources(device, config->InterruptRaw, config->InterruptTranslated);
        if (!problem.empty()) return Refuse(problem);
    }
    if (Attributes != nullptr && Attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) &&
        Attributes->ParentObject != nullptr && Attributes->ParentObject != reinterpret_cast<WDFOBJECT>(Device))
        return Refuse("the parent of an interrupt is always its device; ParentObject names another object");

    auto* interrupt = new platform::detail::Interrupt();
    // Copied, so the caller's configuration may go out of scope after the call.
    interrupt->config = *config;
    interrupt->device = device;
    if (config->InterruptTranslated != nullptr) {
        interrupt->hasVector = true;
        interrupt->vector = config->InterruptTranslated->u.Interrupt.Vector;
    }
    status = Register(interrupt, Attributes, device);  // reports bad attributes and frees the object
    if (!NT_SUCCESS(status)) return status;
    // The interrupt joins the two lists only after Register succeeded, so a failed creation leaves
    // no pointer to the freed object. It starts disconnected and is not serviced until
    // ConnectInterrupt.
    device->Interrupts.push_back(interrupt);
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> guard(r.m);
        r.all.push_back(interrupt);
    }
    *Interrupt = HandleAs<WDFINTERRUPT>(interrupt);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
    auto* interrupt = ResolveInterrupt(Interrupt, "WdfInterruptGetDevice");
    if (interrupt == nullptr) return nullptr;
    return HandleAs<WDFDEVICE>(interrupt->device);
}

// Requests are merged while one is waiting: two calls before RunDpc starts return TRUE then FALSE
// and give one run of the deferred routine.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
    auto* interrupt = ResolveInterrupt(Interrupt, "WdfInterruptQueueDpcForIsr");
    if (interrupt == nullptr) return FALSE;
    if (interrupt->config.EvtInterruptDpc == nullptr) {
        Violation("WdfInterruptQueueDpcForIsr: " + interrupt->Describe() + " has no EvtInterruptDpc");
        return FALSE;
    }
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> guard(r.m);
        if (interrupt->dpcQueued) return FALSE;
        interrupt->dpcQueued = true;
    }
    uint64_t id = interrupt->id;
    Post(Lane::Interrupt, [id] { RunDpc(id); });
    return TRUE;
}
