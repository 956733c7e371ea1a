// The signer through the plug-in API, over a soft token of our module
// holding the objects of make-cert-token.sh (an RSA-2048 key with a
// digitalSignature certificate, a P-256 key with a nonRepudiation one, both
// issued by an OpenSSL test CA whose key is P-256).  openssl cms -verify,
// asn1parse, pkeyutl and x509 are the oracles; the dialogs run on the
// headless backend, which records what it showed.
#include "client/ShowDialogParams.h"
#include "der/x509/CCertificate.h"
#include "dialogs/CDlgEnterPin.h"
#include "dialogs/CDlgEnterPinEx.h"
#include "dialogs/CDlgSelectCert.h"
#include "dialogs/DlgPinLogon.h"
#include "foundation/helper/SystemInfo.h"
#include "platform/UiDialogScript.h"
#include "platform/support/TestEnvironment.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"
#include "support/StoreIssuer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace
{

using Bytes = std::vector<uint8_t>;

// One PIN serves three places that have to agree: make-cert-token.sh gives it to the token,
// SignData sets it as "Password", and the PIN dialog tests type it into kDlgPinField.
constexpr const char* kPin = "135790";

// Returns what the command printed. A caller that must tell failure from unusual output passes ok;
// the others compare the text, so a failed command shows up there as a mismatch.
std::string Shell(const std::string& command, bool* ok = nullptr)
{
    return PlgShell(command, ok);
}

// The bytes are taken without any text conversion, which DER and random data need. A file that
// cannot be opened gives an empty vector, not an error.
Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The openssl command that callers start next therefore finds the complete content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// '%' and two hex digits give a byte; everything else is taken as it is.
std::string PercentDecoded(const std::string& text)
{
    std::string out;
    // The bound i + 2 < size asks for two characters after the '%': "%41" has size 3 and gives the
    // byte 0x41, while a trailing "%4" is copied as it stands. The two extra steps plus the loop's
    // own increment skip the whole escape. Two characters that are not hex digits make std::stoi
    // throw, so callers check the alphabet first where it matters.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && i + 2 < text.size())
        {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            out += text[i];
    return out;
}

// The token and the files of the suite, made once.
struct Material
{
    // Members are destroyed in reverse order, so environment goes before the folder that its
    // variables point into.
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    std::string dataBase64;
    // Stays false until the token, the random data and its Base64 text all exist. SetUp skips the
    // test on false, and TearDown then leaves early.
    bool ready = false;
};
// Owned by the suite: allocated in SetUpTestSuite, deleted in TearDownTestSuite. The free helpers
// that write scratch files, such as FromBase64 and Base64Text, dereference it, so they work only
// inside PlgSigner tests; the PlgSignerState tests do without it.
Material* g_material = nullptr;

// Each test gets a fresh plug-in handle over the shared token, with the headless dialogs and the
// trace switched on around it. Tests talk to the signer through Set, Get and PlgInvoke, and judge
// it by result codes, trace lines, recorded dialogs and openssl.
class PlgSigner : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Allocated before the first early return, because SetUp reads g_material->ready even when
        // pkcs11-tool is missing.
        g_material = new Material();
        Material& m = *g_material;
        if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
            return;
        const std::string module = std::string(UVN_BIN_DIR) + "/uvnp11.so";
        std::ofstream(m.folder / "local.cfg") << "[SoftToken]\n1=" << (m.folder / "sign.tkn") << "\n";
        // The variables and both configuration files are in place before the script runs, since a
        // child process takes its environment at its start.
        m.environment.Set("UVN_CONFIG_GLOBAL", m.folder / "global.cfg");
        m.environment.Set("uvnconfiglocal", m.folder / "local.cfg");
        m.environment.Set("XDG_CACHE_HOME", m.folder / "cache");
        WriteGlobal("");
        bool ok = false;
        Shell("bash " CLIENT_SOURCE_DIR "/make-cert-token.sh " + m.folder.Path() + " " + module + " " + kPin +
                  " --slot 100",
              &ok);
        if (!ok)
            return;
        // Random bytes cover values that an encoding could mangle, and they do not compress, which
        // the compression test depends on. 1024 is also a multiple of the 16-byte AES block, so
        // padding adds a whole block in the encryption tests.
        Shell("head -c 1024 /dev/urandom > " + m.folder.Path() + "/data.bin", &ok);
        m.dataBase64 = Shell("openssl base64 -A -in " + m.folder.Path() + "/data.bin");
        // The Base64 text is tested as well as ok, because the second command reports no status of
        // its own.
        m.ready = ok && !m.dataBase64.empty();
    }
    static void TearDownTestSuite()
    {
        delete g_material;
        g_material = nullptr;
    }
    // The global configuration: the module, no readers, the test program
    // (a host without a page) allowed everything and the pages the tests
    // sign for allowed to use the tokens, then more.
    static void WriteGlobal(const std::string& more)
    {
        // The file is rewritten from scratch on each call, so nothing from an earlier call
        // remains. The extra text comes last and can therefore open a section of its own, as
        // "[Signing]\nHostInformation=2\n" does.
        std::ofstream(g_material->folder / "global.cfg", std::ios::trunc)
            << "[Pkcs11]\nLibrary=" << UVN_BIN_DIR << "/uvnp11.so\nWaitForSmartCardService=0\n"
            << "[SmartCardReader]\nDetect=0\n"
            << "[Plugin]\nAllowed=plugin_tests,1\n"
            << "[AllowedServers]\nhttps://shop.example=2\nhttps://localhost=2\nhttp://localhost=2\n"
            << "http://127.0.0.1=2\n"
            << more;
    }

    void SetUp() override
    {
        if (!g_material->ready)
            GTEST_SKIP() << "pkcs11-tool missing or the token could not be made";
        // Drops sections that an earlier test appended, such as the HostInformation mode, so the
        // result does not depend on the order of the tests.
        WriteGlobal("");
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(5000);
        HelperSetDesktopVisibleFunction([] { return true; });
        DlgInstallNativePinDialogs();
        HelperSetPinLogon(DlgPinLogon);
        HostTrace::Start();
        // Comes last: the configuration, dialog hooks and trace have to be in place before the
        // handle exists. The ASSERT inside Open leaves only Open itself, though gtest still
        // records the fatal failure and does not run the test body.
        Open();
    }
    void TearDown() override
    {
        // gtest calls TearDown even after a skip in SetUp. Nothing was installed in that case, so
        // there is nothing to undo.
        if (!g_material->ready)
            return;
        // The handle is finalized while the trace and the hooks are still installed; they are
        // taken away afterwards.
        Close();
        HostTrace::Stop();
        HelperSetPinLogon(nullptr);
        HelperSetDesktopVisibleFunction(nullptr);
        // A dialog step that went wrong fails the test here, even if the result codes looked
        // right. The message is evaluated only when the check fails, so front() is not called on
        // an empty list. The check has to precede UiScriptReset.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }
    // Overwrites m_handle without finalizing the old one, so a test that wants a second handle
    // calls Close first. The post callback and its data are passed on for the tests of PostURL.
    void Open(PlgPostCallback post = nullptr, void* postData = nullptr)
    {
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, post, postData, &m_handle), 1);
    }
    void Close()
    {
        // The null check and the reset below make a second call harmless, so TearDown can call
        // Close whatever the test did with its handle.
        if (m_handle)
            PlgFinalize(m_handle);
        m_handle = nullptr;
    }
    void Set(const char* name, const std::string& value) { PlgSetProperty(m_handle, name, value.c_str()); }
    // The text is copied into a std::string at once, so later calls on the handle cannot change
    // what the test compares.
    std::string Get(const char* name) { return PlgGetProperty(m_handle, name); }
    // Data of the suite, the PIN as "Password", then Sign.
    int SignData()
    {
        // Data is set on every call because a Sign consumes it: a second Sign without new data
        // gives 19. Setting the PIN here also means no PIN dialog is needed, so the PIN dialog
        // loop sets Data itself instead of calling this.
        Set("Password", kPin);
        Set("Data", g_material->dataBase64);
        return PlgInvoke(m_handle, "Sign");
    }
    static std::string Path(const std::string& name) { return g_material->folder / name; }
    static std::string Base64Of(const std::string& file)
    {
        return Shell("openssl base64 -A -in " + Path(file));
    }
    // openssl cms -verify of the DER message (detached: against data.bin);
    // empty when it verifies and the content is data.bin, else the reason.
    static std::string CmsVerify(const std::string& der, bool detached)
    {
        // The message goes through a file because openssl reads it there. The signer's certificate
        // has to chain to ca.pem, so a message from another CA is refused. A detached message
        // holds no content, hence -content with data.bin.
        WriteBytes(Path("message.der"), der);
        bool ok = false;
        const std::string out =
            Shell("openssl cms -verify -binary -inform DER -in " + Path("message.der") + " -CAfile " +
                      Path("ca.pem") + (detached ? " -content " + Path("data.bin") : "") + " -out " +
                      Path("content.bin"),
                  &ok);
        // An empty string means success to the callers, so a failure without any output has to be
        // turned into some text.
        if (!ok)
            return out.empty() ? "refused" : out;
        // openssl writes the content it verified to content.bin. Comparing it shows that the
        // signature covers the data of the suite, not merely that it is valid for something.
        return ReadBytes(Path("content.bin")) == ReadBytes(Path("data.bin")) ? "" : "the content differs";
    }
    // The number of dialogs of the template the headless backend showed.
    static size_t Shown(uint32_t templateId)
    {
        size_t count = 0;
        // The comparison gives a bool that adds 0 or 1, so several showings of one template are
        // counted, not just noticed.
        for (const UiShownDialog& dialog : UiScriptShownDialogs())
            count += dialog.templateId == templateId;
        return count;
    }

    void* m_handle = nullptr;
};

