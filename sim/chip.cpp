/*
 * Serves every I2C transaction on the simulated chip under one mutex and puts off everything that
 * leaves the chip until that mutex is free. The connection ports funnel reads and writes into
 * Transact, which looks at power, fault rules and size, then changes the registers, logs the
 * transfer and fills an After record for Finish to act on. Setters and chip events work on the
 * same register files under the same lock. The alert and variant registers also have atomic
 * mirrors, which must be stored with every change because Alert and Variant answer from them
 * without the lock. Attach hands out pointers to members, so Detach has to run before the object
 * goes, which the destructor sees to.
 */
#include "sim/chip.h"

#include <algorithm>
#include <utility>

#include "platform/runtime.h"

namespace sim {

namespace {

// The pack expansion builds port 0, port 1 and so on in place, because the ports have no default
// constructor to fill an array with first. The port type comes in as a template argument since it
// is private to Chip and cannot be named here.
template <class T, size_t... I>
std::array<T, sizeof...(I)> MakeConnections(auto* chip, std::index_sequence<I...>) {
    return {T(chip, static_cast<int>(I))...};
}

bool ValidTarget(int target) { return target >= 0 && target < kTargets; }

// Any port other than 1 counts as port 0, so the result can index the register files without a
// check.
int PortTarget(int port) { return port == 1 ? 1 : 0; }

}  // namespace

Chip::Chip(ChipConfig config)
    : config_(config),
      connections_(MakeConnections<ConnectionPort>(this, std::make_index_sequence<kTargets>())),
      line_(this) {
    regs_[reg::kTargetAlert][reg::kVariant] = config_.Variant;
    // The register was written directly, past MirrorLocked, so its mirror is stored by hand. The
    // alert register and its mirror already agree at 0.
    variant_.store(config_.Variant);
    regs_[reg::kTargetPort0][reg::kFirmwareInfo] = config_.FirmwareInfo;
    regs_[0][reg::kMode] = config_.Mode[0];
    regs_[1][reg::kMode] = config_.Mode[1];
    regs_[reg::kTargetPort0][reg::kReady] = 0x00;
    // With 2 here, the first two bus reads of the ready register answer 0xFF and the third gets
    // the stored 0x00.
    readyCountdown_ = config_.ReadyAfterReads;
}

Chip::~Chip() { Detach(); }

void Chip::Attach(const std::array<uint64_t, kTargets>& ids, ULONG vector) {
    // Must come before ids_ and vector_ are overwritten: they are the only record of what an
    // earlier Attach registered.
    Detach();
    ids_ = ids;
    vector_ = vector;
    for (int i = 0; i < kTargets; ++i) platform::RegisterI2cConnection(ids_[i], &connections_[i]);
    platform::RegisterInterruptLine(vector_, &line_);
    attached_ = true;
}

void Chip::Attach() {
    std::array<uint64_t, kTargets> ids{};
    for (int i = 0; i < kTargets; ++i) ids[i] = DefaultConnectionId(i);
    Attach(ids, kDefaultInterruptVector);
}

void Chip::Detach() {
    // Makes a second call harmless, so Attach and the destructor can call this without knowing the
    // state.
    if (!attached_) return;
    for (uint64_t id : ids_) platform::UnregisterI2cConnection(id);
    platform::RegisterInterruptLine(vector_, nullptr);
    attached_ = false;
}

// Unlike the register accessors, a bad target throws std::out_of_range here; a negative one turns
// into a huge index and throws as well.
platform::I2cDevice& Chip::Connection(int target) { return connections_.at(static_cast<size_t>(target)); }

platform::InterruptLine& Chip::Line() { return line_; }

// ---- Registers -------------------------------------------------------------------------------

// A target outside 0 to 7 reads as 0 and ignores writes.
uint8_t Chip::Reg(int target, uint8_t reg) const {
    if (!ValidTarget(target)) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    return regs_[static_cast<size_t>(target)][reg];
}

// Stores the plain value, without the bus behaviour: writing 0x80 to the alert register here sets
// it to 0x80, while the same write over the bus clears that bit. The line's listener is not
// called.
void Chip::SetReg(int target, uint8_t reg, uint8_t value) {
    if (!ValidTarget(target)) return;
    std::lock_guard<std::mutex> guard(lock_);
    regs_[static_cast<size_t>(target)][reg] = value;
    if (target == reg::kTargetAlert) MirrorLocked();
}

void Chip::MirrorLocked() {
    alert_.store(regs_[reg::kTargetAlert][reg::kAlert]);
    variant_.store(regs_[reg::kTargetAlert][reg::kVariant]);
}

uint8_t Chip::Variant() const { return variant_.load(); }

// Bypasses ReadByteLocked, so looking at the ready register this way neither counts as a read nor
// uses up its countdown.
void Chip::Regs(int target, uint8_t first, std::span<uint8_t> out) const {
    if (!ValidTarget(target)) {
        std::fill(out.begin(), out.end(), uint8_t{0});
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const auto& file = regs_[static_cast<size_t>(target)];
    // The cast wraps the address: four bytes from 0xFE come from 0xFE, 0xFF, 0x00 and 0x01.
    for (size_t i = 0; i < out.size(); ++i) out[i] = file[static_cast<uint8_t>(first + i)];
}

void Chip::SetRegs(int target, uint8_t first, std::span<const uint8_t> values) {
    if (!ValidTarget(target)) return;
    std::lock_guard<std::mutex> guard(lock_);
    auto& file = regs_[static_cast<size_t>(target)];
    for (size_t i = 0; i < values.size(); ++i) file[static_cast<uint8_t>(first + i)] = values[i];
    // A wrapping range may touch either mirrored register, so both mirrors are refreshed whatever
    // the range was.
    if (target == reg::kTargetAlert) MirrorLocked();
}

void Chip::SetVariant(uint8_t variant) { SetReg(reg::kTargetAlert, reg::kVariant, variant); }

void Chip::SetReadyAfter(uint32_t reads) {
    std::lock_guard<std::mutex> guard(lock_);
    // Kept in the configuration too, because PowerOn reloads the countdown from there.
    config_.ReadyAfterReads = reads;
    readyCountdown_ = reads;
}

void Chip::SetMode(int port, uint8_t mode) { SetReg(PortTarget(port), reg::kMode, mode); }

void Chip::SetStatus(int port, uint8_t status) { SetReg(PortTarget(port), reg::kStatus, status); }

void Chip::SetPower(int port, uint8_t voltage, uint8_t current) {
    // One lock for both values, so that no bus read finds the new voltage beside the old current.
    std::lock_guard<std::mutex> guard(lock_);
    auto& power = regs_[static_cast<size_t>(reg::kTargetPower0 + PortTarget(port))];
    power[reg::kVoltage] = voltage;
    power[reg::kCurrent] = current;
}

// ---- Chip events -----------------------------------------------------------------------------

void Chip::PowerOn() {
    LineListener line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only the ready state starts afresh; the other registers, the log and the fault rules
        // keep what they held.
        readyCountdown_ = config_.ReadyAfterReads;
        readyReads_ = 0;
        regs_[reg::kTargetPort0][reg::kReady] = 0x00;
        if (RaiseAlertLocked(reg::kAlertPowerOn)) line = listener_;
    }
    NotifyLine(line);
}

void Chip::PowerDown() { RaiseAlert(reg::kAlertPowerDown); }

void Chip::RaiseAlert(uint8_t bits) {
    LineListener line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (RaiseAlertLocked(bits)) line = listener_;
    }
    NotifyLine(line);
}

