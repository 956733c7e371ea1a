// Object identifiers, algorithm identifiers and attribute short names:
// dotted text and DER both ways against libcrypto's OBJ_txt2obj /
// OBJ_obj2txt and `openssl asn1parse`, plus the malformed forms that must
// be refused.
#include "der/asn1/Der.h"
#include "der/asn1/DerTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <random>

using namespace dertest;

namespace
{

// OpenSSL's DER of a dotted OID.
Bytes OpenSslOid(const std::string& text)
{
    // The final 1 restricts parsing to dotted numbers, so a registered name is not looked up. Text
    // that OpenSSL cannot parse gives an empty result, which lets a caller tell a refused text
    // from an encoded one.
    ASN1_OBJECT* object = OBJ_txt2obj(text.c_str(), 1);
    if (!object)
        return Bytes();
    // A null output pointer makes i2d_ASN1_OBJECT allocate the buffer itself. That memory belongs
    // to the caller and has to go back through OPENSSL_free once it is copied.
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_OBJECT(object, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    ASN1_OBJECT_free(object);
    return der;
}

// OpenSSL's dotted text of an OID element.
std::string OpenSslOidText(const Bytes& der)
{
    // d2i_ASN1_OBJECT advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = der.data();
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    if (!object)
        return "<refused>";
    char text[256];
    // The final 1 forces dotted numbers. Without it a registered OID would come out as its name
    // and would not match the texts used here.
    OBJ_obj2txt(text, sizeof(text), object, 1);
    ASN1_OBJECT_free(object);
    return text;
}

// Encodes with the code under test. The length argument goes in as the buffer's capacity and comes
// back as the number of bytes written, hence the final resize. Refused texts also pass through
// here, because DerOidFromText reports kDerOk for them and writes an empty element, 06 00.
Bytes OursFromText(const std::string& text)
{
    Bytes out(160);
    uint64_t length = out.size();
    EXPECT_EQ(DerOidFromText(text.c_str(), out.data(), &length), kDerOk) << text;
    out.resize(length);
    return out;
}

std::string OursToText(const Bytes& der)
{
    // The buffer starts with a recognisable text, so a call that reports success without writing
    // shows up as "unchanged" in the comparison.
    char text[256] = "unchanged";
    EXPECT_EQ(DerOidToText(der.data(), der.size(), text, sizeof(text)), kDerOk) << ToHex(der);
    return text;
}

// Random dotted OIDs with arcs of every size up to 32 bits.
std::vector<std::string> RandomOids(size_t count, uint32_t seed)
{
    // mt19937 gives the same sequence for the same seed on every platform, so a failing OID comes
    // up again on the next run.
    std::mt19937 generator(seed);
    std::vector<std::string> oids;
    for (size_t i = 0; i < count; ++i)
    {
        const unsigned first = generator() % 3;
        // DER packs the first two arcs into one number, 40 * first + second. Under 0 and 1 the
        // second arc must therefore stay below 40, while under 2 it may be large: 2.999 becomes
        // 1079, written as 88 37.
        const unsigned second = first < 2 ? generator() % 40 : generator() % 100000;
        std::string text = std::to_string(first) + "." + std::to_string(second);
        const unsigned arcs = generator() % 12;
        for (unsigned a = 0; a < arcs; ++a)
        {
            // Drawing the bit width first gives small arcs as good a chance as large ones. Plain
            // 32-bit values would nearly all need five bytes and leave the shorter forms untested.
            const unsigned bits = 1 + generator() % 32;
            // Shifting a 32-bit value by 32 is undefined, so the full width takes the raw number.
            // Otherwise the mask keeps the low bits; 5 bits, for example, gives 0 to 31.
            const uint32_t arc = bits == 32 ? generator() : generator() & ((1u << bits) - 1);
            text += "." + std::to_string(arc);
        }
        oids.push_back(text);
    }
    return oids;
}

} // namespace

TEST(DerOid, KnownEncodings)
{
    struct Case
    {
        const char* text;
        const char* der;
    };
    // Each sub-identifier is written in groups of 7 bits, with the top bit set on all but the last
    // byte. So 311 = 2 * 128 + 55 becomes 82 37, and 113549 becomes 86 F7 0D. The leading pair 1.2
    // is 42, or 2A, and 2.40 is 120, or 78.
    const Case cases[] = {
        {"2.5.4.3", "06 03 55 04 03"},
        {"1.3.6.1.4.1.311.20.2", "06 09 2B 06 01 04 01 82 37 14 02"},
        {"1.2.840.113549", "06 06 2A 86 48 86 F7 0D"},
        {"1.2.840.10045.2.1", "06 07 2A 86 48 CE 3D 02 01"},
        {"2.40", "06 01 78"},
        {"0.0", "06 01 00"},
        {"2.999.3", "06 03 88 37 03"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ToHex(OursFromText(c.text)), c.der) << c.text;
        EXPECT_EQ(OursToText(Hex(c.der)), c.text) << c.der;
    }
}

TEST(DerOid, RandomOidsMatchOpenSslBothWays)
{
    for (const std::string& text : RandomOids(400, 21))
    {
        const Bytes expected = OpenSslOid(text);
        // An empty reference would mean that the generator made an OID OpenSSL rejects, so the run
        // stops here instead of blaming our encoder.
        ASSERT_FALSE(expected.empty()) << text;
        const Bytes ours = OursFromText(text);
        ASSERT_EQ(ToHex(ours), ToHex(expected)) << text;
        // Each side reads the other side's bytes, so an encoding error cannot be hidden by a
        // matching decoding error.
        EXPECT_EQ(OursToText(expected), text);
        EXPECT_EQ(OpenSslOidText(ours), text);
    }
}

TEST(DerOid, MatchesAsn1ParseGeneratedDer)
{
    TempFolder folder;
    for (const char* text : {"1.2.840.113549.1.1.11", "1.3.132.0.34", "2.16.840.1.101.3.4.2.1",
                             "0.9.2342.19200300.100.1.25", "2.25.4294967295"})
    {
        const std::string file = folder.File("oid.der");
        MustRun(std::string("openssl asn1parse -genstr 'OID:") + text + "' -out '" + file + "' -noout");
        const Bytes der = ReadFile(file);
        EXPECT_EQ(ToHex(OursFromText(text)), ToHex(der)) << text;
        EXPECT_EQ(OursToText(der), text);
        // And the listing of our own encoding names the same object.
        WriteFile(file, OursFromText(text));
        const std::vector<ParsedElement> rows = Asn1Parse(file);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].type, "OBJECT");
        // The listing gives the length of the contents, so the tag and the single length byte are
        // taken off.
        EXPECT_EQ(rows[0].length, der.size() - 2);
    }
}

