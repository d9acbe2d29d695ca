// Interrupt objects: creation checks, service while connected and asserted, level-sensitive
// re-runs, claim accounting, storm detection and masking, deferred routines, and the
// interrupt lock in threaded mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using rttest::FakeLine;
using rttest::Id;
using rttest::InterruptConfig;
using rttest::InterruptResource;

// What the routines do and see; set up by each test.
struct IsrProbe {
    // A null line means the routine lowers nothing, so the test itself or `onCall` has to do it.
    FakeLine* line = nullptr;
    int lowerOnCall = 1;  // the service routine lowers the line on this call (0: never, -1: always)
    std::vector<BOOLEAN> answers;  // returned call by call; TRUE once they run out
    // Atomic because in threaded mode the routine counts calls on another thread than the test
    // reading them. It is raised after the gate, so a call held at the gate is not counted yet.
    std::atomic<int> calls{0};
    // This field, `log` and `queued` have no lock of their own, which is why the service routine
    // fills them in deterministic mode only.
    uint64_t deviceSeen = 0;
    std::vector<std::string> log;
    bool queueDpc = false;
    std::vector<BOOLEAN> queued;  // results of WdfInterruptQueueDpcForIsr
    WDFOBJECT dpcAssociated = nullptr;
    // Threaded: called on every call (set before the interrupt is connected).
    std::function<void(WDFINTERRUPT)> onCall;
    // Threaded: the routine waits for the gate.
    std::mutex m;
    // One condition variable serves several conditions (routine entered, gate opened, and a flag
    // of the disconnect test), so wakers use notify_all and waiters pass a predicate.
    std::condition_variable cv;
    // Starts open, so tests that don't use the gate pass straight through the wait.
    bool gateOpen = true;
    bool entered = false;
    // Runs once the gate is passed and `m` is released, still inside the service routine, so it
    // may lock `m` itself.
    std::function<void()> afterGate;
};
// The routines are plain functions and receive no pointer to the test, so they reach the probe
// through this global. It must be set before an interrupt can be serviced, because the routines
// dereference it unchecked.
IsrProbe* gIsr = nullptr;

// Service routine shared by the tests. It runs the test's hook, waits at the gate, counts the
// call, picks the answer, records what it saw and lowers the line as its last step. Each stage
// does nothing unless the test has set it up, apart from the counting and, in deterministic mode,
// the log.
BOOLEAN EvtProbeIsr(WDFINTERRUPT interrupt, ULONG messageId) {
    IsrProbe& p = *gIsr;
    if (p.onCall) p.onCall(interrupt);
    {
        // The enclosing block releases the mutex before `afterGate` runs. That hook locks the same
        // non-recursive mutex, so holding it any longer would deadlock.
        std::unique_lock<std::mutex> lock(p.m);
        p.entered = true;
        p.cv.notify_all();
        p.cv.wait(lock, [&] { return p.gateOpen; });
    }
    if (p.afterGate) p.afterGate();
    // Calls are numbered from 1, which `answers` and `lowerOnCall` both rely on.
    int call = ++p.calls;
    BOOLEAN answer = TRUE;
    // Call n takes answers[n - 1]. With two answers, call 2 reads index 1, and call 3 is past the
    // end and keeps TRUE.
    if (static_cast<size_t>(call) <= p.answers.size()) answer = p.answers[static_cast<size_t>(call) - 1];
    if (platform::Mode() == platform::RunMode::Deterministic) {
        p.deviceSeen = platform::detail::CurrentDevice();
        p.log.push_back("isr " + Id(interrupt) + " message " + std::to_string(messageId));
        if (p.queueDpc) {
            // Queued twice within one call on purpose: the first request is accepted and the
            // second is refused because the first is still pending, giving {TRUE, FALSE}.
            p.queued.push_back(WdfInterruptQueueDpcForIsr(interrupt));
            p.queued.push_back(WdfInterruptQueueDpcForIsr(interrupt));
        }
    }
    // With `lowerOnCall` 3, calls 1 and 2 leave the line high, so the interrupt is serviced again
    // until call 3 lowers it.
    if (p.line != nullptr && (call == p.lowerOnCall || p.lowerOnCall == -1)) p.line->Set(false);
    return answer;
}

// Writes the log without checking the mode, so it belongs in deterministic tests. The threaded
// tests here create passive interrupts, which have no deferred routine.
void EvtProbeDpc(WDFINTERRUPT interrupt, WDFOBJECT associated) {
    gIsr->log.push_back("dpc " + Id(interrupt));
    gIsr->dpcAssociated = associated;
}

