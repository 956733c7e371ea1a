// Verifying half of the token CMS functions: the signature check with the
// signer's public key on a token, and the check of a signedData message.
#include "client/CClientForCall.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateAlgorithms.h"
#include "client/Pkcs7Signed.h"
#include "client/PublicKeys.h"
#include "client/TokenCryptoTables.h"
#include "der/cms/CDerPkcs7.h"
#include "der/cms/DerPkcs7Support.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{

// Relies on PKCS#11 numbering the ECDSA mechanisms in one run, from the bare one through SHA-1,
// SHA-224, SHA-256 and SHA-384 to SHA-512.
bool IsEcdsa(CK_MECHANISM_TYPE mechanism)
{
    return mechanism >= CKM_ECDSA && mechanism <= CKM_ECDSA_SHA512;
}

// The magnitude of an INTEGER's contents without leading zero bytes.
DerValue Magnitude(DerValue contents)
{
    // The last byte is kept even when it is zero, so the value 0 stays one byte long. DER puts a
    // 00 before a number whose top bit is set; 00 FA becomes FA here.
    while (contents.length > 1 && contents.data[0] == 0)
    {
        ++contents.data;
        --contents.length;
    }
    return contents;
}

// SEQUENCE { INTEGER r, INTEGER s } as r || s of size bytes each.  False
// when the bytes are no such sequence or a value does not fit.
bool EcdsaFromDer(const uint8_t* der, uint64_t length, uint64_t size, std::vector<uint8_t>* raw)
{
    DerValue whole, contents;
    // Eight bytes is the shortest possible form: a two-byte header and two INTEGERs of three bytes
    // each. Comparing the whole length refuses bytes that follow the sequence.
    if (!der || length < 8 || der[0] != kDerTagSequence ||
        pkcs7::ReadElement(der, length, &whole, &contents) != kDerOk || whole.length != length)
        return false;
    // Filled with zeros first, so the padding in front of short values is already there.
    raw->assign(2 * size, 0);
    pkcs7::Walk walk{contents.data, contents.length};
    for (uint64_t half = 0; half < 2; ++half)
    {
        DerValue element, value;
        // Each half has to be a non-empty INTEGER. A set top bit in its first byte would make it
        // negative, which r and s cannot be.
        if (walk.Done() || walk.at[0] != kDerTagInteger || walk.Next(&element, &value) != kDerOk ||
            value.length == 0 || (value.data[0] & 0x80) != 0)
            return false;
        const DerValue magnitude = Magnitude(value);
        if (magnitude.length > size)
            return false;
        // Right-aligns the number in its half. With size 32, an s of 31 bytes starts at 32 + 1 =
        // 33, and byte 32 stays zero.
        std::memcpy(raw->data() + half * size + (size - magnitude.length), magnitude.data, magnitude.length);
    }
    // A third element in the sequence makes the result false, even though raw is filled by then.
    return walk.Done();
}

// The certificate of the message that its SignerInfo names; the first when
// none does.
CDerCert* SignerCertificate(CDerPkcs7& pkcs7)
{
    // The certificate still belongs to the message object, so the result is usable only while
    // pkcs7 lives.
    if (CDerCert* cert = pkcs7.FindSignerCertificate())
        return cert;
    TraceWrite("Pkcs7 - No certificate of the message names the signer, the first one taken");
    return pkcs7.Certificate(0);
}

// The check of the signature over the signed attributes (in their SET
// form) or, without them, over the digest: the mechanism and the bytes.
struct VerifyInput
{
    // Chosen to fit data: a mechanism that hashes goes with the attributes, one that does not goes
    // with a finished digest or DigestInfo.
    HelperPkcs11Mechanism mechanism;
    std::vector<uint8_t> data;
};

// The PSS mechanism of the message's parameters, as type.
bool PssMechanism(const DerAlgorithm& algorithm, CK_MECHANISM_TYPE type, HelperPkcs11Mechanism* mechanism)
{
    // Parsed only for its parameters. The mechanism type comes from the caller, which knows
    // whether the token still has to hash the data.
    HelperPkcs11Mechanism parsed;
    const DerValue& parameters = algorithm.parameters;
    if (!HelperPkcs11PssMechanism(parameters.data, parameters.length, &parsed))
        return false;
    const CK_MECHANISM& made = parsed.Mechanism();
    if (made.pParameter)
        mechanism->Set(type, made.pParameter, made.ulParameterLen);
    else
    {
        // No parameters: every field at its default (SHA-1, MGF1 SHA-1, 20).
        const CK_RSA_PKCS_PSS_PARAMS defaults{CKM_SHA_1, CKG_MGF1_SHA1, 20};
        mechanism->Set(type, &defaults, sizeof defaults);
    }
    return true;
}

