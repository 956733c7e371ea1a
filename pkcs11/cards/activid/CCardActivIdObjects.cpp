// The ActivIdentity driver's applet data, tag and value buffers and the
// object store kept in them (see CCardActivId.h).
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/activid/CCardActivId.h"

#include <algorithm>
#include <cstring>

namespace
{

// Compared over all seven bytes by IsKnownAid, so exactly one data applet is recognised.
const uint8_t kDataApplet[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x00};
// Six bytes only: the seventh byte of a PKI applet's AID may have any value. Whoever compares
// against this prefix must therefore also check that the path is seven bytes long, as IsKnownAid
// and DeleteFile do.
const uint8_t kPkiPrefix[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01};
constexpr uint64_t kGcSettingsLength = 32;
// The two key size codes sit in bits 16-23 of an object id. MakeObjectId shifts them in and
// SplitObjectId recognises them there, so both methods must know the same set of codes.
constexpr uint64_t kKeySize1024 = 0x14;
constexpr uint64_t kKeySize2048 = 0x15;
// In an entry's length byte this value announces the long form. A value of exactly 255 bytes
// therefore has to use the long form too.
constexpr uint64_t kLongLength = 255;

// Decodes any 2-byte little-endian number, not only buffer headers: the long length of an entry
// and the sizes in the applet properties go through it as well. The bytes 2C 01 give 300.
uint64_t HeaderOf(const uint8_t* header)
{
    return static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8;
}

// Derives the header from the span's length, so the length must be set first and must be at least
// 2; a smaller one would wrap around in the subtraction.
void SetHeader(CardSpan* buffer)
{
    const uint64_t content = buffer->length - 2;
    buffer->data[0] = static_cast<uint8_t>(content);
    buffer->data[1] = static_cast<uint8_t>(content >> 8);
}

// The end of a buffer's content: its header, cut to the bytes there are.
uint64_t ContentEnd(const CardSpan* buffer)
{
    // A buffer too short for its own header counts as having no content. Walk then builds an empty
    // reader, and its first Next returns false without marking the buffers bad.
    if (buffer == nullptr || buffer->data == nullptr || buffer->length < 2)
        return 0;
    // The header comes from the card and may claim more than was read, so the span's length is the
    // upper limit. A header of 300 in a span of 100 bytes gives 100, not 302.
    return std::min<uint64_t>(2 + HeaderOf(buffer->data), buffer->length);
}

// One entry of the tag buffer with where its value lies.
struct Entry
{
    uint8_t container = 0;
    uint32_t id = 0;
    // Both offsets, this one and valueAt, count from the start of the buffer including its 2-byte
    // header, so they can be added directly to the span's data pointer.
    uint64_t at = 0;
    // Bytes the entry itself takes in the tag buffer: 6 with a short length, 8 with a long one.
    uint64_t size = 0;
    uint64_t valueAt = 0;
    uint64_t valueLength = 0;
};

// A walk over the entries through two readers, one over the tag buffer's
// content and one over the value buffer's; Next is false at the end and at
// an entry that runs past either buffer (then bad is set).
struct Walk
{
    // The two ends are declared before the readers because members are initialised in declaration
    // order and the readers' lengths are computed from them.
    uint64_t tagEnd;
    uint64_t valueEnd;
    CCardTlvReader tagReader;
    CCardTlvReader valueReader;
    const uint8_t* tagStart;
    const uint8_t* valueStart;
    bool bad = false;

    // Passing null for values walks the tag buffer alone: entries are then checked against the tag
    // buffer only and valueAt stays 0. HasObject and EnumObjects use this form.
    Walk(const CardSpan* tags, const CardSpan* values)
        : tagEnd(ContentEnd(tags)), valueEnd(values != nullptr ? ContentEnd(values) : UINT64_MAX),
          tagReader(tagEnd > 2 ? tags->data + 2 : nullptr, tagEnd > 2 ? tagEnd - 2 : 0),
          valueReader(values != nullptr && valueEnd > 2 ? values->data + 2 : nullptr,
                      values != nullptr && valueEnd > 2 ? valueEnd - 2 : 0),
          tagStart(tags != nullptr ? tags->data : nullptr),
          valueStart(values != nullptr ? values->data : nullptr)
    {
    }

