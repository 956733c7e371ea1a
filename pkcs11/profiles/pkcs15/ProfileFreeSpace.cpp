// The free areas of the PKCS#15 application: EF(UnusedSpace) read, merged
// and written back within one operation, areas taken from its entries for
// new objects and given back when they go, new files where no entry suits,
// and the list made whole again when the token is reset.
#include "pkcs11/profiles/pkcs15/ProfileFreeSpace.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{

// The access mode octets of the rule of a released area.
const uint8_t kModeUpdate[] = {0x40};
// 0xC0 holds kModeReadBit besides 0x40, and by that bit EntrySuits later knows an entry AddEntry
// wrote for a private object.
const uint8_t kModeReadUpdate[] = {0xC0};
const uint8_t kModeExecute[] = {0x20};

constexpr uint8_t kModeReadBit = 0x80;
constexpr uint8_t kModeExecuteBit = 0x20;

// EF(UnusedSpace) is read and written whole up to this size.
constexpr uint64_t kUnusedSpaceMax = 0x4000;

// Only the first octet of the access mode is looked at; an absent or empty mode counts as having
// no bit set.
bool HasMode(const Pkcs15AccessControlRule& rule, uint8_t bit)
{
    return rule.accessMode.length != 0 && rule.accessMode.data != nullptr && (rule.accessMode.data[0] & bit);
}

// A missing index reads as 0, so the area starts at the beginning of the file.
uint64_t EntryIndex(const Pkcs15UnusedSpace& entry)
{
    return entry.path.index.present ? entry.path.index.value : 0;
}

// A missing length reads as 0, which the callers take as "size not known": AllocateArea lets such
// an entry through for any size, GiveBack passes over it.
uint64_t EntryLength(const Pkcs15UnusedSpace& entry)
{
    return entry.path.length.present ? entry.path.length.value : 0;
}

// An empty path matches nothing, not even another empty one, so entries without a path are never
// taken for the file of an area.
bool SamePath(const Pkcs15UnusedSpace& entry, const CardPath& path)
{
    return entry.path.efidOrPath.length == path.length && path.length != 0 &&
           std::memcmp(entry.path.efidOrPath.data, path.path, path.length) == 0;
}

// Gives null instead of throwing when memory is short; each caller has to test for it and answers
// CKR_HOST_MEMORY.
std::unique_ptr<Pkcs15SpaceList> NewList()
{
    return std::unique_ptr<Pkcs15SpaceList>(new (std::nothrow) Pkcs15SpaceList);
}

} // namespace

// ---- The list ----------------------------------------------------------------------------

