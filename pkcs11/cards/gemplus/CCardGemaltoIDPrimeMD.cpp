// The IDPrime MD driver (see CCardGemaltoIDPrimeMD.h).
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"

#include "der/crypto/Protect.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// Drives a smart card applet through ISO 7816 commands: it reads serial number and model,
// verifies, changes and unblocks PINs, and creates or deletes files and keys. Roles are first
// turned into card references and access conditions, and those bytes go into the templates sent to
// the card. Creating a file or key verifies the given PIN first, then sends the header, then
// content or key material. The serial text, the selected AID, the PIN policy and the
// pending-challenge flag are kept between calls, so whatever moves the card's selection must also
// drop the cached AID.
constexpr uint64_t kMdUnknownTries = 255;
// Assumed when the counter is not or cannot be asked for, so callers see a usable PIN instead of
// the unknown value 255.
constexpr uint64_t kMdDefaultTries = 3;
// Three 8-byte Triple DES keys; an SO PIN of another length is refused before a command is sent.
constexpr uint64_t kMdAdminKeyLength = 24;
// The access condition that no role satisfies. Unlisted roles map to it, so an unexpected role
// value locks an operation instead of opening it.
constexpr uint8_t kMdNever = 0xFF;

// The tag of the product name and of the older model name in EF 0025.
constexpr uint32_t kMdProductNameTag = 0x80001102;
constexpr uint32_t kMdModelNameTag = 0x80001101;

// Copies length bytes and adds the terminator, because card data carries none. The result comes
// from malloc, belongs to the caller and must be released with MdFreeText; null means out of
// memory.
char* MdCopyText(const uint8_t* bytes, uint64_t length)
{
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr)
        return nullptr;
    std::memcpy(text, bytes, length);
    text[length] = '\0';
    return text;
}

// Wipes up to the terminator, frees and nulls the pointer, so a second call does nothing. The text
// must come from malloc, which also binds the results of HexFromBytes that are stored in
// serialText.
void MdFreeText(char*& text)
{
    if (text != nullptr)
    {
        SecureWipe(text, std::strlen(text));
        std::free(text);
        text = nullptr;
    }
}

// A path record of 3F 00 and a file id.
CardPath MdMfPath(uint16_t id)
{
    // The id goes high byte first: 0x0201 gives the path 3F 00 02 01.
    const uint8_t bytes[4] = {0x3F, 0x00, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    CardPath path;
    path.SetPath(bytes, sizeof bytes);
    return path;
}

} // namespace

// ---- Construction ------------------------------------------------------------------

CCardGemaltoIDPrimeMD::CCardGemaltoIDPrimeMD(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength,
                                             int row)
    : CCardGemplus(cardReader, atrBytes, atrLength), atrRow(row)
{
    typeCode = CARD_TYPE_IDPRIME_MD;
    if (row < 0)
    {
        manufacturer = "Gemalto";
        model = "IDPrime MD";
    }
}

CCardGemaltoIDPrimeMD::~CCardGemaltoIDPrimeMD()
{
    // The model must not point into freed text.
    if (modelText != nullptr && model == modelText)
        model = "IDPrime MD";
    MdFreeText(serialText);
    MdFreeText(modelText);
    SecureWipe(&pinPolicy, sizeof pinPolicy);
    if (selectedAid.data != nullptr)
        SecureWipe(selectedAid.data, selectedAid.length);
    selectedAid.Free();
}

// ---- Serial number and model ---------------------------------------------------------

uint64_t CCardGemaltoIDPrimeMD::ReadMfFile(uint16_t id, uint8_t* out, uint64_t capacity)
{
    CardPath path = MdMfPath(id);
    CardSpan span;
    span.data = out;
    span.length = capacity;
    PinRecord none;
    if (ReadFile(&path, &span, &none, 0) != CKR_OK)
        return 0;
    return span.length;
}

