/*
 * Tests a command line against the configured redirects and launches the replacement itself.
 * AdminCommandRedirect opens the global configuration once and asks ConfiguredRedirect first, then
 * DialogRedirect only if no pattern matched. The former re-enters AdminEntry with another line,
 * while the latter starts a separate program. False leaves the command to the caller.
 */
#include "agent/AdminCommandRedirect.h"

#include "agent/EntryAdmin.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Programs.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr size_t kRedirectSize = 256;
constexpr size_t kProgramSize = 260;
// How many polls of 999 ms a redirected dialog command is waited for.
constexpr uint32_t kDialogWaitCount = 180;
constexpr int kStartEntries = 10;

// The commands that the [Dialog] Redirect program may take over.
const char* const kDialogCommands[] = {"-psn",        "-enterpin",    "-changepin", "-unlockpin",
                                       "-selectcert", "-showmessage", "-plugin"};

bool BeginsNoCase(const char* text, const char* word)
{
    return StrCompareNoCaseN(text, word, std::strlen(word)) == 0;
}

// The part after the last '/' (or '\', as configured values may carry).
const char* FileNamePart(const char* path)
{
    // Without a separator the whole text is the name; a path ending in one gives an empty name.
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

// Numbers must run without a gap, since the first failed read ends the scan: with 1, 2 and 4 set,
// 4 is never reached.
bool ConfiguredRedirect(CConfig& config, const char* line, AdminSource source)
{
    for (unsigned number = 1;; ++number)
    {
        char key[16];
        std::snprintf(key, sizeof key, "%u", number);
        char entry[kRedirectSize] = {};
        if (config.GetString("Command Redirect", key, entry, sizeof entry, false) != CKR_OK)
            return false;
        // Only the first comma splits, so "-a*,-b x,y" runs "-b x,y".
        char* comma = std::strchr(entry, ',');
        if (!comma)
            continue;
        *comma = 0;
        if (!StrMatchWildcard(line, entry))
            continue;
        TraceWrite("Admin - Redirect from configuration");
        const std::string command(comma + 1);
        AdminEntry(nullptr, AdminOwnInstance(), command.c_str(), 0, source, nullptr);
        // True whatever AdminEntry returned.
        return true;
    }
}

bool StartEntryRedirect()
{
    // Unlike in ConfiguredRedirect, a missing number is skipped.
    for (int number = 1; number <= kStartEntries; ++number)
    {
        char key[16];
        std::snprintf(key, sizeof key, "%d", number);
        char entry[CONFIG_DATA_TEXT_SIZE] = {};
        if (ConfigGetString("Start", key, entry, sizeof entry) != CKR_OK)
            continue;
        char* comma = std::strchr(entry, ',');
        if (!comma)
            continue;
        *comma = 0;
        if (!HelperFileExists(entry))
            continue;
        // The first existing file decides: if its start fails, no later entry is tried.
        return HelperStartApplication(nullptr, entry, comma + 1, 0, true, false) != 0;
    }
    return false;
}

bool DialogRedirect(CConfig& config, const char* line)
{
    bool dialogCommand = !*line;
    for (const char* word : kDialogCommands)
        dialogCommand = dialogCommand || BeginsNoCase(line, word);
    if (!dialogCommand)
        return false;
    char program[kProgramSize] = {};
    if (config.GetString("Dialog", "Redirect", program, sizeof program, false) != CKR_OK || !*program)
        return false;
    if (!*line || BeginsNoCase(line, "-psn"))
        return StartEntryRedirect();
    // The redirect target itself runs the command.
    char caller[kProgramSize] = {};
    // A partial match suffices: target "dlg" also exempts a caller named "MyDlg2". If the own path
    // cannot be read, the redirect goes ahead.
    if (HelperGetApplicationPath(caller, sizeof caller) &&
        StrFindNoCase(FileNamePart(caller), FileNamePart(program)))
        return false;
    // 180 polls of 999 ms come to just under three minutes.
    return HelperStartApplication(nullptr, program, line, kDialogWaitCount, true, false) != 0;
}

} // namespace

bool AdminCommandRedirect(const char* line, AdminSource source)
{
    if (!line)
        return false;
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    // The configuration stays open while an inner command runs.
    const bool redirected = ConfiguredRedirect(config, line, source) || DialogRedirect(config, line);
    config.Close(true);
    return redirected;
}
