// I/O targets and the resource hub.
//
// Two kinds of target exist. A remote target (WdfIoTargetCreate) is the driver's: it is
// opened by a resource-hub path and then carries SPB transfer sequences and plain writes to
// the I2cDevice registered under the path's connection ID. A device's default target
// (CreateDefaultIoTarget) is the framework's: it is open from the start and hands device and
// internal device controls to the driver below the device (Device::Init.Lower).
//
// The send path allocates nothing and takes no lock of its own: descriptors and transfer lists
// are read in place, a target holds its hub entry from the open on, and the device answers
// into the caller's buffers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/runtime.h"
#include "platform/spb.h"

namespace platform::detail {

namespace {

// ---- Resource hub --------------------------------------------------------------------------
//
// Maps connection IDs to devices. A send holds its connection (InFlight) while the device
// answers, so unregistering a device - or a Reset - waits for sends in progress instead of
// pulling the device from under them.
//
// An entry, once made for an ID, stays for good (unregistering empties it), so that a target
// keeps a pointer to its entry from the open on and a send finds its device without the hub's
// lock or a map search. A change of device marks the entry Changing first and waits for the
// sends that got in; a send that comes while it is marked steps back and waits under the lock
// for the change to finish, as it would have waited for the lock itself.

struct HubEntry {
    std::atomic<I2cDevice*> Device{nullptr};
    // Raised by a send before it looks at Changing and Device, lowered when it is done.
    std::atomic<uint32_t> InFlight{0};
    // Set, under the hub's lock, while the device is being replaced or removed.
    std::atomic<bool> Changing{false};
};

struct Hub {
    std::mutex lock;
    std::condition_variable idle;
    // Threads waiting on idle: a send that ends wakes them only when there are any, so that
    // the common case costs no broadcast.
    std::atomic<uint32_t> waiters{0};
    // Nodes stay put as the map grows, and none is ever erased.
    std::unordered_map<uint64_t, HubEntry> entries;
};

void ClearHub();

Hub& TheHub() {
    static Hub* hub = [] {
        auto* h = new Hub();
        AddResetHook([] { ClearHub(); });
        return h;
    }();
    return *hub;
}

// Without the lock: a waiter counts itself before it tests InFlight, both under the lock,
// so either it sees the count at 0 and does not wait, or this sees it waiting and wakes it
// (taking the lock first, so the wake cannot come between its test and its sleep).
void ReleaseConnection(Hub& hub, HubEntry* entry) {
    if (entry->InFlight.fetch_sub(1) == 1 && hub.waiters.load() > 0) {
        std::lock_guard<std::mutex> guard(hub.lock);
        hub.idle.notify_all();
    }
}

// Gives the entry device (null: none) once the sends in progress on it are done. Sends that
// come meanwhile see Changing and wait for it to be lowered (see AcquireConnection): a send
// either raised InFlight before Changing was set, and is waited for here, or it sees Changing.
void ChangeDeviceLocked(Hub& hub, std::unique_lock<std::mutex>& lock, HubEntry& entry, I2cDevice* device) {
    entry.Changing.store(true);
    ++hub.waiters;
    hub.idle.wait(lock, [&] { return entry.InFlight.load() == 0; });
    --hub.waiters;
    entry.Device.store(device);
    entry.Changing.store(false);
    if (hub.waiters.load() > 0) hub.idle.notify_all();
}

void ClearHub() {
    Hub& hub = TheHub();
    std::unique_lock<std::mutex> lock(hub.lock);
    // Taken out first: a registration while this waits may grow the map under the loop.
    std::vector<HubEntry*> entries;
    entries.reserve(hub.entries.size());
    for (auto& [id, entry] : hub.entries) entries.push_back(&entry);
    for (HubEntry* entry : entries) ChangeDeviceLocked(hub, lock, *entry, nullptr);
}

// The entry of a registered device under id, or null.
HubEntry* HubEntryOf(uint64_t id) {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> guard(hub.lock);
    auto it = hub.entries.find(id);
    if (it == hub.entries.end() || it->second.Device.load() == nullptr) return nullptr;
    return &it->second;
}

// The device behind entry, held until ReleaseConnection; null (and not held) when none is
// registered.
I2cDevice* AcquireConnection(Hub& hub, HubEntry* entry) {
    for (;;) {
        entry->InFlight.fetch_add(1);
        if (!entry->Changing.load()) {
            I2cDevice* device = entry->Device.load();
            if (device == nullptr) ReleaseConnection(hub, entry);
            return device;
        }
        // A change is under way: step back so that it can finish, and wait for it.
        ReleaseConnection(hub, entry);
        std::unique_lock<std::mutex> lock(hub.lock);
        ++hub.waiters;
        hub.idle.wait(lock, [&] { return !entry->Changing.load(); });
        --hub.waiters;
    }
}

// ---- Resource-hub paths --------------------------------------------------------------------

constexpr WCHAR kHubPrefix[] = L"\\Device\\RESOURCE_HUB\\";
constexpr size_t kHubPrefixChars = sizeof(kHubPrefix) / sizeof(WCHAR) - 1;
constexpr size_t kIdDigits = 16;

// "\Device\RESOURCE_HUB\" followed by exactly 16 lowercase hexadecimal digits.
bool ParseHubPath(const UNICODE_STRING& name, uint64_t* id) {
    if (name.Length % sizeof(WCHAR) != 0) return false;
    size_t chars = name.Length / sizeof(WCHAR);
    if (chars != kHubPrefixChars + kIdDigits) return false;
    if (std::memcmp(name.Buffer, kHubPrefix, kHubPrefixChars * sizeof(WCHAR)) != 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < kIdDigits; ++i) {
        WCHAR c = name.Buffer[kHubPrefixChars + i];
        uint64_t digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<uint64_t>(c - L'0');
        else if (c >= L'a' && c <= L'f')
            digit = static_cast<uint64_t>(c - L'a' + 10);
        else
            return false;
        value = (value << 4) | digit;
    }
    *id = value;
    return true;
}

// ---- The target object ---------------------------------------------------------------------

void ForgetOpenTarget(const struct IoTarget* target);

struct IoTarget : Object {
    IoTarget() : Object(Kind::IoTarget) {}
    // The default target of Owner (answered by its lower device); otherwise a remote target.
    Device* Owner = nullptr;
    // The device a remote target was created for, whose power its transfers depend on.
    Device* Holder = nullptr;
    std::atomic<bool> Open{false};
    std::atomic<uint64_t> ConnectionId{0};
    // The hub's entry for ConnectionId, found at the open; entries are never erased.
    std::atomic<HubEntry*> Connection{nullptr};

