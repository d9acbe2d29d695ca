// Shared pieces of the event-loop, work-item, interrupt and lock tests: a fixture that resets
// the stand-in into one mode and records verifier violations, and a hand-driven interrupt line.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/runtime.h"
#include "platform/wdf.h"

namespace rttest {

// A level-sensitive line that the test raises and lowers, from any thread.
class FakeLine : public platform::InterruptLine {
public:
    bool Asserted() const override { return level_.load(); }
    void SetListener(std::function<void()> onChange) override {
        std::lock_guard<std::mutex> guard(m_);
        listener_ = std::move(onChange);
    }
    void Set(bool high) {
        level_.store(high);
        std::function<void()> listener;
        {
            std::lock_guard<std::mutex> guard(m_);
            listener = listener_;
        }
        if (listener) listener();
    }

private:
    std::atomic<bool> level_{false};
    std::mutex m_;
    std::function<void()> listener_;
};

struct DEVICE_PROBE_CONTEXT {
    uint32_t Value;
};
WDF_DECLARE_CONTEXT_TYPE(DEVICE_PROBE_CONTEXT)

// Resets into the mode of the test, with one driver and one device; a violation that the test
// does not take with NewViolations fails it.
class LoopTest : public ::testing::Test {
protected:
    virtual platform::RunMode ModeOfTest() const { return platform::RunMode::Deterministic; }

    void SetUp() override {
        platform::SetVerifierHandler([](const std::string&) {});
        platform::Reset(ModeOfTest());
        driver = platform::CreateTestDriver();
        ASSERT_NE(driver, nullptr);
        device = platform::CreateTestDevice(driver, WDF_GET_CONTEXT_TYPE_INFO(DEVICE_PROBE_CONTEXT));
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(NewViolations(), std::vector<std::string>{}) << "violations nobody expected";
        platform::Reset(platform::RunMode::Deterministic);
        platform::SetVerifierHandler(nullptr);
    }
    // The violations since the last call.
    std::vector<std::string> NewViolations() {
        const auto& all = platform::VerifierViolations();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(checked), all.end());
        checked = all.size();
        return fresh;
    }
    uint64_t DeviceId() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device)); }

    WDFDRIVER driver = nullptr;
    WDFDEVICE device = nullptr;
    size_t checked = 0;
};

class ThreadedLoopTest : public LoopTest {
protected:
    platform::RunMode ModeOfTest() const override { return platform::RunMode::Threaded; }
};

}  // namespace rttest
