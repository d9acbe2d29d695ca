// Whether a kept event matches an expectation: its members read from the JSON text the run kept,
// each condition compared as its key's kind of value says.
#include "tools/scenario/forms.h"

#include <algorithm>
#include <charconv>

namespace pdcsim {

using lang::Lower;
using lang::ParseNumber;

namespace {

// The end of the JSON value that starts at `at` (a string, a number, a literal, or an object or
// array with everything inside it).
size_t SkipValue(std::string_view json, size_t at) {
    int depth = 0;
    bool inString = false;
    for (; at < json.size(); ++at) {
        char c = json[at];
        if (inString) {
            if (c == '\\') ++at;
            else if (c == '"') {
                inString = false;
                if (depth == 0) return at + 1;
            }
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return at;
            if (--depth == 0) return at + 1;
        } else if (c == ',' && depth == 0) return at;
    }
    return at;
}

// The raw text of the member `key` among members written as JsonLine writes them.
std::optional<std::string_view> FindMember(std::string_view members, std::string_view key) {
    size_t at = 0;
    while (at < members.size()) {
        if (members[at] != '"') return std::nullopt;
        size_t close = members.find('"', at + 1);  // keys are plain names
        if (close == std::string_view::npos || close + 1 >= members.size() || members[close + 1] != ':') return std::nullopt;
        std::string_view name = members.substr(at + 1, close - at - 1);
        size_t value = close + 2;
        size_t end = SkipValue(members, value);
        if (name == key) return members.substr(value, end - value);
        at = end + 1;  // past the comma
    }
    return std::nullopt;
}

bool StringOf(std::string_view raw, std::string* text) { return !raw.empty() && raw[0] == '"' && JsonUnquote(raw, text); }

bool NumberOf(std::string_view raw, uint64_t* value) {
    if (raw.empty() || raw[0] < '0' || raw[0] > '9') return false;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), *value, 10);
    return ec == std::errc() && end == raw.data() + raw.size();
}

// Compares a "0x..." (or decimal) string by value.
bool SameNumber(std::string_view raw, uint64_t expected) {
    std::string text;
    uint64_t value = 0;
    return StringOf(raw, &text) && ParseNumber(text, &value) && value == expected;
}

bool ConditionHolds(const Condition& condition, std::string_view raw, std::string_view members) {
    switch (condition.Kind) {
    case ValueKind::Register:
        if (condition.Numbers.empty()) {
            // A register name: the name the chip gives the event's target and register.
            std::optional<std::string_view> target = FindMember(members, "target");
            uint64_t targetNumber = 0;
            std::string text;
            uint64_t reg = 0;
            if (!target || !NumberOf(*target, &targetNumber) || !StringOf(raw, &text) || !ParseNumber(text, &reg)) {
                return false;
            }
            const char* name = sim::RegisterName(static_cast<int>(targetNumber), static_cast<uint8_t>(reg));
            return name != nullptr && condition.Value == name;
        }
        return SameNumber(raw, condition.Numbers[0]);
    case ValueKind::Status:
    case ValueKind::HexNumber: return SameNumber(raw, condition.Numbers[0]);
    case ValueKind::Text:
    case ValueKind::Choice: {
        std::string text;
        if (!StringOf(raw, &text)) return false;
        return condition.Contains ? text.find(condition.Value) != std::string::npos : text == condition.Value;
    }
    case ValueKind::Number: {
        uint64_t value = 0;
        return NumberOf(raw, &value) && value == condition.Numbers[0];
    }
    case ValueKind::Bytes: {
        std::string actual;
        if (!StringOf(raw, &actual)) return false;
        actual = Lower(actual);
        if (!condition.Contains) return actual == condition.Value;
        // A run of whole bytes: the match must start on a byte boundary.
        for (size_t at = actual.find(condition.Value); at != std::string::npos; at = actual.find(condition.Value, at + 1)) {
            if (at % 2 == 0) return true;
        }
        return false;
    }
    case ValueKind::Bool:
        return raw == (condition.Numbers[0] != 0 ? "true" : "false");
    case ValueKind::NumberList: {
        if (raw.size() < 2 || raw.front() != '[' || raw.back() != ']') return false;
        std::string_view items = raw.substr(1, raw.size() - 2);
        std::vector<std::string_view> list;
        for (size_t at = 0; at < items.size();) {
            size_t end = SkipValue(items, at);
            list.push_back(items.substr(at, end - at));
            at = end + 1;
        }
        if (condition.Contains) {
            return std::any_of(list.begin(), list.end(), [&](std::string_view item) { return SameNumber(item, condition.Numbers[0]); });
        }
        if (list.size() != condition.Numbers.size()) return false;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!SameNumber(list[i], condition.Numbers[i])) return false;
        }
        return true;
    }
    }
    return false;
}

}  // namespace

bool Matches(const Expectation& expectation, const FlatEvent& event) {
    return Matches(expectation, event.Type, event.Members);
}

bool Matches(const Expectation& expectation, std::string_view type, std::string_view eventMembers) {
    if (type != expectation.Kind) return false;
    for (const Condition& condition : expectation.Conditions) {
        std::string_view members = eventMembers;
        std::string_view key = condition.Key;
        if (key.starts_with("args.")) {
            std::optional<std::string_view> args = FindMember(members, "args");
            if (!args || args->size() < 2 || args->front() != '{') return false;
            members = args->substr(1, args->size() - 2);
            key.remove_prefix(5);
        }
        std::optional<std::string_view> raw = FindMember(members, key);
        // The register name needs the event's target, which is a member of the event itself.
        if (!raw || !ConditionHolds(condition, *raw, eventMembers)) return false;
    }
    return true;
}

bool Matches(const Expectation& expectation, const Event& event) {
    FlatEvent flat;
    Flatten(event, &flat);
    return Matches(expectation, flat);
}

}  // namespace pdcsim
