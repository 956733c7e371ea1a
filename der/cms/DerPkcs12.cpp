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
    uint8_t* m_at;
    uint64_t m_left;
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

// The data content of a ContentInfo: the OCTET STRING inside [0].
int32_t DecodeDataContent(const Element& context, Pkcs12ContentInfo* info)
{
    Fields fields(context.contents, context.contentsLength);
    Element octets;
    int32_t rc = 0;
    if (fields.At(kDerTagOctetString))
    {
        rc = fields.Next(&octets, kDerTagOctetString);
        if (rc == 1)
        {
            info->content = octets.Contents();
            return kDerOk;
        }
    }
    else if (fields.At(kTagOctetStringConstructed))
    {
        rc = fields.Next(&octets, kTagOctetStringConstructed);
        if (rc == 1)
            rc = JoinInPlace(octets.contents, octets.contentsLength, &info->content);
        if (rc == kDerOk)
            return kDerOk;
    }
    TraceWrite("DerPkcs12 - Failed to decode safe");
    return rc < 0 ? rc : kDerBadEncoding;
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
    Element top;
    int32_t rc = TopSequence(der, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element version;
    rc = fields.Next(&version, kDerTagInteger);
    if (rc == 0)
        return kDerBadEncoding;
    if (rc == 1)
        rc = SmallInteger(version, &pfx->version);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Version value invalid");
        return rc;
    }

    Element content;
    rc = fields.Next(&content, kDerTagSequence);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Content value missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = DerPkcs12DecodeAuthSafe(content.element, content.elementLength, &pfx->authSafe);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Content value invalid");
        return rc;
    }

    Element mac;
    rc = fields.Next(&mac, kDerTagSequence);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Mac value missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = DerPkcs12DecodeMacData(mac.element, mac.elementLength, &pfx->mac);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Mac value invalid");
        return rc;
    }
    return kDerOk;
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
    if (!info)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element oid;
    rc = fields.Next(&oid, kDerTagOid);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Object identifier missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = OidText(oid, info->oidText);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Version value invalid");
        return rc;
    }
    info->oid = oid.Whole();

    Element context;
    rc = fields.Next(&context, kTagContext0);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Content value missing");
        return kDerBadEncoding;
    }
    if (rc < 0)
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
    if (!mac)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element digest;
    rc = fields.Next(&digest, kDerTagSequence);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Algorithm value missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = DerPkcs12DecodeDigestInfo(digest.element, digest.elementLength, &mac->digestInfo);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Algorithm value invalid");
        return rc;
    }

    Element salt;
    rc = fields.Next(&salt, kDerTagOctetString);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Salt value missing");
        return kDerBadEncoding;
    }
    if (rc < 0)
        return rc;
    mac->salt = salt.Contents();

    mac->iterations = 1;
    Element iterations;
    rc = fields.Next(&iterations, kDerTagInteger);
    if (rc == 1)
        rc = SmallInteger(iterations, &mac->iterations);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Count value invalid");
        return rc;
    }
    return kDerOk;
}

int32_t DerPkcs12DecodeDigestInfo(uint8_t* element, uint64_t length, Pkcs12DigestInfo* info)
{
    if (!info)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element algorithm;
    rc = fields.Next(&algorithm, kDerTagSequence);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Algorithm missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = DerPkcs12DecodePbeAlgorithm(algorithm.element, algorithm.elementLength, &info->algorithm);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Algorithm invalid");
        return rc;
    }

    Element digest;
    rc = fields.Next(&digest, kDerTagOctetString);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Digest value missing");
        return kDerBadEncoding;
    }
    if (rc < 0)
        return rc;
    info->digest = digest.Contents();
    return kDerOk;
}

