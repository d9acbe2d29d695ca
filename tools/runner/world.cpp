// The simulated world of a run: the stand-in, the chip, its firmware and the ACPI namespace,
// with the listeners that turn what they do into events.
#include "tools/runner/run.h"

namespace pdcsim::run {

// Works from the outside in: the platform is reset first, its listeners go in next, and the chip
// and its firmware follow. The listeners capture this and use members such as chip_ and budget_,
// so the Runner must live until TearDown has taken them out again.
void Runner::SetUp() {
    platform::Reset(options_.Threaded ? platform::RunMode::Threaded : platform::RunMode::Deterministic);
    platform::SetVerifierHandler([this](const std::string& message) { Emit(VerifierEvent(platform::NowUs(), message)); });
    // The new event is filled and published within one hold of lock_, so a transfer arriving on
    // another thread cannot slip in between the two steps.
    platform::debug::SetListener([this](const platform::debug::Text& text) {
        std::lock_guard<std::mutex> guard(lock_);
        FlatEvent& flat = NewEvent();
        FlattenDebug(text, &flat);
        Publish(flat);
    });
    platform::trace::SetListener([this](const platform::trace::Message& message) { OnTrace(message); });
    // The shown flags and level are set before tracing is enabled, since the enable call further
    // down reads them back.
    if (options_.Trace) {
        shownFlags_ = options_.Trace->first;
        shownLevel_ = options_.Trace->second;
    }
    // With Ifr the provider is opened to all 32 flags and level 0xFF, whatever Trace asks for;
    // shownFlags_ and shownLevel_ still hold the narrower pair from Trace.
    if (options_.Ifr) {
        TraceRecorderClear();
        platform::trace::Enable(TraceControlGuid, 0xFFFFFFFF, 0xFF);
    } else if (options_.Trace) {
        platform::trace::Enable(TraceControlGuid, shownFlags_.load(), shownLevel_.load());
    }
    // The option's hook sees the report before it becomes an event, and it runs on the reporting
    // thread without lock_ taken here.
    platform::ucm::SetReportListener([this](const platform::ucm::Report& report) {
        if (options_.OnReport) options_.OnReport(report);
        Emit(ReportEvent(report));
    });

    chip_ = std::make_unique<sim::Chip>();
    chip_->SetBusClockHz(options_.BusClockHz);
    platform::SetFastBus(options_.FastBus);
    // Stays null without Stats, which is why both chip listeners test budget_ before they use it.
    if (options_.Stats) budget_ = std::make_unique<BusBudget>();
    if (vcdFile_.is_open()) {
        std::array<uint8_t, sim::kTargets> addresses{};
        for (int t = 0; t < sim::kTargets; ++t) addresses[t] = chip_->BusAddress(t);
        vcd_ = std::make_unique<VcdStream>(vcdFile_, addresses, vcdClocks_);
    }
    if (htmlFile_.is_open()) {
        html_ = std::make_unique<HtmlStream>(htmlFile_, name_);
    }
    // The waveform entry and the event are written under the same hold of lock_, so both outputs
    // list the transfers in the same order, on real threads too.
    chip_->SetTransferListener([this](const sim::Transfer& transfer) {
        if (budget_) budget_->OnTransfer(transfer, platform::CurrentStimulus(), chip_->BusClockHz());
        const uint8_t address = chip_->BusAddress(transfer.Target);
        std::lock_guard<std::mutex> guard(lock_);
        if (vcd_) vcd_->Add(transfer);
        FlatEvent& flat = NewEvent();
        FlattenTransfer(transfer, address, &flat);
        Publish(flat);
    });
    // The transfer listener is already in place here, so transfers are shown from the moment the
    // chip is attached.
    chip_->Attach();
    firmware_ = std::make_unique<sim::Firmware>(*chip_);
    // A record or message is shown together with the first byte of the latest command. After
    // command 12 00 02 ... lastCommand_ is 0x12, and the record that follows is emitted with 0x12.
    // The byte is copied under lock_, and the guard is gone before Emit runs.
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
    platform::pnp::SetCompletionListener([this](uint64_t id) {
        std::lock_guard<std::mutex> guard(completedLock_);
        completed_.push_back(id);
    });
    acpi_ = std::make_unique<sim::AcpiNamespace>();
}

// Stops the device while the listeners still work, so that the events of its removal are shown,
// then checks for leftovers, and after that takes the world apart.
void Runner::TearDown() {
    if (host_ != nullptr) {
        Emit(StepEvent(platform::NowUs(), 0, "stop (end of scenario)"));
        StopDevice(0);
    }
    // Removed before the pending handles are closed, so a completion caused by closing them adds
    // no id to completed_.
    platform::pnp::SetCompletionListener(nullptr);
    for (const auto& [id, pending] : pending_) platform::pnp::CloseInterface(pending.Handle);
    pending_.clear();
    // Counted after the device is stopped and the handles are closed, but before the verifier
    // handler is replaced, so a leftover object still counts as a finding of this run.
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
    // The handler installed just above captures nothing, so a message raised during this reset
    // does not reach the Runner.
    platform::Reset(platform::RunMode::Deterministic);
    // The firmware was built on *chip_, so it is destroyed while the chip still exists.
    firmware_.reset();
    acpi_.reset();
}

// The listeners have shown every transfer, firmware event, debug text, report and trace
// message as it came, so a run that nobody inspects between commands (the fault sweep does)
// lets the logs go after each command instead of holding them up to their caps.
void Runner::ConsumeLogs() {
    // Needs both chip_ and firmware_, so it may be called only between SetUp and TearDown, which
    // resets firmware_.
    chip_->ClearLog();
    firmware_->ClearEvents();
    platform::debug::Clear();
    platform::ucm::ClearReports();
    platform::ucm::ClearRoleRequestResults();
    platform::trace::Clear();
}

}  // namespace pdcsim::run
