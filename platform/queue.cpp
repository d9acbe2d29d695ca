// The default queue and its requests: buffered I/O controls from a caller of the device
// interface, presented in parallel to the driver, held while a power-managed queue's device is
// not in D0, stopped when it leaves D0, and completed exactly once. Also the requests a driver
// creates for its I/O targets, and the access check when a caller opens the interface.
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/device_info.h"
#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/lockcheck.h"
#include "platform/pnp.h"
#include "platform/runtime.h"

namespace platform::detail {

namespace {

struct RequestObject;

}  // namespace

// Requests move between Held and Presented only under QueueState::Lock, the one mutex shared by
// the queues of every device. The size of Presented is what CanPresent measures against Limit, so
// a request the driver keeps after a stop still takes up a place.
struct Queue : Object {
    Queue() : Object(Kind::Queue) { frameworkOwned = true; }
    void OnDelete() override;

    Device* Owner = nullptr;
    WDF_IO_QUEUE_CONFIG Config{};
    bool PowerManaged = true;
    // The value 0xFFFFFFFF means no limit, and Complete tests for exactly this value to decide
    // whether a completion may have made room for a held request.
    ULONG Limit = 0xFFFFFFFFUL;  // requests the driver may hold at once
    // Guarded by the queue lock.
    bool Powered = false;
    std::deque<RequestObject*> Held;        // waiting to be presented
    std::vector<RequestObject*> Presented;  // with the driver and not completed
};

namespace {

// One I/O control on its way through the driver, or a driver-created request when From is null. It
// is deleted only when it is both Completed and has no Refs. Complete and Release each test that
// pair under the lock, so exactly one of them does the deleting.
struct RequestObject : Object {
    RequestObject() : Object(Kind::Request) {}
    void OnDelete() override;

