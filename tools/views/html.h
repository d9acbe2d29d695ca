// The run as one self-contained page: a sequence diagram with a lane each for the tool, the
// connector manager, the driver and the chip with its firmware; every event a labelled arrow or
// note at its time, filters by kind, and the event's raw fields on hover.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "tools/events/events.h"

namespace pdcsim {

// The page: inline style and script only, nothing fetched.
std::string RenderHtml(const std::string& title, std::span<const Event> events);

// The same page written as a run goes: the head at once, a row as each event happens, the
// script at Finish. Only a block of text is held between writes.
class HtmlStream {
public:
    HtmlStream(std::ostream& out, const std::string& title);
    ~HtmlStream();
    HtmlStream(const HtmlStream&) = delete;
    HtmlStream& operator=(const HtmlStream&) = delete;
    void Add(const FlatEvent& event);
    // The run's result, shown at the top of the page: plainly marked when it failed.
    void SetVerdict(bool ok, const std::string& text);
    void Finish();

private:
    void Drain();

    std::ostream& out_;
    std::string text_;
    std::string verdict_;  // {"ok":...,"text":"..."}, once set
    bool first_ = true;
    bool finished_ = false;
};

// False if the file cannot be written.
bool WriteHtml(const std::string& path, const std::string& title, std::span<const Event> events);

}  // namespace pdcsim
