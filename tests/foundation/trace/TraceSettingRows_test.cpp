#include "foundation/trace/TraceSettingRows.h"

#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

namespace
{

TEST(TraceSettingRows, TablesAreSound)
{
    CheckSettingTable(trace_settings::kTable);
    CheckSettingTable(trace_settings::kServerTable);
}

} // namespace
