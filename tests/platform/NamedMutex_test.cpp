/*
 * Tests the named mutex: how names become object files, who may open them, and how holding,
 * releasing and abandoning work between threads and processes. The fixture makes a name per test
 * and removes its object afterwards, while Handle closes the mutex on every way out of a test.
 * Tests with a second process use pipes to fix the order: the child reports that it holds the
 * mutex, the parent opens its own handle, and only then lets the child end. The tests of exclusion
 * count updates to a shared counter, where a lost update means two holders at once.
 */
#include "platform/NamedMutex.h"

#include "platform/support/ChildProcess.h"
#include "platform/support/NamedObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

// The start every mutex object name must have. The user id in it keeps equal names of different
// users apart.
std::string Prefix()
{
    return "/uvn-mutex." + std::to_string(geteuid()) + ".";
}

// Each test works on names of its own and removes their objects afterwards.
class NamedMutexTest : public ::testing::Test
{
protected:
    std::string Name(const char* suffix = "")
    {
        // Holds the process id and the test name, so runs at the same time do not meet. Names for
        // children are made before the child starts, as the process id differs there.
        std::string name = std::string("Global\\uvn0test-") + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
        m_names.push_back(name);
        return name;
    }
    // The path of the name's object file.
    std::string Object(const std::string& name)
    {
        char object[NAME_MAX + 2];
        EXPECT_TRUE(NamedMutexObjectName(name.c_str(), object, sizeof(object)));
        return NamedObjectTestPath(object);
    }
    void TearDown() override
    {
        // Also removes the objects that a test planted by hand and that were never opened as a
        // mutex.
        for (const auto& name : m_names)
            NamedMutexRemove(name.c_str());
    }

private:
    std::vector<std::string> m_names;
};

// Opens in the constructor and closes in the destructor, so an ASSERT that leaves the test early
// still closes. The pointer is null when the open failed, which is why tests check it before use.
struct Handle
{
    explicit Handle(const std::string& name) : mutex(NamedMutexOpen(name.c_str())) {}
    ~Handle() { NamedMutexClose(mutex); }
    NamedMutex* mutex;
};

TEST(NamedMutexName, EscapesEveryByteOutsideTheSafeSet)
{
    // The dot and the slash are escaped too, so a name can neither add a path step nor turn into
    // "..". The last row has bytes above 0x7F, which must come out as two hex digits each, without
    // a sign getting in.
    const struct
    {
        const char* name;
        const char* escaped;
    } cases[] = {
        {"abc_XYZ-09", "abc_XYZ-09"},
        {"Global\\uvn0Card", "Global%5Cuvn0Card"},
        {"a/b", "a%2Fb"},
        {"a.b", "a%2Eb"},
        {"..", "%2E%2E"},
        {"a%2Eb", "a%252Eb"}, // an escaped-looking name stays apart from "a.b"
        {"a b", "a%20b"},
        {"\xC3\xA9\x7F", "%C3%A9%7F"},
    };
    for (const auto& c : cases)
    {
        char out[NAME_MAX + 2];
        ASSERT_TRUE(NamedMutexObjectName(c.name, out, sizeof(out))) << c.name;
        EXPECT_EQ(Prefix() + c.escaped, out) << c.name;
    }
}

TEST(NamedMutexName, RefusesWhatCannotBeNamed)
{
    char out[NAME_MAX + 2];
    EXPECT_FALSE(NamedMutexObjectName(nullptr, out, sizeof(out)));
    EXPECT_FALSE(NamedMutexObjectName("", out, sizeof(out)));
    // Eight bytes cannot even hold the fixed start "/uvn-mutex.", which has eleven.
    char tiny[8];
    EXPECT_FALSE(NamedMutexObjectName("abc", tiny, sizeof(tiny)));
    // 63 bytes that all need escaping still make a valid file name ...
    const std::string longest(63, '\\');
    ASSERT_TRUE(NamedMutexObjectName(longest.c_str(), out, sizeof(out)));
    // The limit applies to the file name, so the leading slash is skipped.
    EXPECT_LE(std::strlen(out + 1), static_cast<size_t>(NAME_MAX));
    // ... one beyond the file-name limit is refused rather than cut short.
    const std::string tooLong(100, '\\');
    EXPECT_FALSE(NamedMutexObjectName(tooLong.c_str(), out, sizeof(out)));
    EXPECT_EQ(nullptr, NamedMutexOpen(tooLong.c_str()));
    EXPECT_EQ(nullptr, NamedMutexOpen(nullptr));
    EXPECT_EQ(nullptr, NamedMutexOpen(""));
}