// Adds a probe and a registered line to either loop fixture, so that deterministic and threaded
// tests share one set-up. The base class supplies `device`.
template <class Base>
class InterruptFixture : public Base {
protected:
    void SetUp() override {
        // The base goes first and the line is registered afterwards. Tests that call
        // platform::Reset keep to the same order and register the line again after the reset.
        Base::SetUp();
        gIsr = &probe;
        probe.line = &line;
        platform::RegisterInterruptLine(kVector, &line);
    }
    void TearDown() override {
        // The base is torn down while the probe is still reachable; a routine called during that
        // time would otherwise dereference a null `gIsr`.
        Base::TearDown();
        gIsr = nullptr;
    }
    // Creates an interrupt without connecting it. `passive` also decides about the deferred
    // routine, since a passive-level interrupt may not have one: true passes null, false passes
    // EvtProbeDpc.
    WDFINTERRUPT Create(ULONG vector = kVector, bool passive = true) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR resource = InterruptResource(vector);
        WDF_INTERRUPT_CONFIG config = InterruptConfig(EvtProbeIsr, &resource, passive ? nullptr : EvtProbeDpc);
        WDFINTERRUPT interrupt = nullptr;
        // EXPECT rather than ASSERT, because the fatal gtest macros can't be used in a function
        // that returns a value. `this->` is needed since `device` lives in a base class that
        // depends on the template parameter.
        EXPECT_EQ(WdfInterruptCreate(this->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt), STATUS_SUCCESS);
        return interrupt;
    }
    // For tests that don't care about the time before connection. Threaded tests that set `onCall`
    // must use Create instead, install the hook and connect afterwards.
    WDFINTERRUPT CreateConnected(ULONG vector = kVector, bool passive = true) {
        WDFINTERRUPT interrupt = Create(vector, passive);
        platform::ConnectInterrupt(interrupt);
        return interrupt;
    }

    static constexpr ULONG kVector = 0x51;
    // The line and the probe are members rather than locals of a test so that they outlive
    // TearDown, as the platform and `gIsr` hold their addresses.
    FakeLine line;
    IsrProbe probe;
};

using InterruptTest = InterruptFixture<rttest::LoopTest>;
using ThreadedInterruptTest = InterruptFixture<rttest::ThreadedLoopTest>;

TEST_F(InterruptTest, ConfigInitSetsSizeRoutinesAndDefaults) {
    WDF_INTERRUPT_CONFIG config;
    // Filled with a non-zero pattern first, so a field that the initializer forgot would show up
    // instead of passing as zero by luck.
    std::memset(&config, 0xCC, sizeof(config));
    WDF_INTERRUPT_CONFIG_INIT(&config, EvtProbeIsr, EvtProbeDpc);
    EXPECT_EQ(config.Size, sizeof(WDF_INTERRUPT_CONFIG));
    EXPECT_EQ(config.EvtInterruptIsr, &EvtProbeIsr);
    EXPECT_EQ(config.EvtInterruptDpc, &EvtProbeDpc);
    EXPECT_EQ(config.ShareVector, WdfUseDefault);
    EXPECT_EQ(config.ReportInactiveOnPowerDown, WdfUseDefault);
    EXPECT_EQ(config.PassiveHandling, FALSE);
    EXPECT_EQ(config.SpinLock, nullptr);
    EXPECT_EQ(config.WaitLock, nullptr);
    EXPECT_EQ(config.InterruptTranslated, nullptr);
    EXPECT_EQ(config.AutomaticSerialization, FALSE);
}

