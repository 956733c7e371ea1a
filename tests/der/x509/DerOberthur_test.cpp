// The ContainerInfo coder of Oberthur cards against OpenSSL: what it writes
// is read back by `openssl asn1parse`, and what `openssl asn1parse -genconf`
// writes from the structure's definition is read by the decoder, including
// the malformed forms the card's data objects might hold.
#include "der/asn1/DerTestSupport.h"
#include "der/x509/DerOberthur.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

using dertest::Bytes;

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A ContainerInfo written by OpenSSL from a -genconf description.
Bytes Generated(const dertest::TempFolder& folder, const std::string& name, const std::string& config)
{
    std::ofstream(folder.File(name + ".cnf")) << config;
    dertest::MustRun("openssl asn1parse -genconf '" + folder.File(name + ".cnf") + "' -out '" +
                     folder.File(name + ".der") + "' -noout");
    return dertest::ReadFile(folder.File(name + ".der"));
}

// Two keys (a text id and a 20-byte binary id), key index 200, flags 3.
const char kTwoKeys[] =
    "asn1=SEQUENCE:container\n"
    "[container]\nkeys=SEQUENCE:keys\nindex=IMPLICIT:0,INTEGER:200\nflags=IMPLICIT:1,INTEGER:3\n"
    "[keys]\nk1=SEQUENCE:key1\nk2=SEQUENCE:key2\n"
    "[key1]\nid=FORMAT:ASCII,OCTETSTRING:Alpha>1\nspec=INTEGER:1\n"
    "[key2]\nid=FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E0F10111213\n"
    "spec=INTEGER:2\n";

} // namespace

