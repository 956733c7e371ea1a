// The mechanism-driven digest record: the mechanism table, digests and MACs
// through DigestInit / DigestUpdate / DigestFinal against OpenSSL, and the
// failure paths (unknown mechanism, MD5-HMAC, CMAC key length).
#include "der/crypto/DigestContext.h"
#include "der/crypto/OpenSslCmac.h"
#include "der/crypto/OpenSslOracle.h"

#include <gtest/gtest.h>

namespace
{
// One row of expectations shared by several tests: the table test reads the length of every row,
// the digest test takes the rows without mac, and the MAC test takes those with it except
// MD5-HMAC.
struct Mechanism
{
    CK_MECHANISM_TYPE mechanism;
    uint32_t length;
    const char* openssl; // digest name; nullptr for AES-CMAC and MD5-HMAC
    bool mac;
};

// MD5-HMAC has a row because its length of 16 is reported, although computing it is not supported;
// loops that compute must pass over it.
const Mechanism kMechanisms[] = {
    {CKM_MD5, 16, "MD5", false},       {CKM_MD5_HMAC, 16, nullptr, true},
    {CKM_SHA_1, 20, "SHA1", false},    {CKM_SHA_1_HMAC, 20, "SHA1", true},
    {CKM_SHA224, 28, "SHA224", false}, {CKM_SHA224_HMAC, 28, "SHA224", true},
    {CKM_SHA256, 32, "SHA256", false}, {CKM_SHA256_HMAC, 32, "SHA256", true},
    {CKM_SHA384, 48, "SHA384", false}, {CKM_SHA384_HMAC, 48, "SHA384", true},
    {CKM_SHA512, 64, "SHA512", false}, {CKM_SHA512_HMAC, 64, "SHA512", true},
    {CKM_AES_CMAC, 16, nullptr, true},
};

// Takes the characters without a terminating zero, so "abc" gives 3 bytes.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(DigestContext, MechanismTable)
{
    for (const auto& m : kMechanisms)
        EXPECT_EQ(DigestLength(m.mechanism), m.length) << std::hex << m.mechanism;
    // A length of 0 is the answer for a mechanism outside the table. The last value needs more
    // than 32 bits: a lookup that dropped the upper half would see 0x250 instead.
    for (CK_MECHANISM_TYPE other :
         {CK_MECHANISM_TYPE(0), CK_MECHANISM_TYPE(CKM_SHA256_HMAC_GENERAL),
          CK_MECHANISM_TYPE(CKM_AES_CMAC_GENERAL), CK_MECHANISM_TYPE(0x100000250UL)})
        EXPECT_EQ(DigestLength(other), 0u) << std::hex << other;

    // Two lengths lead to each mechanism: that of the bare digest and a longer one, by 18 bytes
    // for MD5, 15 for SHA-1 and 19 for the SHA-2 digests (SHA-256: 32 and 51). The lengths 33, 0
    // and 21 belong to none and give 0.
    const struct
    {
        size_t length;
        CK_MECHANISM_TYPE mechanism;
    } lengths[] = {{16, CKM_MD5},    {34, CKM_MD5},    {20, CKM_SHA_1},  {35, CKM_SHA_1},  {28, CKM_SHA224},
                   {47, CKM_SHA224}, {32, CKM_SHA256}, {51, CKM_SHA256}, {48, CKM_SHA384}, {67, CKM_SHA384},
                   {64, CKM_SHA512}, {83, CKM_SHA512}, {33, 0},          {0, 0},           {21, 0}};
    for (const auto& l : lengths)
        EXPECT_EQ(DigestMechanismFromLength(l.length), l.mechanism) << l.length;
}

TEST(DigestContext, DigestsInSeveralUpdates)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available()) << "libcrypto.so.3 could not be loaded";
    Bytes message(1000);
    // The cast keeps the low 8 bits. As 13 is odd, the pattern repeats only after 256 bytes, so
    // neighbouring blocks differ and a swapped one changes the digest.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 13);
    for (const auto& m : kMechanisms)
    {
        if (m.mac)
            continue;
        DigestContext c;
        // A key given to a plain digest is ignored.
        const uint8_t key[4] = {1, 2, 3, 4};
        ASSERT_EQ(DigestInit(c, m.mechanism, key, sizeof(key)), CKR_OK);
        // The pieces add up to 3 + 500 + 497 = 1000 bytes. Neither split, at 3 or at 503, is a
        // multiple of 64 or 128, so each later update has to continue a partly filled block.
        EXPECT_EQ(DigestUpdate(c, message.data(), 3), CKR_OK);
        EXPECT_EQ(DigestUpdate(c, message.data() + 3, 500), CKR_OK);
        EXPECT_EQ(DigestUpdate(c, message.data() + 503, 497), CKR_OK);
        // Room for the longest digest, 64 bytes; DigestFinal reports through length how many of
        // them count.
        Bytes out(64);
        CK_ULONG length = 0;
        EXPECT_EQ(DigestFinal(c, out.data(), length), CKR_OK);
        EXPECT_EQ(length, m.length);
        out.resize(length);
        EXPECT_EQ(ToHex(out), ToHex(oracle.Digest(m.openssl, message.data(), message.size())))
            << std::hex << m.mechanism;
        // DigestFinal must leave no reference to the key behind, even where the digest made no use
        // of it.
        EXPECT_EQ(c.key, nullptr);
        EXPECT_EQ(c.keyLength, 0u);
    }
}

