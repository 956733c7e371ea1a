// The ContainerInfo coder of Oberthur IAS ECC cards.  Elements are built in
// a scratch vector and copied into the caller's buffer only when they fit,
// so a short buffer is refused before a byte of it is written.
#include "der/x509/DerOberthur.h"

#include "foundation/trace/Trace.h"

#include <cstring>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Room a head can take beside its contents (tag and up to five length
// octets) plus the scratch rule of the element writers.
constexpr uint64_t kHeadRoom = 8;

// Appends tag, length and value to out.
int32_t Append(Bytes& out, uint8_t tag, const uint8_t* value, uint64_t length)
{
    // The scratch is sized for the largest head, then cut to what the encoder reports in used.
    // Nothing is added to out when encoding fails.
    Bytes element(length + kHeadRoom);
    uint64_t used = element.size();
    const int32_t rc = DerEncodeValue(tag, value, length, element.data(), &used);
    if (rc == kDerOk)
        out.insert(out.end(), element.begin(), element.begin() + static_cast<std::ptrdiff_t>(used));
    return rc;
}

// Appends an INTEGER (or an implicitly tagged one) in minimal form.  A
// value of 2^31 and more, which only a card's own data can hold, keeps its
// four bytes without the sign byte DER would put in front: the decoder
// takes integers of at most four bytes, so a container read from a card
// is written back as the card had it.
int32_t AppendInteger(Bytes& out, uint8_t tag, uint32_t value)
{
    if (value > 0x7FFFFFFFu)
    {
        // Most significant byte first: 0x80000001 goes out as 80 00 00 01, where strict DER would
        // need five bytes, 00 80 00 00 01.
        const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return Append(out, tag, bytes, sizeof bytes);
    }
    // Values that get here need at most four contents bytes and a two-byte head, well within 16.
    uint8_t element[16];
    uint64_t used = sizeof element;
    const int32_t rc = DerEncodeInteger64(tag, value, element, &used);
    if (rc == kDerOk)
        out.insert(out.end(), element, element + used);
    return rc;
}

// Wraps the contents in a SEQUENCE head.
int32_t Wrap(const Bytes& contents, Bytes& out)
{
    // out is emptied before contents is read, so the two must be different vectors.
    out.clear();
    return Append(out, kDerTagSequence, contents.data(), contents.size());
}

// Copies the encoding into the caller's buffer (length: in capacity, out
// bytes written).
int32_t Deliver(const Bytes& encoding, uint8_t* buffer, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    // A null buffer is refused like a short one, so it cannot be used to ask for the size. The
    // refusal leaves *length at the capacity; the size needed goes to the trace alone.
    if (encoding.size() > *length || (!buffer && !encoding.empty()))
    {
        TraceWrite("Der - Buffer too small: have %d, need %d", *length, encoding.size());
        return kDerBufferTooSmall;
    }
    if (!encoding.empty())
        std::memcpy(buffer, encoding.data(), encoding.size());
    *length = encoding.size();
    return kDerOk;
}

// Decides which slots KeyInfos writes: a slot that is marked set but has no id bytes is passed
// over without an error.
bool Written(const OberthurKeySlot& key)
{
    return key.set && key.id && key.idLength > 0;
}

// Builds the id and then the specification, the order the decoder expects by position. Id 01 02
// with keySpec 1 gives 30 07 04 02 01 02 02 01 01. It does not look at key.set; KeyInfos does that
// before calling. A negative keySpec turns into a value above 0x7FFFFFFF and takes the four-byte
// path of AppendInteger.
int32_t KeyContainer(const OberthurKeySlot& key, Bytes& out)
{
    Bytes contents;
    int32_t rc = Append(contents, kDerTagOctetString, key.id, key.idLength);
    if (rc != kDerOk)
    {
        TraceWrite("DerOberthur - Failed to encode key id");
        return rc;
    }
    rc = AppendInteger(contents, kDerTagInteger, static_cast<uint32_t>(key.keySpec));
    if (rc != kDerOk)
    {
        TraceWrite("DerOberthur - Failed to encode key specification");
        return rc;
    }
    rc = Wrap(contents, out);
    if (rc != kDerOk)
        TraceWrite("DerOberthur - Failed to encode top sequence");
    return rc;
}

