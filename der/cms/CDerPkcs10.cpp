// Decoding and encoding of PKCS#10 certification requests.  Every length
// read from a request is checked against the bytes that remain before it is
// used; what does not parse gives a code, never a read beyond the data.
#include "der/cms/CDerPkcs10.h"

#include "der/asn1/CDerKeyPair.h"
#include "der/crypto/Pkcs11RsaParams.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <vector>

namespace
{

// Indexed by the same field number that DecodeField switches on, so the order here and the order
// of its cases must change together. The names are used in trace lines.
constexpr const char* kInfoFields[4] = {"version", "subject", "publicKey", "extensions"};
// The identifier octet of a constructed, context-specific [0]: 0x80 for the class, 0x20 for
// constructed, 0 for the number, which gives 0xA0.
constexpr uint8_t kTagAttributes = 0xA0;

// Size of the whole element at p (header plus contents), or a negative code.
int32_t ElementSize(const uint8_t* p, uint64_t available, uint64_t* size)
{
    // DerGetLength returns the contents length as a signed value, so a negative result is an error
    // code and must be tested before the cast to unsigned. For 02 01 00 the header is 2 and the
    // length 1, so the size is 3.
    uint64_t header = 0;
    const int32_t length = DerGetLength(p, available, &header);
    if (length < 0)
        return length;
    *size = header + static_cast<uint64_t>(length);
    return kDerOk;
}

// The first element of the bytes, which must carry the tag: its contents
// and its whole size.
int32_t FirstChild(const uint8_t* p, uint64_t available, uint8_t tag, DerValue* contents, uint64_t* size)
{
    // The length test comes first so that p[0] is not read from an empty range. A wrong tag and a
    // missing element give the same code.
    if (available < 2 || p[0] != tag)
        return kDerBadEncoding;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    uint64_t header = 0;
    const int32_t rc = DerGetValue(p, available, &data, &length, &header);
    if (rc != kDerOk)
        return rc;
    *contents = {data, length};
    // Callers that do not step past the element pass null here. The contents are a pointer into
    // the caller's bytes, not a copy, so they are valid as long as those bytes are.
    if (size)
        *size = header + length;
    return kDerOk;
}

// Bit number (0 = least significant) of the lowest set bit; 0 for 0.
uint8_t LowestSetBit(uint8_t bits)
{
    // Gives the unused-bits octet of a DER BIT STRING that holds one byte: 0xA0 has its lowest set
    // bit at 5, so five trailing bits are unused. For 0x80 the bound n < 7 ends the loop at 7.
    // EncodeAttributes calls this with a non-zero byte.
    uint8_t n = 0;
    while (n < 7 && !(bits & (1u << n)))
        ++n;
    return n;
}

// True when the bytes are exactly SEQUENCE { INTEGER, INTEGER }.
bool IsDerSignature(const uint8_t* bytes, uint64_t length)
{
    DerValue sequence;
    uint64_t size = 0;
    // Requiring size == length rejects a sequence followed by more bytes. A raw r || s that
    // happens to begin with 0x30 is therefore taken for DER only if its inner lengths fit exactly
    // as well.
    if (FirstChild(bytes, length, kDerTagSequence, &sequence, &size) != kDerOk || size != length)
        return false;
    const uint8_t* p = sequence.data;
    uint64_t remaining = sequence.length;
    for (int i = 0; i < 2; ++i)
    {
        DerValue integer;
        if (FirstChild(p, remaining, kDerTagInteger, &integer, &size) != kDerOk || integer.length == 0)
            return false;
        // The size is that of the whole INTEGER, head included, so p lands on the next element.
        // FirstChild checked it against remaining, so the subtraction cannot wrap.
        p += size;
        remaining -= size;
    }
    return remaining == 0;
}

} // namespace

CDerPkcs10::CDerPkcs10() = default;

CDerPkcs10::~CDerPkcs10()
{
    m_requestKeyUsage = 0;
    m_attributes.Free();
}

// ---- Decoding ----

