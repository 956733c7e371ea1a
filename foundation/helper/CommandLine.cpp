#include "foundation/helper/CommandLine.h"

#include "foundation/helper/CodePage.h"
#include "foundation/util/StringUtil.h"

#include <cstring>

namespace
{

// The option names whose values are secrets, in the order they are masked:
// the PIN options of the token commands, among them the old and new PIN of
// "-changepin", which do not begin with "pin".
const char* const kSecretOptions[] = {"pin", "sopin", "puk", "pwd", "password", "oldpin", "newpin"};

// Masks the value that follows the word ending at position end; returns the
// position after the value (or end when there is none).
size_t MaskValueAfter(char* line, size_t end)
{
    size_t p = end;
    while (line[p] == ' ')
        ++p;
    if (line[p] == '"')
    {
        ++p;
        while (line[p] && line[p] != '"')
            line[p++] = '*';
        return p;
    }
    if (line[p] == '-')
        return end; // the next option, not a value
    while (line[p] && line[p] != ' ')
        line[p++] = '*';
    return p;
}

void MaskOption(char* line, const char* name)
{
    const size_t nameLength = std::strlen(name);
    size_t i = 0;
    while (line[i])
    {
        const bool wordStart = i == 0 || line[i - 1] == ' ';
        if (!wordStart || line[i] != '-' || StrCompareNoCaseN(line + i + 1, name, nameLength) != 0)
        {
            ++i;
            continue;
        }
        size_t end = i;
        while (line[end] && line[end] != ' ')
            ++end;
        i = MaskValueAfter(line, end);
    }
}

} // namespace

int HelperGetOption(const char* commandLine, const char* option, char* buffer, size_t size)
{
    if (!commandLine || !option || !*option)
        return 0;
    const size_t optionLength = std::strlen(option);
    const char* hit = StrFind(commandLine, option);
    while (hit && hit[optionLength] != ' ' && hit[optionLength] != 0)
        hit = StrFind(hit + optionLength, option);
    if (!hit)
        return 0;
    if (!buffer || size == 0)
        return 1;

    const char* value = hit + optionLength;
    while (*value == ' ')
        ++value;
    const char* end = value;
    if (*value == '"')
    {
        ++value;
        end = value;
        while (*end && *end != '"')
            ++end;
    }
    else if (*value != '-')
    {
        while (*end && *end != ' ')
            ++end;
    }
    size_t length = static_cast<size_t>(end - value);
    if (length > size - 1)
        length = size - 1;
    std::memcpy(buffer, value, length);
    buffer[length] = 0;
    return 1;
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
        MaskOption(line, name);
    return line;
}
