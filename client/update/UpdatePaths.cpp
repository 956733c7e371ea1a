/*
 * Builds the path at which a described package is stored and reads the update mode from its text.
 * UpdateGetPackagePath puts the record's FileName behind the folder that UpdateGetFolder yields,
 * and UpdateParseMode takes apart texts of the kind that UpdateGetMode copies out. Failure is
 * reported by the return value, and the once-flag of the folder trace is the one thing that
 * outlives a call.
 */
#include "client/update/UpdatePaths.h"

#include "foundation/config/ConfigValue.h"
#include "foundation/helper/PrivateFolder.h"
#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

bool UpdateGetFolder(char* buffer, size_t size)
{
    if (!buffer || size == 0 || !HelperGetPrivateFolder(buffer, size))
        return false;
    static std::once_flag traced;
    std::call_once(traced, [buffer] { TraceWrite("Update - Root '%s'", buffer); });
    return true;
}

bool UpdateGetPackagePath(const UpdateInfo* info, char* buffer)
{
    if (!info || !buffer)
        return false;
    buffer[0] = 0;
    const char* name = info->FileName;
    if (!*name || std::strchr(name, '/') || std::strchr(name, '\\') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return false;
    char folder[kUpdatePathSize];
    if (!UpdateGetFolder(folder, sizeof folder))
        return false;
    // The folder already ends in "/", so the two parts join without a separator.
    const int n = std::snprintf(buffer, kUpdatePathSize, "%s%s", folder, name);
    if (n < 0 || static_cast<size_t>(n) >= kUpdatePathSize)
    {
        // A cut path would name a different file, so the buffer is emptied instead.
        buffer[0] = 0;
        return false;
    }
    return true;
}

bool UpdateGetMode(const UpdateInfo* info, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    if (info && info->Mode[0])
    {
        std::snprintf(buffer, size, "%s", info->Mode);
        return true;
    }
    return ConfigGetString("Install Update", "Mode", buffer, size) == CKR_OK && buffer[0];
}

bool UpdateParseMode(char* text, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d)
{
    if (!text)
        return false;
    uint32_t fields[4] = {};
    int count = 0;
    char* field = text;
    while (field && count < 4)
    {
        char* slash = std::strchr(field, '/');
        if (slash)
            *slash = 0;
        char* end = nullptr;
        const unsigned long value = std::strtoul(field, &end, 10);
        // Reading stops at a field that is not wholly a number: "7/30/3/x" still succeeds with 7,
        // 30, 3 and 0, while "7/x/3" has one field and fails with the outputs untouched.
        if (end == field || *end)
            break;
        fields[count++] = static_cast<uint32_t>(value);
        field = slash ? slash + 1 : nullptr;
    }
    if (count < 3)
        return false;
    if (a)
        *a = fields[0];
    if (b)
        *b = fields[1];
    if (c)
        *c = fields[2];
    if (d)
        *d = fields[3];
    return true;
}
