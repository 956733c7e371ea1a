// The PIN rules of the token base: which slots keep a PIN history, the
// configured PIN policy, the history itself (salted digests, checked with
// OpenSSL's PBKDF2) on the in-memory session token of a module initialised
// in this process, and the single-sign-on values in the card-data cache
// service.
#include "pkcs11/tokens/CToken.h"

#include "client/CCacheStore.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/PinQuality.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/ModulePinInfo.h"
#include "pkcs11/frontend/Slot.h"
#include "platform/DataProtection.h"
#include "platform/support/TestEnvironment.h"

#include "support/CachedCardServer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

CBuffer Pin(const std::string& text)
{
    CBuffer pin;
    pin.Assign(text.data(), text.size());
    return pin;
}

std::vector<std::string> Entries(const std::string& value)
{
    std::vector<std::string> entries;
    size_t start = 0;
    while (start <= value.size() && !value.empty())
    {
        const size_t end = value.find(';', start);
        entries.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return entries;
}

// Whether a salted entry records the PIN, by OpenSSL's PBKDF2-HMAC-SHA-256
// over the lower-cased PIN.
bool OpenSslMatches(const std::string& entry, std::string pin)
{
    if (entry.empty() || entry[0] != '$')
        return false;
    uint8_t record[32];
    const int64_t count = Base64Decode(record, sizeof record, entry.data() + 1, entry.size() - 1);
    if (count != 24)
        return false;
    std::transform(pin.begin(), pin.end(), pin.begin(), [](unsigned char c) { return std::tolower(c); });
    uint8_t digest[16];
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), record, 8, 10000, EVP_sha256(),
                          sizeof digest, digest) != 1)
        return false;
    return std::equal(digest, digest + sizeof digest, record + 8);
}

TEST(TokenPinHistorySlots, KeptOnlyForTheFirstSlotOfAReaderAndForTokensWithoutReader)
{
    PrivateConfiguration config;
    // An identical old and new PIN is refused wherever a history is kept;
    // elsewhere the history checks do nothing.
    const struct
    {
        CK_SLOT_ID slot;
        bool kept;
    } cases[] = {{1, true}, {4, true}, {100, true}, {2, false}, {3, false}, {5, false}, {6, false}};
    for (const auto& c : cases)
    {
        CToken token;
        ASSERT_EQ(token.Initialize(c.slot), CKR_OK);
        const CBuffer pin = Pin("2468");
        EXPECT_EQ(token.CheckPinHistory(pin, 3, &pin), c.kept ? CKR_PIN_INVALID : CKR_OK) << c.slot;
        // Without a history length nothing is checked anywhere.
        EXPECT_EQ(token.CheckPinHistory(pin, 0, &pin), CKR_OK) << c.slot;
    }
}

