// Connector discovery through ACPI: the enumeration and _PLD requests, the walk over the
// enumeration answer (which is outside input and may be malformed), the records, the port
// slots and the D0 work item.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/acpi.h"
#include "tests/support/pnp_fixture.h"
#include "ucm/connector.h"

namespace pdctest {
namespace {

// Writes the value least significant byte first, so 0x0100 becomes 00 01 00 00. Shifting instead
// of copying memory keeps the layout independent of alignment.
void Append32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One enumeration entry as it goes on the wire; Name is copied as given (zero or not).
struct WireEntry {
    // EnumAnswer writes the three fields in this order without padding, so an entry takes 8 bytes
    // plus its name. Nothing ties NameLength to Name.size(), and the malformed cases below rely on
    // that.
    uint32_t Flags;
    uint32_t NameLength;
    std::string Name;
};

// Builds a well-formed entry: NameLength counts the terminating zero, so a name of 9 characters
// gets length 10 and 10 name bytes. Malformed entries bypass this helper and fill in WireEntry
// directly.
WireEntry Entry(uint32_t flags, const std::string& name) {
    return WireEntry{flags, static_cast<uint32_t>(name.size() + 1), name + std::string(1, '\0')};
}

// Lays out an 8-byte header (signature, count) followed by the entries back to back. The count is
// written as given and not taken from entries.size(), so a case can promise more entries than the
// bytes hold.
std::vector<uint8_t> EnumAnswer(uint32_t count, const std::vector<WireEntry>& entries) {
    std::vector<uint8_t> bytes;
    Append32(bytes, ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE);
    Append32(bytes, count);
    for (const WireEntry& e : entries) {
        Append32(bytes, e.Flags);
        Append32(bytes, e.NameLength);
        bytes.insert(bytes.end(), e.Name.begin(), e.Name.end());
    }
    return bytes;
}

const std::string kDevice = sim::AcpiNamespace::kDeviceName;
const std::string kCon0 = sim::AcpiNamespace::kConnector0;
const std::string kCon1 = sim::AcpiNamespace::kConnector1;

// The device node as a real namespace has it (the default one's entry 0): objects of its own
// and a _PLD, so that a walk that took it for a child would find a connector in it.
sim::AcpiEntry DeviceNode() { return sim::AcpiNamespace().Entries().front(); }

// The driver below, answering enumerations from the namespace but reporting no more than
// `Limit` bytes written: what the driver may read is what the answer says it wrote.
class ShortReportingLower : public platform::LowerDevice {
public:
    // The namespace is borrowed: it must outlive this object, and its log keeps recording the
    // requests that pass through here.
    ShortReportingLower(sim::AcpiNamespace* acpi, ULONG_PTR limit) : acpi_(acpi), limit_(limit) {}
    NTSTATUS Ioctl(ULONG code, bool internal, std::span<const uint8_t> input, std::span<uint8_t> output,
                   ULONG_PTR* information) override {
        NTSTATUS status = acpi_->Ioctl(code, internal, input, output, information);
        // Only a successful enumeration is shortened. The overflow answer to the first, small
        // request keeps its size, so the driver still learns the full need and asks again. The
        // bytes past the limit stay in the output buffer, where a walk that trusted the buffer
        // size would find them.
        if (code == IOCTL_ACPI_ENUM_CHILDREN && status == STATUS_SUCCESS && *information > limit_) *information = limit_;
        return status;
    }
    NTSTATUS QueryInterface(const GUID& type, void* buffer, USHORT size, USHORT version) override {
        return acpi_->QueryInterface(type, buffer, size, version);
    }

private:
    sim::AcpiNamespace* acpi_;
    ULONG_PTR limit_;
};

class AcpiDiscoveryTest : public PnpTest {
protected:
    // Every test starts with the device already added. Observations are cleared afterwards so that
    // the logs and traces a test checks come from its own calls and not from bringing the device
    // up.
    void SetUp() override {
        PnpTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Add());
        ClearObservations();
    }

    NTSTATUS Discover() {
        // STATUS_PENDING is only a marker: if the callback did not run, the comparison with
        // STATUS_SUCCESS in the tests would fail instead of passing on a stale value.
        NTSTATUS status = STATUS_PENDING;
        platform::RunAsDevice(Device(), [&] { status = PortsInitialize(Context()); });
        return status;
    }

