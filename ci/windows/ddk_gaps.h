// What Debian's mingw-w64 DDK headers lack of the kernel API the driver uses, with the values
// the kernel documents. These are gaps of that package; a Windows Driver Kit has them all.
// The rest of the driver's kernel needs come from ntddk.h, wdm.h, ntstrsafe.h and acpiioct.h.
#pragma once

// CM_PARTIAL_RESOURCE_DESCRIPTOR.u.Connection (wdm.h, Windows 8 and later): the connection
// descriptor of GPIO and serial-bus resources. mingw's union has no such member, and a member
// cannot be added to a union after its definition, so one is spliced in while wdm.h defines
// the union: the member after DevicePrivate.
#define DevicePrivate \
    DevicePrivate;    \
    struct {          \
        UCHAR Class;  \
        UCHAR Type;   \
        UCHAR Reserved1; \
        UCHAR Reserved2; \
        ULONG IdLowPart; \
        ULONG IdHighPart; \
    } Connection
#include <ntddk.h>
#undef DevicePrivate
#include <ntstrsafe.h>
#include <acpiioct.h>

// wdm.h: the resource type of connection descriptors.
#define CmResourceTypeConnection 132

// wdm.h: the classes and types of connection descriptors.
#define CM_RESOURCE_CONNECTION_CLASS_GPIO 0x01
#define CM_RESOURCE_CONNECTION_CLASS_SERIAL 0x02
#define CM_RESOURCE_CONNECTION_TYPE_GPIO_IO 0x02
#define CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C 0x01
#define CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI 0x02
#define CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART 0x03

// ntstrsafe.h: formatting into a counted string (mingw has only the character-array forms).
extern "C" NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, ...);

// wdm.h (Windows 8 and later): single atomic accesses without or with ordering.
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) { return *Source; }
FORCEINLINE VOID WriteNoFence(LONG volatile* Destination, LONG Value) { *Destination = Value; }
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    LONG value = *Source;
    _ReadWriteBarrier();
    return value;
}
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value) {
    _ReadWriteBarrier();
    *Destination = Value;
}
FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile* Source) { return *Source; }
FORCEINLINE VOID WriteUCharNoFence(UCHAR volatile* Destination, UCHAR Value) { *Destination = Value; }
FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* Source) {
    PVOID value = *Source;
    _ReadWriteBarrier();
    return value;
}
FORCEINLINE VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value) {
    _ReadWriteBarrier();
    *Destination = Value;
}

// spb.h and reshub.h are not in the package at all: the framework layer's own declarations
// (platform/spb.h, and the resource-hub path the driver builds in driver/resources.cpp) stand
// for them, so the check holds the driver against those and not against the kit's.
