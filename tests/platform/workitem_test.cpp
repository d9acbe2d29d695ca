// Work items: creation checks, one run per enqueue, re-enqueue while queued or running, flush,
// and deletion while queued, while running and from the routine itself, in both modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

// Per-item state in the framework's context space. Runs lives here and not in Probe, so two items
// in one test count separately and can both log "run 1".
struct ITEM_PROBE_CONTEXT {
    WDFDEVICE Device;
    uint32_t Runs;
};
// Must come before any use of the type in WdfObjectGetTypedContext or
// WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE, which rely on what this macro declares.
WDF_DECLARE_CONTEXT_TYPE(ITEM_PROBE_CONTEXT)

using rttest::Id;

// What the routines do and see; set up by each test.
struct Probe {
    // Guards the log and the flags shared between the routine, the cleanup and the test thread.
    // The switches are set before the enqueue and read by the routine without it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    uint64_t deviceSeen = 0;
    int enqueueAgain = 0;       // times the routine enqueues its own item once more
    int enqueueTwiceAgain = 0;  // the same, enqueuing twice each time
    bool deleteSelf = false;
    bool flushSelf = false;
    WDFWORKITEM other = nullptr;  // enqueued and flushed from the routine
    // Set by the first run and never reset, so WaitStarted can only detect the first start in a
    // test.
    bool started = false;
    bool release = true;  // false: the routine waits until a test sets it
    bool cleanedUp = false;
    bool watchCleanup = false;  // at its end the routine gives a deletion time to run the cleanup
    bool cleanupSeenByRoutine = false;
};
// The callbacks receive only a handle, so they reach the running test's state through this
// pointer. It is null outside SetUp and TearDown, and a callback running then would crash.
Probe* gProbe = nullptr;

void EvtProbeWorkItem(WDFWORKITEM item) {
    Probe& p = *gProbe;
    ITEM_PROBE_CONTEXT* context = WdfObjectGetTypedContext(item, ITEM_PROBE_CONTEXT);
    {
        // The lock covers only this block. WdfObjectDelete below can run EvtProbeCleanup on this
        // same thread, and that takes the same non-recursive mutex.
        std::unique_lock<std::mutex> lock(p.m);
        p.log.push_back("run " + std::to_string(++context->Runs));
        p.deviceSeen = platform::detail::CurrentDevice();
        p.started = true;
        // Wakes WaitStarted. The wait on the next line gives up the mutex, which lets the test see
        // the flag and later call Release.
        p.cv.notify_all();
        p.cv.wait(lock, [&] { return p.release; });
    }
    if (p.enqueueAgain > 0) {
        --p.enqueueAgain;
        WdfWorkItemEnqueue(item);
    }
    if (p.enqueueTwiceAgain > 0) {
        --p.enqueueTwiceAgain;
        WdfWorkItemEnqueue(item);
        WdfWorkItemEnqueue(item);
    }
    if (p.other != nullptr) {
        WDFWORKITEM other = p.other;
        // Cleared before the enqueue because the other item uses this same routine. If the pointer
        // were still set, the nested run would enqueue and flush itself.
        p.other = nullptr;
        WdfWorkItemEnqueue(other);
        WdfWorkItemFlush(other);
        std::lock_guard<std::mutex> guard(p.m);
        p.log.push_back("flushed other");
    }
    if (p.flushSelf) WdfWorkItemFlush(item);
    // After this call the item and its context may be gone, so the rest of the routine uses only
    // the probe.
    if (p.deleteSelf) WdfObjectDelete(reinterpret_cast<WDFOBJECT>(item));
    // Held to the end except while wait_for sleeps, when a cleanup may get in. If deletion waits
    // properly, the full 50 ms pass, the flag stays false and "end" is logged before "cleanup".
    std::unique_lock<std::mutex> lock(p.m);
    // A deletion that did not wait for this routine would run the item's cleanup meanwhile.
    if (p.watchCleanup) p.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return p.cleanedUp; });
    p.cleanupSeenByRoutine = p.cleanedUp;
    p.log.push_back("end");
}

