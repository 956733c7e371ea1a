// The DER element layer: heads, lengths, integers and child walks checked
// against OpenSSL (libcrypto's encoders and the `openssl asn1parse`
// listing), a table of malformed encodings that must fail with the right
// code, and the capacity rules of every writer.
#include "der/asn1/CDer.h"
#include "der/asn1/Der.h"
#include "der/asn1/DerTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

using namespace dertest;

namespace
{

// DER of an OCTET STRING with these contents, written by libcrypto.
Bytes OpenSslOctetString(const Bytes& contents)
{
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, contents.data(), static_cast<int>(contents.size()));
    // With a null output pointer, i2d allocates the buffer itself. The bytes are copied into the
    // vector before OPENSSL_free releases it.
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_OCTET_STRING(s, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    ASN1_OCTET_STRING_free(s);
    return der;
}

// DER of a non-negative INTEGER with this big-endian magnitude.
Bytes OpenSslInteger(const Bytes& magnitude)
{
    // The number conversion loses leading zero octets, so the result is the minimal INTEGER, with
    // a 00 in front when the top bit is set.
    BIGNUM* bn = BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr);
    ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_INTEGER(i, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    ASN1_INTEGER_free(i);
    BN_free(bn);
    return der;
}

// The same size and seed give the same bytes on every run, so a failing case can be repeated.
Bytes Pattern(size_t n, uint32_t seed)
{
    std::mt19937 generator(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = static_cast<uint8_t>(generator() >> 24);
    return b;
}

// Used by both length tables. In the table of failures expectedHeader is a filler, because the
// header length must then stay unwritten.
struct LengthCase
{
    const char* name;
    Bytes element;
    int32_t expected;        // contents length or code
    uint64_t expectedHeader; // when expected >= 0
};

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// n nested indefinite SEQUENCEs around one NULL.
Bytes NestedIndefinite(size_t n)
{
    // The result has 4n + 2 bytes: two for each head, two for the NULL and two for each end mark.
    // For n = 64 that is 258 bytes, 256 of them contents of the outermost element.
    Bytes b;
    for (size_t i = 0; i < n; ++i)
    {
        b.push_back(0x30);
        b.push_back(0x80);
    }
    b.push_back(0x05);
    b.push_back(0x00);
    for (size_t i = 0; i < n; ++i)
    {
        b.push_back(0x00);
        b.push_back(0x00);
    }
    return b;
}

} // namespace

// DerGetLength returns the contents length and gives the header length through its pointer;
// DerGetValue must agree on both. For the indefinite form the contents include the end mark: after
// 30 80, the bytes 02 01 05 00 00 count as 5.
TEST(DerLength, DecodesDefiniteAndIndefiniteForms)
{
    const std::vector<LengthCase> cases = {
        {"short form", Hex("30 03 02 01 05"), 3, 2},
        {"long form 81", Concat({Hex("30 81 80"), Bytes(128, 0x11)}), 128, 3},
        {"long form 82", Concat({Hex("04 82 01 00"), Bytes(256, 0x22)}), 256, 4},
        {"indefinite", Hex("30 80 02 01 05 00 00"), 5, 2},
        {"indefinite two children", Hex("30 80 05 00 02 01 01 00 00"), 7, 2},
        {"indefinite empty", Hex("24 80 00 00"), 2, 2},
        {"indefinite inside indefinite", Hex("30 80 30 80 05 00 00 00 00 00"), 8, 2},
        // BER length forms that are not minimal are accepted and bounded.
        {"81 below 0x80", Hex("04 81 01 AA"), 1, 3},
        {"leading zero octet", Hex("04 82 00 01 AA"), 1, 4},
        {"eight length octets", Hex("04 88 00 00 00 00 00 00 00 01 AA"), 1, 10},
        {"64 nested indefinite", NestedIndefinite(64), static_cast<int32_t>(NestedIndefinite(64).size() - 2),
         2},
    };
    for (const LengthCase& c : cases)
    {
        uint64_t header = 0;
        EXPECT_EQ(DerGetLength(c.element.data(), c.element.size(), &header), c.expected) << c.name;
        EXPECT_EQ(header, c.expectedHeader) << c.name;
        const uint8_t* contents = nullptr;
        uint64_t length = 0;
        // ASSERT, because the checks below mean nothing if the call failed and left contents null.
        ASSERT_EQ(DerGetValue(c.element.data(), c.element.size(), &contents, &length, &header), kDerOk)
            << c.name;
        // The contents pointer refers to the caller's bytes, just after the head, so it is valid
        // only as long as they are.
        EXPECT_EQ(contents, c.element.data() + c.expectedHeader) << c.name;
        EXPECT_EQ(length, static_cast<uint64_t>(c.expected)) << c.name;
    }
}

// Each entry must give the same code from DerGetLength and DerGetValue. Together with the table
// above, the nesting entries fix the limit: 64 levels are accepted and 65 are refused.
TEST(DerLength, MalformedLengthsFailWithBadLength)
{
    const std::vector<LengthCase> cases = {
        {"nothing", Bytes(), kDerBadLength, 0},
        {"tag only", Hex("30"), kDerBadLength, 0},
        {"short form beyond data", Hex("30 05 02 01"), kDerBadLength, 0},
        {"82 with fewer than 256 bytes", Concat({Hex("30 82 01 00"), Bytes(255, 0)}), kDerBadLength, 0},
        {"length octets missing", Hex("30 81"), kDerBadLength, 0},
        {"length octets cut", Hex("30 83 01 00"), kDerBadLength, 0},
        {"four length octets all ones", Hex("30 84 FF FF FF FF 00 00"), kDerBadLength, 0},
        {"nine length octets", Hex("30 89 01 00 00 00 00 00 00 00 00 00"), kDerBadLength, 0},
        {"127 length octets", Concat({Hex("30 FF"), Bytes(127, 0xFF)}), kDerBadLength, 0},
        {"indefinite without end mark", Hex("30 80 02 01 05"), kDerBadLength, 0},
        {"indefinite end mark cut", Hex("30 80 02 01 05 00"), kDerBadLength, 0},
        {"indefinite child too long", Hex("30 80 02 05 01 00 00"), kDerBadLength, 0},
        {"indefinite child without length", Hex("30 80 02"), kDerBadLength, 0},
        {"65 nested indefinite", NestedIndefinite(65), kDerBadLength, 0},
    };
    // The data pointer of an empty vector may be null, and a null pointer gives kDerBadEncoding,
    // as the last check shows. This byte lets the "nothing" case pass a real pointer with length 0
    // and reach the length check.
    const uint8_t none[1] = {0};
    for (const LengthCase& c : cases)
    {
        const uint8_t* element = c.element.empty() ? none : c.element.data();
        // An arbitrary start value that reveals any write to the header length on failure.
        uint64_t header = 12345;
        EXPECT_EQ(DerGetLength(element, c.element.size(), &header), c.expected) << c.name;
        EXPECT_EQ(header, 12345u) << c.name << ": header length written on failure";
        const uint8_t* contents = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(DerGetValue(element, c.element.size(), &contents, &length), c.expected) << c.name;
    }
    EXPECT_EQ(DerGetLength(nullptr, 10), kDerBadEncoding);
}

TEST(DerLength, HostileNestingNeitherCrashesNorRecursesWithoutBound)
{
    // 100,000 open indefinite SEQUENCEs: refused at the depth limit.
    Bytes deep;
    // The result is 200,000 bytes of heads without a single end mark. A decoder that called itself
    // for each level without a limit could exhaust the stack here.
    for (int i = 0; i < 100000; ++i)
    {
        deep.push_back(0x30);
        deep.push_back(0x80);
    }
    EXPECT_EQ(DerGetLength(deep.data(), deep.size()), kDerBadLength);
}

TEST(DerLength, LengthsBeyondThe32BitResultAreRefused)
{
    // Only the head is read, so a large claimed size with few real bytes is
    // safe to ask about: the value fits the claim but not the result type.
    const Bytes head = Hex("04 84 80 00 00 00");
    // The length octets 80 00 00 00 mean 2147483648, one more than INT32_MAX, so the value cannot
    // be returned as a non-negative int32_t. The claimed size of 2^40 makes sure that missing data
    // is not the reason for the refusal.
    EXPECT_EQ(DerGetLength(head.data(), uint64_t(1) << 40), kDerBadLength);
    const Bytes fits = Hex("04 84 7F FF FF FF");
    uint64_t header = 0;
    // 7F FF FF FF is exactly INT32_MAX, the largest contents length that can be returned. The head
    // is the tag, the 84 and four length octets, hence 6.
    EXPECT_EQ(DerGetLength(fits.data(), uint64_t(1) << 40, &header), INT32_MAX);
    EXPECT_EQ(header, 6u);
}

TEST(DerLength, InvalidLengthIsTraced)
{
    // The capture is created before the call, so that it is in place when the line is written.
    TraceCapture trace;
    const Bytes b = Hex("30 05 02 01");
    EXPECT_EQ(DerGetLength(b.data(), b.size()), kDerBadLength);
    EXPECT_TRUE(trace.Contains("Der - Invalid length encoding")) << trace.All();
}

TEST(DerHead, HeadsMatchOpenSslForEveryLengthClass)
{
    // The sizes lie on both sides of the points where the head grows: 127 needs 2 head bytes, 128
    // needs 3, 256 needs 4, 65536 needs 5 and 0x1000000 needs 6.
    for (const size_t n : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(255), size_t(256),
                           size_t(4000), size_t(65535), size_t(65536), size_t(0xFFFFFF), size_t(0x1000000)})
    {
        const Bytes contents = Pattern(n, static_cast<uint32_t>(n));
        const Bytes expected = OpenSslOctetString(contents);

        // Six spare bytes cover the largest head in the list: tag, 84 and four length octets.
        Bytes out(n + 6);
        // The length is the capacity on entry and the number of bytes written on success, so it
        // has to be set again before each writer is called.
        uint64_t length = out.size();
        ASSERT_EQ(DerEncodeValue(kDerTagOctetString, contents.data(), n, out.data(), &length), kDerOk) << n;
        ASSERT_EQ(length, expected.size()) << n;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << n;

        // The same element from contents already in the buffer.
        Bytes in(n + 6);
        // DerAddHead expects the contents at the start of the buffer and shifts them up to make
        // room for the head in front.
        std::copy(contents.begin(), contents.end(), in.begin());
        length = in.size();
        ASSERT_EQ(DerAddHead(kDerTagOctetString, n, in.data(), &length), kDerOk) << n;
        ASSERT_EQ(length, expected.size()) << n;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), in.begin())) << n;

        // Read back: contents and header length.
        const uint8_t* value = nullptr;
        uint64_t valueLength = 0, header = 0;
        ASSERT_EQ(DerGetValue(expected.data(), expected.size(), &value, &valueLength, &header), kDerOk) << n;
        EXPECT_EQ(valueLength, n);
        // What libcrypto wrote beyond the n contents bytes is the head, so this checks the header
        // length against OpenSSL too.
        EXPECT_EQ(header, expected.size() - n);
    }
}

