// Compression of card objects, with zlib itself and the gzip program as the
// oracles of the formats.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardSettings.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A card object that compresses well: a certificate-like text.
Bytes Compressible(size_t size)
{
    Bytes data(size);
    const std::string text = "CN=Test User, O=Example, C=FI; serialNumber=";
    // The text repeats, but each stretch of 997 bytes is shifted by one more, so the data is not
    // purely periodic: 3000 bytes hold the shifts 0 to 3. The result depends on the size alone,
    // which lets tests call it again for the expected value.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(text[i % text.size()] + (i / 997));
    return data;
}

Bytes Random(size_t size)
{
    // The fixed seed gives the same bytes on every run, so a test that relies on them not
    // shrinking cannot fail by chance.
    std::mt19937 generator(7);
    Bytes data(size);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(generator());
    return data;
}

Bytes ZlibCompress(const Bytes& data, int level)
{
    // compressBound gives the worst-case size, so the buffer is large enough for any input.
    // compress2 then replaces the length with the real size, and the vector is cut to it.
    uLongf length = compressBound(data.size());
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, data.data(), data.size(), level), Z_OK);
    out.resize(length);
    return out;
}

Bytes ZlibUncompress(const uint8_t* data, size_t size, size_t expected)
{
    // The length is the limit on entry and the inflated size on return, so a stream that yields
    // more than expected fails with an error instead of passing. The spare byte in the buffer is
    // not offered to zlib.
    uLongf length = expected;
    Bytes out(expected + 1);
    EXPECT_EQ(uncompress(out.data(), &length, data, size), Z_OK);
    out.resize(length);
    return out;
}

class CardCompression : public ::testing::Test
{
protected:
    // The setting is process-wide, so it is put back on both sides of a test that turns it on.
    void SetUp() override { CardGlobalSettings().uncompressOnly.store(false); }
    void TearDown() override { CardGlobalSettings().uncompressOnly.store(false); }

    std::filesystem::path Scratch(const std::string& name)
    {
        // The process number in the folder name keeps test runs that go on at the same time apart.
        // Asking again for a folder that exists is harmless, so each call may create it.
        const auto folder =
            std::filesystem::path(::testing::TempDir()) / ("uvn_cardgz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder / name;
    }
    static void WriteFile(const std::filesystem::path& path, const Bytes& data)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    static Bytes ReadFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(CardCompression, MarkerFormWithLengthRoundTripsThroughZlib)
{
    // The smallest and the largest size that are compressed, and one between. 0xFFFF is also the
    // largest value that fits the two length bytes after the marker.
    for (size_t size : {size_t{256}, size_t{3000}, size_t{0xFFFF}})
    {
        // Compression works on memory alone, so the card needs no reader.
        CCard card(nullptr);
        const Bytes original = Compressible(size);
        Bytes buffer = original;
        // Data is compressed in place: the length goes in as the original size and comes out as
        // the size of the image, while the vector keeps its full size and so has room to inflate
        // again.
        uint64_t length = buffer.size();
        ASSERT_TRUE(card.CompressData(buffer.data(), &length, CARD_COMPRESS_ZLIB)) << size;
        ASSERT_LT(length, size);
        EXPECT_EQ(buffer[0], 0x01);
        EXPECT_EQ(buffer[1], 0x00);
        // The original size is stored low byte first: 3000 is 0x0BB8 and appears as B8 0B. The
        // zlib stream starts after these four bytes.
        EXPECT_EQ(buffer[2] | buffer[3] << 8, static_cast<int>(size));
        EXPECT_EQ(ZlibUncompress(buffer.data() + 4, length - 4, size), original) << "zlib reads the stream";
        EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.begin() + static_cast<long>(length)),
                  ZlibCompress(original, 9))
            << "the stream is compress2 at level 9";

        ASSERT_TRUE(card.UncompressData(buffer.data(), &length, buffer.size()));
        EXPECT_EQ(length, size);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)), original);
    }
}

