// Trace-server commands and the current trace file; see TraceControl.h.
#include "foundation/trace/TraceControl.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "platform/KnownFolders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace
{

bool Command(const char* verb, const char* argument, char* reply, size_t size)
{
    std::string message = verb;
    if (argument)
        message += argument;
    return TraceServerSend(message.data(), message.size(), reply, size);
}

bool IsServerTarget(const char* target)
{
    return strncasecmp(target, "server", 6) == 0;
}

} // namespace

bool TraceServerActiveFile(char* path, size_t size)
{
    if (!path || size == 0)
        return false;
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
    if (path.size() >= size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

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
        if (config.GetValueFrom(true, "Trace", "File", target, 4096, false) != CKR_OK)
        {
            target[0] = 0;
            if (config.GetValueFrom(false, "Trace", "File", target, 4096, false) != CKR_OK)
                target[0] = 0;
        }
    }
    TraceOpen(target);
    if (!IsServerTarget(target))
        std::snprintf(result, 4096, "%s", target);
    else if (HelperHasComponent("xtrace") && TraceServerActiveFile(result, 4096))
    {
        if (served)
            *served = true;
        char own[4096];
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
