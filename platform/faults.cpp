// Injected failures: a test names an operation and the status it should fail with, and the
// operation asks InjectedFailure at its start whether this call is the one to fail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/internal.h"
#include "platform/runtime.h"

namespace platform {

namespace {

// One FailCall: calls are counted from the moment it was set; call k (0-based) fails when
// skip <= k < skip + times, or for every k >= skip when times is 0.
struct FailureRule {
    NTSTATUS Status = STATUS_SUCCESS;
    uint32_t Times = 1;
    uint32_t Skip = 0;
    uint64_t Seen = 0;
};

struct FaultState {
    std::mutex lock;
    std::unordered_map<std::string, std::vector<FailureRule>> rules;
};

FaultState& State() {
    static FaultState* state = [] {
        auto* s = new FaultState();
        detail::AddResetHook([] { ClearFailures(); });
        return s;
    }();
    return *state;
}

}  // namespace

void FailCall(const std::string& operation, NTSTATUS status, uint32_t times, uint32_t skip) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    FailureRule rule;
    rule.Status = status;
    rule.Times = times;
    rule.Skip = skip;
    s.rules[operation].push_back(rule);
    detail::gFailuresArmed.fetch_add(1);
}

void ClearFailures() {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.clear();
    detail::gFailuresArmed.store(0);
}

namespace detail {

std::atomic<size_t> gFailuresArmed{0};

NTSTATUS ArmedFailure(const char* operation) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.rules.find(operation);
    if (it == s.rules.end()) return STATUS_SUCCESS;
    // Every rule of the operation counts the call; the earliest rule that is due decides it.
    NTSTATUS status = STATUS_SUCCESS;
    bool decided = false;
    auto& rules = it->second;
    for (auto& rule : rules) {
        uint64_t k = rule.Seen++;
        bool due = k >= rule.Skip && (rule.Times == 0 || k < uint64_t(rule.Skip) + rule.Times);
        if (due && !decided) {
            status = rule.Status;
            decided = true;
        }
    }
    // Rules whose failures are all spent are dropped.
    size_t before = rules.size();
    std::erase_if(rules, [](const FailureRule& r) { return r.Times != 0 && r.Seen >= uint64_t(r.Skip) + r.Times; });
    gFailuresArmed.fetch_sub(before - rules.size());
    if (rules.empty()) s.rules.erase(it);
    return status;
}

}  // namespace detail

}  // namespace platform

// ---- Hold points ------------------------------------------------------------------------------

namespace platform {

namespace {

struct HoldPointState {
    bool Armed = false;     // the next thread to arrive is held
    bool Occupied = false;  // a thread is held there now
    bool Released = false;  // the held thread may go on
};

struct HoldState {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<std::string, HoldPointState> points;
    std::atomic<size_t> armed{0};
};

HoldState& Holds() {
    static HoldState* state = new HoldState();
    return *state;
}

}  // namespace

namespace hold {

void Arm(const std::string& point) {
    HoldState& h = Holds();
    std::lock_guard<std::mutex> guard(h.lock);
    HoldPointState& p = h.points[point];
    if (!p.Armed) ++h.armed;
    p.Armed = true;
    p.Occupied = false;
    p.Released = false;
}

bool WaitHeld(const std::string& point, std::chrono::milliseconds timeout) {
    HoldState& h = Holds();
    std::unique_lock<std::mutex> guard(h.lock);
    return h.changed.wait_for(guard, timeout, [&] {
        auto it = h.points.find(point);
        return it != h.points.end() && it->second.Occupied;
    });
}

void Release(const std::string& point) {
    HoldState& h = Holds();
    {
        std::lock_guard<std::mutex> guard(h.lock);
        auto it = h.points.find(point);
        if (it == h.points.end()) return;
        if (it->second.Armed) --h.armed;
        it->second.Armed = false;
        it->second.Released = true;
    }
    h.changed.notify_all();
}

void ReleaseAll() {
    HoldState& h = Holds();
    {
        std::lock_guard<std::mutex> guard(h.lock);
        for (auto& [name, p] : h.points) {
            p.Armed = false;
            p.Released = true;
        }
        h.armed = 0;
    }
    h.changed.notify_all();
}

}  // namespace hold

namespace detail {

void HoldPoint(const char* point) {
    HoldState& h = Holds();
    if (h.armed.load() == 0) return;
    std::unique_lock<std::mutex> guard(h.lock);
    auto it = h.points.find(point);
    if (it == h.points.end() || !it->second.Armed) return;
    HoldPointState& p = it->second;
    // Only one thread is held per arming; the point is disarmed as it takes it.
    p.Armed = false;
    --h.armed;
    p.Occupied = true;
    h.changed.notify_all();
    h.changed.wait(guard, [&] { return p.Released; });
    p.Occupied = false;
}

}  // namespace detail

}  // namespace platform
