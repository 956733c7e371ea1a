// A small program over the certificate list of the main library: it binds
// the PKCS#11 module through the client (the configuration named by
// UVN_CONFIG_GLOBAL and uvnconfiglocal), refreshes an array of certificate
// entries from the tokens and prints each certificate, then refreshes the
// same array again and says whether that changed it.
//
//   cert_list [--slot N] [--pin PIN] [--mask M] [--subject RULES] [--issuer RULES]
//             [--entries N] [--no-pem]
//
// --slot lists only the slots of that card, --mask/--subject/--issuer are
// the list's key-usage mask and name rules; with --pin each token is logged
// in to first, so that private keys can be seen.  For every certificate:
// "certificate N", then "slot", "key slot", "id" (CKA_ID in hex), "label",
// "friendly name", "thumbprint", "ca", "private key", "public key" (the
// certificate's key pair is on the token), "modulus" (RSA: of the public
// key object made from the certificate in a session) and the PEM block.
// Last "entries: N" and "second refresh: changed" or "no change".  Then the
// certificates of the user's stores ("MY", then [CSP] StoreList) that pass
// the same mask and rules: "store certificate N: <thumbprint> <friendly
// name>" each, and "store entries: N".
#include "client/CWrapperPkcs11.h"
#include "client/CertificateEntries.h"
#include "client/CertificateIds.h"
#include "client/CertificateLists.h"
#include "client/CertificateLookup.h"
#include "client/PublicKeys.h"
#include "client/SlotHelpers.h"
#include "csp/CertificateStoreAccess.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct Options
{
    CK_SLOT_ID slot = 0;
    const char* pin = nullptr;
    unsigned mask = 0xFF;
    const char* subject = nullptr;
    const char* issuer = nullptr;
    size_t entries = 32;
    bool pem = true;
};

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--no-pem")
        {
            options.pem = false;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (word == "--slot")
            options.slot = std::strtoul(value, nullptr, 0);
        else if (word == "--pin")
            options.pin = value;
        else if (word == "--mask")
            options.mask = std::strtoul(value, nullptr, 0) & 0xFF;
        else if (word == "--subject")
            options.subject = value;
        else if (word == "--issuer")
            options.issuer = value;
        else if (word == "--entries")
            options.entries = std::strtoul(value, nullptr, 0);
        else
            return false;
    }
    return options.entries > 0;
}

std::string Hex(const uint8_t* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i)
    {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// Sessions kept open and logged in while the list is printed.
struct Logins
{
    ~Logins()
    {
        for (CK_SESSION_HANDLE session : sessions)
        {
            WrapperPkcs11().C_Logout(session);
            WrapperPkcs11().C_CloseSession(session);
        }
    }
    void LogIn(CK_SLOT_ID slot, const char* pin)
    {
        CK_SESSION_HANDLE session = 0;
        CWrapperPkcs11& p11 = WrapperPkcs11();
        if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
            return;
        const CK_RV rv = p11.C_Login(
            session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), std::strlen(pin));
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            std::fprintf(stderr, "cert_list: login on slot %lu: 0x%lx\n", static_cast<unsigned long>(slot),
                         static_cast<unsigned long>(rv));
        sessions.push_back(session);
    }
    std::vector<CK_SESSION_HANDLE> sessions;
};

bool HasPrivateKey(const HelperPkcs11CertificateEntry& entry)
{
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    if (!HelperPkcs11FindCertificateOnSlot(entry.value, entry.valueLength, entry.slot, &session, &object))
        return false;
    CK_OBJECT_HANDLE key = 0;
    const bool found = HelperPkcs11FindKeyForCertificate(session, object, true, &key);
    WrapperPkcs11().C_CloseSession(session);
    return found;
}

// The modulus of the public key object the certificate's key gives in a
// session of its slot (made there when the token has none).
std::string SessionModulus(const HelperPkcs11CertificateEntry& entry)
{
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    if (!HelperPkcs11CreatePublicKeyFromCertificate(entry.value, entry.valueLength, true, entry.slot,
                                                    &session, &key))
        return "";
    std::string text;
    CK_KEY_TYPE type = 0;
    uint8_t modulus[1024];
    CK_ATTRIBUTE read = {CKA_MODULUS, modulus, sizeof modulus};
    if (HelperPkcs11GetKeyType(session, key, &type) && type == CKK_RSA &&
        WrapperPkcs11().C_GetAttributeValue(session, key, &read, 1) == CKR_OK)
        text = Hex(modulus, read.ulValueLen);
    WrapperPkcs11().C_CloseSession(session);
    return text;
}

