// Signing half of the token CMS functions: the digest, the signature with a
// token key (logging in first when the key is hidden) and the signedData
// message around it.
#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateAlgorithms.h"
#include "client/CertificateLookup.h"
#include "client/LoginHelpers.h"
#include "client/Pkcs7Signed.h"
#include "client/ShowDialogParams.h"
#include "client/TokenCryptoTables.h"
#include "der/cms/CDerPkcs7.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CCertificate.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{

// The most bytes Pkcs7Digest passes to one DigestUpdate call.
constexpr uint64_t kDigestPiece = 65536;
// Bytes of the signature buffer in Pkcs7Sign: the signature of a 4096-bit RSA key is 4096 / 8 =
// 512 bytes and just fits.
constexpr CK_ULONG kSignatureRoom = 512;
// Room for the message parts that Pkcs7Sign does not measure: the signed attributes with the host
// name, the signature and the DER framing. Whoever adds attributes to the message has to keep
// their size within this spare.
constexpr uint64_t kMessageSpare = 3072;

// Closes a session handed over by a lookup helper on every path.
class SessionCloser
{
public:
    // Takes over the duty to close the session, so it is constructed only after a lookup has
    // succeeded. Copying is deleted because two owners would close the same handle twice.
    explicit SessionCloser(CK_SESSION_HANDLE session) : m_session(session) {}
    ~SessionCloser() { WrapperPkcs11().C_CloseSession(m_session); }
    SessionCloser(const SessionCloser&) = delete;
    SessionCloser& operator=(const SessionCloser&) = delete;

private:
    CK_SESSION_HANDLE m_session;
};

// The hash of a signature mechanism: the one it names, or for the bare
// CKM_RSA_PKCS_PSS the one whose length the signed digest has.
CK_MECHANISM_TYPE PssHash(CK_MECHANISM_TYPE mechanism, uint64_t dataLength)
{
    // The bare mechanism names no hash, so the data has to be a finished digest: 32 bytes, for
    // example, stand for a hash with a 32-byte result.
    if (mechanism == CKM_RSA_PKCS_PSS)
        return DigestMechanismFromLength(static_cast<size_t>(dataLength));
    // The other mechanisms go by way of their OID, which is split back into digest and signature.
    // Zero means that no hash could be found, and SigningMechanism turns that into a failure.
    const char* oid = CertificateOidFromMechanism(mechanism);
    CK_MECHANISM_TYPE digest = 0, signature = 0;
    if (!oid || !CertificateSplitMechanism(oid, &digest, &signature, nullptr))
        return 0;
    return digest;
}

// Decides which mechanisms get PSS parameters. A PSS mechanism left out here would reach the token
// through the plain branch of SigningMechanism, without parameters.
bool IsPss(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_RSA_PKCS_PSS || mechanism == CKM_SHA1_RSA_PKCS_PSS ||
           mechanism == CKM_SHA224_RSA_PKCS_PSS || mechanism == CKM_SHA256_RSA_PKCS_PSS ||
           mechanism == CKM_SHA384_RSA_PKCS_PSS || mechanism == CKM_SHA512_RSA_PKCS_PSS;
}

// The mechanism as a standard module takes it: the PSS mechanisms with
// {hash, MGF1 of the hash, salt of the hash length}.  False when the hash
// of a PSS mechanism is unknown.
bool SigningMechanism(CK_MECHANISM_TYPE type, uint64_t dataLength, HelperPkcs11Mechanism* mechanism)
{
    // Mechanisms other than PSS go without a parameter, and the data length has no influence on
    // them.
    if (!IsPss(type))
    {
        mechanism->Set(type);
        return true;
    }
    // SHA-224 is settled here directly and does not pass through the OID tables that PssHash uses.
    const CK_MECHANISM_TYPE hash = type == CKM_SHA224_RSA_PKCS_PSS ? CKM_SHA224 : PssHash(type, dataLength);
    const CK_ULONG mgf = HelperPkcs11MgfOfDigest(hash);
    if (!hash || !mgf)
        return false;
    // The salt is as long as the hash, so CKM_SHA256_RSA_PKCS_PSS gets {CKM_SHA256,
    // CKG_MGF1_SHA256, 32}.
    const CK_RSA_PKCS_PSS_PARAMS parameters{hash, mgf, DigestLength(hash)};
    mechanism->Set(type, &parameters, sizeof parameters);
    return true;
}

