// The framework operations the driver uses, as our user-mode stand-in provides them.
// Only what the driver calls is declared; every operation checks its handles through the
// built-in verifier (platform/runtime.h). Part of the framework layer: it uses nothing but the
// kernel's declarations (platform/ddk.h), ours or the kit's, and no standard library.
#pragma once

#include "platform/ddk.h"

// Declares the part of the Windows driver framework through which a driver is loaded, creates its
// device, follows power changes and handles I/O. Control starts at WdfDriverCreate, whose
// configuration names the device-add callback; that callback prepares a WDFDEVICE_INIT and turns
// it into a device, below which timers, queues, interrupts and other objects are created. Creation
// follows one pattern: an initializer fills a configuration, attributes add a parent, callbacks
// and a typed context, and a create call returns an opaque handle. Later the framework calls back
// with a handle, from which the driver finds the device or parent and then its own context.
#define DECLARE_WDF_HANDLE(name) typedef struct name##__* name
// Each handle points to its own incomplete struct, so passing a timer where a device is expected
// does not compile. For the same reason no specific handle converts to WDFOBJECT by itself;
// setting ParentObject or calling WdfObjectDelete needs a cast.
DECLARE_WDF_HANDLE(WDFOBJECT);
DECLARE_WDF_HANDLE(WDFDRIVER);
DECLARE_WDF_HANDLE(WDFDEVICE);
DECLARE_WDF_HANDLE(WDFMEMORY);
DECLARE_WDF_HANDLE(WDFCOLLECTION);
DECLARE_WDF_HANDLE(WDFWORKITEM);
DECLARE_WDF_HANDLE(WDFINTERRUPT);
DECLARE_WDF_HANDLE(WDFIOTARGET);
DECLARE_WDF_HANDLE(WDFREQUEST);
DECLARE_WDF_HANDLE(WDFQUEUE);
DECLARE_WDF_HANDLE(WDFWAITLOCK);
DECLARE_WDF_HANDLE(WDFCMRESLIST);
DECLARE_WDF_HANDLE(WDFTIMER);
// An incomplete type: a driver can pass the pointer on but cannot read or allocate the structure,
// so settings go in through the WdfDeviceInit functions.
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;

#define WDF_NO_HANDLE nullptr
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_SEND_OPTIONS nullptr

// Not a boolean: WdfUseDefault is 2, so a plain nonzero test would take "default" for "true".
// Compare with the named values.
typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

// ---- Object attributes and typed contexts ------------------------------------------------

