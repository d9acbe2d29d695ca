/*
 * Gives framework objects their numeric handles, links them into parent and child trees, and tears
 * those trees down. A new object passes through Register, which applies its attributes, and then
 * RegisterChild, which numbers, links and publishes it. Handles coming in from API calls go
 * through ResolveAny or Resolve, which read the handle table without the lock and report a bad
 * handle as a violation. Delete runs the callbacks and undoes what RegisterChild set up. The live
 * map, the tree links and the driver pointer change under one registry lock, which Delete releases
 * before it calls out.
 */
#include "platform/object.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/runtime.h"

namespace platform::detail {

namespace {

// Handles are the ids, handed out in order and never reused, and a table indexed by id
// resolves them without a lock: an entry holds the live object, or the kind of the object
// that had the id once it is deleted (the low bit set), or nothing for an id never handed
// out. Because no id comes back, a stale handle can never name a newer object; the id is
// the generation. The table grows by fixed blocks that stay put, so a reader never sees
// one move.
constexpr uint64_t kBlockBits = 12;
constexpr uint64_t kBlockSize = uint64_t{1} << kBlockBits;
constexpr uint64_t kBlocks = 1 << 14;  // 67 million ids

struct HandleBlock {
    std::atomic<uintptr_t> entries[kBlockSize];
};

struct Registry {
    std::recursive_mutex lock;
    std::unordered_map<uint64_t, Object*> live;
    std::atomic<HandleBlock*> blocks[kBlocks] = {};
    // Ids below this were handed out before the last reset: no longer framework objects.
    std::atomic<uint64_t> firstId{1};
    // Numbering starts at 1, so id 0 stays free to mean a null handle, no device or no object.
    std::atomic<uint64_t> nextId{1};
    Object* driver = nullptr;
};

// Objects are aligned to more than one byte, so a live pointer has this bit clear and the two
// sorts of entry cannot be confused.
constexpr uintptr_t kRetiredBit = 1;

// A kind numbered 3 is stored as 7. The set bit also keeps a kind numbered 0 from looking like an
// empty entry.
uintptr_t RetiredEntry(Kind kind) { return (static_cast<uintptr_t>(kind) << 1) | kRetiredBit; }

// With create set, the caller must hold the registry lock, or two threads could each install a
// block for the same range. An id past the last block gives null.
std::atomic<uintptr_t>* EntryFor(Registry& r, uint64_t id, bool create) {
    // The high bits choose the block and the low 12 the slot: id 5000 lands in block 1, slot 904.
    uint64_t block = id >> kBlockBits;
    if (block >= kBlocks) return nullptr;
    HandleBlock* b = r.blocks[block].load(std::memory_order_acquire);
    if (b == nullptr) {
        if (!create) return nullptr;
        b = new HandleBlock();
        for (auto& e : b->entries) e.store(0, std::memory_order_relaxed);
        // Published only after its entries are zeroed. The release store pairs with the acquire
        // loads, so a reader that sees the block also sees the zeros.
        r.blocks[block].store(b, std::memory_order_release);
    }
    return &b->entries[id & (kBlockSize - 1)];
}

Registry& Reg() {
    // Never freed, so threads and static destructors that run late can still use it.
    static Registry* registry = new Registry();
    return *registry;
}

thread_local uint64_t tCurrentDevice = 0;

uint64_t IdOfHandle(const void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Driver: return "WDFDRIVER";
    case Kind::Device: return "WDFDEVICE";
    case Kind::Memory: return "WDFMEMORY";
    case Kind::Collection: return "WDFCOLLECTION";
    case Kind::WorkItem: return "WDFWORKITEM";
    case Kind::Interrupt: return "WDFINTERRUPT";
    case Kind::IoTarget: return "WDFIOTARGET";
    case Kind::Request: return "WDFREQUEST";
    case Kind::Queue: return "WDFQUEUE";
    case Kind::WaitLock: return "WDFWAITLOCK";
    case Kind::UcmConnector: return "UCMCONNECTOR";
    case Kind::CmResList: return "WDFCMRESLIST";
    case Kind::Timer: return "WDFTIMER";
    }
    // Reached only by a value outside the enumerators above. Leaving out a default case lets the
    // compiler warn when a new kind has no name.
    return "WDFOBJECT";
}

std::string Object::Describe() const { return std::string(KindName(kind)) + " #" + std::to_string(id); }

// Takes charge of the object: on failure it has already been deleted, without running its
// callbacks, and the caller may only pass the status on.
NTSTATUS Register(Object* object, const WDF_OBJECT_ATTRIBUTES* attributes, Object* defaultParent) {
    Object* parent = defaultParent;
    if (attributes != nullptr) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            Violation(std::string("object attributes for a new ") + KindName(object->kind) +
                      " have Size " + std::to_string(attributes->Size) + ", expected " +
                      std::to_string(sizeof(WDF_OBJECT_ATTRIBUTES)) + " (not initialized?)");
            delete object;
            return STATUS_INVALID_PARAMETER;
        }
        if (attributes->ParentObject != nullptr) {
            parent = ResolveAny(attributes->ParentObject, "WDF_OBJECT_ATTRIBUTES.ParentObject");
            if (parent == nullptr) {
                delete object;
                return STATUS_INVALID_HANDLE;
            }
        }
        object->contextType = attributes->ContextTypeInfo;
        object->cleanup = attributes->EvtCleanupCallback;
        object->destroy = attributes->EvtDestroyCallback;
        size_t size = 0;
        if (attributes->ContextTypeInfo != nullptr) {
            size = attributes->ContextTypeInfo->ContextSize;
            // The override can enlarge the context but not shrink it: for a 24-byte type, 100
            // gives 100 and 8 still gives 24.
            if (attributes->ContextSizeOverride > size) size = attributes->ContextSizeOverride;
        }
        if (size > 0) {
            // Rounds up to whole max_align_t units so that the context suits any ordinary type.
            // With a 32-byte unit, 40 bytes need (40 + 31) / 32 = 2 units.
            size_t words = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
            object->context.reset(new std::max_align_t[words]);
            std::memset(object->context.get(), 0, words * sizeof(std::max_align_t));
        }
    }
    // Comes last because it publishes the object: from then on another thread can resolve the
    // handle, so context and callbacks must be in place.
    RegisterChild(object, parent);
    return STATUS_SUCCESS;
}