    // Values carry no offsets of their own, so a value's place is the sum of all value lengths
    // before it. Each step must therefore take the entry's length from the value reader too, even
    // when the caller does not want that entry. The entry is filled in only after both parts were
    // found to fit, so a false result leaves it unchanged.
    bool Next(Entry* entry)
    {
        if (tagReader.Remaining() == 0)
            return false;
        const uint64_t at = 2 + tagReader.Offset();
        const uint8_t* head = nullptr;
        if (!tagReader.Take(6, &head))
            return Stop();
        uint64_t length = head[5];
        uint64_t size = 6;
        if (length == kLongLength)
        {
            const uint8_t* longLength = nullptr;
            if (!tagReader.Take(2, &longLength))
                return Stop();
            length = HeaderOf(longLength);
            size = 8;
        }
        uint64_t valueAt = 0;
        if (valueStart != nullptr)
        {
            const uint8_t* value = nullptr;
            valueAt = 2 + valueReader.Offset();
            if (!valueReader.Take(length, &value))
                return Stop();
        }
        entry->container = head[0];
        // The id is stored with its high byte first, unlike the lengths, which are little-endian.
        // Its top byte normally repeats the container byte in head[0].
        entry->id = static_cast<uint32_t>(head[1]) << 24 | static_cast<uint32_t>(head[2]) << 16 |
                    static_cast<uint32_t>(head[3]) << 8 | head[4];
        entry->at = at;
        entry->size = size;
        entry->valueAt = valueAt;
        entry->valueLength = length;
        return true;
    }

    // Uses up the rest of the tag reader, so that a further call of Next ends at its first test
    // instead of reading on from the middle of a broken entry. Returns false so that Next can
    // return it directly.
    bool Stop()
    {
        TraceWrite("CardActivId - Bad tag and/or value buffer");
        bad = true;
        tagReader.Take(tagReader.Remaining());
        return false;
    }

    // Walks to the end; false when an entry ran past the buffers.
    bool Sound()
    {
        // Uses the walk up; to look at entries afterwards a new Walk is needed.
        Entry entry;
        while (Next(&entry))
            ;
        return !bad;
    }
};

// The whole store can be walked: a store whose entries run past its
// buffers is not edited further.
bool SoundBuffers(const CBuffer& tags, const CBuffer& values)
{
    // WriteFile and DeleteFile ask this before editing. Removing or appending relies on summed
    // value lengths, and one entry with a wrong length would shift the values of the entries
    // behind it.
    const CardSpan tagSpan{tags.length, tags.data};
    const CardSpan valueSpan{values.length, values.data};
    return Walk(&tagSpan, &valueSpan).Sound();
}

} // namespace

// ---- Ids ---------------------------------------------------------------------------------------

bool CCardActivId::MakeObjectId(uint8_t container, uint32_t tag, uint64_t keySize, uint32_t* id)
{
    // The size code is ORed into bits 16-23, so a tag for a key object should have these bits
    // clear. Container 1, tag 5 and key size 1024 give 0x01140005. Key sizes other than 1024 and
    // 2048 add nothing to the id.
    uint32_t value = static_cast<uint32_t>(container) << 24 | (tag & 0xFFFFFF);
    if (keySize == 1024)
        value |= kKeySize1024 << 16;
    else if (keySize == 2048)
        value |= kKeySize2048 << 16;
    if (id != nullptr)
        *id = value;
    return value != 0;
}

