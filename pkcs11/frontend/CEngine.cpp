// The root of the mechanism engines: the key check of every initialisation,
// the end-of-operation rule, the buffering of multi-part sign and verify,
// and the refusals for everything a family does not serve.
#include "pkcs11/frontend/CEngine.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/types/Pkcs11Names.h"

namespace
{

// The attribute that allows a key to be used for an operation, or 0 for
// the operations that take no key.
CK_ATTRIBUTE_TYPE UsageAttribute(uint32_t operation)
{
    // Codes without a case, such as kDigest and kGenerate, fall to 0. That value can mean "none"
    // because 0 is CKA_CLASS, which is never a usage flag.
    switch (operation)
    {
    case CEngine::kEncrypt:
        return CKA_ENCRYPT;
    case CEngine::kDecrypt:
        return CKA_DECRYPT;
    case CEngine::kSign:
        return CKA_SIGN;
    case CEngine::kSignRecover:
        return CKA_SIGN_RECOVER;
    case CEngine::kVerify:
        return CKA_VERIFY;
    case CEngine::kVerifyRecover:
        return CKA_VERIFY_RECOVER;
    case CEngine::kWrap:
        return CKA_WRAP;
    case CEngine::kUnwrap:
        return CKA_UNWRAP;
    case CEngine::kDerive:
        return CKA_DERIVE;
    default:
        return 0;
    }
}

} // namespace

// The session pointer is only borrowed: the destructor does not delete it. The mechanism info is
// copied, so the caller's structure need not outlive the call.
CEngine::CEngine(Session* session, CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_INFO& info)
    : m_session(session), m_mechanism(mechanism), m_info(info)
{
}

CEngine::~CEngine()
{
    m_data.Free();
}

CK_RV CEngine::ReadKeyToWrap(CK_OBJECT_HANDLE key, CAttributes& attributes, const char* component)
{
    if (!m_session)
        return CKR_SESSION_CLOSED;
    // Starts as CK_FALSE, so a read that succeeds without filling it in still ends in the refusal
    // below.
    CK_BBOOL extractable = CK_FALSE;
    CK_ATTRIBUTE attribute{CKA_EXTRACTABLE, &extractable, sizeof extractable};
    CK_RV rv = m_session->GetAttributeValue(key, &attribute, 1, true);
    // This test comes before GetObjectAttributes so that the secret values of a key that must stay
    // in the token are never fetched. A failed read skips both steps and its own code is returned.
    if (rv == CKR_OK && (attribute.ulValueLen != 1 || extractable == CK_FALSE))
    {
        TraceWrite("%s - Key not extractable", component);
        return CKR_KEY_UNEXTRACTABLE;
    }
    if (rv == CKR_OK)
        rv = m_session->GetObjectAttributes(key, attributes, true);
    return rv;
}

