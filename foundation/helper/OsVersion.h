// The Windows version the system's version checks see.  On Linux this is the
// newest Windows branch (NT 10.0 workstation, a Windows 11 build) unless a
// test injects another; the "service pack" text carries the real kernel
// (uname system name, release and machine), so traces name the actual host.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kOsPlatformWin32s = 0;
constexpr uint32_t kOsPlatformWindows = 1; // Windows 95/98/Me
constexpr uint32_t kOsPlatformNt = 2;
constexpr uint8_t kOsWorkstation = 1; // product type

struct OsVersionInfo
{
    uint32_t platformId = kOsPlatformNt;
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 26100;
    uint8_t productType = kOsWorkstation;
    char servicePack[128] = "";
};

// The version in force; false when it cannot be read (the configuration's
// OS version setting has major number 0 and nothing is injected).
bool HelperGetOsVersion(OsVersionInfo& version);
// Injects a version (tests); null returns to the built-in answer.
void HelperSetOsVersion(const OsVersionInfo* version);

// The display name of a version, e.g. "Microsoft Windows 11 (Linux 6.1.0 x86_64)";
// false when the buffer is smaller than 64 bytes.
bool HelperFormatWindowsName(const OsVersionInfo& version, char* buffer, size_t size);
// The same for the version in force.
bool HelperGetWindowsName(char* buffer, size_t size);
