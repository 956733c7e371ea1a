// Certificate records and their queries on certificates made by libcrypto
// and checked against the `openssl` command: creation from DER, base64 and
// PEM, keys and usages, name rules, thumbprints, names, e-mail and UPN,
// validity and the expiry warning, the PEM text and the view file.  The
// clock of the time queries is fixed, so every day count is exact.
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateMaker.h"
#include "der/x509/CertificateQueries.h"
#include "platform/Process.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace certtest;
using namespace dertest;

namespace
{

// 2027-01-15 08:00:00 UTC.
constexpr time_t kNow = 1800000000;
// Calendar days. The expiry warning divides by 86,401 seconds instead, so certificates meant to
// show 10 whole days get 100 seconds more: 864,100 seconds hold ten such days (864,010).
constexpr time_t kDay = 86400;

// A plain function, so that it can be handed to CertificateSetClock.
time_t FixedNow()
{
    return kNow;
}

using Record = std::unique_ptr<CCertificate, decltype(&CertificateFree)>;

// The record is released by CertificateFree when it leaves scope. A refused encoding gives an
// empty Record, for which the deleter does not run.
Record Create(const void* data, size_t length)
{
    return Record(CertificateCreate(data, length), CertificateFree);
}

Record Create(const Bytes& der)
{
    return Create(der.data(), der.size());
}

// Hands over the characters as they are; whether they are PEM or base64 is left to
// CertificateCreate to find out.
Record Create(const std::string& text)
{
    return Create(text.data(), text.size());
}

// Returns a copy, so the bytes may be used after the record is gone. A null record or a failed
// query gives an empty result, which differs from any real encoding in a comparison.
Bytes EncodingOf(CCertificate* record)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!record || !record->GetEncoding(&der, &length))
        return {};
    return Bytes(der, der + length);
}

// The PEM text of the code under test has CRLF line ends and openssl prints LF, so the two compare
// equal after this.
std::string WithoutCr(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// The certificates are made once for the suite and shared through static pointers, since making
// keys and signatures for each test would be repeated work. Tests must treat them as read-only.
// The clock and the settings are set up again for each test, because tests change the settings.
class CertificateTest : public ::testing::Test
{
protected:
    // The folder and the maker come first: the leaf is signed by the maker, and both encodings are
    // then written to the folder, where OpenSsl finds them by name.
    static void SetUpTestSuite()
    {
        s_folder = new TempFolder();
        s_maker = new CertificateMaker("/C=SE/O=Example Org/CN=Test CA", kNow);
        CertSpec leaf;
        leaf.subject = "/CN=Alice Example/O=Example Org/OU=Unit";
        // With the end below this is a validity of 365 days and 100 seconds, of which 10 days and
        // 100 seconds are left at kNow.
        leaf.notBefore = kNow - 355 * kDay;
        leaf.notAfter = kNow + 10 * kDay + 100;
        // A GUID otherName in front of the UPN, as domain certificates
        // carry them.
        leaf.extensions = {{"basicConstraints", "CA:FALSE"},
                           {"keyUsage", "critical,digitalSignature,nonRepudiation"},
                           {"extendedKeyUsage", "clientAuth,1.3.6.1.4.1.311.20.2.2"},
                           {"subjectAltName", "otherName:1.3.6.1.4.1.311.25.1;OCTETSTRING:guid0123456789ab,"
                                              "email:alice@example.com,email:second@example.com,"
                                              "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example"}};
        s_leaf = new Bytes(s_maker->Make(leaf));
        s_ca = new Bytes(s_maker->CaDer());
        Write("leaf", *s_leaf);
        Write("ca", *s_ca);
    }
    // Static pointers have no owner that would delete them, so this frees what SetUpTestSuite
    // made.
    static void TearDownTestSuite()
    {
        delete s_leaf;
        delete s_ca;
        delete s_maker;
        delete s_folder;
    }
    void SetUp() override
    {
        CertificateSetClock(FixedNow);
        m_settings.Install(true);
    }
    // Takes FixedNow away again, so that it does not stay in force for other suites of the same
    // program.
    void TearDown() override { CertificateSetClock(nullptr); }

    static void Write(const std::string& name, const Bytes& der)
    {
        WriteFile(s_folder->File(name + ".der"), der);
    }
    // The name must have been given to Write before. The result is the output of the command with
    // its line ends.
    static std::string OpenSsl(const std::string& name, const std::string& options)
    {
        return MustRun("openssl x509 -inform DER -in '" + s_folder->File(name + ".der") + "' " + options);
    }

    // For certificates that differ in subject, dates and extensions; a test that needs an RSA key
    // or a GeneralizedTime end fills a CertSpec itself.
    static Bytes Make(const std::string& subject, time_t notBefore, time_t notAfter,
                      std::vector<std::pair<std::string, std::string>> extensions = {})
    {
        CertSpec spec;
        spec.subject = subject;
        spec.notBefore = notBefore;
        spec.notAfter = notAfter;
        spec.extensions = std::move(extensions);
        return s_maker->Make(spec);
    }

    // Static because SetUpTestSuite runs before there is a fixture object.
    static TempFolder* s_folder;
    static CertificateMaker* s_maker;
    static Bytes* s_leaf;
    static Bytes* s_ca;
    GlobalSettings m_settings;
};

TempFolder* CertificateTest::s_folder = nullptr;
CertificateMaker* CertificateTest::s_maker = nullptr;
Bytes* CertificateTest::s_leaf = nullptr;
Bytes* CertificateTest::s_ca = nullptr;

// On a record: the expiry answer as "due/days" or "-".
std::string Expiry(const Bytes& der, uint64_t slot, const char* rule)
{
    Record record = Create(der);
    if (!record)
        return "no record";
    // A new record has slot 0, which counts as not on a token and gives no warning, so the slot
    // has to be set before the check.
    record->slotId = slot;
    // A value no row expects: "-/0" therefore shows that the check wrote 0 itself when nothing is
    // due.
    uint32_t days = 12345;
    const bool due = CertificateCheckExpiry(rule, record.get(), &days);
    return due ? "due/" + std::to_string(days) : "-/" + std::to_string(days);
}

// With email false the UPN is asked for instead. A record that cannot be made and a value that is
// not there both give "-".
std::string Email(const Bytes& der, bool email)
{
    Record record = Create(der);
    char buffer[128];
    if (!record || !CertificateGetEmail(record.get(), buffer, sizeof(buffer), email))
        return "-";
    return buffer;
}

// Works on the bytes and makes no record, so encodings that do not decode can be put to the rules
// as well.
std::string Accepted(const Bytes& der, const char* block, const char* accept)
{
    return CertificateIsAccepted(der.data(), der.size(), block, accept) ? "ACCEPT" : "BLOCKED";
}

} // namespace

