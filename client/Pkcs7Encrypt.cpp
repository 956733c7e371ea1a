// Encrypting half of the token CMS functions: the content key and the
// content on the first recipient's token, and one recipient info per
// certificate, by key transport or by ephemeral-static ECDH.
#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/Pkcs7Enveloped.h"
#include "client/PublicKeys.h"
#include "client/TokenCrypto.h"
#include "client/TokenCryptoTables.h"
#include "der/asn1/CDerKeyPair.h"
#include "der/cms/CDerPkcs7.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

// Builds a CMS envelopedData message inside the token session that Pkcs7Encrypt opens for
// recipients[0]. A fresh content key encrypts the content once, the cipher text and IV go into a
// CDerPkcs7, and Pkcs7AddRecipient then wraps that same key for each certificate, by RSA transport
// or through a key derived by ECDH. Every wrap needs the content key's handle, so key and session
// live until Pkcs7Encrypt returns, when two guard objects destroy the key first and close the
// session after it. The caller's outputs are set only after the last step, so a failure on the way
// leaves them null and 0.
constexpr const char* kOid3DesWrap = "1.2.840.113549.1.9.16.3.6";
// Room of the largest EC point: P-521, 04 || X || Y inside an OCTET STRING.
constexpr uint64_t kRecipientPointRoom = 160;

// The key wrap of a content cipher and the key length SharedInfo names.
struct WrapChoice
{
    const char* cipherOid;
    const char* wrapOid;
    // In bits, while the key lengths handed to the PKCS#11 calls are in bytes: 256 here goes with
    // a 32-byte key.
    uint32_t keyBits;
};

// Searched from both sides: by cipherOid in Pkcs7WrapAlgorithmForCipher and by wrapOid in
// Pkcs7EncodeSharedInfo, so both columns must stay free of duplicates. The key-encryption key is
// derived with the content cipher's own key length, and keyBits has to state that same length, or
// SharedInfo would describe a different key from the one derived.
constexpr WrapChoice kWrapChoices[] = {
    {"1.2.840.113549.3.7", kOid3DesWrap, 192},
    {"2.16.840.1.101.3.4.1.2", "2.16.840.1.101.3.4.1.5", 128},
    {"2.16.840.1.101.3.4.1.22", "2.16.840.1.101.3.4.1.25", 192},
    {"2.16.840.1.101.3.4.1.42", "2.16.840.1.101.3.4.1.45", 256},
};

// Compares the dotted text exactly. A null on either side is a mismatch, even null against null,
// so a missing OID matches no table row and callers need no check of their own.
bool SameOid(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

// Closes the session of the first recipient on every path; its session
// objects go with it.
class FirstSessionCloser
{
public:
    explicit FirstSessionCloser(CK_SESSION_HANDLE session) : m_session(session) {}
    // Runs after the destructors of guards declared later in the same scope, so those can still
    // use the session.
    ~FirstSessionCloser() { WrapperPkcs11().C_CloseSession(m_session); }
    FirstSessionCloser(const FirstSessionCloser&) = delete;
    FirstSessionCloser& operator=(const FirstSessionCloser&) = delete;

private:
    CK_SESSION_HANDLE m_session;
};

// Destroys the session objects a recipient made, whatever happens.
class ObjectsDestroyer
{
public:
    explicit ObjectsDestroyer(CK_SESSION_HANDLE session) : m_session(session) {}
    ~ObjectsDestroyer()
    {
        // Handles that are 0 were never filled in by the token and are skipped. The result of
        // C_DestroyObject is dropped because the function's own result is already decided by now.
        for (CK_OBJECT_HANDLE object : m_objects)
            if (object)
                WrapperPkcs11().C_DestroyObject(m_session, object);
    }
    ObjectsDestroyer(const ObjectsDestroyer&) = delete;
    ObjectsDestroyer& operator=(const ObjectsDestroyer&) = delete;
    void Add(CK_OBJECT_HANDLE object) { m_objects.push_back(object); }

private:
    CK_SESSION_HANDLE m_session;
    std::vector<CK_OBJECT_HANDLE> m_objects;
};

// Gives a pointer into the certificate's encoding, which callers here read but do not release. A
// null certificate gives false, which lets callers pass list entries on unchecked.
bool RecipientEncoding(CCertificate* certificate, const uint8_t** der, uint64_t* length)
{
    return certificate && certificate->GetEncoding(der, length);
}

// The message in a buffer the coder's own answer sizes: a buffer that is
// too small is doubled until the message fits.
CK_RV EncodeMessage(CDerPkcs7& message, uint64_t estimate, std::vector<uint8_t>* out)
{
    // The estimate must not be 0, since doubling would never raise it. Pkcs7Encrypt adds at least
    // 64 + 1024: one recipient with a 1000-byte certificate and 5000 encrypted bytes starts at
    // 7088, and the next try would have 14176.
    for (uint64_t room = estimate;; room *= 2)
    {
        std::vector<uint8_t> buffer(room);
        // Encode takes the room in and gives the length back through the same variable, so it is
        // set anew on each round.
        uint64_t length = room;
        const int32_t rc = message.Encode(buffer.data(), &length);
        if (rc == kDerOk)
        {
            // Cuts the buffer from the room offered to the bytes written, as the caller takes
            // size() for the length of the message.
            buffer.resize(length);
            *out = std::move(buffer);
            return CKR_OK;
        }
        // Only a lack of room is worth another round; any other code would come back the same. The
        // limit of 2^40 bytes ends the doubling if the coder keeps asking for more.
        if (rc != kDerBufferTooSmall || room > (uint64_t{1} << 40))
            return CKR_FUNCTION_FAILED;
    }
}

} // namespace

