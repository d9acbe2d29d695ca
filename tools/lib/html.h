// The run as one self-contained page: a sequence diagram with a lane each for the tool, the
// connector manager, the driver and the chip with its firmware; every event a labelled arrow or
// note at its time, filters by kind, and the event's raw fields on hover.
#pragma once

#include <span>
#include <string>

#include "tools/lib/events.h"

namespace pdcsim {

// The page: inline style and script only, nothing fetched.
std::string RenderHtml(const std::string& title, std::span<const Event> events);
// False if the file cannot be written.
bool WriteHtml(const std::string& path, const std::string& title, std::span<const Event> events);

}  // namespace pdcsim
