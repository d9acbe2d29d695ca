// The scenario language: what each command parses to, the errors with their line numbers,
// and how expectations match events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control.h"
#include "tools/scenario/scenario.h"

namespace {

using pdcsim::Command;
using pdcsim::Op;
using pdcsim::ParseError;
using pdcsim::ParseScenario;

// Parses a text that is meant to succeed and hands back its last command, so a caller can put
// set-up lines in front: ParseOne("start\nucm data-role 1 dfp") returns the ucm command, not
// start.
Command ParseOne(const std::string& text) {
    ParseError error;
    auto scenario = ParseScenario(text, "test", &error);
    // EXPECT does not end the function, so a failed parse is reported with its line and message
    // and the code runs on to the next check.
    EXPECT_TRUE(scenario.has_value()) << text << " -> line " << error.Line << ": " << error.Message;
    // Guards the back() below, which is undefined on an empty list. The caller then gets a default
    // Command and its own checks fail on the contents, so tests that index into a list assert its
    // size first.
    if (!scenario || scenario->Commands.empty()) return {};
    return scenario->Commands.back();
}

// One refused scenario. Line counts from 1 and includes blank and comment lines, and Message is
// the complete text, usage part included, so rewording a usage string in the parser means changing
// its rows here.
struct ErrorCase {
    const char* Text;
    int Line;
    const char* Message;
};

// Carries no state of its own; it only binds the ErrorCase parameter, so that each row of the
// table runs and is reported as a separate test.
class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// Checks three things for a row: the parse yields no scenario, and the error holds the exact line
// and the exact message.
TEST_P(ParseErrors, StopWithLineAndMessage) {
    const ErrorCase& c = GetParam();
    ParseError error;
    EXPECT_FALSE(ParseScenario(c.Text, "test", &error).has_value());
    EXPECT_EQ(error.Line, c.Line);
    // Message is a std::string, so this compares characters and not pointers. It is a full match,
    // unlike the prefix check in ExpectValuesOfClosedSetsAreChecked.
    EXPECT_EQ(error.Message, c.Message);
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, ParseErrors,
    ::testing::Values(
        ErrorCase{"strat", 1, "unknown command 'strat' (pdcsim --help lists the commands)"},
        ErrorCase{"# comment\n\nchip lolwhat 1", 3, "unknown command 'chip lolwhat' (pdcsim --help lists the commands)"},
        ErrorCase{"ioctl", 1, "unknown command 'ioctl' (pdcsim --help lists the commands)"},
        ErrorCase{"start extra", 1, "start: unexpected argument 'extra' (usage: start)"},
        ErrorCase{"chip mode 2 1", 1, "chip mode: PORT must be 0 or 1, not '2' (usage: chip mode PORT B)"},
        ErrorCase{"chip variant 0x100", 1, "chip variant: B 0x100 is out of range 0..255 (usage: chip variant B)"},
        ErrorCase{"alert x12", 1, "alert: bad number 'x12' for B (decimal or 0x hex) (usage: alert B)"},
        ErrorCase{"alert -1", 1, "alert: bad number '-1' for B (decimal or 0x hex) (usage: alert B)"},
        ErrorCase{"chip power 0 50", 1,
                  "chip power: missing CURRENT (usage: chip power PORT VOLTAGE CURRENT)"},
        ErrorCase{"wait", 1, "wait: missing MS (usage: wait MS)"},
        ErrorCase{"bus clock 2M", 1,
                  "bus clock: the clock rate must be 100k|400k|1M, not '2M' (usage: bus clock 100k|400k|1M)"},
        ErrorCase{"bus clock", 1, "bus clock: missing the clock rate (usage: bus clock 100k|400k|1M)"},
        ErrorCase{"bus-interface maybe", 1,
                  "bus-interface: the state must be present|absent, not 'maybe' (usage: bus-interface present|absent)"},
        ErrorCase{"suspend", 1, "suspend: no device is started"},
        ErrorCase{"start\nsuspend\nsuspend", 3, "suspend: the device is already suspended"},
        ErrorCase{"start\nresume", 2, "resume: the device is not suspended"},
        ErrorCase{"start\nstart", 2, "start: the device is already started"},
        ErrorCase{"stop", 1, "stop: no device is started"},
        ErrorCase{"start\nacpi clear", 2, "acpi clear: set-up commands come before start (or after stop)"},
        ErrorCase{"start\nresources default", 2, "resources: set-up commands come before start (or after stop)"},
        ErrorCase{"fault 8 0x68 nak", 1, "fault: T 8 is out of range 0..7 (usage: fault T|* R|* nak|timeout|short [times=N] [skip=N] [at=K] | fault clear)"},
        ErrorCase{"fault 2 0x68 drop", 1, "fault: the fault must be nak|timeout|short, not 'drop' (usage: fault T|* R|* nak|timeout|short [times=N] [skip=N] [at=K] | fault clear)"},
        ErrorCase{"fault * * nak at=0", 1, "fault: at counts transfers from 1 (usage: fault T|* R|* nak|timeout|short [times=N] [skip=N] [at=K] | fault clear)"},
        ErrorCase{"fault * * nak skip=1 skip=2", 1, "fault: option 'skip' given twice (usage: fault T|* R|* nak|timeout|short [times=N] [skip=N] [at=K] | fault clear)"},
        ErrorCase{"fault * * nak every=2", 1, "fault: unknown option 'every=2' (usage: fault T|* R|* nak|timeout|short [times=N] [skip=N] [at=K] | fault clear)"},
        ErrorCase{"resources floppy", 1,
                  "resources: unknown resource 'floppy' (i2c, spi, uart, gpio, connection:CLASS:TYPE, interrupt) "
                  "(usage: resources default | none | ITEM...)"},
        ErrorCase{"resources i2c*0", 1,
                  "resources: a repeat count must be at least 1 (usage: resources default | none | ITEM...)"},
        ErrorCase{"acpi child X pld=abc", 1,
                  "acpi child: pld needs hex bytes, two digits each, not 'abc' (usage: acpi child NAME [flags=N] "
                  "[token=B] [position=B] [pld=HEX] [pld-length=N] [pld-signature=N] [pld-count=N] [pld-type=N] "
                  "[name-length=N] [no-pld] [eval-status=S])"},
        ErrorCase{"ioctl write 0 0x1A", 1,
                  "ioctl write: missing the data bytes (usage: ioctl write T R BYTES... [port=P])"},
        ErrorCase{"ioctl raw 0xA0002818 abc 7", 1,
                  "ioctl raw: INPUT-HEX must be hex bytes, two digits each, or - for none; not 'abc' (usage: ioctl "
                  "raw CODE INPUT-HEX OUTPUT-LEN)"},
        ErrorCase{"expect foo", 1,
                  "expect: unknown event kind 'foo' (pnp, i2c, ucm, request, fw, debug, trace, ioctl, verifier, step) (usage: "
                  "expect [no|unordered] KIND [key=value|key~=value]...)"},
        ErrorCase{"expect i2c register=1", 1,
                  "expect: an event of kind i2c has no key 'register' (keys: op, target, addr, reg, data, status) (usage: "
                  "expect [no|unordered] KIND [key=value|key~=value]...)"},
        ErrorCase{"expect i2c target~=3", 1,
                  "expect: ~= compares text; target takes = (usage: expect [no|unordered] KIND [key=value|key~=value]...)"},
        ErrorCase{"expect ucm args.Success=yes", 1,
                  "expect: args.Success must be true or false (usage: expect [no|unordered] KIND [key=value|key~=value]...)"},
        ErrorCase{"attach 2 pd-source", 1,
                  "attach: PORT must be 0 or 1, not '2' (usage: attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] "
                  "[current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 charger", 1,
                  "attach: KIND must be pd-source|typec-source|pd-sink|typec-sink|drp|swap-reject|swap-ignore|many-pdos|"
                  "long-record|bad-status, not 'charger' (usage: attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] "
                  "[current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 pd-source pdos=5000:3001", 1,
                  "attach: pdos: '5000:3001': a fixed supply takes 50 mV steps up to 51150 mV and 10 mA steps up to "
                  "10230 mA (usage: attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] [current=default|1.5A|3A] "
                  "[data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 pd-source pdos=5V", 1,
                  "attach: pdos: '5V' is neither MV:MA nor a 32-bit 0x object (usage: attach PORT KIND [pdos=MV:MA,...] "
                  "[rdo-pos=N] [current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 pd-source pdos=5000:3000 rdo-pos=2", 1,
                  "attach: rdo-pos 2 is past the 1 PDOs offered (usage: attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] "
                  "[current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 pd-source current=3A", 1,
                  "attach: current= is for a typec-source (usage: attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] "
                  "[current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 pd-source as=sink", 1,
                  "attach: as= is for a dual-role partner (drp, swap-reject, swap-ignore) (usage: attach PORT KIND "
                  "[pdos=MV:MA,...] [rdo-pos=N] [current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 typec-sink pdos=5000:3000", 1,
                  "attach: a typec-sink partner offers no PDOs (usage: attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] "
                  "[current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"attach 0 drp data=dfp", 1,
                  "attach: data must be host|device, not 'dfp' (usage: attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] "
                  "[current=default|1.5A|3A] [data=host|device] [as=source|sink])"},
        ErrorCase{"caps 0 mine 5000:3000", 1,
                  "caps: own|partner must be own|partner, not 'mine' (usage: caps PORT own|partner PDOS)"},
        ErrorCase{"record 4 0 0", 1, "record: missing H3 (usage: record H0 H1 H2 H3 [DATA...])"},
        ErrorCase{"fw swap maybe", 1,
                  "fw swap: the answer must be accept|reject|ignore, not 'maybe' (usage: fw swap accept|reject|ignore)"},
        ErrorCase{"fw reboot", 1, "unknown command 'fw reboot' (pdcsim --help lists the commands)"},
        ErrorCase{"fw port-event-hold maybe", 1,
                  "fw port-event-hold: the switch must be on|off, not 'maybe' (usage: fw port-event-hold on|off)"},
        ErrorCase{"fw port-event-hold", 1, "fw port-event-hold: missing the switch (usage: fw port-event-hold on|off)"},
        ErrorCase{"fw pd-status-flag some", 1,
                  "fw pd-status-flag: the replies must be any|close, not 'some' (usage: fw pd-status-flag any|close)"},
        ErrorCase{"fw ignore", 1, "fw ignore: missing CODE (usage: fw ignore CODE|none)"},
        ErrorCase{"fw ignore 0x100", 1, "fw ignore: CODE 0x100 is out of range 0..255 (usage: fw ignore CODE|none)"},
        ErrorCase{"fw ignore 0x12 5", 1, "fw ignore: unexpected argument '5' (usage: fw ignore CODE|none)"},
        ErrorCase{"fw late 0x12", 1, "fw late: missing MS (usage: fw late CODE MS | fw late none)"},
        ErrorCase{"fw late none 5", 1, "fw late: unexpected argument '5' (usage: fw late CODE MS | fw late none)"},
        ErrorCase{"fw late x 5", 1,
                  "fw late: bad number 'x' for CODE (decimal or 0x hex) (usage: fw late CODE MS | fw late none)"},
        ErrorCase{"fw late 0x12 -1", 1,
                  "fw late: bad number '-1' for MS (decimal or 0x hex) (usage: fw late CODE MS | fw late none)"},
        ErrorCase{"fw port-event", 1, "fw port-event: missing PORT (usage: fw port-event PORT [PORT])"},
        ErrorCase{"fw port-event 0 2", 1, "fw port-event: PORT must be 0 or 1, not '2' (usage: fw port-event PORT [PORT])"},
        ErrorCase{"fw port-event 0 1 0", 1, "fw port-event: unexpected argument '0' (usage: fw port-event PORT [PORT])"},
        ErrorCase{"ucm data-role 0 dfp", 1, "ucm data-role: no device is started"},
        ErrorCase{"start\nucm power-role 0 charger", 2,
                  "ucm power-role: ROLE must be sink|source or a number, not 'charger' (usage: ucm power-role PORT ROLE)"},
        ErrorCase{"start\nucm data-role 0 4", 2,
                  "ucm data-role: ROLE 4 is out of range 0..3 (the role type holds no other value) (usage: ucm data-role "
                  "PORT ROLE)"},
        ErrorCase{"ucm fail UcmConnectorTypeCAttach success", 1,
                  "ucm fail: STATUS must be a status name or a 32-bit number, not 'success' (usage: ucm fail FUNCTION "
                  "STATUS [times=N])"},
        ErrorCase{"expect debug text=\"abc", 1, "a quoted text is not closed"},
        ErrorCase{"expect debug text=\"a\\qb\"", 1,
                  "unknown escape \\q in a quoted text (use \\\\ \\\" \\r \\n \\t \\0 \\xHH)"}));

// A text without commands is a valid scenario with an empty list, which has to stay distinct from
// a failed parse, where the optional is empty.
TEST(Scenario, EmptyTextAndCommentsParseToNothing) {
    ParseError error;
    // The third text has a line of blanks and a comment behind a tab, so leading white space must
    // be skipped before a line is judged to be empty or a comment.
    for (const char* text : {"", "\n\n", "# only a comment\n   \n\t# another\n"}) {
        auto scenario = ParseScenario(text, "test", &error);
        // ASSERT and not EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(scenario.has_value()) << text;
        EXPECT_TRUE(scenario->Commands.empty());
    }
}

TEST(Scenario, CommandsKeepTheirLineAndTextWithoutTheComment) {
    ParseError error;
    auto scenario = ParseScenario("# set-up\nchip variant 0xAB   # the other firmware\n\n  start\n", "t", &error);
    ASSERT_TRUE(scenario.has_value());
    ASSERT_EQ(scenario->Commands.size(), 2u);
    EXPECT_EQ(scenario->Commands[0].Line, 2);
    // Both the comment and the three blanks before it are gone, so Text ends at the last argument.
    EXPECT_EQ(scenario->Commands[0].Text, "chip variant 0xAB");
    EXPECT_EQ(scenario->Commands[0].Kind, Op::ChipVariant);
    EXPECT_EQ(scenario->Commands[0].Numbers, (std::vector<uint64_t>{0xAB}));
    EXPECT_EQ(scenario->Commands[1].Line, 4);
    EXPECT_EQ(scenario->Commands[1].Kind, Op::Start);
}

// Covers three ways to write a value: double quotes resolve escapes, single quotes keep
// backslashes as they are, and a bare word keeps them too. The raw string literals matter here,
// since they let the backslashes reach the parser instead of being resolved by C++.
TEST(Scenario, QuotesGroupBlanksAndResolveEscapesOnlyInDoubleQuotes) {
    Command c = ParseOne(R"(expect debug text="a b\r\n\x41 # not a comment")");
    ASSERT_EQ(c.Expect.Conditions.size(), 1u);
    // The expected value is an ordinary literal, so \r and \n are one character each here, and
    // \x41 has become A. The # stays because it stands inside the quotes.
    EXPECT_EQ(c.Expect.Conditions[0].Value, "a b\r\nA # not a comment");

    // Device paths are full of backslashes, and \D or \R would be unknown escapes in double
    // quotes. The # after the closing quote starts a comment again.
    c = ParseOne(R"(expect trace text='opening \Device\RESOURCE_HUB\00' # a comment)");
    ASSERT_EQ(c.Expect.Conditions.size(), 1u);
    EXPECT_EQ(c.Expect.Conditions[0].Value, R"(opening \Device\RESOURCE_HUB\00)");

    // Unquoted, the path comes through with its leading backslash, so ACPI names need no quoting.
    c = ParseOne(R"(acpi child \_SB.I2C1.TPC0.CON2 token=3)");
    EXPECT_EQ(c.Child.Name, R"(\_SB.I2C1.TPC0.CON2)");
    EXPECT_EQ(c.Child.Token, 3);
    // An option that was not given stays an empty optional, which differs from a given 0.
    EXPECT_FALSE(c.Child.Position.has_value());
}

// Checks that each option lands in its own field and that odd values are kept as written, not
// corrected, so a scenario can describe a malformed ACPI child.
TEST(Scenario, AcpiChildOptions) {
    Command c = ParseOne("acpi child \\X flags=0 position=7 pld=0102 pld-length=16 name-length=6 eval-status=0xC0000034");
    EXPECT_EQ(c.Kind, Op::AcpiChild);
    // name-length=6 stretches the two characters of \X to six: the backslash and five X.
    EXPECT_EQ(c.Child.Name, "\\XXXXX");
    EXPECT_EQ(c.Child.Flags, 0u);
    EXPECT_EQ(c.Child.Position, 7);
    EXPECT_EQ(c.Child.Pld, (std::vector<uint8_t>{0x01, 0x02}));
    // The stated length is independent of the data: pld=0102 gives two bytes, yet 16 is stored
    // without complaint.
    EXPECT_EQ(c.Child.PldLength, 16);
    // The literal 0xC0000034 is unsigned while NTSTATUS is a signed 32-bit type, so the cast keeps
    // the comparison between equal types.
    EXPECT_EQ(c.Child.EvalStatus, static_cast<NTSTATUS>(0xC0000034));
    EXPECT_FALSE(c.Child.PldSignature.has_value());
    EXPECT_FALSE(c.Child.PldCount.has_value());
    EXPECT_FALSE(c.Child.PldType.has_value());
    c = ParseOne("acpi child \\Z pld-signature=0x426F6542 pld-count=0 pld-type=3");
    EXPECT_EQ(c.Child.PldSignature, 0x426F6542u);
    // The given 0 must arrive as a value. In the command above, without pld-count, the same field
    // has no value at all.
    EXPECT_EQ(c.Child.PldCount, 0u);
    EXPECT_EQ(c.Child.PldType, 3);
    EXPECT_EQ(ParseOne("acpi child \\Z pld-count=0x1").Child.PldCount, 1u);
    EXPECT_TRUE(ParseOne("acpi child \\Y no-pld").Child.NoPld);
    // Commands whose argument is one of a few keywords keep it as text in Word.
    EXPECT_EQ(ParseOne("acpi clear all").Word, "all");
    EXPECT_EQ(ParseOne("acpi answer needed-zero").Word, "needed-zero");
    c = ParseOne("acpi raw-answer 41656947 status=0x80000005");
    // The hex string is split into pairs of digits in the order written: 41 65 69 47.
    EXPECT_EQ(c.Bytes, (std::vector<uint8_t>{0x41, 0x65, 0x69, 0x47}));
    // The status goes into the 64-bit Numbers without sign extension, so it is 0x80000005 and not
    // 0xFFFFFFFF80000005.
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{0x80000005}));
}

