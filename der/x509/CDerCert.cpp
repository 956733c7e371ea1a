// Decoding and encoding of whole certificates and of their TBSCertificate
// fields.  Every length read from the data is checked against the bytes
// that remain before it is used.
#include "der/x509/CDerCert.h"

#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace
{

// Takes a DER certificate apart into its fields and puts it together again from them. Decode
// clears the object, lets CDer take the bytes, and has DecodeTop split the outer SEQUENCE into
// info, signature algorithm and signature; DecodeInfo then hands the inner elements to one decoder
// per field. Fields mostly keep whole elements, tag and length included, so that encoding can copy
// them back unchanged. FinishDecode derives the name texts and the self-issued and expired flags,
// and must run after the fields are set. Encode goes the opposite way, writing contents first and
// wrapping each header round them afterwards.
constexpr const char* kInfoFields[8] = {"version",  "serialNumber", "algorithm", "issuer",
                                        "validity", "subject",      "publicKey", "extensions"};

// Size of the whole element at p (header plus contents), or a negative code.
int32_t ElementSize(const uint8_t* p, uint64_t available, uint64_t* size)
{
    // The decoding walks step forward by the size returned here and subtract it from what remains,
    // so contents reaching beyond available have to be refused by DerGetLength.
    uint64_t header = 0;
    const int32_t length = DerGetLength(p, available, &header);
    if (length < 0)
        return length;
    *size = header + static_cast<uint64_t>(length);
    return kDerOk;
}

// Appends a stored element as it is; an empty one writes nothing.
int32_t CopyElement(const DerValue& value, uint8_t* buffer, uint64_t* length)
{
    // On entry length is the room in the buffer, on success the bytes written. When the room is
    // too small it keeps its old value.
    if (value.Empty())
    {
        *length = 0;
        return kDerOk;
    }
    if (value.length > *length)
        return kDerBufferTooSmall;
    std::memmove(buffer, value.data, value.length);
    *length = value.length;
    return kDerOk;
}

// The digits of a notAfter time as "YYYYMMDDHHMMSS", or false for a form
// that is neither UTCTime nor GeneralizedTime with 'Z'.  UTCTime years 50
// to 99 are 1950 to 1999 (RFC 5280).
bool NotAfterDigits(const DerValue& time, char digits[15])
{
    // 17 bytes are tag, length and the 15 characters of YYYYMMDDhhmmssZ; the 14 digits start at
    // offset 2.
    if (time.length == 17 && time.data[0] == 0x18 && time.data[16] == 'Z')
    {
        std::memcpy(digits, time.data + 2, 14);
        digits[14] = 0;
        return true;
    }
    // 15 bytes are tag, length and 13 characters, so the short UTCTime without seconds is not
    // taken. Example: 991231235959Z gives 19991231235959, and 260101000000Z gives 20260101000000.
    if (time.length == 15 && time.data[0] == 0x17 && time.data[14] == 'Z')
    {
        const bool old = time.data[2] >= '5';
        digits[0] = old ? '1' : '2';
        digits[1] = old ? '9' : '0';
        std::memcpy(digits + 2, time.data + 2, 12);
        digits[14] = 0;
        return true;
    }
    return false;
}

} // namespace

CDerCert::CDerCert() = default;

CDerCert::~CDerCert()
{
    // Frees the name texts and the key copy before the members themselves go.
    CDerCert::Clear();
}

int32_t CDerCert::Clear()
{
    m_info = {};
    m_signatureAlgorithm = {};
    m_signatureValue = {};
    m_version = {};
    m_infoAlgorithm = {};
    m_notBefore = {};
    m_notAfter = {};
    m_publicKeyInfo = {};
    for (DerExtension& entry : m_extensions)
        entry = {};
    m_serial = {};
    m_issuer = {};
    m_subject = {};
    m_keyUsage = {};
    m_ca = {};
    m_selfIssued = {};
    m_expired = {};
    // The two name texts are owned by this object. They are set to null after the release because
    // Clear runs again at the next Decode and in the destructor.
    std::free(m_issuerText);
    std::free(m_subjectText);
    m_issuerText = nullptr;
    m_subjectText = nullptr;
    std::memset(m_area, 0, sizeof(m_area));
    m_areaUsed = 0;
    m_publicKeyCopy.Free();
    // The base class is cleared last and supplies the result.
    return CDer::Clear();
}

