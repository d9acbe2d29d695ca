#include "tools/runner/sweep.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "platform/ucmcx.h"
#include "sim/chip.h"
#include "tools/runner/runner.h"

namespace pdcsim {

namespace {

constexpr int kPorts = 2;
// Longer than the driver's reply bound twice over (an abandoned command, then the close
// whose reply drains it), with room to spare.
constexpr int kReplyWaitMs = 1000;
constexpr sim::FaultKind kKinds[] = {sim::FaultKind::Nak, sim::FaultKind::Timeout, sim::FaultKind::Short};

// Swallows the timeline: the sweep looks at the outcome, not at the events.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// One of the sweep's own steps. It runs wherever the scenario left the device, so the order
// rules of a scenario's text do not apply to it.
Command Parsed(const std::string& text) {
    ParseError error;
    std::optional<Command> command;
    if (!ParseLine(text, 0, nullptr, &command, &error) || !command) {
        throw std::logic_error("sweep step '" + text + "' does not parse: " + error.Message);
    }
    return *command;
}

std::optional<platform::ucm::ConnectorView> ViewOfPort(int port) {
    std::vector<platform::ucm::ConnectorInfo> connectors = platform::ucm::Connectors();
    if (static_cast<size_t>(port) >= connectors.size()) return std::nullopt;
    return platform::ucm::View(connectors[static_cast<size_t>(port)].ConnectorId);
}

// The world's state of a port in the fields that decide what the driver reports.
bool SameWorld(const sim::PortView& a, const sim::PortView& b) {
    if (a.Attached != b.Attached) return false;
    if (!a.Attached) return true;
    return a.Kind == b.Kind && a.PowerRole == b.PowerRole && a.DataRole == b.DataRole &&
           a.PdContract == b.PdContract && a.Rdo == b.Rdo && a.PartnerPdos == b.PartnerPdos &&
           a.OwnPdos == b.OwnPdos && a.PdFailed == b.PdFailed;
}

struct Snapshot {
    std::array<sim::PortView, kPorts> World{};
    std::array<std::optional<platform::ucm::ConnectorView>, kPorts> View{};
};

Snapshot Take(RunControl& control) {
    Snapshot s;
    for (int p = 0; p < kPorts; ++p) {
        s.World[static_cast<size_t>(p)] = control.Firmware().Port(p);
        s.View[static_cast<size_t>(p)] = ViewOfPort(p);
    }
    return s;
}

// Differences of a snapshot, "port N FIELD" each. The fields the world does not carry (the
// partner type, the current advertisement, the charging state) are compared with the
// fault-free run where the world is the same as there.
std::vector<std::string> Differences(const Snapshot& s, const Snapshot* baseline) {
    std::vector<std::string> out;
    for (size_t p = 0; p < kPorts; ++p) {
        const std::string prefix = "port " + std::to_string(p) + " ";
        for (const std::string& field : ViewDifferences(s.World[p], s.View[p])) out.push_back(prefix + field);
        if (baseline == nullptr || !s.View[p] || !baseline->View[p] || !s.World[p].Attached) continue;
        if (!SameWorld(s.World[p], baseline->World[p])) continue;
        const platform::ucm::ConnectorView& v = *s.View[p];
        const platform::ucm::ConnectorView& b = *baseline->View[p];
        if (v.Partner != b.Partner) out.push_back(prefix + "partner");
        if (v.CurrentAdvertisement != b.CurrentAdvertisement) out.push_back(prefix + "current");
        if (v.ChargingState != b.ChargingState) out.push_back(prefix + "charging");
    }
    return out;
}

// What the fault-free run saw after each recovery step, and the differences it had itself.
struct Reference {
    std::array<Snapshot, 3> Steps;
    std::array<std::vector<std::string>, 3> Excluded;
    std::vector<std::string> RolesExcluded;  // role differences of its own at the check point
};

// Long enough for every bounded wait of the driver and a swap's 2 s to run out: the check
// point's roles and outcomes are looked at once it has passed.
constexpr uint64_t kSettleMs = 2500;

struct RunRecord {
    int Exit = kExitOk;
    std::string Errors;
    uint64_t Transactions = 0;
    uint64_t BeforeCheck = 0;  // transactions before the check point
    bool Checked = false;     // the device ran at the check point
    bool Present = false;     // a device was loaded at the check point
    // The recovery steps: port events, re-attach, power cycle. Diffs: what still differed
    // after each step that ran; Steps: the snapshots (the fault-free run only).
    bool Reattached = false;   // the second step ran
    bool PowerCycled = false;  // the third step ran
    std::array<std::vector<std::string>, 3> Diffs;
    std::array<Snapshot, 3> Steps;
    std::vector<sim::Transfer> Log;  // the chip's transfer log at the end
    // Swaps without exactly one sound outcome (at each command from the fault on, and at the
    // end), and the connector manager's roles that differ from the world's at the check
    // point, before any recovery step.
    std::vector<std::string> Swaps;
    std::vector<std::string> Roles;
};

// The role fields among a snapshot's differences.
std::vector<std::string> RoleDifferences(const Snapshot& s) {
    std::vector<std::string> out;
    for (size_t p = 0; p < kPorts; ++p) {
        for (const std::string& field : ViewDifferences(s.World[p], s.View[p]))
            if (field == "power-role" || field == "data-role") out.push_back("port " + std::to_string(p) + " " + field);
    }
    return out;
}

// The check point: before the scenario's closing stop, or after its last command.
size_t CheckPoint(const std::vector<Command>& commands) {
    for (size_t i = commands.size(); i-- > 0;) {
        if (commands[i].Kind == Op::Expect) continue;
        return commands[i].Kind == Op::Stop ? i : commands.size();
    }
    return commands.size();
}

std::vector<std::string> Without(std::vector<std::string> diffs, const std::vector<std::string>& excluded) {
    std::erase_if(diffs, [&](const std::string& d) {
        return std::find(excluded.begin(), excluded.end(), d) != excluded.end();
    });
    return diffs;
}

// One run of the scenario with its expectations left out, the K-th transfer failed (none
// when fault is empty), and (with recover) the recovery steps at the check point.
RunRecord RunOnce(const Scenario& scenario, std::optional<std::pair<uint64_t, sim::FaultKind>> fault,
                  const Reference* reference, bool recover, bool outcomes) {
    Scenario stripped{scenario.Name, {}};
    for (const Command& command : scenario.Commands) {
        if (command.Kind != Op::Expect) stripped.Commands.push_back(command);
    }
    const size_t check = CheckPoint(stripped.Commands);
    RunRecord record;
    sim::FaultRule rule;
    if (fault) {
        rule.Kind = fault->second;
        rule.At = fault->first;
    }
    const bool injected = std::any_of(scenario.Commands.begin(), scenario.Commands.end(),
                                      [](const Command& c) { return c.Kind == Op::FwManual && c.On; });
    RunOptions options;
    SwapLedger ledger;
    options.OnReport = [&](const platform::ucm::Report& r) { ledger.OnReport(r); };
    options.OnRoleRequest = [&](const platform::ucm::RoleRequestResult& r) { ledger.OnRoleRequest(r); };
    auto swaps = [&](uint64_t owedUs) {
        for (std::string& p : ledger.Problems(platform::NowUs(), owedUs)) record.Swaps.push_back(std::move(p));
    };
    options.BeforeCommand = [&](size_t index, RunControl& control) {
        // A quiescent point: a swap may still be owed, but not for longer than its 2 s.
        swaps(kSettleMs * 1000);
        // A `fault clear` of the scenario's own takes the sweep's rule with it while the
        // transfer is still to come: it goes back in.
        if (fault && (index == 0 || stripped.Commands[index - 1].Kind == Op::FaultClear) &&
            control.Chip().Transactions() < rule.At) {
            control.Chip().AddFault(rule);
        }
        if (index == check) record.BeforeCheck = control.Chip().Transactions();
        if (index == check && recover) {
            record.Present = control.DevicePresent();
            record.Checked = control.Running();
            if (fault && reference != nullptr && record.Present && !record.Checked) {
                // A start that failed on the bus: the PnP manager starts the device again.
                control.Execute(Parsed("stop"));
                control.Execute(Parsed("start"));
                record.Checked = control.Running();
            }
            if (record.Checked) {
                // Every bounded wait runs out, then the outcomes and the manager's roles are
                // looked at before anything else is done to the world.
                if (outcomes) {
                    control.Execute(Parsed("wait " + std::to_string(kSettleMs)));
                    swaps(0);
                    // Records injected in manual mode change the driver's view and not the
                    // simulated world, which is then no measure of the roles.
                    if (!injected) record.Roles = RoleDifferences(Take(control));
                }
                // Each step runs when the one before left a difference; the fault-free run (no
                // reference) takes all three, so that each step has its reference.
                const bool all = reference == nullptr;
                auto diffs = [&](int step) {
                    Snapshot now = Take(control);
                    if (all) record.Steps[static_cast<size_t>(step)] = now;
                    if (all) return Differences(now, nullptr);
                    return Without(Differences(now, &reference->Steps[static_cast<size_t>(step)]),
                                   reference->Excluded[static_cast<size_t>(step)]);
                };
                auto portEvents = [&] {
                    for (int p = 0; p < kPorts; ++p) control.Execute(Parsed("fw port-event " + std::to_string(p)));
                };
                // A reply that a fault left owed holds the mailbox until the driver's reply
                // bound (and the drain after it) runs out: the port events would only wait.
                control.Execute(Parsed("wait " + std::to_string(kReplyWaitMs)));
                portEvents();
                record.Diffs[0] = diffs(0);
                if (all || !record.Diffs[0].empty()) {
                    // Unplug and plug in again every partner the world has, as the scenario last
                    // plugged it in.
                    record.Reattached = true;
                    for (int p = 0; p < kPorts; ++p) {
                        if (!control.Firmware().Port(p).Attached) continue;
                        const Command* attach = nullptr;
                        for (size_t i = 0; i < index; ++i) {
                            const Command& c = stripped.Commands[i];
                            if (c.Kind == Op::Attach && c.Numbers[0] == static_cast<uint64_t>(p)) attach = &c;
                        }
                        if (attach == nullptr) continue;
                        control.Execute(Parsed("detach " + std::to_string(p)));
                        control.Execute(*attach);
                    }
                    record.Diffs[1] = diffs(1);
                }
                if (all || !record.Diffs[1].empty()) {
                    // A firmware left waiting by a lost transfer takes nothing more until the
                    // chip restarts: a power cycle, then a port event on each connector.
                    record.PowerCycled = true;
                    control.Execute(Parsed("power-down"));
                    control.Execute(Parsed("power-on"));
                    portEvents();
                    record.Diffs[2] = diffs(2);
                }
            }
        }
        if (index == stripped.Commands.size()) {
            // The closing stop runs here so that its transfers count too.
            if (control.DevicePresent()) control.Execute(Parsed("stop"));
            // Release reports every outcome still owed.
            swaps(0);
            record.Transactions = control.Chip().Transactions();
            record.Log = control.Chip().Log();
        }
    };
    NullBuffer sink;
    std::ostream out(&sink);
    std::ostringstream err;
    record.Exit = RunScenario(stripped, options, out, err);
    record.Errors = err.str();
    return record;
}

// "t3 write 0xD1 RX_ACK": the K-th transaction of a fault-free run, when its log has one entry
// per transaction (a write of the register byte alone followed by a read is logged as the read).
std::string Describe(const std::vector<sim::Transfer>& log, uint64_t transactions, uint64_t k) {
    if (log.size() != transactions || k == 0 || k > log.size()) return "";
    const sim::Transfer& t = log[k - 1];
    char text[64];
    const char* name = sim::RegisterName(t.Target, t.Register);
    std::snprintf(text, sizeof text, "t%u %s 0x%02X%s%s", t.Target, t.Read ? "read" : "write", t.Register,
                  name ? " " : "", name ? name : "");
    return text;
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line;
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

std::vector<std::string> ViewDifferences(const sim::PortView& world, const std::optional<platform::ucm::ConnectorView>& view) {
    if (!view) return {"attached"};
    std::vector<std::string> out;
    const platform::ucm::ConnectorView& v = *view;
    if (v.Attached != world.Attached) out.push_back("attached");
    // A detached connector's other fields are the manager's cleared state: nothing to compare.
    if (!world.Attached || !v.Attached) return out;
    if (v.PowerRole != static_cast<ULONG>(world.PowerRole != 0 ? UcmPowerRoleSource : UcmPowerRoleSink))
        out.push_back("power-role");
    if (v.DataRole != static_cast<ULONG>(world.DataRole != 0 ? UcmTypeCDataRoleUfp : UcmTypeCDataRoleDfp))
        out.push_back("data-role");
    // The contract: only a PD connection has one of its own (without PD the driver reports an
    // implied one from the current, which the world does not carry).
    if (world.PdContract) {
        const ULONG state = world.PdFailed ? UcmPdConnStateNegotiationFailed : UcmPdConnStateNegotiationSucceeded;
        if (v.PdConnState != state) out.push_back("pd-state");
        if (v.Rdo != world.Rdo) out.push_back("rdo");
        const std::vector<ULONG> partner(world.PartnerPdos.begin(), world.PartnerPdos.end());
        const std::vector<ULONG> own(world.OwnPdos.begin(), world.OwnPdos.end());
        if (world.PowerRole == 0 && v.PartnerSourceCaps != partner) out.push_back("partner-caps");
        if (world.PowerRole != 0 && v.SourceCaps != own) out.push_back("own-caps");
    }
    return out;
}

// ---- Swap outcomes -----------------------------------------------------------------------------

namespace {

bool IsDirectionChanged(const platform::ucm::Report& r, bool* dataRole) {
    if (r.Function == "UcmConnectorDataDirectionChanged") *dataRole = true;
    else if (r.Function == "UcmConnectorPowerDirectionChanged") *dataRole = false;
    else return false;
    return r.Success.has_value() && r.Role.has_value();
}

std::string ConnectorText(uint64_t connectorId) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(connectorId));
    return text;
}

std::string SwapName(uint64_t connectorId, bool dataRole, ULONG requested) {
    return std::string(dataRole ? "data-role" : "power-role") + " swap to " + std::to_string(requested) + " on " +
           ConnectorText(connectorId);
}

}  // namespace

SwapLedger::Slot& SwapLedger::SlotOf(uint64_t connectorId, bool dataRole) {
    for (Slot& s : slots_)
        if (s.ConnectorId == connectorId && s.DataRole == dataRole) return s;
    Slot slot;
    slot.ConnectorId = connectorId;
    slot.DataRole = dataRole;
    slots_.push_back(std::move(slot));
    return slots_.back();
}

void SwapLedger::Outcome(Slot& slot, const platform::ucm::Report& report) {
    ++outcomes_;
    slot.Open = false;
    if (*report.Success && *report.Role != slot.Requested)
        problems_.push_back(SwapName(slot.ConnectorId, slot.DataRole, slot.Requested) +
                            ": its outcome is a success with role " + std::to_string(*report.Role));
}

void SwapLedger::OnRoleRequest(const platform::ucm::RoleRequestResult& result) {
    std::lock_guard<std::mutex> guard(lock_);
    Slot& slot = SlotOf(result.ConnectorId, result.DataRole);
    std::optional<platform::ucm::Report> inside = std::move(slot.InCallback);
    slot.InCallback.reset();
    if (!NT_SUCCESS(result.Status)) {
        // A refused request owes nothing, and so reports nothing as its outcome.
        if (inside && !*inside->Success)
            problems_.push_back(SwapName(result.ConnectorId, result.DataRole, result.Requested) + ": refused with " +
                                StatusText(result.Status) + " and reported failed as well");
        return;
    }
    ++accepted_;
    if (slot.Open)
        problems_.push_back(SwapName(result.ConnectorId, result.DataRole, result.Requested) +
                            ": accepted while the swap to " + std::to_string(slot.Requested) + " is still owed");
    slot.Open = true;
    slot.Requested = result.Requested;
    slot.AcceptedUs = result.TimeUs;
    // Answered from inside the callback: the role it has already, or a command that could
    // not be sent.
    if (inside) Outcome(slot, *inside);
}

void SwapLedger::OnReport(const platform::ucm::Report& report) {
    bool dataRole = false;
    if (!IsDirectionChanged(report, &dataRole) || !NT_SUCCESS(report.Status)) return;
    const platform::Stimulus stimulus = platform::CurrentStimulus();
    std::lock_guard<std::mutex> guard(lock_);
    Slot& slot = SlotOf(report.ConnectorId, dataRole);
    if (stimulus.Kind == platform::StimulusKind::RoleRequest && ((stimulus.Detail & 0x100) == 0) == dataRole) {
        if (!slot.InCallback) slot.InCallback = report;
        return;
    }
    if (slot.Open) {
        Outcome(slot, report);
    } else if (!*report.Success) {
        problems_.push_back(std::string(dataRole ? "data-role" : "power-role") + " failure reported on " +
                            ConnectorText(report.ConnectorId) + " with no swap owed: a second outcome");
    }
}

std::vector<std::string> SwapLedger::Problems(uint64_t nowUs, uint64_t owedUs) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out = std::move(problems_);
    problems_.clear();
    for (Slot& s : slots_) {
        if (s.Open && nowUs > s.AcceptedUs + owedUs) {
            out.push_back(SwapName(s.ConnectorId, s.DataRole, s.Requested) + ": no outcome " +
                          std::to_string((nowUs - s.AcceptedUs) / 1000) + " ms after it was accepted");
            s.Open = false;  // told once
        }
    }
    return out;
}

