#include "tools/lib/scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "control/control.h"

namespace pdcsim {

namespace {

// ---- Tokens and numbers ----------------------------------------------------------------------

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked the character with IsHexDigit, since other characters give a
// meaningless number instead of an error. 'F' is lowered to 'f' and becomes 5 + 10 = 15.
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
    // False here means "use the full tokenizer", not "bad line". The whole line is scanned before
    // any output is touched, so a quote or an unusual control character sends it to Tokenize even
    // when it stands inside a comment.
    for (char c : line) {
        if (c == '"' || c == '\'' || (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r')) return false;
    }
    // The comment sign needs no blank before it: "wait 5#note" gives the tokens "wait" and "5".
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
        // The vector grows only when this line has more tokens than it holds; otherwise assign
        // writes into the existing strings and can reuse their storage.
        if (count == tokens->size()) tokens->emplace_back();
        (*tokens)[count++].assign(line.substr(at, end - at));
        // first and last mark the span from the start of the first token to the end of the last.
        // The text therefore keeps the inner blanks as written and loses the outer ones: "  wait
        // 5  # x" is kept as "wait   5".
        if (first == std::string_view::npos) first = at;
        last = end;
        at = end;
    }
    // Drops tokens left over from a longer earlier line. Without this, Args would read them as
    // further arguments of the current command.
    tokens->resize(count);
    if (count == 0) {
        text->clear();
    } else {
        text->assign(line.substr(first, last - first));
    }
    return true;
}

// Tries the quick path first and walks the line character by character only when that declines. On
// success tokens hold the resolved values, while text holds the line as it was written, with
// quotes and escapes but without comment and outer blanks. On failure error is set and the
// contents of tokens must not be used.
bool Tokenize(std::string_view line, std::vector<std::string>* tokens, std::string* text, std::string* error) {
    if (TokenizePlain(line, tokens, text)) return true;
    // The quick path leaves the vector as it was when it declines, so the previous line's tokens
    // are still in it.
    tokens->clear();
    std::string current;
    bool inToken = false;
    // quoted and literal are states inside a token, not token borders. Text next to a quote joins
    // it: a"b c"d is the single token "ab cd". At most one of the two is set, so the other kind of
    // quote is an ordinary character inside.
    bool quoted = false;
    bool literal = false;
    size_t end = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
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
                // The escaped character is consumed here, so that \" adds a quote to the token and
                // does not reach the test that closes the quoted text.
                char e = line[++i];
                switch (e) {
                case '\\': current += '\\'; break;
                case '"': current += '"'; break;
                case 'r': current += '\r'; break;
                case 'n': current += '\n'; break;
                case 't': current += '\t'; break;
                case '0': current += '\0'; break;
                case 'x':
                    // i stands on the x, so both digits exist only when i + 2 is still inside the
                    // line. The size test comes first and guards the two reads after it.
                    if (i + 2 >= line.size() || !IsHexDigit(line[i + 1]) || !IsHexDigit(line[i + 2])) {
                        *error = "\\x in a quoted text needs two hex digits";
                        return false;
                    }
                    // The two digits form one byte: \x41 gives 4 * 16 + 1 = 65, the character 'A'.
                    // The loop's own increment then moves past the second digit.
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
        // Reached only outside both kinds of quotes, so a '#' inside them stays part of the token.
        // end remembers where the comment begins, because the text is cut there too.
        if (c == '#') {
            end = i;
            break;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            // After the move the string's content is unspecified, so the clear that follows is
            // needed before the next token is collected.
            if (inToken) tokens->push_back(std::move(current));
            current.clear();
            inToken = false;
            continue;
        }
        // Set before the quote is looked at, so that "" yields an empty token instead of
        // vanishing. An option or argument can thus be given as an empty text.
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
    // A token that runs up to the end of the line or to the comment has no blank after it to push
    // it.
    if (inToken) tokens->push_back(std::move(current));
    std::string_view kept = line.substr(0, end);
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) kept.remove_suffix(1);
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.front()))) kept.remove_prefix(1);
    *text = std::string(kept);
    return true;
}

// Takes decimal or 0x hex and requires the whole text to be used: signs, blanks and trailing
// letters fail, and so does a value beyond 64 bits. A lone "0x" is too short for the prefix test
// and fails as decimal. A leading zero does not mean octal, so "010" is 10. The value may already
// be written when the result is false, as with "12x", so callers must test the result.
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

// An empty text passes, so an expectation can ask for an empty byte string. It checks without
// converting, because expectations compare bytes as text.
bool IsHexBytes(std::string_view text) {
    if (text.size() % 2 != 0) return false;
    return std::all_of(text.begin(), text.end(), IsHexDigit);
}

// "0A1F" gives the bytes 0x0A and 0x1F, and an empty text gives none and succeeds. On failure the
// vector keeps the bytes read before the bad pair.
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
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---- Arguments of one command ----------------------------------------------------------------

// Walks the arguments of one command; the first problem is kept and ends the parse.
class Args {
public:
    // Keeps a reference to the tokens and the bare usage pointer, so both must outlive the object.
    // first is the number of words the command name took, which puts the walk on the first
    // argument.
    Args(const std::vector<std::string>& tokens, size_t first, const char* usage)
        : tokens_(tokens), next_(first), usage_(usage) {}

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    bool AtEnd() const { return next_ >= tokens_.size(); }
    // Does no bounds check. Callers test AtEnd or Remaining before they look.
    const std::string& Peek() const { return tokens_[next_]; }
    size_t Remaining() const { return tokens_.size() - next_; }

    void Fail(const std::string& message) {
        // The first message wins. Parse functions may therefore run on after a failure and call
        // Fail again without hiding the original problem.
        if (error_.empty()) error_ = message + " (usage: " + std::string(usage_) + ")";
    }

    // The next word (valid while the line is parsed); empty and an error when there is none.
    const std::string& Word(const char* what) {
        // Returning a reference needs an object that outlives the call, so a missing word refers
        // to this shared empty string. Once an error is set, the walk stops advancing and yields
        // it each time.
        static const std::string kNone;
        if (!Ok()) return kNone;
        if (AtEnd()) {
            Fail(std::string("missing ") + what);
            return kNone;
        }
        return tokens_[next_++];
    }

    uint64_t Number(const char* what, uint64_t max) {
        const std::string& word = Word(what);
        if (!Ok()) return 0;
        return CheckNumber(word, what, max);
    }

    // Also used for the value part of an option that has already been split off. After a failure
    // it returns 0, which callers may store freely because ParseLine throws the command away when
    // the Args hold an error.
    uint64_t CheckNumber(const std::string& word, const char* what, uint64_t max) {
        uint64_t value = 0;
        if (!ParseNumber(word, &value)) {
            Fail(std::string("bad number '") + word + "' for " + what + " (decimal or 0x hex)");
            return 0;
        }
        if (value > max) {
            Fail(std::string(what) + " " + word + " is out of range 0.." + std::to_string(max));
            return 0;
        }
        return value;
    }

    // The limit passed to Number makes the narrowing cast lossless; a failed read gives 0.
    uint8_t Byte(const char* what) { return static_cast<uint8_t>(Number(what, 0xFF)); }

    int Port(const char* what = "PORT") {
        std::string word = Word(what);
        if (!Ok()) return 0;
        // Compares the word itself, not its value, so "0x1" and "01" are refused although they are
        // numbers equal to 1.
        if (word != "0" && word != "1") {
            Fail(std::string(what) + " must be 0 or 1, not '" + word + "'");
            return 0;
        }
        return word == "1" ? 1 : 0;
    }

    // Returns the word that matched, or an empty string after an error. Callers that compare the
    // result, such as == "on", then get false, which does no harm because the failed command is
    // dropped.
    std::string Choice(const char* what, std::initializer_list<const char*> choices) {
        std::string word = Word(what);
        if (!Ok()) return {};
        for (const char* choice : choices) {
            if (word == choice) return word;
        }
        std::string list;
        for (const char* choice : choices) list += (list.empty() ? "" : "|") + std::string(choice);
        Fail(std::string(what) + " must be " + list + ", not '" + word + "'");
        return {};
    }

    // Belongs at the end of a parse function: without it, surplus words on the line would be
    // accepted silently.
    void End() {
        if (Ok() && !AtEnd()) Fail("unexpected argument '" + tokens_[next_] + "'");
    }

private:
    const std::vector<std::string>& tokens_;
    size_t next_;
    const char* usage_;
    std::string error_;
};

// Splits "key=value" (or "key~=value"); false when there is no '='.
bool SplitOption(const std::string& token, std::string* key, std::string* value, bool* contains) {
    // Splits at the first '=', so a value may contain more of them: text~=a=b has the key "text",
    // the value "a=b" and contains set. An empty value is allowed. An empty key is not, which also
    // rejects "~=x", where only the '~' stands before the sign.
    size_t eq = token.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *contains = token[eq - 1] == '~';
    key->assign(token, 0, *contains ? eq - 1 : eq);
    value->assign(token, eq + 1);
    return !key->empty();
}

// ---- The commands ----------------------------------------------------------------------------

using ParseFn = void (*)(Args&, Command&);

// One row of the command table. Name has one or two words separated by a single blank, which is
// how FormsByFirstWord takes it apart. Parse is called with Args placed behind those words, and
// Usage is quoted in its error messages.
struct CommandForm {
    const char* Name;   // the words that select it
    const char* Usage;
    const char* Summary;
    const char* Example;
    ParseFn Parse;
};

// Still calls End, so that a command without arguments refuses extra words.
void ParseNothing(Args& args, Command&) { args.End(); }

// Reads the name first and then the options in any order. An option given twice takes its last
// value. Fields whose option is missing keep the defaults of AcpiChildSetup.
void ParseAcpiChild(Args& args, Command& command) {
    AcpiChildSetup& child = command.Child;
    child.Name = args.Word("NAME");
    std::optional<uint64_t> nameLength;
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("option");
        std::string key, value;
        bool contains = false;
        // The one option without a value. It has to be tested before SplitOption, which would
        // reject it for lacking '='.
        if (token == "no-pld") {
            child.NoPld = true;
            continue;
        }
        if (!SplitOption(token, &key, &value, &contains) || contains) {
            args.Fail("unknown option '" + token + "'");
            break;
        }
        if (key == "flags") {
            child.Flags = static_cast<uint32_t>(args.CheckNumber(value, "flags", 0xFFFFFFFF));
        } else if (key == "token") {
            child.Token = static_cast<uint8_t>(args.CheckNumber(value, "token", 0xFF));
        } else if (key == "position") {
            child.Position = static_cast<uint8_t>(args.CheckNumber(value, "position", 0xFF));
        } else if (key == "pld") {
            std::vector<uint8_t> bytes;
            if (!ParseHexBytes(value, &bytes)) args.Fail("pld needs hex bytes, two digits each, not '" + value + "'");
            child.Pld = std::move(bytes);
        } else if (key == "pld-length") {
            child.PldLength = static_cast<uint16_t>(args.CheckNumber(value, "pld-length", 0xFFFF));
        } else if (key == "pld-signature") {
            child.PldSignature = static_cast<uint32_t>(args.CheckNumber(value, "pld-signature", 0xFFFFFFFF));
        } else if (key == "pld-count") {
            child.PldCount = static_cast<uint32_t>(args.CheckNumber(value, "pld-count", 0xFFFFFFFF));
        } else if (key == "pld-type") {
            child.PldType = static_cast<uint16_t>(args.CheckNumber(value, "pld-type", 0xFFFF));
        } else if (key == "eval-status") {
            child.EvalStatus = static_cast<NTSTATUS>(args.CheckNumber(value, "eval-status", 0xFFFFFFFF));
        } else if (key == "name-length") {
            nameLength = args.CheckNumber(value, "name-length", 4096);
        } else {
            args.Fail("unknown option '" + key + "'");
        }
    }
    // Applied once behind the loop with the last value given. Padding inside the loop would
    // measure a second, smaller name-length against the already padded name. A six-character name
    // with name-length=10 gets four X.
    if (args.Ok() && nameLength) {
        if (*nameLength < child.Name.size()) {
            args.Fail("name-length " + std::to_string(*nameLength) + " is shorter than the name");
        } else {
            // Long names: the given name followed by as many 'X' as it takes.
            child.Name.append(*nameLength - child.Name.size(), 'X');
        }
    }
}