namespace pkcs15space
{

// Two empty values are equal. memcmp is skipped for them, so their data pointers may be null.
bool SameBytes(const DerValue& a, const DerValue& b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// Closes the gap by moving the later entries down, so their order stays. A loop that removes the
// entry it stands on must not advance, because the next one has slid into the same index.
void Remove(Pkcs15SpaceList* list, uint64_t index)
{
    if (index >= list->count)
        return;
    for (uint64_t i = index; i + 1 < list->count; ++i)
        list->entries[i] = list->entries[i + 1];
    // The slot that falls free at the end is cleared, so no stale path or rule is left behind the
    // count.
    list->entries[--list->count] = Pkcs15UnusedSpace{};
}

// Joins entries of the same file whose ranges overlap or touch. The earlier entry is widened and
// keeps its authId and rules, the later one is removed. For example index 0 length 100 and index
// 100 length 50 become index 0 length 150.
void Merge(Pkcs15SpaceList* list)
{
    for (uint64_t i = 0; i < list->count; ++i)
    {
        Pkcs15UnusedSpace& first = list->entries[i];
        // Entries without a path would all compare equal to each other, so they are left out of
        // the joining.
        if (first.path.efidOrPath.length == 0)
            continue;
        for (uint64_t j = i + 1; j < list->count;)
        {
            const Pkcs15UnusedSpace& other = list->entries[j];
            const uint64_t start = EntryIndex(first);
            const uint64_t end = start + EntryLength(first);
            const uint64_t otherStart = EntryIndex(other);
            const uint64_t otherEnd = otherStart + EntryLength(other);
            // The ends are exclusive and the comparisons strict, so ranges that just touch still
            // join: with an end of 100, a start of 100 is merged and a start of 101 is not.
            if (!SameBytes(first.path.efidOrPath, other.path.efidOrPath) || otherStart > end ||
                start > otherEnd)
            {
                ++j;
                continue;
            }
            const uint64_t low = std::min(start, otherStart);
            const uint64_t high = std::max(end, otherEnd);
            first.path.index = DerSmallInteger{low, 1};
            first.path.length = DerSmallInteger{high - low, 1};
            // Both bounds were worked out beforehand because other refers to slot j, which this
            // call overwrites. The reference first stays good since j is greater than i.
            Remove(list, j);
            // The wider entry may now touch one passed over before.
            j = i + 1;
        }
    }
}

// Tells whether an entry's protection fits the new object. Without rules only the authId counts,
// and an empty one fits everybody. With rules the verdict starts as "public data only", and each
// rule may replace it, so the last rule that decides wins. For a private object with a matching
// authId, mode 0xC0 gives true through the read bit, while 0x40 alone leaves the starting false.
bool EntrySuits(const Pkcs15UnusedSpace& entry, const DerValue& authId, uint64_t flags)
{
    const bool isPrivate = (flags & PKCS15_SPACE_PRIVATE) != 0;
    const bool onCard = (flags & PKCS15_SPACE_KEY_ON_CARD) != 0;
    if (entry.rules.count == 0)
        return entry.authId.length == 0 || SameBytes(entry.authId, authId);
    bool suits = !isPrivate && !onCard;
    // The second bound keeps the loop inside the rule array even if the count is larger than the
    // array.
    for (uint64_t r = 0; r < entry.rules.count && r < kPkcs15MaxRules; ++r)
    {
        const Pkcs15AccessControlRule& rule = entry.rules.rules[r];
        const Pkcs15SecurityCondition& condition = rule.condition;
        if (condition.kind == kPkcs15ConditionAuthId && authId.length != 0 &&
            SameBytes(condition.authId, authId))
        {
            // The two tests are not exclusive: for a mode with both bits, such as 0xA0, the read
            // test comes last and its result stands.
            if (HasMode(rule, kModeExecuteBit))
                suits = onCard;
            if (HasMode(rule, kModeReadBit))
                suits = isPrivate && !onCard;
        }
        else if (condition.kind == kPkcs15ConditionAlways)
        {
            // Something readable under the "always" condition cannot hold a private object.
            if (HasMode(rule, kModeReadBit))
                suits = !isPrivate;
        }
        else
            suits = onCard;
    }
    return suits;
}

// Cuts the area from the front of the entry; needed 0 asks for the whole entry. From index 0
// length 100, needed 40 gives reference 0 size 40 and leaves index 40 length 60; needed 100 uses
// the entry up and removes it. The caller must have checked that a known length is not below
// needed, since the subtraction is unsigned.
void TakeArea(Pkcs15SpaceList* list, uint64_t index, uint64_t needed, CardPath* area)
{
    Pkcs15UnusedSpace& entry = list->entries[index];
    // The start must be read before the entry's index is moved on below.
    area->reference = EntryIndex(entry);
    const uint64_t length = EntryLength(entry);
    bool whole = needed == 0;
    // An entry without a length cannot be shortened, so it stays in the list as it is and the area
    // simply gets the size asked for.
    if (length != 0 && !whole)
    {
        entry.path.index = DerSmallInteger{EntryIndex(entry) + needed, 1};
        entry.path.length = DerSmallInteger{length - needed, 1};
        whole = length == needed;
    }
    area->size = whole ? length : needed;
    if (whole)
    {
        if (entry.path.efidOrPath.length < CARD_PATH_INLINE)
            area->SetPath(entry.path.efidOrPath.data, entry.path.efidOrPath.length);
        // The path has to be taken before this call, because entry refers to the slot that is
        // overwritten here.
        Remove(list, index);
        return;
    }
    area->SetPath(entry.path.efidOrPath.data,
                  std::min<uint64_t>(entry.path.efidOrPath.length, CARD_PATH_INLINE));
}

// Joins a returned area to the free entries that touch it and tells whether one was found; on
// false the list is unchanged and the caller must add an entry. With free ranges 0 to 40 and 60 to
// 100, returning 40 to 60 first widens the first entry to 0 to 60, then the second joins it and a
// single entry 0 to 100 is left.
bool GiveBack(Pkcs15SpaceList* list, const CardPath& area)
{
    const uint64_t start = area.reference;
    const uint64_t end = area.reference + area.size;
    int64_t taker = -1;
    for (uint64_t i = 0; i < list->count; ++i)
    {
        Pkcs15UnusedSpace& entry = list->entries[i];
        if (!SamePath(entry, area) || EntryLength(entry) == 0)
            continue;
        const uint64_t entryStart = EntryIndex(entry);
        const uint64_t entryEnd = entryStart + EntryLength(entry);
        // Only an exact touch at either end makes a neighbour; an entry that merely overlaps the
        // area is passed over.
        if (entryStart != end && entryEnd != start)
            continue;
        // The first neighbour takes the area in, and the search goes on because another entry may
        // lie at the other end.
        if (taker < 0)
        {
            const uint64_t low = std::min(entryStart, start);
            const uint64_t high = std::max(entryEnd, end);
            entry.path.index = DerSmallInteger{low, 1};
            entry.path.length = DerSmallInteger{high - low, 1};
            taker = static_cast<int64_t>(i);
            continue;
        }
        // A second neighbour: the two join into the first.
        Pkcs15UnusedSpace& first = list->entries[taker];
        const uint64_t low = std::min(EntryIndex(first), entryStart);
        const uint64_t high = std::max(EntryIndex(first) + EntryLength(first), entryEnd);
        first.path.index = DerSmallInteger{low, 1};
        first.path.length = DerSmallInteger{high - low, 1};
        // Index i is stale after the removal, which does no harm because the loop ends here: one
        // neighbour on each side is all that is looked for.
        Remove(list, i);
        break;
    }
    return taker >= 0;
}

// While an entry still names the file, AddReleasedEntry must not delete it, because the list would
// then offer space in a file that is gone.
bool NamesFile(const Pkcs15SpaceList& list, const CardPath& path)
{
    for (uint64_t i = 0; i < list.count; ++i)
        if (SamePath(list.entries[i], path))
            return true;
    return false;
}

// Appends a returned area as an entry of its own. The entry points at the bytes of area and authId
// as decoded entries point into their buffer, so both must live until the list has been encoded.
CK_RV AddEntry(Pkcs15SpaceList* list, const CardPath& area, const DerValue& authId, uint64_t flags)
{
    if (list->count >= PKCS15_MAX_UNUSED_SPACE)
        return CKR_DEVICE_ERROR;
    Pkcs15UnusedSpace& entry = list->entries[list->count];
    // The slot may hold remains of an earlier use, such as a decode that failed half way, so it is
    // cleared before the fields are set.
    entry = Pkcs15UnusedSpace{};
    entry.path.efidOrPath = DerValue{area.path, area.length};
    entry.path.index = DerSmallInteger{area.reference, 1};
    entry.path.length = DerSmallInteger{area.size, 1};
    entry.authId = authId;
    // Without an authId no rule is written, and EntrySuits then accepts the entry for any authId.
    if (authId.length != 0)
    {
        Pkcs15AccessControlRule& rule = entry.rules.rules[0];
        // The key flag is tested before the private flag, so a private key on the card gets the
        // execute mode. These modes mirror what EntrySuits looks for: execute for keys, read for
        // private data, neither bit for public data.
        if (flags & PKCS15_SPACE_KEY_ON_CARD)
            rule.accessMode = DerValue{kModeExecute, sizeof kModeExecute};
        else if (flags & PKCS15_SPACE_PRIVATE)
            rule.accessMode = DerValue{kModeReadUpdate, sizeof kModeReadUpdate};
        else
            rule.accessMode = DerValue{kModeUpdate, sizeof kModeUpdate};
        rule.condition.kind = kPkcs15ConditionAuthId;
        rule.condition.authId = authId;
        entry.rules.count = 1;
    }
    ++list->count;
    return CKR_OK;
}

} // namespace pkcs15space

// ---- EF(UnusedSpace) on the card ----------------------------------------------------------

void CProfilePKCS15::MergeUnusedSpace(Pkcs15SpaceList* list)
{
    pkcs15space::Merge(list);
}

// Asks the card whether the file really exists. Once it is reported absent the path is dropped, so
// later calls return at the first test without going to the card.
bool CProfilePKCS15::HasUnusedSpace()
{
    if (unusedSpacePath.length == 0)
        return false;
    CardPath path;
    path.SetPath(unusedSpacePath.data, unusedSpacePath.length);
    if (card->IsFileAbsent(&path))
        unusedSpacePath.Free();
    return unusedSpacePath.length != 0;
}

// Walks the file as a run of DER elements. Null data or an empty file gives an empty list and
// CKR_OK, and elements beyond PKCS15_MAX_UNUSED_SPACE are not read. The entries point into data,
// so that buffer must outlive the list.
CK_RV CProfilePKCS15::DecodeUnusedSpaceFile(const uint8_t* data, uint64_t length, Pkcs15SpaceList* list)
{
    list->count = 0;
    uint64_t at = 0;
    while (data != nullptr && at < length && list->count < PKCS15_MAX_UNUSED_SPACE)
    {
        uint64_t header = 0;
        const int32_t contents = DerGetLength(data + at, length - at, &header);
        // The two zero octets that end the list, the zero padding behind them and a negative
        // result all land here and end the walk without an error.
        if (contents <= 2)
            break;
        // The size covers the header as well, so that adding it to the position lands on the next
        // element: a header of 2 and contents of 20 give 22.
        const uint64_t size = header + static_cast<uint64_t>(contents);
        // An element that claims more than is left ends the list. The position is below length
        // here, so the subtraction cannot wrap.
        if (size > length - at)
            break;
        if (CDerPkcs15::DecodeUnusedSpace(&list->entries[list->count], data + at, size) != kDerOk)
        {
            TraceWrite("PKCS15 - Failed to decode unused space (%d)", static_cast<int>(list->count));
            TraceWrite("PKCS15 - EF(UnusedSpace) have %d elements", static_cast<int>(list->count));
            return CKR_DEVICE_ERROR;
        }
        ++list->count;
        at += size;
    }
    // Joining right after reading lets AllocateArea see neighbouring pieces as one area, which may
    // be large enough where the single pieces were not.
    MergeUnusedSpace(list);
    TraceWrite("PKCS15 - EF(UnusedSpace) have %d elements", static_cast<int>(list->count));
    return CKR_OK;
}

// Writes the merged list followed by two zero octets. On entry *size is the room in the buffer, at
// least 2; with pad it stays so and the rest is zeroed, otherwise it becomes the number of bytes
// used.
CK_RV CProfilePKCS15::EncodeUnusedSpaceFile(Pkcs15SpaceList* list, uint8_t* buffer, uint64_t* size, bool pad)
{
    if (buffer == nullptr || size == nullptr || *size < 2)
        return CKR_DEVICE_ERROR;
    MergeUnusedSpace(list);
    TraceWrite("PKCS15 - EF(UnusedSpace) have %u elements", static_cast<unsigned>(list->count));
    const uint64_t capacity = *size;
    uint64_t used = 0;
    for (uint64_t i = 0; i < list->count; ++i)
    {
        // Two octets are always held back for the end mark. With a capacity of 100 and 90 used, 98
        // less 90 leaves 8 for the next entry; the minimum keeps the result at 0 instead of
        // wrapping.
        uint64_t length = capacity - 2 - std::min(capacity - 2, used);
        if (CDerPkcs15::EncodeUnusedSpace(list->entries[i], buffer + used, &length) != kDerOk)
        {
            TraceWrite("PKCS15 - Failed to encode unused space (%u)", static_cast<unsigned>(i));
            return CKR_DEVICE_ERROR;
        }
        used += length;
    }
    // The end mark matters when the new list is shorter than the old content:
    // DecodeUnusedSpaceFile stops here and does not run on into old entries still in the file.
    buffer[used] = 0x00;
    buffer[used + 1] = 0x00;
    used += 2;
    if (pad)
        std::memset(buffer + used, 0x00, capacity - used);
    else
        *size = used;
    return CKR_OK;
}

// Called ahead of each read and write of EF(UnusedSpace); with fewer than two PINs the recorded
// AID is kept.
void CProfilePKCS15::ClearAidForUnusedSpace()
{
    if (GetPinCount() >= 2)
        card->currentAid.Free();
}

CK_RV CProfilePKCS15::SelectUnusedSpace(bool retry)
{
    CardPath path;
    path.SetPath(unusedSpacePath.data, unusedSpacePath.length);
    CK_RV rv = card->SelectFile(&path, nullptr, nullptr);
    // A path of two bytes is a bare file identifier, which is found only relative to the current
    // directory. So the directory of the user PIN, or the master file 3F00 if that is not known,
    // is selected first and the file tried once more.
    if (rv != CKR_OK && retry && path.length == 2)
    {
        PinInfo info;
        CardPath pinPath;
        const uint8_t master[] = {0x3F, 0x00};
        if (GetPinInfo(CARD_PIN_USER1, &info) == CKR_OK && info.path.length != 0)
            pinPath = info.path;
        else
            pinPath.SetPath(master, sizeof master);
        if (card->SelectFile(&pinPath, nullptr, nullptr) == CKR_OK)
            rv = card->SelectFile(&path, nullptr, nullptr);
    }
    if (rv != CKR_OK)
        TraceWrite("ProfilePKCS15 - Failed to select EF(UnusedSpace)");
    return rv;
}

// On entry *size is the room in the buffer, on success the number of bytes read. As a side effect
// it records the file's size, which ResetUnusedSpace needs later.
CK_RV CProfilePKCS15::ReadUnusedSpace(uint8_t* buffer, uint64_t* size)
{
    ClearAidForUnusedSpace();
    CardPath path;
    path.SetPath(unusedSpacePath.data, unusedSpacePath.length);
    CardSpan span{std::min(*size, kUnusedSpaceMax), buffer};
    PinRecord noPin;
    const CK_RV rv = card->ReadFile(&path, &span, &noPin, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to read EF(UnusedSpace)");
        return rv;
    }
    *size = span.length;
    // The size in the path is preferred, as the bytes read may be fewer than the file holds;
    // without it the read length has to do.
    m_unusedSpaceSize = path.size != 0 ? path.size : span.length;
    TraceWriteDataFile("unused.bin", buffer, span.length);
    return CKR_OK;
}

// Tries without a PIN first and turns to the PIN only if that fails and one was given. With a null
// pin the first failure is final.
CK_RV CProfilePKCS15::WriteUnusedSpace(const uint8_t* data, uint64_t length, PinRecord* pin)
{
    ClearAidForUnusedSpace();
    CardPath path;
    path.SetPath(unusedSpacePath.data, unusedSpacePath.length);
    CardSpan span{length, const_cast<uint8_t*>(data)};
    CK_RV rv = card->WriteFile(&path, &span, nullptr);
    if (rv != CKR_OK && pin != nullptr)
    {
        rv = FormatPin(PROFILE_PIN_VERIFY, pin);
        if (rv == CKR_OK)
            rv = card->WriteFile(&path, &span, pin);
    }
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to write EF(UnusedSpace)");
    return rv;
}

// Overwrites the area with the card's erase byte. An area of size 0 counts as a failure, so
// callers do not treat it as erased.
bool CProfilePKCS15::EraseArea(CardPath* area, PinRecord* pin)
{
    if (area->size == 0)
        return false;
    std::vector<uint8_t> erase(area->size, GetEraseByte());
    CardSpan data{erase.size(), erase.data()};
    return WriteObjectData(area, &data, pin) == CKR_OK;
}

// ---- Allocating and releasing --------------------------------------------------------------

CK_RV CProfilePKCS15::AllocateNewFile(CK_RV earlier, uint64_t flags, PinRecord* pin, CardPath* area)
{
    // Kept aside because the calls below receive area and may change its size.
    const uint64_t needed = area->size;
    // An empty path is no suggestion: a free file id is looked for.
    if (area->length == 0)
        area->suggested = 0;
    // If no place for a file can be found, the caller gets the reason the free space gave no area,
    // not the error of this step.
    if (SelectApplication(area) != CKR_OK || FormatPin(PROFILE_PIN_VERIFY, pin) != CKR_OK ||
        GetPathForNewObject(flags, area) != CKR_OK)
        return earlier;
    area->reference = 0;
    area->size = needed;
    // ReleaseArea compares against this record: if the same area is given back, it only drops the
    // record and touches neither the list nor the card.
    m_pendingArea = *area;
    m_hasPendingArea = true;
    // For a key on the card only the path is settled here; no EF is created for it.
    if (flags & PKCS15_SPACE_KEY_ON_CARD)
        return CKR_OK;
    CardAccessList access;
    // Without a PIN, or with one of type none, there is no owner to bind the file to, so its
    // access is left open.
    const uint8_t owner = pin != nullptr && pin->pinType != CARD_PIN_NONE ? pin->pinType : CARD_ACCESS_ALWAYS;
    for (uint8_t& a : access.access)
        a = owner;
    // Only the first access slot depends on the private flag; the others keep the owner set in the
    // loop.
    access.access[0] = (flags & PKCS15_SPACE_PRIVATE) ? owner : CARD_ACCESS_ALWAYS;
    CardPath file = *area;
    file.reference = 0;
    const CK_RV created = card->CreateEF(needed, nullptr, &access, pin, &file);
    if (created != CKR_OK)
    {
        // A file created but not finished (its access conditions refused)
        // goes again.
        m_hasPendingArea = false;
        // The attempt may have altered the copy, so it is built afresh from area. The result of
        // the deletion is ignored, since there may be no file to delete.
        file = *area;
        file.reference = 0;
        card->DeleteFile(&file, pin);
        // A card without memory for the file has no room at all, whatever
        // kept the free space from giving an area.
        if (created == CKR_DEVICE_MEMORY)
        {
            TraceWrite("PKCS15 - No memory left on the card for a new file");
            return created;
        }
        return earlier;
    }
    TraceWrite("PKCS15 - Memory area created");
    return CKR_OK;
}

// Tries the entries of EF(UnusedSpace) first and falls back to a new file whenever that fails, be
// it reading, decoding, finding an entry or writing. On entry area->size is the size wanted; on
// success area holds path, start and size of the place granted.
CK_RV CProfilePKCS15::AllocateArea(uint64_t objectType, uint64_t flags, const DerValue& authId,
                                   PinRecord* pin, CardPath* area)
{
    // This is the error passed on when there is no EF(UnusedSpace) at all.
    CK_RV rv = CKR_DEVICE_MEMORY;
    const uint64_t needed = area->size;
    if (HasUnusedSpace())
    {
        std::unique_ptr<Pkcs15SpaceList> list = NewList();
        // The decoded entries point into this buffer, so it has to stay unchanged while the list
        // is in use.
        std::vector<uint8_t> content(kUnusedSpaceMax);
        uint64_t size = content.size();
        if (list == nullptr)
            rv = CKR_HOST_MEMORY;
        else if ((rv = ReadUnusedSpace(content.data(), &size)) != CKR_OK)
            TraceWrite("PKCS15 - Failed to read EF(UnusedSpace)");
        else if (DecodeUnusedSpaceFile(content.data(), size, list.get()) != CKR_OK)
        {
            TraceWrite("PKCS15 - Failed to decode EF(UnusedSpace)");
            rv = CKR_DEVICE_ERROR;
        }
        else
        {
            const bool onCard = (flags & PKCS15_SPACE_KEY_ON_CARD) != 0;
            int64_t chosen = -1;
            // Runs from the last entry to the first and stops at the first that suits.
            // Decrementing inside the test keeps the unsigned counter from wrapping, also with an
            // empty list.
            for (uint64_t n = list->count; n-- > 0 && chosen < 0;)
            {
                const Pkcs15UnusedSpace& entry = list->entries[n];
                const uint64_t length = EntryLength(entry);
                // Entries with a part the decoder did not know are left alone. A length of 0 means
                // not known, so it is no ground for refusal here.
                if (entry.unknown.length != 0 || (length != 0 && length < needed))
                    continue;
                if (!pkcs15space::EntrySuits(entry, authId, flags))
                    continue;
                CardPath candidate;
                candidate.SetPath(entry.path.efidOrPath.data,
                                  std::min<uint64_t>(entry.path.efidOrPath.length, CARD_PATH_INLINE));
                // An entry without rules says nothing about its access, so the card is asked. Only
                // a successful check that answers 0 rules the entry out; a failed check leaves it
                // in the running.
                if (entry.rules.count == 0 && candidate.length != 0)
                {
                    uint64_t answer = 1;
                    const uint8_t reference = pin != nullptr ? pin->reference : 0;
                    if (card->CheckAccessibility(&candidate, reference, flags, &answer) == CKR_OK &&
                        answer == 0)
                        continue;
                }
                if (onCard && needed != 0)
                {
                    uint64_t answer = 1;
                    const CK_RV checked = card->SelectAndCheckKey(&candidate, needed, &answer);
                    // Checking the key may have selected another file, so EF(UnusedSpace) is
                    // selected again before the search goes on, whatever the check gave.
                    SelectUnusedSpace(false);
                    if (checked == CKR_OK && answer == 0)
                        continue;
                    // The key size is checked only for an entry whose index is present and 0; one
                    // without an index skips this test.
                    if (entry.path.index.present && entry.path.index.value == 0 &&
                        !card->IsKeySizeSupported(static_cast<uint8_t>(objectType), needed, flags,
                                                  card->GetKeyReference(&candidate)))
                        continue;
                }
                chosen = static_cast<int64_t>(n);
            }
            if (chosen < 0)
            {
                TraceWrite("PKCS15 - No suitable entry found in EF(UnusedSpace)");
                rv = CKR_DEVICE_MEMORY;
            }
            else
            {
                // Works on a copy, so that area still holds the caller's path if the list cannot
                // be written and AllocateNewFile has to take over.
                CardPath taken = *area;
                pkcs15space::TakeArea(list.get(), static_cast<uint64_t>(chosen), needed, &taken);
                // The area's path points into the file read: copied before
                // the buffer is reused for the encoding.
                CardPath result;
                result.SetPath(taken.path, taken.length);
                result.reference = taken.reference;
                result.size = taken.size;
                // The encoding needs a buffer of its own, because the entries being encoded still
                // point into content.
                std::vector<uint8_t> encoded(kUnusedSpaceMax);
                uint64_t encodedSize = encoded.size();
                if ((rv = EncodeUnusedSpaceFile(list.get(), encoded.data(), &encodedSize, false)) != CKR_OK)
                    TraceWrite("PKCS15 - Failed to encode EF(UnusedSpace)");
                else if ((rv = WriteUnusedSpace(encoded.data(), encodedSize, pin)) == CKR_OK)
                {
                    // The area is handed out only after the shortened list is on the card;
                    // otherwise the same bytes could be granted again later.
                    area->SetPath(result.path, result.length);
                    area->reference = result.reference;
                    area->size = result.size;
                    return CKR_OK;
                }
            }
        }
    }
    // Makes sure the new file is asked for with the original size.
    area->size = needed;
    return AllocateNewFile(rv, flags, pin, area);
}

// Gives the old area back before asking for the new one, so its bytes can serve the new request.
// The content is not carried over, and if the allocation fails the old area is already released.
CK_RV CProfilePKCS15::ReallocateArea(uint64_t objectType, uint64_t length, uint64_t flags,
                                     const DerValue& authId, PinRecord* pin, CardPath* area)
{
    if (length == area->size)
        return CKR_OK;
    CK_RV rv = ReleaseArea(flags, authId, area, pin);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to release area");
        return rv;
    }
    // AllocateArea takes the wanted size from here.
    area->size = length;
    rv = AllocateArea(objectType, flags, authId, pin, area);
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to allocate area");
    return rv;
}

