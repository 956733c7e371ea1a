// The card status, the request entries, the public data record with the
// PIN change dates and the freshness check of the Buypass profile (see
// CProfileBuypass.h).
#include "der/asn1/Der.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/profiles/buypass/CProfileBuypass.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// Atomic so that SetClock can run while another thread asks for the time. Null stands for the
// system clock.
std::atomic<CProfileBuypass::Clock> g_bpClock{nullptr};

const uint8_t kBpPublicDataPath[] = {0x30, 0x10};
const char kBpProductName[] = "Vexlo";
// Fourteen zeros and a Z, the shape of a real time stamp, given out by GetLastPinUpdate for a PIN
// without a stored date.
const char kBpNoDate[] = "00000000000000Z";
constexpr uint8_t kBpProductTag = 0x13;
constexpr uint8_t kBpOctetsTag = 0x04;
// Same order as kBpDatedTypes and publicRefs.dates, so one index from DateIndex fits them all:
// index 2 is tag 82 and CARD_PIN_USER3. Reordering one array means reordering the others.
constexpr uint8_t kBpDateTags[] = {0x80, 0x81, 0x82};
constexpr uint8_t kBpDatedTypes[] = {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3};
constexpr uint64_t kBpCertificateRoom = 16384;
constexpr uint64_t kBpTailLength = 4;
constexpr uint64_t kBpDayMinutes = 1440;
// Request codes 04 to EF are turned down by SetRequestInfo. Codes 00 to 03 and F0 to FF pass, and
// kBpNoRequest is among the latter.
constexpr uint8_t kBpFirstReservedCode = 0x04;
constexpr uint8_t kBpLastReservedCode = 0xEF;
constexpr uint8_t kBpNoRequest = 0xFF;

time_t BpNow()
{
    // The pointer is loaded once, so the test and the call use the same value even if SetClock
    // changes it in between.
    const CProfileBuypass::Clock clock = g_bpClock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

// The index of a dated PIN type (1, 2, 4) in the record; -1 for others.
int DateIndex(uint8_t pinType)
{
    for (int i = 0; i < 3; ++i)
        if (kBpDatedTypes[i] == pinType)
            return i;
    return -1;
}

} // namespace

// The clock is shared by every profile object in the process and drives the change dates as well
// as the expiry test. Passing nullptr goes back to std::time.
void CProfileBuypass::SetClock(Clock clock)
{
    g_bpClock.store(clock);
}

// ---- Card status ------------------------------------------------------------------------------

CK_RV CProfileBuypass::ReadStatusInfo()
{
    // Everything is reset first, so no early return below leaves values of an earlier read behind.
    statusRead = false;
    cardType = 0;
    unlockBits = 0;
    requestStatus = 0;
    std::memset(freshness, 0, sizeof freshness);
    uint8_t reference = 0;
    // A card without this status is not an error. The method returns CKR_OK and callers look at
    // statusRead instead: without it LoadDataObjects stops after entry 1 and CheckUpdateCounter
    // compares files.
    if (versionMajor < 5 || GetPinReference(CARD_PIN_USER1, &reference) != CKR_OK ||
        m_card->typeCode != CARD_TYPE_BUYPASS)
        return CKR_OK;
    if (!m_card->ReadCardStatus(&cardType, &unlockBits, &requestStatus, freshness))
        return CKR_OK;
    TraceWrite("ProfileBuypass - Type 0x%.2X, unlock 0x%.2X, request 0x%.2X", cardType, unlockBits,
               requestStatus);
    // The two-byte numbers are stored low byte first, so 2C 01 is traced as 300.
    TraceWrite("ProfileBuypass - Cache freshness %u:%u:%u", freshness[2] | freshness[3] << 8,
               freshness[4] | freshness[5] << 8, freshness[1]);
    statusRead = true;
    return CKR_OK;
}