// Copies of the decoded certificates of the list, in list order, and the sum
// of their encodings.
struct CertificateCopies
{
    // Owns the decoded certificates. Each is a separate heap object, so the addresses in pointers
    // stay valid when this vector grows.
    std::vector<std::unique_ptr<CDerCert>> owned;
    // Borrowed from owned, with the same order and count, in the array form that SetCertificates
    // takes.
    std::vector<CDerCert*> pointers;
    uint64_t totalLength = 0;

    // Appends to the members, so it is meant to run once on a fresh object. It stops at the first
    // entry that is null, has no encoding or does not decode. What was copied until then stays in
    // the members, and the caller discards the object.
    bool Make(CCertificate** list, uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i)
        {
            const uint8_t* der = nullptr;
            uint64_t length = 0;
            if (!list[i] || !list[i]->GetEncoding(&der, &length))
                return false;
            auto copy = std::unique_ptr<CDerCert>(new (std::nothrow) CDerCert());
            if (!copy || copy->Decode(der, length) != kDerOk)
                return false;
            totalLength += length;
            // The raw pointer is taken before the move, because copy is null afterwards.
            pointers.push_back(copy.get());
            owned.push_back(std::move(copy));
        }
        return true;
    }
};

} // namespace

// Both results are cleared before any work and set only at the end, so a caller sees either a
// complete digest or null and 0. Null data is accepted only with length 0.
bool Pkcs7Digest(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint64_t length, uint8_t** digest,
                 uint64_t* digestLength)
{
    if (!digest || !digestLength || (length && !data))
        return false;
    *digest = nullptr;
    *digestLength = 0;
    // Mechanism 0 means that the data already is the digest. It is copied unchanged, with no check
    // of its length; Pkcs7Sign checks that itself.
    if (mechanism == 0)
    {
        // At least one byte is allocated, so empty data also gives a block that the caller
        // releases in the same way.
        uint8_t* copy = new (std::nothrow) uint8_t[length ? length : 1];
        if (!copy)
            return false;
        if (length)
            std::memcpy(copy, data, length);
        *digest = copy;
        *digestLength = length;
        return true;
    }
    // A size of 0 marks a mechanism that is no known digest, and it is refused before anything is
    // allocated.
    const uint32_t size = DigestLength(mechanism);
    if (size == 0)
        return false;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size]);
    if (!out)
        return false;
    DigestContext context;
    if (DigestInit(context, mechanism, nullptr, 0) != CKR_OK)
        return false;
    // Hashes in pieces: 150000 bytes go as 65536, 65536 and 18928. With length 0 the loop does not
    // run, and DigestFinal gives the hash of the empty message.
    for (uint64_t done = 0; done < length;)
    {
        const uint64_t piece = std::min(kDigestPiece, length - done);
        if (DigestUpdate(context, data + done, static_cast<size_t>(piece)) != CKR_OK)
            return false;
        done += piece;
    }
    CK_ULONG written = 0;
    // The written length has to equal the size used for the allocation, otherwise the digest is
    // dropped.
    if (DigestFinal(context, out.get(), written) != CKR_OK || written != size)
        return false;
    *digest = out.release();
    *digestLength = written;
    return true;
}

