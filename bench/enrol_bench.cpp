// What the engine adds to an enrolment: "CreateRequest" of one EC P-256
// key through the plug-in exports (the key made on our module's soft token,
// the PKCS#10 with its key usage built, signed there with ECDSA-SHA256 and
// read back as Base64 "Request") against a bare C_GenerateKeyPair of the
// same key and a C_Sign of the same CertificationRequestInfo on the
// module's own function list, in paired slices.  Both sides make session
// keys (the engine's "Session" flag, which the bench's configuration lets
// it set), so the token file is not rewritten and does not grow; the bare
// side destroys its pair, the engine's goes with its session.  The token is
// logged in for both; a second row sets "Password" before each request,
// which has the module check the PIN.  The first request is checked by
// libcrypto.  Goal: the engine adds under 1 ms.
//
//   enrol_bench [--seconds N] [--module PATH]
#include "ClientBench.h"
#include "foundation/helper/Encoding.h"
#include "plugin/PlgApi.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr const char* kPin = "24681357";
const uint8_t kCurve[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

Bytes FromBase64(const char* text)
{
    Bytes out(std::strlen(text));
    const int64_t length = Base64Decode(out.data(), out.size(), text, std::strlen(text));
    out.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return out;
}

// The CertificationRequestInfo of a request: its first element.
Bytes RequestInfo(const Bytes& request)
{
    const uint8_t* p = request.data();
    X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size()));
    if (!parsed)
        return {};
    unsigned char* info = nullptr;
    const int length = i2d_re_X509_REQ_tbs(parsed, &info);
    Bytes out = length > 0 ? Bytes(info, info + length) : Bytes();
    OPENSSL_free(info);
    X509_REQ_free(parsed);
    return out;
}

bool LibcryptoAccepts(const Bytes& request)
{
    const uint8_t* p = request.data();
    X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size()));
    if (!parsed)
        return false;
    EVP_PKEY* key = X509_REQ_get0_pubkey(parsed);
    const bool accepted = key && X509_REQ_verify(parsed, key) == 1;
    X509_REQ_free(parsed);
    return accepted;
}

} // namespace

int main(int argc, char** argv)
{
    CWrapperPkcs11& client = WrapperPkcs11();
    const ClientBench bench =
        StartClientBench("enrol_bench", argc, argv, 6.0, client,
                         "[Plugin]\nAllowed=enrol_bench,1\nAccessSetProperty=Session,1,1,0,0\n");
    CK_FUNCTION_LIST* direct = bench.direct;
    const CK_SESSION_HANDLE session = bench.session;
    // The first login sets the soft token's PIN; the engine's logins find
    // the token logged in.
    Check("C_Login", client.C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, std::strlen(kPin)));

    void* handle = nullptr;
    if (PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle) != 1 || !handle)
        Fail("PlgInitialize", CKR_GENERAL_ERROR);
    PlgSetProperty(handle, "Session", "1");
    PlgSetProperty(handle, "Subject", "CN=Enrol Bench,O=Bench");
    PlgSetProperty(handle, "KeyCurve1", "1.2.840.10045.3.1.7");
    PlgSetProperty(handle, "KeyUsage1", "0x80");
    std::string request;
    // The token is logged in, as the bare side's is: the engine's login finds
    // it so.  The second row gives the PIN each time, as a page that sets
    // "Password" does: the module checks it (README: about 2 ms a login).
    bool withPin = false;
    auto engine = [&]
    {
        if (withPin)
            PlgSetProperty(handle, "Password", kPin);
        const int result = PlgInvoke(handle, "CreateRequest");
        if (result != 0)
            Fail("CreateRequest", static_cast<CK_RV>(result));
        request = PlgGetProperty(handle, "Request");
    };
    engine();
    const Bytes first = FromBase64(request.c_str());
    const bool accepted = LibcryptoAccepts(first);
    Bytes info = RequestInfo(first);
    if (info.empty())
        Fail("the request's info", CKR_GENERAL_ERROR);

    auto bare = [&]
    {
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_EC_PARAMS, const_cast<uint8_t*>(kCurve), sizeof kCurve}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_SIGN, &yes, sizeof yes}};
        CK_MECHANISM generate = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        Check("C_GenerateKeyPair",
              direct->C_GenerateKeyPair(session, &generate, pub, 3, priv, 2, &publicKey, &privateKey));
        CK_MECHANISM mechanism = {CKM_ECDSA_SHA256, nullptr, 0};
        uint8_t value[132];
        CK_ULONG length = sizeof value;
        Check("C_SignInit", direct->C_SignInit(session, &mechanism, privateKey));
        Check("C_Sign", direct->C_Sign(session, info.data(), info.size(), value, &length));
        direct->C_DestroyObject(session, privateKey);
        direct->C_DestroyObject(session, publicKey);
    };

    std::printf("\"CreateRequest\" of one EC P-256 key through the plug-in exports on %s, %.1f s per "
                "comparison (request %s by libcrypto)\n",
                bench.module.c_str(), g_seconds, accepted ? "accepted" : "REFUSED");
    const Comparison c = Compare(engine, bare);
    const double addedMs = (1 / c.ratio - 1) / c.theirs * 1000;
    std::printf("CreateRequest %8.1f /s (%.3f ms)  bare C_GenerateKeyPair+C_Sign %8.1f /s (%.3f ms)  "
                "engine/bare %.4f  added %.3f ms\n",
                c.ours, 1000 / c.ours, c.theirs, 1000 / c.theirs, c.ratio, addedMs);
    std::printf("goal: the engine adds under 1 ms (%s)\n", addedMs < 1.0 ? "met" : "missed");
    withPin = true;
    const Comparison p = Compare(engine, bare);
    std::printf(
        "CreateRequest with \"Password\" %8.1f /s (%.3f ms)  bare %8.1f /s (%.3f ms)  added %.3f ms\n",
        p.ours, 1000 / p.ours, p.theirs, 1000 / p.theirs, (1 / p.ratio - 1) / p.theirs * 1000);

    PlgFinalize(handle);
    client.C_CloseSession(session);
    client.C_Finalize(nullptr);
    std::filesystem::remove_all(bench.folder);
    return accepted ? 0 : 1;
}
