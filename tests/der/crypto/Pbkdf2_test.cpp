// PBKDF2 with HMAC-SHA-1: the RFC 6070 test vectors and OpenSSL as the
// oracle for lengths that cut a block and for long salts.
#include "der/crypto/OpenSslOracle.h"
#include "der/crypto/Pbkdf2.h"

#include <gtest/gtest.h>

namespace
{
// Copies by iterator and not as a C string, so zero bytes inside the text are kept. One of the RFC
// vectors depends on that.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The buffer is one byte longer than asked for and filled with 0xee. For a length of 20 the byte
// out[20] must still be 0xee afterwards, then it is cut off.
Bytes Derive(const Bytes& phrase, const Bytes& salt, uint32_t iterations, size_t length)
{
    Bytes out(length + 1, 0xee);
    EXPECT_TRUE(
        Pbkdf2Sha1(phrase.data(), phrase.size(), salt.data(), salt.size(), iterations, out.data(), length));
    EXPECT_EQ(out[length], 0xee) << "wrote past the derived key";
    out.resize(length);
    return out;
}

TEST(Pbkdf2Sha1, Rfc6070Vectors)
{
    // The vector with 16,777,216 iterations is left out: it takes seconds.
    const struct
    {
        // These are std::string because the last vector has a zero byte in both texts; it gives
        // the lengths 9 and 5 explicitly, as a plain literal would end at the zero.
        std::string phrase, salt;
        uint32_t iterations;
        size_t length;
        const char* key;
    } vectors[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(ToHex(Derive(Text(v.phrase), Text(v.salt), v.iterations, v.length)), v.key)
            << v.iterations << " iterations, " << v.length << " bytes";
}

// A derived length of 25 is block 1 whole and the first 5 bytes of block 2.
TEST(Pbkdf2Sha1, BlocksMakeTheKey)
{
    const Bytes phrase = Text("password"), salt = Text("salt");
    uint8_t block1[20], block2[20];
    // The last argument is the block number, which counts from 1. Each block is one SHA-1 output
    // of 20 bytes.
    Pbkdf2Sha1Block(phrase.data(), phrase.size(), salt.data(), salt.size(), 3, block1, 1);
    Pbkdf2Sha1Block(phrase.data(), phrase.size(), salt.data(), salt.size(), 3, block2, 2);
    Bytes expected(block1, block1 + 20);
    expected.insert(expected.end(), block2, block2 + 5);
    EXPECT_EQ(ToHex(Derive(phrase, salt, 3, 25)), ToHex(expected));
    // An iteration count of 0 acts as 1.
    EXPECT_EQ(ToHex(Derive(phrase, salt, 0, 20)), ToHex(Derive(phrase, salt, 1, 20)));
}

TEST(Pbkdf2Sha1, MatchesOpenSsl)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available()) << "libcrypto.so.3 could not be loaded";
    const struct
    {
        // The phrase lengths 64 and 65 lie on both sides of the HMAC-SHA-1 block size, above which
        // HMAC hashes the key first. The output lengths 41 and 61 need one byte of a further
        // block.
        size_t phraseLength, saltLength;
        uint32_t iterations;
        size_t length;
    } cases[] = {
        {0, 8, 10, 20},   {8, 0, 10, 20},   {100, 16, 7, 41}, {10, 124, 5, 20},
        {10, 125, 5, 20}, {10, 300, 3, 64}, {64, 16, 2, 1},   {65, 16, 2, 61},
    };
    for (const auto& c : cases)
    {
        // A length of 0 gives an empty vector, so the first two rows cover an empty phrase and an
        // empty salt. The salt bytes wrap at 256: index 37 gives 259, stored as 3.
        Bytes phrase(c.phraseLength), salt(c.saltLength);
        for (size_t i = 0; i < phrase.size(); ++i)
            phrase[i] = static_cast<uint8_t>('a' + i % 26);
        for (size_t i = 0; i < salt.size(); ++i)
            salt[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(ToHex(Derive(phrase, salt, c.iterations, c.length)),
                  ToHex(oracle.Pbkdf2Sha1(phrase, salt, static_cast<int>(c.iterations), c.length)))
            << "phrase " << c.phraseLength << " salt " << c.saltLength << " length " << c.length;
    }
}

TEST(Pbkdf2Sha1, RefusesAnEmptyOutput)
{
    const Bytes phrase = Text("p"), salt = Text("s");
    uint8_t out[1] = {0xee};
    // Length 0 and a null output are both refused, and the marker byte shows that nothing was
    // written.
    EXPECT_FALSE(Pbkdf2Sha1(phrase.data(), 1, salt.data(), 1, 1, out, 0));
    EXPECT_FALSE(Pbkdf2Sha1(phrase.data(), 1, salt.data(), 1, 1, nullptr, 20));
    EXPECT_EQ(out[0], 0xee);
}
} // namespace
