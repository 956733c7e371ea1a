// Readers handed in by the application (C_AddExternalSlot kind 2) through
// the built module: a function table that serves a simulated card gives
// reader slots without any PC/SC service.

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/tokens/AppReaderTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace app_reader;

class ModuleExternalReaders : public ModuleTest
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        m_add = m_module.Symbol<CK_C_AddExternalSlot>("C_AddExternalSlot");
        m_remove = m_module.Symbol<CK_C_RemoveExternalSlot>("C_RemoveExternalSlot");
        ASSERT_NE(m_add, nullptr);
        ASSERT_NE(m_remove, nullptr);
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    }
    std::vector<CK_SLOT_ID> Events()
    {
        std::vector<CK_SLOT_ID> events;
        CK_SLOT_ID slot = 0;
        while (m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
            events.push_back(slot);
        return events;
    }
    static bool Has(const std::vector<CK_SLOT_ID>& list, CK_SLOT_ID id)
    {
        for (CK_SLOT_ID s : list)
            if (s == id)
                return true;
        return false;
    }

    CK_C_AddExternalSlot m_add = nullptr;
    CK_C_RemoveExternalSlot m_remove = nullptr;
};

TEST_F(ModuleExternalReaders, ATableServingACardGivesReaderSlots)
{
    cardsim::Card card(cardsim::GenericIsoCard(1));
    AppReader first{"App Reader A", &card};
    AppReader second{"App Reader B", nullptr};
    ExternalSlotDescriptor descriptor = Descriptor(first);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(m_add(&descriptor, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_GT(first.opens.load(), 0);
    descriptor = Descriptor(second);
    ASSERT_EQ(m_add(&descriptor, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, 4u);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(Has(Events(), 1));

    const std::vector<CK_SLOT_ID> all = SlotList(CK_FALSE);
    EXPECT_TRUE(Has(all, 1));
    EXPECT_TRUE(Has(all, 4));
    CK_SLOT_INFO info{};
    ASSERT_EQ(m_functions->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.slotDescription), 12), "App Reader A");
    EXPECT_TRUE(info.flags & CKF_REMOVABLE_DEVICE);
    // The card was detected in the first reader only.
    EXPECT_EQ(TraceLines::Instance().Count("Supervisor - Card INSERTED slot 1"), 1u);
    EXPECT_EQ(TraceLines::Instance().Count("Supervisor - Card INSERTED slot 4"), 0u);
    EXPECT_EQ(TraceLines::Instance().Count("Supervisor - Reader INSERTED slot 6"), 1u);

    // Removing the reader tells the application at once and takes its
    // slots away.
    EXPECT_EQ(m_remove(1), CKR_OK);
    EXPECT_EQ(first.removes.load(), 1);
    EXPECT_FALSE(Has(SlotList(CK_FALSE), 1));
    EXPECT_EQ(m_remove(1), CKR_FUNCTION_FAILED);
    EXPECT_EQ(m_remove(97), CKR_FUNCTION_FAILED);
    // Finalize removes the remaining reader.
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(second.removes.load(), 1);
    EXPECT_EQ(first.removes.load(), 1);
}

TEST_F(ModuleExternalReaders, DescriptorsThatCannotServeFailWithoutASlot)
{
    AppReader reader{"App Reader", nullptr};
    ExternalSlotDescriptor descriptor = Descriptor(reader);
    CK_SLOT_ID slot = 9;
    CK_ULONG count = 9;
    descriptor.kind = 3;
    EXPECT_EQ(m_add(&descriptor, &slot, &count), CKR_FUNCTION_FAILED);
    descriptor.kind = 2;
    descriptor.initialize = nullptr;
    EXPECT_EQ(m_add(&descriptor, &slot, &count), CKR_FUNCTION_FAILED);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(reader.removes.load(), 0);
    EXPECT_TRUE(Events().empty());
    // No position was kept: the next reader gets the next position, and the
    // first one stays free.
    descriptor = Descriptor(reader);
    ASSERT_EQ(m_add(&descriptor, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, 4u);
    EXPECT_FALSE(Has(SlotList(CK_FALSE), 1));
    // The table must stay valid until it was told Remove.
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(reader.removes.load(), 1);
}

} // namespace