void EvtProbeCleanup(WDFOBJECT) {
    std::lock_guard<std::mutex> guard(gProbe->m);
    gProbe->cleanedUp = true;
    gProbe->log.push_back("cleanup");
    gProbe->cv.notify_all();
}

// One fixture body for both modes; the base class decides whether the test drives the jobs itself
// or a worker runs them. Google Test builds a new fixture for each test, so every test starts with
// a fresh Probe.
template <class Base>
class WorkItemFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        gProbe = &probe;
    }
    void TearDown() override {
        // The base is torn down first, so a cleanup callback that runs during it still finds a
        // valid gProbe.
        Base::TearDown();
        gProbe = nullptr;
    }
    // Makes an item with the probe's routine, context and cleanup; without an argument the test
    // device is the parent. A failure is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value, so callers may get null.
    WDFWORKITEM Create(WDFOBJECT parent = nullptr) {
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, EvtProbeWorkItem);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ITEM_PROBE_CONTEXT);
        // The this-> is required: device is a member of a base that depends on the template
        // parameter, and plain name lookup would not find it.
        attributes.ParentObject = parent != nullptr ? parent : reinterpret_cast<WDFOBJECT>(this->device);
        attributes.EvtCleanupCallback = EvtProbeCleanup;
        WDFWORKITEM item = nullptr;
        EXPECT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
        return item;
    }
    // Returns a copy taken under the lock, so a test can compare it while a worker may still be
    // appending.
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> guard(probe.m);
        return probe.log;
    }
    void WaitStarted() {
        std::unique_lock<std::mutex> lock(probe.m);
        // A failed ASSERT leaves only this helper, not the calling test. The limit of 10 seconds
        // turns a routine that never starts into a failure instead of a hang.
        ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.started; }));
    }
    void Release() {
        std::lock_guard<std::mutex> guard(probe.m);
        probe.release = true;
        probe.cv.notify_all();
    }

    Probe probe;
};

using WorkItemTest = WorkItemFixture<rttest::LoopTest>;
using ThreadedWorkItemTest = WorkItemFixture<rttest::ThreadedLoopTest>;

TEST_F(WorkItemTest, ConfigInitSetsSizeRoutineAndSerialization) {
    WDF_WORKITEM_CONFIG config;
    // Filling with 0xCC first exposes a field the initializer leaves alone: an untouched Size
    // would read 0xCCCCCCCC, not 24.
    std::memset(&config, 0xCC, sizeof(config));
    WDF_WORKITEM_CONFIG_INIT(&config, EvtProbeWorkItem);
    EXPECT_EQ(config.Size, 24u);
    EXPECT_EQ(config.EvtWorkItemFunc, &EvtProbeWorkItem);
    EXPECT_EQ(config.AutomaticSerialization, TRUE);
}