// The first successful call fills serialText, and later calls copy from it without asking the
// card. If no source gives a serial, serialText stays null and the next call tries them again. On
// success *length is the character count and no terminator is written; a buffer that is too small
// fails and leaves *length alone.
CK_RV CCardGemaltoIDPrimeMD::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (serialText == nullptr)
    {
        // Must be decided before the block below, which can replace model with the name read from
        // the card and so lose the "SIS" marker.
        const bool sis = model != nullptr && std::strstr(model, "SIS") != nullptr;
        if (versionMajor > 4 || (versionMajor == 4 && versionMinor >= 40))
        {
            uint8_t info[64] = {};
            const uint64_t got = ReadMfFile(0x0025, info, sizeof info);
            // After the first byte: a 4-byte tag, a length byte, the value;
            // an entry that runs past what was read ends the walk.
            const uint8_t* product = nullptr;
            const uint8_t* older = nullptr;
            uint64_t productLength = 0;
            uint64_t olderLength = 0;
            uint64_t at = 1;
            // Five bytes are the smallest entry: tag and length with an empty value. An entry at 1
            // with a 10-byte value ends at 16, where the next one starts.
            while (at + 5 <= got)
            {
                const uint32_t tag = static_cast<uint32_t>(info[at]) << 24 | info[at + 1] << 16 |
                                     info[at + 2] << 8 | info[at + 3];
                const uint64_t n = info[at + 4];
                if (at + 5 + n > got)
                    break;
                // The first entry of a tag wins; later duplicates are passed over.
                if (tag == kMdProductNameTag && product == nullptr)
                {
                    product = info + at + 5;
                    productLength = n;
                }
                else if (tag == kMdModelNameTag && older == nullptr)
                {
                    older = info + at + 5;
                    olderLength = n;
                }
                at += 5 + n;
            }
            // A product name of "N/A" counts as absent, so the older model name is used instead.
            if (product != nullptr && productLength == 3 && std::memcmp(product, "N/A", 3) == 0)
                product = nullptr;
            const uint8_t* name = product != nullptr ? product : older;
            // Cut to 16 characters, the width of the model field in a PKCS#11 token information
            // record.
            const uint64_t nameLength =
                std::min<uint64_t>(product != nullptr ? productLength : olderLength, 16);
            if (name != nullptr && nameLength != 0)
            {
                char* copy = MdCopyText(name, nameLength);
                if (copy != nullptr)
                {
                    // The old text is released only once the new copy exists, so running out of
                    // memory leaves the former model in place. The pointer in model must be set
                    // again right after, since it may have pointed into the freed text.
                    MdFreeText(modelText);
                    modelText = copy;
                    model = modelText;
                }
            }
        }
        // The serial sources are tried in order: the text of file 0027 for SIS models, the hex
        // form of file 0201, then the card's CPLC data. Each is used only if the ones before it
        // gave nothing.
        if (sis)
        {
            uint8_t serial[19] = {};
            const uint64_t got = ReadMfFile(0x0027, serial, sizeof serial);
            if (got != 0)
                serialText = MdCopyText(serial, got);
        }
        if (serialText == nullptr)
        {
            uint8_t serial[16] = {};
            const uint64_t got = ReadMfFile(0x0201, serial, sizeof serial);
            // Takes the last 8 bytes as 16 hex digits. With 16 bytes read the slice starts at
            // offset 8; fewer than 8 bytes would put the start before the buffer, hence the check.
            if (got >= 8)
                serialText = HexFromBytes(serial + got - 8, 8);
        }
        if (serialText == nullptr && SelectApplet(nullptr) == CKR_OK)
        {
            uint8_t cplc[64] = {};
            uint64_t got = 0;
            // The slice covers bytes 13 to 20 of the answer, so at least 21 bytes must have
            // arrived.
            if (GetData(0x9F, 0x7F, cplc, &got, 0x2D, sizeof cplc) && got >= 21)
                serialText = HexFromBytes(cplc + 13, 8);
        }
        if (serialText != nullptr)
            ReadAppletInfo();
    }
    const uint64_t n = serialText != nullptr ? std::strlen(serialText) : 0;
    if (n == 0 || n > *length)
        return CKR_FUNCTION_FAILED;
    std::memcpy(text, serialText, n);
    *length = n;
    return CKR_OK;
}

// ---- Selection ---------------------------------------------------------------------------

CK_RV CCardGemaltoIDPrimeMD::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    if (aid != nullptr && length != 0 && length == selectedAid.length &&
        std::memcmp(aid, selectedAid.data, length) == 0)
        return CKR_OK;
    // The copy first: aid may point into selectedAid.
    CBuffer asked;
    if (aid != nullptr && length != 0 && asked.Assign(aid, length) != CKR_OK)
        return CKR_HOST_MEMORY;
    ForgetSelectedAid();
    const CK_RV rv = CCardGemplus::SelectAID(asked.data, asked.length, response);
    // Nothing is cached while secure messaging is active, so in that state each selection reaches
    // the card.
    if (rv == CKR_OK && asked.length != 0 && !sm.smActive)
        selectedAid.Assign(asked.data, asked.length);
    return rv;
}

// To be called whenever the card's selection changes by a way other than SelectAID; otherwise the
// next SelectAID with the old AID would be skipped although something else is selected.
void CCardGemaltoIDPrimeMD::ForgetSelectedAid()
{
    if (selectedAid.data != nullptr)
        SecureWipe(selectedAid.data, selectedAid.length);
    selectedAid.Free();
}

// ---- Applet information --------------------------------------------------------------------

