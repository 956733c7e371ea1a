// PIN handling of the profiles: the base PIN descriptions, the encoding of
// a typed PIN for the card, verify, change and unblock (with the one-shot
// PIN-pad request of the reader), the tries left and their cache, the PIN
// expiry setting and the token labels.
#include "pkcs11/profiles/CProfile.h"

#include "der/crypto/Des.h"
#include "der/crypto/Sha1.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/profiles/ProfileSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The cache-service key of a PIN's tries left.
constexpr uint32_t kPinStatusKeyBase = 0x20000;

// Lower-case a to f is refused on purpose: "0x3a" does not count as a raw PIN and stays the four
// typed characters, while "0x3A" becomes one byte.
bool IsUpperHex(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsUpperHex has accepted; nothing is checked here. '7' gives 7 and 'C'
// gives 12.
uint8_t HexValue(uint8_t c)
{
    return c <= '9' ? static_cast<uint8_t>(c - '0') : static_cast<uint8_t>(c - 'A' + 10);
}

// "0x" and an even number of upper-case hex digits: decoded in place.
bool DecodeRawPin(PinRecord* pin)
{
    // The shortest raw form is "0x" with one byte, hence 4. An odd length cannot be whole bytes,
    // so such a value is left as ordinary text.
    if (pin->length < 4 || pin->length % 2 != 0 || pin->value[0] != '0' || pin->value[1] != 'x')
        return false;
    // All digits are checked before the first write, so a false return leaves the record as it was
    // typed.
    for (uint64_t i = 2; i < pin->length; ++i)
        if (!IsUpperHex(pin->value[i]))
            return false;
    // Decoding in place works because byte i is written after characters 2 + 2i and 3 + 2i are
    // read, and the write position stays behind the read position. "0x31A0" has length 6 and
    // becomes the two bytes 31 A0.
    const uint64_t bytes = (pin->length - 2) / 2;
    for (uint64_t i = 0; i < bytes; ++i)
        pin->value[i] =
            static_cast<uint8_t>(HexValue(pin->value[2 + 2 * i]) << 4 | HexValue(pin->value[3 + 2 * i]));
    // The tail still holds typed digits after the value has shrunk, so it is wiped before the
    // length is cut.
    SecureWipe(pin->value + bytes, pin->length - bytes);
    pin->length = bytes;
    return true;
}

// a-z become A-Z; a byte of 0x80 or above with a byte after it starts a
// two-byte sequence whose second byte is lowered by 32 (the UTF-8 forms of
// the lower-case Latin-1 letters become their upper-case forms).
void UpperCase(uint8_t* value, uint64_t length)
{
    for (uint64_t i = 0; i < length; ++i)
    {
        if (value[i] >= 'a' && value[i] <= 'z')
            value[i] = static_cast<uint8_t>(value[i] - 32);
        else if (value[i] >= 0x80 && i + 1 < length)
        {
            // For example, C3 A9 becomes C3 89. The length does not change, so no caller has to
            // check for room.
            value[i + 1] = static_cast<uint8_t>(value[i + 1] - 32);
            // Steps over the second byte, which is itself 0x80 or above and would otherwise be
            // taken for the start of another sequence.
            ++i;
        }
    }
}

// Two digits per byte, the first in the high nibble; an odd last digit
// takes the pad byte's low nibble.  With the format-2 block the digits
// follow a first byte 0x20 plus the digit count.
void PackBcd(PinRecord* pin, const PinInfo& info)
{
    // Packing goes through a separate buffer because the format-2 block shifts the output by one
    // byte, and writing that in place would overwrite digits not yet read.
    uint8_t packed[CARD_PIN_VALUE_MAX] = {};
    const uint64_t digits = pin->length;
    const uint64_t start = (info.flags & PIN_FLAG_FORMAT2) != 0 ? 1 : 0;
    // With pad byte FF, "12345" becomes 12 34 5F and the length 3. With the format-2 block it
    // becomes 25 12 34 5F and the length 4.
    for (uint64_t i = 0; i < digits; i += 2)
    {
        const uint8_t high = static_cast<uint8_t>((pin->value[i] - '0') & 0x0F);
        const uint8_t low =
            i + 1 < digits ? static_cast<uint8_t>((pin->value[i + 1] - '0') & 0x0F) : (info.padByte & 0x0F);
        packed[start + i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    // The digit count shares this byte with the 2 in the high nibble, so it has to fit in the low
    // nibble, that is, be at most 15.
    if (start != 0)
        packed[0] = static_cast<uint8_t>(0x20 | digits);
    const uint64_t length = start + (digits + 1) / 2;
    // The whole value is cleared, not just the part used, as the packed form is shorter than the
    // typed digits and would leave some of them behind.
    SecureWipe(pin->value, sizeof pin->value);
    std::memcpy(pin->value, packed, length);
    pin->length = length;
    SecureWipe(packed, sizeof packed);
}

// Replaces the value by the first storedLength bytes of its SHA-1 digest. A stored length of 8
// keeps eight bytes, and one above 20 keeps the full 20, so the resulting length can be below
// storedLength.
void DigestPin(PinRecord* pin, const PinInfo& info)
{
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, pin->value, pin->length);
    uint8_t digest[20];
    Sha1Final(context, digest);
    SecureWipe(&context, sizeof context);
    const uint64_t length = std::min<uint64_t>(info.storedLength, sizeof digest);
    SecureWipe(pin->value, sizeof pin->value);
    std::memcpy(pin->value, digest, length);
    pin->length = length;
    SecureWipe(digest, sizeof digest);
}

// Zero-filled to whole blocks, single DES in CBC mode under the configured
// reduction key (also the initial chaining value); the last stored-length
// bytes of the cipher text are the PIN.
void ReducePin(PinRecord* pin, const PinInfo& info)
{
    // The caller must make sure that the PIN is longer than storedLength. The subtraction that
    // finds the kept bytes relies on it.
    uint8_t key[8];
    ProfileGetPinReductionKey(key);
    DesKeySchedule schedule;
    DesSetKey(schedule, key);
    uint8_t chain[8];
    std::memcpy(chain, key, sizeof chain);
    SecureWipe(key, sizeof key);

    // Rounds up to whole blocks: 12 bytes become 16, of which the last four are set to zero. A
    // length that is already a multiple of 8 gets no extra block.
    const uint64_t length = (pin->length + 7) / 8 * 8;
    std::memset(pin->value + pin->length, 0, length - pin->length);
    for (uint64_t block = 0; block < length; block += 8)
    {
        uint8_t* bytes = pin->value + block;
        for (int i = 0; i < 8; ++i)
            bytes[i] ^= chain[i];
        DesCrypt(kDesFullBlock, bytes, bytes, schedule);
        // The cipher text of this block is mixed into the next one, so the last block depends on
        // every byte of the PIN. That is why the end of the result is kept and not its start.
        std::memcpy(chain, bytes, sizeof chain);
    }
    SecureWipe(chain, sizeof chain);
    const uint64_t kept = info.storedLength;
    // With a stored length of 8 and 16 bytes of cipher text, bytes 8 to 15 move to the front. The
    // two ranges can overlap when more than half is kept, hence memmove.
    std::memmove(pin->value, pin->value + length - kept, kept);
    SecureWipe(pin->value + kept, sizeof pin->value - kept);
    pin->length = kept;
}

// Decimal, or hexadecimal after "0x".
uint64_t ParseNumber(const std::string& text)
{
    // "600" and "0x258" both give 600. Text that does not begin with a number gives 0, and parsing
    // stops at the first character that is not a digit.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return std::strtoull(text.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
}

// The card encoding of a PIN that is not raw, by the description's flags:
// terminated, upper case, packed BCD or half-nibble digits, padded to the
// stored length, then digested or reduced.
void EncodePinValue(PinRecord* pin, const PinInfo& info, uint64_t flags)
{
    // The zero byte is added only while there is room below storedLength and the value does not
    // already end in one. It comes before padding, so it separates the PIN from the pad bytes.
    if (info.terminate && pin->length > 0 && pin->length < info.storedLength &&
        pin->value[pin->length - 1] != 0)
        pin->value[pin->length++] = 0;
    if ((flags & PIN_FLAG_CASE_SENSITIVE) == 0)
        UpperCase(pin->value, pin->length);
    // BCD takes precedence when both flags are set. The half-nibble form lowers each byte by 0x40,
    // so 0x4A becomes 0x0A.
    if ((flags & PIN_FLAG_BCD) != 0)
        PackBcd(pin, info);
    else if ((flags & PIN_FLAG_HALF_NIBBLE) != 0)
        for (uint64_t i = 0; i < pin->length; ++i)
            pin->value[i] = static_cast<uint8_t>(pin->value[i] - 0x40);
    // Runs after packing, so storedLength counts packed bytes here and not digits. The flag is
    // read from the parameter and not from info, because FormatPin takes it away for an empty
    // value on unblock.
    if ((flags & PIN_FLAG_NEEDS_PADDING) != 0 && pin->length < info.storedLength)
    {
        std::memset(pin->value + pin->length, info.padByte, info.storedLength - pin->length);
        pin->length = info.storedLength;
    }
    // The digest covers the padded value, so a change to the padding changes the digest as well.
    // The DES reduction is left out when the value already fits the stored length.
    if ((flags & PIN_FLAG_SHA1) != 0)
        DigestPin(pin, info);
    else if ((flags & PIN_FLAG_DES_REDUCED) != 0 && pin->length > info.storedLength)
        ReducePin(pin, info);
}

} // namespace

// ---- Descriptions ------------------------------------------------------------

uint64_t CProfile::GetPinCount()
{
    return 1;
}

// The user PINs are numbered without gaps, so the count alone decides which exist. With the base
// count of 1, these are the SO PIN and CARD_PIN_USER1.
bool CProfile::HasPin(uint8_t pinType)
{
    const uint64_t count = GetPinCount();
    switch (pinType)
    {
    case CARD_PIN_SO:
        return true;
    case CARD_PIN_USER1:
        return count >= 1;
    case CARD_PIN_USER2:
        return count >= 2;
    case CARD_PIN_USER3:
        return count >= 3;
    case CARD_PIN_USER4:
        return count >= 4;
    default:
        return false;
    }
}

CK_RV CProfile::GetPinInfo(uint8_t pinType, PinInfo* info)
{
    *info = PinInfo();
    // The base description asks for no padding, packing or digest, so a typed PIN keeps its bytes,
    // and its length is limited by the record's room alone.
    info->minimumLength = 0;
    info->maximumLength = CARD_PIN_VALUE_MAX;
    info->storedLength = CARD_PIN_VALUE_MAX;
    info->flags = PIN_FLAG_CASE_SENSITIVE;
    if (pinType == CARD_PIN_SO)
        info->flags |= PIN_FLAG_SO_PIN;
    else if (pinType == CARD_PIN_UNBLOCK)
        info->flags |= PIN_FLAG_UNBLOCKING_PIN;
    return CKR_OK;
}

CK_RV CProfile::GetPinReference(uint8_t pinType, uint8_t* reference)
{
    // The unblock bit is dropped first, so an unblocking PIN gets the reference of the PIN it
    // belongs to. Types other than the first two user PINs get 0.
    const uint8_t type = pinType & static_cast<uint8_t>(~CARD_PIN_UNBLOCK);
    *reference = type == CARD_PIN_USER1 ? 1 : type == CARD_PIN_USER2 ? 2 : 0;
    return CKR_OK;
}

// ---- Encoding ------------------------------------------------------------------

CK_RV CProfile::FormatPin(uint32_t mode, PinRecord* pin)
{
    // The formatted mark makes a repeated call harmless: encoding a second time would pack or
    // digest a value that is already in card form. A null record or one without a PIN type counts
    // as nothing to do.
    if (pin == nullptr || pin->pinType == CARD_PIN_NONE || pin->formatted)
        return CKR_OK;
    pin->formatted = 1;

    PinInfo info;
    CK_RV rv = GetPinInfoForFormat(pin->pinType, &info);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin info");
        return rv;
    }

    // A length beyond the record's room is refused before any byte is read.
    if (pin->length > CARD_PIN_VALUE_MAX)
    {
        TraceWrite("Profile - Pin to short or to long (%d [%d->%d])", pin->length, info.minimumLength,
                   info.maximumLength);
        return CKR_PIN_LEN_RANGE;
    }
    // A raw value skips the length and digit checks and the encoding. While the card reports a
    // valid challenge, the same holds for the unblocking record, so that its value reaches the
    // card unaltered; the new PIN, without the unblock bit, is still encoded.
    bool raw = DecodeRawPin(pin);
    if (mode == PROFILE_PIN_UNBLOCK && (pin->pinType & CARD_PIN_UNBLOCK) != 0 && card->IsChallengeValid())
        raw = true;
    if ((info.flags & PIN_FLAG_INITIALIZED) == 0)
        TraceWrite("Profile - Pin NOT initialized");
    // An empty PIN asks for entry at the reader. The mark alone does nothing: verify, change and
    // unblock also test ReaderHasPinPad before they make a request.
    if (pin->length == 0)
        pin->usePinPad = 1;
    // The minimum does not apply to a PIN being verified. With a minimum of 4, a three-character
    // PIN goes on to the card on verify but is refused as a new PIN.
    uint64_t minimum = mode == PROFILE_PIN_VERIFY ? 0 : info.minimumLength;
    uint64_t flags = info.flags;
    // Pad bytes the caller has already added are removed, so that the length check sees the PIN
    // itself; EncodePinValue puts them back. With pad byte FF, "1234" followed by four FF bytes is
    // checked as length 4.
    if (!raw && (flags & PIN_FLAG_NEEDS_PADDING) != 0)
        while (pin->length > 0 && pin->value[pin->length - 1] == info.padByte)
            pin->value[--pin->length] = 0;
    // An empty value has to stay empty on unblock. With the padding flag left on, it would be
    // filled up to storedLength and look like a PIN made of pad bytes.
    if (mode == PROFILE_PIN_UNBLOCK && pin->length == 0)
    {
        minimum = 0;
        flags &= ~PIN_FLAG_NEEDS_PADDING;
    }

    rv = CheckPinValue(*pin, minimum, info, flags, raw);
    if (rv == CKR_OK && !raw)
        EncodePinValue(pin, info, flags);

    // The reference, local flag and path are filled in even when the value check failed; the final
    // return still reports that failure. An error from the reference lookup takes its place.
    const CK_RV referenced = GetPinReference(pin->pinType, &pin->reference);
    if (referenced != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin reference");
        return referenced;
    }
    pin->local = (info.flags & PIN_FLAG_LOCAL) != 0 ? 1 : 0;
    pin->keyPath = info.path;
    return rv;
}

