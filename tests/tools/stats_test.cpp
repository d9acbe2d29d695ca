// The bus budget: the protocol minimum of each kind of stimulus from what it carried, and the
// canonical scenarios, which must need no transfer beyond it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/runner/runner.h"
#include "tools/views/stats.h"

#include "tests/tools/tool_support.h"

namespace {

using namespace pdctest;
namespace fs = std::filesystem;
using platform::StimulusKind;
using pdcsim::StimulusTally;

// Checks the bus budget at three levels. Hand-built tallies go straight to ProtocolMinimum, most
// of the interrupt ones starting from the helper here, which sets an alert read that succeeded.
// Canonical scenarios then run through the runner with stats on: the JSON rows must show transfers
// equal to the minimum, and the text table must match the README. Last, a budget fed three
// transfers by hand is checked by its printed table, so totals and formatting are tested without a
// simulation.
StimulusTally Dispatch(uint8_t alert, uint8_t variant = 0xAA) {
    StimulusTally t;
    t.Kind = StimulusKind::Interrupt;
    t.AlertSeen = true;
    t.Alert = alert;
    // The variant known before the dispatch decides which record lengths get a data read: 17 is
    // too long for 0xAA, 32 still fits 0xAB, and with 0 the mailbox is not counted at all.
    t.VariantBefore = variant;
    return t;
}

struct MinimumCase {
    const char* Title;
    StimulusTally Tally;
    uint64_t Minimum;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MinimumCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const MinimumCase& c, std::ostream* os) { *os << c.Title; }

MinimumCase With(const char* title, StimulusTally t, uint64_t minimum) { return {title, t, minimum}; }

std::vector<MinimumCase> MinimumCases() {
    std::vector<MinimumCase> cases;
    // With no alert seen even an interrupt needs nothing, so the minimum does not start from a
    // fixed cost per interrupt.
    cases.push_back(With("NoContext", [] { StimulusTally t; t.Kind = StimulusKind::Interrupt; return t; }(), 0));
    cases.push_back(With("NothingPending", Dispatch(0x00), 1));
    // 0xFF has every bit set, yet it counts as no answer: only the read itself is needed, with no
    // acknowledge and no port or mailbox work.
    cases.push_back(With("NoAnswer", Dispatch(0xFF), 1));
    // The failure flag outranks the alert value: 0x80 would otherwise call for an acknowledge and
    // mailbox reads.
    cases.push_back(With("AlertReadFailed", [] { auto t = Dispatch(0x80); t.AlertFailed = true; return t; }(), 1));
    // The alert read and its acknowledge make the 2 that opens the sums of the later alert cases.
    cases.push_back(With("AcknowledgedOnly", Dispatch(0x44), 2));
    // Three not-ready answers: 4 ready reads, 0xFA, variant, 12 configuration writes, 2 modes.
    cases.push_back(With("BringUp", [] {
        auto t = Dispatch(0x02, 0);
        t.NotReady = 3;
        t.VariantSeen = true;
        t.Variant = 0xAB;
        return t;
    }(), 2 + 4 + 2 + 12 + 2));
    // Each of the 2000 not-ready answers is one read and no ready one follows, so there is no
    // extra read as in BringUp (3 + 1). Variant 0xFF drops the 12 configuration writes but keeps
    // the 2 modes: 2006 in all.
    cases.push_back(With("BringUpNeverReady", [] {
        auto t = Dispatch(0x02, 0);
        t.NotReady = 2000;
        t.VariantSeen = true;
        t.Variant = 0xFF;
        return t;
    }(), 2 + 2000 + 2 + 2));
    // Alert bit 0x20 selects port 1. Its status 0x22 needs three reads, where 0x02 in the next
    // case needs one.
    cases.push_back(With("PortStatusWithPowerFigures", [] {
        auto t = Dispatch(0x20);
        t.PortStatus[1] = 0x22;
        return t;
    }(), 2 + 3));
    cases.push_back(With("BothPortsStatusOnly", [] {
        auto t = Dispatch(0x30);
        t.PortStatus[0] = 0x01;
        t.PortStatus[1] = 0x02;
        return t;
    }(), 2 + 1 + 1));
    // Header, 9 data bytes, acknowledge, then the closing command's block and trigger.
    cases.push_back(With("StatusRecordAndClose", [] {
        auto t = Dispatch(0x80);
        t.HeaderLength = 9;
        t.Commands = 1;
        return t;
    }(), 2 + 3 + 2));
    // One byte count past the limit drops only the data read; the header and the acknowledge
    // remain, hence 2 + 2 instead of 2 + 3.
    cases.push_back(With("RecordTooLongForVariantAA", [] { auto t = Dispatch(0x80); t.HeaderLength = 17; return t; }(),
                         2 + 2));
    cases.push_back(With("RecordOf32ForVariantAB", [] { auto t = Dispatch(0x80, 0xAB); t.HeaderLength = 32; return t; }(),
                         2 + 3));
    cases.push_back(With("RecordTooLongForVariantAB", [] { auto t = Dispatch(0x80, 0xAB); t.HeaderLength = 33; return t; }(),
                         2 + 2));
    cases.push_back(With("MailboxOfNoVariant", [] { auto t = Dispatch(0x80, 0); t.HeaderLength = 4; return t; }(), 2));
    // A charge-enable message after two busy answers: 3 polls, 5 writes.
    cases.push_back(With("MessageAfterBusyPolls", [] {
        auto t = Dispatch(0x80);
        t.Messages = 1;
        t.BusyPolls = 2;
        return t;
    }(), 2 + 2 + 3 + 5));
    // The cost depends on each port's role control value: 0x4A takes 3 transfers, as
    // ReleaseHardware confirms with 3 + 3, and 0x05 takes 2.
    cases.push_back(With("PowerDownResetDualRole", [] {
        auto t = Dispatch(0x01);
        t.RoleControl[0] = 0x4A;
        t.RoleControl[1] = 0x05;
        return t;
    }(), 2 + 3 + 2));
    cases.push_back(With("PowerDownHeldOff", Dispatch(0x01), 2));
    // Port 0 is active by its status, so its role control value adds nothing: only the one status
    // read follows the alert's 2.
    cases.push_back(With("PowerDownWithAnActivePort", [] {
        auto t = Dispatch(0x11);
        t.PortStatus[0] = 0x02;
        t.RoleControl[0] = 0x4A;
        return t;
    }(), 2 + 1));
    cases.push_back(With("SwapRequest", [] { StimulusTally t; t.Kind = StimulusKind::RoleRequest; t.Commands = 1; return t; }(),
                         2));
    cases.push_back(With("RoleConfirmed", [] { StimulusTally t; t.Kind = StimulusKind::RoleRequest; return t; }(), 0));
    // The tally carries 2 transfers but the minimum is 1: it follows from the control code in
    // Detail, not from what was spent. Otherwise waste could never show.
    cases.push_back(With("RegisterReadIoctl", [] {
        StimulusTally t;
        t.Kind = StimulusKind::IoControl;
        t.Detail = 0xA000280C;
        t.Transfers = 2;
        return t;
    }(), 1));
    cases.push_back(With("StatusIoctl", [] {
        StimulusTally t;
        t.Kind = StimulusKind::IoControl;
        t.Detail = 0xA0002818;
        t.Transfers = 1;
        return t;
    }(), 0));
    // Detail 1 sets this apart from PrepareHardware, which leaves Detail at its default and needs
    // nothing.
    cases.push_back(With("ReleaseHardware", [] {
        StimulusTally t;
        t.Kind = StimulusKind::Pnp;
        t.Detail = 1;
        t.RoleControl[0] = t.RoleControl[1] = 0x4A;
        return t;
    }(), 6));
    cases.push_back(With("PrepareHardware", [] { StimulusTally t; t.Kind = StimulusKind::Pnp; return t; }(), 0));
    return cases;
}

class MinimumTest : public ::testing::TestWithParam<MinimumCase> {};

TEST_P(MinimumTest, FollowsTheFlowOfWhatTheStimulusCarried) {
    EXPECT_EQ(pdcsim::ProtocolMinimum(GetParam().Tally), GetParam().Minimum);
}

// The titles become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stimuli, MinimumTest, ::testing::ValuesIn(MinimumCases()),
                         [](const ::testing::TestParamInfo<MinimumCase>& info) { return std::string(info.param.Title); });


