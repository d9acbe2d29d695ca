// The chip's firmware model. One lock guards the whole model; it is never held while the chip
// raises an alert or while a listener runs, so the chip's hooks (which run on the driver's
// threads) and the timers (which run on the loop or the timer thread) may enter at any time.
//
// A port event is held while the driver is in an exchange: from each command taken and each
// record acknowledged until no reply is on its way and the mailbox has been quiet for the
// hold time. The driver matches every reply to the command it has outstanding, so an event
// presented in the middle of an exchange would have the driver abandon that exchange and take
// its remaining replies for answers to the event's status read. The hold can be turned off, so
// that a test can present events the way the mailbox's definition allows them: at any time.
//
// Commands are answered in the order of their triggers, also when one of them is answered late;
// a command of the code the firmware ignores is taken and never answered.
//
// A timer is a slot of the model (what to do, the generation it was scheduled in) and a call of
// the stand-in's that names the model and the slot; the model is looked up among the live ones
// when it fires, so that a timer of a model already destroyed does nothing, and so does a timer
// of an earlier generation (before a restart). Nothing on that path allocates.
#include "sim/firmware.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/runtime.h"
#include "sim/chip.h"

namespace sim {

namespace {

// Command codes of the mailbox.
constexpr uint8_t kClose = 0x04;
constexpr uint8_t kDataRoleSwap = 0x09;
constexpr uint8_t kPowerRoleSwap = 0x0B;
constexpr uint8_t kGetPdos = 0x10;
constexpr uint8_t kGetStatus = 0x12;
constexpr uint8_t kGetPdStatus = 0x13;
constexpr uint8_t kMessageChargeEnable = 1;

// Reply header byte 3.
constexpr uint8_t kReplyCapsNext = 0x20;
constexpr uint8_t kReplyPdStatusChanged = 0x40;

// One variant's mailbox registers.
struct Layout {
    int MessageTarget;
    uint8_t MessageBase;
    int HeaderTarget;
    uint8_t HeaderBase;
    int DataTarget;
    uint8_t DataBase;
    uint8_t Acknowledge;  // on HeaderTarget
    uint8_t CommandBase;  // on HeaderTarget
    uint8_t Trigger;      // on HeaderTarget
    size_t DataCapacity;  // what the driver's receive buffer holds for this variant
};
constexpr Layout kLayoutAA{4, 0xA0, 3, 0xC4, 3, 0x90, 0xD1, 0xC8, 0xD0, 16};
constexpr Layout kLayoutAB{6, 0xE0, 7, 0x04, 5, 0x00, 0x11, 0x08, 0x10, 32};

const Layout* LayoutOf(uint8_t variant) {
    if (variant == 0xAA) return &kLayoutAA;
    if (variant == 0xAB) return &kLayoutAB;
    return nullptr;
}

bool Covers(uint8_t first, size_t count, uint8_t reg) {
    return static_cast<uint8_t>(reg - first) < count;
}

constexpr uint32_t Fixed(uint32_t millivolts, uint32_t milliamps) { return ((millivolts / 50) << 10) | (milliamps / 10); }

constexpr std::array<uint32_t, 4> kDefaultSourcePdos = {Fixed(5000, 3000), Fixed(9000, 3000), Fixed(15000, 3000),
                                                         Fixed(20000, 3000)};
std::vector<uint32_t> DefaultOwnPdos() { return {Fixed(5000, 1500)}; }
constexpr std::array<uint32_t, 10> ManyPdosList() {
    std::array<uint32_t, 10> list{};
    for (uint32_t i = 0; i < 10; ++i) list[i] = Fixed(5000 + i * 1500, 3000);
    return list;
}
constexpr std::array<uint32_t, 10> kManyPdos = ManyPdosList();

bool IsDualRole(PartnerKind kind) {
    return kind == PartnerKind::Drp || kind == PartnerKind::SwapReject || kind == PartnerKind::SwapIgnore;
}
bool IsPd(PartnerKind kind) { return kind != PartnerKind::TypeCSource && kind != PartnerKind::TypeCSink; }
// Where the partner sources: the port sinks.
bool PartnerSources(const Partner& p) {
    switch (p.Kind) {
    case PartnerKind::PdSink:
    case PartnerKind::TypeCSink:
        return false;
    case PartnerKind::Drp:
    case PartnerKind::SwapReject:
    case PartnerKind::SwapIgnore:
        return p.PowerRole.value_or(0) == 0;
    default:
        return true;
    }
}

uint32_t PdoMillivolts(uint32_t pdo) {
    switch (pdo >> 30) {
    case 0:
    case 1:
    case 2:
        return ((pdo >> 10) & 0x3FF) * 50;  // fixed voltage, or minimum voltage
    default:
        return ((pdo >> 8) & 0xFF) * 100;  // programmable supply: minimum voltage
    }
}
// The most current the object offers, in mA (a battery: power over its minimum voltage).
uint32_t PdoMilliamps(uint32_t pdo) {
    switch (pdo >> 30) {
    case 0:
    case 2:
        return (pdo & 0x3FF) * 10;
    case 1: {
        uint32_t mv = PdoMillivolts(pdo);
        return mv == 0 ? 0 : (pdo & 0x3FF) * 250 * 1000 / mv;
    }
    default:
        return (pdo & 0x7F) * 50;
    }
}

// The request data object for the object at position pos (1-based) of the list.
uint32_t MakeRdo(uint32_t pdo, uint8_t pos) {
    uint32_t rdo = (static_cast<uint32_t>(pos) << 28) | (1u << 25) | (1u << 24);
    switch (pdo >> 30) {
    case 0:
    case 2: {
        uint32_t current = pdo & 0x3FF;
        rdo |= (current << 10) | current;
        break;
    }
    case 1: {
        uint32_t power = pdo & 0x3FF;
        rdo |= (power << 10) | power;
        break;
    }
    default: {
        uint32_t volts = PdoMillivolts(pdo) / 20;
        rdo |= ((volts & 0x7FF) << 9) | (pdo & 0x7F);
        break;
    }
    }
    return rdo;
}

// The object a sink picks: the one with the most power; the first of equals.
uint8_t PickPosition(const std::vector<uint32_t>& list) {
    uint8_t best = 0;
    uint64_t bestPower = 0;
    for (size_t i = 0; i < list.size() && i < 15; ++i) {
        uint64_t power = static_cast<uint64_t>(PdoMillivolts(list[i])) * PdoMilliamps(list[i]);
        if (best == 0 || power > bestPower) {
            best = static_cast<uint8_t>(i + 1);
            bestPower = power;
        }
    }
    return best;
}

uint8_t Units(uint32_t value, uint32_t unit) { return static_cast<uint8_t>(std::min<uint32_t>(value / unit, 255)); }

uint32_t TypeCMilliamps(TypeCCurrent c) {
    switch (c) {
    case TypeCCurrent::A1_5:
        return 1500;
    case TypeCCurrent::A3:
        return 3000;
    default:
        return 500;
    }
}
uint8_t TypeCCode(TypeCCurrent c) {
    switch (c) {
    case TypeCCurrent::A1_5:
        return 4;
    case TypeCCurrent::A3:
        return 5;
    default:
        return 1;
    }
}

std::string Format(const char* format, double a, double b = 0) {
    char text[64];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    std::string out;
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof(text), "%02X", b);
        out += text;
    }
    return out;
}

}  // namespace

