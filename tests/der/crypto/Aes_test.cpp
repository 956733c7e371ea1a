/*
 * Checks the AES block, ECB and CBC routines against published vectors and against OpenSSL,
 * running each parameterised test once per implementation. The fixture picks the implementation
 * through a switch that lives outside any context, so it is set before a test body and put back
 * afterwards. Test bodies expand a key into an AesContext, run data through it and compare both
 * the output and, for CBC, the chaining block left behind. Other cases pin down refusals: bad key
 * lengths and partial blocks must leave the caller's buffers as they were. The last test looks at
 * what a destroyed context leaves in memory.
 */
#include "der/crypto/Aes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "der/crypto/OpenSslCipher.h"

namespace
{

// The test parameter. Its numeric value also goes into the random seed below, so the two paths
// draw different data.
enum class AesPath
{
    Hardware,
    Portable
};

// Every test runs on both implementations: AES-NI where the processor has
// it, and the portable code forced on.
class AesTest : public ::testing::TestWithParam<AesPath>
{
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs and resets the
        // switch.
        if (GetParam() == AesPath::Hardware && !AesHardwareAvailable())
            GTEST_SKIP() << "no AES-NI on this processor";
        AesForcePortable(GetParam() == AesPath::Portable);
        // Confirms that the switch took effect. Without this a portable run could quietly repeat
        // the AES-NI code and still pass.
        ASSERT_EQ(AesUsingHardware(), GetParam() == AesPath::Hardware);
    }

    // The forced setting would otherwise outlive the test and decide the path for whatever runs
    // next in the process.
    void TearDown() override { AesForcePortable(false); }
};

// GoogleTest accepts only letters, digits and underscores in these suffixes, hence "AesNi" without
// a hyphen.
std::string PathName(const ::testing::TestParamInfo<AesPath>& info)
{
    return info.param == AesPath::Hardware ? "AesNi" : "Portable";
}

// One block under one key, all in hex; source only labels a failure.
struct BlockVector
{
    const char* source;
    const char* key;
    const char* plain;
    const char* cipher;
};

