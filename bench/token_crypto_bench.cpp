// What the pieces cost: 16 MiB encrypted with AES-256-CBC-PAD under a
// session key of our module's soft token, once through the client in pieces
// of 64 KiB (HelperPkcs11EncryptChunked: Updates and a Final) and once as a
// single C_Encrypt on the module's own function list, same module, token,
// key and session, in paired slices; OpenSSL's EVP over the same data is
// printed as the reference.  Goal: the pieces add under 5 %.
//
//   token_crypto_bench [--seconds N] [--module PATH]
#include "PairedRate.h"
#include "PrivateModule.h"
#include "client/CWrapperPkcs11.h"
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

constexpr CK_SLOT_ID kSoftToken = 100;
constexpr size_t kData = 16u << 20;

void Check(const char* step, CK_RV rv)
{
    if (rv != CKR_OK)
    {
        std::printf("%s failed: 0x%lX\n", step, static_cast<unsigned long>(rv));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    g_seconds = 6.0;
    std::string module = BuiltModulePath();
    for (int i = 1; i < argc; ++i)
    {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            g_seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--module") && i + 1 < argc)
            module = argv[++i];
    }
    char pattern[] = "/tmp/token_crypto_bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path folder(pattern);
    UsePrivateConfiguration(
        folder, "[Pkcs11]\nLibrary=" + module + "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n",
        "[SoftToken]\n1=" + (folder / "bench.tkn").string() + "\n");

    CWrapperPkcs11& client = WrapperPkcs11();
    Check("C_Initialize", client.C_Initialize(nullptr));
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto getList =
        handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* direct = nullptr;
    if (!getList || getList(&direct) != CKR_OK)
        Check("C_GetFunctionList", CKR_GENERAL_ERROR);
    CK_SESSION_HANDLE session = 0;
    Check("C_OpenSession",
          client.C_OpenSession(kSoftToken, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));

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
    std::filesystem::remove_all(folder);
    return chunkedSame && singleSame ? 0 : 1;
}