using RecordData = InlineBytes<kRecordDataMax>;

struct Record {
    std::array<uint8_t, 4> Header{};
    RecordData Data;
    // A port event carries the port registers it brings along.
    bool PortEvent = false;
    int Port = 0;
    uint8_t Status = 0;
    uint8_t Voltage = 0;
    uint8_t Current = 0;
};

struct FirmwarePort {
    bool Attached = false;
    Partner With;
    uint8_t PowerRole = 0;
    uint8_t DataRole = 0;
    bool PdContract = false;
    uint32_t Rdo = 0;
    uint8_t Code = 0;
    std::vector<uint32_t> PartnerPdos;
    std::vector<uint32_t> OwnPdos = DefaultOwnPdos();
    bool PdFailed = false;
    bool PdStatusChanged = false;
    std::optional<bool> ChargeEnabled;
    bool AnnouncePartnerCaps = false;
    bool AnnounceOwnCaps = false;
    uint8_t Voltage = 0;  // 100 mV units, as the power register shows it
    uint8_t Current = 0;  // 50 mA units
};

// What a timer of the model does when it fires.
struct FirmwareTimer {
    enum class Kind { Free, Reply, Present, MessageDone };
    Kind What = Kind::Free;
    uint64_t Generation = 0;
    std::array<uint8_t, 8> Command{};  // Reply: the command it answers
    int Port = 0;                      // Reply: the port of the exchange the command belongs to
    bool Silent = false;               // Reply: an ignored command; nothing is answered
};

// The live models, for the timers to find theirs: a model is in it from its construction until
// its Firmware is destroyed. The serial tells a model from a later one at the same address;
// the weak reference keeps a model found there alive while its timer runs.
struct LiveModel {
    Firmware::State* Model;
    uint32_t Serial;
    std::weak_ptr<Firmware::State> Ref;
};
struct LiveModels {
    std::mutex lock;
    std::vector<LiveModel> live;
    uint32_t nextSerial = 1;
};
LiveModels& Models() {
    static LiveModels* models = new LiveModels();
    return *models;
}

struct Firmware::State {
    explicit State(Chip& c) : chip(c) { queue.reserve(8); }
    // Makes the model one the timers find.
    static void Enlist(const std::shared_ptr<State>& model) {
        LiveModels& m = Models();
        std::lock_guard<std::mutex> guard(m.lock);
        model->serial = m.nextSerial++;
        m.live.push_back(LiveModel{model.get(), model->serial, model});
    }
    // Takes the model out of the live ones: a timer that fires from now on does nothing.
    void Withdraw() {
        LiveModels& m = Models();
        std::lock_guard<std::mutex> guard(m.lock);
        std::erase_if(m.live, [&](const LiveModel& e) { return e.Model == this && e.Serial == serial; });
    }
    // The live model with that address and serial, held; null when it is gone.
    static std::shared_ptr<State> Find(State* model, uint32_t id) {
        LiveModels& m = Models();
        std::lock_guard<std::mutex> guard(m.lock);
        for (const LiveModel& e : m.live)
            if (e.Model == model && e.Serial == id) return e.Ref.lock();
        return nullptr;
    }

    Chip& chip;
    mutable std::mutex lock;
    std::condition_variable quiet;
    // Without the lock, so that a hook costs no more than the work it does: Enter counts in
    // before it looks at alive, the destructor clears alive before it looks at the count. Who
    // enters holds the model (a hook or a timer's lookup), so that Leave may look at alive
    // after counting out.
    std::atomic<bool> alive{true};
    std::atomic<int> inside{0};  // hooks and timers running in the model
    uint64_t generation = 0;

