// The update description checks over descriptions signed by OpenSSL: the
// valid description and its record, and a table of tampered, wrapped and
// version cases, each with the trace that tells it.
#include "client/update/UpdateDescription.h"
#include "client/update/support/UpdateTestSupport.h"
#include "der/asn1/CDerKeyPair.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using namespace update_test;

namespace
{

// Builds signed update descriptions as text and checks which of them UpdateVerifyXml accepts, and
// with what record and trace. A Description holds the knobs of a case; Build turns it into a
// document, computing the digest over the Object text and the signature over the SignedInfo text
// in the form they take once canonicalised. Tests change the knobs before Build for a defect that
// is properly signed, or edit the text afterwards for one that is not. The fixture supplies the
// installed version, the allowed tags and the public key that the verdicts depend on.
constexpr const char* kNamespace = "http://www.w3.org/2000/09/xmldsig#";
// The tags that may occur in the content, in the order Vexlo writes them. A tag missing here, such
// as Evil in the table below, gets the whole description refused.
constexpr const char* kContentSyntax = "Time;Version;Package;Mode;FileName;FileSize;FileChecksum;FileServer;"
                                       "InfoTitle;InfoSubTitle;InfoText;InfoImage;InfoButton";

// The content element with its defaults one version above the installed 06090212, so an unchanged
// call gives an acceptable update. The image is passed as a whole element, not as its text, so
// that a case can write it as an empty-element tag or make it too long.
std::string Vexlo(const std::string& version = "06090213", const std::string& package = "A1",
                  const std::string& time = "20261219120000Z",
                  const std::string& image = "<InfoImage>img</InfoImage>")
{
    return "<Vexlo xmlns=\"\"><Time>" + time + "</Time><Version>" + version + "</Version><Package>" +
           package +
           "</Package><Mode>1/0/0</Mode><FileName>pkg.bin</FileName><FileSize>3000</FileSize>"
           "<FileChecksum>q83vEjRWeJA=</FileChecksum><FileServer>srv</FileServer><InfoTitle>Update "
           "_ID_</InfoTitle>"
           "<InfoSubTitle>Sub</InfoSubTitle><InfoText>Text _ID_ and _ID_</InfoText>" +
           image + "<InfoButton>Go</InfoButton></Vexlo>";
}

// A description as the publisher writes it, with the knobs of the cases.
struct Description
{
    std::string id = "upd1";
    std::string digest = "sha256";                 // DigestMethod and SignatureMethod
    std::string vexlo = Vexlo();                   // as the document holds it
    std::string signedVexlo;                       // what the digest covers; empty: vexlo
    std::string objectXmlns;                       // an xmlns of Object's own
    std::string inside;                            // after Vexlo inside Object, not digested
    std::string before;                            // between SignatureValue and Object, unsigned
    std::string reference;                         // the Reference URI; empty: "#" + id
    Bytes digestValue;                             // empty: the digest of the object text
    std::function<Bytes(const std::string&)> sign; // over the signed SignedInfo text
};

// A name other than sha1 and sha512 falls back to SHA-256, so a new digest has to be added here
// before a case can use it.
const EVP_MD* MdOf(const std::string& name)
{
    return name == "sha1" ? EVP_sha1() : name == "sha512" ? EVP_sha512() : EVP_sha256();
}

// The text the digest covers. It carries an xmlns even when the document's Object has none,
// because canonicalising Object by itself writes out the namespace it inherits from Signature.
// What a case puts in d.inside is left out, as a signature enveloped in Object is not digested.
std::string ObjectText(const Description& d)
{
    const std::string xmlns = d.objectXmlns.empty() ? kNamespace : d.objectXmlns;
    return "<Object xmlns=\"" + xmlns + "\" Id=\"" + d.id + "\">" +
           (d.signedVexlo.empty() ? d.vexlo : d.signedVexlo) + "</Object>";
}

// The children of SignedInfo, used twice by Build: for the signature and in the document. Elements
// without content are written as a start and an end tag, the canonical form, so the same bytes
// serve both.
std::string SignedInfoContent(const Description& d)
{
    // A case's own digestValue goes in unchanged, even if it does not fit the object; the
    // signature then still covers it.
    const Bytes digest = d.digestValue.empty() ? Digest(MdOf(d.digest), ObjectText(d)) : d.digestValue;
    return "<CanonicalizationMethod "
           "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></CanonicalizationMethod>"
           "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-" +
           d.digest + "\"></SignatureMethod><Reference URI=\"" +
           (d.reference.empty() ? "#" + d.id : d.reference) +
           "\"><DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#" + d.digest +
           "\"></DigestMethod><DigestValue>" + Base64(digest) + "</DigestValue></Reference>";
}

// Puts the document together. The signature is made last from the finished SignedInfo, so whatever
// a case changed in the description is signed with it, except d.before and d.inside, which go only
// into the document.
std::string Build(const Description& d)
{
    const std::string content = SignedInfoContent(d);
    // The signed text names the namespace on SignedInfo itself, while the document leaves it to
    // the Signature element around it. The verifier has to put it back before the signature can
    // match.
    const Bytes signature =
        d.sign("<SignedInfo xmlns=\"" + std::string(kNamespace) + "\">" + content + "</SignedInfo>");
    // Without an xmlns of its own the tag has only the Id, unlike the digested text of ObjectText.
    // With one, both forms are the same.
    const std::string objectTag = d.objectXmlns.empty()
                                      ? "<Object Id=\"" + d.id + "\">"
                                      : "<Object xmlns=\"" + d.objectXmlns + "\" Id=\"" + d.id + "\">";
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Signature xmlns=\"" + std::string(kNamespace) +
           "\"><SignedInfo>" + content + "</SignedInfo><SignatureValue>" + Base64(signature) +
           "</SignatureValue>" + d.before + objectTag + d.vexlo + d.inside + "</Object></Signature>";
}

// Changes the first occurrence only. A missing text fails the test instead of letting a case run
// on an unchanged document, but the assertion only leaves this function and the caller goes on.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

} // namespace

