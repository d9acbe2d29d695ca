// The PnP and power callbacks through the host: what each leaves in CurrentContext and the
// ports, prepare-hardware's failure paths, release-hardware, restarts on the same device.
#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/acpi.h"
#include "tests/support/pnp_fixture.h"
#include "ucm/connector.h"

namespace pdctest {
namespace {

// Drives a simulated device through add, start, power changes, stop and removal, and compares what
// the driver did with exact expected values: callback lines, debug texts, bus traffic, connector
// reports and the fields of its device context. Small helpers turn the live objects and connectors
// into lists, so that two moments in a device's life can be compared with one equality check. D0
// entry queues a work item that runs later, at Settle or at the latest during release-hardware, so
// whether a test calls Settle after a start decides what it observes. Recorded output piles up
// across steps, which is why tests clear it just before the step they examine. The parameterized
// suites at the end repeat a start against altered ACPI namespaces and against single failing
// calls.
const std::string kDevice = sim::AcpiNamespace::kDeviceName;

// Debug texts of the form "Device(<line>):EvtPrepareHardware::".
size_t PlaceTexts(const std::vector<std::string>& texts) {
    // The suffix is 22 characters long, and the size test runs first because t.size() - 22 would
    // wrap for a shorter text and make substr throw. The number between the two parts is not
    // compared, so moving lines in the driver source does not break the callers.
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Device(", 0) == 0 && t.size() > 22 && t.substr(t.size() - 22) == "):EvtPrepareHardware::";
    }));
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Handles come back in the platform's listing order. Callers compare whole lists and also index
// them by port number, so both identity and order matter to them.
std::vector<UCMCONNECTOR> LiveConnectors() {
    std::vector<UCMCONNECTOR> handles;
    for (const auto& info : platform::ucm::Connectors()) handles.push_back(info.Handle);
    return handles;
}

// The kinds of the live objects. The interrupt object made at prepare-hardware is deleted by
// the framework after release-hardware, so restarts do not pile them up either.
std::vector<std::string> DriverObjects() {
    std::vector<std::string> kinds;
    // The kind is the text before the first space. A description without a space is kept whole,
    // because find then returns npos and substr takes everything.
    for (const std::string& object : platform::DescribeLiveObjects())
        kinds.push_back(object.substr(0, object.find(' ')));
    // Sorting makes two snapshots comparable whatever order the objects are listed in. Duplicates
    // stay in, so one extra object of a kind already present still changes the list.
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

class PnpCallbackTest : public PnpTest {};

TEST_F(PnpCallbackTest, StartTakesTheHardwareAndMakesTheDeviceCurrent) {
    // A fatal assertion inside a helper only returns from that helper. This wrapper ends the test
    // as well, so the lines below do not run on a device that was never added.
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_EQ(GetCurrentContext(), nullptr);
    // The checks below compare complete lists, so output recorded while the device was being added
    // must be dropped first.
    ClearObservations();

    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PDEVICE_CONTEXT context = Context();
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtPrepareHardware", "EvtDeviceD0Entry",
                                                          "EvtDeviceSelfManagedIoInit"}));
    EXPECT_EQ(GetCurrentContext(), context);
    // The list is exact in content and order. Three enumerated children give only two connectors
    // and so two ports. The identifiers combine the token and the position: token 0x1 with
    // position 0x1 gives 0x101.
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{
                                "EvtPrepareHardware,Enter\r\n",
                                "children count = 3\n",
                                "Found connector \\_SB.I2C1.TPC0.CON0 with token = 0x1, position = 0x0\r\n",
                                "Found connector \\_SB.I2C1.TPC0.CON0 with ID 0x100\r\n",
                                "Found connector \\_SB.I2C1.TPC0.CON1 with token = 0x1, position = 0x1\r\n",
                                "Found connector \\_SB.I2C1.TPC0.CON1 with ID 0x101\r\n",
                                "Port count = 2\r\n",
                                "EvtDeviceD0Entry,Enter\r\n",
                                "EvtDeviceSelfManagedIoInit,Enter\r\n",
                            }));

    // The eight targets hang on Port[0] alone, and the same slots of Port[1] stay null. A slot
    // stores the low 32 bits of a connection ID, hence the narrowing cast before the comparison.
    auto ids = ChipConnectionIds();
    for (int t = 0; t < 8; ++t) {
        const I2C_TARGET_SLOT& slot = context->Port[0].Targets[t];
        EXPECT_NE(slot.IoTarget, nullptr) << t;
        EXPECT_EQ(slot.ConnectionKind, CONNECTION_KIND_I2C) << t;
        EXPECT_EQ(slot.ConnectionIdLow, static_cast<ULONG>(ids[t])) << t;
        EXPECT_EQ(context->Port[1].Targets[t].IoTarget, nullptr) << t;
    }
    EXPECT_NE(context->Port[0].Interrupt.InterruptHandle, nullptr);
    EXPECT_NE(context->Port[0].I2cMemory, nullptr);
    EXPECT_NE(context->Port[0].I2cRequests[3][7], nullptr);

    std::vector<uint64_t> connectorIds;
    for (const auto& info : platform::ucm::Connectors()) connectorIds.push_back(info.ConnectorId);
    EXPECT_EQ(connectorIds, (std::vector<uint64_t>{0x0100, 0x0101}));

    // D0 entry queued the work item: 100 ms later it looks at the alert register once.
    EXPECT_TRUE(Bus().empty());
    Settle();
    ASSERT_EQ(Bus(), (std::vector<std::string>{"t2 R 68 [00]"}));
    // Time is in microseconds, so 100000 is the 100 ms wait. Only the lower bound is checked: the
    // read may come later but not sooner.
    EXPECT_GE(chip_->Log()[0].TimeUs, 100000u);
}

