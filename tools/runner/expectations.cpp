// Expectations: each expect looks at the kept events in its window.
#include "tools/runner/run.h"

namespace pdcsim::run {

// A positive expectation takes the first matching event after the one the previous
// expectation took, so a run of expects reads like the timeline; "expect no" looks at the
// same events and takes none. A positive one stops at its match; the others, and a failure's
// list of events, look at everything kept from where they start.
bool Runner::Check(const Command& command) {
    std::lock_guard<std::mutex> guard(lock_);
    const Expectation& expect = command.Expect;
    // "expect unordered" looks at everything since the step of the last command, wherever the
    // other expects stand: for events that real threads may deliver in either order.
    const uint64_t first = expect.Unordered ? lastStep_ : window_;
    const uint64_t from = std::max(first, base_);
    std::vector<uint64_t> matching;
    for (uint64_t i = from; i < events_; ++i) {
        if (Matches(expect, Kept(i))) {
            matching.push_back(i);
            if (!expect.Negated) break;
        }
    }
    const bool met = expect.Negated ? matching.empty() : !matching.empty();
    if (!met) {
        FlushLocked();
        std::string since = expect.Unordered ? "the step of the last command"
                            : windowLine_ == 0 ? "the start"
                                               : "the event taken at line " + std::to_string(windowLine_);
        err_ << source_ << ":" << command.Line << ": expectation not met: " << command.Text << '\n';
        std::vector<uint64_t> sameKind;
        for (uint64_t i = from; i < events_; ++i) {
            if (Kept(i).Type == expect.Kind) sameKind.push_back(i);
        }
        std::string line;
        auto show = [&](uint64_t i) {
            line.clear();
            AppendTimelineLine(Kept(i), line);
            err_ << "    " << line << '\n';
        };
        if (expect.Negated) {
            err_ << "  matching events since " << since << ":\n";
            for (uint64_t i : matching) show(i);
        } else if (sameKind.empty()) {
            err_ << "  no " << expect.Kind << " event since " << since << '\n';
        } else {
            err_ << "  " << expect.Kind << " events since " << since << ":\n";
            for (uint64_t i : sameKind) show(i);
        }
        if (from > first) {
            err_ << "  (" << from - first << " older events since " << since
                 << " were dropped unseen: a run keeps the last " << options_.KeptEvents << ")\n";
        }
    }
    if (met && !options_.Json && Shown("expect")) {
        // The timeline says which event each expect took, so a reader can follow the checks.
        std::string& line = text_;
        AppendTime(line, platform::NowUs());
        line += "  expect   line ";
        AppendDecimal(line, static_cast<uint64_t>(command.Line));
        line += " met";
        if (expect.Negated) {
            line += ": no such " + expect.Kind + " event since " +
                    (windowLine_ == 0 ? std::string("the start") : "line " + std::to_string(windowLine_));
        } else {
            const FlatEvent& taken = Kept(matching.front());
            line += " by ";
            line += taken.Type;
            line += " at ";
            std::string at = FormatTime(taken.TimeUs);
            line.append(at, at.find_first_not_of(' '));
            line += ": ";
            AppendDisplayText(line, taken.Summary);
        }
        line += '\n';
        if (interactive_ || text_.size() >= kOutputBlock) DrainLocked();
    }
    if (met && !expect.Negated && !expect.Unordered) {
        window_ = matching.front() + 1;
        windowLine_ = command.Line;
        DropSeen();
    }
    return met;
}

}  // namespace pdcsim::run
