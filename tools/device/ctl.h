// pdcctl: the diagnostic tool for a served device. It speaks only the three private I/O
// controls of control/control.h, in the manner of the I2C bus tools: detect, get, set, dump,
// status, hold, and list for the devices in the runtime directory. A target is named by its
// slot or by its connection's 7-bit bus address.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pdcsim {

inline constexpr int kCtlOk = 0;
inline constexpr int kCtlFailed = 1;  // the device answered with a failure, or not in time
inline constexpr int kCtlUsage = 2;   // bad usage, or no device to talk to

// Runs one pdcctl command line (the arguments after the program name).
int CtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pdcsim
