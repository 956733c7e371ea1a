// The serial number of a slot's token read through the module's own PKCS#11
// functions, on a soft-token file (slot 100) of a module initialised in this
// process, and the module entry that makes it the event log's source: a
// report naming the slot shows that token's serial number.
#include "pkcs11/frontend/ModuleSerialNumber.h"

#include "ModuleFixture.h"
#include "foundation/helper/EventLog.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "platform/EventLog.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

constexpr CK_SLOT_ID kSoftSlot = 100;

class ModuleSerialNumber : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseModuleIdentity(m_config);
        m_config.SoftToken();
        m_config.Environment().Set(EVENTLOG_FILE_VARIABLE, m_config.Path("events.txt"));
    }
    void TearDown() override
    {
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
    }
    // The token information's serial number up to its first blank.
    static std::string TokenSerial(CK_SLOT_ID slot)
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
        const std::string field(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
        return field.substr(0, field.find(' '));
    }
    // The serial numbers (second insertion string) of the events written.
    std::vector<std::string> EventSerials() const
    {
        std::ifstream file(m_config.Path("events.txt"));
        std::vector<std::string> serials;
        for (std::string line; std::getline(file, line);)
        {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');)
                fields.push_back(field);
            serials.push_back(fields.size() > 7 ? fields[7] : "?");
        }
        return serials;
    }

    // 0 when a report naming the soft token's slot shows its serial number
    // while the module is loaded, and none once it is unloaded.
    int ReportThroughTheModuleEntry()
    {
        Pkcs11DllMain(nullptr, PKCS11_PROCESS_ATTACH, nullptr);
        const bool initialized = C_Initialize(nullptr) == CKR_OK;
        const std::string serial = initialized ? TokenSerial(kSoftSlot) : "";
        EventLogReportCommand("-result 160 -slot 100");
        Pkcs11DllMain(nullptr, PKCS11_PROCESS_DETACH, nullptr);
        EventLogReportCommand("-result 160 -slot 100");
        const std::vector<std::string> expected{serial, ""};
        return initialized && !serial.empty() && EventSerials() == expected ? 0 : 1;
    }

    PrivateConfiguration m_config;
};

TEST_F(ModuleSerialNumber, ASoftTokenGivesItsTokenSerial)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const std::string serial = TokenSerial(kSoftSlot);
    ASSERT_FALSE(serial.empty());
    char buffer[17];
    ASSERT_TRUE(ModuleGetSerialNumber(kSoftSlot, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), serial.substr(0, 16));
    // A short buffer is cut, never overrun.
    char shortBuffer[4];
    ASSERT_TRUE(ModuleGetSerialNumber(kSoftSlot, shortBuffer, sizeof shortBuffer));
    EXPECT_EQ(std::string(shortBuffer), serial.substr(0, 3));
    EXPECT_FALSE(ModuleGetSerialNumber(77, buffer, sizeof buffer)) << "no such slot";
    EXPECT_STREQ(buffer, "");
}

// The module's load entry installs the source, its unload removes it; run
// in a child process, whose module state does not reach the other tests.
TEST_F(ModuleSerialNumber, TheModuleEntryMakesItTheEventLogSource)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(ReportThroughTheModuleEntry()), ::testing::ExitedWithCode(0), "");
}

} // namespace
