// Framework work items: a routine that runs once per enqueue on the worker (threaded mode) or
// from the event loop's work-item lane (deterministic mode).
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/lockcheck.h"
#include "platform/runtime.h"

namespace platform::detail {

namespace {

// What a queued job needs of its work item. Shared between the object and its queued jobs,
// so that a job that outlives a deleted item finds it marked deleted instead of freed.
struct WorkItemState {
    std::mutex m;
    std::condition_variable cv;
    PFN_WDF_WORKITEM routine = nullptr;
    WDFWORKITEM handle = nullptr;
    uint64_t device = 0;
    std::string name;      // "WDFWORKITEM #n", for reports after the object is gone
    bool queued = false;   // a job is posted and has not started
    bool running = false;
    bool deleted = false;
    std::thread::id runner;
};

// Set while a work item routine runs on this thread.
thread_local bool tInRoutine = false;

void RunQueued(const std::shared_ptr<WorkItemState>& state) {
    {
        std::lock_guard<std::mutex> guard(state->m);
        if (state->deleted || !state->queued) return;
        state->queued = false;
        state->running = true;
        state->runner = std::this_thread::get_id();
    }
    {
        DeviceScope scope(state->device);
        StimulusScope stimulus(StimulusKind::WorkItem);
        CallbackLockScope locks("EvtWorkItem");
        CallbackIrqlScope irql("EvtWorkItem", PASSIVE_LEVEL);
        bool outer = tInRoutine;
        tInRoutine = true;
        state->routine(state->handle);
        tInRoutine = outer;
    }
    std::lock_guard<std::mutex> guard(state->m);
    state->running = false;
    state->runner = std::thread::id();
    state->cv.notify_all();
}

struct WorkItem : Object {
    WorkItem() : Object(Kind::WorkItem), state(std::make_shared<WorkItemState>()) {}

    // A routine that is running finishes before its item goes; one that is only queued is
    // dropped. Deleting the item from its own routine cannot wait for itself.
    void OnDelete() override {
        std::unique_lock<std::mutex> lock(state->m);
        state->deleted = true;
        state->queued = false;
        if (!state->running) return;
        if (state->runner == std::this_thread::get_id()) {
            lock.unlock();
            Violation(state->name + " was deleted from its own routine; deletion would wait for the routine "
                      "to end and never return (the framework would deadlock)");
            return;
        }
        state->cv.wait(lock, [&] { return !state->running; });
    }

    WDF_WORKITEM_CONFIG config{};
    std::shared_ptr<WorkItemState> state;
};

WorkItem* ResolveWorkItem(WDFWORKITEM handle, const char* api) {
    return ResolveAs<WorkItem>(handle, Kind::WorkItem, api);
}

}  // namespace

}  // namespace platform::detail

using namespace platform::detail;

static_assert(sizeof(WDF_WORKITEM_CONFIG) == 24, "the work item configuration is 24 bytes on x64");

void WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG Config, PFN_WDF_WORKITEM EvtWorkItemFunc) {
    std::memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(WDF_WORKITEM_CONFIG);
    Config->EvtWorkItemFunc = EvtWorkItemFunc;
    Config->AutomaticSerialization = TRUE;
}

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItem) {
    NTSTATUS status = InjectedFailure("WdfWorkItemCreate");
    if (!NT_SUCCESS(status)) return status;
    if (WorkItem == nullptr) {
        Violation("WdfWorkItemCreate: the WDFWORKITEM output pointer is null");
        return STATUS_INVALID_PARAMETER;
    }
    *WorkItem = nullptr;
    if (Config == nullptr) {
        Violation("WdfWorkItemCreate: the WDF_WORKITEM_CONFIG pointer is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->Size != sizeof(WDF_WORKITEM_CONFIG)) {
        Violation("WdfWorkItemCreate: WDF_WORKITEM_CONFIG has Size " + std::to_string(Config->Size) + ", expected " +
                  std::to_string(sizeof(WDF_WORKITEM_CONFIG)) + " (not initialized with WDF_WORKITEM_CONFIG_INIT?)");
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->EvtWorkItemFunc == nullptr) {
        Violation("WdfWorkItemCreate: WDF_WORKITEM_CONFIG.EvtWorkItemFunc is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (Attributes == nullptr || (Attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) && Attributes->ParentObject == nullptr)) {
        Violation("WdfWorkItemCreate: the object attributes must name a ParentObject (a WDFDEVICE or a WDFQUEUE)");
        return STATUS_INVALID_PARAMETER;
    }
    if (Attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES)) {
        Object* parent = ResolveAny(Attributes->ParentObject, "WdfWorkItemCreate");
        if (parent == nullptr) return STATUS_INVALID_PARAMETER;
        if (parent->kind != Kind::Device && parent->kind != Kind::Queue) {
            Violation("WdfWorkItemCreate: the parent of a work item must be a WDFDEVICE or a WDFQUEUE, not " +
                      parent->Describe());
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto* item = new platform::detail::WorkItem();
    item->config = *Config;
    status = Register(item, Attributes, nullptr);  // reports bad attributes and frees the item
    if (!NT_SUCCESS(status)) return status;
    item->state->routine = Config->EvtWorkItemFunc;
    item->state->handle = HandleAs<WDFWORKITEM>(item);
    item->state->device = DeviceOf(item);
    item->state->name = item->Describe();
    *WorkItem = item->state->handle;
    return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
    auto* item = ResolveWorkItem(WorkItem, "WdfWorkItemEnqueue");
    if (item == nullptr) return;
    std::shared_ptr<WorkItemState> state = item->state;
    {
        std::lock_guard<std::mutex> guard(state->m);
        // One pending run at most: an item already waiting to start stays queued once. An
        // item whose routine is running is queued again and runs once more after it.
        if (state->queued || state->deleted) return;
        state->queued = true;
    }
    Post(Lane::WorkItem, [state] { RunQueued(state); });
}

std::optional<WDF_WORKITEM_CONFIG> platform::WorkItemConfig(WDFWORKITEM item) {
    if (item == nullptr) return std::nullopt;
    auto* object = ResolveWorkItem(item, "WorkItemConfig");
    if (object == nullptr) return std::nullopt;
    return object->config;
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
    auto* item = ResolveWorkItem(WorkItem, "WdfWorkItemGetParentObject");
    if (item == nullptr) return nullptr;
    return HandleAs<WDFOBJECT>(item->parent);
}

void WdfWorkItemFlush(WDFWORKITEM WorkItem) {
    auto* item = ResolveWorkItem(WorkItem, "WdfWorkItemFlush");
    if (item == nullptr) return;
    CheckMayWait("WdfWorkItemFlush", PASSIVE_LEVEL, "a flush, which waits for the routine");
    std::shared_ptr<WorkItemState> state = item->state;
    std::unique_lock<std::mutex> lock(state->m);
    if (state->running && state->runner == std::this_thread::get_id()) {
        lock.unlock();
        Violation("WdfWorkItemFlush: called from the routine of " + state->name +
                  ", which would wait for itself and never return");
        return;
    }
    if (platform::Mode() == platform::RunMode::Deterministic) {
        // Nothing else runs the loop: drive it until the queued routine has run. Interrupts,
        // older work items and role requests go first, as they would while a real flush waits.
        while (state->queued) {
            lock.unlock();
            bool ran = platform::RunOnce();
            lock.lock();
            if (!ran) return;
        }
    } else if (state->queued && tInRoutine) {
        // A routine flushing another item would wait for the one worker that is running it:
        // run the queued routine here instead (its posted job then finds nothing to do).
        lock.unlock();
        RunQueued(state);
        lock.lock();
    }
    state->cv.wait(lock, [&] { return !state->queued && !state->running; });
}
