/*
 * Carries out the administration commands on configurations named by path. Each command function
 * parses its options from the line, refuses missing or overlong ones, and passes the values to a
 * worker that opens a CConfig, changes it and closes it; the close writes the changes, so its
 * result counts towards success. The static command goes further: it merges a source into a
 * temporary configuration, takes its text and patches that into a program file. Command functions
 * turn exceptions into the result for a bad line, so none of those thrown inside their try blocks
 * reaches the caller.
 */
#include "foundation/config/ConfigCommands.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/config/ConfigStatic.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kPathMax = 259;
constexpr size_t kWordMax = 15;
constexpr size_t kFilterMax = 511;
constexpr size_t kNameMax = CONFIG_NAME_MAX;

constexpr int kDone = 0;
constexpr int kBadLine = -1;
constexpr int kFailed = 1;

// Sections that only Windows installations use.
const char* const kWindowsSections[] = {
    "Components",
    "CredentialProvider",
    "CredentialProvider Certificate",
    "CredentialProvider Change",
    "CredentialProvider Common",
    "CredentialProvider Enroll",
    "CredentialProvider Pin",
    "CredentialProvider Unlock",
    "Crypt",
    "CSP",
    "DefaultCertificate",
    "Dialog Image",
    "Directory",
    "General",
    "Gina",
    "Install Packages",
    "Install Shortcuts",
    "MiniDriver",
    "NetControl",
    "SingleSignOn",
    "View",
};

// TooLong is kept apart from Absent so that Optional can accept a missing option and still refuse
// an overlong one.
enum class Option
{
    Absent,
    Present,
    TooLong
};

// The value of an option, at most max characters.
Option GetOption(const char* line, const char* option, std::string& value, size_t max)
{
    value.clear();
    // Two bytes more than max: one for the terminator and one for a surplus character, so that an
    // overlong value can be told from one that just fits. With max 15 the buffer holds 16
    // characters, and a length of 16 is refused.
    std::vector<char> buffer(max + 2, 0);
    if (!HelperGetOption(line, option, buffer.data(), buffer.size()))
        return Option::Absent;
    if (std::strlen(buffer.data()) > max)
    {
        TraceWrite("Config - Value of %s too long", option);
        return Option::TooLong;
    }
    value = buffer.data();
    return Option::Present;
}

// A required option: present, not empty and not too long.
bool Required(const char* line, const char* option, std::string& value, size_t max)
{
    return GetOption(line, option, value, max) == Option::Present && !value.empty();
}

// An optional one: absent (empty) or present and not too long.
bool Optional(const char* line, const char* option, std::string& value, size_t max)
{
    return GetOption(line, option, value, max) != Option::TooLong;
}

bool IsUnixMode(const char* mode)
{
    return mode && (StrCompareNoCase(mode, "unix") == 0 || StrCompareNoCase(mode, "linux") == 0 ||
                    StrCompareNoCase(mode, "macos") == 0);
}

// A key longer than four characters ending in "_v" and two digits.
bool IsVersionedKey(const char* key)
{
    // The length test comes first because the indexes count back from the end. "Pin_v61" matches;
    // "_v61" alone does not, as nothing would be left of the key's name.
    const size_t length = std::strlen(key);
    return length > 4 && key[length - 4] == '_' && key[length - 3] == 'v' && key[length - 2] >= '0' &&
           key[length - 2] <= '9' && key[length - 1] >= '0' && key[length - 1] <= '9';
}

// Null counts as empty, and a conversion that yields no buffer also gives an empty text. The
// buffer belongs to this function and is freed after copying.
std::string AnsiText(const char* text)
{
    char* utf8 = nullptr;
    AnsiToUtf8(text ? text : "", &utf8);
    std::string converted = utf8 ? utf8 : "";
    std::free(utf8);
    return converted;
}

