// The PnP and power host against a small driver of the test's own: the order and results of
// the callbacks from load to unload, the resource lists prepare-hardware gets, interrupts
// connected only in D0, failed starts, stop and restart, and the leak check at removal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/pnp.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using platform::RunMode;
using platform::pnp::Host;

// Runs the PnP host through load, start, power changes, stop, removal and unload with a small fake
// driver, and compares what happened with exact lists. The fake's callbacks are plain functions,
// so they reach the test's settings and log through the global g, which the fixture sets before
// loading and clears after the base teardown. FakeDriverEntry registers FakeDeviceAdd, which
// registers the remaining callbacks and creates the device; FakePrepareHardware then connects the
// interrupt. Two records result: the host's list of callbacks with their statuses, rendered by
// Calls, and Seen, which holds the arguments the driver got. A setting must be changed before the
// callback that reads it runs.
constexpr ULONG kVector = 0x51;

using rttest::FakeLine;

struct FAKE_DEVICE_CONTEXT {
    WDFINTERRUPT Interrupt;
};
WDF_DECLARE_CONTEXT_TYPE(FAKE_DEVICE_CONTEXT)

// What the test driver is told to do, and what it saw.
struct FakeDriver {
    NTSTATUS Entry = STATUS_SUCCESS;
    // Returned after the device has been created, so a failure here leaves a device for the host
    // to delete.
    NTSTATUS Add = STATUS_SUCCESS;
    // When false, the add callback skips WdfDeviceCreate but still returns Add, so success can be
    // reported with no device behind it.
    bool CreateDevice = true;
    bool RegisterQueryStop = true;
    NTSTATUS Prepare = STATUS_SUCCESS;
    NTSTATUS D0Entry = STATUS_SUCCESS;
    NTSTATUS IoInit = STATUS_SUCCESS;
    bool LeakMemory = false;
    std::vector<std::string> Seen;  // power states and resource lists as the callbacks got them
    // Filled in by FakePrepareHardware when the resource list holds an interrupt, and null until
    // then.
    WDFINTERRUPT Interrupt = nullptr;
    // Not owned; it points at the line that is a member of the fixture.
    FakeLine* Line = nullptr;
    // Atomic because in threaded mode the interrupt routine may run on a thread other than the one
    // reading the count.
    std::atomic<int> IsrCalls{0};
};
// Borrowed from the fixture, which owns the object; the callbacks here dereference it without a
// check.
FakeDriver* g = nullptr;
// Written by WdfDriverCreate and read by FakePrepareHardware as the parent of the memory it leaks
// on request.
WDFDRIVER gDriver = nullptr;

// The format may use one or two unsigned conversions, since snprintf ignores a surplus argument.
// Text beyond 95 characters would be cut.
std::string Text(const char* format, unsigned a, unsigned b = 0) {
    char text[96];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

// Lowering the line makes each Set(true) account for one call; a line left asserted stays pending,
// as the power tests show. Returning TRUE claims the interrupt.
BOOLEAN FakeIsr(WDFINTERRUPT, ULONG) {
    ++g->IsrCalls;
    g->Line->Set(false);  // the routine acknowledges the device
    return TRUE;
}

// Logs the list in the order received, so the tests can compare order, kind and count through
// Seen. Interrupt objects are created here and Prepare is returned last, so even a start that
// fails at this step has an interrupt whose routine must not run.
NTSTATUS FakePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    ULONG count = WdfCmResourceListGetCount(translated);
    g->Seen.push_back(Text("resources raw=%u translated=%u", WdfCmResourceListGetCount(raw), count));
    // Valid indexes end at count - 1, so asking for count probes the first one past the end and
    // should give null.
    g->Seen.push_back(WdfCmResourceListGetDescriptor(translated, count) == nullptr ? "past the end: null" : "past the end: a descriptor");
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
        if (d->Type == CmResourceTypeConnection) {
            g->Seen.push_back(Text("connection %u/%u", d->u.Connection.Class, d->u.Connection.Type) +
                              Text(" id %08x:%08x", d->u.Connection.IdHighPart, d->u.Connection.IdLowPart));
        } else if (d->Type == CmResourceTypeInterrupt) {
            g->Seen.push_back(Text("interrupt vector 0x%x", d->u.Interrupt.Vector));
            WDF_INTERRUPT_CONFIG config;
            WDF_INTERRUPT_CONFIG_INIT(&config, FakeIsr, nullptr);
            config.PassiveHandling = TRUE;
            // The raw and translated lists run in parallel, so the same index gives both
            // descriptions of one interrupt.
            config.InterruptRaw = WdfCmResourceListGetDescriptor(raw, i);
            config.InterruptTranslated = d;
            if (!NT_SUCCESS(WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g->Interrupt)))
                g->Seen.push_back("interrupt creation failed");
        }
    }
    if (g->LeakMemory) {
        // Parented to the driver, so it outlives the device it was made for.
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = reinterpret_cast<WDFOBJECT>(gDriver);
        WDFMEMORY memory;
        PVOID buffer;
        WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 16, &memory, &buffer);
    }
    return g->Prepare;
}

