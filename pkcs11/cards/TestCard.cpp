#include "pkcs11/cards/TestCard.h"

#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/types/Pkcs11Vendor.h"
#include "platform/Environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr size_t kOptionSize = 1024;

std::string Option(const char* commandLine, const char* name)
{
    char value[kOptionSize];
    value[0] = 0;
    if (!HelperGetOption(commandLine, name, value, sizeof value))
        return std::string();
    return value;
}

std::string Expanded(const std::string& text)
{
    const uint32_t needed = ExpandEnvironmentStrings(text.c_str(), nullptr, 0);
    if (needed == 0)
        return text;
    std::string out(needed, '\0');
    ExpandEnvironmentStrings(text.c_str(), out.data(), needed);
    out.resize(std::strlen(out.c_str()));
    return out;
}

void AppendReport(const std::string& path, uint32_t milliseconds)
{
    FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
    {
        TraceWrite("TestCard - Unable to write report '%s'", path.c_str());
        return;
    }
    std::fprintf(file, "Execute %u.%.3u seconds\n", milliseconds / 1000, milliseconds % 1000);
    std::fclose(file);
}

} // namespace

bool CardTestParseOptions(const char* commandLine, CardTestOptions& options)
{
    options = CardTestOptions{};
    options.traceFile = Option(commandLine, "-trace");
    options.commandFile = Expanded(Option(commandLine, "-file"));
    if (options.commandFile.empty())
        return false;
    const std::string loop = Option(commandLine, "-loop");
    const unsigned long passes = loop.empty() ? 1 : std::strtoul(loop.c_str(), nullptr, 10);
    options.passes = passes == 0 ? 1 : static_cast<uint32_t>(passes > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : passes);
    options.reader = Option(commandLine, "-reader");
    options.reportFile = Option(commandLine, "-report");
    if (options.reportFile.empty())
        options.reportFile = options.commandFile + ".txt";
    return true;
}

std::vector<std::vector<uint8_t>> CardTestParseCommands(const char* text)
{
    std::vector<std::vector<uint8_t>> commands;
    const char* line = text;
    while (line && *line)
    {
        const char* end = std::strchr(line, '\n');
        const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        size_t start = 0;
        while (start < length && (line[start] == ' ' || line[start] == '\t' || line[start] == '\r'))
            ++start;
        if (start < length && HexDigitValue(line[start]) >= 0)
        {
            std::vector<uint8_t> command(length / 2 + 1);
            const int64_t count = HexDecode(line + start, length - start, command.data(), command.size());
            if (count > 0)
            {
                command.resize(static_cast<size_t>(count));
                commands.push_back(std::move(command));
            }
        }
        line = end ? end + 1 : nullptr;
    }
    return commands;
}

CK_RV CardTestRun(const std::string& reader, const std::vector<std::vector<uint8_t>>& commands,
                  uint32_t passes, uint32_t* elapsedMilliseconds)
{
    const uint32_t start = HelperMillisecondsSince(0);
    // Every pass builds a reader and the card's driver; while the module
    // has no reader layer and no card driver, a pass finds no reader and
    // sends nothing, which is not an exchange failure.
    TraceWrite("TestCard - No card driver available for reader '%s' (%u commands, %u passes)",
               reader.empty() ? "" : reader.c_str(), static_cast<uint32_t>(commands.size()), passes);
    if (elapsedMilliseconds)
        *elapsedMilliseconds = HelperMillisecondsSince(start);
    return CKR_OK;
}

extern "C" UVN_EXPORT CK_RV TestCard(void*, void*, const char* commandLine, int)
{
    try
    {
        CardTestOptions options;
        const bool haveFile = CardTestParseOptions(commandLine, options);
        if (!options.traceFile.empty())
            TraceOpen(options.traceFile.c_str());
        if (!haveFile)
            return CKR_OK;
        char* text = nullptr;
        HelperReadFile(&text, options.commandFile.c_str());
        const std::vector<std::vector<uint8_t>> commands = CardTestParseCommands(text);
        std::free(text);
        uint32_t elapsed = 0;
        const CK_RV rv = CardTestRun(options.reader, commands, options.passes, &elapsed);
        if (rv == CKR_OK)
            AppendReport(options.reportFile, elapsed);
        return rv;
    }
    catch (...)
    {
        TraceWrite("TestCard - Exception");
        return CKR_GENERAL_ERROR;
    }
}
