// Requests to the ACPI driver below a device: child enumeration and method evaluation.
#pragma once

#include "platform/ntdef.h"

#define IOCTL_ACPI_EVAL_METHOD_EX 0x32C018UL
#define IOCTL_ACPI_ENUM_CHILDREN 0x32C020UL

#define ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE 0x48696541UL   // "AeiH"
#define ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE 0x47696541UL  // "AeiG"
#define ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX 0x41696541UL         // "AeiA"
#define ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE 0x426F6541UL           // "AeoB"

#define ENUM_CHILDREN_MULTILEVEL 0x1UL
#define ACPI_OBJECT_HAS_CHILDREN 0x1UL
#define ACPI_METHOD_ARGUMENT_BUFFER 0x2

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