void ParseAcpiClear(Args& args, Command& command) {
    // Without an argument Word stays unset, and that is what tells the plain form from "acpi clear
    // all".
    if (!args.AtEnd()) command.Word = args.Choice("what", {"all"});
    args.End();
}

void ParseAcpiAnswer(Args& args, Command& command) {
    command.Word = args.Choice("the answer", {"normal", "needed-not-larger", "needed-zero", "overflow-wrong-signature",
                                              "success-wrong-signature", "zero-children"});
    args.End();
}

void ParseAcpiRawAnswer(Args& args, Command& command) {
    std::string hex = args.Word("HEX");
    // A lone "-" stands for no bytes and leaves Bytes empty; it is tested first because it would
    // fail as hex.
    if (args.Ok() && hex != "-" && !ParseHexBytes(hex, &command.Bytes)) {
        args.Fail("HEX must be hex bytes, two digits each, or - for none; not '" + hex + "'");
    }
    // The default status is pushed before the option is read, so Numbers[0] exists whether or not
    // status= is given.
    command.Numbers.push_back(STATUS_SUCCESS);
    if (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("status=S");
        std::string key, value;
        bool contains = false;
        if (!SplitOption(token, &key, &value, &contains) || contains || key != "status") {
            args.Fail("unknown option '" + token + "'");
        } else {
            command.Numbers[0] = args.CheckNumber(value, "status", 0xFFFFFFFF);
        }
    }
    args.End();
}

// Resource tokens: i2c spi uart gpio (connections), connection:CLASS:TYPE, interrupt; a
// connection may carry :ID, an interrupt :VECTOR; *N or =N repeats a token N times.
void ParseResources(Args& args, Command& command) {
    if (args.AtEnd()) {
        args.Fail("missing the resource list");
        return;
    }
    // "default" and "none" count as the whole list only when they stand alone. Next to other items
    // they fall through to the loop and are refused as unknown resources.
    if (args.Remaining() == 1 && (args.Peek() == "default" || args.Peek() == "none")) {
        command.DefaultResources = args.Word("list") == "default";
        return;
    }
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("resource");
        uint64_t count = 1;
        // The repeat count is cut off before the token is split at colons, so it must come last:
        // "interrupt:5*2" gives two interrupts with vector 5.
        size_t repeat = token.find_first_of("*=");
        if (repeat != std::string::npos) {
            count = args.CheckNumber(token.substr(repeat + 1), "the repeat count", 64);
            token.resize(repeat);
            if (args.Ok() && count == 0) args.Fail("a repeat count must be at least 1");
        }
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            size_t colon = token.find(':', start);
            // For the last part colon is npos, and the large length that results makes substr run
            // to the end of the token. "connection:1:2:7" becomes four parts, and a trailing colon
            // leaves an empty part that later fails as a number.
            parts.push_back(token.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        ResourceItem item;
        const std::string& kind = parts[0];
        // Index of the optional ID or vector. It is 1 behind a plain kind and 3 behind
        // "connection", whose class and type take parts 1 and 2. The part counts below are
        // measured against it.
        size_t idPart = 1;
        if (kind == "interrupt") {
            item.Interrupt = true;
        } else if (kind == "i2c" || kind == "spi" || kind == "uart") {
            item.Class = CM_RESOURCE_CONNECTION_CLASS_SERIAL;
            item.Type = kind == "i2c"   ? CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C
                        : kind == "spi" ? CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI
                                        : CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART;
        } else if (kind == "gpio") {
            item.Class = CM_RESOURCE_CONNECTION_CLASS_GPIO;
        } else if (kind == "connection") {
            if (parts.size() < 3) {
                args.Fail("connection needs a class and a type: connection:CLASS:TYPE[:ID]");
                break;
            }
            item.Class = static_cast<uint8_t>(args.CheckNumber(parts[1], "the connection class", 0xFF));
            item.Type = static_cast<uint8_t>(args.CheckNumber(parts[2], "the connection type", 0xFF));
            idPart = 3;
        } else {
            args.Fail("unknown resource '" + kind + "' (i2c, spi, uart, gpio, connection:CLASS:TYPE, interrupt)");
            break;
        }
        if (parts.size() > idPart + 1) {
            args.Fail("too many ':' parts in '" + token + "'");
            break;
        }
        // With exactly one part behind the fixed ones, the same position means a vector for an
        // interrupt and a connection ID for the others. The two have different ranges, 32 and 64
        // bits.
        if (parts.size() == idPart + 1) {
            if (item.Interrupt) {
                item.Vector = static_cast<uint32_t>(args.CheckNumber(parts[idPart], "the interrupt vector", 0xFFFFFFFF));
            } else {
                item.Id = args.CheckNumber(parts[idPart], "the connection ID", UINT64_MAX);
            }
        }
        for (uint64_t i = 0; i < count; ++i) command.Resources.push_back(item);
    }
    // The repeat limit holds for one item; this one holds for the sum, so "i2c*40 gpio*40" is
    // refused although both counts are allowed.
    if (args.Ok() && command.Resources.size() > 64) args.Fail("at most 64 resources");
}

void ParseBusInterface(Args& args, Command& command) {
    command.Word = args.Choice("the state", {"present", "absent"});
    args.End();
}

// The I2C clock rate, in Hz, as the command's number.
void ParseBusClockRate(Args& args, Command& command) {
    std::string rate = args.Choice("the clock rate", {"100k", "400k", "1M"});
    // The result is dereferenced without a test, so each rate offered in the choice above must be
    // one that sim::ParseBusClock accepts. Extend both together.
    if (args.Ok()) command.Numbers.push_back(*sim::ParseBusClock(rate));
    args.End();
}

void ParseOneByte(Args& args, Command& command) {
    command.Numbers.push_back(args.Byte("B"));
    args.End();
}

void ParseReadyAfter(Args& args, Command& command) {
    command.Numbers.push_back(args.Number("N", 0xFFFFFFFF));
    args.End();
}

void ParsePortByte(Args& args, Command& command) {
    // The order in Numbers is the contract with the code that runs the command: the port first,
    // then the value. The other port commands follow the same order.
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    command.Numbers.push_back(args.Byte("B"));
    args.End();
}

void ParseChipPower(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    command.Numbers.push_back(args.Byte("VOLTAGE"));
    command.Numbers.push_back(args.Byte("CURRENT"));
    args.End();
}

void ParseWait(Args& args, Command& command) {
    // The limit is one hour, 3600000 ms, so a mistyped number is refused when the line is read.
    command.Numbers.push_back(args.Number("MS", 3600 * 1000));
    args.End();
}

// Declared here because the messages of ParseUcmFail need it before its definition among the
// expectation helpers.
std::string Join(std::span<const char* const> words);

// ---- Partners and firmware ----------------------------------------------------------------

bool PdoList(std::string_view text, std::vector<uint32_t>* pdos, std::string* error) {
    // Reads a comma-separated list in which each item is either a raw 0x object or MV:MA, told
    // apart by the colon. The list is rebuilt from empty, and after a failure it holds the items
    // read so far. Used for the pdos= option, the caps command and the public ParsePdoList.
    pdos->clear();
    if (text.empty()) {
        *error = "an empty PDO list";
        return false;
    }
    for (size_t start = 0; start <= text.size();) {
        // The search result is clamped to the text's size, so the last item needs no special case.
        // After a trailing comma start equals the size, the loop runs once more with an empty
        // item, and the list is refused.
        size_t comma = std::min(text.find(',', start), text.size());
        std::string_view item = text.substr(start, comma - start);
        start = comma + 1;
        size_t colon = item.find(':');
        uint64_t value = 0;
        if (colon == std::string_view::npos) {
            // The prefix is required so that a bare "5000", most likely a voltage with its current
            // forgotten, is not taken as a raw object.
            if (!item.starts_with("0x") || !ParseNumber(item, &value) || value > 0xFFFFFFFF) {
                *error = "'" + std::string(item) + "' is neither MV:MA nor a 32-bit 0x object";
                return false;
            }
            pdos->push_back(static_cast<uint32_t>(value));
        } else {
            uint64_t mv = 0, ma = 0;
            if (!ParseNumber(item.substr(0, colon), &mv) || !ParseNumber(item.substr(colon + 1), &ma)) {
                *error = "'" + std::string(item) + "' is not MV:MA (millivolts:milliamperes)";
                return false;
            }
            // A fixed supply: voltage in 50 mV units at bits 19..10, current in 10 mA units at 9..0.
            if (mv % 50 != 0 || mv / 50 > 0x3FF || ma % 10 != 0 || ma / 10 > 0x3FF) {
                *error = "'" + std::string(item) + "': a fixed supply takes 50 mV steps up to 51150 mV and 10 mA steps up to 10230 mA";
                return false;
            }
            // 9000:3000 gives 180 << 10 | 300 = 0x2D12C. The checks above keep both fields within
            // ten bits, so the current cannot spill into the voltage, and the upper bits stay
            // zero, which marks a fixed supply.
            pdos->push_back(static_cast<uint32_t>(((mv / 50) << 10) | (ma / 10)));
        }
        if (comma == text.size()) break;
    }
    if (pdos->size() > 16) {
        *error = "at most 16 PDOs";
        return false;
    }
    return true;
}

struct PartnerKindName {
    const char* Name;
    sim::PartnerKind Kind;
};

// Must list the same names as the choice in ParseAttach. A name accepted there but missing here
// would leave the partner's kind at its default without an error.
constexpr PartnerKindName kPartnerKinds[] = {
    {"pd-source", sim::PartnerKind::PdSource},     {"typec-source", sim::PartnerKind::TypeCSource},
    {"pd-sink", sim::PartnerKind::PdSink},         {"typec-sink", sim::PartnerKind::TypeCSink},
    {"drp", sim::PartnerKind::Drp},                {"swap-reject", sim::PartnerKind::SwapReject},
    {"swap-ignore", sim::PartnerKind::SwapIgnore}, {"many-pdos", sim::PartnerKind::ManyPdos},
    {"long-record", sim::PartnerKind::LongRecord}, {"bad-status", sim::PartnerKind::BadStatus},
};

