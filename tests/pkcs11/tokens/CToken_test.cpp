// The token base: mechanism table and policy, session counting, session
// states, login expiry, default PIN and random numbers.
#include "pkcs11/tokens/CToken.h"

#include "foundation/config/CConfig.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/tokens/CTokenVSC.h"
#include "pkcs11/tokens/SlotIds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// The mechanisms of the engine families in the order tokens list them.
const std::vector<CK_MECHANISM_TYPE> kEngineOrder = {
    CKM_MD5,
    CKM_SHA_1,
    CKM_SHA_1_HMAC,
    CKM_SHA224,
    CKM_SHA224_HMAC,
    CKM_SHA256,
    CKM_SHA256_HMAC,
    CKM_SHA384,
    CKM_SHA384_HMAC,
    CKM_SHA512,
    CKM_SHA512_HMAC,
    CKM_PKCS5_PBKD2,
    CKM_AES_CMAC,
    CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS,
    CKM_RSA_PKCS_OAEP,
    CKM_RSA_PKCS_PSS,
    CKM_SHA1_RSA_PKCS_PSS,
    CKM_SHA224_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS_PSS,
    CKM_RSA_X_509,
    CKM_MD5_RSA_PKCS,
    CKM_SHA1_RSA_PKCS,
    CKM_SHA224_RSA_PKCS,
    CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,
    CKM_DES_CBC,
    CKM_DES_CBC_PAD,
    CKM_DES_ECB,
    CKM_DES_KEY_GEN,
    CKM_DES3_CBC,
    CKM_DES3_CBC_PAD,
    CKM_DES3_ECB,
    CKM_DES3_KEY_GEN,
    CKM_RC2_CBC,
    CKM_RC2_CBC_PAD,
    CKM_RC2_ECB,
    CKM_RC2_KEY_GEN,
    CKM_RC4,
    CKM_RC4_KEY_GEN,
    CKM_AES_CBC,
    CKM_AES_CBC_PAD,
    CKM_AES_ECB,
    CKM_AES_KEY_GEN,
    CKM_ECDSA,
    CKM_ECDSA_SHA1,
    CKM_ECDSA_SHA224,
    CKM_ECDSA_SHA256,
    CKM_ECDSA_SHA384,
    CKM_ECDSA_SHA512,
    CKM_ECDH1_DERIVE,
    CKM_EC_KEY_PAIR_GEN,
};

// A token whose login state and PIN changes the test controls.
class TestToken : public CToken
{
public:
    // TOKEN_ANY_USER has two meanings here: stored in loggedIn it means nobody is logged in, and
    // passed as user it asks for a login of whatever kind. With loggedIn at CKU_USER, asking for
    // TOKEN_ANY_USER or CKU_USER gives true and CKU_SO gives false; with nobody logged in every
    // question gives false.
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer*) override
    {
        return loggedIn != TOKEN_ANY_USER && (user == TOKEN_ANY_USER || user == loggedIn);
    }
    // Counts the calls as well as clearing the login, so a test can tell one automatic logout from
    // none or from a repeated one.
    CK_RV Logout() override
    {
        ++logouts;
        loggedIn = TOKEN_ANY_USER;
        return CKR_OK;
    }
    // Records the request and accepts it without checking the old PIN. The bytes are copied by
    // explicit length, so the strings stay valid after the caller's buffers are gone and need no
    // terminator.
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override
    {
        pinUser = user;
        pinOld.assign(reinterpret_cast<const char*>(oldPin.data), oldPin.length);
        pinNew.assign(reinterpret_cast<const char*>(newPin.data), newPin.length);
        return CKR_OK;
    }
    // Hands out the base's own record, not a copy, so a test can set limits, flags and text fields
    // that the base then works with.
    CK_TOKEN_INFO& Info() { return m_info; }
    // Moves the expiry directly, which spares the tests a wait for a real timeout.
    void ExpireLoginAt(int64_t when) { m_loginExpiry = when; }

    CK_USER_TYPE loggedIn = TOKEN_ANY_USER;
    int logouts = 0;
    // The start value 0 equals CKU_SO and differs from TOKEN_ANY_USER, so a test expecting
    // TOKEN_ANY_USER here passes only if SetPin really ran.
    CK_USER_TYPE pinUser = 0;
    std::string pinOld;
    std::string pinNew;
};