    // Returns the connector IDs in collection order and checks on the way that each record's Index
    // is its position counted from 1. A missing collection and an empty one both give an empty
    // list, so callers that care about the difference must check the context or the object count.
    std::vector<uint64_t> RecordIds() const {
        std::vector<uint64_t> ids;
        PDEVICE_CONTEXT context = Context();
        if (context->Connectors == nullptr) return ids;
        for (ULONG i = 0; i < WdfCollectionGetCount(context->Connectors); ++i) {
            // The collection stores generic object handles. Each item is a WDF memory object whose
            // buffer holds the record, hence the cast of the handle before its buffer is fetched.
            auto* record = static_cast<PCONNECTOR_RECORD>(
                WdfMemoryGetBuffer(reinterpret_cast<WDFMEMORY>(WdfCollectionGetItem(context->Connectors, i)), nullptr));
            EXPECT_EQ(record->Index, i + 1);
            ids.push_back(record->ConnectorId);
        }
        return ids;
    }

    // Gives one output size per enumeration request, in the order sent, so the number of elements
    // is also the number of requests. The fixed properties of a request are checked here, which
    // covers each test that calls this helper.
    std::vector<size_t> EnumOutputSizes() const {
        std::vector<size_t> sizes;
        for (const auto& request : acpi_->Log())
            if (request.Code == IOCTL_ACPI_ENUM_CHILDREN) {
                EXPECT_FALSE(request.Internal);
                EXPECT_EQ(request.InputSize, 16u);
                // The immediate children, by the name whose value is 1 on the wire.
                EXPECT_EQ(request.Flags, 1u);
                EXPECT_EQ(request.Flags, ULONG(ENUM_CHILDREN_IMMEDIATE_ONLY));
                sizes.push_back(request.OutputSize);
            }
        return sizes;
    }

    // Gives the method paths evaluated, in order. The input size of 260 is a 4-byte signature plus
    // a 256-byte name field, which is why a full method name can have at most 255 characters
    // before its zero.
    std::vector<std::string> Evaluated() const {
        std::vector<std::string> methods;
        for (const auto& request : acpi_->Log())
            if (request.Code == IOCTL_ACPI_EVAL_METHOD_EX) {
                EXPECT_TRUE(request.Internal);
                EXPECT_EQ(request.InputSize, 260u);
                EXPECT_EQ(request.OutputSize, 1036u);
                methods.push_back(request.Method);
            }
        return methods;
    }

    // Calls the _PLD evaluation directly, without the enumeration walk, so a test can see the
    // status that discovery swallows when it skips a child. The caller provides ACPI_PLD_SIZE
    // bytes. A request sent this way stays in the log until the observations are cleared.
    NTSTATUS EvaluatePld(const std::string& name, UCHAR* pld) {
        NTSTATUS status = STATUS_PENDING;
        platform::RunAsDevice(Device(), [&] { status = AcpiEvaluatePld(Device(), name.c_str(), pld); });
        return status;
    }
};

TEST_F(AcpiDiscoveryTest, DefaultNamespaceYieldsTwoConnectorsInEnumerationOrder) {
    size_t before = platform::LiveObjectCount();
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    PDEVICE_CONTEXT context = Context();

    // A connector ID is the group token in the high byte and the group position in the low byte:
    // token 1 and position 1 give 0x0101.
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x0100, 0x0101}));
    EXPECT_EQ(context->ConnectorCount, 2);
    EXPECT_EQ(context->Port[0].PortMode, 4);
    EXPECT_EQ(context->Port[1].PortMode, 4);
    // Discovery asks twice: first with 20 bytes, which is too small for this namespace, then with
    // exactly the size the overflow answer named.
    EXPECT_EQ(EnumOutputSizes(), (std::vector<size_t>{20, acpi_->EnumerationBytes().size()}));
    EXPECT_EQ(Evaluated(), (std::vector<std::string>{kCon0 + "._PLD", kCon1 + "._PLD"}));
    // The children count is 3 for two connectors because the enumeration lists the device node
    // itself as its first entry.
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{
                                "children count = 3\n",
                                "Found connector " + kCon0 + " with token = 0x1, position = 0x0\r\n",
                                "Found connector " + kCon0 + " with ID 0x100\r\n",
                                "Found connector " + kCon1 + " with token = 0x1, position = 0x1\r\n",
                                "Found connector " + kCon1 + " with ID 0x101\r\n",
                            }));

    // Only Port[0]'s slots are prepared: the chip's targets and interrupt live there.
    for (const I2C_TARGET_SLOT& slot : context->Port[0].Targets) EXPECT_EQ(slot.Device, Device());
    for (const I2C_TARGET_SLOT& slot : context->Port[1].Targets) EXPECT_EQ(slot.Device, nullptr);
    EXPECT_EQ(context->Port[0].Interrupt.EvtInterruptIsr, &EvtInterruptIsrPassive);
    EXPECT_EQ(context->Port[0].Interrupt.Device, Device());
    EXPECT_EQ(context->Port[0].Interrupt.PassiveHandling, 1);
    EXPECT_EQ(context->Port[0].Interrupt.EvtInterruptDpc, nullptr);
    EXPECT_EQ(context->Port[1].Interrupt.Device, nullptr);

    ASSERT_NE(context->WorkItem, nullptr);
    EXPECT_EQ((WdfObjectGetTypedContext(context->WorkItem, WORKITEM_CONTEXT))->Device, Device());
    // The D0 work item runs serialized with its parent device's callbacks.
    std::optional<WDF_WORKITEM_CONFIG> config = platform::WorkItemConfig(context->WorkItem);
    ASSERT_TRUE(config.has_value());
    // With 64-bit pointers: a 4-byte size and 4 bytes of padding, an 8-byte function pointer, then
    // a one-byte flag padded to 8.
    EXPECT_EQ(config->Size, 24u);
    EXPECT_EQ(config->EvtWorkItemFunc, &EvtWorkItemD0);
    EXPECT_EQ(config->AutomaticSerialization, TRUE);

    // What stays: the collection, its two records and the work item; the request buffers and
    // the enumeration answer are gone.
    EXPECT_EQ(platform::LiveObjectCount(), before + 4);
}