std::string RunWithStats(const std::string& text, bool json) {
    pdcsim::RunOptions options;
    options.Stats = true;
    options.Json = json;
    std::ostringstream out, err;
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; on failure the caller still gets the output written so far.
    EXPECT_EQ(pdcsim::RunText(text, "test", options, out, err), pdcsim::kExitOk) << err.str();
    return out.str();
}

// Each name needs a file under scenarios/ and a table in the README, and must stay unique once its
// extension is cut.
const char* const kCanonical[] = {"demo.txt",         "sink-device.txt",     "two-chargers.txt",
                                  "power-role-swap.txt", "variant-ab.txt",    "swap-while-busy.txt",
                                  "swap-failures.txt", "faulty-partners.txt"};

class CanonicalBudgetTest : public ::testing::TestWithParam<const char*> {};

// Every stimulus kind of the canonical flows needs exactly the transfers the flow requires.
TEST_P(CanonicalBudgetTest, NeedsNoTransferBeyondTheProtocolMinimum) {
    const std::string out = RunWithStats(ReadFile(SourceDir() / "scenarios" / GetParam()), true);
    // The pattern fixes the order of the members. A changed row format would match nothing, which
    // the row count at the end turns into a failure instead of an empty pass.
    const std::regex row(
        R"re(^\{"t_us":0,"type":"stats","stimulus":"([^"]+)","count":([0-9]+),"transfers":([0-9]+),"bytes":[0-9]+,"wire_ns":([0-9]+),"minimum":([0-9]+)\}$)re");
    std::istringstream lines(out);
    size_t rows = 0;
    bool run = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        ++rows;
        SCOPED_TRACE(line);
        // Equality also catches a minimum set too high, not just surplus transfers.
        EXPECT_EQ(m[3].str(), m[5].str()) << "transfers against the minimum";
        // A row of 0 transfers against a minimum of 0 would pass the comparison above without
        // proving anything.
        EXPECT_NE(m[3].str(), "0");
        EXPECT_NE(m[4].str(), "0");
        if (m[1].str() == "run") run = true;
    }
    EXPECT_GE(rows, 3u);  // at least the interrupts, the D0 work item and the run
    EXPECT_TRUE(run);
}

