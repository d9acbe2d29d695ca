// The debug-text sink: every DbgPrint text with the format it came from, kept for tests and
// tools and handed to a listener as it arrives.

#include <memory>
#include <mutex>
#include <utility>

#include "platform/internal.h"
#include "platform/runtime.h"

namespace platform {

namespace {

using Listener = std::function<void(const debug::Text&)>;

struct DebugSink {
    std::mutex lock;
    std::vector<debug::Text> texts;
    // Shared so that a text in flight keeps the listener it started with when another is set.
    std::shared_ptr<const Listener> listener;
};

DebugSink& Sink() {
    static DebugSink* sink = [] {
        auto* s = new DebugSink();
        // A reset forgets the texts; the listener belongs to whoever shows them and stays.
        detail::AddResetHook([s] {
            std::lock_guard<std::mutex> guard(s->lock);
            s->texts.clear();
        });
        return s;
    }();
    return *sink;
}

// Registers the reset hook while the program starts rather than in the middle of a run.
[[maybe_unused]] const bool kSinkReady = (Sink(), true);

}  // namespace

namespace detail {

void RecordDebugText(const char* format, std::string text) {
    debug::Text entry;
    entry.TimeUs = NowUs();
    entry.Format = format;
    entry.Text = std::move(text);
    auto& sink = Sink();
    std::shared_ptr<const Listener> listener;
    {
        std::lock_guard<std::mutex> guard(sink.lock);
        sink.texts.push_back(entry);
        listener = sink.listener;
    }
    if (listener && *listener) (*listener)(entry);
}

}  // namespace detail

namespace debug {

const std::vector<Text>& Texts() {
    auto& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    return sink.texts;
}

void Clear() {
    auto& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    sink.texts.clear();
}

void SetListener(std::function<void(const Text&)> listener) {
    auto shared = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
    auto& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    sink.listener = std::move(shared);
}

}  // namespace debug

}  // namespace platform
