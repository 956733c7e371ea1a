// MD5, SHA-1 and SHA-2 primitives: the published examples of RFC 1321 and
// FIPS 180-4, and OpenSSL as the oracle for messages of many lengths fed in
// random pieces, on every SHA code path this processor can run.
#include "der/crypto/DigestBytes.h"
#include "der/crypto/DigestCpu.h"
#include "der/crypto/Md5.h"
#include "der/crypto/OpenSslOracle.h"
#include "der/crypto/Sha1.h"
#include "der/crypto/Sha256.h"
#include "der/crypto/Sha512.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace
{
using Pieces = std::vector<std::pair<const uint8_t*, size_t>>;

// Gives all algorithms one calling form, so the tests can loop over them although their contexts
// and functions have different types.
struct Algorithm
{
    const char* name; // OpenSSL's name
    std::function<Bytes(const Pieces&)> hash;
    // Hash of tail as if 2^32 bytes had been hashed before it.
    std::function<Bytes(const Bytes&)> after4GiB;
};

// The functions are template arguments, so each instantiation is a plain function that fits
// Algorithm::hash. Length sizes the output and must match what Final writes, or Final would run
// past the buffer.
template <typename Context, void (*Init)(Context&), void (*Update)(Context&, const void*, size_t),
          void (*Final)(Context&, uint8_t*), size_t Length>
Bytes HashPieces(const Pieces& pieces)
{
    Context c;
    Init(c);
    for (const auto& piece : pieces)
        Update(c, piece.first, piece.second);
    Bytes out(Length);
    Final(c, out.data());
    return out;
}

// Avoids hashing 4 GiB by moving the byte count alone. The chaining state is still that of the
// tail, so the result is not the digest of any real long message; it can be compared only with an
// oracle that shifts its count in the same way.
template <typename Context, void (*Init)(Context&), void (*Update)(Context&, const void*, size_t),
          void (*Final)(Context&, uint8_t*), size_t Length>
Bytes HashAfter4GiB(const Bytes& tail)
{
    Context c;
    Init(c);
    Update(c, tail.data(), tail.size());
    // Must come between Update and Final, so that only the padding sees it. 2^32 is a multiple of
    // the 64-byte block, so the position in the block buffer stays right. With a 3-byte tail the
    // bit length becomes 2^35 + 24, whose upper 32-bit word is 8 instead of 0.
    c.count += uint64_t(1) << 32;
    Bytes out(Length);
    Final(c, out.data());
    return out;
}

// A function used as a template argument must match the parameter's type exactly. This wrapper and
// the five below it fix the signature to a context and a uint8_t pointer, however the wrapped
// function declares its own.
void Md5FinalBytes(Md5State& c, uint8_t* out)
{
    Md5Final(c, out);
}
void Sha1FinalBytes(Sha1Context& c, uint8_t* out)
{
    Sha1Final(c, out);
}
void Sha224FinalBytes(Sha256State& c, uint8_t* out)
{
    Sha224Final(c, out);
}
void Sha256FinalBytes(Sha256State& c, uint8_t* out)
{
    Sha256Final(c, out);
}
void Sha384FinalBytes(Sha512State& c, uint8_t* out)
{
    Sha384Final(c, out);
}
void Sha512FinalBytes(Sha512State& c, uint8_t* out)
{
    Sha512Final(c, out);
}

const std::vector<Algorithm>& Algorithms()
{
    // Built on the first call and kept until the program ends, so references into it stay valid.
    // SHA-224 and SHA-384 share state and update with SHA-256 and SHA-512 and differ in init and
    // final. A nullptr entry makes an empty std::function, which throws when called, so after4GiB
    // may be used only for MD5, SHA1 and SHA256.
    static const std::vector<Algorithm> all = {
        {"MD5", HashPieces<Md5State, Md5Init, Md5Update, Md5FinalBytes, 16>,
         HashAfter4GiB<Md5State, Md5Init, Md5Update, Md5FinalBytes, 16>},
        {"SHA1", HashPieces<Sha1Context, Sha1Init, Sha1Update, Sha1FinalBytes, 20>,
         HashAfter4GiB<Sha1Context, Sha1Init, Sha1Update, Sha1FinalBytes, 20>},
        {"SHA224", HashPieces<Sha256State, Sha224Init, Sha256Update, Sha224FinalBytes, 28>, nullptr},
        {"SHA256", HashPieces<Sha256State, Sha256Init, Sha256Update, Sha256FinalBytes, 32>,
         HashAfter4GiB<Sha256State, Sha256Init, Sha256Update, Sha256FinalBytes, 32>},
        {"SHA384", HashPieces<Sha512State, Sha384Init, Sha512Update, Sha384FinalBytes, 48>, nullptr},
        {"SHA512", HashPieces<Sha512State, Sha512Init, Sha512Update, Sha512FinalBytes, 64>, nullptr},
    };
    return all;
}

// Throws on an unknown name, so a misspelt row in a table fails the test instead of being passed
// over.
const Algorithm& Find(const std::string& name)
{
    for (const auto& a : Algorithms())
        if (name == a.name)
            return a;
    throw std::runtime_error("no algorithm " + name);
}

// The message is stored once with a repeat count, which keeps long inputs short in the table:
// "1234567890" taken 8 times is the 80-byte MD5 example.
struct KnownAnswer
{
    const char* algorithm;
    std::string message;
    size_t repeat; // the message is repeated this many times
    const char* digest;
};

// 56 bytes, or 448 bits: with the 0x80 byte and the 8-byte length that makes 65, one more than a
// block, so the padding needs a second one. The 112 bytes of kFips896 do the same for 128-byte
// blocks (112 + 1 + 16 = 129). Both strings must stay above kKnownAnswers, which copies them while
// globals are initialised in file order.
const std::string kFips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kFips896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnop"
                             "qklmnopqrlmnopqrsmnopqrstnopqrstu";

const KnownAnswer kKnownAnswers[] = {
    // RFC 1321, appendix A.5.
    {"MD5", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-4 examples: one block, two blocks, one million 'a'.
    {"SHA1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1", kFips448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA224", "abc", 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"SHA224", kFips448, 1, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"SHA224", "a", 1000000, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {"SHA256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", kFips448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"SHA384", "abc", 1,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA384", kFips896, 1,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA384", "a", 1000000,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {"SHA512", "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3"
     "643ce80e2a9ac94fa54ca49f"},
    {"SHA512", kFips896, 1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329e"
     "e"
     "b6dd26545e96e55b874be909"},
    {"SHA512", "a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5"
     "c"
     "2c49aa2e4eadb217ad8cc09b"},
};

// Every SHA code path this processor runs; restores the automatic choice.
class DigestPathTest : public ::testing::TestWithParam<DigestPath>
{
protected:
    void SetUp() override
    {
        // Forcing fails when the processor lacks the instructions. A skip in SetUp keeps the test
        // body from running, so no result is credited to a path that was not used.
        if (!DigestForcePath(GetParam()))
            GTEST_SKIP() << DigestPathName(GetParam()) << " cannot run on this processor";
    }
    // The path is global state and would otherwise stay forced for the tests that follow;
    // DigestPathChoice expects the automatic choice.
    void TearDown() override { DigestAutoPath(); }
};

TEST_P(DigestPathTest, PublishedExamples)
{
    for (const auto& known : kKnownAnswers)
    {
        Bytes message;
        for (size_t i = 0; i < known.repeat; ++i)
            message.insert(message.end(), known.message.begin(), known.message.end());
        EXPECT_EQ(ToHex(Find(known.algorithm).hash({{message.data(), message.size()}})), known.digest)
            << known.algorithm << " of " << known.repeat << " x \"" << known.message << "\"";
    }
}

// Lengths around every block and padding boundary, then random lengths; each
// message fed in random pieces from a misaligned address.
TEST_P(DigestPathTest, MatchesOpenSslInPieces)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available()) << "libcrypto.so.3 could not be loaded";
    // One generator supplies the lengths, the contents and the cuts, so an added or removed draw
    // changes all the cases after it.
    std::mt19937 random(20240611);
    // 55 bytes are the most that fit in one 64-byte block with padding (55 + 1 + 8 = 64) and 56
    // need a second. For 128-byte blocks the step lies between 111 and 112 (111 + 1 + 16 = 128).
    std::vector<size_t> lengths = {0,   1,   3,   55,  56,  57,  63,  64,  65,  111,  112,  113,  119,
                                   120, 127, 128, 129, 191, 192, 255, 256, 257, 1000, 4113, 16384};
    for (int i = 0; i < 40; ++i)
        lengths.push_back(random() % 3000);
    // The 8 spare bytes cover the largest start offset, 1 + 6 = 7, even for the longest message.
    Bytes storage(16384 + 8);
    for (auto& b : storage)
        b = static_cast<uint8_t>(random());
    for (const auto& algorithm : Algorithms())
    {
        for (size_t length : lengths)
        {
            // The offset runs from 1 to 7, so the message never starts at a multiple of 8 from the
            // buffer's start.
            const uint8_t* message = storage.data() + 1 + length % 7;
            Pieces pieces;
            for (size_t done = 0; done < length;)
            {
                // Pieces are mostly 0 to 149 bytes, and about one in 200 may reach 5000 to give a
                // long run of whole blocks. A draw of 0 adds an empty piece and leaves done
                // unchanged, so the loop simply draws again.
                const size_t piece =
                    std::min<size_t>(length - done, random() % 200 == 0 ? 5000 : random() % 150);
                pieces.push_back({message + done, piece});
                done += piece;
            }
            if (random() % 4 == 0)
                pieces.push_back({message, 0}); // an empty update changes nothing
            EXPECT_EQ(ToHex(algorithm.hash(pieces)), ToHex(oracle.Digest(algorithm.name, message, length)))
                << algorithm.name << " of " << length << " bytes in " << pieces.size() << " pieces";
        }
    }
}