typedef enum _WDF_EXECUTION_LEVEL {
    // Zero is invalid and inheritance is 1, so attributes that were merely zeroed do not ask for
    // inheritance. WDF_OBJECT_ATTRIBUTES_INIT sets the inheriting values for level and scope.
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

// Chooses which callbacks the framework serializes against each other: those of the whole device,
// those of one queue, or none. It matters to objects whose configuration turns on
// AutomaticSerialization.
typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

// Each callback type carries its role (_Function_class_) and the highest level at which the
// framework calls it, as the framework documents them; a callback is declared with its type
// (`EVT_WDF_TIMER EvtSwapTimer;`) and its definition takes those annotations.
typedef _Function_class_(EVT_WDF_OBJECT_CONTEXT_CLEANUP) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_OBJECT_CONTEXT_CLEANUP(_In_ WDFOBJECT Object);
// Cleanup runs when deletion of the object begins, and destroy runs after its last reference is
// gone. References to other objects are best dropped in cleanup, while the object's context memory
// stays valid through destroy.
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef _Function_class_(EVT_WDF_OBJECT_CONTEXT_DESTROY) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_OBJECT_CONTEXT_DESTROY(_In_ WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

// Describes one typed context: its type's name as text and its size.
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    // The parent decides lifetime: deleting it deletes the child too. An object that uses another
    // one in its callbacks therefore has to be placed so that the other does not disappear first.
    WDFOBJECT ParentObject;
    // When nonzero, replaces ContextSize for this one object, which allows a context with a
    // variable-length tail. It must not be smaller than ContextSize.
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes);

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Declares the typed context T: its type info (named after T) and the accessor Name, which
// gives the T of an object created with that context type.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, Name)                                                      \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##T##_TYPE_INFO = {                                  \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #T, sizeof(T)};                                          \
    [[maybe_unused]] inline T* Name(WDFOBJECT Handle) {                                               \
        return (T*)WdfObjectGetTypedContextWorker(Handle, &WDF_##T##_TYPE_INFO);                      \
    }
// The accessor's name is built from the type, so a context type PORT gets WdfObjectGet_PORT. The
// accessor takes a WDFOBJECT, so more specific handles are cast at the call.
#define WDF_DECLARE_CONTEXT_TYPE(T) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, WdfObjectGet_##T)
// The type info is an inline variable, so its address is the same in each translation unit that
// declares T. Attributes filled in one source file and an accessor used in another thus refer to
// the same object.
#define WDF_GET_CONTEXT_TYPE_INFO(T) (&WDF_##T##_TYPE_INFO)
// Resets the whole structure before setting the context type, so a parent, callbacks or execution
// level assigned earlier are lost; set them afterwards. The do/while makes the macro one statement
// under an if, and Attributes is evaluated twice, so it should have no side effects.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(Attributes, T) \
    do {                                                       \
        WDF_OBJECT_ATTRIBUTES_INIT(Attributes);                \
        (Attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(T); \
    } while (0)

// As the framework's macro: a cast of the worker's result with no parentheses around the
// whole, so that a member access on it needs its own parentheses.
#define WdfObjectGetTypedContext(Handle, T) \
    (T*)WdfObjectGetTypedContextWorker((WDFOBJECT)(Handle), WDF_GET_CONTEXT_TYPE_INFO(T))

// Deletes the object's children along with it, so their handles must not be used afterwards
// either.
void WdfObjectDelete(WDFOBJECT Object);

// ---- Driver ------------------------------------------------------------------------------

typedef _Function_class_(EVT_WDF_DRIVER_DEVICE_ADD) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(_In_ WDFDRIVER Driver, _In_ PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef _Function_class_(EVT_WDF_DRIVER_UNLOAD) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_DRIVER_UNLOAD(_In_ WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef struct _WDF_DRIVER_CONFIG {
    // The framework's structures begin with their own size, by which it recognizes the layout the
    // driver was built with. The initializers fill it in, so a structure should go through its
    // initializer before other fields are set.
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd);
// Called from the driver's entry point with the two arguments that the system passed there. It
// comes before the creation of other framework objects, since those belong to the framework driver
// object made here.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver);
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver);

// ---- Device --------------------------------------------------------------------------------

typedef enum _WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
} WDF_POWER_DEVICE_STATE;

typedef _Function_class_(EVT_WDF_DEVICE_D0_ENTRY) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE PreviousState);
typedef _Function_class_(EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED)
_IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED(_In_ WDFDEVICE Device,
                                                         _In_ WDF_POWER_DEVICE_STATE PreviousState);
typedef _Function_class_(EVT_WDF_DEVICE_D0_EXIT) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_D0_EXIT(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE TargetState);
typedef _Function_class_(EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED)
_IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED(_In_ WDFDEVICE Device,
                                                        _In_ WDF_POWER_DEVICE_STATE TargetState);
typedef _Function_class_(EVT_WDF_DEVICE_PREPARE_HARDWARE) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST ResourcesRaw,
                                         _In_ WDFCMRESLIST ResourcesTranslated);
typedef _Function_class_(EVT_WDF_DEVICE_RELEASE_HARDWARE) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST ResourcesTranslated);
typedef _Function_class_(EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP)
_IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND)
_IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART)
_IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_SURPRISE_REMOVAL) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_DEVICE_SURPRISE_REMOVAL(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_QUERY_REMOVE) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_QUERY_REMOVE(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_QUERY_STOP) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_QUERY_STOP(_In_ WDFDEVICE Device);
typedef _Function_class_(EVT_WDF_DEVICE_USAGE_NOTIFICATION) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_DEVICE_USAGE_NOTIFICATION(_In_ WDFDEVICE Device, _In_ ULONG Type, _In_ BOOLEAN IsInNotificationPath);
typedef _Function_class_(EVT_WDF_DEVICE_RELATIONS_QUERY) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_DEVICE_RELATIONS_QUERY(_In_ WDFDEVICE Device, _In_ ULONG RelationType);
typedef _Function_class_(EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX(_In_ WDFDEVICE Device, _In_ ULONG Type,
                                              _In_ BOOLEAN IsInNotificationPath);

// On start the order is prepare hardware, D0 entry, interrupt enable, D0 entry post interrupts
// enabled, then self-managed I/O init. Going down, self-managed I/O suspend comes first, then D0
// exit pre interrupts disabled, interrupt disable, D0 exit and, when the device stops, release
// hardware. Code that waits for an interrupt belongs in the post-enable or pre-disable callback,
// because interrupts are not connected in D0 entry and D0 exit.
typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    EVT_WDF_DEVICE_D0_ENTRY* EvtDeviceD0Entry;
    EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED* EvtDeviceD0EntryPostInterruptsEnabled;
    EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0Exit;
    EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED* EvtDeviceD0ExitPreInterruptsDisabled;
    EVT_WDF_DEVICE_PREPARE_HARDWARE* EvtDevicePrepareHardware;
    EVT_WDF_DEVICE_RELEASE_HARDWARE* EvtDeviceReleaseHardware;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* EvtDeviceSelfManagedIoCleanup;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH* EvtDeviceSelfManagedIoFlush;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT* EvtDeviceSelfManagedIoInit;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND* EvtDeviceSelfManagedIoSuspend;
    // Takes the place of the init callback when the device returns to D0 after a suspend; init
    // runs once, on the first start.
    EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART* EvtDeviceSelfManagedIoRestart;
    EVT_WDF_DEVICE_SURPRISE_REMOVAL* EvtDeviceSurpriseRemoval;
    EVT_WDF_DEVICE_QUERY_REMOVE* EvtDeviceQueryRemove;
    EVT_WDF_DEVICE_QUERY_STOP* EvtDeviceQueryStop;
    EVT_WDF_DEVICE_USAGE_NOTIFICATION* EvtDeviceUsageNotification;
    EVT_WDF_DEVICE_RELATIONS_QUERY* EvtDeviceRelationsQuery;
    EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX* EvtDeviceUsageNotificationEx;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

// Leaves the callbacks null, which means the driver does not take part in those events; just the
// ones it needs are then assigned.
void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks);
// Has to run before WdfDeviceCreate, because the settings are collected in DeviceInit and used up
// there.
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
// Security descriptor of the device in SDDL form; the stand-in enforces it when the device
// interface is opened.
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString);