// The value text that "-setconfig" writes.
std::string ValueText(const char* value)
{
    if (!value)
        return std::string();
    // Only a lower-case "0x" selects hex. "0x4142" has 6 characters, so the buffer gets 4 bytes,
    // of which 3 are offered to the decoder and the last stays zero. The result ends at the first
    // zero byte, and hex that decodes to nothing gives an empty text. Decoded bytes skip the code
    // page conversion.
    if (value[0] == '0' && value[1] == 'x')
    {
        const size_t length = std::strlen(value);
        std::vector<char> bytes(length / 2 + 1, 0);
        const int64_t count = HexDecode(value, length, bytes.data(), bytes.size() - 1);
        return count > 0 ? std::string(bytes.data(), strnlen(bytes.data(), static_cast<size_t>(count)))
                         : std::string();
    }
    return AnsiText(value);
}

// Deletes every Windows-version variant of a key, stepping the enumeration
// back after each deletion.  A key that is still listed after its deletion
// (a second section of the same name, which deletion does not reach) is
// passed over, so the walk always ends.
CK_RV DeleteVersionedKeys(CConfig& config)
{
    char section[kNameMax + 1];
    char key[kNameMax + 1];
    std::string lastSection;
    std::string lastKey;
    CK_RV first = CKR_OK;
    uint32_t index = 0;
    while (config.EnumAll(true, section, sizeof section, key, sizeof key, &index) == CKR_OK)
    {
        if (!IsVersionedKey(key))
            continue;
        // The same entry showing up again right after its deletion means the deletion did not
        // reach it. The index is not stepped back this time, which moves the walk on; clearing the
        // note gives a later entry of the same name its own attempt.
        if (lastKey == key && lastSection == section)
        {
            lastKey.clear();
            continue;
        }
        const CK_RV rc = config.Delete(section, key);
        if (rc != CKR_OK)
        {
            // A failed deletion leaves the entry listed, so the index stays advanced. The walk
            // continues and the first error is reported at the end.
            if (first == CKR_OK)
                first = rc;
            continue;
        }
        lastSection = section;
        lastKey = key;
        // The entries after the deleted one move up by one. If entry 1 was deleted the index is
        // already 2; going back to 1 reads the entry that used to be 2, which would otherwise be
        // skipped.
        if (index)
            --index;
    }
    return first;
}

// Writes the merged configuration's text, with the version and an empty
// install directory, into text; false when it cannot be made or is too long.
bool StaticText(const char* source, const char* version, std::string& text)
{
    char folder[kPathMax + 1];
    const size_t folderLength = HelperGetTempPath(folder, sizeof folder);
    if (!folderLength)
        return false;
    std::string temp =
        std::string(folder, folderLength) + ProductIdentityName(PRODUCT_TEMP_PREFIX) + "staticXXXXXX";
    // mkstemp replaces the X characters in the string's own buffer, so temp afterwards holds the
    // real name. The file is created here to reserve that name; the descriptor is not needed,
    // since the configuration code opens it by path.
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    close(fd);
    bool ok = ConfigMergeFile(temp.c_str(), source, nullptr);
    if (ok)
    {
        CConfig config;
        // The version and the empty directory are set after the merge, so they replace whatever
        // the source had for these two keys.
        ok = config.Open(1, temp.c_str()) == CKR_OK &&
             config.SetString(helper_settings::kInstallVersion.section, helper_settings::kInstallVersion.key,
                              version, false) == CKR_OK &&
             config.SetString(helper_settings::kInstallDirectory.section,
                              helper_settings::kInstallDirectory.key, "", false) == CKR_OK;
        size_t size = 0;
        // The first call, without a buffer, asks only for the size, so that the limit is checked
        // before memory is taken for the text.
        ok = ok && config.GetContent(nullptr, &size) == CKR_OK;
        if (ok && size > CONFIG_STATIC_TEXT_MAX)
        {
            TraceWrite("Config - Static configuration too long (%d)", static_cast<int>(size));
            ok = false;
        }
        if (ok)
        {
            text.assign(size, '\0');
            // An empty configuration counts as a failure. The second call may change size, and the
            // text is then fitted to it.
            ok = size > 0 && config.GetContent(text.data(), &size) == CKR_OK;
            text.resize(size);
        }
        config.Close(true);
    }
    // Removed only after Close, because closing writes pending changes and could bring the file
    // back. This step is also reached when merging or opening failed.
    unlink(temp.c_str());
    return ok;
}