TEST_F(AcpiDiscoveryTest, OverflowAnswerResizesTheOutputToTheNeededSize) {
    std::vector<uint8_t> answer = acpi_->EnumerationBytes();
    // Zero bytes pad the answer past its real end. The count in the header is unchanged, so the
    // walk stops after the real entries and must not take the padding for more of them.
    answer.resize(300, 0);
    acpi_->SetRawEnumAnswer(answer);
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_EQ(EnumOutputSizes(), (std::vector<size_t>{20, 300}));
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x0100, 0x0101}));
}

// Both connectors have a usable _PLD and differ in the flag, so the missing request for CON0 shows
// that the flag alone decides, before any evaluation.
TEST_F(AcpiDiscoveryTest, EntryWithoutObjectsOfItsOwnIsNeverEvaluated) {
    acpi_->SetEntries({
        DeviceNode(),
        sim::AcpiEntry{kCon0, 0, sim::PldBuffer(1, 0), std::nullopt, STATUS_SUCCESS},
        sim::AcpiEntry{kCon1, ACPI_OBJECT_HAS_CHILDREN, sim::PldBuffer(1, 1), std::nullopt, STATUS_SUCCESS},
    });
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_EQ(Evaluated(), (std::vector<std::string>{kCon1 + "._PLD"}));
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x0101}));
    EXPECT_EQ(Context()->ConnectorCount, 1);
}

TEST_F(AcpiDiscoveryTest, ShortPldIsRejectedAndItsChildSkipped) {
    ASSERT_TRUE(acpi_->SetPldDataLength(kCon0, 16));
    ASSERT_TRUE(acpi_->SetPldDataLength(kCon1, 20));  // the shortest usable buffer
    UCHAR pld[ACPI_PLD_SIZE] = {};
    EXPECT_EQ(EvaluatePld(kCon0, pld), STATUS_ACPI_INVALID_DATA);
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x0101}));
}

// Covers two ways to fail: CON0's evaluation returns an error, while CON1 has no _PLD to evaluate.
// Neither fails discovery as a whole, and the work item is created even when no connector is left.
TEST_F(AcpiDiscoveryTest, ChildrenWhosePldCannotBeEvaluatedAreSkipped) {
    ASSERT_TRUE(acpi_->SetEvalFailure(kCon0, STATUS_NO_SUCH_DEVICE));
    UCHAR pld[ACPI_PLD_SIZE] = {};
    EXPECT_EQ(EvaluatePld(kCon0, pld), STATUS_NO_SUCH_DEVICE);
    ASSERT_TRUE(acpi_->RemovePld(kCon1));
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_TRUE(RecordIds().empty());
    EXPECT_EQ(Context()->ConnectorCount, 0);
    EXPECT_NE(Context()->WorkItem, nullptr);
}