    std::array<FirmwarePort, 2> ports;
    uint32_t serial = 0;
    std::vector<Record> queue;      // waiting to be presented
    std::optional<Record> current;  // presented, not yet acknowledged
    int repliesOnTheWay = 0;        // commands taken, not yet answered
    bool anyActivity = false;
    uint64_t lastActivityUs = 0;
    uint64_t holdUs = 20000;
    bool eventHold = true;
    int exchangePort = 0;  // the port the driver's latest command named
    uint64_t replyDelayUs = 1000;
    uint64_t messageDelayUs = 500;
    // Changed under the lock; read without it where nothing needs doing while it is 0.
    std::atomic<uint32_t> busyReads{0};
    bool messageWaiting = false;
    SwapPolicy swapPolicy = SwapPolicy::Accept;
    PdStatusFlag pdStatusFlag = PdStatusFlag::Close;
    std::optional<uint8_t> ignoredCommand;
    std::optional<uint8_t> lateCommand;
    uint64_t lateUs = 0;
    uint64_t lastReplyDueUs = 0;  // when the latest answered command's reply is due
    bool manual = false;
    int timers = 0;

    std::vector<FirmwareTimer> timerSlots;  // a slot is free again once its timer fired

    platform::BoundedLog<FirmwareEvent> events{kEventLogCapacity};
    using Listener = std::function<void(const FirmwareEvent&)>;
    // Shared so that showing an event takes the listener without copying it.
    std::shared_ptr<const Listener> listener;

    // What a locked section leaves to do once the lock is released: the alert bits to raise
    // and the events to show. A section logs three events at most (a write that acknowledges,
    // triggers and so presents); more would go to the overflow.
    struct After {
        uint8_t Alert = 0;
        std::array<FirmwareEvent, 3> Shown;
        size_t ShownCount = 0;
        std::vector<FirmwareEvent> Overflow;
    };

    // ---- Entry and exit of hooks and timers ----

    bool Enter() {
        inside.fetch_add(1);
        if (alive.load()) return true;
        Leave();
        return false;
    }
    void Leave() {
        if (inside.fetch_sub(1) == 1 && !alive.load()) {
            std::lock_guard<std::mutex> guard(lock);
            quiet.notify_all();
        }
    }
    void Release(After& after) {
        if (after.Alert != 0) chip.RaiseAlert(after.Alert);
        if (after.ShownCount == 0) return;
        std::shared_ptr<const Listener> shown;
        {
            std::lock_guard<std::mutex> guard(lock);
            shown = listener;
        }
        if (!shown || !*shown) return;
        for (size_t i = 0; i < after.ShownCount; ++i) (*shown)(after.Shown[i]);
        for (const FirmwareEvent& e : after.Overflow) (*shown)(e);
    }

    void Log(FirmwareEvent& e, After& after) {
        e.TimeUs = platform::NowUs();
        events.Append(e);
        if (after.ShownCount < after.Shown.size())
            after.Shown[after.ShownCount++] = e;
        else
            after.Overflow.push_back(e);
    }

    const Layout* CurrentLayout() const { return LayoutOf(chip.Variant()); }

    // Does what the timer says under the lock after delay, unless a restart or the model's end
    // came first.
    void Schedule(uint64_t delayUs, FirmwareTimer::Kind what, const std::array<uint8_t, 8>& command = {},
                  int port = 0, bool silent = false) {
        ScheduleAt(platform::NowUs() + delayUs, what, command, port, silent);
    }

    // The same at a time of the clock: replies keep their order only if each is due exactly
    // when it was computed to be, as the clock moves on between the reckoning and the call in
    // the threaded mode. Timers due at the same time fire in the order they were scheduled.
    void ScheduleAt(uint64_t dueUs, FirmwareTimer::Kind what, const std::array<uint8_t, 8>& command = {},
                    int port = 0, bool silent = false) {
        ++timers;
        size_t slot = 0;
        while (slot < timerSlots.size() && timerSlots[slot].What != FirmwareTimer::Kind::Free) ++slot;
        if (slot == timerSlots.size()) timerSlots.emplace_back();
        timerSlots[slot] = FirmwareTimer{what, generation, command, port, silent};
        // Small enough for the stand-in to keep without allocating.
        State* self = this;
        const uint32_t id = serial, at = static_cast<uint32_t>(slot);
        platform::ScheduleAt(dueUs, [self, id, at] { Fire(self, id, at); });
    }

