// The signer's operations: the certificate choice, the signature algorithm,
// the host information, Sign itself, the output encoding, the data supply
// (reuse of the previous output, a local file, a download) and the post of
// the result, and the certificate information line.
#include "plugin/CPlgSigner.h"

#include "client/CertificateAlgorithms.h"
#include "client/CertificateIds.h"
#include "client/CertificateLists.h"
#include "client/CertificateSigning.h"
#include "client/LoginHelpers.h"
#include "client/PageRequest.h"
#include "client/TokenCryptoTables.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/DlgSelectCert.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Mime.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/Programs.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

// Lets a unique_ptr release a record with CertificateFree instead of delete, so the early returns
// in Sign need no cleanup of their own.
struct SignerRecordFree
{
    void operator()(CCertificate* record) const { CertificateFree(record); }
};
using SignerRecord = std::unique_ptr<CCertificate, SignerRecordFree>;

// A copy of a record with its slot fields, which CertificateDuplicate
// leaves out: the copy must still name the token it came from.
CCertificate* CopyRecord(CCertificate* record)
{
    // The copy belongs to the caller, who releases it with CertificateFree. Null comes back when
    // duplication fails, and the callers have to expect that.
    CCertificate* copy = CertificateDuplicate(record);
    if (copy)
    {
        copy->slotGroup = record->slotGroup;
        copy->slotId = record->slotId;
        copy->SetKeyId(record->keyId, record->keyIdLength);
    }
    return copy;
}

// Fetches the record's DER bytes, which stay owned by the record and must not outlive it. A null
// record, a failed read and an empty encoding all give false, so callers need only this one test.
bool EncodingOf(CCertificate* record, const uint8_t** der, uint64_t* length)
{
    return record && record->GetEncoding(der, length) && *length;
}

// True when a signature algorithm belongs to the key's family: RSA
// (PKCS#1 v1.5 or PSS) for an RSA key, ECDSA for an EC key.
bool AlgorithmFitsKey(const char* oid, CCertificate* record)
{
    // A null or unsplittable algorithm fits no key. Every signature mechanism other than the two
    // RSA ones is held against an EC key, so a new key family would need its own case here.
    CK_MECHANISM_TYPE digest = 0, signature = 0;
    if (!oid || !CertificateSplitMechanism(oid, &digest, &signature, nullptr))
        return false;
    const bool rsa = signature == CKM_RSA_PKCS || signature == CKM_RSA_PKCS_PSS;
    const int32_t keyType = record->cert.GetKeyType();
    return rsa ? keyType == static_cast<int32_t>(CKK_RSA) : keyType == static_cast<int32_t>(CKK_EC);
}

// Decides whether m_algorithm names only a hash, which ChooseSignatureAlgorithm then completes
// with the key's family. MD5 is absent, so an MD5 name is not turned into a signature algorithm.
bool IsDigestMechanism(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_SHA_1 || mechanism == CKM_SHA224 || mechanism == CKM_SHA256 ||
           mechanism == CKM_SHA384 || mechanism == CKM_SHA512;
}

// Copies the hex text into a string and frees the C buffer; a null from the encoder becomes "".
std::string HexText(const uint8_t* bytes, size_t count)
{
    char* hex = HexFromBytes(bytes, count);
    std::string text = hex ? hex : "";
    std::free(hex);
    return text;
}

// Percent-encodes for a URL or form body. A failure also gives "", so callers test for emptiness
// where it matters. The encoder's buffer is released with free on both paths.
std::string PercentText(const uint8_t* bytes, size_t count)
{
    char* encoded = nullptr;
    const int64_t length = PercentEncode(&encoded, bytes, count);
    std::string text = length > 0 && encoded ? std::string(encoded, static_cast<size_t>(length)) : "";
    std::free(encoded);
    return text;
}

} // namespace

// ---- Certificate choice --------------------------------------------------------------------

void CPlgSigner::RememberCertificate(CCertificate* certificate)
{
    // Keeps a copy for FindKnownCertificate, so a certificate once listed or verified can be
    // chosen again without searching the tokens. Records are compared by their full encoding: a
    // duplicate leaves the first copy, slot fields included, as it was.
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!EncodingOf(certificate, &der, &length))
        return;
    for (CCertificate* known : m_known)
    {
        const uint8_t* other = nullptr;
        uint64_t otherLength = 0;
        if (EncodingOf(known, &other, &otherLength) && otherLength == length &&
            std::memcmp(other, der, length) == 0)
            return;
    }
    // A full list takes no more; older entries are not pushed out to make room.
    if (m_known.size() >= kPlgKnownCertificates)
        return;
    if (CCertificate* copy = CopyRecord(certificate))
        m_known.push_back(copy);
}

