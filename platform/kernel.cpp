// Kernel waits and locks: the timed wait, the fast mutex and the framework wait lock. In
// deterministic mode a wait moves the virtual clock instead of sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/internal.h"
#include "platform/irql.h"
#include "platform/ke.h"
#include "platform/lockcheck.h"
#include "platform/runtime.h"

namespace platform::detail {

namespace {

// Identifies the calling thread in lock owner fields.
thread_local char tSelf;
// The address of a thread_local differs between live threads and is non-null, so a null owner
// field can stand for a free lock.
void* Self() { return &tSelf; }

// A wait of `interval` in the kernel's form (negative: relative, positive: absolute, both in
// 100 ns units) as microseconds from now; 0 when it is already due.
uint64_t WaitUs(LONGLONG interval) {
    if (interval < 0) {
        // -interval without overflow for the most negative value; partial microseconds round up.
        uint64_t units = static_cast<uint64_t>(-(interval + 1)) + 1;
        // For example, -15 (1.5 microseconds) gives units 15 and returns 1 + 1 = 2, while -10
        // returns exactly 1.
        return units / 10 + (units % 10 != 0 ? 1 : 0);
    }
    // The absolute time is cut to whole microseconds and set against the platform clock. An
    // interval of 0 gives `at` 0 and so returns 0, which lets the callers below use a zero timeout
    // as a single try.
    uint64_t at = static_cast<uint64_t>(interval) / 10;
    uint64_t now = platform::NowUs();
    return at > now ? at - now : 0;
}

void Wait(uint64_t us) {
    if (us > 0) platform::AdvanceTime(us);  // deterministic: moves the clock; threaded: sleeps
}

// Takes a plain mutex (spin lock, fast mutex) under the watchdog: a wait past the bound is
// reported with its holder, then goes on.
void WatchedLock(std::mutex& m, uint64_t id, const LockName& name, const char* api) {
    // An uncontended lock is taken here without reading the clock or the bound.
    if (m.try_lock()) return;
    const auto bound = LockWaitBound();
    const auto start = std::chrono::steady_clock::now();
    while (!m.try_lock()) {
        if (std::chrono::steady_clock::now() - start > bound) {
            ReportLongWait(id, name, api, bound);
            // From here the thread blocks for as long as it takes, so one call reports a long wait
            // at most once.
            m.lock();
            return;
        }
        // std::mutex has no timed lock, so the bound is watched by polling with short sleeps.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// `owner` says who holds the lock; `m` only guards that field for short moments and is not kept
// locked while the lock is held. Waiters sleep on `cv` until `owner` is null.
struct WaitLock : Object {
    WaitLock() : Object(Kind::WaitLock) {}

    void OnDelete() override {
        bool held;
        {
            std::lock_guard<std::mutex> guard(m);
            // Read under `m` but reported after the guard's scope ends, so Violation and Describe
            // run without `m` locked.
            held = owner != nullptr;
        }
        if (held) Violation(Describe() + " was deleted while it was held");
        LockForgotten(lockId);
    }

    std::mutex m;
    std::condition_variable cv;
    void* owner = nullptr;  // thread holding the lock, null when free
    uint64_t lockId = NewLockId();
};

}  // namespace

}  // namespace platform::detail

using namespace platform::detail;

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;  // nothing delivers alerts or APCs here
    // Checked first, because the interval is dereferenced below.
    if (Interval == nullptr) {
        Violation("KeDelayExecutionThread: the interval pointer is null");
        return STATUS_INVALID_PARAMETER;
    }
    CheckMayWait("KeDelayExecutionThread", APC_LEVEL, "a delay");
    Wait(WaitUs(Interval->QuadPart));
    return STATUS_SUCCESS;
}

// Interrupt time counts 100 ns units, so 1,000 ns on the platform clock reads as 10.
ULONGLONG KeQueryInterruptTime(VOID) { return platform::NowNs() / 100; }

// Must run before the first acquire. It builds a new std::mutex in place without destroying an
// earlier one, and gives the mutex a new id for the lock checks.
void ExInitializeFastMutex(PFAST_MUTEX Mutex) {
    // The mutex may live in zero-filled storage that was never constructed (a typed context).
    ::new (static_cast<void*>(&Mutex->Lock)) std::mutex();
    Mutex->Owner = nullptr;
    Mutex->CheckId = NewLockId();
}

void ExAcquireFastMutex(PFAST_MUTEX Mutex) {
    // Owner is read before Lock is taken, while another thread may be storing to it, hence the
    // atomic access. The self test is still reliable: a thread's own address is stored only by
    // that thread, and cleared by it on release.
    std::atomic_ref<void*> owner(Mutex->Owner);
    if (owner.load() == Self()) {
        Violation("ExAcquireFastMutex: the FAST_MUTEX is already held by this thread; it is not recursive and a "
                  "second acquire would deadlock");
        // The repeated acquire takes nothing, so a single release still frees the mutex.
        return;
    }
    CheckMayWait("ExAcquireFastMutex", APC_LEVEL, "a fast-mutex acquire");
    const LockName name{"FAST_MUTEX", Mutex};
    WatchedLock(Mutex->Lock, Mutex->CheckId, name, "ExAcquireFastMutex");
    owner.store(Self());
    // Recorded only once the mutex is really held. The return address is read in this function so
    // that it names the place that called ExAcquireFastMutex.
    LockAcquired(Mutex->CheckId, name, "ExAcquireFastMutex", __builtin_return_address(0));
}

void ExReleaseFastMutex(PFAST_MUTEX Mutex) {
    std::atomic_ref<void*> owner(Mutex->Owner);
    void* holder = owner.load();
    if (holder != Self()) {
        Violation(holder == nullptr ? "ExReleaseFastMutex: the FAST_MUTEX is not held"
                                    : "ExReleaseFastMutex: the FAST_MUTEX is held by another thread; only its owner "
                                      "may release it");
        return;
    }
    // Owner is cleared while Lock is still held; after the unlock, this store could wipe out the
    // next holder's address.
    owner.store(nullptr);
    // Recorded before the unlock, so the next holder's LockAcquired cannot come ahead of this
    // release.
    LockReleased(Mutex->CheckId);
    Mutex->Lock.unlock();
}

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock) {
    // An injected failure returns before any argument check or allocation and leaves the output
    // handle untouched.
    NTSTATUS status = InjectedFailure("WdfWaitLockCreate");
    if (!NT_SUCCESS(status)) return status;
    if (Lock == nullptr) {
        Violation("WdfWaitLockCreate: the WDFWAITLOCK output pointer is null");
        return STATUS_INVALID_PARAMETER;
    }
    *Lock = nullptr;
    auto* lock = new platform::detail::WaitLock();
    status = Register(lock, LockAttributes, DriverObject());  // reports bad attributes and frees the lock
    if (!NT_SUCCESS(status)) return status;
    *Lock = HandleAs<WDFWAITLOCK>(lock);
    return STATUS_SUCCESS;
}

