// The event loop: the order in which RunOnce picks events, the virtual clock and its timers,
// Reset, RunAsDevice, and the threads of threaded mode.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/ke.h"
#include "platform/runtime.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using platform::detail::Lane;
using platform::detail::Post;
using rttest::FakeLine;
using rttest::LoopTest;
using rttest::ThreadedLoopTest;

using RuntimeTest = LoopTest;
using ThreadedRuntimeTest = ThreadedLoopTest;

// The service routine is a plain function pointer and cannot capture, so it reaches the log and
// the line of the running test through these two globals. They point at locals of that test and
// must be set before the line is raised.
std::vector<std::string>* gLog = nullptr;
FakeLine* gOrderLine = nullptr;

BOOLEAN EvtOrderIsr(WDFINTERRUPT, ULONG) {
    gLog->push_back("isr");
    // The line is level-sensitive: left high, it would still ask for service after the routine
    // returned. Lowering it here makes one raise give one "isr" entry.
    gOrderLine->Set(false);
    return TRUE;
}

TEST_F(RuntimeTest, RunOncePicksInterruptThenEachLaneThenTheEarliestTimer) {
    std::vector<std::string> log;
    gLog = &log;
    FakeLine line;
    gOrderLine = &line;
    platform::RegisterInterruptLine(9, &line);
    // The resource carries vector 9, the number under which the line was registered above, so that
    // the interrupt and the line belong together.
    CM_PARTIAL_RESOURCE_DESCRIPTOR resource = rttest::InterruptResource(9);
    WDF_INTERRUPT_CONFIG config = rttest::InterruptConfig(EvtOrderIsr, &resource);
    WDFINTERRUPT interrupt = nullptr;
    ASSERT_EQ(WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt), STATUS_SUCCESS);
    platform::ConnectInterrupt(interrupt);

    // Posted and scheduled in the reverse of the order they must run in.
    platform::ScheduleAt(700, [&] { log.push_back("timer 700 at " + std::to_string(platform::NowUs())); });
    // Set after the 700 timer but due earlier, so it shows that timers are picked by due time and
    // not by the order in which they were set.
    platform::ScheduleAt(500, [&] { log.push_back("timer 500 at " + std::to_string(platform::NowUs())); });
    Post(Lane::ConnectorManager, [&] { log.push_back("role request 1"); });
    Post(Lane::ConnectorManager, [&] { log.push_back("role request 2"); });
    Post(Lane::WorkItem, [&] { log.push_back("work item 1"); });
    Post(Lane::WorkItem, [&] { log.push_back("work item 2"); });
    // The interrupt has no deferred routine of its own (InterruptConfig got none), so this job is
    // put straight into the interrupt lane to take that place in the order.
    Post(Lane::Interrupt, [&] { log.push_back("dpc"); });
    // Raising the line last still puts the service routine first. It does not run inside Set:
    // RunOnce picks it up and it is counted below.
    line.Set(true);

    size_t ran = 0;
    while (platform::RunOnce()) ++ran;
    // One service routine, one job in the interrupt lane, two work items, two role requests and
    // two timers make 8 events, one for each RunOnce that returned true.
    EXPECT_EQ(ran, 8u);
    const std::vector<std::string> expected = {
        "isr", "dpc", "work item 1", "work item 2", "role request 1", "role request 2",
        "timer 500 at 500", "timer 700 at 700",
    };
    EXPECT_EQ(log, expected);
    // The clock moves only when a timer is picked, first to 500 and then to 700. The jobs before
    // them took no virtual time.
    EXPECT_EQ(platform::NowUs(), 700u);
    EXPECT_FALSE(platform::RunOnce());
}

TEST_F(RuntimeTest, AJobPostedWhileOthersWaitRunsAfterThem) {
    std::vector<std::string> log;
    Post(Lane::WorkItem, [&] {
        log.push_back("first");
        // This is posted before "third" but runs after it, because the work-item lane is emptied
        // before the connector-manager lane. Within its own lane, "third" goes behind "second",
        // which was already waiting.
        Post(Lane::ConnectorManager, [&] { log.push_back("role request"); });
        Post(Lane::WorkItem, [&] { log.push_back("third"); });
    });
    Post(Lane::WorkItem, [&] { log.push_back("second"); });
    EXPECT_EQ(platform::RunUntilIdle(), 4u);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third", "role request"}));
}

TEST_F(RuntimeTest, RunUntilIdleStopsAtTheEventLimit) {
    int runs = 0;
    for (int i = 0; i < 5; ++i) Post(Lane::WorkItem, [&] { ++runs; });
    // The limit stops the loop after three jobs and drops nothing: the next call runs the
    // remaining two, and the one after it finds no work and returns 0.
    EXPECT_EQ(platform::RunUntilIdle(3), 3u);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(platform::RunUntilIdle(), 2u);
    EXPECT_EQ(platform::RunUntilIdle(), 0u);
}

