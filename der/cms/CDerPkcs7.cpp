// ContentInfo, data and SignedData of the CMS coder.
#include "der/cms/CDerPkcs7.h"

#include "der/cms/DerPkcs7Support.h"
#include "der/crypto/Pkcs11RsaParams.h"
#include "der/x509/CDerCert.h"
#include "foundation/helper/HostName.h"
#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

using pkcs7::Cursor;
using pkcs7::ReadElement;
using pkcs7::Walk;

namespace
{

// This one tag serves three places: the content of a ContentInfo, the certificates of SignedData
// and the signed attributes of a SignerInfo. Which is meant follows from the position.
constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagPrintableString = 0x13;

// SetSignature converts r || s for the algorithms in this list. An ECDSA OID that is not listed
// has its signature stored exactly as the caller passed it.
constexpr const char* kEcdsaOids[] = {"1.2.840.10045.4.1", "1.2.840.10045.4.3.1", "1.2.840.10045.4.3.2",
                                      "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"};

bool IsEcdsaOid(const char* oid)
{
    for (const char* known : kEcdsaOids)
        if (std::strcmp(oid, known) == 0)
            return true;
    return false;
}

// True when the bytes are exactly SEQUENCE { INTEGER, INTEGER }.
bool IsDerEcdsaSignature(const uint8_t* bytes, uint64_t length)
{
    DerValue whole, contents;
    // The shortest possible form is 8 bytes: 30 06 02 01 r 02 01 s. The length of the whole
    // element must match, so trailing bytes are refused, and so is the indefinite form with 80 as
    // its length octet.
    if (length < 8 || bytes[0] != kDerTagSequence ||
        ReadElement(bytes, length, &whole, &contents) != kDerOk || whole.length != length || bytes[1] == 0x80)
        return false;
    Walk walk{contents.data, contents.length};
    for (int i = 0; i < 2; ++i)
    {
        DerValue part, value;
        // The pointer and the end of the walk are tested before the tag is read, so an empty
        // sequence or one with a single INTEGER gives false without touching bytes beyond it.
        if (walk.at == nullptr || walk.Done() || walk.at[0] != kDerTagInteger ||
            walk.Next(&part, &value) != kDerOk || value.length == 0)
            return false;
    }
    return walk.Done();
}

// Appends INTEGER of the unsigned magnitude without its leading zeros.
void AppendMinimalInteger(const uint8_t* magnitude, uint64_t length, CBuffer& out, bool* ok)
{
    // DER wants the shortest form of an INTEGER, while r and s come padded to a fixed width: 00 00
    // 7F becomes 7F. The test length > 1 keeps the last byte, so a zero remains as 00.
    while (length > 1 && magnitude[0] == 0)
    {
        ++magnitude;
        --length;
    }
    // EcdsaToDer limits each half to 132 bytes. With a possible leading zero and a 3-byte head
    // that makes 136, so 140 bytes are enough.
    uint8_t element[140];
    uint64_t elementLength = sizeof(element);
    if (DerEncodeUnsignedInteger(kDerTagInteger, magnitude, length, element, &elementLength) != kDerOk ||
        out.Append(element, elementLength) != CKR_OK)
        *ok = false;
}

// r || s as a token returns it, to SEQUENCE { INTEGER r, INTEGER s }.
int32_t EcdsaToDer(const uint8_t* raw, uint64_t length, CBuffer& out)
{
    // Both halves must have the same width, so an odd length cannot be split. The upper limit
    // matches the element buffer in AppendMinimalInteger, and the two must be changed together.
    if (length < 2 || length % 2 != 0 || length > 2 * 132)
    {
        TraceWrite("DerPkcs7 - Invalid ECDSA signature length %u", length);
        return kDerFailed;
    }
    CBuffer contents;
    bool ok = true;
    AppendMinimalInteger(raw, length / 2, contents, &ok);
    AppendMinimalInteger(raw + length / 2, length / 2, contents, &ok);
    // Two INTEGERs of at most 136 bytes give 272 bytes of contents, whose head is 30 82 01 10.
    // Four bytes are therefore the longest head that can occur.
    if (!ok || out.Reserve(contents.length + 4) != CKR_OK)
        return kDerNoMemory;
    uint64_t total = out.capacity;
    if (DerEncodeValue(kDerTagSequence, contents.data, contents.length, out.data, &total) != kDerOk)
        return kDerFailed;
    // DerEncodeValue writes straight into the reserved memory, so the buffer's length has to be
    // set by hand afterwards.
    out.length = total;
    return kDerOk;
}

// Writes OID element of the text; 06 00 (unknown text) counts as failure.
int32_t EncodeOid(const char* text, uint8_t* buffer, uint64_t* length)
{
    // The length goes in as the room and comes back as the bytes written. A result of two bytes is
    // a head with nothing in it, which the test below turns into kDerNoAlgorithm.
    const int32_t rc = DerOidFromText(text, buffer, length);
    if (rc != kDerOk)
        return rc;
    return *length > 2 ? kDerOk : kDerNoAlgorithm;
}

// Builds a temporary algorithm from text for callers that have no complete DerAlgorithm. Text
// longer than the field is cut to fit, and the terminator is set explicitly because memcpy does
// not bring one.
int32_t EncodeAlgorithmText(const char* oidText, const DerValue& parameters, uint8_t* buffer,
                            uint64_t* length)
{
    DerAlgorithm algorithm;
    const size_t n = strnlen(oidText, sizeof(algorithm.oidText) - 1);
    std::memcpy(algorithm.oidText, oidText, n);
    algorithm.oidText[n] = '\0';
    algorithm.parameters = parameters;
    return DerEncodeAlgorithm(algorithm, buffer, length);
}

} // namespace

