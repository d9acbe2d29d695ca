// Framework timers: creation checks, due times in virtual time and their place in the loop's
// order, restart and stop results, stop with wait, deletion with the timer or its parent,
// periodic timers, and the threaded mode's callback thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using rttest::Id;
using rttest::O;

// Due times given to WdfTimerStart use these units. A negative value counts from the current
// virtual time, a positive one names a point on the clock: -10 * kMs is 10 ms from now, 40 * kMs
// is the moment 40000 us.
constexpr LONGLONG kMs = 10000;  // 100 ns units per millisecond

// Shared between the timer callback and the test body. In threaded mode the two run on different
// threads, so the mutex guards the log and flags, and the condition variable carries both signals:
// started from the callback, release back to it.
struct TimerProbe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    uint64_t deviceSeen = 0;
    std::thread::id thread;
    bool stopSelfWaiting = false;
    int stopAfterRuns = 0;  // a periodic timer stops itself after this many runs
    int runs = 0;
    // Stays true once a run has set it, so a test that wants to wait for a later run must clear it
    // before starting the timer.
    bool started = false;
    // True by default so that the callback passes straight through. Set to false before the start,
    // it holds the callback open until someone sets it again and notifies.
    bool release = true;
};
// The callback receives only the timer handle, so it finds the probe of the current test through
// this pointer.
TimerProbe* gTimer = nullptr;

void EvtProbeTimer(WDFTIMER timer) {
    TimerProbe& p = *gTimer;
    std::unique_lock<std::mutex> lock(p.m);
    ++p.runs;
    // The run number and the virtual time go into one string, so a single comparison of the log
    // checks order, count and due times together.
    p.log.push_back("run " + std::to_string(p.runs) + " at " + std::to_string(platform::NowUs()));
    p.deviceSeen = platform::detail::CurrentDevice();
    p.thread = std::this_thread::get_id();
    p.started = true;
    p.cv.notify_all();
    // The wait gives up the mutex while it blocks, which lets the test add its own log entries
    // during a run that is being held open.
    p.cv.wait(lock, [&] { return p.release; });
    // Both decisions are taken while the lock is still held, because the stops themselves come
    // after it is released.
    const bool stopSelf = p.stopSelfWaiting;
    // Zero means the callback does not stop the timer. With 3, runs one and two leave it alone and
    // the third stops it.
    const bool stopPeriodic = p.stopAfterRuns != 0 && p.runs == p.stopAfterRuns;
    // A stop with wait can block, so the mutex is released first and no other thread is kept from
    // the probe meanwhile.
    lock.unlock();
    if (stopSelf) (void)WdfTimerStop(timer, TRUE);
    if (stopPeriodic) (void)WdfTimerStop(timer, FALSE);
}

// Gives the deterministic and the threaded loop fixtures the same probe and helpers. Base supplies
// the device and the loop; because it is a template parameter, its members have to be reached
// through this.
template <class Base>
class TimerFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        gTimer = &probe;
    }
    void TearDown() override {
        // The base goes first, so a callback that still runs while the loop is being torn down
        // finds a valid probe. Clearing the pointer earlier would make it dereference null.
        Base::TearDown();
        gTimer = nullptr;
    }
    // Without a parent the timer hangs below the fixture's device. A caller that passes a period
    // must also pass another execution level, since a passive periodic timer is refused with
    // STATUS_NOT_SUPPORTED.
    WDFTIMER Create(WDFOBJECT parent = nullptr, ULONG period = 0,
                    WDF_EXECUTION_LEVEL level = WdfExecutionLevelPassive) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, EvtProbeTimer);
        config.Period = period;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = parent != nullptr ? parent : O(this->device);
        attributes.ExecutionLevel = level;
        WDFTIMER timer = nullptr;
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // handle. A failure is recorded here and the caller goes on with whatever handle came
        // back.
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        return timer;
    }
    // Returns a copy made under the lock, so the caller can compare it while a callback thread may
    // still be appending.
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> guard(probe.m);
        return probe.log;
    }
    void WaitStarted() {
        std::unique_lock<std::mutex> lock(probe.m);
        // The predicate covers a callback that ran before the wait began. The ten seconds turn a
        // timer that does not fire into a failure instead of a hang; the ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.started; }));
    }
    void Release() {
        std::lock_guard<std::mutex> guard(probe.m);
        probe.release = true;
        probe.cv.notify_all();
    }

    TimerProbe probe;
};

