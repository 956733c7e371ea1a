// The signer's operations other than Sign: verification, encryption and
// decryption (enveloped messages to certificates, or symmetric with key
// bytes or a token key), digests and HMACs, ECDH key derivation with a
// token key, compression and expansion, the certificate viewer and the
// save of the input data.  Decrypted data, HMACs and derived keys go out
// as secret output: they never reach the trace data file.
#include "plugin/CPlgSigner.h"

#include "client/CHelperSession.h"
#include "client/CertificateAlgorithms.h"
#include "client/CertificateEncryption.h"
#include "client/CertificateLists.h"
#include "client/CertificateLookup.h"
#include "client/CertificateSigning.h"
#include "client/LoginHelpers.h"
#include "client/PageRequest.h"
#include "client/TokenCrypto.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <cstring>
#include <memory>

namespace
{

// Separates the unkeyed hashes from all other mechanisms. Digest marks its result Public only for
// these, and DeriveKey takes its hash from them, MD5 excepted. Adding a mechanism here therefore
// changes both what may reach the trace data file and which hashes DeriveKey accepts.
bool IsPlainDigest(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_MD5 || mechanism == CKM_SHA_1 || mechanism == CKM_SHA224 ||
           mechanism == CKM_SHA256 || mechanism == CKM_SHA384 || mechanism == CKM_SHA512;
}

// The first count bytes of a field of the algorithm text, at most 31.
std::string AlgorithmField(const std::string& algorithm, size_t index)
{
    // Steps past index semicolons, then cuts up to the next one. For "abc;de" and index 1 the ';'
    // is found at 3, start becomes 4, end is 6 and the field is "de"; index 2 finds no second ';'
    // and gives "".
    size_t start = 0;
    for (size_t i = 0; i < index; ++i)
    {
        start = algorithm.find(';', start);
        if (start == std::string::npos)
            return "";
        ++start;
    }
    // npos is the largest size_t, so the minimum turns a missing ';' into the end of the text.
    const size_t end = std::min(algorithm.find(';', start), algorithm.size());
    return algorithm.substr(start, std::min<size_t>(end - start, 31));
}

// Takes ownership of a new[] buffer filled by a client call and returns its bytes as a vector; the
// caller must not touch or delete the pointer afterwards. Null is acceptable only with length 0,
// which gives an empty vector.
std::vector<uint8_t> TakeBuffer(uint8_t* bytes, uint64_t length)
{
    // Owned before the copy is made, so the buffer is released even if the vector cannot be
    // allocated.
    std::unique_ptr<uint8_t[]> owned(bytes);
    std::vector<uint8_t> copy(bytes, bytes + length);
    // The wipe has to come before the return, where owned frees the memory with whatever it still
    // holds.
    SecureWipe(bytes, length);
    return copy;
}

} // namespace

// Makes sure there is input, falling back on the previous operation's output through
// LoadData(false), so that operations can be chained. It reads m_outputData, so callers clear that
// member only after this call. On false they return 6.
bool CPlgSigner::SupplyInput()
{
    if (m_input.empty())
        LoadData(false);
    if (m_input.empty())
        TraceWrite("PlgSigner - No data");
    return !m_input.empty();
}

// ---- Verify -------------------------------------------------------------------------------

int CPlgSigner::Verify()
{
    TraceWrite("PlgSigner - Verify ...");
    const int result = [this]() -> int
    {
        // Without input, the job is to check the chain of the certificate already held; with
        // input, it is to check a signed message and take over its signer. SupplyInput is not used
        // because missing data is no error while m_certificate is set.
        if (m_input.empty())
            LoadData(false);
        const bool rootRequired = (m_flags & kPlgFlagIncludeCaCert) != 0;
        if (m_input.empty())
        {
            if (!m_certificate)
            {
                TraceWrite("PlgSigner - No data");
                return 6;
            }
            const uint64_t rv = m_certificate->VerifyCaChain(rootRequired);
            if (rv != 0)
                TraceWrite("PlgSigner - Failed to verify certificate");
            return static_cast<int>(rv);
        }
        // The old certificate and output go before the message is checked, so a failed check
        // cannot leave the previous signer looking like the signer of this message.
        CertificateFree(m_certificate);
        m_certificate = nullptr;
        m_outputData.clear();
        if (m_flags & (kPlgFlagRaw | kPlgFlagDetached))
        {
            TraceWrite("PlgSigner - No supported yet");
            return 0x54;
        }
        uint64_t length = m_input.size();
        uint8_t* content = nullptr;
        uint64_t contentLength = 0;
        CCertificate* signer = nullptr;
        uint32_t flags = 0;
        const CK_RV rv = CertificateVerifyInternal(reinterpret_cast<void*>(m_signerParent), m_input.data(),
                                                   &length, &content, &contentLength, &signer, &flags);
        // Taken over before rv is looked at, so the content is wiped and freed on the failure path
        // too. A null content counts as length 0, whatever contentLength says.
        std::vector<uint8_t> plain = TakeBuffer(content, content ? contentLength : 0);
        // Success without a signer certificate is still a failure: there would be nobody to
        // attribute the content to, and the code below dereferences the signer.
        if (rv != CKR_OK || !signer)
        {
            CertificateFree(signer);
            TraceWrite("PlgSigner - Failed to verify signature");
            return rv != CKR_OK ? static_cast<int>(rv) : 0xC0;
        }
        // m_certificate becomes the owner of the signer record, while RememberCertificate stores a
        // copy of its own. Freeing one later leaves the other valid.
        m_certificate = signer;
        RememberCertificate(signer);
        if (EncodeOutput(PlgOutputKind::Public, std::move(plain), m_outputData) != 0)
            return 2;
        // Runs after the content was encoded, so a chain failure returns with m_outputData and
        // m_certificate already set. The return value alone tells a caller that the chain did not
        // hold.
        if (rootRequired)
        {
            const uint64_t chain = m_certificate->VerifyCaChain(true);
            if (chain != 0)
            {
                TraceWrite("PlgSigner - Failed to verify signature certificate");
                return static_cast<int>(chain);
            }
        }
        return 0;
    }();
    TraceWrite("PlgSigner - Verify ... (%d)", result);
    return result;
}

