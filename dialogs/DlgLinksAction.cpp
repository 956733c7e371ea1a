/*
 * Runs configured commands by action name. For each name in the list, DlgLinksAction reads the
 * value from the global configuration, and RunEntry collects the caller's texts as variables and
 * picks one of three forms by how the value begins: an administration command, an application with
 * a quoted path, or a program of the install directory. The last two end in StartProgram, which
 * fills the variables into the parameters only, so the program path comes from the configuration
 * alone. Names without a value are skipped, and the last entry run decides the result.
 */
#include "dialogs/DlgLinksAction.h"

#include "client/CardCacheFiles.h"
#include "dialogs/PinPathSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/CommandTemplate.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// A longer name is cut to this length and looked up in its cut form.
constexpr size_t kActionNameMax = 63;
// One more than the longest value, for the terminating null.
constexpr size_t kActionValueRoom = pin_path_settings::kLinksActionValueMax + 1;
constexpr size_t kHasActionRoom = 520;
// The application form: the word, a blank and the opening quote.
constexpr char kApplicationPrefix[] = "application \"";
constexpr char kCertificateValue[] = "%CERTIFICATEVALUE%";

// What the caller gave for the variables.
struct ActionTexts
{
    // Zero means that no slot was given; the texts below use null for that.
    uint32_t slotId;
    const char* certificate;
    const char* server;
    const char* uniqueId;
};

// A text that was not given adds no entry, so its variable stays unfilled in the value. "%ACTION%"
// is there for every entry.
std::vector<CommandVariable> VariablesOf(const std::string& name, const std::string& value,
                                         const ActionTexts& texts)
{
    std::vector<CommandVariable> variables = {{"%ACTION%", name}};
    if (texts.server)
    {
        variables.push_back({"%SERVER%", texts.server});
        // The same text under a second name, so a value can use either.
        variables.push_back({"%FILE%", texts.server});
    }
    if (texts.uniqueId)
        variables.push_back({"%UNIQUEID%", texts.uniqueId});
    if (texts.slotId != 0)
        variables.push_back({"%SLOTID%", std::to_string(texts.slotId)});
    if (texts.certificate)
        variables.push_back({"%CERTIFICATE%", texts.certificate});
    // Reading the card cache is worth it only when the value mentions this variable, in any letter
    // case.
    if (StrFindNoCase(value.c_str(), kCertificateValue))
    {
        // The certificate that the card cache files keep for the thumbprint
        // (empty when none is cached).
        char* hex = texts.certificate ? HelperGetCachedCertificateHex(texts.certificate) : nullptr;
        if (!hex)
            TraceWrite("Dlg - No cached certificate '%s'", texts.certificate ? texts.certificate : "");
        // Unlike the other variables, this one gets an entry even when nothing was found, and is
        // then filled with an empty text.
        variables.push_back({kCertificateValue, hex ? hex : ""});
        std::free(hex);
    }
    return variables;
}

bool RunAdminCommand(const std::string& name, const std::string& value,
                     const std::vector<CommandVariable>& variables)
{
    std::string line;
    // Joining fails when a filled value could change the meaning of the command; nothing has run
    // by then.
    if (!HelperJoinAdminCommand(HelperFillCommandWords(value.c_str(), variables), line))
    {
        TraceWrite("Dlg - Links action '%s' refused: a filled value is not a plain word", name.c_str());
        return false;
    }
    return HelperCallEntryAdmin(line.c_str()) == 0;
}

bool StartProgram(const std::string& name, const std::string& program, const std::string& parameters,
                  const std::vector<CommandVariable>& variables)
{
    // The parameters become a list of separate words, which goes to the new program without being
    // joined into one line again.
    const std::vector<std::string> arguments =
        HelperCommandWordTexts(HelperFillCommandWords(parameters.c_str(), variables));
    TraceWrite("Dlg - Links action '%s' starts '%s'", name.c_str(), program.c_str());
    // True says only that the program started; its end and its exit code are not waited for.
    return HelperSpawnDetached(program.c_str(), arguments);
}

// The application form: the program path up to the closing quote, the
// parameters after it and a blank.
bool RunApplication(const std::string& name, const std::string& value,
                    const std::vector<CommandVariable>& variables)
{
    // The array size counts the terminating null, so this is 13, the index of the first path
    // character.
    const size_t begin = sizeof kApplicationPrefix - 1;
    const size_t close = value.find('"', begin);
    // A path of exactly kHelperMaxPath characters is refused as well, because the copy below adds
    // no null and relies on the zeroed rest of the buffer.
    if (close == std::string::npos || close - begin >= kHelperMaxPath)
    {
        TraceWrite("Dlg - Links action '%s' names no program", name.c_str());
        return false;
    }
    char path[kHelperMaxPath] = {};
    std::memcpy(path, value.data() + begin, close - begin);
    if (!HelperExpandPath(path, sizeof path, false))
        return false;
    // Skips the closing quote and the blank. In application "/bin/x" -a the quote is at 19 and the
    // parameters start at 21. When the value ends at the quote, its size is 20 and 21 would be
    // past the end, where substr throws, so the parameters are empty.
    const std::string parameters = close + 2 <= value.size() ? value.substr(close + 2) : "";
    return StartProgram(name, path, parameters, variables);
}

