// Asymmetric engine base: the operation frame around the raw key
// operations, the paddings, wrap and unwrap, and the key checks.
#include "pkcs11/frontend/CEngineAssymetric.h"

#include "der/crypto/DigestContext.h"
#include "der/crypto/RsaPadding.h"
#include "der/x509/CDerCert.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstring>

namespace
{

// Largest digest of the supported hashes.
constexpr size_t kMaxDigest = 64;

// DER DigestInfo prefixes (RFC 8017, section 9.2, note 1).
const uint8_t kPrefixMd2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const uint8_t kPrefixMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kPrefixSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kPrefixSha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const uint8_t kPrefixSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kPrefixSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kPrefixSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Looks up the constant DigestInfo header for a hash and returns a pointer into the static tables
// above, so the caller must not free it. For an unlisted hash, zero included, it returns false and
// leaves both outputs as they were.
bool DigestInfoPrefix(CK_MECHANISM_TYPE hash, const uint8_t** prefix, size_t* length)
{
    switch (hash)
    {
    case CKM_MD2:
        *prefix = kPrefixMd2, *length = sizeof kPrefixMd2;
        return true;
    case CKM_MD5:
        *prefix = kPrefixMd5, *length = sizeof kPrefixMd5;
        return true;
    case CKM_SHA_1:
        *prefix = kPrefixSha1, *length = sizeof kPrefixSha1;
        return true;
    case CKM_SHA224:
        *prefix = kPrefixSha224, *length = sizeof kPrefixSha224;
        return true;
    case CKM_SHA256:
        *prefix = kPrefixSha256, *length = sizeof kPrefixSha256;
        return true;
    case CKM_SHA384:
        *prefix = kPrefixSha384, *length = sizeof kPrefixSha384;
        return true;
    case CKM_SHA512:
        *prefix = kPrefixSha512, *length = sizeof kPrefixSha512;
        return true;
    default:
        return false;
    }
}

// Zero passes here, but SetParameter still refuses it when the mechanism names its own hash,
// because the two must be equal there. MD2 and MD5 have DigestInfo prefixes above yet are not
// accepted for PSS.
bool IsPssHash(CK_MECHANISM_TYPE hash)
{
    return hash == 0 || hash == CKM_SHA_1 || hash == CKM_SHA224 || hash == CKM_SHA256 || hash == CKM_SHA384 ||
           hash == CKM_SHA512;
}

// Pairs a hash with the MGF1 variant built on it, for PSS calls that come without a parameter.
// SHA-1 has no case of its own: it takes the default branch, as would an unlisted hash.
CK_ULONG MgfOfHash(CK_MECHANISM_TYPE hash)
{
    switch (hash)
    {
    case CKM_SHA256:
        return CKG_MGF1_SHA256;
    case CKM_SHA224:
        return CKG_MGF1_SHA224;
    case CKM_SHA384:
        return CKG_MGF1_SHA384;
    case CKM_SHA512:
        return CKG_MGF1_SHA512;
    default:
        return CKG_MGF1_SHA1;
    }
}

} // namespace

// ---- CEngineAssymetric ---------------------------------------------------------

CEngineAssymetric::CEngineAssymetric(Session* session, CK_MECHANISM_TYPE mechanism,
                                     const CK_MECHANISM_INFO& info, uint32_t padding, CK_MECHANISM_TYPE hash)
    : CEngine(session, mechanism, info), m_padding(padding), m_hash(hash)
{
}

CEngineAssymetric::~CEngineAssymetric() = default;

// Reads into buffers the caller supplies and, as PKCS#11 does, reports the real sizes in
// ulValueLen. FindCounterpartKey and CheckKeyCertificate rely on those updated lengths.
CK_RV CEngineAssymetric::ReadAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (!m_session)
        return CKR_SESSION_CLOSED;
    return m_session->GetAttributeValue(object, attributes, count, true);
}

CK_RV CEngineAssymetric::ReadAllAttributes(CK_OBJECT_HANDLE object, CAttributes& values)
{
    if (!m_session)
        return CKR_SESSION_CLOSED;
    return m_session->GetObjectAttributes(object, values, true);
}

// Copies a finished block to the caller. When the room is short, the needed size goes into
// output.length and nothing is copied, so the caller can learn how much to allocate.
CK_RV CEngineAssymetric::StoreResult(const uint8_t* bytes, uint64_t length, CBuffer& output)
{
    if (output.capacity < length)
    {
        output.length = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    return output.Assign(bytes, length);
}

// Runs the generic start first, then checks the operation against the mechanism, loads the key and
// reads the parameter. The first step that fails ends the start with its own code.
CK_RV CEngineAssymetric::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism,
                                       CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Generic initialization failed");
        return rv;
    }
    bool allowed = false;
    switch (operation)
    {
    case kEncrypt:
    case kDecrypt:
    case kSignRecover:
    case kVerifyRecover:
    case kWrap:
    case kUnwrap:
    case kDerive:
        // A mechanism that names a hash can only sign and verify, since a digest cannot be turned
        // back into the message. The test must run before SetParameter, which sets m_hash to zero
        // for PSS: after that, a hashing PSS mechanism would pass as a plain one.
        allowed = m_hash == 0;
        break;
    case kSign:
    case kVerify:
        allowed = true;
        break;
    default:
        break;
    }
    if (!allowed)
    {
        TraceWrite("EngineAssymetric - Invalid operation for mechanism");
        return CKR_MECHANISM_INVALID;
    }
    if (key == 0)
    {
        TraceWrite("EngineAssymetric - Key object not specified");
        return CKR_KEY_HANDLE_INVALID;
    }
    rv = LoadKey(key);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to set key");
        return rv;
    }
    rv = SetParameter(mechanism);
    if (rv != CKR_OK)
        TraceWrite("EngineAssymetric - Failed to set parameter");
    return rv;
}

