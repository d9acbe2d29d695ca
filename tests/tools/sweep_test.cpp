// The fault sweep: the view-against-world comparison, the counts of a sweep, and a bounded
// sample of the sweep over the canonical scenarios.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ucmcx.h"
#include "tools/scenario/scenario.h"
#include "tools/runner/sweep.h"

namespace {

using pdcsim::SweepResult;
using pdcsim::ViewDifferences;
using platform::ucm::ConnectorView;
using sim::PortView;
using Fields = std::vector<std::string>;

PortView Sink(uint32_t rdo) {
    PortView w;
    w.Attached = true;
    w.PowerRole = 0;
    w.DataRole = 1;
    w.PdContract = true;
    w.Rdo = rdo;
    w.PartnerPdos = {0x0001912C, 0x0002D12C};
    return w;
}

ConnectorView ViewOf(const PortView& w) {
    ConnectorView v;
    v.Attached = w.Attached;
    v.PowerRole = w.PowerRole ? UcmPowerRoleSource : UcmPowerRoleSink;
    v.DataRole = w.DataRole ? UcmTypeCDataRoleUfp : UcmTypeCDataRoleDfp;
    v.PdConnState = w.PdFailed ? UcmPdConnStateNegotiationFailed : UcmPdConnStateNegotiationSucceeded;
    v.Rdo = w.Rdo;
    v.PartnerSourceCaps.assign(w.PartnerPdos.begin(), w.PartnerPdos.end());
    v.SourceCaps.assign(w.OwnPdos.begin(), w.OwnPdos.end());
    return v;
}

struct ViewCase {
    const char* Title;
    PortView World;
    std::function<void(ConnectorView&)> Change;
    Fields Expected;
};

TEST(SweepView, EachFieldIsComparedWhereTheWorldCarriesIt) {
    PortView source = Sink(0x13025896);
    source.PowerRole = 1;
    source.DataRole = 0;
    source.OwnPdos = {0x0001912C};
    PortView typec;
    typec.Attached = true;
    typec.Kind = sim::PartnerKind::TypeCSource;
    PortView failed = Sink(0x2304B12C);
    failed.PdFailed = true;
    const std::vector<ViewCase> cases = {
        {"Equal", Sink(0x2304B12C), [](ConnectorView&) {}, {}},
        {"Detached", Sink(0x2304B12C), [](ConnectorView& v) { v.Attached = false; }, {"attached"}},
        {"PowerRole", Sink(0x2304B12C), [](ConnectorView& v) { v.PowerRole = UcmPowerRoleSource; }, {"power-role"}},
        {"DataRole", Sink(0x2304B12C), [](ConnectorView& v) { v.DataRole = UcmTypeCDataRoleDfp; }, {"data-role"}},
        {"ContractAndCaps", Sink(0x2304B12C),
         [](ConnectorView& v) {
             v.PdConnState = UcmPdConnStateNotSupported;
             v.Rdo = 0;
             v.PartnerSourceCaps.pop_back();
         },
         {"pd-state", "rdo", "partner-caps"}},
        {"FailedNegotiation", failed, [](ConnectorView& v) { v.PdConnState = UcmPdConnStateNegotiationSucceeded; },
         {"pd-state"}},
        // A source's own list counts, the partner's list does not.
        {"SourceOwnCaps", source,
         [](ConnectorView& v) {
             v.SourceCaps.clear();
             v.PartnerSourceCaps = {1, 2, 3};
         },
         {"own-caps"}},
        // Without PD the driver reports an implied contract the world does not carry.
        {"NoPdNoContractCompared", typec,
         [](ConnectorView& v) {
             v.PdConnState = UcmPdConnStateNegotiationSucceeded;
             v.Rdo = 0x1234;
         },
         {}},
        // A detached connector: only the flag counts.
        {"DetachedBoth", PortView{}, [](ConnectorView& v) { v.Rdo = 7; }, {}},
        {"AttachedInTheViewOnly", PortView{}, [](ConnectorView& v) { v.Attached = true; }, {"attached"}},
    };
    for (const ViewCase& c : cases) {
        ConnectorView v = ViewOf(c.World);
        c.Change(v);
        EXPECT_EQ(ViewDifferences(c.World, v), c.Expected) << c.Title;
    }
    EXPECT_EQ(ViewDifferences(Sink(1), std::nullopt), Fields{"attached"});
}

pdcsim::Scenario Parse(const std::string& text) {
    pdcsim::ParseError error;
    std::optional<pdcsim::Scenario> scenario = pdcsim::ParseScenario(text, "inline", &error);
    EXPECT_TRUE(scenario.has_value()) << error.Line << ": " << error.Message;
    return scenario.value_or(pdcsim::Scenario{});
}

// A charger on connector 1: every transfer is failed in each of the three ways, and every run
// comes back. A lost receive acknowledge leaves the firmware waiting until the driver's reply
// bound runs out and the acknowledge is written again: no power cycle is needed.
TEST(Sweep, EveryTransferThreeWaysAndEachRunRecovers) {
    pdcsim::SweepOptions options;
    options.Verbose = true;
    SweepResult r = pdcsim::SweepScenario(
        Parse("start\npower-on\nattach 1 pd-source\nexpect ucm fn=UcmConnectorTypeCDetach\nstop\n"), options);
    EXPECT_TRUE(r.BaselineProblem.empty()) << r.BaselineProblem;
    EXPECT_TRUE(r.Checked);
    ASSERT_GT(r.Transfers, 20u);
    EXPECT_EQ(r.Runs, 3 * r.Transfers);
    EXPECT_EQ(r.Recovered, r.Runs);
    EXPECT_EQ(r.ByPortEvent + r.ByReattach + r.ByPowerCycle, r.Recovered);
    EXPECT_TRUE(r.Findings.empty()) << r.Findings.front().What;
    size_t acks = 0;
    for (const pdcsim::SweepFinding& slow : r.Slow) {
        if (slow.Access == "t3 write 0xD1 RX_ACK") {
            ++acks;
            EXPECT_NE(slow.What, "recovered after a power cycle");
        }
    }
    EXPECT_GT(acks, 0u);
    EXPECT_EQ(r.Slow.size(), r.ByReattach + r.ByPowerCycle);
    EXPECT_TRUE(r.Excluded[0].empty());
    EXPECT_TRUE(r.Excluded[1].empty());
    // After a power cycle the restarted firmware announces the charger's list again, so the
    // contract is back in the view and every field is compared there too.
    EXPECT_TRUE(r.Excluded[2].empty());

    // A stride samples the same transfers: 1, 1 + stride, ...
    options.Stride = 10;
    options.Verbose = false;
    SweepResult sample = pdcsim::SweepScenario(
        Parse("start\npower-on\nattach 1 pd-source\nexpect ucm fn=UcmConnectorTypeCDetach\nstop\n"), options);
    EXPECT_EQ(sample.Transfers, r.Transfers);
    EXPECT_EQ(sample.Runs, 3 * ((r.Transfers + 9) / 10));
    EXPECT_TRUE(sample.Slow.empty());
}

// A scenario that leaves its device running (no closing stop, as most scenarios written by hand
// do): the sweep stops the device itself, after the recovery steps, and counts those transfers.
TEST(Sweep, AScenarioWithoutAClosingStopIsSweptWhole) {
    pdcsim::SweepOptions options;
    options.Stride = 7;
    SweepResult r = pdcsim::SweepScenario(Parse("start\npower-on\nattach 1 pd-source\nexpect no verifier\n"), options);
    EXPECT_TRUE(r.BaselineProblem.empty()) << r.BaselineProblem;
    EXPECT_TRUE(r.Checked);
    SweepResult stopped = pdcsim::SweepScenario(Parse("start\npower-on\nattach 1 pd-source\nstop\n"), options);
    // The closing stop the sweep adds is the one the scenario would have had.
    EXPECT_EQ(r.Transfers, stopped.Transfers);
    ASSERT_GT(r.Runs, 0u);
    EXPECT_EQ(r.Recovered, r.Runs);
    EXPECT_TRUE(r.Findings.empty()) << r.Findings.front().What;
}

// A run that fails without any fault is reported as such and nothing is swept; the table
// counts it as a finding.
TEST(Sweep, AFaultFreeRunThatFailsSweepsNothing) {
    SweepResult r = pdcsim::SweepScenario(Parse("start\nfault 2 0x68 nak times=0\npower-on\nstop\n"));
    EXPECT_EQ(r.Runs, 0u);
    EXPECT_NE(r.BaselineProblem.find("the fault-free run failed: inline: the verifier found"), std::string::npos)
        << r.BaselineProblem;
    std::string table = pdcsim::FormatSweepTable({r});
    EXPECT_NE(table.find("total"), std::string::npos);
    EXPECT_NE(table.find("inline: the fault-free run failed"), std::string::npos) << table;
}

// The bounded run of CI: every canonical scenario, every eleventh transfer in each of the three
// ways (`make sweep` runs all of them).
void SweepCanonicalScenarios(bool outcomes) {
    const char* dir = std::getenv("PDC_SOURCE_DIR");
    ASSERT_NE(dir, nullptr) << "PDC_SOURCE_DIR is not set; run the tests through ctest";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(dir) / "scenarios")) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);
    pdcsim::SweepOptions options;
    options.Stride = 11;
    options.Outcomes = outcomes;
    std::vector<SweepResult> results;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        pdcsim::ParseError error;
        std::optional<pdcsim::Scenario> scenario = pdcsim::ParseScenario(text.str(), file.filename().string(), &error);
        ASSERT_TRUE(scenario.has_value()) << file << ":" << error.Line << ": " << error.Message;
        results.push_back(pdcsim::SweepScenario(*scenario, options));
        const SweepResult& r = results.back();
        EXPECT_TRUE(r.BaselineProblem.empty()) << r.Scenario << ": " << r.BaselineProblem;
        EXPECT_GT(r.Runs, 0u) << r.Scenario;
        EXPECT_EQ(r.Recovered, r.Runs) << r.Scenario;
    }
    std::cout << pdcsim::FormatSweepTable(results);
}

