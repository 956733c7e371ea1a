#include "foundation/helper/CommandLine.h"

#include "foundation/helper/CodePage.h"
#include "foundation/util/StringUtil.h"

#include <cstring>

namespace
{

// The option names whose values are secrets: the PIN options of the token
// commands, among them the old and new PIN of "-changepin", which do not
// begin with "pin".
const char* const kSecretOptions[] = {"pin", "sopin", "puk", "pwd", "password", "oldpin", "newpin"};

// "-decrypt " takes its password as the option -p.
constexpr char kDecryptCommand[] = "-decrypt ";
constexpr char kDecryptPassword[] = "p";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One word of a command line: [begin, end) is the whole word; [text, textEnd)
// is its text as written (for a quoted word, between the quotes, escapes
// still in it).
struct Word
{
    size_t begin = 0;
    size_t end = 0;
    size_t text = 0;
    size_t textEnd = 0;
    bool quoted = false;
};

// The end of a quoted text that starts at p (after the opening quote): the
// position of the closing quote, or the end of the line.
size_t QuotedTextEnd(const char* line, size_t p)
{
    while (line[p])
    {
        if (line[p] == '"')
            return p;
        if (line[p] == '\\')
        {
            size_t run = p;
            while (line[run] == '\\')
                ++run;
            // An odd run escapes the quote after it; an even one leaves the
            // quote to close the text.
            if (line[run] == '"' && (run - p) % 2 == 1)
                p = run + 1;
            else
                p = run;
            continue;
        }
        ++p;
    }
    return p;
}

// The next word at or after position, false at the end of the line.
bool NextWord(const char* line, size_t position, Word* word)
{
    size_t p = position;
    while (IsBlank(line[p]))
        ++p;
    if (!line[p])
        return false;
    *word = Word{};
    word->begin = p;
    if (line[p] == '"')
    {
        word->quoted = true;
        word->text = p + 1;
        word->textEnd = QuotedTextEnd(line, p + 1);
        p = word->textEnd;
        if (line[p] == '"')
            ++p;
        while (line[p] && !IsBlank(line[p]))
            ++p;
        word->end = p;
        return true;
    }
    word->text = p;
    while (line[p] && !IsBlank(line[p]))
        ++p;
    word->textEnd = word->end = p;
    return true;
}

// The text of a word with its escapes undone.
std::string WordText(const char* line, const Word& word)
{
    if (!word.quoted)
        return std::string(line + word.text, word.textEnd - word.text);
    std::string text;
    size_t p = word.text;
    while (p < word.textEnd)
    {
        if (line[p] != '\\')
        {
            text += line[p++];
            continue;
        }
        size_t run = p;
        while (run < word.textEnd && line[run] == '\\')
            ++run;
        const size_t count = run - p;
        if (run < word.textEnd && line[run] == '"')
        {
            text.append(count / 2, '\\');
            text += '"';
            p = run + 1;
        }
        else
        {
            // Before the closing quote (or the end) the run stands halved,
            // as before a quote; elsewhere the backslashes are themselves.
            text.append(run == word.textEnd && line[run] == '"' ? count / 2 : count, '\\');
            p = run;
        }
    }
    return text;
}

// The words that make an option: an unquoted word of one or two hyphens and
// the name.  With prefix, the word may go on after the name; letter case is
// ignored with fold.
bool IsOptionWord(const char* line, const Word& word, const char* name, bool prefix, bool fold)
{
    if (word.quoted || line[word.begin] != '-')
        return false;
    size_t p = word.begin + 1;
    if (line[p] == '-')
        ++p;
    const size_t nameLength = std::strlen(name);
    if (word.end - p < nameLength)
        return false;
    const int compared =
        fold ? StrCompareNoCaseN(line + p, name, nameLength) : std::strncmp(line + p, name, nameLength);
    return compared == 0 && (prefix || word.end - p == nameLength);
}

// The value word of the option word that ends at position; false when the
// option has none.
bool ValueWord(const char* line, size_t position, Word* value)
{
    if (!NextWord(line, position, value))
        return false;
    return value->quoted || line[value->begin] != '-';
}

// Replaces the value of every option word the name makes by asterisks.
void MaskOption(char* line, const char* name, bool prefix)
{
    Word word;
    size_t position = 0;
    while (NextWord(line, position, &word))
    {
        position = word.end;
        Word value;
        if (!IsOptionWord(line, word, name, prefix, true) || !ValueWord(line, word.end, &value))
            continue;
        for (size_t i = value.text; i < value.textEnd; ++i)
            line[i] = '*';
        position = value.end;
    }
}

} // namespace

int HelperGetOption(const char* commandLine, const char* option, char* buffer, size_t size)
{
    if (!commandLine || !option || option[0] != '-' || !option[1])
        return 0;
    const char* name = option + 1;
    Word word;
    size_t position = 0;
    while (NextWord(commandLine, position, &word))
    {
        position = word.end;
        if (!IsOptionWord(commandLine, word, name, false, false))
            continue;
        if (!buffer || size == 0)
            return 1;
        Word value;
        std::string text;
        if (ValueWord(commandLine, word.end, &value))
            text = WordText(commandLine, value);
        const size_t length = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), length);
        buffer[length] = 0;
        return 1;
    }
    return 0;
}

char* HelperMaskSecrets(const char* commandLine)
{
    if (!commandLine)
        return nullptr;
    char* line = nullptr; // a malloc block, released by the caller with free()
    AnsiToUtf8(commandLine, &line);
    if (!line)
        return nullptr;
    for (const char* name : kSecretOptions)
        MaskOption(line, name, true);
    if (StrCompareNoCaseN(line, kDecryptCommand, sizeof kDecryptCommand - 1) == 0)
        MaskOption(line, kDecryptPassword, false);
    return line;
}

std::vector<std::string> HelperCommandLineWords(const char* commandLine)
{
    std::vector<std::string> words;
    if (!commandLine)
        return words;
    Word word;
    size_t position = 0;
    while (NextWord(commandLine, position, &word))
    {
        words.push_back(WordText(commandLine, word));
        position = word.end;
    }
    return words;
}

std::string HelperJoinCommandLineWords(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
    {
        if (!line.empty())
            line += ' ';
        if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos)
        {
            line += word;
            continue;
        }
        line += '"';
        size_t backslashes = 0;
        for (const char c : word)
        {
            if (c == '\\')
            {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped.
            line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        // Before the closing quote, too.
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}