// Tells whether the card has changed since it was cached. With a card status the card's own
// counter is checked against the cache; without one, the last bytes of each cached certificate are
// compared with the card.
bool CProfileBuypass::CheckUpdateCounter()
{
    bool changed = false;
    if (statusRead)
    {
        const uint32_t counter = static_cast<uint32_t>(freshness[4] | freshness[5] << 8);
        changed = cache != nullptr && cache->CheckUpdateCounter(cacheId.data, cacheId.length, counter);
    }
    else
    {
        // At a cache validity of 1440 or less the answer is "unchanged", without any read from the
        // card.
        if (ProfileGlobalSettings().cacheValidity.load() <= kBpDayMinutes)
            return false;
        std::unique_ptr<uint8_t[]> cached(new (std::nothrow) uint8_t[kBpCertificateRoom]);
        std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[kBpTailLength]);
        if (!cached || !tail)
            return false;
        for (uint64_t counter = 0;;)
        {
            uint64_t type = 0, flags = 0;
            CardPath path;
            ProfileBytes id, label;
            if (LoadCertificates(&type, &path, &id, &label, &flags, &counter) != CKR_OK)
                break;
            // Set up again for each certificate, because the span's length carries the room in and
            // the length of the cached copy out.
            CardSpan copy{kBpCertificateRoom, cached.get()};
            // Without a cached copy longer than the tail there is nothing to compare.
            // LoadCertificates has already moved the counter, so the loop goes on with the next
            // certificate.
            if (!ReadCachedFile(&path, &copy, true) || copy.length <= kBpTailLength)
                continue;
            CardPath end = path;
            // Moves the start to the last four bytes: for a cached copy of 1200 bytes the read
            // begins 1196 bytes further on.
            end.reference = path.reference + copy.length - kBpTailLength;
            CardSpan read{kBpTailLength, tail.get()};
            PinRecord noPin;
            // A failed or short read counts as a change, just like different bytes. One such
            // certificate is enough to drop the card from the cache and end the search.
            if (m_card->ReadFile(&end, &read, &noPin, 0) != CKR_OK || read.length != kBpTailLength ||
                std::memcmp(tail.get(), cached.get() + copy.length - kBpTailLength, kBpTailLength) != 0)
            {
                if (cache != nullptr)
                    cache->RemoveCard(cacheId.data, cacheId.length, false);
                changed = true;
                break;
            }
        }
    }
    // The pockets known so far belong to the old contents, so they are read again before the
    // caller goes on.
    if (changed)
        ReadPocketInfo(false);
    return changed;
}

void CProfileBuypass::MarkCardUpdated(PinRecord* pin, bool flag)
{
    // Records a new change date for the PIN. A call with the flag set or without a PIN leaves the
    // dates alone.
    if (!flag && pin != nullptr)
        SetLastPinUpdate(pin->pinType);
}

// ---- Request entries -------------------------------------------------------------------------------

