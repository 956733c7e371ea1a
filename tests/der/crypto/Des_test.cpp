/*
 * Checks the DES block functions against published vectors, against each other where a short key
 * must act like a repeated one, and against OpenSSL on random data. Des3Keys turns one key into
 * three schedules and then runs single 8-byte blocks; the OpenSSL comparison hands that block call
 * to the ECB and CBC templates, which supply the chaining. Two further tests look at what a
 * schedule holds after a key that is too short and after its destruction. Random input comes from
 * generators with fixed seeds, so a failing case comes back on the next run.
 */
#include "der/crypto/Des.h"

#include <gtest/gtest.h>

#include <cstring>

#include "der/crypto/BlockModes.h"
#include "der/crypto/OpenSslCipher.h"

namespace
{

// One triple-DES key set as the cipher calls see it.
struct Des3Keys
{
    // Crypt needs the schedules set first, which the constructor sees to. Tests also pass k1 on
    // its own to DesCrypt, as the single-DES schedule.
    DesKeySchedule k1{}, k2{}, k3{};

    explicit Des3Keys(const Bytes& key) { Des3SetKey(k1, k2, k3, key.data(), key.size()); }

    // Handles one 8-byte block without chaining; flags of 0 encrypt and kCipherDecrypt decrypts.
    void Crypt(unsigned flags, uint8_t* out, const uint8_t* in) const
    {
        Des3CryptBlock(k1, k2, k3, flags, out, in);
    }
};

// Spaces in the strings separate groups of 8 bytes, so Hex has to skip them: three groups of 16
// digits give 24 bytes, which is three blocks or a three-part key.
struct DesVector
{
    const char* source;
    const char* key;   // 8 bytes: single DES; 16 or 24: triple DES
    const char* plain; // whole blocks, ECB
    const char* cipher;
};

const DesVector kVectors[] = {
    {"FIPS 46-3 worked example", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"SP 800-17 variable plain text, round 1", "0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"FIPS 81 ECB example", "0123456789abcdef", "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
    {"SP 800-67 three-key example", "0123456789abcdef 23456789abcdef01 456789abcdef0123",
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
};

// Both single-DES forms (DesCrypt with the full-block flags, and the
// triple-DES call with an 8-byte key) and triple DES with the longer keys
// reproduce the vectors in both directions, in place as well.
TEST(DesTest, PublishedVectorsBothDirections)
{
    for (const auto& vector : kVectors)
    {
        SCOPED_TRACE(vector.source);
        const Bytes key = Hex(vector.key), plain = Hex(vector.plain), cipher = Hex(vector.cipher);
        const Des3Keys keys(key);
        // ECB blocks do not depend on each other, so each is checked alone: a 24-byte text gives
        // the offsets 0, 8 and 16.
        for (size_t offset = 0; offset < plain.size(); offset += 8)
        {
            uint8_t out[8];
            keys.Crypt(0, out, plain.data() + offset);
            EXPECT_EQ(Bytes(out, out + 8), Bytes(cipher.begin() + offset, cipher.begin() + offset + 8));
            keys.Crypt(kCipherDecrypt, out, cipher.data() + offset);
            EXPECT_EQ(Bytes(out, out + 8), Bytes(plain.begin() + offset, plain.begin() + offset + 8));
            // DesCrypt takes a single schedule, so it can reproduce only the vectors with an
            // 8-byte key.
            if (key.size() != 8)
                continue;
            uint8_t block[8];
            // Input and output share one buffer here. The second DesCrypt call decrypts what the
            // first one left, so it must bring the plain text back.
            std::memcpy(block, plain.data() + offset, 8);
            DesCrypt(kDesFullBlock, block, block, keys.k1);
            EXPECT_EQ(Bytes(block, block + 8), Bytes(cipher.begin() + offset, cipher.begin() + offset + 8));
            DesCrypt(kDesFullBlock | kCipherDecrypt, block, block, keys.k1);
            EXPECT_EQ(Bytes(block, block + 8), Bytes(plain.begin() + offset, plain.begin() + offset + 8));
        }
    }
}

// Single DES is triple DES with one key: an 8-byte key must set all three
// schedules, and a 16-byte key must equal K1 || K2 || K1.
TEST(DesTest, ShortTripleDesKeysRepeatTheirParts)
{
    std::mt19937 generator(0xde53u);
    for (int round = 0; round < 16; ++round)
    {
        const Bytes key = RandomBytes(generator, 16);
        const Bytes block = RandomBytes(generator, 8);
        Bytes full(key);
        full.insert(full.end(), key.begin(), key.begin() + 8);
        const Des3Keys twoKey(key), threeKey(full), oneKey(Bytes(key.begin(), key.begin() + 8));

        uint8_t a[8], b[8], c[8];
        twoKey.Crypt(0, a, block.data());
        threeKey.Crypt(0, b, block.data());
        EXPECT_EQ(Bytes(a, a + 8), Bytes(b, b + 8));

        // Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two
        // steps cancel, which leaves one DES encryption, the same that DesCrypt does with k1
        // alone.
        oneKey.Crypt(0, a, block.data());
        DesCrypt(kDesFullBlock, c, block.data(), oneKey.k1);
        EXPECT_EQ(Bytes(a, a + 8), Bytes(c, c + 8));
        // The random block serves as ciphertext too: any 8 bytes are valid input, and only the
        // agreement of the two forms counts.
        oneKey.Crypt(kCipherDecrypt, a, block.data());
        DesCrypt(kDesFullBlock | kCipherDecrypt, c, block.data(), oneKey.k1);
        EXPECT_EQ(Bytes(a, a + 8), Bytes(c, c + 8));
    }
}

// A key shorter than 8 bytes is not read past its end (the sanitizer build
// sees any overrun of the exact-size buffer) and leaves no old key behind.
TEST(DesTest, TooShortTripleDesKeyClearsTheSchedules)
{
    const Bytes good(24, 0x3B);
    for (size_t length : {size_t{1}, size_t{5}, size_t{7}})
    {
        SCOPED_TRACE(length);
        DesKeySchedule k1{}, k2{}, k3{};
        // Real subkeys go in first. Otherwise the zeros from the initialisers would satisfy the
        // check below even if the short key had changed nothing.
        Des3SetKey(k1, k2, k3, good.data(), good.size());
        const Bytes shortKey(length, 0x77);
        Des3SetKey(k1, k2, k3, shortKey.data(), shortKey.size());
        for (const DesKeySchedule* schedule : {&k1, &k2, &k3})
            EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(schedule->subkeys),
                            reinterpret_cast<const uint8_t*>(schedule->subkeys) + sizeof(schedule->subkeys)),
                      Bytes(sizeof(schedule->subkeys), 0));
    }
}

struct OpenSslCase
{
    // Selects the cipher on OpenSSL's side, while keyLength and cbc steer the code under test, so
    // the three must describe the same cipher.
    const char* name;
    size_t keyLength;
    bool cbc;
    bool legacy; // single DES sits in OpenSSL 3's legacy provider
};

const OpenSslCase kOpenSslCases[] = {
    {"DES-ECB", 8, false, true},      {"DES-CBC", 8, true, true},         {"DES-EDE-ECB", 16, false, false},
    {"DES-EDE-CBC", 16, true, false}, {"DES-EDE3-ECB", 24, false, false}, {"DES-EDE3-CBC", 24, true, false},
};

TEST(DesTest, MatchesOpenSslOnRandomKeysAndLengths)
{
    auto& openssl = COpenSslCipher::Instance();
    if (!openssl.Loaded())
        GTEST_SKIP() << "libcrypto.so.3 not available";
    std::mt19937 generator(0x3de5u);
    bool skippedLegacy = false;
    for (const auto& cipherCase : kOpenSslCases)
    {
        // Passes over the single-DES rows only, so the triple-DES rows are still compared when the
        // legacy provider is missing.
        if (cipherCase.legacy && !openssl.LegacyLoaded())
        {
            skippedLegacy = true;
            continue;
        }
        for (int round = 0; round < 8; ++round)
        {
            // Odd rounds decrypt, so the eight rounds give four in each direction.
            const bool decrypt = round % 2 == 1;
            COpenSslCipher::Request request;
            request.name = cipherCase.name;
            request.encrypt = !decrypt;
            request.key = RandomBytes(generator, cipherCase.keyLength);
            request.iv = cipherCase.cbc ? RandomBytes(generator, 8) : Bytes();
            // Whole blocks, 0 to 19 of them (at most 152 bytes), so no padding is involved and an
            // empty message can occur.
            request.data = RandomBytes(generator, 8 * (generator() % 20));
            SCOPED_TRACE(std::string(cipherCase.name) + (decrypt ? " decrypt " : " encrypt ") +
                         std::to_string(request.data.size()));
            const auto expected = openssl.Run(request);
            ASSERT_TRUE(expected.has_value());

            const Des3Keys keys(request.key);
            const unsigned flags = decrypt ? kCipherDecrypt : 0;
            auto block = [&](uint8_t* out, const uint8_t* in) { keys.Crypt(flags, out, in); };
            Bytes output(request.data.size());
            Bytes iv = request.iv;
            bool ok;
            // One ECB call serves both directions because the direction sits in the flags that
            // block captured. CBC needs two, since it XORs the previous ciphertext before
            // encrypting but after decrypting.
            if (!cipherCase.cbc)
                ok = BlockEcbCrypt<8>(block, output.data(), request.data.data(), output.size());
            else if (decrypt)
                ok = BlockCbcDecrypt<8>(block, iv.data(), output.data(), request.data.data(), output.size());
            else
                ok = BlockCbcEncrypt<8>(block, iv.data(), output.data(), request.data.data(), output.size());
            ASSERT_TRUE(ok);
            EXPECT_EQ(output, *expected);
        }
    }
    // Comes after the loop so that the triple-DES results count: googletest reports a test with an
    // earlier failure as failed, not as skipped.
    if (skippedLegacy)
        GTEST_SKIP() << "OpenSSL legacy provider missing: single-DES cases not compared";
}

TEST(DesTest, SchedulesWipedOnDestruction)
{
    const Bytes key = Hex("0123456789abcdef");
    // The lambda fills the schedule from a real key, so that there are subkeys to wipe.
    EXPECT_TRUE(WipedOnDestruction<DesKeySchedule>([&](DesKeySchedule& schedule)
                                                   { DesSetKey(schedule, key.data()); }));
}

} // namespace
