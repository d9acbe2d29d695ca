/*
 * Finds the device's Type-C connectors through the ACPI driver and prepares the port slots and the
 * work item that the later start steps use. PortsInitialize drives it: AcpiEnumChildren fetches
 * the list of child nodes, DiscoverConnectors walks that list, and AcpiEvaluatePld reads each
 * candidate's _PLD, whose group token and position form the connector ID. The results are shared
 * through the device context, as records in Connectors and their number in ConnectorCount, which
 * ConnectorsInitialize later compares with each other. The ACPI requests are sent synchronously,
 * so this code has to run at passive level.
 */
#include "common/debug.h"
#include "common/trace.h"
#include "platform/ddk.h"
#include "ucm/connector.h"

#include "acpi.tmh"

// Answers of the ACPI driver are read byte by byte: entries follow each other without
// alignment.
static ULONG ReadUlong(const UCHAR* Bytes) {
    // The lowest byte comes first: 2C 91 01 00 reads as 0x0001912C. Each byte is widened to ULONG
    // before its shift, so a top byte of 0x80 or more never lands in the sign bit of an int.
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

// Both bytes are promoted to int before the shift, so nothing is lost until the cast: 14 00 reads
// as 20.
static USHORT ReadUshort(const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }

// Gives a zeroed nonpaged buffer. The device is its parent, so a forgotten buffer goes with the
// device at the latest, but callers delete theirs as soon as they are done, because a device can
// live for a long time. On failure *Memory is null and *Buffer must not be used.
static NTSTATUS CreateDeviceMemory(WDFDEVICE Device, size_t Size, WDFMEMORY* Memory, PVOID* Buffer) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)Device;
    NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, Size, Memory, Buffer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI, "WdfMemoryCreate of %zu bytes failed, status 0x%08X", Size,
                    (ULONG)status);
        *Memory = nullptr;
        return status;
    }
    // WdfMemoryCreate does not clear the buffer, and the callers read fixed offsets of it even
    // when the ACPI driver wrote fewer bytes.
    RtlZeroMemory(*Buffer, Size);
    return status;
}

// Asks with a small buffer first and, when the driver answers with an overflow, asks again with
// the size that answer names. If it wants 300 bytes after the 20-byte attempt, the second attempt
// allocates 300. The outputs stay null and 0 unless an answer passed the checks, so a caller has
// something to delete only on success.
NTSTATUS AcpiEnumChildren(WDFDEVICE Device, WDFMEMORY* Output, size_t* Returned) {
    *Output = nullptr;
    *Returned = 0;

    WDFMEMORY inputMemory = nullptr;
    PVOID inputBuffer = nullptr;
    NTSTATUS status = CreateDeviceMemory(Device, sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER), &inputMemory, &inputBuffer);
    if (!NT_SUCCESS(status)) return status;
    ACPI_ENUM_CHILDREN_INPUT_BUFFER* input = (ACPI_ENUM_CHILDREN_INPUT_BUFFER*)inputBuffer;
    input->Signature = ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE;
    // Only direct children are asked for, and no name goes with the request, hence the zero
    // length.
    input->Flags = ENUM_CHILDREN_IMMEDIATE_ONLY;
    input->NameLength = 0;

    WDFIOTARGET target = WdfDeviceGetIoTarget(Device);
    WDFMEMORY outputMemory = nullptr;
    ULONG size = ACPI_ENUM_FIRST_OUTPUT_SIZE;
    for (;;) {
        // Reached when an overflow answer named a need of 0. STATUS_BUFFER_OVERFLOW is a warning
        // code, which NT_SUCCESS does not count as success, so the caller sees a failure.
        if (size == 0) break;  // the previous attempt's STATUS_BUFFER_OVERFLOW stands

        PVOID outputBuffer = nullptr;
        status = CreateDeviceMemory(Device, size, &outputMemory, &outputBuffer);
        if (!NT_SUCCESS(status)) break;

        WDF_MEMORY_DESCRIPTOR inputDescriptor;
        WDF_MEMORY_DESCRIPTOR outputDescriptor;
        WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&inputDescriptor, inputMemory, nullptr);
        WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&outputDescriptor, outputMemory, nullptr);
        ULONG_PTR returned = 0;
        status = WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_ACPI_ENUM_CHILDREN, &inputDescriptor,
                                                   &outputDescriptor, nullptr, &returned);
        const UCHAR* answer = (const UCHAR*)outputBuffer;

        // This test has to come before the general failure test, which would also match
        // STATUS_BUFFER_OVERFLOW and end the loop without a retry.
        if (status == STATUS_BUFFER_OVERFLOW) {
            if (ReadUlong(answer) != ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI, "enumeration overflow answer has signature 0x%08X",
                            ReadUlong(answer));
                status = STATUS_ACPI_INVALID_DATA;
                break;
            }
            // An overflow answer carries the signature at byte 0 and the needed size at byte 4.
            // Both lie inside even the first 20-byte buffer.
            ULONG needed = ReadUlong(answer + 4);
            // The small buffer is released before the next attempt, and the handle is cleared so
            // that the cleanup after the loop cannot delete it a second time.
            WdfObjectDelete((WDFOBJECT)outputMemory);
            outputMemory = nullptr;
            // A need that does not grow would ask for the same answer forever; one beyond any
            // real namespace is not believed either.
            if (needed != 0 && (needed <= size || needed > ACPI_ENUM_OUTPUT_SIZE_MAX)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI,
                            "enumeration asks for %u bytes after a %u-byte attempt; giving up", (ULONG)needed,
                            (ULONG)size);
                status = STATUS_ACPI_INVALID_DATA;
                break;
            }
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ACPI, "enumeration needs %u bytes", (ULONG)needed);
            // Each retry is larger than the last and at most ACPI_ENUM_OUTPUT_SIZE_MAX, which is
            // what makes the loop end.
            size = needed;
            continue;
        }

        if (!NT_SUCCESS(status)) {
            DebugText("IOCTL_ACPI_ENUM_CHILDREN failed, status = 0x%x\r\n", (ULONG)status);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI, "IOCTL_ACPI_ENUM_CHILDREN failed, status 0x%08X", (ULONG)status);
            break;
        }

        // The returned count is capped at the allocation, so the later walk stays inside the
        // buffer whatever the driver reports.
        size_t valid = returned < size ? (size_t)returned : (size_t)size;
        // Eight bytes hold the signature and the child count, the least a caller reads. A count of
        // 0 is refused, so PortsInitialize can rely on at least one entry.
        if (valid < 8 || ReadUlong(answer) != ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE || ReadUlong(answer + 4) < 1) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI,
                        "enumeration answer not usable: %zu bytes, signature 0x%08X, %u children", valid,
                        ReadUlong(answer), (ULONG)ReadUlong(answer + 4));
            status = STATUS_ACPI_INVALID_DATA;
            break;
        }

        *Output = outputMemory;
        *Returned = valid;
        // Ownership has passed to the caller; without this the cleanup below would delete the
        // memory just handed out.
        outputMemory = nullptr;
        break;
    }

    WdfObjectDelete((WDFOBJECT)inputMemory);
    // Still set only when an attempt failed after its buffer was allocated.
    if (outputMemory != nullptr) WdfObjectDelete((WDFOBJECT)outputMemory);
    return status;
}