bool LoadStatic(const char* source, const char* programFile, const char* version)
{
    std::string text;
    if (!StaticText(source, version, text))
        return false;
    uint8_t block[CONFIG_STATIC_AREA_SIZE];
    // A length of 0 means that no block was made; the program file is then left untouched.
    const size_t blockLength = ConfigStaticProtect(text.data(), text.size(), block, sizeof block);
    if (!blockLength)
        return false;
    const ConfigStaticPatchResult result = ConfigStaticPatchFile(programFile, block, blockLength);
    if (result == CONFIG_STATIC_NO_MARKER)
        TraceWrite("Config - No static configuration area in '%s'", programFile);
    else if (result == CONFIG_STATIC_SEVERAL_MARKERS)
        TraceWrite("Config - Several static configuration areas in '%s'", programFile);
    // Every result but CONFIG_STATIC_PATCHED is a failure; the two marker cases are only traced in
    // addition.
    return result == CONFIG_STATIC_PATCHED;
}

} // namespace

CK_RV ConfigWriteValue(const char* path, const char* section, const char* key, const char* value)
{
    try
    {
        // The text is made before the configuration is opened, so running out of memory here
        // changes nothing.
        const std::string text = ValueText(value);
        CConfig config;
        CK_RV rc = config.Open(1, path);
        if (rc != CKR_OK)
            return rc;
        rc = config.SetString(section, key, text.c_str(), false);
        const CK_RV closed = config.Close(true);
        // Close runs even when the value could not be set, but its error is reported only if
        // setting succeeded.
        return rc != CKR_OK ? rc : closed;
    }
    catch (...)
    {
        return CKR_HOST_MEMORY;
    }
}

CK_RV ConfigDeleteValue(const char* path, const char* section, const char* key)
{
    if (!path || !*path)
        return CKR_OK;
    const bool haveSection = section && *section;
    const bool haveKey = key && *key;
    // Empty names count as missing. Without both names the whole configuration goes, so callers
    // must not let a lost section or key name arrive here as an empty string.
    if (!haveSection && !haveKey)
        return ConfigDeleteFile(false, path) ? CKR_OK : CKR_FUNCTION_FAILED;
    CConfig config;
    CK_RV rc = config.Open(1, path);
    if (rc != CKR_OK)
        return rc;
    // A null key stands for the whole section, so an empty key is turned into null here.
    rc = config.Delete(haveSection ? section : "", haveKey ? key : nullptr);
    const CK_RV closed = config.Close(true);
    return rc != CKR_OK ? rc : closed;
}

bool ConfigModeApply(const char* path, const char* mode)
{
    if (!path || !*path)
        return false;
    CConfig config;
    if (config.Open(1, path) != CKR_OK)
        return false;
    // From here on an error does not stop the work: the remaining steps still run and rc keeps the
    // first failure for the final result.
    CK_RV rc = config.Save();
    const bool unixMode = IsUnixMode(mode);
    if (unixMode)
    {
        for (const char* section : kWindowsSections)
        {
            // A listed section that is not there is no error, hence the test before deleting.
            const CK_RV deleted = config.HasSection(section) ? config.Delete(section, nullptr) : CKR_OK;
            if (rc == CKR_OK)
                rc = deleted;
        }
        const CK_RV deleted = DeleteVersionedKeys(config);
        if (rc == CKR_OK)
            rc = deleted;
    }
    const CK_RV closed = config.Close(true);
    if (closed != CKR_OK)
        return false;
    // Registry paths have no file to convert. The conversion works on the file by its path and so
    // must follow Close, which writes it. A null or unknown mode gives CR LF.
    if (!(path[0] == 'H' && path[1] == 'K'))
        HelperConvertLineEnds(path, unixMode);
    return rc == CKR_OK;
}

bool ConfigMergeFile(const char* target, const char* source, const char* filter)
{
    if (!target || !*target || !source || !*source)
        return false;
    try
    {
        const std::string sections = AnsiText(filter);
        CConfig config;
        if (config.Open(1, target) != CKR_OK)
            return false;
        // An empty filter is passed as null, which selects all sections.
        const CK_RV merged = config.MergeFrom(source, sections.empty() ? nullptr : sections.c_str());
        // Saving is skipped after a failed merge, but Close still runs. Success needs all three
        // results.
        const CK_RV saved = merged == CKR_OK ? config.Save() : CKR_OK;
        const CK_RV closed = config.Close(true);
        return merged == CKR_OK && saved == CKR_OK && closed == CKR_OK;
    }
    catch (...)
    {
        return false;
    }
}

