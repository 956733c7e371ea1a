// The smart-card handler's detection, slot mapping, slot and token
// information and exception guard, over a simulated card with scripted
// profiles and with the plain profile.
#include "pkcs11/tokens/HandlerSCFixture.h"

#include "pkcs11/cards/CCard.h"
#include "support/TraceCapture.h"

#include <cstring>

namespace
{

using namespace handler_test;

// PKCS#11 text fields have a fixed width, are filled up with blanks and carry no terminator, so
// the width must be given. Blanks inside the text stay, and a field of nothing but blanks gives an
// empty string.
std::string Field(const CK_UTF8CHAR* field, size_t width)
{
    std::string text(reinterpret_cast<const char*>(field), width);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

using HandlerDetectionTest = HandlerFixture;

TEST_F(HandlerDetectionTest, SlotsFollowThePinsOfTheProfilesInOrder)
{
    ProfileScript a;
    a.pinCount = 2;
    ProfileScript b;
    UseProfiles({&a, &b});
    ASSERT_TRUE(m_handler->OnCardEvent(1, true));
    CProfile* first = m_handler->Profile(0);
    CProfile* second = m_handler->Profile(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Slots come in threes for each position: (slot - 1) / 3 is the position and (slot - 1) % 3
    // the place in it. The first profile's two PINs take places 0 and 1, the second's one PIN
    // place 2. Slot 4 starts position 1 and is the first profile's PIN 1 again; slot 6 is the
    // second profile's.
    const struct
    {
        CK_SLOT_ID slot;
        CProfile* profile;
        uint8_t pinType;
    } rows[] = {{1, first, 1}, {2, first, 2}, {3, second, 1}, {4, first, 1}, {6, second, 1}};
    for (const auto& row : rows)
    {
        EXPECT_EQ(m_handler->ProfileOfSlot(row.slot), row.profile) << row.slot;
        EXPECT_EQ(m_handler->PinTypeOfSlot(row.slot, true), row.pinType) << row.slot;
        EXPECT_TRUE(m_handler->IsPresent(row.slot)) << row.slot;
    }
    // The home slot of an object: its profile's PIN within the position.
    const struct
    {
        CK_SLOT_ID slot;
        CProfile* profile;
        uint8_t pinType;
        CK_SLOT_ID home;
    } homes[] = {{1, first, 1, 1}, {3, first, 2, 2}, {2, second, 1, 3}, {5, first, 2, 5}, {1, first, 0, 0}};
    // The slot passed in only fixes the position. Slot 5 lies in position 1, which starts at slot
    // 4, so the first profile's PIN 2 is at home in slot 5; asked from slot 3 the same PIN gives
    // slot 2. PIN type 0 belongs to no PIN and gives 0.
    for (const auto& home : homes)
        EXPECT_EQ(m_handler->SlotOfObject(home.slot, home.profile, home.pinType), home.home)
            << home.slot << "/" << int(home.pinType);
}

TEST_F(HandlerDetectionTest, AFailingFirstProfileLeavesIndexZeroToTheFallback)
{
    // Each row lets one step fail, first the selection of the profile's root and then its
    // initialisation. Both must end the same way, with the plain profile at index 0.
    const struct
    {
        CK_RV select;
        CK_RV initialize;
        const char* trace;
    } rows[] = {{CKR_FUNCTION_FAILED, CKR_OK, "HandlerSC - Failed to select profile root"},
                {CKR_OK, CKR_FUNCTION_FAILED, "HandlerSC - Failed to initialize profile (0)"}};
    for (const auto& row : rows)
    {
        ProfileScript failing;
        failing.selectResult = row.select;
        failing.initializeResult = row.initialize;
        ProfileScript next;
        UseProfiles({&failing, &next});
        TraceCapture trace;
        ASSERT_TRUE(m_handler->OnCardEvent(1, true));
        EXPECT_TRUE(trace.Contains(row.trace));
        EXPECT_TRUE(trace.Contains("HandlerSC - No matchning profile found, using base class"));
        ASSERT_NE(m_handler->Profile(0), nullptr);
        EXPECT_EQ(m_handler->Profile(0)->GetProfileId(), PROFILE_ID_PLAIN);
        // The profile behind the fallback serves the second slot.
        EXPECT_EQ(m_handler->ProfileOfSlot(2), m_handler->Profile(1));
        // That index 1 serves slot 2 does not yet say which profile it is; the length of its cache
        // id ties it to the second script.
        EXPECT_EQ(m_handler->Profile(1)->cacheId.length, next.cacheId.size());
        EXPECT_TRUE(m_handler->IsPresent(2));
        // Taken out for the next row.
        m_reader->Remove();
        // The removal has to be seen by the handler, not just done on the reader: it drops the
        // card, so the next row detects from nothing with its own scripts.
        EXPECT_FALSE(m_handler->OnCardEvent(1, true));
        EXPECT_EQ(m_handler->Card(), nullptr);
        m_reader->Insert(m_card.get());
    }
}

TEST_F(HandlerDetectionTest, WithoutACardEveryOperationReportsNoToken)
{
    m_reader->Remove();
    TraceCapture trace;
    CK_TOKEN_INFO info;
    // No card event announced the removal. The operation looks for the card itself, fails to
    // detect one and reports that, instead of relying on an earlier state.
    EXPECT_EQ(m_handler->GetTokenInfo(1, false, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(trace.Contains("HandlerSC - Card not present"));
    EXPECT_TRUE(trace.Contains("HandlerSC - Detect failed"));
    EXPECT_EQ(Login(1, CKU_USER, "1234"), CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(m_handler->IsPresent(1));
    // Every operation gave both locks and the reader back.
    EXPECT_EQ(m_reader->heldByHandler.load(), 0);
    EXPECT_EQ(m_reader->sessionOpen.load(), 0);
}

TEST_F(HandlerDetectionTest, ReinitialisingKeepsTheCardAndTheLogin)
{
    ProfileScript a;
    UseProfiles({&a});
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    // The address is kept to show that reinitialising goes on with the same card object, where a
    // new detection would have made another and lost the login.
    CCard* card = m_handler->Card();
    EXPECT_FALSE(m_handler->HasCardChanged(1, true));
    ASSERT_EQ(m_handler->Reinitialize(1), CKR_OK);
    EXPECT_EQ(m_handler->Card(), card);
    EXPECT_NE(m_handler->Profile(0), nullptr);
    EXPECT_TRUE(m_handler->CheckLogin(1, CKU_USER, Bytes("1234"), 4));
    m_reader->Remove();
    // The second argument decides whether the removal is reported: with true it is, with false the
    // same call says nothing changed, even right after.
    EXPECT_TRUE(m_handler->HasCardChanged(1, true));
    EXPECT_FALSE(m_handler->HasCardChanged(1, false));
}

TEST_F(HandlerDetectionTest, QueriesOfASlotFollowItsServingProfile)
{
    ProfileScript a;
    UseProfiles({&a});
    CBuffer id;
    ASSERT_EQ(m_handler->GetCacheId(1, &id), CKR_OK);
    EXPECT_EQ(Text(id.data, id.length), "CARD-1");
    // The serving profile answers with the card's mechanisms.
    CK_ULONG count = 0;
    CK_ULONG direct = 0;
    // By the PKCS#11 convention a null list asks for the count alone. Return value and count are
    // compared with the card's direct answer, so the test holds whatever mechanisms the simulated
    // card has.
    const CK_RV listed = m_handler->GetMechanismList(1, nullptr, &count);
    EXPECT_EQ(listed, m_handler->Card()->GetMechanismList(nullptr, &direct));
    EXPECT_EQ(count, direct);
    // The profile has one PIN: the second slot has no profile behind it.
    CK_MECHANISM_INFO info;
    EXPECT_EQ(m_handler->GetCacheId(2, &id), CKR_TOKEN_NOT_PRESENT);
    // A slot without a profile does not fail in one uniform way: the cache id and the logout
    // report a missing token, the mechanism queries a failed function, and the PIN flags, which
    // have no error to return, are 0. Callers must be ready for each.
    EXPECT_EQ(m_handler->GetMechanismList(2, nullptr, &count), CKR_FUNCTION_FAILED);
    EXPECT_EQ(m_handler->GetMechanismInfo(2, CKM_RSA_PKCS, &info), CKR_FUNCTION_FAILED);
    EXPECT_EQ(m_handler->GetPinFlags(2), 0u);
    EXPECT_EQ(m_handler->Logout(2), CKR_TOKEN_NOT_PRESENT);
}

TEST(HandlerSlotInfo, LongReaderNamesAreCutAndGivenThePositionDigits)
{
    // This name is longer than the 64 characters of the field, and its bracket marks the cut: the
    // part from "[" on goes, with the blank before it, and the digits follow.
    const std::string withBracket = "ACME Smart Reader [interface 0] with a name that goes on past the end";
    // With 71 characters and no bracket, the cut falls back to the blank between the words, so the
    // B's are dropped whole rather than in the middle.
    const std::string longWords = std::string(40, 'A') + " " + std::string(30, 'B');
    // A name of 64 fits and stays without digits. One of 65 without a blank is cut to 61, which
    // leaves room for a blank and two digits: 61 + 3 = 64. The digits are the position, (slot - 1)
    // / 3: slot 4 gives 01 and slot 94 gives 31.
    const struct
    {
        std::string name;
        CK_SLOT_ID slot;
        std::string description;
    } rows[] = {
        {std::string(64, 'R'), 4, std::string(64, 'R')},
        {std::string(65, 'R'), 4, std::string(61, 'R') + " 01"},
        {withBracket, 1, "ACME Smart Reader 00"},
        {longWords, 94, std::string(40, 'A') + " 31"},
    };
    for (const auto& row : rows)
    {
        HandlerSC handler;
        ASSERT_EQ(handler.Attach(new cardsim::SimReader(nullptr, row.name), nullptr), CKR_OK);
        CK_SLOT_INFO info;
        ASSERT_EQ(handler.GetSlotInfo(row.slot, &info), CKR_OK);
        const std::string description(reinterpret_cast<const char*>(info.slotDescription), 64);
        // The field is filled with blanks up to its 64 characters, and the comparison covers them,
        // so leftover bytes behind a short name would fail here.
        EXPECT_EQ(description, row.description + std::string(64 - row.description.size(), ' ')) << row.name;
        // No card known, a reader added by name would clear the external
        // flag (the Supervisor does).
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | 0x80000000ul);
        EXPECT_EQ(info.firmwareVersion.major, 0);
        // The top bit follows this field: once it is 0 the next answer lacks the bit, while the
        // other two flags stay. The handler reads it anew at each call.
        handler.external = 0;
        ASSERT_EQ(handler.GetSlotInfo(row.slot, &info), CKR_OK);
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    }
}

TEST(HandlerSlotInfo, AMissingReaderFailsTheAttach)
{
    TraceCapture trace;
    HandlerSC handler;
    // Attach reports the missing reader through its return value, so whoever makes a handler has
    // to check that before using it.
    EXPECT_EQ(handler.Attach(nullptr, nullptr), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("HandlerSC - Failed to initialize reader"));
}

using HandlerTokenInfoTest = HandlerFixture;

TEST_F(HandlerTokenInfoTest, ThePlainProfileOnAnUnsupportedCardIsNotRecognised)
{
    CK_TOKEN_INFO info;
    // The call returns an error and yet fills in the structure: the limits and the model checked
    // below come from this same call.
    EXPECT_EQ(m_handler->GetTokenInfo(1, true, &info), CKR_TOKEN_NOT_RECOGNIZED);
    ASSERT_NE(m_handler->Card(), nullptr);
    EXPECT_EQ(m_handler->Card()->typeCode, CARD_TYPE_PLAIN);
    EXPECT_EQ(m_handler->Profile(0)->GetProfileId(), PROFILE_ID_PLAIN);
    EXPECT_EQ(info.ulMaxSessionCount, 256u);
    EXPECT_EQ(info.ulTotalPublicMemory, 0xFFFFFFFFul);
    EXPECT_EQ(info.ulFreePrivateMemory, 0xFFFFFFFFul);
    char model[16];
    m_handler->Card()->GetModelPadded(model, sizeof model);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.model), 16), std::string(model, 16));
    // Not even CKF_TOKEN_INITIALIZED is set for a card that is not recognised, though the slot
    // counts as present. Presence and recognition are separate answers.
    EXPECT_EQ(info.flags, 0u);
    EXPECT_TRUE(m_handler->IsPresent(1));
    EXPECT_FALSE(m_handler->IsPresent(2));
    // The slot without a PIN of the plain profile shows no token.
    EXPECT_EQ(m_handler->GetTokenInfo(2, false, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(HandlerTokenInfoTest, AProfileDescribesTheTokenAndItsPinState)
{
    ProfileScript a;
    a.pinCount = 2;
    // Two profile flags at once, each with its own token flag: the expired PIN becomes "to be
    // changed", the two tries left become "count low".
    a.pinInfo.flags = PIN_FLAG_EXPIRED | PIN_FLAG_TWO_TRIES;
    UseProfiles({&a});
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_handler->GetTokenInfo(2, true, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                              CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    // Two slots in all: the label names the slot's PIN.
    EXPECT_EQ(Field(info.label, 32), "SmartCard (PIN2)");
    EXPECT_EQ(info.ulTotalPrivateMemory, 0xFFFFFFFFul);
    // Not logged in, with refresh: the tries left were read.
    EXPECT_EQ(a.pinStatusReads, 1);

    const struct
    {
        uint64_t flags;
        CK_FLAGS expected;
    } states[] = {{PIN_FLAG_ONE_TRY, CKF_USER_PIN_FINAL_TRY}, {PIN_FLAG_LOCKED, CKF_USER_PIN_LOCKED}};
    for (const auto& state : states)
    {
        // The script is changed in place and takes effect at the next call without a new
        // detection, so the handler must ask the profile for its PIN description each time.
        a.pinInfo.flags = state.flags;
        ASSERT_EQ(m_handler->GetTokenInfo(1, false, &info), CKR_OK);
        // The three flags common to both states are masked out, which leaves just the one that
        // tells the state of the PIN.
        EXPECT_EQ(info.flags &
                      ~CK_FLAGS(CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED),
                  state.expected);
    }
    // A profile without a PIN description says the token needs no login.
    a.pinInfo.maximumLength = 0;
    ASSERT_EQ(m_handler->GetTokenInfo(1, false, &info), CKR_OK);
    // The script's flags still say locked from the last row, but with a maximum length of 0 none
    // of the PIN flags may show. The read count stays at 1 because the calls since the first did
    // not ask for a refresh.
    EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(a.pinStatusReads, 1);
}

// ---- The exception guard ---------------------------------------------------------------------

std::vector<std::string>& Reports()
{
    // The report starter is a plain function pointer and cannot carry state, so the reports are
    // gathered in a static list, which outlives a test and is emptied in SetUp.
    static std::vector<std::string> reports;
    return reports;
}

bool CollectReport(CK_SLOT_ID, CK_RV, const char* info, const char*)
{
    Reports().emplace_back(info);
    // True tells the handler that the report was started.
    return true;
}

class HandlerExceptionTest : public HandlerFixture
{
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        Reports().clear();
        HandlerSetReportStarter(&CollectReport);
    }
    void TearDown() override
    {
        // The starter is process-wide, so it is taken back before the base cleans up; later tests
        // must not report into this list.
        HandlerSetReportStarter(nullptr);
        HandlerFixture::TearDown();
    }
};

TEST_F(HandlerExceptionTest, ACaughtExceptionForgetsTheCardAndReportsMasked)
{
    const std::string header = "Unhandled exception in smart card handler. [UVN Sim Reader]";
    // For the two PIN commands, 20 and 24, the report stops after the four header bytes, so the
    // length byte and the PIN digits are left out. Their response is cut to the two status bytes:
    // 12 34 90 00 becomes 9000.
    const struct
    {
        std::vector<uint8_t> command;
        std::vector<uint8_t> response;
        std::string report;
    } rows[] = {
        // A VERIFY: the PIN stays out of the report.
        {{0x00, 0x20, 0x00, 0x81, 0x04, '1', '2', '3', '4'},
         {0x63, 0xC2},
         header + "\n\nData:\n00200081\n\nResponse:\n63C2"},
        {{0x00, 0x24, 0x00, 0x81, 0x02, '1', '2'},
         {0x12, 0x34, 0x90, 0x00},
         header + "\n\nData:\n00240081\n\nResponse:\n9000"},
        // Any other command is shown whole.
        {{0x00, 0xB0, 0x00, 0x00, 0x02},
         {0xAA, 0xBB, 0x90, 0x00},
         header + "\n\nData:\n00B0000002\n\nResponse:\nAABB9000"},
    };
    for (const auto& row : rows)
    {
        Reports().clear();
        // A recent report holds back the next one, so the time is cleared; otherwise the rows
        // after the first would find an empty list.
        m_reader->lastReportTime = 0;
        ProfileScript a;
        a.throwOnPinInfo = true;
        a.lastCommand = row.command;
        a.lastResponse = row.response;
        UseProfiles({&a});
        TraceCapture trace;
        CK_TOKEN_INFO info;
        EXPECT_EQ(m_handler->GetTokenInfo(1, false, &info), CKR_GENERAL_ERROR);
        EXPECT_TRUE(trace.Contains("HandlerSC - Internal exception"));
        // After an exception the card and its profiles can be in any state, so the handler drops
        // them all and the slot counts as empty until the next detection.
        EXPECT_EQ(m_handler->Card(), nullptr);
        EXPECT_EQ(m_handler->Profile(0), nullptr);
        EXPECT_FALSE(m_handler->IsPresent(1));
        ASSERT_EQ(Reports().size(), 1u);
        EXPECT_EQ(Reports()[0], row.report);

        // The next call detects the card anew and answers normally; a
        // second failure soon after starts no second report.
        a.throwOnPinInfo = false;
        // No card event is needed to recover: the call finds no card object and detects again with
        // the same planned script.
        ASSERT_EQ(m_handler->GetTokenInfo(1, false, &info), CKR_OK);
        EXPECT_NE(m_handler->Card(), nullptr);
        a.throwOnPinInfo = true;
        EXPECT_EQ(m_handler->GetTokenInfo(1, false, &info), CKR_GENERAL_ERROR);
        EXPECT_EQ(Reports().size(), 1u);
    }
}

} // namespace