// Every case starts from a configuration that would be accepted and spoils one aspect of it. A
// refusal has to return the status, null the handle, report exactly one violation and leave no
// object behind.
TEST_F(InterruptTest, CreateRefusesBadConfigurations) {
    WDFWAITLOCK waitLock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &waitLock), STATUS_SUCCESS);
    CM_PARTIAL_RESOURCE_DESCRIPTOR resource = InterruptResource(kVector);
    CM_PARTIAL_RESOURCE_DESCRIPTOR port{};
    // The violation for this descriptor prints its type as a number, 1.
    port.Type = CmResourceTypePort;
    struct Case {
        const char* name;
        std::function<void(WDF_INTERRUPT_CONFIG&)> change;
        std::string violation;
    };
    const std::vector<Case> cases = {
        {"size", [](WDF_INTERRUPT_CONFIG& c) { c.Size = 64; },
         "WdfInterruptCreate: WDF_INTERRUPT_CONFIG has Size 64, expected " + std::to_string(sizeof(WDF_INTERRUPT_CONFIG)) +
             " (not initialized with WDF_INTERRUPT_CONFIG_INIT?)"},
        {"no service routine", [](WDF_INTERRUPT_CONFIG& c) { c.EvtInterruptIsr = nullptr; },
         "WdfInterruptCreate: WDF_INTERRUPT_CONFIG.EvtInterruptIsr is null"},
        {"passive with a deferred routine", [](WDF_INTERRUPT_CONFIG& c) { c.EvtInterruptDpc = EvtProbeDpc; },
         "WdfInterruptCreate: a passive-level interrupt (PassiveHandling TRUE) takes no EvtInterruptDpc: its service "
         "routine already runs at passive level"},
        {"passive with a spin lock", [](WDF_INTERRUPT_CONFIG& c) { c.SpinLock = &c; },
         "WdfInterruptCreate: a passive-level interrupt (PassiveHandling TRUE) is synchronized by a wait lock, not a "
         "spin lock"},
        {"wait lock without passive handling",
         [waitLock](WDF_INTERRUPT_CONFIG& c) {
             // Both fields have to change: the starting configuration is passive, and a wait lock
             // is acceptable there.
             c.PassiveHandling = FALSE;
             c.WaitLock = waitLock;
         },
         "WdfInterruptCreate: only a passive-level interrupt (PassiveHandling TRUE) takes a WaitLock"},
        {"raw descriptor alone", [](WDF_INTERRUPT_CONFIG& c) { c.InterruptTranslated = nullptr; },
         "WdfInterruptCreate: InterruptRaw and InterruptTranslated must be given together"},
        {"translated descriptor of a port",
         [&port](WDF_INTERRUPT_CONFIG& c) {
             // The port is given as both descriptors, so the check that they come together passes
             // and the check of the resource type is the one that fails.
             c.InterruptRaw = &port;
             c.InterruptTranslated = &port;
         },
         "WdfInterruptCreate: InterruptTranslated is a resource of type 1, not an interrupt resource"},
    };
    // Taken after the wait lock exists, so the comparison below covers only what the refused calls
    // might have left alive.
    const size_t live = platform::LiveObjectCount();
    for (const auto& c : cases) {
        WDF_INTERRUPT_CONFIG config = InterruptConfig(EvtProbeIsr, &resource);
        c.change(config);
        // A non-null start value shows that a failing call writes null to the handle; starting
        // from null would prove nothing.
        WDFINTERRUPT interrupt = reinterpret_cast<WDFINTERRUPT>(uintptr_t{1});
        EXPECT_EQ(WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt), STATUS_INVALID_PARAMETER)
            << c.name;
        EXPECT_EQ(interrupt, nullptr) << c.name;
        // The whole list is compared, so a second violation from the same call fails the case as
        // well.
        EXPECT_EQ(NewViolations(), std::vector<std::string>{c.violation}) << c.name;
    }
    EXPECT_EQ(platform::LiveObjectCount(), live);

    // The parent of an interrupt is its device and nothing else.
    WDF_INTERRUPT_CONFIG config;
    // Built afresh and without descriptors, so that the parent is the only thing wrong with the
    // call.
    WDF_INTERRUPT_CONFIG_INIT(&config, EvtProbeIsr, nullptr);
    config.PassiveHandling = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // A live object of the framework, so the refusal is about which object it is and not about a
    // bad handle.
    attributes.ParentObject = reinterpret_cast<WDFOBJECT>(waitLock);
    WDFINTERRUPT interrupt = nullptr;
    EXPECT_EQ(WdfInterruptCreate(device, &config, &attributes, &interrupt), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfInterruptCreate: the parent of an interrupt is always its "
                                                        "device; ParentObject names another object"});
    // Here the handle is valid but of the wrong kind. That yields STATUS_INVALID_HANDLE instead of
    // STATUS_INVALID_PARAMETER, and the message names the kind and id of what was passed.
    EXPECT_EQ(WdfInterruptCreate(reinterpret_cast<WDFDEVICE>(waitLock), &config, nullptr, &interrupt),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfInterruptCreate: expected a WDFDEVICE but was given "
                                                        "WDFWAITLOCK #" + Id(waitLock)});
}

// ---- Descriptors from a start's resource lists ------------------------------------------------

TEST(ResourceListsTest, RawAndTranslatedInterruptsDifferAndConnectionsAreTheSame) {
    // Eight connections and one interrupt make nine descriptors, with the interrupt last at index
    // 8.
    platform::pnp::ResourceSet set = platform::pnp::DefaultResources({1, 2, 3, 4, 5, 6, 7, 8}, 0x51);
    // Fatal checks, because the code below indexes both lists up to 8.
    ASSERT_EQ(set.Raw.size(), 9u);
    ASSERT_EQ(set.Translated.size(), 9u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(std::memcmp(&set.Raw[i], &set.Translated[i], sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR)), 0) << i;
    const auto& raw = set.Raw[8].u.Interrupt;
    const auto& translated = set.Translated[8].u.Interrupt;
    EXPECT_EQ(set.Raw[8].Type, CmResourceTypeInterrupt);
    EXPECT_EQ(translated.Vector, 0x51u);
    EXPECT_EQ(translated.Level, 0x51u);
    // The descriptors are packed to 4 bytes, as the kernel's are: Affinity is read by value.
    EXPECT_EQ(static_cast<ULONG_PTR>(translated.Affinity), 1u);
    // The raw vector and level are the translated ones plus 0x100 (0x51 becomes 0x151), and the
    // affinity is all ones instead of 1. Code that takes the wrong list therefore gets visibly
    // different values.
    EXPECT_EQ(raw.Vector, 0x151u);
    EXPECT_EQ(raw.Level, 0x151u);
    EXPECT_EQ(static_cast<ULONG_PTR>(raw.Affinity), static_cast<ULONG_PTR>(-1));
}