    bool IsDefault() const { return Owner != nullptr; }
    void OnDelete() override {
        Open.store(false);
        ForgetOpenTarget(this);
    }
};

// ---- Device power ----------------------------------------------------------------------------
//
// The open remote targets, so that a change of their device's power reaches the connections
// they use. Changes come from the PnP host, one at a time per device.

struct OpenTargets {
    std::mutex lock;
    std::vector<IoTarget*> list;
};

OpenTargets& Opened() {
    static OpenTargets* opened = [] {
        auto* o = new OpenTargets();
        AddResetHook([o] {
            std::lock_guard<std::mutex> guard(o->lock);
            o->list.clear();
        });
        return o;
    }();
    return *opened;
}

void ForgetOpenTarget(const IoTarget* target) {
    auto& o = Opened();
    std::lock_guard<std::mutex> guard(o.lock);
    o.list.erase(std::remove(o.list.begin(), o.list.end(), target), o.list.end());
}

// Tells the connection of an open remote target its device's power; the caller holds the list.
void TellPower(Hub& hub, IoTarget* target, bool powered) {
    HubEntry* entry = target->Connection.load();
    I2cDevice* device = entry != nullptr ? AcquireConnection(hub, entry) : nullptr;
    if (device == nullptr) return;
    device->DevicePowerChanged(powered ? PowerDeviceD0 : PowerDeviceD3);
    ReleaseConnection(hub, entry);
}

IoTarget* ResolveTarget(WDFIOTARGET handle, const char* api) { return ResolveAs<IoTarget>(handle, Kind::IoTarget, api); }

std::string SizeText(const char* api, const char* structure, ULONG size, size_t expected) {
    return std::string(api) + ": " + structure + " has Size " + std::to_string(size) + ", expected " +
           std::to_string(expected) + " (not initialized?)";
}

std::string Hex32(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// ---- Send helpers --------------------------------------------------------------------------

// The bytes a memory descriptor stands for. A missing descriptor is an empty buffer.
NTSTATUS DescriptorBytes(const WDF_MEMORY_DESCRIPTOR* descriptor, const char* api, const char* which,
                         std::span<uint8_t>* bytes) {
    *bytes = {};
    if (descriptor == nullptr) return STATUS_SUCCESS;
    switch (descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        if (descriptor->u.BufferType.Buffer == nullptr && descriptor->u.BufferType.Length != 0) {
            Violation(std::string(api) + ": the " + which + " descriptor has a length but no buffer");
            return STATUS_INVALID_PARAMETER;
        }
        *bytes = {static_cast<uint8_t*>(descriptor->u.BufferType.Buffer), descriptor->u.BufferType.Length};
        return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeHandle: {
        size_t size = 0;
        auto* buffer = static_cast<uint8_t*>(WdfMemoryGetBuffer(descriptor->u.HandleType.Memory, &size));
        if (buffer == nullptr) return STATUS_INVALID_HANDLE;  // WdfMemoryGetBuffer reported it
        const WDFMEMORY_OFFSET* offsets = descriptor->u.HandleType.Offsets;
        if (offsets == nullptr) {
            *bytes = {buffer, size};
            return STATUS_SUCCESS;
        }
        // The offsets select BufferLength bytes from BufferOffset, inside the memory object.
        if (offsets->BufferOffset > size || offsets->BufferLength > size - offsets->BufferOffset) {
            Violation(std::string(api) + ": the " + which + " descriptor's offsets (" +
                      std::to_string(offsets->BufferOffset) + ", " + std::to_string(offsets->BufferLength) +
                      ") reach past the end of its memory object (" + std::to_string(size) + " bytes)");
            return STATUS_INVALID_PARAMETER;
        }
        *bytes = {buffer + offsets->BufferOffset, offsets->BufferLength};
        return STATUS_SUCCESS;
    }
    default:
        Violation(std::string(api) + ": the " + which + " descriptor has type " +
                  std::to_string(static_cast<int>(descriptor->Type)) +
                  "; only buffer and memory-handle descriptors are supported");
        return STATUS_INVALID_PARAMETER;
    }
}

// Checks what every send checks: the target, the request, the options, an injected failure,
// and that the target is open.
NTSTATUS BeginSend(WDFIOTARGET handle, WDFREQUEST request, const WDF_REQUEST_SEND_OPTIONS* options,
                   const char* api, IoTarget** target) {
    // Every send here is synchronous: it waits for the request's completion.
    CheckMayWait(api, PASSIVE_LEVEL, "a synchronous send");
    *target = ResolveTarget(handle, api);
    if (*target == nullptr) return STATUS_INVALID_HANDLE;
    // The driver sends without preallocated requests. One it passes anyway must be a live
    // request; which target it was created for is not checked.
    if (request != nullptr && Resolve(request, Kind::Request, api) == nullptr) return STATUS_INVALID_HANDLE;
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        Violation(SizeText(api, "WDF_REQUEST_SEND_OPTIONS", options->Size, sizeof(WDF_REQUEST_SEND_OPTIONS)));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    NTSTATUS status = InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    if (!(*target)->Open.load()) return STATUS_INVALID_DEVICE_STATE;
    if (!(*target)->IsDefault() && OutOfD0((*target)->Holder)) {
        char id[24];
        std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>((*target)->ConnectionId.load()));
        ReportOutOfD0((*target)->Holder, api, "a transfer on " + (*target)->Describe() + " (connection 0x" + id + ")");
    }
    return STATUS_SUCCESS;
}

// A device that never answers: the request completes when its timeout expires. A relative
// timeout (negative, 100 ns units) is waited out on the stand-in's clock, an absolute one up
// to that time. Without a timeout a real request would wait forever; the stand-in cannot, so
// it completes the request with the timeout status at once.
NTSTATUS WaitForTimeout(const WDF_REQUEST_SEND_OPTIONS* options) {
    if (options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0) {
        if (options->Timeout < 0) {
            AdvanceTime(static_cast<uint64_t>(-options->Timeout) / 10);
        } else {
            uint64_t deadlineUs = static_cast<uint64_t>(options->Timeout) / 10;
            uint64_t now = NowUs();
            if (deadlineUs > now) AdvanceTime(deadlineUs - now);
        }
    }
    return STATUS_IO_TIMEOUT;
}

// One I2C transaction on a remote target: a write alone when read is empty, else a write
// followed by a read after a repeated START.
NTSTATUS Transact(IoTarget* target, std::span<const uint8_t> write, std::span<uint8_t> read,
                  const WDF_REQUEST_SEND_OPTIONS* options, PULONG_PTR bytesMoved) {
    Hub& hub = TheHub();
    HubEntry* entry = target->Connection.load();
    I2cDevice* device = entry != nullptr ? AcquireConnection(hub, entry) : nullptr;
    // A device that left the hub behaves like one that no longer acknowledges its address.
    if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
    I2cOutcome outcome = read.empty() ? device->Write(write) : device->WriteRead(write, read);
    ReleaseConnection(hub, entry);
    switch (outcome.Answer) {
    case I2cAnswer::Ack:
        if (bytesMoved != nullptr) *bytesMoved = outcome.Bytes;
        return STATUS_SUCCESS;
    case I2cAnswer::Nak:
        return STATUS_NO_SUCH_DEVICE;
    case I2cAnswer::NoAnswer:
        return WaitForTimeout(options);
    }
    return STATUS_INTERNAL_ERROR;
}

bool SimpleEntry(const SPB_TRANSFER_LIST_ENTRY& entry, SPB_TRANSFER_DIRECTION direction) {
    return entry.Direction == direction && entry.Buffer.Format == SpbTransferBufferFormatSimple &&
           entry.Buffer.Simple.Buffer != nullptr && entry.Buffer.Simple.BufferCb != 0;
}

// IOCTL_SPB_EXECUTE_SEQUENCE: a list of one write entry, optionally followed by one read
// entry, each a simple buffer. The list is copied out of the input piecewise, so its buffer
// need not be aligned. Entry delays are not modelled.
NTSTATUS ExecuteSequence(IoTarget* target, std::span<uint8_t> input, const WDF_REQUEST_SEND_OPTIONS* options,
                         PULONG_PTR bytesReturned) {
    SPB_TRANSFER_LIST header;
    if (input.size() < sizeof(SPB_TRANSFER_LIST)) return STATUS_INVALID_PARAMETER;
    std::memcpy(&header, input.data(), sizeof header);
    if (header.Size != sizeof(SPB_TRANSFER_LIST)) return STATUS_INVALID_PARAMETER;
    if (header.TransferCount != 1 && header.TransferCount != 2) return STATUS_INVALID_PARAMETER;
    size_t needed = sizeof(SPB_TRANSFER_LIST) + (header.TransferCount - 1) * sizeof(SPB_TRANSFER_LIST_ENTRY);
    if (input.size() < needed) return STATUS_INVALID_PARAMETER;
    SPB_TRANSFER_LIST_ENTRY entries[2];
    std::memcpy(entries, input.data() + offsetof(SPB_TRANSFER_LIST, Transfers),
                header.TransferCount * sizeof(SPB_TRANSFER_LIST_ENTRY));
    if (!SimpleEntry(entries[0], SpbTransferDirectionToDevice)) return STATUS_INVALID_PARAMETER;
    std::span<const uint8_t> write(static_cast<const uint8_t*>(entries[0].Buffer.Simple.Buffer),
                                   entries[0].Buffer.Simple.BufferCb);
    std::span<uint8_t> read;
    if (header.TransferCount == 2) {
        if (!SimpleEntry(entries[1], SpbTransferDirectionFromDevice)) return STATUS_INVALID_PARAMETER;
        read = {static_cast<uint8_t*>(entries[1].Buffer.Simple.Buffer), entries[1].Buffer.Simple.BufferCb};
    }
    return Transact(target, write, read, options, bytesReturned);
}

NTSTATUS SendIoctl(const char* api, bool internal, WDFIOTARGET handle, WDFREQUEST request, ULONG code,
                   PWDF_MEMORY_DESCRIPTOR inputDescriptor, PWDF_MEMORY_DESCRIPTOR outputDescriptor,
                   PWDF_REQUEST_SEND_OPTIONS options, PULONG_PTR bytesReturned) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    IoTarget* target = nullptr;
    NTSTATUS status = BeginSend(handle, request, options, api, &target);
    if (!NT_SUCCESS(status)) return status;
    std::span<uint8_t> input, output;
    status = DescriptorBytes(inputDescriptor, api, "input", &input);
    if (!NT_SUCCESS(status)) return status;
    status = DescriptorBytes(outputDescriptor, api, "output", &output);
    if (!NT_SUCCESS(status)) return status;

