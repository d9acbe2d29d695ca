// The event loop of the stand-in: run modes, the clock, the three job lanes (interrupt,
// work item, connector manager), the simulated-hardware timers and Reset.
//
// Lock rule: the loop's mutex is never held while a job, a timer, a reset hook or the
// interrupt side (ServiceAssertedInterrupt, InterruptPending) runs. Those may call back into
// the loop (Post, ScheduleAt, InterruptLineChanged), and the interrupt side reads interrupt
// lines whose owners call InterruptLineChanged while holding locks of their own.
#include "platform/runtime.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internal.h"

namespace platform {

namespace {

// The stimulus of the calling thread, and how many began since Reset.
thread_local Stimulus tStimulus;
std::atomic<uint64_t> gStimuli{0};

constexpr size_t kLaneCount = 3;

size_t LaneIndex(detail::Lane lane) { return static_cast<size_t>(lane); }

// A job or timer callback and, when it needs one, what keeps its object alive until it ran
// (a shared reference held beside the call, so that the call itself stays small enough for
// std::function to hold without allocating).
struct Job {
    std::function<void()> Fn;
    std::shared_ptr<void> Keep;
    void operator()() const { Fn(); }
    explicit operator bool() const { return static_cast<bool>(Fn); }
};

// Timers ordered by (due time, sequence) in one vector: the storage stays once it has grown,
// so that setting and firing a timer allocates nothing (a map would allocate a node for each).
// Timers are few at a time and mostly set to fall due after those already set.
class TimerQueue {
public:
    using Key = std::pair<uint64_t, uint64_t>;
    struct Entry {
        Key first;
        Job second;
    };
    using iterator = std::vector<Entry>::iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    void emplace(const Key& key, Job fn) {
        auto at = std::upper_bound(entries_.begin(), entries_.end(), key,
                                   [](const Key& k, const Entry& e) { return k < e.first; });
        entries_.insert(at, Entry{key, std::move(fn)});
        Changed();
    }
    void erase(iterator it) {
        entries_.erase(it);
        Changed();
    }
    size_t erase(const Key& key) {
        auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, const Key& k) { return e.first < k; });
        if (at == entries_.end() || at->first != key) return 0;
        entries_.erase(at);
        Changed();
        return 1;
    }
    void clear() {
        entries_.clear();
        Changed();
    }
    // Readable without the loop's lock (changed only under it), so that a look that finds
    // nothing due takes no lock.
    uint64_t FirstDue() const { return firstDue_.load(std::memory_order_acquire); }
    bool Empty() const { return FirstDue() == kNone; }

private:
    static constexpr uint64_t kNone = UINT64_MAX;
    void Changed() { firstDue_.store(entries_.empty() ? kNone : entries_.front().first.first, std::memory_order_release); }
    std::vector<Entry> entries_;
    std::atomic<uint64_t> firstDue_{kNone};
};

// A queue of jobs in a ring whose storage stays once it has grown (a deque allocates a block
// now and then as jobs come and go).
class JobQueue {
public:
    bool empty() const { return count_ == 0; }
    Job& front() { return ring_[head_]; }
    void push_back(Job job) {
        if (count_ == ring_.size()) Grow();
        ring_[(head_ + count_) % ring_.size()] = std::move(job);
        ++count_;
        waiting_.store(count_, std::memory_order_release);
    }
    void pop_front() {
        ring_[head_] = Job{};
        head_ = (head_ + 1) % ring_.size();
        --count_;
        waiting_.store(count_, std::memory_order_release);
    }
    // Readable without the loop's lock, like TimerQueue::FirstDue.
    bool Idle() const { return waiting_.load(std::memory_order_acquire) == 0; }
    void clear() {
        while (!empty()) pop_front();
    }

private:
    void Grow() {
        std::vector<Job> bigger(ring_.empty() ? 16 : ring_.size() * 2);
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_.swap(bigger);
        head_ = 0;
    }
    std::vector<Job> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    std::atomic<size_t> waiting_{0};
};

struct Loop {
    std::mutex m;
    std::atomic<RunMode> mode{RunMode::Deterministic};
    std::atomic<bool> fastBus{false};

