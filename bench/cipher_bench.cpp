// Cipher throughput against OpenSSL libcrypto in the same run.  The goal is
// AES-128-CBC and AES-256-CBC encryption of 16 KiB at 0.8 of OpenSSL or
// better; the other rows are for information.  Prints MB/s and ratios.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "der/crypto/Aes.h"
#include "der/crypto/BlockModes.h"
#include "der/crypto/Des.h"
#include "der/crypto/Rc4.h"

namespace
{

// A multiple of both the 16-byte AES block and the 8-byte DES block, so no row needs padding.
constexpr size_t kBufferSize = 16 * 1024;

// Best throughput in MB/s of 'run' (one pass over kBufferSize bytes) over
// several timed slices of about 50 ms.
double Throughput(const std::function<void()>& run)
{
    using Clock = std::chrono::steady_clock;
    double best = 0;
    // Seven slices of 50 ms make a call last at least 0.35 s; keeping the best one discards slices
    // slowed by other load.
    for (int slice = 0; slice < 7; ++slice)
    {
        size_t passes = 0;
        const auto start = Clock::now();
        auto now = start;
        do
        {
            // The clock is read once per 16 passes, that is per 256 KiB, to keep its cost out of
            // the figure.
            for (int i = 0; i < 16; ++i)
                run();
            passes += 16;
            now = Clock::now();
        } while (now - start < std::chrono::milliseconds(50));
        const double seconds = std::chrono::duration<double>(now - start).count();
        // MB means 10^6 bytes: 10,000 passes in 0.05 s are 163.84 million bytes, or 3276.8 MB/s.
        best = std::max(best, passes * kBufferSize / seconds / 1e6);
    }
    return best;
}

// OpenSSL's EVP cipher with the chaining carried from pass to pass, as ours.
class OpenSslRun
{
public:
    // Does not throw when a step fails; the caller has to ask Ok() before running it. The buffer
    // is only referenced and must outlive the object.
    OpenSslRun(const char* name, bool encrypt, const std::vector<uint8_t>& key, std::vector<uint8_t>& buffer)
        : m_buffer(buffer)
    {
        m_cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        m_context = EVP_CIPHER_CTX_new();
        const uint8_t iv[16] = {};
        // The order matters: the cipher first, then the key length, and only then the key and IV,
        // which are read at that length. The chain stops at the first failure. Padding is off
        // because decryption would otherwise hold back the last block of each update.
        m_ok = m_cipher && EVP_CipherInit_ex(m_context, m_cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
               EVP_CIPHER_CTX_set_key_length(m_context, static_cast<int>(key.size())) == 1 &&
               EVP_CipherInit_ex(m_context, nullptr, nullptr, key.data(), iv, encrypt) == 1 &&
               EVP_CIPHER_CTX_set_padding(m_context, 0) == 1;
    }
    ~OpenSslRun()
    {
        // Both free functions accept null, so a failed fetch needs no special case.
        EVP_CIPHER_CTX_free(m_context);
        EVP_CIPHER_free(m_cipher);
    }
    bool Ok() const { return m_ok; }
    void operator()()
    {
        int written = 0;
        // Works in place and never finalises, so the next pass goes on from the chaining value or
        // keystream position this one left.
        EVP_CipherUpdate(m_context, m_buffer.data(), &written, m_buffer.data(),
                         static_cast<int>(m_buffer.size()));
    }

private:
    std::vector<uint8_t>& m_buffer;
    EVP_CIPHER* m_cipher = nullptr;
    EVP_CIPHER_CTX* m_context = nullptr;
    bool m_ok = false;
};

struct Row
{
    std::string name;
    const char* openSslName;
    bool encrypt;
    size_t keyLength;
    std::function<void(const std::vector<uint8_t>& key, std::vector<uint8_t>& buffer)> prepare;
    std::function<void()> ours;
    bool goal;
};

// Measures one row: OpenSSL gets the same key, direction and buffer as ours. If it cannot set up
// the cipher, our figure is printed alone, without a ratio.
void Report(const char* label, const char* openSslName, bool encrypt, const std::vector<uint8_t>& key,
            const std::function<void()>& ours, std::vector<uint8_t>& buffer, bool goal)
{
    OpenSslRun theirs(openSslName, encrypt, key, buffer);
    if (!theirs.Ok())
    {
        std::printf("%-34s ours %9.1f MB/s   OpenSSL n/a\n", label, Throughput(ours));
        return;
    }
    // Alternate the two so that frequency changes hit both alike.
    double oursBest = 0, theirsBest = 0;
    // Three turns of two sides at 0.35 s or more each make a row take at least 2.1 s.
    for (int i = 0; i < 3; ++i)
    {
        oursBest = std::max(oursBest, Throughput(ours));
        // std::ref keeps std::function from copying the object; a copy would free the same context
        // and cipher in its own destructor.
        theirsBest = std::max(theirsBest, Throughput(std::ref(theirs)));
    }
    const double ratio = oursBest / theirsBest;
    // The goal only changes the printed text; main returns 0 even when it is missed.
    std::printf("%-34s ours %9.1f MB/s   OpenSSL %9.1f MB/s   ratio %.2f%s\n", label, oursBest, theirsBest,
                ratio, goal ? (ratio >= 0.8 ? "   goal 0.80 met" : "   goal 0.80 MISSED") : "");
}

} // namespace

int main()
{
    // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // with "legacy" loaded the default has to be named too.
    OSSL_PROVIDER_load(nullptr, "default");
    // RC4 is in the legacy provider; without it the RC4 row at the end is left out.
    const bool legacy = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;

    std::vector<uint8_t> buffer(kBufferSize);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(i * 131 + 7);
    // Bytes A0 to BF; the rows take the first 16, 24 or 32 of them as their key.
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0xA0 + i);

