// Reading a scenario: each line tokenized, its command found and parsed, the order rules checked;
// a whole text, a stream read a line at a time, or one line typed at the console.
#include "tools/scenario/forms.h"

namespace pdcsim {

using lang::Args;
using lang::CommandForm;
using lang::FindCommand;
using lang::FormEntry;
using lang::Tokenize;

namespace {

// What the device is doing at a point of the scenario, for the order checks.
enum class DeviceState { Absent, Running, Suspended };

std::string CheckOrder(Op op, DeviceState* state) {
    switch (op) {
    case Op::AcpiClear:
    case Op::AcpiChild:
    case Op::AcpiAnswer:
    case Op::AcpiRawAnswer:
    case Op::Resources:
    case Op::BusInterface:
        if (*state != DeviceState::Absent) return "set-up commands come before start (or after stop)";
        return {};
    case Op::Start:
        if (*state != DeviceState::Absent) return "the device is already started";
        *state = DeviceState::Running;
        return {};
    case Op::Stop:
        if (*state == DeviceState::Absent) return "no device is started";
        *state = DeviceState::Absent;
        return {};
    case Op::Suspend:
        if (*state == DeviceState::Absent) return "no device is started";
        if (*state == DeviceState::Suspended) return "the device is already suspended";
        *state = DeviceState::Suspended;
        return {};
    case Op::Resume:
        if (*state != DeviceState::Suspended) return "the device is not suspended";
        *state = DeviceState::Running;
        return {};
    case Op::QueryStop:
    case Op::UcmDataRole:
    case Op::UcmPowerRole:
        if (*state == DeviceState::Absent) return "no device is started";
        return {};
    default: return {};
    }
}

}  // namespace

bool ParseLine(std::string_view line, int lineNumber, ScenarioState* state, std::optional<Command>* command,
               ParseError* error) {
    command->reset();
    if (line.find('\0') != std::string_view::npos) {
        *error = {lineNumber, "the line holds a NUL byte; scenarios are plain text"};
        return false;
    }
    // The tokens' storage is reused from line to line.
    thread_local std::vector<std::string> tokens;
    std::string written, problem;
    if (!Tokenize(line, &tokens, &written, &problem)) {
        *error = {lineNumber, problem};
        return false;
    }
    if (tokens.empty()) return true;

    size_t consumed = 0;
    const FormEntry* entry = FindCommand(tokens, &consumed);
    if (entry == nullptr) {
        std::string what = tokens[0];
        if ((what == "acpi" || what == "chip" || what == "ioctl" || what == "fw" || what == "ucm") && tokens.size() > 1) what += " " + tokens[1];
        *error = {lineNumber, "unknown command '" + what + "' (pdcsim --help lists the commands)"};
        return false;
    }
    const CommandForm* form = entry->Form;
    Command& parsed = command->emplace();
    parsed.Line = lineNumber;
    parsed.Text = std::move(written);
    parsed.Kind = entry->Kind;
    Args args(tokens, consumed, form->Usage);
    form->Parse(args, parsed);
    if (!args.Ok()) {
        *error = {lineNumber, std::string(form->Name) + ": " + args.Error()};
        command->reset();
        return false;
    }
    if (state == nullptr) return true;
    // The order rules change the state only for a command that is taken.
    DeviceState device = static_cast<DeviceState>(state->Device);
    std::string order = CheckOrder(parsed.Kind, &device);
    if (!order.empty()) {
        *error = {lineNumber, std::string(form->Name) + ": " + order};
        command->reset();
        return false;
    }
    state->Device = static_cast<int>(device);
    return true;
}

bool ScenarioReader::NextLine(std::string_view* line) {
    if (done_) return false;
    if (in_ != nullptr) {
        // Lines as the text form splits them: an empty stream is one empty line, and a last
        // newline does not start another.
        if (!std::getline(*in_, buffer_)) {
            done_ = true;
            if (lineNumber_ != 0) return false;
            buffer_.clear();
        } else if (in_->eof()) {
            done_ = true;
        }
        *line = buffer_;
        return true;
    }
    size_t newline = text_.find('\n');
    *line = text_.substr(0, newline);
    if (newline == std::string_view::npos) {
        done_ = true;
    } else {
        text_.remove_prefix(newline + 1);
        if (text_.empty()) done_ = true;
    }
    return true;
}

bool ScenarioReader::Next(const Command** command, ParseError* error) {
    std::string_view line;
    while (NextLine(&line)) {
        ++lineNumber_;
        if (!ParseLine(line, lineNumber_, &state_, &command_, error)) {
            done_ = true;
            return false;
        }
        if (command_) {
            *command = &*command_;
            return true;
        }
    }
    return false;
}

bool CheckScenario(ScenarioReader& reader, ParseError* error, const std::function<void(const Command&)>& each) {
    const Command* command = nullptr;
    *error = {};
    while (reader.Next(&command, error)) {
        if (each) each(*command);
    }
    return error->Line == 0;
}

std::optional<Scenario> ParseScenario(std::string_view text, std::string name, ParseError* error) {
    Scenario scenario;
    scenario.Name = std::move(name);
    ScenarioReader reader(text);
    *error = {};
    const Command* command = nullptr;
    while (reader.Next(&command, error)) scenario.Commands.push_back(*command);
    if (error->Line != 0) return std::nullopt;
    return scenario;
}

}  // namespace pdcsim
