// A small JSON value for the simulator's event lines: objects keep their keys in the order
// they were added, numbers are unsigned integers, and the writer escapes text exactly.
#pragma once

#include <cstdint>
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