void Chip::PortStatusChanged(int port, uint8_t status) {
    LineListener line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stored before the alert bit is raised, so a listener that reads the status finds the new
        // value.
        regs_[static_cast<size_t>(PortTarget(port))][reg::kStatus] = status;
        if (RaiseAlertLocked(port == 1 ? reg::kAlertPort1Status : reg::kAlertPort0Status)) line = listener_;
    }
    NotifyLine(line);
}

uint8_t Chip::Alert() const { return alert_.load(); }

// Returns whether a bit was newly set, which decides if the line's listener is told. Raising 0x30
// over 0x10 gives 0x30 and true; raising 0x30 again gives false, so bits still unacknowledged
// cause no second call.
bool Chip::RaiseAlertLocked(uint8_t bits) {
    uint8_t& alert = regs_[reg::kTargetAlert][reg::kAlert];
    uint8_t before = alert;
    alert = static_cast<uint8_t>(alert | bits);
    alert_.store(alert);
    return alert != before;
}

// The listener was taken under the lock that raised the alert, so that telling the line costs
// no second lock; it is called outside the lock.
void Chip::NotifyLine(const LineListener& line) {
    if (line && *line) (*line)();
}

// ---- Observations ----------------------------------------------------------------------------

const std::vector<Transfer>& Chip::Log() const { return log_.Entries(); }