void RegisterChild(Object* object, Object* parent) {
    auto& r = Reg();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    object->id = r.nextId.fetch_add(1, std::memory_order_relaxed);
    object->parent = parent;
    if (parent != nullptr) {
        // New children join at the tail, which is what lets Delete find the newest one by walking
        // back from lastChild.
        object->prevSibling = parent->lastChild;
        object->nextSibling = nullptr;
        (parent->lastChild != nullptr ? parent->lastChild->nextSibling : parent->firstChild) = object;
        parent->lastChild = object;
    }
    // The owner is the nearest device at or above the parent, a device owns itself, and otherwise
    // the thread's current device is used. An object parented to the driver is thus still charged
    // to the device whose scope it was created in.
    uint64_t owner = parent != nullptr ? DeviceOf(parent) : 0;
    if (object->kind == Kind::Device) owner = object->id;
    if (owner == 0) owner = tCurrentDevice;
    object->ownerDevice = owner;
    r.live.emplace(object->id, object);
    if (auto* entry = EntryFor(r, object->id, true)) entry->store(reinterpret_cast<uintptr_t>(object), std::memory_order_release);
}

void* HandleOf(const Object* object) {
    if (object == nullptr) return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(object->id));
}

namespace {

// The table's entry for a handle: the live object, the retired kind, or 0. Inlined into the
// checks below, which run on every framework call.
inline uintptr_t EntryOfHandle(Registry& r, const void* handle) {
    const uint64_t id = IdOfHandle(handle);
    // Ids from before the last reset stop here: with firstId at 50, handle 12 gives 0 and is
    // reported as no framework object, not as a deleted one.
    if (id < r.firstId.load(std::memory_order_acquire) || id >= r.nextId.load(std::memory_order_acquire)) return 0;
    const uint64_t block = id >> kBlockBits;
    if (block >= kBlocks) return 0;
    HandleBlock* b = r.blocks[block].load(std::memory_order_acquire);
    if (b == nullptr) return 0;
    return b->entries[id & (kBlockSize - 1)].load(std::memory_order_acquire);
}

// Reports why a handle resolves to no object; entry as EntryOfHandle found it.
[[gnu::noinline]] void ReportBadHandle(const void* handle, uintptr_t entry, const char* api);

inline Object* ResolveHandle(const void* handle, const char* api) {
    if (handle != nullptr) {
        const uintptr_t entry = EntryOfHandle(Reg(), handle);
        // A clear low bit on a nonzero entry means a live object. Everything else goes to the
        // reporting function, kept out of line so that this path stays short.
        if (entry != 0 && (entry & kRetiredBit) == 0) return reinterpret_cast<Object*>(entry);
        ReportBadHandle(handle, entry, api);
    } else {
        ReportBadHandle(handle, 0, api);
    }
    return nullptr;
}

void ReportBadHandle(const void* handle, uintptr_t entry, const char* api) {
    if (handle == nullptr) {
        Violation(std::string(api) + ": called with a null handle");
        return;
    }
    const uint64_t id = IdOfHandle(handle);
    if (entry != 0) {
        // Shifting right by one drops the retired bit and recovers the kind RetiredEntry stored,
        // so the report can name an object that no longer exists.
        Violation(std::string(api) + ": " + KindName(static_cast<Kind>(entry >> 1)) + " #" + std::to_string(id) +
                  " was used after it was deleted");
    } else {
        Violation(std::string(api) + ": handle " + std::to_string(id) + " is not a framework object");
    }
}

}  // namespace

