// The built-in verifier: every misuse the stand-in detects ends here. Violations are kept for
// tests to inspect and handed to the installed handler; without one, the first violation stops
// the process, the way a verifier break would stop a test machine.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/internal.h"
#include "platform/runtime.h"

namespace platform {

namespace {

void DefaultHandler(const std::string& message) {
    std::fprintf(stderr, "WDF VERIFIER: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

struct VerifierState {
    std::mutex lock;
    std::vector<std::string> violations;
    std::function<void(const std::string&)> handler = DefaultHandler;
};

// Built on first use, which also registers the reset hook: Reset forgets the violations but
// keeps the handler, so a test fixture installs its handler once.
VerifierState& State() {
    static VerifierState* state = [] {
        auto* s = new VerifierState();
        detail::AddResetHook([s] {
            std::lock_guard<std::mutex> guard(s->lock);
            s->violations.clear();
        });
        return s;
    }();
    return *state;
}

}  // namespace

void SetVerifierHandler(std::function<void(const std::string&)> handler) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.handler = handler ? std::move(handler) : std::function<void(const std::string&)>(DefaultHandler);
}

const std::vector<std::string>& VerifierViolations() { return State().violations; }

size_t LiveObjectCount() { return detail::LiveCount(); }

std::vector<std::string> DescribeLiveObjects() { return detail::DescribeLive(); }

namespace detail {

void Violation(const std::string& message) {
    auto& s = State();
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.violations.push_back(message);
        handler = s.handler;
    }
    // Outside the lock: a handler may look at the list or call back into the stand-in.
    handler(message);
}

}  // namespace detail

}  // namespace platform
