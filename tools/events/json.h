// A small JSON value for the simulator's event lines: objects keep their keys in the order
// they were added, numbers are unsigned integers, and the writer escapes text exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pdcsim {

class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Json() = default;
    static Json Boolean(bool value);
    static Json Number(uint64_t value);
    static Json String(std::string value);
    static Json Array(std::vector<Json> items = {});
    static Json Object();

    // Adds a member to an object (in order) and returns the object for chaining.
    Json& Add(std::string key, Json value);
    // The member of an object, or null when there is none.
    const Json* Find(std::string_view key) const;

    Kind Type() const { return kind_; }
    bool AsBool() const { return bool_; }
    uint64_t AsNumber() const { return number_; }
    const std::string& AsString() const { return string_; }
    const std::vector<Json>& Items() const { return items_; }
    const std::vector<std::pair<std::string, Json>>& Members() const { return members_; }

    // Compact text: no spaces, members in order.
    std::string Dump() const;
    void DumpTo(std::string& out) const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    uint64_t number_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

// The text as a JSON string literal, quotes included: \" \\ \b \f \n \r \t and \u00XX for the
// other control characters and for every byte of 0x80 or more that is not part of a UTF-8
// sequence, so the line stays valid UTF-8 whatever the text holds; UTF-8 is kept as it is.
std::string JsonQuote(std::string_view text);
// The same quoting for the timeline, where a byte that is not UTF-8 shows as \xHH.
std::string DisplayQuote(std::string_view text);
// The text unquoted, with each byte that is not part of a UTF-8 sequence as \xHH.
std::string DisplayText(std::string_view text);
// The length of the UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when the bytes
// there are not one (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t Utf8SequenceLength(std::string_view text, size_t at);

// Appends text to a string through a pointer, without a check per byte: room for the most the
// text can take is made first (on the stack for a short text), and the text goes to the string
// in one append at the end, so the string's storage is reused as it is.
class Appender {
public:
    Appender(std::string& out, size_t most) : out_(out) {
        if (most > sizeof local_) heap_ = std::make_unique<char[]>(most);
        begin_ = heap_ ? heap_.get() : local_;
        p_ = begin_;
    }
    ~Appender() { out_.append(begin_, static_cast<size_t>(p_ - begin_)); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void Char(char c) { *p_++ = c; }
    void Text(std::string_view text) {
        if (!text.empty()) std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    void Decimal(uint64_t value) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) *p_++ = digits[--n];
    }
    // "0x" and `digits` uppercase hex digits.
    void Hex(uint64_t value, int digits) {
        static constexpr char kUpper[] = "0123456789ABCDEF";
        *p_++ = '0';
        *p_++ = 'x';
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p_++ = kUpper[(value >> shift) & 0x0F];
    }
    // Lowercase hex, two digits a byte, spaced or not.
    void Bytes(std::span<const uint8_t> bytes, bool spaced) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (spaced && i != 0) *p_++ = ' ';
            *p_++ = kDigits[bytes[i] >> 4];
            *p_++ = kDigits[bytes[i] & 0x0F];
        }
    }
    // The text and blanks after it up to the width.
    void Padded(std::string_view text, size_t width) {
        Text(text);
        for (size_t i = text.size(); i < width; ++i) *p_++ = ' ';
    }

private:
    std::string& out_;
    char local_[256];
    std::unique_ptr<char[]> heap_;
    char* begin_;
    char* p_;
};

// The same three forms appended to out, for lines formatted into a buffer that is reused.
void AppendJsonQuoted(std::string& out, std::string_view text);
void AppendDisplayQuoted(std::string& out, std::string_view text);
void AppendDisplayText(std::string& out, std::string_view text);
// A number in decimal.
void AppendDecimal(std::string& out, uint64_t value);
// "0x" and `digits` uppercase hex digits.
void AppendHex(std::string& out, uint64_t value, int digits);

// A JSON string literal's text with its escapes resolved; \u00XX gives the byte XX, the way
// JsonQuote writes each byte it escapes. False when the literal is not one JsonQuote writes.
bool JsonUnquote(std::string_view literal, std::string* text);

}  // namespace pdcsim