// Shares one signing key among the tests, while the configuration is set afresh for each of them.
class UpdateDescription : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_signer = std::make_unique<Signer>(); }
    static void TearDownTestSuite() { s_signer.reset(); }

    void SetUp() override
    {
        // The installed state that updates are measured against: a description has to be newer
        // than version 06090212 with package A1.
        configuration.Set({{{"Install", "Version"}, "06090212"},
                           {{"Install", "Build"}, "A1"},
                           {{"Install Update", "ContentSyntax"}, kContentSyntax},
                           {{"Install Update", "LinkDownload"}, "https://updates.example/<id>/files/"}});
        // The signer's public half goes under UpdateKey0; the table below also tries other key
        // names and another encoding.
        configuration.Keys({{"UpdateKey0", s_signer->PublicKeyInfo()}});
    }

    // A description that verifies as it stands. Signing is only stored here and happens in Build,
    // so a test may still change each knob of the result.
    static Description Signed()
    {
        Description d;
        d.sign = [](const std::string& text) { return s_signer->Sign(EVP_sha256(), text); };
        return d;
    }

    static bool Verify(const std::string& text, UpdateInfo& info)
    {
        // Cleared first, so that a field read after the call was written by this call and does not
        // stem from an earlier record.
        std::memset(&info, 0, sizeof info);
        return UpdateVerifyXml(text.data(), text.size(), &info);
    }

    static std::unique_ptr<Signer> s_signer;
    Configuration configuration;
};

std::unique_ptr<Signer> UpdateDescription::s_signer;

