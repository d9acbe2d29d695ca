// Runs a scenario against the driver on the simulated chip and shows what happened, event by
// event, as a timeline or as JSON lines.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/lib/scenario.h"

namespace sim {
class Chip;
class Firmware;
}  // namespace sim

namespace pdcsim {

// A run as a caller sees it between two commands: the fault sweep adds its own steps there
// and compares the connector manager's view with the simulated world.
class RunControl {
public:
    virtual ~RunControl() = default;
    // Runs one more command the way the scenario's own run (expectations included).
    virtual bool Execute(const Command& command) = 0;
    virtual sim::Chip& Chip() = 0;
    virtual sim::Firmware& Firmware() = 0;
    // The last start succeeded and no stop followed; the device is in D0.
    virtual bool Running() const = 0;
    // A device is loaded (the end of the scenario would stop it).
    virtual bool DevicePresent() const = 0;
};

struct RunOptions {
    bool Json = false;      // one JSON object a line instead of the timeline
    bool Threaded = false;  // the stand-in's threaded mode instead of the deterministic one
    // Called before each command of the scenario with its index, and once more with the
    // number of commands after the last one (before the end-of-scenario stop).
    std::function<void(size_t index, RunControl& control)> BeforeCommand;
};

// Exit codes of a run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // an expectation was not met, or the verifier found a misuse
inline constexpr int kExitUsage = 2;   // bad command line or scenario text; nothing ran

// Runs a parsed scenario: events go to out, failed expectations and notes to err. A scenario
// that ends with a device still present stops it the way `stop` does.
int RunScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out, std::ostream& err);

// Parses the text, then runs it. A parse error goes to err as "NAME:LINE: message" and
// yields kExitUsage before anything runs.
int RunText(std::string_view text, const std::string& name, const RunOptions& options, std::ostream& out,
            std::ostream& err);

}  // namespace pdcsim
