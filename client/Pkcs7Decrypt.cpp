// Decrypting half of the token CMS functions: the recipient whose key is on
// a token, the content key by RSA unwrapping or by ECDH, the content
// decrypted in a token session; and the look-ups of the certificates a
// message names.
#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateLists.h"
#include "client/CertificateLookup.h"
#include "client/LoginHelpers.h"
#include "client/Pkcs7Enveloped.h"
#include "client/ShowDialogParams.h"
#include "client/SlotHelpers.h"
#include "client/TokenCrypto.h"
#include "client/TokenCryptoTables.h"
#include "der/cms/CDerPkcs7.h"
#include "der/x509/CCertificate.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace
{

// Decrypts CMS messages with a key on a PKCS#11 token and finds the certificates a message names.
// A message is cut to its own DER element and decoded, then a recipient is matched to a
// certificate by issuer and serial. The certificate's token yields the content key by RSA, or a
// key-encryption key by ECDH, and a token offering the cipher decrypts the content, possibly
// another one. Sessions, session keys and secret bytes belong to small scope objects, so an early
// return also cleans up. The listing functions share the decoding and matching but need no private
// key.
constexpr uint64_t kOriginatorPointRoom = 160;

// Bytes that are wiped when they go: content keys and decrypted content.
struct WipedBytes
{
    // Results leave by swapping this vector with the receiver's, so no second copy of the
    // plaintext arises; what the receiver held before lands here and is wiped instead.
    std::vector<uint8_t> bytes;
    ~WipedBytes() { Wipe(); }
    void Wipe()
    {
        // An empty vector may have a null data pointer, so there is nothing to hand to the wipe.
        if (!bytes.empty())
            SecureWipe(bytes.data(), bytes.size());
        bytes.clear();
    }
};

// Destroys the session keys made here and closes the session when it is
// the caller's to close.
class SessionObjects
{
public:
    // With close set, the session passes into this object's ownership; without it only the added
    // objects are cleaned up and the session must outlive this object.
    SessionObjects(CK_SESSION_HANDLE session, bool close) : m_session(session), m_close(close) {}
    ~SessionObjects()
    {
        // The objects go before the session, because their handles can only be used through an
        // open one. Zero handles are skipped, which lets callers add a handle before they check
        // whether creating it worked. Results are ignored, as a destructor has nobody to report
        // to.
        CWrapperPkcs11& p11 = WrapperPkcs11();
        for (CK_OBJECT_HANDLE object : m_objects)
            if (object)
                p11.C_DestroyObject(m_session, object);
        if (m_close)
            p11.C_CloseSession(m_session);
    }
    // A copy would destroy the same objects and close the same session a second time.
    SessionObjects(const SessionObjects&) = delete;
    SessionObjects& operator=(const SessionObjects&) = delete;
    void Add(CK_OBJECT_HANDLE object) { m_objects.push_back(object); }

private:
    CK_SESSION_HANDLE m_session;
    bool m_close;
    std::vector<CK_OBJECT_HANDLE> m_objects;
};

// The length of the message's own DER element (the certificates a sender
// appended follow it); 0 when it is none.
uint64_t OwnElementLength(const uint8_t* message, uint64_t length)
{
    // The shortest DER element is a tag and one length byte.
    if (!message || length < 2)
        return 0;
    uint64_t header = 0;
    // A negative result means an unreadable length. For a message starting 30 82 01 00 the header
    // is 4 and the contents are 256, so the element is 260 bytes long; a buffer shorter than that
    // is refused.
    const int32_t contents = DerGetLength(message, length, &header);
    if (contents < 0 || header + static_cast<uint64_t>(contents) > length)
        return 0;
    return header + static_cast<uint64_t>(contents);
}

// Decodes the message's own element alone, so certificates appended behind it do not disturb the
// decoder. A length of 0 fails here before the decoder is called.
bool DecodeMessage(CDerPkcs7& pkcs7, const uint8_t* message, uint64_t length)
{
    const uint64_t own = OwnElementLength(message, length);
    return own && pkcs7.Decode(message, own) == kDerOk;
}

// The INTEGER element of serial-number contents, as CKA_SERIAL_NUMBER and
// the store hold it.
std::vector<uint8_t> SerialElement(const DerValue& contents)
{
    // Builds tag, length and contents, with the length in its shortest DER form: 16 bytes give 02
    // 10, 200 bytes give 02 81 C8 and 300 bytes give 02 82 01 2C, each followed by the contents.
    std::vector<uint8_t> element{0x02};
    const uint64_t n = contents.length;
    if (n < 0x80)
        element.push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
        element.insert(element.end(), {0x81, static_cast<uint8_t>(n)});
    else
        element.insert(element.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    element.insert(element.end(), contents.data, contents.data + n);
    return element;
}

// Looks the certificate up after turning the message's bare serial contents back into a full
// INTEGER element. The record belongs to the caller, who releases it with CertificateFree; null
// means not found or an empty name or serial.
CCertificate* FindByIssuerSerial(const DerValue& issuer, const DerValue& serial)
{
    if (issuer.Empty() || serial.Empty())
        return nullptr;
    const std::vector<uint8_t> element = SerialElement(serial);
    CCertificate* found = nullptr;
    if (!CertificateFindByIssuerSerial(issuer.data, issuer.length, element.data(), element.size(), &found))
        return nullptr;
    return found;
}

// Accepts a null certificate and then returns false. The bytes are lent by the certificate:
// callers do not free them and must not use them after it is gone.
bool CertificateEncoding(CCertificate* certificate, const uint8_t** der, uint64_t* length)
{
    return certificate && certificate->GetEncoding(der, length);
}

// The private key of the certificate's key object, logging the session in
// when it is hidden: 0, the login result, or 6.
CK_RV PrivateKey(UiWindow parent, const char* pin, CCertificate* certificate, CK_SLOT_ID slot,
                 CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE* key,
                 bool* loginFailed)
{
    *loginFailed = false;
    // The search comes before the login, so a key that is already visible costs the user no PIN
    // prompt.
    if (HelperPkcs11FindKeyForCertificate(session, publicKey, true, key))
        return CKR_OK;
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    CertificateEncoding(certificate, &der, &derLength);
    // The login receives the slot, the purpose and the certificate along with the PIN.
    ShowDialogParams params{};
    params.slotId = slot;
    params.action = SHOW_DIALOG_ACTION_DECRYPT;
    params.certificate = der;
    params.certificateLength = derLength;
    const CK_RV rv = HelperPkcs11LoginSession(parent, session, CKU_USER, pin, &params);
    if (rv != CKR_OK)
    {
        *loginFailed = true;
        // The flag tells a failed login from a key that is missing after a good one, which the
        // result code alone does not show.
        return rv;
    }
    // Private objects become visible to a session once the user is logged in, so the same search
    // is worth repeating.
    return HelperPkcs11FindKeyForCertificate(session, publicKey, true, key) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The certificate's token session, closed when this goes, and the private
// key of its key object; what failed when it is not found.
struct CertificateKey
{
    // Names the step that failed, so that each caller can write its own trace text while the
    // result code is passed on unchanged.
    enum Failure
    {
        kNone,
        kPublicKey,
        kLogin,
        kPrivateKey
    };
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    Failure failure = kNone;
    // Stays empty until a session has been found; from then on it closes that session and destroys
    // the keys added to it when this structure goes.
    std::optional<SessionObjects> objects;
};

// Finds the session holding the certificate and the key object's private
// key, logging the session in when the key is hidden.
CK_RV OpenCertificateKey(UiWindow parent, const char* pin, CCertificate* certificate, CertificateKey* key)
{
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    // The slot noted in the certificate goes in as the starting value; the search writes back the
    // slot, the session and the public key it found.
    key->slot = certificate ? certificate->slotId : 0;
    CK_OBJECT_HANDLE publicKey = 0;
    if (!CertificateEncoding(certificate, &der, &derLength) ||
        !HelperPkcs11FindCertificateSession(der, derLength, nullptr, &key->slot, &key->session, &publicKey))
    {
        key->failure = CertificateKey::kPublicKey;
        return CKR_FUNCTION_FAILED;
    }
    // Pkcs7DecryptKeyTransport reads this slot later, when this session is already closed, to
    // choose the token for the content.
    certificate->slotId = key->slot;
    // Ownership is taken before the login, so a refused PIN or a missing key still closes the
    // session.
    key->objects.emplace(key->session, true);
    bool loginFailed = false;
    const CK_RV rv = PrivateKey(parent, pin, certificate, key->slot, key->session, publicKey,
                                &key->privateKey, &loginFailed);
    if (rv != CKR_OK)
        key->failure = loginFailed ? CertificateKey::kLogin : CertificateKey::kPrivateKey;
    return rv;
}

// The data decrypted in the session under the initialised operation.
CK_RV DecryptAll(CK_SESSION_HANDLE session, const CBuffer& encrypted, WipedBytes* out)
{
    // Decryption does not lengthen the data, so the encrypted length is room enough: with PKCS
    // padding, 48 bytes in 16-byte blocks give 32 to 47. Empty input still gets one byte, which
    // keeps the output pointer valid.
    out->bytes.resize(encrypted.length ? encrypted.length : 1);
    CK_ULONG outLength = static_cast<CK_ULONG>(out->bytes.size());
    const CK_RV rv =
        HelperPkcs11DecryptChunked(session, true, encrypted.data, static_cast<CK_ULONG>(encrypted.length),
                                   out->bytes.data(), &outLength);
    if (rv != CKR_OK)
    {
        // A failure midway may have left decrypted parts in the buffer, so they are wiped before
        // the error is returned.
        out->Wipe();
        return rv;
    }
    // Cuts off the room that the removed padding left unused.
    out->bytes.resize(outLength);
    return CKR_OK;
}

// The originator's point as X || Y, from [1] OriginatorPublicKey
// { algorithm, BIT STRING 04 || X || Y }.  The curve is the recipient's:
// senders leave the algorithm's parameters out (RFC 5753), so the key is
// not decoded as a whole.
bool OriginatorPoint(const CBuffer& originator, uint8_t* point, uint64_t* length)
{
    // On input the length is the room in the point buffer, on success the bytes written. On
    // failure neither is touched.
    DerValue contents, bits;
    uint64_t header = 0;
    if (!originator.data ||
        DerGetTaggedValue(originator.data, originator.length, &contents, 0xA1) != kDerOk ||
        contents.length < 2 || contents.data[0] != kDerTagSequence)
        return false;
    // Measures the algorithm element merely to step over it; something must follow it, so an
    // element that fills the contents completely is refused.
    const int32_t algorithmLength = DerGetLength(contents.data, contents.length, &header);
    if (algorithmLength < 0 || header + static_cast<uint64_t>(algorithmLength) >= contents.length)
        return false;
    const uint64_t skip = header + static_cast<uint64_t>(algorithmLength);
    if (DerGetTaggedValue(contents.data + skip, contents.length - skip, &bits, kDerTagBitString) != kDerOk)
        return false;
    // No unused bits, the uncompressed form, two coordinates.
    if (bits.length < 4 || bits.data[0] != 0 || bits.data[1] != 0x04 || (bits.length - 2) % 2 != 0 ||
        bits.length - 2 > *length)
        return false;
    // Drops the unused-bits byte and the 04 marker. A P-256 key has a 66-byte bit string and gives
    // 64 bytes, a P-521 key has 134 and gives 132, which fits the 160-byte room.
    std::memcpy(point, bits.data + 2, bits.length - 2);
    *length = bits.length - 2;
    return true;
}

// The slot that runs the mechanisms: the given one when its token offers
// them, else the first token slot that does (a card offers no symmetric
// cipher; the session token or a soft token does); 0 when none does.
CK_SLOT_ID SlotOffering(CK_SLOT_ID slot, CK_MECHANISM_TYPE first, CK_MECHANISM_TYPE second)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // A second mechanism of 0 means that the first is enough; otherwise one token must offer both,
    // since the key unwrapped there is also used there.
    auto offers = [&](CK_SLOT_ID candidate)
    {
        CK_MECHANISM_INFO info{};
        return p11.C_GetMechanismInfo(candidate, first, &info) == CKR_OK &&
               (!second || p11.C_GetMechanismInfo(candidate, second, &info) == CKR_OK);
    };
    // The given slot is preferred: the key can then stay on its own token.
    if (offers(slot))
        return slot;
    CK_SLOT_ID* ids = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &ids);
    // Frees the array of slot numbers on each way out of the function.
    std::unique_ptr<CK_SLOT_ID[]> owned(ids);
    // The given slot has just been asked in vain, so it is not asked again.
    for (CK_ULONG i = 0; i < count; ++i)
        if (ids[i] != slot && offers(ids[i]))
            return ids[i];
    return 0;
}

// A public session key of the bytes that decrypts and unwraps: the key's
// token may have been logged out when another session closed (the last
// session of a standard module ends its login).
CK_RV CreateSessionKey(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, const uint8_t* key, CK_ULONG keyLength,
                       CK_OBJECT_HANDLE* handle)
{
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    // A false CKA_TOKEN makes this a session object that is not stored on the token and ends with
    // the session. A false CKA_PRIVATE lets it be created and used without a login.
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                              {CKA_KEY_TYPE, &keyType, sizeof keyType},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_PRIVATE, &no, sizeof no},
                              {CKA_DECRYPT, &yes, sizeof yes},
                              {CKA_UNWRAP, &yes, sizeof yes},
                              {CKA_VALUE, const_cast<uint8_t*>(key), keyLength}};
    // The count must follow the number of entries in the pattern.
    return WrapperPkcs11().C_CreateObject(session, pattern, 7, handle);
}

