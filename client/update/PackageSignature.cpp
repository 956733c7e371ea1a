// The package signature check (see the header): the detached CMS signature
// checked in software, the chain to the configured CAs, validity, CRLs, the
// denied signers and the maker's name.
#include "client/update/PackageSignature.h"

#include "client/CertificateAlgorithms.h"
#include "client/update/UpdateSettingRows.h"
#include "der/cms/CDerPkcs7.h"
#include "der/cms/DerPkcs7Support.h"
#include "der/crypto/DigestContext.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CDerCert.h"
#include "der/x509/CertVerify.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char* kOidOrganization = "2.5.4.10";
// The signer counts as one, so at most nine issuers are added before the search for a configured
// CA ends.
constexpr size_t kMaxChain = 10;
constexpr size_t kCompanyMax = 63;
// Time texts compared as the 14 digits YYYYMMDDhhmmss.
constexpr size_t kTimeDigits = 14;

using Bytes = std::vector<uint8_t>;

struct CertificateDeleter
{
    // Records from CertificateCreate are given back through CertificateFree, so a plain delete
    // must not replace this.
    void operator()(CCertificate* record) const { CertificateFree(record); }
};
using CertificateHold = std::unique_ptr<CCertificate, CertificateDeleter>;

bool ReadWhole(const std::string& path, Bytes& out)
{
    char* bytes = nullptr;
    const size_t length = HelperReadFile(&bytes, path.c_str());
    if (!bytes)
        return false;
    // The bytes are copied so that the C buffer can be freed here. An empty file for which a
    // buffer came back is a success with an empty out; Load tests for that itself.
    out.assign(bytes, bytes + length);
    std::free(bytes);
    return true;
}

bool SameElement(const DerValue& a, const DerValue& b)
{
    // Names and serial numbers are compared byte for byte as encoded, with no case folding or
    // conversion between string types. An empty value matches nothing, not even another empty one,
    // so a missing name cannot link two certificates.
    return !a.Empty() && a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

// A UTCTime or GeneralizedTime text (with "Z") as its 14 digits.
bool TimeDigits(const std::string& text, std::string& out)
{
    // With the "Z", 13 characters are YYMMDDhhmmss and 15 are YYYYMMDDhhmmss. Texts with fractions
    // of a second or a zone offset fail the length, "Z" or digit test.
    const bool utc = text.size() == 13;
    if ((!utc && text.size() != 15) || text.back() != 'Z')
        return false;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    // A two-digit year of 50 or more belongs to the 1900s: 491231235959Z becomes 20491231235959,
    // and 500101000000Z becomes 19500101000000.
    out = utc ? (text[0] >= '5' ? "19" : "20") + text.substr(0, 12) : text.substr(0, kTimeDigits);
    return true;
}

std::string NowDigits()
{
    char now[16] = {};
    CertificateFormatTime(now, 0);
    return std::string(now, kTimeDigits);
}

// True when the certificate's validity holds now (an unreadable one does not).
bool ValidNow(CDerCert& cert)
{
    char notBefore[32] = {};
    char notAfter[32] = {};
    std::string before;
    std::string after;
    if (cert.GetValidity(notBefore, sizeof notBefore, notAfter, sizeof notAfter) != 1 ||
        !TimeDigits(notBefore, before) || !TimeDigits(notAfter, after))
        return false;
    const std::string now = NowDigits();
    // All three texts have 14 digits with the largest unit first, so string order is time order.
    // Both end points count as valid.
    return before <= now && now <= after;
}

// The PEM blocks of the label in the file, each decoded.
std::vector<Bytes> PemBlocks(const std::string& path, const char* label)
{
    std::vector<Bytes> blocks;
    Bytes file;
    if (!ReadWhole(path, file))
        return blocks;
    const std::string text(file.begin(), file.end());
    const std::string begin = std::string("-----BEGIN ") + label + "-----";
    const std::string end = std::string("-----END ") + label + "-----";
    // Each search goes on behind the last END line. A block without an END line stops the scan,
    // and the blocks found before it are still returned.
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at))
    {
        const size_t body = at + begin.size();
        const size_t stop = text.find(end, body);
        if (stop == std::string::npos)
            break;
        // Base64 text is longer than the bytes it stands for, so the text's length is room enough;
        // the block is cut to the decoded count afterwards.
        Bytes block(stop - body);
        const int64_t decoded = Base64Decode(block.data(), block.size(), text.data() + body, stop - body);
        // A block that does not decode is left out without spoiling the others.
        if (decoded > 0)
        {
            block.resize(static_cast<size_t>(decoded));
            blocks.push_back(std::move(block));
        }
        at = stop + end.size();
    }
    return blocks;
}