CK_RV CProfilePKCS15::ReleaseArea(uint64_t flags, const DerValue& authId, CardPath* area, PinRecord* pin)
{
    // With no list to record free space in, the object's file is deleted as a whole.
    if (!HasUnusedSpace())
    {
        const CK_RV rv = FormatPin(PROFILE_PIN_VERIFY, pin);
        if (rv != CKR_OK)
            return rv;
        CardPath file = *area;
        file.reference = 0;
        return card->DeleteFile(&file, pin);
    }
    // The area is the one AllocateNewFile granted last, and all of size, start and path must
    // agree.
    if (m_hasPendingArea && m_pendingArea.size == area->size && m_pendingArea.reference == area->reference &&
        m_pendingArea.length == area->length &&
        std::memcmp(m_pendingArea.path, area->path, area->length) == 0)
    {
        m_hasPendingArea = false;
        TraceWrite("PKCS15 - Dynamic area released");
        return CKR_OK;
    }
    std::unique_ptr<Pkcs15SpaceList> list = NewList();
    if (list == nullptr)
        return CKR_HOST_MEMORY;
    std::vector<uint8_t> content(kUnusedSpaceMax);
    uint64_t size = content.size();
    CK_RV rv = ReadUnusedSpace(content.data(), &size);
    if (rv != CKR_OK)
    {
        // With the list unreadable the area cannot be recorded, so deleting its file is the way
        // left to free the space. The read error is reported only if that fails too.
        CardPath file = *area;
        file.reference = 0;
        if (card->DeleteFile(&file, pin) == CKR_OK)
            return CKR_OK;
        TraceWrite("PKCS15 - Failed to read EF(UnusedSpace)");
        return rv;
    }
    if (DecodeUnusedSpaceFile(content.data(), size, list.get()) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to decode EF(UnusedSpace)");
        return CKR_DEVICE_ERROR;
    }
    // If a neighbour took the area in, the list only needs writing. Otherwise AddReleasedEntry
    // deletes the file or adds an entry, and written tells whether it has already put the list on
    // the card.
    if (!pkcs15space::GiveBack(list.get(), *area))
    {
        bool written = false;
        rv = AddReleasedEntry(flags, authId, area, pin, list.get(), &written);
        if (written || rv != CKR_OK)
            return rv;
    }
    std::vector<uint8_t> encoded(kUnusedSpaceMax);
    uint64_t encodedSize = encoded.size();
    rv = EncodeUnusedSpaceFile(list.get(), encoded.data(), &encodedSize, false);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to encode EF(UnusedSpace)");
        return rv;
    }
    rv = WriteUnusedSpace(encoded.data(), encodedSize, pin);
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to write EF(UnusedSpace)");
    return rv;
}

