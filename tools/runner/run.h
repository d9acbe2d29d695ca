// The run of a scenario inside the runner: the simulated world and the driver, the event stream
// that shows and keeps what happens, the stimuli each command applies and the checks of its
// expectations. Runner's parts are defined in the files beside this one.
#pragma once

#include "tools/runner/runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chip/chip.h"
#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "driver/driver.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "sim/acpi.h"
#include "sim/chip.h"
#include "sim/firmware.h"
#include "tools/views/stats.h"
#include "tools/views/html.h"
#include "tools/views/ifr.h"
#include "tools/views/vcd.h"
#include "tools/runner/history.h"

namespace pdcsim::run {

using platform::pnp::Caller;
using platform::pnp::InterfaceHandle;

// How long the threaded mode waits for the interrupt, worker and connector-manager threads.
constexpr auto kSettleTimeout = std::chrono::seconds(10);
// How long the threaded mode waits, while nothing happens, for a firmware that has nothing
// scheduled (it waits for a driver that does not come). One with a timer pending goes on by
// itself however slow the machine is, so for it only the settle's own bound counts.
constexpr auto kQuietTimeout = std::chrono::milliseconds(200);
// A deterministic run that is still busy after this many events is looping.
constexpr size_t kSettleEvents = 100000;

// Where a run's commands come from: a parsed scenario, or a text read a line at a time.
class CommandSource {
public:
    virtual ~CommandSource() = default;
    // The next command, or null at the end (or at a line that does not parse: *error says).
    virtual const Command* Next(ParseError* error) = 0;
};

class ScenarioCommands : public CommandSource {
public:
    explicit ScenarioCommands(const Scenario& scenario) : scenario_(scenario) {}
    const Command* Next(ParseError*) override {
        return next_ < scenario_.Commands.size() ? &scenario_.Commands[next_++] : nullptr;
    }

private:
    const Scenario& scenario_;
    size_t next_ = 0;
};

class ReaderCommands : public CommandSource {
public:
    explicit ReaderCommands(ScenarioReader& reader) : reader_(reader) {}
    const Command* Next(ParseError* error) override {
        const Command* command = nullptr;
        return reader_.Next(&command, error) ? command : nullptr;
    }

private:
    ScenarioReader& reader_;
};

// The clocks of the waveforms' header: a command that sets another clock adds it.
void AddBusClock(std::vector<uint32_t>* clocks, const Command& command);

// Output goes to its stream in blocks of about this size.
constexpr size_t kOutputBlock = 1 << 16;

class Runner : public RunControl {
public:
    // vcdClocks: the clocks the run's waveforms name, in the order the scenario sets them.
    // interactive: every event goes out at once (a console waits for it).
    Runner(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err, std::vector<uint32_t> vcdClocks,
           bool interactive)
        : name_(std::move(name)), source_(name_), options_(options), out_(out), err_(err), vcdClocks_(std::move(vcdClocks)),
          interactive_(interactive), history_(options.KeptEvents, options.KeptBytes) {
        text_.reserve(kOutputBlock + 4096);
    }

    int Run(CommandSource& commands);
    // Run in parts, for a session: Begin, then Execute per command, then End.
    void Begin();
    int End();
    void Emit(const Event& event);
    // Where the next commands' lines come from, for the notes and failed expectations.
    void SetSource(std::string source) {
        std::lock_guard<std::mutex> guard(lock_);
        source_ = std::move(source);
    }
    void Write(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        DrainLocked();
        out_ << text << std::flush;
    }

    // Runs one command; false ends the scenario (an expectation was not met).
    bool Execute(const Command& command) override;
    sim::Chip& Chip() override { return *chip_; }
    sim::Firmware& Firmware() override { return *firmware_; }
    bool Running() const override { return started_ && host_ != nullptr && host_->InD0(); }
    bool DevicePresent() const override { return host_ != nullptr; }

private:
    // The storage the next event is formatted into (lock_ held); Publish writes and keeps it.
    FlatEvent& NewEvent() { return scratch_; }
    void Publish(FlatEvent& event);
    void DropSeen();
    // Writes an event to the output and the page if it is shown (lock_ held); an
    // expectation's result goes only through here, since it is not kept.
    void Show(const FlatEvent& event);
    // Writes the buffered output (lock_ held); FlushLocked flushes the stream too, before
    // anything goes to err_ or around it.
    void DrainLocked();
    void FlushLocked() {
        DrainLocked();
        out_.flush();
    }
    void SetUp();
    void TearDown();
    bool Shown(const std::string& kind) const;
    void OnTrace(const platform::trace::Message& message);
    void DumpRecorder(const char* why);
    // Opens the waveform and page files before anything runs; false, with the reason on err_,
    // when one cannot be written.
    bool OpenFiles();
    std::string Verdict() const;
    void WriteFiles();
    void Note(int line, const std::string& message);