// One way of choosing the two descriptors and the outcome expected from it. `Violation` holds the
// text after the "WdfInterruptCreate: " prefix, which the test adds itself.
struct PairCase {
    const char* Name;
    // Picks the raw and the translated descriptor from the lists (connection, interrupt,
    // interrupt; the raw list one shorter) or from copies in `own`.
    std::function<void(WDFCMRESLIST raw, WDFCMRESLIST translated, CM_PARTIAL_RESOURCE_DESCRIPTOR* own,
                       WDF_INTERRUPT_CONFIG& config)>
        Pick;
    const char* Violation;  // empty: created
};

// WithParamInterface is used because InterruptTest already derives from ::testing::Test;
// TestWithParam would bring in a second copy of that base.
class InterruptPairTest : public InterruptTest, public ::testing::WithParamInterface<PairCase> {};

// Creates real lists for the device, lets the case pick two descriptors, and then either services
// the interrupt once or checks for the single violation. Acceptance depends on where the pointers
// point, not on what the descriptors contain.
TEST_P(InterruptPairTest, OnlyTheSamePositionOfBothListsIsAccepted) {
    // Index 0 is a connection, index 1 the interrupt on the fixture's vector 0x51 and index 2 one
    // on 0x52.
    platform::pnp::ResourceSet set = platform::pnp::Resources(
        {platform::pnp::ConnectionResource(0x11), platform::pnp::InterruptResource(kVector),
         platform::pnp::InterruptResource(0x52)});
    // Drops the raw descriptor at index 2 and keeps the translated one, which leaves that position
    // without a partner.
    set.Raw.resize(2);
    platform::pnp::ResourceLists lists = platform::pnp::CreateResourceLists(device, set);
    // Copies with the same content as the entries at index 1 but at other addresses, for the cases
    // that must be refused although the values match.
    CM_PARTIAL_RESOURCE_DESCRIPTOR own[2] = {set.Raw[1], set.Translated[1]};
    WDF_INTERRUPT_CONFIG config = InterruptConfig(EvtProbeIsr, nullptr);
    // The configuration starts with no descriptors, so the ones checked are those the case has
    // picked.
    GetParam().Pick(lists.Raw, lists.Translated, own, config);
    WDFINTERRUPT interrupt = nullptr;
    NTSTATUS status = WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt);
    if (std::string(GetParam().Violation).empty()) {
        ASSERT_EQ(status, STATUS_SUCCESS);
        // Serviced on the translated vector's line.
        platform::ConnectInterrupt(interrupt);
        line.Set(true);
        EXPECT_TRUE(platform::RunOnce());
        EXPECT_EQ(probe.calls, 1);
    } else {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(interrupt, nullptr);
        EXPECT_EQ(NewViolations(), std::vector<std::string>{std::string("WdfInterruptCreate: ") + GetParam().Violation});
    }
}

// The case names become part of the test names through the generator at the end, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Pairs, InterruptPairTest,
    ::testing::Values(
        PairCase{"SamePosition",
                 [](WDFCMRESLIST raw, WDFCMRESLIST translated, CM_PARTIAL_RESOURCE_DESCRIPTOR*, WDF_INTERRUPT_CONFIG& c) {
                     // Index 1 of both lists, the interrupt on 0x51: the one pair here that is
                     // accepted.
                     c.InterruptRaw = WdfCmResourceListGetDescriptor(raw, 1);
                     c.InterruptTranslated = WdfCmResourceListGetDescriptor(translated, 1);
                 },
                 ""},
        PairCase{"Swapped",
                 [](WDFCMRESLIST raw, WDFCMRESLIST translated, CM_PARTIAL_RESOURCE_DESCRIPTOR*, WDF_INTERRUPT_CONFIG& c) {
                     // Each descriptor is genuine but sits in the other's field. Both mistakes are
                     // reported in one violation, with the hint that they are swapped.
                     c.InterruptRaw = WdfCmResourceListGetDescriptor(translated, 1);
                     c.InterruptTranslated = WdfCmResourceListGetDescriptor(raw, 1);
                 },
                 "InterruptTranslated is descriptor 1 of the raw resource list; InterruptRaw is descriptor 1 of the "
                 "translated resource list (the two are swapped)"},
        PairCase{"TranslatedTwice",
                 [](WDFCMRESLIST, WDFCMRESLIST translated, CM_PARTIAL_RESOURCE_DESCRIPTOR*, WDF_INTERRUPT_CONFIG& c) {
                     // The translated half is right, so the message speaks of the raw half alone.
                     c.InterruptRaw = WdfCmResourceListGetDescriptor(translated, 1);
                     c.InterruptTranslated = WdfCmResourceListGetDescriptor(translated, 1);
                 },
                 "InterruptRaw is descriptor 1 of the translated resource list"},
        PairCase{"RawOfAnotherPosition",
                 [](WDFCMRESLIST raw, WDFCMRESLIST translated, CM_PARTIAL_RESOURCE_DESCRIPTOR*, WDF_INTERRUPT_CONFIG& c) {
                     // Index 0 comes from the right list but is the connection, not the partner of
                     // translated index 1.
                     c.InterruptRaw = WdfCmResourceListGetDescriptor(raw, 0);
                     c.InterruptTranslated = WdfCmResourceListGetDescriptor(translated, 1);
                 },
                 "InterruptRaw is not descriptor 1 of the raw resource list, the raw form of InterruptTranslated"},
        PairCase{"RawCopied",
                 [](WDFCMRESLIST, WDFCMRESLIST translated, CM_PARTIAL_RESOURCE_DESCRIPTOR* own, WDF_INTERRUPT_CONFIG& c) {
                     // Equal in content to raw index 1, yet refused with the same message as a
                     // wrong position, because it is not the list's own entry.
                     c.InterruptRaw = &own[0];
                     c.InterruptTranslated = WdfCmResourceListGetDescriptor(translated, 1);
                 },
                 "InterruptRaw is not descriptor 1 of the raw resource list, the raw form of InterruptTranslated"},
        PairCase{"TranslatedCopied",
                 [](WDFCMRESLIST raw, WDFCMRESLIST, CM_PARTIAL_RESOURCE_DESCRIPTOR* own, WDF_INTERRUPT_CONFIG& c) {
                     c.InterruptRaw = WdfCmResourceListGetDescriptor(raw, 1);
                     c.InterruptTranslated = &own[1];
                 },
                 "InterruptTranslated is not a descriptor of the device's translated resource list"},
        PairCase{"BothCopied",
                 [](WDFCMRESLIST, WDFCMRESLIST, CM_PARTIAL_RESOURCE_DESCRIPTOR* own, WDF_INTERRUPT_CONFIG& c) {
                     // With both halves wrong, the translated one is reported and the raw one is
                     // not mentioned.
                     c.InterruptRaw = &own[0];
                     c.InterruptTranslated = &own[1];
                 },
                 "InterruptTranslated is not a descriptor of the device's translated resource list"},
        PairCase{"NoRawAtItsPosition",
                 [](WDFCMRESLIST, WDFCMRESLIST translated, CM_PARTIAL_RESOURCE_DESCRIPTOR* own, WDF_INTERRUPT_CONFIG& c) {
                     // Translated index 2 is a genuine entry, but the raw list ends at index 1.
                     // The copy only fills the raw field, so that the call is not refused for
                     // giving one descriptor alone.
                     c.InterruptRaw = &own[0];
                     c.InterruptTranslated = WdfCmResourceListGetDescriptor(translated, 2);
                 },
                 "InterruptTranslated is descriptor 2 of the translated resource list, which has no raw descriptor"}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.Name); });

