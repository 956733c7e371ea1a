// The common ground of the PKCS#15 coder: the field matcher and writer,
// paths, object values, key info, the common attributes, the bit string and
// object identifier writers and the flag mappers.
#include "foundation/trace/Trace.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "pkcs11/pkcs15/DerPkcs15Internal.h"

#include <cstring>

namespace pkcs15detail
{

// Reads one tag-length-value at data and fills element with pointers into that same buffer.
// Nothing is copied, so the buffer must outlive the element and the values taken from it. On
// failure element is left as it was. For 04 02 3F 00 the size is 4 and the contents are the last
// two bytes.
int32_t ReadElement(const uint8_t* data, uint64_t available, Element* element)
{
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    if (DerGetValue(data, available, &contents, &contentsLength, &header) != kDerOk)
        return kDerBadLength;
    element->data = data;
    element->size = header + contentsLength;
    element->contents = contents;
    element->contentsLength = contentsLength;
    return kDerOk;
}

// Walks the elements and the field table side by side, both in order. An element that does not fit
// the current field stays loaded and is tried against the next one, so optional fields can be
// skipped. With a path such as 04 02 3F 00 80 01 10, the octet string matches, the 0x80 element
// fails on the integer entry and then matches the third. An element out of table order ends up
// unmatched.
int32_t MatchFields(const uint8_t* data, uint64_t length, const Field* fields, size_t count,
                    const char* readFailure, DerValue* ignored)
{
    uint64_t position = 0;
    Element element;
    bool loaded = false;
    for (size_t next = 0; next < count; ++next)
    {
        if (!loaded)
        {
            // The reset matters at the end of the input: no read happens there, so size stays 0
            // and the remaining fields are handled as missing.
            element = Element{};
            if (position < length && ReadElement(data + position, length - position, &element) != kDerOk)
            {
                TraceWrite("%s", readFailure);
                return kDerBadLength;
            }
            loaded = true;
        }
        const Field& field = fields[next];
        const uint8_t tag = element.Tag();
        // The size test comes first so that the empty element at the end of the input cannot
        // satisfy an anyTag field. A nonEmpty field treats an element without contents as no
        // match, which for a required field means failure.
        const bool match = element.size != 0 &&
                           (field.anyTag || tag == field.tag || (field.altTag != 0 && tag == field.altTag)) &&
                           (!field.nonEmpty || element.contentsLength != 0);
        if (match)
        {
            // A field without a take handler still consumes its element. An error from a handler
            // ends the whole match, and values stored by earlier fields stay set.
            if (field.take)
            {
                const int32_t rc = field.take(element);
                if (rc != kDerOk)
                    return rc;
            }
            position += element.size;
            loaded = false;
            continue;
        }
        // Required stops here with an error. For the other kinds the element stays loaded for the
        // next field, after the optional trace and the absent handler, which can fill in a
        // default.
        if (field.need == Need::Required)
        {
            if (field.missing)
                TraceWrite("%s", field.missing);
            return kDerBadEncoding;
        }
        if (field.need == Need::TraceOnly && field.missing)
            TraceWrite("%s", field.missing);
        if (field.absent)
            field.absent();
    }
    // Still loaded with a size means that the element was read but no remaining field took it.
    // That is not an error: it is traced and, if the caller asked, handed back whole with its
    // head.
    if (loaded && element.size != 0)
    {
        TraceWrite("DerPkcs15 - Ignored der value (%u bytes)", element.size);
        if (ignored)
            *ignored = element.Whole();
    }
    return kDerOk;
}

void Writer::TraceFailure(const char* text)
{
    TraceWrite("%s", text);
}

// The callback gets the place to write and a length that holds the room on entry and the bytes
// written on return. The other Put callbacks here follow the same contract.
int32_t Writer::Tagged(uint8_t tag, const DerValue& value, const char* failure)
{
    return Put([&](uint8_t* out, uint64_t* length) { return DerEncodeTagged(tag, value, out, length); },
               failure);
}

int32_t Writer::Integer(uint8_t tag, uint64_t value, const char* failure)
{
    return Put([&](uint8_t* out, uint64_t* length) { return DerEncodeInteger64(tag, value, out, length); },
               failure);
}

// Copies bytes that are already encoded, adding no head. An empty value writes nothing and
// succeeds.
int32_t Writer::Raw(const DerValue& value, const char* failure)
{
    return Put(
        [&](uint8_t* out, uint64_t* length)
        {
            if (value.length > *length)
            {
                TraceWrite("DerPkcs15 - Buffer too small");
                return kDerBufferTooSmall;
            }
            // The length test keeps a null data pointer of an empty value away from memmove.
            if (value.length)
                std::memmove(out, value.data, value.length);
            *length = value.length;
            return kDerOk;
        },
        failure);
}

// Puts one head around everything written so far, so it has to come after the last field of the
// structure.
int32_t Writer::Wrap(uint8_t tag, const char* failure)
{
    if (!m_output)
        return kDerFailed;
    uint64_t length = m_capacity;
    // Source and destination are the same buffer: the contents have to move up to make room for
    // the head, so DerEncodeTagged must cope with overlap.
    const int32_t rc = DerEncodeTagged(tag, DerValue{m_output, m_used}, m_output, &length);
    if (rc != kDerOk)
    {
        TraceFailure(failure);
        return rc;
    }
    m_used = length;
    return kDerOk;
}

// Wraps only the bytes from start to the end and leaves those before it alone. With start 5 and 15
// bytes used, ten bytes of contents get a two-byte head and the used count becomes 17.
int32_t Writer::WrapFrom(uint64_t start, uint8_t tag, const char* failure)
{
    if (!m_output || start > m_used)
        return kDerFailed;
    uint64_t length = m_capacity - start;
    const int32_t rc = DerAddHead(tag, m_used - start, m_output + start, &length);
    if (rc != kDerOk)
    {
        TraceFailure(failure);
        return rc;
    }
    // DerAddHead returns the length of head and contents together, counted from start, so start is
    // added back.
    m_used = start + length;
    return kDerOk;
}

// Drops the leading byte that counts the unused bits and returns the rest, still pointing into the
// source. 03 02 06 C0 gives C0, while 03 01 00 gives an empty value. The count itself is not kept;
// DerEncodeBitString works it out again from the trailing zeros.
DerValue BitStringBits(const Element& element)
{
    if (element.contentsLength < 2)
        return DerValue{};
    return DerValue{element.contents + 1, element.contentsLength - 1};
}

int32_t SmallInteger(const Element& element, DerSmallInteger* value)
{
    // Passing the element's own tag lets the same reader serve plain integers and implicitly
    // tagged ones such as 0x80 in a path.
    return DerGetSmallInteger(element.data, element.size, value, element.Tag());
}

// The handler holds the bare pointer, so the target must live until MatchFields has run.
std::function<int32_t(const Element&)> TakeContents(DerValue* value)
{
    return [value](const Element& e)
    {
        *value = e.Contents();
        return kDerOk;
    };
}

std::function<int32_t(const Element&)> TakeBits(DerValue* value)
{
    return [value](const Element& e)
    {
        *value = BitStringBits(e);
        return kDerOk;
    };
}

// Unlike the two handlers above, this one can fail, and its error makes MatchFields stop. Use it
// where a malformed integer should reject the whole structure.
std::function<int32_t(const Element&)> TakeSmallInteger(DerSmallInteger* value, const char* failure)
{
    return [value, failure](const Element& e)
    {
        const int32_t rc = SmallInteger(e, value);
        if (rc != kDerOk)
            TraceWrite("%s", failure);
        return rc;
    };
}

// A kept value goes out byte for byte as DecodeObjectValue stored it; everything else must be an
// indirect value.
int32_t PutObjectValue(Writer& writer, const Pkcs15ObjectValue& value, const char* failure)
{
    if (value.kind == kPkcs15ValueKept)
        return writer.Raw(value.original, failure);
    return PutIndirectValue(writer, value, failure);
}

// The kind has to be checked here because EncodeObjectValue looks only at the reference inside the
// value, not at the kind of the value itself.
int32_t PutIndirectValue(Writer& writer, const Pkcs15ObjectValue& value, const char* failure)
{
    if (value.kind != kPkcs15ValueIndirect)
    {
        TraceWrite("DerPkcs15 - Only indirect values are supported");
        return kDerNoAlgorithm;
    }
    return writer.Put([&](uint8_t* out, uint64_t* length)
                      { return CDerPkcs15::EncodeObjectValue(value, out, length); },
                      failure);
}

} // namespace pkcs15detail