// Asks twice, as PKCS#11 callers do: a null list yields only the count, then a list of that size
// is filled. The checks are EXPECT because the fatal ASSERT macros need a function returning void.
std::vector<CK_MECHANISM_TYPE> Mechanisms(CToken& token)
{
    CK_ULONG count = 0;
    EXPECT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> types(count);
    EXPECT_EQ(token.GetMechanismList(types.data(), &count), CKR_OK);
    return types;
}

// Gives each test a fresh token in slot 100. The mechanism policy belongs to the global CryptoKi
// object and would outlive the test, so TearDown clears both lists. m_config is declared before
// token and is therefore constructed first and destroyed last.
class TokenTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(token.Initialize(100), CKR_OK); }
    void TearDown() override { CryptoKi::Global().SetMechanismPolicy(nullptr, nullptr); }

    PrivateConfiguration m_config;
    TestToken token;
};

// Compares the entire list, so an added, missing or moved mechanism fails, then samples single
// entries. Key sizes are in the unit of the mechanism: bits for RSA and the curves, bytes for AES,
// where 16 to 32 means 128 to 256 bits.
TEST_F(TokenTest, MechanismTableListsTheEngineFamiliesInOrder)
{
    EXPECT_EQ(Mechanisms(token), kEngineOrder);
    CK_MECHANISM_INFO info;
    ASSERT_EQ(token.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 512u);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    // Equality on the whole flag word catches an extra flag as well as a missing one.
    EXPECT_EQ(info.flags, 0x67B00u);
    ASSERT_EQ(token.GetMechanismInfo(CKM_ECDSA_SHA256, &info), CKR_OK);
    // Sign and verify over named prime curves with uncompressed points; no
    // derivation (that is ECDH's).
    EXPECT_EQ(info.flags, CKF_SIGN | CKF_VERIFY | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS);
    // The named curves run from secp160r1 to secp521r1.
    EXPECT_EQ(info.ulMinKeySize, 160u);
    EXPECT_EQ(info.ulMaxKeySize, 521u);
    ASSERT_EQ(token.GetMechanismInfo(CKM_AES_CMAC, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 16u);
    EXPECT_EQ(info.ulMaxKeySize, 32u);
    ASSERT_EQ(token.GetMechanismInfo(CKM_SHA224_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_SIGN | CKF_VERIFY);
}

// With room for 3 of the 55 types the call fails, yet it fills the three places and raises count
// from 3 to 55, the size a caller needs for its next try.
TEST_F(TokenTest, ShortListGetsTheFirstTypesAndTheFullCount)
{
    CK_MECHANISM_TYPE three[3] = {};
    CK_ULONG count = 3;
    EXPECT_EQ(token.GetMechanismList(three, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, kEngineOrder.size());
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(three, three + 3),
              std::vector<CK_MECHANISM_TYPE>(kEngineOrder.begin(), kEngineOrder.begin() + 3));
}

// List entries are separated by semicolons, and a trailing star matches by prefix. CKM_ECDSA*
// admits six types but not CKM_ECDH1_DERIVE, while CKM_SHA256 without a star does not admit
// CKM_SHA256_HMAC. The result follows the table's order, not that of the list.
TEST_F(TokenTest, AllowListKeepsOnlyTheMatchingMechanismsInTableOrder)
{
    CryptoKi::Global().SetMechanismPolicy("CKM_SHA256;CKM_ECDSA*", nullptr);
    TestToken restricted;
    ASSERT_EQ(restricted.Initialize(101), CKR_OK);
    EXPECT_EQ(Mechanisms(restricted),
              (std::vector<CK_MECHANISM_TYPE>{CKM_SHA256, CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA224,
                                              CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512}));
    EXPECT_FALSE(restricted.IsMechanismAllowed(CKM_SHA256_HMAC));
    EXPECT_TRUE(restricted.IsMechanismAllowed(CKM_SHA256));
}

// The pattern is held against the start of the name, so CKM_SHA1_RSA_PKCS stays allowed although
// it uses RSA too. The token was initialized before the policy was set, which shows that the check
// consults the current policy.
TEST_F(TokenTest, DenyListRemovesEveryRsaMechanism)
{
    CryptoKi::Global().SetMechanismPolicy(nullptr, "CKM_RSA*");
    EXPECT_FALSE(token.IsMechanismAllowed(CKM_RSA_PKCS));
    EXPECT_FALSE(token.IsMechanismAllowed(CKM_RSA_PKCS_KEY_PAIR_GEN));
    EXPECT_TRUE(token.IsMechanismAllowed(CKM_SHA1_RSA_PKCS));
    CK_MECHANISM_TYPE types[] = {CKM_RSA_X_509, CKM_SHA256, CKM_RSA_PKCS_OAEP, CKM_AES_ECB};
    CK_ULONG count = 4;
    // Filters in place: the kept types move to the front in their old order and count drops from 4
    // to 2. Entries beyond the new count must not be read.
    token.FilterMechanismTypes(types, &count);
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(types, types + count),
              (std::vector<CK_MECHANISM_TYPE>{CKM_SHA256, CKM_AES_ECB}));
    // Types without a name are refused even without lists.
    CryptoKi::Global().SetMechanismPolicy(nullptr, nullptr);
    EXPECT_FALSE(token.IsMechanismAllowed(CKM_VENDOR_DEFINED + 5));
}

// False stands for both a duplicate and a full list. The second call is refused with one of two
// places still free, so only the duplicate can be the reason; the last one brings a new type but
// finds count already at the capacity of 2. Neither refusal changes count.
TEST_F(TokenTest, AddMechanismTypeKeepsTypesUniqueAndWithinCapacity)
{
    CK_MECHANISM_TYPE types[2];
    CK_ULONG count = 0;
    EXPECT_TRUE(token.AddMechanismType(CKM_SHA256, types, &count, 2));
    EXPECT_FALSE(token.AddMechanismType(CKM_SHA256, types, &count, 2));
    EXPECT_TRUE(token.AddMechanismType(CKM_MD5, types, &count, 2));
    EXPECT_FALSE(token.AddMechanismType(CKM_SHA_1, types, &count, 2));
    EXPECT_EQ(count, 2u);
}

// A refused Initialize must leave the token as it was, so the slot stays 100 and does not become
// 7. Reinitialize keeps the slot as well, and the table must still hold 55 entries rather than
// have them appended again.
TEST_F(TokenTest, SecondInitializeIsRefused)
{
    EXPECT_EQ(token.Initialize(7), CKR_GENERAL_ERROR);
    EXPECT_EQ(token.GetSlotId(), 100u);
    EXPECT_EQ(token.Reinitialize(), CKR_OK);
    EXPECT_EQ(token.GetSlotId(), 100u);
    EXPECT_EQ(Mechanisms(token).size(), kEngineOrder.size());
}

// Read-write sessions count in both totals, read-only ones just in ulSessionCount. Two read-write
// opens and one read-only open give 3 and 2; the refused third read-write open adds nothing.
TEST_F(TokenTest, SessionCountsFollowTheLimitsAndTheFlags)
{
    token.Info().ulMaxRwSessionCount = 2;
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, 1), CKR_OK);
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, 2), CKR_OK);
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, 3), CKR_SESSION_COUNT);
    // The read-write limit is already reached here, but it does not hold back a read-only session.
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION, 4), CKR_OK);
    CK_TOKEN_INFO info;
    token.GetTokenInfo(&info);
    EXPECT_EQ(info.ulSessionCount, 3u);
    EXPECT_EQ(info.ulRwSessionCount, 2u);
    // The flags passed on closing decide which counts fall: CKF_RW_SESSION lowers both, from 3 and
    // 2 to 2 and 1, and 0 lowers just the total, to 1 and 1.
    token.CloseSession(CKF_RW_SESSION, 1);
    token.CloseSession(0, 4);
    token.GetTokenInfo(&info);
    EXPECT_EQ(info.ulSessionCount, 1u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
    token.CloseAllSessions();
    // Closing once more after everything is closed must leave the counts at zero. They are
    // unsigned, so a plain decrement would wrap to a huge number.
    token.CloseSession(CKF_RW_SESSION, 2);
    token.GetTokenInfo(&info);
    EXPECT_EQ(info.ulSessionCount, 0u);
    EXPECT_EQ(info.ulRwSessionCount, 0u);

    token.Info().flags |= CKF_WRITE_PROTECTED;
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, 5), CKR_TOKEN_WRITE_PROTECTED);
    // The write-protected flag is still set, but it concerns read-write sessions only. The
    // read-only open is refused for another reason: a security officer login rules out read-only
    // sessions.
    token.loggedIn = CKU_SO;
    EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION, 6), CKR_SESSION_READ_WRITE_SO_EXISTS);
}

