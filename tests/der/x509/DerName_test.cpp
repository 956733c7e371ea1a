// Names as text, names built from text, name rules, attribute lookups,
// display texts and text templates, over hand-made Names and over
// certificates made by `openssl`.
#include "der/x509/CDerCert.h"
#include "der/x509/CertTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace dertest;
using namespace certtest;

namespace
{

// SEQUENCE of SETs of SEQUENCE { OID, value } from hex pieces.
Bytes Wrap(uint8_t tag, const Bytes& contents)
{
    // Lengths below 0x80 take one byte, longer ones 81 and a byte: 0x90 bytes of contents give
    // tag, 81, 90. Contents must not exceed 255 bytes, the most that one length byte can hold.
    Bytes out{tag};
    if (contents.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(contents.size()));
    return Concat(out, contents);
}

// Attribute(kCn, 0x0C, Text("A")) gives 30 08 06 03 55 04 03 0C 01 41. The value's tag is a
// parameter because the rendering depends on the string type.
Bytes Attribute(const std::string& oidHex, uint8_t tag, const Bytes& value)
{
    return Wrap(0x30, Concat(Wrap(0x06, Hex(oidHex)), Wrap(tag, value)));
}

// ToHex puts spaces between the bytes, while the certificate value template writes plain hex
// digits.
std::string WithoutSpaces(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// OID contents without tag and length, which Attribute adds. The first byte joins two arcs: 2 * 40
// + 5 = 0x55 for 2.5.
const std::string kCn = "55 04 03";
const std::string kSerial = "55 04 05";
const std::string kOrg = "55 04 0A";

TEST(DerNameText, RendersAsTheNameIsEncoded)
{
    struct Case
    {
        std::string what;
        Bytes name;
        std::string dotted;
        std::string shortNames;
    };
    const std::vector<Case> table = {
        {"multi-valued RDN",
         Wrap(0x30, Wrap(0x31, Concat(Attribute(kCn, 0x0C, Text("A")), Attribute(kSerial, 0x13, Text("1"))))),
         "2.5.4.3=A + 2.5.4.5=1", "CN=A + 2.5.4.5=1"},
        {"two RDNs",
         Wrap(0x30, Concat(Wrap(0x31, Attribute("55 04 06", 0x13, Text("SE"))),
                           Wrap(0x31, Attribute(kOrg, 0x0C, Text("Example Org"))))),
         "2.5.4.6=SE, 2.5.4.10=Example Org", "C=SE, O=Example Org"},
        {"printable comma removed", Wrap(0x30, Wrap(0x31, Attribute(kCn, 0x13, Text("Doe, John")))),
         "2.5.4.3=Doe John", "CN=Doe John"},
        {"separators removed", Wrap(0x30, Wrap(0x31, Attribute(kCn, 0x0C, Text("a+b;c=d")))), "2.5.4.3=abcd",
         "CN=abcd"},
        {"BMP keeps its comma",
         Wrap(0x30, Wrap(0x31, Attribute(kCn, 0x1E, Hex("00 44 00 2C 00 20 00 4A 00 E9")))),
         "2.5.4.3=D, J\xC3\xA9", "CN=D, J\xC3\xA9"},
        {"BMP surrogate pair", Wrap(0x30, Wrap(0x31, Attribute(kCn, 0x1E, Hex("D8 3D DE 00")))),
         "2.5.4.3=\xF0\x9F\x98\x80", "CN=\xF0\x9F\x98\x80"},
        {"teletex as Latin-1", Wrap(0x30, Wrap(0x31, Attribute(kCn, 0x14, Hex("4A F6 72 67")))),
         "2.5.4.3=J\xC3\xB6rg", "CN=J\xC3\xB6rg"},
        {"empty value left out",
         Wrap(0x30, Concat(Wrap(0x31, Attribute(kCn, 0x0C, Bytes())),
                           Wrap(0x31, Attribute(kOrg, 0x0C, Text("O"))))),
         "2.5.4.10=O", "O=O"},
        {"e-mail and unknown OID",
         Wrap(0x30, Concat(Wrap(0x31, Attribute("2A 86 48 86 F7 0D 01 09 01", 0x16, Text("a@b.c"))),
                           Wrap(0x31, Attribute("2A 03 04", 0x0C, Text("x"))))),
         "1.2.840.113549.1.9.1=a@b.c, 1.2.3.4=x", "E=a@b.c, 1.2.3.4=x"},
        {"empty Name", Hex("30 00"), "", ""},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.what);
        char text[256];
        ASSERT_EQ(DerNameToText(c.name.data(), c.name.size(), text, sizeof(text), false), kDerOk);
        EXPECT_EQ(text, c.dotted);
        ASSERT_EQ(DerNameToText(c.name.data(), c.name.size(), text, sizeof(text), true), kDerOk);
        EXPECT_EQ(text, c.shortNames);
        // One byte less room than the text needs.
        if (!c.dotted.empty())
        {
            std::vector<char> tight(c.dotted.size());
            EXPECT_EQ(DerNameToText(c.name.data(), c.name.size(), tight.data(), tight.size(), false),
                      kDerBufferTooSmall);
        }
    }
}

TEST(DerNameText, MalformedNamesStopWithBadEncoding)
{
    // Well formed by itself, so the cases that wrap it fail because of what is around it.
    const Bytes good = Attribute(kCn, 0x0C, Text("A"));
    const std::vector<std::pair<std::string, Bytes>> table = {
        {"RDN not a SET", Wrap(0x30, Wrap(0x30, good))},
        {"member not a SEQUENCE", Wrap(0x30, Wrap(0x31, Wrap(0x31, Hex("06 03 55 04 03 0C 01 41"))))},
        {"type not an OID", Wrap(0x30, Wrap(0x31, Wrap(0x30, Hex("04 03 55 04 03 0C 01 41"))))},
        {"Name not a SEQUENCE", Wrap(0x31, Wrap(0x31, good))},
        {"member longer than the RDN", Wrap(0x30, Wrap(0x31, Hex("30 40 06 03 55 04 03")))},
        {"RDN longer than the Name", Concat(Hex("30 04 31 7F"), good)},
    };
    // The last two cases are about lengths: a member claims 0x40 bytes where five follow, and an
    // RDN claims 0x7F where the Name has two left. Each length has to be checked against the
    // element that encloses it.
    for (const auto& [what, name] : table)
    {
        SCOPED_TRACE(what);
        char text[256];
        EXPECT_EQ(DerNameToText(name.data(), name.size(), text, sizeof(text), false), kDerBadEncoding);
    }
}

TEST(DerNameText, SetNameWritesTheRdnsInOrder)
{
    struct Case
    {
        std::string text;
        std::string der;
        int32_t code;
    };
    const std::string longValue(126, 'x');
    // ASCII values are written with tag 13 and the non-ASCII one with 0C. A blank after the equals
    // sign belongs to the value. "E" is no type name when building, although rendering produces
    // it: the call still succeeds, with an empty OID (06 00) and a trace line.
    const std::vector<Case> table = {
        {"CN=A,O=B", "30 18 31 0A 30 08 06 03 55 04 03 13 01 41 31 0A 30 08 06 03 55 04 0A 13 01 42", kDerOk},
        {"CN=A+serialNumber=1", "30 16 31 14 30 08 06 03 55 04 03 13 01 41 30 08 06 03 55 04 05 13 01 31",
         kDerOk},
        {"O= spaced", "30 12 31 10 30 0E 06 03 55 04 0A 13 07 20 73 70 61 63 65 64", kDerOk},
        {"CN=J\xC3\xB6rg", "30 10 31 0E 30 0C 06 03 55 04 03 0C 05 4A C3 B6 72 67", kDerOk},
        {"E=x", "30 09 31 07 30 05 06 00 13 01 78", kDerOk},
        {"", "30 00", kDerOk},
        {"CN=" + longValue, "", kDerBadLength},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.text);
        CDerCert cert;
        // In place before SetName runs, so that it catches the message about the bad OID.
        TraceCapture trace;
        ASSERT_EQ(cert.SetName(true, c.text.c_str()), c.code);
        // A refused text has no encoding to compare.
        if (c.code != kDerOk)
            continue;
        EXPECT_EQ(ToHex(Bytes(cert.Subject().data, cert.Subject().data + cert.Subject().length)), c.der);
        if (c.text == "E=x")
        {
            EXPECT_TRUE(trace.Contains("Der - Bad oid: 'E'")) << trace.All();
        }
    }
    CDerCert full;
    const std::string attribute = "CN=" + std::string(120, 'y');
    std::string many = attribute;
    // Nine attributes in all. Their values alone are 9 * 120 = 1080 bytes, so the limit is passed
    // even before headers and OIDs are counted.
    for (int i = 0; i < 8; ++i)
        many += "," + attribute;
    EXPECT_EQ(full.SetName(true, many.c_str()), kDerFailed); // beyond the 1,024-byte area
}

