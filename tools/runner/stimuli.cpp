// The stimuli: what each command does to the world, the device or the driver.
#include "tools/runner/run.h"

namespace pdcsim::run {

// I/O controls that went pending (the device was out of D0) are shown when they complete:
// the stand-in tells of each completion as it happens, and those told of since the last
// collection are shown in the order they were sent. Requests of others (a tool's, through
// the served device) are not the run's.
void Runner::CollectCompletions() {
    {
        // The lock covers only the swap. A completion told of while the loop below runs goes into
        // completed_ and waits for the next collection, and the thread that tells of it is not
        // held up by the showing.
        std::lock_guard<std::mutex> guard(completedLock_);
        if (completed_.empty()) return;
        collecting_.swap(completed_);
    }
    // Request ids grow in the order of sending, so with 5 sent before 7, a completion order of 7,
    // 5 is still shown as 5, 7.
    std::sort(collecting_.begin(), collecting_.end());
    for (uint64_t id : collecting_) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        std::optional<platform::pnp::IoResult> result = platform::pnp::Result(id);
        if (!result) continue;
        Emit(IoctlEvent(platform::NowUs(), it->second.Call, result->Status, result->Information, result->Output));
        // Each request has a handle of its own, opened in SendIoctl. It stays open until the
        // result is shown, and the entry goes last because the event and the close both read from
        // it.
        platform::pnp::CloseInterface(it->second.Handle);
        pending_.erase(it);
    }
    // Left empty here, the vector hands completed_ an empty list at the next swap, so no id is
    // collected twice.
    collecting_.clear();
}

void Runner::ApplyAcpi(const Command& command) {
    switch (command.Kind) {
    case Op::AcpiClear:
        if (command.Word == "all") {
            acpi_->ClearEntries();
        } else {
            std::vector<sim::AcpiEntry> entries = acpi_->Entries();
            // Without "all", the first entry stays and the children go: a device node with three
            // children shrinks to one entry. The size check matters for an empty table, where
            // resize(1) would add a blank entry.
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
            // With only the device node present the first child gets 0; with the node and two
            // children the next one gets 2. An empty table is handled apart because 0 - 1 would
            // wrap around.
            auto order = static_cast<uint8_t>(entries == 0 ? 0 : entries - 1);
            // A buffer given whole wins over token and position, and an explicit position wins
            // over the order.
            entry.Pld = child.Pld ? *child.Pld : sim::PldBuffer(child.Token, child.Position.value_or(order));
        }
        // The reported length, signature, count and type are taken as given, independent of the
        // buffer above, so an entry can describe its data wrongly on purpose. They are set even
        // when the child has no buffer.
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
        // The words differ from one another, so at most one row applies; a word that matches no
        // row leaves the current answer in place.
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
        // The argument of value_or is evaluated even when the item has an Id, so connection counts
        // every connection item but no interrupt. For a connection, an interrupt, a connection
        // with its own Id and another plain connection, the plain ones get default ids 0 and 2.
        CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor =
            item.Interrupt ? platform::pnp::InterruptResource(item.Vector.value_or(sim::kDefaultInterruptVector))
                           : platform::pnp::ConnectionResource(item.Id.value_or(sim::DefaultConnectionId(connection++)),
                                                               item.Class, item.Type);
        // Both lists grow together, so the same index in Raw and Translated describes the same
        // resource.
        set.Raw.push_back(platform::pnp::RawResource(descriptor));
        set.Translated.push_back(descriptor);
    }
    return set;
}

// Load, add and start build on one another, and each returns early on failure. An existing host is
// not loaded again and an existing device is not added again, so a later start goes straight to
// the host's Start.
void Runner::Start() {
    if (host_ == nullptr) {
        // A fresh load: the driver's own state starts from its load-time values.
        DriverStateInitialize();
        host_ = std::make_unique<platform::pnp::Host>();
        // Set before the load, so that the callbacks of the load itself are shown too.
        host_->SetListener([this](const platform::pnp::CallbackRecord& record) { Emit(CallbackEvent(record)); });
        // The callback events show why a load, an add or a start failed.
        if (!NT_SUCCESS(host_->LoadDriver(DriverEntry))) return;
    }
    if (host_->Device() == nullptr && !NT_SUCCESS(host_->AddDevice(acpi_.get()))) return;
    started_ = NT_SUCCESS(host_->Start(Resources()));
}

// Needs a host. The driver settles after the unload while the host still exists, so work left over
// runs before the host is destroyed. With host_ null again, the next Start makes a fresh load.
void Runner::StopDevice(int line) {
    host_->Remove();
    host_->Unload();
    Settle(line);
    host_.reset();
    started_ = false;
}

