#include "tools/lib/runner.h"

#include <array>
#include <atomic>
#include <chrono>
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

class Runner : public RunControl {
public:
    Runner(const Scenario& scenario, const RunOptions& options, std::ostream& out, std::ostream& err)
        : scenario_(scenario), options_(options), out_(out), err_(err) {}

    int Run();
    // Run in parts, for a session: Begin, then Execute per command, then End.
    void Begin();
    int End();
    void Emit(Event event);
    void Write(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        out_ << text << std::flush;
    }

    // Runs one command; false ends the scenario (an expectation was not met).
    bool Execute(const Command& command) override;
    sim::Chip& Chip() override { return *chip_; }
    sim::Firmware& Firmware() override { return *firmware_; }
    bool Running() const override { return started_ && host_ != nullptr && host_->InD0(); }
    bool DevicePresent() const override { return host_ != nullptr; }

private:
    void SetUp();
    void TearDown();
    bool Shown(const std::string& kind) const;
    void OnTrace(const platform::trace::Message& message);
    void DumpRecorder(const char* why);
    void WriteFiles();
    void Note(int line, const std::string& message);

    void Settle(int line);
    void CollectCompletions();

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

    const Scenario& scenario_;
    RunOptions options_;
    std::ostream& out_;
    std::ostream& err_;

    std::mutex lock_;  // events_ and the output streams; listeners run on the stand-in's threads
    std::vector<Event> events_;
    size_t window_ = 0;   // the first event the next expectation may take
    int windowLine_ = 0;  // line of the expectation that took the event before it (0: none)
    size_t lastStep_ = 0;  // the step event of the last command run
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

    // Trace enable state the run shows; with --ifr the provider is enabled for everything so
    // that each recorded message gets its time, and this state decides what is shown.
    std::atomic<ULONG> shownFlags_{0};  // read on the driver's threads
    std::atomic<UCHAR> shownLevel_{0};
    std::vector<TracedMessage> traced_;
    std::vector<sim::Transfer> transfers_;  // for the waveforms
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
    out_.flush();
    std::vector<RecorderLine> lines = ReadRecorder(traced_);
    if (options_.Json) {
        for (const RecorderLine& line : lines) out_ << JsonLine(RecorderEvent(line, why)) << '\n';
    } else {
        out_ << FormatRecorder(lines, why);
    }
    out_.flush();
}

void Runner::WriteFiles() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!options_.VcdPath.empty()) {
        std::array<uint8_t, sim::kTargets> addresses{};
        for (int t = 0; t < sim::kTargets; ++t) addresses[t] = chip_->BusAddress(t);
        if (!WriteVcd(options_.VcdPath, transfers_, addresses, chip_->BusClockHz())) {
            err_ << "pdcsim: cannot write '" << options_.VcdPath << "'\n";
            failed_ = true;
        }
    }
    if (!options_.HtmlPath.empty() && !WriteHtml(options_.HtmlPath, scenario_.Name, events_)) {
        err_ << "pdcsim: cannot write '" << options_.HtmlPath << "'\n";
        failed_ = true;
    }
}

void Runner::Emit(Event event) {
    const bool finding = event.Type == "verifier";
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (finding) ++violations_;
        if (event.Type == "step") lastStep_ = events_.size();
        if (Shown(event.Type)) out_ << (options_.Json ? JsonLine(event) : TimelineLine(event)) << '\n';
        events_.push_back(std::move(event));
    }
    if (finding && options_.Ifr) DumpRecorder("verifier finding");
}

void Runner::Note(int line, const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    out_.flush();
    err_ << scenario_.Name << ":" << line << ": " << message << '\n';
}

