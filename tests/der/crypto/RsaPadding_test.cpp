// The RSA encodings against OpenSSL libcrypto's padding functions: every
// block we encode is accepted by OpenSSL's checker and gives the same
// message, and every block OpenSSL encodes is decoded by ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "der/crypto/RsaPadding.h"

#include "der/crypto/DigestContext.h"
#include "der/crypto/OpenSslMechanismDigest.h"
#include "support/TraceCapture.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 37 * i cut to eight bits, so test data is repeatable without a random source.
// Because 37 is odd, 256 bytes in a row are all different, and a shifted or swapped byte shows up
// in a comparison. Pattern(3, 250) gives 250, 31, 68.
Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = (uint8_t)(seed + 37 * i);
    return out;
}

// Takes a copy, so the result stays valid when the buffer is encoded, decoded or loaded again
// afterwards.
Bytes Content(const CBuffer& buffer)
{
    return Bytes(buffer.data, buffer.data + buffer.length);
}

// ASSERT_EQ needs a function returning void, hence no result here. A failed assertion leaves only
// Load; the calling test goes on with the buffer as it is.
void Load(CBuffer& buffer, const Bytes& bytes)
{
    ASSERT_EQ(buffer.Assign(bytes.data(), bytes.size()), CKR_OK);
}

// A public RSA key whose modulus has exactly bits bits; OpenSSL's PSS
// functions take only its size from it.
struct RsaDeleter
{
    void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;

// The modulus is 2^(bits - 1) + 1 and has no known factors, which is enough for padding functions
// that never do the RSA operation itself. With 1025 bits, RSA_size rounds up to 129 bytes.
RsaPtr ModulusOfBits(int bits)
{
    BIGNUM* n = BN_new();
    BIGNUM* e = BN_new();
    BN_set_bit(n, bits - 1);
    BN_set_bit(n, 0);
    BN_set_word(e, 65537);
    RsaPtr rsa(RSA_new());
    // On success the RSA object takes over n and e, so they are not freed here; RsaDeleter
    // releases them together with the key.
    RSA_set0_key(rsa.get(), n, e, nullptr);
    return rsa;
}

// ---- PKCS#1 v1.5 -----------------------------------------------------------

struct Pkcs1Case
{
    uint8_t blockType;
    size_t k;
    size_t messageLength;
};

// A block needs 11 bytes besides the message: 00, the type, at least eight padding bytes and the
// 00 separator. Hence 245 is the longest message for k = 256, and k = 11 with an empty message is
// the smallest block possible.
const Pkcs1Case kPkcs1Cases[] = {
    {kPkcs1BlockSignature, 64, 0},     {kPkcs1BlockSignature, 128, 35}, {kPkcs1BlockSignature, 256, 245},
    {kPkcs1BlockSignature, 257, 51},   {kPkcs1BlockEncryption, 64, 0},  {kPkcs1BlockEncryption, 128, 16},
    {kPkcs1BlockEncryption, 256, 245}, {kPkcs1BlockEncryption, 257, 1}, {kPkcs1BlockEncryption, 11, 0},
};

int OsslPkcs1Add(uint8_t type, uint8_t* to, size_t k, const Bytes& message)
{
    // Both functions return 1 on success. Type 1 padding is fixed, while type 2 padding is random,
    // so two calls with the same message give different blocks.
    return type == kPkcs1BlockSignature
               ? RSA_padding_add_PKCS1_type_1(to, (int)k, message.data(), (int)message.size())
               : RSA_padding_add_PKCS1_type_2(to, (int)k, message.data(), (int)message.size());
}

// The message length, or -1 when OpenSSL refuses the block.
int OsslPkcs1Check(uint8_t type, const Bytes& block, Bytes& message)
{
    // The output is made as large as the whole block, so a refusal can't come from a short output
    // buffer.
    message.assign(block.size(), 0);
    const int n = type == kPkcs1BlockSignature
                      ? RSA_padding_check_PKCS1_type_1(message.data(), (int)message.size(), block.data(),
                                                       (int)block.size(), (int)block.size())
                      : RSA_padding_check_PKCS1_type_2(message.data(), (int)message.size(), block.data(),
                                                       (int)block.size(), (int)block.size());
    // The -1 of a refusal must not be converted to size_t, or resize would ask for a huge vector;
    // a refused block leaves the message empty.
    message.resize(n < 0 ? 0 : (size_t)n);
    return n;
}

TEST(RsaPaddingPkcs1, BlocksInteroperateWithLibcryptoBothWays)
{
    for (const Pkcs1Case& c : kPkcs1Cases)
    {
        SCOPED_TRACE("type " + std::to_string(c.blockType) + " k " + std::to_string(c.k) + " message " +
                     std::to_string(c.messageLength));
        // The seed keeps only the low byte of k. For k = 256 it is 0, so the message itself begins
        // with a zero byte and the decoder has to stop at the first separator, not at a later
        // zero.
        const Bytes message = Pattern(c.messageLength, (uint8_t)c.k);

        CBuffer ours;
        Load(ours, message);
        // Encoding works in place: the buffer goes in holding the message and comes out holding
        // the k-byte block.
        ASSERT_EQ(Pkcs1Encode(ours, c.k, c.blockType), CKR_OK);
        const Bytes block = Content(ours);
        ASSERT_EQ(block.size(), c.k);
        Bytes recovered;
        EXPECT_EQ(OsslPkcs1Check(c.blockType, block, recovered), (int)c.messageLength);
        EXPECT_EQ(recovered, message);
        // Only type 1 can be compared byte for byte, as its padding is all 0xFF. The random
        // padding of type 2 leaves the OpenSSL check above as the evidence.
        if (c.blockType == kPkcs1BlockSignature)
        {
            Bytes expected(c.k, 0xFF);
            expected[0] = 0;
            expected[1] = 1;
            // The separator stands just before the message. For k = 128 and 35 message bytes it is
            // at index 92, with 0xFF at 2 to 91 and the message from 93 on; for an empty message
            // it is the last byte.
            expected[c.k - c.messageLength - 1] = 0;
            std::copy(message.begin(), message.end(), expected.end() - (long)message.size());
            EXPECT_EQ(block, expected);
        }

        // The other direction: OpenSSL builds the block and our decoder must strip it to the same
        // message, including the empty one.
        Bytes theirs(c.k);
        ASSERT_EQ(OsslPkcs1Add(c.blockType, theirs.data(), c.k, message), 1);
        CBuffer decoded;
        Load(decoded, theirs);
        ASSERT_EQ(Pkcs1Decode(decoded, c.blockType), CKR_OK);
        EXPECT_EQ(Content(decoded), message);
    }
}

TEST(RsaPaddingPkcs1, EncryptionPaddingIsRandomAndNonZero)
{
    const Bytes message = Pattern(20, 3);
    CBuffer first, second;
    Load(first, message);
    Load(second, message);
    ASSERT_EQ(Pkcs1Encode(first, 256, kPkcs1BlockEncryption), CKR_OK);
    ASSERT_EQ(Pkcs1Encode(second, 256, kPkcs1BlockEncryption), CKR_OK);
    // The blocks share the message and the fixed bytes, so a difference can only come from the 233
    // padding bytes. Two equal random paddings of that length are practically impossible.
    EXPECT_NE(Content(first), Content(second));
    // Padding fills indices 2 to 234 and the separator is at 256 - 20 - 1 = 235. A zero among the
    // padding bytes would be taken for the separator and the decoder would return padding as
    // message.
    for (size_t i = 2; i < 256 - 20 - 1; ++i)
        EXPECT_NE(first.data[i], 0) << "at " << i;
}

TEST(RsaPaddingPkcs1, TooLongDataAndUnknownBlockTypesAreRefused)
{
    TraceCapture trace;
    for (uint8_t type : {kPkcs1BlockSignature, kPkcs1BlockEncryption})
    {
        CBuffer data;
        // With k = 128 the limit is 128 - 11 = 117 bytes, so 118 is the first length that must
        // fail.
        Load(data, Pattern(118, 1));
        EXPECT_EQ(Pkcs1Encode(data, 128, type), CKR_DATA_LEN_RANGE);
        Bytes theirs(128);
        EXPECT_NE(OsslPkcs1Add(type, theirs.data(), 128, Pattern(118, 1)), 1);
        Load(data, {});
        // Even an empty message needs 11 bytes. With k = 10, a length check that subtracts 11 from
        // an unsigned k would wrap round and let this through.
        EXPECT_EQ(Pkcs1Encode(data, 10, type), CKR_DATA_LEN_RANGE);
    }
    EXPECT_TRUE(trace.Contains("EngineAssymetric - Failed to pad data, data too big"));

    CBuffer data;
    Load(data, Pattern(10, 1));
    // Ten bytes fit easily into 128, so the refusal can only come from the block type. An unknown
    // type gives CKR_DEVICE_ERROR, apart from the codes used for bad data.
    EXPECT_EQ(Pkcs1Encode(data, 128, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(Pkcs1Decode(data, 3), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("EngineAssymetric - Unknown key type"));
}

// Malformed blocks of 64 bytes that OpenSSL refuses too.
struct BadPkcs1Block
{
    const char* name;
    uint8_t blockType;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer;
    // each changes a valid block in place.
    void (*spoil)(Bytes&);
};

const BadPkcs1Block kBadPkcs1Blocks[] = {
    {"type 2, first byte not zero", kPkcs1BlockEncryption, [](Bytes& b) { b[0] = 1; }},
    {"type 2, type byte 1", kPkcs1BlockEncryption, [](Bytes& b) { b[1] = 1; }},
    {"type 2, no separator", kPkcs1BlockEncryption,
     [](Bytes& b)
     {
         // Setting the low bit makes each byte after the type non-zero, so no separator is left
         // anywhere, not even inside the message.
         for (size_t i = 2; i < b.size(); ++i)
             b[i] |= 1;
     }},
    {"type 2, padding of seven bytes", kPkcs1BlockEncryption,
     [](Bytes& b)
     {
         for (size_t i = 2; i < b.size(); ++i)
             b[i] |= 1;
         // With the only zero at index 9, the padding is indices 2 to 8: seven bytes, one below
         // the minimum of eight.
         b[9] = 0;
     }},
    {"type 1, first byte not zero", kPkcs1BlockSignature, [](Bytes& b) { b[0] = 1; }},
    {"type 1, type byte 2", kPkcs1BlockSignature, [](Bytes& b) { b[1] = 2; }},
    {"type 1, padding byte not 0xFF", kPkcs1BlockSignature, [](Bytes& b) { b[20] = 0xFE; }},
    {"type 1, padding of seven bytes", kPkcs1BlockSignature,
     [](Bytes& b)
     {
         // The filler 0x5A stands for the message part. The next steps put seven 0xFF bytes at
         // indices 2 to 8 and the separator at 9, so the short padding is the only error.
         for (size_t i = 2; i < b.size(); ++i)
             b[i] = 0x5A;
         for (size_t i = 2; i < 9; ++i)
             b[i] = 0xFF;
         b[9] = 0;
     }},
    {"type 1, no separator", kPkcs1BlockSignature,
     [](Bytes& b)
     {
         // This overwrites the separator and the message too, so a decoder looking for the end of
         // the 0xFF run reaches the end of the block.
         for (size_t i = 2; i < b.size(); ++i)
             b[i] = 0xFF;
     }},
};

TEST(RsaPaddingPkcs1, MalformedBlocksAreRefusedAsByLibcrypto)
{
    for (const BadPkcs1Block& c : kBadPkcs1Blocks)
    {
        SCOPED_TRACE(c.name);
        Bytes block(64);
        // Starting from a valid block means that the spoiling step alone causes the refusal. With
        // 12 message bytes in 64 the padding is at indices 2 to 50 and the separator at 51, so the
        // case that changes index 20 hits the padding.
        ASSERT_EQ(OsslPkcs1Add(c.blockType, block.data(), 64, Pattern(12, 9)), 1);
        c.spoil(block);
        Bytes ignored;
        // OpenSSL is asked first, which shows that the spoilt block really is malformed before our
        // decoder is judged by it.
        EXPECT_LT(OsslPkcs1Check(c.blockType, block, ignored), 0);

        TraceCapture trace;
        CBuffer data;
        Load(data, block);
        // The error depends on the block type: type 2 reports invalid encrypted data, type 1
        // invalid data, each with its own trace line.
        if (c.blockType == kPkcs1BlockEncryption)
        {
            EXPECT_EQ(Pkcs1Decode(data, c.blockType), CKR_ENCRYPTED_DATA_INVALID);
            EXPECT_TRUE(
                trace.Contains("EngineAssymetric - Invalid padding, data not 0x0002<random>00<data>"));
        }
        else
        {
            EXPECT_EQ(Pkcs1Decode(data, c.blockType), CKR_DATA_INVALID);
            EXPECT_TRUE(
                trace.Contains("EngineAssymetric - Invalid padding, data not 0x0001ffff...ffff00<data>"));
        }
        // A refused decode must leave the buffer untouched, with no partly stripped message in it.
        EXPECT_EQ(Content(data), block);
    }
}

// ---- MGF1 ------------------------------------------------------------------

TEST(RsaPaddingMgf1, MasksEqualLibcryptoAndUnknownMgfIsRefused)
{
    const struct
    {
        CK_ULONG mgf;
        CK_MECHANISM_TYPE hash;
    } kMgfs[] = {{CKG_MGF1_SHA1, CKM_SHA_1},
                 {CKG_MGF1_SHA224, CKM_SHA224},
                 {CKG_MGF1_SHA256, CKM_SHA256},
                 {CKG_MGF1_SHA384, CKM_SHA384},
                 {CKG_MGF1_SHA512, CKM_SHA512}};
    const Bytes seed = Pattern(33, 7);
    for (const auto& m : kMgfs)
    {
        EXPECT_EQ(Mgf1Hash(m.mgf), m.hash);
        // The lengths cover an empty mask, a cut first hash block, exactly one block, and several
        // blocks. For SHA-256, 200 bytes are six full blocks of 32 and 8 bytes of a seventh; for
        // SHA-1 they are exactly ten blocks of 20.
        for (size_t length : {(size_t)0, (size_t)1, (size_t)DigestLength(m.hash), (size_t)200})
        {
            SCOPED_TRACE("mgf " + std::to_string(m.mgf) + " length " + std::to_string(length));
            // One byte more than needed keeps data() pointing at real storage when length is 0;
            // the extra byte is dropped before comparing.
            Bytes expected(length + 1);
            ASSERT_EQ(
                PKCS1_MGF1(expected.data(), (long)length, seed.data(), (long)seed.size(), OpenSslMd(m.hash)),
                0);
            expected.resize(length);

            // With the last argument true, Mgf1 overwrites the output. The 0xAA bytes put there
            // first would show up if the mask were XORed in or some bytes were left unwritten.
            Bytes mask(length, 0xAA);
            ASSERT_EQ(Mgf1(m.mgf, seed.data(), seed.size(), mask.data(), length, true), CKR_OK);
            EXPECT_EQ(mask, expected);

            Bytes xored = Pattern(length, 5);
            const Bytes original = xored;
            // With false, the mask is XORed into what the buffer holds, the form in which OAEP and
            // PSS apply it.
            ASSERT_EQ(Mgf1(m.mgf, seed.data(), seed.size(), xored.data(), length, false), CKR_OK);
            for (size_t i = 0; i < length; ++i)
                EXPECT_EQ(xored[i], (uint8_t)(original[i] ^ expected[i]));
        }
    }
    uint8_t out[4] = {};
    // Mgf1Hash answers 0 for an unknown generator, and Mgf1 turns that case into
    // CKR_MECHANISM_INVALID. The values tried lie just below and just above the five accepted
    // ones.
    EXPECT_EQ(Mgf1Hash(0), 0u);
    EXPECT_EQ(Mgf1Hash(CKG_MGF1_SHA224 + 1), 0u);
    EXPECT_EQ(Mgf1(0, seed.data(), seed.size(), out, sizeof out, true), CKR_MECHANISM_INVALID);
    EXPECT_EQ(Mgf1(CKG_MGF1_SHA224 + 1, seed.data(), seed.size(), out, sizeof out, true),
              CKR_MECHANISM_INVALID);
}

// ---- OAEP ------------------------------------------------------------------

struct OaepCase
{
    CK_MECHANISM_TYPE hash;
    CK_ULONG mgf;
    // The same choice as mgf, named by its hash, because OpenSSL wants a digest there; the two
    // must agree in each row or the blocks won't match.
    CK_MECHANISM_TYPE mgfHash;
    size_t k;
    std::string label;
    size_t messageLength;
};

// The longest message is k - 2 * hash length - 2: 86 bytes for k = 128 with SHA-1, 190 for k = 256
// with SHA-256, 254 for k = 384 with SHA-512. Two rows use a different hash for the mask than for
// the label, so mixing them up is noticed.
const OaepCase kOaepCases[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA_1, 128, "", 0},
    {CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA_1, 128, "", 128 - 2 * 20 - 2},
    {CKM_SHA224, CKG_MGF1_SHA224, CKM_SHA224, 129, "label", 17},
    {CKM_SHA256, CKG_MGF1_SHA1, CKM_SHA_1, 256, "a longer label with some text", 190},
    {CKM_SHA384, CKG_MGF1_SHA256, CKM_SHA256, 256, "", 1},
    {CKM_SHA512, CKG_MGF1_SHA512, CKM_SHA512, 384, "L", 384 - 2 * 64 - 2},
};

AsymmetricParameters OaepParameters(const OaepCase& c)
{
    AsymmetricParameters p;
    p.oaepHash = c.hash;
    p.oaepMgf = c.mgf;
    // Without a label the source stays 0 and oaepLabel is left empty, which must encode like the
    // empty label that OpenSSL is given.
    p.oaepSource = c.label.empty() ? 0 : CKZ_DATA_SPECIFIED;
    if (!c.label.empty())
        p.oaepLabel.Assign(c.label.data(), c.label.size());
    return p;
}

const uint8_t* LabelBytes(const OaepCase& c)
{
    return reinterpret_cast<const uint8_t*>(c.label.data());
}

// The message length, or -1 when OpenSSL refuses the block.
int OsslOaepCheck(const OaepCase& c, const Bytes& block, Bytes& message)
{
    message.assign(block.size(), 0);
    const int n = RSA_padding_check_PKCS1_OAEP_mgf1(
        message.data(), (int)message.size(), block.data(), (int)block.size(), (int)block.size(),
        LabelBytes(c), (int)c.label.size(), OpenSslMd(c.hash), OpenSslMd(c.mgfHash));
    message.resize(n < 0 ? 0 : (size_t)n);
    return n;
}

TEST(RsaPaddingOaep, BlocksInteroperateWithLibcryptoBothWays)
{
    for (const OaepCase& c : kOaepCases)
    {
        SCOPED_TRACE("hash " + std::to_string(c.hash) + " k " + std::to_string(c.k) + " label '" + c.label +
                     "'");
        const AsymmetricParameters p = OaepParameters(c);
        const Bytes message = Pattern(c.messageLength, 11);

        CBuffer ours;
        Load(ours, message);
        ASSERT_EQ(OaepEncode(ours, c.k, p), CKR_OK);
        const Bytes block = Content(ours);
        ASSERT_EQ(block.size(), c.k);
        Bytes recovered;
        // OAEP blocks contain a random seed, so ours and OpenSSL's can't be compared directly;
        // each side has to open the other's block instead.
        EXPECT_EQ(OsslOaepCheck(c, block, recovered), (int)c.messageLength);
        EXPECT_EQ(recovered, message);

        Bytes theirs(c.k);
        ASSERT_EQ(RSA_padding_add_PKCS1_OAEP_mgf1(theirs.data(), (int)c.k, message.data(),
                                                  (int)message.size(), LabelBytes(c), (int)c.label.size(),
                                                  OpenSslMd(c.hash), OpenSslMd(c.mgfHash)),
                  1);
        CBuffer decoded;
        Load(decoded, theirs);
        ASSERT_EQ(OaepDecode(decoded, p), CKR_OK);
        EXPECT_EQ(Content(decoded), message);

        // Another label, a spoilt byte anywhere: refused by both alike.
        AsymmetricParameters other = OaepParameters(c);
        // No case uses this label, so its hash can't match the one in the block. In the cases
        // without a label oaepSource is still 0 here, and the decode is expected to refuse all the
        // same.
        other.oaepLabel.Assign("other", 5);
        // The successful decode replaced the block by the message, so it must be loaded again
        // before each further attempt.
        Load(decoded, theirs);
        EXPECT_EQ(OaepDecode(decoded, other), CKR_ENCRYPTED_DATA_INVALID);
        // The positions hit the leading zero byte, the masked seed, and the middle and end of the
        // masked data. For k = 128 with SHA-1 the seed is at 1 to 20, so index 64 is already data.
        // Flipping a data byte changes the recovered seed, and with it the whole unmasked data.
        for (size_t at : {(size_t)0, (size_t)1, c.k / 2, c.k - 1})
        {
            Bytes spoilt = theirs;
            spoilt[at] ^= 0x40;
            Bytes ignored;
            EXPECT_LT(OsslOaepCheck(c, spoilt, ignored), 0) << "at " << at;
            Load(decoded, spoilt);
            EXPECT_EQ(OaepDecode(decoded, p), CKR_ENCRYPTED_DATA_INVALID) << "at " << at;
        }
    }
}

TEST(RsaPaddingOaep, LengthsAndHashesOutsideTheLimitsAreRefused)
{
    const OaepCase sha1{CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA_1, 128, "", 0};
    const AsymmetricParameters p = OaepParameters(sha1);
    CBuffer data;
    // One byte above the limit of 86. Too long a message gives CKR_ENCRYPTED_DATA_INVALID here,
    // not CKR_DATA_LEN_RANGE as in the v1.5 encoding.
    Load(data, Pattern(128 - 2 * 20 - 1, 1));
    EXPECT_EQ(OaepEncode(data, 128, p), CKR_ENCRYPTED_DATA_INVALID);
    Load(data, {});
    // The smallest possible k with SHA-1 is 42, even for an empty message; 41 must fail both here
    // and in the decode below.
    EXPECT_EQ(OaepEncode(data, 2 * 20 + 1, p), CKR_ENCRYPTED_DATA_INVALID);
    Load(data, Bytes(2 * 20 + 1, 0));
    EXPECT_EQ(OaepDecode(data, p), CKR_ENCRYPTED_DATA_INVALID);

    AsymmetricParameters unknown = OaepParameters(sha1);
    unknown.oaepHash = CKM_MD2;
    // Eight bytes fit in the block, so it is the hash that is refused and not the length.
    Load(data, Pattern(8, 1));
    EXPECT_EQ(OaepEncode(data, 128, unknown), CKR_MECHANISM_INVALID);
    Load(data, Bytes(128, 0));
    EXPECT_EQ(OaepDecode(data, unknown), CKR_MECHANISM_INVALID);
    Load(data, Pattern(8, 1));
    AsymmetricParameters badMgf = OaepParameters(sha1);
    // The label hash is valid here, so the mask generator has to be checked on its own.
    badMgf.oaepMgf = 0;
    EXPECT_EQ(OaepEncode(data, 128, badMgf), CKR_MECHANISM_INVALID);
}

// ---- PSS -------------------------------------------------------------------

struct PssCase
{
    CK_MECHANISM_TYPE hash;
    CK_ULONG mgf;
    CK_MECHANISM_TYPE mgfHash;
    // The encoded block has one bit less than the modulus. For 1025 or 2049 bits it is therefore a
    // byte shorter than k, and the k-byte result starts with an extra zero byte.
    int modulusBits;
    size_t saltLength;
};

// The sizes around multiples of eight test the unused top bits and the extra leading byte. The
// last row has the longest salt that fits: 128 - 64 - 2 = 62 bytes.
const PssCase kPssCases[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA_1, 1024, 20},
    {CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA_1, 1025, 0},
    {CKM_SHA224, CKG_MGF1_SHA224, CKM_SHA224, 1031, 28},
    {CKM_SHA256, CKG_MGF1_SHA256, CKM_SHA256, 2048, 32},
    {CKM_SHA256, CKG_MGF1_SHA1, CKM_SHA_1, 2047, 1},
    {CKM_SHA384, CKG_MGF1_SHA384, CKM_SHA384, 1536, 48},
    {CKM_SHA512, CKG_MGF1_SHA256, CKM_SHA256, 2049, 64},
    {CKM_SHA512, CKG_MGF1_SHA512, CKM_SHA512, 1024, 1024 / 8 - 64 - 2},
};

AsymmetricParameters PssParameters(const PssCase& c)
{
    AsymmetricParameters p;
    p.pssHash = c.hash;
    p.pssMgf = c.mgf;
    p.saltLength = c.saltLength;
    return p;
}

// Our decoding gives salt || H; H must be the hash of 8 zero bytes ||
// message hash || salt.
void ExpectPssDecodes(const Bytes& block, const AsymmetricParameters& p, int modulusBits, const Bytes& mHash,
                      size_t saltLength)
{
    CBuffer decoded;
    Load(decoded, block);
    ASSERT_EQ(PssDecode(decoded, p, (uint64_t)modulusBits), CKR_OK);
    const size_t hLength = DigestLength(p.pssHash);
    ASSERT_EQ(decoded.length, saltLength + hLength);
    static const uint8_t zeros[8] = {};
    uint8_t h[64];
    // The decoder doesn't compare the message hash itself, so the helper does the last step of
    // verification: it hashes the recovered salt with mHash and compares the result with the
    // recovered H. The 64 bytes of h hold the largest digest used, SHA-512.
    ASSERT_EQ(HashParts(p.pssHash, {{zeros, 8}, {mHash.data(), mHash.size()}, {decoded.data, saltLength}}, h),
              CKR_OK);
    EXPECT_EQ(Bytes(decoded.data + saltLength, decoded.data + decoded.length), Bytes(h, h + hLength));
}

TEST(RsaPaddingPss, BlocksInteroperateWithLibcryptoBothWays)
{
    for (const PssCase& c : kPssCases)
    {
        SCOPED_TRACE("hash " + std::to_string(c.hash) + " bits " + std::to_string(c.modulusBits) + " salt " +
                     std::to_string(c.saltLength));
        const RsaPtr rsa = ModulusOfBits(c.modulusBits);
        const size_t k = (size_t)RSA_size(rsa.get());
        const AsymmetricParameters p = PssParameters(c);
        // PSS treats the message hash as plain bytes, so a pattern of the right length does;
        // nothing has to be hashed first.
        const Bytes mHash = Pattern(DigestLength(c.hash), 21);

        CBuffer ours;
        Load(ours, mHash);
        ASSERT_EQ(PssEncode(ours, k, p, (uint64_t)c.modulusBits), CKR_OK);
        const Bytes block = Content(ours);
        ASSERT_EQ(block.size(), k);
        // The function checks an encoded block after the public RSA operation, so our block can go
        // in directly. Passing the exact salt length makes it fail if ours differs.
        EXPECT_EQ(RSA_verify_PKCS1_PSS_mgf1(rsa.get(), mHash.data(), OpenSslMd(c.hash), OpenSslMd(c.mgfHash),
                                            block.data(), (int)c.saltLength),
                  1);

        Bytes theirs(k);
        ASSERT_EQ(RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), theirs.data(), mHash.data(), OpenSslMd(c.hash),
                                                 OpenSslMd(c.mgfHash), (int)c.saltLength),
                  1);
        ExpectPssDecodes(theirs, p, c.modulusBits, mHash, c.saltLength);
        // Without parameters any salt length is accepted.
        AsymmetricParameters any = PssParameters(c);
        // With saltAny set, the length has to be found in the block itself. Setting saltLength to
        // 0 shows that it isn't used, since most rows carry a longer salt.
        any.saltAny = true;
        any.saltLength = 0;
        ExpectPssDecodes(theirs, any, c.modulusBits, mHash, c.saltLength);