// Takes the lock by setting `owner` under `m`. A null Timeout waits without limit, zero tries
// once, and other values go through WaitUs. STATUS_TIMEOUT means the lock was not taken by this
// call.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) {
    auto* lock = ResolveAs<platform::detail::WaitLock>(Lock, Kind::WaitLock, "WdfWaitLockAcquire");
    if (lock == nullptr) return STATUS_INVALID_HANDLE;
    if (Timeout == nullptr || *Timeout != 0)
        CheckMayWait("WdfWaitLockAcquire", PASSIVE_LEVEL, "an acquire that may wait (no timeout, or one other than zero)");
    std::unique_lock<std::mutex> guard(lock->m);
    if (lock->owner == Self()) {
        if (Timeout == nullptr) {
            // The guard is dropped before reporting, so `m` is not locked during Violation.
            guard.unlock();
            Violation("WdfWaitLockAcquire: " + lock->Describe() +
                      " is already held by this thread; waiting for it without a timeout would never end");
            return STATUS_TIMEOUT;
        }
        // Only this thread could release it: the wait runs out.
        uint64_t us = WaitUs(*Timeout);
        // `m` is released before the wait, so other threads can still examine the lock meanwhile.
        guard.unlock();
        Wait(us);
        return STATUS_TIMEOUT;
    }
    if (Timeout == nullptr) {
        // The predicate is tested under the guard, so a wake-up that finds the lock taken again
        // goes on waiting.
        WatchedWait(lock->cv, guard, [&] { return lock->owner == nullptr; }, lock->lockId, LockName{"WDFWAITLOCK", nullptr, lock->id},
                    "WdfWaitLockAcquire");
    } else if (lock->owner != nullptr) {
        // Another thread holds it: wait for it in real time, whatever the mode.
        uint64_t us = WaitUs(*Timeout);
        // A timeout of -10000 waits up to 1000 microseconds. With 0 the predicate is tested and
        // the call times out at once. A free lock skips both branches and is taken directly below.
        if (!lock->cv.wait_for(guard, std::chrono::microseconds(us), [&] { return lock->owner == nullptr; })) {
            guard.unlock();
            // wait_for spent real time but did not move the virtual clock, so the same span is
            // added here. In threaded mode this would sleep a second time.
            if (platform::Mode() == platform::RunMode::Deterministic) Wait(us);
            return STATUS_TIMEOUT;
        }
    }
    lock->owner = Self();
    const uint64_t id = lock->lockId;
    guard.unlock();
    LockAcquired(id, LockName{"WDFWAITLOCK", nullptr, lock->id}, "WdfWaitLockAcquire", __builtin_return_address(0));
    return STATUS_SUCCESS;
}