// Decides which kinds accept as=, the choice of the port's power role after the attach.
bool IsDualRole(sim::PartnerKind kind) {
    return kind == sim::PartnerKind::Drp || kind == sim::PartnerKind::SwapReject || kind == sim::PartnerKind::SwapIgnore;
}

// Gates both pdos= and rdo-pos=, since a contract position has a meaning only with a list of
// offers. Dual-role and faulty partners count as offering.
bool OffersPdos(sim::PartnerKind kind) {
    return kind != sim::PartnerKind::TypeCSource && kind != sim::PartnerKind::TypeCSink &&
           kind != sim::PartnerKind::PdSink;
}

void ParseAttach(Args& args, Command& command) {
    sim::Partner& partner = command.Partner;
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    std::string kind = args.Choice("KIND", {"pd-source", "typec-source", "pd-sink", "typec-sink", "drp", "swap-reject",
                                            "swap-ignore", "many-pdos", "long-record", "bad-status"});
    // The checks of the options depend on the partner's kind, so nothing more is read once the
    // port or the kind has failed.
    if (!args.Ok()) return;
    for (const auto& entry : kPartnerKinds) {
        if (kind == entry.Name) partner.Kind = entry.Kind;
    }
    command.Word = kind;
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("option");
        std::string key, value;
        bool contains = false;
        if (!SplitOption(token, &key, &value, &contains) || contains) {
            args.Fail("unknown option '" + token + "'");
            break;
        }
        if (key == "pdos") {
            std::string problem;
            if (!OffersPdos(partner.Kind)) {
                args.Fail("a " + kind + " partner offers no PDOs");
            } else if (!PdoList(value, &partner.Pdos, &problem)) {
                args.Fail("pdos: " + problem);
            }
        } else if (key == "rdo-pos") {
            if (!OffersPdos(partner.Kind)) args.Fail("a " + kind + " partner makes no contract of its own");
            partner.RdoPosition = static_cast<uint8_t>(args.CheckNumber(value, "rdo-pos", 7));
            // Zero is refused as input because the check behind the loop reads a position of 0 as
            // "not given".
            if (args.Ok() && partner.RdoPosition == 0) args.Fail("rdo-pos counts from 1");
        } else if (key == "current") {
            if (partner.Kind != sim::PartnerKind::TypeCSource) args.Fail("current= is for a typec-source");
            if (value == "default") partner.Current = sim::TypeCCurrent::Default;
            else if (value == "1.5A") partner.Current = sim::TypeCCurrent::A1_5;
            else if (value == "3A") partner.Current = sim::TypeCCurrent::A3;
            else args.Fail("current must be default|1.5A|3A, not '" + value + "'");
        } else if (key == "data") {
            // The role is stored as a number: 0 for host and 1 for device. The as= option below
            // does the same with 0 for sink and 1 for source.
            if (value == "host") partner.DataRole = 0;
            else if (value == "device") partner.DataRole = 1;
            else args.Fail("data must be host|device, not '" + value + "'");
        } else if (key == "as") {
            if (!IsDualRole(partner.Kind)) args.Fail("as= is for a dual-role partner (drp, swap-reject, swap-ignore)");
            if (value == "sink") partner.PowerRole = 0;
            else if (value == "source") partner.PowerRole = 1;
            else args.Fail("as must be source|sink, not '" + value + "'");
        } else {
            args.Fail("unknown option '" + key + "'");
        }
    }
    // Checked behind the loop because pdos= and rdo-pos= may come in either order. With rdo-pos=4
    // and three PDOs the line is refused. Without pdos= the list is empty and the position cannot
    // be checked against it here.
    if (args.Ok() && partner.RdoPosition != 0 && !partner.Pdos.empty() && partner.RdoPosition > partner.Pdos.size()) {
        args.Fail("rdo-pos " + std::to_string(partner.RdoPosition) + " is past the " +
                  std::to_string(partner.Pdos.size()) + " PDOs offered");
    }
}

void ParsePort(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    args.End();
}

void ParsePorts(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    if (args.Ok() && !args.AtEnd()) command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    args.End();
}

void ParseCaps(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    // True for "own" only. A failed choice gives false as well, but then the command is dropped.
    command.Own = args.Choice("own|partner", {"own", "partner"}) == "own";
    std::string list = args.Word("PDOS");
    std::string problem;
    if (args.Ok() && !PdoList(list, &command.Pdos, &problem)) args.Fail("PDOS: " + problem);
    args.End();
}

void ParseRecord(Args& args, Command& command) {
    // The four header bytes are required, and a short line names the first one missing. Data bytes
    // go into the same vector behind them, so Bytes[4] is the first data byte.
    for (const char* what : {"H0", "H1", "H2", "H3"}) command.Bytes.push_back(args.Byte(what));
    while (args.Ok() && !args.AtEnd()) command.Bytes.push_back(args.Byte("a data byte"));
    // Four header bytes plus 64 data bytes: a record of 68 bytes in all passes, one of 69 does
    // not.
    if (args.Ok() && command.Bytes.size() > 4 + 64) args.Fail("at most 64 data bytes");
}

void ParseMilliseconds(Args& args, Command& command) {
    command.Numbers.push_back(args.Number("MS", 3600 * 1000));
    args.End();
}

void ParseCount(Args& args, Command& command) {
    command.Numbers.push_back(args.Number("N", 0xFFFFFFFF));
    args.End();
}

void ParseSwapPolicy(Args& args, Command& command) {
    command.Word = args.Choice("the answer", {"accept", "reject", "ignore"});
    args.End();
}

void ParsePortSwitch(Args& args, Command& command) {
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    // Anything but "on" gives false; a word that is neither "on" nor "off" has already set the
    // error by then.
    command.On = args.Choice("the switch", {"on", "off"}) == "on";
    args.End();
}

void ParseSwitch(Args& args, Command& command) {
    command.On = args.Choice("the switch", {"on", "off"}) == "on";
    args.End();
}

void ParsePdStatusFlag(Args& args, Command& command) {
    command.Word = args.Choice("the replies", {"any", "close"});
    args.End();
}

// A command code, or none: On tells which.
void ParseCommandCode(Args& args, Command& command) {
    if (!args.AtEnd() && args.Peek() == "none") {
        args.Word("CODE");
    } else {
        command.Numbers.push_back(args.Byte("CODE"));
        command.On = true;
    }
}

void ParseIgnore(Args& args, Command& command) {
    ParseCommandCode(args, command);
    args.End();
}

void ParseLate(Args& args, Command& command) {
    ParseCommandCode(args, command);
    if (command.On) command.Numbers.push_back(args.Number("MS", 3600 * 1000));
    args.End();
}

// A role by name or by any value (the driver must refuse what it cannot carry out).
void ParseRole(Args& args, Command& command, const char* first, const char* second) {
    // Fills Numbers with the port and then the role. The first name given by the caller stands for
    // 1 and the second for 2, so ufp and sink are 1, dfp and source are 2. Numbers from 0 to 3
    // pass as they are, which lets a scenario send 0 or 3 although neither has a name.
    command.Numbers.push_back(static_cast<uint64_t>(args.Port()));
    std::string role = args.Word("ROLE");
    if (!args.Ok()) return;
    if (role == first) {
        command.Numbers.push_back(1);
    } else if (role == second) {
        command.Numbers.push_back(2);
    } else {
        // The callbacks take the role as the connector manager's role type, which holds the
        // values 0 to 3 and no others.
        uint64_t value = 0;
        if (!ParseNumber(role, &value)) {
            args.Fail(std::string("ROLE must be ") + first + "|" + second + " or a number, not '" + role + "'");
        } else if (value > 3) {
            args.Fail("ROLE " + role + " is out of range 0..3 (the role type holds no other value)");
        }
        command.Numbers.push_back(value);
    }
    args.End();
}

void ParseDataRole(Args& args, Command& command) { ParseRole(args, command, "ufp", "dfp"); }
void ParsePowerRole(Args& args, Command& command) { ParseRole(args, command, "sink", "source"); }

// The functions "ucm fail" can make fail. Unlike kReportFunctions it includes UcmInitializeDevice
// and UcmConnectorCreate, so those two can be failed here but not named in an expect's fn
// condition.
constexpr const char* kFailableFunctions[] = {
    "UcmInitializeDevice",
    "UcmConnectorCreate",
    "UcmConnectorTypeCAttach",
    "UcmConnectorTypeCDetach",
    "UcmConnectorTypeCCurrentAdChanged",
    "UcmConnectorChargingStateChanged",
    "UcmConnectorPdConnectionStateChanged",
    "UcmConnectorDataDirectionChanged",
    "UcmConnectorPowerDirectionChanged",
    "UcmConnectorPdPartnerSourceCaps",
    "UcmConnectorPdSourceCaps",
};

void ParseUcmFail(Args& args, Command& command) {
    // Leaves Numbers holding the status and then the number of calls. An unknown function is
    // refused when the file is read, because a rule for it would simply never take effect in the
    // run.
    command.Word = args.Word("FUNCTION");
    if (!args.Ok()) return;
    if (std::find_if(std::begin(kFailableFunctions), std::end(kFailableFunctions),
                     [&](const char* name) { return command.Word == name; }) == std::end(kFailableFunctions)) {
        args.Fail("unknown FUNCTION '" + command.Word + "' (" + Join(kFailableFunctions) + ")");
        return;
    }
    std::string status = args.Word("STATUS");
    if (!args.Ok()) return;
    uint64_t value = 0;
    if (std::optional<NTSTATUS> named = StatusFromName(status)) {
        // NTSTATUS is signed, and error codes are negative. Going through ULONG keeps the value at
        // 32 bits: 0xC000009A stays that number instead of being sign-extended to
        // 0xFFFFFFFFC000009A.
        value = static_cast<ULONG>(*named);
    } else if (!ParseNumber(status, &value) || value > 0xFFFFFFFF) {
        args.Fail("STATUS must be a status name or a 32-bit number, not '" + status + "'");
        return;
    }
    command.Numbers.push_back(value);
    // One call by default, pushed first so that times= only has to overwrite it. An explicit 0
    // means every call.
    command.Numbers.push_back(1);
    if (!args.AtEnd()) {
        std::string token = args.Word("times=N");
        std::string key, text;
        bool contains = false;
        if (!SplitOption(token, &key, &text, &contains) || contains || key != "times") {
            args.Fail("unknown option '" + token + "'");
        } else {
            command.Numbers[1] = args.CheckNumber(text, "times", 0xFFFFFFFF);
        }
    }
    args.End();
}