TEST(DerHead, NestedStructureBuiltByWrappingListsLikeAsn1Parse)
{
    // SEQUENCE { INTEGER 1, SET { OCTET STRING (300 bytes) }, [0] { NULL } }
    // built the way every composite writer builds: children at the current
    // end, then wrap the run.
    Bytes buffer(1000);
    uint64_t used = 0;
    // Offers a writer all the room left and advances the end by what it wrote. An ASSERT that
    // fails in here leaves only the lambda, not the test.
    auto child = [&](const std::function<int32_t(uint8_t*, uint64_t*)>& write)
    {
        uint64_t length = buffer.size() - used;
        ASSERT_EQ(write(buffer.data() + used, &length), kDerOk);
        used += length;
    };
    child([](uint8_t* p, uint64_t* n) { return DerEncodeInteger64(0x02, 1, p, n); });
    const Bytes octets = Pattern(300, 7);
    {
        uint64_t length = buffer.size() - used;
        // Remembers where the run of children begins, because DerWrapHead needs the start of the
        // run and not its end.
        uint64_t setStart = used;
        ASSERT_EQ(
            DerEncodeValue(kDerTagOctetString, octets.data(), octets.size(), buffer.data() + used, &length),
            kDerOk);
        // On entry length is the size of the run, and on return the size of the wrapped element.
        // The OCTET STRING takes 4 + 300 = 304 bytes, and the SET head makes that 308.
        ASSERT_EQ(DerWrapHead(kDerTagSet, buffer.data() + setStart, &length, buffer.size() - setStart),
                  kDerOk);
        used += length;
    }
    {
        uint64_t length = 0;
        const uint64_t start = used;
        uint64_t nullLength = buffer.size() - used;
        ASSERT_EQ(DerEncodeValue(kDerTagNull, nullptr, 0, buffer.data() + used, &nullLength), kDerOk);
        length = nullLength;
        // 0xA0 is the context-specific class with the constructed bit and number 0, which
        // asn1parse lists as "cont [ 0 ]". The two bytes of the NULL become four.
        ASSERT_EQ(DerWrapHead(0xA0, buffer.data() + start, &length, buffer.size() - start), kDerOk);
        used += length;
    }
    // The children take 3 + 308 + 4 = 315 bytes. This call puts a 4-byte head in front of them and
    // updates used to 319.
    ASSERT_EQ(DerWrapHead(kDerTagSequence, buffer.data(), &used, buffer.size()), kDerOk);
    // The unused rest of the buffer is cut off, since asn1parse would otherwise read the zeros
    // after the SEQUENCE as further elements.
    buffer.resize(used);

    TempFolder folder;
    WriteFile(folder.File("nested.der"), buffer);
    const std::vector<ParsedElement> rows = Asn1Parse(folder.File("nested.der"));
    // ASSERT, because the loop below uses the row number to index the fixed table of six expected
    // rows.
    ASSERT_EQ(rows.size(), 6u) << ToHex(buffer);
    struct Row
    {
        uint64_t offset;
        unsigned depth;
        uint64_t header, length;
        const char* type;
    };
    // The offsets follow from the sizes: the SET starts at 4 + 3 = 7, its OCTET STRING at 7 + 4 =
    // 11, and the [0] element at 11 + 304 = 315.
    const Row expected[] = {
        {0, 0, 4, 315, "SEQUENCE"},      {4, 1, 2, 1, "INTEGER"},      {7, 1, 4, 304, "SET"},
        {11, 2, 4, 300, "OCTET STRING"}, {315, 1, 2, 2, "cont [ 0 ]"}, {317, 2, 2, 0, "NULL"},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(rows[i].offset, expected[i].offset) << i;
        EXPECT_EQ(rows[i].depth, expected[i].depth) << i;
        EXPECT_EQ(rows[i].headerLength, expected[i].header) << i;
        EXPECT_EQ(rows[i].length, expected[i].length) << i;
        EXPECT_EQ(rows[i].type, expected[i].type) << i;
    }
    EXPECT_EQ(rows[1].value, "01");
}

