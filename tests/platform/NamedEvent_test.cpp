/*
 * Tests named events within one process and between processes. The fixture hands out names that
 * contain the process id and the test name, and unlinks their object files at the end. Tests with
 * children make the name first, start the child, wait for its byte on a pipe and only then set the
 * event, so the child has its own handle by that time. Other tests look at the object file itself
 * to check its rights, its lifetime and its name.
 */
#include "platform/NamedEvent.h"

#include "platform/NamedObjectFile.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/NamedObjects.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

class NamedEventTest : public ::testing::Test
{
protected:
    std::string Name(const char* suffix = "")
    {
        // Two calls with the same suffix in one test give the same name. A child process must use
        // the name made by its parent, because its own process id would lead to another object.
        std::string name = std::string("Global\\uvn0evtest-") + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
        m_names.push_back(name);
        return name;
    }
    static std::string Object(const std::string& name)
    {
        // Room for the leading slash, a file name of NAME_MAX bytes and the closing null.
        char object[NAME_MAX + 2];
        EXPECT_TRUE(NamedObjectFileName("event", name.c_str(), object, sizeof(object)));
        return NamedObjectTestPath(object);
    }
    void TearDown() override
    {
        for (const auto& name : m_names)
            unlink(Object(name).c_str());
    }

private:
    std::vector<std::string> m_names;
};