// The list is expanded in the order written, and the indexes below follow from it: gpio is 0,
// i2c*7 fills 1 to 7, spi is 8, uart=2 fills 9 and 10, the connection is 11, i2c:0x200 is 12 and
// the interrupt 13. That makes 1 + 7 + 1 + 2 + 1 + 1 + 1 = 14 entries.
TEST(Scenario, ResourceLists) {
    Command c = ParseOne("resources gpio i2c*7 spi uart=2 connection:5:9:0x77 i2c:0x200 interrupt:0x41");
    // Must stop the test on a mismatch, since the lines below index up to 13.
    ASSERT_EQ(c.Resources.size(), 14u);
    EXPECT_EQ(c.Resources[0].Class, CM_RESOURCE_CONNECTION_CLASS_GPIO);
    for (size_t i = 1; i <= 7; ++i) {
        EXPECT_EQ(c.Resources[i].Class, CM_RESOURCE_CONNECTION_CLASS_SERIAL);
        EXPECT_EQ(c.Resources[i].Type, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C);
        // No id was written for these, so the field stays empty. Compare entry 12, where i2c:0x200
        // sets it.
        EXPECT_FALSE(c.Resources[i].Id.has_value());
    }
    EXPECT_EQ(c.Resources[8].Type, CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI);
    EXPECT_EQ(c.Resources[9].Type, CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART);
    EXPECT_EQ(c.Resources[10].Type, CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART);
    // connection:CLASS:TYPE:ID takes plain numbers, so a scenario can hand out classes and types
    // that have no name in the language.
    EXPECT_EQ(c.Resources[11].Class, 5);
    EXPECT_EQ(c.Resources[11].Type, 9);
    EXPECT_EQ(c.Resources[11].Id, 0x77u);
    EXPECT_EQ(c.Resources[12].Id, 0x200u);
    EXPECT_TRUE(c.Resources[13].Interrupt);
    EXPECT_EQ(c.Resources[13].Vector, 0x41u);
    // "default" and "none" are told apart by this flag and not by the list: "none" leaves the flag
    // false and the list empty, which is a request for no resources.
    EXPECT_TRUE(ParseOne("resources default").DefaultResources);
    c = ParseOne("resources none");
    EXPECT_FALSE(c.DefaultResources);
    EXPECT_TRUE(c.Resources.empty());
}