// Takes 0x01140005 apart into container 1, tag 5 and key size 1024. When bits 16-23 hold no known
// size code they remain part of the tag and the key size is 0, so MakeObjectId rebuilds the same
// id from the parts. The result depends on the low 24 bits alone: 0x01000000 returns false
// although its container is not 0.
bool CCardActivId::SplitObjectId(uint32_t id, uint8_t* container, uint32_t* tag, uint64_t* keySize)
{
    const uint32_t full = id & 0xFFFFFF;
    const uint32_t sizeByte = full >> 16;
    uint64_t size = 0;
    uint32_t bare = full;
    if (sizeByte == kKeySize1024 || sizeByte == kKeySize2048)
    {
        size = sizeByte == kKeySize1024 ? 1024 : 2048;
        bare = full & 0xFFFF;
    }
    if (container != nullptr)
        *container = static_cast<uint8_t>(id >> 24);
    if (tag != nullptr)
        *tag = bare;
    if (keySize != nullptr)
        *keySize = size;
    return full != 0;
}

bool CCardActivId::IsKnownAid(const CardPath* path)
{
    if (path == nullptr || path->path == nullptr || path->reference != 0 ||
        path->length != sizeof kDataApplet)
        return false;
    return std::memcmp(path->path, kDataApplet, sizeof kDataApplet) == 0 ||
           std::memcmp(path->path, kPkiPrefix, sizeof kPkiPrefix) == 0;
}

// ---- The object store ----------------------------------------------------------------------

bool CCardActivId::FindObject(uint32_t id, const CardSpan* tags, const CardSpan* values, CardSpan* value)
{
    // Reset on entry and set again only when the walk ends without a match, so after a false
    // result the caller can tell a broken store from a missing object. A broken entry behind the
    // wanted one goes unnoticed here.
    badBuffers = false;
    Walk walk(tags, values);
    Entry entry;
    while (walk.Next(&entry))
    {
        // An entry matches only if its separate container byte agrees with the id's top byte as
        // well. The first match wins.
        if (entry.id != id || entry.container != static_cast<uint8_t>(id >> 24))
            continue;
        if (value != nullptr)
        {
            const uint8_t* found = values->data + entry.valueAt;
            // In this mode nothing is copied: the result stays valid only as long as the value
            // buffer is neither edited nor freed.
            if (value->length == 0 && value->data == nullptr)
            {
                value->data = const_cast<uint8_t*>(found);
                value->length = entry.valueLength;
            }
            else
            {
                // A block shorter than the value receives just the value's beginning, and the
                // result is still true.
                value->length = std::min(value->length, entry.valueLength);
                if (value->length != 0)
                    std::memcpy(value->data, found, value->length);
            }
        }
        return true;
    }
    badBuffers = walk.bad;
    return false;
}

bool CCardActivId::FindObjectById(uint8_t container, uint32_t tag, uint64_t keySize, const CardSpan* tags,
                                  const CardSpan* values, CardSpan* value)
{
    uint32_t id = 0;
    return MakeObjectId(container, tag, keySize, &id) && FindObject(id, tags, values, value);
}

// Walks the tags without the values and leaves badBuffers alone, so a false result does not tell a
// broken tag buffer from an absent object.
bool CCardActivId::HasObject(uint8_t container, uint32_t tag, uint64_t keySize, const CardSpan* tags)
{
    uint32_t id = 0;
    if (!MakeObjectId(container, tag, keySize, &id))
        return false;
    Walk walk(tags, nullptr);
    Entry entry;
    while (walk.Next(&entry))
        if (entry.container == container && entry.id == id)
            return true;
    return false;
}

// Splits the id and has HasObject rebuild it, so an id whose low 24 bits are 0 is reported as
// absent without any walk.
bool CCardActivId::CheckObjectId(uint32_t id, const CardSpan* tags)
{
    uint8_t container = 0;
    uint32_t tag = 0;
    uint64_t size = 0;
    return SplitObjectId(id, &container, &tag, &size) && HasObject(container, tag, size, tags);
}

// Every call starts again at the first entry. Indexes are positions and not stable names: after
// RemoveObject the entries behind the removed one move down by one.
bool CCardActivId::EnumObjects(uint64_t index, const CardSpan* tags, uint32_t* id)
{
    Walk walk(tags, nullptr);
    Entry entry;
    for (uint64_t n = 0; walk.Next(&entry); ++n)
    {
        if (n != index)
            continue;
        if (id != nullptr)
            *id = entry.id;
        return true;
    }
    return false;
}