// A path of a setting: a name without a folder lies in the install folder.
std::string SettingPath(const std::string& value)
{
    // An empty value must stay empty, because Evaluate reads that as "not configured"; with the
    // folder put before it, it would look like a file.
    if (value.empty() || value.find('/') != std::string::npos)
        return value;
    char folder[1024] = {};
    if (!GetInstallDirectory(folder, sizeof folder))
        return value;
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + value;
}

struct Settings
{
    // An empty member means the setting is absent. Without caFile there is no anchor, so Evaluate
    // cannot get beyond kSignatureNotTrusted; without crlFile the revocation check is skipped; an
    // empty denied list blocks no thumbprint.
    std::string caFile;
    std::string crlFile;
    std::string denied;
};

Settings ReadSettings()
{
    Settings settings;
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return settings;
    const CSettingsReader reader(&config);
    settings.caFile = SettingPath(reader.Text(update_settings::kSignatureCa));
    settings.crlFile = SettingPath(reader.Text(update_settings::kSignatureCrl));
    settings.denied = reader.Text(update_settings::kSignatureDenied);
    return settings;
}

// True when the ';'-list holds the thumbprint (hex, any case; blanks and
// ':' inside an entry are ignored).
bool IsDenied(const std::string& list, const char* thumbprint)
{
    std::string entry;
    // The loop runs one step past the end, where a ';' is supplied, so the last entry is compared
    // without needing a separator. "AB:CD 12;34" yields the entries ABCD12 and 34.
    for (size_t at = 0; at <= list.size(); ++at)
    {
        const char c = at < list.size() ? list[at] : ';';
        if (c == ';')
        {
            if (!entry.empty() && StrCompareNoCase(entry.c_str(), thumbprint) == 0)
                return true;
            entry.clear();
        }
        else if (c != ' ' && c != ':')
            entry.push_back(c);
    }
    return false;
}

// The signature algorithm OID of a SignerInfo: a bare key algorithm
// (rsaEncryption, as OpenSSL writes it) combined with the digest.
const char* SignatureOid(const DerAlgorithm& algorithm, CK_MECHANISM_TYPE digest)
{
    // rsaEncryption names only the key type, while the verification needs key type and digest
    // together: with SHA-256 it becomes the OID of sha256WithRSAEncryption. An OID that is neither
    // bare RSA nor bare EC is passed on unchanged.
    const char* oid = algorithm.oidText;
    if (std::strcmp(oid, kOidRsaEncryption) == 0)
        return CertificateOidFromMechanism(CertificateSignMechanism(CKK_RSA, digest));
    if (std::strcmp(oid, kOidEcPublicKey) == 0)
        return CertificateOidFromMechanism(CertificateSignMechanism(CKK_EC, digest));
    return oid;
}

int32_t VerifyWithCertificate(const char* oid, const uint8_t* data, uint64_t length, const uint8_t* signature,
                              uint64_t signatureLength, CDerCert& cert)
{
    const DerValue& key = cert.PublicKeyInfo();
    if (!oid || key.Empty())
        return kDerFailed;
    return DerVerifySignature(oid, data, length, signature, signatureLength, key.data, key.length);
}

// One CRL: its signed part, issuer, times and the serial numbers it lists.
struct Crl
{
    // The DerValue members point into the DER bytes given to DecodeCrl and own nothing, so that
    // buffer must outlive the Crl.
    DerValue tbs;
    DerAlgorithm algorithm;
    DerValue signature; // the BIT STRING contents without the unused-bits byte
    DerValue issuer;
    std::string thisUpdate;
    std::string nextUpdate; // empty when absent
    std::vector<DerValue> serials;
};

bool ReadTime(pkcs7::Walk& walk, std::string& out)
{
    DerValue element, contents;
    // Done is asked before at[0] is read, since at the end of the data there is no tag byte to
    // look at.
    if (walk.Done() || (walk.at[0] != 0x17 && walk.at[0] != 0x18) || walk.Next(&element, &contents) != kDerOk)
        return false;
    return TimeDigits(std::string(reinterpret_cast<const char*>(contents.data), contents.length), out);
}