uint8_t* CDerCert::AreaAppend(const uint8_t* bytes, uint64_t length)
{
    // Bytes that do not fit give null and leave the area as it was. The area never moves, so
    // addresses handed out earlier hold until Clear resets it.
    if (length > AreaFree())
        return nullptr;
    uint8_t* at = m_area + m_areaUsed;
    if (length)
        std::memmove(at, bytes, length);
    m_areaUsed += length;
    return at;
}

int32_t CDerCert::Decode(const uint8_t* bytes, uint64_t length)
{
    // Old fields go first, so nothing of an earlier certificate remains if this decode stops half
    // way.
    Clear();
    TraceWriteDataFile("data.cer", bytes, length);
    // A value that cannot be a certificate is no error here: the record stays empty, its derived
    // fields are still set, and the result is kDerOk. Callers that need a certificate must also
    // look at the encoding, as CertificateDecode does.
    if (!bytes || length < 4 || bytes[0] != kDerTagSequence)
    {
        TraceWrite("DerCertificate - Bad certificate value");
        FinishDecode(length);
        return kDerOk;
    }
    int32_t rc = CDer::Decode(bytes, length);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Generic decoding failed");
        return rc;
    }
    // The kept encoding is cut to the size the outer element states for itself. Example: a 4-byte
    // header with 990 bytes of contents gives 994, so a kept encoding of 1000 bytes loses its last
    // 6.
    uint64_t whole = 0;
    if (ElementSize(m_parse.data, m_parse.length, &whole) == kDerOk && whole < m_encoding.length)
        m_encoding.Resize(whole);
    // On failure FinishDecode is skipped: the flags stay absent and the name texts null, while
    // fields decoded up to that point remain until the next Clear.
    rc = DecodeTop();
    if (rc != kDerOk)
        return rc;
    FinishDecode(length);
    return kDerOk;
}

int32_t CDerCert::DecodeTop()
{
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    int32_t rc = DerGetValue(m_parse.data, m_parse.length, &contents, &contentsLength, &header);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to decode top sequence (%d bytes)", m_parse.length);
        return rc;
    }
    const char* names[3] = {"info", "signAlg", "signature"};
    const uint8_t* p = contents;
    uint64_t remaining = contentsLength;
    // The three parts have a fixed order and none is optional; the first one that fails ends the
    // decode with its code.
    for (size_t i = 0; i < 3; ++i)
    {
        uint64_t size = 0;
        rc = ElementSize(p, remaining, &size);
        if (rc != kDerOk)
        {
            TraceWrite("DerCertificate - Failed to get %s", names[i]);
            return rc;
        }
        // Called directly: a table of member pointers makes g++ warn
        // about its index under the sanitizers.
        rc = i == 0   ? DecodeInfo(p, size)
             : i == 1 ? DecodeSignatureAlgorithm(p, size)
                      : DecodeSignatureValue(p, size);
        if (rc != kDerOk)
            return rc;
        p += size;
        remaining -= size;
    }
    // Adds the bytes left inside the SEQUENCE after the signature to those lying behind the
    // SEQUENCE. A sum other than zero fails the decode, although the fields are already filled.
    const uint64_t left = remaining + (m_parse.length - header - contentsLength);
    if (left)
    {
        TraceWrite("DerCertificate - %d bytes ignored at end", left);
        return kDerFailed;
    }
    return kDerOk;
}

