// The getters and setters of the certificate coder: version, signature,
// public key, thumbprint, serial number, validity, extensions and the CA
// and expiry flags.
#include "der/x509/CDerCert.h"

#include "der/asn1/CDerKeyPair.h"
#include "der/crypto/Sha1.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstring>
#include <vector>

namespace
{

// ECDSA with SHA-1, then with SHA-224, SHA-256, SHA-384 and SHA-512. An algorithm that is not in
// this table passes through FormatEcdsaSignature with its signature unchanged.
constexpr const char* kEcdsaOids[] = {"1.2.840.10045.4.1", "1.2.840.10045.4.3.1", "1.2.840.10045.4.3.2",
                                      "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"};

bool IsEcdsaOid(const char* oid)
{
    // A null OID counts as "not ECDSA", so FormatEcdsaSignature answers it with success and leaves
    // the bytes alone.
    if (!oid)
        return false;
    for (const char* known : kEcdsaOids)
        if (std::strcmp(oid, known) == 0)
            return true;
    return false;
}

// Appends INTEGER { magnitude } in minimal DER: leading zero bytes go, one
// 0x00 comes in front of a top bit.
uint64_t WriteMinimalInteger(const uint8_t* magnitude, uint64_t length, uint8_t* out)
{
    // Stops at the last byte, so a magnitude of only zeros still yields the valid INTEGER 02 01
    // 00.
    while (length > 1 && magnitude[0] == 0)
    {
        ++magnitude;
        --length;
    }
    // INTEGER is signed in DER, so without the pad a magnitude starting with 0x80 or more would
    // read as negative: 00 8F first loses its zero, then becomes 02 02 00 8F. An empty magnitude
    // is padded too and encodes as zero.
    const bool pad = length == 0 || (magnitude[0] & 0x80) != 0;
    const uint64_t contents = length + (pad ? 1 : 0);
    uint64_t at = 0;
    out[at++] = kDerTagInteger;
    // Lengths from 128 on need the long form. One length byte follows 0x81, so contents may not
    // exceed 255 bytes; out needs room for length + 4.
    if (contents >= 0x80)
        out[at++] = 0x81;
    out[at++] = static_cast<uint8_t>(contents);
    if (pad)
        out[at++] = 0;
    if (length)
        std::memcpy(out + at, magnitude, length);
    return at + length;
}

} // namespace

// The result is a status code, not a truth value: equal gives 0. Two objects without any encoding
// have length 0 on both sides and count as the same.
int32_t CDerCert::IsSameEncoding(CDer& other)
{
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    uint64_t aLength = 0;
    uint64_t bLength = 0;
    GetEncoding(&a, &aLength);
    other.GetEncoding(&b, &bLength);
    if (aLength != bLength || (aLength && std::memcmp(a, b, aLength) != 0))
        return kDerFailed;
    return kDerOk;
}

int32_t CDerCert::GetVersion(uint64_t* version)
{
    // The number is the encoded one, where 0 means v1 and 2 means v3. A certificate without the
    // field reports 0, because v1 is the default in X.509.
    if (version)
        *version = m_version.present ? m_version.value : 0;
    return kDerOk;
}

int32_t CDerCert::SetVersion(uint64_t version)
{
    // Takes the encoded number, so a v3 certificate needs 2. The second member marks the field as
    // present, even for version 0.
    m_version = {version, 1};
    return kDerOk;
}

int32_t CDerCert::GetInfoEncoding(uint8_t* buffer, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    // A decoded certificate hands out the received bytes unchanged. Its signature covers exactly
    // those bytes, and encoding them anew from the fields could differ and break the check.
    if (!m_info.Empty())
    {
        // Here a null buffer serves as a length query: the needed size goes to length, though the
        // return code is still kDerBufferTooSmall.
        if (!buffer || *length < m_info.length)
        {
            *length = m_info.length;
            return kDerBufferTooSmall;
        }
        std::memcpy(buffer, m_info.data, m_info.length);
        *length = m_info.length;
        return kDerOk;
    }
    // Signing a TBSCertificate that names no algorithm would give a
    // certificate whose signature can never match.
    if (!m_infoAlgorithm.oidText[0])
    {
        TraceWrite("DerCertificate - Failed to encode info");
        return kDerNoAlgorithm;
    }
    if (!buffer)
        return kDerBufferTooSmall;
    const int32_t rc = EncodeInfo(buffer, length);
    if (rc != kDerOk)
        TraceWrite("DerCertificate - Failed to encode info");
    return rc;
}

