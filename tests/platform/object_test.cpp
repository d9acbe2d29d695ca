// The object model as the driver sees it: typed contexts, deletion order, the verifier's
// reports, leak checks at device removal and injected failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

// Exercises the rules shared by framework objects: typed contexts, parent and child deletion,
// handle checks, leak detection and injected failures. Most tests create memory objects through
// the fixture's helper, misuse or delete them, and compare the verifier's messages word for word
// and in order. Messages name objects by number, so expected texts are built from the handles at
// hand. Some tests reset the runtime, which deletes the driver object, and must then create a new
// driver for the fixture. Deletion callbacks write to a list reached through a global pointer that
// the test has to set before the objects are deleted.
struct SAMPLE_CONTEXT {
    uint64_t Words[6];
    // The members add up to 51 bytes, which alignment to 8 rounds up to 56, so the context size is
    // not simply the sum of its fields.
    uint8_t Tail[3];
};
// The declaration makes the type info that the context macros find by the type's name, so it has
// to come before any use of them.
WDF_DECLARE_CONTEXT_TYPE(SAMPLE_CONTEXT)

struct OTHER_CONTEXT {
    uint32_t Value;
};
// This type is declared but attached to no object, which is what lets a lookup for it come back
// null.
WDF_DECLARE_CONTEXT_TYPE(OTHER_CONTEXT)

using rttest::Id;
using rttest::O;

class ObjectTest : public rttest::DriverTest {
protected:
    // A null parent leaves the object under the driver. Both callbacks are optional, and a test
    // passes them when it wants to follow the deletion.
    WDFMEMORY Memory(const void* parent, PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr,
                     PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = O(parent);
        attributes.EvtCleanupCallback = cleanup;
        attributes.EvtDestroyCallback = destroy;
        WDFMEMORY memory = nullptr;
        EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 4, &memory, nullptr), STATUS_SUCCESS);
        return memory;
    }
};

// ---- Verifier ------------------------------------------------------------------------------

TEST_F(ObjectTest, HandlerSeesEachViolationAndTheListKeepsThem) {
    std::vector<std::string> heard;
    // The handler keeps a reference to a local list, so it must be replaced before the test
    // returns.
    platform::SetVerifierHandler([&heard](const std::string& m) { heard.push_back(m); });
    WdfObjectDelete(nullptr);
    // This number was not handed out as a handle, so the call has to recognise it as foreign and
    // report it by value.
    WdfCollectionGetCount(reinterpret_cast<WDFCOLLECTION>(uintptr_t{987654}));
    const std::vector<std::string> expected = {
        "WdfObjectDelete: called with a null handle",
        "WdfCollectionGetCount: handle 987654 is not a framework object",
    };
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(NewViolations(), expected);
    // An empty handler is installed rather than null, because null brings back the default one,
    // which aborts the process.
    platform::SetVerifierHandler([](const std::string&) {});
}

TEST_F(ObjectTest, ResetForgetsViolationsButKeepsTheHandler) {
    int calls = 0;
    platform::SetVerifierHandler([&calls](const std::string&) { ++calls; });
    WdfObjectDelete(nullptr);
    // The reset empties the list of violations and deletes the driver, while the handler stays.
    // Two calls counted in all, one on each side of the reset, prove that it stayed.
    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_TRUE(platform::VerifierViolations().empty());
    // The fixture remembers how far into the list it has read. The list starts again from empty,
    // so that position has to go back to 0 as well.
    checked = 0;
    WdfObjectDelete(nullptr);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfObjectDelete: called with a null handle"});
    platform::SetVerifierHandler([](const std::string&) {});
    // Gives the fixture a live driver again in place of the one the reset deleted.
    driver = platform::CreateTestDriver();
}

TEST_F(ObjectTest, DefaultHandlerPrintsAndAborts) {
    // In this style the child process runs the test afresh instead of continuing from a fork,
    // which matters in a program that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so restoring the default handler there does not
    // affect this one. The text is matched against what the child writes to its error stream.
    EXPECT_DEATH(
        {
            platform::SetVerifierHandler(nullptr);
            WdfObjectDelete(nullptr);
        },
        "WDF VERIFIER: WdfObjectDelete: called with a null handle");
}

// ---- Typed contexts --------------------------------------------------------------------------

