/*
 * Takes a snapshot of both configuration files that a caller can compare with an earlier one. One
 * clock reading serves both files, and each is located, examined with stat and judged for
 * steadiness in turn; the global file is not looked at once the local one fails.
 */
#include "pkcs11/cards/ConfigFilesState.h"

#include "foundation/config/ConfigLocation.h"

#include <sys/stat.h>

#include <ctime>

namespace
{

int64_t Milliseconds(int64_t seconds, int64_t nanoseconds)
{
    return seconds * 1000 + nanoseconds / 1000000;
}

// The mark of one file; false for a path that is no plain file path or a
// file changed within the settle time.
bool MarkFile(CK_RV (*locate)(char*, size_t), int64_t nowMilliseconds, ConfigFileMark* mark)
{
    char path[260];
    if (locate(path, sizeof path) != CKR_OK || path[0] == 0 || (path[0] == 'H' && path[1] == 'K'))
        return false;
    mark->path = path;
    struct stat status
    {
    };
    // A failed stat counts as an absent file, which is a steady state too: present stays false.
    if (stat(path, &status) != 0)
        return true;
    mark->present = true;
    mark->device = status.st_dev;
    mark->inode = status.st_ino;
    mark->size = status.st_size;
    mark->modifiedSeconds = status.st_mtim.tv_sec;
    mark->modifiedNanoseconds = status.st_mtim.tv_nsec;
    mark->changedSeconds = status.st_ctim.tv_sec;
    mark->changedNanoseconds = status.st_ctim.tv_nsec;
    // Modified at 5000 ms, a file is steady from 5101 ms on.
    return Milliseconds(mark->modifiedSeconds, mark->modifiedNanoseconds) + kSettleMilliseconds <
           nowMilliseconds;
}

} // namespace

bool ConfigFilesSteadyState(ConfigFilesState* state)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowMilliseconds = Milliseconds(now.tv_sec, now.tv_nsec);
    *state = ConfigFilesState{};
    return MarkFile(&ConfigLocationLocalPath, nowMilliseconds, &state->local) &&
           MarkFile(&ConfigLocationGlobalPath, nowMilliseconds, &state->global);
}