// The edge cases of records and queries, one row each.
TEST_F(CertificateTest, EdgeCases)
{
    const Bytes& leaf = *s_leaf;
    const std::string pem = OpenSsl("leaf", "-outform PEM");
    std::string base64;
    {
        // Drops the BEGIN and END lines and keeps the line breaks between the base64 lines, which
        // the decoder has to cope with.
        std::istringstream lines(pem);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("-----", 0) != 0)
                base64 += line + "\n";
    }
    // DER begins with the SEQUENCE tag 0x30, whose upper six bits are 12, the letter M in base64.
    // The row "another letter is taken as DER" relies on that first letter.
    ASSERT_EQ(base64[0], 'M');
    // 40 hex digits and the terminating zero.
    std::string thumbprint(41, '\0');
    ASSERT_TRUE(CertificateGetThumbprintText(leaf.data(), leaf.size(), thumbprint.data(), thumbprint.size()));
    // The thumbprint text is in upper case, so a lower case prefix shows that the comparison
    // ignores case.
    std::string lower8 = thumbprint.substr(0, 8);
    for (char& c : lower8)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Bytes letters = {'A', 'B', 'C', 'D', 'E', 'F'};
    Bytes noSequence = leaf;
    // 0x31 is the tag of a SET; the rest of the certificate stays intact, so the first byte alone
    // decides.
    noSequence[0] = 0x31;
    Bytes broken(leaf.begin(), leaf.begin() + 40); // a SEQUENCE that does not decode

    const Bytes year = Make("/CN=Year/O=Example Org", kNow - 355 * kDay, kNow + 10 * kDay + 100);
    // As long as the year certificate, 365 days, but with 60 days left, beyond the 30 of the rule.
    const Bytes sixty = Make("/CN=Sixty", kNow - 305 * kDay, kNow + 60 * kDay + 100);
    // 10 days of 86,400 seconds and 5 more: 9 days of 86,401.
    const Bytes tenShort = Make("/CN=Ten", kNow - 355 * kDay, kNow + 10 * kDay + 5);
    // Built from days of 86,401 seconds, the unit of the warning, so that exactly 200 are left.
    // The validity has not begun yet, which does not stop the warning.
    const Bytes future = Make("/CN=Future", kNow + 100 * 86401, kNow + 200 * 86401 + 100);
    // Valid for 50 days, less than twice 30: rule 30 stays silent although 10 days are left, while
    // rule 777 still reports them.
    const Bytes brief = Make("/CN=Brief", kNow - 40 * kDay, kNow + 10 * kDay + 100);
    CertSpec generalized;
    generalized.subject = "/CN=Generalized";
    generalized.notBefore = kNow - kDay;
    generalized.notAfter = kNow + 10 * kDay;
    // Forces the other time format on an end that UTCTime could hold too, so the format is the
    // sole reason why no warning comes.
    generalized.generalizedNotAfter = true;
    const Bytes general = s_maker->Make(generalized);

    Record fromPem = Create(pem);
    Record fromBase64 = Create(base64);
    Record fromDer = Create(leaf);
    // The pointer is good and the length is 0, so the length alone leads to the refusal.
    Record empty = Create(base64.c_str(), 0);

    // Must be set before the table, whose initializers already run the queries. With 10 days left,
    // the card limit of 30 warns and the soft limit of 5 does not, so the last two rows show which
    // setting was read.
    m_settings["General/CheckCardExpire"] = "30";
    m_settings["General/CheckSoftExpire"] = "5";

    // Each row holds the answer as text, computed while the table is built, so one loop can
    // compare answers of different kinds. A refused record shows as "0".
    const struct
    {
        const char* what;
        std::string actual;
        std::string expected;
    } rows[] = {
        // Creation.
        {"PEM gives the DER", ToHex(EncodingOf(fromPem.get())), ToHex(leaf)},
        {"base64 gives the DER", ToHex(EncodingOf(fromBase64.get())), ToHex(leaf)},
        {"DER gives the DER", ToHex(EncodingOf(fromDer.get())), ToHex(leaf)},
        {"another letter is taken as DER", std::to_string(Create(letters) != nullptr), "0"},
        {"DER without SEQUENCE", std::to_string(Create(noSequence) != nullptr), "0"},
        {"SEQUENCE that does not decode", std::to_string(Create(broken) != nullptr), "0"},
        {"length 0", std::to_string(empty != nullptr), "0"},
        {"a new record has no slot",
         std::to_string(fromDer->slotId + fromDer->slotGroup + fromDer->keyIdLength), "0"},
        // Acceptance by block and accept rules (issuer by default).
        {"block matches, accept matches", Accepted(leaf, "CN=Test CA", "O=Example Org"), "BLOCKED"},
        {"only accept, no match", Accepted(leaf, nullptr, "CN=Other CA"), "BLOCKED"},
        {"only accept, match", Accepted(leaf, "", "CN=Test CA"), "ACCEPT"},
        {"block does not match", Accepted(leaf, "CN=Other CA", nullptr), "ACCEPT"},
        {"block by subject", Accepted(leaf, "subject|CN=Alice*", nullptr), "BLOCKED"},
        {"no rules", Accepted(leaf, nullptr, ""), "ACCEPT"},
        {"undecodable, no rules", Accepted(broken, nullptr, nullptr), "ACCEPT"},
        {"undecodable, block rules", Accepted(broken, "CN=Other CA", nullptr), "BLOCKED"},
        {"undecodable, accept rules", Accepted(broken, nullptr, "CN=Test CA"), "BLOCKED"},
        // Name rules.
        {"issuer| whatever the default",
         std::to_string(CertificateMatchRule(true, "issuer|CN=Test CA", leaf.data(), leaf.size())), "1"},
        {"subject default",
         std::to_string(CertificateMatchRule(true, "CN=Test CA", leaf.data(), leaf.size())), "0"},
        {"issuer default",
         std::to_string(CertificateMatchRule(false, "CN=Test CA", leaf.data(), leaf.size())), "1"},
        {"empty rule", std::to_string(CertificateMatchRule(false, "", broken.data(), broken.size())), "1"},
        {"rule, undecodable",
         std::to_string(CertificateMatchRule(false, "CN=*", broken.data(), broken.size())), "0"},
        // Thumbprints.
        {"first 8 digits in lower case",
         std::to_string(CertificateIsThumbprint(leaf.data(), leaf.size(), lower8.c_str())), "1"},
        {"odd prefix",
         std::to_string(CertificateIsThumbprint(leaf.data(), leaf.size(), lower8.substr(0, 5).c_str())), "1"},
        {"other digits", std::to_string(CertificateIsThumbprint(leaf.data(), leaf.size(), "0000000000")),
         "0"},
        {"longer than 40",
         std::to_string(CertificateIsThumbprint(leaf.data(), leaf.size(),
                                                (thumbprint.c_str() + std::string("0")).c_str())),
         "0"},
        // E-mail and UPN.
        {"e-mail from subjectAltName", Email(leaf, true), "alice@example.com"},
        {"UPN after another otherName", Email(leaf, false), "alice@corp.example"},
        {"no UPN", Email(year, false), "-"},
        // Expiry: rule 30 (every certificate) on 365 days with 10 left.
        {"30, 10 days left", Expiry(year, 4, "30"), "due/10"},
        {"30, 60 days left", Expiry(sixty, 4, "30"), "-/0"},
        {"days of 86,401 seconds", Expiry(tenShort, 4, "30"), "due/9"},
        {"777, 100 days valid, 200 left", Expiry(future, 4, "777"), "due/200"},
        {"30, valid less than twice 30", Expiry(brief, 4, "30"), "-/0"},
        {"777, valid less than twice 777", Expiry(brief, 4, "777"), "due/10"},
        {"0 is off", Expiry(year, 4, "0"), "-/0"},
        {"empty is off", Expiry(year, 4, ""), "-/0"},
        {"not on a token", Expiry(year, 0, "30"), "-/0"},
        {"issuer rule matches", Expiry(year, 4, "30:CN=Test CA"), "due/10"},
        {"issuer rule does not match", Expiry(year, 4, "30:CN=Other CA"), "-/0"},
        {"subject rule", Expiry(year, 4, "30:subject|CN=Year"), "due/10"},
        {"first entry not due, second due", Expiry(year, 4, "5;30"), "due/10"},
        {"rule longer than 127 matches all", Expiry(year, 4, ("30:CN=" + std::string(130, 'x')).c_str()),
         "due/10"},
        {"GeneralizedTime notAfter", Expiry(general, 4, "30"), "-/0"},
        {"card slot reads CheckCardExpire", Expiry(year, 4, nullptr), "due/10"},
        {"soft slot reads CheckSoftExpire", Expiry(year, 100, nullptr), "-/0"},
    };
    // EXPECT lets the loop go on after a mismatch, and the row's text tells which case failed.
    for (const auto& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.what;

    // GetTimeLeft of a GeneralizedTime notAfter is unreadable.
    Record generalRecord = Create(general);
    // Preset to a nonzero value, so that the 0 below proves it was written.
    uint32_t validity = 7;
    EXPECT_EQ(generalRecord->GetTimeLeft(&validity), kCertificateTimeUnreadable);
    EXPECT_EQ(validity, 0u);

    // Both rule lists empty: accepted without a trace line.
    {
        // Both calls share one capture: the first must leave no line, so the order matters, as the
        // second one does write a line.
        TraceCapture trace;
        EXPECT_TRUE(CertificateIsAccepted(leaf.data(), leaf.size(), "", nullptr));
        EXPECT_FALSE(trace.Contains("Certificate - Use"));
        EXPECT_FALSE(CertificateIsAccepted(broken.data(), broken.size(), "CN=x", nullptr));
        EXPECT_TRUE(trace.Contains("Certificate - Use BLOCKED"));
    }
    {
        // A capture of its own, so the line found comes from this check.
        TraceCapture trace;
        uint32_t days = 0;
        Record record = Create(year);
        record->slotId = 4;
        EXPECT_TRUE(CertificateCheckExpiry("30", record.get(), &days));
        // 365 days of 86,400 seconds are 364 of 86,401.
        EXPECT_TRUE(trace.Contains("Certificate - Expire in 10 days (30:364)")) << trace.All();
    }

    // The PEM text begins with the friendly name and ends with the block.
    char* text = CertificateToPem(fromDer.get());
    ASSERT_NE(text, nullptr);
    // Copied so that the buffer can be freed before the checks, some of which leave the test on
    // failure.
    const std::string all(text);
    std::free(text);
    // Searching backwards from position 0 can match at the start alone, which makes this a test
    // for a prefix.
    EXPECT_EQ(all.rfind("Alice Example (Test CA)\r\n\r\n", 0), 0u) << all;
    const std::string end = "-----END CERTIFICATE-----\r\n";
    // Without this guard a shorter text would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(all.size(), end.size());
    EXPECT_EQ(all.substr(all.size() - end.size()), end);
}

