// PKCS#11 conformance of the loaded module as an application meets it on a
// soft token (slot 100): the result codes of argument and state errors,
// C_InitToken while a session is open, and the end of key operations when
// the login they were started under ends.
#include "ModuleFixture.h"
#include "TemplateSupport.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using p11test::Template;
using Bytes = std::vector<uint8_t>;

// Runs the loaded module through its PKCS#11 function table and compares the codes it returns. The
// fixture starts the module, logs the user in on m_session and offers helpers that make, find and
// use objects; Start has to run first, because the helpers work on that logged-in session. Two
// suites are driven by tables whose rows hold a callback taking the fixture, the function list and
// the session. In the first, the callback returns the code to compare; in the second, it ends a
// login between the start and the finish of operations held in other sessions. Plain tests cover
// the recorded generation mechanism and token initialisation.
constexpr CK_SLOT_ID kToken = 100;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// The reference is non-const because Cryptoki's character pointer is. The result points into the
// string, so the string must outlive the call, and the length is passed separately because PKCS#11
// PINs carry no terminator.
CK_UTF8CHAR_PTR Utf8(std::string& text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(text.data());
}

// The helpers are public because the callbacks in the case tables are lambdas outside the class
// and reach them through a ModuleConformance reference.
class ModuleConformance : public SoftTokenModuleTest
{
public:
    // A failed ASSERT in here returns from this function only. A test that must not go on without
    // a login has to ask HasFatalFailure afterwards, as the result code test does.
    void Start(const std::string& settings = "")
    {
        SoftTokenModuleTest::Start(settings);
        ASSERT_EQ(Login(m_session), CKR_OK);
    }
    // The token's first login sets its PIN.
    CK_RV Login(CK_SESSION_HANDLE session)
    {
        return m_functions->C_Login(session, CKU_USER, Utf8(m_pin), m_pin.size());
    }

