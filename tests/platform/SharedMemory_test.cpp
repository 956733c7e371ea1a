/*
 * Checks named shared memory blocks: two processes see the same bytes, the last close removes the
 * block, and creating an existing name joins that block if it is large enough. Each test takes its
 * name from the fixture's Name, which records it so that TearDown can remove the file behind it.
 */
#include "platform/SharedMemory.h"

#include "platform/NamedObjectFile.h"
#include "platform/support/ChildProcess.h"
#include "platform/support/NamedObjects.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace
{

class SharedMemoryTest : public ::testing::Test
{
protected:
    std::string Name()
    {
        // The process id and the test's name keep parallel runs and neighbouring tests from
        // meeting in one block.
        std::string name = std::string("Global\\uvn0shmtest-") + std::to_string(getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_names.push_back(name);
        return name;
    }
    static std::string Object(const std::string& name)
    {
        char object[NAME_MAX + 2];
        EXPECT_TRUE(NamedObjectFileName("map", name.c_str(), object, sizeof(object)));
        return NamedObjectTestPath(object);
    }
    void TearDown() override
    {
        // After a normal close there is nothing left to remove, so the result is ignored. This
        // serves tests that an ASSERT ended before their close.
        for (const auto& name : m_names)
            unlink(Object(name).c_str());
    }

private:
    std::vector<std::string> m_names;
};

TEST_F(SharedMemoryTest, BlockIsSharedWithAnotherProcess)
{
    const std::string name = Name();
    SharedMemory* memory = SharedMemoryCreate(name.c_str(), 0x40000);
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(SharedMemorySize(memory), 0x40000u);
    auto* data = static_cast<unsigned char*>(SharedMemoryData(memory));
    data[0] = 0x5A;
    // 0x3FFFF is the last byte of a 0x40000 byte block, so both ends have to be shared.
    data[0x3FFFF] = 0xA5;
    ChildProcess child(
        [&]
        {
            // The child opens the block by name instead of using the parent's pointer. It returns
            // 1 if the open or the size is wrong and 2 if the parent's bytes are missing.
            SharedMemory* own = SharedMemoryOpen(name.c_str());
            if (!own || SharedMemorySize(own) != 0x40000)
                return 1;
            auto* bytes = static_cast<unsigned char*>(SharedMemoryData(own));
            const bool seen = bytes[0] == 0x5A && bytes[0x3FFFF] == 0xA5;
            bytes[1] = 0x77;
            // The parent still has the block open, so this close must leave the file and its
            // contents in place; both are checked after the wait.
            SharedMemoryClose(own);
            return seen ? 0 : 2;
        });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(data[1], 0x77);
    struct stat info;
    ASSERT_EQ(stat(Object(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    SharedMemoryClose(memory);
}

TEST_F(SharedMemoryTest, NewBlockAfterLastCloseIsZeroed)
{
    const std::string name = Name();
    SharedMemory* first = SharedMemoryCreate(name.c_str(), 4096);
    ASSERT_NE(first, nullptr);
    // Filled with non-zero bytes so that anything surviving into the second block would show.
    std::memset(SharedMemoryData(first), 0xFF, 4096);
    SharedMemoryClose(first);
    struct stat info;
    EXPECT_NE(stat(Object(name).c_str(), &info), 0); // the last close takes the name and the memory
    errno = 0;
    EXPECT_EQ(SharedMemoryOpen(name.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    SharedMemory* second = SharedMemoryCreate(name.c_str(), 8192);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(SharedMemorySize(second), 8192u);
    const std::vector<unsigned char> zero(8192, 0);
    EXPECT_EQ(std::memcmp(SharedMemoryData(second), zero.data(), zero.size()), 0);
    SharedMemoryClose(second);
}

TEST_F(SharedMemoryTest, OpenBlockSmallerThanAskedFails)
{
    const std::string name = Name();
    SharedMemory* memory = SharedMemoryCreate(name.c_str(), 4096);
    ASSERT_NE(memory, nullptr);
    errno = 0;
    EXPECT_EQ(SharedMemoryCreate(name.c_str(), 8192), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A smaller request joins the open block and reports its real size, 4096, not the 100 asked
    // for.
    SharedMemory* same = SharedMemoryCreate(name.c_str(), 100);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(SharedMemorySize(same), 4096u);
    // Each handle has its own mapping at its own address, yet a write through one is seen through
    // the other.
    EXPECT_EQ(SharedMemoryData(same) != SharedMemoryData(memory), true);
    static_cast<char*>(SharedMemoryData(same))[10] = 'q';
    EXPECT_EQ(static_cast<char*>(SharedMemoryData(memory))[10], 'q');
    SharedMemoryClose(same);
    SharedMemoryClose(memory);
    // Both handles are closed by now, so the size of zero is the only ground for refusal.
    EXPECT_EQ(SharedMemoryCreate(name.c_str(), 0), nullptr);
}

} // namespace