// Keys, usages and the CA flag against what `openssl x509` prints.
TEST_F(CertificateTest, KeysAndUsages)
{
    CertSpec rsa;
    rsa.subject = "/CN=RSA Holder";
    rsa.notBefore = kNow - kDay;
    rsa.notAfter = kNow + kDay;
    // Asks for an RSA key; the certificates made without this flag have the 256-bit key that the
    // leaf shows below.
    rsa.rsa = true;
    rsa.extensions = {{"keyUsage", "keyEncipherment,keyAgreement,decipherOnly"}};
    const Bytes rsaDer = s_maker->Make(rsa);
    const Bytes noUsage = Make("/CN=No Usage", kNow - kDay, kNow + kDay);
    // Needed by the openssl call below, which reads the certificate from its file.
    Write("rsa", rsaDer);

    uint64_t type = 99;
    uint64_t bits = 0;
    ASSERT_TRUE(CertificateGetKeyInfo(rsaDer.data(), rsaDer.size(), &type, &bits));
    // The key types are numbered as in PKCS#11: 0 is CKK_RSA and 3, below, is CKK_EC.
    EXPECT_EQ(type, 0u);
    // The size is looked up in the output of openssl, for example "(2048 bit)", so the test does
    // not fix the key size of the maker.
    EXPECT_NE(OpenSsl("rsa", "-noout -text").find("(" + std::to_string(bits) + " bit)"), std::string::npos);
    ASSERT_TRUE(CertificateGetKeyInfo(s_leaf->data(), s_leaf->size(), &type, &bits));
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(bits, 256u);

    EXPECT_TRUE(CertificateIsCa(s_ca->data(), s_ca->size()));
    EXPECT_FALSE(CertificateIsCa(s_leaf->data(), s_leaf->size()));
    EXPECT_FALSE(CertificateIsCa(noUsage.data(), noUsage.size())); // no basicConstraints at all

    // Preset to a value that neither call gives, so a result left unwritten is noticed.
    uint8_t usage = 0xEE;
    ASSERT_TRUE(CertificateGetKeyUsage(s_leaf->data(), s_leaf->size(), &usage));
    // 0x80 for digitalSignature and 0x40 for nonRepudiation: the first named bit of the extension
    // is the highest bit of the byte.
    EXPECT_EQ(usage, 0xC0); // digitalSignature | nonRepudiation
    EXPECT_FALSE(CertificateGetKeyUsage(noUsage.data(), noUsage.size(), &usage));
    // Without the extension the call fails and also clears the output.
    EXPECT_EQ(usage, 0);
    EXPECT_TRUE(CertificateHasKeyUsage(s_leaf->data(), s_leaf->size(), 0x40));
    EXPECT_FALSE(CertificateHasKeyUsage(s_leaf->data(), s_leaf->size(), 0x20));
    // Even a mask with all bits set finds nothing when the extension is absent.
    EXPECT_FALSE(CertificateHasKeyUsage(noUsage.data(), noUsage.size(), 0xFF));
    // decipherOnly makes the bits two bytes long: the last byte (0x80)
    // is the one the mask is tested against.
    ASSERT_TRUE(CertificateGetKeyUsage(rsaDer.data(), rsaDer.size(), &usage));
    // keyEncipherment (0x20) and keyAgreement (0x08) from the first byte; decipherOnly, the ninth
    // bit, falls into the second byte and does not show here.
    EXPECT_EQ(usage, 0x28);
    EXPECT_TRUE(CertificateHasKeyUsage(rsaDer.data(), rsaDer.size(), 0x80));
    EXPECT_FALSE(CertificateHasKeyUsage(rsaDer.data(), rsaDer.size(), 0x20));

    Record leaf = Create(*s_leaf);
    Record plain = Create(noUsage);
    // The leaf lists 1.3.6.1.4.1.311.20.2.2, smart card logon, among its extended key usages; the
    // other certificate has no such extension.
    EXPECT_TRUE(CertificateHasSmartCardLogon(leaf.get()));
    EXPECT_FALSE(CertificateHasSmartCardLogon(plain.get()));
}

