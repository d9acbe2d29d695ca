// Expectations: each expect looks at the kept events of its kind in its window, and its result
// is an event of its own.
#include "tools/runner/run.h"

namespace pdcsim::run {

namespace {

// The conditions of an expectation as one text: two with the same text look for the same events.
std::string ConditionsKey(const Expectation& expect) {
    std::string key = expect.Kind;
    for (const Condition& condition : expect.Conditions) {
        key += '\n';
        key += condition.Key;
        key += condition.Contains ? "~=" : "=";
        key += condition.Value;
    }
    return key;
}

// {"t_us":...,"type":"...",...} of a kept event.
void AppendEventObject(std::string& out, const KeptEvent& event) {
    AppendJsonLine(event.Flat(), out);
}

// "i2c at 100.000 ms: t2@0x22 read ..." of a kept event.
void AppendTaken(std::string& out, const KeptEvent& event) {
    out += event.Type;
    out += " at ";
    std::string at = FormatTime(event.TimeUs);
    out.append(at, at.find_first_not_of(' '));
    out += ": ";
    out += event.Summary;
}

}  // namespace

// The window of an expectation. A positive one takes the first matching event after the one
// the previous positive expectation took, so a run of expects reads like the timeline, and
// never one from before the step of the last stimulus: an expect that follows a command is
// met by what happened since that command, not by something before it. "expect unordered"
// looks at everything since the step of the last command (for events that real threads may
// deliver in either order) and takes none; "expect no" looks at everything since the event
// the last positive one took and takes none. A negative one that repeats the conditions of
// an earlier one that was met looks only past that one's end: what came before was seen.
// An expectation whose window lost events to the kept history's caps is not met: what it
// needed to see is gone.
bool Runner::Check(const Command& command) {
    std::lock_guard<std::mutex> guard(lock_);
    const Expectation& expect = command.Expect;
    const bool byStimulus = !expect.Unordered && !expect.Negated && stimulusSeen_ && lastStimulus_ >= window_;
    const uint64_t first = expect.Unordered ? lastStep_ : byStimulus ? lastStimulus_ : window_;
    uint64_t from = first;
    std::string key;
    if (expect.Negated) {
        key = ConditionsKey(expect);
        auto seen = negatives_.find(key);
        if (seen != negatives_.end() && seen->second.First <= first) from = std::max(first, seen->second.End);
    }
    const uint64_t end = history_.End();
    const uint64_t lost = from < history_.Begin() ? history_.Begin() - from : 0;
    std::vector<KeptEvent> matching;
    history_.ForEachOfKind(expect.Kind, from, [&](const KeptEvent& event) {
        if (!Matches(expect, event.Type, event.Members)) return true;
        matching.push_back(event);
        return expect.Negated;
    });
    const bool met = lost == 0 && (expect.Negated ? matching.empty() : !matching.empty());
    const std::string since = expect.Unordered ? "the step of the last command"
                              : byStimulus     ? (lastStimulusLine_ != 0 ? "the step of line " + std::to_string(lastStimulusLine_)
                                                                         : std::string("the step of the last stimulus"))
                              : windowLine_ == 0 ? "the start"
                                                 : "the event taken at line " + std::to_string(windowLine_);

    // The result as an event: its line, met or failed, and the event that met it (or, for
    // "expect no", the first that broke it).
    FlatEvent result;
    result.TimeUs = platform::NowUs();
    result.Type = "expect";
    result.Members = "\"line\":";
    AppendDecimal(result.Members, static_cast<uint64_t>(command.Line));
    result.Members += ",\"command\":";
    AppendJsonQuoted(result.Members, command.Text);
    result.Members += met ? ",\"result\":\"met\"" : ",\"result\":\"failed\"";
    if (!matching.empty()) {
        result.Members += ",\"event\":";
        AppendEventObject(result.Members, matching.front());
    }
    result.Summary = "line " + std::to_string(command.Line);
    std::string why;
    if (met) {
        ++expectationsMet_;
        if (expect.Negated) {
            result.Summary += " met: no such " + expect.Kind + " event since " +
                              (windowLine_ == 0 ? std::string("the start") : "line " + std::to_string(windowLine_));
        } else {
            result.Summary += " met by ";
            AppendTaken(result.Summary, matching.front());
        }
    } else {
        failedLines_.push_back(command.Line);
        if (lost != 0) {
            why = std::to_string(lost) + " events since " + since + " were dropped unseen: the kept history holds at most " +
                  std::to_string(history_.MaxEvents()) + " events and " + std::to_string(history_.MaxBytes()) + " bytes";
        } else if (expect.Negated) {
            why = std::to_string(matching.size()) + " matching event" + (matching.size() == 1 ? "" : "s") + " since " + since;
        } else {
            why = "no matching " + expect.Kind + " event since " + since;
        }
        result.Members += ",\"why\":";
        AppendJsonQuoted(result.Members, why);
        result.Summary += " NOT MET: " + command.Text + " (" + why + ")";
    }
    Show(result);

    if (!met) {
        FlushLocked();
        err_ << source_ << ":" << command.Line << ": expectation not met: " << command.Text << '\n';
        std::string line;
        auto show = [&](const KeptEvent& event) {
            line.clear();
            AppendTimelineLine(event.Flat(), line);
            err_ << "    " << line << '\n';
        };
        if (expect.Negated) {
            err_ << "  matching events since " << since << ":\n";
            for (const KeptEvent& event : matching) show(event);
        } else {
            std::vector<KeptEvent> sameKind;
            history_.ForEachOfKind(expect.Kind, from, [&](const KeptEvent& event) {
                sameKind.push_back(event);
                return true;
            });
            if (sameKind.empty()) {
                err_ << "  no " << expect.Kind << " event since " << since << '\n';
            } else {
                err_ << "  " << expect.Kind << " events since " << since << ":\n";
                for (const KeptEvent& event : sameKind) show(event);
            }
        }
        if (lost != 0) err_ << "  (" << why << "; it cannot be checked)\n";
    }
    if (met && expect.Negated) negatives_[key] = {first, end};
    if (met && !expect.Negated && !expect.Unordered) {
        window_ = matching.front().Number + 1;
        windowLine_ = command.Line;
        DropSeen();
    }
    return met;
}

}  // namespace pdcsim::run