void CDerCert::FinishDecode(uint64_t inputLength)
{
    m_selfIssued.present = 1;
    // Compares the encoded names byte for byte, so the same name in another string type counts as
    // different. The length test keeps memcmp away from empty names; two empty names count as
    // equal.
    m_selfIssued.value =
        m_issuer.length == m_subject.length &&
        (m_issuer.length == 0 || std::memcmp(m_issuer.data, m_subject.data, m_issuer.length) == 0);

    // A name text can grow beyond its element (dotted OIDs, UTF-8 from
    // UTF-16 or Latin-1), so the buffer is sized from both.
    for (bool subject : {false, true})
    {
        const DerValue& name = subject ? m_subject : m_issuer;
        // Example: a 300-byte name in a 1000-byte input gets 4 * 300 + 16 = 1216 bytes, a 100-byte
        // name 1000 + 16 = 1016.
        const uint64_t capacity = (inputLength > 4 * name.length ? inputLength : 4 * name.length) + 16;
        char* text = static_cast<char*>(std::calloc(1, capacity));
        // A name that cannot be turned into text becomes an empty text; the pointer is null only
        // when the allocation failed.
        if (text && GetNameText(subject, text, capacity, false) != kDerOk)
            text[0] = 0;
        (subject ? m_subjectText : m_issuerText) = text;
    }

    // Present even when notAfter has a form that cannot be compared; the value then stays as Clear
    // left it.
    m_expired.present = 1;
    char digits[15];
    if (NotAfterDigits(m_notAfter, digits))
    {
        // The system time is read directly, so a clock set with CertificateSetClock has no
        // influence. The flag describes the moment of decoding and does not change as the object
        // ages.
        const std::time_t now = std::time(nullptr);
        std::tm utc = {};
        gmtime_r(&now, &utc);
        char current[32];
        std::snprintf(current, sizeof(current), "%.4u%.2u%.2u%.2u%.2u%.2u", unsigned(utc.tm_year + 1900),
                      unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday), unsigned(utc.tm_hour),
                      unsigned(utc.tm_min), unsigned(utc.tm_sec));
        // Both sides are 14 digits from year to second, so byte order is time order. A certificate
        // ending in this very second is not yet expired.
        m_expired.value = std::memcmp(digits, current, 14) < 0;
    }
}

int32_t CDerCert::DecodeValue(const DerValue& value)
{
    return Decode(value.data, value.length);
}

int32_t CDerCert::DecodeInfo(const uint8_t* element, uint64_t length)
{
    // The whole element is kept, header included.
    m_info = {element, length};
    const uint8_t* contents = nullptr;
    uint64_t remaining = 0;
    int32_t rc = DerGetValue(element, length, &contents, &remaining);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to decode top sequence");
        return rc;
    }
    using Decoder = int32_t (CDerCert::*)(const uint8_t*, uint64_t, bool*);
    // The order is that of the fields in the certificate and of kInfoFields, whose names are used
    // in the traces by the same index.
    const Decoder decoders[8] = {&CDerCert::DecodeVersion,       &CDerCert::DecodeSerialNumber,
                                 &CDerCert::DecodeInfoAlgorithm, &CDerCert::DecodeIssuer,
                                 &CDerCert::DecodeValidity,      &CDerCert::DecodeSubject,
                                 &CDerCert::DecodePublicKeyInfo, &CDerCert::DecodeExtensions};
    const uint8_t* p = contents;
    size_t field = 0;
    // Example: an info part without a version starts with an INTEGER. DecodeVersion declines it
    // and records version 0, DecodeSerialNumber takes it, and the walk goes on with field 2, the
    // algorithm.
    while (remaining > 0 && field < 8)
    {
        uint64_t size = 0;
        rc = ElementSize(p, remaining, &size);
        if (rc != kDerOk)
        {
            TraceWrite("DerCertificate - Failed to decode %s", kInfoFields[field]);
            return rc;
        }
        // The element goes to the first decoder from the current field on
        // that takes it.
        size_t taker = field;
        for (; taker < 8; ++taker)
        {
            bool notConsumed = false;
            rc = (this->*decoders[taker])(p, size, &notConsumed);
            if (rc == kDerOk && !notConsumed)
                break;
            // An error of an earlier decoder only passes the element on to the next one; just the
            // last decoder's error is returned. The trace therefore names the extensions even when
            // the element was meant for an earlier field.
            if (taker == 7 && rc != kDerOk)
            {
                TraceWrite("DerCertificate - Failed to decode %s", kInfoFields[taker]);
                return rc;
            }
        }
        if (taker == 8)
            break; // declined by the extensions decoder too: skipped, walk ends
        p += size;
        remaining -= size;
        // Decoders that were passed over are not tried again, so fields are accepted only in
        // ascending order.
        field = taker + 1;
        // After the public key the walk goes on only for a version other than 0, and only while
        // bytes remain.
        if (field == 7 && !(m_version.present && m_version.value != 0 && remaining > 0))
            break;
    }
    // Bytes left over inside the info part are traced but do not fail the decode, unlike those
    // DecodeTop finds behind the signature.
    if (remaining)
        TraceWrite("DerCertificate - %u bytes ignored at end of info", remaining);
    return kDerOk;
}

int32_t CDerCert::DecodeSignatureAlgorithm(const uint8_t* element, uint64_t length)
{
    return DerDecodeAlgorithm(element, length, &m_signatureAlgorithm);
}

