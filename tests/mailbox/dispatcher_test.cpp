// The response dispatcher's rules, as one table of cases run on both variants: the state
// before, the record, and the commands sent, the state after and the reports.
#include <functional>
#include <tuple>

#include "tests/mailbox/mailbox_fixture.h"

namespace pdctest {
namespace {

// Runs the dispatcher against a table of records, once per variant. A case seeds the command
// buffer, pending reads and event port, presents one record, then compares bus traffic, remaining
// state and reports. Rules are tried in order, so some records fit several: a header with 0x40 and
// nine data bytes takes the PD status rule, not the status record rule. Data replies that are
// closed leave this value behind, because the command code is cleared after the closing command
// has gone out; closing an empty reply leaves the code standing.
const Bytes kClosed = {0x00, 0, 0x03, 0, 0, 0, 0, 0};  // the closing command with its code cleared

// The table fills this struct by position. A new field belongs at the end with a default value, or
// the existing rows shift into the wrong members.
struct RuleCase {
    const char* Name;
    // Must hold 8 bytes, since the test copies that many. Byte 0 is the code and byte 2 the port
    // plus one, with the top bit as a selector: 0x82 in a capability read means port 1, partner's
    // list.
    Bytes Outstanding;        // Command before
    // Bit 0 stands for the partner's list and bit 1 for the port's own: with 3 pending the
    // partner's list is read first, with 2 the own list.
    uint8_t PendingCaps;
    // Index of the last port event's port, 0xFF when there was none. Capability reads and the PD
    // status go to this port, while swaps go to the port named in their command.
    uint8_t EventPort;
    // Byte 0 announces a port event as port plus one, shifted left by one: 0x04 is port 1, and
    // 0x05 is too because bit 0 is ignored. Byte 1 is the data length.
    Bytes Header;
    Bytes Data;
    std::vector<Bytes> Sent;  // commands written after the record was read, in order
    // Can differ from the last entry of Sent, because a data reply has its code cleared after the
    // answer is written.
    Bytes CommandAfter;
    uint8_t PendingCapsAfter;
    uint8_t EventPortAfter;
    // Compared in order and in full, so an empty list asserts that nothing was reported.
    Lines Reports;
    std::function<void(DEVICE_CONTEXT&)> Prepare = nullptr;  // port state beyond the common one
    std::function<void(const DEVICE_CONTEXT&)> Check = nullptr;
    int OwedSwapPort = -1;    // a role request has accepted a swap on this port
    bool StillOwed = false;   // and its outcome is still owed afterwards
};

const std::vector<RuleCase>& RuleCases() {
    static const std::vector<RuleCase> cases = {
        // Row 1: a port event wins over whatever is outstanding.
        {"PortEventPort1", kClose, 1, 0, {0x04, 0, 0, 0}, {}, {Cmd(0x12, 0x02)}, Cmd(0x12, 0x02), 1, 1, {}},
        {"PortEventBit0Unused", Cmd(0), 0, 0xFF, {0x05, 3, 0, 0x40}, {1, 2, 3}, {Cmd(0x12, 0x02)}, Cmd(0x12, 0x02), 0,
         1, {}},
        // While a reply is owed a port event replaces nothing: it waits for its port.
        {"PortEventWaitsForTheCapabilityRead", Cmd(0x10, 0x82, 0, 7), 1, 0, {0x04, 0, 0, 0}, {}, {},
         Cmd(0x10, 0x82, 0, 7), 1, 0, {}, nullptr,
         [](const DEVICE_CONTEXT&) { EXPECT_EQ(MailboxWait.EventsWaiting, 0x02); }},
        {"PortEventPort0WaitsForTheSwap", Cmd(0x09, 0x81), 0, 1, {0x02, 0, 0, 0}, {}, {}, Cmd(0x09, 0x81), 0, 1, {},
         nullptr, [](const DEVICE_CONTEXT&) { EXPECT_EQ(MailboxWait.EventsWaiting, 0x01); }, 0, true},
        // Row 2: PD status changed, whatever is outstanding; data is not looked at. A status
        // read it answered is still to be done: the port's event waits again.
        {"PdStatusChanged", Cmd(0x12, 0x02), 0, 1, {0x00, 0, 0, 0x40}, {}, {Cmd(0x13)}, Cmd(0x13), 0, 1, {}, nullptr,
         [](const DEVICE_CONTEXT&) { EXPECT_EQ(MailboxWait.EventsWaiting, 0x02); }},
        {"PdStatusChangedWithStatusRecord", Cmd(0x12, 0x02), 0, 1, {0x00, 9, 0, 0x40},
         {0x00, 0x00, 0x0D, 0, 0, 0, 0, 0, 0}, {Cmd(0x13)}, Cmd(0x13), 0, 1, {}, nullptr,
         [](const DEVICE_CONTEXT&) { EXPECT_EQ(MailboxWait.EventsWaiting, 0x02); }},
        {"PdStatusChangedDuringCapabilityRead", Cmd(0x10, 0x81, 0, 7), 1, 0, {0x00, 8, 0, 0x40},
         {0x2c, 0x91, 0x01, 0x00, 0x2c, 0xb1, 0x04, 0x00}, {Cmd(0x13)}, Cmd(0x13), 1, 0, {}, nullptr,
         [](const DEVICE_CONTEXT& c) {
             EXPECT_EQ(MailboxWait.EventsWaiting, 0);
             EXPECT_EQ(c.Port[0].PartnerPdoCount, 0);
         }},
        // Row 2 before row 3: a swap's empty reply that flags a PD status change reads the PD
        // status; the swap is not completed and its outcome stays owed.
        {"PdStatusChangedWinsOverSwapCompletion", Cmd(0x09, 0x81), 0, 0, {0x00, 0, 0, 0x40}, {}, {Cmd(0x13)},
         Cmd(0x13), 0, 0, {}, nullptr, [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[0].DataRole, 0); }, 0, true},
        // Row 3: swap completions, applied to the port the command named.
        {"DataSwapToDevice", Cmd(0x09, 0x81), 0, 0, {0x00, 0, 0, 0}, {}, {kClose}, kClose, 0, 0, {DataRole(0, 1)},
         nullptr, [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[0].DataRole, 1); }, 0},
        {"DataSwapToHost", Cmd(0x09, 0x01, 1), 0, 0, {0x00, 0, 0, 0}, {}, {kClose}, kClose, 0, 0, {DataRole(0, 2)},
         [](DEVICE_CONTEXT& c) { c.Port[0].DataRole = 1; },
         [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[0].DataRole, 0); }, 0},
        {"PowerSwapToSinkNamedForOtherPort", Cmd(0x0B, 0x02, 1), 0, 0, {0x00, 0, 0, 0x20}, {}, {kClose}, kClose, 0, 0,
         {PowerRole(1, 1)}, [](DEVICE_CONTEXT& c) { c.Port[1].PowerRole = 1; },
         [](const DEVICE_CONTEXT& c) {
             EXPECT_EQ(c.Port[1].PowerRole, 0);
             EXPECT_EQ(c.Port[0].PowerRole, 0) << "the last port event's port is not touched";
         },
         1},
        {"PowerSwapToSource", Cmd(0x0B, 0x82), 0, 1, {0x00, 0, 0, 0}, {}, {kClose}, kClose, 0, 1, {PowerRole(1, 2)},
         nullptr, [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[1].PowerRole, 1); }, 1},
        {"SwapAskingForNothing", Cmd(0x09, 0x01), 0, 0, {0x00, 0, 0, 0}, {}, {kClose}, kClose, 0, 0, {}, nullptr,
         [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[0].DataRole, 0); }, 0, true},
        // Row 4: an empty reply that offers nothing changes nothing.
        {"EmptyReplyWhileStatusReadOutstanding", Cmd(0x12, 0x02), 3, 1, {0x00, 0, 0, 0}, {}, {}, Cmd(0x12, 0x02), 3, 1,
         {}},
        // Rows 5 to 7: the next capability read, the partner's list first.
        {"NextReadPartnerList", kClose, 3, 1, {0x00, 0, 0, 0x20}, {}, {Cmd(0x10, 0x82, 2, 7)}, Cmd(0x10, 0x82, 2, 7), 3,
         1, {}, [](DEVICE_CONTEXT& c) { c.Port[1].PartnerPdoCount = 2; }},
        {"NextReadOwnList", kClose, 2, 0, {0x00, 0, 0, 0x20}, {}, {Cmd(0x10, 0x01, 0, 7)}, Cmd(0x10, 0x01, 0, 7), 2, 0,
         {}},
        {"NextReadWithoutPortEvent", kClose, 1, 0xFF, {0x00, 0, 0, 0x20}, {}, {}, kClose, 1, 0xFF, {}},
        {"NothingLeftToRead", kClose, 0, 1, {0x00, 0, 0, 0x20}, {}, {}, kClose, 0, 1, {}},
        // Row 8: the status record, then the closing command.
        {"StatusRecordDetachedWhileDetached", Cmd(0x12, 0x01), 3, 0, {0x00, 9, 0, 0},
         {0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0}, {kClose}, kClosed, 0, 0, {},
         [](DEVICE_CONTEXT& c) { c.Port[0].Attached = 0; }},
        {"TenByteReplyIsNoStatusRecord", Cmd(0x12, 0x01), 3, 0, {0x00, 10, 0, 0}, Bytes(10, 0x0D), {kClose}, kClosed, 3,
         0, {}},
        // Row 9: capability replies.
        {"FourEntriesMoreToCome", Cmd(0x10, 0x82, 0, 7), 1, 1, {0x00, 16, 0, 0},
         Join({Le(kPdo5V), Le(kPdo9V), Le(kPdo15V), Le(kPdo20V)}), {kClose}, kClosed, 1, 1, {}, nullptr,
         [](const DEVICE_CONTEXT& c) {
             EXPECT_EQ(c.Port[1].PartnerPdoCount, 4);
             EXPECT_EQ(c.Port[1].PartnerPdos[3], kPdo20V);
             EXPECT_EQ(c.Port[1].PartnerCapsReported, 0);
         }},
        {"ThreeMoreCompleteThePartnerList", Cmd(0x10, 0x82, 1, 7), 1, 1, {0x00, 12, 0, 0},
         Join({Le(kPdo9V), Le(kPdo15V), Le(kPdo20V)}), {kClose}, kClosed, 0, 1,
         {PartnerCaps(1, {kPdo5V, kPdo9V, kPdo15V, kPdo20V}), PdState(1, 3, kRdo1, 2)},
         [](DEVICE_CONTEXT& c) {
             c.Port[1].PartnerPdos[0] = kPdo5V;
             c.Port[1].PartnerPdoCount = 1;
         },
         [](const DEVICE_CONTEXT& c) {
             EXPECT_EQ(c.Port[1].PartnerCapsReported, 1);
             EXPECT_EQ(c.Port[1].ContractReported, 1);
         }},
        {"ZeroFirstByteEndsTheList", Cmd(0x10, 0x82, 0, 7), 1, 1, {0x00, 16, 0, 0},
         Join({Le(kPdo5V), Le(kPdo9V), {0x00, 0xFF, 0xFF, 0xFF}, Le(kPdo20V)}), {kClose}, kClosed, 0, 1,
         {PartnerCaps(1, {kPdo5V, kPdo9V}), PdState(1, 2, kRdo1, 2)},
         [](DEVICE_CONTEXT& c) { c.Port[1].PdNegotiationFailed = 0x40; }},
        {"EighthEntryEndsTheListAtSeven", Cmd(0x10, 0x82, 6, 7), 1, 1, {0x00, 16, 0, 0},
         Join({Le(kPdo20V), Le(kPdo15V), Le(kPdo9V), Le(kPdo5V)}), {kClose}, kClosed, 0, 1,
         {PartnerCaps(1, {kPdo5V, kPdo5V, kPdo5V, kPdo5V, kPdo5V, kPdo5V, kPdo20V}), PdState(1, 3, kRdo1, 2)},
         [](DEVICE_CONTEXT& c) {
             for (int i = 0; i < 6; ++i) c.Port[1].PartnerPdos[i] = kPdo5V;
             c.Port[1].PartnerPdoCount = 6;
         },
         [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[1].PartnerPdoCount, 7); }},
        {"OwnListCompleteReportsContractClass", Cmd(0x10, 0x02, 0, 7), 2, 1, {0x00, 8, 0, 0},
         Join({Le(kPdo5V), Le(0x0002D096)}), {kClose}, kClosed, 0, 1,
         {SourceCaps(1, {kPdo5V, 0x0002D096}), PdState(1, 3, kRdo1, 0), Current(1, 4)}, nullptr,
         [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[1].SourceCapsReported, 1); }},
        {"OwnListWithObjectPositionZero", Cmd(0x10, 0x01, 0, 7), 2, 0, {0x00, 4, 0, 0}, Le(kPdo5V), {kClose}, kClosed, 0,
         0, {SourceCaps(0, {kPdo5V}), PdState(0, 3, 0x0004B12C, 0), Current(0, 0)},
         [](DEVICE_CONTEXT& c) { c.Port[0].Rdo = 0x0004B12C; }},
        {"CompleteListWhileDetachedIsKept", Cmd(0x10, 0x82, 0, 7), 1, 1, {0x00, 4, 0, 0}, Le(kPdo5V), {kClose}, kClosed,
         0, 1, {}, [](DEVICE_CONTEXT& c) { c.Port[1].Attached = 0; },
         [](const DEVICE_CONTEXT& c) {
             EXPECT_EQ(c.Port[1].PartnerPdoCount, 1);
             EXPECT_EQ(c.Port[1].PartnerCapsReported, 0);
         }},
        {"LengthNoMultipleOfFourIsDropped", Cmd(0x10, 0x82, 0, 7), 1, 1, {0x00, 6, 0, 0}, Bytes(6, 0x2C), {},
         Cmd(0x00, 0x82, 0, 7), 1, 1, {}, nullptr,
         [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[1].PartnerPdoCount, 0); }},
        // Row 10: the PD status.
        {"PdStatusFailed", Cmd(0x13), 0, 1, {0x00, 1, 0, 0}, {0xC0}, {kClose}, kClosed, 0, 1, {}, nullptr,
         [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[1].PdNegotiationFailed, 0x40); }},
        {"PdStatusWithoutPortEvent", Cmd(0x13), 0, 0xFF, {0x00, 1, 0, 0}, {0x40}, {}, Cmd(0x00), 0, 0xFF, {}},
        // Row 11: data nobody asked for; for a swap it is the firmware's refusal.
        {"DataWithNothingOutstanding", Cmd(0x00), 0, 1, {0x00, 2, 0, 0}, {1, 2}, {}, Cmd(0x00), 0, 1, {}},
        {"DataAfterTheClosingCommand", kClose, 0, 1, {0x00, 2, 0, 0}, {1, 2}, {}, kClosed, 0, 1, {}},
        {"DataSwapRefused", Cmd(0x09, 0x81), 0, 1, {0x00, 1, 0, 0}, {0x01}, {}, Cmd(0x00, 0x81), 0, 1,
         {DataRole(0, 2, false)}, nullptr, [](const DEVICE_CONTEXT& c) { EXPECT_EQ(c.Port[0].DataRole, 0); }, 0},
        {"PowerSwapRefused", Cmd(0x0B, 0x02, 1), 0, 1, {0x00, 1, 0, 0}, {0x01}, {}, Cmd(0x00, 0x02, 1), 0, 1,
         {PowerRole(1, 2, false)}, [](DEVICE_CONTEXT& c) { c.Port[1].PowerRole = 1; }, nullptr, 1},
    };
    return cases;
}

