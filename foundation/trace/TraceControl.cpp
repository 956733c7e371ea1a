// Trace-server commands and the current trace file; see TraceControl.h.
#include "foundation/trace/TraceControl.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "foundation/trace/TraceSettingRows.h"
#include "platform/KnownFolders.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Joins verb and argument with nothing between them, so a verb that takes an argument carries its
// own trailing blank: "-copy " and "/tmp/a.txt" become "-copy /tmp/a.txt". The result only says
// that the server answered, not that it carried the command out.
bool Command(const char* verb, const char* argument, char* reply, size_t size)
{
    std::string message = verb;
    if (argument)
        message += argument;
    return TraceServerSend(message.data(), message.size(), reply, size);
}

bool IsServerTarget(const char* target)
{
    // Six characters are compared without regard to case, so "SERVER" matches and whatever follows
    // the word is ignored.
    return strncasecmp(target, "server", 6) == 0;
}

constexpr size_t kTraceFileSize = 4096;
constexpr unsigned long kNotSupported = 84; // CKR_FUNCTION_NOT_SUPPORTED

std::atomic<TraceModuleFileFunction> g_moduleFile{nullptr};

unsigned long SetModuleTraceFile(const char* path)
{
    // Loaded once, so that the null test and the call use the same pointer even if another thread
    // installs a function in between.
    const TraceModuleFileFunction function = g_moduleFile.load();
    return function ? function(path) : kNotSupported;
}

bool FolderExists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The file a trace server is asked to write: /tmp/ + prefix + ".txt", else
// in the system temp folder.
std::string ServerTraceTarget()
{
    const std::string name = std::string(ProductIdentityPrefix()) + ".txt";
    if (FolderExists("/tmp/"))
        return "/tmp/" + name;
    char temp[kTraceFileSize];
    if (HelperGetTempPath(temp, sizeof temp) == 0)
        return std::string();
    // No separator is added here, so this relies on the temp path ending with one.
    return temp + name;
}

// Lets go of the file before deleting it: first the module, then the own tracing, then the
// setting. A local configuration that does not open is passed over, and the file is still deleted.
void TraceFilesOff(const char* file)
{
    SetModuleTraceFile("");
    TraceOpen("");
    {
        CConfig config;
        if (config.OpenLocal(1, false) == CKR_OK)
        {
            config.Delete(trace_settings::kFile.section, trace_settings::kFile.key);
            config.Save();
            config.Close(true);
        }
    }
    // The configured target may carry "%NAME%" strings, as TraceOpen reads
    // it.  Only a file that can have been a trace file (".txt" or ".log")
    // is deleted: a value naming any other file was never traced to, and
    // switching tracing off must not remove it.
    char path[kTraceFileSize];
    std::snprintf(path, sizeof path, "%s", file);
    HelperExpandPath(path, sizeof path, false);
    // The comparison runs from the last dot to the end of the path, so "/tmp/a.TXT" qualifies,
    // while "/tmp/a.log/b" yields "log/b" and is kept.
    const char* dot = std::strrchr(path, '.');
    if (dot && (strcasecmp(dot + 1, "txt") == 0 || strcasecmp(dot + 1, "log") == 0))
        unlink(path);
}

// When served, only the server is told and the local configuration stays as it is. Otherwise the
// user's default file becomes the target. Each early return leaves before the system information
// is written.
void TraceFilesOn(bool served)
{
    if (served)
    {
        const std::string target = ServerTraceTarget();
        if (target.empty())
            return;
        TraceServerEnableFile(target.c_str());
        HelperLogVersion(nullptr, 0);
    }
    else
    {
        char path[kTraceFileSize];
        if (!HelperGetTraceFilePath(path, sizeof path))
            return;
        // Opened before the old file is deleted, so that a configuration that cannot be opened
        // leaves both the file and the current targets untouched.
        CConfig config;
        if (config.OpenLocal(1, false) != CKR_OK)
            return;
        unlink(path);
        config.SetString(trace_settings::kFile.section, trace_settings::kFile.key, path, false);
        config.Save();
        config.Close(true);
        SetModuleTraceFile(path);
        TraceOpen(path);
    }
    // Comes last because the lines should land in the target that was just switched on.
    HelperLogSystemInfo();
}

} // namespace

bool TraceServerActiveFile(char* path, size_t size)
{
    if (!path || size == 0)
        return false;
    // Emptied first, so that a failed exchange does not leave old text in the caller's buffer.
    path[0] = 0;
    return Command("-active", nullptr, path, size);
}

bool TraceServerCopyFile(const char* path)
{
    return path && Command("-copy ", path, nullptr, 0);
}

bool TraceServerEnableFile(const char* path)
{
    return path && Command("-enable ", path, nullptr, 0);
}