void ParseTrace(Args& args, Command& command) {
    // "off" is handled before the flags are parsed and becomes flags 0 with level 0, so both forms
    // leave the same two numbers in Numbers.
    if (!args.AtEnd() && args.Peek() == "off") {
        args.Word("off");
        command.Numbers = {0, 0};
    } else {
        ULONG flags = 0;
        UCHAR level = 0;
        std::string problem;
        std::string flagText = args.Word("FLAGS");
        if (args.Ok() && !ParseTraceFlags(flagText, &flags, &problem)) args.Fail(problem);
        std::string levelText = args.Word("LEVEL");
        if (args.Ok() && !ParseTraceLevel(levelText, &level, &problem)) args.Fail(problem);
        command.Numbers.push_back(flags);
        command.Numbers.push_back(level);
    }
    args.End();
}

void ParseFault(Args& args, Command& command) {
    if (!args.AtEnd() && args.Peek() == "clear") {
        args.Word("clear");
        // ParseLine set the kind to Op::Fault before calling this function. The clear form changes
        // it here, and the order check that follows sees the new kind.
        command.Kind = Op::FaultClear;
        args.End();
        return;
    }
    sim::FaultRule& rule = command.Fault;
    std::string target = args.Word("T");
    // -1 stands for "whatever target" and, below, "whatever register". A given target must lie
    // below sim::kTargets.
    if (args.Ok()) rule.Target = target == "*" ? -1 : static_cast<int>(args.CheckNumber(target, "T", sim::kTargets - 1));
    std::string reg = args.Word("R");
    if (args.Ok()) rule.Register = reg == "*" ? -1 : static_cast<int>(args.CheckNumber(reg, "R", 0xFF));
    std::string kind = args.Choice("the fault", {"nak", "timeout", "short"});
    // Falls back to Nak for "nak" and also for the empty string of a failed choice; in the second
    // case the command is dropped anyway.
    rule.Kind = kind == "timeout" ? sim::FaultKind::Timeout : kind == "short" ? sim::FaultKind::Short : sim::FaultKind::Nak;
    command.Word = kind;
    rule.Times = 1;
    // Remembers the options already seen, so that a repeated one is refused here instead of the
    // last value winning as it does for attach and acpi child.
    std::vector<std::string> given;
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("OPTION");
        std::string key, value;
        bool contains = false;
        if (!SplitOption(token, &key, &value, &contains) || contains ||
            (key != "times" && key != "skip" && key != "at")) {
            args.Fail("unknown option '" + token + "'");
        } else if (std::find(given.begin(), given.end(), key) != given.end()) {
            args.Fail("option '" + key + "' given twice");
        } else {
            given.push_back(key);
            if (key == "times") rule.Times = static_cast<uint32_t>(args.CheckNumber(value, "times", 0xFFFFFFFF));
            if (key == "skip") rule.Skip = static_cast<uint32_t>(args.CheckNumber(value, "skip", 0xFFFFFFFF));
            if (key == "at") {
                rule.At = args.CheckNumber(value, "at", 0xFFFFFFFF);
                // Transfers are numbered from 1, so at=0 could match none and is refused.
                if (args.Ok() && rule.At == 0) args.Fail("at counts transfers from 1");
            }
        }
    }
    args.End();
}

// ---- I/O controls ----

void SetRecord(IoctlCall& call, uint8_t target, uint8_t reg, uint16_t length, const std::vector<uint8_t>& data,
               uint8_t port = 0) {
    // Builds the driver's record and stores its raw bytes as the input buffer of the control.
    // Starting from an empty record leaves the data bytes that are not filled at zero.
    REGISTER_ACCESS_RECORD record{};
    record.PortIndex = port;
    record.TargetIndex = target;
    record.RegisterAddress = reg;
    // The length is given apart from the data: a read states how many bytes it wants and passes no
    // data at all.
    record.DataLength = length;
    // The clamp keeps the copy inside the record. The write form calls this function even after it
    // has reported too many data bytes, so the vector can be longer than the field.
    std::copy_n(data.begin(), std::min<size_t>(data.size(), REGISTER_DATA_MAX), record.Data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    call.Input.assign(bytes, bytes + sizeof record);
}

// The record's port index: "port=P" after the other arguments (0 when absent).
uint8_t RecordPort(Args& args, const std::string& token) {
    // Takes a byte from 0 to 255, unlike Args::Port, so a record can carry an index for which
    // there is no port.
    std::string key, value;
    bool contains = false;
    if (!SplitOption(token, &key, &value, &contains) || contains || key != "port") {
        args.Fail("unexpected argument '" + token + "'");
        return 0;
    }
    return static_cast<uint8_t>(args.CheckNumber(value, "port", 0xFF));
}

// Shared by the direct forms and by as-user, with args standing behind the form's own word. Each
// branch fills the code, the input bytes and the output size of the call, and the End at the
// bottom covers them all.
void ParseIoctlForm(Args& args, Command& command, const std::string& form) {
    IoctlCall& call = command.Ioctl;
    if (form == "read") {
        call.Form = IoctlForm::Read;
        call.Code = IOCTL_REGISTER_READ;
        uint8_t target = args.Byte("T");
        uint8_t reg = args.Byte("R");
        // LEN takes the full 16 bits of the record's length field and is not held to the size of
        // the record's data area, so a scenario can ask for more than fits.
        auto length = static_cast<uint16_t>(args.Number("LEN", 0xFFFF));
        uint8_t port = args.Ok() && !args.AtEnd() ? RecordPort(args, args.Word("port=P")) : 0;
        SetRecord(call, target, reg, length, {}, port);
        call.OutputLength = sizeof(REGISTER_ACCESS_RECORD);
    } else if (form == "write") {
        call.Form = IoctlForm::Write;
        call.Code = IOCTL_REGISTER_WRITE;
        uint8_t target = args.Byte("T");
        uint8_t reg = args.Byte("R");
        std::vector<uint8_t> data;
        uint8_t port = 0;
        while (args.Ok() && !args.AtEnd()) {
            // A word with '=' cannot be a data byte, so it ends the data and must be port=P. Words
            // after it are left for End to refuse: "ioctl write 0 0x1A 0x4A port=1" writes one
            // byte.
            if (args.Peek().find('=') != std::string::npos) {
                port = RecordPort(args, args.Word("port=P"));
                break;
            }
            data.push_back(args.Byte("a data byte"));
        }
        if (args.Ok() && data.empty()) args.Fail("missing the data bytes");
        if (args.Ok() && data.size() > REGISTER_DATA_MAX) args.Fail("at most 255 data bytes");
        SetRecord(call, target, reg, static_cast<uint16_t>(data.size()), data, port);
        call.OutputLength = 0;
    } else if (form == "status") {
        call.Form = IoctlForm::Status;
        call.Code = IOCTL_PORT_STATUS;
        call.Input = {args.Byte("PORT")};
        call.OutputLength = sizeof(PORT_STATUS_RECORD);
    } else if (form == "hold") {
        call.Form = IoctlForm::Hold;
        call.Code = IOCTL_REGISTER_WRITE;
        std::string state = args.Choice("the switch", {"on", "off"});
        // The hold switch is an ordinary register write of one byte to the debug target, so it
        // takes the same way as "ioctl write" and differs only in the Form recorded.
        SetRecord(call, DEBUG_TARGET, DEBUG_SWITCH_HOLD_POWER_DOWN, 1,
                  {static_cast<uint8_t>(state == "on" ? DEBUG_SWITCH_ON : DEBUG_SWITCH_OFF)});
        call.OutputLength = 0;
    } else if (form == "raw") {
        call.Form = IoctlForm::Raw;
        call.Code = static_cast<ULONG>(args.Number("CODE", 0xFFFFFFFF));
        std::string input = args.Word("INPUT-HEX");
        // As with the raw ACPI answer, "-" means an empty input buffer. Nothing is checked against
        // a known record here, so code, input and output size can be combined freely.
        if (args.Ok() && input != "-" && !ParseHexBytes(input, &call.Input)) {
            args.Fail("INPUT-HEX must be hex bytes, two digits each, or - for none; not '" + input + "'");
        }
        if (args.Ok() && call.Input.size() > 0x10000) args.Fail("at most 65536 input bytes");
        call.OutputLength = static_cast<size_t>(args.Number("OUTPUT-LEN", 0x10000));
    }
    args.End();
}

void ParseIoctlRead(Args& args, Command& command) { ParseIoctlForm(args, command, "read"); }
void ParseIoctlWrite(Args& args, Command& command) { ParseIoctlForm(args, command, "write"); }
void ParseIoctlStatus(Args& args, Command& command) { ParseIoctlForm(args, command, "status"); }
void ParseIoctlHold(Args& args, Command& command) { ParseIoctlForm(args, command, "hold"); }
void ParseIoctlRaw(Args& args, Command& command) { ParseIoctlForm(args, command, "raw"); }

void ParseIoctlAsUser(Args& args, Command& command) {
    // Sets the flag and then reads the next word as the form, so "ioctl as-user status 0" builds
    // the same call as "ioctl status 0" apart from AsUser.
    command.Ioctl.AsUser = true;
    std::string form = args.Choice("the I/O control", {"read", "write", "status", "hold", "raw"});
    if (args.Ok()) ParseIoctlForm(args, command, form);
}

// ---- Expectations ----

// "a, b, c"
std::string Join(std::span<const char* const> words) {
    std::string text;
    for (const char* word : words) text += (text.empty() ? "" : ", ") + std::string(word);
    return text;
}

// Every name the chip gives a register, each once, in the order of the targets.
const std::vector<std::string>& RegisterNameList() {
    // Built once, on first use, by asking the chip for all 256 registers of each target. Registers
    // without a name are left out, and a name shared by several targets is listed once.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int target = 0; target < sim::kTargets; ++target) {
            for (int reg = 0; reg < 256; ++reg) {
                const char* name = sim::RegisterName(target, static_cast<uint8_t>(reg));
                if (name != nullptr && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
            }
        }
        return list;
    }();
    return names;
}

bool IsRegisterName(const std::string& name) {
    // A set copy of the list for the check made on reg= conditions, so that long scenarios do not
    // search the list for each line.
    static const std::unordered_set<std::string> names(RegisterNameList().begin(), RegisterNameList().end());
    return names.count(name) != 0;
}