TEST_F(NamedEventTest, ManualResetStaysSignalledUntilReset)
{
    NamedEvent* event = NamedEventCreate(Name().c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(NamedEventWait(event, 0));
    const auto start = std::chrono::steady_clock::now();
    // Only a lower bound is checked, because a busy machine may return later than 60 ms but a
    // correct wait never returns earlier.
    EXPECT_FALSE(NamedEventWait(event, 60));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    ASSERT_TRUE(NamedEventSet(event));
    EXPECT_TRUE(NamedEventWait(event, 0));
    EXPECT_TRUE(NamedEventWait(event, kNamedEventInfinite)); // not consumed by the first wait
    ASSERT_TRUE(NamedEventReset(event));
    EXPECT_FALSE(NamedEventWait(event, 0));
    NamedEventClose(event);
}

TEST_F(NamedEventTest, WaiterInAnotherProcessWakesOnSet)
{
    const std::string name = Name();
    NamedEvent* event = NamedEventCreate(name.c_str());
    ASSERT_NE(event, nullptr);
    SignalPipe ready;
    ChildProcess child(
        [&]
        {
            // Exit code 2 means the event could not be opened, 1 that the wait ran out of time.
            NamedEvent* own = NamedEventOpen(name.c_str());
            if (!own)
                return 2;
            ready.Send('r');
            const bool woke = NamedEventWait(own, 10000);
            NamedEventClose(own);
            return woke ? 0 : 1;
        });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(ready.Receive(), 'r');
    // Gives the child time to enter its wait. If it is slower than that the test still passes,
    // because a manual-reset event stays signalled until the child looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NamedEventSet(event);
    EXPECT_EQ(child.Wait(), 0);
    NamedEventClose(event);
}

TEST_F(NamedEventTest, EventVanishesWithItsLastHandle)
{
    const std::string name = Name();
    errno = 0;
    EXPECT_EQ(NamedEventOpen(name.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // A process that ends without closing leaves no usable event behind,
    // even though its object file stays.
    ChildProcess creator(
        [&]
        {
            NamedEvent* own = NamedEventCreate(name.c_str());
            return own && NamedEventSet(own) ? 0 : 1; // exits with the handle open
        });
    ASSERT_EQ(creator.Wait(), 0);
    struct stat info;
    // Shows that the ended child really left its file, so the failed open below is due to the
    // stale object and not to a missing one.
    ASSERT_EQ(stat(Object(name).c_str(), &info), 0);
    // Cleared so that the ENOENT checked below must come from this call and not from the first
    // failed open.
    errno = 0;
    EXPECT_EQ(NamedEventOpen(name.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(stat(Object(name).c_str(), &info), 0) << "the opener that found it stale removes it";

    // Created again, it is a new event, not signalled.
    NamedEvent* fresh = NamedEventCreate(name.c_str());
    ASSERT_NE(fresh, nullptr);
    // The ended child had set its event, so a signal here would mean that old state was taken
    // over.
    EXPECT_FALSE(NamedEventWait(fresh, 0));
    NamedEvent* second = NamedEventOpen(name.c_str());
    ASSERT_NE(second, nullptr);
    NamedEventSet(second);
    EXPECT_TRUE(NamedEventWait(fresh, 0));
    NamedEventClose(second);
    // Closing the second handle must leave the file, since the first is still open; only the close
    // after it removes the name.
    EXPECT_EQ(stat(Object(name).c_str(), &info), 0);
    NamedEventClose(fresh);
    EXPECT_NE(stat(Object(name).c_str(), &info), 0) << "the last handle takes the name";
}

TEST_F(NamedEventTest, ObjectsArePrivateToTheUser)
{
    const std::string name = Name();
    NamedEvent* event = NamedEventCreate(name.c_str());
    ASSERT_NE(event, nullptr);
    struct stat info;
    ASSERT_EQ(stat(Object(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    NamedEventClose(event);

    // An object of that name that others may open is not trusted.
    const std::string planted = Name("-planted");
    const int fd = open(Object(planted).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The mode given to open is reduced by the umask, so fchmod is needed to get exactly 0666.
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(NamedEventCreate(planted.c_str()), nullptr);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(NamedEventTest, NamesAreEscapedAndBounded)
{
    char object[NAME_MAX + 2];
    ASSERT_TRUE(NamedObjectFileName("event", "Global\\uvn0-A b", object, sizeof(object)));
    // The backslash becomes %5C and the space %20, while letters, digits and the hyphen stay as
    // they are.
    EXPECT_EQ(std::string(object), "/uvn-event." + std::to_string(geteuid()) + ".Global%5Cuvn0-A%20b");
    EXPECT_FALSE(NamedObjectFileName("event", "", object, sizeof(object)));
    // 300 bytes are over the file-name limit of 255 even without escaping.
    EXPECT_EQ(NamedEventCreate(std::string(300, 'x').c_str()), nullptr);
    EXPECT_EQ(NamedEventCreate(nullptr), nullptr);
}

} // namespace

TEST_F(NamedEventTest, AutoResetLetsOneWaiterThroughPerSet)
{
    const std::string name = Name();
    NamedEvent* event = NamedEventCreateAutoReset(name.c_str());
    ASSERT_NE(event, nullptr);
    // An opener gets the kind the creator gave it.
    NamedEvent* opened = NamedEventOpen(name.c_str());
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(NamedEventSet(event));
    EXPECT_TRUE(NamedEventWait(opened, 0));
    EXPECT_FALSE(NamedEventWait(event, 0)) << "the first wait consumed the signal";
    // Two waiters in other processes, one set: exactly one gets through in time.
    SignalPipe ready;
    auto waiter = [&]
    {
        NamedEvent* mine = NamedEventOpen(name.c_str());
        // Sent even when the open failed, so the parent is not left waiting for a byte; the
        // failure then shows as exit code 1.
        ready.Send('W');
        const bool got = mine && NamedEventWait(mine, 1500);
        NamedEventClose(mine);
        return got ? 0 : 1;
    };
    ChildProcess first(waiter);
    ChildProcess second(waiter);
    ASSERT_EQ('W', ready.Receive());
    ASSERT_EQ('W', ready.Receive());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(NamedEventSet(event));
    // Counts the children that got through. The other one waits out its 1500 ms and exits with 1,
    // so a sum of 2 would mean one set released both, and 0 that the signal was lost.
    const int woken = (first.Wait() == 0) + (second.Wait() == 0);
    EXPECT_EQ(woken, 1);
    NamedEventClose(opened);
    NamedEventClose(event);
}