// Certificates made by openssl for the rule and template cases.
class NameRuleTest : public ::testing::Test
{
protected:
    // The three leaves share one issuer and differ in what they lack: "user" has all the
    // attributes the tests ask for and an otherName, "other" has no country or unit, "cnonly" has
    // just a CN. The serial 00C0FFEE starts with a zero byte that the template test looks for.
    static void SetUpTestSuite()
    {
        s_pki = new Pki();
        s_pki->MakeKey("ca", "P-256");
        s_pki->MakeCa("ca", "/CN=Test CA/O=Issuer Org");
        s_pki->MakeKey("user", "P-256");
        s_pki->MakeLeaf("user", "/C=SE/O=Example Org/OU=ABC/CN=Test User", "ca",
                        "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:jdoe@corp.example\n",
                        "0x00C0FFEE");
        s_pki->MakeKey("other", "P-256");
        s_pki->MakeLeaf("other", "/O=Other/CN=Only CN", "ca", "", "0x02");
        s_pki->MakeKey("cnonly", "P-256");
        s_pki->MakeLeaf("cnonly", "/CN=Lonely", "ca", "", "0x03");
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }
    static Pki* s_pki;
};

Pki* NameRuleTest::s_pki = nullptr;

TEST_F(NameRuleTest, RulesMatchAlternativesOfKeyValuePairs)
{
    auto user = DecodeOk(s_pki->Der("user"));
    auto other = DecodeOk(s_pki->Der("other"));
    struct Case
    {
        std::string rule;
        bool subject; // the caller's choice without a prefix
        bool user;
        bool other;
    };
    // Semicolons separate alternatives, while comma and plus join pairs that must all hold. A
    // "subject|" or "issuer|" prefix overrides the caller's choice for every alternative: in the
    // first row the caller asks for the issuer, yet o=Other matches the subject of "other". Values
    // are compared with case and accept * and ?. An empty value matches nothing, whereas an empty
    // rule matches everything.
    const std::vector<Case> table = {
        {"subject|cn=Test*;o=Other", false, true, true},
        {"subject|cn=Test*", false, true, false},
        {"ou=A?C", true, true, false},
        {"cn=*", true, true, true},
        {"cn=", true, false, false},
        {"cn=test user", true, false, false},
        {"c=SE,cn=Test User", true, true, false},
        {"c=SE+cn=Nobody", true, false, false},
        {"2.5.4.3=Test User", true, true, false},
        {"OID.2.5.4.3= Test User ", true, true, false},
        {"issuer|cn=Test CA,o=Issuer*", true, true, true},
        {"issuer|cn=Test User", true, false, false},
        {"cn=Test CA", false, true, true},
        {"x=1", true, false, false},
        {"", true, true, true},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(user->MatchRules(c.subject, c.rule.c_str()), c.user);
        EXPECT_EQ(other->MatchRules(c.subject, c.rule.c_str()), c.other);
    }
    EXPECT_TRUE(user->MatchRules(true, nullptr));
    // The pairs are listed in another order than in the certificate, so order does not count, but
    // one wrong value is enough to fail.
    EXPECT_TRUE(user->MatchName(true, "ou=ABC, c=SE"));
    EXPECT_FALSE(user->MatchName(true, "ou=ABC, c=DE"));
    // Both come from the same CA, so their issuer names agree and their subjects do not.
    EXPECT_TRUE(user->IsSameName(false, *other));
    EXPECT_FALSE(user->IsSameName(true, *other));
}

