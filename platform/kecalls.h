// The kernel routines the driver calls, declared by their kernel names and signatures and in
// terms of the kernel's type names only: no type is defined here. platform/ke.h includes it
// after defining the types for the Linux build; the DDK check declares it a second time,
// inside a namespace and over the kit's types, and compares each signature with the kit's.

// Relative intervals are negative, in 100 ns units.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExReleaseFastMutex(PFAST_MUTEX FastMutex);

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);

void KeInitializeMutex(PKMUTEX Mutex, ULONG Level);
// Waits for a kernel mutex (the only dispatcher object the stand-in has). Timeout null waits
// as long as it takes; a relative timeout that runs out gives STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
LONG KeReleaseMutex(PKMUTEX Mutex, BOOLEAN Wait);

// The interrupt-time count: 100 ns units since the system started, on the stand-in's clock
// (deterministic mode: the virtual clock).
ULONGLONG KeQueryInterruptTime(VOID);

// Debug print to the kernel debugger; the stand-in keeps every text for tests and tools.
// Understands the kernel's I64 length prefix ("%I64x").
ULONG DbgPrint(PCSTR Format, ...);

// Bounded formatting; understands "%I64x"-style prefixes and "%s" with a narrow argument for
// the narrow forms, a wide argument for the wide forms. A result that does not fit is
// truncated, zero-terminated, and reported as STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlStringCchPrintfA(CHAR* pszDest, size_t cchDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfA(CHAR* pszDest, size_t cbDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(WCHAR* pszDest, size_t cchDest, PCWSTR pszFormat, ...);
// The narrow byte-count form with the arguments already collected.
NTSTATUS RtlStringCbVPrintfA(CHAR* pszDest, size_t cbDest, PCSTR pszFormat, va_list argList);
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...);
