// The PIN through the credential prompt: the certificate-logon block byte
// for byte from its field list, the answer block's checks, and the prompt
// loop over a soft token of the module of this tree with the headless
// prompt answering scripted blocks.  Certificates with and without the
// non-repudiation bit are made by OpenSSL.
#include "client/CWrapperPkcs11.h"
#include "client/CertificateIds.h"
#include "client/LoginHelpers.h"
#include "dialogs/DlgCredUi.h"
#include "dialogs/DlgPinLogon.h"
#include "dialogs/support/PinPathSupport.h"
#include "foundation/helper/SystemInfo.h"
#include "platform/UiCredentialPrompt.h"
#include "platform/UiDialogScript.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace pin_test;

namespace
{

// Reads a little-endian number, so the bytes 0D 00 00 00 give 13. The index is not checked: at + 3
// must lie inside the block, which is why tests assert the block size first.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Overwrites four bytes in place, low byte first. The answer-block tests use it to spoil a single
// field of a block that is otherwise valid, so a refusal can only come from that field.
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(value >> (8 * i));
}

// The UTF-16LE bytes of an ASCII text and its terminator.
std::vector<uint8_t> Utf16z(const std::string& text)
{
    std::vector<uint8_t> bytes;
    // Appending a zero after each character is UTF-16LE only as long as the text is ASCII. An
    // empty text yields just the two terminator bytes.
    for (char c : text)
        bytes.insert(bytes.end(), {uint8_t(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Builds the block the prompt would hand back for this PIN. The PIN is packed first because the
// reader refuses one that is not; an empty PIN skips the packing and goes in as empty text. A
// function that returns a value cannot use ASSERT, so a failed step is recorded and the block is
// returned anyway.
std::vector<uint8_t> AnswerWith(const std::string& pin)
{
    std::string packed;
    if (!pin.empty())
    {
        EXPECT_TRUE(DlgCredPackPin(pin.c_str(), packed));
    }
    std::vector<uint8_t> block;
    EXPECT_TRUE(DlgBuildCertificateLogon("P - CSP", "AB (1)", 1, block, packed.c_str()));
    return block;
}

// The usage serves both as key usage and as file name, so two certificates can share a folder. A
// failed command gives empty bytes, which the caller turns into a skipped test.
Bytes OpenSslCertificate(const std::string& folder, const std::string& usage)
{
    const std::string der = folder + "/" + usage + ".der";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + folder + "/" + usage +
                                ".key -subj /CN=Usage -days 2 -outform DER -out " + der +
                                " -addext keyUsage=critical," + usage + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return {};
    std::ifstream in(der, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(DlgCredUi, TheBlockFollowsTheFieldListByteForByte)
{
    std::vector<uint8_t> block;
    // The trailing part is 40 bytes of fixed fields, four terminators of 2 bytes and 2 * 16 bytes
    // of text: 80 here, which makes the whole block 72 + 80 = 152 bytes.
    ASSERT_TRUE(DlgBuildCertificateLogon("Vx - CSP", "0A1B (7)", 2, block));
    // Container "0A1B (7)" has 8 characters, the provider 8.
    const uint32_t cspLength = 48 + 2 * (8 + 8);
    ASSERT_EQ(block.size(), 72u + cspLength);
    EXPECT_EQ(U32(block, 0), 13u);
    // DomainName, UserName and Pin empty; Flags 0.
    for (size_t at = 4; at < 60; ++at)
        EXPECT_EQ(block[at], 0) << at;
    // Length and position of the trailing part: it starts right behind the 72 fixed bytes, and the
    // position counts from the start of the block.
    EXPECT_EQ(U32(block, 60), cspLength);
    EXPECT_EQ(U32(block, 64), 72u);
    EXPECT_EQ(U32(block, 68), 0u);
    const size_t csp = 72;
    EXPECT_EQ(U32(block, csp), cspLength);
    EXPECT_EQ(U32(block, csp + 4), 1u);
    EXPECT_EQ(U32(block, csp + 8), 0u);
    EXPECT_EQ(U32(block, csp + 12), 0u);
    EXPECT_EQ(U32(block, csp + 16), 0u);
    // This is the 2 passed as third argument of the build call.
    EXPECT_EQ(U32(block, csp + 20), 2u);
    // Where the four texts start, counted in characters and not in bytes. The two empty texts take
    // one terminator each, so the container starts at 2 and the provider at 2 + 8 + 1 = 11.
    EXPECT_EQ(U32(block, csp + 24), 0u);
    EXPECT_EQ(U32(block, csp + 28), 1u);
    EXPECT_EQ(U32(block, csp + 32), 2u);
    EXPECT_EQ(U32(block, csp + 36), 11u);
    std::vector<uint8_t> texts = Utf16z("");
    for (const char* text : {"", "0A1B (7)", "Vx - CSP"})
    {
        const std::vector<uint8_t> more = Utf16z(text);
        texts.insert(texts.end(), more.begin(), more.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + csp + 40, block.end()), texts);
}

TEST(DlgCredUi, TheKeySpecFollowsNonRepudiationAndTheErrorTheLoginResult)
{
    ScopedTempFolder folder;
    const Bytes signing = OpenSslCertificate(folder.Path(), "nonRepudiation");
    const Bytes digital = OpenSslCertificate(folder.Path(), "digitalSignature");
    if (signing.empty() || digital.empty())
        GTEST_SKIP() << "openssl could not make the certificates";
    EXPECT_EQ(DlgCredUIKeySpec(signing.data(), signing.size()), 2u);
    EXPECT_EQ(DlgCredUIKeySpec(digital.data(), digital.size()), 1u);

    // A login that is already in place counts as success and gives 0. Results without a code of
    // their own, such as a length error or a device error, share 0x8009002D.
    const struct
    {
        CK_RV previous;
        uint32_t code;
    } cases[] = {{CKR_OK, 0},
                 {CKR_USER_ALREADY_LOGGED_IN, 0},
                 {CKR_PIN_INCORRECT, 0x8010006B},
                 {CKR_PIN_INVALID, 0x8010006B},
                 {CKR_PIN_LOCKED, 0x8010006C},
                 {CKR_PIN_LEN_RANGE, 0x8009002D},
                 {CKR_DEVICE_ERROR, 0x8009002D}};
    for (const auto& c : cases)
        EXPECT_EQ(DlgCredUIErrorCode(c.previous), c.code) << c.previous;
}

TEST(DlgCredUi, AnAnswerBlockIsCheckedBeforeItsPinIsTaken)
{
    TraceCapture trace;
    char pin[SHOW_DIALOG_PIN_SIZE] = {};
    // 63 characters is the longest PIN the reader takes; the same text with 64 is refused at the
    // end of this test.
    const std::string longest(63, '7');
    EXPECT_TRUE(DlgReadCertificateLogon(AnswerWith(longest), pin, sizeof pin));
    EXPECT_EQ(std::string(pin), longest);

    std::vector<uint8_t> unlock = AnswerWith("1234");
    // 15 in the first field is accepted just like the 13 the builder writes, while 2 is refused
    // further down.
    Set32(unlock, 0, 15);
    EXPECT_TRUE(DlgReadCertificateLogon(unlock, pin, sizeof pin));
    EXPECT_STREQ(pin, "1234");

    std::vector<uint8_t> shortBlock = AnswerWith("1234");
    // One byte less than the fixed part, so the fields cannot all be read.
    shortBlock.resize(71);
    EXPECT_FALSE(DlgReadCertificateLogon(shortBlock, pin, sizeof pin));

    std::vector<uint8_t> otherType = AnswerWith("1234");
    Set32(otherType, 0, 2);
    EXPECT_FALSE(DlgReadCertificateLogon(otherType, pin, sizeof pin));

    std::vector<uint8_t> badSize = AnswerWith("1234");
    // The stated length is now 2 more than the bytes that follow the fixed part.
    Set32(badSize, 60, U32(badSize, 60) + 2);
    EXPECT_FALSE(DlgReadCertificateLogon(badSize, pin, sizeof pin));
    EXPECT_TRUE(trace.Contains("Kerberos - Bad size ("));

    std::vector<uint8_t> pinOutside = AnswerWith("1234");
    // Moves the PIN to position 65536, far behind the end of the block.
    Set32(pinOutside, 48, 0x10000);
    EXPECT_FALSE(DlgReadCertificateLogon(pinOutside, pin, sizeof pin));

    std::vector<uint8_t> notPacked;
    // The builder takes any PIN text as it is, so the block is well formed and only the reader
    // notices that the PIN was not packed.
    ASSERT_TRUE(DlgBuildCertificateLogon("P - CSP", "AB (1)", 1, notPacked, "1234"));
    EXPECT_FALSE(DlgReadCertificateLogon(notPacked, pin, sizeof pin));

    EXPECT_FALSE(DlgReadCertificateLogon(AnswerWith(std::string(64, '7')), pin, sizeof pin));
    EXPECT_TRUE(trace.Contains("DlgCredUI - Pin too long, refused"));
    // The PIN must not reach the trace. The 64 sevens of the refused PIN contain these 63, so one
    // search covers both the accepted and the refused one.
    EXPECT_FALSE(trace.Contains(longest));
}

class CredUiLogon : public ::testing::Test
{
protected:
    // The configuration and the cache folder have to be in place before C_Initialize, and the
    // headless prompt before a test queues its answers.
    void SetUp() override
    {
        std::string failure;
        if (!m_config.Install(&failure))
            GTEST_SKIP() << failure;
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptCredentialReset();
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        m_started = true;
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, and the module must not be finalized if it was
        // never initialized.
        if (!m_started)
            return;
        WrapperPkcs11().C_Finalize(nullptr);
        WrapperPkcs11().Release();
        UiScriptCredentialReset();
        UiScriptReset();
        UiScriptUseHeadless(false);
        HelperSetDesktopVisibleFunction(nullptr);
    }
    // The record only points at the token's certificate bytes, so they must outlive it. The other
    // fields start at zero, the PIN included.
    ShowDialogParams Record() const
    {
        ShowDialogParams params{};
        params.slotId = kSlot;
        params.certificate = Token().rsa.data();
        params.certificateLength = Token().rsa.size();
        return params;
    }
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TokenConfiguration m_config;
    bool m_started = false;
};

TEST_F(CredUiLogon, AWrongThenEmptyThenRightPinLogsInAndTheErrorsFollowTheResults)
{
    // The prompt loop takes one answer per round, in the order they are queued.
    UiScriptCredentialAnswer(AnswerWith("000000"));
    UiScriptCredentialAnswer(AnswerWith(""));
    UiScriptCredentialAnswer(AnswerWith(kPin));
    ShowDialogParams params = Record();
    EXPECT_EQ(DlgCredUILogon(&params), 1);
    EXPECT_STREQ(params.pin, kPin);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(kSlot));
    // Each entry is the error shown when a round opens: none in the first, then the result of the
    // round before. An empty PIN counts as a wrong one, hence the same code twice.
    EXPECT_EQ(UiScriptCredentialErrors(), (std::vector<uint32_t>{0, 0x8010006B, 0x8010006B}));
}

TEST_F(CredUiLogon, TheAdvancedModeThreeTakesThePromptAndACancelGivesTwo)
{
    // The value 3 makes DlgPinLogon take the credential prompt instead of its own dialog; the
    // function below reports a visible desktop.
    m_config.global["Dialog/Advanced"] = "3";
    HelperSetDesktopVisibleFunction([] { return true; });
    TraceCapture trace;
    ShowDialogParams params = Record();
    // No answer scripted: the person cancels.
    EXPECT_EQ(DlgPinLogon(0, &params), 2);
    // A single entry proves that the cancel ended the loop without a second round.
    EXPECT_EQ(UiScriptCredentialErrors(), std::vector<uint32_t>{0});
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(kSlot));
    EXPECT_TRUE(trace.Contains("DlgCredUI ... CANCEL"));
    // A malformed answer ends the prompt as a cancel.
    UiScriptCredentialReset();
    std::vector<uint8_t> shortBlock = AnswerWith(kPin);
    shortBlock.resize(71);
    UiScriptCredentialAnswer(shortBlock);
    EXPECT_EQ(DlgPinLogon(0, &params), 2);

    UiScriptCredentialReset();
    UiScriptCredentialAnswer(AnswerWith(kPin));
    EXPECT_EQ(DlgPinLogon(0, &params), 1);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(kSlot));
    // The capture spans all three logons, so none of them fell back from the prompt.
    EXPECT_FALSE(trace.Contains("No credential prompt"));
}