// The unblocking PIN's own description is tried first. Where there is none, the one of the PIN it
// unblocks sets the lengths and the encoding.
CK_RV CProfile::GetPinInfoForFormat(uint8_t pinType, PinInfo* info)
{
    CK_RV rv = CKR_FUNCTION_FAILED;
    if ((pinType & CARD_PIN_UNBLOCK) != 0)
        rv = GetPinInfo(pinType, info);
    if (rv != CKR_OK)
        rv = GetPinInfo(pinType & static_cast<uint8_t>(~CARD_PIN_UNBLOCK), info);
    return rv;
}

CK_RV CProfile::CheckPinValue(const PinRecord& pin, uint64_t minimum, const PinInfo& info, uint64_t flags,
                              bool raw)
{
    // Padding and reduction write up to storedLength bytes into the record, so a description
    // larger than the record is refused, for raw values too.
    if (info.storedLength > CARD_PIN_VALUE_MAX)
    {
        TraceWrite("Profile - Internal buffer too small");
        return CKR_GENERAL_ERROR;
    }
    // The length is not checked for a raw value, for an empty one that will be typed at the
    // reader, or for a PIN already verified while the keepLoggedInLocked setting is on.
    const bool lengthChecked = !raw && !(pin.length == 0 && ReaderHasPinPad()) &&
                               !(ProfileGlobalSettings().keepLoggedInLocked.load() && pin.verified);
    if (lengthChecked && (pin.length < minimum || pin.length > info.maximumLength))
    {
        TraceWrite("Profile - Pin to short or to long (%d [%d->%d])", pin.length, minimum,
                   info.maximumLength);
        return CKR_PIN_LEN_RANGE;
    }
    // An empty value passes this test, as there is no character to refuse; whether it may be empty
    // was settled by the length check.
    if (!raw && (flags & PIN_FLAG_DIGITS) != 0 &&
        !std::all_of(pin.value, pin.value + pin.length, [](uint8_t c) { return c >= '0' && c <= '9'; }))
    {
        TraceWrite("Profile - Only digits allowed in pin");
        return CKR_PIN_INVALID;
    }
    return CKR_OK;
}

