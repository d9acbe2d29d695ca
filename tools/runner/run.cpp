// A run from start to end: the set-up, each command in turn, the end with its exit code; a
// session fed one command at a time; the entry points for a parsed scenario, a text and a file.
#include "tools/runner/run.h"

namespace pdcsim {

namespace run {

// Drives a Runner through its life: open the files, Begin, one Execute per command, End for the
// exit code. RunScenario, RunText and RunFile do this in one call from a command source, while a
// Session begins in its constructor and is fed by its owner until Finish. The Runner takes its
// list of bus clocks when it is built, so the one-call forms can go through the commands
// beforehand to collect them.
void AddBusClock(std::vector<uint32_t>* clocks, const Command& command) {
    if (command.Kind != Op::BusClock) return;
    const auto hz = static_cast<uint32_t>(command.Numbers[0]);
    // Only a change adds an entry: 400k, 400k, 1M, 400k gives 400k, 1M, 400k.
    if (clocks->empty() || clocks->back() != hz) clocks->push_back(hz);
}

int Runner::Run(CommandSource& commands) {
    // A file that cannot be written stops the run before anything runs, as a bad command line does.
    if (!OpenFiles()) return kExitUsage;
    Begin();
    size_t index = 0;
    ParseError error;
    while (const Command* command = commands.Next(&error)) {
        // The hook gets the runner itself, so failed_ is read again before the command is executed
        // as well as after it.
        if (options_.BeforeCommand) options_.BeforeCommand(index, *this);
        ++index;
        if (failed_ || !Execute(*command) || failed_) break;
    }
    // Next gives null both at the end and on a parse error; a line number other than 0 tells them
    // apart.
    if (error.Line != 0) {
        // The text was checked whole before the run; it changed since.
        Note(error.Line, error.Message);
        failed_ = true;
    }
    // One more call after the last command, with index equal to the number of commands: for 3
    // commands the hook sees 0, 1, 2 and 3.
    if (!failed_ && options_.BeforeCommand) options_.BeforeCommand(index, *this);
    return End();
}

void Runner::Begin() {
    // A session opens its files here: it goes on without them, and its exit code says it failed.
    if (!filesOpen_ && !OpenFiles()) failed_ = true;
    SetUp();
    if (!options_.Json) {
        std::lock_guard<std::mutex> guard(lock_);
        out_ << "# pdcsim " << name_ << " (" << (options_.Threaded ? "threaded" : "deterministic") << " mode)\n";
    }
}

// The order matters: the tear-down comes first so that its events are still written and counted,
// and the result is worked out only after the files are written, so a failure noted in any of
// these steps still changes the exit code.
int Runner::End() {
    TearDown();
    if (options_.Ifr) DumpRecorder("end of run");
    {
        // The lock is held for the flush alone and taken again further down, so WriteFiles runs
        // without it.
        std::lock_guard<std::mutex> guard(lock_);
        FlushLocked();
    }
    WriteFiles();
    chip_.reset();
    bool ok = !failed_ && violations_ == 0;
    std::lock_guard<std::mutex> guard(lock_);
    if (violations_ != 0) {
        FlushLocked();
        err_ << name_ << ": the verifier found " << violations_ << " misuse(s)\n";
    }
    if (!options_.Json) out_ << "# " << (ok ? "ok" : "FAILED") << ": " << history_.End() << " events\n";
    if (budget_) {
        if (options_.Json) {
            for (const BudgetRow& row : budget_->Rows()) out_ << BudgetJsonLine(row) << '\n';
        } else {
            out_ << budget_->Table();
        }
    }
    out_.flush();
    if (options_.Figures != nullptr) {
        options_.Figures->Events = history_.End();
        options_.Figures->MostKept = history_.MostKept();
        options_.Figures->MostKeptBytes = history_.MostBytes();
        options_.Figures->Dropped = history_.Dropped();
    }
    return ok ? kExitOk : kExitFailed;
}

}  // namespace run

using run::AddBusClock;
using run::ReaderCommands;
using run::Runner;
using run::ScenarioCommands;

struct Session::State {
    Runner Run;
    bool Finished = false;
    int Code = kExitOk;
    // The commands of a session are not known ahead, so the only clock passed is the one it starts
    // with.
    State(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err)
        : Run(std::move(name), options, out, err, {options.BusClockHz}, true) {}
};
Session::Session(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err)
    : state_(std::make_unique<State>(std::move(name), options, out, err)) {
    state_->Run.Begin();
}

Session::~Session() {
    // An owner that never calls Finish still gets the tear-down and the written files, but not the
    // exit code.
    if (!state_->Finished) Finish();
}

bool Session::Execute(const Command& command) { return state_->Run.Execute(command); }

void Session::Show(Event event) { state_->Run.Emit(event); }

void Session::Write(const std::string& text) { state_->Run.Write(text); }

void Session::SetSource(std::string source) { state_->Run.SetSource(std::move(source)); }

void Session::Flush() { state_->Run.Write({}); }

uint8_t Session::BusAddress(int target) { return state_->Run.Chip().BusAddress(target); }

int Session::Finish() {
    if (!state_->Finished) {
        // Makes End run once; later calls return the stored code.
        state_->Finished = true;
        state_->Code = state_->Run.End();
    }
    return state_->Code;
}

int RunScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<uint32_t> clocks{options.BusClockHz};
    for (const Command& command : scenario.Commands) AddBusClock(&clocks, command);
    Runner runner(scenario.Name, options, out, err, clocks, false);
    ScenarioCommands commands(scenario);
    return runner.Run(commands);
}

int RunText(std::string_view text, const std::string& name, const RunOptions& options, std::ostream& out,
            std::ostream& err) {
    ParseError error;
    std::vector<uint32_t> clocks{options.BusClockHz};
    // The check uses up its reader, so the run below gets a second one over the same text.
    ScenarioReader check(text);
    if (!CheckScenario(check, &error, [&clocks](const Command& command) { AddBusClock(&clocks, command); })) {
        err << name << ":" << error.Line << ": " << error.Message << '\n';
        return kExitUsage;
    }
    Runner runner(name, options, out, err, clocks, false);
    ScenarioReader reader(text);
    ReaderCommands commands(reader);
    return runner.Run(commands);
}

bool CheckFile(const std::string& path, std::string* problem) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *problem = "pdcsim: cannot read '" + path + "'";
        return false;
    }
    ScenarioReader reader(file);
    ParseError error;
    if (!CheckScenario(reader, &error)) {
        *problem = path + ":" + std::to_string(error.Line) + ": " + error.Message;
        return false;
    }
    // A read error part way looks like the end of the text to the reader, so what was read may
    // pass the check; the stream's state shows the difference.
    if (file.bad()) {
        *problem = "pdcsim: cannot read '" + path + "'";
        return false;
    }
    return true;
}

int RunFile(const std::string& path, const RunOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<uint32_t> clocks{options.BusClockHz};
    // This extra pass over the file is made only when a waveform file is wanted; otherwise the
    // list holds just the starting clock. A parse error is not reported here, as the run meets it
    // on its own reading.
    if (!options.VcdPath.empty()) {
        std::ifstream file(path, std::ios::binary);
        ScenarioReader check(file);
        ParseError error;
        CheckScenario(check, &error, [&clocks](const Command& command) { AddBusClock(&clocks, command); });
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        err << "pdcsim: cannot read '" << path << "'\n";
        return kExitUsage;
    }
    Runner runner(path, options, out, err, clocks, false);
    ScenarioReader reader(file);
    ReaderCommands commands(reader);
    return runner.Run(commands);
}

}  // namespace pdcsim