// One update gives the MAC of its data; a second replaces it; none gives
// the MAC of the empty message.
TEST(DigestContext, MacOfTheLastUpdate)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available());
    // These 33 characters suit HMAC, which takes a key of any length, but AES-CMAC refuses that
    // length and so gets a key of its own.
    const Bytes key = Text("a key of some thirty-three bytes!");
    const Bytes cmacKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes abc = Text("abc"), xyz = Text("xyz");
    for (const auto& m : kMechanisms)
    {
        if (!m.mac || m.mechanism == CKM_MD5_HMAC)
            continue;
        const bool cmac = m.mechanism == CKM_AES_CMAC;
        const Bytes& k = cmac ? cmacKey : key;
        auto expected = [&](const Bytes& data)
        {
            return ToHex(cmac ? oracle.AesCmac(k, data.data(), data.size())
                              : oracle.Hmac(m.openssl, k, data.data(), data.size()));
        };
        // The second run expects the MAC of "xyz" alone, not that of "abcxyz": for MACs, updates
        // do not add up as they do for digests.
        const std::vector<std::vector<Bytes>> runs = {{abc}, {abc, xyz}, {}};
        for (const auto& updates : runs)
        {
            DigestContext c;
            ASSERT_EQ(DigestInit(c, m.mechanism, k.data(), k.size()), CKR_OK) << std::hex << m.mechanism;
            for (const auto& u : updates)
                EXPECT_EQ(DigestUpdate(c, u.data(), u.size()), CKR_OK);
            Bytes out(64);
            CK_ULONG length = 0;
            EXPECT_EQ(DigestFinal(c, out.data(), length), CKR_OK);
            EXPECT_EQ(length, m.length);
            out.resize(length);
            // Calling back() on an empty vector is undefined, so the run without updates supplies
            // the empty message itself.
            EXPECT_EQ(ToHex(out), expected(updates.empty() ? Bytes() : updates.back()))
                << std::hex << m.mechanism << " after " << updates.size() << " updates";
            EXPECT_EQ(c.key, nullptr);
        }
    }
}