// The swap ledger's verdicts on sequences of role-request results and direction-changed
// reports, each a plausible way for a driver to get a swap's outcome wrong.
struct LedgerStep {
    bool Request = false;  // a role request's result, else a report
    bool DataRole = false;
    ULONG Role = 0;        // requested, or reported
    bool Success = true;   // the report's success flag
    NTSTATUS Status = STATUS_SUCCESS;  // the request's result
    uint64_t TimeUs = 0;
};
struct LedgerCase {
    const char* Name;
    std::vector<LedgerStep> Steps;
    uint64_t CheckAtUs;
    const char* Problem;  // a part of the one problem expected; empty: none
    bool Owed;            // a swap still owed at the end
};

TEST(Sweep, SwapLedgerFindsMissingWrongAndSecondOutcomes) {
    auto request = [](bool data, ULONG role, NTSTATUS status = STATUS_SUCCESS, uint64_t t = 0) {
        return LedgerStep{true, data, role, true, status, t};
    };
    auto report = [](bool data, ULONG role, bool success) { return LedgerStep{false, data, role, success, STATUS_SUCCESS, 0}; };
    const LedgerCase cases[] = {
        {"a swap and its outcome", {request(false, 2), report(false, 2, true)}, 10, "", false},
        {"a failed outcome", {request(true, 2), report(true, 1, false)}, 10, "", false},
        {"role reports with nothing owed", {report(false, 1, true), report(true, 2, true)}, 10, "", false},
        {"a role report taken for the outcome", {request(true, 2), report(true, 1, true)}, 10,
         "its outcome is a success with role 1", false},
        {"a second outcome", {request(false, 2), report(false, 2, true), report(false, 2, false)}, 10,
         "a second outcome", false},
        {"the other kind's report is no outcome", {request(false, 2), report(true, 2, true)}, 10, "", true},
        {"owed, within its time", {request(false, 2, STATUS_SUCCESS, 100)}, 1000, "", true},
        {"owed past its time", {request(false, 2, STATUS_SUCCESS, 100)}, 3000, "no outcome", false},
        {"a refused request owes nothing", {request(false, 2, STATUS_INVALID_PARAMETER)}, 10, "", false},
        {"accepted over one still owed", {request(false, 2), request(false, 1)}, 10, "still owed", true},
    };
    for (const LedgerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        pdcsim::SwapLedger ledger;
        for (const LedgerStep& step : c.Steps) {
            if (step.Request) {
                platform::ucm::RoleRequestResult r;
                r.ConnectorId = 0x100;
                r.DataRole = step.DataRole;
                r.Requested = step.Role;
                r.Status = step.Status;
                r.TimeUs = step.TimeUs;
                ledger.OnRoleRequest(r);
            } else {
                platform::ucm::Report r;
                r.ConnectorId = 0x100;
                r.Function = step.DataRole ? "UcmConnectorDataDirectionChanged" : "UcmConnectorPowerDirectionChanged";
                r.Success = step.Success;
                r.Role = step.Role;
                ledger.OnReport(r);
            }
        }
        std::vector<std::string> problems = ledger.Problems(c.CheckAtUs, 1000);
        if (std::string(c.Problem).empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].find(c.Problem), std::string::npos) << problems[0];
        }
        EXPECT_EQ(ledger.Owed(0x100), c.Owed);
        EXPECT_TRUE(ledger.Problems(c.CheckAtUs, 1000).empty()) << "each problem is told once";
    }
}

// The views after the recovery steps.
TEST(Sweep, CanonicalScenariosSample) { SweepCanonicalScenarios(false); }

// Also the swaps' outcomes and the roles before any recovery step.
TEST(Sweep, CanonicalScenariosSampleWithOutcomes) { SweepCanonicalScenarios(true); }

}  // namespace