// The space check sizes the head by the capacity, not by the contents. Contents of 126 bytes need
// a head of only 2, but a capacity of 128 counts 3, so 126 + 3 = 129 is demanded even though the
// result is 128 bytes long.
TEST(DerHead, WrapHeadReservesTheLargestHeadOfTheCapacity)
{
    TraceCapture trace;
    Bytes buffer(200, 0xAB);
    uint64_t length = 126;
    // The capacity passed is smaller than the 200 bytes really there. The refusal therefore comes
    // from the number alone.
    EXPECT_EQ(DerWrapHead(kDerTagSequence, buffer.data(), &length, 128), kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("Der - Buffer too small: have 128, need 129")) << trace.All();
    EXPECT_EQ(buffer[0], 0xAB) << "nothing is moved on failure";
    // Set again because the length is both input and output; the second call should not depend on
    // what the first one left in it.
    length = 126;
    ASSERT_EQ(DerWrapHead(kDerTagSequence, buffer.data(), &length, 129), kDerOk);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(buffer[0], 0x30);
    EXPECT_EQ(buffer[1], 126);
    // Contents longer than the capacity itself.
    length = 300;
    // Here capacity minus length would wrap around to a huge unsigned number, so a check written
    // that way would find plenty of room. The call must refuse before moving 300 bytes in a buffer
    // of 200.
    EXPECT_EQ(DerWrapHead(kDerTagSequence, buffer.data(), &length, 200), kDerBufferTooSmall);
}

