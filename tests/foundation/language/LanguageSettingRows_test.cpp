/*
 * Runs the shared setting-table check on the rows of the language settings.
 */
#include "foundation/language/LanguageSettingRows.h"

#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

namespace
{

TEST(LanguageSettingRows, TableIsSound)
{
    CheckSettingTable(language_settings::kTable);
}

} // namespace