TEST_F(WorkItemTest, CreateRefusesBadConfigurationsAndParents) {
    WDFMEMORY memory = nullptr;
    // A live object of the wrong type to offer as a parent. It is created before the object count
    // is taken, so it does not disturb the leak check at the end.
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 8, &memory, nullptr), STATUS_SUCCESS);
    struct Case {
        const char* name;
        ULONG size;
        PFN_WDF_WORKITEM routine;
        bool attributes;
        WDFOBJECT parent;
        // A std::string and not a literal, because two of the messages end in an object id known
        // only at run time.
        std::string violation;
    };
    const std::vector<Case> cases = {
        {"size of an older structure", 16, EvtProbeWorkItem, true, reinterpret_cast<WDFOBJECT>(device),
         "WdfWorkItemCreate: WDF_WORKITEM_CONFIG has Size 16, expected 24 (not initialized with "
         "WDF_WORKITEM_CONFIG_INIT?)"},
        {"no routine", 24, nullptr, true, reinterpret_cast<WDFOBJECT>(device),
         "WdfWorkItemCreate: WDF_WORKITEM_CONFIG.EvtWorkItemFunc is null"},
        {"no attributes", 24, EvtProbeWorkItem, false, nullptr,
         "WdfWorkItemCreate: the object attributes must name a ParentObject (a WDFDEVICE or a WDFQUEUE)"},
        {"no parent", 24, EvtProbeWorkItem, true, nullptr,
         "WdfWorkItemCreate: the object attributes must name a ParentObject (a WDFDEVICE or a WDFQUEUE)"},
        {"memory parent", 24, EvtProbeWorkItem, true, reinterpret_cast<WDFOBJECT>(memory),
         "WdfWorkItemCreate: the parent of a work item must be a WDFDEVICE or a WDFQUEUE, not WDFMEMORY #" +
             Id(memory)},
        {"driver parent", 24, EvtProbeWorkItem, true, reinterpret_cast<WDFOBJECT>(driver),
         "WdfWorkItemCreate: the parent of a work item must be a WDFDEVICE or a WDFQUEUE, not WDFDRIVER #" +
             Id(driver)},
    };
    const size_t live = platform::LiveObjectCount();
    for (const auto& c : cases) {
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, c.routine);
        // Has to follow the initializer, which sets Size itself; otherwise the 16 of the first
        // case would be overwritten with 24.
        config.Size = c.size;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = c.parent;
        // Starts as a non-null dummy, so the null check below proves that the failing call cleared
        // the output.
        WDFWORKITEM item = reinterpret_cast<WDFWORKITEM>(uintptr_t{1});
        EXPECT_EQ(WdfWorkItemCreate(&config, c.attributes ? &attributes : nullptr, &item), STATUS_INVALID_PARAMETER)
            << c.name;
        EXPECT_EQ(item, nullptr) << c.name;
        // Compares the whole list, so each case must report exactly one violation, and none may
        // carry over from the case before.
        EXPECT_EQ(NewViolations(), std::vector<std::string>{c.violation}) << c.name;
    }
    EXPECT_EQ(platform::LiveObjectCount(), live);
}

TEST_F(WorkItemTest, KeepsTheConfigurationItWasCreatedWith) {
    // Both values are tried because the initializer already gives TRUE; with TRUE alone, a lost
    // setting would go unnoticed.
    for (BOOLEAN serialized : {BOOLEAN(FALSE), BOOLEAN(TRUE)}) {
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, EvtProbeWorkItem);
        config.AutomaticSerialization = serialized;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device);
        WDFWORKITEM item = nullptr;
        ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
        std::optional<WDF_WORKITEM_CONFIG> kept = platform::WorkItemConfig(item);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->Size, 24u);
        EXPECT_EQ(kept->EvtWorkItemFunc, &EvtProbeWorkItem);
        EXPECT_EQ(kept->AutomaticSerialization, serialized);
        WdfObjectDelete(reinterpret_cast<WDFOBJECT>(item));
    }
    // Asking about a null handle gives an empty optional and, as the next line checks, reports no
    // violation.
    EXPECT_FALSE(platform::WorkItemConfig(nullptr).has_value());
    EXPECT_TRUE(NewViolations().empty());
}

TEST_F(WorkItemTest, CreateFailsWithAnInjectedStatusBeforeAnyCheck) {
    platform::FailCall("WdfWorkItemCreate", STATUS_INSUFFICIENT_RESOURCES);
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, EvtProbeWorkItem);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The arguments are all valid, so the failure can only come from the injected status.
    attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device);
    WDFWORKITEM item = nullptr;
    const size_t live = platform::LiveObjectCount();
    EXPECT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(platform::LiveObjectCount(), live);
    EXPECT_NE(Create(), nullptr);  // the next call succeeds
}

