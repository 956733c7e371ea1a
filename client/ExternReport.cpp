#include "client/ExternReport.h"

#include "client/TokenHelpers.h"
#include "der/crypto/CachedCardClient.h"
#include "der/x509/CCertificate.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandTemplate.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "platform/Process.h"

#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Room of an entry, of the card number and of the cached PIN.
constexpr size_t kEntrySize = 16384;
constexpr size_t kCardNumberSize = 41;
constexpr size_t kPinSize = 64;
// How long a started program is waited for.
constexpr int kProgramWaitMilliseconds = 60000;
constexpr char kPinPlaceholder[] = "%pin%";
constexpr char kNumberPlaceholder[] = "%number%";
constexpr char kLoadWord[] = "load ";

// A text that held a PIN is wiped before its memory goes.
struct WipedText
{
    std::string text;
    ~WipedText() { SecureWipe(text.data(), text.size()); }
};

// The certificate's placeholders, each filled on its own so that a value is
// never scanned again.
CommandPlaceholderFunction CertificatePlaceholders(CCertificate* record)
{
    return [record](const std::string& placeholder, std::string& value)
    {
        // Room for the whole encoding in hex as well.
        std::vector<char> buffer(2 * kEntrySize);
        if (placeholder.size() >= buffer.size())
            return false;
        std::memcpy(buffer.data(), placeholder.c_str(), placeholder.size() + 1);
        record->cert.ExpandTemplates(buffer.data(), buffer.size());
        if (placeholder == buffer.data())
            return false;
        value = buffer.data();
        return true;
    };
}

bool IsPinWord(const std::string& word)
{
    return StrCompareNoCaseN(word.c_str(), kPinPlaceholder, sizeof kPinPlaceholder) == 0;
}

void WipeWords(std::vector<CommandWord>& words)
{
    for (CommandWord& word : words)
        SecureWipe(word.text.data(), word.text.size());
}

// The administration form: the PIN goes into the command, which runs in
// this process, and the trace shows it masked.
void RunAdminCommand(const char* entry, const std::string& number, const char* pin, CCertificate* record)
{
    std::vector<CommandWord> words = HelperFillCommandWords(
        entry, {{kNumberPlaceholder, number}, {kPinPlaceholder, pin}}, CertificatePlaceholders(record));
    WipedText line;
    const bool joined = HelperJoinAdminCommand(words, line.text);
    WipeWords(words);
    if (!joined)
    {
        TraceWrite("Helper - Run command '%s' refused: a filled value is not a plain word", entry);
        return;
    }
    HelperCallEntryAdminSecret(line.text.c_str(), pin);
}

// The program form: the words are the program and its arguments; the PIN
// only travels on the program's standard input.
void RunProgram(const char* entry, const std::string& number, const char* pin, CCertificate* record)
{
    // The same split twice: the configured words tell which filled word was
    // the PIN's alone.
    const std::vector<std::string> configured = HelperSplitCommandLine(entry);
    const std::vector<CommandWord> filled = HelperFillCommandWords(
        entry, {{kNumberPlaceholder, number}, {kPinPlaceholder, ""}}, CertificatePlaceholders(record));
    std::vector<std::string> words;
    for (size_t i = 0; i < filled.size() && i < configured.size(); ++i)
        if (!IsPinWord(configured[i]))
            words.push_back(filled[i].text);
    if (words.empty() || words[0].empty())
        return;
    std::string program = words[0];
    if (program.find('/') == std::string::npos)
    {
        char folder[kHelperMaxPath] = {};
        if (OsGetModuleFolder(folder, sizeof folder) == 0)
        {
            TraceWrite("Helper - Run command '%s' failed", entry);
            return;
        }
        program = folder + program;
    }
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    // Its standard input is its own: the PIN line when the template names
    // the PIN, else empty.
    WipedText input;
    if (StrFindNoCase(entry, kPinPlaceholder))
    {
        input.text.reserve(kPinSize + 1);
        input.text.append(pin).append("\n");
    }
    const pid_t pid = ProcessStartWith(program.c_str(), arguments, {}, &input.text);
    if (pid <= 0)
    {
        TraceWrite("Helper - Run command '%s' failed", entry);
        return;
    }
    int exitCode = 0;
    if (!ProcessWait(pid, kProgramWaitMilliseconds, &exitCode))
    {
        // Still running after the wait (or ended by a signal): a thread of
        // its own reaps it, so no defunct process stays behind.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
}

void RunEntry(const char* entry, const std::string& number, CCertificate* record)
{
    char pin[kPinSize] = {};
    if (StrFindNoCase(entry, kPinPlaceholder) && !number.empty())
        HelperCachedCardGetText(number.c_str(), CACHED_CARD_PIN, pin, sizeof pin);
    if (entry[0] == '-')
        RunAdminCommand(entry, number, pin, record);
    else if (StrCompareNoCaseN(entry, kLoadWord, sizeof kLoadWord - 1) == 0)
    {
        // The dispatcher runs library functions for an administrator's
        // command line only; this one was composed by the system.
        if (!HelperCallExternal(entry + sizeof kLoadWord - 1, ADMIN_SOURCE_INTERNAL))
            TraceWrite("Helper - Load command '%s' failed", entry);
    }
    else
        RunProgram(entry, number, pin, record);
    SecureWipe(pin, sizeof pin);
}

} // namespace

void HelperExternReportRunSection(CConfig* config, const char* section, const uint8_t* certificate,
                                  uint64_t length, const char* cardNumber)
{
    if (!config || !section)
        return;
    TraceWrite("Helper - Extern report result ...");
    try
    {
        std::unique_ptr<CCertificate, decltype(&CertificateFree)> record(
            certificate && length ? CertificateCreate(certificate, length) : nullptr, &CertificateFree);
        if (record)
        {
            const std::string number = cardNumber ? cardNumber : "";
            std::vector<char> entry(kEntrySize);
            for (uint32_t n = 1; n < 100 && config->GetIndexedEntry(section, n, entry.data(), entry.size());
                 ++n)
                RunEntry(entry.data(), number, record.get());
        }
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
    }
    TraceWrite("Helper - Extern report result ... done");
}

void HelperExternReport(const char* section, CK_SLOT_ID slot, const uint8_t* certificate, uint64_t length)
{
    if (!section)
        return;
    CConfig config;
    if (config.OpenLocalGlobal(0) != CKR_OK && !config.IsOpen())
        return;
    if (!config.HasSection(section))
        return;
    char number[kCardNumberSize] = {};
    if (slot != 0)
        HelperGetSerialNumber(slot, number, sizeof number);
    HelperExternReportRunSection(&config, section, certificate, length, number);
}