int32_t CDerPkcs10::Decode(const uint8_t* bytes, uint64_t length)
{
    // The fields of an earlier request go first, so an element that is absent from the new one
    // does not keep its old value. Attributes added with AddAttribute are not part of this reset.
    Clear();
    int32_t rc = CDer::Decode(bytes, length);
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Generic decoding failed");
        return rc;
    }
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    // The two-byte minimum guards the read of the tag. Both ways of failing meet in the one test
    // of rc below.
    if (m_parse.length < 2 || m_parse.data[0] != kDerTagSequence)
        rc = kDerBadEncoding;
    else
        rc = DerGetValue(m_parse.data, m_parse.length, &contents, &contentsLength, &header);
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to decode top sequence");
        Clear();
        return rc;
    }
    const char* names[3] = {"info", "signAlg", "signature"};
    const uint8_t* p = contents;
    uint64_t remaining = contentsLength;
    // The three elements are positional: info, signature algorithm, signature. Each one is
    // measured first and then handed to its decoder with exactly its own size, so a decoder sees
    // nothing of its neighbours.
    for (size_t i = 0; i < 3; ++i)
    {
        uint64_t size = 0;
        rc = ElementSize(p, remaining, &size);
        if (rc != kDerOk)
        {
            TraceWrite("Der Pkcs10 - Failed to get %s", names[i]);
            Clear();
            return rc;
        }
        rc = i == 0   ? DecodeInfo(p, size)
             : i == 1 ? DecodeSignatureAlgorithm(p, size)
                      : DecodeSignatureValue(p, size);
        if (rc != kDerOk)
        {
            // Clearing on failure keeps a caller from seeing the info of a request whose algorithm
            // or signature did not decode.
            Clear();
            return rc;
        }
        p += size;
        remaining -= size;
    }
    // A request info names no algorithm; the one of the signature is the
    // algorithm GetSignature reports.
    m_infoAlgorithm = m_signatureAlgorithm;
    // Two kinds of surplus are added up: bytes inside the top sequence after the signature, and
    // bytes after the sequence. With a 4-byte header, 296 bytes of contents and 302 bytes of
    // input, whole is 300 and left is 2 when the three elements fill the sequence.
    const uint64_t whole = header + contentsLength;
    const uint64_t left = remaining + (m_parse.length - whole);
    if (left)
        TraceWrite("Der Pkcs10 - %d bytes ignored at end", left);
    // The encoding copy is the request itself, without what followed it.
    if (whole < m_encoding.length)
        m_encoding.Resize(whole);
    return kDerOk;
}

// Walks the children of the info and offers each one to the field decoders in order, starting at
// the first field not yet filled. A field that is absent is skipped because its decoder declines
// the element and the next decoder gets it.
int32_t CDerPkcs10::DecodeInfo(const uint8_t* element, uint64_t length)
{
    const uint8_t* contents = nullptr;
    uint64_t remaining = 0;
    // Preset to the error, so that a short element or a wrong tag needs no branch of its own.
    int32_t rc = kDerBadEncoding;
    if (length >= 2 && element[0] == kDerTagSequence)
        rc = DerGetValue(element, length, &contents, &remaining);
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to decode top sequence");
        return rc;
    }
    // The info as received is what was signed: GetInfoEncoding hands it
    // out for the signature check, as the attributes are not all kept.
    m_info = {element, length};
    const uint8_t* p = contents;
    size_t field = 0;
    // With no version present, the first element is the subject: DecodeVersion declines it,
    // DecodeSubject takes it as field 1, and the next element starts at field 2. The field number
    // only grows, so no field is filled twice.
    while (remaining > 0 && field < 4)
    {
        uint64_t size = 0;
        rc = ElementSize(p, remaining, &size);
        if (rc != kDerOk)
        {
            TraceWrite("Der Pkcs10 - Failed to get %s", kInfoFields[field]);
            return rc;
        }
        // The element goes to the first decoder from the current field on
        // that takes it.
        size_t taker = field;
        for (; taker < 4; ++taker)
        {
            // An error from one of the first three decoders counts like a decline, and the element
            // is tried on the next one. The attributes decoder is the last in line, so its error
            // is the one that ends the walk and is returned.
            bool notConsumed = false;
            rc = DecodeField(taker, p, size, &notConsumed);
            if (rc == kDerOk && !notConsumed)
                break;
            if (taker == 3 && rc != kDerOk)
            {
                TraceWrite("Der Pkcs10 - Failed to decode %s", kInfoFields[taker]);
                return rc;
            }
        }
        if (taker == 4)
            break; // declined by the attributes decoder too: the walk ends
        p += size;
        remaining -= size;
        field = taker + 1;
    }
    if (remaining)
        TraceWrite("Der Pkcs10 - %u bytes ignored at end of info", remaining);
    return kDerOk;
}

// The switch has to follow kInfoFields. DecodeInfo calls it with fields 0 to 3, so the default
// case stands for field 3.
int32_t CDerPkcs10::DecodeField(size_t field, const uint8_t* element, uint64_t length, bool* notConsumed)
{
    switch (field)
    {
    case 0:
        return DecodeVersion(element, length, notConsumed);
    case 1:
        return DecodeSubject(element, length, notConsumed);
    case 2:
        return DecodePublicKeyInfo(element, length, notConsumed);
    default:
        return DecodeAttributes(element, length, notConsumed);
    }
}

