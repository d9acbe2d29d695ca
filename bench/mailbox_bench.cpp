// Cost of one mailbox record of each dispatcher rule, from the mailbox alert through the
// interrupt path, the record's read and the rule's action to the commands it sends, with the
// bus at zero latency (deterministic mode: the wire takes no real time), so the figure is the
// code's own cost. Records whose data is read go through another target on the second variant,
// so those rules run on both. Each case reports its transfers, their wire time at 1 MHz and
// the heap allocations of one record, like the dispatch cases.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/bench_support.h"
#include "tests/mailbox/mailbox_fixture.h"

namespace {

using pdctest::Bytes;

using pdctest::kPdo15V;
using pdctest::kPdo20V;
using pdctest::kPdo5V;
using pdctest::kPdo9V;
using pdctest::kRdo0;
using pdctest::kRdo1;

using pdctest::Cmd;
using pdctest::kClose;

// A record of one rule and the state it finds, as the dispatcher's tests present it.
struct RuleRecord {
    const char* Name;
    Bytes Outstanding;  // Command before
    uint8_t PendingCaps;
    uint8_t EventPort;
    Bytes Header;
    Bytes Data;
    void (*Prepare)(DEVICE_CONTEXT&) = nullptr;  // port state beyond the common one
    int OwedSwapPort = -1;                      // a role request accepted a swap on this port
    bool NoDevice = false;                      // dispatched without a current device
};

// In the order the dispatcher tries its rules.
const std::vector<RuleRecord>& Records() {
    static const std::vector<RuleRecord> records = {
        {"NoDevice", Cmd(0), 0, 0xFF, {0x04, 0, 0, 0}, {}, nullptr, -1, true},
        {"PortEvent", Cmd(0x10, 0x82, 0, 7), 1, 0, {0x04, 0, 0, 0}, {}},
        {"PdStatusChanged", Cmd(0x12, 0x02), 0, 1, {0x00, 0, 0, 0x40}, {}},
        {"SwapDone", Cmd(0x09, 0x81), 0, 0, {0x00, 0, 0, 0}, {}, nullptr, 0},
        {"EmptyReply", Cmd(0x12, 0x02), 3, 1, {0x00, 0, 0, 0}, {}},
        {"NextPartnerCaps", kClose, 3, 1, {0x00, 0, 0, 0x20}, {},
         [](DEVICE_CONTEXT& c) { c.Port[1].PartnerPdoCount = 2; }},
        {"NextSourceCaps", kClose, 2, 0, {0x00, 0, 0, 0x20}, {}},
        {"NothingToRead", kClose, 0, 1, {0x00, 0, 0, 0x20}, {}},
        {"StatusReply", Cmd(0x12, 0x01), 3, 0, {0x00, 9, 0, 0}, {0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0},
         [](DEVICE_CONTEXT& c) { c.Port[0].Attached = 0; }},
        {"CapsReply", Cmd(0x10, 0x82, 1, 7), 1, 1, {0x00, 12, 0, 0},
         pdctest::Join({pdctest::Le(kPdo9V), pdctest::Le(kPdo15V), pdctest::Le(kPdo20V)}),
         [](DEVICE_CONTEXT& c) {
             c.Port[1].PartnerPdos[0] = kPdo5V;
             c.Port[1].PartnerPdoCount = 1;
         }},
        {"PdStatusReply", Cmd(0x13), 0, 1, {0x00, 1, 0, 0}, {0xC0}},
        {"OtherDataReply", Cmd(0x00), 0, 1, {0x00, 2, 0, 0}, {1, 2}},
    };
    return records;
}

static_assert(std::is_trivially_copyable_v<DRIVER_STATE>, "the driver state is put back by copying");
static_assert(std::is_trivially_copyable_v<PORT_CONTEXT>, "the ports are put back by copying");

// The mailbox test fixture, built outside a test run: a started device whose chip holds the
// record in its mailbox registers, with nothing behind them.
class RuleBench : public pdctest::MailboxTest {
public:
    RuleBench(const RuleRecord& record, uint8_t variant) : variant_(variant) {
        SetUp();
        AttachBothAsContractSinks();
        if (record.Prepare) record.Prepare(*context_);
        std::memcpy(DriverState.Command, record.Outstanding.data(), 8);
        DriverState.PendingCaps = record.PendingCaps;
        DriverState.EventPort = record.EventPort;
        std::memcpy(DriverState.RxHeader, record.Header.data(), 4);  // what a device-less dispatch sees
        Load(record.Header, record.Data);
        ReplyAwaited = 0;
        // Every record finds the same state: it is put back before each.
        state_ = DriverState;
        std::memcpy(ports_, context_->Port, sizeof(ports_));
        owedPort_ = record.OwedSwapPort;
        owedCode_ = record.Outstanding[0];
        noDevice_ = record.NoDevice;
    }
    ~RuleBench() override { TearDown(); }
    void TestBody() override {}

    void Dispatch() {
        DriverState = state_;
        std::memcpy(context_->Port, ports_, sizeof(ports_));
        ReplyAwaited = 0;
        MailboxWait.EventsWaiting = 0;
        MailboxWait.Draining = 0;
        if (owedPort_ >= 0) SwapState[owedPort_][SwapKindOf(owedCode_)].AwaitingCode = owedCode_;
        if (noDevice_) {
            SetCurrentContext(nullptr);
            ChipLockAcquire();
            DispatchResponse();
            ChipLockRelease();
            SetCurrentContext(context_);
            return;
        }
        chip_->RaiseAlert(ALERT_MAILBOX);
        platform::RunUntilIdle();
    }
    void Trim(uint64_t iteration) {
        if ((iteration & 255) == 0) ClearObservations();
    }
    void Clear() { ClearObservations(); }
    const std::vector<sim::Transfer>& Log() const { return chip_->Log(); }

protected:
    uint8_t VariantOfTest() const override { return variant_; }

private:
    uint8_t variant_;
    DRIVER_STATE state_{};
    PORT_CONTEXT ports_[PORT_COUNT]{};
    int owedPort_ = -1;
    uint8_t owedCode_ = 0;
    bool noDevice_ = false;
};

void BM_MailboxRule(benchmark::State& state, const RuleRecord* record, uint8_t variant) {
    RuleBench bench(*record, variant);
    pdcbench::RunDispatches(
        state, [&] { bench.Dispatch(); }, [&](uint64_t n) { bench.Trim(n); }, [&] { bench.Clear(); },
        [&]() -> const std::vector<sim::Transfer>& { return bench.Log(); });
}

// BM_MailboxRule/<rule>/AA, and /AB where the record carries data.
[[maybe_unused]] const bool kRegistered = [] {
    for (const RuleRecord& record : Records()) {
        const bool both = !record.Data.empty();
        for (uint8_t variant : {uint8_t{0xAA}, uint8_t{0xAB}}) {
            if (variant == 0xAB && !both) continue;
            std::string name = std::string("BM_MailboxRule/") + record.Name + (variant == 0xAA ? "/AA" : "/AB");
            benchmark::RegisterBenchmark(name.c_str(), BM_MailboxRule, &record, variant);
        }
    }
    return true;
}();

}  // namespace
