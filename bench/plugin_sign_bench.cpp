// What the engine adds to a web signature: "Sign" of 1 KiB through the
// plug-in exports (Data set, Invoke "Sign", Signature read: the certificate
// set by the page, SHA-256 with RSA, attached CMS, percent-encoded) with an
// RSA-2048 key of our module's soft token, logged in, against a bare C_Sign
// with CKM_SHA256_RSA_PKCS over the same 1 KiB on the module's own function
// list, same module, token and key, in paired slices.  The first signature
// is checked by libcrypto.  Goal: the engine adds under 1 ms.
// A second row: the same "Sign" with "InvokeThread" on (144 at once, the
// method on the engine's own thread, "InvokeResult" polled until it turns
// 0) against the synchronous "Sign", the bench standing for one of the
// system's own programs (a file name with the product prefix), whose polls
// are not slowed down.  Goal: the thread adds under 1 ms a call.
//
//   plugin_sign_bench [--seconds N] [--module PATH]
#include "BenchCertificate.h"
#include "ClientBench.h"
#include "der/x509/CCertificate.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileServices.h"
#include "foundation/helper/ProductIdentity.h"
#include "plugin/PlgApi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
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

// The calling program as the engine sees it: a program of the product.
bool OwnProgramPath(char* buffer, size_t size)
{
    const std::string path =
        std::string("/opt/") + ProductIdentityPrefix() + "/" + ProductIdentityPrefix() + "bench";
    if (path.size() >= size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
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
    const SigningKey key = MakeSigningKey(client, session, kPin, kId, sizeof kId);

    Bytes data = SigningData();
    const std::string dataText = Base64(data.data(), data.size());

    void* handle = nullptr;
    if (PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle) != 1 || !handle)
        Fail("PlgInitialize", CKR_GENERAL_ERROR);
    PlgSetProperty(handle, "Certificate", Base64(key.certificate.data(), key.certificate.size()).c_str());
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
        Check("C_SignInit", direct->C_SignInit(session, &mechanism, key.privateKey));
        Check("C_Sign", direct->C_Sign(session, data.data(), data.size(), value, &length));
    };
    // The same on the engine's own thread, polled as a page polls.
    auto threaded = [&]
    {
        PlgSetProperty(handle, "Data", dataText.c_str());
        PlgSetProperty(handle, "InvokeThread", "1");
        if (const int started = PlgInvoke(handle, "Sign"); started != 144)
            Fail("Sign on its thread", static_cast<CK_RV>(started));
        const char* result = nullptr;
        while (std::strcmp(result = PlgGetProperty(handle, "InvokeResult"), "144") == 0)
            std::this_thread::yield();
        if (std::strcmp(result, "0") != 0)
            Fail("InvokeResult", static_cast<CK_RV>(std::atoi(result)));
        signature = PlgGetProperty(handle, "Signature");
    };
    HelperSetCallingProgramFunction(OwnProgramPath);
    threaded();
    const Bytes threadMessage = PercentDecoded(signature);
    const bool threadAccepted = CmsAccepts(threadMessage.data(), threadMessage.size(), data);
    engine();
    const Bytes message = PercentDecoded(signature);
    const bool accepted = CmsAccepts(message.data(), message.size(), data);

    std::printf("\"Sign\" of 1 KiB through the plug-in exports, RSA-2048 on %s, %.1f s per comparison "
                "(message %s by libcrypto)\n",
                bench.module.c_str(), g_seconds, accepted ? "accepted" : "REFUSED");
    const Comparison c = Compare(engine, bare);
    const double addedMs = (1 / c.ratio - 1) / c.theirs * 1000;
    std::printf("Sign %8.1f /s (%.3f ms)  bare C_Sign %8.1f /s (%.3f ms)  sign/bare %.4f  added %.3f ms\n",
                c.ours, 1000 / c.ours, c.theirs, 1000 / c.theirs, c.ratio, addedMs);
    std::printf("goal: the engine adds under 1 ms (%s)\n", addedMs < 1.0 ? "met" : "missed");
    const Comparison t = Compare(threaded, engine);
    const double threadMs = (1 / t.ratio - 1) / t.theirs * 1000;
    std::printf(
        "Sign on its thread %8.1f /s (%.3f ms, message %s)  Sign %8.1f /s (%.3f ms)  thread/sync %.4f  "
        "added %.3f ms\n",
        t.ours, 1000 / t.ours, threadAccepted ? "accepted" : "REFUSED", t.theirs, 1000 / t.theirs, t.ratio,
        threadMs);
    std::printf("goal: the thread adds under 1 ms a call (%s)\n", threadMs < 1.0 ? "met" : "missed");
    HelperSetCallingProgramFunction(nullptr);

    PlgFinalize(handle);
    DestroySigningKey(client, session, key);
    client.C_CloseSession(session);
    client.C_Finalize(nullptr);
    std::filesystem::remove_all(bench.folder);
    return accepted && threadAccepted ? 0 : 1;
}