TEST(DerOberthur, EncodedContainersReadAsOpenSslParsesThem)
{
    dertest::TempFolder folder;
    const Bytes alpha = Text("Alpha>1");
    const Bytes binary = dertest::Hex("000102030405060708090A0B0C0D0E0F10111213");
    OberthurContainer two{};
    two.keys[0] = {alpha.data(), alpha.size(), kOberthurExchangeKey, true};
    // A slot without specification and an empty one are not written.
    two.keys[1] = {alpha.data(), alpha.size(), 0, false};
    two.keys[3] = {binary.data(), binary.size(), kOberthurSignatureKey, true};
    two.keyIndex = 200;
    two.keyIndexSet = true;
    two.flags = 3;
    two.flagsSet = true;
    OberthurContainer bare{};
    bare.keys[2] = {binary.data(), binary.size(), kOberthurExchangeKey, true};

    for (const OberthurContainer* entry : {&two, &bare})
    {
        Bytes out(512);
        uint64_t length = out.size();
        ASSERT_EQ(DerOberthurEncodeContainerInfo(*entry, out.data(), &length), kDerOk);
        out.resize(length);
        std::ofstream(folder.File("c.der"), std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        const auto rows = dertest::Asn1Parse(folder.File("c.der"));
        std::vector<std::string> seen;
        for (const auto& row : rows)
            seen.push_back(std::to_string(row.depth) + " " + row.type +
                           (row.value.empty() ? "" : " " + row.value));
        std::vector<std::string> expected;
        if (entry == &two)
            expected = {"0 SEQUENCE",
                        "1 SEQUENCE",
                        "2 SEQUENCE",
                        "3 OCTET STRING Alpha>1",
                        "3 INTEGER 01",
                        "2 SEQUENCE",
                        "3 OCTET STRING 000102030405060708090A0B0C0D0E0F10111213",
                        "3 INTEGER 02",
                        "1 cont [ 0 ]",
                        "1 cont [ 1 ]"};
        else
            expected = {"0 SEQUENCE", "1 SEQUENCE", "2 SEQUENCE",
                        "3 OCTET STRING 000102030405060708090A0B0C0D0E0F10111213", "3 INTEGER 01"};
        EXPECT_EQ(seen, expected);
        if (entry == &two)
        {
            // The tagged integers in minimal form: 00 C8 (200) and 03.
            const Bytes tail(out.end() - 7, out.end());
            EXPECT_EQ(tail, dertest::Hex("800200C8810103"));
            EXPECT_EQ(out, Generated(folder, "two", kTwoKeys));
        }
        // Any smaller buffer is refused and left as it was.
        Bytes small(out.size() - 1, 0xEE);
        uint64_t smallLength = small.size();
        EXPECT_EQ(DerOberthurEncodeContainerInfo(*entry, small.data(), &smallLength), kDerBufferTooSmall);
        EXPECT_EQ(small, Bytes(out.size() - 1, 0xEE));
    }
}

TEST(DerOberthur, DecodesWhatOpenSslWritesAndRefusesBadForms)
{
    dertest::TempFolder folder;
    Bytes der = Generated(folder, "two", kTwoKeys);
    OberthurContainer entry{};
    ASSERT_EQ(DerOberthurDecodeContainerInfo(der.data(), der.size(), &entry), kDerOk);
    EXPECT_EQ(Bytes(entry.keys[0].id, entry.keys[0].id + entry.keys[0].idLength), Text("Alpha>1"));
    EXPECT_EQ(entry.keys[0].keySpec, 1);
    EXPECT_EQ(entry.keys[1].idLength, 20u);
    EXPECT_EQ(entry.keys[1].keySpec, 2);
    EXPECT_FALSE(entry.keys[2].set);
    EXPECT_TRUE(entry.keyIndexSet && entry.flagsSet);
    EXPECT_EQ(entry.keyIndex, 200u);
    EXPECT_EQ(entry.flags, 3u);
    // The key ids point into the decoded bytes.
    EXPECT_GE(entry.keys[0].id, der.data());
    EXPECT_LT(entry.keys[0].id, der.data() + der.size());

    const std::string key = "[key]\nid=FORMAT:ASCII,OCTETSTRING:K>2\nspec=INTEGER:2\n";
    struct Case
    {
        const char* name;
        std::string config;
        int32_t result;
        const char* trace;
    } cases[] = {
        {"extra element in a key",
         "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\n[keys]\nk=SEQUENCE:key\n"
         "[key]\nid=FORMAT:ASCII,OCTETSTRING:K>2\nspec=INTEGER:2\nmore=NULL\n",
         kDerOk, "DerOberthur - Ignored der value for key container (2 bytes)"},
        {"extra element in the container",
         "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\nodd=IMPLICIT:2,INTEGER:1\n[keys]\nk=SEQUENCE:key\n" + key,
         kDerOk, "DerOberthur - Ignored der value for container (3 bytes)"},
        {"index of five bytes",
         "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\nindex=IMPLICIT:0,INTEGER:0x0100000000\n"
         "[keys]\nk=SEQUENCE:key\n" +
             key,
         kDerBadLength, "DerOberthur - Container index is invalid"},
        {"flags of five bytes",
         "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\nflags=IMPLICIT:1,INTEGER:0x0100000000\n"
         "[keys]\nk=SEQUENCE:key\n" +
             key,
         kDerBadLength, "DerOberthur - Container flags is invalid"},
        {"key specification of five bytes",
         "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\n[keys]\nk=SEQUENCE:key\n"
         "[key]\nid=FORMAT:ASCII,OCTETSTRING:K\nspec=INTEGER:0x0100000000\n",
         kDerBadLength, "DerPkcs15 - Key specification is invalid"},
        {"no key list", "asn1=SEQUENCE:c\n[c]\nindex=IMPLICIT:0,INTEGER:1\n", kDerBadEncoding,
         "DerOberthur - Sequence missing for list of keys"},
        {"key without specification",
         "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\n[keys]\nk=SEQUENCE:key\n"
         "[key]\nid=FORMAT:ASCII,OCTETSTRING:K\n",
         kDerBadEncoding, "DerOberthur - Key specification value missing"},
        {"key id not an OCTET STRING",
         "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\n[keys]\nk=SEQUENCE:key\n"
         "[key]\nid=INTEGER:5\nspec=INTEGER:1\n",
         kDerBadEncoding, "DerOberthur - Key id value missing"},
        {"not a SEQUENCE", "asn1=SET:c\n[c]\nkeys=SEQUENCE:keys\n[keys]\nk=SEQUENCE:key\n" + key,
         kDerBadEncoding, "DerOberthur - Failed to decode container top sequence"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        Bytes bytes = Generated(folder, "case", c.config);
        OberthurContainer decoded{};
        EXPECT_EQ(DerOberthurDecodeContainerInfo(bytes.data(), bytes.size(), &decoded), c.result);
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
    }

    // Lengths that run past the value, at every place, are refused.
    for (size_t cut = 1; cut < der.size(); ++cut)
    {
        OberthurContainer decoded{};
        EXPECT_LT(DerOberthurDecodeContainerInfo(der.data(), cut, &decoded), 0) << cut;
    }
    // A card's four-byte key index with its top bit set is written back
    // as the card had it, so that it decodes again.
    Bytes odd = Generated(
        folder, "odd",
        "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\nindex=IMPLICIT:0,FORMAT:HEX,OCTETSTRING:81000030\n"
        "[keys]\nk=SEQUENCE:key\n" +
            key);
    // The OCTET STRING stood for the integer's bytes: the tag is 0x80 all the same.
    OberthurContainer oddEntry{};
    ASSERT_EQ(DerOberthurDecodeContainerInfo(odd.data(), odd.size(), &oddEntry), kDerOk);
    EXPECT_EQ(oddEntry.keyIndex, 0x81000030u);
    Bytes again(odd.size() + 16);
    uint64_t againLength = again.size();
    ASSERT_EQ(DerOberthurEncodeContainerInfo(oddEntry, again.data(), &againLength), kDerOk);
    again.resize(againLength);
    EXPECT_EQ(again, odd);

    Bytes inner = der;
    inner[3] = 0x7F; // the first KeyInfo claims more than the list holds
    EXPECT_EQ(DerOberthurDecodeContainerInfo(inner.data(), inner.size(), &entry), kDerBadLength);
}
