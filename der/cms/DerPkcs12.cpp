// The reader of PKCS#12 files: the PFX and its inner structures, field by
// field over the DER element layer.  A field is present when bytes are left
// and its tag matches; the decoders never look past the length they are
// given, and the segments of constructed OCTET STRINGs are joined in place
// in the caller's writable copy.
#include "der/cms/DerPkcs12.h"

#include "foundation/trace/Trace.h"

#include <cstring>
#include <new>
#include <vector>

namespace
{

constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagContext0Primitive = 0x80;
constexpr uint8_t kTagOctetStringConstructed = 0x24;

constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidEncryptedData = "1.2.840.113549.1.7.6";
constexpr const char* kPbeArc = "1.2.840.113549.1.12.1.";
constexpr const char* kBagArc = "1.2.840.113549.1.12.10.1.";

// One element read from the data: the whole element and its contents, both
// writable because they lie in the caller's copy.
struct Element
{
    uint8_t* element = nullptr;
    uint64_t elementLength = 0;
    uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint8_t tag = 0;

    DerValue Whole() const { return DerValue{element, elementLength}; }
    DerValue Contents() const { return DerValue{contents, contentsLength}; }
};

// Reads one element at the start of the bytes (the tag is not checked).
int32_t ReadElement(uint8_t* at, uint64_t available, Element* out)
{
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    const int32_t rc = DerGetValue(at, available, &contents, &contentsLength, &header);
    if (rc != kDerOk)
        return rc;
    out->element = at;
    out->elementLength = header + contentsLength;
    out->contents = at + header;
    out->contentsLength = contentsLength;
    out->tag = at[0];
    return kDerOk;
}

// The fields of a constructed element, read in order.
class Fields
{
public:
    Fields() = default;
    Fields(uint8_t* at, uint64_t left) : m_at(at), m_left(left) {}

    // True while an element other than an end mark (00 00 of an
    // indefinite length) is left.
    bool More() const { return m_left > 0 && !(m_left >= 2 && m_at[0] == 0 && m_at[1] == 0); }
    bool At(uint8_t tag) const { return More() && m_at[0] == tag; }

    // Reads the next element: 1 when it was read, 0 when it is absent
    // (no bytes left, or another tag when one is given), or -4.
    int32_t Next(Element* out, int tag = -1)
    {
        if (!More() || (tag >= 0 && m_at[0] != static_cast<uint8_t>(tag)))
            return 0;
        if (ReadElement(m_at, m_left, out) != kDerOk)
        {
            TraceWrite("DerPkcs12 - Failed to get value");
            return kDerBadLength;
        }
        m_at += out->elementLength;
        m_left -= out->elementLength;
        return 1;
    }