// Takes the address of the caller's pointer because success consumes the structure and sets that
// pointer to null. DeviceInit settings are therefore finished before this call, while interfaces,
// queues and other children come after it.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device);

typedef struct _WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
    WDF_TRI_STATE AssignedToGuest;
} WDF_DEVICE_STATE, *PWDF_DEVICE_STATE;

// Sets the tri-state fields to WdfUseDefault, so a later WdfDeviceSetDeviceState changes just the
// fields the driver then assigns, for example Failed.
void WDF_DEVICE_STATE_INIT(PWDF_DEVICE_STATE State);
void WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState);

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString);
// Asks the drivers of the device's stack for a table of functions and has it written into the
// caller's structure. Size is the size of that whole structure, not just of its INTERFACE header,
// and both Size and Version must suit the provider.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, const GUID* InterfaceType, PINTERFACE Interface,
                                 USHORT Size, USHORT Version, PVOID InterfaceSpecificData);
// The device's default I/O target: the driver below it.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device);

typedef enum _WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
    IdleCapsInvalid = 0,
    IdleCannotWakeFromS0,
    IdleCanWakeFromS0,
    IdleUsbSelectiveSuspend,
} WDF_POWER_POLICY_S0_IDLE_CAPABILITIES;

typedef enum _WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl,
    IdleAllowUserControl,
} WDF_POWER_POLICY_S0_IDLE_USER_CONTROL;

