// Software RSA engines and their local-token variants.
#include "pkcs11/frontend/CEngineRsa.h"

#include "der/crypto/DigestContext.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace
{

// Room for one key value read from an object: the largest modulus and some.
constexpr CK_ULONG kValueRoom = RSA_MAX_MODULUS_BITS / 8 + 8;

// The order matters: LoadKey reads only the first two entries for a public operation, so modulus
// and public exponent must stay in front.
const CK_ATTRIBUTE_TYPE kKeyTypes[RSA_PARTS] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                CKA_EXPONENT_2, CKA_COEFFICIENT};

// Room for the result of a decryption on a token (a 4,096-bit block).
constexpr uint64_t kTokenResultRoom = 512;

// Atomic because engines of sessions on different threads count in the same variable.
std::atomic<uint64_t> g_privateKeyDecodes{0};

// Counts from the highest set bit: 01 00 01 has 24 bits less 7 leading zeros, which gives 17. The
// first byte must not be zero, or the loop would never find a set top bit; LoadKey strips leading
// zeros before it calls. With length 0 the pointer is not read, so it may be null.
uint64_t BitLength(const uint8_t* bytes, uint64_t length)
{
    if (length == 0)
        return 0;
    uint64_t bits = 8 * length;
    for (uint8_t top = bytes[0]; !(top & 0x80); top <<= 1)
        --bits;
    return bits;
}

} // namespace

const CK_MECHANISM_INFO CEngineRsa::kMechanismInfo = {512, 4096, 0x67B00};

// A private key decoded from an object's values as it is kept with the
// object: the key of the raw operations (RsaKeyFree wipes its values) and
// the block length and modulus size that follow from it.
struct CEngineRsa::DecodedRsaKey : DecodedKey
{
    RsaKey key;
    uint64_t blockLength = 0;
    uint64_t modulusBits = 0;

    // Init and free are tied to the object's life, so the key values go when the last shared_ptr
    // to them is released, be it the engine's or another holder's.
    DecodedRsaKey() { RsaKeyInit(key); }
    ~DecodedRsaKey() override { RsaKeyFree(key); }
    DecodedRsaKey(const DecodedRsaKey&) = delete;
    DecodedRsaKey& operator=(const DecodedRsaKey&) = delete;
};

uint64_t CEngineRsa::PrivateKeyDecodes()
{
    return g_privateKeyDecodes.load();
}

const RsaKey& CEngineRsa::Key() const
{
    // The kept key wins whenever there is one, because m_rsa is empty after KeepPrivateKey or
    // after a hit in LoadKey.
    return m_decoded ? m_decoded->key : m_rsa;
}

void CEngineRsa::KeepPrivateKey(CK_OBJECT_HANDLE key, uint64_t generation)
{
    // Counted before the session test, so a decoded key that is not kept counts too.
    ++g_privateKeyDecodes;
    if (!m_session)
        return;
    try
    {
        // The allocation comes before the swap: if it throws, m_rsa still has its values and Key()
        // returns it.
        auto decoded = std::make_shared<DecodedRsaKey>();
        // The values move over: m_rsa is left empty.
        std::swap(decoded->key, m_rsa);
        decoded->blockLength = m_blockLength;
        decoded->modulusBits = m_modulusBits;
        // m_decoded is set before the key goes to the session. Should KeepDecodedKey run out of
        // memory, the engine already holds the key that m_rsa gave up.
        m_decoded = decoded;
        m_session->KeepDecodedKey(key, std::move(decoded), generation);
    }
    catch (const std::bad_alloc&)
    {
        // Nothing is kept; the engine's own key serves this operation.
    }
}

bool CEngineRsa::NeedsPrivateKey(uint32_t operation)
{
    return operation == kDecrypt || operation == kSign || operation == kSignRecover || operation == kUnwrap;
}

CK_MECHANISM_TYPE CEngineRsa::HashOfMechanism(CK_MECHANISM_TYPE mechanism)
{
    const MechanismRow* row = MechanismTable::Find(mechanism);
    return row ? row->digest : 0;
}