// ---- PIN-pad request -----------------------------------------------------------

void CProfile::RequestPinPad(uint8_t mode, const PinInfo& info)
{
    // The reader pointer is used without a test, so callers ask ReaderHasPinPad first.
    CReader* reader = Reader();
    reader->pinPadFlags =
        static_cast<uint8_t>(mode | ((info.flags & PIN_FLAG_BCD) != 0 ? READER_PINPAD_FORMAT2 : 0));
    // The minimum goes in the high byte and the maximum in the low byte: 4 and 8 give 0x0408. Both
    // have to be below 256 to stay in their own byte.
    reader->pinDigits = static_cast<uint16_t>(info.minimumLength << 8 | info.maximumLength);
}

void CProfile::ClearPinPad()
{
    // Called after the card command whether it succeeded or not, so that a request does not remain
    // set for a later command. Without a reader there is nothing to clear.
    CReader* reader = Reader();
    if (reader == nullptr)
        return;
    reader->pinPadFlags = 0;
    reader->pinDigits = 0;
}

// ---- Verify, change, unblock ---------------------------------------------------

CK_RV CProfile::VerifyPin(PinRecord* pin, bool select)
{
    // m_pinInfo is read right after this call, so it has to describe this PIN by then.
    CK_RV rv = PreparePin(pin);
    if (rv != CKR_OK)
        return rv;
    // The record borrows a pointer to the profile's member. The next change or unblock overwrites
    // what it points to, and the pointer must not outlive the profile.
    pin->pinInfo = &m_pinInfo;
    pin->keyPath = m_pinInfo.path;
    if (select)
    {
        // The application is selected before the PIN's own path, so the file selection starts from
        // there. SelectFile gets a copy of the path because it takes a non-const pointer, and
        // m_pinInfo must stay as it is.
        SelectApplication(nullptr);
        if (m_pinInfo.path.length != 0)
        {
            CardPath path = m_pinInfo.path;
            card->SelectFile(&path, nullptr, nullptr);
        }
    }
    const bool pinPad = pin->usePinPad && ReaderHasPinPad();
    if (pinPad)
        RequestPinPad(READER_PINPAD_VERIFY, m_pinInfo);
    rv = card->VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
        TraceWrite("Profile - Failed to verify pin");
    else if (pinPad)
        verifiedOnPinPad = 1;
    // Clears the request on failure as well; rv is kept so that the caller gets the card's answer.
    ClearPinPad();
    return rv;
}

