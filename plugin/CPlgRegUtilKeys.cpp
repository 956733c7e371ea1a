// Key pairs of the enrolment part on the active slot's token: their
// templates by the key usage and the Exportable flag, the CKA_ID made from
// the public value when the token gives none, the pair found again by its
// id, its public key as SubjectPublicKeyInfo and the request's signature
// mechanism for it.
#include "plugin/CPlgRegUtil.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateAlgorithms.h"
#include "client/CertificateIds.h"
#include "client/CertificateLookup.h"
#include "client/LoginHelpers.h"
#include "client/PublicKeys.h"
#include "client/TokenSlots.h"
#include "foundation/trace/Trace.h"

#include <cstring>

namespace
{

// Key usage bits of X.509.
constexpr uint32_t kUsageSign = 0x80 | 0x40;
// Each mask picks one bit of the usage byte. A usage of 0xA0, for example, gives 0xA0 & 0xC0 =
// 0x80, so the pair signs, and 0xA0 & 0x20 = 0x20, so it wraps, while the masks 0x10 and 0x08 give
// 0.
constexpr uint32_t kUsageKeyEncipherment = 0x20;
constexpr uint32_t kUsageDataEncipherment = 0x10;
constexpr uint32_t kUsageKeyAgreement = 0x08;

// Room of a modulus read back (4096-bit keys).
constexpr CK_ULONG kModulusRoom = 512;

// A template under construction; the CK_BBOOL values live in the object,
// so the attributes may point at them.
class KeyTemplate
{
public:
    // Only the pointer is stored, so the value must stay alive and unmoved until the template has
    // been used. The local bits in GenerateRsaKeyPair meets this because the generation call is
    // made before that function returns. The const_cast is needed because pValue of CK_ATTRIBUTE
    // is not const.
    void Add(CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
    {
        m_attributes.push_back({type, const_cast<void*>(value), static_cast<CK_ULONG>(length)});
    }
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value)
    {
        // The attribute must not point at the parameter, which is gone when this method returns,
        // so it points at one of the two static constants.
        Add(type, value ? &kTrue : &kFalse, sizeof(CK_BBOOL));
    }
    void AddBytes(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& bytes)
    {
        Add(type, bytes.data(), bytes.size());
    }
    void AddText(CK_ATTRIBUTE_TYPE type, const std::string& text) { Add(type, text.data(), text.size()); }
    // The pointer holds until the next Add, which may move the vector's storage. Take it only when
    // the template is complete, as both generators do after AddKeyNames.
    CK_ATTRIBUTE* Data() { return m_attributes.data(); }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_attributes.size()); }

private:
    static constexpr CK_BBOOL kTrue = CK_TRUE;
    static constexpr CK_BBOOL kFalse = CK_FALSE;
    std::vector<CK_ATTRIBUTE> m_attributes;
};

// These constants exist to have an address: the templates keep pointers to them, which a bare CKO_
// macro could not supply.
const CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;

// The heads of both templates: class, key type, token object or not, and
// the private key's protection by the Exportable flag.
void AddKeyHeads(KeyTemplate& pub, KeyTemplate& priv, const CK_KEY_TYPE* type, bool token, bool exportable)
{
    // The type pointer goes into both templates as it is, so callers must pass something that
    // outlives them, such as kRsaType or kEcType. With exportable set, the private key gets
    // CKA_SENSITIVE false and CKA_EXTRACTABLE true; without it the two are swapped. CKA_PRIVATE
    // follows token, so a session key is not marked private.
    pub.Add(CKA_CLASS, &kPublicClass, sizeof kPublicClass);
    pub.Add(CKA_KEY_TYPE, type, sizeof *type);
    pub.AddBool(CKA_TOKEN, token);
    priv.Add(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass);
    priv.Add(CKA_KEY_TYPE, type, sizeof *type);
    priv.AddBool(CKA_SENSITIVE, !exportable);
    priv.AddBool(CKA_EXTRACTABLE, exportable);
    priv.AddBool(CKA_PRIVATE, token);
    priv.AddBool(CKA_TOKEN, token);
}