    uint8_t* Position() const { return m_at; }
    uint64_t Left() const { return m_left; }

private:
    uint8_t* m_at = nullptr;
    uint64_t m_left = 0;
};

// Reads the outer SEQUENCE every decoder starts with.
int32_t TopSequence(uint8_t* element, uint64_t length, Element* out)
{
    int32_t rc = kDerBadEncoding;
    if (element && length > 0 && element[0] == kDerTagSequence)
        rc = ReadElement(element, length, out);
    if (rc != kDerOk)
        TraceWrite("DerPkcs12 - Failed to get top sequence");
    return rc;
}

// The contents of an INTEGER element as a number of at most 4 bytes.
int32_t SmallInteger(const Element& element, uint32_t* value)
{
    DerInteger number;
    const int32_t rc = DerGetSmallInteger(element.contents, element.contentsLength, &number, 0);
    if (rc == kDerOk)
        *value = static_cast<uint32_t>(number.value);
    return rc;
}

// The dotted text of an OBJECT IDENTIFIER element.
int32_t OidText(const Element& oid, char* text)
{
    return DerOidToText(oid.element, oid.elementLength, text, kDerOidTextSize);
}

// The fields of the outer SEQUENCE of a decoder's element.
int32_t TopFields(uint8_t* element, uint64_t length, Fields* fields)
{
    Element top;
    const int32_t rc = TopSequence(element, length, &top);
    if (rc == kDerOk)
        *fields = Fields(top.contents, top.contentsLength);
    return rc;
}

// The start of a public decoder: the record to fill must be given
// (kDerFailed otherwise), then the fields of the outer SEQUENCE are read.
template <typename Record>
int32_t OpenRecord(const Record* record, uint8_t* element, uint64_t length, Fields* fields)
{
    if (!record)
        return kDerFailed;
    return TopFields(element, length, fields);
}

void TraceFailure(const char* what)
{
    TraceWrite("DerPkcs12 - %s", what);
}

// Reads a field that must be there: kDerOk when read, kDerBadEncoding
// (traced as missing) when it is absent, the error of a malformed element
// as it is.
int32_t RequiredField(Fields& fields, Element* out, uint8_t tag, const char* missing)
{
    const int32_t rc = fields.Next(out, tag);
    if (rc == 0)
    {
        TraceFailure(missing);
        return kDerBadEncoding;
    }
    return rc < 0 ? rc : kDerOk;
}

// Reads a field that must be there and decodes it: an absent field gives
// kDerBadEncoding (traced as missing, unless missing is null), a malformed
// element or a failed decoding its error (traced as invalid).
template <typename Decode>
int32_t DecodedField(Fields& fields, Element* out, uint8_t tag, const char* missing, const char* invalid,
                     Decode decode)
{
    int32_t rc = fields.Next(out, tag);
    if (rc == 0)
    {
        if (missing)
            TraceFailure(missing);
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = decode(*out);
    if (rc != kDerOk)
    {
        TraceFailure(invalid);
        return rc;
    }
    return kDerOk;
}

// A field holding a nested structure that a decoder of its own reads.
template <typename Record>
int32_t NestedField(Fields& fields, uint8_t tag, const char* missing, const char* invalid,
                    int32_t (*decode)(uint8_t*, uint64_t, Record*), Record* record)
{
    Element nested;
    return DecodedField(fields, &nested, tag, missing, invalid,
                        [&](const Element& element)
                        { return decode(element.element, element.elementLength, record); });
}

// An OBJECT IDENTIFIER field that must be there; its dotted text goes to
// text and the whole element to oid (when given).
int32_t OidField(Fields& fields, char* text, DerValue* oid, const char* invalid)
{
    Element element;
    const int32_t rc = DecodedField(fields, &element, kDerTagOid, "Object identifier missing", invalid,
                                    [&](const Element& read) { return OidText(read, text); });
    if (rc == kDerOk && oid)
        *oid = element.Whole();
    return rc;
}

// An optional INTEGER count: 1 when absent.
int32_t OptionalCount(Fields& fields, uint32_t* count, const char* invalid)
{
    *count = 1;
    Element element;
    int32_t rc = fields.Next(&element, kDerTagInteger);
    if (rc == 1)
        rc = SmallInteger(element, count);
    if (rc != kDerOk)
    {
        TraceFailure(invalid);
        return rc;
    }
    return kDerOk;
}

// Joins the segments of a constructed OCTET STRING (its contents) where
// they stand; the joined bytes start where the first segment started.
// Every segment head is at least two bytes, so the write position never
// passes the read position and the join is safe in place.
// The segments must all be primitive OCTET STRINGs (up to the end mark of
// an indefinite length): the join stops at the first other element, and a
// nested constructed segment or stray element would otherwise cut the
// content short, or pass the raw bytes on, and still report success.
int32_t JoinInPlace(uint8_t* contents, uint64_t length, DerValue* joined)
{
    Fields segments(contents, length);
    while (segments.More())
    {
        Element segment;
        const int32_t rc = segments.Next(&segment, kDerTagOctetString);
        if (rc == 0)
            return kDerBadEncoding;
        if (rc < 0)
            return rc;
    }
    if (segments.Left() != 0 && segments.Left() != 2)
        return kDerBadEncoding; // bytes after the end mark
    uint64_t written = length;
    const int32_t rc = DerJoinOctetStrings(contents, length, contents, &written);
    if (rc != kDerOk)
        return rc;
    *joined = DerValue{contents, written};
    return kDerOk;
}

// The number n of an OID text "<arc>n" with n from 1 to 6, else 0.
int ArcNumber(const char* text, const char* arc)
{
    const size_t arcLength = std::strlen(arc);
    if (std::strncmp(text, arc, arcLength) != 0)
        return 0;
    const char* tail = text + arcLength;
    if (tail[0] < '1' || tail[0] > '6' || tail[1] != 0)
        return 0;
    return tail[0] - '0';
}

// An OCTET STRING content given either primitive (its contents as they
// stand) or constructed (its segments joined in place).  1 when read, 0
// when neither tag is next, else the error of the element or of the join.
int32_t OctetsField(Fields& fields, uint8_t primitive, uint8_t constructed, DerValue* out)
{
    Element octets;
    int32_t rc = 0;
    if (fields.At(primitive))
    {
        rc = fields.Next(&octets, primitive);
        if (rc == 1)
            *out = octets.Contents();
    }
    else if (fields.At(constructed))
    {
        rc = fields.Next(&octets, constructed);
        if (rc == 1)
        {
            const int32_t joined = JoinInPlace(octets.contents, octets.contentsLength, out);
            if (joined != kDerOk)
                return joined;
        }
    }
    return rc;
}

// The data content of a ContentInfo: the OCTET STRING inside [0].
int32_t DecodeDataContent(const Element& context, Pkcs12ContentInfo* info)
{
    Fields fields(context.contents, context.contentsLength);
    const int32_t rc = OctetsField(fields, kDerTagOctetString, kTagOctetStringConstructed, &info->content);
    if (rc == 1)
        return kDerOk;
    TraceWrite("DerPkcs12 - Failed to decode safe");
    return rc < 0 ? rc : kDerBadEncoding;
}

// A SEQUENCE of an algorithm identifier and an OCTET STRING (the digest of
// a DigestInfo, the encrypted key of a shrouded key bag): the algorithm
// decoded, the string's contents.
int32_t DecodeAlgorithmAndOctets(uint8_t* element, uint64_t length, Pkcs12Algorithm* algorithm,
                                 const char* algorithmMissing, const char* algorithmInvalid, DerValue* octets,
                                 const char* octetsMissing)
{
    Fields fields;
    int32_t rc = TopFields(element, length, &fields);
    if (rc == kDerOk)
        rc = NestedField(fields, kDerTagSequence, algorithmMissing, algorithmInvalid,
                         DerPkcs12DecodePbeAlgorithm, algorithm);
    Element read;
    if (rc == kDerOk)
        rc = RequiredField(fields, &read, kDerTagOctetString, octetsMissing);
    if (rc != kDerOk)
        return rc;
    *octets = read.Contents();
    return kDerOk;
}

// A salt (OCTET STRING) and an optional iteration count, 1 when absent (the
// tail of MacData and of PBE parameters).
int32_t SaltAndCount(Fields& fields, DerValue* salt, const char* saltMissing, uint32_t* count,
                     const char* countInvalid)
{
    Element read;
    const int32_t rc = RequiredField(fields, &read, kDerTagOctetString, saltMissing);
    if (rc != kDerOk)
        return rc;
    *salt = read.Contents();
    return OptionalCount(fields, count, countInvalid);
}

// A SEQUENCE OF whose items are decoded one by one (AuthenticatedSafe and
// SafeContents).  Stops at the capacity or when two bytes or fewer remain.
template <typename Record, typename Decode>
int32_t DecodeSequenceOf(uint8_t* element, uint64_t length, Record* records, size_t* count, Decode decode)
{
    if (!count || (*count > 0 && !records))
        return kDerFailed;
    const size_t capacity = *count;
    *count = 0;
    Element top;
    const int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    if (top.contentsLength < 3)
        return kDerOk;
    uint8_t* at = top.contents;
    uint64_t left = top.contentsLength;
    size_t decoded = 0;
    while (decoded < capacity && left > 2)
    {
        Element item;
        int32_t itemRc = ReadElement(at, left, &item);
        if (itemRc != kDerOk)
        {
            TraceWrite("DerPkcs12 - Failed to get safe value");
            return itemRc;
        }
        itemRc = decode(item.element, item.elementLength, &records[decoded]);
        if (itemRc != kDerOk)
        {
            TraceWrite("DerPkcs12 - Failed to decode safe value");
            return itemRc;
        }
        *count = ++decoded;
        at += item.elementLength;
        left -= item.elementLength;
    }
    return kDerOk;
}

int32_t DecodePfx(uint8_t* der, uint64_t length, Pkcs12Pfx* pfx)
{
    Fields fields;
    int32_t rc = TopFields(der, length, &fields);
    if (rc != kDerOk)
        return rc;
    Element version;
    rc = DecodedField(fields, &version, kDerTagInteger, nullptr, "Version value invalid",
                      [&](const Element& read) { return SmallInteger(read, &pfx->version); });
    if (rc == kDerOk)
        rc = NestedField(fields, kDerTagSequence, "Content value missing", "Content value invalid",
                         DerPkcs12DecodeAuthSafe, &pfx->authSafe);
    if (rc == kDerOk)
        rc = NestedField(fields, kDerTagSequence, "Mac value missing", "Mac value invalid",
                         DerPkcs12DecodeMacData, &pfx->mac);
    return rc;
}

} // namespace

int32_t DerPkcs12Decode(uint8_t* der, uint64_t length, Pkcs12Pfx* pfx)
{
    if (!pfx)
        return kDerFailed;
    if (!der)
        return kDerBadEncoding;
    // Written before anything is joined in place, so the file shows the
    // input as it came.
    TraceWriteDataFile("data.p12", der, static_cast<size_t>(length));
    return DecodePfx(der, length, pfx);
}

bool DerPkcs12IsPfx(const uint8_t* bytes, uint64_t length)
{
    if (!bytes || length <= 4 || bytes[0] != kDerTagSequence)
        return false;
    try
    {
        // The decoders join in place: they work on a private copy.
        std::vector<uint8_t> copy(bytes, bytes + length);
        Pkcs12Pfx* pfx = new (std::nothrow) Pkcs12Pfx();
        if (!pfx)
            return false;
        const bool isPfx = DerPkcs12Decode(copy.data(), copy.size(), pfx) == kDerOk;
        delete pfx;
        return isPfx;
    }
    catch (...)
    {
        return false;
    }
}

int32_t DerPkcs12DecodeAuthSafe(uint8_t* element, uint64_t length, Pkcs12ContentInfo* info)
{
    Fields fields;
    int32_t rc = OpenRecord(info, element, length, &fields);
    if (rc == kDerOk)
        rc = OidField(fields, info->oidText, &info->oid, "Version value invalid");
    Element context;
    if (rc == kDerOk)
        rc = RequiredField(fields, &context, kTagContext0, "Content value missing");
    if (rc != kDerOk)
        return rc;

    if (std::strcmp(info->oidText, kOidData) == 0)
    {
        info->type = kPkcs12ContentData;
        return DecodeDataContent(context, info);
    }
    if (std::strcmp(info->oidText, kOidEncryptedData) == 0)
    {
        info->type = kPkcs12ContentEncryptedData;
        info->content = context.Contents();
        return kDerOk;
    }
    info->type = kPkcs12ContentOther;
    TraceWrite("DerPkcs12 - Unsupported safe");
    TraceWrite("DerPkcs12 - Failed to decode safe");
    return kDerNotImplemented;
}

int32_t DerPkcs12DecodeMacData(uint8_t* element, uint64_t length, Pkcs12MacData* mac)
{
    Fields fields;
    int32_t rc = OpenRecord(mac, element, length, &fields);
    if (rc == kDerOk)
        rc = NestedField(fields, kDerTagSequence, "Algorithm value missing", "Algorithm value invalid",
                         DerPkcs12DecodeDigestInfo, &mac->digestInfo);
    if (rc != kDerOk)
        return rc;
    return SaltAndCount(fields, &mac->salt, "Salt value missing", &mac->iterations, "Count value invalid");
}

int32_t DerPkcs12DecodeDigestInfo(uint8_t* element, uint64_t length, Pkcs12DigestInfo* info)
{
    if (!info)
        return kDerFailed;
    return DecodeAlgorithmAndOctets(element, length, &info->algorithm, "Algorithm missing",
                                    "Algorithm invalid", &info->digest, "Digest value missing");
}

int32_t DerPkcs12DecodePbeAlgorithm(uint8_t* element, uint64_t length, Pkcs12Algorithm* algorithm)
{
    Fields fields;
    int32_t rc = OpenRecord(algorithm, element, length, &fields);
    if (rc == kDerOk)
        rc = OidField(fields, algorithm->oidText, &algorithm->oid, "Object identifier invalid");
    if (rc != kDerOk)
        return rc;

    Element parameters;
    rc = fields.Next(&parameters);
    if (rc == 0)
        return kDerOk;
    if (rc < 0)
    {
        TraceWrite("DerPkcs12 - Parameter invalid");
        return rc;
    }
    algorithm->parameters = parameters.Whole();
    if (ArcNumber(algorithm->oidText, kPbeArc) == 0 || parameters.tag != kDerTagSequence)
        return kDerOk;
    rc = DerPkcs12DecodePbeParams(parameters.element, parameters.elementLength, &algorithm->pbe);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Parameter invalid");
        return rc;
    }
    algorithm->hasPbe = true;
    return kDerOk;
}