Object* ResolveAny(const void* handle, const char* api) { return ResolveHandle(handle, api); }

Object* Resolve(const void* handle, Kind kind, const char* api) {
    Object* object = ResolveHandle(handle, api);
    if (object == nullptr) return nullptr;
    if (object->kind != kind) {
        Violation(std::string(api) + ": expected a " + KindName(kind) + " but was given " + object->Describe());
        return nullptr;
    }
    return object;
}

// A null handle is accepted silently, while a bad one is still reported. Both return null, so a
// caller that must tell them apart has to test the handle itself.
Object* ResolveOptional(const void* handle, Kind kind, const char* api) {
    if (handle == nullptr) return nullptr;
    return Resolve(handle, kind, api);
}

void Delete(Object* object) {
    auto& r = Reg();
    {
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        // Only the first caller proceeds. A callback that deletes the same object again, or a
        // second thread, returns at once without waiting for the deletion to finish.
        if (object->deleting) return;
        object->deleting = true;
    }
    // Children first, the most recently created first.
    for (;;) {
        Object* child = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(r.lock);
            // The search restarts from the tail each round because the lock is dropped while a
            // child is deleted and callbacks may change the list. Children already being deleted
            // are skipped, or the loop could pick the same one forever.
            for (Object* c = object->lastChild; c != nullptr; c = c->prevSibling) {
                if (!c->deleting) {
                    child = c;
                    break;
                }
            }
        }
        if (child == nullptr) break;
        Delete(child);
    }
    // OnDelete and the cleanup callback run without the lock and before the entry is retired, so
    // the handle still resolves inside them.
    object->OnDelete();
    if (object->cleanup != nullptr) object->cleanup(HandleAs<WDFOBJECT>(object));
    {
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        if (Object* parent = object->parent; parent != nullptr) {
            (object->prevSibling != nullptr ? object->prevSibling->nextSibling : parent->firstChild) = object->nextSibling;
            (object->nextSibling != nullptr ? object->nextSibling->prevSibling : parent->lastChild) = object->prevSibling;
            object->prevSibling = object->nextSibling = nullptr;
        }
        r.live.erase(object->id);
        if (auto* entry = EntryFor(r, object->id, true)) entry->store(RetiredEntry(object->kind), std::memory_order_release);
        // Keeps DriverObject from handing out a deleted object as the default parent.
        if (r.driver == object) r.driver = nullptr;
    }
    // The context is still allocated here and goes with the object below, but the handle is
    // already retired, so resolving it is reported as use after deletion.
    if (object->destroy != nullptr) object->destroy(HandleAs<WDFOBJECT>(object));
    delete object;
}

