// The events a scenario run shows: I2C transfers, connector-manager reports, PnP and power
// callbacks, debug texts, trace messages, I/O controls, verifier findings and the scenario's
// own steps. Each event has one JSON form (a line with "t_us" and "type" first) and one
// timeline form (virtual time, kind, decoded arguments).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"
#include "platform/pnp.h"
#include "platform/runtime.h"
#include "sim/bus.h"
#include "sim/firmware.h"
#include "tools/events/json.h"

namespace pdcsim {

struct Event {
    uint64_t TimeUs = 0;
    std::string Type;  // "i2c", "ucm", "request", "fw", "pnp", "debug", "trace", "ioctl", "verifier", "step"
    Json Fields = Json::Object();  // the members that follow "t_us" and "type", in order
    std::string Summary;           // the timeline's text after the kind column
};

// An event as a run writes and keeps it: the members after "t_us" and "type" as JSON text and
// the timeline's text. The runs format the frequent events straight into one of these, reusing
// its storage, and keep it (not a JSON tree) for the expectations that may still look at it.
struct FlatEvent {
    uint64_t TimeUs = 0;
    std::string Type;
    std::string Members;  // "op":"read","target":2,... without braces; empty when there are none
    std::string Summary;  // as Event::Summary
};
void Flatten(const Event& event, FlatEvent* flat);
// The same as Flatten(TransferEvent(...)), Flatten(DebugEvent(...)) and Flatten(StepEvent(...)).
void FlattenTransfer(const sim::Transfer& transfer, uint8_t address, FlatEvent* flat);
void FlattenDebug(const platform::debug::Text& text, FlatEvent* flat);
void FlattenStep(uint64_t timeUs, int line, std::string_view command, FlatEvent* flat);
// JsonLine and TimelineLine appended to out, without the newline.
void AppendJsonLine(const FlatEvent& event, std::string& out);
void AppendTimelineLine(const FlatEvent& event, std::string& out);
void AppendTime(std::string& out, uint64_t timeUs);

// {"t_us":...,"type":"...",<fields>}
std::string JsonLine(const Event& event);
// "   100.123 ms  i2c      t2 read  0x68 ALERT ..."
std::string TimelineLine(const Event& event);
// Virtual microseconds as milliseconds with three decimals, right-aligned: "   100.123 ms".
std::string FormatTime(uint64_t timeUs);

// "0x" and eight uppercase hex digits.
std::string StatusHex(NTSTATUS status);
// The standard name of a status this system uses ("STATUS_SUCCESS"), or null.
const char* StatusName(NTSTATUS status);
// The status of a standard name StatusName knows ("STATUS_IO_TIMEOUT"), or nothing.
std::optional<NTSTATUS> StatusFromName(std::string_view name);
// The name when there is one, else the hex form.
std::string StatusText(NTSTATUS status);
// Lowercase hex, two digits a byte: "04000000", or "04 00 00 00" when spaced.
std::string HexBytes(std::span<const uint8_t> bytes, bool spaced = false);

// address: the 7-bit bus address of the transfer's connection.
Event TransferEvent(const sim::Transfer& transfer, uint8_t address);
Event ReportEvent(const platform::ucm::Report& report);
Event CallbackEvent(const platform::pnp::CallbackRecord& record);
Event DebugEvent(const platform::debug::Text& text);
Event TraceEvent(const platform::trace::Message& message);
Event VerifierEvent(uint64_t timeUs, const std::string& text);
Event StepEvent(uint64_t timeUs, int line, const std::string& command);
// A role callback's result as the connector manager saw it.
Event RequestEvent(const platform::ucm::RoleRequestResult& result);
// What the chip's firmware took or presented; a record is decoded against the command it
// answers (the code of the last command the firmware took).
Event FirmwareEvent(const sim::FirmwareEvent& event, uint8_t outstandingCommand);

// Trace flags and levels by name: flags 2..10 are driver, device, queue, resources, discovery,
// acpi, connector, power, controller; levels 2..5 are error, warning, information, verbose.
// Null for a number without a name.
const char* TraceFlagName(ULONG flag);
const char* TraceLevelName(UCHAR level);
// Enable flags from names joined by '+' ("controller+connector"), "all", or a number (bit n-1
// enables flag n). False with a message on error.
bool ParseTraceFlags(std::string_view text, ULONG* flags, std::string* error);
// A level by name or number (0..255).
bool ParseTraceLevel(std::string_view text, UCHAR* level, std::string* error);

// An I/O control as the scenario sent it, for the event's decoded form.
enum class IoctlForm { Read, Write, Status, Hold, Raw };
struct IoctlCall {
    IoctlForm Form = IoctlForm::Raw;
    bool AsUser = false;
    ULONG Code = 0;
    std::vector<uint8_t> Input;
    size_t OutputLength = 0;
};
// output: the bytes that came back, of which the first `information` count.
Event IoctlEvent(uint64_t timeUs, const IoctlCall& call, NTSTATUS status, ULONG_PTR information,
                 std::span<const uint8_t> output);

}  // namespace pdcsim
