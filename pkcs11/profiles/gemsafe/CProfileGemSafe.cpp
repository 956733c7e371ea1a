// The GemSAFE profile (see CProfileGemSafe.h): variant and selection, the
// card information, the object tables, PINs, and the enumerators of
// certificates, private keys and the serial-number data object.
#include "pkcs11/profiles/gemsafe/CProfileGemSafe.h"

#include "der/crypto/Sha1.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCardTlvReader.h"
#include "pkcs11/profiles/ProfileFeatures.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// The GPK card types (set by the Gemplus driver from GET INFO).
constexpr uint32_t kGemSafeGpk08 = 12;
constexpr uint32_t kGemSafeGpk09 = 13;

const uint8_t kGemSafeAidGpk[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x01, 0x63, 0x00, 0x01};
const uint8_t kGemSafeAidGpk09[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00,
                                    0x00, 0x01, 0x63, 0x00, 0x01, 0x04};
const uint8_t kGemSafeAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0A, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
const uint8_t kGemSafeMf[] = {0x3F, 0x00};
const uint8_t kGemSafeBase[] = {0x3F, 0x00, 0x16, 0x00};

constexpr uint16_t kGemSafePrivateTable = 0x0002;
constexpr uint16_t kGemSafeCardInfo = 0x0003;
constexpr uint16_t kGemSafePublicTable = 0x0004;
// Room for one file read; ReadGemSafeFile cuts the buffer to the length the read returns.
constexpr uint64_t kGemSafeFileRoom = 32000;
// Width of the label at the start of the card information file; the one-byte tags follow from
// offset 32.
constexpr uint64_t kGemSafeLabelBytes = 32;

// The key descriptors: the number of key slots (2048, 2048, 1024 x 6, 512
// x 2 bits, or 2048, 1024 x 4, 512); a table holds twice as many objects
// plus four.
constexpr size_t kGemSafeTenKeys = 10;
constexpr size_t kGemSafeSixKeys = 6;
constexpr uint8_t kGemSafeDescriptorPinFormat = 2;

// Bit 31 of an enumerator's counter: the private table.
constexpr uint64_t kGemSafePrivateBit = 0x80000000ull;
// The low 16 bits of the counter hold the table index at which the next call resumes.
constexpr uint64_t kGemSafeIndexMask = 0xFFFFull;
// The flags of an object shown with PIN 1.
constexpr uint64_t kGemSafeShownByPin1 = 0x01;

// Ties one mask bit to the GemSafeAttributes member that receives the value; the name serves the
// trace only.
struct GemSafeAttributeRow
{
    uint16_t bit;
    const char* name;
    ProfileBytes GemSafeAttributes::*field;
    // The value must be exactly one byte long, or the object is rejected.
    bool oneByte;
};

// The row order is part of the card format: values carry no tag, so GemSafeReadObject assigns them
// to the set mask bits in this sequence. Moving a row would shift values into the wrong members.
const GemSafeAttributeRow kGemSafeAttributeRows[] = {
    {GEMSAFE_APPLICATION, "APPLICATION", &GemSafeAttributes::application, false},
    {GEMSAFE_ID, "ID", &GemSafeAttributes::id, false},
    {GEMSAFE_ISSUER, "ISSUER", &GemSafeAttributes::issuer, false},
    {GEMSAFE_LABEL, "LABEL", &GemSafeAttributes::label, false},
    {GEMSAFE_TOKEN_SERIAL, "TOKEN_SERIAL_NUMBER", &GemSafeAttributes::tokenSerial, false},
    {GEMSAFE_SUBJECT, "SUBJECT", &GemSafeAttributes::subject, false},
    {GEMSAFE_VALUE, "VALUE", &GemSafeAttributes::value, false},
    {GEMSAFE_PARAM, "PARAM", &GemSafeAttributes::param, true},
    {GEMSAFE_KEY_NUMBER, "KEY_NUMBER", &GemSafeAttributes::keyNumber, true},
    {GEMSAFE_KEYSET, "KEYSET", &GemSafeAttributes::keySet, true},
};

