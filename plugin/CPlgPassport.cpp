// The engine's ePassport reading: the module presents a passport as a token
// labelled "ePassport..." whose elementary files are data objects labelled
// "EF.SOD", "EF.COM", "EF.DG1", "EF.DG2"; a login as security officer with
// the page's access key opens them.  The files and the face image of data
// group 2 are written to the files the page named.
#include "client/CWrapperPkcs11.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "plugin/CPlg.h"
#include "plugin/PlgPassport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct PassportTarget
{
    const char* property;
    const char* label;
    bool picture;
};
const PassportTarget kTargets[] = {
    {"FileSOD", "EF.SOD", false}, {"FileCOM", "EF.COM", false},    {"FileDG1", "EF.DG1", false},
    {"FileDG2", "EF.DG2", false}, {"FilePicture", "EF.DG2", true},
};

// The longest path a target takes.
constexpr size_t kMaxPassportPath = 259;

} // namespace

void CPlg::SetPassportFile(const char* name, const char* value)
{
    if (std::strlen(value) > kMaxPassportPath)
        return;
    for (size_t i = 0; i < sizeof kTargets / sizeof kTargets[0]; ++i)
        if (StrCompareNoCase(name, kTargets[i].property) == 0)
            m_passportFiles[i] = value;
}

int CPlg::ReadPassport()
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ULONG count = 0;
    if (p11.C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || !count)
        return 6;
    std::vector<CK_SLOT_ID> slots(count);
    if (p11.C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || !count)
        return 6;
    slots.resize(count);
    const std::string& key = CPlgObject::Password();
    int result = 6;
    bool found = false;
    for (auto slot = slots.rbegin(); slot != slots.rend() && !found; ++slot)
    {
        CK_TOKEN_INFO info{};
        if (p11.C_GetTokenInfo(*slot, &info) != CKR_OK || std::memcmp(info.label, "ePassport", 9) != 0)
            continue;
        CK_SESSION_HANDLE session = 0;
        if (p11.C_OpenSession(*slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
            continue;
        const CK_RV login =
            p11.C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(key.data())),
                        static_cast<CK_ULONG>(key.size()));
        if (login != CKR_OK)
            result = 19;
        for (size_t i = 0; login == CKR_OK && i < sizeof kTargets / sizeof kTargets[0]; ++i)
        {
            const std::string& path = m_passportFiles[i];
            if (path.empty())
                continue;
            const PassportTarget& target = kTargets[i];
            // The label and the token flag: softhsm2 and other modules keep
            // the data groups as ordinary data objects, our module in its
            // own class, so the class is not part of the search.
            CK_BBOOL onToken = CK_TRUE;
            CK_ATTRIBUTE search[] = {
                {CKA_LABEL, const_cast<char*>(target.label),
                 static_cast<CK_ULONG>(std::strlen(target.label))},
                {CKA_TOKEN, &onToken, sizeof onToken},
            };
            CK_OBJECT_HANDLE object = 0;
            CK_ULONG objects = 0;
            if (p11.C_FindObjectsInit(session, search, 2) != CKR_OK)
                continue;
            const bool one = p11.C_FindObjects(session, &object, 1, &objects) == CKR_OK && objects == 1;
            p11.C_FindObjectsFinal(session);
            if (!one)
                continue;
            found = true;
            result = 0;
            std::vector<uint8_t> value;
            if (!ReadValue(session, object, CKA_VALUE, value))
                continue;
            if (target.picture)
            {
                const uint8_t* image = nullptr;
                size_t imageLength = 0;
                if (PlgPassportExtractImage(value.data(), value.size(), &image, &imageLength))
                {
                    if (WritePrivateFile(path, image, imageLength, false))
                        TraceWrite("Plg - Wrote '%s' (%d bytes)", path.c_str(),
                                   static_cast<int>(imageLength));
                    else
                        TraceWrite("Plg - Write '%s' failed", path.c_str());
                }
            }
            else
                WritePrivateFile(path, value.data(), value.size(), false);
            SecureWipe(value.data(), value.size());
        }
        if (login == CKR_OK)
            p11.C_Logout(session);
        p11.C_CloseSession(session);
    }
    return result;
}