void Chip::ClearLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.Clear();
}

uint64_t Chip::LogDropped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_.Dropped();
}

// Finds a register's values inside longer writes as well: data {1, 2} written from 0x19 yields 2
// for register 0x1A. Values set through SetReg are not logged and so do not appear, nor do entries
// the log has dropped.
std::vector<uint8_t> Chip::WritesTo(int target, uint8_t reg) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint8_t> values;
    for (const Transfer& t : log_.Entries()) {
        if (t.Read || t.Target != target || t.Status != STATUS_SUCCESS) continue;
        for (size_t i = 0; i < t.Data.size(); ++i)
            if (static_cast<uint8_t>(t.Register + i) == reg) values.push_back(t.Data[i]);
    }
    return values;
}

std::vector<uint8_t> Chip::RoleControlWrites(int port) const { return WritesTo(PortTarget(port), reg::kRoleControl); }

std::vector<uint8_t> Chip::CommandWrites(int port) const { return WritesTo(PortTarget(port), reg::kCommand); }

uint32_t Chip::ReadyReads() const {
    std::lock_guard<std::mutex> guard(lock_);
    return readyReads_;
}

// ---- Faults, bus and hook --------------------------------------------------------------------

void Chip::AddFault(FaultRule rule) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.Add(rule);
}

void Chip::ClearFaults() {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.Clear();
}

uint64_t Chip::Transactions() const {
    std::lock_guard<std::mutex> guard(lock_);
    return faults_.Seen();
}

uint64_t Chip::FaultsApplied() const {
    std::lock_guard<std::mutex> guard(lock_);
    return faultsApplied_;
}

bool Chip::TargetPowered(int target) const {
    std::lock_guard<std::mutex> guard(lock_);
    return !unpowered_[static_cast<size_t>(target) % kTargets];
}

uint64_t Chip::RefusedUnpowered() const {
    std::lock_guard<std::mutex> guard(lock_);
    return refusedUnpowered_;
}

void Chip::SetBusClockHz(uint32_t hz) {
    std::lock_guard<std::mutex> guard(lock_);
    config_.BusClockHz = hz;
}

uint32_t Chip::BusClockHz() const {
    std::lock_guard<std::mutex> guard(lock_);
    return config_.BusClockHz;
}

void Chip::SetWriteHook(WriteHook hook) {
    std::lock_guard<std::mutex> guard(lock_);
    // An empty function becomes a null pointer. A transaction that took the old pointer before
    // this swap still calls the old hook, possibly after this method has returned.
    writeHook_ = hook ? std::make_shared<const WriteHook>(std::move(hook)) : nullptr;
}

void Chip::SetReadHook(ReadHook hook) {
    std::lock_guard<std::mutex> guard(lock_);
    readHook_ = hook ? std::make_shared<const ReadHook>(std::move(hook)) : nullptr;
}

void Chip::SetTransferListener(std::function<void(const Transfer&)> listener) {
    std::lock_guard<std::mutex> guard(lock_);
    transferListener_ = listener ? std::make_shared<const TransferListener>(std::move(listener)) : nullptr;
}

// ---- Transactions ----------------------------------------------------------------------------

uint8_t Chip::ReadByteLocked(int target, uint8_t reg) {
    if (target == reg::kTargetPort0 && reg == reg::kReady) {
        // Counts every byte served from this register, the not-yet answers included, also when a
        // longer read merely passes over it.
        ++readyReads_;
        if (readyCountdown_ > 0) {
            --readyCountdown_;
            return reg::kReadyNotYet;
        }
    }
    return regs_[static_cast<size_t>(target)][reg];
}

void Chip::WriteByteLocked(int target, uint8_t reg, uint8_t value, bool* alertChanged) {
    uint8_t& cell = regs_[static_cast<size_t>(target)][reg];
    if (target == reg::kTargetAlert && reg == reg::kAlert) {
        // Write one to clear: the bits written are the bits acknowledged.
        uint8_t before = cell;
        // With 0x92 pending, writing 0x80 leaves 0x12. Writing 0, or bits that are not set,
        // changes nothing and leaves the flag alone.
        cell = static_cast<uint8_t>(cell & ~value);
        alert_.store(cell);
        if (cell != before) *alertChanged = true;
        return;
    }
    cell = value;
    if (target == reg::kTargetAlert && reg == reg::kVariant) variant_.store(value);
}

