// What the engine adds to a web signature: "Sign" of 1 KiB through the
// plug-in exports (Data set, Invoke "Sign", Signature read: the certificate
// set by the page, SHA-256 with RSA, attached CMS, percent-encoded) with an
// RSA-2048 key of our module's soft token, logged in, against a bare C_Sign
// with CKM_SHA256_RSA_PKCS over the same 1 KiB on the module's own function
// list, same module, token and key, in paired slices.  The first signature
// is checked by libcrypto.  Goal: the engine adds under 1 ms.
//
//   plugin_sign_bench [--seconds N] [--module PATH]
#include "BenchCertificate.h"
#include "ClientBench.h"
#include "der/x509/CCertificate.h"
#include "foundation/helper/Encoding.h"
#include "plugin/PlgApi.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr const char* kPin = "24681357";
const uint8_t kId[] = {0x42};

std::string Base64(const uint8_t* bytes, size_t count)
{
    char* text = nullptr;
    const int64_t length = Base64EncodeAlloc(&text, bytes, count);
    std::string out = length > 0 && text ? std::string(text, static_cast<size_t>(length)) : "";
    std::free(text);
    return out;
}

// '%' and two hex digits give a byte.
Bytes PercentDecoded(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && i + 2 < text.size())
        {
            out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        }
        else
            out.push_back(static_cast<uint8_t>(text[i]));
    return out;
}

// True when libcrypto accepts the message and its content is the data (no
// chain check: the certificate is the bench's own).
bool OpensslAccepts(const Bytes& message, const Bytes& content)
{
    BIO* in = BIO_new_mem_buf(message.data(), static_cast<int>(message.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    const bool ok =
        cms && CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
    char* data = nullptr;
    const long produced = BIO_get_mem_data(out, &data);
    const bool same = ok && produced == static_cast<long>(content.size()) &&
                      std::memcmp(data, content.data(), content.size()) == 0;
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    CWrapperPkcs11& client = WrapperPkcs11();
    // The bench is a host without a page, allowed everything as a program of
    // the installation is.
    const ClientBench bench = StartClientBench("plugin_sign_bench", argc, argv, 6.0, client,
                                               "[Plugin]\nAllowed=plugin_sign_bench,1\n");
    CK_FUNCTION_LIST* direct = bench.direct;
    const CK_SESSION_HANDLE session = bench.session;
    // The first login sets the soft token's PIN.
    Check("C_Login",
          client.C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)),
                         std::strlen(kPin)));

    CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_ID, const_cast<uint8_t*>(kId), sizeof kId}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_ID, const_cast<uint8_t*>(kId), sizeof kId}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    Check("C_GenerateKeyPair", client.C_GenerateKeyPair(session, &generate, publicTemplate, 5,
                                                        privateTemplate, 4, &publicKey, &privateKey));
    const Bytes certificate = MakeCertificate(Attribute(client, session, publicKey, CKA_MODULUS),
                                              Attribute(client, session, publicKey, CKA_PUBLIC_EXPONENT));
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE certificateTemplate[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_ID, const_cast<uint8_t*>(kId), sizeof kId},
        {CKA_VALUE, const_cast<uint8_t*>(certificate.data()), certificate.size()}};
    CK_OBJECT_HANDLE certificateObject = 0;
    Check("C_CreateObject", client.C_CreateObject(session, certificateTemplate, 5, &certificateObject));

    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 7);
    const std::string dataText = Base64(data.data(), data.size());

    void* handle = nullptr;
    if (PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle) != 1 || !handle)
        Fail("PlgInitialize", CKR_GENERAL_ERROR);
    PlgSetProperty(handle, "Certificate", Base64(certificate.data(), certificate.size()).c_str());
    PlgSetProperty(handle, "Algorithm", "1.2.840.113549.1.1.11");
    std::string signature;
    auto engine = [&]
    {
        PlgSetProperty(handle, "Data", dataText.c_str());
        const int result = PlgInvoke(handle, "Sign");
        if (result != 0)
            Fail("Sign", static_cast<CK_RV>(result));
        signature = PlgGetProperty(handle, "Signature");
    };
    auto bare = [&]
    {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        uint8_t value[256];
        CK_ULONG length = sizeof value;
        Check("C_SignInit", direct->C_SignInit(session, &mechanism, privateKey));
        Check("C_Sign", direct->C_Sign(session, data.data(), data.size(), value, &length));
    };
    engine();
    const bool accepted = OpensslAccepts(PercentDecoded(signature), data);

    std::printf("\"Sign\" of 1 KiB through the plug-in exports, RSA-2048 on %s, %.1f s per comparison "
                "(message %s by libcrypto)\n",
                bench.module.c_str(), g_seconds, accepted ? "accepted" : "REFUSED");
    const Comparison c = Compare(engine, bare);
    const double addedMs = (1 / c.ratio - 1) / c.theirs * 1000;
    std::printf("Sign %8.1f /s (%.3f ms)  bare C_Sign %8.1f /s (%.3f ms)  sign/bare %.4f  added %.3f ms\n",
                c.ours, 1000 / c.ours, c.theirs, 1000 / c.theirs, c.ratio, addedMs);
    std::printf("goal: the engine adds under 1 ms (%s)\n", addedMs < 1.0 ? "met" : "missed");

    PlgFinalize(handle);
    client.C_DestroyObject(session, certificateObject);
    client.C_DestroyObject(session, privateKey);
    client.C_DestroyObject(session, publicKey);
    client.C_CloseSession(session);
    client.C_Finalize(nullptr);
    std::filesystem::remove_all(bench.folder);
    return accepted ? 0 : 1;
}