// Joins the KeyInfo elements of the written slots and wraps them. Skipped slots leave no gap, so
// keys in slots 0 and 2 come back from KeyList in slots 0 and 1. Without a written slot Wrap still
// runs on empty contents, because the container decoder wants a SEQUENCE as the first element.
int32_t KeyInfos(const OberthurContainer& entry, Bytes& out)
{
    Bytes contents;
    for (const OberthurKeySlot& key : entry.keys)
    {
        if (!Written(key))
            continue;
        Bytes info;
        const int32_t rc = KeyContainer(key, info);
        if (rc != kDerOk)
        {
            TraceWrite("DerOberthur - Failed to encode key info");
            return rc;
        }
        contents.insert(contents.end(), info.begin(), info.end());
    }
    const int32_t rc = Wrap(contents, out);
    if (rc != kDerOk)
        TraceWrite("DerOberthur - Failed to encode key infos");
    return rc;
}

// With the key infos 30 09 30 07 04 02 01 02 02 01 01, key index 3 and flags 1, the parts 80 01 03
// and 81 01 01 follow and the head is 30 11, for 11 + 3 + 3 = 17 bytes.
int32_t ContainerInfo(const OberthurContainer& entry, Bytes& out)
{
    Bytes contents;
    // KeyInfos must come first: it ends in Wrap, which clears the vector it is given, so anything
    // appended to contents earlier would be lost.
    int32_t rc = KeyInfos(entry, contents);
    if (rc != kDerOk)
        return rc;
    // The right side runs when the index is set; otherwise rc keeps the success of the step before
    // and no element is written.
    if (entry.keyIndexSet && (rc = AppendInteger(contents, kOberthurTagKeyIndex, entry.keyIndex)) != kDerOk)
    {
        TraceWrite("DerOberthur - Failed to encode key index");
        return rc;
    }
    if (entry.flagsSet && (rc = AppendInteger(contents, kOberthurTagFlags, entry.flags)) != kDerOk)
    {
        TraceWrite("DerOberthur - Failed to encode flags");
        return rc;
    }
    rc = Wrap(contents, out);
    if (rc != kDerOk)
        TraceWrite("DerOberthur - Failed to encode container info");
    return rc;
}

// One element of a run: its head and contents, which must lie within the
// bytes left.  Length errors are -4, a malformed head -3.
struct Element
{
    // contents points into the input and is not a copy. total counts head and contents together
    // and is the step to the next element.
    uint8_t tag = 0;
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t total = 0;
};

// Reads the element at the front of left bytes and changes nothing outside *element. Callers make
// sure that left is not zero.
int32_t NextElement(const uint8_t* at, uint64_t left, Element* element)
{
    uint64_t header = 0;
    const int32_t rc = DerGetValue(at, left, &element->contents, &element->contentsLength, &header);
    if (rc != kDerOk)
        return rc == kDerBadEncoding ? kDerBadEncoding : kDerBadLength;
    // The head is checked first so that left - header cannot wrap, and nothing is added that could
    // overflow. With 10 bytes left and a head of 2, contents of 9 are refused because 8 remain.
    // Refusing a zero head also makes total at least 1, so the loops over a run move forward.
    if (header == 0 || header > left || element->contentsLength > left - header)
        return kDerBadLength;
    element->tag = at[0];
    element->total = header + element->contentsLength;
    return kDerOk;
}

