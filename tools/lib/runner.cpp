#include "tools/lib/runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "chip/chip.h"
#include "common/trace.h"
#include "driver/driver.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "sim/acpi.h"
#include "sim/chip.h"
#include "sim/firmware.h"
#include "tools/lib/stats.h"
#include "tools/lib/html.h"
#include "tools/lib/ifr.h"
#include "tools/lib/vcd.h"

namespace pdcsim {

namespace {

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

// The waveforms are drawn at one clock for the whole run: the last one the scenario sets.
uint32_t LastBusClock(uint32_t clock, const Command& command) {
    return command.Kind == Op::BusClock ? static_cast<uint32_t>(command.Numbers[0]) : clock;
}

// Output goes to its stream in blocks of about this size.
constexpr size_t kOutputBlock = 1 << 16;

class Runner : public RunControl {
public:
    // vcdClockHz: the clock the waveforms are drawn at (the last one the scenario sets).
    // interactive: every event goes out at once (a console waits for it).
    Runner(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err, uint32_t vcdClockHz,
           bool interactive)
        : name_(std::move(name)), options_(options), out_(out), err_(err), vcdClockHz_(vcdClockHz),
          interactive_(interactive) {
        text_.reserve(kOutputBlock + 4096);
    }

    int Run(CommandSource& commands);
    // Run in parts, for a session: Begin, then Execute per command, then End.
    void Begin();
    int End();
    void Emit(const Event& event);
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
    // The slot the next event is formatted into (lock_ held); Publish writes and keeps it.
    FlatEvent& NewEvent();
    void Publish(FlatEvent& event);
    void DropSeen();
    FlatEvent& Kept(uint64_t index) { return kept_[(head_ + (index - base_)) % kept_.size()]; }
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
    RunOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    uint32_t vcdClockHz_;
    bool interactive_;

    std::mutex lock_;  // the kept events and the output; listeners run on the stand-in's threads
    std::string text_;  // output not yet written
    // The kept events, a ring: the oldest at head_, the event numbered base_. An event is kept
    // while an expectation may still look at it, and at most options_.KeptEvents of them.
    std::vector<FlatEvent> kept_;
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t base_ = 0;
    uint64_t events_ = 0;  // every event of the run so far; the next one is numbered this
    size_t mostKept_ = 0;
    uint64_t dropped_ = 0;  // events dropped for the limit
    uint64_t window_ = 0;   // the first event the next expectation may take
    int windowLine_ = 0;  // line of the expectation that took the event before it (0: none)
    uint64_t lastStep_ = 0;  // the step event of the last command run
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
        uint64_t Id = 0;
        InterfaceHandle Handle = InterfaceHandle::Invalid;
        IoctlCall Call;
    };
    std::vector<Pending> pending_;
    uint64_t marks_ = 0;        // the marks RunUntil scheduled
    std::atomic<uint64_t> reachedMark_{0};  // the newest of them that ran

    // Trace enable state the run shows; with --ifr the provider is enabled for everything so
    // that each recorded message gets its time, and this state decides what is shown.
    std::atomic<ULONG> shownFlags_{0};  // read on the driver's threads
    std::atomic<UCHAR> shownLevel_{0};
    // The newest traced messages, as many as the recorder holds: the times of its messages.
    std::deque<TracedMessage> traced_;
    std::ofstream vcdFile_;
    std::unique_ptr<VcdStream> vcd_;
    std::ofstream htmlFile_;
    std::unique_ptr<HtmlStream> html_;
};

bool Runner::Shown(const std::string& kind) const {
    if (kind == "verifier") return true;
    if (!options_.Only.empty() && options_.Only.count(kind) == 0) return false;
    return options_.Except.count(kind) == 0;
}

void Runner::OnTrace(const platform::trace::Message& message) {
    if (options_.Ifr) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (traced_.size() == TRACE_RECORDER_SLOTS) traced_.pop_front();
            traced_.push_back({message.TimeUs, message.Level, message.Flag, message.Text});
        }
        const bool enabled = message.Flag != 0 && message.Flag <= 32 &&
                             ((shownFlags_.load() >> (message.Flag - 1)) & 1) != 0 && message.Level <= shownLevel_.load();
        if (!enabled) return;
    }
    Emit(TraceEvent(message));
}