// Appends to the area and then points the fields there. The second call of the building sequence
// finds its algorithm already stored and adds only the BIT STRING. Bytes of a replaced signature
// stay in the area and keep using up its space.
int32_t CDerCert::SetSignature(const char* oidText, const uint8_t* signature, uint64_t length)
{
    if (!oidText || (!signature && length))
        return kDerFailed;
    // The algorithm is encoded once for a run of calls with the same OID
    // (algorithm first, then the signature), so the area does not fill up.
    if (std::strcmp(m_signatureAlgorithm.oidText, oidText) != 0 || m_signatureAlgorithm.element.Empty())
    {
        DerAlgorithm algorithm;
        StrCopyN(algorithm.oidText, oidText, sizeof(algorithm.oidText) - 1);
        // Goes in as the room left in the area and comes out as the size of the encoded algorithm.
        uint64_t used = AreaFree();
        // StrCopyN has cut an overlong OID by now, so the length of the original text is tested to
        // reject it rather than encode a shortened OID.
        if (std::strlen(oidText) >= sizeof(algorithm.oidText) ||
            DerEncodeAlgorithm(algorithm, m_area + m_areaUsed, &used) != kDerOk)
        {
            TraceWrite("DerCertificate - Failed to encode algorithm");
            return kDerBufferTooSmall;
        }
        const uint8_t* element = m_area + m_areaUsed;
        m_areaUsed += used;
        // Decoding what was just written gives an algorithm whose element and parameters refer
        // into the area, as they would after a real decode. The local one above holds only the
        // text.
        DerAlgorithm decoded;
        if (DerDecodeAlgorithm(element, used, &decoded) != kDerOk)
        {
            TraceWrite("DerCertificate - Failed to encode algorithm");
            return kDerFailed;
        }
        m_signatureAlgorithm = decoded;
        // The TBSCertificate has to name the same algorithm as the outer field. This assignment is
        // also what lets GetInfoEncoding get past its algorithm test.
        m_infoAlgorithm = decoded;
    }
    // Covers the unused-bits byte and the BIT STRING header, which takes at most 4 bytes for any
    // length that fits the area.
    if (length + 6 > AreaFree())
    {
        TraceWrite("DerCertificate - Failed to encode signature");
        return kDerBufferTooSmall;
    }
    uint8_t* at = m_area + m_areaUsed;
    // Leaves one byte free in front for the unused-bits count. With no signature the length is 0,
    // and the area itself serves as a valid source pointer for a move of nothing.
    std::memmove(at + 1, signature ? signature : at, length);
    at[0] = 0;
    uint64_t used = length + 1;
    // Turns the contents at this place into a whole element and updates used to its full size. A
    // 71-byte signature gives 72 bytes of contents and, with the header 03 48, 74 bytes in the
    // area.
    if (DerWrapHead(kDerTagBitString, at, &used, AreaFree()) != kDerOk)
    {
        TraceWrite("DerCertificate - Failed to encode signature");
        return kDerBufferTooSmall;
    }
    m_areaUsed += used;
    m_signatureValue = {at, used};
    return kDerOk;
}