// Builds the method's path from the child's name, evaluates it and checks the answer's header
// before copying. Pld is written only on success, and ChildName must end in a zero, which
// DiscoverConnectors checks before it calls.
NTSTATUS AcpiEvaluatePld(WDFDEVICE Device, PCSTR ChildName, PUCHAR Pld) {
    ACPI_EVAL_INPUT_BUFFER_EX input;
    RtlZeroMemory(&input, sizeof(input));
    input.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX;
    // The suffix takes five characters and the terminating zero one, so a child name of up to 250
    // characters fits in the 256.
    NTSTATUS status = RtlStringCchPrintfA(input.MethodName, ACPI_METHOD_NAME_CCH, "%s._PLD", ChildName);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI, "method name for %.32s... does not fit", ChildName);
        return STATUS_BUFFER_OVERFLOW;
    }

    WDFMEMORY outputMemory = nullptr;
    PVOID outputBuffer = nullptr;
    status = CreateDeviceMemory(Device, ACPI_EVAL_OUTPUT_SIZE, &outputMemory, &outputBuffer);
    if (!NT_SUCCESS(status)) return status;

    WDF_MEMORY_DESCRIPTOR inputDescriptor;
    WDF_MEMORY_DESCRIPTOR outputDescriptor;
    // The input can live on the stack because the request is synchronous: it is finished before
    // this function returns.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&inputDescriptor, &input, (ULONG)sizeof(input));
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&outputDescriptor, outputMemory, nullptr);
    // The number of bytes written is not asked for, so the header checks below alone decide
    // whether the answer is usable.
    status = WdfIoTargetSendInternalIoctlSynchronously(WdfDeviceGetIoTarget(Device), nullptr,
                                                       IOCTL_ACPI_EVAL_METHOD_EX, &inputDescriptor, &outputDescriptor,
                                                       nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI, "evaluating %s failed, status 0x%08X", input.MethodName,
                    (ULONG)status);
    } else {
        // The buffer was zeroed, so a short answer fails the checks below.
        const UCHAR* answer = (const UCHAR*)outputBuffer;
        // The header has the signature at byte 0 and the argument count at byte 8. The first
        // argument follows with its type at byte 12, its data length at byte 14 and its data from
        // byte 16.
        ULONG signature = ReadUlong(answer);
        ULONG count = ReadUlong(answer + 8);
        USHORT type = ReadUshort(answer + 12);
        USHORT dataLength = ReadUshort(answer + 14);
        if (signature != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE || count < 1 || type != ACPI_METHOD_ARGUMENT_BUFFER ||
            dataLength < ACPI_PLD_SIZE) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ACPI,
                        "%s answer not usable: signature 0x%08X, count %u, type %u, length %u", input.MethodName,
                        signature, (ULONG)count, (unsigned)type, (unsigned)dataLength);
            status = STATUS_ACPI_INVALID_DATA;
        } else {
            // The copy ends at byte 36, well inside the 1036-byte buffer. A longer _PLD is cut to
            // its first 20 bytes, which include the word that holds the group fields.
            RtlCopyMemory(Pld, answer + 16, ACPI_PLD_SIZE);
        }
    }

    WdfObjectDelete((WDFOBJECT)outputMemory);
    return status;
}

