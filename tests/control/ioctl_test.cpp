// The private I/O controls as a tool sends them through the device interface: sizes, codes,
// ports, lengths, the debug switch, register reads and writes on the chip, the port status,
// the chip lock, and requests held while the device leaves D0.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "control/control.h"
#include "driver/driver.h"
#include "tests/support/fixture.h"
#include "tests/support/pnp_fixture.h"

namespace pdctest {
namespace {

using Bytes = std::vector<uint8_t>;

// A register access record of `size` bytes: the header, the given data, the rest `fill`.
Bytes Record(UCHAR port, UCHAR target, UCHAR reg, USHORT length, const Bytes& data = {}, size_t size = 260,
             uint8_t fill = 0) {
    Bytes bytes(size, fill);
    Bytes header = {port, target, reg, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    for (size_t i = 0; i < header.size() && i < size; ++i) bytes[i] = header[i];
    for (size_t i = 0; i < data.size() && 5 + i < size; ++i) bytes[5 + i] = data[i];
    return bytes;
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), "%02X", b);
        if (!text.empty()) text += ' ';
        text += byte;
    }
    return text;
}

struct Answer {
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    Bytes Output;
};

class ControlTest : public PnpTest {
protected:
    void SetUp() override {
        PnpTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartDevice());
        handle_ = Open();
        ClearObservations();
    }
    void TearDown() override {
        platform::pnp::CloseInterface(handle_);
        PnpTest::TearDown();
    }

    Answer Send(ULONG code, const Bytes& input, size_t outputLength) {
        uint64_t id = platform::pnp::Submit(handle_, code, input.empty() ? nullptr : input.data(), input.size(),
                                            outputLength);
        Settle();
        std::optional<platform::pnp::IoResult> result = platform::pnp::Result(id);
        EXPECT_TRUE(result.has_value()) << "the request is still pending";
        if (!result) return {};
        return Answer{result->Status, result->Information, result->Output};
    }

    platform::pnp::InterfaceHandle handle_ = platform::pnp::InterfaceHandle::Invalid;
};

// ---- Register write and read ----------------------------------------------------------------

struct RegisterCase {
    const char* Name;
    ULONG Code;
    Bytes Input;
    size_t OutputLength;
    NTSTATUS Status;
    ULONG_PTR Information;
    std::vector<std::string> Bus;
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.Name; }

class RegisterControlTest : public ControlTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterControlTest, AnswersAsTheRecordDecides) {
    const RegisterCase& c = GetParam();
    Context()->Port[0].LinkError = 0;
    Answer answer = Send(c.Code, c.Input, c.OutputLength);
    EXPECT_EQ(StatusText(answer.Status), StatusText(c.Status));
    EXPECT_EQ(answer.Information, c.Information);
    EXPECT_EQ(Bus(), c.Bus);
    // The private controls bypass the register operations and their bookkeeping.
    EXPECT_EQ(Context()->Port[0].LinkError, 0);
}

const ULONG W = IOCTL_REGISTER_WRITE;
const ULONG R = IOCTL_REGISTER_READ;

std::string MaxWriteLine() {
    std::string line = "t6 W E0 [";
    for (int i = 0; i < 255; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02X", i);
        line += (i != 0 ? " " : "") + std::string(byte);
    }
    return line + "]";
}

