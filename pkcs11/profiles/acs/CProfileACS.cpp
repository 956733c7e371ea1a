// The ACS profile: card information, info objects, PIN policy and the
// enumerators (see CProfileACS.h).
#include "pkcs11/profiles/acs/CProfileACS.h"

#include "der/asn1/CDerKeyPair.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

const uint8_t kAcsAid[] = {0xA0, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00,
                           0x90, 0x07, 0x81, 0x11, 0x10, 0x00, 0x00};
const uint8_t kCardInfoFile[2] = {0x00, 0x20};
const uint8_t kPublicInfoFile[2] = {0x00, 0x30};
const uint8_t kPrivateInfoFile[2] = {0x00, 0x31};

constexpr uint64_t kLabelRoom = 0x100;
// The info file starts with 15 bytes, then come table entries of 6 bytes. Indexes count from 1, so
// entry 3 starts at 15 + 2 * 6 = 27.
constexpr uint64_t kTableAt = 15;
constexpr uint64_t kTableEntry = 6;
// An object's data lies this far behind the offset its table entry gives.
constexpr uint64_t kObjectBase = 13;
// An exponent object longer than this is refused by ReadObject, and its key then gets no value.
constexpr uint64_t kExponentRoom = 4;

// Object flags words of the enumerators.
constexpr uint64_t kShownForUserPin = 0x1;
constexpr uint64_t kPrivate = 0x10000;
constexpr uint64_t kShownForAll = 0xFF;

// The usage bits of a private-key descriptor and the object flags they give.
constexpr struct
{
    uint64_t usage;
    uint64_t flag;
} kUsageFlags[] = {
    {0x02, 0x4000000}, {0x04, 0x8000000}, {0x08, 0x10000000}, {0x10, 0x20000000}, {0x20, 0x40000000},
};

// The modulus length of a size class; 0 for an unknown class.
uint64_t ModulusLength(uint8_t sizeClass)
{
    // Lengths are in bytes, so class 3 stands for a 1024-bit modulus.
    switch (sizeClass)
    {
    case 1:
        return 64;
    case 2:
        return 96;
    case 3:
        return 128;
    case 4:
        return 256;
    default:
        return 0;
    }
}

uint16_t Little16(const uint8_t* bytes)
{
    // Low byte first: the bytes 34 12 give 0x1234.
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

ProfileBytes BytesOf(const CBuffer& buffer)
{
    // Points into the buffer without copying, so the result holds only as long as the buffer is
    // neither freed nor refilled.
    return ProfileBytes{buffer.length, buffer.data};
}

// A copy of the first length bytes of source; false without memory.
bool CopyInto(CBuffer& target, const CBuffer& source, uint64_t length)
{
    return length == 0 || target.Assign(source.data, length) == CKR_OK;
}

// At most 20 bytes of an id as hex, terminated.
void IdText(const CBuffer& id, char text[41])
{
    // 20 bytes make 40 digits, which with the terminator fill the 41 characters. An empty id gives
    // an empty text.
    text[0] = '\0';
    if (id.length != 0)
        HexEncode(id.data, std::min<uint64_t>(id.length, 20), text, 41);
}

} // namespace

// An entry counts as free when its value is empty, so freeing the value also returns the entry to
// its table.
void AcsEntry::Clear()
{
    label.Free();
    id.Free();
    value.Free();
    usage = 0;
    pinUsage = 0;
    sizeClass = 0;
    keyNumber = 0;
}

// Null means that the card is not an ACS card or that memory ran out. Both the type code and the
// real class are checked, since the profile calls methods of CCardACS. The caller owns the new
// object.
CProfile* MakeProfileACS(CCard* card, CCache* cache, const uint8_t*, uint64_t, uint32_t)
{
    if (card == nullptr || card->typeCode != CARD_TYPE_ACS)
        return nullptr;
    CCardACS* acs = dynamic_cast<CCardACS*>(card);
    if (acs == nullptr)
        return nullptr;
    return new (std::nothrow) CProfileACS(acs, cache);
}