void CCardGemaltoIDPrimeMD::ReadAppletInfo()
{
    // A nonzero major version marks the information as already read, which keeps repeated calls
    // from sending the whole series of GET DATA commands again.
    if (versionMajor != 0)
        return;
    CCardGemplus::ReadAppletVersion();
    uint8_t answer[256] = {};
    uint64_t got = 0;
    // The answer is a two-byte tag, a length byte and the value, so the length at index 2 plus 3
    // must equal the bytes received. Inside it a C0 entry holds the label and a C1 entry the
    // version.
    if (GetData(0x7F, 0x30, answer, &got, 28, sizeof answer) && got > 5 && answer[2] + 3u == got &&
        answer[3] == 0xC0)
    {
        const uint64_t labelLength = answer[4];
        // A label of 10 bytes puts the version's tag at 15, its length at 16 and its text at 17.
        // The check that follows proves both texts lie inside the answer before they are traced.
        const uint64_t versionAt = 5 + labelLength;
        if (versionAt + 2 <= got && answer[versionAt] == 0xC1 && versionAt + 2 + answer[versionAt + 1] <= got)
        {
            TraceWrite("CardGemplus - Applet label:   '%.*s'", static_cast<int>(labelLength), answer + 5);
            TraceWrite("CardGemplus - Applet version: '%.*s'", static_cast<int>(answer[versionAt + 1]),
                       answer + versionAt + 2);
        }
    }
    if (GetData(0xDF, 0x35, answer, &got, 5, sizeof answer) && got == 5 && answer[0] == 0xDF &&
        answer[1] == 0x35 && answer[2] == 0x02)
    {
        // The size is big-endian: 40 00 gives 16384 bytes. 7F FF is the one two-byte value below
        // 8000 that is above 7FFE, and it is traced with "(or more)", as are larger values.
        const unsigned memory = static_cast<unsigned>(answer[3]) * 256 + answer[4];
        TraceWrite("CardGemplus - Applet memory:  %u bytes %s", memory, memory > 0x7FFE ? "(or more)" : "");
    }
    GetData(0xDF, 0x31, answer, &got, 12, sizeof answer);
    if (GetData(0xDF, 0xA5, answer, &got, 18, sizeof answer) && got >= 2 && answer[0] == 0xA5 &&
        answer[1] + 2u == got)
    {
        uint64_t at = 2;
        // Each entry is a two-byte tag, a length byte and the value, so a one-byte setting takes 4
        // bytes. An entry running past the answer ends the walk, and fields without an entry keep
        // their former values.
        while (at + 3 <= got)
        {
            const uint16_t tag = static_cast<uint16_t>(answer[at] << 8 | answer[at + 1]);
            const uint64_t n = answer[at + 2];
            const uint8_t* value = answer + at + 3;
            if (at + 3 + n > got)
                break;
            // The length is checked together with the tag, so a known tag with an unexpected
            // length is ignored and never copied into a field of another size.
            if (n == 1)
            {
                switch (tag)
                {
                case 0xDF2A:
                    pinPolicy.df2a = value[0];
                    break;
                case 0xDF2D:
                    pinPolicy.df2d = value[0];
                    break;
                case 0xDF2F:
                    pinPolicy.df2f = value[0];
                    break;
                case 0xDF3A:
                    pinPolicy.df3a = value[0];
                    break;
                case 0xDF3B:
                    // Any nonzero value is stored as 1, unlike the neighbouring fields, which keep
                    // the raw byte.
                    pinPolicy.df3b = value[0] != 0 ? 1 : 0;
                    break;
                case 0xDF3D:
                    pinPolicy.df3d = value[0];
                    break;
                case 0xDF3E:
                    pinPolicy.df3e = value[0];
                    break;
                default:
                    break;
                }
            }
            else if (n == 4 && tag == 0xDF2E)
                std::memcpy(pinPolicy.df2e, value, 4);
            else if ((n == 8 || n == 16) && tag == 0xDF39)
            {
                std::memcpy(pinPolicy.df39, value, n);
                pinPolicy.df39Length = static_cast<uint8_t>(n);
            }
            at += 3 + n;
        }
    }
}

// ---- PIN roles -------------------------------------------------------------------------------

uint8_t CCardGemaltoIDPrimeMD::GetPinReference(uint8_t role)
{
    switch (role)
    {
    case CARD_PIN_USER1:
        return 0x11;
    case CARD_PIN_USER2:
        return 0x83;
    case CARD_PIN_USER3:
        return 0x84;
    case CARD_PIN_USER4:
        return 0x85;
    case CARD_PIN_SO:
        return 0x12;
    default:
        break;
    }
    if ((role & 0xF0) == CARD_PIN_UNBLOCK)
        return LookupPinReference(role & 0x0F, 0x84);
    return 0;
}

// Gives the condition byte used in access templates, which is not the same as the PIN reference:
// user 2 is verified as 0x83 but stands here as 0x13. Role 0xFF means no condition (00), and an
// unlisted role means never (FF).
uint8_t CCardGemaltoIDPrimeMD::ConditionForRole(uint8_t role)
{
    switch (role)
    {
    case CARD_PIN_USER1:
        return 0x11;
    case CARD_PIN_USER2:
        return 0x13;
    case CARD_PIN_USER3:
        return 0x14;
    case CARD_PIN_USER4:
        return 0x15;
    case CARD_PIN_SO:
        return 0x12;
    case 0xFF:
        return 0x00;
    default:
        return kMdNever;
    }
}

// Deletion does not tell the roles apart: each of the five named roles gives 0x18. Only the free
// and never cases match ConditionForRole.
uint8_t CCardGemaltoIDPrimeMD::DeleteConditionForRole(uint8_t role)
{
    switch (role)
    {
    case CARD_PIN_USER1:
    case CARD_PIN_USER2:
    case CARD_PIN_USER3:
    case CARD_PIN_USER4:
    case CARD_PIN_SO:
        return 0x18;
    case 0xFF:
        return 0x00;
    default:
        return kMdNever;
    }
}

// Asks the card for the template of one PIN and copies the first n bytes of the entry with the
// given tag. A value shorter than n is passed over, and out is written only when true is returned,
// so callers keep their preset bytes on failure.
bool CCardGemaltoIDPrimeMD::GetPinInfo(uint8_t role, uint16_t tag, uint8_t* out, uint64_t n)
{
    const uint8_t reference = GetPinReference(role);
    if (reference == 0 || out == nullptr)
        return false;
    const uint8_t list[] = {0xA0, 0x03, 0x83, 0x01, reference};
    uint8_t answer[258] = {};
    uint64_t got = 0;
    if (GetDataList(list, sizeof list, answer, 256, &got) != CKR_OK || lastStatusWord != 0x9000)
        return false;
    // The length byte must account for the whole answer, which makes got a reliable limit for the
    // walk below.
    if (got < 2 || answer[0] != 0xA0 || answer[1] + 2u != got)
        return false;
    uint64_t at = 2;
    while (at < got)
    {
        uint16_t found = answer[at++];
        // DF starts a two-byte tag, any other byte is a tag by itself: DF 21 04 is read as tag
        // DF21 with 4 bytes, 83 01 as tag 83 with 1 byte.
        if (found == 0xDF)
        {
            if (at >= got)
                return false;
            found = static_cast<uint16_t>(found << 8 | answer[at++]);
        }
        if (at >= got)
            return false;
        const uint64_t length = answer[at++];
        if (at + length > got)
            return false;
        if (found == tag && length >= n)
        {
            std::memcpy(out, answer + at, n);
            return true;
        }
        at += length;
    }
    return false;
}

