// The update marks of the PKCS#15 profile: the card update object (a DODF
// data object with the times of the last content change and the last PIN
// change), the TokenInfo last-update file and the card driver's own update
// counter.  Only the profile with index 0 keeps them.
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/TimeText.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/ProfileSettings.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace
{

// Null selects the system time in Now. Being atomic, it can be replaced while other threads read
// the time.
std::atomic<CProfilePKCS15::Clock> g_clock{nullptr};

// Two INTEGERs of six bytes each, as PutTime writes them: the last content change, then the last
// PIN change.
constexpr uint64_t kUpdateObjectSize = 12;

// The INTEGER at data (tag 02, 1 to 4 content bytes) as a big-endian value;
// its size, 0 when there is none.
uint64_t ReadInteger(const uint8_t* data, uint64_t available, int64_t* value)
{
    // 02 02 01 00 gives the value 256 and the size 4. The length is checked against the available
    // bytes before any content is read, and the value is left alone when 0 is returned.
    if (available < 3 || data[0] != 0x02 || data[1] < 1 || data[1] > 4 ||
        static_cast<uint64_t>(data[1]) + 2 > available)
        return 0;
    uint64_t number = 0;
    for (uint8_t i = 0; i < data[1]; ++i)
        number = number << 8 | data[2 + i];
    *value = static_cast<int64_t>(number);
    return static_cast<uint64_t>(data[1]) + 2;
}

// Writes exactly six bytes at the given place and keeps the low 32 bits of the time. The fixed
// width holds the object at 12 bytes whatever the values, so that it can be overwritten in place.
void PutTime(uint8_t* at, int64_t time)
{
    const uint32_t value = static_cast<uint32_t>(time);
    at[0] = 0x02;
    at[1] = 0x04;
    at[2] = static_cast<uint8_t>(value >> 24);
    at[3] = static_cast<uint8_t>(value >> 16);
    at[4] = static_cast<uint8_t>(value >> 8);
    at[5] = static_cast<uint8_t>(value);
}

} // namespace

void CProfilePKCS15::SetClock(Clock clock)
{
    g_clock.store(clock);
}

time_t CProfilePKCS15::Now()
{
    // Loaded once into a local, so the pointer tested is also the one called even if SetClock runs
    // in between.
    const Clock clock = g_clock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

bool CProfilePKCS15::IsFirstProfile()
{
    if (profileIndex == 0)
        return true;
    TraceWrite("PKCS15 - Only update counter for first profile (%u)", static_cast<unsigned>(profileIndex));
    return false;
}

bool CProfilePKCS15::IsUpdateObject(const ProfileBytes& application, const ProfileBytes& label)
{
    static const char kLabel[] = "UpdateCount";
    char product[256] = {};
    GetProductName(product, sizeof product);
    const uint64_t productLength = std::strlen(product);
    // Both names are compared without a terminator. With an empty product name the application
    // must be empty too, and its data pointer is not read.
    return application.length == productLength && label.length == sizeof kLabel - 1 &&
           (productLength == 0 || std::memcmp(application.data, product, productLength) == 0) &&
           std::memcmp(label.data, kLabel, label.length) == 0;
}

bool CProfilePKCS15::FindUpdateObject(uint64_t* index, Pkcs15DataObject* object)
{
    // The data object directory has to be loaded before its records can be scanned.
    LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_DATA_OBJECTS), nullptr);
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        const Pkcs15Record& record = Record(PKCS15_KIND_DATA_OBJECTS, i);
        if (record.entry < 0)
            break;
        if (record.type != kPkcs15DataOpaque || !DecodeData(i, object))
            continue;
        // The update object has no application OID and keeps its value in a file of its own,
        // because the callers need a path to read or overwrite.
        if (object->applicationOid.length != 0 || object->value.kind != kPkcs15ValueIndirect)
            continue;
        if (IsUpdateObject(ProfileBytes{object->applicationName.length, object->applicationName.data},
                           ProfileBytes{object->common.label.length, object->common.label.data}))
        {
            *index = i;
            return true;
        }
    }
    return false;
}

