// Framework collections: ordered lists of other objects' handles. A collection does not own
// its items; an item that is deleted leaves every collection that holds it at that moment, so
// a collection never hands out a deleted object.
//
// A collection hears of an item's deletion through the item's cleanup slot: the first add
// routes the item's cleanup through RemoveDeletedItem, which takes the item out of its
// collections and then runs the item's own cleanup callback, if it had one.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/internal.h"

namespace platform::detail {

namespace {

struct Collection;

struct WatchedItem {
    PFN_WDF_OBJECT_CONTEXT_CLEANUP Cleanup = nullptr;  // the item's own callback
    std::vector<Collection*> Holders;                  // one entry per place the item holds
};

struct CollectionState {
    std::mutex lock;
    std::unordered_map<uint64_t, WatchedItem> watched;  // by item id
};

CollectionState& State() {
    static CollectionState* state = [] {
        auto* s = new CollectionState();
        AddResetHook([s] {
            std::lock_guard<std::mutex> guard(s->lock);
            s->watched.clear();
        });
        return s;
    }();
    return *state;
}

struct Collection : Object {
    Collection() : Object(Kind::Collection) {}
    std::vector<Object*> Items;

    // The collection goes: its items stay, and no longer count it among their holders.
    void OnDelete() override {
        auto& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        for (Object* item : Items) {
            auto it = s.watched.find(item->id);
            if (it == s.watched.end()) continue;
            auto& holders = it->second.Holders;
            holders.erase(std::remove(holders.begin(), holders.end(), this), holders.end());
        }
        Items.clear();
    }
};

void RemoveDeletedItem(WDFOBJECT handle) {
    auto& s = State();
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
        auto it = s.watched.find(id);
        if (it != s.watched.end()) {
            cleanup = it->second.Cleanup;
            for (Collection* holder : it->second.Holders) {
                auto& items = holder->Items;
                items.erase(std::remove_if(items.begin(), items.end(), [id](Object* o) { return o->id == id; }),
                            items.end());
            }
            s.watched.erase(it);
        }
    }
    if (cleanup != nullptr) cleanup(handle);
}

Collection* ResolveCollection(WDFCOLLECTION handle, const char* api) {
    // Only a Collection carries the collection kind: the kind Resolve checked proves the type.
    return static_cast<Collection*>(Resolve(handle, Kind::Collection, api));
}

}  // namespace

}  // namespace platform::detail

using platform::detail::ResolveCollection;
using platform::detail::Violation;

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection) {
    using namespace platform::detail;
    if (Collection != nullptr) *Collection = nullptr;
    NTSTATUS status = InjectedFailure("WdfCollectionCreate");
    if (!NT_SUCCESS(status)) return status;
    if (Collection == nullptr) {
        Violation("WdfCollectionCreate: called without a place for the collection handle");
        return STATUS_INVALID_PARAMETER;
    }
    auto* collection = new platform::detail::Collection();
    status = Register(collection, CollectionAttributes, DriverObject());
    if (!NT_SUCCESS(status)) return status;
    *Collection = HandleAs<WDFCOLLECTION>(collection);
    return STATUS_SUCCESS;
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object) {
    using namespace platform::detail;
    const char* api = "WdfCollectionAdd";
    NTSTATUS status = InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    auto* collection = ResolveCollection(Collection, api);
    if (collection == nullptr) return STATUS_INVALID_HANDLE;
    platform::detail::Object* item = ResolveAny(Object, api);
    if (item == nullptr) return STATUS_INVALID_HANDLE;
    if (item->deleting || collection->deleting) {
        Violation(std::string(api) + ": " + (item->deleting ? item : collection)->Describe() + " is being deleted");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto [it, added] = s.watched.try_emplace(item->id);
    if (added) {
        it->second.Cleanup = item->cleanup;
        item->cleanup = RemoveDeletedItem;
    }
    it->second.Holders.push_back(collection);
    collection->Items.push_back(item);
    return STATUS_SUCCESS;
}

ULONG WdfCollectionGetCount(WDFCOLLECTION Collection) {
    auto* collection = ResolveCollection(Collection, "WdfCollectionGetCount");
    if (collection == nullptr) return 0;
    std::lock_guard<std::mutex> guard(platform::detail::State().lock);
    return static_cast<ULONG>(collection->Items.size());
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index) {
    auto* collection = ResolveCollection(Collection, "WdfCollectionGetItem");
    if (collection == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(platform::detail::State().lock);
    if (Index >= collection->Items.size()) return nullptr;
    return platform::detail::HandleAs<WDFOBJECT>(collection->Items[Index]);
}

namespace platform::detail {
namespace {

// Takes the item at index out of the collection; the caller holds the state lock.
void RemoveAt(CollectionState& s, Collection* collection, size_t index) {
    Object* item = collection->Items[index];
    collection->Items.erase(collection->Items.begin() + static_cast<std::ptrdiff_t>(index));
    auto it = s.watched.find(item->id);
    if (it == s.watched.end()) return;
    auto& holders = it->second.Holders;
    auto holder = std::find(holders.begin(), holders.end(), collection);
    if (holder != holders.end()) holders.erase(holder);
}

}  // namespace
}  // namespace platform::detail

void WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item) {
    using namespace platform::detail;
    const char* api = "WdfCollectionRemove";
    auto* collection = ResolveCollection(Collection, api);
    if (collection == nullptr) return;
    Object* item = ResolveAny(Item, api);
    if (item == nullptr) return;
    {
        auto& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        auto& items = collection->Items;
        auto at = std::find(items.begin(), items.end(), item);
        if (at != items.end()) {
            RemoveAt(s, collection, static_cast<size_t>(at - items.begin()));
            return;
        }
    }
    Violation(std::string(api) + ": " + item->Describe() + " is not in " + collection->Describe());
}

void WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index) {
    using namespace platform::detail;
    const char* api = "WdfCollectionRemoveItem";
    auto* collection = ResolveCollection(Collection, api);
    if (collection == nullptr) return;
    size_t count = 0;
    {
        auto& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        count = collection->Items.size();
        if (Index < count) {
            RemoveAt(s, collection, Index);
            return;
        }
    }
    Violation(std::string(api) + ": index " + std::to_string(Index) + " is out of range for " +
              collection->Describe() + " of " + std::to_string(count) + " items");
}