    // Deterministic clock, in microseconds.
    std::atomic<uint64_t> clockUs{0};
    // Threaded clock: real time since Reset. Written only by Reset while no loop thread runs.
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

    JobQueue lanes[kLaneCount];
    // Simulated-hardware timers, ordered by due time and then by the order they were set.
    TimerQueue timers;
    // Framework timers, keyed the same way and numbered from the same sequence, so that the
    // two queues together keep one order.
    TimerQueue frameworkTimers;
    uint64_t timerSeq = 0;

    // Threaded mode.
    bool stopping = false;
    bool interruptKick = false;  // a line may have changed or an interrupt was connected
    int busy = 0;                // lane jobs and interrupt services in progress
    std::condition_variable wake[kLaneCount];
    std::condition_variable timerWake;
    std::condition_variable idle;
    std::vector<std::thread> threads;
};

Loop& L() {
    static Loop* loop = new Loop();
    return *loop;
}

struct ResetHooks {
    std::mutex m;
    std::vector<std::function<void()>> hooks;
};

ResetHooks& Hooks() {
    static ResetHooks* hooks = new ResetHooks();
    return *hooks;
}

bool LanesEmpty(const Loop& l) {
    for (const auto& lane : l.lanes)
        if (!lane.empty()) return false;
    return true;
}

// ---- Deterministic mode ----

// Moves the clock forward to target, never back (threads of a deterministic test may spend
// bus time side by side).
void ClockAtLeast(Loop& l, uint64_t target) {
    uint64_t now = l.clockUs.load();
    while (now < target && !l.clockUs.compare_exchange_weak(now, target)) {
    }
}

// Fires, in time order, every timer due at or before target, moving the clock to each one's
// time first; then leaves the clock at target (or later, if a timer waited further).

void FireTimersUntil(uint64_t target) {
    Loop& l = L();
    // Nothing due by then (the common case of bus time): no lock.
    if (l.timers.FirstDue() > target) {
        ClockAtLeast(l, target);
        return;
    }
    for (;;) {
        Job fn;
        {
            std::lock_guard<std::mutex> guard(l.m);
            auto it = l.timers.begin();
            if (it == l.timers.end() || it->first.first > target) {
                ClockAtLeast(l, target);
                return;
            }
            ClockAtLeast(l, it->first.first);
            fn = std::move(it->second);
            l.timers.erase(it);
        }
        fn();
    }
}

// Runs the oldest job of the first non-empty lane; false when every lane is empty.
bool RunOneJob() {
    Loop& l = L();
    Job job;
    {
        std::lock_guard<std::mutex> guard(l.m);
        for (auto& lane : l.lanes) {
            if (!lane.empty()) {
                job = std::move(lane.front());
                lane.pop_front();
                break;
            }
        }
    }
    if (!job) return false;
    job();
    return true;
}

// The oldest job of the first non-empty lane or, with every lane empty, the earliest timer of
// both queues (hardware and framework): the two looks of RunOnce under one lock.
bool RunJobOrEarliestTimer() {
    Loop& l = L();
    // Nothing queued at all (the loop run until idle): no lock.
    bool idle = l.timers.Empty() && l.frameworkTimers.Empty();
    for (const auto& lane : l.lanes) idle = idle && lane.Idle();
    if (idle) return false;
    Job fn;
    {
        std::lock_guard<std::mutex> guard(l.m);
        for (auto& lane : l.lanes) {
            if (!lane.empty()) {
                fn = std::move(lane.front());
                lane.pop_front();
                break;
            }
        }
        if (!fn) {
            auto hw = l.timers.begin();
            auto fw = l.frameworkTimers.begin();
            bool useFramework = fw != l.frameworkTimers.end() && (hw == l.timers.end() || fw->first < hw->first);
            auto& queue = useFramework ? l.frameworkTimers : l.timers;
            auto it = useFramework ? fw : hw;
            if (it == queue.end()) return false;
            ClockAtLeast(l, it->first.first);
            fn = std::move(it->second);
            queue.erase(it);
        }
    }
    fn();
    return true;
}