// Fixes the wildcard values and the defaults of a rule. Options may come in a different order than
// the usage shows, as in skip=2 times=3.
TEST(Scenario, FaultRules) {
    Command c = ParseOne("fault * * timeout times=0");
    EXPECT_EQ(c.Kind, Op::Fault);
    // The star is stored as -1, which cannot clash with a real target (0 to 7) or with a register
    // byte.
    EXPECT_EQ(c.Fault.Target, -1);
    EXPECT_EQ(c.Fault.Register, -1);
    EXPECT_EQ(c.Fault.Kind, sim::FaultKind::Timeout);
    // An explicit times=0 must survive as 0 and not fall back to the default, which is 1 as the
    // next rule shows.
    EXPECT_EQ(c.Fault.Times, 0u);
    c = ParseOne("fault 3 0xF3 short");
    EXPECT_EQ(c.Fault.Target, 3);
    EXPECT_EQ(c.Fault.Register, 0xF3);
    EXPECT_EQ(c.Fault.Kind, sim::FaultKind::Short);
    EXPECT_EQ(c.Fault.Times, 1u);
    EXPECT_EQ(c.Fault.Skip, 0u);
    // 0 stands for "no at= given". It is free for that because at counts transfers from 1 and the
    // parser refuses at=0.
    EXPECT_EQ(c.Fault.At, 0u);
    c = ParseOne("fault 2 0x68 nak skip=2 times=3");
    EXPECT_EQ(c.Fault.Skip, 2u);
    EXPECT_EQ(c.Fault.Times, 3u);
    c = ParseOne("fault * * short at=17");
    EXPECT_EQ(c.Fault.At, 17u);
    EXPECT_EQ(c.Fault.Target, -1);
    // Giving at= leaves the default of times alone, so both values are set here.
    EXPECT_EQ(c.Fault.Times, 1u);
    EXPECT_EQ(ParseOne("fault clear").Kind, Op::FaultClear);
}