TEST(TokenPinPolicy, RulesOfTheSectionAndTheStoredSettings)
{
    PrivateConfiguration config;
    const struct
    {
        const char* settings;
        const char* pin;
        CK_RV result;
        CK_ULONG history;
    } cases[] = {
        {"", "1", CKR_OK, 0},
        {"PinMinLen=6\n", "12345", CKR_PIN_LEN_RANGE, 0},
        {"PinMaxLen=4\n", "12345", CKR_PIN_LEN_RANGE, 0},
        {"PinType=4\n", "12ab56", CKR_PIN_INVALID, 0},
        // 0x1F0F0F0F: at least one digit, every class at most 15.
        {"PinPolicy=521080591\n", "abcdef", CKR_PIN_INVALID, 0},
        {"PinPolicy=521080591\nPinHistory=3\n", "abcde1", CKR_OK, 3},
        // Another section's rules do not apply.
        {"PinMinLen=6\n[SmartCard]\nPinMinLen=1\n", "12", CKR_PIN_LEN_RANGE, 0},
    };
    for (const auto& c : cases)
    {
        config.Global(std::string("[SoftToken]\n") + c.settings);
        CToken token;
        ASSERT_EQ(token.Initialize(2), CKR_OK);
        EXPECT_EQ(token.LoadPinPolicy("SoftToken", Pin(c.pin), nullptr, false), c.result) << c.settings;
        EXPECT_EQ(token.PinHistoryLength(), c.history) << c.settings;
    }

    // PinExpire counts for soft tokens only; a failing check keeps the
    // settings of the last successful one.
    config.Global("[SoftToken]\nPinExpire=90\nPinHistory=2\nPinMinLen=4\n");
    CToken reader;
    CToken soft;
    ASSERT_EQ(reader.Initialize(4), CKR_OK);
    ASSERT_EQ(soft.Initialize(101), CKR_OK);
    ASSERT_EQ(reader.LoadPinPolicy("SoftToken", Pin("1357"), nullptr, true), CKR_OK);
    ASSERT_EQ(soft.LoadPinPolicy("SoftToken", Pin("1357"), nullptr, true), CKR_OK);
    EXPECT_EQ(reader.PinExpireSetting(), 0u);
    EXPECT_EQ(soft.PinExpireSetting(), 90u);
    config.Global("[SoftToken]\nPinMinLen=4\n");
    EXPECT_EQ(soft.LoadPinPolicy("SoftToken", Pin("12"), nullptr, true), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(soft.PinHistoryLength(), 2u);
    EXPECT_EQ(soft.PinExpireSetting(), 90u);
}

// A soft token (slot 100) of the module in this process keeps the history
// in its PIN information object.
class TokenPinHistory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseModuleIdentity(m_config);
        m_config.SoftToken();
        Settings("PinHistory=1\n");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // An application's session stays open, as when it changes its PIN:
        // closing the last session would log the token out.
        ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_session), CKR_OK);
        Slot* slot = CryptoKi::Global().FindSlot(kSlot);
        ASSERT_NE(slot, nullptr);
        token = slot->Token();
        ASSERT_NE(token, nullptr);
        // The first login gives the token its PIN.  The token keeps private
        // objects only while logged in, so the user stays logged in.
        ASSERT_EQ(token->Login(CKU_USER, Pin(kLoginPin)), CKR_OK);
    }
    void TearDown() override
    {
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
    }
    void Settings(const std::string& softToken) { m_config.Global("[SoftToken]\n" + softToken); }
    // Loads the policy for a new PIN that is not in the history.
    void LoadPolicy()
    {
        ASSERT_EQ(token->LoadPinPolicy("SoftToken", Pin("fresh-pin"), nullptr, true), CKR_OK);
    }
    CK_RV Check(const std::string& pin)
    {
        const CBuffer login = Pin(kLoginPin);
        return token->CheckPinHistory(Pin(pin), token->PinHistoryLength(), &login);
    }
    void Replace(const std::string& pin) { token->UpdatePinHistory(Pin(pin), Pin(kLoginPin)); }
    // The stored history.
    std::string History()
    {
        char value[1024] = {};
        return PinInfoGetHistory(kSlot, true, value, sizeof value) ? value : "";
    }

    static constexpr CK_SLOT_ID kSlot = 100;
    static constexpr const char* kLoginPin = "135790";
    PrivateConfiguration m_config;
    CK_SESSION_HANDLE m_session = 0;
    CToken* token = nullptr;
};

TEST_F(TokenPinHistory, KeepsSaltedDigestsOfTheLastReplacedPins)
{
    LoadPolicy();
    ASSERT_EQ(token->PinHistoryLength(), 1u);
    Replace("First1");
    Replace("Second2");

    const std::vector<std::string> entries = Entries(History());
    ASSERT_EQ(entries.size(), 1u) << "PinHistory 1 keeps only the last replaced PIN";
    EXPECT_TRUE(OpenSslMatches(entries[0], "Second2"));
    char* plain = Base64EncodeToString("Second2", 7);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(entries[0].find(plain), std::string::npos) << "the PIN itself is not kept";
    free(plain);

    const struct
    {
        const char* pin;
        CK_RV result;
    } cases[] = {
        {"Second2", CKR_PIN_INVALID}, {"sECOND2", CKR_PIN_INVALID}, {"Second", CKR_OK}, {"First1", CKR_OK}};
    for (const auto& c : cases)
        EXPECT_EQ(Check(c.pin), c.result) << c.pin;

    // Each entry has its own salt: the same PIN twice gives two texts.
    Settings("PinHistory=3\n");
    LoadPolicy();
    Replace("Second2");
    const std::vector<std::string> two = Entries(History());
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0], two[1]);
    EXPECT_TRUE(OpenSslMatches(two[0], "second2"));
    EXPECT_TRUE(OpenSslMatches(two[1], "second2"));
}