using TimerTest = TimerFixture<rttest::LoopTest>;
using ThreadedTimerTest = TimerFixture<rttest::ThreadedLoopTest>;

TEST_F(TimerTest, ConfigInitMakesAOneShotSerializedTimer) {
    WDF_TIMER_CONFIG config;
    // A field that the initializer forgot would keep the 0xCC pattern and fail below, where zeroed
    // memory could hide it.
    std::memset(&config, 0xCC, sizeof(config));
    WDF_TIMER_CONFIG_INIT(&config, EvtProbeTimer);
    EXPECT_EQ(config.Size, sizeof(WDF_TIMER_CONFIG));
    EXPECT_EQ(config.EvtTimerFunc, &EvtProbeTimer);
    EXPECT_EQ(config.Period, 0u);
    EXPECT_EQ(config.AutomaticSerialization, TRUE);
    EXPECT_EQ(config.TolerableDelay, 0u);
    EXPECT_EQ(config.UseHighResolutionTimer, FALSE);
}

TEST_F(TimerTest, CreateRefusesBadConfigurationsParentsAndPassivePeriods) {
    WDFMEMORY driverMemory = nullptr;  // parented to the driver: not below a device
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 8, &driverMemory, nullptr), STATUS_SUCCESS);
    // One refused creation per row. With attributes false the call gets no attributes at all,
    // which is a different path from attributes whose parent is null, though both give the same
    // message.
    struct Case {
        const char* name;
        ULONG size;
        PFN_WDF_TIMER callback;
        bool attributes;
        WDFOBJECT parent;
        ULONG period;
        NTSTATUS status;
        std::string violation;
    };
    const ULONG size = sizeof(WDF_TIMER_CONFIG);
    const std::vector<Case> cases = {
        {"older structure", size - 8, EvtProbeTimer, true, O(device), 0, STATUS_INVALID_PARAMETER,
         "WdfTimerCreate: WDF_TIMER_CONFIG has Size " + std::to_string(size - 8) + ", expected " +
             std::to_string(size) + " (not initialized with WDF_TIMER_CONFIG_INIT?)"},
        {"no callback", size, nullptr, true, O(device), 0, STATUS_INVALID_PARAMETER,
         "WdfTimerCreate: WDF_TIMER_CONFIG.EvtTimerFunc is null"},
        {"no attributes", size, EvtProbeTimer, false, nullptr, 0, STATUS_INVALID_PARAMETER,
         "WdfTimerCreate: the object attributes must name a ParentObject (a WDFDEVICE or an object below one)"},
        {"no parent", size, EvtProbeTimer, true, nullptr, 0, STATUS_INVALID_PARAMETER,
         "WdfTimerCreate: the object attributes must name a ParentObject (a WDFDEVICE or an object below one)"},
        {"driver parent", size, EvtProbeTimer, true, O(driver), 0, STATUS_INVALID_PARAMETER,
         "WdfTimerCreate: the parent of a timer must be a WDFDEVICE or an object below one, not WDFDRIVER #" +
             Id(driver)},
        {"memory of the driver", size, EvtProbeTimer, true, O(driverMemory), 0, STATUS_INVALID_PARAMETER,
         "WdfTimerCreate: the parent of a timer must be a WDFDEVICE or an object below one, not WDFMEMORY #" +
             Id(driverMemory)},
        {"passive and periodic", size, EvtProbeTimer, true, O(device), 10, STATUS_NOT_SUPPORTED,
         "WdfTimerCreate: a timer with ExecutionLevel WdfExecutionLevelPassive cannot be periodic (Period 10 ms)"},
    };
    // Counted after driverMemory was made, so that the memory belongs to the baseline and only an
    // object left behind by a refused creation changes the number.
    const size_t live = platform::LiveObjectCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, c.callback);
        // Overwrites what the initializer stored, which is how the "older structure" row gets a
        // size 8 bytes short.
        config.Size = c.size;
        config.Period = c.period;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = c.parent;
        attributes.ExecutionLevel = WdfExecutionLevelPassive;
        // Starts as a non-null value so that the check below proves a refused creation clears the
        // handle.
        WDFTIMER timer = reinterpret_cast<WDFTIMER>(uintptr_t{1});
        EXPECT_EQ(WdfTimerCreate(&config, c.attributes ? &attributes : nullptr, &timer), c.status);
        EXPECT_EQ(timer, nullptr);
        EXPECT_EQ(NewViolations(), std::vector<std::string>{c.violation});
    }
    EXPECT_EQ(platform::LiveObjectCount(), live);
}