TEST_F(UpdateDescription, AnOpenSslSignedDescriptionGivesItsRecord)
{
    UpdateInfo info;
    TraceCapture trace;
    ASSERT_TRUE(Verify(Build(Signed()), info)) << trace.All();
    EXPECT_STREQ(info.Id, "upd1");
    EXPECT_STREQ(info.Time, "20261219120000Z");
    EXPECT_STREQ(info.Version, "06090213");
    EXPECT_STREQ(info.Package, "A1");
    EXPECT_STREQ(info.Mode, "1/0/0");
    EXPECT_STREQ(info.FileName, "pkg.bin");
    EXPECT_EQ(info.FileSize, 3000u);
    EXPECT_STREQ(info.FileChecksum, "q83vEjRWeJA=");
    // The content spells the placeholder _ID_, as a literal <id> would read as a tag; the record
    // holds it as <id>.
    EXPECT_STREQ(info.InfoTitle, "Update <id>");
    EXPECT_STREQ(info.InfoSubTitle, "Sub");
    EXPECT_STREQ(info.InfoText, "Text <id> and <id>");
    EXPECT_STREQ(info.InfoImage, "img");
    EXPECT_STREQ(info.InfoButton, "Go");
    // LinkDownload with "<id>" replaced by the empty id, then the file name.
    EXPECT_STREQ(info.DownloadUrl, "https://updates.example//files/pkg.bin");

    // The download URL: "<id>" replaced, the file name behind; a URL that
    // would not fit is none at all rather than the folder alone.
    char url[kUpdateUrlSize];
    configuration.Set("Install Update", "LinkDownload", "https://u.example/<id>/x/<id>/");
    // The id goes in at both places: /42/x/42/.
    ASSERT_TRUE(UpdateGetDownloadUrl("f.bin", "42", url));
    EXPECT_STREQ(url, "https://u.example/42/x/42/f.bin");
    const std::string folder = "https://updates.example/" + std::string(230, 'd') + "/"; // 255 characters
    configuration.Set("Install Update", "LinkDownload", folder);
    // 255 characters of folder and 4 of name make 259, the longest URL that still fits with its
    // terminator. A fifth character is refused, and the buffer is left empty.
    ASSERT_TRUE(UpdateGetDownloadUrl("abcd", "", url));
    EXPECT_EQ(url, folder + "abcd");
    EXPECT_FALSE(UpdateGetDownloadUrl("abcde", "", url));
    EXPECT_STREQ(url, "");
    configuration.Erase("Install Update", "LinkDownload");
    EXPECT_FALSE(UpdateGetDownloadUrl("abcd", "", url));

    // A value longer than its field keeps leaves the field empty.
    Description d = Signed();
    d.vexlo =
        Vexlo("06090213", "A1", "20261219120000Z", "<InfoImage>" + std::string(64, 'i') + "</InfoImage>");
    // 64 characters are too many for InfoImage. The description stays valid all the same; just the
    // one field is lost.
    ASSERT_TRUE(Verify(Build(d), info));
    EXPECT_STREQ(info.InfoImage, "");
}

