// The built module over the fake PC/SC library: many readers at once,
// without a pcscd.

#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/FakePcscLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace
{

class ModuleFakeReaders : public ModuleTest
{
protected:
    // Reader detection on, no polling thread, PC/SC from the fake library
    // (in place of the quiet reader settings of the fixture).
    void UseFake(const std::string& extra = "")
    {
        std::ofstream(m_config.Path("global.cfg"), std::ios::binary | std::ios::trunc)
            << "[SmartCardReader]\nDetect=60\nPoll=0\n"
            << extra << "[SmartCardReader PCSC]\nLibrary=" << m_fake.Path() << "\n";
    }
    std::vector<CK_SLOT_ID> ReaderSlots()
    {
        std::vector<CK_SLOT_ID> slots = SlotList(CK_FALSE);
        slots.erase(std::remove_if(slots.begin(), slots.end(), [](CK_SLOT_ID id) { return id > 96; }),
                    slots.end());
        return slots;
    }

    FakePcscLibrary m_fake;
};

TEST_F(ModuleFakeReaders, ThirtyThreeReadersFillTheThirtyTwoPositions)
{
    ASSERT_TRUE(m_fake.Loaded());
    for (int i = 0; i < 33; ++i)
        m_fake.addReader(("Fake Reader " + std::to_string(i)).c_str());
    UseFake();
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(TraceLines::Instance().Count("Supervisor - Too many readers (32)"), 1u);
    std::vector<CK_SLOT_ID> expected;
    for (CK_SLOT_ID id = 1; id <= 96; ++id)
        expected.push_back(id);
    EXPECT_EQ(ReaderSlots(), expected);
    CK_SLOT_INFO info{};
    ASSERT_EQ(m_functions->C_GetSlotInfo(94, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.slotDescription), 14), "Fake Reader 31");
}

TEST_F(ModuleFakeReaders, DeniedReadersGetNoSlotsAndAVanishedOneIsRemoved)
{
    ASSERT_TRUE(m_fake.Loaded());
    m_fake.addReader("Fake Reader 0");
    m_fake.addReader("Other Reader 1");
    m_fake.addReader("Fake Reader 2");
    UseFake("Denied=Other\nAllowReaderRemoval=1\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(ReaderSlots(), (std::vector<CK_SLOT_ID>{1, 2, 3, 4, 5, 6}));
    m_fake.removeReader("Fake Reader 0");
    // The slot-list query detects the readers again.
    EXPECT_EQ(ReaderSlots(), (std::vector<CK_SLOT_ID>{4, 5, 6}));
}

} // namespace
