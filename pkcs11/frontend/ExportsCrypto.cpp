// The exports that run mechanisms: encrypt, decrypt, digest, sign and verify
// (each with Init, single-part, Update and Final calls and the recover
// variants), key generation, wrapping, unwrapping and derivation, and
// seeding and generating random data.  The work is done by the engine that
// the session makes for the mechanism; these copy the application's data
// into wiping buffers, apply the length rule of PKCS#11 (a null output asks
// for the length, a short one gets CKR_BUFFER_TOO_SMALL and keeps the
// operation), run the engine under the session's lock, end operations and
// map the engines' codes to the ones each call may return.  C_Sign also
// recognises TLS client authentications and records them.
#include "der/crypto/Random.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/LengthRule.h"
#include "pkcs11/frontend/CEngine.h"
#include "pkcs11/frontend/Pkcs11Frame.h"
#include "pkcs11/frontend/Pkcs11Module.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/SslSessions.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/tokens/CToken.h"
#include "platform/Process.h"

#include <cstring>

namespace
{

// The key usage bit of the key's certificate that marks a signature made
// by a logon application as an authentication.
constexpr uint8_t kDigitalSignatureUsage = 0x80;

struct CodeMapping
{
    CK_RV from;
    CK_RV to;
};

template <size_t N> CK_RV MapCode(CK_RV rv, const CodeMapping (&mappings)[N])
{
    for (const CodeMapping& mapping : mappings)
        if (rv == mapping.from)
            return mapping.to;
    return rv;
}

// An application's input in a wiping buffer; with zeros only its length
// counts and it is handed on as that many zero bytes.
CK_RV CopyInput(CBuffer& buffer, const CK_BYTE* data, CK_ULONG length, bool zeros)
{
    const CK_RV rv = zeros ? buffer.Resize(length) : buffer.Assign(data, length);
    return rv == CKR_OK ? CKR_OK : CKR_HOST_MEMORY;
}

// The output and length rule of every call with an output.  A null output
// makes the call a length query; the engine's buffer is sized to the
// caller's length, or to what the operation can write when the caller
// offers more (so that the room offered costs nothing), and the result is
// copied out only when it fits the caller's length.
class OutputArgument
{
public:
    OutputArgument(CK_BYTE_PTR target, CK_ULONG_PTR length) : m_target(target), m_length(length) {}

    bool IsQuery() const { return m_target == nullptr; }
    CBuffer& Buffer() { return m_buffer; }

    // A length query starts from no room at all; bound is the most the
    // operation can write (CEngine::OutputRoom).
    CK_RV Prepare(uint64_t bound = CEngine::kNoOutputBound)
    {
        if (IsQuery())
            *m_length = 0;
        const uint64_t room = *m_length < bound ? *m_length : bound;
        return m_buffer.Resize(room) == CKR_OK ? CKR_OK : CKR_HOST_MEMORY;
    }

