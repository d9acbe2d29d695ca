// pdcctl: the diagnostic tool for a device served by `pdcsim serve`.
#include <iostream>
#include <string>
#include <vector>

#include "tools/device/ctl.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return pdcsim::CtlMain(args, std::cout, std::cerr);
}