// Checks the partner description, in particular how MV:MA pairs are packed and which value a role
// word gets.
TEST(Scenario, AttachTakesThePartnerAndItsOptions) {
    Command c = ParseOne("attach 1 pd-source pdos=5000:3000,9000:3000,0x0004B12C rdo-pos=3 data=device");
    EXPECT_EQ(c.Kind, Op::Attach);
    // The port goes into Numbers, while what is plugged into it goes into Partner.
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{1}));
    EXPECT_EQ(c.Partner.Kind, sim::PartnerKind::PdSource);
    // A pair packs the voltage in 50 mV steps from bit 10 up and the current in 10 mA steps below
    // it. For 5000:3000 that is 100 << 10 = 0x19000 plus 300 = 0x12C, so 0x1912C; 9000:3000 gives
    // 180 << 10 = 0x2D000, so 0x2D12C. Ten bits each explain the limits in the error table, 1023 *
    // 50 = 51150 mV and 1023 * 10 = 10230 mA. A 0x number is taken as a finished object, and both
    // forms may be mixed.
    EXPECT_EQ(c.Partner.Pdos, (std::vector<uint32_t>{0x0001912C, 0x0002D12C, 0x0004B12C}));
    // The position counts from 1, so 3 is the last of the three objects; 4 would be refused as
    // past the PDOs offered.
    EXPECT_EQ(c.Partner.RdoPosition, 3);
    // device is 1 and host is 0, as the drp case below shows.
    EXPECT_EQ(c.Partner.DataRole, 1);
    // Without as= the power role is left open, and it must not read as 0, because 0 means sink.
    EXPECT_FALSE(c.Partner.PowerRole.has_value());

    c = ParseOne("attach 0 typec-source current=1.5A");
    EXPECT_EQ(c.Partner.Kind, sim::PartnerKind::TypeCSource);
    EXPECT_EQ(c.Partner.Current, sim::TypeCCurrent::A1_5);
    EXPECT_TRUE(c.Partner.Pdos.empty());
    // 0 means that no rdo-pos was given, since real positions start at 1.
    EXPECT_EQ(c.Partner.RdoPosition, 0);
    EXPECT_EQ(ParseOne("attach 0 typec-source current=3A").Partner.Current, sim::TypeCCurrent::A3);
    EXPECT_EQ(ParseOne("attach 0 typec-source current=default").Partner.Current, sim::TypeCCurrent::Default);

    c = ParseOne("attach 0 drp as=source data=host");
    EXPECT_EQ(c.Partner.Kind, sim::PartnerKind::Drp);
    // source is 1 and sink is 0. These are the partner's own numbers and differ from the UCM role
    // values used by the ucm commands.
    EXPECT_EQ(c.Partner.PowerRole, 1);
    EXPECT_EQ(c.Partner.DataRole, 0);
    EXPECT_EQ(ParseOne("attach 0 swap-ignore as=sink").Partner.PowerRole, 0);

    // The names not yet covered above. Together with pd-source, typec-source and drp they make up
    // the ten kinds listed in the error message for an unknown KIND, so a new kind belongs in both
    // places.
    const std::pair<const char*, sim::PartnerKind> kinds[] = {
        {"pd-sink", sim::PartnerKind::PdSink},         {"typec-sink", sim::PartnerKind::TypeCSink},
        {"swap-reject", sim::PartnerKind::SwapReject}, {"swap-ignore", sim::PartnerKind::SwapIgnore},
        {"many-pdos", sim::PartnerKind::ManyPdos},     {"long-record", sim::PartnerKind::LongRecord},
        {"bad-status", sim::PartnerKind::BadStatus},
    };
    for (const auto& [name, kind] : kinds) EXPECT_EQ(ParseOne(std::string("attach 1 ") + name).Partner.Kind, kind) << name;
}