        // A block with another salt length, a spoilt trailer or a spoilt
        // top bit is refused.
        AsymmetricParameters otherSalt = PssParameters(c);
        otherSalt.saltLength = c.saltLength + 1;
        CBuffer decoded;
        Load(decoded, theirs);
        EXPECT_EQ(PssDecode(decoded, otherSalt, (uint64_t)c.modulusBits), CKR_SIGNATURE_INVALID);
        Bytes spoilt = theirs;
        // The last byte of a PSS block is a constant, so changing one bit of it must be enough for
        // a refusal.
        spoilt[k - 1] ^= 1;
        Load(decoded, spoilt);
        EXPECT_EQ(PssDecode(decoded, p, (uint64_t)c.modulusBits), CKR_SIGNATURE_INVALID);
        spoilt = theirs;
        // The top bit of the k bytes is clear in any valid block, as the encoding is shorter than
        // the modulus by at least that bit. Setting it therefore always spoils the block, also
        // where the first byte is the extra zero.
        spoilt[0] |= 0x80;
        Load(decoded, spoilt);
        EXPECT_EQ(PssDecode(decoded, p, (uint64_t)c.modulusBits), CKR_SIGNATURE_INVALID);
    }
}

TEST(RsaPaddingPss, FixedSaltIsUsedAndCheckedAndRandomSaltsDiffer)
{
    const PssCase c{CKM_SHA256, CKG_MGF1_SHA256, CKM_SHA256, 2048, 32};
    const RsaPtr rsa = ModulusOfBits(c.modulusBits);
    const Bytes mHash = Pattern(32, 2);
    AsymmetricParameters fixed = PssParameters(c);
    fixed.salt.Assign(Pattern(32, 0x5A).data(), 32);

    TraceCapture trace;
    CBuffer first, second;
    Load(first, mHash);
    Load(second, mHash);
    ASSERT_EQ(PssEncode(first, 256, fixed, 2048), CKR_OK);
    ASSERT_EQ(PssEncode(second, 256, fixed, 2048), CKR_OK);
    // With the salt given nothing random is left, so two encodings of the same hash must be
    // identical.
    EXPECT_EQ(Content(first), Content(second));
    EXPECT_TRUE(trace.Contains("EngineAssymetric - Salt value provided (32 bytes)"));
    EXPECT_EQ(RSA_verify_PKCS1_PSS_mgf1(rsa.get(), mHash.data(), EVP_sha256(), EVP_sha256(), first.data, 32),
              1);

    const Bytes block = Content(first);
    ExpectPssDecodes(block, fixed, 2048, mHash, 32);
    EXPECT_TRUE(trace.Contains("EngineAssymetric - Recovered salt value equal to provided value"));
    AsymmetricParameters otherFixed = PssParameters(c);
    // The other salt has the same length but differs in each byte, so only the comparison of the
    // salt values can refuse this otherwise valid block.
    otherFixed.salt.Assign(Pattern(32, 0x5B).data(), 32);
    CBuffer decoded;
    Load(decoded, block);
    EXPECT_EQ(PssDecode(decoded, otherFixed, 2048), CKR_SIGNATURE_INVALID);
    EXPECT_TRUE(trace.Contains("EngineAssymetric - Recovered salt value NOT equal to provided value"));

    // No parameters: a random salt of the hash length each time.
    AsymmetricParameters any = PssParameters(c);
    any.saltAny = true;
    any.saltLength = 0;
    Load(first, mHash);
    Load(second, mHash);
    ASSERT_EQ(PssEncode(first, 256, any, 2048), CKR_OK);
    ASSERT_EQ(PssEncode(second, 256, any, 2048), CKR_OK);
    EXPECT_NE(Content(first), Content(second));
    EXPECT_TRUE(trace.Contains("EngineAssymetric - Salt value not provided (will auto-generate 32 bytes)"));
    // OpenSSL is told to expect exactly 32 salt bytes, which confirms the length chosen when none
    // was given, although saltLength is 0.
    EXPECT_EQ(RSA_verify_PKCS1_PSS_mgf1(rsa.get(), mHash.data(), EVP_sha256(), EVP_sha256(), first.data, 32),
              1);
}