// Handles an area without a free neighbour: deletes its file if nothing else in it is listed, else
// erases the area and adds an entry. CKR_OK with written still false means the caller has to write
// the list, even where no entry was added.
CK_RV CProfilePKCS15::AddReleasedEntry(uint64_t flags, const DerValue& authId, CardPath* area, PinRecord* pin,
                                       Pkcs15SpaceList* list, bool* written)
{
    const bool onCard = (flags & PKCS15_SPACE_KEY_ON_CARD) != 0;
    // An area that starts at 0 or has no size is taken as the whole file. One with reference 40
    // and size 60 is not, since something may lie in front of it.
    const bool wholeFile = area->size == 0 || area->reference == 0;
    bool deleteFailed = false;
    if (!pkcs15space::NamesFile(*list, *area) && wholeFile)
    {
        CardPath file = *area;
        file.reference = 0;
        if (card->DeleteFile(&file, pin) == CKR_OK)
        {
            // The list goes back unchanged, EF(UnusedSpace) selected again.
            SelectUnusedSpace(true);
            std::vector<uint8_t> encoded(kUnusedSpaceMax);
            uint64_t encodedSize = encoded.size();
            CK_RV rv = EncodeUnusedSpaceFile(list, encoded.data(), &encodedSize, false);
            if (rv == CKR_OK)
                rv = WriteUnusedSpace(encoded.data(), encodedSize, pin);
            *written = true;
            return rv;
        }
        deleteFailed = true;
    }
    // Without size and start there is nothing an entry could describe; only a key on the card may
    // be listed that way.
    if (!onCard && area->size == 0 && area->reference == 0)
    {
        TraceWrite("PKCS15 - Failed to add empty entry for EF(UnusedSpace)");
        return CKR_OK;
    }
    // The old content is overwritten before the area is listed as free. If that fails, the area is
    // left out of the list and the release still counts as done.
    if (!onCard && area->size != 0 && !EraseArea(area, pin))
    {
        TraceWrite("PKCS15 - Failed to reset new empty entry for EF(UnusedSpace)");
        return CKR_OK;
    }
    if (pkcs15space::AddEntry(list, *area, authId, flags) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to add new entries EF(UnusedSpace)");
        return CKR_DEVICE_ERROR;
    }
    // The failed deletion may have changed the selected file, so EF(UnusedSpace) is selected again
    // before the caller writes it.
    if (deleteFailed)
        SelectUnusedSpace(true);
    return CKR_OK;
}

