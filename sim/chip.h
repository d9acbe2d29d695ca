// The simulated port controller chip: eight I2C connections onto 256-byte register files, the
// chip's own register behaviours (alert, ready, variant, mode, status, power, role control and
// command), one interrupt line, a log of every transfer, bus time and fault injection.
//
// The chip registers its connections with the resource hub and its line with the stand-in on
// Attach. platform::Reset clears both, so attach after the reset that starts a test.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/boundedlog.h"
#include "platform/devices.h"
#include "sim/bus.h"

namespace sim {

// Register addresses of the chip, by the target (connection) that holds them.
namespace reg {
// Targets 0 and 1: port 0's and port 1's port-controller registers.
inline constexpr uint8_t kRoleControl = 0x1A;
inline constexpr uint8_t kCommand = 0x23;
inline constexpr uint8_t kStatus = 0xDE;
inline constexpr uint8_t kMode = 0xFD;
// Target 0 only.
inline constexpr uint8_t kReady = 0xF9;
inline constexpr uint8_t kReadyNotYet = 0xFF;
inline constexpr uint8_t kFirmwareInfo = 0xFA;
// Target 2.
inline constexpr uint8_t kAlert = 0x68;
inline constexpr uint8_t kAlertPowerDown = 0x01;
inline constexpr uint8_t kAlertPowerOn = 0x02;
inline constexpr uint8_t kAlertPort0Status = 0x10;
inline constexpr uint8_t kAlertPort1Status = 0x20;
inline constexpr uint8_t kAlertMailbox = 0x80;
inline constexpr uint8_t kVariant = 0x95;
// Targets 3 (port 0) and 4 (port 1).
inline constexpr uint8_t kVoltage = 0xF3;
inline constexpr uint8_t kCurrent = 0xF5;

inline constexpr int kTargetPort0 = 0;
inline constexpr int kTargetAlert = 2;
inline constexpr int kTargetPower0 = 3;
}  // namespace reg

struct ChipConfig {
    uint8_t Variant = 0xAA;
    // Reads of the ready register answered 0xFF after construction and after each power-on.
    uint32_t ReadyAfterReads = 0;
    uint32_t BusClockHz = 400000;
    uint8_t Mode[2] = {4, 4};
    uint8_t FirmwareInfo = 0x01;
    // The 7-bit address each connection answers at on the bus, by target.
    std::array<uint8_t, kTargets> BusAddresses = kDefaultBusAddresses;
};

class Chip {
public:
    explicit Chip(ChipConfig config = {});
    ~Chip();  // detaches if attached
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Registers the eight connections with the resource hub under ids and the interrupt line
    // under vector.
    void Attach(const std::array<uint64_t, kTargets>& ids, ULONG vector);
    // The same with DefaultConnectionId(i) and kDefaultInterruptVector.
    void Attach();
    // Unregisters the connections and the line; the destructor does it too.
    void Detach();
    platform::I2cDevice& Connection(int target);
    platform::InterruptLine& Line();

    // ---- Registers (no side effects, no alert) ----
    uint8_t Reg(int target, uint8_t reg) const;
    void SetReg(int target, uint8_t reg, uint8_t value);
    // Consecutive registers from first on (wrapping after 0xFF), under one lock.
    void Regs(int target, uint8_t first, std::span<uint8_t> out) const;
    void SetRegs(int target, uint8_t first, std::span<const uint8_t> values);

    // ---- Set-up: registers only, no alert ----
    void SetVariant(uint8_t variant);
    // From now on (and after every power-on) the ready register answers 0xFF to that many reads.
    void SetReadyAfter(uint32_t reads);
    void SetMode(int port, uint8_t mode);
    void SetStatus(int port, uint8_t status);
    void SetPower(int port, uint8_t voltage, uint8_t current);

    // ---- Chip events: they raise alert bits ----
    // The firmware restarts: the ready register answers 0xFF for ReadyAfterReads reads, then
    // 0x00; the ready read count starts again; alert bit 1.
    void PowerOn();
    void PowerDown();  // alert bit 0
    void RaiseAlert(uint8_t bits);
    // Sets the status register of the port's target and raises bit 4 (port 0) or 5 (port 1).
    void PortStatusChanged(int port, uint8_t status);
    uint8_t Alert() const;
    // The variant register, without the lock (the firmware looks at it on every access).
    uint8_t Variant() const;

    // ---- Observations ----
    // Read it while no transfer runs (deterministic mode, or threaded mode once idle). It keeps
    // the latest kTransferLogCapacity transfers at most: beyond that the older half goes.
    static constexpr size_t kTransferLogCapacity = size_t{1} << 16;
    const std::vector<Transfer>& Log() const;
    void ClearLog();
    // Transfers dropped from the log to keep it within its capacity (ClearLog drops none).
    uint64_t LogDropped() const;
    // Values that reached ROLE_CONTROL (0x1A) / COMMAND (0x23) of the port's target, in order,
    // as found in the log.
    std::vector<uint8_t> RoleControlWrites(int port) const;
    std::vector<uint8_t> CommandWrites(int port) const;
    // Answered reads of the ready register since the last power-on (or since construction).
    uint32_t ReadyReads() const;