CDerPkcs7::~CDerPkcs7()
{
    FreeRecipients();
    FreeCertificates();
}

// The array has two kinds of owner. DecodeCertificates allocates it and sets m_ownsCertificates,
// while SetCertificates just borrows the caller's. Only the owned kind is deleted, and the reset
// of all three fields makes a repeated call do nothing.
void CDerPkcs7::FreeCertificates()
{
    if (m_ownsCertificates && m_certificates)
    {
        for (uint64_t i = 0; i < m_certificateCount; ++i)
            delete m_certificates[i];
        delete[] m_certificates;
    }
    m_certificates = nullptr;
    m_certificateCount = 0;
    m_ownsCertificates = false;
}

// Replaces the buffer, or extends it when append is true. The old contents stay untouched on
// failure, because the buffer changes only in the final move. Length 0 without append leaves it
// empty.
int32_t CDerPkcs7::AppendBuffer(const uint8_t* bytes, uint64_t length, CBuffer& buffer, bool append)
{
    if (length && !bytes)
        return kDerFailed;
    // A fresh block first: the bytes may lie in the old one.
    CBuffer fresh;
    if ((append && buffer.length && fresh.Append(buffer.data, buffer.length) != CKR_OK) ||
        (length && fresh.Append(bytes, length) != CKR_OK))
    {
        TraceWrite("DerPkcs7 - Out of memory");
        return kDerNoMemory;
    }
    buffer = std::move(fresh);
    return kDerOk;
}

// ---- Setters ----

int32_t CDerPkcs7::SetData(const uint8_t* content, uint64_t length, const char* contentTypeOid)
{
    // A null type keeps the current one, so content can be replaced without naming its type again.
    // The type set here decides which encoder Encode picks.
    if (contentTypeOid)
    {
        if (std::strlen(contentTypeOid) >= sizeof(m_contentType.oidText))
            return kDerFailed;
        std::strcpy(m_contentType.oidText, contentTypeOid);
    }
    return AppendBuffer(content, length, m_data, false);
}

int32_t CDerPkcs7::SetDigest(const char* digestOid, const uint8_t* digest, uint64_t length)
{
    if (!digestOid || std::strlen(digestOid) >= sizeof(m_digestAlgorithm.oidText))
        return kDerFailed;
    // The whole algorithm is reset, not just its text, so that an OID view or parameters left by
    // an earlier Decode do not stay attached to the new digest.
    m_digestAlgorithm = DerAlgorithm{};
    std::strcpy(m_digestAlgorithm.oidText, digestOid);
    return AppendBuffer(digest, length, m_digest, false);
}

// A time of 0 means now. The result is the UTCTime text YYMMDDhhmmssZ, always 13 characters, in
// UTC. It is stored as text, so later encodings repeat the same time.
int32_t CDerPkcs7::SetSigningTime(int64_t time)
{
    const time_t when = time ? static_cast<time_t>(time) : std::time(nullptr);
    struct tm utc = {};
    gmtime_r(&when, &utc);
    std::snprintf(m_signingTime, sizeof(m_signingTime), "%.2u%.2u%.2u%.2u%.2u%.2uZ",
                  static_cast<unsigned>(utc.tm_year % 100), static_cast<unsigned>(utc.tm_mon + 1),
                  static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                  static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec));
    return kDerOk;
}

int32_t CDerPkcs7::SetHostName(const char* hostName)
{
    // Null and the empty text mean the same: EncodeSignedAttributes then leaves the host attribute
    // out. The name is not resolved here but each time the attribute is encoded.
    const char* text = hostName ? hostName : "";
    if (std::strlen(text) > 255)
        return kDerFailed;
    std::strcpy(m_hostName, text);
    return kDerOk;
}

// The array and its certificates stay the caller's and must live until they are replaced or this
// object is gone. Entry 0 has to be the signer's certificate, as EncodeSignerIdentifier takes
// issuer and serial number from it.
int32_t CDerPkcs7::SetCertificates(CDerCert** certificates, uint64_t count)
{
    FreeCertificates();
    m_certificates = certificates;
    m_certificateCount = certificates ? count : 0;
    return kDerOk;
}

// Takes an OID, or for RSASSA-PSS an OID and a hash OID joined by a comma. The algorithm is put
// together in a local and stored last. For other OIDs the part after the comma is not used.
int32_t CDerPkcs7::SetSignature(const char* algorithm, const uint8_t* signature, uint64_t length)
{
    if (!algorithm)
        return kDerFailed;
    const char* comma = std::strchr(algorithm, ',');
    const size_t oidLength = comma ? static_cast<size_t>(comma - algorithm) : std::strlen(algorithm);
    // Leaves one byte for the terminator that is written after the copy.
    if (oidLength >= kDerOidTextSize)
        return kDerFailed;
    DerAlgorithm chosen;
    std::memcpy(chosen.oidText, algorithm, oidLength);
    chosen.oidText[oidLength] = '\0';

    // A token gives ECDSA signatures as r || s; CMS carries SEQUENCE { r, s }.
    int32_t rc;
    // An empty signature skips the conversion and goes to AppendBuffer, which stores it as empty.
    // A value that is already SEQUENCE { r, s } is copied unchanged.
    if (IsEcdsaOid(chosen.oidText) && length && signature && !IsDerEcdsaSignature(signature, length))
    {
        CBuffer der;
        rc = EcdsaToDer(signature, length, der);
        if (rc != kDerOk)
            return rc;
        m_signature = std::move(der);
    }
    else
    {
        rc = AppendBuffer(signature, length, m_signature, false);
        if (rc != kDerOk)
            return rc;
    }

    m_pssParameters.Free();
    if (comma && std::strcmp(chosen.oidText, kOidRsaPss) == 0)
    {
        if (m_pssParameters.Reserve(64) != CKR_OK)
            return kDerNoMemory;
        uint64_t used = m_pssParameters.capacity;
        rc = HelperPkcs11EncodeRsaParams(comma + 1, m_pssParameters.data, &used);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to encode signature parameters");
            m_pssParameters.Free();
            return rc;
        }
        m_pssParameters.length = used;
        // The parameters are a view into m_pssParameters. They are kept in a member because
        // EncodeSignerInfos reads them long after this call has returned.
        chosen.parameters = {m_pssParameters.data, m_pssParameters.length};
    }
    m_signatureAlgorithm = chosen;
    return kDerOk;
}

