// Scenario files: plain text, one command a line, '#' comments, numbers in decimal or 0x hex.
// The whole file is parsed before anything runs, so a syntax error stops the run with its
// line number before any output.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"
#include "sim/firmware.h"
#include "tools/events/events.h"

namespace pdcsim {

enum class Op {
    // Set-up of what the device is started with (only while no device runs).
    AcpiClear,
    AcpiChild,
    AcpiAnswer,
    AcpiRawAnswer,
    Resources,
    BusInterface,
    // Chip registers (no alert), any time.
    ChipVariant,
    ChipReadyAfter,
    ChipMode,
    ChipStatus,
    ChipPower,
    // Lifecycle.
    Start,
    Stop,
    Suspend,
    Resume,
    QueryStop,
    // Chip events: they raise alert bits.
    PowerOn,
    PowerDown,
    Alert,
    // Partners and the chip's firmware.
    Attach,
    Detach,
    Caps,
    Record,
    FwDelay,
    FwMessageDelay,
    FwBusyDoorbell,
    FwSwap,
    FwPdFailed,
    FwManual,
    FwPortEvent,
    FwPortEventHold,
    FwPdStatusFlag,
    FwIgnore,
    FwLate,
    // Role requests from the connector manager, and its failures.
    UcmDataRole,
    UcmPowerRole,
    UcmFail,
    // Tool and harness.
    Ioctl,
    BusClock,
    Fault,
    FaultClear,
    Wait,
    Trace,
    Expect,
};

// Whether a command acts on the device, the driver or the world so that events follow from it
// (a stimulus), rather than only setting something for later, waiting or checking: no positive
// expectation is met by an event from before the last stimulus.
bool IsStimulus(Op op);

// One ACPI child below the device node.
struct AcpiChildSetup {
    std::string Name;
    uint32_t Flags = 1;                  // bit 0: the object has objects of its own
    uint8_t Token = 1;                   // _PLD group token
    std::optional<uint8_t> Position;     // _PLD group position; default: the child's order
    std::optional<std::vector<uint8_t>> Pld;  // raw _PLD bytes instead of token and position
    std::optional<uint16_t> PldLength;   // DataLength of the _PLD answer
    std::optional<uint32_t> PldSignature;  // Signature of the _PLD answer
    std::optional<uint32_t> PldCount;    // argument Count of the _PLD answer
    std::optional<uint16_t> PldType;     // Type of the answer's first argument
    bool NoPld = false;                  // the child has no _PLD object
    NTSTATUS EvalStatus = STATUS_SUCCESS;  // a failure: evaluating its _PLD fails with it
};

// One hardware resource descriptor.
struct ResourceItem {
    bool Interrupt = false;
    uint8_t Class = 0;  // connection class and type
    uint8_t Type = 0;
    std::optional<uint64_t> Id;      // connection ID; default: the chip's ID for its slot
    std::optional<uint32_t> Vector;  // interrupt vector; default: the chip's line
};

// How an expected value is compared with the event's field.
enum class ValueKind {
    Text,        // exact text, or a part of it with ~=
    Number,      // a JSON number
    HexNumber,   // a "0x..." string compared by value: code=0xA0002818
    Status,      // a "0x..." status by value or by name: status=0 and status=STATUS_SUCCESS match "0x00000000"
    Register,    // an i2c register by address (reg=0x68) or by the name the timeline shows (reg=ALERT)
    Choice,      // one of a closed set of texts (op=read|write, fn=..., callback=...)
    Bytes,       // a hex byte string, case-insensitive; ~= finds a run of bytes
    Bool,        // true or false
    NumberList,  // an array of "0x..." strings: a comma-separated list; ~= one of them
};

struct Condition {
    std::string Key;        // a JSON field, or "args.X" for a connector-manager argument
    ValueKind Kind = ValueKind::Text;
    bool Contains = false;  // key~=value
    std::string Value;      // as written, quotes and escapes resolved
    std::vector<uint64_t> Numbers;  // the value's numbers (Number, HexNumber, Bool, NumberList)
};

struct Expectation {
    bool Negated = false;    // "expect no ...": no such event
    bool Unordered = false;  // "expect unordered ...": such an event since the last command, in any order
    std::string Kind;      // the JSON "type"
    std::vector<Condition> Conditions;
};

struct Command {
    int Line = 0;
    std::string Text;  // as written, without the comment
    Op Kind = Op::Start;
    std::vector<uint64_t> Numbers;  // the positional numbers, in order
    std::string Word;               // present/absent, the fault kind, the ACPI answer, "all"
    std::vector<uint8_t> Bytes;     // the raw ACPI answer
    AcpiChildSetup Child;
    bool DefaultResources = false;
    std::vector<ResourceItem> Resources;
    IoctlCall Ioctl;
    sim::FaultRule Fault;
    sim::Partner Partner;         // attach
    std::vector<uint32_t> Pdos;   // caps
    bool Own = false;             // caps own
    bool On = false;              // fw pd-failed, fw manual, fw port-event-hold; fw ignore/late: a code given
    Expectation Expect;
};

struct Scenario {
    std::string Name;
    std::vector<Command> Commands;
};

struct ParseError {
    int Line = 0;
    std::string Message;
};

// Parses the whole text; on failure returns nothing and fills *error with the first problem.
std::optional<Scenario> ParseScenario(std::string_view text, std::string name, ParseError* error);

// Where a scenario read line by line stands for the order rules (set-up before start, stop
// only after start, ...): the device as the commands so far leave it.
struct ScenarioState {
    int Device = 0;  // absent, running or suspended
};
// Parses one line of a scenario being read line by line (pdcsim serve's console): true with
// the command, or with nothing for a blank or comment line; false with *error filled. A
// command that breaks the order rules is refused and leaves *state as it was. Without a state
// the line is one command on its own and the order rules do not apply (a caller's own steps
// between the scenario's, such as the fault sweep's).
bool ParseLine(std::string_view line, int lineNumber, ScenarioState* state, std::optional<Command>* command,
               ParseError* error);

// A scenario read one command at a time, from a text or a stream, with the same lines, line
// numbers and rules as ParseScenario: a run that checked the whole text first parses each line
// again as it comes instead of keeping every command.
class ScenarioReader {
public:
    explicit ScenarioReader(std::string_view text) : text_(text) {}
    explicit ScenarioReader(std::istream& in) : in_(&in) {}
    // The next command (valid until the next call): true with it, false at the end or at an
    // error, which fills *error (its line is then not 0).
    bool Next(const Command** command, ParseError* error);

private:
    bool NextLine(std::string_view* line);

