// A started device whose chip has a mailbox but no firmware behind it: the tests put records
// into the header and data registers themselves, raise the mailbox alert and read back the
// exact bus traffic, the mailbox state, the port fields and the reports. The message buffer's
// doorbell is taken at once (as a firmware would) unless a test holds it busy.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/trace.h"
#include "platform/wpp.h"  // after the trace configuration, as a .tmh file
#include "mailbox/mailbox.h"
#include "tests/chip/expected.h"
#include "tests/support/fixture.h"

namespace pdctest {

using Bytes = std::vector<uint8_t>;

// The contract and capability objects the dispatcher's cases work with.
inline constexpr uint32_t kRdo0 = 0x1304B15E;  // object position 1, 3.00 A
inline constexpr uint32_t kRdo1 = 0x2304B12C;  // object position 2, 3.00 A
inline constexpr uint32_t kPdo5V = 0x0001912C;
inline constexpr uint32_t kPdo9V = 0x0002D12C;
inline constexpr uint32_t kPdo15V = 0x0004B12C;
inline constexpr uint32_t kPdo20V = 0x000640E1;

inline std::string HexBytes(const Bytes& bytes) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof(two), "%02X", bytes[i]);
        if (i != 0) out += ' ';
        out += two;
    }
    return out;
}

inline std::string Line(int target, bool read, uint8_t reg, const Bytes& data) {
    char head[16];
    std::snprintf(head, sizeof(head), "t%d %s %02X [", target, read ? "R" : "W", reg);
    return head + HexBytes(data) + "]";
}

// Where the mailbox of a variant lives.
struct MailboxMap {
    int RxTarget, DataTarget, MessageTarget;
    uint8_t Header, Data, Ack, Command, Trigger, MessageBase;
};
inline MailboxMap MapOf(uint8_t variant) {
    if (variant == 0xAB) return {7, 5, 6, 0x04, 0x00, 0x11, 0x08, 0x10, 0xE0};
    return {3, 3, 4, 0xC4, 0x90, 0xD1, 0xC8, 0xD0, 0xA0};
}

// Reports in the fixture's one-line form.
inline std::string Attach(int port, int current) {
    return "UcmConnectorTypeCAttach id=0x10" + std::to_string(port) + " attach={16,0," + std::to_string(current) + ",0}";
}
inline std::string Detach(int port) { return "UcmConnectorTypeCDetach id=0x10" + std::to_string(port); }
inline std::string Current(int port, int value) {
    return "UcmConnectorTypeCCurrentAdChanged id=0x10" + std::to_string(port) + " value=" + std::to_string(value);
}
inline std::string Charging(int port, int value) {
    return "UcmConnectorChargingStateChanged id=0x10" + std::to_string(port) + " value=" + std::to_string(value);
}
// Roles as the connector manager takes them: data 1 UFP / 2 DFP, power 1 sink / 2 source.
inline std::string DataRole(int port, int role, bool success = true) {
    return "UcmConnectorDataDirectionChanged id=0x10" + std::to_string(port) + " success=" + (success ? "1" : "0") +
           " role=" + std::to_string(role);
}
inline std::string PowerRole(int port, int role, bool success = true) {
    return "UcmConnectorPowerDirectionChanged id=0x10" + std::to_string(port) + " success=" + (success ? "1" : "0") +
           " role=" + std::to_string(role);
}
inline std::string Hex8(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof(text), "%08X", v);
    return text;
}
inline std::string PdState(int port, int state, uint32_t rdo, int charging) {
    return "UcmConnectorPdConnectionStateChanged id=0x10" + std::to_string(port) + " pd={16," + std::to_string(state) +
           ",0x" + Hex8(rdo) + "," + std::to_string(charging) + "}";
}
inline std::string Caps(const char* function, int port, const std::vector<uint32_t>& pdos) {
    std::string line = std::string(function) + " id=0x10" + std::to_string(port) + " pdos=[";
    for (size_t i = 0; i < pdos.size(); ++i) line += (i ? ",0x" : "0x") + Hex8(pdos[i]);
    return line + "]";
}
inline std::string SourceCaps(int port, const std::vector<uint32_t>& pdos) {
    return Caps("UcmConnectorPdSourceCaps", port, pdos);
}
inline std::string PartnerCaps(int port, const std::vector<uint32_t>& pdos) {
    return Caps("UcmConnectorPdPartnerSourceCaps", port, pdos);
}

