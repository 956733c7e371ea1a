/*
 * Checks how KnownFolderPath turns a folder number or a known-folder id into a path. The fixture
 * clears the listed variables and sets a fixed HOME before each test, so the results do not depend
 * on the session that runs them. The tests then add one source after another and look at which one
 * wins. Two small helpers turn a failed lookup into "(none)", so that found and missing folders
 * are compared as plain strings.
 */
#include "platform/KnownFolders.h"

#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char* const kVariables[] = {"UVN_FOLDER_PROGRAMS",
                                  "UVN_FOLDER_COMMON_PROGRAMS",
                                  "UVN_FOLDER_APPDATA",
                                  "UVN_FOLDER_WINDOWS",
                                  "UVN_FOLDER_SYSTEM",
                                  "UVN_FOLDER_PROGRAM_FILES",
                                  "UVN_FOLDER_INTERNET_CACHE",
                                  "UVN_FOLDER_LOCAL_APPDATA_LOW",
                                  "XDG_DATA_HOME",
                                  "XDG_CONFIG_HOME",
                                  "XDG_CACHE_HOME",
                                  "XDG_STATE_HOME"};

class KnownFoldersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : kVariables)
            m_environment.Unset(name);
        m_environment.Set("HOME", "/home/tester");
    }

    static std::string Csidl(int csidl)
    {
        // The start value tells two failures apart: "(none)" means the lookup refused, while
        // "unchanged" means it reported success without writing a path.
        std::string path = "unchanged";
        return KnownFolderPath(csidl, path) ? path : "(none)";
    }

    static std::string Known(const KnownFolderId& id)
    {
        std::string path = "unchanged";
        return KnownFolderPath(id, path) ? path : "(none)";
    }

    ScopedEnvironment m_environment;
};

// One row per user folder, looked up by csidl when id is null and by id otherwise. No two rows
// share a variable, so what one round of the loop leaves set cannot affect the next.
struct UserFolderCase
{
    int csidl; // 0: the known folder below
    const KnownFolderId* id;
    const char* overrideName;
    const char* xdgName;
    const char* homeDefault; // below /home/tester
    // Appended to the XDG folder only; homeDefault already contains it. For CSIDL_PROGRAMS,
    // "/xdg/base//" must give "/xdg/base/applications", so the trailing slashes go before the
    // suffix is joined.
    const char* xdgSuffix;
};

const UserFolderCase kUserFolders[] = {
    {CSIDL_APPDATA, nullptr, "UVN_FOLDER_APPDATA", "XDG_CONFIG_HOME", "/.config", ""},
    {CSIDL_PROGRAMS, nullptr, "UVN_FOLDER_PROGRAMS", "XDG_DATA_HOME", "/.local/share/applications",
     "/applications"},
    {0, &FOLDERID_InternetCache, "UVN_FOLDER_INTERNET_CACHE", "XDG_CACHE_HOME", "/.cache", ""},
    {0, &FOLDERID_LocalAppDataLow, "UVN_FOLDER_LOCAL_APPDATA_LOW", "XDG_STATE_HOME", "/.local/state", ""},
};

TEST_F(KnownFoldersTest, UserFoldersTakeOverrideThenAbsoluteXdgThenHome)
{
    for (const UserFolderCase& c : kUserFolders)
    {
        SCOPED_TRACE(c.overrideName);
        auto lookup = [&] { return c.id ? Known(*c.id) : Csidl(c.csidl); };
        EXPECT_EQ(lookup(), std::string("/home/tester") + c.homeDefault);

        // A relative XDG folder is not valid and is ignored.
        m_environment.Set(c.xdgName, "relative/dir");
        EXPECT_EQ(lookup(), std::string("/home/tester") + c.homeDefault);

        m_environment.Set(c.xdgName, "/xdg/base//");
        EXPECT_EQ(lookup(), std::string("/xdg/base") + c.xdgSuffix);

        m_environment.Set(c.overrideName, "/override/folder/");
        EXPECT_EQ(lookup(), "/override/folder");

        // An empty override counts as unset.
        m_environment.Set(c.overrideName, "");
        EXPECT_EQ(lookup(), std::string("/xdg/base") + c.xdgSuffix);
    }
}

TEST_F(KnownFoldersTest, WithoutHomeTheUserDatabaseGivesTheHomeFolder)
{
    m_environment.Unset("HOME");
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // getpwuid returns static storage that a later call may overwrite, so the folder is copied
    // before the lookup runs. Trailing slashes are dropped as the lookup does: a home of "/" gives
    // "/.config", not "//.config".
    std::string expected = entry->pw_dir;
    while (!expected.empty() && expected.back() == '/')
        expected.pop_back();
    expected += "/.config";
    EXPECT_EQ(Csidl(CSIDL_APPDATA), expected);
}

TEST_F(KnownFoldersTest, SystemFoldersHaveFixedDefaultsAndOverrides)
{
    struct stat info
    {
    };
    const char* multiarch =
#if defined(__x86_64__)
        "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
        "/usr/lib/aarch64-linux-gnu";
#else
        "/usr/lib";
#endif
    // The multiarch folder is expected only where it exists as a directory; elsewhere the plain
    // library folder is the answer.
    const std::string libraries =
        stat(multiarch, &info) == 0 && S_ISDIR(info.st_mode) ? multiarch : "/usr/lib";
    const struct
    {
        int csidl;
        const char* overrideName;
        std::string expected;
    } cases[] = {
        {CSIDL_COMMON_PROGRAMS, "UVN_FOLDER_COMMON_PROGRAMS", "/usr/share/applications"},
        {CSIDL_WINDOWS, "UVN_FOLDER_WINDOWS", "/"},
        {CSIDL_SYSTEM, "UVN_FOLDER_SYSTEM", libraries},
        {CSIDL_PROGRAM_FILES, "UVN_FOLDER_PROGRAM_FILES", "/opt"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.overrideName);
        EXPECT_EQ(Csidl(c.csidl), c.expected);
        // The number in the path makes each override distinct, so a row that read another row's
        // variable would fail. The trailing slash must be gone from the result.
        m_environment.Set(c.overrideName, "/test/" + std::to_string(c.csidl) + "/");
        EXPECT_EQ(Csidl(c.csidl), "/test/" + std::to_string(c.csidl));
    }
}

TEST_F(KnownFoldersTest, UnmappedFoldersAreNotFound)
{
    EXPECT_EQ(Csidl(0), "(none)");
    EXPECT_EQ(Csidl(28), "(none)");
    EXPECT_EQ(Csidl(-1), "(none)");
    const KnownFolderId unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(Known(unknown), "(none)");
}
} // namespace