TEST(DerHead, WritersNeverPassTheirCapacity)
{
    // For every capacity up to what the element needs, each writer either
    // succeeds or reports -5, and never touches a byte past the capacity.
    const Bytes value = Pattern(130, 3);
    // The top bit of the first byte is set, so the INTEGER needs a 00 in front: five contents
    // bytes and seven in all.
    const Bytes magnitude = Hex("80 01 02 03");
    DerAlgorithm algorithm;
    std::strcpy(algorithm.oidText, "1.2.840.113549.1.1.11");
    // Gives every writer the same shape, a buffer and an in-out length. The lambdas hold
    // references to the locals above, so the table must not outlive this test.
    struct Writer
    {
        const char* name;
        std::function<int32_t(uint8_t*, uint64_t*)> write;
    };
    const std::vector<Writer> writers = {
        {"DerEncodeValue", [&](uint8_t* p, uint64_t* n)
         { return DerEncodeValue(kDerTagOctetString, value.data(), value.size(), p, n); }},
        {"DerEncodeTagged",
         [&](uint8_t* p, uint64_t* n) {
             return DerEncodeTagged(kDerTagOctetString, DerValue{value.data(), value.size()}, p, n);
         }},
        {"DerEncodeUnsignedInteger", [&](uint8_t* p, uint64_t* n)
         { return DerEncodeUnsignedInteger(kDerTagInteger, magnitude.data(), magnitude.size(), p, n); }},
        {"DerEncodeInteger64", [&](uint8_t* p, uint64_t* n)
         { return DerEncodeInteger64(kDerTagInteger, 0x8000000000000000ull, p, n); }},
        {"DerOidFromText",
         [&](uint8_t* p, uint64_t* n) { return DerOidFromText("1.2.840.113549.1.1.11", p, n); }},
        {"DerEncodeAlgorithm", [&](uint8_t* p, uint64_t* n) { return DerEncodeAlgorithm(algorithm, p, n); }},
        {"DerAddHead",
         [&](uint8_t* p, uint64_t* n)
         {
             // DerAddHead wants its contents in place first. The copy stops at the capacity, so
             // that the test itself does not overwrite the guard bytes.
             std::memcpy(p, value.data(), std::min<uint64_t>(*n, value.size()));
             return DerAddHead(kDerTagOctetString, value.size(), p, n);
         }},
    };
    for (const Writer& w : writers)
    {
        // The range goes past the 133 bytes of the longest value here, so the table covers
        // refusals as well as the first capacities that are large enough.
        for (uint64_t capacity = 0; capacity < 160; ++capacity)
        {
            // The 32 extra bytes hold a known pattern and act as a guard zone. They also keep the
            // buffer non-empty at capacity 0.
            Bytes buffer(capacity + 32, 0xCD);
            uint64_t length = capacity;
            const int32_t rc = w.write(buffer.data(), &length);
            if (rc == kDerOk)
            {
                EXPECT_LE(length, capacity) << w.name;
            }
            else
            {
                EXPECT_EQ(rc, kDerBufferTooSmall) << w.name << " capacity " << capacity;
            }
            // Checked after success and failure alike, because a writer could overrun before it
            // reports that the buffer is too small.
            for (size_t i = capacity; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], 0xCD) << w.name << " wrote past capacity " << capacity;
        }
        // With room to spare the writer succeeds.
        Bytes buffer(400);
        uint64_t length = buffer.size();
        EXPECT_EQ(w.write(buffer.data(), &length), kDerOk) << w.name;
    }
}

