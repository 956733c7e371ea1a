// Construction, initialisation, pockets, PINs and token label of the
// Buypass profile (see CProfileBuypass.h).
#include "pkcs11/profiles/buypass/CProfileBuypass.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// Sets up a Buypass card as a token and answers questions about its PINs, label and serial number
// from state held in memory. The constructor takes version and label from the directory record,
// then Initialize selects the application and has ReadPocketInfo fill the pockets. That step also
// derives pinPairs, the link between PIN types and the card's roles. GetPinRole looks a type up
// there, and GetPinReference, GetPinInfo and GetTokenLabel build on its answer, so a user PIN type
// has no role until the pockets have been read.
const uint8_t kBuypassAid[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01};
const uint8_t kBpPocketTablePath[] = {0x14, 0x00};
const uint8_t kBpPocketDirectoryPath[] = {0x14, 0x01};
// Room for either pocket file: the table needs 1 + 4 * 14 + 1 = 58 bytes, the directory 4 * 29 =
// 116.
constexpr uint64_t kBpPocketFileRoom = 256;
// The full identifier is three bytes longer than the prefix in kBuypassAid; the constructor finds
// the version in bytes 8 and 9.
constexpr uint8_t kBuypassAidLength = 11;
// Compared with >=, so four entries (56 bytes) pass and a fifth (70) does not.
constexpr uint64_t kBpPocketTableLimit = 70;

struct BpRoleRow
{
    uint8_t role;
    const char* name;
    uint8_t reference;
};

// Joins each role bit to its display name and to the reference byte GetPinReference hands out. A
// role without a row, 0 included, has neither.
const BpRoleRow kBpRoles[] = {
    {BUYPASS_ROLE_UPINO, "UPINO", 0x80}, {BUYPASS_ROLE_UPINC, "UPINC", 0x81},
    {BUYPASS_ROLE_BID, "BID PIN", 0x82}, {BUYPASS_ROLE_PUK, "PUK", 0x83},
    {BUYPASS_ROLE_SOPIN, "SOPIN", 0x84},
};

// Indexed directly by the pocket's state byte, so the order must follow the BUYPASS_STATE_ values.
const char* const kBpStateNames[] = {"EMPTY", "KEYEMBED", "LOCKED", "USERQUAL", "KEYAVAIL", "ACTIVE"};

} // namespace

// ---- Construction -----------------------------------------------------------------------

CProfileBuypass::CProfileBuypass(CCardBuypass* buypassCard, CCache* cardCache, const uint8_t* record,
                                 uint64_t recordLength)
    : CProfile(buypassCard, cardCache, record, recordLength), m_card(buypassCard)
{
    profileId = PROFILE_ID_BUYPASS;
    versionMajor = 1;
    versionMinor = 0;
    // The PIN expiry is computed on first use.
    pinExpire = 0xFFFFFFFF;
    // Identifier, label and version 1.0 are defaults that stay in force if the record is absent or
    // an early return below rejects it.
    applicationId.Assign(kBuypassAid, sizeof kBuypassAid);
    std::memcpy(labelText, "BeID", 5);
    // The shortest usable record is one length byte plus the eight prefix bytes.
    if (record == nullptr || recordLength < sizeof kBuypassAid + 1)
        return;
    const uint8_t* end = record + recordLength;
    // The search starts at the second byte so that at[-1], the identifier's length byte, always
    // lies inside the record.
    const uint8_t* at = std::search(record + 1, end, kBuypassAid, kBuypassAid + sizeof kBuypassAid);
    if (at == end || at[-1] != kBuypassAidLength)
        return;
    CCardTlvReader reader(at, static_cast<uint64_t>(end - at));
    const uint8_t* aid = nullptr;
    // The prefix match proves eight bytes only; Take makes sure that all eleven are there before
    // bytes 8 and 9 are read.
    if (!reader.Take(kBuypassAidLength, &aid))
        return;
    versionMajor = aid[8];
    versionMinor = aid[9];
    buypassCard->SetVersion(versionMajor, versionMinor);
    CardTlvElement next;
    // The label counts only when it directly follows the identifier as a non-empty element with
    // tag 0x50; otherwise the default text stays.
    if (reader.Next(&next) && next.tag == 0x50 && next.length != 0)
    {
        // Capped at 64 so that the terminator still fits the 65-byte labelText.
        const uint64_t length = std::min<uint64_t>(next.length, BUYPASS_LABEL_MAX);
        std::memcpy(labelText, next.value, length);
        labelText[length] = '\0';
    }
}