void WdfWaitLockRelease(WDFWAITLOCK Lock) {
    auto* lock = ResolveAs<platform::detail::WaitLock>(Lock, Kind::WaitLock, "WdfWaitLockRelease");
    if (lock == nullptr) return;
    std::unique_lock<std::mutex> guard(lock->m);
    if (lock->owner != Self()) {
        // Noted under the guard, since `owner` may change as soon as it is released.
        bool free = lock->owner == nullptr;
        guard.unlock();
        Violation("WdfWaitLockRelease: " + lock->Describe() +
                  (free ? " is not held" : " is held by another thread; only its owner may release it"));
        return;
    }
    // Recorded while the guard still keeps other threads from becoming owner, so release and next
    // acquire are recorded in order.
    LockReleased(lock->lockId);
    lock->owner = nullptr;
    guard.unlock();
    // All waiters wake and retest `owner` under `m`; one takes the lock and the rest wait on or
    // time out.
    lock->cv.notify_all();
}

namespace {
// Marks a mutex set up by KeInitializeMutex; the wait and the release refuse an object without it.
constexpr ULONG kMutexSignature = 0x584D544B;  // "KTMX"
}

void KeInitializeMutex(PKMUTEX Mutex, ULONG Level) {
    (void)Level;
    // The mutex may live in storage that was never constructed (zero-filled memory).
    ::new (static_cast<void*>(&Mutex->Lock)) std::mutex();
    ::new (static_cast<void*>(&Mutex->Released)) std::condition_variable();
    // With no owner and depth 0 the mutex starts free. This also discards any earlier state, so it
    // must not be run on a mutex in use.
    Mutex->Owner = nullptr;
    Mutex->Depth = 0;
    Mutex->Signature = kMutexSignature;
    Mutex->CheckId = NewLockId();
}