// ---- Encodings ---------------------------------------------------------------------------

struct EncodingRow
{
    // A row sets its flags on a cleared handle, and decode is the test's own inverse of the
    // encoding expected from them. All rows have to end in a DER message that CmsVerify accepts.
    const char* name;
    std::vector<std::pair<const char*, const char*>> flags;
    std::string (*decode)(const std::string& text);
};

std::string FromPercent(const std::string& text)
{
    // Every byte of a DER message that is not a letter, a digit or '_' is
    // escaped; nothing else is.
    EXPECT_TRUE(std::regex_match(text, std::regex("([0-9A-Za-z_]|%[0-9A-F]{2})+"))) << text.substr(0, 80);
    return PercentDecoded(text);
}
// Checks the form and then lets openssl decode it. -A expects a single line, and the expression
// admits no line break, so text with wrapped lines has to be joined first, as FromMime does. An
// empty string fails the check too.
std::string FromBase64(const std::string& text)
{
    EXPECT_TRUE(std::regex_match(text, std::regex("[A-Za-z0-9+/]+=*"))) << text.substr(0, 80);
    WriteBytes(g_material->folder / "text.b64", text);
    return Shell("openssl base64 -d -A -in " + (g_material->folder / "text.b64"));
}
// Only uppercase digits in whole pairs are accepted, so "0A" passes while "0a" and "0" fail. The
// loop bound keeps both digits of a pair inside the text even after a failed expectation.
std::string FromHex(const std::string& text)
{
    EXPECT_TRUE(std::regex_match(text, std::regex("([0-9A-F]{2})+"))) << text.substr(0, 80);
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}
std::string FromMime(const std::string& text)
{
    // The whole MIME part is percent-encoded, so that layer comes off first. What remains is
    // headers, an empty line and a Base64 body.
    const std::string part = FromPercent(text);
    EXPECT_NE(part.find("Content-Type: application/pkcs7-signature;"), std::string::npos) << part;
    EXPECT_NE(part.find("filename=\"smime.p7s\""), std::string::npos) << part;
    EXPECT_NE(part.find("Content-Transfer-Encoding: base64"), std::string::npos) << part;
    // The first "\r\n\r\n" ends the headers, and body + 4 skips it. Without one there is no body,
    // and the empty result makes the verification fail.
    const size_t body = part.find("\r\n\r\n");
    if (body == std::string::npos)
        return "";
    std::string base64;
    for (char c : part.substr(body + 4))
        if (c != '\r' && c != '\n')
            base64 += c;
    return FromBase64(base64);
}

