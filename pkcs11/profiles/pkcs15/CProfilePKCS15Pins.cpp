// The PIN objects of the PKCS#15 profile: PIN types of the AODF records,
// the PIN that protects an object, PIN references and descriptions.
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// PinFlags bits (bit 0 is the most significant bit of the first octet).
bool HasPinFlag(const DerValue& flags, unsigned bit)
{
    // Bit 6 falls in octet 0 under mask 0x80 >> 6 = 0x02; bit 9 falls in octet 1 under mask 0x40.
    // A bit beyond the encoded octets counts as clear, so an empty flags value has no flag set.
    const uint64_t octet = bit / 8;
    return octet < flags.length && (flags.data[octet] & (0x80u >> (bit % 8))) != 0;
}

// These are bit numbers for HasPinFlag, not masks: 1, 6 and 7 select 0x40, 0x02 and 0x01 of the
// first octet.
constexpr unsigned kPinFlagLocal = 1;
constexpr unsigned kPinFlagUnblockingPin = 6;
constexpr unsigned kPinFlagSoPin = 7;

bool SameValue(const DerValue& a, const DerValue& b)
{
    // The length test comes first, so memcmp stays within both buffers, and two empty values are
    // equal without touching their data pointers.
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// Turns the numbering round so that PinFlags bit n ends up as 1 << n: the unblocking bit 6, stored
// as 0x02, becomes 0x40, and the SO bit 7, stored as 0x01, becomes 0x80.
uint8_t ReverseBits(uint8_t value)
{
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i)
        if (value & (1u << i))
            result |= static_cast<uint8_t>(0x80u >> i);
    return result;
}

// The description of the SO PIN when the AODF has no PIN object for it.
void DescribeBuiltInSoPin(PinInfo* info)
{
    info->minimumLength = 8;
    info->maximumLength = 24;
    info->storedLength = 24;
    info->padByte = 0;
    // Same layout as PinFlagsOf produces: 0x80, 0x10 and 0x01 stand for PinFlags bits 7 (SO PIN),
    // 4 and 0.
    info->flags = 0x91;
}

// The PinInfo flags of a PIN object's PinFlags (the first octet with its
// bit order reversed) and its encoding.
uint64_t PinFlagsOf(const Pkcs15PinAttributes& pin)
{
    uint64_t flags = pin.pinFlags.length != 0 ? ReverseBits(pin.pinFlags.data[0]) : 0;
    // A record without a pinType is handled as type 2, which adds no bits. The four other listed
    // encodings all include 0x100, and GetPinInfo relies on that to tell them from utf8 with a
    // single test.
    switch (pin.pinType.present ? pin.pinType.value : 2)
    {
    case 0: // bcd
        flags |= 0x300;
        break;
    case 1: // ascii-numeric
        flags |= 0x100;
        break;
    case 3: // half-nibble-bcd
        flags |= 0x500;
        break;
    case 4: // iso9564-1
        flags |= 0x40300;
        break;
    default: // utf8
        break;
    }
    return flags;
}

// The lengths, pad byte, path and label of a PIN object.
void DescribePinObject(const Pkcs15AuthObject& object, PinInfo* info)
{
    const Pkcs15PinAttributes& pin = object.pin;
    // The same default as in PinFlagsOf; both must agree, or the flags and the maximum length
    // would describe different encodings.
    const uint64_t encoding = pin.pinType.present ? pin.pinType.value : 2;
    info->minimumLength = static_cast<uint8_t>(pin.minLength.value);
    info->storedLength = static_cast<uint8_t>(std::min<uint64_t>(pin.storedLength.value, CARD_PIN_VALUE_MAX));
    // An explicit maxLength wins. Otherwise the maximum follows from the stored bytes: 8 bytes of
    // bcd hold 16 digits, 6 bytes of iso9564-1 give 2 * 6 - 2 = 10, and 8 or more give 12. The
    // remaining encodings take one character per stored byte.
    uint64_t maximum = info->storedLength;
    if (pin.maxLength.present)
        maximum = pin.maxLength.value;
    else if (encoding == 4)
        maximum = info->storedLength < 8 ? 2u * info->storedLength - 2 : 12;
    else if (encoding == 0)
        maximum = 2u * info->storedLength;
    // The field has one byte, so larger values are held at 255 instead of wrapping to a small
    // maximum.
    info->maximumLength = static_cast<uint8_t>(std::min<uint64_t>(maximum, 0xFF));
    if (pin.padChar.length != 0)
        info->padByte = pin.padChar.data[0];
    info->path.SetPath(pin.path.efidOrPath.data,
                       std::min<uint64_t>(pin.path.efidOrPath.length, CARD_PATH_INLINE));
    // One byte is kept back for the terminator; a longer label is cut, and an empty one leaves
    // just the terminator without reading the data pointer.
    const uint64_t labelLength = std::min<uint64_t>(object.common.label.length, CARD_PIN_LABEL_MAX - 1);
    if (labelLength != 0)
        std::memcpy(info->label, object.common.label.data, labelLength);
    info->label[labelLength] = '\0';
}

} // namespace