bool DecodeCrl(const Bytes& der, Crl& crl)
{
    DerValue whole, top;
    // The outer element must span the whole input, so bytes after the CRL make it unreadable.
    if (pkcs7::ReadElement(der.data(), der.size(), &whole, &top) != kDerOk || whole.length != der.size())
        return false;
    pkcs7::Walk outer{top.data, top.length};
    DerValue algorithm, bits, tbsContents;
    // The three parts must come in this order with nothing behind them: signed part, algorithm,
    // BIT STRING. The bit string needs at least two bytes, a zero count of unused bits and then
    // the signature.
    if (outer.Next(&crl.tbs, &tbsContents) != kDerOk || outer.Next(&algorithm) != kDerOk ||
        DerDecodeAlgorithm(algorithm.data, algorithm.length, &crl.algorithm) != kDerOk || outer.Done() ||
        outer.at[0] != kDerTagBitString || outer.Next(nullptr, &bits) != kDerOk || bits.length < 2 ||
        bits.data[0] != 0 || !outer.Done())
        return false;
    crl.signature = {bits.data + 1, bits.length - 1};
    pkcs7::Walk tbs{tbsContents.data, tbsContents.length};
    DerValue skip;
    // The version is optional, so it is consumed only when an INTEGER stands there. The next skip
    // passes over the inner copy of the algorithm, which brings the walk to the issuer.
    if (!tbs.Done() && tbs.at[0] == kDerTagInteger && tbs.Next(&skip) != kDerOk)
        return false;
    if (tbs.Next(&skip) != kDerOk || tbs.Next(&crl.issuer) != kDerOk || !ReadTime(tbs, crl.thisUpdate))
        return false;
    // The tag is tested first, so an absent nextUpdate leaves the text empty, while one that is
    // present but unreadable fails the whole CRL.
    if (!tbs.Done() && (tbs.at[0] == 0x17 || tbs.at[0] == 0x18) && !ReadTime(tbs, crl.nextUpdate))
        return false;
    if (!tbs.Done() && tbs.at[0] == kDerTagSequence)
    {
        DerValue list;
        if (tbs.Next(nullptr, &list) != kDerOk)
            return false;
        // An entry that cannot be read fails the CRL instead of being passed over; otherwise a
        // revoked serial number could drop out unnoticed.
        for (pkcs7::Walk entries{list.data, list.length}; !entries.Done();)
        {
            DerValue entry, serial;
            if (entries.Next(nullptr, &entry) != kDerOk)
                return false;
            pkcs7::Walk fields{entry.data, entry.length};
            if (fields.Done() || fields.at[0] != kDerTagInteger || fields.Next(&serial) != kDerOk)
                return false;
            // The serial number is kept as a whole element, tag and length included, as
            // SameElement compares complete encodings.
            crl.serials.push_back(serial);
        }
    }
    return true;
}

// The revocation state of cert by the CRLs of its issuer: kSignatureTrusted,
// kSignatureRevoked, or kSignatureNoRevocation when no current CRL signed by
// the issuer is there.
uint32_t RevocationOf(CDerCert& cert, CDerCert& issuer, const std::vector<Bytes>& crls)
{
    const std::string now = NowDigits();
    bool current = false;
    for (const Bytes& der : crls)
    {
        Crl crl;
        // A CRL that does not decode, names another issuer, fails the check with the issuer's key
        // or lies outside its time window is passed over, not treated as an error. One without
        // nextUpdate does not run out.
        if (!DecodeCrl(der, crl) || !SameElement(crl.issuer, issuer.Subject()) ||
            VerifyWithCertificate(crl.algorithm.oidText, crl.tbs.data, crl.tbs.length, crl.signature.data,
                                  crl.signature.length, issuer) != kDerOk ||
            crl.thisUpdate > now || (!crl.nextUpdate.empty() && crl.nextUpdate < now))
            continue;
        current = true;
        // One listing is enough, whichever CRL holds it, so the outer loop goes on through the
        // remaining CRLs even after a current one did not list the certificate.
        for (const DerValue& serial : crl.serials)
            if (SameElement(serial, cert.SerialNumber()))
                return kSignatureRevoked;
    }
    return current ? kSignatureTrusted : kSignatureNoRevocation;
}