// PKCS#11 has no read-only state for the security officer, hence the public state in the last row.
// The base can see the login only through IsLoggedIn, which denies CKU_USER while loggedIn is
// CKU_CONTEXT_SPECIFIC, so the third row passes only if that login is recognized in its own right.
TEST_F(TokenTest, SessionStateFollowsTheLogin)
{
    struct Case
    {
        CK_USER_TYPE user;
        CK_STATE readWrite;
        CK_STATE readOnly;
    };
    const Case cases[] = {
        {TOKEN_ANY_USER, CKS_RW_PUBLIC_SESSION, CKS_RO_PUBLIC_SESSION},
        {CKU_USER, CKS_RW_USER_FUNCTIONS, CKS_RO_USER_FUNCTIONS},
        {CKU_CONTEXT_SPECIFIC, CKS_RW_USER_FUNCTIONS, CKS_RO_USER_FUNCTIONS},
        {CKU_SO, CKS_RW_SO_FUNCTIONS, CKS_RO_PUBLIC_SESSION},
    };
    for (const Case& c : cases)
    {
        token.loggedIn = c.user;
        EXPECT_EQ(token.GetSessionState(true), c.readWrite) << c.user;
        EXPECT_EQ(token.GetSessionState(false), c.readOnly) << c.user;
    }
}

