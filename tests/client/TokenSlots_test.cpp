#include "client/TokenSlots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace
{

TEST(TokenSlotsTest, SlotGroupBases)
{
    const struct
    {
        CK_SLOT_ID slot;
        CK_SLOT_ID base;
    } cases[] = {
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 4},
        {5, 4},
        {6, 4},
        {7, 7},
        {93, 91},
        {94, 94},
        {95, 94},
        {96, 94},
        // Outside the reader slots every id is its own base.
        {0, 0},
        {97, 97},
        {99, 99},
        {100, 100},
        {150, 150},
        {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperSlotGroupBase(c.slot), c.base) << c.slot;
}

CK_SLOT_INFO SlotInfo(const char* description)
{
    CK_SLOT_INFO info;
    std::memset(&info, ' ', sizeof info);
    std::memcpy(info.slotDescription, description, std::strlen(description));
    return info;
}

TEST(TokenSlotsTest, VirtualSlots)
{
    const CK_SLOT_INFO virtualSlot = SlotInfo("Virtual Slot 100");
    const CK_SLOT_INFO reader = SlotInfo("Reader 0");
    const CK_SLOT_INFO lower = SlotInfo("virtual slot 100");
    const struct
    {
        const CK_SLOT_INFO* info;
        CK_FLAGS flags;
        bool isVirtual;
    } cases[] = {
        // The vendor flag decides whatever the description and other flags.
        {&reader, kHelperVirtualSlotFlag, true},
        {&reader, kHelperVirtualSlotFlag | CKF_HW_SLOT, true},
        {nullptr, kHelperVirtualSlotFlag, true},
        // A hardware slot is real, whatever its description says.
        {&virtualSlot, CKF_HW_SLOT, false},
        {&virtualSlot, CKF_HW_SLOT | CKF_TOKEN_PRESENT, false},
        // Otherwise the description decides, letter case included.
        {&virtualSlot, CKF_TOKEN_PRESENT, true},
        {&reader, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE, false},
        {&lower, 0, false},
        {nullptr, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperPkcs11IsVirtualSlot(c.info, c.flags), c.isVirtual)
            << (c.info ? std::string(reinterpret_cast<const char*>(c.info->slotDescription), 16) : "(none)")
            << " flags 0x" << std::hex << c.flags;
}

TEST(TokenSlotsTest, MechanismInTheListWithItsKeySizes)
{
    const CK_MECHANISM_TYPE types[] = {CKM_RSA_PKCS, CKM_ECDSA, 0xFFFFFFFF, CKM_RSA_PKCS};
    const CK_MECHANISM_INFO infos[] = {{1024, 4096, 0}, {256, 384, 0}, {0, 0, 0}, {512, 8192, 0}};
    const struct
    {
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG bits;
        bool offered;
    } cases[] = {
        {CKM_RSA_PKCS, 0, true},     {CKM_RSA_PKCS, 1024, true},
        {CKM_RSA_PKCS, 4096, true},  {CKM_RSA_PKCS, 1023, false}, // the first entry of a type decides
        {CKM_RSA_PKCS, 8192, false}, {CKM_ECDSA, 384, true},
        {CKM_ECDSA, 521, false},     {CKM_SHA256, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperPkcs11HasMechanism(4, types, infos, c.mechanism, c.bits), c.offered)
            << std::hex << c.mechanism << std::dec << " " << c.bits;
    // Only the first count entries are looked at.
    EXPECT_FALSE(HelperPkcs11HasMechanism(1, types, infos, CKM_ECDSA, 0));
    EXPECT_FALSE(HelperPkcs11HasMechanism(0, types, infos, CKM_RSA_PKCS, 0));
    EXPECT_FALSE(HelperPkcs11HasMechanism(4, nullptr, infos, CKM_RSA_PKCS, 0));
    EXPECT_FALSE(HelperPkcs11HasMechanism(4, types, nullptr, CKM_RSA_PKCS, 0));
}

// Serial numbers by slot; a slot without one fails the read.  The slots
// read are recorded.
struct Serials
{
    std::map<CK_SLOT_ID, std::string> bySlot;
    std::string read;
};

bool ReadSerial(void* context, CK_SLOT_ID slot, char* buffer, size_t size)
{
    Serials* serials = static_cast<Serials*>(context);
    serials->read += std::to_string(slot) + ";";
    const auto found = serials->bySlot.find(slot);
    if (found == serials->bySlot.end() || found->second.size() >= size)
        return false;
    std::strcpy(buffer, found->second.c_str());
    return true;
}

TEST(TokenSlotsTest, SlotFromDesignation)
{
    const CK_SLOT_ID slots[] = {1, 4, 7, 100};
    Serials serials;
    serials.bySlot = {{1, "1234567890"}, {4, "ABCDEF1234"}, {100, "soft0001"}};
    const struct
    {
        const char* text;
        CK_SLOT_ID slot;
    } cases[] = {
        // Short texts are slot numbers.
        {"12", 12},
        {"0x10", 16},
        {"7", 7},
        {"0", 0},
        {"", 0},
        {"ab", 0},
        // Serial numbers, with an optional blank and a digit added to the
        // slot found.
        {"1234567890", 1},
        {"1234567890 2", 3},
        {"1234567890 0", 1},
        {"abcdef1234", 4},
        {"ABCDEF1234 1", 5},
        {"SOFT0001", 100},
        // The length must be that of the serial number.
        {"123456789", 0},
        {"12345678901", 0},
        {"1234567890  2", 0},
        // A blank and something other than a digit belongs to the text.
        {"1234567890 x", 0},
        {"unknown serial", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperSlotFromDesignation(c.text, slots, 4, ReadSerial, &serials), c.slot) << c.text;

    // The walk stops at the first match; a slot whose serial cannot be read
    // is passed over.
    serials.read.clear();
    EXPECT_EQ(HelperSlotFromDesignation("soft0001", slots, 4, ReadSerial, &serials), 100u);
    EXPECT_EQ(serials.read, "1;4;7;100;");
    serials.read.clear();
    EXPECT_EQ(HelperSlotFromDesignation("1234567890", slots, 4, ReadSerial, &serials), 1u);
    EXPECT_EQ(serials.read, "1;");

    EXPECT_EQ(HelperSlotFromDesignation(nullptr, slots, 4, ReadSerial, &serials), 0u);
    EXPECT_EQ(HelperSlotFromDesignation("1234567890", nullptr, 0, ReadSerial, &serials), 0u);
    EXPECT_EQ(HelperSlotFromDesignation("1234567890", slots, 4, nullptr, nullptr), 0u);
}

} // namespace