TEST(RsaPaddingPss, SaltsThatDoNotFitAndUnknownHashesAreRefused)
{
    // The salt of 128 - 32 - 2 = 94 bytes fills the block completely. The first encode must
    // succeed; one byte more must fail.
    const PssCase c{CKM_SHA256, CKG_MGF1_SHA256, CKM_SHA256, 1024, 128 - 32 - 2};
    const Bytes mHash = Pattern(32, 2);
    AsymmetricParameters p = PssParameters(c);
    CBuffer data;
    Load(data, mHash);
    ASSERT_EQ(PssEncode(data, 128, p, 1024), CKR_OK);
    p.saltLength += 1;
    Load(data, mHash);
    EXPECT_EQ(PssEncode(data, 128, p, 1024), CKR_MECHANISM_PARAM_INVALID);
    // A salt longer than the whole block: a check that subtracts it from an unsigned block length
    // would wrap round and accept it.
    p.saltLength = 1000;
    Load(data, mHash);
    EXPECT_EQ(PssEncode(data, 128, p, 1024), CKR_MECHANISM_PARAM_INVALID);

    AsymmetricParameters unknown = PssParameters(c);
    unknown.pssHash = CKM_MD2;
    Load(data, mHash);
    EXPECT_EQ(PssEncode(data, 128, unknown, 1024), CKR_MECHANISM_INVALID);
    EXPECT_EQ(PssDecode(data, unknown, 1024), CKR_MECHANISM_INVALID);
    // The block is shorter than the 32-byte hash alone, so the decoder must refuse by length
    // before it looks for the trailer or H.
    Load(data, Bytes(20, 0));
    EXPECT_EQ(PssDecode(data, PssParameters(c), 1024), CKR_SIGNATURE_INVALID);
}

} // namespace
