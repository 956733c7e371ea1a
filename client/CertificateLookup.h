// Where the objects of a certificate are: the certificate object with a
// given DER value on one slot or any, the key objects that share its CKA_ID,
// a private key named by an id text, and the container rule of the
// CryptoAPI providers.  All calls go through the process-wide PKCS#11
// client; a session opened here is closed before returning unless the
// helper hands it to its caller.
//
// Container rule: a key object belongs to container C with key
// kind k (1 = exchange, 2 = signature) when its CKA_ID equals the
// bytes of C and its CKA_LABEL fits k (HelperPkcs11MatchKeySpec), or when its
// CKA_ID is C followed by '>' and the digit k.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

class CCertificate;

// True when exactly one token certificate object with this CKA_VALUE is on
// the slot.  With session given, the session stays open for the caller
// (and the object is given); otherwise it is closed.
bool HelperPkcs11FindCertificateOnSlot(const uint8_t* der, uint64_t length, CK_SLOT_ID slot,
                                       CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);
// As HelperPkcs11FindCertificateOnSlot over every slot with a token, the
// preferred slot (when given and in the list) first; the slot found is
// written back.  The session is returned open.
bool HelperPkcs11FindCertificateAnySlot(const uint8_t* der, uint64_t length, CK_SLOT_ID* preferred,
                                        CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);
// True when the slot (0: any slot) holds the certificate; initialises the
// client first when no module is bound yet.
bool HelperPkcs11FindCertificate(CK_SLOT_ID slot, const uint8_t* der, uint64_t length);

// The one key object of the certificate object's CKA_ID (token objects
// when the certificate is one): CKO_PRIVATE_KEY with isPrivate, else
// CKO_PUBLIC_KEY.  False unless exactly one exists.
bool HelperPkcs11FindKeyForCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                       bool isPrivate, CK_OBJECT_HANDLE* key);
// The slot holding the certificate (the given one first) and the public key
// object of it; true and the session, left open for the caller to close.
// Every other session opened here is closed.
bool HelperPkcs11FindCertificateSession(const uint8_t* der, uint64_t length, void* reserved, CK_SLOT_ID* slot,
                                        CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* publicKey);
// The certificate on a token, as the signing path needs it: the slot (the
// given one first), the certificate object and a public key of it.  That is
// the token's public-key object of the certificate's CKA_ID; when no token
// holding the certificate has one (a private key and certificate imported
// without it), the certificate's key made as a session object in the
// returned session, which goes when the session is closed.  True and the
// session, left open for the caller to close.
bool HelperPkcs11FindSignerSession(const uint8_t* der, uint64_t length, CK_SLOT_ID* slot,
                                   CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* certificate,
                                   CK_OBJECT_HANDLE* publicKey);
// True when HelperPkcs11FindCertificateSession succeeds; no session stays
// open.
bool HelperPkcs11HasKeyPair(CK_SLOT_ID* slot, const uint8_t* der, uint64_t length);

// The first keyUsage byte of the token certificate with that CKA_ID (0 when
// it has none); true when there is such a certificate and it has a
// keyUsage.
bool HelperPkcs11GetCertificateKeyUsageById(CK_SLOT_ID slot, const uint8_t* id, CK_ULONG idLength,
                                            uint8_t* keyUsage);
// CKA_KEY_TYPE of an object; true when it was read.
bool HelperPkcs11GetKeyType(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_KEY_TYPE* type);
// The one token private key whose CKA_ID is named by the id text: "0x"
// followed by an even number of hex digits is decoded, any other text (or
// one that does not decode) is taken as its own bytes, at most 64.
bool HelperPkcs11FindPrivateKeyById(CK_SESSION_HANDLE session, const char* idText, void* ignored,
                                    CK_OBJECT_HANDLE* key);

// The container rule above for a key object.
bool HelperPkcs11MatchContainer(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const char* container,
                                int keySpec);
// False when the label is "Key Exchange" (any case) and keySpec is not 1,
// or "Signature" and keySpec is not 2; true for any other label.
bool HelperPkcs11MatchKeySpec(void* ignored, const char* label, int keySpec);
// True when the object's CKA_VALUE decodes and its SubjectPublicKeyInfo is
// byte-identical to the record's.
bool HelperPkcs11SameCertificateValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                      CCertificate* record);
