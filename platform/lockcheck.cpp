// The verifier's lock checks: locks held when a callback returns, lock-order cycles, and the
// watchdog's account of who holds what. See lockcheck.h.
#include "platform/lockcheck.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "platform/internal.h"
#include "platform/runtime.h"

namespace platform::detail {

namespace {

struct Holding {
    uint64_t Id = 0;
    LockName Name;
    const char* Api = "";
    const void* Where = nullptr;
    uint64_t SinceUs = 0;
};

// Each thread's locks, in the order it took them (room for a deep nesting from the start, so
// that taking a lock does not allocate).
thread_local std::vector<Holding> tHeld = [] {
    std::vector<Holding> held;
    held.reserve(16);
    return held;
}();

// A small number per thread, for texts: "thread 3".
std::atomic<uint64_t> gThreads{0};
uint64_t ThreadNumber() {
    thread_local uint64_t number = ++gThreads;
    return number;
}

std::string Where(const Holding& h) {
    char text[48];
    std::snprintf(text, sizeof(text), "%p", h.Where);
    return std::string(h.Api) + " called from " + text;
}

struct Holder {
    bool Held = false;
    uint64_t Thread = 0;
    Holding What;
};

struct Checks {
    std::mutex m;
    std::atomic<uint64_t> nextId{0};
    // Who holds each lock now, by lock id (ids are small and dense: a slot per lock ever made).
    std::vector<Holder> holders;
    // Lock order: after[a] holds b when some thread took b while it held a, with the first
    // such acquisition's description.
    std::map<uint64_t, std::map<uint64_t, std::string>> after;
    std::map<uint64_t, LockName> names;
    std::set<std::pair<uint64_t, uint64_t>> reported;
    // In milliseconds; read by every wait, so without the lock.
    std::atomic<int64_t> boundMs{30000};
};

Checks& C() {
    static Checks* checks = [] {
        auto* c = new Checks();
        AddResetHook([c] {
            std::lock_guard<std::mutex> guard(c->m);
            c->holders.clear();
            c->after.clear();
            c->names.clear();
            c->reported.clear();
            c->boundMs.store(30000);
        });
        return c;
    }();
    return *checks;
}

// A path from `from` to `to` in the order graph, as the edges' descriptions; empty when none.
bool FindPath(Checks& c, uint64_t from, uint64_t to, std::set<uint64_t>& seen, std::vector<std::string>& path) {
    if (!seen.insert(from).second) return false;
    auto it = c.after.find(from);
    if (it == c.after.end()) return false;
    for (const auto& [next, how] : it->second) {
        path.push_back(how);
        if (next == to || FindPath(c, next, to, seen, path)) return true;
        path.pop_back();
    }
    return false;
}

}  // namespace

std::string LockName::Text() const {
    if (Address == nullptr) return std::string(Kind) + " #" + std::to_string(Number);
    char text[64];
    std::snprintf(text, sizeof(text), "%s at %p", Kind, Address);
    return text;
}

uint64_t NewLockId() {
    auto& c = C();
    std::lock_guard<std::mutex> guard(c.m);
    const uint64_t id = ++c.nextId;
    if (c.holders.size() <= id) c.holders.resize(id + 1);
    return id;
}

void LockAcquired(uint64_t id, const LockName& name, const char* api, const void* where) {
    auto& c = C();
    Holding h{id, name, api, where, platform::NowUs()};
    std::string cycle;
    {
        std::lock_guard<std::mutex> guard(c.m);
        if (c.holders.size() <= id) c.holders.resize(id + 1);
        c.holders[id] = Holder{true, ThreadNumber(), h};
        for (const Holding& before : tHeld) {
            if (before.Id == id) continue;
            auto& edges = c.after[before.Id];
            if (edges.count(id) != 0) continue;
            c.names[id] = name;
            c.names[before.Id] = before.Name;
            const std::string how = "thread " + std::to_string(ThreadNumber()) + " took " + name.Text() + " (" +
                                    Where(h) + ") while holding " + before.Name.Text() + " (" + Where(before) + ")";
            // The new order before -> id closes a cycle when id already leads to before.
            std::set<uint64_t> seen;
            std::vector<std::string> path;
            if (c.reported.count({before.Id, id}) == 0 && FindPath(c, id, before.Id, seen, path)) {
                c.reported.insert({before.Id, id});
                c.reported.insert({id, before.Id});
                cycle = "lock order cycle: " + how + ", but earlier";
                for (size_t i = 0; i < path.size(); ++i) cycle += (i ? "; and " : " ") + path[i];
                cycle += "; threads taking them in these orders at once would deadlock";
            }
            edges[id] = how;
        }
    }
    tHeld.push_back(std::move(h));
    if (!cycle.empty()) Violation(cycle);
}

void LockReleased(uint64_t id) {
    for (auto it = tHeld.rbegin(); it != tHeld.rend(); ++it) {
        if (it->Id == id) {
            tHeld.erase(std::next(it).base());
            break;
        }
    }
    auto& c = C();
    std::lock_guard<std::mutex> guard(c.m);
    if (id < c.holders.size()) c.holders[id].Held = false;
}

void LockForgotten(uint64_t id) {
    auto& c = C();
    std::lock_guard<std::mutex> guard(c.m);
    if (id < c.holders.size()) c.holders[id].Held = false;
    c.names.erase(id);
    c.after.erase(id);
    for (auto& [from, edges] : c.after) edges.erase(id);
}

size_t LocksHeld() { return tHeld.size(); }

CallbackLockScope::CallbackLockScope(const char* callback) : callback_(callback), held_(tHeld.size()) {}

CallbackLockScope::~CallbackLockScope() {
    if (tHeld.size() <= held_) return;
    std::string text = std::string(callback_) + " returned to the framework with";
    for (size_t i = held_; i < tHeld.size(); ++i)
        text += (i > held_ ? ", " : " ") + tHeld[i].Name.Text() + " still held (taken by " + Where(tHeld[i]) + " at " +
                std::to_string(tHeld[i].SinceUs) + " us)";
    Violation(text);
}

std::chrono::milliseconds LockWaitBound() { return std::chrono::milliseconds(C().boundMs.load()); }

std::string DescribeHolder(uint64_t id) {
    auto& c = C();
    std::lock_guard<std::mutex> guard(c.m);
    if (id >= c.holders.size() || !c.holders[id].Held) return "no thread holds it now";
    const Holder& h = c.holders[id];
    std::string text = "held by thread " + std::to_string(h.Thread) + " since " + std::to_string(h.What.SinceUs) +
                       " us, taken by " + Where(h.What);
    // What else that thread holds, to show a chain of waits.
    std::string others;
    for (size_t other = 0; other < c.holders.size(); ++other) {
        const Holder& holder = c.holders[other];
        if (other != id && holder.Held && holder.Thread == h.Thread)
            others += (others.empty() ? "" : ", ") + holder.What.Name.Text();
    }
    if (!others.empty()) text += "; it also holds " + others;
    return text;
}

void ReportLongWait(uint64_t id, const LockName& name, const char* api, std::chrono::milliseconds waited) {
    std::string text = std::string(api) + ": thread " + std::to_string(ThreadNumber()) + " has waited " +
                       std::to_string(waited.count()) + " ms for " + name.Text() + ", " + DescribeHolder(id);
    std::string mine;
    for (const Holding& h : tHeld) mine += (mine.empty() ? "" : ", ") + h.Name.Text() + " (" + Where(h) + ")";
    if (!mine.empty()) text += "; the waiting thread holds " + mine;
    Violation(text);
}

}  // namespace platform::detail

namespace platform {

void SetLockWaitBound(std::chrono::milliseconds bound) {
    detail::C().boundMs.store(bound.count());
}

}  // namespace platform