TEST_F(AcpiDiscoveryTest, NamesTooLongForTheMethodNameAreSkipped) {
    // "%s._PLD" must fit in 255 characters: a 250-character name does, a 251-character one not.
    const std::string name250 = "\\_SB." + std::string(245, 'A');
    // The prefix is 5 characters long, so this name has 5 + 246 = 251. With the 5 characters of
    // "._PLD" it reaches 256, one more than fits; the 250-character name reaches exactly 255.
    const std::string name251 = "\\_SB." + std::string(246, 'B');
    ASSERT_EQ(name250.size(), 250u);
    acpi_->SetEntries({
        DeviceNode(),
        sim::AcpiEntry{name251, ACPI_OBJECT_HAS_CHILDREN, sim::PldBuffer(2, 0), std::nullopt, STATUS_SUCCESS},
        sim::AcpiEntry{name250, ACPI_OBJECT_HAS_CHILDREN, sim::PldBuffer(2, 1), std::nullopt, STATUS_SUCCESS},
    });
    UCHAR pld[ACPI_PLD_SIZE] = {};
    // The name is refused while the method path is being built, so no request reaches the
    // namespace, as the empty list on the next check shows.
    EXPECT_EQ(EvaluatePld(name251, pld), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(Evaluated().empty());

    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_EQ(Evaluated(), (std::vector<std::string>{name250 + "._PLD"}));
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x0201}));
}

TEST_F(AcpiDiscoveryTest, PldFieldsAreTakenFromTheirBitsOnly) {
    // Every other bit of the buffer set: token 0x5A and position 0xA5 must come out clean.
    std::vector<uint8_t> pld(20, 0xFF);
    // The token sits in bits 15 to 22 and the position in bits 23 to 30 of the 32-bit word at byte
    // 8. Both fields are cleared first, because OR-ing into set bits would leave them at 0xFF. The
    // finished word is 0xD2AD7FFF, stored as FF 7F AD D2.
    uint32_t word = 0xFFFFFFFFu & ~(0xFFu << 15) & ~(0xFFu << 23);
    word |= (0x5Au << 15) | (0xA5u << 23);
    for (int i = 0; i < 4; ++i) pld[8 + i] = static_cast<uint8_t>(word >> (8 * i));
    ASSERT_TRUE(acpi_->SetPldBytes(kCon0, pld));
    EXPECT_EQ(PldGroupToken(pld.data()), 0x5A);
    EXPECT_EQ(PldGroupPosition(pld.data()), 0xA5);
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    // A missing mask would let neighbouring set bits leak in. Clean fields give 0x5A in the high
    // byte and 0xA5 in the low byte, so 0x5AA5; CON1 keeps its default ID.
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x5AA5, 0x0101}));
}

// An answer with only the device entry takes a path of its own: one record with ID 0, no _PLD
// evaluation and no work item, while Port[0] is still prepared.
TEST_F(AcpiDiscoveryTest, SingleEntryYieldsOneRecordWithIdZeroAndNoWorkItem) {
    acpi_->SetEntries({sim::AcpiEntry{kDevice, 0, std::nullopt, std::nullopt, STATUS_SUCCESS}});
    // A value discovery does not write itself: the two-connector path sets this field to 4, so
    // finding 7 afterwards proves the port was left alone.
    Context()->Port[1].PortMode = 7;  // not touched on this path
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    PDEVICE_CONTEXT context = Context();
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0}));
    // The count agrees with the one record.
    EXPECT_EQ(context->ConnectorCount, 1);
    EXPECT_EQ(context->WorkItem, nullptr);
    EXPECT_EQ(context->Port[0].PortMode, 4);
    EXPECT_EQ(context->Port[0].Targets[0].Device, Device());
    EXPECT_EQ(context->Port[0].Interrupt.PassiveHandling, 1);
    EXPECT_EQ(context->Port[1].PortMode, 7);
    EXPECT_TRUE(Evaluated().empty());
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"children count = 1\n"}));
}

TEST_F(AcpiDiscoveryTest, ThreeConnectorsAreAllRecorded) {
    acpi_->AddEntry(sim::AcpiEntry{kDevice + ".CON2", ACPI_OBJECT_HAS_CHILDREN, sim::PldBuffer(1, 2), std::nullopt,
                                   STATUS_SUCCESS});
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x0100, 0x0101, 0x0102}));
    EXPECT_EQ(Context()->ConnectorCount, 3);
}

TEST_F(AcpiDiscoveryTest, NoDeviceContextIsUnsuccessful) { EXPECT_EQ(PortsInitialize(nullptr), STATUS_UNSUCCESSFUL); }

