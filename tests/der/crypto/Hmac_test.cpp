// HMAC over each SHA variant: the test cases of RFC 2202 (SHA-1) and RFC
// 4231 (SHA-2), and OpenSSL as the oracle for keys around the block sizes.
#include "der/crypto/Hmac.h"
#include "der/crypto/OpenSslOracle.h"
#include "der/crypto/Sha1.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
using HmacFunction = void (*)(const void*, size_t, const uint8_t*, size_t, uint8_t*);

// One row of the table that drives the tests. The name serves both as the key for Find and as the
// digest name given to the OpenSSL oracle, so it has to match in both places.
struct Variant
{
    const char* name; // OpenSSL's digest name
    // Takes the message before the key, the opposite order to Mac below.
    HmacFunction mac;
    // MAC size in bytes. Mac sizes its output buffer from it, and the function behind the pointer
    // is never told that size, so a value too small would let it write past the end.
    size_t length;
};

const Variant kVariants[] = {
    {"SHA1", HmacSha1, 20},     {"SHA224", HmacSha224, 28}, {"SHA256", HmacSha256, 32},
    {"SHA384", HmacSha384, 48}, {"SHA512", HmacSha512, 64},
};

// Linear search by name. The reference points into the static table and so stays valid. An unknown
// name throws, so a misspelt variant in a case fails the test instead of being passed over.
const Variant& Find(const std::string& name)
{
    for (const auto& v : kVariants)
        if (name == v.name)
            return v;
    throw std::runtime_error(name);
}

// Runs one variant and returns the whole MAC, v.length bytes; any truncation is left to the
// caller. Key and data may be empty, in which case data() may be null and goes along with a length
// of zero.
Bytes Mac(const Variant& v, const Bytes& key, const Bytes& data)
{
    Bytes out(v.length);
    // Data goes first here. Swapping the two pairs would still compile, since a byte pointer
    // converts to const void*, and would give wrong MACs.
    v.mac(data.data(), data.size(), key.data(), key.size(), out.data());
    return out;
}