TEST_F(UpdateDescription, TamperedWrappedAndOlderDescriptionsAreRefused)
{
    struct Case
    {
        const char* what;
        // Changes the description before it is built, so the change is digested and signed unless
        // the knob itself is an unsigned one.
        std::function<void(Description&)> shape;
        // Edits the finished document, after signing.
        std::function<void(std::string&)> tamper;
        std::function<void(Configuration&)> configure;
        bool valid;
        // A part of the trace that has to appear, or null where a valid description needs none.
        const char* trace;
    };
    // A generic lambda, so that one value fits all three function types of a case.
    const auto none = [](auto&) {};
    // The version cases show the order of the comparison. 06090212 with A2 passes, as the package
    // alone is newer, but 06090213 with A0 is refused, since a newer version does not make up for
    // an older package. PackageLast is an upper limit: the time 20261219120000Z passes below
    // 20270101000000Z and is refused above 20260101000000Z.
    const Case cases[] = {
        {"a changed Object byte", none,
         [](std::string& t) { ReplaceOnce(t, "<InfoButton>Go", "<InfoButton>Gu"); }, none, false,
         "Update - Invalid content digest"},
        {"a changed SignedInfo", none,
         [](std::string& t) { ReplaceOnce(t, "xml-exc-c14n#", "xml-exc-c14n#WithComments"); }, none, false,
         "Update - Invalid content signature"},
        {"a DigestValue of 35 bytes whose tail is the SHA-1",
         [](Description& d)
         {
             d.digest = "sha1";
             // The signature has to change along with d.digest, which names both algorithms in the
             // document; otherwise the signature check would fail first.
             d.sign = [](const std::string& text) { return s_signer->Sign(EVP_sha1(), text); };
             Bytes value(15, 0x5A);
             const Bytes tail = Digest(EVP_sha1(), ObjectText(d));
             // 15 filler bytes and 20 of SHA-1 make the length of a SHA-1 DigestInfo. The filler
             // is no real header, so it is the tail that is compared.
             value.insert(value.end(), tail.begin(), tail.end());
             d.digestValue = value;
         },
         none, none, true, nullptr},
        {"a bare digest as the signature's payload",
         [](Description& d) {
             // The payload is the 32 digest bytes without the DigestInfo in front that names the
             // algorithm, and that is refused.
             d.sign = [](const std::string& text)
             { return s_signer->SignPayload(Digest(EVP_sha256(), text)); };
         },
         none, none, false, "Update - Invalid content signature"},
        {"a signature under another digest than SignatureMethod names",
         [](Description& d)
         { d.sign = [](const std::string& text) { return s_signer->Sign(EVP_sha1(), text); }; },
         none, none, false, "Update - Invalid content signature"},
        {"SHA-512",
         [](Description& d)
         {
             d.digest = "sha512";
             d.sign = [](const std::string& text) { return s_signer->Sign(EVP_sha512(), text); };
         },
         none, none, true, nullptr},
        {"a tag outside ContentSyntax",
         [](Description& d) { ReplaceOnce(d.vexlo, "<Mode>", "<Evil>x</Evil><Mode>"); }, none, none, false,
         "Update - Content tag 'Evil' NOT allowed"},
        {"no ContentSyntax", none, none, [](Configuration& c) { c.Erase("Install Update", "ContentSyntax"); },
         false, "Update - Invalid content value"},
        {"an empty-element InfoImage digested written out",
         [](Description& d)
         {
             d.vexlo = Vexlo("06090213", "A1", "20261219120000Z", "<InfoImage />");
             // Canonical XML writes an empty element as a start and an end tag, so the digest
             // covers that form while the document keeps the short one. The next case digests the
             // short form and has to fail.
             d.signedVexlo = Vexlo("06090213", "A1", "20261219120000Z", "<InfoImage></InfoImage>");
         },
         none, none, true, nullptr},
        {"an empty-element InfoImage digested as it stands",
         [](Description& d) { d.vexlo = Vexlo("06090213", "A1", "20261219120000Z", "<InfoImage />"); }, none,
         none, false, "Update - Invalid content digest"},
        {"an enveloped Signature in Object",
         [](Description& d) { d.inside = "<Signature><SignatureValue>AAAA</SignatureValue></Signature>"; },
         none, none, true, nullptr},
        {"an Object with its own xmlns", [](Description& d) { d.objectXmlns = "urn:other"; }, none, none,
         true, nullptr},
        {"an unsigned Vexlo before Object", [](Description& d) { d.before = Vexlo("99999999", "Z9"); }, none,
         none, false, "Update - Invalid content structure"},
        {"a second Object", [](Description& d) { d.before = "<Object Id=\"x\"></Object>"; }, none, none,
         false, "Update - Invalid content structure"},
        {"a Reference to another Id", [](Description& d) { d.reference = "#other"; }, none, none, false,
         "Update - Invalid content reference"},
        {"no key verifies it", none, none,
         [](Configuration& c) {
             // Replaces the fixture's keys with a single foreign one, so the signature finds no
             // key that fits.
             c.Keys({{"UpdateKey", Signer(1024).PublicKeyInfo()}});
         },
         false, "Update - Invalid content signature"},
        {"the key as RSAPublicKey in UpdateKey9, after a foreign UpdateKey", none, none,
         [](Configuration& c) {
             // The search has to go on past a key that does not match, and take a bare
             // RSAPublicKey as well as the SubjectPublicKeyInfo the other cases use.
             c.Keys({{"UpdateKey", Signer(1024).PublicKeyInfo()}, {"UpdateKey9", s_signer->RsaPublicKey()}});
         },
         true, nullptr},
        // Versions against [Install] Version 06090212 and Build A1.
        {"the same version with package A2", [](Description& d) { d.vexlo = Vexlo("06090212", "A2"); }, none,
         none, true, nullptr},
        {"the same version and package", [](Description& d) { d.vexlo = Vexlo("06090212", "A1"); }, none,
         none, false, "Update - Invalid package info"},
        {"a version written with dots", [](Description& d) { d.vexlo = Vexlo("6.9.2.13", "A1"); }, none, none,
         false, "Update - Invalid package info"},
        {"an older version", [](Description& d) { d.vexlo = Vexlo("06090211", "A9"); }, none, none, false,
         "Update - Invalid package info"},
        {"a package older than the installed one", [](Description& d) { d.vexlo = Vexlo("06090213", "A0"); },
         none, none, false, "Update - Invalid package info"},
        {"a time below PackageLast", none, none,
         [](Configuration& c) { c.Set("Install Update", "PackageLast", "20270101000000Z"); }, true, nullptr},
        {"a time above PackageLast", none, none,
         [](Configuration& c) { c.Set("Install Update", "PackageLast", "20260101000000Z"); }, false,
         "Update - Invalid package info"},
    };
    for (const Case& c : cases)
    {
        // Restores keys and settings, which the configure step of the case before may have erased
        // or replaced.
        SetUp();
        Description d = Signed();
        // The order matters: shape has to come before Build, which signs, and tamper after it.
        c.shape(d);
        std::string text = Build(d);
        c.tamper(text);
        c.configure(configuration);
        TraceCapture trace;
        UpdateInfo info;
        EXPECT_EQ(Verify(text, info), c.valid) << c.what << "\n" << trace.All();
        if (c.trace)
        {
            EXPECT_TRUE(trace.Contains(c.trace)) << c.what << "\n" << trace.All();
        }
    }
}

