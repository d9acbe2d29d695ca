// The arguments of one scenario command as its parser walks them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/scenario/scenario.h"
#include "tools/scenario/tokens.h"

namespace pdcsim::lang {

// Walks the arguments of one command; the first problem is kept and ends the parse.
class Args {
public:
    Args(const std::vector<std::string>& tokens, size_t first, const char* usage)
        : tokens_(tokens), next_(first), usage_(usage) {}

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    bool AtEnd() const { return next_ >= tokens_.size(); }
    const std::string& Peek() const { return tokens_[next_]; }
    size_t Remaining() const { return tokens_.size() - next_; }

    void Fail(const std::string& message) {
        if (error_.empty()) error_ = message + " (usage: " + std::string(usage_) + ")";
    }

    // The next word (valid while the line is parsed); empty and an error when there is none.
    const std::string& Word(const char* what) {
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

    uint8_t Byte(const char* what) { return static_cast<uint8_t>(Number(what, 0xFF)); }

    int Port(const char* what = "PORT") {
        std::string word = Word(what);
        if (!Ok()) return 0;
        if (word != "0" && word != "1") {
            Fail(std::string(what) + " must be 0 or 1, not '" + word + "'");
            return 0;
        }
        return word == "1" ? 1 : 0;
    }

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
bool SplitOption(const std::string& token, std::string* key, std::string* value, bool* contains);
// "a, b, c"
std::string Join(std::span<const char* const> words);

// A command that takes no arguments.
void ParseNothing(Args& args, Command&);

}  // namespace pdcsim::lang