int32_t DerPkcs12DecodePbeParams(uint8_t* element, uint64_t length, Pkcs12PbeParams* params)
{
    Fields fields;
    int32_t rc = OpenRecord(params, element, length, &fields);
    if (rc != kDerOk)
        return rc;
    return SaltAndCount(fields, &params->salt, "Object identifier missing", &params->iterations,
                        "Count invalid");
}

int32_t DerPkcs12DecodeSafes(uint8_t* element, uint64_t length, Pkcs12ContentInfo* safes, size_t* count)
{
    return DecodeSequenceOf(element, length, safes, count, DerPkcs12DecodeAuthSafe);
}

int32_t DerPkcs12DecodeSafeContents(uint8_t* element, uint64_t length, Pkcs12SafeBag* bags, size_t* count)
{
    return DecodeSequenceOf(element, length, bags, count, DerPkcs12DecodeSafeBag);
}

int32_t DerPkcs12DecodeSafeBag(uint8_t* element, uint64_t length, Pkcs12SafeBag* bag)
{
    Fields fields;
    int32_t rc = OpenRecord(bag, element, length, &fields);
    if (rc == kDerOk)
        rc = OidField(fields, bag->oidText, &bag->oid, "Version value invalid");
    if (rc != kDerOk)
        return rc;
    bag->type = ArcNumber(bag->oidText, kBagArc); // 0 (unknown) off the bag arc

    Element value;
    rc = RequiredField(fields, &value, kTagContext0, "Content value missing");
    if (rc != kDerOk)
        return rc;
    bag->value = value.Contents();
    // The bag attributes (friendly name, local key id) are not read.

    if (bag->type == kPkcs12BagShroudedKey)
        rc = DerPkcs12DecodeShroudedKey(value.contents, value.contentsLength, bag);
    else if (bag->type == kPkcs12BagCertificate)
        rc = DerPkcs12DecodeCertBag(value.contents, value.contentsLength, bag);
    else
        return kDerOk;
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Failed to decode bag");
        return kDerBadEncoding;
    }
    return kDerOk;
}