// An INTEGER element of at most 4 contents bytes with the given tag.
int32_t SmallInteger(const Element& element, const uint8_t* at, uint8_t tag, uint32_t* value)
{
    // at must be the start of the same element, since the integer is decoded again from its head.
    // The cast below keeps the low 32 bits, so the four-byte values AppendInteger writes come back
    // unchanged.
    DerInteger number;
    const int32_t rc = DerGetSmallInteger(at, element.total, &number, tag);
    if (rc != kDerOk)
        return rc == kDerBadEncoding ? kDerBadEncoding : kDerBadLength;
    *value = static_cast<uint32_t>(number.value);
    return kDerOk;
}

// Fills the slots from the first one on. Elements behind the fourth are neither read nor reported,
// and the call still succeeds. After an error the slots decoded before it stay filled.
int32_t KeyList(const uint8_t* at, uint64_t left, OberthurContainer* entry)
{
    for (size_t count = 0; count < kOberthurKeySlots && left > 0; ++count)
    {
        Element element;
        int32_t rc = NextElement(at, left, &element);
        if (rc != kDerOk)
        {
            TraceWrite("DerOberthur - Failed to get key container value");
            return rc;
        }
        // The tag is not checked here; the key decoder refuses an element that is no SEQUENCE.
        rc = DerOberthurDecodeKeyContainer(at, element.total, &entry->keys[count]);
        if (rc != kDerOk)
        {
            TraceWrite("DerOberthur - Failed to decode key info");
            return rc;
        }
        at += element.total;
        left -= element.total;
    }
    return kDerOk;
}

} // namespace

// Like the two encoders below, it builds the whole encoding in a vector and touches the caller's
// buffer in Deliver, after everything has succeeded.
int32_t DerOberthurEncodeKeyContainer(const OberthurKeySlot& key, uint8_t* buffer, uint64_t* length)
{
    Bytes out;
    const int32_t rc = KeyContainer(key, out);
    return rc != kDerOk ? rc : Deliver(out, buffer, length);
}

int32_t DerOberthurEncodeKeyInfos(const OberthurContainer& entry, uint8_t* buffer, uint64_t* length)
{
    Bytes out;
    const int32_t rc = KeyInfos(entry, out);
    return rc != kDerOk ? rc : Deliver(out, buffer, length);
}

int32_t DerOberthurEncodeContainerInfo(const OberthurContainer& entry, uint8_t* buffer, uint64_t* length)
{
    Bytes out;
    const int32_t rc = ContainerInfo(entry, out);
    return rc != kDerOk ? rc : Deliver(out, buffer, length);
}

// Decodes into a local slot and copies it to *key at the end, so a failure leaves *key cleared and
// not half filled. The id is a pointer into der, which therefore has to outlive the slot.
int32_t DerOberthurDecodeKeyContainer(const uint8_t* der, uint64_t length, OberthurKeySlot* key)
{
    if (!key)
        return kDerFailed;
    *key = OberthurKeySlot{};
    Element top;
    // Null or empty input is turned away before NextElement, which needs at least one byte.
    int32_t rc = der && length ? NextElement(der, length, &top) : kDerBadLength;
    if (rc == kDerOk && top.tag != kDerTagSequence)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
    {
        TraceWrite("DerOberthur - Failed to decode key container top sequence");
        return rc;
    }
    const uint8_t* at = top.contents;
    uint64_t left = top.contentsLength;
    bool haveId = false;
    bool haveSpec = false;
    OberthurKeySlot read{};
    // The position gives the meaning: id first, specification second. A third element is traced
    // and ignored, and the loop stops there.
    for (int index = 0; index < 3 && left > 0; ++index)
    {
        Element element;
        rc = NextElement(at, left, &element);
        if (rc != kDerOk)
        {
            TraceWrite("DerOberthur - Failed to get key container value");
            return rc;
        }
        if (index == 0)
        {
            // A wrong tag leaves the loop without setting haveId, so it is reported below as a
            // missing value with kDerBadEncoding. The specification is handled the same way.
            if (element.tag != kDerTagOctetString)
                break;
            // An empty id is accepted and stored as null with length 0. The slot still becomes
            // set, but Written skips it if the container is encoded again.
            read.id = element.contentsLength ? element.contents : nullptr;
            read.idLength = element.contentsLength;
            haveId = true;
        }
        else if (index == 1)
        {
            if (element.tag != kDerTagInteger)
                break;
            uint32_t spec = 0;
            rc = SmallInteger(element, at, kDerTagInteger, &spec);
            if (rc != kDerOk)
            {
                TraceWrite("DerPkcs15 - Key specification is invalid");
                return rc;
            }
            // Reverses the cast in KeyContainer: FF FF FF FF becomes -1 again.
            read.keySpec = static_cast<int32_t>(spec);
            haveSpec = true;
        }
        else
            TraceWrite("DerOberthur - Ignored der value for key container (%d bytes)", element.total);
        at += element.total;
        left -= element.total;
    }
    if (!haveId)
    {
        TraceWrite("DerOberthur - Key id value missing");
        return kDerBadEncoding;
    }
    if (!haveSpec)
    {
        TraceWrite("DerOberthur - Key specification value missing");
        return kDerBadEncoding;
    }
    read.set = true;
    *key = read;
    return kDerOk;
}

