// Where the chip core's traces go: the level and component flag of the messages that an
// engineer filters on, read back from the in-flight recorder (which keeps every message).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "tests/support/fixture.h"

namespace pdctest {
namespace {

struct Traced {
    UCHAR Level;
    ULONG Flag;
    std::string Text;
};

std::vector<Traced> Recorded() {
    std::vector<Traced> out;
    for (ULONG i = TraceRecorderCount(); i-- > 0;) {
        char text[256];
        UCHAR level = 0;
        ULONG flag = 0;
        if (TraceRecorderRead(i, text, sizeof text, &level, &flag)) out.push_back({level, flag, text});
    }
    return out;  // oldest first
}

// The level and flag of the first recorded message containing `part`, as "level/flag".
std::string LevelAndFlagOf(const std::string& part) {
    for (const Traced& t : Recorded())
        if (t.Text.find(part) != std::string::npos) return std::to_string(t.Level) + "/" + std::to_string(t.Flag);
    return "not traced";
}

class ChipTraceTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        TraceRecorderClear();
    }
};

TEST_F(ChipTraceTest, FailedStatusReadIsAnErrorOfTheControllerFlag) {
    chip_->AddFault({0, REG_STATUS, sim::FaultKind::Nak, 1});
    PortStatusChange(0);
    EXPECT_EQ(LevelAndFlagOf("PortStatusChange: port 0 status read failed"), "2/10");
    // The transfer's own failure is an error of the resources-and-transfers flag.
    EXPECT_EQ(LevelAndFlagOf("I2cRead: target 0 register 0xde failed"), "2/5");
}

TEST_F(ChipTraceTest, AlertOfAllOnesIsAnErrorOfTheControllerFlag) {
    platform::DisconnectInterrupt(interrupt_);
    chip_->SetReg(TARGET_ALERT, REG_ALERT, 0xFF);
    DispatchAlerts(0);
    EXPECT_EQ(LevelAndFlagOf("DispatchAlerts: port 0 alert 0xFF acknowledged, not handled"), "2/10");
    chip_->SetReg(TARGET_ALERT, REG_ALERT, 0xFF);
    DispatchAlertsAtStart(0);
    EXPECT_EQ(LevelAndFlagOf("DispatchAlertsAtStart: port 0 alert 0xFF acknowledged, not handled"), "2/10");
}

TEST_F(ChipTraceTest, InterruptRoutineAndDispatchTraceAsInformation) {
    chip_->PowerOn();
    Settle();
    std::vector<Traced> all = Recorded();
    ASSERT_FALSE(all.empty());
    bool isr = false, controller = false;
    for (const Traced& t : all) {
        EXPECT_GE(t.Level, TRACE_LEVEL_INFORMATION) << t.Text;  // a clean bring-up traces no error or warning
        isr |= t.Flag == TRACE_PORTS && t.Level == TRACE_LEVEL_INFORMATION;
        controller |= t.Flag == TRACE_CONTROLLER && t.Level == TRACE_LEVEL_INFORMATION;
    }
    EXPECT_TRUE(isr) << "the interrupt routine traces on the port-discovery and interrupt flag";
    EXPECT_TRUE(controller) << "dispatch and bring-up trace on the controller flag";
}

}  // namespace
}  // namespace pdctest