    // The caller's result from the engine's: the needed length for
    // CKR_BUFFER_TOO_SMALL (success for a length query, whose operation
    // stays active), the trace of any other failure, else the copy.
    CK_RV Deliver(CK_RV rv, const char* failure)
    {
        if (rv == CKR_BUFFER_TOO_SMALL)
            return LengthRuleShort(m_target, m_length, m_buffer.length);
        if (rv != CKR_OK)
        {
            TraceWrite(failure);
            return rv;
        }
        // Never report a result as handed out that was not.
        rv = LengthRule(m_target, m_length, m_buffer.length);
        if (rv == CKR_OK && !IsQuery() && m_buffer.length)
        {
            uint64_t written = 0;
            m_buffer.CopyOut(m_target, &written);
        }
        return rv;
    }

private:
    CK_BYTE_PTR m_target;
    CK_ULONG_PTR m_length;
    CBuffer m_buffer;
};

// Runs one slot of the session's operation engine under the session's
// lock.  With end the result goes to CEngine::EndOperation, and an engine
// that is idle afterwards is dropped.
template <typename Call> CK_RV RunEngine(Session& session, bool end, Call&& call)
{
    CriticalHold hold(session.SessionLock());
    CEngine* engine = session.Engine(false);
    if (!engine)
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = call(*engine);
    if (end && engine->EndOperation(rv))
        session.ClearEngine(false);
    return rv;
}

// The most the session's running operation can write for an input of this
// length; nothing when no operation runs (the call then fails).
uint64_t OperationRoom(Session& session, uint64_t inputLength)
{
    CriticalHold hold(session.SessionLock());
    CEngine* engine = session.Engine(false);
    return engine ? engine->OutputRoom(inputLength) : 0;
}

// ---- Data calls ----------------------------------------------------------------------

// A call with an (optional) input and an output: arguments, session,
// buffers, the run and the length rule.  The run sizes the output
// (OutputArgument::Prepare) once it knows what the operation can write.
template <typename Run>
CK_RV WithOutput(CK_SESSION_HANDLE handle, const CK_BYTE* data, CK_ULONG length, bool zerosForQuery,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLength, const char* failure, Run&& run)
{
    if ((!data && length) || !outLength)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    OutputArgument output(out, outLength);
    CBuffer input;
    if (CopyInput(input, data, length, zerosForQuery && output.IsQuery()) != CKR_OK)
        return CKR_HOST_MEMORY;
    return output.Deliver(run(*session.Get(), input, output), failure);
}

// Runs an engine slot on the sized output under the session's lock.
template <typename Work>
CK_RV RunEngineOutput(Session& session, uint64_t inputLength, OutputArgument& output, Work&& work)
{
    return RunEngine(session, true,
                     [&](CEngine& engine)
                     {
                         if (output.Prepare(engine.OutputRoom(inputLength)) != CKR_OK)
                             return CKR_HOST_MEMORY;
                         engine.SetLengthQuery(output.IsQuery());
                         const CK_RV rv = work(engine, output.Buffer());
                         engine.SetLengthQuery(false);
                         return rv;
                     });
}

// An engine slot with input and output.
CK_RV EngineInOut(CK_SESSION_HANDLE handle, const CK_BYTE* data, CK_ULONG length, bool zerosForQuery,
                  CK_BYTE_PTR out, CK_ULONG_PTR outLength, CK_RV (CEngine::*slot)(const CBuffer&, CBuffer&),
                  const char* failure)
{
    return WithOutput(handle, data, length, zerosForQuery, out, outLength, failure,
                      [slot](Session& session, const CBuffer& input, OutputArgument& output)
                      {
                          return RunEngineOutput(session, input.length, output,
                                                 [&](CEngine& engine, CBuffer& buffer)
                                                 { return (engine.*slot)(input, buffer); });
                      });
}

// An engine slot with an output only (the Final calls).
CK_RV EngineOut(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                CK_RV (CEngine::*slot)(CBuffer&), const char* failure)
{
    return WithOutput(handle, nullptr, 0, false, out, outLength, failure,
                      [slot](Session& session, const CBuffer&, OutputArgument& output)
                      {
                          return RunEngineOutput(session, 0, output,
                                                 [&](CEngine& engine, CBuffer& buffer)
                                                 { return (engine.*slot)(buffer); });
                      });
}

// An engine slot with an input only (the Update calls).  The sign and
// verify parts leave the operation running on a failure.
CK_RV EngineIn(CK_SESSION_HANDLE handle, const CK_BYTE* data, CK_ULONG length,
               CK_RV (CEngine::*slot)(const CBuffer&), bool end, const char* failure)
{
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CBuffer input;
    if (CopyInput(input, data, length, false) != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = RunEngine(*session.Get(), end, [&](CEngine& engine) { return (engine.*slot)(input); });
    if (rv != CKR_OK)
        TraceWrite(failure);
    return rv;
}

CK_RV DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key)
{
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    const CK_RV rv =
        RunEngine(*session.Get(), true,
                  [&](CEngine& engine)
                  {
                      // A handle that names no object this session can see is
                      // no key at all; the engine judges the keys there are.
                      CK_OBJECT_CLASS objectClass = 0;
                      CK_ATTRIBUTE attribute{CKA_CLASS, &objectClass, sizeof objectClass};
                      if (session->GetAttributeValue(key, &attribute, 1, true) == CKR_OBJECT_HANDLE_INVALID)
                          return CKR_KEY_HANDLE_INVALID;
                      return engine.DigestKey(key);
                  });
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to digest");
    return rv;
}

// The signature calls of the session, which end the operation themselves
// and may log out after signing.
CK_RV SessionSign(CK_SESSION_HANDLE handle, const CK_BYTE* data, CK_ULONG length, CK_BYTE_PTR out,
                  CK_ULONG_PTR outLength, CK_RV (Session::*call)(const CBuffer&, CBuffer&))
{
    return WithOutput(handle, data, length, false, out, outLength, "Pkcs11 - Failed to sign",
                      [call](Session& session, const CBuffer& input, OutputArgument& output)
                      {
                          if (output.Prepare(OperationRoom(session, input.length)) != CKR_OK)
                              return CKR_HOST_MEMORY;
                          return (session.*call)(input, output.Buffer());
                      });
}

CK_RV SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    return WithOutput(handle, nullptr, 0, false, out, outLength, "Pkcs11 - Failed to sign",
                      [](Session& session, const CBuffer&, OutputArgument& output)
                      {
                          if (output.Prepare(OperationRoom(session, 0)) != CKR_OK)
                              return CKR_HOST_MEMORY;
                          return session.SignFinal(output.Buffer());
                      });
}