// The result points at a constant in the table, so it stays valid and is not released. Null tells
// Pkcs7DeriveKeyEncryptionKey that key agreement cannot serve this cipher.
const char* Pkcs7WrapAlgorithmForCipher(const char* cipherOid)
{
    for (const WrapChoice& choice : kWrapChoices)
        if (SameOid(choice.cipherOid, cipherOid))
            return choice.wrapOid;
    return nullptr;
}

// Writes the DER by hand, with the lengths worked out beforehand. The bytes enter the key
// derivation, so the recipient must arrive at exactly the same ones; a single different byte gives
// a different key-encryption key.
CK_RV Pkcs7EncodeSharedInfo(const char* wrapOid, uint8_t* sharedInfo, uint64_t* length)
{
    const WrapChoice* choice = nullptr;
    for (const WrapChoice& row : kWrapChoices)
        if (SameOid(row.wrapOid, wrapOid))
            choice = &row;
    if (!choice || !sharedInfo || !length)
        return CKR_FUNCTION_FAILED;
    // SEQUENCE { SEQUENCE { OID [, NULL] }, [2] { OCTET STRING bits } }
    uint8_t oid[32];
    // The encoded OID comes with its own tag and length bytes, which is why it can be copied
    // straight in behind the SEQUENCE header.
    uint64_t oidLength = sizeof oid;
    if (DerOidFromText(wrapOid, oid, &oidLength) != kDerOk)
        return CKR_FUNCTION_FAILED;
    // Just the 3DES wrap carries a NULL as its algorithm parameters; for the AES wraps the field
    // is absent. The two extra bytes count in both SEQUENCE lengths.
    const bool null = SameOid(wrapOid, kOid3DesWrap);
    const uint64_t algorithmLength = oidLength + (null ? 2 : 0);
    // Two SEQUENCE headers of 2 bytes, the algorithm and 8 bytes of key length. For the 3DES wrap
    // the OID takes 13 bytes, so the algorithm is 15 and the total 27; for an AES wrap these are
    // 11, 11 and 23.
    const uint64_t total = 2 + 2 + algorithmLength + 8;
    // The second limit keeps the total at 64 or less, which fits the hex buffer below and lets
    // each length be written as one byte, a form that DER allows up to 127.
    if (total > *length || total > kPkcs7SharedInfoRoom)
        return CKR_FUNCTION_FAILED;
    uint8_t* at = sharedInfo;
    *at++ = 0x30;
    *at++ = static_cast<uint8_t>(total - 2);
    *at++ = 0x30;
    *at++ = static_cast<uint8_t>(algorithmLength);
    std::memcpy(at, oid, oidLength);
    at += oidLength;
    if (null)
    {
        *at++ = 0x05;
        *at++ = 0x00;
    }
    // The key length is a 4-byte big-endian number whose upper two bytes are 0 for the sizes in
    // the table: 256 gives 00 00 01 00 and 192 gives 00 00 00 C0.
    const uint8_t bits[] = {0xA2,
                            0x06,
                            0x04,
                            0x04,
                            0x00,
                            0x00,
                            static_cast<uint8_t>(choice->keyBits >> 8),
                            static_cast<uint8_t>(choice->keyBits)};
    std::memcpy(at, bits, sizeof bits);
    *length = total;
    char hex[2 * kPkcs7SharedInfoRoom + 1] = {};
    HexEncode(sharedInfo, total, hex, sizeof hex);
    TraceWrite("Pkcs7 - SharedInfo %s", hex);
    return CKR_OK;
}

