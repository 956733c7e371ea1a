// Slots as an application sees them through the loaded module: filler slots,
// the session token, slot and token information and mechanisms.
#include "ModuleFixture.h"

#include <algorithm>
#include <cstring>

namespace
{

// Checks which slots, tokens and mechanisms the loaded module reports under different settings,
// and how it refuses bad ids and short buffers. Where a test needs settings, it writes them before
// C_Initialize. PKCS#11 text fields are padded with blanks and have no terminator, so they are
// compared through a helper that cuts the padding; a field of blanks alone gives an empty string,
// because npos + 1 is 0. Functions outside the standard table are fetched from the module by
// symbol name.
std::string Text(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

using ModuleSlots = ModuleTest;

TEST_F(ModuleSlots, EmptySlotsFillBothKindsOfIds)
{
    m_config.Global("[Pkcs11]\nInsertEmptySlots=2\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // The setting counts per kind: 2 gives the ids 1 and 2 as well as 100 and 101.
    EXPECT_EQ(SlotList(CK_FALSE), (std::vector<CK_SLOT_ID>{1, 2, 100, 101}));
    // Filler slots hold no token, so a list limited to slots with tokens is empty.
    EXPECT_TRUE(SlotList(CK_TRUE).empty());

    for (CK_SLOT_ID id : {1UL, 2UL, 100UL, 101UL})
    {
        CK_SLOT_INFO info;
        ASSERT_EQ(m_functions->C_GetSlotInfo(id, &info), CKR_OK) << id;
        EXPECT_EQ(Text(info.slotDescription, sizeof info.slotDescription), "Virtual Slot");
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE);
        CK_TOKEN_INFO token;
        EXPECT_EQ(m_functions->C_GetTokenInfo(id, &token), CKR_TOKEN_NOT_PRESENT);
    }
    CK_SLOT_INFO info;
    // 3 and 102 are the first ids behind each group of fillers.
    EXPECT_EQ(m_functions->C_GetSlotInfo(3, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to get slot 3"), 1u);
    EXPECT_EQ(m_functions->C_GetSlotInfo(102, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(m_functions->C_GetSlotInfo(999, &info), CKR_SLOT_ID_INVALID);

    CK_SLOT_ID two[2] = {0, 0};
    CK_ULONG count = 2;
    EXPECT_EQ(m_functions->C_GetSlotList(CK_FALSE, two, &count), CKR_BUFFER_TOO_SMALL);
    // On a buffer that is too small the count is set to the number needed, here 4 instead of the 2
    // passed in.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(m_functions->C_GetSlotList(CK_FALSE, two, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSlots, EmptySlotCountIsCappedAtSixteen)
{
    m_config.Global("[Pkcs11]\nInsertEmptySlots=40\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> slots = SlotList(CK_FALSE);
    // 40 is cut to 16 for each kind, 32 together. Index 15 holds the last id of the first kind,
    // 16, index 16 starts the second kind at 100, and the list ends at 100 + 15 = 115.
    ASSERT_EQ(slots.size(), 32u);
    EXPECT_EQ(slots[15], 16u);
    EXPECT_EQ(slots[16], 100u);
    EXPECT_EQ(slots.back(), 115u);
}

TEST_F(ModuleSlots, SessionTokenIsAPresentTokenWithTheEngineMechanisms)
{
    m_config.Global("[Pkcs11]\nSessionToken=1\nInsertEmptySlots=1\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // The filler id 100 is taken by the session token; the reader kind
    // keeps its filler 1.
    EXPECT_EQ(SlotList(CK_FALSE), (std::vector<CK_SLOT_ID>{100, 1}));
    EXPECT_EQ(SlotList(CK_TRUE), (std::vector<CK_SLOT_ID>{100}));

    CK_SLOT_INFO slot;
    ASSERT_EQ(m_functions->C_GetSlotInfo(100, &slot), CKR_OK);
    EXPECT_EQ(Text(slot.slotDescription, sizeof slot.slotDescription), "Virtual Slot 100");
    EXPECT_EQ(Text(slot.manufacturerID, sizeof slot.manufacturerID), "Mavrosk AB");
    EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT);
    EXPECT_EQ(slot.hardwareVersion.major, 6);
    EXPECT_EQ(slot.hardwareVersion.minor, 9);

    CK_TOKEN_INFO token;
    ASSERT_EQ(m_functions->C_GetTokenInfo(100, &token), CKR_OK);
    EXPECT_EQ(Text(token.label, sizeof token.label), "Virtual Token");
    EXPECT_EQ(Text(token.model, sizeof token.model), "Virtual");
    EXPECT_EQ(Text(token.serialNumber, sizeof token.serialNumber), "06090000");
    // The token does not ask for a login, but it does offer a random number generator.
    EXPECT_EQ(token.flags & CKF_LOGIN_REQUIRED, 0u);
    EXPECT_NE(token.flags & CKF_RNG, 0u);
    EXPECT_EQ(token.ulMaxSessionCount, 256u);
    EXPECT_EQ(token.ulSessionCount, 0u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Label:  'Virtual Token'"), 1u);

    CK_ULONG count = 0;
    ASSERT_EQ(m_functions->C_GetMechanismList(100, nullptr, &count), CKR_OK);
    // Asking only for the count writes no mechanism lines; the call below that fills the buffer
    // writes one for each mechanism.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Found "), 0u);
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    ASSERT_EQ(m_functions->C_GetMechanismList(100, mechanisms.data(), &count), CKR_OK);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Found "), count);
    EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), CKM_SHA256), mechanisms.end());
    CK_ULONG small = 2;
    EXPECT_EQ(m_functions->C_GetMechanismList(100, mechanisms.data(), &small), CKR_BUFFER_TOO_SMALL);
    // The too small value 2 is replaced by the full count, so a caller can enlarge its buffer and
    // try again.
    EXPECT_EQ(small, count);

    CK_MECHANISM_INFO info;
    ASSERT_EQ(m_functions->C_GetMechanismInfo(100, CKM_SHA256, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_DIGEST);
    EXPECT_EQ(m_functions->C_GetMechanismInfo(100, CKM_DSA, &info), CKR_MECHANISM_INVALID);
    // Slot 1 exists but is empty, while slot 7 does not exist, and the two get different codes.
    EXPECT_EQ(m_functions->C_GetMechanismInfo(1, CKM_SHA256, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(m_functions->C_GetMechanismInfo(7, CKM_SHA256, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(ModuleSlots, MechanismPolicyOfTheConfigurationReducesTheList)
{
    m_config.Global("[Pkcs11]\nSessionToken=1\nMechanismDeny=CKM_RSA*\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(m_functions->C_GetMechanismList(100, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    ASSERT_EQ(m_functions->C_GetMechanismList(100, mechanisms.data(), &count), CKR_OK);
    // All these names begin with CKM_RSA and so match the denied pattern.
    for (CK_MECHANISM_TYPE type :
         {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_X_509, CKM_RSA_PKCS_PSS})
        EXPECT_EQ(std::find(mechanisms.begin(), mechanisms.end(), type), mechanisms.end()) << type;
    // This name contains RSA only further on, so the pattern, which is matched from the start of
    // the name, leaves it in the list.
    EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), CKM_SHA1_RSA_PKCS), mechanisms.end());
    CK_MECHANISM_INFO info;
    // A denied mechanism is refused when asked for directly, not just left out of the list.
    EXPECT_EQ(m_functions->C_GetMechanismInfo(100, CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
}

TEST_F(ModuleSlots, InitTokenLeavesTheSessionTokenAsItIs)
{
    m_config.Global("[Pkcs11]\nSessionToken=1\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    CK_UTF8CHAR label[32];
    // A token label is 32 characters without a terminator, so the whole field is filled.
    std::memset(label, 'L', sizeof label);
    // The call reports success, yet the label read back below is still the old one.
    EXPECT_EQ(
        m_functions->C_InitToken(100, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4, label),
        CKR_OK);
    CK_TOKEN_INFO token;
    ASSERT_EQ(m_functions->C_GetTokenInfo(100, &token), CKR_OK);
    EXPECT_EQ(Text(token.label, sizeof token.label), "Virtual Token");
    EXPECT_EQ(m_functions->C_InitToken(100, nullptr, 4, label), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleSlots, ReinitializeReadsTheTokensAgainAndFlagsTheirSlots)
{
    m_config.Global("[Pkcs11]\nSessionToken=1\n");
    auto reinitialize = m_module.Symbol<CK_C_Reinitialize>("C_Reinitialize");
    ASSERT_NE(reinitialize, nullptr);
    // The function can be fetched before C_Initialize but refuses to work until then.
    EXPECT_EQ(reinitialize(0), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // Starting the module leaves no event pending, so the event found later comes from the
    // re-read.
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(reinitialize(0), CKR_OK);
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 100u);
    // The call before took the event, so it is reported once.
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // An id that names no slot re-reads none.
    EXPECT_EQ(reinitialize(55), CKR_OK);
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(ModuleSlots, ExternalSlotsOfUnknownKindsOrWithoutSupportFail)
{
    auto add = m_module.Symbol<CK_C_AddExternalSlot>("C_AddExternalSlot");
    auto remove = m_module.Symbol<CK_C_RemoveExternalSlot>("C_RemoveExternalSlot");
    ASSERT_NE(add, nullptr);
    ASSERT_NE(remove, nullptr);
    ExternalSlotDescriptor descriptor{};
    // Both results start at 5 so that the zeros checked later prove that the failing call wrote
    // them.
    CK_SLOT_ID slot = 5;
    CK_ULONG count = 5;
    EXPECT_EQ(add(&descriptor, &slot, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(add(nullptr, &slot, &count), CKR_ARGUMENTS_BAD);
    // Only the kind is wrong here; the pointers are valid and the module is initialized.
    descriptor.kind = 7;
    EXPECT_EQ(add(&descriptor, &slot, &count), CKR_FUNCTION_FAILED);
    // A PC/SC connection without context or card handle cannot be taken over.
    descriptor.kind = 0;
    EXPECT_EQ(add(&descriptor, &slot, &count), CKR_FUNCTION_FAILED);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(count, 0u);
    // A path that fills the whole field without a terminator is read safely.
    descriptor.kind = 1;
    std::memset(descriptor.path, 'a', sizeof descriptor.path);
    EXPECT_EQ(add(&descriptor, &slot, &count), CKR_FUNCTION_FAILED);
    EXPECT_EQ(count, 0u);
    // No external slot was added successfully above, so there is none to remove under either id.
    EXPECT_EQ(remove(100), CKR_FUNCTION_FAILED);
    EXPECT_EQ(remove(4), CKR_FUNCTION_FAILED);
}

} // namespace
