// Stands in for the Windows certificate-store calls the system makes on the
// current user's "MY" store: open, add an encoded certificate, enumerate,
// find, delete, and the key-provider, friendly-name and description
// properties.  The store is the folder
// "<hive folder>/SystemCertificates/CurrentUser/MY" beside the user's
// registry hive (platform/Registry.h; UVN_REGISTRY moves it), one
// "<SHA-1 in upper-case hex>.cer" file per certificate (its DER bytes) and,
// when it has properties, a ".prop" file beside it (records of a 32-bit
// little-endian property id, a 32-bit length and the value).  Folders are
// owner-only, files are replaced whole under the folder's lock
// (platform/OwnerFiles.h).  The machine's and other users' stores are not
// kept here.  Errors are set as the thread's last error.
#pragma once

#include "platform/WinCrypt.h"

// Only "MY" (case-insensitive); ERROR_FILE_NOT_FOUND for other names.  The
// provider handle is ignored.
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY provider, const char* name);
// CERT_STORE_PROV_SYSTEM_A with CERT_SYSTEM_STORE_CURRENT_USER and "MY" as
// above; the local machine's store gives ERROR_NOT_SUPPORTED.
HCERTSTORE CertOpenStore(const char* storeProvider, DWORD encoding, HCRYPTPROV_LEGACY provider, DWORD flags,
                         const void* parameter);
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
// CERT_FIND_ANY, or CERT_FIND_SHA1_HASH with a CRYPT_HASH_BLOB of 20 bytes;
// enumeration as above.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                          const void* findParameter, PCCERT_CONTEXT previous);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
// Removes the certificate and its properties from its store and frees the
// context (also when the removal fails).
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);
// CERT_KEY_PROV_INFO_PROP_ID with a CRYPT_KEY_PROV_INFO (provider
// parameters are not kept), CERT_FRIENDLY_NAME_PROP_ID and
// CERT_DESCRIPTION_PROP_ID with a CRYPT_DATA_BLOB; null data removes the
// property.  Other ids: E_INVALIDARG-like ERROR_INVALID_PARAMETER.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, DWORD flags,
                                       const void* data);
// The property as CertSetCertificateContextProperty took it: a
// CRYPT_KEY_PROV_INFO whose texts follow it in the caller's buffer, or the
// blob's bytes.  Size rules:
// null data asks for the size, a smaller buffer gives ERROR_MORE_DATA.
// CRYPT_E_NOT_FOUND when the certificate has no such property.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propertyId, void* data, DWORD* length);