std::string RegisterNames() {
    std::string text;
    for (const std::string& name : RegisterNameList()) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Closed sets of values: an expect that names a value outside its set can never be met, so
// it is refused when the file is parsed.
constexpr const char* kTransferOps[] = {"read", "write"};
constexpr const char* kRoleCallbacks[] = {"EvtConnectorSetDataRole", "EvtConnectorSetPowerRole"};
constexpr const char* kFirmwareEvents[] = {"command", "record", "message"};
// The connector-manager functions an fn condition may name. It differs from kFailableFunctions,
// which also holds the two creation calls.
constexpr const char* kReportFunctions[] = {
    "UcmConnectorTypeCAttach",           "UcmConnectorTypeCDetach",          "UcmConnectorTypeCCurrentAdChanged",
    "UcmConnectorChargingStateChanged",  "UcmConnectorPdConnectionStateChanged",
    "UcmConnectorDataDirectionChanged",  "UcmConnectorPowerDirectionChanged", "UcmConnectorPdPartnerSourceCaps",
    "UcmConnectorPdSourceCaps",
};
constexpr const char* kPnpCallbacks[] = {
    "DriverEntry",
    "EvtDeviceAdd",
    "EvtPrepareHardware",
    "EvtDeviceD0Entry",
    "EvtDeviceD0EntryPostInterruptsEnabled",
    "EvtDeviceSelfManagedIoInit",
    "EvtDeviceSelfManagedIoRestart",
    "EvtDeviceSelfManagedIoSuspend",
    "EvtIoStop",
    "EvtDeviceD0ExitPreInterruptsDisabled",
    "EvtDeviceD0Exit",
    "EvtReleaseHardware",
    "EvtDeviceQueryStop",
    "EvtDeviceSelfManagedIoFlush",
    "EvtDeviceSelfManagedIoCleanup",
    "EvtDriverCleanup",
    "EvtDriverUnload",
};

// Says for one event kind which key may be tested and what type its value has. ParseExpect stores
// that type in the condition, and ConditionHolds compares by it. Choices is used by
// ValueKind::Choice alone and stays empty for the others.
struct ExpectKey {
    const char* Kind;
    const char* Key;
    ValueKind Value;
    std::span<const char* const> Choices = {};  // ValueKind::Choice: the values it can take
};

// The value kind must agree with how the event is written as JSON. Number matches a bare number,
// while HexNumber, Status and NumberList compare quoted numbers such as "0x1A". An entry with the
// wrong one would parse but never match. A key with "args." is looked up inside the event's args
// object.
constexpr ExpectKey kExpectKeys[] = {
    {"pnp", "callback", ValueKind::Choice, kPnpCallbacks},
    {"pnp", "status", ValueKind::Status},
    {"i2c", "op", ValueKind::Choice, kTransferOps},
    {"i2c", "target", ValueKind::Number},
    {"i2c", "addr", ValueKind::HexNumber},
    {"i2c", "reg", ValueKind::Register},
    {"i2c", "data", ValueKind::Bytes},
    {"i2c", "status", ValueKind::Status},
    {"ucm", "fn", ValueKind::Choice, kReportFunctions},
    {"ucm", "connector", ValueKind::Number},
    {"ucm", "status", ValueKind::Status},
    {"ucm", "args.Partner", ValueKind::Number},
    {"ucm", "args.CurrentAdvertisement", ValueKind::Number},
    {"ucm", "args.ChargingState", ValueKind::Number},
    {"ucm", "args.PdConnState", ValueKind::Number},
    {"ucm", "args.Rdo", ValueKind::HexNumber},
    {"ucm", "args.Pdos", ValueKind::NumberList},
    {"ucm", "args.Success", ValueKind::Bool},
    {"ucm", "args.DataRole", ValueKind::Number},
    {"ucm", "args.PowerRole", ValueKind::Number},
    {"debug", "text", ValueKind::Text},
    {"trace", "level", ValueKind::Number},
    {"trace", "flag", ValueKind::Number},
    {"trace", "text", ValueKind::Text},
    {"ioctl", "code", ValueKind::HexNumber},
    {"ioctl", "status", ValueKind::Status},
    {"ioctl", "information", ValueKind::Number},
    {"ioctl", "output", ValueKind::Bytes},
    {"verifier", "text", ValueKind::Text},
    {"step", "line", ValueKind::Number},
    {"step", "command", ValueKind::Text},
    {"request", "callback", ValueKind::Choice, kRoleCallbacks},
    {"request", "connector", ValueKind::Number},
    {"request", "role", ValueKind::Number},
    {"request", "status", ValueKind::Status},
    {"fw", "event", ValueKind::Choice, kFirmwareEvents},
    {"fw", "bytes", ValueKind::Bytes},
    {"fw", "header", ValueKind::Bytes},
    {"fw", "data", ValueKind::Bytes},
    {"fw", "port", ValueKind::Number},
    {"fw", "msgtype", ValueKind::Number},
    {"fw", "checksum_ok", ValueKind::Bool},
};

constexpr const char* kEventKinds[] = {"pnp", "i2c", "ucm", "request", "fw", "debug", "trace", "ioctl", "verifier", "step"};

const ExpectKey* FindKey(const std::string& kind, const std::string& key) {
    // By "kind key", looked up once per condition of every expect line.
    static const std::unordered_map<std::string, const ExpectKey*> keys = [] {
        // The pointers stay valid because the entries live in a constant array that exists for the
        // whole program.
        std::unordered_map<std::string, const ExpectKey*> table;
        for (const auto& entry : kExpectKeys) table.emplace(std::string(entry.Kind) + " " + entry.Key, &entry);
        return table;
    }();
    // Kept per thread and refilled for each lookup, which avoids building a new string for every
    // condition. A kind contains no blank, so the first blank separates it from the key.
    thread_local std::string name;
    name.assign(kind);
    name += ' ';
    name += key;
    auto it = keys.find(name);
    return it == keys.end() ? nullptr : it->second;
}

std::string KeysOf(const std::string& kind) {
    std::string keys;
    for (const auto& entry : kExpectKeys) {
        if (kind == entry.Kind) keys += (keys.empty() ? "" : ", ") + std::string(entry.Key);
    }
    return keys;
}

void ParseExpect(Args& args, Command& command) {
    Expectation& expect = command.Expect;
    // The two modifiers exclude each other. After "no", the word "unordered" would be read as the
    // event kind and refused, and the other way round.
    if (!args.AtEnd() && args.Peek() == "no") {
        args.Word("no");
        expect.Negated = true;
    } else if (!args.AtEnd() && args.Peek() == "unordered") {
        args.Word("unordered");
        expect.Unordered = true;
    }
    // The reference points into the line's tokens, which do not change while the line is parsed,
    // so it stays good through the loop below.
    const std::string& kind = args.Word("KIND");
    if (!args.Ok()) return;
    if (std::find_if(std::begin(kEventKinds), std::end(kEventKinds), [&](const char* k) { return kind == k; }) ==
        std::end(kEventKinds)) {
        args.Fail("unknown event kind '" + kind + "' (" + Join(kEventKinds) + ")");
        return;
    }
    expect.Kind = kind;
    expect.Conditions.reserve(args.Remaining());
    while (args.Ok() && !args.AtEnd()) {
        const std::string& token = args.Word("key=value");
        // Conditions are collected as a list, and Matches requires all of them. The same key may
        // be repeated, so text~=a text~=b asks for a text that contains both.
        Condition condition;
        if (!SplitOption(token, &condition.Key, &condition.Value, &condition.Contains)) {
            args.Fail("'" + token + "' is not key=value or key~=value");
            break;
        }
        const ExpectKey* entry = FindKey(kind, condition.Key);
        if (entry == nullptr) {
            args.Fail("an event of kind " + kind + " has no key '" + condition.Key + "' (keys: " + KeysOf(kind) + ")");
            break;
        }
        condition.Kind = entry->Value;
        const std::string& value = condition.Value;
        uint64_t number = 0;
        switch (condition.Kind) {
        case ValueKind::Text: break;
        case ValueKind::Choice: {
            // With ~= it is enough that one of the allowed values contains the given part, so
            // callback~=D0Entry passes. A part found in none of them is refused, since the
            // expectation could never be met.
            auto known = [&](const char* choice) {
                return condition.Contains ? std::string_view(choice).find(value) != std::string_view::npos
                                          : value == choice;
            };
            if (std::none_of(entry->Choices.begin(), entry->Choices.end(), known)) {
                args.Fail(std::string(condition.Contains ? "no " : "unknown ") + condition.Key + " '" + value + "'" +
                          (condition.Contains ? " contains it" : "") + " (" + Join(entry->Choices) + ")");
            }
            break;
        }
        case ValueKind::Status:
            if (condition.Contains) {
                args.Fail("~= compares text; " + condition.Key + " takes =");
            } else if (std::optional<NTSTATUS> status = StatusFromName(value)) {
                // The cast through ULONG keeps an error status at 32 bits, the form in which the
                // event's status string is read back.
                condition.Numbers.push_back(static_cast<ULONG>(*status));
            } else if (ParseNumber(value, &number)) {
                condition.Numbers.push_back(number);
            } else {
                args.Fail("'" + value + "' for " + condition.Key + " is neither a number nor a status name such as STATUS_SUCCESS");
            }
            break;
        case ValueKind::Register:
            if (condition.Contains) {
                args.Fail("~= compares text; " + condition.Key + " takes =");
            } else if (ParseNumber(value, &number)) {
                // A number is stored in Numbers, while a register name leaves Numbers empty.
                // ConditionHolds relies on that emptiness to know that Value holds a name.
                condition.Numbers.push_back(number);
            } else if (!IsRegisterName(value)) {
                args.Fail("'" + value + "' for " + condition.Key + " is neither a number nor a register name (" +
                          RegisterNames() + ")");
            }
            break;
        case ValueKind::Number:
        case ValueKind::HexNumber:
            if (condition.Contains) args.Fail("~= compares text; " + condition.Key + " takes =");
            else if (!ParseNumber(value, &number)) args.Fail("bad number '" + value + "' for " + condition.Key);
            // ConditionHolds reads Numbers[0] without checking the size, so a condition of this
            // kind must leave here with one entry. After a failed parse the entry means nothing,
            // but the line is refused then.
            condition.Numbers.push_back(number);
            break;
        case ValueKind::Bytes: {
            if (!IsHexBytes(value)) args.Fail(condition.Key + " needs hex bytes, two digits each, not '" + value + "'");
            // Lowered once here so that ConditionHolds has to lower only the event's side. value
            // refers to this same string and changes with it.
            condition.Value = Lower(value);
            break;
        }
        case ValueKind::Bool:
            if (condition.Contains) args.Fail("~= compares text; " + condition.Key + " takes =");
            else if (value != "true" && value != "false") args.Fail(condition.Key + " must be true or false");
            condition.Numbers.push_back(value == "true" ? 1 : 0);
            break;
        case ValueKind::NumberList:
            // Works like the loop in PdoList: the last item ends at the clamped size, and an empty
            // item, from an empty value or a trailing comma, fails as a number.
            for (size_t start = 0; args.Ok() && start <= value.size();) {
                size_t comma = std::min(value.find(',', start), value.size());
                std::string item = value.substr(start, comma - start);
                if (!ParseNumber(item, &number)) {
                    args.Fail("bad number '" + item + "' in " + condition.Key);
                    break;
                }
                condition.Numbers.push_back(number);
                start = comma + 1;
                if (comma == value.size()) break;
            }
            // ~= on a list asks whether one entry is present, so more than one number has no
            // meaning there.
            if (args.Ok() && condition.Contains && condition.Numbers.size() != 1) {
                args.Fail(condition.Key + "~= takes one number");
            }
            break;
        }
        expect.Conditions.push_back(std::move(condition));
    }
}

// A group of commands under one heading of the help. The order of sections and commands is the
// order in which the references print them.
struct Section {
    const char* Title;
    std::vector<CommandForm> Commands;
};

const std::vector<Section>& Sections() {
    static const std::vector<Section> sections = {
        {"Set-up before start (or after stop)",
         {
             {"acpi clear", "acpi clear [all]",
              "Removes every child below the device node; the node's own entry stays, unless all is given.",
              "acpi clear", ParseAcpiClear},
             {"acpi child",
              "acpi child NAME [flags=N] [token=B] [position=B] [pld=HEX] [pld-length=N] [pld-signature=N] "
              "[pld-count=N] [pld-type=N] [name-length=N] [no-pld] [eval-status=S]",
              "Adds a child below the device node. flags defaults to 1 (has objects of its own), token to 1, "
              "position to the number of children before it; pld gives the raw _PLD bytes instead, pld-length "
              "the DataLength of the answer, pld-signature its Signature, pld-count its argument Count and "
              "pld-type the Type of its argument (each instead of the right one, the rest of the answer "
              "unchanged), name-length pads the name with X to that many characters, no-pld leaves the child "
              "without a _PLD object, eval-status makes its evaluation fail with S.",
              "acpi child \\_SB.I2C1.TPC0.CON2 token=1 position=2", ParseAcpiChild},
             {"acpi answer", "acpi answer ANSWER",
              "How the enumeration answers. A short buffer gets STATUS_BUFFER_OVERFLOW with the size needed "
              "(normal), with the size just given (needed-not-larger), with 0 (needed-zero) or with a wrong "
              "signature (overflow-wrong-signature); a buffer that fits gets a wrong signature "
              "(success-wrong-signature) or a count of 0 (zero-children).",
              "acpi answer needed-not-larger", ParseAcpiAnswer},
             {"acpi raw-answer", "acpi raw-answer HEX [status=S]",
              "Answers every enumeration with these bytes (and status) instead of the namespace; bytes that do "
              "not fit get the normal overflow answer.",
              "acpi raw-answer 4165694701000000 status=0", ParseAcpiRawAnswer},
             {"resources", "resources default | none | ITEM...",
              "The descriptors of the start, in order: i2c, spi, uart, gpio, connection:CLASS:TYPE (connection "
              "resources, each with :ID for an ID of its own; by default the chip's ID for its slot), interrupt "
              "(with :VECTOR); ITEM*N or ITEM=N repeats an item. default is eight I2C connections and one interrupt.",
              "resources gpio i2c*7 interrupt", ParseResources},
             {"bus-interface", "bus-interface present|absent",
              "Whether the driver below answers the bus interface query at device creation.", "bus-interface absent",
              ParseBusInterface},
         }},
        {"Chip registers (no alert; any time)",
         {
             {"chip variant", "chip variant B", "The firmware variant register (0xAA or 0xAB; other values too).",
              "chip variant 0xAB", ParseOneByte},
             {"chip ready-after", "chip ready-after N",
              "The ready register answers 0xFF to N reads after each power-on.", "chip ready-after 3", ParseReadyAfter},
             {"chip mode", "chip mode PORT B", "The port's mode byte (bit 0 source only, bit 1 sink only).",
              "chip mode 1 0x02", ParsePortByte},
             {"chip status", "chip status PORT B",
              "The port's status register (bit 0 source, bit 1 sink, bit 5 power figures to read).",
              "chip status 0 0x22", ParsePortByte},
             {"chip power", "chip power PORT VOLTAGE CURRENT", "The port's power registers 0xF3 and 0xF5.",
              "chip power 0 50 60", ParseChipPower},
         }},
        {"Lifecycle",
         {
             {"start", "start",
              "Loads the driver if needed, adds the device and starts it, then runs until idle.", "start", ParseNothing},
             {"stop", "stop", "Orderly removal of the device, then the driver is unloaded.", "stop", ParseNothing},
             {"suspend", "suspend", "The device leaves D0 (D3).", "suspend", ParseNothing},
             {"resume", "resume", "The device returns to D0, then runs until idle.", "resume", ParseNothing},
             {"query-stop", "query-stop", "Asks the device whether it may be stopped.", "query-stop", ParseNothing},
         }},
        {"Chip events (raise alert bits, then run until idle)",
         {
             {"power-on", "power-on", "The chip powers on: the firmware restarts, alert bit 1.", "power-on",
              ParseNothing},
             {"power-down", "power-down", "The chip powers down: alert bit 0.", "power-down", ParseNothing},
             {"alert", "alert B", "Raises raw alert bits.", "alert 0x10", ParseOneByte},
         }},
        {"Partners and the chip's firmware (then run until idle)",
         {
             {"attach",
              "attach PORT KIND [pdos=MV:MA,...] [rdo-pos=N] [current=default|1.5A|3A] [data=host|device] "
              "[as=source|sink]",
              "Plugs a partner into the port's connector; the firmware posts a port event with the port's status "
              "alert. KIND: pd-source (a PD charger), typec-source (Type-C current only), pd-sink and typec-sink "
              "(the port sources), drp (dual-role, accepts swaps), and the faulty swap-reject (refuses every swap), "
              "swap-ignore (never answers a swap), many-pdos (more than seven PDOs), long-record (announces more "
              "data than the driver's buffers hold), bad-status (a status record of the wrong length). pdos: the "
              "offer, fixed supplies in mV:mA or raw 0x objects (default: the firmware's list); rdo-pos: the object "
              "position of the contract; current: a typec-source's advertisement; data: the port's data role after "
              "the attach; as: the port's power role with a dual-role partner.",
              "attach 1 pd-source pdos=5000:3000,9000:3000,15000:3000,20000:3000 rdo-pos=4", ParseAttach},
             {"detach", "detach PORT", "Unplugs the partner; the firmware posts a port event.", "detach 1", ParsePort},
             {"caps", "caps PORT own|partner PDOS",
              "The port's own or the partner's capabilities change (mV:mA or 0x objects); a port event follows.",
              "caps 0 own 5000:1500", ParseCaps},
             {"record", "record H0 H1 H2 H3 [DATA...]",
              "Presents a raw firmware record (four header bytes, then the data bytes) after those already queued.",
              "record 0x04 0 0 0", ParseRecord},
             {"fw port-event", "fw port-event PORT [PORT]",
              "The firmware posts a port event for the port with nothing changed (after a power-on, for example); "
              "with two ports, one for each, back to back.",
              "fw port-event 1", ParsePorts},
             {"fw delay", "fw delay MS", "The time between a command's trigger and its reply (default 1 ms).",
              "fw delay 5", ParseMilliseconds},
             {"fw message-delay", "fw message-delay MS",
              "The time the firmware takes to clear a message's length byte after the doorbell (default 0.5 ms).",
              "fw message-delay 2", ParseMilliseconds},
             {"fw busy-doorbell", "fw busy-doorbell N",
              "The message buffer's length byte stays non-zero for the next N reads.", "fw busy-doorbell 3",
              ParseCount},
             {"fw swap", "fw swap accept|reject|ignore",
              "How every partner that takes swaps answers them: accept (the default), reject (a reply carrying "
              "data), ignore (no answer).",
              "fw swap reject", ParseSwapPolicy},
             {"fw pd-failed", "fw pd-failed PORT on|off", "The PD negotiation status of the port.",
              "fw pd-failed 1 on", ParsePortSwitch},
             {"fw manual", "fw manual on|off",
              "In manual mode the firmware answers nothing by itself; only injected records are presented.",
              "fw manual on", ParseSwitch},
             {"fw port-event-hold", "fw port-event-hold on|off",
              "on (the default): a port event waits until the exchange in progress is over and the mailbox has "
              "been quiet a while; off: it is presented as soon as it happens, also between a command and its "
              "reply.",
              "fw port-event-hold off", ParseSwitch},
             {"fw pd-status-flag", "fw pd-status-flag any|close",
              "Which replies carry byte 3 bit 6 after a PD status change, until the PD status is read: close (the "
              "default) the replies to the closing command only, any whatever reply comes next.",
              "fw pd-status-flag any", ParsePdStatusFlag},
             {"fw ignore", "fw ignore CODE|none",
              "The firmware takes the commands with this code and never answers them (none: it answers every "
              "command).",
              "fw ignore 0x12", ParseIgnore},
             {"fw late", "fw late CODE MS | fw late none",
              "The firmware answers the commands with this code MS milliseconds after their trigger (none: after "
              "the reply delay); the replies to the commands after them still come in the order of the triggers.",
              "fw late 0x12 50", ParseLate},
         }},
        {"The connector manager",
         {
             {"ucm data-role", "ucm data-role PORT ROLE",
              "The connector manager asks the port's connector for a data role: ufp, dfp or a number 0..3 (3: a "
              "value the driver must refuse).",
              "ucm data-role 1 dfp", ParseDataRole},
             {"ucm power-role", "ucm power-role PORT ROLE",
              "The connector manager asks the port's connector for a power role: sink, source or a number 0..3.",
              "ucm power-role 0 source", ParsePowerRole},
             {"ucm fail", "ucm fail FUNCTION STATUS [times=N]",
              "Makes the next N calls (default 1; 0: every one) of a connector-manager function fail with STATUS "
              "(a name or a number).",
              "ucm fail UcmConnectorTypeCAttach STATUS_INSUFFICIENT_RESOURCES", ParseUcmFail},
         }},
        {"Private I/O controls (as an administrator unless as-user)",
         {
             {"ioctl read", "ioctl read T R LEN [port=P]",
              "Register read of LEN bytes from register R of target T (port=P: the record's port index, "
              "0 by default).",
              "ioctl read 2 0x95 1", ParseIoctlRead},
             {"ioctl write", "ioctl write T R BYTES... [port=P]",
              "Register write of the bytes to register R of target T; target 9 is the debug switch.",
              "ioctl write 0 0x1A 0x4A", ParseIoctlWrite},
             {"ioctl status", "ioctl status PORT", "Status query of a port.", "ioctl status 0", ParseIoctlStatus},
             {"ioctl hold", "ioctl hold on|off", "The debug switch that holds off the power-down handling.",
              "ioctl hold on", ParseIoctlHold},
             {"ioctl raw", "ioctl raw CODE INPUT-HEX OUTPUT-LEN",
              "Any control code with any input bytes (- for none) and an output buffer of OUTPUT-LEN bytes.",
              "ioctl raw 0xA0002818 00 6", ParseIoctlRaw},
             {"ioctl as-user", "ioctl as-user read|write|status|hold|raw ...",
              "The same I/O controls sent by an unprivileged caller.", "ioctl as-user status 0", ParseIoctlAsUser},
         }},
        {"Harness",
         {
             {"fault", "fault T|* R|* nak|timeout|short [times=N] [skip=N] [at=K] | fault clear",
              "Makes the next N transfers (default 1; 0: every one) to a target and register fail, after "
              "letting the first `skip` of them pass; at=K fails only the K-th transfer of the run (counted "
              "from 1 over every target, whatever the rules).",
              "fault 2 0x68 nak skip=2", ParseFault},
             {"bus clock", "bus clock 100k|400k|1M",
              "The I2C clock rate from here on (400k at the start), with the minimum START, STOP, clock and "
              "bus-free timings of its speed mode.",
              "bus clock 1M", ParseBusClockRate},
             {"wait", "wait MS", "Lets MS milliseconds pass, then runs until idle.", "wait 500", ParseWait},
             {"trace", "trace FLAGS LEVEL | trace off",
              "Enables the driver's trace messages. FLAGS: names joined by + (driver, device, queue, resources, "
              "discovery, acpi, connector, power, controller; all) or a number whose bit n-1 enables flag n. "
              "LEVEL, the highest level shown: error, warning, information, verbose or a number.",
              "trace controller+connector information", ParseTrace},
             {"expect", "expect [no|unordered] KIND [key=value|key~=value]...",
              "Asserts that an event of the kind matching every condition occurred after the event the "
              "previous expect took (with no: that none did; with unordered: that one occurred since the last "
              "command began, before or after the others, and it takes none).",
              "expect ucm fn=UcmConnectorTypeCDetach connector=0x100", ParseExpect},
         }},
    };
    return sections;
}

// Declared ahead because the lookup table below stores each form's operation when it is built, so
// a parsed line needs no search by name.
Op OpOf(const std::string& name);

// Every command form by its first word: the one-word form of that name, if any, and the
// two-word forms that begin with it, with their operations.
struct FormEntry {
    const CommandForm* Form;
    Op Kind;
};
struct FirstWord {
    // Alone is empty when the word exists only as the beginning of two-word commands, as with
    // "chip". Second holds the rest of each name, such as "mode", without the first word.
    std::optional<FormEntry> Alone;
    std::vector<std::pair<std::string, FormEntry>> Second;
};
const std::unordered_map<std::string, FirstWord>& FormsByFirstWord() {
    static const std::unordered_map<std::string, FirstWord> forms = [] {
        std::unordered_map<std::string, FirstWord> table;
        for (const auto& section : Sections()) {
            for (const auto& form : section.Commands) {
                std::string name = form.Name;
                const size_t space = name.find(' ');
                // The entry points into the static table of Sections, whose elements do not move
                // once it is built.
                FormEntry entry{&form, OpOf(name)};
                if (space == std::string::npos) {
                    table[name].Alone = entry;
                } else {
                    table[name.substr(0, space)].Second.emplace_back(name.substr(space + 1), entry);
                }
            }
        }
        return table;
    }();
    return forms;
}

// Returns null for an unknown command and leaves consumed untouched then. Otherwise consumed says
// how many tokens belong to the name: 2 for "bus clock 1M", 1 for "wait 500".
const FormEntry* FindCommand(const std::vector<std::string>& tokens, size_t* consumed) {
    if (tokens.empty()) return nullptr;
    const auto& forms = FormsByFirstWord();
    auto it = forms.find(tokens[0]);
    if (it == forms.end()) return nullptr;
    // The two-word forms are tried before the one-word form, so that a second word that completes
    // a longer name is not taken as an argument.
    if (tokens.size() >= 2) {
        for (const auto& [second, entry] : it->second.Second) {
            if (tokens[1] == second) {
                *consumed = 2;
                return &entry;
            }
        }
    }
    if (it->second.Alone) {
        *consumed = 1;
        return &*it->second.Alone;
    }
    return nullptr;
}

Op OpOf(const std::string& name) {
    static const std::pair<const char*, Op> kOps[] = {
        {"acpi clear", Op::AcpiClear},     {"acpi child", Op::AcpiChild},     {"acpi answer", Op::AcpiAnswer},
        {"acpi raw-answer", Op::AcpiRawAnswer},
        {"resources", Op::Resources},      {"bus-interface", Op::BusInterface}, {"chip variant", Op::ChipVariant},
        {"chip ready-after", Op::ChipReadyAfter}, {"chip mode", Op::ChipMode}, {"chip status", Op::ChipStatus},
        {"chip power", Op::ChipPower},     {"start", Op::Start},              {"stop", Op::Stop},
        {"suspend", Op::Suspend},          {"resume", Op::Resume},            {"query-stop", Op::QueryStop},
        {"power-on", Op::PowerOn},         {"power-down", Op::PowerDown},     {"alert", Op::Alert},
        {"fault", Op::Fault},              {"wait", Op::Wait},                {"trace", Op::Trace},
        {"expect", Op::Expect},            {"bus clock", Op::BusClock},
        {"attach", Op::Attach},            {"detach", Op::Detach},            {"caps", Op::Caps},
        {"record", Op::Record},            {"fw delay", Op::FwDelay},         {"fw message-delay", Op::FwMessageDelay},
        {"fw busy-doorbell", Op::FwBusyDoorbell}, {"fw swap", Op::FwSwap}, {"fw pd-failed", Op::FwPdFailed},
        {"fw manual", Op::FwManual},       {"fw port-event", Op::FwPortEvent}, {"ucm data-role", Op::UcmDataRole},
        {"fw port-event-hold", Op::FwPortEventHold}, {"fw pd-status-flag", Op::FwPdStatusFlag},
        {"fw ignore", Op::FwIgnore},       {"fw late", Op::FwLate},
        {"ucm power-role", Op::UcmPowerRole}, {"ucm fail", Op::UcmFail},
    };
    for (const auto& [n, op] : kOps) {
        if (name == n) return op;
    }
    return Op::Ioctl;  // every "ioctl ..." form
}

// What the device is doing at a point of the scenario, for the order checks.
enum class DeviceState { Absent, Running, Suspended };

// Returns an empty string when the command may come at this point, otherwise the reason it may
// not. The state is changed only when the command is accepted. Running the rules while parsing
// lets a wrong order be reported with its line number.
std::string CheckOrder(Op op, DeviceState* state) {
    switch (op) {
    case Op::AcpiClear:
    case Op::AcpiChild:
    case Op::AcpiAnswer:
    case Op::AcpiRawAnswer:
    case Op::Resources:
    case Op::BusInterface:
        if (*state != DeviceState::Absent) return "set-up commands come before start (or after stop)";
        return {};
    case Op::Start:
        if (*state != DeviceState::Absent) return "the device is already started";
        *state = DeviceState::Running;
        return {};
    case Op::Stop:
        // A suspended device may be stopped directly; only an absent one is refused. Query-stop
        // and the role requests follow the same rule.
        if (*state == DeviceState::Absent) return "no device is started";
        *state = DeviceState::Absent;
        return {};
    case Op::Suspend:
        if (*state == DeviceState::Absent) return "no device is started";
        if (*state == DeviceState::Suspended) return "the device is already suspended";
        *state = DeviceState::Suspended;
        return {};
    case Op::Resume:
        if (*state != DeviceState::Suspended) return "the device is not suspended";
        *state = DeviceState::Running;
        return {};
    case Op::QueryStop:
    case Op::UcmDataRole:
    case Op::UcmPowerRole:
        if (*state == DeviceState::Absent) return "no device is started";
        return {};
    // The remaining commands, such as chip registers, attach, faults, waits, expects and I/O
    // controls, are accepted in every device state.
    default: return {};
    }
}

// ---- Reading a kept event's members ---------------------------------------------------------

// The end of the JSON value that starts at `at` (a string, a number, a literal, or an object or
// array with everything inside it).
size_t SkipValue(std::string_view json, size_t at) {
    // Walks the text once, counting open brackets and leaving string contents alone. For
    // [1,2],"b":3 starting at the bracket it returns the position just behind "]", which is the
    // comma before the next member.
    int depth = 0;
    bool inString = false;
    for (; at < json.size(); ++at) {
        char c = json[at];
        if (inString) {
            // Skips the character after a backslash, so that an escaped quote does not end the
            // string.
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
            // A closing bracket at depth 0 belongs to the object or array around the value, so the
            // value ends before it.
            if (depth == 0) return at;
            if (--depth == 0) return at + 1;
        } else if (c == ',' && depth == 0) return at;
    }
    return at;
}

// The raw text of the member `key` among members written as JsonLine writes them.
std::optional<std::string_view> FindMember(std::string_view members, std::string_view key) {
    // members is the inside of an object, without the outer braces. Nested values are stepped over
    // whole, so a name inside them is not found; that is why Matches opens the args object itself.
    // Text that does not have the expected form gives nullopt.
    size_t at = 0;
    while (at < members.size()) {
        if (members[at] != '"') return std::nullopt;
        size_t close = members.find('"', at + 1);  // keys are plain names
        if (close == std::string_view::npos || close + 1 >= members.size() || members[close + 1] != ':') return std::nullopt;
        std::string_view name = members.substr(at + 1, close - at - 1);
        size_t value = close + 2;
        size_t end = SkipValue(members, value);
        if (name == key) return members.substr(value, end - value);
        // For the last member end is the size of the text, so this step passes the end and stops
        // the loop.
        at = end + 1;  // past the comma
    }
    return std::nullopt;
}

bool StringOf(std::string_view raw, std::string* text) { return !raw.empty() && raw[0] == '"' && JsonUnquote(raw, text); }

bool NumberOf(std::string_view raw, uint64_t* value) {
    // Accepts a bare decimal number that uses the whole text. A quoted number or a negative one
    // fails, so a Number condition does not match it.
    if (raw.empty() || raw[0] < '0' || raw[0] > '9') return false;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), *value, 10);
    return ec == std::errc() && end == raw.data() + raw.size();
}

