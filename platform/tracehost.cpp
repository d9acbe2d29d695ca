// The trace session host: providers register with it and learn their enable state from it;
// what they emit is kept for tests and tools and handed to a listener as it arrives.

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
    std::vector<trace::Message> messages;
    std::shared_ptr<const Listener> listener;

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
        host->messages.clear();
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

const std::vector<Message>& Messages() {
    auto& host = Host();
    std::lock_guard<std::mutex> guard(host.lock);
    return host.messages;
}

void Clear() {
    auto& host = Host();
    std::lock_guard<std::mutex> guard(host.lock);
    host.messages.clear();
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
