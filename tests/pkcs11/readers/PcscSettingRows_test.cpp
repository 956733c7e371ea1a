/*
 * Checks how the [SmartCardReader] section of a configuration becomes the process-wide reader
 * settings. One test hands the setting table to the shared table check; the other feeds small
 * configurations through CConfig and ReaderLoadSettings and compares the resulting fields with a
 * row of expected values. The settings are global state, so each row begins with a reset and the
 * test ends with one.
 */
#include "pkcs11/readers/PcscSettingRows.h"

#include "foundation/config/CConfig.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(PcscSettingRows, TableIsSound)
{
    CheckSettingTable(pcsc_settings::kTable);
}

TEST(PcscSettingRows, ReaderSettingsWithinTheirBounds)
{
    // Holds the lines under the section header and the values they must give; keys that a row
    // leaves out are expected at the defaults listed in the empty first row.
    struct Row
    {
        const char* text;
        uint32_t mode;
        uint64_t lockTimeout;
        uint64_t lockDelay;
        uint64_t maxTransfer;
        uint32_t protocol;
        uint32_t reloadOnError;
        uint32_t singleConnection;
        bool flags; // RestartService, CheckPinPad, CheckInformation
    };
    // MaxTransfer is tried at both ends: 10 is raised to 64 and 4096 lowered to 255, while
    // Protocol=5 passes unchanged.
    const Row rows[] = {
        {"", 1, 60, 0, 255, 0xFFFFFFFFu, 0, 0, false},
        {"Mode=3\r\nLockTimeout=5\r\nLockDelay=30\r\nMaxTransfer=128\r\nProtocol=1\r\nReloadOnError=2\r\n"
         "SingleConnection=1\r\nRestartService=1\r\nCheckPinPad=1\r\nCheckInformation=1\r\n",
         3, 5, 30, 128, 1, 2, 1, true},
        // Out of bounds: clamped.
        {"LockDelay=1000\r\nMaxTransfer=10\r\nReloadOnError=7\r\nSingleConnection=5\r\nLockTimeout=-4\r\n", 1,
         0, 600, 64, 0xFFFFFFFFu, 3, 2, false},
        {"MaxTransfer=4096\r\nProtocol=5\r\n", 1, 60, 0, 255, 5, 0, 0, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.text);
        // Values of an earlier reading do not stay.
        ReaderResetSettings();
        // No row expects 9, so a load that skipped an absent LockTimeout would show 9 where 60 is
        // due.
        ReaderGlobalSettings().lockTimeout = 9;
        const std::string text = std::string("[SmartCardReader]\r\n") + row.text;
        CConfig config;
        ASSERT_EQ(config.OpenMemory(text.data(), text.size()), CKR_OK);
        ReaderLoadSettings(&config);
        const ReaderSettings& settings = ReaderGlobalSettings();
        EXPECT_EQ(settings.mode.load(), row.mode);
        EXPECT_EQ(settings.lockTimeout.load(), row.lockTimeout);
        EXPECT_EQ(settings.lockDelay.load(), row.lockDelay);
        EXPECT_EQ(settings.maxTransfer.load(), row.maxTransfer);
        EXPECT_EQ(settings.protocol.load(), row.protocol);
        EXPECT_EQ(settings.reloadOnError.load(), row.reloadOnError);
        EXPECT_EQ(settings.singleConnection.load(), row.singleConnection);
        EXPECT_EQ(settings.restartService.load(), row.flags);
        EXPECT_EQ(settings.checkPinPad.load(), row.flags);
        EXPECT_EQ(settings.checkInformation.load(), row.flags);
    }
    ReaderResetSettings();
}

} // namespace