CK_RV Pkcs7EncodePublicData(CCertificate* certificate, std::vector<uint8_t>* publicData)
{
    // The point is meant for ECDH, so a certificate with another key type is turned away before
    // its key is decoded.
    if (!certificate || certificate->cert.GetKeyType() != static_cast<int32_t>(CKK_EC))
        return CKR_FUNCTION_FAILED;
    const DerValue& info = certificate->cert.PublicKeyInfo();
    CDerKeyPair key;
    uint8_t value[kRecipientPointRoom];
    uint64_t valueLength = sizeof value;
    // The decode has to come first, as the point is read from the decoded key. An empty point
    // counts as a failure, and publicData is left as it was on each failing path.
    if (key.Decode(info.data, info.length) != kDerOk || key.GetEcKeyValue(value, &valueLength) != kDerOk ||
        valueLength == 0)
        return CKR_FUNCTION_FAILED;
    publicData->assign(value, value + valueLength);
    char hex[2 * kRecipientPointRoom + 1] = {};
    HexEncode(value, valueLength, hex, sizeof hex);
    TraceWrite("Pkcs7 - Public data %s", hex);
    return CKR_OK;
}

// Picks the generation mechanism by key type and makes the key on the token, so this code holds
// only a handle. C_WrapKey needs CKA_EXTRACTABLE to be true, or no recipient could be given the
// key.
CK_RV Pkcs7GenerateContentKey(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, CK_ULONG keyLength,
                              CK_OBJECT_HANDLE* key)
{
    CK_MECHANISM_TYPE type = 0;
    bool withLength = true;
    switch (keyType)
    {
    case CKK_RC2:
        type = CKM_RC2_KEY_GEN;
        break;
    case CKK_RC4:
        type = CKM_RC4_KEY_GEN;
        break;
    case CKK_DES:
        type = CKM_DES_KEY_GEN;
        // DES and DES3 keys have a fixed size, so keyLength is not used for them and the length
        // attribute is left out of the template.
        withLength = false;
        break;
    case CKK_DES3:
        type = CKM_DES3_KEY_GEN;
        withLength = false;
        break;
    case CKK_AES:
        type = CKM_AES_KEY_GEN;
        break;
    default:
        TraceWrite("Pkcs7 - Unsupported key algorithm");
        return CKR_FUNCTION_FAILED;
    }
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG valueLength = keyLength;
    // A public session object: no login is needed to make it, on modules
    // whose secret keys are private by default too.
    CK_BBOOL no = CK_FALSE;
    // CKA_VALUE_LEN must stay the last entry: leaving it out is done by passing a count of 7
    // instead of 8. A 32-byte AES key is made with all 8, a DES3 key with the first 7.
    CK_ATTRIBUTE pattern[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_EXTRACTABLE, &yes, sizeof yes},     {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},         {CKA_TOKEN, &no, sizeof no},
        {CKA_PRIVATE, &no, sizeof no},           {CKA_VALUE_LEN, &valueLength, sizeof valueLength}};
    CK_MECHANISM mechanism{type, nullptr, 0};
    const CK_RV rv = WrapperPkcs11().C_GenerateKey(session, &mechanism, pattern, withLength ? 8 : 7, key);
    if (rv != CKR_OK)
        TraceWrite("Pkcs7 - Failed to generate key");
    return rv;
}

