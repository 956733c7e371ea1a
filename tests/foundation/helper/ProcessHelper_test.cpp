/*
 * Checks looking up processes by name, path and id, partly against a real child process and partly
 * against made-up entries. The ProbeChild fixture copies a system program under a name of its own,
 * starts it and keeps its pid for the lookups, then kills it and removes the folder. The remaining
 * tests fill ProcessSearch records by hand to check the platform condition of the walk and the
 * matching of single entries.
 */
#include "foundation/helper/ProcessHelper.h"

#include <gtest/gtest.h>

#include "platform/Process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{
namespace fs = std::filesystem;

// A copy of sleep under a name no other process has, running for the test.
class ProbeChild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char folder[] = "/tmp/uvn-process-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        // Links in the folder path are resolved so that the stored path can equal the one the
        // system reports for the running child.
        folder_ = fs::canonical(folder).string();
        // The trailing "-q" keeps the prefix used below unique to this run.
        name_ = "UvnProbe-" + std::to_string(getpid()) + "-q";
        path_ = folder_ + "/" + name_;
        fs::copy_file(fs::canonical("/bin/sleep"), path_);
        fs::permissions(path_, fs::perms::owner_all);
        pid_ = ProcessStart(path_.c_str(), {"30"});
        ASSERT_GT(pid_, 0);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion stopped SetUp before the start. pid_ is then still
        // -1, and kill with -1 would signal every process this user may signal.
        if (pid_ > 0)
        {
            kill(pid_, SIGKILL);
            // Waiting after the kill reaps the child, so no dead entry with this name stays in the
            // process table for a later lookup.
            ProcessWait(pid_, -1, nullptr);
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string folder_, name_, path_;
    pid_t pid_ = -1;
};

std::string Upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(ProbeChild, FoundByNamePrefixAndFullPathWithoutCase)
{
    // The shortened name shows that a prefix is enough. It drops only the final "q", so the pid
    // inside the name stays whole.
    for (const std::string& name :
         {name_, Upper(name_), name_.substr(0, name_.size() - 1), path_, Upper(path_)})
        EXPECT_EQ(HelperFindProcess(name.c_str()), uint32_t(pid_)) << name;
    // Not found is reported as 0. A wanted name longer than the real one, another file in the same
    // folder, an empty name and an overlong name all end there.
    EXPECT_EQ(HelperFindProcess((name_ + "x").c_str()), 0u);
    EXPECT_EQ(HelperFindProcess((folder_ + "/other").c_str()), 0u);
    EXPECT_EQ(HelperFindProcess(""), 0u);
    EXPECT_EQ(HelperFindProcess(std::string(300, 'a').c_str()), 0u);
}

TEST_F(ProbeChild, PathOfIdOnlyWhenItFits)
{
    char buffer[260];
    ASSERT_TRUE(HelperGetProcessPath(uint32_t(pid_), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), fs::canonical(path_).string());
    const size_t length = std::strlen(buffer);
    char exact[300];
    // strlen leaves out the terminator, so a buffer of exactly length bytes is one too small.
    EXPECT_FALSE(HelperGetProcessPath(uint32_t(pid_), exact, length)); // no room for the terminator
    EXPECT_TRUE(HelperGetProcessPath(uint32_t(pid_), exact, length + 1));
    EXPECT_FALSE(HelperGetProcessPath(0, buffer, sizeof buffer));
}

// With the first platform value nothing is walked and the record stays untouched. The second
// expects 1 without looking at search.id, so the test does not need a process named "sleep" to be
// running.
TEST(ProcessHelperTest, WalkOnlyOnNt)
{
    ProcessSearch search{};
    std::snprintf(search.name, sizeof search.name, "%s", "sleep");
    OsVersionInfo version;
    version.platformId = kOsPlatformWindows;
    EXPECT_EQ(HelperEnumProcesses(&search, version), 0);
    EXPECT_EQ(search.id, 0u);
    version.platformId = kOsPlatformNt;
    EXPECT_EQ(HelperEnumProcesses(&search, version), 1);
}

// A record with id 0 searches by name and receives the id on a match; a record with an id searches
// for that id and receives the path. A name matches as a prefix of the file name without regard to
// case: "ls" finds "LSASS.exe".
TEST(ProcessHelperTest, EntryTests)
{
    ProcessSearch byName{};
    std::snprintf(byName.name, sizeof byName.name, "%s", "ls");
    EXPECT_FALSE(HelperMatchProcessEntry(&byName, 10, ""));      // not inspected
    EXPECT_FALSE(HelperMatchProcessEntry(&byName, 11, "lsass")); // no folder
    EXPECT_FALSE(HelperMatchProcessEntry(&byName, 12, "/usr/bin/cat"));
    EXPECT_TRUE(HelperMatchProcessEntry(&byName, 13, "/usr/bin/LSASS.exe"));
    EXPECT_EQ(byName.id, 13u);

    ProcessSearch byId{};
    byId.id = 20;
    EXPECT_FALSE(HelperMatchProcessEntry(&byId, 19, "/bin/a"));
    EXPECT_TRUE(HelperMatchProcessEntry(&byId, 20, "/bin/b"));
    EXPECT_STREQ(byId.name, "/bin/b");

    // A path longer than the record stops the search without an overrun.
    ProcessSearch longPath{};
    longPath.id = 30;
    const std::string path = "/" + std::string(400, 'p');
    // The result is true because the id was found, but the 401 characters do not fit and name
    // stays empty. A caller has to check name before using it as a path.
    EXPECT_TRUE(HelperMatchProcessEntry(&longPath, 30, path.c_str()));
    EXPECT_STREQ(longPath.name, "");
}
} // namespace
