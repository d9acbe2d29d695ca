// The whole driver under load in threaded mode: while the chip raises events on its own
// thread and two tool threads send private I/O controls, the test thread suspends and resumes
// the device and stops and restarts it. Every thread does a fixed number of steps; the phases
// only line the steps up so that each power change lands among running work. Afterwards the
// bus log, the I/O-control results, the reports and the callbacks must account for every
// step exactly, and the device must go away without a leak.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "driver/driver.h"
#include "tests/support/fixture.h"
#include "tests/support/pnp_fixture.h"

namespace pdctest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Phases of the run; one power change between two phases.
constexpr int kPhases = 6;
constexpr int kControlsPerPhase = 48;
constexpr int kEventsPerPhase = 40;
// 240 chip events in all: fewer than the interrupt storm limit (1000 calls in a row with the
// line still asserted), which a burst of events could otherwise reach in principle.
static_assert(kPhases * kEventsPerPhase < 1000);

// The tool threads' registers: targets 5 and 6 hold nothing the driver uses.
constexpr UCHAR kToolTarget0 = 5;
constexpr UCHAR kToolRegister = 0x40;
constexpr size_t kToolRegisters = 4;

// What the two ports report: both carry power figures, the roles come and go.
constexpr uint8_t kPortStatus[2][4] = {{0x22, 0x20, 0x21, 0x00}, {0x21, 0x00, 0x22, 0x20}};
constexpr uint8_t kVoltage[2] = {50, 100};
constexpr uint8_t kCurrent[2] = {90, 30};

Bytes AccessRecord(UCHAR target, UCHAR reg, USHORT length, const Bytes& data = {}) {
    Bytes bytes(sizeof(REGISTER_ACCESS_RECORD), 0);
    bytes[0] = 0;
    bytes[1] = target;
    bytes[2] = reg;
    bytes[3] = static_cast<uint8_t>(length);
    bytes[4] = static_cast<uint8_t>(length >> 8);
    for (size_t i = 0; i < data.size(); ++i) bytes[5 + i] = data[i];
    return bytes;
}

enum class ControlKind { Write, Read, Status, Hold };

// One I/O control as a tool thread sent it and as it came back.
struct Sent {
    ControlKind Kind = ControlKind::Status;
    Bytes Input;
    size_t OutputLength = 0;
    // Stops (stop and restart pairs) finished before it was sent / begun when it came back:
    // a register control may find the targets closed only if a stop overlapped it.
    int StopsEndedBefore = 0;
    int StopsBegunAfter = 0;
    uint64_t Id = 0;
    // The synchronous call's answer equals the result the request was completed with.
    bool Agrees = false;
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    Bytes Output;
};

// The power change between phase k and phase k + 1.
enum class PowerChange { Suspend, Restart };
constexpr PowerChange kChanges[kPhases - 1] = {PowerChange::Suspend, PowerChange::Restart, PowerChange::Suspend,
                                               PowerChange::Restart, PowerChange::Suspend};

bool Matches(const sim::Transfer& t, int target, bool read, uint8_t reg) {
    return t.Target == target && t.Read == read && t.Register == reg;
}

bool IsWrite(const sim::Transfer& t, int target, uint8_t reg, const Bytes& data) {
    return Matches(t, target, false, reg) && t.Data == data;
}

// Walks the bus log and accounts for every transfer: a dispatch (the alert read, its
// write-back and exactly the handlers' traffic the value asks for, nothing else in between),
// a tool's transfer on targets 5 and 6, or the power-down reset that release-hardware makes.
class BusWalk {
public:
    explicit BusWalk(const std::vector<sim::Transfer>& log) : log_(log) {}

    void Run() {
        while (at_ < log_.size() && error_.empty()) {
            const sim::Transfer& t = log_[at_];
            if (Matches(t, TARGET_ALERT, true, REG_ALERT)) {
                Dispatch();
            } else if (t.Target == kToolTarget0 || t.Target == kToolTarget0 + 1) {
                ++at_;
            } else if (ResetAt(at_)) {
                at_ += 6;
                ++outsideResets_;
            } else {
                Fail("a transfer outside any dispatch, tool control or release-hardware reset");
            }
        }
    }