TEST_F(UpdateDescription, TheWrappedVexloDoesNotSupplyTheFields)
{
    // An unsigned Version ahead of Object would be the first one a lookup
    // over the whole document finds: the record keeps the signed one.
    Description d = Signed();
    std::string text = Build(d);
    UpdateInfo info;
    // The document verifies before the change, so the second verdict can be laid to the inserted
    // element alone.
    ASSERT_TRUE(Verify(text, info));
    EXPECT_STREQ(info.Version, "06090213");
    // The element lands between SignedInfo and SignatureValue, outside both the digested and the
    // signed text, so verification still succeeds. What counts is that the Version is read from
    // the signed Object.
    ReplaceOnce(text, "<SignatureValue>", "<Unsigned><Version>99999999</Version></Unsigned><SignatureValue>");
    TraceCapture trace;
    ASSERT_TRUE(Verify(text, info)) << trace.All();
    EXPECT_STREQ(info.Version, "06090213");
}

TEST_F(UpdateDescription, TheKeyOperationAcceptsOnlyAWholeType1Block)
{
    // RsaPublicDecrypt: the payload of an OpenSSL signature is its
    // DigestInfo; other blocks are refused.
    CDerKeyPair key;
    const Bytes info = s_signer->PublicKeyInfo();
    ASSERT_EQ(key.Decode(info.data(), info.size()), kDerOk);
    const Bytes signature = s_signer->Sign(EVP_sha256(), "text");
    Bytes buffer(signature.size());
    // In and out: the room of the buffer on entry, the payload's length afterwards. It is
    // therefore set again before each call below.
    uint64_t length = buffer.size();
    ASSERT_TRUE(key.RsaPublicDecrypt(signature.data(), signature.size(), buffer.data(), &length));
    // For SHA-256 the DigestInfo is a header of 19 bytes followed by the 32 of the digest, 51 in
    // all; the digest starts at offset 19.
    ASSERT_EQ(length, 19u + 32u);
    const Bytes digest = Digest(EVP_sha256(), "text");
    EXPECT_EQ(Bytes(buffer.begin() + 19, buffer.begin() + 51), digest);

    // A block with eight padding bytes only: the payload leaves 256 - 11.
    const Bytes longPayload(256 - 11, 0x42);
    const Bytes eight = s_signer->SignPayload(longPayload);
    length = buffer.size();
    EXPECT_FALSE(key.RsaPublicDecrypt(eight.data(), eight.size(), buffer.data(), &length));
    // 00 01, nine bytes of FF and the closing 00 take 12 of the 256 bytes, which leaves 244 for
    // the payload.
    const Bytes nine = s_signer->SignPayload(Bytes(256 - 12, 0x42));
    length = buffer.size();
    EXPECT_TRUE(key.RsaPublicDecrypt(nine.data(), nine.size(), buffer.data(), &length));
    EXPECT_EQ(length, 256u - 12u);
    // A signature one byte short, and a room too small.
    length = buffer.size();
    EXPECT_FALSE(key.RsaPublicDecrypt(signature.data(), signature.size() - 1, buffer.data(), &length));
    length = signature.size() - 1;
    // The payload of 51 bytes would fit in 255, yet the call is refused: the room has to be as
    // large as the whole signature.
    EXPECT_FALSE(key.RsaPublicDecrypt(signature.data(), signature.size(), buffer.data(), &length));
}