// The fourth byte of entry DF21 names the PIN that unblocks this one. Its low six bits are used
// with bit 0x80 set, so 04 gives 0x84; FF or six zero bits mean none, and the fallback is
// returned.
uint8_t CCardGemaltoIDPrimeMD::LookupPinReference(uint8_t pinNumber, uint8_t fallback)
{
    uint8_t tries[4] = {};
    // The card is not queried while a challenge is pending, because ISO 7816-4 guarantees a
    // challenge only for the next command. A lookup here could make the prepared response useless.
    if (IsChallengeValid() || !GetPinInfo(pinNumber, 0xDF21, tries, 4))
        return fallback;
    const uint8_t d = tries[3];
    if (d != 0xFF && (d & 0x3F) != 0)
        return static_cast<uint8_t>((d & 0x3F) | 0x80);
    return fallback;
}

void CCardGemaltoIDPrimeMD::ResolveReference(PinRecord* pin)
{
    // A reference equal to the PIN type counts as not yet resolved. Any other value was set on
    // purpose or by an earlier call and is kept.
    if (pin->reference == pin->pinType)
        pin->reference = GetPinReference(pin->pinType);
}

// Returns the remaining tries. The base class's value is used if it is known and askCard is false;
// otherwise the first byte of entry DF21 is read and stored. With a PIN pad reader or an unblock
// role the default of 3 is returned without asking the card, even when askCard is set.
uint64_t CCardGemaltoIDPrimeMD::GetPinStatus(const PinRecord* pin, bool askCard)
{
    if (pin == nullptr)
        return kMdUnknownTries;
    if ((reader != nullptr && reader->pinPadPresent != 0) || (pin->pinType & CARD_PIN_UNBLOCK) != 0)
        return kMdDefaultTries;
    uint64_t tries = CCard::GetPinStatus(pin, false);
    if (tries != kMdUnknownTries && !askCard)
        return tries;
    // Checked before GetPinInfo for the same reason as in LookupPinReference: a status query must
    // not come between a challenge and its response.
    if (tries == kMdUnknownTries && IsChallengeValid() && !askCard)
        return kMdDefaultTries;
    uint8_t info[4] = {};
    tries = GetPinInfo(pin->pinType, 0xDF21, info, 4) ? info[0] : kMdDefaultTries;
    SetPinStatus(pin, tries);
    return tries;
}

// ---- Verification, change, unblocking ------------------------------------------------------

CK_RV CCardGemaltoIDPrimeMD::AnswerChallenge(const uint8_t* key, uint8_t response[8], const char* noChallenge)
{
    CardSpan span;
    span.data = response;
    span.length = 8;
    CK_RV rv = GenerateRandom(0, &span);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", noChallenge);
        return rv;
    }
    rv = HelperTripleDesCbc(response, 8, key, kMdAdminKeyLength, true, false, nullptr);
    if (rv != CKR_OK)
    {
        SecureWipe(response, 8);
        TraceWrite("CardGemplus - Failed to encrypt challenge");
    }
    return rv;
}

// An SO PIN is a 24-byte key that never goes to the card: it is proved by answering a challenge
// with EXTERNAL AUTHENTICATE. Other PINs are sent with VERIFY under their resolved reference. A
// record of type none succeeds without a command.
CK_RV CCardGemaltoIDPrimeMD::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    ResolveReference(pin);
    if (pin->pinType == CARD_PIN_SO)
    {
        if (pin->length != kMdAdminKeyLength)
        {
            TraceWrite("CardGemplus - Bad SO key length");
            return CKR_PIN_LEN_RANGE;
        }
        CK_RV rv = SelectApplet(nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to select root");
            return rv;
        }
        uint8_t response[8] = {};
        rv = AnswerChallenge(pin->value, response, "CardGemplus - Failed to generate challenge");
        if (rv == CKR_OK)
        {
            rv = ExternalAuthenticate(response, sizeof response);
            if (rv != CKR_OK)
                TraceWrite("CardGemplus - Failed to verify challenge");
        }
        SecureWipe(response, sizeof response);
        return rv;
    }
    // The PIN goes as a block, marked by P1 FA, only if the reader has a PIN pad, the tens digit
    // of the minor version is odd and the value has 16 bytes. Minor version 31 qualifies (31 / 10
    // = 3), 40 does not.
    const bool padBlock =
        reader != nullptr && reader->pinPadPresent != 0 && (versionMinor / 10) % 2 == 1 && pin->length == 16;
    uint16_t sw = 0;
    // The flag belongs to the card object and not to the command, so it is cleared straight after
    // the call whatever the result; left set, it would also mark unrelated later commands.
    sensitiveCommand = 1;
    const CK_RV rv = Command(0x00, 0x20, padBlock ? 0xFA : 0x00, pin->reference, pin->value, pin->length,
                             nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to verify pin");
    return rv;
}