// ---- Token reset --------------------------------------------------------------------------

CK_RV CProfilePKCS15::ResetUnusedSpace(PinRecord* soPin)
{
    // A token without the file has nothing to reset, which is a success.
    if (!HasUnusedSpace())
        return CKR_OK;
    // The decoded list points into content.
    std::vector<uint8_t> content(kUnusedSpaceMax);
    uint64_t size = content.size();
    CK_RV rv = ResetUnusedSpaceContent(&content, &size);
    if (rv != CKR_OK)
        return rv;
    std::unique_ptr<Pkcs15SpaceList> list = NewList();
    if (list == nullptr)
        return CKR_HOST_MEMORY;
    if (DecodeUnusedSpaceFile(content.data(), size, list.get()) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to decode EF(UnusedSpace)");
        return CKR_DEVICE_ERROR;
    }
    ResetUnusedSpaceEntries(list.get(), soPin);
    // The size recorded by the last read is used so that the padded list covers the file, with the
    // content length as a stand-by. The cap keeps the buffer within kUnusedSpaceMax.
    const uint64_t fileSize =
        std::min<uint64_t>(m_unusedSpaceSize != 0 ? m_unusedSpaceSize : size, kUnusedSpaceMax);
    std::vector<uint8_t> encoded(fileSize);
    uint64_t encodedSize = encoded.size();
    // Padding fills the buffer up to the file size, so nothing of the former list stays behind the
    // new one. A list too long for the file fails here, before anything is written.
    if (EncodeUnusedSpaceFile(list.get(), encoded.data(), &encodedSize, true) != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to encode EF(UnusedSpace)");
        return CKR_DEVICE_ERROR;
    }
    TraceWriteDataFile("unused.bin", encoded.data(), encodedSize);
    rv = WriteUnusedSpace(encoded.data(), encodedSize, soPin);
    if (rv != CKR_OK)
        TraceWrite("PKCS15 - Failed to write EF(UnusedSpace)");
    return rv;
}