    static void Fire(State* model, uint32_t id, uint32_t slot) {
        const std::shared_ptr<State> self = Find(model, id);
        if (!self || !self->Enter()) return;
        After after;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            --self->timers;
            const FirmwareTimer t = self->timerSlots[slot];
            self->timerSlots[slot].What = FirmwareTimer::Kind::Free;
            if (t.Generation == self->generation) self->Run(t, after);
        }
        self->Release(after);
        self->Leave();
    }

    void Run(const FirmwareTimer& t, After& after) {
        switch (t.What) {
        case FirmwareTimer::Kind::Reply:
            --repliesOnTheWay;
            if (!manual && !t.Silent) Answer(t.Command, t.Port, after);
            // A swap that gets no answer leaves the events free to go.
            if (Holding() && EventWaiting()) Schedule(holdUs, FirmwareTimer::Kind::Present);
            break;
        case FirmwareTimer::Kind::Present:
            Present(after);
            break;
        case FirmwareTimer::Kind::MessageDone:
            messageWaiting = false;
            if (busyReads == 0) ClearDoorbell();
            break;
        case FirmwareTimer::Kind::Free:
            break;
        }
    }

    // ---- Records ----

    bool Holding() const { return eventHold && holdUs != 0; }

    bool InExchange() const {
        if (!Holding()) return false;
        if (repliesOnTheWay > 0) return true;
        for (const Record& r : queue)
            if (!r.PortEvent) return true;
        return anyActivity && platform::NowUs() < lastActivityUs + holdUs;
    }

    bool EventWaiting() const {
        return std::any_of(queue.begin(), queue.end(), [](const Record& r) { return r.PortEvent; });
    }

    void Touch() {
        anyActivity = true;
        lastActivityUs = platform::NowUs();
    }

    // Presents the first record that may go: replies and injected records in their order,
    // port events only outside an exchange.
    void Present(After& after) {
        if (current || queue.empty()) return;
        const Layout* layout = CurrentLayout();
        if (layout == nullptr) return;
        const bool hold = InExchange();
        auto it = std::find_if(queue.begin(), queue.end(), [&](const Record& r) { return !r.PortEvent || !hold; });
        if (it == queue.end()) return;
        current = std::move(*it);
        queue.erase(it);
        const Record& r = *current;
        chip.SetRegs(layout->HeaderTarget, layout->HeaderBase, r.Header);
        chip.SetRegs(layout->DataTarget, layout->DataBase, r.Data);
        if (r.PortEvent) {
            chip.SetPower(r.Port, r.Voltage, r.Current);
            chip.SetStatus(r.Port, r.Status);
            after.Alert |= r.Port == 1 ? reg::kAlertPort1Status : reg::kAlertPort0Status;
        }
        after.Alert |= reg::kAlertMailbox;
        FirmwareEvent e;
        e.What = FirmwareEvent::Kind::Record;
        e.Bytes.assign(r.Header.begin(), r.Header.end());
        e.Data = r.Data;
        e.Port = r.PortEvent ? r.Port : 0;
        Log(e, after);
    }

    void Enqueue(Record r, After& after) {
        const bool event = r.PortEvent;
        queue.push_back(std::move(r));
        Present(after);
        if (event && Holding() && !queue.empty() && queue.back().PortEvent) {
            // Held: look again once the hold time since the last activity has passed (a reply
            // on its way looks again when it is answered).
            const uint64_t now = platform::NowUs(), due = lastActivityUs + holdUs;
            Schedule(due > now ? due - now : 1, FirmwareTimer::Kind::Present);
        }
    }

    // The port status register's value and whether the power registers changed with it.
    uint8_t StatusByte(const FirmwarePort& p, bool powerChanged) const {
        uint8_t status = 0;
        if (p.Attached) status = p.PowerRole == 1 ? 0x01 : 0x02;
        if (powerChanged) status |= 0x20;
        return status;
    }

    // Something happened on the connector: the port registers follow it, and a port event
    // tells the driver (in manual mode only the registers and their alert).
    void PortEvent(int port, uint8_t voltageBefore, uint8_t currentBefore, After& after) {
        const FirmwarePort& p = ports[static_cast<size_t>(port)];
        const bool changed = p.Voltage != voltageBefore || p.Current != currentBefore;
        const uint8_t status = StatusByte(p, changed);
        if (manual) {
            chip.SetPower(port, p.Voltage, p.Current);
            chip.SetStatus(port, status);
            after.Alert |= port == 1 ? reg::kAlertPort1Status : reg::kAlertPort0Status;
            return;
        }
        Record r;
        r.Header = {static_cast<uint8_t>((port + 1) << 1), 0, 0, 0};
        r.PortEvent = true;
        r.Port = port;
        r.Status = status;
        r.Voltage = p.Voltage;
        r.Current = p.Current;
        Enqueue(std::move(r), after);
    }

    void Reply(const RecordData& data, uint8_t byte3, After& after) {
        Record r;
        r.Header = {0, static_cast<uint8_t>(data.size()), 0, byte3};
        r.Data = data;
        Enqueue(std::move(r), after);
    }

    // ---- The world ----

    // The contract and the power figures after an attach, a swap or a capability change.
    void Negotiate(FirmwarePort& p) {
        p.PdContract = false;
        p.Rdo = 0;
        if (!p.Attached) {
            p.Code = 0;
            p.Voltage = 0;
            p.Current = 0;
            return;
        }
        const Partner& w = p.With;
        const bool sink = p.PowerRole == 0;
        if (!IsPd(w.Kind)) {
            p.Code = TypeCCode(w.Current);
            p.Voltage = Units(5000, 100);
            p.Current = Units(TypeCMilliamps(w.Current), 50);
            return;
        }
        const std::vector<uint32_t>& list = sink ? p.PartnerPdos : p.OwnPdos;
        uint8_t pos = w.RdoPosition;
        if (pos == 0 || pos > list.size()) pos = PickPosition(list);
        if (pos == 0) {
            // Nothing offered: the port stays at Type-C default current.
            p.Code = 1;
            p.Voltage = Units(5000, 100);
            p.Current = Units(500, 50);
            return;
        }
        const uint32_t pdo = list[pos - 1u];
        p.PdContract = true;
        p.Rdo = MakeRdo(pdo, pos);
        p.Code = 3;
        p.Voltage = Units(PdoMillivolts(pdo), 100);
        p.Current = Units(PdoMilliamps(pdo), 50);
    }

    // Which lists the next status record asks the driver to read.
    void AnnounceCaps(FirmwarePort& p) {
        if (!p.PdContract) return;
        if (p.PowerRole == 0)
            p.AnnouncePartnerCaps = true;
        else
            p.AnnounceOwnCaps = true;
    }

    // flagged: the record carries the PD status change, so the driver reads the PD status
    // instead of decoding it; what it announces is announced again by the next one.
    RecordData StatusRecord(int port, bool flagged) {
        FirmwarePort& p = ports[static_cast<size_t>(port)];
        RecordData r(9, 0);
        if (p.Attached) {
            if (p.AnnouncePartnerCaps) r[0] |= 0x02;
            if (p.AnnounceOwnCaps) r[0] |= 0x20;
            if (p.PdContract) r[0] |= 0x40;
            r[1] = 0x08;
            r[2] = static_cast<uint8_t>((p.Code & 0x07) | 0x08 | (p.PowerRole == 1 ? 0x10 : 0));
            r[3] = static_cast<uint8_t>((p.DataRole == 1 ? 2 : 1) << 5);
            for (size_t i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(p.Rdo >> (8 * i));
        }
        if (!flagged) {
            p.AnnouncePartnerCaps = false;
            p.AnnounceOwnCaps = false;
        }
        if (p.Attached && p.With.Kind == PartnerKind::BadStatus) r.resize(8);
        return r;
    }

    RecordData PdosReply(int port, bool partner, uint8_t index, uint8_t sizeCode) {
        const FirmwarePort& p = ports[static_cast<size_t>(port)];
        const std::vector<uint32_t>& list = partner ? p.PartnerPdos : p.OwnPdos;
        const size_t asked = (sizeCode & 3u) + 1u;
        RecordData data;
        if (index >= list.size()) {
            data.assign(4, 0);
        } else {
            for (size_t i = index; i < list.size() && i < index + asked; ++i)
                for (size_t b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(list[i] >> (8 * b)));
        }
        if (partner && p.Attached && p.With.Kind == PartnerKind::LongRecord) {
            const Layout* layout = CurrentLayout();
            data.resize(layout != nullptr ? layout->DataCapacity + 4 : 20, 0);
        }
        return data;
    }

    // The port a command names in byte 2 (bits 6..0, port + 1); -1 when it names none.
    static int NamedPort(const std::array<uint8_t, 8>& c) {
        int port = (c[2] & 0x7F) - 1;
        return port == 0 || port == 1 ? port : -1;
    }

    // exchange: the port of the exchange the command belongs to (the latest command that named
    // one), whose PD status a PD status read answers and whose change the flag carries.
    void Answer(const std::array<uint8_t, 8>& c, int exchange, After& after) {
        const int port = NamedPort(c);
        FirmwarePort& x = ports[static_cast<size_t>(exchange)];
        // By default only a reply without data of its own carries the change, so that the PD
        // status read the driver answers it with never displaces a status record or a list.
        const bool flagged = x.PdStatusChanged && (pdStatusFlag == PdStatusFlag::Any || c[0] == kClose);
        const uint8_t flag = flagged ? kReplyPdStatusChanged : 0;
        switch (c[0]) {
        case kGetStatus:
            if (port < 0)
                Reply({}, flag, after);
            else
                Reply(StatusRecord(port, flagged), flag, after);
            break;
        case kGetPdos:
            if (port < 0)
                Reply({}, flag, after);
            else
                Reply(PdosReply(port, (c[2] & 0x80) != 0, c[3], c[4]), flag, after);
            break;
        case kGetPdStatus:
            x.PdStatusChanged = false;
            Reply({static_cast<uint8_t>(x.PdFailed ? 0x40 : 0x00)}, 0, after);
            break;
        case kClose:
            Reply({}, static_cast<uint8_t>(kReplyCapsNext | flag), after);
            break;
        case kDataRoleSwap:
        case kPowerRoleSwap:
            Swap(c, port, flag, after);
            break;
        default:
            Reply({}, flag, after);
            break;
        }
    }

    void Swap(const std::array<uint8_t, 8>& c, int port, uint8_t flag, After& after) {
        const bool data = c[0] == kDataRoleSwap;
        int wanted = -1;
        if ((c[2] & 0x80) != 0)
            wanted = 1;
        else if ((c[3] & 0x01) != 0)
            wanted = 0;
        SwapPolicy policy = SwapPolicy::Reject;
        if (port >= 0 && wanted >= 0) {
            const FirmwarePort& p = ports[static_cast<size_t>(port)];
            if (p.Attached) {
                const PartnerKind kind = p.With.Kind;
                if (kind == PartnerKind::SwapReject)
                    policy = SwapPolicy::Reject;
                else if (kind == PartnerKind::SwapIgnore)
                    policy = SwapPolicy::Ignore;
                else if (data ? IsPd(kind) : IsDualRole(kind))
                    policy = swapPolicy;
            }
        }
        if (policy == SwapPolicy::Ignore) return;
        if (policy == SwapPolicy::Reject) {
            Reply({0x01}, flag, after);
            return;
        }
        FirmwarePort& p = ports[static_cast<size_t>(port)];
        const uint8_t voltage = p.Voltage, current = p.Current;
        if (data) {
            p.DataRole = static_cast<uint8_t>(wanted);
        } else if (p.PowerRole != wanted) {
            p.PowerRole = static_cast<uint8_t>(wanted);
            Negotiate(p);
            AnnounceCaps(p);
        }
        Reply({}, flag, after);
        PortEvent(port, voltage, current, after);
    }

    // ---- The driver's writes and reads ----

    void OnWrite(int target, uint8_t first, std::span<const uint8_t> data) {
        After after;
        {
            std::lock_guard<std::mutex> guard(lock);
            const Layout* layout = CurrentLayout();
            if (layout == nullptr) return;
            auto value = [&](uint8_t r) { return data[static_cast<uint8_t>(r - first)]; };
            if (target == layout->HeaderTarget && Covers(first, data.size(), layout->Acknowledge) &&
                value(layout->Acknowledge) == 0 && current) {
                current.reset();
                Touch();
                Present(after);
                // A held event goes once the driver has been quiet for the hold time.
                if (Holding() && EventWaiting()) Schedule(holdUs, FirmwareTimer::Kind::Present);
            }
            if (target == layout->HeaderTarget && Covers(first, data.size(), layout->Trigger) &&
                value(layout->Trigger) == 0x01)
                TakeCommand(*layout, after);
            if (target == layout->MessageTarget && Covers(first, data.size(), layout->MessageBase) &&
                value(layout->MessageBase) != 0)
                TakeMessage(*layout, after);
        }
        Release(after);
    }

    void TakeCommand(const Layout& layout, After& after) {
        std::array<uint8_t, 8> c{};
        chip.Regs(layout.HeaderTarget, layout.CommandBase, c);
        FirmwareEvent e;
        e.What = FirmwareEvent::Kind::Command;
        e.Bytes.assign(c.begin(), c.end());
        Log(e, after);
        if (manual) return;
        Touch();
        if (c[0] != kClose && c[0] != kGetPdStatus && NamedPort(c) >= 0) exchangePort = NamedPort(c);
        ++repliesOnTheWay;
        const uint64_t now = platform::NowUs();
        if (ignoredCommand == c[0]) {
            // Taken like any other, so that the hold lets go of events when its reply would
            // have come; nothing is answered.
            Schedule(replyDelayUs, FirmwareTimer::Kind::Reply, c, exchangePort, true);
            return;
        }
        // In the order of the triggers: a reply is never due before the one of the command before.
        const uint64_t due = std::max(now + (lateCommand == c[0] ? lateUs : replyDelayUs), lastReplyDueUs);
        lastReplyDueUs = due;
        ScheduleAt(due, FirmwareTimer::Kind::Reply, c, exchangePort);
    }

    void TakeMessage(const Layout& layout, After& after) {
        // The whole buffer at once: the frame is read from it below.
        std::array<uint8_t, 256> buffer{};
        chip.Regs(layout.MessageTarget, layout.MessageBase, buffer);
        auto at = [&](size_t offset) { return buffer[offset & 0xFF]; };
        const uint8_t length = at(0);
        FirmwareEvent e;
        e.What = FirmwareEvent::Kind::Message;
        e.Type = at(1);
        e.Port = at(2);
        uint8_t sum = static_cast<uint8_t>(length + e.Type + e.Port);
        const size_t n = length >= 2 ? length - 2u : 0u;
        for (size_t i = 0; i < n; ++i) {
            // The event keeps the first data bytes; the checksum covers them all.
            if (e.Bytes.size() < e.Bytes.capacity()) e.Bytes.push_back(at(3 + i));
            sum = static_cast<uint8_t>(sum + at(3 + i));
        }
        sum = static_cast<uint8_t>(sum + at(3 + n));
        const bool typeKnown = e.Type == 1 || e.Type == 2 || e.Type == 16;
        // A frame that fails any check is recorded but changes nothing.
        e.ChecksumOk = sum == 0;
        const bool frameOk = e.ChecksumOk && length >= 3 && typeKnown && e.Port <= 1;
        if (frameOk && e.Type == kMessageChargeEnable && n == 1)
            ports[static_cast<size_t>(e.Port)].ChargeEnabled = e.Bytes[0] != 0;
        Log(e, after);
        messageWaiting = true;
        Schedule(messageDelayUs, FirmwareTimer::Kind::MessageDone);
    }

    void ClearDoorbell() {
        if (const Layout* layout = CurrentLayout()) chip.SetReg(layout->MessageTarget, layout->MessageBase, 0);
    }

    void OnRead(int target, uint8_t first, size_t count) {
        if (busyReads.load() == 0) return;  // the common case: nothing counts reads
        std::lock_guard<std::mutex> guard(lock);
        const Layout* layout = CurrentLayout();
        if (layout == nullptr || busyReads == 0) return;
        if (target != layout->MessageTarget || !Covers(first, count, layout->MessageBase)) return;
        if (--busyReads == 0 && !messageWaiting) ClearDoorbell();
    }
};