// AutomaticLogout returns true when the login state is kept and false when it has just logged out.
// It keeps the state without a timeout and also within the 3600 seconds; only a passed expiry
// leads to Logout.
TEST_F(TokenTest, ExpiredLoginLogsOut)
{
    token.loggedIn = CKU_USER;
    EXPECT_TRUE(token.AutomaticLogout());
    EXPECT_EQ(token.logouts, 0);
    token.SetLoginTimeout(3600);
    EXPECT_TRUE(token.AutomaticLogout());
    // One second in the past makes the login expired at once, without depending on how the exact
    // moment of expiry is treated.
    token.ExpireLoginAt(static_cast<int64_t>(std::time(nullptr)) - 1);
    EXPECT_FALSE(token.AutomaticLogout());
    EXPECT_EQ(token.logouts, 1);
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
    // The expiry is spent: the next check keeps the state.
    EXPECT_TRUE(token.AutomaticLogout());
    EXPECT_EQ(token.logouts, 1);
}

// The old PIN is built from the character 0, not from zero bytes, and is as long as ulMinPinLen: 4
// gives "0000". The new PIN has its own length, here 6.
TEST_F(TokenTest, DefaultPinReplacesAPinOfZerosOfTheMinimumLength)
{
    token.Info().ulMinPinLen = 4;
    CBuffer pin;
    ASSERT_EQ(pin.Assign("271828", 6), CKR_OK);
    EXPECT_EQ(token.SetDefaultPin(pin), CKR_OK);
    EXPECT_EQ(token.pinUser, TOKEN_ANY_USER);
    EXPECT_EQ(token.pinOld, "0000");
    EXPECT_EQ(token.pinNew, "271828");
}