// ---- Encrypt and Decrypt ------------------------------------------------------------------

int CPlgSigner::Encrypt()
{
    if (!SupplyInput())
        return 6;
    if (m_algorithm.empty())
    {
        TraceWrite("PlgSigner - No encryption algorithm");
        return 6;
    }
    // m_algorithm holds up to two parts here, the content cipher and, after a ';', the wrap
    // algorithm. Without the second part CertificateEncrypt gets null for it. The raw branch uses
    // the cipher alone.
    const std::string cipher = AlgorithmField(m_algorithm, 0);
    const std::string wrap = AlgorithmField(m_algorithm, 1);
    std::vector<uint8_t> output;
    if (!(m_flags & kPlgFlagRaw))
    {
        // GetCertificatesByKeyId fills this with copies, which belong to this function and are
        // freed right after the encryption, before its result is examined, so both outcomes
        // release them.
        std::vector<CCertificate*> recipients;
        // At most 128 recipients.
        GetCertificatesByKeyId(recipients, 128);
        if (recipients.empty())
        {
            TraceWrite("PlgSigner - No certificate");
            return 6;
        }
        uint8_t* message = nullptr;
        uint64_t messageLength = 0;
        const CK_RV rv = CertificateEncrypt(cipher.c_str(), m_input.data(), m_input.size(), recipients.data(),
                                            recipients.size(), wrap.empty() ? nullptr : wrap.c_str(),
                                            (m_flags & kPlgFlagAppendCert) != 0, &message, &messageLength);
        for (CCertificate* recipient : recipients)
            CertificateFree(recipient);
        if (rv != CKR_OK)
        {
            delete[] message;
            TraceWrite("PlgSigner - Failed to encrypt message");
            return static_cast<int>(rv);
        }
        output = TakeBuffer(message, messageLength);
    }
    else
    {
        // Key bytes in m_key win and are used together with m_iv. Only when there are none does a
        // key on the token in m_slotId do the work, with m_fileName passed to select it and no IV
        // handed over.
        const CK_RV rv =
            !m_key.empty() ? HelperPkcs11SymmetricCrypt(true, nullptr, cipher.c_str(), m_key.data(),
                                                        m_key.size(), m_iv.data(), m_iv.size(),
                                                        m_input.data(), m_input.size(), &output)
                           : HelperPkcs11EncryptWithKey(nullptr, m_slotId, cipher.c_str(), m_fileName.c_str(),
                                                        m_input.data(), m_input.size(), &output);
        if (rv != CKR_OK)
        {
            TraceWrite("PlgSigner - Symmetric encrypt failed");
            return static_cast<int>(rv);
        }
    }
    // Reached only on success, so a failed encryption leaves the earlier output in place.
    // EncodeOutput wipes the output vector and drops m_input.
    m_outputData.clear();
    return EncodeOutput(PlgOutputKind::Public, std::move(output), m_outputData) != 0 ? 2 : 0;
}

