// The IRQL at which the framework may call each callback, and the verifier's finding for an
// operation that may wait called where the IRQL may be above what it allows: queue callbacks
// by the execution level of the queue, its device or its driver, timers by theirs, work items
// at passive level, and any callback while it holds a spin lock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ke.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using rttest::Id;

// Published by EvtLevelDeviceAdd and opened by Control(), so both ends must use this one value or
// the open fails.
constexpr GUID kInterface = {0x5A1B7C3D, 0x2E4F, 0x4A6B, {0x8C, 0x9D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D}};
// The handler ignores the code it is sent, so any control code would reach it. The SynchronousSend
// case reuses this one for its send to the I/O target.
constexpr ULONG kCode = CTL_CODE(0x22, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The test's driver: the execution levels of its driver object, device and default queue, and
// what its I/O control handler does before it completes the request.
struct LevelDriver {
    // The three levels are read only while the driver loads and its device is added, so a test
    // must set them before Started(). Left alone, all three inherit.
    WDF_EXECUTION_LEVEL DriverLevel = WdfExecutionLevelInheritFromParent;
    WDF_EXECUTION_LEVEL DeviceLevel = WdfExecutionLevelInheritFromParent;
    WDF_EXECUTION_LEVEL QueueLevel = WdfExecutionLevelInheritFromParent;
    // Looked up at each request, unlike the levels, so a test sets it after Started() and can
    // capture objects created there. Empty means the handler only completes the request.
    std::function<void()> InHandler;
    // Filled in by EvtLevelDeviceAdd; both handles are null until Started() has loaded the driver.
    WDFDEVICE Device = nullptr;
    WDFQUEUE Queue = nullptr;
};
// The framework callbacks are plain functions with no test context, so they reach the running
// test's LevelDriver through this pointer. IrqlTest::SetUp sets it before any driver is loaded.
LevelDriver* g = nullptr;

void EvtLevelIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    if (g->InHandler) g->InHandler();
    // Completion follows InHandler on every return from it, which is what lets Control() expect
    // STATUS_SUCCESS whatever the handler called, finding or not.
    WdfRequestComplete(request, STATUS_SUCCESS);
}

NTSTATUS EvtLevelDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The level goes in through the object attributes, which is where a queue or timer that
    // inherits from this device takes it from.
    attributes.ExecutionLevel = g->DeviceLevel;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &g->Device);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceCreateDeviceInterface(g->Device, &kInterface, nullptr);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG config;
    // A default queue receives the I/O controls without further routing, so the request sent by
    // Control() arrives at the queue whose level is under test.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtLevelIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.ExecutionLevel = g->QueueLevel;
    return WdfIoQueueCreate(g->Device, &config, &queueAttributes, &g->Queue);
}

NTSTATUS LevelDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = g->DriverLevel;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtLevelDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, &attributes, &config, nullptr);
}

// Never started by these tests: the timer only gives the two WdfTimerStop cases a valid handle to
// stop.
void EvtIdleTimer(WDFTIMER) {}

// Loads LevelDriver for each test and holds the objects that the wait cases work on. A test sets
// the levels, calls Started(), sets InHandler and then compares what Control() returns.
class IrqlTest : public rttest::HostTest {
protected:
    void SetUp() override {
        rttest::HostTest::SetUp();
        driver = std::make_unique<LevelDriver>();
        g = driver.get();
        KeInitializeMutex(&mutex, 0);
        ExInitializeFastMutex(&fastMutex);
        KeInitializeSpinLock(&spinLock);
    }
    void TearDown() override {
        // The base tears down first, while g still points at the LevelDriver, so a driver callback
        // that runs during teardown can still read it.
        rttest::HostTest::TearDown();
        g = nullptr;
    }
    // Call it through ASSERT_NO_FATAL_FAILURE: an ASSERT that fails in here returns only from this
    // function, and the test would go on with null handles.
    void Started() {
        LoadAndAdd(LevelDriverEntry);
        ASSERT_EQ(host->Start({}), STATUS_SUCCESS);
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, EvtIdleTimer);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // g->Device was set during LoadAndAdd, so the timer can only be created after it.
        attributes.ParentObject = rttest::O(g->Device);
        ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
    }
    // Sends one I/O control to the default queue and returns the findings it caused.
    std::vector<std::string> Control() {
        platform::pnp::InterfaceHandle handle = platform::pnp::InterfaceHandle::Invalid;
        EXPECT_EQ(platform::pnp::OpenInterface(kInterface, platform::pnp::Caller::System, &handle), STATUS_SUCCESS);
        ULONG_PTR information = 0;
        EXPECT_EQ(platform::pnp::DeviceIoControl(handle, kCode, nullptr, 0, nullptr, 0, &information), STATUS_SUCCESS);
        platform::pnp::CloseInterface(handle);
        // Collected after the close, so a finding raised by opening or closing the handle would
        // also appear and break the exact comparisons in the tests.
        return NewViolations();
    }
    // The id belongs to the queue created by this test's load, so the name can be built only after
    // Started().
    std::string QueueName() const { return "WDFQUEUE #" + Id(g->Queue); }

