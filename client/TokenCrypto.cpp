// Long data in pieces, encryption with token keys and with the caller's key
// bytes, digests, HMACs and RSA verification through the PKCS#11 client.
#include "client/TokenCrypto.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "der/asn1/CDerKeyPair.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstring>

namespace
{

using SinglePart = CK_RV (CWrapperPkcs11::*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                             CK_ULONG_PTR);
using EndPart = CK_RV (CWrapperPkcs11::*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);

// The pieces of a multi-part operation.  PKCS#11 does not let a single-part
// call end a multi-part operation, and the last piece of a padding cipher
// may give a block more than it takes, so the end is the Final call with
// all the room that is left.
CK_RV Chunked(SinglePart single, SinglePart update, EndPart end, CK_SESSION_HANDLE session, bool final,
              const uint8_t* input, CK_ULONG inputLength, uint8_t* output, CK_ULONG* outputLength)
{
    // Null input is accepted only with a zero length, which is how a caller can ask for the end of
    // an operation without adding data.
    if (!outputLength || (!input && inputLength))
        return CKR_ARGUMENTS_BAD;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // The capacity has to be read before the next line zeroes *outputLength. From there on an
    // error return reports zero bytes, unless the single-part branch stores a length.
    const CK_ULONG capacity = output ? *outputLength : 0;
    *outputLength = 0;
    CK_BYTE_PTR in = const_cast<uint8_t*>(input);
    // The limit is inclusive: with final set, 65536 bytes still go out in one call, while 65537
    // become updates of 65536 and 1 followed by the end call.
    if (final && inputLength <= kHelperPkcs11PieceSize)
    {
        CK_ULONG room = capacity;
        const CK_RV rv = (p11.*single)(session, in, inputLength, output, &room);
        // With CKR_BUFFER_TOO_SMALL, PKCS#11 returns the length it needs and keeps the operation
        // active, so that length is passed on and the caller can repeat the call with more room.
        // After other errors *outputLength stays 0.
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            *outputLength = room;
        return rv;
    }
    CK_ULONG produced = 0;
    // Walks the input in steps of at most 65536 bytes: 150000 bytes give pieces of 65536, 65536
    // and 18928. Empty input skips the loop and goes straight to the end call when final is set.
    for (CK_ULONG offset = 0; offset < inputLength;)
    {
        const CK_ULONG piece = std::min(kHelperPkcs11PieceSize, inputLength - offset);
        // Each call is offered only what earlier pieces left over. The token may return fewer or
        // more bytes than the piece holds, since a block cipher keeps incomplete blocks back, so
        // the output position follows produced and not offset.
        CK_ULONG room = output ? capacity - produced : 0;
        const CK_RV rv =
            (p11.*update)(session, in + offset, piece, output ? output + produced : nullptr, &room);
        // A failure part way leaves the bytes of earlier pieces in output but *outputLength at 0,
        // so the caller must not use the buffer.
        if (rv != CKR_OK)
            return rv;
        produced += room;
        offset += piece;
    }
    // Without final the operation stays active in the session, and bytes the cipher still holds
    // back come out of a later call.
    if (final)
    {
        CK_ULONG room = output ? capacity - produced : 0;
        const CK_RV rv = (p11.*end)(session, output ? output + produced : nullptr, &room);
        if (rv != CKR_OK)
            return rv;
        produced += room;
    }
    *outputLength = produced;
    return CKR_OK;
}

// The one object of the session that matches, or 19 when the search does
// not find exactly one.
CK_RV FindOne(CHelperSession& session, CK_ATTRIBUTE* match, CK_ULONG count, CK_OBJECT_HANDLE* found)
{
    // Room for two handles is enough to tell a single match from several; asking for one would
    // make a duplicate look like a unique key.
    CK_OBJECT_HANDLE objects[2] = {};
    if (session.FindObjects(match, count, objects, 2) != 1)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *found = objects[0];
    return CKR_OK;
}

// A temporary key, destroyed with the object.
class TemporaryKey
{
public:
    // Keeps only the raw session handle, so the session must outlive this object. Functions that
    // open their own session declare it first, and reverse destruction order then destroys the key
    // before the session goes away.
    explicit TemporaryKey(CK_SESSION_HANDLE session) : m_session(session) {}
    ~TemporaryKey()
    {
        // When creation failed, the handle is still CK_INVALID_HANDLE and there is nothing to
        // destroy. The result of the destroy call is dropped because a destructor has no way to
        // report it.
        if (m_handle != CK_INVALID_HANDLE)
            WrapperPkcs11().C_DestroyObject(m_session, m_handle);
    }
    // A copy would hold the same handle and destroy the object a second time.
    TemporaryKey(const TemporaryKey&) = delete;
    TemporaryKey& operator=(const TemporaryKey&) = delete;
    // Meant to be filled once by a create, unwrap or derive call. A second fill would overwrite
    // the first handle, and that object would no longer be destroyed here.
    CK_OBJECT_HANDLE* Out() { return &m_handle; }
    CK_OBJECT_HANDLE Handle() const { return m_handle; }

private:
    CK_SESSION_HANDLE m_session;
    CK_OBJECT_HANDLE m_handle = CK_INVALID_HANDLE;
};

// Single-part encryption or decryption of data into result (capacity
// length + 16).
CK_RV Crypt(bool encrypt, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
            const uint8_t* data, CK_ULONG length, std::vector<uint8_t>* result)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // Padding can add up to one 16-byte block: 32 bytes under AES-CBC with PKCS padding become 48,
    // which is exactly this room. Decryption gives no more than it takes, so the same size serves
    // both directions.
    result->resize(length + 16);
    CK_ULONG produced = result->size();
    CK_BYTE_PTR in = const_cast<uint8_t*>(data);
    CK_RV rv =
        encrypt ? p11.C_EncryptInit(session, mechanism, key) : p11.C_DecryptInit(session, mechanism, key);
    if (rv == CKR_OK)
        rv = encrypt ? p11.C_Encrypt(session, in, length, result->data(), &produced)
                     : p11.C_Decrypt(session, in, length, result->data(), &produced);
    // On this path result still has its full working size of length + 16, so both callers clear it
    // before they return the error.
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to %s", encrypt ? "encrypt" : "decrypt");
        return rv;
    }
    // Cuts the working buffer to what the token wrote; after removing padding, a decryption can
    // end up well below the input length.
    result->resize(produced);
    return CKR_OK;
}