// ---- Firmware ----------------------------------------------------------------------------------

Firmware::Firmware(Chip& chip) : state_(std::make_shared<State>(chip)) {
    State::Enlist(state_);
    // The hooks hold the model: the chip keeps a hook it is calling alive, and the destructor
    // removes them, which lets the model go (the model holds only a reference to the chip).
    std::shared_ptr<State> self = state_;
    chip.SetWriteHook([self](int target, uint8_t reg, std::span<const uint8_t> data) {
        if (!self->Enter()) return;
        self->OnWrite(target, reg, data);
        self->Leave();
    });
    chip.SetReadHook([self](int target, uint8_t reg, size_t count) {
        if (!self->Enter()) return;
        self->OnRead(target, reg, count);
        self->Leave();
    });
}

Firmware::~Firmware() {
    state_->Withdraw();
    state_->chip.SetWriteHook(nullptr);
    state_->chip.SetReadHook(nullptr);
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->alive = false;
    // A hook or timer already inside finishes before the chip may go away.
    state_->quiet.wait(guard, [&] { return state_->inside.load() == 0; });
}

void Firmware::Attach(int port, const Partner& partner) {
    if (port != 0 && port != 1) return;
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        FirmwarePort& p = state_->ports[static_cast<size_t>(port)];
        const uint8_t voltage = p.Voltage, current = p.Current;
        p.Attached = true;
        p.With = partner;
        p.PowerRole = PartnerSources(partner) ? 0 : 1;
        p.DataRole = partner.DataRole.value_or(p.PowerRole == 0 ? 1 : 0) != 0 ? 1 : 0;
        p.PartnerPdos.clear();
        if (PartnerSources(partner) || IsDualRole(partner.Kind)) {
            // Assigned into the list's storage, which an attach after a detach reuses.
            if (!partner.Pdos.empty())
                p.PartnerPdos.assign(partner.Pdos.begin(), partner.Pdos.end());
            else if (partner.Kind == PartnerKind::ManyPdos)
                p.PartnerPdos.assign(kManyPdos.begin(), kManyPdos.end());
            else if (IsPd(partner.Kind))
                p.PartnerPdos.assign(kDefaultSourcePdos.begin(), kDefaultSourcePdos.end());
        }
        p.ChargeEnabled.reset();
        p.AnnouncePartnerCaps = p.AnnounceOwnCaps = false;
        state_->Negotiate(p);
        state_->AnnounceCaps(p);
        state_->PortEvent(port, voltage, current, after);
    }
    state_->Release(after);
}

