// The process-wide settings of the certificate mover, the store helpers and
// the providers (section "CSP" of the configuration), the rule that switches
// the provider on or off for the calling program, and the small naming
// helpers of the provider layer: the configured provider name, whether a
// provider is registered and of which type, printable names of key specs
// and algorithm identifiers, and the key spec of a certificate or an
// algorithm.  (The console token tool's label and id texts are
// client/CertificateMoverTexts.h.)
#pragma once

#include "platform/WinCrypt.h"

#include <cstddef>
#include <cstdint>

class CConfig;

struct CspSettings
{
    bool loaded;
    bool enabled;
    bool verifyCertificate;
    bool installCaCertificates;
    bool simpleKeySpec;
    bool requireWritePublicKey;
    bool overwriteCertificates;
    bool keepCertificates;
    bool restrictNonRepudiation;
    bool publishMachineStore;
    bool storeContainerName;
    bool noInternalContainerName;
    uint64_t uniqueContainerNameMode;
    uint64_t certificateStoreMode;
    uint64_t taskbarAccessMode;
    char providerName[256];
    char extraProviderNames[256];
    char friendlyNameTemplate[256];
    char allowedDuplicateUsage[256];
    char acceptedIssuers[256];
    char deniedIssuers[256];
};

// The record, read once per process from the global configuration (on the
// first call, by one thread; the others wait).  Without a configuration
// the record stays all zero but loaded.
const CspSettings& HelperCSPGetSettings();
// The same reading of an open configuration into a record (the test seam of
// HelperCSPGetSettings).
void HelperCSPReadSettings(CConfig& config, CspSettings& settings);
// The Enable / Disable rule for the calling program.
bool HelperCSPIsEnabled(CConfig& config);

// The provider name (the "Name" setting) when shorter than the buffer; true
// when not empty.
bool HelperCSPGetProviderName(char* buffer, size_t size);
// The default provider name: the product name + " - CSP" when the provider
// library is installed, else the name of the base smart-card provider.
void HelperCSPDefaultProviderName(char* buffer, size_t size);
// HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name>: a non-empty
// "Image Path" (environment references expanded) that holds no '/' or names
// an existing file.
bool HelperCSPIsProviderInstalled(const char* providerName);
// The "Type" of the same key, 0 when absent.
DWORD HelperCSPGetProviderType(const char* providerName);
// Registers a provider there ("Image Path" and "Type"); false when the
// machine's registry cannot be written.
bool HelperCSPRegisterProvider(const char* providerName, const char* imagePath, DWORD type);
// CertificateIsAccepted with the DenyIssuers and AcceptIssuers settings.
bool HelperCSPIsIssuerAccepted(const uint8_t* der, uint64_t length);

// The name of a key spec or algorithm identifier; an unknown value is
// written as "0x%.4X" into a buffer of the calling thread, valid until its
// next call.
const char* HelperCSPAlgorithmName(uint32_t value);
// The same without a leading "CALG_" or "AT_".
const char* HelperCSPAlgorithmShortName(uint32_t value);
// The key spec of a certificate (0 for a CA or an unknown key).
DWORD HelperCSPKeySpecFromCertificate(const uint8_t* der, uint64_t length);
// The key spec of an algorithm and key size (0 when none fits).
DWORD HelperCSPKeySpecFromAlgorithm(ALG_ID algorithm, uint64_t keyBits);