// ---- Threaded mode ----

void InterruptThread() {
    Loop& l = L();
    const size_t lane = LaneIndex(detail::Lane::Interrupt);
    for (;;) {
        Job job;
        bool service = false;
        {
            std::unique_lock<std::mutex> lock(l.m);
            l.wake[lane].wait(lock, [&] { return l.stopping || l.interruptKick || !l.lanes[lane].empty(); });
            if (l.stopping) return;
            // An asserted line goes before the deferred routines, as it would on hardware.
            if (l.interruptKick) {
                l.interruptKick = false;
                service = true;
            } else {
                job = std::move(l.lanes[lane].front());
                l.lanes[lane].pop_front();
            }
            ++l.busy;
        }
        bool again = false;
        if (service)
            again = detail::ServiceAssertedInterrupt();
        else
            job();
        std::lock_guard<std::mutex> guard(l.m);
        // A line that was serviced may still be asserted (level-sensitive): look again. The
        // kick is set before busy drops so that WaitIdle never sees a false quiet moment.
        if (again) l.interruptKick = true;
        --l.busy;
        l.idle.notify_all();
    }
}

void LaneThread(detail::Lane which) {
    Loop& l = L();
    const size_t lane = LaneIndex(which);
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(l.m);
            l.wake[lane].wait(lock, [&] { return l.stopping || !l.lanes[lane].empty(); });
            if (l.stopping) return;
            job = std::move(l.lanes[lane].front());
            l.lanes[lane].pop_front();
            ++l.busy;
        }
        job();
        std::lock_guard<std::mutex> guard(l.m);
        --l.busy;
        l.idle.notify_all();
    }
}

void TimerThread() {
    Loop& l = L();
    std::unique_lock<std::mutex> lock(l.m);
    for (;;) {
        if (l.stopping) return;
        auto hw = l.timers.begin();
        auto fw = l.frameworkTimers.begin();
        bool useFramework = fw != l.frameworkTimers.end() && (hw == l.timers.end() || fw->first < hw->first);
        auto& map = useFramework ? l.frameworkTimers : l.timers;
        auto it = useFramework ? fw : hw;
        if (it == map.end()) {
            l.timerWake.wait(lock);
            continue;
        }
        auto due = l.epoch + std::chrono::microseconds(it->first.first);
        if (std::chrono::steady_clock::now() < due) {
            l.timerWake.wait_until(lock, due);
            continue;
        }
        Job fn = std::move(it->second);
        map.erase(it);
        if (useFramework) {
            // A framework timer's callback calls into the driver, which may wait; it runs on
            // the worker thread, as a passive-level timer callback runs on a system worker.
            l.lanes[LaneIndex(detail::Lane::WorkItem)].push_back(std::move(fn));
            l.wake[LaneIndex(detail::Lane::WorkItem)].notify_all();
            continue;
        }
        lock.unlock();
        fn();
        lock.lock();
    }
}

void StopThreads() {
    Loop& l = L();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(l.m);
        l.stopping = true;
        for (auto& cv : l.wake) cv.notify_all();
        l.timerWake.notify_all();
        threads.swap(l.threads);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> guard(l.m);
    l.stopping = false;
}

void StartThreads() {
    Loop& l = L();
    std::lock_guard<std::mutex> guard(l.m);
    l.threads.emplace_back(InterruptThread);
    l.threads.emplace_back(LaneThread, detail::Lane::WorkItem);
    l.threads.emplace_back(LaneThread, detail::Lane::ConnectorManager);
    l.threads.emplace_back(TimerThread);
}

// Deterministic WaitIdle: runs interrupts and jobs (not timers, which belong to the virtual
// clock) until none is left; false if they keep coming past the event limit.
bool DrainWithoutTimers(size_t maxEvents) {
    for (size_t n = 0; n < maxEvents; ++n) {
        if (detail::ServiceAssertedInterrupt()) continue;
        if (!RunOneJob()) return true;
    }
    return false;
}

}  // namespace

