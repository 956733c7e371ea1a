// CMS envelopedData made for recipient certificates and opened with a
// recipient's token key, through the process-wide PKCS#11 client.
// CDerPkcs7 codes the message; these functions decide the keys and the
// token steps.
//
// Encrypting needs no login: the content key is generated as a session
// object on the token session of the first recipient's certificate and the
// content is encrypted there in pieces of 64 KiB.  An RSA recipient gets
// the key by key transport (rsaEncryption, or RSAES-OAEP by default for the
// AES ciphers), an EC recipient by ephemeral-static ECDH: a key-encryption
// key is derived from an ephemeral key pair made on the token and the
// recipient's public point, and the content key is wrapped with it (RFC
// 3217 / RFC 3394 key wrap, which the module offers under CKM_DES3_ECB and
// CKM_AES_ECB).  The content key leaves the token only wrapped.
//
// Decrypting finds a recipient whose certificate is on a token (or takes
// the given one), logs its token in when the key is hidden (the PIN text,
// or the PIN logon with action 3), and gets the content key by unwrapping
// it with the RSA key or by ECDH with the EC key.
//
// Results are CK_RV numbers: 0, 2 out of memory, 6 failed, 0x40 encrypted
// data invalid, or what a PKCS#11 call returned.  Buffers handed to the
// caller are new[] blocks (texts: malloc'ed) that the caller releases.
// Every session opened here is closed before returning and every session
// key made here is destroyed.  Trace lines use the component word "Pkcs7".
#pragma once

#include "der/asn1/Der.h"
#include "pkcs11/types/Pkcs11.h"
#include "platform/Ui.h"

#include <cstdint>
#include <vector>

class CCertificate;
class CDerPkcs7;
class CBuffer;
struct DerRecipientInfo;
struct DerRecipientKey;

// The ECDH scheme of a key-agreement recipient when none is given.
inline constexpr const char* kPkcs7DefaultAgreementOid = "1.3.133.16.840.63.0.2";
// Most certificates Pkcs7ListRecipients lists.
constexpr uint64_t kPkcs7MaxListed = 128;
// Room of an ECC-CMS-SharedInfo.
constexpr uint64_t kPkcs7SharedInfoRoom = 64;

// ---- Encrypting ----

// An envelopedData of the content for the recipients, the content cipher
// named by its OID, the key transport or ECDH scheme by keyEncryptionOid
// (null or empty: the default).  With appendCertificates the recipients'
// certificates follow the message, in recipient order.  A failing
// recipient ends the call with its result and no message.
CK_RV Pkcs7Encrypt(const char* cipherOid, const char* keyEncryptionOid, bool appendCertificates,
                   CCertificate** recipients, uint64_t count, const uint8_t* content, uint64_t length,
                   uint8_t** message, uint64_t* messageLength);

// A session secret key of the type (RC2, RC4, DES, DES3, AES) and length in
// bytes, extractable (it is only ever wrapped), for encrypting and
// decrypting.
CK_RV Pkcs7GenerateContentKey(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, CK_ULONG keyLength,
                              CK_OBJECT_HANDLE* key);
// The data encrypted with the key under the mechanism, in pieces.
CK_RV Pkcs7EncryptContent(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                          const uint8_t* data, uint64_t length, std::vector<uint8_t>* encrypted);
// The key wrapped with the wrapping key (C_WrapKey, length first).
CK_RV Pkcs7WrapContentKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE key, std::vector<uint8_t>* wrapped);

// Adds the recipient to the message by its keyUsage: keyEncipherment
// selects key transport and keyAgreement key agreement, except that an EC
// key with both agrees (it cannot take a transported key); 6 without
// keyUsage or with neither bit.
CK_RV Pkcs7AddRecipient(CDerPkcs7& message, CCertificate* recipient, CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE contentKey, const char* cipherOid, const char* keyEncryptionOid);
CK_RV Pkcs7AddKeyTransportRecipient(CDerPkcs7& message, CCertificate* recipient, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE contentKey, const char* cipherOid,
                                    const char* keyEncryptionOid);
CK_RV Pkcs7AddKeyAgreementRecipient(CDerPkcs7& message, CCertificate* recipient, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE contentKey, const char* cipherOid,
                                    const char* keyEncryptionOid);

// A session EC key pair on the curve of the recipient's public-key object:
// 0 or 6.
CK_RV Pkcs7GenerateEphemeralKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE recipientKey,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
// The key-encryption key of the scheme from the ephemeral private key and
// the recipient's point, with the key wrap of the content cipher (its OID
// to wrapOid).
CK_RV Pkcs7DeriveKeyEncryptionKey(CK_SESSION_HANDLE session, CCertificate* recipient,
                                  CK_OBJECT_HANDLE ephemeralPrivate, const char* cipherOid,
                                  const char* agreementOid, const char** wrapOid, CK_OBJECT_HANDLE* kek);