// Returns a fresh copy that the caller must free, or null. The loop does not stop at a hit, so
// when several remembered certificates match the selector, the one remembered last is used.
CCertificate* CPlgSigner::FindKnownCertificate(const char* selector)
{
    CCertificate* match = nullptr;
    for (CCertificate* known : m_known)
    {
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        if (EncodingOf(known, &der, &length) && CertificateMatchSlotOrId(selector, der, length))
            match = known;
    }
    return match ? CopyRecord(match) : nullptr;
}

// Appends copies that the caller must free and returns how many were added. A certificate already
// held settles the matter alone: m_keyId is then ignored, and 0 means that copying it failed.
// Otherwise m_keyId is read as a list separated by semicolons.
size_t CPlgSigner::GetCertificatesByKeyId(std::vector<CCertificate*>& list, size_t max)
{
    if (m_certificate)
    {
        if (CCertificate* copy = CopyRecord(m_certificate))
        {
            list.push_back(copy);
            return 1;
        }
        return 0;
    }
    size_t count = 0;
    size_t start = 0;
    while (count < max && start < m_keyId.size())
    {
        // For "A1B2;C3D4" the first pass takes 0 to 4 and moves start to 5; the second ends at the
        // text's end, 9, and moves start to 10, which stops the loop. An empty item ends the list,
        // so "A1;;B2" yields at most one certificate.
        const size_t end = std::min(m_keyId.find(';', start), m_keyId.size());
        const std::string item = m_keyId.substr(start, end - start);
        if (item.empty())
            break;
        start = end + 1;
        CCertificate* found = FindKnownCertificate(item.c_str());
        // Remembered certificates come first; only an unknown item is decoded from hex and
        // searched for on the tokens. Half the text length plus one is enough room for two digits
        // per byte. Text that does not decode is skipped without an error.
        if (!found)
        {
            std::vector<uint8_t> id(item.size() / 2 + 1);
            const int64_t idLength = HexDecode(item.data(), item.size(), id.data(), id.size());
            CK_SLOT_ID slot = 0;
            if (idLength > 0)
                CertificateFindByKeyId(nullptr, id.data(), static_cast<uint64_t>(idLength), &found, &slot);
        }
        if (found)
        {
            list.push_back(found);
            ++count;
        }
    }
    return count;
}

// Returns a copy owned by the caller, or null. With kPlgFlagCertificate only the certificate
// already held will do. Otherwise the held one or the first hit from m_keyId is used, and the
// selection dialog comes last.
CCertificate* CPlgSigner::FindSigningCertificate()
{
    CCertificate* found = nullptr;
    if (m_flags & kPlgFlagCertificate)
        found = m_certificate ? CopyRecord(m_certificate) : nullptr;
    else
    {
        std::vector<CCertificate*> list;
        if (GetCertificatesByKeyId(list, 1) > 0)
        {
            found = list[0];
            for (size_t i = 1; i < list.size(); ++i)
                CertificateFree(list[i]);
        }
        else
        {
            // The dialog is narrowed by issuers, authority key id, subjects and a usage value:
            // 0x80 when authenticating, 0x40 for any other signature.
            const uint8_t usage = (m_flags & kPlgFlagAuthentication) ? 0x80 : 0x40;
            found = DlgSelectCertificate(
                m_signerParent, m_issuers.c_str(), m_authorityKeyId.c_str(), m_subjects.c_str(), usage,
                (m_flags & kPlgFlagAllowExternalCert) != 0, DLG_SELECT_CERT_AUTOMATIC_ROOM);
        }
    }
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    // IsPageAllowed sets kPlgFlagDialog for pages without full access. Logging the slot out before
    // signing makes an existing login useless to such a page, so the PIN has to be given again.
    if (found && (m_flags & kPlgFlagDialog) && EncodingOf(found, &der, &length))
    {
        TraceWrite("PlgSigner - Automatic logout");
        HelperPkcs11LogoutCertificateSlot(der, length);
    }
    return found;
}

