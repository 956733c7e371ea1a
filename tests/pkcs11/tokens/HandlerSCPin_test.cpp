// The smart-card handler's PIN cache and login: logins over the plain
// profile on the simulated card and over scripted profiles, the PIN shared
// between two processes through the cached-card server, unblock and reset.
#include "pkcs11/tokens/HandlerSCFixture.h"

#include "client/CCacheStore.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "platform/DataProtection.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/TestEnvironment.h"
#include "support/CachedCardServer.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace handler_test;

using HandlerLoginTest = HandlerFixture;

// The PIN is 65 bytes, 64 sevens and an 8, and the profile is handed only the first 64. CheckLogin
// still matches the full 65 bytes, so the comparison has to allow for the part that was cut off at
// login.
TEST_F(HandlerLoginTest, APinLongerThanARecordReachesTheCardCut)
{
    ProfileScript a;
    UseProfiles({&a});
    const std::string pin(64, '7');
    TraceCapture trace;
    ASSERT_EQ(Login(1, CKU_USER, pin + "8"), CKR_OK);
    ASSERT_EQ(a.verified.size(), 1u);
    EXPECT_EQ(a.verified[0], pin);
    EXPECT_TRUE(trace.Contains("HandlerSC - Slot 1 logged in"));
    // The 64 sevens begin the PIN as given, so this one search would find the cut PIN as well as
    // the full one in the trace.
    EXPECT_EQ(trace.All().find(pin), std::string::npos);
    EXPECT_EQ(m_handler->LoginType(1), CARD_PIN_USER1);
    // The PIN given again at its full length is the one logged in.
    const std::string given = pin + "8";
    EXPECT_TRUE(m_handler->CheckLogin(1, CKU_USER, Bytes(given), given.size()));
}

TEST_F(HandlerLoginTest, ADifferentPinToCompareLogsTheSlotOut)
{
    ProfileScript a;
    UseProfiles({&a});
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    // A check without a PIN only asks. The two types that do not match return false but leave the
    // login in place, as the check with the right PIN after the loop shows.
    const struct
    {
        CK_USER_TYPE type;
        bool loggedIn;
    } types[] = {{CKU_USER, true}, {HANDLER_USER_ANY, true}, {CKU_SO, false}, {CKU_CONTEXT_SPECIFIC, false}};
    for (const auto& row : types)
        EXPECT_EQ(m_handler->CheckLogin(1, row.type), row.loggedIn) << row.type;
    EXPECT_TRUE(m_handler->CheckLogin(1, CKU_USER, Bytes("1234"), 4));
    TraceCapture trace;
    // A check with a PIN can change state: one wrong digit ends the login and empties the cached
    // PIN. It has to come after the checks that expect a login, and even the check without a PIN
    // fails from here on.
    EXPECT_FALSE(m_handler->CheckLogin(1, CKU_USER, Bytes("1235"), 4));
    EXPECT_TRUE(trace.Contains("HandlerSC - Auto logoff (bad pin)"));
    EXPECT_TRUE(trace.Contains("HandlerSC - Slot 1 logged out"));
    EXPECT_EQ(m_handler->LoginType(1), HANDLER_LOGIN_NONE);
    EXPECT_EQ(CachedPin(1), "");
    EXPECT_FALSE(m_handler->CheckLogin(1, CKU_USER));
}