// Gives the bytes to be signed outside, ahead of SetSignature and Encode. Encode builds the
// attributes anew, so signing time, digest and host name must not change between the two calls, or
// the signature covers other bytes than the message carries.
int32_t CDerPkcs7::GetSignedAttributes(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // Sets the type for the later Encode as well, which then writes SignedData and not plain data.
    std::strcpy(m_contentType.oidText, kOidPkcs7SignedData);
    const int32_t rc = EncodeSignedAttributes(buffer, length);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to get data to be signed");
        return rc;
    }
    // CMS signs the attributes under the tag of a SET, while the message carries them as [0]. Both
    // tags are one byte, so replacing the first byte leaves every length valid.
    buffer[0] = kDerTagSet;
    TraceWriteDataFile("p7s.bin", buffer, *length);
    return kDerOk;
}

int32_t CDerPkcs7::ReservedSlot()
{
    return kDerNoAlgorithm;
}

// ---- Encoding ----

int32_t CDerPkcs7::Encode(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // A version that was never set starts at 0. EncodeSignedData overrides it with 1, so this
    // default does not reach a signed message.
    if (!m_version.present)
    {
        m_version.value = 0;
        m_version.present = 1;
    }
    const int32_t rc = EncodeContentInfo(m_contentType.oidText, buffer, length);
    if (rc == kDerOk)
        TraceWriteDataFile("p7.bin", buffer, *length);
    return rc;
}

int32_t CDerPkcs7::EncodeContentInfo(const char* contentTypeOid, uint8_t* buffer, uint64_t* length)
{
    if (!contentTypeOid || !buffer || !length)
        return kDerFailed;
    // Signed and enveloped data share one signature and are called through this pointer. Plain
    // data takes an extra argument, which is why isData is tested apart and the pointer stays null
    // for it.
    int32_t (CDerPkcs7::*content)(uint8_t*, uint64_t*) = nullptr;
    const bool isData = std::strcmp(contentTypeOid, kOidPkcs7Data) == 0;
    if (std::strcmp(contentTypeOid, kOidPkcs7SignedData) == 0)
        content = &CDerPkcs7::EncodeSignedData;
    else if (std::strcmp(contentTypeOid, kOidPkcs7EnvelopedData) == 0)
        content = &CDerPkcs7::EncodeEnvelopedData;
    else if (!isData)
    {
        TraceWrite("DerPkcs7 - Failed to encode %s content", contentTypeOid);
        return kDerNoAlgorithm;
    }
    Cursor out{buffer, *length};
    int32_t rc = out.Put([&](uint8_t* at, uint64_t* part) { return EncodeOid(contentTypeOid, at, part); },
                         "DerPkcs7 - Failed to encode %s algorithm", contentTypeOid);
    if (rc == kDerOk)
        rc = out.Put(
            [&](uint8_t* at, uint64_t* part)
            {
                // The room is saved because the encoder replaces *part by the length it wrote, and
                // DerWrapHead needs the original limit.
                const uint64_t room = *part;
                int32_t written = isData ? EncodeData(m_data, at, part) : (this->*content)(at, part);
                // Empty content gets no [0] at all, so the ContentInfo then holds its type alone.
                // EncodeData reports this case with a length of 0.
                if (written == kDerOk && *part)
                    written = DerWrapHead(kTagContext0, at, part, room);
                return written;
            },
            "DerPkcs7 - Failed to encode %s content", contentTypeOid);
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

int32_t CDerPkcs7::EncodeData(const CBuffer& data, uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // An empty buffer yields no element, not an empty OCTET STRING. EncodeContentInfo relies on
    // this to leave out the [0] as well.
    if (data.length == 0)
    {
        *length = 0;
        return kDerOk;
    }
    return DerEncodeValue(kDerTagOctetString, data.data, data.length, buffer, length);
}

int32_t CDerPkcs7::EncodeVersion(uint8_t* buffer, uint64_t* length)
{
    return DerEncodeInteger64(kDerTagInteger, m_version.value, buffer, length);
}

int32_t CDerPkcs7::EncodeDigestAlgorithms(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // The capacity is saved first because *length turns into the size of the algorithm before the
    // SET is wrapped around it. One digest algorithm is written, since there is one signer.
    const uint64_t capacity = *length;
    int32_t rc = EncodeAlgorithmText(m_digestAlgorithm.oidText, DerValue{}, buffer, length);
    if (rc == kDerOk)
        rc = DerWrapHead(kDerTagSet, buffer, length, capacity);
    return rc;
}

int32_t CDerPkcs7::EncodeSignedData(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // Set here and not by the caller, because EncodeSignerInfos writes the same member again as
    // the version of the SignerInfo. Version 1 belongs to a signer named by issuer and serial
    // number.
    m_version.value = 1;
    m_version.present = 1;
    Cursor out{buffer, *length};
    int32_t rc = out.Put(this, &CDerPkcs7::EncodeVersion, "DerPkcs7 - Failed to encode version");
    if (rc == kDerOk)
        rc = out.Put(this, &CDerPkcs7::EncodeDigestAlgorithms,
                     "DerPkcs7 - Failed to encode digest algorithms");
    if (rc != kDerOk)
        return rc;

    // encapContentInfo: the content is always of type data.
    Cursor info{out.At(), out.Free()};
    rc = info.Put([](uint8_t* at, uint64_t* part) { return EncodeOid(kOidPkcs7Data, at, part); }, nullptr);
    // Without data the content is left out and the signature is detached.
    // DecodeEncapsulatedContent recognizes that by the walk ending after the type.
    if (rc == kDerOk && m_data.length)
        rc = info.Put(
            [this](uint8_t* at, uint64_t* part)
            {
                // EncodeData overwrites *part, so the room for the [0] head is taken from it
                // beforehand.
                const uint64_t room = *part;
                const int32_t written = EncodeData(m_data, at, part);
                return written == kDerOk ? DerWrapHead(kTagContext0, at, part, room) : written;
            },
            nullptr);
    uint64_t infoLength = 0;
    if (rc == kDerOk)
        rc = info.Close(kDerTagSequence, &infoLength, nullptr);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to encode content info");
        return rc;
    }
    out.used += infoLength;

    rc = out.Put(this, &CDerPkcs7::EncodeCertificates, "DerPkcs7 - Failed to encode certificates");
    if (rc == kDerOk)
        rc = out.Put(this, &CDerPkcs7::EncodeSignerInfos, "DerPkcs7 - Failed to encode signer infos");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, nullptr);
}