CK_RV CCardGemaltoIDPrimeMD::ExternalAuthenticate(const uint8_t* data, uint64_t length)
{
    uint16_t sw = 0;
    sensitiveCommand = 1;
    const CK_RV rv = Command(0x00, 0x82, 0x00, 0x31, data, length, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    return rv;
}

// There are three ways: the SO key is replaced by PUT DATA after the old key has been verified, a
// PIN pad reader with a matching version gets one block holding both PINs, and the rest goes to
// the base class. The new record takes over the old one's reference, since both describe the same
// PIN.
CK_RV CCardGemaltoIDPrimeMD::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    ResolveReference(oldPin);
    newPin->reference = oldPin->reference;
    if (oldPin->pinType == CARD_PIN_SO)
    {
        if (oldPin->length != kMdAdminKeyLength || newPin->length != kMdAdminKeyLength)
        {
            TraceWrite("CardGemplus - Bad SO key length");
            return CKR_PIN_LEN_RANGE;
        }
        // The old key is proved first because PutData carries only the new key and nothing that
        // shows knowledge of the old one.
        CK_RV rv = VerifyPin(oldPin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to verify old SO key");
            return rv;
        }
        rv = PutData(0xDF29, newPin->value, kMdAdminKeyLength);
        if (rv != CKR_OK)
            TraceWrite("CardGemplus - Failed to store new SO key");
        return rv;
    }
    if (reader != nullptr && reader->pinPadPresent != 0 && (versionMinor / 10) % 2 == 1)
    {
        const PinInfo* policy = newPin->pinInfo;
        const uint64_t minimum = policy != nullptr ? policy->minimumLength : 0;
        const uint64_t maximum = policy != nullptr ? policy->maximumLength : 0;
        // The block has fixed 16-byte places for both PINs, and one length must serve as both
        // minimum and maximum. Without a policy both are 0, which is refused here too.
        if (oldPin->length != 16 || newPin->length != 16 || minimum != maximum || maximum == 0 ||
            maximum > 16)
        {
            TraceWrite("CardGemplus - Unable to change pin (bad length policy)");
            return CKR_FUNCTION_FAILED;
        }
        // The minimum goes in the high byte and the maximum in the low byte: a fixed length of 6
        // gives 0x0606.
        reader->pinDigits = static_cast<uint16_t>(minimum << 8 | maximum);
        uint8_t block[33];
        // The 33 bytes are the PIN length, the old PIN at 1 to 16 and the new PIN at 17 to 32.
        block[0] = static_cast<uint8_t>(maximum);
        std::memcpy(block + 1, oldPin->value, 16);
        std::memcpy(block + 17, newPin->value, 16);
        uint16_t sw = 0;
        sensitiveCommand = 1;
        const CK_RV rv =
            Command(0x80, 0x24, 0x40, oldPin->reference, block, sizeof block, nullptr, nullptr, &sw);
        sensitiveCommand = 0;
        SecureWipe(block, sizeof block);
        if (rv != CKR_OK)
            TraceWrite("CardGemplus - Failed to change pin");
        return rv;
    }
    return CCardGemplus::ChangePin(oldPin, newPin);
}

// Selects the applet first unless secure messaging is active. Only an 8-byte result marks a
// challenge as pending, because that is the size the authentication works with; random data of
// other lengths leaves the flag as it is.
CK_RV CCardGemaltoIDPrimeMD::GenerateRandom(uint8_t flag, CardSpan* output)
{
    if (!sm.smActive)
    {
        const CK_RV rv = SelectApplet(nullptr);
        if (rv != CKR_OK)
            return rv;
    }
    const CK_RV rv = CCard::GenerateRandom(flag, output);
    if (rv == CKR_OK && output != nullptr && output->length == 8)
        SetChallengeValid(true);
    return rv;
}

// The length of the unblock value decides the way. Eight bytes with a challenge pending are a
// ready-made response; 24 bytes are the admin key, used if the card names no unblocking PIN;
// anything else is left to the base class as an ordinary unblocking PIN.
CK_RV CCardGemaltoIDPrimeMD::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    ResolveReference(newPin);
    uint8_t response[8] = {};
    bool answered = false;
    if (unblock->length == 8 && IsChallengeValid())
    {
        std::memcpy(response, unblock->value, 8);
        answered = true;
    }
    else if (unblock->length == kMdAdminKeyLength && LookupPinReference(newPin->pinType, 0) == 0)
    {
        const CK_RV rv =
            AnswerChallenge(unblock->value, response, "CardGemplus - Failed to generate challenge");
        if (rv != CKR_OK)
            return rv;
        answered = true;
    }
    if (!answered)
        return CCardGemplus::UnlockPin(unblock, newPin);
    CK_RV rv = ExternalAuthenticate(response, sizeof response);
    SecureWipe(response, sizeof response);
    if (rv == CKR_OK)
    {
        uint16_t sw = 0;
        sensitiveCommand = 1;
        // P1 is 10 and the data holds only the new PIN: the right to reset comes from the
        // authentication just done, not from an unblocking code in this command.
        rv = Command(HasExtendedPinCommands() ? 0x80 : 0x00, 0x2C, 0x10, newPin->reference, newPin->value,
                     newPin->length, nullptr, nullptr, &sw);
        sensitiveCommand = 0;
    }
    // Cleared on success and on failure alike, because the response has been used; a further
    // unblocking needs a new challenge.
    SetChallengeValid(false);
    return rv;
}