int32_t CDerPkcs10::DecodeVersion(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    if (length < 2 || element[0] != kDerTagInteger)
    {
        // An absent version is recorded as present with value 0, so later readers of m_version
        // need no special case. The element itself stays unconsumed for the subject decoder.
        m_version = {0, 1};
        *notConsumed = true;
        return kDerOk;
    }
    // Exactly 02 01 vv is accepted, which limits the version to one octet. A longer INTEGER such
    // as 02 02 01 00 gives kDerBadEncoding.
    if (length != 3 || element[1] != 1)
        return kDerBadEncoding;
    m_version = {element[2], 1};
    return kDerOk;
}

int32_t CDerPkcs10::DecodeExtensions(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    return DecodeAttributes(element, length, notConsumed);
}

// Descends one level per FirstChild call: [0], the first attribute, its OID, its value SET, the
// first value. Each call is bounded by the contents of the level above, so an inner length cannot
// reach outside its parent.
int32_t CDerPkcs10::DecodeAttributes(const uint8_t* element, uint64_t length, bool* notConsumed)
{
    *notConsumed = false;
    if (length < 2)
    {
        *notConsumed = true;
        return kDerOk;
    }
    DerValue set;
    int32_t rc = FirstChild(element, length, kTagAttributes, &set, nullptr);
    if (rc != kDerOk)
        return rc;
    // A request without attributes (A0 00) is the common case.
    if (set.length == 0)
        return kDerOk;
    // Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET { ... } }
    DerValue attribute;
    if ((rc = FirstChild(set.data, set.length, kDerTagSequence, &attribute, nullptr)) != kDerOk)
        return rc;
    DerValue oid;
    // The size of the whole OID element is needed because the SET of values begins right behind
    // it. FirstChild has bounded it by attribute.length, so the subtraction below cannot wrap.
    uint64_t oidSize = 0;
    if ((rc = FirstChild(attribute.data, attribute.length, kDerTagOid, &oid, &oidSize)) != kDerOk)
        return rc;
    DerValue values;
    if ((rc = FirstChild(attribute.data + oidSize, attribute.length - oidSize, kDerTagSet, &values,
                         nullptr)) != kDerOk)
        return rc;
    // The first value must be Extensions ::= SEQUENCE OF Extension.
    DerValue list;
    if ((rc = FirstChild(values.data, values.length, kDerTagSequence, &list, nullptr)) != kDerOk)
        return rc;
    const uint8_t* p = list.data;
    uint64_t remaining = list.length;
    // The bound kExtensions is the capacity of m_extensions. Extensions beyond it are left unread
    // and cause no error.
    for (size_t index = 0; remaining > 0 && index < kExtensions; ++index)
    {
        uint64_t header = 0;
        const int32_t contents = DerGetLength(p, remaining, &header);
        if (contents < 0)
            return contents;
        // An element with empty contents ends the list quietly. The extensions read before it stay
        // in the table.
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

// ---- Encoding ----

int32_t CDerPkcs10::SetSignature(const char* oidText, const uint8_t* signature, uint64_t length)
{
    // A comma marks the RSASSA-PSS form "OID,hash OID". It is handled first because the base class
    // and FormatEcdsaSignature are given a plain OID.
    const char* comma = oidText ? std::strchr(oidText, ',') : nullptr;
    if (comma)
        return SetPssSignature(oidText, comma, signature, length);
    // Missing arguments go straight to the base class, which decides on the code. A signature
    // already in DER form also bypasses the conversion, so it is not wrapped a second time.
    if (!oidText || !signature || length == 0 || IsDerSignature(signature, length))
        return CDerCert::SetSignature(oidText, signature, length);
    // FormatEcdsaSignature leaves the bytes of other algorithms alone.
    std::vector<uint8_t> formatted;
    try
    {
        formatted.assign(signature, signature + length);
        // The conversion works in place, and DER is longer than raw. A 64-byte r || s can grow to
        // 72 bytes: two INTEGERs of 2 + 33 bytes, when both need a leading zero, and a 2-byte
        // sequence head. The 16 spare bytes cover that.
        formatted.resize(length + 16);
    }
    catch (...)
    {
        return kDerNoMemory;
    }
    uint64_t formattedLength = length;
    const int32_t rc = FormatEcdsaSignature(oidText, formatted.data(), &formattedLength, formatted.size());
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to encode signature");
        return rc;
    }
    return CDerCert::SetSignature(oidText, formatted.data(), formattedLength);
}

int32_t CDerPkcs10::SetPssSignature(const char* oidText, const char* comma, const uint8_t* signature,
                                    uint64_t length)
{
    // Both tests are needed. The length rules out a mere prefix of the PSS OID, and strncmp
    // compares just the part before the comma, as that part has no terminator of its own.
    const size_t oidLength = static_cast<size_t>(comma - oidText);
    if (oidLength != std::strlen(kOidRsaPss) || std::strncmp(oidText, kOidRsaPss, oidLength) != 0)
        return kDerFailed;
    uint8_t parameters[64];
    uint64_t parametersLength = sizeof parameters;
    if (HelperPkcs11EncodeRsaParams(comma + 1, parameters, &parametersLength) != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to encode signature parameters");
        return kDerFailed;
    }
    DerAlgorithm algorithm;
    std::strcpy(algorithm.oidText, kOidRsaPss);
    algorithm.parameters = {parameters, parametersLength};
    // The algorithm is encoded into the object's own area and decoded again from there. The result
    // then refers to bytes that live as long as the object, not to the local parameters array,
    // which ends with this call.
    uint8_t* at = m_area + m_areaUsed;
    uint64_t used = AreaFree();
    DerAlgorithm decoded;
    if (DerEncodeAlgorithm(algorithm, at, &used) != kDerOk ||
        DerDecodeAlgorithm(at, used, &decoded) != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to encode signature parameters");
        return kDerBufferTooSmall;
    }
    // The area is claimed after both steps have succeeded, so a failed attempt leaves the space
    // free for the next one.
    m_areaUsed += used;
    // CDerCert keeps an algorithm of the same OID as it is.
    m_signatureAlgorithm = decoded;
    m_infoAlgorithm = decoded;
    return CDerCert::SetSignature(kOidRsaPss, signature, length);
}

int32_t CDerPkcs10::Encode(uint8_t* buffer, uint64_t* length)
{
    return CDerCert::Encode(buffer, length);
}

int32_t CDerPkcs10::GetInfoEncoding(uint8_t* buffer, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    // A decoded request must return the bytes as they were received, since a new encoding could
    // differ from what was signed.
    if (!m_info.Empty())
        return CDerCert::GetInfoEncoding(buffer, length);
    // Room for every field plus the fixed keyUsage request and all heads.
    const uint64_t scratchSize = m_subject.length + m_publicKeyInfo.length + m_attributes.length + 64;
    std::vector<uint8_t> scratch;
    try
    {
        scratch.resize(scratchSize);
    }
    catch (...)
    {
        return kDerNoMemory;
    }
    uint64_t used = scratchSize;
    const int32_t rc = EncodeInfo(scratch.data(), &used);
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to encode info");
        return rc;
    }
    // Encoding into scratch first gives the exact size even when the caller passes no buffer or a
    // small one. The caller can ask for the length with a null buffer and then call again.
    if (!buffer || *length < used)
    {
        *length = used;
        return kDerBufferTooSmall;
    }
    std::memcpy(buffer, scratch.data(), used);
    *length = used;
    return kDerOk;
}