// Thumbprints and the PEM block equal those of the `openssl` command.
TEST_F(CertificateTest, ThumbprintAndPemMatchOpenSsl)
{
    for (const std::string name : {"leaf", "ca"})
    {
        // Read from the file that openssl is given, so both sides work on the same bytes.
        const Bytes der = ReadFile(s_folder->File(name + ".der"));
        std::string expected = OpenSsl(name, "-noout -fingerprint -sha1");
        // The command prints a label, "=" and pairs of digits parted by colons; what remains after
        // the next step is the bare digits, "AB:CD" becoming "ABCD".
        expected = expected.substr(expected.find('=') + 1);
        expected.erase(
            std::remove_if(expected.begin(), expected.end(), [](char c) { return c == ':' || c == '\n'; }),
            expected.end());
        char text[41];
        ASSERT_TRUE(CertificateGetThumbprintText(der.data(), der.size(), text, sizeof(text)));
        EXPECT_EQ(text, expected) << name;
        // One byte short: the 40 digits would fit but not the terminating zero.
        EXPECT_FALSE(CertificateGetThumbprintText(der.data(), der.size(), text, 40));
        uint8_t digest[20];
        // In and out: the capacity goes in, and 19 is one byte less than a SHA-1 digest needs. It
        // is set anew before the second call, as the first one had access to it.
        uint64_t size = 19;
        EXPECT_FALSE(CertificateGetThumbprint(der.data(), der.size(), digest, &size));
        size = sizeof(digest);
        ASSERT_TRUE(CertificateGetThumbprint(der.data(), der.size(), digest, &size));
        std::string hex = ToHex(digest, size);
        // The spaces go, so that the text compares with the bare digits from openssl.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        EXPECT_EQ(hex, expected);

        Record record = Create(der);
        char* pem = CertificateToPem(record.get());
        ASSERT_NE(pem, nullptr);
        const std::string all = pem;
        std::free(pem);
        const size_t begin = all.find("-----BEGIN CERTIFICATE-----");
        ASSERT_NE(begin, std::string::npos);
        // The whole rest of the text is compared, so nothing may follow the block.
        EXPECT_EQ(WithoutCr(all.substr(begin)), OpenSsl(name, "-outform PEM")) << name;
        // The lines before the block: friendly name, subject and issuer
        // with short names, and the identifier text.
        const std::string head = all.substr(0, begin);
        // The thumbprint, then a number in brackets, which is 0 for this record that was given no
        // slot.
        EXPECT_NE(head.find("\r\n" + expected + " (0)\r\n\r\n"), std::string::npos) << head;
        // This is the issuer of both certificates, and for the CA the subject as well.
        EXPECT_NE(head.find("C=SE, O=Example Org, CN=Test CA\r\n"), std::string::npos) << head;
        // The first line feed must directly follow the first carriage return, so no bare line feed
        // comes before it.
        EXPECT_EQ(head.find('\n'), head.find("\r\n") + 1);
    }
}