int32_t CDerCert::DecodeSignatureValue(const uint8_t* element, uint64_t length)
{
    if (length < 2)
        return kDerBadLength;
    if (element[0] != kDerTagBitString)
        return kDerBadEncoding;
    // The whole BIT STRING is kept, with its header and the byte that counts unused bits.
    m_signatureValue = {element, length};
    return kDerOk;
}

int32_t CDerCert::DecodeVersion(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    if (length < 2)
        return kDerBadLength;
    if (element[0] != 0xA0)
    {
        // A missing version means the default v1, whose encoded value is 0; it is recorded as
        // present so that later tests can rely on it.
        m_version = {0, 1};
        *notConsumed = true;
        return kDerOk;
    }
    // The one accepted form is A0 03 02 01 vv. For a v3 certificate vv is 2, and m_version.value
    // becomes 2.
    if (length != 5 || element[1] != 3 || element[2] != kDerTagInteger || element[3] != 1)
        return kDerBadEncoding;
    m_version = {element[4], 1};
    return kDerOk;
}

int32_t CDerCert::DecodeSerialNumber(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    if (length < 2)
        return kDerBadLength;
    if (element[0] != kDerTagInteger)
    {
        // An element of another type is left to the next decoder, and the serial number stays
        // empty.
        m_serial = {};
        *notConsumed = true;
        return kDerOk;
    }
    // Stored with tag and length, so a leading zero byte survives and EncodeSerialNumber gives
    // back the same bytes.
    m_serial = {element, length};
    return kDerOk;
}

int32_t CDerCert::DecodeInfoAlgorithm(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    if (length < 2)
        return kDerBadLength;
    return DerDecodeAlgorithm(element, length, &m_infoAlgorithm);
}

namespace
{

int32_t TakeSequence(const uint8_t* element, uint64_t length, DerValue* field)
{
    // Shared by the fields that are kept as whole SEQUENCEs without a look inside. A refused
    // element leaves the field untouched.
    if (length < 2)
        return kDerBadLength;
    if (element[0] != kDerTagSequence)
        return kDerBadEncoding;
    *field = {element, length};
    return kDerOk;
}

} // namespace

int32_t CDerCert::DecodeIssuer(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    return TakeSequence(element, length, &m_issuer);
}

int32_t CDerCert::DecodeSubject(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    return TakeSequence(element, length, &m_subject);
}

int32_t CDerCert::DecodePublicKeyInfo(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    return TakeSequence(element, length, &m_publicKeyInfo);
}

int32_t CDerCert::DecodeValidity(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    if (length < 2)
        return kDerBadLength;
    // Only the one-byte length form is read. That is enough for two times: two GeneralizedTimes
    // with their headers take 2 * 17 = 34 bytes.
    if (element[0] != kDerTagSequence || element[1] >= 0x80 || element[1] < 5)
        return kDerBadEncoding;
    const uint64_t sequenceLength = element[1];
    if (length < sequenceLength + 2)
        return kDerBadLength;
    const uint64_t firstLength = element[3];
    if (firstLength >= 0x80 || firstLength >= sequenceLength - 6)
        return kDerOk; // no usable pair of times: nothing stored
    // Both times have one-byte lengths and must lie within the SEQUENCE.
    const uint8_t* second = element + 4 + firstLength;
    const uint64_t secondLength = second[1];
    if (secondLength >= 0x80 || 4 + firstLength + secondLength > sequenceLength)
        return kDerBadLength;
    // Example with two UTCTimes, 30 1E 17 0D ... 17 0D ...: sequenceLength is 30, firstLength 13,
    // second lies at offset 17 and secondLength is 13, so 4 + 13 + 13 = 30 just fits. Each time is
    // stored with its header as 15 bytes. The tags are not looked at here; NotAfterDigits tests
    // them for notAfter.
    m_notBefore = {element + 2, firstLength + 2};
    m_notAfter = {second, secondLength + 2};
    return kDerOk;
}

