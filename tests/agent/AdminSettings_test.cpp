// The administration settings record: what a refresh reads from the
// global configuration, and what it keeps when there is none.
#include "agent/AdminSettings.h"
#include "dialogs/ShowDialog.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(AdminSettings, ARefreshReadsTheTableAndKeepsTheRecordWithoutAConfiguration)
{
    AdminResetSettings();
    {
        // No configuration file: the record stays all zero, not the defaults.
        ScopedEnvironment environment;
        environment.Set("UVN_CONFIG_GLOBAL", "/nonexistent/uvn-admin-test/global.cfg");
        AdminInitialize();
        const AdminSettings none = AdminGetSettings();
        EXPECT_EQ(none.DisableNonRep, 0);
        EXPECT_EQ(none.TaskbarAccessMode, 0u);
        EXPECT_EQ(none.StoreContainerName, 0);
    }
    GlobalSettings settings;
    settings.Install();
    settings["Other/Key"] = "1";
    TraceCapture trace;
    AdminInitialize();
    EXPECT_TRUE(trace.Contains("Admin - Initialize ... done"));
    AdminSettings read = AdminGetSettings();
    // The table's values for absent keys.
    EXPECT_EQ(read.DisableNonRep, 1);
    EXPECT_EQ(read.InitChangePin, 0);
    EXPECT_EQ(read.TaskbarMenuMode, 0xFFFFu);
    EXPECT_EQ(read.TaskbarAccessMode, 3u);
    EXPECT_EQ(read.StoreContainerName, 1);
    EXPECT_STREQ(read.FriendlyName, "1");
    EXPECT_EQ(read.ClearUserPinCache, 2u);
    EXPECT_EQ(read.CompareTokenDigits, 15u);

    settings["CSP/StoreContainerName"] = "2";
    settings["CSP/DisableNonRep"] = "0";
    settings["SingleSignOn/UseCache"] = "7";
    settings["General/TaskbarMenuMode"] = "0x11";
    settings["General/EventList"] = "TOKEN;INTERNAL";
    settings["Links/Help"] = "https://help.example/";
    settings["Dialog/Advanced"] = "2";
    AdminInitialize();
    read = AdminGetSettings();
    EXPECT_EQ(read.StoreContainerName, 0);
    EXPECT_EQ(read.DisableNonRep, 0);
    EXPECT_EQ(read.UseCache, 1);
    EXPECT_EQ(read.TaskbarMenuMode, 0x11u);
    EXPECT_STREQ(read.EventList, "TOKEN;INTERNAL");
    EXPECT_STREQ(read.Help, "https://help.example/");
    EXPECT_EQ(read.Advanced, 1);

    // A refresh that finds no configuration keeps what was read.
    settings.Remove();
    {
        ScopedEnvironment environment;
        environment.Set("UVN_CONFIG_GLOBAL", "/nonexistent/uvn-admin-test/global.cfg");
        AdminInitialize();
    }
    EXPECT_STREQ(AdminGetSettings().EventList, "TOKEN;INTERNAL");
    AdminResetSettings();
}

// The dialog export refreshes the record through the refresh this layer
// installs, whatever the dialog id.
TEST(AdminSettings, TheDialogExportRefreshesTheRecord)
{
    GlobalSettings settings;
    settings.Install();
    settings["General/EventList"] = "FROM;DIALOG";
    AdminResetSettings();
    TraceCapture trace;
    EXPECT_EQ(ShowDialogEx(0, 204, nullptr), 0);
    EXPECT_STREQ(AdminGetSettings().EventList, "FROM;DIALOG");
    EXPECT_TRUE(trace.Contains("Admin - Initialize ... done"));
    AdminResetSettings();
}
