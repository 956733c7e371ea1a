// The module's settings table: its rows are sound, and every row reaches
// the setting it names, with its default when the key is missing and its
// bound when the value is out of range.
#include "pkcs11/frontend/Pkcs11SettingRows.h"

#include "ModuleFixture.h"
#include "foundation/helper/Pattern.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Checks the settings table itself and then the two readers, CryptoKi::Initialize and
// Pkcs11ReadConfiguration. A test writes configuration text through m_config, triggers a read and
// compares the resulting settings, so the text has to be in place before the read. The program
// path is fixed to a known one, which gives settings that hold a list of programs something to
// match. That path function and the global CryptoKi outlive a test, so the fixture resets both.
bool ProgramIsCalc(char* buffer, size_t size)
{
    static const char kPath[] = "/opt/apps/calc.bin";
    // sizeof counts the terminating null: the path has 18 characters, so a buffer of 19 is enough
    // and one of 18 is refused.
    if (size < sizeof kPath)
        return false;
    std::memcpy(buffer, kPath, sizeof kPath);
    return true;
}

class Pkcs11SettingRowsTest : public ::testing::Test
{
protected:
    void SetUp() override { HelperSetProgramPathFunction(ProgramIsCalc); }
    void TearDown() override
    {
        // Also covers a test that ends while the core is initialized, whether by a failed ASSERT
        // or by design; the result is ignored because other tests never initialize it.
        CryptoKi::Global().Finalize();
        HelperSetProgramPathFunction(nullptr);
    }

    // Destroyed with the fixture, which is after TearDown, so the core is finalized while its
    // configuration still exists.
    PrivateConfiguration m_config;
};

TEST_F(Pkcs11SettingRowsTest, RowsAreUniqueAndTheirDefaultsWithinTheirBounds)
{
    CheckSettingTable(pkcs11_settings::kTable);
}

TEST_F(Pkcs11SettingRowsTest, CryptoKiReadsEveryRowOfItsOwn)
{
    CryptoKi& core = CryptoKi::Global();
    // No text has been written yet, so this read yields the defaults.
    ASSERT_EQ(core.Initialize(nullptr), CKR_OK);
    {
        const CryptoKiSettings& s = core.Settings();
        EXPECT_FALSE(s.verifyAlgorithms);
        EXPECT_EQ(s.emptySlots, 0u);
        // This one and systemUseAll are on by default, which is why the text below sets them to 0.
        EXPECT_TRUE(s.detectNewSlots);
        EXPECT_FALSE(s.updateSlotsForEvent);
        EXPECT_FALSE(s.logoutAtLastSession);
        EXPECT_FALSE(s.separateThreadSearch);
        EXPECT_STREQ(s.friendlyName, "");
        EXPECT_FALSE(s.logonApplication) << "the default list names lsass.exe and winlogon.exe";
        EXPECT_FALSE(s.singlePin);
        EXPECT_EQ(s.softTokenEvents, 0);
        EXPECT_FALSE(s.autoRepair);
        EXPECT_FALSE(s.softTokenIgnore);
        EXPECT_FALSE(s.softTokenDefault);
        EXPECT_TRUE(s.systemUseAll);
        EXPECT_FALSE(s.smartCardIgnore);
    }
    // The core must be finalized first: a second C_Initialize-style call on an initialized core
    // would not read the new text.
    ASSERT_EQ(core.Finalize(), CKR_OK);

    // Every value but the default, read from the global configuration only.
    m_config.Local("[Pkcs11]\nDetectNewSlots=1\n");
    // The program lists take different forms that must all match /opt/apps/calc.bin: "calc"
    // without the extension, "CALC" in other case as a second entry, and the full name "calc.bin".
    m_config.Global("[Pkcs11]\nInsertEmptySlots=40\nDetectNewSlots=0\nUpdateSlotsForEvent=1\n"
                    "LogoutAtLastSession=calc\nSeparateThreadSearch=1\nFriendlyName=%label%\n"
                    "LogonApplication=other;CALC\nSinglePin=calc\n"
                    "[SoftToken]\nEvents=3\nAutoRepair=1\nIgnore=calc\nDefault=1\nSystemUseAll=0\n"
                    "[SmartCard]\nIgnore=calc.bin\n");
    ASSERT_EQ(core.Initialize(nullptr), CKR_OK);
    const CryptoKiSettings& s = core.Settings();
    EXPECT_EQ(s.emptySlots, 16u) << "at most 16";
    EXPECT_FALSE(s.detectNewSlots) << "the local configuration is not read";
    EXPECT_TRUE(s.updateSlotsForEvent);
    EXPECT_TRUE(s.logoutAtLastSession);
    EXPECT_TRUE(s.separateThreadSearch);
    // The placeholder is stored as written; reading the settings does not expand it.
    EXPECT_STREQ(s.friendlyName, "%label%");
    EXPECT_TRUE(s.logonApplication);
    EXPECT_TRUE(s.singlePin);
    EXPECT_EQ(s.softTokenEvents, 3);
    EXPECT_TRUE(s.autoRepair);
    // The key Ignore stands in both [SoftToken] and [SmartCard], and each section feeds a setting
    // of its own.
    EXPECT_TRUE(s.softTokenIgnore);
    EXPECT_TRUE(s.softTokenDefault);
    EXPECT_FALSE(s.systemUseAll);
    EXPECT_TRUE(s.smartCardIgnore);
}