// Each output is optional and skipped when its pointer is null. They are filled in order, so a
// failure at the signature can leave the OID and parameters already written.
int32_t CDerCert::GetSignature(char* oidText, uint64_t oidCapacity, uint8_t* parameters,
                               uint64_t* parametersLength, uint8_t* signature, uint64_t* signatureLength)
{
    const size_t oidLength = std::strlen(m_infoAlgorithm.oidText);
    if (oidText)
    {
        if (oidLength >= oidCapacity)
            return kDerBufferTooSmall;
        std::memcpy(oidText, m_infoAlgorithm.oidText, oidLength + 1);
    }
    if (parametersLength)
    {
        const DerValue& p = m_infoAlgorithm.parameters;
        // An explicit NULL (05 00) is reported like absent parameters, so callers see length 0 in
        // both cases.
        const bool isNull = p.length == 2 && p.data[0] == kDerTagNull && p.data[1] == 0;
        const uint64_t n = isNull ? 0 : p.length;
        if (n > *parametersLength || (n && !parameters))
            return kDerBufferTooSmall;
        if (n)
            std::memcpy(parameters, p.data, n);
        *parametersLength = n;
    }
    if (signatureLength)
    {
        const uint8_t* contents = nullptr;
        uint64_t contentsLength = 0;
        if (m_signatureValue.Empty() ||
            DerGetValue(m_signatureValue.data, m_signatureValue.length, &contents, &contentsLength) != kDerOk)
            return kDerFailed;
        // The first contents byte of a BIT STRING counts its unused bits. It is 0 for whole-byte
        // signatures and is not part of the signature.
        if (contentsLength && contents[0] == 0)
        {
            ++contents;
            --contentsLength;
        }
        if (contentsLength > *signatureLength || (contentsLength && !signature))
            return kDerBufferTooSmall;
        if (contentsLength)
            std::memcpy(signature, contents, contentsLength);
        *signatureLength = contentsLength;
    }
    return kDerOk;
}

// Both integers are built in a scratch buffer first, so the second half is still intact when it is
// read. The caller's bytes and length change only after the capacity test has passed.
int32_t CDerCert::FormatEcdsaSignature(const char* oidText, uint8_t* signature, uint64_t* length,
                                       uint64_t capacity)
{
    if (!IsEcdsaOid(oidText))
        return kDerOk;
    // r and s must have equal width, hence the even length.
    if (!signature || !length || *length < 2 || *length % 2 != 0 || *length > 2 * 127)
        return kDerFailed;
    const uint64_t half = *length / 2;
    // Each half may grow by a zero byte and needs 3 header bytes; the
    // SEQUENCE needs up to 3.
    std::vector<uint8_t> out(2 * (half + 4) + 3);
    uint64_t contents = WriteMinimalInteger(signature, half, out.data() + 3);
    // The second INTEGER starts right where the first one ended, since stripped zeros and pads
    // make its size vary.
    contents += WriteMinimalInteger(signature + half, half, out.data() + 3 + contents);
    uint64_t at = 0;
    uint8_t head[3];
    head[at++] = kDerTagSequence;
    // Two 66-byte halves that start with 01 give 2 * 68 = 136 contents bytes, so the header is 30
    // 81 88 and the total 139. Two 32-byte halves reach at most 70 and keep the two-byte header.
    if (contents >= 0x80)
        head[at++] = 0x81;
    head[at++] = static_cast<uint8_t>(contents);
    const uint64_t total = at + contents;
    if (total > capacity)
        return kDerBufferTooSmall;
    std::memcpy(signature, head, at);
    std::memcpy(signature + at, out.data() + 3, contents);
    *length = total;
    return kDerOk;
}

int32_t CDerCert::GetPublicKey(CDerKeyPair* key)
{
    if (!key || m_publicKeyInfo.Empty())
    {
        TraceWrite("DerCertificate - No key available");
        return kDerFailed;
    }
    return key->Decode(m_publicKeyInfo.data, m_publicKeyInfo.length);
}

int32_t CDerCert::GetPublicKeyInfo(uint8_t* buffer, uint64_t* length)
{
    if (!length || m_publicKeyInfo.Empty())
        return kDerFailed;
    if (!buffer)
    {
        *length = m_publicKeyInfo.length;
        return kDerOk;
    }
    if (*length < m_publicKeyInfo.length)
    {
        TraceWrite("DerCertificate - Buffer too small");
        *length = m_publicKeyInfo.length;
        return kDerBufferTooSmall;
    }
    std::memcpy(buffer, m_publicKeyInfo.data, m_publicKeyInfo.length);
    *length = m_publicKeyInfo.length;
    return kDerOk;
}