// Tells whether any of the low twelve mask bits is set. Entries without one are read past but not
// kept, so they take no object number in the data section.
bool GemSafeCounts(uint16_t mask)
{
    return (mask & 0x0FFF) != 0;
}

// Big-endian: the bytes 12 34 give 0x1234. The caller must have taken both bytes.
uint16_t GemSafeWord(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// One directory entry after its type byte; false when the table ends
// inside it.
bool GemSafeTakeEntry(CCardTlvReader& cursor, const uint8_t* data, GemSafeObject* entry)
{
    const uint8_t* bytes = nullptr;
    switch (entry->type)
    {
    // The key set byte is there only when the mask counts, so the entry is four bytes after its
    // type, or three without it. Reading the wrong number would misplace every following entry.
    case 0x01:
    case 0x03:
        if (!cursor.Take(2, &bytes))
            return false;
        entry->mask = GemSafeWord(bytes);
        if (GemSafeCounts(entry->mask))
        {
            if (!cursor.Take(1, &bytes))
                return false;
            entry->keySet = bytes[0];
        }
        if (!cursor.Take(1, &bytes))
            return false;
        entry->keyNumber = bytes[0];
        return true;
    case 0x05:
        if (!cursor.Take(3, &bytes))
            return false;
        entry->mask = GemSafeWord(bytes);
        entry->keySet = bytes[2];
        // A length byte of the data section's two-byte form where the key
        // number would be: the entry ends after the key set.
        if (cursor.Remaining() != 0 && (data[cursor.Offset()] & 0xF0) == 0x80)
            return true;
        // Reached when the next byte is not 0x80 to 0x8F, or when nothing remains; in the latter
        // case the entry is incomplete and the directory ends.
        if (!cursor.Take(1, &bytes))
            return false;
        entry->keyNumber = bytes[0];
        return true;
    case 0x06:
    case 0x20:
        if (!cursor.Take(3, &bytes))
            return false;
        entry->mask = GemSafeWord(bytes);
        entry->keySet = bytes[2];
        return true;
    // The mask is a single byte here and fills the low half of the word; no key set or key number
    // follows.
    case 0x7F:
        if (!cursor.Take(1, &bytes))
            return false;
        entry->mask = bytes[0];
        return true;
    default:
        // Unknown: up to the next end byte, which stays for the loop.
        while (cursor.Remaining() != 0 && data[cursor.Offset()] != 0x00 && data[cursor.Offset()] != 0xFE)
            cursor.Take(1);
        // The mask was not set for an unknown type. The caller's next pass reads the end byte as a
        // type and leaves the directory loop.
        return true;
    }
}

} // namespace