TEST_F(CardCompression, OnlyObjectsOf256To0xFFFFBytesAreCompressed)
{
    CCard card(nullptr);
    // The sizes just outside the range at either end. A refusal must leave both the length and the
    // bytes alone, since the caller then goes on with the data as it is.
    for (size_t size : {size_t{255}, size_t{0x10000}})
    {
        Bytes buffer = Compressible(size);
        uint64_t length = size;
        EXPECT_FALSE(card.CompressData(buffer.data(), &length, CARD_COMPRESS_ZLIB)) << size;
        EXPECT_FALSE(card.CompressData(buffer.data(), &length, CARD_COMPRESS_GZIP)) << size;
        EXPECT_EQ(length, size);
        EXPECT_EQ(buffer, Compressible(size));
    }
    // Data that does not shrink by 4 bytes, and an unknown mode, stay as
    // they are.
    const Bytes noise = Random(1000);
    for (int mode : {CARD_COMPRESS_ZLIB, CARD_COMPRESS_GZIP, 2})
    {
        Bytes buffer = noise;
        uint64_t length = buffer.size();
        EXPECT_FALSE(card.CompressData(buffer.data(), &length, mode)) << mode;
        EXPECT_EQ(length, noise.size());
        EXPECT_EQ(buffer, noise);
    }
    // Uncompress-only: nothing is written compressed, but objects are read.
    CardGlobalSettings().uncompressOnly.store(true);
    CCard readOnly(nullptr);
    Bytes buffer = Compressible(1000);
    uint64_t length = buffer.size();
    EXPECT_FALSE(readOnly.CompressData(buffer.data(), &length, CARD_COMPRESS_ZLIB));
    Bytes stream = ZlibCompress(Compressible(1000), 6);
    // The length is taken before the vector grows to 1000 bytes, because the call needs the size
    // of the stream and, separately, the room to inflate it into.
    uint64_t streamLength = stream.size();
    stream.resize(1000);
    EXPECT_TRUE(readOnly.UncompressData(stream.data(), &streamLength, stream.size()));
    EXPECT_EQ(stream, Compressible(1000));
}

TEST_F(CardCompression, ActivIdentityCardsUseTheMarkerWithoutLength)
{
    CCard card(nullptr);
    // The card type selects the form of the image: the marker 01 alone, with the zlib stream at
    // offset 1 and no stored size.
    card.typeCode = CARD_TYPE_ACTIVID;
    const Bytes original = Compressible(2000);
    Bytes buffer = original;
    uint64_t length = buffer.size();
    ASSERT_TRUE(card.CompressData(buffer.data(), &length, CARD_COMPRESS_ZLIB));
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(ZlibUncompress(buffer.data() + 1, length - 1, original.size()), original);
    ASSERT_TRUE(card.UncompressData(buffer.data(), &length, buffer.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)), original);

    // A marker followed by a byte other than 00 is no compressed object on
    // other cards.
    CCard other(nullptr);
    // Six bytes, so the refusal cannot come from the rule that four bytes or fewer are no
    // compressed object; the 05 after the marker decides.
    Bytes data = {0x01, 0x05, 0x78, 0x9C, 0x00, 0x00};
    uint64_t dataLength = data.size();
    EXPECT_FALSE(other.UncompressData(data.data(), &dataLength, 100));
    EXPECT_EQ(dataLength, 6u);
    EXPECT_EQ(data, (Bytes{0x01, 0x05, 0x78, 0x9C, 0x00, 0x00}));
}

TEST_F(CardCompression, BareZlibStreamsOfEveryHeaderAreInflated)
{
    const Bytes original = Compressible(5000);
    // One level for each of the three accepted headers. The second header byte depends on the
    // level, and it is how a bare stream is recognised, there being no marker in front.
    for (int level : {3, 6, 9}) // headers 78 5E, 78 9C, 78 DA
    {
        CCard card(nullptr);
        const Bytes stream = ZlibCompress(original, level);
        Bytes buffer = stream;
        buffer.resize(original.size());
        uint64_t length = stream.size();
        ASSERT_TRUE(card.UncompressData(buffer.data(), &length, buffer.size())) << level;
        EXPECT_EQ(length, original.size());
        EXPECT_EQ(buffer, original);
    }
    // Level 1 writes 78 01, which card objects never hold.
    CCard card(nullptr);
    Bytes fast = ZlibCompress(original, 1);
    uint64_t length = fast.size();
    EXPECT_FALSE(card.UncompressData(fast.data(), &length, 10000));
}

TEST_F(CardCompression, GzipImagesAreMadeAndReadInMemoryAndMatchTheGzipProgram)
{
    const Bytes original = Compressible(4000);
    CCard card(nullptr);
    Bytes buffer = original;
    uint64_t length = buffer.size();
    ASSERT_TRUE(card.CompressData(buffer.data(), &length, CARD_COMPRESS_GZIP));
    EXPECT_EQ(buffer[0], 0x1F);
    EXPECT_EQ(buffer[1], 0x8B);
    // A copy of the image alone, without the unused rest of the vector. The buffer itself stays
    // compressed until the last step of the test.
    const Bytes image(buffer.begin(), buffer.begin() + static_cast<long>(length));

    // The gzip program reads our image ...
    const auto ours = Scratch("ours.gz");
    WriteFile(ours, image);
    const auto inflated = Scratch("ours.out");
    // The gzip program has to be installed; the shell returns 0 only if it accepted the image, its
    // checksum included.
    ASSERT_EQ(std::system(("gzip -dc '" + ours.string() + "' > '" + inflated.string() + "'").c_str()), 0);
    EXPECT_EQ(ReadFile(inflated), original);

    // ... and we read the program's.
    const auto plain = Scratch("theirs");
    WriteFile(plain, original);
    // With -n no file name or time is stored, and -f overwrites without asking. The program
    // replaces the plain file by one with .gz added, which is the one read back.
    ASSERT_EQ(std::system(("gzip -9nf '" + plain.string() + "'").c_str()), 0);
    Bytes theirs = ReadFile(plain.string() + ".gz");
    // A file that could not be opened reads as empty, so this also stops the test when the program
    // left no output.
    ASSERT_GT(theirs.size(), 4u);
    uint64_t theirLength = theirs.size();
    theirs.resize(original.size());
    ASSERT_TRUE(card.UncompressData(theirs.data(), &theirLength, theirs.size()));
    EXPECT_EQ(theirLength, original.size());
    EXPECT_EQ(theirs, original);

    ASSERT_TRUE(card.UncompressData(buffer.data(), &length, buffer.size()));
    EXPECT_EQ(buffer, original);
    std::filesystem::remove_all(ours.parent_path());
}