int32_t CDerCert::SetPublicKeyInfo(const uint8_t* bytes, uint64_t length)
{
    // This key object only tests that the bytes decode; it is dropped at the end. Any failure
    // leaves the earlier key in place.
    CDerKeyPair key;
    if (!bytes || key.Decode(bytes, length) != kDerOk)
    {
        TraceWrite("DerCertificate - Bad key value");
        return kDerFailed;
    }
    CBuffer copy;
    if (copy.Assign(bytes, length) != CKR_OK)
    {
        TraceWrite("DerCertificate - Out of memory");
        return kDerFailed;
    }
    m_publicKeyCopy = std::move(copy);
    // Must come after the move and refer to the member, because the local buffer ends with this
    // call. The key lives in its own buffer and takes nothing from the area.
    m_publicKeyInfo = {m_publicKeyCopy.data, m_publicKeyCopy.length};
    return kDerOk;
}

bool CDerCert::IsPublicKeyInfo(const uint8_t* bytes, uint64_t length)
{
    return bytes && length && length == m_publicKeyInfo.length &&
           std::memcmp(bytes, m_publicKeyInfo.data, length) == 0;
}

// Decodes the stored key afresh at each call. Besides a missing or undecodable key, a type the key
// object cannot report also gives -1.
int32_t CDerCert::GetKeyType()
{
    CDerKeyPair key;
    uint64_t type = 0;
    if (m_publicKeyInfo.Empty() || key.Decode(m_publicKeyInfo.data, m_publicKeyInfo.length) != kDerOk ||
        key.GetKeyType(&type) != kDerOk)
        return -1;
    return static_cast<int32_t>(type);
}

int32_t CDerCert::GetThumbprint(uint8_t* buffer, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    if (!buffer)
    {
        *length = 20;
        return kDerOk;
    }
    if (*length < 20)
    {
        *length = 20;
        return kDerBufferTooSmall;
    }
    Sha1Context context;
    Sha1Init(context);
    // The hash runs over the whole encoding kept by CDer, signature included, not just over the
    // TBSCertificate.
    Sha1Update(context, m_encoding.data, m_encoding.length);
    Sha1Final(context, buffer);
    *length = 20;
    return kDerOk;
}

int32_t CDerCert::GetThumbprintText(char* text, uint64_t capacity)
{
    if (!text || capacity == 0)
        return kDerBufferTooSmall;
    uint8_t digest[20];
    uint64_t length = sizeof(digest);
    GetThumbprint(digest, &length);
    // Whole bytes only, with room for the terminator: capacity 41 gives all 40 digits, capacity 9
    // gives 8, and capacity 1 an empty text.
    uint64_t count = (capacity - 1) / 2;
    if (count > 20)
        count = 20;
    if (HexEncode(digest, count, text, capacity) < 0)
        return kDerBufferTooSmall;
    text[2 * count] = 0;
    return kDerOk;
}

bool CDerCert::IsThumbprintText(const char* text)
{
    if (!text || !text[0])
        return false;
    const size_t n = std::strlen(text);
    if (n % 2 != 0 || n > 40)
        return false;
    char own[41];
    // Capacity n + 1 with an even n makes GetThumbprintText produce exactly n digits, so the
    // comparison below covers just the given prefix. The limit of 40 keeps this within own.
    if (GetThumbprintText(own, n + 1) != kDerOk)
        return false;
    return StrCompareNoCase(own, text) == 0;
}

// Prints the INTEGER contents as stored, including a leading zero byte: a serial with magnitude 8F
// set through SetSerialNumber reads "008F".
int32_t CDerCert::GetSerialNumberText(char* text, uint64_t capacity)
{
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    if (m_serial.Empty() || m_serial.data[0] != kDerTagInteger ||
        DerGetValue(m_serial.data, m_serial.length, &contents, &contentsLength) != kDerOk)
        return kDerBadEncoding;
    if (!text || 2 * contentsLength >= capacity)
        return kDerBufferTooSmall;
    if (HexEncode(contents, contentsLength, text, capacity) < 0)
        return kDerFailed;
    text[2 * contentsLength] = 0;
    return kDerOk;
}