TEST_F(InterruptTest, CreateFailsWithAnInjectedStatus) {
    platform::FailCall("WdfInterruptCreate", STATUS_INSUFFICIENT_RESOURCES);
    CM_PARTIAL_RESOURCE_DESCRIPTOR resource = InterruptResource(kVector);
    WDF_INTERRUPT_CONFIG config = InterruptConfig(EvtProbeIsr, &resource);
    WDFINTERRUPT interrupt = nullptr;
    EXPECT_EQ(WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(interrupt, nullptr);
    // The injected status was used up by the failed call, so the next creation succeeds.
    EXPECT_NE(Create(), nullptr);
}

// Looks at ownership from both sides: the device's record lists the interrupt, and the interrupt's
// parent is that record.
TEST_F(InterruptTest, BelongsToItsDeviceAndTheFramework) {
    WDFINTERRUPT interrupt = Create();
    EXPECT_EQ(WdfInterruptGetDevice(interrupt), device);
    auto* record = platform::detail::ResolveAs<platform::detail::Device>(device, platform::detail::Kind::Device, "test");
    ASSERT_EQ(record->Interrupts.size(), 1u);
    EXPECT_EQ(platform::detail::InterruptHandle(record->Interrupts[0]), interrupt);
    EXPECT_EQ(platform::detail::ResolveAny(interrupt, "test")->parent, record);

    // The driver may not delete an interrupt. The request is reported and has no effect, as the
    // handle still resolves to its device afterwards.
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(interrupt));
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfObjectDelete: WDFINTERRUPT #" + Id(interrupt) +
                                                        " belongs to the framework and may not be deleted by the driver"});
    EXPECT_EQ(WdfInterruptGetDevice(interrupt), device);
}

TEST_F(InterruptTest, ServicedOnlyWhileConnectedAndAsserted) {
    WDFINTERRUPT interrupt = Create();
    // Raised before the interrupt is connected. The line is a level and stays high, so the request
    // is still there to be serviced after connecting.
    line.Set(true);
    EXPECT_FALSE(platform::RunOnce());  // not connected yet
    platform::ConnectInterrupt(interrupt);
    EXPECT_TRUE(platform::RunOnce());
    EXPECT_EQ(probe.log, std::vector<std::string>{"isr " + Id(interrupt) + " message 0"});
    EXPECT_EQ(probe.deviceSeen, DeviceId());
    EXPECT_FALSE(line.Asserted());
    // Call 1 lowered the line, so there is nothing left to service.
    EXPECT_FALSE(platform::RunOnce());

    platform::DisconnectInterrupt(interrupt);
    // The probe's count goes on from 1, so the next call is number 2. With the default of 1 no
    // later call would match and the line would stay high.
    probe.lowerOnCall = 2;
    line.Set(true);
    EXPECT_FALSE(platform::RunOnce());
    platform::ConnectInterrupt(interrupt);
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    // The statistics carry on across a disconnect: one call before it and one after.
    EXPECT_EQ(platform::GetInterruptStats(interrupt).IsrCalls, 2u);
}

