// Kernel locks: the fast mutex and the framework wait lock, their misuse reports, timeouts on
// the virtual clock, and contention between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/ke.h"
#include "platform/runtime.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using rttest::Id;

using LockTest = rttest::LoopTest;
using ThreadedLockTest = rttest::ThreadedLoopTest;

// The three reports come in the order of the calls that cause them, because NewViolations hands
// back violations in the order they were recorded. Each wrong call must return instead of
// blocking, or the test would hang before its comparison.
TEST_F(LockTest, FastMutexMisuseIsReportedWithoutDeadlock) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);  // returns after the report
    // This release is legal and frees the mutex although acquire was called twice: the second
    // acquire was refused and added no count. That is why the next release finds the mutex not
    // held.
    ExReleaseFastMutex(&mutex);
    ExReleaseFastMutex(&mutex);  // no longer held
    // Two signals fix the overlap of the threads: held says the other thread owns the mutex, and
    // tried keeps it there until this thread has made its wrong release.
    std::promise<void> held, tried;
    std::thread other([&] {
        ExAcquireFastMutex(&mutex);
        held.set_value();
        tried.get_future().wait();
        // The owner's own release adds no report, so the refused release from the test thread did
        // not take the mutex away from it.
        ExReleaseFastMutex(&mutex);
    });
    held.get_future().wait();
    ExReleaseFastMutex(&mutex);  // held by the other thread
    tried.set_value();
    other.join();
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "ExAcquireFastMutex: the FAST_MUTEX is already held by this thread; it is not recursive and a second "
                  "acquire would deadlock",
                  "ExReleaseFastMutex: the FAST_MUTEX is not held",
                  "ExReleaseFastMutex: the FAST_MUTEX is held by another thread; only its owner may release it",
              }));
}

TEST_F(LockTest, FastMutexWorksInZeroFilledStorage) {
    // No FAST_MUTEX constructor runs here, so ExInitializeFastMutex has to make the zeroed bytes
    // usable by itself. The alignas is needed because a plain byte array could start at an address
    // that does not suit the type.
    alignas(FAST_MUTEX) unsigned char storage[sizeof(FAST_MUTEX)];
    std::memset(storage, 0, sizeof(storage));
    auto* mutex = reinterpret_cast<PFAST_MUTEX>(storage);
    ExInitializeFastMutex(mutex);
    ExAcquireFastMutex(mutex);
    ExReleaseFastMutex(mutex);
    // A second round shows that a release leaves the mutex reusable. Nothing is compared here; the
    // fixture's TearDown fails the test if any of these calls was reported as misuse.
    ExAcquireFastMutex(mutex);
    ExReleaseFastMutex(mutex);
}

TEST_F(LockTest, KernelWaitWithoutAnIntervalIsReported) {
    // A null interval is refused with a status as well as a report, so the caller gets an answer
    // and the pointer is not read.
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{"KeDelayExecutionThread: the interval pointer is null"});
}

TEST_F(LockTest, WaitLockBelongsToTheDriverUnlessGivenAParent) {
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    // ResolveAny turns a handle into the object record behind it, and the parent is compared there
    // by address. Without attributes the parent is the driver object.
    EXPECT_EQ(platform::detail::ResolveAny(lock, "test")->parent, platform::detail::DriverObject());
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // INIT comes first and only then the parent is set, since WDF_OBJECT_ATTRIBUTES_INIT resets
    // the whole structure.
    attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device);
    WDFWAITLOCK owned = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(&attributes, &owned), STATUS_SUCCESS);
    EXPECT_EQ(platform::detail::ResolveAny(owned, "test")->parent,
              platform::detail::ResolveAny(device, "test"));

    // The creation below has the same arguments as the first one, which succeeded, so its failure
    // comes from this injected status alone. The output handle must stay null, so that a caller
    // cannot mistake it for a lock.
    platform::FailCall("WdfWaitLockCreate", STATUS_INSUFFICIENT_RESOURCES);
    WDFWAITLOCK failed = nullptr;
    EXPECT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, nullptr);
}

