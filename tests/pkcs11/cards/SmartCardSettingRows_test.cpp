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

} // namespace
