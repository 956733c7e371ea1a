// The initialisation and reset commands over the recording library, whose
// history shows what reached the module and in which order: the SO PIN's
// bytes and the label of C_InitToken, the reset variable set and cleared
// around C_ResetToken, the PIN chosen.  The card road itself runs in
// token-init.sh.
#include "client/TokenInit.h"
#include "support/RecordingModule.h"
#include "support/SoftTokenModule.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class TokenInit : public SoftTokenModule
{
protected:
    void SetUp() override
    {
        SoftTokenModule::SetUp();
        Configure(RecordingLibrary(), "");
        Start();
        ASSERT_TRUE(KeepHistory(RecordingLibrary(), true));
        ReadHistory(RecordingLibrary());
    }
    void TearDown() override
    {
        KeepHistory(RecordingLibrary(), false);
        SoftTokenModule::TearDown();
    }
    std::string History() { return ReadHistory(RecordingLibrary()); }
    std::string Padded(const std::string& text) { return text + std::string(32 - text.size(), ' '); }
};

TEST_F(TokenInit, TheSoPinAndTheProfileReachTheModule)
{
    const struct
    {
        const char* line;
        CK_RV result;
        std::string history;
    } cases[] = {
        // "0x" and 16 hex digits are 8 bytes.
        {"-inittoken -slotid 3 -profile P1 -sopin 0x0102030405060708", 0x80000000u + 9,
         "C_InitToken 3 pin=0102030405060708 label='" + Padded("P1") + "'\n"},
        // An odd last digit is left out.
        {"-inittoken -slotid 3 -profile P1 -sopin 0xABC", 0x80000000u + 9,
         "C_InitToken 3 pin=AB label='" + Padded("P1") + "'\n"},
        // A text is its bytes; a quoted profile keeps its blank.
        {"-inittoken -slotid 4 -profile \"Two words\" -sopin 1234", 0x80000000u + 9,
         "C_InitToken 4 pin=31323334 label='" + Padded("Two words") + "'\n"},
        // What is no hex digit is refused before the module is asked.
        {"-inittoken -slotid 3 -profile P1 -sopin 0x12G4", CKR_ATTRIBUTE_VALUE_INVALID, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(HelperPkcs11CommandInitToken(c.line), c.result);
        EXPECT_EQ(History(), c.history);
        // The side channel is gone again, also when the module refused.
        const std::string local = Local();
        EXPECT_EQ(local.find("Puk="), std::string::npos) << local;
        EXPECT_EQ(local.find("Label="), std::string::npos) << local;
    }
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - InitToken failed for profile 'P1'"));
}

TEST_F(TokenInit, TheResetVariableIsSetOnlyAroundTheReset)
{
    const struct
    {
        const char* line;
        CK_RV result;
        std::string history;
    } cases[] = {
        {"-resettoken -slotid 2 -pin Zq81", 0x80000000u + 69, "C_ResetToken 2 pin=5A713831\n"},
        // "aGVsbG8=" is "hello".
        {"-resettoken -slotid 2 -blob aGVsbG8= -pin Zq81", 0x80000000u + 69,
         "C_SetVariable uvnreset=hello\nC_ResetToken 2 pin=5A713831\nC_SetVariable uvnreset=(null)\n"},
        // -pin wins over -sopin, whichever comes first.
        {"-resettoken -slotid 2 -sopin So47 -pin Zq81", 0x80000000u + 69, "C_ResetToken 2 pin=5A713831\n"},
        // The SO path: the session cannot be opened here, so no login and no
        // reset; the variable is cleared all the same.
        {"-resettoken -slotid 2 -blob aGVsbG8= -sopin So47", CKR_FUNCTION_FAILED,
         "C_SetVariable uvnreset=hello\nC_SetVariable uvnreset=(null)\n"},
        {"-resettoken -pin Zq81", CKR_FUNCTION_FAILED, ""},
        {"-resettoken -slotid 2", CKR_FUNCTION_FAILED, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(HelperPkcs11CommandResetToken(c.line), c.result);
        EXPECT_EQ(History(), c.history);
    }
    // No PIN and no reset data in the trace.
    for (const char* secret : {"Zq81", "So47", "hello", "aGVsbG8="})
        EXPECT_FALSE(m_trace.Contains(secret)) << secret;
}

} // namespace
