/*
 * Checks the cache of PINs and logon credentials against a cached-card server that the fixture
 * starts inside the test process. The tests fill the cache through Store, call a clearing or
 * lookup function and read the result back through Pin. A hook on the server counts get and store
 * requests in global counters, which have to be reset right before the call being measured. PINs
 * are kept under the card number, credentials under a key made from the user name, and the number
 * in a credential leads on to the PIN to clear.
 */
#include "client/PinCache.h"
#include "der/asn1/DerTestSupport.h"
#include "der/crypto/CachedCardClient.h"
#include "dialogs/support/DialogModule.h"
#include "foundation/helper/UserNames.h"
#include "support/CachedCardServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Atomic because the server runs the hook that changes them, while the tests read and reset them.
std::atomic<int> g_gets{0};
std::atomic<int> g_stores{0};

void Count(uint8_t command)
{
    if (command == CACHED_CARD_GET)
        ++g_gets;
    else if (command == CACHED_CARD_STORE)
        ++g_stores;
}

// The server runs in this process, so that its hook counts the requests.
class PinCache : public ::testing::Test
{
protected:
    // A constructor cannot use ASSERT, so the result is kept and the tests that need the server
    // assert it first.
    PinCache()
    {
        m_running = HelperStartCachedCardServer(&m_store);
        HelperSetCachedCardServerHook(Count);
    }
    ~PinCache() override
    {
        // The hook goes before the server stops, the reverse of the set-up.
        HelperSetCachedCardServerHook(nullptr);
        if (m_running)
            HelperStopCachedCardServer(m_store);
    }
    // A failed ASSERT leaves this helper but not the test that called it.
    static void Store(const std::string& name, uint32_t number, const std::string& value)
    {
        ASSERT_TRUE(HelperCachedCardSend(name.c_str(), name.size(), number, value.data(), value.size()));
    }
    // A missing entry and a cleared PIN both give "", so callers cannot tell the two apart.
    static std::string Pin(const char* number)
    {
        char text[64];
        return HelperCachedCardGetText(number, CACHED_CARD_PIN, text, sizeof text) ? text : "";
    }
    static void ResetCounts()
    {
        g_gets = 0;
        g_stores = 0;
    }

    // As a member it is ready before the constructor's body starts the server, and it lasts until
    // the destructor's body has stopped it.
    CachedCardSettings m_settings;
    CCacheStore* m_store = nullptr;
    bool m_running = false;
};

TEST_F(PinCache, ClearingAsksForTheListOnceAndClearsEachCachedPin)
{
    ASSERT_TRUE(m_running);
    ResetCounts();
    HelperClearPinCache();
    // With nothing cached, the one request is the list itself.
    EXPECT_EQ(g_gets.load(), 1);
    EXPECT_EQ(g_stores.load(), 0);

    for (const char* number : {"1001", "1002", "1003"})
        Store(number, CACHED_CARD_PIN, std::string("pin") + number);
    // A user entry beside the PIN of 1003 must not add a request: one list and three PIN reads
    // make 4.
    Store("1003", CACHED_CARD_USER, "someone");
    ResetCounts();
    HelperClearPinCache();
    // One list request, one read of each PIN, one send of each.
    EXPECT_EQ(g_gets.load(), 4);
    EXPECT_EQ(g_stores.load(), 3);
    for (const char* number : {"1001", "1002", "1003"})
        EXPECT_EQ(Pin(number), "") << number;

    // A "-" entry and an already cleared PIN (1001, and 2001 at its second
    // listing) are passed over.
    Store("-", CACHED_CARD_PIN, "dash");
    Store("2001", CACHED_CARD_PIN, "x");
    ResetCounts();
    HelperClearTokenPins("-;1001;2001;2001");
    EXPECT_EQ(g_stores.load(), 1);
    EXPECT_EQ(Pin("-"), "dash");
    EXPECT_EQ(Pin("2001"), "");
}