CK_RV CProfile::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    // The old PIN is formatted in verify mode, so one below today's minimum can still be replaced.
    // The new PIN has to meet the minimum.
    CK_RV rv = FormatPin(PROFILE_PIN_VERIFY, oldPin);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to format old pin");
        return rv;
    }
    rv = FormatPin(PROFILE_PIN_NEW, newPin);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to format new pin");
        return rv;
    }
    // The old PIN's description serves both records from here on: its path, local flag and length
    // limits are the ones used for the command.
    rv = GetPinInfo(oldPin->pinType, &m_pinInfo);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin info");
        return rv;
    }
    if ((m_pinInfo.flags & PIN_FLAG_CHANGE_DISABLED) != 0)
    {
        TraceWrite("Profile - Pin change disabled");
        return CKR_FUNCTION_FAILED;
    }
    rv = GetPinReference(oldPin->pinType, &oldPin->reference);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin reference");
        return rv;
    }
    const uint8_t local = (m_pinInfo.flags & PIN_FLAG_LOCAL) != 0 ? 1 : 0;
    oldPin->pinInfo = newPin->pinInfo = &m_pinInfo;
    oldPin->local = newPin->local = local;
    oldPin->keyPath = m_pinInfo.path;
    SelectApplication(nullptr);
    if (m_pinInfo.path.length != 0)
    {
        CardPath path = m_pinInfo.path;
        card->SelectFile(&path, nullptr, nullptr);
    }
    // Both PINs have to be left to the reader. If one was typed at the computer, no request is
    // made.
    if (oldPin->usePinPad && newPin->usePinPad && ReaderHasPinPad())
        RequestPinPad(READER_PINPAD_CHANGE, m_pinInfo);
    rv = card->ChangePin(oldPin, newPin);
    // The values are compared in card form, as both have been encoded by now. Lengths are compared
    // first, so memcmp runs on equal lengths only.
    if (rv != CKR_OK)
        TraceWrite("Profile - Failed to change pin");
    else if (newPin->pinType != CARD_PIN_SO &&
             (newPin->length != oldPin->length ||
              std::memcmp(newPin->value, oldPin->value, newPin->length) != 0))
        ResetPinStatus(newPin);
    ClearPinPad();
    // Called for its effect on the cache, after failure too, since a wrong old PIN uses up a try.
    // Its result is dropped, and rv still reports the change itself.
    GetPinStatus(oldPin->pinType);
    return rv;
}

