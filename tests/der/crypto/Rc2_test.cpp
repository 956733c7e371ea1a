/*
 * Checks RC2 against published vectors, against OpenSSL in ECB and CBC mode, and on key settings
 * outside the normal range. Most tests build a context with one helper and pass a single 8-byte
 * block through it with another; the OpenSSL comparison hands the block function to the mode
 * templates instead. The effective bits are stored in the context before the key is set, and one
 * keyed context serves both directions, chosen by a flag. The last test checks that the context's
 * memory is wiped when it is destroyed.
 */
#include "der/crypto/Rc2.h"

#include <gtest/gtest.h>

#include <cstring>

#include "der/crypto/BlockModes.h"
#include "der/crypto/OpenSslCipher.h"

namespace
{

// Despite the name it also decrypts when flags is kCipherDecrypt. The block must hold 8 bytes,
// since only its pointer is passed on.
Bytes Encrypt(const Rc2Context& context, const Bytes& block, unsigned flags = 0)
{
    Bytes out(8);
    Rc2CryptBlock(context, flags, out.data(), block.data());
    return out;
}

Rc2Context Keyed(int32_t effectiveBits, const Bytes& key)
{
    // Rc2SetKey has no parameter for the effective bits, so they have to be in the context before
    // the call.
    Rc2Context context{};
    context.effectiveBits = effectiveBits;
    Rc2SetKey(context, key.data(), key.size());
    return context;
}

// All byte strings are hex. Effective bits and key length vary independently: the vectors run from
// a 1-byte key to a 33-byte one, and the same 16-byte key gives different ciphertexts at 64 and
// 128 bits.
struct Rc2Vector
{
    const char* key;
    int32_t effectiveBits;
    const char* plain;
    const char* cipher;
};

// RFC 2268 section 5.
const Rc2Vector kVectors[] = {
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"},
};

TEST(Rc2Test, Rfc2268VectorsBothDirectionsAndInPlace)
{
    for (const auto& vector : kVectors)
    {
        SCOPED_TRACE(std::string(vector.key) + " / " + std::to_string(vector.effectiveBits));
        const Bytes plain = Hex(vector.plain), cipher = Hex(vector.cipher);
        const Rc2Context context = Keyed(vector.effectiveBits, Hex(vector.key));
        EXPECT_EQ(Encrypt(context, plain), cipher);
        EXPECT_EQ(Encrypt(context, cipher, kCipherDecrypt), plain);
        // Output and input are the same buffer here, so a cipher that wrote any output before it
        // had read the whole block would fail.
        Bytes buffer = plain;
        Rc2CryptBlock(context, 0, buffer.data(), buffer.data());
        EXPECT_EQ(buffer, cipher);
        Rc2CryptBlock(context, kCipherDecrypt, buffer.data(), buffer.data());
        EXPECT_EQ(buffer, plain);
    }
}

// Random keys of 1 to 128 bytes with random effective bits up to 1,024 and
// effective bits 0 (the key length in bits) against OpenSSL.
TEST(Rc2Test, MatchesOpenSslOnRandomKeysBitsAndLengths)
{
    auto& openssl = COpenSslCipher::Instance();
    if (!openssl.Loaded())
        GTEST_SKIP() << "libcrypto.so.3 not available";
    if (!openssl.LegacyLoaded())
        GTEST_SKIP() << "OpenSSL legacy provider missing: RC2 not compared";
    std::mt19937 generator(0x2c2u);
    for (int round = 0; round < 40; ++round)
    {
        // Rounds 0 to 3 cover ECB encrypt, CBC encrypt, ECB decrypt and CBC decrypt, in that
        // order, with the longest key and 1,024 bits. Later rounds repeat the cycle with random
        // sizes, so the rounds with 0 bits (4, 8 and so on) are all ECB encryption.
        const bool cbc = round % 2 == 1;
        const bool decrypt = (round / 2) % 2 == 1;
        const size_t keyLength = round < 4 ? 128 : 1 + generator() % 128;
        // Effective bits: 0 in every fourth round, 1,024 in the first rounds.
        const int32_t bits =
            round < 4 ? 1024 : (round % 4 == 0 ? 0 : static_cast<int32_t>(1 + generator() % 1024));
        COpenSslCipher::Request request;
        request.name = cbc ? "RC2-CBC" : "RC2-ECB";
        request.encrypt = !decrypt;
        request.key = RandomBytes(generator, keyLength);
        request.iv = cbc ? RandomBytes(generator, 8) : Bytes();
        // Whole blocks only, from 0 to 11 of them, so empty data can occur too.
        request.data = RandomBytes(generator, 8 * (generator() % 12));
        // OpenSSL is given the key length in bits where the context gets 0: an 11-byte key becomes
        // 88. Equal output then proves that 0 means the same to Rc2SetKey.
        request.rc2Bits = bits > 0 ? bits : static_cast<int>(8 * keyLength);
        SCOPED_TRACE(request.name + " key " + std::to_string(keyLength) + " bits " + std::to_string(bits));
        const auto expected = openssl.Run(request);
        ASSERT_TRUE(expected.has_value());

        const Rc2Context context = Keyed(bits, request.key);
        const unsigned flags = decrypt ? kCipherDecrypt : 0;
        // The mode templates take a function of output and input only, so the context and
        // direction are captured here.
        auto block = [&](uint8_t* out, const uint8_t* in) { Rc2CryptBlock(context, flags, out, in); };
        Bytes output(request.data.size());
        Bytes iv = request.iv;
        bool ok;
        if (!cbc)
            ok = BlockEcbCrypt<8>(block, output.data(), request.data.data(), output.size());
        else if (decrypt)
            ok = BlockCbcDecrypt<8>(block, iv.data(), output.data(), request.data.data(), output.size());
        else
            ok = BlockCbcEncrypt<8>(block, iv.data(), output.data(), request.data.data(), output.size());
        ASSERT_TRUE(ok);
        EXPECT_EQ(output, *expected);
    }
}

// Out-of-range settings stay inside the 128 expansion bytes (the sanitizer
// build sees any overrun) and give the documented equivalents.
TEST(Rc2Test, OutOfRangeKeyAndBitsAreBounded)
{
    std::mt19937 generator(0x2c3u);
    const Bytes longKey = RandomBytes(generator, 200);
    const Bytes first128(longKey.begin(), longKey.begin() + 128);
    const Bytes block = RandomBytes(generator, 8);

    // Keys past 128 bytes use their first 128 bytes.
    EXPECT_EQ(Encrypt(Keyed(1024, longKey), block), Encrypt(Keyed(1024, first128), block));
    // Effective bits past 1,024 count as 1,024.
    for (int32_t bits : {1025, 4096, 0x7FFFFFFF})
        EXPECT_EQ(Encrypt(Keyed(bits, first128), block), Encrypt(Keyed(1024, first128), block));
    // Zero or negative bits mean the key length in bits.
    const Bytes key = RandomBytes(generator, 11);
    for (int32_t bits : {0, -1, -1000})
        EXPECT_EQ(Encrypt(Keyed(bits, key), block), Encrypt(Keyed(88, key), block));

    // An empty key, whatever the effective bits, leaves no old key words.
    for (int32_t bits : {0, 64, 1024})
    {
        // The context first gets a real 11-byte key, so that there are old key words to clear; a
        // fresh zeroed context would pass even if Rc2SetKey did nothing.
        Rc2Context context = Keyed(64, key);
        context.effectiveBits = bits;
        Rc2SetKey(context, key.data(), 0);
        EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(context.key),
                        reinterpret_cast<const uint8_t*>(context.key) + sizeof(context.key)),
                  Bytes(sizeof(context.key), 0));
    }
}

TEST(Rc2Test, KeyWordsWipedOnDestruction)
{
    const Bytes key = Hex("88bca90e90875a");
    EXPECT_TRUE(WipedOnDestruction<Rc2Context>(
        [&](Rc2Context& context)
        {
            // A real key is set so that there is key material in the object to wipe.
            context.effectiveBits = 64;
            Rc2SetKey(context, key.data(), key.size());
        }));
}

} // namespace