// The content key unwrapped with the key-encryption key inside the token,
// and the content decrypted with it; the content key goes after.
CK_RV UnwrapAndDecrypt(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE kek, HelperPkcs11KeyAgreement& agreement,
                       const DerRecipientKey& recipientKey, const CBuffer& encrypted,
                       std::vector<uint8_t>* data)
{
    // The wrap mechanism goes without a parameter; for AES key wrap this selects the standard's
    // default initial value.
    CK_MECHANISM wrap{agreement.wrap, nullptr, 0};
    CK_OBJECT_HANDLE contentKey = 0;
    // The new key exists as a handle in this session, so its value does not pass through the
    // program's memory here. It must therefore be used in this same session.
    CK_RV rv = HelperPkcs11UnwrapKey(session, kek, &wrap, recipientKey.encryptedKey.data,
                                     static_cast<CK_ULONG>(recipientKey.encryptedKey.length),
                                     agreement.contentKeyType, &contentKey);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to decrypt data");
        return rv;
    }
    // The session is still the caller's, hence no closing; this destroys the content key on
    // success and on failure alike.
    SessionObjects objects(session, false);
    objects.Add(contentKey);
    WipedBytes out;
    rv = WrapperPkcs11().C_DecryptInit(session, agreement.content.Get(), contentKey);
    if (rv == CKR_OK)
        rv = DecryptAll(session, encrypted, &out);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Decrypt failed");
        TraceWrite("Pkcs7 - Failed to decrypt data");
        return rv;
    }
    TraceWrite("HelperPkcs11 - Decrypt successful (%u bytes)", static_cast<unsigned>(out.bytes.size()));
    // The plaintext changes hands without a copy, and the local buffer then wipes whatever the
    // caller's vector held.
    data->swap(out.bytes);
    return CKR_OK;
}

} // namespace

