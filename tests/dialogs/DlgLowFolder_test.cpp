// The user's low folder for exchange and view files: where it is, that it
// is kept owner-only, that a folder other users could write to (or a link)
// is never taken, and the owner-only files written there.
#include "dialogs/DlgLowFolder.h"

#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

mode_t ModeOf(const std::string& path)
{
    struct stat status
    {
    };
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

} // namespace

class LowFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Set("UVN_FOLDER_LOCAL_APPDATA_LOW", m_folder / "state/deep");
        m_environment.Set("UVN_FOLDER_APPDATA", m_folder / "appdata");
        m_environment.Set("TEMP", m_folder / "temp");
        HelperResetFolderCaches();
    }
    void TearDown() override { HelperResetFolderCaches(); }

    std::string Found()
    {
        HelperResetFolderCaches();
        char buffer[512];
        return DlgGetLowFolder(buffer, sizeof buffer) ? buffer : "";
    }
    // Makes the folders of the low folder and the data folder impossible:
    // their parents are files.
    void BlockOwnFolders()
    {
        std::ofstream(m_folder / "file") << "x";
        m_environment.Set("UVN_FOLDER_LOCAL_APPDATA_LOW", m_folder / "file/low");
        m_environment.Set("UVN_FOLDER_APPDATA", m_folder / "file/appdata");
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    const std::string m_prefix = ProductIdentityPrefix();
};

TEST_F(LowFolder, IsTheLowIntegrityFolderOfTheProductMadeOwnerOnly)
{
    const std::string expected = m_folder / "state/deep/" + m_prefix + "/";
    EXPECT_EQ(Found(), expected);
    EXPECT_EQ(ModeOf(expected), 0700u);
    // A folder that was opened to others is closed again.
    chmod(expected.c_str(), 0777);
    EXPECT_EQ(Found(), expected);
    EXPECT_EQ(ModeOf(expected), 0700u);
    char tiny[8];
    EXPECT_FALSE(DlgGetLowFolder(tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
}

TEST_F(LowFolder, ALinkInItsPlaceIsPassedOverForTheDataFolder)
{
    std::filesystem::create_directories(m_folder / "state/deep");
    std::filesystem::create_directories(m_folder / "elsewhere");
    std::filesystem::create_directory_symlink(m_folder / "elsewhere", m_folder / "state/deep/" + m_prefix);
    EXPECT_EQ(Found(), m_folder / "appdata/" + m_prefix + "/");
    EXPECT_EQ(ModeOf(m_folder / "elsewhere"), 0755u) << "the link's target is left alone";
}

TEST_F(LowFolder, TheTempFolderServesOnlyWhenNobodyElseCanWriteToIt)
{
    BlockOwnFolders();
    std::filesystem::create_directory(m_folder / "temp");
    const struct
    {
        mode_t mode;
        bool taken;
    } rows[] = {{01777, false}, {0777, false}, {0775, false}, {0755, true}, {0700, true}};
    for (const auto& row : rows)
    {
        chmod((m_folder / "temp").c_str(), row.mode);
        EXPECT_EQ(Found(), row.taken ? m_folder / "temp/" : "") << std::oct << row.mode;
        EXPECT_EQ(ModeOf(m_folder / "temp"), row.mode) << "the temp folder is not changed";
    }
    // A temp folder of another user is never taken.
    chmod((m_folder / "temp").c_str(), 0700);
    ASSERT_EQ(chown((m_folder / "temp").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Found(), "");
}

TEST_F(LowFolder, OwnerOnlyFilesReplaceWhatWasThereWithoutFollowingIt)
{
    const std::string target = m_folder / "target";
    std::ofstream(target) << "keep";
    const std::string path = m_folder / "file.cer";
    std::filesystem::create_symlink(target, path);
    ASSERT_TRUE(DlgWriteOwnerOnlyFile(path, "abc", 3));
    EXPECT_EQ(ModeOf(path), 0600u);
    std::ifstream written(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "abc");
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_FALSE(DlgWriteOwnerOnlyFile(m_folder / "missing/file", "abc", 3));
}