// The content key wrapped with the key-encryption key under the key wrap.
CK_RV Pkcs7WrapWithDerivedKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE contentKey, const char* wrapOid,
                              CK_OBJECT_HANDLE kek, std::vector<uint8_t>* wrapped);

// The key wrap of a content cipher (3DES and AES-CBC), null for the others.
const char* Pkcs7WrapAlgorithmForCipher(const char* cipherOid);
// The ECC-CMS-SharedInfo for the key wrap: SEQUENCE { SEQUENCE { OID, NULL
// only for CMS3DESwrap }, [2] { OCTET STRING key bits } }.  length: in the
// room, out the bytes; 6 for an unknown OID or too little room.
CK_RV Pkcs7EncodeSharedInfo(const char* wrapOid, uint8_t* sharedInfo, uint64_t* length);
// The certificate's EC public point as X || Y; 6 for another key.
CK_RV Pkcs7EncodePublicData(CCertificate* certificate, std::vector<uint8_t>* publicData);

// ---- Decrypting ----

// Opens the message with the given certificate's key, or without one with
// the first recipient whose certificate is found (tokens, then the user's
// "MY" store).  The content as a new[] block.
CK_RV Pkcs7Decrypt(UiWindow parent, CCertificate* certificate, const char* pin, const uint8_t* message,
                   uint64_t length, uint8_t** data, uint64_t* dataLength);

// True when the certificate's issuer equals the recipient's issuer and its
// serial-number element (tag, one length byte, contents) holds the
// recipient's serial contents.
bool Pkcs7SameIssuerSerial(CCertificate* certificate, const DerValue& issuer, const DerValue& serial);
// The first recipient (for key agreement: recipient key) whose certificate
// is found; the record goes to found (CertificateFree).
bool Pkcs7FindRecipientCertificate(const CDerPkcs7& message, uint64_t* recipient, uint64_t* key,
                                   CCertificate** found);
// The first recipient (recipient key) that names the certificate.
bool Pkcs7FindRecipientInfo(const CDerPkcs7& message, CCertificate* certificate, uint64_t* recipient,
                            uint64_t* key);

CK_RV Pkcs7DecryptKeyTransport(UiWindow parent, const char* pin, CCertificate* certificate,
                               const DerRecipientInfo& recipient, const DerAlgorithm& contentAlgorithm,
                               const CBuffer& encrypted, std::vector<uint8_t>* data);
CK_RV Pkcs7DecryptKeyAgreement(UiWindow parent, const char* pin, CCertificate* certificate,
                               const DerRecipientInfo& recipient, const DerRecipientKey& key,
                               const DerAlgorithm& contentAlgorithm, const CBuffer& encrypted,
                               std::vector<uint8_t>* data);
// The content key unwrapped with the certificate's private key (logged in
// as needed): exactly keyLength bytes into key, or 6.
CK_RV Pkcs7UnwrapContentKey(UiWindow parent, const char* pin, CCertificate* certificate, CK_MECHANISM* unwrap,
                            const uint8_t* encryptedKey, uint64_t encryptedLength, uint8_t* key,
                            CK_ULONG keyLength);
// The content decrypted on the slot with the key bytes as a session key.
CK_RV Pkcs7DecryptContent(CK_SLOT_ID slot, CK_KEY_TYPE keyType, CK_MECHANISM* mechanism,
                          const uint8_t* encrypted, uint64_t length, const uint8_t* key, CK_ULONG keyLength,
                          std::vector<uint8_t>* data);
// The SharedInfo of a key-agreement recipient from the key wrap inside its
// scheme's parameters: 0 or 6.
CK_RV Pkcs7DecodeSharedInfo(const DerRecipientInfo& recipient, uint8_t* sharedInfo, uint64_t* length);

// How many of the message's certificates (signedData) or key-transport
// recipients' certificates (envelopedData) are on a token or in the "MY"
// store; 0 for a message that does not decode.
uint64_t Pkcs7CountTokenCertificates(const uint8_t* message, uint64_t length);
// The message's certificates (signedData), or the certificates of its
// recipients found on tokens, in the store or appended to the message, at
// most 128, as new records from list[0] on (the rest null).  0 when one was
// listed, else 6.
CK_RV Pkcs7ListRecipients(const uint8_t* message, uint64_t length, CCertificate** list);
// The certificate appended behind the message that names the recipient; a
// new record or null.
CCertificate* Pkcs7FindAppendedCertificate(const uint8_t* message, uint64_t length, const DerValue& issuer,
                                           const DerValue& serial);
// The listed certificates as Base64 or percent-encoded DER, each followed by
// ';': a malloc'ed text, null when none is listed.
char* Pkcs7GetCertificateList(const uint8_t* message, uint64_t length, bool base64);