// The byte count is 64 bits wide: the final padding of a message longer
// than 4 GiB carries the full bit length.
TEST_P(DigestPathTest, LengthBeyond4GiB)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available());
    for (const char* name : {"MD5", "SHA1", "SHA256"})
    {
        // A tail of 3 leaves room for the padding in its block. One of 60 does not (60 + 1 + 8 =
        // 69) and spills into a second. One of 64 fills its block, so the padding gets a block to
        // itself.
        for (size_t tailLength : {size_t(3), size_t(60), size_t(64)})
        {
            const Bytes tail(tailLength, 0x5a);
            EXPECT_EQ(ToHex(Find(name).after4GiB(tail)), ToHex(oracle.DigestAfter4GiB(name, tail)))
                << name << " with a tail of " << tailLength;
        }
    }
}

// SHA-1 iterated on its own 20-byte output, as the PKCS#12 derivation runs
// it, against OpenSSL hashing each round's value anew.
TEST_P(DigestPathTest, IteratedSha1MatchesOpenSsl)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available());
    std::mt19937 random(71);
    // Zero rounds must leave the value as it was, since the expected value is then an untouched
    // copy.
    for (uint64_t rounds : {0u, 1u, 2u, 3u, 64u, 1000u})
    {
        Bytes value(20);
        for (auto& b : value)
            b = static_cast<uint8_t>(random());
        Bytes expected = value;
        for (uint64_t i = 0; i < rounds; ++i)
            expected = oracle.Digest("SHA1", expected.data(), expected.size());
        // Overwrites the value in place, which is why the expected result was computed from a copy
        // beforehand.
        Sha1Iterate(value.data(), rounds);
        EXPECT_EQ(ToHex(value), ToHex(expected)) << rounds << " rounds";
    }
}