void Firmware::Detach(int port) {
    if (port != 0 && port != 1) return;
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        FirmwarePort& p = state_->ports[static_cast<size_t>(port)];
        const uint8_t voltage = p.Voltage, current = p.Current;
        p.Attached = false;
        p.PartnerPdos.clear();
        p.ChargeEnabled.reset();
        p.AnnouncePartnerCaps = p.AnnounceOwnCaps = false;
        state_->Negotiate(p);
        state_->PortEvent(port, voltage, current, after);
    }
    state_->Release(after);
}

void Firmware::SetCaps(int port, bool own, std::vector<uint32_t> pdos) {
    if (port != 0 && port != 1) return;
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        FirmwarePort& p = state_->ports[static_cast<size_t>(port)];
        const uint8_t voltage = p.Voltage, current = p.Current;
        (own ? p.OwnPdos : p.PartnerPdos) = std::move(pdos);
        if (p.Attached) {
            state_->Negotiate(p);
            if (own)
                p.AnnounceOwnCaps = true;
            else
                p.AnnouncePartnerCaps = true;
            state_->PortEvent(port, voltage, current, after);
        }
    }
    state_->Release(after);
}

void Firmware::PostPortEvent(int port) {
    if (port != 0 && port != 1) return;
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        const FirmwarePort& p = state_->ports[static_cast<size_t>(port)];
        state_->PortEvent(port, p.Voltage, p.Current, after);
    }
    state_->Release(after);
}

