// Injected failures: a test names an operation and the status it should fail with, and the
// operation asks InjectedFailure at its start whether this call is the one to fail.
#include <atomic>
#include <mutex>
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
    // Lets the common case - nothing armed - answer without taking the lock.
    std::atomic<size_t> armed{0};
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
    s.armed.fetch_add(1);
}

void ClearFailures() {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.clear();
    s.armed.store(0);
}

namespace detail {

NTSTATUS InjectedFailure(const char* operation) {
    auto& s = State();
    if (s.armed.load() == 0) return STATUS_SUCCESS;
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
    s.armed.fetch_sub(before - rules.size());
    if (rules.empty()) s.rules.erase(it);
    return status;
}

}  // namespace detail

}  // namespace platform