// Supplies the list to start from: the configured reset value if there is one, otherwise what the
// file holds now. On success *size is the number of valid bytes in content.
CK_RV CProfilePKCS15::ResetUnusedSpaceContent(std::vector<uint8_t>* content, uint64_t* size)
{
    // The reset value is the content as hex text; room for a whole file of
    // it (a longer text is cut at the room).
    CBuffer text;
    // Hex text takes two characters for each byte.
    if (text.Resize(2 * content->size()) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (!GetResetValue("5033", &text, 0x00, false))
    {
        const CK_RV rv = ReadUnusedSpace(content->data(), size);
        if (rv != CKR_OK)
            TraceWrite("PKCS15 - Failed to read EF(UnusedSpace)");
        return rv;
    }
    const int64_t decoded = HexDecodeStrict(reinterpret_cast<const char*>(text.data), text.length,
                                            content->data(), content->size());
    // An empty result is refused just like a malformed one, so a blank reset value cannot wipe the
    // list.
    if (decoded <= 0)
    {
        TraceWrite("PKCS15 - Bad EF(UnusedSpace) value");
        return CKR_FUNCTION_FAILED;
    }
    *size = static_cast<uint64_t>(decoded);
    const CK_RV rv = SelectUnusedSpace(false);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to select EF(UnusedSpace)");
        return rv;
    }
    // The file's size: what a whole read gives.
    std::vector<uint8_t> current(kUnusedSpaceMax);
    uint64_t currentSize = current.size();
    // This read is made for its side effect of setting m_unusedSpaceSize; the bytes are not used.
    // If it fails, the length of the reset value stands in.
    if (ReadUnusedSpace(current.data(), &currentSize) != CKR_OK)
        m_unusedSpaceSize = *size;
    TraceWriteDataFile("unused.bin", content->data(), *size);
    return CKR_OK;
}

