// Inputs the fuzzers of fuzz/ turned up, replayed as scenarios.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/runner/runner.h"

namespace {

// A resource list whose first eight connections all lead to the chip's target 3 (the driver
// takes every connection resource for the next slot, whatever its class): the alert reads go
// to a register of target 3 that reads 0, nothing acknowledges the power-on bit, and the line
// stays asserted. The stand-in reports the storm and masks the line; the device still
// stops and unloads cleanly, with every report of the stop.
TEST(FuzzFindings, ConnectionsToOneTargetEndInAStormAndACleanStop) {
    std::ostringstream out, err;
    pdcsim::RunOptions json;
    json.Json = true;
    const int exit = pdcsim::RunText(
        "resources gpio:0x103*6 gpio:0x103*8 i2c:0x106 interrupt\nstart\npower-on\n"
        "attach 0 pd-source\nstop\n",
        "storm", json, out, err);
    EXPECT_EQ(exit, pdcsim::kExitFailed);
    EXPECT_EQ(err.str(), "storm: the verifier found 1 misuse(s)\n");
    const std::string timeline = out.str();
    EXPECT_NE(timeline.find("\"type\":\"verifier\",\"text\":\"interrupt storm on WDFINTERRUPT #16: the service "
                            "routine ran 1000 times and the line never went low\""),
              std::string::npos);
    // Every transfer went to target 3; the chip's own alert target was never read.
    EXPECT_EQ(timeline.find("\"target\":2,"), std::string::npos);
    EXPECT_NE(timeline.find("\"target\":3,"), std::string::npos);
    EXPECT_NE(timeline.find("EvtDriverCleanup"), std::string::npos);
    EXPECT_EQ(timeline.find("alive after the driver was unloaded"), std::string::npos);
}

}  // namespace