typedef enum _WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE {
    // Zero is a real choice here, unlike in the two enumerations above, so a zeroed field selects
    // the driver-managed timeout.
    DriverManagedIdleTimeout = 0,
    SystemManagedIdleTimeout,
    SystemManagedIdleTimeoutWithHint,
} WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE;

typedef struct _WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    ULONG Size;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
    DEVICE_POWER_STATE DxState;
    // Counted in milliseconds, unlike the 100 ns units of timer due times and send timeouts.
    ULONG IdleTimeout;
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
    WDF_TRI_STATE Enabled;
    WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
    WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
    WDF_TRI_STATE ExcludeD3Cold;
} WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS, *PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS;

// Sets Size and IdleCaps; the rest as the framework's initializer does (DxState D3, timeout
// default, user control allowed, enabled by default, system-managed timeout).
void WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                                WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps);
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings);

// ---- Memory --------------------------------------------------------------------------------

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                         size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer);
// Wraps memory that the caller already owns. Deleting the object does not free Buffer, so the
// buffer must outlive the memory object and be released by its owner.
NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY* Memory);
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize);

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle,
} WDF_MEMORY_DESCRIPTOR_TYPE;

// Selects a part of a memory object, in bytes: offset 4 with length 8 covers bytes 4 to 11. A null
// Offsets pointer in the descriptor stands for the whole buffer.
typedef struct _WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

typedef struct _WDF_MEMORY_DESCRIPTOR {
    // Tells which member of the union is valid. The two initializers set both together; changing
    // Type by hand would have a buffer address read as a memory handle.
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

// The descriptor just refers to the buffer, so the buffer must stay valid until the send that uses
// it returns. The length is a ULONG, so a size_t length has to fit in 32 bits.
void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG BufferLength);
void WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(PWDF_MEMORY_DESCRIPTOR Descriptor, WDFMEMORY Memory,
                                       PWDFMEMORY_OFFSET Offsets);

// ---- Collection ----------------------------------------------------------------------------

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection);
// The collection takes a reference on the object, so its memory remains while it is listed. The
// framework does not lock collections; if several threads use one, the driver needs its own lock
// around count, get and remove.
NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object);
ULONG WdfCollectionGetCount(WDFCOLLECTION Collection);
WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index);
void WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item);
// Later items move down by one. With three items, removing index 0 turns the old index 1 into
// index 0, so a loop that empties the collection removes index 0 until the count is zero instead
// of counting upward.
void WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index);

// ---- Work item -----------------------------------------------------------------------------

typedef _Function_class_(EVT_WDF_WORKITEM) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_WORKITEM(_In_ WDFWORKITEM WorkItem);
typedef EVT_WDF_WORKITEM* PFN_WDF_WORKITEM;

typedef struct _WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    // When set, the routine is serialized with the parent's callbacks under the parent's
    // synchronization scope. Since a work item runs at passive level, creation fails if that
    // scope's callbacks may run at dispatch level.
    BOOLEAN AutomaticSerialization;
} WDF_WORKITEM_CONFIG, *PWDF_WORKITEM_CONFIG;

void WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG Config, PFN_WDF_WORKITEM EvtWorkItemFunc);
NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                           WDFWORKITEM* WorkItem);
// An item that is still waiting is not queued a second time, so two calls may lead to one run. The
// routine should therefore handle the work that has piled up rather than assume one run per call.
void WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem);
// Waits until a queued or running routine of the work item has finished.
void WdfWorkItemFlush(WDFWORKITEM WorkItem);

// ---- Timer ---------------------------------------------------------------------------------

typedef _Function_class_(EVT_WDF_TIMER) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_TIMER(_In_ WDFTIMER Timer);
typedef EVT_WDF_TIMER* PFN_WDF_TIMER;