// Two chains iterated at once, each against OpenSSL iterating it alone.
// The values lie back to back at an odd address between guard bytes: a
// swapped or mixed lane, or a write past a value, shows.
TEST_P(DigestPathTest, IteratedSha1PairMatchesOpenSsl)
{
    auto& oracle = OpenSslOracle::Get();
    ASSERT_TRUE(oracle.Available());
    std::mt19937 random(72);
    for (uint64_t rounds : {0u, 1u, 2u, 1000u})
    {
        // Byte 0 is a guard, bytes 1 to 20 hold the first value, bytes 21 to 40 the second, and
        // byte 41 is the other guard.
        Bytes storage(1 + 40 + 1);
        for (auto& b : storage)
            b = static_cast<uint8_t>(random());
        const Bytes before = storage;
        Bytes expected[2];
        for (int lane = 0; lane < 2; ++lane)
        {
            // Lane 0 copies the bytes from 1 up to 21 and lane 1 those from 21 up to 41, the end
            // being excluded.
            expected[lane].assign(storage.begin() + 1 + 20 * lane, storage.begin() + 21 + 20 * lane);
            for (uint64_t i = 0; i < rounds; ++i)
                expected[lane] = oracle.Digest("SHA1", expected[lane].data(), expected[lane].size());
        }
        Sha1IteratePair(storage.data() + 1, storage.data() + 21, rounds);
        EXPECT_EQ(ToHex(Bytes(storage.begin() + 1, storage.begin() + 21)), ToHex(expected[0]))
            << rounds << " rounds, first";
        EXPECT_EQ(ToHex(Bytes(storage.begin() + 21, storage.begin() + 41)), ToHex(expected[1]))
            << rounds << " rounds, second";
        EXPECT_EQ(storage.front(), before.front());
        EXPECT_EQ(storage.back(), before.back());
    }
}