const BlockVector kBlockVectors[] = {
    {"FIPS 197 B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"FIPS 197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS 197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS 197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST_P(AesTest, BlockVectorsBothDirectionsAndInPlace)
{
    for (const auto& vector : kBlockVectors)
    {
        SCOPED_TRACE(vector.source);
        const Bytes key = Hex(vector.key), plain = Hex(vector.plain), cipher = Hex(vector.cipher);
        AesContext context{};
        AesSetKey(context, key.data(), key.size());
        // A 16, 24 or 32 byte key gives 10, 12 or 14 rounds. The schedule holds one 16-byte round
        // key more than there are rounds, so 176, 208 or 240 bytes.
        EXPECT_EQ(context.rounds, key.size() / 4 + 6);
        EXPECT_EQ(context.scheduleLength, 16 * (context.rounds + 1));

        uint8_t out[16];
        AesCryptBlock(context, 0, out, plain.data());
        EXPECT_EQ(Bytes(out, out + 16), cipher);
        AesEncryptBlock(context, out, plain.data());
        EXPECT_EQ(Bytes(out, out + 16), cipher);
        AesCryptBlock(context, kCipherDecrypt, out, cipher.data());
        EXPECT_EQ(Bytes(out, out + 16), plain);

        // One buffer serves as input and output, so a routine that wrote output before it had
        // finished reading the block would fail here.
        Bytes buffer = plain;
        AesCryptBlock(context, 0, buffer.data(), buffer.data());
        EXPECT_EQ(buffer, cipher);
        AesCryptBlock(context, kCipherDecrypt, buffer.data(), buffer.data());
        EXPECT_EQ(buffer, plain);

        if (key.size() == 16)
        {
            // The 128-bit-only schedule must give the same cipher.
            AesContext context128{};
            AesSetKey128(context128, key.data());
            EXPECT_EQ(context128.rounds, 10);
            EXPECT_EQ(context128.scheduleLength, 176);
            AesEncryptBlock(context128, out, plain.data());
            EXPECT_EQ(Bytes(out, out + 16), cipher);
            AesCryptBlock(context128, kCipherDecrypt, out, cipher.data());
            EXPECT_EQ(Bytes(out, out + 16), plain);
        }
    }
}

// SP 800-38A F.1 and F.2: the same four plain blocks under each key.
const char* const kSp80038aPlain = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const kSp80038aIv = "000102030405060708090a0b0c0d0e0f";

// One mode and key over the shared four-block plain text; cbc also decides whether the chaining
// block is checked.
struct ModeVector
{
    const char* source;
    bool cbc;
    const char* key;
    const char* cipher;
};

const ModeVector kModeVectors[] = {
    {"F.1.1 ECB-AES128", false, "2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"F.1.3 ECB-AES192", false, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e"},
    {"F.1.5 ECB-AES256", false, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"F.2.1 CBC-AES128", true, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3 CBC-AES192", true, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"F.2.5 CBC-AES256", true, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Runs the mode over data split at 'split' bytes into two calls that share
// the chaining block; out == in when inPlace.
Bytes RunMode(const AesContext& context, bool cbc, bool decrypt, const Bytes& input, size_t split,
              bool inPlace, Bytes* ivOut = nullptr)
{
    // Each run starts from a fresh IV, which the two calls then share and CBC advances. ECB never
    // touches it.
    Bytes iv = Hex(kSp80038aIv);
    Bytes output = inPlace ? input : Bytes(input.size());
    // In place, the output starts as a copy of the input and is read back as the source, so the
    // caller's input stays intact for the next run.
    const uint8_t* source = inPlace ? output.data() : input.data();
    // With 64 bytes and a split of 16 the calls cover bytes 0 to 15 and 16 to 63. The split must
    // not exceed the input size, or the subtraction wraps around.
    const size_t parts[2][2] = {{0, split}, {split, input.size() - split}};
    for (const auto& part : parts)
    {
        const size_t offset = part[0], length = part[1];
        bool ok;
        if (!cbc)
            ok = AesEcbCrypt(context, decrypt ? kCipherDecrypt : 0, output.data() + offset, source + offset,
                             length);
        else if (decrypt)
            ok = AesCbcDecrypt(context, iv.data(), output.data() + offset, source + offset, length);
        else
            ok = AesCbcEncrypt(context, iv.data(), output.data() + offset, source + offset, length);
        // An ASSERT macro cannot be used here, as it returns without a value and this function
        // returns Bytes.
        EXPECT_TRUE(ok);
    }
    if (ivOut)
        *ivOut = iv;
    return output;
}

TEST_P(AesTest, Sp80038aVectorsWholeSplitAndInPlace)
{
    const Bytes plain = Hex(kSp80038aPlain);
    for (const auto& vector : kModeVectors)
    {
        SCOPED_TRACE(vector.source);
        const Bytes key = Hex(vector.key), cipher = Hex(vector.cipher);
        AesContext context{};
        AesSetKey(context, key.data(), key.size());
        // Splits 0 and 64 make one of the two calls empty: it must succeed and leave the chaining
        // block alone. Splits 16 and 48 carry the chain across calls of unequal length.
        for (size_t split : {size_t{0}, size_t{16}, size_t{48}, size_t{64}})
            for (bool inPlace : {false, true})
            {
                SCOPED_TRACE("split " + std::to_string(split) + (inPlace ? " in place" : ""));
                Bytes iv;
                EXPECT_EQ(RunMode(context, vector.cbc, false, plain, split, inPlace, &iv), cipher);
                if (vector.cbc)
                {
                    EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));
                }
                EXPECT_EQ(RunMode(context, vector.cbc, true, cipher, split, inPlace, &iv), plain);
                if (vector.cbc)
                {
                    // Decryption also chains on the last cipher block, not the plain one. In place
                    // that block gets overwritten, so the routine has to keep a copy before
                    // writing.
                    EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));
                }
            }
    }
}

// Random keys and lengths against OpenSSL; lengths reach past eight blocks so
// that the interleaved AES-NI loops and their tails both run.
TEST_P(AesTest, MatchesOpenSslOnRandomKeysAndLengths)
{
    auto& openssl = COpenSslCipher::Instance();
    if (!openssl.Loaded())
        GTEST_SKIP() << "libcrypto.so.3 not available";
    // A fixed seed makes a failure repeatable.
    std::mt19937 generator(0x5eed0126u + static_cast<unsigned>(GetParam()));
    const size_t keyLengths[] = {16, 24, 32};
    for (int round = 0; round < 36; ++round)
    {
        // Key size, mode and direction step at different rates, so 12 rounds cover every
        // combination and 36 cover each three times. Round 10, for example, is AES-192-CBC
        // decryption.
        const size_t keyLength = keyLengths[round % 3];
        const bool cbc = (round / 3) % 2 == 1;
        const bool decrypt = (round / 6) % 2 == 1;
        // Zero to 40 whole blocks, so up to 640 bytes, with the empty input included.
        const size_t length = 16 * (generator() % 41);
        const std::string name = "AES-" + std::to_string(keyLength * 8) + (cbc ? "-CBC" : "-ECB");
        SCOPED_TRACE(name + (decrypt ? " decrypt " : " encrypt ") + std::to_string(length));

        COpenSslCipher::Request request;
        request.name = name;
        request.encrypt = !decrypt;
        request.key = RandomBytes(generator, keyLength);
        request.iv = cbc ? RandomBytes(generator, 16) : Bytes();
        request.data = RandomBytes(generator, length);
        const auto expected = openssl.Run(request);
        ASSERT_TRUE(expected.has_value());

        AesContext context{};
        AesSetKey(context, request.key.data(), keyLength);
        Bytes output(length);
        // The CBC calls overwrite the chaining block, so they work on a copy of the request's IV.
        Bytes iv = request.iv;
        bool ok;
        if (!cbc)
            ok = AesEcbCrypt(context, decrypt ? kCipherDecrypt : 0, output.data(), request.data.data(),
                             length);
        else if (decrypt)
            ok = AesCbcDecrypt(context, iv.data(), output.data(), request.data.data(), length);
        else
            ok = AesCbcEncrypt(context, iv.data(), output.data(), request.data.data(), length);
        ASSERT_TRUE(ok);
        EXPECT_EQ(output, *expected);
        // An empty input has no last block, and end() - 16 would point before the buffer.
        if (cbc && length)
        {
            const Bytes& cipher = decrypt ? request.data : output;
            EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));
        }
    }
}

