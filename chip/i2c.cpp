/*
 * Turns register reads and writes into synchronous I2C transfers on one of a port's open
 * connections. The register and block operations look up the current device context, pick the
 * port's connection table, and hand the work to the two transfer routines, which check their
 * arguments, send the request with a timeout and compare the byte count. The outcome ends up in
 * the LinkError of the port whose table was used, where the next operation through that port
 * overwrites it. Callers hold the chip lock throughout, so that this flag and the transfers of one
 * sequence stay together.
 */
#include "chip/chip.h"
#include "common/trace.h"
#include "platform/spb.h"

#include "i2c.tmh"

// Both transfers keep everything they need in their own frame: the data buffer, the transfer
// list, the memory descriptor and the send options. The framework supplies the request, so a
// transfer allocates nothing and can run on any passive-level thread.

static void InitSendOptions(PWDF_REQUEST_SEND_OPTIONS Options) {
    // The initialization clears the structure, so it has to come before the timeout is set. The
    // timeout bounds how long a silent bus can block the calling thread, which holds the chip lock
    // meanwhile.
    WDF_REQUEST_SEND_OPTIONS_INIT(Options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(Options, WDF_REL_TIMEOUT_IN_MS(I2C_TIMEOUT_MS));
}

// Buffer is filled only after both the status and the byte count have been checked, so on failure
// the caller's bytes stay as they were.
_Use_decl_annotations_
NTSTATUS I2cRead(I2C_TARGET_SLOT* Targets, UCHAR Target, UCHAR Register, PUCHAR Buffer, ULONG Count) {
    if (Count == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cRead: empty read of target %u register 0x%02x",
                    (ULONG)Target, (ULONG)Register);
        return STATUS_INVALID_PARAMETER;
    }
    if (Count > I2C_BUFFER_SIZE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cRead: %u bytes asked, the limit is %u", Count,
                    (ULONG)I2C_BUFFER_SIZE);
        return STATUS_INVALID_PARAMETER;
    }
    // The range test comes first because it guards the array index in the second test.
    if (Target >= I2C_TARGET_COUNT || Targets[Target].IoTarget == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cRead: target %u is out of range or not open",
                    (ULONG)Target);
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR registerByte = Register;
    UCHAR data[I2C_BUFFER_SIZE];

    // One combined transaction: the register address out, then a repeated start and the bytes in.
    SPB_TRANSFER_LIST_AND_ENTRIES(2) sequence;
    SPB_TRANSFER_LIST_INIT(&sequence.List, 2);
    sequence.List.Transfers[0] =
        SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionToDevice, 0, &registerByte, 1);
    // MoreEntries continues the list's one-element Transfers array, so this is the second entry of
    // the sequence.
    sequence.MoreEntries[0] = SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SpbTransferDirectionFromDevice, 0, data, Count);

    WDF_MEMORY_DESCRIPTOR input;
    // Only the transfer list is passed as input. The bytes read arrive through the pointer to data
    // inside it, which is why the call below has no output descriptor.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, &sequence, sizeof(sequence));
    WDF_REQUEST_SEND_OPTIONS options;
    InitSendOptions(&options);

    ULONG_PTR transferred = 0;
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(Targets[Target].IoTarget, nullptr,
                                                        IOCTL_SPB_EXECUTE_SEQUENCE, &input, nullptr, &options,
                                                        &transferred);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cRead: target %u register 0x%02x failed, status 0x%08x",
                    (ULONG)Target, (ULONG)Register, (ULONG)status);
        return status;
    }
    // The bus driver counts the register byte together with the bytes read.
    if (transferred != (ULONG_PTR)Count + 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cRead: expected %u bytes, %u moved", Count + 1,
                    (ULONG)transferred);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = data[i];
    return status;
}

