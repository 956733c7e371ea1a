/*
 * Exercises a PKCS#11 slot through the client's wrapper with ECDH derivation, RSA signing and RSA
 * encryption, and reports each variant's outcome as one character. The entry points walk tables of
 * mechanisms, sizes and hashes; Frame handles the layout pass and cancellation, then the variant
 * runs and Report passes on its result. A Family holds the initialised client, the slot's
 * mechanism list and the session its variants share. RSA variants use key pairs already on the
 * token, while derivation generates its own and destroys them. The entry points return false when
 * the client cannot be initialised, not when a variant fails.
 */
#include "agent/TestPkcs11.h"

#include "agent/TestToolReport.h"
#include "client/CWrapperPkcs11.h"
#include "client/CardWrites.h"
#include "client/CertificateLookup.h"
#include "client/SlotHelpers.h"
#include "client/TokenCryptoTables.h"
#include "client/TokenSlots.h"
#include "der/asn1/Der.h"
#include "der/crypto/Ecc.h"
#include "pkcs11/types/Pkcs11Mechanisms.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#ifndef CKD_SHA224_KDF
#define CKD_SHA224_KDF 0x00000005UL
#endif
#ifndef CKD_SHA256_KDF
#define CKD_SHA256_KDF 0x00000006UL
#endif
#ifndef CKD_SHA384_KDF
#define CKD_SHA384_KDF 0x00000007UL
#endif
#ifndef CKD_SHA512_KDF
#define CKD_SHA512_KDF 0x00000008UL
#endif

namespace
{

// The data signed and encrypted (with its terminator), and the shared
// data of the derivation.
unsigned char g_data[16] = {'D', 'u', 'm', 'm', 'y', 'D', 'u', 'm', 'm', 'y', 'D', 'y', 'm', 'm', 'y', 0};
// DeriveOne passes at most 16 bytes of this, the whole array; a longer round in its list would
// read past the end.
unsigned char g_shared[16] = {'D', 'u', 'm', 'm', 'y', 'D', 'u', 'm', 'm', 'y', 'D', 'u', 'm', 'm', 'y', 0};
// Caps one search in FindKeys: matching keys beyond the first 128 are not tested.
constexpr size_t kMaxKeys = 128;

// The default stands for SHA-512, so a KDF added to the table in TestPkcs11Derive needs its own
// case here or it is reported under the wrong name.
const char* NamedKdf(CK_ULONG kdf)
{
    switch (kdf)
    {
    case CKD_SHA1_KDF:
        return "SHA1_KDF";
    case CKD_SHA224_KDF:
        return "SHA224_KDF";
    case CKD_SHA256_KDF:
        return "SHA256_KDF";
    case CKD_SHA384_KDF:
        return "SHA384_KDF";
    default:
        return "SHA512_KDF";
    }
}

// As with the KDF names, a type without a case is reported as "AES".
const char* NamedKeyType(CK_KEY_TYPE type)
{
    switch (type)
    {
    case CKK_DES:
        return "DES";
    case CKK_DES3:
        return "DES3";
    case CKK_RC2:
        return "RC2";
    case CKK_RC4:
        return "RC4";
    default:
        return "AES";
    }
}

// The client's initialisation for one family, finalised when it goes.
class Family
{
public:
    // A result other than CKR_OK leaves the object not ready, and the destructor then skips
    // C_Finalize. The callers check Ready() before they use anything else.
    Family() : m_ok(WrapperPkcs11().C_Initialize(nullptr) == CKR_OK) {}
    ~Family()
    {
        // The session must be closed while the client is still initialised, so Close comes before
        // C_Finalize.
        Close();
        if (m_ok)
            WrapperPkcs11().C_Finalize(nullptr);
    }
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;
    bool Ready() const { return m_ok; }

    // The slot's mechanisms, read once.
    void ReadMechanisms(CK_SLOT_ID slot)
    {
        CK_MECHANISM_TYPE* types = nullptr;
        CK_MECHANISM_INFO* infos = nullptr;
        // The helper hands over two parallel arrays of m_count entries: entry i of m_infos
        // describes entry i of m_types. The unique_ptrs take ownership and release them with
        // delete[], also when the list is read again.
        m_count = HelperPkcs11GetMechanisms(slot, &types, &infos);
        m_types.reset(types);
        m_infos.reset(infos);
    }
    // The mechanism listed with the size in its bounds and all the flags.
    bool Has(CK_MECHANISM_TYPE mechanism, CK_ULONG bits, CK_FLAGS flags) const
    {
        return TestPkcs11MechanismUsable(m_count, m_types.get(), m_infos.get(), mechanism, bits, flags);
    }
    // Asks for presence alone, without size or flags. It serves the digests, for which a key size
    // and the sign or encrypt flags say nothing.
    bool Listed(CK_MECHANISM_TYPE mechanism) const { return Info(mechanism) != nullptr; }
    // The pointer leads into m_infos, so it is valid until the next ReadMechanisms or the end of
    // the object.
    const CK_MECHANISM_INFO* Info(CK_MECHANISM_TYPE mechanism) const
    {
        for (CK_ULONG i = 0; i < m_count; ++i)
            if (m_types[i] == mechanism)
                return &m_infos[i];
        return nullptr;
    }