// Keeps the card a second time under its own class, for calls such as ReadBinary and
// GetAppletVersion. The version 1.0 set here stands until ParseCardInfo takes the major number
// from the card.
CProfileACS::CProfileACS(CCardACS* acsCard, CCache* dataCache) : CProfile(acsCard, dataCache), acs(acsCard)
{
    profileId = PROFILE_ID_ACS;
    versionMajor = 1;
    versionMinor = 0;
}

CProfileACS::~CProfileACS()
{
    for (AcsEntry& entry : certificates)
        entry.Clear();
    for (AcsEntry& entry : privateKeys)
        entry.Clear();
    m_serial.Free();
}

// ---- Card information -------------------------------------------------------------------

CK_RV CProfileACS::Initialize()
{
    // Set before anything else, so that the identifier is in place for the base initialization and
    // for the selection in LoadCardInfo.
    applicationId.Assign(kAcsAid, sizeof kAcsAid);
    CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileACS - Generic initialize failed");
        return rv;
    }
    rv = LoadCardInfo();
    if (rv != CKR_OK)
        TraceWrite("ProfileACS - Failed to load card profile information");
    return rv;
}

// Reads the card information in two steps, because the header tells how much follows it.
// ParseCardInfo then works on header and rest as one block.
CK_RV CProfileACS::LoadCardInfo()
{
    CK_RV rv = SelectApplication(nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileACS - Failed to select PKI application");
        return rv;
    }
    uint8_t version[2] = {};
    rv = acs->GetAppletVersion(version);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileACS - Failed to get applet version");
        return rv;
    }
    uint8_t header[ACS_CARD_INFO_HEADER] = {};
    // This read names the file; the ReadBinary below gives only an offset and relies on the same
    // file still being current.
    rv = ReadCardData(kCardInfoFile, 0, header, sizeof header);
    if (rv != CKR_OK)
        return rv;
    uint64_t fields = 0;
    // Each of these four header bytes is rounded up from bits to whole bytes: 12 gives 2, 16 gives
    // 2 and 0 gives 0.
    for (uint64_t at : {21u, 23u, 25u, 27u})
        fields += (header[at] + 7u) / 8u;
    // The label length is a 16-bit value and the four fields add at most 4 * 32 bytes, so the sum
    // cannot overflow.
    const uint64_t extra = Little16(header + 8) + fields;
    CBuffer buffer;
    rv = buffer.Reserve(sizeof header + extra);
    if (rv != CKR_OK)
        return rv;
    std::memcpy(buffer.data, header, sizeof header);
    if (extra != 0)
    {
        uint64_t got = extra;
        rv = acs->ReadBinary(sizeof header, buffer.data + sizeof header, &got);
        // A short answer is an error, because the parser is told that all the extra bytes are
        // there.
        if (rv == CKR_OK && got != extra)
            rv = CKR_DEVICE_ERROR;
        if (rv != CKR_OK)
            return rv;
    }
    return ParseCardInfo(buffer.data, sizeof header + extra);
}

