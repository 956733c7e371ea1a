// Stands in for the Windows certificate stores (crypt32): the system stores
// of the current user, of the machine and of another user (as
// "<SID>\<name>" under CERT_SYSTEM_STORE_USERS, SID "S-1-22-1-<uid>"), and
// memory stores.  A system store is the folder
// "<hive folder>/SystemCertificates/{CurrentUser|LocalMachine}/<NAME>" beside
// the registry hive of its scope (platform/Registry.h; UVN_REGISTRY moves
// it), the name in upper case, one "<SHA-1 in upper-case hex>.cer" file per
// certificate (its DER bytes) and, when it has properties, a ".prop" file
// beside it (records of a 32-bit little-endian property id, a 32-bit length
// and the value); a ".cer" without ".prop" is a certificate without
// properties.  Folders are 0700, files 0600, never reached through a link,
// replaced whole under the folder's lock (platform/OwnerFiles.h).  A
// system store opens only for the owner of its folder: the machine's for
// the machine's owner (root), another user's only for uid 0 and then read
// only.  Handles (stores and certificate contexts) are kept in a live set:
// a closed or invented one is refused, never followed.  Errors are set as
// the thread's last error.
#pragma once

#include "platform/WinCrypt.h"

#include <utility>
#include <vector>

// The current user's system store of that name (any case); the provider
// handle is ignored.
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY provider, const char* name);
// CERT_STORE_PROV_MEMORY: an empty store of this process.
// CERT_STORE_PROV_SYSTEM_A (a narrow name) or _W (a char16_t name) with
// CERT_SYSTEM_STORE_CURRENT_USER, _LOCAL_MACHINE or _USERS ("<SID>\<name>").
// CERT_STORE_OPEN_EXISTING_FLAG: ERROR_FILE_NOT_FOUND when the store's
// folder does not exist; CERT_STORE_READONLY_FLAG refuses changes.  A name
// of other than letters, digits, '_', '-', '.' and blanks (or ".", "..") is
// ERROR_INVALID_PARAMETER; a folder of another owner ERROR_ACCESS_DENIED.
HCERTSTORE CertOpenStore(const char* storeProvider, DWORD encoding, HCRYPTPROV_LEGACY provider, DWORD flags,
                         const void* parameter);
// Closes the handle.  Contexts of the store stay usable until freed; with
// CERT_CLOSE_STORE_FORCE_FLAG they are freed now; with
// CERT_CLOSE_STORE_CHECK_FLAG and contexts still open the result is false
// with CRYPT_E_PENDING_CLOSE (the store is closed all the same).
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// Adds a DER certificate (a SEQUENCE filling the bytes exactly, else
// CRYPT_E_ASN1_BADTAG).  An existing certificate: CERT_STORE_ADD_NEW gives
// CRYPT_E_EXISTS, CERT_STORE_ADD_USE_EXISTING keeps it and its properties,
// CERT_STORE_ADD_REPLACE_EXISTING and CERT_STORE_ADD_ALWAYS replace it and
// drop its properties.  context (may be null) receives the stored
// certificate, freed with CertFreeCertificateContext.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* context);
// The certificate after previous (null: the first) in the order of their
// hashes; previous is freed.  Null with CRYPT_E_NOT_FOUND after the last.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
// Enumeration as above with a filter: CERT_FIND_ANY; CERT_FIND_SHA1_HASH
// (a CRYPT_HASH_BLOB of 20 bytes); CERT_FIND_EXISTING (a context: the same
// encoding); CERT_FIND_SUBJECT_NAME, CERT_FIND_ISSUER_NAME (a
// CERT_NAME_BLOB: the encoded name, byte for byte); CERT_FIND_ISSUER_OF (a
// context: certificates whose subject is its issuer).
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                          const void* findParameter, PCCERT_CONTEXT previous);
// One more reference of the context (freed once per reference); null for a
// handle that is not live.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
// Removes the certificate and its properties from its store and frees the
// context (also when the removal fails).
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);
// CERT_KEY_PROV_INFO_PROP_ID with a CRYPT_KEY_PROV_INFO (provider
// parameters are not kept), CERT_FRIENDLY_NAME_PROP_ID,
// CERT_DESCRIPTION_PROP_ID and CERT_ENHKEY_USAGE_PROP_ID with a
// CRYPT_DATA_BLOB; null data removes the property.  Other ids (the SHA-1
// hash is read only): ERROR_INVALID_PARAMETER.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, DWORD flags,
                                       const void* data);
// The property as CertSetCertificateContextProperty took it: a
// CRYPT_KEY_PROV_INFO whose texts follow it in the caller's buffer, or the
// blob's bytes; CERT_SHA1_HASH_PROP_ID gives the 20 bytes of the hash.
// Size rules: null data asks for the size, a smaller buffer gives
// ERROR_MORE_DATA.  CRYPT_E_NOT_FOUND when the certificate has no such
// property (a damaged property file keeps the records before the damage).
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, void* data, DWORD* length);
// Sets CERT_ENHKEY_USAGE_PROP_ID to the DER SEQUENCE OF the purpose OIDs
// (an empty list: an empty SEQUENCE, valid for no purpose); null usage
// removes the property.  A malformed OID text: ERROR_INVALID_PARAMETER.
BOOL CertSetEnhancedKeyUsage(PCCERT_CONTEXT context, const CERT_ENHKEY_USAGE* usage);

// The encoded serial number (the INTEGER's content), issuer and subject
// names (whole SEQUENCEs) of a DER certificate; false when it does not
// hold them.  The fields point into der.
struct CertNameFields
{
    const BYTE* serial;
    size_t serialLength;
    const BYTE* issuer;
    size_t issuerLength;
    const BYTE* subject;
    size_t subjectLength;
};
bool CertReadNameFields(const BYTE* der, size_t length, CertNameFields& fields);

// The whole records of a ".prop" file (property id and value) in their
// order; a record that runs past the end and what follows are dropped.
std::vector<std::pair<DWORD, std::vector<BYTE>>> CertParsePropertyFile(const BYTE* bytes, size_t length);