TEST_F(PinCache, CredentialsAreKeyedByTheLowerCasedNamePart)
{
    // The key ends before the '@' and ASCII letters are lowered. The two UTF-8 bytes of the
    // capital umlaut stay as they are.
    const struct
    {
        const char* user;
        const char* key;
    } cases[] = {
        {"Alice.Smith", "alice.smith"}, {"Bob@Example.COM", "bob"}, {"\xc3\x84rger@x", "\xc3\x84rger"}};
    for (const auto& c : cases)
    {
        char* key = HelperCredentialKey(c.user);
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(key, c.key);
        std::free(key);
    }
    EXPECT_EQ(HelperCredentialKey(""), nullptr);
    EXPECT_EQ(HelperCredentialKey(nullptr), nullptr);

    ASSERT_TRUE(m_running);
    Store("carol", PIN_CACHE_CREDENTIAL_NUMBER, "5150");
    // Five arbitrary DER bytes are enough, since the lookup hands them back as stored.
    Store("carol", PIN_CACHE_CREDENTIAL_CERTIFICATE, std::string("\x30\x03\x02\x01\x05", 5));
    char number[64];
    uint8_t* certificate = nullptr;
    size_t length = 0;
    ASSERT_TRUE(HelperGetCachedCredential("Carol@corp", number, sizeof number, &certificate, &length));
    EXPECT_STREQ(number, "5150");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(certificate), length),
              std::string("\x30\x03\x02\x01\x05", 5));
    // The certificate is released with delete[], unlike the credential key, which takes free.
    delete[] certificate;
    EXPECT_FALSE(HelperGetCachedCredential("dave", number, sizeof number, &certificate, &length));
}

TEST_F(PinCache, ClearingTheUsersCacheClearsThePinOfItsCredential)
{
    ASSERT_TRUE(m_running);
    char user[257] = {};
    // The credential is stored under the name of the account running the test, because the logout
    // looks up that same user.
    ASSERT_TRUE(HelperGetUserPrincipalName(user, sizeof user));
    char* key = HelperCredentialKey(user);
    ASSERT_NE(key, nullptr);
    Store(key, PIN_CACHE_CREDENTIAL_NUMBER, "4242");
    std::free(key);
    Store("4242", CACHED_CARD_PIN, "mine");
    Store("4343", CACHED_CARD_PIN, "other");
    // Goes from the user's key to number 4242 and clears that PIN; 4343 belongs to no credential
    // of the user and stays.
    HelperLogoutCurrentUser();
    EXPECT_EQ(Pin("4242"), "");
    EXPECT_EQ(Pin("4343"), "other");
}

TEST_F(PinCache, TheLogonTokenIsRemovedWhenNoTokenHoldsTheCredentialsCertificate)
{
    ASSERT_TRUE(m_running);
    dialogtest::DialogModule module;
    module.SoftTokens({"logon.tkn"});
    ASSERT_TRUE(module.Start());
    // A self-signed certificate, stored first in the credential and later on the soft token.
    dertest::MustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                     module.Path("key.pem") + "' -subj '/CN=Logon Holder' -days 2 -outform DER -out '" +
                     module.Path("logon.der") + "'");
    const dialogtest::Bytes der = dertest::ReadFile(module.Path("logon.der"));
    char user[257] = {};
    ASSERT_TRUE(HelperGetUserPrincipalName(user, sizeof user));
    char* key = HelperCredentialKey(user);
    ASSERT_NE(key, nullptr);
    Store(key, PIN_CACHE_CREDENTIAL_NUMBER, "6060");
    Store(key, PIN_CACHE_CREDENTIAL_CERTIFICATE, std::string(der.begin(), der.end()));
    std::free(key);
    // On no token yet: removed; on the soft token: present.
    EXPECT_TRUE(HelperIsLogonTokenRemoved());
    ASSERT_TRUE(dialogtest::DialogModule::AddCertificate(dialogtest::kFirstSoftSlot, der, 7));
    EXPECT_FALSE(HelperIsLogonTokenRemoved());
}

} // namespace