// Each step moves the clock from where the previous one left it.
struct ClockStep {
    // Printed when a step fails, since the loop over the table would otherwise not tell which row
    // it was.
    const char* what;
    std::function<void()> step;
    // The absolute clock reading in microseconds after the step, not the amount added. Inserting
    // or changing a row therefore shifts the values of the rows after it.
    uint64_t nowAfter;
};

// Interval for KernelWait in units of 100 ns: negative is relative to now, zero or positive is an
// absolute time.
LONGLONG gInterval = 0;
void KernelWait() {
    LARGE_INTEGER interval;
    interval.QuadPart = gInterval;
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
}
std::function<void()> Delay(LONGLONG interval) {
    // The interval is captured by value and stored in the global only when the step runs. Storing
    // it while the table is built would leave each wait with the last row's interval.
    return [interval] {
        gInterval = interval;
        KernelWait();
    };
}

TEST_F(RuntimeTest, WaitsAndBusTimeMoveTheVirtualClock) {
    // Bus time is cut to whole microseconds, so 390900 ns stops at 390, while a relative wait is
    // rounded up: 15 units are 1.5 us, which count as 2 and take 1430 to 1432. Absolute 20000
    // units are 2000 us; 10000 units are 1000 us, already past, so the clock stays. The last wait
    // adds 100000 us to 2000.
    const std::vector<ClockStep> steps = {
        {"AdvanceTime 250 us", [] { platform::AdvanceTime(250); }, 250},
        {"ConsumeBusTime 40 us", [] { platform::ConsumeBusTime(40); }, 290},
        {"a transfer ending at 390.9 us stops the clock on its whole microsecond",
         [] { platform::BusTimeUntilNs(390900); }, 390},
        {"one ending before the clock leaves it", [] { platform::BusTimeUntilNs(100000); }, 390},
        {"ConsumeBusTime 40 us again", [] { platform::ConsumeBusTime(40); }, 430},
        {"relative wait of 1 ms", Delay(-10000), 1430},
        {"relative wait of 1.5 us rounds up", Delay(-15), 1432},
        {"relative wait of nothing", Delay(0), 1432},
        {"absolute wait until 2 ms", Delay(20000), 2000},
        {"absolute wait for a time already past", Delay(10000), 2000},
        {"the 100 ms wait of the D0 work item", Delay(-100LL * 10000), 102000},
    };
    EXPECT_EQ(platform::NowUs(), 0u);
    // The steps share one clock and are not independent cases, so after a failure the later rows
    // may fail as well.
    for (const auto& s : steps) {
        s.step();
        EXPECT_EQ(platform::NowUs(), s.nowAfter) << s.what;
    }
}

TEST_F(RuntimeTest, NanosecondClockAndFastBus) {
    platform::AdvanceTime(7);
    EXPECT_EQ(platform::NowNs(), 7000u);
    // Fast bus only matters to the threaded mode; each Reset turns it off.
    EXPECT_FALSE(platform::FastBus());
    // Switched on so that the Reset below has something to clear. With it on, 9500 ns still moves
    // the deterministic clock to 9 us, the fraction being cut.
    platform::SetFastBus(true);
    EXPECT_TRUE(platform::FastBus());
    platform::BusTimeUntilNs(9500);  // the deterministic clock still moves
    EXPECT_EQ(platform::NowUs(), 9u);
    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_FALSE(platform::FastBus());
    EXPECT_EQ(platform::NowNs(), 0u);
}

TEST_F(RuntimeTest, AdvancingTheClockFiresDueTimersInTimeOrder) {
    std::vector<std::string> log;
    auto note = [&log](const char* name) {
        // note returns the job instead of running it. The job reads the clock when it fires, so
        // each entry shows the time the timer saw and not the time it was set.
        return [&log, name] { log.push_back(std::string(name) + "@" + std::to_string(platform::NowUs())); };
    };
    platform::ScheduleAt(300, note("c"));
    platform::ScheduleAt(100, note("a"));
    platform::ScheduleAt(200, [&] {
        log.push_back("b@" + std::to_string(platform::NowUs()));
        // Set from inside a running timer, while AdvanceTime is on its way to 250. Since 220 lies
        // before that target, it fires within the same call.
        platform::ScheduleAt(220, [&] { log.push_back("set by b@" + std::to_string(platform::NowUs())); });
    });
    platform::ScheduleAt(100, note("a2"));  // same time: in the order they were set

    // The clock stops at each due time on the way, which is why the entries read 100, 200 and 220
    // and not 250. The timer at 300 lies beyond the target and stays set.
    platform::AdvanceTime(250);
    EXPECT_EQ(log, (std::vector<std::string>{"a@100", "a2@100", "b@200", "set by b@220"}));
    EXPECT_EQ(platform::NowUs(), 250u);
    // 250 + 50 is exactly 300, so a timer due at the very end of the step fires too, and bus time
    // fires timers just as AdvanceTime does.
    platform::ConsumeBusTime(50);
    EXPECT_EQ(log.back(), "c@300");
    EXPECT_FALSE(platform::RunOnce());
}