// The README's bus budget section holds each canonical scenario's table as --stats prints it.
TEST_P(CanonicalBudgetTest, TheReadmeShowsItsTable) {
    const std::string out = RunWithStats(ReadFile(SourceDir() / "scenarios" / GetParam()), false);
    const size_t table = out.find("# bus budget (");
    // Fatal, since substr below would throw on npos.
    ASSERT_NE(table, std::string::npos);
    const std::string readme = ReadFile(SourceDir() / "README.md");
    // The README must match to the character: the name in backquotes, a colon, a blank line and a
    // bare code fence.
    const std::string heading = std::string("`") + GetParam() + "`:\n\n```\n";
    const size_t at = readme.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    // Compares from the table's first line to the end of the output, so nothing may be printed
    // after the table in text mode.
    EXPECT_EQ(readme.substr(at + heading.size(), out.size() - table), out.substr(table));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CanonicalBudgetTest, ::testing::ValuesIn(kCanonical),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // Test names allow no dots or hyphens: "sink-device.txt" becomes
                             // "sink_device".
                             name = name.substr(0, name.find('.'));
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// The table: rows per kind in a fixed order, the clock used, the wire time to 0.1 us.
TEST(BusBudget, TableShowsEachKindAndTheRun) {
    pdcsim::BusBudget budget;
    platform::Stimulus irq{StimulusKind::Interrupt, 1, 0};
    platform::Stimulus ioctl{StimulusKind::IoControl, 2, 0xA000280C};
    // One data byte shows as 2 in the bytes column and the next transfer's four as 5: one byte
    // more than the data is counted. The 95000 ns print as 95.0 us.
    sim::Transfer alert{0, 2, true, 0x68, {0x00}, STATUS_SUCCESS, 95000};
    sim::Transfer read{100, 3, true, 0x90, {1, 2, 3, 4}, STATUS_SUCCESS, 170000};
    sim::Transfer setup{200, 0, false, 0x1A, {0x05}, STATUS_SUCCESS, 70000};
    budget.OnTransfer(alert, irq, 400000);
    budget.OnTransfer(read, ioctl, 1000000);
    // Were this one counted, the run row would show 3 transfers and 335.0 us instead of 2 and
    // 265.0.
    budget.OnTransfer(setup, platform::Stimulus{}, 1000000);  // no stimulus: not counted
    EXPECT_EQ(budget.Table(),
              "# bus budget (400k, 1M)\n"
              "# stimulus       count  transfers    bytes        wire us  minimum  ratio\n"
              "# interrupt          1          1        2           95.0        1   1.00\n"
              "# I/O control        1          1        5          170.0        1   1.00\n"
              "# run                2          2        7          265.0        2   1.00\n");
}

}  // namespace
