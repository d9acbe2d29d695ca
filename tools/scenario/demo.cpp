/*
 * Holds the default scenario as one raw string constant and hands it out as a view. The text is
 * scenario language: commands act on the simulated world, and the expect lines after each command
 * check the events it caused. One charger is followed from start to unload, so later steps rest on
 * earlier ones: the role swap needs the contract made by the attach, and the detach needs the
 * charger still present. The line breaks and comments inside the literal belong to the text, so an
 * edit there changes the scenario itself.
 */
#include "tools/scenario/scenario.h"

namespace pdcsim {

namespace {

// The same text as scenarios/demo.txt (a test keeps the two equal).
constexpr std::string_view kDemo = R"(# The default scenario: a charger plugged into connector 1 (port 1) of a chip whose firmware is
# variant 0xAA, from the interrupt to the partner's capabilities and the contract reported to the
# connector manager; then a data-role request, the charger's removal, the chip's power-down and
# the device's orderly removal.
#
# Each expect takes the first matching event after the one the previous expect took, never one
# from before the last command that acts; the timeline shows which one it took. On real threads
# the firmware's records come from timers of its own and may show after the driver read them:
# "expect unordered" looks for one anywhere since the command began.

# Load, add and start: the device node has two connectors, 0x100 and 0x101 (group token 1,
# positions 0 and 1), eight I2C connections and one interrupt.
start
expect pnp callback=EvtPrepareHardware status=STATUS_SUCCESS
expect pnp callback=EvtDeviceD0Entry status=STATUS_SUCCESS

# The chip powers on; its firmware answers after three reads of the ready register. Bring-up
# reads the variant (0xAA) and programs the mailbox on target 3.
chip ready-after 3
power-on
expect i2c op=read reg=READY data=00
expect i2c op=read reg=VARIANT data=aa
expect i2c op=write target=3 reg=MBX_CONFIG data=01

# A PD charger offering 5 V, 9 V, 15 V and 20 V at 3 A is plugged into connector 1 and agrees
# on the 20 V offer (object position 4). The firmware posts a port event for port 1 and raises
# port 1's status alert with it.
attach 1 pd-source pdos=5000:3000,9000:3000,15000:3000,20000:3000 rdo-pos=4
expect unordered fw event=record header=04000000
# The alert register reads 0xA0 (mailbox, port 1 status) and is written back.
expect i2c op=read reg=ALERT data=a0
expect i2c op=write reg=ALERT data=a0
# Port 1's status: sinking, with fresh power figures, 20 V (200 x 100 mV) at 3 A (60 x 50 mA).
expect i2c op=read target=1 reg=STATUS data=22
expect i2c op=read target=4 reg=VOLTAGE data=c8
expect i2c op=read target=4 reg=CURRENT data=3c
# The mailbox: the header announces a port event for port 1 and is acknowledged; the
# dispatcher asks for port 1's status (GetStatus, 0x12) and triggers the command.
expect i2c op=read target=3 reg=RX_HEADER data=04000000
expect i2c op=write target=3 reg=RX_ACK data=00
expect i2c op=write target=3 reg=CMD_BUFFER data=1200020000000000
expect i2c op=write target=3 reg=CMD_TRIGGER data=01
expect fw event=command bytes=1200020000000000
# The 9-byte status record: attached, sinking, contract at object position 4, 3 A; the port is
# the device (UFP); the partner's capabilities are to be read.
expect unordered fw event=record header=00090000 data=42080b402cb1044300
expect i2c op=read target=3 reg=RX_DATA data=42080b402cb1044300
expect ucm fn=UcmConnectorTypeCAttach connector=0x101 args.CurrentAdvertisement=4
expect ucm fn=UcmConnectorPowerDirectionChanged connector=0x101 args.Success=true args.PowerRole=1
expect ucm fn=UcmConnectorChargingStateChanged connector=0x101 args.ChargingState=2
expect ucm fn=UcmConnectorDataDirectionChanged connector=0x101 args.Success=true args.DataRole=1
# The closing command, then the partner's PDO list (GetPdos from 0, then from 4: the end).
expect fw event=command bytes=0400030000000000
expect fw event=command bytes=1000820007000000
expect unordered fw event=record header=00100000 data=2c9101002cd102002cb104002c410600
expect fw event=command bytes=1000820407000000
# The list is complete: the partner's capabilities, then the PD contract with its RDO.
expect ucm fn=UcmConnectorPdPartnerSourceCaps connector=0x101 args.Pdos=0x0001912C,0x0002D12C,0x0004B12C,0x0006412C
expect ucm fn=UcmConnectorPdConnectionStateChanged connector=0x101 args.PdConnState=3 args.Rdo=0x4304B12C
expect no verifier

# The connector manager asks connector 1 to become the host (DFP): a data-role swap command,
# accepted by the charger; the zero-length reply completes it.
ucm data-role 1 dfp
expect fw event=command bytes=0900020100000000
# The callback returns once the command is out; the reply may overtake it on real threads.
expect unordered request callback=EvtConnectorSetDataRole connector=0x101 role=2 status=STATUS_SUCCESS
expect unordered fw event=record header=00000000
expect ucm fn=UcmConnectorDataDirectionChanged connector=0x101 args.Success=true args.DataRole=2

# The charger is removed: a port event, the GetStatus it asks for (not the swap's), a status
# record that shows the port detached, and the detach reported.
detach 1
expect unordered fw event=record header=04000000
expect fw event=command bytes=1200020000000000
expect unordered fw event=record header=00090000 data=000000000000000000
expect ucm fn=UcmConnectorTypeCDetach connector=0x101

# The chip powers down: both connectors are reported detached and both ports go back to
# dual-role toggling.
power-down
expect i2c op=read reg=ALERT data=01
expect ucm fn=UcmConnectorTypeCDetach connector=0x100
expect i2c op=write target=0 reg=ROLE_CONTROL data=4a
expect ucm fn=UcmConnectorTypeCDetach connector=0x101
expect i2c op=write target=1 reg=ROLE_CONTROL data=4a

# Orderly removal and unload.
stop
expect pnp callback=EvtDeviceD0Exit
expect pnp callback=EvtReleaseHardware status=STATUS_SUCCESS
expect pnp callback=EvtDriverCleanup
expect no verifier
)";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole program and
// nobody has to free it. When changing the text, keep the figures in step with each other, as
// several lines show one value in different forms. Multi-byte values appear low byte first in the
// raw data: 2c910100 in the PDO record is 0x0001912C in the report, whose low ten bits are 300 (x
// 10 mA = 3 A) and next ten bits 100 (x 50 mV = 5 V). Likewise 2cb10443 in the status record is
// the RDO 0x4304B12C, with object position 4 in its top digit.
std::string_view DemoScenario() { return kDemo; }

}  // namespace pdcsim