// Drops entries that no longer hold and resets those belonging to the PIN in use. Index i moves on
// only past entries that are kept, while number counts every entry seen, so the trace names the
// position before any removal.
void CProfilePKCS15::ResetUnusedSpaceEntries(Pkcs15SpaceList* list, PinRecord* soPin)
{
    const uint8_t resetType = soPin != nullptr ? soPin->pinType : CARD_PIN_NONE;
    for (uint64_t i = 0, number = 0; i < list->count; ++number)
    {
        Pkcs15UnusedSpace& entry = list->entries[i];
        uint8_t pinType = CARD_PIN_NONE;
        // An authId that leads to no PIN leaves the entry without an owner, so it goes.
        if (GetPinTypeForAuthId(entry.authId, &pinType, nullptr) != CKR_OK)
        {
            TraceWrite("PKCS15 - Remove bad entry %d", static_cast<int>(number));
            pkcs15space::Remove(list, i);
            continue;
        }
        // Without a path there is no file to check or erase, so the entry is kept as it stands.
        if (entry.path.efidOrPath.length == 0)
        {
            ++i;
            continue;
        }
        bool duplicate = false;
        // Only the entries already kept are compared. One entry for each file is enough, because a
        // reset entry spans its whole file.
        for (uint64_t k = 0; k < i && !duplicate; ++k)
            duplicate = pkcs15space::SameBytes(list->entries[k].path.efidOrPath, entry.path.efidOrPath);
        CardPath file;
        file.SetPath(entry.path.efidOrPath.data,
                     std::min<uint64_t>(entry.path.efidOrPath.length, CARD_PATH_INLINE));
        if (duplicate || card->SelectFile(&file, nullptr, nullptr) != CKR_OK)
        {
            TraceWrite("PKCS15 - Remove bad entry %d", static_cast<int>(number));
            pkcs15space::Remove(list, i);
            continue;
        }
        // Entries under another PIN type stay in the list unchanged, and their files are not
        // erased.
        if (pinType == resetType)
            ResetUnusedSpaceEntry(&entry, file, soPin, number);
        ++i;
    }
}