// The first byte of write is the register address and the rest is data, so {0x23, 0x05} stores
// 0x05 at 0x23. The target is not checked here, because the ports are built with valid ones only.
platform::I2cOutcome Chip::Transact(int target, std::span<const uint8_t> write, std::span<uint8_t> read, bool isRead) {
    // A transaction needs its register byte; without one the chip refuses the first byte.
    if (write.empty()) return {platform::I2cAnswer::Nak, 0};
    platform::I2cOutcome outcome;
    After after;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const uint8_t first = write[0];
        const uint32_t hz = config_.BusClockHz;
        const uint64_t nowNs = platform::NowNs();
        Transfer t;
        t.Target = static_cast<uint8_t>(target);
        t.Read = isRead;
        t.Register = first;
        // Where the transaction lands on the bus's own time line: the log shows its START.
        auto place = [&](const WireShape& shape) {
            // Has to run before the log entry is appended, since the entry copies these times from
            // t.
            BusTimeline::Slot slot = timeline_.Place(nowNs, shape, hz);
            after.EndNs = slot.EndNs;
            after.Timed = true;
            t.TimeUs = slot.StartNs / 1000;
            t.WireNs = slot.EndNs - slot.StartNs;
            t.StartNs = slot.StartNs;
            t.BusHz = hz;
        };
        // Without power the chip does not acknowledge its address; no fault rule sees the
        // transaction.
        const bool unpowered = unpowered_[static_cast<size_t>(target)];
        // Take is skipped for an unpowered target, so such a transaction cannot use up a rule.
        std::optional<FaultKind> fault = unpowered ? std::nullopt : faults_.Take(target, first);
        if (fault) ++faultsApplied_;
        // More data than one transaction may carry (and the log holds): the chip refuses the
        // register byte, as it does a faulted one.
        const bool oversize = write.size() - 1 > kMaxTransferBytes || read.size() > kMaxTransferBytes;
        // The order of the branches is the precedence. An oversize transfer that also drew a
        // Timeout rule is answered with a NAK, though the rule still counts as applied.
        if (unpowered) {
            place(AddressNakShape());
            t.Status = STATUS_NO_SUCH_DEVICE;
            ++refusedUnpowered_;
            outcome = {platform::I2cAnswer::Nak, 0};
            log_.Append(t);
            if (transferListener_) after.Logged[after.LoggedCount++] = t;
        } else if (fault == FaultKind::Nak || oversize) {
            place(RegisterNakShape());
            t.Status = STATUS_NO_SUCH_DEVICE;
            outcome = {platform::I2cAnswer::Nak, 0};
            log_.Append(t);
            if (transferListener_) after.Logged[after.LoggedCount++] = t;
        } else if (fault == FaultKind::Timeout) {
            place(NoAnswerShape());
            t.Status = STATUS_IO_TIMEOUT;
            outcome = {platform::I2cAnswer::NoAnswer, 0};
            log_.Append(t);
            if (transferListener_) after.Logged[after.LoggedCount++] = t;
        } else {
            const bool shortened = fault == FaultKind::Short;
            // The read continues where the written bytes left the register pointer.
            size_t count = read.size();
            // A shortened read of 4 bytes delivers 3 and leaves the last byte of the caller's
            // buffer untouched.
            if (shortened && count > 0) --count;
            // A refused last byte of a write was still clocked onto the wire.
            place(isRead ? WriteReadShape(static_cast<uint32_t>(write.size()), static_cast<uint32_t>(count))
                         : WriteShape(static_cast<uint32_t>(write.size())));
            // Data bytes after the register byte are stored from it on, auto-incrementing.
            size_t stored = write.size() - 1;
            // A shortened four-byte write stores two of its three data bytes and reports 3 bytes
            // taken. In a combined write and read the read loses the byte instead.
            if (shortened && !isRead && stored > 0) --stored;
            for (size_t i = 0; i < stored; ++i)
                WriteByteLocked(target, static_cast<uint8_t>(first + i), write[1 + i], &after.AlertChanged);
            // A plain write is logged even when it carries just the register byte; a read logs a
            // write part only if data came with it. That makes two entries at most, which is what
            // After::Logged has room for.
            if (!isRead || stored > 0) {
                // Built in the log itself, complete before the read's entry is appended (which
                // may move the log's storage).
                Transfer& w = log_.Append(t);  // t carries no data: only its header is copied
                w.Read = false;
                w.Data.assign(write.data() + 1, write.data() + 1 + stored);
                if (isRead) w.WireNs = 0;  // the read below carries the transaction
                if (transferListener_) after.Logged[after.LoggedCount++] = w;
                if (stored > 0) {
                    after.OnWrite = writeHook_;
                    after.Register = first;
                    // A view into the caller's buffer, not a copy; it stays valid because Finish
                    // runs before this method returns.
                    after.StoredData = write.subspan(1, stored);
                }
                if (!isRead)
                    outcome = {platform::I2cAnswer::Ack,
                               static_cast<uint32_t>(shortened ? write.size() - 1 : write.size())};
            }
            if (isRead) {
                // After a write of {0x10, a, b} the data went to 0x10 and 0x11, so the read starts
                // at 0x12. With the register byte alone it starts at that register.
                const uint8_t start = static_cast<uint8_t>(first + (write.size() - 1));
                Transfer& r = log_.Append(t);  // t carries no data: only its header is copied
                r.Register = start;
                r.Data.resize(count);
                for (size_t i = 0; i < count; ++i) {
                    read[i] = ReadByteLocked(target, static_cast<uint8_t>(start + i));
                    // Copied from the buffer rather than read again, because reading the ready
                    // register has side effects.
                    r.Data[i] = read[i];
                }
                if (transferListener_) after.Logged[after.LoggedCount++] = r;
                if (count > 0) {
                    after.OnRead = readHook_;
                    after.ReadRegister = start;
                    after.ReadCount = count;
                }
                outcome = {platform::I2cAnswer::Ack, static_cast<uint32_t>(write.size() + count)};
            }
        }
        // Copies for the listener only when there is one to show them to.
        if (after.LoggedCount > 0) after.Listener = transferListener_;
        // An acknowledgement that clears only some bits is reported too: clearing 0x80 from 0x90
        // calls the listener while the line stays asserted.
        if (after.AlertChanged) after.Line = listener_;
    }
    // The lock must be free by now: it is not recursive, so a hook that calls back into the chip
    // would deadlock.
    Finish(target, after);
    return outcome;
}