TEST_F(InterruptTest, ALevelLineIsServicedAgainUntilItDrops) {
    WDFINTERRUPT interrupt = CreateConnected();
    probe.lowerOnCall = 3;
    line.Set(true);
    // Each service call counts as one step: calls 1 and 2 leave the line high, call 3 lowers it,
    // and the loop is idle after three.
    EXPECT_EQ(platform::RunUntilIdle(), 3u);
    EXPECT_FALSE(line.Asserted());
    auto stats = platform::GetInterruptStats(interrupt);
    EXPECT_EQ(stats.IsrCalls, 3u);
    EXPECT_FALSE(stats.StormDetected);
}

// Claims count the calls answered TRUE, while the line alone decides whether the routine runs
// again. With {FALSE, FALSE, TRUE} it runs three times and claims once.
TEST_F(InterruptTest, CountsCallsAndClaims) {
    struct Case {
        std::vector<BOOLEAN> answers;
        uint64_t claimed;
    };
    const std::vector<Case> cases = {
        {{TRUE}, 1},
        {{FALSE}, 0},
        {{TRUE, FALSE, TRUE, FALSE}, 2},
        {{FALSE, FALSE, TRUE}, 1},
    };
    for (const auto& c : cases) {
        // A fresh runtime for each case, so the statistics start from zero. The driver, the device
        // and the line registration have to be made again after it.
        platform::Reset(platform::RunMode::Deterministic);
        WDFDRIVER d = platform::CreateTestDriver();
        device = platform::CreateTestDevice(d, nullptr);
        platform::RegisterInterruptLine(kVector, &line);
        WDFINTERRUPT interrupt = CreateConnected();
        // The probe belongs to the fixture and survives the reset. Without this the call numbers
        // would run on and no longer match `answers` and `lowerOnCall`.
        probe.calls = 0;
        probe.answers = c.answers;
        // The line drops on the last scripted answer, so a list of four answers gives exactly four
        // calls.
        probe.lowerOnCall = static_cast<int>(c.answers.size());
        line.Set(true);
        EXPECT_EQ(platform::RunUntilIdle(), c.answers.size());
        auto stats = platform::GetInterruptStats(interrupt);
        EXPECT_EQ(stats.IsrCalls, c.answers.size());
        EXPECT_EQ(stats.Claimed, c.claimed);
    }
}

TEST_F(InterruptTest, AStormIsReportedAndMasksTheInterruptUntilItIsConnectedAgain) {
    platform::SetInterruptStormLimit(5);
    WDFINTERRUPT interrupt = CreateConnected();
    probe.lowerOnCall = 0;  // the routine never quiets the line
    line.Set(true);
    // The fifth call in a row that leaves the line high reaches the limit. The interrupt is
    // masked, and the loop goes idle although the line is still asserted.
    EXPECT_EQ(platform::RunUntilIdle(), 5u);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"interrupt storm on WDFINTERRUPT #" + Id(interrupt) +
                                                        ": the service routine ran 5 times and the line never went low"});
    auto stats = platform::GetInterruptStats(interrupt);
    EXPECT_EQ(stats.IsrCalls, 5u);
    EXPECT_TRUE(stats.StormDetected);
    EXPECT_TRUE(line.Asserted());
    EXPECT_FALSE(platform::RunOnce());  // masked
    platform::ConnectInterrupt(interrupt);  // already connected: still masked
    EXPECT_FALSE(platform::RunOnce());
    // Only a real disconnect followed by a connect lifts the mask; the redundant connect above did
    // not.
    platform::DisconnectInterrupt(interrupt);
    platform::ConnectInterrupt(interrupt);
    // Five calls were made during the storm, so the first one after reconnecting is number 6, and
    // it quiets the line.
    probe.lowerOnCall = 6;
    EXPECT_EQ(platform::RunUntilIdle(), 1u);
    stats = platform::GetInterruptStats(interrupt);
    EXPECT_EQ(stats.IsrCalls, 6u);
    EXPECT_TRUE(stats.StormDetected);  // the record of the storm stays
}

// The limit applies to calls in a row without the line going low, not to the total. Ten calls are
// made here against a limit of 3, and none counts towards a storm.
TEST_F(InterruptTest, ALineThatDropsBetweenCallsIsNoStorm) {
    platform::SetInterruptStormLimit(3);
    WDFINTERRUPT interrupt = CreateConnected();
    probe.lowerOnCall = -1;  // every call quiets the line
    for (int i = 0; i < 10; ++i) {
        line.Set(true);
        EXPECT_EQ(platform::RunUntilIdle(), 1u);
    }
    auto stats = platform::GetInterruptStats(interrupt);
    EXPECT_EQ(stats.IsrCalls, 10u);
    EXPECT_FALSE(stats.StormDetected);
}