// The bare form: a program of the install directory, a blank and the
// parameters.
bool RunInstalledProgram(const std::string& name, const std::string& value,
                         const std::vector<CommandVariable>& variables)
{
    const size_t blank = value.find(' ');
    const std::string program = value.substr(0, blank);
    // A value that starts with a blank gives an empty program name. Refusing both kinds of slash
    // keeps the name from leading out of the install directory.
    if (blank == std::string::npos || program.empty() || program.find_first_of("/\\") != std::string::npos)
    {
        TraceWrite("Dlg - Links action '%s' starts nothing", name.c_str());
        return false;
    }
    char folder[kHelperMaxPath] = {};
    if (!GetInstallDirectory(folder, sizeof folder))
        return false;
    std::string path = folder;
    PathAddSeparator(path);
    return StartProgram(name, path + program, value.substr(blank + 1), variables);
}

bool RunEntry(const std::string& name, const std::string& value, const ActionTexts& texts)
{
    const std::vector<CommandVariable> variables = VariablesOf(name, value, texts);
    // The first character can be read without a test, since DlgLinksAction skips empty values.
    if (value[0] == '-')
        return RunAdminCommand(name, value, variables);
    // This comparison minds letter case: "Application" with a capital falls through to the bare
    // form and is taken as a program name.
    if (value.compare(0, sizeof kApplicationPrefix - 1, kApplicationPrefix) == 0)
        return RunApplication(name, value, variables);
    return RunInstalledProgram(name, value, variables);
}

} // namespace

bool DlgHasLinksAction(const char* name)
{
    if (!name || !*name)
        return false;
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    char value[kHasActionRoom] = {};
    // An entry that is present but empty counts as no action, just as DlgLinksAction skips it.
    return config.GetString(pin_path_settings::kLinksActionSection, name, value, sizeof value, true) ==
               CKR_OK &&
           value[0] != 0;
}

bool DlgLinksAction(const char* names, UiWindow, uint32_t slotId, const char* certificate, const char* server,
                    const char* uniqueId)
{
    if (!names)
        return false;
    try
    {
        CConfig config;
        if (config.OpenGlobal(0) != CKR_OK)
            return false;
        const ActionTexts texts = {slotId, certificate, server, uniqueId};
        // One buffer serves all the names; each successful read replaces the value before.
        std::vector<char> value(kActionValueRoom);
        bool result = false;
        const std::string list = names;
        size_t begin = 0;
        while (begin < list.size())
        {
            size_t end = list.find(';', begin);
            if (end == std::string::npos)
                end = list.size();
            const std::string name = list.substr(begin, std::min(end - begin, kActionNameMax));
            // Moves on before the tests, so that continue cannot repeat a name. For
            // "ChangePIN;;UnlockPin" begin goes 0, 10, 11; the empty name at 10 is skipped.
            begin = end + 1;
            if (name.empty() ||
                config.GetString(pin_path_settings::kLinksActionSection, name.c_str(), value.data(),
                                 value.size(), true) != CKR_OK ||
                !value[0])
                continue;
            // A failed entry does not stop the later ones, and its result is replaced by theirs.
            result = RunEntry(name, value.data(), texts);
        }
        return result;
    }
    catch (...)
    {
        TraceWrite("Dlg - Exception");
        return false;
    }
}

bool DlgActionCommand(UiWindow window, const char* commandLine)
{
    char names[64] = {};
    char slot[16] = {};
    char certificate[64] = {};
    char server[100] = {};
    char uniqueId[64] = {};
    // Without this option the names stay empty, the loop of DlgLinksAction does not run and the
    // command returns false.
    HelperGetOption(commandLine, "-action", names, sizeof names);
    const bool hasSlot = HelperGetOption(commandLine, "-slotid", slot, sizeof slot) != 0;
    const bool hasCertificate =
        HelperGetOption(commandLine, "-certificate", certificate, sizeof certificate) != 0;
    const bool hasServer = HelperGetOption(commandLine, "-server", server, sizeof server) != 0;
    const bool hasUniqueId = HelperGetOption(commandLine, "-uniqueid", uniqueId, sizeof uniqueId) != 0;
    // Options that are missing become 0 or null, so their variables stay unfilled. A slot text
    // that does not start with a number also gives 0.
    return DlgLinksAction(names, window, hasSlot ? static_cast<uint32_t>(std::strtoul(slot, nullptr, 10)) : 0,
                          hasCertificate ? certificate : nullptr, hasServer ? server : nullptr,
                          hasUniqueId ? uniqueId : nullptr);
}