// Parses in two passes over one cursor: the directory gives the objects with their masks, then the
// data section appends each object's values. Truncated input is not reported; the objects and
// values gathered so far are returned. At most capacity objects are kept, and a record's object
// number is the index in the returned list.
std::vector<GemSafeObject> GemSafeParseTable(const uint8_t* data, uint64_t length, bool skipHeader,
                                             size_t capacity)
{
    std::vector<GemSafeObject> objects;
    CCardTlvReader cursor(data, length);
    if (skipHeader && !cursor.Take(2))
        return objects;
    // The directory.
    while (objects.size() < capacity)
    {
        const uint8_t* type = nullptr;
        // Take has already consumed the end byte when the loop stops on it, so the cursor then
        // stands on the first record of the data section.
        if (!cursor.Take(1, &type) || *type == 0x00 || *type == 0xFE)
            break;
        GemSafeObject entry;
        entry.type = *type;
        if (!GemSafeTakeEntry(cursor, data, &entry))
            break;
        if (GemSafeCounts(entry.mask))
            objects.push_back(std::move(entry));
    }
    // The data section: records of a length (one byte below 0x80, else two
    // bytes of 15 bits), an object number and the value, in object order.
    size_t current = 0;
    // Each pass either consumes a record or moves on to the next object, so the loop ends. With
    // records for objects 0, 0 and 2, object 0 gets two values, object 1 none and object 2 one. A
    // number below the current one matches no later object and ends the parse.
    while (current < objects.size())
    {
        // Works on a copy, so that a record belonging to a later object can be read again from its
        // length byte.
        CCardTlvReader record = cursor;
        const uint8_t* head = nullptr;
        if (!record.Take(1, &head))
            break;
        uint64_t valueLength = head[0];
        if (valueLength >= 0x80)
        {
            const uint8_t* low = nullptr;
            if (!record.Take(1, &low))
                break;
            // The bytes 81 05 give 0x0105, a value of 261 bytes; a first byte of 05 alone means
            // five.
            valueLength = (valueLength & 0x7F) << 8 | low[0];
        }
        const uint8_t* owner = nullptr;
        if (!record.Take(1, &owner))
            break;
        if (owner[0] != current)
        {
            ++current;
            continue;
        }
        const uint8_t* value = nullptr;
        if (!record.Take(valueLength, &value))
            break;
        // Lengths are stored again as two bytes in either case, a five-byte value as 00 05 and its
        // bytes, so that GemSafeReadObject needs to know one form only. The digest in
        // ComputeIdentifiers covers these length bytes too, so changing this form changes the ids.
        std::vector<uint8_t>& list = objects[current].values;
        list.push_back(static_cast<uint8_t>(valueLength >> 8));
        list.push_back(static_cast<uint8_t>(valueLength));
        list.insert(list.end(), value, value + valueLength);
        // The record is complete and stored; only now does the shared cursor move past it.
        cursor = record;
    }
    return objects;
}

// Splits the stored values among the attributes named by the mask. The results point into
// object.values and are valid only while that vector is unchanged. On false some members may
// already be set, so callers must not use them.
bool GemSafeReadObject(const GemSafeObject& object, GemSafeAttributes* out)
{
    *out = GemSafeAttributes();
    if (object.values.empty())
    {
        for (const GemSafeAttributeRow& row : kGemSafeAttributeRows)
            if ((object.mask & row.bit) != 0)
                TraceWrite("ProfileGemSafe - Data for %s not present", row.name);
        return false;
    }
    CCardTlvReader cursor(object.values.data(), object.values.size());
    for (const GemSafeAttributeRow& row : kGemSafeAttributeRows)
    {
        if ((object.mask & row.bit) == 0)
            continue;
        const uint8_t* head = nullptr;
        const uint8_t* value = nullptr;
        if (!cursor.Take(2, &head))
            return false;
        // A length of zero is accepted for the rows that are not one byte wide and gives a present
        // but empty attribute.
        const uint64_t valueLength = GemSafeWord(head);
        if (!cursor.Take(valueLength, &value) || (row.oneByte && valueLength != 1))
            return false;
        out->*row.field = ProfileBytes{valueLength, value};
    }
    return true;
}

// Reads a label of up to 32 bytes, ended early by a zero, and then one-byte tags. Absent or empty
// input returns the defaults with present unset. A file of 32 bytes or fewer yields a label and no
// tags.
GemSafeCardInfo GemSafeParseCardInfo(const uint8_t* data, uint64_t length)
{
    GemSafeCardInfo info;
    if (data == nullptr || length == 0)
        return info;
    info.present = true;
    const uint64_t labelLength = std::min<uint64_t>(length, kGemSafeLabelBytes);
    uint64_t used = 0;
    while (used < labelLength && data[used] != 0)
        ++used;
    std::memcpy(info.label, data, used);
    for (uint64_t at = kGemSafeLabelBytes; at < length; ++at)
    {
        const uint8_t tag = data[at];
        // The first tag from 1 to 3 fixes the PIN format and later ones do not replace it. For the
        // tags 03 01 the format stays 3, yet the 01 still sets mustChange below.
        if (info.pinFormat == 0 && tag >= 1 && tag <= 3)
            info.pinFormat = tag;
        switch (tag)
        {
        case 0x01:
        case 0x05:
            info.mustChange = true;
            break;
        case 0x04:
            info.key3Private = true;
            break;
        case 0x07:
            info.pinChangeAllowed = true;
            break;
        case 0x02:
        case 0x03:
        case 0x06:
            break;
        default:
            // Zero bytes arrive here as well. Once only zeros follow, no further tag can appear
            // and the scan stops; an unknown byte with something after it is passed over.
            if (std::all_of(data + at + 1, data + length, [](uint8_t b) { return b == 0; }))
                return info;
            break;
        }
    }
    return info;
}

