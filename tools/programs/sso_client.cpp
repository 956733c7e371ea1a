// A program over the PKCS#11 client for single sign-on: with the server
// running it reaches the module through the channel (the local
// configuration names its soft tokens, the global one the shared prefix).
// Usage:
//   sso_client login LABEL PIN   logs in to the token of that label, says
//                                "logged in", then waits for slot events
//                                until its standard input closes, saying
//                                "event RV SLOT send=0|1" after each
//   sso_client sign LABEL IN OUT signs IN with the token's RSA key
//                                (sha256WithRSAEncryption) without a PIN
//   sso_client wait              says "waiting", then "event RV SLOT" once
// Exit code 0 when the steps succeeded.
#include "client/CWrapperPkcs11.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

CWrapperPkcs11& P11()
{
    return WrapperPkcs11();
}

CK_SLOT_ID FindSlot(const std::string& label)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    if (P11().C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
        return ~0ul;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_TOKEN_INFO info{};
        if (P11().C_GetTokenInfo(slots[i], &info) != CKR_OK)
            continue;
        std::string text(reinterpret_cast<char*>(info.label), 32);
        text.erase(text.find_last_not_of(' ') + 1);
        if (text == label)
            return slots[i];
    }
    return ~0ul;
}

void WaitEvents(bool repeat)
{
    do
    {
        CK_SLOT_ID slot = 0;
        const CK_RV rv = P11().C_WaitForSlotEvent(0, &slot, nullptr);
        std::printf("event 0x%lx %lu send=%d\n", rv, rv == CKR_OK ? slot : 0ul, P11().IsSendMode() ? 1 : 0);
        std::fflush(stdout);
        if (rv != CKR_OK && rv != CKR_GENERAL_ERROR && rv != CKR_NO_EVENT)
            return;
        if (rv == CKR_GENERAL_ERROR)
        {
            // After a failed exchange the module is bound here.
            CK_INFO info{};
            std::printf("direct %s\n",
                        P11().C_GetInfo(&info) == CKR_OK && !P11().IsSendMode() ? "yes" : "no");
            std::fflush(stdout);
            return;
        }
    } while (repeat);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string command = argv[1];
    if (P11().C_Initialize(nullptr) != CKR_OK)
    {
        std::fprintf(stderr, "sso_client: C_Initialize failed\n");
        if (!P11().LoadError().empty())
            std::fprintf(stderr, "sso_client: %s\n", P11().LoadError().c_str());
        return 3;
    }
    std::printf("send=%d\n", P11().IsSendMode() ? 1 : 0);
    std::fflush(stdout);
    int result = 0;
    if (command == "login" && argc == 4)
    {
        const CK_SLOT_ID slot = FindSlot(argv[2]);
        CK_SESSION_HANDLE session = 0;
        if (slot == ~0ul ||
            P11().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
            P11().C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(argv[3]),
                          std::strlen(argv[3])) != CKR_OK)
            return 4;
        std::printf("logged in\n");
        std::fflush(stdout);
        WaitEvents(true);
        return 0;
    }
    if (command == "sign" && argc == 5)
    {
        const CK_SLOT_ID slot = FindSlot(argv[2]);
        CK_SESSION_HANDLE session = 0;
        if (slot == ~0ul ||
            P11().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        {
            std::printf("no session on '%s'\n", argv[2]);
            return 4;
        }
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE keyType = CKK_RSA;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        if (P11().C_FindObjectsInit(session, search, 2) != CKR_OK ||
            P11().C_FindObjects(session, &key, 1, &found) != CKR_OK ||
            P11().C_FindObjectsFinal(session) != CKR_OK || found != 1)
        {
            std::printf("no RSA private key found (%lu)\n", found);
            return 5;
        }
        std::ifstream in(argv[3], std::ios::binary);
        std::vector<CK_BYTE> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_ULONG length = 0;
        if (P11().C_SignInit(session, &mechanism, key) != CKR_OK ||
            P11().C_Sign(session, data.data(), data.size(), nullptr, &length) != CKR_OK)
        {
            std::printf("the signature's length cannot be had\n");
            return 6;
        }
        // The size query ended nothing: the signature itself.
        std::vector<CK_BYTE> signature(length);
        const CK_RV rv = P11().C_Sign(session, data.data(), data.size(), signature.data(), &length);
        if (rv != CKR_OK)
        {
            std::printf("sign 0x%lx\n", rv);
            return 7;
        }
        std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<char*>(signature.data()), length);
        std::printf("signed %lu\n", length);
        P11().C_CloseSession(session);
    }
    else if (command == "wait")
    {
        std::printf("waiting\n");
        std::fflush(stdout);
        WaitEvents(false);
    }
    else
        result = 2;
    P11().C_Finalize(nullptr);
    return result;
}