TEST_F(ObjectTest, ContextIsZeroFilledAndFoundByTypeName) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SAMPLE_CONTEXT);
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &memory, nullptr), STATUS_SUCCESS);

    SAMPLE_CONTEXT* context = WdfObjectGetTypedContext(memory, SAMPLE_CONTEXT);
    ASSERT_NE(context, nullptr);
    const SAMPLE_CONTEXT zero{};
    EXPECT_EQ(std::memcmp(context, &zero, sizeof(zero)), 0);

    // The same type declared elsewhere has its own type info but the same name.
    const WDF_OBJECT_CONTEXT_TYPE_INFO elsewhere = {sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), "SAMPLE_CONTEXT",
                                                    sizeof(SAMPLE_CONTEXT)};
    // The second type info sits at another address, so getting the same context back shows that
    // the match is made on the name.
    EXPECT_EQ(WdfObjectGetTypedContextWorker(reinterpret_cast<WDFOBJECT>(memory), &elsewhere), context);
}

TEST_F(ObjectTest, ContextLookupWithAnotherTypeOrNoContextIsNull) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SAMPLE_CONTEXT);
    WDFMEMORY withContext = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &withContext, nullptr), STATUS_SUCCESS);
    WDFMEMORY without = Memory(nullptr);

    // Asking for a type the object lacks is a legitimate question: both lookups give null and no
    // violation is recorded.
    EXPECT_EQ(WdfObjectGetTypedContext(withContext, OTHER_CONTEXT), nullptr);
    EXPECT_EQ(WdfObjectGetTypedContext(without, SAMPLE_CONTEXT), nullptr);
    EXPECT_TRUE(NewViolations().empty());
}

// ---- Deletion --------------------------------------------------------------------------------

std::vector<std::string>* gEvents = nullptr;
// Both callbacks write through the global list, which must point at a live vector whenever an
// object carrying them is deleted.
void RecordCleanup(WDFOBJECT object) { gEvents->push_back("cleanup " + Id(object)); }
void RecordDestroy(WDFOBJECT object) { gEvents->push_back("destroy " + Id(object)); }