// ---- Malformed enumeration answers: the walk stays inside the bytes -----------------------

struct WalkCase {
    // Also becomes the suffix of the generated test name, so it must be unique within its suite
    // and consist of letters and digits.
    const char* Name;
    std::vector<uint8_t> Answer;
    std::vector<uint64_t> Records;  // records that stay
    const char* Trace;              // part of the error trace the malformed entry gives
    size_t Traced = 1;              // how many such traces
};

// GoogleTest finds this overload by argument type and prints the case name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.Name; }

class MalformedWalkTest : public AcpiDiscoveryTest, public ::testing::WithParamInterface<WalkCase> {};

// An entry that runs past the answer ends the walk; a malformed name inside the answer only
// skips its entry, and an entry without objects of its own is skipped before its name is
// looked at.
TEST_P(MalformedWalkTest, StaysInsideTheAnswerAndKeepsWhatItFinds) {
    acpi_->SetRawEnumAnswer(GetParam().Answer);
    // Malformed entries never turn into a failed discovery: even an answer whose first entry is
    // unusable succeeds, just with no records.
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_EQ(RecordIds(), GetParam().Records);
    EXPECT_EQ(Context()->ConnectorCount, GetParam().Records.size());
    EXPECT_EQ(TracesContaining(GetParam().Trace).size(), GetParam().Traced);
}

// Two endings are told apart. "lies past" means that the count promises an entry where no bytes
// are left: count 4 with two entries fails at the third. "runs past" means that the name length
// exceeds the remaining bytes. In HugeNameLength, 0xFFFFFFF8 plus the 8-byte entry header is 0 in
// 32 bits, so a bound check on a wrapped sum would let it through. The cases with zero traces have
// flag 0, so their bad names are never examined.
INSTANTIATE_TEST_SUITE_P(
    Answers, MalformedWalkTest,
    ::testing::Values(
        WalkCase{"CountBeyondTheEntries", EnumAnswer(4, {Entry(0, kDevice), Entry(1, kCon0)}), {0x0100}, "lies past"},
        WalkCase{"NameRunsPastTheAnswer",
                 EnumAnswer(3, {Entry(0, kDevice), Entry(1, kCon0), WireEntry{1, 200, kCon1 + std::string(1, '\0')}}),
                 {0x0100},
                 "runs past"},
        WalkCase{"NameWithoutItsZero",
                 EnumAnswer(3, {Entry(0, kDevice), Entry(1, kCon0),
                                WireEntry{1, static_cast<uint32_t>(kCon1.size()), kCon1}}),
                 {0x0100},
                 "no terminating zero"},
        WalkCase{"EmptyName", EnumAnswer(3, {Entry(0, kDevice), WireEntry{1, 0, ""}, Entry(1, kCon1)}), {0x0101},
                 "no terminating zero"},
        WalkCase{"NameWithoutItsZeroBeforeValidEntries",
                 EnumAnswer(4, {Entry(0, kDevice), WireEntry{1, static_cast<uint32_t>(kCon1.size()), kCon1},
                                Entry(1, kCon0), Entry(1, kCon1)}),
                 {0x0100, 0x0101},
                 "no terminating zero"},
        WalkCase{"SkippedEntryWithEmptyName",
                 EnumAnswer(4, {Entry(0, kDevice), WireEntry{0, 0, ""}, Entry(1, kCon0), Entry(1, kCon1)}),
                 {0x0100, 0x0101},
                 "no terminating zero",
                 0},
        WalkCase{"SkippedEntryWithoutItsZero",
                 EnumAnswer(4, {Entry(0, kDevice), WireEntry{0, 3, "xyz"}, Entry(1, kCon0), Entry(1, kCon1)}),
                 {0x0100, 0x0101},
                 "no terminating zero",
                 0},
        WalkCase{"FirstEntryRunsPast", EnumAnswer(2, {WireEntry{0, 500, kDevice}}), {}, "runs past"},
        WalkCase{"HugeNameLength",
                 EnumAnswer(3, {Entry(0, kDevice), Entry(1, kCon0), WireEntry{1, 0xFFFFFFF8u, "x"}}),
                 {0x0100},
                 "runs past"}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.Name); });

