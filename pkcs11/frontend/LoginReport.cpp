#include "pkcs11/frontend/LoginReport.h"

#include "foundation/helper/Components.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "pkcs11/frontend/Pkcs11Module.h"

#include <cstring>

bool Pkcs11LoginReportArguments(const char* applicationPath, CK_SLOT_ID slotId, CK_RV result,
                                const char* reportText, std::vector<std::string>& arguments)
{
    arguments.clear();
    if (!applicationPath || !std::strchr(applicationPath, '/'))
        return false;
    const std::string_view program = PathFileNameOf(applicationPath);
    // The result and the slot id go out as the 32-bit numbers of the
    // launcher's command line.
    arguments = {"-report",
                 "-result",
                 std::to_string(static_cast<int32_t>(result)),
                 "-app",
                 std::string(program),
                 "-slot",
                 std::to_string(static_cast<int32_t>(slotId))};
    for (std::string& word : HelperSplitCommandLine(reportText))
        arguments.push_back(std::move(word));
    return true;
}

bool Pkcs11ReportLoginFailure(CK_SLOT_ID slotId, CK_RV result, const char* reportText)
{
    std::vector<std::string> arguments;
    if (!Pkcs11LoginReportArguments(Pkcs11ApplicationPath(), slotId, result, reportText, arguments))
        return false;
    char folder[kHelperMaxPath];
    if (!OsGetModuleFolder(folder, sizeof folder))
        return false;
    std::string launcher(folder);
    PathAddSeparator(launcher);
    launcher += ProductIdentityName(PRODUCT_LAUNCHER);
    // Started through the process layer (an argument vector, never a shell)
    // and not waited for; it leaves no child behind in the application.
    return HelperSpawnDetached(launcher.c_str(), arguments);
}