TEST_F(NamedMutexTest, ObjectIsOwnerOnlyWhateverTheUmask)
{
    const std::string name = Name();
    // With this umask a creation mode of 0600 is cut to 0400. The 0600 found below can therefore
    // only come from setting the mode after creation.
    const mode_t old = umask(0277);
    Handle h(name);
    // The umask belongs to the whole process, so it is put back before anything else creates a
    // file.
    umask(old);
    ASSERT_NE(nullptr, h.mutex);
    const int fd = open(Object(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat info;
    ASSERT_EQ(0, fstat(fd, &info));
    close(fd);
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(geteuid(), info.st_uid);
}

TEST_F(NamedMutexTest, RefusesAnObjectOthersCanOpenOrOwn)
{
    const std::string name = Name();
    const int fd = open(Object(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fchmod(fd, 0666));
    errno = 0;
    EXPECT_EQ(nullptr, NamedMutexOpen(name.c_str()));
    EXPECT_EQ(EPERM, errno);
    // Only a privileged process can give a file to another user, so this part runs as root only.
    if (geteuid() == 0)
    {
        // Planted by another user with owner-only rights.
        ASSERT_EQ(0, fchmod(fd, 0600));
        ASSERT_EQ(0, fchown(fd, 54321, 54321));
        errno = 0;
        EXPECT_EQ(nullptr, NamedMutexOpen(name.c_str()));
        EXPECT_EQ(EPERM, errno);
    }
    close(fd);
}

TEST_F(NamedMutexTest, InitialisesAnObjectItsCreatorLeftUnfinished)
{
    // A creator may die before sizing the object, or after sizing it but
    // before initialising the mutex.
    for (const off_t size : {off_t(0), off_t(4096)})
    {
        const std::string name = Name(size ? "-sized" : "-empty");
        const int fd = open(Object(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Bytes added by ftruncate read as zero, so the second round has an object of full size
        // whose mutex was never set up. Both must end as a mutex that can be taken and released.
        ASSERT_EQ(0, ftruncate(fd, size));
        close(fd);
        Handle h(name);
        ASSERT_NE(nullptr, h.mutex) << size;
        EXPECT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWait(h.mutex));
        EXPECT_TRUE(NamedMutexRelease(h.mutex));
    }
}

TEST_F(NamedMutexTest, IsRecursiveForItsHolder)
{
    Handle h(Name());
    ASSERT_NE(nullptr, h.mutex);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWait(h.mutex));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(NamedMutexRelease(h.mutex));
    // Three waits were matched by three releases, so a fourth finds nothing held and must fail.
    EXPECT_FALSE(NamedMutexRelease(h.mutex));
    EXPECT_FALSE(NamedMutexRelease(nullptr));
    EXPECT_EQ(NamedMutexWaitResult::Failed, NamedMutexWait(nullptr));
}

TEST_F(NamedMutexTest, OnlyTheHolderReleases)
{
    Handle h(Name());
    ASSERT_NE(nullptr, h.mutex);
    ASSERT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWait(h.mutex));
    // Starts as true so that the check below passes only if the call in the thread really returned
    // false. The release after it shows that the refused one did not end the hold.
    bool released = true;
    std::thread([&] { released = NamedMutexRelease(h.mutex); }).join();
    EXPECT_FALSE(released);
    EXPECT_TRUE(NamedMutexRelease(h.mutex));
}

TEST_F(NamedMutexTest, HandlesOfOneNameShareTheMutex)
{
    const std::string name = Name();
    Handle first(name);
    ASSERT_NE(nullptr, first.mutex);
    ASSERT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWait(first.mutex));
    std::atomic<bool> entered{false};
    // A second thread is needed because the mutex is recursive: this thread would get in again
    // through any handle.
    std::thread other(
        [&]
        {
            Handle second(name);
            if (second.mutex && NamedMutexWait(second.mutex) == NamedMutexWaitResult::Acquired)
            {
                entered = true;
                NamedMutexRelease(second.mutex);
            }
        });
    // If the thread starts late, the check below passes without proving much, but it cannot fail
    // by mistake. Entering while the first handle holds the mutex is what it would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered);
    EXPECT_TRUE(NamedMutexRelease(first.mutex));
    other.join();
    EXPECT_TRUE(entered);
}

// Several processes open a fresh name at the same moment (the creation
// race) and then update a shared counter with a read-pause-write that loses
// updates unless the mutex excludes them.
TEST_F(NamedMutexTest, ProcessesOpeningAtOnceShareOneMutex)
{
    const std::string name = Name();
    constexpr int kChildren = 4;
    constexpr int kRounds = 200;
    SharedCounter counter;
    ASSERT_TRUE(counter.Mapped());
    // The exit code names the step that failed: 3 the open, 4 the wait, 5 the release. With all
    // four at 0 the counter must read 4 * 200 = 800; if two children had set up separate mutexes,
    // updates would be lost.
    const std::vector<int> codes =
        RunTogether(kChildren,
                    [&]
                    {
                        NamedMutex* mutex = NamedMutexOpen(name.c_str());
                        if (!mutex)
                            return 3;
                        for (int round = 0; round < kRounds; ++round)
                        {
                            if (NamedMutexWait(mutex) != NamedMutexWaitResult::Acquired)
                                return 4;
                            counter.AddOneSlowly();
                            if (!NamedMutexRelease(mutex))
                                return 5;
                        }
                        NamedMutexClose(mutex);
                        return 0;
                    });
    for (const int code : codes)
        EXPECT_EQ(0, code);
    EXPECT_EQ(kChildren * kRounds, counter.Value());
}

TEST_F(NamedMutexTest, DifferentNamesDoNotExclude)
{
    const std::string name = Name("-a");
    const std::string otherName = Name("-b");
    Handle h(name);
    ASSERT_NE(nullptr, h.mutex);
    ASSERT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWait(h.mutex));
    // The parent keeps "-a" locked while the child takes "-b". If both names led to one object,
    // the child's wait could not succeed.
    ChildProcess child(
        [&]
        {
            Handle other(otherName);
            return other.mutex && NamedMutexWait(other.mutex) == NamedMutexWaitResult::Acquired ? 0 : 1;
        });
    EXPECT_EQ(0, child.Wait());
    EXPECT_TRUE(NamedMutexRelease(h.mutex));
}

