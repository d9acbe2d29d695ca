// Memory objects, memory descriptors and collections, including items that are deleted while
// collections hold them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using rttest::Id;
using rttest::O;

// Tests memory objects, memory descriptors and collections through the Wdf calls a driver would
// make, then checks what those calls returned, the live object count and the verifier's reports.
// The fixture's helpers create objects under a chosen parent, or under the driver when none is
// given, and read a collection back as a vector so that order and duplicates can be compared at
// once. Two relations run through the tests and must be kept apart: a parent owns its children and
// deletes them, while a collection merely holds items and loses them when they are deleted. Tests
// that count cleanups share one global counter and set it to zero first.
class MemoryCollectionTest : public rttest::DriverTest {
protected:
    // Builds attributes by running the init function first and then setting two fields, so the
    // rest keeps its defaults. A null parent leaves the choice to the framework, which the tests
    // expect to be the driver.
    static WDF_OBJECT_ATTRIBUTES Under(const void* parent, PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = O(parent);
        attributes.EvtCleanupCallback = cleanup;
        return attributes;
    }
    // A failed create is recorded but does not stop the test, since EXPECT is used in a helper
    // that returns a value; the caller then gets whatever handle the create left.
    WDFMEMORY Memory(const void* parent = nullptr, PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes = Under(parent, cleanup);
        WDFMEMORY memory = nullptr;
        EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 32, &memory, nullptr), STATUS_SUCCESS);
        return memory;
    }
    WDFCOLLECTION Collection(const void* parent = nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes = Under(parent);
        WDFCOLLECTION collection = nullptr;
        // Without a parent the call passes no attributes at all, so this also covers creation with
        // WDF_NO_OBJECT_ATTRIBUTES.
        EXPECT_EQ(WdfCollectionCreate(parent != nullptr ? &attributes : WDF_NO_OBJECT_ATTRIBUTES, &collection),
                  STATUS_SUCCESS);
        return collection;
    }
    // Copies the collection by index, asking for the count again on each pass. The copy is not
    // taken in one step, so call it when no other thread is changing the collection.
    static std::vector<WDFOBJECT> Items(WDFCOLLECTION collection) {
        std::vector<WDFOBJECT> items;
        for (ULONG i = 0; i < WdfCollectionGetCount(collection); ++i) items.push_back(WdfCollectionGetItem(collection, i));
        return items;
    }
    // Gives access to the runtime's internal record of a handle, which the tests need to compare
    // parents.
    static platform::detail::Object* ObjectOf(const void* handle) { return platform::detail::ResolveAny(handle, "test"); }
};

// ---- Attributes and memory -------------------------------------------------------------------

TEST_F(MemoryCollectionTest, AttributesInitInheritsAndZeroesTheRest) {
    WDF_OBJECT_ATTRIBUTES attributes;
    // Filling the structure with 0xEE first means a field that the init function forgot would show
    // up as a non-zero value below.
    std::memset(&attributes, 0xEE, sizeof(attributes));
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    EXPECT_EQ(attributes.Size, sizeof(WDF_OBJECT_ATTRIBUTES));
    EXPECT_EQ(attributes.ExecutionLevel, WdfExecutionLevelInheritFromParent);
    EXPECT_EQ(attributes.SynchronizationScope, WdfSynchronizationScopeInheritFromParent);
    EXPECT_EQ(attributes.EvtCleanupCallback, nullptr);
    EXPECT_EQ(attributes.EvtDestroyCallback, nullptr);
    EXPECT_EQ(attributes.ParentObject, nullptr);
    EXPECT_EQ(attributes.ContextSizeOverride, 0u);
    EXPECT_EQ(attributes.ContextTypeInfo, nullptr);
}