// The implicit 5 V objects by current class.
inline uint32_t ImplicitPdo(int currentClass) {
    return currentClass == 4 ? 0x0001912C : currentClass == 2 ? 0x00019096 : 0x0001905A;
}
inline uint32_t ImplicitContract(int currentClass) {
    return currentClass == 4 ? 0x1304B15E : currentClass == 2 ? 0x130258C8 : 0x13016864;
}

// A mailbox command as the driver writes it (code, 0, three argument bytes, zeros), and the
// closing command.
inline Bytes Cmd(uint8_t code, uint8_t b2 = 0, uint8_t b3 = 0, uint8_t b4 = 0) { return {code, 0, b2, b3, b4, 0, 0, 0}; }
inline const Bytes kClose = {0x04, 0, 0x03, 0, 0, 0, 0, 0};

// A PDO or RDO as its four bytes, least significant first.
inline Bytes Le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The swap bookkeeping of a port: the code of the swap whose outcome is owed, or of the swap
// waiting to be sent (the data-role one first); 0 for none.
inline UCHAR OwedCode(int port) {
    for (const SWAP_STATE& swap : SwapState[port])
        if (swap.AwaitingCode != 0) return swap.AwaitingCode;
    return 0;
}
inline UCHAR PendingCode(int port) {
    for (const SWAP_STATE& swap : SwapState[port])
        if (swap.PendingCode != 0) return swap.PendingCode;
    return 0;
}
inline SWAP_STATE& SwapOf(int port, uint8_t code) { return SwapState[port][SwapKindOf(code)]; }

class MailboxTest : public DeviceTest {
protected:
    virtual uint8_t VariantOfTest() const { return 0xAA; }
    virtual platform::RunMode ModeOfTest() const { return platform::RunMode::Deterministic; }

    FixtureOptions Options() const override {
        FixtureOptions o;
        o.Mode = ModeOfTest();
        o.Variant = VariantOfTest();
        return o;
    }

    void SetUp() override {
        DeviceTest::SetUp();
        if (HasFatalFailure()) return;
        // What bring-up leaves: the variant read from the chip.
        context_->ControllerVariant = VariantOfTest();
        map_ = MapOf(VariantOfTest());
        chip_->SetWriteHook([this](int target, uint8_t reg, std::span<const uint8_t> data) {
            if (takeMessages_ && target == map_.MessageTarget && reg == map_.MessageBase && !data.empty() &&
                data[0] != 0)
                chip_->SetReg(target, reg, 0);
        });
    }

    // Both ports attached as sinks with a contract (RDOs kRdo0 and kRdo1): what a started
    // exchange finds.
    void AttachBothAsContractSinks() {
        for (int p = 0; p < 2; ++p) {
            PORT_CONTEXT& port = context_->Port[p];
            port.Attached = 1;
            port.PowerRole = 0;
            port.DataRole = 0;
            port.ChargingState = 2;
            port.PdContract = 1;
        }
        context_->Port[0].Rdo = kRdo0;
        context_->Port[1].Rdo = kRdo1;
    }

