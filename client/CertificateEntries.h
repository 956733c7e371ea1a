// The certificates on the tokens as caller-owned arrays of
// HelperPkcs11CertificateEntry, refreshed in place, and the walk over the
// certificate objects of a session that fills them.  Everything goes through
// the process-wide PKCS#11 client; every session opened here is closed
// before the helper returns.
//
// An array is allocated and zero-filled by its caller, who clears every
// entry (HelperPkcs11ClearCertificateEntry) before freeing it.  The first
// refresh turns a zero-filled array into free entries; each later refresh
// drops the entries of slots that went away, adds the certificates it has
// not seen yet and leaves the others in place, so an unchanged set of
// tokens gives an unchanged array (and "no change").  CA certificates stand
// behind the others.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// Field 1 of a free entry.
constexpr uint64_t kHelperFreeCertificateEntry = 0xFFFFFFFF;
// Room of the validity texts of an entry.
constexpr size_t kHelperCertificateTimeSize = 24;
// Room of the certificate values read from a token.
constexpr CK_ULONG kHelperCertificateValueSize = 16 * 1024;
// Room of the CKA_ID values read with a certificate.
constexpr CK_ULONG kHelperCertificateIdSize = 64;
// Room of the labels read with a certificate (with its NUL).
constexpr size_t kHelperCertificateLabelSize = 256;

// The module's attribute (8 bytes) that names the slot of the same card in
// which a certificate's key is used; read only on slots below 100.
constexpr CK_ATTRIBUTE_TYPE kHelperKeySlotAttribute = 0xFFFF0008;

struct HelperPkcs11CertificateEntry
{
    // For a certificate found on a slot below 100 the slot its key is used
    // in (0 when the object names none), else the slot where it was found;
    // kHelperFreeCertificateEntry marks a free entry.
    uint64_t keySlot;
    // The slot in which the certificate object was found.
    uint64_t slot;
    uint64_t reserved;
    // The certificate's DER (CKA_VALUE), malloc'ed; null in a free entry.
    uint8_t* value;
    uint64_t valueLength;
    // The object's CKA_ID (at most 64 bytes), malloc'ed.
    uint8_t* id;
    uint64_t idLength;
    // The CKA_LABEL as NUL-terminated text (empty when the object has
    // none), malloc'ed; null only when no label was given to the fill.
    char* label;
    // notBefore and notAfter as the certificate encodes them (UTCTime or
    // GeneralizedTime text).
    char notBefore[kHelperCertificateTimeSize];
    char notAfter[kHelperCertificateTimeSize];
};

// Frees value, id and label, zeroes fields 4 to 8 and marks the entry free;
// slot, reserved and the validity texts stay as they are.
void HelperPkcs11ClearCertificateEntry(HelperPkcs11CertificateEntry* entry);
// Fills an entry with copies of value, id and label (label may be null);
// each validity text is copied only when it is shorter than 24 characters
// (null texts are left alone).  When value or id cannot be copied the entry
// is cleared instead and false returned.
bool HelperPkcs11SetCertificateEntry(HelperPkcs11CertificateEntry* entry, uint64_t keySlot, uint64_t slot,
                                     const char* label, const uint8_t* value, uint64_t valueLength,
                                     const uint8_t* id, uint64_t idLength, const char* notBefore,
                                     const char* notAfter);

// Refreshes the array with the certificates of the tokens.  slotFilter 0
// walks every slot with a token, any other id only the slots of its card
// (HelperSlotGroupBase).  A certificate is listed when it decodes, its
// keyUsage is absent or its last byte shares a bit with keyUsageMask, and
// both rule lists (CDerCert::MatchRules; null = no rule) match; with mask
// 255 and no rules every certificate is listed.  Values of 100 bytes or less
// and of more than 16 KiB are never listed.  Entries whose slot is no
// longer there (all of them when no slot has a token), and entries that are
// not free but hold no value (those of a zero-filled array), are cleared; a certificate already held for its
// slot is not added again; without a free entry a certificate is dropped.  True when an entry was cleared or
// filled.
bool HelperPkcs11GetCertificates(CK_SLOT_ID slotFilter, uint8_t keyUsageMask, const char* issuerRules,
                                 const char* subjectRules, HelperPkcs11CertificateEntry* entries,
                                 size_t count);

// Orders the entries of each slot (field 2) that hold a value by their
// notBefore text (byte-wise), ascending or descending; entries of other
// slots keep their places.  True when an entry moved.
bool HelperPkcs11SortCertificates(bool descending, HelperPkcs11CertificateEntry* entries, size_t count);
// Reverses the order of the first count entries; true when count >= 2.
bool HelperPkcs11ReverseCertificates(HelperPkcs11CertificateEntry* entries, size_t count);

// The next certificate object (CKO_CERTIFICATE, CKC_X_509, token object) of
// a session.  *counter is 0 on the first call (the search starts then) and
// counts the calls.  The value goes to value (*valueLength in: its room,
// out: the bytes); label (labelSize bytes, NUL-terminated, empty when the
// label does not fit; may be null) and id (*idLength in/out, kept only when
// it fits; may be null) as far as given; modifiable and keySlot when given.
// An object whose attributes cannot be read (a value larger than the room,
// an attribute the module does not know) is passed over.  False at the end
// of the objects or when the search fails.
bool HelperPkcs11NextCertificate(CK_SESSION_HANDLE session, uint8_t* value, CK_ULONG* valueLength,
                                 char* label, size_t labelSize, uint8_t* id, CK_ULONG* idLength,
                                 CK_BBOOL* modifiable, CK_ULONG* keySlot, uint64_t* counter);

// The certificate of a slot that is most due for an expiry warning
// (CertificateCheckExpiry with rule, null = the configured default; CA
// certificates are passed over): true, the value that rule reports in
// *value, and when der is given a copy of its encoding (new[], released by
// the caller with delete[]) with its length.  *value is 0xFFFFFFFF and the
// copy empty when there is none.
bool HelperPkcs11FindExpiringCertificate(CK_SLOT_ID slot, const char* rule, uint32_t* value, uint8_t** der,
                                         uint64_t* derLength);
