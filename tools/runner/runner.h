// Runs a scenario against the driver on the simulated chip and shows what happened, event by
// event, as a timeline or as JSON lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "tools/scenario/scenario.h"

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

// How many events, and how many bytes of them, a run keeps at most for its expectations (see
// RunOptions::KeptEvents): whichever cap comes first, whatever the kinds of the events.
inline constexpr size_t kKeptEvents = 1 << 16;
inline constexpr size_t kKeptBytes = 16 << 20;

// What a run reports of itself when asked (RunOptions::Figures).
struct RunFigures {
    uint64_t Events = 0;    // every event of the run
    size_t MostKept = 0;    // the most events it held at once
    size_t MostKeptBytes = 0;  // the most bytes its kept events held at once
    uint64_t Dropped = 0;   // events dropped at a cap before an expectation had looked past them
};

struct RunOptions {
    bool Json = false;      // one JSON object a line instead of the timeline
    bool Threaded = false;  // the stand-in's threaded mode instead of the deterministic one
    uint32_t BusClockHz = 400000;  // the I2C clock at the start; `bus clock` changes it
    bool FastBus = false;   // threaded mode: transfers take no time (stress runs)
    bool Stats = false;     // after the run, the bus budget per stimulus and per run
    // Kinds shown (empty: all) and kinds hidden, of ShownKinds(); verifier findings are always
    // shown. Expectations still look at every event.
    std::set<std::string> Only;
    std::set<std::string> Except;
    // Trace enable state from the start of the run (flags, level), as the `trace` command sets it.
    std::optional<std::pair<ULONG, UCHAR>> Trace;
    // Print the in-flight recorder at the end, and at a failed expectation or verifier finding.
    bool Ifr = false;
    std::string VcdPath;   // the bus as SCL/SDA waveforms (value change dump)
    std::string HtmlPath;  // the run as a sequence diagram page
    // Called before each command of the scenario with its index, and once more with the
    // number of commands after the last one (before the end-of-scenario stop).
    std::function<void(size_t index, RunControl& control)> BeforeCommand;
    // A run writes each event as it happens and keeps only those an expectation may still
    // look at (from the window of the ordered expects and from the last command's step), at
    // most this many and this many bytes of them: an expectation whose window lost events to
    // a cap is not met, and says how many it lost.
    size_t KeptEvents = kKeptEvents;
    size_t KeptBytes = kKeptBytes;
    RunFigures* Figures = nullptr;  // filled at the end of the run when set
    // Called with each connector-manager report and each role request's result as they happen
    // (on the thread that made them), before the run shows them.
    std::function<void(const platform::ucm::Report&)> OnReport;
    std::function<void(const platform::ucm::RoleRequestResult&)> OnRoleRequest;
};

// The kinds --only and --except take.
const std::set<std::string>& ShownKinds();
// Parses a comma-separated list of kinds; false with a message on an unknown one.
bool ParseKinds(std::string_view text, std::set<std::string>* kinds, std::string* error);
// Parses "FLAGS,LEVEL" as --trace takes it.
bool ParseTraceOption(std::string_view text, std::pair<ULONG, UCHAR>* trace, std::string* error);

// Exit codes of a run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // an expectation was not met, or the verifier found a misuse
inline constexpr int kExitUsage = 2;   // bad command line or scenario text; nothing ran

// Runs a parsed scenario: events go to out, failed expectations and notes to err. A scenario
// that ends with a device still present stops it the way `stop` does. The waveform and page
// files are opened first: one that cannot be written yields kExitUsage before anything runs.
int RunScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out, std::ostream& err);

// Parses the text, then runs it. A parse error goes to err as "NAME:LINE: message" and
// yields kExitUsage before anything runs.
int RunText(std::string_view text, const std::string& name, const RunOptions& options, std::ostream& out,
            std::ostream& err);

// Checks a scenario file whole (false with the message as the run would print it), and runs
// one read a line at a time, so that neither the text nor its commands stay in memory.
bool CheckFile(const std::string& path, std::string* problem);
int RunFile(const std::string& path, const RunOptions& options, std::ostream& out, std::ostream& err);

// A run fed one command at a time (pdcsim serve): the same set-up, events and expectations as
// RunScenario, with the commands coming as they are typed. An expectation that is not met is
// reported and the run goes on; it still counts in Finish's exit code.
class Session {
public:
    Session(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err);
    ~Session();  // finishes the run when Finish was not called
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one command and lets the driver settle; false when an expectation was not met.
    bool Execute(const Command& command);
    // Shows an event of the run's world that no command caused (a tool's I/O control).
    void Show(Event event);
    // Writes text of the session's own (the console's help, a prompt) between the events.
    void Write(const std::string& text);
    // Writes out the events shown so far and flushes the output.
    void Flush();
    // The 7-bit bus address of the chip's connection (target) 0 to 7.
    uint8_t BusAddress(int target);
    // Names where the commands from here on come from (standard input after a scenario file):
    // notes and failed expectations name it with their line. At first it is the session's name.
    void SetSource(std::string source);
    // Stops a device still present, tears the world down and returns the run's exit code.
    int Finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace pdcsim
