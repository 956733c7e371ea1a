/*
 * Checks RC4 against published key-stream bytes, against OpenSSL on random keys and lengths, and
 * for its handling of split calls, an empty key and destruction. Each encryption advances the
 * state in the context, so every comparison starts from a newly keyed one.
 */
#include "der/crypto/Rc4.h"

#include <gtest/gtest.h>

#include "der/crypto/OpenSslCipher.h"

namespace
{

Bytes KeyStream(const Bytes& key, size_t length)
{
    Rc4Context context{};
    Rc4SetKey(context, key.data(), key.size());
    // RC4 XORs its stream into the data, so encrypting zeros in place leaves the stream itself.
    Bytes stream(length, 0);
    Rc4Crypt(context, stream.data(), stream.data(), length);
    return stream;
}

struct StreamVector
{
    const char* source;
    const char* key;
    size_t offset;
    const char* stream; // 16 key-stream bytes at offset
};

// RFC 6229 section 2.
const StreamVector kStreamVectors[] = {
    {"RFC 6229 40-bit", "0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"RFC 6229 40-bit", "0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"RFC 6229 40-bit", "0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"RFC 6229 40-bit", "0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"RFC 6229 40-bit", "0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"RFC 6229 40-bit", "0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"RFC 6229 128-bit", "0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"RFC 6229 128-bit", "0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"RFC 6229 128-bit", "0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"RFC 6229 128-bit", "0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
};

TEST(Rc4Test, Rfc6229KeyStream)
{
    for (const auto& vector : kStreamVectors)
    {
        SCOPED_TRACE(std::string(vector.source) + " offset " + std::to_string(vector.offset));
        // The stream can't be entered in the middle, so it is made from its start and only the
        // last 16 bytes are compared: offset 4096 takes 4,112 bytes.
        const Bytes stream = KeyStream(Hex(vector.key), vector.offset + 16);
        EXPECT_EQ(Bytes(stream.begin() + static_cast<long>(vector.offset), stream.end()), Hex(vector.stream));
    }
}

// The stream position carries over between calls: one call over the data
// equals any split into consecutive calls, in place or not.
TEST(Rc4Test, SplitCallsContinueTheStream)
{
    std::mt19937 generator(0x4c4u);
    const Bytes key = RandomBytes(generator, 16);
    const Bytes data = RandomBytes(generator, 300);
    Rc4Context whole{};
    Rc4SetKey(whole, key.data(), key.size());
    Bytes expected(data.size());
    Rc4Crypt(whole, expected.data(), data.data(), data.size());

    // Each split adds up to 300. The 0 checks that an empty call doesn't advance the stream, 255
    // and 1 put call boundaries just before and at the 256-byte size of the state, and 300 alone
    // compares in-place use with the separate buffers above.
    const std::vector<std::vector<size_t>> splits = {{4, 6, 290}, {0, 1, 299}, {255, 1, 44}, {300}};
    for (const auto& split : splits)
    {
        Rc4Context context{};
        Rc4SetKey(context, key.data(), key.size());
        Bytes buffer = data;
        size_t offset = 0;
        for (size_t length : split)
        {
            Rc4Crypt(context, buffer.data() + offset, buffer.data() + offset, length);
            offset += length;
        }
        EXPECT_EQ(buffer, expected);
    }
}

TEST(Rc4Test, MatchesOpenSslOnRandomKeysAndLengths)
{
    auto& openssl = COpenSslCipher::Instance();
    if (!openssl.Loaded())
        GTEST_SKIP() << "libcrypto.so.3 not available";
    // OpenSSL 3 keeps RC4 in its legacy provider, which may be absent even where libcrypto loads.
    if (!openssl.LegacyLoaded())
        GTEST_SKIP() << "OpenSSL legacy provider missing: RC4 not compared";
    std::mt19937 generator(0x4c5u);
    for (int round = 0; round < 30; ++round)
    {
        COpenSslCipher::Request request;
        request.name = "RC4";
        // Round 0 uses the longest key, 256 bytes; the others draw 1 to 256, so an empty key never
        // reaches OpenSSL and has its own test below. No direction is set, because RC4 encrypts
        // and decrypts by the same operation.
        request.key = RandomBytes(generator, round == 0 ? 256 : 1 + generator() % 256);
        request.data = RandomBytes(generator, generator() % 2000);
        SCOPED_TRACE("key " + std::to_string(request.key.size()) + " data " +
                     std::to_string(request.data.size()));
        const auto expected = openssl.Run(request);
        ASSERT_TRUE(expected.has_value());

        Rc4Context context{};
        Rc4SetKey(context, request.key.data(), request.key.size());
        Bytes output(request.data.size());
        Rc4Crypt(context, output.data(), request.data.data(), output.size());
        EXPECT_EQ(output, *expected);
    }
}

// An empty key must not divide by its length nor read it.
TEST(Rc4Test, EmptyKeyLeavesTheIdentityPermutation)
{
    Rc4Context context{};
    // Nonzero values beforehand, so that the zeros expected below must have been written by
    // Rc4SetKey.
    context.i = 7;
    context.j = 9;
    Rc4SetKey(context, nullptr, 0);
    EXPECT_EQ(context.i, 0u);
    EXPECT_EQ(context.j, 0u);
    // With no key bytes to mix in, entry n must still hold n. ASSERT stops at the first wrong
    // entry instead of reporting up to 256.
    for (unsigned n = 0; n < 256; ++n)
        ASSERT_EQ(context.state[n], n);
}

TEST(Rc4Test, StateWipedOnDestruction)
{
    const Bytes key = Hex("0102030405");
    // Setting a key fills the state first, so there is something to wipe.
    EXPECT_TRUE(WipedOnDestruction<Rc4Context>([&](Rc4Context& context)
                                               { Rc4SetKey(context, key.data(), key.size()); }));
}

} // namespace
