// Stand-in for the Windows shell's special folders (SHGetFolderPath with CSIDL
// numbers, SHGetKnownFolderPath with known-folder ids): each folder the
// system asks for is mapped to its XDG or file-system-hierarchy counterpart,
// and each can be set by its own environment variable, so that tests decide
// where files go.
//
// Order for a folder: its UVN_FOLDER_... variable when set and not empty;
// then, for the per-user folders, the XDG variable when it holds an absolute
// path; then the default below the home folder ($HOME, else the password
// database); fixed system folders have a fixed default.  Paths are returned
// without a trailing "/" (the root "/" stays as it is); nothing is created.
//
//   CSIDL 2  Programs          UVN_FOLDER_PROGRAMS           $XDG_DATA_HOME/applications,
//   ~/.local/share/applications CSIDL 23 CommonPrograms    UVN_FOLDER_COMMON_PROGRAMS /usr/share/applications
//   CSIDL 26 AppData           UVN_FOLDER_APPDATA            $XDG_CONFIG_HOME, ~/.config
//   CSIDL 36 Windows           UVN_FOLDER_WINDOWS            /
//   CSIDL 37 System            UVN_FOLDER_SYSTEM             /usr/lib/<multiarch triplet> when it exists,
//   else /usr/lib CSIDL 38 ProgramFiles      UVN_FOLDER_PROGRAM_FILES      /opt InternetCache
//   UVN_FOLDER_INTERNET_CACHE     $XDG_CACHE_HOME, ~/.cache LocalAppDataLow UVN_FOLDER_LOCAL_APPDATA_LOW
//   $XDG_STATE_HOME, ~/.local/state
#pragma once

#include <cstdint>
#include <string>

constexpr int CSIDL_PROGRAMS = 2;
constexpr int CSIDL_COMMON_PROGRAMS = 23;
constexpr int CSIDL_APPDATA = 26;
constexpr int CSIDL_WINDOWS = 36;
constexpr int CSIDL_SYSTEM = 37;
constexpr int CSIDL_PROGRAM_FILES = 38;

// A known-folder id, laid out as a GUID.
struct KnownFolderId
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];

    bool operator==(const KnownFolderId& other) const = default;
};

// {352481E8-33BE-4251-BA85-6007CAEDCF9D}
inline constexpr KnownFolderId FOLDERID_InternetCache = {
    0x352481E8, 0x33BE, 0x4251, {0xBA, 0x85, 0x60, 0x07, 0xCA, 0xED, 0xCF, 0x9D}};
// {A520A1A4-1780-4FF6-BD18-167343C5AF16}
inline constexpr KnownFolderId FOLDERID_LocalAppDataLow = {
    0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};

// The folder of a CSIDL number; false for a number without a mapping or when
// the home folder is unknown.
bool KnownFolderPath(int csidl, std::string& path);
// The folder of a known-folder id; false as above.
bool KnownFolderPath(const KnownFolderId& id, std::string& path);
