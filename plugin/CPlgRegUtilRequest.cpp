// The request path of the enrolment part: the keys of the records made or
// found, one PKCS#10 per key signed with it (on the token, or by the CSP),
// the enrolment attributes a CA reads (provider, host and user, template,
// subject alternative name), and the package handed to the page: the
// requests one after the other, or one CMC request with the one-time
// password, as Base64, percent-encoded or hex text.
#include "plugin/CPlgRegUtil.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateAlgorithms.h"
#include "client/Pkcs7Signed.h"
#include "client/TokenCrypto.h"
#include "client/TokenCryptoTables.h"
#include "der/cms/CDerCMC.h"
#include "der/cms/CDerPkcs10.h"
#include "der/crypto/Random.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Turns each key record into a signed PKCS#10 and leaves the encoded package in m_resultText.
// CreateRequest picks the CSP or the token path; both walk m_keys in order, and for each record
// gather the attributes, set the public key and subject, sign the encoded info and store the
// finished request in the record. Only when all records have succeeded does BuildRequestPackage
// read them back, so one failing key leaves no package. The attribute list m_requestInfos is
// shared by all keys and grows on first use. Results are 0 for success, 6 for most local failures,
// 19 for a bad subject, 2 for empty output, or a PKCS#11 code.
const PlgRegCspCalls& PlgRegCsp();