CK_RV CProfileBuypass::ReadRequestInfo(uint8_t* buffer, uint64_t* length)
{
    if (m_card->typeCode != CARD_TYPE_BUYPASS)
    {
        TraceWrite("ProfileBuypass - Bad card");
        return CKR_FUNCTION_FAILED;
    }
    // The buffer must take the entries of all pockets at once; a smaller one is refused before it
    // is touched.
    if (buffer == nullptr || length == nullptr || *length < BUYPASS_REQUESTS_LENGTH)
    {
        TraceWrite("ProfileBuypass - Buffer too small");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    *length = BUYPASS_REQUESTS_LENGTH;
    std::memset(buffer, 0, BUYPASS_REQUESTS_LENGTH);
    for (uint8_t i = 0; i < BUYPASS_POCKETS; ++i)
    {
        uint8_t* entry = buffer + BUYPASS_REQUEST_LENGTH * i;
        // One bit per pocket: a requestStatus of 05 asks the card about pockets 0 and 2, and the
        // others get FF followed by zeros.
        if ((requestStatus & (1u << i)) == 0)
        {
            entry[0] = kBpNoRequest;
            continue;
        }
        CardSpan answer{BUYPASS_REQUEST_LENGTH, entry};
        if (m_card->GetRequestResponse(i, &answer) != CKR_OK)
        {
            // The failed command may have left bytes in the entry, so it is cleared again before
            // it is marked as having no request. One bad pocket does not fail the whole read.
            std::memset(entry, 0, BUYPASS_REQUEST_LENGTH);
            entry[0] = kBpNoRequest;
        }
    }
    return CKR_OK;
}

CK_RV CProfileBuypass::SetRequestInfo(PinRecord* pin, const ProfileBytes* value)
{
    if (value == nullptr || value->data == nullptr || value->length != BUYPASS_REQUESTS_LENGTH)
    {
        TraceWrite("ProfileBuypass - Bad request info data");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The PIN is verified before any entry is looked at. A null pin takes the same error exit, so
    // it can be dereferenced further down.
    CK_RV rv = pin != nullptr ? VerifyPin(pin, true) : CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileBuypass - Failed to verify pin");
        return rv;
    }
    // The status comes first because ReadRequestInfo goes by the requestStatus bits it sets. The
    // entries reloaded next are what the new ones are compared with.
    ReadStatusInfo();
    uint64_t length = sizeof m_requestValue;
    if (ReadRequestInfo(m_requestValue, &length) != CKR_OK)
        TraceWrite("ProfileBuypass - Failed to reload request data");

    uint8_t role = 0;
    for (const BuypassPinPair& pair : pinPairs)
        if (pair.role != 0 && pair.pinType == pin->pinType)
            role = pair.role;
    // A role of 0 keeps the loop from running, so a PIN type without a pair cannot match pockets
    // whose access role is 0.
    for (uint8_t i = 0; i < BUYPASS_POCKETS && role != 0; ++i)
    {
        if (pockets[i].AccessRole() != role)
            continue;
        const uint8_t* entry = value->data + BUYPASS_REQUEST_LENGTH * i;
        if (entry[0] >= kBpFirstReservedCode && entry[0] <= kBpLastReservedCode)
        {
            TraceWrite("ProfileBuypass - Bad request info pocket");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        const uint8_t* stored = m_requestValue + BUYPASS_REQUEST_LENGTH * i;
        if (std::memcmp(entry + 1, stored + 1, BUYPASS_REQUEST_LENGTH - 1) == 0)
            continue;
        const CardSpan data{BUYPASS_REQUEST_LENGTH, const_cast<uint8_t*>(entry)};
        // Entries are sent one pocket at a time, so an error return from this loop leaves the
        // entries already sent in place.
        rv = m_card->SetRequestStatus(i, &data);
        if (rv != CKR_OK)
        {
            TraceWrite("ProfileBuypass - Failed to set request info");
            return rv;
        }
        // Keeps the bits in step with what was just sent, as ReadRequestInfo asks only for pockets
        // whose bit is set. For pocket 2 the mask is 04: code FF clears it and other codes set it.
        if (entry[0] == kBpNoRequest)
            requestStatus = static_cast<uint8_t>(requestStatus & ~(1u << i));
        else
            requestStatus = static_cast<uint8_t>(requestStatus | (1u << i));
    }
    TraceWrite("ProfileBuypass - Request info updated");
    std::memcpy(m_requestValue, value->data, BUYPASS_REQUESTS_LENGTH);
    return CKR_OK;
}

CK_RV CProfileBuypass::SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                                PinRecord* pin)
{
    // Class 0 is CKO_DATA. The objects that can be written are known by three-byte tag ids, so a
    // path of another length is turned down at once.
    if (objectClass != 0 || path == nullptr || path->length != 3)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (IsTagId(path, 0xFFFF04))
        return SetRequestInfo(pin, value);
    if (IsTagId(path, 0xFFFF02))
    {
        // A length of 0 means the date is absent, and EncodePublicData leaves it out. The value
        // and the PIN passed in play no part here.
        for (BuypassPublicRef& date : publicRefs.dates)
            date.length = 0;
        return WritePublicData();
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfileBuypass::ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode)
{
    // Two objects have no file behind them and are answered from memory. A call without an output
    // buffer goes to the base class even for their ids.
    const bool pseudo = path != nullptr && output != nullptr && output->data != nullptr;
    if (pseudo && IsTagId(path, 0xFFFF02))
    {
        // The length is the room on entry and the number of bytes written on return. If the room
        // is too small, nothing is copied.
        if (output->length < BUYPASS_FRESHNESS_LENGTH)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(output->data, freshness, BUYPASS_FRESHNESS_LENGTH);
        output->length = BUYPASS_FRESHNESS_LENGTH;
        return CKR_OK;
    }
    if (pseudo && IsTagId(path, 0xFFFF05))
    {
        ProfileBytes text;
        // The path's reference carries the PIN type, as LoadDataObjects set it. The result needs
        // no check, because the text is filled in even for a PIN without a date.
        GetLastPinUpdate(static_cast<uint8_t>(path->reference), &text);
        if (output->length < text.length)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(output->data, text.data, text.length);
        output->length = text.length;
        return CKR_OK;
    }
    return CProfile::ReadObjectData(path, output, pin, mode);
}

// ---- Public data record -----------------------------------------------------------------------------

bool CProfileBuypass::DecodePublicData(const uint8_t* data, uint64_t length, BuypassPublicRefs* refs)
{
    *refs = BuypassPublicRefs();
    const uint8_t* contents = nullptr;
    uint64_t contentsLength = 0;
    uint64_t header = 0;
    // Contents are located only, not copied: the refs hold offsets and lengths. False means the
    // record is unreadable or its first element is not the product, and the refs are then empty.
    if (data == nullptr || DerGetValue(data, length, &contents, &contentsLength, &header) < 0)
        return false;
    // The optional elements in their order: the three dates, the octets.
    BuypassPublicRef* const slots[] = {&refs->dates[0], &refs->dates[1], &refs->dates[2], &refs->octets};
    const uint8_t tags[] = {kBpDateTags[0], kBpDateTags[1], kBpDateTags[2], kBpOctetsTag};
    CCardTlvReader reader(contents, contentsLength);
    uint64_t next = 0;
    for (int element = 0; element < 5 && reader.Remaining() != 0; ++element)
    {
        CardTlvElement found;
        if (!reader.Next(&found))
        {
            *refs = BuypassPublicRefs();
            return false;
        }
        // Offsets count from the start of the record, head included, so they hold for a copy of
        // the record too and EncodePublicData can add them to its source.
        const BuypassPublicRef at{static_cast<uint64_t>(found.value - data), found.length};
        if (element == 0)
        {
            if (found.tag != kBpProductTag)
            {
                *refs = BuypassPublicRefs();
                return false;
            }
            refs->product = at;
            continue;
        }
        // Slots are passed over until the tag fits, so absent elements are allowed. With tags 13
        // 81 04, the 81 fills the second date and the 04 the octets, while the other two dates
        // stay empty.
        while (next < 4 && tags[next] != found.tag)
            ++next;
        // An unknown, repeated or misplaced tag ends the reading without an error, and what was
        // found before it is kept.
        if (next == 4)
            break;
        *slots[next++] = at;
    }
    return true;
}

bool CProfileBuypass::EncodePublicData(const uint8_t* source, const BuypassPublicRefs& refs, uint8_t* out,
                                       uint64_t* length, uint8_t work[BUYPASS_PUBLIC_ROOM])
{
    // Room for the SEQUENCE head in front of the elements.
    constexpr uint64_t kHead = 2;
    uint64_t used = kHead;
    const auto add = [&](uint8_t tag, const uint8_t* bytes, uint64_t count)
    {
        // The variable carries the space left in and the encoded length out, which then moves the
        // write position on.
        uint64_t room = BUYPASS_PUBLIC_ROOM - used;
        if (DerEncodeValue(tag, bytes, count, work + used, &room) < 0)
            return false;
        used += room;
        return true;
    };
    // The product comes from the constant, not from the source record. It has to be first, since
    // DecodePublicData rejects a record that starts with another element.
    if (!add(kBpProductTag, reinterpret_cast<const uint8_t*>(kBpProductName), sizeof kBpProductName - 1))
        return false;
    for (int i = 0; i < 3; ++i)
        if (refs.dates[i].length != 0 &&
            !add(kBpDateTags[i], source + refs.dates[i].offset, refs.dates[i].length))
            return false;
    if (refs.octets.length != 0 && !add(kBpOctetsTag, source + refs.octets.offset, refs.octets.length))
        return false;
    // The elements are below 0x80 bytes, so the head is 30 nn.
    work[0] = 0x30;
    // Counts the elements without the head: a product of 7 bytes and three dates of 17 make used
    // 60, so this byte is 3A.
    work[1] = static_cast<uint8_t>(used - kHead);
    std::memcpy(out, work, used);
    *length = used;
    return true;
}

CK_RV CProfileBuypass::ReadPublicData()
{
    // The dates matter only with a PIN expiry. A card that lacks the record or answers with an
    // error is not a failure either, so each exit returns CKR_OK.
    if (GetPinExpire() == 0)
        return CKR_OK;
    CardPath path;
    path.SetPath(kBpPublicDataPath, sizeof kBpPublicDataPath);
    if (m_card->SelectFile(&path, nullptr, nullptr) != CKR_OK)
        return CKR_OK;
    uint8_t answer[258] = {};
    uint64_t got = 256;
    uint16_t sw = 0;
    if (m_card->SendCommand(kBuypassOwnClass, 0xB0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, 500) != CKR_OK)
        return CKR_OK;
    // Status 61 xx says that the answer is waiting and has to be fetched: 61 64 asks for 100
    // bytes. If the fetch fails, sw is cleared so that the check below rejects the answer.
    if ((sw >> 8) == 0x61)
    {
        // Le as announced (00: 256).
        got = (sw & 0xFF) != 0 ? (sw & 0xFF) : 256;
        if (m_card->SendCommand(kBuypassIsoClass, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, 500) !=
            CKR_OK)
            sw = 0;
    }
    if (sw != 0x9000 || got > BUYPASS_PUBLIC_SIZE)
        return CKR_OK;
    std::memset(publicData, 0, sizeof publicData);
    std::memcpy(publicData, answer, got);
    // The whole zero-padded buffer is decoded. If that fails, bytes and refs are cleared together,
    // because an offset is valid only for the bytes it came from.
    if (!DecodePublicData(publicData, sizeof publicData, &publicRefs))
    {
        std::memset(publicData, 0, sizeof publicData);
        publicRefs = BuypassPublicRefs();
        return CKR_OK;
    }
    for (const uint8_t type : kBpDatedTypes)
        TraceLastPinUpdate(type);
    return CKR_OK;
}

CK_RV CProfileBuypass::WritePublicData()
{
    // Source and target are the same record here. That works because WritePublicFrom encodes into
    // a buffer of its own before it overwrites publicData.
    return WritePublicFrom(publicData, publicRefs);
}

CK_RV CProfileBuypass::WritePublicFrom(const uint8_t* source, const BuypassPublicRefs& refs)
{
    uint8_t work[BUYPASS_PUBLIC_ROOM] = {};
    uint8_t encoded[BUYPASS_PUBLIC_SIZE] = {};
    uint64_t length = 0;
    BuypassPublicRefs decoded;
    // The encoding is decoded again to get the new offsets, since leaving out or adding an element
    // shifts those behind it. Until both succeed, the record in memory stays as it was.
    if (!EncodePublicData(source, refs, encoded, &length, work) ||
        !DecodePublicData(encoded, length, &decoded))
    {
        TraceWrite("ProfileBuypass - Public data does not fit");
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(publicData, encoded, sizeof publicData);
    publicRefs = decoded;
    CardPath path;
    path.SetPath(kBpPublicDataPath, sizeof kBpPublicDataPath);
    // The full fixed size is written, zeros included, so a record that became shorter leaves no
    // old bytes at its end.
    const CardSpan data{sizeof publicData, publicData};
    PinRecord noPin;
    return WriteObjectData(&path, &data, &noPin);
}

// ---- PIN change dates ----------------------------------------------------------------------------------

bool CProfileBuypass::GetLastPinUpdate(uint8_t pinType, ProfileBytes* text) const
{
    const int index = DateIndex(pinType);
    if (index >= 0 && publicRefs.dates[index].length == BUYPASS_DATE_LENGTH)
    {
        // The text points into publicData without a NUL and is good only until the record is next
        // read or written.
        text->data = publicData + publicRefs.dates[index].offset;
        text->length = BUYPASS_DATE_LENGTH;
        return true;
    }
    text->data = reinterpret_cast<const uint8_t*>(kBpNoDate);
    text->length = BUYPASS_DATE_LENGTH;
    return true;
}

void CProfileBuypass::SetLastPinUpdate(uint8_t pinType)
{
    const int index = DateIndex(pinType);
    // Without a PIN expiry, or for a PIN type that has no slot, no date is kept and the card is
    // not written.
    if (GetPinExpire() == 0 || index < 0)
        return;
    char now[BUYPASS_DATE_LENGTH + 1] = {};
    if (!HelperFormatUtcTimeStamp(BpNow(), now, sizeof now))
        return;
    // The new date goes behind the record's 100 bytes; the encoding then
    // packs the elements.
    uint8_t source[BUYPASS_PUBLIC_SIZE + BUYPASS_DATE_LENGTH] = {};
    std::memcpy(source, publicData, sizeof publicData);
    std::memcpy(source + BUYPASS_PUBLIC_SIZE, now, BUYPASS_DATE_LENGTH);
    // Works on a copy of the refs: the other elements keep pointing into the old record, and only
    // this PIN's date points at the bytes appended behind it.
    BuypassPublicRefs refs = publicRefs;
    refs.dates[index] = {BUYPASS_PUBLIC_SIZE, BUYPASS_DATE_LENGTH};
    if (WritePublicFrom(source, refs) != CKR_OK)
        TraceWrite("ProfileBuypass - Failed to write public data");
}

void CProfileBuypass::TraceLastPinUpdate(uint8_t pinType)
{
    const char* name = GetPinRoleName(GetPinRole(pinType));
    if (name == nullptr)
        return;
    ProfileBytes text;
    GetLastPinUpdate(pinType, &text);
    // The length is given to the format because the text has no NUL of its own.
    TraceWrite("ProfileBuypass - Last update %s %.*s", name, static_cast<int>(text.length), text.data);
}

// A PIN counts as expired when its change date lies before now minus the allowed days. Without an
// expiry setting, or for a PIN type without a slot, the answer is false.
bool CProfileBuypass::IsPinExpired(uint8_t pinType)
{
    const uint64_t days = GetPinExpire();
    const int index = DateIndex(pinType);
    if (days == 0 || index < 0)
        return false;
    // A missing date counts as expired, so clearing the dates through SetValue makes the dated
    // PINs expired while an expiry is set.
    if (publicRefs.dates[index].length != BUYPASS_DATE_LENGTH)
        return true;
    char threshold[BUYPASS_DATE_LENGTH + 1] = {};
    // The days are turned into seconds: 90 days take 7776000 off the current time.
    const time_t limit = BpNow() - static_cast<time_t>(days) * 86400;
    if (!HelperFormatUtcTimeStamp(limit, threshold, sizeof threshold))
        return false;
    // Both stamps have the same fixed layout with the largest unit first, so comparing bytes
    // compares times. A date equal to the threshold has not expired yet.
    return std::memcmp(publicData + publicRefs.dates[index].offset, threshold, BUYPASS_DATE_LENGTH) < 0;
}
