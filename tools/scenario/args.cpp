/*
 * Splits option tokens at the first '=', joins word lists for messages and parses commands without
 * arguments.
 */
#include "tools/scenario/args.h"

namespace pdcsim::lang {

bool SplitOption(const std::string& token, std::string* key, std::string* value, bool* contains) {
    size_t eq = token.find('=');
    // Refusing a leading '=' also keeps token[eq - 1] in range.
    if (eq == std::string::npos || eq == 0) return false;
    *contains = token[eq - 1] == '~';
    // "text~=a=b" gives key "text" and value "a=b"; "~=b" leaves an empty key and returns false.
    key->assign(token, 0, *contains ? eq - 1 : eq);
    value->assign(token, eq + 1);
    return !key->empty();
}

// "a, b, c"
std::string Join(std::span<const char* const> words) {
    std::string text;
    for (const char* word : words) text += (text.empty() ? "" : ", ") + std::string(word);
    return text;
}

void ParseNothing(Args& args, Command&) { args.End(); }

}  // namespace pdcsim::lang