// Expects the header, then the four fields, then the label. Fills the stored header, the token
// label and the major version.
CK_RV CProfileACS::ParseCardInfo(const uint8_t* bytes, uint64_t length)
{
    CCardTlvReader in(bytes, length);
    const uint8_t* header = nullptr;
    if (!in.Take(ACS_CARD_INFO_HEADER, &header))
    {
        TraceWrite("ProfileACS - Bad card info");
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(cardInfoHeader, header, ACS_CARD_INFO_HEADER);
    uint64_t fields = 0;
    for (uint64_t at : {21u, 23u, 25u, 27u})
        fields += (header[at] + 7u) / 8u;
    if (length < fields + 16)
    {
        TraceWrite("ProfileACS - Bad card info");
        return CKR_DEVICE_ERROR;
    }
    // Cleared first, so that a shorter or missing label leaves nothing of an earlier one behind.
    std::memset(tokenLabel, 0, sizeof tokenLabel);
    const uint8_t* label = nullptr;
    const uint64_t labelLength = std::min<uint64_t>(Little16(header + 8), ACS_LABEL_MAX);
    // The fields themselves are not used, only stepped over to reach the label.
    if (in.Take(fields) && labelLength != 0)
    {
        // A label length beyond the end of the data is cut to what remains.
        const uint64_t kept = std::min(labelLength, in.Remaining());
        if (in.Take(kept, &label))
            std::memcpy(tokenLabel, label, kept);
    }
    versionMajor = header[4];
    TraceWrite("ProfileACS - Usage policy: 0x%.2X", header[5]);
    static const char* const kPinStates[] = {"Normal", "Initial", "Undefined", "Blocked"};
    // The comparison keeps a state byte of 4 or more from indexing past the four names.
    TraceWrite("ProfileACS - PIN state:    '%s'", header[6] < 4 ? kPinStates[header[6]] : "Unknown");
    return CKR_OK;
}

// Gives the label read by ParseCardInfo, or the base's when that one is empty.
CK_RV CProfileACS::GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool)
{
    const uint64_t length = std::strlen(tokenLabel);
    if (length == 0)
        return CProfile::GetTokenLabel(pinType, out, size, false);
    if (size < length)
    {
        TraceWrite("Profile - Buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    // The result is padded with blanks and not terminated: a 5-character label in a field of 32 is
    // followed by 27 blanks.
    std::memset(out, ' ', size);
    std::memcpy(out, tokenLabel, length);
    return CKR_OK;
}

// Asks the card once and answers later calls from m_serial. On entry *length is the room, on
// success the length of the serial number.
CK_RV CProfileACS::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (m_serial.length == 0)
    {
        char serial[64] = {};
        // One byte less than the array, so that the text stays terminated by the zeros it was
        // filled with.
        uint64_t got = sizeof serial - 1;
        const CK_RV rv = card->GetSerialNumber(serial, &got);
        if (rv != CKR_OK)
            return rv;
        got = std::min<uint64_t>(got, sizeof serial - 1);
        // A serial number that is empty or cannot be kept is handed out directly, cut to the
        // caller's room. m_serial stays empty then, and the next call asks the card again.
        if (got == 0 || m_serial.Assign(serial, got) != CKR_OK)
        {
            const uint64_t copied = std::min(got, *length);
            std::memcpy(text, serial, copied);
            *length = copied;
            return CKR_OK;
        }
    }
    if (*length < m_serial.length)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(text, m_serial.data, m_serial.length);
    // The terminator is added only where there is room: 8 characters in a buffer of 8 get none, in
    // a buffer of 9 they do.
    if (m_serial.length < *length)
        text[m_serial.length] = '\0';
    *length = m_serial.length;
    return CKR_OK;
}

// ---- PINs ----------------------------------------------------------------------------

CK_RV CProfileACS::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Byte 3 is the minimum PIN length and also the mark that a policy has been read. The one
    // policy kept serves every PIN type; pinType is used for the reference check and by the base.
    if (pinPolicy[3] == 0)
    {
        uint8_t reference = 0;
        CK_RV rv = GetPinReference(pinType, &reference);
        if (rv != CKR_OK)
        {
            TraceWrite("CardACS - Failed to get pin reference");
            return rv;
        }
        // The policy command goes to whichever application is current, so the applet is selected
        // first.
        SelectApplication(nullptr);
        uint64_t got = sizeof pinPolicy;
        uint16_t sw = 0;
        rv = card->SendCommand(0xC0, 0x32, 0x00, 0x01, nullptr, 0, pinPolicy, &got, &sw, 500);
        if (rv != CKR_OK)
        {
            TraceWrite("CardACS - Failed to get pin policy");
            // Whatever a failed command may have written must not pass for a policy at the next
            // call.
            std::memset(pinPolicy, 0, sizeof pinPolicy);
            return rv;
        }
        // Only what the card gave counts; the rest stays cleared.
        if (got < sizeof pinPolicy)
            std::memset(pinPolicy + got, 0, sizeof pinPolicy - got);
    }
    // A card that gave no policy would leave every PIN 0 bytes long at the
    // most, so that no PIN could be entered: its PINs keep the base's
    // lengths, and the policy is asked again next time.
    if (pinPolicy[3] == 0)
    {
        TraceWrite("CardACS - No pin policy, pin lengths not limited");
        const CK_RV rv = CProfile::GetPinInfo(pinType, info);
        info->flags = PIN_FLAG_INITIALIZED;
        return rv;
    }
    info->minimumLength = pinPolicy[3];
    info->maximumLength = pinPolicy[4];
    info->storedLength = pinPolicy[4];
    // Without this bit in byte 1 the pad byte stays as the caller set it.
    if ((pinPolicy[1] & 0x04) != 0)
        info->padByte = pinPolicy[24];
    info->flags = PIN_FLAG_INITIALIZED;
    return CKR_OK;
}