// The reserved capacity is the size of the request, and GenerateRandom sets length to it. Two
// results of 64 random bytes are practically never equal, so a match would mean a constant or
// repeated output.
TEST_F(TokenTest, RandomFillsTheWholeCapacity)
{
    CBuffer first;
    CBuffer second;
    ASSERT_EQ(first.Reserve(64), CKR_OK);
    ASSERT_EQ(second.Reserve(64), CKR_OK);
    EXPECT_EQ(token.GenerateRandom(first), CKR_OK);
    EXPECT_EQ(token.GenerateRandom(second), CKR_OK);
    EXPECT_EQ(first.length, 64u);
    EXPECT_EQ(second.length, 64u);
    EXPECT_NE(std::memcmp(first.data, second.data, 64), 0);
    CBuffer seed;
    ASSERT_EQ(seed.Assign("seed", 4), CKR_OK);
    EXPECT_EQ(token.SeedRandom(seed), CKR_OK);
}

// TestToken overrides just IsLoggedIn, Logout and SetPin, so these calls reach the base's own
// versions. Two answers differ from the rest: ExtractPin reports CKR_FUNCTION_FAILED, and
// DelayRelease succeeds.
TEST_F(TokenTest, BaseRefusesWhatOnlyCardsAndFilesDo)
{
    CBuffer empty;
    CBuffer out;
    EXPECT_EQ(token.InitToken(empty, empty), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.ResetToken(empty), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.UnlockPin(empty, empty), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.Login(CKU_USER, empty), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.Sign(1, CKM_RSA_PKCS, empty, out), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.Decrypt(1, CKM_RSA_PKCS, empty, out), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.DeriveKey(1, CKM_ECDH1_DERIVE, empty, out), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.ExtractPin(out), CKR_FUNCTION_FAILED);
    EXPECT_EQ(token.DelayRelease(30), CKR_OK);
}

// Prefixes are compared with case, so "Yubikey 5" fails where "YubiKey 5" matches. AutoKeyId
// replaces the list instead of extending it: with Acme set, "YubiKey 5" no longer matches. The
// same token serves all rows, so the setting has to be looked up anew on each call.
TEST_F(TokenTest, AutoKeyIdFollowsTheModelPrefixes)
{
    struct Case
    {
        const char* model;
        const char* setting;
        bool expected;
    };
    const Case cases[] = {
        {"YubiKey 5", "", true},
        {"Yubikey 5", "", false},
        {"BeIDt", "", true},
        {"Acme Card", "", false},
        {"Acme Card", "[SmartCard]\nAutoKeyId=Acme\n", true},
        {"YubiKey 5", "[SmartCard]\nAutoKeyId=Acme\n", false},
    };
    for (const Case& c : cases)
    {
        m_config.Global(c.setting);
        // The model is a fixed field padded with blanks, without a terminator. Without the refill,
        // the tail of a longer earlier model would remain, for instance "BeIDtey 5" after "Yubikey
        // 5".
        std::memset(token.Info().model, ' ', sizeof token.Info().model);
        std::memcpy(token.Info().model, c.model, std::strlen(c.model));
        EXPECT_EQ(token.GetAutoKeyId(), c.expected) << c.model << " / " << c.setting;
    }
}

