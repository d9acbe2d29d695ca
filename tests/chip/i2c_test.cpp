/*
 * Checks the I2C layer at two levels against a simulated chip: raw transfers on a target slot
 * array, and register and block operations that take a port number and report failure through that
 * port's LinkError. A test plants register values or faults in chip_, makes the call, then
 * compares the result, the caller's buffer and the chip's transfer log, so a refused call shows as
 * an empty log. Fault rules have a use count, which lets a test see one call fail and the same
 * call succeed next. The last test measures DelayMilliseconds on the virtual clock.
 */
#include <array>
#include <vector>

#include "tests/support/fixture.h"

namespace pdctest {
namespace {

using Lines = std::vector<std::string>;

// Shortcuts to port 0, the port whose slots are open in the default setup; those of port 1 stay
// closed.
class I2cTest : public DeviceTest {
protected:
    I2C_TARGET_SLOT* Targets() { return context_->Port[0].Targets; }
    UCHAR& LinkError() { return context_->Port[0].LinkError; }
};

// ---- Transfers -----------------------------------------------------------------------------

TEST_F(I2cTest, ReadOfFullBufferIsOneCombinedTransfer) {
    // Every register gets its own value, 0x5A at register 0 up to 0xA5 at 255, so a shifted or
    // repeated byte cannot pass.
    for (int r = 0; r < 256; ++r) chip_->SetReg(5, static_cast<uint8_t>(r), static_cast<uint8_t>(r ^ 0x5A));
    std::array<UCHAR, 256> buffer{};

    ASSERT_EQ(I2cRead(Targets(), 5, 0x00, buffer.data(), 256), STATUS_SUCCESS);

    ASSERT_EQ(chip_->Log().size(), 1u);
    const sim::Transfer& t = chip_->Log()[0];
    EXPECT_EQ(t.Target, 5);
    EXPECT_TRUE(t.Read);
    EXPECT_EQ(t.Register, 0x00);
    ASSERT_EQ(t.Data.size(), 256u);
    for (int r = 0; r < 256; ++r) {
        EXPECT_EQ(buffer[r], r ^ 0x5A) << "byte " << r;
        EXPECT_EQ(t.Data[r], r ^ 0x5A) << "byte " << r;
    }
}

// The register number takes the first byte of a write, so 255 data bytes make 256 bytes on the
// wire; a read can return 256.
TEST_F(I2cTest, WriteCarriesRegisterByteAndUpTo255DataBytes) {
    std::array<UCHAR, 255> data{};
    // Values run from 1 to 255 and the write starts at register 0x01, so each register receives
    // its own number and the run ends at 0xFF without wrapping.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i + 1);

    ASSERT_EQ(I2cWrite(Targets(), 6, 0x01, data.data(), 255), STATUS_SUCCESS);

    ASSERT_EQ(chip_->Log().size(), 1u);
    const sim::Transfer& t = chip_->Log()[0];
    EXPECT_EQ(t.Target, 6);
    EXPECT_FALSE(t.Read);
    EXPECT_EQ(t.Register, 0x01);
    EXPECT_EQ(t.Data, std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(chip_->Reg(6, 0x01), 1);
    EXPECT_EQ(chip_->Reg(6, 0xFF), 255);
}

// One call that must be refused; each row breaks a single precondition and keeps the others valid.
struct ParameterCase {
    const char* Name;
    bool Read;
    UCHAR Target;
    ULONG Count;
    bool UsePort1;  // the Targets of Port[1], never opened
};

class I2cParameterTest : public I2cTest, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(I2cParameterTest, RefusedBeforeAnythingIsSent) {
    const ParameterCase& c = GetParam();
    I2C_TARGET_SLOT* targets = c.UsePort1 ? context_->Port[1].Targets : Targets();
    // Larger than the biggest Count in the table, 257, so the pointer stays valid for whatever
    // length is passed.
    std::array<UCHAR, 300> buffer;
    buffer.fill(0xA5);

    NTSTATUS status = c.Read ? I2cRead(targets, c.Target, 0x10, buffer.data(), c.Count)
                             : I2cWrite(targets, c.Target, 0x10, buffer.data(), c.Count);

    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(chip_->Log().empty());
    for (UCHAR b : buffer) ASSERT_EQ(b, 0xA5);
}

// The rows sit just outside the limits: a read takes 1 to 256 bytes, a write 1 to 255, and the
// target index runs from 0 to 7. The two port 1 rows use a valid index and length, so only the
// closed slot can be the cause.
INSTANTIATE_TEST_SUITE_P(Transfers, I2cParameterTest,
                         ::testing::Values(ParameterCase{"ReadOfZero", true, 0, 0, false},
                                           ParameterCase{"ReadOf257", true, 0, 257, false},
                                           ParameterCase{"ReadTarget8", true, 8, 1, false},
                                           ParameterCase{"ReadSlotNotOpen", true, 0, 1, true},
                                           ParameterCase{"WriteOfZero", false, 0, 0, false},
                                           ParameterCase{"WriteOf256", false, 0, 256, false},
                                           ParameterCase{"WriteTarget8", false, 8, 1, false},
                                           ParameterCase{"WriteSlotNotOpen", false, 0, 1, true}),
                         [](const ::testing::TestParamInfo<ParameterCase>& info) { return info.param.Name; });

struct FaultCase {
    const char* Name;
    sim::FaultKind Kind;
    bool Read;
    NTSTATUS Expected;
    uint64_t MinElapsedUs;  // virtual time the transfer takes at least
};

class I2cFaultTest : public I2cTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(I2cFaultTest, StatusComesBackAndReadBufferStaysUntouched) {
    const FaultCase& c = GetParam();
    chip_->SetReg(5, 0x20, 0x11);
    chip_->SetReg(5, 0x21, 0x22);
    // The fields are target, register, kind and number of transfers; the 1 makes the rule expire
    // after the first match.
    chip_->AddFault({5, 0x20, c.Kind, 1});
    std::array<UCHAR, 2> buffer = {0xA5, 0xA5};
    const uint64_t start = platform::NowUs();

    NTSTATUS status = c.Read ? I2cRead(Targets(), 5, 0x20, buffer.data(), 2)
                             : I2cWrite(Targets(), 5, 0x20, buffer.data(), 2);

    EXPECT_EQ(status, c.Expected);
    const uint64_t elapsed = platform::NowUs() - start;
    // For a timeout the window is 300000 to just under 301000 microseconds; for the other kinds
    // the lower bound is 0 and only the upper one tests anything.
    EXPECT_GE(elapsed, c.MinElapsedUs);
    // Nothing waits longer than the transfer's own timeout.
    EXPECT_LT(elapsed, 300000u + 1000u);
    // Even a short read hands over no partial data. For the write rows the buffer is the source,
    // so this only confirms it was not altered.
    EXPECT_EQ(buffer, (std::array<UCHAR, 2>{0xA5, 0xA5}));
    // A single entry shows that a failed transfer is not retried.
    EXPECT_EQ(chip_->Log().size(), 1u);

    // The rule was for one transfer: the next one goes through.
    EXPECT_EQ(c.Read ? I2cRead(Targets(), 5, 0x20, buffer.data(), 2)
                     : I2cWrite(Targets(), 5, 0x20, buffer.data(), 2),
              STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, I2cFaultTest,
    ::testing::Values(FaultCase{"ReadNak", sim::FaultKind::Nak, true, STATUS_NO_SUCH_DEVICE, 0},
                      FaultCase{"ReadTimeout", sim::FaultKind::Timeout, true, STATUS_IO_TIMEOUT, 300000},
                      FaultCase{"ReadShort", sim::FaultKind::Short, true, STATUS_INFO_LENGTH_MISMATCH, 0},
                      FaultCase{"WriteNak", sim::FaultKind::Nak, false, STATUS_NO_SUCH_DEVICE, 0},
                      FaultCase{"WriteTimeout", sim::FaultKind::Timeout, false, STATUS_IO_TIMEOUT, 300000},
                      FaultCase{"WriteShort", sim::FaultKind::Short, false, STATUS_INFO_LENGTH_MISMATCH, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.Name; });

TEST_F(I2cTest, ShortReadOfOneByteLeavesTheBufferUnchanged) {
    chip_->SetReg(0, 0x40, 0x12);
    chip_->AddFault({0, 0x40, sim::FaultKind::Short, 1});
    UCHAR value = 0x77;

    EXPECT_EQ(I2cRead(Targets(), 0, 0x40, &value, 1), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(value, 0x77);
    // A log line gives target, direction, register in hex and the data bytes in brackets.
    EXPECT_EQ(Bus(), (Lines{"t0 R 40 []"}));
}

// ---- Register operations -------------------------------------------------------------------

TEST_F(I2cTest, ReadRegisterReturnsTheByteAndClearsLinkError) {
    chip_->SetReg(1, 0xDE, 0x21);
    LinkError() = 1;

    // Arguments are port, register, target: this reads register 0xDE of target 1 through port 0.
    EXPECT_EQ(ReadRegister(0, 0xDE, 1), 0x21);
    EXPECT_EQ(LinkError(), 0);
    EXPECT_EQ(Bus(), (Lines{"t1 R DE [21]"}));
}

// 0xFF is also what a failed read returns, so callers can tell the two apart only by LinkError.
TEST_F(I2cTest, RegisterHolding0xFFReadsWithoutLinkError) {
    chip_->SetReg(4, 0x33, 0xFF);

    EXPECT_EQ(ReadRegister(0, 0x33, 4), 0xFF);
    EXPECT_EQ(LinkError(), 0);
}

struct RegisterFaultCase {
    const char* Name;
    sim::FaultKind Kind;
};

class RegisterFaultTest : public I2cTest, public ::testing::WithParamInterface<RegisterFaultCase> {};

// Runs the four operations in turn, each once with a fault and once without. The steps share
// registers 0x50 and 0x51, so their order matters: the block read expects the 0x99 that the
// earlier WriteRegister stored.
TEST_P(RegisterFaultTest, EveryRegisterOperationRecordsTheFailure) {
    const sim::FaultKind kind = GetParam().Kind;
    chip_->SetReg(3, 0x50, 0x42);
    chip_->SetReg(3, 0x51, 0x43);

    chip_->AddFault({3, 0x50, kind, 1});
    EXPECT_EQ(ReadRegister(0, 0x50, 3), 0xFF);
    EXPECT_EQ(LinkError(), 1);
    EXPECT_EQ(ReadRegister(0, 0x50, 3), 0x42);
    EXPECT_EQ(LinkError(), 0);

    chip_->AddFault({3, 0x50, kind, 1});
    WriteRegister(0, 0x50, 0x99, 3);
    EXPECT_EQ(LinkError(), 1);
    WriteRegister(0, 0x50, 0x99, 3);
    EXPECT_EQ(LinkError(), 0);
    EXPECT_EQ(chip_->Reg(3, 0x50), 0x99);

    std::array<UCHAR, 2> block = {0xA5, 0xA6};
    chip_->AddFault({3, 0x50, kind, 1});
    EXPECT_EQ(ReadBlock(0, 0x50, 2, block.data(), 3), 0);
    EXPECT_EQ(LinkError(), 1);
    // The first byte is zeroed before anything else; the rest keeps its earlier content.
    EXPECT_EQ(block, (std::array<UCHAR, 2>{0x00, 0xA6}));
    EXPECT_EQ(ReadBlock(0, 0x50, 2, block.data(), 3), 2);
    EXPECT_EQ(LinkError(), 0);
    EXPECT_EQ(block, (std::array<UCHAR, 2>{0x99, 0x43}));

    const std::array<UCHAR, 2> data = {0x01, 0x02};
    chip_->AddFault({3, 0x50, kind, 1});
    EXPECT_EQ(WriteBlock(0, 0x50, 2, data.data(), 3), 0);
    EXPECT_EQ(LinkError(), 1);
    EXPECT_EQ(WriteBlock(0, 0x50, 2, data.data(), 3), 2);
    EXPECT_EQ(LinkError(), 0);
    EXPECT_EQ(chip_->Reg(3, 0x51), 0x02);
}

INSTANTIATE_TEST_SUITE_P(Registers, RegisterFaultTest,
                         ::testing::Values(RegisterFaultCase{"Nak", sim::FaultKind::Nak},
                                           RegisterFaultCase{"Timeout", sim::FaultKind::Timeout},
                                           RegisterFaultCase{"Short", sim::FaultKind::Short}),
                         [](const ::testing::TestParamInfo<RegisterFaultCase>& info) { return info.param.Name; });

// A length of zero counts as a failure and sets LinkError. ReadBlock still zeroes the first byte,
// so its buffer needs room for one byte even then.
TEST_F(I2cTest, BlockOperationsOfZeroBytesFailWithoutSending) {
    std::array<UCHAR, 1> buffer = {0xA5};

    EXPECT_EQ(ReadBlock(0, 0x10, 0, buffer.data(), 3), 0);
    EXPECT_EQ(LinkError(), 1);
    EXPECT_EQ(buffer[0], 0x00);
    LinkError() = 0;
    EXPECT_EQ(WriteBlock(0, 0x10, 0, buffer.data(), 3), 0);
    EXPECT_EQ(LinkError(), 1);
    EXPECT_TRUE(chip_->Log().empty());
}

TEST_F(I2cTest, BlockOperationsMoveTheWholeRun) {
    std::array<UCHAR, 255> data{};
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(0xFF - i);
    ASSERT_EQ(WriteBlock(0, 0x00, 255, data.data(), 6), 255);
    std::array<UCHAR, 255> back{};
    ASSERT_EQ(ReadBlock(0, 0x00, 255, back.data(), 6), 255);
    EXPECT_EQ(back, data);
    ASSERT_EQ(chip_->Log().size(), 2u);
    EXPECT_EQ(chip_->Log()[0].Data.size(), 255u);
    EXPECT_EQ(chip_->Log()[1].Data.size(), 255u);
}

// A call with no port record to act on: either no current context or a port index past the two
// records.
struct RefusedCase {
    const char* Name;
    bool NullContext;
    UCHAR Port;
};

class RefusedRegisterTest : public I2cTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRegisterTest, NothingIsSentAndLinkErrorStays) {
    const RefusedCase& c = GetParam();
    // Only the driver's pointer is cleared; the test keeps reaching the context through context_.
    if (c.NullContext) SetCurrentContext(nullptr);
    // Opposite starting values: a stray set would show on port 0 and a stray clear on port 1.
    context_->Port[0].LinkError = 0;
    context_->Port[1].LinkError = 1;
    std::array<UCHAR, 2> buffer = {0xA5, 0xA6};
    const std::array<UCHAR, 2> data = {1, 2};

    EXPECT_EQ(ReadRegister(c.Port, 0x10, 0), 0xFF);
    WriteRegister(c.Port, 0x10, 0x01, 0);
    EXPECT_EQ(ReadBlock(c.Port, 0x10, 2, buffer.data(), 0), 0);
    EXPECT_EQ(buffer, (std::array<UCHAR, 2>{0x00, 0xA6}));
    EXPECT_EQ(WriteBlock(c.Port, 0x10, 2, data.data(), 0), 0);

    EXPECT_TRUE(chip_->Log().empty());
    EXPECT_EQ(context_->Port[0].LinkError, 0);
    EXPECT_EQ(context_->Port[1].LinkError, 1);
}

// 2 is the first index past the array and 255 the largest a UCHAR holds. The row without a context
// uses port 0, so only the missing context can refuse it.
INSTANTIATE_TEST_SUITE_P(Registers, RefusedRegisterTest,
                         ::testing::Values(RefusedCase{"NoCurrentContext", true, 0}, RefusedCase{"Port2", false, 2},
                                           RefusedCase{"Port255", false, 255}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.Name; });

// Unlike an out-of-range index, port 1 has a record, so the failure is noted in its own LinkError
// and port 0 is left alone.
TEST_F(I2cTest, Port1HasNoOpenConnections) {
    EXPECT_EQ(ReadRegister(1, 0x10, 0), 0xFF);
    EXPECT_EQ(context_->Port[1].LinkError, 1);
    EXPECT_EQ(context_->Port[0].LinkError, 0);
    EXPECT_TRUE(chip_->Log().empty());
}

class ClosedTargetsTest : public I2cTest {
protected:
    FixtureOptions Options() const override {
        FixtureOptions o;
        o.OpenTargets = false;
        return o;
    }
};

TEST_F(ClosedTargetsTest, RegisterReadFromUnopenedSlotFails) {
    EXPECT_EQ(ReadRegister(0, 0x68, 2), 0xFF);
    EXPECT_EQ(LinkError(), 1);
    // Reset, so the write has to raise it again.
    LinkError() = 0;
    WriteRegister(0, 0x1A, 0x05, 0);
    EXPECT_EQ(LinkError(), 1);
    EXPECT_TRUE(chip_->Log().empty());
}

// ---- Waits ---------------------------------------------------------------------------------

TEST_F(I2cTest, DelayMovesTheVirtualClockByTheWait) {
    // Covers no wait and the longest one a USHORT can ask for, 65535 ms, which is 65535000
    // microseconds.
    for (USHORT ms : {USHORT(0), USHORT(2), USHORT(100), USHORT(65535)}) {
        const uint64_t start = platform::NowUs();
        DelayMilliseconds(ms);
        EXPECT_EQ(platform::NowUs() - start, uint64_t(ms) * 1000) << ms << " ms";
    }
}

}  // namespace
}  // namespace pdctest