// Reads the mechanism parameter into m_parameters according to the padding. OAEP and PSS accept a
// missing parameter and fall back to defaults; the other paddings refuse any parameter at all.
CK_RV CEngineAssymetric::SetParameter(const CK_MECHANISM* mechanism)
{
    // The length counts as zero unless there is both a mechanism and a parameter pointer. A
    // non-zero length below therefore proves that mechanism->pParameter can be read.
    const CK_ULONG length = mechanism && mechanism->pParameter ? mechanism->ulParameterLen : 0;
    // A length without a pointer contradicts itself, so it is refused here instead of being taken
    // for a missing parameter.
    if (mechanism && !mechanism->pParameter && mechanism->ulParameterLen)
    {
        TraceWrite("EngineAssymetric - No parameters for mechanism");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    AsymmetricParameters& p = m_parameters;
    if (m_padding == kPaddingOaep)
    {
        // Without a parameter, OAEP uses SHA-1 for both the hash and the mask and an empty label.
        // Every field is written, so nothing stays behind from an earlier start.
        if (length == 0)
        {
            p.oaepHash = CKM_SHA_1;
            p.oaepMgf = CKG_MGF1_SHA1;
            p.oaepSource = 0;
            p.oaepLabel.Free();
            return CKR_OK;
        }
        if (length < sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        {
            TraceWrite("EngineAssymetric - Bad size of parameter (got %u and expected %u bytes)",
                       (unsigned)length, (unsigned)sizeof(CK_RSA_PKCS_OAEP_PARAMS));
            return CKR_MECHANISM_PARAM_INVALID;
        }
        CK_RSA_PKCS_OAEP_PARAMS given;
        // The structure is copied out, not read through a cast pointer, because the caller's
        // memory need not be aligned for it.
        memcpy(&given, mechanism->pParameter, sizeof given);
        p.oaepHash = given.hashAlg;
        p.oaepMgf = given.mgf;
        p.oaepSource = given.source;
        p.oaepLabel.Free();
        if (given.pSourceData && given.ulSourceDataLen)
            p.oaepLabel.Assign(given.pSourceData, given.ulSourceDataLen); // dropped when it cannot be copied
        return CKR_OK;
    }
    if (m_padding == kPaddingPss)
    {
        // The old salt goes first, because only the branch with extra bytes sets a new one. A
        // stale salt would otherwise take part in later signatures.
        p.salt.Free();
        if (length == 0)
        {
            // Without a parameter, the hash in the mechanism decides, with SHA-1 when it names
            // none, and the mask follows that hash. saltAny records that the caller stated no salt
            // length, which sets this case apart from an explicit length of zero.
            p.pssHash = m_hash ? m_hash : CKM_SHA_1;
            p.pssMgf = MgfOfHash(p.pssHash);
            p.saltLength = 0;
            p.saltAny = true;
        }
        else if (length < sizeof(CK_RSA_PKCS_PSS_PARAMS))
        {
            TraceWrite("EngineAssymetric - Bad size of parameter (got %u and expected at least %u bytes)",
                       (unsigned)length, (unsigned)sizeof(CK_RSA_PKCS_PSS_PARAMS));
            return CKR_MECHANISM_PARAM_INVALID;
        }
        else
        {
            CK_RSA_PKCS_PSS_PARAMS given;
            memcpy(&given, mechanism->pParameter, sizeof given);
            p.pssHash = given.hashAlg;
            p.pssMgf = given.mgf;
            p.saltLength = given.sLen;
            p.saltAny = false;
            // Bytes behind the structure are a fixed salt (deterministic
            // signatures, and a salt that verification insists on).
            const CK_ULONG extra = length - sizeof(CK_RSA_PKCS_PSS_PARAMS);
            // The salt length becomes the smaller of the stated length and the bytes really
            // present, so the copy cannot run past the parameter. With sLen 32 and 20 bytes behind
            // the structure, 20 bytes are copied and saltLength is 20. With no extra bytes,
            // saltLength stays at sLen and the salt stays empty.
            if (given.sLen && extra)
            {
                p.saltLength = given.sLen < extra ? given.sLen : extra;
                if (p.salt.Assign(static_cast<const uint8_t*>(mechanism->pParameter) + sizeof given,
                                  p.saltLength) != CKR_OK)
                    return CKR_HOST_MEMORY;
            }
        }
        // The mechanism's hash is kept in a local because m_hash is cleared two lines below, while
        // the mismatch check at the end still needs it. m_pssHashesData remembers for MessageHash
        // whether the engine hashes the message or is handed a finished digest.
        const CK_MECHANISM_TYPE hash = m_hash;
        m_pssHashesData = hash != 0;
        m_hash = 0; // a PSS engine hashes through the PSS hash only
        if (!IsPssHash(p.pssHash))
        {
            TraceWrite("EngineAssymetric - Unsupported hash algorithm %s", Pkcs11MechanismName(p.pssHash));
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // The MGF constants are consecutive numbers, with SHA-1 the lowest and SHA-224 the
        // highest, after SHA-512. The two comparisons therefore cover all five variants. The mask
        // hash need not be the same as the PSS hash.
        if (p.pssMgf < CKG_MGF1_SHA1 || p.pssMgf > CKG_MGF1_SHA224)
        {
            TraceWrite("EngineAssymetric - Unsupported mgf algorithm 0x%.8X", (unsigned)p.pssMgf);
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // A mechanism with a built-in hash must be given the same hash in its parameter:
        // CKM_SHA256_RSA_PKCS_PSS with hashAlg CKM_SHA_1 fails here. Plain PSS has no built-in
        // hash and skips the check.
        if (hash && p.pssHash != hash)
        {
            TraceWrite("EngineAssymetric - Hash algorithm mismatch (%s %s)", Pkcs11MechanismName(p.pssHash),
                       Pkcs11MechanismName(hash));
            return CKR_MECHANISM_PARAM_INVALID;
        }
        return CKR_OK;
    }
    if (length)
    {
        TraceWrite("EngineAssymetric - No parameters for mechanism");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// Expands data in place to a block for the key operation, where k is the block length in bytes.
// The parameters are needed for OAEP and PSS only, and modulusBits is used for PSS only, which is
// why Encrypt can pass zero for it.
CK_RV CEngineAssymetric::AddPadding(uint32_t kind, int purpose, CBuffer& data, uint64_t k,
                                    const AsymmetricParameters* parameters, uint64_t modulusBits)
{
    switch (kind)
    {
    case kPaddingNone:
        // This check also protects the subtraction below: the lengths are unsigned, so data longer
        // than k would give a huge count of zeros.
        if (data.length > k)
        {
            TraceWrite("EngineAssymetric - Failed to pad data, data too big");
            return CKR_DATA_LEN_RANGE;
        }
        // Zeros go in front, which leaves the value unchanged when the block is read as a
        // big-endian number. With k = 128 and 20 data bytes, 108 zeros are added. Verify and
        // UnwrapKey count on the data standing at the end.
        return data.Prepend(k - data.length, 0);
    case kPaddingPkcs1:
        // Signing and encryption use different PKCS #1 block types, so a block made for one
        // purpose does not decode as the other. RemovePadding maps its purposes to the same two
        // types.
        return Pkcs1Encode(data, k,
                           purpose == kPadEncryption  ? kPkcs1BlockEncryption
                           : purpose == kPadSignature ? kPkcs1BlockSignature
                                                      : 0);
    case kPaddingOaep:
    {
        if (!parameters)
        {
            TraceWrite("EngineAssymetric - Parameter missing for OAEP padding");
            return CKR_DEVICE_ERROR;
        }
        const CK_RV rv = OaepEncode(data, k, *parameters);
        if (rv != CKR_OK)
            TraceWrite("EngineAssymetric - Failed to add OAEP padding");
        return rv;
    }
    case kPaddingPss:
    {
        if (!parameters)
        {
            TraceWrite("EngineAssymetric - Parameter missing for PSS padding");
            return CKR_DEVICE_ERROR;
        }
        const CK_RV rv = PssEncode(data, k, *parameters, modulusBits);
        if (rv != CKR_OK)
            TraceWrite("EngineAssymetric - Failed to add PSS padding");
        return rv;
    }
    default:
        TraceWrite("EngineAssymetric - Unknown padding");
        return CKR_DEVICE_ERROR;
    }
}

// Counterpart of AddPadding: it reduces the block in data to its content, in place. For PSS the
// result is not the message but the salt followed by the hash, which Verify then checks.
CK_RV CEngineAssymetric::RemovePadding(uint32_t kind, int purpose, CBuffer& data,
                                       const AsymmetricParameters* parameters, uint64_t modulusBits)
{
    switch (kind)
    {
    case kPaddingNone:
        // Raw blocks keep their full length, leading zeros included, because nothing in the block
        // tells where the data begins. Verify and UnwrapKey have to find the start themselves.
        return CKR_OK;
    case kPaddingPkcs1:
        return Pkcs1Decode(data, purpose == kUnpadDecryption  ? kPkcs1BlockEncryption
                                 : purpose == kUnpadSignature ? kPkcs1BlockSignature
                                                              : 0);
    case kPaddingOaep:
    {
        if (!parameters)
        {
            TraceWrite("EngineAssymetric - Parameter missing for OAEP padding");
            return CKR_DEVICE_ERROR;
        }
        const CK_RV rv = OaepDecode(data, *parameters);
        if (rv != CKR_OK)
            TraceWrite("EngineAssymetric - Bad OAEP padding");
        return rv;
    }
    case kPaddingPss:
    {
        if (!parameters)
        {
            TraceWrite("EngineAssymetric - Parameter missing for PSS padding");
            return CKR_DEVICE_ERROR;
        }
        const CK_RV rv = PssDecode(data, *parameters, modulusBits);
        if (rv != CKR_OK)
            TraceWrite("EngineAssymetric - Bad PSS padding");
        return rv;
    }
    default:
        TraceWrite("EngineAssymetric - Unknown padding");
        return CKR_DEVICE_ERROR;
    }
}

// Gives PrepareData a private copy to rewrite, so the caller's input stays as it was and a
// repeated call starts from the same bytes.
CK_RV CEngineAssymetric::PreparedCopy(const CBuffer& data, CBuffer& block, const char* failText)
{
    CK_RV rv = block.Assign(data.data, data.length);
    if (rv == CKR_OK)
        rv = PrepareData(block);
    if (rv != CKR_OK)
        TraceWrite(failText);
    return rv;
}

// The key operation works in place: the result replaces the input in block and has the same
// length. Callers must therefore pass a copy of anything they still need.
CK_RV CEngineAssymetric::KeyOperation(bool privateKey, CBuffer& block)
{
    const CK_RV rv = privateKey ? PrivateOperation(block.data, (size_t)block.length)
                                : PublicOperation(block.data, (size_t)block.length);
    if (rv != CKR_OK)
        TraceWrite(privateKey ? "EngineAssymetric - Failed to do private key operation"
                              : "EngineAssymetric - Failed to do public key operation");
    return rv;
}

// Shared second half of Decrypt and VerifyRecover, which have already checked the input length and
// set the engine idle. It copies the input, runs the key over the copy, strips the padding and
// stores the rest.
CK_RV CEngineAssymetric::RecoverBlock(uint32_t operation, const CBuffer& input, CBuffer& output,
                                      CK_RV invalid, const char* storeText)
{
    // Decryption runs the private key, recovery from a signature the public
    // one and the signature's padding rules.
    const bool decrypt = operation == kDecrypt;
    CBuffer block;
    CK_RV rv = block.Assign(input.data, input.length);
    if (rv != CKR_OK)
        return rv;
    // The detailed error is replaced by the caller's code, so a failed key operation and bad
    // padding give the same result: encrypted data invalid for Decrypt, signature invalid for
    // VerifyRecover.
    if (KeyOperation(decrypt, block) != CKR_OK)
        return invalid;
    if (RemovePadding(m_padding, decrypt ? kUnpadDecryption : kUnpadSignature, block, &m_parameters,
                      decrypt ? 0 : m_modulusBits) != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to remove padding");
        return invalid;
    }
    if (output.capacity < block.length)
    {
        // The size of the content is known only after the padding is off, when the operation has
        // already been ended. Setting it again lets the caller repeat the call with a larger
        // buffer; the key operation then runs once more on the unchanged input.
        m_operation = operation;
        return ReportNeededLength(output, block.length, "EngineAssymetric - Buffer too small");
    }
    rv = output.Assign(block.data, block.length);
    if (rv != CKR_OK)
        TraceWrite(storeText);
    return rv;
}

CK_RV CEngineAssymetric::SignWithRecovery(const CBuffer& data, CBuffer& output,
                                          const char* notInitializedText)
{
    if (m_operation != kSignRecover)
        return NotInitializedFor(notInitializedText);
    // Sign accepts only kSign, so the state is switched for the length of the call. If the buffer
    // was too small, kSignRecover must come back, or the repeated call would be refused as not
    // initialized.
    m_operation = kSign;
    const CK_RV rv = Sign(data, output);
    if (rv == CKR_BUFFER_TOO_SMALL)
        m_operation = kSignRecover;
    return rv;
}

CK_RV CEngineAssymetric::Encrypt(const CBuffer& input, CBuffer& output)
{
    if (m_operation != kEncrypt)
        return NotInitializedFor("EngineAssymetric - Operation not initialized");
    // The result is always one block, so the room can be checked before any work. It has to come
    // before SetIdle: a caller that only asks for the length keeps its operation and can call
    // again.
    if (output.capacity < m_blockLength)
        return ReportNeededLength(output, m_blockLength, "EngineAssymetric - Buffer too small");
    // From here on the operation is used up, whether the call succeeds or fails. Another
    // encryption needs a new start.
    SetIdle();
    CBuffer block;
    CK_RV rv = block.Assign(input.data, input.length);
    if (rv == CKR_OK)
        rv = AddPadding(m_padding, kPadEncryption, block, m_blockLength, &m_parameters, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to add padding");
        return rv;
    }
    if (KeyOperation(false, block) != CKR_OK)
        return CKR_DATA_INVALID;
    rv = StoreResult(block.data, block.length, output);
    if (rv != CKR_OK)
        TraceWrite("EngineAssymetric - Failed to set value");
    return rv;
}

CK_RV CEngineAssymetric::Decrypt(const CBuffer& input, CBuffer& output)
{
    if (m_operation != kDecrypt)
        return NotInitializedFor("EngineAssymetric - Operation not initialized");
    // Unlike Encrypt, the operation ends before any check, so a wrong input length uses it up too.
    // Only the short-buffer path in RecoverBlock brings it back.
    SetIdle();
    if (input.length != m_blockLength)
    {
        TraceWrite("EngineAssymetric - Illegal length of encrypted data");
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    return RecoverBlock(kDecrypt, input, output, CKR_ENCRYPTED_DATA_INVALID,
                        "EngineAssymetric - Failed to set value");
}

// Checks the room, prepares a copy of the data, pads it to one block and runs the private key over
// it. SignRecover and SignFinal come through here as well, so a change to the order of steps
// affects them too.
CK_RV CEngineAssymetric::Sign(const CBuffer& data, CBuffer& output)
{
    if (m_operation != kSign)
        return NotInitializedFor("EngineAssymetric - Operation not initialized");
    if (output.capacity < m_blockLength)
        return ReportNeededLength(output, m_blockLength, "EngineAssymetric - Buffer too small");
    CBuffer block;
    CK_RV rv = PreparedCopy(data, block, "EngineAssymetric - Failed to prepare data");
    if (rv != CKR_OK)
        return rv;
    SetIdle();
    rv = AddPadding(m_padding, kPadSignature, block, m_blockLength, &m_parameters, m_modulusBits);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to add padding");
        return rv;
    }
    if (KeyOperation(true, block) != CKR_OK)
        return CKR_DATA_INVALID;
    return StoreResult(block.data, block.length, output);
}

CK_RV CEngineAssymetric::SignRecover(const CBuffer& data, CBuffer& output)
{
    return SignWithRecovery(data, output, "EngineAssymetric - Operation not initialized");
}

CK_RV CEngineAssymetric::VerifyRecover(const CBuffer& signature, CBuffer& output)
{
    if (m_operation != kVerifyRecover)
        return NotInitializedFor("EngineAssymetric - Operation not initialized");
    SetIdle();
    if (signature.length != m_blockLength)
    {
        TraceWrite("EngineAssymetric - Invalid signature length");
        return CKR_SIGNATURE_LEN_RANGE;
    }
    return RecoverBlock(kVerifyRecover, signature, output, CKR_SIGNATURE_INVALID,
                        "EngineAssymetric - Failed to set data");
}

// Prepares the data as Sign does, recovers the content of the signature with the public key and
// compares the two. Raw and PSS padding need an extra step first, because what they recover is not
// directly the prepared data.
CK_RV CEngineAssymetric::Verify(const CBuffer& signature, const CBuffer& data)
{
    if (m_operation != kVerify)
        return NotInitializedFor("EngineAssymetric - Operation not initialized");
    CBuffer prepared;
    CK_RV rv = PreparedCopy(data, prepared, "EngineAssymetric - Failed to prepare data");
    if (rv != CKR_OK)
    {
        SetIdle();
        return rv;
    }
    // VerifyRecover accepts only its own operation, so the state is switched before the call.
    // SetIdle afterwards ends the verification on every path, even if the inner call had set the
    // operation again.
    m_operation = kVerifyRecover;
    CBuffer recovered;
    // Removing the padding does not make a block longer, so room for the whole signature is enough
    // for the recovered data.
    rv = recovered.Reserve(signature.length);
    if (rv == CKR_OK)
        rv = VerifyRecover(signature, recovered);
    SetIdle();
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to recover signed data");
        // The caller of Verify has no output buffer, so a too small code would make no sense to it
        // and is reported as an invalid signature. Other codes, such as a wrong signature length,
        // pass through.
        return rv == CKR_BUFFER_TOO_SMALL ? CKR_SIGNATURE_INVALID : rv;
    }

    const size_t hLength = m_padding == kPaddingPss ? DigestLength(m_parameters.pssHash) : 0;
    if (hLength)
    {
        // The recovered data is salt || H; H must be the hash of
        // 8 zero bytes || message hash || salt.
        if (recovered.length < hLength)
            return CKR_SIGNATURE_INVALID;
        // With SHA-256 and a 32-byte salt, 64 bytes are recovered: hLength is 32 and saltLength is
        // 32. The hash is computed over 8 + 32 + 32 bytes and replaces the prepared data, the salt
        // is dropped from the front, and the common comparison below then compares 32 bytes with
        // 32.
        const size_t saltLength = (size_t)recovered.length - hLength;
        static const uint8_t zeros[8] = {};
        uint8_t h[kMaxDigest];
        rv = HashParts(m_parameters.pssHash,
                       {{zeros, 8}, {prepared.data, (size_t)prepared.length}, {recovered.data, saltLength}},
                       h);
        if (rv == CKR_OK)
            rv = prepared.Assign(h, hLength);
        if (rv != CKR_OK)
            return rv;
        recovered.DropFront(saltLength);
    }
    else if (m_padding == kPaddingNone && prepared.length < recovered.length)
    {
        // Undoes the zero fill of AddPadding. For a 128-byte block and 20 bytes of data, extra is
        // 108, and all of those bytes must be zero before they are dropped. Skipping the test
        // would accept a signature over a different, larger number that merely ends in the same
        // bytes.
        const uint64_t extra = recovered.length - prepared.length;
        for (uint64_t i = 0; i < extra; ++i)
            if (recovered.data[i] != 0)
            {
                TraceWrite("EngineAssymetric - Signature not correct");
                return CKR_SIGNATURE_INVALID;
            }
        recovered.DropFront(extra);
    }
    // Lengths are compared first, so memcmp never reads past the shorter buffer. The test for a
    // non-zero length keeps memcmp from being called with null pointers when both sides are empty.
    if (recovered.length != prepared.length ||
        (recovered.length && memcmp(recovered.data, prepared.data, (size_t)recovered.length) != 0))
    {
        TraceWrite("EngineAssymetric - Signature not correct");
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}

// Wraps the value of a secret key by encrypting it as ordinary data. The checks run from the
// output room over readability and class to size, and nothing is encrypted until all have passed.
CK_RV CEngineAssymetric::WrapKey(CK_OBJECT_HANDLE key, CBuffer& output)
{
    SetIdle();
    if (output.capacity < m_blockLength)
        return ReportNeededLength(output, m_blockLength, "EngineAssymetric - Buffer too small");
    CAttributes all;
    CK_OBJECT_CLASS objectClass = 0;
    const CK_RV rv = ReadKeyToWrap(key, all, "EngineAssymetric");
    // Only this code reaches the caller unchanged. Any other read failure, like a missing or empty
    // value, becomes CKR_KEY_NOT_WRAPPABLE below.
    if (rv == CKR_KEY_UNEXTRACTABLE)
        return rv;
    const void* value = all.GetValue(CKA_VALUE);
    const CK_ULONG valueLength = all.GetLength(CKA_VALUE);
    if (rv != CKR_OK || !value || valueLength == 0 || valueLength == CK_UNAVAILABLE_INFORMATION)
    {
        TraceWrite("EngineAssymetric - Failed to get key value or key not extractable");
        return CKR_KEY_NOT_WRAPPABLE;
    }
    if (!all.GetUlong(CKA_CLASS, &objectClass) || objectClass != CKO_SECRET_KEY)
    {
        TraceWrite("EngineAssymetric - Only wrapping of secret keys supported");
        return CKR_KEY_NOT_WRAPPABLE;
    }
    // 11 bytes is the least that PKCS #1 encryption padding takes, so a 256-byte block holds a key
    // of up to 245 bytes. The limit is applied whatever the padding. The first comparison keeps
    // the unsigned subtraction from wrapping around for a tiny block length.
    if (m_blockLength < 11 || valueLength > m_blockLength - 11)
    {
        TraceWrite("EngineAssymetric - Key too big");
        return CKR_KEY_SIZE_RANGE;
    }
    CBuffer copy;
    if (copy.Assign(value, valueLength) != CKR_OK)
        return CKR_HOST_MEMORY;
    // Encrypt tests m_operation, so it has to be set before the call. The room was checked above
    // against the same block length, so that check cannot fail a second time in there.
    m_operation = kEncrypt;
    const CK_RV encrypted = Encrypt(copy, output);
    SetIdle();
    if (encrypted != CKR_OK)
        TraceWrite("EngineAssymetric - Failed to encrypt");
    return encrypted;
}

// Decrypts the wrapped bytes, works out how long the key is, and creates the object from the
// caller's pattern with CKA_VALUE added. The pattern is changed in place, so it holds the plain
// key value afterwards.
CK_RV CEngineAssymetric::UnwrapKey(const CBuffer& wrapped, CAttributes& pattern, CK_OBJECT_HANDLE* key)
{
    m_operation = kDecrypt;
    CBuffer plain;
    // One block is enough for whatever Decrypt can return. The fallback of 1 avoids asking for
    // zero bytes when no block length is set; Decrypt then judges the input length.
    CK_RV rv = plain.Reserve(m_blockLength ? m_blockLength : 1);
    if (rv == CKR_OK)
        rv = Decrypt(wrapped, plain);
    SetIdle();
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to decrypt");
        return rv;
    }
    CK_ULONG keyType = 0;
    uint64_t keyLength = 0;
    // The key length comes from the first source that fits: the fixed sizes of DES and triple DES,
    // then the length left after the padding was removed, and for raw blocks CKA_VALUE_LEN. A raw
    // block alone cannot tell its zero fill from key bytes, so without that attribute the template
    // is incomplete.
    const bool hasType = pattern.GetUlong(CKA_KEY_TYPE, &keyType);
    CK_ULONG valueLength = 0;
    if (hasType && keyType == CKK_DES)
        keyLength = 8;
    else if (hasType && keyType == CKK_DES3)
        keyLength = 24;
    else if (m_padding != kPaddingNone)
        keyLength = plain.length;
    else if (pattern.GetUlong(CKA_VALUE_LEN, &valueLength))
        keyLength = valueLength;
    else
    {
        TraceWrite("EngineAssymetric - Unable to calculate key length");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (plain.length < keyLength)
    {
        TraceWrite("EngineAssymetric - Bad length of unwrapped key");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The key is taken from the end of the block, since raw padding fills the front. A 128-byte
    // raw block with CKA_VALUE_LEN 16 gives the bytes from offset 112. When the length is that of
    // the whole plaintext, the offset is zero.
    rv = pattern.SetValue(CKA_VALUE, plain.data + (plain.length - keyLength), (CK_ULONG)keyLength);
    if (rv == CKR_OK)
        rv = m_session ? m_session->CreateObject(pattern, key) : CKR_SESSION_CLOSED;
    if (rv != CKR_OK)
        TraceWrite("EngineAssymetric - Failed to create unwrapped key");
    return rv;
}

// Hashes data with m_hash into output, or copies it when m_dataIsHash says that it already is the
// digest. SignFinal and VerifyFinal set that flag so that the digest is not hashed a second time.
CK_RV CEngineAssymetric::DigestData(const CBuffer& data, CBuffer& output)
{
    // The parts of a multi-part call were hashed as they came.
    if (m_dataIsHash)
        return output.Assign(data.data, data.length);
    DigestContext context;
    if (::DigestInit(context, m_hash, nullptr, 0) != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to initialize digest operation");
        return CKR_MECHANISM_INVALID;
    }
    const uint32_t length = DigestLength(m_hash);
    CK_RV rv = output.Resize(length);
    // Empty data skips the update but not the final step, so the result is the hash of the empty
    // message.
    if (rv == CKR_OK && data.length)
        rv = ::DigestUpdate(context, data.data, (size_t)data.length);
    CK_ULONG written = 0;
    if (rv == CKR_OK)
        rv = ::DigestFinal(context, output.data, written);
    if (rv != CKR_OK)
        TraceWrite("EngineAssymetric - Failed to digest data");
    return rv;
}

// Replaces data with the DigestInfo header followed by the hash of data. For SHA-256 that makes 19
// + 32 = 51 bytes.
CK_RV CEngineAssymetric::DigestInfoData(CBuffer& data)
{
    const uint8_t* prefix = nullptr;
    size_t prefixLength = 0;
    if (!DigestInfoPrefix(m_hash, &prefix, &prefixLength))
    {
        TraceWrite("EngineAssymetric - Failed to initialize digest operation");
        return CKR_MECHANISM_INVALID;
    }
    CBuffer hash;
    // The hash goes into its own buffer and must be finished before data is assigned the prefix,
    // because that assignment overwrites the message.
    CK_RV rv = DigestData(data, hash);
    if (rv == CKR_OK)
        rv = data.Assign(prefix, prefixLength);
    if (rv == CKR_OK)
        rv = data.Append(hash.data, hash.length);
    return rv;
}

// Checks that the key has the expected type and the right half for the running operation: private
// for decrypt, sign and unwrap, public for their opposites, and either one for derive. It reads
// m_operation, so it gives a useful answer only once the operation has been set.
bool CEngineAssymetric::KeyMatchesOperation(CK_OBJECT_HANDLE key, CK_KEY_TYPE keyType)
{
    CK_OBJECT_CLASS objectClass = 0;
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &type, sizeof type}};
    if (ReadAttributes(key, attributes, 2) != CKR_OK || type != keyType)
        return false;
    switch (m_operation)
    {
    case kDecrypt:
    case kSign:
    case kSignRecover:
    case kUnwrap:
        return objectClass == CKO_PRIVATE_KEY;
    case kEncrypt:
    case kVerify:
    case kVerifyRecover:
    case kWrap:
        return objectClass == CKO_PUBLIC_KEY;
    case kDerive:
        return objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY;
    default:
        return false;
    }
}

// An engine without its own LoadKey cannot start: InitOperation passes this code on. The two key
// operations below refuse in the same way.
CK_RV CEngineAssymetric::LoadKey(CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngineAssymetric::PrivateOperation(uint8_t*, size_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngineAssymetric::PublicOperation(uint8_t*, size_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Leaves the data as it is, which suits mechanisms that sign the caller's bytes directly. Sign and
// Verify both go through this step, so any replacement must give the same bytes for the same
// message in both.
CK_RV CEngineAssymetric::PrepareData(CBuffer&)
{
    return CKR_OK;
}

// Finds the other half of a key pair by reading four attributes of the given key and searching for
// an object with the same values but the opposite class. CKA_TOKEN is part of the search, so a
// token key is not paired with a session key.
CK_RV CEngineAssymetric::FindCounterpartKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* counterpart)
{
    CK_BBOOL onToken = CK_FALSE;
    uint8_t id[64];
    CK_OBJECT_CLASS objectClass = 0;
    CK_KEY_TYPE keyType = 0;
    CK_ATTRIBUTE attributes[] = {{CKA_TOKEN, &onToken, sizeof onToken},
                                 {CKA_ID, id, sizeof id},
                                 {CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    CK_RV rv = ReadAttributes(key, attributes, 4);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to get CKA_ID from key");
        return rv;
    }
    // The partner has the same CKA_ID and the same key type: keys of other
    // algorithms may share an identifier (or have none at all).
    const CK_OBJECT_CLASS other = objectClass == CKO_PRIVATE_KEY ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
    CAttributes pattern;
    rv = pattern.Reset(4);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_TOKEN, &onToken, sizeof onToken);
    // ulValueLen now holds the real length of the identifier, not the size of the array. Using
    // sizeof id here would compare unset bytes as well and find nothing.
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_ID, attributes[1].ulValueLen ? id : nullptr, attributes[1].ulValueLen);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_CLASS, &other, sizeof other);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_KEY_TYPE, &keyType, sizeof keyType);
    if (rv != CKR_OK || !m_session || m_session->FindFirstObject(pattern, counterpart) != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to find corresponding key from CKA_ID");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// Combines the key usage bits of the X.509 certificates on the token that share the key's CKA_ID.
// Zero can mean that no certificate was found, that something failed or that no bit is set, so a
// caller cannot tell these apart.
uint8_t CEngineAssymetric::CheckKeyCertificate()
{
    if (!m_session || !m_key)
        return 0;
    CToken* token = m_session->PresentToken();
    if (!token)
        return 0;
    uint8_t id[256];
    CK_ATTRIBUTE idAttribute = {CKA_ID, id, sizeof id};
    if (ReadAttributes(m_key, &idAttribute, 1) != CKR_OK)
        return 0;
    const CK_BBOOL yes = CK_TRUE;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CAttributes pattern;
    if (pattern.Reset(4) != CKR_OK || pattern.SetValue(CKA_TOKEN, &yes, sizeof yes) != CKR_OK ||
        pattern.SetValue(CKA_CLASS, &certificateClass, sizeof certificateClass) != CKR_OK ||
        pattern.SetValue(CKA_CERTIFICATE_TYPE, &x509, sizeof x509) != CKR_OK ||
        pattern.SetValue(CKA_ID, idAttribute.ulValueLen ? id : nullptr, idAttribute.ulValueLen) != CKR_OK)
        return 0;
    CK_OBJECT_HANDLE handles[16];
    CK_ULONG count = 16;
    if (token->FindObjects(pattern, handles, &count) != CKR_OK)
        return 0;
    uint8_t usage = 0;
    // The second condition keeps the index inside the array even if count came back larger than
    // its size. A certificate that cannot be read or decoded is skipped, and the others still
    // count.
    for (CK_ULONG i = 0; i < count && i < 16; ++i)
    {
        // The value is read in two steps: a null pointer asks for the length only, then the second
        // call fills a buffer of that size.
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        if (ReadAttributes(handles[i], &value, 1) != CKR_OK ||
            value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen == 0)
            continue;
        CBuffer der;
        if (der.Resize(value.ulValueLen) != CKR_OK)
            continue;
        value.pValue = der.data;
        if (ReadAttributes(handles[i], &value, 1) != CKR_OK)
            continue;
        CDerCert certificate;
        uint8_t bits = 0;
        // Bits are joined with OR, so a usage granted by any one of the matching certificates is
        // reported.
        if (certificate.Decode(der.data, value.ulValueLen) == 0 && certificate.GetKeyUsage(&bits) == 0)
            usage |= bits;
    }
    return usage;
}

// ---- Multi-part data -----------------------------------------------------------------

CK_MECHANISM_TYPE CEngineAssymetric::MessageHash() const
{
    // SetParameter has moved the hash out of m_hash for PSS, so the PSS hash is used if the
    // mechanism named one. Zero means the parts are the caller's own digest or raw data and must
    // be collected, not hashed.
    if (m_hash)
        return m_hash;
    return m_padding == kPaddingPss && m_pssHashesData ? m_parameters.pssHash : 0;
}

// Takes one part of a multi-part message. With a hash, the part goes straight into the running
// digest and the message is never held in memory; without one, it is added to m_data. The digest
// starts with the first part, even an empty one.
CK_RV CEngineAssymetric::TakePart(const CBuffer& part)
{
    const CK_MECHANISM_TYPE hash = MessageHash();
    if (!hash)
        return CollectPart(m_data, part);
    if (m_partHashDone)
    {
        // A final call ended the hash; only that call may be repeated.
        TraceWrite("EngineAssymetric - Data after final call");
        return CKR_FUNCTION_FAILED;
    }
    if (!m_partHashRunning)
    {
        if (::DigestInit(m_partHash, hash, nullptr, 0) != CKR_OK)
        {
            TraceWrite("EngineAssymetric - Failed to initialize digest operation");
            return CKR_MECHANISM_INVALID;
        }
        m_partHashRunning = true;
    }
    return part.length ? ::DigestUpdate(m_partHash, part.data, (size_t)part.length) : CKR_OK;
}

// Closes the running digest and keeps the result in m_data, where SignFinal and VerifyFinal pick
// it up.
CK_RV CEngineAssymetric::FinishPartHash()
{
    // A digest can be finished only once, but SignFinal may be called first for the length and
    // then for the signature. The second call finds the flag set and uses the digest already in
    // m_data.
    if (m_partHashDone)
        return CKR_OK;
    // A final call without parts signs the hash of the empty message.
    CK_RV rv = m_partHashRunning ? CKR_OK : ::DigestInit(m_partHash, MessageHash(), nullptr, 0);
    uint8_t hash[kMaxDigest];
    CK_ULONG length = 0;
    if (rv == CKR_OK)
        rv = ::DigestFinal(m_partHash, hash, length);
    m_partHashRunning = false;
    if (rv == CKR_OK)
        rv = m_data.Assign(hash, length);
    // The local digest is wiped before the error check, so the copy on the stack is cleared on the
    // failure path too.
    SecureWipe(hash, sizeof hash);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineAssymetric - Failed to digest data");
        return rv;
    }
    m_partHashDone = true;
    return CKR_OK;
}

CK_RV CEngineAssymetric::SignUpdate(const CBuffer& data)
{
    if (m_operation != kSign)
        return NotPermitted("Engine - Sign update not permitted");
    return TakePart(data);
}

// Without a message hash, the base class finishes the collected data. Otherwise the digest is
// closed and handed to Sign as its data. If the buffer is too small, Sign leaves the operation
// running, so the final call can be repeated.
CK_RV CEngineAssymetric::SignFinal(CBuffer& output)
{
    if (m_operation != kSign || !MessageHash())
        return CEngine::SignFinal(output);
    CK_RV rv = FinishPartHash();
    if (rv != CKR_OK)
        return rv;
    // The flag is raised only around this call, and cleared whatever the result. Left set, it
    // would make a later DigestData pass a whole message through as if it were a digest.
    m_dataIsHash = true;
    rv = Sign(m_data, output);
    m_dataIsHash = false;
    return rv;
}

CK_RV CEngineAssymetric::VerifyUpdate(const CBuffer& data)
{
    if (m_operation != kVerify)
        return NotPermitted("Engine - Verify update not permitted");
    return TakePart(data);
}

// Same course as SignFinal: the finished digest stands in for the message, and Verify prepares it
// under the same flag before comparing.
CK_RV CEngineAssymetric::VerifyFinal(const CBuffer& signature)
{
    if (m_operation != kVerify || !MessageHash())
        return CEngine::VerifyFinal(signature);
    CK_RV rv = FinishPartHash();
    if (rv != CKR_OK)
        return rv;
    m_dataIsHash = true;
    rv = Verify(signature, m_data);
    m_dataIsHash = false;
    return rv;
}

// Gives an upper bound for the output, whatever the input length: one block for the operations
// listed. Decryption may return less, as its padding is removed. With no block length set yet, or
// for other operations, no bound is given.
uint64_t CEngineAssymetric::OutputRoom(uint64_t)
{
    switch (m_operation)
    {
    case kEncrypt:
    case kDecrypt:
    case kSign:
    case kSignRecover:
    case kVerifyRecover:
        return m_blockLength ? m_blockLength : kNoOutputBound;
    default:
        return kNoOutputBound;
    }
}