    const std::string& Error() const { return error_; }
    int Dispatches() const { return dispatches_; }
    int QuietReads() const { return quietReads_; }
    int Resets() const { return dispatchResets_ + outsideResets_; }

private:
    void Fail(const std::string& what) {
        if (!error_.empty()) return;
        error_ = what + " at transfer " + std::to_string(at_);
        if (at_ < log_.size()) error_ += ": " + Describe(log_[at_]);
    }

    // The transfer the walk looked for, in the bus log's own form ("t3 R F3 [32]").
    static std::string Expected(int target, bool read, uint8_t reg, std::optional<uint8_t> value) {
        sim::Transfer t;
        t.Target = static_cast<uint8_t>(target);
        t.Read = read;
        t.Register = reg;
        if (value) t.Data = {*value};
        return Describe(t);
    }

    // The next transfer must be a read of the register; returns its one byte.
    std::optional<uint8_t> Read(int target, uint8_t reg, std::optional<uint8_t> expected = std::nullopt) {
        if (at_ >= log_.size() || !Matches(log_[at_], target, true, reg) || log_[at_].Data.size() != 1 ||
            (expected && log_[at_].Data[0] != *expected)) {
            Fail("expected " + Expected(target, true, reg, expected));
            return std::nullopt;
        }
        return log_[at_++].Data[0];
    }

    bool Write(int target, uint8_t reg, uint8_t value) {
        if (at_ >= log_.size() || !IsWrite(log_[at_], target, reg, {value})) {
            Fail("expected " + Expected(target, false, reg, value));
            return false;
        }
        ++at_;
        return true;
    }

    // The power-down reset of both dual-role ports (the mode registers read 4): role control
    // to dual role, look for a connection, then idle.
    bool ResetAt(size_t i) const {
        if (i + 6 > log_.size()) return false;
        for (int p = 0; p < 2; ++p) {
            const sim::Transfer* w = &log_[i + 3 * static_cast<size_t>(p)];
            if (!IsWrite(w[0], p, REG_ROLE_CONTROL, {ROLE_CONTROL_DRP}) ||
                !IsWrite(w[1], p, REG_COMMAND, {COMMAND_LOOK4CONNECTION}) ||
                !IsWrite(w[2], p, REG_COMMAND, {COMMAND_I2CIDLE}))
                return false;
        }
        return true;
    }

    void Dispatch() {
        if (log_[at_].Data.size() != 1) return Fail("an alert read of other than one byte");
        const uint8_t alert = log_[at_].Data[0];
        ++at_;
        ++dispatches_;
        if (alert == 0x00 || alert == 0xFF) {
            ++quietReads_;
            return;
        }
        // The write-back comes right after the read: no other thread's transfer in between.
        if (!Write(TARGET_ALERT, REG_ALERT, alert)) return;

        if (alert & ALERT_POWER_ON) {
            static const uint8_t offsets[] = {0x19, 0x1A, 0x1B, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x10, 0x00, 0x01};
            static const uint8_t values[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x20, 0x01};
            if (!Read(TARGET_PORT0, REG_READY, 0x00) || !Read(TARGET_PORT0, REG_FIRMWARE_INFO, 0x01) ||
                !Read(TARGET_ALERT, REG_VARIANT, VARIANT_AA))
                return;
            for (size_t i = 0; i < sizeof(offsets); ++i)
                if (!Write(MAILBOX_AA_TARGET, static_cast<uint8_t>(MAILBOX_AA_BASE + offsets[i]), values[i])) return;
            if (!Read(TARGET_PORT0, REG_MODE, 0x04) || !Read(TARGET_PORT1, REG_MODE, 0x04)) return;
        }

        bool active = false;
        for (int port = 0; port < 2; ++port) {
            if ((alert & (port == 0 ? ALERT_PORT0_STATUS : ALERT_PORT1_STATUS)) == 0) continue;
            std::optional<uint8_t> status = Read(port, REG_STATUS);
            if (!status) return;
            if (*status & STATUS_POWER_FIGURES) {
                if (!Read(TARGET_POWER0 + port, REG_CHARGE_VOLTAGE, kVoltage[port]) ||
                    !Read(TARGET_POWER0 + port, REG_CHARGE_CURRENT, kCurrent[port]))
                    return;
            }
            if (*status & (STATUS_POWER_SOURCE | STATUS_POWER_SINK)) active = true;
        }

        // The mailbox, once bring-up has set the variant: the chip has no firmware here, so the
        // header reads empty and is acknowledged.
        if ((alert & ALERT_MAILBOX) && at_ < log_.size() && Matches(log_[at_], MAILBOX_AA_TARGET, true, 0xC4)) {
            if (log_[at_].Data != Bytes{0, 0, 0, 0}) return Fail("expected an empty mailbox header");
            ++at_;
            if (!Write(MAILBOX_AA_TARGET, 0xD1, 0x00)) return;
        }

        // The debug switch may hold the reset off; an active port always does.
        if ((alert & ALERT_POWER_DOWN) && !active && ResetAt(at_)) {
            at_ += 6;
            ++dispatchResets_;
        }
    }

