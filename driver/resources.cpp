/*
 * Reads the raw and translated resource lists into slots supplied by the caller, then uses the
 * slots to create interrupts and open I2C targets. A connection's ID is saved during parsing and
 * later becomes the path its target is opened by, so parsing comes before opening. The targets
 * have to exist before I2CInitialize, which makes them the parents of its requests. Slots are
 * filled in descriptor order, and a null entry ends the array.
 */
#include "common/trace.h"
#include "driver/driver.h"

#include "resources.tmh"

// The buffer behind every reserve memory object. Nothing reads or writes it; it only has to
// outlive the objects, which a static does.
static UCHAR RequestReserveBuffer[REQUEST_RESERVE_SIZE];

// ---- Resources ---------------------------------------------------------------------------------

void ParseConnectionResources(WDFCMRESLIST ResourcesTranslated, PI2C_TARGET_SLOT* Slots) {
    ULONG count = WdfCmResourceListGetCount(ResourcesTranslated);
    // The cap counts descriptors of every type, so interrupts among them use it up too. It also
    // bounds how many slots the walk can take.
    if (count > CONNECTION_DESCRIPTORS_MAX) count = CONNECTION_DESCRIPTORS_MAX;
    if (count == 0 || Slots == nullptr) return;

    // Every connection resource, whatever its kind, takes the next slot.
    PI2C_TARGET_SLOT* next = Slots;
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = WdfCmResourceListGetDescriptor(ResourcesTranslated, i);
        if (descriptor == nullptr || descriptor->Type != CmResourceTypeConnection) continue;
        PI2C_TARGET_SLOT slot = *next;
        if (slot == nullptr) return;
        ++next;
        ClassifyConnection(slot, descriptor);
    }
}

// Class is tested first because the Type values compared below have a meaning only within the
// serial class; a GPIO connection is recognised whatever its Type.
static ULONG ConnectionKindOf(UCHAR Class, UCHAR Type) {
    if (Class == CM_RESOURCE_CONNECTION_CLASS_GPIO) return CONNECTION_KIND_GPIO;
    if (Class != CM_RESOURCE_CONNECTION_CLASS_SERIAL) return CONNECTION_KIND_OTHER;
    switch (Type) {
    case CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C: return CONNECTION_KIND_I2C;
    case CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI: return CONNECTION_KIND_SPI;
    case CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART: return CONNECTION_KIND_UART;
    default: return CONNECTION_KIND_OTHER;
    }
}

void ClassifyConnection(PI2C_TARGET_SLOT Slot, const CM_PARTIAL_RESOURCE_DESCRIPTOR* Descriptor) {
    ULONG kind = ConnectionKindOf(Descriptor->u.Connection.Class, Descriptor->u.Connection.Type);
    if (kind == CONNECTION_KIND_I2C) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_RESOURCES, "I2C connection, ID low 0x%08X, high 0x%08X",
                    Descriptor->u.Connection.IdLowPart, Descriptor->u.Connection.IdHighPart);
    }
    Slot->ConnectionKind = kind;
    Slot->ConnectionIdLow = Descriptor->u.Connection.IdLowPart;
    Slot->ConnectionIdHigh = Descriptor->u.Connection.IdHighPart;
}

// Pairs each translated interrupt with the raw descriptor at the same index. A failed creation is
// traced but does not stop the walk, and its slot stays used, so later interrupts keep their
// positions. No cap applies here: an array with fewer slots than interrupts needs a null entry at
// its end.
void ParseInterruptResources(WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated, PINTERRUPT_SLOT* Slots) {
    if (Slots == nullptr) return;
    ULONG count = WdfCmResourceListGetCount(ResourcesTranslated);
    ULONG rawCount = WdfCmResourceListGetCount(ResourcesRaw);
    PINTERRUPT_SLOT* next = Slots;
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = WdfCmResourceListGetDescriptor(ResourcesTranslated, i);
        if (translated == nullptr || translated->Type != CmResourceTypeInterrupt) continue;
        // The raw list describes the same resources in the same order; one that is shorter
        // has no raw form of this interrupt.
        if (i >= rawCount) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "interrupt %u has no raw descriptor", (ULONG)i);
            return;
        }
        PCM_PARTIAL_RESOURCE_DESCRIPTOR raw = WdfCmResourceListGetDescriptor(ResourcesRaw, i);
        PINTERRUPT_SLOT slot = *next;
        if (slot == nullptr) return;
        ++next;
        (void)CreateInterrupt(raw, translated, slot);
    }
}