TEST(DerHead, TaggedValueNeedsRoomForValueAndHead)
{
    TraceCapture trace;
    const Bytes value = Pattern(10, 1);
    Bytes buffer(16);
    // Nine bytes cannot hold even the ten bytes of the value, so the first of two checks fails,
    // with its own trace line.
    uint64_t length = 9;
    EXPECT_EQ(DerEncodeTagged(0x04, DerValue{value.data(), value.size()}, buffer.data(), &length),
              kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("DER - Buffer too small, no space for value (0x4)")) << trace.All();
    // Eleven bytes hold the value but not the two head bytes with it, so the failure now comes
    // from adding the head.
    length = 11;
    EXPECT_EQ(DerEncodeTagged(0x04, DerValue{value.data(), value.size()}, buffer.data(), &length),
              kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("DER - Failed to encode head (0x4)")) << trace.All();
    // 2 + 10 = 12 is the exact size, and it must be enough.
    length = 12;
    ASSERT_EQ(DerEncodeTagged(0x04, DerValue{value.data(), value.size()}, buffer.data(), &length), kDerOk);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), OpenSslOctetString(value));
    // DerAddHead's exact rule: contents plus the head they need.
    Bytes in(200);
    // Contents of 127 bytes need a head of 2, so 129 is enough; 128 need a head of 3, so 130 fails
    // and 131 succeeds. DerWrapHead, in contrast, sizes the head it reserves by the capacity.
    length = 129;
    EXPECT_EQ(DerAddHead(0x04, 127, in.data(), &length), kDerOk);
    length = 130;
    EXPECT_EQ(DerAddHead(0x04, 128, in.data(), &length), kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("DER - Buffer too small, failed to add tag length for value (0x4)"));
    length = 131;
    EXPECT_EQ(DerAddHead(0x04, 128, in.data(), &length), kDerOk);
}

TEST(DerInteger, Integer64MatchesOpenSsl)
{
    // The values sit around the points where the sign bit matters: 0x7F fits one octet, while 0x80
    // needs a 00 in front and becomes 02 02 00 80. UINT64_MAX takes nine contents octets, eleven
    // bytes in all, which fits the buffer of 16.
    for (const uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(0x7F), uint64_t(0x80), uint64_t(0xFF),
                             uint64_t(0x100), uint64_t(0x7FFF), uint64_t(0x8000), uint64_t(0xFFFFFFFF),
                             uint64_t(0x123456789A), uint64_t(0x8000000000000000ull), UINT64_MAX})
    {
        ASN1_INTEGER* i = ASN1_INTEGER_new();
        ASN1_INTEGER_set_uint64(i, v);
        unsigned char* der = nullptr;
        const int n = i2d_ASN1_INTEGER(i, &der);
        const Bytes expected(der, der + n);
        OPENSSL_free(der);
        ASN1_INTEGER_free(i);

        Bytes out(16);
        uint64_t length = out.size();
        ASSERT_EQ(DerEncodeInteger64(kDerTagInteger, v, out.data(), &length), kDerOk);
        out.resize(length);
        EXPECT_EQ(ToHex(out), ToHex(expected)) << v;
    }
}