TEST_F(LockTest, WaitLockTimeoutsRunOutOnTheVirtualClock) {
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    LONGLONG zero = 0;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_SUCCESS);  // free: a try succeeds
    // The same thread already holds the lock, yet a zero timeout makes this an ordinary failed try
    // and no misuse: a report here would fail the test in TearDown.
    EXPECT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_TIMEOUT);  // held: a try fails at once
    EXPECT_EQ(platform::NowUs(), 0u);
    // Negative timeouts are relative and count units of 100 ns: 5 * 10000 units are 5 ms, so the
    // virtual clock goes from 0 to 5000 us. Nobody can release the lock meanwhile, so the full
    // timeout runs out.
    LONGLONG fiveMs = -5 * 10000;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &fiveMs), STATUS_TIMEOUT);
    EXPECT_EQ(platform::NowUs(), 5000u);
    // One release is enough, because the two acquires that timed out took nothing.
    WdfWaitLockRelease(lock);
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);
}

TEST_F(LockTest, WaitLockMisuseIsReported) {
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);  // not held
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    // Unlike a try with a zero timeout, an endless wait by the owner is reported. It returns
    // STATUS_TIMEOUT so that the test can go on; the lock stays held once.
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_TIMEOUT);  // would wait for itself forever
    // The thread is joined before the next call, so its report has a fixed place in the list. Its
    // release is refused, which leaves the lock held for the deletion that follows.
    std::thread other([&] { WdfWaitLockRelease(lock); });
    other.join();
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(lock));  // still held
    EXPECT_EQ(WdfWaitLockAcquire(reinterpret_cast<WDFWAITLOCK>(device), nullptr), STATUS_INVALID_HANDLE);
    // Id only prints the handle's numeric value, so the name can still be built after the lock was
    // deleted.
    const std::string name = "WDFWAITLOCK #" + Id(lock);
    EXPECT_EQ(NewViolations(),
              (std::vector<std::string>{
                  "WdfWaitLockRelease: " + name + " is not held",
                  "WdfWaitLockAcquire: " + name +
                      " is already held by this thread; waiting for it without a timeout would never end",
                  "WdfWaitLockRelease: " + name + " is held by another thread; only its owner may release it",
                  name + " was deleted while it was held",
                  "WdfWaitLockAcquire: expected a WDFWAITLOCK but was given WDFDEVICE #" + Id(device),
              }));
}

TEST_F(LockTest, AWaitLockHeldByAnotherThreadTimesOutForATry) {
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    // held makes sure the other thread owns the lock before the try, and done keeps it owned until
    // the try has failed. Without them the result would depend on thread timing.
    std::promise<void> held, done;
    std::thread holder([&] {
        EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
        held.set_value();
        done.get_future().wait();
        WdfWaitLockRelease(lock);
    });
    held.get_future().wait();
    LONGLONG zero = 0;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_TIMEOUT);
    done.set_value();
    holder.join();
    // After the join the holder has released the lock for certain, so the same zero timeout now
    // succeeds.
    EXPECT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);
}

// ---- Threaded mode -------------------------------------------------------------------------

TEST_F(ThreadedLockTest, LocksSerializeThreads) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    // Both counters are plain ints, guarded by nothing but the lock under test. Four threads with
    // 1000 rounds each must give 4000; if two threads got in together, an increment could be lost.
    int underMutex = 0;
    int underLock = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                ExAcquireFastMutex(&mutex);
                ++underMutex;
                ExReleaseFastMutex(&mutex);
                EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
                ++underLock;
                WdfWaitLockRelease(lock);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(underMutex, 4000);
    EXPECT_EQ(underLock, 4000);
}

TEST_F(ThreadedLockTest, AWaiterGetsTheLockWhenItIsReleased) {
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    std::atomic<bool> released{false};
    std::promise<NTSTATUS> result;
    std::thread waiter([&] {
        // 10 * 1000 * 10000 units of 100 ns are 10 seconds, a bound that keeps a missed wake-up
        // from hanging the test.
        LONGLONG tenSeconds = -10LL * 1000 * 10000;
        NTSTATUS status = WdfWaitLockAcquire(lock, &tenSeconds);
        EXPECT_TRUE(released.load());  // it only got the lock after the release
        if (NT_SUCCESS(status)) WdfWaitLockRelease(lock);
        result.set_value(status);
    });
    // The flag must be set before the release. The other way round, the waiter could get the lock
    // and still read false. The test holds whether the waiter is already blocked or only starts
    // after the release.
    released = true;
    WdfWaitLockRelease(lock);
    EXPECT_EQ(result.get_future().get(), STATUS_SUCCESS);
    waiter.join();
}

}  // namespace