TEST_F(MemoryCollectionTest, MemoryIsZeroFilledOwnedAndUnderTheDriverByDefault) {
    WDFMEMORY memory = nullptr;
    void* buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x54737478, 37, &memory, &buffer), STATUS_SUCCESS);
    ASSERT_NE(buffer, nullptr);
    const std::vector<uint8_t> zero(37, 0);
    EXPECT_EQ(std::memcmp(buffer, zero.data(), zero.size()), 0);
    size_t size = 0;
    // The size argument receives the requested 37 bytes, not a rounded figure. It is optional, as
    // the call with null below shows.
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 37u);
    EXPECT_EQ(WdfMemoryGetBuffer(memory, nullptr), buffer);
    EXPECT_EQ(ObjectOf(memory)->parent, platform::detail::DriverObject());

    std::memset(buffer, 0xA5, 37);  // the whole buffer is the object's to use
    // Counted while the memory object is alive, so deleting it must lower the count by exactly
    // one.
    size_t before = platform::LiveObjectCount();
    WdfObjectDelete(O(memory));  // the driver may delete what it created
    EXPECT_EQ(platform::LiveObjectCount(), before - 1);
    EXPECT_TRUE(NewViolations().empty());
}

TEST_F(MemoryCollectionTest, ZeroSizedMemoryIsAnInvalidParameter) {
    // Both outputs start out non-null, so the null checks below prove that the failed call cleared
    // them rather than left them alone.
    WDFMEMORY memory = reinterpret_cast<WDFMEMORY>(uintptr_t{1});
    void* buffer = &memory;
    size_t before = platform::LiveObjectCount();
    EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 0, &memory, &buffer),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(buffer, nullptr);
    uint8_t caller[4];
    EXPECT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, caller, 0, &memory), STATUS_INVALID_PARAMETER);
    // Neither refused call may leave a half-made object behind. A zero size is answered by status
    // alone, with no verifier report, unlike the missing buffer in the next test.
    EXPECT_EQ(platform::LiveObjectCount(), before);
    EXPECT_TRUE(NewViolations().empty());
}

TEST_F(MemoryCollectionTest, PreallocatedMemoryDescribesTheCallersBuffer) {
    uint8_t caller[4] = {1, 2, 3, 4};
    // The collection serves purely as a parent here. The memory object is not added to it, so its
    // deletion below comes from ownership and not from membership.
    WDFCOLLECTION parent = Collection();
    WDF_OBJECT_ATTRIBUTES attributes = Under(parent);
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreatePreallocated(&attributes, caller, sizeof(caller), &memory), STATUS_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), caller);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(caller[2], 3);  // not cleared: the contents are the caller's
    EXPECT_EQ(ObjectOf(memory)->parent, ObjectOf(parent));

    WdfObjectDelete(O(parent));  // takes the memory object with it; the buffer stays the caller's
    caller[0] = 9;
    EXPECT_EQ(caller[0], 9);
    // A null buffer with a length of 4 gives both an error status and a verifier report.
    EXPECT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, nullptr, 4, &memory), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfMemoryCreatePreallocated: called without a buffer"});
}

TEST_F(MemoryCollectionTest, DescriptorsPointAtABufferOrAHandle) {
    uint8_t bytes[8];
    WDF_MEMORY_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0xEE, sizeof(descriptor));
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, bytes, sizeof(bytes));
    EXPECT_EQ(descriptor.Type, WdfMemoryDescriptorTypeBuffer);
    EXPECT_EQ(descriptor.u.BufferType.Buffer, bytes);
    EXPECT_EQ(descriptor.u.BufferType.Length, 8u);

    WDFMEMORY memory = Memory();
    // The descriptor keeps the address of this structure, as the comparison with &offsets shows,
    // so the offsets must live as long as the descriptor is in use.
    WDFMEMORY_OFFSET offsets = {2, 4};
    std::memset(&descriptor, 0xEE, sizeof(descriptor));
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&descriptor, memory, &offsets);
    EXPECT_EQ(descriptor.Type, WdfMemoryDescriptorTypeHandle);
    EXPECT_EQ(descriptor.u.HandleType.Memory, memory);
    EXPECT_EQ(descriptor.u.HandleType.Offsets, &offsets);
    // The descriptor is not refilled before this call, so a null result proves that the earlier
    // pointer to offsets was overwritten.
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&descriptor, memory, nullptr);
    EXPECT_EQ(descriptor.u.HandleType.Offsets, nullptr);
}

// ---- Collections -----------------------------------------------------------------------------

