// The card variants of the asymmetric engines and key-pair generators.
#include "pkcs11/frontend/CEngineCard.h"

#include "der/crypto/DigestContext.h"
#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/KeyGenSupport.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/CTokenSC.h"

#include <algorithm>
#include <cstring>

namespace
{

// Room for the handles of every object a token store holds.
constexpr CK_ULONG kTokenObjectRoom = 512;

// KeyGenCheckTemplates gets this table from CEngineKeyGenRsaSC::GenerateKeyPair. The entries are
// matched by position to the members of KeyGenTexts, so their order has to follow that struct.
const KeyGenTexts kRsaCardTexts = {
    "EngineKeyGenRsaSC - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY",
    "EngineKeyGenRsaSC - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY",
    "EngineKeyGenRsaSC - Specified CKA_KEY_TYPE in public key template not CKK_RSA",
    "EngineKeyGenRsaSC - Specified CKA_KEY_TYPE in private key template not CKK_RSA",
    nullptr,
    nullptr,
};

const KeyGenTexts kEccCardTexts = {
    "EngineKeyGenEccSC - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY",
    "EngineKeyGenEccSC - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY",
    "EngineKeyGenEccSC - Specified CKA_KEY_TYPE in public key template not CKK_EC",
    "EngineKeyGenEccSC - Specified CKA_KEY_TYPE in private key template not CKK_EC",
    nullptr,
    nullptr,
};

// Tells whether a template really carries a value for the type. An attribute that is listed but
// empty, has a null reference or holds the kAttributeUnavailable marker counts as missing. The
// marker sits in the pointer itself, so it is compared as a number and must not be dereferenced.
bool HasValue(const CAttributes& pattern, CK_ATTRIBUTE_TYPE type)
{
    const void* ref = nullptr;
    CK_ULONG length = 0;
    return pattern.GetValueRef(type, &ref, &length) == CKR_OK && ref &&
           reinterpret_cast<uintptr_t>(ref) != kAttributeUnavailable && length;
}

// Overwrites whatever the caller's template says for the given types. It stops at the first
// failure, and the types set before that stay changed in the pattern.
CK_RV SetFalse(CAttributes& pattern, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    const CK_BBOOL no = CK_FALSE;
    for (CK_ATTRIBUTE_TYPE type : types)
    {
        const CK_RV rv = pattern.SetValue(type, &no, 1);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// A card refuses a pair whose CKA_ID a key object of the token has already.
CK_RV CheckIdUnused(CEngine& engine, const CAttributes& publicPattern, const CAttributes& privatePattern)
{
    // One match is enough to refuse: a public or a private key object already there blocks the
    // whole pair. Both generators call this before they alter the templates, so a refusal here
    // leaves the caller's attributes as they came.
    if (engine.KeyObjectExists(CKO_PUBLIC_KEY, publicPattern) ||
        engine.KeyObjectExists(CKO_PRIVATE_KEY, privatePattern))
    {
        TraceWrite("EngineKeyGenRsaSC - CKA_ID already in use");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// A token answer must fit the room the caller gave.
void KeepWithinCapacity(CBuffer& output)
{
    // A length above the capacity would make later readers run past the buffer, so it becomes 0.
    // The return code is not touched; a caller that needs a certain length has to test for it
    // afterwards, as ComputeSharedPoint does.
    if (output.length > output.capacity)
        output.length = 0;
}

} // namespace

// ---- CEngineRsaSC --------------------------------------------------------------------

CEngineRsaSC::CEngineRsaSC(Session* session, CK_MECHANISM_TYPE mechanism, uint32_t padding, CToken* token)
    : CEngineRsa(session, mechanism, padding), m_token(token)
{
}

// Uses m_token without a null test, so it may be called only once UsesToken() has said yes, as
// InitOperation does.
bool CEngineRsaSC::CardServes(CK_MECHANISM_TYPE type)
{
    CK_MECHANISM_INFO info{};
    // A card token lists OAEP and PSS over the card's raw RSA as well; what
    // the card pads itself is what its profile offers.
    if (auto* card = dynamic_cast<CTokenSC*>(m_token))
        return card->CardMechanismInfo(type, &info) == CKR_OK;
    return m_token->GetMechanismInfo(type, &info) == CKR_OK;
}

// Settles who pads for the later Decrypt and Sign calls and records it in m_mechanism and
// m_enginePads. Either the card pads under the mechanism stored here, or the engine builds or
// strips the whole block and the card does raw RSA with CKM_RSA_X_509. Public key operations and
// software keys leave before that choice.
CK_RV CEngineRsaSC::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    bool privateOperation = false;
    const CK_RV rv = InitTokenOperation("EngineRsaSC", operation, mechanism, key, &privateOperation);
    if (rv != CKR_OK)
        return rv;
    // Software keys never ask the card anything.
    if (!privateOperation || !UsesToken())
        return CKR_OK;
    // The card's own OAEP or PSS is tried before raw RSA, so raw RSA is the fallback for these two
    // kinds. A hash-and-sign PSS mechanism is replaced by plain CKM_RSA_PKCS_PSS, because the
    // engine hashes the message and the card only gets the hash.
    if (m_padding == kPaddingOaep && CardServes(CKM_RSA_PKCS_OAEP))
        m_mechanism = CKM_RSA_PKCS_OAEP;
    else if (m_padding == kPaddingPss && CardServes(CKM_RSA_PKCS_PSS))
        m_mechanism = CKM_RSA_PKCS_PSS;
    else if (CardServes(CKM_RSA_X_509))
    {
        // Reached for the other padding kinds too: if the card offers raw RSA, PKCS#1 v1.5 blocks
        // are also made and removed by the engine. Without raw RSA in the card's list, the last
        // branch still has the engine pad OAEP and PSS but leaves the other kinds to the card
        // under the original mechanism.
        m_enginePads = true;
        m_mechanism = CKM_RSA_X_509;
    }
    else
        m_enginePads = m_padding == kPaddingOaep || m_padding == kPaddingPss;
    return CKR_OK;
}

// Builds the mechanism for a token call, with its parameter bytes stored in holder. The result
// points into holder, so holder must outlive the call and must not be resized meanwhile. It must
// also come in empty, since leftover bytes would be attached to a mechanism that takes no
// parameters.
CK_MECHANISM CEngineRsaSC::CardMechanism(CK_MECHANISM_TYPE type, std::vector<uint8_t>& holder) const
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    const AsymmetricParameters& p = m_parameters;
    if (type == CKM_RSA_PKCS_OAEP)
    {
        // Only the structure is copied into holder; the label pointer in it still refers to
        // m_parameters, which has to stay unchanged until the token call is over. An empty label
        // is passed as null with length 0.
        CK_RSA_PKCS_OAEP_PARAMS params{p.oaepHash, p.oaepMgf, p.oaepSource,
                                       p.oaepLabel.length ? p.oaepLabel.data : nullptr, p.oaepLabel.length};
        holder.assign(reinterpret_cast<const uint8_t*>(&params),
                      reinterpret_cast<const uint8_t*>(&params) + sizeof params);
    }
    else if (type == CKM_RSA_PKCS_PSS)
    {
        // Without parameters the salt is as long as the hash.
        const CK_ULONG salt = p.saltAny ? static_cast<CK_ULONG>(DigestLength(p.pssHash)) : p.saltLength;
        // With saltAny set and SHA-256 as the PSS hash, for example, the salt length becomes 32;
        // otherwise the caller's saltLength is passed on as it is.
        CK_RSA_PKCS_PSS_PARAMS params{p.pssHash, p.pssMgf, salt};
        holder.assign(reinterpret_cast<const uint8_t*>(&params),
                      reinterpret_cast<const uint8_t*>(&params) + sizeof params);
    }
    // For types other than OAEP and PSS nothing was stored, and the mechanism goes out with a null
    // parameter of length 0.
    if (!holder.empty())
    {
        mechanism.pParameter = holder.data();
        mechanism.ulParameterLen = holder.size();
    }
    return mechanism;
}

// The card writes into a work buffer rather than the caller's output, because the block may still
// carry padding. Software keys take the base class path.
CK_RV CEngineRsaSC::Decrypt(const CBuffer& input, CBuffer& output)
{
    if (!UsesToken())
        return CEngineRsa::Decrypt(input, output);
    CBuffer work;
    CK_RV rv = BeginTokenDecrypt("EngineRsaSC", input, work);
    if (rv != CKR_OK)
        return rv;
    std::vector<uint8_t> holder;
    // When the engine removes the padding the card is asked for raw RSA, whatever m_mechanism
    // holds. No parameters are built then, even for OAEP; they are used later, when the padding is
    // taken off.
    const CK_MECHANISM mechanism = CardMechanism(m_enginePads ? CKM_RSA_X_509 : m_mechanism, holder);
    // The result is not tested here but handed to FinishTokenDecrypt together with the block, so a
    // card failure and the padding's removal are dealt with in one place. An early return would
    // report card failures by a different route.
    rv = m_token->Decrypt(m_key, mechanism, input, work);
    KeepWithinCapacity(work);
    return FinishTokenDecrypt(rv, work, output, m_enginePads, m_modulusBits, "EngineRsaSC");
}

// Prepares the data, pads it if the engine has to, and lets the card do the private key operation
// straight into the caller's output.
CK_RV CEngineRsaSC::Sign(const CBuffer& data, CBuffer& output)
{
    if (!UsesToken())
        return CEngineRsa::Sign(data, output);
    if (m_operation != kSign)
        return NotInitializedFor("EngineRsaSC - Operation not initialized");
    // This test comes before SetIdle, so a caller that only asks for the length, or gave too
    // little room, can repeat the call with the operation still active. For a 2048-bit key the
    // needed length is 256.
    if (output.capacity < m_blockLength)
        return SetNeededLength(output, m_blockLength);
    // Works on a copy, since the caller's data is const while hashing and padding change the bytes
    // in place.
    CBuffer work;
    CK_RV rv = PreparedCopy(data, work, "EngineRsaSC - Failed to prepare data");
    if (rv != CKR_OK)
        return rv;
    SetIdle();
    rv = output.Resize(m_blockLength);
    if (rv != CKR_OK)
        return rv;
    // A card that pads PKCS#1 v1.5 gets the DigestInfo of a hashing
    // mechanism as CKM_RSA_PKCS; one that pads PSS itself gets the hash with
    // CKM_RSA_PKCS_PSS and the parameters.
    CK_MECHANISM_TYPE type = m_hash && m_mechanism != CKM_RSA_PKCS_PSS ? CKM_RSA_PKCS : m_mechanism;
    // For SHA-256 with PKCS#1 v1.5 and a 2048-bit key, work holds the 51-byte DigestInfo here (19
    // bytes of header and 32 of hash). AddPadding extends it to 256 bytes: 00 01, then 202 bytes
    // of FF, a 00 and the DigestInfo.
    if (m_enginePads)
    {
        rv = AddPadding(m_padding, kPadSignature, work, m_blockLength, &m_parameters, m_modulusBits);
        if (rv != CKR_OK)
        {
            TraceWrite("EngineRsaSC - Failed to add padding");
            return rv;
        }
        // The block is complete now, so the card must be told raw RSA. Under CKM_RSA_PKCS it would
        // be asked to pad a block that is already padded.
        type = CKM_RSA_X_509;
    }
    // Taken only when the card pads PSS, because engine padding has just changed the type to
    // CKM_RSA_X_509.
    if (type == CKM_RSA_PKCS_PSS)
    {
        // The card pads PSS itself and needs the hash, MGF and salt length.
        std::vector<uint8_t> holder;
        // The mechanism points into holder, which therefore lives in the same block as the call.
        rv = m_token->Sign(m_key, CardMechanism(type, holder), work, output);
    }
    else
        rv = m_token->Sign(m_key, type, work, output);
    KeepWithinCapacity(output);
    if (rv != CKR_OK)
        TraceWrite("EngineRsaSC - Failed to sign on token");
    return rv;
}

CK_RV CEngineRsaSC::SignRecover(const CBuffer& data, CBuffer& output)
{
    if (!UsesToken())
        return CEngineRsa::SignRecover(data, output);
    return SignWithRecovery(data, output, "EngineRsaSC - Operation not initialized");
}

// ---- CEngineEccSC ----------------------------------------------------------------------

CEngineEccSC::CEngineEccSC(Session* session, CK_MECHANISM_TYPE mechanism, CToken* token)
    : CEngineEcc(session, mechanism), m_token(token)
{
}

// The signature is r || s, each as long as m_eccKey.bytes. On P-256 that is 32 bytes each, so the
// output needs 64; on P-521 it is 66 each, so 132.
CK_RV CEngineEccSC::Sign(const CBuffer& data, CBuffer& output)
{
    if (!UsesToken())
        return CEngineEcc::Sign(data, output);
    if (m_operation != kSign)
        return NotInitializedFor("EngineEccSC - Operation not initialized");
    const uint64_t size = m_eccKey.bytes;
    if (output.capacity < 2 * size)
    {
        TraceWrite("EngineEccSC - Buffer too small");
        return SetNeededLength(output, 2 * size);
    }
    // Past this point the operation is over, even if hashing or the card fails. Only the short
    // output above leaves it active for another try.
    SetIdle();
    CK_RV rv = output.Resize(2 * size);
    if (rv != CKR_OK)
        return rv;
    // Input starts at the caller's data and is moved to digest when the engine has hashed the
    // message. Digest must therefore stay alive until the token has signed.
    CBuffer digest;
    const CBuffer* input = &data;
    rv = HashedInput(data, digest, input, "EngineEccSC - Failed to digest data");
    if (rv != CKR_OK)
        return rv;
    // Applies only to mechanisms without a hash of their own. With a 32-byte curve, up to 64 bytes
    // are passed to the card and 65 are refused.
    if (!m_hash && data.length > 2 * size)
    {
        // The same limit as in software for a hash the caller made.
        TraceWrite("EngineEccSC - Invalid data length");
        return CKR_DATA_LEN_RANGE;
    }
    // The mechanism is plain CKM_ECDSA even for hash-and-sign mechanisms, since input is already
    // the hash. Passing m_mechanism instead would ask the card to hash a second time.
    rv = m_token->Sign(m_key, CKM_ECDSA, *input, output);
    KeepWithinCapacity(output);
    if (rv != CKR_OK)
        TraceWrite("EngineEccSC - Failed to sign on token");
    return rv;
}

// ---- CEngineEccDHSC, CEngineEccDH1SC ----------------------------------------------------

CEngineEccDHSC::CEngineEccDHSC(Session* session, CToken* token) : CEngineEccDH(session), m_token(token) {}

CEngineEccDH1SC::CEngineEccDH1SC(Session* session, CToken* token) : CEngineEccDHSC(session, token) {}

// Lets the card multiply the other party's point by its private key, after checking that point
// here. The point comes as X || Y without a leading format byte, so on a 32-byte curve it is
// exactly 64 bytes.
CK_RV CEngineEccDH1SC::ComputeSharedPoint(const CBuffer& point, CBuffer& output)
{
    if (!UsesToken())
        return CEngineEccDH::ComputeSharedPoint(point, output);
    const size_t size = static_cast<size_t>(m_eccKey.bytes);
    if (point.length != 2 * size)
    {
        TraceWrite("EngineEccSC - Bad encrypt data length");
        return CKR_DATA_LEN_RANGE;
    }
    if (output.capacity < 2 * size)
    {
        TraceWrite("EngineEccSC - Buffer too small");
        return SetNeededLength(output, 2 * size);
    }
    // A point off the curve would let the card leak its private value
    // modulo small orders, as it would in software.
    EccPoint* other = m_curve ? EccPointFromEncoding(point.data, point.length, size) : nullptr;
    // A point that cannot be decoded and an engine without a curve both leave other null and end
    // as not on the curve. Without curve parameters the check cannot be made, so the point does
    // not reach the card.
    const bool onCurve = other && EccPointCheck(other, m_curve);
    EccPointFree(other);
    if (!onCurve)
    {
        TraceWrite("EngineEccSC - Point not on curve");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_RV rv = m_token->DeriveKey(m_key, m_mechanism, point, output);
    // Has to run before the length test: an answer longer than the capacity becomes length 0 and
    // is then turned into CKR_DEVICE_ERROR. On a 32-byte curve only answers of 64 or 32 bytes
    // pass.
    KeepWithinCapacity(output);
    // Cards answer the shared point X || Y or, as CardOS does, its X
    // coordinate alone; the key is cut from X either way.  Any other length
    // would give a key from a wrong shared value.
    if (rv == CKR_OK && output.length != 2 * size && output.length != size)
        rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
        TraceWrite("EngineEccSC - Failed to derive key on token");
    return rv;
}

// ---- CEngineKeyGenRsaSC ------------------------------------------------------------------

CEngineKeyGenRsaSC::CEngineKeyGenRsaSC(Session* session, CToken* token)
    : CEngineKeyGenRsa(session), m_token(token)
{
}

CK_RV CEngineKeyGenRsaSC::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism,
                                        CK_OBJECT_HANDLE key)
{
    const CK_RV rv = CEngineKeyGenRsa::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
        TraceWrite("EngineKeyGenRsaSC - Generic initialization failed");
    return rv;
}

// Generates on the card only if both templates ask for token objects; any other pair is made by
// the software generator. The templates are changed in place on the way to the card. For cards
// that may keep a pair although they reported a failure, the objects are listed before the call
// and a new matching pair is looked for after it.
CK_RV CEngineKeyGenRsaSC::GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    // Clears the caller's handles first, so that no error return below leaves an old value that
    // looks like a new key.
    KeyGenHandOut(publicKey, privateKey, 0, 0);
    SetIdle();
    if (!m_token || !KeyGenBothOnToken(publicPattern, privatePattern))
        return CEngineKeyGenRsa::GenerateKeyPair(publicPattern, privatePattern, publicKey, privateKey);

    CK_RV rv = KeyGenCheckTemplates(kRsaCardTexts, publicPattern, privatePattern, CKK_RSA);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG bits = 0;
    rv = KeyGenCheckRsaSize("EngineKeyGenRsaSC", publicPattern, &bits);
    // Runs only if the size was accepted, so a bad size is reported ahead of a used CKA_ID.
    if (rv == CKR_OK)
        rv = CheckIdUnused(*this, publicPattern, privatePattern);
    if (rv != CKR_OK)
        return rv;
    rv = KeyGenSetClassAndType(publicPattern, privatePattern, CKK_RSA);
    if (rv != CKR_OK)
        return rv;
    // The card decides how its private keys are protected.
    privatePattern.Remove(CKA_EXTRACTABLE);
    privatePattern.Remove(CKA_SENSITIVE);

    // A card that may keep the pair of a failed generation is searched
    // afterwards; only objects that were not there before can be that pair.
    const bool keepsFailedPair = m_token->TestFeature(kCardFeatureKeepsFailedPair);
    // Holds the handles that existed before generation. The list is taken only for cards with the
    // feature, which spares the others a search of the whole token.
    std::vector<CK_OBJECT_HANDLE> before(kTokenObjectRoom);
    bool beforeKnown = false;
    if (keepsFailedPair)
    {
        CAttributes all;
        const CK_BBOOL onToken = CK_TRUE;
        CK_ULONG count = kTokenObjectRoom;
        // The search asks for every token object. A count equal to the room may mean that the list
        // was cut off, so 511 objects are a known list and 512 are not.
        beforeKnown = all.Reset(1) == CKR_OK && all.SetValue(CKA_TOKEN, &onToken, 1) == CKR_OK &&
                      m_token->FindObjects(all, before.data(), &count) == CKR_OK && count < kTokenObjectRoom;
        before.resize(beforeKnown ? count : 0);
    }

    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    const CK_RV card =
        m_token->GenerateKeyPair(m_mechanism, publicPattern, privatePattern, &publicHandle, &privateHandle);
    if (card == CKR_OK)
    {
        KeyGenHandOut(publicKey, privateKey, publicHandle, privateHandle);
        return CKR_OK;
    }
    TraceWrite("EngineKeyGenRsaSC - Failed to generate key pair on token");
    // No pair is expected to remain on such a card, so its own error code goes back unchanged.
    if (!keepsFailedPair)
        return card;
    if (!beforeKnown)
    {
        // Without the list of older objects no pair found can be told new.
        TraceWrite("EngineKeyGenRsaSC - No matching key pair found");
        return card;
    }
    // The search below goes by the remaining public attributes, so a pair is found whatever label
    // it carries. This alters the caller's template.
    publicPattern.Remove(CKA_LABEL);
    CK_OBJECT_HANDLE foundPublic = 0, foundPrivate = 0;
    const auto existed = [&before](CK_OBJECT_HANDLE handle)
    { return std::find(before.begin(), before.end(), handle) != before.end(); };
    // Both halves must be new. With objects 3 and 4 listed before, a found pair 7 and 8 is
    // accepted, while 7 and 4 is refused, since an older key would otherwise be handed out as the
    // generated one. The refusal returns CKR_DEVICE_MEMORY instead of the card's own code.
    if (FindExistingKeyPair(publicPattern, &foundPublic, &foundPrivate) != CKR_OK || existed(foundPublic) ||
        existed(foundPrivate))
    {
        TraceWrite("EngineKeyGenRsaSC - No matching key pair found");
        return CKR_DEVICE_MEMORY;
    }
    TraceWrite("EngineKeyGenRsaSC - A matching key pair found (0x%.4X 0x%.4X)",
               static_cast<unsigned>(foundPublic), static_cast<unsigned>(foundPrivate));
    // The caller gets success here although the card reported a failure, because the new pair is
    // on the token and usable by its handles.
    KeyGenHandOut(publicKey, privateKey, foundPublic, foundPrivate);
    return CKR_OK;
}

// ---- CEngineKeyGenEccSC -------------------------------------------------------------------

CEngineKeyGenEccSC::CEngineKeyGenEccSC(Session* session, CToken* token)
    : CEngineKeyGenEcc(session), m_token(token)
{
}

CK_RV CEngineKeyGenEccSC::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism,
                                        CK_OBJECT_HANDLE key)
{
    const CK_RV rv = CEngineKeyGenEcc::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
        TraceWrite("EngineKeyGenEccSC - Generic initialization failed");
    return rv;
}