// Signature OIDs the verifier takes: the RSA PKCS#1 v1.5 forms, and
// RSASSA-PSS, which runs as the PSS mechanism with the hash of its
// parameters so that the token hashes the data as for the others.
bool VerifyMechanism(const char* oid, const uint8_t* pssParameters, CK_ULONG pssLength,
                     HelperPkcs11Mechanism* mechanism)
{
    const CK_MECHANISM_TYPE type = HelperPkcs11MechanismFromOid(oid);
    // The listed PKCS#1 v1.5 types already combine hash and signature and need no parameters, so
    // they are set as they are. Only PSS goes on to the parameter handling below.
    switch (type)
    {
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
        mechanism->Set(type);
        return true;
    case CKM_RSA_PKCS_PSS:
        break;
    default:
        return false;
    }
    // PSS cannot run without its parameters, so absent ones are refused instead of being replaced
    // by defaults. The size test also guards the memcpy below, which reads a whole
    // CK_RSA_PKCS_PSS_PARAMS.
    if (!pssParameters || pssLength == 0 || !HelperPkcs11PssMechanism(pssParameters, pssLength, mechanism) ||
        mechanism->Mechanism().ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return false;
    // A local copy is taken because Set, further down, rewrites the mechanism these parameters
    // come from.
    CK_RSA_PKCS_PSS_PARAMS parameters;
    std::memcpy(&parameters, mechanism->Mechanism().pParameter, sizeof parameters);
    static constexpr struct
    {
        CK_MECHANISM_TYPE hash;
        CK_MECHANISM_TYPE combined;
    } kCombined[] = {
        {CKM_SHA_1, 0x0E}, {CKM_SHA224, 0x47}, {CKM_SHA256, 0x43}, {CKM_SHA384, 0x44}, {CKM_SHA512, 0x45}};
    // Swaps plain PSS, which expects a finished hash, for the type that hashes the data itself: a
    // hashAlg of CKM_SHA256 selects 0x43. Salt length and mask function travel along unchanged in
    // the copied parameters.
    for (const auto& row : kCombined)
        if (row.hash == parameters.hashAlg)
        {
            mechanism->Set(row.combined, &parameters, sizeof parameters);
            return true;
        }
    // A PSS hash without a row is refused, and HelperPkcs11VerifySignature turns that into
    // CKR_FUNCTION_FAILED.
    return false;
}

// The mechanism, key type and key length of a content cipher for a token
// slot; CKR_TOKEN_NOT_PRESENT without a slot.
CK_RV ContentMechanism(CK_SLOT_ID slot, const char* contentOid, HelperPkcs11Mechanism* mechanism,
                       CK_KEY_TYPE* keyType, CK_ULONG* keyLength)
{
    // Slot 0 stands for "no slot", so HelperPkcs11SymmetricCrypt can hand over the result of its
    // slot search without testing it first.
    if (slot == 0)
    {
        TraceWrite("HelperPkcs11 - Failed to get session info");
        return CKR_TOKEN_NOT_PRESENT;
    }
    const CK_RV rv = HelperPkcs11ContentCipherOid(contentOid, mechanism, keyType, keyLength);
    if (rv != CKR_OK)
        TraceWrite("HelperPkcs11 - Failed to get mechanism info");
    return rv;
}

} // namespace