TEST_F(Pkcs11SettingRowsTest, TheModuleReadsItsRowsFromLocalAndGlobalConfiguration)
{
    ASSERT_FALSE(Pkcs11ReadConfiguration());
    {
        const Pkcs11ModuleSettings& s = Pkcs11Settings();
        EXPECT_EQ(s.loginTimeout, 0);
        EXPECT_FALSE(s.alwaysLoginForSsl);
        EXPECT_STREQ(s.pinReportError, "");
        EXPECT_FALSE(s.randomDisabled);
        EXPECT_FALSE(s.disableNonRep);
        EXPECT_FALSE(s.disableDuplicate);
        EXPECT_FALSE(s.traceExecuteTime);
    }
    // AlwaysLoginForSSL and DisableDuplicate stand only here and must still take effect;
    // LoginTimeout is in both texts to show which one wins.
    m_config.Global("[Pkcs11]\nLoginTimeout=30\nAlwaysLoginForSSL=1\nDisableDuplicate=calc\n");
    // Numbers may be hexadecimal: 0x3c is 3 * 16 + 12 = 60. In "x;ca" the second entry is just the
    // beginning of calc.bin and still matches.
    m_config.Local("[Pkcs11]\nEnableExternalMutex=1\nLoginTimeout=0x3c\nPinReportError=-code\n"
                   "RandomDisabled=1\nDisableNonRep=x;ca\nTraceExecuteTime=1\n");
    EXPECT_TRUE(Pkcs11ReadConfiguration());
    {
        const Pkcs11ModuleSettings& s = Pkcs11Settings();
        EXPECT_EQ(s.loginTimeout, 60) << "the local value decides";
        EXPECT_TRUE(s.alwaysLoginForSsl);
        EXPECT_STREQ(s.pinReportError, "-code");
        EXPECT_TRUE(s.randomDisabled);
        EXPECT_TRUE(s.disableNonRep);
        EXPECT_TRUE(s.disableDuplicate);
        EXPECT_TRUE(s.traceExecuteTime);
    }
    // A report text above 255 characters is not taken.
    m_config.Local("[Pkcs11]\nPinReportError=" + std::string(256, 'r') + "\n");
    Pkcs11ReadConfiguration();
    // The long text is neither cut to 255 characters nor does the earlier "-code" survive: the
    // setting falls back to its empty default.
    EXPECT_STREQ(Pkcs11Settings().pinReportError, "");
    // One character less is the longest text taken, so the two reads pin the limit from both
    // sides.
    m_config.Local("[Pkcs11]\nPinReportError=" + std::string(255, 'r') + "\n");
    Pkcs11ReadConfiguration();
    EXPECT_EQ(std::string(Pkcs11Settings().pinReportError), std::string(255, 'r'));
}

} // namespace