// HashOfMechanism is static, so it can supply the base constructor's argument before the object
// exists.
CEngineRsa::CEngineRsa(Session* session, CK_MECHANISM_TYPE mechanism, uint32_t padding)
    : CEngineAssymetric(session, mechanism, kMechanismInfo, padding, HashOfMechanism(mechanism))
{
    RsaKeyInit(m_rsa);
}

CEngineRsa::~CEngineRsa()
{
    RsaKeyFree(m_rsa);
}

CK_RV CEngineRsa::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    const CK_RV rv = CEngineAssymetric::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
        TraceWrite("EngineRsa - Generic initialization failed");
    return rv;
}

// Finds the key for the operation in one of two ways: a private key already kept with the object
// is taken over as it is, otherwise the object's values are read and converted into m_rsa. Both
// ways also set m_blockLength and m_modulusBits, which the length checks and the padding steps
// depend on.
CK_RV CEngineRsa::LoadKey(CK_OBJECT_HANDLE key)
{
    if (!KeyMatchesOperation(key, CKK_RSA))
    {
        TraceWrite("EngineRsa - Bad key type");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // A key left from an earlier initialisation must go first, since Key() would prefer it to the
    // one loaded now.
    m_decoded.reset();
    const bool privateOperation = NeedsPrivateKey(m_operation);
    // The private key kept with the object by an earlier operation.
    uint64_t generation = 0;
    if (privateOperation && m_session)
    {
        // The generation is fetched before the values are read and goes back with the decoded key
        // in KeepPrivateKey, so the key is tied to the state of the object from before the read. A
        // null result or a kept key of another kind fails the cast and leads to a fresh decode.
        std::shared_ptr<const DecodedKey> kept = m_session->DecodedKeyOf(key, &generation);
        if (auto decoded = std::dynamic_pointer_cast<const DecodedRsaKey>(kept))
        {
            RsaKeyFree(m_rsa);
            m_blockLength = decoded->blockLength;
            m_modulusBits = decoded->modulusBits;
            m_decoded = std::move(decoded);
            return CKR_OK;
        }
    }
    // A public operation needs modulus and public exponent only, so no private value is copied for
    // it.
    const CK_ULONG count = privateOperation ? RSA_PARTS : 2;
    // The internal read: every value of the object, sensitive ones too.
    CAttributes all;
    const CK_RV read = ReadAllAttributes(key, all);
    m_keyAttributes.Reset(count);
    if (read == CKR_OK)
    {
        for (CK_ULONG i = 0; i < count; ++i)
        {
            const void* value = all.GetValue(kKeyTypes[i]);
            const CK_ULONG length = all.GetLength(kKeyTypes[i]);
            // Values beyond the largest modulus are not read.
            if (!value || length == 0 || length > kValueRoom)
                continue;
            if (m_keyAttributes.SetValue(kKeyTypes[i], value, length) != CKR_OK)
            {
                TraceWrite("EngineRsa - Failed to initialize key attribute list");
                return CKR_HOST_MEMORY;
            }
        }
    }

    // The modulus without leading zero bytes sets the block length.
    const uint8_t* modulus = static_cast<const uint8_t*>(m_keyAttributes.GetValue(CKA_MODULUS));
    // Example: a modulus stored as 00 followed by 256 bytes gives a block length of 256, not 257.
    // Input lengths are compared with this value, so a leading zero left in place would refuse
    // correct blocks.
    uint64_t modulusLength = m_keyAttributes.GetLength(CKA_MODULUS);
    while (modulus && modulusLength && *modulus == 0)
        ++modulus, --modulusLength;
    if (!modulus)
        modulusLength = 0;
    m_blockLength = modulusLength;
    m_modulusBits = BitLength(modulus, modulusLength);
    if (modulus && (m_blockLength * 8 < m_info.ulMinKeySize || m_blockLength * 8 > m_info.ulMaxKeySize))
        TraceWrite("EngineRsa - Bad key size %u (expected %u > %u)", (unsigned)(m_blockLength * 8),
                   (unsigned)m_info.ulMinKeySize, (unsigned)m_info.ulMaxKeySize);

    RsaKeyFree(m_rsa);
    RsaKeyInit(m_rsa);
    CK_RV rv = CKR_OK;
    // A public operation sets at most two values and is converted from modulus and exponent alone.
    // A private operation comes here as well when no more than two values could be taken from the
    // object. Nothing is kept with the object on this path.
    if (m_keyAttributes.Count() < 3)
    {
        const void* exponent = m_keyAttributes.GetValue(CKA_PUBLIC_EXPONENT);
        if (!modulus || modulusLength == 0 || !exponent)
        {
            TraceWrite("RSA - Parameter %s missing",
                       Pkcs11AttributeName(!modulus || !modulusLength ? CKA_MODULUS : CKA_PUBLIC_EXPONENT));
            rv = CKR_DEVICE_ERROR;
        }
        else if (!RsaKeySetValue(m_rsa, RSA_N, modulus, (size_t)modulusLength) ||
                 !RsaKeySetValue(m_rsa, RSA_E, static_cast<const uint8_t*>(exponent),
                                 (size_t)m_keyAttributes.GetLength(CKA_PUBLIC_EXPONENT)))
            rv = CKR_HOST_MEMORY;
        // This is the block length in bits, a multiple of 8, while m_modulusBits is exact: 128
        // bytes that begin with 7F give 1024 here and 1023 there.
        m_rsa.modulusBits = m_blockLength * 8;
        if (rv != CKR_OK)
            TraceWrite("EngineRsa - Failed to convert public key");
        return rv;
    }
    rv = m_keyAttributes.GetRsaKey(m_rsa);
    // The raw operations take blocks of the stored modulus length.
    if (rv == CKR_OK && !RsaKeySetValue(m_rsa, RSA_N, modulus, (size_t)modulusLength))
        rv = CKR_HOST_MEMORY;
    if (rv != CKR_OK)
    {
        TraceWrite("EngineRsa - Failed to convert private key");
        return rv;
    }
    // Reached only after a complete conversion, so a partly filled key is never shared.
    KeepPrivateKey(key, generation);
    return CKR_OK;
}

CK_RV CEngineRsa::PrivateOperation(uint8_t* data, size_t length)
{
    return RsaPrivate(Key(), data, length);
}

CK_RV CEngineRsa::PublicOperation(uint8_t* data, size_t length)
{
    return RsaPublic(Key(), data, length);
}

// Turns the data into what the padding step expects. A hash mechanism yields the DigestInfo, a
// mechanism that is neither hashing nor PSS leaves the data alone, and PSS needs a bare hash,
// which is computed here or checked by its length.
CK_RV CEngineRsa::PrepareData(CBuffer& data)
{
    if (m_hash)
        return DigestInfoData(data);
    if (m_padding != kPaddingPss)
        return CKR_OK;
    AsymmetricParameters& p = m_parameters;
    if (m_pssHashesData)
    {
        // Hash-and-sign: the message is hashed once, with the PSS hash.
        const CK_MECHANISM_TYPE hash = m_hash;
        // DigestData is lent the PSS hash through m_hash. The old value must be back before any
        // return, because a hash left in m_hash would send the next call into the DigestInfo
        // branch above.
        m_hash = p.pssHash;
        CBuffer digest;
        const CK_RV rv = DigestData(data, digest);
        m_hash = hash;
        if (rv != CKR_OK)
            return rv == CKR_MECHANISM_INVALID ? rv : CKR_HOST_MEMORY;
        return data.Assign(digest.data, digest.length);
    }
    // CKM_RSA_PKCS_PSS: the data is the message hash.
    if (p.pssHash == 0)
    {
        // The choice is stored in m_parameters, so the PSS padding that follows works with the
        // same hash. A length that matches no hash leaves 0 there and raises no error at this
        // point.
        p.pssHash = DigestMechanismFromLength((size_t)data.length);
        if (p.pssHash)
            TraceWrite("EngineRsa - Set hash algorithm %s", Pkcs11MechanismName(p.pssHash));
        return CKR_OK;
    }
    // With SHA-256 as the parameter hash, 32 bytes pass and 20 bytes give CKR_DATA_LEN_RANGE.
    if (data.length != DigestLength(p.pssHash))
    {
        TraceWrite("EngineRsa - Data is not a hash of %s", Pkcs11MechanismName(p.pssHash));
        return CKR_DATA_LEN_RANGE;
    }
    return CKR_OK;
}

// ---- CEngineRsaLocal -----------------------------------------------------------

CEngineRsaLocal::CEngineRsaLocal(Session* session, CK_MECHANISM_TYPE mechanism, uint32_t padding,
                                 CToken* token)
    : CEngineRsa(session, mechanism, padding), m_token(token)
{
}

CEngineRsaLocal::~CEngineRsaLocal()
{
    // The token may hold the address of m_parameters from InitOperation, so it has to be withdrawn
    // before this object's memory goes.
    if (m_token)
        m_token->ClearContext(&m_parameters);
}

CK_RV CEngineRsaLocal::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    bool privateOperation = false;
    const CK_RV rv = InitTokenOperation("EngineRsaLocal", operation, mechanism, key, &privateOperation);
    if (rv != CKR_OK)
        return rv;
    if (privateOperation && !m_enginePads && m_padding == kPaddingOaep)
    {
        // A token that applies OAEP itself is handed the parameters; for
        // any other the engine pads and the token runs raw RSA.
        if (m_token && m_token->IsMinidriverToken((int)kPaddingOaep))
        {
            // The token gets a pointer into this engine, not ownership; the destructor takes it
            // back.
            m_token->SetContext(&m_parameters);
        }
        else
            m_enginePads = true;
    }
    return CKR_OK;
}