TEST(DerInteger, UnsignedMagnitudesMatchOpenSsl)
{
    std::mt19937 generator(11);
    for (int round = 0; round < 200; ++round)
    {
        // Sizes from 1 to 300 reach all three head sizes: 2, 3 and 4 bytes.
        const size_t n = 1 + generator() % 300;
        Bytes magnitude = Pattern(n, static_cast<uint32_t>(round));
        if (magnitude[0] == 0)
            magnitude[0] = 1; // OpenSSL writes minimal integers; ours keeps zeros
        // Odd rounds set the top bit, so at least half of the rounds need the extra 00 that keeps
        // the number non-negative.
        if (round % 2)
            magnitude[0] |= 0x80;
        const Bytes expected = OpenSslInteger(magnitude);
        // Eight spare bytes are more than enough: at most four for the head and one for the
        // leading 00.
        Bytes out(n + 8);
        uint64_t length = out.size();
        ASSERT_EQ(DerEncodeUnsignedInteger(kDerTagInteger, magnitude.data(), n, out.data(), &length), kDerOk);
        out.resize(length);
        ASSERT_EQ(out, expected) << round;
    }
    // Leading zeros are kept, and an empty magnitude gives empty contents.
    const Bytes zeros = Hex("00 00 05");
    Bytes out(8);
    uint64_t length = out.size();
    ASSERT_EQ(DerEncodeUnsignedInteger(kDerTagInteger, zeros.data(), zeros.size(), out.data(), &length),
              kDerOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Hex("02 03 00 00 05"));
    length = out.size();
    // A null pointer is allowed when the length is 0.
    ASSERT_EQ(DerEncodeUnsignedInteger(kDerTagInteger, nullptr, 0, out.data(), &length), kDerOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Hex("02 00"));
}

// With a tag, the input is one whole element whose length byte must match the rest exactly, so 02
// 01 05 06 is refused. With tag 0 the bytes are bare contents. Up to four contents bytes are read
// as an unsigned big-endian number, so FF is 255 and not -1.
TEST(DerInteger, SmallIntegers)
{
    TraceCapture trace;
    struct Case
    {
        const char* name;
        Bytes bytes;
        uint8_t tag;
        int32_t rc;
        uint64_t value;
    };
    const std::vector<Case> cases = {
        {"one byte", Hex("02 01 FF"), 0x02, kDerOk, 255},
        {"four bytes", Hex("02 04 01 02 03 04"), 0x02, kDerOk, 0x01020304},
        {"other tag", Hex("80 02 01 00"), 0x80, kDerOk, 256},
        {"bare contents", Hex("12 34"), 0, kDerOk, 0x1234},
        {"too big", Hex("02 05 01 02 03 04 05"), 0x02, kDerBadLength, 0},
        {"bare too big", Hex("01 02 03 04 05"), 0, kDerBadLength, 0},
        {"wrong tag", Hex("04 01 05"), 0x02, kDerBadEncoding, 0},
        {"length byte short of the data", Hex("02 01 05 06"), 0x02, kDerBadLength, 0},
        {"length byte beyond the data", Hex("02 03 05"), 0x02, kDerBadLength, 0},
        {"long form", Hex("02 81 01 05"), 0x02, kDerBadLength, 0},
        {"tag alone", Hex("02"), 0x02, kDerBadLength, 0},
    };
    for (const Case& c : cases)
    {
        // A new object for each case, so that present cannot be left over from an earlier success.
        DerInteger value;
        EXPECT_EQ(DerGetSmallInteger(c.bytes.data(), c.bytes.size(), &value, c.tag), c.rc) << c.name;
        if (c.rc == kDerOk)
        {
            EXPECT_EQ(value.value, c.value) << c.name;
            EXPECT_EQ(value.present, 1u) << c.name;
        }
        else
        {
            EXPECT_EQ(value.present, 0u) << c.name;
        }
    }
    // Checked once after the loop, since the capture has been collecting through all the cases;
    // the two "too big" entries give reason for this line.
    EXPECT_TRUE(trace.Contains("Der - Integer too big"));
}

