/*
 * Builds JSON values, writes them as compact text and quotes arbitrary bytes so that the output is
 * valid UTF-8. Each factory sets the kind and the one field that goes with it, and DumpTo uses the
 * kind to choose which field to write, recursing into arrays and objects. JSON quoting, display
 * quoting and plain display text share one UTF-8 check and differ in how they escape.
 */
#include "tools/lib/json.h"

#include <cstdio>

namespace pdcsim {

Json Json::Boolean(bool value) {
    Json j;
    j.kind_ = Kind::Bool;
    j.bool_ = value;
    return j;
}

Json Json::Number(uint64_t value) {
    Json j;
    j.kind_ = Kind::Number;
    j.number_ = value;
    return j;
}

Json Json::String(std::string value) {
    Json j;
    j.kind_ = Kind::String;
    j.string_ = std::move(value);
    return j;
}

Json Json::Array(std::vector<Json> items) {
    Json j;
    j.kind_ = Kind::Array;
    j.items_ = std::move(items);
    return j;
}

Json Json::Object() {
    Json j;
    j.kind_ = Kind::Object;
    return j;
}

// Keeps insertion order and does not look for an existing key, so a repeated key is written twice
// while Find returns the first. The returned reference allows chained calls.
Json& Json::Add(std::string key, Json value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

// The pointer refers into this object and must not outlive it; null means the key is absent.
const Json* Json::Find(std::string_view key) const {
    for (const auto& member : members_) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

std::string Json::Dump() const {
    std::string out;
    DumpTo(out);
    return out;
}

// Appends to out, so nested values share one string instead of each building its own.
void Json::DumpTo(std::string& out) const {
    switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Number: out += std::to_string(number_); break;
    case Kind::String: out += JsonQuote(string_); break;
    case Kind::Array:
        out += '[';
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i != 0) out += ',';
            items_[i].DumpTo(out);
        }
        out += ']';
        break;
    case Kind::Object:
        out += '{';
        for (size_t i = 0; i < members_.size(); ++i) {
            if (i != 0) out += ',';
            out += JsonQuote(members_[i].first);
            out += ':';
            members_[i].second.DumpTo(out);
        }
        out += '}';
        break;
    }
}

// Gives the length of the valid sequence starting at `at`, or 0 if there is none; `at` must be
// inside the text. E2 82 AC collects 0x2, 0x82 and then 0x20AC, and returns 3.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;  // a continuation byte, an overlong lead (0xC0, 0xC1) or beyond U+10FFFF
    }
    // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
    // in bounds.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
    // must reach, and is refused.
    if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

namespace {

// Copies text to out; each byte that does not belong to a UTF-8 sequence goes through
// `escape` instead.
template <typename Escape>
void CopyUtf8(std::string_view text, size_t& at, std::string& out, Escape escape) {
    // Moves on by at least one byte, so the callers' loops always end. After a bad byte the next
    // one is tried afresh: E2 41 gives an escaped E2 and then a plain A.
    size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
        escape(static_cast<unsigned char>(text[at]));
        ++at;
        return;
    }
    out.append(text.substr(at, length));
    at += length;
}

std::string Quote(std::string_view text, bool json) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    auto escape = [&out, json](unsigned char c) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, json ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(c));
        out += escaped;
    };
    for (size_t at = 0; at < text.size();) {
        char c = text[at];
        switch (c) {
        case '"': out += "\\\""; ++at; continue;
        case '\\': out += "\\\\"; ++at; continue;
        case '\b': out += "\\b"; ++at; continue;
        case '\f': out += "\\f"; ++at; continue;
        case '\n': out += "\\n"; ++at; continue;
        case '\r': out += "\\r"; ++at; continue;
        case '\t': out += "\\t"; ++at; continue;
        default: break;
        }
        // Must come before CopyUtf8, which would accept a control character as a valid one-byte
        // sequence and copy it raw.
        if (static_cast<unsigned char>(c) < 0x20) {
            char control[8];
            std::snprintf(control, sizeof control, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += control;
            ++at;
            continue;
        }
        CopyUtf8(text, at, out, escape);
    }
    out += '"';
    return out;
}

}  // namespace

std::string JsonQuote(std::string_view text) { return Quote(text, true); }

std::string DisplayQuote(std::string_view text) { return Quote(text, false); }

// Leaves quotes, backslashes and control characters as they are, so text already quoted for
// display passes through unchanged.
std::string DisplayText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
        out += hex;
    };
    for (size_t at = 0; at < text.size();) CopyUtf8(text, at, out, escape);
    return out;
}

}  // namespace pdcsim