class RuleTest : public MailboxTest, public ::testing::WithParamInterface<std::tuple<uint8_t, size_t>> {
protected:
    uint8_t VariantOfTest() const override { return std::get<0>(GetParam()); }
    const RuleCase& Case() const { return RuleCases()[std::get<1>(GetParam())]; }
};

TEST_P(RuleTest, FirstMatchingRuleIsCarriedOut) {
    const RuleCase& c = Case();
    AttachBothAsContractSinks();
    if (c.Prepare) c.Prepare(*context_);
    std::memcpy(DriverState.Command, c.Outstanding.data(), 8);
    DriverState.PendingCaps = c.PendingCaps;
    DriverState.EventPort = c.EventPort;
    if (c.OwedSwapPort >= 0) SwapOf(c.OwedSwapPort, c.Outstanding[0]).AwaitingCode = c.Outstanding[0];

    Present(c.Header, c.Data);

    Lines expected = Receive(c.Header, c.Header[1] <= 16 || VariantOfTest() == 0xAB ? c.Data : Bytes{});
    for (const Bytes& command : c.Sent) expected = Concat({expected, Command(command)});
    EXPECT_EQ(Bus(), expected);
    EXPECT_EQ(CommandState(), c.CommandAfter);
    EXPECT_EQ(DriverState.PendingCaps, c.PendingCapsAfter);
    EXPECT_EQ(DriverState.EventPort, c.EventPortAfter);
    EXPECT_EQ(ReportLines(), c.Reports);
    if (c.Check) c.Check(*context_);
    if (c.OwedSwapPort >= 0) {
        EXPECT_EQ(SwapOf(c.OwedSwapPort, c.Outstanding[0]).AwaitingCode, c.StillOwed ? c.Outstanding[0] : 0);
    }
}

