// The local and the global configuration file as stat sees them, so that
// what the card layer reads from them at every card can be kept while
// neither file changes.  The configuration replaces a file through a
// rename when it writes it (a new inode); an edit in place shows in the
// size, the modification time or the change time (which also moves when a
// modification time is set back).  Two writes within one tick of the file
// system's clock may leave the same time behind, so a state in which a
// file was modified less than kSettleMilliseconds ago is not steady, and
// nothing read then is kept.
#pragma once

#include <cstdint>
#include <string>

struct ConfigFileMark
{
    std::string path;
    bool present = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;

    bool operator==(const ConfigFileMark&) const = default;
};

struct ConfigFilesState
{
    ConfigFileMark local;
    ConfigFileMark global;

    bool operator==(const ConfigFilesState&) const = default;
};

inline constexpr int64_t kSettleMilliseconds = 100;

// The state of both files now; false when it is not steady or when a
// configuration is no plain file (a registry path, or no path at all).
bool ConfigFilesSteadyState(ConfigFilesState* state);