TEST_F(TimerTest, ParentBelowTheDeviceIsAccepted) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = O(device);
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &memory, nullptr), STATUS_SUCCESS);
    WDFTIMER timer = Create(O(memory));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WdfTimerGetParentObject(timer), O(memory));
    // The second timer names no memory object, so its parent is the device; together the two
    // checks show that the direct parent is returned, not the device above it.
    EXPECT_EQ(WdfTimerGetParentObject(Create()), O(device));
}

TEST_F(TimerTest, RunsOnceAtItsDueVirtualTimeOnBehalfOfItsDevice) {
    WDFTIMER timer = Create();
    // Moving the clock off zero separates relative from absolute due times: 1000 us plus 2000 ms
    // gives 2001000, not 2000000.
    platform::AdvanceTime(1000);
    EXPECT_EQ(WdfTimerStart(timer, -2000 * kMs), FALSE);
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1 at 2001000"}));
    EXPECT_EQ(probe.deviceSeen, DeviceId());
    // A one-shot timer does not queue itself again after its run.
    EXPECT_EQ(platform::RunUntilIdle(), 0u);
    // Stopping a timer that has fired finds nothing in the queue.
    EXPECT_EQ(WdfTimerStop(timer, FALSE), FALSE);
}

TEST_F(TimerTest, TakesItsTurnAfterPendingJobsAndAmongHardwareTimers) {
    WDFTIMER timer = Create();
    std::vector<std::string>& log = probe.log;
    ASSERT_EQ(WdfTimerStart(timer, -5 * kMs), FALSE);
    platform::ScheduleAt(3000, [&] { log.push_back("hardware 3000 at " + std::to_string(platform::NowUs())); });
    platform::ScheduleAt(7000, [&] { log.push_back("hardware 7000 at " + std::to_string(platform::NowUs())); });
    // Posted last and yet logged first, at time 0: pending jobs run before the loop moves the
    // clock to the next due time, 3000.
    platform::detail::Post(platform::detail::Lane::ConnectorManager,
                           [&] { log.push_back("job at " + std::to_string(platform::NowUs())); });
    EXPECT_EQ(platform::RunUntilIdle(), 4u);
    EXPECT_EQ(log, (std::vector<std::string>{"job at 0", "hardware 3000 at 3000", "run 1 at 5000",
                                             "hardware 7000 at 7000"}));
}

TEST_F(TimerTest, NeverFiresFromInsideAClockAdvance) {
    // Simulated hardware moves the clock inside driver calls; a timer callback there would
    // run in the middle of whatever the driver was doing.
    WDFTIMER timer = Create();
    ASSERT_EQ(WdfTimerStart(timer, -1 * kMs), FALSE);
    // The clock passes the due time of 1000 us without a callback. The overdue timer runs at the
    // next loop step and therefore logs 5000.
    platform::AdvanceTime(5000);
    EXPECT_EQ(Log(), std::vector<std::string>{});
    EXPECT_EQ(platform::RunOnce(), true);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1 at 5000"}));
}

TEST_F(TimerTest, RestartReplacesTheDueTimeAndReportsTheQueuedTimer) {
    WDFTIMER timer = Create();
    EXPECT_EQ(WdfTimerStart(timer, -10 * kMs), FALSE);
    EXPECT_EQ(WdfTimerStart(timer, -30 * kMs), TRUE);
    // One run only: the second start moved the queued timer from 10000 to 30000 instead of adding
    // another.
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1 at 30000"}));
    // An absolute due time on the same clock.
    EXPECT_EQ(WdfTimerStart(timer, 40 * kMs), FALSE);
    // The positive due time ends at 40000. Read as relative to the clock at 30000, it would have
    // ended at 70000.
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1 at 30000", "run 2 at 40000"}));
}

TEST_F(TimerTest, StopTakesItOutOfTheQueueAndTheClockStays) {
    WDFTIMER timer = Create();
    ASSERT_EQ(WdfTimerStart(timer, -2000 * kMs), FALSE);
    EXPECT_EQ(WdfTimerStop(timer, TRUE), TRUE);
    EXPECT_EQ(WdfTimerStop(timer, FALSE), FALSE);
    EXPECT_EQ(platform::RunUntilIdle(), 0u);
    // The loop moves the clock only to reach work that is still queued, so the due time of a
    // stopped timer leaves it at zero.
    EXPECT_EQ(platform::NowUs(), 0u);
    EXPECT_EQ(Log(), std::vector<std::string>{});
}