TEST_F(NamedMutexTest, HolderProcessEndingAbandonsIt)
{
    const std::string name = Name();
    SignalPipe held, go;
    ChildProcess child(
        [&]
        {
            NamedMutex* mutex = NamedMutexOpen(name.c_str());
            if (!mutex || NamedMutexWait(mutex) != NamedMutexWaitResult::Acquired)
                return 1;
            held.Send('L');
            go.Receive();
            return 0; // leaves while holding it
        });
    ASSERT_EQ('L', held.Receive());
    // Opened while the holder runs: the name lives on with this handle.
    Handle h(name);
    ASSERT_NE(nullptr, h.mutex);
    go.Send('G');
    // The child must have ended before the wait, or the mutex would still be held by a live
    // process and not abandoned.
    ASSERT_EQ(0, child.Wait());
    // An abandoned wait still takes the mutex, so it has to be released. The next wait gives
    // Acquired again: the report is made once, not for good.
    EXPECT_EQ(NamedMutexWaitResult::Abandoned, NamedMutexWait(h.mutex));
    EXPECT_TRUE(NamedMutexRelease(h.mutex));
    EXPECT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWait(h.mutex));
    EXPECT_TRUE(NamedMutexRelease(h.mutex));
}

TEST_F(NamedMutexTest, HolderThreadEndingAbandonsItEvenAfterClosingItsHandle)
{
    const std::string name = Name();
    for (const bool closeFirst : {false, true})
    {
        NamedMutex* theirs = nullptr;
        std::thread(
            [&]
            {
                theirs = NamedMutexOpen(name.c_str());
                ASSERT_NE(nullptr, theirs);
                ASSERT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWait(theirs));
                // Closing the handle does not release the lock. In this round the thread ends as
                // holder without a handle, and the next opener must still find the same mutex and
                // be told it was abandoned.
                if (closeFirst)
                {
                    NamedMutexClose(theirs);
                    // Cleared so that the close at the end of the round does not close the same
                    // handle twice.
                    theirs = nullptr;
                }
            })
            .join();
        Handle mine(name);
        ASSERT_NE(nullptr, mine.mutex);
        EXPECT_EQ(NamedMutexWaitResult::Abandoned, NamedMutexWait(mine.mutex)) << closeFirst;
        EXPECT_TRUE(NamedMutexRelease(mine.mutex));
        NamedMutexClose(theirs);
    }
}