// The session must already have an encryption started with C_EncryptInit, since Chunked makes no
// Init call. The three member pointers are all that sets this apart from the decrypting twin, and
// they must belong to the same direction.
CK_RV HelperPkcs11EncryptChunked(CK_SESSION_HANDLE session, bool final, const uint8_t* input,
                                 CK_ULONG inputLength, uint8_t* output, CK_ULONG* outputLength)
{
    return Chunked(&CWrapperPkcs11::C_Encrypt, &CWrapperPkcs11::C_EncryptUpdate,
                   &CWrapperPkcs11::C_EncryptFinal, session, final, input, inputLength, output, outputLength);
}

CK_RV HelperPkcs11DecryptChunked(CK_SESSION_HANDLE session, bool final, const uint8_t* input,
                                 CK_ULONG inputLength, uint8_t* output, CK_ULONG* outputLength)
{
    return Chunked(&CWrapperPkcs11::C_Decrypt, &CWrapperPkcs11::C_DecryptUpdate,
                   &CWrapperPkcs11::C_DecryptFinal, session, final, input, inputLength, output, outputLength);
}

CK_RV HelperPkcs11CreateSymmetricKey(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, const uint8_t* key,
                                     CK_ULONG keyLength, CK_OBJECT_HANDLE* handle)
{
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // The attributes point at locals and at the caller's key bytes, which only need to live until
    // C_CreateObject returns. The count passed below must match the number of rows.
    CK_ATTRIBUTE key_template[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},  {CKA_TOKEN, &no, sizeof no},
        {CKA_KEY_TYPE, &keyType, sizeof keyType}, {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},          {CKA_VALUE, const_cast<uint8_t*>(key), keyLength}};
    return WrapperPkcs11().C_CreateObject(session, key_template, 6, handle);
}

namespace
{

// A temporary generic secret; one that is to be wrapped says it may leave
// the token, since modules choose that default themselves.
CK_RV CreateGenericSecret(CK_SESSION_HANDLE session, const uint8_t* bytes, CK_ULONG length, bool extractable,
                          CK_OBJECT_HANDLE* handle)
{
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // CKA_EXTRACTABLE must stay the last row: the call below leaves it out by passing a count of 4
    // instead of 5, and the module then applies its own default.
    CK_ATTRIBUTE secret[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_KEY_TYPE, &keyType, sizeof keyType},
                             {CKA_TOKEN, &no, sizeof no},
                             {CKA_VALUE, const_cast<uint8_t*>(bytes), length},
                             {CKA_EXTRACTABLE, &yes, sizeof yes}};
    return WrapperPkcs11().C_CreateObject(session, secret, extractable ? 5 : 4, handle);
}

} // namespace

CK_RV HelperPkcs11CreateGenericSecret(CK_SESSION_HANDLE session, const uint8_t* bytes, CK_ULONG length,
                                      CK_OBJECT_HANDLE* handle)
{
    // The secret is created without asking for extractability, as a key used for signing stays in
    // the token. The caller owns the handle and has to destroy it.
    return CreateGenericSecret(session, bytes, length, false, handle);
}

