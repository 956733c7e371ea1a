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

} // namespace