// Looks for the private key first without a login, then logs in and looks again only when it was
// not found. The token does any hashing that the mechanism names, so the data is passed on
// unhashed.
CK_RV Pkcs7SignWithToken(UiWindow parent, const char* pin, bool actionFlag, CCertificate* signer,
                         CK_MECHANISM_TYPE mechanismType, const uint8_t* data, uint64_t length,
                         uint8_t* signature, CK_ULONG* signatureLength)
{
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE certificate = 0;
    CK_OBJECT_HANDLE publicKey = 0;
    if (!signer || !signer->GetEncoding(&der, &derLength) ||
        !HelperPkcs11FindSignerSession(der, derLength, &slot, &session, &certificate, &publicKey))
    {
        TraceWrite("Pkcs7 - Failed to get public key");
        return CKR_FUNCTION_FAILED;
    }
    // From here on every return closes the session. The failure above returns before the closer
    // exists.
    SessionCloser closer(session);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // The private key of the certificate's CKA_ID (the public key's, when
    // the token has that object): the certificate's id names it also where
    // the public key is a session object made from the certificate.
    CK_OBJECT_HANDLE key = 0;
    // Tokens commonly hide private keys until the user has logged in, so a failed search is not
    // yet an error.
    if (!HelperPkcs11FindKeyForCertificate(session, certificate, true, &key))
    {
        // Tells the logon which slot, action and certificate it is for. The certificate bytes are
        // borrowed from signer, which has to live until the login returns.
        ShowDialogParams params{};
        params.slotId = slot;
        params.action = actionFlag ? SHOW_DIALOG_ACTION_AUTHENTICATE : SHOW_DIALOG_ACTION_SIGN;
        params.certificate = der;
        params.certificateLength = derLength;
        const CK_RV rv = HelperPkcs11LoginSession(parent, session, CKU_USER, pin, &params);
        // The second search has to follow the login in the same session. A failed login returns
        // its own code, so the caller can tell a cancelled or wrong PIN from other failures; a
        // login without a key found gives CKR_FUNCTION_FAILED.
        if (rv != CKR_OK || !HelperPkcs11FindKeyForCertificate(session, certificate, true, &key))
        {
            TraceWrite("Pkcs7 - Failed to get private key");
            return rv != CKR_OK ? rv : CKR_FUNCTION_FAILED;
        }
    }
    HelperPkcs11Mechanism mechanism;
    // The length matters only for the bare PSS mechanism, whose hash is derived from it.
    if (!SigningMechanism(mechanismType, length, &mechanism))
    {
        TraceWrite("Pkcs7 - Failed to initialize sign operation");
        return CKR_MECHANISM_INVALID;
    }
    CK_RV rv = p11.C_SignInit(session, mechanism.Get(), key);
    if (rv != CKR_OK)
    {
        TraceWrite("Pkcs7 - Failed to initialize sign operation");
        return rv;
    }
    // The caller's room goes in through signatureLength and the real size comes back. The cast
    // only satisfies the PKCS#11 signature, which takes a non-const pointer for input data.
    rv = p11.C_Sign(session, const_cast<uint8_t*>(data), static_cast<CK_ULONG>(length), signature,
                    signatureLength);
    if (rv != CKR_OK)
        TraceWrite("Pkcs7 - Failed to sign");
    return rv;
}