CK_RV HelperPkcs11EncryptWithKey(void*, CK_SLOT_ID slot, const char* contentOid, const char* label,
                                 const uint8_t* data, CK_ULONG length, std::vector<uint8_t>* result,
                                 std::vector<uint8_t>* iv)
{
    // Both outputs are emptied before anything can fail, so an early return never leaves data of a
    // previous call in them.
    result->clear();
    if (iv)
        iv->clear();
    HelperPkcs11Mechanism mechanism;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG keyLength = 0;
    CK_RV rv = ContentMechanism(slot, contentOid, &mechanism, &keyType, &keyLength);
    if (rv != CKR_OK)
        return rv;
    // Opened only after the slot and OID have been accepted, so an unknown cipher costs no
    // session.
    CHelperSession session(slot);
    if (!session.IsOpen())
    {
        TraceWrite("HelperPkcs11 - Failed to open session");
        return session.OpenResult();
    }
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    // The label is the last row so that a null label can be dropped by searching with 2 attributes
    // instead of 3. The search then covers every secret key on the token and succeeds only if
    // there is exactly one. The label goes in without its terminating zero.
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_LABEL, const_cast<char*>(label), label ? std::strlen(label) : 0}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    rv = FindOne(session, match, label ? 3 : 2, &key);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to find key");
        return rv;
    }
    rv = Crypt(true, session.Handle(), mechanism.Get(), key, data, length, result);
    if (rv != CKR_OK)
    {
        result->clear();
        return rv;
    }
    // The IV is handed out only after the encryption succeeded. The ciphertext does not contain
    // it, so a caller that passes no iv has no other way to get it from this function.
    if (iv)
        *iv = mechanism.Iv();
    return CKR_OK;
}

CK_RV HelperPkcs11SymmetricCrypt(bool encrypt, void*, const char* contentOid, const uint8_t* key,
                                 CK_ULONG keyLength, const uint8_t* iv, CK_ULONG ivLength,
                                 const uint8_t* data, CK_ULONG length, std::vector<uint8_t>* result,
                                 std::vector<uint8_t>* usedIv)
{
    result->clear();
    if (usedIv)
        usedIv->clear();
    const CK_SLOT_ID slot = HelperPkcs11FindTokenSlot(false);
    HelperPkcs11Mechanism mechanism;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG expected = 0;
    CK_RV rv = ContentMechanism(slot, contentOid, &mechanism, &keyType, &expected);
    if (rv != CKR_OK)
        return rv;
    // The cipher fixes the key length, so keys are neither padded nor cut: 16 bytes for a cipher
    // that expects 32 are refused before a session is opened.
    if (keyLength != expected || !key)
    {
        TraceWrite("HelperPkcs11 - Bad key data, expected %u bytes", expected);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Must be read before SetIv. At this point the IV in the mechanism is the one ContentMechanism
    // put there, and an empty one means that the cipher takes none.
    const bool needsIv = !mechanism.Iv().empty();
    // A caller's IV replaces the generated one, and one that SetIv does not accept ends the call
    // instead of falling back to the generated value.
    if (iv && !mechanism.SetIv(iv, ivLength))
    {
        TraceWrite("HelperPkcs11 - Bad iv parameter");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Decrypting under a random IV would give garbage: the caller must say.
    if (!iv && needsIv && !encrypt)
    {
        TraceWrite("HelperPkcs11 - Bad iv parameter");
        return CKR_FUNCTION_FAILED;
    }
    CHelperSession session(slot);
    if (!session.IsOpen())
    {
        TraceWrite("HelperPkcs11 - Failed to open session");
        return session.OpenResult();
    }
    // Declared after session so that the key is destroyed while the session is still open, on the
    // error returns below as well.
    TemporaryKey sessionKey(session.Handle());
    rv = HelperPkcs11CreateSymmetricKey(session.Handle(), keyType, key, keyLength, sessionKey.Out());
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to create key");
        return rv;
    }
    rv = Crypt(encrypt, session.Handle(), mechanism.Get(), sessionKey.Handle(), data, length, result);
    if (rv != CKR_OK)
    {
        result->clear();
        return rv;
    }
    // Reports the IV that was really used, either the caller's or the generated one; when
    // encrypting without an IV the caller needs it to decrypt later.
    if (usedIv)
        *usedIv = mechanism.Iv();
    return CKR_OK;
}

CK_RV HelperPkcs11SignData(CK_SLOT_ID slot, const char* algorithmOid, const uint8_t* data, CK_ULONG length,
                           const uint8_t* key, CK_ULONG keyLength, std::vector<uint8_t>* result)
{
    result->clear();
    if (slot == 0)
        slot = HelperPkcs11FindTokenSlot(false);
    if (slot == 0)
    {
        TraceWrite("HelperPkcs11 - Failed to get session info");
        return CKR_TOKEN_NOT_PRESENT;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // The same OID lookup serves digests and HMACs, and a result of 0 means the OID is unknown.
    // The mechanism carries no parameters in either case.
    CK_MECHANISM mechanism = {HelperPkcs11MechanismFromOid(algorithmOid), nullptr, 0};
    if (mechanism.mechanism == 0)
    {
        TraceWrite("HelperPkcs11 - Unknown algorithm %s", algorithmOid ? algorithmOid : "");
        return CKR_FUNCTION_FAILED;
    }
    // The token's own flags for the mechanism decide below between signing and digesting, so this
    // query must succeed before either can start.
    CK_MECHANISM_INFO info{};
    CK_RV rv = p11.C_GetMechanismInfo(slot, mechanism.mechanism, &info);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Unsupported algorithm %s", algorithmOid);
        return rv;
    }
    CHelperSession session(slot);
    if (!session.IsOpen())
    {
        TraceWrite("HelperPkcs11 - Failed to open session");
        return session.OpenResult();
    }
    // 64 bytes hold the longest SHA-2 result, that of SHA-512. A longer result would make the
    // token call fail, not overrun the buffer, because produced carries the capacity in.
    std::vector<uint8_t> out(64);
    CK_ULONG produced = out.size();
    CK_BYTE_PTR in = const_cast<uint8_t*>(data);
    // CKF_SIGN marks a keyed mechanism such as an HMAC. In the other branch key and keyLength are
    // ignored, so a plain digest can be asked for with a null key.
    if (info.flags & CKF_SIGN)
    {
        // The inner scope destroys the secret as soon as signing is over, before the result is
        // handed out and the session closed. Each step runs only if the one before it succeeded.
        TemporaryKey secret(session.Handle());
        rv = HelperPkcs11CreateGenericSecret(session.Handle(), key, keyLength, secret.Out());
        if (rv == CKR_OK)
            rv = p11.C_SignInit(session.Handle(), &mechanism, secret.Handle());
        if (rv == CKR_OK)
            rv = p11.C_Sign(session.Handle(), in, length, out.data(), &produced);
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to create digest signature");
            return rv;
        }
    }
    else
    {
        rv = p11.C_DigestInit(session.Handle(), &mechanism);
        if (rv == CKR_OK)
            rv = p11.C_Digest(session.Handle(), in, length, out.data(), &produced);
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to digest data");
            return rv;
        }
    }
    // Trims the buffer to the real size, so a SHA-256 result leaves 32 of the 64 bytes.
    out.resize(produced);
    *result = std::move(out);
    return CKR_OK;
}