// Register and data go out as one write: setting register 0x1A to 0x05 sends the two bytes 0x1A,
// 0x05.
_Use_decl_annotations_
NTSTATUS I2cWrite(I2C_TARGET_SLOT* Targets, UCHAR Target, UCHAR Register, const UCHAR* Data, ULONG Length) {
    if (Target >= I2C_TARGET_COUNT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cWrite: target %u out of range", (ULONG)Target);
        return STATUS_INVALID_PARAMETER;
    }
    if (Length == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cWrite: empty write of target %u register 0x%02x",
                    (ULONG)Target, (ULONG)Register);
        return STATUS_INVALID_PARAMETER;
    }
    // The register byte travels in the same buffer, so at most 255 data bytes fit.
    if (Length >= I2C_BUFFER_SIZE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cWrite: %u data bytes plus the register exceed %u",
                    Length, (ULONG)I2C_BUFFER_SIZE);
        return STATUS_INVALID_PARAMETER;
    }
    if (Targets[Target].IoTarget == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR data[I2C_BUFFER_SIZE];
    data[0] = Register;
    for (ULONG i = 0; i < Length; ++i) data[i + 1] = Data[i];

    WDF_MEMORY_DESCRIPTOR input;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, data, Length + 1);
    WDF_REQUEST_SEND_OPTIONS options;
    InitSendOptions(&options);

    ULONG_PTR written = 0;
    NTSTATUS status =
        WdfIoTargetSendWriteSynchronously(Targets[Target].IoTarget, nullptr, &input, nullptr, &options, &written);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cWrite: target %u register 0x%02x failed, status 0x%08x",
                    (ULONG)Target, (ULONG)Register, (ULONG)status);
        return status;
    }
    // A successful status can still come with a short count, which is treated as a failure.
    if (written != (ULONG_PTR)Length + 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RESOURCES, "I2cWrite: expected %u bytes, %u written", Length + 1,
                    (ULONG)written);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return status;
}

// The register operations report no status: callers run long sequences and look at LinkError
// where they must tell a failed transfer from a register value.

_Use_decl_annotations_
UCHAR ReadRegister(UCHAR Port, UCHAR Register, UCHAR Target) {
    // Port selects the connection table and the LinkError, Target the connection within it.
    // PortStatusChange reads port 1's status with Port 0 and Target 1, so the result is found in
    // port 0's LinkError.
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr || Port >= PORT_COUNT) {
        return 0xFF;
    }
    PPORT_CONTEXT port = &context->Port[Port];
    UCHAR value = 0;
    if (NT_SUCCESS(I2cRead(port->Targets, Target, Register, &value, 1))) {
        port->LinkError = 0;
        return value;
    }
    // 0xFF can also be a genuine register value; only LinkError tells the two apart. The early
    // return above leaves LinkError untouched.
    port->LinkError = 1;
    return 0xFF;
}

_Use_decl_annotations_
void WriteRegister(UCHAR Port, UCHAR Register, UCHAR Value, UCHAR Target) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr || Port >= PORT_COUNT) {
        return;
    }
    PPORT_CONTEXT port = &context->Port[Port];
    port->LinkError = NT_SUCCESS(I2cWrite(port->Targets, Target, Register, &Value, 1)) ? 0 : 1;
}

// Returns Count on success and 0 on failure. A Count of 0 is refused by I2cRead and so also sets
// LinkError.
_Use_decl_annotations_
UCHAR ReadBlock(UCHAR Port, UCHAR Register, UCHAR Count, PUCHAR Buffer, UCHAR Target) {
    // Callers that ignore the result still see an empty record rather than stale data.
    Buffer[0] = 0;
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr || Port >= PORT_COUNT) {
        return 0;
    }
    PPORT_CONTEXT port = &context->Port[Port];
    if (NT_SUCCESS(I2cRead(port->Targets, Target, Register, Buffer, Count))) {
        port->LinkError = 0;
        return Count;
    }
    port->LinkError = 1;
    return 0;
}

// The largest Count, 255, just fits the transfer buffer beside the register byte.
_Use_decl_annotations_
UCHAR WriteBlock(UCHAR Port, UCHAR Register, UCHAR Count, const UCHAR* Data, UCHAR Target) {
    PDEVICE_CONTEXT context = GetCurrentContext();
    if (context == nullptr || Port >= PORT_COUNT) {
        return 0;
    }
    PPORT_CONTEXT port = &context->Port[Port];
    if (NT_SUCCESS(I2cWrite(port->Targets, Target, Register, Data, Count))) {
        port->LinkError = 0;
        return Count;
    }
    port->LinkError = 1;
    return 0;
}

_Use_decl_annotations_
void DelayMilliseconds(USHORT Milliseconds) {
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in units of 100 ns: 5 ms becomes -50000.
    interval.QuadPart = -(LONGLONG)Milliseconds * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
