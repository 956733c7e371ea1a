// Symmetric and asymmetric operations with token keys through the PKCS#11
// client: long data in pieces, encryption with a token's secret key or with
// key bytes of the caller (as a temporary session key), digests and HMACs,
// RSA verification with a public key, key unwrapping, wrapping and
// unwrapping of raw data through a temporary generic secret, and ECDH.
//
// Temporary keys are session objects (CKA_TOKEN false) and are destroyed on
// every path; helpers that take no session open their own (flags 6) and
// close it.  Results are CK_RV numbers; an allocated result is a vector,
// emptied on failure.
#pragma once

#include "client/TokenCryptoTables.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <vector>

// Long data goes to the token in pieces of this size.
constexpr CK_ULONG kHelperPkcs11PieceSize = 65536;

// Runs an operation the caller initialised over the input in pieces:
// every piece through C_EncryptUpdate and, when final is set, the end
// through C_EncryptFinal with what is left of the output capacity.  Input
// that fits one piece with final set goes through the single-part
// C_Encrypt.  outputLength: in capacity, out bytes produced; with a null
// output the length needed is asked for and nothing is consumed.  0 or the
// first failing CK_RV.
CK_RV HelperPkcs11EncryptChunked(CK_SESSION_HANDLE session, bool final, const uint8_t* input,
                                 CK_ULONG inputLength, uint8_t* output, CK_ULONG* outputLength);
CK_RV HelperPkcs11DecryptChunked(CK_SESSION_HANDLE session, bool final, const uint8_t* input,
                                 CK_ULONG inputLength, uint8_t* output, CK_ULONG* outputLength);

// Encrypts with the token's secret key (CKO_SECRET_KEY, CKA_TOKEN true and
// CKA_LABEL when given; exactly one must match) under the content cipher
// of the OID and a fresh IV, which goes to iv when given.
CK_RV HelperPkcs11EncryptWithKey(void* ignored, CK_SLOT_ID slot, const char* contentOid, const char* label,
                                 const uint8_t* data, CK_ULONG length, std::vector<uint8_t>* result,
                                 std::vector<uint8_t>* iv = nullptr);
// Encrypts or decrypts with the key bytes as a temporary session key on the
// first token slot.  Without an IV encryption takes a fresh one (written to
// usedIv when given); decryption with a cipher that needs an IV refuses to
// run without one (6).  A key or IV of the wrong length gives 19.
CK_RV HelperPkcs11SymmetricCrypt(bool encrypt, void* ignored, const char* contentOid, const uint8_t* key,
                                 CK_ULONG keyLength, const uint8_t* iv, CK_ULONG ivLength,
                                 const uint8_t* data, CK_ULONG length, std::vector<uint8_t>* result,
                                 std::vector<uint8_t>* usedIv = nullptr);

// The temporary symmetric key {CKO_SECRET_KEY, CKA_TOKEN false, key type,
// CKA_ENCRYPT, CKA_DECRYPT, CKA_VALUE}: the C_CreateObject result.
CK_RV HelperPkcs11CreateSymmetricKey(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, const uint8_t* key,
                                     CK_ULONG keyLength, CK_OBJECT_HANDLE* handle);
// A temporary generic secret with the bytes as value.
CK_RV HelperPkcs11CreateGenericSecret(CK_SESSION_HANDLE session, const uint8_t* bytes, CK_ULONG length,
                                      CK_OBJECT_HANDLE* handle);

// The digest of the data, or its HMAC keyed with the key bytes when the
// algorithm's mechanism signs.  Slot 0 is the first token slot.
CK_RV HelperPkcs11SignData(CK_SLOT_ID slot, const char* algorithmOid, const uint8_t* data, CK_ULONG length,
                           const uint8_t* key, CK_ULONG keyLength, std::vector<uint8_t>* result);
// 0 when the RSA signature over the data is valid under the public key
// (SubjectPublicKeyInfo DER), the C_Verify result when not, 6 for an
// unknown algorithm, missing or bad PSS parameters or an undecodable key,
// CKR_TOKEN_NOT_PRESENT without a token slot.
CK_RV HelperPkcs11VerifySignature(const char* signatureOid, const uint8_t* pssParameters, CK_ULONG pssLength,
                                  const uint8_t* publicKey, CK_ULONG publicKeyLength, const uint8_t* data,
                                  CK_ULONG length, const uint8_t* signature, CK_ULONG signatureLength);

// True when the mechanism list of the session's slot has the mechanism.
bool HelperPkcs11TokenHasMechanism(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism);

// C_UnwrapKey into a temporary content key {CKO_SECRET_KEY, key type,
// CKA_TOKEN false, CKA_DECRYPT, CKA_UNWRAP}.
CK_RV HelperPkcs11UnwrapKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE unwrappingKey,
                            CK_MECHANISM* mechanism, const uint8_t* wrapped, CK_ULONG wrappedLength,
                            CK_KEY_TYPE keyType, CK_OBJECT_HANDLE* handle);
// Encrypts the data in place (data holds *resultLength bytes of room): by
// C_Encrypt, or, when the token refuses C_EncryptInit, by wrapping a
// temporary generic secret holding the data.
CK_RV HelperPkcs11EncryptData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                              uint8_t* data, CK_ULONG length, CK_ULONG* resultLength);
// Decrypts the data in place (*length: in the input length, out the result
// length): by C_Decrypt, or, when the token refuses C_DecryptInit, by
// unwrapping it into a temporary generic secret and reading its value.  Raw
// RSA on a token without CKM_RSA_X_509 runs as CKM_RSA_PKCS and rebuilds
// the block (the caller's mechanism then reads CKM_RSA_PKCS).
CK_RV HelperPkcs11DecryptData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                              uint8_t* data, CK_ULONG* length);

// C_DeriveKey with CK_ECDH1_DERIVE_PARAMS (the KDF by its digest, 0 none)
// into a temporary key of the type and length; 6 for an unknown KDF.
CK_RV HelperPkcs11DeriveKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE derive,
                            CK_MECHANISM_TYPE kdfDigest, const uint8_t* sharedData, CK_ULONG sharedLength,
                            const uint8_t* publicData, CK_ULONG publicLength, CK_KEY_TYPE keyType,
                            CK_ULONG valueLength, CK_OBJECT_HANDLE* handle);
// CKM_ECDH1_DERIVE into a temporary generic secret of *valueLength bytes
// whose value is returned; the secret is destroyed.
CK_RV HelperPkcs11DeriveSecret(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE baseKey, void* ignored,
                               CK_MECHANISM_TYPE kdfDigest, const uint8_t* sharedData, CK_ULONG sharedLength,
                               const uint8_t* publicData, CK_ULONG publicLength, uint8_t* value,
                               CK_ULONG* valueLength);
