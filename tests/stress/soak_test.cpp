// A seeded random soak of the whole driver on the simulated world. Each cycle fires a batch of
// world and host actions (partners plugged and unplugged on both connectors, role requests of
// every value, private I/O controls from several tool threads at once, suspend and resume,
// chip power-down and power-on, one-shot I2C faults), then waits for a quiescent point (the
// driver's threads idle, the firmware idle, no alert pending) and checks there that the
// connector manager's view of each connector is the world as the driver should have reported
// it, that every I/O control came back once with a status of its table, and that the verifier
// found nothing.
//
// The random choices depend on the seed alone, never on what the driver did, so a seed that
// fails in threaded mode replays the same choices in deterministic mode, where the whole run
// repeats exactly. The world is rebuilt every kCyclesPerRound cycles (each round has a seed of
// its own, printed when the round fails) so that logs stay bounded over long runs.
//
// Environment: PDC_SOAK_CYCLES and PDC_SOAK_THREADED_CYCLES (cycles of the deterministic and
// the threaded case; the threaded one spends most of its time waiting for the firmware),
// PDC_SOAK_SECONDS (run each case at least this long instead), PDC_SOAK_SEED (the first
// round's seed; a fixed one by default), PDC_SOAK_FAULT_PERCENT (injected faults per hundred
// transfers, default 1), PDC_SOAK_VERBOSE=1 (each action as it is chosen, and for a failed
// round its reports, its last transfers and the firmware's commands and records).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "mailbox/mailbox.h"
#include "sim/firmware.h"
#include "tests/support/fixture.h"
#include "tests/support/pnp_fixture.h"
#include "tools/runner/sweep.h"

namespace pdctest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCyclesPerRound = 400;
// Transfers a cycle makes on average (measured); turns the fault rate per transfer into a
// number of fault rules per cycle chosen in advance, so that the choices do not depend on
// the run. Rules still unused at the recovery step are dropped, so the rate actually reached
// is printed from the faults that hit.
constexpr double kTransfersPerCycle = 130.0;
// Longest a quiescent point may take to come (threaded); longer counts as a hang.
constexpr auto kQuiescentBound = 20s;
constexpr int kToolThreads = 3;
constexpr uint64_t kDefaultSeed = 20261218;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 0);
}
double EnvReal(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtod(text, nullptr);
}