// C_Sign: the data is dumped while the trace allows, the signature made by
// the session, and a signature that authenticates a TLS client is recorded
// for the slot (and, when so configured, ends the login).
CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
           CK_ULONG_PTR outLength)
{
    if ((!data && length) || !outLength)
        return CKR_ARGUMENTS_BAD;
    TraceWriteDataFile("tbs.bin", data, length);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    OutputArgument output(out, outLength);
    CBuffer input;
    if (CopyInput(input, data, length, false) != CKR_OK ||
        output.Prepare(OperationRoom(*session.Get(), input.length)) != CKR_OK)
        return CKR_HOST_MEMORY;

    bool authentication = false;
    if (Pkcs11IsLogonApplication())
    {
        CriticalHold hold(session->SessionLock());
        if (CEngine* engine = session->Engine(false))
            authentication = (engine->CheckKeyCertificate() & kDigitalSignatureUsage) != 0;
    }

    CK_RV rv = session->Sign(input, output.Buffer());
    const uint64_t signatureLength = output.Buffer().length;
    rv = output.Deliver(rv, "Pkcs11 - Failed to sign");
    if (rv != CKR_OK || output.IsQuery() ||
        !Pkcs11IsSslSignature(input.data, input.length, signatureLength, authentication))
        return rv;
    Pkcs11RecordSslSession(session->SlotId(), static_cast<uint32_t>(ProcessCurrentId()));
    if (Pkcs11Settings().alwaysLoginForSsl)
    {
        session->Logout();
        TraceWrite("Pkcs11 - Automatic logout after SSL authentication");
    }
    return CKR_OK;
}

CK_RV Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG signatureLength)
{
    if ((!data && length) || (!signature && signatureLength))
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CBuffer dataBuffer;
    CBuffer signatureBuffer;
    if (CopyInput(dataBuffer, data, length, false) != CKR_OK ||
        CopyInput(signatureBuffer, signature, signatureLength, false) != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = RunEngine(*session.Get(), true,
                               [&](CEngine& engine) { return engine.Verify(signatureBuffer, dataBuffer); });
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to verify");
    return rv;
}

// ---- Init calls ------------------------------------------------------------------------

// Makes and starts an engine: the operation engine, or the second engine of
// a key call.  A failed start leaves no engine.
CK_RV StartEngine(Session& session, const CK_MECHANISM* mechanism, uint32_t operation, CK_OBJECT_HANDLE key,
                  bool second)
{
    CK_RV rv = session.SetEngine(mechanism->mechanism, second);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs11 - Failed to set engine");
        return rv;
    }
    rv = session.InitOperation(operation, mechanism, key, second);
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to init operation");
    return rv;
}

constexpr CodeMapping kKeyHandleMapping[] = {{CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID}};

CK_RV InitOperation(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                    uint32_t operation)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    return MapCode(StartEngine(*session.Get(), mechanism, operation, key, false), kKeyHandleMapping);
}