CK_RV CProfile::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    CK_RV rv = FormatPin(PROFILE_PIN_UNBLOCK, unblock);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to format puk");
        return rv;
    }
    // The new PIN is also formatted in unblock mode, so it may be empty; any other length has to
    // meet the minimum.
    rv = FormatPin(PROFILE_PIN_UNBLOCK, newPin);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to format pin");
        return rv;
    }
    // Here the description is the new PIN's and not the unblocking PIN's, so the PIN being
    // unblocked decides whether unblocking is allowed and which path is selected.
    rv = GetPinInfo(newPin->pinType, &m_pinInfo);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin info");
        return rv;
    }
    if ((m_pinInfo.flags & PIN_FLAG_UNBLOCK_DISABLED) != 0)
    {
        TraceWrite("Profile - Pin unlock disabled");
        return CKR_FUNCTION_FAILED;
    }
    rv = GetPinReference(newPin->pinType, &newPin->reference);
    if (rv != CKR_OK)
    {
        TraceWrite("Profile - Failed to get pin reference");
        return rv;
    }
    // An unblocking PIN whose own reference is 0 or cannot be found takes that of the PIN it
    // unblocks. For CARD_PIN_USER2 under the base references, that is 2.
    uint8_t unblockReference = 0;
    if (GetPinReference(unblock->pinType, &unblockReference) != CKR_OK || unblockReference == 0)
        unblock->reference = newPin->reference;
    newPin->pinInfo = &m_pinInfo;
    newPin->local = (m_pinInfo.flags & PIN_FLAG_LOCAL) != 0 ? 1 : 0;
    newPin->keyPath = m_pinInfo.path;
    SelectApplication(nullptr);
    if (m_pinInfo.path.length != 0)
    {
        CardPath path = m_pinInfo.path;
        card->SelectFile(&path, nullptr, nullptr);
    }
    if (unblock->usePinPad && newPin->usePinPad && ReaderHasPinPad())
        RequestPinPad(READER_PINPAD_UNBLOCK, m_pinInfo);
    rv = card->UnlockPin(unblock, newPin);
    if (rv != CKR_OK)
        TraceWrite("Profile - Failed to unlock pin");
    else
        ResetPinStatus(newPin);
    ClearPinPad();
    // Writes the tries left to the cache again, whether or not the unblock succeeded.
    GetPinStatus(newPin->pinType);
    return rv;
}