// ---- Interrupt -------------------------------------------------------------------------------

NTSTATUS CreateInterrupt(PCM_PARTIAL_RESOURCE_DESCRIPTOR Raw, PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                         PINTERRUPT_SLOT Slot) {
    // The service routine reads the chip over I2C, which waits: with PassiveHandling it runs at
    // passive level and needs no deferred routine.
    bool passive = Slot->PassiveHandling != 0;
    WDF_INTERRUPT_CONFIG config;
    // A passive interrupt runs the slot's own service routine directly; otherwise
    // EvtInterruptIsrQueueDpc stands in for it and the slot's deferred routine does the work. The
    // initialiser clears the structure, so the field assignments have to follow it.
    WDF_INTERRUPT_CONFIG_INIT(&config, passive ? Slot->EvtInterruptIsr : EvtInterruptIsrQueueDpc,
                              passive ? nullptr : Slot->EvtInterruptDpc);
    config.SpinLock = nullptr;
    config.ShareVector = WdfUseDefault;
    config.FloatingSave = FALSE;
    config.AutomaticSerialization = FALSE;
    config.EvtInterruptEnable = nullptr;
    config.EvtInterruptDisable = nullptr;
    config.EvtInterruptWorkItem = nullptr;
    config.InterruptRaw = Raw;
    config.InterruptTranslated = Translated;
    config.WaitLock = nullptr;
    config.PassiveHandling = Slot->PassiveHandling;
    config.ReportInactiveOnPowerDown = WdfUseDefault;
    config.CanWakeDevice = FALSE;

    NTSTATUS status = WdfInterruptCreate(Slot->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &Slot->InterruptHandle);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "WdfInterruptCreate failed, status 0x%08X", (ULONG)status);
    }
    return status;
}

// Does no more than queue the slot's deferred routine. A second interrupt before that routine
// starts is merged into the one already queued, so one run may have to serve several. TRUE claims
// the interrupt in both cases.
_Use_decl_annotations_
BOOLEAN EvtInterruptIsrQueueDpc(WDFINTERRUPT Interrupt, ULONG MessageID) {
    (void)MessageID;
    if (!WdfInterruptQueueDpcForIsr(Interrupt)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_RESOURCES, "the deferred routine was already queued");
    }
    return TRUE;
}

// ---- I2C targets -------------------------------------------------------------------------------

void BuildResourceHubPath(const I2C_TARGET_SLOT* Slot, PUNICODE_STRING Path) {
    // The function returns no status, so an empty path is what the caller gets if formatting the
    // digits fails.
    Path->Length = 0;
    WCHAR digits[RESOURCE_HUB_DIGITS_CCH] = {};
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 0x1 and low 0x2A give 0x000000010000002A, which is then padded with leading
    // zeros to RESOURCE_HUB_DIGITS.
    ULONGLONG id = ((ULONGLONG)Slot->ConnectionIdHigh << 32) | Slot->ConnectionIdLow;
    if (!NT_SUCCESS(RtlStringCchPrintfW(digits, RESOURCE_HUB_DIGITS_CCH, L"%0*I64x", RESOURCE_HUB_DIGITS, id))) {
        return;
    }
    (void)RtlUnicodeStringPrintf(Path, L"%s%s", RESOURCE_HUB_PREFIX, digits);
}

