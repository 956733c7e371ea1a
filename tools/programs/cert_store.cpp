// A small program over the certificate stores (platform/CertStore.h): adds
// a certificate file (DER or PEM) to a system store, lists a store's
// certificates by their SHA-1 thumbprints, deletes one by thumbprint.
//
//   cert_store add [--machine] STORE FILE      prints the thumbprint
//   cert_store list [--machine] STORE          one thumbprint a line
//   cert_store delete [--machine] STORE SHA1
//
// The stores are those of the current user (with --machine the machine's)
// beside the registry hives (UVN_REGISTRY moves them).  Exit 0 on success,
// 1 on a failed store call, 2 on a usage error.
#include "foundation/helper/Encoding.h"
#include "platform/CertStore.h"
#include "platform/LastError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

std::string Thumbprint(PCCERT_CONTEXT context)
{
    uint8_t hash[20];
    DWORD size = sizeof hash;
    char text[41] = "";
    if (CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size))
        HexEncode(hash, sizeof hash, text, sizeof text);
    return text;
}

// The DER bytes of a DER or PEM certificate file.
bool ReadCertificate(const char* path, Bytes& der)
{
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof())
        return false;
    const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos)
    {
        der.assign(text.begin(), text.end());
        return !der.empty();
    }
    const size_t body = text.find('\n', begin);
    const size_t end = text.find("-----END CERTIFICATE-----", begin);
    if (body == std::string::npos || end == std::string::npos || end < body)
        return false;
    std::string base64;
    for (char c : text.substr(body, end - body))
        if (c != '\n' && c != '\r' && c != ' ')
            base64 += c;
    der.assign(base64.size(), 0);
    const int64_t length = Base64Decode(der.data(), der.size(), base64.c_str(), base64.size());
    if (length <= 0)
        return false;
    der.resize(size_t(length));
    return true;
}

int Failed(const char* what)
{
    std::fprintf(stderr, "cert_store: %s failed (0x%08X)\n", what, GetLastError());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<const char*> words;
    bool machine = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--machine") == 0)
            machine = true;
        else
            words.push_back(argv[i]);
    }
    const std::string command = words.empty() ? "" : words[0];
    const size_t needed = command == "list" ? 2 : 3;
    if ((command != "add" && command != "list" && command != "delete") || words.size() != needed)
    {
        std::fprintf(stderr, "usage: %s add|list|delete [--machine] STORE [FILE|SHA1]\n", argv[0]);
        return 2;
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                      machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, words[1]);
    if (!store)
        return Failed("opening the store");
    int code = 0;
    if (command == "add")
    {
        Bytes der;
        PCCERT_CONTEXT context = nullptr;
        if (!ReadCertificate(words[2], der))
        {
            std::fprintf(stderr, "cert_store: %s holds no certificate\n", words[2]);
            code = 2;
        }
        else if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &context))
            code = Failed("adding");
        else
        {
            std::printf("%s\n", Thumbprint(context).c_str());
            CertFreeCertificateContext(context);
        }
    }
    else if (command == "list")
    {
        for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr); context;
             context = CertEnumCertificatesInStore(store, context))
            std::printf("%s\n", Thumbprint(context).c_str());
    }
    else
    {
        Bytes hash(20);
        CRYPT_HASH_BLOB blob{20, hash.data()};
        if (std::strlen(words[2]) != 40 || HexDecodeStrict(words[2], 40, hash.data(), hash.size()) != 20)
        {
            std::fprintf(stderr, "cert_store: %s is no SHA-1 thumbprint\n", words[2]);
            code = 2;
        }
        else if (PCCERT_CONTEXT context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                     CERT_FIND_SHA1_HASH, &blob, nullptr))
        {
            if (!CertDeleteCertificateFromStore(context))
                code = Failed("deleting");
        }
        else
            code = Failed("finding");
    }
    CertCloseStore(store, 0);
    return code;
}
