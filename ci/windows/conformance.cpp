// Holds the stand-in's kernel/DDK layer to the kit's: every constant of platform/ddkvalues.h
// has the kit's value, every routine of platform/kecalls.h the kit's signature, and the buffers
// the driver sizes or reads by field have the layout the stand-in asserts for its own. The
// constants come first, captured under a namespace by the generated ours_values.h before any
// kit header is seen; the kit's own definitions are then compared with them.
#include "ours_values.h"

#include "prelude.h"

#include "ours_checks.h"

// The stand-in's routine declarations, over the kit's type names. On x64 the kit's
// KeQueryInterruptTime is a function-like macro reading the shared user data page, which would
// swallow the routine's declaration; it is set aside while the stand-in's is read.
#pragma push_macro("KeQueryInterruptTime")
#undef KeQueryInterruptTime
namespace ours {
#include "platform/kecalls.h"
}
#pragma pop_macro("KeQueryInterruptTime")

#define SAME_SIGNATURE(Routine) \
    static_assert(__is_same(decltype(ours::Routine), decltype(::Routine)), #Routine ": not the kit's signature")

SAME_SIGNATURE(KeDelayExecutionThread);
SAME_SIGNATURE(ExInitializeFastMutex);
SAME_SIGNATURE(ExAcquireFastMutex);
SAME_SIGNATURE(ExReleaseFastMutex);
SAME_SIGNATURE(KeInitializeSpinLock);
SAME_SIGNATURE(KeReleaseSpinLock);
SAME_SIGNATURE(KeInitializeMutex);
SAME_SIGNATURE(KeWaitForSingleObject);
SAME_SIGNATURE(KeReleaseMutex);
SAME_SIGNATURE(DbgPrint);
SAME_SIGNATURE(RtlStringCchPrintfA);
SAME_SIGNATURE(RtlStringCbPrintfA);
SAME_SIGNATURE(RtlStringCchPrintfW);
SAME_SIGNATURE(RtlStringCbVPrintfA);
SAME_SIGNATURE(RtlUnicodeStringPrintf);

// The interrupt time: the stand-in's routine takes nothing and gives what the kit's macro reads.
template <class T>
struct ValueOf {
    typedef T Type;
};
template <class T>
struct ValueOf<volatile T&> {
    typedef T Type;
};
static_assert(__is_same(decltype(ours::KeQueryInterruptTime), ULONGLONG(VOID)),
              "KeQueryInterruptTime: not a routine without parameters giving a ULONGLONG");
static_assert(__is_same(ValueOf<decltype(KeQueryInterruptTime())>::Type, ULONGLONG),
              "KeQueryInterruptTime: the kit's interrupt time is not a ULONGLONG");

// The layouts platform/acpi.h and platform/ntdef.h assert for the stand-in's structures.
static_assert(sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER) == 16, "the kit's enumeration input is not 16 bytes");
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_EX) == 260, "the kit's evaluation input is not 260 bytes");
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20, "the kit's resource descriptor is not 20 bytes");
static_assert(FIELD_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Connection.IdLowPart) == 8,
              "the kit's connection ID is not at offset 8");
