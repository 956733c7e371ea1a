/*
 * Turns the "CSP" section of the configuration into one process-wide record and answers questions
 * about providers, issuers and key specs. The record is filled inside HelperCSPGetSettings on its
 * first call and is only read afterwards, so the functions that go through it take no lock of
 * their own. HelperCSPReadSettings does the filling from an already open configuration and can be
 * used without the shared record. The provider functions work on the machine's registry instead,
 * and the naming and key spec functions depend on their arguments alone.
 */
#include "csp/CspSettings.h"

#include "der/x509/CertificateQueries.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/SystemInfo.h"
#include "platform/CryptoApi.h"
#include "platform/Registry.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

constexpr char kSection[] = "CSP";
// Ends with the separator because the provider name is appended to it directly.
constexpr char kProviderKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
constexpr char kBaseProvider[] = "Microsoft Base Smart Card Crypto Provider";

// Static storage starts as zeros, which is what callers see when the configuration does not open:
// enabled is false and the texts are empty, and the fallbacks of HelperCSPReadSettings are not
// applied.
CspSettings g_settings;
bool g_configured = false; // the configuration opened at the load
std::once_flag g_loaded;

// A text that does not fit with its terminator is dropped whole, not cut, and the buffer keeps
// what it held. Callers therefore clear the buffer first: 255 characters fit into 256 bytes, 256
// characters leave it unchanged.
void CopyText(const std::string& text, char* buffer, size_t size)
{
    if (text.size() < size)
        std::memcpy(buffer, text.c_str(), text.size() + 1);
}

bool ReadBool(CConfig& config, const char* key, bool fallback)
{
    bool value = fallback;
    return config.GetBool(kSection, key, &value) == CKR_OK ? value : fallback;
}

uint64_t ReadNumber(CConfig& config, const char* section, const char* key, uint64_t fallback)
{
    uint64_t value = fallback;
    return config.GetUInt(section, key, &value) == CKR_OK ? value : fallback;
}

// The value of a key, or fallback when the key is absent.
std::string ReadText(CConfig& config, const char* key, const char* fallback, size_t room = 256)
{
    std::string value(room, '\0');
    if (config.GetString(kSection, key, value.data(), value.size(), true) != CKR_OK)
        return fallback;
    // Cuts the string at the terminator; otherwise it would keep its full room of zero bytes, and
    // empty() and size() would be wrong.
    value.resize(std::strlen(value.c_str()));
    return value;
}

// The number of the first entry of a program list that names the calling
// program, or fallback.
uint64_t ProgramListNumber(CConfig& config, const char* key, uint64_t fallback)
{
    std::string list(260, '\0');
    if (config.GetString(kSection, key, list.data(), list.size(), true) != CKR_OK)
        return fallback;
    uint32_t number = 0;
    return HelperMatchApplication(nullptr, list.c_str(), &number) ? number : fallback;
}

// Fetches one raw value of the provider's key; type and value have a meaning only when it returns
// true. The bytes are taken as stored, so a text may carry its terminator inside value, and
// callers read it through c_str().
bool ReadMachineValue(const char* providerName, const char* name, uint32_t& type, std::string& value)
{
    if (!providerName || !*providerName)
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kProviderKey) + providerName).c_str(), 0, KEY_READ,
                      &key) != 0)
        return false;
    uint8_t data[260] = {};
    // One byte less than the array, so the data is followed by a zero even when it fills the whole
    // size offered.
    uint32_t size = sizeof data - 1;
    const bool read = RegQueryValueExA(key, name, nullptr, &type, data, &size) == 0;
    RegCloseKey(key);
    if (read)
        value.assign(reinterpret_cast<const char*>(data), size);
    return read;
}

} // namespace

// Enable is tested first and can only refuse: absent, empty or "1" goes on, "0" refuses, and other
// text is a program list that must name the caller. Disable then has the last word, so a program
// named in both lists is switched off.
bool HelperCSPIsEnabled(CConfig& config)
{
    std::string enable = ReadText(config, "Enable", "", 260);
    if (!enable.empty() && enable != "1")
    {
        if (enable == "0" || !HelperMatchProcessList(nullptr, enable.c_str()))
            return false;
    }
    char disable[260] = "";
    if (config.GetString(kSection, "Disable", disable, sizeof disable, true) != CKR_OK)
        return true;
    if (!disable[0] || std::strcmp(disable, "0") == 0)
        return true;
    if (std::strcmp(disable, "1") == 0)
        return false;
    return !HelperMatchProcessList(nullptr, disable);
}