typedef struct _WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;  // milliseconds; 0: fires once per start
    BOOLEAN AutomaticSerialization;
    // In milliseconds: how late the timer may fire so that the system can group wakeups.
    ULONG TolerableDelay;
    BOOLEAN UseHighResolutionTimer;
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;

// A one-shot timer (Period 0) with automatic serialization, as the framework's initializer sets.
void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc);
// The attributes must name a parent that is a device or lies below one. With ExecutionLevel
// WdfExecutionLevelPassive the callback runs at passive level; such a timer cannot be periodic.
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer);
// DueTime negative: relative, in 100 ns units; positive: absolute system time in 100 ns units.
// Returns TRUE when the timer was already in the queue (its earlier due time is replaced).
BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
// Takes the timer out of the queue; TRUE when it was in it. With Wait, also waits for a
// callback that is running (not allowed from that callback).
BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
// The usual way for a timer callback to reach its state, since it receives just the timer; the
// parent's context holds the rest.
WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);

// ---- Wait lock -----------------------------------------------------------------------------

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
// A null Timeout waits without limit, and zero tries once. When the time runs out the result is
// STATUS_TIMEOUT, which NT_SUCCESS accepts, so a caller that passes a timeout must compare with
// STATUS_SUCCESS before it touches the protected data. The lock is not recursive: acquiring it
// again on the same thread deadlocks.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout);
void WdfWaitLockRelease(WDFWAITLOCK Lock);

// ---- Hardware resources --------------------------------------------------------------------

// The descriptors and their types are the kernel's (platform/ddk.h).
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
// Index runs from 0 to the count minus one. The raw and translated lists of one device are
// parallel, so the same index describes the same resource in both.
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);

// ---- Interrupt -----------------------------------------------------------------------------

// The service routine's bound is that of a line-based interrupt; an interrupt created with
// PassiveHandling calls the same role at passive level, holding its wait lock.
typedef _Function_class_(EVT_WDF_INTERRUPT_ISR) _IRQL_requires_same_ _IRQL_requires_max_(HIGH_LEVEL)
BOOLEAN EVT_WDF_INTERRUPT_ISR(_In_ WDFINTERRUPT Interrupt, _In_ ULONG MessageID);
// Returns TRUE when its own device raised the interrupt. On a shared line, FALSE lets the system
// ask the next service routine, so the routine has to check its hardware before claiming.
typedef EVT_WDF_INTERRUPT_ISR* PFN_WDF_INTERRUPT_ISR;
typedef _Function_class_(EVT_WDF_INTERRUPT_DPC) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_INTERRUPT_DPC(_In_ WDFINTERRUPT Interrupt, _In_ WDFOBJECT AssociatedObject);
typedef EVT_WDF_INTERRUPT_DPC* PFN_WDF_INTERRUPT_DPC;
typedef _Function_class_(EVT_WDF_INTERRUPT_ENABLE) _IRQL_requires_same_ _IRQL_requires_max_(HIGH_LEVEL)
NTSTATUS EVT_WDF_INTERRUPT_ENABLE(_In_ WDFINTERRUPT Interrupt, _In_ WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_ENABLE* PFN_WDF_INTERRUPT_ENABLE;
typedef _Function_class_(EVT_WDF_INTERRUPT_DISABLE) _IRQL_requires_same_ _IRQL_requires_max_(HIGH_LEVEL)
NTSTATUS EVT_WDF_INTERRUPT_DISABLE(_In_ WDFINTERRUPT Interrupt, _In_ WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_DISABLE* PFN_WDF_INTERRUPT_DISABLE;
typedef _Function_class_(EVT_WDF_INTERRUPT_WORKITEM) _IRQL_requires_same_ _IRQL_requires_max_(PASSIVE_LEVEL)
void EVT_WDF_INTERRUPT_WORKITEM(_In_ WDFINTERRUPT Interrupt, _In_ WDFOBJECT AssociatedObject);
typedef EVT_WDF_INTERRUPT_WORKITEM* PFN_WDF_INTERRUPT_WORKITEM;

typedef struct _WDF_INTERRUPT_CONFIG {
    ULONG Size;
    PVOID SpinLock;
    WDF_TRI_STATE ShareVector;
    BOOLEAN FloatingSave;
    BOOLEAN AutomaticSerialization;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
    PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
    PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
    PFN_WDF_INTERRUPT_WORKITEM EvtInterruptWorkItem;
    // Needed when the interrupt is created in the prepare-hardware callback: both descriptors then
    // come from the same index of the raw and translated lists. They stay null when it is created
    // in the device-add callback, where resources are not yet assigned.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated;
    // Serializes a passive-level service routine, so it goes with PassiveHandling. With null the
    // framework supplies a lock of its own.
    WDFWAITLOCK WaitLock;
    BOOLEAN PassiveHandling;
    WDF_TRI_STATE ReportInactiveOnPowerDown;
    BOOLEAN CanWakeDevice;
} WDF_INTERRUPT_CONFIG, *PWDF_INTERRUPT_CONFIG;

void WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG Config, PFN_WDF_INTERRUPT_ISR EvtInterruptIsr,
                               PFN_WDF_INTERRUPT_DPC EvtInterruptDpc);
NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                            PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt);
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt);
// Returns FALSE when the DPC is already queued, so several interrupts can end in one DPC run. The
// service routine must accumulate what it saw, and the DPC must take the whole of it.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt);