    std::printf("AES-NI present: %s; 16 KiB per call\n", AesHardwareAvailable() ? "yes" : "no");
    // Hardware first, then portable; without AES-NI the first turn is skipped, so the portable
    // rows appear once.
    for (bool portable : {false, true})
    {
        if (!portable && !AesHardwareAvailable())
            continue;
        // Switches the path for the whole process, and before AesSetKey, so that the key is set up
        // and used under the same path.
        AesForcePortable(portable);
        const char* path = AesUsingHardware() ? "AES-NI" : "portable";
        for (size_t keyLength : {size_t{16}, size_t{32}})
        {
            const std::vector<uint8_t> aesKey(key.begin(), key.begin() + static_cast<long>(keyLength));
            AesContext context{};
            AesSetKey(context, aesKey.data(), aesKey.size());
            // Captured by reference and shared by the CBC rows of this key. Outputs are not
            // compared, so it need not match OpenSSL's chaining value.
            uint8_t iv[16] = {};
            const std::string bits = std::to_string(keyLength * 8);
            const std::string cbc = "AES-" + bits + "-CBC";
            const std::string ecb = "AES-" + bits + "-ECB";
            Report((cbc + " enc " + path).c_str(), cbc.c_str(), true, aesKey,
                   [&] { AesCbcEncrypt(context, iv, buffer.data(), buffer.data(), buffer.size()); }, buffer,
                   !portable);
            // CBC through the single-block call, as AES-CMAC chains it.
            Report((cbc + " enc by block " + path).c_str(), cbc.c_str(), true, aesKey,
                   [&]
                   {
                       for (size_t offset = 0; offset < buffer.size(); offset += 16)
                       {
                           // Copying into 64-bit words avoids unaligned access; the XOR works bit
                           // by bit, so byte order does not matter.
                           uint64_t block[2], chain[2];
                           std::memcpy(block, buffer.data() + offset, 16);
                           std::memcpy(chain, iv, 16);
                           block[0] ^= chain[0];
                           block[1] ^= chain[1];
                           // The ciphertext is written to iv, which makes it the chaining value of
                           // the next block.
                           AesEncryptBlock(context, iv, reinterpret_cast<const uint8_t*>(block));
                           std::memcpy(buffer.data() + offset, iv, 16);
                       }
                   },
                   buffer, false);
            Report((cbc + " dec " + path).c_str(), cbc.c_str(), false, aesKey,
                   [&] { AesCbcDecrypt(context, iv, buffer.data(), buffer.data(), buffer.size()); }, buffer,
                   false);
            Report((ecb + " enc " + path).c_str(), ecb.c_str(), true, aesKey,
                   [&] { AesEcbCrypt(context, 0, buffer.data(), buffer.data(), buffer.size()); }, buffer,
                   false);
        }
    }
    // The loop ends with the portable path forced; this lifts it again.
    AesForcePortable(false);

    {
        // Three 8-byte DES keys: A0 to A7, A8 to AF and B0 to B7.
        const std::vector<uint8_t> desKey(key.begin(), key.begin() + 24);
        DesKeySchedule k1{}, k2{}, k3{};
        Des3SetKey(k1, k2, k3, desKey.data(), desKey.size());
        uint8_t iv[8] = {};
        // Binds the three schedules, leaving the output and input form that BlockCbcEncrypt calls
        // for each 8-byte block.
        auto block = [&](uint8_t* out, const uint8_t* in) { Des3CryptBlock(k1, k2, k3, 0, out, in); };
        Report(
            "DES-EDE3-CBC enc", "DES-EDE3-CBC", true, desKey,
            [&] { BlockCbcEncrypt<8>(block, iv, buffer.data(), buffer.data(), buffer.size()); }, buffer,
            false);
    }
    if (legacy)
    {
        const std::vector<uint8_t> rc4Key(key.begin(), key.begin() + 16);
        // Set up once: the keystream runs on from pass to pass, as in OpenSSL's context, so key
        // setup is not timed.
        Rc4Context context{};
        Rc4SetKey(context, rc4Key.data(), rc4Key.size());
        Report(
            "RC4", "RC4", true, rc4Key,
            [&] { Rc4Crypt(context, buffer.data(), buffer.data(), buffer.size()); }, buffer, false);
    }
    return 0;
}
