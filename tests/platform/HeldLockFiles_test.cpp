#include "platform/HeldLockFiles.h"

#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A lock file held while the process forks: the holder's close releases it
// although the child is still alive (it closed its copy of the descriptor),
// so the holder takes it again at once.  Without the entry the child's copy
// keeps the lock until the child ends.
TEST(HeldLockFiles, ForkedChildDoesNotKeepTheLockOfItsParent)
{
    ScopedTempFolder folder;
    const std::string path = folder / "token.lock";
    for (const bool named : {false, true})
    {
        SCOPED_TRACE(named ? "named while held" : "not named");
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        if (named)
            HeldLockFileAdd(fd);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        int release[2];
        int started[2];
        ASSERT_EQ(pipe(release), 0);
        ASSERT_EQ(pipe(started), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // Running here means the fork handlers are done.
            char byte = 1;
            close(release[1]);
            if (write(started[1], &byte, 1) != 1)
                _exit(2);
            _exit(read(release[0], &byte, 1) == 0 ? 0 : 1);
        }
        close(release[0]);
        close(started[1]);
        char byte = 0;
        ASSERT_EQ(read(started[0], &byte, 1), 1);
        close(started[0]);
        if (named)
            HeldLockFileRemove(fd);
        close(fd);

        const int again = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(again, 0);
        EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB) == 0, named);
        close(again);
        close(release[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

} // namespace
