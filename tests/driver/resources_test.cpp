// Hardware resources: the connection walk into the target slots, the interrupt object, the
// resource-hub path and the I2C targets, and the request reserve.
#include <string>
#include <vector>

#include "driver/driver.h"
#include "tests/support/pnp_fixture.h"

namespace pdctest {
namespace {

using platform::pnp::ConnectionResource;
using platform::pnp::InterruptResource;

// A device on the hub that acknowledges everything.
class QuietDevice : public platform::I2cDevice {
public:
    // The answer counts both halves of the transfer: one byte written and four read give 5. The
    // read buffer is left as the caller passed it.
    platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(write.size() + read.size())};
    }
    platform::I2cOutcome Write(std::span<const uint8_t> bytes) override {
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(bytes.size())};
    }
};

// A line the test raises; the service routines under test lower it.
class TestLine : public platform::InterruptLine {
public:
    bool Asserted() const override { return asserted_; }
    void SetListener(std::function<void()> onChange) override { listener_ = std::move(onChange); }
    // The level is stored before the listener is called, so a listener that asks Asserted() sees
    // the new level. Until a listener has been set, the line only remembers its level.
    void Set(bool asserted) {
        asserted_ = asserted;
        if (listener_) listener_();
    }

private:
    bool asserted_ = false;
    std::function<void()> listener_;
};

// SetUp registers line_ under this vector. The tests use 0x78 for a second interrupt, which has no
// line of its own here.
constexpr ULONG kTestVector = 0x77;
// The service routines are plain functions that receive only framework handles, so what they share
// with a test is global. SetUp points gLine at the fixture's line and zeroes both counters before
// the test body runs.
TestLine* gLine = nullptr;
int gIsrCalls = 0;
int gDpcCalls = 0;

// Lowering the line is what ends the interrupt: while it stays asserted the routine is called
// again. With it, one Set(true) gives exactly one call, which the tests count on.
BOOLEAN TestIsr(WDFINTERRUPT, ULONG) {
    ++gIsrCalls;
    gLine->Set(false);
    return TRUE;
}

void TestDpc(WDFINTERRUPT, WDFOBJECT) { ++gDpcCalls; }

class ResourcesTest : public PnpTest {
protected:
    // The device is added but not started, so the test body itself hands resources to the
    // functions under test, and they work on this fixture's own port_. ClearObservations comes
    // last so that the trace counts in a test start from its own calls.
    void SetUp() override {
        PnpTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Add());
        // OpenI2cTarget and CreateInterrupt are given a slot and no device, so the slot has to
        // carry the device before either is called.
        for (I2C_TARGET_SLOT& slot : port_.Targets) slot.Device = Device();
        port_.Interrupt.Device = Device();
        port_.Interrupt.EvtInterruptIsr = TestIsr;
        // Passive handling with no deferred routine is the default here: EvtInterruptDpc stays
        // null from the zeroed port_. A test that wants the deferred path changes both fields.
        port_.Interrupt.PassiveHandling = 1;
        gLine = &line_;
        gIsrCalls = gDpcCalls = 0;
        platform::RegisterInterruptLine(kTestVector, &line_);
        ClearObservations();
    }
    void TearDown() override {
        // The registration holds a pointer to line_, a member of this fixture, so it is withdrawn
        // before the fixture goes away.
        platform::RegisterInterruptLine(kTestVector, nullptr);
        PnpTest::TearDown();
    }

    WDFCMRESLIST List(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors) {
        return platform::pnp::CreateResourceList(Device(), descriptors);
    }

    // Builds the null-terminated slot list that ParseConnectionResources walks. With slots = 3 the
    // list is three pointers and the null, whatever the number of descriptors. The value must not
    // exceed 8, the number of target slots in the port.
    void ParseConnections(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors, size_t slots = 8) {
        std::vector<PI2C_TARGET_SLOT> list;
        for (size_t i = 0; i < slots; ++i) list.push_back(&port_.Targets[i]);
        list.push_back(nullptr);
        WDFCMRESLIST translated = List(descriptors);
        platform::RunAsDevice(Device(), [&] { ParseConnectionResources(translated, list.data()); });
    }

    // Joins the two 32-bit halves of the IDs, in slot order. The cast comes before the shift
    // because shifting a 32-bit value by 32 is undefined. High 0xABCD and low 7 give
    // 0xABCD00000007; a slot that was not filled gives 0.
    std::vector<uint64_t> SlotIds() const {
        std::vector<uint64_t> ids;
        for (const I2C_TARGET_SLOT& slot : port_.Targets)
            ids.push_back((static_cast<uint64_t>(slot.ConnectionIdHigh) << 32) | slot.ConnectionIdLow);
        return ids;
    }

    // The zero initialisation matters: unfilled slots must read as ID 0, and handles must be null
    // until something is created.
    PORT_CONTEXT port_{};
    TestLine line_;
};