CK_RV CProfile::VerifyChallenge(const CardSpan* response)
{
    const CK_RV rv = card->AuthenticateAdmin(response);
    if (rv != CKR_OK)
        TraceWrite("Profile - Failed to verify challenge");
    return rv;
}

// ---- Tries left --------------------------------------------------------------

uint32_t CProfile::PinStatusKey(uint8_t pinType) const
{
    // The PIN type takes the low eight bits and the profile index sits above it, so the PINs of
    // one profile get separate entries. Index 3 and type 1 give 0x02000301.
    return static_cast<uint32_t>((profileIndex | kPinStatusKeyBase) << 8) | pinType;
}

CK_RV CProfile::ResetPinStatus(PinRecord* pin)
{
    // Sets the count held for this PIN to unknown. Change and unblock then call GetPinStatus,
    // which asks the card object again and stores the answer.
    card->SetPinStatus(pin, PIN_TRIES_UNKNOWN);
    MarkCardUpdated(pin, false);
    return CKR_OK;
}

uint64_t CProfile::GetPinStatus(uint8_t pinType)
{
    PinRecord pin;
    pin.pinType = pinType;
    if (GetPinReference(pinType, &pin.reference) != CKR_OK)
        return PIN_TRIES_UNKNOWN;
    // The card is brought to the right place before the question: first the root path, then the
    // PIN's own path or, without one, the application.
    if (applicationPath.length != 0)
        card->SetRootPath(applicationPath.data, applicationPath.length);
    PinInfo info;
    if (GetPinInfo(pinType, &info) == CKR_OK)
    {
        if (info.path.length != 0)
            card->SelectFile(&info.path, nullptr, nullptr);
        // A PIN verified on the PIN pad would be lost by a SELECT.
        else if (!(TestStateFlag(pinType) && ReaderHasPinPad()))
            SelectApplication(nullptr);
    }
    const uint64_t tries = card->GetPinStatus(&pin, true);
    // An unknown count is not stored, so a number cached earlier stays in place.
    if (tries != PIN_TRIES_UNKNOWN && cache != nullptr)
        cache->SetServiceNumber(cacheId.data, cacheId.length, PinStatusKey(pinType),
                                static_cast<uint32_t>(tries));
    return tries;
}

