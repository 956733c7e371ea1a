// The local token of a registered key file: write-protected, named after
// the file, a token file beside it taken in its place, and its refusals:
// the login, the PIN rules, objects, key generation and C_InitToken.
#include "pkcs11/tokens/CTokenLocal.h"

#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace
{

using namespace objtest;

CBuffer Pin(const std::string& text)
{
    CBuffer pin;
    pin.Assign(text.data(), text.size());
    return pin;
}

// Token information fields are padded with blanks and have no terminator, so the size has to come
// from the caller. For a field of blanks only, find_last_not_of gives npos, npos + 1 wraps to 0,
// and the result is empty.
std::string Padded(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function returning
// void.
std::string Serial(CTokenLocal& token)
{
    CK_TOKEN_INFO info{};
    EXPECT_EQ(token.GetTokenInfo(&info), CKR_OK);
    return Padded(info.serialNumber, sizeof info.serialNumber);
}

class LocalTokenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseModuleIdentity(m_config);
        m_path = m_config.Path("office keys.p12");
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before a test loads it.
        std::ofstream(m_path) << "a key file";
        // Registered: an unregistered file counts as removed.
        m_config.Local("[SoftToken]\n1=" + m_path + "\n");
    }

    // Takes the same two steps for every object: Validate builds it from the pattern, then the
    // token receives it together with its ownership. A refusal by Validate returns before the
    // token is asked, so a result code alone does not tell which of the two refused.
    CK_RV Create(CTokenLocal& token, const std::vector<Attribute>& attributes)
    {
        CAttributes pattern;
        Fill(pattern, attributes);
        auto object = std::make_unique<MyObject>();
        const CK_RV rv = object->Validate(pattern);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE handle = 0;
        return token.CreateObject(std::move(object), &handle);
    }

    PrivateConfiguration m_config;
    std::string m_path;
};

TEST_F(LocalTokenTest, IsWriteProtectedAndNamedAfterItsFile)
{
    CTokenLocal token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Padded(info.label, sizeof info.label), "office keys");
    EXPECT_EQ(Padded(info.model, sizeof info.model), "Local Token");
    EXPECT_TRUE(info.flags & CKF_WRITE_PROTECTED);
    EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
    // The serial comes from the path: the same file gives the same serial,
    // another file another one.
    CTokenLocal again;
    // Loaded under slot 101 instead of 100, so an equal serial also shows that the slot number
    // plays no part in it.
    ASSERT_EQ(again.Load(101, m_path.c_str()), CKR_OK);
    EXPECT_EQ(Serial(again), Padded(info.serialNumber, sizeof info.serialNumber));
    const std::string other = m_config.Path("home keys.p12");
    std::ofstream(other) << "another key file";
    CTokenLocal third;
    // This file is not listed in the [SoftToken] section that SetUp wrote, and Load takes it all
    // the same.
    ASSERT_EQ(third.Load(102, other.c_str()), CKR_OK);
    EXPECT_NE(Serial(third), Padded(info.serialNumber, sizeof info.serialNumber));
    // A read/write session is refused on a write-protected token.
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, 1), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION, 1), CKR_OK);
    // Without a folder the label names the (unknown) key-store environment.
    CTokenLocal bare;
    // No such file is created here. The label still gets the name without its extension.
    ASSERT_EQ(bare.Load(103, "keys.pfx"), CKR_OK);
    CK_TOKEN_INFO bareInfo{};
    ASSERT_EQ(bare.GetTokenInfo(&bareInfo), CKR_OK);
    EXPECT_EQ(Padded(bareInfo.label, sizeof bareInfo.label), "keys [UNKNOWN]");
}

TEST_F(LocalTokenTest, ATokenFileOfTheSameNameIsServedInItsPlace)
{
    const std::string sibling = m_config.Path("office keys.tkn");
    // The sibling shares the name up to the extension, .tkn in place of .p12. It is empty, so its
    // presence alone decides which path the token reports.
    std::ofstream(sibling) << "";
    CTokenLocal token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_EQ(std::string(token.GetFilePath()), sibling);
}

TEST_F(LocalTokenTest, RefusesWhatItsMissingKeyStoreWouldDo)
{
    CTokenLocal token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    // Capturing starts after Load, so the messages looked for below come from the refused calls.
    TraceCapture trace;
    EXPECT_EQ(token.Login(CKU_SO, Pin("1234")), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_PIN_INCORRECT);
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
    // No PIN authorises a reset: nothing is deleted.
    EXPECT_EQ(token.InitToken(Pin("1234"), Pin("label")), CKR_PIN_INCORRECT);
    EXPECT_TRUE(std::filesystem::exists(m_path));

    const CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // The value is an empty DER sequence, which holds no certificate. Validate lets it through,
    // and the trace checked below shows that the refusal comes from the token's own write step.
    EXPECT_EQ(Create(token, {{CKA_CLASS, Ulong(certificate)},
                             {CKA_CERTIFICATE_TYPE, Ulong(x509)},
                             {CKA_TOKEN, Flag(true)},
                             {CKA_VALUE, Bytes{0x30, 0x00}}}),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("TokenLocal - Failed to write certificate NOT IMPLEMENTED"));
    EXPECT_EQ(token.DestroyObject(1), CKR_FUNCTION_NOT_SUPPORTED);
    CAttributes values;
    EXPECT_EQ(token.SetAttributeValue(1, values), CKR_FUNCTION_FAILED);

    // Key-pair generation needs CKA_MODULUS_BITS, and is not implemented.
    CAttributes publicPattern, privatePattern;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // Both patterns are still empty here. The second call differs only by the modulus length, and
    // its other result shows that the template is checked before generation is attempted.
    EXPECT_EQ(token.GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, &publicKey,
                                    &privateKey),
              CKR_TEMPLATE_INCOMPLETE);
    Fill(publicPattern, {{CKA_MODULUS_BITS, Ulong(2048)}});
    EXPECT_EQ(token.GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, &publicKey,
                                    &privateKey),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("TokenLocal - Failed to generate key pair NOT IMPLEMENTED"));
}

TEST_F(LocalTokenTest, SetPinChecksThePolicyButNeverTakesThePin)
{
    m_config.Global("[SoftToken]\nPinHistory=1\nPinMinLen=4\n");
    CTokenLocal token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    // Each row passes the check that stopped the row before it: "123" has 3 characters where 4 are
    // required, "1234" is long enough but equals the old PIN, and "5678" passes both rules and
    // fails only on the old PIN.
    const struct
    {
        const char* oldPin;
        const char* newPin;
        CK_RV expected;
    } cases[] = {
        {"1234", "123", CKR_PIN_LEN_RANGE},  // shorter than PinMinLen
        {"1234", "1234", CKR_PIN_INVALID},   // the same PIN again under PinHistory
        {"1234", "5678", CKR_PIN_INCORRECT}, // the old PIN cannot be checked
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.oldPin) + " -> " + c.newPin);
        EXPECT_EQ(token.SetPin(CKU_USER, Pin(c.oldPin), Pin(c.newPin)), c.expected);
        EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
    }
}

TEST_F(LocalTokenTest, IsGoneOnceItsFileIsRemoved)
{
    CTokenLocal token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    // Succeeds while the file exists, so the failure after the removal can only come from the
    // missing file. The token object itself stays the same throughout.
    EXPECT_EQ(token.Reinitialize(), CKR_OK);
    std::filesystem::remove(m_path);
    EXPECT_EQ(token.Reinitialize(), CKR_TOKEN_NOT_PRESENT);
}

} // namespace