TEST_F(NamedMutexTest, UnrecoverableMutexFailsTheWait)
{
    const std::string name = Name();
    Handle h(name);
    ASSERT_NE(nullptr, h.mutex);
    // A holder dies and the next one releases it without marking it
    // consistent: the mutex can never be taken again.
    ChildProcess child([&] { return pthread_mutex_lock(NamedMutexNative(h.mutex)) == 0 ? 0 : 1; });
    ASSERT_EQ(0, child.Wait());
    ASSERT_EQ(EOWNERDEAD, pthread_mutex_lock(NamedMutexNative(h.mutex)));
    ASSERT_EQ(0, pthread_mutex_unlock(NamedMutexNative(h.mutex)));
    EXPECT_EQ(NamedMutexWaitResult::Failed, NamedMutexWait(h.mutex));
    EXPECT_FALSE(NamedMutexRelease(h.mutex));
}

} // namespace

TEST_F(NamedMutexTest, TimedWaitGivesUpAndReportsAbandonment)
{
    const std::string name = Name();
    SignalPipe held, release;
    ChildProcess child(
        [&]
        {
            NamedMutex* mutex = NamedMutexOpen(name.c_str());
            if (!mutex || NamedMutexWait(mutex) != NamedMutexWaitResult::Acquired)
                return 1;
            held.Send('L');
            release.Receive();
            return 0; // leaves while holding it
        });
    ASSERT_EQ('L', held.Receive());
    Handle h(name);
    ASSERT_NE(nullptr, h.mutex);
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is reported as Failed, the same result as other errors, and leaves the
    // mutex unheld. The bounds below check that the wait lasted at least its 80 ms and did end.
    EXPECT_EQ(NamedMutexWaitResult::Failed, NamedMutexWaitTimed(h.mutex, 80));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(80));
    EXPECT_LT(waited, std::chrono::seconds(5));
    release.Send('G');
    ASSERT_EQ(0, child.Wait());
    EXPECT_EQ(NamedMutexWaitResult::Abandoned, NamedMutexWaitTimed(h.mutex, 1000));
    EXPECT_TRUE(NamedMutexRelease(h.mutex));
    // A timeout of zero still takes a mutex that is free.
    EXPECT_EQ(NamedMutexWaitResult::Acquired, NamedMutexWaitTimed(h.mutex, 0));
    EXPECT_TRUE(NamedMutexRelease(h.mutex));
}