void Runner::DumpRecorder(const char* why) {
    std::lock_guard<std::mutex> guard(lock_);
    FlushLocked();
    const std::vector<TracedMessage> traced(traced_.begin(), traced_.end());
    std::vector<RecorderLine> lines = ReadRecorder(traced);
    if (options_.Json) {
        for (const RecorderLine& line : lines) out_ << JsonLine(RecorderEvent(line, why)) << '\n';
    } else {
        out_ << FormatRecorder(lines, why);
    }
    out_.flush();
}

void Runner::WriteFiles() {
    std::lock_guard<std::mutex> guard(lock_);
    if (vcd_) {
        vcd_->Finish();
        vcd_.reset();
        vcdFile_.close();
        if (!vcdFile_) {
            err_ << "pdcsim: cannot write '" << options_.VcdPath << "'\n";
            failed_ = true;
        }
    }
    if (html_) {
        html_->Finish();
        html_.reset();
        htmlFile_.close();
        if (!htmlFile_) {
            err_ << "pdcsim: cannot write '" << options_.HtmlPath << "'\n";
            failed_ = true;
        }
    }
}

void Runner::DrainLocked() {
    if (text_.empty()) return;
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
}

FlatEvent& Runner::NewEvent() {
    const size_t limit = std::max<size_t>(options_.KeptEvents, 1);
    if (count_ == kept_.size()) {
        if (kept_.size() < limit) {
            // Room for more: the ring grows, oldest first again.
            std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(head_), kept_.end());
            head_ = 0;
            kept_.emplace_back();
        } else {
            // At the limit the oldest goes, even if an expectation could still look at it.
            head_ = (head_ + 1) % kept_.size();
            --count_;
            ++base_;
            ++dropped_;
        }
    }
    ++count_;
    mostKept_ = std::max(mostKept_, count_);
    return Kept(events_++);
}

// Drops the events no expectation can look at any more: those before the window of the
// ordered expects and before the step of the last command, from which the unordered look.
void Runner::DropSeen() {
    const uint64_t first = std::min(window_, lastStep_);
    while (count_ > 0 && base_ < first) {
        head_ = (head_ + 1) % kept_.size();
        --count_;
        ++base_;
    }
}

void Runner::Publish(FlatEvent& event) {
    const bool finding = event.Type == "verifier";
    if (finding) ++violations_;
    if (Shown(event.Type)) {
        if (options_.Json) {
            AppendJsonLine(event, text_);
        } else {
            AppendTimelineLine(event, text_);
        }
        text_ += '\n';
        if (interactive_ || text_.size() >= kOutputBlock) DrainLocked();
    }
    if (html_) html_->Add(event);
    if (event.Type == "step") {
        lastStep_ = events_ - 1;
        DropSeen();
    }
}

void Runner::Emit(const Event& event) {
    const bool finding = event.Type == "verifier";
    {
        std::lock_guard<std::mutex> guard(lock_);
        FlatEvent& flat = NewEvent();
        Flatten(event, &flat);
        Publish(flat);
    }
    if (finding && options_.Ifr) DumpRecorder("verifier finding");
}

void Runner::Note(int line, const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    FlushLocked();
    err_ << name_ << ":" << line << ": " << message << '\n';
}