// Compares names byte for byte, so the same name in a different encoding does not match. A null
// certificate or one without an issuer matches nothing.
bool Pkcs7SameIssuerSerial(CCertificate* certificate, const DerValue& issuer, const DerValue& serial)
{
    if (!certificate)
        return false;
    const DerValue& ownIssuer = certificate->cert.Issuer();
    // The certificate keeps the serial as a whole element and the message as bare contents, so a
    // 16-byte serial is 18 bytes long here; the comparison skips the first two.
    const DerValue& ownSerial = certificate->cert.SerialNumber();
    if (ownIssuer.Empty() || ownIssuer.length != issuer.length ||
        std::memcmp(ownIssuer.data, issuer.data, issuer.length) != 0)
        return false;
    // The element read as tag, one length byte and contents.
    return ownSerial.length == serial.length + 2 && serial.length &&
           std::memcmp(ownSerial.data + 2, serial.data, serial.length) == 0;
}

// Takes the first recipient, in message order, whose certificate can be found. Kind 1 names one
// certificate and kind 2 a list of keys with one each; other kinds are passed over. The record
// found is the caller's to free, and the two indexes are set only on success.
bool Pkcs7FindRecipientCertificate(const CDerPkcs7& message, uint64_t* recipient, uint64_t* key,
                                   CCertificate** found)
{
    *found = nullptr;
    for (uint64_t i = 0; i < message.RecipientCount(); ++i)
    {
        const DerRecipientInfo* info = message.Recipient(i);
        if (info->kind == 1)
            *found = FindByIssuerSerial(info->issuer, info->serialNumber);
        // The search stops at the first hit, so a record already found is not overwritten and
        // lost.
        for (uint64_t k = 0; info->kind == 2 && k < info->keyCount && !*found; ++k)
        {
            *found = FindByIssuerSerial(info->keys[k].issuer, info->keys[k].serialNumber);
            if (*found)
                *key = k;
        }
        if (*found)
        {
            *recipient = i;
            // A recipient of kind 1 has no key list, so its index is set to a plain 0.
            if (info->kind == 1)
                *key = 0;
            return true;
        }
    }
    return false;
}