TEST_F(PnpCallbackTest, EachCallbackLeavesCurrentContextAsItShould) {
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    PDEVICE_CONTEXT context = Context();
    struct Step {
        const char* Name;
        PDEVICE_CONTEXT Before;  // what the test sets first
        std::function<NTSTATUS()> Run;
        NTSTATUS Status;
        PDEVICE_CONTEXT After;
    };
    // The rows run in order on one device and depend on each other: power-up needs the power-down
    // before it, and the last start needs the stop. Before is chosen to expose a change. D0 exit
    // begins with null to show that it does not set the pointer, while release begins with the
    // context to show that it does not clear it. Stop also passes through D0 exit, so that row
    // covers both callbacks.
    const Step steps[] = {
        {"D0 exit leaves it", nullptr, [&] { return host_->PowerDown(); }, STATUS_SUCCESS, nullptr},
        {"D0 entry sets it", nullptr, [&] { return host_->PowerUp(); }, STATUS_SUCCESS, context},
        {"query-stop leaves it", nullptr, [&] { return host_->QueryStop(); }, STATUS_UNSUCCESSFUL, nullptr},
        {"release-hardware leaves it", context, [&] { return host_->Stop(); }, STATUS_SUCCESS, context},
        {"start sets it", nullptr, [&] { return host_->Start(ChipResources()); }, STATUS_SUCCESS, context},
    };
    for (const Step& step : steps) {
        SetCurrentContext(step.Before);
        EXPECT_EQ(step.Run(), step.Status) << step.Name;
        // Power-up and start queue the work item. Letting it finish here keeps it from running
        // into the next row, where the pointer may have been set to null.
        Settle();
        EXPECT_EQ(GetCurrentContext(), step.After) << step.Name;
    }
    host_->Remove();
    EXPECT_EQ(GetCurrentContext(), nullptr) << "self-managed I/O cleanup clears it";
}

TEST_F(PnpCallbackTest, RemovalOfAStoppedDeviceNamesTheCleanupAndClearsCurrentContext) {
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
    Settle();
    // Clearing after the stop removes the lines of D0 exit and release-hardware, so the lists
    // below hold only what removal itself adds.
    ClearObservations();
    host_->Remove();
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtDeviceSelfManagedIoCleanup"}));
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"EvtDeviceSelfManagedIoCleanup,Enter\n"}));
    EXPECT_EQ(GetCurrentContext(), nullptr);
}