void Runner::SetUp() {
    platform::Reset(options_.Threaded ? platform::RunMode::Threaded : platform::RunMode::Deterministic);
    platform::SetVerifierHandler([this](const std::string& message) { Emit(VerifierEvent(platform::NowUs(), message)); });
    platform::debug::SetListener([this](const platform::debug::Text& text) {
        std::lock_guard<std::mutex> guard(lock_);
        FlatEvent& flat = NewEvent();
        FlattenDebug(text, &flat);
        Publish(flat);
    });
    platform::trace::SetListener([this](const platform::trace::Message& message) { OnTrace(message); });
    if (options_.Trace) {
        shownFlags_ = options_.Trace->first;
        shownLevel_ = options_.Trace->second;
    }
    if (options_.Ifr) {
        TraceRecorderClear();
        platform::trace::Enable(TraceControlGuid, 0xFFFFFFFF, 0xFF);
    } else if (options_.Trace) {
        platform::trace::Enable(TraceControlGuid, shownFlags_.load(), shownLevel_.load());
    }
    platform::ucm::SetReportListener([this](const platform::ucm::Report& report) {
        if (options_.OnReport) options_.OnReport(report);
        Emit(ReportEvent(report));
    });

    chip_ = std::make_unique<sim::Chip>();
    chip_->SetBusClockHz(options_.BusClockHz);
    platform::SetFastBus(options_.FastBus);
    if (options_.Stats) budget_ = std::make_unique<BusBudget>();
    if (!options_.VcdPath.empty()) {
        vcdFile_.open(options_.VcdPath, std::ios::binary | std::ios::trunc);
        std::array<uint8_t, sim::kTargets> addresses{};
        for (int t = 0; t < sim::kTargets; ++t) addresses[t] = chip_->BusAddress(t);
        vcd_ = std::make_unique<VcdStream>(vcdFile_, addresses, vcdClockHz_);
    }
    if (!options_.HtmlPath.empty()) {
        htmlFile_.open(options_.HtmlPath, std::ios::binary | std::ios::trunc);
        html_ = std::make_unique<HtmlStream>(htmlFile_, name_);
    }
    chip_->SetTransferListener([this](const sim::Transfer& transfer) {
        if (budget_) budget_->OnTransfer(transfer, platform::CurrentStimulus(), chip_->BusClockHz());
        const uint8_t address = chip_->BusAddress(transfer.Target);
        std::lock_guard<std::mutex> guard(lock_);
        if (vcd_) vcd_->Add(transfer);
        FlatEvent& flat = NewEvent();
        FlattenTransfer(transfer, address, &flat);
        Publish(flat);
    });
    chip_->Attach();
    firmware_ = std::make_unique<sim::Firmware>(*chip_);
    firmware_->SetListener([this](const sim::FirmwareEvent& fw) {
        if (budget_) budget_->OnFirmware(fw, platform::CurrentStimulus());
        uint8_t outstanding = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (fw.What == sim::FirmwareEvent::Kind::Command && !fw.Bytes.empty()) lastCommand_ = fw.Bytes[0];
            outstanding = lastCommand_;
        }
        Emit(FirmwareEvent(fw, outstanding));
    });
    platform::ucm::SetRoleRequestListener([this](const platform::ucm::RoleRequestResult& result) {
        if (options_.OnRoleRequest) options_.OnRoleRequest(result);
        Emit(RequestEvent(result));
    });
    acpi_ = std::make_unique<sim::AcpiNamespace>();
}

void Runner::TearDown() {
    if (host_ != nullptr) {
        Emit(StepEvent(platform::NowUs(), 0, "stop (end of scenario)"));
        StopDevice(0);
    }
    for (const Pending& pending : pending_) platform::pnp::CloseInterface(pending.Handle);
    pending_.clear();
    if (platform::LiveObjectCount() != 0) {
        std::string text = "framework objects alive after the driver was unloaded:";
        for (const std::string& object : platform::DescribeLiveObjects()) text += " " + object + ";";
        Emit(VerifierEvent(platform::NowUs(), text));
    }
    platform::debug::SetListener(nullptr);
    platform::trace::SetListener(nullptr);
    platform::ucm::SetReportListener(nullptr);
    platform::ucm::SetRoleRequestListener(nullptr);
    firmware_->SetListener(nullptr);
    chip_->SetTransferListener(nullptr);
    chip_->Detach();
    // Whatever the stand-in still finds from here on has no run left to be shown in.
    platform::SetVerifierHandler(
        [](const std::string& message) { std::cerr << "verifier (after the run): " << message << '\n'; });
    platform::Reset(platform::RunMode::Deterministic);
    firmware_.reset();
    acpi_.reset();
}

