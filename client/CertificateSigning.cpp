// Signing with certificates and the checks of messages, issuers and chains.
#include "client/CertificateSigning.h"

#include "client/CClientForCall.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateAlgorithms.h"
#include "client/CertificateLists.h"
#include "client/CertificateLookup.h"
#include "client/LoginHelpers.h"
#include "client/Pkcs7Signed.h"
#include "client/TokenCrypto.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{

// Entries in a signing list, the signer included; VerifyCaChain also uses it as the limit of its
// walk.
constexpr size_t kSignChainRoom = 128;
constexpr size_t kSignatureOidRoom = 32;
constexpr uint64_t kSignaturePartRoom = 512;

// The records of a certificate list, freed together.
struct RecordList
{
    // All entries start as null because a null entry marks the end of a certificate list. The
    // vector is never resized, so the array passed to the list functions stays in place.
    explicit RecordList(size_t room) : entries(room, nullptr) {}
    ~RecordList()
    {
        for (CCertificate* entry : entries)
            CertificateFree(entry);
    }
    // A copy would free the same records twice.
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
    std::vector<CCertificate*> entries;
};

// Signs the data directly, without a message around it. The buffer goes to the caller, who has to
// release it with delete[]; both outputs are written only on success. The signer must not be null,
// which CertificateSignExtern checks beforehand.
CK_RV SignRaw(void* context, const char* algorithmOid, CCertificate* signer, const char* pin, bool actionFlag,
              const uint8_t* data, uint64_t length, uint8_t** signature, uint64_t* signatureLength)
{
    // A signature is never longer than the key's SubjectPublicKeyInfo.
    const CK_ULONG room = static_cast<CK_ULONG>(signer->cert.PublicKeyInfo().length);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[room ? room : 1]);
    if (!out)
    {
        TraceWrite("Certificate - Out of memory");
        return kCertificateSignRefused;
    }
    // Passed in as the room and returned as the length really written, which is usually far less
    // than the size of the key encoding.
    CK_ULONG written = room;
    const CK_RV rv =
        Pkcs7SignWithToken(reinterpret_cast<UiWindow>(context), pin, actionFlag, signer,
                           CertificateMechanismFromOid(algorithmOid), data, length, out.get(), &written);
    if (rv != CKR_OK)
    {
        TraceWrite("Certificate - Failed to sign data");
        return rv;
    }
    *signature = out.release();
    *signatureLength = written;
    return CKR_OK;
}

CK_RV SignMessage(void* context, const char* hostName, const char* algorithmOid, CCertificate* signer,
                  const char* pin, bool actionFlag, bool detached, bool includeChain, uint32_t chainFlags,
                  const uint8_t* data, uint64_t length, uint8_t** signature, uint64_t* signatureLength)
{
    RecordList list(kSignChainRoom);
    // A duplicate, because the list frees its entries while the signer stays the caller's. It has
    // to be in place before the chain call, which starts from the last certificate of the list.
    list.entries[0] = CertificateDuplicate(signer);
    if (!list.entries[0])
    {
        TraceWrite("Certificate - Out of memory");
        return CKR_HOST_MEMORY;
    }
    size_t count = 1;
    if (includeChain)
    {
        // The count goes in as the capacity and comes back as the entries in use. A chain that was
        // asked for and cannot be built ends the signing instead of leaving a message without it.
        count = list.entries.size();
        if (!CertificateGetChain(list.entries.data(), &count, chainFlags))
        {
            TraceWrite("Certificate - Failed to get certificate chain");
            return CKR_FUNCTION_FAILED;
        }
    }
    const CK_RV rv =
        Pkcs7Sign(reinterpret_cast<UiWindow>(context), hostName, algorithmOid, pin, list.entries.data(),
                  count, actionFlag, detached, 0, data, length, signature, signatureLength);
    if (rv != CKR_OK)
        TraceWrite("Certificate - Failed to sign message");
    return rv;
}