// The label of both keys and, when one is given, their id.
void AddKeyNames(KeyTemplate& pub, KeyTemplate& priv, const std::string& label,
                 const std::vector<uint8_t>& id)
{
    pub.AddText(CKA_LABEL, label);
    priv.AddText(CKA_LABEL, label);
    // An empty id leaves CKA_ID out of both templates rather than setting an empty one.
    // GenerateNamedPair then looks at what the token assigned and derives an id if there is none.
    if (!id.empty())
    {
        pub.AddBytes(CKA_ID, id);
        priv.AddBytes(CKA_ID, id);
    }
}
const CK_KEY_TYPE kRsaType = CKK_RSA;
const CK_KEY_TYPE kEcType = CKK_EC;
// PKCS#11 takes big integers with the most significant byte first, so this is 1 * 65536 + 0 * 256
// + 1 = 65537.
const uint8_t kDefaultExponent[] = {0x01, 0x00, 0x01};

// The mechanisms a request may be signed with, by key type.
const CK_MECHANISM_TYPE kRsaRequestMechanisms[] = {
    CKM_SHA1_RSA_PKCS,       CKM_SHA224_RSA_PKCS,     CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,     CKM_SHA512_RSA_PKCS,     CKM_SHA1_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS,
};
const CK_MECHANISM_TYPE kEcRequestMechanisms[] = {
    CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512,
};

} // namespace

// Gives the usage for a record that names none. On a slot that is the base of its own group, 255
// sets every usage bit tested here; on another slot 0x40 sets only a signing bit, since 0x40 &
// 0xC0 is not 0 but 0x40 & 0x20 is.
uint32_t CPlgRegUtil::DefaultKeyUsage() const
{
    const uint64_t slot = m_regActiveSlot == kPlgRegNoSlot ? 0 : m_regActiveSlot;
    return HelperSlotGroupBase(slot) == slot ? 255 : 0x40;
}

// Opens a read-write session, which creating token objects requires. With no active slot chosen it
// uses slot 0. A failure is reported as handle 0, which PKCS#11 reserves as invalid, so callers
// test the handle and get no detailed error code.
CK_SESSION_HANDLE CPlgRegUtil::OpenRegSession()
{
    const uint64_t slot = m_regActiveSlot == kPlgRegNoSlot ? 0 : m_regActiveSlot;
    CK_SESSION_HANDLE session = 0;
    if (WrapperPkcs11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session) != CKR_OK)
    {
        TraceWrite("PlgRegUtil - Failed to open session");
        return 0;
    }
    return session;
}

// Two kinds of failure must be told apart by the handle. Without key records or without a session
// it stays 0 and there is nothing to close. When only the login fails, the handle is set and the
// caller still has to close the session.
CK_RV CPlgRegUtil::StartKeySession(CK_SESSION_HANDLE* session)
{
    *session = 0;
    if (m_keys.empty())
    {
        TraceWrite("PlgRegUtil - Key information not specified");
        return 6;
    }
    *session = OpenRegSession();
    if (!*session)
        return 6;
    return LoginSession(*session);
}

CK_RV CPlgRegUtil::LoginSession(CK_SESSION_HANDLE session)
{
    // The PIN pointer refers to the member's own storage, so the wipe has to come after this call.
    // It happens whether the login succeeds or not, so a later login needs the PIN to be set
    // again.
    const CK_RV rv = HelperPkcs11LoginSession(
        m_regParent, session, CKU_USER, m_regPassword.empty() ? nullptr : m_regPassword.c_str(), nullptr);
    // The PIN is needed for this login only.
    WipePassword();
    if (rv != CKR_OK)
        TraceWrite("PlgRegUtil - Failed to login session");
    return rv;
}

// Makes one pair for each key record in a single logged-in session and stores the encoded public
// key in the record. The first error ends the loop and becomes the result; records handled before
// it keep their pairs and their publicKeyInfo.
int CPlgRegUtil::GenerateKey()
{
    CK_SESSION_HANDLE session = 0;
    // Token keys are private objects and need the login as much as the
    // session keys do.
    CK_RV rv = StartKeySession(&session);
    if (!session)
        return static_cast<int>(rv);
    // A failed login also arrives here, with rv set and the session open. The loop then does not
    // run at all and control falls through to C_CloseSession, so the handle is released on that
    // path too.
    for (size_t i = 0; rv == CKR_OK && i < m_keys.size(); ++i)
    {
        KeyRecord& record = m_keys[i];
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        rv = GenerateRecordKeyPair(session, record, &publicKey, &privateKey);
        if (rv != CKR_OK)
        {
            TraceWrite("PlgRegUtil - Failed to generate key pair");
            break;
        }
        CK_MECHANISM_TYPE mechanism = 0;
        rv = GetPublicKeyInfo(session, publicKey, &mechanism, record.publicKeyInfo);
        if (rv != CKR_OK)
            TraceWrite("PlgRegUtil - Failed to get public key value");
        else
            TraceWrite("PlgRegUtil - Public key info %u bytes",
                       static_cast<unsigned>(record.publicKeyInfo.size()));
    }
    WrapperPkcs11().C_CloseSession(session);
    return static_cast<int>(rv);
}