void Firmware::InjectRecord(const std::array<uint8_t, 4>& header, std::vector<uint8_t> data) {
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        Record r;
        r.Header = header;
        r.Data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), kRecordDataMax)));
        state_->Enqueue(std::move(r), after);
    }
    state_->Release(after);
}

void Firmware::SetReplyDelayUs(uint64_t us) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->replyDelayUs = us;
}

void Firmware::SetMessageDelayUs(uint64_t us) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->messageDelayUs = us;
}

void Firmware::SetDoorbellBusy(uint32_t polls) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->busyReads = polls;
    const Layout* layout = state_->CurrentLayout();
    if (layout == nullptr) return;
    if (polls == 0) {
        if (!state_->messageWaiting) state_->ClearDoorbell();
    } else if (state_->chip.Reg(layout->MessageTarget, layout->MessageBase) == 0) {
        // Busy with a message of its own making: the length byte of a one-byte frame.
        state_->chip.SetReg(layout->MessageTarget, layout->MessageBase, 0x03);
    }
}

void Firmware::SetEventHoldUs(uint64_t us) {
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->holdUs = us;
        state_->Present(after);
    }
    state_->Release(after);
}

void Firmware::SetEventHold(bool on) {
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->eventHold = on;
        state_->Present(after);
        // Turned on with events waiting: they go once the mailbox has been quiet for the hold.
        if (state_->Holding() && state_->EventWaiting()) state_->Schedule(state_->holdUs, FirmwareTimer::Kind::Present);
    }
    state_->Release(after);
}

void Firmware::SetPdStatusFlag(PdStatusFlag flag) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->pdStatusFlag = flag;
}

void Firmware::SetIgnoredCommand(std::optional<uint8_t> code) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->ignoredCommand = code;
}

void Firmware::SetLateCommand(std::optional<uint8_t> code, uint64_t us) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->lateCommand = code;
    state_->lateUs = us;
}

void Firmware::SetSwapPolicy(SwapPolicy policy) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->swapPolicy = policy;
}

void Firmware::SetPdFailed(int port, bool failed) {
    if (port != 0 && port != 1) return;
    State::After after;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        FirmwarePort& p = state_->ports[static_cast<size_t>(port)];
        if (p.PdFailed == failed) return;
        p.PdFailed = failed;
        p.PdStatusChanged = true;
        if (p.Attached) state_->PortEvent(port, p.Voltage, p.Current, after);
    }
    state_->Release(after);
}

void Firmware::SetManual(bool manual) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->manual = manual;
}

void Firmware::Restart() {
    std::lock_guard<std::mutex> guard(state_->lock);
    ++state_->generation;
    state_->queue.clear();
    state_->current.reset();
    state_->repliesOnTheWay = 0;
    state_->lastReplyDueUs = 0;
    state_->anyActivity = false;
    state_->messageWaiting = false;
    state_->busyReads = 0;
    state_->ClearDoorbell();
    // The contracts are negotiated afresh: the next status records announce the lists again.
    for (FirmwarePort& port : state_->ports) {
        if (port.Attached) state_->AnnounceCaps(port);
    }
}

bool Firmware::Idle() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->queue.empty() && !state_->current && !state_->messageWaiting && state_->busyReads == 0 &&
           state_->timers == 0;
}

bool Firmware::TimersPending() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->timers != 0;
}

PortView Firmware::Port(int port) const {
    PortView v;
    if (port != 0 && port != 1) return v;
    std::lock_guard<std::mutex> guard(state_->lock);
    const FirmwarePort& p = state_->ports[static_cast<size_t>(port)];
    v.Attached = p.Attached;
    v.Kind = p.With.Kind;
    v.PowerRole = p.PowerRole;
    v.DataRole = p.DataRole;
    v.PdContract = p.PdContract;
    v.Rdo = p.Rdo;
    v.PartnerPdos = p.PartnerPdos;
    v.OwnPdos = p.OwnPdos;
    v.PdFailed = p.PdFailed;
    v.ChargeEnabled = p.ChargeEnabled;
    return v;
}

const std::vector<FirmwareEvent>& Firmware::Events() const { return state_->events.Entries(); }

void Firmware::ClearEvents() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->events.Clear();
}

uint64_t Firmware::EventsDropped() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->events.Dropped();
}