CK_RV DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    return StartEngine(*session.Get(), mechanism, CEngine::kDigest, 0, false);
}

// ---- Key calls --------------------------------------------------------------------------

// Runs one slot of the second engine under the session's lock; the engine
// is dropped afterwards, whatever the result.
template <typename Call> CK_RV RunKeyEngine(Session& session, Call&& call)
{
    CriticalHold hold(session.SessionLock());
    CEngine* engine = session.Engine(true);
    const CK_RV rv = engine ? call(*engine) : CKR_OPERATION_NOT_INITIALIZED;
    session.ClearEngine(true);
    return rv;
}

// The trace texts of one template of a key call.
struct TemplateTexts
{
    const char* bad;
    const char* init;
    const char* forbidden;
};

constexpr TemplateTexts kGenerateTexts = {
    "Pkcs11 - Template inconsistent", "Pkcs11 - Failed to init attribute list",
    "Pkcs11 - At least one specified attribute should not be specified"};
constexpr TemplateTexts kPublicTexts = {
    "Pkcs11 - Bad public template", "Pkcs11 - Failed to init public attribute list",
    "Pkcs11 - At least one specified public attribute should not be specified"};
constexpr TemplateTexts kPrivateTexts = {
    "Pkcs11 - Bad private template", "Pkcs11 - Failed to init private attribute list",
    "Pkcs11 - At least one specified private attribute should not be specified"};
constexpr TemplateTexts kKeyTexts = {"Pkcs11 - Bad template", "Pkcs11 - Failed to init attribute list",
                                     "Pkcs11 - At least one specified attribute should not be specified"};