int32_t DerPkcs12DecodeCertBag(uint8_t* element, uint64_t length, Pkcs12SafeBag* bag)
{
    Fields fields;
    int32_t rc = OpenRecord(bag, element, length, &fields);
    if (rc == kDerOk)
        rc = OidField(fields, bag->certificateType, nullptr, "Object identifier invalid");
    Element value;
    if (rc == kDerOk)
        rc = RequiredField(fields, &value, kTagContext0, "Value missing");
    if (rc != kDerOk)
        return rc;
    if (std::strcmp(bag->certificateType, kPkcs12X509Certificate) != 0)
        return kDerOk;

    Fields inner(value.contents, value.contentsLength);
    Element certificate;
    rc = inner.Next(&certificate, kDerTagOctetString);
    if (rc != 1)
    {
        TraceWrite("DerPkcs12 - Failed to get x509 certificate");
        return rc < 0 ? rc : kDerBadEncoding;
    }
    bag->certificate = certificate.Contents();
    return kDerOk;
}

int32_t DerPkcs12DecodeShroudedKey(uint8_t* element, uint64_t length, Pkcs12SafeBag* bag)
{
    if (!bag)
        return kDerFailed;
    return DecodeAlgorithmAndOctets(element, length, &bag->algorithm, "Algorithm identifier missing",
                                    "Algorithm identifier invalid", &bag->encrypted, "Value missing");
}