TEST_F(MemoryCollectionTest, CollectionKeepsItemsInOrderAndAnswersOutOfRangeWithNull) {
    WDFCOLLECTION collection = Collection();
    EXPECT_EQ(ObjectOf(collection)->parent, platform::detail::DriverObject());
    // These items are children of the collection that will also hold them; being a child does not
    // put an object in the collection, so each add is still needed.
    WDFMEMORY a = Memory(collection);
    WDFMEMORY b = Memory(collection);
    ASSERT_EQ(WdfCollectionAdd(collection, O(a)), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionAdd(collection, O(b)), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionAdd(collection, O(a)), STATUS_SUCCESS);  // the same item may be held twice

    EXPECT_EQ(Items(collection), (std::vector<WDFOBJECT>{O(a), O(b), O(a)}));
    // Three places are filled, so 0 to 2 are valid and 3 is the first index past the end. The
    // largest ULONG checks that the bound holds at the extreme too. Reading out of range is an
    // ordinary null answer, not a violation.
    EXPECT_EQ(WdfCollectionGetItem(collection, 3), nullptr);
    EXPECT_EQ(WdfCollectionGetItem(collection, 0xFFFFFFFF), nullptr);
    EXPECT_TRUE(NewViolations().empty());
}

TEST_F(MemoryCollectionTest, RemoveTakesOutTheFirstPlaceAndReportsAbsentItemsAndBadIndexes) {
    WDFCOLLECTION collection = Collection();
    WDFMEMORY a = Memory();
    WDFMEMORY b = Memory();
    WDFMEMORY stranger = Memory();
    for (WDFMEMORY item : {a, b, a}) ASSERT_EQ(WdfCollectionAdd(collection, O(item)), STATUS_SUCCESS);

    // Removal by handle takes one place, not every match: {a, b, a} becomes {b, a}. Removing index
    // 1 then drops the second a and leaves {b}.
    WdfCollectionRemove(collection, O(a));
    EXPECT_EQ(Items(collection), (std::vector<WDFOBJECT>{O(b), O(a)}));
    WdfCollectionRemoveItem(collection, 1);
    EXPECT_EQ(Items(collection), (std::vector<WDFOBJECT>{O(b)}));
    EXPECT_TRUE(NewViolations().empty());

    WdfCollectionRemove(collection, O(stranger));
    // One item is left, so index 1 equals the count and is out of range. Unlike reading a bad
    // index, removing one is reported.
    WdfCollectionRemoveItem(collection, 1);
    EXPECT_EQ(Items(collection), (std::vector<WDFOBJECT>{O(b)}));
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "WdfCollectionRemove: WDFMEMORY #" + Id(stranger) + " is not in WDFCOLLECTION #" + Id(collection),
                  "WdfCollectionRemoveItem: index 1 is out of range for WDFCOLLECTION #" + Id(collection) +
                      " of 1 items",
              }));
    // Removed items are the caller's still.
    EXPECT_NE(WdfMemoryGetBuffer(a, nullptr), nullptr);
}

// A cleanup callback is a plain function with no room for captured state, so it counts in a
// global. Each test that uses it resets it before creating objects.
int gItemCleanups = 0;
void CountItemCleanup(WDFOBJECT) { ++gItemCleanups; }

TEST_F(MemoryCollectionTest, ADeletedItemLeavesEveryCollectionAndItsCleanupStillRuns) {
    gItemCleanups = 0;
    WDFCOLLECTION first = Collection();
    WDFCOLLECTION second = Collection();
    WDFMEMORY a = Memory();
    WDFMEMORY doomed = Memory(nullptr, CountItemCleanup);
    WDFMEMORY c = Memory();
    // The item takes places 1 and 3 of the first collection and one place in the second, so a
    // single delete has to clear three places.
    for (WDFMEMORY item : {a, doomed, c, doomed}) ASSERT_EQ(WdfCollectionAdd(first, O(item)), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionAdd(second, O(doomed)), STATUS_SUCCESS);

    WdfObjectDelete(O(doomed));

    // Cleanup belongs to the object and not to its places, so three places still give one call.
    // The remaining items close up in their old order.
    EXPECT_EQ(gItemCleanups, 1);
    EXPECT_EQ(Items(first), (std::vector<WDFOBJECT>{O(a), O(c)}));
    EXPECT_EQ(WdfCollectionGetCount(second), 0u);
    EXPECT_EQ(WdfCollectionGetItem(second, 0), nullptr);
    // Adding the deleted handle is a use after delete.
    EXPECT_EQ(WdfCollectionAdd(second, O(doomed)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"WdfCollectionAdd: WDFMEMORY #" + Id(doomed) +
                                                        " was used after it was deleted"});
}