TEST_F(PlgSigner, EveryEncodingCarriesTheSameVerifiableMessage)
{
    // The rows also try different spellings of the flags: "1" and "0", "no" and "true". In the
    // third row Base64 keeps its default of off, so switching URLEncode off leaves plain
    // hexadecimal.
    const EncodingRow rows[] = {
        {"default", {}, &FromPercent},
        {"Base64 without URLEncode", {{"Base64", "1"}, {"URLEncode", "0"}}, &FromBase64},
        {"both off", {{"URLEncode", "no"}}, &FromHex},
        {"MIME with URLEncode", {{"MIME", "true"}}, &FromMime},
    };
    for (const EncodingRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Flags from the row before must not carry over: the hexadecimal row would otherwise still
        // have Base64 on from the row above it.
        PlgClear(m_handle);
        for (const auto& [name, value] : row.flags)
            Set(name, value);
        ASSERT_EQ(SignData(), 0);
        const std::string signature = Get("Signature");
        EXPECT_EQ(CmsVerify(row.decode(signature), false), "");
    }
}

// ---- Refusals ----------------------------------------------------------------------------

TEST_F(PlgSigner, SignRefusesWhatCannotBeSigned)
{
    struct Row
    {
        const char* name;
        std::vector<std::pair<const char*, std::string>> properties;
        bool data;
        int result;
        const char* trace;
    };
    // Forty hexadecimal digits have the form of a SHA-1 certificate id, so the value is looked up
    // as an id and fails for want of a match, not because of its shape.
    const std::string noSuchId(40, 'A');
    // The version is eight digits, so "99999999" is compared and is newer, while the four
    // characters of "99.0" do not stop the signature. In the last row 44 Base64 characters without
    // padding give 44 / 4 * 3 = 33 bytes, one more than a SHA-256 digest. A raw signature has no
    // signed attributes that could hold host information, so that pair is refused.
    const Row rows[] = {
        {"a newer expected version", {{"ExpectedVersion", "99999999"}}, true, 19, "PlgSigner - Bad version"},
        {"an expected version of another length", {{"ExpectedVersion", "99.0"}}, true, 0, nullptr},
        {"no data", {}, false, 19, "PlgSigner - No data"},
        {"a certificate id that matches nothing",
         {{"Certificate", noSuchId}},
         true,
         0xE0,
         "PlgSigner - No certificate"},
        {"raw with the host attribute",
         {{"Server", "https://shop.example/pay"}, {"Raw", "1"}, {"IncludeHostInfo", "1"}},
         true,
         1,
         "PlgSigner - Raw signature is not allowed"},
        {"a digest of 33 bytes",
         {{"Digested", "1"}, {"Data", std::string(44, 'A')}},
         false,
         19,
         "PlgSigner - No signature algorithm"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new handle is opened instead of calling PlgClear, because PlgClear keeps the Server
        // value and one row sets it. The trace is cleared after Open so that only this row's lines
        // are searched.
        Close();
        UiScriptReset();
        Open();
        HostTrace::Clear();
        // A row's own properties come first. The digest row brings its own Data and has data =
        // false, so the suite's data does not replace it below.
        for (const auto& [name, value] : row.properties)
            Set(name, value);
        Set("Password", kPin);
        if (row.data)
            Set("Data", g_material->dataBase64);
        EXPECT_EQ(PlgInvoke(m_handle, "Sign"), row.result);
        if (row.trace)
        {
            EXPECT_TRUE(HostTrace::Has(row.trace));
        }
        // No selection window for a certificate id that names nothing.
        EXPECT_EQ(Shown(DLG_SELECT_CERT_TEMPLATE), 0u);
        if (row.result != 0)
        {
            EXPECT_EQ(Get("Signature"), "");
        }
        // The data is consumed either way.
        EXPECT_EQ(PlgInvoke(m_handle, "Sign"), 19);
    }
}

// ---- Digests and raw signatures ------------------------------------------------------------

TEST_F(PlgSigner, ADigestIsSignedDetachedAndRawSignaturesVerifyUnderTheKey)
{
    const std::string rsa = Base64Of("rsa.der");
    Shell("openssl x509 -in " + Path("rsa.pem") + " -pubkey -noout -out " + Path("rsa-key.pem"));
    // The digest is made by openssl as 32 raw bytes. It serves both as input for the signer in the
    // digested rows and as the reference for the raw signatures.
    Shell("openssl dgst -sha256 -binary -out " + Path("data.sha256") + " " + Path("data.bin"));
    const std::string digest = Base64Of("data.sha256");
    struct Row
    {
        const char* name;
        bool digested;
        bool raw;
    };
    // The fourth combination, neither digested nor raw, is the attached message that the encoding
    // test already covers.
    for (const Row& row : {Row{"digest in a detached message", true, false},
                           Row{"raw over the data", false, true}, Row{"raw over the digest", true, true}})
    {
        SCOPED_TRACE(row.name);
        PlgClear(m_handle);
        // The RSA certificate, issued with ECDSA: the signature is still an
        // RSA one.
        Set("Certificate", rsa);
        Set("Base64", "1");
        Set("URLEncode", "0");
        Set("Digested", row.digested ? "1" : "0");
        Set("Raw", row.raw ? "1" : "0");
        Set("Password", kPin);
        Set("Data", row.digested ? digest : g_material->dataBase64);
        ASSERT_EQ(PlgInvoke(m_handle, "Sign"), 0);
        const std::string signature = FromBase64(Get("Signature"));
        if (!row.raw)
        {
            // With only a digest the signer has no content to embed, so the message is detached
            // and is verified against data.bin.
            EXPECT_EQ(CmsVerify(signature, true), "");
            continue;
        }
        // Both raw rows are checked against the same digest file. That shows that the signer
        // hashes plain data with SHA-256 itself, and that it does not hash a value announced as
        // Digested a second time.
        WriteBytes(Path("raw.sig"), signature);
        bool ok = false;
        const std::string out =
            Shell("openssl pkeyutl -verify -pubin -inkey " + Path("rsa-key.pem") +
                      " -pkeyopt digest:sha256 -in " + Path("data.sha256") + " -sigfile " + Path("raw.sig"),
                  &ok);
        EXPECT_TRUE(ok) << out;
    }
}

// ---- Host information ----------------------------------------------------------------------

TEST_F(PlgSigner, TheHostGoesIntoTheSignedAttributesOnlyOverASecureChannel)
{
    struct Row
    {
        const char* mode;
        const char* server;
        int result;
        const char* host; // in the signed attributes
    };
    const Row rows[] = {
        // The host attribute carries the host's address too: the names
        // resolve here.
        {"2", "https://localhost:443/checkout?x=1", 0, "https://localhost"},
        {"2", "http://127.0.0.1/checkout", 1, nullptr},
        {"2", "http://localhost/checkout", 1, nullptr},
        {"0x82", "http://127.0.0.1/checkout", 0, "http://127.0.0.1"},
        {"2", "http://localhost:8080/app/sign", 0, "http://localhost:8080"},
        {"0", "https://localhost/", 0, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.mode) + " " + row.server);
        // The mode is written before the handle is reopened, so the new handle works under it. The
        // new handle is needed for Server as well, which accepts an origin once.
        WriteGlobal(std::string("[Signing]\nHostInformation=") + row.mode + "\n");
        Close();
        Open();
        HostTrace::Clear();
        Set("Server", row.server);
        Set("Base64", "1");
        Set("URLEncode", "0");
        ASSERT_EQ(SignData(), row.result);
        if (row.result != 0)
        {
            EXPECT_TRUE(HostTrace::Has("PlgSigner - Not using secure channel (https)"));
            continue;
        }
        WriteBytes(Path("host.der"), FromBase64(Get("Signature")));
        const std::string parsed = Shell("openssl asn1parse -inform DER -in " + Path("host.der"));
        // Compares two truths, so the attribute's type has to be present when a host is expected
        // and absent when none is.
        EXPECT_EQ(parsed.find(":1.2.752.179.11.1") != std::string::npos, row.host != nullptr) << parsed;
        if (row.host)
        {
            EXPECT_NE(parsed.find(std::string(":") + row.host + "\n"), std::string::npos) << parsed;
        }
        // The attribute is part of what is signed, so the message has to verify with it in place.
        EXPECT_EQ(CmsVerify(FromBase64(Get("Signature")), false), "");
    }
}