// The counterpart of Pkcs7FindRecipientCertificate for a certificate already at hand: it compares
// without any look-up and creates no record. The indexes keep their values when nothing matches.
bool Pkcs7FindRecipientInfo(const CDerPkcs7& message, CCertificate* certificate, uint64_t* recipient,
                            uint64_t* key)
{
    for (uint64_t i = 0; i < message.RecipientCount(); ++i)
    {
        const DerRecipientInfo* info = message.Recipient(i);
        if (info->kind == 1 && Pkcs7SameIssuerSerial(certificate, info->issuer, info->serialNumber))
        {
            *recipient = i;
            *key = 0;
            return true;
        }
        // One key agreement recipient can serve several certificates, so both its index and that
        // of the key are needed to find the right encrypted key.
        for (uint64_t k = 0; info->kind == 2 && k < info->keyCount; ++k)
            if (Pkcs7SameIssuerSerial(certificate, info->keys[k].issuer, info->keys[k].serialNumber))
            {
                *recipient = i;
                *key = k;
                return true;
            }
    }
    return false;
}

// Writes the content key itself into the caller's buffer, which must hold keyLength bytes. It is
// tried as an unwrap first and as a plain decryption when the key or module does not allow
// unwrapping. The session is closed again on return.
CK_RV Pkcs7UnwrapContentKey(UiWindow parent, const char* pin, CCertificate* certificate, CK_MECHANISM* unwrap,
                            const uint8_t* encryptedKey, uint64_t encryptedLength, uint8_t* key,
                            CK_ULONG keyLength)
{
    CertificateKey token;
    CK_RV rv = OpenCertificateKey(parent, pin, certificate, &token);
    if (rv != CKR_OK)
    {
        // A failed login is traced as a missing private key here; the result code still tells them
        // apart.
        TraceWrite(token.failure == CertificateKey::kPublicKey ? "Pkcs7 - Failed to get public key"
                                                               : "Pkcs7 - Failed to get private key");
        return rv;
    }
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    // The object serves only to have its value read, so it needs no cipher type;
    // Pkcs7DecryptContent gives the key its real type later.
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // Its value is read: asked for as not sensitive and extractable, since
    // modules make secrets sensitive by default.
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                              {CKA_KEY_TYPE, &keyType, sizeof keyType},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_SENSITIVE, &no, sizeof no},
                              {CKA_EXTRACTABLE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE unwrapped = 0;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    WipedBytes value;
    rv = p11.C_UnwrapKey(token.session, unwrap, token.privateKey, const_cast<uint8_t*>(encryptedKey),
                         static_cast<CK_ULONG>(encryptedLength), pattern, 5, &unwrapped);
    if (rv == CKR_OK)
    {
        // The value passes through here once, to become the content key:
        // the secret goes at once and every copy is wiped.
        token.objects->Add(unwrapped);
        // The session remains the property of token, which closes it; the helper borrows it to
        // read the value.
        CHelperSession borrowed(token.session, CHelperSession::Borrow{});
        rv = borrowed.ReadAttribute(unwrapped, CKA_VALUE, &value.bytes);
        // The secret is removed even when reading failed. The clean-up of token tries the handle
        // once more and ignores the answer.
        p11.C_DestroyObject(token.session, unwrapped);
    }
    else if (rv == CKR_MECHANISM_INVALID || rv == CKR_FUNCTION_NOT_SUPPORTED ||
             rv == CKR_KEY_FUNCTION_NOT_PERMITTED)
    {
        // A key that decrypts but does not unwrap (a card's): the same
        // bytes by decryption.
        value.bytes.resize(encryptedLength ? encryptedLength : 1);
        // RSA output is no longer than its input: 256 encrypted bytes may give a 32-byte key. The
        // length starts as the room and comes back as the true size.
        CK_ULONG valueLength = static_cast<CK_ULONG>(value.bytes.size());
        // The unwrap mechanism is used again as it is, so the same padding is removed and the same
        // key bytes come out.
        rv = p11.C_DecryptInit(token.session, unwrap, token.privateKey);
        if (rv == CKR_OK)
            rv = p11.C_Decrypt(token.session, const_cast<uint8_t*>(encryptedKey),
                               static_cast<CK_ULONG>(encryptedLength), value.bytes.data(), &valueLength);
        if (rv == CKR_OK)
            value.bytes.resize(valueLength);
    }
    // With no bytes at hand the module's own code is returned. After a failed decryption the
    // buffer still has its size, so that case goes on to the next test and becomes
    // CKR_FUNCTION_FAILED.
    if (rv != CKR_OK && value.bytes.empty())
    {
        TraceWrite("Pkcs7 - Failed to unwrap key");
        return rv;
    }
    // The length must match exactly: 24 bytes where the cipher wants 32 are refused, as copying
    // would read past the value, and a longer value would be cut silently.
    if (rv != CKR_OK || value.bytes.size() != keyLength)
    {
        TraceWrite("Pkcs7 - Failed to get key value");
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(key, value.bytes.data(), keyLength);
    return CKR_OK;
}

// Puts the raw content key into a new session on the given slot and decrypts there. The slot must
// offer the cipher, which callers settle with SlotOffering. The output vector is changed only on
// success.
CK_RV Pkcs7DecryptContent(CK_SLOT_ID slot, CK_KEY_TYPE keyType, CK_MECHANISM* mechanism,
                          const uint8_t* encrypted, uint64_t length, const uint8_t* key, CK_ULONG keyLength,
                          std::vector<uint8_t>* data)
{
    CHelperSession session(slot);
    if (!session.IsOpen())
        return session.OpenResult();
    CBuffer input;
    if (input.Assign(encrypted, length) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = CreateSessionKey(session.Handle(), keyType, key, keyLength, &object);
    // Declared after the session, so it goes first and destroys the key while the session is still
    // open. When the key was not created its handle is 0 and is skipped.
    SessionObjects objects(session.Handle(), false);
    objects.Add(object);
    WipedBytes out;
    if (rv == CKR_OK)
        rv = WrapperPkcs11().C_DecryptInit(session.Handle(), mechanism, object);
    if (rv == CKR_OK)
        rv = DecryptAll(session.Handle(), input, &out);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Decrypt failed");
        return rv;
    }
    TraceWrite("Pkcs7 - Decrypt successful (%u bytes)", static_cast<unsigned>(out.bytes.size()));
    data->swap(out.bytes);
    return CKR_OK;
}

// Handles a recipient whose content key was encrypted with the certificate's public key. The key
// is fetched into memory because the token that decrypted it may be unable to run the content
// cipher.
CK_RV Pkcs7DecryptKeyTransport(UiWindow parent, const char* pin, CCertificate* certificate,
                               const DerRecipientInfo& recipient, const DerAlgorithm& contentAlgorithm,
                               const CBuffer& encrypted, std::vector<uint8_t>* data)
{
    HelperPkcs11Mechanism unwrap, content;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG keyLength = 0;
    if (HelperPkcs11KeyTransportMechanism(recipient.keyEncryptionAlgorithm, contentAlgorithm, &unwrap,
                                          &content, &keyType, &keyLength) != CKR_OK ||
        (unwrap.Type() == 0 && content.Type() == 0))
    {
        TraceWrite("Pkcs7 - Failed to get mechanism info");
        return CKR_FUNCTION_FAILED;
    }
    WipedBytes key;
    // The content cipher dictates the length, and Pkcs7UnwrapContentKey accepts no other.
    key.bytes.resize(keyLength);
    CK_RV rv = Pkcs7UnwrapContentKey(parent, pin, certificate, unwrap.Get(), recipient.encryptedKey.data,
                                     recipient.encryptedKey.length, key.bytes.data(), keyLength);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to unwrap key");
        return rv;
    }
    // The content on the certificate's token, or on one that offers the
    // cipher when it does not (a card).
    const CK_SLOT_ID symmetric = SlotOffering(certificate->slotId, content.Type(), 0);
    // With no suitable token the result is CKR_MECHANISM_INVALID, and no session is opened.
    rv = symmetric ? Pkcs7DecryptContent(symmetric, keyType, content.Get(), encrypted.data, encrypted.length,
                                         key.bytes.data(), keyLength, data)
                   : CKR_MECHANISM_INVALID;
    if (rv != CKR_OK)
        TraceWrite("Pkcs7 - Failed to decrypt data");
    return rv;
}