TEST_F(WorkItemTest, RunsOncePerEnqueueWithItsContextParentAndDevice) {
    WDFWORKITEM item = Create();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(WdfWorkItemGetParentObject(item), reinterpret_cast<WDFOBJECT>(device));
    ITEM_PROBE_CONTEXT* context = WdfObjectGetTypedContext(item, ITEM_PROBE_CONTEXT);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Runs, 0u);  // zero-filled

    EXPECT_EQ(platform::RunUntilIdle(), 0u);  // nothing until it is enqueued
    WdfWorkItemEnqueue(item);
    WdfWorkItemEnqueue(item);  // still waiting to start: no second run
    // RunUntilIdle returns the number of jobs it ran: two enqueues before the start leave one job,
    // so the result is 1.
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "end"}));
    EXPECT_EQ(probe.deviceSeen, DeviceId());

    WdfWorkItemEnqueue(item);
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    // The context outlives a run, so the counter goes from 1 to 2 instead of starting over.
    EXPECT_EQ(context->Runs, 2u);
}

TEST_F(WorkItemTest, AQueueMayBeTheParent) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    WDFQUEUE queue = nullptr;
    ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
    WDFWORKITEM item = Create(reinterpret_cast<WDFOBJECT>(queue));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(WdfWorkItemGetParentObject(item), reinterpret_cast<WDFOBJECT>(queue));
    WdfWorkItemEnqueue(item);
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    EXPECT_EQ(probe.deviceSeen, DeviceId());  // the queue's device
}

TEST_F(WorkItemTest, EnqueuedWhileRunningItRunsOnceMore) {
    WDFWORKITEM item = Create();
    // The first run lowers this from 1 to 0, so the second run enqueues nothing and the total
    // stays at two. The log also shows that the second run starts after the first has ended, not
    // inside it.
    probe.enqueueTwiceAgain = 1;  // two enqueues while running: one more run
    WdfWorkItemEnqueue(item);
    EXPECT_EQ(platform::RunUntilIdle(), 2u);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "end", "run 2", "end"}));
}

TEST_F(WorkItemTest, FlushRunsTheQueuedRoutineBeforeReturning) {
    WDFWORKITEM item = Create();
    std::vector<std::string> order;
    // Jobs in this lane run in the order they were posted. The flush works through the lane up to
    // and including the item: "older job" and the routine run, while "younger job" is left for
    // RunUntilIdle, which then returns 1.
    platform::detail::Post(platform::detail::Lane::WorkItem, [&] { order.push_back("older job"); });
    WdfWorkItemEnqueue(item);
    platform::detail::Post(platform::detail::Lane::WorkItem, [&] { order.push_back("younger job"); });
    WdfWorkItemFlush(item);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "end"}));
    EXPECT_EQ(order, std::vector<std::string>{"older job"});
    WdfWorkItemFlush(item);  // nothing queued: returns at once
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"older job", "younger job"}));
}

TEST_F(WorkItemTest, FlushFromItsOwnRoutineIsReported) {
    WDFWORKITEM item = Create();
    probe.flushSelf = true;
    WdfWorkItemEnqueue(item);
    // The flush reports and returns instead of blocking, so the routine finishes and the job
    // counts as one normal run.
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfWorkItemFlush: called from the routine of WDFWORKITEM #" +
                                                        Id(item) + ", which would wait for itself and never return"});
}

TEST_F(WorkItemTest, DeletedWhileQueuedItNeverRuns) {
    WDFWORKITEM item = Create();
    WdfWorkItemEnqueue(item);
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(item));
    EXPECT_EQ(platform::RunUntilIdle(), 1u);  // the posted job finds the item gone
    EXPECT_EQ(Log(), std::vector<std::string>{"cleanup"});

    // The same when the device goes with it.
    probe.log.clear();
    WDFWORKITEM second = Create();
    WdfWorkItemEnqueue(second);
    // The item is not deleted directly here; it goes as a child of the device. Its cleanup runs
    // once and its queued routine never does.
    platform::RemoveTestDevice(device);
    platform::RunUntilIdle();
    EXPECT_EQ(Log(), std::vector<std::string>{"cleanup"});
}