// The private info object is loaded once a PIN has been verified. Its loading has no influence on
// the result, so a login succeeds even if the object cannot be read.
CK_RV CProfileACS::VerifyPin(PinRecord* pin, bool select)
{
    const CK_RV rv = CProfile::VerifyPin(pin, select);
    if (rv == CKR_OK)
        LoadPrivateInfo();
    return rv;
}

// ---- Info objects ---------------------------------------------------------------------

void CProfileACS::LoadPublicInfo()
{
    if (publicInfoRead)
        return;
    // Set before the read, so a failure is not repeated on each enumerator call; the entries then
    // stay missing for the life of the profile unless the flag is reset.
    publicInfoRead = true;
    if (ReadInfoObject(kPublicInfoFile) != CKR_OK)
        TraceWrite("ProfileACS - Failed to read public read-write info object");
}

void CProfileACS::LoadPrivateInfo()
{
    LoadPublicInfo();
    if (privateInfoRead)
        return;
    // LoadPrivateKeys tests this flag, which means that the read was tried, not that it succeeded.
    privateInfoRead = true;
    if (ReadInfoObject(kPrivateInfoFile) != CKR_OK)
        TraceWrite("ProfileACS - Failed to read private read-write info object");
}

// With a file id the read goes through ReadFile and names its file; with null it continues in the
// current file at the given offset. Callers therefore name the file once and then read on in it.
CK_RV CProfileACS::ReadCardData(const uint8_t* fileId, uint64_t offset, uint8_t* buffer, uint64_t length)
{
    // An empty read in the current file needs no command. With a file id the call still goes to
    // the card.
    if (length == 0 && fileId == nullptr)
        return CKR_OK;
    uint64_t got = length;
    CK_RV rv;
    if (fileId != nullptr)
    {
        CardPath path;
        path.SetPath(fileId, 2);
        // The path's reference carries the offset of the read.
        path.reference = offset;
        CardSpan output{length, buffer};
        PinRecord none;
        rv = card->ReadFile(&path, &output, &none, 0);
        got = output.length;
    }
    else
        rv = acs->ReadBinary(offset, buffer, &got);
    // Fewer bytes than asked for are an error, so callers may rely on a completely filled buffer
    // after CKR_OK.
    if (rv == CKR_OK && got != length)
        rv = CKR_DEVICE_ERROR;
    return rv;
}

