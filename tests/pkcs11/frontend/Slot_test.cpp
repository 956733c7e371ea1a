// The slot record: one initialisation, the present flag and the re-reading
// of a reader's token.
#include "pkcs11/frontend/Slot.h"

#include "pkcs11/tokens/CToken.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// The presence flag and the re-read counter live in the test, reached through pointers, so a test
// can switch the token on or off and count re-reads after the slot has been given the object. Both
// must outlive the slot.
class SwitchedToken : public CToken
{
public:
    SwitchedToken(bool* present, int* rereads) : m_present(present), m_rereads(rereads) {}
    // A plain query sees just the shared flag; m_detectFinds has an effect when detect is true.
    bool IsTokenPresent(bool detect) override { return *m_present || (detect && m_detectFinds); }
    CK_RV Reinitialize() override
    {
        // A re-read changes the shared flag, so a token that was absent is present on the next
        // query.
        ++*m_rereads;
        *m_present = m_rereadFinds;
        return CToken::Reinitialize();
    }
    bool m_detectFinds = false;
    bool m_rereadFinds = true;

private:
    bool* m_present;
    int* m_rereads;
};

CK_SLOT_INFO Info(const char* description, CK_FLAGS flags)
{
    CK_SLOT_INFO info;
    // PKCS#11 slot texts are padded with blanks and have no terminator, hence the fill first and a
    // copy without the zero byte. A description may have at most 64 characters.
    std::memset(&info, ' ', sizeof info);
    std::memcpy(info.slotDescription, description, std::strlen(description));
    info.flags = flags;
    info.hardwareVersion = CK_VERSION{1, 2};
    info.firmwareVersion = CK_VERSION{3, 4};
    return info;
}

TEST(Slot, EmptySlotNeverHasAToken)
{
    bool present = true;
    int rereads = 0;
    Slot slot;
    // The token says it is present, so the null answers below can come from nothing but the
    // reserved slot id.
    ASSERT_EQ(slot.Initialize(SLOT_EMPTY_ID, new SwitchedToken(&present, &rereads), Info("Virtual Slot", 2)),
              CKR_OK);
    EXPECT_FALSE(slot.IsTokenPresent(false));
    EXPECT_FALSE(slot.IsTokenPresent(true));
    EXPECT_EQ(slot.GetToken(true), nullptr);
    EXPECT_EQ(rereads, 0);
}

TEST(Slot, SecondInitializeKeepsTheFirst)
{
    bool present = true;
    int rereads = 0;
    Slot slot;
    auto* first = new SwitchedToken(&present, &rereads);
    ASSERT_EQ(slot.Initialize(4, first, Info("First", 0)), CKR_OK);
    // This token is on the stack: a refused Initialize must not keep or delete it.
    SwitchedToken second(&present, &rereads);
    EXPECT_EQ(slot.Initialize(5, &second, Info("Second", 0)), CKR_GENERAL_ERROR);
    EXPECT_EQ(slot.GetId(), 4u);
    EXPECT_EQ(slot.Token(), first);
    char description[65];
    slot.GetDescription(description);
    EXPECT_STREQ(description, "First");
}

TEST(Slot, RefreshedInformationFollowsTheTokenAndKeepsTheOtherFlags)
{
    bool present = true;
    int rereads = 0;
    Slot slot;
    ASSERT_EQ(
        slot.Initialize(4, new SwitchedToken(&present, &rereads), Info("Reader 01", CKF_REMOVABLE_DEVICE)),
        CKR_OK);
    CK_SLOT_INFO info;
    ASSERT_EQ(slot.GetSlotInfo(&info, true), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT);
    present = false;
    // With false the slot answers from its stored flags, although the token has gone; the next
    // call with true asks the token and clears the present flag.
    ASSERT_EQ(slot.GetSlotInfo(&info, false), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT);
    ASSERT_EQ(slot.GetSlotInfo(&info, true), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE);
    EXPECT_EQ(info.hardwareVersion.minor, 2);
    EXPECT_EQ(info.firmwareVersion.major, 3);
}

TEST(Slot, OnlyTheFirstSlotOfAReaderReReadsItsToken)
{
    struct Case
    {
        CK_SLOT_ID id;
        int rereads;
        bool found;
    };
    // Ids 4 and 100 are multiples of four and get the re-read; 5 and 6 are not and stay without a
    // token.
    const Case cases[] = {{4, 1, true}, {5, 0, false}, {6, 0, false}, {100, 1, true}};
    for (const Case& c : cases)
    {
        bool present = false;
        int rereads = 0;
        Slot slot;
        auto* token = new SwitchedToken(&present, &rereads);
        ASSERT_EQ(slot.Initialize(c.id, token, Info("Slot", 0)), CKR_OK);
        EXPECT_EQ(slot.GetToken(false), nullptr);
        EXPECT_EQ(rereads, 0);
        EXPECT_EQ(slot.GetToken(true) != nullptr, c.found) << c.id;
        EXPECT_EQ(rereads, c.rereads) << c.id;
    }
}

TEST(Slot, DetectionFindsATokenWithoutReReading)
{
    bool present = false;
    int rereads = 0;
    Slot slot;
    auto* token = new SwitchedToken(&present, &rereads);
    token->m_detectFinds = true;
    // The present flag stays false, so the token is found through detection alone and no re-read
    // is needed.
    ASSERT_EQ(slot.Initialize(1, token, Info("Slot", 0)), CKR_OK);
    EXPECT_EQ(slot.GetToken(true), token);
    EXPECT_EQ(rereads, 0);
}

} // namespace