bool TraceServerDisableFile()
{
    return Command("-disable", nullptr, nullptr, 0);
}

bool TraceServerTpm(const char* arguments, char* output, size_t size)
{
    if (output && size)
        output[0] = 0;
    // Null arguments count as empty ones; the message is then just "-tpm " with its blank.
    return Command("-tpm ", arguments ? arguments : "", output, size);
}

bool HelperGetTraceFilePath(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    const std::string prefix = ProductIdentityPrefix();
    std::string folder;
    if (KnownFolderPath(FOLDERID_LocalAppDataLow, folder) && !folder.empty())
    {
        if (folder.back() != '/')
            folder += '/';
        folder += prefix + "/";
        // Creates the last folder level only, open to its owner alone. A folder that already
        // exists is fine; any other failure clears the name and leads to the application-data
        // folder below.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            folder.clear();
    }
    else
        folder.clear();
    if (folder.empty())
    {
        char data[4096];
        if (!OsGetUserDataFolder(data, sizeof(data)))
            return false;
        folder = data;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
    }
    const std::string path = folder + prefix + ".txt";
    // The terminator needs a byte too: a path of 20 characters needs a buffer of at least 21. On
    // failure the buffer stays empty.
    if (path.size() >= size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

// Reads the configured target, points the own tracing at it, and then works out which file that
// means. The result is built in a buffer of its own and copied out only when it fits whole, so the
// caller gets a complete path or an empty string.
bool TraceGetFile(char* buffer, size_t size, bool copy, bool* served)
{
    if (served)
        *served = false;
    if (buffer && size)
        buffer[0] = 0;
    char* target = static_cast<char*>(std::calloc(1, 4096));
    char* result = static_cast<char*>(std::calloc(1, 4096));
    if (!target || !result)
    {
        std::free(target);
        std::free(result);
        return false;
    }
    {
        CConfig config;
        config.OpenLocalGlobal(0);
        if (config.GetValueFrom(true, trace_settings::kFile.section, trace_settings::kFile.key, target, 4096,
                                false) != CKR_OK)
        {
            target[0] = 0;
            if (config.GetValueFrom(false, trace_settings::kFile.section, trace_settings::kFile.key, target,
                                    4096, false) != CKR_OK)
                target[0] = 0;
        }
    }
    // Happens on each call that gets this far, also with an empty target, so asking for the file
    // has a side effect on the own tracing.
    TraceOpen(target);
    if (!IsServerTarget(target))
        std::snprintf(result, 4096, "%s", target);
    else if (HelperHasComponent("xtrace") && TraceServerActiveFile(result, 4096))
    {
        // Set as soon as the server answers, even if it names no file. TraceFilesCommand needs
        // this combination, a false return with served true, to switch on through the server.
        if (served)
            *served = true;
        char own[4096];
        // No copy is requested when the server already writes the user's default file. If the copy
        // fails, result keeps the server's own path.
        if (copy && result[0] && HelperGetTraceFilePath(own, sizeof(own)) && strcasecmp(own, result) != 0 &&
            TraceServerCopyFile(own))
            std::snprintf(result, 4096, "%s", own);
    }
    const size_t length = std::strlen(result);
    const bool found = length != 0 && buffer && length < size;
    if (found)
        std::memcpy(buffer, result, length + 1);
    std::free(target);
    std::free(result);
    return found;
}

void TraceSetModuleFileFunction(TraceModuleFileFunction function)
{
    g_moduleFile.store(function);
}

// A server target whose server does not answer counts as not served. Switching on then takes the
// local way, which replaces [Trace] File with the user's default path.
void TraceFilesCommand()
{
    // The string and configuration work can throw, for instance when memory runs out; the
    // exception ends here instead of reaching the caller.
    try
    {
        char file[kTraceFileSize];
        bool served = false;
        const bool active = TraceGetFile(file, sizeof file, false, &served);
        if (active && served)
            TraceServerDisableFile();
        else if (active)
            TraceFilesOff(file);
        else
            TraceFilesOn(served);
    }
    catch (...)
    {
        TraceWrite("Trace - Exception");
    }
}

void TraceViewFile()
{
    try
    {
        char file[kTraceFileSize];
        // Asks for a copy, so a file written by the server is shown from the user's own folder
        // when copying succeeds. A configured file that does not exist yet opens no viewer.
        if (!TraceGetFile(file, sizeof file, true, nullptr) || !HelperFileExists(file))
            return;
        HelperViewFile(nullptr, file, false, true);
        char copy[kTraceFileSize];
        if (HelperGetVirtualizedPath(file, copy, sizeof copy, nullptr) && HelperFileExists(copy))
            HelperViewFile(nullptr, copy, false, true);
    }
    catch (...)
    {
        TraceWrite("Trace - Exception");
    }
}