TEST_F(PnpCallbackTest, QueryStopIsAlwaysRefusedWithoutATrace) {
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    ClearObservations();
    EXPECT_EQ(host_->QueryStop(), STATUS_UNSUCCESSFUL);
    // The second call shows that a refusal leaves nothing behind that would change the next
    // answer. The device also remains in D0, as the last check confirms.
    EXPECT_EQ(host_->QueryStop(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(platform::trace::Messages().empty());
    EXPECT_TRUE(DebugTexts().empty());
    EXPECT_TRUE(host_->InD0());
}

TEST_F(PnpCallbackTest, ReleaseReportsDetachResetsThePortsAndClosesTheTargets) {
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    PDEVICE_CONTEXT context = Context();
    auto ids = ChipConnectionIds();
    ClearObservations();

    ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtDeviceD0Exit", "EvtReleaseHardware"}));
    std::vector<std::string> texts = DebugTexts();
    // Only the first two texts are fixed; the port resets that follow may write more. The size is
    // asserted because indexing a shorter vector would be undefined behaviour.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "EvtDeviceD0Exit,Enter\r\n");
    EXPECT_EQ(texts[1], "EvtReleaseHardware,Enter\r\n");

    std::vector<std::string> reports;
    // to_string prints decimal, so connector identifiers 0x100 and 0x101 appear as 256 and 257.
    // One detach per connector is expected, in port order.
    for (const auto& report : platform::ucm::Reports())
        reports.push_back(report.Function + " " + std::to_string(report.ConnectorId));
    EXPECT_EQ(reports, (std::vector<std::string>{"UcmConnectorTypeCDetach 256", "UcmConnectorTypeCDetach 257"}));
    for (int port = 0; port < 2; ++port) {
        EXPECT_EQ(chip_->RoleControlWrites(port), (std::vector<uint8_t>{0x4A})) << port;
        EXPECT_EQ(chip_->CommandWrites(port), (std::vector<uint8_t>{0x99, 0xFF})) << port;
        EXPECT_EQ(context->Port[port].PortMode, 4);
    }

    EXPECT_EQ(context->Connectors, nullptr);
    for (int t = 0; t < 8; ++t) {
        const I2C_TARGET_SLOT& slot = context->Port[0].Targets[t];
        EXPECT_EQ(slot.IoTarget, nullptr) << t;
        EXPECT_EQ(slot.ConnectionKind, CONNECTION_KIND_NONE) << t;
        // Closing a slot clears the handle and the kind but leaves the connection ID in place.
        // Whether a slot is open therefore shows in IoTarget, not in the ID.
        EXPECT_EQ(slot.ConnectionIdLow, static_cast<ULONG>(ids[t])) << t;
    }
    EXPECT_EQ(context->Port[0].I2cMemory, nullptr);
    EXPECT_NE(context->WorkItem, nullptr);
    // The field keeps its value although the framework deletes the interrupt object after
    // release-hardware, so a non-null handle here is no sign of a live object.
    EXPECT_NE(context->Port[0].Interrupt.InterruptHandle, nullptr);
    // The count outlives the records: Connectors is already null while ConnectorCount still says
    // 2. Code that walks the records after a stop has to look at the pointer, not just the count.
    EXPECT_EQ(context->ConnectorCount, 2);

    // The connectors stay with the device but no longer point at the deleted records.
    ASSERT_EQ(LiveConnectors().size(), 2u);
    for (UCMCONNECTOR connector : LiveConnectors())
        EXPECT_EQ((WdfObjectGetTypedContext(connector, CONNECTOR_CONTEXT))->Record, nullptr);
    EXPECT_EQ(ConnectorsRemembered(Device()), 2u);

    // The device is still current while its targets are closed: reads fail.
    EXPECT_EQ(GetCurrentContext(), context);
    // The log still holds the role control and command writes of the stop. Once it is emptied, the
    // last check proves that the failed read never reached the bus: it returns 0xFF and sets
    // LinkError instead.
    chip_->ClearLog();
    EXPECT_EQ(ReadRegister(0, REG_VARIANT, TARGET_ALERT), 0xFF);
    EXPECT_EQ(context->Port[0].LinkError, 1);
    EXPECT_TRUE(Bus().empty());
}

TEST_F(PnpCallbackTest, RestartRelinksTheSameConnectorsToTheNewRecords) {
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    std::vector<UCMCONNECTOR> first = LiveConnectors();
    ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Settle();

    // No second connector with the same identifier was asked for.
    EXPECT_EQ(LiveConnectors(), first);
    PDEVICE_CONTEXT context = Context();
    for (ULONG port = 0; port < 2; ++port) {
        // The link is checked in both directions: the new record names the old connector handle,
        // and the context of that connector points to the new record. If only one side were
        // updated, either reports or connector callbacks would lose their port.
        PCONNECTOR_RECORD record = ConnectorFromPort(context, port);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->ConnectorId, 0x0100u + port);
        EXPECT_EQ(record->UcmConnector, first[port]);
        EXPECT_EQ((WdfObjectGetTypedContext(first[port], CONNECTOR_CONTEXT))->Record, record);
    }

    // Reports of the restarted device reach the same connectors.
    platform::ucm::ClearReports();
    ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
    ASSERT_EQ(platform::ucm::Reports().size(), 2u);
    EXPECT_EQ(platform::ucm::Reports()[0].Connector, first[0]);
    EXPECT_EQ(platform::ucm::Reports()[1].Connector, first[1]);
    host_->Remove();
    EXPECT_EQ(ConnectorsRemembered(Device()), 0u);
}

TEST_F(PnpCallbackTest, StartStopCyclesLeakNothing) {
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
    // The baseline is taken after the first stop, not before the first start, because the
    // connectors and the work item survive a stop. A snapshot from before the start would differ
    // even when nothing leaks.
    std::vector<std::string> afterFirstStop = DriverObjects();
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        Settle();
        ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(DriverObjects(), afterFirstStop) << "cycle " << cycle;
    }
    // Removal checks that nothing outlives the device.
    host_->Remove();
    EXPECT_TRUE(violations_.empty());
    EXPECT_EQ(acpi_->InterfaceReferences(), 0u);
}