TEST_F(HandlerLoginTest, AWrongOrBlockedPinLogsOutAndReadsTheTriesLeft)
{
    // The script is a local of one pass, so each pass plans it again and detects the card before
    // the first login, which has to succeed for the logout to be seen.
    for (const CK_RV failure : {CKR_PIN_INCORRECT, CKR_PIN_LOCKED})
    {
        ProfileScript a;
        a.pin = "1234";
        a.failure = failure;
        UseProfiles({&a});
        m_handler->DetectCard(false);
        ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
        // Taken after the good login, so that just the reads made by the failing one count. Their
        // exact number is left open.
        const int reads = a.pinStatusReads;
        TraceCapture trace;
        // The PIN differs from the script's "1234", so the profile answers with the row's failure,
        // and Login must hand that code on unchanged.
        EXPECT_EQ(Login(1, CKU_USER, "9999"), failure);
        EXPECT_TRUE(trace.Contains("HandlerSC - Slot 1 logged out"));
        EXPECT_EQ(m_handler->LoginType(1), HANDLER_LOGIN_NONE);
        EXPECT_GT(a.pinStatusReads, reads);
        // HANDLER_USER_ANY matches a user login, so false here means that the earlier login with
        // 1234 is gone too, not merely that 9999 was refused.
        EXPECT_FALSE(m_handler->CheckLogin(1, HANDLER_USER_ANY));
    }
}

TEST_F(HandlerLoginTest, LoginTypesAndTheirPinRecords)
{
    ProfileScript a;
    a.pinCount = 2;
    UseProfiles({&a});
    // A login has two types: the one LoginType reports and the one stored in the PIN record. They
    // agree for the two user PINs, while the SO and context logins have handler values of their
    // own beside the card's PIN type.
    const struct
    {
        CK_SLOT_ID slot;
        CK_USER_TYPE type;
        uint8_t loginType;
        uint8_t recordType;
    } rows[] = {{1, CKU_USER, CARD_PIN_USER1, CARD_PIN_USER1},
                {2, CKU_USER, CARD_PIN_USER2, CARD_PIN_USER2},
                {1, CKU_SO, HANDLER_LOGIN_SO, CARD_PIN_SO},
                {2, CKU_CONTEXT_SPECIFIC, HANDLER_LOGIN_CONTEXT, CARD_PIN_UNBLOCK}};
    for (const auto& row : rows)
    {
        // Each row gets its own PIN, such as "pin-1-1" for the user and "pin-1-0" for the SO on
        // slot 1, so a value left over from an earlier row on the same slot would show.
        const std::string pin = "pin-" + std::to_string(row.slot) + "-" + std::to_string(row.type);
        ASSERT_EQ(Login(row.slot, row.type, pin), CKR_OK);
        EXPECT_EQ(m_handler->LoginType(row.slot), row.loginType);
        PinRecord record;
        ASSERT_EQ(m_handler->GetPinRecord(row.slot, &record), CKR_OK);
        EXPECT_EQ(record.pinType, row.recordType);
        EXPECT_EQ(Text(record.value, record.length), pin);
        EXPECT_EQ(record.verified, 1);
        EXPECT_EQ(CachedPin(row.slot, row.type), pin);
        EXPECT_EQ(m_handler->Logout(row.slot), CKR_OK);
        // After a logout the call still succeeds. The empty record is told by its type
        // CARD_PIN_NONE, so a caller must look at the type and not at the return value.
        EXPECT_EQ(m_handler->GetPinRecord(row.slot, &record), CKR_OK);
        EXPECT_EQ(record.pinType, CARD_PIN_NONE);
    }
}

TEST_F(HandlerLoginTest, ChangingThePinKeepsTheLoginOnlyWhenLoggedIn)
{
    ProfileScript a;
    UseProfiles({&a});
    // Without a login the PIN is changed on the card but the slot stays logged out; the user has
    // to log in with the new PIN.
    ASSERT_EQ(m_handler->SetPin(1, CKU_USER, Bytes("1111"), 4, Bytes("2222"), 4), CKR_OK);
    EXPECT_EQ(m_handler->LoginType(1), HANDLER_LOGIN_NONE);
    ASSERT_EQ(Login(1, CKU_USER, "2222"), CKR_OK);
    // With a login the cached PIN must follow the change, or a later use of the cache would
    // present the old "2222".
    ASSERT_EQ(m_handler->SetPin(1, CKU_USER, Bytes("2222"), 4, Bytes("3333"), 4), CKR_OK);
    EXPECT_EQ(m_handler->LoginType(1), CARD_PIN_USER1);
    EXPECT_EQ(CachedPin(1), "3333");
}

