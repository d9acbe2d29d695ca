// Shared pieces of the stand-in's tests: fixtures that reset the stand-in into one mode and
// record verifier violations (alone, with a driver object, with a PnP host, with a driver and a
// device), a hand-driven interrupt line with its resource and configuration, a device made over
// a driver below, and the texts the tests compare handles and bytes by.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/internal.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "platform/wdf.h"

namespace rttest {

// A handle as the verifier's messages print it.
inline std::string Id(const void* handle) { return std::to_string(reinterpret_cast<uintptr_t>(handle)); }

// Any handle as the framework object it is.
inline WDFOBJECT O(const void* handle) { return reinterpret_cast<WDFOBJECT>(const_cast<void*>(handle)); }

// Two lower-case hex digits per byte.
inline std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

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

// A resource for an interrupt on the given vector.
inline CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG vector) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.u.Interrupt.Vector = vector;
    return d;
}

// A configuration for a service routine over one resource, raw and translated alike: handled
// at passive level without a deferred routine, or with the deferred routine given.
inline WDF_INTERRUPT_CONFIG InterruptConfig(PFN_WDF_INTERRUPT_ISR isr, PCM_PARTIAL_RESOURCE_DESCRIPTOR resource,
                                            PFN_WDF_INTERRUPT_DPC dpc = nullptr) {
    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, isr, dpc);
    config.PassiveHandling = dpc == nullptr ? TRUE : FALSE;
    config.InterruptRaw = resource;
    config.InterruptTranslated = resource;
    return config;
}

// Resets into the mode of the test with a handler that only lets the verifier keep what it
// reports; a violation that the test does not take with NewViolations fails it.
class VerifiedTest : public ::testing::Test {
protected:
    virtual platform::RunMode ModeOfTest() const { return platform::RunMode::Deterministic; }

    void SetUp() override {
        platform::SetVerifierHandler([](const std::string&) {});
        platform::Reset(ModeOfTest());
    }
    void TearDown() override {
        EXPECT_LE(checked, platform::VerifierViolations().size()) << "violations were forgotten after some were taken";
        EXPECT_EQ(NewViolations(), std::vector<std::string>{}) << "violations nobody expected";
        platform::Reset(platform::RunMode::Deterministic);
        platform::SetVerifierHandler(nullptr);
    }
    // The violations since the last call.
    std::vector<std::string> NewViolations() {
        const auto& all = platform::VerifierViolations();
        const size_t from = std::min(checked, all.size());
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        checked = all.size();
        return fresh;
    }

    size_t checked = 0;
};

// The same, with the driver object made.
class DriverTest : public VerifiedTest {
protected:
    void SetUp() override {
        VerifiedTest::SetUp();
        driver = platform::CreateTestDriver();
        ASSERT_NE(driver, nullptr);
    }

    WDFDRIVER driver = nullptr;
};

// The same, with a PnP host for a driver of the test's own. The host goes first at the end,
// removing the device and unloading the driver, so what that reports is checked too.
class HostTest : public VerifiedTest {
protected:
    void SetUp() override {
        VerifiedTest::SetUp();
        host = std::make_unique<platform::pnp::Host>();
    }
    void TearDown() override {
        host.reset();
        VerifiedTest::TearDown();
    }
    // Loads the driver through its entry and adds its device.
    void LoadAndAdd(platform::pnp::DriverEntryFn entry) {
        ASSERT_EQ(host->LoadDriver(entry), STATUS_SUCCESS);
        ASSERT_EQ(host->AddDevice(nullptr), STATUS_SUCCESS);
    }

    std::unique_ptr<platform::pnp::Host> host;
};

// A device made the way the PnP host makes one, over the given driver below.
inline WDFDEVICE CreateDeviceOver(platform::LowerDevice* lower,
                                  PWDF_OBJECT_ATTRIBUTES attributes = WDF_NO_OBJECT_ATTRIBUTES) {
    WDFDEVICE_INIT init;
    init.Data.Lower = lower;
    PWDFDEVICE_INIT pointer = &init;
    WDFDEVICE device = nullptr;
    EXPECT_EQ(WdfDeviceCreate(&pointer, attributes, &device), STATUS_SUCCESS);
    return device;
}

struct DEVICE_PROBE_CONTEXT {
    uint32_t Value;
};
WDF_DECLARE_CONTEXT_TYPE(DEVICE_PROBE_CONTEXT)

// The event-loop, work-item, interrupt and lock tests: one driver and one device.
class LoopTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        if (HasFatalFailure()) return;
        device = platform::CreateTestDevice(driver, WDF_GET_CONTEXT_TYPE_INFO(DEVICE_PROBE_CONTEXT));
        ASSERT_NE(device, nullptr);
    }
    uint64_t DeviceId() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device)); }

    WDFDEVICE device = nullptr;
};

class ThreadedLoopTest : public LoopTest {
protected:
    platform::RunMode ModeOfTest() const override { return platform::RunMode::Threaded; }
};

}  // namespace rttest
