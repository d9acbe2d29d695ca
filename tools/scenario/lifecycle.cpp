// The device's lifecycle: start, stop, suspend, resume and the query to stop.
#include "tools/scenario/forms.h"

namespace pdcsim::lang {

// These commands take no operands and share ParseNothing, so the parser cannot tell them apart;
// only the operation paired with each form does. The table is built on the first call and its
// reference stays valid afterwards.
const Section& LifecycleCommands() {
    static const Section section =
        {"Lifecycle",
         {
             {"start", "start",
              "Loads the driver if needed, adds the device and starts it, then runs until idle.", "start", ParseNothing},
             {"stop", "stop", "Orderly removal of the device, then the driver is unloaded.", "stop", ParseNothing},
             {"suspend", "suspend", "The device leaves D0 (D3).", "suspend", ParseNothing},
             {"resume", "resume", "The device returns to D0, then runs until idle.", "resume", ParseNothing},
             {"query-stop", "query-stop", "Asks the device whether it may be stopped.", "query-stop", ParseNothing},
         }};
    return section;
}

}  // namespace pdcsim::lang