    // Zero is CK_INVALID_HANDLE in PKCS#11, so a pair whose generation or search failed holds
    // handles that name no object.
    struct KeyPair
    {
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
    };
    // Both halves get the same CKA_TOKEN value, so the pair is either wholly on the token or
    // wholly in the session. The private half is CKA_PRIVATE and therefore needs a login to be
    // found or used.
    KeyPair GenerateRsa(bool onToken)
    {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Template publicPattern;
        publicPattern.Bool(CKA_TOKEN, onToken).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
        // A 1024-bit modulus makes signatures and ciphertexts of 128 bytes, which fit the 512-byte
        // and 256-byte buffers used below. The exponent is a big-endian byte string: 1 * 65536 + 1
        // = 65537.
        publicPattern.Ulong(CKA_MODULUS_BITS, 1024).Set(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
        Template privatePattern;
        privatePattern.Bool(CKA_TOKEN, onToken).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true);
        privatePattern.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true);
        return GeneratePair(mechanism, publicPattern, privatePattern);
    }
    // The pair is created through m_session. A failure is recorded with EXPECT and does not stop
    // the test, so the caller may get zero handles back.
    KeyPair GeneratePair(CK_MECHANISM& mechanism, Template& publicPattern, Template& privatePattern)
    {
        std::vector<CK_ATTRIBUTE> publicList = publicPattern.Attributes();
        std::vector<CK_ATTRIBUTE> privateList = privatePattern.Attributes();
        KeyPair pair;
        EXPECT_EQ(m_functions->C_GenerateKeyPair(m_session, &mechanism, publicList.data(), publicList.size(),
                                                 privateList.data(), privateList.size(), &pair.publicKey,
                                                 &pair.privateKey),
                  CKR_OK);
        return pair;
    }
    // An EC pair on P-256 (made without OpenSSL, which the module can then
    // still be unloaded after).
    KeyPair GenerateEc(bool onToken)
    {
        CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        Template publicPattern;
        publicPattern.Bool(CKA_TOKEN, onToken).Bool(CKA_VERIFY, true);
        // CKA_EC_PARAMS takes the curve as a DER object identifier. The second byte is the count
        // of the eight content bytes behind it, so another curve may need another length as well.
        publicPattern.Set(CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
        Template privatePattern;
        privatePattern.Bool(CKA_TOKEN, onToken).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        return GeneratePair(mechanism, publicPattern, privatePattern);
    }
    // Several result code cases call this only to have a valid object handle, so that the argument
    // under test is the sole reason for a refusal.
    CK_OBJECT_HANDLE GenerateAes()
    {
        CK_MECHANISM mechanism = {CKM_AES_KEY_GEN, nullptr, 0};
        Template pattern;
        pattern.Bool(CKA_TOKEN, false).Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true);
        // The length counts bytes, not bits: 16 gives an AES-128 key.
        pattern.Ulong(CKA_VALUE_LEN, 16);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(m_functions->C_GenerateKey(m_session, &mechanism, list.data(), list.size(), &key), CKR_OK);
        return key;
    }
    // The key comes in by value through C_CreateObject, which makes it the one key here that no
    // generation mechanism produced.
    CK_OBJECT_HANDLE ImportAes()
    {
        Template pattern;
        pattern.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, false);
        // The parentheses matter: they make sixteen bytes of 0x42, where braces would make a list
        // of the two bytes 16 and 0x42. The value also fixes the key length, so no CKA_VALUE_LEN
        // is given.
        pattern.Bool(CKA_ENCRYPT, true).Set(CKA_VALUE, Bytes(16, 0x42));
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(m_functions->C_CreateObject(m_session, list.data(), list.size(), &key), CKR_OK);
        return key;
    }
    // As a token object it does not belong to the session that made it, so it is still there after
    // that session closes. Creating it needs a read/write session.
    CK_OBJECT_HANDLE CreateTokenData(const std::string& label)
    {
        Template pattern;
        pattern.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label);
        pattern.Set(CKA_VALUE, {1, 2, 3});
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(m_functions->C_CreateObject(m_session, list.data(), list.size(), &object), CKR_OK);
        return object;
    }

    // The handles a search with the template finds; the search's own codes
    // are checked.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, Template pattern)
    {
        // An empty template puts no condition on the objects, so the search then returns whatever
        // the session is able to see, which depends on whether the token is logged in.
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        EXPECT_EQ(m_functions->C_FindObjectsInit(session, list.data(), list.size()), CKR_OK);
        // C_FindObjects is asked once, with room for 64 handles, so a result can never be longer
        // than that. The tests here create only a handful of objects.
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        EXPECT_EQ(m_functions->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
        // The search is an active operation of the session until it is finished; without this call
        // the next C_FindObjectsInit on the session would be refused.
        EXPECT_EQ(m_functions->C_FindObjectsFinal(session), CKR_OK);
        // The count starts at zero, so a search that failed without reporting a number yields an
        // empty list instead of 64 zero handles.
        found.resize(count);
        return found;
    }

    // The token's one key pair.
    KeyPair FindPair(CK_SESSION_HANDLE session)
    {
        // The session must belong to a logged-in application, or the private key does not show up
        // in the second search.
        KeyPair pair;
        const std::vector<CK_OBJECT_HANDLE> publicKeys =
            Find(session, Template().Ulong(CKA_CLASS, CKO_PUBLIC_KEY));
        const std::vector<CK_OBJECT_HANDLE> privateKeys =
            Find(session, Template().Ulong(CKA_CLASS, CKO_PRIVATE_KEY));
        EXPECT_EQ(publicKeys.size(), 1u);
        EXPECT_EQ(privateKeys.size(), 1u);
        // EXPECT does not stop the test, so the sizes are tested again before indexing. With no
        // key or several keys the pair keeps its zero handles.
        if (publicKeys.size() == 1 && privateKeys.size() == 1)
            pair = {publicKeys[0], privateKeys[0]};
        return pair;
    }

    // Finishes a signature that the caller has started with C_SignInit on the same session. It
    // starts none itself, which lets a test see CKR_OPERATION_NOT_INITIALIZED when the operation
    // has been ended from elsewhere.
    CK_RV Sign(CK_SESSION_HANDLE session, Bytes data, Bytes* signature = nullptr)
    {
        Bytes out(512);
        CK_ULONG length = out.size();
        const CK_RV rv = m_functions->C_Sign(session, data.data(), data.size(), out.data(), &length);
        // On success the buffer is cut to the reported length, for example 128 of 512 bytes for a
        // 1024-bit key. On failure the length says nothing about a signature, so the result is
        // empty.
        if (signature)
            *signature = Bytes(out.begin(), out.begin() + (rv == CKR_OK ? length : 0));
        return rv;
    }

    // The case SetPinNullNewPinWithLength spells the same PIN out as its old PIN, so the two must
    // change together.
    std::string m_pin = "13579";
};

