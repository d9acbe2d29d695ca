// The bus traffic of a real dispatch, drawn as SCL/SDA samples and decoded by sigrok-cli's I2C
// decoder: an independent reading of what went over the wire must match the chip's own log
// byte for byte (addresses, register bytes, data, and where the bus said NACK).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/wire.h"
#include "tests/support/fixture.h"

namespace {

bool HaveSigrok() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

std::string Hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// What the decoder must report for each transfer, built from the log alone.
std::vector<std::string> ExpectedDecode(const std::vector<sim::Transfer>& log) {
    std::vector<std::string> out;
    for (const auto& t : log) {
        std::string address = Hex2(sim::kDefaultBusAddresses[t.Target]);
        out.push_back("Address write: " + address);
        if (t.Status == STATUS_IO_TIMEOUT) continue;
        out.push_back("Data write: " + Hex2(t.Register));
        if (t.Status == STATUS_NO_SUCH_DEVICE) {
            out.push_back("NACK");
            continue;
        }
        if (t.Read) {
            out.push_back("Address read: " + address);
            for (uint8_t b : t.Data) out.push_back("Data read: " + Hex2(b));
            if (!t.Data.empty()) out.push_back("NACK");  // the master refuses the last byte it reads
        } else {
            for (uint8_t b : t.Data) out.push_back("Data write: " + Hex2(b));
        }
    }
    return out;
}

std::vector<std::string> SigrokDecode(const std::vector<sim::Transfer>& log) {
    // One file per test process: ctest runs the cases of this suite at the same time.
    std::string path = ::testing::TempDir() + "pdc_wire_capture_" + std::to_string(getpid()) + ".bin";
    EXPECT_TRUE(sim::WriteLogicCapture(path, log));
    std::string command = "sigrok-cli -I binary:numchannels=2:samplerate=1000000 -i '" + path +
                          "' -P i2c:scl=0:sda=1 -A i2c=address-read:address-write:data-read:data-write:nack 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const std::string prefix = "i2c-1: ";
        if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
        if (line == "Write" || line == "Read") continue;  // the direction bit, already in the address rows
        lines.push_back(line);
    }
    pclose(pipe);
    std::remove(path.c_str());
    return lines;
}

class WireDecodeTest : public pdctest::DeviceTest {
protected:
    void SetUp() override {
        if (!HaveSigrok()) GTEST_SKIP() << "sigrok-cli is not installed (CI installs it)";
        pdctest::DeviceTest::SetUp();
    }
};

TEST_F(WireDecodeTest, BringUpAndPortStatusDecodeAsLogged) {
    chip_->SetReadyAfter(2);
    chip_->SetPower(0, 50, 60);
    chip_->PowerOn();
    Settle();
    chip_->PortStatusChanged(0, 0x22);
    Settle();
    const auto& log = chip_->Log();
    ASSERT_GT(log.size(), 20u);
    std::vector<std::string> decoded = SigrokDecode(log);
    EXPECT_EQ(decoded, ExpectedDecode(log));

    // Read straight off the decoded wire: the mailbox configuration that bring-up wrote to
    // the connection at 0x23 (target 3), register and value of each write in order.
    std::vector<std::string> mailboxWrites;
    for (size_t i = 0; i + 2 < decoded.size(); ++i) {
        bool isWrite = decoded[i] == "Address write: 23" && decoded[i + 1].rfind("Data write: ", 0) == 0 &&
                       decoded[i + 2].rfind("Data write: ", 0) == 0;
        if (isWrite) mailboxWrites.push_back(decoded[i + 1].substr(12) + "=" + decoded[i + 2].substr(12));
    }
    EXPECT_EQ(mailboxWrites, (std::vector<std::string>{"D9=FF", "DA=FF", "DB=FF", "D3=FF", "D4=FF", "D5=FF",
                                                        "D6=FF", "D7=FF", "D8=FF", "D0=02", "C0=20", "C1=01"}));
}

TEST_F(WireDecodeTest, RefusedShortAndUnansweredTransfersDecodeAsLogged) {
    chip_->AddFault({.Target = 2, .Register = 0x95, .Kind = sim::FaultKind::Nak, .Times = 1});
    chip_->AddFault({.Target = 0, .Register = 0xFD, .Kind = sim::FaultKind::Short, .Times = 1});
    chip_->AddFault({.Target = 1, .Register = 0xFD, .Kind = sim::FaultKind::Timeout, .Times = 1});
    chip_->PowerOn();
    Settle();
    const auto& log = chip_->Log();
    bool sawNak = false, sawTimeout = false, sawShort = false;
    for (const auto& t : log) {
        sawNak |= t.Status == STATUS_NO_SUCH_DEVICE;
        sawTimeout |= t.Status == STATUS_IO_TIMEOUT;
        sawShort |= t.Status == STATUS_SUCCESS && t.Read && t.Register == 0xFD && t.Target == 0 && t.Data.empty();
    }
    ASSERT_TRUE(sawNak && sawTimeout && sawShort);
    EXPECT_EQ(SigrokDecode(log), ExpectedDecode(log));
}

}  // namespace