// A start with a connector count other than 2 opens slot 0 with connection ID 0 and fails;
// release-hardware must still close that target, or each failed cycle leaves one more.
class FailedCycleTest : public PnpTest, public ::testing::WithParamInterface<int> {};

size_t LiveTargets() {
    std::vector<std::string> kinds = DriverObjects();
    // Counts by kind, so the device's own default target is included. Callers need a baseline to
    // compare with, not zero.
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), "WDFIOTARGET"));
}

TEST_P(FailedCycleTest, LeavesNoTargetOpen) {
    const int connectors = GetParam();
    // The conditions are cumulative: a parameter of 1 removes only the second connector's location
    // data, and 0 meets both conditions and removes both.
    if (connectors < 2) acpi_->RemovePld(sim::AcpiNamespace::kConnector1);
    if (connectors < 1) acpi_->RemovePld(sim::AcpiNamespace::kConnector0);
    ASSERT_NO_FATAL_FAILURE(Add());
    // The device's own default target (the driver below) is the only one before a start.
    const size_t before = LiveTargets();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        EXPECT_EQ(Start(), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(Context()->ConnectorCount, connectors);
        // The start has failed, yet slot 0 holds a target object. Without this check, the null
        // after the stop could also mean that no target had ever been created.
        EXPECT_NE(Context()->Port[0].Targets[0].IoTarget, nullptr);
        ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(Context()->Port[0].Targets[0].IoTarget, nullptr);
        EXPECT_EQ(LiveTargets(), before);
    }
    host_->Remove();
    EXPECT_TRUE(violations_.empty());
}

// The generator turns the values into the test names 0Connectors and 1Connectors; names within a
// suite must be unique.
INSTANTIATE_TEST_SUITE_P(Counts, FailedCycleTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Connectors";
                         });

TEST_F(PnpCallbackTest, RemovalWaitsForThePendingWorkItem) {
    ASSERT_NO_FATAL_FAILURE(Add());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The D0 work item is still queued: release-hardware lets it run before it resets the
    // ports and closes the targets it uses.
    host_->Remove();
    std::vector<std::string> bus = Bus();
    ASSERT_FALSE(bus.empty());
    // The alert read must come first. Had the targets been closed before the work item ran, the
    // read would have failed without touching the bus, and the port resets would have nothing in
    // front of them.
    EXPECT_EQ(bus[0], "t2 R 68 [00]");
    EXPECT_EQ(chip_->RoleControlWrites(0), (std::vector<uint8_t>{0x4A}));
}

