// The harness's commands: injected bus faults, the bus clock, waits, trace enabling and expect.
#include "tools/scenario/forms.h"

#include <algorithm>

namespace pdcsim::lang {

namespace {

// The I2C clock rate, in Hz, as the command's number.
void ParseBusClockRate(Args& args, Command& command) {
    // The words offered here must stay ones that sim::ParseBusClock accepts, because its result is
    // dereferenced below with no test of its own.
    std::string rate = args.Choice("the clock rate", {"100k", "400k", "1M"});
    // The Ok test comes first so that a refused word never reaches the dereference.
    if (args.Ok()) command.Numbers.push_back(*sim::ParseBusClock(rate));
    args.End();
}

// The limit of 3600 * 1000 is 3,600,000 ms, one hour. "wait 500" leaves the single number 500 in
// Numbers.
void ParseWait(Args& args, Command& command) {
    command.Numbers.push_back(args.Number("MS", 3600 * 1000));
    args.End();
}

// Leaves two numbers in a fixed order, the flags and then the level, whichever form was written.
// "trace off" becomes {0, 0}, so code that reads the command needs no separate case for it.
void ParseTrace(Args& args, Command& command) {
    if (!args.AtEnd() && args.Peek() == "off") {
        // Peek only looked at the word; it has to be taken here before args.End() runs.
        args.Word("off");
        command.Numbers = {0, 0};
    } else {
        ULONG flags = 0;
        UCHAR level = 0;
        std::string problem;
        std::string flagText = args.Word("FLAGS");
        // The text is interpreted only if a word was really read, so a missing FLAGS is not also
        // reported as a bad flag name. LEVEL follows the same pattern.
        if (args.Ok() && !ParseTraceFlags(flagText, &flags, &problem)) args.Fail(problem);
        std::string levelText = args.Word("LEVEL");
        if (args.Ok() && !ParseTraceLevel(levelText, &level, &problem)) args.Fail(problem);
        command.Numbers.push_back(flags);
        command.Numbers.push_back(level);
    }
    args.End();
}

// Fills command.Fault from two positional filters, a fault word and options in any order. "fault 2
// 0x68 nak skip=2" gives Target 2, Register 0x68, Kind Nak, Times 1 and Skip 2.
void ParseFault(Args& args, Command& command) {
    if (!args.AtEnd() && args.Peek() == "clear") {
        args.Word("clear");
        // "fault clear" shares the one-word form "fault" with the injecting variant, so the parser
        // itself sets the operation that tells them apart.
        command.Kind = Op::FaultClear;
        args.End();
        return;
    }
    sim::FaultRule& rule = command.Fault;
    std::string target = args.Word("T");
    // -1 stands for "*", any target; real targets run from 0 to sim::kTargets - 1. The register
    // below uses the same marker, outside its range of 0 to 0xFF.
    if (args.Ok()) rule.Target = target == "*" ? -1 : static_cast<int>(args.CheckNumber(target, "T", sim::kTargets - 1));
    std::string reg = args.Word("R");
    if (args.Ok()) rule.Register = reg == "*" ? -1 : static_cast<int>(args.CheckNumber(reg, "R", 0xFF));
    std::string kind = args.Choice("the fault", {"nak", "timeout", "short"});
    // Nak is the fallback of this chain, so a word added to the choices above needs its own test
    // here or it would silently become a nak.
    rule.Kind = kind == "timeout" ? sim::FaultKind::Timeout : kind == "short" ? sim::FaultKind::Short : sim::FaultKind::Nak;
    command.Word = kind;
    // The default has to be set before the options are read, so that times=N can replace it. An
    // explicit times=0 is kept as 0, which means every matching transfer.
    rule.Times = 1;
    std::vector<std::string> given;
    // Ok is part of the condition, so the first bad option ends the loop.
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("OPTION");
        std::string key, value;
        bool contains = false;
        // Refuses a token that is not key=value, one written with ~= (which has a meaning only in
        // expect conditions), and a key other than the three known here.
        if (!SplitOption(token, &key, &value, &contains) || contains ||
            (key != "times" && key != "skip" && key != "at")) {
            args.Fail("unknown option '" + token + "'");
        } else if (std::find(given.begin(), given.end(), key) != given.end()) {
            args.Fail("option '" + key + "' given twice");
        } else {
            // Recorded so that a second "times=" is refused instead of quietly overriding the
            // first.
            given.push_back(key);
            if (key == "times") rule.Times = static_cast<uint32_t>(args.CheckNumber(value, "times", 0xFFFFFFFF));
            if (key == "skip") rule.Skip = static_cast<uint32_t>(args.CheckNumber(value, "skip", 0xFFFFFFFF));
            if (key == "at") {
                rule.At = args.CheckNumber(value, "at", 0xFFFFFFFF);
                // Zero is refused only when written out: transfers are numbered from 1, so at=0
                // could name none of them.
                if (args.Ok() && rule.At == 0) args.Fail("at counts transfers from 1");
            }
        }
    }
    args.End();
}

}  // namespace

// The table is built on the first call and never changes afterwards, so the reference, and
// pointers to its forms such as FormEntry::Form, stay valid. The order of the entries is their
// order in the reference.
const Section& HarnessCommands() {
    static const Section section =
        {"Harness",
         {
             {"fault", "fault T|* R|* nak|timeout|short [times=N] [skip=N] [at=K] | fault clear",
              "Makes the next N transfers (default 1; 0: every one) to a target and register fail, after "
              "letting the first `skip` of them pass; at=K fails only the K-th transfer of the run (counted "
              "from 1 over every target, whatever the rules).",
              "fault 2 0x68 nak skip=2", ParseFault},
             {"bus clock", "bus clock 100k|400k|1M",
              "The I2C clock rate from here on (400k at the start), with the minimum START, STOP, clock and "
              "bus-free timings of its speed mode.",
              "bus clock 1M", ParseBusClockRate},
             {"wait", "wait MS", "Lets MS milliseconds pass, then runs until idle.", "wait 500", ParseWait},
             {"trace", "trace FLAGS LEVEL | trace off",
              "Enables the driver's trace messages. FLAGS: names joined by + (driver, device, queue, resources, "
              "discovery, acpi, connector, power, controller; all) or a number whose bit n-1 enables flag n. "
              "LEVEL, the highest level shown: error, warning, information, verbose or a number.",
              "trace controller+connector information", ParseTrace},
             {"expect", "expect [no|unordered] KIND [key=value|key~=value]...",
              "Asserts that an event of the kind matching every condition occurred after the event the "
              "previous expect took and not before the last command that acts (with no: that none did since "
              "that event; with unordered: that one occurred since the last command began, before or after the "
              "others, and it takes none).",
              "expect ucm fn=UcmConnectorTypeCDetach connector=0x100", ParseExpect},
         }};
    return section;
}

}  // namespace pdcsim::lang