uint64_t CProfile::PinTriesFlags(uint8_t pinType)
{
    PinRecord probe;
    probe.pinType = pinType;
    if (GetPinReference(pinType, &probe.reference) != CKR_OK)
        return 0;
    // Goes through the cached count, so it does not select anything itself. Three or more tries
    // give no flag.
    switch (GetPinStatusCached(&probe))
    {
    case 0:
        return PIN_FLAG_LOCKED;
    case 1:
        return PIN_FLAG_ONE_TRY;
    case 2:
        return PIN_FLAG_TWO_TRIES;
    default:
        return 0;
    }
}

uint64_t CProfile::GetPinStatusCached(PinRecord* pin)
{
    uint32_t tries = 0;
    // The cached number wins when there is one. Otherwise the card object is asked, and its answer
    // is not written to the cache here.
    if (cache != nullptr &&
        cache->GetServiceNumber(cacheId.data, cacheId.length, PinStatusKey(pin->pinType), &tries) == CKR_OK)
        return tries;
    return card->GetPinStatus(pin, false);
}

uint64_t CProfile::GetPinStatusFlags(uint8_t pinType)
{
    // For the four user PINs the result starts as the number of tries from GetPinStatus, not as
    // PIN_FLAG bits, and the call selects files on the card. Other types start at 0. The mark
    // comes from the description of the matching unblocking PIN.
    uint64_t flags = 0;
    if (pinType == CARD_PIN_USER1 || pinType == CARD_PIN_USER2 || pinType == CARD_PIN_USER3 ||
        pinType == CARD_PIN_USER4)
        flags = GetPinStatus(pinType);
    PinInfo unblock;
    if (GetPinInfo(static_cast<uint8_t>(pinType | CARD_PIN_UNBLOCK), &unblock) == CKR_OK &&
        (unblock.flags & PIN_FLAG_PROFILE_MARK) != 0)
        flags |= PIN_STATUS_MARKED;
    return flags;
}