// The issuer of cert among the candidates whose name and key fit; null.
CDerCert* IssuerAmong(CDerCert& cert, const std::vector<CDerCert*>& candidates, bool caOnly)
{
    // The name is compared before the signature, so the costly key operation runs only for
    // candidates that could fit. The pointer test keeps a self-signed certificate from being
    // picked as its own issuer. A copy of it among the configured CAs is a different object and
    // can still match.
    for (CDerCert* candidate : candidates)
        if (candidate && candidate != &cert && (!caOnly || candidate->HasCaFlag()) &&
            SameElement(cert.Issuer(), candidate->Subject()) &&
            DerCertVerifySignature(cert, *candidate) == kDerOk)
            return candidate;
    return nullptr;
}

// The signature file decoded, with its signer's certificate.
struct SignatureFile
{
    CDerPkcs7 message;
    CDerCert* signer = nullptr;

    // Reads the signature from path plus kSignatureFileSuffix and finds the signer's certificate
    // in it. It verifies nothing; that is left to SignatureHolds. On failure *lastError tells an
    // absent file from one that cannot be used.
    bool Load(const char* path, uint32_t* lastError)
    {
        Bytes der;
        if (!ReadWhole(std::string(path) + kSignatureFileSuffix, der))
        {
            *lastError = kSignatureNoSignatureFile;
            return false;
        }
        // Only a signedData message has a signature and signer certificates.
        if (der.empty() || message.Decode(der.data(), der.size()) != kDerOk ||
            message.Signature().length == 0 || !(signer = message.FindSignerCertificate()))
        {
            *lastError = kSignatureUnreadable;
            return false;
        }
        return true;
    }
};

// The signature of the message over the package bytes.
bool SignatureHolds(CDerPkcs7& message, CDerCert& signer, const Bytes& package)
{
    // Detached: the message carries no content of its own.
    if (message.Data().length != 0 || message.Signature().length == 0)
        return false;
    // The digest algorithm serves twice: to complete a bare key algorithm in SignatureOid, and to
    // hash the package when there are signed attributes.
    const CK_MECHANISM_TYPE digest = CertificateMechanismFromOid(message.DigestAlgorithm().oidText);
    const char* oid = SignatureOid(message.SignatureAlgorithm(), digest);
    if (DigestLength(digest) == 0 || !oid)
        return false;
    // Without signed attributes the signature covers the package itself. With them it covers only
    // the attributes, and the package is tied in through their messageDigest value. Both checks
    // are then needed: without the hash comparison the signature would hold for any package.
    const DerValue& attributes = message.SignedAttributes();
    if (attributes.Empty())
        return VerifyWithCertificate(oid, package.data(), package.size(), message.Signature().data,
                                     message.Signature().length, signer) == kDerOk;
    // Room for the longest digest of the SHA-2 family, the 64 bytes of SHA-512.
    uint8_t hash[64];
    CK_ULONG hashLength = 0;
    DigestContext context;
    if (DigestInit(context, digest, nullptr, 0) != CKR_OK ||
        DigestUpdate(context, package.data(), package.size()) != CKR_OK ||
        DigestFinal(context, hash, hashLength) != CKR_OK ||
        !message.VerifyAttribute(kOidPkcs9MessageDigest, hash, hashLength))
        return false;
    // The signed bytes are the attributes with the SET tag.
    Bytes signedBytes(attributes.data, attributes.data + attributes.length);
    // Inside the message the attributes carry a context tag, but CMS signs their encoding as a
    // SET. Only the tag byte differs, so changing it in a copy gives the signed bytes and leaves
    // the message as it was.
    signedBytes[0] = kDerTagSet;
    return VerifyWithCertificate(oid, signedBytes.data(), signedBytes.size(), message.Signature().data,
                                 message.Signature().length, signer) == kDerOk;
}