TEST_F(ObjectTest, DeletingAParentDeletesItsChildrenFirstLatestFirst) {
    std::vector<std::string> events;
    gEvents = &events;
    // The tree is a with children b and c, and b with child d. Deleting a goes to its newest child
    // c first, then to b, whose own child d goes before it, and ends with a. Each object's destroy
    // follows directly after its cleanup.
    WDFMEMORY a = Memory(nullptr, RecordCleanup, RecordDestroy);
    WDFMEMORY b = Memory(a, RecordCleanup, RecordDestroy);
    WDFMEMORY c = Memory(a, RecordCleanup, RecordDestroy);
    WDFMEMORY d = Memory(b, RecordCleanup, RecordDestroy);
    size_t before = platform::LiveObjectCount();

    WdfObjectDelete(O(a));

    const std::vector<std::string> expected = {
        "cleanup " + Id(c), "destroy " + Id(c), "cleanup " + Id(d), "destroy " + Id(d),
        "cleanup " + Id(b), "destroy " + Id(b), "cleanup " + Id(a), "destroy " + Id(a),
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(platform::LiveObjectCount(), before - 4);
    // The list is local to the test, so the pointer must not be left aimed at it.
    gEvents = nullptr;
}

TEST_F(ObjectTest, MisusedHandlesAreReportedWithWhatWentWrong) {
    WDFMEMORY memory = Memory(nullptr);
    WDFCOLLECTION collection = nullptr;
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection), STATUS_SUCCESS);
    WDFMEMORY gone = Memory(nullptr);
    WdfObjectDelete(O(gone));

    // Starts at a non-zero value to show that a refused call still sets the size, here to 0.
    size_t size = 99;
    EXPECT_EQ(WdfMemoryGetBuffer(gone, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(WdfCollectionGetCount(reinterpret_cast<WDFCOLLECTION>(memory)), 0u);
    EXPECT_EQ(WdfMemoryGetBuffer(reinterpret_cast<WDFMEMORY>(collection), nullptr), nullptr);
    // A second delete is treated like any other use of a deleted handle: it is reported, and the
    // object's number can still be named.
    WdfObjectDelete(O(gone));

    const std::vector<std::string> expected = {
        "WdfMemoryGetBuffer: WDFMEMORY #" + Id(gone) + " was used after it was deleted",
        "WdfCollectionGetCount: expected a WDFCOLLECTION but was given WDFMEMORY #" + Id(memory),
        "WdfMemoryGetBuffer: expected a WDFMEMORY but was given WDFCOLLECTION #" + Id(collection),
        "WdfObjectDelete: WDFMEMORY #" + Id(gone) + " was used after it was deleted",
    };
    EXPECT_EQ(NewViolations(), expected);
}

TEST_F(ObjectTest, DeletingAFrameworkOwnedObjectIsReportedAndRefused) {
    WDFDEVICE device = platform::CreateTestDevice(driver, nullptr);
    ASSERT_NE(device, nullptr);
    // Taken with the driver and the device both alive. An equal count afterwards shows that the
    // refused deletes had no effect, beyond the reports.
    size_t before = platform::LiveObjectCount();

    WdfObjectDelete(O(device));
    WdfObjectDelete(O(driver));

    const std::vector<std::string> expected = {
        "WdfObjectDelete: WDFDEVICE #" + Id(device) + " belongs to the framework and may not be deleted by the driver",
        "WdfObjectDelete: WDFDRIVER #" + Id(driver) + " belongs to the framework and may not be deleted by the driver",
    };
    EXPECT_EQ(NewViolations(), expected);
    EXPECT_EQ(platform::LiveObjectCount(), before);
}

// ---- Leak check at device removal ------------------------------------------------------------

TEST_F(ObjectTest, RemovalReportsAnObjectTheDeviceLeftOnTheDriver) {
    WDFDEVICE device = platform::CreateTestDevice(driver, nullptr);
    ASSERT_NE(device, nullptr);
    WDFMEMORY own = nullptr;  // the device's own child goes with it
    WDFMEMORY leaked = nullptr;
    // Objects made inside this call are put down to the device, whatever their parent. That is how
    // the check at removal can tell a leak from an object the driver made for itself.
    platform::RunAsDevice(device, [&] {
        own = Memory(device);
        leaked = Memory(nullptr);  // defaults to the driver, outliving the device
    });

    platform::RemoveTestDevice(device);

    EXPECT_EQ(NewViolations(), std::vector<std::string>{"object leaked past the removal of WDFDEVICE #" + Id(device) +
                                                        ": WDFMEMORY #" + Id(leaked) + " (parent WDFDRIVER #" +
                                                        Id(driver) + ")"});
    // The device and its child are gone, while the leaked object is reported but not deleted, so
    // it remains beside the driver.
    EXPECT_EQ(platform::DescribeLiveObjects(),
              (std::vector<std::string>{"WDFDRIVER #" + Id(driver), "WDFMEMORY #" + Id(leaked)}));
}

TEST_F(ObjectTest, RemovalOfACleanDeviceReportsNothing) {
    size_t before = platform::LiveObjectCount();
    WDFDEVICE device = platform::CreateTestDevice(driver, WDF_GET_CONTEXT_TYPE_INFO(SAMPLE_CONTEXT));
    ASSERT_NE(device, nullptr);
    // Makes a child of the device and a grandchild under that child. Both go when the device goes,
    // so neither counts as a leak.
    platform::RunAsDevice(device, [&] { Memory(Memory(device)); });
    // Created outside the device's callbacks: the driver's own, not a leak of the device.
    Memory(nullptr);

    platform::RemoveTestDevice(device);

    EXPECT_TRUE(NewViolations().empty());
    // The first count was taken before the device existed, so the one extra object is the memory
    // made outside the device's callbacks.
    EXPECT_EQ(platform::LiveObjectCount(), before + 1);
}

TEST_F(ObjectTest, LeakCheckWorksTheSameInThreadedMode) {
    // Changing the mode goes through a reset, which is why the driver has to be created again
    // before a device can be added.
    platform::Reset(platform::RunMode::Threaded);
    driver = platform::CreateTestDriver();
    WDFDEVICE device = platform::CreateTestDevice(driver, nullptr);
    ASSERT_NE(device, nullptr);
    WDFMEMORY leaked = nullptr;
    platform::RunAsDevice(device, [&] { leaked = Memory(nullptr); });

    platform::RemoveTestDevice(device);

    EXPECT_EQ(NewViolations(), std::vector<std::string>{"object leaked past the removal of WDFDEVICE #" + Id(device) +
                                                        ": WDFMEMORY #" + Id(leaked) + " (parent WDFDRIVER #" +
                                                        Id(driver) + ")"});
}

// ---- Injected failures -----------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Number of calls that fail once the skipped ones have passed; 0 means that the failures do
    // not end.
    uint32_t times;
    // Number of calls that go through before the first failure.
    uint32_t skip;
    const char* pattern;  // one letter per call: F fails with the injected status, S succeeds
};