using namespace pkcs15detail;

namespace
{

// The contents of the element at data; failure is traced and its result
// returned.
int32_t Contents(const uint8_t* data, uint64_t length, Element* element, const char* failure)
{
    if (ReadElement(data, length, element) != kDerOk)
    {
        TraceWrite("%s", failure);
        return kDerBadLength;
    }
    return kDerOk;
}

} // namespace

// Encodes a list of flags, first bit in the top bit of the first byte, in the DER form without
// trailing zero bits. A0 00 loses its second byte, has 5 unused bits and becomes 03 02 05 A0. Do
// not use it for bit strings whose trailing zeros carry meaning. On entry length holds the
// capacity, on return the encoded size.
int32_t DerEncodeBitString(const DerValue& bits, uint8_t* output, uint64_t* length)
{
    if (!output || !length || (bits.length && !bits.data))
        return kDerFailed;
    uint64_t used = bits.length;
    while (used > 1 && bits.data[used - 1] == 0)
        --used;
    // No bit set at all: the empty bit string 03 01 00 (unused bits must be
    // 0 to 7, so 08 00 is not a valid encoding of it).
    if (used == 1 && bits.data[0] == 0)
        used = 0;
    const uint64_t capacity = *length;
    // Covers the unused-bits byte and the bits only; room for the head is checked by DerAddHead
    // below.
    if (capacity < used + 1)
    {
        TraceWrite("DER - Buffer too small, no space for bit string value (0x%x)", kDerTagBitString);
        return kDerBufferTooSmall;
    }
    uint8_t unused = 0;
    if (used)
    {
        const uint8_t last = bits.data[used - 1];
        // The trimming above leaves a last byte that is not zero, so the count ends between 0 and
        // 7.
        while (unused < 8 && (last & (1u << unused)) == 0)
            ++unused;
    }
    // The bits move before output[0] is written; the other way round, bits lying at the start of
    // output would lose their first byte.
    if (used)
        std::memmove(output + 1, bits.data, used);
    output[0] = unused;
    uint64_t out = capacity;
    if (DerAddHead(kDerTagBitString, used + 1, output, &out) != kDerOk)
    {
        TraceWrite("DER - Failed to encode head (0x%x)", kDerTagBitString);
        return kDerBufferTooSmall;
    }
    *length = out;
    return kDerOk;
}