TEST(DerWalk, SkipHeadWalksChildrenAsAsn1ParseListsThem)
{
    TempFolder folder;
    const std::string config = folder.File("gen.cnf");
    std::string octets = ToHex(Pattern(300, 5));
    // ToHex puts a space between bytes; the configuration gets the digits as one unbroken run.
    octets.erase(std::remove(octets.begin(), octets.end(), ' '), octets.end());
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before openssl reads it.
    std::ofstream(config) << "asn1 = SEQUENCE:top\n[top]\n"
                             "a = INTEGER:0x1234\n"
                             "b = FORMAT:HEX,OCTETSTRING:"
                          << octets
                          << "\nc = UTF8String:hello\nd = SET:inner\ne = EXPLICIT:0,INTEGER:-5\nf = NULL\n"
                             "[inner]\nx = BOOLEAN:TRUE\ny = OID:2.5.4.3\n";
    const std::string file = folder.File("gen.der");
    // OpenSSL builds the DER from the configuration and also lists it below, so both the bytes and
    // the expected offsets come from outside the code under test.
    MustRun("openssl asn1parse -genconf '" + config + "' -out '" + file + "' -noout");
    const Bytes der = ReadFile(file);
    const std::vector<ParsedElement> rows = Asn1Parse(file);
    ASSERT_FALSE(rows.empty());

    // Top element.
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0, header = 0;
    ASSERT_EQ(DerGetValue(der.data(), der.size(), &contents, &contentsLength, &header), kDerOk);
    EXPECT_EQ(header, rows[0].headerLength);
    EXPECT_EQ(contentsLength, rows[0].length);

    // Children at depth 1, walked with DerSkipHead and with DerGetLength.
    std::vector<ParsedElement> children;
    for (const ParsedElement& row : rows)
        if (row.depth == 1)
            children.push_back(row);
    ASSERT_EQ(children.size(), 6u);
    // p and remaining describe the part of the contents not yet walked. DerSkipHead takes the
    // whole child off remaining, and p moves past the child at the end of the loop, so the two
    // stay in step.
    const uint8_t* p = contents;
    uint64_t remaining = contentsLength;
    for (const ParsedElement& child : children)
    {
        // asn1parse counts offsets from the start of the file, so p is measured from the start of
        // der and not from contents.
        EXPECT_EQ(static_cast<uint64_t>(p - der.data()), child.offset) << child.type;
        uint64_t childHeader = 0;
        // Asked before DerSkipHead, which lowers remaining; afterwards the count would no longer
        // belong to p.
        EXPECT_EQ(DerGetLength(p, remaining, &childHeader), static_cast<int32_t>(child.length)) << child.type;
        EXPECT_EQ(childHeader, child.headerLength) << child.type;
        uint64_t length = 0;
        const uint8_t* value = DerSkipHead(p, &remaining, &length);
        if (child.length == 0 && remaining < 3)
        {
            // The final NULL: DerSkipHead wants three bytes.
            EXPECT_EQ(value, nullptr);
            break;
        }
        ASSERT_NE(value, nullptr) << child.type;
        EXPECT_EQ(value, p + child.headerLength) << child.type;
        EXPECT_EQ(length, child.length) << child.type;
        p = value + length;
    }
}

TEST(DerWalk, SkipHeadBoundaries)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool found;
        uint64_t offset, length, remaining;
    };
    // On success remaining drops by head and contents together: 04 02 AA BB 01 starts with 5 and
    // leaves 1. For the indefinite form just the head is skipped and the length is 0, so 30 80 05
    // 00 00 00 leaves 4 and the returned pointer stands at the first child.
    const std::vector<Case> cases = {
        {"two-byte element", Hex("05 00"), false, 0, 0, 2},
        {"element and one more byte", Hex("04 02 AA BB 01"), true, 2, 2, 1},
        {"exact fit", Hex("04 01 AA"), true, 2, 1, 0},
        {"long form", Concat({Hex("04 81 81"), Bytes(129, 1)}), true, 3, 129, 0},
        {"contents beyond data", Hex("04 05 AA BB"), false, 0, 0, 4},
        {"length octets beyond data", Hex("04 84 00 00"), false, 0, 0, 4},
        {"huge long form", Hex("04 88 FF FF FF FF FF FF FF FF 00"), false, 0, 0, 11},
        {"indefinite", Hex("30 80 05 00 00 00"), true, 2, 0, 4},
    };
    for (const Case& c : cases)
    {
        uint64_t remaining = c.bytes.size();
        uint64_t length = 99;
        const uint8_t* value = DerSkipHead(c.bytes.data(), &remaining, &length);
        if (!c.found)
        {
            EXPECT_EQ(value, nullptr) << c.name;
            // A caller can still rely on its count after a failure, because the count still
            // describes the unread bytes.
            EXPECT_EQ(remaining, c.remaining) << c.name << ": remaining changed on failure";
            continue;
        }
        ASSERT_NE(value, nullptr) << c.name;
        EXPECT_EQ(value, c.bytes.data() + c.offset) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(remaining, c.remaining) << c.name;
    }
}

TEST(DerWalk, TaggedValues)
{
    DerValue value;
    const Bytes good = Hex("04 02 AA BB");
    ASSERT_EQ(DerGetTaggedValue(good.data(), good.size(), &value, 0x04), kDerOk);
    // The value refers to the input bytes and owns nothing, so good must stay alive while value is
    // used.
    EXPECT_EQ(value.data, good.data() + 2);
    EXPECT_EQ(value.length, 2u);
    EXPECT_EQ(DerGetTaggedValue(good.data(), good.size(), &value, 0x03), kDerBadEncoding);
    // An empty element at the end of the data is an empty value.
    const Bytes empty = Hex("05 00");
    // DerSkipHead refuses a two-byte element such as this one, so DerGetTaggedValue has to accept
    // it as a case of its own.
    ASSERT_EQ(DerGetTaggedValue(empty.data(), empty.size(), &value, 0x05), kDerOk);
    EXPECT_TRUE(value.Empty());
    // Contents that do not fit are an error, not an empty value.
    const Bytes cut = Hex("04 05 AA BB");
    EXPECT_EQ(DerGetTaggedValue(cut.data(), cut.size(), &value, 0x04), kDerBadLength);
    // A length of 0 leaves not even a tag to compare, and the answer is kDerBadLength rather than
    // kDerBadEncoding.
    EXPECT_EQ(DerGetTaggedValue(cut.data(), 0, &value, 0x04), kDerBadLength);
}

