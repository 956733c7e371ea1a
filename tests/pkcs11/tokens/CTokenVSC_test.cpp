// The in-memory session token: its first login sets the user PIN, which is
// then kept only as a salted PBKDF2 verifier (checked against libcrypto),
// and its object rules (object limit, CKA_ID of keys, unmodifiable objects,
// private objects only while logged in).
#include "pkcs11/tokens/CTokenVSC.h"

#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace objtest;

CBuffer Pin(const std::string& text)
{
    CBuffer pin;
    pin.Assign(text.data(), text.size());
    return pin;
}

// Shows the stored verifier to the test.
class SessionToken : public CTokenVSC
{
public:
    Bytes Salt() const { return Bytes(m_pinSalt, m_pinSalt + sizeof m_pinSalt); }
    Bytes Verifier() const { return Bytes(m_pinVerifier, m_pinVerifier + sizeof m_pinVerifier); }
};

class TokenVSCTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(token.Load(100, nullptr), CKR_OK); }

    // The token takes objects the session built from the template.
    CK_RV Create(const std::vector<Attribute>& attributes, CK_OBJECT_HANDLE* handle = nullptr)
    {
        CAttributes pattern;
        Fill(pattern, attributes);
        auto object = std::make_unique<MyObject>();
        const CK_RV rv = object->Validate(pattern);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE ignored = 0;
        return token.CreateObject(std::move(object), handle ? handle : &ignored);
    }
    CK_ULONG Count(const std::vector<Attribute>& attributes)
    {
        CAttributes pattern;
        Fill(pattern, attributes);
        CK_OBJECT_HANDLE handles[200];
        CK_ULONG count = 200;
        EXPECT_EQ(token.FindObjects(pattern, handles, &count), CKR_OK);
        return count;
    }

    PrivateConfiguration m_config;
    SessionToken token;
};

std::vector<Attribute> SecretKey(const std::string& id)
{
    return {{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
            {CKA_KEY_TYPE, Ulong(CKK_AES)},
            {CKA_TOKEN, Flag(true)},
            {CKA_ID, Text(id)},
            {CKA_VALUE, Bytes(16, 0x11)}};
}

std::vector<Attribute> Data(const std::string& label, bool isPrivate = false)
{
    return {{CKA_CLASS, Ulong(CKO_DATA)},
            {CKA_TOKEN, Flag(true)},
            {CKA_PRIVATE, Flag(isPrivate)},
            {CKA_LABEL, Text(label)}};
}

TEST_F(TokenVSCTest, SessionTokenIsReadyWithoutLogin)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(info.flags & CKF_LOGIN_REQUIRED, 0u);
    EXPECT_EQ(info.flags & CKF_WRITE_PROTECTED, 0u);
    EXPECT_FALSE(token.IsLoggedIn(TOKEN_ANY_USER, nullptr));
    EXPECT_EQ(token.GetSessionState(true), CKS_RW_PUBLIC_SESSION);
}

TEST_F(TokenVSCTest, FirstLoginSetsThePinThatLaterLoginsNeed)
{
    TraceCapture trace;
    EXPECT_EQ(token.Login(CKU_SO, Pin("1111")), CKR_USER_TYPE_INVALID);
    EXPECT_TRUE(trace.Contains("TokenVSC - User type not supported (0)"));
    EXPECT_EQ(token.Login(CKU_CONTEXT_SPECIFIC, Pin("1111")), CKR_USER_TYPE_INVALID);

    ASSERT_EQ(token.Login(CKU_USER, Pin("1111")), CKR_OK);
    EXPECT_TRUE(token.IsLoggedIn(CKU_USER, nullptr));
    EXPECT_TRUE(token.IsLoggedIn(TOKEN_ANY_USER, nullptr));
    EXPECT_FALSE(token.IsLoggedIn(CKU_SO, nullptr));
    EXPECT_EQ(token.GetSessionState(false), CKS_RO_USER_FUNCTIONS);
    ASSERT_EQ(token.Logout(), CKR_OK);
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));

    EXPECT_EQ(token.Login(CKU_USER, Pin("2222")), CKR_PIN_INCORRECT);
    EXPECT_TRUE(trace.Contains("TokenVSC - Pin incorrect"));
    EXPECT_EQ(token.Login(CKU_USER, Pin("111")), CKR_PIN_INCORRECT);
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
    EXPECT_EQ(token.Login(CKU_USER, Pin("1111")), CKR_OK);
}