// The issuer's signature over the certificate.  RSA keys go through the
// token helper for RSA signatures; EC keys, which it does not take, are
// checked with the issuer's key on a token.
CK_RV CheckIssuerSignature(CCertificate* record, CCertificate* issuer)
{
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    if (!record->GetEncoding(&der, &derLength))
        return CKR_FUNCTION_FAILED;
    // The TBSCertificate is a part of the encoding.
    std::vector<uint8_t> info(derLength);
    // The lengths start as the room of their buffers and are replaced by the real sizes, so the
    // calls below must use them and not the vector sizes.
    uint64_t infoLength = info.size();
    char oid[kSignatureOidRoom] = {};
    std::vector<uint8_t> parameters(kSignaturePartRoom), signature(kSignaturePartRoom);
    uint64_t parametersLength = parameters.size(), signatureLength = signature.size();
    if (record->cert.GetInfoEncoding(info.data(), &infoLength) != kDerOk ||
        record->cert.GetSignature(oid, sizeof oid, parameters.data(), &parametersLength, signature.data(),
                                  &signatureLength) != kDerOk)
        return CKR_FUNCTION_FAILED;
    const DerValue& key = issuer->cert.PublicKeyInfo();
    if (issuer->cert.GetKeyType() == static_cast<int32_t>(CKK_EC))
    {
        const CK_MECHANISM_TYPE type = CertificateMechanismFromOid(oid);
        // The CKM_ECDSA_SHA1 to CKM_ECDSA_SHA512 constants are consecutive, so a range test covers
        // the hashed ECDSA mechanisms. Any other algorithm under an EC issuer key is refused
        // before a token is used.
        if (type < CKM_ECDSA_SHA1 || type > CKM_ECDSA_SHA512)
            return CKR_FUNCTION_FAILED;
        CK_MECHANISM mechanism{type, nullptr, 0};
        return Pkcs7VerifyWithToken(issuer, &mechanism, info.data(), infoLength, signature.data(),
                                    signatureLength);
    }
    // An algorithm without parameters is passed as a null pointer and length 0.
    return HelperPkcs11VerifySignature(
        oid, parametersLength ? parameters.data() : nullptr, static_cast<CK_ULONG>(parametersLength),
        key.data, static_cast<CK_ULONG>(key.length), info.data(), static_cast<CK_ULONG>(infoLength),
        signature.data(), static_cast<CK_ULONG>(signatureLength));
}

// Verifies a signed message and copies out its content, on the further condition that the signer's
// certificate and its public key object are both on a token. The output and its length are written
// only after all checks have passed.
CK_RV VerifyDataChecked(const uint8_t* message, uint64_t length, uint8_t* output, uint64_t* outputLength)
{
    if (!message || !outputLength || (!output && *outputLength))
        return CKR_ARGUMENTS_BAD;
    // The room is measured against the whole message before any verification, not against the
    // smaller content: a message of 3000 bytes with 100 bytes of content needs 3000. *outputLength
    // is left as it was, so it does not tell the size needed.
    if (*outputLength < length)
        return CKR_BUFFER_TOO_SMALL;
    CClientForCall client;
    uint8_t* contentBytes = nullptr;
    uint64_t contentLength = 0;
    CCertificate* signerRecord = nullptr;
    uint64_t messageLength = length;
    CK_RV rv = CertificateVerifyInternal(nullptr, message, &messageLength, &contentBytes, &contentLength,
                                         &signerRecord, nullptr);
    // Content and signer are taken over before the result is looked at, so every return below
    // releases them.
    std::unique_ptr<uint8_t[]> content(contentBytes);
    std::unique_ptr<CCertificate, void (*)(CCertificate*)> signer(signerRecord, CertificateFree);
    if (rv != CKR_OK)
    {
        TraceWrite("Certificate - Unable to verify signature");
        return CKR_SIGNATURE_INVALID;
    }
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    if (!signer || !signer->GetEncoding(&der, &derLength) ||
        !HelperPkcs11FindCertificateSession(der, derLength, nullptr, &slot, &session, &key))
    {
        TraceWrite("Certificate - Signature ok, bad unable to find signing certificate");
        return CKR_FUNCTION_FAILED;
    }
    // The session served only to show that the certificate is present; the signature has already
    // been checked.
    WrapperPkcs11().C_CloseSession(session);
    // Tested again on the real content length, since this is the value the copy below relies on.
    if (contentLength > *outputLength)
        return CKR_BUFFER_TOO_SMALL;
    if (contentLength)
        std::memcpy(output, content.get(), contentLength);
    *outputLength = contentLength;
    return CKR_OK;
}

} // namespace