NTSTATUS FakeReleaseHardware(WDFDEVICE, WDFCMRESLIST translated) {
    g->Seen.push_back(Text("release with %u resources", WdfCmResourceListGetCount(translated)));
    return STATUS_SUCCESS;
}

// The number is the framework's enumeration value: 4 stands for D3 and 5 for D3 final.
NTSTATUS FakeD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    g->Seen.push_back(Text("D0 entry from %u", previous));
    return g->D0Entry;
}

NTSTATUS FakeD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    g->Seen.push_back(Text("D0 exit to %u", target));
    return STATUS_SUCCESS;
}

NTSTATUS FakeIoInit(WDFDEVICE) { return g->IoInit; }
// Does nothing itself, but it has to be registered for the host to have a call to record.
void FakeIoCleanup(WDFDEVICE) {}
// A fixed refusal, which appears in the host's record as 0xC0000001.
NTSTATUS FakeQueryStop(WDFDEVICE) { return STATUS_UNSUCCESSFUL; }

NTSTATUS FakeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = FakePrepareHardware;
    callbacks.EvtDeviceReleaseHardware = FakeReleaseHardware;
    callbacks.EvtDeviceD0Entry = FakeD0Entry;
    callbacks.EvtDeviceD0Exit = FakeD0Exit;
    callbacks.EvtDeviceSelfManagedIoInit = FakeIoInit;
    callbacks.EvtDeviceSelfManagedIoCleanup = FakeIoCleanup;
    // Left unset, the host has no callback to ask, a case with its own test.
    if (g->RegisterQueryStop) callbacks.EvtDeviceQueryStop = FakeQueryStop;
    // The callbacks must be in the init structure before WdfDeviceCreate, which consumes it.
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    if (g->CreateDevice) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FAKE_DEVICE_CONTEXT);
        WDFDEVICE device;
        NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
        if (!NT_SUCCESS(status)) return status;
    }
    return g->Add;
}

// Runs when the driver object is deleted, which can be as late as the teardown or a reset, so g
// must still be set then.
void FakeDriverCleanup(WDFOBJECT) { g->Seen.push_back("driver cleanup"); }

NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // Length counts bytes, so it is divided to give characters.
    g->Seen.push_back(Text("entry with a path of %u characters", static_cast<unsigned>(registryPath->Length / sizeof(WCHAR))));
    // Leaves before WdfDriverCreate, so a failed entry creates no driver object.
    if (!NT_SUCCESS(g->Entry)) return g->Entry;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FakeDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = FakeDriverCleanup;
    return WdfDriverCreate(driverObject, registryPath, &attributes, &config, &gDriver);
}

// Renders each record as the name and the status in eight hex digits, so a whole sequence can be
// compared as strings. The cast to unsigned fits %X, as NTSTATUS is signed.
std::vector<std::string> Calls(const Host& host) {
    std::vector<std::string> out;
    for (const auto& record : host.Callbacks())
        out.push_back(record.Callback + " " + Text("0x%08X", static_cast<unsigned>(record.Status)));
    return out;
}

class PnpHostTest : public rttest::HostTest {
protected:
    void SetUp() override {
        rttest::HostTest::SetUp();
        fake = std::make_unique<FakeDriver>();
        g = fake.get();
        g->Line = &line;
        platform::RegisterInterruptLine(kVector, &line);
    }
    void TearDown() override {
        // The base teardown goes first, with g still set, because driver callbacks that run during
        // it write to g->Seen.
        rttest::HostTest::TearDown();
        g = nullptr;
    }
    // Entry and device-add both run in here, so settings they read, such as RegisterQueryStop,
    // must be made before the call.
    void Added() { LoadAndAdd(FakeDriverEntry); }
    static platform::pnp::ResourceSet Resources() {
        // Eight connections and one interrupt give the nine resources the tests expect. The last
        // id does not fit in 32 bits, so it shows that the high part arrives: 0x1'0000'0108 is
        // logged as 00000001:00000108.
        return platform::pnp::DefaultResources({0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x1'0000'0108}, kVector);
    }

