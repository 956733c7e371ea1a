/*
 * Supplies an operating system version and turns it into a Windows product name. A version set by
 * a caller takes precedence over the one built from ConfigGetOsVersion and uname until it is
 * removed again with null. That injected record and its flag are shared between threads under one
 * mutex, while formatting works only on the record passed in. HelperGetWindowsName chains both
 * steps and fails when either does.
 */
#include "foundation/helper/OsVersion.h"

#include "foundation/config/ConfigLocation.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
// Guards the flag and the record together, so a reader never sees the flag set beside a
// half-copied version.
std::mutex g_lock;
bool g_injected = false;
OsVersionInfo g_version;

// Name of an NT version; null for versions without one of their own.
const char* NtName(const OsVersionInfo& v)
{
    const bool workstation = v.productType == kOsWorkstation;
    if (v.major == 5 && v.minor == 0)
        return "Microsoft Windows 2000";
    if (v.major == 5 && v.minor == 1)
        return "Microsoft Windows XP";
    if (v.major == 5 && v.minor == 2)
        return "Microsoft Windows 2003";
    if (v.major == 6 && v.minor == 0)
        return workstation ? "Microsoft Windows Vista" : "Microsoft Windows 2008";
    if (v.major == 6 && v.minor == 1)
        return workstation ? "Microsoft Windows 7" : "Microsoft Windows 2008 R2";
    if (v.major == 6 && v.minor == 2)
        return workstation ? "Microsoft Windows 8" : "Microsoft Windows 2012";
    if (v.major == 6 && v.minor == 3)
        return workstation ? "Microsoft Windows 8.1" : "Microsoft Windows 2012 R2";
    if (v.major == 10 && v.minor == 0)
    {
        // Version 10.0 covers several products, so the build decides: a workstation with build
        // 19045 is Windows 10, one with 22000 is Windows 11.
        if (workstation)
            return v.build < 22000 ? "Microsoft Windows 10" : "Microsoft Windows 11";
        // The server limits are separate from the workstation ones: build 17763 is already 2019,
        // and 20287 is the first taken as 2022.
        if (v.build < 17763)
            return "Microsoft Windows 2016";
        return v.build < 20287 ? "Microsoft Windows 2019" : "Microsoft Windows 2022";
    }
    return nullptr;
}
} // namespace

bool HelperGetOsVersion(OsVersionInfo& version)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_injected)
        {
            version = g_version;
            return true;
        }
    }
    // Clears whatever the caller left in the record; when no version is found, it stays in this
    // reset state.
    version = OsVersionInfo();
    uint32_t major = 0, minor = 0;
    ConfigGetOsVersion(&major, &minor);
    if (major == 0)
        return false;
    version.major = major;
    version.minor = minor;
    utsname host{};
    // Each part is cut to 40 characters. A failing uname only leaves the text at its default, and
    // the call still succeeds.
    if (uname(&host) == 0)
        std::snprintf(version.servicePack, sizeof version.servicePack, "%.40s %.40s %.40s", host.sysname,
                      host.release, host.machine);
    return true;
}

void HelperSetOsVersion(const OsVersionInfo* version)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_injected = version != nullptr;
    if (version)
        g_version = *version;
}

bool HelperFormatWindowsName(const OsVersionInfo& v, char* buffer, size_t size)
{
    // The 64 bytes hold any name in full before the service pack: the longest numbered form,
    // "Microsoft Windows NT " with two ten-digit numbers and a dot, takes 42 characters.
    if (!buffer || size < 64)
        return false;
    const char* name = nullptr;
    if (v.platformId == kOsPlatformWin32s)
        name = "Microsoft Win32s";
    else if (v.platformId == kOsPlatformWindows && v.major == 4 && v.minor == 0)
        name = "Microsoft Windows 95";
    else if (v.platformId == kOsPlatformWindows && v.major == 4 && v.minor == 10)
        name = "Microsoft Windows 98";
    else if (v.platformId == kOsPlatformWindows && v.major == 4 && v.minor == 90)
        name = "Microsoft Windows Me";
    if (name)
        std::snprintf(buffer, size, "%s", name);
    else if (v.platformId == kOsPlatformNt && (name = NtName(v)) != nullptr)
        std::snprintf(buffer, size, "%s", name);
    else if (v.platformId == kOsPlatformNt)
        std::snprintf(buffer, size, "Microsoft Windows NT %u.%u", v.major, v.minor);
    else
        std::snprintf(buffer, size, "Microsoft Windows %u.%u", v.major, v.minor);
    // The service-pack text without trailing blanks, when any is left.
    size_t length = strnlen(v.servicePack, sizeof v.servicePack);
    while (length && v.servicePack[length - 1] == ' ')
        --length;
    if (length)
    {
        const size_t used = std::strlen(buffer);
        // The precision limits the copy to the trimmed length, so servicePack needs no terminator.
        // Text that doesn't fit is cut, and the result is still true.
        std::snprintf(buffer + used, size - used, " (%.*s)", int(length), v.servicePack);
    }
    return true;
}

bool HelperGetWindowsName(char* buffer, size_t size)
{
    OsVersionInfo version;
    return HelperGetOsVersion(version) && HelperFormatWindowsName(version, buffer, size);
}