// Follows the RSA generator up to the card call: clear the handles, end the operation, leave pairs
// not wholly on the token to software, check, then fill in the templates. It does not list the
// objects beforehand, and the outcome is whatever KeyGenOnToken returns.
CK_RV CEngineKeyGenEccSC::GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    KeyGenHandOut(publicKey, privateKey, 0, 0);
    SetIdle();
    if (!m_token || !KeyGenBothOnToken(publicPattern, privatePattern))
        return CEngineKeyGenEcc::GenerateKeyPair(publicPattern, privatePattern, publicKey, privateKey);

    CK_RV rv = KeyGenCheckTemplates(kEccCardTexts, publicPattern, privatePattern, CKK_EC);
    if (rv != CKR_OK)
        return rv;
    // The curve has no default here, and an attribute that is present but empty is refused as
    // well.
    if (!HasValue(publicPattern, CKA_EC_PARAMS))
    {
        TraceWrite("EngineKeyGenEccSC - CKA_EC_PARAMS missing");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // Each step runs only if the one before succeeded, so rv keeps the first failure. The ID check
    // stands first because the steps after it change the templates.
    rv = CheckIdUnused(*this, publicPattern, privatePattern);
    // The private template receives the curve of the public one, so both halves name the same
    // curve.
    if (rv == CKR_OK)
        rv = privatePattern.CopyValue(CKA_EC_PARAMS, publicPattern);
    if (rv == CKR_OK)
        rv = KeyGenSetClassAndType(publicPattern, privatePattern, CKK_EC);
    // These usages are switched off even if the caller asked for them, without an error. Usages
    // not listed, such as signing and derivation, stay as the templates have them.
    if (rv == CKR_OK)
        rv = SetFalse(publicPattern, {CKA_VERIFY_RECOVER, CKA_WRAP, CKA_ENCRYPT});
    if (rv == CKR_OK)
        rv = SetFalse(privatePattern, {CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DECRYPT});
    if (rv != CKR_OK)
        return rv;
    return KeyGenOnToken("EngineKeyGenEccSC", m_token, m_mechanism, publicPattern, privatePattern, publicKey,
                         privateKey);
}