// Returns a new profile that the caller owns, or null for another card type, another driver class
// or failed allocation. A null record is allowed and leaves the constructor's defaults.
CProfile* MakeProfileBuypass(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                             uint32_t)
{
    if (card == nullptr || card->typeCode != CARD_TYPE_BUYPASS)
        return nullptr;
    auto* buypass = dynamic_cast<CCardBuypass*>(card);
    if (buypass == nullptr)
        return nullptr;
    return new (std::nothrow) CProfileBuypass(buypass, cache, record, recordLength);
}

// ---- Initialisation -------------------------------------------------------------------------

CK_RV CProfileBuypass::Initialize()
{
    manufacturerText = "Buypass";
    // The base must succeed; the later steps are optional, and their failures are at most traced
    // while the profile stays usable.
    const CK_RV rv = CProfile::Initialize();
    if (rv != CKR_OK)
    {
        TraceWrite("ProfileBuypass - Generic initialize failed");
        return rv;
    }
    if (m_card->SelectAID(kBuypassAid, sizeof kBuypassAid, nullptr) != CKR_OK)
    {
        // A card without the application is a token without pockets.
        TraceWrite("ProfileBuypass - Failed to select AID");
        return CKR_OK;
    }
    // Needs the application selected above. On failure the pocket count is 0 and the remaining
    // steps still run.
    if (ReadPocketInfo(true) != CKR_OK)
        TraceWrite("ProfileBuypass - Failed to read pocket info");
    ReadStatusInfo();
    if (!statusRead)
        TraceWrite("ProfileBuypass - Failed to read status info");
    else
    {
        // Carries the buffer's room in; the request entries are asked for only once the status has
        // been read.
        uint64_t length = sizeof m_requestValue;
        ReadRequestInfo(m_requestValue, &length);
    }
    ReadPublicData();
    CheckUpdateCounter();
    return CKR_OK;
}

// ---- Pockets -----------------------------------------------------------------------------------

const char* CProfileBuypass::GetPocketStateName(uint8_t state)
{
    // States 0 to 5 have names; a larger byte from the card yields null instead of reading past
    // the table.
    return state < sizeof kBpStateNames / sizeof kBpStateNames[0] ? kBpStateNames[state] : nullptr;
}

// With throughProfile the read goes through ReadObjectData. Without it the application is
// selected, the card is read directly and the cached copy is replaced, so later reads through the
// profile see the new content.
CK_RV CProfileBuypass::ReadPocketFile(const uint8_t fileId[2], CardSpan* output, bool throughProfile)
{
    CardPath path;
    path.SetPath(fileId, 2);
    PinRecord noPin;
    if (throughProfile)
        return ReadObjectData(&path, output, &noPin, 0);
    SelectApplication(nullptr);
    const CK_RV rv = m_card->ReadFile(&path, output, &noPin, 0);
    // Only a successful read reaches the cache; a failed one leaves the earlier copy alone.
    if (rv == CKR_OK)
        WriteCachedFile(&path, output, false);
    return rv;
}