// The parameters of the key agreement algorithm are themselves an algorithm, the key wrap. Its
// identifier goes into the shared info, which must equal the sender's byte for byte, or the
// derived key would differ.
CK_RV Pkcs7DecodeSharedInfo(const DerRecipientInfo& recipient, uint8_t* sharedInfo, uint64_t* length)
{
    const DerValue& parameters = recipient.keyAgreementAlgorithm.parameters;
    DerAlgorithm wrap;
    if (parameters.Empty() || parameters.data[0] != kDerTagSequence ||
        DerDecodeAlgorithm(parameters.data, parameters.length, &wrap) != kDerOk)
        return CKR_FUNCTION_FAILED;
    return Pkcs7EncodeSharedInfo(wrap.oidText, sharedInfo, length) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Derives a key-encryption key from the sender's point and the certificate's private key, unwraps
// the content key with it and decrypts. The message's parts are checked before the token is
// opened, so a malformed message asks for no PIN.
CK_RV Pkcs7DecryptKeyAgreement(UiWindow parent, const char* pin, CCertificate* certificate,
                               const DerRecipientInfo& recipient, const DerRecipientKey& recipientKey,
                               const DerAlgorithm& contentAlgorithm, const CBuffer& encrypted,
                               std::vector<uint8_t>* data)
{
    uint8_t point[kOriginatorPointRoom];
    uint64_t pointLength = sizeof point;
    if (!OriginatorPoint(recipient.originator, point, &pointLength))
    {
        TraceWrite("Pkcs7 - Bad public key");
        return CKR_FUNCTION_FAILED;
    }
    HelperPkcs11KeyAgreement agreement;
    if (HelperPkcs11KeyAgreementMechanism(recipient.keyAgreementAlgorithm, contentAlgorithm, &agreement) !=
        CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to get mechanism info");
        return CKR_FUNCTION_FAILED;
    }
    uint8_t sharedInfo[kPkcs7SharedInfoRoom];
    uint64_t sharedLength = sizeof sharedInfo;
    if (Pkcs7DecodeSharedInfo(recipient, sharedInfo, &sharedLength) != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to get shared info");
        return CKR_FUNCTION_FAILED;
    }
    CertificateKey token;
    CK_RV rv = OpenCertificateKey(parent, pin, certificate, &token);
    if (rv != CKR_OK)
    {
        TraceWrite(token.failure == CertificateKey::kPublicKey ? "Pkcs7 - Failed to find public key"
                   : token.failure == CertificateKey::kLogin   ? "Pkcs7 - Failed to login session"
                                                               : "Pkcs7 - Failed to find private key");
        return rv;
    }
    // Both the content cipher and the key wrap are asked for, since UnwrapAndDecrypt runs them in
    // one session.
    const CK_SLOT_ID symmetric = SlotOffering(token.slot, agreement.content.Type(), agreement.wrap);
    if (symmetric == token.slot)
    {
        // When the certificate's own token can do both, the key-encryption key is derived as an
        // object there and its value stays out of this program's memory.
        CK_OBJECT_HANDLE kek = 0;
        rv = HelperPkcs11DeriveKey(token.session, token.privateKey, agreement.derive, agreement.kdfDigest,
                                   sharedInfo, static_cast<CK_ULONG>(sharedLength), point,
                                   static_cast<CK_ULONG>(pointLength), agreement.wrapKeyType,
                                   agreement.wrapKeyLength, &kek);
        if (rv != CKR_OK)
        {
            TraceWrite("Pkcs7 - Failed to derive key");
            return rv;
        }
        // Held by token, this key outlives the content key and is destroyed just before the
        // session closes.
        token.objects->Add(kek);
        return UnwrapAndDecrypt(token.session, kek, agreement, recipientKey, encrypted, data);
    }
    // A token without the key wrap or the content cipher (a card) agrees
    // on the key-encryption key; the token that has both unwraps the
    // content key with it and decrypts.
    WipedBytes kekValue;
    // Here the key-encryption key has to cross from one token to another, so its value is held in
    // a buffer that is wiped on every return.
    kekValue.bytes.resize(agreement.wrapKeyLength);
    CK_ULONG kekLength = agreement.wrapKeyLength;
    rv = symmetric
             ? HelperPkcs11DeriveSecret(token.session, token.privateKey, nullptr, agreement.kdfDigest,
                                        sharedInfo, static_cast<CK_ULONG>(sharedLength), point,
                                        static_cast<CK_ULONG>(pointLength), kekValue.bytes.data(), &kekLength)
             : CKR_MECHANISM_INVALID;
    // A secret of another length is unusable as the wrap key, even if the derivation reported
    // success; that case has no error code of its own and returns CKR_FUNCTION_FAILED.
    if (rv != CKR_OK || kekLength != agreement.wrapKeyLength)
    {
        TraceWrite("Pkcs7 - Failed to derive key");
        return rv != CKR_OK ? rv : CKR_FUNCTION_FAILED;
    }
    // The second token gets its own session, while the certificate's session stays open until this
    // function returns.
    CHelperSession other(symmetric);
    if (!other.IsOpen())
        return other.OpenResult();
    CK_OBJECT_HANDLE kek = 0;
    rv = CreateSessionKey(other.Handle(), agreement.wrapKeyType, kekValue.bytes.data(), kekLength, &kek);
    // Declared after the session it uses, so the key is destroyed before that session ends.
    SessionObjects otherObjects(other.Handle(), false);
    otherObjects.Add(kek);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to derive key");
        return rv;
    }
    return UnwrapAndDecrypt(other.Handle(), kek, agreement, recipientKey, encrypted, data);
}