// Overwrites the slot's IoTarget without closing it, so a target from an earlier call has to go
// through CloseI2cTarget first.
NTSTATUS OpenI2cTarget(PI2C_TARGET_SLOT Slot) {
    WCHAR pathBuffer[RESOURCE_HUB_PATH_CCH] = {};
    UNICODE_STRING path;
    path.Buffer = pathBuffer;
    path.Length = 0;
    path.MaximumLength = (USHORT)sizeof(pathBuffer);
    BuildResourceHubPath(Slot, &path);

    {
        // The path is plain ASCII; the trace takes narrow text.
        CHAR narrow[RESOURCE_HUB_PATH_CCH + 1] = {};
        // Length counts bytes: 40 bytes are 20 characters. The copy never reaches the last element
        // of narrow, whose zero ends the string.
        ULONG chars = path.Length / sizeof(WCHAR);
        for (ULONG i = 0; i < chars && i < RESOURCE_HUB_PATH_CCH; ++i) narrow[i] = (CHAR)path.Buffer[i];
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RESOURCES, "opening I2C target %s", narrow);
    }

    NTSTATUS status = WdfIoTargetCreate(Slot->Device, WDF_NO_OBJECT_ATTRIBUTES, &Slot->IoTarget);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "WdfIoTargetCreate failed, status 0x%08X", (ULONG)status);
        Slot->IoTarget = nullptr;
        return status;
    }

    WDF_IO_TARGET_OPEN_PARAMS params;
    RtlZeroMemory(&params, sizeof(params));
    // Copies the counted string (not its buffer, which stays ours for the call).
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, GENERIC_READ | GENERIC_WRITE);
    params.Size = sizeof(params);
    params.Type = WdfIoTargetOpenByName;
    params.DesiredAccess = GENERIC_READ | GENERIC_WRITE;
    params.ShareAccess = 0;
    params.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    params.CreateDisposition = FILE_OPEN;
    params.CreateOptions = FILE_NON_DIRECTORY_FILE;

    // A target that does not open stays in the slot until CloseI2cTarget deletes it.
    status = WdfIoTargetOpen(Slot->IoTarget, &params);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "WdfIoTargetOpen failed, status 0x%08X", (ULONG)status);
    }
    return status;
}

void CloseI2cTarget(PI2C_TARGET_SLOT Slot) {
    // Covers a slot whose target could not be created and a repeated close; ConnectionKind is then
    // left as it is.
    if (Slot->IoTarget == nullptr) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_RESOURCES, "closing I2C target %p", (void*)Slot->IoTarget);
    WdfIoTargetClose(Slot->IoTarget);
    // Deleting the target takes its child requests along, so their handles in I2cRequests are
    // stale from here until I2CReserveRelease clears them.
    WdfObjectDelete((WDFOBJECT)Slot->IoTarget);
    Slot->IoTarget = nullptr;
    Slot->ConnectionKind = CONNECTION_KIND_NONE;
}

// ---- Request reserve ---------------------------------------------------------------------------

NTSTATUS I2CInitialize(PPORT_CONTEXT Port) {
    // With no parent named, the object would live as long as the driver unless I2CReserveRelease
    // deletes it. Deletion leaves the buffer alone, since the framework did not allocate it.
    NTSTATUS status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, RequestReserveBuffer,
                                                  sizeof(RequestReserveBuffer), &Port->I2cMemory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "WdfMemoryCreatePreallocated failed, status 0x%08X",
                    (ULONG)status);
        Port->I2cMemory = nullptr;
        return status;
    }

    // Every target needs its IoTarget by now. A failure returns at once and keeps what exists: if
    // row 1, target 0 fails, row 0 is complete, that entry is null and later ones are untouched.
    for (ULONG row = 0; row < I2C_REQUEST_ROWS; ++row) {
        for (ULONG t = 0; t < I2C_TARGET_COUNT; ++t) {
            // Each request is a child of its target and goes away when the target is deleted.
            WDF_OBJECT_ATTRIBUTES attributes;
            WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
            attributes.ParentObject = (WDFOBJECT)Port->Targets[t].IoTarget;
            status = WdfRequestCreate(&attributes, Port->Targets[t].IoTarget, &Port->I2cRequests[row][t]);
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "WdfRequestCreate failed (row %u, target %u), status 0x%08X",
                            (ULONG)row, (ULONG)t, (ULONG)status);
                Port->I2cRequests[row][t] = nullptr;
                return status;
            }
        }
    }
    return status;
}

// Deletes the memory object but not the requests, which belong to their targets. It also cleans up
// after an I2CInitialize that failed partway.
void I2CReserveRelease(PPORT_CONTEXT Port) {
    if (Port->I2cMemory != nullptr) {
        WdfObjectDelete((WDFOBJECT)Port->I2cMemory);
        Port->I2cMemory = nullptr;
    }
    RtlZeroMemory(Port->I2cRequests, sizeof(Port->I2cRequests));
}