int32_t CDerCert::DecodeExtensions(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    if (length < 2)
        return kDerBadLength;
    // Extensions belong to v3, encoded as 2. For a lower version the element is declined, which
    // ends the walk in DecodeInfo.
    if (!m_version.present || m_version.value < 2)
    {
        *notConsumed = true;
        return kDerOk;
    }
    if (element[0] != 0xA3)
        return kDerBadEncoding;
    // Two wrappers come off, the explicit tag A3 and the SEQUENCE inside it, before p stands on
    // the first extension.
    const uint8_t* outer = nullptr;
    uint64_t outerLength = 0;
    int32_t rc = DerGetValue(element, length, &outer, &outerLength);
    if (rc != kDerOk)
        return rc;
    if (outerLength < 2 || outer[0] != kDerTagSequence)
        return kDerBadEncoding;
    const uint8_t* p = nullptr;
    uint64_t remaining = 0;
    rc = DerGetValue(outer, outerLength, &p, &remaining);
    if (rc != kDerOk)
        return rc;
    // The entries go into the fixed table in their order; kExtensions bounds the walk, and an
    // element without contents ends it early.
    for (size_t index = 0; remaining > 0 && index < kExtensions; ++index)
    {
        uint64_t header = 0;
        const int32_t contents = DerGetLength(p, remaining, &header);
        if (contents < 0)
            return contents;
        if (contents == 0)
            break;
        const uint64_t size = header + static_cast<uint64_t>(contents);
        rc = DecodeExtension(p, size, &m_extensions[index]);
        if (rc != kDerOk)
            return rc;
        p += size;
        remaining -= size;
    }
    return kDerOk;
}

int32_t CDerCert::DecodeExtension(const uint8_t* element, uint64_t length, DerExtension* entry)
{
    const uint8_t* p = nullptr;
    uint64_t remaining = 0;
    if (length < 2 || element[0] != kDerTagSequence || DerGetValue(element, length, &p, &remaining) != kDerOk)
    {
        TraceWrite("DerCertificate - Invalid extension encoding (top sequense missing)");
        return kDerBadEncoding;
    }
    uint64_t size = 0;
    // The smallest OID element is 3 bytes: tag, length and one byte of contents.
    if (remaining < 3 || p[0] != kDerTagOid || ElementSize(p, remaining, &size) != kDerOk || size < 3)
    {
        TraceWrite("DerCertificate - Invalid extension encoding (oid missing)");
        return kDerBadEncoding;
    }
    // Built in a local entry, so the caller's slot is written only after OID, critical flag and
    // value have all been read.
    DerExtension found;
    found.oid = {p, size};
    if (DerOidToText(p, size, found.oidText, sizeof(found.oidText)) != kDerOk)
    {
        TraceWrite("DerCertificate - Internal buffer to small");
        return kDerFailed;
    }
    p += size;
    remaining -= size;
    // The BOOLEAN is optional; when it is missing, p already stands on the value and critical
    // keeps its initial state.
    if (remaining >= 2 && p[0] == 0x01)
    {
        if (ElementSize(p, remaining, &size) != kDerOk)
            return kDerBadLength;
        // The size test keeps p[2] from being read for a BOOLEAN without contents. A byte other
        // than 0 counts as true.
        found.critical = size > 2 && p[2] != 0;
        p += size;
        remaining -= size;
    }
    if (remaining < 2 || ElementSize(p, remaining, &size) != kDerOk)
    {
        TraceWrite("DerCertificate - Unexpected extension encoding for %s (no octet string)", found.oidText);
        return remaining < 2 ? kDerBadEncoding : kDerBadLength;
    }
    // A value of another type is traced but still stored, so it can be encoded again as it came.
    if (p[0] != kDerTagOctetString)
        TraceWrite("DerCertificate - Unexpected extension encoding for %s (no octet string)", found.oidText);
    found.value = {p, size};
    *entry = found;

    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    const bool octets =
        p[0] == kDerTagOctetString && DerGetValue(p, size, &contents, &contentsLength) == kDerOk;
    // Skips tag, length and the unused-bits byte of the inner BIT STRING. Example: contents 03 02
    // 05 A0 leave the single byte A0.
    if (octets && std::strcmp(found.oidText, kOidKeyUsage) == 0 && contentsLength > 3)
        m_keyUsage = {contents + 3, contentsLength - 3};
    // 04 LL 30 LL 01 01 vv: the value of the cA BOOLEAN, when there is one.
    if (std::strcmp(found.oidText, kOidBasicConstraints) == 0 && size > 6)
        m_ca = {uint64_t(p[4] == 0x01 && p[5] == 0x01 && p[6] != 0), 1};
    return kDerOk;
}

// ---- Encoding ----