int32_t CDerPkcs7::EncodeCertificates(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    Cursor out{buffer, *length};
    // The last certificate first: the signer's is written last.
    for (uint64_t i = m_certificateCount; i-- > 0;)
    {
        const uint8_t* encoding = nullptr;
        uint64_t encodingLength = 0;
        // A null entry keeps the two initial values and is passed on as zero bytes, so gaps in the
        // array do not stop the encoding.
        if (m_certificates[i])
            m_certificates[i]->GetEncoding(&encoding, &encodingLength);
        const int32_t rc = out.PutBytes(encoding, encodingLength, "DerPkcs7 - Buffer too small");
        if (rc != kDerOk)
            return rc;
    }
    // The [0] is closed in every case, also without certificates, because DecodeSignedData expects
    // an element in this position.
    return out.Close(kTagContext0, length, "DerPkcs7 - Failed to encode certificate top set");
}

int32_t CDerPkcs7::EncodeSignerIdentifier(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // Without a signer certificate the length is 0 and no identifier is added to the SignerInfo.
    if (m_certificateCount == 0 || !m_certificates[0])
    {
        *length = 0;
        return kDerOk;
    }
    const CDerCert& signer = *m_certificates[0];
    const int32_t rc = EncodeIssuerAndSerial(buffer, length, signer.Issuer(), signer.SerialNumber());
    if (rc == kDerBufferTooSmall)
        TraceWrite("DerPkcs7 - Buffer too small");
    return rc;
}

// Writes the one SignerInfo in its fixed field order. Digest, signing time and signature must be
// set before, as they are just read here. The version comes from m_version, which EncodeSignedData
// has set to 1.
int32_t CDerPkcs7::EncodeSignerInfos(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    Cursor out{buffer, *length};
    int32_t rc = out.Put(this, &CDerPkcs7::EncodeVersion, "DerPkcs7 - Failed to encode version");
    if (rc == kDerOk)
        rc = out.Put(this, &CDerPkcs7::EncodeSignerIdentifier,
                     "DerPkcs7 - Failed to encode issuer and serial number");
    if (rc == kDerOk)
        rc = out.Put([this](uint8_t* at, uint64_t* part)
                     { return EncodeAlgorithmText(m_digestAlgorithm.oidText, DerValue{}, at, part); },
                     "DerPkcs7 - Failed to encode digest algorithm");
    // The attributes are encoded again here with their [0] tag. They go through the same method as
    // in GetSignedAttributes, so contents and order match what was signed.
    if (rc == kDerOk)
        rc = out.Put(this, &CDerPkcs7::EncodeSignedAttributes, nullptr);
    if (rc == kDerOk)
        rc = out.Put([this](uint8_t* at, uint64_t* part)
                     { return DerEncodeAlgorithm(m_signatureAlgorithm, at, part); },
                     "DerPkcs7 - Failed to encode signature algorithm");
    if (rc == kDerOk)
        rc = out.PutValueChecked(kDerTagOctetString, m_signature.data, m_signature.length,
                                 "DerPkcs7 - Failed to encode signature");
    if (rc != kDerOk)
        return rc;
    // SignerInfo SEQUENCE, then the SET of the one signer around it.
    rc = out.Wrap(kDerTagSequence, "DerPkcs7 - Failed to encode top sequence");
    if (rc == kDerOk)
        rc = out.Close(kDerTagSet, length, "DerPkcs7 - Failed to encode top sequence");
    return rc;
}