TEST_F(InterruptTest, ResetRestoresTheDefaultStormLimit) {
    platform::SetInterruptStormLimit(5);
    platform::Reset(platform::RunMode::Deterministic);
    device = platform::CreateTestDevice(platform::CreateTestDriver(), nullptr);
    platform::RegisterInterruptLine(kVector, &line);
    WDFINTERRUPT interrupt = CreateConnected();
    probe.lowerOnCall = 0;
    line.Set(true);
    // The limit of 5 set before the reset is gone: the routine runs 1000 times, the default,
    // before the interrupt is masked.
    EXPECT_EQ(platform::RunUntilIdle(), 1000u);
    EXPECT_EQ(NewViolations().size(), 1u);
    EXPECT_TRUE(platform::GetInterruptStats(interrupt).StormDetected);
}

TEST_F(InterruptTest, InterruptsAreServicedInCreationOrderAndOnlyWithALine) {
    FakeLine second;
    WDFINTERRUPT first = CreateConnected();
    WDFINTERRUPT other = CreateConnected(0x52);
    WDFINTERRUPT lineless = CreateConnected(0x53);
    // With no line in the probe, the test decides when each one drops and can look at the service
    // order step by step.
    probe.line = nullptr;  // the lines are lowered here
    probe.lowerOnCall = 0;
    // Registered after its interrupt was connected, which is early enough for it to be serviced.
    // Vector 0x53 gets no line at all.
    platform::RegisterInterruptLine(0x52, &second);
    // The second line is raised first, yet the first interrupt is serviced first: creation order
    // decides, not the order of assertion.
    second.Set(true);
    line.Set(true);
    EXPECT_TRUE(platform::RunOnce());
    line.Set(false);
    EXPECT_TRUE(platform::RunOnce());
    second.Set(false);
    EXPECT_FALSE(platform::RunOnce());
    EXPECT_EQ(probe.log, (std::vector<std::string>{"isr " + Id(first) + " message 0", "isr " + Id(other) + " message 0"}));
    EXPECT_EQ(platform::GetInterruptStats(lineless).IsrCalls, 0u);
}

TEST_F(InterruptTest, TheDeferredRoutineIsQueuedOnceAndRunsBeforeWorkItems) {
    WDFINTERRUPT interrupt = CreateConnected(kVector, false);
    probe.queueDpc = true;
    // Every call lowers the line, since the routine runs a second time further down.
    probe.lowerOnCall = -1;
    // Posted before the line is raised, so its place at the end of the log comes from priority and
    // not from the order of arrival.
    platform::detail::Post(platform::detail::Lane::WorkItem, [this] { probe.log.push_back("work item"); });
    line.Set(true);
    // Three steps: the service routine, the deferred routine once despite two requests, and the
    // work item.
    EXPECT_EQ(platform::RunUntilIdle(), 3u);
    EXPECT_EQ(probe.queued, (std::vector<BOOLEAN>{TRUE, FALSE}));
    EXPECT_EQ(probe.log, (std::vector<std::string>{"isr " + Id(interrupt) + " message 0", "dpc " + Id(interrupt),
                                                   "work item"}));
    EXPECT_EQ(probe.dpcAssociated, reinterpret_cast<WDFOBJECT>(device));

    // Once it ran, it may be queued again.
    probe.queued.clear();
    line.Set(true);
    EXPECT_EQ(platform::RunUntilIdle(), 2u);
    EXPECT_EQ(probe.queued, (std::vector<BOOLEAN>{TRUE, FALSE}));
}

TEST_F(InterruptTest, ADeferredRoutineQueuedBeforeRemovalNeverRuns) {
    CreateConnected(kVector, false);
    probe.queueDpc = true;
    line.Set(true);
    // A single step runs the service routine and leaves its deferred routine pending, which is the
    // state the removal has to meet.
    EXPECT_TRUE(platform::RunOnce());
    platform::RemoveTestDevice(device);
    platform::RunUntilIdle();
    // A deferred routine that ran after the removal would have added a second entry.
    EXPECT_EQ(probe.log.size(), 1u);  // the service routine only
}

// Create passes no deferred routine by default, so the request returns FALSE and is reported.
TEST_F(InterruptTest, QueueingWithoutADeferredRoutineIsReported) {
    WDFINTERRUPT interrupt = Create();
    EXPECT_EQ(WdfInterruptQueueDpcForIsr(interrupt), FALSE);
    EXPECT_EQ(NewViolations(),
              std::vector<std::string>{"WdfInterruptQueueDpcForIsr: WDFINTERRUPT #" + Id(interrupt) + " has no EvtInterruptDpc"});
}

// ---- Threaded mode -------------------------------------------------------------------------