// The characters alone, without a terminating zero: "Jefe" gives a 4-byte key.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Bytes that go up by one from first, wrapping from 0xff to 0x00. Counting(1, 25) gives 0x01 to
// 0x19.
Bytes Counting(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// One published vector. The variant must be a name that Find knows, and the mac is lower-case hex
// because it is compared as text with ToHex's output.
struct Case
{
    const char* variant;
    Bytes key;
    Bytes data;
    const char* mac; // may be a truncated prefix (RFC 4231 case 5)
};

// This text is the message, 54 bytes long; the oversized key that goes with it is kaa80 or kaa131.
const std::string kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
// 152 bytes, so the message too is longer than the 128-byte block of SHA-384 and SHA-512.
const std::string kLargeBothText =
    "This is a test using a larger than block-size key and a larger than block-size "
    "data. The key needs to be hashed before being used by the HMAC algorithm.";

std::vector<Case> PublishedCases()
{
    // The parentheses matter: (20, 0x0b) is twenty bytes of 0x0b, while braces would make a
    // two-byte key. 80 bytes exceed SHA-1's 64-byte block, and 131 exceed the 128-byte block as
    // well, so one key forces key hashing in all four SHA-2 variants.
    const Bytes k0b(20, 0x0b), kaa(20, 0xaa), k0c(20, 0x0c), k25 = Counting(1, 25), kaa80(80, 0xaa),
                                                             kaa131(131, 0xaa);
    const Bytes hi = Text("Hi There"), jefe = Text("Jefe"), what = Text("what do ya want for nothing?"),
                dd(50, 0xdd), cd(50, 0xcd), trunc = Text("Test With Truncation");
    // Adjacent string literals join into one, so the uneven breaks inside the long SHA-512 values
    // carry no meaning.
    return {
        // RFC 2202, HMAC-SHA-1.
        {"SHA1", k0b, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"SHA1", jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"SHA1", kaa, dd, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"SHA1", k25, cd, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"SHA1", k0c, trunc, "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"SHA1", kaa80, Text(kLargeKeyText), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"SHA1", kaa80, Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // RFC 4231, cases 1 to 7.
        {"SHA224", k0b, hi, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"SHA256", k0b, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"SHA384", k0b, hi,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"SHA512", k0b, hi,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914e"
         "eb61f1702e696c203a126854"},
        {"SHA224", jefe, what, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {"SHA256", jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"SHA384", jefe, what,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"SHA512", jefe, what,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a3"
         "4d4a6b4b636e070a38bce737"},
        {"SHA224", kaa, dd, "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
        {"SHA256", kaa, dd, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"SHA384", kaa, dd,
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
        {"SHA512", kaa, dd,
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b94"
         "6a337"
         "bee8942674278859e13292fb"},
        {"SHA224", k25, cd, "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
        {"SHA256", k25, cd, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"SHA384", k25, cd,
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
        {"SHA512", k25, cd,
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f"
         "19741"
         "120c4f2de2adebeb10a298dd"},
        {"SHA224", k0c, trunc, "0e2aea68a90c8d37c988bcdb9fca6fa8"},
        {"SHA256", k0c, trunc, "a3b6167473100ee06e0c796c2955552b"},
        {"SHA384", k0c, trunc, "3abf34c3503b2a23a46efc619baef897"},
        {"SHA512", k0c, trunc, "415fad6271580a531d4179bc891d87a6"},
        {"SHA224", kaa131, Text(kLargeKeyText), "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {"SHA256", kaa131, Text(kLargeKeyText),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"SHA384", kaa131, Text(kLargeKeyText),
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"SHA512", kaa131, Text(kLargeKeyText),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73"
         "f63f0aec8b915a985d786598"},
        {"SHA224", kaa131, Text(kLargeBothText), "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
        {"SHA256", kaa131, Text(kLargeBothText),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"SHA384", kaa131, Text(kLargeBothText),
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
        {"SHA512", kaa131, Text(kLargeBothText),
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134"
         "676fb"
         "6de0446065c97440fa8c6a58"},
    };
}

TEST(Hmac, PublishedTestCases)
{
    for (const auto& c : PublishedCases())
    {
        const std::string mac = ToHex(Mac(Find(c.variant), c.key, c.data));
        // Only as many digits as the case lists are compared: 32 digits check the first 16 bytes
        // of the MAC. An expected value longer than the MAC still fails, as substr stops at the
        // end. EXPECT lets the remaining cases run after a mismatch.
        EXPECT_EQ(mac.substr(0, std::string(c.mac).size()), c.mac)
            << "HMAC-" << c.variant << " key " << c.key.size() << " bytes, data " << c.data.size()
            << " bytes";
    }
}

// Keys of every length around both block sizes (64 and 128), including the
// empty key, and data of several lengths.
TEST(Hmac, MatchesOpenSslAcrossKeyLengths)
{
    auto& oracle = OpenSslOracle::Get();
    // A missing library fails the test rather than skipping it, so the comparison can't drop out
    // unnoticed.
    ASSERT_TRUE(oracle.Available()) << "libcrypto.so.3 could not be loaded";
    // The fixed seed makes each run use the same keys and data, so a failure can be repeated.
    // Adding a variant or changing the lengths shifts all later draws.
    std::mt19937 random(4231);
    for (const auto& v : kVariants)
    {
        // Steps of 7 lead from 0 to 63, then every length up to 133 is tried, then steps of 7
        // again up to 196. Both 64 and 128 thus get their neighbours on either side.
        for (size_t keyLength = 0; keyLength <= 200;
             keyLength += (keyLength >= 60 && keyLength <= 132) ? 1 : 7)
        {
            // The data length is drawn from 0 to 299, so empty messages can occur.
            Bytes key(keyLength), data(random() % 300);
            for (auto& b : key)
                b = static_cast<uint8_t>(random());
            for (auto& b : data)
                b = static_cast<uint8_t>(random());
            EXPECT_EQ(ToHex(Mac(v, key, data)), ToHex(oracle.Hmac(v.name, key, data.data(), data.size())))
                << v.name << " key " << keyLength << " data " << data.size();
        }
    }
}

// At 64 bytes a SHA-1 key is used as it is; from 65 bytes on it is replaced
// by its digest, so the digest as key gives the same MAC.
TEST(Hmac, Sha1KeyBoundary)
{
    const Bytes data = Text("boundary");
    for (size_t length : {size_t(64), size_t(65)})
    {
        // For 65 bytes the key runs from 0x40 to 0x80.
        const Bytes key = Counting(0x40, length);
        Bytes digest(20);
        Sha1Context c;
        Sha1Init(c);
        Sha1Update(c, key.data(), key.size());
        Sha1Final(c, digest.data());
        // Both sides use the same data, so the MACs agree only if the long key was reduced to this
        // digest.
        const bool same = Mac(Find("SHA1"), key, data) == Mac(Find("SHA1"), digest, data);
        // Checks both directions: hashing already at 64 bytes would make the MACs equal too early,
        // and not hashing at 65 would leave them different.
        EXPECT_EQ(same, length == 65) << length;
    }
}
} // namespace