CK_RV HelperPkcs11VerifySignature(const char* signatureOid, const uint8_t* pssParameters, CK_ULONG pssLength,
                                  const uint8_t* publicKey, CK_ULONG publicKeyLength, const uint8_t* data,
                                  CK_ULONG length, const uint8_t* signature, CK_ULONG signatureLength)
{
    HelperPkcs11Mechanism mechanism;
    // Algorithm, parameters and key are all checked before the slot search and the session, so bad
    // input gives CKR_FUNCTION_FAILED even when no token is present.
    if (!VerifyMechanism(signatureOid, pssParameters, pssLength, &mechanism))
        return CKR_FUNCTION_FAILED;
    CDerKeyPair pair;
    uint64_t keyType = 0;
    // The order matters: the key type can only be asked of a key that decoded. Keys other than RSA
    // stop here, since the template below describes nothing else.
    if (!publicKey || pair.Decode(publicKey, publicKeyLength) != kDerOk ||
        pair.GetKeyType(&keyType) != kDerOk || keyType != CKK_RSA)
        return CKR_FUNCTION_FAILED;
    // Both are references into pair, which therefore has to live until C_CreateObject has read the
    // modulus and the exponent.
    const DerValue& modulus = pair.component[CDerKeyPair::kMagnitude + 0];
    const DerValue& exponent = pair.component[CDerKeyPair::kMagnitude + 1];
    if (modulus.Empty() || exponent.Empty())
        return CKR_FUNCTION_FAILED;
    const CK_SLOT_ID slot = HelperPkcs11FindTokenSlot(false);
    if (slot == 0)
        return CKR_TOKEN_NOT_PRESENT;
    CHelperSession session(slot);
    if (!session.IsOpen())
        return session.OpenResult();
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // CKA_PRIVATE false makes this a public object, which PKCS#11 allows to be created without a
    // login; CKA_TOKEN false keeps it from being stored on the token.
    CK_ATTRIBUTE verifier[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                               {CKA_KEY_TYPE, &rsa, sizeof rsa},
                               {CKA_TOKEN, &no, sizeof no},
                               {CKA_PRIVATE, &no, sizeof no},
                               {CKA_VERIFY, &yes, sizeof yes},
                               {CKA_MODULUS, const_cast<uint8_t*>(modulus.data), modulus.length},
                               {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(exponent.data), exponent.length}};
    CWrapperPkcs11& p11 = WrapperPkcs11();
    TemporaryKey key(session.Handle());
    CK_RV rv = p11.C_CreateObject(session.Handle(), verifier, 7, key.Out());
    // The steps share one rv, so the first failure skips the rest and is what the caller gets. A
    // wrong signature therefore shows up as the code of C_Verify, distinct from the earlier
    // CKR_FUNCTION_FAILED cases.
    if (rv == CKR_OK)
        rv = p11.C_VerifyInit(session.Handle(), mechanism.Get(), key.Handle());
    if (rv == CKR_OK)
        rv = p11.C_Verify(session.Handle(), const_cast<uint8_t*>(data), length,
                          const_cast<uint8_t*>(signature), signatureLength);
    return rv;
}