// ---- CEngineSecretDES3CBCPAD_SC ----------------------------------------------------------

CEngineSecretDES3CBCPAD_SC::CEngineSecretDES3CBCPAD_SC(Session* session, CToken* token)
    : CEngineSecret(session, CKM_DES3_CBC_PAD, CKK_DES3, 192, 192, 8, kModeCbc | kModePadding), m_token(token)
{
}

// The IV copy taken in InitOperation is cleared with SecureWipe, since a plain memset just before
// the object's end may be dropped by the compiler.
CEngineSecretDES3CBCPAD_SC::~CEngineSecretDES3CBCPAD_SC()
{
    SecureWipe(m_iv, sizeof m_iv);
}

CK_RV CEngineSecretDES3CBCPAD_SC::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism,
                                                CK_OBJECT_HANDLE key)
{
    // Must come first: it checks the parameter that the memcpy below reads without a test of its
    // own.
    const CK_RV rv = CEngineSecret::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineSecretDES3CBCPAD_SC - Generic initialization failed");
        return rv;
    }
    // Only plain encryption and decryption are offered, so any other operation the base class may
    // have accepted is refused here.
    if (operation != kEncrypt && operation != kDecrypt)
    {
        TraceWrite("EngineSecretDES3CBCPAD_SC - Invalid operation for mechanism");
        return CKR_MECHANISM_INVALID;
    }
    // The software initialisation accepted exactly 8 bytes of IV.
    memcpy(m_iv, mechanism->pParameter, sizeof m_iv);
    CK_MECHANISM_INFO info{};
    // The order of the two tests matters: the token is asked only when it does the work, so a
    // software key does not depend on the card's mechanism list.
    if (UsesToken() && m_token->GetMechanismInfo(m_mechanism, &info) != CKR_OK)
    {
        TraceWrite("EngineSecretDES3CBCPAD_SC - Mechanism not supported by token");
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}