CK_RV CEngine::NotPermitted(const char* text)
{
    // The text is handed over as TraceWrite's format string, so it must not contain a percent
    // sign.
    TraceWrite(text);
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CEngine::SetNeededLength(CBuffer& output, uint64_t needed)
{
    // Clearing first drops any partial result, so the grown block carries only a length. If it
    // cannot grow, the answer changes to CKR_HOST_MEMORY, which EndOperation treats as the end of
    // the operation, unlike CKR_BUFFER_TOO_SMALL.
    output.Clear();
    if (output.Resize(needed) != CKR_OK)
        return CKR_HOST_MEMORY;
    return CKR_BUFFER_TOO_SMALL;
}

CK_RV CEngine::ReportNeededLength(CBuffer& output, uint64_t needed, const char* text)
{
    TraceWrite(text);
    // The length may now exceed the capacity. It is a number to report, not an extent of data that
    // may be read.
    output.length = needed;
    return CKR_BUFFER_TOO_SMALL;
}

CK_RV CEngine::NotInitializedFor(const char* text)
{
    TraceWrite(text);
    return CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV CEngine::CollectPart(CBuffer& collected, const CBuffer& part)
{
    if (part.length == 0)
        return CKR_OK;
    // Relies on length never exceeding capacity; otherwise the unsigned subtraction would wrap and
    // the part would seem to fit.
    const uint64_t free = collected.capacity - collected.length;
    if (part.length > free)
    {
        constexpr uint64_t kFirstBlock = 256;
        const uint64_t least = part.length - free;
        // Grow takes the amount to add, not the new size. With capacity 256, length 200 and a part
        // of 100, free is 56 and least is 44, so 256 is added and the block becomes 512. With an
        // empty buffer and a part of 1000, least exceeds the first block of 256 and exactly 1000
        // is added.
        uint64_t more = collected.capacity > kFirstBlock ? collected.capacity : kFirstBlock;
        if (more < least)
            more = least;
        // When memory is too short for doubling, the bare minimum is tried before giving up.
        if (collected.Grow(more) != CKR_OK && collected.Grow(least) != CKR_OK)
            return CKR_HOST_MEMORY;
    }
    return collected.Append(part.data, part.length);
}

CK_RV CEngine::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    // The mechanism argument serves only the trace here and may be null; the type given to the
    // constructor then supplies the name.
    const char* name = Pkcs11MechanismName(mechanism ? mechanism->mechanism : m_mechanism);
    if (key)
        TraceWrite("Engine - Mechanism %s with key 0x%.8X", name, static_cast<uint32_t>(key));
    else
        TraceWrite("Engine - Mechanism %s", name);
    if (!IsIdle())
    {
        TraceWrite("Engine - Operation active");
        return CKR_OPERATION_ACTIVE;
    }
    // Set before the key is examined, so a refusal further down returns with the engine still
    // active. Passing that result to EndOperation makes it idle again.
    m_operation = operation;
    // Handle 0 stands for an operation without a key, such as a digest, and skips every check
    // below.
    if (!key)
        return CKR_OK;
    m_key = key;
    if (!m_session)
    {
        TraceWrite("Engine - Session object missing");
        return CKR_SESSION_CLOSED;
    }

    CK_OBJECT_CLASS objectClass = 0;
    CK_BBOOL onToken = CK_FALSE;
    CK_BBOOL permitted = CK_FALSE;
    const CK_ATTRIBUTE_TYPE usage = UsageAttribute(operation);
    // The usage entry stands last so that a count of 2 can leave it out.
    CK_ATTRIBUTE attributes[3] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                  {CKA_TOKEN, &onToken, sizeof onToken},
                                  {usage, &permitted, sizeof permitted}};
    // Operations without a usage attribute read only class and CKA_TOKEN.
    CK_RV rv = m_session->GetAttributeValue(key, attributes, usage ? 3 : 2, true);
    if (rv != CKR_OK)
    {
        TraceWrite("Engine - Failed to get key attributes");
        // For example, a key object that has no CKA_SIGN at all is the wrong type for kSign, while
        // other read failures are blamed on the handle.
        return rv == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_KEY_TYPE_INCONSISTENT : CKR_KEY_HANDLE_INVALID;
    }
    m_keyOnToken = onToken != CK_FALSE;
    // Public keys have no CKA_EXTRACTABLE, so asking for it would turn a valid key into
    // CKR_KEY_HANDLE_INVALID. For them m_keyExtractable keeps its default of false.
    if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY)
    {
        CK_BBOOL extractable = CK_FALSE;
        CK_ATTRIBUTE attribute{CKA_EXTRACTABLE, &extractable, sizeof extractable};
        rv = m_session->GetAttributeValue(key, &attribute, 1, true);
        if (rv != CKR_OK)
        {
            TraceWrite("Engine - Failed to get key extractable");
            return CKR_KEY_HANDLE_INVALID;
        }
        m_keyExtractable = extractable != CK_FALSE;
    }
    // Without a usage attribute permitted was never read and is still false, so usage must be
    // tested first or such operations would always be refused.
    if (usage && permitted == CK_FALSE)
        return NotPermitted("Engine - Key function not permitted");
    return CKR_OK;
}

bool CEngine::EndOperation(CK_RV rv)
{
    // Success alone does not end an operation: after CKR_OK the answer is true only if the engine
    // has already called SetIdle.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        SetIdle();
    return IsIdle();
}

CK_MECHANISM_TYPE CEngine::GetMechanismType()
{
    return m_mechanism;
}

void CEngine::GetMechanismInfo(CK_MECHANISM_INFO* info)
{
    if (info)
        *info = m_info;
}