// Picks the signer, ties the content to the signature through its digest, and has the token check
// the signature. The content is handed out only after that check. On failure a record may remain
// in *signer, and Pkcs7Verify frees it.
CK_RV VerifyMessage(const uint8_t* message, uint64_t length, uint8_t** content, uint64_t* contentLength,
                    CCertificate** signer, uint64_t* signerCount)
{
    // Owns the decoded message. The signer's encoding, the attributes, the content and the
    // signature used below all point into it.
    CDerPkcs7 pkcs7;
    if (!message || pkcs7.Decode(message, length) != kDerOk)
        return CKR_SIGNATURE_INVALID;
    if (pkcs7.CertificateCount() == 0 || !signerCount || *signerCount < 1)
        return CKR_FUNCTION_FAILED;
    CDerCert* signerCert = SignerCertificate(pkcs7);
    const uint8_t* signerDer = nullptr;
    uint64_t signerLength = 0;
    if (!signerCert || signerCert->GetEncoding(&signerDer, &signerLength) != kDerOk)
        return CKR_FUNCTION_FAILED;
    // Stored in *signer right after the null check, so the later returns need no cleanup of their
    // own.
    CCertificate* record = CertificateCreate(signerDer, signerLength);
    if (!record)
        return CKR_FUNCTION_FAILED;
    *signer = record;

    CK_MECHANISM_TYPE digestType = 0, raw = 0, combined = 0;
    if (!CertificateAlgorithmMechanisms(pkcs7.SignatureAlgorithm(), &digestType, &raw, &combined))
        return CKR_FUNCTION_FAILED;
    // The content is hashed with the digest algorithm that the message names, not with one taken
    // from the signature algorithm.
    const CK_MECHANISM_TYPE messageDigest = CertificateMechanismFromOid(pkcs7.DigestAlgorithm().oidText);
    if (messageDigest == 0 || DigestLength(messageDigest) == 0)
        return CKR_FUNCTION_FAILED;
    // The content: the OCTET STRING inside [0] of the encapsulated content.
    const CBuffer& encapsulated = pkcs7.Data();
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    // A detached message has no encapsulated content and fails here. Empty content passes: its
    // OCTET STRING 04 00 is two bytes long and gives valueLength 0.
    if (encapsulated.length == 0 ||
        DerGetValue(encapsulated.data, encapsulated.length, &value, &valueLength) != kDerOk)
        return CKR_FUNCTION_FAILED;
    uint8_t* digestBytes = nullptr;
    uint64_t digestLength = 0;
    if (!Pkcs7Digest(messageDigest, value, valueLength, &digestBytes, &digestLength))
        return CKR_FUNCTION_FAILED;
    std::unique_ptr<uint8_t[]> digest(digestBytes);

    const bool rsa = record->cert.GetKeyType() == static_cast<int32_t>(CKK_RSA);
    VerifyInput input;
    const DerValue& attributes = pkcs7.SignedAttributes();
    // With signed attributes the signature covers them and not the content. The message digest
    // attribute is the only link between the two, so it has to match before the signature check
    // means anything for the content.
    if (!attributes.Empty())
    {
        if (!pkcs7.VerifyAttribute(kOidPkcs9MessageDigest, digest.get(), digestLength))
            return CKR_SIGNATURE_INVALID;
        // The token hashes the attributes in their SET form.
        input.data.assign(attributes.data, attributes.data + attributes.length);
        // In the message the attributes carry the implicit tag [0], but CMS signs them under the
        // SET tag. Only the tag byte differs; the length and contents stay as they are. The edit
        // is made on the copy, not on the decoded message.
        input.data[0] = kDerTagSet;
        if (raw == CKM_RSA_PKCS_PSS)
        {
            // Uses the combined type because the token gets the attributes unhashed. The branch
            // without attributes passes the bare type, as its data is already a digest.
            if (!PssMechanism(pkcs7.SignatureAlgorithm(), combined, &input.mechanism))
                return CKR_FUNCTION_FAILED;
        }
        else
            input.mechanism.Set(rsa ? CertificateSignMechanism(CKK_RSA, messageDigest) : combined);
    }
    else if (raw == CKM_RSA_PKCS_PSS)
    {
        // The signature is over the digest itself.
        if (!PssMechanism(pkcs7.SignatureAlgorithm(), CKM_RSA_PKCS_PSS, &input.mechanism))
            return CKR_FUNCTION_FAILED;
        input.data.assign(digest.get(), digest.get() + digestLength);
    }
    else if (rsa)
    {
        // PKCS#1 v1.5 over the DigestInfo, without a second hash.
        CK_ULONG infoLength = static_cast<CK_ULONG>(digestLength + 32);
        // Sized generously, then cut to the length the encoder reports. For SHA-256 the room is 32
        // + 32 = 64 bytes, while the DigestInfo takes 19 + 32 = 51. Bytes left over at the end
        // would make the comparison fail.
        input.data.resize(infoLength);
        if (!HelperPkcs11EncodeDigestInfo(messageDigest, digest.get(), static_cast<CK_ULONG>(digestLength),
                                          input.data.data(), &infoLength))
            return CKR_FUNCTION_FAILED;
        input.data.resize(infoLength);
        input.mechanism.Set(CKM_RSA_PKCS);
    }
    else
    {
        // Bare ECDSA signs the digest itself, without a DigestInfo around it.
        input.data.assign(digest.get(), digest.get() + digestLength);
        input.mechanism.Set(CKM_ECDSA);
    }
    // Type 0 means that no mechanism was found for this key and hash, so the token is not asked.
    if (input.mechanism.Type() == 0)
        return CKR_FUNCTION_FAILED;

    const CBuffer& signature = pkcs7.Signature();
    const CK_RV rv = Pkcs7VerifyWithToken(record, input.mechanism.Get(), input.data.data(), input.data.size(),
                                          signature.data, signature.length);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS7 - Failed to verify signature");
        return rv;
    }
    // The last step that can fail. The content results are set only after it, so the caller of
    // this function has nothing but the signer record to clean up.
    uint8_t* copy = new (std::nothrow) uint8_t[valueLength ? valueLength : 1];
    if (!copy)
        return CKR_HOST_MEMORY;
    if (valueLength)
        std::memcpy(copy, value, valueLength);
    *content = copy;
    *contentLength = valueLength;
    *signerCount = 1;
    return CKR_OK;
}

} // namespace