// ---- Files ----------------------------------------------------------------------------------------

bool CCardGemaltoIDPrimeMD::BuildDfAttributes(const CardAccessList* access, uint8_t* out, uint64_t* length)
{
    if (access == nullptr || out == nullptr || length == nullptr || *length < 4)
        return false;
    out[0] = 0x46;
    out[1] = DeleteConditionForRole(access->access[4]);
    out[2] = ConditionForRole(access->access[3]);
    out[3] = ConditionForRole(access->access[3]);
    *length = 4;
    return true;
}

// Like the DF form, but led by 43 and with two separate conditions, access[1] before access[0].
// With access[4] and access[1] for the SO and access[0] for user 1 the result is 43 18 12 11.
bool CCardGemaltoIDPrimeMD::BuildEfAttributes(const CardAccessList* access, uint8_t* out, uint64_t* length)
{
    if (access == nullptr || out == nullptr || length == nullptr || *length < 4)
        return false;
    out[0] = 0x43;
    out[1] = DeleteConditionForRole(access->access[4]);
    out[2] = ConditionForRole(access->access[1]);
    out[3] = ConditionForRole(access->access[0]);
    *length = 4;
    return true;
}

// Writes 5 bytes in which the use condition of access[2] fills three places and the SO is fixed in
// the third byte. For user 1 this gives F0 11 12 11 11.
bool CCardGemaltoIDPrimeMD::BuildObjectAttributes(const CardAccessList* access, uint8_t* out,
                                                  uint64_t* length)
{
    if (access == nullptr || out == nullptr || length == nullptr || *length < 5)
        return false;
    const uint8_t use = ConditionForRole(access->access[2]);
    out[0] = 0xF0;
    out[1] = use;
    out[2] = ConditionForRole(CARD_PIN_SO);
    out[3] = use;
    out[4] = use;
    *length = 5;
    return true;
}

// Both the use and the delete conditions come from access[2], so access[4] has no effect on keys.
// For user 1 the 8 bytes are EF 00 18 11 11 18 11 00.
bool CCardGemaltoIDPrimeMD::BuildKeyAttributes(const CardAccessList* access, uint8_t* out, uint64_t* length)
{
    if (access == nullptr || out == nullptr || length == nullptr || *length < 8)
        return false;
    const uint8_t use = ConditionForRole(access->access[2]);
    const uint8_t remove = DeleteConditionForRole(access->access[2]);
    const uint8_t bytes[8] = {0xEF, 0x00, remove, use, use, remove, use, 0x00};
    std::memcpy(out, bytes, sizeof bytes);
    *length = 8;
    return true;
}