    const std::vector<sim::Transfer>& log_;
    size_t at_ = 0;
    std::string error_;
    int dispatches_ = 0;
    int quietReads_ = 0;
    int dispatchResets_ = 0;
    int outsideResets_ = 0;
};

class StressTest : public ThreadedPnpTest {
protected:
    // A tool thread: kPhases phases of controls, each sent and answered before the next. After
    // each phase but the last it waits for the power change of that phase: until it has begun
    // (controls in flight when the device leaves D0) or until the device is out of D0 (the
    // next controls are held and presented when it is back).
    void Tool(int index, platform::pnp::InterfaceHandle handle, std::vector<Sent>* sent) {
        const UCHAR target = static_cast<UCHAR>(kToolTarget0 + index);
        int n = 0;
        for (int phase = 0; phase < kPhases; ++phase) {
            for (int i = 0; i < kControlsPerPhase; ++i, ++n) {
                Sent s;
                switch (n % 6) {
                case 0:
                case 3: {
                    s.Kind = ControlKind::Write;
                    const USHORT length = n % 6 == 0 ? 1 : 2;
                    Bytes data = {static_cast<uint8_t>(n * 7 + index), static_cast<uint8_t>(n * 13 + 1)};
                    data.resize(length);
                    s.Input = AccessRecord(target, static_cast<UCHAR>(kToolRegister + (n / 6) % 3), length, data);
                    break;
                }
                case 1:
                case 4:
                    s.Kind = ControlKind::Read;
                    s.Input = AccessRecord(target, kToolRegister, kToolRegisters);
                    s.OutputLength = sizeof(REGISTER_ACCESS_RECORD);
                    break;
                case 2:
                    s.Kind = ControlKind::Status;
                    s.Input = {static_cast<uint8_t>((n / 6) % 3)};
                    s.OutputLength = sizeof(PORT_STATUS_RECORD);
                    break;
                default:
                    s.Kind = ControlKind::Hold;
                    s.Input = AccessRecord(DEBUG_TARGET, DEBUG_SWITCH_HOLD_POWER_DOWN, 1,
                                           {static_cast<uint8_t>((n / 6) % 2 == 0 ? DEBUG_SWITCH_ON : DEBUG_SWITCH_OFF)});
                    break;
                }
                const ULONG code = s.Kind == ControlKind::Read     ? IOCTL_REGISTER_READ
                                   : s.Kind == ControlKind::Status ? IOCTL_PORT_STATUS
                                                                   : IOCTL_REGISTER_WRITE;
                Bytes output(s.OutputLength, 0);
                s.StopsEndedBefore = stopsEnded_.load();
                s.Status = platform::pnp::DeviceIoControl(handle, code, s.Input.data(), s.Input.size(),
                                                          output.empty() ? nullptr : output.data(), output.size(),
                                                          &s.Information, &s.Id);
                s.StopsBegunAfter = stopsBegun_.load();
                std::optional<platform::pnp::IoResult> result = platform::pnp::Result(s.Id);
                if (result) {
                    s.Agrees = result->Status == s.Status && result->Information == s.Information &&
                               result->Output.size() <= output.size() &&
                               std::equal(result->Output.begin(), result->Output.end(), output.begin());
                    s.Output = result->Output;
                }
                sent->push_back(std::move(s));
                ++controlsDone_;
                std::this_thread::sleep_for(100us);
            }
            if (phase + 1 < kPhases) {
                if (inFlight_) WaitCount(changesBegun_, phase + 1);
                else WaitCount(devicesDown_, phase + 1);
            }
        }
    }