// Fills in missing values and chooses the key type. The defaults are written into the record
// itself, so the record afterwards shows what was asked of the token. A non-empty curve selects
// EC, and size then plays no part.
CK_RV CPlgRegUtil::GenerateRecordKeyPair(CK_SESSION_HANDLE session, KeyRecord& record,
                                         CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    if (record.size == 0)
        record.size = 1024;
    if (record.usage == 0)
        record.usage = DefaultKeyUsage();
    const bool token = (m_regFlags & kPlgRegFlagSession) == 0;
    if (!record.curve.empty())
        return GenerateEcKeyPair(session, token, record.id, record.usage, record.label, record.curve,
                                 publicKey, privateKey);
    return GenerateRsaKeyPair(session, token, record.id, record.size, record.usage, record.label,
                              record.exponent, publicKey, privateKey);
}

CK_RV CPlgRegUtil::GenerateRsaKeyPair(CK_SESSION_HANDLE session, bool token, const std::vector<uint8_t>& id,
                                      uint32_t size, uint32_t usage, const std::string& label,
                                      const std::vector<uint8_t>& exponent, CK_OBJECT_HANDLE* publicKey,
                                      CK_OBJECT_HANDLE* privateKey)
{
    const bool sign = (usage & kUsageSign) != 0;
    // The template points at this variable, and CKA_MODULUS_BITS is a CK_ULONG. The uint32_t
    // parameter may have another width, so it is widened here first.
    const CK_ULONG bits = size;
    KeyTemplate pub;
    KeyTemplate priv;
    AddKeyHeads(pub, priv, &kRsaType, token, (m_regFlags & kPlgRegFlagExportable) != 0);
    pub.Add(CKA_MODULUS_BITS, &bits, sizeof bits);
    if (exponent.empty())
        pub.Add(CKA_PUBLIC_EXPONENT, kDefaultExponent, sizeof kDefaultExponent);
    else
        pub.AddBytes(CKA_PUBLIC_EXPONENT, exponent);
    // The two halves must mirror each other: verify with sign, wrap with unwrap, encrypt with
    // decrypt. A usage of 0x30 gives a pair that wraps and encrypts on the public side, unwraps
    // and decrypts on the private side, and does not sign.
    pub.AddBool(CKA_VERIFY, sign);
    pub.AddBool(CKA_WRAP, (usage & kUsageKeyEncipherment) != 0);
    pub.AddBool(CKA_ENCRYPT, (usage & kUsageDataEncipherment) != 0);
    priv.AddBool(CKA_SIGN, sign);
    priv.AddBool(CKA_UNWRAP, (usage & kUsageKeyEncipherment) != 0);
    priv.AddBool(CKA_DECRYPT, (usage & kUsageDataEncipherment) != 0);
    AddKeyNames(pub, priv, label, id);
    return GenerateNamedPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, pub.Data(), pub.Count(), priv.Data(),
                             priv.Count(), CKA_MODULUS, publicKey, privateKey);
}