// Lists all the paths on every processor; the ones that cannot run show up as skipped by SetUp
// instead of being absent.
INSTANTIATE_TEST_SUITE_P(Paths, DigestPathTest,
                         ::testing::Values(DigestPath::Portable, DigestPath::Ssse3, DigestPath::Avx2,
                                           DigestPath::ShaNi),
                         [](const auto& info)
                         {
                             std::string n = DigestPathName(info.param);
                             // Test names in googletest may not contain a hyphen, so it is removed
                             // from the path name.
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// The transforms of the paths agree on long runs of whole blocks, odd and
// even counts (the AVX2 path works on block pairs).
TEST(DigestTransform, PathsAgreeOnBlockRuns)
{
    std::mt19937 random(7);
    Bytes data(64 * 9);
    for (auto& b : data)
        b = static_cast<uint8_t>(random());
    for (size_t blocks = 1; blocks <= 9; ++blocks)
    {
        uint32_t sha1Reference[5], sha256Reference[8];
        Sha1Context s1;
        // Supplies only the starting state. Each path works on its own copy of it, and the
        // transforms run on bare blocks without padding, so s1 and s2 stay unchanged for the next
        // path.
        Sha1Init(s1);
        Sha256State s2;
        Sha256Init(s2);
        // Needed for every block count, because the inner loop leaves the last path it could force
        // active and the reference must come from the portable code.
        ASSERT_TRUE(DigestForcePath(DigestPath::Portable));
        std::copy(s1.state, s1.state + 5, sha1Reference);
        std::copy(s2.state, s2.state + 8, sha256Reference);
        Sha1Transform(sha1Reference, data.data(), blocks);
        Sha256Transform(sha256Reference, data.data(), blocks);
        for (DigestPath path : {DigestPath::Ssse3, DigestPath::Avx2, DigestPath::ShaNi})
        {
            // A refused path leaves the previous one active; going on would test that one again
            // under the wrong name.
            if (!DigestForcePath(path))
                continue;
            uint32_t a[5], b[8];
            std::copy(s1.state, s1.state + 5, a);
            std::copy(s2.state, s2.state + 8, b);
            Sha1Transform(a, data.data(), blocks);
            Sha256Transform(b, data.data(), blocks);
            EXPECT_TRUE(std::equal(a, a + 5, sha1Reference)) << DigestPathName(path) << " SHA-1 " << blocks;
            EXPECT_TRUE(std::equal(b, b + 8, sha256Reference))
                << DigestPathName(path) << " SHA-256 " << blocks;
        }
    }
    DigestAutoPath();
}

TEST(DigestPathChoice, ForcingAnUnavailablePathChangesNothing)
{
    const DigestPath before = DigestActivePath();
    for (DigestPath path : {DigestPath::Ssse3, DigestPath::Avx2, DigestPath::ShaNi})
    {
        // Checks only the paths this processor lacks. Where it has them all, the loop checks
        // nothing and just the two expectations after it remain.
        if (!DigestPathAvailable(path))
        {
            EXPECT_FALSE(DigestForcePath(path));
            EXPECT_EQ(DigestActivePath(), before);
        }
    }
    EXPECT_TRUE(DigestPathAvailable(DigestPath::Portable));
    // Holds only if the tests that ran before have gone back to the automatic choice, as TearDown
    // and the end of PathsAgreeOnBlockRuns do.
    EXPECT_EQ(DigestActivePath(), DigestBestPath());
}

// Swapping reverses the bytes in each whole word and leaves a shorter rest alone: 7 bytes with
// 4-byte words turn 00 01 02 03 into 03 02 01 00 and keep 04 05 06. A word of one byte changes
// nothing.
TEST(DigestBytes, SwapAndCopyWords)
{
    struct Case
    {
        size_t count, word;
        const char* expected;
    } cases[] = {
        {8, 4, "0302010007060504"}, {8, 8, "0706050403020100"}, {8, 2, "0100030205040706"},
        {7, 4, "03020100040506"},   {8, 1, "0001020304050607"},
    };
    for (const auto& c : cases)
    {
        Bytes b = FromHex("0001020304050607");
        b.resize(c.count);
        DigestSwapBytes(b.data(), c.count, c.word);
        EXPECT_EQ(ToHex(b), c.expected) << c.count << "/" << c.word;
    }
    Bytes out(8, 0xee);
    const Bytes in = FromHex("0102030405060708");
    // Copies whole 4-byte words only, so a count of 7 moves 4 bytes and the rest of the output
    // keeps its fill pattern.
    DigestCopyWords(out.data(), in.data(), 7);
    EXPECT_EQ(ToHex(out), "01020304eeeeeeee");
}
} // namespace
