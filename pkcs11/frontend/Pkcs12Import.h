// Import of PKCS#12 files into tokens: C_CreateObject with the class
// CKO_VENDOR_PKCS12 (CKA_VALUE the file, CKA_VENDOR_PKCS12_PASSWORD its
// password; CKA_LABEL, CKA_TOKEN and CKA_EXTRACTABLE apply to the objects
// made).  The file is read by the PKCS#12 reader, its MAC checked, its
// safes and key bags decrypted with the PKCS#12 key derivation (RFC 7292
// appendix B, SHA-1), and one private key, one public key and the
// certificates are made per key pair, all with one CKA_ID.
#pragma once

#include "der/cms/DerPkcs12.h"
#include "der/crypto/Pkcs12Kdf.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

class CAttributes;
class Session;

// Key-derivation purposes.
constexpr int kPkcs12IdKey = 1;
constexpr int kPkcs12IdIv = 2;
constexpr int kPkcs12IdMac = 3;

// The import behind C_CreateObject.  handle: the first certificate made
// that is not a certification authority (0 when none).  Runs under the
// session's lock.
CK_RV ImportPkcs12(Session& session, CAttributes& pattern, CK_OBJECT_HANDLE* handle);

// Creates the objects of a decrypted file (key bags and X.509 certificate
// bags); see ImportPkcs12.
CK_RV ImportKeyPairs(Session& session, Pkcs12Pfx& pfx, bool tokenObjects, const char* label, bool extractable,
                     CK_OBJECT_HANDLE* handle);

// Checks the MAC, decodes and decrypts the safes and the shrouded key bags
// (which become key bags) in place.  0, -1 (bad MAC or no key), -2 (bad
// content) or the code of the last failed key-bag decryption.  password:
// UTF-8 text, null or empty for none.
int32_t Pkcs12Decrypt(const char* password, Pkcs12Pfx& pfx);

// Decrypts data in place with a PKCS#12 password-based algorithm; length in
// and out (padding removed for the block ciphers).  0, -666 for an
// algorithm not served, or the key-derivation failure.
int32_t Pkcs12PbeDecrypt(const char* password, const Pkcs12Algorithm& algorithm, uint8_t* data,
                         uint64_t* length);

// The next key bag (type 1) or X.509 certificate bag (type 3) from
// *position on; *position moves past it.  0, or -666 at the end.
int32_t Pkcs12NextBag(Pkcs12Pfx& pfx, int* type, const uint8_t** data, uint64_t* length, size_t* position);

// The certificate bag whose public key belongs to the PrivateKeyInfo, or
// null.
const Pkcs12SafeBag* Pkcs12FindCertificateOfKey(const Pkcs12Pfx& pfx, const uint8_t* key, uint64_t length);

// The CKA_ID for a key bag's key or a certificate bag's certificate: with a
// session, that of an existing token key object with the same public key;
// otherwise the first 8 bytes of the public key's key id.  id in, length in
// capacity and out bytes written.  False when there is no id.
bool Pkcs12GetObjectId(const Pkcs12Pfx& pfx, CK_SESSION_HANDLE session, const uint8_t* data, uint64_t length,
                       uint8_t* id, CK_ULONG* idLength);

// The CKA_ID of the one token object that has this public key (CKA_MODULUS,
// or CKA_EC_POINT), looked up through the module's own exports on the
// session.  False when there is not exactly one.
bool Pkcs12LookupTokenKeyId(CK_SESSION_HANDLE session, const uint8_t* publicKeyInfo, uint64_t length,
                            uint8_t* id, CK_ULONG* idLength);
