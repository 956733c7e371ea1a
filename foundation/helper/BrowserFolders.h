// Install folders of the browsers whose version the information trace
// reports: the Netscape family (Navigator, Netscape, Netscape Browser,
// Mozilla, Firefox, Firefox ESR, Thunderbird), found through their
// registration below HKEY_LOCAL_MACHINE, and Chrome, found through its
// updater's registration.
#pragma once

#include <cstddef>

// Browser indexes of NetscapeGetInstallDirectory.
enum NetscapeBrowser
{
    kNetscapeNavigator = 0,
    kNetscape = 1,
    kNetscapeBrowser = 2,
    kMozilla = 3,
    kFirefox = 4,
    kFirefoxEsr = 5,
    kThunderbird = 6,
    kNetscapeBrowserCount = 7
};

// The browser's key below HKEY_LOCAL_MACHINE ("SOFTWARE\Mozilla\Mozilla
// Firefox", ...); null for an index out of range.
const char* NetscapeBrowserKey(int browser);

// The install folder of the browser, with a trailing "/": the key's value
// "CurrentVersion" (" ESR" removed for Firefox ESR) names the subkey whose
// "Main" key holds "PathToExe" and "Install Directory".  Only when
// "PathToExe" is a 64-bit program.  True when the folder fits size.
bool NetscapeGetInstallDirectory(int browser, char* folder, size_t size);

// The Chrome folder (per user below HKEY_CURRENT_USER, else below
// HKEY_LOCAL_MACHINE): the first "UninstallString" below the subkeys of
// "SOFTWARE\Google\Update\ClientState" that holds an "Installer" folder,
// cut after the folder above it (whose name is the browser's version), with
// its separator.  False when the calling program is a 64-bit program or
// nothing fits.
bool NetscapeGetChromeDirectory(bool perUser, char* folder, size_t size);