int32_t DerPkcs12DecodePbeAlgorithm(uint8_t* element, uint64_t length, Pkcs12Algorithm* algorithm)
{
    if (!algorithm)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element oid;
    rc = fields.Next(&oid, kDerTagOid);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Object identifier missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = OidText(oid, algorithm->oidText);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Object identifier invalid");
        return rc;
    }
    algorithm->oid = oid.Whole();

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
    if (!params)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element salt;
    rc = fields.Next(&salt, kDerTagOctetString);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Object identifier missing");
        return kDerBadEncoding;
    }
    if (rc < 0)
        return rc;
    params->salt = salt.Contents();

    params->iterations = 1;
    Element iterations;
    rc = fields.Next(&iterations, kDerTagInteger);
    if (rc == 1)
        rc = SmallInteger(iterations, &params->iterations);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Count invalid");
        return rc;
    }
    return kDerOk;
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
    if (!bag)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element oid;
    rc = fields.Next(&oid, kDerTagOid);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Object identifier missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = OidText(oid, bag->oidText);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Version value invalid");
        return rc;
    }
    bag->oid = oid.Whole();
    bag->type = ArcNumber(bag->oidText, kBagArc); // 0 (unknown) off the bag arc

    Element value;
    rc = fields.Next(&value, kTagContext0);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Content value missing");
        return kDerBadEncoding;
    }
    if (rc < 0)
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
    if (!bag)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element oid;
    rc = fields.Next(&oid, kDerTagOid);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Object identifier missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = OidText(oid, bag->certificateType);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Object identifier invalid");
        return rc;
    }

    Element value;
    rc = fields.Next(&value, kTagContext0);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Value missing");
        return kDerBadEncoding;
    }
    if (rc < 0)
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
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element algorithm;
    rc = fields.Next(&algorithm, kDerTagSequence);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Algorithm identifier missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = DerPkcs12DecodePbeAlgorithm(algorithm.element, algorithm.elementLength, &bag->algorithm);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Algorithm identifier invalid");
        return rc;
    }

    Element encrypted;
    rc = fields.Next(&encrypted, kDerTagOctetString);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Value missing");
        return kDerBadEncoding;
    }
    if (rc < 0)
        return rc;
    bag->encrypted = encrypted.Contents();
    return kDerOk;
}

int32_t DerPkcs12DecodeEncryptedData(uint8_t* element, uint64_t length, Pkcs12EncryptedData* data)
{
    if (!data)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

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

    Element content;
    rc = fields.Next(&content, kDerTagSequence);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Encrypted bag missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = DerPkcs12DecodeEncryptedContent(content.element, content.elementLength, data);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Failed to decode encrypted bag");
        return rc;
    }
    return kDerOk;
}

int32_t DerPkcs12DecodeEncryptedContent(uint8_t* element, uint64_t length, Pkcs12EncryptedData* data)
{
    if (!data)
        return kDerFailed;
    Element top;
    int32_t rc = TopSequence(element, length, &top);
    if (rc != kDerOk)
        return rc;
    Fields fields(top.contents, top.contentsLength);

    Element oid;
    rc = fields.Next(&oid, kDerTagOid);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Object identifier missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = OidText(oid, data->contentTypeText);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Object identifier invalid");
        return rc;
    }
    data->contentType = oid.Whole();

    Element algorithm;
    rc = fields.Next(&algorithm, kDerTagSequence);
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Algorithm missing");
        return kDerBadEncoding;
    }
    if (rc == 1)
        rc = DerPkcs12DecodePbeAlgorithm(algorithm.element, algorithm.elementLength, &data->algorithm);
    if (rc != kDerOk)
    {
        TraceWrite("DerPkcs12 - Algorithm invalid");
        return rc;
    }

    Element content;
    if (fields.At(kTagContext0Primitive))
    {
        rc = fields.Next(&content, kTagContext0Primitive);
        if (rc == 1)
        {
            data->content = content.Contents();
            return kDerOk;
        }
    }
    else if (fields.At(kTagContext0))
    {
        rc = fields.Next(&content, kTagContext0);
        if (rc == 1)
            return JoinInPlace(content.contents, content.contentsLength, &data->content);
    }
    else
        rc = 0;
    if (rc == 0)
    {
        TraceWrite("DerPkcs12 - Value missing");
        return kDerBadEncoding;
    }
    return rc;
}