    // The session opened (and logged in) at the first variant that needs
    // it; false when that fails.
    bool Session(CK_SLOT_ID slot, const char* pin);
    void Close()
    {
        if (m_session != CK_INVALID_HANDLE)
            WrapperPkcs11().C_CloseSession(m_session);
        // Resetting the handle makes a second Close harmless and lets the next Session call open a
        // new session.
        m_session = CK_INVALID_HANDLE;
    }
    CK_SESSION_HANDLE Handle() const { return m_session; }

private:
    bool m_ok;
    CK_ULONG m_count = 0;
    std::unique_ptr<CK_MECHANISM_TYPE[]> m_types;
    std::unique_ptr<CK_MECHANISM_INFO[]> m_infos;
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
};

bool Login(CK_SESSION_HANDLE session, const char* pin)
{
    CK_SESSION_INFO info{};
    if (WrapperPkcs11().C_GetSessionInfo(session, &info) != CKR_OK)
        return false;
    // A session already in the user state counts as logged in; PKCS#11 answers a second C_Login
    // with an error, which would turn a working variant into a failure.
    if (info.state == CKS_RW_USER_FUNCTIONS)
        return true;
    return WrapperPkcs11().C_Login(session, CKU_USER,
                                   reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                   static_cast<CK_ULONG>(std::strlen(pin))) == CKR_OK;
}

bool Family::Session(CK_SLOT_ID slot, const char* pin)
{
    // An open session is reused as it is, so a whole row of variants shares one login. The PIN is
    // not looked at again here.
    if (m_session != CK_INVALID_HANDLE)
        return true;
    // CKF_SERIAL_SESSION is required by PKCS#11. The session is read-write because DeriveOne
    // creates a key pair on the token, and because Login looks for the read-write user state.
    if (WrapperPkcs11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &m_session) != CKR_OK)
    {
        m_session = CK_INVALID_HANDLE;
        return false;
    }
    // A null or empty PIN means no login, and the session stays public. When the login fails the
    // session is closed, so the next variant tries again from the start instead of finding a
    // half-ready session.
    if (pin && *pin && !Login(m_session, pin))
    {
        Close();
        return false;
    }
    return true;
}

// The RSA private keys of that size whose public partner has the usage.
std::vector<CK_OBJECT_HANDLE> FindKeys(CK_SESSION_HANDLE session, CK_ULONG bits, CK_ATTRIBUTE_TYPE usage)
{
    // The search runs over public keys, since they carry CKA_MODULUS_BITS and the CKA_VERIFY or
    // CKA_ENCRYPT usage; each match is then exchanged for its private partner.
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG modulusBits = bits;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_TOKEN, &yes, sizeof yes},
                             {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
                             {usage, &yes, sizeof yes}};
    CK_OBJECT_HANDLE found[kMaxKeys];
    CK_ULONG count = 0;
    if (WrapperPkcs11().C_FindObjectsInit(session, search, 5) != CKR_OK)
        return {};
    if (WrapperPkcs11().C_FindObjects(session, found, kMaxKeys, &count) != CKR_OK)
        count = 0;
    // Must follow each successful C_FindObjectsInit, even when C_FindObjects failed: a session
    // allows one active search, and an unfinished one would make the next one fail.
    WrapperPkcs11().C_FindObjectsFinal(session);
    std::vector<CK_OBJECT_HANDLE> keys;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_OBJECT_HANDLE partner = CK_INVALID_HANDLE;
        // A public key without a private partner is dropped, so the result can be shorter than the
        // search and even empty.
        if (HelperPkcs11FindKeyForCertificate(session, found[i], true, &partner))
            keys.push_back(partner);
    }
    return keys;
}

bool PublicPartner(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* partner)
{
    // The reverse of the lookup in FindKeys: there the flag is true to reach the private key, here
    // it is false to reach the public one.
    return HelperPkcs11FindKeyForCertificate(session, key, false, partner);
}