TEST(DigestContext, FailurePaths)
{
    const uint8_t key[16] = {};
    uint8_t out[64];
    // Starts at a value that no case expects, so the 0 checked below must have been written by
    // DigestFinal.
    CK_ULONG length = 99;

    // Unknown mechanism: refused, zero length everywhere after.
    DigestContext unknown;
    EXPECT_EQ(DigestInit(unknown, CKM_SHA256_HMAC_GENERAL, key, 16), CKR_MECHANISM_INVALID);
    EXPECT_EQ(unknown.outputLength, 0);
    EXPECT_EQ(DigestUpdate(unknown, "x", 1), CKR_MECHANISM_INVALID);
    EXPECT_EQ(DigestFinal(unknown, out, length), CKR_MECHANISM_INVALID);
    EXPECT_EQ(length, 0u);

    // MD5-HMAC: accepted at DigestInit, not supported after; the key is
    // forgotten all the same.
    DigestContext md5Hmac;
    EXPECT_EQ(DigestInit(md5Hmac, CKM_MD5_HMAC, key, 16), CKR_OK);
    EXPECT_EQ(md5Hmac.outputLength, 16);
    EXPECT_EQ(DigestUpdate(md5Hmac, "x", 1), CKR_FUNCTION_NOT_SUPPORTED);
    // The call fails, yet length still receives the 16 that DigestInit recorded in the context.
    EXPECT_EQ(DigestFinal(md5Hmac, out, length), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(md5Hmac.key, nullptr);

    // AES-CMAC needs a 16-, 24- or 32-byte key; with another length, or no
    // key at all, nothing is computed or written.
    const uint8_t longKey[64] = {};
    const struct
    {
        const uint8_t* key;
        size_t keyLength;
    } refused[] = {{longKey, 0},  {longKey, 15}, {longKey, 17}, {longKey, 20}, {longKey, 23}, {longKey, 25},
                   {longKey, 31}, {longKey, 33}, {longKey, 64}, {nullptr, 16}, {nullptr, 24}, {nullptr, 32}};
    for (const auto& r : refused)
    {
        SCOPED_TRACE(std::to_string(r.keyLength) + (r.key ? "-byte key" : "-byte null key"));
        DigestContext cmac;
        EXPECT_EQ(DigestInit(cmac, CKM_AES_CMAC, r.key, r.keyLength), CKR_MECHANISM_INVALID);
        EXPECT_EQ(cmac.outputLength, 0);
        EXPECT_EQ(cmac.key, nullptr);
        std::fill(out, out + sizeof(out), 0xee);
        // Unlike the unknown mechanism above, a refused CMAC key makes the later calls return
        // CKR_OK with a length of 0. A caller that ignores the result of DigestInit can tell only
        // by that length.
        EXPECT_EQ(DigestUpdate(cmac, "x", 1), CKR_OK);
        EXPECT_EQ(DigestFinal(cmac, out, length), CKR_OK);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(out[0], 0xee);
    }
}

// AES-CMAC under AES-128, AES-192 and AES-256 keys: each update gives the MAC
// of its own data (empty, one block, a partial block, several blocks), no
// update the MAC of the empty message, always 16 bytes.
TEST(DigestContext, AesCmacWithEveryKeySize)
{
    Bytes message(100);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 29 + 3);
    for (size_t keyLength : {16u, 24u, 32u})
    {
        Bytes key(keyLength);
        // Multiples of 7 up to 31 * 7 = 217 fit in a byte and are all different, and so are the
        // key bytes after the XOR; a key read in the wrong order or only in part would show.
        for (size_t i = 0; i < keyLength; ++i)
            key[i] = static_cast<uint8_t>(0xa5 ^ (i * 7));
        // The lengths 15, 16 and 17 surround the block size, where CMAC changes between its two
        // subkeys: a whole last block uses the first one, a partial or empty one the second. 45 is
        // two blocks and 13 bytes.
        for (size_t length : {0u, 1u, 15u, 16u, 17u, 32u, 45u, 100u})
        {
            SCOPED_TRACE(std::to_string(keyLength) + "-byte key, " + std::to_string(length) + " bytes");
            const Bytes expected = OpenSslAesCmac(key, message.data(), length);
            ASSERT_EQ(expected.size(), 16u);
            DigestContext c;
            ASSERT_EQ(DigestInit(c, CKM_AES_CMAC, key.data(), key.size()), CKR_OK);
            EXPECT_EQ(c.outputLength, 16);
            // A different message first: the last update is what counts.
            EXPECT_EQ(DigestUpdate(c, "other", 5), CKR_OK);
            EXPECT_EQ(DigestUpdate(c, message.data(), length), CKR_OK);
            // Longer than the MAC and filled with a pattern, so that the check of out[16] shows a
            // write past the 16 bytes.
            Bytes out(64, 0xee);
            CK_ULONG outLength = 0;
            EXPECT_EQ(DigestFinal(c, out.data(), outLength), CKR_OK);
            EXPECT_EQ(outLength, 16u);
            EXPECT_EQ(out[16], 0xee);
            out.resize(outLength);
            EXPECT_EQ(ToHex(out), ToHex(expected));
            EXPECT_EQ(c.key, nullptr);
        }
        DigestContext none;
        ASSERT_EQ(DigestInit(none, CKM_AES_CMAC, key.data(), key.size()), CKR_OK);
        Bytes out(16);
        CK_ULONG outLength = 0;
        EXPECT_EQ(DigestFinal(none, out.data(), outLength), CKR_OK);
        EXPECT_EQ(ToHex(out), ToHex(OpenSslAesCmac(key, nullptr, 0))) << keyLength << "-byte key, no update";
    }
}

// The length goes in as the capacity of the buffer and comes back as the number of bytes written,
// the smaller of the capacity and 16. A small buffer gets the start of the digest and the call
// still succeeds.
TEST(DigestContext, Md5Of12)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available());
    const uint8_t data[12] = {'c', 'a', 'r', 'd', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
    const std::string full = ToHex(oracle.Digest("MD5", data, sizeof(data)));
    const struct
    {
        CK_ULONG capacity, written;
    } cases[] = {{8, 8}, {16, 16}, {32, 16}, {0, 0}};
    for (const auto& c : cases)
    {
        uint8_t out[32];
        std::fill(out, out + sizeof(out), 0xee);
        CK_ULONG length = c.capacity;
        EXPECT_TRUE(DigestMd5Of12(data, out, length));
        EXPECT_EQ(length, c.written);
        // Two hex digits stand for one byte, so the case with capacity 8 compares the first 16
        // digits.
        EXPECT_EQ(ToHex(out, length), full.substr(0, 2 * c.written));
        // At most 16 bytes are written into the 32, so this index is inside the buffer and still
        // holds the fill pattern.
        EXPECT_EQ(out[c.written], 0xee) << c.capacity;
    }
}
} // namespace
