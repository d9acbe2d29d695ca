// The stand-in marks the calls into the driver that an outside event caused, so that each bus
// transfer can be put down to its stimulus: the D0 work item, each interrupt on its own.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using platform::StimulusKind;

class StimulusTest : public pdctest::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        chip_->SetTransferListener([this](const sim::Transfer&) {
            std::lock_guard<std::mutex> guard(m_);
            seen_.push_back(platform::CurrentStimulus());
        });
    }
    void TearDown() override {
        chip_->SetTransferListener(nullptr);
        DeviceTest::TearDown();
    }
    std::vector<platform::Stimulus> Take() {
        std::lock_guard<std::mutex> guard(m_);
        return std::exchange(seen_, {});
    }

    std::mutex m_;
    std::vector<platform::Stimulus> seen_;
};

TEST_F(StimulusTest, EachTransferCarriesTheStimulusItRanUnder) {
    EXPECT_EQ(platform::CurrentStimulus().Kind, StimulusKind::None);
    RunWorkItem();
    std::vector<platform::Stimulus> work = Take();
    ASSERT_EQ(work.size(), 1u);  // the alert read, 0x00
    EXPECT_EQ(work[0].Kind, StimulusKind::WorkItem);

    chip_->RaiseAlert(0x44);
    Settle();
    chip_->RaiseAlert(0x04);
    Settle();
    std::vector<platform::Stimulus> irq = Take();
    ASSERT_EQ(irq.size(), 4u);  // two alert reads, each with its write-back
    for (const platform::Stimulus& s : irq) EXPECT_EQ(s.Kind, StimulusKind::Interrupt);
    EXPECT_EQ(irq[0].Id, irq[1].Id);
    EXPECT_EQ(irq[2].Id, irq[3].Id);
    EXPECT_GT(irq[0].Id, work[0].Id);
    EXPECT_GT(irq[2].Id, irq[0].Id);
    // The interrupt is over: the test's own thread runs under none.
    EXPECT_EQ(platform::CurrentStimulus().Kind, StimulusKind::None);
    EXPECT_STREQ(platform::StimulusKindName(StimulusKind::RoleRequest), "role request");
}

}  // namespace