    // ---- Faults and bus ----
    void AddFault(FaultRule rule);
    void ClearFaults();
    // Transactions the chip has seen since construction (those that a rule's At counts).
    uint64_t Transactions() const;
    // Transfers a fault rule applied to since construction (ClearFaults keeps the count).
    uint64_t FaultsApplied() const;
    // Whether the device whose driver holds the target's connection has power, as the stand-in
    // last told the connection (powered until told otherwise). A target without power does not
    // acknowledge its address: the transfer is logged as refused (a NAK) and changes nothing.
    bool TargetPowered(int target) const;
    // Transfers refused so since construction.
    uint64_t RefusedUnpowered() const;
    // 100000, 400000 or 1000000 (other rates run under the timings of the slowest mode that
    // allows them); 0 is an infinitely fast bus.
    void SetBusClockHz(uint32_t hz);
    uint32_t BusClockHz() const;
    // The 7-bit bus address of a target's connection.
    uint8_t BusAddress(int target) const { return config_.BusAddresses[static_cast<size_t>(target) % kTargets]; }

    // Called after each write that stored data, with the target, the register byte and the
    // data stored (auto-increment from that register). Runs outside the chip's lock on the
    // writer's thread, so it may use the chip's own operations (a firmware model answering a
    // mailbox trigger, for example).
    using WriteHook = std::function<void(int target, uint8_t reg, std::span<const uint8_t> data)>;
    void SetWriteHook(WriteHook hook);

    // Called after each answered read with the target, the first register read and the number
    // of bytes read; outside the chip's lock on the reader's thread, like the write hook (a
    // firmware model counting polls of a busy register, for example).
    using ReadHook = std::function<void(int target, uint8_t reg, size_t count)>;
    void SetReadHook(ReadHook hook);

    // Called with each transfer right after it was logged, outside the chip's lock on the
    // requester's thread (the simulator shows transfers live). Null removes it.
    void SetTransferListener(std::function<void(const Transfer&)> listener);

private:
    class ConnectionPort : public platform::I2cDevice {
    public:
        ConnectionPort(Chip* chip, int target) : chip_(chip), target_(target) {}
        platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override;
        platform::I2cOutcome Write(std::span<const uint8_t> bytes) override;
        void DevicePowerChanged(DEVICE_POWER_STATE state) override;

    private:
        Chip* chip_;
        int target_;
    };

    class AlertLine : public platform::InterruptLine {
    public:
        explicit AlertLine(Chip* chip) : chip_(chip) {}
        bool Asserted() const override;
        void SetListener(std::function<void()> onChange) override;

    private:
        Chip* chip_;
    };

    using TransferListener = std::function<void(const Transfer&)>;

    // What a transaction left to do once the lock is released: everything it needs was taken
    // under the one lock of the transaction.
    struct After {
        uint64_t EndNs = 0;  // the STOP on the stand-in's clock
        bool Timed = false;
        bool AlertChanged = false;
        std::shared_ptr<const TransferListener> Listener;
        Transfer Logged[2];  // for the transfer listener: a write part, then the read
        size_t LoggedCount = 0;
        std::shared_ptr<const WriteHook> OnWrite;  // a write stored data
        uint8_t Register = 0;
        std::span<const uint8_t> StoredData;
        std::shared_ptr<const ReadHook> OnRead;  // a read was answered
        uint8_t ReadRegister = 0;
        size_t ReadCount = 0;
        std::shared_ptr<const std::function<void()>> Line;
    };

    platform::I2cOutcome Transact(int target, std::span<const uint8_t> write, std::span<uint8_t> read, bool isRead);
    void Finish(int target, After& after);
    // Register access with the chip's side effects; the lock is held.
    uint8_t ReadByteLocked(int target, uint8_t reg);
    void WriteByteLocked(int target, uint8_t reg, uint8_t value, bool* alertChanged);
    bool RaiseAlertLocked(uint8_t bits);
    using LineListener = std::shared_ptr<const std::function<void()>>;
    void NotifyLine(const LineListener& line);
    std::vector<uint8_t> WritesTo(int target, uint8_t reg) const;

    ChipConfig config_;
    mutable std::mutex lock_;
    std::array<std::array<uint8_t, 256>, kTargets> regs_{};
    // The alert and variant registers as last stored, to be read without the lock.
    std::atomic<uint8_t> alert_{0};
    std::atomic<uint8_t> variant_{0};
    void MirrorLocked();
    uint32_t readyCountdown_ = 0;
    uint32_t readyReads_ = 0;
    platform::BoundedLog<Transfer> log_{kTransferLogCapacity};
    FaultTable faults_;
    uint64_t faultsApplied_ = 0;
    std::array<bool, kTargets> unpowered_{};
    uint64_t refusedUnpowered_ = 0;
    BusTimeline timeline_;
    // Held by pointer so that a transaction takes them with its one lock without copying.
    std::shared_ptr<const std::function<void()>> listener_;
    std::shared_ptr<const WriteHook> writeHook_;
    std::shared_ptr<const ReadHook> readHook_;
    std::shared_ptr<const TransferListener> transferListener_;

    std::array<ConnectionPort, kTargets> connections_;
    AlertLine line_;
    bool attached_ = false;
    std::array<uint64_t, kTargets> ids_{};
    ULONG vector_ = 0;
};

}  // namespace sim