TEST_F(TokenVSCTest, PinIsKeptOnlyAsASaltedVerifier)
{
    const std::string pin = "secret-4711";
    ASSERT_EQ(token.Login(CKU_USER, Pin(pin)), CKR_OK);
    const Bytes salt = token.Salt();
    uint8_t expected[32];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(pin.data(), static_cast<int>(pin.size()), salt.data(),
                                     static_cast<int>(salt.size()), 10000, sizeof expected, expected),
              1);
    EXPECT_EQ(token.Verifier(), Bytes(expected, expected + sizeof expected));

    // The same PIN on another token gets another salt, so another verifier.
    SessionToken other;
    ASSERT_EQ(other.Load(101, nullptr), CKR_OK);
    ASSERT_EQ(other.Login(CKU_USER, Pin(pin)), CKR_OK);
    EXPECT_NE(other.Salt(), salt);
    EXPECT_NE(other.Verifier(), token.Verifier());

    // A PIN change makes a new salt as well.
    ASSERT_EQ(token.SetPin(CKU_USER, Pin(pin), Pin(pin)), CKR_OK);
    EXPECT_NE(token.Salt(), salt);
}

TEST_F(TokenVSCTest, SetPinNeedsTheOldPinOnceOneIsSet)
{
    // Before any login the PIN is simply set.
    ASSERT_EQ(token.SetPin(CKU_USER, Pin("whatever"), Pin("1234")), CKR_OK);
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
    EXPECT_EQ(token.Login(CKU_USER, Pin("whatever")), CKR_PIN_INCORRECT);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);

    TraceCapture trace;
    EXPECT_EQ(token.SetPin(CKU_USER, Pin("4321"), Pin("5678")), CKR_PIN_INCORRECT);
    EXPECT_TRUE(trace.Contains("TokenVSC - Old pin incorrect"));
    // A wrong old PIN ends the login.
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
    EXPECT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);

    ASSERT_EQ(token.SetPin(CKU_USER, Pin("1234"), Pin("5678")), CKR_OK);
    EXPECT_TRUE(token.IsLoggedIn(CKU_USER, nullptr));
    ASSERT_EQ(token.Logout(), CKR_OK);
    EXPECT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_PIN_INCORRECT);
    EXPECT_EQ(token.Login(CKU_USER, Pin("5678")), CKR_OK);
}

TEST_F(TokenVSCTest, PrivateObjectsLiveWhileTheUserIsLoggedIn)
{
    ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
    ASSERT_EQ(Create(Data("public")), CKR_OK);
    ASSERT_EQ(Create(Data("private", true)), CKR_OK);
    EXPECT_EQ(Count({}), 2u);
    ASSERT_EQ(token.Logout(), CKR_OK);
    EXPECT_EQ(Count({}), 1u);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
    EXPECT_EQ(Count({{CKA_LABEL, Text("private")}}), 0u);
    EXPECT_EQ(Count({{CKA_LABEL, Text("public")}}), 1u);

    // Re-reading the session token keeps what it holds.
    ASSERT_EQ(Create(Data("private", true)), CKR_OK);
    EXPECT_EQ(token.Reinitialize(), CKR_OK);
    EXPECT_EQ(Count({}), 2u);
    EXPECT_TRUE(token.IsLoggedIn(CKU_USER, nullptr));
}