bool SignAndVerify(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE partner,
                   CK_MECHANISM* mechanism, CK_BYTE* data, CK_ULONG length)
{
    if (WrapperPkcs11().C_SignInit(session, mechanism, key) != CKR_OK)
        return false;
    CK_ULONG size = 0;
    // The first C_Sign has no buffer and only asks for the length. PKCS#11 keeps the operation
    // active after such a query, so the second call needs no new C_SignInit.
    if (WrapperPkcs11().C_Sign(session, data, length, nullptr, &size) != CKR_OK || size == 0)
        return false;
    std::vector<CK_BYTE> signature(size);
    if (WrapperPkcs11().C_Sign(session, data, length, signature.data(), &size) != CKR_OK)
        return false;
    if (WrapperPkcs11().C_VerifyInit(session, mechanism, partner) != CKR_OK)
        return false;
    // Uses the size written by the second C_Sign, which may be smaller than the length announced
    // by the first.
    return WrapperPkcs11().C_Verify(session, data, length, signature.data(), size) == CKR_OK;
}

CK_RSA_PKCS_OAEP_PARAMS OaepOf(CK_MECHANISM_TYPE hash, void* source, CK_ULONG sourceLength)
{
    // The mask generation function follows the hash, and SHA-1 is the default for both it and
    // unlisted hashes. The source pointer is stored, not copied, so the caller's data must live as
    // long as the parameters are used.
    CK_RSA_PKCS_OAEP_PARAMS oaep{};
    oaep.hashAlg = hash;
    switch (hash)
    {
    case CKM_SHA224:
        oaep.mgf = CKG_MGF1_SHA224;
        break;
    case CKM_SHA256:
        oaep.mgf = CKG_MGF1_SHA256;
        break;
    case CKM_SHA384:
        oaep.mgf = CKG_MGF1_SHA384;
        break;
    case CKM_SHA512:
        oaep.mgf = CKG_MGF1_SHA512;
        break;
    default:
        oaep.mgf = CKG_MGF1_SHA1;
    }
    oaep.source = CKZ_DATA_SPECIFIED;
    oaep.pSourceData = source;
    oaep.ulSourceDataLen = sourceLength;
    return oaep;
}

bool DigestSignOne(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                   CK_MECHANISM_TYPE digest)
{
    // The mechanism points to this local, which therefore has to stay in scope until SignAndVerify
    // returns. Here g_data also serves as the OAEP source data, whereas EncryptOne passes none.
    CK_RSA_PKCS_OAEP_PARAMS oaep = OaepOf(CKM_SHA_1, g_data, sizeof g_data);
    CK_MECHANISM mechanism = {type, nullptr, 0};
    if (type == CKM_RSA_PKCS_OAEP)
    {
        mechanism.pParameter = &oaep;
        mechanism.ulParameterLen = sizeof oaep;
    }
    CK_OBJECT_HANDLE partner = CK_INVALID_HANDLE;
    if (!PublicPartner(session, key, &partner))
        return false;
    CK_MECHANISM digestMechanism = {digest, nullptr, 0};
    CK_ULONG size = 0;
    // Hashes in two steps, the length first and the value second, within one C_DigestInit.
    if (WrapperPkcs11().C_DigestInit(session, &digestMechanism) != CKR_OK ||
        WrapperPkcs11().C_Digest(session, g_data, sizeof g_data, nullptr, &size) != CKR_OK || size == 0)
        return false;
    std::vector<CK_BYTE> value(size);
    if (WrapperPkcs11().C_Digest(session, g_data, sizeof g_data, value.data(), &size) != CKR_OK)
        return false;
    // Leaves 64 bytes for the DER wrapping around the digest: a SHA-256 value of 32 bytes gets a
    // buffer of 96. infoLength goes in as the capacity and is then used as the length to sign.
    std::vector<CK_BYTE> info(size + 64);
    CK_ULONG infoLength = static_cast<CK_ULONG>(info.size());
    if (!HelperPkcs11EncodeDigestInfo(digest, value.data(), size, info.data(), &infoLength))
        return false;
    return SignAndVerify(session, key, partner, &mechanism, info.data(), infoLength);
}

bool SignDigestOne(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type)
{
    // The mechanism hashes by itself, so the raw 16 bytes go in, where DigestSignOne passes a
    // finished DigestInfo.
    CK_OBJECT_HANDLE partner = CK_INVALID_HANDLE;
    CK_MECHANISM mechanism = {type, nullptr, 0};
    return PublicPartner(session, key, &partner) &&
           SignAndVerify(session, key, partner, &mechanism, g_data, sizeof g_data);
}

