/*
 * Joins the product identity, this library's version, the current language and a few configured
 * values into one line of text. The values come from the caller's configuration or, without one,
 * from a global configuration opened just for the call. A value that cannot be read leaves its
 * place empty, so the separators after it keep their positions.
 */
#include "foundation/helper/ProductInfo.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

std::string Value(CConfig& config, const char* section, const char* key, size_t maximum)
{
    // Room for maximum characters and the terminating zero.
    std::string value(maximum + 1, '\0');
    if (config.GetString(section, key, value.data(), value.size(), true) != CKR_OK)
        return std::string();
    // Cuts the zero bytes behind the value; left in, they would make a C reader of the joined text
    // stop before the later fields.
    value.resize(std::strlen(value.c_str()));
    return value;
}

} // namespace

char* HelperGetProductInfo(CConfig* config)
{
    try
    {
        // Declared outside the branch because config may point to it until the text is built.
        CConfig global;
        if (!config)
        {
            if (global.OpenGlobal(0) != CKR_OK)
                return nullptr;
            config = &global;
        }
        char version[32] = {};
        HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
        char folder[kHelperMaxPath] = {};
        // Folder and library name are joined with nothing between them, so the folder has to end
        // in a separator already.
        const bool installed =
            GetInstallDirectory(folder, sizeof folder) &&
            HelperFileExists((std::string(folder) + ProductIdentityName(PRODUCT_MAIN_LIBRARY)).c_str());
        char language[128] = {};
        LanguageGetName(language, sizeof language);

        std::string text = std::string(ProductIdentityAgentName()) + ";" + ProductIdentityCompanyName() + ";";
        // With no SpecialBuild and a Build of 17, the part after the version reads ",,17,true;".
        text += std::string(version) + "," + Value(*config, "Install Option", "SpecialBuild", 31) + "," +
                Value(*config, "Install", "Build", 31) + "," + (installed ? "true" : "false") + ";";
        text += std::string(language) + ";" + Value(*config, "Install", "Custom", 199) + ";";
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out)
            std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
    catch (...)
    {
        return nullptr;
    }
}