// Runs in a fixed order: digest the content, fill the message object, take the signed attributes
// from it, let the token sign those, then add the signature and encode. What the token signs is
// therefore the attributes, which hold the content only through its digest.
CK_RV Pkcs7Sign(UiWindow parent, const char* hostName, const char* algorithmOid, const char* pin,
                CCertificate** certificates, uint64_t count, bool actionFlag, bool detached,
                time_t signingTime, const uint8_t* data, uint64_t length, uint8_t** message,
                uint64_t* messageLength)
{
    // The results are cleared ahead of the argument checks, so each early return leaves null and 0
    // behind.
    if (message)
        *message = nullptr;
    if (messageLength)
        *messageLength = 0;
    if (count == 0 || !certificates || !certificates[0])
    {
        TraceWrite("PKCS7 - No certificate");
        return CKR_FUNCTION_FAILED;
    }
    if (!message || !messageLength || (length && !data))
        return CKR_ARGUMENTS_BAD;
    // The digest mechanism (0 if the OID names none), the signature mechanism without a hash, and
    // the one that hashes and signs in a single step.
    CK_MECHANISM_TYPE digestType = 0, raw = 0, combined = 0;
    if (!CertificateSplitMechanism(algorithmOid, &digestType, &raw, &combined))
    {
        TraceWrite("PKCS7 - Unsupported signing mechanism");
        return CKR_FUNCTION_FAILED;
    }
    uint8_t* digestBytes = nullptr;
    uint64_t digestLength = 0;
    if (!Pkcs7Digest(digestType, data, length, &digestBytes, &digestLength))
    {
        TraceWrite("PKCS7 - Failed to generate digest");
        return CKR_FUNCTION_FAILED;
    }
    // Takes ownership at once, so the returns below release the digest.
    std::unique_ptr<uint8_t[]> digest(digestBytes);
    if (digestType == 0)
    {
        // The data is a digest: its length tells the algorithm.  The token
        // then signs the signed attributes with that hash, as the message
        // names it, not the attribute bytes bare.
        digestType = DigestMechanismFromLength(static_cast<size_t>(digestLength));
        // The guess has to match exactly, since the digest goes into the message under this
        // algorithm's name.
        if (digestType == 0 || DigestLength(digestType) != digestLength)
        {
            TraceWrite("PKCS7 - Failed to guess digest type");
            return CKR_FUNCTION_FAILED;
        }
        // Rebuilt because the OID gave no hash to combine. With raw CKM_ECDSA and a 48-byte
        // digest, the pair is CKK_EC and CKM_SHA384.
        combined = CertificateSignMechanism(raw == CKM_ECDSA ? CKK_EC : CKK_RSA, digestType);
    }

    // Declared before pkcs7 and so destroyed after it, which keeps the certificate pointers valid
    // for the whole life of the message object.
    CertificateCopies copies;
    if (!copies.Make(certificates, count))
    {
        TraceWrite("PKCS7 - Out of memory");
        return CKR_HOST_MEMORY;
    }
    // For example, certificates of 1500 and 1200 bytes with 10000 bytes of content give 2700 +
    // 10000 + 3072 = 15772, or 5772 when detached.
    const uint64_t capacity = copies.totalLength + (detached ? 0 : length) + kMessageSpare;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity]);
    if (!out)
    {
        TraceWrite("PKCS7 - Out of memory");
        return CKR_HOST_MEMORY;
    }

    CDerPkcs7 pkcs7;
    // The steps below form a chain: after the first error the rest are skipped, and one check at
    // the end reports it.
    int32_t rc = kDerOk;
    if (!detached)
        rc = pkcs7.SetData(data, length, kOidPkcs7Data);
    if (rc == kDerOk && hostName && *hostName)
        rc = pkcs7.SetHostName(hostName);
    if (rc == kDerOk)
        rc = pkcs7.SetSigningTime(static_cast<int64_t>(signingTime));
    // Looked up only now, because digestType may have been derived from the digest length above.
    const char* digestOid = CertificateOidFromMechanism(digestType);
    if (rc == kDerOk)
        rc = digestOid ? pkcs7.SetDigest(digestOid, digest.get(), digestLength) : kDerNoAlgorithm;
    if (rc == kDerOk)
        rc = pkcs7.SetCertificates(copies.pointers.data(), count);
    uint64_t attributesLength = capacity;
    // Comes after all the setters that feed the attributes: a later change to the time, host name
    // or digest would no longer match the signature.
    if (rc == kDerOk)
        rc = pkcs7.GetSignedAttributes(out.get(), &attributesLength);
    if (rc != kDerOk)
    {
        TraceWrite("PKCS7 - Failed to get to be signed");
        return CKR_FUNCTION_FAILED;
    }

    uint8_t signature[kSignatureRoom];
    CK_ULONG signatureLength = sizeof signature;
    // The first certificate of the list is the signer; the others only travel in the message. out
    // holds the attributes until the token has signed them.
    const CK_RV rv = Pkcs7SignWithToken(parent, pin, actionFlag, certificates[0], combined, out.get(),
                                        attributesLength, signature, &signatureLength);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS7 - Failed to get sign data");
        return rv;
    }
    // A bare PSS or ECDSA signature is named with the hash it signed with.
    const char* signatureOid =
        CertificateOidFromMechanism(raw == CKM_RSA_PKCS_PSS || raw == CKM_ECDSA ? combined : raw);
    uint64_t encodedLength = capacity;
    // RSA PKCS#1 v1.5 is named by the raw mechanism alone, as the digest OID set earlier already
    // tells the hash. VerifyMessage joins the two again.
    rc = signatureOid ? pkcs7.SetSignature(signatureOid, signature, signatureLength) : kDerNoAlgorithm;
    // Reuses the buffer of the attributes, which are no longer needed once signed. encodedLength
    // goes in as the capacity and comes out as the message size.
    if (rc == kDerOk)
        rc = pkcs7.Encode(out.get(), &encodedLength);
    if (rc != kDerOk)
    {
        TraceWrite("PKCS7 - Failed to encode");
        return CKR_FUNCTION_FAILED;
    }
    *message = out.release();
    *messageLength = encodedLength;
    return CKR_OK;
}