// ---- Construction -------------------------------------------------------------------------

CProfileGemSafe::CProfileGemSafe(CCard* gemSafeCard, CCache* cardCache) : CProfile(gemSafeCard, cardCache)
{
    profileId = PROFILE_ID_GEMSAFE;
    versionMinor = 0;
    size_t keys = kGemSafeTenKeys;
    // The card type alone decides the variant, which in turn selects the AID, the selection order,
    // the table header and the PIN reference.
    if (gemSafeCard->typeCode == kGemSafeGpk08)
    {
        variant = 1;
        versionMajor = 1;
    }
    else if (gemSafeCard->typeCode == kGemSafeGpk09)
    {
        variant = 1;
        subVariant = 3;
        versionMajor = 3;
        keys = kGemSafeSixKeys;
    }
    else
    {
        variant = 2;
        versionMajor = 2;
    }
    // A starting value; LoadGemSafePublicObjects may replace it from the card information or by
    // card type.
    pinFormat = kGemSafeDescriptorPinFormat;
    // Ten key slots give room for 24 objects, six give 16.
    capacity = 2 * keys + 4;
}

// The paths returned by LoadCertificates point into these values, so they must not be used once
// the profile is destroyed.
CProfileGemSafe::~CProfileGemSafe()
{
    for (std::vector<GemSafeObject>* table : {&publicTable, &privateTable})
        for (GemSafeObject& object : *table)
            std::fill(object.values.begin(), object.values.end(), 0);
}

CProfile* CreateProfileGemSafe(CCard* card, CCache* cache)
{
    // The constructor reads the card's type code, so a null card has to be turned away first.
    if (card == nullptr)
        return nullptr;
    return new (std::nothrow) CProfileGemSafe(card, cache);
}

// Adapts the creation to the factory's signature. The record and the variant argument are ignored,
// since the constructor derives the variant from the card type.
CProfile* MakeProfileGemSafe(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    return CreateProfileGemSafe(card, cache);
}

// ---- Selection and files ------------------------------------------------------------------

CK_RV CProfileGemSafe::SelectGemSafeBase()
{
    const uint8_t* aid = kGemSafeAid;
    uint64_t aidLength = sizeof kGemSafeAid;
    CK_RV rv;
    if (variant == 1)
    {
        aid = subVariant == 3 ? kGemSafeAidGpk09 : kGemSafeAidGpk;
        aidLength = subVariant == 3 ? sizeof kGemSafeAidGpk09 : sizeof kGemSafeAidGpk;
        // Variant 1 selects the master file before the application; the other variant selects the
        // application first and then the directory 3F00 1600.
        CardPath mf;
        mf.SetPath(kGemSafeMf, sizeof kGemSafeMf);
        rv = card->SelectFile(&mf, nullptr, nullptr);
        if (rv == CKR_OK)
            rv = card->SelectAID(aid, aidLength, nullptr);
    }
    else
    {
        rv = card->SelectAID(aid, aidLength, nullptr);
        if (rv == CKR_OK)
        {
            CardPath base;
            base.SetPath(kGemSafeBase, sizeof kGemSafeBase);
            rv = card->SelectFile(&base, nullptr, nullptr);
        }
    }
    if (rv != CKR_OK)
        return rv;
    // Recorded only after every selection succeeded, so a failed attempt leaves the earlier
    // application id in place.
    return applicationId.Assign(aid, aidLength);
}