// Rebuilds pockets, default pocket and PIN pairs from the two pocket files. Only a failed read of
// the table is returned as an error; without the directory the pockets keep zeroed records and the
// result is still CKR_OK.
CK_RV CProfileBuypass::ReadPocketInfo(bool throughProfile)
{
    // Everything is cleared before the first read, so a failure leaves no pockets or PIN pairs
    // from an earlier call.
    for (BuypassPocket& pocket : pockets)
        pocket = BuypassPocket();
    for (BuypassPinPair& pair : pinPairs)
        pair = BuypassPinPair();
    pocketCount = 0;
    defaultPocket = BUYPASS_NO_POCKET;

    uint8_t table[kBpPocketFileRoom] = {};
    CardSpan span{sizeof table, table};
    const CK_RV rv = ReadPocketFile(kBpPocketTablePath, &span, throughProfile);
    if (rv != CKR_OK)
        return rv;
    // The table file is a count byte, 14-byte entries and, as its last byte, the default pocket.
    CCardTlvReader reader(table, span.length);
    const uint8_t* count = nullptr;
    if (span.length > BUYPASS_ENTRY_LENGTH && reader.Take(1, &count))
    {
        for (uint8_t i = 0; i < *count && i < BUYPASS_POCKETS; ++i)
        {
            // The entry must end before the file's last byte (the default
            // pocket) and within the table's room of four entries.
            const uint64_t entryEnd = 1 + BUYPASS_ENTRY_LENGTH * (i + 1u);
            const uint8_t* entry = nullptr;
            // In a 30-byte file the second entry ends at 29, which leaves byte 29 for the default
            // pocket; with 29 bytes only the first entry is taken, whatever the count byte says.
            if (entryEnd >= span.length || BUYPASS_ENTRY_LENGTH * (i + 1u) >= kBpPocketTableLimit ||
                !reader.Take(BUYPASS_ENTRY_LENGTH, &entry))
                break;
            std::memcpy(pockets[i].bytes, entry, BUYPASS_ENTRY_LENGTH);
            // Counts entries actually copied, so pocketCount can be lower than the card's count
            // byte and never exceeds the array.
            ++pocketCount;
            TraceWrite("ProfileBuypass - Pocket %d state %s access %s", i,
                       GetPocketStateName(pockets[i].State()), GetPinRoleName(pockets[i].AccessRole()));
        }
        defaultPocket = table[span.length - 1];
    }

    // The card keeps the list of all records in step with the records
    // written one by one; after a change it is read from the card too, as a
    // cached copy would hold the records from before.
    uint8_t records[kBpPocketFileRoom] = {};
    // The span must be set again, because its length now holds the size of the table just read
    // rather than the room.
    span = {sizeof records, records};
    if (ReadPocketFile(kBpPocketDirectoryPath, &span, throughProfile) == CKR_OK &&
        span.length >= BUYPASS_RECORD_LENGTH)
    {
        CCardTlvReader walk(records, span.length);
        // Records belong to pockets by position. A short file fills the first pockets and leaves
        // the others' records zeroed.
        for (uint8_t i = 0; i < pocketCount; ++i)
        {
            const uint8_t* record = nullptr;
            if (!walk.Take(BUYPASS_RECORD_LENGTH, &record))
                break;
            std::memcpy(pockets[i].Record(), record, BUYPASS_RECORD_LENGTH);
        }
    }

    // UPINO, BID PIN and UPINC take the PIN types 1, 2 and 4 in the order
    // they are found.
    const uint8_t order[] = {BUYPASS_ROLE_UPINO, BUYPASS_ROLE_BID, BUYPASS_ROLE_UPINC};
    const uint8_t types[] = {CARD_PIN_USER1, CARD_PIN_USER2, CARD_PIN_USER3};
    uint8_t pairs = 0;
    for (const uint8_t role : order)
    {
        // Only roles guarding a pocket that was read get a PIN type, and types are handed out
        // without gaps: with BID PIN and UPINC in use but no UPINO, BID PIN takes the first type
        // and UPINC the second.
        const bool used =
            std::any_of(pockets, pockets + pocketCount,
                        [role](const BuypassPocket& pocket) { return pocket.AccessRole() == role; });
        if (!used)
            continue;
        pinPairs[pairs].role = role;
        pinPairs[pairs].pinType = types[pairs];
        ++pairs;
    }
    // Runs after the pairs are complete, since GetPinInfo finds the role through them.
    for (uint8_t i = 0; i < pairs; ++i)
    {
        PinInfo info;
        if (GetPinInfo(pinPairs[i].pinType, &info) == CKR_OK)
            TraceWrite("ProfileBuypass - PIN%d: %s", i + 1, info.label);
    }
    return CKR_OK;
}

// Accepts exactly two bytes, the kind and the pocket index. With three pockets, 12 02 gives pocket
// 2 and 12 03 is refused; on refusal *pocket is left unchanged.
bool CProfileBuypass::PocketOfPath(const CardPath* path, uint8_t kind, uint8_t* pocket) const
{
    if (path == nullptr || path->path == nullptr || path->length != 2 || path->path[0] != kind ||
        (path->path[1] & 0xF0) != 0 || path->path[1] >= pocketCount)
        return false;
    *pocket = path->path[1];
    return true;
}

// ---- PINs --------------------------------------------------------------------------------------

const char* CProfileBuypass::GetPinRoleName(uint8_t role)
{
    for (const BpRoleRow& row : kBpRoles)
        if (row.role == role)
            return row.name;
    return nullptr;
}

// The order of the tests matters: the SO type is compared as a whole, then the unblock bit wins
// over the low four bits, and only then are the pairs searched.
uint8_t CProfileBuypass::GetPinRole(uint8_t pinType) const
{
    if (pinType == CARD_PIN_SO)
        return BUYPASS_ROLE_SOPIN;
    if ((pinType & CARD_PIN_UNBLOCK) != 0)
        return BUYPASS_ROLE_PUK;
    for (const BuypassPinPair& pair : pinPairs)
        if (pair.role != 0 && pair.pinType == (pinType & 0x0F))
            return pair.role;
    return 0;
}

