/*
 * Tallies transfers and firmware events per stimulus as they arrive, derives from each tally how
 * many transfers were needed, and sums both by stimulus kind. OnTransfer and OnFirmware reach the
 * open tally through Of, which changes the shared maps without locking, so its callers take the
 * mutex first. ProtocolMinimum sees nothing but the tally, so whatever it depends on has to be
 * noted there beforehand. Rows combines finished and open tallies, and Table prints the result.
 */
#include "tools/views/stats.h"

#include <algorithm>
#include <cstdio>

#include "tools/events/json.h"

namespace pdcsim {

namespace {

using platform::StimulusKind;

constexpr uint8_t kVariantA = 0xAA;
constexpr uint8_t kVariantB = 0xAB;
constexpr uint32_t kReadyReadLimit = 2000;
constexpr uint32_t kConfigurationWrites = 12;
constexpr uint32_t kIoctlRegisterWrite = 0xA0002808;
constexpr uint32_t kIoctlRegisterRead = 0xA000280C;
// type, port, data block, checksum, length (doorbell)
constexpr uint64_t kMessageWrites = 5;

// Success with no bytes counts as failure, so callers may read Data[0] once this holds.
bool Ok(const sim::Transfer& t) { return t.Status == STATUS_SUCCESS && !t.Data.empty(); }

// Per port: the role control write, the look-for-connection command after a dual-role one,
// the idle command.
uint64_t ResetTransfers(const StimulusTally& t) {
    uint64_t n = 0;
    // 0x4A on one port and another value on the other gives 3 + 2 = 5. A port with no write seen
    // (-1) still counts 2.
    for (int port = 0; port < 2; ++port) n += t.RoleControl[port] == 0x4A ? 3 : 2;
    return n;
}

uint64_t DispatchMinimum(const StimulusTally& t) {
    if (!t.AlertSeen) return 0;  // no device context: the dispatcher touches nothing
    uint64_t n = 1;
    if (t.AlertFailed || t.Alert == 0x00 || t.Alert == 0xFF) return n;
    ++n;  // the write-back
    // An alert without bit 1 reads no variant, so bit 7 below relies on the one learnt before this
    // stimulus.
    uint8_t variant = t.VariantBefore;
    if (t.Alert & 0x02) {
        // Three not-ready answers and variant 0xAA give 4 + 2 + 12 + 2 = 20 transfers for this
        // bit. A variant that was not read becomes 0xFF, which adds no configuration writes.
        n += std::min(t.NotReady + 1, kReadyReadLimit) + 2;  // ready reads, 0xFA, variant
        variant = t.VariantSeen ? t.Variant : 0xFF;
        if (variant == kVariantA || variant == kVariantB) n += kConfigurationWrites;
        n += 2;  // the mode bytes
    }
    bool active = false;
    for (int port = 0; port < 2; ++port) {
        if (!(t.Alert & (port == 0 ? 0x10 : 0x20))) continue;
        // Status 0x21 costs three reads and marks the port active. A failed status read is stored
        // as 0xFF, so it counts the same way.
        n += 1 + ((t.PortStatus[port] & 0x20) ? 2 : 0);
        if (t.PortStatus[port] & 0x03) active = true;
    }
    // A length of 20 costs three transfers under 0xAB but two under 0xAA, whose data read stops at
    // 16.
    if (t.Alert & 0x80) {
        if (variant == kVariantA) n += 2 + ((t.HeaderLength >= 1 && t.HeaderLength <= 16) ? 1 : 0);
        // The receive buffer holds 32 bytes: a longer record is not read.
        if (variant == kVariantB) n += 2 + ((t.HeaderLength >= 1 && t.HeaderLength <= 32) ? 1 : 0);
        // A header read that failed is read once more.
        if ((variant == kVariantA || variant == kVariantB) && t.HeaderFailures > 0) ++n;
    }
    // A reset held off by the debug switch writes no role control at all.
    const bool held = t.RoleControl[0] < 0 && t.RoleControl[1] < 0;
    // This has to follow the port loop, which settles whether a port is active; an active one
    // rules the reset out.
    if ((t.Alert & 0x01) && !active && !held) n += ResetTransfers(t);
    return n;
}

int PortTargetOf(const sim::Transfer& t) { return t.Target <= 1 ? t.Target : -1; }

}  // namespace

uint64_t ProtocolMinimum(const StimulusTally& t) {
    uint64_t n = 0;
    switch (t.Kind) {
    case StimulusKind::Interrupt:
    case StimulusKind::WorkItem: n = DispatchMinimum(t); break;
    case StimulusKind::Pnp: n = t.Detail == 1 ? ResetTransfers(t) : 0; break;
    case StimulusKind::IoControl:
        // A register request that made no transfer has a minimum of zero.
        n = (t.Detail == kIoctlRegisterWrite || t.Detail == kIoctlRegisterRead) && t.Transfers > 0 ? 1 : 0;
        break;
    case StimulusKind::Timer:
        // A reply bound that runs out reads the alert register and, unless a record waits to
        // be read, writes the receive acknowledge again.
        if (t.AlertSeen) n = 1 + ((t.AlertFailed || !(t.Alert & 0x80)) ? 1 : 0);
        break;
    case StimulusKind::RoleRequest:
    case StimulusKind::None: break;
    }
    // One command, two messages and one busy answer add 2 + 12 + 1 = 15. Busy answers count as
    // needed, so waiting for the chip does not worsen the ratio.
    return n + 2 * uint64_t{t.Commands} + t.BusyPolls + (1 + kMessageWrites) * t.Messages;
}

StimulusTally& BusBudget::Of(const platform::Stimulus& stimulus) {
    auto& current = current_[std::this_thread::get_id()];
    // A change of id on this thread means its former stimulus is over. Its tally is folded before
    // being erased, so its numbers move to done_ and are not counted twice.
    if (current != stimulus.Id) {
        if (auto done = open_.find(current); done != open_.end()) {
            Fold(done->second, done_);
            open_.erase(done);
        }
        current = stimulus.Id;
    }
    auto [it, fresh] = open_.try_emplace(stimulus.Id);
    if (fresh) {
        it->second.Kind = stimulus.Kind;
        it->second.Detail = stimulus.Detail;
        // Copied at the start because the stimulus may itself read a new variant and overwrite
        // variant_.
        it->second.VariantBefore = variant_;
    }
    return it->second;
}

void BusBudget::Fold(const StimulusTally& s, std::map<platform::StimulusKind, BudgetRow>& rows) {
    // Worked out from the whole tally rather than added up per transfer, since a later read, such
    // as the variant, can change what the earlier ones imply.
    const uint64_t minimum = ProtocolMinimum(s);
    if (s.Transfers == 0 && minimum == 0) return;  // never reached the chip, and need not
    BudgetRow& row = rows[s.Kind];
    ++row.Count;
    row.Transfers += s.Transfers;
    row.Bytes += s.Bytes;
    row.WireNs += s.WireNs;
    row.Minimum += minimum;
}

void BusBudget::OnTransfer(const sim::Transfer& t, const platform::Stimulus& stimulus, uint32_t busHz) {
    std::lock_guard<std::mutex> guard(lock_);
    // Noted before the check for None, so the clock of uncounted set-up transfers still appears in
    // the table heading.
    if (std::find(clocks_.begin(), clocks_.end(), busHz) == clocks_.end()) clocks_.push_back(busHz);
    if (stimulus.Kind == StimulusKind::None) return;
    StimulusTally& s = Of(stimulus);
    // The write part of a write-then-read is one transaction with its read.
    const bool continued = !t.Read && t.WireNs == 0 && busHz != 0 && t.Status == STATUS_SUCCESS;
    // At rate 0 a missing wire time says nothing about pairing, hence the busHz test above. The
    // bytes of a continued write are still added below.
    if (!continued) ++s.Transfers;
    s.WireNs += t.WireNs;
    if (t.Status == STATUS_SUCCESS) s.Bytes += 1 + t.Data.size();
    else if (t.Status == STATUS_NO_SUCH_DEVICE) s.Bytes += 1;

    const int port = PortTargetOf(t);
    if (t.Read) {
        // Only the first alert read of a stimulus sets its minimum; later ones add to Transfers
        // alone.
        if (t.Target == 2 && t.Register == 0x68 && !s.AlertSeen) {
            s.AlertSeen = true;
            s.AlertFailed = !Ok(t);
            s.Alert = Ok(t) ? t.Data[0] : 0xFF;
        } else if (t.Target == 0 && t.Register == 0xF9) {
            if (!Ok(t) || t.Data[0] == 0xFF) ++s.NotReady;
        } else if (t.Target == 2 && t.Register == 0x95) {
            s.VariantSeen = true;
            s.Variant = Ok(t) ? t.Data[0] : 0xFF;
            variant_ = s.Variant;
        } else if (port >= 0 && t.Register == 0xDE) {
            s.StatusSeen[port] = true;
            s.PortStatus[port] = Ok(t) ? t.Data[0] : 0xFF;
        } else if ((t.Target == 3 && t.Register == 0xC4) || (t.Target == 7 && t.Register == 0x04)) {
            if (t.Status != STATUS_SUCCESS) ++s.HeaderFailures;
            s.HeaderSeen = true;
            // A repeated header read replaces the length of the failed one. Fewer than two bytes
            // leave it 0, which adds no data read.
            s.HeaderLength = t.Status == STATUS_SUCCESS && t.Data.size() >= 2 ? t.Data[1] : 0;
        } else if ((t.Target == 4 && t.Register == 0xA0) || (t.Target == 6 && t.Register == 0xE0)) {
            if (!Ok(t) || t.Data[0] != 0) ++s.BusyPolls;
        }
    } else if (port >= 0 && t.Register == 0x1A && !t.Data.empty()) {
        s.RoleControl[port] = t.Data[0];
    }
}

void BusBudget::OnFirmware(const sim::FirmwareEvent& event, const platform::Stimulus& stimulus) {
    if (stimulus.Kind == StimulusKind::None) return;
    // Returning before Of keeps a record event from opening a tally or closing the thread's former
    // one.
    if (event.What == sim::FirmwareEvent::Kind::Record) return;
    std::lock_guard<std::mutex> guard(lock_);
    StimulusTally& s = Of(stimulus);
    if (event.What == sim::FirmwareEvent::Kind::Command) ++s.Commands;
    else ++s.Messages;
}

std::vector<BudgetRow> BusBudget::Rows() const {
    std::map<StimulusKind, BudgetRow> kinds;
    {
        std::lock_guard<std::mutex> guard(lock_);
        kinds = done_;
        // Folding goes into the copy, so open tallies stay open and a later call does not count
        // them twice.
        for (const auto& [id, s] : open_) Fold(s, kinds);
    }
    static constexpr StimulusKind kOrder[] = {StimulusKind::Interrupt, StimulusKind::WorkItem, StimulusKind::Timer,
                                              StimulusKind::RoleRequest, StimulusKind::IoControl, StimulusKind::Pnp};
    std::vector<BudgetRow> rows;
    BudgetRow run;
    run.Stimulus = "run";
    for (StimulusKind kind : kOrder) {
        auto it = kinds.find(kind);
        if (it == kinds.end()) continue;
        BudgetRow row = it->second;
        row.Stimulus = platform::StimulusKindName(kind);
        run.Count += row.Count;
        run.Transfers += row.Transfers;
        run.Bytes += row.Bytes;
        run.WireNs += row.WireNs;
        run.Minimum += row.Minimum;
        rows.push_back(row);
    }
    // The run row is present even when no kind has a row, with every number zero.
    rows.push_back(run);
    return rows;
}

std::string BudgetJsonLine(const BudgetRow& row) {
    Json line = Json::Object();
    line.Add("t_us", Json::Number(0));
    line.Add("type", Json::String("stats"));
    line.Add("stimulus", Json::String(row.Stimulus));
    line.Add("count", Json::Number(row.Count));
    line.Add("transfers", Json::Number(row.Transfers));
    line.Add("bytes", Json::Number(row.Bytes));
    line.Add("wire_ns", Json::Number(row.WireNs));
    line.Add("minimum", Json::Number(row.Minimum));
    return line.Dump();
}

std::string BusBudget::Table() const {
    std::string clocks;
    {
        // The lock ends with this block because Rows below takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> guard(lock_);
        for (uint32_t hz : clocks_) clocks += (clocks.empty() ? "" : ", ") + sim::BusClockName(hz);
    }
    if (clocks.empty()) clocks = "no transfers";
    std::string text = "# bus budget (" + clocks + ")\n";
    char line[160];
    std::snprintf(line, sizeof line, "# %-12s %7s %10s %8s %14s %8s %6s\n", "stimulus", "count", "transfers", "bytes",
                  "wire us", "minimum", "ratio");
    text += line;
    for (const BudgetRow& row : Rows()) {
        char ratio[16];
        // A zero minimum cannot divide: no transfers shows as 1.00, unneeded ones as "-".
        // Otherwise 15 transfers against 12 show as 1.25.
        if (row.Minimum == 0) std::snprintf(ratio, sizeof ratio, "%s", row.Transfers == 0 ? "1.00" : "-");
        else std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(row.Transfers) / static_cast<double>(row.Minimum));
        // Wire time to 0.1 us: the model is exact to 10 ns.
        const unsigned long long tenths = (row.WireNs + 50) / 100;
        char wire[32];
        // 22550 ns rounds to 226 tenths and prints as "22.6".
        std::snprintf(wire, sizeof wire, "%llu.%llu", tenths / 10, tenths % 10);
        std::snprintf(line, sizeof line, "# %-12s %7llu %10llu %8llu %14s %8llu %6s\n", row.Stimulus.c_str(),
                      static_cast<unsigned long long>(row.Count), static_cast<unsigned long long>(row.Transfers),
                      static_cast<unsigned long long>(row.Bytes), wire, static_cast<unsigned long long>(row.Minimum),
                      ratio);
        text += line;
    }
    return text;
}

}  // namespace pdcsim