// Needs a host. started_ stays true through a suspend: that is how Resume tells a suspended device
// from one that was not started.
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
        // Nothing was submitted, so there is no pending entry and no handle to close.
        return;
    }
    uint64_t id = platform::pnp::Submit(handle, call.Code, call.Input.data(), call.Input.size(), call.OutputLength);
    // A request can complete inside Submit, before this entry exists. Its id then waits in
    // completed_, and the collection must come after the emplace, or the id would be taken for
    // somebody else's and dropped.
    pending_.emplace(id, Pending{handle, call});
    CollectCompletions();
}

// A role request goes to the connector of the port: the connectors are created in discovery
// order, so the port index is the position among them.
void Runner::RequestRole(const Command& command) {
    const auto port = static_cast<size_t>(command.Numbers[0]);
    std::vector<platform::ucm::ConnectorInfo> connectors = platform::ucm::Connectors();
    // A port without a connector only leaves a note; the command still counts as run and the
    // scenario goes on.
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

bool Runner::Execute(const Command& command) {
    // An expectation changes nothing in the world, so it gets no step event and no settling: it
    // judges what the commands before it left behind.
    if (command.Kind == Op::Expect) {
        if (Check(command)) return true;
        if (options_.Ifr) DumpRecorder("expectation not met");
        failed_ = true;
        return false;
    }
    {
        // The guard ends with this block because the command's own events need the same lock, and
        // so does Settle in threaded mode. Publishing the step before the command acts numbers it
        // ahead of the events the command causes.
        std::lock_guard<std::mutex> guard(lock_);
        FlatEvent& flat = NewEvent();
        FlattenStep(platform::NowUs(), command.Line, command.Text, &flat);
        Publish(flat);
        if (IsStimulus(command.Kind)) {
            lastStimulus_ = lastStep_;
            lastStimulusLine_ = command.Line;
            stimulusSeen_ = true;
        }
    }
    const std::vector<uint64_t>& n = command.Numbers;
    // Keeps the low eight bits: 300 would become 44.
    auto byte = [&n](size_t i) { return static_cast<uint8_t>(n[i]); };
    switch (command.Kind) {
    case Op::AcpiClear:
    case Op::AcpiChild:
    case Op::AcpiAnswer:
    case Op::AcpiRawAnswer: ApplyAcpi(command); break;
    case Op::Resources:
        // Takes effect when Start next builds the resource set; a device already started is not
        // touched here.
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
        // The first four bytes go in as a group of their own and the rest as the payload: six
        // bytes give a payload of two. At least four must be present.
        firmware_->InjectRecord({command.Bytes[0], command.Bytes[1], command.Bytes[2], command.Bytes[3]},
                                std::vector<uint8_t>(command.Bytes.begin() + 4, command.Bytes.end()));
        break;
    case Op::FwPortEvent:
        // One post per number, in the order given, so a port listed twice is posted twice.
        for (uint64_t port : n) firmware_->PostPortEvent(static_cast<int>(port));
        break;
    // Scenario numbers are milliseconds and the firmware counts microseconds: 5 becomes 5000.
    case Op::FwDelay: firmware_->SetReplyDelayUs(n[0] * 1000); break;
    case Op::FwMessageDelay: firmware_->SetMessageDelayUs(n[0] * 1000); break;
    case Op::FwBusyDoorbell: firmware_->SetDoorbellBusy(static_cast<uint32_t>(n[0])); break;
    case Op::FwSwap:
        // Any word other than these two means accept.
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
        // When switched off, the number is not read, so the list may be empty.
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
        // Threaded mode sleeps in real time while the other threads work. In deterministic mode a
        // wait of 20 runs the loop up to a mark 20000 us ahead, or until RunUntil reaches its
        // event limit.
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
        // With the recorder on, the provider stays enabled for everything, and only the shown
        // flags and level change.
        if (!options_.Ifr) platform::trace::Enable(TraceControlGuid, shownFlags_.load(), shownLevel_.load());
        break;
    case Op::Expect: break;
    }
    // Requests the command itself completed (a resume presents the held ones) come first.
    CollectCompletions();
    // Settle collects completions again at its end, for requests that finished only while the
    // driver settled.
    Settle(command.Line);
    if (!options_.BeforeCommand) ConsumeLogs();
    // True even when settling timed out: that marks the run as failed through failed_, but the
    // following commands still run.
    return true;
}

}  // namespace pdcsim::run