    // Puts a record on the chip and lets the interrupt path read and dispatch it. Timers are
    // left alone: a swap's 2 s run out only where a test lets virtual time pass (Settle).
    void Present(const Bytes& header, const Bytes& data = {}) {
        Load(header, data);
        chip_->RaiseAlert(ALERT_MAILBOX);
        Drain();
    }
    // Runs interrupts, work items and role requests until none is left, without timers in
    // deterministic mode.
    void Drain() { ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10))); }
    void Load(const Bytes& header, const Bytes& data) {
        for (size_t i = 0; i < header.size(); ++i)
            chip_->SetReg(map_.RxTarget, static_cast<uint8_t>(map_.Header + i), header[i]);
        for (size_t i = 0; i < data.size(); ++i)
            chip_->SetReg(map_.DataTarget, static_cast<uint8_t>(map_.Data + i), data[i]);
    }

    // Expected traffic.
    Lines Receive(const Bytes& header, const Bytes& data = {}) const {
        Lines lines = {Line(map_.RxTarget, true, map_.Header, header)};
        if (!data.empty()) lines.push_back(Line(map_.DataTarget, true, map_.Data, data));
        lines.push_back(Line(map_.RxTarget, false, map_.Ack, {0x00}));
        return lines;
    }
    Lines Command(const Bytes& command) const {
        return {Line(map_.RxTarget, false, map_.Command, command), Line(map_.RxTarget, false, map_.Trigger, {0x01})};
    }
    Lines Close() const { return Command({0x04, 0, 0x03, 0, 0, 0, 0, 0}); }
    // Whether the in-flight recorder holds an error (or any level up to a warning, for
    // HasTrace) of the controller's flag containing text.
    static bool HasErrorTrace(const std::string& text) { return HasTraceUpTo(TRACE_LEVEL_ERROR, text); }
    static bool HasTrace(const std::string& text) { return HasTraceUpTo(TRACE_LEVEL_WARNING, text); }
    static bool HasTraceUpTo(UCHAR maxLevel, const std::string& text) {
        char message[256];
        UCHAR level = 0;
        ULONG flag = 0;
        for (ULONG i = 0; i < TraceRecorderCount(); ++i) {
            if (TraceRecorderRead(i, message, sizeof message, &level, &flag) && level <= maxLevel &&
                (maxLevel != TRACE_LEVEL_ERROR || level == TRACE_LEVEL_ERROR) && flag == TRACE_CONTROLLER &&
                std::strstr(message, text.c_str()) != nullptr)
                return true;
        }
        return false;
    }
    Lines Message(int port, uint8_t type, const Bytes& data) const {
        const uint8_t b = map_.MessageBase;
        const int t = map_.MessageTarget;
        const uint8_t length = static_cast<uint8_t>(data.size() + 2);
        uint8_t sum = static_cast<uint8_t>(length + type + (port & 1));
        for (uint8_t d : data) sum = static_cast<uint8_t>(sum + d);
        Lines lines = {Line(t, true, b, {0x00}), Line(t, false, static_cast<uint8_t>(b + 1), {type}),
                       Line(t, false, static_cast<uint8_t>(b + 2), {static_cast<uint8_t>(port & 1)})};
        if (!data.empty()) lines.push_back(Line(t, false, static_cast<uint8_t>(b + 3), data));
        lines.push_back(Line(t, false, static_cast<uint8_t>(b + 3 + data.size()), {static_cast<uint8_t>(0x100 - sum)}));
        lines.push_back(Line(t, false, b, {length}));
        return lines;
    }
    Lines ChargeEnable(int port, uint8_t enable) const { return Message(port, 0x01, {enable}); }

    Bytes CommandState() const { return Bytes(DriverState.Command, DriverState.Command + 8); }
    Bytes HeaderState() const { return Bytes(DriverState.RxHeader, DriverState.RxHeader + 4); }

    // A port as the status record of an attach leaves it, without going through the mailbox.
    void MarkAttached(int port, uint8_t powerRole, uint32_t chargePower = 0) {
        context_->Port[port].Attached = 1;
        context_->Port[port].PowerRole = powerRole;
        context_->Port[port].ChargePower = chargePower;
    }

    // Runs a port event and its status record through the dispatcher, answering the status
    // read with the record; the closing command stays outstanding.
    void PortEventWithStatus(int port, const Bytes& record) {
        Present({static_cast<uint8_t>((port + 1) << 1), 0, 0, 0});
        Present({0x00, static_cast<uint8_t>(record.size()), 0, 0}, record);
    }
    // The closing command's reply, offering no capability read: the mailbox is free again.
    void AnswerClose() { Present({0x00, 0, 0, 0}); }

    MailboxMap map_{};
    bool takeMessages_ = true;
};

}  // namespace pdctest