// ---- Result codes ----------------------------------------------------------------------

struct CodeCase
{
    // Becomes the last part of the test's name, so it has to be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    // Returns the code under test. Further checks, such as whether the module still works
    // afterwards, are made inside with EXPECT so that the code still gets back to the test.
    std::function<CK_RV(ModuleConformance&, CK_FUNCTION_LIST&, CK_SESSION_HANDLE)> call;
    CK_RV expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CodeCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CodeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ModuleResultCodes : public ModuleConformance, public ::testing::WithParamInterface<CodeCase>
{
};

TEST_P(ModuleResultCodes, AnswersThePkcs11Code)
{
    Start();
    // Stops here if Start failed; the callback would otherwise run on a session that is not logged
    // in and report misleading codes.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(GetParam().call(*this, *m_functions, m_session), GetParam().expected);
}

// An unpadded cipher's C_EncryptFinal after a part that is not a whole block.
CK_RV EncryptFinalAfterPartialBlock(ModuleConformance& test, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s,
                                    CK_MECHANISM_TYPE type)
{
    const CK_OBJECT_HANDLE key = test.GenerateAes();
    Bytes iv(16, 0);
    // ECB takes no parameter, so pointer and length are null and zero, while CBC needs its 16-byte
    // initialisation vector. A wrong parameter would already fail in C_EncryptInit and never reach
    // the code under test.
    CK_MECHANISM mechanism = {type, type == CKM_AES_ECB ? nullptr : iv.data(),
                              type == CKM_AES_ECB ? 0 : static_cast<CK_ULONG>(iv.size())};
    EXPECT_EQ(f.C_EncryptInit(s, &mechanism, key), CKR_OK);
    // Twenty bytes are one AES block of 16 and 4 left over. Without padding, C_EncryptFinal cannot
    // turn those 4 bytes into a block.
    Bytes part(20, 0x11);
    Bytes out(64);
    CK_ULONG length = out.size();
    EXPECT_EQ(f.C_EncryptUpdate(s, part.data(), part.size(), out.data(), &length), CKR_OK);
    // The length is both input and output: the update has replaced the buffer size by the number
    // of bytes it wrote. It must be set again, or the final call would be told of a smaller
    // buffer.
    length = out.size();
    const CK_RV rv = f.C_EncryptFinal(s, out.data(), &length);
    // The operation is over either way.
    length = out.size();
    EXPECT_EQ(f.C_EncryptFinal(s, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    return rv;
}

// Each row runs as a test of its own that calls Start first, so a row may log out, finalise the
// module or leave an operation running without disturbing the next one.
const CodeCase kCodeCases[] = {
    {"InitializeWithReservedPointer",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE)
     {
         int reserved = 0;
         CK_C_INITIALIZE_ARGS args{};
         args.pReserved = &reserved;
         // Start has already initialised the module, yet the expected code is the one for the bad
         // argument and not the one for a second initialisation, so the argument is judged first.
         const CK_RV rv = f.C_Initialize(&args);
         // Not counted: one C_Finalize ends the module.
         EXPECT_EQ(f.C_Finalize(nullptr), CKR_OK);
         EXPECT_EQ(f.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
         return rv;
     },
     CKR_ARGUMENTS_BAD},
    {"FinalizeWithReservedPointer",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         int reserved = 0;
         const CK_RV rv = f.C_Finalize(&reserved);
         CK_SESSION_INFO info{};
         // The session still answers, which shows that the refused C_Finalize has not shut
         // anything down.
         EXPECT_EQ(f.C_GetSessionInfo(s, &info), CKR_OK);
         return rv;
     },
     CKR_ARGUMENTS_BAD},
    {"CreateObjectNullTemplateWithCount",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         CK_OBJECT_HANDLE object = 0;
         // The null pointer alone is not the error: it contradicts the count, which announces two
         // attributes.
         return f.C_CreateObject(s, nullptr, 2, &object);
     },
     CKR_ARGUMENTS_BAD},
    {"CopyObjectNullTemplateWithCount",
     [](ModuleConformance& t, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         CK_OBJECT_HANDLE copy = 0;
         return f.C_CopyObject(s, t.GenerateAes(), nullptr, 1, &copy);
     },
     CKR_ARGUMENTS_BAD},
    {"GetAttributeValueNullTemplateWithCount",
     [](ModuleConformance& t, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     { return f.C_GetAttributeValue(s, t.GenerateAes(), nullptr, 1); },
     CKR_ARGUMENTS_BAD},
    {"SetAttributeValueNullTemplateWithCount",
     [](ModuleConformance& t, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     { return f.C_SetAttributeValue(s, t.GenerateAes(), nullptr, 1); },
     CKR_ARGUMENTS_BAD},
    {"GenerateKeyNullTemplateWithCount",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         CK_MECHANISM mechanism = {CKM_AES_KEY_GEN, nullptr, 0};
         CK_OBJECT_HANDLE key = 0;
         // Key generation and searches judge a null array with a count as a bad template, whereas
         // the object calls above answer CKR_ARGUMENTS_BAD for the same thing. The difference is
         // expected.
         return f.C_GenerateKey(s, &mechanism, nullptr, 1, &key);
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"FindObjectsInitNullTemplateWithCount",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     { return f.C_FindObjectsInit(s, nullptr, 2); },
     CKR_TEMPLATE_INCONSISTENT},
    {"LoginNullPinWithLength",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         // Start has logged the user in. The logout makes sure that the null PIN, and not the
         // existing login, decides the answer.
         EXPECT_EQ(f.C_Logout(s), CKR_OK);
         return f.C_Login(s, CKU_USER, nullptr, 5);
     },
     CKR_ARGUMENTS_BAD},
    {"InitPinNullPinWithLength",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) { return f.C_InitPIN(s, nullptr, 5); },
     CKR_ARGUMENTS_BAD},
    {"SetPinNullOldPinWithLength",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         std::string fresh = "24680";
         return f.C_SetPIN(s, nullptr, 5, Utf8(fresh), fresh.size());
     },
     CKR_ARGUMENTS_BAD},
    {"SetPinNullNewPinWithLength",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         // The old PIN is the right one, so the new one is the only thing to object to.
         std::string old = "13579";
         return f.C_SetPIN(s, Utf8(old), old.size(), nullptr, 5);
     },
     CKR_ARGUMENTS_BAD},
    {"InitTokenNullPinWithLength",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE)
     {
         CK_UTF8CHAR label[32];
         // A token label is a field of exactly 32 characters, padded with blanks and not
         // terminated.
         std::fill(std::begin(label), std::end(label), ' ');
         // A session is open here, which alone would give CKR_SESSION_EXISTS. Expecting
         // CKR_ARGUMENTS_BAD fixes the order: the PIN argument is checked before the sessions.
         return f.C_InitToken(kToken, nullptr, 5, label);
     },
     CKR_ARGUMENTS_BAD},
    {"SetOperationStateNullState",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     { return f.C_SetOperationState(s, nullptr, 0, 0, 0); },
     CKR_ARGUMENTS_BAD},
    {"SetOperationStateNullStateWithLength",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     { return f.C_SetOperationState(s, nullptr, 24, 0, 0); },
     CKR_ARGUMENTS_BAD},
    {"EncryptFinalAfterPartialBlockAesEcb",
     [](ModuleConformance& t, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     { return EncryptFinalAfterPartialBlock(t, f, s, CKM_AES_ECB); },
     CKR_DATA_LEN_RANGE},
    {"EncryptFinalAfterPartialBlockAesCbc",
     [](ModuleConformance& t, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     { return EncryptFinalAfterPartialBlock(t, f, s, CKM_AES_CBC); },
     CKR_DATA_LEN_RANGE},
    {"DigestKeyUnknownHandle",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         CK_MECHANISM mechanism = {CKM_SHA256, nullptr, 0};
         // A digest must be running, because without one C_DigestKey answers
         // CKR_OPERATION_NOT_INITIALIZED and the handle would not be what is judged.
         EXPECT_EQ(f.C_DigestInit(s, &mechanism), CKR_OK);
         return f.C_DigestKey(s, 0x7777);
     },
     CKR_KEY_HANDLE_INVALID},
    {"FindObjectsInitAttributeNoObjectHas",
     [](ModuleConformance& t, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         // Gives the search an object to look at that lacks the attribute. A valid attribute that
         // matches nothing is an empty result and not an error.
         t.GenerateAes();
         CK_ULONG bits = 2048;
         CK_ATTRIBUTE pattern = {CKA_MODULUS_BITS, &bits, sizeof bits};
         const CK_RV rv = f.C_FindObjectsInit(s, &pattern, 1);
         CK_OBJECT_HANDLE found[4];
         // Starts at a value that cannot be the answer, so the zero checked below must have been
         // written by the call.
         CK_ULONG count = 99;
         EXPECT_EQ(f.C_FindObjects(s, found, 4, &count), CKR_OK);
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(f.C_FindObjectsFinal(s), CKR_OK);
         return rv;
     },
     CKR_OK},
    // A type outside the module's attribute table makes the search
    // template inconsistent.
    {"FindObjectsInitHardwareFeatureType",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         CK_HW_FEATURE_TYPE feature = CKH_MONOTONIC_COUNTER;
         CK_ATTRIBUTE pattern = {CKA_HW_FEATURE_TYPE, &feature, sizeof feature};
         return f.C_FindObjectsInit(s, &pattern, 1);
     },
     CKR_TEMPLATE_INCONSISTENT},
};