// IDs run upward from the first: Connections(0x11, 8) gives 0x11 to 0x18, so a slot's ID tells
// which list position filled it.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Connections(uint64_t first, int count) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> list;
    for (int i = 0; i < count; ++i) list.push_back(ConnectionResource(first + i));
    return list;
}

TEST_F(ResourcesTest, EightConnectionsThenAnInterruptFillTheSlotsInListOrder) {
    auto descriptors = Connections(0x11, 8);
    descriptors.push_back(InterruptResource(kTestVector));
    ParseConnections(descriptors);
    EXPECT_EQ(SlotIds(), (std::vector<uint64_t>{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));
    for (const I2C_TARGET_SLOT& slot : port_.Targets) EXPECT_EQ(slot.ConnectionKind, CONNECTION_KIND_I2C);

    WDFCMRESLIST list = List(descriptors);
    // The slot list ends with a null entry, like the one for connections; with one slot in it, at
    // most one interrupt can be placed.
    PINTERRUPT_SLOT slots[] = {&port_.Interrupt, nullptr};
    platform::RunAsDevice(Device(), [&] { ParseInterruptResources(list, list, slots); });
    ASSERT_NE(port_.Interrupt.InterruptHandle, nullptr);
    EXPECT_EQ(WdfInterruptGetDevice(port_.Interrupt.InterruptHandle), Device());
}

TEST_F(ResourcesTest, InterruptFirstLeavesTheLastSlotWithIdZero) {
    // Only the first eight descriptors are examined: the eighth connection is never seen.
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors = {InterruptResource(kTestVector)};
    // Nine descriptors in all: the interrupt is at position 0 and the connections at 1 to 8.
    // Positions 1 to 7 fill slots 0 to 6 with 0x21 to 0x27, and 0x28 at position 8 lies beyond the
    // eight examined.
    for (auto& d : Connections(0x21, 8)) descriptors.push_back(d);
    ParseConnections(descriptors);
    EXPECT_EQ(SlotIds(), (std::vector<uint64_t>{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0}));
    EXPECT_EQ(port_.Targets[7].ConnectionKind, CONNECTION_KIND_NONE);
}

TEST_F(ResourcesTest, MoreConnectionsThanSlotsStopAtTheEndOfTheSlotList) {
    // The fourth connection, 0x34, meets the null entry after three slots, so slots 3 to 7 keep ID
    // 0 although the port has room for them.
    ParseConnections(Connections(0x31, 8), 3);
    EXPECT_EQ(SlotIds(), (std::vector<uint64_t>{0x31, 0x32, 0x33, 0, 0, 0, 0, 0}));
}

TEST_F(ResourcesTest, OtherResourceTypesTakeNoSlotAndHighHalvesAreKept) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR memory{};
    memory.Type = CmResourceTypeMemory;
    // Slots fill without gaps: list position 1 goes to slot 0 and position 3 to slot 1. The first
    // ID has both halves set, so losing the high one, 0x12345678, would show.
    ParseConnections({memory, ConnectionResource(0x123456789ABCDEF0ull), memory, ConnectionResource(0x42)});
    EXPECT_EQ(SlotIds(), (std::vector<uint64_t>{0x123456789ABCDEF0ull, 0x42, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ResourcesTest, ConnectionKindFollowsClassAndType) {
    struct Case {
        UCHAR Class, Type;
        ULONG Kind;
    };
    // The class is decided first. GPIO gives 3 whatever the type says, and the type counts only
    // within the serial class. A serial type that is not known (9) and a class that is not known
    // (5) both give 7, even when the type value is the I2C one.
    const Case cases[] = {
        {CM_RESOURCE_CONNECTION_CLASS_GPIO, 0, 3},
        {CM_RESOURCE_CONNECTION_CLASS_GPIO, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C, 3},
        {CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C, 4},
        {CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI, 5},
        {CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART, 6},
        {CM_RESOURCE_CONNECTION_CLASS_SERIAL, 9, 7},
        {5, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C, 7},
    };
    for (const Case& c : cases) {
        I2C_TARGET_SLOT slot{};
        // The two halves differ, 0xABCD high and 7 low, so swapped halves would fail the checks
        // below.
        CM_PARTIAL_RESOURCE_DESCRIPTOR d = ConnectionResource(0xABCD00000007ull, c.Class, c.Type);
        ClassifyConnection(&slot, &d);
        EXPECT_EQ(slot.ConnectionKind, c.Kind) << "class " << int(c.Class) << " type " << int(c.Type);
        EXPECT_EQ(slot.ConnectionIdLow, 7u);
        EXPECT_EQ(slot.ConnectionIdHigh, 0xABCDu);
    }
    // A GPIO connection among the first eight takes a slot like an I2C one.
    ParseConnections({ConnectionResource(0x51), ConnectionResource(0x52, CM_RESOURCE_CONNECTION_CLASS_GPIO, 0),
                      ConnectionResource(0x53)});
    EXPECT_EQ(SlotIds(), (std::vector<uint64_t>{0x51, 0x52, 0x53, 0, 0, 0, 0, 0}));
    EXPECT_EQ(port_.Targets[1].ConnectionKind, CONNECTION_KIND_GPIO);
}

TEST_F(ResourcesTest, OnlyTheFirstOfTwoInterruptsGetsAnObject) {
    WDFCMRESLIST list = List({InterruptResource(kTestVector), ConnectionResource(0x61), InterruptResource(0x78)});
    PINTERRUPT_SLOT slots[] = {&port_.Interrupt, nullptr};
    // Counted after the list exists, so the difference of one below is the interrupt object alone.
    size_t before = platform::LiveObjectCount();
    platform::RunAsDevice(Device(), [&] { ParseInterruptResources(list, list, slots); });
    EXPECT_EQ(platform::LiveObjectCount(), before + 1);
    ASSERT_NE(port_.Interrupt.InterruptHandle, nullptr);

    // It is the first interrupt's line that reaches the service routine.
    platform::ConnectInterrupt(port_.Interrupt.InterruptHandle);
    // Only kTestVector has a registered line. An object made from the 0x78 descriptor would not be
    // reached by it, and the call count would stay 0.
    line_.Set(true);
    Settle();
    EXPECT_EQ(gIsrCalls, 1);
}

// A start's lists: the raw interrupt is on another line, level and processor set than the
// translated one. The interrupt takes each from its own list at the same position, so it is
// the translated vector's line that reaches the service routine.
TEST_F(ResourcesTest, InterruptTakesTheRawAndTheTranslatedDescriptorOfItsPosition) {
    platform::pnp::ResourceSet set =
        platform::pnp::Resources({ConnectionResource(0x71), ConnectionResource(0x72), InterruptResource(kTestVector)});
    // A precondition of the test: with equal vectors, an interrupt that took its vector from the
    // raw list would pass unnoticed.
    ASSERT_NE(set.Raw[2].u.Interrupt.Vector, set.Translated[2].u.Interrupt.Vector);
    platform::pnp::ResourceLists lists = platform::pnp::CreateResourceLists(Device(), set);
    PINTERRUPT_SLOT slots[] = {&port_.Interrupt, nullptr};
    platform::RunAsDevice(Device(), [&] { ParseInterruptResources(lists.Raw, lists.Translated, slots); });
    ASSERT_NE(port_.Interrupt.InterruptHandle, nullptr);
    platform::ConnectInterrupt(port_.Interrupt.InterruptHandle);
    line_.Set(true);
    Settle();
    EXPECT_EQ(gIsrCalls, 1);
}

// Kept on purpose: the raw list describes the same resources in the same order, so a raw
// list too short to hold an interrupt's position has no raw form of it, and the walk ends.
TEST_F(ResourcesTest, RawListShorterThanTheTranslatedOneEndsTheInterruptWalk) {
    platform::pnp::ResourceSet set =
        platform::pnp::Resources({ConnectionResource(0x71), InterruptResource(kTestVector), InterruptResource(0x78)});
    // Only position 0, the connection, keeps a raw descriptor. The interrupts at positions 1 and 2
    // have none; the walk ends at the first of them, so there is one trace and not two.
    set.Raw.resize(1);
    platform::pnp::ResourceLists lists = platform::pnp::CreateResourceLists(Device(), set);
    // Copied with its device and service routine, so the second slot is fit for an object: it
    // stays empty because the walk ended, not because the slot was unusable.
    INTERRUPT_SLOT other = port_.Interrupt;
    PINTERRUPT_SLOT slots[] = {&port_.Interrupt, &other, nullptr};
    size_t before = platform::LiveObjectCount();
    platform::RunAsDevice(Device(), [&] { ParseInterruptResources(lists.Raw, lists.Translated, slots); });
    EXPECT_EQ(port_.Interrupt.InterruptHandle, nullptr);
    EXPECT_EQ(other.InterruptHandle, nullptr);
    EXPECT_EQ(platform::LiveObjectCount(), before);
    EXPECT_EQ(TracesContaining("interrupt 1 has no raw descriptor").size(), 1u);
}

TEST_F(ResourcesTest, PassiveSlotGetsItsOwnRoutineAndNoDeferredOne) {
    // The stand-in refuses a deferred routine or a spin lock on a passive-level interrupt, so a
    // created object is one without them.
    CM_PARTIAL_RESOURCE_DESCRIPTOR d = InterruptResource(kTestVector);
    // A starting value that CreateInterrupt is not expected to return, so a status that was never
    // assigned cannot pass for success.
    NTSTATUS status = STATUS_PENDING;
    platform::RunAsDevice(Device(), [&] { status = CreateInterrupt(&d, &d, &port_.Interrupt); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    platform::ConnectInterrupt(port_.Interrupt.InterruptHandle);
    line_.Set(true);
    Settle();
    EXPECT_EQ(gIsrCalls, 1);
    EXPECT_EQ(gDpcCalls, 0);
}

TEST_F(ResourcesTest, NonPassiveSlotIsServicedByQueueingItsDeferredRoutine) {
    // Replaces the passive setup of SetUp. TestIsr stays in the slot, and its count of 0 at the
    // end shows that this path does not use it.
    port_.Interrupt.PassiveHandling = 0;
    port_.Interrupt.EvtInterruptDpc = TestDpc;
    CM_PARTIAL_RESOURCE_DESCRIPTOR d = InterruptResource(kTestVector);
    NTSTATUS status = STATUS_PENDING;
    platform::RunAsDevice(Device(), [&] { status = CreateInterrupt(&d, &d, &port_.Interrupt); });
    ASSERT_EQ(status, STATUS_SUCCESS);

    // Called twice before the deferred routine ran: the second finds it queued, warns and
    // still claims the interrupt.
    EXPECT_EQ(EvtInterruptIsrQueueDpc(port_.Interrupt.InterruptHandle, 0), TRUE);
    EXPECT_EQ(EvtInterruptIsrQueueDpc(port_.Interrupt.InterruptHandle, 0), TRUE);
    EXPECT_EQ(TracesContaining("already queued").size(), 1u);
    // The deferred routine runs only now, and once for the two requests, because the second found
    // it still queued.
    Settle();
    EXPECT_EQ(gIsrCalls, 0);
    EXPECT_EQ(gDpcCalls, 1);
}

TEST_F(ResourcesTest, InterruptCreationFailureIsReturned) {
    platform::FailCall("WdfInterruptCreate", STATUS_INSUFFICIENT_RESOURCES);
    CM_PARTIAL_RESOURCE_DESCRIPTOR d = InterruptResource(kTestVector);
    NTSTATUS status = STATUS_PENDING;
    platform::RunAsDevice(Device(), [&] { status = CreateInterrupt(&d, &d, &port_.Interrupt); });
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // A failed creation leaves the handle null, so a null handle can be read as "no interrupt
    // object".
    EXPECT_EQ(port_.Interrupt.InterruptHandle, nullptr);
    EXPECT_EQ(TracesContaining("WdfInterruptCreate failed, status 0xC000009A").size(), 1u);
}

// ---- Resource-hub path and I2C targets -------------------------------------------------------

std::wstring PathOf(uint64_t id) {
    I2C_TARGET_SLOT slot{};
    slot.ConnectionIdLow = static_cast<ULONG>(id);
    slot.ConnectionIdHigh = static_cast<ULONG>(id >> 32);
    WCHAR buffer[RESOURCE_HUB_PATH_CCH];
    // Length starts at 0 and the maximum is the whole buffer in bytes. BuildResourceHubPath sets
    // Length to what it wrote.
    UNICODE_STRING path{0, static_cast<USHORT>(sizeof(buffer)), buffer};
    BuildResourceHubPath(&slot, &path);
    // Length counts bytes, hence the division. Taking the characters by length means the result
    // does not depend on a terminator in the buffer.
    return std::wstring(path.Buffer, path.Length / sizeof(WCHAR));
}

TEST(ResourceHubPath, IsTheHubPrefixAndSixteenLowercaseDigits) {
    EXPECT_EQ(PathOf(0x1F2), L"\\Device\\RESOURCE_HUB\\00000000000001f2");
    // 21 characters of prefix, its last backslash included, and 16 digits. Leading zeros are kept,
    // so the length is the same for small and large IDs.
    EXPECT_EQ(PathOf(0x1F2).size(), 37u);
    EXPECT_EQ(PathOf(0xA5), L"\\Device\\RESOURCE_HUB\\00000000000000a5");
    EXPECT_EQ(PathOf(0xFEDCBA9876543210ull), L"\\Device\\RESOURCE_HUB\\fedcba9876543210");
    EXPECT_EQ(PathOf(0), L"\\Device\\RESOURCE_HUB\\0000000000000000");
}

TEST_F(ResourcesTest, TargetOpensByItsHubPathAndClosesOnce) {
    QuietDevice device;
    // The hub finds the device by the ID in the path, so it is registered under the same 0x1F2
    // that the slot carries.
    platform::RegisterI2cConnection(0x1F2, &device);
    I2C_TARGET_SLOT& slot = port_.Targets[0];
    slot.ConnectionIdLow = 0x1F2;
    slot.ConnectionKind = CONNECTION_KIND_I2C;
    NTSTATUS status = STATUS_PENDING;
    platform::RunAsDevice(Device(), [&] { status = OpenI2cTarget(&slot); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(slot.IoTarget, nullptr);
    EXPECT_EQ(TracesContaining("\\Device\\RESOURCE_HUB\\00000000000001f2").size(), 1u);

    // Taken with the target open, so closing must bring the count down by exactly one, and the
    // second close must leave it there.
    size_t live = platform::LiveObjectCount();
    CloseI2cTarget(&slot);
    EXPECT_EQ(platform::LiveObjectCount(), live - 1);
    EXPECT_EQ(slot.IoTarget, nullptr);
    EXPECT_EQ(slot.ConnectionKind, CONNECTION_KIND_NONE);
    EXPECT_EQ(slot.ConnectionIdLow, 0x1F2u);  // the IDs stay
    CloseI2cTarget(&slot);                    // nothing left to close
    EXPECT_EQ(platform::LiveObjectCount(), live - 1);
    // The device is a local of this test, so the hub must forget it before the function returns.
    platform::UnregisterI2cConnection(0x1F2);
}

TEST_F(ResourcesTest, RefusedOpenKeepsTheTargetUntilClose) {
    I2C_TARGET_SLOT& slot = port_.Targets[3];  // connection ID 0: unknown to the hub
    NTSTATUS status = STATUS_PENDING;
    platform::RunAsDevice(Device(), [&] { status = OpenI2cTarget(&slot); });
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    // Creation and opening are separate steps: the target was created and only its opening
    // refused. A caller therefore has to call CloseI2cTarget after this failure too, or the object
    // stays behind.
    ASSERT_NE(slot.IoTarget, nullptr);
    CloseI2cTarget(&slot);
    EXPECT_EQ(slot.IoTarget, nullptr);
}

TEST_F(ResourcesTest, TargetCreationFailureLeavesTheSlotEmpty) {
    platform::FailCall("WdfIoTargetCreate", STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status = STATUS_PENDING;
    platform::RunAsDevice(Device(), [&] { status = OpenI2cTarget(&port_.Targets[0]); });
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // Here the creation itself failed, so unlike after a refused open there is nothing to close.
    EXPECT_EQ(port_.Targets[0].IoTarget, nullptr);
}

// ---- Request reserve -------------------------------------------------------------------------

class RequestReserveTest : public ResourcesTest {
protected:
    // Opens all eight targets, since the requests are created on them. Only the low half of the ID
    // is set; the high half stays 0 from port_. The ASSERT_EQ leaves just the lambda, but a fatal
    // failure in SetUp also keeps the test body from running.
    void SetUp() override {
        ResourcesTest::SetUp();
        platform::RunAsDevice(Device(), [&] {
            for (int t = 0; t < 8; ++t) {
                uint64_t id = sim::DefaultConnectionId(t);
                port_.Targets[t].ConnectionIdLow = static_cast<ULONG>(id);
                ASSERT_EQ(OpenI2cTarget(&port_.Targets[t]), STATUS_SUCCESS);
            }
        });
    }
    // Runs after tests that have already closed the targets or released the reserve, so both calls
    // must accept a port with nothing left. It comes before the base TearDown, while the device
    // still exists.
    void TearDown() override {
        for (I2C_TARGET_SLOT& slot : port_.Targets) CloseI2cTarget(&slot);
        I2CReserveRelease(&port_);
        ResourcesTest::TearDown();
    }
    NTSTATUS Initialize() {
        NTSTATUS status = STATUS_PENDING;
        platform::RunAsDevice(Device(), [&] { status = I2CInitialize(&port_); });
        return status;
    }
    // Counts handles that are set in the table, not objects that are alive; LiveObjectCount tells
    // the latter.
    int RequestsSet() const {
        int count = 0;
        for (const auto& row : port_.I2cRequests)
            for (WDFREQUEST request : row) count += request != nullptr;
        return count;
    }
};

TEST_F(RequestReserveTest, CreatesFourRowsOfEightRequestsOnTheTargets) {
    size_t before = platform::LiveObjectCount();
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_NE(port_.I2cMemory, nullptr);
    EXPECT_EQ(RequestsSet(), 32);
    // 32 requests and the one memory object.
    EXPECT_EQ(platform::LiveObjectCount(), before + 33);

    // The requests die with their targets, the memory object with the release.
    for (I2C_TARGET_SLOT& slot : port_.Targets) CloseI2cTarget(&slot);
    // The starting count already held the eight open targets. Closing them removes 8 targets and
    // 32 requests: before + 33 - 40, which leaves the memory object as the only addition.
    EXPECT_EQ(platform::LiveObjectCount(), before + 1 - 8);
    I2CReserveRelease(&port_);
    EXPECT_EQ(port_.I2cMemory, nullptr);
    EXPECT_EQ(RequestsSet(), 0);
    EXPECT_EQ(platform::LiveObjectCount(), before - 8);
}

TEST_F(RequestReserveTest, FifthRequestFailureLeavesFourRequestsOfRowZero) {
    // Four creations succeed and the next one fails. All four are in row 0, which shows that a row
    // is filled across the targets before the next row begins.
    platform::FailCall("WdfRequestCreate", STATUS_INSUFFICIENT_RESOURCES, 1, 4);
    EXPECT_EQ(Initialize(), STATUS_INSUFFICIENT_RESOURCES);
    // Nothing is rolled back on failure: the memory object and the four requests stay until the
    // targets are closed and I2CReserveRelease runs, which TearDown does here.
    EXPECT_NE(port_.I2cMemory, nullptr);
    EXPECT_EQ(RequestsSet(), 4);
    for (int t = 0; t < 4; ++t) EXPECT_NE(port_.I2cRequests[0][t], nullptr) << t;
}

TEST_F(RequestReserveTest, MemoryFailureCreatesNoRequest) {
    // The memory object is created before the first request, so its failure ends I2CInitialize
    // with the whole table still null.
    platform::FailCall("WdfMemoryCreatePreallocated", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Initialize(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port_.I2cMemory, nullptr);
    EXPECT_EQ(RequestsSet(), 0);
}

}  // namespace
}  // namespace pdctest
