// Digests, HMACs and AES-CMAC as engines, and the saved form of a running
// digest.
#include "pkcs11/frontend/CEngineDigest.h"

#include "der/crypto/Sha256.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/Session.h"

#include <cstddef>
#include <cstring>

namespace
{

// The saved state of a running digest: values only, in the module's byte
// order.  Nothing in it is ever used as an address, and every field is
// checked before a state is taken back.
struct SavedDigestState
{
    uint32_t magic;
    uint32_t version;
    uint64_t mechanism;
    uint64_t count;    // bytes hashed so far
    // Stored although it follows from count, so that IsValidState can compare the two: a SHA-256
    // digest after 200 bytes has 200 % 64 = 8 bytes waiting, a SHA-512 digest 200 % 128 = 72.
    uint32_t position; // bytes waiting in the buffer: count modulo the block size
    uint32_t reserved;
    uint64_t words[8]; // chaining words (32-bit words of MD5, SHA-1 and SHA-256 widened)
    uint8_t buffer[128];
    // Filler that brings check to its fixed offset. SaveState writes zeros here and IsValidState
    // refuses anything else.
    uint8_t unused[280];
    uint64_t check; // the first 8 bytes of the SHA-256 of everything before it
};
// The fields before words take 32 bytes, words 64, buffer 128 and unused 280, which puts check at
// 504 and the end at 512. A changed field must be balanced in unused, and records saved with the
// old layout then need another version value.
static_assert(sizeof(SavedDigestState) == CEngineDigest::kSavedStateSize, "saved state layout");
static_assert(offsetof(SavedDigestState, check) == 504, "saved state layout");

constexpr uint32_t kSavedMagic = 0x53445655; // "UVDS"
constexpr uint32_t kSavedVersion = 1;
// Longest message whose length in bits still fits in 64 bits.
constexpr uint64_t kMaxCount = uint64_t{1} << 61;

struct DigestShape
{
    size_t words;   // chaining words in use
    bool wideWords; // 64-bit chaining words
    uint32_t block; // block size in bytes
};

// The shape of a plain digest mechanism; false for every other mechanism
// (MACs, key derivation, unknown values).
bool ShapeOf(CK_MECHANISM_TYPE mechanism, DigestShape* shape)
{
    switch (mechanism)
    {
    case CKM_MD5:
        *shape = {4, false, 64};
        return true;
    case CKM_SHA_1:
        *shape = {5, false, 64};
        return true;
    // SHA-224 gives a shorter digest but runs on all eight SHA-256 words, so all eight have to be
    // saved. SHA-384 stands to SHA-512 in the same way.
    case CKM_SHA224:
    case CKM_SHA256:
        *shape = {8, false, 64};
        return true;
    case CKM_SHA384:
    case CKM_SHA512:
        *shape = {8, true, 128};
        return true;
    default:
        return false;
    }
}

// The hash state of the context that a mechanism runs on.
struct HashView
{
    // Exactly one of narrow and wide is set: narrow for the hashes with 32-bit words, wide for
    // SHA-384 and SHA-512. The pointers lead into the context itself, so writing through a view
    // changes the running hash.
    uint32_t* narrow;
    uint64_t* wide;
    uint64_t* count;
    uint8_t* buffer;
};

// The default branch takes every other mechanism for a SHA-512 type, so callers must have had the
// mechanism accepted by ShapeOf first.
HashView ViewOf(DigestContext& context, CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism)
    {
    case CKM_MD5:
        return {context.md5.state, nullptr, &context.md5.count, context.md5.buffer};
    case CKM_SHA_1:
        return {context.sha1.state, nullptr, &context.sha1.count, context.sha1.buffer};
    case CKM_SHA224:
    case CKM_SHA256:
        return {context.sha256.state, nullptr, &context.sha256.count, context.sha256.buffer};
    default:
        return {nullptr, context.sha512.state, &context.sha512.count, context.sha512.buffer};
    }
}

// Hashes the 504 bytes in front of check, filler and zero fields included, and keeps the first 8
// digest bytes as they lie in memory. SaveState and IsValidState both use it, so they must agree
// on every byte of the record.
uint64_t CheckValue(const SavedDigestState& saved)
{
    Sha256State hash;
    Sha256Init(hash);
    Sha256Update(hash, &saved, offsetof(SavedDigestState, check));
    uint8_t digest[32];
    Sha256Final(hash, digest);
    uint64_t check;
    std::memcpy(&check, digest, sizeof check);
    SecureWipe(digest, sizeof digest);
    return check;
}

