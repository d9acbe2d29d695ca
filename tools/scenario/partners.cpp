// Partners on the connectors and the chip's firmware: attach, detach, capabilities, raw records
// and the fw settings.
#include "tools/scenario/forms.h"

#include <algorithm>

namespace pdcsim::lang {

namespace {

// Turns a comma-separated list into 32-bit objects, each item being either a raw 0x value or
// MV:MA. Returns false with a message in error at the first bad item; pdos then still holds the
// items before it, so callers must not use the list after a failure.
bool PdoList(std::string_view text, std::vector<uint32_t>* pdos, std::string* error) {
    pdos->clear();
    if (text.empty()) {
        *error = "an empty PDO list";
        return false;
    }
    // The <= lets the loop run once more after a trailing comma. In "5000:3000," the second pass
    // starts at 10, the size of the text, finds an empty item and refuses it; with < the comma
    // would be ignored.
    for (size_t start = 0; start <= text.size();) {
        // With no comma left, find returns npos and min turns it into the end of the text, so the
        // last item needs no special case.
        size_t comma = std::min(text.find(',', start), text.size());
        std::string_view item = text.substr(start, comma - start);
        start = comma + 1;
        size_t colon = item.find(':');
        uint64_t value = 0;
        if (colon == std::string_view::npos) {
            // The 0x prefix is required even though ParseNumber also reads decimals: a bare "5000"
            // is more likely a voltage with its current left out than a raw object.
            if (!item.starts_with("0x") || !ParseNumber(item, &value) || value > 0xFFFFFFFF) {
                *error = "'" + std::string(item) + "' is neither MV:MA nor a 32-bit 0x object";
                return false;
            }
            pdos->push_back(static_cast<uint32_t>(value));
        } else {
            uint64_t mv = 0, ma = 0;
            // Both halves must be numbers, so "5000:" and ":3000" fail here. The units and ranges
            // are checked next, before anything is packed.
            if (!ParseNumber(item.substr(0, colon), &mv) || !ParseNumber(item.substr(colon + 1), &ma)) {
                *error = "'" + std::string(item) + "' is not MV:MA (millivolts:milliamperes)";
                return false;
            }
            // A fixed supply: voltage in 50 mV units at bits 19..10, current in 10 mA units at 9..0.
            if (mv % 50 != 0 || mv / 50 > 0x3FF || ma % 10 != 0 || ma / 10 > 0x3FF) {
                *error = "'" + std::string(item) + "': a fixed supply takes 50 mV steps up to 51150 mV and 10 mA steps up to 10230 mA";
                return false;
            }
            // 5000:3000 gives 5000 / 50 = 100 and 3000 / 10 = 300, so (100 << 10) | 300 = 0x1912C.
            // The limit of 0x3FF on each part keeps the current from spilling into the voltage
            // bits and leaves the bits above 19 zero.
            pdos->push_back(static_cast<uint32_t>(((mv / 50) << 10) | (ma / 10)));
        }
        if (comma == text.size()) break;
    }
    // The count is checked only after every item has parsed, so a bad item is reported before an
    // overlong list.
    if (pdos->size() > 16) {
        *error = "at most 16 PDOs";
        return false;
    }
    return true;
}

// Ties a KIND word of the attach command to the simulator's partner kind.
struct PartnerKindName {
    const char* Name;
    sim::PartnerKind Kind;
};

// The names must match the choices listed in ParseAttach. A word offered there but missing here
// would be accepted and leave partner.Kind unchanged.
constexpr PartnerKindName kPartnerKinds[] = {
    {"pd-source", sim::PartnerKind::PdSource},     {"typec-source", sim::PartnerKind::TypeCSource},
    {"pd-sink", sim::PartnerKind::PdSink},         {"typec-sink", sim::PartnerKind::TypeCSink},
    {"drp", sim::PartnerKind::Drp},                {"swap-reject", sim::PartnerKind::SwapReject},
    {"swap-ignore", sim::PartnerKind::SwapIgnore}, {"many-pdos", sim::PartnerKind::ManyPdos},
    {"long-record", sim::PartnerKind::LongRecord}, {"bad-status", sim::PartnerKind::BadStatus},
};

// Decides who may take as=. The two faulty swap partners count as dual-role because they differ
// from drp only in how they answer a swap, not in the roles open to them.
bool IsDualRole(sim::PartnerKind kind) {
    return kind == sim::PartnerKind::Drp || kind == sim::PartnerKind::SwapReject || kind == sim::PartnerKind::SwapIgnore;
}

// Decides who may take pdos= and rdo-pos=. It lists the exceptions, so a new kind counts as
// offering PDOs until it is excluded here; the faulty many-pdos, long-record and bad-status kinds
// do offer them.
bool OffersPdos(sim::PartnerKind kind) {
    return kind != sim::PartnerKind::TypeCSource && kind != sim::PartnerKind::TypeCSink &&
           kind != sim::PartnerKind::PdSink;
}

// Reads the port and the kind first, because the options are then checked against the kind. There
// is no closing args.End(): the loop runs until the arguments are used up or one fails. An option
// given twice is not refused; the later value replaces the earlier one.
void ParseAttach(Args& args, Command& command) {
    sim::Partner& partner = command.Partner;
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    std::string kind = args.Choice("KIND", {"pd-source", "typec-source", "pd-sink", "typec-sink", "drp", "swap-reject",
                                            "swap-ignore", "many-pdos", "long-record", "bad-status"});
    // Without a valid kind the checks on the options below would have nothing sound to test
    // against.
    if (!args.Ok()) return;
    for (const auto& entry : kPartnerKinds) {
        if (kind == entry.Name) partner.Kind = entry.Kind;
    }
    command.Word = kind;
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("option");
        std::string key, value;
        bool contains = false;
        if (!SplitOption(token, &key, &value, &contains) || contains) {
            args.Fail("unknown option '" + token + "'");
            break;
        }
        // Kinds that offer no PDOs are refused before the list is parsed, so the message names the
        // real problem and not a detail of the list.
        if (key == "pdos") {
            std::string problem;
            if (!OffersPdos(partner.Kind)) {
                args.Fail("a " + kind + " partner offers no PDOs");
            } else if (!PdoList(value, &partner.Pdos, &problem)) {
                args.Fail("pdos: " + problem);
            }
        } else if (key == "rdo-pos") {
            if (!OffersPdos(partner.Kind)) args.Fail("a " + kind + " partner makes no contract of its own");
            // The position runs from 1 to 7. Zero is refused when written, because RdoPosition 0
            // is what the check after the loop takes as "not given".
            partner.RdoPosition = static_cast<uint8_t>(args.CheckNumber(value, "rdo-pos", 7));
            if (args.Ok() && partner.RdoPosition == 0) args.Fail("rdo-pos counts from 1");
        } else if (key == "current") {
            // The value is still examined after a wrong kind; the failure recorded here ends the
            // loop at its next test.
            if (partner.Kind != sim::PartnerKind::TypeCSource) args.Fail("current= is for a typec-source");
            if (value == "default") partner.Current = sim::TypeCCurrent::Default;
            else if (value == "1.5A") partner.Current = sim::TypeCCurrent::A1_5;
            else if (value == "3A") partner.Current = sim::TypeCCurrent::A3;
            else args.Fail("current must be default|1.5A|3A, not '" + value + "'");
        } else if (key == "data") {
            // The data role is stored as 0 for host and 1 for device.
            if (value == "host") partner.DataRole = 0;
            else if (value == "device") partner.DataRole = 1;
            else args.Fail("data must be host|device, not '" + value + "'");
        } else if (key == "as") {
            if (!IsDualRole(partner.Kind)) args.Fail("as= is for a dual-role partner (drp, swap-reject, swap-ignore)");
            // The power role is stored as 0 for sink and 1 for source, and it is the port's role,
            // not the partner's.
            if (value == "sink") partner.PowerRole = 0;
            else if (value == "source") partner.PowerRole = 1;
            else args.Fail("as must be source|sink, not '" + value + "'");
        } else {
            args.Fail("unknown option '" + key + "'");
        }
    }
    // Done after the loop because pdos= and rdo-pos= may come in either order. With four PDOs
    // rdo-pos=4 passes and rdo-pos=5 fails. Without pdos= the firmware's default list applies and
    // its length is not known here, so the position is not checked.
    if (args.Ok() && partner.RdoPosition != 0 && !partner.Pdos.empty() && partner.RdoPosition > partner.Pdos.size()) {
        args.Fail("rdo-pos " + std::to_string(partner.RdoPosition) + " is past the " +
                  std::to_string(partner.Pdos.size()) + " PDOs offered");
    }
}

// The parser for a command whose only operand is a port, which becomes the first entry of Numbers.
void ParsePort(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    args.End();
}

// "caps 0 own 5000:1500" leaves port 0 in Numbers, Own true and the one object 0x19096 in Pdos.
// The list follows the same rules as pdos= of attach.
void ParseCaps(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    command.Own = args.Choice("own|partner", {"own", "partner"}) == "own";
    std::string list = args.Word("PDOS");
    std::string problem;
    // The Ok test keeps a missing PDOS word from also being reported as an empty list.
    if (args.Ok() && !PdoList(list, &command.Pdos, &problem)) args.Fail("PDOS: " + problem);
    args.End();
}

// The four header bytes are required and the data bytes optional, all kept in one run in Bytes
// with the header first. They are not checked against each other, so a scenario can present a
// malformed record. The second loop reads to the end, so no args.End() is needed.
void ParseRecord(Args& args, Command& command) {
    for (const char* what : {"H0", "H1", "H2", "H3"}) command.Bytes.push_back(args.Byte(what));
    while (args.Ok() && !args.AtEnd()) command.Bytes.push_back(args.Byte("a data byte"));
    // The 4 is the header, which makes 68 bytes the longest record accepted. An overlong one is
    // reported after all its bytes have been read.
    if (args.Ok() && command.Bytes.size() > 4 + 64) args.Fail("at most 64 data bytes");
}

// Shared by "fw delay" and "fw message-delay", which differ only in their operation. Takes whole
// milliseconds up to one hour, so the default of 0.5 ms for the message delay cannot be written as
// an argument.
void ParseMilliseconds(Args& args, Command& command) {
    command.Numbers.push_back(args.Number("MS", 3600 * 1000));
    args.End();
}

// Takes the number of reads for "fw busy-doorbell"; 0 is accepted.
void ParseCount(Args& args, Command& command) {
    command.Numbers.push_back(args.Number("N", 0xFFFFFFFF));
    args.End();
}

// The answer is kept as its word, so whatever carries out the command must know the same three
// spellings.
void ParseSwapPolicy(Args& args, Command& command) {
    command.Word = args.Choice("the answer", {"accept", "reject", "ignore"});
    args.End();
}

// "fw pd-failed 1 on" leaves port 1 in Numbers and On true; "off" leaves On false.
void ParsePortSwitch(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    command.On = args.Choice("the switch", {"on", "off"}) == "on";
    args.End();
}

// Shared by "fw manual" and "fw port-event-hold"; unlike ParsePortSwitch it stores no port.
void ParseSwitch(Args& args, Command& command) {
    command.On = args.Choice("the switch", {"on", "off"}) == "on";
    args.End();
}

// The size of Numbers, 1 or 2, tells how many events to post. The same port may be named twice:
// "fw port-event 1 1" gives {1, 1}.
void ParsePorts(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    if (args.Ok() && !args.AtEnd()) command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    args.End();
}

// Keeps the chosen word as text in Word, like the swap policy.
void ParsePdStatusFlag(Args& args, Command& command) {
    command.Word = args.Choice("the replies", {"any", "close"});
    args.End();
}

// A command code, or none: On tells which.
void ParseCommandCode(Args& args, Command& command) {
    // "none" must be recognised before Byte, which would try to read it as a number. It adds
    // nothing to Numbers and does not touch On, so On has to be false when the parser starts.
    if (!args.AtEnd() && args.Peek() == "none") {
        args.Word("CODE");
    } else {
        command.Numbers.push_back(args.Byte("CODE"));
        // On is what separates a code of 0 from "none".
        command.On = true;
    }
}

// The code helper leaves the end of the line unchecked, since "fw late" may still have a delay to
// read; this command has no more operands and closes it here.
void ParseIgnore(Args& args, Command& command) {
    ParseCommandCode(args, command);
    args.End();
}

// "fw late 0x12 50" gives Numbers {0x12, 50} and On true, the code always before the delay. After
// "none" no delay is read, so a number written there is left to args.End().
void ParseLate(Args& args, Command& command) {
    ParseCommandCode(args, command);
    if (command.On) command.Numbers.push_back(args.Number("MS", 3600 * 1000));
    args.End();
}

}  // namespace