CK_RV CertificateSignExtern(void* context, const char* hostName, const char* algorithmOid,
                            CCertificate* signer, const char* pin, const uint8_t* data, uint64_t length,
                            uint32_t options, uint32_t format, bool includeChain, uint32_t chainFlags,
                            uint8_t** signature, uint64_t* signatureLength)
{
    // These checks run before the outputs are cleared, so after a refusal *signature and
    // *signatureLength still hold what the caller had in them.
    if (hostName && format == kCertificateSignRaw)
    {
        TraceWrite("Certificate - Host value not allowed for raw format");
        return kCertificateSignRefused;
    }
    if (format != kCertificateSignRaw && format != kCertificateSignCms &&
        format != kCertificateSignCmsDetached)
    {
        TraceWrite("Certificate - Unsupported format");
        return kCertificateSignRefused;
    }
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    // The encoding is fetched here because both the key usage test and the logout below identify
    // the certificate by its DER bytes.
    if (!signer || !signature || !signatureLength || !signer->GetEncoding(&der, &derLength))
        return kCertificateSignRefused;
    *signature = nullptr;
    *signatureLength = 0;
    // A nonRepudiation key, or a PIN given for this signature, signs only
    // after a login of its own.
    if (CertificateHasKeyUsage(der, derLength, kKeyUsageNonRepudiation) || (pin && *pin))
        HelperPkcs11LogoutCertificateSlot(der, derLength);
    // The CryptoAPI signing of certificates that only the user's "MY" store
    // holds comes with the providers' store helpers; until then such a
    // certificate takes the token path, which reports it as not found.
    const bool actionFlag = (options & kCertificateSignActionFlag) != 0;
    // Chain and host name have no place in a raw signature; includeChain and chainFlags are
    // ignored on this path.
    if (format == kCertificateSignRaw)
        return SignRaw(context, algorithmOid, signer, pin, actionFlag, data, length, signature,
                       signatureLength);
    return SignMessage(context, hostName, algorithmOid, signer, pin, actionFlag,
                       format == kCertificateSignCmsDetached, includeChain, chainFlags, data, length,
                       signature, signatureLength);
}

// Checks a signed message and gives its content and signer record to the caller, who owns both.
// The length is only read, and failures of any kind are reported as CKR_SIGNATURE_INVALID, with
// the original code going to the trace.
CK_RV CertificateVerifyInternal(void*, const uint8_t* message, uint64_t* length, uint8_t** content,
                                uint64_t* contentLength, CCertificate** signer, uint32_t*)
{
    if (!message || !length)
        return CKR_SIGNATURE_INVALID;
    // Done before the verification, so that a message that fails reaches the trace as well.
    TraceWriteDataFile("data.p7s", message, *length);
    CCertificate* found = nullptr;
    // One, to match the single record pointer passed with it.
    uint64_t signerCount = 1;
    const CK_RV rv = Pkcs7Verify(nullptr, message, *length, content, contentLength, &found, &signerCount);
    if (rv != CKR_OK)
    {
        TraceWrite("Certificate - Failed to internal verify message (0x%.8X)", rv);
        return CKR_SIGNATURE_INVALID;
    }
    // A caller that does not ask for the signer would otherwise leave the record without an owner.
    if (signer)
        *signer = found;
    else
        CertificateFree(found);
    return CKR_OK;
}