namespace
{

using RegBytes = std::vector<uint8_t>;

// Enrolment attributes and the parts of the certificate-extensions one.
constexpr const char* kOidEnrolmentCsp = "1.3.6.1.4.1.311.13.2.2";
constexpr const char* kOidClientInformation = "1.3.6.1.4.1.311.21.20";
constexpr const char* kOidCertificateExtensions = "1.3.6.1.4.1.311.2.1.14";
constexpr const char* kOidTemplateName = "1.3.6.1.4.1.311.20.2";
// A part of the enrolment attributes reaching this size is left out.
constexpr size_t kAttributeLimit = 128;
// Longest provider and computer names taken.
constexpr size_t kNameLimit = 63;

// Hash algorithm identifiers of CryptoAPI.
constexpr uint32_t kCalgMd5 = 0x8003;
constexpr uint32_t kCalgSha1 = 0x8004;
constexpr uint32_t kCalgSha256 = 0x800C;
constexpr uint32_t kCalgSha384 = 0x800D;
constexpr uint32_t kCalgSha512 = 0x800E;
// Key specs of CryptoAPI.
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;

// TLV with a DER length.
RegBytes Tlv(uint8_t tag, const RegBytes& contents)
{
    RegBytes out{tag};
    const size_t length = contents.size();
    if (length < 0x80)
        out.push_back(static_cast<uint8_t>(length));
    else
    {
        // Long form: the count of length bytes goes into the low bits of the first byte, then the
        // length follows big-endian without leading zeros. 300 is 0x012C, so count is 2 and the
        // bytes are 82 01 2C.
        uint8_t count = 0;
        for (size_t rest = length; rest; rest >>= 8)
            ++count;
        out.push_back(static_cast<uint8_t>(0x80 | count));
        for (int shift = 8 * (count - 1); shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(length >> shift));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

RegBytes TextTlv(uint8_t tag, const std::string& text)
{
    return Tlv(tag, RegBytes(text.begin(), text.end()));
}

RegBytes OidTlv(const char* oid)
{
    uint8_t element[64];
    uint64_t length = sizeof element;
    // The buffer receives the whole element, tag and length included, so callers join it as it is.
    // An OID that cannot be coded gives an empty vector, which Join adds as nothing.
    if (DerOidFromText(oid, element, &length) != kDerOk)
        return {};
    return RegBytes(element, element + length);
}

RegBytes Join(std::initializer_list<RegBytes> parts)
{
    RegBytes out;
    for (const RegBytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// BMPString of the text, each byte one UTF-16BE unit (names and templates
// in ASCII, as the CA's directory keeps them).
RegBytes BmpString(const std::string& text)
{
    RegBytes units;
    for (unsigned char c : text)
    {
        units.push_back(0);
        units.push_back(c);
    }
    return Tlv(0x1E, units);
}

// The product's provider name: [CSP] Name, else the agent's name and
// " - CSP"; at most 63 characters.
std::string ProviderName()
{
    std::string name;
    if (!ConfigReadGlobalValue("CSP", "Name", name) || name.empty())
        name = std::string(ProductIdentityAgentName()) + " - CSP";
    if (name.size() > kNameLimit)
        name.resize(kNameLimit);
    return name;
}

std::string ComputerName()
{
    char host[256] = {};
    // One byte less than the buffer is offered and the buffer starts zeroed, so a host name cut to
    // fit still ends in a zero. A failed call gives an empty name, which is then coded as an empty
    // string.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string name = host;
    if (name.size() > kNameLimit)
        name.resize(kNameLimit);
    return name;
}

std::string ProgramFileName()
{
    char path[512] = {};
    if (!HelperGetApplicationPath(path, sizeof path))
        return "";
    // Keeps what follows the last slash; a path without one is returned whole.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The UTCTime of now (YYMMDDhhmmssZ).
bool UtcTimeNow(RegBytes& element)
{
    char stamp[16];
    if (!HelperUtcTimeStamp(stamp, sizeof stamp))
        return false;
    // UTCTime has a two-digit year, so the two century digits are skipped: 20300131120000Z becomes
    // 300131120000Z. The full stamp is 15 characters and its zero, which just fills the buffer.
    element = TextTlv(0x17, std::string(stamp + 2));
    return true;
}

// True when every attribute of the subject text ("key=value" joined by
// ',' or '+') names an attribute type: the name coder writes an unknown
// key as an empty OID, which no CA can read.
bool IsSubjectText(const std::string& text)
{
    size_t start = 0;
    // An empty text passes, as a request may have an empty subject. With "CN=a,O=b" the first part
    // ends at 4 and the second at 8, and start becomes 9, past the end. After a trailing separator
    // start equals the size, so one more empty part is checked and refused. A comma inside a value
    // splits it too, so "CN=a, b" is refused because " b" has no equals sign.
    while (!text.empty() && start <= text.size())
    {
        const size_t end = std::min(text.find_first_of(",+", start), text.size());
        const std::string attribute = text.substr(start, end - start);
        const size_t equals = attribute.find('=');
        uint8_t oid[64];
        uint64_t length = sizeof oid;
        // A usable OID element has a tag, a length and at least one content byte, hence 3; the
        // empty OID 06 00 has only 2.
        if (equals == std::string::npos ||
            DerOidFromText(attribute.substr(0, equals).c_str(), oid, &length) != kDerOk || length < 3)
            return false;
        start = end + 1;
    }
    return true;
}

// Sets the subject; 0, or 19 for a text that is no name.
int SetRequestSubject(CDerPkcs10& request, const std::string& subject)
{
    // The text is checked before SetName, because the name coder does not itself refuse an unknown
    // key.
    if (!IsSubjectText(subject) || request.SetName(true, subject.c_str()) != kDerOk)
    {
        TraceWrite("PlgRegUtil - Failed to set subject");
        return 19;
    }
    return 0;
}

// The request's public key (kept in the record too) and subject; 0, 6, 19.
int SetKeyAndSubject(CDerPkcs10& request, CPlgRegUtil::KeyRecord& record, const RegBytes& publicKeyInfo,
                     const std::string& subject)
{
    if (request.SetPublicKeyInfo(publicKeyInfo.data(), publicKeyInfo.size()) != kDerOk)
    {
        TraceWrite("PlgRegUtil - Failed to set public key");
        return 6;
    }
    // Kept only once the request coder has accepted the key; it stays in the record even if the
    // subject is then refused.
    record.publicKeyInfo = publicKeyInfo;
    return SetRequestSubject(request, subject);
}

// The CertificationRequestInfo to sign; 0 or 6.
int InfoToSign(CDerPkcs10& request, RegBytes& info)
{
    // The first call, without a buffer, only asks for the size; the second fills the buffer and
    // corrects the length. The bytes are the ones signed, so key, subject and attributes must all
    // be set before this runs.
    uint64_t length = 0;
    request.GetInfoEncoding(nullptr, &length);
    info.assign(length, 0);
    if (length == 0 || request.GetInfoEncoding(info.data(), &length) != kDerOk)
    {
        TraceWrite("PlgRegUtil - Failed to get to be signed");
        return 6;
    }
    info.resize(length);
    return 0;
}

// The signature set under its algorithm and the request encoded into the
// record; 0 or 6.
int CompleteRequest(CDerPkcs10& request, const char* oid, const RegBytes& signature, const RegBytes& info,
                    CPlgRegUtil::KeyRecord& record)
{
    if (!oid || request.SetSignature(oid, signature.data(), signature.size()) != kDerOk)
    {
        TraceWrite("PlgRegUtil - Failed to set signature");
        return 6;
    }
    // The 256 spare bytes hold what surrounds the info and the signature: the outer SEQUENCE, the
    // algorithm identifier and the BIT STRING header. Encode takes the capacity in length and
    // gives back the size used, to which the buffer is then cut.
    RegBytes encoded(info.size() + signature.size() + 256);
    uint64_t length = encoded.size();
    if (request.Encode(encoded.data(), &length) != kDerOk)
    {
        TraceWrite("PlgRegUtil - Failed to get request");
        return 6;
    }
    encoded.resize(length);
    record.request = std::move(encoded);
    return 0;
}

// The RSA signature a CSP gives is little-endian.
void Reverse(RegBytes& bytes)
{
    std::reverse(bytes.begin(), bytes.end());
}

} // namespace

// ---- Requests ------------------------------------------------------------------------------

int CPlgRegUtil::CreateRequest()
{
    // A provider name decides alone: when it is set, the token path is not tried, even if a token
    // label is set too.
    if (!m_csp.empty())
        return CreateRequestCsp();
    return CreateRequestPkcs11();
}

int CPlgRegUtil::CreateRequestPkcs11()
{
    // The token has to exist before a session can be opened on it, so a failure here returns
    // before there is anything to close.
    if (!m_tokenLabel.empty())
    {
        const int rc = CreateToken();
        if (rc != 0)
        {
            TraceWrite("PlgRegUtil - Failed to create token");
            return rc;
        }
    }
    CK_SESSION_HANDLE session = 0;
    int result = static_cast<int>(StartKeySession(&session));
    // Without a handle there is nothing to close, so the start code is returned directly. If a
    // handle came back along with an error, the loop and the package are skipped but the session
    // is still closed at the end.
    if (!session)
        return result;
    for (size_t i = 0; result == 0 && i < m_keys.size(); ++i)
    {
        // A record marked for reuse has its pair looked up by id; otherwise a new pair is
        // generated. Both ways give the two handles that the signing below needs.
        KeyRecord& record = m_keys[i];
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        CK_RV rv;
        if (record.reuse)
            rv = FindKeyPair(session, record.id, &publicKey, &privateKey);
        else
            rv = GenerateRecordKeyPair(session, record, &publicKey, &privateKey);
        if (rv != CKR_OK)
        {
            TraceWrite("PlgRegUtil - Failed to get key pair");
            // The token's own code is passed on here, so callers can see PKCS#11 values as well as
            // 6 and 19.
            result = static_cast<int>(rv);
            break;
        }
        // The default must be filled in before the request is built, since AddRequestAttributes
        // reads the usage from the record.
        if (record.usage == 0)
            record.usage = DefaultKeyUsage();
        result = CreatePkcs11Pkcs10(session, publicKey, privateKey, record);
        if (result != 0)
        {
            TraceWrite("PlgRegUtil - Failed to generate key pair");
            break;
        }
        // Called once per record, when its request is complete and before the package is built
        // from it.
        RequestHook(record);
    }
    if (result == 0)
    {
        result = BuildRequestPackage();
        if (result != 0)
            TraceWrite("PlgRegUtil - Failed to create request package");
    }
    WrapperPkcs11().C_CloseSession(session);
    return result;
}

int CPlgRegUtil::CreateRequestCsp()
{
    const PlgRegCspCalls& csp = PlgRegCsp();
    for (KeyRecord& record : m_keys)
    {
        if (record.size == 0)
            record.size = 1024;
        // 255 stands for no particular usage: AddRequestAttributes then asks for no key usage, and
        // the key spec below becomes key exchange.
        if (record.usage == 0)
            record.usage = 255;
        // Only a usage of exactly 0x40 gives a signature key. Any other value, such as 0xC0 or the
        // default 255, gives a key exchange key.
        const uint32_t keySpec = record.usage == 0x40 ? kAtSignature : kAtKeyExchange;
        const uint32_t type = csp.getProviderType(m_csp.c_str());
        // 36 decimal digits in groups of 8, 4, 4, 4 and 12.
        std::string container;
        // Keeps only random bytes that happen to be ASCII digits, which makes each digit equally
        // likely. As 10 of 256 values qualify, about 920 bytes are drawn for 36 digits. An
        // unregistered provider (type 0) skips the loop and a failing generator ends it early;
        // both leave a name too short to be used.
        while (type && container.size() < 36)
        {
            uint8_t random[8];
            if (RandomGenerate(random, sizeof random) != CKR_OK)
                break;
            for (uint8_t byte : random)
                if (byte >= '0' && byte <= '9' && container.size() < 36)
                    container += static_cast<char>(byte);
        }
        // The dashes overwrite digits rather than being inserted, so the length stays 36 with 32
        // digits left. The size test keeps a name that was cut short from being written past its
        // end.
        for (size_t at : {8, 13, 18, 23})
            if (at < container.size())
                container[at] = '-';
        const char* pin = m_regPassword.empty() ? nullptr : m_regPassword.c_str();
        // The operands are tested in order, so the provider is not asked for a key unless it is
        // registered and the container name is complete.
        const bool made = type && container.size() == 36 &&
                          csp.generateKey(m_csp.c_str(), type, container.c_str(), keySpec, pin);
        if (!made || CreateCspPkcs10(container.c_str(), keySpec, record) != 0)
        {
            if (!type)
                TraceWrite("PlgRegUtil - Provider not registered (%s)", m_csp.c_str());
            TraceWrite("PlgRegUtil - Failed to generate key pair");
            return 6;
        }
    }
    const int result = BuildRequestPackage();
    if (result != 0)
        TraceWrite("PlgRegUtil - Failed to create request package");
    return result;
}

// ---- One PKCS#10 --------------------------------------------------------------------------------

int CPlgRegUtil::AddRequestAttributes(CDerPkcs10& request, const KeyRecord& record)
{
    // Runs again for each key on the same member list. Attributes added for the first key are
    // found by their OID for the next one and not added twice.
    AddEnrolmentAttributes();
    bool anyInfo = false;
    bool extensionRequest = false;
    for (const RequestInfo& info : m_requestInfos)
    {
        anyInfo = anyInfo || !info.oid.empty();
        // An extension request already in the list takes precedence: no second attribute with that
        // OID is built from the key usage.
        extensionRequest = extensionRequest || info.oid == kOidExtensionRequest;
    }
    const bool withTime = (m_regFlags & kPlgRegFlagTime) != 0;
    if (record.usage != 255 && (record.usage & 0xFF))
    {
        const uint8_t usage = static_cast<uint8_t>(record.usage & 0xFF);
        request.SetRequestKeyUsage(usage);
        // The coder requests the key usage only when no other attribute is
        // there; with others it goes in as an extension request of its own,
        // so that a request with enrolment attributes still asks for it.
        if ((anyInfo || withTime) && !extensionRequest)
        {
            // DER wants the count of unused trailing bits in a named bit string. The loop finds
            // the lowest set bit: for usage 0xA0 that is bit 5, giving 03 02 05 A0; for 0x80 it
            // stops at 7. The usage is not zero here, so a set bit is always found.
            uint8_t unused = 0;
            while (unused < 7 && !(usage & (1u << unused)))
                ++unused;
            const RegBytes keyUsage =
                Tlv(0x30, Join({OidTlv(kOidKeyUsage), Tlv(0x04, Tlv(0x03, {unused, usage}))}));
            // The outer SEQUENCE is the list of extensions, here with a single entry; the inner
            // one is the extension itself, its OID and its value inside an OCTET STRING.
            const RegBytes extensions = Tlv(0x30, keyUsage);
            if (request.AddAttribute(kOidExtensionRequest, extensions.data(), extensions.size()) != kDerOk)
            {
                TraceWrite("PlgRegUtil - Failed to set request info (%s)", kOidExtensionRequest);
                return 6;
            }
        }
    }
    int result = 0;
    // Goes on after a refused attribute so that each refused one is traced; the failure is
    // returned after the loop. Entries without an OID are passed over.
    for (const RequestInfo& info : m_requestInfos)
        if (!info.oid.empty() &&
            request.AddAttribute(info.oid.c_str(), info.value.data(), info.value.size()) != kDerOk)
        {
            TraceWrite("PlgRegUtil - Failed to set request info (%s)", info.oid.c_str());
            result = 6;
        }
    if (result != 0)
        return result;
    if (withTime)
    {
        RegBytes now;
        if (!UtcTimeNow(now) || request.AddAttribute(kOidSigningTime, now.data(), now.size()) != kDerOk)
        {
            TraceWrite("PlgRegUtil - Failed to set request signing time");
            return 6;
        }
    }
    return 0;
}

int CPlgRegUtil::CreatePkcs11Pkcs10(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                    CK_OBJECT_HANDLE privateKey, KeyRecord& record)
{
    CDerPkcs10 request;
    int result = AddRequestAttributes(request, record);
    if (result != 0)
        return result;
    CK_MECHANISM_TYPE mechanism = 0;
    RegBytes publicKeyInfo;
    // The mechanism comes back with the key and decides how the request is signed; a key that
    // yields none cannot be used.
    if (GetPublicKeyInfo(session, publicKey, &mechanism, publicKeyInfo) != CKR_OK || !mechanism)
    {
        TraceWrite("PlgRegUtil - Failed to get public key value");
        return 6;
    }
    // Attributes, key and subject are all in place after this step, so the info encoded for
    // signing covers them.
    result = SetKeyAndSubject(request, record, publicKeyInfo, m_subject);
    if (result != 0)
        return result;
    return SignPkcs11Request(session, privateKey, mechanism, request, record);
}

int CPlgRegUtil::SignPkcs11Request(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey,
                                   CK_MECHANISM_TYPE mechanism, CDerPkcs10& request, KeyRecord& record)
{
    RegBytes info;
    if (InfoToSign(request, info) != 0)
        return 6;
    // RSASSA-PSS signs with MGF1 of its hash and a salt of the hash's size.
    HelperPkcs11Mechanism signing;
    // Declared outside the lambda, so the address handed to signing.Set stays valid for the whole
    // of both signing attempts.
    CK_RSA_PKCS_PSS_PARAMS pss{};
    CK_MECHANISM_TYPE digest = 0;
    CK_MECHANISM_TYPE part = 0;
    // The same OID is split into hash and scheme and later written into the request. It therefore
    // names the algorithm correctly whether the token hashes or the hash is made here.
    const char* oid = CertificateOidFromMechanism(mechanism);
    if (!oid || !CertificateSplitMechanism(oid, &digest, &part, nullptr))
    {
        TraceWrite("PlgRegUtil - Failed to sign data");
        return 6;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    RegBytes signature;
    CK_ULONG signatureLength = 0;
    auto sign = [&](CK_MECHANISM_TYPE type, const RegBytes& data) -> CK_RV
    {
        if (part == CKM_RSA_PKCS_PSS)
        {
            // The salt length in bytes, equal to the hash size; any digest other than the three
            // named is taken as 64 bytes, the size of SHA-512.
            const CK_ULONG hashLength = digest == CKM_SHA_1    ? 20
                                        : digest == CKM_SHA256 ? 32
                                        : digest == CKM_SHA384 ? 48
                                                               : 64;
            pss = {digest, HelperPkcs11MgfOfDigest(digest), hashLength};
            signing.Set(type, &pss, sizeof pss);
        }
        else
            signing.Set(type);
        auto* bytes = const_cast<uint8_t*>(data.data());
        const auto length = static_cast<CK_ULONG>(data.size());
        // The first C_Sign has no buffer and only returns the length needed, which leaves the
        // operation active in PKCS#11; the second one signs and ends it. The lambda can be run
        // again, as each run starts with its own C_SignInit.
        CK_RV rv = p11.C_SignInit(session, signing.Get(), privateKey);
        if (rv == CKR_OK)
            rv = p11.C_Sign(session, bytes, length, nullptr, &signatureLength);
        if (rv == CKR_OK)
        {
            signature.resize(signatureLength);
            rv = p11.C_Sign(session, bytes, length, signature.data(), &signatureLength);
        }
        return rv;
    };
    // A mechanism the token does not list is treated like one it refuses, and both lead to the
    // fallback. Any other signing error is final.
    CK_RV rv =
        HelperPkcs11TokenHasMechanism(session, mechanism) ? sign(mechanism, info) : CKR_MECHANISM_INVALID;
    // A token without the hash-and-sign mechanism (softhsm2 lists ECDSA
    // with a hash but refuses it) signs the hash made here with the bare
    // scheme: ECDSA or PSS over the hash, PKCS#1 v1.5 over its DigestInfo.
    if (rv == CKR_MECHANISM_INVALID)
    {
        uint8_t* hash = nullptr;
        uint64_t hashLength = 0;
        RegBytes toSign;
        // The hash is copied so that its buffer can be freed at once. If hashing fails, toSign
        // stays empty and the signing below is replaced by CKR_FUNCTION_FAILED.
        if (Pkcs7Digest(digest, info.data(), info.size(), &hash, &hashLength))
            toSign.assign(hash, hash + hashLength);
        delete[] hash;
        CK_ULONG length = 0;
        // The bare PKCS#1 v1.5 mechanism only pads what it is given, so the hash has to be wrapped
        // with its algorithm identifier first. For SHA-256 that is 19 bytes of prefix and 32 of
        // hash, 51 in all. The first call asks for the size, the second writes the block.
        if (part == CKM_RSA_PKCS && !toSign.empty() &&
            HelperPkcs11EncodeDigestInfo(digest, toSign.data(), static_cast<CK_ULONG>(toSign.size()), nullptr,
                                         &length))
        {
            RegBytes block(length);
            HelperPkcs11EncodeDigestInfo(digest, toSign.data(), static_cast<CK_ULONG>(toSign.size()),
                                         block.data(), &length);
            block.resize(length);
            toSign = std::move(block);
        }
        // The table gives the ECDSA rows themselves as their signature part.
        const CK_MECHANISM_TYPE bare = part == CKM_RSA_PKCS || part == CKM_RSA_PKCS_PSS ? part : CKM_ECDSA;
        rv = toSign.empty() ? CKR_FUNCTION_FAILED : sign(bare, toSign);
    }
    if (rv != CKR_OK)
    {
        TraceWrite("PlgRegUtil - Failed to sign data");
        return 6;
    }
    // The second C_Sign may report fewer bytes than the first one asked for, so the buffer is cut
    // to the final length.
    signature.resize(signatureLength);
    return CompleteRequest(request, oid, signature, info, record);
}

uint32_t CPlgRegUtil::ChooseCspAlgorithm(const char** signatureOid)
{
    // The rows pair each hash with its PKCS#1 v1.5 RSA signature OID, so the provider's hash and
    // the algorithm named in the request cannot drift apart. A new hash needs all three values.
    static const struct
    {
        CK_MECHANISM_TYPE digest;
        uint32_t algorithm;
        const char* oid; // the signature algorithm of the request
    } kHashes[] = {
        {CKM_MD5, kCalgMd5, "1.2.840.113549.1.1.4"},
        {CKM_SHA_1, kCalgSha1, "1.2.840.113549.1.1.5"},
        {CKM_SHA256, kCalgSha256, "1.2.840.113549.1.1.11"},
        {CKM_SHA384, kCalgSha384, "1.2.840.113549.1.1.12"},
        {CKM_SHA512, kCalgSha512, "1.2.840.113549.1.1.13"},
    };
    // SHA-256 is used when no algorithm is configured.
    CK_MECHANISM_TYPE digest = CKM_SHA256;
    CK_MECHANISM_TYPE part = 0;
    // The configured OID may name a whole signature algorithm, from which the hash is taken, or,
    // when it cannot be split, a hash alone.
    if (!m_regAlgorithm.empty() &&
        !CertificateSplitMechanism(m_regAlgorithm.c_str(), &digest, &part, nullptr))
        digest = HelperPkcs11DigestFromOid(m_regAlgorithm.c_str());
    for (const auto& hash : kHashes)
        if (hash.digest == digest)
        {
            *signatureOid = hash.oid;
            return hash.algorithm;
        }
    // A hash outside the table gives 0 and leaves the caller's OID pointer as it was;
    // CreateCspPkcs10 stops on the 0.
    return 0;
}

int CPlgRegUtil::CreateCspPkcs10(const char* container, uint32_t keySpec, KeyRecord& record)
{
    const PlgRegCspCalls& csp = PlgRegCsp();
    CDerPkcs10 request;
    int result = AddRequestAttributes(request, record);
    if (result != 0)
        return result;
    const char* signatureOid = nullptr;
    const uint32_t algorithm = ChooseCspAlgorithm(&signatureOid);
    if (!algorithm)
    {
        TraceWrite("PlgRegUtil - Failed to get key algorithm");
        return 6;
    }
    RegBytes publicKeyInfo;
    if (csp.getPublicKey(m_csp.c_str(), 0, keySpec, container, publicKeyInfo) != 0)
    {
        TraceWrite("PlgRegUtil - Failed to get key value");
        return 6;
    }
    result = SetKeyAndSubject(request, record, publicKeyInfo, m_subject);
    if (result != 0)
        return result;
    RegBytes info;
    if (InfoToSign(request, info) != 0)
        return 6;
    RegBytes signature;
    const char* pin = m_regPassword.empty() ? nullptr : m_regPassword.c_str();
    // The provider gets the encoded info itself along with the hash identifier, not a hash made
    // here. Success with an empty signature counts as a failure.
    if (csp.signHash(m_csp.c_str(), pin, keySpec, container, algorithm, info.data(), info.size(),
                     signature) != 0 ||
        signature.empty())
    {
        TraceWrite("PlgRegUtil - Failed to sign data");
        return 6;
    }
    // The request names the hash and the key's scheme together, as a CA
    // checks it, and carries the signature big-endian.
    Reverse(signature);
    return CompleteRequest(request, signatureOid, signature, info, record);
}

// ---- Enrolment attributes ------------------------------------------------------------------------

void CPlgRegUtil::AddEnrolmentAttributes()
{
    auto present = [this](const char* oid)
    {
        for (const RequestInfo& info : m_requestInfos)
            if (info.oid == oid)
                return true;
        return false;
    };
    auto append = [this, &present](const char* oid, const RegBytes& value)
    {
        // The limit applies to the whole encoded value. For the provider attribute, a name of 58
        // characters takes 116 bytes as BMPString contents and 126 in all and goes in; with 59 the
        // value reaches 128 and is left out.
        if (value.size() >= kAttributeLimit || present(oid))
            return;
        m_requestInfos.push_back({oid, value});
    };
    // Without a user neither the provider nor the client information is added; the template and
    // the alternative name below do not depend on it.
    if (!m_user.empty())
    {
        // SEQUENCE { INTEGER 1, BMPString provider, BIT STRING {} }
        append(kOidEnrolmentCsp,
               Tlv(0x30, Join({{0x02, 0x01, 0x01}, BmpString(ProviderName()), {0x03, 0x01, 0x00}})));
        // SEQUENCE { INTEGER 0, UTF8String computer, user, program }
        append(kOidClientInformation, Tlv(0x30, Join({{0x02, 0x01, 0x00},
                                                      TextTlv(0x0C, ComputerName()),
                                                      TextTlv(0x0C, m_user),
                                                      TextTlv(0x0C, ProgramFileName())})));
    }
    // An entry with this OID is kept as it is, whether it was supplied beforehand or added for an
    // earlier key.
    if ((m_template.empty() && m_subjectAltName.empty()) || present(kOidCertificateExtensions))
        return;
    RegBytes extensions;
    // The limit is checked for each extension alone, so an overlong template does not take the
    // alternative name with it.
    auto add = [&extensions](const RegBytes& extension)
    {
        if (extension.size() < kAttributeLimit)
            extensions.insert(extensions.end(), extension.begin(), extension.end());
    };
    // A template of 55 characters makes an extension of 127 bytes and is kept; one more character
    // and it is dropped without an error.
    if (!m_template.empty())
        add(Tlv(0x30, Join({OidTlv(kOidTemplateName), Tlv(0x04, BmpString(m_template))})));
    if (!m_subjectAltName.empty())
    {
        // The text is "upn" or "upn;mail". Without a separator find gives npos and substr takes
        // the whole text as the UPN.
        const size_t separator = m_subjectAltName.find(';');
        const std::string upn = m_subjectAltName.substr(0, separator);
        // otherName [0] { UPN OID, [0] { UTF8String } }, then rfc822Name [1].
        RegBytes names = Tlv(0xA0, Join({OidTlv(kOidUserPrincipalName), Tlv(0xA0, TextTlv(0x0C, upn))}));
        // A separator at the very end adds no mail name, so no empty rfc822Name is written.
        if (separator != std::string::npos && separator + 1 < m_subjectAltName.size())
            names = Join({names, TextTlv(0x81, m_subjectAltName.substr(separator + 1))});
        add(Tlv(0x30, Join({OidTlv(kOidSubjectAltName), Tlv(0x04, Tlv(0x30, names))})));
    }
    // Pushed directly, not through append: two extensions, each under the limit, may together
    // exceed 128 bytes and still belong in.
    if (!extensions.empty())
        m_requestInfos.push_back({kOidCertificateExtensions, Tlv(0x30, extensions)});
}

// ---- The package -------------------------------------------------------------------------------

int CPlgRegUtil::BuildRequestPackage()
{
    RegBytes package;
    if (m_requestType == kPlgRequestPkcs10)
    {
        // No separator is needed between the requests, since the DER length at the start of each
        // one tells where it ends. Their order is that of the records.
        for (const KeyRecord& record : m_keys)
            package.insert(package.end(), record.request.begin(), record.request.end());
    }
    else if (m_requestType == kPlgRequestCmc)
    {
        if (m_oneTimePassword.empty())
        {
            TraceWrite("PlgRegUtil - One time password missing");
            return 6;
        }
        CDerCMC cmc;
        // An upper estimate of the encoded size: a fixed 1024 for the CMC structure, the password,
        // and 16 bytes of wrapping per request. Whoever adds parts to the CMC must raise it, as
        // the encoder is given only this much room.
        size_t room = 1024 + m_oneTimePassword.size();
        bool added = true;
        for (const KeyRecord& record : m_keys)
        {
            room += record.request.size() + 16;
            // After the first refused request no further one is added, and the failure is reported
            // once at the encoding step.
            added = added && cmc.AddRequest(record.request.data(), record.request.size()) == kDerOk;
        }
        const auto* password = reinterpret_cast<const uint8_t*>(m_oneTimePassword.data());
        added = added && cmc.SetOneTimePassword(password, m_oneTimePassword.size()) == kDerOk;
        package.resize(room);
        uint64_t length = package.size();
        if (!added || cmc.Encode(package.data(), &length) != kDerOk)
        {
            TraceWrite("PlgRegUtil - Failed to encode CMC");
            return 6;
        }
        package.resize(length);
    }
    else
    {
        TraceWrite("PlgRegUtil - Unknown request (%d)", m_requestType);
        return 6;
    }
    if (TraceIsOn())
        TraceWriteDataFile("req.bin", package.data(), package.size());
    char* text = nullptr;
    int64_t written = 0;
    const bool base64 = (m_regFlags & kPlgRegFlagBase64) != 0;
    const bool percent = (m_regFlags & kPlgRegFlagURLEncode) != 0;
    if (base64)
    {
        written = Base64EncodeAlloc(&text, package.data(), package.size());
        // Percent-encoding over Base64 protects the characters +, / and =, which have a meaning of
        // their own in URLs. With the percent flag alone the DER bytes are escaped directly, and
        // with neither flag the result is hex.
        if (percent && written > 0 && text)
        {
            char* escaped = nullptr;
            const int64_t escapedLength = PercentEncode(&escaped, text, static_cast<size_t>(written));
            // The Base64 text is released before the pointer moves to the escaped copy, leaving a
            // single buffer for the free at the end. If escaping fails, text is null and the
            // result ends up empty.
            std::free(text);
            text = escaped;
            written = escapedLength;
        }
    }
    else if (percent)
        written = PercentEncode(&text, package.data(), package.size());
    else
    {
        // HexFromBytes returns no length, so it is worked out as two digits per byte.
        text = HexFromBytes(package.data(), package.size());
        written = text ? static_cast<int64_t>(2 * package.size()) : 0;
    }
    m_resultText = written > 0 && text ? std::string(text, static_cast<size_t>(written)) : std::string();
    std::free(text);
    // Empty text gives 2 rather than 6. In the hex form this also covers a package with no
    // records, where the length is 2 times 0.
    return m_resultText.empty() ? 2 : 0;
}