void Runner::SetUp() {
    platform::Reset(options_.Threaded ? platform::RunMode::Threaded : platform::RunMode::Deterministic);
    platform::SetVerifierHandler([this](const std::string& message) { Emit(VerifierEvent(platform::NowUs(), message)); });
    platform::debug::SetListener([this](const platform::debug::Text& text) { Emit(DebugEvent(text)); });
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
    platform::ucm::SetReportListener([this](const platform::ucm::Report& report) { Emit(ReportEvent(report)); });

    chip_ = std::make_unique<sim::Chip>();
    chip_->SetBusClockHz(options_.BusClockHz);
    platform::SetFastBus(options_.FastBus);
    if (options_.Stats) budget_ = std::make_unique<BusBudget>();
    chip_->SetTransferListener([this](const sim::Transfer& transfer) {
        if (budget_) budget_->OnTransfer(transfer, platform::CurrentStimulus(), chip_->BusClockHz());
        if (!options_.VcdPath.empty()) {
            std::lock_guard<std::mutex> guard(lock_);
            transfers_.push_back(transfer);
        }
        Emit(TransferEvent(transfer, chip_->BusAddress(transfer.Target)));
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
    platform::ucm::SetRoleRequestListener(
        [this](const platform::ucm::RoleRequestResult& result) { Emit(RequestEvent(result)); });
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
                now = events_.size();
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
            if (ran <= 1) break;  // the mark alone: nothing was due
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
    auto reached = std::make_shared<bool>(false);
    platform::ScheduleAt(us, [reached] { *reached = true; });
    size_t ran = 0;
    while (!*reached && ran < kSettleEvents && platform::RunOnce()) ++ran;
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
// same events and takes none.
bool Runner::Check(const Command& command) {
    std::lock_guard<std::mutex> guard(lock_);
    const Expectation& expect = command.Expect;
    std::vector<size_t> matching;
    std::vector<const Event*> sameKind;
    // "expect unordered" looks at everything since the step of the last command, wherever the
    // other expects stand: for events that real threads may deliver in either order.
    const size_t first = expect.Unordered ? lastStep_ : window_;
    for (size_t i = first; i < events_.size(); ++i) {
        if (Matches(expect, events_[i])) matching.push_back(i);
        if (events_[i].Type == expect.Kind) sameKind.push_back(&events_[i]);
    }
    const bool met = expect.Negated ? matching.empty() : !matching.empty();
    if (!met) {
        out_.flush();
        std::string since = expect.Unordered ? "the step of the last command"
                            : windowLine_ == 0 ? "the start"
                                               : "the event taken at line " + std::to_string(windowLine_);
        err_ << scenario_.Name << ":" << command.Line << ": expectation not met: " << command.Text << '\n';
        if (expect.Negated) {
            err_ << "  matching events since " << since << ":\n";
            for (size_t i : matching) err_ << "    " << TimelineLine(events_[i]) << '\n';
        } else if (sameKind.empty()) {
            err_ << "  no " << expect.Kind << " event since " << since << '\n';
        } else {
            err_ << "  " << expect.Kind << " events since " << since << ":\n";
            for (const Event* event : sameKind) err_ << "    " << TimelineLine(*event) << '\n';
        }
    }
    if (met && !options_.Json && Shown("expect")) {
        // The timeline says which event each expect took, so a reader can follow the checks.
        std::string line = FormatTime(platform::NowUs()) + "  expect   line " + std::to_string(command.Line) + " met";
        if (expect.Negated) {
            line += ": no such " + expect.Kind + " event since " +
                    (windowLine_ == 0 ? std::string("the start") : "line " + std::to_string(windowLine_));
        } else {
            const Event& taken = events_[matching.front()];
            std::string at = FormatTime(taken.TimeUs);
            at.erase(0, at.find_first_not_of(' '));
            line += " by " + taken.Type + " at " + at + ": " + DisplayText(taken.Summary);
        }
        out_ << line << '\n';
    }
    if (met && !expect.Negated && !expect.Unordered) {
        window_ = matching.front() + 1;
        windowLine_ = command.Line;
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
    Emit(StepEvent(platform::NowUs(), command.Line, command.Text));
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
    case Op::FwPortEvent: firmware_->PostPortEvent(static_cast<int>(n[0])); break;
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
    return true;
}

int Runner::Run() {
    Begin();
    for (size_t i = 0; i < scenario_.Commands.size(); ++i) {
        if (options_.BeforeCommand) options_.BeforeCommand(i, *this);
        if (failed_ || !Execute(scenario_.Commands[i]) || failed_) break;
    }
    if (!failed_ && options_.BeforeCommand) options_.BeforeCommand(scenario_.Commands.size(), *this);
    return End();
}

void Runner::Begin() {
    SetUp();
    if (!options_.Json) {
        std::lock_guard<std::mutex> guard(lock_);
        out_ << "# pdcsim " << scenario_.Name << " (" << (options_.Threaded ? "threaded" : "deterministic")
             << " mode)\n";
    }
}

int Runner::End() {
    TearDown();
    if (options_.Ifr) DumpRecorder("end of run");
    WriteFiles();
    chip_.reset();
    bool ok = !failed_ && violations_ == 0;
    if (violations_ != 0) {
        std::lock_guard<std::mutex> guard(lock_);
        out_.flush();
        err_ << scenario_.Name << ": the verifier found " << violations_ << " misuse(s)\n";
    }
    if (!options_.Json) {
        std::lock_guard<std::mutex> guard(lock_);
        out_ << "# " << (ok ? "ok" : "FAILED") << ": " << events_.size() << " events\n";
    }
    if (budget_) {
        std::lock_guard<std::mutex> guard(lock_);
        if (options_.Json) {
            for (const BudgetRow& row : budget_->Rows()) out_ << BudgetJsonLine(row) << '\n';
        } else {
            out_ << budget_->Table();
        }
    }
    out_.flush();
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

struct Session::State {
    Scenario Commands;  // empty: the commands come one at a time
    Runner Run;
    bool Finished = false;
    int Code = kExitOk;
    State(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err)
        : Commands{std::move(name), {}}, Run(Commands, options, out, err) {}
};

Session::Session(std::string name, const RunOptions& options, std::ostream& out, std::ostream& err)
    : state_(std::make_unique<State>(std::move(name), options, out, err)) {
    state_->Run.Begin();
}

Session::~Session() {
    if (!state_->Finished) Finish();
}

bool Session::Execute(const Command& command) { return state_->Run.Execute(command); }

void Session::Show(Event event) { state_->Run.Emit(std::move(event)); }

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
    Runner runner(scenario, options, out, err);
    return runner.Run();
}

int RunText(std::string_view text, const std::string& name, const RunOptions& options, std::ostream& out,
            std::ostream& err) {
    ParseError error;
    std::optional<Scenario> scenario = ParseScenario(text, name, &error);
    if (!scenario) {
        err << name << ":" << error.Line << ": " << error.Message << '\n';
        return kExitUsage;
    }
    return RunScenario(*scenario, options, out, err);
}

}  // namespace pdcsim