// Verifies the PIN if one is given, selects the parent and sends CREATE FILE with the finished
// template. The new file's id is taken from the template, not from path, so the two must agree.
CK_RV CCardGemaltoIDPrimeMD::CreateFile(CardPath* path, PinRecord* pin, const uint8_t* fcp,
                                        uint64_t fcpLength)
{
    // At least 4 bytes are needed so that a 2-byte parent is left once the file's own id is cut
    // off: 3F 00 50 15 leaves 3F 00.
    if (path == nullptr || path->length < 4 || path->path == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = CKR_OK;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
        rv = VerifyPin(pin);
    if (rv != CKR_OK)
        return rv;
    CardPath parent;
    parent.SetPath(path->path, path->length - 2);
    rv = SelectFile(&parent, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Command(0x00, 0xE0, 0x00, 0x00, fcp, fcpLength, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to create file");
    return rv;
}

// The DELETE command carries no data and acts on the current file, so it must directly follow a
// successful selection; going on after a failed one would aim at whatever was selected before.
CK_RV CCardGemaltoIDPrimeMD::DeleteFile(CardPath* path, PinRecord* pin)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
        rv = VerifyPin(pin);
    if (rv != CKR_OK)
        return rv;
    rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Command(0x00, 0xE4, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to delete file");
    return rv;
}

// Clears the way for a new file of the same path. A missing file is the normal case, and a failed
// deletion is not reported here; the caller goes on to CreateFile and returns that result.
void CCardGemaltoIDPrimeMD::DeleteExisting(CardPath* path, PinRecord* pin)
{
    if (SelectFile(path, nullptr, nullptr) == CKR_OK)
        DeleteFile(path, pin);
}

// Replaces a directory directly below 3F00; content, if given, is its AID of at most 16 bytes.
// Once the directory exists, a failed selection is only traced and the call still succeeds.
CK_RV CCardGemaltoIDPrimeMD::CreateDF(uint64_t, const CardSpan* content, const CardAccessList* access,
                                      PinRecord* pin, CardPath* path)
{
    const uint64_t aidLength = content != nullptr && content->data != nullptr ? content->length : 0;
    if (path == nullptr || path->length != 4 || path->path == nullptr || path->path[0] != 0x3F ||
        path->path[1] != 0x00 || aidLength > 16 || access == nullptr)
        return CKR_FUNCTION_FAILED;
    DeleteExisting(path, pin);
    uint8_t attributes[4];
    uint64_t attributesLength = sizeof attributes;
    BuildDfAttributes(access, attributes, &attributesLength);
    uint8_t fcp[64];
    // The first two bytes are left free for tag 62 and the length, which is known only at the end.
    // Without an AID n reaches 21 and the length is 13; a 16-byte AID makes n 39, well inside the
    // 64 bytes.
    uint64_t n = 2;
    const uint8_t head[] = {0x82, 0x01, 0x38, 0x83, 0x02, path->path[2], path->path[3]};
    std::memcpy(fcp + n, head, sizeof head);
    n += sizeof head;
    // The same four attribute bytes are given twice, under tag 8C and again under 9C.
    for (uint8_t tag : {uint8_t{0x8C}, uint8_t{0x9C}})
    {
        fcp[n++] = tag;
        fcp[n++] = 4;
        std::memcpy(fcp + n, attributes, 4);
        n += 4;
    }
    if (aidLength != 0)
    {
        fcp[n++] = 0x84;
        fcp[n++] = static_cast<uint8_t>(aidLength);
        std::memcpy(fcp + n, content->data, aidLength);
        n += aidLength;
    }
    fcp[0] = 0x62;
    fcp[1] = static_cast<uint8_t>(n - 2);
    const CK_RV rv = CreateFile(path, pin, fcp, n);
    if (rv != CKR_OK)
        return rv;
    // This calls the base class directly, so the AID is not cached; the selection by path below
    // moves the card on anyway.
    if (aidLength != 0 && !sm.smActive &&
        CCardGemplus::SelectAID(content->data, aidLength, nullptr) != CKR_OK)
        TraceWrite("CardGemplus - WARNING: Failed to select new DF by AID");
    // The card's selection moved: the cached AID no longer holds.
    ForgetSelectedAid();
    if (SelectFile(path, nullptr, nullptr) != CKR_OK)
        TraceWrite("CardGemplus - WARNING: Failed to select new DF by file path");
    return CKR_OK;
}

// Replaces a file and writes its first content. A size of 0 means the length of the content; an
// explicit size may be larger but not smaller, and 0x7FFF is the limit.
CK_RV CCardGemaltoIDPrimeMD::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                                      PinRecord* pin, CardPath* path)
{
    const uint64_t contentLength = content != nullptr && content->data != nullptr ? content->length : 0;
    if (size == 0)
        size = contentLength;
    if (path == nullptr || path->length < 4 || path->path == nullptr || path->path[0] != 0x3F ||
        path->path[1] != 0x00 || size == 0 || size > 0x7FFF || contentLength > size || access == nullptr)
        return CKR_FUNCTION_FAILED;
    DeleteExisting(path, pin);
    uint8_t attributes[4];
    uint64_t attributesLength = sizeof attributes;
    BuildEfAttributes(access, attributes, &attributesLength);
    const uint8_t f1 = path->path[path->length - 2];
    const uint8_t f2 = path->path[path->length - 1];
    // The length 1A is fixed at 26 bytes: 4 for the size, 3 for the descriptor, 4 for the id, 3
    // for the 8A entry and 6 for each of the two attribute entries. A change to any entry must
    // change it too.
    const uint8_t fcp[] = {0x62,
                           0x1A,
                           0x81,
                           0x02,
                           static_cast<uint8_t>(size >> 8),
                           static_cast<uint8_t>(size),
                           0x82,
                           0x01,
                           0x01,
                           0x83,
                           0x02,
                           f1,
                           f2,
                           0x8A,
                           0x01,
                           0x05,
                           0x8C,
                           0x04,
                           attributes[0],
                           attributes[1],
                           attributes[2],
                           attributes[3],
                           0x9C,
                           0x04,
                           attributes[0],
                           attributes[1],
                           attributes[2],
                           attributes[3]};
    CK_RV rv = CreateFile(path, pin, fcp, sizeof fcp);
    if (rv != CKR_OK)
        return rv;
    if (contentLength != 0)
    {
        CardSpan data;
        data.data = content->data;
        data.length = contentLength;
        // A default record goes to WriteFile instead of pin, because CreateFile has already
        // verified the PIN if one was given.
        PinRecord none;
        rv = WriteFile(path, &data, &none);
        if (rv != CKR_OK)
            return rv;
    }
    if (SelectFile(path, nullptr, nullptr) != CKR_OK)
        TraceWrite("CardGemplus - WARNING: Failed to select new EF");
    return CKR_OK;
}

CK_RV CCardGemaltoIDPrimeMD::CreateSecurityFile(uint64_t, const CardSpan*, const CardAccessList*, PinRecord*,
                                                CardPath*, const char*)
{
    // This driver makes no PIN files, so the call fails without touching the card.
    return CKR_FUNCTION_FAILED;
}

// ---- Keys ---------------------------------------------------------------------------------------------

CK_RV CCardGemaltoIDPrimeMD::WriteKeyHeader(CardKeyRecord* key, const CardAccessList* access)
{
    uint8_t attributes[8] = {};
    uint64_t attributesLength = sizeof attributes;
    const CardAccessList none;
    BuildKeyAttributes(access != nullptr ? access : &none, attributes, &attributesLength);
    uint8_t sizeTag;
    if (key->keyType == CARD_KEY_RSA)
        sizeTag = 0x25;
    else if (key->keyType == CARD_KEY_EC)
        sizeTag = 0x34;
    else
        return CKR_DEVICE_ERROR;
    // An explicit size wins; otherwise it follows from the modulus, so 256 bytes give 2048 bits,
    // sent as 08 00.
    const uint64_t bits = key->keySize != 0 ? key->keySize : 8 * key->modulusLength;
    const uint8_t kk = static_cast<uint8_t>(key->keyReference);
    uint8_t header[46] = {0xB6,
                          0x03,
                          0x84,
                          0x01,
                          kk,
                          0xDF,
                          sizeTag,
                          0x02,
                          static_cast<uint8_t>(bits >> 8),
                          static_cast<uint8_t>(bits),
                          0xDF,
                          0x26,
                          0x01,
                          0x03,
                          0x8C,
                          0x08};
    // The attributes fill 16 to 23, the second tag and length 24 and 25, the repeated attributes
    // 26 to 33 and the tail 34 to 45, which makes up the 46 bytes exactly.
    std::memcpy(header + 16, attributes, 8);
    header[24] = 0x9C;
    header[25] = 0x08;
    std::memcpy(header + 26, attributes, 8);
    const uint8_t tail[] = {0xDF, 0x30, 0x01, 0x03, 0xDF, 0x31, 0x01, 0x00, 0xDF, 0x33, 0x01, 0xAA};
    std::memcpy(header + 34, tail, sizeof tail);
    uint16_t sw = 0;
    if (Command(0x00, 0xDB, 0x00, 0xFF, header, sizeof header, nullptr, nullptr, &sw) == CKR_OK)
        return CKR_OK;
    uint8_t shortForm[25] = {0xB6, 0x03, 0x84, 0x01, kk, 0x8C, 0x08};
    std::memcpy(shortForm + 7, attributes, 8);
    shortForm[15] = 0x9C;
    shortForm[16] = 0x08;
    std::memcpy(shortForm + 17, attributes, 8);
    if (Command(0x00, 0xDB, 0x00, 0xFF, shortForm, sizeof shortForm, nullptr, nullptr, &sw) != CKR_OK)
        TraceWrite("CardGemplus - Failed to write key header (ignored - will try to continue)");
    return CKR_OK;
}

// The order matters: the PIN is verified first, then the header announces reference, size and
// access, and only then is key material written or generated. A key reference of 0 counts as unset
// and is taken from the path.
CK_RV CCardGemaltoIDPrimeMD::CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                                       CardPath* keyPath)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (key->keyReference == 0 && keyPath != nullptr)
        key->keyReference = static_cast<uint8_t>(keyPath->reference);
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    rv = WriteKeyHeader(key, access);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to write key header");
        return rv;
    }
    return WriteOrGenerateKey(key);
}