// Compares a "0x..." (or decimal) string by value.
bool SameNumber(std::string_view raw, uint64_t expected) {
    // Both notations are compared as numbers, so an expected 0 matches "0x00000000". The event's
    // value must be a quoted string; a bare JSON number fails in StringOf.
    std::string text;
    uint64_t value = 0;
    return StringOf(raw, &text) && ParseNumber(text, &value) && value == expected;
}

bool ConditionHolds(const Condition& condition, std::string_view raw, std::string_view members) {
    // raw is the JSON text of the tested value. members are the event's own top-level members and
    // are needed only for register names. A value of an unexpected JSON type counts as "does not
    // hold", not as an error.
    switch (condition.Kind) {
    case ValueKind::Register:
        if (condition.Numbers.empty()) {
            // A register name: the name the chip gives the event's target and register.
            std::optional<std::string_view> target = FindMember(members, "target");
            // A register name depends on the target, since the same address can have different
            // names on different targets. The event holds the address as a string and the target
            // as a number, so the name is looked up from both.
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
            // In "0a1b" the text "a1" is found at position 1, in the middle of a byte, and does
            // not count. The search goes on from the next character, because a later match may
            // start on an even position.
            if (at % 2 == 0) return true;
        }
        return false;
    }
    case ValueKind::Bool:
        // JSON writes booleans as bare words, so the raw text can be compared directly with the
        // word that belongs to the stored 1 or 0.
        return raw == (condition.Numbers[0] != 0 ? "true" : "false");
    case ValueKind::NumberList: {
        if (raw.size() < 2 || raw.front() != '[' || raw.back() != ']') return false;
        std::string_view items = raw.substr(1, raw.size() - 2);
        std::vector<std::string_view> list;
        for (size_t at = 0; at < items.size();) {
            // The items are the inside of the array, so SkipValue stops at the comma behind each
            // entry and the step past it reaches the next one.
            size_t end = SkipValue(items, at);
            list.push_back(items.substr(at, end - at));
            at = end + 1;
        }
        if (condition.Contains) {
            return std::any_of(list.begin(), list.end(), [&](std::string_view item) { return SameNumber(item, condition.Numbers[0]); });
        }
        // Plain = compares whole lists: the same number of entries, in the same order. Without the
        // size test a shorter event list would pass as a prefix, or a longer one would be read
        // past the expected numbers.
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

// Parses one line and advances the order state. A blank or comment line returns true with command
// empty, so callers must test both. On failure command is empty, error holds the line number and
// message, and state is as it was before the line.
bool ParseLine(std::string_view line, int lineNumber, ScenarioState* state, std::optional<Command>* command,
               ParseError* error) {
    command->reset();
    // Refuses a raw NUL byte only. The escape \0 inside double quotes is two ordinary characters
    // at this point and passes.
    if (line.find('\0') != std::string_view::npos) {
        *error = {lineNumber, "the line holds a NUL byte; scenarios are plain text"};
        return false;
    }
    // The tokens' storage is reused from line to line.
    thread_local std::vector<std::string> tokens;
    std::string written, problem;
    if (!Tokenize(line, &tokens, &written, &problem)) {
        *error = {lineNumber, problem};
        return false;
    }
    if (tokens.empty()) return true;

    size_t consumed = 0;
    const FormEntry* entry = FindCommand(tokens, &consumed);
    if (entry == nullptr) {
        std::string what = tokens[0];
        // These first words start only two-word commands, so the message quotes the second word
        // too: "chip foo" is more useful to the reader than "chip" alone.
        if ((what == "acpi" || what == "chip" || what == "ioctl" || what == "fw" || what == "ucm") && tokens.size() > 1) what += " " + tokens[1];
        *error = {lineNumber, "unknown command '" + what + "' (pdcsim --help lists the commands)"};
        return false;
    }
    const CommandForm* form = entry->Form;
    // The command is built in the caller's storage. Each failure below therefore has to reset it,
    // or the caller would see a half-filled command.
    Command& parsed = command->emplace();
    parsed.Line = lineNumber;
    parsed.Text = std::move(written);
    // Set before the form's parse function runs, since ParseFault may replace it.
    parsed.Kind = entry->Kind;
    Args args(tokens, consumed, form->Usage);
    form->Parse(args, parsed);
    if (!args.Ok()) {
        *error = {lineNumber, std::string(form->Name) + ": " + args.Error()};
        command->reset();
        return false;
    }
    // The order rules change the state only for a command that is taken.
    DeviceState device = static_cast<DeviceState>(state->Device);
    // Works on a copy of the device state and uses the kind the parse function left. The copy is
    // written back only when the command is taken.
    std::string order = CheckOrder(parsed.Kind, &device);
    if (!order.empty()) {
        *error = {lineNumber, std::string(form->Name) + ": " + order};
        command->reset();
        return false;
    }
    state->Device = static_cast<int>(device);
    return true;
}

// Delivers the next raw line from the stream when there is one, otherwise from the text, with the
// same splitting for both. The view refers to the reader's buffer or to the text and, for a
// stream, is good only until the next call.
bool ScenarioReader::NextLine(std::string_view* line) {
    if (done_) return false;
    if (in_ != nullptr) {
        // Lines as the text form splits them: an empty stream is one empty line, and a last
        // newline does not start another.
        if (!std::getline(*in_, buffer_)) {
            done_ = true;
            // Next counts a line after receiving it, so 0 here means that the stream gave nothing
            // at all: an empty file still counts as one empty line. Later a failed read is simply
            // the end.
            if (lineNumber_ != 0) return false;
            buffer_.clear();
        } else if (in_->eof()) {
            // The line was read but ended without a newline, so it is the last one and the stream
            // need not be asked again.
            done_ = true;
        }
        *line = buffer_;
        return true;
    }
    size_t newline = text_.find('\n');
    *line = text_.substr(0, newline);
    if (newline == std::string_view::npos) {
        done_ = true;
    } else {
        text_.remove_prefix(newline + 1);
        // Nothing behind the newline means that it closed the last line. "a\n" is one line, while
        // "a\n\n" is two, the second of them empty.
        if (text_.empty()) done_ = true;
    }
    return true;
}

// Skips blank and comment lines and stops at the next command. False means either the end or an
// error. The two are told apart by error->Line, so the caller must clear error before the first
// call. The command belongs to the reader and is overwritten by the next call.
bool ScenarioReader::Next(const Command** command, ParseError* error) {
    std::string_view line;
    while (NextLine(&line)) {
        ++lineNumber_;
        if (!ParseLine(line, lineNumber_, &state_, &command_, error)) {
            // Ends the reading for good, so that no later line is checked against an order state
            // that a refused line left behind.
            done_ = true;
            return false;
        }
        if (command_) {
            *command = &*command_;
            return true;
        }
    }
    return false;
}

bool CheckScenario(ScenarioReader& reader, ParseError* error, const std::function<void(const Command&)>& each) {
    const Command* command = nullptr;
    *error = {};
    while (reader.Next(&command, error)) {
        // The callback may be empty, in which case the scenario is only checked. The command
        // passed to it is valid during the call and must be copied to be kept.
        if (each) each(*command);
    }
    // Lines are counted from 1, so a line of 0 can only be the cleared error: the reader came to
    // the end.
    return error->Line == 0;
}

// Reads the whole text before returning anything, so a mistake in the last line yields nullopt and
// no partial scenario. Each command is copied, because the reader reuses its own for the next
// line.
std::optional<Scenario> ParseScenario(std::string_view text, std::string name, ParseError* error) {
    Scenario scenario;
    scenario.Name = std::move(name);
    ScenarioReader reader(text);
    *error = {};
    const Command* command = nullptr;
    while (reader.Next(&command, error)) scenario.Commands.push_back(*command);
    if (error->Line != 0) return std::nullopt;
    return scenario;
}

bool ParsePdoList(std::string_view text, std::vector<uint32_t>* pdos, std::string* error) {
    // Gives code outside this namespace the list syntax of the scenario commands, with the same
    // limits and messages.
    return PdoList(text, pdos, error);
}

// All conditions must hold. An expectation without conditions matches on the event's kind alone,
// and a member that the event does not have makes its condition fail.
bool Matches(const Expectation& expectation, const FlatEvent& event) {
    if (event.Type != expectation.Kind) return false;
    for (const Condition& condition : expectation.Conditions) {
        std::string_view members = event.Members;
        std::string_view key = condition.Key;
        // For args.Rdo the search moves into the event's args object, with its braces cut off, and
        // the five characters of "args." are removed so that "Rdo" is looked up there. An event
        // without such an object does not match.
        if (key.starts_with("args.")) {
            std::optional<std::string_view> args = FindMember(members, "args");
            if (!args || args->size() < 2 || args->front() != '{') return false;
            members = args->substr(1, args->size() - 2);
            key.remove_prefix(5);
        }
        std::optional<std::string_view> raw = FindMember(members, key);
        // The register name needs the event's target, which is a member of the event itself.
        if (!raw || !ConditionHolds(condition, *raw, event.Members)) return false;
    }
    return true;
}

// Flattens the event and takes the same path as the other overload, so both give the same answer.
// With many expectations for one event it is cheaper to flatten once and call the other.
bool Matches(const Expectation& expectation, const Event& event) {
    FlatEvent flat;
    Flatten(event, &flat);
    return Matches(expectation, flat);
}

namespace {

// Fills words into lines of at most `width` characters: the first starts with `first`, the
// others with `rest`.
std::string Wrap(const std::string& text, const std::string& first, const std::string& rest, size_t width = 96) {
    // Fills greedily: a line is written out when the next word would pass the width, counting the
    // indent and one blank. A word longer than the width is not split and stands on a line of its
    // own.
    std::string out, line;
    const std::string* indent = &first;
    size_t start = 0;
    while (start < text.size()) {
        size_t blank = text.find(' ', start);
        std::string word = text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        start = blank == std::string::npos ? text.size() : blank + 1;
        if (!line.empty() && indent->size() + line.size() + 1 + word.size() > width) {
            out += *indent + line + "\n";
            line.clear();
            // Only the first finished line uses the first indent; from here on the continuation
            // indent applies, both in the output and in the width test.
            indent = &rest;
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += *indent + line + "\n";
    return out;
}

}  // namespace

// Built from the table that the parser uses, so a form added there appears here without further
// work. The keys of each event kind come from kExpectKeys in the same way. The introduction and
// the expect notes are fixed text and must be edited by hand when the rules change.
std::string CommandReference() {
    std::string text =
        "Scenario files are plain text: one command a line, '#' starts a comment, numbers are decimal or\n"
        "0x hex. \"Double quotes\" group blanks and resolve \\\\ \\\" \\r \\n \\t \\0 \\xHH; 'single quotes'\n"
        "group blanks and keep every character as it is. The whole file is checked before anything runs:\n"
        "an unknown command or a bad argument stops with its line number (exit code 2).\n";
    for (const auto& section : Sections()) {
        text += "\n";
        text += section.Title;
        text += ":\n";
        for (const auto& form : section.Commands) {
            text += Wrap(form.Usage, "  ", "      ");
            text += Wrap(form.Summary, "      ", "      ");
            text += "      example: ";
            text += form.Example;
            text += "\n";
        }
    }
    text +=
        "\nexpect: KIND is an event's JSON \"type\"; each condition names one of its JSON fields (args.X for\n"
        "a connector-manager argument). key=value compares the whole value (numbers and \"0x...\" values by\n"
        "value, so status=0 matches \"0x00000000\"; a status also by name, status=STATUS_SUCCESS; a register\n"
        "also by the name the timeline shows, reg=ALERT; byte strings without case; a list as A,B,...);\n"
        "key~=value finds a part of a text or a run of bytes, or one entry of a list. Each expect takes the\n"
        "first matching event after the one the previous expect took, so expects follow the timeline in\n"
        "order; expect no looks at those same events and takes none. A value outside a closed set (op, fn,\n"
        "callback, event) is refused when the file is read. The timeline shows the event each expect took.\n"
        "Keys by kind:\n";
    for (const char* kind : kEventKinds) text += Wrap(std::string(kind) + ": " + KeysOf(kind), "  ", "      ");
    return text;
}

namespace {

// A table cell: '|' would end the cell, so it is written \|.
std::string Cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        // "on|off" becomes "on\|off". Markdown tables need this even inside a code span, where
        // Usage and Example are placed.
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Writes one table per section from the same rows as CommandReference. Text is not wrapped here,
// since a table row has to stay on one line.
std::string CommandReferenceMarkdown() {
    std::string text;
    for (const auto& section : Sections()) {
        if (!text.empty()) text += "\n";
        text += "**" + std::string(section.Title) + "**\n\n";
        text += "| Command | Example | What it does |\n|---|---|---|\n";
        for (const auto& form : section.Commands) {
            text += "| `" + Cell(form.Usage) + "` | `" + Cell(form.Example) + "` | " + Cell(form.Summary) + " |\n";
        }
    }
    return text;
}

std::vector<CommandDoc> CommandDocs() {
    std::vector<CommandDoc> docs;
    for (const auto& section : Sections()) {
        // The same rows as data, in table order, with the section's title repeated in each entry
        // so that a caller can group them again.
        for (const auto& form : section.Commands) docs.push_back({section.Title, form.Usage, form.Summary, form.Example});
    }
    return docs;
}

}  // namespace pdcsim