// Two certificates serve the whole test: one with an e-mail address in two places and one whose
// common name holds a comma and letters outside ASCII. Sizes that are too small are tried along
// the way, since the functions differ in cutting or refusing.
TEST_F(CertificateTest, NamesAndFriendlyName)
{
    // The subject and the subjectAltName carry different addresses, so the answer tells which one
    // was taken.
    const Bytes mail = Make("/CN=Bob Mail/O=Mail Org/emailAddress=bob@example.org", kNow - kDay,
                            kNow + 5 * kDay, {{"subjectAltName", "email:other@example.org"}});
    const Bytes umlaut = Make("/CN=Jörg Müller, Jr/O=Example Org", kNow - kDay, kNow + 5 * kDay);
    EXPECT_EQ(Email(mail, true), "bob@example.org"); // the subject's attribute wins
    EXPECT_EQ(Email(mail, false), "-");
    Record record = Create(mail);
    // Room for seven characters and the zero. An e-mail address is cut to fit and still counts as
    // success, unlike the names below.
    char small[8];
    ASSERT_TRUE(CertificateGetEmail(record.get(), small, sizeof(small), true));
    EXPECT_STREQ(small, "bob@exa"); // cut to size - 1

    char name[kCertificateDisplayNameSize];
    ASSERT_TRUE(CertificateGetSubjectDisplayNameUtf8(umlaut.data(), umlaut.size(), name));
    // The comma inside the common name is dropped, so the one left parts the name from the
    // organization.
    EXPECT_STREQ(name, "Jörg Müller Jr, Example Org");
    ASSERT_TRUE(CertificateGetSubjectDisplayName(umlaut.data(), umlaut.size(), name));
    EXPECT_STREQ(name, "Jörg Müller Jr, Example Org");
    Record person = Create(umlaut);
    char buffer[64];
    ASSERT_TRUE(CertificateGetName(person.get(), buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "Jörg Müller Jr, Example Org");
    EXPECT_FALSE(CertificateGetName(person.get(), buffer, 10)); // does not fit: nothing
    EXPECT_STREQ(buffer, "");

    // The first flag chooses the issuer over the subject and the second chooses short names over
    // dotted identifiers; the two calls switch both.
    ASSERT_TRUE(CertificateGetNameText(person.get(), false, true, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "CN=Jörg Müller Jr, O=Example Org");
    ASSERT_TRUE(CertificateGetNameText(person.get(), true, false, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "2.5.4.6=SE, 2.5.4.10=Example Org, 2.5.4.3=Test CA");

    char date[32];
    ASSERT_TRUE(CertificateGetShortNameAndExpiry(mail.data(), mail.size(), buffer, sizeof(buffer), date,
                                                 sizeof(date)));
    EXPECT_STREQ(buffer, "Bob Mail");
    // Five days after 2027-01-15, the day of the fixed clock.
    EXPECT_STREQ(date, "2027-01-20");
    // The name may be left out with a null buffer of size 0, and the date is still given.
    ASSERT_TRUE(CertificateGetShortNameAndExpiry(mail.data(), mail.size(), nullptr, 0, date, sizeof(date)));

    // Friendly name: the given template, else the configured one, else the
    // default.
    ASSERT_TRUE(CertificateGetFriendlyName(nullptr, record.get(), buffer, sizeof(buffer)));
    // Checked before a template is configured, since the setting below replaces this default.
    EXPECT_STREQ(buffer, "Bob Mail (Test CA)");
    m_settings["Pkcs11/FriendlyName"] = "%subject.2.5.4.10%: %subject.2.5.4.3%";
    ASSERT_TRUE(CertificateGetFriendlyName(nullptr, record.get(), buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "Mail Org: Bob Mail");
    // The configured template is still set here, so this shows that the one given goes first.
    ASSERT_TRUE(CertificateGetFriendlyName("%issuer.2.5.4.10%", record.get(), buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "Example Org");
    // A name that does not fit is refused and the buffer emptied, where an e-mail address would be
    // cut.
    EXPECT_FALSE(CertificateGetFriendlyName(nullptr, record.get(), buffer, 5)); // no part of a name
    EXPECT_STREQ(buffer, "");

    char id[64];
    EXPECT_FALSE(CertificateFormatIdText(mail.data(), mail.size(), 0, id, 15));
    // Without certificate bytes the text is the number alone, which needs little room.
    ASSERT_TRUE(CertificateFormatIdText(nullptr, 0, 7, id, 16));
    EXPECT_STREQ(id, "7");
    ASSERT_TRUE(CertificateFormatIdText(mail.data(), mail.size(), 4, id, sizeof(id)));
    char thumbprint[41];
    ASSERT_TRUE(CertificateGetThumbprintText(mail.data(), mail.size(), thumbprint, sizeof(thumbprint)));
    EXPECT_EQ(std::string(id), std::string(thumbprint) + " (4)");
}

// Times are checked from the inside out: formatting and reading digits, then the validity of whole
// records, then their order and the text forms. All expected values follow from the fixed clock.
TEST_F(CertificateTest, ValidityTimes)
{
    // Fourteen digits, the letter Z and the terminating zero fill it exactly.
    char text[16];
    EXPECT_STREQ(CertificateFormatTime(text, kNow), "20270115080000Z");
    EXPECT_STREQ(CertificateFormatTime(text, 0), "20270115080000Z"); // the clock
    // The number is an offset in characters: offset 2 of "270115" is "01". A character that is no
    // digit counts as 0, so "x5" gives 5, and a pair that runs past the end gives 0.
    EXPECT_EQ(CertificateTwoDigits("270115", 2), 1u);
    EXPECT_EQ(CertificateTwoDigits("27x5", 2), 5u);
    EXPECT_EQ(CertificateTwoDigits("2701", 3), 0u);

    const Bytes valid = Make("/CN=Valid", kNow - 10 * kDay, kNow + 20 * kDay);
    const Bytes expired = Make("/CN=Expired", kNow - 30 * kDay, kNow - kDay);
    const Bytes early = Make("/CN=Early", kNow + kDay, kNow + 30 * kDay);
    // notBefore in 1999: a UTCTime year of the last century.
    const Bytes old = Make("/CN=Old", 928195200, kNow + 30 * kDay);
    CertSpec generalized;
    generalized.subject = "/CN=Generalized";
    generalized.notBefore = kNow - kDay;
    generalized.notAfter = kNow + kDay;
    generalized.generalizedNotAfter = true;
    const Bytes general = s_maker->Make(generalized);
    // The time left runs from the clock to the end even before the validity begins, so the early
    // certificate has 30 days left of a validity of 29. After the end it is 0 and does not turn
    // into a huge unsigned number.
    const struct
    {
        const char* what;
        // A reference, so the encodings above must live as long as the table.
        const Bytes& der;
        bool valid;
        uint32_t left;
        uint32_t validity;
    } rows[] = {
        {"valid", valid, true, 20 * kDay, 30 * kDay},
        {"expired", expired, false, 0, 29 * kDay},
        {"not yet valid", early, false, 30 * kDay, 29 * kDay},
        {"from 1999", old, true, 30 * kDay, static_cast<uint32_t>(kNow + 30 * kDay - 928195200)},
        // UTCTime notBefore, GeneralizedTime notAfter: not comparable.
        {"GeneralizedTime", general, true, kCertificateTimeUnreadable, 0},
    };
    for (const auto& row : rows)
    {
        Record record = Create(row.der);
        ASSERT_TRUE(record) << row.what;
        EXPECT_EQ(record->IsTimeValid(), row.valid) << row.what;
        // None of the rows expects 1, so a validity left unwritten shows as a failure.
        uint32_t validity = 1;
        EXPECT_EQ(record->GetTimeLeft(&validity), row.left) << row.what;
        EXPECT_EQ(validity, row.validity) << row.what;
    }

    Record a = Create(valid);
    Record b = Create(expired);
    // The later start compares greater: 10 days before the clock against 30 days before it.
    EXPECT_GT(a->CompareNotBefore(*b), 0);
    EXPECT_LT(b->CompareNotBefore(*a), 0);
    EXPECT_EQ(a->CompareNotBefore(*a), 0);

    char notBefore[16];
    char notAfter[16];
    ASSERT_TRUE(a->GetValidityText(notBefore, sizeof(notBefore), notAfter, sizeof(notAfter), false));
    // The UTCTime text as stored, with a two-digit year; the last argument, when true, gives the
    // date form below instead.
    EXPECT_STREQ(notBefore, "270105080000Z");
    EXPECT_STREQ(notAfter, "270204080000Z");
    // The 13 characters leave no room for the terminating zero. The call fails and empties the
    // first buffer, which still held the text of the call before.
    EXPECT_FALSE(a->GetValidityText(notBefore, 13, notAfter, sizeof(notAfter), false));
    EXPECT_STREQ(notBefore, "");
    ASSERT_TRUE(a->GetValidityText(notBefore, sizeof(notBefore), notAfter, sizeof(notAfter), true));
    EXPECT_STREQ(notBefore, "2027-01-05");
    EXPECT_STREQ(notAfter, "2027-02-04");
    // What openssl reads as the end of validity.
    Write("valid", valid);
    // An outside check of the same date: 20 days after January 15 is February 4. The command pads
    // a day of one digit with a space.
    EXPECT_EQ(OpenSsl("valid", "-noout -enddate"), "notAfter=Feb  4 08:00:00 2027 GMT\n");
}

// A duplicate takes over the encoding but not the place of the certificate on a token.
TEST_F(CertificateTest, DuplicateAndKeyId)
{
    Record record = Create(*s_leaf);
    // The slot and the key identifier are set to nonzero values first, as the zeros found in the
    // copy would mean nothing otherwise.
    record->slotId = 5;
    record->slotGroup = 4;
    const uint8_t id[3] = {1, 2, 3};
    ASSERT_TRUE(record->SetKeyId(id, sizeof(id)));
    // 65 bytes are refused, and the three bytes stored before stay in place.
    const uint8_t tooLong[65] = {};
    EXPECT_FALSE(record->SetKeyId(tooLong, sizeof(tooLong)));
    EXPECT_EQ(record->keyIdLength, 3u);
    // The copy has its own Record, so both are freed separately.
    Record copy(CertificateDuplicate(record.get()), CertificateFree);
    ASSERT_TRUE(copy);
    EXPECT_EQ(EncodingOf(copy.get()), *s_leaf);
    EXPECT_EQ(copy->slotId, 0u);
    EXPECT_EQ(copy->keyIdLength, 0u);
    // Null is accepted by both functions: nothing is duplicated and nothing freed.
    EXPECT_EQ(CertificateDuplicate(nullptr), nullptr);
    CertificateFree(nullptr);
}

// The view file: the DER as ".cer" when that type has a viewer, else the
// PEM text as ".txt"; it is written owner-only into the user's private
// folder, so that what others plant under the numbered names in the shared
// temp folder neither breaks the view nor is followed.
TEST_F(CertificateTest, ViewWritesANewFile)
{
    ScopedTempFolder temp;
    ScopedEnvironment environment;
    environment.Set("TEMP", temp / "");
    environment.Set("TMPDIR", temp / "");
    // Stands for the private folder of the user, beside the planted names in the shared one. It is
    // readable by others, so the 0700 checked later belongs to the folder created inside it.
    ASSERT_EQ(mkdir((temp / "own").c_str(), 0755), 0);
    environment.Set("UVN_FOLDER_LOCAL_APPDATA_LOW", temp / "own");
    const std::string record = temp / "shell.txt";
    environment.Set(PROCESS_SHELL_RECORD_VARIABLE, record);
    // Gives the second of the tab-separated fields in the last line of the shell record, the file
    // most recently opened: "a", "b" and "c" parted by tabs give "b".
    auto opened = [&]()
    {
        std::ifstream in(record);
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        const size_t tab = last.find('\t');
        return last.substr(tab + 1, last.find('\t', tab + 1) - tab - 1);
    };
    // Any non-null value will do as the window here, as the test has no real one.
    void* window = reinterpret_cast<void*>(1);
    // What another user planted in the shared folder under the names of the
    // next views: a folder (which nobody but its owner can remove) and a
    // link to a file of ours.
    const std::string victim = temp / "victim";
    // The content is compared at the end, to show that no view wrote through a link.
    WriteFile(victim, Bytes{'k', 'e', 'e', 'p'});
    for (unsigned number = 1; number <= 9; ++number)
    {
        char name[32];
        // Padded to three digits, uvn001.cer to uvn009.cer; odd numbers become folders and even
        // ones links, so both kinds lie in the way.
        std::snprintf(name, sizeof(name), "uvn%.3u.cer", number);
        if (number % 2)
            ASSERT_EQ(mkdir((temp / name).c_str(), 0700), 0);
        else
            ASSERT_EQ(symlink(victim.c_str(), (temp / name).c_str()), 0);
    }

    // With a viewer for ".cer" the DER itself is written, so the file can be compared byte for
    // byte.
    m_settings["View/HasViewer"] = ".cer";
    // Two views in a row, so the second has to find a name while the file of the first may still
    // be there.
    for (const Bytes* certificate : {s_leaf, s_ca})
    {
        ASSERT_EQ(CertificateViewData(window, certificate->data(), certificate->size()), 0u);
        const std::string file = opened();
        EXPECT_EQ(file.rfind(temp / "own/uvn/uvn", 0), 0u) << file;
        EXPECT_EQ(file.substr(file.size() - 4), ".cer");
        EXPECT_EQ(ReadFile(file), *certificate);
        // lstat describes a link itself, where stat would follow it and report the target as a
        // regular file.
        struct stat info = {};
        ASSERT_EQ(lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    struct stat folder = {};
    ASSERT_EQ(lstat((temp / "own/uvn").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(victim), (Bytes{'k', 'e', 'e', 'p'}));

    // Now ".cer" has no viewer, which leads to the PEM text.
    m_settings["View/HasViewer"] = ".txt";
    Record leaf = Create(*s_leaf);
    ASSERT_EQ(CertificateView(window, leaf.get()), 0u);
    const std::string text = opened();
    EXPECT_EQ(text.substr(text.size() - 4), ".txt");
    char* pem = CertificateToPem(leaf.get());
    ASSERT_NE(pem, nullptr);
    const Bytes file = ReadFile(text);
    // Compared as bytes, so the CRLF line ends of the PEM text must have reached the file
    // unchanged.
    EXPECT_EQ(std::string(file.begin(), file.end()), pem);
    std::free(pem);

    // Neither of the two types has a viewer now, so the call has to report an error and trace the
    // reason.
    m_settings["View/HasViewer"] = ".pdf";
    TraceCapture trace;
    EXPECT_EQ(CertificateViewData(window, s_leaf->data(), s_leaf->size()), 6u);
    EXPECT_TRUE(trace.Contains("Certificate - No viewer available"));
    // Missing data gives the same error code as a missing viewer.
    EXPECT_EQ(CertificateViewData(window, nullptr, 0), 6u);
}