// Builds SEQUENCE { OID, SET { value } }, where value is one complete element with its own head.
// For a 32-byte digest the value has 34 bytes and the SET 36. With an 11-byte OID element the
// contents are 47 and the attribute is 49 bytes.
int32_t CDerPkcs7::EncodeAttribute(const char* oidText, const uint8_t* value, uint64_t valueLength,
                                   uint8_t* buffer, uint64_t* length)
{
    if (!oidText || !buffer || !length || (valueLength && !value))
        return kDerFailed;
    // The value may lie in the output buffer.
    CBuffer copy;
    // EncodeMessageDigestAttribute passes a value that starts at the very place where the OID is
    // about to be written. Without the copy the OID would overwrite it.
    if (copy.Assign(value, valueLength) != CKR_OK)
        return kDerNoMemory;
    Cursor out{buffer, *length};
    int32_t rc = out.Put([&](uint8_t* at, uint64_t* part) { return EncodeOid(oidText, at, part); },
                         "DerPkcs7 - Failed to encode oid %s", oidText);
    if (rc == kDerOk)
        rc = out.PutValueChecked(kDerTagSet, copy.data, copy.length, "DerPkcs7 - Failed to encode oid value");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

int32_t CDerPkcs7::EncodeContentTypeAttribute(const char* contentTypeOid, uint8_t* buffer, uint64_t* length)
{
    // The value of this attribute is itself an OID element, so it is encoded into a local array
    // first and then wrapped like any other value.
    uint8_t oid[kDerOidTextSize + 8];
    uint64_t oidLength = sizeof(oid);
    if (EncodeOid(contentTypeOid, oid, &oidLength) != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to encode content type oid");
        return kDerFailed;
    }
    const int32_t rc = EncodeAttribute(kOidPkcs9ContentType, oid, oidLength, buffer, length);
    if (rc != kDerOk)
        TraceWrite("DerPkcs7 - Failed to encode content type value");
    return rc;
}

int32_t CDerPkcs7::EncodeSigningTimeAttribute(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // The UTCTime takes 15 bytes, a 2-byte head and 13 characters, so 24 are enough.
    // SetSigningTime has to run before, because the text is used as it stands.
    uint8_t value[24];
    uint64_t valueLength = sizeof(value);
    int32_t rc = DerEncodeValue(kTagUtcTime, m_signingTime, std::strlen(m_signingTime), value, &valueLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to encode signing time");
        return kDerBufferTooSmall;
    }
    rc = EncodeAttribute(kOidPkcs9SigningTime, value, valueLength, buffer, length);
    if (rc != kDerOk)
        TraceWrite("DerPkcs7 - Failed to encode signing time attribute");
    return rc;
}

int32_t CDerPkcs7::EncodeMessageDigestAttribute(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    // The caller's buffer serves as scratch space for the OCTET STRING, which avoids a limit on
    // the digest length. The capacity is not touched in *length, so EncodeAttribute still sees the
    // full room.
    uint64_t valueLength = capacity;
    int32_t rc = DerEncodeValue(kDerTagOctetString, m_digest.data, m_digest.length, buffer, &valueLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to encode message digest");
        return rc;
    }
    // EncodeAttribute copies the value before it writes over it.
    rc = EncodeAttribute(kOidPkcs9MessageDigest, buffer, valueLength, buffer, length);
    if (rc != kDerOk)
        TraceWrite("DerPkcs7 - Failed to encode message digest value");
    return rc;
}

int32_t CDerPkcs7::EncodeHostInfoAttribute(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // The host name is looked up inside DerEncodeHostInfo, so encoding can fail here for a name
    // that SetHostName accepted.
    uint8_t value[400];
    uint64_t valueLength = sizeof(value);
    int32_t rc = DerEncodeHostInfo(m_hostName, value, &valueLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to encode host info");
        return rc;
    }
    rc = EncodeAttribute(kOidHostInfo, value, valueLength, buffer, length);
    if (rc != kDerOk)
        TraceWrite("DerPkcs7 - Failed to encode host info attribute");
    return rc;
}

// The single source of the attributes, both for the bytes to sign and for the message. An
// attribute that is added, dropped or moved here changes both alike, but signatures made before no
// longer match a new encoding.
int32_t CDerPkcs7::EncodeSignedAttributes(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    Cursor out{buffer, *length};
    // The content signed is always of type data.
    int32_t rc = out.Put([this](uint8_t* at, uint64_t* part)
                         { return EncodeContentTypeAttribute(kOidPkcs7Data, at, part); },
                         "DerPkcs7 - Failed to encode content type");
    if (rc == kDerOk)
        rc = out.Put(this, &CDerPkcs7::EncodeSigningTimeAttribute, nullptr);
    if (rc == kDerOk)
        rc = out.Put(this, &CDerPkcs7::EncodeMessageDigestAttribute, nullptr);
    // The host attribute is optional and depends on the name alone. Once a name is set, a failed
    // lookup fails the whole set instead of dropping the attribute.
    if (rc == kDerOk && m_hostName[0])
        rc = out.Put(this, &CDerPkcs7::EncodeHostInfoAttribute, nullptr);
    if (rc != kDerOk)
        return rc;
    return out.Close(kTagContext0, length, nullptr);
}

// Writes SEQUENCE { name, address }, both as PrintableString. The address is resolved before
// anything is written, so a failed lookup leaves the output buffer alone.
int32_t DerEncodeHostInfo(const char* hostName, uint8_t* buffer, uint64_t* length)
{
    if (!hostName || !buffer || !length)
        return kDerFailed;
    // Zeroed, with one byte more than the longest address text, so that strlen below finds an end.
    char address[HELPER_ADDRESS_TEXT_MAX + 1] = {};
    if (!HelperResolveHost(hostName, address))
    {
        TraceWrite("DerPkcs7 - Failed to translate host address");
        return kDerFailed;
    }
    Cursor out{buffer, *length};
    int32_t rc = out.PutValue(kTagPrintableString, hostName, std::strlen(hostName),
                              "DerPkcs7 - Failed to encode host name");
    if (rc == kDerOk)
        rc = out.PutValue(kTagPrintableString, address, std::strlen(address),
                          "DerPkcs7 - Failed to encode host address");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerPkcs7 - Failed to encode top sequence");
}

// ---- Decoding ----

int32_t CDerPkcs7::Decode(const uint8_t* bytes, uint64_t length)
{
    if (!bytes || length == 0)
        return kDerBadEncoding;
    TraceWriteDataFile("data.p7m", bytes, length);
    int32_t rc = CDer::Decode(bytes, length);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Generic decoding failed");
        return rc;
    }
    DerValue top, contents;
    rc = ReadElement(m_parse.data, m_parse.length, &top, &contents);
    // The tag is read only after ReadElement has succeeded, since top is not filled in otherwise.
    // The return below has to tell the two failures apart for the same reason.
    if (rc != kDerOk || top.data[0] != kDerTagSequence)
    {
        TraceWrite("DerPkcs7 - Failed to decode top sequence");
        return rc != kDerOk ? rc : kDerBadEncoding;
    }
    // Cuts the kept encoding to the message itself, so bytes that followed the top sequence are
    // not part of it.
    m_encoding.Resize(top.length);

    Walk walk{contents.data, contents.length};
    DerValue type, content;
    rc = walk.Next(&type);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to get %s", "algorithm");
        return rc;
    }
    // DecodeContentInfo chooses its branch by this text, so it has to be filled first. For
    // SignedData, DecodeEncapsulatedContent later replaces it with the type of the inner content.
    rc = DerOidToText(type.data, type.length, m_decodedTypeText, sizeof(m_decodedTypeText));
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to get %s", "algorithm");
        return rc;
    }
    m_decodedType = type;
    rc = walk.Next(&content);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to get %s", "content");
        return rc;
    }
    rc = DecodeContentInfo(content.data, content.length);
    if (rc != kDerOk)
        return rc;
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end", walk.left);
    return kDerOk;
}