// Settling waits for the driver's threads and for the firmware: its replies and messages are
// timers of their own. A firmware that waits for a driver that does not come (a record
// presented while no device runs, say) ends the wait once nothing has happened for a while.
void Runner::Settle(int line) {
    if (options_.Threaded) {
        const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
        size_t seen = SIZE_MAX;
        auto quietSince = std::chrono::steady_clock::now();
        for (;;) {
            if (!SettledOnce(line, deadline)) break;
            if (firmware_->Idle()) {
                // The firmware may have gone idle only now, as the driver took its last record
                // and is still handling it: the driver settles once more, and the run goes on
                // only if the firmware got nothing new meanwhile.
                if (!SettledOnce(line, deadline)) break;
                if (firmware_->Idle()) break;
                continue;
            }
            size_t now;
            {
                std::lock_guard<std::mutex> guard(lock_);
                now = events_;
            }
            if (now != seen) {
                seen = now;
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince > kQuietTimeout && !firmware_->TimersPending()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        // The loop's work first; timers only while the firmware has work of its own (its
        // replies and messages are timers). A driver timer that is all that is left, such as
        // the outcome timer of a swap, waits for the clock: `wait` moves it.
        size_t events = 0;
        while (events < kSettleEvents) {
            if (!platform::WaitIdle(std::chrono::milliseconds(0))) {
                events = kSettleEvents;
                break;
            }
            if (!firmware_->Idle()) {
                if (!platform::RunOnce()) break;  // the firmware waits for a driver that does not come
                ++events;
                continue;
            }
            // What fell due while the bus took its time still runs now: everything scheduled
            // up to this moment, up to a mark of our own.
            size_t ran = RunUntil(platform::NowUs());
            // The mark alone: nothing was due. A driver timer that was due counts one event
            // too when the mark fell due in the bus time of its transfers; a command it sent
            // leaves the firmware busy, and the loop goes on with the firmware's reply.
            if (ran <= 1 && firmware_->Idle()) break;
            events += ran;
        }
        if (events >= kSettleEvents) {
            Note(line, "the driver was still busy after " + std::to_string(kSettleEvents) + " events");
            failed_ = true;
        }
    }
    CollectCompletions();
}

// Deterministic mode: runs the loop in its order (interrupts, work, then timers by time) until
// a mark scheduled at `us` has run; returns the events run, the mark included.
size_t Runner::RunUntil(uint64_t us) {
    // Each mark has its number, so one left behind by an earlier call does not count.
    const uint64_t mark = ++marks_;
    platform::ScheduleAt(us, [this, mark] {
        if (reachedMark_.load() < mark) reachedMark_.store(mark);
    });
    size_t ran = 0;
    while (reachedMark_ < mark && ran < kSettleEvents && platform::RunOnce()) ++ran;
    return ran;
}

bool Runner::SettledOnce(int line, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !platform::WaitIdle(left)) {
        Note(line, "the driver was still busy after 10 s");
        failed_ = true;
        return false;
    }
    return true;
}

// I/O controls that went pending (the device was out of D0) are shown when they complete.
void Runner::CollectCompletions() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::optional<platform::pnp::IoResult> result = platform::pnp::Result(it->Id);
        if (!result) {
            ++it;
            continue;
        }
        Emit(IoctlEvent(platform::NowUs(), it->Call, result->Status, result->Information, result->Output));
        platform::pnp::CloseInterface(it->Handle);
        it = pending_.erase(it);
    }
}

void Runner::ApplyAcpi(const Command& command) {
    switch (command.Kind) {
    case Op::AcpiClear:
        if (command.Word == "all") {
            acpi_->ClearEntries();
        } else {
            std::vector<sim::AcpiEntry> entries = acpi_->Entries();
            if (entries.size() > 1) entries.resize(1);
            acpi_->SetEntries(std::move(entries));
        }
        break;
    case Op::AcpiChild: {
        const AcpiChildSetup& child = command.Child;
        sim::AcpiEntry entry;
        entry.Name = child.Name;
        entry.Flags = child.Flags;
        if (!child.NoPld) {
            // By default a child's position is its order among the children: the first entry
            // is the device node itself.
            size_t entries = acpi_->Entries().size();
            auto order = static_cast<uint8_t>(entries == 0 ? 0 : entries - 1);
            entry.Pld = child.Pld ? *child.Pld : sim::PldBuffer(child.Token, child.Position.value_or(order));
        }
        entry.PldDataLength = child.PldLength;
        entry.PldSignature = child.PldSignature;
        entry.PldCount = child.PldCount;
        entry.PldType = child.PldType;
        entry.EvalStatus = child.EvalStatus;
        acpi_->AddEntry(std::move(entry));
        break;
    }
    case Op::AcpiAnswer: {
        static const std::pair<const char*, sim::EnumAnswer> kAnswers[] = {
            {"normal", sim::EnumAnswer::Normal},
            {"needed-not-larger", sim::EnumAnswer::NeededNotLarger},
            {"needed-zero", sim::EnumAnswer::NeededZero},
            {"overflow-wrong-signature", sim::EnumAnswer::OverflowWrongSignature},
            {"success-wrong-signature", sim::EnumAnswer::SuccessWrongSignature},
            {"zero-children", sim::EnumAnswer::ZeroChildren},
        };
        for (const auto& [name, answer] : kAnswers) {
            if (command.Word == name) acpi_->SetEnumAnswer(answer);
        }
        break;
    }
    case Op::AcpiRawAnswer:
        acpi_->SetRawEnumAnswer(command.Bytes, static_cast<NTSTATUS>(command.Numbers[0]));
        break;
    default: break;
    }
}