// The identity is the serial number without its blank padding, four characters here.
// SingleSignOnEnable takes a switch or a name, and a matching name in SingleSignOnDisable
// overrules an enabling 1. Because one token runs through all rows, a row that turns the feature
// off after one that turned it on also proves that the old identity is cleared.
TEST_F(TokenTest, SingleSignOnIdentityIsTheSerialNumber)
{
    std::memset(token.Info().serialNumber, ' ', sizeof token.Info().serialNumber);
    std::memcpy(token.Info().serialNumber, "SN42", 4);
    struct Case
    {
        const char* settings;
        bool on;
    };
    const Case cases[] = {
        {"", false},
        {"SingleSignOnEnable=0\n", false},
        {"SingleSignOnEnable=1\n", true},
        {"SingleSignOnEnable=1\nSingleSignOnDisable=pkcs11_tokens_tests\n", false},
        {"SingleSignOnEnable=someoneelse.exe\n", false},
        {"SingleSignOnEnable=pkcs11_tokens\n", true},
    };
    for (const Case& c : cases)
    {
        m_config.Global(std::string("[SoftToken]\n") + c.settings);
        // Opened afresh in each round, after the settings are written, so that it reads the
        // current row.
        CConfig config;
        ASSERT_EQ(config.OpenGlobal(0), CKR_OK);
        EXPECT_EQ(token.SetSingleSignOn("SoftToken", &config), c.on) << c.settings;
        const CBuffer& identity = token.SingleSignOnIdentity();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(identity.data), identity.length),
                  c.on ? "SN42" : "");
    }
}

// Loading without a path gives the session token: present at once, with no login required and an
// empty file path.
TEST(SessionToken, IsAPresentTokenWithoutLoginOrFile)
{
    PrivateConfiguration config;
    CTokenVSC token;
    ASSERT_EQ(token.Load(100, nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
    // The text fields are padded and not terminated, so a fixed number of characters is compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.model), 7), "Virtual");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.manufacturerID), 11), "Mavrosk AB ");
    // Equality also rules out CKF_LOGIN_REQUIRED and CKF_WRITE_PROTECTED.
    EXPECT_EQ(info.flags, CKF_RNG | CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(info.hardwareVersion.major, 6);
    EXPECT_EQ(info.firmwareVersion.minor, 9);
    EXPECT_TRUE(token.IsTokenPresent(true));
    EXPECT_FALSE(token.IsLoginRequired());
    EXPECT_STREQ(token.GetFilePath(), "");
    EXPECT_EQ(token.Load(100, nullptr), CKR_GENERAL_ERROR);

    // A file token whose file does not exist yet starts empty and writable.
    CTokenVSC file;
    // Being given a path is enough to make login required, even though no file is there yet.
    ASSERT_EQ(file.Load(101, config.Path("absent.tkn").c_str()), CKR_OK);
    EXPECT_FALSE(file.IsWriteProtected());
    EXPECT_TRUE(file.IsLoginRequired());
}

// Slots 1 to 96 belong to readers in groups of three, and the first slot of a group stands for the
// reader: 95 lies in 94 to 96 and gives 94. Slot 0 and the slots from 97 up belong to no group and
// map to themselves.
TEST(SlotIds, FirstSlotOfTheReader)
{
    const std::pair<CK_SLOT_ID, CK_SLOT_ID> cases[] = {{1, 1},     {2, 1},   {3, 1},    {4, 4},   {5, 4},
                                                       {6, 4},     {95, 94}, {96, 94},  {97, 97}, {99, 99},
                                                       {100, 100}, {0, 0},   {999, 999}};
    for (const auto& c : cases)
        EXPECT_EQ(SlotIdToFirstOfReader(c.first), c.second) << c.first;
    // Positions count from zero: slot 9 ends the third group, 7 to 9, so (9 - 1) / 3 gives 2. Slot
    // 97 lies past the last group and gives -1.
    EXPECT_EQ(SlotIdToReaderPosition(9), 2);
    EXPECT_EQ(SlotIdToReaderPosition(97), -1);
}

} // namespace
