// Framework timers: a callback that runs once per start at its due time (or every period for a
// periodic timer), from the event loop (deterministic mode, virtual time) or on the worker
// thread (threaded mode, real time).
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/lockcheck.h"
#include "platform/runtime.h"

namespace platform::detail {

namespace {

// Shared between the timer object and its scheduled entries, so that an entry that fires
// after the timer was stopped, restarted or deleted finds that out instead of a freed object.
struct TimerState : std::enable_shared_from_this<TimerState> {
    std::mutex m;
    std::condition_variable cv;
    PFN_WDF_TIMER callback = nullptr;
    WDFTIMER handle = nullptr;
    uint64_t device = 0;
    std::string name;          // "WDFTIMER #n"
    uint64_t id = 0;
    // The callback runs at DISPATCH_LEVEL unless the timer or one above it runs at passive level.
    KIRQL irql = DISPATCH_LEVEL;
    ULONG periodMs = 0;
    bool queued = false;       // started and not yet fired, stopped or deleted
    uint64_t generation = 0;   // which start the scheduled entry belongs to
    FrameworkTimerKey key;
    bool running = false;
    bool deleted = false;
    std::thread::id runner;
};

// Called with state->m held.
void Schedule(const std::shared_ptr<TimerState>& state, uint64_t dueUs);

// The loop keeps the state alive (the entry's shared reference) while this runs.
void Fire(TimerState* state, uint64_t generation) {
    {
        std::lock_guard<std::mutex> guard(state->m);
        if (state->deleted || !state->queued || state->generation != generation) return;
        if (state->periodMs != 0) {
            // A periodic timer stays queued for its next period while the callback runs, so
            // that the callback can stop or restart it.
            ++state->generation;
            Schedule(state->shared_from_this(), platform::NowUs() + static_cast<uint64_t>(state->periodMs) * 1000);
        } else {
            state->queued = false;
        }
        state->running = true;
        state->runner = std::this_thread::get_id();
    }
    {
        DeviceScope scope(state->device);
        StimulusScope stimulus(StimulusKind::Timer);
        CallbackLockScope locks("EvtTimerFunc");
        CallbackIrqlScope irql("EvtTimerFunc", state->irql, Kind::Timer, state->id);
        state->callback(state->handle);
    }
    std::lock_guard<std::mutex> guard(state->m);
    state->running = false;
    state->runner = std::thread::id();
    state->cv.notify_all();
}

// Called with state->m held.
void Schedule(const std::shared_ptr<TimerState>& state, uint64_t dueUs) {
    uint64_t generation = state->generation;
    TimerState* raw = state.get();
    state->key = ScheduleFrameworkTimer(dueUs, [raw, generation] { Fire(raw, generation); }, state);
}

// Takes a queued timer out of the loop; called with state->m held. True when it was queued.
bool Unqueue(TimerState& state) {
    if (!state.queued) return false;
    state.queued = false;
    ++state.generation;
    (void)CancelFrameworkTimer(state.key);
    return true;
}

struct Timer : Object {
    Timer() : Object(Kind::Timer), state(std::make_shared<TimerState>()) {}

    // Deleting a timer stops it and waits for a callback that is running; from that callback
    // itself the wait could never end.
    void OnDelete() override {
        std::unique_lock<std::mutex> lock(state->m);
        state->deleted = true;
        (void)Unqueue(*state);
        if (!state->running) return;
        if (state->runner == std::this_thread::get_id()) {
            lock.unlock();
            Violation(state->name + " was deleted from its own callback; deletion would wait for the callback "
                      "to end and never return (the framework would deadlock)");
            return;
        }
        state->cv.wait(lock, [&] { return !state->running; });
    }

    WDF_TIMER_CONFIG config{};
    std::shared_ptr<TimerState> state;
};

Timer* ResolveTimer(WDFTIMER handle, const char* api) { return ResolveAs<Timer>(handle, Kind::Timer, api); }

// The framework wants a timer below a device: its parent is the device or lies below one.
bool UnderDevice(const Object* object) {
    for (const Object* o = object; o != nullptr; o = o->parent)
        if (o->kind == Kind::Device) return true;
    return false;
}

}  // namespace

}  // namespace platform::detail

using namespace platform::detail;

