/*
 * Replays hex commands from a text file against a card and times the run. TestCard is the entry:
 * it parses the options, opens the trace, reads and decodes the command file, hands the list to
 * CardTestRun and appends a line to the report when that returns CKR_OK. CardTestRun loads the
 * reader settings once, then builds a new reader and card for each pass. The bytes of the answers
 * are not examined; only the result code of Transmit decides whether the run goes on.
 */
#include "pkcs11/cards/TestCard.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/readers/CReader.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "pkcs11/types/Pkcs11Vendor.h"
#include "platform/Environment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr size_t kOptionSize = 1024;
// The response room of a test command.
constexpr size_t kResponseSize = 256;

// The [SmartCardReader] settings of the readers, read as the Supervisor
// reads them at its start; the harness keeps a session for at most a
// minute.
void ReadReaderSettings()
{
    CConfig config;
    const bool open = config.OpenGlobal(0) == CKR_OK;
    ReaderLoadSettings(open ? &config : nullptr);
    ReaderSettings& readers = ReaderGlobalSettings();
    readers.lockDelay.store(std::min<uint64_t>(readers.lockDelay.load(), 60));
    config.Close(true);
}

// The first reader of the list, or "" when there is none.
std::string FirstReaderName()
{
    // The first call asks for the size, the second fills the names; c_str() then cuts the list at
    // its first NUL, leaving one name.
    uint64_t size = 0;
    if (ReaderListNames(nullptr, &size) != CKR_OK || size == 0)
        return std::string();
    std::string names(static_cast<size_t>(size), '\0');
    if (ReaderListNames(names.data(), &size) != CKR_OK)
        return std::string();
    return std::string(names.c_str());
}

std::string Option(const char* commandLine, const char* name)
{
    char value[kOptionSize];
    value[0] = 0;
    // An absent option and an empty one both come back as an empty string.
    if (!HelperGetOption(commandLine, name, value, sizeof value))
        return std::string();
    return value;
}

std::string Expanded(const std::string& text)
{
    // The first call only tells the room needed; the result is cut at its NUL afterwards, so no
    // terminator stays inside the string.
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
    // 12045 ms is written as 12.045: the fraction is padded to three digits.
    std::fprintf(file, "Execute %u.%.3u seconds\n", milliseconds / 1000, milliseconds % 1000);
    std::fclose(file);
}

} // namespace

bool CardTestParseOptions(const char* commandLine, CardTestOptions& options)
{
    options = CardTestOptions{};
    // Read before the check for a command file, so that TestCard can open the trace even when
    // there is nothing to run.
    options.traceFile = Option(commandLine, "-trace");
    options.commandFile = Expanded(Option(commandLine, "-file"));
    if (options.commandFile.empty())
        return false;
    const std::string loop = Option(commandLine, "-loop");
    const unsigned long passes = loop.empty() ? 1 : std::strtoul(loop.c_str(), nullptr, 10);
    // Text that is no number parses as 0 and so runs once; values too large for 32 bits are capped
    // rather than cut to their low bits.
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
            // Two digits make a byte, so 00A40400 needs 4 bytes and gets 5; the vector shrinks to
            // the decoded count below, and a line that decodes to nothing is dropped.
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
    const std::string name = reader.empty() ? FirstReaderName() : reader;
    ReadReaderSettings();
    // The time covers creating readers and cards as well as the exchanges.
    const uint32_t start = HelperMillisecondsSince(0);
    CK_RV result = CKR_OK;
    for (uint32_t pass = 0; pass < passes && result == CKR_OK; ++pass)
    {
        std::unique_ptr<CReader> cardReader(ReaderCreate(name.c_str()));
        // result is still CKR_OK here, so the next pass tries again with a new reader.
        if (!cardReader || !cardReader->Initialize())
            continue;
        std::unique_ptr<CCard> card(CreateCard(cardReader.get()));
        if (card)
        {
            // The session stays open across the commands, as under a
            // handler's lock.
            cardReader->heldByHandler = 1;
            for (const std::vector<uint8_t>& command : commands)
            {
                uint8_t response[kResponseSize];
                // Transmit gets this by pointer, so the full room is set anew for each command.
                uint64_t responseLength = sizeof response;
                result = card->Transmit(command.data(), command.size(), response, &responseLength, 500);
                if (result != CKR_OK)
                    break;
            }
        }
        if (cardReader->sessionOpen && !cardReader->DelayRelease(READER_DELAY_CONFIGURED))
            cardReader->EndSession();
        cardReader->sessionOpen = 0;
        cardReader->heldByHandler = 0;
        // The card was created on this reader's raw pointer, so it goes first.
        card.reset();
        cardReader.reset();
    }
    if (elapsedMilliseconds)
        *elapsedMilliseconds = HelperMillisecondsSince(start);
    return result;
}

extern "C" UVN_EXPORT CK_RV TestCard(void*, void*, const char* commandLine, int)
{
    // No exception may leave through the extern "C" export; one caught here becomes
    // CKR_GENERAL_ERROR.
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
        // A null text is fine both here and in CardTestParseCommands, which then returns no
        // commands.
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
