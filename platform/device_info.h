// Read access to what the driver set on a framework device, for tests and tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/wdf.h"

namespace platform {

struct DeviceInfo {
    std::vector<GUID> Interfaces;                    // in creation order
    std::vector<std::u16string> InterfaceReferences;  // reference string of each; empty: none
    std::optional<WDF_DEVICE_STATE> State;           // last WdfDeviceSetDeviceState
    std::optional<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> Idle;  // last WdfDeviceAssignS0IdleSettings
    std::u16string Sddl;                             // empty: none assigned
    bool PnpCallbacksSet = false;
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPower{};
};

// A violation and an empty record for a handle that is not a live device.
DeviceInfo GetDeviceInfo(WDFDEVICE device);

}  // namespace platform