// Each case runs on both variants, and a new row is picked up through the table's size.
INSTANTIATE_TEST_SUITE_P(Rules, RuleTest,
                         ::testing::Combine(::testing::Values(uint8_t{0xAA}, uint8_t{0xAB}),
                                            ::testing::Range<size_t>(0, RuleCases().size())),
                         [](const ::testing::TestParamInfo<std::tuple<uint8_t, size_t>>& info) {
                             // googletest accepts only letters, digits and underscores here and
                             // rejects duplicates, so Name must be unique within the table.
                             return std::string(std::get<0>(info.param) == 0xAA ? "AA_" : "AB_") +
                                    RuleCases()[std::get<1>(info.param)].Name;
                         });

// Header 0x04 would be a port event of port 1. With no context the dispatcher must leave EventPort
// at 0xFF, and neither fill the command buffer nor touch the bus.
TEST_F(MailboxTest, WithoutDeviceARecordOnlyTraces) {
    DriverState.RxHeader[0] = 0x04;
    SetCurrentContext(nullptr);
    ChipLockAcquire();
    DispatchResponse();
    ChipLockRelease();
    SetCurrentContext(context_);
    EXPECT_EQ(Bus(), Lines{});
    EXPECT_EQ(DriverState.EventPort, 0xFF);
    EXPECT_EQ(CommandState(), Bytes(8, 0));
}

}  // namespace
}  // namespace pdctest