TEST_F(TokenVSCTest, TokenHoldsAtMost128Objects)
{
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(Create(Data("object " + std::to_string(i))), CKR_OK) << i;
    TraceCapture trace;
    EXPECT_EQ(Create(Data("one more")), CKR_DEVICE_MEMORY);
    EXPECT_TRUE(trace.Contains("TokenVSC - Too many objects (128 allowed)"));
    CAttributes first;
    Fill(first, {{CKA_LABEL, Text("object 0")}});
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(token.FindObjects(first, &handle, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_GE(handle, 0x10001u);
    EXPECT_LE(handle, 0x10081u);
    ASSERT_EQ(token.DestroyObject(handle), CKR_OK);
    EXPECT_EQ(token.DestroyObject(handle), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Create(Data("one more")), CKR_OK);
}

TEST_F(TokenVSCTest, KeysOfAClassNeedTheirOwnId)
{
    CK_OBJECT_HANDLE first = 0;
    ASSERT_EQ(Create(SecretKey("id-1"), &first), CKR_OK);
    TraceCapture trace;
    EXPECT_EQ(Create(SecretKey("id-1")), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(trace.Contains("TokenVSC - CKA_ID already used"));
    CK_OBJECT_HANDLE second = 0;
    ASSERT_EQ(Create(SecretKey("id-2"), &second), CKR_OK);
    // A certificate may share a key's CKA_ID.
    EXPECT_EQ(Create({{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                      {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                      {CKA_TOKEN, Flag(true)},
                      {CKA_ID, Text("id-1")},
                      {CKA_VALUE, MakeCertificate(CertificateSpec{})}}),
              CKR_OK);

    CAttributes change;
    Fill(change, {{CKA_ID, Text("id-1")}});
    EXPECT_EQ(token.SetAttributeValue(second, change), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(trace.Contains("TokenVSC - Specified CKA_ID already used"));
    // A key's own CKA_ID is no conflict: together with a new label it stays.
    Fill(change, {{CKA_ID, Text("id-1")}, {CKA_LABEL, Text("renamed")}});
    EXPECT_EQ(token.SetAttributeValue(first, change), CKR_OK);
    EXPECT_EQ(Count({{CKA_LABEL, Text("renamed")}, {CKA_ID, Text("id-1")}}), 1u);
    EXPECT_EQ(token.SetAttributeValue(0x10081, change), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(TokenVSCTest, OnlyModifiableObjectsChange)
{
    std::vector<Attribute> fixed = Data("fixed");
    fixed.push_back({CKA_MODIFIABLE, Flag(false)});
    CK_OBJECT_HANDLE unmodifiable = 0;
    CK_OBJECT_HANDLE modifiable = 0;
    ASSERT_EQ(Create(fixed, &unmodifiable), CKR_OK);
    ASSERT_EQ(Create(Data("loose"), &modifiable), CKR_OK);

    CAttributes relabel;
    Fill(relabel, {{CKA_LABEL, Text("new")}});
    TraceCapture trace;
    EXPECT_EQ(token.SetAttributeValue(unmodifiable, relabel), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_TRUE(trace.Contains("TokenVSC - Modify of object not allowed"));
    ASSERT_EQ(token.SetAttributeValue(modifiable, relabel), CKR_OK);

    CAttributes read;
    Fill(read, {{CKA_LABEL, {}}});
    ASSERT_EQ(token.GetAttributeValue(modifiable, read, false), CKR_OK);
    EXPECT_EQ(Value(read, CKA_LABEL), Text("new"));
    // With all and an empty set every attribute is copied.
    CAttributes everything;
    ASSERT_EQ(token.GetAttributeValue(modifiable, everything, true), CKR_OK);
    EXPECT_EQ(UlongOf(everything, CKA_CLASS), CKO_DATA);
    EXPECT_GT(everything.Count(), 3u);
}

} // namespace