// Takes the key list by position and the two optional values by tag, so flags may come before the
// key index and either may be absent. An empty top SEQUENCE succeeds with everything cleared.
// After an error the entry may hold the parts decoded so far.
int32_t DerOberthurDecodeContainerInfo(const uint8_t* der, uint64_t length, OberthurContainer* entry)
{
    if (!entry)
        return kDerFailed;
    for (OberthurKeySlot& key : entry->keys)
        key = OberthurKeySlot{};
    entry->keyIndex = 0;
    entry->keyIndexSet = false;
    entry->flags = 0;
    entry->flagsSet = false;
    Element top;
    int32_t rc = der && length ? NextElement(der, length, &top) : kDerBadLength;
    if (rc == kDerOk && top.tag != kDerTagSequence)
        rc = kDerBadEncoding;
    if (rc != kDerOk)
    {
        TraceWrite("DerOberthur - Failed to decode container top sequence");
        return rc;
    }
    const uint8_t* at = top.contents;
    uint64_t left = top.contentsLength;
    // Three elements at most are looked at. An unknown one uses up a place, so after keys, an
    // unknown element and the key index, flags in fourth place would not be read.
    for (int index = 0; index < 3 && left > 0; ++index)
    {
        Element element;
        rc = NextElement(at, left, &element);
        if (rc != kDerOk)
        {
            TraceWrite("DerOberthur - Failed to get value");
            return rc;
        }
        if (index == 0)
        {
            if (element.tag != kDerTagSequence)
            {
                TraceWrite("DerOberthur - Sequence missing for list of keys");
                return kDerBadEncoding;
            }
            rc = KeyList(element.contents, element.contentsLength, entry);
            if (rc != kDerOk)
            {
                TraceWrite("DerOberthur - Bad encoding list of keys");
                return rc;
            }
        }
        else if (element.tag == kOberthurTagKeyIndex)
        {
            // The value goes straight into the entry, but keyIndexSet follows once it has decoded,
            // so the encoder does not write an index that failed. A repeated tag overwrites the
            // earlier value.
            rc = SmallInteger(element, at, kOberthurTagKeyIndex, &entry->keyIndex);
            if (rc != kDerOk)
            {
                TraceWrite("DerOberthur - Container index is invalid");
                return rc;
            }
            entry->keyIndexSet = true;
        }
        else if (element.tag == kOberthurTagFlags)
        {
            rc = SmallInteger(element, at, kOberthurTagFlags, &entry->flags);
            if (rc != kDerOk)
            {
                TraceWrite("DerOberthur - Container flags is invalid");
                return rc;
            }
            entry->flagsSet = true;
        }
        else
            TraceWrite("DerOberthur - Ignored der value for container (%d bytes)", element.total);
        // Ignored elements are stepped over by their full size too, which keeps at on the head of
        // the next element.
        at += element.total;
        left -= element.total;
    }
    return kDerOk;
}