TEST_F(WorkItemTest, DeletionFromItsOwnRoutineIsReportedAndDoesNotWait) {
    WDFWORKITEM item = Create();
    probe.deleteSelf = true;
    WdfWorkItemEnqueue(item);
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    // "cleanup" stands between the two routine entries because the deletion runs it at once,
    // inside WdfObjectDelete, and then lets the routine carry on.
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "cleanup", "end"}));
    EXPECT_EQ(NewViolations(),
              std::vector<std::string>{"WDFWORKITEM #" + Id(item) +
                                       " was deleted from its own routine; deletion would wait for the routine to end "
                                       "and never return (the framework would deadlock)"});
}

TEST_F(WorkItemTest, HandlesAreChecked) {
    // A live handle of another type, to show that the object's type is checked and not just null.
    // The expected violations below follow the order of the two calls.
    WdfWorkItemEnqueue(reinterpret_cast<WDFWORKITEM>(device));
    EXPECT_EQ(WdfWorkItemGetParentObject(nullptr), nullptr);
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{
                                   "WdfWorkItemEnqueue: expected a WDFWORKITEM but was given WDFDEVICE #" + Id(device),
                                   "WdfWorkItemGetParentObject: called with a null handle",
                               }));
}

// ---- Threaded mode -------------------------------------------------------------------------

TEST_F(ThreadedWorkItemTest, RunsOnTheWorkerAndFlushWaitsForIt) {
    WDFWORKITEM item = Create();
    // Set before the enqueue, because the worker may start the routine at once and would otherwise
    // run straight through.
    probe.release = false;
    WdfWorkItemEnqueue(item);
    WaitStarted();
    // The release has to come from another thread, since the flush blocks this one until the
    // routine ends. Should the release win the race, the routine still ends before the flush
    // returns, and the log is the same.
    std::thread releaser([this] { Release(); });
    WdfWorkItemFlush(item);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "end"}));
    releaser.join();
    EXPECT_EQ(probe.deviceSeen, DeviceId());
    EXPECT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
}

TEST_F(ThreadedWorkItemTest, EnqueuedWhileRunningItRunsOnceMore) {
    WDFWORKITEM item = Create();
    probe.release = false;
    WdfWorkItemEnqueue(item);
    // Without this wait the next two enqueues could find the item still queued and merge into the
    // first run, giving one run instead of two.
    WaitStarted();
    WdfWorkItemEnqueue(item);
    WdfWorkItemEnqueue(item);
    // The release flag stays true, so the second run passes its wait without another call.
    Release();
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "end", "run 2", "end"}));
}

TEST_F(ThreadedWorkItemTest, ARoutineMayFlushAnotherItem) {
    WDFWORKITEM first = Create();
    WDFWORKITEM second = Create();
    // Only the first item to run sees this pointer, as the routine clears it before using it. "run
    // 1" appears twice below because each item counts in its own context.
    probe.other = second;
    WdfWorkItemEnqueue(first);
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    // The second item ran inside the first one's flush, once.
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "run 1", "end", "flushed other", "end"}));
}

TEST_F(ThreadedWorkItemTest, DeletionWaitsForTheRunningRoutine) {
    WDFWORKITEM item = Create();
    probe.release = false;
    probe.watchCleanup = true;
    WdfWorkItemEnqueue(item);
    WaitStarted();
    // Deletes from its own thread because the call blocks until the routine ends, and this thread
    // must still release the routine.
    std::thread deleter([item] { WdfObjectDelete(reinterpret_cast<WDFOBJECT>(item)); });
    Release();
    // The cleanup belongs to the deletion, so the log is complete only once this thread has
    // finished.
    deleter.join();
    // The cleanup ran only after the routine had ended.
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1", "end", "cleanup"}));
    EXPECT_FALSE(probe.cleanupSeenByRoutine);
}

}  // namespace