    Queue* From = nullptr;  // null: created by the driver for an I/O target
    // Must change together with From->Held. FinishLocked takes a request out of Held only when
    // this is set, and the loop in QueuesRemove relies on that to come to an end.
    bool InHeld = false;    // listed in From->Held (guarded by the queue lock)
    ULONG Code = 0;
    std::vector<uint8_t> Buffer;  // the one system buffer of buffered I/O
    // Both lengths describe the same Buffer, which is as large as the greater of the two. With 4
    // bytes in and 16 out the buffer has 16 bytes, and the driver's output overwrites its input.
    size_t InputLength = 0;
    size_t OutputLength = 0;
    // Key into QueueState::Results. It is a separate number from the object id, so the result can
    // still be looked up after the request itself is deleted.
    uint64_t ResultId = 0;
    // Guarded by the queue lock.
    bool Completed = false;
    bool Stopping = false;      // EvtIoStop was called and the device has not come back
    bool Acknowledged = false;  // the driver acknowledged the stop
    // Taken by Dispatch's callers and by QueuesPowerDown, and dropped by Release. While it is
    // above zero a completion leaves the object in place, so the code that called the driver may
    // still read it.
    int Refs = 0;               // framework calls in progress that hand the request out
};

// The device is remembered by address and by id. Submit compares both, so a new device that
// happens to be allocated at the address of a removed one does not answer to an old handle.
struct OpenHandle {
    Device* Dev = nullptr;
    uint64_t DeviceId = 0;
};

// Shared by all devices and queues. Lock is not recursive, so it must be released before calling
// driver callbacks, Delete on a request, or any function here that takes it again. Changed is
// notified when a request completes or its stop is acknowledged.
struct QueueState {
    std::mutex Lock;
    std::condition_variable Changed;
    // Holds object ids, not pointers, so a handle can be checked after its request is gone.
    // Entries stay until the reset hook clears them.
    std::unordered_set<uint64_t> CompletedIds;  // requests completed, for a second completion
    uint64_t NextResult = 1;
    // An id with an empty value is still pending, and an id that is missing was never handed out
    // since the last reset. Entries are not removed when they are read.
    std::unordered_map<uint64_t, std::optional<pnp::IoResult>> Results;
    std::vector<std::pair<Device*, uint64_t>> Devices;  // added by a host and not yet removed
    uint64_t NextHandle = 1;
    std::unordered_map<uint64_t, OpenHandle> Handles;
    // Called with Lock held, so it must not call Result, Submit or anything else here that takes
    // the lock, or the thread would deadlock on itself.
    std::function<void(uint64_t)> CompletionListener;  // told of each result as it is set
};

QueueState& S() {
    // Built once on first use and never freed, so it stays valid for code that runs while static
    // objects are being destroyed. The reset hook is added in the same step and therefore
    // registered only once.
    static QueueState* state = [] {
        auto* s = new QueueState();
        AddResetHook([] {
            auto& st = S();
            std::lock_guard<std::mutex> guard(st.Lock);
            st.CompletedIds.clear();
            // Numbering starts again at 1 after a reset, so ids and handles kept from before it
            // may match new ones and must not be reused.
            st.NextResult = 1;
            st.Results.clear();
            st.Devices.clear();
            st.NextHandle = 1;
            st.Handles.clear();
            st.CompletionListener = nullptr;
        });
        return s;
    }();
    return *state;
}

// How long threaded mode waits for the driver to finish with a request the framework is
// waiting on (stop, removal) before it reports the request as stuck. A safety net for a
// broken driver, never a measure of speed.
constexpr std::chrono::seconds kStuckRequestWait{10};

// Pads to eight digits, so 0x1 becomes "0x00000001". That is ten characters and the terminator,
// which fits the 16-byte array.
std::string Hex32(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// The top two bits of an NTSTATUS are its severity, and 3 is error. 0xC0000010 shifted right by 30
// gives 3, while the warning 0x80000005 gives 2, so a warning still returns output data.
bool IsError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

void Erase(std::vector<RequestObject*>& list, RequestObject* request) {
    list.erase(std::remove(list.begin(), list.end(), request), list.end());
}

// The caller holds the lock, and the answer is good only until it is released. With Limit 1 and
// one request presented, 1 < 1 is false and the next request waits. A queue that is not
// power-managed ignores Powered.
bool CanPresent(const Queue* queue) {
    return (!queue->PowerManaged || queue->Powered) && queue->Presented.size() < queue->Limit;
}

// Marks the request completed and publishes its result; the caller holds the lock. The bytes
// that go back to the caller are the first `information` bytes of the system buffer, as far
// as the caller's output buffer reaches, unless the status is an error.
void FinishLocked(QueueState& s, RequestObject* request, NTSTATUS status, ULONG_PTR information) {
    // Set under the lock together with the entry in CompletedIds below, so a check by pointer and
    // a check by handle agree.
    request->Completed = true;
    if (request->From != nullptr) {
        Erase(request->From->Presented, request);
        if (request->InHeld) {
            // Most often the oldest held one (a queue that stops purges them in order).
            auto& held = request->From->Held;
            if (!held.empty() && held.front() == request) {
                held.pop_front();
            } else {
                held.erase(std::remove(held.begin(), held.end(), request), held.end());
            }
            request->InHeld = false;
        }
    }
    s.CompletedIds.insert(request->id);
    pnp::IoResult result;
    result.Status = status;
    // The driver's own count is kept even when fewer bytes are copied. With Information 100 and a
    // 16-byte output buffer, the result reports 100 but carries 16 bytes.
    result.Information = information;
    if (!IsError(status)) {
        // Since Buffer is at least OutputLength bytes long, cutting the count to OutputLength also
        // keeps the copy inside Buffer.
        size_t n = std::min<size_t>(information, request->OutputLength);
        result.Output.assign(request->Buffer.begin(), request->Buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    s.Results[request->ResultId] = std::move(result);
    // Runs before the waiters are woken, because the callers of FinishLocked notify Changed only
    // after they have released the lock.
    if (s.CompletionListener) s.CompletionListener(request->ResultId);
}

void PresentHeld(Queue* queue);

// Completes a presented request on the framework's or the driver's behalf.
void Complete(RequestObject* request, NTSTATUS status, ULONG_PTR information, const char* api) {
    // Decides under the lock whether this is the first completion, publishes the result through
    // FinishLocked, then wakes waiters and deletes the request if nobody refers to it. This check
    // is the binding one, as two threads can both pass the earlier check by handle.
    auto& s = S();
    bool remove = false;
    // Copied now because the request may be deleted below before the queue is needed.
    Queue* queue = request->From;
    {
        std::unique_lock<std::mutex> lock(s.Lock);
        if (request->Completed) {
            lock.unlock();
            Violation(std::string(api) + ": " + request->Describe() + ": request completed twice");
            return;
        }
        FinishLocked(s, request, status, information);
        // A request completed inside its own callback still has Dispatch's reference, so this is
        // false and Release deletes it once the callback has returned.
        remove = request->Refs == 0;
    }
    s.Changed.notify_all();
    // Must come after the lock is released, since RequestObject::OnDelete takes it again.
    if (remove) Delete(request);
    // A queue that limits the requests it hands out presents the next one now.
    if (queue != nullptr && queue->Limit != 0xFFFFFFFFUL) PresentHeld(queue);
}

// Drops one framework reference; a completed request goes once nobody hands it out.
void Release(RequestObject* request) {
    // Counterpart of the ++Refs in PresentHeld, Submit and QueuesPowerDown. The request may be
    // gone when this returns, so the caller must not touch it afterwards.
    auto& s = S();
    bool remove = false;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        --request->Refs;
        remove = request->Completed && request->Refs == 0;
    }
    if (remove) Delete(request);
}

// Hands the request to the driver; the caller took a reference and listed it as presented.
void Dispatch(RequestObject* request) {
    Queue* queue = request->From;
    auto queueHandle = HandleAs<WDFQUEUE>(queue);
    auto requestHandle = HandleAs<WDFREQUEST>(request);
    {
        DeviceScope scope(queue->Owner->id);
        StimulusScope stimulus(StimulusKind::IoControl, request->Code);
        const char* callback = queue->Config.EvtIoDeviceControl != nullptr ? "EvtIoDeviceControl" : "EvtIoDefault";
        CallbackLockScope locks(callback);
        // At DISPATCH_LEVEL or below, unless the queue or one above it runs at passive level.
        CallbackIrqlScope irql(callback, ExecutionLevelIrql(queue), queue);
        if (queue->Config.EvtIoDeviceControl != nullptr) {
            queue->Config.EvtIoDeviceControl(queueHandle, requestHandle, request->OutputLength, request->InputLength,
                                             request->Code);
        } else if (queue->Config.EvtIoDefault != nullptr) {
            queue->Config.EvtIoDefault(queueHandle, requestHandle);
        } else {
            // The framework fails a request that the queue has no handler for.
            Complete(request, STATUS_INVALID_DEVICE_REQUEST, 0, "EvtIoDeviceControl");
        }
    }
    // Until here the reference keeps the request alive, even if the driver completed it in the
    // callback or another thread did so meanwhile.
    Release(request);
}

// Presents held requests oldest first until the queue may not present or has none left. The
// conditions are tested again on each pass, because the lock is free during Dispatch and the
// device may leave D0 or the limit may be reached in that time.
void PresentHeld(Queue* queue) {
    auto& s = S();
    for (;;) {
        RequestObject* next = nullptr;
        {
            std::lock_guard<std::mutex> guard(s.Lock);
            if (!CanPresent(queue) || queue->Held.empty()) return;
            next = queue->Held.front();
            queue->Held.pop_front();
            next->InHeld = false;
            // The reference and the move to Presented happen in one locked step, so a power-down
            // or removal on another thread finds the request in one list or the other.
            ++next->Refs;
            // A request requeued by WdfRequestStopAcknowledge still has both flags set. They are
            // cleared so that the next stop starts afresh and must be acknowledged again.
            next->Stopping = false;
            next->Acknowledged = false;
            queue->Presented.push_back(next);
        }
        Dispatch(next);
    }
}

// The caller holds the lock. A queue that is being deleted is passed over, so it neither receives
// new requests nor blocks the creation of another default queue.
Queue* DefaultQueueLocked(Device* device) {
    for (Queue* q : device->Queues)
        if (q->Config.DefaultQueue && !q->deleting) return q;
    return nullptr;
}

RequestObject* ResolveRequest(WDFREQUEST handle, const char* api) {
    return static_cast<RequestObject*>(Resolve(handle, Kind::Request, api));
}

// Looks at a completed-request id before the handle, so that a second completion of a
// request the framework already let go is named for what it is.
bool CompletedBefore(WDFREQUEST handle, const char* api) {
    auto& s = S();
    // The handle's value is the object id, so it can be looked up without following it as a
    // pointer, which matters once the object is deleted.
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    bool completed = false;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        completed = s.CompletedIds.count(id) != 0;
    }
    if (completed) Violation(std::string(api) + ": WDFREQUEST #" + std::to_string(id) + ": request completed twice");
    return completed;
}

// Any other call on a request the framework already let go after its completion: the handle
// is dead, and the framework's verifier names it as a use after completion.
bool UsedAfterCompletion(WDFREQUEST handle, const char* api) {
    auto& s = S();
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    bool completed = false;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        completed = s.CompletedIds.count(id) != 0;
    }
    if (completed)
        Violation(std::string(api) + ": WDFREQUEST #" + std::to_string(id) + " was used after it was completed");
    return completed;
}

// Serves both retrieve calls, with `output` choosing which length applies. The results are cleared
// first, so every failure after the null check leaves a null pointer and a zero length behind.
NTSTATUS RetrieveBuffer(WDFREQUEST handle, size_t minimum, PVOID* buffer, size_t* length, bool output,
                        const char* api) {
    if (buffer == nullptr) {
        Violation(std::string(api) + ": called without a place for the buffer pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    if (length != nullptr) *length = 0;
    if (UsedAfterCompletion(handle, api)) return STATUS_INVALID_DEVICE_STATE;
    RequestObject* request = ResolveRequest(handle, api);
    if (request == nullptr) return STATUS_INVALID_HANDLE;
    if (request->From == nullptr) {
        Violation(std::string(api) + ": " + request->Describe() + " was created by the driver and carries no buffers");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    bool completed = false;
    {
        std::lock_guard<std::mutex> guard(S().Lock);
        // The request may have been completed by another thread after the check by handle above,
        // while a reference still keeps the object alive. This catches that case.
        completed = request->Completed;
    }
    if (completed) {
        Violation(std::string(api) + ": " + request->Describe() + " was used after it was completed");
        return STATUS_INVALID_DEVICE_STATE;
    }
    size_t available = output ? request->OutputLength : request->InputLength;
    // An empty buffer is refused even for a minimum of 0, so success always means at least one
    // byte. With 8 bytes available, a minimum of 12 fails and a minimum of 4 succeeds and reports
    // a length of 8.
    if (available == 0 || available < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = request->Buffer.data();
    if (length != nullptr) *length = available;
    return STATUS_SUCCESS;
}

// ---- Security descriptors -----------------------------------------------------------------

constexpr unsigned kRead = 1, kWrite = 2;

// The groups each kind of caller belongs to, by their SDDL abbreviations.
bool CallerIn(pnp::Caller caller, const std::string& sid) {
    static const std::pair<const char*, const char*> aliases[] = {
        {"S-1-5-18", "SY"}, {"S-1-5-32-544", "BA"}, {"S-1-1-0", "WD"}, {"S-1-5-32-545", "BU"}, {"S-1-5-11", "AU"}};
    std::string name = sid;
    for (auto& [numeric, alias] : aliases)
        if (sid == numeric) name = alias;
    if (name == "WD" || name == "AU") return true;
    switch (caller) {
    case pnp::Caller::System: return name == "SY" || name == "BA";
    case pnp::Caller::Administrator: return name == "BA" || name == "BU";
    case pnp::Caller::User: return name == "BU";
    }
    return false;
}

// Read and write as an access-rights field grants them; false for a field it cannot read.
bool RightsOf(const std::string& field, unsigned* rights) {
    *rights = 0;
    if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        char* end = nullptr;
        unsigned long mask = std::strtoul(field.c_str() + 2, &end, 16);
        if (end == nullptr || *end != '\0') return false;
        if (mask & (0x10000000UL | 0x80000000UL | 0x1UL)) *rights |= kRead;
        if (mask & (0x10000000UL | 0x40000000UL | 0x2UL)) *rights |= kWrite;
        return true;
    }
    if (field.size() % 2 != 0) return false;
    // Codes that are accepted but add neither read nor write. Without this list a descriptor that
    // uses them would be reported as unreadable.
    static const char* const others[] = {"GX", "FX", "RC", "SD", "WD", "WO", "RP", "WP", "CC", "DC",
                                         "LC", "SW", "LO", "DT", "CR", "KA", "KR", "KW", "KX"};
    for (size_t i = 0; i < field.size(); i += 2) {
        std::string code = field.substr(i, 2);
        if (code == "GA" || code == "FA") *rights |= kRead | kWrite;
        else if (code == "GR" || code == "FR") *rights |= kRead;
        else if (code == "GW" || code == "FW") *rights |= kWrite;
        else if (std::find_if(std::begin(others), std::end(others), [&](const char* o) { return code == o; }) ==
                 std::end(others))
            return false;
    }
    return true;
}

// Evaluates the discretionary list of an SDDL text for a caller that asks for read and write
// access: entries in order, a deny entry refusing what was not granted yet. No list at all:
// everyone. `error` is set for a text that cannot be read.
bool AccessGranted(const std::string& sddl, pnp::Caller caller, std::string* error) {
    size_t at = sddl.find("D:");
    if (at == std::string::npos) return true;
    at += 2;
    size_t flagsEnd = sddl.find('(', at);
    std::string flags = sddl.substr(at, flagsEnd == std::string::npos ? std::string::npos : flagsEnd - at);
    if (flags.find("NO_ACCESS_CONTROL") != std::string::npos) return true;
    unsigned granted = 0;
    const unsigned wanted = kRead | kWrite;
    // With "D:" but no entries this is npos, the loop is skipped and nothing is granted. An empty
    // list therefore refuses everyone, unlike a missing one.
    at = flagsEnd;
    // Stops at the first character that does not open an entry, so a section that follows the
    // list, such as "S:", is not read as part of it.
    while (at != std::string::npos && at < sddl.size() && sddl[at] == '(') {
        size_t close = sddl.find(')', at);
        if (close == std::string::npos) {
            *error = "an access entry is not closed";
            return false;
        }
        std::string entry = sddl.substr(at + 1, close - at - 1);
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t semi = entry.find(';', start);
            fields.push_back(entry.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
        // Empty fields count: "A;;GA;;;SY" splits into "A", "", "GA", "", "" and "SY". Only the
        // type, the rights and the SID, fields 0, 2 and 5, are used.
        if (fields.size() != 6) {
            *error = "access entry \"" + entry + "\" does not have six fields";
            return false;
        }
        unsigned rights = 0;
        if (!RightsOf(fields[2], &rights)) {
            *error = "access entry \"" + entry + "\" has rights that cannot be read";
            return false;
        }
        if (fields[0] != "A" && fields[0] != "D") {
            *error = "access entry \"" + entry + "\" is neither an allow nor a deny entry";
            return false;
        }
        if (CallerIn(caller, fields[5])) {
            // Order matters. After (A;;GR;;;WD) a (D;;GW;;;BU) refuses a user, since 2 & 3 & ~1 is
            // 2. After (A;;GA;;;WD) the same entry has no effect, since 2 & 3 & ~3 is 0.
            if (fields[0] == "D" && (rights & wanted & ~granted) != 0) return false;
            if (fields[0] == "A") granted |= rights;
        }
        at = close + 1;
    }
    return (granted & wanted) == wanted;
}

// SDDL keywords are ASCII, so the parser needs no wide text. Any other character becomes '?',
// which keeps the length the same.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace

// Takes the queue out of its device's list under the lock, so that the loops over Device::Queues
// do not meet a deleted queue. Owner must still exist at this point.
void Queue::OnDelete() {
    std::lock_guard<std::mutex> guard(S().Lock);
    auto& queues = Owner->Queues;
    queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
}

namespace {

// Makes sure that a caller waiting for this request gets a result even if the driver never
// completed it. Requests deleted after a normal completion return early. FinishLocked reaches into
// From, so the queue must still exist here.
void RequestObject::OnDelete() {
    if (From == nullptr) return;
    auto& s = S();
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (Completed) return;
        // Deleted with its device before anyone completed it: the caller sees it cancelled.
        FinishLocked(s, this, STATUS_CANCELLED, 0);
    }
    s.Changed.notify_all();
}

}  // namespace

// ---- The PnP host's side ------------------------------------------------------------------

void DeviceAdded(Device* device) {
    auto& s = S();
    std::lock_guard<std::mutex> guard(s.Lock);
    // The id is stored next to the pointer so that Submit can check a handle's device without
    // following a pointer that may be stale.
    s.Devices.emplace_back(device, device->id);
}

// From here on Submit answers STATUS_NO_SUCH_DEVICE for handles opened on this device. The handles
// themselves stay listed until CloseInterface.
void DeviceRemoved(Device* device) {
    auto& s = S();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Devices.erase(std::remove_if(s.Devices.begin(), s.Devices.end(),
                                   [&](const std::pair<Device*, uint64_t>& d) { return d.first == device; }),
                    s.Devices.end());
}

// Marks all queues as powered in one locked step, then presents from a copy of the list, because
// PresentHeld takes the lock and the driver may create queues in its callbacks.
void QueuesPowerUp(Device* device) {
    std::vector<Queue*> queues;
    {
        std::lock_guard<std::mutex> guard(S().Lock);
        for (Queue* q : device->Queues) {
            q->Powered = true;
            for (RequestObject* r : q->Presented) {
                // A request acknowledged without requeue stayed with the driver through the
                // low-power state. Its stop is over now, so a further acknowledgement would be
                // reported.
                r->Stopping = false;
                r->Acknowledged = false;
            }
            queues.push_back(q);
        }
    }
    for (Queue* q : queues) PresentHeld(q);
}

// Closes the queues first so that nothing new is presented, then calls EvtIoStop for each request
// the driver holds, waits for them to settle and reports the rest. A request counts as settled
// when it is completed or acknowledged, with or without requeue.
void QueuesPowerDown(Device* device, ULONG action, const std::function<void(const char* callback)>& record) {
    auto& s = S();
    std::vector<RequestObject*> stopped;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        for (Queue* q : device->Queues) {
            q->Powered = false;
            // Requests of a queue that is not power-managed stay with the driver and are not
            // stopped. CanPresent ignores Powered for such a queue.
            if (!q->PowerManaged) continue;
            for (RequestObject* r : q->Presented) {
                // Keeps the request alive until the Release at the end. The driver may complete it
                // inside EvtIoStop, and `stopped` is still read after that.
                ++r->Refs;
                r->Stopping = true;
                r->Acknowledged = false;
                stopped.push_back(r);
            }
        }
    }
    for (RequestObject* r : stopped) {
        Queue* q = r->From;
        if (q->Config.EvtIoStop == nullptr) continue;
        HoldPoint("EvtIoStop");
        {
            DeviceScope scope(device->id);
            CallbackLockScope locks("EvtIoStop");
            CallbackIrqlScope irql("EvtIoStop", ExecutionLevelIrql(q), q);
            q->Config.EvtIoStop(HandleAs<WDFQUEUE>(q), HandleAs<WDFREQUEST>(r), action);
        }
        if (record) record("EvtIoStop");
    }
    std::vector<std::string> stuck;
    {
        std::unique_lock<std::mutex> lock(s.Lock);
        auto settled = [&] {
            return std::all_of(stopped.begin(), stopped.end(),
                               [](const RequestObject* r) { return r->Completed || r->Acknowledged; });
        };
        // Outside threaded mode there is no wait, so the driver must have completed or
        // acknowledged the request by the time EvtIoStop returns. The loop below tests again,
        // because the wait may also end by timeout.
        if (Mode() == RunMode::Threaded) s.Changed.wait_for(lock, kStuckRequestWait, settled);
        for (RequestObject* r : stopped) {
            if (r->Completed || r->Acknowledged) continue;
            stuck.push_back(r->From->Config.EvtIoStop != nullptr
                                ? r->Describe() + " was neither completed nor acknowledged after EvtIoStop while WDFDEVICE #" +
                                      std::to_string(device->id) + " left D0"
                                : "WDFDEVICE #" + std::to_string(device->id) + " left D0 while the driver held " +
                                      r->Describe() + " and its queue has no EvtIoStop");
        }
    }
    // Reported after the lock is released, from messages built while the requests were certain to
    // be in a stable state.
    for (auto& message : stuck) Violation(message);
    for (RequestObject* r : stopped) Release(r);
}

// Cancels what was never presented, gives the driver time to complete what it holds, and reports
// what is left. Requests still in Presented are not finished here; RequestObject::OnDelete cancels
// them when they are deleted.
void QueuesRemove(Device* device) {
    auto& s = S();
    std::vector<RequestObject*> cancelled;
    std::vector<std::string> never;
    {
        std::unique_lock<std::mutex> lock(s.Lock);
        for (Queue* q : device->Queues) {
            q->Powered = false;
            while (!q->Held.empty()) {
                RequestObject* r = q->Held.front();
                // Also removes the request from the front of Held, which is what moves the loop
                // forward.
                FinishLocked(s, r, STATUS_CANCELLED, 0);
                // A request with a reference left, for example one requeued during a stop that is
                // still being handled, is deleted by the matching Release instead.
                if (r->Refs == 0) cancelled.push_back(r);
            }
        }
        auto drained = [&] {
            return std::all_of(device->Queues.begin(), device->Queues.end(),
                               [](const Queue* q) { return q->Presented.empty(); });
        };
        if (Mode() == RunMode::Threaded) s.Changed.wait_for(lock, kStuckRequestWait, drained);
        for (Queue* q : device->Queues)
            for (RequestObject* r : q->Presented)
                never.push_back(r->Describe() + " (I/O control " + Hex32(r->Code) +
                                ") was never completed before WDFDEVICE #" + std::to_string(device->id) +
                                " was removed");
    }
    s.Changed.notify_all();
    for (auto& message : never) Violation(message);
    // Deleted only now because OnDelete takes the lock. It finds Completed set and does not
    // publish a second result.
    for (RequestObject* r : cancelled) Delete(r);
}

}  // namespace platform::detail

using platform::detail::Violation;

// ---- Queues -------------------------------------------------------------------------------

void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    std::memset(Config, 0, sizeof(*Config));
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    Config->DispatchType = DispatchType;
    Config->PowerManaged = WdfUseDefault;
    Config->DefaultQueue = TRUE;
    // A sequential queue leaves this at zero from the memset, as WdfIoQueueCreate gives it a limit
    // of 1 without reading the setting.
    if (DispatchType == WdfIoQueueDispatchParallel) Config->Settings.Parallel.NumberOfPresentedRequests = 0xFFFFFFFFUL;
}

// Checks the arguments, then registers the queue with its device as parent, and lists it in
// Device::Queues only once registration has succeeded. The caller's handle is null on every
// failure.
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue) {
    using namespace platform::detail;
    const char* api = "WdfIoQueueCreate";
    if (Queue != nullptr) *Queue = nullptr;
    NTSTATUS status = InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    auto* device = ResolveAs<platform::detail::Device>(Device, Kind::Device, api);
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    if (Config == nullptr) {
        Violation(std::string(api) + ": called without a queue configuration");
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
        Violation(std::string(api) + ": WDF_IO_QUEUE_CONFIG has Size " + std::to_string(Config->Size) + ", expected " +
                  std::to_string(sizeof(WDF_IO_QUEUE_CONFIG)) + " (not initialized?)");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Config->DispatchType != WdfIoQueueDispatchParallel && Config->DispatchType != WdfIoQueueDispatchSequential) {
        Violation(std::string(api) + ": dispatch type " + std::to_string(Config->DispatchType) +
                  " is not provided; queues dispatch in parallel or sequentially");
        return STATUS_NOT_SUPPORTED;
    }
    if (QueueAttributes != nullptr && QueueAttributes->ParentObject != nullptr &&
        QueueAttributes->ParentObject != reinterpret_cast<WDFOBJECT>(Device)) {
        Violation(std::string(api) + ": a queue's parent is its device; ParentObject names another object");
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(platform::detail::S().Lock);
        if (Config->DefaultQueue && DefaultQueueLocked(device) != nullptr) {
            Violation(std::string(api) + ": WDFDEVICE #" + std::to_string(device->id) + " already has a default queue");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    auto* queue = new platform::detail::Queue();
    queue->Owner = device;
    queue->Config = *Config;
    // WdfUseDefault counts as power-managed, so only an explicit WdfFalse lets a queue present
    // requests outside D0.
    queue->PowerManaged = Config->PowerManaged != WdfFalse;
    // A parallel queue set to 4 holds the fifth request until one of the four is completed. A
    // setting of 0 keeps the default of no limit.
    if (Config->DispatchType == WdfIoQueueDispatchSequential) queue->Limit = 1;
    else if (Config->Settings.Parallel.NumberOfPresentedRequests != 0)
        queue->Limit = Config->Settings.Parallel.NumberOfPresentedRequests;
    status = Register(queue, QueueAttributes, device);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> guard(platform::detail::S().Lock);
        // A queue created while the device is already in D0 must start powered, or its requests
        // would be held until the next QueuesPowerUp.
        queue->Powered = device->InD0.load();
        device->Queues.push_back(queue);
    }
    if (Queue != nullptr) *Queue = HandleAs<WDFQUEUE>(queue);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    using namespace platform::detail;
    auto* queue = ResolveAs<platform::detail::Queue>(Queue, Kind::Queue, "WdfIoQueueGetDevice");
    if (queue == nullptr) return nullptr;
    return HandleAs<WDFDEVICE>(queue->Owner);
}

// ---- Requests -----------------------------------------------------------------------------

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request) {
    using namespace platform::detail;
    const char* api = "WdfRequestCreate";
    if (Request == nullptr) {
        Violation(std::string(api) + ": called without a place for the request handle");
        return STATUS_INVALID_PARAMETER;
    }
    *Request = nullptr;
    NTSTATUS status = InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    // The target may be null. If given it is only checked to be a live I/O target, and the request
    // keeps no link to it.
    if (IoTarget != nullptr && Resolve(IoTarget, Kind::IoTarget, api) == nullptr) return STATUS_INVALID_HANDLE;
    auto* request = new RequestObject();
    // A request the driver creates is the driver's, parented to the driver object unless the
    // attributes name another parent.
    status = Register(request, RequestAttributes, DriverObject());
    if (!NT_SUCCESS(status)) return status;
    *Request = HandleAs<WDFREQUEST>(request);
    return STATUS_SUCCESS;
}

namespace platform::detail {
namespace {

// Both completion calls: the request must be one the framework presented, completed once.
void CompleteFromDriver(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information, const char* api) {
    // Must come before ResolveRequest, since a completed request is normally deleted already and
    // its handle would only be reported as unknown.
    if (CompletedBefore(Request, api)) return;
    RequestObject* request = ResolveRequest(Request, api);
    if (request == nullptr) return;
    if (request->From == nullptr) {
        Violation(std::string(api) + ": " + request->Describe() +
                  " was created by the driver; it is deleted, not completed");
        return;
    }
    // With buffered I/O the framework copies Information bytes back into the caller's output
    // buffer, so a count above that buffer would write past it. The verifier reports it; the
    // copy here stays within the buffer.
    if (!IsError(Status) && Information > request->OutputLength) {
        Violation(std::string(api) + ": " + request->Describe() + ": completed with Information " +
                  std::to_string(Information) + " above its output buffer of " +
                  std::to_string(request->OutputLength) + " bytes (buffered I/O copies that many bytes back)");
    }
    Complete(request, Status, Information, api);
}

}  // namespace
}  // namespace platform::detail

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    platform::detail::CompleteFromDriver(Request, Status, Information, "WdfRequestCompleteWithInformation");
    platform::detail::HoldPoint("WdfRequestCompleteWithInformation");
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    // Information 0 means that no output bytes go back, even when the status is a success.
    platform::detail::CompleteFromDriver(Request, Status, 0, "WdfRequestComplete");
    platform::detail::HoldPoint("WdfRequestComplete");
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length) {
    return platform::detail::RetrieveBuffer(Request, MinimumRequiredLength, Buffer, Length, false,
                                            "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length) {
    return platform::detail::RetrieveBuffer(Request, MinimumRequiredSize, Buffer, Length, true,
                                            "WdfRequestRetrieveOutputBuffer");
}

// The driver's answer to EvtIoStop. Without Requeue the driver keeps the request and it stays in
// Presented; with it the request returns to Held. Either way it counts as settled for
// QueuesPowerDown.
void WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
    using namespace platform::detail;
    const char* api = "WdfRequestStopAcknowledge";
    if (UsedAfterCompletion(Request, api)) return;
    RequestObject* request = ResolveRequest(Request, api);
    if (request == nullptr) return;
    auto& s = S();
    // Filled under the lock and reported after it is released, so that Violation does not run with
    // the lock held.
    std::string problem;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (request->From == nullptr) problem = " was created by the driver; the framework never stops it";
        else if (request->Completed) problem = " was already completed";
        else if (!request->Stopping) problem = " is not being stopped (no EvtIoStop is in progress for it)";
        else {
            request->Acknowledged = true;
            if (Requeue) {
                // Back to the framework: presented again when the device returns to D0.
                Erase(request->From->Presented, request);
                // Goes to the front because it was presented before the requests still waiting
                // there, and so it is presented ahead of them after power-up.
                request->From->Held.push_front(request);
                request->InHeld = true;
            }
        }
    }
    if (!problem.empty()) {
        Violation(std::string(api) + ": " + request->Describe() + problem);
        return;
    }
    // Wakes QueuesPowerDown, which may be waiting for this acknowledgement on another thread.
    s.Changed.notify_all();
}

