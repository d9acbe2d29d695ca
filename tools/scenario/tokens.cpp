/*
 * Cuts a line of scenario text into tokens and converts single tokens into numbers, bytes or lower
 * case. Tokenize first offers the line to TokenizePlain, which refuses quotes and unusual control
 * characters before it writes anything; a refused line then goes through a scan, character by
 * character, that tracks the quote state. The functions share no state between calls. The parsers
 * report failure by returning false, and Tokenize adds a message in *error.
 */
#include "tools/scenario/tokens.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pdcsim::lang {

namespace {

// The cast matters: the cctype functions are undefined for negative values, which a plain char
// above 0x7F can have.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked the character with IsHexDigit. 'F' becomes 'f' - 'a' + 10 = 15.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Splits a line at blanks. A '#' outside quotes starts a comment. Double quotes group blanks
// into a token and resolve the escapes \\ \" \r \n \t \0 and \xHH; single quotes group them
// and take every character as it is. Outside quotes a backslash is an ordinary character
// (ACPI paths begin with one).
// Most lines have no quotes: their tokens are the runs between blanks, copied into the
// strings already there.
bool TokenizePlain(std::string_view line, std::vector<std::string>* tokens, std::string* text) {
    // The whole line is checked before the outputs are touched, so Tokenize can start afresh after
    // a refusal. A quote inside a comment also causes one, which costs time but gives the same
    // tokens.
    for (char c : line) {
        if (c == '"' || c == '\'' || (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r')) return false;
    }
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t count = 0;
    size_t first = std::string_view::npos, last = 0;
    for (size_t at = 0; at < line.size();) {
        if (blank(line[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        // Strings left from an earlier line are overwritten, which reuses their memory; the vector
        // grows when this line has more tokens than it holds.
        if (count == tokens->size()) tokens->emplace_back();
        (*tokens)[count++].assign(line.substr(at, end - at));
        // first and last enclose the tokens, so the text keeps its inner blanks. For "  wait  5 #
        // x" they become 2 and 9, and the text is "wait  5".
        if (first == std::string_view::npos) first = at;
        last = end;
        at = end;
    }
    // Drops the tokens of an earlier, longer line.
    tokens->resize(count);
    // Without tokens first is still npos, and substr would throw.
    if (count == 0) {
        text->clear();
    } else {
        text->assign(line.substr(first, last - first));
    }
    return true;
}

}  // namespace

// On failure *tokens may hold the tokens before the fault, and *text is not set.
bool Tokenize(std::string_view line, std::vector<std::string>* tokens, std::string* text, std::string* error) {
    if (TokenizePlain(line, tokens, text)) return true;
    tokens->clear();
    std::string current;
    bool inToken = false;
    bool quoted = false;
    bool literal = false;
    size_t end = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Tested before the other states, so a '#', a double quote or a backslash between single
        // quotes is plain text.
        if (literal) {
            if (c == '\'') {
                literal = false;
            } else {
                current += c;
            }
            continue;
        }
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (i + 1 >= line.size()) {
                    *error = "a quoted text ends with a lone backslash";
                    return false;
                }
                char e = line[++i];
                switch (e) {
                case '\\': current += '\\'; break;
                case '"': current += '"'; break;
                case 'r': current += '\r'; break;
                case 'n': current += '\n'; break;
                case 't': current += '\t'; break;
                case '0': current += '\0'; break;
                case 'x':
                    // i stands on the 'x' here, so both digits must lie within the line. \x4a
                    // gives 4 * 16 + 10 = 74; i then moves to the second digit and the loop steps
                    // past it.
                    if (i + 2 >= line.size() || !IsHexDigit(line[i + 1]) || !IsHexDigit(line[i + 2])) {
                        *error = "\\x in a quoted text needs two hex digits";
                        return false;
                    }
                    current += static_cast<char>(HexValue(line[i + 1]) * 16 + HexValue(line[i + 2]));
                    i += 2;
                    break;
                default:
                    *error = std::string("unknown escape \\") + e + " in a quoted text (use \\\\ \\\" \\r \\n \\t \\0 \\xHH)";
                    return false;
                }
            } else {
                current += c;
            }
            continue;
        }
        if (c == '#') {
            end = i;
            break;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inToken) tokens->push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next
            // token.
            current.clear();
            inToken = false;
            continue;
        }
        // Set before the quotes are looked at, so "" yields an empty token. A quote also does not
        // end a token: a"b c"d is the one token ab cd.
        inToken = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '\'') {
            literal = true;
        } else {
            current += c;
        }
    }
    if (quoted || literal) {
        *error = "a quoted text is not closed";
        return false;
    }
    // The last token has no blank after it when the line or a comment ends it.
    if (inToken) tokens->push_back(std::move(current));
    std::string_view kept = line.substr(0, end);
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) kept.remove_suffix(1);
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.front()))) kept.remove_prefix(1);
    *text = std::string(kept);
    return true;
}

// "0x" alone is read as decimal and fails at the 'x'; signs and values above 64 bits fail too.
// *value can change even on false: "12z" stores 12 first.
bool ParseNumber(std::string_view text, uint64_t* value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// An empty text passes, as it does in ParseHexBytes.
bool IsHexBytes(std::string_view text) {
    if (text.size() % 2 != 0) return false;
    return std::all_of(text.begin(), text.end(), IsHexDigit);
}

// "1aF0" gives the bytes 26 and 240. On a bad digit the bytes before it stay in *bytes, so the
// result counts only when true is returned.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!IsHexDigit(text[i]) || !IsHexDigit(text[i + 1])) return false;
        bytes->push_back(static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
    }
    return true;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace pdcsim::lang