// ---- Expiry --------------------------------------------------------------------

uint64_t CProfile::GetPinExpire()
{
    // 0xFFFFFFFF means not worked out yet. Storing 0 before anything else makes each early return,
    // and a list without a match, remembered as 0.
    if (pinExpire != 0xFFFFFFFF)
        return pinExpire;
    pinExpire = 0;
    const std::string setting = ProfilePinExpire();
    if (ReaderHasPinPad() || setting.empty())
        return 0;
    // Without a comma the setting is one number for all cards. Otherwise it is a list of
    // "number,pattern" items separated by semicolons.
    if (setting.find(',') == std::string::npos)
    {
        pinExpire = ParseNumber(setting);
        return pinExpire;
    }
    char key[160];
    std::snprintf(key, sizeof key, "%s %u.%u", card->model != nullptr ? card->model : "", versionMajor,
                  versionMinor);
    // The first matching item wins, so a "*" item belongs at the end. With "600,ModelA 2;300,*",
    // the key "ModelA 2.1" gives 600 and "ModelB 1.0" gives 300.
    size_t begin = 0;
    while (begin < setting.size())
    {
        size_t end = setting.find(';', begin);
        if (end == std::string::npos)
            end = setting.size();
        // Number and pattern are at most 32 characters each.
        const std::string item = setting.substr(begin, end - begin);
        const size_t comma = item.find(',');
        // An item without a comma ends the search, and later items are not looked at.
        if (comma == std::string::npos)
            break;
        const std::string number = item.substr(0, std::min<size_t>(comma, 32));
        const std::string pattern = item.substr(comma + 1, 32);
        // The pattern has to match only the beginning of the key: "ModelA 2" fits version 2.1 and
        // also 20.1. An empty pattern fits every key.
        if (pattern == "*" || std::strncmp(key, pattern.c_str(), pattern.size()) == 0)
        {
            pinExpire = ParseNumber(number);
            break;
        }
        begin = end + 1;
    }
    return pinExpire;
}

// ---- Token labels --------------------------------------------------------------

CK_RV CProfile::GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix)
{
    // The longest label, "SmartCard (PIN1)", takes 9 + 7 = 16 characters, so a buffer that passes
    // this test has room for it.
    if (size <= 16)
    {
        TraceWrite("Profile - Buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    static const char kLabel[] = "SmartCard";
    // The field is filled with spaces up to its size and gets no terminating zero, so callers must
    // go by the size.
    std::memset(out, ' ', size);
    std::memcpy(out, kLabel, sizeof kLabel - 1);
    if (!suffix)
        return CKR_OK;
    const char* text = pinType == CARD_PIN_USER1   ? " (PIN1)"
                       : pinType == CARD_PIN_USER2 ? " (PIN2)"
                       : pinType == CARD_PIN_USER3 ? " (PIN3)"
                       : pinType == CARD_PIN_USER4 ? " (PIN4)"
                                                   : nullptr;
    // The suffix starts right after the nine characters of the label, over the spaces. PIN types
    // without a suffix text keep the plain label.
    if (text != nullptr)
        std::memcpy(out + sizeof kLabel - 1, text, std::strlen(text));
    return CKR_OK;
}

uint64_t CProfile::GetTokenLabelTrimmed(uint8_t pinType, char* out, uint64_t* length, bool suffix)
{
    char field[64];
    uint64_t used = 0;
    // On entry *length is the room in out; on return it is the number of characters written, 0 if
    // the label could not be built.
    if (GetTokenLabel(pinType, field, sizeof field, suffix) == CKR_OK)
    {
        used = sizeof field;
        while (used != 0 && field[used - 1] == ' ')
            --used;
        // A label longer than the caller's room is cut without an error, and no terminating zero
        // is added. "SmartCard (PIN1)" with room for 9 gives "SmartCard".
        used = std::min<uint64_t>(used, *length);
        std::memcpy(out, field, used);
    }
    *length = used;
    return used;
}