TEST_F(ThreadedInterruptTest, CallsNeverOverlapWhateverThreadRaisesTheLines) {
    FakeLine second;
    WDFINTERRUPT first = Create();
    WDFINTERRUPT other = Create(0x52);
    platform::RegisterInterruptLine(0x52, &second);
    // Per interrupt: calls inside its routine now, and the most there ever were.
    struct Entries {
        FakeLine* line;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
    };
    Entries entriesFirst{&line}, entriesOther{&second};
    // The hook lowers the line that belongs to the interrupt being serviced; the probe's single
    // line could not serve both.
    probe.line = nullptr;
    probe.onCall = [&](WDFINTERRUPT interrupt) {
        Entries& e = interrupt == first ? entriesFirst : entriesOther;
        // Raises the maximum without a lock. If another call changes `most` in between, the
        // exchange fails and reloads it, and the loop tries again only while `now` is still
        // larger. An overlap gives `now` 2 against a stored 1, so 2 is kept and the test fails.
        int now = ++e.inside;
        int most = e.most.load();
        while (now > most && !e.most.compare_exchange_weak(most, now)) {
        }
        std::this_thread::yield();  // widens the window in which an overlapping call would show
        // Lowered while the call still counts as inside, so a raise that arrives right now would
        // expose a second call starting too early.
        e.line->Set(false);
        --e.inside;
    };
    // Connected only after the hook is in place and both handles are assigned, because the routine
    // may run on another thread from here on.
    platform::ConnectInterrupt(first);
    platform::ConnectInterrupt(other);
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t) {
        raisers.emplace_back([&, t] {
            // Threads 0 and 2 raise the first line, threads 1 and 3 the second, so each line has
            // two competing raisers.
            FakeLine& mine = t % 2 == 0 ? line : second;
            for (int i = 0; i < 200; ++i) {
                mine.Set(true);
                std::this_thread::yield();
            }
        });
    }
    for (auto& r : raisers) r.join();
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    EXPECT_FALSE(line.Asserted());
    EXPECT_FALSE(second.Asserted());
    EXPECT_EQ(entriesFirst.most.load(), 1);
    EXPECT_EQ(entriesOther.most.load(), 1);
    // Raises that meet a line already high merge into one request, so the number of calls can't be
    // predicted beyond at least one.
    EXPECT_GE(platform::GetInterruptStats(first).IsrCalls, 1u);
    EXPECT_GE(platform::GetInterruptStats(other).IsrCalls, 1u);
    EXPECT_FALSE(platform::GetInterruptStats(first).StormDetected);
}

// The same rule as in deterministic mode: exactly as many calls as the limit allows, then one
// violation and a masked interrupt.
TEST_F(ThreadedInterruptTest, AStormIsDetectedOnTheInterruptThread) {
    platform::SetInterruptStormLimit(20);
    WDFINTERRUPT interrupt = CreateConnected();
    probe.lowerOnCall = 0;
    line.Set(true);
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));  // idle once the interrupt is masked
    auto stats = platform::GetInterruptStats(interrupt);
    EXPECT_EQ(stats.IsrCalls, 20u);
    EXPECT_TRUE(stats.StormDetected);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"interrupt storm on WDFINTERRUPT #" + Id(interrupt) +
                                                        ": the service routine ran 20 times and the line never went low"});
}

// Holds a service call at the gate, starts a disconnect on another thread and lets the call go on.
// The call then looks for 50 ms whether the disconnect has already returned, which must not happen
// while the call is still running.
TEST_F(ThreadedInterruptTest, DisconnectWaitsForARunningCall) {
    WDFINTERRUPT interrupt = CreateConnected();
    // Shared between the threads as a plain bool, so it is written and waited for under `probe.m`.
    bool disconnected = false;
    bool disconnectSeenByRoutine = false;
    // A disconnect that did not wait for the running call would return meanwhile.
    probe.afterGate = [&] {
        std::unique_lock<std::mutex> lock(probe.m);
        // Wakes early if the disconnect returns; otherwise the wait runs out with the flag still
        // false, which is the expected result.
        probe.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return disconnected; });
        disconnectSeenByRoutine = disconnected;
    };
    {
        std::lock_guard<std::mutex> guard(probe.m);
        // Closed before the line is raised, or the call could slip through before the test is
        // ready.
        probe.gateOpen = false;
    }
    line.Set(true);
    {
        std::unique_lock<std::mutex> lock(probe.m);
        // Makes sure a call is really in progress before the disconnect starts.
        ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.entered; }));
    }
    std::thread disconnecter([&] {
        platform::DisconnectInterrupt(interrupt);
        std::lock_guard<std::mutex> guard(probe.m);
        // Set only after DisconnectInterrupt has returned, so the flag tells the routine exactly
        // that.
        disconnected = true;
        probe.cv.notify_all();
    });
    {
        std::lock_guard<std::mutex> guard(probe.m);
        // The gate must open before the join below: the disconnect waits for the call and the call
        // waits for the gate, so joining first would hang.
        probe.gateOpen = true;
        probe.cv.notify_all();
    }
    disconnecter.join();
    EXPECT_FALSE(disconnectSeenByRoutine);
    // The one call lowered the line, as `lowerOnCall` is 1 by default, so no second call follows.
    EXPECT_EQ(probe.calls.load(), 1);
    ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
}

}  // namespace
