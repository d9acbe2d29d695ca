/*
 * Builds JSON values as a small tagged tree, writes them as compact text, and converts between raw
 * bytes and quoted literals. Dumping walks the tree recursively and appends to one string, with
 * strings and keys going through the same quoting routine. That routine serves both JSON and the
 * timeline and differs between them in how a byte outside UTF-8 is escaped. The UTF-8 check is
 * shared by the quoting and the unquoted display text, so both agree on which bytes are valid.
 * Unquoting reverses the JSON form byte for byte.
 */
#include "tools/events/json.h"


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

// Keys are not checked for duplicates: a repeated key is written twice by DumpTo, while Find
// returns the first. Members are written for the Object kind alone, so call this on a value made
// by Object().
Json& Json::Add(std::string key, Json value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

// Searches linearly in insertion order. The pointer leads into members_, so a later Add on the
// same object may invalidate it.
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

// Appends without clearing, which lets nested values write into the same string. Each nesting
// level is one recursive call.
void Json::DumpTo(std::string& out) const {
    switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Number: AppendDecimal(out, number_); break;
    case Kind::String: AppendJsonQuoted(out, string_); break;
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
            AppendJsonQuoted(out, members_[i].first);
            out += ':';
            members_[i].second.DumpTo(out);
        }
        out += '}';
        break;
    }
}

// Expects at to be below text.size(), since the lead byte is read unchecked. The payload bits are
// gathered into a code point and its range is tested last: E2 82 AC gives 0x2, then 0x82, then
// 0x20AC, so the result is 3.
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
    // Tested before the following bytes are read, so a sequence cut off by the end of the text
    // counts as invalid.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length and holds the smallest code point that needs it. E0 80 80
    // decodes to 0, below 0x800, and is refused; ED A0 80 decodes to 0xD800, a surrogate.
    if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

namespace {

// Copies text to out; each byte that does not belong to a UTF-8 sequence goes through
// `escape` instead. Runs of plain ASCII are copied at once.
template <typename Escape>
void CopyUtf8(std::string_view text, size_t& at, std::string& out, Escape escape) {
    // Moves at forward by at least one byte, which lets the caller's loop end. After a bad byte
    // decoding resumes at the very next one, so a valid sequence behind it is still found.
    size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
        escape(static_cast<unsigned char>(text[at]));
        ++at;
        return;
    }
    out.append(text.substr(at, length));
    at += length;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscapedByte(std::string& out, unsigned char c, bool json) {
    if (json) {
        out += "\\u00";
    } else {
        out += "\\x";
    }
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0F];
}

// The bytes Quote copies as they are; 0x7F is among them.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Every byte becomes at most six ("\u00XX").
void Quote(std::string& out, std::string_view text, bool json) {
    // Six bytes per input byte plus the two quotes: three control bytes can take 3 * 6 + 2 = 20.
    // The Appender does not check, so a longer escape would need a larger factor.
    Appender put(out, text.size() * 6 + 2);
    put.Char('"');
    size_t plain = 0;
    while (plain < text.size() && Plain(static_cast<unsigned char>(text[plain]))) ++plain;
    // The leading plain run goes out in one copy; for text that is plain throughout, the loop
    // below does not run.
    put.Text(text.substr(0, plain));
    auto escaped = [&put](unsigned char c, bool asJson) {
        put.Char('\\');
        put.Text(asJson ? "u00" : "x");
        put.Char(kHexDigits[c >> 4]);
        put.Char(kHexDigits[c & 0x0F]);
    };
    // The order of the tests matters. Once plain bytes, short escapes and control characters are
    // dealt with, c is 0x80 or more, so the UTF-8 check sees just multi-byte leads and stray
    // bytes.
    for (size_t at = plain; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (Plain(c)) {
            put.Char(static_cast<char>(c));
            ++at;
            continue;
        }
        const char* simple = nullptr;
        switch (c) {
        case '"': simple = "\\\""; break;
        case '\\': simple = "\\\\"; break;
        case '\b': simple = "\\b"; break;
        case '\f': simple = "\\f"; break;
        case '\n': simple = "\\n"; break;
        case '\r': simple = "\\r"; break;
        case '\t': simple = "\\t"; break;
        default: break;
        }
        if (simple != nullptr) {
            put.Text(std::string_view(simple, 2));
            ++at;
            continue;
        }
        if (c < 0x20) {
            escaped(c, true);  // control characters take the JSON form in both
            ++at;
            continue;
        }
        const size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            escaped(c, json);
            ++at;
            continue;
        }
        put.Text(text.substr(at, length));
        at += length;
    }
    put.Char('"');
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view text) { Quote(out, text, true); }

void AppendDisplayQuoted(std::string& out, std::string_view text) { Quote(out, text, false); }

// Alternates between runs of ASCII, appended in one go, and one sequence or stray byte at a time.
// Control characters and backslashes pass unchanged, unlike in the quoted forms.
void AppendDisplayText(std::string& out, std::string_view text) {
    auto escape = [&out](unsigned char c) { AppendEscapedByte(out, c, false); };
    for (size_t at = 0; at < text.size();) {
        size_t run = at;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        if (run != at) {
            out.append(text.data() + at, run - at);
            at = run;
            // Needed because CopyUtf8 reads the byte at its position, which must not be the end of
            // the text.
            if (at == text.size()) break;
        }
        CopyUtf8(text, at, out, escape);
    }
}

// The largest 64-bit value has 20 digits.
void AppendDecimal(std::string& out, uint64_t value) { Appender(out, 20).Decimal(value); }

// Digits above the requested count are dropped: 0x1234 with two digits gives 0x34.
void AppendHex(std::string& out, uint64_t value, int digits) { Appender(out, 2 + static_cast<size_t>(digits)).Hex(value, digits); }

// Clears text first, so literal must not view that same string. After a false return, text may
// hold what was decoded up to the failure.
bool JsonUnquote(std::string_view literal, std::string* text) {
    text->clear();
    // The size test also turns away a lone quote, which would otherwise count as both the opening
    // and the closing one.
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
    literal = literal.substr(1, literal.size() - 2);
    for (size_t at = 0; at < literal.size(); ++at) {
        char c = literal[at];
        if (c != '\\') {
            *text += c;
            continue;
        }
        if (++at >= literal.size()) return false;
        switch (literal[at]) {
        case '"': *text += '"'; break;
        case '\\': *text += '\\'; break;
        case 'b': *text += '\b'; break;
        case 'f': *text += '\f'; break;
        case 'n': *text += '\n'; break;
        case 'r': *text += '\r'; break;
        case 't': *text += '\t'; break;
        case 'u': {
            // All four characters after the u must be present; at + 4 is the index of the last
            // one.
            if (at + 4 >= literal.size()) return false;
            // An escape stands for one byte, so code units above 0x00FF are refused.
            if (literal.substr(at + 1, 2) != "00") return false;
            auto value = [](char h) {
                return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            };
            int high = value(literal[at + 3]), low = value(literal[at + 4]);
            if (high < 0 || low < 0) return false;
            *text += static_cast<char>(high * 16 + low);
            // Stops on the last hex digit; the loop's own increment then steps past it.
            at += 4;
            break;
        }
        default: return false;
        }
    }
    return true;
}

std::string JsonQuote(std::string_view text) {
    std::string out;
    // Exact when nothing needs escaping; otherwise the string grows.
    out.reserve(text.size() + 2);
    Quote(out, text, true);
    return out;
}

std::string DisplayQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    Quote(out, text, false);
    return out;
}

std::string DisplayText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendDisplayText(out, text);
    return out;
}

}  // namespace pdcsim
