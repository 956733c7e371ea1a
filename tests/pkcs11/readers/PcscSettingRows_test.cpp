#include "pkcs11/readers/PcscSettingRows.h"

#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

namespace
{

TEST(PcscSettingRows, TableIsSound)
{
    CheckSettingTable(pcsc_settings::kTable);
}

} // namespace
