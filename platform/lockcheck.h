// The verifier's lock checks (lockcheck.cpp), for the stand-in's own lock operations: every
// driver-visible lock (wait lock, spin lock, fast mutex, kernel mutex) reports its acquisitions
// and releases here. From them the checks keep, per thread, the locks it holds (a callback
// that returns to the framework with one still held is reported), the order in which locks
// were taken while others were held (the first acquisition that closes a cycle is reported:
// two threads taking the same locks in those orders could deadlock), and for the watchdog who
// holds what since when, so that a wait that runs past the bound can say what it waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform::detail {

// What a lock is called in the reports: a framework object ("WDFWAITLOCK #4", Number set) or a
// lock in the driver's own storage ("KMUTEX at 0x7f...", Address set). Plain data, formatted
// only when a report is made, so that taking a lock allocates nothing.
struct LockName {
    const char* Kind = "";
    const void* Address = nullptr;
    uint64_t Number = 0;
    std::string Text() const;
};

// A fresh identity for a lock being created or initialized.
uint64_t NewLockId();
// The calling thread now holds the lock, taken by the operation `api` called from `where`
// (the caller's return address).
void LockAcquired(uint64_t id, const LockName& name, const char* api, const void* where);
void LockReleased(uint64_t id);
// The lock is gone (deleted, or its storage initialized again).
void LockForgotten(uint64_t id);

// Locks the calling thread holds now.
size_t LocksHeld();

// Around each driver callback the framework makes: at its end, any lock the callback took and
// still holds is reported.
class CallbackLockScope {
public:
    explicit CallbackLockScope(const char* callback);
    ~CallbackLockScope();
    CallbackLockScope(const CallbackLockScope&) = delete;
    CallbackLockScope& operator=(const CallbackLockScope&) = delete;

private:
    const char* callback_;
    size_t held_;
};

// The watchdog's bound on a wait for a lock (platform::SetLockWaitBound).
std::chrono::milliseconds LockWaitBound();
// Text naming who holds the lock, for a wait that ran past the bound.
std::string DescribeHolder(uint64_t id);

// The watchdog's report; called without any of the stand-in's locks held.
void ReportLongWait(uint64_t id, const LockName& name, const char* api, std::chrono::milliseconds waited);

// Waits on cv until ready() like condition_variable::wait, reporting once through the verifier
// when the wait runs past the bound (it then goes on waiting: the report is the finding).
template <class Ready>
void WatchedWait(std::condition_variable& cv, std::unique_lock<std::mutex>& guard, Ready ready, uint64_t id,
                 const LockName& name, const char* api) {
    const std::chrono::milliseconds bound = LockWaitBound();
    if (cv.wait_for(guard, bound, ready)) return;
    guard.unlock();
    ReportLongWait(id, name, api, bound);
    guard.lock();
    cv.wait(guard, ready);
}

}  // namespace platform::detail