// Handles kernel mutexes only, and recursively: Owner names the holding thread and Depth counts
// its acquires, both guarded by Lock.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    auto* mutex = static_cast<PKMUTEX>(Object);
    if (mutex == nullptr || mutex->Signature != kMutexSignature) {
        Violation("KeWaitForSingleObject: the object is not an initialized kernel mutex");
        return STATUS_INVALID_PARAMETER;
    }
    // A wait that may block needs APC_LEVEL at most; only a zero timeout may be tried at
    // DISPATCH_LEVEL.
    if (Timeout == nullptr || Timeout->QuadPart != 0)
        CheckMayWait("KeWaitForSingleObject", APC_LEVEL, "a wait with a timeout other than zero");
    else
        CheckMayWait("KeWaitForSingleObject", DISPATCH_LEVEL, "a wait with a zero timeout");
    HoldPoint("KeWaitForSingleObject");
    std::unique_lock<std::mutex> guard(mutex->Lock);
    if (mutex->Owner == Self()) {
        // A nested acquire succeeds at once whatever the timeout and is not recorded again,
        // matching KeReleaseMutex, which records only the release that brings Depth to 0.
        ++mutex->Depth;
        return STATUS_SUCCESS;
    }
    const LockName name{"KMUTEX", mutex};
    if (Timeout == nullptr) {
        WatchedWait(mutex->Released, guard, [&] { return mutex->Owner == nullptr; }, mutex->CheckId, name,
                    "KeWaitForSingleObject");
    } else if (mutex->Owner != nullptr) {
        uint64_t us = WaitUs(Timeout->QuadPart);
        // A zero timeout tests the owner and returns without blocking for a release.
        if (!mutex->Released.wait_for(guard, std::chrono::microseconds(us), [&] { return mutex->Owner == nullptr; })) {
            guard.unlock();
            // As in WdfWaitLockAcquire, the virtual clock catches up with the time waited.
            if (platform::Mode() == platform::RunMode::Deterministic) Wait(us);
            return STATUS_TIMEOUT;
        }
    }
    mutex->Owner = Self();
    mutex->Depth = 1;
    const uint64_t id = mutex->CheckId;
    guard.unlock();
    LockAcquired(id, name, "KeWaitForSingleObject", __builtin_return_address(0));
    return STATUS_SUCCESS;
}

// Undoes one acquire and returns the depth before it: after two acquires the first release returns
// 2 and the second returns 1 and frees the mutex. A refused release returns 0. The parameter
// `Wait` hides the helper of that name in this body.
LONG KeReleaseMutex(PKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    if (Mutex == nullptr || Mutex->Signature != kMutexSignature) {
        Violation("KeReleaseMutex: the object is not an initialized kernel mutex");
        return 0;
    }
    HoldPoint("KeReleaseMutex");
    std::unique_lock<std::mutex> guard(Mutex->Lock);
    if (Mutex->Owner != Self()) {
        bool free = Mutex->Owner == nullptr;
        guard.unlock();
        Violation(free ? "KeReleaseMutex: the mutex is not held"
                       : "KeReleaseMutex: the mutex is held by another thread; only its owner may release it");
        return 0;
    }
    LONG previous = static_cast<LONG>(Mutex->Depth);
    if (--Mutex->Depth == 0) {
        // Recorded before Owner is cleared and the guard dropped, so a new owner's record comes
        // after it.
        LockReleased(Mutex->CheckId);
        Mutex->Owner = nullptr;
        guard.unlock();
        // One wake-up is enough, as only one waiter can become the owner.
        Mutex->Released.notify_one();
    }
    return previous;
}

// Needed before the first acquire, which relies on both the constructed std::mutex and the id.
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    ::new (static_cast<void*>(&SpinLock->Lock)) std::mutex();
    SpinLock->CheckId = NewLockId();
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    const LockName name{"KSPIN_LOCK", SpinLock};
    WatchedLock(SpinLock->Lock, SpinLock->CheckId, name, "KeAcquireSpinLock");
    LockAcquired(SpinLock->CheckId, name, "KeAcquireSpinLock", __builtin_return_address(0));
    // The level is raised only after the lock is taken, so a contended wait runs at the caller's
    // old level. That level goes back through OldIrql, if given, for the caller to pass to
    // KeReleaseSpinLock.
    KIRQL old = RaiseToDispatch();
    if (OldIrql != nullptr) *OldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    LowerIrql(NewIrql);
    // Comes before the unlock for the same reason as in ExReleaseFastMutex: the next holder may
    // record its acquire at once.
    LockReleased(SpinLock->CheckId);
    SpinLock->Lock.unlock();
}