// Reads the head and the table of an info file, then follows its certificate chain and its
// private-key chain. The same steps serve the public and the private file.
CK_RV CProfileACS::ReadInfoObject(const uint8_t fileId[2])
{
    AcsWork work;
    if (work.info.Reserve(ACS_INFO_ROOM) != CKR_OK || work.value.Reserve(ACS_INFO_ROOM) != CKR_OK ||
        work.label.Reserve(kLabelRoom) != CKR_OK || work.id.Reserve(kLabelRoom) != CKR_OK)
        return CKR_OK;
    uint8_t* info = work.info.data;
    // This read must come first, since it names the file that all later reads with a null id refer
    // to.
    CK_RV rv = ReadCardData(fileId, 0, info, 10);
    if (rv == CKR_OK)
        rv = ReadCardData(nullptr, 10, info + 10, 5);
    if (rv != CKR_OK)
        return rv;
    // Byte 10 is the number of table entries: 4 entries give 24 bytes of table and an infoLength
    // of 39. The cap keeps the table within the buffer.
    const uint64_t tableLength = std::min<uint64_t>(kTableEntry * info[10], ACS_INFO_ROOM - kTableAt);
    rv = ReadCardData(nullptr, kTableAt, info + kTableAt, tableLength);
    if (rv != CKR_OK)
        return rv;
    work.infoLength = kTableAt + tableLength;
    // Bytes 2 and 4 are the indexes at which the two chains start; 0 means an empty chain. Both
    // walks share the work buffers, so they run one after the other.
    WalkCertificates(work, info[2]);
    WalkPrivateKeys(work, info[4]);
    return CKR_OK;
}

namespace
{

// The indexes a chain has met, so that a chain that points back ends.
struct SeenIndexes
{
    // An index is one byte, so 256 marks cover every possible value.
    bool seen[256] = {};
    // True the first time an index is met.
    bool First(uint8_t index)
    {
        if (seen[index])
            return false;
        seen[index] = true;
        return true;
    }
};

bool TableFull(const AcsEntry (&table)[ACS_TABLE_ENTRIES])
{
    return std::all_of(table, table + ACS_TABLE_ENTRIES,
                       [](const AcsEntry& e) { return e.value.length != 0; });
}

} // namespace

void CProfileACS::WalkCertificates(AcsWork& work, uint8_t first)
{
    SeenIndexes seen;
    // Each descriptor names its successor and 0 ends the chain. A chain 3, 5, 3 stops when 3 comes
    // up again, and a full table ends the walk early.
    for (uint8_t index = first; index != 0 && seen.First(index) && !TableFull(certificates);
         index = work.next)
    {
        // Without a descriptor there is no valid successor, so the walk cannot go on.
        if (!ReadCertificateEntry(work, index))
            break;
        // An entry whose value could not be read is left out, but work.next is set and the chain
        // continues behind it.
        if (work.valueLength != 0)
            AddCertificate(work);
    }
}

void CProfileACS::WalkPrivateKeys(AcsWork& work, uint8_t first)
{
    SeenIndexes seen;
    for (uint8_t index = first; index != 0 && seen.First(index) && !TableFull(privateKeys); index = work.next)
    {
        // A new entry for each round, so that no field of the previous key is carried over.
        AcsEntry key;
        if (!ReadPrivateKeyEntry(work, index, &key))
            break;
        if (work.valueLength != 0)
            AddPrivateKey(work, key);
    }
}

// Finds an object through its table entry and reads it from the current file. On entry *length is
// the room, on success the object's length; an object larger than the room is refused before any
// read.
bool CProfileACS::ReadObject(const AcsWork& work, uint8_t index, uint8_t* buffer, uint64_t* length)
{
    if (index == 0)
        return false;
    CCardTlvReader in(work.info.data, work.infoLength);
    const uint8_t* entry = nullptr;
    // For index 2 this skips 15 + 6 = 21 bytes and takes bytes 21 to 26. An index above the count
    // in byte 10 is refused.
    if (in.Remaining() < kTableAt || work.info.data[10] < index ||
        !in.Take(kTableAt + kTableEntry * (index - 1u)) || !in.Take(kTableEntry, &entry))
        return false;
    // An entry holds the offset in bytes 2 and 3 and the length in bytes 4 and 5. An offset of
    // 0x40 is read at 0x4D, 13 bytes further on.
    const uint64_t offset = Little16(entry + 2);
    const uint64_t objectLength = Little16(entry + 4);
    if (objectLength > *length)
        return false;
    *length = objectLength;
    return objectLength == 0 || ReadCardData(nullptr, offset + kObjectBase, buffer, objectLength) == CKR_OK;
}