platform::pnp::ResourceSet Runner::Resources() const {
    if (defaultResources_) {
        std::array<uint64_t, 8> ids{};
        for (int i = 0; i < 8; ++i) ids[static_cast<size_t>(i)] = sim::DefaultConnectionId(i);
        return platform::pnp::DefaultResources(ids, sim::kDefaultInterruptVector);
    }
    platform::pnp::ResourceSet set;
    int connection = 0;
    for (const ResourceItem& item : resources_) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor =
            item.Interrupt ? platform::pnp::InterruptResource(item.Vector.value_or(sim::kDefaultInterruptVector))
                           : platform::pnp::ConnectionResource(item.Id.value_or(sim::DefaultConnectionId(connection++)),
                                                               item.Class, item.Type);
        set.Raw.push_back(platform::pnp::RawResource(descriptor));
        set.Translated.push_back(descriptor);
    }
    return set;
}

void Runner::Start() {
    if (host_ == nullptr) {
        // A fresh load: the driver's own state starts from its load-time values.
        DriverStateInitialize();
        host_ = std::make_unique<platform::pnp::Host>();
        host_->SetListener([this](const platform::pnp::CallbackRecord& record) { Emit(CallbackEvent(record)); });
        // The callback events show why a load, an add or a start failed.
        if (!NT_SUCCESS(host_->LoadDriver(DriverEntry))) return;
    }
    if (host_->Device() == nullptr && !NT_SUCCESS(host_->AddDevice(acpi_.get()))) return;
    started_ = NT_SUCCESS(host_->Start(Resources()));
}

void Runner::StopDevice(int line) {
    host_->Remove();
    host_->Unload();
    Settle(line);
    host_.reset();
    started_ = false;
}

void Runner::Suspend(int line) {
    if (!host_->InD0()) {
        Note(line, "suspend: the device is not in D0; nothing done");
        return;
    }
    host_->PowerDown(WdfPowerDeviceD3);
}

void Runner::Resume(int line) {
    if (!started_ || host_->InD0()) {
        Note(line, "resume: the device is not suspended; nothing done");
        return;
    }
    host_->PowerUp();
}

void Runner::SendIoctl(const IoctlCall& call) {
    InterfaceHandle handle = InterfaceHandle::Invalid;
    NTSTATUS status =
        platform::pnp::OpenInterface(ControlInterfaceGuid, call.AsUser ? Caller::User : Caller::Administrator, &handle);
    if (!NT_SUCCESS(status)) {
        // The interface could not be opened: the status is the open's.
        Emit(IoctlEvent(platform::NowUs(), call, status, 0, {}));
        return;
    }
    uint64_t id = platform::pnp::Submit(handle, call.Code, call.Input.data(), call.Input.size(), call.OutputLength);
    pending_.push_back(Pending{id, handle, call});
    CollectCompletions();
}

// A role request goes to the connector of the port: the connectors are created in discovery
// order, so the port index is the position among them.
void Runner::RequestRole(const Command& command) {
    const auto port = static_cast<size_t>(command.Numbers[0]);
    std::vector<platform::ucm::ConnectorInfo> connectors = platform::ucm::Connectors();
    if (port >= connectors.size()) {
        Note(command.Line, "no connector for port " + std::to_string(port) + "; nothing asked");
        return;
    }
    const uint64_t id = connectors[port].ConnectorId;
    const auto role = static_cast<ULONG>(command.Numbers[1]);
    if (command.Kind == Op::UcmDataRole) {
        platform::ucm::RequestDataRole(id, static_cast<UCM_TYPE_C_DATA_ROLE>(role));
    } else {
        platform::ucm::RequestPowerRole(id, static_cast<UCM_POWER_ROLE>(role));
    }
}