CK_RV CPlgRegUtil::GenerateEcKeyPair(CK_SESSION_HANDLE session, bool token, const std::vector<uint8_t>& id,
                                     uint32_t usage, const std::string& label,
                                     const std::vector<uint8_t>& curve, CK_OBJECT_HANDLE* publicKey,
                                     CK_OBJECT_HANDLE* privateKey)
{
    const bool sign = (usage & kUsageSign) != 0;
    // EC pairs only sign or derive here, so the encipherment bits have no effect on them. A usage
    // of 0x88 sets both flags: 0x88 & 0xC0 = 0x80 and 0x88 & 0x08 = 0x08.
    const bool derive = (usage & kUsageKeyAgreement) != 0;
    if (!sign && !derive)
        TraceWrite("PlgRegUtil - Bad key usage (none specified)");
    KeyTemplate pub;
    KeyTemplate priv;
    AddKeyHeads(pub, priv, &kEcType, token, (m_regFlags & kPlgRegFlagExportable) != 0);
    pub.AddBool(CKA_VERIFY, sign);
    pub.AddBool(CKA_VERIFY_RECOVER, false);
    pub.AddBool(CKA_WRAP, false);
    pub.AddBool(CKA_ENCRYPT, false);
    pub.AddBool(CKA_DERIVE, derive);
    // The curve goes in the public template only: PKCS#11 forbids
    // CKA_EC_PARAMS in a private template of C_GenerateKeyPair, and tokens
    // that keep to it (softhsm2) refuse the pair.
    pub.AddBytes(CKA_EC_PARAMS, curve);
    priv.AddBool(CKA_SIGN, sign);
    priv.AddBool(CKA_SIGN_RECOVER, false);
    priv.AddBool(CKA_UNWRAP, false);
    priv.AddBool(CKA_DECRYPT, false);
    priv.AddBool(CKA_DERIVE, derive);
    AddKeyNames(pub, priv, label, id);
    return GenerateNamedPair(session, CKM_EC_KEY_PAIR_GEN, pub.Data(), pub.Count(), priv.Data(), priv.Count(),
                             CKA_EC_POINT, publicKey, privateKey);
}

// Generates the pair and makes sure it carries a CKA_ID, since FindKeyPair relies on the id. The
// value argument names the public attribute from which an id is derived: CKA_MODULUS for RSA,
// CKA_EC_POINT for EC.
CK_RV CPlgRegUtil::GenerateNamedPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_ATTRIBUTE* pub,
                                     CK_ULONG pubCount, CK_ATTRIBUTE* priv, CK_ULONG privCount,
                                     CK_ATTRIBUTE_TYPE value, CK_OBJECT_HANDLE* publicKey,
                                     CK_OBJECT_HANDLE* privateKey)
{
    CK_MECHANISM mechanism = {type, nullptr, 0};
    const CK_RV rv = WrapperPkcs11().C_GenerateKeyPair(session, &mechanism, pub, pubCount, priv, privCount,
                                                       publicKey, privateKey);
    if (rv != CKR_OK)
    {
        TraceWrite("PlgRegUtil - Failed to generate key pair");
        return rv;
    }
    // The caller goes on using the session after this object is gone and closes it itself, hence
    // the borrowed form.
    CHelperSession same(session, CHelperSession::Borrow{});
    std::vector<uint8_t> readId;
    if (same.ReadAttribute(*publicKey, CKA_ID, &readId) == CKR_OK && !readId.empty())
        return CKR_OK;
    // The modulus (up to 4096 bits) or the point names the pair.
    std::vector<uint8_t> bytes;
    // A 4096-bit modulus takes 4096 / 8 = 512 bytes, just within the room. A longer or unreadable
    // value is cleared, and SetNewKeyId treats length 0 as a failure and destroys the pair.
    if (same.ReadAttribute(*publicKey, value, &bytes) != CKR_OK || bytes.size() > kModulusRoom)
        bytes.clear();
    return SetNewKeyId(session, bytes.data(), bytes.size(), *publicKey, *privateKey);
}

CK_RV CPlgRegUtil::SetNewKeyId(CK_SESSION_HANDLE session, const uint8_t* value, uint64_t length,
                               CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    uint8_t id[8];
    // The size goes in as the room of the buffer, 8 bytes, and is read again after the call as the
    // length of the id made.
    uint64_t size = sizeof id;
    CK_RV rv = CKR_OK;
    if (length == 0 || !CertificateKeyIdFromData(value, length, id, &size))
    {
        TraceWrite("PlgRegUtil - Failed to generate new CKA_ID value");
        rv = CKR_FUNCTION_FAILED;
    }
    else
    {
        CK_ATTRIBUTE attribute = {CKA_ID, id, static_cast<CK_ULONG>(size)};
        // Both halves get the same id, as pairs are matched by it. The public key is touched only
        // when the private key took the id; if either step fails, both objects are destroyed below
        // and the first error is returned.
        rv = p11.C_SetAttributeValue(session, privateKey, &attribute, 1);
        if (rv == CKR_OK)
            rv = p11.C_SetAttributeValue(session, publicKey, &attribute, 1);
        if (rv != CKR_OK)
            TraceWrite("PlgRegUtil - Failed to set new CKA_ID value");
    }
    if (rv != CKR_OK)
    {
        // No half-named pair is left on the token.
        p11.C_DestroyObject(session, privateKey);
        p11.C_DestroyObject(session, publicKey);
    }
    return rv;
}

