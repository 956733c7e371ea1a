// The order of the option table: the first row that matches wins, so every
// row whose text begins like a later one's must come before it.
#include "agent/AdminCommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(AdminCommandTable, TheFirstMatchingRowWins)
{
    struct Case
    {
        const char* line;
        const char* option; // null: no row
        AdminGroup group;
    };
    const Case cases[] = {
        {"-plugin stdio", "-plugin stdio", ADMIN_GROUP_FIRST},
        {"-PLUGIN STDIO", "-plugin stdio", ADMIN_GROUP_FIRST},
        {"-plugin stdio2", "-plugin ", ADMIN_GROUP_FIRST},
        {"-plugin stdio ", "-plugin ", ADMIN_GROUP_FIRST},
        {"-ssoserver stop", "-ssoserver stop", ADMIN_GROUP_FIRST},
        {"-ssoserver", "-ssoserver", ADMIN_GROUP_FIRST},
        {"-tracesplit thread a.log", "-tracesplit thread ", ADMIN_GROUP_FIRST},
        {"-tracesplit a.log", "-tracesplit ", ADMIN_GROUP_FIRST},
        {"-clear userpincache", "-clear userpincache", ADMIN_GROUP_FIRST},
        {"-clear pincache", "-clear pincache", ADMIN_GROUP_FIRST},
        {"-viewnodelete a", "-viewnodelete ", ADMIN_GROUP_FIRST},
        {"-callexternal a,b", "-callexternal ", ADMIN_GROUP_FIRST},
        {"-call a b", "-call ", ADMIN_GROUP_FIRST},
        {"-push dump", "-push dump", ADMIN_GROUP_FIRST},
        {"-push dumps", nullptr, ADMIN_GROUP_FIRST},
        {"-helpme", "-help", ADMIN_GROUP_FIRST},
        {"", "", ADMIN_GROUP_FIRST},
        {" ", nullptr, ADMIN_GROUP_FIRST},
        {"-uninstall", "-uninstall", ADMIN_GROUP_FIRST},
        {"-updateusermode x", nullptr, ADMIN_GROUP_FIRST},
        {"-signsrv test a", "-signsrv test ", ADMIN_GROUP_FIRST},
        {"-enterpin 1", "-enterpin ", ADMIN_GROUP_SECOND},
        {"-selectcert", "-selectcert", ADMIN_GROUP_SECOND},
        {"-report -eventlog", "-report ", ADMIN_GROUP_SECOND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        const AdminCommand* row = AdminFindCommand(c.line);
        if (!c.option)
        {
            EXPECT_EQ(row, nullptr) << row->option;
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->option, c.option);
        EXPECT_EQ(row->group, c.group);
    }
}

TEST(AdminCommandTable, NoRowIsHiddenBehindAnEarlierOne)
{
    // A row's own text must reach that row: an earlier row whose text is a
    // prefix of it (letter case ignored) would take all its commands.
    size_t count = 0;
    const AdminCommand* rows = AdminCommandTable(&count);
    ASSERT_GT(count, 100u);
    for (size_t i = 0; i < count; ++i)
    {
        SCOPED_TRACE(rows[i].option);
        EXPECT_EQ(AdminFindCommand(rows[i].option), &rows[i]);
        // The second group follows the first.
        if (i > 0)
        {
            EXPECT_GE(rows[i].group, rows[i - 1].group);
        }
    }
}