// The path is the two-byte file id alone, 0x0004 becoming 00 04, so callers select the GemSAFE
// base beforehand. A failed read returns an empty vector, which callers cannot tell from an empty
// file.
std::vector<uint8_t> CProfileGemSafe::ReadGemSafeFile(uint16_t fid)
{
    std::vector<uint8_t> content(kGemSafeFileRoom);
    const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    CardPath path;
    path.SetPath(id, sizeof id);
    CardSpan output{content.size(), content.data()};
    PinRecord noPin;
    if (ReadObjectData(&path, &output, &noPin, 0) != CKR_OK)
        return {};
    // The reported length is capped at the buffer size, so the resize never extends the content
    // beyond what was provided.
    content.resize(std::min<uint64_t>(output.length, content.size()));
    return content;
}

CK_RV CProfileGemSafe::LoadGemSafePublicObjects()
{
    // The work is done once and its result kept, a failure included: a selection that failed here
    // is not tried again by later calls.
    if (publicLoaded)
        return m_publicResult;
    publicLoaded = true;
    m_publicResult = SelectGemSafeBase();
    if (m_publicResult != CKR_OK)
        return m_publicResult;
    // Only variant 2 has its card information read; for variant 1 cardInfo keeps its defaults.
    if (variant == 2)
    {
        const std::vector<uint8_t> information = ReadGemSafeFile(kGemSafeCardInfo);
        cardInfo = GemSafeParseCardInfo(information.data(), information.size());
        if (cardInfo.pinFormat != 0)
            pinFormat = cardInfo.pinFormat;
    }
    // Stands after the card information so that this card type ends with format 4 whatever was set
    // before.
    if (card->typeCode == kGemSafeGpk09)
        pinFormat = 4;
    const std::vector<uint8_t> table = ReadGemSafeFile(kGemSafePublicTable);
    publicTable = GemSafeParseTable(table.data(), table.size(), variant == 2, capacity);
    // Must follow the assignment of publicTable, because the certificates are looked up there. An
    // unreadable table file leaves the table empty and the result still CKR_OK.
    ComputeIdentifiers(&publicTable);
    return CKR_OK;
}

// Gives certificates and keys without an ID attribute a derived one: the first eight bytes of the
// SHA-1 over the values of the matching public certificate. A key and its certificate reach the
// same certificate and so the same id, which LoadPrivateKeys relies on to pair them.
void CProfileGemSafe::ComputeIdentifiers(std::vector<GemSafeObject>* table)
{
    for (GemSafeObject& object : *table)
    {
        object.digestId.clear();
        if ((object.mask & GEMSAFE_ID) != 0 ||
            (object.type != GEMSAFE_TYPE_PUBLIC_KEY && object.type != GEMSAFE_TYPE_PRIVATE_KEY &&
             object.type != GEMSAFE_TYPE_CERTIFICATE))
            continue;
        // The certificate of the public table with the same key number,
        // else the first with the same key set.
        auto certificate = [&](bool byNumber)
        {
            return std::find_if(publicTable.begin(), publicTable.end(),
                                [&](const GemSafeObject& candidate)
                                {
                                    return candidate.type == GEMSAFE_TYPE_CERTIFICATE &&
                                           (byNumber ? candidate.keyNumber == object.keyNumber
                                                     : candidate.keySet == object.keySet);
                                });
        };
        auto found = certificate(true);
        if (found == publicTable.end())
            found = certificate(false);
        // Without a matching certificate the id stays empty; LoadPrivateKeys passes over
        // certificates with an empty id.
        if (found == publicTable.end())
            continue;
        uint8_t digest[20];
        Sha1Context context;
        Sha1Init(context);
        Sha1Update(context, found->values.data(), found->values.size());
        Sha1Final(context, digest);
        object.digestId.assign(digest, digest + 8);
    }
}

// Returns a view, not a copy: into the object's values when the card supplies an ID, else into
// digestId. The object must outlive the result.
ProfileBytes CProfileGemSafe::IdentifierOf(const GemSafeObject& object, const GemSafeAttributes& values) const
{
    if ((object.mask & GEMSAFE_ID) != 0)
        return values.id;
    return ProfileBytes{object.digestId.size(), object.digestId.data()};
}

// ---- Token information --------------------------------------------------------------------