// ---- Algorithm and host ----------------------------------------------------------------------

int CPlgSigner::WrapDigestInfo(uint64_t digestMechanism)
{
    // Replaces the input by a DigestInfo around its last n bytes. Taking the tail covers both a
    // bare hash and a ready DigestInfo: for SHA-256 a 32-byte hash is used from offset 0, a
    // 51-byte DigestInfo from offset 19, and both end up as the same 51 bytes.
    const uint32_t n = DigestLength(digestMechanism);
    if (n == 0 || m_input.size() < n)
        return 0;
    // The longest digest here is 64 bytes; 32 more leave room for the ASN.1 header, which takes 19
    // bytes for the SHA-2 hashes.
    uint8_t info[64 + 32];
    CK_ULONG length = sizeof info;
    if (HelperPkcs11EncodeDigestInfo(digestMechanism, m_input.data() + m_input.size() - n, n, info,
                                     &length) &&
        length)
    {
        // info is a separate buffer, so the old input can be wiped before the new one is assigned.
        // If the encoding fails, the input stays as it was.
        SecureWipe(m_input.data(), m_input.size());
        m_input.assign(info, info + length);
    }
    return 0;
}

// Settles the algorithm in m_algorithm and returns a pointer into it, valid until that member
// changes; null means none was found. It may also rewrite m_input when a digest was handed in, so
// Sign must call it before passing the input on. A full signature algorithm set beforehand is kept
// as it is.
const char* CPlgSigner::ChooseSignatureAlgorithm(CCertificate* certificate)
{
    if (!certificate)
        return nullptr;
    if (m_flags & kPlgFlagDigested)
    {
        // The hash is recognised by the input's length alone. An unknown length gives 0, and then
        // neither m_input nor m_algorithm is touched.
        const CK_MECHANISM_TYPE digest = DigestMechanismFromLength(m_input.size());
        // The raw mechanism of the certificate's own algorithm, or of its
        // key's family when its issuer signed with another kind of key.  An
        // ECDSA algorithm always names a hash, so an EC key takes its
        // family's hash-free form.
        const char* raw = CertificateSignatureOid(certificate, true);
        if (!AlgorithmFitsKey(raw, certificate) ||
            certificate->cert.GetKeyType() == static_cast<int32_t>(CKK_EC))
            raw = CertificateSignOidForKey(certificate, kCertificateNoDigest);
        if (digest && raw)
        {
            const uint32_t n = DigestLength(digest);
            // A raw RSA signature covers a DigestInfo, so a bare hash has to be wrapped first. All
            // other cases sign the hash itself.
            if ((m_flags & kPlgFlagRaw) && certificate->cert.GetKeyType() == static_cast<int32_t>(CKK_RSA))
                WrapDigestInfo(digest);
            else if (m_input.size() > n)
            {
                // A DigestInfo handed in: the message digest of a signedData
                // and an ECDSA signature take the hash itself.
                std::vector<uint8_t> hash(m_input.end() - n, m_input.end());
                SecureWipe(m_input.data(), m_input.size());
                m_input = std::move(hash);
            }
            m_algorithm = raw;
        }
    }
    else if (m_algorithm.empty())
    {
        // With nothing asked for, the certificate's own signature algorithm serves as a model. An
        // EC key certified by an RSA issuer with SHA-256, for example, fails the fit; SHA-256 is
        // kept from the issuer's algorithm and joined with ECDSA from the key.
        const char* own = CertificateSignatureOid(certificate, false);
        if (own && !AlgorithmFitsKey(own, certificate))
        {
            // The issuer's algorithm names the digest; the key's family
            // names the signature.
            CK_MECHANISM_TYPE digest = 0, signature = 0;
            CertificateSplitMechanism(own, &digest, &signature, nullptr);
            own = digest ? CertificateSignOidForKey(certificate, digest) : nullptr;
        }
        if (own)
            m_algorithm = own;
    }
    else if (IsDigestMechanism(CertificateMechanismFromOid(m_algorithm.c_str())))
    {
        // Only a hash was named, so the key decides the rest: SHA-256 becomes an RSA or an ECDSA
        // algorithm with that hash. If no such algorithm exists, the bare hash name stays in
        // m_algorithm.
        const char* signature =
            CertificateSignOidForKey(certificate, CertificateMechanismFromOid(m_algorithm.c_str()));
        if (signature)
            m_algorithm = signature;
    }
    return m_algorithm.empty() ? nullptr : m_algorithm.c_str();
}