class InjectedFailureTest : public ObjectTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InjectedFailureTest, FailsTheCallsAfterSkipForTimes) {
    const FailureCase& c = GetParam();
    // The rule counts calls from here. With times 2 and skip 1, call 0 passes, calls 1 and 2 fail
    // and the rest pass, which gives SFFSS.
    platform::FailCall("WdfMemoryCreate", STATUS_INSUFFICIENT_RESOURCES, c.times, c.skip);
    std::string seen;
    for (size_t i = 0; i < std::strlen(c.pattern); ++i) {
        WDFMEMORY memory = nullptr;
        NTSTATUS status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 4, &memory, nullptr);
        // Status and handle have to agree: a failure with a handle, or a success without one, is
        // marked with a question mark and breaks the match.
        if (status == STATUS_INSUFFICIENT_RESOURCES && memory == nullptr) seen += 'F';
        else if (status == STATUS_SUCCESS && memory != nullptr) seen += 'S';
        else seen += '?';
    }
    EXPECT_EQ(seen, c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Rules, InjectedFailureTest,
                         ::testing::Values(FailureCase{"next", 1, 0, "FSSS"}, FailureCase{"third", 1, 2, "SSFS"},
                                           FailureCase{"twoAfterOne", 2, 1, "SFFSS"},
                                           FailureCase{"foreverAfterTwo", 0, 2, "SSFFFF"},
                                           FailureCase{"always", 0, 0, "FFFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second rule covers calls 0 and 1. The first rule decides call 1, but that call still uses up
// the second rule's last turn, so call 2 succeeds.
TEST_F(ObjectTest, TwoRulesOnOneOperationCountTheSameCalls) {
    platform::FailCall("Probe", STATUS_IO_TIMEOUT, 1, 1);
    platform::FailCall("Probe", STATUS_DEVICE_NOT_CONNECTED, 2, 0);
    std::vector<NTSTATUS> seen;
    // Asks the rules directly, without an operation behind them, so any name will do and each
    // question counts as one call.
    for (int i = 0; i < 4; ++i) seen.push_back(platform::detail::InjectedFailure("Probe"));
    // Call 1 is due for both: the rule set first decides.
    EXPECT_EQ(seen, (std::vector<NTSTATUS>{STATUS_DEVICE_NOT_CONNECTED, STATUS_IO_TIMEOUT, STATUS_SUCCESS,
                                           STATUS_SUCCESS}));
}

TEST_F(ObjectTest, FailuresAreKeptPerOperationAndClearedByClearAndReset) {
    platform::FailCall("WdfCollectionCreate", STATUS_UNSUCCESSFUL, 0);
    platform::FailCall("WdfMemoryCreate", STATUS_UNSUCCESSFUL, 0);
    // A rule on another operation does not affect this one, as names are matched separately.
    EXPECT_EQ(platform::detail::InjectedFailure("WdfCollectionAdd"), STATUS_SUCCESS);
    EXPECT_EQ(platform::detail::InjectedFailure("WdfCollectionCreate"), STATUS_UNSUCCESSFUL);
    platform::ClearFailures();
    EXPECT_EQ(platform::detail::InjectedFailure("WdfCollectionCreate"), STATUS_SUCCESS);
    EXPECT_EQ(platform::detail::InjectedFailure("WdfMemoryCreate"), STATUS_SUCCESS);

    platform::FailCall("WdfMemoryCreate", STATUS_UNSUCCESSFUL, 0);
    platform::Reset(platform::RunMode::Deterministic);
    EXPECT_EQ(platform::detail::InjectedFailure("WdfMemoryCreate"), STATUS_SUCCESS);
    driver = platform::CreateTestDriver();
}

TEST_F(ObjectTest, InjectionIsThreadSafeAndExact) {
    // The threads make 400 calls in all. The first 20 pass, the next 150 fail and the remaining
    // 230 pass, so the total is the same however the threads interleave, provided that no call is
    // lost or counted twice.
    platform::FailCall("Probe", STATUS_UNSUCCESSFUL, 150, 20);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 100; ++i)
                if (platform::detail::InjectedFailure("Probe") != STATUS_SUCCESS) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 150);
}

}  // namespace