bool SwapLedger::Owed(uint64_t connectorId) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Slot& s : slots_)
        if (s.ConnectorId == connectorId && s.Open) return true;
    return false;
}

uint64_t SwapLedger::Accepted() {
    std::lock_guard<std::mutex> guard(lock_);
    return accepted_;
}

uint64_t SwapLedger::Outcomes() {
    std::lock_guard<std::mutex> guard(lock_);
    return outcomes_;
}

SweepResult SweepScenario(const Scenario& scenario, const SweepOptions& options) {
    SweepResult result;
    result.Scenario = scenario.Name;
    // The transfers are the scenario's own, its closing stop included; a fault that falls in
    // the closing stop leaves no device to check.
    RunRecord plain = RunOnce(scenario, std::nullopt, nullptr, false, options.Outcomes);
    RunRecord base = RunOnce(scenario, std::nullopt, nullptr, true, options.Outcomes);
    result.Transfers = plain.Transactions;
    result.Checked = base.Checked;
    for (const RunRecord* run : {&plain, &base}) {
        if (run->Exit != kExitOk && result.BaselineProblem.empty())
            result.BaselineProblem = "the fault-free run failed: " + FirstLine(run->Errors);
    }
    if (!result.BaselineProblem.empty()) return result;
    Reference reference{base.Steps, base.Diffs, base.Roles};
    for (const std::string& p : base.Swaps) {
        if (options.Outcomes && result.BaselineProblem.empty())
            result.BaselineProblem = "the fault-free run's swaps: " + p;
    }
    if (!result.BaselineProblem.empty()) return result;
    result.Excluded = base.Diffs;
    const uint64_t stride = std::max<uint64_t>(options.Stride, 1);
    for (uint64_t k = 1; k <= plain.Transactions; k += stride) {
        const bool recover = k <= plain.BeforeCheck;
        for (sim::FaultKind kind : kKinds) {
            ++result.Runs;
            RunRecord run = RunOnce(scenario, std::make_pair(k, kind), base.Checked ? &reference : nullptr, recover,
                                    options.Outcomes);
            std::string what;
            if (run.Exit != kExitOk) {
                what = FirstLine(run.Errors);
                if (what.empty()) what = "the run failed";
            } else if (options.Outcomes && !run.Swaps.empty()) {
                what = "swap outcomes: " + Join(run.Swaps);
            } else if (options.Outcomes && run.Checked && !Without(run.Roles, reference.RolesExcluded).empty()) {
                what = "the manager's roles differ from the world's before any recovery step (" +
                       Join(Without(run.Roles, reference.RolesExcluded)) + ")";
            } else if (recover && base.Checked && !run.Checked) {
                what = run.Present ? "the device does not run again after a restart" : "no device at the check point";
            } else if (run.Checked && !run.Diffs[2].empty()) {
                what = "the view differs from the world after a port event (" + Join(run.Diffs[0]) +
                       "), after a re-attach (" + Join(run.Diffs[1]) + ") and after a power cycle (" +
                       Join(run.Diffs[2]) + ")";
            }
            if (!what.empty()) {
                result.Findings.push_back({k, kind, Describe(plain.Log, plain.Transactions, k), what});
                continue;
            }
            ++result.Recovered;
            if (run.PowerCycled) ++result.ByPowerCycle;
            else if (run.Reattached) ++result.ByReattach;
            else ++result.ByPortEvent;
            if (options.Verbose && run.Reattached) {
                result.Slow.push_back({k, kind, Describe(plain.Log, plain.Transactions, k),
                                       run.PowerCycled ? "recovered after a power cycle" : "recovered after a re-attach"});
            }
        }
    }
    return result;
}

