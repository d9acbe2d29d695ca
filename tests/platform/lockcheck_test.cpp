// The verifier's lock checks: a driver callback that returns to the framework with a lock it
// took still held, lock-order cycles across wait locks, spin locks, fast mutexes and kernel
// mutexes (reported once, at the acquisition that closes the cycle), and the deadlock
// watchdog's report of who holds a lock that a thread waited on past the bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ke.h"
#include "platform/runtime.h"
#include "platform/wdf.h"
#include "tests/platform/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using rttest::Id;

// One lock of each driver-visible kind behind one interface.
struct AnyLock {
    enum class Kind { WaitLock, SpinLock, FastMutex, KernelMutex };
    Kind What = Kind::WaitLock;
    WDFWAITLOCK Wait = nullptr;
    KSPIN_LOCK Spin;
    FAST_MUTEX Fast;
    KMUTEX Mutex;
    KIRQL Irql = 0;

    void Init(Kind kind) {
        What = kind;
        switch (kind) {
        case Kind::WaitLock: EXPECT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Wait), STATUS_SUCCESS); break;
        case Kind::SpinLock: KeInitializeSpinLock(&Spin); break;
        case Kind::FastMutex: ExInitializeFastMutex(&Fast); break;
        case Kind::KernelMutex: KeInitializeMutex(&Mutex, 0); break;
        }
    }
    void Acquire() {
        switch (What) {
        case Kind::WaitLock: WdfWaitLockAcquire(Wait, nullptr); break;
        case Kind::SpinLock: KeAcquireSpinLock(&Spin, &Irql); break;
        case Kind::FastMutex: ExAcquireFastMutex(&Fast); break;
        case Kind::KernelMutex: KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr); break;
        }
    }
    void Release() {
        switch (What) {
        case Kind::WaitLock: WdfWaitLockRelease(Wait); break;
        case Kind::SpinLock: KeReleaseSpinLock(&Spin, Irql); break;
        case Kind::FastMutex: ExReleaseFastMutex(&Fast); break;
        case Kind::KernelMutex: KeReleaseMutex(&Mutex, FALSE); break;
        }
    }
    // The lock as the verifier names it.
    std::string Name() const {
        char text[64];
        switch (What) {
        case Kind::WaitLock: return "WDFWAITLOCK #" + Id(Wait);
        case Kind::SpinLock: std::snprintf(text, sizeof(text), "KSPIN_LOCK at %p", static_cast<const void*>(&Spin)); break;
        case Kind::FastMutex: std::snprintf(text, sizeof(text), "FAST_MUTEX at %p", static_cast<const void*>(&Fast)); break;
        case Kind::KernelMutex: std::snprintf(text, sizeof(text), "KMUTEX at %p", static_cast<const void*>(&Mutex)); break;
        }
        return text;
    }
    const char* Api() const {
        switch (What) {
        case Kind::WaitLock: return "WdfWaitLockAcquire";
        case Kind::SpinLock: return "KeAcquireSpinLock";
        case Kind::FastMutex: return "ExAcquireFastMutex";
        default: return "KeWaitForSingleObject";
        }
    }
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The work item's routine runs whatever the test put here.
std::function<void()> gRoutine;
void EvtLockWorkItem(WDFWORKITEM) { gRoutine(); }

class LockCheckTest : public rttest::LoopTest, public ::testing::WithParamInterface<AnyLock::Kind> {
protected:
    void TearDown() override {
        gRoutine = nullptr;
        rttest::LoopTest::TearDown();
    }
    // Runs fn as the routine of a work item of the device, the way the framework calls it.
    void RunAsWorkItem(std::function<void()> fn) {
        gRoutine = std::move(fn);
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, EvtLockWorkItem);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = rttest::O(device);
        WDFWORKITEM item = nullptr;
        ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
        WdfWorkItemEnqueue(item);
        platform::RunUntilIdle();
    }
};

TEST_P(LockCheckTest, CallbackReturningWithALockHeldIsReported) {
    AnyLock lock;
    lock.Init(GetParam());
    RunAsWorkItem([&] { lock.Acquire(); });
    std::vector<std::string> found = NewViolations();
    ASSERT_EQ(found.size(), 1u);
    const std::string prefix = "EvtWorkItem returned to the framework with " + lock.Name() + " still held (taken by " +
                               lock.Api() + " called from 0x";
    EXPECT_TRUE(StartsWith(found[0], prefix)) << found[0];
    const std::string suffix = " at 0 us)";
    EXPECT_TRUE(found[0].size() > suffix.size() && found[0].substr(found[0].size() - suffix.size()) == suffix)
        << found[0];
    lock.Release();

    // Taken and given back inside the callback, or held by the caller around it: nothing.
    RunAsWorkItem([&] {
        lock.Acquire();
        lock.Release();
    });
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    if (GetParam() == AnyLock::Kind::WaitLock) WdfObjectDelete(rttest::O(lock.Wait));
}

