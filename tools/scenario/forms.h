// The command table's shapes: each command family's forms (words, usage, summary, example,
// parser) in a section of the reference, and the look-up of a command by its first words.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tools/scenario/args.h"

namespace pdcsim::lang {

using ParseFn = void (*)(Args&, Command&);

struct CommandForm {
    const char* Name;   // the words that select it
    const char* Usage;
    const char* Summary;
    const char* Example;
    ParseFn Parse;
};

struct Section {
    const char* Title;
    std::vector<CommandForm> Commands;
};

// The families of commands, each with its forms, in the order of the reference.
const Section& SetupCommands();
const Section& ChipCommands();
const Section& LifecycleCommands();
const Section& ChipEventCommands();
const Section& PartnerCommands();
const Section& UcmCommands();
const Section& IoctlCommands();
const Section& HarnessCommands();
// Every section, in that order.
const std::vector<Section>& Sections();

// Every command form by its first word: the one-word form of that name, if any, and the
// two-word forms that begin with it, with their operations.
struct FormEntry {
    const CommandForm* Form;
    Op Kind;
};
// The form the tokens name, with the number of words that name it; null when none does.
const FormEntry* FindCommand(const std::vector<std::string>& tokens, size_t* consumed);

// The expect command (its parser and the keys of each event kind, for the reference).
void ParseExpect(Args& args, Command& command);
std::span<const char* const> EventKinds();
std::string KeysOf(const std::string& kind);

}  // namespace pdcsim::lang