// ---- The device interface -----------------------------------------------------------------

namespace platform::pnp {

// The first device that offers the interface decides. If its descriptor refuses the caller, or
// cannot be read, the open fails without trying a later device. A device without a descriptor is
// not checked.
NTSTATUS OpenInterface(const GUID& interfaceClass, Caller caller, InterfaceHandle* handle) {
    using namespace platform::detail;
    if (handle != nullptr) *handle = InterfaceHandle::Invalid;
    auto& s = S();
    std::vector<std::pair<detail::Device*, uint64_t>> devices;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        // A copy, so that the lock is not held while the device is queried and a violation is
        // reported.
        devices = s.Devices;
    }
    for (auto& [device, id] : devices) {
        DeviceInfo info = GetDeviceInfo(HandleAs<WDFDEVICE>(device));
        bool has = std::any_of(info.Interfaces.begin(), info.Interfaces.end(),
                               [&](const GUID& g) { return IsEqualGUID(g, interfaceClass); });
        if (!has) continue;
        if (!info.Sddl.empty()) {
            std::string error;
            std::string sddl = Narrow(info.Sddl);
            bool granted = AccessGranted(sddl, caller, &error);
            if (!error.empty()) {
                Violation("OpenInterface: the security descriptor \"" + sddl + "\" of WDFDEVICE #" +
                          std::to_string(id) + " cannot be read: " + error);
                return STATUS_ACCESS_DENIED;
            }
            if (!granted) return STATUS_ACCESS_DENIED;
        }
        std::lock_guard<std::mutex> guard(s.Lock);
        uint64_t value = s.NextHandle++;
        s.Handles[value] = OpenHandle{device, id};
        if (handle != nullptr) *handle = static_cast<InterfaceHandle>(value);
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// An unknown or already closed handle is ignored. Requests submitted through the handle carry on
// and their results stay available.
void CloseInterface(InterfaceHandle handle) {
    auto& s = detail::S();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Handles.erase(static_cast<uint64_t>(handle));
}

// Returns a result id in every case. A failure to find the device or its queue is stored as a
// finished result, so callers handle it just like a status from the driver.
uint64_t Submit(InterfaceHandle handle, ULONG code, const void* input, size_t inputLength, size_t outputLength) {
    using namespace platform::detail;
    auto& s = S();
    detail::Queue* queue = nullptr;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        auto open = s.Handles.find(static_cast<uint64_t>(handle));
        NTSTATUS failure = STATUS_SUCCESS;
        if (open == s.Handles.end()) {
            failure = STATUS_INVALID_HANDLE;
        } else {
            bool live = std::any_of(s.Devices.begin(), s.Devices.end(), [&](const std::pair<detail::Device*, uint64_t>& d) {
                return d.first == open->second.Dev && d.second == open->second.DeviceId;
            });
            if (!live) failure = STATUS_NO_SUCH_DEVICE;
            else if ((queue = DefaultQueueLocked(open->second.Dev)) == nullptr) failure = STATUS_INVALID_DEVICE_REQUEST;
        }
        // Taken before the failure test so that failed submissions get an id of their own too.
        id = s.NextResult++;
        if (failure != STATUS_SUCCESS) {
            IoResult result;
            result.Status = failure;
            s.Results[id] = std::move(result);
            if (s.CompletionListener) s.CompletionListener(id);
            return id;
        }
        // The pending entry must exist before the request can reach the driver, so that Result and
        // DeviceIoControl find it whatever the timing.
        s.Results[id] = std::nullopt;
    }
    auto* request = new RequestObject();
    request->From = queue;
    request->frameworkOwned = true;
    request->Code = code;
    request->InputLength = input != nullptr ? inputLength : 0;
    request->OutputLength = outputLength;
    // Zero-filled, so bytes beyond the input hold no stale memory. With 4 bytes in and 16 out, the
    // last 12 bytes start as zero.
    request->Buffer.assign(std::max(request->InputLength, outputLength), 0);
    if (request->InputLength > 0) std::memcpy(request->Buffer.data(), input, request->InputLength);
    request->ResultId = id;
    RegisterChild(request, queue);
    bool now = false;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        // Testing Held as well keeps the order: a new request does not overtake older ones that
        // another thread is just about to present.
        now = CanPresent(queue) && queue->Held.empty();
        if (now) {
            // The reference Dispatch will release. It is taken under the lock, before another
            // thread can see the request in Presented and finish it.
            ++request->Refs;
            queue->Presented.push_back(request);
        } else {
            queue->Held.push_back(request);
            request->InHeld = true;
        }
    }
    // Presented on the caller's thread, so that several callers are in the driver at once.
    if (now) Dispatch(request);
    return id;
}

