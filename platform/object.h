// The stand-in's object model, shared by its implementation files: every framework object is
// an Object with a parent, children, an optional typed context and a handle that the
// verifier checks on every use. Not for driver code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wdf.h"

namespace platform::detail {

enum class Kind : uint8_t {
    Driver,
    Device,
    Memory,
    Collection,
    WorkItem,
    Interrupt,
    IoTarget,
    Request,
    Queue,
    WaitLock,
    UcmConnector,
    CmResList,
    Timer,
};
const char* KindName(Kind kind);  // "WDFDEVICE", "UCMCONNECTOR", ...

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Runs when the object is being deleted, after its children are gone and before its
    // cleanup callback: a work item waits for its routine here, a target closes.
    virtual void OnDelete() {}

    Kind kind;
    uint64_t id = 0;
    Object* parent = nullptr;
    // The children, oldest first, linked through their siblings: a child leaves the list in
    // constant time however many it has (a queue with thousands of requests held, say).
    Object* firstChild = nullptr;
    Object* lastChild = nullptr;
    Object* prevSibling = nullptr;
    Object* nextSibling = nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType = nullptr;
    std::unique_ptr<std::max_align_t[]> context;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    // Objects the framework owns (devices, queues, requests it presents, connectors): the
    // driver may not delete them.
    bool frameworkOwned = false;
    bool deleting = false;
    // Device on whose behalf the object was created (0: none); used for leak checks.
    uint64_t ownerDevice = 0;
    std::string Describe() const;  // "WDFMEMORY #12"
};

// Reports a verifier violation (never returns to a caller that relies on the bad handle
// being valid: operations return a failure after calling it).
void Violation(const std::string& message);

// Registers a newly built object: assigns its id, links it under its parent (from the
// attributes, else defaultParent), allocates its zero-filled context, and keeps it alive
// until Delete. Returns STATUS_SUCCESS or a failure after a violation (bad attributes).
NTSTATUS Register(Object* object, const WDF_OBJECT_ATTRIBUTES* attributes, Object* defaultParent);
// Registers with an explicit parent and no attributes.
void RegisterChild(Object* object, Object* parent);

// The handle of an object, and the object of a handle. Resolve reports a violation (and
// returns null) for a null, unknown, deleted or wrong-kind handle.
void* HandleOf(const Object* object);
template <class H>
H HandleAs(const Object* object) {
    return reinterpret_cast<H>(HandleOf(object));
}
Object* ResolveAny(const void* handle, const char* api);
Object* Resolve(const void* handle, Kind kind, const char* api);
template <class T>
T* ResolveAs(const void* handle, Kind kind, const char* api) {
    return static_cast<T*>(Resolve(handle, kind, api));
}
// Like Resolve, but a null handle is no violation (returns null).
Object* ResolveOptional(const void* handle, Kind kind, const char* api);

// Deletes the object: children first (latest first), then OnDelete, the cleanup callback,
// unlinking from the parent, the destroy callback, and the memory.
void Delete(Object* object);

// The driver object (null before one exists); default parent of parentless objects.
Object* DriverObject();
void SetDriverObject(Object* driver);

// The device whose callback is running on this thread (0 when none).
uint64_t CurrentDevice();
struct DeviceScope {
    explicit DeviceScope(uint64_t device);
    ~DeviceScope();
    uint64_t saved;
};
// Nearest device at or above the object (0 when none).
uint64_t DeviceOf(const Object* object);

// Reports every live object created on behalf of the device (after the device's tree has
// been deleted) as leaked.
void CheckLeaksAfterDeviceRemoval(uint64_t device);

// Deletes every live object (roots latest first) and clears the registry; for Reset.
void DeleteAll();
size_t LiveCount();
std::vector<std::string> DescribeLive();

}  // namespace platform::detail
