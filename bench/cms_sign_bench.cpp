// What the CMS work costs: Pkcs7Sign of 1 KiB with an RSA-2048 key of our
// module's soft token (certificate lookup, digest, signed attributes, the
// token's signature through the client, the message) against a bare C_Sign
// with CKM_SHA256_RSA_PKCS over the same signed attributes on the module's
// own function list, same module, token, key and login, in paired slices.
// Every message is checked by libcrypto once.  Goal: the CMS work adds under
// 0.3 ms.
//
//   cms_sign_bench [--seconds N] [--module PATH]
#include "BenchCertificate.h"
#include "ClientBench.h"
#include "client/Pkcs7Signed.h"
#include "der/cms/CDerPkcs7.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CCertificate.h"

#include <cstdio>
#include <filesystem>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr const char* kPin = "24681357";
constexpr const char* kSha256Rsa = "1.2.840.113549.1.1.11";
const uint8_t kId[] = {0x42};

} // namespace

int main(int argc, char** argv)
{
    CWrapperPkcs11& client = WrapperPkcs11();
    const ClientBench bench = StartClientBench("cms_sign_bench", argc, argv, 6.0, client);
    CK_FUNCTION_LIST* direct = bench.direct;
    const CK_SESSION_HANDLE session = bench.session;
    const SigningKey key = MakeSigningKey(client, session, kPin, kId, sizeof kId);
    CCertificate* record = CertificateCreate(key.certificate.data(), key.certificate.size());
    if (!record)
        Fail("CertificateCreate", CKR_GENERAL_ERROR);

    Bytes data = SigningData();
    // The signed attributes as Pkcs7Sign makes them, for the bare signature.
    CDerPkcs7 reference;
    uint8_t digest[32];
    CK_ULONG digestLength = sizeof digest;
    DigestContext context;
    DigestInit(context, CKM_SHA256, nullptr, 0);
    DigestUpdate(context, data.data(), data.size());
    DigestFinal(context, digest, digestLength);
    reference.SetData(data.data(), data.size(), kOidPkcs7Data);
    reference.SetSigningTime(0);
    reference.SetDigest("2.16.840.1.101.3.4.2.1", digest, digestLength);
    Bytes attributes(2048);
    uint64_t attributesLength = attributes.size();
    if (reference.GetSignedAttributes(attributes.data(), &attributesLength) != kDerOk)
        Fail("GetSignedAttributes", CKR_GENERAL_ERROR);

    bool accepted = true;
    auto cms = [&]
    {
        uint8_t* message = nullptr;
        uint64_t length = 0;
        Check("Pkcs7Sign", Pkcs7Sign(0, nullptr, kSha256Rsa, nullptr, &record, 1, false, false, 0,
                                     data.data(), data.size(), &message, &length));
        delete[] message;
    };
    auto bare = [&]
    {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        uint8_t signature[256];
        CK_ULONG length = sizeof signature;
        Check("C_SignInit", direct->C_SignInit(session, &mechanism, key.privateKey));
        Check("C_Sign", direct->C_Sign(session, attributes.data(), attributesLength, signature, &length));
    };
    {
        uint8_t* message = nullptr;
        uint64_t length = 0;
        Check("Pkcs7Sign", Pkcs7Sign(0, nullptr, kSha256Rsa, nullptr, &record, 1, false, false, 0,
                                     data.data(), data.size(), &message, &length));
        accepted = CmsAccepts(message, length, data);
        delete[] message;
    }

    std::printf("Pkcs7Sign of 1 KiB, RSA-2048 on %s, %.1f s per comparison (message %s by libcrypto)\n",
                bench.module.c_str(), g_seconds, accepted ? "accepted" : "REFUSED");
    const Comparison c = Compare(cms, bare);
    const double addedMs = (1 / c.ratio - 1) / c.theirs * 1000;
    std::printf(
        "Pkcs7Sign %8.1f /s (%.3f ms)  bare C_Sign %8.1f /s (%.3f ms)  cms/bare %.4f  added %.3f ms\n",
        c.ours, 1000 / c.ours, c.theirs, 1000 / c.theirs, c.ratio, addedMs);
    std::printf("goal: the CMS work adds under 0.3 ms (%s)\n", addedMs < 0.3 ? "met" : "missed");

    CertificateFree(record);
    DestroySigningKey(client, session, key);
    client.C_CloseSession(session);
    client.C_Finalize(nullptr);
    std::filesystem::remove_all(bench.folder);
    return accepted ? 0 : 1;
}