// Removes the [0] and passes the first element inside to the decoder for m_decodedTypeText. A type
// other than data, SignedData and EnvelopedData gives kDerNoAlgorithm.
int32_t CDerPkcs7::DecodeContentInfo(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = ReadElement(element, length, nullptr, &contents);
    // The tag is tested after ReadElement has accepted the element, which makes the read of
    // element[0] valid. The other decoders here keep the same order.
    if (rc == kDerOk && element[0] != kTagContext0)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode top sequence");
        return rc;
    }
    // The content itself is the first element inside the [0].
    DerValue inner;
    rc = ReadElement(contents.data, contents.length, &inner, nullptr);
    if (rc == kDerOk)
    {
        if (std::strcmp(m_decodedTypeText, kOidPkcs7Data) == 0)
            rc = DecodeData(m_data, inner.data, inner.length);
        else if (std::strcmp(m_decodedTypeText, kOidPkcs7SignedData) == 0)
            rc = DecodeSignedData(inner.data, inner.length);
        else if (std::strcmp(m_decodedTypeText, kOidPkcs7EnvelopedData) == 0)
            rc = DecodeEnvelopedData(inner.data, inner.length);
        else
            rc = kDerNoAlgorithm;
    }
    if (rc != kDerOk)
        TraceWrite("DerPkcs7 - Failed to decode content info");
    return rc;
}

// Takes one OCTET STRING and replaces the target with a copy of its contents, so the result does
// not depend on the input bytes staying in place.
int32_t CDerPkcs7::DecodeData(CBuffer& data, const uint8_t* element, uint64_t length)
{
    if (!element || length == 0 || element[0] != kDerTagOctetString)
    {
        TraceWrite("DerPkcs7 - Invalid value (no octet string)");
        return kDerBadEncoding;
    }
    DerValue contents;
    const int32_t rc = ReadElement(element, length, nullptr, &contents);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Invalid value (bad octet string)");
        return rc;
    }
    return AppendBuffer(contents.data, contents.length, data, false);
}

int32_t CDerPkcs7::DecodeSignedData(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = ReadElement(element, length, nullptr, &contents);
    if (rc == kDerOk && element[0] != kDerTagSequence)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode top sequence");
        return rc;
    }
    struct Step
    {
        const char* name;
        int32_t (CDerPkcs7::*decode)(const uint8_t*, uint64_t);
    };
    // The table gives the order of the children, and each step takes exactly one. All five must be
    // present, and a child in the wrong place fails in the tag check of its step.
    static const Step kSteps[] = {
        {"version", &CDerPkcs7::DecodeVersion},
        {"digestAlgorithm", &CDerPkcs7::DecodeDigestAlgorithms},
        {"content", &CDerPkcs7::DecodeEncapsulatedContent},
        {"certificates", &CDerPkcs7::DecodeCertificates},
        {"signerInfos", &CDerPkcs7::DecodeSignerInfos},
    };
    Walk walk{contents.data, contents.length};
    for (const Step& step : kSteps)
    {
        DerValue child;
        rc = walk.Next(&child);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to get %s", step.name);
            return rc;
        }
        rc = (this->*step.decode)(child.data, child.length);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to decode %s", step.name);
            return rc;
        }
    }
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of signed data", walk.left);
    return kDerOk;
}