TEST_F(NameRuleTest, AttributesAndDisplayTexts)
{
    auto user = DecodeOk(s_pki->Der("user"));
    auto other = DecodeOk(s_pki->Der("other"));
    auto lonely = DecodeOk(s_pki->Der("cnonly"));
    char text[128];
    ASSERT_EQ(user->GetNameAttribute(true, "2.5.4.3", text, sizeof(text)), kDerOk);
    EXPECT_STREQ(text, "Test User");
    // A short buffer cuts the value and still counts as success: 5 bytes hold "Test" and the
    // terminator. With a size of 1 no character fits, and that is a failure.
    ASSERT_EQ(user->GetNameAttribute(true, "2.5.4.3", text, 5), kDerOk);
    EXPECT_STREQ(text, "Test");
    EXPECT_EQ(user->GetNameAttribute(true, "2.5.4.42", text, sizeof(text)), kDerFailed);
    EXPECT_EQ(user->GetNameAttribute(true, "2.5.4.3", text, 1), kDerFailed);
    ASSERT_EQ(user->GetNameAttribute(false, "2.5.4.10", text, sizeof(text)), kDerOk);
    EXPECT_STREQ(text, "Issuer Org");

    // The parts come in the order CN, OU, O, whatever their order in the certificate. The country
    // is left out, and an absent part leaves no stray comma.
    EXPECT_TRUE(user->GetDisplayName(true, text, sizeof(text)));
    EXPECT_STREQ(text, "Test User, ABC, Example Org");
    EXPECT_TRUE(user->GetDisplayName(false, text, sizeof(text)));
    EXPECT_STREQ(text, "Test CA, Issuer Org");

    struct Case
    {
        CDerCert* cert;
        const char* templates;
        std::string expected;
    };
    // An absent value takes the punctuation around it along, so "Lonely" appears without the empty
    // brackets. Semicolons separate alternative templates, and field names ignore case. A null
    // template, "0" or one that yields nothing falls back to the display name, as in the last row.
    const std::vector<Case> table = {
        {user.get(), "%subject.2.5.4.3% (%subject.2.5.4.10%)", "Test User (Example Org)"},
        {lonely.get(), "%subject.2.5.4.3% (%subject.2.5.4.10%);%subject.2.5.4.3%", "Lonely"},
        {lonely.get(), "%subject.2.5.4.3% (%subject.2.5.4.10%)", "Lonely"},
        {user.get(), "[%subject.2.5.4.5%] %SUBJECT.2.5.4.3%, %issuer.2.5.4.3%", "Test User, Test CA"},
        {other.get(), "%subject.2.5.4.11%,, %subject.2.5.4.10%", "Other"},
        {user.get(), "%unknown% %subject.2.5.4.3%", "Test User"},
        {user.get(), "0", "Test User, ABC, Example Org"},
        {user.get(), nullptr, "Test User, ABC, Example Org"},
        {other.get(), "%subject.2.5.4.12%", "Only CN, Other"},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.templates ? c.templates : "(null)");
        EXPECT_TRUE(c.cert->FormatText(c.templates, text, sizeof(text)));
        EXPECT_EQ(text, c.expected);
    }
    EXPECT_FALSE(user->FormatText("%subject.2.5.4.3% long enough", text, 3)); // nothing fits
}