// Returns the content change time or, with updateTime false, the PIN change time. 0 means another
// profile and -1 that no source has a time. For the content time the update object outranks the
// last-update file, which outranks the card's counter.
int64_t CProfilePKCS15::ReadUpdateObject(bool updateTime)
{
    if (!IsFirstProfile())
        return 0;
    int64_t result = -1;
    if (card->IsUpdateCounterEnabled(nullptr))
        result = card->GetUpdateCounter(true);
    if (updateTime)
    {
        if (ReadLastUpdate())
            result = m_lastUpdateTime;
    }
    else if (m_pinChangeTime != -1)
        return m_pinChangeTime;

    uint64_t index = 0;
    Pkcs15DataObject object;
    if (!FindUpdateObject(&index, &object))
        return result;
    CardPath path;
    const Pkcs15Path& from = object.value.reference.path;
    path.SetPath(from.efidOrPath.data, from.efidOrPath.length);
    if (from.index.present)
        path.reference = from.index.value;
    // Two bytes are a bare file identifier, which has no meaning without the application it
    // belongs to.
    if (path.length == 2)
        SelectApplication(&path);
    uint8_t bytes[kUpdateObjectSize] = {};
    CardSpan span{sizeof bytes, bytes};
    PinRecord noPin;
    if (card->ReadFile(&path, &span, &noPin, 0) != CKR_OK)
        return result;
    const uint64_t length = std::min<uint64_t>(span.length, sizeof bytes);
    // Only a full 12-byte value must have both headers at offsets 0 and 6. Shorter content goes
    // straight to ReadInteger, which accepts integers of one to four bytes.
    if (length == kUpdateObjectSize &&
        !(bytes[0] == 0x02 && bytes[1] == 0x04 && bytes[6] == 0x02 && bytes[7] == 0x04))
    {
        TraceWrite("PKCS15 - Bad update counter");
        m_records[PKCS15_KIND_DATA_OBJECTS][index].type = PKCS15_DATA_REMOVE;
        TraceWrite("PKCS15 - Data object '%.*s' will be removed at next update",
                   static_cast<int>(object.common.label.length),
                   reinterpret_cast<const char*>(object.common.label.data));
        return result;
    }
    int64_t update = 0;
    int64_t pinChange = 0;
    const uint64_t first = ReadInteger(bytes, length, &update);
    if (first == 0)
        return result;
    // The second integer may be missing. When present it is remembered even if the caller asked
    // for the content time, and CheckUpdateCounterWith depends on this.
    if (ReadInteger(bytes + first, length - first, &pinChange) != 0)
        m_pinChangeTime = pinChange;
    return updateTime ? update : (m_pinChangeTime != -1 ? m_pinChangeTime : result);
}

