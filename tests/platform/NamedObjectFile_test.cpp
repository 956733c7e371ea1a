/*
 * Tests the files behind named events, mutexes and shared memory: which folder they go to, when
 * they disappear and how leftovers are removed. The folder tests point XDG_RUNTIME_DIR at prepared
 * folders and check whether the lookup takes or passes over them. The lifetime tests let child
 * processes open, close or abandon objects, then look at which files remain. Names carry the
 * process id, so counting files by prefix finds only those of this run.
 */
#include "platform/NamedObjectFile.h"

#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/NamedObjects.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

std::string Folder()
{
    // An empty string stands for a lookup that found no folder.
    char folder[PATH_MAX];
    return NamedObjectFolder(folder, sizeof folder) ? folder : "";
}

unsigned Mode(const std::string& path)
{
    // Uses lstat, so a link is reported with its own mode and not that of its target. A missing
    // path gives 0, which no expected mode equals.
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
}

std::string UniquePrefix(const char* what)
{
    // The closing hyphen ends the prefix, so a search for it cannot match a longer word or process
    // id.
    return std::string("objtest-") + std::to_string(getpid()) + "-" + what + "-";
}

} // namespace

// Which runtime folder holds the objects: only one that is the user's alone.
TEST(NamedObjectFolder, TakesTheRuntimeFolderOnlyWhenItIsTheUsersAlone)
{
    ScopedTempFolder temp;
    ScopedEnvironment environment;
    const bool root = geteuid() == 0;
    enum Setup
    {
        Private,       // an own folder of mode 0700
        OpenToOthers,  // an own folder that others may write
        Foreign,       // a folder of another user
        Link,          // a link to an own private folder
        Relative,      // a relative name
        ForeignInside, // the runtime folder is private, its "uvn" another user's
        WideInside,    // the runtime folder is private, its "uvn" open to others
    };
    // "used" tells whether the result must be the "uvn" folder inside the prepared one. Where it
    // is false some other folder must come back, and it has to pass the same checks of owner and
    // mode.
    const struct
    {
        Setup setup;
        const char* what;
        bool used;
        bool needsRoot;
    } cases[] = {
        {Private, "private", true, false},        {OpenToOthers, "open", false, false},
        {Foreign, "foreign", false, true},        {Link, "link", false, false},
        {Relative, "relative", false, false},     {ForeignInside, "foreign inside", false, true},
        {WideInside, "wide inside", true, false},
    };
    for (const auto& c : cases)
    {
        // Giving a folder to another user needs root, so these rows are left out for normal users.
        if (c.needsRoot && !root)
            continue;
        const std::string base = temp / c.what;
        // Made for each row but linked to only in the Link row, where the target is a proper
        // private folder. That leaves the link itself as the only reason to refuse it.
        fs::create_directories(base + "-target");
        ASSERT_EQ(chmod((base + "-target").c_str(), 0700), 0);
        std::string variable = base;
        switch (c.setup)
        {
        case Link:
            ASSERT_EQ(symlink((base + "-target").c_str(), base.c_str()), 0);
            break;
        case Relative:
            // Just the word "relative", with no folder in front of it.
            variable = c.what;
            break;
        default:
            fs::create_directories(base);
            // Set by chmod because the mode create_directories gives depends on the umask.
            ASSERT_EQ(chmod(base.c_str(), c.setup == OpenToOthers ? 0777 : 0700), 0);
            if (c.setup == Foreign)
            {
                ASSERT_EQ(chown(base.c_str(), 54321, 54321), 0);
            }
            if (c.setup == ForeignInside || c.setup == WideInside)
            {
                fs::create_directories(base + "/uvn");
                // Both rows start with 0755; the owner alone decides. A "uvn" of the user's own is
                // used after its rights are narrowed, one of another user is passed over.
                ASSERT_EQ(chmod((base + "/uvn").c_str(), 0755), 0);
                if (c.setup == ForeignInside)
                {
                    ASSERT_EQ(chown((base + "/uvn").c_str(), 54321, 54321), 0);
                }
            }
        }
        environment.Set("XDG_RUNTIME_DIR", variable);
        const std::string folder = Folder();
        ASSERT_FALSE(folder.empty()) << c.what << ": some folder is always found";
        EXPECT_EQ(folder == base + "/uvn", c.used) << c.what << ": " << folder;
        struct stat info;
        ASSERT_EQ(lstat(folder.c_str(), &info), 0) << c.what;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
        EXPECT_EQ(info.st_uid, geteuid()) << c.what;
        // In the "wide inside" row this proves the narrowing: 0755 has the bits 055 for group and
        // others, and they must be gone after the lookup.
        EXPECT_EQ(info.st_mode & 077, 0u) << c.what;
        EXPECT_FALSE(fs::exists(base + "-target/uvn")) << c.what << ": a link is not followed";
    }
}