TEST_F(TokenPinHistory, EntriesOfTheEarlierFormStillCountAndAreRewritten)
{
    Settings("PinHistory=3\n");
    LoadPolicy();
    // The earlier form held each PIN in Base64.
    char* old = Base64EncodeToString("Legacy7", 7);
    ASSERT_NE(old, nullptr);
    const std::string oldEntry = old;
    free(old);
    ASSERT_TRUE(PinInfoSetValue(kSlot, true, PIN_INFO_HISTORY, oldEntry.c_str()));

    EXPECT_EQ(Check("LEGACY7"), CKR_PIN_INVALID);
    EXPECT_EQ(Check("Legacy"), CKR_OK);

    Replace("Newer8");
    const std::vector<std::string> entries = Entries(History());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(OpenSslMatches(entries[0], "Legacy7"));
    EXPECT_TRUE(OpenSslMatches(entries[1], "Newer8"));
    EXPECT_EQ(Check("legacy7"), CKR_PIN_INVALID);

    // An unblock forgets the history.
    token->ResetPinHistory(Pin(kLoginPin));
    EXPECT_EQ(History(), "");
    EXPECT_EQ(Check("Legacy7"), CKR_OK);
}

TEST_F(TokenPinHistory, ManyLongPinsKeepTheNewestThatFitTheObject)
{
    Settings("PinHistory=20\n");
    LoadPolicy();
    for (int i = 0; i < 10; ++i)
        Replace("pin-number-" + std::to_string(i));
    const std::string value = History();
    const std::vector<std::string> entries = Entries(value);
    EXPECT_LE(value.size(), static_cast<size_t>(PIN_INFO_VALUE_MAX));
    ASSERT_GE(entries.size(), 2u);
    // Whole entries only: the newest ones, oldest first.
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_TRUE(OpenSslMatches(entries[i], "pin-number-" + std::to_string(10 - entries.size() + i))) << i;
}

TEST_F(TokenPinHistory, WithoutLoginTheGivenPinLogsInAndOutAgain)
{
    LoadPolicy();
    ASSERT_EQ(token->Logout(), CKR_OK);
    const CBuffer wrong = Pin("000000");
    EXPECT_EQ(token->CheckPinHistory(Pin("another"), 1, &wrong), CKR_PIN_INCORRECT);
    token->UpdatePinHistory(Pin("First1"), wrong);
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));

    const CBuffer right = Pin(kLoginPin);
    EXPECT_EQ(token->CheckPinHistory(Pin("another"), 1, &right), CKR_OK);
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr)) << "the history's own login is given back";
    EXPECT_EQ(token->CheckPinHistory(Pin("another"), 1, nullptr), CKR_USER_NOT_LOGGED_IN);
}

// ---- Single sign-on values ----------------------------------------------------------

class ServiceToken : public CToken
{
public:
    void Serial(const char* text) { SetPaddedText(m_info.serialNumber, sizeof m_info.serialNumber, text); }
};

std::string Text(const CBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

bool Identify(ServiceToken& token, CK_SLOT_ID slot)
{
    CConfig settings;
    if (token.Initialize(slot) != CKR_OK || settings.OpenGlobal(0) != CKR_OK)
        return false;
    token.Serial("SSO-77");
    const bool on = token.SetSingleSignOn("SoftToken", &settings);
    settings.Close(true);
    return on;
}

// The product identity and the channel prefix are set for the process, so
// the test runs in a child of its own; its exit status names the first
// check that failed.
int ServiceValueChecks()
{
    ProductIdentityInit();
    HelperResetSharedPrefix();
    CachedCardServerProcess service;
    if (!service.Running())
        return 1;
    const CBuffer value = Pin("shared-secret");
    CBuffer out;
    ServiceToken anonymous;
    if (anonymous.Initialize(100) != CKR_OK || anonymous.SaveServiceValue(&value) ||
        anonymous.LoadServiceValue(out))
        return 2;
    ServiceToken token;
    if (!Identify(token, 100) || !token.SaveServiceValue(&value))
        return 3;
    if (!token.LoadServiceValue(out) || Text(out) != "shared-secret")
        return 4;
    // Another token of the same serial number sees it; null removes it.
    ServiceToken other;
    CBuffer seen;
    if (!Identify(other, 101) || !other.LoadServiceValue(seen) || Text(seen) != "shared-secret")
        return 5;
    CBuffer gone;
    if (!token.SaveServiceValue(nullptr) || (other.LoadServiceValue(gone) && gone.length > 0))
        return 6;
    return 0;
}

TEST(TokenServiceValue, StoredUnderTheIdentityOnly)
{
    PrivateConfiguration config;
    ScopedTempFolder keys;
    config.Global(std::string("[SingleSignOn]\nUseCache=1\nSharedPrefix=T") + std::to_string(getpid()) +
                  "-\n[SmartCard]\nNoDiskCache=1\n[SoftToken]\nSingleSignOnEnable=1\n");
    config.Environment().Set(DATA_PROTECTION_FOLDER_VARIABLE, keys.Path());
    const pid_t child = fork();
    if (child == 0)
        _exit(ServiceValueChecks());
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