// A positive expectation takes the first matching event after the one the previous
// expectation took, so a run of expects reads like the timeline; "expect no" looks at the
// same events and takes none. A positive one stops at its match; the others, and a failure's
// list of events, look at everything kept from where they start.
bool Runner::Check(const Command& command) {
    std::lock_guard<std::mutex> guard(lock_);
    const Expectation& expect = command.Expect;
    // "expect unordered" looks at everything since the step of the last command, wherever the
    // other expects stand: for events that real threads may deliver in either order.
    const uint64_t first = expect.Unordered ? lastStep_ : window_;
    const uint64_t from = std::max(first, base_);
    std::vector<uint64_t> matching;
    for (uint64_t i = from; i < events_; ++i) {
        if (Matches(expect, Kept(i))) {
            matching.push_back(i);
            if (!expect.Negated) break;
        }
    }
    const bool met = expect.Negated ? matching.empty() : !matching.empty();
    if (!met) {
        FlushLocked();
        std::string since = expect.Unordered ? "the step of the last command"
                            : windowLine_ == 0 ? "the start"
                                               : "the event taken at line " + std::to_string(windowLine_);
        err_ << name_ << ":" << command.Line << ": expectation not met: " << command.Text << '\n';
        std::vector<uint64_t> sameKind;
        for (uint64_t i = from; i < events_; ++i) {
            if (Kept(i).Type == expect.Kind) sameKind.push_back(i);
        }
        std::string line;
        auto show = [&](uint64_t i) {
            line.clear();
            AppendTimelineLine(Kept(i), line);
            err_ << "    " << line << '\n';
        };
        if (expect.Negated) {
            err_ << "  matching events since " << since << ":\n";
            for (uint64_t i : matching) show(i);
        } else if (sameKind.empty()) {
            err_ << "  no " << expect.Kind << " event since " << since << '\n';
        } else {
            err_ << "  " << expect.Kind << " events since " << since << ":\n";
            for (uint64_t i : sameKind) show(i);
        }
        if (from > first) {
            err_ << "  (" << from - first << " older events since " << since
                 << " were dropped unseen: a run keeps the last " << options_.KeptEvents << ")\n";
        }
    }
    if (met && !options_.Json && Shown("expect")) {
        // The timeline says which event each expect took, so a reader can follow the checks.
        std::string& line = text_;
        AppendTime(line, platform::NowUs());
        line += "  expect   line ";
        AppendDecimal(line, static_cast<uint64_t>(command.Line));
        line += " met";
        if (expect.Negated) {
            line += ": no such " + expect.Kind + " event since " +
                    (windowLine_ == 0 ? std::string("the start") : "line " + std::to_string(windowLine_));
        } else {
            const FlatEvent& taken = Kept(matching.front());
            line += " by ";
            line += taken.Type;
            line += " at ";
            std::string at = FormatTime(taken.TimeUs);
            line.append(at, at.find_first_not_of(' '));
            line += ": ";
            AppendDisplayText(line, taken.Summary);
        }
        line += '\n';
        if (interactive_ || text_.size() >= kOutputBlock) DrainLocked();
    }
    if (met && !expect.Negated && !expect.Unordered) {
        window_ = matching.front() + 1;
        windowLine_ = command.Line;
        DropSeen();
    }
    return met;
}