// ---- Post --------------------------------------------------------------------------------

struct PostRecord
{
    // answer is what the callback gives back to the signer; the other fields keep what the signer
    // passed in, for the test to examine after the call.
    int answer = 0;
    int calls = 0;
    std::string url, window, body;
};

// data is the pointer given to Open, which hands it to PlgInitialize. The body is copied by its
// length, so the callback does not rely on a terminating zero. The strings are copied because the
// test looks at them after the callback has returned.
int RecordPost(void* data, const char* url, const char* window, const char* body, intptr_t length)
{
    PostRecord& record = *static_cast<PostRecord*>(data);
    ++record.calls;
    record.url = url;
    record.window = window;
    record.body.assign(body, static_cast<size_t>(length));
    return record.answer;
}

TEST_F(PlgSigner, TheSignatureIsPostedThroughTheHost)
{
    // The callback's answer becomes the result of Sign: 0 is success, and 1 comes back as 1 with
    // the trace of a failed post. The signature can still be read from the handle in both cases.
    for (int answer : {0, 1})
    {
        SCOPED_TRACE(answer);
        PostRecord record;
        record.answer = answer;
        Close();
        Open(&RecordPost, &record);
        HostTrace::Clear();
        Set("PostURL", "https://shop.example/receive");
        Set("DataReturnName", "data");
        Set("VersionReturnName", "ver");
        EXPECT_EQ(SignData(), answer);
        ASSERT_EQ(record.calls, 1);
        EXPECT_EQ(record.url, "https://shop.example/receive");
        // No window name was set, so this is the default.
        EXPECT_EQ(record.window, "_self");
        const std::string signature = Get("Signature");
        std::smatch parts;
        // Fields can be split at '&' because percent-encoding escapes that character inside the
        // values. The first field has its default name, and the other two appear under the names
        // set above.
        ASSERT_TRUE(std::regex_match(record.body, parts,
                                     std::regex("SignedData=([^&]+)&data=([^&]+)&ver=([0-9]{8})")))
            << record.body.substr(0, 200);
        EXPECT_EQ(parts[1].str(), signature);
        const Bytes data = ReadBytes(Path("data.bin"));
        // The posted data is the decoded content of data.bin, percent-encoded, not the Base64 text
        // that was set as Data.
        EXPECT_TRUE(PercentDecoded(parts[2].str()) == std::string(data.begin(), data.end()));
        EXPECT_EQ(CmsVerify(PercentDecoded(parts[1].str()), false), "");
        EXPECT_EQ(HostTrace::Has("PlgSigner - Failed to post"), answer != 0);
    }
    // No post callback: the post fails.
    Close();
    Open();
    HostTrace::Clear();
    Set("PostURL", "https://shop.example/receive");
    EXPECT_EQ(SignData(), 1);
    EXPECT_TRUE(HostTrace::Has("PlgSigner - Failed to post"));
}

// ---- Origin and certificate forms ----------------------------------------------------------

class ProbeSigner : public CPlg
{
public:
    using CPlg::m_certificate;
    using CPlg::m_pageAccessMode;
    using CPlg::m_server;
    using CPlg::m_slotId;
    // A null from GetProperty becomes an empty string, since building a std::string from a null
    // pointer is undefined. The names made public above let the tests look at state that the
    // plug-in API does not show.
    std::string Read(const char* name)
    {
        const char* text = GetProperty(name);
        return text ? text : "";
    }
};