CK_RV CEngine::GetOperationState(CBuffer&)
{
    TraceWrite("Engine - Get operation state not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngine::SetOperationState(const CBuffer&, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    TraceWrite("Engine - Set operation state not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngine::Encrypt(const CBuffer&, CBuffer&)
{
    // As in the similar refusals below, the buffers are left untouched and the state is not
    // changed here; the returned code makes EndOperation set the engine idle.
    return NotPermitted("Engine - Encrypt not permitted");
}

CK_RV CEngine::EncryptUpdate(const CBuffer&, CBuffer&)
{
    return NotPermitted("Engine - Encrypt update not permitted");
}

CK_RV CEngine::EncryptFinal(CBuffer&)
{
    return NotPermitted("Engine - Encrypt final not permitted");
}

CK_RV CEngine::Decrypt(const CBuffer&, CBuffer&)
{
    return NotPermitted("Engine - Decrypt not permitted");
}

CK_RV CEngine::DecryptUpdate(const CBuffer&, CBuffer&)
{
    return NotPermitted("Engine - Decrypt update not permitted");
}

CK_RV CEngine::DecryptFinal(CBuffer&)
{
    return NotPermitted("Engine - Decrypt final not permitted");
}

CK_RV CEngine::Digest(const CBuffer&, CBuffer&)
{
    return NotPermitted("Engine - Digest not permitted");
}

CK_RV CEngine::DigestUpdate(const CBuffer&)
{
    return NotPermitted("Engine - Digest update not permitted");
}

CK_RV CEngine::DigestKey(CK_OBJECT_HANDLE)
{
    return NotPermitted("Engine - Digest key not permitted");
}

CK_RV CEngine::DigestFinal(CBuffer&)
{
    return NotPermitted("Engine - Digest final not permitted");
}

CK_RV CEngine::Sign(const CBuffer&, CBuffer&)
{
    return NotPermitted("Engine - Sign not permitted");
}

CK_RV CEngine::SignUpdate(const CBuffer& data)
{
    // Signing and verifying share m_data, so the operation code is checked to keep parts from
    // entering under the wrong operation.
    if (m_operation != kSign)
        return NotPermitted("Engine - Sign update not permitted");
    return CollectPart(m_data, data);
}

CK_RV CEngine::SignFinal(CBuffer& output)
{
    if (m_operation != kSign)
        return NotPermitted("Engine - Sign final not permitted");
    // Sign is virtual, so the derived family's single-part code runs over the collected parts.
    // With no update before it, the data is simply empty.
    const CK_RV rv = Sign(m_data, output);
    // Kept after a refusal, so that a final call with a larger buffer can
    // sign the same data.
    if (rv == CKR_OK)
        m_data.Clear();
    return rv;
}

CK_RV CEngine::SignRecover(const CBuffer&, CBuffer&)
{
    return NotPermitted("Engine - Sign recover not permitted");
}

CK_RV CEngine::Verify(const CBuffer&, const CBuffer&)
{
    return NotPermitted("Engine - Verify not permitted");
}

CK_RV CEngine::VerifyUpdate(const CBuffer& data)
{
    if (m_operation != kVerify)
        return NotPermitted("Engine - Verify update not permitted");
    return CollectPart(m_data, data);
}

CK_RV CEngine::VerifyFinal(const CBuffer& signature)
{
    if (m_operation != kVerify)
        return NotPermitted("Engine - Verify final not permitted");
    // The signature goes first and the data second, the reverse of the order in which they arrive.
    // After a failure the collected parts stay in m_data.
    const CK_RV rv = Verify(signature, m_data);
    if (rv == CKR_OK)
        m_data.Clear();
    return rv;
}

CK_RV CEngine::VerifyRecover(const CBuffer&, CBuffer&)
{
    return NotPermitted("Engine - Verify recover not permitted");
}

CK_RV CEngine::GenerateKey(CAttributes&, CK_OBJECT_HANDLE*)
{
    return NotPermitted("Engine - Generate key not permitted");
}

CK_RV CEngine::GenerateKeyPair(CAttributes&, CAttributes&, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*)
{
    return NotPermitted("Engine - Generate key pair not permitted");
}

CK_RV CEngine::WrapKey(CK_OBJECT_HANDLE, CBuffer&)
{
    return NotPermitted("Engine - Wrap key not permitted");
}

CK_RV CEngine::UnwrapKey(const CBuffer&, CAttributes&, CK_OBJECT_HANDLE*)
{
    return NotPermitted("Engine - Unwrap key not permitted");
}

CK_RV CEngine::DeriveKey(CAttributes&, CK_OBJECT_HANDLE*)
{
    return NotPermitted("Engine - Derive key not permitted");
}

uint64_t CEngine::OutputRoom(uint64_t)
{
    // All bits set is larger than any real buffer, so the room the application offers is never cut
    // down.
    return kNoOutputBound;
}

uint8_t CEngine::CheckKeyCertificate()
{
    return 0;
}

bool CEngine::KeyObjectExists(CK_OBJECT_CLASS objectClass, const CAttributes& pattern)
{
    Slot* slot = m_session ? m_session->GetSlot() : nullptr;
    // False also covers a missing session, slot or token and any failure below, so it does not
    // prove that the key is absent.
    if (!slot || !slot->IsTokenPresent(false) || !slot->Token())
        return false;
    CAttributes search;
    const CK_BBOOL onToken = CK_TRUE;
    if (search.Reset(3) != CKR_OK || search.SetValue(CKA_CLASS, &objectClass, sizeof objectClass) != CKR_OK ||
        search.SetValue(CKA_TOKEN, &onToken, sizeof onToken) != CKR_OK ||
        search.CopyValue(CKA_ID, pattern) != CKR_OK) // an empty CKA_ID when the template has none
        return false;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 1;
    // count starts at 1, so the result code must be tested first: a failed search that left it
    // untouched would otherwise look like a match.
    return slot->Token()->FindObjects(search, &found, &count) == CKR_OK && count == 1;
}