// The contents of the leading OCTET STRINGs are appended one after another until another element
// or the end. If the very first element is something else, the input comes back unchanged, as 30
// 00 does.
TEST(DerOctets, JoinsSegmentsOfAConstructedOctetString)
{
    struct Case
    {
        const char* name;
        Bytes input;
        int32_t rc;
        Bytes output;
    };
    const std::vector<Case> cases = {
        {"two segments", Hex("04 02 AA BB 04 01 CC"), kDerOk, Hex("AA BB CC")},
        {"not an octet string", Hex("30 00"), kDerOk, Hex("30 00")},
        {"one primitive", Hex("04 03 01 02 03"), kDerOk, Hex("01 02 03")},
        {"empty segments", Hex("04 00 04 01 DD 04 00"), kDerOk, Hex("DD")},
        {"stops at another element", Hex("04 01 AA 30 00 04 01 BB"), kDerOk, Hex("AA")},
        {"segment too long", Hex("04 01 AA 04 05 BB"), kDerBadLength, Bytes()},
        {"segment head cut", Hex("04 01 AA 04"), kDerBadLength, Bytes()},
    };
    for (const Case& c : cases)
    {
        // An output as large as the input is enough, because joining drops heads and adds nothing.
        Bytes out(c.input.size());
        uint64_t length = out.size();
        ASSERT_EQ(DerJoinOctetStrings(c.input.data(), c.input.size(), out.data(), &length), c.rc) << c.name;
        // After a failure the output is not compared; only the code counts.
        if (c.rc == kDerOk)
        {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.output) << c.name;
        }
    }
    // Joined in place.
    Bytes inPlace = Hex("04 02 AA BB 04 03 CC DD EE");
    uint64_t length = inPlace.size();
    // Source and destination are the same buffer. This can work because each segment moves towards
    // the front by the size of the heads dropped so far, so writing stays behind reading.
    ASSERT_EQ(DerJoinOctetStrings(inPlace.data(), inPlace.size(), inPlace.data(), &length), kDerOk);
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + length), Hex("AA BB CC DD EE"));
    // The capacity must hold the whole input.
    const Bytes input = Hex("04 02 AA BB");
    Bytes out(8);
    // Three bytes would hold the joined result AA BB, but the input is four bytes long and the
    // capacity is measured against that.
    length = 3;
    EXPECT_EQ(DerJoinOctetStrings(input.data(), input.size(), out.data(), &length), kDerBufferTooSmall);
}

TEST(CDerBase, KeepsItsOwnCopiesAndEncodesNothing)
{
    CDer der;
    // A non-null value that is never dereferenced. It shows that GetEncoding itself sets the
    // pointer to null when nothing is held.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    uint64_t length = 7;
    EXPECT_EQ(der.GetEncoding(&data, &length), kDerOk);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    // Held by pointer so that the test can destroy the source while the coder lives on.
    auto input = std::make_unique<Bytes>(Hex("30 03 02 01 05"));
    ASSERT_EQ(der.Decode(input->data(), input->size()), kDerOk);
    const Bytes copy = *input;
    // The bytes are overwritten before they are freed, so a coder that had kept the caller's
    // pointer would not return the expected contents.
    std::fill(input->begin(), input->end(), 0);
    input.reset(); // the caller's bytes are gone
    ASSERT_EQ(der.GetEncoding(&data, &length), kDerOk);
    ASSERT_EQ(length, copy.size());
    EXPECT_EQ(Bytes(data, data + length), copy);

    // Decoding the coder's own copy again is safe.
    ASSERT_EQ(der.Decode(data, length), kDerOk);
    // The pointer is fetched again, because Decode may have replaced the storage that data
    // referred to.
    ASSERT_EQ(der.GetEncoding(&data, &length), kDerOk);
    EXPECT_EQ(Bytes(data, data + length), copy);

    Bytes out(16);
    uint64_t outLength = out.size();
    // The base class has no encoder of its own, so this fails even though decoded bytes are held
    // and the buffer is large enough.
    EXPECT_EQ(der.Encode(out.data(), &outLength), kDerNotImplemented);
    EXPECT_EQ(der.Clear(), kDerOk);
    // After Clear the coder answers like a new one: success with a null pointer and length 0.
    ASSERT_EQ(der.GetEncoding(&data, &length), kDerOk);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(der.Decode(nullptr, 3), kDerBadEncoding);
}