// Accepts exactly 02 01 vv. DecodeSignerInfos calls it too, so after a SignedData has been decoded
// m_version holds the version of the SignerInfo.
int32_t CDerPkcs7::DecodeVersion(const uint8_t* element, uint64_t length)
{
    if (!element || length != 3 || element[0] != kDerTagInteger || element[1] != 1)
        return kDerBadEncoding;
    m_version.value = element[2];
    m_version.present = 1;
    return kDerOk;
}

int32_t CDerPkcs7::DecodeDigestAlgorithms(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = ReadElement(element, length, nullptr, &contents);
    if (rc == kDerOk && element[0] != kDerTagSet)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
        return rc;
    // An empty SET is accepted and leaves m_digestAlgorithm as it was. The SignerInfo names its
    // digest algorithm again, and that later value replaces the one read here.
    if (contents.length == 0)
        return kDerOk;
    Walk walk{contents.data, contents.length};
    DerValue first;
    rc = walk.Next(&first);
    if (rc == kDerOk)
        rc = DerDecodeAlgorithm(first.data, first.length, &m_digestAlgorithm);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode %s", "algorithm");
        return rc;
    }
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of digest algorithms", walk.left);
    return kDerOk;
}

int32_t CDerPkcs7::DecodeEncapsulatedContent(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = ReadElement(element, length, nullptr, &contents);
    if (rc == kDerOk && element[0] != kDerTagSequence)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
        return rc;
    Walk walk{contents.data, contents.length};
    DerValue type;
    rc = walk.Next(&type);
    if (rc == kDerOk)
        rc = DerOidToText(type.data, type.length, m_decodedTypeText, sizeof(m_decodedTypeText));
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode %s", "ContentType");
        return rc;
    }
    m_decodedType = type;
    // Emptied before the content is looked for, so a detached message does not appear to carry the
    // data of an earlier one. Detached content must therefore be supplied after Decode, not
    // before.
    m_data.Free();
    if (walk.Done())
        return kDerOk; // detached
    DerValue signedContent, inner;
    rc = walk.Next(&signedContent, &inner);
    if (rc == kDerOk && signedContent.data[0] != kTagContext0)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode %s", "SignedContent");
        return rc;
    }
    if (signedContent.data[1] == 0x80)
        return kDerOk; // indefinite form: taken as empty
    return AppendBuffer(inner.data, inner.length, m_data, false);
}

int32_t CDerPkcs7::DecodeCertificates(const uint8_t* element, uint64_t length)
{
    DerValue contents;
    int32_t rc = ReadElement(element, length, nullptr, &contents);
    if (rc == kDerOk && element[0] != kTagContext0)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
        return rc;
    // Drops the certificates of an earlier message, or lets go of a borrowed array, before the
    // members point to a new one.
    FreeCertificates();
    // Estimates the number of slots from the size: 1400 bytes of contents give 1400 / 500 + 1 = 3.
    // The loop stops when the slots are full, so many very small certificates cannot run past the
    // array, and the rest is reported as ignored.
    const uint64_t room = contents.length / 500 + 1;
    CDerCert** certificates = new (std::nothrow) CDerCert*[room]();
    if (!certificates)
        return kDerNoMemory;
    // The members take over the array at once. The error returns below need no cleanup of their
    // own, as FreeCertificates releases whatever has been stored so far.
    m_certificates = certificates;
    m_ownsCertificates = true;
    Walk walk{contents.data, contents.length};
    while (!walk.Done() && m_certificateCount < room)
    {
        DerValue certificate;
        rc = walk.Next(&certificate);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to get certificate");
            return rc;
        }
        CDerCert* decoded = new (std::nothrow) CDerCert();
        if (!decoded)
            return kDerNoMemory;
        // Stored and counted before it is decoded, so that a certificate that fails to decode is
        // still released with the others.
        m_certificates[m_certificateCount++] = decoded;
        rc = decoded->Decode(certificate.data, certificate.length);
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs7 - Failed to decode certificate");
            return rc;
        }
    }
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of info", walk.left);
    return kDerOk;
}

int32_t CDerPkcs7::DecodeSignerIdentifier(const uint8_t* element, uint64_t length)
{
    // Kept as it stands (issuerAndSerialNumber or [0] subjectKeyIdentifier):
    // the verifier picks the signer's certificate by it.
    m_signerIdentifier = {element, length};
    return kDerOk;
}

int32_t CDerPkcs7::SetSignedAttributesElement(const uint8_t* element, uint64_t length)
{
    // The whole element is kept, [0] head included, as a view into the decoded bytes.
    // VerifyAttribute steps over the head itself.
    m_signedAttributes = {element, length};
    return kDerOk;
}

