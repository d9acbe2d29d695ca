// The run options a command line gives as text: the kinds shown and the trace enable state.
#include "tools/runner/runner.h"

namespace pdcsim {

// Turns the text of the kind and trace options into values, returning false with a message for the
// first problem found. ShownKinds is the list of valid names that ParseKinds checks against, built
// once on first use.
const std::set<std::string>& ShownKinds() {
    static const std::set<std::string> kinds = {"i2c",   "ucm", "pnp",     "debug", "trace",
                                                "ioctl", "fw",  "request", "step",  "expect"};
    return kinds;
}

bool ParseKinds(std::string_view text, std::set<std::string>* kinds, std::string* error) {
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // An empty piece, from "" or a trailing comma as in "i2c,", is looked up like any other
        // and refused.
        std::string kind(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (ShownKinds().count(kind) == 0) {
            *error = "unknown kind '" + kind + "' (i2c, ucm, pnp, debug, trace, ioctl, fw, request, step, expect)";
            return false;
        }
        // Kinds ahead of a bad one stay inserted: "i2c,foo" fails but leaves i2c in the set.
        kinds->insert(kind);
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

bool ParseTraceOption(std::string_view text, std::pair<ULONG, UCHAR>* trace, std::string* error) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        *error = "--trace takes FLAGS,LEVEL (e.g. controller+connector,verbose)";
        return false;
    }
    // The level is only parsed once the flags are accepted, so the error is about the first bad
    // part.
    return ParseTraceFlags(text.substr(0, comma), &trace->first, error) &&
           ParseTraceLevel(text.substr(comma + 1), &trace->second, error);
}

}  // namespace pdcsim