bool HelperPkcs11TokenHasMechanism(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_INFO info{};
    // A failed query here or below also answers false, so the caller cannot tell it from a missing
    // mechanism. HelperPkcs11DecryptData then takes its CKM_RSA_PKCS route.
    if (p11.C_GetSessionInfo(session, &info) != CKR_OK)
        return false;
    CK_ULONG count = 0;
    // The usual two calls of PKCS#11: a null list asks for the count, and the second call fills a
    // list of that size. An empty list needs no second call.
    if (p11.C_GetMechanismList(info.slotID, nullptr, &count) != CKR_OK)
        return false;
    std::vector<CK_MECHANISM_TYPE> list(count);
    if (count && p11.C_GetMechanismList(info.slotID, list.data(), &count) != CKR_OK)
        return false;
    // The second call may report fewer entries than the first. Dropping the rest matters because
    // unfilled entries are 0, which would otherwise match a search for mechanism 0.
    list.resize(std::min<size_t>(count, list.size()));
    return std::find(list.begin(), list.end(), mechanism) != list.end();
}

CK_RV HelperPkcs11UnwrapKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE unwrappingKey,
                            CK_MECHANISM* mechanism, const uint8_t* wrapped, CK_ULONG wrappedLength,
                            CK_KEY_TYPE keyType, CK_OBJECT_HANDLE* handle)
{
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // No CKA_VALUE_LEN is given, so the length of the new key comes from the unwrapped data or the
    // key type. CKA_UNWRAP lets the content key unwrap further keys as well as decrypt.
    CK_ATTRIBUTE content[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                              {CKA_KEY_TYPE, &keyType, sizeof keyType},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_DECRYPT, &yes, sizeof yes},
                              {CKA_UNWRAP, &yes, sizeof yes}};
    const CK_RV rv = WrapperPkcs11().C_UnwrapKey(
        session, mechanism, unwrappingKey, const_cast<uint8_t*>(wrapped), wrappedLength, content, 5, handle);
    if (rv != CKR_OK)
        TraceWrite("HelperPkcs11 - Failed to unwrap key");
    return rv;
}

CK_RV HelperPkcs11EncryptData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                              uint8_t* data, CK_ULONG length, CK_ULONG* resultLength)
{
    if (!data || !resultLength)
        return CKR_ARGUMENTS_BAD;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // Sized by the capacity the caller states, not by the input length, because the result can be
    // much longer: 32 bytes under a 2048-bit RSA key give 256.
    std::vector<uint8_t> out(*resultLength);
    CK_ULONG produced = out.size();
    // Only a refused Init leads to the wrapping branch. Once Init has succeeded, an error from
    // C_Encrypt is final and is returned.
    CK_RV rv = p11.C_EncryptInit(session, mechanism, key);
    if (rv == CKR_OK)
    {
        rv = p11.C_Encrypt(session, data, length, out.data(), &produced);
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to %s", "encrypt");
            return rv;
        }
    }
    else
    {
        // A token that does not encrypt with the key may still wrap a
        // secret whose value is the data.
        TemporaryKey secret(session);
        // Has to be extractable, because C_WrapKey refuses a key that may not leave the token.
        rv = CreateGenericSecret(session, data, length, true, secret.Out());
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to create generic secret key");
            return rv;
        }
        rv = p11.C_WrapKey(session, mechanism, key, secret.Handle(), out.data(), &produced);
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to wrap generic secret key");
            return rv;
        }
    }
    // The caller's buffer is written only here, after success, so every error return leaves the
    // plain data and *resultLength as they were.
    std::memcpy(data, out.data(), produced);
    *resultLength = produced;
    return CKR_OK;
}

