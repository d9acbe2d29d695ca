// The connector manager's commands: role requests and failures of its functions.
#include "tools/scenario/forms.h"

#include <algorithm>

namespace pdcsim::lang {

namespace {

// A role by name or by any value (the driver must refuse what it cannot carry out).
void ParseRole(Args& args, Command& command, const char* first, const char* second) {
    // The port goes in first and the role second, so whoever reads Numbers relies on this order:
    // "ucm data-role 1 dfp" gives {1, 2}.
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    std::string role = args.Word("ROLE");
    if (!args.Ok()) return;
    // The name passed as first stands for 1 and the one passed as second for 2, so "dfp" and "2"
    // produce the same command. The values 0 and 3 have no name and can be given just as numbers.
    if (role == first) {
        command.Numbers.push_back(1);
    } else if (role == second) {
        command.Numbers.push_back(2);
    } else {
        // The callbacks take the role as the connector manager's role type, which holds the
        // values 0 to 3 and no others.
        uint64_t value = 0;
        if (!ParseNumber(role, &value)) {
            args.Fail(std::string("ROLE must be ") + first + "|" + second + " or a number, not '" + role + "'");
        } else if (value > 3) {
            args.Fail("ROLE " + role + " is out of range 0..3 (the role type holds no other value)");
        }
        command.Numbers.push_back(value);
    }
    args.End();
}

// The order of the two names decides their values; swapping them would silently turn each role
// request into the opposite one.
void ParseDataRole(Args& args, Command& command) { ParseRole(args, command, "ufp", "dfp"); }
void ParsePowerRole(Args& args, Command& command) { ParseRole(args, command, "sink", "source"); }

// The names a scenario may give, compared exactly, case included. The same list is printed in the
// error message, so an added name shows up there by itself.
constexpr const char* kFailableFunctions[] = {
    "UcmInitializeDevice",
    "UcmConnectorCreate",
    "UcmConnectorTypeCAttach",
    "UcmConnectorTypeCDetach",
    "UcmConnectorTypeCCurrentAdChanged",
    "UcmConnectorChargingStateChanged",
    "UcmConnectorPdConnectionStateChanged",
    "UcmConnectorDataDirectionChanged",
    "UcmConnectorPowerDirectionChanged",
    "UcmConnectorPdPartnerSourceCaps",
    "UcmConnectorPdSourceCaps",
};

// Leaves the function in Word, the status in Numbers[0] and the number of calls in Numbers[1].
void ParseUcmFail(Args& args, Command& command) {
    command.Word = args.Word("FUNCTION");
    if (!args.Ok()) return;
    if (std::find_if(std::begin(kFailableFunctions), std::end(kFailableFunctions),
                     [&](const char* name) { return command.Word == name; }) == std::end(kFailableFunctions)) {
        args.Fail("unknown FUNCTION '" + command.Word + "' (" + Join(kFailableFunctions) + ")");
        return;
    }
    std::string status = args.Word("STATUS");
    if (!args.Ok()) return;
    uint64_t value = 0;
    if (std::optional<NTSTATUS> named = StatusFromName(status)) {
        // NTSTATUS is signed, and error codes have the top bit set. Going through ULONG keeps
        // STATUS_INSUFFICIENT_RESOURCES at 0xC000009A; a direct conversion to 64 bits would extend
        // the sign and no longer equal the same status written as a number.
        value = static_cast<ULONG>(*named);
    } else if (!ParseNumber(status, &value) || value > 0xFFFFFFFF) {
        args.Fail("STATUS must be a status name or a 32-bit number, not '" + status + "'");
        return;
    }
    command.Numbers.push_back(value);
    // The default count, in place before the option is read, so Numbers has two entries with or
    // without "times=N".
    command.Numbers.push_back(1);
    if (!args.AtEnd()) {
        std::string token = args.Word("times=N");
        std::string key, text;
        bool contains = false;
        if (!SplitOption(token, &key, &text, &contains) || contains || key != "times") {
            args.Fail("unknown option '" + token + "'");
        } else {
            command.Numbers[1] = args.CheckNumber(text, "times", 0xFFFFFFFF);
        }
    }
    args.End();
}

}  // namespace

// The first string of each form is the key for FindCommand and must also have a row in OpOf,
// otherwise the command would run as Op::Ioctl. The parser at the end of each form fills the
// command's arguments in the layout set above.
const Section& UcmCommands() {
    static const Section section =
        {"The connector manager",
         {
             {"ucm data-role", "ucm data-role PORT ROLE",
              "The connector manager asks the port's connector for a data role: ufp, dfp or a number 0..3 (3: a "
              "value the driver must refuse).",
              "ucm data-role 1 dfp", ParseDataRole},
             {"ucm power-role", "ucm power-role PORT ROLE",
              "The connector manager asks the port's connector for a power role: sink, source or a number 0..3.",
              "ucm power-role 0 source", ParsePowerRole},
             {"ucm fail", "ucm fail FUNCTION STATUS [times=N]",
              "Makes the next N calls (default 1; 0: every one) of a connector-manager function fail with STATUS "
              "(a name or a number).",
              "ucm fail UcmConnectorTypeCAttach STATUS_INSUFFICIENT_RESOURCES", ParseUcmFail},
         }};
    return section;
}

}  // namespace pdcsim::lang
