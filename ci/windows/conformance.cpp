// Holds the stand-in's kernel/DDK layer to the kit's: every constant of platform/ddkvalues.h
// has the kit's value, every routine of platform/kecalls.h the kit's signature, and the buffers
// the driver sizes or reads by field have the layout the stand-in asserts for its own. The
// constants come first, captured under a namespace by the generated ours_values.h before any
// kit header is seen; the kit's own definitions are then compared with them.
#include "ours_values.h"

#include "prelude.h"

#include "ours_checks.h"

// The stand-in's routine declarations, over the kit's type names.
namespace ours {
#include "platform/kecalls.h"
}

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

// The layouts platform/acpi.h and platform/ntdef.h assert for the stand-in's structures.
static_assert(sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER) == 16, "the kit's enumeration input is not 16 bytes");
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_EX) == 260, "the kit's evaluation input is not 260 bytes");
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20, "the kit's resource descriptor is not 20 bytes");
static_assert(FIELD_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Connection.IdLowPart) == 8,
              "the kit's connection ID is not at offset 8");