bool Runner::Execute(const Command& command) {
    if (command.Kind == Op::Expect) {
        if (Check(command)) return true;
        if (options_.Ifr) DumpRecorder("expectation not met");
        failed_ = true;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        FlatEvent& flat = NewEvent();
        FlattenStep(platform::NowUs(), command.Line, command.Text, &flat);
        Publish(flat);
    }
    const std::vector<uint64_t>& n = command.Numbers;
    auto byte = [&n](size_t i) { return static_cast<uint8_t>(n[i]); };
    switch (command.Kind) {
    case Op::AcpiClear:
    case Op::AcpiChild:
    case Op::AcpiAnswer:
    case Op::AcpiRawAnswer: ApplyAcpi(command); break;
    case Op::Resources:
        defaultResources_ = command.DefaultResources;
        resources_ = command.Resources;
        break;
    case Op::BusInterface: acpi_->SetBusInterfacePresent(command.Word == "present"); break;
    case Op::ChipVariant: chip_->SetVariant(byte(0)); break;
    case Op::BusClock: chip_->SetBusClockHz(static_cast<uint32_t>(command.Numbers[0])); break;
    case Op::ChipReadyAfter: chip_->SetReadyAfter(static_cast<uint32_t>(n[0])); break;
    case Op::ChipMode: chip_->SetMode(static_cast<int>(n[0]), byte(1)); break;
    case Op::ChipStatus: chip_->SetStatus(static_cast<int>(n[0]), byte(1)); break;
    case Op::ChipPower: chip_->SetPower(static_cast<int>(n[0]), byte(1), byte(2)); break;
    case Op::Start: Start(); break;
    case Op::Stop: StopDevice(command.Line); break;
    case Op::Suspend: Suspend(command.Line); break;
    case Op::Resume: Resume(command.Line); break;
    case Op::QueryStop: host_->QueryStop(); break;
    case Op::PowerOn:
        firmware_->Restart();
        chip_->PowerOn();
        break;
    case Op::PowerDown:
        firmware_->Restart();
        chip_->PowerDown();
        break;
    case Op::Attach: firmware_->Attach(static_cast<int>(n[0]), command.Partner); break;
    case Op::Detach: firmware_->Detach(static_cast<int>(n[0])); break;
    case Op::Caps: firmware_->SetCaps(static_cast<int>(n[0]), command.Own, command.Pdos); break;
    case Op::Record:
        firmware_->InjectRecord({command.Bytes[0], command.Bytes[1], command.Bytes[2], command.Bytes[3]},
                                std::vector<uint8_t>(command.Bytes.begin() + 4, command.Bytes.end()));
        break;
    case Op::FwPortEvent:
        for (uint64_t port : n) firmware_->PostPortEvent(static_cast<int>(port));
        break;
    case Op::FwDelay: firmware_->SetReplyDelayUs(n[0] * 1000); break;
    case Op::FwMessageDelay: firmware_->SetMessageDelayUs(n[0] * 1000); break;
    case Op::FwBusyDoorbell: firmware_->SetDoorbellBusy(static_cast<uint32_t>(n[0])); break;
    case Op::FwSwap:
        firmware_->SetSwapPolicy(command.Word == "reject"   ? sim::SwapPolicy::Reject
                                 : command.Word == "ignore" ? sim::SwapPolicy::Ignore
                                                            : sim::SwapPolicy::Accept);
        break;
    case Op::FwPdFailed: firmware_->SetPdFailed(static_cast<int>(n[0]), command.On); break;
    case Op::FwManual: firmware_->SetManual(command.On); break;
    case Op::FwPortEventHold: firmware_->SetEventHold(command.On); break;
    case Op::FwPdStatusFlag:
        firmware_->SetPdStatusFlag(command.Word == "any" ? sim::PdStatusFlag::Any : sim::PdStatusFlag::Close);
        break;
    case Op::FwIgnore:
        firmware_->SetIgnoredCommand(command.On ? std::optional<uint8_t>(byte(0)) : std::nullopt);
        break;
    case Op::FwLate:
        firmware_->SetLateCommand(command.On ? std::optional<uint8_t>(byte(0)) : std::nullopt,
                                  command.On ? n[1] * 1000 : 0);
        break;
    case Op::UcmDataRole:
    case Op::UcmPowerRole: RequestRole(command); break;
    case Op::UcmFail:
        platform::FailCall(command.Word, static_cast<NTSTATUS>(n[0]), static_cast<uint32_t>(n[1]));
        break;
    case Op::Alert: chip_->RaiseAlert(byte(0)); break;
    case Op::Ioctl: SendIoctl(command.Ioctl); break;
    case Op::Fault: chip_->AddFault(command.Fault); break;
    case Op::FaultClear: chip_->ClearFaults(); break;
    case Op::Wait:
        if (options_.Threaded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(n[0]));
        } else {
            // Time passes with everything that happens in it, in order: firmware replies,
            // interrupts and the driver's timers.
            RunUntil(platform::NowUs() + n[0] * 1000);
        }
        break;
    case Op::Trace:
        shownFlags_ = static_cast<ULONG>(n[0]);
        shownLevel_ = static_cast<UCHAR>(n[1]);
        if (!options_.Ifr) platform::trace::Enable(TraceControlGuid, shownFlags_.load(), shownLevel_.load());
        break;
    case Op::Expect: break;
    }
    // Requests the command itself completed (a resume presents the held ones) come first.
    CollectCompletions();
    Settle(command.Line);
    if (!options_.BeforeCommand) ConsumeLogs();
    return true;
}

// The listeners have shown every transfer, firmware event, debug text, report and trace
// message as it came, so a run that nobody inspects between commands (the fault sweep does)
// lets the logs go after each command instead of holding them up to their caps.
void Runner::ConsumeLogs() {
    chip_->ClearLog();
    firmware_->ClearEvents();
    platform::debug::Clear();
    platform::ucm::ClearReports();
    platform::ucm::ClearRoleRequestResults();
    platform::trace::Clear();
}

int Runner::Run(CommandSource& commands) {
    Begin();
    size_t index = 0;
    ParseError error;
    while (const Command* command = commands.Next(&error)) {
        if (options_.BeforeCommand) options_.BeforeCommand(index, *this);
        ++index;
        if (failed_ || !Execute(*command) || failed_) break;
    }
    if (error.Line != 0) {
        // The text was checked whole before the run; it changed since.
        Note(error.Line, error.Message);
        failed_ = true;
    }
    if (!failed_ && options_.BeforeCommand) options_.BeforeCommand(index, *this);
    return End();
}

