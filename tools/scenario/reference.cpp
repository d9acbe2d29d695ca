// The command reference: --help's text, the README's tables and the docs of `pdcsim help`, all
// from the command table.
#include "tools/scenario/forms.h"

namespace pdcsim {

using lang::EventKinds;
using lang::KeysOf;
using lang::Sections;

namespace {

// Fills words into lines of at most `width` characters: the first starts with `first`, the
// others with `rest`.
std::string Wrap(const std::string& text, const std::string& first, const std::string& rest, size_t width = 96) {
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
            indent = &rest;
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += *indent + line + "\n";
    return out;
}

}  // namespace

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
        "order, and never one from before the last command that acts (a stimulus: any command but wait,\n"
        "expect and the settings of the set-up, chip registers, fw timings and policies, ucm fail, bus\n"
        "clock, fault and trace). expect no looks at everything since the event the previous expect took\n"
        "and takes none. An expect whose window lost events to the kept history's caps is not met. A value\n"
        "outside a closed set (op, fn, callback, event) is refused when the file is read. The timeline\n"
        "shows the event each expect took; in JSON each expect is an event of type expect.\n"
        "Keys by kind:\n";
    for (const char* kind : EventKinds()) text += Wrap(std::string(kind) + ": " + KeysOf(kind), "  ", "      ");
    return text;
}

namespace {

// A table cell: '|' would end the cell, so it is written \|.
std::string Cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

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
        for (const auto& form : section.Commands) docs.push_back({section.Title, form.Usage, form.Summary, form.Example});
    }
    return docs;
}

}  // namespace pdcsim