void Print(size_t number, const HelperPkcs11CertificateEntry& entry, bool pem)
{
    std::printf("certificate %zu\n", number);
    std::printf("slot: %llu\nkey slot: %llu\n", static_cast<unsigned long long>(entry.slot),
                static_cast<unsigned long long>(entry.keySlot));
    std::printf("id: %s\n", Hex(entry.id, entry.idLength).c_str());
    std::printf("label: %s\n", entry.label ? entry.label : "");
    CCertificate* record = CertificateCreate(entry.value, entry.valueLength);
    char text[512];
    if (record && CertificateGetFriendlyName(nullptr, record, text, sizeof text))
        std::printf("friendly name: %s\n", text);
    if (CertificateGetKeyIdText(entry.value, entry.valueLength, text))
        std::printf("thumbprint: %s\n", text);
    std::printf("valid: %s to %s\n", entry.notBefore, entry.notAfter);
    std::printf("ca: %s\n", CertificateIsCa(entry.value, entry.valueLength) ? "yes" : "no");
    std::printf("private key: %s\n", HasPrivateKey(entry) ? "yes" : "no");
    CK_SLOT_ID slot = entry.slot;
    std::printf("public key: %s\n",
                HelperPkcs11HasKeyPair(&slot, entry.value, entry.valueLength) ? "yes" : "no");
    const std::string modulus = SessionModulus(entry);
    if (!modulus.empty())
        std::printf("modulus: %s\n", modulus.c_str());
    if (pem && record)
    {
        char* lines = CertificateToPem(record);
        const char* block = lines ? std::strstr(lines, "-----BEGIN CERTIFICATE-----") : nullptr;
        for (const char* at = block; at && *at; ++at)
            if (*at != '\r')
                std::putchar(*at);
        std::free(lines);
    }
    CertificateFree(record);
}

// The certificates of the user's stores, as the certificate lists see them.
void PrintStores(const Options& options)
{
    CspInstallStoreAccess();
    std::vector<CCertificate*> list(options.entries, nullptr);
    CertificateListCollect(list.data(), list.size(), static_cast<uint8_t>(options.mask), options.issuer,
                           options.subject, true, true, false);
    size_t listed = 0;
    for (CCertificate* record : list)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        char thumbprint[41] = "";
        char name[256] = "";
        if (!record || !record->GetEncoding(&der, &length))
            continue;
        CertificateGetThumbprintText(der, length, thumbprint, sizeof thumbprint);
        CertificateGetFriendlyName(nullptr, record, name, sizeof name);
        std::printf("store certificate %zu: %s %s\n", ++listed, thumbprint, name);
        CertificateFree(record);
    }
    std::printf("store entries: %zu\n", listed);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s [--slot N] [--pin PIN] [--mask M] [--subject RULES] [--issuer RULES] "
                     "[--entries N] [--no-pem]\n",
                     argv[0]);
        return 2;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_Initialize(nullptr) != CKR_OK)
    {
        std::fprintf(stderr, "cert_list: the module cannot be initialised\n");
        if (!p11.LoadError().empty())
            std::fprintf(stderr, "cert_list: %s\n", p11.LoadError().c_str());
        return 1;
    }
    int code = 0;
    {
        Logins logins;
        if (options.pin)
        {
            CK_SLOT_ID* slots = nullptr;
            const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
            std::unique_ptr<CK_SLOT_ID[]> owned(slots);
            for (CK_ULONG i = 0; i < count; ++i)
                logins.LogIn(slots[i], options.pin);
        }
        std::vector<HelperPkcs11CertificateEntry> entries(options.entries, HelperPkcs11CertificateEntry{});
        const uint8_t mask = static_cast<uint8_t>(options.mask);
        const bool first = HelperPkcs11GetCertificates(options.slot, mask, options.issuer, options.subject,
                                                       entries.data(), entries.size());
        size_t listed = 0;
        for (const HelperPkcs11CertificateEntry& entry : entries)
            if (entry.keySlot != kHelperFreeCertificateEntry && entry.value)
                Print(++listed, entry, options.pem);
        std::printf("entries: %zu\n", listed);
        if (!first && listed)
            code = 1;
        const bool second = HelperPkcs11GetCertificates(options.slot, mask, options.issuer, options.subject,
                                                        entries.data(), entries.size());
        std::printf("second refresh: %s\n", second ? "changed" : "no change");
        for (HelperPkcs11CertificateEntry& entry : entries)
            HelperPkcs11ClearCertificateEntry(&entry);
        PrintStores(options);
    }
    p11.C_Finalize(nullptr);
    return code;
}