    FakeLine line;
    std::unique_ptr<FakeDriver> fake;
};

TEST_F(PnpHostTest, LifecycleRunsTheCallbacksInTheFrameworksOrder) {
    Added();
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    EXPECT_TRUE(host->InD0());
    ASSERT_EQ(host->PowerDown(WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_FALSE(host->InD0());
    ASSERT_EQ(host->PowerUp(), STATUS_SUCCESS);
    // The refusal leaves the device in D0, which is why the removal that follows still begins with
    // a D0 exit.
    EXPECT_EQ(host->QueryStop(), STATUS_UNSUCCESSFUL);
    host->Remove();
    EXPECT_EQ(host->Device(), nullptr);
    host->Unload();

    // On the way down the device leaves D0 before its hardware is released, and self-managed
    // cleanup follows the release. The power cycle adds a D0 exit and entry but no second prepare
    // or self-managed init.
    EXPECT_EQ(Calls(*host), (std::vector<std::string>{
                                "DriverEntry 0x00000000",
                                "EvtDeviceAdd 0x00000000",
                                "EvtPrepareHardware 0x00000000",
                                "EvtDeviceD0Entry 0x00000000",
                                "EvtDeviceSelfManagedIoInit 0x00000000",
                                "EvtDeviceD0Exit 0x00000000",
                                "EvtDeviceD0Entry 0x00000000",
                                "EvtDeviceQueryStop 0xC0000001",
                                "EvtDeviceD0Exit 0x00000000",
                                "EvtReleaseHardware 0x00000000",
                                "EvtDeviceSelfManagedIoCleanup 0x00000000",
                                "EvtDriverCleanup 0x00000000",
                            }));
    // D0 entry comes from D3 final at the start and from the state the device went to; the
    // removal leaves D0 for D3 final.
    EXPECT_EQ(fake->Seen, (std::vector<std::string>{
                              "entry with a path of 55 characters",
                              "resources raw=9 translated=9",
                              "past the end: null",
                              "connection 2/1 id 00000000:00000101",
                              "connection 2/1 id 00000000:00000102",
                              "connection 2/1 id 00000000:00000103",
                              "connection 2/1 id 00000000:00000104",
                              "connection 2/1 id 00000000:00000105",
                              "connection 2/1 id 00000000:00000106",
                              "connection 2/1 id 00000000:00000107",
                              "connection 2/1 id 00000001:00000108",
                              "interrupt vector 0x51",
                              "D0 entry from 5",
                              "D0 exit to 4",
                              "D0 entry from 4",
                              "D0 exit to 5",
                              "release with 9 resources",
                              "driver cleanup",
                          }));
}

TEST_F(PnpHostTest, ResourceListsKeepAnyOrderKindAndCount) {
    Added();
    // The interrupt comes first here, the opposite of the default set, so a host that sorted or
    // regrouped the list would fail the comparison.
    platform::pnp::ResourceSet set = platform::pnp::Resources(
        {platform::pnp::InterruptResource(kVector), platform::pnp::ConnectionResource(0xA5, CM_RESOURCE_CONNECTION_CLASS_GPIO, 0)});
    ASSERT_EQ(host->Start(set), STATUS_SUCCESS);
    // Index 0 holds the driver entry's line. The next four are the counts, the probe past the end
    // and the two resources, and the slice stops before the D0 entry.
    EXPECT_EQ(std::vector<std::string>(fake->Seen.begin() + 1, fake->Seen.begin() + 5),
              (std::vector<std::string>{"resources raw=2 translated=2", "past the end: null", "interrupt vector 0x51",
                                        "connection 1/0 id 00000000:000000a5"}));
}

TEST_F(PnpHostTest, InterruptsAreServicedOnlyInD0) {
    Added();
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    ASSERT_NE(fake->Interrupt, nullptr);
    line.Set(true);
    platform::RunUntilIdle();
    EXPECT_EQ(fake->IsrCalls.load(), 1);

    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    // The routine does not run out of D0, so nothing lowers the line and it is still asserted at
    // the power-up below.
    line.Set(true);
    platform::RunUntilIdle();
    EXPECT_EQ(fake->IsrCalls.load(), 1) << "serviced while out of D0";

    ASSERT_EQ(host->PowerUp(), STATUS_SUCCESS);
    platform::RunUntilIdle();
    EXPECT_EQ(fake->IsrCalls.load(), 2) << "the line still asserted is serviced back in D0";
    // The runtime's own count must agree with the driver's.
    EXPECT_EQ(platform::GetInterruptStats(fake->Interrupt).IsrCalls, 2u);
}

struct FailedStart {
    const char* Name;
    // Points at the status member of FakeDriver that is to fail, so one test body serves every
    // step.
    NTSTATUS FakeDriver::*Step;
    // Covers the calls made by Start alone, up to and including the one that fails.
    std::vector<std::string> Calls;
    bool InD0;
};

class PnpFailedStartTest : public PnpHostTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(PnpFailedStartTest, StopsAtTheFirstFailureAndRemovalCleansUp) {
    const FailedStart& c = GetParam();
    Added();
    // Set after loading and adding, so those succeed and only the chosen start step sees the
    // error. The member c.Step is looked up before ->* applies it.
    fake.get()->*c.Step = STATUS_DEVICE_PROTOCOL_ERROR;
    // Drops the records of driver entry and device add, leaving only those of the start.
    host->ClearCallbacks();
    EXPECT_EQ(host->Start(Resources()), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(host->InD0(), c.InD0);
    EXPECT_EQ(Calls(*host), c.Calls);
    line.Set(true);
    platform::RunUntilIdle();
    // With the interrupt object already created, the line is serviced only where the failed start
    // left the device in D0.
    EXPECT_EQ(fake->IsrCalls.load(), c.InD0 ? 1 : 0);

    host->ClearCallbacks();
    host->Remove();
    std::vector<std::string> removal;
    // A D0 exit pairs with a D0 entry that succeeded. Release and self-managed cleanup are
    // expected in all three cases, even when prepare itself failed or self-managed init was never
    // reached.
    if (c.InD0) removal.push_back("EvtDeviceD0Exit 0x00000000");
    removal.push_back("EvtReleaseHardware 0x00000000");
    removal.push_back("EvtDeviceSelfManagedIoCleanup 0x00000000");
    EXPECT_EQ(Calls(*host), removal);
}

// The failing status shows as 0xC0000186 in the records. A failed self-managed init comes after a
// successful D0 entry, so that row alone ends in D0.
INSTANTIATE_TEST_SUITE_P(
    Steps, PnpFailedStartTest,
    ::testing::Values(
        FailedStart{"PrepareHardware", &FakeDriver::Prepare, {"EvtPrepareHardware 0xC0000186"}, false},
        FailedStart{"D0Entry", &FakeDriver::D0Entry, {"EvtPrepareHardware 0x00000000", "EvtDeviceD0Entry 0xC0000186"}, false},
        FailedStart{"SelfManagedIoInit",
                    &FakeDriver::IoInit,
                    {"EvtPrepareHardware 0x00000000", "EvtDeviceD0Entry 0x00000000", "EvtDeviceSelfManagedIoInit 0xC0000186"},
                    true}),
    [](const ::testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.Name); });

TEST_F(PnpHostTest, StopReleasesTheHardwareAndTheDeviceStartsAgain) {
    Added();
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    EXPECT_EQ(host->Start(Resources()), STATUS_INVALID_DEVICE_STATE) << "a started device is not started twice";
    host->ClearCallbacks();
    ASSERT_EQ(host->Stop(), STATUS_SUCCESS);
    EXPECT_FALSE(host->InD0());
    // Stopping releases the hardware but keeps the device object, which is what lets the second
    // start succeed.
    ASSERT_NE(host->Device(), nullptr);
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    // Self-managed I/O was started once; a restart does not start it again.
    EXPECT_EQ(Calls(*host), (std::vector<std::string>{"EvtDeviceD0Exit 0x00000000", "EvtReleaseHardware 0x00000000",
                                                      "EvtPrepareHardware 0x00000000", "EvtDeviceD0Entry 0x00000000"}));
    // A restart enters from D3, value 4, unlike the first start, which enters from D3 final, value
    // 5.
    EXPECT_EQ(fake->Seen[fake->Seen.size() - 1], "D0 entry from 4");
}

TEST_F(PnpHostTest, QueryStopWithoutTheCallbackSucceedsUnrecorded) {
    // Must come before Added, because FakeDeviceAdd reads it while registering the callbacks. With
    // no callback the query counts as agreed.
    fake->RegisterQueryStop = false;
    Added();
    host->ClearCallbacks();
    EXPECT_EQ(host->QueryStop(), STATUS_SUCCESS);
    EXPECT_TRUE(host->Callbacks().empty());
}

TEST_F(PnpHostTest, ObjectOutlivingTheDeviceIsReportedAtRemoval) {
    fake->LeakMemory = true;
    Added();
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    // Both numbers are taken before the removal, after which the host no longer gives out the
    // device handle.
    std::string device = std::to_string(reinterpret_cast<uintptr_t>(host->Device()));
    std::string driver = std::to_string(reinterpret_cast<uintptr_t>(host->Driver()));
    host->Remove();
    auto violations = NewViolations();
    ASSERT_EQ(violations.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The number of the memory object is not known to the test and is left out.
    EXPECT_EQ(violations[0].rfind("object leaked past the removal of WDFDEVICE #" + device + ": WDFMEMORY #", 0), 0u)
        << violations[0];
    EXPECT_NE(violations[0].find("(parent WDFDRIVER #" + driver + ")"), std::string::npos) << violations[0];
}

TEST_F(PnpHostTest, FailedDriverEntryLoadsNothing) {
    fake->Entry = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(host->LoadDriver(FakeDriverEntry), STATUS_INSUFFICIENT_RESOURCES);
    // No driver is loaded, so the add is refused without calling the driver; the record below
    // holds the entry alone.
    EXPECT_EQ(host->AddDevice(nullptr), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Calls(*host), (std::vector<std::string>{"DriverEntry 0xC000009A"}));
}

TEST_F(PnpHostTest, FailedAddDeviceDeletesTheDeviceItCreated) {
    fake->Add = STATUS_NOT_SUPPORTED;
    ASSERT_EQ(host->LoadDriver(FakeDriverEntry), STATUS_SUCCESS);
    // The host passes on the driver's own status, although the device had already been created.
    EXPECT_EQ(host->AddDevice(nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host->Device(), nullptr);
    EXPECT_EQ(platform::LiveObjectCount(), 1u) << "only the driver object is left";
}

TEST_F(PnpHostTest, AddDeviceThatCreatesNoDeviceIsAViolation) {
    fake->CreateDevice = false;
    ASSERT_EQ(host->LoadDriver(FakeDriverEntry), STATUS_SUCCESS);
    // A success with no device is turned into an error for the caller as well as reported as a
    // violation.
    EXPECT_EQ(host->AddDevice(nullptr), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(NewViolations(), (std::vector<std::string>{
                                   "EvtDriverDeviceAdd returned success without creating a device (WdfDeviceCreate)"}));
}

TEST_F(PnpHostTest, DestroyingTheHostRemovesAndUnloads) {
    Added();
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    // Only the host is destroyed; the fake belongs to the fixture and outlives it, so its log can
    // still be read.
    host.reset();
    EXPECT_EQ(fake->Seen.back(), "driver cleanup");
    EXPECT_EQ(platform::LiveObjectCount(), 0u);
}

TEST_F(PnpHostTest, ResetWhileAHostHoldsADeviceLeavesTheHostHarmless) {
    Added();
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    platform::Reset(RunMode::Deterministic);
    EXPECT_EQ(fake->Seen.back(), "driver cleanup") << "the reset deleted the driver object";
    EXPECT_EQ(host->Device(), nullptr);
    // Counted after the reset, so the comparison covers only what Remove and Unload might add.
    size_t before = host->Callbacks().size();
    host->Remove();
    host->Unload();
    EXPECT_EQ(host->Callbacks().size(), before) << "the host has nothing left to call";
}

class ThreadedPnpHostTest : public PnpHostTest {
protected:
    // The inherited fixture asks for the mode here, so these tests reuse its setup unchanged.
    RunMode ModeOfTest() const override { return RunMode::Threaded; }
};

TEST_F(ThreadedPnpHostTest, LifecycleAndInterruptsInThreadedMode) {
    Added();
    ASSERT_EQ(host->Start(Resources()), STATUS_SUCCESS);
    line.Set(true);
    // Work runs on other threads in this mode, so the test waits for it to finish, with a bound
    // that turns a hang into a failure.
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(fake->IsrCalls.load(), 1);
    ASSERT_EQ(host->PowerDown(), STATUS_SUCCESS);
    line.Set(true);
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(fake->IsrCalls.load(), 1);
    ASSERT_EQ(host->PowerUp(), STATUS_SUCCESS);
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(fake->IsrCalls.load(), 2);
    // Called with the device still present and in D0; the zero object count below shows that
    // unloading takes the device down too.
    host->Unload();
    EXPECT_EQ(Calls(*host).back(), "EvtDriverCleanup 0x00000000");
    EXPECT_EQ(platform::LiveObjectCount(), 0u);
}

}  // namespace