// Repeats the removal and restart checks with the work item on a real worker thread, so the
// waiting is done between threads and not by a queue the test drains itself.
class ThreadedPnpCallbackTest : public ThreadedPnpTest {};

TEST_F(ThreadedPnpCallbackTest, RemovalWaitsForTheWaitingWorkItem) {
    ASSERT_NO_FATAL_FAILURE(Add());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The D0 work item is in its 100 ms wait on the worker thread: removal waits for its
    // dispatch, which still finds the targets open.
    host_->Remove();
    std::vector<std::string> bus = Bus();
    ASSERT_FALSE(bus.empty());
    EXPECT_EQ(bus[0], "t2 R 68 [00]");
    EXPECT_EQ(chip_->RoleControlWrites(0), (std::vector<uint8_t>{0x4A}));
}

TEST_F(ThreadedPnpCallbackTest, RestartsRelinkAndLeakNothing) {
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    std::vector<UCMCONNECTOR> first = LiveConnectors();
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Settle());
    }
    EXPECT_EQ(LiveConnectors(), first);
    host_->Remove();
    EXPECT_TRUE(violations_.empty());
}

TEST_F(PnpCallbackTest, ReleaseWaitsForTheChipLock) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    // Another driver thread holds the chip lock (this test thread plays it): release-hardware
    // may not reset the ports or close the targets under it.
    ChipLockAcquire();
    // The flag is read while the other thread is still running, so it has to be atomic. The plain
    // status is read only after join, which makes the thread's write visible.
    std::atomic<bool> stopped{false};
    NTSTATUS status = STATUS_PENDING;
    std::thread stopper([&] {
        status = host_->Stop();
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    // These checks are EXPECT and not ASSERT on purpose: returning early would destroy a joinable
    // std::thread, which calls std::terminate, and would leave the chip lock held.
    EXPECT_FALSE(stopped.load()) << "release-hardware went ahead while the chip lock was held";
    EXPECT_NE(Context()->Port[0].Targets[0].IoTarget, nullptr);
    // The lock must be given up before join, since the stopping thread waits for it and the two
    // would otherwise block each other for good.
    ChipLockRelease();
    stopper.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Context()->Port[0].Targets[0].IoTarget, nullptr);
}

// Prepare-hardware takes the chip lock before it resets and rediscovers the ports: a thread
// holding the lock (an I/O control still in flight from before the stop) never sees the ports
// half rebuilt.
TEST_F(PnpCallbackTest, PrepareRebuildsThePortsUnderTheChipLock) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
    PDEVICE_CONTEXT context = Context();
    // Set after the stop, because release-hardware resets the ports too. Any nonzero value works
    // as a marker, as the reset brings both fields back to 0.
    context->Port[0].Attached = 1;
    context->Port[1].ChargePower = 9;

    ChipLockAcquire();
    // The hold is armed after the test has taken the lock, so the call it catches cannot be the
    // test's own acquire.
    platform::hold::Arm("KeWaitForSingleObject");
    NTSTATUS status = STATUS_PENDING;
    std::thread starter([&] { status = Start(); });
    // Waits until the starting thread is actually caught in the call, for at most 10 seconds. The
    // field checks that follow then look at a known point in prepare-hardware and do not depend on
    // timing.
    EXPECT_TRUE(platform::hold::WaitHeld("KeWaitForSingleObject", 10s));
    // Prepare-hardware is at the chip lock and has not touched the ports yet.
    EXPECT_EQ(context->Port[0].Attached, 1);
    EXPECT_EQ(context->Port[1].ChargePower, 9u);
    EXPECT_EQ(context->Connectors, nullptr);
    // The starting thread is stopped twice, by the hold and by the chip lock. Both have to go
    // before join can return.
    platform::hold::Release("KeWaitForSingleObject");
    ChipLockRelease();
    starter.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(context->Port[0].Attached, 0);
    EXPECT_EQ(context->Port[1].ChargePower, 0u);
    EXPECT_NE(context->Connectors, nullptr);
    EXPECT_NE(context->Port[0].Targets[7].IoTarget, nullptr);
    Settle();
}

// ---- Prepare-hardware failures ---------------------------------------------------------------