// The first check that fails decides the result, in this order: signature file, package,
// signature, denied list, chain, validity, revocation. Moving a step changes what is reported for
// a file with several faults. *lastError gets a reason only together with kSignatureNone.
uint32_t Evaluate(const char* path, uint32_t* lastError)
{
    *lastError = 0;
    SignatureFile file;
    if (!path || !file.Load(path, lastError))
        return kSignatureNone;
    Bytes package;
    if (!ReadWhole(path, package))
    {
        *lastError = kSignatureNoSignatureFile;
        return kSignatureNone;
    }
    if (!SignatureHolds(file.message, *file.signer, package))
    {
        *lastError = kSignatureBadDigest;
        return kSignatureNone;
    }
    const Settings settings = ReadSettings();
    char thumbprint[64] = {};
    // A signer whose thumbprint cannot be made is treated as denied. The list is asked before the
    // chain is built, so a denied signer is reported as such even when no configured CA is found.
    if (file.signer->GetThumbprintText(thumbprint, sizeof thumbprint) != kDerOk ||
        IsDenied(settings.denied, thumbprint))
        return kSignatureDisallowed;

    // The chain: CA certificates of the message up to a configured CA.
    std::vector<CertificateHold> anchorRecords;
    // These pointers refer into the records that anchorRecords owns, and chain takes them over, so
    // anchorRecords must live as long as both.
    std::vector<CDerCert*> anchors;
    if (!settings.caFile.empty())
        for (const Bytes& der : PemBlocks(settings.caFile, "CERTIFICATE"))
            if (CCertificate* record = CertificateCreate(der.data(), der.size()))
            {
                anchorRecords.emplace_back(record);
                anchors.push_back(&record->cert);
            }
    std::vector<CDerCert*> carried;
    for (uint64_t i = 0; i < file.message.CertificateCount(); ++i)
        carried.push_back(file.message.Certificate(i));
    std::vector<CDerCert*> chain{file.signer};
    bool anchored = false;
    // The length limit also ends the walk when carried CA certificates have signed each other in a
    // circle.
    while (!anchored && chain.size() < kMaxChain)
    {
        // The configured CAs are tried first at every step, so the chain stops at the nearest one.
        // They are accepted without the CA flag, which the certificates carried in the message
        // must have.
        CDerCert* issuer = IssuerAmong(*chain.back(), anchors, false);
        anchored = issuer != nullptr;
        if (!issuer)
            issuer = IssuerAmong(*chain.back(), carried, true);
        if (!issuer)
            break;
        // Each entry is issued by the one after it; the revocation loop below relies on this
        // order.
        chain.push_back(issuer);
    }
    if (!anchored)
        return kSignatureNotTrusted;
    // Every certificate counts, the configured CA included: one outside its validity makes the
    // result kSignatureExpired.
    for (CDerCert* cert : chain)
        if (!ValidNow(*cert))
            return kSignatureExpired;
    if (!settings.crlFile.empty())
    {
        const std::vector<Bytes> crls = PemBlocks(settings.crlFile, "X509 CRL");
        // Each certificate is checked against the CRLs of the next one. The last is the configured
        // CA, which has no issuer in the chain, so signer, intermediate and CA make two checks.
        // Once a CRL file is configured, a missing or outdated CRL ends here with
        // kSignatureNoRevocation.
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            if (const uint32_t state = RevocationOf(*chain[i], *chain[i + 1], crls);
                state != kSignatureTrusted)
                return state;
    }
    return kSignatureTrusted;
}

// True when every O attribute of the subject equals the company name as a
// whole (ASCII letter case ignored), and there is one.
bool SignedByMaker(CDerCert& cert, const char* company)
{
    const DerValue& subject = cert.Subject();
    DerValue rdns;
    if (subject.Empty() || pkcs7::ReadElement(subject.data, subject.length, nullptr, &rdns) != kDerOk)
        return false;
    bool found = false;
    // A name is a sequence of sets, each holding pairs of OID and value. Every pair is visited,
    // because one differing O attribute must fail the check even after another has matched.
    for (pkcs7::Walk sets{rdns.data, rdns.length}; !sets.Done();)
    {
        DerValue set;
        if (sets.Next(nullptr, &set) != kDerOk)
            return false;
        for (pkcs7::Walk pairs{set.data, set.length}; !pairs.Done();)
        {
            DerValue pair, oid, value, valueContents;
            if (pairs.Next(nullptr, &pair) != kDerOk)
                return false;
            pkcs7::Walk fields{pair.data, pair.length};
            char oidText[kDerOidTextSize] = {};
            if (fields.Next(&oid) != kDerOk ||
                DerOidToText(oid.data, oid.length, oidText, sizeof oidText) != kDerOk)
                return false;
            if (std::strcmp(oidText, kOidOrganization) != 0)
                continue;
            // UTF8String, PrintableString or IA5String, compared as they are.
            if (fields.Done() || (fields.at[0] != 0x0C && fields.at[0] != 0x13 && fields.at[0] != 0x16) ||
                fields.Next(&value, &valueContents) != kDerOk)
                return false;
            const std::string text(reinterpret_cast<const char*>(valueContents.data), valueContents.length);
            // The comparison stops at the first NUL, so a value of the company name, a NUL and
            // more text would pass as equal; such a value is refused beforehand.
            if (text.find('\0') != std::string::npos || StrCompareNoCase(text.c_str(), company) != 0)
                return false;
            found = true;
        }
    }
    return found;
}

} // namespace

