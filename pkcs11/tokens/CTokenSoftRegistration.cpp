// Registration of soft-token files in the local configuration: the numbered
// positions 1, 2, ... of the soft-token section, ending at the first empty
// one.  C_Reinitialize serves its "NewSoftToken" and "DeleteSoftToken"
// requests through these.
#include "pkcs11/tokens/CToken.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Most positions a soft-token section holds; walks never go further.
constexpr int kMaxPositions = 100;

// The local configuration, writable, and the token file of the name in its
// soft-token folder.
bool OpenRegistration(CConfig& config, const char* name, char* path, size_t size)
{
    if (config.OpenLocal(1, false) != CKR_OK)
        return false;
    return HelperGetSoftTokenPath(config, name, path, size);
}

// Deletes a file; a file that is not there counts as deleted.
bool RemoveFile(const char* path)
{
    return unlink(path) == 0 || errno == ENOENT;
}

} // namespace

CK_RV CToken::AddSoftToken(const char* name)
{
    try
    {
        CConfig config;
        char path[kHelperMaxPath];
        if (!OpenRegistration(config, name, path, sizeof path))
            return CKR_FUNCTION_FAILED;
        int position = 1;
        char registered[kHelperMaxPath];
        for (; position <= kMaxPositions &&
               HelperGetSoftTokenPosition(config, position, registered, sizeof registered);
             ++position)
        {
            if (StrCompareNoCase(registered, path) == 0)
            {
                TraceWrite("Token - Soft token '%s' already available", path);
                return CKR_FUNCTION_FAILED;
            }
        }
        if (position > kMaxPositions)
            return CKR_FUNCTION_FAILED;
        // A left-over file of that name would come back as the new token:
        // the name starts as a new, empty token.
        if (HelperFileExists(path))
        {
            TraceWrite("Token - Delete old soft token file");
            if (!RemoveFile(path))
                return CKR_FUNCTION_FAILED;
        }
        if (HelperSetSoftTokenPosition(config, position, path) != 0 || config.Save() != CKR_OK ||
            config.Close(true) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        TraceWrite("Token - Added soft token '%s'", path);
        return CKR_OK;
    }
    catch (...)
    {
        TraceWrite("Token - Exception");
        return CKR_FUNCTION_FAILED;
    }
}

CK_RV CToken::DeleteSoftToken(const char* name)
{
    try
    {
        CConfig config;
        char path[kHelperMaxPath];
        if (!OpenRegistration(config, name, path, sizeof path))
            return CKR_FUNCTION_FAILED;
        char section[kHelperMaxPath];
        if (!HelperSoftTokenSection(section, sizeof section, nullptr, 0))
            return CKR_FUNCTION_FAILED;

        // The stored texts are moved as they are (a bare name stays a bare
        // name); the completed paths are what the name is compared with.
        std::vector<std::string> stored;
        int found = 0;
        std::string file;
        char registered[kHelperMaxPath];
        for (int position = 1; position <= kMaxPositions &&
                               HelperGetSoftTokenPosition(config, position, registered, sizeof registered);
             ++position)
        {
            std::vector<char> text(CONFIG_VALUE_SIZE);
            config.GetString(section, std::to_string(position).c_str(), text.data(), text.size(), false);
            stored.emplace_back(text.data());
            if (!found && StrCompareNoCase(registered, path) == 0)
            {
                found = position;
                file = registered;
            }
        }
        if (!found)
            return CKR_FUNCTION_FAILED;
        TraceWrite("Token - Soft token '%s' found", path);
        const int last = static_cast<int>(stored.size());
        bool moved = true;
        for (int position = found; moved && position < last; ++position)
            moved = HelperSetSoftTokenPosition(config, position, stored[position].c_str()) == 0;
        if (!moved || HelperSetSoftTokenPosition(config, last, nullptr) != 0)
        {
            // The view writes its changes when it closes: put the old list
            // back rather than leave it half moved.
            for (int position = found; position <= last; ++position)
                HelperSetSoftTokenPosition(config, position, stored[position - 1].c_str());
            return CKR_FUNCTION_FAILED;
        }
        if (config.Save() != CKR_OK || config.Close(true) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        // The file goes only once the configuration no longer names it, so a
        // configuration that cannot be written never points at a lost file.
        // It is the file as registered, whose letter case may differ.
        RemoveFile(file.c_str());
        return CKR_OK;
    }
    catch (...)
    {
        TraceWrite("Token - Exception");
        return CKR_FUNCTION_FAILED;
    }
}
