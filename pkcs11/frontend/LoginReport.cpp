#include "pkcs11/frontend/LoginReport.h"

#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/frontend/Pkcs11Module.h"

bool Pkcs11LoginReportArguments(const char* applicationPath, CK_SLOT_ID slotId, CK_RV result,
                                const char* reportText, std::vector<std::string>& arguments)
{
    // The report program's arguments without an information text; the
    // configured text follows as extra words.
    return HelperStartReportArguments(applicationPath, slotId, result, nullptr, reportText, arguments);
}

bool Pkcs11ReportLoginFailure(CK_SLOT_ID slotId, CK_RV result, const char* reportText)
{
    return HelperStartReportFor(Pkcs11ApplicationPath(), slotId, result, nullptr, reportText);
}