TEST_F(PnpCallbackTest, SingleEntryStartCreatesItsConnectorAndFailsAtTheFirstOpen) {
    acpi_->SetEntries({sim::AcpiEntry{kDevice, 0, std::nullopt, std::nullopt, STATUS_SUCCESS}});
    ASSERT_NO_FATAL_FAILURE(Add());
    ClearObservations();
    EXPECT_EQ(Start(), STATUS_OBJECT_NAME_NOT_FOUND);
    // 0xC0000034 is STATUS_OBJECT_NAME_NOT_FOUND. Prepare-hardware is the only line, so a failed
    // start goes no further and D0 entry does not run.
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtPrepareHardware=0xC0000034"}));

    PDEVICE_CONTEXT context = Context();
    EXPECT_EQ(context->ConnectorCount, 1);
    // The start fails at the first open, before a work item exists. D0 entry therefore has to cope
    // with a null WorkItem, which the power-up at the end of this test exercises.
    EXPECT_EQ(context->WorkItem, nullptr);
    ASSERT_EQ(platform::ucm::Connectors().size(), 1u);
    EXPECT_EQ(platform::ucm::Connectors()[0].ConnectorId, 0u);
    EXPECT_EQ(PlaceTexts(DebugTexts()), 1u);
    EXPECT_FALSE(Contains(DebugTexts(), "Initialize Ucm failed!!\r\n"));
    EXPECT_EQ(TracesContaining("the connection resources were not taken").size(), 1u);
    EXPECT_NE(context->Port[0].Targets[0].IoTarget, nullptr);
    EXPECT_EQ(context->Port[0].Targets[1].IoTarget, nullptr);
    EXPECT_EQ(context->Port[0].Interrupt.InterruptHandle, nullptr);
    // The context is already current when the open fails, and it stays so. When discovery itself
    // fails, the pointer is still null afterwards.
    EXPECT_EQ(GetCurrentContext(), context);

    // D0 entry on such a device queues nothing.
    EXPECT_EQ(host_->PowerUp(), STATUS_SUCCESS);
    Settle();
    EXPECT_TRUE(Bus().empty());
}

TEST_F(PnpCallbackTest, ThreeConnectorsTakeNoResourcesAndOpenOnlySlotZero) {
    acpi_->AddEntry(
        sim::AcpiEntry{kDevice + ".CON2", ACPI_OBJECT_HAS_CHILDREN, sim::PldBuffer(1, 2), std::nullopt, STATUS_SUCCESS});
    ASSERT_NO_FATAL_FAILURE(Add());
    ClearObservations();
    EXPECT_EQ(Start(), STATUS_OBJECT_NAME_NOT_FOUND);
    PDEVICE_CONTEXT context = Context();
    EXPECT_EQ(context->ConnectorCount, 3);
    EXPECT_TRUE(Contains(DebugTexts(), "Port count = 3\r\n"));
    EXPECT_EQ(PlaceTexts(DebugTexts()), 1u);
    EXPECT_EQ(TracesContaining("discovery found 3 connectors").size(), 1u);
    // The resources are in the start's list but are copied to the slots only when exactly two
    // connectors were found. Slot 0 is thus opened with ID 0, which is not found, and the loop
    // stops before slot 1.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(context->Port[0].Targets[t].ConnectionIdLow, 0u) << t;
    EXPECT_NE(context->Port[0].Targets[0].IoTarget, nullptr);
    EXPECT_EQ(context->Port[0].Targets[1].IoTarget, nullptr);
    EXPECT_EQ(context->Port[0].Interrupt.InterruptHandle, nullptr);
}

TEST_F(PnpCallbackTest, FailedDiscoveryFailsTheStartBeforeAnythingIsTaken) {
    acpi_->SetRawEnumAnswer({}, STATUS_NO_SUCH_DEVICE);
    ASSERT_NO_FATAL_FAILURE(Add());
    ClearObservations();
    EXPECT_EQ(Start(), STATUS_NO_SUCH_DEVICE);
    // The whole list is compared, spelling included, so it also proves that nothing is written
    // after discovery gives up.
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"EvtPrepareHardware,Enter\r\n",
                                                       "IOCTL_ACPI_ENUM_CHILDREN failed, status = 0xc000000e\r\n",
                                                       "PortsInitialize falied!\r\n"}));
    EXPECT_EQ(GetCurrentContext(), nullptr);
    EXPECT_EQ(Context()->Port[0].Targets[0].IoTarget, nullptr);
    EXPECT_TRUE(platform::ucm::Connectors().empty());
}