// Shows which field of Command each group of commands fills: ports, times and codes go into
// Numbers, on and off into On, keywords into Word, and byte lists into Bytes.
TEST(Scenario, FirmwareAndConnectorManagerCommands) {
    Command c = ParseOne("detach 1");
    EXPECT_EQ(c.Kind, Op::Detach);
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{1}));

    c = ParseOne("caps 0 own 5000:900,9000:500");
    EXPECT_EQ(c.Kind, Op::Caps);
    EXPECT_TRUE(c.Own);
    // The packing is the same as for attach: 5000:900 is 0x19000 + 90 (0x5A), and 9000:500 is
    // 0x2D000 + 50 (0x32).
    EXPECT_EQ(c.Pdos, (std::vector<uint32_t>{0x0001905A, 0x0002D032}));
    EXPECT_FALSE(ParseOne("caps 1 partner 0x1234").Own);

    c = ParseOne("record 0x04 0 0 0");
    EXPECT_EQ(c.Kind, Op::Record);
    // The four header bytes and the data share one vector, header first. The data is optional, and
    // leaving out a header byte is an error.
    EXPECT_EQ(c.Bytes, (std::vector<uint8_t>{0x04, 0, 0, 0}));
    EXPECT_EQ(ParseOne("record 0 3 0 0 1 2 0xFF").Bytes, (std::vector<uint8_t>{0, 3, 0, 0, 1, 2, 0xFF}));

    EXPECT_EQ(ParseOne("fw delay 5").Numbers, (std::vector<uint64_t>{5}));
    EXPECT_EQ(ParseOne("fw delay 5").Kind, Op::FwDelay);
    EXPECT_EQ(ParseOne("fw message-delay 2").Kind, Op::FwMessageDelay);
    EXPECT_EQ(ParseOne("fw busy-doorbell 3").Numbers, (std::vector<uint64_t>{3}));
    EXPECT_EQ(ParseOne("fw swap ignore").Word, "ignore");
    c = ParseOne("fw pd-failed 1 on");
    EXPECT_EQ(c.Kind, Op::FwPdFailed);
    // The port and the switch are kept apart: 1 is the port, and "on" goes to On.
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{1}));
    EXPECT_TRUE(c.On);
    EXPECT_FALSE(ParseOne("fw manual off").On);
    EXPECT_EQ(ParseOne("fw port-event 0").Kind, Op::FwPortEvent);
    // One or two ports are accepted and kept in the order given; a third argument is refused.
    EXPECT_EQ(ParseOne("fw port-event 0 1").Numbers, (std::vector<uint64_t>{0, 1}));
    EXPECT_FALSE(ParseOne("fw port-event-hold off").On);
    EXPECT_EQ(ParseOne("fw port-event-hold on").Kind, Op::FwPortEventHold);
    EXPECT_TRUE(ParseOne("fw port-event-hold on").On);
    EXPECT_EQ(ParseOne("fw pd-status-flag any").Word, "any");
    EXPECT_EQ(ParseOne("fw pd-status-flag close").Kind, Op::FwPdStatusFlag);
    c = ParseOne("fw ignore 0x12");
    EXPECT_EQ(c.Kind, Op::FwIgnore);
    // On tells a code from "none". Without it, "fw ignore none" could be taken for a command about
    // some code.
    EXPECT_TRUE(c.On);
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{0x12}));
    EXPECT_FALSE(ParseOne("fw ignore none").On);
    c = ParseOne("fw late 0x04 300");
    EXPECT_EQ(c.Kind, Op::FwLate);
    EXPECT_TRUE(c.On);
    // The code comes first and the milliseconds second, and code that reads Numbers depends on
    // that order.
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{0x04, 300}));
    EXPECT_FALSE(ParseOne("fw late none").On);

    // The start line is needed because the parser refuses the role commands while no device is
    // started. ParseOne skips over it by returning the last command.
    c = ParseOne("start\nucm data-role 1 dfp");
    EXPECT_EQ(c.Kind, Op::UcmDataRole);
    // Role words are stored as the values of the UCM enumerations, so the runner needs no table of
    // its own to tell dfp from ufp.
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{1, UcmTypeCDataRoleDfp}));
    EXPECT_EQ(ParseOne("start\nucm data-role 0 ufp").Numbers, (std::vector<uint64_t>{0, UcmTypeCDataRoleUfp}));
    EXPECT_EQ(ParseOne("start\nucm power-role 0 source").Numbers, (std::vector<uint64_t>{0, UcmPowerRoleSource}));
    EXPECT_EQ(ParseOne("start\nucm power-role 0 sink").Numbers, (std::vector<uint64_t>{0, UcmPowerRoleSink}));
    // A plain number is accepted next to the words, so a scenario can ask for a role that has no
    // word here. The range ends at 3; the error table refuses 4.
    EXPECT_EQ(ParseOne("start\nucm power-role 1 3").Numbers, (std::vector<uint64_t>{1, 3}));

    // Unlike the role commands this one parses without a start, so a failure can be set up before
    // the device comes up.
    c = ParseOne("ucm fail UcmConnectorTypeCAttach STATUS_INSUFFICIENT_RESOURCES times=0");
    EXPECT_EQ(c.Kind, Op::UcmFail);
    EXPECT_EQ(c.Word, "UcmConnectorTypeCAttach");
    // A status name is resolved to its number while parsing. Numbers then holds the status and the
    // repeat count, here with an explicit 0.
    EXPECT_EQ(c.Numbers, (std::vector<uint64_t>{0xC000009A, 0}));
    // Without times= the count is 1, and a numeric status is taken as it stands.
    EXPECT_EQ(ParseOne("ucm fail UcmConnectorPdSourceCaps 0xC0000001").Numbers, (std::vector<uint64_t>{0xC0000001, 1}));
}