// Checks the record against its direct issuer only. Success with *issuer left null means that no
// separate issuer was found and the record's own key verified it; VerifyCaChain ends its walk on
// exactly that.
CK_RV CertificateVerifyIssuer(CCertificate* record, CCertificate** issuer)
{
    if (issuer)
        *issuer = nullptr;
    if (!record)
        return CKR_FUNCTION_FAILED;
    // Two entries, the record and one issuer, keep the chain call from collecting more than the
    // next step.
    RecordList chain(2);
    chain.entries[0] = CertificateDuplicate(record);
    if (!chain.entries[0])
        return CKR_HOST_MEMORY;
    size_t count = chain.entries.size();
    if (!CertificateGetChain(chain.entries.data(), &count, 1))
        return CKR_FUNCTION_FAILED;
    CCertificate* found = count >= 2 ? chain.entries[1] : nullptr;
    // Without an issuer only a CA certificate may go on, to be checked as self-signed. An
    // end-entity certificate with an unknown issuer fails here.
    if (!found && !record->cert.IsCa(true))
        return CKR_FUNCTION_FAILED;
    const CK_RV rv = CheckIssuerSignature(record, found ? found : record);
    if (rv != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // Clearing the entry moves the issuer out of the list; otherwise the list's destructor would
    // free the record just given to the caller.
    if (found && issuer)
    {
        *issuer = found;
        chain.entries[1] = nullptr;
    }
    return CKR_OK;
}

// Without walkToRoot one signature check decides. With it, for a leaf, an intermediate and a root,
// the first call returns the intermediate, step 0 the root, and step 1 no further issuer, which
// ends the loop with the root in hand.
uint64_t CCertificate::VerifyCaChain(bool walkToRoot)
{
    CCertificate* issuer = nullptr;
    CK_RV rv = CertificateVerifyIssuer(this, walkToRoot ? &issuer : nullptr);
    if (!walkToRoot || rv != CKR_OK)
        return rv;
    // The record verified with its own key, so there is no issuer to walk to. The walk needs at
    // least one certificate above the record.
    if (!issuer)
    {
        TraceWrite("Certificate - Root CA not found");
        return CKR_FUNCTION_FAILED;
    }
    // Each issuer against its own issuer, until one is its own; a chain
    // longer than any list holds (a loop among the stores' issuers) is no
    // chain to a root.
    for (size_t step = 0;; ++step)
    {
        if (step == kSignChainRoom)
        {
            TraceWrite("Certificate - Root CA not found");
            CertificateFree(issuer);
            return CKR_FUNCTION_FAILED;
        }
        CCertificate* next = nullptr;
        rv = CertificateVerifyIssuer(issuer, &next);
        if (rv != CKR_OK)
        {
            TraceWrite("Certificate - Verify CA failed");
            CertificateFree(issuer);
            return rv;
        }
        // The record in issuer is now the self-verified end of the chain and stays owned here
        // until the root test below.
        if (!next)
            break;
        // Only one issuer is held at a time; it may be freed now because next is a record of its
        // own.
        CertificateFree(issuer);
        issuer = next;
    }
    // Asked before the record is freed. A chain that ends in a self-verified certificate still
    // fails when this does not accept it as a root.
    const bool root = issuer->cert.IsRootCa();
    CertificateFree(issuer);
    if (!root)
    {
        TraceWrite("Certificate - Root CA not found");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

extern "C" CK_RV VerifyData(const uint8_t* message, uint64_t length, uint8_t* output, uint64_t* outputLength)
{
    // The function has C linkage, so no exception may reach its caller. The code below can throw,
    // for instance when a vector cannot be allocated, and this is turned into CKR_GENERAL_ERROR.
    try
    {
        TraceWrite("Certificate - VerifyData ...");
        const CK_RV rv = VerifyDataChecked(message, length, output, outputLength);
        TraceWrite("Certificate - VerifyData ... (%d)", rv);
        return rv;
    }
    catch (...)
    {
        TraceWrite("Certificate - Exception");
        return CKR_GENERAL_ERROR;
    }
}