CK_RV CProfileGemSafe::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The base list is fetched into a buffer of its own with at least 64 entries, even when the
    // caller only asks for the count. The count can then be taken after the removal of OAEP.
    std::vector<CK_MECHANISM_TYPE> found(std::max<CK_ULONG>(*count, 64));
    CK_ULONG room = static_cast<CK_ULONG>(found.size());
    const CK_RV rv = CProfile::GetMechanismList(found.data(), &room);
    if (rv != CKR_OK)
        return rv;
    found.resize(std::min<size_t>(room, found.size()));
    found.erase(std::remove(found.begin(), found.end(), static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS_OAEP)),
                found.end());
    if (list != nullptr)
    {
        // The needed count is returned along with the error, so the caller can enlarge its list
        // and ask again.
        if (*count < found.size())
        {
            *count = static_cast<CK_ULONG>(found.size());
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(found.begin(), found.end(), list);
    }
    *count = static_cast<CK_ULONG>(found.size());
    return CKR_OK;
}

CK_RV CProfileGemSafe::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    // Keeps the answer in step with GetMechanismList, which leaves this mechanism out.
    if (mechanism == CKM_RSA_PKCS_OAEP)
        return CKR_MECHANISM_INVALID;
    return CProfile::GetMechanismInfo(mechanism, info);
}

CK_RV CProfileGemSafe::Initialize()
{
    CK_RV rv = SelectGemSafeBase();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileGemSafe - Failed to select base");
        return CKR_DEVICE_ERROR;
    }
    rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileGemSafe - Generic initialize failed");
        return rv;
    }
    char serial[32];
    // Called for its side effect: it fills cacheId, from which LoadDataObjects later builds its
    // value. The padded text itself is dropped.
    rv = GetSerialNumberPadded(serial, sizeof serial);
    if (rv != CKR_OK)
        TraceWrite("ProfileGemSafe - Failed to read card serial number");
    return rv;
}

CK_RV CProfileGemSafe::GetSerialNumberPadded(char* field, uint64_t width)
{
    if (field == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint64_t length = width;
    const CK_RV rv = card->GetSerialNumber(field, &length);
    if (rv != CKR_OK)
        return rv;
    // Without this cap a longer reported length would make width - length wrap around in the
    // memset below.
    length = std::min(length, width);
    std::memset(field + length, ' ', width - length);
    // The cache id takes the serial number without its blanks. With a width of 32 and eight
    // characters, 24 blanks go to the field and eight characters here.
    return cacheId.Assign(field, length);
}

CK_RV CProfileGemSafe::GetTokenLabel(uint8_t, char* out, uint64_t size, bool)
{
    // The result is ignored on purpose of the fallback: when loading fails, no card label is
    // present and "GemSAFE" is used.
    LoadGemSafePublicObjects();
    std::memset(out, ' ', size);
    const char* text = "GemSAFE";
    if (cardInfo.present && cardInfo.label[0] != '\0' && cardInfo.label[0] != ' ')
        text = cardInfo.label;
    // A longer text is cut to the field, a shorter one keeps the blanks written above; no
    // terminating zero is added.
    std::memcpy(out, text, std::min<uint64_t>(std::strlen(text), size));
    return CKR_OK;
}

// ---- PINs ---------------------------------------------------------------------------------

CK_RV CProfileGemSafe::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Has to come before the switch, since loading may change pinFormat and cardInfo.
    LoadGemSafePublicObjects();
    *info = PinInfo();
    info->minimumLength = 4;
    info->maximumLength = 8;
    info->storedLength = 8;
    info->flags = PIN_FLAG_INITIALIZED;
    switch (pinFormat)
    {
    // Format 3 carries the SHA-1 flag and, unlike the other formats, asks for no padding.
    case 3:
        info->flags = PIN_FLAG_SHA1 | PIN_FLAG_INITIALIZED;
        break;
    case 1:
        info->flags = PIN_FLAG_BCD | PIN_FLAG_NEEDS_PADDING | PIN_FLAG_INITIALIZED;
        info->padByte = 0xFF;
        break;
    case 4:
        info->flags = PIN_FLAG_NEEDS_PADDING | PIN_FLAG_INITIALIZED;
        info->padByte = 0xFF;
        info->terminate = 1;
        break;
    // Format 2 and any other value: padded with zero bytes.
    default:
        info->flags = PIN_FLAG_NEEDS_PADDING | PIN_FLAG_INITIALIZED;
        info->padByte = 0;
        break;
    }
    if (cardInfo.mustChange)
        info->flags |= PIN_FLAG_EXPIRED;
    // Change and unblock are both disabled unless the card information contains the tag 07.
    if (!cardInfo.pinChangeAllowed)
        info->flags |= PIN_FLAG_CHANGE_DISABLED | PIN_FLAG_UNBLOCK_DISABLED;
    info->flags |= PinTriesFlags(pinType);
    return CKR_OK;
}