// Works on CPlg objects directly, without the token or the files of g_material, so these tests run
// even where pkcs11-tool is missing.
class PlgSignerState : public PlgHandleTest
{
protected:
    void SetUp() override
    {
        PlgHandleTest::SetUp();
        m_probe.Initialize(nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        // The probe is finalized before the base class takes down what it set up, the reverse of
        // the order in SetUp.
        m_probe.Finalize();
        PlgHandleTest::TearDown();
    }
    ProbeSigner m_probe;
};

TEST_F(PlgSignerState, TheServerIsCutToItsOriginAndSetOnce)
{
    const std::pair<const char*, const char*> rows[] = {
        {"https://shop.example:443/pay/now", "https://shop.example"},
        {"https://shop.example:443", "https://shop.example:443"},
        {"http://shop.example:80/pay", "http://shop.example"},
        {"HTTP://shop.example:80/pay", "HTTP://shop.example"},
        {"https://shop.example:80/pay", "https://shop.example:80"},
        {"http://shop.example:8080/pay", "http://shop.example:8080"},
        {"https://shop.example/pay://x/y", "https://shop.example"},
        {"file:///home/user/page.html", "file:///home/user/page.html"},
    };
    for (const auto& [value, stored] : rows)
    {
        SCOPED_TRACE(value);
        // Every row needs its own object, because the first origin stays for the life of a signer.
        ProbeSigner probe;
        probe.Initialize(nullptr, nullptr, nullptr, nullptr);
        probe.SetProperty("Server", value);
        EXPECT_EQ(probe.m_server, stored);
        // A second origin is refused, a file:// page's first one too.
        HostTrace::Clear();
        probe.SetProperty("Server", "https://other.example/x");
        EXPECT_EQ(probe.m_server, stored);
        EXPECT_TRUE(HostTrace::Has(std::string("PlgSigner - Server value already set (") + stored + ")"));
        probe.Finalize();
    }
    // Only the wrappers' placeholder is replaced, once; PlgClear keeps it.
    m_probe.SetProperty("Server", "file:///blank");
    // The placeholder gives way to this origin. The next one comes too late, and Clear does not
    // reopen the choice.
    m_probe.SetProperty("Server", "https://shop.example/pay");
    m_probe.SetProperty("Server", "https://other.example/");
    m_probe.Clear();
    EXPECT_EQ(m_probe.m_server, "https://shop.example");
}

TEST_F(PlgSignerState, ALocalFileIsReadOnlyForTheHostOrAPageAllowedEverything)
{
    ScopedTempFolder folder;
    const std::string pem = folder / "cert.pem";
    // A self-signed certificate is enough here, as only its subject is read back. The backslash
    // reaches the shell and keeps "File Holder" one argument. LD_PRELOAD is removed so that
    // openssl starts without libraries preloaded into the test process.
    ASSERT_EQ(
        std::system(("env -u LD_PRELOAD openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-keyout " +
                     std::string(folder / "key.pem") + " -subj /CN=File\\ Holder -days 2 -out " + pem +
                     " 2>/dev/null")
                        .c_str()),
        0);
    std::ofstream(folder / "data.txt") << "local secret";
    struct Row
    {
        const char* server;
        int64_t mode;
        bool read;
    };
    // Mode -1 stands for not yet decided, 2 for a page that may use the tokens and 1 for one
    // allowed everything. Reading works without a server, with the placeholder and in mode 1;
    // permission to use the tokens does not extend to local files.
    for (const Row& row :
         {Row{nullptr, -1, true}, Row{"file:///blank", -1, true}, Row{"https://shop.example/", -1, false},
          Row{"file:///home/u/page.html", -1, false}, Row{"https://shop.example/", 2, false},
          Row{"https://shop.example/", 1, true}})
    {
        SCOPED_TRACE(std::string(row.server ? row.server : "(host)") + " mode " + std::to_string(row.mode));
        ProbeSigner probe;
        probe.Initialize(nullptr, nullptr, nullptr, nullptr);
        if (row.server)
            probe.SetProperty("Server", row.server);
        // Written straight into the member after Server is set, so that the row's mode is in force
        // for the file requests that follow.
        probe.m_pageAccessMode = row.mode;
        probe.SetProperty("Certificate", pem.c_str());
        // Looks at the member instead of asking for a property, since reading a property would
        // decide the mode before LoadData is tried.
        EXPECT_EQ(probe.m_certificate != nullptr, row.read);
        probe.SetProperty("FileName", std::string(folder / "data.txt").c_str());
        probe.SetProperty("URLEncode", "0");
        probe.SetProperty("Base64", "1");
        // The signer's own guard, behind the access control (which lets
        // only pages of the mode "all" invoke "LoadData"); the writes above
        // decided no mode.
        EXPECT_EQ(probe.LoadData(true), row.read ? 0 : 6);
        // (These reads decide the mode: a file:// page of this program is
        // then allowed everything, but its requests above were made before.)
        EXPECT_EQ(probe.Read("Subject"), row.read ? "2.5.4.3=File Holder" : "");
        // The expected text is the Base64 form of the 12 bytes "local secret". A refused read has
        // to leave Data empty.
        EXPECT_EQ(probe.Read("Data"), row.read ? "bG9jYWwgc2VjcmV0" : "");
        probe.Finalize();
    }
}

TEST_F(PlgSigner, TheCertificateIsNamedByBase64OrByItsIdOnAToken)
{
    const Bytes der = ReadBytes(Path("ec.der"));
    const std::string thumbprint =
        Shell("openssl x509 -inform DER -in " + Path("ec.der") + " -noout -fingerprint -sha1");
    std::string id;
    // openssl prints a label, '=' and pairs joined by colons. The label has to be cut off first
    // because it contains letters that count as hexadecimal digits. Dropping the colons and the
    // newline leaves the 40 digits of a SHA-1 value.
    for (char c : thumbprint.substr(thumbprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            id += c;
    ASSERT_EQ(id.size(), 40u);
    const std::string subject = "2.5.4.3=List EC User, 2.5.4.10=List Test";
    // The same certificate is named by its content, by its id, and by an id behind other text and
    // a semicolon. The last two give no certificate bytes, so the signer has to find them on the
    // token.
    for (const std::string& value : {Base64Of("ec.der"), id, "first;" + id})
    {
        SCOPED_TRACE(value.substr(0, 50));
        PlgClear(m_handle);
        Set("Certificate", value);
        EXPECT_EQ(Get("Subject"), subject);
        Set("Base64", "1");
        EXPECT_EQ(Get("Certificate"), Base64Of("ec.der"));
    }
    // An id that a token does not hold leaves no certificate.
    Set("Certificate", std::string(40, '0'));
    EXPECT_EQ(Get("Subject"), "");
}

// ---- Certificate reuse and the PIN ---------------------------------------------------------

TEST_F(PlgSigner, TwoSignsChooseOnceAndDialogAsksThePinEachTime)
{
    // Both certificates fit authentication: the person chooses once.
    Set("Authentication", "1");
    // The answers are queued before Sign, because the dialog opens and closes inside that call.
    UiScriptSelect(DLG_SELECT_CERT_TEMPLATE, DLG_SELECT_CERT_LIST, 0);
    UiScriptPress(DLG_SELECT_CERT_TEMPLATE, IDOK);
    ASSERT_EQ(SignData(), 0);
    const std::string first = Get("Subject");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(SignData(), 0);
    EXPECT_EQ(Get("Subject"), first);
    // Only one selection was scripted and one was shown, so the second signature reused the
    // certificate of the first.
    EXPECT_EQ(Shown(DLG_SELECT_CERT_TEMPLATE), 1u);

    // The RSA key has no nonRepudiation: once logged in it signs without a
    // PIN, unless Dialog logs its token out before each signature.
    for (bool dialog : {false, true})
    {
        SCOPED_TRACE(dialog ? "Dialog" : "no Dialog");
        Close();
        UiScriptReset();
        Open();
        Set("Authentication", "1");
        // Narrows the two fitting certificates to the RSA one, so no selection window appears.
        Set("Subjects", "CN=List RSA User");
        Set("Dialog", dialog ? "1" : "0");
        for (int i = 0; i < 2; ++i)
        {
            // The PIN dialog is expected for the first signature, and for the second only with
            // Dialog. No "Password" is set, because that would answer the PIN question without a
            // dialog.
            if (i == 0 || dialog)
            {
                UiScriptType(kDlgEnterPinTemplate, kDlgPinField, kPin);
                UiScriptPress(kDlgEnterPinTemplate, IDOK);
            }
            Set("Data", g_material->dataBase64);
            ASSERT_EQ(PlgInvoke(m_handle, "Sign"), 0);
        }
        EXPECT_EQ(Shown(kDlgEnterPinTemplate), dialog ? 2u : 1u);
        EXPECT_EQ(Shown(DLG_SELECT_CERT_TEMPLATE), 0u);
        // A step left over would mean that a dialog expected above never opened.
        EXPECT_EQ(UiScriptPendingSteps(), 0u);
        EXPECT_EQ(HostTrace::Has("PlgSigner - Automatic logout"), dialog);
    }
}

// ---- Certificate information ----------------------------------------------------------------

// openssl's RFC 2253 name (last RDN first) in certificate order, with the
// attribute types as short names or as the OIDs of the name's types.
std::string NameInCertificateOrder(std::string rfc2253, bool shortNames)
{
    // The line end has to go first: the last part becomes the first one in the result, and a
    // newline would end up in the middle of the name.
    while (!rfc2253.empty() && (rfc2253.back() == '\n' || rfc2253.back() == '\r'))
        rfc2253.pop_back();
    std::vector<std::string> parts;
    std::stringstream in(rfc2253);
    std::string part;
    while (std::getline(in, part, ','))
        parts.push_back(part);
    const std::pair<const char*, const char*> oids[] = {{"CN=", "2.5.4.3="}, {"O=", "2.5.4.10="}};
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    {
        std::string item = *it;
        if (!shortNames)
            for (const auto& [name, oid] : oids)
                if (item.rfind(name, 0) == 0)
                    item = oid + item.substr(std::strlen(name));
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

TEST_F(PlgSigner, CertificateInfoAgreesWithOpenssl)
{
    Set("Certificate", Base64Of("ec.der"));
    const std::string openssl =
        "openssl x509 -inform DER -in " + Path("ec.der") + " -noout -nameopt RFC2253 ";
    // Cuts off the label that openssl prints: "subject=" has 8 characters, and "issuer=" on the
    // next line has 7.
    const std::string subject = Shell(openssl + "-subject").substr(8);
    const std::string issuer = Shell(openssl + "-issuer").substr(7);
    const std::string notAfter = Shell(openssl + "-enddate");
    auto field = [](const std::string& line, size_t index)
    {
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string item;
        while (std::getline(in, item, ';'))
            fields.push_back(item);
        // An index past the end gives a visible word instead of an empty string, so a record that
        // is too short is not mistaken for an empty field.
        return index < fields.size() ? fields[index] : std::string("(missing)");
    };
    for (bool compact : {false, true})
    {
        SCOPED_TRACE(compact ? "Compact" : "full names");
        Set("Compact", compact ? "1" : "0");
        const std::string info = Get("CertificateInfo");
        EXPECT_EQ(field(info, 4), NameInCertificateOrder(subject, compact));
        EXPECT_EQ(field(info, 5), NameInCertificateOrder(issuer, compact));
        EXPECT_EQ(field(info, 8), "0");
        // The value is the usage octet in decimal: 0x80 + 0x40 = 128 + 64 = 192.
        EXPECT_EQ(field(info, 12), "192"); // digitalSignature and nonRepudiation
        EXPECT_EQ(field(info, 14), Base64Of("ec.der"));
        // The end of validity names openssl's year.
        const std::string year = notAfter.substr(notAfter.find("GMT") - 5, 4);
        EXPECT_NE(field(info, 7).find(year), std::string::npos) << field(info, 7) << " / " << notAfter;
    }
    EXPECT_EQ(Get("KeyUsage"), "192");
}

// ---- Verification ----------------------------------------------------------------------------

// Signed messages made by OpenSSL: a signer issued by the token's CA, and
// one of a CA no store knows.
struct VerifyMaterial
{
    // These strings hold raw DER bytes, not text. The verification rows keep pointers to them, so
    // the object has to outlive the rows.
    std::string attached, tampered, stranger, leafDer, strangerLeafDer;
};

VerifyMaterial MakeVerifyMaterial(const std::string& folder)
{
    // leaf takes a file name, a common name and the CA's file name. The script is passed to bash
    // in single quotes, so it uses double quotes inside, and $1 to $3 reach the function
    // unexpanded. set -e turns a failing step into a failing script, and -nodetach puts the
    // content into the message. The folder has to hold ca.pem and ca.key.
    const std::string script =
        "set -e; cd " + folder +
        "; leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key "
        "-subj \"/CN=$2\" -out $1.csr 2>/dev/null; openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key "
        "-CAcreateserial -days 30 -out $1.pem 2>/dev/null; openssl x509 -in $1.pem -outform DER -out $1.der; "
        "}; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger-ca.key "
        "-subj /CN=Stranger -days 30 -out stranger-ca.pem 2>/dev/null; "
        "leaf verify-leaf \"Verify Leaf\" ca; leaf stranger-leaf \"Stranger Leaf\" stranger-ca; "
        "for who in verify-leaf stranger-leaf; do openssl cms -sign -binary -nodetach -in data.bin -signer "
        "$who.pem "
        "-inkey $who.key -outform DER -out $who.p7s; done";
    bool ok = false;
    const std::string out = Shell("bash -c '" + script + "'", &ok);
    EXPECT_TRUE(ok) << out;
    auto read = [&folder](const char* name)
    {
        const Bytes bytes = ReadBytes(folder + "/" + name);
        return std::string(bytes.begin(), bytes.end());
    };
    VerifyMaterial m;
    m.attached = read("verify-leaf.p7s");
    m.stranger = read("stranger-leaf.p7s");
    m.leafDer = read("verify-leaf.der");
    m.strangerLeafDer = read("stranger-leaf.der");
    // One byte of the signed content changed.
    const Bytes data = ReadBytes(folder + "/data.bin");
    m.tampered = m.attached;
    // The content lies in the message as it is, so its first 32 random bytes locate it.
    const size_t at = m.tampered.find(std::string(data.begin(), data.begin() + 32));
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        m.tampered[at + 5] ^= 0x01;
    return m;
}

std::string Base64Text(const std::string& bytes)
{
    WriteBytes(g_material->folder / "to-encode.bin", bytes);
    return Shell("openssl base64 -A -in " + (g_material->folder / "to-encode.bin"));
}

TEST_F(PlgSigner, VerifyChecksTheMessageAndAsksForARootWithIncludeCaCert)
{
    const VerifyMaterial m = MakeVerifyMaterial(g_material->folder.Path());
    const std::string data = FromBase64(g_material->dataBase64);
    // The stores know the token's test CA as every certificate's issuer.
    const Bytes caDer = ReadBytes(Path("ca.der"));
    std::unique_ptr<CCertificate, void (*)(CCertificate*)> ca(CertificateCreate(caDer.data(), caDer.size()),
                                                              &CertificateFree);
    ASSERT_NE(ca, nullptr);
    // Declared after ca and therefore destroyed before it, so the certificate exists for as long
    // as the stores refer to it.
    ScopedStoreIssuer store(ca.get());
    struct Row
    {
        const char* name;
        const std::string* message; // null: no data
        const std::string* certificate;
        std::vector<std::pair<const char*, const char*>> flags;
        int result;
        const char* subject; // of the current certificate afterwards, null: none
        const char* trace;
    };
    // Without IncludeCaCert the stranger's message passes, because only the signature is checked;
    // with it the missing root is an error. The signer's certificate stays current even then, but
    // not after a changed byte. Without data, Verify turns to the certificate that was set, and
    // with neither it gives 6.
    const Row rows[] = {
        {"an attached message", &m.attached, nullptr, {}, 0, "Verify Leaf", nullptr},
        {"Detached",
         &m.attached,
         nullptr,
         {{"Detached", "1"}},
         0x54,
         nullptr,
         "PlgSigner - No supported yet"},
        {"Raw", &m.attached, nullptr, {{"Raw", "1"}}, 0x54, nullptr, "PlgSigner - No supported yet"},
        {"a changed byte", &m.tampered, nullptr, {}, 0xC0, nullptr, "PlgSigner - Failed to verify signature"},
        {"IncludeCaCert, the root in the stores",
         &m.attached,
         nullptr,
         {{"IncludeCaCert", "1"}},
         0,
         "Verify Leaf",
         nullptr},
        {"a stranger's message", &m.stranger, nullptr, {}, 0, "Stranger Leaf", nullptr},
        {"IncludeCaCert, no root",
         &m.stranger,
         nullptr,
         {{"IncludeCaCert", "1"}},
         CKR_FUNCTION_FAILED,
         "Stranger Leaf",
         "PlgSigner - Failed to verify signature certificate"},
        {"no data, no certificate", nullptr, nullptr, {}, 6, nullptr, "PlgSigner - No data"},
        {"no data: the certificate's chain",
         nullptr,
         &m.leafDer,
         {{"IncludeCaCert", "1"}},
         0,
         "Verify Leaf",
         nullptr},
        {"no data: a chain without root",
         nullptr,
         &m.strangerLeafDer,
         {{"IncludeCaCert", "1"}},
         CKR_FUNCTION_FAILED,
         "Stranger Leaf",
         "PlgSigner - Failed to verify certificate"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        PlgClear(m_handle);
        HostTrace::Clear();
        Set("Base64", "1");
        Set("URLEncode", "0");
        for (const auto& [name, value] : row.flags)
            Set(name, value);
        if (row.certificate)
            Set("Certificate", Base64Text(*row.certificate));
        if (row.message)
            Set("Data", Base64Text(*row.message));
        EXPECT_EQ(PlgInvoke(m_handle, "Verify"), row.result);
        EXPECT_EQ(Get("Subject").find(row.subject ? row.subject : "-") != std::string::npos,
                  row.subject != nullptr)
            << Get("Subject");
        if (row.message && row.subject)
        {
            // After a successful check Data no longer gives the message but the content taken out
            // of it.
            EXPECT_EQ(FromBase64(Get("Data")), data);
        }
        if (row.trace)
        {
            EXPECT_TRUE(HostTrace::Has(row.trace)) << HostTrace::Text();
        }
        // The trace prints the result in decimal, so 0x54 appears as "(84)" and 0xC0 as "(192)".
        EXPECT_TRUE(HostTrace::Has("PlgSigner - Verify ... (" + std::to_string(row.result) + ")"));
    }
}

// ---- Encryption and decryption ---------------------------------------------------------------

TEST_F(PlgSigner, AnEncryptedOutputIsTheNextDecryptsInputInBase64OrHex)
{
    struct Row
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> flags;
        int decrypted;
    };
    // The encrypted output is read back by Decrypt in the form the flags gave it. Base64 and
    // hexadecimal are understood as input; percent-encoded text is not, and Decrypt then reports
    // that it has no data.
    const Row rows[] = {
        {"Base64 on, URLEncode off", {{"Base64", "1"}, {"URLEncode", "0"}}, 0},
        {"hex (both off)", {{"URLEncode", "0"}}, 0},
        {"the default percent-encoding", {}, 6},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        PlgClear(m_handle);
        HostTrace::Clear();
        for (const auto& [name, value] : row.flags)
            Set(name, value);
        Set("Certificate", Base64Of("rsa.der"));
        Set("Algorithm", "2.16.840.1.101.3.4.1.42");
        Set("Data", g_material->dataBase64);
        ASSERT_EQ(PlgInvoke(m_handle, "Encrypt"), 0);
        // Encrypting needs just the public key from the certificate. Decrypting uses the private
        // key on the token, hence the PIN from here on. Data is deliberately not set again.
        Set("Password", kPin);
        EXPECT_EQ(PlgInvoke(m_handle, "Decrypt"), row.decrypted);
        if (row.decrypted == 0)
        {
            const std::string out = Get("Data");
            // The number of flags selects the decoder: the Base64 row has two and the hexadecimal
            // row one. A new row has to keep to that or bring its own decoder.
            EXPECT_EQ(row.flags.size() == 2 ? FromBase64(out) : FromHex(out),
                      FromBase64(g_material->dataBase64));
        }
        else
        {
            EXPECT_TRUE(HostTrace::Has("PlgSigner - No data"));
        }
    }
}

TEST_F(PlgSigner, RawEncryptionWithKeyBytesAgreesWithOpensslAndChecksLengths)
{
    const std::string key = "000102030405060708090A0B0C0D0E0F", iv = "F0E0D0C0B0A090807060504030201000";
    struct Row
    {
        const char* name;
        std::string key, iv;
        int result;
    };
    // The full key has 32 digits, 16 bytes; cutting it to 30 leaves 15, which AES-128 cannot use,
    // and the same holds for the IV. The IV is written with "0x" and the key without it, so both
    // spellings are covered.
    const Row rows[] = {
        {"AES-128 with 16 key bytes", key, "0x" + iv, 0},
        {"15 key bytes", key.substr(0, 30), "0x" + iv, 19},
        {"an IV of 15 bytes", key, "0x" + iv.substr(0, 30), 19},
    };
    bool ok = false;
    // openssl pads the 1024 bytes by a full block to 1040, which makes 2080 digits. The wide -c
    // value keeps them on one line, and tr matches the signer's uppercase.
    const std::string expected = Shell("openssl enc -aes-128-cbc -K " + key + " -iv " + iv + " -in " +
                                           Path("data.bin") + " | xxd -p -c 100000 | tr a-f A-F",
                                       &ok);
    ASSERT_TRUE(ok) << expected;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        PlgClear(m_handle);
        Set("Raw", "1");
        Set("URLEncode", "0");
        Set("Algorithm", "2.16.840.1.101.3.4.1.2");
        Set("Key", row.key);
        Set("IV", row.iv);
        Set("Data", g_material->dataBase64);
        EXPECT_EQ(PlgInvoke(m_handle, "Encrypt"), row.result);
        if (row.result != 0)
            continue;
        // xxd ends its line with a newline, which the property does not have. Equality also shows
        // that raw output is the ciphertext alone, with no IV in front.
        EXPECT_EQ(Get("Data") + "\n", expected);
        // The hexadecimal output is the input of the decryption.
        EXPECT_EQ(PlgInvoke(m_handle, "Decrypt"), 0);
        EXPECT_EQ(FromHex(Get("Data")), FromBase64(g_material->dataBase64));
    }
}

// ---- Compression -----------------------------------------------------------------------------

TEST_F(PlgSigner, CompressHoldsIncompressibleDataAndExpandIsBounded)
{
    const std::string data = FromBase64(g_material->dataBase64); // random: does not shrink
    struct Row
    {
        const char* algorithm;
        int result;
        const char* trace;
    };
    const Row rows[] = {
        {"GZ", 0, nullptr},
        {"z", 0, nullptr},
        {"xz", 6, "PlgSigner - Unsupported compress algorithm (xz)"},
        {"", 6, "PlgSigner - No compress algorithm"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.algorithm);
        PlgClear(m_handle);
        HostTrace::Clear();
        Set("Base64", "1");
        Set("URLEncode", "0");
        Set("Algorithm", row.algorithm);
        Set("Data", g_material->dataBase64);
        EXPECT_EQ(PlgInvoke(m_handle, "Compress"), row.result);
        if (row.trace)
        {
            EXPECT_TRUE(HostTrace::Has(row.trace));
            continue;
        }
        const std::string packed = FromBase64(Get("Data"));
        // Random data grows by the headers of the format, so the signer needs more room for the
        // output than the input takes.
        EXPECT_GT(packed.size(), data.size());
        // gzip itself checks the GZ row. The other format is checked by the round trip through
        // Expand below.
        if (row.algorithm[0] == 'G')
        {
            WriteBytes(Path("packed.gz"), packed);
            EXPECT_EQ(Shell("gzip -dc " + Path("packed.gz")), data);
        }
        // The output is the next operation's input.
        EXPECT_EQ(PlgInvoke(m_handle, "Expand"), 0);
        EXPECT_EQ(FromBase64(Get("Data")), data);
    }
    // 17 MiB of zeros: past the largest value the engine gives.
    bool ok = false;
    // 17 * 1048576 = 17825792 bytes, one MiB over the limit of 16777216. Zeros pack very tightly,
    // so the input is small and only the expanded size can cause the refusal.
    const std::string bomb = Shell("head -c 17825792 /dev/zero | gzip -c | openssl base64 -A", &ok);
    ASSERT_TRUE(ok);
    HostTrace::Clear();
    // The handle is not cleared after the last row, so Base64 is still on and Algorithm is empty.
    // Expand reaches the size limit all the same, so it does not need the algorithm to be named.
    Set("Data", bomb);
    EXPECT_EQ(PlgInvoke(m_handle, "Expand"), 6);
    EXPECT_TRUE(HostTrace::Has("Expand - Uncompressed data larger than 16777216 bytes"));
    EXPECT_TRUE(HostTrace::Has("PlgSigner - Unable to expand data"));
}

} // namespace