public:
    // Public because the lambdas in kWaitCases are written outside the class and reach these
    // members through an IrqlTest&.
    std::unique_ptr<LevelDriver> driver;
    KMUTEX mutex;
    FAST_MUTEX fastMutex;
    KSPIN_LOCK spinLock;
    WDFTIMER timer = nullptr;
};

// ---- Queue callbacks by execution level -------------------------------------------------------

struct LevelCase {
    const char* Name;
    // The cases are initialised by position, outermost object first: driver, device, queue.
    WDF_EXECUTION_LEVEL Driver, Device, Queue;
    bool MayRunAtDispatch;
};

class QueueLevelTest : public IrqlTest, public ::testing::WithParamInterface<LevelCase> {};

// The nearest level that is set decides. With a passive driver, a dispatch device and an
// inheriting queue, the queue takes the device's dispatch level and one finding is expected; with
// only the driver passive, the queue inherits passive through the device and none is.
TEST_P(QueueLevelTest, AWaitInTheHandlerIsAFindingUnlessThePassiveLevelIsSetOrInherited) {
    const LevelCase& c = GetParam();
    g->DriverLevel = c.Driver;
    g->DeviceLevel = c.Device;
    g->QueueLevel = c.Queue;
    ASSERT_NO_FATAL_FAILURE(Started());
    g->InHandler = [&] {
        // The mutex is free, so this wait returns at once. The finding is about a call that may
        // wait at that IRQL, not about one that did.
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE);
    };
    std::vector<std::string> expected;
    if (c.MayRunAtDispatch)
        expected.push_back("KeWaitForSingleObject: a wait with a timeout other than zero needs IRQL <= APC_LEVEL, but "
                           "EvtIoDeviceControl of " + QueueName() +
                           " may be called at DISPATCH_LEVEL (its execution level, set or inherited, is not "
                           "WdfExecutionLevelPassive)");
    // Compares the whole list, so the passive cases require no finding at all and the others
    // exactly one, with its full text.
    EXPECT_EQ(Control(), expected);
}

constexpr WDF_EXECUTION_LEVEL kInherit = WdfExecutionLevelInheritFromParent;
constexpr WDF_EXECUTION_LEVEL kPassive = WdfExecutionLevelPassive;
constexpr WDF_EXECUTION_LEVEL kDispatch = WdfExecutionLevelDispatch;

INSTANTIATE_TEST_SUITE_P(Levels, QueueLevelTest,
                         ::testing::Values(LevelCase{"NoneSet", kInherit, kInherit, kInherit, true},
                                           LevelCase{"QueuePassive", kInherit, kInherit, kPassive, false},
                                           LevelCase{"DevicePassive", kInherit, kPassive, kInherit, false},
                                           LevelCase{"DriverPassive", kPassive, kInherit, kInherit, false},
                                           LevelCase{"QueueDispatchUnderAPassiveDevice", kInherit, kPassive,
                                                     kDispatch, true},
                                           LevelCase{"DeviceDispatchUnderAPassiveDriver", kPassive, kDispatch,
                                                     kInherit, true}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.Name); });

// ---- Which calls may wait ---------------------------------------------------------------------

struct WaitCase {
    const char* Name;
    // Compared as a prefix, so the text stops before the reason, which differs between the tests
    // that share the table.
    const char* Finding;  // the start of the finding; null: none at any IRQL up to DISPATCH_LEVEL
    // Takes the fixture as an argument because the table is built before any fixture exists.
    std::function<void(IrqlTest&)> Call;
};

// Runs each row of kWaitCases in three settings: a queue that may run at DISPATCH_LEVEL, a passive
// queue, and a passive queue's handler holding a spin lock.
class MayWaitTest : public IrqlTest, public ::testing::WithParamInterface<WaitCase> {
protected:
    // The case's finding, once, saying why: nothing when the call may not wait at all.
    void ExpectTheFinding(const std::vector<std::string>& found, const std::string& why) const {
        if (GetParam().Finding == nullptr) {
            EXPECT_EQ(found, std::vector<std::string>{});
            return;
        }
        // Must be an ASSERT: it returns before found[0] is read from an empty list.
        ASSERT_EQ(found.size(), 1u);
        // rfind with position 0 can match only at the start, so a result of 0 means the finding
        // begins with the expected text.
        EXPECT_EQ(found[0].rfind(GetParam().Finding, 0), 0u) << found[0];
        EXPECT_NE(found[0].find(why), std::string::npos) << found[0];
    }
};