// '0' when the data comes back, '1' on a failure, '-' when the token
// refuses the mechanism's parameters (an OAEP hash it does not do).
char EncryptOne(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                CK_MECHANISM_TYPE hash)
{
    // The parameters stay in use for both directions: decryption must get the same hash, mask
    // function and empty source as encryption, or the padding check fails.
    CK_RSA_PKCS_OAEP_PARAMS oaep = OaepOf(hash, nullptr, 0);
    CK_MECHANISM mechanism = {type, nullptr, 0};
    if (type == CKM_RSA_PKCS_OAEP)
    {
        mechanism.pParameter = &oaep;
        mechanism.ulParameterLen = sizeof oaep;
    }
    CK_OBJECT_HANDLE partner = CK_INVALID_HANDLE;
    if (!PublicPartner(session, key, &partner))
        return '1';
    // Only this call can lead to '-'. The same return code from a later step counts as a failure,
    // since the token has by then accepted the parameters.
    const CK_RV init = WrapperPkcs11().C_EncryptInit(session, &mechanism, partner);
    if (init == CKR_MECHANISM_PARAM_INVALID)
        return '-';
    CK_ULONG size = 0;
    if (init != CKR_OK ||
        WrapperPkcs11().C_Encrypt(session, g_data, sizeof g_data, nullptr, &size) != CKR_OK || size == 0)
        return '1';
    std::vector<CK_BYTE> buffer(size);
    if (WrapperPkcs11().C_Encrypt(session, g_data, sizeof g_data, buffer.data(), &size) != CKR_OK)
        return '1';
    // Decryption writes over the ciphertext in the same buffer. plain enters as the room available
    // and returns as the plaintext length, which must be 16 again before the bytes are compared.
    CK_ULONG plain = size;
    if (WrapperPkcs11().C_DecryptInit(session, &mechanism, key) != CKR_OK ||
        WrapperPkcs11().C_Decrypt(session, buffer.data(), size, buffer.data(), &plain) != CKR_OK)
        return '1';
    return plain == sizeof g_data && std::memcmp(buffer.data(), g_data, sizeof g_data) == 0 ? '0' : '1';
}

bool GenerateEcKeyPair(CK_SESSION_HANDLE session, bool token, const char* oid, CK_OBJECT_HANDLE* publicKey,
                       CK_OBJECT_HANDLE* privateKey)
{
    *publicKey = *privateKey = CK_INVALID_HANDLE;
    uint8_t params[32];
    // Enters as the size of the buffer and returns as the length of the encoded OID, which becomes
    // the length of CKA_EC_PARAMS.
    uint64_t paramsLength = sizeof params;
    if (DerOidFromText(oid, params, &paramsLength) < 0)
        return false;
    // The same flag sets CKA_TOKEN on both halves and CKA_PRIVATE on the private one: a token pair
    // is stored and private, a session pair is neither.
    CK_BBOOL flag = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, params, static_cast<CK_ULONG>(paramsLength)},
                                     {CKA_TOKEN, &flag, sizeof flag},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_DERIVE, &yes, sizeof yes}};
    // The private half takes the curve from the public template: PKCS#11
    // does not let CKA_EC_PARAMS be given for a generated private key.
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &flag, sizeof flag},
                                      {CKA_PRIVATE, &flag, sizeof flag},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_DERIVE, &yes, sizeof yes}};
    CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    if (WrapperPkcs11().C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 4,
                                          publicKey, privateKey) != CKR_OK)
    {
        *publicKey = *privateKey = CK_INVALID_HANDLE;
        return false;
    }
    HelperPkcs11UpdateKeyId(session, CKK_EC, *publicKey, *privateKey, nullptr, 0);
    return *publicKey != CK_INVALID_HANDLE && *privateKey != CK_INVALID_HANDLE;
}

std::vector<CK_BYTE> Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    // PKCS#11 marks a value that cannot be read with CK_UNAVAILABLE_INFORMATION as its length;
    // without this check that huge number would be used as the size to allocate.
    if (WrapperPkcs11().C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::vector<CK_BYTE> value(attribute.ulValueLen);
    attribute.pValue = value.data();
    if (WrapperPkcs11().C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK)
        return {};
    // The second call may report a shorter length than the first. An empty result can mean a
    // failure or an empty value, and DeriveOne treats both as a failure.
    value.resize(attribute.ulValueLen);
    return value;
}

// Destroys the objects it holds when it goes.
class Objects
{
public:
    explicit Objects(CK_SESSION_HANDLE session) : m_session(session) {}
    ~Objects()
    {
        // Destroys in reverse order of creation and skips slots that were never filled. The
        // session must still be open, so an Objects has to go before its Family closes.
        for (auto it = m_handles.rbegin(); it != m_handles.rend(); ++it)
            if (*it != CK_INVALID_HANDLE)
                WrapperPkcs11().C_DestroyObject(m_session, *it);
    }
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;
    // The pointer leads into the vector, so growth beyond the reserved capacity would leave it
    // dangling. Callers must Reserve enough before the first Add.
    CK_OBJECT_HANDLE* Add()
    {
        m_handles.push_back(CK_INVALID_HANDLE);
        return &m_handles.back();
    }
    void Reserve(size_t count) { m_handles.reserve(count); }

private:
    CK_SESSION_HANDLE m_session;
    std::vector<CK_OBJECT_HANDLE> m_handles;
};