TEST_F(RuntimeTest, AWaitInsideAJobMovesTheClockButRunsNoOtherJob) {
    std::vector<std::string> log;
    platform::ScheduleAt(50000, [&] { log.push_back("chip timer at " + std::to_string(platform::NowUs())); });
    Post(Lane::WorkItem, [&] {
        log.push_back("work item waits");
        // 100 * 10000 units are 100 ms, so the clock goes from 0 to 100000 us inside the job. The
        // timer at 50000 lies on that way and fires in the middle of the wait, while the other
        // queued jobs must not start.
        Delay(-100LL * 10000)();
        log.push_back("work item resumes at " + std::to_string(platform::NowUs()));
    });
    Post(Lane::WorkItem, [&] { log.push_back("next work item"); });
    Post(Lane::ConnectorManager, [&] { log.push_back("role request"); });
    // A single RunOnce covers the whole work item including its wait, so the log holds three
    // entries before either of the other jobs has run.
    EXPECT_TRUE(platform::RunOnce());
    EXPECT_EQ(log, (std::vector<std::string>{"work item waits", "chip timer at 50000", "work item resumes at 100000"}));
    // Runs the two jobs held back during the wait: 3 + 2 gives 5 entries.
    platform::RunUntilIdle();
    EXPECT_EQ(log.size(), 5u);
}

// Global because the hooks outlive the test that registers them. A local vector would be gone when
// a later Reset runs them.
std::vector<int> gHookRuns;

