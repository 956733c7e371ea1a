// The encrypted-drive component of the engine tests: it fills the table of
// "CryptExport" with entries that record their calls and keep which
// container is mounted on which drive, in memory, for the life of the
// process.  Nothing is encrypted.
//
// Environment of the test:
//   UVN_CRYPT_RECORD   a file each call appends one line to: the entry's
//                      name and its arguments, separated by blanks (a null
//                      text as "-"); the format entry writes the password's
//                      length, never the password
//   UVN_CRYPT_MISSING  the name of one entry the table leaves out
//   UVN_CRYPT_NO_INFO  "1": the information entry fails
#include "plugin/CPlgCrypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace
{

std::mutex g_lock;
// Container path -> drive.
std::map<std::string, int32_t> g_mounted;

std::string Text(const char* text)
{
    return text ? text : "-";
}

void Record(const std::string& line)
{
    const char* file = std::getenv("UVN_CRYPT_RECORD");
    if (!file)
        return;
    if (FILE* out = std::fopen(file, "a"))
    {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

int32_t Information(char* name, uint32_t size, uint32_t* version)
{
    const char* noInfo = std::getenv("UVN_CRYPT_NO_INFO");
    if (noInfo && std::strcmp(noInfo, "1") == 0)
        return 0;
    std::snprintf(name, size, "Recording drives");
    *version = 0x01020304;
    return 1;
}

void Release()
{
    Record("release");
}

int32_t Format(int32_t drive, const char* name, const char* path, const char* password, uint32_t size,
               const char* keyIds, int32_t quick, void*)
{
    Record("format " + std::to_string(drive) + " " + Text(name) + " " + Text(path) + " " +
           std::to_string(password ? std::strlen(password) : 0) + " " + std::to_string(size) + " " +
           Text(keyIds) + " " + std::to_string(quick));
    return 0;
}

int32_t Configure(int32_t add, int32_t drive, const char* name, const char* path)
{
    Record("configure " + std::to_string(add) + " " + std::to_string(drive) + " " + Text(name) + " " +
           Text(path));
    return 0;
}

int32_t Mount(void* window, int32_t drive, const char* path, const char* name, void*)
{
    Record("mount " + std::string(window ? "window" : "-") + " " + std::to_string(drive) + " " + Text(path) +
           " " + Text(name));
    if (!path)
        return 0x20;
    std::lock_guard<std::mutex> hold(g_lock);
    g_mounted[path] = drive;
    return 0;
}

int32_t MountAll(void* window)
{
    Record("mountall " + std::string(window ? "window" : "-"));
    return 0;
}

// 0 when a container was mounted on the drive, else 0x21.
int32_t Unmount(int32_t drive, int32_t force)
{
    Record("unmount " + std::to_string(drive) + " " + std::to_string(force));
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto it = g_mounted.begin(); it != g_mounted.end(); ++it)
        if (it->second == drive)
        {
            g_mounted.erase(it);
            return 0;
        }
    return 0x21;
}

int32_t UnmountAll(int32_t force)
{
    Record("unmountall " + std::to_string(force));
    std::lock_guard<std::mutex> hold(g_lock);
    g_mounted.clear();
    return 0;
}

int32_t DriveStatus(const char* path, int32_t* drive)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const auto found = path ? g_mounted.find(path) : g_mounted.end();
    if (found == g_mounted.end())
        return 0;
    *drive = found->second;
    return 1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t CryptExport(PlgCryptTable* table)
{
    const char* missing = std::getenv("UVN_CRYPT_MISSING");
    const std::string leftOut = missing ? missing : "";
    table->information = leftOut == "information" ? nullptr : &Information;
    table->release = leftOut == "release" ? nullptr : &Release;
    table->format = leftOut == "format" ? nullptr : &Format;
    table->configure = leftOut == "configure" ? nullptr : &Configure;
    table->mount = leftOut == "mount" ? nullptr : &Mount;
    table->mountAll = leftOut == "mountall" ? nullptr : &MountAll;
    table->unmount = leftOut == "unmount" ? nullptr : &Unmount;
    table->unmountAll = leftOut == "unmountall" ? nullptr : &UnmountAll;
    table->driveStatus = leftOut == "drivestatus" ? nullptr : &DriveStatus;
    return 0;
}
