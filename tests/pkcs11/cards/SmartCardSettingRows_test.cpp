/*
 * Checks that the [SmartCard] settings reach the card layer with the right values and fall back to
 * their defaults. A configuration is opened from text in memory, wrapped in a CSettingsReader, and
 * then either read row by row or passed to CardReadSettings, which fills the process-wide
 * CardSettings. Because that state outlives a test, the tests that change it end by loading a
 * reader without a configuration, which puts the defaults back.
 */
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/SmartCardSettingRows.h"

#include "foundation/config/CConfig.h"
#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(SmartCardSettingRows, TableIsSoundAndAnEmptyKeyIdListKeepsTheDefault)
{
    CheckSettingTable(smartcard_settings::kTable);
    const char text[] = "[SmartCard]\nAutoKeyId=\nDenyRegister=\n";
    CConfig config;
    ASSERT_EQ(config.OpenMemory(text, std::strlen(text)), CKR_OK);
    const CSettingsReader settings(&config);
    // An empty AutoKeyId yields its default list while an empty DenyRegister stays empty, so the
    // two rows treat the same input differently.
    EXPECT_EQ(settings.Text(smartcard_settings::kAutoKeyId), "YubiKey;BeIDu;BeIDt");
    EXPECT_EQ(settings.Text(smartcard_settings::kDenyRegister), "") << "an empty list denies nothing";
}

TEST(SmartCardSettingRows, TheCardLayerTakesItsCommandSettingsFromTheRows)
{
    const char text[] = "[SmartCard]\nCommandChaining=100\nCalculateUsedTime=0\nTraceApduData=1\n"
                        "[SmartCard Compress]\nUncompressOnly=1\n";
    CConfig config;
    ASSERT_EQ(config.OpenMemory(text, std::strlen(text)), CKR_OK);
    CardReadSettings(CSettingsReader(&config));
    const CardSettings& card = CardGlobalSettings();
    EXPECT_EQ(card.commandChaining.load(), 100u);
    EXPECT_FALSE(card.calculateUsedTime.load());
    EXPECT_TRUE(card.traceApduData.load());
    EXPECT_TRUE(card.uncompressOnly.load());

    CardReadSettings(CSettingsReader(nullptr));
    EXPECT_EQ(card.commandChaining.load(), 255u);
    EXPECT_TRUE(card.calculateUsedTime.load());
    EXPECT_FALSE(card.traceApduData.load()) << "the detailed APDU trace is off by default";
    EXPECT_FALSE(card.uncompressOnly.load());
}

TEST(SmartCardSettingRows, KeySizesUpdateCounterAndCallTraceFile)
{
    struct Case
    {
        const char* text;
        const char* callTraceFile;
    };
    // The name is the first non-empty one of Pkcs11 and MiniDriver, then card.txt. The switch is
    // read by its leading number, so 1yes counts as on and yes as off, and a file name alone does
    // not turn the trace on.
    const Case cases[] = {
        {"[SmartCard]\nCallTrace=1\n[Trace Call]\nPkcs11=p11.txt\nMiniDriver=md.txt\n", "p11.txt"},
        {"[SmartCard]\nCallTrace=1\n[Trace Call]\nPkcs11=\nMiniDriver=md.txt\n", "md.txt"},
        {"[SmartCard]\nCallTrace=1yes\n", "card.txt"},
        {"[SmartCard]\nCallTrace=0\n[Trace Call]\nPkcs11=p11.txt\n", ""},
        {"[SmartCard]\nCallTrace=yes\n", ""},
    };
    for (const Case& c : cases)
    {
        CConfig config;
        ASSERT_EQ(config.OpenMemory(c.text, std::strlen(c.text)), CKR_OK);
        CardReadSettings(CSettingsReader(&config));
        EXPECT_EQ(CardCallTraceFile(), c.callTraceFile) << c.text;
        EXPECT_EQ(CardCallTraceOn(), c.callTraceFile[0] != '\0') << c.text;
    }

    // Key sizes are accepted in hexadecimal and in decimal; 25166080 is 0x01800100.
    const char text[] = "[SmartCard]\nKeySizeRSA=0x10000800\nKeySizeECC=25166080\nUseInternalUpdate=0\n";
    CConfig config;
    ASSERT_EQ(config.OpenMemory(text, std::strlen(text)), CKR_OK);
    CardReadSettings(CSettingsReader(&config));
    const CardSettings& card = CardGlobalSettings();
    EXPECT_EQ(card.keySizeRsa.load(), 0x10000800u);
    EXPECT_EQ(card.keySizeEcc.load(), 25166080u);
    EXPECT_FALSE(card.useInternalUpdate.load());

    CardReadSettings(CSettingsReader(nullptr));
    EXPECT_EQ(card.keySizeRsa.load(), 0u);
    EXPECT_EQ(card.keySizeEcc.load(), 0u);
    EXPECT_TRUE(card.useInternalUpdate.load()) << "the update counter is used by default";
    EXPECT_FALSE(CardCallTraceOn());
}

} // namespace