TEST_F(AcpiDiscoveryTest, WalkReadsNoMoreThanTheAnswerSaysWasWritten) {
    // The whole namespace is in the buffer, but the answer claims only the device entry and
    // CON0: CON1 must not be looked at.
    const ULONG_PTR claimed = 8 + (8 + kDevice.size() + 1) + (8 + kCon0.size() + 1);
    ShortReportingLower lower(acpi_.get(), claimed);
    // SetUp already added the device on top of the plain namespace. It has to be removed and added
    // again after lower_ is replaced, so that the new device sends its requests through the
    // shortening one.
    host_->Remove();
    lower_ = &lower;
    ASSERT_NO_FATAL_FAILURE(Add());
    ClearObservations();
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    // The header still counts all entries of the namespace, so only the reported byte count can
    // have stopped the walk before CON1.
    EXPECT_EQ(RecordIds(), (std::vector<uint64_t>{0x0100}));
    EXPECT_EQ(Evaluated(), (std::vector<std::string>{kCon0 + "._PLD"}));
    // The device must go before `lower`, a local object it still refers to, is destroyed at the
    // end of the test.
    host_->Remove();
}

// ---- Enumeration failures ------------------------------------------------------------------

struct EnumFailureCase {
    const char* Name;
    // Runs on the test's namespace before discovery and sets up the answer that is to fail.
    std::function<void(sim::AcpiNamespace&)> Arrange;
    NTSTATUS Status;
    // Enumeration requests expected: 1 when the first answer already ends discovery, 2 when its
    // overflow was accepted and the resized request failed.
    size_t Requests;
    std::vector<std::string> DebugTexts;
};

void PrintTo(const EnumFailureCase& c, std::ostream* os) { *os << c.Name; }

class EnumFailureTest : public AcpiDiscoveryTest, public ::testing::WithParamInterface<EnumFailureCase> {};

TEST_P(EnumFailureTest, FailsWithoutRecordsOrLeftoverBuffers) {
    GetParam().Arrange(*acpi_);
    // Taken after Arrange and before discovery, so the difference at the end is only what
    // discovery left behind. The collection is created before the enumeration, which is why one
    // object remains even on failure.
    size_t before = platform::LiveObjectCount();
    EXPECT_EQ(StatusText(Discover()), StatusText(GetParam().Status));
    EXPECT_EQ(EnumOutputSizes().size(), GetParam().Requests);
    EXPECT_TRUE(RecordIds().empty());
    EXPECT_EQ(DebugTexts(), GetParam().DebugTexts);
    // Only the (empty) collection stays.
    EXPECT_EQ(platform::LiveObjectCount(), before + 1);
}

// Builds just the 8-byte header. The second word is the number of entries in a successful answer
// and the number of bytes needed in an overflow answer, so its meaning depends on the status it is
// sent with.
std::vector<uint8_t> Header(uint32_t signature, uint32_t second) {
    std::vector<uint8_t> bytes;
    Append32(bytes, signature);
    Append32(bytes, second);
    return bytes;
}

// A wrong signature is rejected in both kinds of answer, but only the successful one takes two
// requests, since the overflow before it was valid. An overflow that needs zero bytes returns the
// overflow status itself, whereas a need that does not grow or is too large is invalid data.
INSTANTIATE_TEST_SUITE_P(
    Answers, EnumFailureTest,
    ::testing::Values(
        EnumFailureCase{"OverflowWithWrongSignature",
                        [](sim::AcpiNamespace& a) { a.SetEnumAnswer(sim::EnumAnswer::OverflowWrongSignature); },
                        STATUS_ACPI_INVALID_DATA, 1, {}},
        EnumFailureCase{"OverflowNeedingZero", [](sim::AcpiNamespace& a) { a.SetEnumAnswer(sim::EnumAnswer::NeededZero); },
                        STATUS_BUFFER_OVERFLOW, 1, {}},
        // The need does not grow: asking again would loop forever.
        EnumFailureCase{"OverflowNeedingNoMore",
                        [](sim::AcpiNamespace& a) { a.SetEnumAnswer(sim::EnumAnswer::NeededNotLarger); },
                        STATUS_ACPI_INVALID_DATA, 1, {}},
        EnumFailureCase{"OverflowNeedingTooMuch",
                        [](sim::AcpiNamespace& a) {
                            // Here the second word is a need of 131072 bytes, which must be
                            // refused without a second request.
                            a.SetRawEnumAnswer(Header(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE, 0x20000),
                                               STATUS_BUFFER_OVERFLOW);
                        },
                        STATUS_ACPI_INVALID_DATA, 1, {}},
        EnumFailureCase{"SuccessWithWrongSignature",
                        [](sim::AcpiNamespace& a) { a.SetEnumAnswer(sim::EnumAnswer::SuccessWrongSignature); },
                        STATUS_ACPI_INVALID_DATA, 2, {}},
        EnumFailureCase{"SuccessWithNoEntry", [](sim::AcpiNamespace& a) { a.SetEnumAnswer(sim::EnumAnswer::ZeroChildren); },
                        STATUS_ACPI_INVALID_DATA, 1, {}},
        EnumFailureCase{"SuccessShorterThanTheHeader",
                        [](sim::AcpiNamespace& a) {
                            std::vector<uint8_t> bytes = Header(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE, 2);
                            // Cuts the answer in the middle of the count: the signature is intact,
                            // so only a check of the length against the 8-byte header can reject
                            // it.
                            bytes.resize(6);
                            a.SetRawEnumAnswer(bytes);
                        },
                        STATUS_ACPI_INVALID_DATA, 1, {}},
        EnumFailureCase{"Refused",
                        [](sim::AcpiNamespace& a) { a.SetRawEnumAnswer({}, STATUS_NO_SUCH_DEVICE); },
                        STATUS_NO_SUCH_DEVICE, 1, {"IOCTL_ACPI_ENUM_CHILDREN failed, status = 0xc000000e\r\n"}}),
    [](const ::testing::TestParamInfo<EnumFailureCase>& info) { return std::string(info.param.Name); });