Object* DriverObject() {
    auto& r = Reg();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    return r.driver;
}

void SetDriverObject(Object* driver) {
    auto& r = Reg();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.driver = driver;
}

uint64_t CurrentDevice() { return tCurrentDevice; }

// Scopes may nest: each puts back the device it found, so they must end on the same thread in
// reverse order.
DeviceScope::DeviceScope(uint64_t device) : saved(tCurrentDevice) { tCurrentDevice = device; }
DeviceScope::~DeviceScope() { tCurrentDevice = saved; }

// The object itself counts, so a device yields its own id. 0 means that no device is on the path
// to the root.
uint64_t DeviceOf(const Object* object) {
    for (const Object* o = object; o != nullptr; o = o->parent)
        if (o->kind == Kind::Device) return o->id;
    return 0;
}

void CheckLeaksAfterDeviceRemoval(uint64_t device) {
    std::vector<std::string> leaked;
    {
        auto& r = Reg();
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        for (auto& [id, object] : r.live) {
            // Compares the recorded owner and not the parent, so objects hung on the driver are
            // found too.
            if (object->ownerDevice == device) {
                std::string where = object->parent != nullptr ? object->parent->Describe() : "no parent";
                leaked.push_back(object->Describe() + " (parent " + where + ")");
            }
        }
    }
    // The map has no fixed order, so sorting makes the reports repeatable. It compares text, which
    // puts #10 before #9. Violations are raised after the lock is released.
    std::sort(leaked.begin(), leaked.end());
    for (auto& l : leaked)
        Violation("object leaked past the removal of WDFDEVICE #" + std::to_string(device) + ": " + l);
}

void DeleteAll() {
    auto& r = Reg();
    for (;;) {
        Object* root = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(r.lock);
            uint64_t best = 0;
            for (auto& [id, object] : r.live) {
                // Takes the newest parentless object each round, so roots 3, 7 and 9 go as 9, 7,
                // 3. Scanning afresh also catches roots that callbacks create meanwhile.
                if (object->parent == nullptr && !object->deleting && id > best) {
                    best = id;
                    root = object;
                }
            }
        }
        if (root == nullptr) break;
        Delete(root);
    }
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.live.clear();
    // The ids handed out so far are forgotten with their objects. Their entries stay (a
    // thread still finishing may be looking at one) but are never consulted again.
    r.firstId.store(r.nextId.load(std::memory_order_relaxed), std::memory_order_release);
    r.driver = nullptr;
}

size_t LiveCount() {
    auto& r = Reg();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    return r.live.size();
}

std::vector<std::string> DescribeLive() {
    auto& r = Reg();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    std::vector<std::pair<uint64_t, std::string>> items;
    for (auto& [id, object] : r.live) items.emplace_back(id, object->Describe());
    // Sorts on the numeric id, so the list comes out in creation order, with #9 before #10.
    std::sort(items.begin(), items.end());
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.second);
    return out;
}

}  // namespace platform::detail

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    using namespace platform::detail;
    Object* object = ResolveAny(Handle, "WdfObjectGetTypedContext");
    if (object == nullptr) return nullptr;
    // A missing or different context type is an ordinary null result and raises no violation,
    // unlike a bad handle.
    if (object->contextType == nullptr || TypeInfo == nullptr) return nullptr;
    // Same declaration, or the same type name declared in another translation unit.
    if (object->contextType != TypeInfo &&
        std::strcmp(object->contextType->ContextName, TypeInfo->ContextName) != 0)
        return nullptr;
    return object->context.get();
}

void WdfObjectDelete(WDFOBJECT Handle) {
    using namespace platform::detail;
    Object* object = ResolveAny(Handle, "WdfObjectDelete");
    if (object == nullptr) return;
    // This guards only direct calls by the driver. Such an object is still deleted along with its
    // parent, because Delete does not look at the flag.
    if (object->frameworkOwned) {
        Violation("WdfObjectDelete: " + object->Describe() + " belongs to the framework and may not be deleted by the driver");
        return;
    }
    Delete(object);
}