// Decides whether the server name is signed along. A return of 0 with an empty host means it is
// not wanted; 1 means it is wanted but may not be used, and Sign then fails.
int CPlgSigner::GetHostInformation(std::string& host)
{
    host.clear();
    // Bit 1 asks for the host in authentications, bit 2 in other signatures, and 0x80 waives the
    // https check. 0xFF, used when the page itself asks, sets all three. A configured 2 therefore
    // adds the host to a document signature but leaves an authentication without it.
    int64_t mode = 0xFF;
    if (!(m_flags & kPlgFlagIncludeHostInfo))
    {
        std::string value;
        mode = ConfigReadGlobalValue("Signing", "HostInformation", value) ? StrToInt(value.c_str()) : 0;
    }
    const bool wanted = (m_flags & kPlgFlagAuthentication) ? (mode & 1) != 0 : (mode & 2) != 0;
    if (!wanted)
        return 0;
    if (m_server.empty())
    {
        TraceWrite("PlgSigner - Host parameter is not available");
        return 1;
    }
    if (!(mode & 0x80) && StrCompareNoCaseN(m_server.c_str(), "https://", 8) != 0 &&
        StrCompareNoCaseN(m_server.c_str(), "http://localhost:", 17) != 0)
    {
        TraceWrite("PlgSigner - Not using secure channel (https)");
        return 1;
    }
    // The host travels as an authenticated attribute, and a raw signature has no place for one.
    if (m_flags & kPlgFlagRaw)
    {
        TraceWrite("PlgSigner - Raw signature is not allowed, need to add host as authenticated attribute");
        return 1;
    }
    host = m_server;
    return 0;
}

// ---- Sign -----------------------------------------------------------------------------------

int CPlgSigner::Sign()
{
    TraceWrite("PlgSigner - Signing ...");
    int result = 0;
    // The PIN dialog names the page that asks; the wrappers' placeholder
    // names none.
    const CPageOriginScope origin(m_server == kPlgBlankServer ? std::string() : m_server);
    // The steps run inside a lambda so that each failure can simply return: the input is dropped
    // and the result traced below on every path.
    [&]
    {
        if (m_input.empty())
            LoadData(false);
        // The previous signature goes first, so a failed call cannot leave it to be taken for the
        // new one.
        SecureWipe(m_signature.data(), m_signature.size());
        m_signature.clear();
        // Raw wins over the message formats. Digested input forces a detached message, because
        // only the hash is at hand and the content itself cannot be enclosed.
        const uint32_t format = (m_flags & kPlgFlagRaw) ? kCertificateSignRaw
                                : (m_flags & (kPlgFlagDetached | kPlgFlagDigested))
                                    ? kCertificateSignCmsDetached
                                    : kCertificateSignCms;
        // Versions of equal length are compared byte by byte, so "0203" against an expected "0204"
        // is refused. This works as an ordering only for fixed-width text.
        if (!m_expectedVersion.empty() && m_expectedVersion.size() == m_version.size() &&
            std::memcmp(m_expectedVersion.data(), m_version.data(), m_version.size()) > 0)
        {
            TraceWrite("PlgSigner - Bad version");
            result = 19;
            return;
        }
        if (m_input.empty())
        {
            TraceWrite("PlgSigner - No data");
            result = 19;
            return;
        }
        // A private copy, possibly of m_certificate itself, which is why the old m_certificate can
        // be freed further down without harm.
        SignerRecord certificate(FindSigningCertificate());
        if (!certificate)
        {
            TraceWrite("PlgSigner - No certificate");
            result = 0xE0;
            return;
        }
        const char* algorithm = ChooseSignatureAlgorithm(certificate.get());
        if (!algorithm)
        {
            TraceWrite("PlgSigner - No signature algorithm");
            result = 19;
            return;
        }
        std::string host;
        if (GetHostInformation(host) != 0)
        {
            TraceWrite("PlgSigner - Host value not valid");
            result = 1;
            return;
        }
        uint8_t* signature = nullptr;
        uint64_t signatureLength = 0;
        // An empty host or password is passed as null, meaning not given. The input must already
        // be in its final form here, after ChooseSignatureAlgorithm.
        const CK_RV rv = CertificateSignExtern(
            reinterpret_cast<void*>(m_signerParent), host.empty() ? nullptr : host.c_str(), algorithm,
            certificate.get(), m_password.empty() ? nullptr : m_password.c_str(), m_input.data(),
            m_input.size(), (m_flags & kPlgFlagAuthentication) ? kCertificateSignActionFlag : 0, format,
            (m_flags & kPlgFlagIncludeCaCert) != 0, (m_flags & kPlgFlagIncludeRootCaCert) ? 1u : 0u,
            &signature, &signatureLength);
        // Takes the buffer before rv is checked, so it is released with delete[] on failure as
        // well.
        std::unique_ptr<uint8_t[]> owned(signature);
        if (rv != CKR_OK)
        {
            TraceWrite("PlgSigner - Failed to create signature");
            result = static_cast<int>(rv);
            return;
        }
        TraceWrite("PlgSigner - Signature %s created (%u bytes)", algorithm,
                   static_cast<unsigned>(signatureLength));
        // After an authentication, the slot group of the certificate is recorded together with
        // this process id.
        if (m_flags & kPlgFlagAuthentication)
            HelperRecordSslSession(static_cast<uint32_t>(certificate->slotGroup),
                                   static_cast<uint32_t>(getpid()));
        // The post carries the signed data beside the signature; the
        // encoder drops the input, so it is kept here.
        std::vector<uint8_t> signedData = m_input;
        if (EncodeOutput(PlgOutputKind::Signature,
                         std::vector<uint8_t>(signature, signature + signatureLength), m_signature) != 0)
        {
            SecureWipe(signedData.data(), signedData.size());
            result = 2;
            return;
        }
        // m_certificate changes only after the signature has been made and encoded; on any earlier
        // failure the previous certificate stays.
        CertificateFree(m_certificate);
        m_certificate = certificate.release();
        // A failed post makes the whole call fail, though m_signature and m_certificate already
        // hold the new values.
        if (!m_postUrl.empty())
            result = Post(signedData);
        SecureWipe(signedData.data(), signedData.size());
    }();
    DropInput();
    TraceWrite("PlgSigner - Signing ... (%d)", result);
    return result;
}