int CPlgSigner::Decrypt()
{
    if (!SupplyInput())
        return 6;
    // Must follow SupplyInput, which may have just turned this text into the input. Cleared before
    // decrypting, so a failure leaves no older output behind.
    m_outputData.clear();
    std::vector<uint8_t> plain;
    if (!(m_flags & kPlgFlagRaw))
    {
        // Names the asking page for as long as decryption may need a PIN. The placeholder server
        // becomes an empty origin, as in Sign.
        const CPageOriginScope origin(m_server == kPlgBlankServer ? std::string() : m_server);
        uint8_t* content = nullptr;
        uint64_t contentLength = 0;
        // An empty password goes over as null, so it is not mistaken for a PIN of zero length.
        const CK_RV rv = CertificateDecrypt(reinterpret_cast<void*>(m_signerParent), m_certificate,
                                            m_password.empty() ? nullptr : m_password.c_str(),
                                            (m_flags & kPlgFlagAllowExternalCert) != 0, m_input.data(),
                                            m_input.size(), &content, &contentLength);
        if (rv != CKR_OK)
        {
            delete[] content;
            TraceWrite("PlgSigner - Failed to decrypt message");
            return static_cast<int>(rv);
        }
        plain = TakeBuffer(content, contentLength);
    }
    else
    {
        const CK_RV rv =
            HelperPkcs11SymmetricCrypt(false, nullptr, m_algorithm.c_str(), m_key.data(), m_key.size(),
                                       m_iv.data(), m_iv.size(), m_input.data(), m_input.size(), &plain);
        if (rv != CKR_OK)
        {
            TraceWrite("PlgSigner - Symmetric decrypt failed");
            return static_cast<int>(rv);
        }
    }
    // Secret keeps the plain text out of the trace data file. EncodeOutput wipes plain itself,
    // since the vector is passed by reference and not copied.
    return EncodeOutput(PlgOutputKind::Secret, std::move(plain), m_outputData) != 0 ? 2 : 0;
}

// ---- Digest and DeriveKey -----------------------------------------------------------------

int CPlgSigner::Digest()
{
    // The digest of no data may be asked for.
    if (m_input.empty())
        LoadData(false);
    if (m_algorithm.empty())
    {
        TraceWrite("PlgSigner - No digest algorithm");
        return 6;
    }
    m_outputData.clear();
    std::vector<uint8_t> digest;
    // One call serves hashes and keyed results alike: m_key is passed as it is, empty when none
    // was set.
    const CK_RV rv = HelperPkcs11SignData(m_slotId, m_algorithm.c_str(), m_input.data(), m_input.size(),
                                          m_key.data(), m_key.size(), &digest);
    if (rv != CKR_OK)
    {
        TraceWrite("PlgSigner - Digest data failed");
        return static_cast<int>(rv);
    }
    // Caps the result at 64 bytes, the length of a SHA-512 digest and the longest that
    // IsPlainDigest lists; shorter digests pass unchanged.
    if (digest.size() > 64)
        digest.resize(64);
    // A keyed result (an HMAC) is a secret of whoever holds the key.
    const PlgOutputKind kind = IsPlainDigest(CertificateMechanismFromOid(m_algorithm.c_str()))
                                   ? PlgOutputKind::Public
                                   : PlgOutputKind::Secret;
    return EncodeOutput(kind, std::move(digest), m_outputData) != 0 ? 2 : 0;
}

// Logs the given session in as the normal user and passes the PKCS #11 result through, 0 being
// success. The session stays owned by the caller.
int CPlgSigner::LoginSession(uint64_t session)
{
    const CK_RV rv =
        HelperPkcs11LoginSession(m_signerParent, static_cast<CK_SESSION_HANDLE>(session), CKU_USER,
                                 m_password.empty() ? nullptr : m_password.c_str(), nullptr);
    if (rv != CKR_OK)
        TraceWrite("PlgRegUtil - Failed to login session");
    return static_cast<int>(rv);
}