// Runs Evaluate and turns an exception from it, such as failed memory allocation, into
// kSignatureProviderMissing. *lastError is then not written, so a caller that reads it must set it
// beforehand. A null lastError is allowed.
uint32_t SignatureTrustResult(const char* path, uint32_t* lastError)
{
    uint32_t error = 0;
    try
    {
        const uint32_t result = Evaluate(path, &error);
        if (lastError)
            *lastError = error;
        return result;
    }
    catch (...)
    {
        TraceWrite("Signature - Exception");
        return kSignatureProviderMissing;
    }
}

bool SignatureVerifyTrust(const char* path)
{
    uint32_t lastError = 0;
    const uint32_t result = SignatureTrustResult(path, &lastError);
    const char* file = path ? path : "";
    switch (result)
    {
    case kSignatureTrusted:
        TraceWrite("Signature - File '%s' was signed and the signature was verified", file);
        break;
    case kSignatureNotTrusted:
        TraceWrite("Signature - File '%s' has signature present, but NOT trusted", file);
        break;
    case kSignatureNone:
        // kSignatureNone stands for both an unsigned file and a bad signature; only lastError
        // tells the two apart.
        if (lastError == kSignatureNoSignatureFile)
            TraceWrite("Signature - File '%s' is NOT signed", file);
        else
            TraceWrite("Signature - File '%s' had BAD signature (0x%.8X)", file, lastError);
        break;
    case kSignatureExpired:
        TraceWrite("Signature - File '%s' was signed, but the certificate has EXPIRED", file);
        break;
    case kSignatureDisallowed:
        TraceWrite("Signature - File '%s' is signed, but specifically disallowed", file);
        break;
    // Revoked certificates, missing revocation data and the result of an exception end up here,
    // told apart by the number in the trace.
    default:
        TraceWrite("Signature - File '%s' sign error 0x%.8X", file, result);
        break;
    }
    return result == kSignatureTrusted;
}

CCertificate* SignatureGetSigner(const char* path)
{
    // Decodes the signature file again and checks neither signature nor chain, so a certificate
    // returned here says nothing about the package.
    try
    {
        uint32_t lastError = 0;
        SignatureFile file;
        const uint8_t* der = nullptr;
        uint64_t length = 0;
        if (!path || !file.Load(path, &lastError) || file.signer->GetEncoding(&der, &length) != kDerOk)
            return nullptr;
        // The signer found by Load goes away with file at the end of this block, so the caller
        // gets a record of its own, to be released with CertificateFree.
        return CertificateCreate(der, length);
    }
    catch (...)
    {
        TraceWrite("Signature - Exception");
        return nullptr;
    }
}

bool SignatureCheckFile(const char* path)
{
    // This must come first: the signer's name means something only once the signature and its
    // chain have held. Either failure below also rejects the file.
    if (!SignatureVerifyTrust(path))
    {
        TraceWrite("Signature - File INVALID (NOT accepted by Windows)");
        return false;
    }
    const CertificateHold signer(SignatureGetSigner(path));
    if (!signer)
    {
        TraceWrite("Signature - File INVALID (unable to get signer)");
        return false;
    }
    char company[kCompanyMax + 1] = {};
    StrCopyN(company, ProductIdentityCompanyName(), kCompanyMax);
    if (!SignedByMaker(signer->cert, company))
    {
        TraceWrite("Signature - File INVALID (NOT signed by '%s')", company);
        return false;
    }
    return true;
}
