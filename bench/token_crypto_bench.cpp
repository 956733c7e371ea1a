// What the pieces cost: 16 MiB encrypted with AES-256-CBC-PAD under a
// session key of our module's soft token, once through the client in pieces
// of 64 KiB (HelperPkcs11EncryptChunked: Updates and a Final) and once as a
// single C_Encrypt on the module's own function list, same module, token,
// key and session, in paired slices; OpenSSL's EVP over the same data is
// printed as the reference.  Goal: the pieces add under 5 %.
//
//   token_crypto_bench [--seconds N] [--module PATH]
#include "ClientBench.h"
#include "client/TokenCrypto.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kData = 16u << 20;

} // namespace

int main(int argc, char** argv)
{
    CWrapperPkcs11& client = WrapperPkcs11();
    const ClientBench bench = StartClientBench("token_crypto_bench", argc, argv, 6.0, client);
    const std::string& module = bench.module;
    CK_FUNCTION_LIST* direct = bench.direct;
    const CK_SESSION_HANDLE session = bench.session;

    std::vector<uint8_t> key(32), iv(16), data(kData), out(kData + 16), reference(kData + 16);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31 + (i >> 13));
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0xA0 + i);
    CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE;
    Check("session key", HelperPkcs11CreateSymmetricKey(session, CKK_AES, key.data(), key.size(), &secret));
    CK_MECHANISM mechanism = {CKM_AES_CBC_PAD, iv.data(), iv.size()};

    auto chunked = [&]
    {
        CK_ULONG length = out.size();
        Check("C_EncryptInit", client.C_EncryptInit(session, &mechanism, secret));
        Check("chunked",
              HelperPkcs11EncryptChunked(session, true, data.data(), data.size(), out.data(), &length));
    };
    auto single = [&]
    {
        CK_ULONG length = out.size();
        Check("C_EncryptInit", direct->C_EncryptInit(session, &mechanism, secret));
        Check("C_Encrypt", direct->C_Encrypt(session, data.data(), data.size(), out.data(), &length));
    };
    // Both give what OpenSSL gives.
    int produced = 0, last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    auto openssl = [&]
    {
        EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(context, reference.data(), &produced, data.data(), static_cast<int>(data.size()));
        EVP_EncryptFinal_ex(context, reference.data() + produced, &last);
    };
    openssl();
    chunked();
    const bool chunkedSame = std::memcmp(out.data(), reference.data(), produced + last) == 0;
    single();
    const bool singleSame = std::memcmp(out.data(), reference.data(), produced + last) == 0;

    std::printf("16 MiB AES-256-CBC-PAD on %s, %.1f s per comparison (results %s OpenSSL's)\n",
                module.c_str(), g_seconds, chunkedSame && singleSame ? "equal" : "DIFFER FROM");
    const Comparison c = Compare(chunked, single);
    const double mib = static_cast<double>(kData) / (1 << 20);
    const double added = (1 / c.ratio - 1) * 100;
    std::printf("client in pieces of 64 KiB %8.1f MiB/s  single C_Encrypt %8.1f MiB/s  pieces/single %.4f  "
                "added %+.2f %%\n",
                c.ours * mib, c.theirs * mib, c.ratio, added);
    std::printf("OpenSSL EVP (reference)    %8.1f MiB/s\n", Rate(openssl, g_seconds / 4) * mib);
    std::printf("goal: the pieces add under 5 %% (%s)\n", added < 5 ? "met" : "missed");

    EVP_CIPHER_CTX_free(context);
    client.C_DestroyObject(session, secret);
    client.C_CloseSession(session);
    client.C_Finalize(nullptr);
    std::filesystem::remove_all(bench.folder);
    return chunkedSame && singleSame ? 0 : 1;
}