// C_EncryptInit ties the mechanism and key to the session, and the chunked helper then feeds the
// data through that operation. The result reaches the caller's vector only on success.
CK_RV Pkcs7EncryptContent(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                          const uint8_t* data, uint64_t length, std::vector<uint8_t>* encrypted)
{
    CK_RV rv = WrapperPkcs11().C_EncryptInit(session, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to initialize encryption");
        return rv;
    }
    std::vector<uint8_t> out;
    try
    {
        // Block padding adds at most one block, 16 bytes for AES: 32 bytes of content can grow to
        // 48.
        out.resize(length + 16);
    }
    catch (const std::bad_alloc&)
    {
        // The operation goes with the session, which the caller closes.
        TraceWrite("Pkcs7 - Failed to allocate memory");
        return CKR_HOST_MEMORY;
    }
    CK_ULONG outLength = static_cast<CK_ULONG>(out.size());
    rv = HelperPkcs11EncryptChunked(session, true, data, static_cast<CK_ULONG>(length), out.data(),
                                    &outLength);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Encrypt failed");
        return rv;
    }
    // outLength went in as the room and came back as the bytes produced, so the spare room is cut
    // off here.
    out.resize(outLength);
    *encrypted = std::move(out);
    return CKR_OK;
}

// Asks C_WrapKey twice: with a null buffer it reports the length, then it fills a buffer of that
// size. The key never passes through this process in the clear, only the wrapped bytes do.
CK_RV Pkcs7WrapContentKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE key, std::vector<uint8_t>* wrapped)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ULONG length = 0;
    CK_RV rv = p11.C_WrapKey(session, mechanism, wrappingKey, key, nullptr, &length);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to get wrapped buffer length");
        return rv;
    }
    std::vector<uint8_t> out(length);
    rv = p11.C_WrapKey(session, mechanism, wrappingKey, key, out.data(), &length);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to wrap key");
        return rv;
    }
    // The first call may report an upper bound, and the second sets the true length.
    out.resize(length);
    *wrapped = std::move(out);
    return CKR_OK;
}

CK_RV Pkcs7AddRecipient(CDerPkcs7& message, CCertificate* recipient, CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE contentKey, const char* cipherOid, const char* keyEncryptionOid)
{
    uint8_t usage = 0;
    // A certificate whose key usage cannot be read is refused here, before either path touches the
    // token.
    if (!recipient || recipient->cert.GetKeyUsage(&usage) != kDerOk)
        return CKR_FUNCTION_FAILED;
    // An RSA key cannot agree on a key and an EC key cannot take one: a
    // usage that allows both goes the way the key can go.
    const bool ec = recipient->cert.GetKeyType() == static_cast<int32_t>(CKK_EC);
    // With both bits set, an RSA certificate gets key transport and an EC certificate falls
    // through to key agreement. With keyEncipherment alone, transport is chosen whatever the key
    // type.
    const bool transport = (usage & kKeyUsageKeyEncipherment) && !(ec && (usage & kKeyUsageKeyAgreement));
    if (transport)
        return Pkcs7AddKeyTransportRecipient(message, recipient, session, contentKey, cipherOid,
                                             keyEncryptionOid);
    if (usage & kKeyUsageKeyAgreement)
        return Pkcs7AddKeyAgreementRecipient(message, recipient, session, contentKey, cipherOid,
                                             keyEncryptionOid);
    TraceWrite("Pkcs7 - Bad key usage (not key enchiperment/derive)");
    return CKR_FUNCTION_FAILED;
}