// Padding is added even to whole blocks, so the output is always longer than the input: 0 or 5
// bytes need 8, and 8 bytes need 16.
CK_RV CEngineSecretDES3CBCPAD_SC::Encrypt(const CBuffer& input, CBuffer& output)
{
    if (!UsesToken())
        return CEngineSecret::Encrypt(input, output);
    if (m_operation != kEncrypt)
        return NotInitializedFor("CEngineSecretDES3CBCPAD_SC - Operation not initialized");
    // The data and 1 to 8 bytes of padding.
    return RunOnToken(true, input, output, 8 * ((input.length + 8) / 8));
}

CK_RV CEngineSecretDES3CBCPAD_SC::Decrypt(const CBuffer& input, CBuffer& output)
{
    if (!UsesToken())
        return CEngineSecret::Decrypt(input, output);
    if (m_operation != kDecrypt)
        return NotInitializedFor("CEngineSecretDES3CBCPAD_SC - Operation not initialized");
    // The plain text is shorter than the input by the padding, but its length is unknown until the
    // card has answered. The room asked for is therefore the full input length: 16 bytes for 16 of
    // cipher text, even if only 9 come back.
    return RunOnToken(false, input, output, input.length);
}

// Common end of both directions; needed is the largest result the caller expects. The operation
// must already have been checked, as Encrypt and Decrypt do.
CK_RV CEngineSecretDES3CBCPAD_SC::RunOnToken(bool encrypt, const CBuffer& input, CBuffer& output,
                                             uint64_t needed)
{
    // A short output returns before SetIdle, so the caller can repeat the call with more room.
    if (output.capacity < needed)
    {
        TraceWrite("CEngineSecretDES3CBCPAD_SC - Buffer too small");
        return SetNeededLength(output, needed);
    }
    SetIdle();
    CK_RV rv = output.Resize(needed);
    if (rv != CKR_OK)
        return rv;
    rv = encrypt ? m_token->Encrypt(m_key, CardMechanism(), input, output)
                 : m_token->Decrypt(m_key, CardMechanism(), input, output);
    // The length set by the token is the result's true length, which after decryption is normally
    // below needed; only one beyond the capacity is reset.
    KeepWithinCapacity(output);
    if (rv != CKR_OK)
        TraceWrite(encrypt ? "CEngineSecretDES3CBCPAD_SC - Failed to encrypt on token"
                           : "CEngineSecretDES3CBCPAD_SC - Failed to decrypt on token");
    return rv;
}