TEST_P(LockCheckTest, OppositeOrderOfTwoLocksIsReportedOnceAtTheSecondOrder) {
    AnyLock a, b;
    a.Init(GetParam());
    b.Init(AnyLock::Kind::KernelMutex);  // the chip lock's kind
    a.Acquire();
    b.Acquire();
    b.Release();
    a.Release();
    // Waiting for the kernel mutex under a spin lock is a finding of its own (the holder of a
    // spin lock runs at DISPATCH_LEVEL); the order alone is none.
    std::vector<std::string> expected;
    if (GetParam() == AnyLock::Kind::SpinLock)
        expected.push_back("KeWaitForSingleObject: a wait with a timeout other than zero needs IRQL <= APC_LEVEL, but "
                           "the thread holds a spin lock, which raised it to DISPATCH_LEVEL");
    EXPECT_EQ(NewViolations(), expected) << "one order alone is no cycle";

    b.Acquire();
    a.Acquire();
    std::vector<std::string> found = NewViolations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(StartsWith(found[0], "lock order cycle: thread ")) << found[0];
    EXPECT_TRUE(Contains(found[0], " took " + a.Name() + " (" + a.Api() + " called from 0x")) << found[0];
    EXPECT_TRUE(Contains(found[0], ") while holding " + b.Name() + " (KeWaitForSingleObject called from 0x")) << found[0];
    EXPECT_TRUE(Contains(found[0], "but earlier thread ")) << found[0];
    EXPECT_TRUE(Contains(found[0], " took " + b.Name() + " (KeWaitForSingleObject called from 0x")) << found[0];
    EXPECT_TRUE(Contains(found[0], "; threads taking them in these orders at once would deadlock")) << found[0];
    a.Release();
    b.Release();

    // The same two orders again: already reported.
    b.Acquire();
    a.Acquire();
    a.Release();
    b.Release();
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    if (GetParam() == AnyLock::Kind::WaitLock) WdfObjectDelete(rttest::O(a.Wait));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockCheckTest,
                         ::testing::Values(AnyLock::Kind::WaitLock, AnyLock::Kind::SpinLock, AnyLock::Kind::FastMutex,
                                           AnyLock::Kind::KernelMutex));

class LockOrderTest : public rttest::LoopTest {};

TEST_F(LockOrderTest, CycleThroughThreeLocksIsReportedWithItsPath) {
    AnyLock a, b, c;
    a.Init(AnyLock::Kind::WaitLock);
    b.Init(AnyLock::Kind::KernelMutex);
    c.Init(AnyLock::Kind::WaitLock);
    auto pair = [](AnyLock& first, AnyLock& second) {
        first.Acquire();
        second.Acquire();
        second.Release();
        first.Release();
    };
    pair(a, b);
    pair(b, c);
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    pair(c, a);
    std::vector<std::string> found = NewViolations();
    ASSERT_EQ(found.size(), 1u);
    const std::string& text = found[0];
    // The new order c -> a, then the path a -> b -> c that closes it.
    const size_t closing = text.find(" took " + a.Name() + " (WdfWaitLockAcquire");
    const size_t first = text.find(" took " + b.Name() + " (KeWaitForSingleObject");
    const size_t second = text.find(" took " + c.Name() + " (WdfWaitLockAcquire");
    ASSERT_NE(closing, std::string::npos) << text;
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(closing, first);
    EXPECT_LT(first, second);
    EXPECT_TRUE(Contains(text, "; and thread ")) << text;
    WdfObjectDelete(rttest::O(a.Wait));
    WdfObjectDelete(rttest::O(c.Wait));
}

TEST_F(LockOrderTest, ADeletedLockLeavesNoOrderBehind) {
    AnyLock a, b;
    a.Init(AnyLock::Kind::WaitLock);
    b.Init(AnyLock::Kind::KernelMutex);
    a.Acquire();
    b.Acquire();
    b.Release();
    a.Release();
    WdfObjectDelete(rttest::O(a.Wait));
    AnyLock fresh;
    fresh.Init(AnyLock::Kind::WaitLock);
    b.Acquire();
    fresh.Acquire();
    fresh.Release();
    b.Release();
    EXPECT_EQ(NewViolations(), std::vector<std::string>{});
    WdfObjectDelete(rttest::O(fresh.Wait));
}

class WatchdogTest : public rttest::ThreadedLoopTest {};

// A thread that waits past the bound for a lock gets a report naming the holder, the lock and
// where it was taken; it then goes on waiting and gets the lock once the holder lets it go.
TEST_F(WatchdogTest, LongWaitNamesTheHolder) {
    std::atomic<int> reports{0};
    platform::SetVerifierHandler([&](const std::string&) { ++reports; });
    platform::SetLockWaitBound(20ms);
    for (AnyLock::Kind kind : {AnyLock::Kind::KernelMutex, AnyLock::Kind::WaitLock, AnyLock::Kind::SpinLock,
                               AnyLock::Kind::FastMutex}) {
        AnyLock lock, other;
        lock.Init(kind);
        other.Init(AnyLock::Kind::KernelMutex);
        const int before = reports.load();
        lock.Acquire();
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            other.Acquire();
            lock.Acquire();
            got = true;
            lock.Release();
            other.Release();
        });
        // The holder lets go only once the watchdog reported: the order is forced, not timed.
        while (reports.load() == before) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(got.load());
        lock.Release();
        waiter.join();
        EXPECT_TRUE(got.load());
        std::vector<std::string> found = NewViolations();
        ASSERT_EQ(found.size(), 1u);
        const std::string& text = found[0];
        EXPECT_TRUE(StartsWith(text, std::string(lock.Api()) + ": thread ")) << text;
        EXPECT_TRUE(Contains(text, " has waited 20 ms for " + lock.Name() + ", held by thread ")) << text;
        EXPECT_TRUE(Contains(text, " since ")) << text;
        EXPECT_TRUE(Contains(text, std::string(" us, taken by ") + lock.Api() + " called from 0x")) << text;
        EXPECT_TRUE(Contains(text, "; the waiting thread holds " + other.Name() + " (KeWaitForSingleObject called from 0x"))
            << text;
        if (kind == AnyLock::Kind::WaitLock) WdfObjectDelete(rttest::O(lock.Wait));
    }
}

}  // namespace