void Reset(RunMode mode) {
    Loop& l = L();
    // A thread still held at a hold point would keep the threads from stopping.
    hold::ReleaseAll();
    StopThreads();
    detail::DeleteAll();
    std::vector<std::function<void()>> hooks;
    {
        ResetHooks& h = Hooks();
        std::lock_guard<std::mutex> guard(h.m);
        hooks = h.hooks;
    }
    for (auto& hook : hooks) hook();
    {
        std::lock_guard<std::mutex> guard(l.m);
        for (auto& lane : l.lanes) lane.clear();
        l.timers.clear();
        l.frameworkTimers.clear();
        l.timerSeq = 0;
        l.interruptKick = false;
        l.busy = 0;
        l.clockUs.store(0);
        l.fastBus.store(false);
        gStimuli.store(0);
        l.epoch = std::chrono::steady_clock::now();
        l.mode.store(mode);
    }
    if (mode == RunMode::Threaded) StartThreads();
}

RunMode Mode() { return L().mode.load(); }

uint64_t NowUs() {
    Loop& l = L();
    if (l.mode.load() == RunMode::Deterministic) return l.clockUs.load();
    auto elapsed = std::chrono::steady_clock::now() - l.epoch;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void AdvanceTime(uint64_t us) {
    Loop& l = L();
    if (l.mode.load() == RunMode::Threaded) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return;
    }
    FireTimersUntil(l.clockUs.load() + us);
}

void ConsumeBusTime(uint64_t us) {
    if (L().mode.load() == RunMode::Threaded) return;
    AdvanceTime(us);
}

const char* StimulusKindName(StimulusKind kind) {
    switch (kind) {
    case StimulusKind::None: return "none";
    case StimulusKind::Interrupt: return "interrupt";
    case StimulusKind::WorkItem: return "work item";
    case StimulusKind::Timer: return "timer";
    case StimulusKind::RoleRequest: return "role request";
    case StimulusKind::IoControl: return "I/O control";
    case StimulusKind::Pnp: return "PnP callback";
    }
    return "?";
}

Stimulus CurrentStimulus() { return tStimulus; }

detail::StimulusScope::StimulusScope(StimulusKind kind, uint32_t detail) : outer_(tStimulus.Kind != StimulusKind::None) {
    if (!outer_) tStimulus = Stimulus{kind, ++gStimuli, detail};
}

detail::StimulusScope::~StimulusScope() {
    if (!outer_) tStimulus = Stimulus{};
}

namespace {

// The waiting thread sleeps on the monotonic clock that the steady clock reads, with an
// absolute deadline so that setting the sleep up makes it no later. A thread's timer slack
// (50 us by default, the time the kernel may defer a wake-up to batch it with others) is more
// than a byte at 1 MHz: each thread that waits for the bus cuts its own to 1 ns the first time
// it does. Even so a wake-up comes late by the machine's timer latency (15-25 us on a loaded
// virtual machine), more than the bus free time between two transfers: the thread sleeps
// until that latency before the due time and watches the clock for the rest. The latency is
// learnt as the thread goes, as the 90th percentile of its wake-ups (each one later than the
// estimate raises it by 900 ns, each earlier one or a wait too short to sleep lowers it by
// 100 ns), within 1 to 200 us.
void SleepUntil(std::chrono::steady_clock::time_point due) {
    using std::chrono::nanoseconds;
    static_assert(std::chrono::steady_clock::is_steady);
    constexpr int64_t kMinLatencyNs = 1000;
    constexpr int64_t kMaxLatencyNs = 200000;
    thread_local const bool tight = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    thread_local int64_t latencyNs = 20000;
    (void)tight;
    constexpr int64_t kStepNs = 1000;
    const auto wake = due - nanoseconds(latencyNs);
    int64_t late = 0;
    if (std::chrono::steady_clock::now() < wake) {
        const int64_t at = std::chrono::duration_cast<nanoseconds>(wake.time_since_epoch()).count();
        const timespec deadline{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        late = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - wake).count();
    }
    latencyNs += late > latencyNs ? kStepNs * 9 / 10 : -kStepNs / 10;
    latencyNs = std::clamp(latencyNs, kMinLatencyNs, kMaxLatencyNs);
    while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
}

}  // namespace