int32_t CDerCert::Encode(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // On entry length is the size of the buffer. It is changed only on success, while the buffer
    // may hold partial output after a failure.
    const uint64_t capacity = *length;
    uint64_t used = 0;
    const char* failures[3] = {"DerCertificate - Failed to encode info",
                               "DerCertificate - Failed to encode signature algorithm",
                               "DerCertificate - Failed to encode signature"};
    for (size_t i = 0; i < 3; ++i)
    {
        // Each part is offered the room that is left and reports what it used.
        uint64_t piece = capacity - used;
        const int32_t rc = i == 0   ? EncodeInfo(buffer + used, &piece)
                           : i == 1 ? EncodeSignatureAlgorithm(buffer + used, &piece)
                                    : EncodeSignatureValue(buffer + used, &piece);
        if (rc != kDerOk)
        {
            TraceWrite(failures[i]);
            return rc;
        }
        used += piece;
    }
    // The header comes last because its size depends on the contents. Example: 975 bytes of parts
    // need the 4-byte header 30 82 03 CF, so capacity must cover 979 bytes.
    const int32_t rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCert::EncodeInfo(uint8_t* buffer, uint64_t* length)
{
    const uint64_t capacity = *length;
    uint64_t used = 0;
    uint64_t piece = capacity;
    // The version goes first and may take no bytes at all; the other fields follow directly behind
    // whatever it wrote.
    int32_t rc = EncodeVersion(buffer, &piece, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode version");
        return rc;
    }
    used = piece;
    const char* failures[7] = {
        "DerCertificate - Failed to encode serial number", "DerCertificate - Failed to encode algorithm",
        "DerCertificate - Failed to encode issuer",        "DerCertificate - Failed to encode validity",
        "DerCertificate - Failed to encode subject",       "DerCertificate - Failed to encode public key",
        "DerCertificate - Failed to encode extensions"};
    // The cases have to stay in the certificate's field order and in step with failures, which is
    // read by the same index.
    for (size_t i = 0; i < 7; ++i)
    {
        piece = capacity - used;
        switch (i)
        {
        case 0:
            rc = EncodeSerialNumber(buffer + used, &piece);
            break;
        case 1:
            rc = EncodeInfoAlgorithm(buffer + used, &piece);
            break;
        case 2:
            rc = EncodeIssuer(buffer + used, &piece);
            break;
        case 3:
            rc = EncodeValidity(buffer + used, &piece);
            break;
        case 4:
            rc = EncodeSubject(buffer + used, &piece);
            break;
        case 5:
            rc = EncodePublicKeyInfo(buffer + used, &piece);
            break;
        default:
            rc = EncodeExtensions(buffer + used, &piece);
            break;
        }
        if (rc != kDerOk)
        {
            TraceWrite(failures[i]);
            return rc;
        }
        used += piece;
    }
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode info top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

namespace
{

// A decoded or stored AlgorithmIdentifier is written as it is (ECDSA ones
// carry no parameters, and adding NULL would change the signed bytes);
// only a record without an element is encoded from its OID text.
int32_t WriteAlgorithm(const DerAlgorithm& algorithm, uint8_t* buffer, uint64_t* length)
{
    if (!algorithm.element.Empty())
        return CopyElement(algorithm.element, buffer, length);
    return DerEncodeAlgorithm(algorithm, buffer, length);
}

} // namespace

int32_t CDerCert::EncodeSignatureAlgorithm(uint8_t* buffer, uint64_t* length)
{
    return WriteAlgorithm(m_signatureAlgorithm, buffer, length);
}

int32_t CDerCert::EncodeSignatureValue(uint8_t* buffer, uint64_t* length)
{
    return CopyElement(m_signatureValue, buffer, length);
}

int32_t CDerCert::EncodeVersion(uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    // DER leaves out a default value, and v1 is the default, so version 0 writes nothing.
    if (!m_version.present || m_version.value == 0)
    {
        *length = 0;
        return kDerOk;
    }
    uint64_t used = capacity;
    // Example for value 2: the INTEGER 02 01 02 is written first, and the wrap makes it A0 03 02
    // 01 02, the form DecodeVersion accepts.
    int32_t rc = DerEncodeInteger64(kDerTagInteger, m_version.value, buffer, &used);
    if (rc == kDerOk)
        rc = DerWrapHead(0xA0, buffer, &used, capacity);
    if (rc == kDerOk)
        *length = used;
    return rc;
}

int32_t CDerCert::EncodeSerialNumber(uint8_t* buffer, uint64_t* length)
{
    return CopyElement(m_serial, buffer, length);
}

int32_t CDerCert::EncodeInfoAlgorithm(uint8_t* buffer, uint64_t* length)
{
    return WriteAlgorithm(m_infoAlgorithm, buffer, length);
}

int32_t CDerCert::EncodeIssuer(uint8_t* buffer, uint64_t* length)
{
    return CopyElement(m_issuer, buffer, length);
}

int32_t CDerCert::EncodeSubject(uint8_t* buffer, uint64_t* length)
{
    return CopyElement(m_subject, buffer, length);
}

int32_t CDerCert::EncodePublicKeyInfo(uint8_t* buffer, uint64_t* length)
{
    return CopyElement(m_publicKeyInfo, buffer, length);
}

int32_t CDerCert::EncodeValidity(uint8_t* buffer, uint64_t* length)
{
    const uint64_t contents = m_notBefore.length + m_notAfter.length;
    // The header written below has a one-byte length, which ends at 127.
    if (contents >= 0x80)
        return kDerBadLength;
    if (*length < contents + 6)
        return kDerBufferTooSmall;
    buffer[0] = kDerTagSequence;
    buffer[1] = static_cast<uint8_t>(contents);
    // The stored times already carry their own tag and length and are placed one behind the other.
    // Two UTCTimes of 15 bytes give 30 1E and 32 bytes in all.
    if (m_notBefore.length)
        std::memmove(buffer + 2, m_notBefore.data, m_notBefore.length);
    if (m_notAfter.length)
        std::memmove(buffer + 2 + m_notBefore.length, m_notAfter.data, m_notAfter.length);
    *length = contents + 2;
    return kDerOk;
}

int32_t CDerCert::EncodeExtensions(uint8_t* buffer, uint64_t* length)
{
    if (!m_version.present || m_version.value == 0)
    {
        *length = 0;
        return kDerOk;
    }
    const uint64_t capacity = *length;
    // kExtensions is no valid index and stands for "no entry in use". An entry is in use when its
    // OID text is not empty.
    size_t last = kExtensions;
    for (size_t i = 0; i < kExtensions; ++i)
        if (m_extensions[i].oidText[0])
            last = i;
    uint64_t used = 0;
    for (size_t i = 0; last != kExtensions && i <= last; ++i)
    {
        // Unused slots between used ones are passed over, so the entries need not be contiguous.
        if (!m_extensions[i].oidText[0])
            continue;
        uint64_t piece = capacity - used;
        const int32_t rc = EncodeExtension(m_extensions[i], buffer + used, &piece);
        if (rc != kDerOk)
        {
            TraceWrite("DerCertificate - Encode extension %s failed", m_extensions[i].oidText);
            if (i == last)
                return rc;
            continue;
        }
        used += piece;
    }
    // Wrapped from the inside out, first the SEQUENCE of extensions, then the explicit tag A3,
    // mirroring the two steps in DecodeExtensions.
    int32_t rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode extensions sequence");
        return rc;
    }
    rc = DerWrapHead(0xA3, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode extensions top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCert::EncodeExtension(const DerExtension& entry, uint8_t* buffer, uint64_t* length)
{
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    // The OID is encoded from its text, not copied from the stored element, so an entry needs only
    // oidText, critical and value to be written.
    int32_t rc = DerOidFromText(entry.oidText, buffer, &used);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode object identifier");
        return rc;
    }
    // critical BOOLEAN DEFAULT FALSE: DER leaves the default out, so a
    // decoded certificate encodes back to the bytes that were signed.
    if (entry.critical)
    {
        if (capacity - used < 3)
        {
            TraceWrite("DerCertificate - Failed to encode critical");
            return kDerBufferTooSmall;
        }
        // DER has one encoding for true, 01 01 FF, whatever nonzero byte was read.
        buffer[used++] = 0x01;
        buffer[used++] = 0x01;
        buffer[used++] = 0xFF;
    }
    if (entry.value.length > capacity - used)
    {
        TraceWrite("DerCertificate - Failed to encode extension value");
        return kDerBufferTooSmall;
    }
    // The value is a whole element with its own header, as DecodeExtension stored it, so no OCTET
    // STRING is wrapped round it here.
    if (entry.value.length)
        std::memmove(buffer + used, entry.value.data, entry.value.length);
    used += entry.value.length;
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode extension top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}