CK_MECHANISM_TYPE CEngineRsaLocal::MessageHash() const
{
    // Limited to signing with a key on the token; for all other cases the base decides.
    if (m_operation == kSign && UsesToken() && !m_hash && m_padding == kPaddingPss)
        return 0;
    return CEngineRsa::MessageHash();
}

CK_RV CEngineRsaLocal::Decrypt(const CBuffer& input, CBuffer& output)
{
    if (!UsesToken())
        return CEngineRsa::Decrypt(input, output);
    CBuffer work;
    CK_RV rv = BeginTokenDecrypt("EngineRsaLocal", input, work);
    if (rv != CKR_OK)
        return rv;
    // When the engine pads, the token is asked for raw RSA and FinishTokenDecrypt removes the
    // padding. Otherwise the token sees the real mechanism and work already holds the plain data.
    rv = m_token->Decrypt(m_key, m_enginePads ? CKM_RSA_X_509 : m_mechanism, input, work);
    return FinishTokenDecrypt(rv, work, output, m_enginePads, 0, "EngineRsaLocal");
}

CK_RV CEngineRsa::InitTokenOperation(const char* component, uint32_t operation, const CK_MECHANISM* mechanism,
                                     CK_OBJECT_HANDLE key, bool* privateOperation)
{
    // The qualified name is needed: CEngineRsaLocal::InitOperation calls this method, so a virtual
    // call would come back to it without end.
    const CK_RV rv = CEngineRsa::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("%s - Generic initialization failed", component);
        return rv;
    }
    // The range test relies on the numeric order of the operation constants from kSign to kUnwrap.
    // A new constant placed between them would be let through here.
    const bool allowed = m_hash ? (operation == kSign || operation == kVerify)
                                : (operation == kEncrypt || operation == kDecrypt ||
                                   (operation >= kSign && operation <= kUnwrap));
    if (!allowed)
    {
        TraceWrite("%s - Invalid operation for mechanism", component);
        return CKR_MECHANISM_INVALID;
    }
    *privateOperation = m_hash ? operation == kSign : NeedsPrivateKey(operation);
    return CKR_OK;
}

