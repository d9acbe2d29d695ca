// Requests to the ACPI driver below a device: child enumeration and method evaluation (the
// kernel/DDK layer, for the Linux build).
#pragma once

#include "platform/ntdef.h"

// The request codes, signatures and flags are in platform/ddkvalues.h.

#pragma pack(push, 1)
typedef struct _ACPI_ENUM_CHILDREN_INPUT_BUFFER {
    ULONG Signature;
    ULONG Flags;
    ULONG NameLength;
    CHAR Name[4];
} ACPI_ENUM_CHILDREN_INPUT_BUFFER;

typedef struct _ACPI_ENUM_CHILD {
    ULONG Flags;
    ULONG NameLength;  // including the terminating zero
    CHAR Name[1];
} ACPI_ENUM_CHILD;

typedef struct _ACPI_ENUM_CHILDREN_OUTPUT_BUFFER {
    ULONG Signature;
    ULONG NumberOfChildren;  // with STATUS_BUFFER_OVERFLOW: the size in bytes needed
    ACPI_ENUM_CHILD Children[1];
} ACPI_ENUM_CHILDREN_OUTPUT_BUFFER;

typedef struct _ACPI_EVAL_INPUT_BUFFER_EX {
    ULONG Signature;
    CHAR MethodName[256];
} ACPI_EVAL_INPUT_BUFFER_EX;

typedef struct _ACPI_METHOD_ARGUMENT {
    USHORT Type;
    USHORT DataLength;
    UCHAR Data[4];
} ACPI_METHOD_ARGUMENT;

typedef struct _ACPI_EVAL_OUTPUT_BUFFER {
    ULONG Signature;
    ULONG Length;
    ULONG Count;
    ACPI_METHOD_ARGUMENT Argument[1];
} ACPI_EVAL_OUTPUT_BUFFER;
#pragma pack(pop)

static_assert(sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER) == 16, "enumeration input is 16 bytes");
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_EX) == 260, "evaluation input is 260 bytes");