// An application's template for a new key: refused when entries are
// announced without an array, or when it names an attribute the module
// sets itself (the check of the call).
CK_RV TakeTemplate(CAttributes& pattern, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                   const TemplateTexts& texts, bool (CAttributes::*check)() const)
{
    if (!attributes && count)
    {
        TraceWrite(texts.bad);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    const CK_RV rv = pattern.SetTemplate(attributes, count);
    if (rv != CKR_OK)
    {
        TraceWrite(texts.init);
        return rv;
    }
    if (!(pattern.*check)())
    {
        TraceWrite(texts.forbidden);
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return CKR_OK;
}

// A mechanism that cannot generate says so as an invalid mechanism.
constexpr CodeMapping kGenerateMapping[] = {{CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID}};

CK_RV GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR key)
{
    if (!mechanism || !key)
        return CKR_ARGUMENTS_BAD;
    // A refused call hands back no handle, never an older key's.
    *key = 0;
    TraceAttributeTemplate(attributes, count, TraceClass::Unknown);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CK_RV rv = StartEngine(*session.Get(), mechanism, CEngine::kGenerate, 0, true);
    if (rv != CKR_OK)
        return MapCode(rv, kGenerateMapping);
    // This call looks at its template only once the engine runs.
    CAttributes pattern;
    rv = TakeTemplate(pattern, attributes, count, kGenerateTexts, &CAttributes::CheckGenerateTemplate);
    if (rv != CKR_OK)
    {
        session->ClearEngine(true);
        return rv;
    }
    rv = RunKeyEngine(*session.Get(), [&](CEngine& engine) { return engine.GenerateKey(pattern, key); });
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to generate key");
    return MapCode(rv, kGenerateMapping);
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicAttributes,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateAttributes, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    if (!mechanism || !publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    // A refused call hands back no handles, never an older pair's.
    *publicKey = 0;
    *privateKey = 0;
    TraceAttributeTemplate(publicAttributes, publicCount, TraceClass::Unknown);
    TraceAttributeTemplate(privateAttributes, privateCount, TraceClass::Unknown);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CAttributes publicPattern;
    CAttributes privatePattern;
    CK_RV rv = TakeTemplate(publicPattern, publicAttributes, publicCount, kPublicTexts,
                            &CAttributes::CheckGenerateTemplate);
    if (rv == CKR_OK)
        rv = TakeTemplate(privatePattern, privateAttributes, privateCount, kPrivateTexts,
                          &CAttributes::CheckGenerateTemplate);
    if (rv != CKR_OK)
        return rv;
    rv = StartEngine(*session.Get(), mechanism, CEngine::kGenerate, 0, true);
    if (rv != CKR_OK)
        return MapCode(rv, kGenerateMapping);
    rv = RunKeyEngine(*session.Get(),
                      [&](CEngine& engine) {
                          return engine.GenerateKeyPair(publicPattern, privatePattern, publicKey, privateKey);
                      });
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to generate key pair");
    return MapCode(rv, kGenerateMapping);
}

// The codes of a refused wrapping key name the wrapping key.
constexpr CodeMapping kWrapInitMapping[] = {{CKR_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_HANDLE_INVALID},
                                            {CKR_KEY_TYPE_INCONSISTENT, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
                                            {CKR_KEY_SIZE_RANGE, CKR_WRAPPING_KEY_SIZE_RANGE}};

CK_RV WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
              CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLength)
{
    if (!mechanism || !wrappedLength)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    OutputArgument output(wrapped, wrappedLength);
    if (output.Prepare() != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = StartEngine(*session.Get(), mechanism, CEngine::kWrap, wrappingKey, true);
    if (rv != CKR_OK)
        return MapCode(rv, kWrapInitMapping);
    return output.Deliver(
        RunKeyEngine(*session.Get(), [&](CEngine& engine) { return engine.WrapKey(key, output.Buffer()); }),
        "Pkcs11 - Failed to wrap key");
}

constexpr CodeMapping kUnwrapInitMapping[] = {
    {CKR_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_HANDLE_INVALID},
    {CKR_KEY_TYPE_INCONSISTENT, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {CKR_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_SIZE_RANGE}};
// Wrapped keys that do not decrypt are reported as wrapped keys.
constexpr CodeMapping kUnwrapMapping[] = {{CKR_ENCRYPTED_DATA_INVALID, CKR_WRAPPED_KEY_INVALID},
                                          {CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_WRAPPED_KEY_LEN_RANGE}};

CK_RV UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                CK_OBJECT_HANDLE_PTR key)
{
    if (!mechanism || !key || (!wrapped && wrappedLength))
        return CKR_ARGUMENTS_BAD;
    *key = 0;
    TraceAttributeTemplate(attributes, count, TraceClass::Unknown);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CAttributes pattern;
    CK_RV rv = TakeTemplate(pattern, attributes, count, kKeyTexts, &CAttributes::CheckUnwrapTemplate);
    if (rv != CKR_OK)
        return rv;
    CBuffer input;
    if (CopyInput(input, wrapped, wrappedLength, false) != CKR_OK)
        return CKR_HOST_MEMORY;
    rv = StartEngine(*session.Get(), mechanism, CEngine::kUnwrap, unwrappingKey, true);
    if (rv != CKR_OK)
        return MapCode(rv, kUnwrapInitMapping);
    rv = RunKeyEngine(*session.Get(), [&](CEngine& engine) { return engine.UnwrapKey(input, pattern, key); });
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to unwrap key");
    return MapCode(rv, kUnwrapMapping);
}

// A base key that may not derive is a key of the wrong kind.
constexpr CodeMapping kDeriveInitMapping[] = {{CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_TYPE_INCONSISTENT}};

CK_RV DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key)
{
    if (!mechanism || !key)
        return CKR_ARGUMENTS_BAD;
    // A refused call hands back no handle, never an older key's.
    *key = 0;
    TraceAttributeTemplate(attributes, count, TraceClass::Unknown);
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CAttributes pattern;
    CK_RV rv = TakeTemplate(pattern, attributes, count, kKeyTexts, &CAttributes::CheckDeriveTemplate);
    if (rv != CKR_OK)
        return rv;
    rv = StartEngine(*session.Get(), mechanism, CEngine::kDerive, baseKey, true);
    if (rv != CKR_OK)
        return MapCode(rv, kDeriveInitMapping);
    rv = RunKeyEngine(*session.Get(), [&](CEngine& engine) { return engine.DeriveKey(pattern, key); });
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to derive key");
    return rv;
}

// ---- Random numbers ------------------------------------------------------------------------

CK_RV SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG length)
{
    if (!seed && length)
        return CKR_ARGUMENTS_BAD;
    CBuffer seedBuffer;
    if (CopyInput(seedBuffer, seed, length, false) != CKR_OK)
        return CKR_HOST_MEMORY;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    CK_RV rv;
    {
        CriticalHold hold(session->SessionLock());
        CToken* token = session->PresentToken();
        if (!token)
            rv = CKR_SESSION_CLOSED;
        else if ((rv = token->SeedRandom(seedBuffer)) != CKR_OK)
            TraceWrite("Session - Failed to seed random on token");
    }
    if (rv != CKR_OK)
        TraceWrite("Pkcs11 - Failed to seed random generator");
    return rv;
}

// The token's random bytes; whatever keeps the token from giving exactly
// the bytes asked for, the module's own generator fills the buffer instead.
CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length)
{
    if (Pkcs11Settings().randomDisabled)
    {
        TraceWrite("Pkcs11 - Random functionality disabled");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (!out && length)
        return CKR_ARGUMENTS_BAD;
    Pkcs11SessionHold session(handle);
    if (!session.Get())
        return session.Result();
    if (length == 0)
        return CKR_OK;
    CBuffer bytes;
    if (bytes.Reserve(length) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (session->GenerateRandom(bytes) == CKR_OK && bytes.length == length)
    {
        std::memcpy(out, bytes.data, length);
        return CKR_OK;
    }
    // Only a generator that gives no bytes at all fails here: incomplete
    // output is never reported as random data.
    return RandomGenerate(out, static_cast<int64_t>(length));
}

// ---- Frames of the exports -----------------------------------------------------------------

// The exports that hand their arguments straight to one of the calls above
// run it in the export frame under their name and row.
CK_RV InitExport(const char* name, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                 uint32_t operation)
{
    return Pkcs11Frame(name, Pkcs11Row::OperationInit, kFrameDefault,
                       [&] { return InitOperation(handle, mechanism, key, operation); });
}

CK_RV InOutExport(const char* name, Pkcs11Row row, CK_SESSION_HANDLE handle, const CK_BYTE* data,
                  CK_ULONG length, bool zerosForQuery, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                  CK_RV (CEngine::*slot)(const CBuffer&, CBuffer&), const char* failure)
{
    return Pkcs11Frame(
        name, row, kFrameDefault,
        [&] { return EngineInOut(handle, data, length, zerosForQuery, out, outLength, slot, failure); });
}

CK_RV OutExport(const char* name, Pkcs11Row row, CK_SESSION_HANDLE handle, CK_BYTE_PTR out,
                CK_ULONG_PTR outLength, CK_RV (CEngine::*slot)(CBuffer&), const char* failure)
{
    return Pkcs11Frame(name, row, kFrameDefault,
                       [&] { return EngineOut(handle, out, outLength, slot, failure); });
}

CK_RV InExport(const char* name, Pkcs11Row row, CK_SESSION_HANDLE handle, const CK_BYTE* data,
               CK_ULONG length, CK_RV (CEngine::*slot)(const CBuffer&), bool end, const char* failure)
{
    return Pkcs11Frame(name, row, kFrameDefault,
                       [&] { return EngineIn(handle, data, length, slot, end, failure); });
}

} // namespace

// ---- Exports ---------------------------------------------------------------------------------

extern "C" UVN_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey)
{
    return InitExport("C_EncryptInit", hSession, pMechanism, hKey, CEngine::kEncrypt);
}