// Returns the first six input bytes: five of header (port, target, register, and the length as two
// bytes, low byte first) and the first data byte. The input must hold at least six bytes, or the
// range runs past its end.
std::vector<uint8_t> RecordHead(const Command& c) {
    return std::vector<uint8_t>(c.Ioctl.Input.begin(), c.Ioctl.Input.begin() + 6);
}

// Checks the bytes the ioctl shorthands build. They have to agree with the driver's record layout,
// so a change to REGISTER_ACCESS_RECORD shows up here first.
TEST(Scenario, IoctlRecords) {
    Command c = ParseOne("ioctl read 3 0xC4 4");
    EXPECT_EQ(c.Ioctl.Code, static_cast<ULONG>(IOCTL_REGISTER_READ));
    ASSERT_EQ(c.Ioctl.Input.size(), sizeof(REGISTER_ACCESS_RECORD));
    // Without port= the first byte is 0. The length is 4, and a read carries no data, so the sixth
    // byte is 0.
    EXPECT_EQ(RecordHead(c), (std::vector<uint8_t>{0x00, 0x03, 0xC4, 0x04, 0x00, 0x00}));
    // A read gets a whole record back, so the output buffer is as long as the input. The write
    // below expects no output and passes 0.
    EXPECT_EQ(c.Ioctl.OutputLength, sizeof(REGISTER_ACCESS_RECORD));
    EXPECT_FALSE(c.Ioctl.AsUser);

    c = ParseOne("ioctl write 0 0x1A 0x4A 7 port=1");
    EXPECT_EQ(c.Ioctl.Code, static_cast<ULONG>(IOCTL_REGISTER_WRITE));
    // port=1 shows up in the first byte although it is written last. The length 2 is counted from
    // the data bytes given, 0x4A and 7, and is not typed by the user.
    EXPECT_EQ(RecordHead(c), (std::vector<uint8_t>{0x01, 0x00, 0x1A, 0x02, 0x00, 0x4A}));
    EXPECT_EQ(c.Ioctl.Input[6], 7);
    EXPECT_EQ(c.Ioctl.OutputLength, 0u);

    c = ParseOne("ioctl read 2 0x95 300");
    // A length above 255 proves the byte order: 300 is 0x012C, stored as 2C 01.
    EXPECT_EQ(RecordHead(c), (std::vector<uint8_t>{0x00, 0x02, 0x95, 0x2C, 0x01, 0x00}));

    // as-user is a prefix that sets a flag and leaves the record itself unchanged.
    c = ParseOne("ioctl as-user hold on");
    EXPECT_TRUE(c.Ioctl.AsUser);
    // hold is shorthand for a one-byte record to DEBUG_TARGET, register 1; the sixth byte is the
    // switch value, which the next line picks out with [5].
    EXPECT_EQ(RecordHead(c), (std::vector<uint8_t>{0x00, DEBUG_TARGET, 0x01, 0x01, 0x00, DEBUG_SWITCH_ON}));
    EXPECT_EQ(RecordHead(ParseOne("ioctl hold off"))[5], DEBUG_SWITCH_OFF);

    c = ParseOne("ioctl status 1");
    EXPECT_EQ(c.Ioctl.Code, static_cast<ULONG>(IOCTL_PORT_STATUS));
    // The status request is not a register record: its input is one byte, the port.
    EXPECT_EQ(c.Ioctl.Input, (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(c.Ioctl.OutputLength, sizeof(PORT_STATUS_RECORD));

    // raw passes the code, the input and the output length through unchecked against the known
    // requests. The dash stands for empty input, since a missing argument would be an error.
    c = ParseOne("ioctl raw 0x12345678 - 9");
    EXPECT_EQ(c.Ioctl.Code, 0x12345678u);
    EXPECT_TRUE(c.Ioctl.Input.empty());
    EXPECT_EQ(c.Ioctl.OutputLength, 9u);
    EXPECT_EQ(ParseOne("ioctl as-user raw 0xA0002818 00ff 7").Ioctl.Input, (std::vector<uint8_t>{0x00, 0xFF}));
}

// Every example of the reference is a command that parses, where the device's order allows it.
TEST(Scenario, EveryExampleOfTheReferenceParses) {
    // The examples come from the parser's own command reference, so a command added there is
    // tested here without a new row.
    const std::vector<pdcsim::CommandDoc> docs = pdcsim::CommandDocs();
    ASSERT_FALSE(docs.empty());
    for (const pdcsim::CommandDoc& doc : docs) {
        bool parsed = false;
        std::string problems;
        // An example may be legal in just one device state: set-up commands need no device,
        // suspend needs a running one and resume a suspended one. The three prefixes try these
        // states in turn, and one success is enough.
        for (const char* before : {"", "start\n", "start\nsuspend\n"}) {
            ParseError error;
            if (ParseScenario(before + doc.Example + "\n", "example", &error)) {
                parsed = true;
                break;
            }
            // Keeps the message from each attempt, because the first one may just say that no
            // device is started while the useful one comes from a later prefix.
            problems += error.Message + "; ";
        }
        EXPECT_TRUE(parsed) << doc.Example << ": " << problems;
    }
}

// expect takes what the timeline prints: status names, register names; a value outside a
// closed set could never match and is refused with the set.
TEST(Scenario, ExpectValuesOfClosedSetsAreChecked) {
    // A text that must be refused and the beginning of its message. The messages go on with long
    // lists of names, which are left out so that the table does not change with each new name.
    struct Refused {
        const char* Text;
        const char* Message;
    };
    for (const Refused& c : {
             Refused{"expect i2c op=reed", "expect: unknown op 'reed' (read, write)"},
             Refused{"expect ucm fn=UcmConnectorTypeCAtach", "expect: unknown fn 'UcmConnectorTypeCAtach' (UcmConnectorTypeCAttach, "},
             Refused{"expect pnp callback=EvtPrepareHardwre", "expect: unknown callback 'EvtPrepareHardwre' (DriverEntry, "},
             Refused{"expect pnp callback~=Hardwre", "expect: no callback 'Hardwre' contains it (DriverEntry, "},
             Refused{"expect i2c status=STATUS_SUCESS",
                     "expect: 'STATUS_SUCESS' for status is neither a number nor a status name such as STATUS_SUCCESS"},
             Refused{"expect ucm status=success",
                     "expect: 'success' for status is neither a number nor a status name such as STATUS_SUCCESS"},
             Refused{"expect i2c reg=ALERTS", "expect: 'ALERTS' for reg is neither a number nor a register name (ROLE_CONTROL, "},
             Refused{"expect i2c reg~=ALERT", "expect: ~= compares text; reg takes ="},
             Refused{"expect fw event=recrod", "expect: unknown event 'recrod' (command, record, message)"},
             Refused{"expect request callback=EvtConnectorSetRole",
                     "expect: unknown callback 'EvtConnectorSetRole' (EvtConnectorSetDataRole, EvtConnectorSetPowerRole)"},
             Refused{"ucm fail UcmConnectorTypeCAtach 0", "ucm fail: unknown FUNCTION 'UcmConnectorTypeCAtach' (UcmInitializeDevice, "},
         }) {
        ParseError error;
        EXPECT_FALSE(ParseScenario(c.Text, "test", &error).has_value()) << c.Text;
        // rfind with position 0 looks for a match at the very start and nowhere else, so this is a
        // prefix test; a mismatch gives npos.
        EXPECT_EQ(error.Message.rfind(c.Message, 0), 0u) << c.Text << " -> " << error.Message;
    }
    // The counterpart of the refused list: correct names, numbers in place of names, and parts of
    // names after ~=. For instance callback~=Hardware passes because a known callback contains it,
    // while ~=Hardwre above is in none.
    for (const char* accepted : {"expect i2c op=write", "expect ucm fn~=PdConnection", "expect pnp callback~=Hardware",
                                 "expect ioctl status=STATUS_INVALID_PARAMETER", "expect i2c reg=CMD_TRIGGER",
                                 "expect i2c reg=0x68", "expect pnp callback=EvtIoStop",
                                 "expect fw event=message port=1 msgtype=1 data=01 checksum_ok=true",
                                 "expect request callback=EvtConnectorSetPowerRole connector=0x101 role=3 "
                                 "status=STATUS_INVALID_PARAMETER"}) {
        // The returned command is not needed, because ParseOne itself reports a text that fails to
        // parse.
        ParseOne(accepted);
    }
}

// ---- Matching ----

pdcsim::Event I2c(uint8_t target, bool read, uint8_t reg, std::vector<uint8_t> data, NTSTATUS status = STATUS_SUCCESS) {
    sim::Transfer t;
    t.Target = target;
    t.Read = read;
    t.Register = reg;
    t.Data = std::move(data);
    t.Status = status;
    // The bus address is looked up by target, so the target must be a valid index into the default
    // address table.
    return pdcsim::TransferEvent(t, sim::kDefaultBusAddresses[t.Target]);
}

// A report with a list argument, for comparing Pdos as a whole and by element. The id 0x101 is
// 257, which one row writes in decimal to show that ids are compared by value.
pdcsim::Event Caps() {
    platform::ucm::Report r;
    r.ConnectorId = 0x101;
    r.Function = "UcmConnectorPdPartnerSourceCaps";
    r.Pdos = {0x0001912C, 0x0002D12C};
    return pdcsim::ReportEvent(r);
}

// A report with single values and no partner, so that a condition on args.Partner meets an event
// that lacks the field.
pdcsim::Event Role() {
    platform::ucm::Report r;
    r.ConnectorId = 0x100;
    r.Function = "UcmConnectorPowerDirectionChanged";
    r.Success = true;
    r.Role = UcmPowerRoleSource;
    return pdcsim::ReportEvent(r);
}

pdcsim::Event Debug(const char* text) {
    platform::debug::Text t;
    t.Text = text;
    return pdcsim::DebugEvent(t);
}

// EventIndex is a position in the events list of ComparesByKind. Add new events at the end of that
// list, or the rows here will point at the wrong ones.
struct MatchCase {
    const char* Expect;
    int EventIndex;
    bool Matches;
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

// Runs one expect line through the real parser and matches it against one event, so the text form
// and the comparison are tested together.
TEST_P(Matching, ComparesByKind) {
    // Events 0 and 5 belong together: different targets and register numbers, 0xC4 and 0x04, that
    // carry the same register name. Event 1 is a failed transfer with no data.
    const std::vector<pdcsim::Event> events = {
        I2c(3, true, 0xC4, {0x04, 0x00, 0xAB, 0x00}),
        I2c(2, true, 0x68, {}, STATUS_NO_SUCH_DEVICE),
        Caps(),
        Role(),
        Debug("port=0, power down.\r\n"),
        I2c(7, true, 0x04, {0x04, 0x00, 0x00, 0x00}),
    };
    const MatchCase& c = GetParam();
    Command command = ParseOne(c.Expect);
    // Stops here if the text did not parse to an expect, as the match result would then say
    // nothing.
    ASSERT_EQ(command.Kind, Op::Expect);
    EXPECT_EQ(pdcsim::Matches(command.Expect, events[static_cast<size_t>(c.EventIndex)]), c.Matches) << c.Expect;
}

// In event 0 the data prints as 0400ab00. The digits "0a" do occur in it, at the fourth and fifth
// digit, but they straddle the bytes 00 and ab, so data~=0a must fail while data~=ab00 matches two
// whole bytes. An empty "data=" is a real condition and matches event 1. A register name is
// resolved with the event's target, so RX_HEADER fits events 0 and 5, whereas the number 0xC4 fits
// event 0 and not 5. For a list, = wants every element and ~= wants one.
INSTANTIATE_TEST_SUITE_P(
    Scenario, Matching,
    ::testing::Values(
        MatchCase{"expect i2c", 0, true}, MatchCase{"expect ucm", 0, false},
        MatchCase{"expect i2c op=read target=3 reg=0xC4 data=0400ab00 status=0", 0, true},
        MatchCase{"expect i2c reg=196", 0, true},                 // numbers by value
        MatchCase{"expect i2c data=0400AB00", 0, true},           // bytes without case
        MatchCase{"expect i2c data~=ab00", 0, true},              // a run of bytes
        MatchCase{"expect i2c data~=0a", 0, false},               // not on a byte boundary
        MatchCase{"expect i2c data=0400ab", 0, false},            // the whole value
        MatchCase{"expect i2c target=2", 0, false},
        MatchCase{"expect i2c status=0xC000000E data=", 1, true}, MatchCase{"expect i2c status=0", 1, false},
        MatchCase{"expect ucm connector=257 args.Pdos=0x0001912C,0x0002D12C", 2, true},
        MatchCase{"expect ucm args.Pdos=0x0001912C", 2, false}, MatchCase{"expect ucm args.Pdos~=0x0002D12C", 2, true},
        MatchCase{"expect ucm args.Pdos~=5", 2, false},
        MatchCase{"expect ucm fn=UcmConnectorPowerDirectionChanged args.Success=true args.PowerRole=2", 3, true},
        MatchCase{"expect ucm args.Success=false", 3, false},
        MatchCase{"expect ucm args.Partner=1", 3, false},         // a field the event does not carry
        MatchCase{R"(expect debug text="port=0, power down.\r\n")", 4, true},
        MatchCase{"expect debug text=\"port=0, power down.\"", 4, false},
        MatchCase{"expect debug text~=\"power down\"", 4, true},
        MatchCase{"expect no debug", 4, true},  // the kind matches; "no" is the runner's business
        // Status names and register names, as the timeline prints them.
        MatchCase{"expect i2c status=STATUS_SUCCESS", 0, true}, MatchCase{"expect i2c status=STATUS_SUCCESS", 1, false},
        MatchCase{"expect i2c status=STATUS_NO_SUCH_DEVICE", 1, true},
        MatchCase{"expect i2c reg=RX_HEADER", 0, true},           // target 3, 0xC4 (variant 0xAA)
        MatchCase{"expect i2c reg=RX_HEADER", 5, true},           // target 7, 0x04 (variant 0xAB)
        MatchCase{"expect i2c reg=RX_HEADER", 1, false}, MatchCase{"expect i2c reg=ALERT", 1, true},
        MatchCase{"expect i2c reg=0xC4", 5, false}, MatchCase{"expect i2c op=read target=7 reg=RX_HEADER", 5, true},
        MatchCase{"expect ucm status=STATUS_SUCCESS fn=UcmConnectorPowerDirectionChanged", 3, true}));  // the kind matches; "no" is the runner's business

}  // namespace