// Group token: bits 79..86 of the buffer; group position: bits 87..94. In the word at byte 8
// these are bits 15..22 and 23..30.
UCHAR PldGroupToken(const UCHAR* Pld) { return (UCHAR)((ReadUlong(Pld + 8) >> 15) & 0xFF); }
// A word of 0x01008000 gives token 1 (shifted by 15) and position 2 (shifted by 23). The mask
// drops the neighbouring bits, here bit 31.
UCHAR PldGroupPosition(const UCHAR* Pld) { return (UCHAR)((ReadUlong(Pld + 8) >> 23) & 0xFF); }

// Writes only the fields named here, so the caller clears the port context first; clearing it
// afterwards would wipe the device handles and the interrupt settings.
NTSTATUS PortPrepareSlots(WDFDEVICE Device, PPORT_CONTEXT Port) {
    for (I2C_TARGET_SLOT& slot : Port->Targets) slot.Device = Device;
    // The chip is read over I2C from the service routine, so it runs at passive level.
    Port->Interrupt.EvtInterruptIsr = EvtInterruptIsrPassive;
    Port->Interrupt.Device = Device;
    Port->Interrupt.PassiveHandling = 1;
    Port->PortMode = PORT_MODE_DEFAULT;
    return STATUS_SUCCESS;
}

// Walks entries 1 to count - 1 of the enumeration answer (the first entry is the device node
// itself) and creates a record for each child with a usable _PLD. The walk stays inside the
// bytes the ACPI driver returned: an entry or a name that runs past them ends it with the
// records found so far, while an entry whose name has no terminating zero is skipped.
static NTSTATUS DiscoverConnectors(PDEVICE_CONTEXT Context, const UCHAR* Answer, size_t Valid, ULONG Count) {
    // Skips the signature and the count; the first entry starts at byte 8.
    size_t offset = 8;
    for (ULONG i = 0; i < Count; ++i) {
        // The subtraction cannot wrap: AcpiEnumChildren accepts no answer below 8 bytes, and
        // offset moves on only after the entry was found to fit.
        if (Valid - offset < 8) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PORTS, "entry %u of %u lies past the %zu answer bytes",
                        (ULONG)i, (ULONG)Count, Valid);
            return STATUS_SUCCESS;
        }
        ULONG flags = ReadUlong(Answer + offset);
        ULONG nameLength = ReadUlong(Answer + offset + 4);
        const UCHAR* name = Answer + offset + 8;
        // A name may end exactly at the last byte. With 40 valid bytes and offset 8, a length of
        // 24 passes and moves offset to 40, while 25 ends the walk.
        if ((ULONGLONG)nameLength > Valid - offset - 8) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PORTS, "name of entry %u (%u bytes) runs past the answer",
                        (ULONG)i, (ULONG)nameLength);
            return STATUS_SUCCESS;
        }
        // Moves on before any of the skips below, so that a skipped entry does not hold up the
        // walk.
        offset += 8 + (size_t)nameLength;
        if (i == 0) continue;

        // A _PLD is itself an object below its node, so a child without objects of its own cannot
        // have one.
        if ((flags & ACPI_OBJECT_HAS_CHILDREN) == 0) continue;

        // The entry lies inside the answer, so the next one is still found: a bad name costs
        // only its own entry.
        if (nameLength == 0 || memchr(name, 0, nameLength) == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PORTS, "name of entry %u has no terminating zero; entry skipped",
                        (ULONG)i);
            continue;
        }
        PCSTR childName = (PCSTR)name;

        UCHAR pld[ACPI_PLD_SIZE];
        // A child whose _PLD is missing or unusable is not an error for the device; it gets no
        // record and takes no port index.
        if (!NT_SUCCESS(AcpiEvaluatePld(Context->Device, childName, pld))) continue;

        UCHAR token = PldGroupToken(pld);
        UCHAR position = PldGroupPosition(pld);
        DebugText("Found connector %s with token = 0x%x, position = 0x%x\r\n", childName, (unsigned)token,
                  (unsigned)position);
        // Token 1 and position 2 give ID 0x102. Both are 8 bits wide, so they never overlap.
        ULONGLONG id = ((ULONGLONG)token << 8) | position;
        DebugText("Found connector %s with ID 0x%I64x\r\n", childName, id);

        // The order of creation fixes the port numbers: the first child with a usable _PLD becomes
        // port 0.
        PCONNECTOR_RECORD record = ConnectorRecordCreate(Context);
        if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        record->ConnectorId = id;
    }
    return STATUS_SUCCESS;
}