CK_RV CProfileGemSafe::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The unblock bit is masked out first, so PIN 1 and its PUK get the same reference; other PIN
    // types are refused.
    if ((pinType & static_cast<uint8_t>(~CARD_PIN_UNBLOCK)) != CARD_PIN_USER1)
        return CKR_DEVICE_ERROR;
    *reference = variant == 2 ? 1 : 0;
    return CKR_OK;
}

CK_RV CProfileGemSafe::VerifyPin(PinRecord* pin, bool select)
{
    if (select)
        SelectGemSafeBase();
    const CK_RV rv = CProfile::VerifyPin(pin, select);
    // The private table is read once, after the first successful verification that also selected.
    // A verification without selection leaves it for a later one.
    if (rv == CKR_OK && select && !privateLoaded)
    {
        // Set before the read, so a table that could not be read stays empty and is not requested
        // again.
        privateLoaded = true;
        const std::vector<uint8_t> table = ReadGemSafeFile(kGemSafePrivateTable);
        privateTable = GemSafeParseTable(table.data(), table.size(), variant == 2, capacity);
        // The ids come from the certificates of publicTable, so the public objects have to be
        // loaded before this point for derived ids to be found.
        ComputeIdentifiers(&privateTable);
    }
    return rv;
}

// ---- Objects ------------------------------------------------------------------------------

CK_RV CProfileGemSafe::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                        ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    if (LoadGemSafePublicObjects() != CKR_OK)
    {
        TraceWrite("ProfileGemSafe - Failed to load public objects");
        return CKR_DEVICE_ERROR;
    }
    // Runs at most twice, through the public and then the private table. With public certificates
    // at index 0 and 3, the counter goes 0, 1, 4 and then to the private bit with index 0.
    for (;;)
    {
        const bool inPrivate = (*counter & kGemSafePrivateBit) != 0;
        std::vector<GemSafeObject>& table = inPrivate ? privateTable : publicTable;
        for (size_t index = *counter & kGemSafeIndexMask; index < table.size(); ++index)
        {
            GemSafeObject& object = table[index];
            GemSafeAttributes values;
            if (object.type != GEMSAFE_TYPE_CERTIFICATE || !GemSafeReadObject(object, &values))
                continue;
            *certificateType = CKC_X_509;
            *path = CardPath();
            // The path carries the value itself, pointing into the table's memory.
            path->valueHeld = 1;
            path->value = const_cast<uint8_t*>(values.value.data);
            path->valueLength = values.value.length;
            path->size = values.value.length;
            *id = IdentifierOf(object, values);
            *label = values.label;
            uint64_t objectFlags = kGemSafeShownByPin1;
            if ((object.mask & GEMSAFE_MASK_MODIFIABLE) != 0)
                objectFlags |= kObjectModifiable;
            // Either usage gives sign and sign recover; decipher adds encrypt and wrap. A
            // certificate marked for signing only therefore gets the first two.
            if ((object.mask & (GEMSAFE_MASK_SIGN | GEMSAFE_MASK_DECIPHER)) != 0)
                objectFlags |= kObjectSign | kObjectSignRecover;
            if ((object.mask & GEMSAFE_MASK_DECIPHER) != 0)
                objectFlags |= kObjectEncrypt | kObjectWrap;
            // The private table is read after the login only: its
            // certificates are private objects, which the handler loads
            // when the PIN is verified (public ones are loaded before).
            if (inPrivate)
                objectFlags |= kObjectPrivate;
            *flags = objectFlags;
            *counter = (*counter & kGemSafePrivateBit) | (index + 1);
            return CKR_OK;
        }
        // The end of the enumeration uses the same code as a failed load. The counter keeps its
        // private bit, so a later call continues in the private table.
        if (inPrivate)
            return CKR_DEVICE_ERROR;
        *counter = kGemSafePrivateBit;
    }
}