    if (target->IsDefault()) {
        LowerDevice* lower = target->Owner->Init.Lower;
        if (lower == nullptr) return STATUS_NOT_SUPPORTED;
        ULONG_PTR information = 0;
        status = lower->Ioctl(code, internal, input, output, &information);
        if (bytesReturned != nullptr) *bytesReturned = information;
        return status;
    }
    if (internal || code != IOCTL_SPB_EXECUTE_SEQUENCE) return STATUS_INVALID_DEVICE_REQUEST;
    return ExecuteSequence(target, input, options, bytesReturned);
}

}  // namespace

void SetHardwarePowered(Device* device, bool powered) {
    if (device == nullptr) return;
    device->HardwarePowered.store(powered);
    auto& o = Opened();
    std::lock_guard<std::mutex> guard(o.lock);
    for (IoTarget* target : o.list)
        if (target->Holder == device) TellPower(TheHub(), target, powered);
}

void ReportOutOfD0(const Device* device, const char* api, const std::string& what) {
    Violation(std::string(api) + ": " + what + " while WDFDEVICE #" + std::to_string(device->id) +
              " is out of D0: nothing may reach its hardware or report for it between D0 exit and the next D0 "
              "entry");
}

Object* CreateDefaultIoTarget(Device* device) {
    auto* target = new IoTarget();
    target->Owner = device;
    target->frameworkOwned = true;
    target->Open.store(true);
    RegisterChild(target, device);
    return target;
}

}  // namespace platform::detail