CK_RV CPlgRegUtil::FindKeyPair(CK_SESSION_HANDLE session, const std::vector<uint8_t>& id,
                               CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kPrivateClass), sizeof kPrivateClass},
        {CKA_TOKEN, &token, sizeof token},
        {CKA_ID, const_cast<uint8_t*>(id.data()), static_cast<CK_ULONG>(id.size())},
    };
    CHelperSession same(session, CHelperSession::Borrow{});
    CK_OBJECT_HANDLE found[2] = {};
    // Room for two handles lets the search tell a unique match from an ambiguous one. Neither zero
    // nor several private keys under the id are accepted, since picking one of several could use
    // the wrong key. Session keys are not matched, because CKA_TOKEN must be true.
    if (same.FindObjects(match, 3, found, 2) != 1)
    {
        TraceWrite("PlgRegUtil - Private key not found");
        return 6;
    }
    *privateKey = found[0];
    // The private handle has been stored by now, so on this failure the caller holds a valid
    // private key and no public one. Only CKR_OK means that both are usable.
    if (!HelperPkcs11FindKeyForCertificate(session, *privateKey, false, publicKey))
    {
        TraceWrite("PlgRegUtil - Public key not found");
        return 6;
    }
    return CKR_OK;
}

// Reads the key type first, then the encoded key. Both outputs are written only on success, so a
// failure leaves the caller's der and mechanism as they were.
CK_RV CPlgRegUtil::GetPublicKeyInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                    CK_MECHANISM_TYPE* mechanism, std::vector<uint8_t>& der)
{
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE typeAttribute = {CKA_KEY_TYPE, &type, sizeof type};
    const CK_RV rv = WrapperPkcs11().C_GetAttributeValue(session, publicKey, &typeAttribute, 1);
    if (rv != CKR_OK)
        return rv;
    uint8_t* encoded = nullptr;
    uint64_t length = 0;
    if (!HelperPkcs11GetPublicKey(session, publicKey, &encoded, &length))
        return CKR_FUNCTION_FAILED;
    // The encoding arrives in a buffer that this function has to release with delete[], so it is
    // copied into the vector first.
    der.assign(encoded, encoded + length);
    delete[] encoded;
    *mechanism = ChooseRequestMechanism(type);
    return CKR_OK;
}

// The configured algorithm is honoured only if it fits the key. An ECDSA algorithm set for an RSA
// key, for instance, is not in the RSA list, so CKM_SHA256_RSA_PKCS is used. An empty or
// unreadable setting also gives the SHA-256 fallback, and a key type other than RSA or EC gives 0.
CK_MECHANISM_TYPE CPlgRegUtil::ChooseRequestMechanism(CK_KEY_TYPE keyType)
{
    const CK_MECHANISM_TYPE* fitting = nullptr;
    size_t count = 0;
    CK_MECHANISM_TYPE fallback = 0;
    if (keyType == CKK_RSA)
    {
        fitting = kRsaRequestMechanisms;
        count = sizeof kRsaRequestMechanisms / sizeof kRsaRequestMechanisms[0];
        fallback = CKM_SHA256_RSA_PKCS;
    }
    else if (keyType == CKK_EC)
    {
        fitting = kEcRequestMechanisms;
        count = sizeof kEcRequestMechanisms / sizeof kEcRequestMechanisms[0];
        fallback = CKM_ECDSA_SHA256;
    }
    else
        return 0;
    if (m_regAlgorithm.empty())
        return fallback;
    CK_MECHANISM_TYPE digest = 0;
    CK_MECHANISM_TYPE signature = 0;
    CK_MECHANISM_TYPE combined = 0;
    if (!CertificateSplitMechanism(m_regAlgorithm.c_str(), &digest, &signature, &combined))
        return fallback;
    // The combined mechanism is compared, digest and signature together, so a known digest with a
    // signature scheme of the other key type does not pass.
    for (size_t i = 0; i < count; ++i)
        if (fitting[i] == combined)
            return combined;
    return fallback;
}