bool CProfilePKCS15::IsUserPin(const Pkcs15AuthObject& object) const
{
    // SO and unblocking PINs are left out here, so they never shift the ranks that FindAuthObject
    // and GetPinTypeForAuthId count with this test.
    return object.kind == 1 && !HasPinFlag(object.pin.pinFlags, kPinFlagSoPin) &&
           !HasPinFlag(object.pin.pinFlags, kPinFlagUnblockingPin);
}

uint64_t CProfilePKCS15::GetPinCount()
{
    uint64_t count = 0;
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
    {
        // A negative entry ends the record table, so the scan stops there. A record that does not
        // decode is merely passed over and does not count.
        if (m_records[PKCS15_KIND_AUTH_OBJECTS][i].entry < 0)
            break;
        Pkcs15AuthObject object;
        if (DecodeAuth(i, &object) && IsUserPin(object))
            ++count;
    }
    return count;
}

// Works in two steps: find the PIN that the type names, then, if the unblock bit is set, find the
// PUK belonging to that PIN. The index is written only on success.
CK_RV CProfilePKCS15::FindAuthObject(uint8_t pinType, uint64_t* index)
{
    // The PIN itself: the SO PIN, or the user PIN of the rank.
    uint64_t rank = 1;
    // The low four bits are one-hot: 1, 2, 4 and 8 mean the first to fourth user PIN in record
    // order. GetPinTypeForAuthId builds its result from the same ranks, so the two mappings must
    // change together. For the SO PIN the rank is not used.
    switch (pinType & 0x0F)
    {
    case 2:
        rank = 2;
        break;
    case 4:
        rank = 3;
        break;
    case 8:
        rank = 4;
        break;
    default:
        break;
    }
    const bool so = (pinType & CARD_PIN_SO) != 0;
    uint64_t found = PKCS15_MAX_RECORDS;
    Pkcs15AuthObject pin;
    uint64_t users = 0;
    for (uint64_t i = 0; i < PKCS15_MAX_RECORDS && found == PKCS15_MAX_RECORDS; ++i)
    {
        if (m_records[PKCS15_KIND_AUTH_OBJECTS][i].entry < 0)
            break;
        if (!DecodeAuth(i, &pin))
            continue;
        // The counter advances only for user PINs, because && evaluates ++users after IsUserPin
        // holds. The loop ends as soon as a record matches, which leaves that record decoded in
        // pin for the PUK search below.
        if (so ? HasPinFlag(pin.pin.pinFlags, kPinFlagSoPin) : IsUserPin(pin) && ++users == rank)
            found = i;
    }
    if (found == PKCS15_MAX_RECORDS)
    {
        TraceWrite("PKCS15 - Failed to locate the pin");
        return CKR_DEVICE_ERROR;
    }
    if ((pinType & CARD_PIN_UNBLOCK) == 0)
    {
        *index = found;
        return CKR_OK;
    }
    // Its unblocking PIN: named by the PIN's authId.
    uint64_t firstPukAfter = PKCS15_MAX_RECORDS;
    uint64_t anyMatch = PKCS15_MAX_RECORDS;
    // Candidates in falling order of preference: an unblocking PIN whose authId the PIN names, any
    // PIN record so named, then the first unblocking PIN after the PIN. Records before the PIN are
    // not considered, since the scan starts at its own index.
    for (uint64_t i = found; i < PKCS15_MAX_RECORDS; ++i)
    {
        if (m_records[PKCS15_KIND_AUTH_OBJECTS][i].entry < 0)
            break;
        Pkcs15AuthObject other;
        if (!DecodeAuth(i, &other) || other.kind != 1)
            continue;
        const bool puk = HasPinFlag(other.pin.pinFlags, kPinFlagUnblockingPin);
        // An empty authId names nothing; without the length test it would match records that have
        // no authId either.
        const bool named = pin.common.authId.length != 0 && SameValue(other.authId, pin.common.authId);
        if (puk && named)
        {
            *index = i;
            return CKR_OK;
        }
        if (puk && i > found && firstPukAfter == PKCS15_MAX_RECORDS)
            firstPukAfter = i;
        if (named && anyMatch == PKCS15_MAX_RECORDS)
            anyMatch = i;
    }
    if (anyMatch != PKCS15_MAX_RECORDS)
    {
        *index = anyMatch;
        return CKR_OK;
    }
    TraceWrite("PKCS15 - Failed to locate the puk");
    if (firstPukAfter != PKCS15_MAX_RECORDS)
    {
        TraceWrite("PKCS15 - Will take first puk after pin object as default");
        *index = firstPukAfter;
        return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

// The result starts as user PIN 1 and stays so when there is neither an authId nor rules, when the
// rules do not decode, or when no record matches. A non-empty authId takes precedence, and the
// rules are then not looked at.
CK_RV CProfilePKCS15::GetPinTypeForAuthId(const DerValue& authId, uint8_t* pinType, const DerValue* rules)
{
    *pinType = CARD_PIN_USER1;
    // One pass over the PIN records, counting user PINs: the first record
    // whose own authId is one of the wanted decides.
    const auto lookUp = [&](const DerValue* wanted, uint64_t count, bool* matched) -> CK_RV
    {
        *matched = false;
        uint64_t users = 0;
        for (uint64_t i = 0; i < PKCS15_MAX_RECORDS; ++i)
        {
            if (m_records[PKCS15_KIND_AUTH_OBJECTS][i].entry < 0)
                break;
            Pkcs15AuthObject object;
            if (!DecodeAuth(i, &object) || object.kind != 1)
                continue;
            const bool user = IsUserPin(object);
            if (user)
                ++users;
            bool named = false;
            for (uint64_t w = 0; w < count && !named; ++w)
                named = SameValue(object.authId, wanted[w]);
            if (!named)
                continue;
            *matched = true;
            if (HasPinFlag(object.pin.pinFlags, kPinFlagSoPin))
            {
                *pinType = CARD_PIN_SO;
                return CKR_OK;
            }
            // The named record is neither an SO nor a user PIN, so the search ends as matched and
            // the preset user PIN 1 stands.
            if (!user)
                return CKR_OK;
            // The type has four user bits. The third user PIN gives 1 << 2 = 4, while a fifth
            // would give 16, outside the low four bits, so it is refused.
            if (users > 4)
            {
                TraceWrite("PKCS15 - We only support 4 pin objects");
                return CKR_DEVICE_ERROR;
            }
            *pinType = static_cast<uint8_t>(1u << (users - 1));
            return CKR_OK;
        }
        return CKR_OK;
    };
    if (authId.length != 0)
    {
        bool matched = false;
        return lookUp(&authId, 1, &matched);
    }
    if (rules == nullptr || rules->length == 0)
        return CKR_OK;
    // The decoded rules go on the heap to keep them off the stack, and nothrow lets a failed
    // allocation come back as CKR_HOST_MEMORY instead of an exception.
    std::unique_ptr<Pkcs15AccessControlRules> decoded(new (std::nothrow) Pkcs15AccessControlRules);
    if (!decoded)
        return CKR_HOST_MEMORY;
    if (CDerPkcs15::DecodeAccessControlRules(decoded.get(), rules->data, rules->length) != kDerOk)
        return CKR_OK;
    for (uint64_t r = 0; r < decoded->count && r < kPkcs15MaxRules; ++r)
    {
        const Pkcs15AccessControlRule& rule = decoded->rules[r];
        // accessMode: read (0), update (1), execute (2).
        const uint8_t mode = rule.accessMode.length != 0 ? rule.accessMode.data[0] : 0;
        // 0x60 joins update (0x40) and execute (0x20). A rule with mode 0x80, read alone, says
        // nothing about the PIN wanted here and is skipped.
        if ((mode & 0x60) == 0)
            continue;
        if (rule.condition.kind == kPkcs15ConditionAuthId)
        {
            *pinType = CARD_PIN_USER1;
            return CKR_OK;
        }
        if (rule.condition.kind != kPkcs15ConditionOr)
            continue;
        DerValue members[kPkcs15MaxConditions];
        uint64_t count = 0;
        // Direct authId members are collected and other kinds of condition are dropped. If none of
        // them belongs to a PIN record, the next rule gets its turn.
        for (uint64_t c = 0; c < rule.condition.count && c < kPkcs15MaxConditions; ++c)
            if (rule.condition.conditions[c].kind == kPkcs15ConditionAuthId)
                members[count++] = rule.condition.conditions[c].authId;
        bool matched = false;
        const CK_RV rv = lookUp(members, count, &matched);
        if (rv != CKR_OK || matched)
            return rv;
    }
    *pinType = CARD_PIN_USER1;
    return CKR_OK;
}

bool CProfilePKCS15::IsProtectedByPin(const DerValue& authId, const DerValue* rules, uint8_t pinType)
{
    uint8_t found = 0;
    // A failed lookup counts as not protected. An object with neither authId nor rules counts as
    // protected by user PIN 1, the default of GetPinTypeForAuthId.
    return GetPinTypeForAuthId(authId, &found, rules) == CKR_OK && found == pinType;
}

bool CProfilePKCS15::RuleGrantsMode(const DerValue& authId, uint32_t modeBit, const DerValue& rules)
{
    std::unique_ptr<Pkcs15AccessControlRules> decoded(new (std::nothrow) Pkcs15AccessControlRules);
    if (!decoded || CDerPkcs15::DecodeAccessControlRules(decoded.get(), rules.data, rules.length) != kDerOk)
        return false;
    for (uint64_t r = 0; r < decoded->count && r < kPkcs15MaxRules; ++r)
    {
        const Pkcs15AccessControlRule& rule = decoded->rules[r];
        const uint64_t octet = modeBit / 8;
        const bool hasBit =
            octet < rule.accessMode.length && (rule.accessMode.data[octet] & (0x80u >> (modeBit % 8))) != 0;
        // The first rule that has the mode bit and a plain authId condition decides, even if a
        // later rule names the wanted authId. Rules with other kinds of condition are passed over.
        if (hasBit && rule.condition.kind == kPkcs15ConditionAuthId)
            return SameValue(rule.condition.authId, authId);
    }
    return false;
}

bool CProfilePKCS15::IgnoreUserConsent(uint8_t pinType)
{
    char value[16] = {};
    // Just the exact lower-case text "true" turns this on; a missing setting or other spelling
    // means false.
    return GetCardConfigString("SmartCard PKCS15", "IgnoreUserConsent", pinType, value, sizeof value) &&
           std::strcmp(value, "true") == 0;
}

// Zero means that nothing is configured, so a configured 0 has the same effect as no setting, and
// GetPinReference goes on to its other sources.
uint8_t CProfilePKCS15::GetDefaultPukReference(uint8_t pinType)
{
    char value[8] = {};
    if (!GetCardConfigString("SmartCard PKCS15", "DefaultRefPUK", pinType, value, 6))
        return 0;
    value[5] = '\0';
    return static_cast<uint8_t>(StrToInt(value));
}

// Always returns CKR_OK: the record's own pinReference is preferred, and the low four bits of the
// type are the last resort. For a PUK without a reference of its own, the PIN it unblocks supplies
// one in between.
CK_RV CProfilePKCS15::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    uint64_t index = 0;
    Pkcs15AuthObject object;
    if (FindAuthObject(pinType, &index) == CKR_OK && DecodeAuth(index, &object) &&
        object.pin.pinReference.present)
    {
        *reference = static_cast<uint8_t>(object.pin.pinReference.value);
        return CKR_OK;
    }
    *reference = static_cast<uint8_t>(pinType & 0x0F);
    if ((pinType & CARD_PIN_UNBLOCK) == 0)
        return CKR_OK;
    Pkcs15AuthObject pin;
    if (FindAuthObject(static_cast<uint8_t>(pinType & ~CARD_PIN_UNBLOCK), &index) != CKR_OK ||
        !DecodeAuth(index, &pin))
        return CKR_OK;
    // The configured reference comes first, then a one-byte authId of the PIN, then the PIN's own
    // reference.
    const uint8_t configured = GetDefaultPukReference(pinType);
    if (configured != 0)
        *reference = configured;
    else if (pin.common.authId.length == 1)
        *reference = pin.common.authId.data[0];
    else if (pin.pin.pinReference.present)
        *reference = static_cast<uint8_t>(pin.pin.pinReference.value);
    // A local PIN gets bit 0x80 in its reference, so an authId of 01 becomes 0x81. A configured
    // reference is taken as it is, without this bit.
    if (configured == 0 && HasPinFlag(pin.pin.pinFlags, kPinFlagLocal))
        *reference = static_cast<uint8_t>(*reference | 0x80);
    return CKR_OK;
}

CK_RV CProfilePKCS15::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    *info = PinInfo();
    uint64_t index = 0;
    CK_RV rv = FindAuthObject(pinType, &index);
    if (rv != CKR_OK)
    {
        // Only the SO PIN has a built-in description. An unblocking PIN that cannot be located
        // borrows the description of the PIN in the low four bits.
        if (pinType == CARD_PIN_SO)
        {
            DescribeBuiltInSoPin(info);
            return CKR_OK;
        }
        if ((pinType & CARD_PIN_UNBLOCK) != 0)
            rv = FindAuthObject(static_cast<uint8_t>(pinType & 0x0F), &index);
        if (rv != CKR_OK)
        {
            TraceWrite("PKCS15 - Failed to get pin location in EF(AODF)");
            return rv;
        }
    }
    Pkcs15AuthObject object;
    if (!DecodeAuth(index, &object))
    {
        TraceWrite("PKCS15 - Failed to get pin location in EF(AODF)");
        return CKR_DEVICE_ERROR;
    }
    uint64_t flags = PinFlagsOf(object.pin);
    DescribePinObject(object, info);
    flags |= PinExpiryFlags(pinType, object.pin.lastPinChange);
    flags |= PinTriesFlags(pinType);
    // The mark goes to an SO or unblocking PIN that allows a length of exactly 8. The mask 0x101
    // rules out PinFlags bit 0 and the encodings that add 0x100 in PinFlagsOf.
    if ((pinType == CARD_PIN_SO || (pinType & CARD_PIN_UNBLOCK) != 0) && (flags & 0x101) == 0 &&
        info->minimumLength <= 8 && info->maximumLength > 7)
        flags |= PIN_FLAG_PROFILE_MARK;
    info->flags = flags;
    return CKR_OK;
}