// ---- Framework failures ------------------------------------------------------------------------

struct FrameworkFailureCase {
    const char* Name;
    // Name of the framework function to fail, matched as text by FailCall.
    const char* Operation;
    // Calls to let through before the failure: with 1 on WdfCollectionAdd, the first record is
    // stored and the second one fails.
    uint32_t Skip;
    // Picks the path for an answer with only the device entry, which adds its record separately
    // from the walk.
    bool SingleEntry;
    NTSTATUS Status;
};

void PrintTo(const FrameworkFailureCase& c, std::ostream* os) { *os << c.Name; }

class DiscoveryFrameworkFailureTest : public AcpiDiscoveryTest,
                                      public ::testing::WithParamInterface<FrameworkFailureCase> {};

TEST_P(DiscoveryFrameworkFailureTest, ReturnsTheStatusThePartsGive) {
    if (GetParam().SingleEntry) acpi_->SetEntries({sim::AcpiEntry{kDevice, 0, std::nullopt, std::nullopt, STATUS_SUCCESS}});
    // Armed only now, after SetUp has added the device, so the calls made while adding it do not
    // use up Skip or the single failure. No other case here expects this status, so seeing it come
    // back shows that it was passed through.
    platform::FailCall(GetParam().Operation, STATUS_DEVICE_NOT_CONNECTED, 1, GetParam().Skip);
    EXPECT_EQ(StatusText(Discover()), StatusText(GetParam().Status));
}

// The WorkItem case fails discovery although the connectors were already recorded, since the work
// item comes after the walk. For a record, the injected status is replaced, so these two cases
// expect a different value from the one injected.
INSTANTIATE_TEST_SUITE_P(
    Operations, DiscoveryFrameworkFailureTest,
    // The framework's own status comes back, except for a record, which is out of memory.
    ::testing::Values(FrameworkFailureCase{"Collection", "WdfCollectionCreate", 0, false, STATUS_DEVICE_NOT_CONNECTED},
                      FrameworkFailureCase{"EnumerationInput", "WdfMemoryCreate", 0, false, STATUS_DEVICE_NOT_CONNECTED},
                      FrameworkFailureCase{"WorkItem", "WdfWorkItemCreate", 0, false, STATUS_DEVICE_NOT_CONNECTED},
                      FrameworkFailureCase{"SecondRecord", "WdfCollectionAdd", 1, false, STATUS_INSUFFICIENT_RESOURCES},
                      FrameworkFailureCase{"SingleRecord", "WdfCollectionAdd", 0, true, STATUS_INSUFFICIENT_RESOURCES}),
    [](const ::testing::TestParamInfo<FrameworkFailureCase>& info) { return std::string(info.param.Name); });

// ---- _PLD answers: each field the driver relies on is checked --------------------------------

struct PldAnswerCase {
    const char* Name;
    std::function<void(sim::AcpiNamespace&)> Arrange;  // shapes CON0's answer
    NTSTATUS Status;                                   // of evaluating CON0's _PLD
    std::vector<uint64_t> Records;                     // after discovery
};