void Runner::Begin() {
    SetUp();
    if (!options_.Json) {
        std::lock_guard<std::mutex> guard(lock_);
        out_ << "# pdcsim " << name_ << " (" << (options_.Threaded ? "threaded" : "deterministic") << " mode)\n";
    }
}

int Runner::End() {
    TearDown();
    if (options_.Ifr) DumpRecorder("end of run");
    {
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
    if (!options_.Json) out_ << "# " << (ok ? "ok" : "FAILED") << ": " << events_ << " events\n";
    if (budget_) {
        if (options_.Json) {
            for (const BudgetRow& row : budget_->Rows()) out_ << BudgetJsonLine(row) << '\n';
        } else {
            out_ << budget_->Table();
        }
    }
    out_.flush();
    if (options_.Figures != nullptr) {
        options_.Figures->Events = events_;
        options_.Figures->MostKept = mostKept_;
        options_.Figures->Dropped = dropped_;
    }
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

struct Session::State {
    Runner Run;
    bool Finished = false;
    int Code = kExitOk;
    State(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err)
        : Run(std::move(name), options, out, err, options.BusClockHz, true) {}
};
Session::Session(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err)
    : state_(std::make_unique<State>(std::move(name), options, out, err)) {
    state_->Run.Begin();
}

Session::~Session() {
    if (!state_->Finished) Finish();
}

bool Session::Execute(const Command& command) { return state_->Run.Execute(command); }

void Session::Show(Event event) { state_->Run.Emit(event); }

void Session::Write(const std::string& text) { state_->Run.Write(text); }

int Session::Finish() {
    if (!state_->Finished) {
        state_->Finished = true;
        state_->Code = state_->Run.End();
    }
    return state_->Code;
}

const std::set<std::string>& ShownKinds() {
    static const std::set<std::string> kinds = {"i2c",   "ucm", "pnp",     "debug", "trace",
                                                "ioctl", "fw",  "request", "step",  "expect"};
    return kinds;
}

bool ParseKinds(std::string_view text, std::set<std::string>* kinds, std::string* error) {
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string kind(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (ShownKinds().count(kind) == 0) {
            *error = "unknown kind '" + kind + "' (i2c, ucm, pnp, debug, trace, ioctl, fw, request, step, expect)";
            return false;
        }
        kinds->insert(kind);
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

bool ParseTraceOption(std::string_view text, std::pair<ULONG, UCHAR>* trace, std::string* error) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        *error = "--trace takes FLAGS,LEVEL (e.g. controller+connector,verbose)";
        return false;
    }
    return ParseTraceFlags(text.substr(0, comma), &trace->first, error) &&
           ParseTraceLevel(text.substr(comma + 1), &trace->second, error);
}

int RunScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out, std::ostream& err) {
    uint32_t clock = options.BusClockHz;
    for (const Command& command : scenario.Commands) clock = LastBusClock(clock, command);
    Runner runner(scenario.Name, options, out, err, clock, false);
    ScenarioCommands commands(scenario);
    return runner.Run(commands);
}

int RunText(std::string_view text, const std::string& name, const RunOptions& options, std::ostream& out,
            std::ostream& err) {
    ParseError error;
    uint32_t clock = options.BusClockHz;
    ScenarioReader check(text);
    if (!CheckScenario(check, &error, [&clock](const Command& command) { clock = LastBusClock(clock, command); })) {
        err << name << ":" << error.Line << ": " << error.Message << '\n';
        return kExitUsage;
    }
    Runner runner(name, options, out, err, clock, false);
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
    if (file.bad()) {
        *problem = "pdcsim: cannot read '" + path + "'";
        return false;
    }
    return true;
}

int RunFile(const std::string& path, const RunOptions& options, std::ostream& out, std::ostream& err) {
    uint32_t clock = options.BusClockHz;
    if (!options.VcdPath.empty()) {
        std::ifstream file(path, std::ios::binary);
        ScenarioReader check(file);
        ParseError error;
        CheckScenario(check, &error, [&clock](const Command& command) { clock = LastBusClock(clock, command); });
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        err << "pdcsim: cannot read '" << path << "'\n";
        return kExitUsage;
    }
    Runner runner(path, options, out, err, clock, false);
    ScenarioReader reader(file);
    ReaderCommands commands(reader);
    return runner.Run(commands);
}

}  // namespace pdcsim