    // The chip's own thread: power-on, status changes with power figures on both ports,
    // power-down, and raw alerts including bits that have no action. Never all eight bits
    // at once: 0xFF reads as "no alert" and would never be cleared.
    void ChipEvents() {
        int n = 0;
        for (int phase = 0; phase < kPhases; ++phase) {
            for (int i = 0; i < kEventsPerPhase; ++i, ++n) {
                switch (n % 8) {
                case 0: chip_->PowerOn(); break;
                case 1: chip_->PortStatusChanged(0, kPortStatus[0][(n / 8) % 4]); break;
                case 2: chip_->PortStatusChanged(1, kPortStatus[1][(n / 8) % 4]); break;
                case 3: chip_->RaiseAlert(ALERT_MAILBOX); break;
                case 4: chip_->PowerDown(); break;
                case 5: chip_->RaiseAlert(0x0C); break;
                case 6: chip_->RaiseAlert(ALERT_POWER_DOWN | ALERT_PORT0_STATUS); break;
                default: chip_->RaiseAlert(0x04 | ALERT_PORT1_STATUS); break;
                }
                ++eventsDone_;
                std::this_thread::sleep_for(200us);
            }
            if (phase + 1 < kPhases) WaitCount(changesBegun_, phase + 1);
        }
    }

    static void WaitCount(const std::atomic<int>& counter, int count) {
        while (counter.load() < count) std::this_thread::sleep_for(50us);
    }

    // The test thread waits for every thread to finish a phase (the device is in D0 then, so
    // the tool threads' controls complete) before it makes the next change.
    void WaitPhaseDone(int phase) {
        const int controls = 2 * (phase + 1) * kControlsPerPhase;
        const int events = (phase + 1) * kEventsPerPhase;
        while (controlsDone_.load() < controls || eventsDone_.load() < events) std::this_thread::sleep_for(100us);
    }

    void Run(bool inFlight);

    // True: each power change starts while the tool threads send controls, so that it meets
    // requests in flight. False: the tool threads finish their phase and wait until the
    // device is out of D0; what they send then is held and presented when it is back.
    bool inFlight_ = false;
    std::atomic<int> controlsDone_{0};
    std::atomic<int> eventsDone_{0};
    std::atomic<int> changesBegun_{0};
    std::atomic<int> devicesDown_{0};  // power changes that have taken the device out of D0
    std::atomic<int> stopsBegun_{0};
    std::atomic<int> stopsEnded_{0};
};