// ---- Output ---------------------------------------------------------------------------------

int CPlgSigner::EncodeOutput(PlgOutputKind kind, std::vector<uint8_t>&& bytes, std::string& text)
{
    // Decrypted data and derived keys never reach the trace data file.
    if (kind != PlgOutputKind::Secret && TraceIsOn())
        TraceWriteDataFile("data.bin", bytes.data(), bytes.size());
    // The encodings are layers applied in a fixed order: MIME, then Base64, then percent encoding,
    // each working on the result of the one before. Hex is used when none of them is asked for.
    // The bytes 01 AB become "01AB" with no flag and "Aas=" with Base64 alone.
    std::string result;
    bool encoded = false;
    if (m_flags & kPlgFlagMIME)
    {
        const bool signature = kind == PlgOutputKind::Signature;
        // A MIME part needs a file name: the page's own if set, else a usual S/MIME name that fits
        // the kind of content.
        const char* fileName = !m_fileName.empty() ? m_fileName.c_str()
                               : signature         ? "smime.p7s"
                                                   : "smime.p7m";
        char* part = nullptr;
        const int64_t length =
            MimeEncodePart(signature ? "application/pkcs7-signature" : "application/pkcs7-mime", "base64",
                           fileName, bytes.data(), bytes.size(), &part);
        result = length > 0 && part ? std::string(part, static_cast<size_t>(length)) : "";
        std::free(part);
        encoded = true;
        TraceWrite("PlgSigner - Data mime encoded (%d bytes)", static_cast<int>(result.size()));
    }
    if (m_flags & kPlgFlagBase64)
    {
        char* base64 = nullptr;
        const int64_t length = encoded ? Base64EncodeAlloc(&base64, result.data(), result.size())
                                       : Base64EncodeAlloc(&base64, bytes.data(), bytes.size());
        result = length > 0 && base64 ? std::string(base64, static_cast<size_t>(length)) : "";
        std::free(base64);
        encoded = true;
        TraceWrite("PlgSigner - Data base64 encoded (%d bytes)", static_cast<int>(result.size()));
    }
    // Percent encoding also works directly on the raw bytes when no earlier layer ran, so hex
    // never appears together with it.
    if (!(m_flags & kPlgFlagURLEncode))
    {
        if (!encoded)
        {
            result = HexText(bytes.data(), bytes.size());
            TraceWrite("PlgSigner - Data hexadecimal encoded (%u bytes)",
                       static_cast<unsigned>(result.size()));
        }
    }
    else
    {
        result = encoded ? PercentText(reinterpret_cast<const uint8_t*>(result.data()), result.size())
                         : PercentText(bytes.data(), bytes.size());
        TraceWrite("PlgSigner - Data url encoded (%d bytes)", static_cast<int>(result.size()));
    }
    text = result;
    // bytes refers to the caller's own vector, so wiping it here clears the original and not a
    // copy. The input is dropped as well, even when encoding fails; callers that still need it
    // must keep a copy, as Sign and LoadData do.
    SecureWipe(result.data(), result.size());
    SecureWipe(bytes.data(), bytes.size());
    bytes.clear();
    DropInput();
    // An empty text is the one sign of failure from all the encoders above, since their helpers
    // turn errors into "".
    if (text.empty())
    {
        TraceWrite("PlgSigner - Encoding failed");
        return 3;
    }
    return 0;
}