// ---- I/O targets and requests --------------------------------------------------------------

typedef enum _WDF_IO_TARGET_OPEN_TYPE {
    WdfIoTargetOpenUndefined = 0,
    WdfIoTargetOpenUseExistingDevice = 1,
    WdfIoTargetOpenByName = 2,
    WdfIoTargetOpenReopen = 3,
    WdfIoTargetOpenLocalTargetByFile = 4,
} WDF_IO_TARGET_OPEN_TYPE;

typedef struct _WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    WDF_IO_TARGET_OPEN_TYPE Type;
    UNICODE_STRING TargetDeviceName;  // a copy: its buffer stays the caller's
    ULONG DesiredAccess;
    ULONG ShareAccess;
    ULONG FileAttributes;
    ULONG CreateDisposition;
    ULONG CreateOptions;
} WDF_IO_TARGET_OPEN_PARAMS, *PWDF_IO_TARGET_OPEN_PARAMS;

void WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS Params,
                                                 PCUNICODE_STRING TargetDeviceName, ULONG DesiredAccess);

// Makes a target that is still closed; WdfIoTargetOpen must succeed before anything is sent to it.
// The default target from WdfDeviceGetIoTarget needs neither step.
NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget);
NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams);
// The target object survives and can be opened again, while WdfObjectDelete ends it for good.
void WdfIoTargetClose(WDFIOTARGET IoTarget);

// The Timeout field counts just when this bit is set. WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT sets
// the bit along with the value, so assigning Timeout directly is not enough.
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001UL
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002UL

typedef struct _WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout;  // negative: relative, in 100 ns units
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;

void WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS Options, ULONG Flags);
void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS Options, LONGLONG Timeout);
// One millisecond is 10000 units of 100 ns, and the minus sign marks the time as relative: 500 ms
// gives -5000000. The result also suits WdfTimerStart.
inline LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG Time) { return -((LONGLONG)Time * 10000); }

// Blocks the calling thread until the request is completed, so it belongs at passive level, and
// without a timeout it may wait as long as the lower driver takes. With a null Request the
// framework uses one of its own. Check the status before trusting BytesReturned or the output.
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PULONG_PTR BytesReturned);
NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                   PULONG_PTR BytesReturned);
NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PLONGLONG DeviceOffset,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesWritten);