// Accepts either a complete element or bare contents. A first byte of 06 marks a complete element,
// which is copied unchanged; otherwise the head is added, so 55 04 03 becomes 06 03 55 04 03.
int32_t DerEncodeOidValue(const DerValue& oid, uint8_t* output, uint64_t* length)
{
    if (!output || !length || (oid.length && !oid.data))
        return kDerFailed;
    if (oid.length > *length)
    {
        TraceWrite("DER - Buffer too small, no space for oid value (0x%x)", kDerTagOid);
        return kDerBufferTooSmall;
    }
    if (oid.length && oid.data[0] == kDerTagOid)
    {
        std::memmove(output, oid.data, oid.length);
        *length = oid.length;
        return kDerOk;
    }
    if (DerEncodeTagged(kDerTagOid, oid, output, length) != kDerOk)
    {
        TraceWrite("DER - Failed to encode head (0x%x)", kDerTagOid);
        return kDerBufferTooSmall;
    }
    return kDerOk;
}

// Expects the whole element with its head and does not check the outer tag; DecodeReferencedValue
// does that before calling. The path is reset first, so index and length stay unset when they are
// missing.
int32_t CDerPkcs15::DecodePath(Pkcs15Path* path, const uint8_t* data, uint64_t length)
{
    *path = Pkcs15Path{};
    Element top;
    if (Contents(data, length, &top, "DerPkcs15 - Failed to get path attributes") != kDerOk)
        return kDerBadLength;
    const Field fields[] = {
        {.tag = kDerTagOctetString,
         .need = Need::Required,
         .missing = "DerPkcs15 - Octet string missing for path",
         .take = TakeContents(&path->efidOrPath)},
        {.tag = kDerTagInteger, .take = TakeSmallInteger(&path->index, "DerPkcs15 - Path index is invalid")},
        {.tag = 0x80, .take = TakeSmallInteger(&path->length, "DerPkcs15 - Path length is invalid")},
    };
    return MatchFields(top.contents, top.contentsLength, fields, 3,
                       "DerPkcs15 - Failed to get path attributes value");
}