extern "C" UVN_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                      CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return InOutExport("C_Encrypt", Pkcs11Row::Encrypt, hSession, pData, ulDataLen, true, pEncryptedData,
                       pulEncryptedDataLen, &CEngine::Encrypt, "Pkcs11 - Failed to Encrypt");
}

extern "C" UVN_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return InOutExport("C_EncryptUpdate", Pkcs11Row::EncryptUpdate, hSession, pPart, ulPartLen, true,
                       pEncryptedPart, pulEncryptedPartLen, &CEngine::EncryptUpdate,
                       "Pkcs11 - Failed to encrypt");
}

extern "C" UVN_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                           CK_ULONG_PTR pulLastEncryptedPartLen)
{
    // The data of an unpadded block cipher that ends inside a block has a
    // length the mechanism cannot take: PKCS#11's code for it at the final
    // call (the engine answers CKR_DATA_INVALID, which C_Encrypt may pass).
    return Pkcs11Frame("C_EncryptFinal", Pkcs11Row::EncryptFinal, kFrameDefault,
                       [&]
                       {
                           const CK_RV rv =
                               EngineOut(hSession, pLastEncryptedPart, pulLastEncryptedPartLen,
                                         &CEngine::EncryptFinal, "Pkcs11 - Failed to finalize encryption");
                           return rv == CKR_DATA_INVALID ? CKR_DATA_LEN_RANGE : rv;
                       });
}

