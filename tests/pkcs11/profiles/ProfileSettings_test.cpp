// The profile settings as read from their rows: MaxProfiles 0 counts as 1,
// the object sort mode takes only 0 to 2, and the PIN reduction key is an
// 8-character setting (anything else keeps the placeholder).
#include "pkcs11/profiles/ProfileSettings.h"

#include "foundation/config/CConfig.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/ProfileSettingRows.h"
#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using namespace profile_test;

// The ASSERT leaves only this helper, so after a text that fails to open, the settings stay as
// they were and the calling test goes on.
void ReadFrom(const char* text)
{
    CConfig config;
    ASSERT_EQ(CKR_OK, config.OpenMemory(text, std::strlen(text)));
    ProfileReadSettings(CSettingsReader(&config));
}

TEST(ProfileSettingRows, ValuesAsTheProfilesTakeThem)
{
    CheckSettingTable(profile_settings::kTable);
    ProfileSettingsGuard guard;
    FakeReader reader;
    RecordingCard card(&reader);
    // The first row shows the defaults: 3 profiles, sort mode 2 and the placeholder key. Modes 5
    // and -1 both fall back to 2, and the five characters of "short" leave the key alone.
    struct Case
    {
        const char* text;
        uint32_t maxProfiles;
        uint64_t sortMode;
        std::string key;
    } cases[] = {
        {"[SmartCard]\n", 3, 2, "UVN-PIN0"},
        {"[SmartCard]\nMaxProfiles=0\nObjectSortMode=0\nPinReductionKey=33333333\n", 1, 0, "33333333"},
        {"[SmartCard]\nMaxProfiles=2\nObjectSortMode=5\nPinReductionKey=short\n", 2, 2, "UVN-PIN0"},
        {"[SmartCard]\nObjectSortMode=-1\nPinExpire=30,*\n[SmartCardReader]\nKeepLoggedInLocked=1\n", 3, 2,
         "UVN-PIN0"},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.text);
        ReadFrom(row.text);
        EXPECT_EQ(row.maxProfiles, ProfileGlobalSettings().maxProfiles.load());
        // A new profile for each row, since Initialize is what takes the sort mode into the
        // profile and its object store.
        CProfile profile(&card, nullptr);
        ASSERT_EQ(CKR_OK, profile.Initialize());
        EXPECT_EQ(row.sortMode, profile.sortMode);
        EXPECT_EQ(row.sortMode, profile.objectStore->SortMode());
        // The key is eight bytes without a terminator, so the string below is built with its
        // length.
        uint8_t key[8];
        ProfileGetPinReductionKey(key);
        EXPECT_EQ(row.key, std::string(reinterpret_cast<char*>(key), 8));
    }
    // These two settings come from the last row; moving that row breaks the checks.
    EXPECT_EQ("30,*", ProfilePinExpire());
    EXPECT_TRUE(ProfileGlobalSettings().keepLoggedInLocked.load());
}

} // namespace