void SaveState(DigestContext& context, CK_MECHANISM_TYPE mechanism, const DigestShape& shape,
               SavedDigestState& saved)
{
    // Fields not set below, unused chaining words and the tail of the buffer must be zero, because
    // IsValidState insists on it and the check value covers them.
    std::memset(&saved, 0, sizeof saved);
    const HashView view = ViewOf(context, mechanism);
    saved.magic = kSavedMagic;
    saved.version = kSavedVersion;
    saved.mechanism = mechanism;
    saved.count = *view.count;
    // The remainder is at most 127, so the copy of the waiting bytes fits the 128-byte buffer for
    // every shape.
    saved.position = static_cast<uint32_t>(*view.count % shape.block);
    for (size_t i = 0; i < shape.words; ++i)
        saved.words[i] = shape.wideWords ? view.wide[i] : view.narrow[i];
    // Only the waiting bytes: the rest of the buffer may hold older data.
    std::memcpy(saved.buffer, view.buffer, saved.position);
    // Has to come last: the check value covers all the fields filled in above.
    saved.check = CheckValue(saved);
}

bool AllZero(const uint8_t* bytes, size_t length)
{
    uint8_t any = 0;
    // Runs over the whole range without stopping early; an empty range counts as zero.
    for (size_t i = 0; i < length; ++i)
        any |= bytes[i];
    return any == 0;
}

// True when the record is one that SaveState made for this mechanism.
bool IsValidState(const SavedDigestState& saved, CK_MECHANISM_TYPE mechanism, const DigestShape& shape)
{
    // The position is bounded here before it serves as an offset into the buffer below. It must
    // also agree with count: for SHA-1, a count of 130 is accepted only with position 2.
    if (saved.magic != kSavedMagic || saved.version != kSavedVersion || saved.mechanism != mechanism ||
        saved.reserved != 0 || saved.count >= kMaxCount || saved.position >= shape.block ||
        saved.position != saved.count % shape.block)
        return false;
    // Words the mechanism does not use must be zero (the last four for MD5), and 32-bit words must
    // fit in 32 bits, since RestoreState narrows them with a cast that would drop higher bits
    // silently.
    for (size_t i = 0; i < 8; ++i)
        if ((i >= shape.words && saved.words[i] != 0) || (!shape.wideWords && saved.words[i] > UINT32_MAX))
            return false;
    return AllZero(saved.buffer + saved.position, sizeof saved.buffer - saved.position) &&
           AllZero(saved.unused, sizeof saved.unused) && saved.check == CheckValue(saved);
}

// Sets only the count, the chaining words and the buffer. The context must already have been
// initialised for the mechanism, and the record must have passed IsValidState.
void RestoreState(DigestContext& context, CK_MECHANISM_TYPE mechanism, const DigestShape& shape,
                  const SavedDigestState& saved)
{
    const HashView view = ViewOf(context, mechanism);
    *view.count = saved.count;
    for (size_t i = 0; i < shape.words; ++i)
    {
        if (shape.wideWords)
            view.wide[i] = saved.words[i];
        else
            view.narrow[i] = static_cast<uint32_t>(saved.words[i]);
    }
    // Clears the context's full block first, so bytes of an earlier message do not stay behind the
    // restored ones.
    std::memset(view.buffer, 0, shape.block);
    std::memcpy(view.buffer, saved.buffer, saved.position);
}

constexpr CK_MECHANISM_INFO kDigestInfo{0, 512, CKF_DIGEST};
// Largest digest or MAC any mechanism gives.
constexpr size_t kMaxDigest = 64;

} // namespace

CEngineDigest::CEngineDigest(Session* session, CK_MECHANISM_TYPE mechanism)
    : CEngine(session, mechanism, kDigestInfo)
{
}

CEngineDigest::~CEngineDigest()
{
    // The context goes first because it may still borrow the key bytes that the next line
    // releases.
    SecureWipe(&m_state, sizeof m_state);
    m_keyValue.Free();
}