// Each check runs only if the one before it passed, and the wrap comes last, so a single test of
// rv afterwards covers all three outcomes. The message is changed only once the wrapped key is at
// hand.
CK_RV Pkcs7AddKeyTransportRecipient(CDerPkcs7& message, CCertificate* recipient, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE contentKey, const char* cipherOid,
                                    const char* keyEncryptionOid)
{
    // An empty text counts as no choice, and the default then depends on the content cipher. The
    // same OID is later written into the message, so it names the algorithm that really wrapped
    // the key.
    const char* oid =
        keyEncryptionOid && *keyEncryptionOid ? keyEncryptionOid : HelperPkcs11KeyTransportOid(cipherOid);
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    HelperPkcs11Mechanism mechanism;
    CK_OBJECT_HANDLE publicKey = 0;
    std::vector<uint8_t> wrapped;
    CK_RV rv = HelperPkcs11KeyWrapOid(oid, &mechanism);
    // Only the RSA transports: a key wrap OID names no transport.
    if (rv != CKR_OK || (mechanism.Type() != CKM_RSA_PKCS && mechanism.Type() != CKM_RSA_PKCS_OAEP))
    {
        TraceWrite("Pkcs7 - Failed to get wrapping mechanism");
        rv = CKR_FUNCTION_FAILED;
    }
    else if (!RecipientEncoding(recipient, &der, &derLength) ||
             !HelperPkcs11PublicKeyFromCertificate(der, derLength, true, session, &publicKey))
    {
        TraceWrite("Pkcs7 - Failed to find public key");
        rv = CKR_FUNCTION_FAILED;
    }
    else
        rv = Pkcs7WrapContentKey(session, publicKey, mechanism.Get(), contentKey, &wrapped);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to wrap key");
        return rv;
    }
    if (message.AddKeyTransRecipient(&recipient->cert, oid, wrapped.data(), wrapped.size()) != kDerOk)
    {
        TraceWrite("Pkcs7 - Failed to set recipient");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// Reads the curve from the recipient's public key object, because ECDH works only between two keys
// on the same curve. A failing module call is reported as CKR_FUNCTION_FAILED, not with its own
// code.
CK_RV Pkcs7GenerateEphemeralKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE recipientKey,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    // The session belongs to the caller, who goes on using it after this function, so it is
    // borrowed and not taken over.
    CHelperSession borrowed(session, CHelperSession::Borrow{});
    std::vector<uint8_t> parameters;
    if (borrowed.ReadAttribute(recipientKey, CKA_EC_PARAMS, &parameters) != CKR_OK || parameters.empty())
        return CKR_FUNCTION_FAILED;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE publicPattern[] = {
        {CKA_EC_PARAMS, parameters.data(), static_cast<CK_ULONG>(parameters.size())},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_DERIVE, &yes, sizeof yes}};
    // CKA_DERIVE allows the private key to be used in the derivation that follows, and CKA_PRIVATE
    // set to false lets it be made and used without a login.
    CK_ATTRIBUTE privatePattern[] = {{CKA_EXTRACTABLE, &yes, sizeof yes},
                                     {CKA_TOKEN, &no, sizeof no},
                                     {CKA_PRIVATE, &no, sizeof no},
                                     {CKA_DERIVE, &yes, sizeof yes}};
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return WrapperPkcs11().C_GenerateKeyPair(session, &mechanism, publicPattern, 3, privatePattern, 4,
                                             publicKey, privateKey) == CKR_OK
               ? CKR_OK
               : CKR_FUNCTION_FAILED;
}