// Connection state of an earlier start that prepare-hardware must not carry into the next one,
// and the fields that PortStateReset keeps.
void FillPortState(PORT_CONTEXT& port) {
    // Each field set here gets a value that differs from its reset value: nonzero throughout, and
    // PortMode 1 where a reset gives 4. A field that the reset skips is thus noticed. A field
    // added to the reset belongs both here and in ExpectPortStateReset.
    port.Rdo = 0x13016864;
    for (ULONG& pdo : port.SourcePdos) pdo = 0x0001912C;
    port.SourcePdoCount = PDO_LIST_MAX;
    port.SourceCapsReported = 1;
    for (ULONG& pdo : port.PartnerPdos) pdo = 0x0002D12C;
    port.PartnerPdoCount = 3;
    port.PartnerCapsReported = 1;
    port.Attached = 1;
    port.ChargeVoltage = 50;
    port.ChargeCurrent = 60;
    port.ChargePower = 30;
    port.PdNegotiationFailed = 1;
    port.ContractReported = 1;
    port.StatusReserved = 0x5A;
    port.PortMode = 1;
    port.DataRole = 1;
    port.PowerRole = 1;
    port.ChargingState = 2;
    port.PdContract = 1;
    port.LinkError = 1;
}

void ExpectPortStateReset(const PORT_CONTEXT& port, const char* which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(port.Rdo, 0u);
    for (ULONG pdo : port.SourcePdos) EXPECT_EQ(pdo, 0u);
    EXPECT_EQ(port.SourcePdoCount, 0);
    EXPECT_EQ(port.SourceCapsReported, 0);
    for (ULONG pdo : port.PartnerPdos) EXPECT_EQ(pdo, 0u);
    EXPECT_EQ(port.PartnerPdoCount, 0);
    EXPECT_EQ(port.PartnerCapsReported, 0);
    EXPECT_EQ(port.Attached, 0);
    EXPECT_EQ(port.ChargeVoltage, 0);
    EXPECT_EQ(port.ChargeCurrent, 0);
    EXPECT_EQ(port.ChargePower, 0u);
    EXPECT_EQ(port.PdNegotiationFailed, 0);
    EXPECT_EQ(port.ContractReported, 0);
    EXPECT_EQ(port.StatusReserved, 0);
    // PortMode is the one reset field that does not return to zero, so filling the structure with
    // zeros would not pass as a reset.
    EXPECT_EQ(port.PortMode, 4);
    // A reset, not a clear: the roles, the charging state, the contract flag and the link
    // state stay.
    EXPECT_EQ(port.DataRole, 1);
    EXPECT_EQ(port.PowerRole, 1);
    EXPECT_EQ(port.ChargingState, 2);
    EXPECT_EQ(port.PdContract, 1);
    EXPECT_EQ(port.LinkError, 1);
}

// Discovery prepares the ports afresh only on some paths; prepare-hardware resets both first,
// so a port that discovery does not clear still starts from reset state.
struct PortResetCase {
    // Also becomes the end of the test name, so it may contain only letters and digits.
    const char* Name;
    std::function<void(sim::AcpiNamespace&)> Namespace;
    bool Port0Kept;  // discovery does not clear Port[0] either
    NTSTATUS Start;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const PortResetCase& c, std::ostream* os) { *os << c.Name; }

class PrepareResetTest : public PnpTest, public ::testing::WithParamInterface<PortResetCase> {};

TEST_P(PrepareResetTest, StartsFromResetPortState) {
    GetParam().Namespace(*acpi_);
    ASSERT_NO_FATAL_FAILURE(Add());
    // The context exists only once the device has been added, and prepare-hardware resets it
    // during the start, so the old state has to be planted between the two.
    for (PORT_CONTEXT& port : Context()->Port) FillPortState(port);
    EXPECT_EQ(StatusText(Start()), StatusText(GetParam().Start));
    ExpectPortStateReset(Context()->Port[1], "Port[1]");
    // A port that discovery clears would fail this check, because the check expects the kept
    // fields, such as DataRole 1 and ChargingState 2, to survive. Port[0] is therefore examined
    // only where discovery leaves it alone.
    if (GetParam().Port0Kept) ExpectPortStateReset(Context()->Port[0], "Port[0]");
}