// Several fw entries share one parser, so a change to ParseSwitch or ParseMilliseconds affects
// each command that uses it. The table is built on the first call, and its reference stays valid
// afterwards.
const Section& PartnerCommands() {
    static const Section section =
        {"Partners and the chip's firmware (then run until idle)",
         {
             {"attach",
              "attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] [current=default|1.5A|3A] [data=host|device] "
              "[as=source|sink]",
              "Plugs a partner into the port's connector; the firmware posts a port event with the port's status "
              "alert. KIND: pd-source (a PD charger), typec-source (Type-C current only), pd-sink and typec-sink "
              "(the port sources), drp (dual-role, accepts swaps), and the faulty swap-reject (refuses every swap), "
              "swap-ignore (never answers a swap), many-pdos (more than seven PDOs), long-record (announces more "
              "data than the driver's buffers hold), bad-status (a status record of the wrong length). pdos: the "
              "offer, fixed supplies in mV:mA or raw 0x objects (default: the firmware's list); rdo-pos: the object "
              "position of the contract; current: a typec-source's advertisement; data: the port's data role after "
              "the attach; as: the port's power role with a dual-role partner.",
              "attach 1 pd-source pdos=5000:3000,9000:3000,15000:3000,20000:3000 rdo-pos=4", ParseAttach},
             {"detach", "detach PORT", "Unplugs the partner; the firmware posts a port event.", "detach 1", ParsePort},
             {"caps", "caps PORT own|partner PDOS",
              "The port's own or the partner's capabilities change (mV:mA or 0x objects); a port event follows.",
              "caps 0 own 5000:1500", ParseCaps},
             {"record", "record H0 H1 H2 H3 [DATA...]",
              "Presents a raw firmware record (four header bytes, then the data bytes) after those already queued.",
              "record 0x04 0 0 0", ParseRecord},
             {"fw port-event", "fw port-event PORT [PORT]",
              "The firmware posts a port event for the port with nothing changed (after a power-on, for example); "
              "with two ports, one for each, back to back.",
              "fw port-event 1", ParsePorts},
             {"fw delay", "fw delay MS", "The time between a command's trigger and its reply (default 1 ms).",
              "fw delay 5", ParseMilliseconds},
             {"fw message-delay", "fw message-delay MS",
              "The time the firmware takes to clear a message's length byte after the doorbell (default 0.5 ms).",
              "fw message-delay 2", ParseMilliseconds},
             {"fw busy-doorbell", "fw busy-doorbell N",
              "The message buffer's length byte stays non-zero for the next N reads.", "fw busy-doorbell 3",
              ParseCount},
             {"fw swap", "fw swap accept|reject|ignore",
              "How every partner that takes swaps answers them: accept (the default), reject (a reply carrying "
              "data), ignore (no answer).",
              "fw swap reject", ParseSwapPolicy},
             {"fw pd-failed", "fw pd-failed PORT on|off", "The PD negotiation status of the port.",
              "fw pd-failed 1 on", ParsePortSwitch},
             {"fw manual", "fw manual on|off",
              "In manual mode the firmware answers nothing by itself; only injected records are presented.",
              "fw manual on", ParseSwitch},
             {"fw port-event-hold", "fw port-event-hold on|off",
              "on (the default): a port event waits until the exchange in progress is over and the mailbox has "
              "been quiet a while; off: it is presented as soon as it happens, also between a command and its "
              "reply.",
              "fw port-event-hold off", ParseSwitch},
             {"fw pd-status-flag", "fw pd-status-flag any|close",
              "Which replies carry byte 3 bit 6 after a PD status change, until the PD status is read: close (the "
              "default) the replies to the closing command only, any whatever reply comes next.",
              "fw pd-status-flag any", ParsePdStatusFlag},
             {"fw ignore", "fw ignore CODE|none",
              "The firmware takes the commands with this code and never answers them (none: it answers every "
              "command).",
              "fw ignore 0x12", ParseIgnore},
             {"fw late", "fw late CODE MS | fw late none",
              "The firmware answers the commands with this code MS milliseconds after their trigger (none: after "
              "the reply delay); the replies to the commands after them still come in the order of the triggers.",
              "fw late 0x12 50", ParseLate},
         }};
    return section;
}

}  // namespace pdcsim::lang

namespace pdcsim {

// Gives code outside this source the same PDO syntax as attach and caps, since PdoList has
// internal linkage. The contract is the same too: the list is cleared first, and after a false
// return it may be partly filled.
bool ParsePdoList(std::string_view text, std::vector<uint32_t>* pdos, std::string* error) {
    return lang::PdoList(text, pdos, error);
}

}  // namespace pdcsim
