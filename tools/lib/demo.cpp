/*
 * Holds a complete scenario script as one constant and hands it out as a view. The script
 * alternates commands that drive the simulated device with expect lines for the events they should
 * cause, so the two must be changed together: the power command's 50 and 30 return as data=32 and
 * data=1e, the same numbers in hex. The literal is raw, so the \r\n and double backslashes in the
 * expect lines stay as typed characters for whoever reads the script. A closing parenthesis
 * directly followed by a double quote would end the literal early.
 */
#include "tools/lib/scenario.h"

namespace pdcsim {

namespace {

// The same text as scenarios/demo.txt (a test keeps the two equal).
constexpr std::string_view kDemo = R"(# The default scenario: the driver loads and starts a device with two connectors, the chip
# powers on and is brought up, port 0 reports a status change, a tool asks for port 0's status
# through the private interface, the chip powers down and the device is removed.
#
# Each expect takes the first matching event after the one the previous expect took.

# Load, add and start. The default ACPI namespace has the device node and two connectors whose
# _PLD carry group token 1 and positions 0 and 1; the default resources are eight I2C
# connections and one interrupt.
start
expect pnp callback=DriverEntry status=0
expect pnp callback=EvtDeviceAdd status=0
expect debug text="Found connector \\_SB.I2C1.TPC0.CON0 with ID 0x100\r\n"
expect debug text="Found connector \\_SB.I2C1.TPC0.CON1 with ID 0x101\r\n"
expect debug text="Port count = 2\r\n"
expect pnp callback=EvtPrepareHardware status=0
expect pnp callback=EvtDeviceD0Entry status=0
expect pnp callback=EvtDeviceSelfManagedIoInit status=0
# 100 ms after D0 entry the work item looks at the alert register once: nothing pending.
expect i2c op=read target=2 reg=0x68 data=00

# The chip powers on; its firmware answers after three reads of the ready register. Bring-up
# reads the variant (0xAA), programs the mailbox configuration on target 3 and reads the
# mode byte of both ports.
chip ready-after 3
power-on
expect i2c op=write target=2 reg=0x68 data=02
expect debug text="port=0,power on.\r\n"
expect i2c op=read target=0 reg=0xF9 data=ff
expect i2c op=read target=0 reg=0xF9 data=00
expect i2c op=read target=2 reg=0x95 data=aa
expect i2c op=write target=3 reg=0xD0 data=02
expect i2c op=write target=3 reg=0xC1 data=01
expect i2c op=read target=0 reg=0xFD data=04
expect i2c op=read target=1 reg=0xFD data=04

# Port 0 now sinks and has fresh power figures: 5 V (50) at 3 A (30).
chip power 0 50 30
chip status 0 0x22
alert 0x10
expect i2c op=read target=0 reg=0xDE data=22
expect i2c op=read target=3 reg=0xF3 data=32
expect i2c op=read target=3 reg=0xF5 data=1e

# A tool asks for port 0's status through the private interface (as an administrator): the
# port is not attached, so the record is all zero after the port index.
ioctl status 0
expect ioctl code=0xA0002818 status=0 information=7 output=00000000000000

# The chip powers down with no port active: both connectors are reported detached and both
# ports go back to dual-role toggling.
power-down
expect debug text="port=0, power down.\r\n"
expect ucm fn=UcmConnectorTypeCDetach connector=0x100 status=0
expect i2c op=write target=0 reg=0x1A data=4a
expect ucm fn=UcmConnectorTypeCDetach connector=0x101 status=0
expect i2c op=write target=1 reg=0x1A data=4a

# Orderly removal and unload.
stop
expect pnp callback=EvtDeviceD0Exit
expect pnp callback=EvtReleaseHardware status=0
expect pnp callback=EvtDeviceSelfManagedIoCleanup
expect pnp callback=EvtDriverCleanup
expect no verifier
)";

}  // namespace

// The view refers to a string literal with static lifetime, so callers may keep it without
// copying. The text starts directly with the first # and ends with a line break after the last
// expect, because the literal opens and closes exactly there; an exact comparison with another
// copy has to include that final line break.
std::string_view DemoScenario() { return kDemo; }

}  // namespace pdcsim
