// The scenario language's words: lines split into tokens (quotes, escapes, comments), numbers in
// decimal or 0x hex, and hex byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pdcsim::lang {

// Splits a line at blanks into *tokens; *text is the line as written, without its comment and
// outer blanks. False with *error on a quote that is not closed or a bad escape.
bool Tokenize(std::string_view line, std::vector<std::string>* tokens, std::string* text, std::string* error);
// A decimal or 0x hex number, the whole text.
bool ParseNumber(std::string_view text, uint64_t* value);
// An even number of hex digits.
bool IsHexBytes(std::string_view text);
// Hex bytes, two digits each.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* bytes);
std::string Lower(std::string_view text);

}  // namespace pdcsim::lang