TEST_F(NameRuleTest, TemplatesTakeCertificateValues)
{
    auto user = DecodeOk(s_pki->Der("user"));
    auto other = DecodeOk(s_pki->Der("other"));
    const std::string shown = s_pki->X509("user", "-serial -fingerprint -sha1");
    // Returns what follows "key=" up to the end of the line, without the colons of a fingerprint.
    // The key must occur in the output, since the search result is used unchecked.
    auto field = [&](const std::string& key)
    {
        const size_t at = shown.find(key + "=") + key.size() + 1;
        std::string value = shown.substr(at, shown.find('\n', at) - at);
        value.erase(std::remove(value.begin(), value.end(), ':'), value.end());
        return value;
    };
    char text[2048];
    struct Case
    {
        CDerCert* cert;
        std::string input;
        std::string expected;
    };
    // Unlike FormatText, absent values become empty and the text around them stays, as in "Test
    // CA//SE" and "<||>". The user name and domain are the two sides of the @ in the UPN, and a
    // single percent sign is left alone.
    const std::vector<Case> table = {
        {user.get(), "%SUBJECT.2.5.4.3%/%issuer.2.5.4.3%/%SUBJECT.9.9%/%SUBJECT.2.5.4.6%",
         "Test User/Test CA//SE"},
        {user.get(), "[%SUBJECT%]", "[2.5.4.6=SE, 2.5.4.10=Example Org, 2.5.4.11=ABC, 2.5.4.3=Test User]"},
        {user.get(), "%USERNAME% at %DOMAIN% is %upn%", "jdoe at corp.example is jdoe@corp.example"},
        {other.get(), "<%UPN%|%USERNAME%|%DOMAIN%>", "<||>"},
        {user.get(), "sn %SERIALNUMBER%", "sn 00C0FFEE"},
        {user.get(), "%THUMBPRINT%", field("sha1 Fingerprint")},
        {user.get(), "100%", "100%"},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.input);
        // The expansion works in place, so the template is copied into a writable buffer with room
        // to grow.
        std::strcpy(text, c.input.c_str());
        EXPECT_EQ(c.cert->ExpandTemplates(text, sizeof(text)), kDerOk);
        EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(field("serial"), "C0FFEE"); // openssl shows the number, the template the contents

    const Bytes der = s_pki->Der("other");
    std::strcpy(text, "%CERTIFICATEVALUE%");
    // The certificate value has a method of its own. Each DER byte takes two digits, so with the
    // terminator a certificate of up to 1023 bytes fits into the 2048.
    other->ExpandCertificateValue(text, sizeof(text));
    EXPECT_EQ(text, WithoutSpaces(ToHex(der)));
    std::strcpy(text, "%CERTIFICATEVALUE%");
    other->ExpandCertificateValue(text, 64); // does not fit: left as it is
    EXPECT_STREQ(text, "%CERTIFICATEVALUE%");
}

} // namespace