// '0' when both sides derive the same value in every round, '1' on a
// failure, '-' when the token refuses the KDF (CKR_MECHANISM_PARAM_INVALID).
char DeriveOne(CK_SESSION_HANDLE session, const char* oid, CK_ULONG kdf, CK_KEY_TYPE keyType, CK_ULONG bits)
{
    Objects objects(session);
    // Eight places for the four handles below, so no Add moves the ones already handed out.
    objects.Reserve(8);
    CK_OBJECT_HANDLE* publicA = objects.Add();
    CK_OBJECT_HANDLE* privateA = objects.Add();
    CK_OBJECT_HANDLE* publicB = objects.Add();
    CK_OBJECT_HANDLE* privateB = objects.Add();
    // Pair A is made on the token and pair B in the session, so one side derives with a stored
    // key. Pair A would outlast the session, which makes its removal by Objects necessary on every
    // return path.
    if (!GenerateEcKeyPair(session, true, oid, publicA, privateA) ||
        !GenerateEcKeyPair(session, false, oid, publicB, privateB))
        return '1';
    std::vector<CK_BYTE> pointA = Attribute(session, *publicA, CKA_EC_POINT);
    std::vector<CK_BYTE> pointB = Attribute(session, *publicB, CKA_EC_POINT);
    // Both points belong to the same curve, so different lengths already mean that something went
    // wrong.
    if (pointA.empty() || pointB.size() != pointA.size())
        return '1';
    // One round without shared data, one with 7 bytes, and the 16-byte round twice. The first
    // round that fails ends the variant.
    for (CK_ULONG sharedLength : {0ul, 7ul, 16ul, 16ul})
    {
        // The template stores pointers to the locals below, so they are declared inside the round
        // and outlive both derivations.
        CK_ATTRIBUTE attributes[5];
        CK_OBJECT_CLASS keyClass;
        CK_BBOOL no, yes;
        CK_KEY_TYPE type;
        CK_ULONG length;
        const CK_ULONG count =
            TestPkcs11DerivedTemplate(keyType, bits, attributes, &keyClass, &no, &yes, &type, &length);
        CK_OBJECT_HANDLE keys[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
        CK_RV rv = CKR_OK;
        for (int side = 0; side < 2 && rv == CKR_OK; ++side)
        {
            // Each side combines its own private key with the other's point: side 0 uses private A
            // and point B, side 1 private B and point A. ECDH then has to give both the same
            // secret.
            std::vector<CK_BYTE>& point = side == 0 ? pointB : pointA;
            CK_ECDH1_DERIVE_PARAMS params{};
            params.kdf = kdf;
            params.ulSharedDataLen = sharedLength;
            params.pSharedData = sharedLength ? g_shared : nullptr;
            params.ulPublicDataLen = static_cast<CK_ULONG>(point.size());
            params.pPublicData = point.data();
            CK_MECHANISM mechanism = {CKM_ECDH1_DERIVE, &params, sizeof params};
            rv = WrapperPkcs11().C_DeriveKey(session, &mechanism, side == 0 ? *privateA : *privateB,
                                             attributes, count, &keys[side]);
        }
        bool same = rv == CKR_OK;
        if (same)
        {
            // The derived keys are compared by value. An empty first value counts as a failure,
            // since two unreadable values would otherwise look equal.
            const std::vector<CK_BYTE> one = Attribute(session, keys[0], CKA_VALUE);
            same = !one.empty() && one == Attribute(session, keys[1], CKA_VALUE);
        }
        // The derived keys are not held by Objects, so they are destroyed here, before any of the
        // returns below. After a failure on side 1 the key of side 0 is still released.
        for (CK_OBJECT_HANDLE key : keys)
            if (key != CK_INVALID_HANDLE)
                WrapperPkcs11().C_DestroyObject(session, key);
        if (rv == CKR_MECHANISM_PARAM_INVALID)
            return '-';
        if (!same)
            return '1';
    }
    return '0';
}

// The first steps of every variant: '?' in the layout pass, "#", "X" when
// cancelled, "1" without a session.  True when the variant is reported.
bool Frame(uint64_t id, const char* name, const char* first, const char* second, bool* stop)
{
    if (id & kTestToolLayout)
    {
        *stop = TestToolReport(id, name, first, second, '?') || *stop;
        return true;
    }
    // The '#' goes out before the cancellation check, so a cancelled variant is reported as '#'
    // and then 'X'. Since stop stays set, the callers' loops go on with continue and mark all
    // remaining variants the same way instead of leaving them without a result.
    TestToolReport(id, name, first, second, '#');
    if (*stop || TestToolIsCancelled())
    {
        *stop = true;
        TestToolReport(id, name, first, second, 'X');
        return true;
    }
    return false;
}

void Report(uint64_t id, const char* name, const char* first, const char* second, char result, bool* stop)
{
    if (TestToolReport(id, name, first, second, result))
        *stop = true;
}

// The two overloads let RsaResult take callbacks that return a bool, such as DigestSignOne, and
// ones that return a finished character, such as EncryptOne.
char Outcome(bool passed)
{
    return passed ? '0' : '1';
}
char Outcome(char result)
{
    return result;
}

// One RSA variant: "1" without a session, "-" when the token lacks what the
// variant needs, "1" when the login fails, "_" without keys, the first
// key's result that is not "0", else "0".
template <typename One>
char RsaResult(Family& family, CK_SLOT_ID slot, const char* pin, bool supported, CK_ULONG bits,
               CK_ATTRIBUTE_TYPE usage, One one)
{
    // The session is opened before support is looked at, so a token that cannot be opened gives
    // '1' even for a mechanism it does not list.
    if (!family.Session(slot, pin))
        return '1';
    if (!supported)
        return '-';
    // Session does not log in again when it finds an open session, so the user state is checked
    // once more for each variant. If it still holds, Login returns without calling C_Login.
    if (pin && *pin && !Login(family.Handle(), pin))
        return '1';
    const std::vector<CK_OBJECT_HANDLE> keys = FindKeys(family.Handle(), bits, usage);
    if (keys.empty())
        return '_';
    // All keys found must pass; the first other result is returned and the keys after it are not
    // tried.
    for (CK_OBJECT_HANDLE key : keys)
    {
        const char result = Outcome(one(family.Handle(), key));
        if (result != '0')
            return result;
    }
    return '0';
}

constexpr CK_ULONG kSizes[] = {1024, 2048};

} // namespace