int32_t DerPkcs12DecodeEncryptedData(uint8_t* element, uint64_t length, Pkcs12EncryptedData* data)
{
    Fields fields;
    int32_t rc = OpenRecord(data, element, length, &fields);
    if (rc != kDerOk)
        return rc;

    // A first element other than an INTEGER counts as version 1 and is
    // passed over all the same.
    Element version;
    if (fields.At(kDerTagInteger))
    {
        rc = fields.Next(&version, kDerTagInteger);
        if (rc == 1)
            rc = SmallInteger(version, &data->version);
    }
    else
    {
        data->version = 1;
        rc = fields.Next(&version);
    }
    if (rc < 0)
    {
        TraceWrite("DerPkcs12 - Version value invalid");
        return rc;
    }
    return NestedField(fields, kDerTagSequence, "Encrypted bag missing", "Failed to decode encrypted bag",
                       DerPkcs12DecodeEncryptedContent, data);
}

int32_t DerPkcs12DecodeEncryptedContent(uint8_t* element, uint64_t length, Pkcs12EncryptedData* data)
{
    Fields fields;
    int32_t rc = OpenRecord(data, element, length, &fields);
    if (rc == kDerOk)
        rc = OidField(fields, data->contentTypeText, &data->contentType, "Object identifier invalid");
    if (rc == kDerOk)
        rc = NestedField(fields, kDerTagSequence, "Algorithm missing", "Algorithm invalid",
                         DerPkcs12DecodePbeAlgorithm, &data->algorithm);
    if (rc != kDerOk)
        return rc;

    rc = OctetsField(fields, kTagContext0Primitive, kTagContext0, &data->content);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Value missing");
        return kDerBadEncoding;
    }
    return rc < 0 ? rc : kDerOk;
}