// Gathers what the derivation needs: scheme, key type and length, SharedInfo and the recipient's
// point. wrapOid is null until the key exists, and then points into the constant table, so the
// caller does not release it.
CK_RV Pkcs7DeriveKeyEncryptionKey(CK_SESSION_HANDLE session, CCertificate* recipient,
                                  CK_OBJECT_HANDLE ephemeralPrivate, const char* cipherOid,
                                  const char* agreementOid, const char** wrapOid, CK_OBJECT_HANDLE* kek)
{
    *wrapOid = nullptr;
    // These values serve the default scheme, which skips the lookup below; for another scheme
    // HelperPkcs11EcdhKdfOid sets both.
    CK_MECHANISM_TYPE derive = CKM_ECDH1_DERIVE, kdf = CKM_SHA_1;
    if (!SameOid(agreementOid, kPkcs7DefaultAgreementOid) &&
        HelperPkcs11EcdhKdfOid(agreementOid, &derive, &kdf) != CKR_OK)
    {
        TraceWrite("Pkcs7 - Unsupported derive algorithm '%s'", agreementOid ? agreementOid : "");
        return CKR_FUNCTION_FAILED;
    }
    // Needed only to make the call; what counts here is the key type and length, since the
    // key-encryption key gets the same ones as the content key.
    HelperPkcs11Mechanism content;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG keyLength = 0;
    if (HelperPkcs11ContentCipherOid(cipherOid, &content, &keyType, &keyLength) != CKR_OK)
    {
        TraceWrite("Pkcs7 - Unsupported encrypt mechanism *%s'", cipherOid ? cipherOid : "");
        return CKR_FUNCTION_FAILED;
    }
    const char* wrap = Pkcs7WrapAlgorithmForCipher(cipherOid);
    if (!wrap)
    {
        TraceWrite("Pkcs7 - Bad key type (only 3DES and AES supported)");
        return CKR_FUNCTION_FAILED;
    }
    uint8_t sharedInfo[kPkcs7SharedInfoRoom];
    uint64_t sharedLength = sizeof sharedInfo;
    if (Pkcs7EncodeSharedInfo(wrap, sharedInfo, &sharedLength) != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to get shared info");
        return CKR_FUNCTION_FAILED;
    }
    std::vector<uint8_t> publicData;
    if (Pkcs7EncodePublicData(recipient, &publicData) != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to get public data");
        return CKR_FUNCTION_FAILED;
    }
    // The token combines the ephemeral private key with the recipient's public point. The
    // recipient reaches the same key from its own private key and the ephemeral public key carried
    // in the message.
    const CK_RV rv = HelperPkcs11DeriveKey(session, ephemeralPrivate, derive, kdf, sharedInfo,
                                           static_cast<CK_ULONG>(sharedLength), publicData.data(),
                                           static_cast<CK_ULONG>(publicData.size()), keyType, keyLength, kek);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to derive wrapping key");
        return rv;
    }
    *wrapOid = wrap;
    return CKR_OK;
}

// Works like Pkcs7WrapContentKey, but finds the mechanism itself from the key wrap OID and uses
// the derived key. Both C_WrapKey calls must get the same mechanism and keys, or the length from
// the first would not fit the second.
CK_RV Pkcs7WrapWithDerivedKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE contentKey, const char* wrapOid,
                              CK_OBJECT_HANDLE kek, std::vector<uint8_t>* wrapped)
{
    HelperPkcs11Mechanism mechanism;
    if (HelperPkcs11KeyWrapOid(wrapOid, &mechanism) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ULONG length = 0;
    CK_RV rv = p11.C_WrapKey(session, mechanism.Get(), kek, contentKey, nullptr, &length);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to get wrapped key data length");
        return rv;
    }
    std::vector<uint8_t> out(length);
    rv = p11.C_WrapKey(session, mechanism.Get(), kek, contentKey, out.data(), &length);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to get wrapped key data");
        return rv;
    }
    out.resize(length);
    *wrapped = std::move(out);
    return CKR_OK;
}