void HelperCSPDefaultProviderName(char* buffer, size_t size)
{
    const std::string library = std::string(HelperProductPrefix()) + "csp.so";
    CopyText(HelperHasComponentFile(library.c_str()) ? std::string(HelperProductName()) + " - CSP"
                                                     : std::string(kBaseProvider),
             buffer, size);
}

void HelperCSPReadSettings(CConfig& config, CspSettings& settings)
{
    // Clearing first matters because CopyText leaves its target alone when a text is too long;
    // that field is then empty and holds nothing from an earlier reading.
    settings = CspSettings{};
    settings.enabled = HelperCSPIsEnabled(config);
    settings.verifyCertificate = ReadBool(config, "VerifyCertificate", false);
    settings.installCaCertificates = ReadBool(config, "InstallCaCert", true);
    settings.simpleKeySpec = ReadBool(config, "UseSimpleKeySpec", false);
    // Only zero or non-zero counts here, while CertificateStoreMode below keeps the number itself.
    settings.requireWritePublicKey = ProgramListNumber(config, "RequireWritePublicKey", 0) != 0;
    settings.overwriteCertificates = ReadBool(config, "OverwriteCertificate", true);
    settings.keepCertificates = ReadBool(config, "KeepCertificates", false);
    settings.restrictNonRepudiation = ReadBool(config, "DisableNonRep", true);
    settings.publishMachineStore = ReadBool(config, "PublishMachineStore", false);
    settings.storeContainerName = ReadBool(config, "StoreContainerName", true);
    settings.noInternalContainerName = ReadBool(config, "NoInternalContainerName", false);
    settings.uniqueContainerNameMode = ReadNumber(config, kSection, "UniqueContainerName", 0);
    settings.certificateStoreMode = ProgramListNumber(config, "CertificateStoreMode", 0);
    settings.taskbarAccessMode = ReadNumber(config, "General", "TaskbarAccessMode", 3);
    char fallback[256] = "";
    // The default name is worked out before "Name" is read, since it serves as that setting's
    // fallback.
    HelperCSPDefaultProviderName(fallback, sizeof fallback);
    CopyText(ReadText(config, "Name", fallback), settings.providerName, sizeof settings.providerName);
    CopyText(ReadText(config, "ListExtra", ""), settings.extraProviderNames,
             sizeof settings.extraProviderNames);
    CopyText(ReadText(config, "FriendlyName", kCertificateFriendlyNameTemplate),
             settings.friendlyNameTemplate, sizeof settings.friendlyNameTemplate);
    CopyText(ReadText(config, "AllowedDuplicateUsage", ""), settings.allowedDuplicateUsage,
             sizeof settings.allowedDuplicateUsage);
    CopyText(ReadText(config, "AcceptIssuers", ""), settings.acceptedIssuers,
             sizeof settings.acceptedIssuers);
    CopyText(ReadText(config, "DenyIssuers", ""), settings.deniedIssuers, sizeof settings.deniedIssuers);
}

const CspSettings& HelperCSPGetSettings()
{
    // The first caller reads; every other waits for it, so no thread sees a
    // half-filled record.
    std::call_once(g_loaded,
                   []
                   {
                       CConfig config;
                       if (config.OpenGlobal(1) == CKR_OK)
                       {
                           HelperCSPReadSettings(config, g_settings);
                           config.Close(true);
                           g_configured = true;
                       }
                       g_settings.loaded = true;
                   });
    return g_settings;
}

bool HelperCSPGetProviderName(char* buffer, size_t size)
{
    const CspSettings& settings = HelperCSPGetSettings();
    const size_t length = std::strlen(settings.providerName);
    // The length must stay below size to leave room for the terminator; on failure the buffer is
    // not touched.
    if (!buffer || length == 0 || length >= size)
        return false;
    std::memcpy(buffer, settings.providerName, length + 1);
    return true;
}