// Counts across all queues of the device what the driver holds at this moment. Held requests are
// not included, and a handle that does not resolve gives 0.
size_t PresentedRequests(WDFDEVICE device) {
    using namespace platform::detail;
    auto* dev = ResolveAs<detail::Device>(device, Kind::Device, "PresentedRequests");
    if (dev == nullptr) return 0;
    std::lock_guard<std::mutex> guard(S().Lock);
    size_t count = 0;
    for (const detail::Queue* q : dev->Queues) count += q->Presented.size();
    return count;
}

// Replaces the previous listener, and an empty function turns it off. Results set earlier are not
// reported again.
void SetCompletionListener(std::function<void(uint64_t requestId)> listener) {
    auto& s = detail::S();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.CompletionListener = std::move(listener);
}

// Empty both for an id that was never handed out and for a request still pending, so the caller
// cannot tell the two apart.
std::optional<IoResult> Result(uint64_t requestId) {
    auto& s = detail::S();
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.Results.find(requestId);
    if (it == s.Results.end()) return std::nullopt;
    return it->second;
}

// The blocking form of Submit. In threaded mode it waits without a time limit until the result is
// set. In other modes it returns STATUS_PENDING for a request that is held or kept by the driver,
// and the caller can fetch it later through Result with the id.
NTSTATUS DeviceIoControl(InterfaceHandle handle, ULONG code, const void* input, size_t inputLength, void* output,
                         size_t outputLength, ULONG_PTR* information, uint64_t* requestId) {
    if (information != nullptr) *information = 0;
    uint64_t id = Submit(handle, code, input, inputLength, outputLength);
    if (requestId != nullptr) *requestId = id;
    auto& s = detail::S();
    IoResult result;
    {
        std::unique_lock<std::mutex> lock(s.Lock);
        auto done = [&] {
            auto it = s.Results.find(id);
            return it != s.Results.end() && it->second.has_value();
        };
        if (Mode() == RunMode::Threaded) s.Changed.wait(lock, done);
        if (!done()) return STATUS_PENDING;
        result = *s.Results[id];
    }
    if (output != nullptr && !result.Output.empty())
        std::memcpy(output, result.Output.data(), std::min(result.Output.size(), outputLength));
    if (information != nullptr) *information = result.Information;
    return result.Status;
}

}  // namespace platform::pnp