uint64_t CProfilePKCS15::PinExpiryFlags(uint8_t pinType, const DerValue& lastPinChange)
{
    // An expiry of zero days switches the check off.
    const uint64_t days = GetPinExpire();
    if (days == 0)
        return 0;
    static const char kNeverChanged[] = "00000000000000Z";
    // sizeof counts the terminator, hence the - 1: the card's value has 15 characters and no NUL.
    // This test applies to every PIN type and profile, unlike the one below.
    if (lastPinChange.length == sizeof kNeverChanged - 1 &&
        std::memcmp(lastPinChange.data, kNeverChanged, lastPinChange.length) == 0)
        return PIN_FLAG_EXPIRED;
    if (profileIndex != 0 || pinType != CARD_PIN_USER1)
        return 0;
    const int64_t last = ReadUpdateObject(false);
    // No known change time (0 or -1) counts as expired. With 90 days the limit is 90 * 86400 =
    // 7776000 seconds.
    if (last <= 0 || static_cast<int64_t>(Now()) - last > static_cast<int64_t>(days * 86400))
    {
        TraceWrite("PKCS15 - Internal pin expire");
        return PIN_FLAG_EXPIRED;
    }
    return 0;
}

CK_RV CProfilePKCS15::VerifyPin(PinRecord* pin, bool select)
{
    const CK_RV rv = CProfile::VerifyPin(pin, select);
    // The check comes after a successful verification because it may create or rewrite the update
    // object with this PIN. Its result does not affect the return value.
    if (rv == CKR_OK && pin->pinType == CARD_PIN_USER1)
        CheckUpdateCounterWith(pin);
    return rv;
}

CK_RV CProfilePKCS15::ResetPinStatus(PinRecord* pin)
{
    card->SetPinStatus(pin, PIN_TRIES_UNKNOWN);
    if (pin->pinType == CARD_PIN_USER1)
        MarkCardUpdated(pin, false);
    return CKR_OK;
}