// The elements come from OpenSSL because DerOidFromText accepts arcs only up to 32 bits, while
// DerOidToText reads up to 64.
TEST(DerOid, SubIdentifiersBeyond32BitsAreReadExactly)
{
    // OpenSSL writes arcs of any size; ours reads up to 64 bits and refuses
    // more instead of wrapping.
    for (const char* text : {"2.25.4294967296", "1.2.1099511627776", "2.25.18446744073709551615"})
        EXPECT_EQ(OursToText(OpenSslOid(text)), text);
    // This arc is 2^64, one more than the largest value accepted in the loop above.
    const Bytes huge = OpenSslOid("2.25.18446744073709551616");
    char out[128];
    EXPECT_EQ(DerOidToText(huge.data(), huge.size(), out, sizeof(out)), kDerBadLength);
}

// A text that cannot be resolved is no error by return code: DerOidFromText succeeds and writes
// the empty element 06 00. A caller has to look at the element, or at the trace, to notice it.
TEST(DerOid, ShortNamesAndBadTexts)
{
    TraceCapture trace;
    struct Case
    {
        const char* text;
        const char* der;
    };
    // Leading blanks are skipped, and a short name matches only in the listed spellings, so "cn"
    // and "CN" work but "Cn" does not. The dotted texts fail on a non-digit, an empty arc, a
    // trailing dot, an arc of 2^32 or a second OID after a comma.
    const Case cases[] = {
        {"cn", "06 03 55 04 03"},
        {"CN", "06 03 55 04 03"},
        {"  CN", "06 03 55 04 03"},
        {"s", "06 03 55 04 04"},
        {"SERIALNUMBER", "06 03 55 04 05"},
        {"serialNumber", "06 03 55 04 05"},
        {"C", "06 03 55 04 06"},
        {"o", "06 03 55 04 0A"},
        {"OU", "06 03 55 04 0B"},
        {"t", "06 03 55 04 0C"},
        {"G", "06 03 55 04 2A"},
        {"Cn", "06 00"},         // no short name: exact spellings only
        {"commonName", "06 00"}, // no dot, no short name
        {"", "06 00"},
        {"1.2.x", "06 00"},
        {"1..2", "06 00"},
        {"1.2.", "06 00"},
        {"1.2.4294967296", "06 00"}, // arcs are 32-bit numbers
        {"1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1", "06 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToHex(OursFromText(c.text)), c.der) << "'" << c.text << "'";
    EXPECT_TRUE(trace.Contains("Der - Bad oid: 'Cn'")) << trace.All();
}

TEST(DerOid, FromTextRespectsCapacity)
{
    // The fill byte shows whether a refused call touched the buffer.
    Bytes out(16, 0xEE);
    uint64_t length = 7; // the element needs 8
    EXPECT_EQ(DerOidFromText("1.2.840.113549", out.data(), &length), kDerBufferTooSmall);
    EXPECT_EQ(out[0], 0xEE) << "nothing is written";
    // The length is both input and output, so it is set again before each call. Eight bytes is an
    // exact fit: tag, length byte and six content bytes.
    length = 8;
    EXPECT_EQ(DerOidFromText("1.2.840.113549", out.data(), &length), kDerOk);
    EXPECT_EQ(length, 8u);
    // Contents are limited to one short-form length byte.
    std::string longText = "1.2";
    // This makes 1 + 30 * 5 = 151 content bytes, above the 127 that a short-form length can
    // express, so the call fails although the buffer has 512 bytes.
    for (int i = 0; i < 30; ++i)
        longText += ".4294967295"; // 5 bytes each
    Bytes big(512);
    length = big.size();
    EXPECT_EQ(DerOidFromText(longText.c_str(), big.data(), &length), kDerBufferTooSmall);
    std::string manyArcs = "1.2";
    // The same limit reached with many small arcs: 1 + 200 = 201 content bytes.
    for (int i = 0; i < 200; ++i)
        manyArcs += ".1";
    length = big.size();
    EXPECT_EQ(DerOidFromText(manyArcs.c_str(), big.data(), &length), kDerBufferTooSmall);
}

TEST(DerOid, MalformedElementsAreRefused)
{
    struct Case
    {
        const char* name;
        const char* der;
        int32_t rc;
    };
    // In 2A 86 the last byte still has its continuation bit set, so the number never ends. In the
    // last row the ten bytes after 2A encode 2 * 128^9 = 2^64, just past the 64-bit range. That
    // counts as a bad length, not a bad encoding.
    const Case cases[] = {
        {"one byte", "06", kDerBadLength},
        {"wrong tag", "04 03 55 04 03", kDerBadEncoding},
        {"contents beyond data", "06 05 55 04", kDerBadLength},
        {"last sub-identifier cut", "06 02 2A 86", kDerBadEncoding},
        {"sub-identifier over 64 bits", "06 0B 2A 82 80 80 80 80 80 80 80 80 00", kDerBadLength},
    };
    for (const Case& c : cases)
    {
        const Bytes der = Hex(c.der);
        char text[64];
        EXPECT_EQ(DerOidToText(der.data(), der.size(), text, sizeof(text)), c.rc) << c.name;
    }
    // Empty contents: success and no text.
    const Bytes empty = Hex("06 00");
    // The buffer starts non-empty, so the check below proves that a terminator was written.
    char text[8] = "x";
    EXPECT_EQ(DerOidToText(empty.data(), empty.size(), text, sizeof(text)), kDerOk);
    EXPECT_STREQ(text, "");
    // The text and its terminator must fit.
    const Bytes cn = Hex("06 03 55 04 03");
    char small[8];
    EXPECT_EQ(DerOidToText(cn.data(), cn.size(), small, 7), kDerBufferTooSmall); // "2.5.4.3" is 7
    EXPECT_EQ(DerOidToText(cn.data(), cn.size(), small, 8), kDerOk);
    EXPECT_STREQ(small, "2.5.4.3");
}

TEST(DerAlgorithm, EncodesAsOpenSslDoes)
{
    // sha256WithRSAEncryption with NULL parameters.
    DerAlgorithm algorithm;
    // Only the OID text is filled in. With no parameters set, the encoder writes NULL, which gives
    // the final 05 00 and a sequence length of 11 + 2 = 13, or 0D.
    std::strcpy(algorithm.oidText, "1.2.840.113549.1.1.11");
    Bytes out(64);
    uint64_t length = out.size();
    ASSERT_EQ(DerEncodeAlgorithm(algorithm, out.data(), &length), kDerOk);
    out.resize(length);
    EXPECT_EQ(ToHex(out), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");

    X509_ALGOR* expected = X509_ALGOR_new();
    // X509_ALGOR_set0 takes ownership of the OID object, so freeing the algorithm frees both.
    X509_ALGOR_set0(expected, OBJ_txt2obj("1.2.840.113549.1.1.11", 1), V_ASN1_NULL, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_X509_ALGOR(expected, &der);
    EXPECT_EQ(out, Bytes(der, der + n));
    OPENSSL_free(der);
    X509_ALGOR_free(expected);

    TempFolder folder;
    WriteFile(folder.File("alg.der"), out);
    const std::vector<ParsedElement> rows = Asn1Parse(folder.File("alg.der"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].type, "SEQUENCE");
    EXPECT_EQ(rows[1].type, "OBJECT");
    EXPECT_EQ(rows[1].value, "sha256WithRSAEncryption");
    EXPECT_EQ(rows[2].type, "NULL");
}

TEST(DerAlgorithm, DecodesOpenSslIdentifiersAndEncodesThemBack)
{
    struct Case
    {
        const char* oid;
        int parameterType; // V_ASN1_UNDEF for none
        const char* parameterOid;
    };
    const Case cases[] = {
        {"1.2.840.113549.1.1.1", V_ASN1_NULL, nullptr},
        {"1.2.840.10045.2.1", V_ASN1_OBJECT, "1.2.840.10045.3.1.7"},
        {"1.2.840.10045.2.1", V_ASN1_OBJECT, "1.3.132.0.35"},
        {"1.2.840.10045.4.3.2", V_ASN1_UNDEF, nullptr},
    };
    for (const Case& c : cases)
    {
        X509_ALGOR* algorithm = X509_ALGOR_new();
        // The parameter object also passes to the algorithm below and must not be freed
        // separately.
        void* parameter = c.parameterOid ? OBJ_txt2obj(c.parameterOid, 1) : nullptr;
        X509_ALGOR_set0(algorithm, OBJ_txt2obj(c.oid, 1), c.parameterType, parameter);
        unsigned char* raw = nullptr;
        const int n = i2d_X509_ALGOR(algorithm, &raw);
        const Bytes der(raw, raw + n);
        OPENSSL_free(raw);
        X509_ALGOR_free(algorithm);

        DerAlgorithm decoded;
        ASSERT_EQ(DerDecodeAlgorithm(der.data(), der.size(), &decoded), kDerOk) << c.oid;
        EXPECT_STREQ(decoded.oidText, c.oid);
        // The decoded element points into the input instead of holding a copy, so the input must
        // outlive the decoded structure.
        EXPECT_EQ(decoded.element.data, der.data());
        EXPECT_EQ(decoded.element.length, der.size());
        // The view covers the whole OID element with its tag and length, not just the contents.
        EXPECT_EQ(Bytes(decoded.oid.data, decoded.oid.data + decoded.oid.length), OpenSslOid(c.oid));
        // Stays empty when the identifier has no parameters, which is what the decoder must report
        // then.
        Bytes parameters;
        if (c.parameterType == V_ASN1_NULL)
            parameters = Hex("05 00");
        else if (c.parameterOid)
            parameters = OpenSslOid(c.parameterOid);
        EXPECT_EQ(Bytes(decoded.parameters.data, decoded.parameters.data + decoded.parameters.length),
                  parameters);

        Bytes again(64);
        uint64_t length = again.size();
        ASSERT_EQ(DerEncodeAlgorithm(decoded, again.data(), &length), kDerOk);
        again.resize(length);
        // Absent parameters are the one case here that does not come back byte for byte: the OID
        // element of 10 bytes gains a two-byte NULL, so the sequence length grows from 10 to 12.
        if (c.parameterType == V_ASN1_UNDEF)
        {
            // Absent parameters are written as NULL.
            const Bytes oid = OpenSslOid(c.oid);
            Bytes expected = {0x30, static_cast<uint8_t>(oid.size() + 2)};
            expected = Concat(Concat(expected, oid), Hex("05 00"));
            EXPECT_EQ(again, expected) << c.oid;
        }
        else
        {
            EXPECT_EQ(again, der) << c.oid;
        }
    }
}

TEST(DerAlgorithm, MalformedIdentifiersAreRefused)
{
    TraceCapture trace;
    struct Case
    {
        const char* name;
        const char* der;
        int32_t rc;
        const char* message;
    };
    // The rows follow the decoder inwards: the outer tag and length, then the OID's length within
    // the sequence, then its tag. A null message means that only the return code is checked.
    const Case cases[] = {
        {"one byte", "30", kDerBadLength, nullptr},
        {"a SET", "31 03 06 01 00", kDerBadEncoding, nullptr},
        {"empty sequence", "30 00", kDerBadLength, "Der - Failed to get oid"},
        {"sequence beyond data", "30 0D 06 09 2A", kDerBadLength, "Der - Failed to get algorithm info"},
        {"oid beyond sequence", "30 03 06 09 2A 86 48", kDerBadLength, "Der - Failed to get oid"},
        {"first child no oid", "30 03 04 01 00", kDerBadEncoding, "Der - Failed to print oid"},
    };
    for (const Case& c : cases)
    {
        const Bytes der = Hex(c.der);
        DerAlgorithm algorithm;
        // A refused identifier must leave the caller's text as it was, which the marker makes
        // visible.
        std::strcpy(algorithm.oidText, "keep");
        EXPECT_EQ(DerDecodeAlgorithm(der.data(), der.size(), &algorithm), c.rc) << c.name;
        EXPECT_STREQ(algorithm.oidText, "keep") << c.name;
        if (c.message)
        {
            EXPECT_TRUE(trace.Contains(c.message)) << c.name << "\n" << trace.All();
        }
    }
}

// The capacities are chosen so that each one runs out at a later part, and the trace message tells
// which part failed. The full encoding takes 9 + 10 + 2 = 21 bytes.
TEST(DerAlgorithm, EncodingNeedsRoomForEveryPart)
{
    TraceCapture trace;
    DerAlgorithm algorithm;
    std::strcpy(algorithm.oidText, "1.2.840.10045.2.1");
    const Bytes curve = OpenSslOid("1.2.840.10045.3.1.7");
    // The parameters only refer to the bytes of the curve OID, which therefore has to stay alive
    // during the encoding calls.
    algorithm.parameters = {curve.data(), curve.size()};
    Bytes out(64);
    uint64_t length = 8; // the OID alone is 9 bytes
    EXPECT_EQ(DerEncodeAlgorithm(algorithm, out.data(), &length), kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("Der - Failed to encode oid"));
    // The OID fits and leaves 3 bytes, too few for the 10 of the curve.
    length = 12;
    EXPECT_EQ(DerEncodeAlgorithm(algorithm, out.data(), &length), kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("Der - Failed to encode parameter value"));
    length = 20; // 9 + 10 fit, but not the SEQUENCE head
    EXPECT_EQ(DerEncodeAlgorithm(algorithm, out.data(), &length), kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("Der - Failed to encode algorithm top sequence"));
    // Without parameters the encoder takes the NULL branch. That needs 9 + 2 = 11 bytes before the
    // sequence head, one more than the capacity given.
    algorithm.parameters = {};
    length = 10;
    EXPECT_EQ(DerEncodeAlgorithm(algorithm, out.data(), &length), kDerBufferTooSmall);
    EXPECT_TRUE(trace.Contains("Der - Failed to encode empty value"));
}

TEST(DerNameKey, KeysToOidsAndBack)
{
    struct Case
    {
        const char* key;
        const char* oid; // text in a buffer
        const char* shortName;
    };
    const Case cases[] = {
        {"c", "2.5.4.6", "C"},
        {"CN", "2.5.4.3", "CN"},
        {"o", "2.5.4.10", "O"},
        {"Ou", "2.5.4.11", "OU"},
        {"t", "2.5.4.12", "T"},
        {"sn", "2.5.4.4", "SN"},
        {"G", "2.5.4.42", "G"},
        {"e", "1.2.840.113549.1.9.1", "E"},
        {"SerialNumber", "2.5.4.5", nullptr},
        {"L", "2.5.4.7", "L"},
        {"dc", "0.9.2342.19200300.100.1.25", "DC"},
        {"OID.1.2.3", "1.2.3", nullptr},
        {"x.y", "x.y", nullptr},
        {"foo", "", nullptr},
    };
    for (const Case& c : cases)
    {
        char buffer[kDerNameKeyOidSize];
        // With a buffer the function returns that buffer even for an unknown key, which is then
        // recognised by its empty text.
        EXPECT_EQ(DerNameKeyToOid(c.key, buffer), buffer);
        EXPECT_STREQ(buffer, c.oid) << c.key;
        // Without a buffer an unknown key gives a null pointer instead of an empty text.
        const char* direct = DerNameKeyToOid(c.key, nullptr);
        if (*c.oid)
        {
            EXPECT_STREQ(direct, c.oid) << c.key;
        }
        else
        {
            EXPECT_EQ(direct, nullptr) << c.key;
        }
        const char* name = DerOidToNameKey(c.oid);
        if (c.shortName)
        {
            EXPECT_STREQ(name, c.shortName) << c.oid;
        }
        else
        {
            EXPECT_EQ(name, nullptr) << c.oid;
        }
    }
    // The buffer takes at most 31 characters.
    char buffer[kDerNameKeyOidSize];
    // The text after the prefix has 38 characters, so it is cut without an error. The result ends
    // in "13.1" and still looks like an OID, but it names a different one.
    DerNameKeyToOid("OID.1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16", buffer);
    EXPECT_EQ(std::strlen(buffer), 31u);
    EXPECT_EQ(std::string(buffer), std::string("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16").substr(0, 31));
}