// Enumerates by certificate, not by key: the counter is the one of LoadCertificates, and each
// certificate is paired with the first private key of equal id. Keys without a certificate are not
// reported, and certificates without a key are passed over.
CK_RV CProfileGemSafe::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id,
                                       ProfileBytes* label, uint64_t* flags, uint64_t* counter, PinRecord*)
{
    for (;;)
    {
        uint64_t certificateType = 0;
        CardPath certificatePath;
        ProfileBytes certificateId;
        ProfileBytes certificateLabel;
        uint64_t certificateFlags = 0;
        const CK_RV rv = LoadCertificates(&certificateType, &certificatePath, &certificateId,
                                          &certificateLabel, &certificateFlags, counter);
        if (rv != CKR_OK)
            return rv;
        // An empty id would equal that of any key which has none either, and pair unrelated
        // objects.
        if (certificateId.length == 0)
            continue;
        // The private table once it is read, then the public one.
        for (const bool inPrivate : {true, false})
        {
            if (inPrivate && !privateLoaded)
                continue;
            for (const GemSafeObject& object : inPrivate ? privateTable : publicTable)
            {
                GemSafeAttributes values;
                if (object.type != GEMSAFE_TYPE_PRIVATE_KEY || !GemSafeReadObject(object, &values))
                    continue;
                const ProfileBytes keyId = IdentifierOf(object, values);
                // Lengths are compared first, so memcmp stays within both ids.
                if (keyId.length != certificateId.length ||
                    std::memcmp(keyId.data, certificateId.data, keyId.length) != 0)
                    continue;
                *keyType = CKK_RSA;
                *path = CardPath();
                path->SetPath(kGemSafeMf, sizeof kGemSafeMf);
                // The key is addressed by its number; the path names only the master file.
                path->reference = object.keyNumber;
                *id = certificateId;
                *label = certificateLabel;
                // A key is private when it comes from the private table, or when it is key 3 and
                // the card information holds the tag 04.
                const bool privateObject = inPrivate || (cardInfo.key3Private && object.keyNumber == 3);
                *flags = certificateFlags | kObjectSensitive | (privateObject ? kObjectPrivate : 0);
                return CKR_OK;
            }
        }
    }
}

CK_RV CProfileGemSafe::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                       ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                       uint64_t* counter, PinRecord*)
{
    // Static, because the caller receives pointers to these texts that outlast the call.
    static const char kSerialLabel[] = "Card Serial Number";
    static const char kApplication[] = "GemSAFE";
    // There is a single object, so any counter other than zero means the end.
    if (*counter != 0)
        return CKR_DEVICE_ERROR;
    *counter = 1;
    // The serial number is copied into a member so that the returned path stays valid after the
    // call. If cacheId was never filled, the object is still returned, with an empty value.
    const uint64_t length = std::min<uint64_t>(cacheId.length, sizeof m_serial);
    if (length != 0)
        std::memcpy(m_serial, cacheId.data, length);
    *cardId = PROFILE_DATA_OBJECT_ID;
    *path = CardPath();
    path->valueHeld = 1;
    path->value = m_serial;
    path->valueLength = length;
    path->size = length;
    *label = ProfileBytes{sizeof kSerialLabel - 1, reinterpret_cast<const uint8_t*>(kSerialLabel)};
    *application = ProfileBytes{sizeof kApplication - 1, reinterpret_cast<const uint8_t*>(kApplication)};
    *objectId = ProfileBytes{};
    *flags = kObjectShownByAll;
    return CKR_OK;
}