CK_RV CEngineDigest::NotInitialized()
{
    return NotInitializedFor("EngineDigest - Operation not initialized");
}

CK_RV CEngineDigest::CheckRoom(CBuffer& output, const char* text)
{
    // Leaves the operation as it is. Callers ask before SetIdle, so a caller with too small a
    // buffer can repeat the call with a larger one: SHA-256 with a capacity of 20 is told 32 and
    // goes on.
    const uint32_t needed = DigestLength(m_state.mechanism);
    if (output.capacity < needed)
    {
        TraceWrite(text);
        return SetNeededLength(output, needed);
    }
    return CKR_OK;
}

CK_RV CEngineDigest::FinishDigest(CBuffer& output, const char* failText)
{
    // The result is built in a local buffer, so the output is not touched when the final step
    // fails. It can be a MAC, hence the wipe on both paths.
    uint8_t result[kMaxDigest];
    CK_ULONG length = 0;
    CK_RV rv = ::DigestFinal(m_state, result, length);
    if (rv != CKR_OK)
        TraceWrite(failText);
    else
        rv = output.Assign(result, length);
    SecureWipe(result, sizeof result);
    return rv;
}

void CEngineDigest::HmacMechanismInfo(CK_MECHANISM_INFO* info, CK_ULONG minimumBits, CK_ULONG maximumBits)
{
    if (!info)
        return;
    // Bits become bytes: 128 gives 16, and a maximum of 256 gives 32.
    info->ulMinKeySize = minimumBits / 8;
    info->ulMaxKeySize = maximumBits ? maximumBits / 8 : 512;
    info->flags = CKF_SIGN | CKF_VERIFY;
}

