/*
 * Runs a driver under the simulated PnP host and collects what the host, chip and platform record
 * about it. The steps build on each other: SetUp prepares chip, ACPI namespace and host, Load
 * enters the driver, Add creates the device, and Start gives it resources. The verifier handler
 * set in SetUp sorts each message into expected or failing for the whole life of the test,
 * including the unload in TearDown.
 */
#include "tests/support/pnp_fixture.h"

#include <chrono>
#include <cstdio>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "driver/driver.h"
#include "sim/bus.h"
#include "tests/support/fixture.h"

namespace pdctest {

std::string StatusText(NTSTATUS status) {
    char text[16];
    // The cast matches %X, since NTSTATUS is signed. The width of eight keeps small codes
    // comparable: 0x103 becomes "0x00000103".
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::array<uint64_t, 8> ChipConnectionIds() {
    std::array<uint64_t, 8> ids{};
    for (int i = 0; i < 8; ++i) ids[i] = sim::DefaultConnectionId(i);
    return ids;
}

platform::pnp::ResourceSet ChipResources() {
    return platform::pnp::DefaultResources(ChipConnectionIds(), sim::kDefaultInterruptVector);
}

void PnpTest::SetUp() {
    platform::Reset(Mode());
    // The handler reads expectedParts_ at the time of each message, so ExpectViolation only
    // affects messages that come after it. A message is stored once, at the first part it
    // contains, even if several match.
    platform::SetVerifierHandler([this](const std::string& message) {
        for (const std::string& part : expectedParts_) {
            if (message.find(part) != std::string::npos) {
                expectedSeen_.push_back(message);
                return;
            }
        }
        violations_.push_back(message);
        ADD_FAILURE() << "verifier: " << message;
    });
    chip_ = std::make_unique<sim::Chip>();
    chip_->Attach();
    acpi_ = std::make_unique<sim::AcpiNamespace>();
    host_ = std::make_unique<platform::pnp::Host>();
}

void PnpTest::TearDown() {
    if (Mode() == platform::RunMode::Threaded) {
        EXPECT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    }
    // Removal reports every object that outlives the device, and unloading stops tracing.
    host_->Unload();
    host_.reset();
    // Checked after the host is gone and before the platform reset, so the result reflects the
    // driver's own cleanup and not the reset.
    EXPECT_FALSE(platform::trace::ProviderRegistered(TraceControlGuid)) << "tracing still runs after unload";
    chip_->Detach();
    platform::Reset(platform::RunMode::Deterministic);
    chip_.reset();
    acpi_.reset();
    // Comes last so that messages raised during unload count as well.
    EXPECT_TRUE(violations_.empty());
}

void PnpTest::Load() {
    ASSERT_EQ(host_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    // Tracing is enabled only once DriverEntry has returned, so messages it wrote before that are
    // not to be expected in the trace list.
    platform::trace::Enable(TraceControlGuid, 0xFFFFFFFFu, TRACE_LEVEL_VERBOSE);
}

void PnpTest::Add() {
    if (host_->Driver() == nullptr) {
        // An ASSERT inside Load leaves only Load. This wrapper makes Add stop as well, so no
        // device is added to a driver that failed to load.
        ASSERT_NO_FATAL_FAILURE(Load());
    }
    // lower_ is read here, so a test that wants its own lower device must set it before Add or
    // StartDevice.
    ASSERT_EQ(host_->AddDevice(lower_ != nullptr ? lower_ : acpi_.get()), STATUS_SUCCESS);
}

void PnpTest::StartDevice() {
    ASSERT_NO_FATAL_FAILURE(Add());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Settle();
}

void PnpTest::Settle() {
    if (platform::Mode() == platform::RunMode::Threaded) {
        ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    } else {
        platform::RunUntilIdle();
    }
}

PDEVICE_CONTEXT PnpTest::Context() const {
    WDFDEVICE device = host_->Device();
    return device != nullptr ? WdfObjectGetTypedContext(device, DEVICE_CONTEXT) : nullptr;
}

std::vector<std::string> PnpTest::CallbackLines() const {
    std::vector<std::string> lines;
    for (const auto& record : host_->Callbacks()) {
        std::string line = record.Callback;
        if (record.Status != STATUS_SUCCESS) line += "=" + StatusText(record.Status);
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> PnpTest::DebugTexts() const {
    std::vector<std::string> texts;
    for (const auto& text : platform::debug::Texts()) texts.push_back(text.Text);
    return texts;
}

std::vector<std::string> PnpTest::TracesContaining(const std::string& part) const {
    std::vector<std::string> texts;
    for (const auto& message : platform::trace::Messages())
        if (message.Text.find(part) != std::string::npos) texts.push_back(message.Text);
    return texts;
}

std::vector<std::string> PnpTest::Bus() const {
    std::vector<std::string> lines;
    for (const sim::Transfer& transfer : chip_->Log()) lines.push_back(Describe(transfer));
    return lines;
}

void PnpTest::ClearObservations() {
    host_->ClearCallbacks();
    chip_->ClearLog();
    acpi_->ClearLog();
    platform::ucm::ClearReports();
    platform::debug::Clear();
    platform::trace::Clear();
}

platform::pnp::InterfaceHandle PnpTest::Open(platform::pnp::Caller caller) {
    platform::pnp::InterfaceHandle handle = platform::pnp::InterfaceHandle::Invalid;
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded and
    // the test continues with whatever handle holds, which starts as Invalid.
    EXPECT_EQ(platform::pnp::OpenInterface(ControlInterfaceGuid, caller, &handle), STATUS_SUCCESS);
    return handle;
}

}  // namespace pdctest