void PrintTo(const PldAnswerCase& c, std::ostream* os) { *os << c.Name; }

class PldAnswerTest : public AcpiDiscoveryTest, public ::testing::WithParamInterface<PldAnswerCase> {};

TEST_P(PldAnswerTest, UnusableAnswersSkipTheirChild) {
    GetParam().Arrange(*acpi_);
    UCHAR pld[ACPI_PLD_SIZE];
    // A fill pattern that a good answer does not contain makes any write visible, including a
    // partial one before the answer is rejected.
    std::memset(pld, 0xEE, sizeof pld);
    EXPECT_EQ(StatusText(EvaluatePld(kCon0, pld)), StatusText(GetParam().Status));
    if (NT_SUCCESS(GetParam().Status)) {
        EXPECT_EQ(std::vector<uint8_t>(pld, pld + ACPI_PLD_SIZE), sim::PldBuffer(1, 0));
    } else {
        EXPECT_EQ(std::vector<uint8_t>(pld, pld + ACPI_PLD_SIZE), std::vector<uint8_t>(ACPI_PLD_SIZE, 0xEE))
            << "nothing is copied out of an unusable answer";
    }
    // Drops the request and the trace of the direct evaluation above. Otherwise CON0's _PLD would
    // be listed twice below, and an unusable answer would be traced twice.
    ClearObservations();
    ASSERT_EQ(Discover(), STATUS_SUCCESS);
    EXPECT_EQ(RecordIds(), GetParam().Records);
    // CON0 is evaluated even when its answer is bad, and the walk still goes on to CON1: the skip
    // happens after the answer, unlike for an entry without objects.
    EXPECT_EQ(Evaluated(), (std::vector<std::string>{kCon0 + "._PLD", kCon1 + "._PLD"}));
    EXPECT_EQ(TracesContaining(kCon0 + "._PLD answer not usable").size(), NT_SUCCESS(GetParam().Status) ? 0u : 1u);
}

// The argument count needs to be at least one, so two arguments pass and the first is used. Types
// 0, 1 and 3 are refused because only a buffer, type 2, can hold the data. Lengths 19 and 20 stand
// on either side of the shortest usable buffer.
INSTANTIATE_TEST_SUITE_P(
    Answers, PldAnswerTest,
    ::testing::Values(
        PldAnswerCase{"WellFormed", [](sim::AcpiNamespace&) {}, STATUS_SUCCESS, {0x0100, 0x0101}},
        // The signature of an input buffer, not of an output one.
        PldAnswerCase{"InputSignature", [](sim::AcpiNamespace& a) { a.SetPldSignature(kCon0, 0x41696541); },
                      STATUS_ACPI_INVALID_DATA, {0x0101}},
        PldAnswerCase{"SignatureOneBitOff", [](sim::AcpiNamespace& a) { a.SetPldSignature(kCon0, 0x426F6540); },
                      STATUS_ACPI_INVALID_DATA, {0x0101}},
        PldAnswerCase{"NoArgument", [](sim::AcpiNamespace& a) { a.SetPldCount(kCon0, 0); }, STATUS_ACPI_INVALID_DATA,
                      {0x0101}},
        PldAnswerCase{"TwoArguments", [](sim::AcpiNamespace& a) { a.SetPldCount(kCon0, 2); }, STATUS_SUCCESS,
                      {0x0100, 0x0101}},
        PldAnswerCase{"IntegerArgument", [](sim::AcpiNamespace& a) { a.SetPldType(kCon0, 0); },
                      STATUS_ACPI_INVALID_DATA, {0x0101}},
        PldAnswerCase{"StringArgument", [](sim::AcpiNamespace& a) { a.SetPldType(kCon0, 1); },
                      STATUS_ACPI_INVALID_DATA, {0x0101}},
        PldAnswerCase{"PackageArgument", [](sim::AcpiNamespace& a) { a.SetPldType(kCon0, 3); },
                      STATUS_ACPI_INVALID_DATA, {0x0101}},
        PldAnswerCase{"DataLengthNineteen", [](sim::AcpiNamespace& a) { a.SetPldDataLength(kCon0, 19); },
                      STATUS_ACPI_INVALID_DATA, {0x0101}},
        PldAnswerCase{"DataLengthTwenty", [](sim::AcpiNamespace& a) { a.SetPldDataLength(kCon0, 20); }, STATUS_SUCCESS,
                      {0x0100, 0x0101}}),
    [](const ::testing::TestParamInfo<PldAnswerCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace pdctest