extern "C" UVN_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey)
{
    return InitExport("C_DecryptInit", hSession, pMechanism, hKey, CEngine::kDecrypt);
}

extern "C" UVN_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                      CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return InOutExport("C_Decrypt", Pkcs11Row::Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, false,
                       pData, pulDataLen, &CEngine::Decrypt, "Pkcs11 - Failed to decrypt");
}

extern "C" UVN_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                            CK_ULONG_PTR pulPartLen)
{
    return InOutExport("C_DecryptUpdate", Pkcs11Row::DecryptUpdate, hSession, pEncryptedPart,
                       ulEncryptedPartLen, false, pPart, pulPartLen, &CEngine::DecryptUpdate,
                       "Pkcs11 - Failed to decrypt");
}

extern "C" UVN_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                           CK_ULONG_PTR pulLastPartLen)
{
    return OutExport("C_DecryptFinal", Pkcs11Row::Decrypt, hSession, pLastPart, pulLastPartLen,
                     &CEngine::DecryptFinal, "Pkcs11 - Failed to finalize decrypt");
}

extern "C" UVN_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return Pkcs11Frame("C_DigestInit", Pkcs11Row::DigestInit, kFrameDefault,
                       [&] { return DigestInit(hSession, pMechanism); });
}

extern "C" UVN_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                     CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return InOutExport("C_Digest", Pkcs11Row::Digest, hSession, pData, ulDataLen, false, pDigest,
                       pulDigestLen, &CEngine::Digest, "Pkcs11 - Failed to digest");
}

extern "C" UVN_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return InExport("C_DigestUpdate", Pkcs11Row::DigestUpdate, hSession, pPart, ulPartLen,
                    &CEngine::DigestUpdate, true, "Pkcs11 - Failed to digest");
}

extern "C" UVN_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return Pkcs11Frame("C_DigestKey", Pkcs11Row::DigestKey, kFrameDefault,
                       [&] { return DigestKey(hSession, hKey); });
}

extern "C" UVN_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                          CK_ULONG_PTR pulDigestLen)
{
    return OutExport("C_DigestFinal", Pkcs11Row::Digest, hSession, pDigest, pulDigestLen,
                     &CEngine::DigestFinal, "Pkcs11 - Failed to finalize digest");
}

extern "C" UVN_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hKey)
{
    return InitExport("C_SignInit", hSession, pMechanism, hKey, CEngine::kSign);
}

extern "C" UVN_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                   CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return Pkcs11Frame("C_Sign", Pkcs11Row::Sign, kFrameDefault,
                       [&] { return Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

extern "C" UVN_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return InExport("C_SignUpdate", Pkcs11Row::SignUpdate, hSession, pPart, ulPartLen, &CEngine::SignUpdate,
                    false, "Pkcs11 - Failed to sign update");
}

extern "C" UVN_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                        CK_ULONG_PTR pulSignatureLen)
{
    return Pkcs11Frame("C_SignFinal", Pkcs11Row::SignFinal, kFrameDefault,
                       [&] { return SignFinal(hSession, pSignature, pulSignatureLen); });
}

extern "C" UVN_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                              CK_OBJECT_HANDLE hKey)
{
    return InitExport("C_SignRecoverInit", hSession, pMechanism, hKey, CEngine::kSignRecover);
}

extern "C" UVN_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                          CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return Pkcs11Frame("C_SignRecover", Pkcs11Row::SignFinal, kFrameDefault,
                       [&] {
                           return SessionSign(hSession, pData, ulDataLen, pSignature, pulSignatureLen,
                                              &Session::SignRecover);
                       });
}

