// Framework memory objects and the object-attributes initializer. A memory object either owns
// a zero-filled buffer it allocated or describes a buffer its creator keeps alive.
#include <cstring>

#include "platform/internal.h"

namespace platform::detail {

namespace {

// Buffer is the address handed to callers in both cases. Owned is set only when the object itself
// has to free the storage, and PoolType and PoolTag are merely recorded.
struct Memory : Object {
    Memory() : Object(Kind::Memory) {}
    std::unique_ptr<uint8_t[]> Owned;  // null for a preallocated buffer
    void* Buffer = nullptr;
    size_t Size = 0;
    POOL_TYPE PoolType = NonPagedPoolNx;
    ULONG PoolTag = 0;
};

// A null or mismatched handle comes back as null, already reported by Resolve, and the cast leaves
// null as it is.
Memory* ResolveMemory(WDFMEMORY handle, const char* api) {
    // Only a Memory carries the memory kind: the kind Resolve checked proves the type.
    return static_cast<Memory*>(Resolve(handle, Kind::Memory, api));
}

}  // namespace

}  // namespace platform::detail

void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes) {
    // Clearing comes first because it would wipe the fields set below. The zeros mean no parent,
    // no context type and no callbacks, so Register falls back to the default parent.
    std::memset(Attributes, 0, sizeof(*Attributes));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, size_t BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer) {
    using namespace platform::detail;
    // Both outputs are cleared before anything can fail, so a caller that ignores the status finds
    // null and not an old handle.
    if (Memory != nullptr) *Memory = nullptr;
    if (Buffer != nullptr) *Buffer = nullptr;
    NTSTATUS status = InjectedFailure("WdfMemoryCreate");
    if (!NT_SUCCESS(status)) return status;
    if (Memory == nullptr) {
        Violation("WdfMemoryCreate: called without a place for the memory handle");
        return STATUS_INVALID_PARAMETER;
    }
    if (BufferSize == 0) return STATUS_INVALID_PARAMETER;
    // The parameter called Memory hides the type of the same name, so the type needs its full
    // qualification.
    auto* memory = new platform::detail::Memory();
    memory->Owned.reset(new uint8_t[BufferSize]());
    memory->Buffer = memory->Owned.get();
    memory->Size = BufferSize;
    memory->PoolType = PoolType;
    memory->PoolTag = PoolTag;
    // Register deletes the object when it fails, so the early return below must not free it again.
    status = Register(memory, Attributes, DriverObject());
    if (!NT_SUCCESS(status)) return status;
    *Memory = HandleAs<WDFMEMORY>(memory);
    if (Buffer != nullptr) *Buffer = memory->Buffer;
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY* Memory) {
    using namespace platform::detail;
    if (Memory != nullptr) *Memory = nullptr;
    NTSTATUS status = InjectedFailure("WdfMemoryCreatePreallocated");
    if (!NT_SUCCESS(status)) return status;
    if (Memory == nullptr) {
        Violation("WdfMemoryCreatePreallocated: called without a place for the memory handle");
        return STATUS_INVALID_PARAMETER;
    }
    if (Buffer == nullptr) {
        Violation("WdfMemoryCreatePreallocated: called without a buffer");
        return STATUS_INVALID_PARAMETER;
    }
    if (BufferSize == 0) return STATUS_INVALID_PARAMETER;
    auto* memory = new platform::detail::Memory();
    // Owned stays null, so deleting the object leaves this buffer alone.
    memory->Buffer = Buffer;
    memory->Size = BufferSize;
    status = Register(memory, Attributes, DriverObject());
    if (!NT_SUCCESS(status)) return status;
    *Memory = HandleAs<WDFMEMORY>(memory);
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
    auto* memory = platform::detail::ResolveMemory(Memory, "WdfMemoryGetBuffer");
    if (BufferSize != nullptr) *BufferSize = memory != nullptr ? memory->Size : 0;
    return memory != nullptr ? memory->Buffer : nullptr;
}

void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG BufferLength) {
    std::memset(Descriptor, 0, sizeof(*Descriptor));
    Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    Descriptor->u.BufferType.Buffer = Buffer;
    Descriptor->u.BufferType.Length = BufferLength;
}

// The handle is not resolved here, so a bad one goes unreported at this point. Offsets is kept as
// a pointer, so what it points to must outlive the descriptor's use.
void WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(PWDF_MEMORY_DESCRIPTOR Descriptor, WDFMEMORY Memory,
                                       PWDFMEMORY_OFFSET Offsets) {
    std::memset(Descriptor, 0, sizeof(*Descriptor));
    Descriptor->Type = WdfMemoryDescriptorTypeHandle;
    Descriptor->u.HandleType.Memory = Memory;
    Descriptor->u.HandleType.Offsets = Offsets;
}

// The result counts matching leading bytes and is not an ordering as with memcmp: 1 2 3 4 against
// 1 2 9 4 over four bytes gives 2, and a full match gives Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T equal = 0;
    while (equal < Length && a[equal] == b[equal]) ++equal;
    return equal;
}
