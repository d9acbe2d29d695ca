// The chip's firmware: the mailbox behind the registers of both variants, with the partners
// plugged into the two connectors. Records to the driver are queued and presented one at a
// time with alert bit 7; commands are taken at the trigger write and answered after a delay in
// simulated time; messages are checked and recorded at the doorbell. The port registers
// (status 0xDE, power 0xF3/0xF5) follow the partners.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/bytes.h"

namespace sim {

class Chip;

// What is plugged into a connector.
enum class PartnerKind {
    PdSource,     // PD charger: a PDO list, picks a contract (object position, operating current)
    TypeCSource,  // Type-C-only source at default, 1.5 A or 3 A current
    PdSink,       // PD sink: the port sources with its own capabilities
    TypeCSink,    // Type-C-only sink: the port sources
    Drp,          // dual-role partner that accepts swaps; `PowerRole` says how the port ends up
    // Faulty partners.
    SwapReject,   // dual-role, but refuses every swap with a reply carrying data
    SwapIgnore,   // dual-role, but never answers a swap
    ManyPdos,     // PD source offering more than seven PDOs (read over several replies)
    LongRecord,   // PD source whose capability reply announces more data than the driver's buffers hold
    BadStatus,    // its status record has the wrong length (not 9 bytes)
};
enum class TypeCCurrent { Default, A1_5, A3 };

struct Partner {
    PartnerKind Kind = PartnerKind::PdSource;
    std::vector<uint32_t> Pdos;                    // a source's offer; empty: a default list
    uint8_t RdoPosition = 0;                       // object position of the contract; 0: the firmware picks
    TypeCCurrent Current = TypeCCurrent::Default;  // a Type-C-only source's advertisement
    std::optional<uint8_t> DataRole;               // the port's data role after the attach: 0 host (DFP), 1 device (UFP)
    std::optional<uint8_t> PowerRole;              // with a dual-role partner: the port's power role, 0 sink, 1 source
};
// Defaults: a PD source offers 5 V, 9 V, 15 V and 20 V at 3 A; the port's own source
// capabilities are 5 V 1.5 A; the contract takes RdoPosition or else the object with the most
// power (the first of equals), at its full current. Without PD the connection code follows
// Current (default 1, 1.5 A 4, 3 A 5), also for the port sourcing a Type-C-only sink. The data
// role defaults to device while the port sinks and host while it sources.

enum class SwapPolicy { Accept, Reject, Ignore };

// Which replies carry byte 3 bit 6 after a PD status change of the port an exchange is about.
enum class PdStatusFlag {
    Close,  // the replies to CommandClose only, so that the PD status read never displaces a record
    Any,    // whatever reply comes next: a status record, a list, a swap's answer or a Close reply
};

// The most data bytes a record carries: what the chip's data registers hold.
inline constexpr size_t kRecordDataMax = 64;

// One thing the firmware took or presented, in the order it happened. The bytes are held
// inline, so that logging an event allocates nothing.
struct FirmwareEvent {
    enum class Kind { Command, Record, Message };
    Kind What = Kind::Command;
    uint64_t TimeUs = 0;
    // Command: the 8 command bytes; Record: the 4 header bytes; Message: the data bytes (the
    // first kRecordDataMax of a longer frame).
    InlineBytes<kRecordDataMax> Bytes;
    InlineBytes<kRecordDataMax> Data;  // Record: its data bytes
    int Port = 0;                // Message: the frame's port byte
    uint8_t Type = 0;            // Message: message type
    bool ChecksumOk = true;      // Message: checksum verdict
};

// The simulated world's truth about one port, for tests and invariant checks.
struct PortView {
    bool Attached = false;
    PartnerKind Kind = PartnerKind::PdSource;  // meaningful while attached
    uint8_t PowerRole = 0;                     // 0 sink, 1 source
    uint8_t DataRole = 0;                      // 0 host (DFP), 1 device (UFP)
    bool PdContract = false;
    uint32_t Rdo = 0;
    std::vector<uint32_t> PartnerPdos;  // the partner's source capabilities (sources)
    std::vector<uint32_t> OwnPdos;      // the port's own source capabilities
    bool PdFailed = false;
    std::optional<bool> ChargeEnabled;  // the last charge-enable message taken for the port
};

class Firmware {
public:
    // Serves the mailbox of `chip` (the chip's variant register selects the register set at
    // each access) and keeps the port registers (status 0xDE, power 0xF3/0xF5) in step.
    // Takes the chip's write and read hooks for as long as it lives.
    explicit Firmware(Chip& chip);
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    // World events: attach posts a port event (with the port's status alert bit raised and
    // the power registers set), detach likewise. caps: the port's own (own=true) or the
    // partner's list changes, followed by a port event.
    void Attach(int port, const Partner& partner);
    void Detach(int port);
    void SetCaps(int port, bool own, std::vector<uint32_t> pdos);
    // A port event for the port with nothing changed (after a restart, for example), with the
    // port's status alert bit and its registers as they are.
    void PostPortEvent(int port);