int32_t CDerPkcs7::DecodeSignerInfos(const uint8_t* element, uint64_t length)
{
    DerValue set;
    int32_t rc = ReadElement(element, length, nullptr, &set);
    if (rc == kDerOk && element[0] != kDerTagSet)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode top set");
        return rc;
    }
    DerValue info, contents;
    // One signer is supported: the first SignerInfo of the SET is read and further ones are not
    // looked at.
    rc = ReadElement(set.data, set.length, &info, &contents);
    if (rc == kDerOk && info.data[0] != kDerTagSequence)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs7 - Failed to decode top sequence");
        return rc;
    }
    Walk walk{contents.data, contents.length};
    // The two helpers keep the trace texts uniform: next reports a child that is missing or
    // malformed, failed reports one that its decoder refused and hands the code back.
    auto next = [&](const char* name, DerValue* child) -> int32_t
    {
        const int32_t got = walk.Next(child);
        if (got != kDerOk)
            TraceWrite("DerPkcs7 - Failed to get %s", name);
        return got;
    };
    auto failed = [](const char* name, int32_t code)
    {
        TraceWrite("DerPkcs7 - Failed to decode %s", name);
        return code;
    };
    DerValue child;
    if ((rc = next("version", &child)) != kDerOk)
        return rc;
    if ((rc = DecodeVersion(child.data, child.length)) != kDerOk)
        return failed("version", rc);
    if ((rc = next("IssuerAndSerialNumber", &child)) != kDerOk)
        return rc;
    if ((rc = DecodeSignerIdentifier(child.data, child.length)) != kDerOk)
        return failed("IssuerAndSerialNumber", rc);
    if ((rc = next("digestAlgorithm", &child)) != kDerOk)
        return rc;
    if ((rc = DerDecodeAlgorithm(child.data, child.length, &m_digestAlgorithm)) != kDerOk)
        return failed("digestAlgorithm", rc);
    if ((rc = next("authAttributes", &child)) != kDerOk)
        return rc;
    // The attributes are optional, so the view is cleared first. Otherwise a message without them
    // would keep the ones of the message decoded before.
    m_signedAttributes = {};
    // The child just read is either the attributes or already the signature algorithm. Another
    // child is fetched only in the first case, so the decoding below always works on the
    // algorithm.
    if (child.data[0] == kTagContext0)
    {
        SetSignedAttributesElement(child.data, child.length);
        if ((rc = next("signAlgorithm", &child)) != kDerOk)
            return rc;
    }
    if ((rc = DerDecodeAlgorithm(child.data, child.length, &m_signatureAlgorithm)) != kDerOk)
        return failed("signAlgorithm", rc);
    if ((rc = next("signature", &child)) != kDerOk)
        return rc;
    DerValue signature;
    rc = ReadElement(child.data, child.length, nullptr, &signature);
    if (rc == kDerOk && child.data[0] != kDerTagOctetString)
        rc = kDerBadEncoding;
    // The contents are copied without the OCTET STRING head, the same form in which SetSignature
    // stores a signature, so EncodeSignerInfos can write either one.
    if (rc == kDerOk)
        rc = AppendBuffer(signature.data, signature.length, m_signature, false);
    if (rc != kDerOk)
        return failed("signature", rc);
    if (!walk.Done())
        TraceWrite("DerPkcs7 - %u bytes ignored at end of signer infos", walk.left);
    return kDerOk;
}

// Splits one attribute into its type and the contents of its value SET, both as views into the
// element. The values are set only on success, while the OID may already be filled in when a later
// step fails.
int32_t CDerPkcs7::DecodeAttribute(const uint8_t* element, uint64_t length, DerAlgorithm* oid,
                                   DerValue* values)
{
    if (!oid || !values)
        return kDerFailed;
    DerValue contents;
    if (!element || length < 2 || element[0] != kDerTagSequence)
        return kDerFailed;
    int32_t rc = ReadElement(element, length, nullptr, &contents);
    if (rc != kDerOk)
        return rc;
    Walk walk{contents.data, contents.length};
    DerValue type, set, setContents;
    if ((rc = walk.Next(&type)) != kDerOk)
        return rc;
    if ((rc = DerOidToText(type.data, type.length, oid->oidText, sizeof(oid->oidText))) != kDerOk)
        return rc;
    oid->oid = type;
    if ((rc = walk.Next(&set, &setContents)) != kDerOk)
        return rc;
    if (set.data[0] != kDerTagSet)
        return kDerBadEncoding;
    *values = setContents;
    return kDerOk;
}

// Looks for the first attribute of the given type and compares the contents of its first value,
// without tag and length. For a message digest the caller passes the bare digest, not the OCTET
// STRING around it. Not found, malformed and different all give false.
bool CDerPkcs7::VerifyAttribute(const char* oidText, const uint8_t* value, uint64_t length)
{
    if (!oidText || m_signedAttributes.Empty())
        return false;
    DerValue contents;
    if (ReadElement(m_signedAttributes.data, m_signedAttributes.length, nullptr, &contents) != kDerOk)
    {
        TraceWrite("Der - Invalid encoding");
        return false;
    }
    Walk walk{contents.data, contents.length};
    while (!walk.Done())
    {
        DerValue attribute, values;
        DerAlgorithm oid;
        // A malformed attribute ends the search with false, even if the wanted one would follow,
        // because the walk cannot be relied on after it.
        if (walk.Next(&attribute) != kDerOk ||
            DecodeAttribute(attribute.data, attribute.length, &oid, &values) != kDerOk)
        {
            TraceWrite("Der - Invalid encoding");
            return false;
        }
        if (std::strcmp(oid.oidText, oidText) != 0)
            continue;
        DerValue first;
        if (ReadElement(values.data, values.length, nullptr, &first) != kDerOk)
        {
            TraceWrite("Der - Invalid encoding");
            return false;
        }
        // The lengths are compared first, so memcmp stays inside both values. An empty value
        // matches length 0 without needing a pointer, and a null pointer with any other length
        // gives false.
        return first.length == length &&
               (length == 0 || (value && std::memcmp(first.data, value, length) == 0));
    }
    return false;
}