namespace
{

// The raw RSA block a CKM_RSA_X_509 decryption would have given, rebuilt
// from the L-byte PKCS#1 message: 00 02, non-zero filler, 00, message.
void RebuildRawBlock(uint8_t* data, CK_ULONG messageLength, CK_ULONG modulusLength)
{
    // The message moves to the end first, since the header bytes would overwrite its start;
    // memmove is needed as the ranges can overlap. With a 32-byte message and a 256-byte modulus
    // it lands at 224 to 255, the separator at 223 and the filler at 2 to 222. The buffer must
    // hold modulusLength bytes.
    std::memmove(data + modulusLength - messageLength, data, messageLength);
    const CK_ULONG separator = modulusLength - messageLength - 1;
    data[0] = 0x00;
    data[1] = 0x02;
    // The filler is whatever the buffer already holds, not the padding the sender used. Zeros are
    // replaced because a reader takes the first zero after 00 02 as the separator, and an earlier
    // one would make the message seem to start too soon.
    for (CK_ULONG i = 2; i < separator; ++i)
        if (data[i] == 0)
            data[i] = 0x17;
    data[separator] = 0x00;
}

} // namespace

CK_RV HelperPkcs11DecryptData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                              uint8_t* data, CK_ULONG* length)
{
    if (!data || !length || !mechanism)
        return CKR_ARGUMENTS_BAD;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_ULONG modulusLength = 0;
    // A non-zero modulusLength also serves as the mark that the mechanism was switched. It takes
    // the input length as the modulus length, which holds because an RSA ciphertext is as long as
    // the modulus.
    if (mechanism->mechanism == CKM_RSA_X_509 && !HelperPkcs11TokenHasMechanism(session, CKM_RSA_X_509))
    {
        mechanism->mechanism = CKM_RSA_PKCS;
        modulusLength = *length;
    }
    // The input length is enough room, as neither decrypting nor unwrapping gives more bytes than
    // went in.
    std::vector<uint8_t> out(*length);
    CK_ULONG produced = out.size();
    CK_RV rv = p11.C_DecryptInit(session, mechanism, key);
    if (rv == CKR_OK)
    {
        rv = p11.C_Decrypt(session, data, *length, out.data(), &produced);
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to decrypt");
            return rv;
        }
    }
    else
    {
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
        CK_BBOOL no = CK_FALSE;
        CK_ULONG valueLength = *length;
        CK_BBOOL yes = CK_TRUE;
        // Its value is read back: asked for as not sensitive and
        // extractable, which modules would not choose themselves.
        std::vector<CK_ATTRIBUTE> secretTemplate = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                                    {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                                    {CKA_TOKEN, &no, sizeof no},
                                                    {CKA_SENSITIVE, &no, sizeof no},
                                                    {CKA_EXTRACTABLE, &yes, sizeof yes}};
        // Raw RSA has no padding that would tell where the value ends, so the length must be
        // stated. With the other mechanisms the token finds it from the unwrapped data.
        if (mechanism->mechanism == CKM_RSA_X_509)
            secretTemplate.push_back({CKA_VALUE_LEN, &valueLength, sizeof valueLength});
        TemporaryKey secret(session);
        rv = p11.C_UnwrapKey(session, mechanism, key, data, *length, secretTemplate.data(),
                             secretTemplate.size(), secret.Out());
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to unwrap to generic secret key");
            return rv;
        }
        // The length field carries the size of out in and the real length of the value back, which
        // becomes produced.
        CK_ATTRIBUTE value = {CKA_VALUE, out.data(), out.size()};
        rv = p11.C_GetAttributeValue(session, secret.Handle(), &value, 1);
        if (rv != CKR_OK)
        {
            TraceWrite("HelperPkcs11 - Failed to get value from generic secret key");
            return rv;
        }
        produced = value.ulValueLen;
    }
    std::memcpy(data, out.data(), produced);
    *length = produced;
    // The block needs 3 bytes besides the message: 00, 02 and the separator. For a 256-byte
    // modulus up to 253 bytes fit; anything longer stays a bare message with its own length.
    // Without the switch modulusLength is 0 and the result is left alone.
    if (modulusLength && produced + 3 <= modulusLength)
    {
        RebuildRawBlock(data, produced, modulusLength);
        *length = modulusLength;
    }
    return CKR_OK;
}