extern "C" UVN_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey)
{
    return InitExport("C_VerifyInit", hSession, pMechanism, hKey, CEngine::kVerify);
}

extern "C" UVN_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                     CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return Pkcs11Frame("C_Verify", Pkcs11Row::Verify, kFrameDefault,
                       [&] { return Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

extern "C" UVN_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return InExport("C_VerifyUpdate", Pkcs11Row::SignUpdate, hSession, pPart, ulPartLen,
                    &CEngine::VerifyUpdate, false, "Pkcs11 - Failed to verify");
}

extern "C" UVN_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                          CK_ULONG ulSignatureLen)
{
    return InExport("C_VerifyFinal", Pkcs11Row::Verify, hSession, pSignature, ulSignatureLen,
                    &CEngine::VerifyFinal, true, "Pkcs11 - Failed to verify");
}

extern "C" UVN_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                                CK_OBJECT_HANDLE hKey)
{
    return InitExport("C_VerifyRecoverInit", hSession, pMechanism, hKey, CEngine::kVerifyRecover);
}

extern "C" UVN_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                            CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                            CK_ULONG_PTR pulDataLen)
{
    return InOutExport("C_VerifyRecover", Pkcs11Row::VerifyRecover, hSession, pSignature, ulSignatureLen,
                       false, pData, pulDataLen, &CEngine::VerifyRecover, "Pkcs11 - Failed to verify");
}

extern "C" UVN_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                          CK_OBJECT_HANDLE_PTR phKey)
{
    return Pkcs11Frame("C_GenerateKey", Pkcs11Row::GenerateKey, kFrameDefault,
                       [&] { return GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

extern "C" UVN_EXPORT CK_RV C_GenerateKeyPair(
    CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
    CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
    CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return Pkcs11Frame("C_GenerateKeyPair", Pkcs11Row::GenerateKeyPair, kFrameDefault,
                       [&]
                       {
                           return GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                                  ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                                  ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
                       });
}

extern "C" UVN_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                                      CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return Pkcs11Frame(
        "C_WrapKey", Pkcs11Row::WrapKey, kFrameDefault,
        [&] { return WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen); });
}

extern "C" UVN_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                        CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                        CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Pkcs11Frame("C_UnwrapKey", Pkcs11Row::UnwrapKey, kFrameDefault,
                       [&]
                       {
                           return UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey,
                                            ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
                       });
}

extern "C" UVN_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                        CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Pkcs11Frame(
        "C_DeriveKey", Pkcs11Row::DeriveKey, kFrameDefault,
        [&] { return DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey); });
}

extern "C" UVN_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return Pkcs11Frame("C_SeedRandom", Pkcs11Row::SeedRandom, kFrameDefault,
                       [&] { return SeedRandom(hSession, pSeed, ulSeedLen); });
}

extern "C" UVN_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                             CK_ULONG ulRandomLen)
{
    return Pkcs11Frame("C_GenerateRandom", Pkcs11Row::GenerateRandom, kFrameDefault,
                       [&] { return GenerateRandom(hSession, RandomData, ulRandomLen); });
}

// ---- Calls without a filter ----------------------------------------------------------------

namespace
{

template <CK_RV Answer> CK_RV Unsupported(const char* name)
{
    return Pkcs11Frame(name, Pkcs11Row::Count, kFrameNoFilter, [] { return Answer; });
}

} // namespace

extern "C" UVN_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                  CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_DigestEncryptUpdate");
}

extern "C" UVN_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                  CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_DecryptDigestUpdate");
}

extern "C" UVN_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_SignEncryptUpdate");
}

extern "C" UVN_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                  CK_ULONG_PTR)
{
    return Unsupported<CKR_FUNCTION_NOT_SUPPORTED>("C_DecryptVerifyUpdate");
}

extern "C" UVN_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return Unsupported<CKR_FUNCTION_NOT_PARALLEL>("C_GetFunctionStatus");
}

extern "C" UVN_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return Unsupported<CKR_FUNCTION_NOT_PARALLEL>("C_CancelFunction");
}