TEST_F(CardCompression, InflatedSizeIsBoundedByTheCapacityInEveryForm)
{
    const Bytes original = Compressible(3000);
    struct Form
    {
        const char* name;
        uint32_t type;
        int mode;
    };
    // Each form's image, then inflated into one byte less than it needs.
    for (const Form& form : {Form{"marker with length", CARD_TYPE_PLAIN, CARD_COMPRESS_ZLIB},
                             Form{"marker without length", CARD_TYPE_ACTIVID, CARD_COMPRESS_ZLIB},
                             Form{"gzip", CARD_TYPE_PLAIN, CARD_COMPRESS_GZIP}})
    {
        CCard card(nullptr);
        // The type is set before compressing, since it decides which marker form the zlib mode
        // writes.
        card.typeCode = form.type;
        Bytes buffer = original;
        uint64_t length = buffer.size();
        ASSERT_TRUE(card.CompressData(buffer.data(), &length, form.mode)) << form.name;
        const Bytes image(buffer.begin(), buffer.begin() + static_cast<long>(length));
        // Each attempt gets its own copy of the length, because the call may change it. The second
        // attempt uses the same buffer, so it succeeds only if the refused one left the image
        // whole.
        uint64_t tooSmall = length;
        EXPECT_FALSE(card.UncompressData(buffer.data(), &tooSmall, original.size() - 1)) << form.name;
        EXPECT_EQ(tooSmall, image.size()) << form.name;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()))
            << form.name << ": left as it was";
        uint64_t exact = length;
        EXPECT_TRUE(card.UncompressData(buffer.data(), &exact, original.size())) << form.name;
        EXPECT_EQ(exact, original.size());
    }
    CCard card(nullptr);
    Bytes stream = ZlibCompress(original, 9);
    uint64_t length = stream.size();
    stream.resize(original.size());
    EXPECT_FALSE(card.UncompressData(stream.data(), &length, original.size() - 1)) << "bare zlib";

    // A stored length above the capacity is refused before inflating; a
    // stream longer than its stored length is refused too.
    Bytes marked = {0x01, 0x00, 0xB8, 0x0B};
    const Bytes body = ZlibCompress(original, 9);
    marked.insert(marked.end(), body.begin(), body.end());
    Bytes copy = marked;
    uint64_t markedLength = copy.size();
    copy.resize(4000);
    EXPECT_FALSE(card.UncompressData(copy.data(), &markedLength, 2999));
    copy = marked;
    copy[2] = 0xB7; // 2999: the stream holds one byte more
    markedLength = copy.size();
    // With room for 4000 bytes the capacity is no obstacle, so the refusal can come only from the
    // stored length.
    copy.resize(4000);
    EXPECT_FALSE(card.UncompressData(copy.data(), &markedLength, 4000));

    // Four bytes or fewer, and a broken stream, are no compressed object.
    Bytes small = {0x78, 0x9C, 0x03, 0x00};
    uint64_t smallLength = small.size();
    EXPECT_FALSE(card.UncompressData(small.data(), &smallLength, 100));
    Bytes broken = ZlibCompress(original, 9);
    // Flipping a byte in the middle leaves the header intact, so the stream is recognised and
    // fails only while being inflated. The input must still be unchanged afterwards, which means
    // that a partial result may not be written over it.
    broken[broken.size() / 2] ^= 0xFF;
    uint64_t brokenLength = broken.size();
    const Bytes brokenCopy = broken;
    broken.resize(4000);
    EXPECT_FALSE(card.UncompressData(broken.data(), &brokenLength, 4000));
    EXPECT_TRUE(std::equal(brokenCopy.begin(), brokenCopy.end(), broken.begin()));
}

} // namespace