// Finds the recipient, decrypts by its kind and returns the content in a new array that the caller
// releases with delete[]. With a null certificate a matching one is looked up; a given one must be
// among the recipients.
CK_RV Pkcs7Decrypt(UiWindow parent, CCertificate* certificate, const char* pin, const uint8_t* message,
                   uint64_t length, uint8_t** data, uint64_t* dataLength)
{
    // The outputs are cleared before any check, so a caller sees null and 0 after each failure.
    if (data)
        *data = nullptr;
    if (dataLength)
        *dataLength = 0;
    if (!data || !dataLength)
        return CKR_ARGUMENTS_BAD;
    CDerPkcs7 pkcs7;
    if (!DecodeMessage(pkcs7, message, length))
    {
        TraceWrite("Pkcs7 - Failed to decode");
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    uint64_t recipient = 0, key = 0;
    // Owns a certificate only when it was looked up here; one passed in by the caller is never
    // freed.
    std::unique_ptr<CCertificate, void (*)(CCertificate*)> found(nullptr, CertificateFree);
    if (!certificate)
    {
        CCertificate* record = nullptr;
        if (!Pkcs7FindRecipientCertificate(pkcs7, &recipient, &key, &record))
        {
            TraceWrite("Pkcs7 - Failed to find decrypt certificate");
            return CKR_FUNCTION_FAILED;
        }
        found.reset(record);
        certificate = record;
    }
    else if (!Pkcs7FindRecipientInfo(pkcs7, certificate, &recipient, &key))
    {
        TraceWrite("Pkcs7 - Failed to find specified decrypt certificate");
        return CKR_FUNCTION_FAILED;
    }
    // Both searches report recipients of kind 1 or 2 only, and the key index belongs to this very
    // recipient.
    const DerRecipientInfo& info = *pkcs7.Recipient(recipient);
    WipedBytes content;
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (info.kind == 1)
        rv = Pkcs7DecryptKeyTransport(parent, pin, certificate, info, pkcs7.ContentEncryptionAlgorithm(),
                                      pkcs7.EncryptedContent(), &content.bytes);
    else if (info.kind == 2)
        rv = Pkcs7DecryptKeyAgreement(parent, pin, certificate, info, info.keys[key],
                                      pkcs7.ContentEncryptionAlgorithm(), pkcs7.EncryptedContent(),
                                      &content.bytes);
    if (rv != CKR_OK)
        return rv;
    // Empty content still gets a one-byte array, so a null pointer means failure and a length of 0
    // means an empty message. The working copy is wiped on return; this one is the caller's
    // concern.
    uint8_t* out = new (std::nothrow) uint8_t[content.bytes.empty() ? 1 : content.bytes.size()];
    if (!out)
        return CKR_HOST_MEMORY;
    if (!content.bytes.empty())
        std::memcpy(out, content.bytes.data(), content.bytes.size());
    *data = out;
    *dataLength = content.bytes.size();
    return CKR_OK;
}

// Counts the message's certificates that are held by a token. If it carries none, it counts the
// recipients whose certificate can be looked up. An undecodable message counts as 0.
uint64_t Pkcs7CountTokenCertificates(const uint8_t* message, uint64_t length)
{
    CDerPkcs7 pkcs7;
    if (!DecodeMessage(pkcs7, message, length))
    {
        TraceWrite("Pkcs7 - Failed to decode");
        return 0;
    }
    uint64_t counted = 0;
    if (pkcs7.CertificateCount())
    {
        for (uint64_t i = 0; i < pkcs7.CertificateCount(); ++i)
        {
            const uint8_t* der = nullptr;
            uint64_t derLength = 0;
            CDerCert* certificate = pkcs7.Certificate(i);
            // A certificate that cannot be encoded counts as not found, and the token search is
            // not made for it.
            const bool found = certificate && certificate->GetEncoding(&der, &derLength) == kDerOk &&
                               HelperPkcs11FindCertificate(0, der, derLength);
            TraceWrite(found ? "Pkcs7 - Signature certificate %u found"
                             : "Pkcs7 - Signature certificate %u NOT found",
                       static_cast<unsigned>(i));
            counted += found ? 1 : 0;
        }
        return counted;
    }
    for (uint64_t i = 0; i < pkcs7.RecipientCount(); ++i)
    {
        const DerRecipientInfo* info = pkcs7.Recipient(i);
        // Key agreement recipients do not enter this count.
        if (info->kind != 1)
            continue;
        CCertificate* record = FindByIssuerSerial(info->issuer, info->serialNumber);
        TraceWrite(record ? "Pkcs7 - Recipient certificate %u found"
                          : "Pkcs7 - Recipient certificate %u NOT found",
                   static_cast<unsigned>(i));
        // The record merely proves that the certificate exists, so it is released at once.
        counted += record ? 1 : 0;
        CertificateFree(record);
    }
    return counted;
}

// Walks the DER elements that follow the message's own. With a message of 1000 bytes and
// certificates of 800 and 700 behind it, the walk stops at 1000 and 1800 and ends at 2500. The
// caller frees the record returned.
CCertificate* Pkcs7FindAppendedCertificate(const uint8_t* message, uint64_t length, const DerValue& issuer,
                                           const DerValue& serial)
{
    for (uint64_t at = OwnElementLength(message, length); at && at < length;)
    {
        // Without a readable length the start of the next element is unknown, so the walk ends
        // here.
        const uint64_t element = OwnElementLength(message + at, length - at);
        if (!element)
            break;
        // An element that is no certificate gives no record and is stepped over.
        CCertificate* record = CertificateCreate(message + at, element);
        if (record && Pkcs7SameIssuerSerial(record, issuer, serial))
        {
            TraceWrite("Pkcs7 - Found appended certificate");
            return record;
        }
        CertificateFree(record);
        at += element;
    }
    return nullptr;
}

// Fills the caller's array, which must have kPkcs7MaxListed places, from the front without gaps.
// Certificates carried in the message take precedence over its recipients, and an empty result is
// a failure. The records are the caller's to free.
CK_RV Pkcs7ListRecipients(const uint8_t* message, uint64_t length, CCertificate** list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    // Clearing comes before decoding, so the caller can go through the array whatever the result.
    for (uint64_t i = 0; i < kPkcs7MaxListed; ++i)
        list[i] = nullptr;
    CDerPkcs7 pkcs7;
    if (!DecodeMessage(pkcs7, message, length))
    {
        TraceWrite("Pkcs7 - Failed to decode");
        return CKR_FUNCTION_FAILED;
    }
    uint64_t listed = 0;
    if (pkcs7.CertificateCount())
    {
        for (uint64_t i = 0; i < pkcs7.CertificateCount() && listed < kPkcs7MaxListed; ++i)
        {
            const uint8_t* der = nullptr;
            uint64_t derLength = 0;
            CDerCert* certificate = pkcs7.Certificate(i);
            // The count rises only for a record that was made, so a bad certificate's place is
            // taken by the next one.
            if (certificate && certificate->GetEncoding(&der, &derLength) == kDerOk)
                if ((list[listed] = CertificateCreate(der, derLength)) != nullptr)
                    ++listed;
        }
        return listed ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Asks the look-up first and the certificates appended to the message second. It does not
    // check the array's limit itself: both loops below test it before each call.
    auto add = [&](uint64_t index, const DerValue& issuer, const DerValue& serial)
    {
        CCertificate* record = FindByIssuerSerial(issuer, serial);
        if (record)
            TraceWrite("Pkcs7 - Recipient certificate %u found", static_cast<unsigned>(index));
        else if ((record = Pkcs7FindAppendedCertificate(message, length, issuer, serial)) != nullptr)
            TraceWrite("Pkcs7 - Recipient certificate %u NOT found (appended)", static_cast<unsigned>(index));
        else
            TraceWrite("Pkcs7 - Recipient certificate %u NOT found", static_cast<unsigned>(index));
        if (record)
            list[listed++] = record;
    };
    for (uint64_t i = 0; i < pkcs7.RecipientCount() && listed < kPkcs7MaxListed; ++i)
    {
        const DerRecipientInfo* info = pkcs7.Recipient(i);
        if (info->kind == 1)
            add(i, info->issuer, info->serialNumber);
        // The limit is tested here as well, because a single recipient can add many records.
        for (uint64_t k = 0; info->kind == 2 && k < info->keyCount && listed < kPkcs7MaxListed; ++k)
            add(i, info->keys[k].issuer, info->keys[k].serialNumber);
    }
    return listed ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Returns the listed certificates as one malloc text, each followed by ';', either in Base64 or
// with bytes percent-encoded. Null means that nothing was listed or memory ran out.
char* Pkcs7GetCertificateList(const uint8_t* message, uint64_t length, bool base64)
{
    CCertificate* list[kPkcs7MaxListed] = {};
    // A failed listing has put no records into the array, so there is nothing to free.
    if (Pkcs7ListRecipients(message, length, list) != CKR_OK)
        return nullptr;
    std::string text;
    for (CCertificate* record : list)
    {
        const uint8_t* der = nullptr;
        uint64_t derLength = 0;
        if (!record || !record->GetEncoding(&der, &derLength))
            continue;
        if (base64)
        {
            // One byte more than the encoded length is provided for the encoder to write into;
            // only the count it returns is appended.
            std::string encoded(Base64EncodedLength(derLength) + 1, '\0');
            const int64_t n = Base64Encode(encoded.data(), encoded.size(), der, derLength);
            if (n > 0)
                text.append(encoded.data(), static_cast<size_t>(n));
        }
        else
            for (uint64_t i = 0; i < derLength; ++i)
            {
                // Letters, digits and '_' stand for themselves, other bytes become '%' and two hex
                // digits: 30 82 5F turns into 0%82_. A ';' byte becomes %3B, so it cannot be taken
                // for the separator.
                const uint8_t byte = der[i];
                if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                    (byte >= 'a' && byte <= 'z') || byte == '_')
                    text.push_back(static_cast<char>(byte));
                else
                {
                    static const char kDigits[] = "0123456789ABCDEF";
                    text.push_back('%');
                    text.push_back(kDigits[byte >> 4]);
                    text.push_back(kDigits[byte & 0x0F]);
                }
            }
        // The separator also follows the last certificate, so the text ends with ';'.
        text.push_back(';');
    }
    for (CCertificate* record : list)
        CertificateFree(record);
    // The extra byte is the terminating zero, which c_str() supplies to the copy.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