bool TestPkcs11MechanismUsable(CK_ULONG count, const CK_MECHANISM_TYPE* types, const CK_MECHANISM_INFO* infos,
                               CK_MECHANISM_TYPE mechanism, CK_ULONG bits, CK_FLAGS flags)
{
    // The helper decides whether the mechanism is listed for this size; the loop then looks at the
    // flags of its entry.
    if (!HelperPkcs11HasMechanism(count, types, infos, mechanism, bits))
        return false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (types[i] == mechanism)
            return (infos[i].flags & flags) == flags;
    return false;
}

bool TestPkcs11OaepFits(CK_ULONG bits, CK_MECHANISM_TYPE hash, CK_ULONG length)
{
    // Starts with the 20 bytes of SHA-1, which the default case keeps.
    CK_ULONG hashLength = 20;
    switch (hash)
    {
    case CKM_SHA224:
        hashLength = 28;
        break;
    case CKM_SHA256:
        hashLength = 32;
        break;
    case CKM_SHA384:
        hashLength = 48;
        break;
    case CKM_SHA512:
        hashLength = 64;
        break;
    default:
        break;
    }
    // OAEP needs the data, two hash lengths and 2 bytes within the modulus. For 16 bytes and a
    // 1024-bit key (128 bytes), SHA-384 needs 16 + 96 + 2 = 114 and fits, while SHA-512 needs 16 +
    // 128 + 2 = 146 and does not; with 2048 bits it does.
    return bits / 8 >= length + 2 * hashLength + 2;
}

CK_ULONG TestPkcs11DerivedTemplate(CK_KEY_TYPE keyType, CK_ULONG bits, CK_ATTRIBUTE* attributes,
                                   CK_OBJECT_CLASS* keyClass, CK_BBOOL* no, CK_BBOOL* yes, CK_KEY_TYPE* type,
                                   CK_ULONG* length)
{
    *keyClass = CKO_SECRET_KEY;
    *no = CK_FALSE;
    *yes = CK_TRUE;
    *type = keyType;
    *length = bits / 8;
    // The attributes point to the caller's variables, which must stay alive until the template has
    // been used. The array needs room for five entries.
    attributes[0] = {CKA_CLASS, keyClass, sizeof *keyClass};
    attributes[1] = {CKA_TOKEN, no, sizeof *no};
    // Extractable because DeriveOne reads CKA_VALUE back to compare both sides.
    attributes[2] = {CKA_EXTRACTABLE, yes, sizeof *yes};
    attributes[3] = {CKA_KEY_TYPE, type, sizeof *type};
    // Zero bits marks a type of fixed length, DES and DES3 in the table of TestPkcs11Derive, for
    // which no CKA_VALUE_LEN is given. 128 bits give five attributes with a length of 16 bytes.
    if (!bits)
        return 4;
    attributes[4] = {CKA_VALUE_LEN, length, sizeof *length};
    return 5;
}

