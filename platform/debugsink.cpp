// The debug-text sink: every DbgPrint text with the format it came from, kept for tests and
// tools and handed to a listener as it arrives.

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/boundedlog.h"
#include "platform/internal.h"
#include "platform/runtime.h"

namespace platform {

namespace {

using Listener = std::function<void(const debug::Text&)>;

struct DebugSink {
    std::mutex lock;
    // Entries given up by clearing or trimming keep their strings' storage: a new text takes
    // one and assigns into it, so that the log stops allocating.
    BoundedLog<debug::Text, true> texts{debug::kTextLogCapacity};

    void Forget() { texts.Clear(); }
    // Shared so that a text in flight keeps the listener it started with when another is set.
    std::shared_ptr<const Listener> listener;
};

DebugSink& Sink() {
    static DebugSink* sink = [] {
        auto* s = new DebugSink();
        // A reset forgets the texts; the listener belongs to whoever shows them and stays.
        detail::AddResetHook([s] {
            std::lock_guard<std::mutex> guard(s->lock);
            s->Forget();
        });
        return s;
    }();
    return *sink;
}

// Registers the reset hook while the program starts rather than in the middle of a run.
[[maybe_unused]] const bool kSinkReady = (Sink(), true);

}  // namespace

namespace detail {

void RecordDebugText(const char* format, std::string_view text) {
    uint64_t now = NowUs();
    auto& sink = Sink();
    std::shared_ptr<const Listener> listener;
    // The listener hears a copy, outside the lock, made into this thread's own text so that
    // its storage is reused; without a listener nothing is copied.
    // A listener that prints in turn gets a copy of its own for the nested text.
    thread_local debug::Text tHeard;
    thread_local bool tHearing = false;
    debug::Text nested;
    debug::Text& heard = tHearing ? nested : tHeard;
    {
        std::lock_guard<std::mutex> guard(sink.lock);
        debug::Text& entry = sink.texts.Append();
        entry.TimeUs = now;
        entry.Format.assign(format);
        entry.Text.assign(text);
        if (sink.listener) {
            listener = sink.listener;
            heard = entry;
        }
    }
    if (listener && *listener) {
        const bool outer = !tHearing;
        tHearing = true;
        (*listener)(heard);
        if (outer) tHearing = false;
    }
}

}  // namespace detail

namespace debug {

const std::vector<Text>& Texts() {
    auto& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    return sink.texts.Entries();
}

uint64_t Dropped() {
    auto& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    return sink.texts.Dropped();
}

void Clear() {
    auto& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    sink.Forget();
}

void SetListener(std::function<void(const Text&)> listener) {
    auto shared = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
    auto& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    sink.listener = std::move(shared);
}

}  // namespace debug

}  // namespace platform