// Feeds the last output back as input, only if there is no input yet. MIME and percent-encoded
// output is left alone. Returns whether input exists afterwards, also when it was there from the
// start.
bool CPlgSigner::ReuseOutputAsInput()
{
    if (m_input.empty() && !m_outputData.empty() && !(m_flags & (kPlgFlagMIME | kPlgFlagURLEncode)))
    {
        // Without Base64 the output is bare upper-case hex, which "Data"
        // would read as Base64: it is marked as hex.
        const std::string output = (m_flags & kPlgFlagBase64) ? m_outputData : "0x" + m_outputData;
        SetData(output.c_str(), false);
    }
    return !m_input.empty();
}

// Without a file to read, this only tries to reuse the previous output. With one, it fills both
// m_input with the file's bytes and m_outputData with their encoded text. The result is 0 or an
// error code.
int CPlgSigner::LoadData(bool fromFile)
{
    if (!fromFile || m_fileName.empty())
        return ReuseOutputAsInput() ? 0 : 6;
    // Dropped before the permission check, so a refused or unreadable file leaves no older data
    // that could be signed in its place.
    DropInput();
    // A page could read any local file back through "Data" otherwise.
    if (!MayNameLocalFiles())
    {
        TraceWrite("PlgSigner - Local file not allowed for this page");
        return 6;
    }
    if (!HelperFileExists(m_fileName.c_str()))
        return 6;
    char* content = nullptr;
    const size_t size = HelperReadFile(&content, m_fileName.c_str());
    if (!content || size == 0)
    {
        std::free(content);
        return 6;
    }
    std::vector<uint8_t> bytes(content, content + size);
    // The C buffer is wiped before it is freed; the bytes live on in the vector only.
    SecureWipe(content, size);
    std::free(content);
    m_outputData.clear();
    // EncodeOutput wipes the vector it is given and drops m_input, so the input is set from this
    // second copy afterwards.
    std::vector<uint8_t> input = bytes;
    const int result = EncodeOutput(PlgOutputKind::Public, std::move(bytes), m_outputData);
    m_input = std::move(input);
    return result;
}

int CPlgSigner::CallDownload(const char* url, std::vector<uint8_t>& data)
{
    (void)url;
    data.clear();
    return 1;
}

// Clears the input first, so a download that brings nothing leaves it empty instead of keeping old
// data. The return value is the one from CallDownload, or 1 when no address is set.
int CPlgSigner::DownloadData()
{
    DropInput();
    m_progress.clear();
    if (m_dataUrl.empty())
        return 1;
    std::vector<uint8_t> data;
    const int result = CallDownload(m_dataUrl.c_str(), data);
    if (!data.empty())
    {
        TraceWrite("PlgSigner - Downloaded %u bytes of data", static_cast<unsigned>(data.size()));
        m_input = std::move(data);
    }
    return result;
}

int CPlgSigner::CallPost(const char* url, const char* windowName, const char* body, intptr_t length)
{
    (void)url;
    (void)windowName;
    (void)body;
    (void)length;
    return 1;
}