// Closes the gap in both buffers and cuts their lengths. With three 6-byte entries at 2, 8 and 14
// the content ends at 20; removing the middle one moves 6 bytes from 14 to 8, clears 14 to 19 and
// leaves a length of 14 and a header of 12. An id that is not found changes no entry, but lengths
// and headers are still brought into line.
void CCardActivId::RemoveObject(uint32_t id, CardSpan* tags, CardSpan* values)
{
    if (tags == nullptr || values == nullptr || tags->length < 2 || values->length < 2)
        return;
    Walk walk(tags, values);
    Entry entry;
    while (walk.Next(&entry))
    {
        if (entry.id != id || entry.container != static_cast<uint8_t>(id >> 24))
            continue;
        const uint64_t tagEnd = walk.tagEnd;
        const uint64_t valueEnd = walk.valueEnd;
        // Source and target overlap as soon as more than one entry's length follows, hence
        // memmove. The tag entry and its value must go together, or the later entries would point
        // at the wrong values.
        std::memmove(tags->data + entry.at, tags->data + entry.at + entry.size,
                     tagEnd - entry.at - entry.size);
        std::memmove(values->data + entry.valueAt, values->data + entry.valueAt + entry.valueLength,
                     valueEnd - entry.valueAt - entry.valueLength);
        // Clears the bytes freed at the end, so the last entry and value do not remain as a second
        // copy behind the content.
        std::memset(tags->data + tagEnd - entry.size, 0, entry.size);
        std::memset(values->data + valueEnd - entry.valueLength, 0, entry.valueLength);
        tags->length = std::max<uint64_t>(2, tagEnd - entry.size);
        values->length = std::max<uint64_t>(2, valueEnd - entry.valueLength);
        // The walk must not go on, because its readers still use the offsets and lengths from
        // before the move. One call removes one entry.
        break;
    }
    // After a removal the headers still hold the old, larger content, so the new length wins.
    // Without one, the length is cut to what the header says. SetHeader needs the 2 as lower
    // limit.
    tags->length = std::max<uint64_t>(2, std::min(tags->length, ContentEnd(tags)));
    values->length = std::max<uint64_t>(2, std::min(values->length, ContentEnd(values)));
    SetHeader(tags);
    SetHeader(values);
}

// Writes directly behind the current lengths, which must therefore be the exact ends of the
// content. It does not look for an entry with the same id; WriteFile removes that one first.
bool CCardActivId::AppendObject(uint32_t id, const CardSpan* value, CardSpan* tags, uint64_t tagCapacity,
                                CardSpan* values, uint64_t valueCapacity)
{
    if (value == nullptr || tags == nullptr || values == nullptr || tags->length < 2 || values->length < 2 ||
        (value->length != 0 && value->data == nullptr) || value->length > 0xFFFF)
        return false;
    // 254 bytes give a 6-byte entry with length byte FE, 255 bytes an 8-byte entry ending in FF FF
    // 00, and 300 bytes one ending in FF 2C 01. The long form has two length bytes, which is why
    // values over 0xFFFF are refused above.
    const uint64_t size = value->length >= kLongLength ? 8 : 6;
    // Both capacities are tested before the first byte is written, so a refusal leaves both
    // buffers as they were.
    if (tags->length + size > tagCapacity || values->length + value->length > valueCapacity)
        return false;
    uint8_t container = 0;
    SplitObjectId(id, &container, nullptr, nullptr);
    uint8_t* t = tags->data + tags->length;
    t[0] = container;
    t[1] = static_cast<uint8_t>(id >> 24);
    t[2] = static_cast<uint8_t>(id >> 16);
    t[3] = static_cast<uint8_t>(id >> 8);
    t[4] = static_cast<uint8_t>(id);
    if (size == 6)
        t[5] = static_cast<uint8_t>(value->length);
    else
    {
        t[5] = 0xFF;
        t[6] = static_cast<uint8_t>(value->length);
        t[7] = static_cast<uint8_t>(value->length >> 8);
    }
    tags->length += size;
    if (value->length != 0)
        std::memcpy(values->data + values->length, value->data, value->length);
    values->length += value->length;
    SetHeader(tags);
    SetHeader(values);
    return true;
}