// Everything here runs outside the chip's lock, in the order a listener would see it on the
// wire: the transfer shown, the bus time spent, then what the chip does about it.
void Chip::Finish(int target, After& after) {
    if (after.Listener && *after.Listener) {
        // Copies taken under the lock: the log itself may change as soon as it is released.
        for (size_t i = 0; i < after.LoggedCount; ++i) (*after.Listener)(after.Logged[i]);
    }
    if (after.Timed) platform::BusTimeUntilNs(after.EndNs);
    if (after.OnWrite && *after.OnWrite) (*after.OnWrite)(target, after.Register, after.StoredData);
    if (after.OnRead && *after.OnRead) (*after.OnRead)(target, after.ReadRegister, after.ReadCount);
    // Comes last, so the listener already sees any alert bits the hooks above have raised.
    if (after.Line && *after.Line) (*after.Line)();
}

platform::I2cOutcome Chip::ConnectionPort::WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) {
    return chip_->Transact(target_, write, read, true);
}

platform::I2cOutcome Chip::ConnectionPort::Write(std::span<const uint8_t> bytes) {
    // The flag, not the empty buffer, marks this as a write: a WriteRead with an empty buffer is
    // still logged as a read.
    return chip_->Transact(target_, bytes, {}, false);
}

void Chip::ConnectionPort::DevicePowerChanged(DEVICE_POWER_STATE state) {
    std::lock_guard<std::mutex> guard(chip_->lock_);
    // Any state but D0 counts as unpowered. The registers keep their contents meanwhile.
    chip_->unpowered_[static_cast<size_t>(target_)] = state != PowerDeviceD0;
}

// Reads the mirror, so a listener can ask without waiting for a transaction. The line stays
// asserted while any alert bit is pending.
bool Chip::AlertLine::Asserted() const { return chip_->Alert() != 0; }

void Chip::AlertLine::SetListener(std::function<void()> onChange) {
    std::lock_guard<std::mutex> guard(chip_->lock_);
    // Setting a listener does not call it, even if alert bits are already pending.
    chip_->listener_ = onChange ? std::make_shared<const std::function<void()>>(std::move(onChange)) : nullptr;
}

}  // namespace sim
