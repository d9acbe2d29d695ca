// The trace session host: providers register with it and learn their enable state from it;
// what they emit is kept for tests and tools and handed to a listener as it arrives.
//
// A message written as data is kept as its words until someone needs its text: Messages()
// formats what came since it last ran, and a message is formatted at once only for a listener,
// which wants it as it happens. Messages keep the order in which they were written.

#include <memory>
#include <mutex>
#include <utility>

#include "platform/internal.h"
#include "platform/runtime.h"
#include "platform/tracing.h"

namespace platform {

namespace {

using Listener = std::function<void(const trace::Message&)>;

struct EnableState {
    GUID Guid{};
    ULONG Flags = 0;
    UCHAR Level = 0;
};

// A message's text is at most this long with its zero, as a provider's own buffer would be.
constexpr size_t kTextSize = 512;

struct Unformatted {
    uint64_t TimeUs;
    UCHAR Level;
    ULONG Flag;
    TRACE_FORMAT_ROUTINE* Format;
    size_t Offset;  // into the session's words
    size_t Count;
};

struct Provider {
    GUID Guid{};
    std::shared_ptr<const trace::ProviderControl> Control;
};

struct TraceHost {
    std::mutex lock;
    std::vector<Provider> providers;
    // Kept per GUID whether or not the provider is registered, so that a provider that
    // registers after the session was enabled starts with the session's settings.
    std::vector<EnableState> enables;
    // Formatted messages first, then those written as data and not yet formatted.
    std::vector<trace::Message> messages;
    std::vector<Unformatted> unformatted;
    std::vector<ULONG64> words;  // the words of the unformatted messages, one after another
    std::shared_ptr<const Listener> listener;

    // Formats the messages that arrived as data, in order; the lock is held.
    void FormatWaiting() {
        for (const Unformatted& u : unformatted) {
            char text[kTextSize];
            text[0] = 0;
            u.Format(words.data() + u.Offset, u.Count, text, sizeof(text));
            text[sizeof(text) - 1] = 0;
            trace::Message message;
            message.TimeUs = u.TimeUs;
            message.Level = u.Level;
            message.Flag = u.Flag;
            message.Text = text;
            messages.push_back(std::move(message));
        }
        unformatted.clear();
        words.clear();
    }
    void ClearMessages() {
        messages.clear();
        unformatted.clear();
        words.clear();
    }