namespace platform {

void RegisterI2cConnection(uint64_t connectionId, I2cDevice* device) {
    if (connectionId == 0) {
        detail::Violation("RegisterI2cConnection: connection ID 0 is never handed out by the resource hub");
        return;
    }
    if (device == nullptr) {
        detail::Violation("RegisterI2cConnection: called without a device");
        return;
    }
    auto& hub = detail::TheHub();
    std::unique_lock<std::mutex> lock(hub.lock);
    // A device registered again under the same ID replaces the old one once its sends are done.
    detail::ChangeDeviceLocked(hub, lock, hub.entries[connectionId], device);
}

void UnregisterI2cConnection(uint64_t connectionId) {
    auto& hub = detail::TheHub();
    std::unique_lock<std::mutex> lock(hub.lock);
    auto it = hub.entries.find(connectionId);
    if (it != hub.entries.end()) detail::ChangeDeviceLocked(hub, lock, it->second, nullptr);
}

}  // namespace platform

void WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS Params, PCUNICODE_STRING TargetDeviceName,
                                                 ULONG DesiredAccess) {
    std::memset(Params, 0, sizeof(*Params));
    Params->Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
    Params->Type = WdfIoTargetOpenByName;
    if (TargetDeviceName != nullptr) Params->TargetDeviceName = *TargetDeviceName;
    Params->DesiredAccess = DesiredAccess;
    Params->FileAttributes = FILE_ATTRIBUTE_NORMAL;
    Params->CreateDisposition = FILE_OPEN;
    Params->CreateOptions = FILE_NON_DIRECTORY_FILE;
}

NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget) {
    using namespace platform::detail;
    const char* api = "WdfIoTargetCreate";
    if (IoTarget == nullptr) {
        Violation(std::string(api) + ": called without a place for the target handle");
        return STATUS_INVALID_PARAMETER;
    }
    *IoTarget = nullptr;
    auto* device = Resolve(Device, Kind::Device, api);
    if (device == nullptr) return STATUS_INVALID_HANDLE;
    NTSTATUS status = InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    auto* target = new platform::detail::IoTarget();
    target->Holder = static_cast<platform::detail::Device*>(device);
    status = Register(target, IoTargetAttributes, device);
    if (!NT_SUCCESS(status)) return status;
    *IoTarget = HandleAs<WDFIOTARGET>(target);
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET Target, PWDF_IO_TARGET_OPEN_PARAMS OpenParams) {
    using namespace platform::detail;
    const char* api = "WdfIoTargetOpen";
    auto* target = ResolveTarget(Target, api);
    if (target == nullptr) return STATUS_INVALID_HANDLE;
    if (OpenParams == nullptr) {
        Violation(std::string(api) + ": called without open parameters");
        return STATUS_INVALID_PARAMETER;
    }
    if (OpenParams->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS)) {
        Violation(SizeText(api, "WDF_IO_TARGET_OPEN_PARAMS", OpenParams->Size, sizeof(WDF_IO_TARGET_OPEN_PARAMS)));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (OpenParams->Type != WdfIoTargetOpenByName) {
        Violation(std::string(api) + ": open type " + std::to_string(static_cast<int>(OpenParams->Type)) +
                  " is not supported; targets are opened by name (WdfIoTargetOpenByName)");
        return STATUS_INVALID_PARAMETER;
    }
    const UNICODE_STRING* name = &OpenParams->TargetDeviceName;
    if (name->Buffer == nullptr) {
        Violation(std::string(api) + ": opening by name without a name");
        return STATUS_INVALID_PARAMETER;
    }
    // A connection of the resource hub is one exclusive, read-write handle to an existing
    // device object; anything else the hub's controller would refuse to create.
    struct Field {
        const char* Name;
        ULONG Value;
        ULONG Expected;
        const char* Meaning;
    };
    const Field fields[] = {
        {"DesiredAccess", OpenParams->DesiredAccess, GENERIC_READ | GENERIC_WRITE, "GENERIC_READ | GENERIC_WRITE"},
        {"ShareAccess", OpenParams->ShareAccess, 0, "exclusive"},
        {"FileAttributes", OpenParams->FileAttributes, FILE_ATTRIBUTE_NORMAL, "FILE_ATTRIBUTE_NORMAL"},
        {"CreateDisposition", OpenParams->CreateDisposition, FILE_OPEN, "FILE_OPEN"},
        {"CreateOptions", OpenParams->CreateOptions, FILE_NON_DIRECTORY_FILE, "FILE_NON_DIRECTORY_FILE"},
    };
    for (const Field& field : fields) {
        if (field.Value == field.Expected) continue;
        Violation(std::string(api) + ": " + field.Name + " " + Hex32(field.Value) + " opens no resource-hub connection; " +
                  "expected " + Hex32(field.Expected) + " (" + field.Meaning + ")");
        return STATUS_INVALID_PARAMETER;
    }
    if (target->IsDefault()) {
        Violation(std::string(api) + ": " + target->Describe() + " is a device's default target, open from the start");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (target->Open.load()) {
        Violation(std::string(api) + ": " + target->Describe() + " is already open");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = InjectedFailure(api);
    if (!NT_SUCCESS(status)) return status;
    uint64_t id = 0;
    HubEntry* entry = nullptr;
    if (!ParseHubPath(*name, &id) || id == 0 || (entry = HubEntryOf(id)) == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    target->ConnectionId.store(id);
    target->Connection.store(entry);
    target->Open.store(true);
    {
        // The connection learns its device's power now, and every change from here on.
        auto& opened = Opened();
        std::lock_guard<std::mutex> guard(opened.lock);
        opened.list.push_back(target);
        if (target->Holder != nullptr && target->Holder->HostManaged.load())
            TellPower(TheHub(), target, target->Holder->HardwarePowered.load());
    }
    return STATUS_SUCCESS;
}

void WdfIoTargetClose(WDFIOTARGET Target) {
    using namespace platform::detail;
    const char* api = "WdfIoTargetClose";
    auto* target = ResolveTarget(Target, api);
    if (target == nullptr) return;
    if (target->IsDefault()) {
        Violation(std::string(api) + ": " + target->Describe() + " is a device's default target; the framework closes it");
        return;
    }
    // Closing a target that is not open does nothing.
    target->Open.store(false);
    ForgetOpenTarget(target);
}

void WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS Options, ULONG Flags) {
    std::memset(Options, 0, sizeof(*Options));
    Options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    Options->Flags = Flags;
}

void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS Options, LONGLONG Timeout) {
    Options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    Options->Timeout = Timeout;
}

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned) {
    return platform::detail::SendIoctl("WdfIoTargetSendIoctlSynchronously", false, IoTarget, Request, IoctlCode,
                                       InputBuffer, OutputBuffer, RequestOptions, BytesReturned);
}

NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                   PULONG_PTR BytesReturned) {
    return platform::detail::SendIoctl("WdfIoTargetSendInternalIoctlSynchronously", true, IoTarget, Request,
                                       IoctlCode, InputBuffer, OutputBuffer, RequestOptions, BytesReturned);
}

NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PLONGLONG DeviceOffset, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PULONG_PTR BytesWritten) {
    using namespace platform::detail;
    const char* api = "WdfIoTargetSendWriteSynchronously";
    (void)DeviceOffset;  // an I2C connection has no offsets
    if (BytesWritten != nullptr) *BytesWritten = 0;
    platform::detail::IoTarget* target = nullptr;
    NTSTATUS status = BeginSend(IoTarget, Request, RequestOptions, api, &target);
    if (!NT_SUCCESS(status)) return status;
    std::span<uint8_t> bytes;
    status = DescriptorBytes(InputBuffer, api, "input", &bytes);
    if (!NT_SUCCESS(status)) return status;
    // The driver below a device takes no writes from this driver.
    if (target->IsDefault()) return STATUS_NOT_SUPPORTED;
    if (bytes.empty()) return STATUS_INVALID_PARAMETER;
    return Transact(target, bytes, {}, RequestOptions, BytesWritten);
}