// False only when the descriptor itself cannot be read. A missing value, label or id gives a
// length of 0 instead, so that the walk can continue.
bool CProfileACS::ReadCertificateEntry(AcsWork& work, uint8_t index)
{
    // Zeros stand behind a short descriptor, and index 0 names no object, so parts the card left
    // out simply count as missing.
    uint8_t descriptor[ACS_DESCRIPTOR_MAX] = {};
    uint64_t length = sizeof descriptor;
    if (index == 0 || !ReadObject(work, index, descriptor, &length))
        return false;
    work.next = descriptor[0];
    work.valueLength = ACS_INFO_ROOM;
    // Byte 4 is the index of the value and byte 2 its compression. The value is unpacked in place,
    // within the same ACS_INFO_ROOM bytes.
    if (!ReadObject(work, descriptor[4], work.value.data, &work.valueLength) ||
        !Uncompress(descriptor[2], work.value.data, &work.valueLength, ACS_INFO_ROOM))
        work.valueLength = 0;
    work.labelLength = kLabelRoom;
    if (!ReadObject(work, descriptor[5], work.label.data, &work.labelLength))
        work.labelLength = 0;
    work.idLength = kLabelRoom;
    if (!ReadObject(work, descriptor[6], work.id.data, &work.idLength))
        work.idLength = 0;
    return true;
}

// Fills the descriptor's fields into key and builds the value in work. That value is the encoded
// public key made of modulus and exponent; nothing else of the key is read.
bool CProfileACS::ReadPrivateKeyEntry(AcsWork& work, uint8_t index, AcsEntry* key)
{
    uint8_t descriptor[ACS_DESCRIPTOR_MAX] = {};
    uint64_t length = sizeof descriptor;
    if (index == 0 || !ReadObject(work, index, descriptor, &length))
        return false;
    work.next = descriptor[0];
    key->usage = Little16(descriptor + 1);
    key->pinUsage = descriptor[3];
    key->sizeClass = descriptor[4];
    key->keyNumber = descriptor[5];
    uint8_t modulus[256] = {};
    uint64_t modulusLength = ModulusLength(key->sizeClass);
    uint8_t exponent[kExponentRoom] = {};
    // An unknown size class sets both lengths to 0, so neither object is read and the key ends up
    // without a value.
    uint64_t exponentLength = modulusLength != 0 ? kExponentRoom : 0;
    // The size class sets the largest modulus accepted; the length the card's table gives then
    // replaces it.
    if (modulusLength != 0 && !ReadObject(work, descriptor[16], modulus, &modulusLength))
        modulusLength = 0;
    if (exponentLength != 0 && !ReadObject(work, descriptor[17], exponent, &exponentLength))
        exponentLength = 0;
    work.labelLength = kLabelRoom;
    if (!ReadObject(work, descriptor[12], work.label.data, &work.labelLength))
        work.labelLength = 0;
    work.idLength = kLabelRoom;
    if (!ReadObject(work, descriptor[13], work.id.data, &work.idLength))
        work.idLength = 0;
    work.valueLength = 0;
    CDerKeyPair der;
    uint64_t encoded = ACS_INFO_ROOM;
    // Both parts are needed, and both calls report success as 0. Otherwise valueLength stays 0 and
    // the walk leaves this key out.
    if (modulusLength != 0 && exponentLength != 0 &&
        der.SetRsaPublicKey(exponent, exponentLength, modulus, modulusLength, CKM_RSA_PKCS) == 0 &&
        der.Encode(work.value.data, &encoded) == 0)
        work.valueLength = encoded;
    return true;
}