bool HelperCSPIsProviderInstalled(const char* providerName)
{
    uint32_t type = 0;
    std::string value;
    if (!ReadMachineValue(providerName, "Image Path", type, value) ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    char path[260] = "";
    // Copies at most 259 characters into the zeroed array, so the path stays terminated, with room
    // to expand it in place.
    std::strncpy(path, value.c_str(), sizeof path - 1);
    StrExpandEnvironment(path, sizeof path);
    if (!path[0])
        return false;
    struct stat info;
    // A bare library name passes without a look at the disk; only a path with '/' must exist.
    return !std::strchr(path, '/') || stat(path, &info) == 0;
}

DWORD HelperCSPGetProviderType(const char* providerName)
{
    uint32_t type = 0;
    std::string value;
    if (!ReadMachineValue(providerName, "Type", type, value) || type != REG_DWORD || value.size() != 4)
        return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    // The value is stored with its lowest byte first, so the bytes 18 00 00 00 (hex) give 24
    // whatever the byte order of the machine.
    return DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
}

bool HelperCSPRegisterProvider(const char* providerName, const char* imagePath, DWORD type)
{
    if (!providerName || !*providerName || !imagePath)
        return false;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kProviderKey) + providerName).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return false;
    // The same byte order that HelperCSPGetProviderType reads back.
    const uint8_t typeBytes[4] = {uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16),
                                  uint8_t(type >> 24)};
    // The text is written with its terminator, and "Type" is written only once "Image Path" has
    // succeeded. The key is closed in either case.
    const bool set = RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const uint8_t*>(imagePath),
                                    uint32_t(std::strlen(imagePath) + 1)) == 0 &&
                     RegSetValueExA(key, "Type", 0, REG_DWORD, typeBytes, sizeof typeBytes) == 0;
    RegCloseKey(key);
    return set;
}

// With the provider disabled, or without a configuration, no issuer is accepted and the
// certificate is not examined.
bool HelperCSPIsIssuerAccepted(const uint8_t* der, uint64_t length)
{
    const CspSettings& settings = HelperCSPGetSettings();
    return settings.enabled &&
           CertificateIsAccepted(der, length, settings.deniedIssuers, settings.acceptedIssuers);
}

const char* HelperCSPAlgorithmName(uint32_t value)
{
    // One buffer per thread: a caller's text is not overwritten by another
    // thread's call.
    thread_local char unknown[16];
    return CryptAlgorithmName(value, unknown, sizeof unknown);
}

const char* HelperCSPAlgorithmShortName(uint32_t value)
{
    const char* name = HelperCSPAlgorithmName(value);
    for (const char* prefix : {"CALG_", "AT_"})
    {
        const size_t length = std::strlen(prefix);
        // The result points into the same text, so it lives no longer than the full name. A name
        // that is nothing but the prefix is returned whole, never as an empty text.
        if (std::strncmp(name, prefix, length) == 0 && std::strlen(name) > length)
            return name + length;
    }
    return name;
}

DWORD HelperCSPKeySpecFromCertificate(const uint8_t* der, uint64_t length)
{
    uint64_t keyType = 0, keyBits = 0;
    if (CertificateIsCa(der, length) || !CertificateGetKeyInfo(der, length, &keyType, &keyBits))
        return 0;
    // For this key type the size plays no part: the non-repudiation usage gives 2 (signature), its
    // absence 1 (key exchange).
    if (keyType == 0)
        return CertificateHasKeyUsage(der, length, kKeyUsageNonRepudiation) ? 2 : 1;
    if (keyType != 3)
        return 0;
    // Three curve sizes follow each base, so 3 to 5 are the signing specs and 6 to 8 those for key
    // agreement. A 384-bit key with the key agreement usage gives 6 + 1 = 7.
    const DWORD base = CertificateHasKeyUsage(der, length, kKeyUsageKeyAgreement) ? 6 : 3;
    switch (keyBits)
    {
    case 256:
        return base;
    case 384:
        return base + 1;
    case 521:
        return base + 2;
    default:
        return 0;
    }
}

// Yields the same numbering as HelperCSPKeySpecFromCertificate, but the algorithm decides between
// signing and key agreement instead of the key usage. CALG_ECDH with 521 bits gives 6 + 2 = 8; for
// the RSA algorithms keyBits is ignored.
DWORD HelperCSPKeySpecFromAlgorithm(ALG_ID algorithm, uint64_t keyBits)
{
    if (algorithm == CALG_RSA_KEYX)
        return 1;
    if (algorithm == CALG_RSA_SIGN)
        return 2;
    if (algorithm != CALG_ECDSA && algorithm != CALG_ECDH)
        return 0;
    const DWORD base = algorithm == CALG_ECDSA ? 3 : 6;
    return keyBits == 256 ? base : keyBits == 384 ? base + 1 : keyBits == 521 ? base + 2 : 0;
}