TEST_F(MemoryCollectionTest, DeletingACollectionDeletesItsChildrenButNotOtherItems) {
    gItemCleanups = 0;
    WDFCOLLECTION records = Collection();
    WDFCOLLECTION keeper = Collection();
    WDFMEMORY record = Memory(records, CountItemCleanup);  // a child held by its parent
    WDFMEMORY outsider = Memory(nullptr, CountItemCleanup);
    for (WDFMEMORY item : {record, outsider}) {
        ASSERT_EQ(WdfCollectionAdd(records, O(item)), STATUS_SUCCESS);
        ASSERT_EQ(WdfCollectionAdd(keeper, O(item)), STATUS_SUCCESS);
    }
    // Taken with both collections and both items alive. Deleting the parent removes itself and its
    // child, hence the expected drop of 2; the outsider is held but not owned, so it stays.
    size_t before = platform::LiveObjectCount();

    WdfObjectDelete(O(records));

    EXPECT_EQ(platform::LiveObjectCount(), before - 2);
    // The one cleanup so far is the child's. The child has also left the other collection,
    // although that collection was not touched directly.
    EXPECT_EQ(gItemCleanups, 1);
    EXPECT_EQ(Items(keeper), std::vector<WDFOBJECT>{O(outsider)});
    // The outsider outlives the collection that held it and still cleans up once.
    WdfObjectDelete(O(outsider));
    EXPECT_EQ(gItemCleanups, 2);
    EXPECT_EQ(WdfCollectionGetCount(keeper), 0u);
    EXPECT_TRUE(NewViolations().empty());
}

TEST_F(MemoryCollectionTest, CollectionOperationsReportBadHandles) {
    WDFCOLLECTION collection = Collection();
    WDFMEMORY memory = Memory();
    // The cast gets past the compiler, so the kind of object has to be checked at run time. The
    // item itself is valid, which leaves the first argument as the cause.
    EXPECT_EQ(WdfCollectionAdd(reinterpret_cast<WDFCOLLECTION>(memory), O(memory)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(WdfCollectionAdd(collection, nullptr), STATUS_INVALID_HANDLE);
    // Remove returns nothing, so the verifier report is the one sign that the call was refused.
    // The count of 0 afterwards shows that no bad call changed the collection.
    WdfCollectionRemove(collection, nullptr);
    EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "WdfCollectionAdd: expected a WDFCOLLECTION but was given WDFMEMORY #" + Id(memory),
                  "WdfCollectionAdd: called with a null handle",
                  "WdfCollectionRemove: called with a null handle",
              }));
}

TEST_F(MemoryCollectionTest, ConcurrentAddsAndDeletesKeepExactlyTheSurvivors) {
    WDFCOLLECTION collection = Collection();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    // Each thread writes to its own inner vector and the outer one is sized beforehand, so no lock
    // is needed.
    std::vector<std::vector<WDFMEMORY>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                WDFMEMORY memory = nullptr;
                // A failed call skips the rest of the round instead of asserting on a worker
                // thread; the missing item then makes the size check below fail.
                if (WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 8, &memory, nullptr) != STATUS_SUCCESS)
                    continue;
                if (WdfCollectionAdd(collection, O(memory)) != STATUS_SUCCESS) continue;
                // Even rounds delete and odd rounds keep, so each thread leaves 50 of its 100
                // items and the four threads leave 200.
                if (i % 2 == 0) WdfObjectDelete(O(memory));
                else kept[t].push_back(memory);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<WDFOBJECT> items = Items(collection);
    ASSERT_EQ(items.size(), size_t{kThreads * kPerThread / 2});
    // With the size fixed at 200, finding each kept handle exactly once leaves no room for a
    // deleted item or a duplicate.
    for (const auto& survivors : kept)
        for (WDFMEMORY memory : survivors)
            EXPECT_EQ(std::count(items.begin(), items.end(), O(memory)), 1);
    EXPECT_TRUE(NewViolations().empty());
}

}  // namespace