// The flag tells a content change (true) from a PIN change (false). The card's own counter takes
// both. A readable last-update file takes content changes, as it has no place for a PIN time.
// Otherwise the update object is rewritten or created.
uint32_t CProfilePKCS15::IncrementUpdateCounter(PinRecord* pin, bool flag)
{
    if (!IsFirstProfile())
        return 0;
    if (card->IsUpdateCounterEnabled(nullptr))
        return card->IncrementUpdateCounter(pin, flag);
    if (flag && ReadLastUpdate())
        return static_cast<uint32_t>(WriteLastUpdate(pin));
    // A null PIN may go on; any other than user PIN 1 leaves the object alone.
    if (pin != nullptr && pin->pinType != CARD_PIN_USER1)
        return 0;

    const int64_t now = static_cast<int64_t>(Now());
    int64_t update = now;
    int64_t pinChange = now;
    // One of the two times becomes now and the other keeps its stored value. A content change at
    // 2000 with a PIN change stored as 1500 writes 2000 and 1500; a missing stored time is
    // replaced by now.
    if (!flag)
    {
        const int64_t stored = ReadUpdateObject(true);
        update = stored == 0 || stored == -1 ? now : stored;
    }
    else
    {
        const int64_t stored = ReadUpdateObject(false);
        pinChange = stored == 0 || stored == -1 ? now : stored;
    }
    // From here on ReadUpdateObject(false) answers with this value.
    m_pinChangeTime = pinChange;

    uint8_t value[kUpdateObjectSize];
    PutTime(value, update);
    PutTime(value + 6, pinChange);
    uint64_t index = 0;
    Pkcs15DataObject object;
    if (FindUpdateObject(&index, &object))
    {
        CardPath path;
        const Pkcs15Path& from = object.value.reference.path;
        path.SetPath(from.efidOrPath.data, from.efidOrPath.length);
        if (from.index.present)
            path.reference = from.index.value;
        // A path without a length is taken to have the expected 12 bytes. Any other size cannot
        // hold the value in place, so the object is destroyed and created anew below.
        const uint64_t size = from.length.present ? from.length.value : kUpdateObjectSize;
        if (size == kUpdateObjectSize)
        {
            CardSpan data{sizeof value, value};
            if (WriteObjectData(&path, &data, pin) == CKR_OK)
                TraceWrite("PKCS15 - Card update object modified (%d:%d)", static_cast<int>(update),
                           static_cast<int>(pinChange));
            else
                TraceWrite("PKCS15 - Failed to modify card update object");
            return static_cast<uint32_t>(now);
        }
        TraceWrite("PKCS15 - Remove bad update counter (%d bytes)", static_cast<int>(size));
        // Stopping here keeps a second update object from being created beside the old one.
        if (DestroyDataObject(&path, pin) != CKR_OK)
            return static_cast<uint32_t>(now);
    }
    CardPath source;
    // If the card already offers another source for the mark, no object is added.
    if (GetUpdateSource(&source))
    {
        TraceWrite("PKCS15 - Not using card update object");
        return static_cast<uint32_t>(now);
    }
    static const char kLabel[] = "UpdateCount";
    char product[256] = {};
    GetProductName(product, sizeof product);
    const ProfileBytes label{sizeof kLabel - 1, reinterpret_cast<const uint8_t*>(kLabel)};
    const ProfileBytes application{std::strlen(product), reinterpret_cast<const uint8_t*>(product)};
    const ProfileBytes content{sizeof value, value};
    CardPath path;
    // The label and application name must be the ones IsUpdateObject compares, or the new object
    // would not be found on the next read.
    if (CreateDataObject(PKCS15_OBJECT_DATA, &label, &application, nullptr, &content, 0x20000, pin, &path) ==
        CKR_OK)
        TraceWrite("PKCS15 - Card update object created");
    else
        TraceWrite("PKCS15 - Failed to create card update object");
    return static_cast<uint32_t>(now);
}

bool CProfilePKCS15::CheckUpdateCounter()
{
    return CheckUpdateCounterWith(nullptr);
}

bool CProfilePKCS15::CheckUpdateCounterWith(PinRecord* pin)
{
    if (!IsFirstProfile())
        return false;
    const int64_t time = ReadUpdateObject(true);
    const bool userPin = pin != nullptr && pin->pinType == CARD_PIN_USER1;
    bool changed = false;
    // ReadUpdateObject has run by now and may have filled m_pinChangeTime, so -1 here means that
    // the card has no PIN change time, which matters only when PINs expire.
    if (time == 0 || time == -1 || (GetPinExpire() != 0 && userPin && m_pinChangeTime == -1))
    {
        // Creation needs the setting, a user PIN 1 passed in, a reader without PIN pad and the
        // data object directory. CheckUpdateCounter passes no PIN, so it never creates the object.
        if (ProfileGlobalSettings().createUpdateCounter.load() && userPin && !ReaderHasPinPad() &&
            HasDirectoryFile(PKCS15_KIND_DATA_OBJECTS, CARD_PIN_USER1))
        {
            IncrementUpdateCounter(pin, true);
            changed = true;
        }
        // Without a usable time there is nothing to compare the cached card data with, so it is
        // dropped.
        if (cache != nullptr && cacheId.length != 0)
            cache->RemoveCard(cacheId.data, cacheId.length, true);
    }
    else if (cache != nullptr && cacheId.length != 0)
        changed = cache->CheckUpdateCounter(cacheId.data, cacheId.length, static_cast<uint32_t>(time));
    // Forgetting the PIN change time makes the next query read it from the card.
    if (changed)
        m_pinChangeTime = -1;
    return changed;
}