int32_t CDerPkcs10::EncodeInfo(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    // Here and in the loop, piece carries the free room into an encoder and the number of bytes
    // written out of it, so it has to be set again before each call.
    uint64_t piece = capacity;
    int32_t rc = EncodeVersion(buffer, &piece, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to encode version");
        return rc;
    }
    uint64_t used = piece;
    const char* failures[3] = {"Der Pkcs10 - Failed to encode subject",
                               "Der Pkcs10 - Failed to encode public key",
                               "Der Pkcs10 - Failed to encode extensions"};
    for (size_t i = 0; i < 3; ++i)
    {
        piece = capacity - used;
        uint8_t* at = buffer + used;
        rc = i == 0   ? EncodeSubject(at, &piece)
             : i == 1 ? EncodePublicKeyInfo(at, &piece)
                      : EncodeAttributes(at, &piece);
        if (rc != kDerOk)
        {
            TraceWrite(failures[i]);
            return rc;
        }
        used += piece;
    }
    // The head goes on last because its length octets depend on the finished contents. It is put
    // in front of them in the same buffer, so capacity must leave room for it.
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to encode info top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerPkcs10::EncodeVersion(uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    uint64_t used = capacity;
    const int32_t rc =
        DerEncodeInteger64(kDerTagInteger, m_version.present ? m_version.value : 0, buffer, &used);
    if (rc == kDerOk)
        *length = used;
    return rc;
}

int32_t CDerPkcs10::EncodeExtensions(uint8_t* buffer, uint64_t* length)
{
    return EncodeAttributes(buffer, length);
}

// The three cases exclude each other and are tried in order: added attributes, then the key-usage
// request, then an empty set. Once an attribute has been added, m_requestKeyUsage has no effect on
// the output.
int32_t CDerPkcs10::EncodeAttributes(uint8_t* buffer, uint64_t* length)
{
    const uint64_t capacity = *length;
    if (m_attributes.length)
    {
        // Guards the memmove and the shortest head of two bytes. Contents over 127 bytes need a
        // longer head, and DerWrapHead is given the capacity for that.
        if (capacity < m_attributes.length + 2)
            return kDerBufferTooSmall;
        std::memmove(buffer, m_attributes.data, m_attributes.length);
        uint64_t used = m_attributes.length;
        const int32_t rc = DerWrapHead(kTagAttributes, buffer, &used, capacity);
        if (rc == kDerOk)
            *length = used;
        return rc;
    }
    if (m_requestKeyUsage)
    {
        // [0] { extensionRequest, SET { Extensions { keyUsage, OCTET STRING {
        // BIT STRING } } } }, not critical.
        static const uint8_t kPrefix[30] = {0xA0, 0x1E, 0x30, 0x1C, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x09, 0x0E, 0x31, 0x0F, 0x30, 0x0D, 0x30,
                                            0x0B, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x04, 0x04, 0x03, 0x02};
        if (capacity < 32)
            return kDerBufferTooSmall;
        std::memcpy(buffer, kPrefix, sizeof(kPrefix));
        // The last two bytes are the only variable ones: the count of unused bits and the usage
        // byte itself. Both always take one byte, which is why the lengths in the prefix can be
        // constants.
        buffer[30] = LowestSetBit(m_requestKeyUsage);
        buffer[31] = m_requestKeyUsage;
        *length = 32;
        return kDerOk;
    }
    // An empty set is still written, as A0 00. DecodeAttributes accepts this form and leaves the
    // extension table alone.
    if (capacity < 2)
        return kDerBufferTooSmall;
    buffer[0] = kTagAttributes;
    buffer[1] = 0;
    *length = 2;
    return kDerOk;
}

int32_t CDerPkcs10::AddAttribute(const char* oidText, const uint8_t* value, uint64_t length)
{
    // A null value is allowed together with length 0, which gives an attribute with an empty SET.
    if (!oidText || (!value && length))
        return kDerFailed;
    uint8_t oid[160];
    uint64_t oidLength = sizeof(oid);
    int32_t rc = DerOidFromText(oidText, oid, &oidLength);
    // 06 00 stands for text that names no OID: no attribute type at all.
    if (rc == kDerOk && oidLength < 3)
        rc = kDerFailed;
    if (rc != kDerOk)
    {
        TraceWrite("Der Pkcs10 - Failed to encode object id");
        return rc;
    }
    // This limit also keeps the sum in the next check from wrapping, so it has to stay in front of
    // it.
    if (length > 0xFFFFFFFFu - 16)
    {
        TraceWrite("Der Pkcs10 - Failed to encode value");
        return kDerBufferTooSmall;
    }
    // A value that could take the contents past the four length octets is
    // longer than 0xFFFFFF bytes, so its SET head is the six-byte one.
    if (oidLength + 6 + length > 0xFFFFFFFFu)
    {
        TraceWrite("Der Pkcs10 - Failed to encode request info top sequence");
        return kDerBufferTooSmall;
    }
    // Built apart and appended at once, so a failure leaves the attributes
    // added so far as they were.  The room holds both heads at their longest.
    const uint64_t room = oidLength + length + 12;
    CBuffer attribute;
    if (attribute.Resize(room) != CKR_OK)
        return kDerNoMemory;
    std::memcpy(attribute.data, oid, oidLength);
    // For a signing time the OID element has 11 bytes and the UTCTime 15. The SET takes 17, the
    // contents are 28 and the finished attribute is 30 bytes, inside a room of 11 + 15 + 12 = 38.
    uint64_t set = room - oidLength;
    rc = DerEncodeValue(kDerTagSet, value, length, attribute.data + oidLength, &set);
    uint64_t used = oidLength + set;
    if (rc == kDerOk)
        rc = DerWrapHead(kDerTagSequence, attribute.data, &used, room);
    if (rc != kDerOk)
        return rc;
    if (m_attributes.Append(attribute.data, used) != CKR_OK)
        return kDerNoMemory;
    TraceWriteDataFile("reqinfo.bin", m_attributes.data, m_attributes.length);
    return kDerOk;
}
