// The fault sweep: runs a scenario once for every I2C transfer and every way of failing it
// (NAK, timeout, short transfer), and checks that each run ends cleanly and that the connector
// manager's view comes back to the simulated world after a recovery step.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "sim/bus.h"
#include "sim/firmware.h"
#include "tools/scenario/scenario.h"

namespace pdcsim {

struct SweepOptions {
    // Fails every Stride-th transfer only (1: every one), starting at the first: a bounded
    // sample of the same sweep.
    uint64_t Stride = 1;
    // Lists every run that needed more than the port events to recover.
    bool Verbose = false;
    // Also checks that every swap a role callback accepted got exactly one sound outcome (at
    // each command from the fault on and at the end), and that the connector manager's roles
    // equal the world's at the check point before any recovery step.
    bool Outcomes = true;
};

// A run that did not hold up: a verifier finding, a run that did not end, or a view that still
// differed from the world after the recovery steps.
struct SweepFinding {
    uint64_t Transfer = 0;  // the failed transfer, counted from 1
    sim::FaultKind Kind = sim::FaultKind::Nak;
    std::string Access;     // what it was in the fault-free run: t3 write 0xD1 RX_ACK
    std::string What;
};

struct SweepResult {
    std::string Scenario;
    uint64_t Transfers = 0;   // transactions of the fault-free run
    uint64_t Runs = 0;        // runs with one transfer failed
    uint64_t Recovered = 0;   // runs that ended cleanly with the view equal to the world again
    uint64_t ByPortEvent = 0; // of those, with a port event on each connector as the recovery step
    uint64_t ByReattach = 0;  // of those, only after the partners were unplugged and plugged in again
    uint64_t ByPowerCycle = 0;  // of those, only after the chip was powered down and on again
    bool Checked = false;     // a running device at the check point of the fault-free run
    // Fields that the fault-free run itself leaves different from the world (a partner the
    // driver refuses to take, say); they are not compared in the faulted runs.
    // One list for each recovery step (port event, re-attach, power cycle).
    std::array<std::vector<std::string>, 3> Excluded;
    std::vector<SweepFinding> Findings;
    std::vector<SweepFinding> Slow;  // with Verbose: the runs that needed a re-attach or a power cycle
    std::string BaselineProblem;  // non-empty: the fault-free run already failed; nothing swept
};

// The fields in which the connector manager's view of a connector differs from the simulated
// port: "attached", "power-role", "data-role", "pd-state", "rdo", "partner-caps", "own-caps".
// No view (no connector) differs in "attached".
std::vector<std::string> ViewDifferences(const sim::PortView& world, const std::optional<platform::ucm::ConnectorView>& view);

SweepResult SweepScenario(const Scenario& scenario, const SweepOptions& options = {});

// Follows the role swaps that the connector manager's callbacks accepted and their outcomes
// (the direction-changed reports of the same connector and kind), fed from the manager's role
// request and report listeners on any thread. A swap's outcome is the first such report from
// the accepting callback or after it returned: a success must carry the role asked for (a
// success with another role is a role report taken for an outcome), and while no swap of that
// kind is owed a report of failure is a second outcome.
class SwapLedger {
public:
    void OnRoleRequest(const platform::ucm::RoleRequestResult& result);
    void OnReport(const platform::ucm::Report& report);
    // What went wrong since the last call, and every accepted swap still without an outcome
    // that was accepted more than `owedUs` before `nowUs`.
    std::vector<std::string> Problems(uint64_t nowUs, uint64_t owedUs);
    // Whether a swap of the connector is owed (its roles may still change with the outcome).
    bool Owed(uint64_t connectorId);
    uint64_t Accepted();  // swaps accepted so far
    uint64_t Outcomes();  // outcomes seen so far

private:
    struct Slot {
        uint64_t ConnectorId = 0;
        bool DataRole = false;
        bool Open = false;  // accepted, no outcome yet
        ULONG Requested = 0;
        uint64_t AcceptedUs = 0;
        std::optional<platform::ucm::Report> InCallback;  // the first report from inside the callback
    };
    Slot& SlotOf(uint64_t connectorId, bool dataRole);
    void Outcome(Slot& slot, const platform::ucm::Report& report);

    std::mutex lock_;
    std::vector<Slot> slots_;
    std::vector<std::string> problems_;
    uint64_t accepted_ = 0;
    uint64_t outcomes_ = 0;
};

// The table: scenario, transfers, runs, recovered (and how), findings; then one line for each
// finding and each excluded field.
std::string FormatSweepTable(const std::vector<SweepResult>& results);

}  // namespace pdcsim