TEST(NamedObjectFolder, ObjectsOfTheRuntimeFolderAreFoundByEveryProcessOfTheUser)
{
    ScopedTempFolder temp;
    ScopedEnvironment environment;
    fs::create_directories(temp / "run");
    ASSERT_EQ(chmod((temp / "run").c_str(), 0700), 0);
    // Set before the event is created and before the child starts, so both processes look in the
    // same folder.
    environment.Set("XDG_RUNTIME_DIR", temp / "run");
    const std::string name = UniquePrefix("shared") + "event";
    NamedEvent* event = NamedEventCreate(name.c_str());
    ASSERT_NE(event, nullptr);
    char object[NAME_MAX + 2];
    ASSERT_TRUE(NamedObjectFileName("event", name.c_str(), object, sizeof object));
    // The object name begins with a slash, so appending it gives a file inside "run/uvn".
    const std::string path = temp / "run/uvn" + object;
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode(temp / "run/uvn"), 0700u);
    const int result = RunInChild(
        [&]
        {
            NamedEvent* own = NamedEventOpen(name.c_str());
            const bool set = own && NamedEventSet(own);
            NamedEventClose(own);
            return set ? 0 : 1;
        });
    EXPECT_EQ(result, 0);
    // A timeout of zero is enough, because the child has already ended. It succeeds only if both
    // processes reached the same object.
    EXPECT_TRUE(NamedEventWait(event, 0));
    NamedEventClose(event);
    EXPECT_FALSE(fs::exists(path)) << "the last handle takes the name";
}

// Processes that open and close one name over and over, each time as its
// last handle, never split it into two objects: the read-pause-write of a
// counter under the named mutex loses no update.
TEST(NamedObjectFile, OpenersRacingTheLastCloseShareOneObject)
{
    const std::string name = UniquePrefix("race") + "mutex";
    constexpr int kChildren = 4;
    constexpr int kRounds = 150;
    SharedCounter counter;
    ASSERT_TRUE(counter.Mapped());
    const std::vector<int> codes = RunTogether(
        kChildren,
        [&]
        {
            for (int round = 0; round < kRounds; ++round)
            {
                // Opening and closing within each round lets the number of handles fall to zero
                // again and again, which is the moment the name is removed while others may be
                // opening it.
                NamedMutex* mutex = NamedMutexOpen(name.c_str());
                if (!mutex || NamedMutexWait(mutex) != NamedMutexWaitResult::Acquired)
                    return 3;
                counter.AddOneSlowly();
                if (!NamedMutexRelease(mutex))
                    return 4;
                NamedMutexClose(mutex);
            }
            return 0;
        },
        60000);
    for (const int code : codes)
        EXPECT_EQ(0, code);
    // 4 * 150 = 600. Two objects under one name would let two children in at once, and the sum
    // would fall short.
    EXPECT_EQ(kChildren * kRounds, counter.Value());
    char object[NAME_MAX + 2];
    ASSERT_TRUE(NamedMutexObjectName(name.c_str(), object, sizeof object));
    EXPECT_FALSE(fs::exists(NamedObjectTestPath(object))) << "the last close took the name";
}

// The objects that processes left when they ended without closing go, those
// in use and those of other names stay.
TEST(NamedObjectFile, UnusedObjectsOfAPrefixAreRemoved)
{
    const std::string prefix = UniquePrefix("unused");
    const std::string other = UniquePrefix("other");
    const int left = RunInChild(
        [&]
        {
            // Three kinds of object under one prefix and an event under another. The chain stops
            // at the first failure, which shows as exit code 1.
            const bool made = NamedEventCreate((prefix + "event").c_str()) &&
                              SharedMemoryCreate((prefix + "map").c_str(), 64) &&
                              NamedMutexOpen((prefix + "mutex").c_str()) &&
                              NamedEventCreate((other + "event").c_str());
            return made ? 0 : 1; // ends with every handle open
        });
    ASSERT_EQ(left, 0);
    // Created by this process and kept open, so it shares the prefix with the three leftovers but
    // is in use.
    SharedMemory* used = SharedMemoryCreate((prefix + "used").c_str(), 64);
    ASSERT_NE(used, nullptr);
    ASSERT_EQ(NamedObjectTestFiles(prefix).size(), 4u);
    // Of the four files with this prefix, the three without a living user go and the open one
    // stays.
    EXPECT_EQ(NamedObjectRemoveUnused(prefix.c_str()), 3u);
    EXPECT_EQ(NamedObjectTestFiles(prefix).size(), 1u);
    EXPECT_EQ(NamedObjectTestFiles(other).size(), 1u);
    SharedMemoryClose(used);
    EXPECT_EQ(NamedObjectTestFiles(prefix).size(), 0u);
    // Removes the child's last leftover and shows that the earlier call had not touched the other
    // prefix.
    EXPECT_EQ(NamedObjectRemoveUnused(other.c_str()), 1u);
}