uint64_t NextSeed(uint64_t seed) {
    // splitmix64: every round's seed follows from the one before.
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

const char* KindName(sim::PartnerKind kind) {
    static const char* names[] = {"pd-source", "typec-source", "pd-sink",    "typec-sink", "drp",
                                  "swap-reject", "swap-ignore", "many-pdos", "long-record", "bad-status"};
    return names[static_cast<int>(kind)];
}

std::string Hex32(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}
std::string List(const std::vector<ULONG>& pdos) {
    std::string text = "[";
    for (size_t i = 0; i < pdos.size(); ++i) text += (i ? "," : "") + Hex32(pdos[i]);
    return text + "]";
}

// One private I/O control a tool thread sends, and the statuses its table allows.
struct Control {
    ULONG Code = 0;
    Bytes Input;
    size_t OutputLength = 0;
};

Bytes AccessRecord(UCHAR target, UCHAR reg, USHORT length, const Bytes& data = {}) {
    Bytes bytes(sizeof(REGISTER_ACCESS_RECORD), 0);
    bytes[1] = target;
    bytes[2] = reg;
    bytes[3] = static_cast<uint8_t>(length);
    bytes[4] = static_cast<uint8_t>(length >> 8);
    for (size_t i = 0; i < data.size(); ++i) bytes[5 + i] = data[i];
    return bytes;
}

// Register controls go to targets 5 and 6, which the driver of a 0xAA chip does not use, so
// that a tool's write never changes what the driver reads.
Control RandomControl(std::mt19937_64& rng) {
    Control c;
    switch (rng() % 4) {
    case 0: {
        const USHORT length = static_cast<USHORT>(1 + rng() % 4);
        Bytes data(length);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        c.Code = IOCTL_REGISTER_WRITE;
        c.Input = AccessRecord(static_cast<UCHAR>(5 + rng() % 2), static_cast<UCHAR>(0x40 + rng() % 16), length, data);
        break;
    }
    case 1:
        c.Code = IOCTL_REGISTER_READ;
        c.Input = AccessRecord(static_cast<UCHAR>(5 + rng() % 2), static_cast<UCHAR>(0x40 + rng() % 16),
                               static_cast<USHORT>(1 + rng() % 8));
        c.OutputLength = sizeof(REGISTER_ACCESS_RECORD);
        break;
    case 2:
        c.Code = IOCTL_PORT_STATUS;
        c.Input = {static_cast<uint8_t>(rng() % 3)};
        c.OutputLength = sizeof(PORT_STATUS_RECORD);
        break;
    default:
        c.Code = IOCTL_REGISTER_WRITE;
        c.Input = AccessRecord(DEBUG_TARGET, DEBUG_SWITCH_HOLD_POWER_DOWN, 1,
                               {static_cast<uint8_t>(rng() % 2 == 0 ? DEBUG_SWITCH_ON : DEBUG_SWITCH_OFF)});
        break;
    }
    return c;
}

// The statuses the control's table allows for a well-formed request: success, a transfer's
// failure (NAK, timeout, short transfer), or the refusal while the device leaves D0.
bool AllowedStatus(const Control& c, NTSTATUS status) {
    if (status == STATUS_SUCCESS || status == STATUS_DEVICE_NOT_READY) return true;
    const bool transfer = c.Code != (ULONG)IOCTL_PORT_STATUS && c.Input.size() > 1 && c.Input[1] != DEBUG_TARGET;
    return transfer && (status == STATUS_NO_SUCH_DEVICE || status == STATUS_IO_TIMEOUT ||
                        status == STATUS_INFO_LENGTH_MISMATCH);
}

// What a cycle does, chosen from the seed alone.
enum class Action { Plug, DataRole, PowerRole, Controls, PdStatus, Suspend, ChipPower, Fault };

// Longer than a swap's 2 s with every bounded wait before it: an accepted swap still without an
// outcome this long after its acceptance has lost it (threaded mode; deterministic quiescent
// points run every timer, so there no swap is owed at all).
constexpr uint64_t kOutcomeDueUs = 2500000;

struct Figures {
    uint64_t Cycles = 0;
    uint64_t Rounds = 0;
    uint64_t Transfers = 0;
    uint64_t Faults = 0;
    uint64_t FaultRules = 0;
    uint64_t Reports = 0;
    uint64_t ViewsChecked = 0;
    uint64_t Controls = 0;
    uint64_t RoleRequests = 0;
    std::vector<std::string> Findings;
};

class SoakTest : public PnpTest {
protected:
    platform::RunMode Mode() const override { return mode_; }
    void SetUp() override {}     // each round builds its own world
    void TearDown() override {}

    bool Threaded() const { return mode_ == platform::RunMode::Threaded; }

    // The firmware's ways of a round, from its seed: the port-event hold on or off, the PD
    // status change flag on the closing command's replies or on any reply.
    void BuildWorld(uint64_t roundSeed) {
        violations_.clear();
        PnpTest::SetUp();
        // The fixture fails the test at each finding; the soak counts them and goes on.
        platform::SetVerifierHandler([this](const std::string& message) {
            std::lock_guard<std::mutex> guard(findingsLock_);
            roundFindings_.push_back("verifier: " + message);
        });
        firmware_ = std::make_unique<sim::Firmware>(*chip_);
        transferCount_ = 0;
        chip_->SetTransferListener([this](const sim::Transfer&) {
            std::lock_guard<std::mutex> guard(countLock_);
            ++transferCount_;
        });
        // Short firmware delays for many cycles per second. Port events still wait for the
        // exchange in progress: the hold stays above the driver's longest quiet gap inside
        // one (two doorbell polls 2 ms apart for the charge-enable messages). On real threads
        // that gap also holds whatever stalls the driver's thread: on a loaded machine, under
        // the thread sanitizer, a reply and its closing command were seen 12 ms apart, and an
        // event let go in between broke the exchange.
        firmware_->SetReplyDelayUs(200);
        firmware_->SetMessageDelayUs(100);
        firmware_->SetEventHoldUs(Threaded() ? 50000 : 10000);
        holdOff_ = everyFirmware_ && (roundSeed & 1) != 0;
        pdAny_ = everyFirmware_ && (roundSeed & 2) != 0;
        firmware_->SetEventHold(!holdOff_);
        firmware_->SetPdStatusFlag(pdAny_ ? sim::PdStatusFlag::Any : sim::PdStatusFlag::Close);
        if (everyFirmware_) {
            ledger_ = std::make_unique<pdcsim::SwapLedger>();
            platform::ucm::SetReportListener([this](const platform::ucm::Report& r) { ledger_->OnReport(r); });
        }
        platform::ucm::SetRoleRequestListener([this](const platform::ucm::RoleRequestResult& r) {
            if (ledger_) ledger_->OnRoleRequest(r);
            if (r.Status != STATUS_SUCCESS && r.Status != STATUS_NOT_SUPPORTED && r.Status != STATUS_INVALID_PARAMETER &&
                r.Status != STATUS_UNSUCCESSFUL && r.Status != STATUS_DEVICE_NOT_READY && r.Status != STATUS_IO_TIMEOUT &&
                r.Status != STATUS_NO_SUCH_DEVICE && r.Status != STATUS_INFO_LENGTH_MISMATCH) {
                std::lock_guard<std::mutex> guard(findingsLock_);
                roundFindings_.push_back("role request " + std::string(r.DataRole ? "data" : "power") + " " +
                                         std::to_string(r.Requested) + " on " + Hex32(static_cast<uint32_t>(r.ConnectorId)) +
                                         " returned " + StatusText(r.Status));
            }
        });
        ASSERT_NO_FATAL_FAILURE(StartDevice());
        handle_ = Open();
        firmware_->Restart();
        chip_->PowerOn();
        plugged_[0] = plugged_[1] = std::nullopt;
        Quiesce("bring-up");
    }

    void TearWorld() {
        Quiesce("end of round");
        figures_.Transfers += chip_->Log().size();
        figures_.Faults += chip_->FaultsApplied();
        figures_.Reports += platform::ucm::Reports().size();
        platform::pnp::CloseInterface(handle_);
        host_->Unload();
        host_.reset();
        // Release reports every outcome still owed.
        CheckSwaps(0);
        platform::ucm::SetRoleRequestListener(nullptr);
        platform::ucm::SetReportListener(nullptr);
        if (platform::LiveObjectCount() != 0) roundFindings_.push_back("framework objects alive after unload");
        chip_->Detach();
        platform::SetVerifierHandler(nullptr);
        platform::Reset(platform::RunMode::Deterministic);
        firmware_.reset();
        chip_.reset();
        acpi_.reset();
    }

    // Waits for a quiescent point: nothing pending in the driver's threads, the firmware idle,
    // no alert raised, no I/O control outstanding.
    // After an injected fault the world may rest short of it (a lost acknowledge leaves a
    // record presented with no alert raised); the recovery step that follows puts that right,
    // so mayStall only waits until nothing moves any more.
    void Quiesce(const char* where, bool mayStall = false) {
        // A reply that a fault left owed holds the mailbox until the driver's reply bound runs
        // out; port events wait for it meanwhile.
        auto mailboxFree = [] {
            ChipLockAcquire();
            const bool free = !MailboxExchangeOutstanding() && MailboxWait.EventsWaiting == 0;
            ChipLockRelease();
            return free;
        };
        auto quiet = [&] { return firmware_->Idle() && chip_->Alert() == 0 && mailboxFree(); };
        auto state = [&] {
            return std::string(firmware_->Idle() ? "" : " (firmware busy)") + " alert=" + std::to_string(chip_->Alert()) +
                   (host_->InD0() ? "" : " (device not in D0)");
        };
        if (!Threaded()) {
            for (int i = 0; i < 1000 && !(platform::RunUntilIdle() == 0 && quiet()); ++i) {
            }
            if (!quiet() && !mayStall) Finding(std::string("no quiescent point after ") + where + state());
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kQuiescentBound;
        size_t transfers = SIZE_MAX;
        auto still = std::chrono::steady_clock::now();
        for (;;) {
            const bool idle = platform::WaitIdle(kQuiescentBound);
            if (idle && quiet() && platform::WaitIdle(0ms)) return;
            const auto now = std::chrono::steady_clock::now();
            if (mayStall && idle) {
                const size_t seen = TransferCount();
                if (seen != transfers) {
                    transfers = seen;
                    still = now;
                } else if (now - still > 100ms) {
                    return;
                }
            }
            if (now > deadline) {
                Finding(std::string("no quiescent point within the bound after ") + where + state());
                return;
            }
            std::this_thread::sleep_for(200us);
        }
    }

    size_t TransferCount() {
        std::lock_guard<std::mutex> guard(countLock_);
        return transferCount_;
    }

    void Finding(const std::string& text) {
        std::lock_guard<std::mutex> guard(findingsLock_);
        roundFindings_.push_back(text);
    }

    sim::Partner RandomPartner(std::mt19937_64& rng) {
        sim::Partner p;
        p.Kind = static_cast<sim::PartnerKind>(rng() % 10);
        p.RdoPosition = static_cast<uint8_t>(rng() % 5);
        p.Current = static_cast<sim::TypeCCurrent>(rng() % 3);
        if (rng() % 3 == 0) p.DataRole = static_cast<uint8_t>(rng() % 2);
        if (rng() % 2 == 0) p.PowerRole = static_cast<uint8_t>(rng() % 2);
        return p;
    }

    // One tool thread's controls; each must come back once with a status of its table.
    void SendControls(const std::vector<Control>& controls) {
        for (const Control& c : controls) {
            uint64_t id = platform::pnp::Submit(handle_, c.Code, c.Input.data(), c.Input.size(), c.OutputLength);
            if (Threaded()) {
                // Presented on this thread; it completes before Submit returns or on a later
                // one. Wait for the result within the bound.
                const auto deadline = std::chrono::steady_clock::now() + kQuiescentBound;
                std::optional<platform::pnp::IoResult> result;
                while (!(result = platform::pnp::Result(id)) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(100us);
                CheckControl(c, id, result);
            } else {
                platform::RunUntilIdle();
                CheckControl(c, id, platform::pnp::Result(id));
            }
        }
    }

    void CheckControl(const Control& c, uint64_t id, const std::optional<platform::pnp::IoResult>& result) {
        controlsDone_.fetch_add(1);
        if (!result) return Finding("I/O control " + Hex32(c.Code) + " #" + std::to_string(id) + " never completed");
        if (!AllowedStatus(c, result->Status))
            Finding("I/O control " + Hex32(c.Code) + " #" + std::to_string(id) + " completed with " +
                    StatusText(result->Status));
    }

    // The connector manager's view of connector `port` against the world.
    void CheckView(int port) {
        ++figures_.ViewsChecked;
        const uint64_t id = 0x100 + static_cast<uint64_t>(port);
        std::optional<platform::ucm::ConnectorView> view = platform::ucm::View(id);
        sim::PortView world = firmware_->Port(port);
        const std::string where = "connector " + Hex32(static_cast<uint32_t>(id)) + ": ";
        if (!view) return Finding(where + "no view");
        // The driver refuses the status records of such a partner, so it never learns of it.
        if (world.Attached && world.Kind == sim::PartnerKind::BadStatus) return;
        if (view->Attached != world.Attached)
            return Finding(where + "attached " + std::to_string(view->Attached) + ", world " +
                           std::to_string(world.Attached) + (world.Attached ? std::string(" ") + KindName(world.Kind) : ""));
        if (!world.Attached) return;
        const std::string kind = std::string(" (") + KindName(world.Kind) + ")";
        const ULONG power = world.PowerRole == 1 ? UcmPowerRoleSource : UcmPowerRoleSink;
        const ULONG data = world.DataRole == 1 ? UcmTypeCDataRoleUfp : UcmTypeCDataRoleDfp;
        if (view->PowerRole != power)
            Finding(where + "power role " + std::to_string(view->PowerRole) + ", world " + std::to_string(power) + kind);
        if (view->DataRole != data)
            Finding(where + "data role " + std::to_string(view->DataRole) + ", world " + std::to_string(data) + kind);
        const bool sinking = world.PowerRole == 0;
        if (sinking && world.PdContract && world.Kind != sim::PartnerKind::LongRecord) {
            if (view->Rdo != world.Rdo)
                Finding(where + "contract " + Hex32(view->Rdo) + ", world " + Hex32(world.Rdo) + kind);
            // The connector manager takes at most seven objects; the driver reports the first seven.
            std::vector<ULONG> partner(world.PartnerPdos.begin(),
                                       world.PartnerPdos.begin() + std::min<size_t>(world.PartnerPdos.size(), 7));
            if (view->PartnerSourceCaps != partner)
                Finding(where + "partner capabilities " + List(view->PartnerSourceCaps) + ", world " + List(partner) + kind);
        }
        if (sinking && world.Kind == sim::PartnerKind::TypeCSource && plugged_[port]) {
            const ULONG current = plugged_[port]->Current == sim::TypeCCurrent::A3     ? UcmTypeCCurrent3000mA
                                  : plugged_[port]->Current == sim::TypeCCurrent::A1_5 ? UcmTypeCCurrent1500mA
                                                                                      : UcmTypeCCurrentDefaultUsb;
            if (view->CurrentAdvertisement != current)
                Finding(where + "current " + std::to_string(view->CurrentAdvertisement) + ", world " +
                        std::to_string(current) + kind);
        }
    }

    void CheckSwaps(uint64_t owedUs) {
        if (!ledger_) return;
        for (const std::string& p : ledger_->Problems(platform::NowUs(), owedUs)) Finding("swap: " + p);
    }

    // The connector manager's roles against the world's where both see a partner and no swap
    // of the connector is owed.
    void CheckRoles(const char* where) {
        for (int port = 0; port < 2; ++port) {
            const uint64_t id = 0x100 + static_cast<uint64_t>(port);
            if (ledger_ && ledger_->Owed(id)) continue;
            sim::PortView world = firmware_->Port(port);
            if (world.Attached && world.Kind == sim::PartnerKind::BadStatus) continue;
            for (const std::string& field : pdcsim::ViewDifferences(world, platform::ucm::View(id))) {
                if (field == "power-role" || field == "data-role")
                    Finding("connector " + Hex32(static_cast<uint32_t>(id)) + ": " + field + " differs from the world " +
                            where + " (" + KindName(world.Kind) + ")");
            }
        }
    }

    // One cycle: a batch of actions, a quiescent point, the checks.
    void Cycle(std::mt19937_64& rng) {
        const int actions = 1 + static_cast<int>(rng() % 3);
        bool faulted = false, powerCycled = false;
        std::vector<std::thread> tools;
        std::vector<std::vector<Control>> batches;
        for (int a = 0; a < actions; ++a) {
            const uint64_t pick = rng() % 100;
            const Action action = pick < 30   ? Action::Plug
                                  : pick < 45 ? Action::DataRole
                                  : pick < 60 ? Action::PowerRole
                                  : pick < 76 ? Action::Controls
                                  : pick < 80 ? Action::PdStatus
                                  : pick < 88 ? Action::Suspend
                                  : pick < 94 ? Action::ChipPower
                                              : Action::Fault;
            const int port = static_cast<int>(rng() % 2);
            const uint64_t id = 0x100 + static_cast<uint64_t>(port);
            if (verbose_)
                std::printf("cycle %llu: action %d port %d\n", static_cast<unsigned long long>(figures_.Cycles),
                            static_cast<int>(action), port);
            switch (action) {
            case Action::Plug:
                if (plugged_[port]) {
                    firmware_->Detach(port);
                    plugged_[port].reset();
                } else {
                    sim::Partner partner = RandomPartner(rng);
                    if (verbose_)
                        std::printf("  attach %s rdo-pos %d current %d data %d power %d\n", KindName(partner.Kind),
                                    partner.RdoPosition, static_cast<int>(partner.Current),
                                    partner.DataRole ? *partner.DataRole : -1, partner.PowerRole ? *partner.PowerRole : -1);
                    firmware_->Attach(port, partner);
                    plugged_[port] = partner;
                }
                break;
            case Action::DataRole:
                platform::ucm::RequestDataRole(id, static_cast<UCM_TYPE_C_DATA_ROLE>(rng() % 3));
                ++figures_.RoleRequests;
                break;
            case Action::PowerRole:
                platform::ucm::RequestPowerRole(id, static_cast<UCM_POWER_ROLE>(rng() % 3));
                ++figures_.RoleRequests;
                break;
            case Action::Controls: {
                const int threads = 1 + static_cast<int>(rng() % kToolThreads);
                for (int t = 0; t < threads; ++t) {
                    std::vector<Control> batch;
                    const int n = 1 + static_cast<int>(rng() % 4);
                    for (int i = 0; i < n; ++i) batch.push_back(RandomControl(rng));
                    figures_.Controls += batch.size();
                    batches.push_back(std::move(batch));
                }
                break;
            }
            case Action::PdStatus:
                firmware_->SetPdFailed(port, rng() % 2 == 0);
                break;
            case Action::Suspend:
                // The host's power changes run without pending faults: a failed D0 entry
                // would end the device, which is not what this soak looks at.
                chip_->ClearFaults();
                JoinTools(tools, batches);
                if (host_->PowerDown() != STATUS_SUCCESS) Finding("suspend failed");
                if (host_->PowerUp() != STATUS_SUCCESS) Finding("resume failed");
                break;
            case Action::ChipPower:
                firmware_->Restart();
                chip_->PowerDown();
                Quiesce("chip power-down", faulted);
                firmware_->Restart();
                chip_->PowerOn();
                powerCycled = true;
                break;
            case Action::Fault: {
                sim::FaultRule rule;
                rule.Target = static_cast<int>(rng() % 5);
                rule.Kind = static_cast<sim::FaultKind>(rng() % 3);
                chip_->AddFault(rule);
                if (verbose_) std::printf("  fault t%d kind %d\n", rule.Target, static_cast<int>(rule.Kind));
                ++figures_.FaultRules;
                faulted = true;
                break;
            }
            }
            // Tool threads start with the action that asked for them and overlap what follows.
            if (Threaded()) StartTools(tools, batches);
        }
        // Faults at the configured rate besides the explicit fault actions: one-shot rules,
        // on one target or on whatever transfer comes next.
        const int extra = std::poisson_distribution<int>(faultsPerCycle_)(rng);
        for (int f = 0; f < extra; ++f) {
            sim::FaultRule rule;
            rule.Target = static_cast<int>(rng() % 6) - 1;
            rule.Kind = static_cast<sim::FaultKind>(rng() % 3);
            chip_->AddFault(rule);
            ++figures_.FaultRules;
            faulted = true;
        }
        JoinTools(tools, batches);
        Quiesce("a cycle", faulted);
        if (everyFirmware_) {
            // Each accepted swap gets exactly one outcome. Deterministic quiescent points ran
            // every timer: nothing may be owed there, and after a fault the roles the manager
            // was told must be the world's before anything is done to recover (a chip power
            // cycle loses the firmware's replies, so it is left to the recovery).
            CheckSwaps(Threaded() ? kOutcomeDueUs : 0);
            if (faulted && !powerCycled && !Threaded()) CheckRoles("after a fault");
        }
        if (faulted || powerCycled) {
            // Recovery: the faults are gone, the chip comes up again (a fault may have hit its
            // bring-up) and each partner is plugged in afresh, after which the driver must
            // agree with the world again: a port event alone would not bring back the partner's
            // capabilities that a fault or the power-down made the driver drop.
            chip_->ClearFaults();
            if (faulted) {
                firmware_->Restart();
                chip_->PowerOn();
                Quiesce("recovery power-on");
            }
            for (int port = 0; port < 2; ++port) {
                firmware_->Detach(port);
                if (plugged_[port]) firmware_->Attach(port, *plugged_[port]);
            }
            Quiesce("recovery");
        }
        CheckView(0);
        CheckView(1);
    }

    // Threaded: each batch on a thread of its own, started at once. Deterministic: the
    // batches run here, one after the other, when the tools are joined.
    void StartTools(std::vector<std::thread>& tools, std::vector<std::vector<Control>>& batches) {
        for (auto& batch : batches) tools.emplace_back([this, b = std::move(batch)] { SendControls(b); });
        batches.clear();
    }
    void JoinTools(std::vector<std::thread>& tools, std::vector<std::vector<Control>>& batches) {
        for (auto& t : tools) t.join();
        tools.clear();
        for (auto& batch : batches) SendControls(batch);
        batches.clear();
    }

    // everyFirmware: rounds also with the hold off and the PD status flag on any reply, and the
    // swap outcome and role checks.
    void Run(platform::RunMode mode, uint64_t defaultCycles, bool everyFirmware = false,
             uint64_t defaultSeed = kDefaultSeed) {
        mode_ = mode;
        everyFirmware_ = everyFirmware;
        verbose_ = EnvNumber("PDC_SOAK_VERBOSE", 0) != 0;
        const uint64_t cycles =
            EnvNumber(Threaded() ? "PDC_SOAK_THREADED_CYCLES" : "PDC_SOAK_CYCLES", defaultCycles);
        const uint64_t seconds = EnvNumber("PDC_SOAK_SECONDS", 0);
        // A fixed seed unless one is given, so that the bounded runs under ctest repeat exactly;
        // `make soak` passes a fresh one.
        uint64_t seed = EnvNumber("PDC_SOAK_SEED", defaultSeed);
        const double rate = EnvReal("PDC_SOAK_FAULT_PERCENT", 1.0) / 100.0;
        faultsPerCycle_ = rate * kTransfersPerCycle;
        std::printf("soak: %s mode, seed %llu, %s, fault rate %.2f%%\n", Threaded() ? "threaded" : "deterministic",
                    static_cast<unsigned long long>(seed),
                    seconds ? (std::to_string(seconds) + " s").c_str() : (std::to_string(cycles) + " cycles").c_str(),
                    rate * 100);
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        auto more = [&] {
            if (seconds) return std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds);
            return figures_.Cycles < cycles;
        };
        while (more()) {
            const uint64_t roundSeed = seed;
            std::mt19937_64 rng(roundSeed);
            roundFindings_.clear();
            ASSERT_NO_FATAL_FAILURE(BuildWorld(roundSeed));
            if (everyFirmware_)
                std::printf("soak: round seed %llu: port-event hold %s, PD status flag on %s\n",
                            static_cast<unsigned long long>(roundSeed), holdOff_ ? "off" : "on",
                            pdAny_ ? "any reply" : "close replies");
            for (uint64_t i = 0; i < kCyclesPerRound && more() && roundFindings_.empty(); ++i) {
                Cycle(rng);
                ++figures_.Cycles;
            }
            if (verbose_ && !roundFindings_.empty()) {
                for (const auto& r : platform::ucm::Reports())
                    std::printf("  report %llu us %s\n", static_cast<unsigned long long>(r.TimeUs), Describe(r).c_str());
                const auto& log = chip_->Log();
                for (size_t i = log.size() > 60 ? log.size() - 60 : 0; i < log.size(); ++i)
                    std::printf("  bus %s\n", sim::FormatTransfer(log[i]).c_str());
                for (const auto& e : firmware_->Events())
                    if (e.What == sim::FirmwareEvent::Kind::Command)
                        std::printf("  fw %llu us command %s\n", static_cast<unsigned long long>(e.TimeUs),
                                    sim::DescribeCommand(e.Bytes).c_str());
                    else if (e.What == sim::FirmwareEvent::Kind::Record)
                        std::printf("  fw %llu us record %s\n", static_cast<unsigned long long>(e.TimeUs),
                                    sim::DescribeRecord(e.Bytes, e.Data, 0).c_str());
            }
            TearWorld();
            ++figures_.Rounds;
            if (!roundFindings_.empty()) {
                std::printf("soak: round with seed %llu failed after cycle %llu; replay: PDC_SOAK_SEED=%llu\n",
                            static_cast<unsigned long long>(roundSeed), static_cast<unsigned long long>(figures_.Cycles),
                            static_cast<unsigned long long>(roundSeed));
                for (const std::string& f : roundFindings_) {
                    std::printf("  finding: %s\n", f.c_str());
                    figures_.Findings.push_back(f);
                }
                break;
            }
            seed = NextSeed(seed);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("soak: %llu cycles in %llu rounds, %.1f s; %llu transfers, %llu faults injected (%.2f%%; %llu rules); "
                    "%llu reports and %llu connector views checked; %llu I/O controls, %llu role requests; "
                    "%zu findings\n",
                    static_cast<unsigned long long>(figures_.Cycles), static_cast<unsigned long long>(figures_.Rounds),
                    elapsed, static_cast<unsigned long long>(figures_.Transfers),
                    static_cast<unsigned long long>(figures_.Faults),
                    figures_.Transfers ? 100.0 * static_cast<double>(figures_.Faults) / static_cast<double>(figures_.Transfers) : 0.0,
                    static_cast<unsigned long long>(figures_.FaultRules),
                    static_cast<unsigned long long>(figures_.Reports),
                    static_cast<unsigned long long>(figures_.ViewsChecked),
                    static_cast<unsigned long long>(figures_.Controls),
                    static_cast<unsigned long long>(figures_.RoleRequests), figures_.Findings.size());
        std::fflush(stdout);
        EXPECT_TRUE(figures_.Findings.empty());
        EXPECT_EQ(controlsDone_.load(), figures_.Controls);
    }

    platform::RunMode mode_ = platform::RunMode::Threaded;
    std::unique_ptr<sim::Firmware> firmware_;
    platform::pnp::InterfaceHandle handle_ = platform::pnp::InterfaceHandle::Invalid;
    std::optional<sim::Partner> plugged_[2];
    double faultsPerCycle_ = 0;
    bool verbose_ = false;
    bool everyFirmware_ = false;
    bool holdOff_ = false;
    bool pdAny_ = false;
    std::unique_ptr<pdcsim::SwapLedger> ledger_;
    Figures figures_;
    std::atomic<uint64_t> controlsDone_{0};
    std::mutex findingsLock_;
    std::mutex countLock_;
    size_t transferCount_ = 0;
    std::vector<std::string> roundFindings_;
};

// Sized for every preset in CI (the thread sanitizer's included) well inside a few minutes.
TEST_F(SoakTest, Threaded) { Run(platform::RunMode::Threaded, 200); }
TEST_F(SoakTest, Deterministic) { Run(platform::RunMode::Deterministic, 3000); }
// The firmware's other ways too (the hold off, the PD status flag on any reply) and the swap
// outcome and role checks after faults.
// Its cycles make one round, whose seed gives it the hold off and the flag on any reply.
TEST_F(SoakTest, ThreadedEveryFirmware) { Run(platform::RunMode::Threaded, 200, true, kDefaultSeed + 1); }
TEST_F(SoakTest, DeterministicEveryFirmware) { Run(platform::RunMode::Deterministic, 3000, true); }

}  // namespace
}  // namespace pdctest