INSTANTIATE_TEST_SUITE_P(
    Discoveries, PrepareResetTest,
    ::testing::Values(
        // Discovery clears Port[0] only.
        PortResetCase{"SingleEntry",
                      [](sim::AcpiNamespace& acpi) {
                          acpi.SetEntries({sim::AcpiEntry{kDevice, 0, std::nullopt, std::nullopt, STATUS_SUCCESS}});
                      },
                      false, STATUS_OBJECT_NAME_NOT_FOUND},
        // Discovery fails before it clears anything.
        PortResetCase{"FailedEnumeration",
                      [](sim::AcpiNamespace& acpi) { acpi.SetRawEnumAnswer({}, STATUS_NO_SUCH_DEVICE); }, true,
                      STATUS_NO_SUCH_DEVICE}),
    [](const ::testing::TestParamInfo<PortResetCase>& info) { return std::string(info.param.Name); });

struct StartFailureCase {
    const char* Name;
    const char* Operation;
    // Number of calls to Operation that succeed before the failing one: 0 fails the first call and
    // 4 the fifth.
    uint32_t Skip;
    NTSTATUS Start;        // the start's result
    // Null means that no particular text is expected.
    const char* DebugText;  // written once
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.Name; }

class StartFailureTest : public PnpTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, FailsOrGoesOnAsTheStepDecides) {
    ASSERT_NO_FATAL_FAILURE(Add());
    ClearObservations();
    // Armed after the device is added, so calls made while adding it neither fail nor use up Skip.
    platform::FailCall(GetParam().Operation, STATUS_INSUFFICIENT_RESOURCES, 1, GetParam().Skip);
    EXPECT_EQ(StatusText(Start()), StatusText(GetParam().Start));
    if (GetParam().DebugText != nullptr) {
        std::vector<std::string> texts = DebugTexts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), GetParam().DebugText), 1);
    }
    Settle();
    // Removal (release-hardware included) still gives everything back.
    host_->Remove();
}

// The cases fall into two groups. Without a connector or an interrupt the start still succeeds,
// while a failure in the request reserve, whether in its memory or in a later request, ends the
// start with that call's status and the I2CInitialize text.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"ConnectorCreation", "UcmConnectorCreate", 0, STATUS_SUCCESS, "Initialize Ucm failed!!\r\n"},
        StartFailureCase{"InterruptCreation", "WdfInterruptCreate", 0, STATUS_SUCCESS, nullptr},
        StartFailureCase{"RequestReserveMemory", "WdfMemoryCreatePreallocated", 0, STATUS_INSUFFICIENT_RESOURCES,
                         "I2CInitialize failed!\r\n"},
        StartFailureCase{"FifthReserveRequest", "WdfRequestCreate", 4, STATUS_INSUFFICIENT_RESOURCES,
                         "I2CInitialize failed!\r\n"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.Name); });

TEST_F(PnpCallbackTest, FailedTargetOpenStopsAtThatSlot) {
    ASSERT_NO_FATAL_FAILURE(Add());
    ClearObservations();
    // Four opens succeed and the fifth, for slot 4, fails. Its target object already exists by
    // then, so slots 0 to 4 are non-null and 5 to 7 are untouched. I2cMemory is still null because
    // the reserve is made only after the opens.
    platform::FailCall("WdfIoTargetOpen", STATUS_INSUFFICIENT_RESOURCES, 1, 4);
    EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
    PDEVICE_CONTEXT context = Context();
    EXPECT_EQ(PlaceTexts(DebugTexts()), 1u);
    for (int t = 0; t < 5; ++t) EXPECT_NE(context->Port[0].Targets[t].IoTarget, nullptr) << t;
    for (int t = 5; t < 8; ++t) EXPECT_EQ(context->Port[0].Targets[t].IoTarget, nullptr) << t;
    EXPECT_EQ(context->Port[0].I2cMemory, nullptr);
    EXPECT_EQ(GetCurrentContext(), context);
}

}  // namespace
}  // namespace pdctest