    std::string_view text_;
    std::istream* in_ = nullptr;
    std::string buffer_;
    bool done_ = false;
    int lineNumber_ = 0;
    ScenarioState state_;
    std::optional<Command> command_;
};

// Checks the whole text (or stream) as ParseScenario does without keeping the commands; each
// command goes to `each` when it is given.
bool CheckScenario(ScenarioReader& reader, ParseError* error, const std::function<void(const Command&)>& each = {});

// A list of PDOs as scenarios write it: "5000:3000,9000:3000" (fixed supplies in mV:mA) or raw
// 32-bit objects ("0x0001912C"), comma-separated. False with a message on error.
bool ParsePdoList(std::string_view text, std::vector<uint32_t>* pdos, std::string* error);

// Whether an event matches an expectation's kind and all its conditions.
bool Matches(const Expectation& expectation, const Event& event);
bool Matches(const Expectation& expectation, const FlatEvent& event);
// The same for an event given as its kind and its members' JSON text.
bool Matches(const Expectation& expectation, std::string_view type, std::string_view members);

// The command reference shown by --help: every command with its syntax and an example.
std::string CommandReference();
// The same commands as the README's tables, one per section (a test holds the README to it).
std::string CommandReferenceMarkdown();

struct CommandDoc {
    std::string Section;
    std::string Usage;
    std::string Summary;
    std::string Example;
};
// Every command of the language, in the order of the reference.
std::vector<CommandDoc> CommandDocs();

// The built-in default scenario, the same text as scenarios/demo.txt.
std::string_view DemoScenario();

}  // namespace pdcsim