Bytes Counting(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RegisterControlTest,
    ::testing::Values(
        RegisterCase{"WriteWithoutInput", W, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"WriteRecordTooShort", W, Record(0, 0, 0x1A, 1, {0x4A}, 259), 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        RegisterCase{"WriteLengthZero", W, Record(0, 0, 0x1A, 0), 0, STATUS_SUCCESS, 0, {}},
        RegisterCase{"WriteLength256", W, Record(0, 0, 0x1A, 256), 0, STATUS_SUCCESS, 0, {}},
        RegisterCase{"WritePortOne", W, Record(1, 0, 0x1A, 4), 0, STATUS_INVALID_PARAMETER, 0, {}},
        // The length is looked at before the port.
        RegisterCase{"WritePortOneLengthZero", W, Record(1, 0, 0x1A, 0), 0, STATUS_SUCCESS, 0, {}},
        // Buffered I/O copies Information bytes back: never more than the caller's output buffer.
        RegisterCase{"WriteOneByte", W, Record(0, 0, 0x1A, 1, {0x4A}), 0, STATUS_SUCCESS, 0, {"t0 W 1A [4A]"}},
        RegisterCase{"WriteOutputShorterThanData", W, Record(0, 4, 0xA0, 3, {1, 2, 3}), 2, STATUS_SUCCESS, 2,
                     {"t4 W A0 [01 02 03]"}},
        RegisterCase{"WriteOutputOfDataLength", W, Record(0, 4, 0xA0, 3, {1, 2, 3}), 3, STATUS_SUCCESS, 3,
                     {"t4 W A0 [01 02 03]"}},
        RegisterCase{"SwitchWithoutOutput", W, Record(0, DEBUG_TARGET, 7, 2, {3, 0}), 0, STATUS_SUCCESS, 0, {}},
        RegisterCase{"SwitchOutputShorterThanData", W, Record(0, DEBUG_TARGET, 7, 3, {3, 0, 0}), 1, STATUS_SUCCESS, 1,
                     {}},
        RegisterCase{"WriteBlock", W, Record(0, 4, 0xA0, 3, {1, 2, 3}), 260, STATUS_SUCCESS, 3, {"t4 W A0 [01 02 03]"}},
        RegisterCase{"WriteLongest", W, Record(0, 6, 0xE0, 255, Counting(255)), 260, STATUS_SUCCESS, 255, {MaxWriteLine()}},
        RegisterCase{"WriteLongestWithoutOutput", W, Record(0, 6, 0xE0, 255, Counting(255)), 0, STATUS_SUCCESS, 0,
                     {MaxWriteLine()}},
        RegisterCase{"WriteTargetEight", W, Record(0, 8, 0x1A, 1, {1}), 0, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"WriteTargetTen", W, Record(0, 10, 0x1A, 1, {1}), 0, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"ReadWithoutInput", R, {}, 260, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"ReadWithoutOutput", R, Record(0, 2, 0x95, 1), 0, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"ReadRecordTooShort", R, Record(0, 2, 0x95, 1, {}, 259), 259, STATUS_BUFFER_TOO_SMALL, 0, {}},
        RegisterCase{"ReadOutputTooShort", R, Record(0, 2, 0x95, 1), 259, STATUS_BUFFER_TOO_SMALL, 0, {}},
        RegisterCase{"ReadLengthZero", R, Record(0, 2, 0x95, 0), 260, STATUS_SUCCESS, 0, {}},
        RegisterCase{"ReadLength256", R, Record(0, 2, 0x95, 256), 260, STATUS_SUCCESS, 0, {}},
        RegisterCase{"ReadPortOne", R, Record(1, 2, 0x95, 4), 260, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"ReadPortOneLengthZero", R, Record(1, 2, 0x95, 0), 260, STATUS_SUCCESS, 0, {}},
        // The port is looked at before the output buffer's size.
        RegisterCase{"ReadPortOneShortOutput", R, Record(1, 2, 0x95, 4), 259, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"SwitchPortOne", W, Record(1, DEBUG_TARGET, 1, 1, {DEBUG_SWITCH_ON}), 0, STATUS_INVALID_PARAMETER,
                     0, {}},
        RegisterCase{"ReadOneByte", R, Record(0, 2, 0x95, 1), 260, STATUS_SUCCESS, 260, {"t2 R 95 [AA]"}},
        RegisterCase{"ReadTargetEight", R, Record(0, 8, 0x95, 1), 260, STATUS_INVALID_PARAMETER, 0, {}},
        RegisterCase{"ReadTargetNine", R, Record(0, 9, 0x01, 1), 260, STATUS_INVALID_PARAMETER, 0, {}}),
    [](const ::testing::TestParamInfo<RegisterCase>& info) { return std::string(info.param.Name); });

TEST_F(ControlTest, ReadEchoesTheRequestAndReturnsTheWholeRecord) {
    // The rest of the shared buffer comes back as it was sent.
    Answer answer = Send(R, Record(0, 2, 0x95, 1, {}, 260, 0xEE), 260);
    ASSERT_EQ(answer.Status, STATUS_SUCCESS);
    ASSERT_EQ(answer.Output.size(), 260u);
    EXPECT_EQ(Hex(Bytes(answer.Output.begin(), answer.Output.begin() + 7)), "00 02 95 01 00 AA EE");
    EXPECT_EQ(answer.Output[259], 0xEE);

    chip_->SetReg(3, 0xC4, 0x11);
    chip_->SetReg(3, 0xC5, 0x22);
    chip_->SetReg(3, 0xC6, 0x33);
    answer = Send(R, Record(0, 3, 0xC4, 3), 260);
    ASSERT_EQ(answer.Status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(Bytes(answer.Output.begin(), answer.Output.begin() + 9)), "00 03 C4 03 00 11 22 33 00");
}

TEST_F(ControlTest, BusFailuresComeBackWithoutAByteCount) {
    struct Case {
        ULONG Code;
        sim::FaultKind Fault;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {W, sim::FaultKind::Nak, STATUS_NO_SUCH_DEVICE},
        {R, sim::FaultKind::Nak, STATUS_NO_SUCH_DEVICE},
        {R, sim::FaultKind::Timeout, STATUS_IO_TIMEOUT},
        {R, sim::FaultKind::Short, STATUS_INFO_LENGTH_MISMATCH},
    };
    for (const Case& c : cases) {
        chip_->AddFault(sim::FaultRule{0, 0x1A, c.Fault, 1});
        Context()->Port[0].LinkError = 0;
        Answer answer = Send(c.Code, Record(0, 0, 0x1A, 2, {0x4A, 0x4A}), 260);
        EXPECT_EQ(StatusText(answer.Status), StatusText(c.Status)) << sim::FaultKindName(c.Fault);
        EXPECT_EQ(answer.Information, 0u);
        EXPECT_EQ(Context()->Port[0].LinkError, 0);
        chip_->ClearFaults();
    }
}

TEST_F(ControlTest, DebugSwitchHoldsOffThePowerDownHandling) {
    struct Step {
        UCHAR Switch;
        UCHAR Value;
        UCHAR Hold;  // HoldPowerDown afterwards
    };
    const Step steps[] = {{1, 1, 1}, {1, 3, 1}, {1, 2, 0}, {1, 3, 0}, {2, 1, 0}, {1, 1, 1}, {7, 2, 1}};
    for (const Step& step : steps) {
        Answer answer = Send(W, Record(0, DEBUG_TARGET, step.Switch, 2, {step.Value, 0x55}), 2);
        EXPECT_EQ(answer.Status, STATUS_SUCCESS);
        EXPECT_EQ(answer.Information, 2u);
        EXPECT_EQ(DriverState.HoldPowerDown, step.Hold) << "switch " << int(step.Switch) << " value " << int(step.Value);
    }
    EXPECT_TRUE(Bus().empty());
    DriverState.HoldPowerDown = 0;
}

TEST_F(ControlTest, UnknownCodeIsAnInvalidRequest) {
    Answer answer = Send(0xA0002810, Record(0, 0, 0x1A, 1, {1}), 260);
    EXPECT_EQ(answer.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(answer.Information, 0u);
    EXPECT_EQ(TracesContaining("unknown I/O control code 0xA0002810").size(), 1u);
}

// The controls belong to the queue's device. The driver-wide current context is another
// device's, or none, at times (another device's start, a removal); the answers must not change.
TEST_F(ControlTest, ControlsAnswerForTheQueuesDeviceWhateverTheCurrentContext) {
    // A device that is not this queue's: no open target, and its port 1 not attached.
    auto other = std::make_unique<DEVICE_CONTEXT>();
    // Whatever happens below, the device is current again before the other context goes:
    // removal at tear-down reads the current context.
    struct RestoreCurrent {
        PDEVICE_CONTEXT Context;
        ~RestoreCurrent() { SetCurrentContext(Context); }
    } restore{Context()};
    PORT_CONTEXT& port = Context()->Port[1];
    port.Attached = 1;
    port.PowerRole = 0;
    port.ChargePower = 450;

    for (PDEVICE_CONTEXT current : {static_cast<PDEVICE_CONTEXT>(nullptr), other.get()}) {
        SCOPED_TRACE(current == nullptr ? "no current context" : "another device current");
        SetCurrentContext(current);
        ClearObservations();

        Answer read = Send(R, Record(0, 2, 0x95, 1), 260);
        EXPECT_EQ(StatusText(read.Status), StatusText(STATUS_SUCCESS));
        ASSERT_EQ(read.Output.size(), 260u);
        EXPECT_EQ(read.Output[5], 0xAA);
        Answer write = Send(W, Record(0, 0, 0x1A, 1, {0x4A}), 1);
        EXPECT_EQ(StatusText(write.Status), StatusText(STATUS_SUCCESS));
        EXPECT_EQ(write.Information, 1u);
        EXPECT_EQ(Bus(), (std::vector<std::string>{"t2 R 95 [AA]", "t0 W 1A [4A]"}));

        Answer status = Send(IOCTL_PORT_STATUS, {1}, 7);
        EXPECT_EQ(StatusText(status.Status), StatusText(STATUS_SUCCESS));
        EXPECT_EQ(Hex(status.Output), "01 01 00 E1 00 00 00");
    }
}

TEST_F(ControlTest, RegisterTransfersWaitForTheChipLockAndTheSwitchDoesNot) {
    using namespace std::chrono_literals;
    // Another thread of the driver holds the chip lock (this test thread plays it).
    ChipLockAcquire();

    // The debug switch touches no register: it completes while the lock is held.
    std::atomic<bool> switched{false};
    std::thread switcher([&] {
        Bytes input = Record(0, DEBUG_TARGET, 1, 1, {2});
        platform::pnp::Submit(handle_, W, input.data(), input.size(), 1);
        switched = true;
    });
    for (int i = 0; i < 500 && !switched; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(switched.load()) << "the debug switch waited for the chip lock";

    // A register read waits until the lock is free, then goes to the chip.
    std::atomic<bool> readDone{false};
    uint64_t id = 0;
    std::thread reader([&] {
        Bytes input = Record(0, 2, 0x95, 1);
        id = platform::pnp::Submit(handle_, R, input.data(), input.size(), 260);
        readDone = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(readDone.load()) << "the register read went to the chip while the chip lock was held";
    ChipLockRelease();
    reader.join();
    switcher.join();
    std::optional<platform::pnp::IoResult> result = platform::pnp::Result(id);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Status, STATUS_SUCCESS);
    EXPECT_EQ(Bus().size(), 1u);
}

// ---- Traces of the error paths ---------------------------------------------------------------

// The level and flag of the first message in the in-flight recorder containing `part`, as
// "level/flag".
std::string LevelAndFlagOf(const std::string& part) {
    for (ULONG i = TraceRecorderCount(); i-- > 0;) {
        char text[256];
        UCHAR level = 0;
        ULONG flag = 0;
        if (TraceRecorderRead(i, text, sizeof text, &level, &flag) && std::string(text).find(part) != std::string::npos)
            return std::to_string(level) + "/" + std::to_string(flag);
    }
    return "not traced";
}

class ErrorTraceTest;

// One injected failure and the message it must leave, with its level and flag.
struct ErrorTraceCase {
    const char* Name;
    std::function<void(ErrorTraceTest&)> Fail;
    const char* Message;
    const char* LevelAndFlag;
};

void PrintTo(const ErrorTraceCase& c, std::ostream* os) { *os << c.Name; }

class ErrorTraceTest : public ControlTest, public ::testing::WithParamInterface<ErrorTraceCase> {
public:
    using ControlTest::Send;
    using PnpTest::Context;
    sim::Chip& Chip() { return *chip_; }
};

TEST_P(ErrorTraceTest, IsTracedAtItsLevelOnItsFlag) {
    TraceRecorderClear();
    GetParam().Fail(*this);
    EXPECT_EQ(LevelAndFlagOf(GetParam().Message), GetParam().LevelAndFlag);
}

const ULONG kOnePdo[] = {0x0001912C};

// Transfers: error, flag 5. Reports the connector manager rejects: error, flag 8. The private
// controls: error, flag 4.
INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorTraceTest,
    ::testing::Values(
        ErrorTraceCase{"RegisterRead",
                       [](ErrorTraceTest& t) {
                           t.Chip().AddFault(sim::FaultRule{0, REG_STATUS, sim::FaultKind::Nak, 1});
                           ReadRegister(0, REG_STATUS, 0);
                       },
                       "I2cRead: target 0 register 0xde failed", "2/5"},
        ErrorTraceCase{"RegisterWrite",
                       [](ErrorTraceTest& t) {
                           t.Chip().AddFault(sim::FaultRule{1, 0x1A, sim::FaultKind::Timeout, 1});
                           WriteRegister(0, 0x1A, 0x4A, 1);
                       },
                       "I2cWrite: target 1 register 0x1a failed", "2/5"},
        ErrorTraceCase{"ControlTransfer",
                       [](ErrorTraceTest& t) {
                           t.Chip().AddFault(sim::FaultRule{2, 0x95, sim::FaultKind::Nak, 1});
                           t.Send(R, Record(0, 2, 0x95, 1), 260);
                       },
                       "I2cRead: target 2 register 0x95 failed", "2/5"},
        ErrorTraceCase{"RejectedAttach",
                       [](ErrorTraceTest& t) {
                           platform::FailCall("UcmConnectorTypeCAttach", STATUS_DEVICE_NOT_CONNECTED);
                           TypeCAttachDetach(1, ConnectorFromPort(t.Context(), 0), 0, 4, 0);
                       },
                       "TypeCAttachDetach: rejected, status 0xc000009d", "2/8"},
        ErrorTraceCase{"RejectedSourceCaps",
                       [](ErrorTraceTest& t) {
                           platform::FailCall("UcmConnectorPdSourceCaps", STATUS_BUFFER_OVERFLOW);
                           TypeCReportSourceCap(ConnectorFromPort(t.Context(), 1), kOnePdo, 1);
                       },
                       "TypeCReportSourceCap: rejected, status 0x80000005", "2/8"},
        ErrorTraceCase{"UnknownControl", [](ErrorTraceTest& t) { t.Send(0xA0002810, Record(0, 0, 0x1A, 1), 260); },
                       "unknown I/O control code 0xA0002810", "2/4"},
        ErrorTraceCase{"WriteOnPortOne", [](ErrorTraceTest& t) { t.Send(W, Record(1, 0, 0x1A, 1, {0x4A}), 0); },
                       "register write: port index 1 is not 0", "2/4"},
        ErrorTraceCase{"ReadRecordTooShort", [](ErrorTraceTest& t) { t.Send(R, Record(0, 2, 0x95, 1, {}, 259), 260); },
                       "register read: input buffer not usable", "2/4"},
        ErrorTraceCase{"ReadOutputTooShort", [](ErrorTraceTest& t) { t.Send(R, Record(0, 2, 0x95, 1), 259); },
                       "register read: output buffer not usable", "2/4"},
        ErrorTraceCase{"StatusOutputTooShort", [](ErrorTraceTest& t) { t.Send(IOCTL_PORT_STATUS, {0}, 6); },
                       "port status: output buffer not usable", "2/4"}),
    [](const ::testing::TestParamInfo<ErrorTraceCase>& info) { return std::string(info.param.Name); });

// ---- Port status ------------------------------------------------------------------------------

struct StatusCase {
    const char* Name;
    Bytes Input;
    size_t OutputLength;
    UCHAR Attached, PowerRole;
    ULONG ChargePower;
    NTSTATUS Status;
    Bytes Output;
    UCHAR Reserved = 0;  // the ports' StatusReserved byte
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.Name; }

class PortStatusTest : public ControlTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PortStatusTest, ReportsThePortState) {
    const StatusCase& c = GetParam();
    for (PORT_CONTEXT& port : Context()->Port) {
        port.Attached = c.Attached;
        port.PowerRole = c.PowerRole;
        port.ChargePower = c.ChargePower;
        port.StatusReserved = c.Reserved;
    }
    Answer answer = Send(IOCTL_PORT_STATUS, c.Input, c.OutputLength);
    EXPECT_EQ(StatusText(answer.Status), StatusText(c.Status));
    EXPECT_EQ(answer.Information, c.Output.size());
    EXPECT_EQ(Hex(answer.Output), Hex(c.Output));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortStatusTest,
    ::testing::Values(StatusCase{"NoInput", {}, 7, 1, 0, 450, STATUS_INVALID_PARAMETER, {}},
                      StatusCase{"NoOutput", {0}, 0, 1, 0, 450, STATUS_INVALID_PARAMETER, {}},
                      StatusCase{"PortTwo", {2}, 7, 1, 0, 450, STATUS_SUCCESS, {}},
                      StatusCase{"OutputTooShort", {0}, 6, 1, 0, 450, STATUS_BUFFER_TOO_SMALL, {}},
                      StatusCase{"UnattachedPortOne", {1}, 7, 0, 0, 450, STATUS_SUCCESS, {1, 0, 0, 0, 0, 0, 0}},
                      StatusCase{"SinkingPortZero", {0}, 7, 1, 0, 450, STATUS_SUCCESS, {0, 1, 0, 0xE1, 0, 0, 0}},
                      StatusCase{"SinkingAtMostPower", {1}, 8, 1, 0, 650, STATUS_SUCCESS, {1, 1, 0, 0x45, 0x01, 0, 0}},
                      StatusCase{"SourcingPortZero", {0}, 7, 1, 1, 450, STATUS_SUCCESS, {0, 1, 0, 0, 0, 0, 0}},
                      // The shared buffer still holds the caller's bytes: an unattached port
                      // writes zeros over all of bytes 2 to 6.
                      StatusCase{"UnattachedOverCallerBytes", {1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 7, 0, 0, 450,
                                 STATUS_SUCCESS, {1, 0, 0, 0, 0, 0, 0}, 0x5A},
                      StatusCase{"ReservedByteOfAnAttachedPort", {0}, 7, 1, 0, 450, STATUS_SUCCESS,
                                 {0, 1, 0x5A, 0xE1, 0, 0, 0}, 0x5A}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.Name); });

// ---- Requests held while the device leaves D0 -------------------------------------------------

// A connection whose writes wait until the test lets them finish.
class GateDevice : public platform::I2cDevice {
public:
    platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(write.size() + read.size())};
    }
    platform::I2cOutcome Write(std::span<const uint8_t> bytes) override {
        std::unique_lock<std::mutex> lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        return {platform::I2cAnswer::Ack, static_cast<uint32_t>(bytes.size())};
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

class ThreadedControlTest : public ThreadedPnpTest {};

TEST_F(ThreadedControlTest, RequestInFlightAtPowerDownIsAcknowledgedAndCompletedOnce) {
    GateDevice gate;
    platform::RegisterI2cConnection(sim::DefaultConnectionId(5), &gate);
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    platform::pnp::InterfaceHandle handle = Open();
    ClearObservations();

    Bytes input = Record(0, 5, 0x10, 1, {0x55});
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::thread tool([&] {
        status = platform::pnp::DeviceIoControl(handle, W, input.data(), input.size(), nullptr, 1, &information);
    });
    gate.WaitEntered();
    // The stop is acknowledged while the handler still holds the request. D0 exit then waits
    // for the chip lock, which the handler holds for its one transfer: the power-down ends once
    // that transfer is done.
    platform::hold::Arm("KeWaitForSingleObject");
    NTSTATUS down = STATUS_PENDING;
    std::thread power([&] { down = host_->PowerDown(); });
    ASSERT_TRUE(platform::hold::WaitHeld("KeWaitForSingleObject", std::chrono::seconds(10)));
    gate.Open();
    platform::hold::Release("KeWaitForSingleObject");
    power.join();
    ASSERT_EQ(down, STATUS_SUCCESS);
    EXPECT_EQ(CallbackLines(), (std::vector<std::string>{"EvtIoStop", "EvtDeviceD0Exit"}));
    tool.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(information, 1u);
    EXPECT_EQ(TracesContaining("EvtIoStop: queue").size(), 1u);

    ASSERT_EQ(host_->PowerUp(), STATUS_SUCCESS);
    Settle();
    platform::pnp::CloseInterface(handle);
    platform::RegisterI2cConnection(sim::DefaultConnectionId(5), &chip_->Connection(5));
}

// 64 register reads against a target that never answers: one is in its transfer, the rest
// wait for the chip lock. A suspend and a stop each wait for at most the transfer under way:
// every waiting read is refused with STATUS_DEVICE_NOT_READY as it gets the lock, without a
// transfer of its own.
TEST_F(ThreadedControlTest, PowerChangesWaitForOneTransferWhatever64ReadsAreInFlight) {
    constexpr int kReads = 64;
    constexpr uint8_t kTarget = 5;
    // Counts the transfers that reach the chip's connection, which the chip then lets time out.
    class CountingConnection : public platform::I2cDevice {
    public:
        explicit CountingConnection(platform::I2cDevice& inner) : inner_(inner) {}
        platform::I2cOutcome WriteRead(std::span<const uint8_t> write, std::span<uint8_t> read) override {
            ++count_;
            return inner_.WriteRead(write, read);
        }
        platform::I2cOutcome Write(std::span<const uint8_t> bytes) override {
            ++count_;
            return inner_.Write(bytes);
        }
        size_t Count() const { return count_.load(); }

    private:
        platform::I2cDevice& inner_;
        std::atomic<size_t> count_{0};
    };
    CountingConnection counting(chip_->Connection(kTarget));
    platform::RegisterI2cConnection(sim::DefaultConnectionId(kTarget), &counting);
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    ASSERT_NO_FATAL_FAILURE(Settle());
    platform::pnp::InterfaceHandle handle = Open();
    chip_->AddFault(sim::FaultRule{kTarget, 0x10, sim::FaultKind::Timeout, 0});
    auto transfers = [&] { return counting.Count(); };

    for (const char* change : {"suspend", "stop"}) {
        SCOPED_TRACE(change);
        const size_t before = transfers();
        std::vector<NTSTATUS> statuses(kReads, STATUS_PENDING);
        std::vector<uint64_t> ids(kReads, 0);
        std::vector<std::thread> tools;
        for (int i = 0; i < kReads; ++i) {
            tools.emplace_back([&, i] {
                Bytes input = Record(0, kTarget, 0x10, 1);
                Bytes output(260, 0);
                ULONG_PTR information = 0;
                statuses[i] = platform::pnp::DeviceIoControl(handle, R, input.data(), input.size(), output.data(),
                                                             output.size(), &information, &ids[i]);
            });
        }
        // Every read is with the driver before the power change begins.
        for (int wait = 0; wait < 10000 && platform::pnp::PresentedRequests(Device()) < kReads; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(platform::pnp::PresentedRequests(Device()), static_cast<size_t>(kReads));
        const size_t atChange = transfers();

        NTSTATUS status = std::string(change) == "suspend" ? host_->PowerDown() : host_->Stop();
        ASSERT_EQ(status, STATUS_SUCCESS);
        // The change waited for no more than the transfer under way when it began (and one
        // that got the lock just before the first EvtIoStop).
        EXPECT_LE(transfers() - atChange, 1u);

        for (std::thread& tool : tools) tool.join();
        size_t timedOut = 0, refused = 0;
        for (int i = 0; i < kReads; ++i) {
            ASSERT_TRUE(platform::pnp::Result(ids[i]).has_value()) << "read " << i;
            if (statuses[i] == STATUS_IO_TIMEOUT) ++timedOut;
            else if (statuses[i] == STATUS_DEVICE_NOT_READY) ++refused;
            else ADD_FAILURE() << "read " << i << ": " << StatusText(statuses[i]);
        }
        EXPECT_EQ(timedOut + refused, static_cast<size_t>(kReads));
        EXPECT_GE(refused, static_cast<size_t>(kReads - 3));
        // A refused read touched no register: each transfer belongs to a read that timed out.
        EXPECT_EQ(transfers() - before, timedOut);
        EXPECT_EQ(platform::pnp::PresentedRequests(Device()), 0u);

        if (std::string(change) == "suspend") ASSERT_EQ(host_->PowerUp(), STATUS_SUCCESS);
        else ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Settle());
    }
    // Back in D0, the controls reach the chip again.
    chip_->ClearFaults();
    Bytes input = Record(0, 2, 0x95, 1);
    Bytes output(260, 0);
    ULONG_PTR information = 0;
    EXPECT_EQ(platform::pnp::DeviceIoControl(handle, R, input.data(), input.size(), output.data(), output.size(),
                                             &information),
              STATUS_SUCCESS);
    EXPECT_EQ(output[5], 0xAA);
    EXPECT_TRUE(violations_.empty());
    platform::pnp::CloseInterface(handle);
    host_->Remove();
    platform::RegisterI2cConnection(sim::DefaultConnectionId(kTarget), &chip_->Connection(kTarget));
}

// The framework calls EvtIoStop for a request it saw in the driver, while the handler is
// completing it on its own thread. Held points force that order: the stop callback runs after
// the request was completed and before its handler returned. It must not acknowledge it.
TEST_F(ThreadedControlTest, EvtIoStopLeavesARequestWhoseCompletionBegan) {
    using namespace std::chrono_literals;
    GateDevice gate;
    platform::RegisterI2cConnection(sim::DefaultConnectionId(5), &gate);
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    platform::pnp::InterfaceHandle handle = Open();

    Bytes input = Record(0, 5, 0x10, 1, {0x55});
    NTSTATUS status = STATUS_PENDING;
    std::thread tool([&] {
        ULONG_PTR information = 0;
        status = platform::pnp::DeviceIoControl(handle, W, input.data(), input.size(), nullptr, 0, &information);
    });
    gate.WaitEntered();

    platform::hold::Arm("EvtIoStop");
    NTSTATUS powerDown = STATUS_PENDING;
    std::thread power([&] { powerDown = host_->PowerDown(); });
    EXPECT_TRUE(platform::hold::WaitHeld("EvtIoStop", 10s));

    platform::hold::Arm("WdfRequestCompleteWithInformation");
    gate.Open();
    EXPECT_TRUE(platform::hold::WaitHeld("WdfRequestCompleteWithInformation", 10s));
    // The request is completed; its handler has not returned. Now the stop callback runs.
    platform::hold::Release("EvtIoStop");
    power.join();
    EXPECT_EQ(powerDown, STATUS_SUCCESS);
    platform::hold::Release("WdfRequestCompleteWithInformation");
    tool.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(TracesContaining("EvtIoStop: queue").size(), 1u);
    EXPECT_TRUE(violations_.empty());

    ASSERT_EQ(host_->PowerUp(), STATUS_SUCCESS);
    Settle();
    platform::pnp::CloseInterface(handle);
    platform::RegisterI2cConnection(sim::DefaultConnectionId(5), &chip_->Connection(5));
}

// The port status is read under the chip lock: a status query that arrives while another
// thread holds the lock in the middle of an update answers with the state after it.
TEST_F(ThreadedControlTest, PortStatusIsASnapshotUnderTheChipLock) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(StartDevice());
    ASSERT_NO_FATAL_FAILURE(Settle());
    platform::pnp::InterfaceHandle handle = Open();
    PORT_CONTEXT& port = Context()->Port[1];
    ASSERT_EQ(port.Attached, 0);

    // This thread plays the dispatcher in the middle of an attach.
    ChipLockAcquire();
    platform::hold::Arm("KeWaitForSingleObject");
    Bytes output(7, 0);
    NTSTATUS status = STATUS_PENDING;
    std::thread tool([&] {
        UCHAR index = 1;
        ULONG_PTR information = 0;
        status = platform::pnp::DeviceIoControl(handle, IOCTL_PORT_STATUS, &index, 1, output.data(), output.size(),
                                                &information);
    });
    // The query is at the chip lock; whatever it read before it would be the old state.
    const bool held = platform::hold::WaitHeld("KeWaitForSingleObject", 10s);
    platform::hold::Release("KeWaitForSingleObject");
    EXPECT_TRUE(held) << "the status query never took the chip lock";
    port.Attached = 1;
    port.PowerRole = 0;
    port.ChargePower = 450;
    ChipLockRelease();
    tool.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(output), "01 01 00 E1 00 00 00");
    port.Attached = 0;
    port.ChargePower = 0;
    platform::pnp::CloseInterface(handle);
}

TEST_F(ControlTest, RequestsWaitWhileTheDeviceIsOutOfD0) {
    // The queue is power-managed: a request sent while the device is out of D0 is held and
    // presented when it is back.
    ASSERT_EQ(host_->PowerDown(), STATUS_SUCCESS);
    UCHAR port = 1;
    uint64_t id = platform::pnp::Submit(handle_, IOCTL_PORT_STATUS, &port, 1, 7);
    EXPECT_FALSE(platform::pnp::Result(id).has_value());
    ASSERT_EQ(host_->PowerUp(), STATUS_SUCCESS);
    std::optional<platform::pnp::IoResult> result = platform::pnp::Result(id);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(result->Output), "01 00 00 00 00 00 00");
    Settle();
}

}  // namespace
}  // namespace pdctest