void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc) {
    std::memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->Period = 0;
    Config->AutomaticSerialization = TRUE;
    Config->TolerableDelay = 0;
}

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer) {
    NTSTATUS status = InjectedFailure("WdfTimerCreate");
    if (!NT_SUCCESS(status)) return status;
    if (Timer == nullptr) {
        Violation("WdfTimerCreate: the WDFTIMER output pointer is null");
        return STATUS_INVALID_PARAMETER;
    }
    *Timer = nullptr;
    if (Config == nullptr) {
        Violation("WdfTimerCreate: the WDF_TIMER_CONFIG pointer is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->Size != sizeof(WDF_TIMER_CONFIG)) {
        Violation("WdfTimerCreate: WDF_TIMER_CONFIG has Size " + std::to_string(Config->Size) + ", expected " +
                  std::to_string(sizeof(WDF_TIMER_CONFIG)) + " (not initialized with WDF_TIMER_CONFIG_INIT?)");
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->EvtTimerFunc == nullptr) {
        Violation("WdfTimerCreate: WDF_TIMER_CONFIG.EvtTimerFunc is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (Attributes == nullptr || (Attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) && Attributes->ParentObject == nullptr)) {
        Violation("WdfTimerCreate: the object attributes must name a ParentObject (a WDFDEVICE or an object below one)");
        return STATUS_INVALID_PARAMETER;
    }
    if (Attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES)) {
        Object* parent = ResolveAny(Attributes->ParentObject, "WdfTimerCreate");
        if (parent == nullptr) return STATUS_INVALID_PARAMETER;
        if (!UnderDevice(parent)) {
            Violation("WdfTimerCreate: the parent of a timer must be a WDFDEVICE or an object below one, not " +
                      parent->Describe());
            return STATUS_INVALID_PARAMETER;
        }
        // A passive-level callback runs from a work item, which cannot keep a period.
        if (Attributes->ExecutionLevel == WdfExecutionLevelPassive && Config->Period != 0) {
            Violation("WdfTimerCreate: a timer with ExecutionLevel WdfExecutionLevelPassive cannot be periodic (Period " +
                      std::to_string(Config->Period) + " ms)");
            return STATUS_NOT_SUPPORTED;
        }
    }
    auto* timer = new platform::detail::Timer();
    timer->config = *Config;
    status = Register(timer, Attributes, nullptr);  // reports bad attributes and frees the timer
    if (!NT_SUCCESS(status)) return status;
    timer->state->callback = Config->EvtTimerFunc;
    timer->state->periodMs = Config->Period;
    timer->state->handle = HandleAs<WDFTIMER>(timer);
    timer->state->device = DeviceOf(timer);
    timer->state->name = timer->Describe();
    timer->state->id = timer->id;
    timer->state->irql = ExecutionLevelIrql(timer);
    *Timer = timer->state->handle;
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
    auto* timer = ResolveTimer(Timer, "WdfTimerStart");
    if (timer == nullptr) return FALSE;
    uint64_t now = platform::NowUs();
    uint64_t due = now;
    if (DueTime < 0) {
        due = now + static_cast<uint64_t>(-DueTime) / 10;
    } else if (DueTime > 0) {
        // Absolute system time, 100 ns units, on the stand-in's clock; a time already past
        // fires at once.
        uint64_t at = static_cast<uint64_t>(DueTime) / 10;
        due = at > now ? at : now;
    }
    std::shared_ptr<TimerState> state = timer->state;
    std::lock_guard<std::mutex> guard(state->m);
    bool wasQueued = Unqueue(*state);
    state->queued = true;
    Schedule(state, due);
    return wasQueued ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
    auto* timer = ResolveTimer(Timer, "WdfTimerStop");
    if (timer == nullptr) return FALSE;
    if (Wait) CheckMayWait("WdfTimerStop", PASSIVE_LEVEL, "a stop that waits for the callback (Wait TRUE)");
    std::shared_ptr<TimerState> state = timer->state;
    std::unique_lock<std::mutex> lock(state->m);
    bool wasQueued = Unqueue(*state);
    if (Wait && state->running) {
        if (state->runner == std::this_thread::get_id()) {
            lock.unlock();
            Violation("WdfTimerStop: called with Wait from the callback of " + state->name +
                      ", which would wait for itself and never return");
            return wasQueued ? TRUE : FALSE;
        }
        state->cv.wait(lock, [&] { return !state->running; });
    }
    return wasQueued ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) {
    auto* timer = ResolveTimer(Timer, "WdfTimerGetParentObject");
    if (timer == nullptr) return nullptr;
    return HandleAs<WDFOBJECT>(timer->parent);
}