// Such a request belongs to the driver that made it and is released with WdfObjectDelete.
// WdfRequestComplete is for requests received from a queue.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request);
void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
// Information usually tells the sender how many bytes were transferred: 16 for a 16-byte reply.
// After this call the request and the buffers obtained from it must not be touched, so take what
// is still needed beforehand.
void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
// Fails when the buffer is shorter than MinimumRequiredLength, so passing the size of the expected
// structure doubles as the length check. Longer input is accepted, with its real size in Length.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length);
// For buffered I/O controls this is the same memory as the input buffer. Copy the input to a local
// variable before writing the output, or the first write may overwrite fields not yet read.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length);
// Tells the framework that the driver has seen the stop of a request it still holds; the
// request stays the driver's and is completed later by its owner.
void WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue);

// ---- Queue ---------------------------------------------------------------------------------

typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    // Sequential delivers the next request after the previous one is completed or otherwise leaves
    // the driver; parallel delivers them as they arrive, so handlers can overlap. A manual queue
    // calls no request handler, and the driver fetches requests itself.
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
} WDF_IO_QUEUE_DISPATCH_TYPE;

// Suspend or purge may arrive combined with the cancelable bit, as in 0x10000001, so ActionFlags
// is tested with & and not with ==.
#define WdfRequestStopActionSuspend 0x01UL
#define WdfRequestStopActionPurge 0x02UL
#define WdfRequestStopRequestCancelable 0x10000000UL

typedef _Function_class_(EVT_WDF_IO_QUEUE_IO_DEFAULT) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_IO_QUEUE_IO_DEFAULT(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request);
typedef _Function_class_(EVT_WDF_IO_QUEUE_IO_READ) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_IO_QUEUE_IO_READ(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length);
typedef _Function_class_(EVT_WDF_IO_QUEUE_IO_WRITE) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_IO_QUEUE_IO_WRITE(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length);
typedef _Function_class_(EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t OutputBufferLength,
                                        _In_ size_t InputBufferLength, _In_ ULONG IoControlCode);
typedef _Function_class_(EVT_WDF_IO_QUEUE_IO_STOP) _IRQL_requires_same_ _IRQL_requires_max_(DISPATCH_LEVEL)
void EVT_WDF_IO_QUEUE_IO_STOP(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ ULONG ActionFlags);

typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    // While a power-managed queue has requests delivered to the driver, they hold up the device's
    // move out of D0, and new ones wait until it is back in D0.
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    EVT_WDF_IO_QUEUE_IO_DEFAULT* EvtIoDefault;
    EVT_WDF_IO_QUEUE_IO_READ* EvtIoRead;
    EVT_WDF_IO_QUEUE_IO_WRITE* EvtIoWrite;
    EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoDeviceControl;
    EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoInternalDeviceControl;
    // Called for each request the driver still holds when a power-managed queue stops. Unless the
    // request is completed or passed to WdfRequestStopAcknowledge, the framework keeps waiting and
    // the power transition stalls.
    EVT_WDF_IO_QUEUE_IO_STOP* EvtIoStop;
    void* EvtIoResume;
    void* EvtIoCanceledOnQueue;
    // The settings of the dispatch type; only parallel queues have any.
    union {
        struct {
            ULONG NumberOfPresentedRequests;  // (ULONG)-1: no limit
        } Parallel;
    } Settings;
    WDFDRIVER Driver;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

// Marks the queue as the default one, which receives the requests not routed to another queue, and
// for parallel dispatch lifts the limit on presented requests. Assign the handlers afterwards,
// since the call clears the structure.
void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType);
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue);
// Lets a request handler, which is given just the queue and the request, reach the device and
// through it the device context.
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);

// ---- Version -------------------------------------------------------------------------------

// The framework version the driver is built for and binds when it loads. A kit build sets both
// from its project (windows/pdc.vcxproj); the stand-in implements this version.
#ifndef KMDF_VERSION_MAJOR
#define KMDF_VERSION_MAJOR 1
#endif
#ifndef KMDF_VERSION_MINOR
// Guarded separately from the major number, so a build that defines just one of them gets the
// other from here; a project should set both to avoid a mixed version.
#define KMDF_VERSION_MINOR 33
#endif
