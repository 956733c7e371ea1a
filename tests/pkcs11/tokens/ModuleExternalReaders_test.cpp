// Readers handed in by the application (C_AddExternalSlot kind 2) through
// the built module: a function table that serves a simulated card gives
// reader slots without any PC/SC service.

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// One application reader: its card (null: empty) and what was asked.
struct AppReader
{
    std::string name;
    cardsim::Card* card = nullptr;
    int removes = 0;
    int opens = 0;
};

AppReader* Of(CK_ULONG user)
{
    return reinterpret_cast<AppReader*>(user);
}

CK_RV Initialize(CK_ULONG user, char* name, CK_ULONG nameSize, char* manufacturer, CK_ULONG manufacturerSize,
                 CK_ULONG* version, CK_ULONG* transfer)
{
    std::snprintf(name, nameSize, "%s", Of(user)->name.c_str());
    std::snprintf(manufacturer, manufacturerSize, "UVN Tests");
    *version = 0x0100;
    *transfer = 255;
    return CKR_OK;
}

void Remove(CK_ULONG user)
{
    ++Of(user)->removes;
}

CK_BBOOL Present(CK_ULONG user)
{
    return Of(user)->card ? CK_TRUE : CK_FALSE;
}

CK_RV Open(CK_ULONG user, uint8_t* atr, CK_ULONG* atrLength, CK_ULONG* protocol)
{
    cardsim::Card* card = Of(user)->card;
    ++Of(user)->opens;
    if (!card)
        return CKR_TOKEN_NOT_PRESENT;
    card->PowerOn();
    const cardsim::Bytes answer = card->Atr();
    if (*atrLength < answer.size())
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(atr, answer.data(), answer.size());
    *atrLength = answer.size();
    *protocol = static_cast<CK_ULONG>(card->Protocol());
    return CKR_OK;
}

void Close(CK_ULONG) {}

CK_RV Send(CK_ULONG user, const uint8_t* command, CK_ULONG commandLength, uint8_t* response,
           CK_ULONG* responseLength)
{
    cardsim::Card* card = Of(user)->card;
    if (!card)
        return CKR_DEVICE_REMOVED;
    const cardsim::Bytes answer = card->Transmit(cardsim::Bytes(command, command + commandLength));
    if (answer.empty())
        return CKR_DEVICE_ERROR;
    if (*responseLength < answer.size())
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return CKR_OK;
}

ExternalSlotDescriptor Descriptor(AppReader& reader)
{
    ExternalSlotDescriptor descriptor{};
    descriptor.kind = 2;
    descriptor.userValue = reinterpret_cast<CK_ULONG>(&reader);
    descriptor.initialize = reinterpret_cast<CK_VOID_PTR>(&Initialize);
    descriptor.terminate = reinterpret_cast<CK_VOID_PTR>(&Remove);
    descriptor.cardPresence = reinterpret_cast<CK_VOID_PTR>(&Present);
    descriptor.open = reinterpret_cast<CK_VOID_PTR>(&Open);
    descriptor.close = reinterpret_cast<CK_VOID_PTR>(&Close);
    descriptor.send = reinterpret_cast<CK_VOID_PTR>(&Send);
    return descriptor;
}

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
    EXPECT_GT(first.opens, 0);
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
    EXPECT_EQ(first.removes, 1);
    EXPECT_FALSE(Has(SlotList(CK_FALSE), 1));
    EXPECT_EQ(m_remove(1), CKR_FUNCTION_FAILED);
    EXPECT_EQ(m_remove(97), CKR_FUNCTION_FAILED);
    // Finalize removes the remaining reader.
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(second.removes, 1);
    EXPECT_EQ(first.removes, 1);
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
    EXPECT_EQ(reader.removes, 0);
    EXPECT_TRUE(Events().empty());
    // No position was kept: the next reader gets the next position, and the
    // first one stays free.
    descriptor = Descriptor(reader);
    ASSERT_EQ(m_add(&descriptor, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, 4u);
    EXPECT_FALSE(Has(SlotList(CK_FALSE), 1));
    // The table must stay valid until it was told Remove.
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(reader.removes, 1);
}

} // namespace
