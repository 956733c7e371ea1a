/*
 * Runs the common settings table check over the protection settings table.
 */
#include "der/crypto/ProtectSettingRows.h"

#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

namespace
{

TEST(ProtectSettingRows, TableIsSound)
{
    CheckSettingTable(protect_settings::kTable);
}

} // namespace