INSTANTIATE_TEST_SUITE_P(Codes, ModuleResultCodes, ::testing::ValuesIn(kCodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CKA_KEY_GEN_MECHANISM of every key: the mechanism that generated it, or
// CK_UNAVAILABLE_INFORMATION for a key that was not generated here.
TEST_F(ModuleConformance, KeyGenMechanismIsReadableOnEveryKey)
{
    Start();
    const KeyPair pair = GenerateEc(false);
    struct Case
    {
        const char* name;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE expected;
    } cases[] = {
        {"generated AES key", GenerateAes(), CKM_AES_KEY_GEN},
        {"generated EC public key", pair.publicKey, CKM_EC_KEY_PAIR_GEN},
        {"generated EC private key", pair.privateKey, CKM_EC_KEY_PAIR_GEN},
        {"imported AES key", ImportAes(), CK_UNAVAILABLE_INFORMATION},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CK_MECHANISM_TYPE mechanism = 0;
        // The pointer leads to the local variable, which starts at zero, so the value compared
        // below has to come from the module.
        CK_ATTRIBUTE attribute = {CKA_KEY_GEN_MECHANISM, &mechanism, sizeof mechanism};
        ASSERT_EQ(m_functions->C_GetAttributeValue(m_session, c.key, &attribute, 1), CKR_OK);
        // For the imported key CK_UNAVAILABLE_INFORMATION is the value of the attribute, while its
        // length stays that of a normal value. The same constant in the length would mean that the
        // attribute could not be read at all.
        ASSERT_EQ(attribute.ulValueLen, sizeof mechanism);
        EXPECT_EQ(mechanism, c.expected);
    }
}

// ---- C_InitToken with a session open ---------------------------------------------------

TEST_F(ModuleConformance, InitTokenWithSessionOpenIsRefusedAndKeepsObjects)
{
    Start();
    CreateTokenData("kept");
    GenerateEc(true);
    const size_t before = Find(m_session, Template()).size();
    // One data object and the two halves of the EC pair make three; the token may hold more.
    ASSERT_GE(before, 3u);

    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), ' ');
    // Another, read-only session of the process counts as much as this one.
    CK_SESSION_HANDLE other = Open(CKF_SERIAL_SESSION);
    // The other session is opened before this one closes because PKCS#11 ends a login with the
    // application's last session. The overlap keeps the token logged in, and so does reopening
    // m_session before the other is closed.
    ASSERT_EQ(m_functions->C_CloseSession(m_session), CKR_OK);
    EXPECT_EQ(m_functions->C_InitToken(kToken, Utf8(m_pin), m_pin.size(), label), CKR_SESSION_EXISTS);
    m_session = Open(kReadWrite);
    ASSERT_EQ(m_functions->C_CloseSession(other), CKR_OK);
    EXPECT_EQ(m_functions->C_InitToken(kToken, Utf8(m_pin), m_pin.size(), label), CKR_SESSION_EXISTS);
    // The token stays logged in for the new session.
    EXPECT_EQ(Find(m_session, Template()).size(), before);

    // Without a session the same call initialises the token.
    ASSERT_EQ(m_functions->C_CloseAllSessions(kToken), CKR_OK);
    // The PIN and label are those of the refused calls, so the closed sessions are the only
    // difference.
    EXPECT_EQ(m_functions->C_InitToken(kToken, Utf8(m_pin), m_pin.size(), label), CKR_OK);
    m_session = Open(kReadWrite);
    // Closing the sessions has also ended the login, so this search runs in a public session.
    EXPECT_TRUE(Find(m_session, Template().Ulong(CKA_CLASS, CKO_DATA)).empty());
}