// Builds the form body and hands it to CallPost. 5 means that the address, the signature's field
// name or the signature is missing; 1 means that the post itself failed.
int CPlgSigner::Post(const std::vector<uint8_t>& signedData)
{
    if (m_postUrl.empty() || m_signReturnName.empty() || m_signature.empty())
    {
        TraceWrite("PlgSigner - PostURL, SignReturnName or Signature missing");
        return 5;
    }
    // With the names s, d and v the body reads "s=...&d=...&v=...". The signature goes in as
    // EncodeOutput left it, so kPlgFlagURLEncode decides whether it is percent-encoded; the data
    // is always encoded here.
    std::string body = m_signReturnName + "=" + m_signature;
    if (!m_dataReturnName.empty())
    {
        std::string data = PercentText(signedData.data(), signedData.size());
        // Data that could not be encoded is left out along with its field name; the post still
        // goes ahead.
        if (!data.empty())
            body += "&" + m_dataReturnName + "=" + data;
        SecureWipe(data.data(), data.size());
    }
    if (!m_versionReturnName.empty())
        body += "&" + m_versionReturnName + "=" + m_version;
    const int result =
        CallPost(m_postUrl.c_str(), m_windowName.c_str(), body.c_str(), static_cast<intptr_t>(body.size()));
    SecureWipe(body.data(), body.size());
    if (result != 0)
    {
        TraceWrite("PlgSigner - Failed to post");
        return 1;
    }
    return 0;
}

// ---- Certificate information ----------------------------------------------------------------

std::string CPlgSigner::GetCertificateInfo(CCertificate* certificate, bool full)
{
    // Builds one line of fields separated by semicolons: 7 in the short form, 15 in the full one,
    // with the Base64 certificate last. A field without a value stays empty but keeps its
    // separator, so positions never move.
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!EncodingOf(certificate, &der, &length))
        return "";
    std::string line =
        std::to_string(certificate->slotGroup) + ";" + std::to_string(certificate->slotId) + ";";
    // A key id over 64 bytes is left out, and its field stays empty.
    if (certificate->keyIdLength <= 64)
        line += HexText(certificate->keyId, certificate->keyIdLength);
    line += ";";
    const bool shortNames = (m_flags & kPlgFlagCompact) != 0;
    char text[1024] = {};
    // Names come from the certificate and may contain a ';', which would shift every later field,
    // so each passes through here. The buffer is shared and is emptied before each call, so a
    // failed lookup gives an empty field and not the previous name.
    auto blanked = [this, &text]()
    {
        BlankSemicolons(text);
        return std::string(text);
    };
    text[0] = '\0';
    CertificateGetFriendlyName(nullptr, certificate, text, sizeof text);
    line += blanked() + ";";
    text[0] = '\0';
    CertificateGetNameText(certificate, false, shortNames, text, sizeof text);
    line += blanked() + ";";
    text[0] = '\0';
    CertificateGetNameText(certificate, true, shortNames, text, sizeof text);
    line += blanked() + ";";
    if (full)
    {
        char start[32] = {}, end[32] = {};
        // The two dates stand or fall together: if the validity cannot be read, both fields are
        // emptied.
        if (!certificate->GetValidityText(start, sizeof start, end, sizeof end, true))
            start[0] = end[0] = '\0';
        line += std::string(start) + ";" + end + ";";
        line += certificate->cert.IsCa(false) ? "1;" : "0;";
        char email[64] = {};
        CertificateGetEmail(certificate, email, sizeof email, true);
        line += std::string(email) + ";";
        char id[kCertificateKeyIdTextSize] = {};
        CertificateGetKeyIdText(der, length, id);
        line += std::string(id) + ";";
        char authority[160] = {};
        CertificateGetAuthorityKeyId(certificate, authority, sizeof authority);
        line += std::string(authority) + ";";
        line += std::to_string(KeyUsageNumber(certificate)) + ";";
        // The day count is written only when the expiry check succeeds, so an empty field differs
        // from a 0.
        uint32_t days = 0;
        if (CertificateCheckExpiry(nullptr, certificate, &days))
            line += std::to_string(days);
        line += ";";
    }
    char* base64 = nullptr;
    const int64_t written = Base64EncodeAlloc(&base64, der, length);
    if (written > 0 && base64)
        line.append(base64, static_cast<size_t>(written));
    std::free(base64);
    // Listing a certificate makes it selectable: a page can later hand back an id from this line,
    // and FindKnownCertificate finds the copy stored here.
    RememberCertificate(certificate);
    return line;
}
