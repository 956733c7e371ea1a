// Lists of certificate records gathered from the tokens and the user's
// certificate stores without duplicates, issuer chains, and the searches
// for a certificate by selector, key identifier or issuer and serial
// number.
//
// A list is a caller-owned array of CCertificate pointers with a capacity:
// a null entry is free, entries are filled from the front and the first
// null entry ends the list.  The list owns its records; the caller frees
// each with CertificateFree.
//
// Token searches go through the process-wide PKCS#11 client (sessions are
// opened read-write and closed before returning; slots where none opens are
// passed over); store searches through CertificateStores().
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

class CCertificate;

// Both records present, neither flagged as the older duplicate, the same
// slot group, equal keyUsage bits and the same subject and issuer.
bool CertificateIsDuplicate(CCertificate* record, CCertificate* other);

// Adds a new record of the encoding for a slot (its slot group from
// HelperSlotGroupBase) in the first free entry, with a key identifier of at
// most 64 bytes.  False when nothing was added: no encoding, no room, a
// certificate that does not decode, or the same encoding already listed for
// the slot group (an entry from a store, slot group 0, then takes this slot).
// With markDuplicates, of a new record and an entry that are duplicates the
// one with the older notBefore (the new one on a tie) is flagged.
bool CertificateListAdd(CCertificate** list, size_t capacity, CK_SLOT_ID slot, const uint8_t* der,
                        uint64_t length, const uint8_t* keyId, uint64_t keyIdLength, bool markDuplicates);
// Adds the certificates of the stores ("MY", then [CSP] StoreList) with
// stores, and unless tokensOff those of every token slot
// (HelperPkcs11GetCertificates with the mask, the filter as issuer rules
// and the second filter as subject rules).  A mask of 0 is 255.  True when
// something was added.
bool CertificateListCollect(CCertificate** list, size_t capacity, uint8_t keyUsageMask, const char* filter,
                            const char* secondFilter, bool tokensOff, bool stores, bool markDuplicates);
// Appends the issuers the stores know of the last certificate of the list;
// *count in: the capacity, out: the entries in use.  True when that is not
// 0.
bool CertificateGetChain(CCertificate** list, size_t* count, uint32_t flags);
// The certificate and its chain as base64 encodings joined by ';', a new
// text released with free(); null on failure.
char* CertificateChainToBase64(CCertificate* record);

// True when the token of the slot holds a certificate the selector names
// (CertificateMatchSlotOrId); without a selector any certificate.
bool CertificateFindOnTokens(const char* selector, CK_SLOT_ID slot);
// The first certificate of the tokens that the selector names, or without
// one whose subject key identifier ends with the key identifier: a new
// record (with slot and CKA_ID) and its slot.  Else the "AddressBook" store
// is searched by key identifier (slot then not set).
bool CertificateFindByKeyId(const char* selector, const uint8_t* keyId, uint64_t keyIdLength,
                            CCertificate** record, CK_SLOT_ID* slot);
// The token certificate with this CKA_ISSUER and CKA_SERIAL_NUMBER (when a
// module is bound), else the one of the "MY" store; true when found, the
// record given when asked for.
bool CertificateFindByIssuerSerial(const uint8_t* issuer, uint64_t issuerLength, const uint8_t* serial,
                                   uint64_t serialLength, CCertificate** record);
