// Kernel services the driver uses: timed waits, a passive-level mutex, the debug print and
// bounded string formatting.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <mutex>

#include "platform/ntdef.h"

// Relative intervals are negative, in 100 ns units.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// A non-recursive passive-level mutex. The stand-in's verifier reports a second acquire on
// the same thread and a release by a thread that does not own it.
typedef struct _FAST_MUTEX {
    std::mutex Lock;
    void* Owner = nullptr;
    uint64_t CheckId = 0;  // the verifier's identity for it, set at initialization
} FAST_MUTEX, *PFAST_MUTEX;

void ExInitializeFastMutex(PFAST_MUTEX Mutex);
void ExAcquireFastMutex(PFAST_MUTEX Mutex);
void ExReleaseFastMutex(PFAST_MUTEX Mutex);

// A kernel mutex: its holder stays at passive level (only normal kernel APCs are held off), so
// synchronous I/O may be sent while holding it. The owner may acquire it again; each acquire
// needs its release. A release by a thread that does not own it is a verifier violation.
typedef struct _KMUTEX {
    ULONG Signature = 0;  // set by KeInitializeMutex
    std::mutex Lock;
    std::condition_variable Released;
    void* Owner = nullptr;
    ULONG Depth = 0;
    uint64_t CheckId = 0;  // the verifier's identity for it, set by KeInitializeMutex
} KMUTEX, *PKMUTEX;

typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;

// A spin lock, usable from any thread at any level; held only for a few instructions. Its
// holder runs at DISPATCH_LEVEL: the stand-in's verifier reports a wait made while one is held.
typedef UCHAR KIRQL, *PKIRQL;
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
typedef struct _KSPIN_LOCK {
    std::mutex Lock;
    uint64_t CheckId = 0;  // the verifier's identity for it, set by KeInitializeSpinLock
} KSPIN_LOCK, *PKSPIN_LOCK;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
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
NTSTATUS RtlStringCchPrintfA(CHAR* Dest, size_t DestCch, PCSTR Format, ...);
NTSTATUS RtlStringCbPrintfA(CHAR* Dest, size_t DestCb, PCSTR Format, ...);
NTSTATUS RtlStringCchPrintfW(WCHAR* Dest, size_t DestCch, PCWSTR Format, ...);
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Dest, PCWSTR Format, ...);
// The narrow byte-count form with the arguments already collected.
NTSTATUS RtlStringCbVPrintfA(CHAR* Dest, size_t DestCb, PCSTR Format, va_list Args);