bool CProfilePKCS15::ReadLastUpdate()
{
    if (!m_hasLastUpdateFile)
        return false;
    uint8_t bytes[256] = {};
    CardSpan span{sizeof bytes, bytes};
    PinRecord noPin;
    CardPath path = m_lastUpdateFile;
    if (card->ReadFile(&path, &span, &noPin, 0) != CKR_OK)
    {
        // After a failed read the file is forgotten, so later calls return at once and
        // IncrementUpdateCounter turns to the update object.
        m_hasLastUpdateFile = false;
        m_lastUpdateFile = CardPath();
        return false;
    }
    uint64_t length = std::min<uint64_t>(span.length, sizeof bytes);
    // Removes zero padding at the end of the file but keeps at least 14 bytes, the length of a
    // time without its suffix.
    while (length > 14 && bytes[length - 1] == 0x00)
        --length;
    const uint8_t* text = bytes;
    // The time may be wrapped as an ASN.1 GeneralizedTime: 18 0F and 15 characters make 17 bytes,
    // and 15 + 2 matches. Otherwise the bytes are taken as plain text.
    if (length > 15 && bytes[0] == 0x18 && static_cast<uint64_t>(bytes[1]) + 2 == length)
    {
        text = bytes + 2;
        length -= 2;
    }
    if (length <= 13)
        return false;
    TraceWrite("PKCS15 - Last update '%.*s'", static_cast<int>(length), reinterpret_cast<const char*>(text));
    // One byte more than the file buffer, so the text stays terminated even at 256 bytes.
    char copy[257] = {};
    std::memcpy(copy, text, length);
    const time_t parsed = HelperParseTime14(copy, length);
    // Zero means the text is not a time; the previous m_lastUpdateTime then remains.
    if (parsed == 0)
        return false;
    m_lastUpdateTime = static_cast<int64_t>(parsed);
    return true;
}

// Returns the time known afterwards. When the file is absent or a step fails, that is the earlier
// m_lastUpdateTime.
int64_t CProfilePKCS15::WriteLastUpdate(PinRecord* pin)
{
    if (!m_hasLastUpdateFile)
        return m_lastUpdateTime;
    CardPath path = m_lastUpdateFile;
    if (card->SelectFile(&path, nullptr, nullptr) != CKR_OK)
        return m_lastUpdateTime;
    uint64_t size = m_lastUpdateFile.size;
    if (size == 0)
        size = path.size;
    // The upper limit is the size of the buffer below, from which size bytes are written.
    if (size < 16 || size > 256)
        return m_lastUpdateTime;
    uint8_t bytes[256] = {};
    if (size > 16)
    {
        char stamp[16] = {};
        if (!HelperUtcTimeStamp(stamp, sizeof stamp))
            return m_lastUpdateTime;
        bytes[0] = 0x18;
        bytes[1] = 15;
        std::memcpy(bytes + 2, stamp, 15);
    }
    CardSpan data{size, bytes};
    // Starts again from the stored path, as the selection above was given this copy to work on.
    path = m_lastUpdateFile;
    PinRecord noPin;
    if (card->WriteFile(&path, &data, pin != nullptr ? pin : &noPin) == CKR_OK)
    {
        TraceWrite("PKCS15 - New last update '%.*s'", 15, reinterpret_cast<const char*>(bytes + 2));
        // Reading the file back sets m_lastUpdateTime from what the card now holds.
        ReadLastUpdate();
    }
    return m_lastUpdateTime;
}

bool CProfilePKCS15::GetUpdateSource(CardPath* path)
{
    // With PIN expiry in use, neither the file nor the counter will do, because the PIN change
    // time is kept in the update object. False makes IncrementUpdateCounter create that object.
    if (GetPinExpire() != 0)
        return false;
    if (m_hasLastUpdateFile)
    {
        *path = m_lastUpdateFile;
        return true;
    }
    return card->IsUpdateCounterEnabled(path);
}

int64_t CProfilePKCS15::GetLastUpdateTime()
{
    return m_lastUpdateTime;
}
