// The encrypted-drive part of the engine: it drives the encrypted-drive
// component, a library of its own (the product prefix followed by
// "xcrypt.so") that is loaded only when the global configuration has a
// [Crypt] section.  The component hands over a table of nine entry points
// ("CryptExport"); pages set the drive's properties ("Password", "Path",
// "Name", "KeyId", "Drive", "Size", "Quick", "Certificate"), read
// "CryptName", "CryptVersion" and "CryptAvailableDrives", enumerate the
// configured drives ("Crypt") and invoke the methods beginning with
// "Crypt".
//
// The component is loaded by its full path, beside the main library or in
// the install folder (HelperLoadComponent), never through the loader's
// search path.  A container is formatted by the companion program (the
// product prefix followed by "xcmt", in the install folder), started
// without a shell; the password reaches it on its standard input only, and
// the command line says so ("-passwordinput stdin").
//
// Every entry comes from the engine under its lock; the component's entries
// run on the calling thread.  None of the members is virtual (the engine
// calls them by their qualified names).  Trace lines use the component word
// "PlgCrypt".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The component's table, filled by its export "CryptExport" (0 = success).
// Results are the component's codes, passed back as Invoke results.  The
// window arguments are reserved and always null.
extern "C"
{
    struct PlgCryptTable
    {
        // Name (room of size bytes) and version; non-zero on success.
        int32_t (*information)(char* name, uint32_t size, uint32_t* version);
        void (*release)();
        int32_t (*format)(int32_t drive, const char* name, const char* path, const char* password,
                          uint32_t size, const char* keyIds, int32_t quick, void* reserved);
        // add 1 adds the drive to the component's configuration, 0 deletes it.
        int32_t (*configure)(int32_t add, int32_t drive, const char* name, const char* path);
        int32_t (*mount)(void* window, int32_t drive, const char* path, const char* name, void* reserved);
        int32_t (*mountAll)(void* window);
        int32_t (*unmount)(int32_t drive, int32_t force);
        int32_t (*unmountAll)(int32_t force);
        // Non-zero when the container is mounted, its drive (0 = A) in *drive.
        int32_t (*driveStatus)(const char* path, int32_t* drive);
    };
    typedef int32_t (*PlgCryptExportFunction)(PlgCryptTable* table);
}

// Most certificates a "Certificate" value names, and the longest key-id
// list it builds.
constexpr size_t kPlgCryptMaxCertificates = 64;
constexpr size_t kPlgCryptMaxKeyIds = 65536;
// Characters of a password CryptFormat makes when none is set.
constexpr size_t kPlgCryptPasswordLength = 64;

class CPlgCrypt
{
public:
    CPlgCrypt();
    virtual ~CPlgCrypt();

    CPlgCrypt(const CPlgCrypt&) = delete;
    CPlgCrypt& operator=(const CPlgCrypt&) = delete;

    // Loads the component once per engine, when the global configuration
    // has [Crypt]; true while it is loaded.
    bool LoadComponent();
    // The drive's properties (names ignoring ASCII letter case); others
    // change nothing.
    void SetProperty(const char* name, const char* value);
    // "CryptName", "CryptVersion", "CryptAvailableDrives"; false for other
    // names.
    bool GetProperty(const char* name, std::string& text);
    // The configured drive of [Crypt] index + 1 (index below 100), its
    // first letter upper case while the component reports the container
    // mounted (on the drive it names), else lower case; false when there is
    // no entry or no component.
    bool GetDriveEntry(int index, std::string& entry);
    // A "Crypt..." method: the component's result, 6 without a component,
    // without the entry or for a name no one knows.
    int Command(const char* method);
    // Formats the container: a password made when none is set, then the
    // companion program (or, on a system older than Windows 6.0, the
    // component's own format entry).
    int Format();
    // The letters of the drives mounted on the configured containers, as a
    // bit mask (bit 0 = A).
    uint32_t MountedDrives();

    // Back to the defaults: password (wiped), path, name and key ids freed,
    // drive and size 0, quick on.  The component stays loaded.
    void Clear();

    // ---- What tests and the other parts read -------------------------------------

    const std::string& CryptPassword() const { return m_cryptPassword; }
    const std::string& KeyIds() const { return m_keyIds; }
    int32_t Drive() const { return m_drive; }
    uint32_t Size() const { return m_size; }
    bool Quick() const { return m_quick; }

protected:
    // Rebuilds the key ids from the Base64 certificates after the last ';'.
    void SetCertificates(const char* value);
    // The companion's run; 6 when it is missing, cannot start or the
    // container is not there afterwards.
    int FormatWithCompanion();
    void UnloadComponent();

    bool m_loadAttempted = false;
    void* m_module = nullptr;
    PlgCryptTable m_table{};
    std::string m_componentName;
    std::string m_componentVersion;
    std::string m_availableDrives;
    int32_t m_drive = 0;
    uint32_t m_size = 0;
    std::string m_cryptPassword;
    std::string m_path;
    std::string m_name;
    std::string m_keyIds;
    bool m_quick = true;
};