CK_RV CEngineRsa::BeginTokenDecrypt(const char* component, const CBuffer& input, CBuffer& work)
{
    if (m_operation != kDecrypt)
    {
        TraceWrite("%s - Operation not initialized", component);
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // The operation ends before the length is checked, so input of the wrong length also uses it
    // up. A 2,048-bit key takes exactly 256 bytes.
    SetIdle();
    if (input.length != m_blockLength)
    {
        TraceWrite("%s - Invalid length of encrypted data", component);
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    return work.Reserve(kTokenResultRoom);
}

CK_RV CEngineRsa::FinishTokenDecrypt(CK_RV tokenResult, CBuffer& work, CBuffer& output, bool enginePads,
                                     uint64_t modulusBits, const char* component)
{
    if (tokenResult != CKR_OK)
    {
        TraceWrite("%s - Failed to decrypt on token", component);
        // BeginTokenDecrypt has already set the engine idle; restoring kDecrypt lets the
        // application repeat the call with more room.
        if (tokenResult == CKR_BUFFER_TOO_SMALL)
            m_operation = kDecrypt;
        // A token answer must fit the room it was given.
        if (work.length > work.capacity)
            work.length = 0;
        return tokenResult;
    }
    if (enginePads && RemovePadding(m_padding, kUnpadDecryption, work, &m_parameters, modulusBits) != CKR_OK)
    {
        TraceWrite("%s - Failed to remove padding", component);
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    // Tested after the padding is gone, so the length reported is the exact one. The plain data is
    // not kept for the retry: the next call runs the token decryption again.
    if (output.capacity < work.length)
    {
        m_operation = kDecrypt;
        TraceWrite("%s - Buffer too small", component);
        return SetNeededLength(output, work.length);
    }
    const CK_RV rv = output.Assign(work.data, work.length);
    if (rv != CKR_OK)
        TraceWrite("%s - Failed to set value", component);
    return rv;
}

CK_RV CEngineRsaLocal::Sign(const CBuffer& data, CBuffer& output)
{
    if (!UsesToken())
        return CEngineRsa::Sign(data, output);
    if (m_operation != kSign)
        return NotInitializedFor("EngineRsaLocal - Operation not initialized");
    // A signature is as long as the block, so the length can be answered before the operation ends
    // or the data is touched.
    if (output.capacity < m_blockLength)
        return ReportNeededLength(output, m_blockLength, "EngineRsaLocal - Buffer too small");
    SetIdle();
    // The output gets its full block length before the token is called, so the token writes into
    // room that already exists.
    CK_RV rv = output.Resize(m_blockLength);
    CBuffer work;
    if (rv == CKR_OK)
        rv = work.Assign(data.data, data.length);
    if (rv != CKR_OK)
        return rv;
    CK_MECHANISM_TYPE mechanism = m_mechanism;
    // The hash is computed here, so the token must not hash again: it gets the DigestInfo with
    // plain CKM_RSA_PKCS. If the engine pads as well, the next step replaces that with raw RSA
    // over the padded block.
    if (m_hash)
    {
        rv = DigestInfoData(work);
        if (rv != CKR_OK)
        {
            TraceWrite("EngineRsaLocal - Failed to digest data");
            return rv;
        }
        mechanism = CKM_RSA_PKCS;
    }
    if (m_enginePads)
    {
        rv = AddPadding(m_padding, kPadSignature, work, m_blockLength, &m_parameters, 0);
        if (rv != CKR_OK)
        {
            TraceWrite("EngineRsaLocal - Failed to add padding");
            return rv;
        }
        mechanism = CKM_RSA_X_509;
    }
    rv = m_token->Sign(m_key, mechanism, work, output);
    if (rv != CKR_OK)
        TraceWrite("EngineRsaLocal - Failed to sign on token");
    return rv;
}

CK_RV CEngineRsaLocal::SignRecover(const CBuffer& data, CBuffer& output)
{
    if (!UsesToken())
        return CEngineRsa::SignRecover(data, output);
    return SignWithRecovery(data, output, "EngineRsaLocal - Operation not initialized");
}