const char* TestPkcs11MechanismName(CK_MECHANISM_TYPE type)
{
    const char* name = Pkcs11MechanismName(type);
    if (!name)
        return "UNKNOWN";
    // Returns a pointer into the same string, 4 characters on, so "CKM_SHA256" is reported as
    // "SHA256".
    return std::strncmp(name, "CKM_", 4) == 0 ? name + 4 : name;
}

bool TestPkcs11Derive(uint64_t id, CK_SLOT_ID slot, const char* pin)
{
    static const char* const kCurves[] = {"1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35"};
    static const CK_ULONG kKdfs[] = {CKD_SHA1_KDF, CKD_SHA224_KDF, CKD_SHA256_KDF, CKD_SHA384_KDF,
                                     CKD_SHA512_KDF};
    // Together 3 curves, 5 KDFs and 7 key types make 105 variants.
    static const struct
    {
        CK_KEY_TYPE type;
        CK_ULONG bits;
    } kKeys[] = {{CKK_DES, 0},   {CKK_DES3, 0},  {CKK_RC2, 128}, {CKK_RC4, 128},
                 {CKK_AES, 128}, {CKK_AES, 192}, {CKK_AES, 256}};
    Family family;
    if (!family.Ready())
        return false;
    // Runs in the layout pass too, whereas a session is opened only by a variant that gets past
    // Frame.
    family.ReadMechanisms(slot);
    bool stop = TestToolIsCancelled();
    const char* name = "PKCS11 Derive Create";
    for (const char* curve : kCurves)
    {
        uint64_t curveBits = 0;
        EccCurveBits(curve, curveBits);
        char first[kTestToolTextMax];
        std::snprintf(first, sizeof first, "%s (%s - %u bits)", TestPkcs11MechanismName(CKM_ECDH1_DERIVE),
                      curve, static_cast<unsigned>(curveBits));
        for (CK_ULONG kdf : kKdfs)
            for (const auto& key : kKeys)
            {
                char second[kTestToolTextMax];
                std::snprintf(second, sizeof second, "%s %s", NamedKdf(kdf), NamedKeyType(key.type));
                // Adds the size where the type has a choice: "SHA256_KDF AES (128 bits)", but
                // "SHA256_KDF DES".
                if (key.bits)
                    std::snprintf(second + std::strlen(second), sizeof second - std::strlen(second),
                                  " (%u bits)", static_cast<unsigned>(key.bits));
                if (Frame(id, name, first, second, &stop))
                    continue;
                char result;
                // For slots below 100 the mechanism must also carry CKF_HW, that is, be done by
                // the device; otherwise the variant is reported as '-'. From 100 on, CKF_DERIVE is
                // enough.
                if (!family.Session(slot, pin))
                    result = '1';
                else if (!family.Has(CKM_ECDH1_DERIVE, static_cast<CK_ULONG>(curveBits),
                                     slot < 100 ? CKF_DERIVE | CKF_HW : CKF_DERIVE))
                    result = '-';
                else
                    result = DeriveOne(family.Handle(), curve, kdf, key.type, key.bits);
                Report(id, name, first, second, result, &stop);
            }
        // The next curve starts with a fresh session and login.
        family.Close();
    }
    return true;
}