int32_t CDerCert::SetSerialNumber(const uint8_t* magnitude, uint64_t length)
{
    if (!magnitude || length == 0 || length > 64)
        return kDerFailed;
    // Large enough for 64 magnitude bytes, one sign pad and two header bytes, 67 in all.
    uint8_t element[80];
    uint64_t used = sizeof(element);
    if (DerEncodeUnsignedInteger(kDerTagInteger, magnitude, length, element, &used) != kDerOk)
        return kDerFailed;
    uint8_t* at = AreaAppend(element, used);
    if (!at)
        return kDerFailed;
    m_serial = {at, used};
    return kDerOk;
}

int32_t CDerCert::GetValidity(char* notBefore, uint64_t beforeCapacity, char* notAfter,
                              uint64_t afterCapacity)
{
    // Skips the tag and a single length byte. A 13-character UTCTime is a 15-byte element; a field
    // that was never set yields an empty text.
    const uint64_t before = m_notBefore.length >= 2 ? m_notBefore.length - 2 : 0;
    const uint64_t after = m_notAfter.length >= 2 ? m_notAfter.length - 2 : 0;
    if (!notBefore || !notAfter || before >= beforeCapacity || after >= afterCapacity)
        return 0;
    if (before)
        std::memcpy(notBefore, m_notBefore.data + 2, before);
    notBefore[before] = 0;
    if (after)
        std::memcpy(notAfter, m_notAfter.data + 2, after);
    notAfter[after] = 0;
    return 1;
}

int32_t CDerCert::SetValidity(const char* notBefore, const char* notAfter)
{
    if (!notBefore || !notAfter)
        return kDerFailed;
    const size_t before = std::strlen(notBefore);
    const size_t after = std::strlen(notAfter);
    // Both texts are tested before anything is written, so a failure leaves the old validity.
    // Below 0x80 one length byte is enough; two 13-character times take 30 bytes.
    if (before >= 0x80 || after >= 0x80 || m_areaUsed + before + after + 4 > kAreaSize - 1)
        return kDerFailed;
    uint8_t* at = m_area + m_areaUsed;
    // 0x17 is the UTCTime tag. The texts go in as they are, so the caller must supply them in that
    // form.
    at[0] = 0x17;
    at[1] = static_cast<uint8_t>(before);
    std::memcpy(at + 2, notBefore, before);
    m_notBefore = {at, before + 2};
    at += before + 2;
    at[0] = 0x17;
    at[1] = static_cast<uint8_t>(after);
    std::memcpy(at + 2, notAfter, after);
    m_notAfter = {at, after + 2};
    m_areaUsed += before + after + 4;
    return kDerOk;
}

int32_t CDerCert::GetKeyUsage(uint8_t* usage)
{
    if (m_keyUsage.Empty())
        return kDerFailed;
    // Only the first byte of the bits: digitalSignature is 0x80, keyCertSign 0x04. The ninth bit,
    // decipherOnly, would be in a second byte and is not returned.
    if (usage)
        *usage = m_keyUsage.data[0];
    return kDerOk;
}

// Unwraps the OCTET STRING, then the SEQUENCE, and compares each OID inside as dotted text. The
// match is exact: a missing extension gives false, and anyExtendedKeyUsage does not stand for
// other purposes.
bool CDerCert::HasExtendedKeyUsage(const char* purpose)
{
    const uint8_t* value = nullptr;
    uint64_t length = 0;
    if (!purpose || GetExtension(kOidExtendedKeyUsage, &value, &length) != kDerOk)
        return false;
    DerValue octets;
    DerValue list;
    if (DerGetTaggedValue(value, length, &octets, kDerTagOctetString) != kDerOk || octets.Empty() ||
        DerGetTaggedValue(octets.data, octets.length, &list, kDerTagSequence) != kDerOk)
        return false;
    const uint8_t* p = list.data;
    uint64_t remaining = list.length;
    while (p && remaining >= 2)
    {
        uint64_t header = 0;
        const int32_t contents = DerGetLength(p, remaining, &header);
        if (contents < 0)
            return false;
        const uint64_t size = header + static_cast<uint64_t>(contents);
        char text[kDerOidTextSize] = {};
        if (p[0] == kDerTagOid && DerOidToText(p, size, text, sizeof(text)) == kDerOk &&
            std::strcmp(text, purpose) == 0)
            return true;
        p += size;
        remaining -= size;
    }
    return false;
}