// Unsupported or failed decompression sets the length to 0. The result is false for an empty
// value, even one that was never compressed.
bool CProfileACS::Uncompress(uint8_t type, uint8_t* value, uint64_t* length, uint64_t capacity)
{
    switch (type)
    {
    case 0:
        break;
    case 2:
        if (!card->UncompressData(value, length, capacity))
        {
            TraceWrite("ProfileACS - Zlib binary decompression failed (object ignored)");
            *length = 0;
        }
        break;
    case 1:
        TraceWrite("ProfileACS - Schlumberger binary compression not supported (object ignored)");
        *length = 0;
        break;
    default:
        TraceWrite("ProfileACS - Unknown compression (object ignored)");
        *length = 0;
        break;
    }
    return *length != 0;
}

namespace
{

// The first free entry of a table, filled with copies of the work's id,
// label and value; null for a full table or without memory (the entry then
// left free).
AcsEntry* FillFreeEntry(AcsEntry (&table)[ACS_TABLE_ENTRIES], const AcsWork& work)
{
    // Entries are taken from the front, so the filled ones stand together and the enumerators can
    // stop at the first empty one.
    AcsEntry* entry =
        std::find_if(table, table + ACS_TABLE_ENTRIES, [](const AcsEntry& e) { return e.value.length == 0; });
    if (entry == table + ACS_TABLE_ENTRIES)
        return nullptr;
    if (!CopyInto(entry->id, work.id, work.idLength) ||
        !CopyInto(entry->label, work.label, work.labelLength) ||
        !CopyInto(entry->value, work.value, work.valueLength))
    {
        // Frees an id or label already copied, so that a failed attempt leaves the entry as free
        // as before.
        entry->Clear();
        return nullptr;
    }
    return entry;
}

} // namespace

bool CProfileACS::AddCertificate(const AcsWork& work)
{
    const AcsEntry* entry = FillFreeEntry(certificates, work);
    if (entry == nullptr)
        return false;
    char id[41];
    IdText(entry->id, id);
    // The label is not terminated, so its length is passed along with it.
    TraceWrite("ProfileACS - Added certificate 0x%s '%.*s'", id, static_cast<int>(entry->label.length),
               reinterpret_cast<const char*>(entry->label.data));
    return true;
}

bool CProfileACS::AddPrivateKey(const AcsWork& work, const AcsEntry& key)
{
    AcsEntry* entry = FillFreeEntry(privateKeys, work);
    if (entry == nullptr)
        return false;
    // FillFreeEntry copies the id, label and value only; the descriptor's fields are added here.
    entry->usage = key.usage;
    entry->pinUsage = key.pinUsage;
    entry->sizeClass = key.sizeClass;
    entry->keyNumber = key.keyNumber;
    char id[41];
    IdText(entry->id, id);
    TraceWrite("ProfileACS - Added private key 0x%s '%.*s' 0x%.2X 0x%.2X", id,
               static_cast<int>(entry->label.length), reinterpret_cast<const char*>(entry->label.data),
               entry->sizeClass, entry->keyNumber);
    return true;
}

// ---- Enumerators ------------------------------------------------------------------------

CK_RV CProfileACS::LoadCertificates(uint64_t* certificateType, CardPath* path, ProfileBytes* id,
                                    ProfileBytes* label, uint64_t* flags, uint64_t* counter)
{
    // The caller passes the same counter again for each next certificate. The public file is read
    // at the first call, and CKR_DEVICE_ERROR marks the end of the list as well.
    LoadPublicInfo();
    const uint64_t index = *counter;
    ++*counter;
    if (index >= ACS_TABLE_ENTRIES || certificates[index].value.length == 0)
        return CKR_DEVICE_ERROR;
    const AcsEntry& entry = certificates[index];
    *certificateType = 0;
    *path = CardPath();
    path->valueHeld = 1;
    // The path refers to the value inside the table, so it must not be used after the entry is
    // cleared or the profile destroyed.
    path->value = entry.value.data;
    path->valueLength = entry.value.length;
    *id = BytesOf(entry.id);
    *label = BytesOf(entry.label);
    *flags = kShownForUserPin;
    return CKR_OK;
}