std::string FormatSweepTable(const std::vector<SweepResult>& results) {
    std::ostringstream out;
    char line[256];
    std::snprintf(line, sizeof line, "%-24s %9s %6s %9s %11s %10s %12s %8s\n", "scenario", "transfers", "runs",
                  "recovered", "port-event", "re-attach", "power-cycle", "findings");
    out << line;
    uint64_t transfers = 0, runs = 0, recovered = 0, byEvent = 0, byReattach = 0, byCycle = 0, findings = 0;
    for (const SweepResult& r : results) {
        std::string name = r.Scenario.substr(r.Scenario.find_last_of('/') + 1);
        if (!r.Checked) name += " *";
        std::snprintf(line, sizeof line, "%-24s %9llu %6llu %9llu %11llu %10llu %12llu %8zu\n", name.c_str(),
                      static_cast<unsigned long long>(r.Transfers), static_cast<unsigned long long>(r.Runs),
                      static_cast<unsigned long long>(r.Recovered), static_cast<unsigned long long>(r.ByPortEvent),
                      static_cast<unsigned long long>(r.ByReattach), static_cast<unsigned long long>(r.ByPowerCycle),
                      r.Findings.size() + (r.BaselineProblem.empty() ? 0 : 1));
        out << line;
        transfers += r.Transfers;
        runs += r.Runs;
        recovered += r.Recovered;
        byEvent += r.ByPortEvent;
        byReattach += r.ByReattach;
        byCycle += r.ByPowerCycle;
        findings += r.Findings.size() + (r.BaselineProblem.empty() ? 0 : 1);
    }
    std::snprintf(line, sizeof line, "%-24s %9llu %6llu %9llu %11llu %10llu %12llu %8llu\n", "total",
                  static_cast<unsigned long long>(transfers), static_cast<unsigned long long>(runs),
                  static_cast<unsigned long long>(recovered), static_cast<unsigned long long>(byEvent),
                  static_cast<unsigned long long>(byReattach), static_cast<unsigned long long>(byCycle),
                  static_cast<unsigned long long>(findings));
    out << line;
    bool unchecked = false;
    for (const SweepResult& r : results) unchecked = unchecked || !r.Checked;
    if (unchecked) out << "* no device runs at the end of the fault-free run: only a clean end is checked\n";
    for (const SweepResult& r : results) {
        if (!r.BaselineProblem.empty()) out << r.Scenario << ": " << r.BaselineProblem << "\n";
        static const char* const kSteps[] = {"a port event", "a re-attach", "a power cycle"};
        for (size_t step = 0; step < r.Excluded.size(); ++step) {
            if (r.Excluded[step].empty()) continue;
            out << r.Scenario << ": not compared after " << kSteps[step]
                << " (the fault-free run differs there too): " << Join(r.Excluded[step]) << "\n";
        }
        std::vector<SweepFinding> lines = r.Findings;
        lines.insert(lines.end(), r.Slow.begin(), r.Slow.end());
        for (const SweepFinding& f : lines)
            out << r.Scenario << ": transfer " << f.Transfer << (f.Access.empty() ? "" : " (" + f.Access + ")") << " "
                << sim::FaultKindName(f.Kind) << ": " << f.What << "\n";
    }
    return out.str();
}

}  // namespace pdcsim