TEST_F(TimerTest, StopWithWaitFromItsOwnCallbackIsReported) {
    WDFTIMER timer = Create();
    probe.stopSelfWaiting = true;
    ASSERT_EQ(WdfTimerStart(timer, -1 * kMs), FALSE);
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    // Reaching this line shows that the call came back with a report instead of blocking the loop.
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{"WdfTimerStop: called with Wait from the callback of WDFTIMER #" +
                                                         Id(timer) + ", which would wait for itself and never return"}));
}

TEST_F(TimerTest, DeletingTheTimerOrItsParentStopsIt) {
    WDFTIMER timer = Create();
    ASSERT_EQ(WdfTimerStart(timer, -1 * kMs), FALSE);
    WdfObjectDelete(O(timer));

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = O(device);
    WDFMEMORY parent = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &parent, nullptr), STATUS_SUCCESS);
    WDFTIMER child = Create(O(parent));
    ASSERT_EQ(WdfTimerStart(child, -2 * kMs), FALSE);
    WdfObjectDelete(O(parent));

    EXPECT_EQ(platform::RunUntilIdle(), 0u);
    EXPECT_EQ(Log(), std::vector<std::string>{});
    (void)WdfTimerStart(child, -1 * kMs);
    // The count also covers the deletions above: had either of them reported something, there
    // would be more than one entry.
    EXPECT_EQ(NewViolations().size(), 1u) << "a deleted timer's handle is refused";
}

TEST_F(TimerTest, PeriodicTimerComesRoundUntilStopped) {
    // Dispatch level, because the framework refuses a period on a passive timer.
    WDFTIMER timer = Create(nullptr, 10, WdfExecutionLevelDispatch);
    probe.stopAfterRuns = 3;
    ASSERT_EQ(WdfTimerStart(timer, -10 * kMs), FALSE);
    // The loop becomes idle only because the callback stops the timer in its third run; a periodic
    // timer otherwise has a next due time after each run.
    EXPECT_EQ(platform::RunUntilIdle(), 3u);
    EXPECT_EQ(Log(), (std::vector<std::string>{"run 1 at 10000", "run 2 at 20000", "run 3 at 30000"}));
}

TEST_F(ThreadedTimerTest, RunsOnAThreadOfTheStandIn) {
    WDFTIMER timer = Create();
    ASSERT_EQ(WdfTimerStart(timer, -1 * kMs), FALSE);
    WaitStarted();
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    EXPECT_EQ(probe.deviceSeen, DeviceId());
    // Lets the callback finish before the fixture is torn down.
    EXPECT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
}

TEST_F(ThreadedTimerTest, StopWithWaitAndDeletionWaitForARunningCallback) {
    // Both rounds share one probe whose run counter is not reset, so the callback logs "run 1" in
    // the first round and "run 2" in the second.
    for (bool deleteIt : {false, true}) {
        SCOPED_TRACE(deleteIt ? "delete" : "stop");
        {
            std::lock_guard<std::mutex> guard(probe.m);
            probe.started = false;
            probe.release = false;
            probe.log.clear();
        }
        WDFTIMER timer = Create();
        ASSERT_EQ(WdfTimerStart(timer, -1 * kMs), FALSE);
        WaitStarted();
        // The stop has to block on a thread of its own, because the test thread is the one that
        // lets the callback go.
        std::thread stopper([&] {
            if (deleteIt) {
                WdfObjectDelete(O(timer));
            } else {
                EXPECT_EQ(WdfTimerStop(timer, TRUE), FALSE);  // fired: no longer in the queue
            }
            std::lock_guard<std::mutex> guard(probe.m);
            // Written only after the stop or the deletion has returned, so its place in the log
            // shows when that happened.
            probe.log.push_back("stopped");
        });
        // The stopper cannot finish while the callback holds on; the callback ends first.
        {
            std::unique_lock<std::mutex> lock(probe.m);
            // Logged under the same lock that sets release. A stop that did not wait could get its
            // entry in before this one.
            probe.log.push_back("releasing");
            probe.release = true;
            probe.cv.notify_all();
        }
        stopper.join();
        // The first entry is compared with itself because its run number and time vary; what is
        // checked is that exactly two entries follow it, in this order.
        EXPECT_EQ(Log(), (std::vector<std::string>{Log()[0], "releasing", "stopped"}));
        EXPECT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    }
}

}  // namespace