namespace
{

// The derivation; a readable key is asked for as not sensitive and
// extractable, since modules that make secrets sensitive by default would
// not give its value.
CK_RV DeriveKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE derive,
                CK_MECHANISM_TYPE kdfDigest, const uint8_t* sharedData, CK_ULONG sharedLength,
                const uint8_t* publicData, CK_ULONG publicLength, CK_KEY_TYPE keyType, CK_ULONG valueLength,
                bool readable, CK_OBJECT_HANDLE* handle)
{
    static constexpr struct
    {
        CK_MECHANISM_TYPE digest;
        CK_ULONG kdf;
    } kKdfs[] = {{0, CKD_NULL},
                 {CKM_SHA_1, CKD_SHA1_KDF},
                 {CKM_SHA224, kCkdSha224Kdf},
                 {CKM_SHA256, kCkdSha256Kdf},
                 {CKM_SHA384, kCkdSha384Kdf},
                 {CKM_SHA512, kCkdSha512Kdf}};
    // 0 can mean "no row found" because CKD_NULL itself is 1. A digest of 0 therefore selects
    // derivation without a KDF, while an unlisted digest is refused.
    CK_ULONG kdf = 0;
    for (const auto& row : kKdfs)
        if (row.digest == kdfDigest)
            kdf = row.kdf;
    if (kdf == 0)
    {
        TraceWrite("HelperPkcs11 - Key derivation function invalid or missing");
        return CKR_FUNCTION_FAILED;
    }
    // A null sharedData forces its length to 0, so the token is never told to read from a null
    // pointer. The structure and both buffers must stay valid until C_DeriveKey returns.
    CK_ECDH1_DERIVE_PARAMS parameters{kdf, sharedData ? sharedLength : 0, const_cast<uint8_t*>(sharedData),
                                      publicLength, const_cast<uint8_t*>(publicData)};
    CK_MECHANISM mechanism = {derive, &parameters, sizeof parameters};
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> derived = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                         {CKA_TOKEN, &no, sizeof no},
                                         {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    // DES keys have their length implied by the type.
    if (keyType != CKK_DES && keyType != CKK_DES2 && keyType != CKK_DES3)
        derived.push_back({CKA_VALUE_LEN, &valueLength, sizeof valueLength});
    // Added only on request, so a key from HelperPkcs11DeriveKey keeps the module's defaults,
    // while HelperPkcs11DeriveSecret can read its value back.
    if (readable)
    {
        derived.push_back({CKA_SENSITIVE, &no, sizeof no});
        derived.push_back({CKA_EXTRACTABLE, &yes, sizeof yes});
    }
    const CK_RV rv =
        WrapperPkcs11().C_DeriveKey(session, &mechanism, baseKey, derived.data(), derived.size(), handle);
    if (rv != CKR_OK)
        TraceWrite("HelperPkcs11 - Failed to derive key");
    return rv;
}

} // namespace

CK_RV HelperPkcs11DeriveKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE derive,
                            CK_MECHANISM_TYPE kdfDigest, const uint8_t* sharedData, CK_ULONG sharedLength,
                            const uint8_t* publicData, CK_ULONG publicLength, CK_KEY_TYPE keyType,
                            CK_ULONG valueLength, CK_OBJECT_HANDLE* handle)
{
    // The derived key remains in the session, and the caller has to destroy it through the handle.
    return DeriveKey(session, baseKey, derive, kdfDigest, sharedData, sharedLength, publicData, publicLength,
                     keyType, valueLength, false, handle);
}

CK_RV HelperPkcs11DeriveSecret(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE baseKey, void*,
                               CK_MECHANISM_TYPE kdfDigest, const uint8_t* sharedData, CK_ULONG sharedLength,
                               const uint8_t* publicData, CK_ULONG publicLength, uint8_t* value,
                               CK_ULONG* valueLength)
{
    if (!value || !valueLength)
        return CKR_ARGUMENTS_BAD;
    // Owns the derived secret until the function returns, which covers the read below and destroys
    // the object on each path.
    TemporaryKey derived(session);
    // *valueLength is the number of bytes to derive, so the caller sets it to the wanted size and
    // value must have that much room.
    CK_RV rv = DeriveKey(session, baseKey, CKM_ECDH1_DERIVE, kdfDigest, sharedData, sharedLength, publicData,
                         publicLength, CKK_GENERIC_SECRET, *valueLength, true, derived.Out());
    if (rv != CKR_OK)
        return rv;
    // The length requested from the derivation is also the capacity for reading. *valueLength
    // changes only after the read has succeeded, so on an error it still holds the caller's
    // number.
    CK_ATTRIBUTE attribute = {CKA_VALUE, value, *valueLength};
    rv = WrapperPkcs11().C_GetAttributeValue(session, derived.Handle(), &attribute, 1);
    if (rv != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to get derived key value");
        return rv;
    }
    *valueLength = attribute.ulValueLen;
    return CKR_OK;
}
