// The trace clock in a forked child: the child does not ask the C library
// for the local time (a parent thread may have held its time-zone lock at
// the fork) and works it out from the parent's offset from UTC; the result
// must be the C library's local time all the same.
#include "foundation/trace/TraceHooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

TEST(TraceClock, AForkedChildGivesTheLocalTimeOfTheCLibrary)
{
    // Once in the parent: the fork handler is registered and the offset known.
    TraceTime parent{};
    TraceHookNow(&parent);
    ASSERT_GT(parent.year, 2000);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // This test process has no other thread, so the library's answer is
        // safe here and serves as the oracle.
        int bad = 0;
        for (int round = 0; round < 3 && !bad; ++round)
        {
            TraceTime now{};
            TraceHookNow(&now);
            const time_t seconds = static_cast<time_t>(now.epochSeconds);
            tm local{};
            localtime_r(&seconds, &local);
            bad = now.year != local.tm_year + 1900 || now.month != local.tm_mon + 1 ||
                  now.day != local.tm_mday || now.hour != local.tm_hour || now.minute != local.tm_min ||
                  now.second != local.tm_sec;
        }
        _exit(bad ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