// An EC key is finished once generated. For RSA the public part may be written back afterwards;
// the version sets the default for this, and the configuration entry UseBadNoWritePublicKey
// replaces that default when present.
CK_RV CCardGemaltoIDPrimeMD::GenerateKey(CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (key->keyType == CARD_KEY_EC)
        return GenerateEcKey(key);
    if (key->keyType != CARD_KEY_RSA)
        return CKR_FUNCTION_FAILED;
    const CK_RV rv = GenerateRsaKey(key);
    if (rv != CKR_OK)
        return rv;
    bool noWrite = !(versionMajor > 3 && versionMinor > 19);
    bool configured = false;
    if (GetCardConfigBool(IDPRIME_MD_SECTION, "UseBadNoWritePublicKey", 0, &configured))
        noWrite = configured;
    if (noWrite)
        return CKR_OK;
    return WriteRsaKey(key, true);
}

// With the extended commands the key is deleted by EB, and ED with the same data is tried if that
// fails; only the second result is reported. Other cards get the key overwritten through EraseKey.
CK_RV CCardGemaltoIDPrimeMD::DeleteKey(uint8_t reference, uint64_t size, PinRecord* pin)
{
    if (!HasExtendedPinCommands())
        return EraseKey(reference, size, pin);
    const uint8_t data[] = {0xB6, 0x03, 0x84, 0x01, reference};
    uint16_t sw = 0;
    if (Command(0x00, 0xEB, 0x00, 0x00, data, sizeof data, nullptr, nullptr, &sw) == CKR_OK)
        return CKR_OK;
    const CK_RV rv = Command(0x00, 0xED, 0x00, 0x00, data, sizeof data, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to delete key");
    return rv;
}

// Overwrites a key with an empty one of the same kind and size. A size of 0 makes it read the
// public key first to learn both; a slot without a valid key then counts as already erased, before
// the PIN is asked for.
CK_RV CCardGemaltoIDPrimeMD::EraseKey(uint8_t reference, uint64_t size, PinRecord* pin)
{
    auto read = std::make_unique<CardKeyRecord>();
    uint8_t kind = CARD_KEY_UNKNOWN;
    if (size == 0)
    {
        CardPath keyPath;
        keyPath.reference = reference;
        if (ReadPublicKey(&keyPath, read.get()) != CKR_OK)
        {
            TraceWrite("CardGemplus - No key available (0x%.2X)", reference);
            return CKR_FUNCTION_FAILED;
        }
        kind = read->keyType;
        size = read->keySize;
        if (kind == CARD_KEY_UNKNOWN || read->valid == 0)
            return CKR_OK;
    }
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    // Reached with an unknown kind only if the caller gave the size. From 1024 bits upwards it is
    // taken as RSA and below as EC, so 2048 means RSA and 256 means EC.
    if (kind == CARD_KEY_UNKNOWN)
        kind = size >= 1024 ? CARD_KEY_RSA : CARD_KEY_EC;
    rv = WriteEmptyKey(reference, kind, size, read.get());
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to erase key (0x%.2X)", reference);
    return rv;
}