// Tests the shape of the value, not whether it is already compressed: a DER SEQUENCE with a 2-byte
// big-endian length that covers the value exactly. 30 82 03 00 fits a value of 772 bytes, 768 plus
// the 4 header bytes. WriteFile compresses only values that pass. The smallest content that needs
// this length form is 256 bytes, hence the limit of 259.
bool CCardActivId::IsValueCompressed(const CardSpan* value)
{
    if (value == nullptr || value->data == nullptr || value->length <= 259)
        return false;
    const uint8_t* v = value->data;
    if (v[0] != 0x30 || v[1] != 0x82 || (static_cast<uint64_t>(v[2]) << 8 | v[3]) + 4 != value->length)
        return false;
    TraceWrite("CardActivId - Value may be compressed");
    return true;
}

// ---- Applet data and buffers ------------------------------------------------------------

CK_RV CCardActivId::ReadAppletData(const uint8_t* aid, uint64_t aidLength, CardSpan* output)
{
    if (output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The applet stays selected afterwards; GetGcSettings and through it LoadBuffers rely on this
    // for the buffer commands that follow.
    CK_RV rv = SelectAID(aid, aidLength, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to select applet");
        return rv;
    }
    uint8_t answer[256];
    uint64_t got = std::min<uint64_t>(output->length, sizeof answer);
    uint16_t sw = 0;
    rv = Command(classByte, 0x56, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
    // Status 6Cxx means that the requested length was wrong and that xx is the right one, so the
    // command is repeated once with it. 6C00 stands for 256, which the answer block can just hold.
    if (rv == CKR_OK && (sw >> 8) == 0x6C)
    {
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(classByte, 0x56, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to read applet data");
        return rv;
    }
    // The repeated command may return more than the caller's block holds. This is why the answer
    // goes through a local block and is cut here.
    output->length = std::min(output->length, got);
    if (output->length != 0)
        std::memcpy(output->data, answer, output->length);
    return CKR_OK;
}

// Also selects the applet, as a side effect of ReadAppletData. The two sizes are set only on
// success.
CK_RV CCardActivId::GetGcSettings(const uint8_t* aid, uint64_t aidLength, uint64_t* tagSize,
                                  uint64_t* valueSize)
{
    uint8_t settings[64];
    CardSpan span{sizeof settings, settings};
    const CK_RV rv = ReadAppletData(aid, aidLength, &span);
    if (rv != CKR_OK)
        return rv;
    // Bytes 28 and 29 the tag buffer's size, 30 and 31 the value buffer's.
    CCardTlvReader properties(settings, span.length);
    // With 00 08 00 10 in these four bytes the tag buffer has 2048 bytes and the value buffer
    // 4096.
    const uint8_t* sizes = nullptr;
    if (span.length < kGcSettingsLength || !properties.Take(28) || !properties.Take(4, &sizes))
    {
        TraceWrite("CardActivId - Bad GC settings data");
        return CKR_FUNCTION_FAILED;
    }
    *tagSize = HeaderOf(sizes);
    *valueSize = HeaderOf(sizes + 2);
    return CKR_OK;
}

// The stored length is known only after the first chunk, so the loop starts with the capacity as
// its goal and replaces it from the header. With a capacity of 2048, chunks of 255 and a header of
// 300 the goal becomes 302: 255 bytes are read first, then 47.
CK_RV CCardActivId::ReadBuffer(uint8_t number, CardSpan* buffer)
{
    if (buffer == nullptr || buffer->data == nullptr || buffer->length < 2)
        return CKR_ARGUMENTS_BAD;
    const uint64_t capacity = buffer->length;
    uint64_t stored = capacity;
    uint64_t offset = 0;
    while (offset < stored)
    {
        const uint8_t chunk = static_cast<uint8_t>(std::min<uint64_t>(readChunk, stored - offset));
        const uint8_t data[2] = {number, chunk};
        uint64_t got = chunk;
        uint16_t sw = 0;
        const CK_RV rv =
            Command(classByte, 0x52, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), data,
                    sizeof data, buffer->data + offset, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to read buffer type %d", number);
            return rv;
        }
        // Without this test an empty answer would leave the offset where it is and the loop would
        // never end.
        if (got == 0)
        {
            TraceWrite("CardActivId - Failed to get read buffer response");
            return CKR_DEVICE_ERROR;
        }
        if (offset == 0)
        {
            if (got < 2)
                return CKR_DEVICE_ERROR;
            // Cut to the capacity, because the header is card data and the loop writes into the
            // caller's block up to this point.
            stored = std::min(capacity, 2 + HeaderOf(buffer->data));
        }
        // Advances by what the card returned, not by what was asked for, so a short answer is
        // continued at the right offset.
        offset += got;
    }
    buffer->length = stored;
    return CKR_OK;
}

// The offset travels in P1 and P2, the buffer number as the first data byte. 302 bytes with chunks
// of 200 go as 200 bytes at offset 0 and 102 bytes at 00 C8. A failure part way leaves the chunks
// already sent on the card, and an empty buffer sends nothing.
CK_RV CCardActivId::WriteBuffer(uint8_t number, const CardSpan* buffer)
{
    if (buffer == nullptr || (buffer->length != 0 && buffer->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    uint8_t data[1 + 255];
    for (uint64_t offset = 0; offset < buffer->length;)
    {
        const uint64_t chunk = std::min<uint64_t>(writeChunk, buffer->length - offset);
        data[0] = number;
        std::memcpy(data + 1, buffer->data + offset, chunk);
        uint16_t sw = 0;
        const CK_RV rv = Command(classByte, 0x58, static_cast<uint8_t>(offset >> 8),
                                 static_cast<uint8_t>(offset), data, chunk + 1, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to write buffer type %d", number);
            return rv;
        }
        offset += chunk;
    }
    return CKR_OK;
}

// The order matters: GetGcSettings selects the applet to which the PIN check and the buffer reads
// then apply. The failure argument is only tested for null, its text is not used; an empty string
// asks for the read.
CK_RV CCardActivId::LoadBuffers(CardPath* path, PinRecord* pin, CBuffer* tags, CBuffer* values,
                                const char* failure, uint64_t* sizes)
{
    uint64_t& tagSize = sizes[0];
    uint64_t& valueSize = sizes[1];
    CK_RV rv = GetGcSettings(path->path, path->length, &tagSize, &valueSize);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to get file store property");
        return rv;
    }
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to verify pin");
        return rv;
    }
    // Each buffer needs room for at least its 2-byte header, which ReadBuffer also demands.
    if (tagSize < 2 || valueSize < 2)
        return CKR_DEVICE_ERROR;
    if ((rv = tags->Resize(tagSize)) != CKR_OK || (rv = values->Resize(valueSize)) != CKR_OK)
        return rv;
    // Without a read: empty buffers of the applet's sizes.
    if (failure == nullptr)
        return CKR_OK;
    CardSpan tagSpan{tagSize, tags->data};
    if ((rv = ReadBuffer(ACTIVID_TAG_BUFFER, &tagSpan)) != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to read tag buffer");
        return rv;
    }
    CardSpan valueSpan{valueSize, values->data};
    if ((rv = ReadBuffer(ACTIVID_VALUE_BUFFER, &valueSpan)) != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to read value buffer");
        return rv;
    }
    // Only the lengths shrink to the stored content. The blocks were sized for the applet's full
    // capacity, and AppendObject uses the room behind the content.
    tags->length = tagSpan.length;
    values->length = valueSpan.length;
    return CKR_OK;
}

// The value buffer goes first: if that write fails, the tag buffer on the card has not been
// touched. The flag governs the trace line alone; a failed tag write is returned in either case.
CK_RV CCardActivId::StoreBuffers(const CBuffer& tags, const CBuffer& values, bool traceTagFailure)
{
    const CardSpan valueSpan{values.length, values.data};
    CK_RV rv = WriteBuffer(ACTIVID_VALUE_BUFFER, &valueSpan);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to write value buffer");
        return rv;
    }
    const CardSpan tagSpan{tags.length, tags.data};
    rv = WriteBuffer(ACTIVID_TAG_BUFFER, &tagSpan);
    if (rv != CKR_OK && traceTagFailure)
        TraceWrite("CardActivId - Failed to write tag buffer");
    return rv;
}

// ---- Files ---------------------------------------------------------------------------------

CK_RV CCardActivId::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    if (path == nullptr || path->path == nullptr || output == nullptr ||
        (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // These applets have no tag and value buffers here, so they are read without the buffer
    // commands and without the PIN.
    if (IsKnownAid(path))
        return ReadAppletData(path->path, path->length, output);
    CBuffer tags;
    CBuffer values;
    uint64_t sizes[2] = {};
    CK_RV rv = LoadBuffers(path, pin, &tags, &values, "", sizes);
    if (rv != CKR_OK)
        return rv;
    const uint32_t id = static_cast<uint32_t>(path->reference);
    if (id != 0)
    {
        const CardSpan tagSpan{tags.length, tags.data};
        const CardSpan valueSpan{values.length, values.data};
        // Starts with the caller's block and its capacity, so FindObject copies straight into the
        // output.
        CardSpan value{output->length, output->data};
        if (!FindObject(id, &tagSpan, &valueSpan, &value))
        {
            if (badBuffers)
                return CKR_DEVICE_ERROR;
            TraceWrite("CardActivId - Failed to find tag for specified buffer");
            return CKR_FUNCTION_FAILED;
        }
        // Expands the value in place. output->length still holds the caller's capacity at this
        // point and serves as the limit, so it may be overwritten only afterwards.
        uint64_t length = value.length;
        if (UncompressData(output->data, &length, output->length))
            TraceWrite("CardActivId - Uncompressed data (%d bytes)", static_cast<int>(length));
        output->length = length;
        return CKR_OK;
    }
    // For id 0 the result is the tag buffer followed by the value buffer, each with its header,
    // which is the layout WriteFile accepts for id 0.
    const uint64_t needed = tags.length + values.length;
    if (output->length < needed)
    {
        TraceWrite("CardActivId - Buffer too small (%d bytes needed)", static_cast<int>(needed));
        output->length = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(output->data, tags.data, tags.length);
    std::memcpy(output->data + tags.length, values.data, values.length);
    output->length = needed;
    return CKR_OK;
}

// Id 0 replaces both buffers with the given data; any other id adds or updates one object. The
// object is edited in memory, and the card is written only by StoreBuffers at the end, so an
// earlier error leaves the stored objects as they were.
CK_RV CCardActivId::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || path->path == nullptr || data == nullptr ||
        (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint32_t id = static_cast<uint32_t>(path->reference);
    CBuffer tags;
    CBuffer values;
    uint64_t sizes[2] = {};
    if (id == 0)
    {
        // The old content is about to be replaced, so only the selection, the PIN check and the
        // sizes are needed, not the read.
        CK_RV rv = LoadBuffers(path, pin, &tags, &values, nullptr, sizes);
        if (rv != CKR_OK)
            return rv;
        // A tag buffer, then a value buffer, each with its header, filling
        // the data exactly.
        const uint64_t tagLength = data->length >= 2 ? 2 + HeaderOf(data->data) : 0;
        // A tag header of 18 gives a tag length of 20, and a value header of 300 found at offset
        // 20 gives 302, so the data must be 322 bytes long. A length of 0 marks a header that does
        // not fit; a real one is at least 2.
        const uint64_t valueLength =
            tagLength != 0 && tagLength + 2 <= data->length ? 2 + HeaderOf(data->data + tagLength) : 0;
        if (valueLength == 0 || tagLength + valueLength != data->length || tagLength > sizes[0] ||
            valueLength > sizes[1])
        {
            TraceWrite("CardActivId - Bad data, expect T/V buffers");
            return CKR_FUNCTION_FAILED;
        }
        tags.Clear();
        values.Clear();
        if ((rv = tags.Assign(data->data, tagLength)) != CKR_OK ||
            (rv = values.Assign(data->data + tagLength, valueLength)) != CKR_OK)
            return rv;
        return StoreBuffers(tags, values, true);
    }
    CK_RV rv = LoadBuffers(path, pin, &tags, &values, "", sizes);
    if (rv != CKR_OK)
        return rv;
    if (!SoundBuffers(tags, values))
        return CKR_DEVICE_ERROR;
    const uint64_t tagCapacity = sizes[0];
    const uint64_t valueCapacity = sizes[1];
    // A first estimate, made before compression and before an older value with the same id is
    // removed, so both the old and the uncompressed new value count. AppendObject makes the exact
    // test with the real entry size.
    if (tags.length + 4 > tagCapacity || values.length + data->length > valueCapacity)
    {
        TraceWrite("CardActivId - Buffer too small");
        return CKR_DEVICE_MEMORY;
    }
    // A copy, because CompressData works in place and the caller's data is const. It is wiped on
    // both ways out after the append.
    CBuffer value;
    if ((rv = value.Assign(data->data, data->length)) != CKR_OK)
        return rv;
    CardSpan valueSpan{value.length, value.data};
    if (IsValueCompressed(&valueSpan) && CompressData(value.data, &valueSpan.length, CARD_COMPRESS_ZLIB))
        TraceWrite("CardActivId - Compressed data (%d bytes)", static_cast<int>(valueSpan.length));
    CardSpan tagSpan{tags.length, tags.data};
    CardSpan storedValues{values.length, values.data};
    // The old entry has to go first, since AppendObject would otherwise add a second entry with
    // the same id and FindObject would keep returning the older one.
    if (CheckObjectId(id, &tagSpan))
    {
        TraceWrite("CardActivId - Tag 0%.8X already used, will update value", id);
        RemoveObject(id, &tagSpan, &storedValues);
    }
    if (!AppendObject(id, &valueSpan, &tagSpan, tagCapacity, &storedValues, valueCapacity))
    {
        SecureWipe(value.data, value.capacity);
        TraceWrite("CardActivId - Buffer too small");
        return CKR_DEVICE_MEMORY;
    }
    SecureWipe(value.data, value.capacity);
    // The edits changed only the spans' lengths. They must be copied back, because StoreBuffers
    // writes as many bytes as the CBuffer lengths say.
    tags.length = tagSpan.length;
    values.length = storedValues.length;
    return StoreBuffers(tags, values, true);
}

CK_RV CCardActivId::DeleteFile(CardPath* path, PinRecord* pin)
{
    if (path == nullptr || path->path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A PKI applet holds a key and no object store, so the reference is not looked at and the key
    // is cleared instead.
    if (path->length == 7 && std::memcmp(path->path, kPkiPrefix, sizeof kPkiPrefix) == 0)
        return ClearKey(path, pin);
    const uint32_t id = static_cast<uint32_t>(path->reference);
    CBuffer tags;
    CBuffer values;
    uint64_t sizes[2] = {};
    // Removing everything needs no read: the fresh buffers of the applet's sizes are written over
    // the old ones.
    CK_RV rv = LoadBuffers(path, pin, &tags, &values, id == ACTIVID_ALL_OBJECTS ? nullptr : "", sizes);
    if (rv != CKR_OK)
        return rv;
    if (id != ACTIVID_ALL_OBJECTS)
    {
        if (!SoundBuffers(tags, values))
            return CKR_DEVICE_ERROR;
        CardSpan tagSpan{tags.length, tags.data};
        CardSpan valueSpan{values.length, values.data};
        // An id that is not stored is no error: the buffers are written back with the same entries
        // and the result is that of the write.
        RemoveObject(id, &tagSpan, &valueSpan);
        tags.length = tagSpan.length;
        values.length = valueSpan.length;
    }
    return StoreBuffers(tags, values, false);
}