CK_RV CEngineDigest::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineDigest - Generic initialization failed");
        return rv;
    }
    switch (operation)
    {
    case kDigest:
        if (key)
        {
            TraceWrite("EngineDigest - Key not allowed");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        if (mechanism && mechanism->ulParameterLen != 0)
        {
            TraceWrite("EngineDigest - Parameter not allowed");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        break;
    case kSign:
    case kVerify:
        // The key has to be loaded before DigestInit below, which is handed a pointer to these
        // bytes and borrows them for as long as the MAC runs.
        if (!LoadKeyValue(key))
        {
            TraceWrite("EngineDigest - Unable to load key value");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        break;
    default:
        TraceWrite("EngineDigest - Operation not supported");
        return CKR_MECHANISM_INVALID;
    }
    // The caller's mechanism value wins over the engine's own, which serves only when no mechanism
    // is passed.
    rv = ::DigestInit(m_state, mechanism ? mechanism->mechanism : m_mechanism, m_keyValue.data,
                      m_keyValue.length);
    if (rv != CKR_OK)
        TraceWrite("EngineDigest - Initialization failed");
    return rv;
}

bool CEngineDigest::LoadKeyValue(CK_OBJECT_HANDLE key)
{
    // The old value goes first, so after a failed load the engine holds no key rather than the
    // previous one.
    m_keyValue.Free();
    if (!m_session || !key)
        return false;
    // The internal read of every attribute, sensitive values included; the
    // set wipes its copy of the value when it goes.
    CAttributes attributes;
    if (m_session->GetObjectAttributes(key, attributes, true) != CKR_OK)
        return false;
    // The value reference points into the attribute set, so it is fetched and copied between Lock
    // and Unlock.
    attributes.Lock();
    const void* value = nullptr;
    CK_ULONG length = 0;
    // An unavailable value is marked by a special pointer value, not by null; it must be ruled out
    // before the bytes are copied.
    if (attributes.GetValueRef(CKA_VALUE, &value, &length) == CKR_OK &&
        reinterpret_cast<uintptr_t>(value) != kAttributeUnavailable && value && length)
        m_keyValue.Assign(value, length);
    attributes.Unlock();
    return m_keyValue.length != 0;
}

CK_RV CEngineDigest::Digest(const CBuffer& input, CBuffer& output)
{
    if (m_operation != kDigest)
        return NotInitialized();
    CK_RV rv = CheckRoom(output, "EngineDigest - Digest buffer too small");
    if (rv != CKR_OK)
        return rv;
    // From here on the operation is over whatever the outcome; only the room check above leaves it
    // running.
    SetIdle();
    rv = ::DigestUpdate(m_state, input.data, input.length);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineDigest - HashUpdate failed");
        return rv;
    }
    return FinishDigest(output, "EngineDigest - HashFinal failed");
}

CK_RV CEngineDigest::DigestUpdate(const CBuffer& input)
{
    if (m_operation != kDigest)
        return NotInitialized();
    const CK_RV rv = ::DigestUpdate(m_state, input.data, input.length);
    if (rv != CKR_OK)
    {
        // A failed part ends the digest, while a successful one keeps it active for further parts.
        SetIdle();
        TraceWrite("EngineDigest - Digest data failed");
    }
    return rv;
}

CK_RV CEngineDigest::DigestKey(CK_OBJECT_HANDLE key)
{
    // Only while a digest runs: a MAC operation's context borrows the key
    // value that loading another key would release.
    if (m_operation != kDigest)
        return NotInitialized();
    // A key that cannot be loaded leaves the running digest untouched, so the caller may carry on
    // with other data. A failure of the update below ends it.
    if (!LoadKeyValue(key))
    {
        TraceWrite("EngineDigest - Unable to load key value");
        return CKR_KEY_INDIGESTIBLE;
    }
    const CK_RV rv = DigestUpdate(m_keyValue);
    m_keyValue.Free();
    return rv;
}

CK_RV CEngineDigest::DigestFinal(CBuffer& output)
{
    if (m_operation != kDigest)
        return NotInitialized();
    const CK_RV rv = CheckRoom(output, "EngineDigest - Digest buffer too small");
    if (rv != CKR_OK)
        return rv;
    SetIdle();
    return FinishDigest(output, "EngineDigest - Finalize digest failed");
}

CK_RV CEngineDigest::Sign(const CBuffer& data, CBuffer& output)
{
    if (m_operation != kSign)
        return NotInitialized();
    CK_RV rv = CheckRoom(output, "EngineDigest - Buffer too small");
    if (rv != CKR_OK)
        return rv;
    // The context was initialised with the MAC mechanism and key, so the digest path yields the
    // MAC; the operation is switched only to pass the check in Digest. Room was checked
    // beforehand, because a refusal inside Digest would be followed by SetIdle and lose the
    // operation.
    m_operation = kDigest;
    rv = Digest(data, output);
    SetIdle();
    return rv;
}

CK_RV CEngineDigest::Verify(const CBuffer& signature, const CBuffer& data)
{
    if (m_operation != kVerify)
        return NotInitialized();
    CBuffer mac;
    CK_RV rv = mac.Reserve(DigestLength(m_state.mechanism));
    if (rv != CKR_OK)
    {
        TraceWrite("EngineDigest - Out of memory");
        return rv;
    }
    m_operation = kDigest;
    rv = Digest(data, mac);
    SetIdle();
    // The lengths are compared before SecureEqual reads mac.length bytes of the signature. A
    // failure while computing the MAC is also reported as an invalid signature.
    if (rv != CKR_OK || signature.length != mac.length || !SecureEqual(signature.data, mac.data, mac.length))
    {
        TraceWrite("EngineDigest - Signature invalid");
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}

// ---- Multi-part MACs ------------------------------------------------------------

CK_RV CEngineDigest::TakeMacPart(const CBuffer& part)
{
    // The stream starts with the first part; a mechanism it does not
    // serve never starts it and collects its parts.
    if (!m_macStream.Running() && !m_macStream.Start(m_state.mechanism, m_keyValue.data, m_keyValue.length))
        return CollectPart(m_data, part);
    m_macStream.Update(part.data, part.length);
    return CKR_OK;
}

size_t CEngineDigest::FinishMacStream(uint8_t* mac)
{
    // The length is read before Final, so it does not depend on what Final leaves in the stream.
    const size_t length = m_macStream.Length();
    m_macStream.Final(mac);
    return length;
}

CK_RV CEngineDigest::SignUpdate(const CBuffer& data)
{
    // With no signing operation of this engine active, the root class decides the answer.
    if (m_operation != kSign)
        return CEngine::SignUpdate(data);
    return TakeMacPart(data);
}

CK_RV CEngineDigest::SignFinal(CBuffer& output)
{
    // A stream that is not running means that the parts were collected or that no part came; the
    // root's final call handles both cases.
    if (m_operation != kSign || !m_macStream.Running())
        return CEngine::SignFinal(output);
    CK_RV rv = CheckRoom(output, "EngineDigest - Buffer too small");
    if (rv != CKR_OK)
        return rv;
    SetIdle();
    uint8_t mac[kMaxDigest];
    const size_t length = FinishMacStream(mac);
    rv = output.Assign(mac, length);
    SecureWipe(mac, sizeof mac);
    return rv;
}

CK_RV CEngineDigest::VerifyUpdate(const CBuffer& data)
{
    if (m_operation != kVerify)
        return CEngine::VerifyUpdate(data);
    return TakeMacPart(data);
}

CK_RV CEngineDigest::VerifyFinal(const CBuffer& signature)
{
    if (m_operation != kVerify || !m_macStream.Running())
        return CEngine::VerifyFinal(signature);
    // Done before the comparison, so a verification is used up by one final call whether the
    // signature matches or not.
    SetIdle();
    uint8_t mac[kMaxDigest];
    const size_t length = FinishMacStream(mac);
    const bool equal = signature.length == length && SecureEqual(signature.data, mac, length);
    SecureWipe(mac, sizeof mac);
    if (!equal)
    {
        TraceWrite("EngineDigest - Signature invalid");
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}

uint64_t CEngineDigest::OutputRoom(uint64_t)
{
    // Verification and an idle engine produce no output; their 0 becomes kNoOutputBound below, as
    // does a mechanism without a digest length.
    const uint32_t length =
        m_operation == kDigest || m_operation == kSign ? DigestLength(m_state.mechanism) : 0;
    return length ? length : kNoOutputBound;
}

CK_RV CEngineDigest::GetOperationState(CBuffer& output)
{
    if (IsIdle())
        return NotInitialized();
    // Only a plain digest: MAC and signing operations hold a key.
    DigestShape shape{};
    if (m_operation != kDigest || !ShapeOf(m_mechanism, &shape))
    {
        TraceWrite("EngineDigest - Failed to get operation state, operation not saveable");
        return CKR_STATE_UNSAVEABLE;
    }
    if (output.length < kSavedStateSize)
    {
        TraceWrite("EngineDigest - Failed to get operation state, buffer too small (%u needed)",
                   static_cast<uint32_t>(kSavedStateSize));
        return SetNeededLength(output, kSavedStateSize);
    }
    // The digest stays active after saving and can take more parts. The local record holds message
    // bytes still waiting in the buffer, so it is wiped after the copy.
    SavedDigestState saved;
    SaveState(m_state, m_mechanism, shape, saved);
    const CK_RV rv = output.Assign(&saved, sizeof saved);
    SecureWipe(&saved, sizeof saved);
    return rv;
}

CK_RV CEngineDigest::SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                       CK_OBJECT_HANDLE authenticationKey)
{
    if (encryptionKey || authenticationKey)
    {
        TraceWrite("EngineDigest - Failed to set operation state, key not needed");
        return CKR_KEY_NOT_NEEDED;
    }
    DigestShape shape{};
    SavedDigestState saved{};
    // The length is settled before the copy below reads a full record from the caller's buffer.
    bool valid = state.length == kSavedStateSize && ShapeOf(m_mechanism, &shape);
    if (valid)
    {
        std::memcpy(&saved, state.data, sizeof saved);
        // The order matters: a record that fails validation never reaches DigestInit, so the
        // current context stays as it was. DigestInit then prepares the context for the mechanism,
        // and RestoreState overwrites its starting values.
        valid = IsValidState(saved, m_mechanism, shape) &&
                ::DigestInit(m_state, m_mechanism, nullptr, 0) == CKR_OK;
    }
    if (valid)
        RestoreState(m_state, m_mechanism, shape, saved);
    SecureWipe(&saved, sizeof saved);
    if (!valid)
    {
        TraceWrite("EngineDigest - Failed to set operation state, invalid data");
        return CKR_SAVED_STATE_INVALID;
    }
    // Set only after a full restore; a refused record leaves the engine's operation unchanged.
    m_operation = kDigest;
    return CKR_OK;
}