// Negative values are relative times in units of 100 ns, so -10000 is 1 ms from now; zero means do
// not wait.
LARGE_INTEGER Interval(LONGLONG value) {
    LARGE_INTEGER interval;
    interval.QuadPart = value;
    return interval;
}

// Most limits here are APC_LEVEL, but the synchronous send and the waiting timer stop need
// PASSIVE_LEVEL. Each call must leave its object as it found it, because the spin lock test makes
// it twice in one handler.
const WaitCase kWaitCases[] = {
    {"MutexWaitWithoutTimeout", "KeWaitForSingleObject: a wait with a timeout other than zero needs IRQL <= APC_LEVEL",
     [](IrqlTest& t) {
         KeWaitForSingleObject(&t.mutex, Executive, KernelMode, FALSE, nullptr);
         KeReleaseMutex(&t.mutex, FALSE);
     }},
    {"MutexWaitWithATimeout", "KeWaitForSingleObject: a wait with a timeout other than zero needs IRQL <= APC_LEVEL",
     [](IrqlTest& t) {
         LARGE_INTEGER timeout = Interval(-10000);
         // Compared with STATUS_SUCCESS rather than through NT_SUCCESS, since STATUS_TIMEOUT also
         // counts as success there but leaves the mutex unowned, and only its owner may release
         // it.
         if (KeWaitForSingleObject(&t.mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
             KeReleaseMutex(&t.mutex, FALSE);
     }},
    {"MutexWaitWithAZeroTimeout", nullptr,
     [](IrqlTest& t) {
         // A zero timeout only polls the mutex and never blocks, which is why it is allowed at
         // DISPATCH_LEVEL.
         LARGE_INTEGER timeout = Interval(0);
         if (KeWaitForSingleObject(&t.mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
             KeReleaseMutex(&t.mutex, FALSE);
     }},
    {"Delay", "KeDelayExecutionThread: a delay needs IRQL <= APC_LEVEL",
     [](IrqlTest&) {
         LARGE_INTEGER interval = Interval(-10000);
         KeDelayExecutionThread(KernelMode, FALSE, &interval);
     }},
    {"FastMutex", "ExAcquireFastMutex: a fast-mutex acquire needs IRQL <= APC_LEVEL",
     [](IrqlTest& t) {
         ExAcquireFastMutex(&t.fastMutex);
         ExReleaseFastMutex(&t.fastMutex);
     }},
    {"SynchronousSend", "WdfIoTargetSendIoctlSynchronously: a synchronous send needs IRQL <= PASSIVE_LEVEL",
     [](IrqlTest&) {
         (void)WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(g->Device), nullptr, kCode, nullptr, nullptr,
                                                 nullptr, nullptr);
     }},
    {"TimerStopThatWaits",
     "WdfTimerStop: a stop that waits for the callback (Wait TRUE) needs IRQL <= PASSIVE_LEVEL",
     [](IrqlTest& t) { (void)WdfTimerStop(t.timer, TRUE); }},
    {"TimerStopThatDoesNotWait", nullptr, [](IrqlTest& t) { (void)WdfTimerStop(t.timer, FALSE); }},
};

// In a queue callback that may run at DISPATCH_LEVEL.
TEST_P(MayWaitTest, IsAFindingWhereTheCallbackMayRunAtDispatchLevel) {
    // All levels are left to inherit, the NoneSet case above, where the queue may be called at
    // DISPATCH_LEVEL.
    ASSERT_NO_FATAL_FAILURE(Started());
    g->InHandler = [&] { GetParam().Call(*this); };
    ExpectTheFinding(Control(), "EvtIoDeviceControl of " + QueueName() + " may be called at DISPATCH_LEVEL");
}

// The same queue at passive level: nothing.
TEST_P(MayWaitTest, IsNoFindingInAPassiveQueue) {
    // Set before Started(), because the queue takes its level when it is created.
    g->QueueLevel = WdfExecutionLevelPassive;
    ASSERT_NO_FATAL_FAILURE(Started());
    g->InHandler = [&] { GetParam().Call(*this); };
    EXPECT_EQ(Control(), std::vector<std::string>{});
}

// A passive queue's handler that holds a spin lock runs at DISPATCH_LEVEL meanwhile.
TEST_P(MayWaitTest, IsAFindingUnderASpinLock) {
    g->QueueLevel = WdfExecutionLevelPassive;
    ASSERT_NO_FATAL_FAILURE(Started());
    // Makes the call twice, under the lock and after its release. ExpectTheFinding accepts exactly
    // one finding, so the second call must add none, which shows that the release lowers the IRQL
    // again.
    g->InHandler = [&] {
        // Starts at a value that is no IRQL, so the check for PASSIVE_LEVEL below passes only if
        // the acquire stored the previous level.
        KIRQL old = 0xFF;
        KeAcquireSpinLock(&spinLock, &old);
        EXPECT_EQ(old, PASSIVE_LEVEL);
        GetParam().Call(*this);
        KeReleaseSpinLock(&spinLock, old);
        // Back at passive level once it is released.
        GetParam().Call(*this);
    };
    // The reason must name the spin lock, not the execution level, because this queue is passive.
    ExpectTheFinding(Control(), "the thread holds a spin lock, which raised it to DISPATCH_LEVEL");
}

INSTANTIATE_TEST_SUITE_P(Calls, MayWaitTest, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.Name); });

// ---- Timers and work items --------------------------------------------------------------------

std::function<void()> gInCallback;
// Both callbacks forward to gInCallback, which a test must set before it starts the timer or
// enqueues the work item: calling an empty std::function throws.
void EvtWaitingTimer(WDFTIMER) { gInCallback(); }
void EvtWaitingWorkItem(WDFWORKITEM) { gInCallback(); }

struct TimerCase {
    const char* Name;
    WDF_EXECUTION_LEVEL Timer;
    WDF_EXECUTION_LEVEL Device;
    bool MayRunAtDispatch;
};

// Needs no LevelDriver: each test creates its own device with the level it wants and drives the
// callback through gInCallback.
class TimerLevelTest : public rttest::DriverTest, public ::testing::WithParamInterface<TimerCase> {
protected:
    void TearDown() override {
        // The work item test's lambda refers to a local variable that is gone by now, so it is
        // dropped before the base teardown runs.
        gInCallback = nullptr;
        rttest::DriverTest::TearDown();
    }
};

TEST_P(TimerLevelTest, ADelayInTheCallbackIsAFindingUnlessItRunsAtPassiveLevel) {
    const TimerCase& c = GetParam();
    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&deviceAttributes);
    deviceAttributes.ExecutionLevel = c.Device;
    WDFDEVICE device = rttest::CreateDeviceOver(nullptr, &deviceAttributes);
    ASSERT_NE(device, nullptr);
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, EvtWaitingTimer);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = rttest::O(device);
    // Set on the timer itself, this outranks the device: a dispatch timer under a passive device
    // still gets the finding, while an inheriting one does not.
    attributes.ExecutionLevel = c.Timer;
    WDFTIMER timer = nullptr;
    ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
    gInCallback = [] {
        LARGE_INTEGER interval = Interval(-10000);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    };
    (void)WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
    // The timer is due 1 ms after its start, so its callback has to be run here before the
    // findings are collected.
    platform::RunUntilIdle();
    std::vector<std::string> expected;
    if (c.MayRunAtDispatch)
        expected.push_back("KeDelayExecutionThread: a delay needs IRQL <= APC_LEVEL, but EvtTimerFunc of WDFTIMER #" +
                           Id(timer) +
                           " may be called at DISPATCH_LEVEL (its execution level, set or inherited, is not "
                           "WdfExecutionLevelPassive)");
    EXPECT_EQ(NewViolations(), expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, TimerLevelTest,
                         ::testing::Values(TimerCase{"NoneSet", kInherit, kInherit, true},
                                           TimerCase{"TimerPassive", kPassive, kInherit, false},
                                           TimerCase{"DevicePassive", kInherit, kPassive, false},
                                           TimerCase{"TimerDispatch", kDispatch, kPassive, true}),
                         [](const ::testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.Name); });

using WorkItemLevelTest = TimerLevelTest;

// Uses the timer fixture under another suite name, for its teardown. As a TEST_F it has no
// parameter, so GetParam() must not be called here.
TEST_F(WorkItemLevelTest, AWorkItemRunsAtPassiveLevelWhateverItsDevice) {
    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&deviceAttributes);
    // The level that would give an inheriting timer a finding, chosen to show that a work item
    // does not take it over.
    deviceAttributes.ExecutionLevel = WdfExecutionLevelDispatch;
    WDFDEVICE device = rttest::CreateDeviceOver(nullptr, &deviceAttributes);
    ASSERT_NE(device, nullptr);
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, EvtWaitingWorkItem);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = rttest::O(device);
    WDFWORKITEM item = nullptr;
    ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
    // Without this flag, an empty list of findings would also pass if the work item had never run.
    bool ran = false;
    gInCallback = [&] {
        LARGE_INTEGER interval = Interval(-10000);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        ran = true;
    };
    WdfWorkItemEnqueue(item);
    platform::RunUntilIdle();
    EXPECT_TRUE(ran);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
}

}  // namespace