// ---- The end of a login ends its private-key operations --------------------------------

struct LogoutCase
{
    const char* name;
    // Extra configuration text that is handed to Start, with a newline after each setting.
    const char* settings;
    // Ends the login of the token that the session is logged in on.
    std::function<void(ModuleConformance&, CK_FUNCTION_LIST&, CK_SESSION_HANDLE)> endLogin;
};

void PrintTo(const LogoutCase& c, std::ostream* out)
{
    *out << c.name;
}

class ModuleLogoutEndsOperations : public ModuleConformance, public ::testing::WithParamInterface<LogoutCase>
{
};

// A signature and a decryption with the private key run in two sessions,
// a digest and a verification with the public key in two more.  When the
// login ends, the private-key operations are over (a later login does not
// bring them back); the public ones go on: PKCS#11 leaves open whether any
// operation survives a logout, and only private objects stop being usable.
TEST_P(ModuleLogoutEndsOperations, PrivateKeyOperationsEndPublicOnesGoOn)
{
    Start(GetParam().settings);
    // The pair is on the token because it has to outlast the logouts below; private session
    // objects are destroyed by a logout.
    GenerateRsa(true);
    // A fresh login: a login time-out counts from here.
    ASSERT_EQ(m_functions->C_Logout(m_session), CKR_OK);
    ASSERT_EQ(Login(m_session), CKR_OK);
    KeyPair pair = FindPair(m_session);
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    // Twenty bytes stay well within the PKCS#1 v1.5 limit of 117 bytes for a 128-byte modulus (128
    // - 11).
    const Bytes data(20, 0x5A);
    Bytes signature;
    // Made in advance so that the verifier has a valid signature to check once the private key can
    // no longer be used.
    ASSERT_EQ(m_functions->C_SignInit(m_session, &rsa, pair.privateKey), CKR_OK);
    ASSERT_EQ(Sign(m_session, data, &signature), CKR_OK);

    Bytes encrypted(256);
    {
        ASSERT_EQ(m_functions->C_EncryptInit(m_session, &rsa, pair.publicKey), CKR_OK);
        CK_ULONG length = encrypted.size();
        Bytes plain = data;
        ASSERT_EQ(m_functions->C_Encrypt(m_session, plain.data(), plain.size(), encrypted.data(), &length),
                  CKR_OK);
        encrypted.resize(length);
    }

    // Each operation gets its own session so that they can all be pending at once, and m_session
    // stays free for the callback. The login belongs to the application as a whole, so the new
    // sessions share it.
    const CK_SESSION_HANDLE signer = Open(kReadWrite);
    const CK_SESSION_HANDLE decrypter = Open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE digester = Open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE verifier = Open(CKF_SERIAL_SESSION);
    // The four operations are only started here. Their data is given after the login has ended,
    // which shows which of them survived.
    ASSERT_EQ(m_functions->C_SignInit(signer, &rsa, pair.privateKey), CKR_OK);
    ASSERT_EQ(m_functions->C_DecryptInit(decrypter, &rsa, pair.privateKey), CKR_OK);
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(m_functions->C_DigestInit(digester, &sha), CKR_OK);
    ASSERT_EQ(m_functions->C_VerifyInit(verifier, &rsa, pair.publicKey), CKR_OK);

    // The callback works on m_session, where nothing is running. The TLS case relies on that,
    // since it starts a search and a signature there itself.
    GetParam().endLogin(*this, *m_functions, m_session);

    Bytes out(512);
    CK_ULONG length = out.size();
    EXPECT_EQ(m_functions->C_Decrypt(decrypter, encrypted.data(), encrypted.size(), out.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
    Bytes input = data;
    // The refused decryption may have changed the length, so the room is stated again.
    length = out.size();
    EXPECT_EQ(m_functions->C_Digest(digester, input.data(), input.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(m_functions->C_Verify(verifier, input.data(), input.size(), signature.data(), signature.size()),
              CKR_OK);
    // Logged in again: the signature started before stays ended.
    ASSERT_EQ(Login(m_session), CKR_OK);
    EXPECT_EQ(Sign(signer, data), CKR_OPERATION_NOT_INITIALIZED);
    // A new operation starts as usual (private handles are new after a login).
    pair = FindPair(signer);
    ASSERT_EQ(m_functions->C_SignInit(signer, &rsa, pair.privateKey), CKR_OK);
    EXPECT_EQ(Sign(signer, data), CKR_OK);
}

// The callbacks assert inside a lambda, so a failure there ends the callback but not the test. For
// the time-out, rounding to whole seconds can add up to one second to the configured one, and the
// 2100 ms wait is longer than both together.
const LogoutCase kLogoutCases[] = {
    {"Logout", "",
     [](ModuleConformance&, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s) { ASSERT_EQ(f.C_Logout(s), CKR_OK); }},
    {"LoginTimeout", "LoginTimeout=1\n",
     [](ModuleConformance&, CK_FUNCTION_LIST&, CK_SESSION_HANDLE)
     {
         // The expiry is kept in whole seconds.
         std::this_thread::sleep_for(std::chrono::milliseconds(2100));
     }},
    {"LogoutAfterSslAuthentication", "AlwaysLoginForSSL=1\n",
     [](ModuleConformance& t, CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s)
     {
         // An MD5 and SHA-1 pair signed: a TLS client authentication.
         CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
         // The key is searched for in place because the callback gets only the session and private
         // handles change with a login.
         CK_OBJECT_HANDLE key = 0;
         CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
         CK_ATTRIBUTE pattern = {CKA_CLASS, &keyClass, sizeof keyClass};
         CK_ULONG count = 0;
         ASSERT_EQ(f.C_FindObjectsInit(s, &pattern, 1), CKR_OK);
         ASSERT_EQ(f.C_FindObjects(s, &key, 1, &count), CKR_OK);
         ASSERT_EQ(f.C_FindObjectsFinal(s), CKR_OK);
         ASSERT_EQ(count, 1u);
         ASSERT_EQ(f.C_SignInit(s, &rsa, key), CKR_OK);
         // Thirty-six bytes are the 16 of an MD5 hash followed by the 20 of a SHA-1 hash. The
         // length is what matters; the content is filler.
         ASSERT_EQ(t.Sign(s, Bytes(36, 0x24)), CKR_OK);
         CK_SESSION_INFO info{};
         ASSERT_EQ(f.C_GetSessionInfo(s, &info), CKR_OK);
         // C_Logout is never called in this case, so the public state shows that the signature
         // itself has ended the login.
         ASSERT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
     }},
};

INSTANTIATE_TEST_SUITE_P(Paths, ModuleLogoutEndsOperations, ::testing::ValuesIn(kLogoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