// The collection has to come first because ConnectorRecordCreate adds to it, and the count is set
// only once the records exist.
NTSTATUS PortsInitialize(PDEVICE_CONTEXT Context) {
    if (Context == nullptr) return STATUS_UNSUCCESSFUL;
    WDFDEVICE device = Context->Device;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)device;
    NTSTATUS status = WdfCollectionCreate(&attributes, &Context->Connectors);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PORTS, "WdfCollectionCreate failed, status 0x%08X", (ULONG)status);
        Context->Connectors = nullptr;
        return status;
    }

    WDFMEMORY answerMemory = nullptr;
    size_t valid = 0;
    status = AcpiEnumChildren(device, &answerMemory, &valid);
    if (!NT_SUCCESS(status)) return status;
    const UCHAR* answer = (const UCHAR*)WdfMemoryGetBuffer(answerMemory, nullptr);
    ULONG children = ReadUlong(answer + 4);
    DebugText("children count = %d\n", (int)children);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PORTS, "%u ACPI entries in %zu bytes", (ULONG)children, valid);

    // The device node counts as an entry, so 1 means that it has no children. One connector with
    // ID 0 is then assumed, without any _PLD.
    if (children == 1) {
        WdfObjectDelete((WDFOBJECT)answerMemory);
        PCONNECTOR_RECORD record = ConnectorRecordCreate(Context);
        if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        record->ConnectorId = 0;
        record->Index = 1;
        RtlZeroMemory(&Context->Port[0], sizeof(Context->Port[0]));
        PortPrepareSlots(device, &Context->Port[0]);
        // The count agrees with the one record, so the connector is created; no work item is
        // made, and the start fails at the first target open since no resource is taken.
        Context->ConnectorCount = 1;
        return status;
    }

    status = DiscoverConnectors(Context, answer, valid, children);
    // Deleted before the status is looked at, so the failure path frees it too. The records keep
    // only the ID and no pointer into the answer.
    WdfObjectDelete((WDFOBJECT)answerMemory);
    if (!NT_SUCCESS(status)) return status;

    // Can be 0 when no child had a usable _PLD; ConnectorsInitialize then succeeds without
    // creating anything.
    Context->ConnectorCount = (UCHAR)(WdfCollectionGetCount(Context->Connectors) & 0xFF);

    // Clearing comes before the mode and slots are written, so nothing of an earlier start remains
    // in either port.
    RtlZeroMemory(&Context->Port[0], sizeof(Context->Port[0]));
    RtlZeroMemory(&Context->Port[1], sizeof(Context->Port[1]));
    Context->Port[1].PortMode = PORT_MODE_DEFAULT;
    PortPrepareSlots(device, &Context->Port[0]);

    // A work item of an earlier start of this device is finished (release-hardware waited for
    // it); one work item per device is enough.
    if (Context->WorkItem != nullptr) {
        WdfObjectDelete((WDFOBJECT)Context->WorkItem);
        Context->WorkItem = nullptr;
    }

    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, EvtWorkItemD0);
    config.AutomaticSerialization = TRUE;
    // The macro resets the whole structure that the collection used, so the parent has to be set
    // again.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKITEM_CONTEXT);
    attributes.ParentObject = (WDFOBJECT)device;
    status = WdfWorkItemCreate(&config, &attributes, &Context->WorkItem);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PORTS, "WdfWorkItemCreate failed, status 0x%08X", (ULONG)status);
        Context->WorkItem = nullptr;
        return status;
    }

    // The callback is handed only the work item, so the device is left in the item's context for
    // it to find.
    PWORKITEM_CONTEXT workItemContext = WdfObjectGetTypedContext(Context->WorkItem, WORKITEM_CONTEXT);
    if (workItemContext != nullptr) workItemContext->Device = device;
    return STATUS_SUCCESS;
}