int CPlgSigner::DeriveKey()
{
    if (m_input.empty())
        LoadData(false);
    const CK_MECHANISM_TYPE digest =
        m_algorithm.empty() ? 0 : CertificateMechanismFromOid(m_algorithm.c_str());
    // The secret is as long as the chosen hash, for example 32 bytes for SHA-256. Length 0 stands
    // for every refusal at once: no algorithm, one that is not a plain digest, or MD5.
    const uint32_t length = IsPlainDigest(digest) && digest != CKM_MD5 ? DigestLength(digest) : 0;
    if (length == 0)
    {
        TraceWrite("PlgRegUtil - Key derivation hash algorithm invalid or missing");
        return 6;
    }
    if (m_key.empty())
    {
        TraceWrite("PlgRegUtil - Public key for other part not specified");
        return 6;
    }
    const CPageOriginScope origin(m_server == kPlgBlankServer ? std::string() : m_server);
    CHelperSession session(m_slotId);
    if (!session.IsOpen())
    {
        TraceWrite("PlgRegUtil - Failed to open session");
        // A session that is not open must never report 0, so an open result of CKR_OK is replaced
        // by a general failure.
        return static_cast<int>(session.OpenResult() != CKR_OK ? session.OpenResult() : CKR_FUNCTION_FAILED);
    }
    const int login = LoginSession(session.Handle());
    if (login != 0)
        return login;
    // The search runs in a second session and needs the login above to come first: PKCS #11 hides
    // private objects until then, and login state is shared by an application's sessions on the
    // same token. The handle found is then used in the first session.
    CHelperSession search(m_slotId);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (!search.IsOpen() || !HelperPkcs11FindPrivateKeyById(search.Handle(), m_keyId.c_str(), nullptr, &key))
    {
        TraceWrite("PlgRegUtil - Private key not found");
        return 6;
    }
    std::vector<uint8_t> secret(length);
    // Carries the room in and the written length out.
    CK_ULONG secretLength = length;
    const CK_RV rv =
        HelperPkcs11DeriveSecret(session.Handle(), key, nullptr, digest, m_input.data(), m_input.size(),
                                 m_key.data(), m_key.size(), secret.data(), &secretLength);
    if (rv != CKR_OK)
    {
        SecureWipe(secret.data(), secret.size());
        TraceWrite("PlgRegUtil - Failed to derive key");
        return static_cast<int>(rv);
    }
    // The minimum keeps the reported length from growing the vector past the bytes that were
    // reserved.
    secret.resize(std::min<size_t>(secretLength, secret.size()));
    m_outputData.clear();
    if (EncodeOutput(PlgOutputKind::Secret, std::move(secret), m_outputData) != 0)
    {
        TraceWrite("PlgRegUtil - Out of memory");
        return 2;
    }
    return 0;
}

// ---- Compress and Expand ------------------------------------------------------------------

int CPlgSigner::Compress()
{
    if (!ExpandCodecInit(&m_expander))
        return 6;
    if (!SupplyInput())
        return 6;
    if (m_algorithm.empty())
    {
        TraceWrite("PlgSigner - No compress algorithm");
        return 6;
    }
    // Picks the packing type from the name, ignoring case: "gz" for gzip, "z" for the marker type.
    // Anything else is refused before the old output is cleared.
    int type = 0;
    if (StrCompareNoCase(m_algorithm.c_str(), "gz") == 0)
        type = kExpandTypeGzip;
    else if (StrCompareNoCase(m_algorithm.c_str(), "z") == 0)
        type = kExpandTypeMarker;
    else
    {
        TraceWrite("PlgSigner - Unsupported compress algorithm (%s)", m_algorithm.c_str());
        return 6;
    }
    m_outputData.clear();
    // Room for any input, incompressible input included.
    std::vector<uint8_t> packed(ExpandCompressBound(m_input.size()), 0);
    // Compression works in place: the buffer starts with the plain data, length says how much of
    // it counts, and the call updates length to the packed size. SupplyInput has ruled out empty
    // input.
    std::memcpy(packed.data(), m_input.data(), m_input.size());
    uint64_t length = m_input.size();
    if (!ExpandCompressBuffer(&m_expander, packed.data(), &length, packed.size(), type))
    {
        TraceWrite("PlgSigner - Unable to compress data");
        return 6;
    }
    packed.resize(static_cast<size_t>(length));
    return EncodeOutput(PlgOutputKind::Public, std::move(packed), m_outputData) != 0 ? 2 : 0;
}

int CPlgSigner::Expand()
{
    if (!ExpandCodecInit(&m_expander))
        return 6;
    if (!SupplyInput())
        return 6;
    // Expanded in a copy, so m_input survives a failure. m_algorithm is not consulted; Expand
    // relies on the data alone.
    std::vector<uint8_t> expanded = m_input;
    if (!ExpandUncompressBuffer(&m_expander, expanded))
    {
        TraceWrite("PlgSigner - Unable to expand data");
        return 6;
    }
    m_outputData.clear();
    return EncodeOutput(PlgOutputKind::Public, std::move(expanded), m_outputData) != 0 ? 2 : 0;
}

// ---- The viewer and the file ----------------------------------------------------------------

int CPlgSigner::ViewCertificate()
{
    // The encoding is borrowed from m_certificate and must not be freed here. No certificate, or
    // one with an empty encoding, gives 6.
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!m_certificate || !m_certificate->GetEncoding(&der, &length) || !length)
        return 6;
    return static_cast<int>(CertificateViewData(reinterpret_cast<void*>(m_signerParent), der, length));
}

// Writes the input data, not the encoded output. Unlike LoadData, there is no fallback when toFile
// is false or the name is empty: both give 6.
int CPlgSigner::SaveData(bool toFile)
{
    if (!toFile || m_fileName.empty())
        return 6;
    // A page could write any local file otherwise.
    if (!MayNameLocalFiles())
    {
        TraceWrite("PlgSigner - Local file not allowed for this page");
        return 6;
    }
    return HelperWriteFile(m_input.data(), m_input.size(), m_fileName.c_str()) ? 0 : 6;
}