int ConfigWriteCommand(const char* commandLine)
{
    if (!commandLine || !*commandLine)
        return kBadLine;
    try
    {
        std::string path, section, key, value;
        // A missing "-value" is accepted and writes an empty value, while the other three options
        // must be present and not empty.
        if (!Required(commandLine, "-file", path, kPathMax) ||
            !Required(commandLine, "-section", section, kNameMax) ||
            !Required(commandLine, "-entry", key, kNameMax) ||
            !Optional(commandLine, "-value", value, CONFIG_VALUE_SIZE - 1))
            return kFailed;
        return ConfigWriteValue(path.c_str(), section.c_str(), key.c_str(), value.c_str()) == CKR_OK
                   ? kDone
                   : kFailed;
    }
    catch (...)
    {
        return kBadLine;
    }
}

int ConfigDeleteCommand(const char* commandLine)
{
    if (!commandLine || !*commandLine)
        return kBadLine;
    try
    {
        std::string path, section, key;
        // An overlong name has to stop the command. If it were taken as absent, "-file" with an
        // overlong "-section" would widen from deleting one section to deleting the whole
        // configuration.
        if (!Optional(commandLine, "-file", path, kPathMax) ||
            !Optional(commandLine, "-section", section, kNameMax) ||
            !Optional(commandLine, "-entry", key, kNameMax))
            return kFailed;
        return ConfigDeleteValue(path.c_str(), section.c_str(), key.c_str()) == CKR_OK ? kDone : kFailed;
    }
    catch (...)
    {
        return kBadLine;
    }
}

int ConfigModeCommand(const char* commandLine)
{
    if (!commandLine || !*commandLine)
        return kBadLine;
    try
    {
        std::string path, mode;
        // Without "-mode" the word is empty, which sorts the file and gives it CR LF line ends.
        if (!Required(commandLine, "-file", path, kPathMax) ||
            !Optional(commandLine, "-mode", mode, kWordMax))
            return kFailed;
        return ConfigModeApply(path.c_str(), mode.c_str()) ? kDone : kFailed;
    }
    catch (...)
    {
        return kBadLine;
    }
}

int ConfigCopyCommand(const char* commandLine)
{
    if (!commandLine || !*commandLine)
        return kBadLine;
    try
    {
        std::string target, source, filter;
        if (!Required(commandLine, "-write", target, kPathMax) ||
            !Required(commandLine, "-read", source, kPathMax) ||
            !Optional(commandLine, "-sections", filter, kFilterMax))
            return kFailed;
        return ConfigMergeFile(target.c_str(), source.c_str(), filter.c_str()) ? kDone : kFailed;
    }
    catch (...)
    {
        return kBadLine;
    }
}

int ConfigStaticCommand(const char* commandLine)
{
    if (!commandLine || !*commandLine)
        return kBadLine;
    try
    {
        std::string source, programFile, version;
        const bool complete = Required(commandLine, "-config", source, kPathMax) &&
                              Required(commandLine, "-file", programFile, kPathMax) &&
                              Optional(commandLine, "-version", version, kWordMax);
        // Without a version on the line, the program file's own version is used. This waits for
        // complete options, because it needs the file's path.
        if (complete && version.empty())
        {
            char text[kWordMax + 1];
            HelperGetFileVersion(programFile.c_str(), 4, false, false, false, text, sizeof text);
            version = text;
        }
        // An incomplete line skips the loading but is still traced as failed, possibly with empty
        // names.
        const bool ok = complete && LoadStatic(source.c_str(), programFile.c_str(), version.c_str());
        TraceWrite("Config - Load static %s '%s' %s", ok ? "OK" : "FAILED", programFile.c_str(),
                   version.c_str());
        return ok ? kDone : kFailed;
    }
    catch (...)
    {
        return kBadLine;
    }
}