uint64_t NowNs() {
    Loop& l = L();
    if (l.mode.load() == RunMode::Deterministic) return l.clockUs.load() * 1000;
    auto elapsed = std::chrono::steady_clock::now() - l.epoch;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

void BusTimeUntilNs(uint64_t endNs) {
    Loop& l = L();
    if (l.mode.load() == RunMode::Deterministic) {
        const uint64_t target = endNs / 1000;
        if (target > l.clockUs.load()) FireTimersUntil(target);
        return;
    }
    if (l.fastBus.load()) return;
    SleepUntil(l.epoch + std::chrono::nanoseconds(endNs));
}

void SetFastBus(bool fast) { L().fastBus.store(fast); }

bool FastBus() { return L().fastBus.load(); }

void ScheduleAt(uint64_t us, std::function<void()> fn) {
    Loop& l = L();
    std::lock_guard<std::mutex> guard(l.m);
    l.timers.emplace(std::make_pair(us, l.timerSeq++), Job{std::move(fn), nullptr});
    l.timerWake.notify_all();
}

bool RunOnce() {
    if (L().mode.load() != RunMode::Deterministic) return false;
    if (detail::ServiceAssertedInterrupt()) return true;
    return RunJobOrEarliestTimer();
}

size_t RunUntilIdle(size_t maxEvents) {
    size_t count = 0;
    while (count < maxEvents && RunOnce()) ++count;
    return count;
}

bool WaitIdle(std::chrono::milliseconds timeout) {
    Loop& l = L();
    if (l.mode.load() == RunMode::Deterministic) return DrainWithoutTimers(100000);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(l.m);
    for (;;) {
        bool quiet = l.idle.wait_until(lock, deadline, [&] { return LanesEmpty(l) && l.busy == 0 && !l.interruptKick; });
        if (!quiet) return false;
        // A line whose owner did not announce its change is still an interrupt to serve.
        lock.unlock();
        bool pending = detail::InterruptPending();
        lock.lock();
        if (!pending) return true;
        l.interruptKick = true;
        l.wake[LaneIndex(detail::Lane::Interrupt)].notify_all();
    }
}

void RunAsDevice(WDFDEVICE device, const std::function<void()>& fn) {
    detail::Object* object = detail::Resolve(device, detail::Kind::Device, "RunAsDevice");
    if (object == nullptr) return;
    detail::DeviceScope scope(object->id);
    fn();
}

namespace detail {

void Post(Lane lane, std::function<void()> job) {
    Loop& l = L();
    std::lock_guard<std::mutex> guard(l.m);
    l.lanes[LaneIndex(lane)].push_back(Job{std::move(job), nullptr});
    l.wake[LaneIndex(lane)].notify_all();
}

FrameworkTimerKey ScheduleFrameworkTimer(uint64_t dueUs, std::function<void()> fn, std::shared_ptr<void> keep) {
    Loop& l = L();
    std::lock_guard<std::mutex> guard(l.m);
    FrameworkTimerKey key{dueUs, l.timerSeq++};
    l.frameworkTimers.emplace(std::make_pair(key.DueUs, key.Seq), Job{std::move(fn), std::move(keep)});
    l.timerWake.notify_all();
    return key;
}

bool CancelFrameworkTimer(const FrameworkTimerKey& key) {
    Loop& l = L();
    std::lock_guard<std::mutex> guard(l.m);
    return l.frameworkTimers.erase(std::make_pair(key.DueUs, key.Seq)) != 0;
}

void InterruptLineChanged() {
    Loop& l = L();
    if (l.mode.load() != RunMode::Threaded) return;  // RunOnce looks at the lines itself
    std::lock_guard<std::mutex> guard(l.m);
    l.interruptKick = true;
    l.wake[LaneIndex(Lane::Interrupt)].notify_all();
}

void AddResetHook(std::function<void()> hook) {
    ResetHooks& h = Hooks();
    std::lock_guard<std::mutex> guard(h.m);
    h.hooks.push_back(std::move(hook));
}

}  // namespace detail

}  // namespace platform
