// The functions around the certificate stores that the providers, the
// certificate mover, the certificate layer and the agent share: which store
// is "the user's" (also for a process running as the administrator on
// behalf of the session's user), comparing and finding certificates,
// gathering the issuer chain, the key-provider information and the usage
// restriction of a stored certificate, the provider list and the friendly
// name.  CspInstallStoreAccess hands the finders down to the certificate
// layer (client/CertificateStores.h).
#pragma once

#include "platform/WinCrypt.h"

#include <cstddef>
#include <cstdint>

// The user's system store of that name: the caller's own, or, when the
// process runs as the administrator (uid 0), the session user's
// ("<SID>\<name>" under CERT_SYSTEM_STORE_USERS, existing stores only);
// null when none opens (never the administrator's own store).
HCERTSTORE HelperCSPOpenStore(const char* name);
// The user's store; for "MY" (any case) and a machine out argument also the
// machine's "MY" (null when it does not open).  For other names *machine is
// left as it is.
HCERTSTORE HelperCSPOpenStores(const char* name, HCERTSTORE* machine);
bool HelperCSPSameCertificate(PCCERT_CONTEXT one, PCCERT_CONTEXT other);
bool HelperCSPStoreContains(HCERTSTORE store, PCCERT_CONTEXT context);
bool HelperCSPRootContains(PCCERT_CONTEXT context);
// The first certificate of the user's store (null name: "MY") that the
// selector names (CertificateMatchSlotOrId), or without a selector whose
// subject key identifier ends with the key id; the caller frees it.
PCCERT_CONTEXT HelperCSPFindCertificate(const char* storeName, const char* selector, const uint8_t* keyId,
                                        uint64_t keyIdLength);
// The certificate of the user's "MY" store with this issuer name encoding
// and serial number (its INTEGER content, or the whole INTEGER element).
PCCERT_CONTEXT HelperCSPFindCertificateByIssuerSerial(const uint8_t* issuer, uint64_t issuerLength,
                                                      const uint8_t* serial, uint64_t serialLength);
// Puts new references of the store's certificates that pass the filters
// into the array (no encoding twice, at most capacity); the count in use.
size_t HelperCSPCollectCertificates(HCERTSTORE store, const char* providerName, PCCERT_CONTEXT* array,
                                    size_t capacity, uint8_t keyUsageMask, const char* nameRule,
                                    const char* subjectRule);
// Appends the issuers of array[0] found in the user's "CA" store (and with
// root the self-signed one of "ROOT"); *count in: the capacity, out: the
// entries in use.  True when an issuer was added.
bool HelperCSPGetIssuerChain(PCCERT_CONTEXT* array, size_t* count, bool root);

bool HelperCSPGetKeyProvInfoW(PCCERT_CONTEXT context, WCHAR* provider, size_t providerSize, WCHAR* container,
                              size_t containerSize, DWORD* keySpec);
bool HelperCSPGetKeyProvInfo(PCCERT_CONTEXT context, char* provider, size_t providerSize, char* container,
                             size_t containerSize, DWORD* keySpec);
bool HelperCSPSetKeyProvInfo(PCCERT_CONTEXT context, const WCHAR* provider, const WCHAR* container,
                             DWORD keySpec, const WCHAR* friendlyName);
bool HelperCSPCopyKeyProvInfo(PCCERT_CONTEXT source, PCCERT_CONTEXT target);
// Restricts the stored certificate's purposes to the ';'-separated OIDs.
bool HelperCSPRestrictUsage(PCCERT_CONTEXT context, const char* list);
// The fields of a ';'-separated text (each at most 31 characters, the walk
// ends at the first empty field) as heap texts: free each with free(), the
// array with free().
bool HelperCSPSplitList(const char* text, char*** fields, size_t* count);
// Name ";" ListExtra of the settings when shorter than 256; buffer of 256.
bool HelperCSPGetProviderList(char* buffer);
// The certificate named with the FriendlyName template; buffer of 256.
bool HelperCSPFormatFriendlyName(PCCERT_CONTEXT context, char* buffer);

// The source of the session user's name for a process running as the
// administrator (default: the user of the process's login session, else the
// owner of the desktop session) and the test of
// running as the administrator (default: effective uid 0); null restores.
typedef bool (*CspSessionUserFunction)(char* buffer, size_t size);
typedef bool (*CspIsSystemFunction)();
void HelperCSPSetIdentity(CspIsSystemFunction isSystem, CspSessionUserFunction sessionUser);

// Installs the store finders into the certificate layer.
void CspInstallStoreAccess();
