// Commands made from configured templates whose placeholders ("%SLOTID%",
// "%pin%", "%subject.CN%" ...) are filled with texts that come from
// outside: a caller, a page, a card, a certificate.  The template is split
// into words first and each placeholder is filled inside its word, so a
// filled text can neither add, remove or split words nor start a shell: the
// words become a program's argument vector as they are.  An in-process
// administration command is one line again; HelperJoinAdminCommand refuses
// a filled text that the option reader could take for an option of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

// A placeholder with its percent signs ("%SLOTID%", letter case ignored)
// and its value.
struct CommandVariable
{
    const char* name;
    std::string value;
};

// Asked for a placeholder ("%...%") that no variable names; true with its
// value, false to leave it as it is.
typedef std::function<bool(const std::string& placeholder, std::string& value)> CommandPlaceholderFunction;

// The text with each placeholder replaced in one pass: a variable of the
// table, else what other gives; inserted values are not scanned again, so a
// value that holds a placeholder stays as it is.
std::string HelperFillPlaceholders(const std::string& text, const std::vector<CommandVariable>& variables,
                                   const CommandPlaceholderFunction& other = {});

struct CommandWord
{
    std::string text;
    // A placeholder of the template was replaced in this word.
    bool filled = false;
};

// The words of the template (HelperSplitCommandLine: blanks separate,
// double quotes group), each with its environment strings expanded (unset
// names stay) and then its placeholders filled.
std::vector<CommandWord> HelperFillCommandWords(const char* commandTemplate,
                                                const std::vector<CommandVariable>& variables,
                                                const CommandPlaceholderFunction& other = {});

// The words as one administration command line: joined by blanks, a word
// with a blank in double quotes.  False when a filled word holds a double
// quote, or a "-" at its start or after a blank (it would read as an option
// of the command); the line is then empty.
bool HelperJoinAdminCommand(const std::vector<CommandWord>& words, std::string& line);

// The texts of the words.
std::vector<std::string> HelperCommandWordTexts(const std::vector<CommandWord>& words);