    void Settle(int line);
    void CollectCompletions();
    void ConsumeLogs();

    void ApplyAcpi(const Command& command);
    platform::pnp::ResourceSet Resources() const;
    void Start();
    void StopDevice(int line);
    void Suspend(int line);
    void Resume(int line);
    void SendIoctl(const IoctlCall& call);
    void RequestRole(const Command& command);
    bool SettledOnce(int line, std::chrono::steady_clock::time_point deadline);
    size_t RunUntil(uint64_t us);
    bool Check(const Command& command);

    std::string name_;
    std::string source_;  // the file or stream the commands' lines are read from
    RunOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    std::vector<uint32_t> vcdClocks_;
    bool interactive_;

    std::mutex lock_;  // the kept events and the output; listeners run on the stand-in's threads
    std::string text_;  // output not yet written
    FlatEvent scratch_;  // the event being formatted
    // The kept events: each while an expectation may still look at it, within the caps of
    // options_.KeptEvents and options_.KeptBytes. Its End() numbers every event so far.
    History history_;
    uint64_t window_ = 0;   // the first event the next expectation may take
    int windowLine_ = 0;  // line of the expectation that took the event before it (0: none)
    uint64_t lastStep_ = 0;  // the step event of the last command run
    // The step event of the last stimulus (a command that acts on the device or the driver,
    // not a setting, a wait or an expect): no positive expectation takes an event before it.
    uint64_t lastStimulus_ = 0;
    bool stimulusSeen_ = false;
    int lastStimulusLine_ = 0;  // its line (0 for a caller's own step)
    // Each negative expectation that was met, by its conditions: where its window began and
    // ended. The next one of the same conditions need only look at what came after.
    struct Looked {
        uint64_t First = 0;
        uint64_t End = 0;
    };
    std::unordered_map<std::string, Looked> negatives_;
    uint64_t expectationsMet_ = 0;
    std::vector<int> failedLines_;  // of the expectations not met
    size_t violations_ = 0;
    bool failed_ = false;

    std::unique_ptr<sim::Chip> chip_;
    std::unique_ptr<BusBudget> budget_;  // with --stats
    std::unique_ptr<sim::Firmware> firmware_;
    uint8_t lastCommand_ = 0;  // the code of the last command the firmware took, for decoding its reply
    std::unique_ptr<sim::AcpiNamespace> acpi_;
    std::unique_ptr<platform::pnp::Host> host_;
    bool started_ = false;  // the last start succeeded and no stop followed
    bool defaultResources_ = true;
    std::vector<ResourceItem> resources_;

    struct Pending {
        InterfaceHandle Handle = InterfaceHandle::Invalid;
        IoctlCall Call;
    };
    std::map<uint64_t, Pending> pending_;  // by request id, in the order they were sent
    // The requests completed since the last collection, as the stand-in tells of them.
    std::mutex completedLock_;
    std::vector<uint64_t> completed_;
    std::vector<uint64_t> collecting_;
    uint64_t marks_ = 0;        // the marks RunUntil scheduled
    std::atomic<uint64_t> reachedMark_{0};  // the newest of them that ran

    // Trace enable state the run shows; with --ifr the provider is enabled for everything so
    // that each recorded message gets its time, and this state decides what is shown.
    std::atomic<ULONG> shownFlags_{0};  // read on the driver's threads
    std::atomic<UCHAR> shownLevel_{0};
    // The newest traced messages, as many as the recorder holds: the times of its messages.
    std::deque<TracedMessage> traced_;
    bool filesOpen_ = false;
    std::ofstream vcdFile_;
    std::unique_ptr<VcdStream> vcd_;
    std::ofstream htmlFile_;
    std::unique_ptr<HtmlStream> html_;
};

}  // namespace pdcsim::run