// The reverse of the pair lookup in GetPinRole. PUK and SOPIN never enter the pairs, so they give
// 0 here.
uint8_t CProfileBuypass::PinTypeOfRole(uint8_t role) const
{
    for (const BuypassPinPair& pair : pinPairs)
        if (pair.role != 0 && pair.role == role)
            return pair.pinType;
    return 0;
}

// Relies on the pairs being filled from the front without gaps. The result is 1 even when no pair
// is set.
uint64_t CProfileBuypass::GetPinCount()
{
    if (pinPairs[2].role != 0)
        return 3;
    return pinPairs[1].role != 0 ? 2 : 1;
}

// Goes from PIN type to role to reference: a type paired with UPINO gives 0x80. A type without a
// role matches no row and ends in CKR_DEVICE_ERROR.
CK_RV CProfileBuypass::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t role = GetPinRole(pinType);
    for (const BpRoleRow& row : kBpRoles)
        if (row.role == role)
        {
            *reference = row.reference;
            return CKR_OK;
        }
    return CKR_DEVICE_ERROR;
}

// Describes a PIN from fixed limits plus the current card state. A type without a role fails
// before *info is touched.
CK_RV CProfileBuypass::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t role = GetPinRole(pinType);
    const char* name = GetPinRoleName(role);
    if (name == nullptr)
        return CKR_DEVICE_ERROR;
    *info = PinInfo();
    info->minimumLength = 4;
    info->maximumLength = 8;
    info->storedLength = 8;
    info->padByte = 0xFF;
    info->flags = PIN_FLAG_CASE_SENSITIVE | PIN_FLAG_LOCAL | PIN_FLAG_INITIALIZED | PIN_FLAG_NEEDS_PADDING;
    // unlockBits starts at 0, so the ordinary PIN description applies to unblocking until a card
    // status has set this bit.
    if ((pinType & CARD_PIN_UNBLOCK) != 0 && (unlockBits & 0x04) != 0)
    {
        // The card unblocks by the answer to its challenge.
        info->flags &= ~(PIN_FLAG_DIGITS | PIN_FLAG_NEEDS_PADDING);
        info->flags |= PIN_FLAG_PROFILE_MARK;
        info->minimumLength = 2;
    }
    std::strncpy(info->label, name, sizeof info->label - 1);
    // Try state and expiry are worked out anew on each call, so a PinInfo kept by a caller can
    // become outdated.
    info->flags |= PinTriesFlags(pinType);
    if (IsPinExpired(pinType))
        info->flags |= PIN_FLAG_EXPIRED;
    return CKR_OK;
}

// ---- Token label and serial number ---------------------------------------------------------------

CK_RV CProfileBuypass::GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix)
{
    if (out == nullptr)
        return CKR_ARGUMENTS_BAD;
    PinInfo info;
    const CK_RV rv = GetPinInfo(pinType, &info);
    if (rv != CKR_OK)
        return rv;
    const uint64_t labelLength = std::strlen(labelText);
    const uint64_t nameLength = std::strlen(info.label);
    // The field is blank-filled before the size check, so it holds blanks even when the call fails
    // as too small. No terminator is written.
    std::memset(out, ' ', size);
    // The 3 covers the blank and the two brackets: "BeID (UPINO)" needs 4 + 5 + 3 = 12. The same
    // room is demanded when no suffix is wanted.
    if (size < labelLength + nameLength + 3)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out, labelText, labelLength);
    if (suffix)
    {
        uint64_t used = labelLength;
        std::memcpy(out + used, " (", 2);
        used += 2;
        std::memcpy(out + used, info.label, nameLength);
        out[used + nameLength] = ')';
    }
    return CKR_OK;
}

CK_RV CProfileBuypass::GetSerialNumberPadded(char* field, uint64_t width)
{
    char text[BUYPASS_SERIAL_TEXT + 1] = {};
    uint64_t length = BUYPASS_SERIAL_TEXT;
    const CK_RV rv = m_card->GetSerialNumber(text, &length);
    if (rv != CKR_OK)
        return rv;
    // The cache id takes the whole serial number, whatever the field's width, and is set even when
    // field is null; such a call serves just to set it.
    cacheId.Assign(reinterpret_cast<const uint8_t*>(text), length);
    if (field == nullptr)
        return CKR_OK;
    std::memset(field, ' ', width);
    // A serial number longer than the field is cut; a shorter one keeps the blanks behind it.
    std::memcpy(field, text, std::min(length, width));
    return CKR_OK;
}
