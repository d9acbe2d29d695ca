// The command table: every family's forms in the order of the reference, and the look-up of a
// command by its first words.
#include "tools/scenario/forms.h"

#include <unordered_map>

namespace pdcsim::lang {

// The vector is built on the first call and never changes afterwards. That matters beyond speed:
// FormsByFirstWord keeps pointers to the forms inside it, so a version that rebuilt or returned a
// copy would leave those pointers dangling.
const std::vector<Section>& Sections() {
    static const std::vector<Section> sections = {SetupCommands(),   ChipCommands(), LifecycleCommands(),
                                                  ChipEventCommands(), PartnerCommands(), UcmCommands(),
                                                  IoctlCommands(),   HarnessCommands()};
    return sections;
}

namespace {

// Declared ahead because the look-up table below calls it while it is being built; the body, with
// its long list of names, stands after FindCommand.
Op OpOf(const std::string& name);

// The forms that share a first word: Alone for the one-word command, Second for pairs of second
// word and form, in section order.
struct FirstWord {
    std::optional<FormEntry> Alone;
    std::vector<std::pair<std::string, FormEntry>> Second;
};
const std::unordered_map<std::string, FirstWord>& FormsByFirstWord() {
    static const std::unordered_map<std::string, FirstWord> forms = [] {
        std::unordered_map<std::string, FirstWord> table;
        for (const auto& section : Sections()) {
            for (const auto& form : section.Commands) {
                std::string name = form.Name;
                const size_t space = name.find(' ');
                // The entry points at the form in the static sections and does not copy it; the
                // operation is resolved here once, so a look-up compares no full names.
                FormEntry entry{&form, OpOf(name)};
                if (space == std::string::npos) {
                    table[name].Alone = entry;
                } else {
                    // The name is cut at its first space: "chip ready-after" is filed under "chip"
                    // with "ready-after" as its second word. FindCommand compares that remainder
                    // with a single token, so a name of three words would not match three separate
                    // tokens.
                    table[name.substr(0, space)].Second.emplace_back(name.substr(space + 1), entry);
                }
            }
        }
        return table;
    }();
    return forms;
}

}  // namespace

// Returns an entry of the static table, which the caller must not free, or nullptr. *consumed is
// the number of tokens the command's name took, and it stays untouched when nothing is found.
const FormEntry* FindCommand(const std::vector<std::string>& tokens, size_t* consumed) {
    if (tokens.empty()) return nullptr;
    const auto& forms = FormsByFirstWord();
    auto it = forms.find(tokens[0]);
    if (it == forms.end()) return nullptr;
    // The two-word forms go first, so "ucm fail X" consumes 2 and leaves X as an argument. Were
    // Alone tried first, it would hide any two-word form with the same first word.
    if (tokens.size() >= 2) {
        for (const auto& [second, entry] : it->second.Second) {
            if (tokens[1] == second) {
                *consumed = 2;
                return &entry;
            }
        }
    }
    // The second token matched no form, so it is left to the one-word command as its first
    // argument. Without such a command the words are unknown.
    if (it->second.Alone) {
        *consumed = 1;
        return &*it->second.Alone;
    }
    return nullptr;
}

namespace {

Op OpOf(const std::string& name) {
    // The names must equal the form names in the sections letter for letter. A new command without
    // a row here is not reported: it falls through to Op::Ioctl below.
    static const std::pair<const char*, Op> kOps[] = {
        {"acpi clear", Op::AcpiClear},     {"acpi child", Op::AcpiChild},     {"acpi answer", Op::AcpiAnswer},
        {"acpi raw-answer", Op::AcpiRawAnswer},
        {"resources", Op::Resources},      {"bus-interface", Op::BusInterface}, {"chip variant", Op::ChipVariant},
        {"chip ready-after", Op::ChipReadyAfter}, {"chip mode", Op::ChipMode}, {"chip status", Op::ChipStatus},
        {"chip power", Op::ChipPower},     {"start", Op::Start},              {"stop", Op::Stop},
        {"suspend", Op::Suspend},          {"resume", Op::Resume},            {"query-stop", Op::QueryStop},
        {"power-on", Op::PowerOn},         {"power-down", Op::PowerDown},     {"alert", Op::Alert},
        {"fault", Op::Fault},              {"wait", Op::Wait},                {"trace", Op::Trace},
        {"expect", Op::Expect},            {"bus clock", Op::BusClock},
        {"attach", Op::Attach},            {"detach", Op::Detach},            {"caps", Op::Caps},
        {"record", Op::Record},            {"fw delay", Op::FwDelay},         {"fw message-delay", Op::FwMessageDelay},
        {"fw busy-doorbell", Op::FwBusyDoorbell}, {"fw swap", Op::FwSwap}, {"fw pd-failed", Op::FwPdFailed},
        {"fw manual", Op::FwManual},       {"fw port-event", Op::FwPortEvent}, {"ucm data-role", Op::UcmDataRole},
        {"fw port-event-hold", Op::FwPortEventHold}, {"fw pd-status-flag", Op::FwPdStatusFlag},
        {"fw ignore", Op::FwIgnore},       {"fw late", Op::FwLate},
        {"ucm power-role", Op::UcmPowerRole}, {"ucm fail", Op::UcmFail},
    };
    for (const auto& [n, op] : kOps) {
        if (name == n) return op;
    }
    return Op::Ioctl;  // every "ioctl ..." form
}

}  // namespace

}  // namespace pdcsim::lang

namespace pdcsim {

// Tells operations that make something happen from those that merely set, wait or check. The
// switch has no default, so a compiler that warns about missing enumerators can point at a new Op
// that was not sorted into either group.
bool IsStimulus(Op op) {
    switch (op) {
    case Op::Start:
    case Op::Stop:
    case Op::Suspend:
    case Op::Resume:
    case Op::QueryStop:
    case Op::PowerOn:
    case Op::PowerDown:
    case Op::Alert:
    case Op::Attach:
    case Op::Detach:
    case Op::Caps:
    case Op::Record:
    case Op::FwPortEvent:
    case Op::FwPdFailed:  // a port event follows when a partner is attached
    case Op::UcmDataRole:
    case Op::UcmPowerRole:
    case Op::Ioctl: return true;
    // Settings: the set-up of the next start, chip registers without an alert, the firmware's
    // and the harness's behaviour from here on.
    case Op::AcpiClear:
    case Op::AcpiChild:
    case Op::AcpiAnswer:
    case Op::AcpiRawAnswer:
    case Op::Resources:
    case Op::BusInterface:
    case Op::ChipVariant:
    case Op::ChipReadyAfter:
    case Op::ChipMode:
    case Op::ChipStatus:
    case Op::ChipPower:
    case Op::FwDelay:
    case Op::FwMessageDelay:
    case Op::FwBusyDoorbell:
    case Op::FwSwap:
    case Op::FwManual:
    case Op::FwPortEventHold:
    case Op::FwPdStatusFlag:
    case Op::FwIgnore:
    case Op::FwLate:
    case Op::UcmFail:
    case Op::BusClock:
    case Op::Fault:
    case Op::FaultClear:
    case Op::Trace:
    case Op::Wait:
    case Op::Expect: return false;
    }
    // Reached by a value that has no case above; it counts as a stimulus.
    return true;
}

}  // namespace pdcsim