TEST_F(RuntimeTest, ResetDeletesObjectsRunsHooksInOrderAndClearsTheLoop) {
    // Hooks stay registered for the life of the process; these only note that they ran.
    static const bool registered = [] {
        // The static initializer registers the hooks once per process. If the test is repeated in
        // the same process, a second registration would make each Reset note every number twice.
        platform::detail::AddResetHook([] { gHookRuns.push_back(1); });
        platform::detail::AddResetHook([] { gHookRuns.push_back(2); });
        return true;
    }();
    ASSERT_TRUE(registered);
    // On a repeated run the fixture's own Reset has already run the hooks, so what they noted is
    // dropped before counting.
    gHookRuns.clear();
    bool ran = false;
    Post(Lane::WorkItem, [&] { ran = true; });
    Post(Lane::ConnectorManager, [&] { ran = true; });
    platform::ScheduleAt(10, [&] { ran = true; });
    platform::AdvanceTime(5);
    // The fixture's driver and device are alive here, which gives the check for zero objects after
    // the Reset its meaning.
    EXPECT_GT(platform::LiveObjectCount(), 0u);

    // Drops the two jobs and the timer without running them, besides deleting the objects and
    // setting the clock back from 5 to 0. The fixture's driver and device handles are stale from
    // here on.
    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_EQ(gHookRuns, (std::vector<int>{1, 2}));
    EXPECT_EQ(platform::LiveObjectCount(), 0u);
    EXPECT_EQ(platform::NowUs(), 0u);
    EXPECT_EQ(platform::Mode(), platform::RunMode::Deterministic);
    EXPECT_FALSE(platform::RunOnce());
    // Checked after RunOnce found nothing: neither the Reset nor the loop after it ran a job left
    // over from before.
    EXPECT_FALSE(ran);

    // Safe to repeat, and across modes.
    platform::Reset(platform::RunMode::Threaded);
    EXPECT_EQ(platform::Mode(), platform::RunMode::Threaded);
    platform::Reset(platform::RunMode::Threaded);
    platform::Reset(platform::RunMode::Deterministic);
    // Four Resets since the vector was cleared, one above and three here, each running both hooks
    // in the order they were added.
    EXPECT_EQ(gHookRuns, (std::vector<int>{1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST_F(RuntimeTest, RunAsDeviceAttributesTheCallerToTheDevice) {
    // Starts as neither 0 nor the device's id, so a callback that never ran could not pass for one
    // that saw no device.
    uint64_t inside = 99;
    platform::RunAsDevice(device, [&] { inside = platform::detail::CurrentDevice(); });
    EXPECT_EQ(inside, DeviceId());
    EXPECT_EQ(platform::detail::CurrentDevice(), 0u);

    bool ran = false;
    // A handle of the wrong type is reported and the callback is not run at all, rather than run
    // without a device.
    platform::RunAsDevice(reinterpret_cast<WDFDEVICE>(driver), [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{"RunAsDevice: expected a WDFDEVICE but was given WDFDRIVER #" +
                                                         std::to_string(reinterpret_cast<uintptr_t>(driver))}));
}

TEST_F(RuntimeTest, WaitIdleRunsJobsButLeavesTimersToTheClock) {
    int jobs = 0;
    bool timer = false;
    Post(Lane::WorkItem, [&] { ++jobs; });
    Post(Lane::ConnectorManager, [&] { ++jobs; });
    platform::ScheduleAt(10, [&] { timer = true; });
    // In deterministic mode the call itself runs the queued jobs, so a zero timeout is enough. It
    // returns true with a timer still set: a pending timer does not count as work, and the clock
    // stays at 0.
    EXPECT_TRUE(platform::WaitIdle(std::chrono::milliseconds(0)));
    EXPECT_EQ(jobs, 2);
    EXPECT_FALSE(timer);
    EXPECT_EQ(platform::NowUs(), 0u);
}

// ---- Threaded mode -------------------------------------------------------------------------

TEST_F(ThreadedRuntimeTest, EachLaneRunsInOrderOnItsOwnThread) {
    // Guards the log and the three sets, which the lane threads fill at the same time.
    std::mutex m;
    std::vector<std::string> order;
    std::set<std::thread::id> workerThreads, managerThreads, interruptThreads;
    for (int i = 0; i < 3; ++i) {
        Post(Lane::WorkItem, [&, i] {
            std::lock_guard<std::mutex> guard(m);
            order.push_back("w" + std::to_string(i));
            workerThreads.insert(std::this_thread::get_id());
        });
        Post(Lane::ConnectorManager, [&, i] {
            std::lock_guard<std::mutex> guard(m);
            order.push_back("c" + std::to_string(i));
            managerThreads.insert(std::this_thread::get_id());
        });
        Post(Lane::Interrupt, [&] {
            std::lock_guard<std::mutex> guard(m);
            interruptThreads.insert(std::this_thread::get_id());
        });
    }
    // Must come before the guard below is taken: the jobs need the same mutex, and waiting for
    // them while holding it would block them until the timeout.
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    std::lock_guard<std::mutex> guard(m);
    std::vector<std::string> workers, managers;
    // The lanes run side by side, so their entries may mix in any way. Only the order within a
    // lane is fixed, and each is compared on its own.
    for (auto& o : order) (o[0] == 'w' ? workers : managers).push_back(o);
    EXPECT_EQ(workers, (std::vector<std::string>{"w0", "w1", "w2"}));
    EXPECT_EQ(managers, (std::vector<std::string>{"c0", "c1", "c2"}));
    // Exactly one id in each set means the lane kept to one thread. These are ASSERTs because the
    // sets are dereferenced next, which an empty one would not allow.
    ASSERT_EQ(workerThreads.size(), 1u);
    ASSERT_EQ(managerThreads.size(), 1u);
    ASSERT_EQ(interruptThreads.size(), 1u);
    std::set<std::thread::id> all = {*workerThreads.begin(), *managerThreads.begin(), *interruptThreads.begin(),
                                     std::this_thread::get_id()};
    // Three lane threads and the test's own thread, all different: a shared thread would make the
    // set smaller than 4.
    EXPECT_EQ(all.size(), 4u);
    EXPECT_FALSE(platform::RunOnce());  // the loop belongs to the threads
}

TEST_F(ThreadedRuntimeTest, WaitIdleTimesOutWhileAJobRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    Post(Lane::ConnectorManager, [&, released] {
        started.set_value();
        released.wait();
    });
    // Waits until the job is really running, so the timeout below is tested against a job in
    // progress and not one still queued.
    started.get_future().wait();
    // An EXPECT and not an ASSERT, so the test goes on to release the job even when this fails.
    EXPECT_FALSE(platform::WaitIdle(std::chrono::milliseconds(20)));
    release.set_value();
    EXPECT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
}

TEST_F(ThreadedRuntimeTest, TimersFireOnTheirOwnThreadAndWaitsTakeRealTime) {
    std::promise<std::thread::id> fired;
    // The clock of threaded mode runs on its own, so the due time is taken relative to now: 2000
    // us are 2 ms ahead.
    const uint64_t start = platform::NowUs();
    platform::ScheduleAt(start + 2000, [&] { fired.set_value(std::this_thread::get_id()); });
    auto future = fired.get_future();
    // An ASSERT, because get() below would block without end if the timer never fired.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_GE(platform::NowUs(), start + 2000);

    const uint64_t before = platform::NowUs();
    Delay(-30000)();  // 3 ms
    // 30000 units of 100 ns are 3000 us. Only the lower bound is checked, since real threads may
    // wake later than asked.
    EXPECT_GE(platform::NowUs(), before + 3000);
}

}  // namespace