void Firmware::SetListener(std::function<void(const FirmwareEvent&)> listener) {
    auto shared = listener ? std::make_shared<const State::Listener>(std::move(listener)) : nullptr;
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->listener = std::move(shared);
}

// ---- Decodings ---------------------------------------------------------------------------------

std::string DescribePdo(uint32_t pdo) {
    switch (pdo >> 30) {
    case 0:
        return Format("%.2f V %.2f A", ((pdo >> 10) & 0x3FF) * 0.05, (pdo & 0x3FF) * 0.01);
    case 1:
        return "battery " + Format("%.2f-%.2f V", ((pdo >> 10) & 0x3FF) * 0.05, ((pdo >> 20) & 0x3FF) * 0.05) +
               Format(" %.2f W", (pdo & 0x3FF) * 0.25);
    case 2:
        return "variable " + Format("%.2f-%.2f V", ((pdo >> 10) & 0x3FF) * 0.05, ((pdo >> 20) & 0x3FF) * 0.05) +
               Format(" %.2f A", (pdo & 0x3FF) * 0.01);
    default:
        return "programmable " + Format("%.2f-%.2f V", ((pdo >> 8) & 0xFF) * 0.1, ((pdo >> 17) & 0xFF) * 0.1) +
               Format(" %.2f A", (pdo & 0x7F) * 0.05);
    }
}

std::string DescribeRdo(uint32_t rdo) {
    return "pos " + std::to_string(rdo >> 28) + Format(" %.2f A", ((rdo >> 10) & 0x3FF) * 0.01);
}

std::string DescribeCommand(std::span<const uint8_t> bytes) {
    if (bytes.size() < 5) return "command (" + std::to_string(bytes.size()) + " bytes)";
    const std::string port = std::to_string((bytes[2] & 0x7F) - 1);
    const bool bit7 = (bytes[2] & 0x80) != 0;
    const bool param = (bytes[3] & 0x01) != 0;
    switch (bytes[0]) {
    case 0:
        return "none";
    case kClose:
        return "Close";
    case kDataRoleSwap:
        return "DataRoleSwap port " + port + (bit7 ? " to device" : param ? " to host" : " to ?");
    case kPowerRoleSwap:
        return "PowerRoleSwap port " + port + (bit7 ? " to source" : param ? " to sink" : " to ?");
    case kGetPdos:
        return std::string("GetPdos ") + (bit7 ? "partner" : "own") + " from " + std::to_string(bytes[3]);
    case kGetStatus:
        return "GetStatus port " + port;
    case kGetPdStatus:
        return "GetPdStatus";
    default: {
        char text[24];
        std::snprintf(text, sizeof(text), "command 0x%02X", bytes[0]);
        return text;
    }
    }
}

std::string DescribeRecord(std::span<const uint8_t> header, std::span<const uint8_t> data, uint8_t outstandingCommand) {
    if (header.size() < 4) return "record (short header)";
    if ((header[0] >> 1) != 0) return "port event port " + std::to_string((header[0] >> 1) - 1);
    std::string flags;
    if ((header[3] & kReplyCapsNext) != 0) flags += " caps-next";
    if ((header[3] & kReplyPdStatusChanged) != 0) flags += " pd-status-changed";
    const size_t n = header[1];
    if (n == 0) return "reply (no data)" + flags;
    std::string text;
    if (outstandingCommand == kGetStatus) {
        if (n != 9 || data.size() < 9) return "status: wrong length " + std::to_string(n) + flags;
        if ((data[2] & 0x08) == 0) {
            text = "status: detached";
        } else {
            text = std::string("status: attached ") + ((data[2] & 0x10) != 0 ? "source" : "sink") + " code " +
                   std::to_string(data[2] & 0x07);
            const int role = data[3] >> 5;
            if ((data[1] & 0x08) != 0 && (role == 1 || role == 2)) text += role == 1 ? " data=DFP" : " data=UFP";
            if ((data[0] & 0x40) != 0) {
                uint32_t rdo = 0;
                for (size_t i = 0; i < 4; ++i) rdo |= static_cast<uint32_t>(data[4 + i]) << (8 * i);
                text += " rdo " + DescribeRdo(rdo);
            }
        }
        if ((data[0] & 0x02) != 0) text += " read-partner-caps";
        if ((data[0] & 0x20) != 0) text += " read-own-caps";
    } else if (outstandingCommand == kGetPdos) {
        if (n % 4 != 0 || data.size() < n) return "pdos: " + std::to_string(n) + " bytes" + flags;
        text = "pdos:";
        for (size_t i = 0; i < n; i += 4) {
            uint32_t pdo = 0;
            for (size_t b = 0; b < 4; ++b) pdo |= static_cast<uint32_t>(data[i + b]) << (8 * b);
            text += (i == 0 ? " " : ", ") + (pdo == 0 ? std::string("end") : DescribePdo(pdo));
        }
    } else if (outstandingCommand == kGetPdStatus && !data.empty()) {
        text = (data[0] & 0x40) != 0 ? "pd status: failed" : "pd status: ok";
    } else {
        text = "reply " + std::to_string(n) + " bytes " + HexBytes(data.first(std::min(n, data.size())));
    }
    return text + flags;
}

std::string DescribeMessage(int port, uint8_t type, std::span<const uint8_t> data, bool checksumOk) {
    const std::string verdict = checksumOk ? ", checksum ok" : ", checksum bad";
    if (type == kMessageChargeEnable && data.size() == 1)
        return "charge-enable port " + std::to_string(port) + " = " + std::to_string(data[0]) + verdict;
    return "message type " + std::to_string(type) + " port " + std::to_string(port) + " data " + HexBytes(data) +
           verdict;
}

}  // namespace sim
