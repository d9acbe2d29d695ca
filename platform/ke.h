// The kernel/DDK layer's services, for the Linux build: timed waits, a passive-level mutex,
// a kernel mutex, spin locks, the interlocked operations, the debug print and bounded string
// formatting. The routines themselves are declared in platform/kecalls.h.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <mutex>

#include "platform/ntdef.h"

// A non-recursive passive-level mutex. The stand-in's verifier reports a second acquire on
// the same thread and a release by a thread that does not own it.
typedef struct _FAST_MUTEX {
    std::mutex Lock;
    void* Owner = nullptr;
    uint64_t CheckId = 0;  // the verifier's identity for it, set at initialization
} FAST_MUTEX, *PFAST_MUTEX;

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
typedef struct _KSPIN_LOCK {
    std::mutex Lock;
    uint64_t CheckId = 0;  // the verifier's identity for it, set by KeInitializeSpinLock
} KSPIN_LOCK, *PKSPIN_LOCK;

#include "platform/kecalls.h"

// Raises to dispatch level and takes the lock (on x64 the kit's form is a macro over the
// raising acquire, so the DDK check does not compare this one).
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);

// ---- Interlocked operations and single accesses ---------------------------------------------
//
// Each is one atomic access: the Interlocked forms are full barriers, the NoFence forms plain
// atomic loads and stores, the Acquire and Release forms order what follows or precedes them.

inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG ExChange, LONG Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, ExChange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

inline LONG ReadNoFence(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline void WriteNoFence(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline LONG ReadAcquire(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline void WriteRelease(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
inline UCHAR ReadUCharNoFence(UCHAR const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline void WriteUCharNoFence(UCHAR volatile* Destination, UCHAR Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline PVOID ReadPointerAcquire(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline void WritePointerRelease(PVOID volatile* Destination, PVOID Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