    Provider* FindProvider(const GUID& guid) {
        for (auto& p : providers)
            if (IsEqualGUID(p.Guid, guid)) return &p;
        return nullptr;
    }
    EnableState Enabled(const GUID& guid) const {
        for (auto& e : enables)
            if (IsEqualGUID(e.Guid, guid)) return e;
        EnableState none;
        none.Guid = guid;
        return none;
    }
};

void Notify(const std::shared_ptr<const trace::ProviderControl>& control, ULONG flags, UCHAR level) {
    if (control && control->OnEnable) control->OnEnable(flags, level);
}

void ResetHost(TraceHost* host) {
    // Every session ends with a reset: the providers still registered are told they are
    // disabled, then forgotten with the settings and the messages. The listener stays.
    std::vector<Provider> providers;
    {
        std::lock_guard<std::mutex> guard(host->lock);
        providers.swap(host->providers);
        host->enables.clear();
        host->ClearMessages();
    }
    for (auto& p : providers) Notify(p.Control, 0, 0);
}

TraceHost& Host() {
    static TraceHost* host = [] {
        auto* h = new TraceHost();
        detail::AddResetHook([h] { ResetHost(h); });
        return h;
    }();
    return *host;
}

// Registers the reset hook while the program starts rather than in the middle of a run.
[[maybe_unused]] const bool kHostReady = (Host(), true);

}  // namespace

namespace trace {

void RegisterProvider(const GUID& guid, ProviderControl control) {
    auto shared = std::make_shared<const ProviderControl>(std::move(control));
    EnableState state;
    auto& host = Host();
    {
        std::lock_guard<std::mutex> guard(host.lock);
        // Registering a GUID again replaces its control.
        if (Provider* p = host.FindProvider(guid))
            p->Control = shared;
        else
            host.providers.push_back(Provider{guid, shared});
        state = host.Enabled(guid);
    }
    Notify(shared, state.Flags, state.Level);
}

void UnregisterProvider(const GUID& guid) {
    auto& host = Host();
    std::lock_guard<std::mutex> guard(host.lock);
    for (auto it = host.providers.begin(); it != host.providers.end(); ++it) {
        if (IsEqualGUID(it->Guid, guid)) {
            host.providers.erase(it);
            return;
        }
    }
}

bool ProviderRegistered(const GUID& guid) {
    auto& host = Host();
    std::lock_guard<std::mutex> guard(host.lock);
    return host.FindProvider(guid) != nullptr;
}

void Enable(const GUID& guid, ULONG flags, UCHAR level) {
    std::shared_ptr<const ProviderControl> control;
    auto& host = Host();
    {
        std::lock_guard<std::mutex> guard(host.lock);
        bool found = false;
        for (auto& e : host.enables) {
            if (IsEqualGUID(e.Guid, guid)) {
                e.Flags = flags;
                e.Level = level;
                found = true;
            }
        }
        if (!found) host.enables.push_back(EnableState{guid, flags, level});
        if (Provider* p = host.FindProvider(guid)) control = p->Control;
    }
    Notify(control, flags, level);
}

void Emit(const GUID& guid, UCHAR level, ULONG flag, const char* text) {
    (void)guid;  // one session collects every provider's messages
    Message message;
    message.TimeUs = NowUs();
    message.Level = level;
    message.Flag = flag;
    message.Text = text != nullptr ? text : "";
    std::shared_ptr<const Listener> listener;
    auto& host = Host();
    {
        std::lock_guard<std::mutex> guard(host.lock);
        host.FormatWaiting();
        // The listener is shared only when there is one: copying the pointer costs two
        // locked operations on every message.
        if (host.listener) {
            listener = host.listener;
            host.messages.push_back(message);
        } else {
            host.messages.push_back(std::move(message));
        }
    }
    if (listener && *listener) (*listener)(message);
}

namespace {
// What TraceProviderWriteData stands on; the session's own consumers read Messages().
void EmitData(const GUID& guid, UCHAR level, ULONG flag, const ULONG64* words, size_t count,
              TRACE_FORMAT_ROUTINE* format) {
    (void)guid;
    const uint64_t now = NowUs();
    auto& host = Host();
    std::unique_lock<std::mutex> guard(host.lock);
    if (!host.listener) {
        // Kept as data; storage is reused once formatted or cleared, so nothing is allocated
        // here in a steady state.
        host.unformatted.push_back(Unformatted{now, level, flag, format, host.words.size(), count});
        host.words.insert(host.words.end(), words, words + count);
        return;
    }
    guard.unlock();
    char text[kTextSize];
    text[0] = 0;
    format(words, count, text, sizeof(text));
    text[sizeof(text) - 1] = 0;
    Message message;
    message.TimeUs = now;
    message.Level = level;
    message.Flag = flag;
    message.Text = text;
    std::shared_ptr<const Listener> listener;
    guard.lock();
    host.FormatWaiting();
    host.messages.push_back(message);
    listener = host.listener;
    guard.unlock();
    if (listener && *listener) (*listener)(message);
}
}  // namespace

const std::vector<Message>& Messages() {
    auto& host = Host();
    std::lock_guard<std::mutex> guard(host.lock);
    host.FormatWaiting();
    return host.messages;
}

void Clear() {
    auto& host = Host();
    std::lock_guard<std::mutex> guard(host.lock);
    host.ClearMessages();
}

void SetListener(std::function<void(const Message&)> listener) {
    auto shared = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
    auto& host = Host();
    std::lock_guard<std::mutex> guard(host.lock);
    host.listener = std::move(shared);
}

}  // namespace trace

}  // namespace platform

NTSTATUS TraceProviderRegister(const GUID* ProviderId, TRACE_ENABLE_CALLBACK* Callback, PVOID Context) {
    if (ProviderId == nullptr || Callback == nullptr) return STATUS_INVALID_PARAMETER;
    platform::trace::ProviderControl control;
    control.OnEnable = [Callback, Context](ULONG flags, UCHAR level) { Callback(Context, flags, level); };
    platform::trace::RegisterProvider(*ProviderId, std::move(control));
    return STATUS_SUCCESS;
}

void TraceProviderUnregister(const GUID* ProviderId) {
    if (ProviderId != nullptr) platform::trace::UnregisterProvider(*ProviderId);
}

void TraceProviderWrite(const GUID* ProviderId, UCHAR Level, ULONG Flag, PCSTR Text) {
    if (ProviderId != nullptr && Text != nullptr) platform::trace::Emit(*ProviderId, Level, Flag, Text);
}

void TraceProviderWriteData(const GUID* ProviderId, UCHAR Level, ULONG Flag, const ULONG64* Words, size_t WordCount,
                            TRACE_FORMAT_ROUTINE* Format) {
    if (ProviderId == nullptr || Format == nullptr || (Words == nullptr && WordCount != 0)) return;
    platform::trace::EmitData(*ProviderId, Level, Flag, Words, WordCount, Format);
}