namespace
{

// A signing family: per mechanism and size, per digest (or once with the
// second text "MULTI" when there are none), one RSA variant.
template <typename One>
bool SigningFamily(uint64_t id, CK_SLOT_ID slot, const char* pin, const char* pinName, const char* name,
                   std::initializer_list<CK_MECHANISM_TYPE> mechanisms,
                   std::initializer_list<CK_MECHANISM_TYPE> digests, One one)
{
    Family family;
    if (!family.Ready())
        return false;
    family.ReadMechanisms(slot);
    bool stop = TestToolIsCancelled();
    // Without digests a single 0 keeps the inner loop running once; it selects the text "MULTI"
    // and skips the check for a listed digest.
    const std::vector<CK_MECHANISM_TYPE> seconds =
        digests.size() ? digests : std::vector<CK_MECHANISM_TYPE>{0};
    for (CK_MECHANISM_TYPE mechanism : mechanisms)
    {
        for (CK_ULONG bits : kSizes)
        {
            char first[kTestToolTextMax];
            std::snprintf(first, sizeof first, "%s - %s (%u bits)", pinName,
                          TestPkcs11MechanismName(mechanism), static_cast<unsigned>(bits));
            for (CK_MECHANISM_TYPE digest : seconds)
            {
                const char* second = digest ? TestPkcs11MechanismName(digest) : "MULTI";
                if (Frame(id, name, first, second, &stop))
                    continue;
                // The signing mechanism must support the key size in both directions, while the
                // digest merely has to be listed.
                const bool supported =
                    family.Has(mechanism, bits, CKF_SIGN | CKF_VERIFY) && (!digest || family.Listed(digest));
                const char result = RsaResult(family, slot, pin, supported, bits, CKA_VERIFY,
                                              [&](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
                                              { return one(session, key, mechanism, digest); });
                Report(id, name, first, second, result, &stop);
            }
        }
        // One session serves both sizes and all digests of a mechanism.
        family.Close();
    }
    return true;
}

} // namespace

bool TestPkcs11DigestSign(uint64_t id, CK_SLOT_ID slot, const char* pin, const char* pinName)
{
    // 3 mechanisms, 2 sizes and 3 digests make 18 variants, each hashing first and signing the
    // DigestInfo.
    return SigningFamily(id, slot, pin, pinName, "PKCS11 Digest and Sign",
                         {CKM_RSA_X_509, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP},
                         {CKM_SHA_1, CKM_SHA224, CKM_SHA256}, &DigestSignOne);
}

bool TestPkcs11SignDigest(uint64_t id, CK_SLOT_ID slot, const char* pin, const char* pinName)
{
    // The empty digest list gives one "MULTI" variant per mechanism and size, 6 in all. The lambda
    // drops the digest argument, which is 0 here.
    return SigningFamily(id, slot, pin, pinName, "PKCS11 Sign with Digest",
                         {CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS}, {},
                         [](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                            CK_MECHANISM_TYPE) { return SignDigestOne(session, key, mechanism); });
}

bool TestPkcs11Sign(uint64_t id, CK_SLOT_ID slot, bool soft, const char* pin, const char* pin2)
{
    (void)soft;
    bool ran = TestPkcs11SignDigest(id, slot, pin, "PIN1");
    // The call stands before "&& ran" so that it runs even when an earlier one returned false.
    // Each call makes its own Family, which is finalised before the next one initialises the
    // client.
    ran = TestPkcs11DigestSign(id, slot, pin, "PIN1") && ran;
    if (pin2 && *pin2)
    {
        // The second PIN belongs to the keys of the following slot, hence slot + 1; without such a
        // PIN that slot is not touched.
        ran = TestPkcs11SignDigest(id, slot + 1, pin2, "PIN2") && ran;
        ran = TestPkcs11DigestSign(id, slot + 1, pin2, "PIN2") && ran;
    }
    return ran;
}

bool TestPkcs11Encrypt(uint64_t id, CK_SLOT_ID slot, const char* pin)
{
    // A hash of 0 marks plain PKCS#1 padding, reported as "NONE". Six rows and two sizes make 12
    // variants.
    static const struct
    {
        CK_MECHANISM_TYPE mechanism, hash;
    } kRows[] = {{CKM_RSA_PKCS, 0},
                 {CKM_RSA_PKCS_OAEP, CKM_SHA_1},
                 {CKM_RSA_PKCS_OAEP, CKM_SHA224},
                 {CKM_RSA_PKCS_OAEP, CKM_SHA256},
                 {CKM_RSA_PKCS_OAEP, CKM_SHA384},
                 {CKM_RSA_PKCS_OAEP, CKM_SHA512}};
    Family family;
    if (!family.Ready())
        return false;
    family.ReadMechanisms(slot);
    bool stop = TestToolIsCancelled();
    const char* name = "PKCS11 Encrypt";
    for (const auto& row : kRows)
    {
        for (CK_ULONG bits : kSizes)
        {
            char first[kTestToolTextMax];
            std::snprintf(first, sizeof first, "%s (%u bits)", TestPkcs11MechanismName(row.mechanism),
                          static_cast<unsigned>(bits));
            const char* second = row.hash ? TestPkcs11MechanismName(row.hash) : "NONE";
            if (Frame(id, name, first, second, &stop))
                continue;
            const bool supported = family.Has(row.mechanism, bits, CKF_ENCRYPT | CKF_DECRYPT) &&
                                   (!row.hash || family.Listed(row.hash));
            // A key too small for the OAEP hash: the combination means nothing.
            const bool fits = !row.hash || TestPkcs11OaepFits(bits, row.hash, sizeof g_data);
            // The size check sits inside the callback, so '_' for a key that is too small comes
            // after the checks for session, support, login and keys. SHA-512 with 1024 bits thus
            // still gives '-' on a token that does not list it.
            const char result =
                RsaResult(family, slot, pin, supported, bits, CKA_ENCRYPT,
                          [&](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
                          { return fits ? EncryptOne(session, key, row.mechanism, row.hash) : '_'; });
            Report(id, name, first, second, result, &stop);
        }
        family.Close();
    }
    return true;
}