// Makes a new ephemeral pair for each recipient, derives the key-encryption key from it and wraps
// the content key with that. The message gets the ephemeral public key, the scheme, the wrap OID
// and the wrapped key, which is what the recipient needs to repeat the derivation.
CK_RV Pkcs7AddKeyAgreementRecipient(CDerPkcs7& message, CCertificate* recipient, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE contentKey, const char* cipherOid,
                                    const char* keyEncryptionOid)
{
    const char* scheme = keyEncryptionOid && *keyEncryptionOid ? keyEncryptionOid : kPkcs7DefaultAgreementOid;
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    CK_OBJECT_HANDLE recipientKey = 0;
    if (!RecipientEncoding(recipient, &der, &derLength) ||
        !HelperPkcs11PublicKeyFromCertificate(der, derLength, true, session, &recipientKey))
    {
        TraceWrite("Pkcs7 - Failed to find public key");
        return CKR_FUNCTION_FAILED;
    }
    // Declared before the first key is made, so each return below destroys whatever has been added
    // by then.
    ObjectsDestroyer made(session);
    CK_OBJECT_HANDLE ephemeralPublic = 0, ephemeralPrivate = 0;
    if (Pkcs7GenerateEphemeralKey(session, recipientKey, &ephemeralPublic, &ephemeralPrivate) != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to generate ephemeral key pair");
        return CKR_FUNCTION_FAILED;
    }
    made.Add(ephemeralPublic);
    made.Add(ephemeralPrivate);
    uint8_t* ephemeral = nullptr;
    uint64_t ephemeralLength = 0;
    // At least a tag and a length byte must be there, because the first byte is overwritten below.
    if (!HelperPkcs11GetPublicKey(session, ephemeralPublic, &ephemeral, &ephemeralLength) ||
        ephemeralLength < 2)
    {
        delete[] ephemeral;
        TraceWrite("Pkcs7 - Failed to get ephemeral public key info");
        return CKR_FUNCTION_FAILED;
    }
    // The originator's key is its SubjectPublicKeyInfo under the [1] tag
    // of OriginatorPublicKey.
    std::vector<uint8_t> originator(ephemeral, ephemeral + ephemeralLength);
    // The helper hands over a new[] block; once copied into the vector it is released here, and
    // the failing path above releases it too.
    delete[] ephemeral;
    // Implicit tagging replaces just the tag byte, while length and contents stay. A P-256 key
    // that begins 30 59 goes into the message as A1 59.
    originator[0] = 0xA1;
    const char* wrapOid = nullptr;
    CK_OBJECT_HANDLE kek = 0;
    CK_RV rv =
        Pkcs7DeriveKeyEncryptionKey(session, recipient, ephemeralPrivate, cipherOid, scheme, &wrapOid, &kek);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to derive key encrypt key");
        return rv;
    }
    // Added only after the derivation succeeded, when the handle is known to name a key.
    made.Add(kek);
    std::vector<uint8_t> wrapped;
    rv = Pkcs7WrapWithDerivedKey(session, contentKey, wrapOid, kek, &wrapped);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to wrap encrypt key");
        return rv;
    }
    if (message.AddKeyAgreeRecipient(&recipient->cert, originator.data(), originator.size(), scheme, wrapOid,
                                     wrapped.data(), wrapped.size()) != kDerOk)
    {
        TraceWrite("Pkcs7 - Failed to set recipient");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV Pkcs7Encrypt(const char* cipherOid, const char* keyEncryptionOid, bool appendCertificates,
                   CCertificate** recipients, uint64_t count, const uint8_t* content, uint64_t length,
                   uint8_t** message, uint64_t* messageLength)
{
    // Cleared before the first check, so a caller that ignores the result still sees null and 0
    // after a failure.
    if (message)
        *message = nullptr;
    if (messageLength)
        *messageLength = 0;
    if (count == 0 || !recipients)
    {
        TraceWrite("Pkcs7 - No recipient certificate specified");
        return CKR_FUNCTION_FAILED;
    }
    // Null content is accepted when length is 0, so an empty message can be encrypted.
    if (!message || !messageLength || (length && !content))
        return CKR_ARGUMENTS_BAD;
    HelperPkcs11Mechanism mechanism;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG keyLength = 0;
    // Without an OID the key type stays 0, which Pkcs7GenerateContentKey refuses as unsupported,
    // so the call still ends in an error.
    if (cipherOid)
    {
        const CK_RV rv = HelperPkcs11ContentCipherOid(cipherOid, &mechanism, &keyType, &keyLength);
        if (rv != CKR_OK)
        {
            TraceWrite("Pkcs7 - Failed to get encrypt mechanism info");
            return rv;
        }
    }
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE firstKey = 0;
    // This session serves the whole call: the other recipients' public keys are used in it as
    // well, because the content key is a session object that exists only on this token.
    if (!RecipientEncoding(recipients[0], &der, &derLength) ||
        !HelperPkcs11FindKeyOfCertificate(der, derLength, true, &slot, &session, &firstKey))
    {
        TraceWrite("Pkcs7 - Failed to get public key");
        TraceWrite("Pkcs7 - Failed to get session for first certificate");
        return CKR_FUNCTION_FAILED;
    }
    FirstSessionCloser closer(session);
    CK_OBJECT_HANDLE contentKey = 0;
    CK_RV rv = Pkcs7GenerateContentKey(session, keyType, keyLength, &contentKey);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to generate secret key");
        return rv;
    }
    // Declared after closer and therefore destroyed before it, so the key is removed while its
    // session is still open.
    ObjectsDestroyer keyGoes(session);
    keyGoes.Add(contentKey);
    std::vector<uint8_t> encrypted;
    rv = Pkcs7EncryptContent(session, contentKey, mechanism.Get(), content, length, &encrypted);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to encrypt data");
        return rv;
    }
    const std::vector<uint8_t> iv = mechanism.Iv();
    std::vector<uint8_t> parameters;
    if (!iv.empty())
    {
        // Room for the OCTET STRING header: a 16-byte IV gets 20 bytes, of which 18 are used,
        // namely 04 10 and the IV. A cipher without an IV leaves the parameters empty.
        parameters.resize(iv.size() + 4);
        uint64_t parametersLength = parameters.size();
        if (DerEncodeValue(kDerTagOctetString, iv.data(), iv.size(), parameters.data(), &parametersLength) !=
            kDerOk)
        {
            TraceWrite("Pkcs7 - Failed to encode parameters");
            return CKR_FUNCTION_FAILED;
        }
        parameters.resize(parametersLength);
    }
    CDerPkcs7 pkcs7;
    if (pkcs7.SetEnvelopedData(encrypted.data(), encrypted.size(), cipherOid, parameters.data(),
                               parameters.size()) != kDerOk)
    {
        TraceWrite("Pkcs7 - Failed to set data");
        return CKR_FUNCTION_FAILED;
    }
    uint64_t certificatesLength = 0;
    for (uint64_t i = 0; i < count; ++i)
    {
        // One keyEncryptionOid goes to every recipient, so a list that mixes RSA and EC
        // certificates should leave it null or empty, and each path then takes its own default.
        rv = Pkcs7AddRecipient(pkcs7, recipients[i], session, contentKey, cipherOid, keyEncryptionOid);
        if (rv != CKR_OK)
        {
            TraceWrite("Pkcs7 - Failed to append recipient %u", static_cast<unsigned>(i));
            return rv;
        }
        // The encoding is known to be there, as both recipient paths read it before they succeed.
        // The sum is kept even when no certificates are appended, because it also feeds the size
        // estimate below.
        RecipientEncoding(recipients[i], &der, &derLength);
        certificatesLength += derLength;
    }
    std::vector<uint8_t> encoded;
    // The certificates' total stands in for the issuer names and serials, and 1024 bytes per
    // recipient for the wrapped key and its algorithms. A low guess costs only another round in
    // EncodeMessage.
    if (EncodeMessage(pkcs7, certificatesLength + encrypted.size() + 64 + 1024 * count, &encoded) != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to encode");
        return CKR_FUNCTION_FAILED;
    }
    // Without appendCertificates the block ends with the message. With it, a 3000-byte message and
    // two certificates of 1000 bytes give 5000.
    const uint64_t total = encoded.size() + (appendCertificates ? certificatesLength : 0);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[total ? total : 1]);
    if (!out)
    {
        TraceWrite("Pkcs7 - Out of memory");
        return CKR_HOST_MEMORY;
    }
    std::memcpy(out.get(), encoded.data(), encoded.size());
    if (appendCertificates)
    {
        uint64_t at = encoded.size();
        for (uint64_t i = 0; i < count; ++i)
        {
            // Must give the same lengths as the loop that summed them, since total was sized from
            // that sum and the copy relies on it.
            RecipientEncoding(recipients[i], &der, &derLength);
            std::memcpy(out.get() + at, der, derLength);
            at += derLength;
        }
    }
    *message = out.release();
    *messageLength = total;
    // Ownership of the new[] block has passed to the caller, who releases it with delete[].
    return CKR_OK;
}