// Finds the public key, brings an ECDSA signature into the token's form and verifies in one call.
// The lookup opens the session, and the single close at the end matches it, so a return added in
// between has to close it too.
CK_RV Pkcs7VerifyWithToken(CCertificate* signer, const CK_MECHANISM* mechanism, const uint8_t* data,
                           uint64_t length, const uint8_t* signature, uint64_t signatureLength)
{
    const uint8_t* der = nullptr;
    uint64_t derLength = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    if (!signer || !mechanism || !signer->GetEncoding(&der, &derLength) ||
        !HelperPkcs11FindKeyOfCertificate(der, derLength, true, &slot, &session, &key))
    {
        TraceWrite("PKCS7 - Failed to get public key");
        return CKR_FUNCTION_FAILED;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // A token verifies ECDSA as r || s; the message carries the DER form.
    std::vector<uint8_t> raw;
    // The key size in bits gives the width of r and s, rounded up to bytes: 256 bits give 32, and
    // 521 bits give (521 + 7) / 8 = 66.
    uint64_t keyType = 0, keyBits = 0;
    // When the signature does not parse as DER, it goes to the token unchanged, so a caller may
    // also pass r || s directly.
    if (IsEcdsa(mechanism->mechanism) && CertificateGetKeyInfo(der, derLength, &keyType, &keyBits) &&
        EcdsaFromDer(signature, signatureLength, (keyBits + 7) / 8, &raw))
    {
        // signature now points into raw, which is declared outside this block so that it lives
        // until C_Verify has run.
        signature = raw.data();
        signatureLength = raw.size();
    }
    CK_RV rv = p11.C_VerifyInit(session, const_cast<CK_MECHANISM*>(mechanism), key);
    if (rv != CKR_OK)
        TraceWrite("Pkcs7 - Failed to initialize verify operation");
    else
    {
        rv = p11.C_Verify(session, const_cast<uint8_t*>(data), static_cast<CK_ULONG>(length),
                          const_cast<uint8_t*>(signature), static_cast<CK_ULONG>(signatureLength));
        if (rv != CKR_OK)
            TraceWrite("Pkcs7 - Failed to verify");
    }
    // Reached after a failed init as well as after a verify, and its own result does not replace
    // rv.
    p11.C_CloseSession(session);
    return rv;
}

// Checks and clears the results, then leaves the work to VerifyMessage. signerCount is checked
// there and keeps its value on failure.
CK_RV Pkcs7Verify(void*, const uint8_t* message, uint64_t length, uint8_t** content, uint64_t* contentLength,
                  CCertificate** signer, uint64_t* signerCount)
{
    if (!content || !contentLength || !signer)
        return CKR_ARGUMENTS_BAD;
    *content = nullptr;
    *contentLength = 0;
    *signer = nullptr;
    // Stays in scope until the function returns, and so spans all the token calls of
    // VerifyMessage.
    CClientForCall client;
    const CK_RV rv = VerifyMessage(message, length, content, contentLength, signer, signerCount);
    if (rv != CKR_OK)
    {
        // Failures before the record is created arrive here with a null *signer, so
        // CertificateFree has to accept null.
        CertificateFree(*signer);
        *signer = nullptr;
    }
    return rv;
}