TEST_F(HandlerLoginTest, OnlyAUserPinMayBeUnblocked)
{
    ProfileScript a;
    UseProfiles({&a});
    ASSERT_EQ(Login(1, CKU_SO, "so-pin"), CKR_OK);
    TraceCapture trace;
    EXPECT_EQ(m_handler->UnlockPin(1, Bytes("puk"), 3, Bytes("4321"), 4), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("HandlerSC - Only user pin may be unlocked"));
    // The new PIN never got to the profile: the refusal comes before the unblock is passed on.
    EXPECT_EQ(a.unblockNew, "");

    // The SO login was the reason for the refusal, so it has to end before the same call can
    // succeed.
    ASSERT_EQ(m_handler->Logout(1), CKR_OK);
    ASSERT_EQ(m_handler->UnlockPin(1, Bytes("puk"), 3, Bytes("4321"), 4), CKR_OK);
    EXPECT_EQ(a.unblockPuk, "puk");
    EXPECT_EQ(a.unblockNew, "4321");
    // Not logged in before: the new PIN is kept, no login is made.
    EXPECT_EQ(CachedPin(1), "4321");
    EXPECT_EQ(m_handler->LoginType(1), HANDLER_LOGIN_NONE);
}

TEST_F(HandlerLoginTest, AResetNeedsAPinOrALogin)
{
    ProfileScript a;
    UseProfiles({&a});
    m_handler->DetectCard(false);
    // No PIN is given and no login exists to stand in for it, so the call is refused and the
    // profile's reset count stays 0. Either one is enough, as the two later resets show.
    EXPECT_EQ(m_handler->ResetToken(1, nullptr, 0), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(a.resets, 0);
    EXPECT_EQ(m_handler->ResetToken(1, Bytes("1234"), 4), CKR_OK);
    EXPECT_EQ(a.resets, 1);
    EXPECT_EQ(m_handler->changedMask, 15);
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(m_handler->ResetToken(1, nullptr, 0), CKR_OK);
    EXPECT_EQ(a.resets, 2);
}

TEST_F(HandlerLoginTest, ALoginOnAPinPadOrWithKeepLoggedInLockedKeepsTheSession)
{
    ProfileScript a;
    UseProfiles({&a});
    // A PIN-pad login switches a lock delay on for the process.
    m_reader->pinPadPresent = 1;
    TraceCapture trace;
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(ReaderGlobalSettings().lockDelay.load(), 3u);
    EXPECT_TRUE(trace.Contains("HandlerSC - Reader lock delay activated (3 seconds)"));
    // The delay sits in process-wide settings. It is undone here so that the held counts below
    // come from KeepLoggedInLocked alone and other tests do not inherit it.
    ReaderResetSettings();
    m_reader->DelayRelease(0);
    m_reader->pinPadPresent = 0;

    // KeepLoggedInLocked: the card session stays while a slot is logged in.
    ProfileGlobalSettings().keepLoggedInLocked.store(true);
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    EXPECT_TRUE(m_handler->IsKeptLocked());
    EXPECT_EQ(m_reader->heldByHandler.load(), 1);
    CK_TOKEN_INFO info;
    // An operation of its own takes and gives back the reader while the login holds it; it must
    // not end the kept session on its way out.
    ASSERT_EQ(m_handler->GetTokenInfo(1, false, &info), CKR_OK);
    EXPECT_TRUE(m_handler->IsKeptLocked());
    // The logout is what lets go: the kept state, the handler's hold and the open session all have
    // to be gone after it.
    ASSERT_EQ(m_handler->Logout(1), CKR_OK);
    EXPECT_FALSE(m_handler->IsKeptLocked());
    EXPECT_EQ(m_reader->heldByHandler.load(), 0);
    EXPECT_EQ(m_reader->sessionOpen.load(), 0);
    ProfileGlobalSettings().keepLoggedInLocked.store(false);
}

// ---- The PIN shared between processes ----------------------------------------------------------

// What the service holds as the shared PIN of the card ("<none>" when it
// does not answer).
std::string SharedPin(const std::string& cardId)
{
    CCache cache;
    uint8_t value[64];
    uint64_t length = sizeof value;
    if (cache.GetServiceValue(cardId.data(), cardId.size(), CACHE_SERVICE_PIN, value, &length) != CKR_OK)
        return "<none>";
    // An answer of length 0 becomes an empty string. The tests read that as an erased PIN, which
    // differs from a service that gives no answer.
    return Text(value, length);
}

// SetUp fixes the channel name and the key folder; each test starts the server itself after that,
// so that server, handler and child processes meet on the same channel with the same keys.
class HandlerSharedPinTest : public HandlerFixture
{
protected:
    void SetUp() override
    {
        // The product prefix names the channel; a prefix of this process
        // keeps other test programs off it.
        ProductIdentityInit();
        // Process 4711, for example, gets SharedPrefix=H4711-. The prefix is reset after this is
        // written and before the base SetUp runs, so that the new value is the one picked up.
        m_config.Global(std::string("[SingleSignOn]\nUseCache=1\nSharedPrefix=H") + std::to_string(getpid()) +
                        "-\n[SmartCard]\nNoDiskCache=1\n");
        HelperResetSharedPrefix();
        m_environment.Set(DATA_PROTECTION_FOLDER_VARIABLE, m_keys.Path());
        HandlerFixture::SetUp();
        m_script.pinCount = 2;
        UseProfiles({&m_script});
    }
    void TearDown() override
    {
        HandlerFixture::TearDown();
        HelperResetSharedPrefix();
    }

    // A handler of another process on the same card.
    int Other(int (*body)(HandlerSC& handler))
    {
        // The body is a plain function pointer, so its lambda cannot capture, and its result comes
        // back as a number: 0 for success, small numbers for the step that failed, 100 and 101 for
        // a failed preparation.
        return RunInChild(
            [&]
            {
                cardsim::Card card(cardsim::GenericIsoCard(1));
                HandlerSC handler;
                if (handler.Attach(new cardsim::SimReader(&card), nullptr) != CKR_OK)
                    return 100;
                // The profile maker has to be set before the card event, because detection is what
                // makes the profiles.
                handler.SetProfileMaker(&PlannedProfile);
                // The card is found as the Supervisor's polling finds it.
                if (!handler.OnCardEvent(1, true))
                    return 101;
                return body(handler);
            });
    }

    // Declared before the environment so that it is destroyed after it: the variable stops naming
    // the folder before the folder goes.
    ScopedTempFolder m_keys;
    ScopedEnvironment m_environment;
    ProfileScript m_script;
};

TEST_F(HandlerSharedPinTest, ALoginIsTakenOverAndALogoutErasesIt)
{
    CachedCardServerProcess server;
    ASSERT_TRUE(server.Running());
    ASSERT_EQ(Login(1, CKU_USER, "1111"), CKR_OK);
    EXPECT_EQ(SharedPin("CARD-1"), "1111");

    // The other process finds the login of this one, then logs in anew
    // and logs in its second-PIN slot, which shares nothing.
    EXPECT_EQ(Other(
                  [](HandlerSC& handler)
                  {
                      TraceCapture trace;
                      if (!handler.CheckLogin(1, CKU_USER) || handler.LoginType(1) != CARD_PIN_USER1)
                          return 1;
                      // Taking over a login is not an update. The message belongs to a PIN that
                      // changed under an existing login, as in the parent below.
                      if (trace.Contains("HandlerSC - Updated PIN from cache"))
                          return 2;
                      if (handler.Login(1, CKU_USER, Bytes("2222"), 4) != CKR_OK)
                          return 3;
                      if (handler.Login(2, CKU_USER, Bytes("5555"), 4) != CKR_OK)
                          return 4;
                      return 0;
                  }),
              0);
    EXPECT_EQ(SharedPin("CARD-1"), "2222");
    {
        TraceCapture trace;
        // This handler still holds "1111" and makes no new login: the check itself notices the
        // other process's PIN and replaces its own. The child's login on slot 2 does not carry
        // over.
        EXPECT_TRUE(m_handler->CheckLogin(1, CKU_USER));
        EXPECT_TRUE(trace.Contains("HandlerSC - Updated PIN from cache"));
        EXPECT_EQ(CachedPin(1), "2222");
        EXPECT_FALSE(m_handler->CheckLogin(2, CKU_USER));
    }

    // A logout of the first slot erases the PIN for every process.
    TraceCapture trace;
    ASSERT_EQ(m_handler->Logout(1), CKR_OK);
    EXPECT_TRUE(trace.Contains("HandlerSC - Clear cached pin for slot 1"));
    EXPECT_EQ(SharedPin("CARD-1"), "");
    EXPECT_EQ(Other([](HandlerSC& handler) { return handler.CheckLogin(1, CKU_USER) ? 1 : 0; }), 0);
    EXPECT_EQ(trace.All().find("2222"), std::string::npos);

    // A removal seen first on the second slot erases it as well.
    ASSERT_EQ(Login(1, CKU_USER, "3333"), CKR_OK);
    EXPECT_EQ(SharedPin("CARD-1"), "3333");
    m_reader->Remove();
    // The event names slot 2 while the shared PIN was entered on slot 1, so the removal has to
    // clean up for the card as a whole.
    EXPECT_FALSE(m_handler->OnCardEvent(2, true));
    EXPECT_EQ(SharedPin("CARD-1"), "");
}

TEST_F(HandlerSharedPinTest, KeepPinCacheKeepsThePinForTheReturningCard)
{
    CachedCardServerProcess server;
    ASSERT_TRUE(server.Running());
    // The clock is passed as a lambda without captures, so the time it returns has to be static.
    static uint64_t now = 1000;
    m_handler->SetClockForTests([] { return now; });
    // The window is 5000 on the test clock. The first absence runs from 1000 to 5000, which is
    // 4000 and inside it; the second from 5000 to 11000, which is 6000 and past it.
    HandlerGlobalSettings().keepPinCache.store(5000);
    ASSERT_TRUE(m_handler->OnCardEvent(1, true));
    ASSERT_EQ(Login(1, CKU_USER, "1111"), CKR_OK);

    // Taken out and back within the window: the PIN stays shared and the
    // login is taken over again.
    m_reader->Remove();
    EXPECT_FALSE(m_handler->OnCardEvent(1, true));
    EXPECT_EQ(SharedPin("CARD-1"), "1111");
    now += 4000;
    m_reader->Insert(m_card.get());
    TraceCapture trace;
    EXPECT_TRUE(m_handler->OnCardEvent(1, true));
    EXPECT_TRUE(trace.Contains("HandlerSC - Cached pin restored"));
    // No Login call was made since the card came back, so the login can only stem from the kept
    // PIN.
    EXPECT_TRUE(m_handler->CheckLogin(1, CKU_USER));

    // Back after the window: erased.
    m_reader->Remove();
    EXPECT_FALSE(m_handler->OnCardEvent(1, true));
    now += 6000;
    m_reader->Insert(m_card.get());
    EXPECT_TRUE(m_handler->OnCardEvent(1, true));
    EXPECT_EQ(SharedPin("CARD-1"), "");
    EXPECT_FALSE(m_handler->CheckLogin(1, CKU_USER));
}

} // namespace