    // A raw record presented as the next one (queued behind what is already queued). Data
    // beyond kRecordDataMax bytes is not kept: the chip's data registers hold no more.
    void InjectRecord(const std::array<uint8_t, 4>& header, std::vector<uint8_t> data);

    // Behaviour.
    void SetReplyDelayUs(uint64_t us);        // delay between a trigger and its reply (default 1000)
    void SetMessageDelayUs(uint64_t us);      // delay between a doorbell and the length byte's clearing (default 500)
    // A port event waits while the driver is in an exchange: while a reply is on its way or
    // queued, and until the mailbox has been quiet (no command taken, no record acknowledged)
    // for this long (default 20000). 0 presents events at once, in the middle of exchanges.
    void SetEventHoldUs(uint64_t us);
    // Whether port events wait for the exchange as above (on, the default). Off: a port event
    // is presented as soon as nothing else is presented, also between a command and its reply;
    // the hold time is kept for when it is turned on again.
    void SetEventHold(bool on);
    void SetDoorbellBusy(uint32_t polls);     // the message buffer's length byte stays non-zero for N reads
    // For every partner that accepts swaps: data-role swaps with any PD partner, power-role
    // swaps with a dual-role one (SwapReject and SwapIgnore keep their own way). Other swaps,
    // and swaps on a port with nothing attached, are refused with a reply carrying one byte.
    void SetSwapPolicy(SwapPolicy policy);
    // The PD negotiation status of the port. A change posts a port event when the port is
    // attached; the replies to CommandClose (or, with PdStatusFlag::Any, every reply) of an
    // exchange about the port carry byte 3 bit 6 until CommandGetPdStatus has read its status.
    void SetPdFailed(int port, bool failed);
    // Which replies carry the change flag above (default Close).
    void SetPdStatusFlag(PdStatusFlag flag);
    // Commands with this code are taken and never answered (nothing: every command is answered).
    void SetIgnoredCommand(std::optional<uint8_t> code);
    // Commands with this code are answered `us` after their trigger instead of after the reply
    // delay (nothing: none). Replies keep the order of the triggers: the replies of the commands
    // taken after a late one come after it.
    void SetLateCommand(std::optional<uint8_t> code, uint64_t us);
    void SetManual(bool manual);              // answers nothing by itself; only injected records are presented

    // The chip restarted (power-on) or lost power (power-down): the firmware forgets its queue.
    void Restart();

    // Nothing queued or presented, no command or message waiting, no timer pending.
    bool Idle() const;
    // A reply, a message or a held port event waits for its time: the firmware goes on by
    // itself. Not idle without one, it waits for the driver.
    bool TimersPending() const;
    PortView Port(int port) const;
    // The events so far (read it while nothing runs: deterministic mode, or threaded mode once
    // idle), the latest kEventLogCapacity at most: beyond that the older half goes. And a
    // listener called with each as it happens, outside any lock of the firmware. Null removes it.
    static constexpr size_t kEventLogCapacity = size_t{1} << 15;
    const std::vector<FirmwareEvent>& Events() const;
    void ClearEvents();
    // Events dropped from the log to keep it within its capacity (ClearEvents drops none).
    uint64_t EventsDropped() const;
    void SetListener(std::function<void(const FirmwareEvent&)> listener);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Printable decodings shared by the simulator's timeline and tests.
// "GetStatus port 1", "GetPdos partner from 0", "Close", "DataRoleSwap port 0 to device"...
std::string DescribeCommand(std::span<const uint8_t> bytes);
// "port event port 1", "status: attached sink code 3 data=UFP rdo pos 4 3.00 A",
// "pdos: 5.00 V 3.00 A, 9.00 V 3.00 A", "reply (no data) caps-next"...
std::string DescribeRecord(std::span<const uint8_t> header, std::span<const uint8_t> data, uint8_t outstandingCommand);
// "charge-enable port 0 = 1, checksum ok"
std::string DescribeMessage(int port, uint8_t type, std::span<const uint8_t> data, bool checksumOk);
std::string DescribePdo(uint32_t pdo);  // "5.00 V 3.00 A" (fixed), variable/battery/augmented forms
std::string DescribeRdo(uint32_t rdo);  // "pos 4 3.00 A"

}  // namespace sim
