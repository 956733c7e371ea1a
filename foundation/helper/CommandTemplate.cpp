/*
 * Turns a configured command template into words with outside values filled in, and those words
 * into an argument vector or one line. HelperFillCommandWords splits first, then expands
 * environment strings, then fills placeholders word by word and marks the words this changed.
 * HelperJoinAdminCommand checks the marked words alone, so the mark must stay with its text from
 * one step to the next.
 */
#include "foundation/helper/CommandTemplate.h"

#include "foundation/helper/Components.h"
#include "foundation/util/StringUtil.h"
#include "platform/Environment.h"

#include <cstring>

namespace
{

std::string ExpandWordEnvironment(const std::string& text)
{
    // The first call only measures. Its count includes the terminator, so the second call must
    // return the same count, and one character is dropped at the end. If the counts differ, the
    // unexpanded text is returned.
    const uint32_t needed = ExpandEnvironmentStrings(text.c_str(), nullptr, 0);
    if (needed == 0)
        return text;
    std::string expanded(needed, '\0');
    if (ExpandEnvironmentStrings(text.c_str(), expanded.data(), needed) != needed)
        return text;
    expanded.resize(needed - 1);
    return expanded;
}

// A text that the option reader could take for an option: "-" at its start
// or after a blank.
bool LooksLikeOption(const std::string& text)
{
    // "a-b" passes, while "-b" and "a -b" are both caught.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t'))
            return true;
    return false;
}

} // namespace

std::string HelperFillPlaceholders(const std::string& text, const std::vector<CommandVariable>& variables,
                                   const CommandPlaceholderFunction& other)
{
    std::string result;
    size_t at = 0;
    while (at < text.size())
    {
        const size_t open = text.find('%', at);
        if (open == std::string::npos)
            break;
        result.append(text, at, open - at);
        // In "50% of %PIN%" the first pair encloses "% of %", which is normally no placeholder:
        // one percent sign is copied, the scan resumes at " of", and "%PIN%" is found next.
        const size_t close = text.find('%', open + 1);
        if (close == std::string::npos)
        {
            // The text before this sign is already in the result, so the tail copied after the
            // loop must start at the sign itself.
            at = open;
            break;
        }
        const std::string placeholder = text.substr(open, close - open + 1);
        bool replaced = false;
        // The length of the comparison takes in the terminator, so a longer variable name that
        // merely starts like the placeholder does not match. The first match in the table wins.
        for (const CommandVariable& variable : variables)
            if (StrCompareNoCaseN(placeholder.c_str(), variable.name, placeholder.size() + 1) == 0)
            {
                result += variable.value;
                replaced = true;
                break;
            }
        std::string value;
        if (!replaced && other && other(placeholder, value))
        {
            result += value;
            replaced = true;
        }
        if (replaced)
            at = close + 1;
        else
        {
            // Not a placeholder: the percent sign stays, and the scan goes
            // on from the next character, whose "%" may open one.
            result += '%';
            at = open + 1;
        }
    }
    if (at < text.size())
        result.append(text, at, std::string::npos);
    return result;
}

std::vector<CommandWord> HelperFillCommandWords(const char* commandTemplate,
                                                const std::vector<CommandVariable>& variables,
                                                const CommandPlaceholderFunction& other)
{
    std::vector<CommandWord> words;
    for (const std::string& configured : HelperSplitCommandLine(commandTemplate))
    {
        // Environment strings are expanded before the placeholders, so a filled value is not
        // expanded in its turn.
        const std::string expanded = ExpandWordEnvironment(configured);
        CommandWord word;
        word.text = HelperFillPlaceholders(expanded, variables, other);
        word.filled = word.text != expanded;
        words.push_back(std::move(word));
    }
    return words;
}

bool HelperJoinAdminCommand(const std::vector<CommandWord>& words, std::string& line)
{
    line.clear();
    std::string joined;
    for (const CommandWord& word : words)
    {
        // Options written in the template itself are allowed; only filled words are tested. The
        // line is built in a local text, so a refusal halfway leaves the caller's line empty.
        if (word.filled && (word.text.find('"') != std::string::npos || LooksLikeOption(word.text)))
            return false;
        if (!joined.empty())
            joined += ' ';
        const bool quote = word.text.empty() || word.text.find_first_of(" \t") != std::string::npos;
        if (quote)
            joined += '"';
        joined += word.text;
        if (quote)
            joined += '"';
    }
    line = joined;
    return true;
}

std::vector<std::string> HelperCommandWordTexts(const std::vector<CommandWord>& words)
{
    std::vector<std::string> texts;
    texts.reserve(words.size());
    for (const CommandWord& word : words)
        texts.push_back(word.text);
    return texts;
}
