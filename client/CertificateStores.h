// The user's certificate stores as the certificate lists and searches see
// them.  The store helpers live above this layer (csp/CertificateStoreAccess.h),
// so they are handed down: that layer installs its functions with
// CertificateSetStoreAccess when the main library is loaded (programs that
// link it call CspInstallStoreAccess).  Until one does, every store is
// empty: the lists collect only token certificates and the searches find
// nothing in a store.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

class CCertificate;

struct CertificateStoreAccess
{
    // The store's certificates that pass the key-usage mask (255 = any) and
    // the two filter texts, as new records in out (at most capacity); the
    // count.
    size_t (*collect)(const char* store, uint8_t keyUsageMask, const char* filter, const char* secondFilter,
                      CCertificate** out, size_t capacity);
    // The first certificate of the store whose subject key identifier ends
    // with the key identifier, as a new record; null when none.
    CCertificate* (*findByKeyId)(const char* store, const uint8_t* keyId, uint64_t keyIdLength);
    // The certificate of the store with this issuer and serial number, as a
    // new record; null when none.
    CCertificate* (*findByIssuerSerial)(const char* store, const uint8_t* issuer, uint64_t issuerLength,
                                        const uint8_t* serial, uint64_t serialLength);
    // The issuers of the certificate found in the stores, up to a
    // self-signed one, as new records in out (at most capacity); the count.
    size_t (*issuerChain)(CCertificate* certificate, uint32_t flags, CCertificate** out, size_t capacity);
};

// Installs the store functions (null: no stores again); a missing function
// finds nothing.
void CertificateSetStoreAccess(const CertificateStoreAccess* access);
// The functions installed now (never null; empty ones when none is).
const CertificateStoreAccess& CertificateStores();