// Writes the sequence that DecodePath reads. The path 3F 00 without index and length gives 30 04
// 04 02 3F 00. The caller's length is changed only on success.
int32_t CDerPkcs15::EncodePath(const Pkcs15Path& path, uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = w.Tagged(kDerTagOctetString, path.efidOrPath, "DerPkcs15 - Failed to encode path");
    // Index and length are written as a pair: if just one is present, the other goes out with
    // whatever its value field holds.
    if (rc == kDerOk && (path.index.present || path.length.present))
    {
        rc = w.Integer(kDerTagInteger, path.index.value, "DerPkcs15 - Failed to encode index");
        if (rc == kDerOk)
            rc = w.Integer(0x80, path.length.value, "DerPkcs15 - Failed to encode length");
    }
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Only the path alternative, which starts with a sequence tag, is decoded, and it is stored as
// kind 0. Other input returns kDerNoAlgorithm and leaves value untouched.
int32_t CDerPkcs15::DecodeReferencedValue(Pkcs15ReferencedValue* value, const uint8_t* data, uint64_t length)
{
    if (length == 0 || !data || data[0] != kDerTagSequence)
    {
        TraceWrite("DerPkcs15 - Url not supported yet");
        return kDerNoAlgorithm;
    }
    value->kind = 0;
    const int32_t rc = DecodePath(&value->path, data, length);
    if (rc != kDerOk)
        TraceWrite("DerPkcs15 - Failed to decode path");
    return rc;
}

// Input other than a sequence still returns kDerOk, so one unsupported object does not stop the
// reading of a directory. Empty input leaves value unchanged, so the caller must have initialised
// it.
int32_t CDerPkcs15::DecodeObjectValue(Pkcs15ObjectValue* value, const uint8_t* data, uint64_t length)
{
    if (length == 0 || !data || data[0] != kDerTagSequence)
    {
        TraceWrite("DerPkcs15 - Only indirect values are supported");
        // A url or a direct value is kept as it stands, so that a directory
        // written back still holds it.
        if (length && data)
        {
            value->kind = kPkcs15ValueKept;
            // The kept value points into data, so that buffer must live until the directory has
            // been written back.
            value->original = DerValue{data, length};
        }
        return kDerOk;
    }
    value->kind = kPkcs15ValueIndirect;
    const int32_t rc = DecodeReferencedValue(&value->reference, data, length);
    if (rc != kDerOk)
        TraceWrite("DerPkcs15 - Failed to decode referenced value");
    return rc;
}

int32_t CDerPkcs15::EncodeObjectValue(const Pkcs15ObjectValue& value, uint8_t* output, uint64_t* length)
{
    if (value.reference.kind != 0)
    {
        TraceWrite("DerPkcs15 - Only path alternative supported");
        return kDerNoAlgorithm;
    }
    const int32_t rc = EncodePath(value.reference.path, output, length);
    if (rc != kDerOk)
        TraceWrite("DerPkcs15 - Failed to encode path");
    return rc;
}

// Sorts the input into three kinds: 0 for nothing there, 1 for an octet string reference, 2 for
// anything else. Kind 1 keeps only the contents, kind 2 the full bytes with their head, and
// EncodeKeyInfo relies on that difference.
int32_t CDerPkcs15::DecodeKeyInfo(Pkcs15KeyInfo* info, const uint8_t* data, uint64_t length)
{
    *info = Pkcs15KeyInfo{};
    if (length == 0 || !data)
        return kDerOk;
    if (data[0] != kDerTagOctetString)
    {
        info->kind = 2;
        info->value = DerValue{data, length};
        return kDerOk;
    }
    info->kind = 1;
    // One byte cannot hold both tag and length, and this case is reported as a bad encoding rather
    // than a bad length.
    if (length < 2)
    {
        TraceWrite("DerPkcs15 - Bad reference encoding");
        TraceWrite("DerPkcs15 - Failed to key info reference");
        return kDerBadEncoding;
    }
    Element e;
    if (ReadElement(data, length, &e) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Bad reference encoding value");
        TraceWrite("DerPkcs15 - Failed to key info reference");
        return kDerBadLength;
    }
    info->value = e.Contents();
    return kDerOk;
}

// Mirrors DecodeKeyInfo: a reference gets its octet string head back, so value 05 becomes 04 01
// 05, while parameters are already complete and are copied raw.
int32_t CDerPkcs15::EncodeKeyInfo(const Pkcs15KeyInfo& info, uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = kDerOk;
    switch (info.kind)
    {
    // Absent key info succeeds with zero bytes, so callers must accept an empty result.
    case 0:
        *length = 0;
        return kDerOk;
    case 1:
        rc = w.Tagged(kDerTagOctetString, info.value, "DerPkcs15 - Failed to encode key info reference");
        break;
    case 2:
        rc = w.Raw(info.value, "DerPkcs15 - Failed to encode key info parameters");
        break;
    default:
        TraceWrite("DerPkcs15 - Unknown key info type");
        return kDerNoAlgorithm;
    }
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Takes the contents of the attributes sequence without its head, whereas
// EncodeCommonObjectAttributes writes the sequence with it. All five fields may be missing, so
// empty input gives empty attributes and kDerOk.
int32_t CDerPkcs15::DecodeCommonObjectAttributes(Pkcs15CommonObjectAttributes* common, const uint8_t* data,
                                                 uint64_t length)
{
    *common = Pkcs15CommonObjectAttributes{};
    const Field fields[] = {
        {.tag = 0x0C, .take = TakeContents(&common->label)},
        {.tag = kDerTagBitString, .take = TakeBits(&common->flags)},
        {.tag = kDerTagOctetString, .take = TakeContents(&common->authId)},
        {.tag = kDerTagInteger,
         .take =
             [&](const Element& e)
         {
             // A user consent that does not read is left out.
             if (SmallInteger(e, &common->userConsent) != kDerOk)
                 common->userConsent = DerSmallInteger{};
             return kDerOk;
         }},
        {.tag = kDerTagSequence,
         .take =
             [&](const Element& e)
         {
             // The rules are kept as undecoded contents. The decoding into scratch only serves to
             // trace bad rules; its result is dropped, and bad rules neither reject the object nor
             // get lost when it is written back.
             common->accessControlRules = e.Contents();
             Pkcs15AccessControlRules scratch;
             if (DecodeAccessControlRules(&scratch, e.contents, e.contentsLength) != kDerOk)
                 TraceWrite("DerPkcs15 - Bad access control rules");
             return kDerOk;
         }},
    };
    return MatchFields(data, length, fields, 5, "DerPkcs15 - Failed to get common attributes value");
}

// Writes the fields in the order in which the decoder's table expects them. Empty or absent ones
// are left out altogether.
int32_t CDerPkcs15::EncodeCommonObjectAttributes(const Pkcs15CommonObjectAttributes& common, uint8_t* output,
                                                 uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = kDerOk;
    if (rc == kDerOk && common.label.length)
        rc = w.Tagged(0x0C, common.label, "DerPkcs15 - Failed to encode label");
    if (rc == kDerOk && common.flags.length)
        rc = w.Put([&](uint8_t* out, uint64_t* len) { return DerEncodeBitString(common.flags, out, len); },
                   "DerPkcs15 - Failed to encode flags");
    if (rc == kDerOk && common.authId.length)
        rc = w.Tagged(kDerTagOctetString, common.authId, "DerPkcs15 - Failed to encode authentication id");
    if (rc == kDerOk && common.userConsent.present)
        rc = w.Integer(kDerTagInteger, common.userConsent.value, "DerPkcs15 - Failed to encode userConsent");
    if (rc == kDerOk && common.accessControlRules.length)
        rc = w.Tagged(kDerTagSequence, common.accessControlRules,
                      "DerPkcs15 - Failed to encode access control rules");
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Expects the contents of the sequence, without its head. A missing iD is only traced, but missing
// usage flags reject the key.
int32_t CDerPkcs15::DecodeCommonKeyAttributes(Pkcs15CommonKeyAttributes* key, const uint8_t* data,
                                              uint64_t length)
{
    *key = Pkcs15CommonKeyAttributes{};
    // Usage and access flags share the bit string tag and are told apart by position alone, so the
    // order of these entries must not change.
    const Field fields[] = {
        {.tag = kDerTagOctetString,
         .need = Need::TraceOnly,
         .missing = "DerPkcs15 - iD is missing",
         .take = TakeContents(&key->iD)},
        {.tag = kDerTagBitString,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Key usage flags are missing",
         .take = TakeBits(&key->usage)},
        {.tag = 0x01,
         .take =
             [&](const Element& e)
         {
             key->native.present = 1;
             // Any first byte other than zero counts as true; a boolean without contents counts as
             // false.
             key->native.value = (e.contentsLength && e.contents[0]) ? 1 : 0;
             return kDerOk;
         },
         .absent =
             [&]() {
                 // A missing native field means true, and it is recorded as present so that later
                 // code sees a definite value.
                 key->native = Pkcs15Boolean{1, 1};
             }},
        {.tag = kDerTagBitString, .take = TakeBits(&key->accessFlags)},
        {.tag = kDerTagInteger,
         .take = TakeSmallInteger(&key->keyReference, "DerPkcs15 - Key reference valid is invalid")},
        {.tag = 0x18, .take = TakeContents(&key->startDate)},
        {.tag = 0x80, .take = TakeContents(&key->endDate)},
        {.tag = 0xA1, .take = TakeContents(&key->algReference)},
    };
    return MatchFields(data, length, fields, 8, "DerPkcs15 - Failed to get key attributes value");
}

// Unlike the optional fields, iD and usage are written even when empty, which keeps the usage that
// the decoder requires in place.
int32_t CDerPkcs15::EncodeCommonKeyAttributes(const Pkcs15CommonKeyAttributes& key, uint8_t* output,
                                              uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = w.Tagged(kDerTagOctetString, key.iD, "DerPkcs15 - Failed to encode iD");
    if (rc == kDerOk)
        rc = w.Put([&](uint8_t* out, uint64_t* len) { return DerEncodeBitString(key.usage, out, len); },
                   "DerPkcs15 - Failed to encode usage");
    // True is the default, and DER leaves defaults out, so only false is written. The decoder's
    // absent handler restores true.
    if (rc == kDerOk && key.native.present && key.native.value == 0)
    {
        static const uint8_t kFalse[] = {0x01, 0x01, 0x00};
        rc = w.Raw(DerValue{kFalse, sizeof(kFalse)}, "DerPkcs15 - Failed to encode native");
    }
    if (rc == kDerOk && key.accessFlags.length)
        rc = w.Put([&](uint8_t* out, uint64_t* len) { return DerEncodeBitString(key.accessFlags, out, len); },
                   "DerPkcs15 - Failed to encode accessFlags");
    if (rc == kDerOk && key.keyReference.present)
        rc = w.Integer(kDerTagInteger, key.keyReference.value, "DerPkcs15 - Failed to encode keyReference");
    if (rc == kDerOk && key.startDate.length)
        rc = w.Tagged(0x18, key.startDate, "DerPkcs15 - Failed to encode startDate");
    if (rc == kDerOk && key.endDate.length)
        rc = w.Tagged(0x80, key.endDate, "DerPkcs15 - Failed to encode endDate");
    // The decoder kept just the contents of the 0xA1 element, so this adds the same head again.
    if (rc == kDerOk && key.algReference.length)
        rc = w.Tagged(0xA1, key.algReference, "DerPkcs15 - Failed to encode algReference");
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Takes the sequence contents without the head. A missing authority stays unset, in contrast to
// native in the key attributes, which is filled in as true.
int32_t CDerPkcs15::DecodeCommonCertificateAttributes(Pkcs15CommonCertificateAttributes* certificate,
                                                      const uint8_t* data, uint64_t length)
{
    *certificate = Pkcs15CommonCertificateAttributes{};
    // The last entry has no handler: its element is consumed, so it is not traced as ignored, but
    // it will be missing after the certificate is encoded again.
    const Field fields[] = {
        {.tag = kDerTagOctetString,
         .need = Need::TraceOnly,
         .missing = "DerPkcs15 - iD is missing",
         .take = TakeContents(&certificate->iD)},
        {.tag = 0x01,
         .take =
             [&](const Element& e)
         {
             certificate->authority.present = 1;
             certificate->authority.value = (e.contentsLength && e.contents[0]) ? 1 : 0;
             return kDerOk;
         }},
        {.tag = kDerTagSequence, .take = TakeContents(&certificate->identifier)},
        {.tag = 0xA0}, // certHash: not kept
    };
    return MatchFields(data, length, fields, 4, "DerPkcs15 - Failed to get certificate attributes value");
}

int32_t CDerPkcs15::EncodeCommonCertificateAttributes(const Pkcs15CommonCertificateAttributes& certificate,
                                                      uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = w.Tagged(kDerTagOctetString, certificate.iD, "DerPkcs15 - Failed to encode iD");
    // False is the default and is left out, even if the decoder read it explicitly.
    if (rc == kDerOk && certificate.authority.present && certificate.authority.value == 1)
    {
        // DER allows only FF as the contents of a true boolean.
        static const uint8_t kTrue[] = {0x01, 0x01, 0xFF};
        rc = w.Raw(DerValue{kTrue, sizeof(kTrue)}, "DerPkcs15 - Failed to encode authority");
    }
    if (rc == kDerOk && certificate.identifier.length)
        rc = w.Tagged(kDerTagSequence, certificate.identifier, "DerPkcs15 - Failed to encode identifier");
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// The one field is optional, so an object without an authentication id decodes to an empty value
// and kDerOk.
int32_t CDerPkcs15::DecodeCommonAuthenticationAttributes(DerValue* authId, const uint8_t* data,
                                                         uint64_t length)
{
    *authId = DerValue{};
    const Field fields[] = {
        {.tag = kDerTagOctetString, .take = TakeContents(authId)},
    };
    return MatchFields(data, length, fields, 1,
                       "DerPkcs15 - Failed to get common authentication attributes value");
}

// Bits count from the top of the first byte, so the first flag is 0x80. Bits are only added to
// word, never cleared, so the caller must start from an initialised value; the same holds for the
// two mappers to flags below.
void CDerPkcs15::ObjectFlagsToFlags(const DerValue& flags, uint64_t* word)
{
    if (flags.Empty() || !word)
        return;
    if (flags.data[0] & 0x80)
        *word |= kFlagPrivate;
    if (flags.data[0] & 0x40)
        *word |= kFlagModifiable;
}

// Each mask joins the two directions of one operation: encrypt and decrypt, sign and verify, the
// same two with recovery, wrap and unwrap. Which of the two was set is lost, so usage 20 gives
// kFlagSign and FlagsToKeyUsage turns that into 22.
void CDerPkcs15::KeyUsageToFlags(const DerValue& usage, uint64_t* word)
{
    if (usage.Empty() || !word)
        return;
    const uint8_t b0 = usage.data[0];
    if (b0 & 0xC0)
        *word |= kFlagEncrypt;
    if (b0 & 0x22)
        *word |= kFlagSign;
    if (b0 & 0x11)
        *word |= kFlagSignRecover;
    if (b0 & 0x0C)
        *word |= kFlagWrap;
    // The second byte is often absent, because encoding drops trailing zero bytes.
    if (usage.length >= 2)
    {
        if (usage.data[1] & 0x80)
            *word |= kFlagDerive;
        if (usage.data[1] & 0x40)
            *word |= kFlagNonRepudiation;
    }
}

// Needs room for two bytes even when one is returned; with less, length is set to 0. No matching
// flags give a single zero byte, which DerEncodeBitString turns into the empty bit string. Derive
// alone gives 00 80, encoded as 03 03 07 00 80.
void CDerPkcs15::FlagsToKeyUsage(uint64_t word, uint8_t* bits, uint64_t* length)
{
    if (!length)
        return;
    if (!bits || *length < 2)
    {
        *length = 0;
        return;
    }
    uint8_t b0 = 0;
    uint8_t b1 = 0;
    if (word & kFlagEncrypt)
        b0 |= 0xC0;
    if (word & kFlagSign)
        b0 |= 0x22;
    if (word & kFlagSignRecover)
        b0 |= 0x11;
    if (word & kFlagWrap)
        b0 |= 0x0C;
    if (word & kFlagDerive)
        b1 |= 0x80;
    if (word & kFlagNonRepudiation)
        b1 |= 0x40;
    bits[0] = b0;
    bits[1] = b1;
    *length = b1 ? 2 : 1;
}

// Empty access flags do not return early here: they are read as a zero byte, which still sets
// kFlagNotExtractable. Exactly one of the two extractable flags is added per call. B8 adds every
// flag here except kFlagExtractable.
void CDerPkcs15::KeyAccessToFlags(const DerValue& accessFlags, uint64_t* word)
{
    if (!word)
        return;
    const uint8_t b0 = accessFlags.Empty() ? 0 : accessFlags.data[0];
    if (b0 & 0x80)
        *word |= kFlagSensitive;
    if (b0 & 0x40)
        *word |= kFlagExtractable;
    else
        *word |= kFlagNotExtractable;
    if (b0 & 0x20)
        *word |= kFlagAlwaysSensitive;
    if (b0 & 0x10)
        *word |= kFlagNeverExtractable;
    if (b0 & 0x08)
        *word |= kFlagLocal;
}

// Returns one byte whenever there is room, even if it is zero. kFlagNotExtractable is not looked
// at, since a clear 0x40 bit already says it and KeyAccessToFlags reads it that way.
void CDerPkcs15::FlagsToKeyAccess(uint64_t word, uint8_t* bits, uint64_t* length)
{
    if (!length)
        return;
    if (!bits || *length == 0)
    {
        *length = 0;
        return;
    }
    uint8_t b0 = 0;
    if (word & kFlagSensitive)
        b0 |= 0x80;
    if (word & kFlagExtractable)
        b0 |= 0x40;
    if (word & kFlagAlwaysSensitive)
        b0 |= 0x20;
    if (word & kFlagNeverExtractable)
        b0 |= 0x10;
    if (word & kFlagLocal)
        b0 |= 0x08;
    bits[0] = b0;
    *length = 1;
}