// Erases the whole file and makes the entry cover it: index 40 length 60 in a file of 100 bytes
// becomes index 0 length 100. If the size cannot be found or the erasing fails, the entry keeps
// its old range.
void CProfilePKCS15::ResetUnusedSpaceEntry(Pkcs15UnusedSpace* entry, const CardPath& file, PinRecord* soPin,
                                           uint64_t number)
{
    // The file's size: what a whole read of it gives.
    std::vector<uint8_t> probe(kUnusedSpaceMax);
    CardSpan span{probe.size(), probe.data()};
    PinRecord noPin;
    CardPath selected = file;
    uint64_t fileSize = selected.size;
    // The read is needed only when selecting the file gave no size, and it finds at most
    // kUnusedSpaceMax bytes.
    if (fileSize == 0 && card->ReadFile(&selected, &span, &noPin, 0) == CKR_OK)
        fileSize = span.length;
    if (fileSize == 0)
    {
        TraceWrite("PKCS15 - Unable to reset EF(UnusedSpace) entry %d (no size)", static_cast<int>(number));
        return;
    }
    CardPath whole = selected;
    whole.reference = 0;
    whole.size = fileSize;
    // The entry is widened only after the erasing has worked, so it does not offer space that
    // still holds old data.
    if (EraseArea(&whole, soPin))
    {
        entry->path.index = DerSmallInteger{0, 1};
        entry->path.length = DerSmallInteger{fileSize, 1};
    }
    else
        TraceWrite("PKCS15 - Unable to reset EF(UnusedSpace) entry %d", static_cast<int>(number));
}