bool CDerCert::HasSmartCardLogon()
{
    return HasExtendedKeyUsage(kOidSmartCardLogon);
}

// Returns a status, so 0 means the extension is there; do not use the result as a bool.
int32_t CDerCert::HasExtension(const char* oidText)
{
    return GetExtension(oidText, nullptr, nullptr);
}

int32_t CDerCert::GetExtensionAt(uint64_t index, const DerExtension** entry, const uint8_t** value,
                                 uint64_t* length)
{
    // A free entry fails the same way as an index past the table.
    if (index >= kExtensions || !m_extensions[index].oidText[0])
        return kDerFailed;
    if (entry)
        *entry = &m_extensions[index];
    if (value)
        *value = m_extensions[index].value.data;
    if (length)
        *length = m_extensions[index].value.length;
    return kDerOk;
}

int32_t CDerCert::GetExtension(const char* oidText, const uint8_t** value, uint64_t* length)
{
    // Free entries have an empty oidText, so an empty search text would match the first of them.
    if (!oidText || !oidText[0])
        return kDerFailed;
    for (const DerExtension& entry : m_extensions)
    {
        if (std::strcmp(entry.oidText, oidText) != 0)
            continue;
        if (value)
            *value = entry.value.data;
        if (length)
            *length = entry.value.length;
        return kDerOk;
    }
    return kDerFailed;
}

// Reuses the entry with the same OID, else takes the first free one. The critical flag is not
// touched: a replaced entry keeps its own and a fresh one stays at 0. Replaced value bytes remain
// in the area.
int32_t CDerCert::SetExtension(const char* oidText, const uint8_t* value, uint64_t length)
{
    if (!oidText || !oidText[0] || std::strlen(oidText) >= kDerOidTextSize || !value || length == 0)
        return kDerFailed;
    DerExtension* target = nullptr;
    for (DerExtension& entry : m_extensions)
        if (std::strcmp(entry.oidText, oidText) == 0)
        {
            target = &entry;
            break;
        }
    if (!target)
        for (DerExtension& entry : m_extensions)
            if (!entry.oidText[0])
            {
                target = &entry;
                break;
            }
    if (!target)
        return kDerFailed;
    // The copy comes before any change to the entry, so a full area leaves the table as it was.
    uint8_t* at = AreaAppend(value, length);
    if (!at)
        return kDerFailed;
    if (!target->oidText[0])
        StrCopyN(target->oidText, oidText, sizeof(target->oidText) - 1);
    target->oid = {};
    target->value = {at, length};
    if (std::strcmp(oidText, kOidKeyUsage) == 0)
    {
        const uint8_t* contents = nullptr;
        uint64_t contentsLength = 0;
        if (at[0] == kDerTagOctetString && DerGetValue(at, length, &contents, &contentsLength) == kDerOk &&
            contentsLength > 3)
            m_keyUsage = {contents + 3, contentsLength - 3};
    }
    if (std::strcmp(oidText, kOidBasicConstraints) == 0 && length > 6)
        m_ca = {uint64_t(at[4] == 0x01 && at[5] == 0x01 && at[6] != 0), 1};
    return kDerOk;
}

bool CDerCert::IsCa(bool rootOnly)
{
    // From v2 on the cA flag decides, and a root must also be self-issued. A v1 certificate has no
    // extensions to carry that flag, so it counts as a CA, and as a root when issuer and subject
    // are byte-identical.
    if (m_version.present && m_version.value != 0)
        return m_ca.value != 0 && (!rootOnly || m_selfIssued.value != 0);
    if (!rootOnly)
        return true;
    return m_issuer.length == m_subject.length &&
           (m_issuer.length == 0 || std::memcmp(m_issuer.data, m_subject.data, m_issuer.length) == 0);
}

bool CDerCert::IsRootCa()
{
    return IsCa(true);
}

bool CDerCert::IsExpired()
{
    // Reads no clock: the answer is the flag that FinishDecode sets after a decode.
    return m_expired.value != 0;
}
