// The kernel mutex: the owner may take it again, each acquire needs its release, a release by
// anyone but the owner is reported, and other threads wait (or time out) while it is held.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ke.h"
#include "platform/runtime.h"

namespace {

// Takes a single KMUTEX through acquires and releases on the test thread and on short-lived helper
// threads, checking both the returned statuses and what the verifier reports. SetUp installs a
// handler that appends each report to violations, so a test compares that vector with the exact
// messages it expects, or expects it empty. Helper threads are joined before their results are
// read.
class KernelMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetVerifierHandler([this](const std::string& m) { violations.push_back(m); });
        platform::Reset(platform::RunMode::Deterministic);
        KeInitializeMutex(&mutex, 0);
    }
    void TearDown() override {
        platform::Reset(platform::RunMode::Deterministic);
        // The handler captures this, so it must be gone before the fixture is destroyed.
        platform::SetVerifierHandler(nullptr);
    }
    NTSTATUS Acquire(PLARGE_INTEGER timeout = nullptr) {
        return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, timeout);
    }

    KMUTEX mutex;
    std::vector<std::string> violations;
};

TEST_F(KernelMutexTest, OwnerMayAcquireAgainAndEveryAcquireNeedsItsRelease) {
    ASSERT_EQ(Acquire(), STATUS_SUCCESS);
    ASSERT_EQ(Acquire(), STATUS_SUCCESS);
    // The result is the number of holds before this release: 2 here, 1 for the last one below.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 2);

    // Still held once: another thread cannot have it yet.
    std::atomic<NTSTATUS> other{STATUS_PENDING};
    std::thread([&] {
        LARGE_INTEGER none;
        // A zero timeout turns the wait into a poll. An unbounded wait would hang, since this
        // thread holds the mutex while it joins.
        none.QuadPart = 0;
        other = Acquire(&none);
    }).join();
    EXPECT_EQ(other.load(), STATUS_TIMEOUT);

    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 1);
    std::thread([&] {
        other = Acquire();
        KeReleaseMutex(&mutex, FALSE);
    }).join();
    EXPECT_EQ(other.load(), STATUS_SUCCESS);
    EXPECT_TRUE(violations.empty());
}

TEST_F(KernelMutexTest, ReleaseByAnyoneButTheOwnerIsReported) {
    KeReleaseMutex(&mutex, FALSE);
    ASSERT_EQ(violations, std::vector<std::string>{"KeReleaseMutex: the mutex is not held"});

    ASSERT_EQ(Acquire(), STATUS_SUCCESS);
    // The refused release leaves the hold as it was, so the owner's release below still returns 1.
    std::thread([&] { KeReleaseMutex(&mutex, FALSE); }).join();
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_EQ(violations[1], "KeReleaseMutex: the mutex is held by another thread; only its owner may release it");
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 1);
}

TEST_F(KernelMutexTest, UninitializedMutexIsReported) {
    KMUTEX raw;
    EXPECT_EQ(KeWaitForSingleObject(&raw, Executive, KernelMode, FALSE, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(violations, std::vector<std::string>{"KeWaitForSingleObject: the object is not an initialized kernel mutex"});
}

TEST_F(KernelMutexTest, WaitersTakeTurns) {
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                Acquire();
                // Read and write are separate steps on a plain int, so two threads inside at once
                // could lose an update and miss 4 * 1000.
                int seen = counter;
                counter = seen + 1;
                KeReleaseMutex(&mutex, FALSE);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4000);
    EXPECT_TRUE(violations.empty());
}

}  // namespace