CK_RV CProfileACS::LoadPrivateKeys(uint64_t* keyType, CardPath* path, ProfileBytes* id, ProfileBytes* label,
                                   uint64_t* flags, uint64_t* counter, PinRecord*)
{
    // Private keys are listed only after the private file has been tried, which VerifyPin does
    // after a successful login. The counter stays put, so the listing can start afterwards.
    if (!privateInfoRead)
        return CKR_DEVICE_ERROR;
    for (;;)
    {
        const uint64_t index = *counter;
        ++*counter;
        if (index >= ACS_TABLE_ENTRIES || privateKeys[index].value.length == 0)
            return CKR_DEVICE_ERROR;
        const AcsEntry& entry = privateKeys[index];
        // Keys with a PIN usage other than 0 are passed over within the same call, so the caller
        // gets the next usable key and not an early end.
        if (entry.pinUsage != 0)
        {
            TraceWrite("ProfileACS - PIN usage 0x%.2X for key %d not supported", entry.pinUsage,
                       static_cast<int>(index));
            continue;
        }
        *keyType = CKK_RSA;
        *path = CardPath();
        path->valueHeld = 1;
        path->value = entry.value.data;
        path->valueLength = entry.value.length;
        // Size class and key number share the reference: class 3 with key number 5 gives 0x305.
        path->reference = static_cast<uint64_t>(entry.sizeClass) << 8 | entry.keyNumber;
        *id = BytesOf(entry.id);
        *label = BytesOf(entry.label);
        // Starts with the flags common to these keys and adds one for each known usage bit. Usage
        // 0x06 adds 0x4000000 and 0x8000000, which makes 0xC010001 in all.
        uint64_t word = kShownForUserPin | kPrivate;
        for (const auto& usage : kUsageFlags)
            if ((entry.usage & usage.usage) != 0)
                word |= usage.flag;
        *flags = word;
        return CKR_OK;
    }
}

// Reports the end at once, as this profile lists no public keys of its own.
CK_RV CProfileACS::LoadPublicKeys(uint64_t*, CardPath*, ProfileBytes*, ProfileBytes*, uint64_t*,
                                  uint64_t* counter)
{
    LoadPublicInfo();
    ++*counter;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileACS::LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label,
                                   ProfileBytes* application, ProfileBytes* objectId, uint64_t* flags,
                                   uint64_t* counter, PinRecord*)
{
    static const char kSerialLabel[] = "Card Serial Number";
    static const char kAtrLabel[] = "ATR";
    static const char kApplication[] = "ACS";
    const uint64_t index = *counter;
    ++*counter;
    // There are two objects, index 0 for the serial number and 1 for the ATR; any later index ends
    // the list.
    if (index > 1)
        return CKR_DEVICE_ERROR;
    // The last byte of this made-up path tells the two objects apart: FF FF 00 and FF FF 01.
    const uint8_t pseudo[3] = {0xFF, 0xFF, static_cast<uint8_t>(index)};
    *cardId = PROFILE_DATA_OBJECT_ID;
    *path = CardPath();
    path->SetPath(pseudo, sizeof pseudo);
    path->size = index == 0 ? 32 : 64;
    // The labels and the application name are static, so the pointers handed out stay valid after
    // the return.
    const char* text = index == 0 ? kSerialLabel : kAtrLabel;
    *label = ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
    *application = ProfileBytes{sizeof kApplication - 1, reinterpret_cast<const uint8_t*>(kApplication)};
    *objectId = ProfileBytes{};
    *flags = kShownForAll;
    return CKR_OK;
}