void StressTest::Run(bool inFlight) {
    inFlight_ = inFlight;
    chip_->SetPower(0, kVoltage[0], kCurrent[0]);
    chip_->SetPower(1, kVoltage[1], kCurrent[1]);
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    const platform::pnp::InterfaceHandle handle = Open();

    std::vector<Sent> sent[2];
    std::thread tools[2] = {std::thread([&] { Tool(0, handle, &sent[0]); }),
                            std::thread([&] { Tool(1, handle, &sent[1]); })};
    std::thread chip([&] { ChipEvents(); });

    std::vector<std::string> expectedCallbacks = {"DriverEntry", "EvtDeviceAdd", "EvtPrepareHardware",
                                                  "EvtDeviceD0Entry", "EvtDeviceSelfManagedIoInit"};
    for (int phase = 0; phase + 1 < kPhases; ++phase) {
        WaitPhaseDone(phase);
        ++changesBegun_;
        // The change comes once the next phase is under way, so that it meets controls in
        // flight and alerts being dispatched.
        if (inFlight) WaitCount(controlsDone_, 2 * (phase + 1) * kControlsPerPhase + 4);
        if (kChanges[phase] == PowerChange::Suspend) {
            EXPECT_EQ(host_->PowerDown(), STATUS_SUCCESS);
            ++devicesDown_;
            std::this_thread::sleep_for(1ms);  // lets requests be held and alerts pile up
            EXPECT_EQ(host_->PowerUp(), STATUS_SUCCESS);
            expectedCallbacks.insert(expectedCallbacks.end(), {"EvtDeviceD0Exit", "EvtDeviceD0Entry"});
        } else {
            ++stopsBegun_;
            EXPECT_EQ(host_->Stop(), STATUS_SUCCESS);
            ++devicesDown_;
            std::this_thread::sleep_for(1ms);
            EXPECT_EQ(Start(), STATUS_SUCCESS);
            ++stopsEnded_;
            expectedCallbacks.insert(expectedCallbacks.end(), {"EvtDeviceD0Exit", "EvtReleaseHardware",
                                                               "EvtPrepareHardware", "EvtDeviceD0Entry"});
        }
    }
    for (std::thread& tool : tools) tool.join();
    chip.join();
    ASSERT_NO_FATAL_FAILURE(Settle());
    EXPECT_EQ(chip_->Alert(), 0x00) << "an alert was left pending";

    // A last, known dispatch with the switch off, so that the log ends with it and the reset
    // of the removal.
    Bytes off = AccessRecord(DEBUG_TARGET, DEBUG_SWITCH_HOLD_POWER_DOWN, 1, {DEBUG_SWITCH_OFF});
    ULONG_PTR information = 0;
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, IOCTL_REGISTER_WRITE, off.data(), off.size(), nullptr, 0,
                                             &information),
              STATUS_SUCCESS);
    EXPECT_EQ(GetHoldPowerDown(), 0);
    chip_->PortStatusChanged(0, 0x00);
    ASSERT_NO_FATAL_FAILURE(Settle());
    EXPECT_EQ(chip_->Alert(), 0x00);
    platform::pnp::CloseInterface(handle);

    host_->Remove();
    host_->Unload();
    expectedCallbacks.insert(expectedCallbacks.end(), {"EvtDeviceD0Exit", "EvtReleaseHardware",
                                                       "EvtDeviceSelfManagedIoCleanup", "EvtDriverCleanup"});

    // ---- The tool threads' controls: each completed once, with an allowed result -----------
    std::vector<uint64_t> ids;
    int refused = 0;
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE("tool thread " + std::to_string(index));
        const uint8_t target = static_cast<uint8_t>(kToolTarget0 + index);
        ASSERT_EQ(sent[index].size(), static_cast<size_t>(kPhases * kControlsPerPhase));
        Bytes registers(kToolRegisters, 0);
        std::vector<std::string> expectedBus;
        for (size_t n = 0; n < sent[index].size(); ++n) {
            const Sent& s = sent[index][n];
            SCOPED_TRACE("control " + std::to_string(n));
            ids.push_back(s.Id);
            EXPECT_TRUE(s.Agrees);
            const bool registerControl = s.Kind == ControlKind::Write || s.Kind == ControlKind::Read;
            if (registerControl && s.Status == STATUS_INVALID_PARAMETER) {
                // A stop came while the control was in flight: it got the chip lock after
                // release-hardware had closed its target (prepare-hardware holds the lock until
                // the targets are open again), and was refused before any transfer.
                EXPECT_GT(s.StopsBegunAfter, s.StopsEndedBefore) << "refused while no stop overlapped it";
                EXPECT_EQ(s.Information, 0u);
                EXPECT_TRUE(s.Output.empty());
                ++refused;
                continue;
            }
            ASSERT_EQ(StatusText(s.Status), StatusText(STATUS_SUCCESS));
            switch (s.Kind) {
            case ControlKind::Write: {
                const USHORT length = static_cast<USHORT>(s.Input[3] | (s.Input[4] << 8));
                EXPECT_EQ(s.Information, length);
                sim::Transfer t;
                t.Target = target;
                t.Register = s.Input[2];
                for (USHORT i = 0; i < length; ++i) {
                    registers[s.Input[2] - kToolRegister + i] = s.Input[5 + i];
                    t.Data.push_back(s.Input[5 + i]);
                }
                expectedBus.push_back(Describe(t));
                break;
            }
            case ControlKind::Read: {
                EXPECT_EQ(s.Information, sizeof(REGISTER_ACCESS_RECORD));
                Bytes expected = AccessRecord(target, kToolRegister, kToolRegisters, registers);
                EXPECT_EQ(s.Output, expected);
                sim::Transfer t;
                t.Target = target;
                t.Read = true;
                t.Register = kToolRegister;
                t.Data = registers;
                expectedBus.push_back(Describe(t));
                break;
            }
            case ControlKind::Status:
                if (s.Input[0] < PORT_COUNT) {
                    // No port is ever attached in this build: the record is all zeros after
                    // the port index the buffer still holds.
                    EXPECT_EQ(s.Information, sizeof(PORT_STATUS_RECORD));
                    EXPECT_EQ(s.Output, (Bytes{s.Input[0], 0, 0, 0, 0, 0, 0}));
                } else {
                    EXPECT_EQ(s.Information, 0u);
                    EXPECT_TRUE(s.Output.empty());
                }
                break;
            case ControlKind::Hold:
                EXPECT_EQ(s.Information, 1u);
                EXPECT_TRUE(s.Output.empty());
                break;
            }
        }
        // Every transfer on the thread's target is one of its successful controls, in order.
        std::vector<std::string> bus;
        for (const sim::Transfer& t : chip_->Log())
            if (t.Target == target) bus.push_back(Describe(t));
        EXPECT_EQ(bus, expectedBus);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two controls share a request";
    RecordProperty("RefusedDuringStop", refused);
    // Without controls in flight at a stop, every control finds the targets open.
    if (!inFlight) {
        EXPECT_EQ(refused, 0);
    }

    // ---- The bus: no failed transfer, dispatches whole and apart ---------------------------
    const std::vector<sim::Transfer>& log = chip_->Log();
    for (const sim::Transfer& t : log) EXPECT_EQ(t.Status, STATUS_SUCCESS) << Describe(t);
    BusWalk walk(log);
    walk.Run();
    EXPECT_EQ(walk.Error(), "");
    RecordProperty("Dispatches", walk.Dispatches());
    RecordProperty("QuietAlertReads", walk.QuietReads());
    ASSERT_GE(log.size(), 9u);
    std::vector<std::string> tail;
    for (size_t i = log.size() - 9; i < log.size(); ++i) tail.push_back(Describe(log[i]));
    EXPECT_EQ(tail, (std::vector<std::string>{"t2 R 68 [10]", "t2 W 68 [10]", "t0 R DE [00]", "t0 W 1A [4A]",
                                              "t0 W 23 [99]", "t0 W 23 [FF]", "t1 W 1A [4A]", "t1 W 23 [99]",
                                              "t1 W 23 [FF]"}));

    // ---- Reports: every reset detached both connectors, and nothing else was reported -------
    const std::vector<platform::ucm::Report>& reports = platform::ucm::Reports();
    ASSERT_EQ(reports.size(), 2u * static_cast<size_t>(walk.Resets()));
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].Function, "UcmConnectorTypeCDetach");
        EXPECT_EQ(reports[i].ConnectorId, ConnectorIdOf(static_cast<int>(i % 2)));
        EXPECT_EQ(reports[i].Status, STATUS_SUCCESS);
    }

    // ---- The host's callbacks, and a clean removal ---------------------------------------
    std::vector<std::string> callbacks;
    int stoppedInFlight = 0;
    for (const std::string& line : CallbackLines()) {
        if (line == "EvtIoStop") ++stoppedInFlight;
        else callbacks.push_back(line);
    }
    RecordProperty("StoppedInFlight", stoppedInFlight);
    if (!inFlight) {
        // The tool threads had nothing in flight when the device left D0.
        EXPECT_EQ(stoppedInFlight, 0);
    }
    EXPECT_EQ(callbacks, expectedCallbacks);
    EXPECT_EQ(platform::LiveObjectCount(), 0u);
    EXPECT_EQ(acpi_->InterfaceReferences(), 0u);
    EXPECT_EQ(GetCurrentContext(), nullptr);
}

TEST_F(StressTest, EventsControlsAndPowerChangesOverlap) { Run(false); }

// Requests in flight when the device leaves D0: EvtIoStop may meet a request whose handler is
// completing it on the tool's thread at that very moment, and must not acknowledge a request
// that is already completed; a control that outlives a stop may find its target closed, but
// never a half-rebuilt port.
TEST_F(StressTest, PowerChangesMeetControlsInFlight) { Run(true); }

}  // namespace
}  // namespace pdctest