TEST_P(AesTest, BadKeyLengthLeavesNoKeyAndProducesNoCipherText)
{
    // 33 bytes, so that even the longest bad length reads within the buffer.
    const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    for (size_t length : {size_t{0}, size_t{15}, size_t{17}, size_t{20}, size_t{31}, size_t{33}})
    {
        SCOPED_TRACE(length);
        AesContext context{};
        // A good key first: a bad one must not leave it in place.
        AesSetKey(context, key.data(), 32);
        AesSetKey(context, key.data(), length);
        EXPECT_EQ(context.rounds, 0);
        // The 32-byte key had filled all 240 bytes, so zeros throughout show that the bad call
        // cleared the old schedule and did not merely reset the round count.
        EXPECT_EQ(Bytes(context.schedule, context.schedule + 240), Bytes(240, 0));

        const Bytes plain = Hex("00112233445566778899aabbccddeeff");
        uint8_t out[16];
        // The filler differs from the expected zeros, which proves that the block call writes its
        // output even without a key.
        std::memset(out, 0xA5, sizeof(out));
        AesCryptBlock(context, 0, out, plain.data());
        EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));

        // The chaining calls refuse, writing nothing.
        Bytes output(32, 0xA5), iv(16, 0x3C);
        // Two whole blocks, so the refusals below come from the missing key and not from the
        // length.
        const Bytes data(32, 0x11);
        EXPECT_FALSE(AesEcbCrypt(context, 0, output.data(), data.data(), data.size()));
        EXPECT_FALSE(AesCbcEncrypt(context, iv.data(), output.data(), data.data(), data.size()));
        EXPECT_FALSE(AesCbcDecrypt(context, iv.data(), output.data(), data.data(), data.size()));
        EXPECT_EQ(output, Bytes(32, 0xA5));
        EXPECT_EQ(iv, Bytes(16, 0x3C));
    }
}

TEST_P(AesTest, PartialBlocksAreRefusedUntouched)
{
    const Bytes key(16, 0x42);
    AesContext context{};
    AesSetKey(context, key.data(), key.size());
    // 17 and 40 hold whole blocks before the tail (40 is two blocks and 8 bytes), so the length
    // must be checked before the first block is written.
    for (size_t length : {size_t{1}, size_t{15}, size_t{17}, size_t{40}})
    {
        SCOPED_TRACE(length);
        const Bytes data(length, 0x11);
        Bytes output(length, 0xA5), iv(16, 0x3C);
        EXPECT_FALSE(AesEcbCrypt(context, 0, output.data(), data.data(), length));
        EXPECT_FALSE(AesEcbCrypt(context, kCipherDecrypt, output.data(), data.data(), length));
        EXPECT_FALSE(AesCbcEncrypt(context, iv.data(), output.data(), data.data(), length));
        EXPECT_FALSE(AesCbcDecrypt(context, iv.data(), output.data(), data.data(), length));
        EXPECT_EQ(output, Bytes(length, 0xA5));
        EXPECT_EQ(iv, Bytes(16, 0x3C));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesTest, ::testing::Values(AesPath::Hardware, AesPath::Portable), PathName);

// A plain test outside the fixture, so it runs once, on the default path. The 32-byte key gives
// the longest schedule, leaving the most key material to wipe.
TEST(AesContextTest, ScheduleWipedOnDestruction)
{
    const Bytes key(32, 0x5A);
    EXPECT_TRUE(WipedOnDestruction<AesContext>([&](AesContext& context)
                                               { AesSetKey(context, key.data(), key.size()); }));
}

} // namespace
