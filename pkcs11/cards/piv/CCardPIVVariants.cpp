// The vendor tokens with a PIV application: YubiKey and Feitian ePass FIDO.
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/piv/CCardPIV.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace
{

// Passed with each command that SelectAnswered and Plain send.
constexpr uint32_t kTimeout = 500;
constexpr uint8_t kYubiManagementAid[] = {0xA0, 0x00, 0x00, 0x05, 0x27, 0x47, 0x11, 0x17};
constexpr uint8_t kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
constexpr uint32_t kReaderSerialAttribute = 0x00010103;
// The same number appears as the byte 0x18 in the command ChangeManagementKey builds, so the two
// have to change together.
constexpr uint64_t kManagementKeyLength = 24;

// The factory keys' 8-byte blocks as the vendors ship them (YubiKey's is
// the published default; Feitian publishes none, so the same well-known
// block stands in).  An installation may name others in the settings.
constexpr const char* kYubiKeyFactoryBlock = "0102030405060708";
constexpr const char* kFeitianFactoryBlock = "0102030405060708";

// SELECT by AID (none: the card manager) with room for the answer, which
// is not used; the mapped status word.
CK_RV SelectAnswered(CCard& card, const uint8_t* aid, uint64_t length)
{
    uint8_t answer[256];
    uint64_t answerLength = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = card.SendCommand(0x00, 0xA4, 0x04, 0x00, aid, length, answer, &answerLength, &sw, kTimeout);
    // The status word is looked at only if the exchange itself worked; otherwise the transport
    // error is returned.
    if (rv == CKR_OK)
        rv = card.CheckStatusWord(sw);
    return rv;
}

// Sends one command and maps its status word.
CK_RV Plain(CCard& card, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
            uint64_t length, uint8_t* output, uint64_t* outputLength)
{
    // Starts at zero and is mapped only after a successful exchange, so callers get one code that
    // covers both transport and card errors.
    uint16_t sw = 0;
    CK_RV rv = card.SendCommand(cla, ins, p1, p2, data, length, output, outputLength, &sw, kTimeout);
    if (rv == CKR_OK)
        rv = card.CheckStatusWord(sw);
    return rv;
}

// SET MANAGEMENT KEY in both vendors' forms: 03 9B 18 and the 24 key bytes.
CK_RV ChangeManagementKey(CCardPIV& card, const char* component, uint8_t ins, PinRecord* oldKey,
                          PinRecord* newKey)
{
    if (oldKey == nullptr || newKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Checked before the card is contacted, because the command announces a fixed 24 bytes and the
    // copy below reads that many.
    if (newKey->length != kManagementKeyLength)
    {
        TraceWrite("%s - Bad key size (must be 24 bytes)", component);
        return CKR_PIN_LEN_RANGE;
    }
    // The card has to be authenticated with the old key before it accepts a new one.
    CK_RV rv = card.VerifyPinWithStatus(oldKey);
    if (rv != CKR_OK)
    {
        TraceWrite("%s - Unable to verify old management key", component);
        return rv;
    }
    uint8_t data[3 + kManagementKeyLength] = {0x03, 0x9B, 0x18};
    std::memcpy(data + 3, newKey->value, kManagementKeyLength);
    // The command carries the new key in the clear, so the flag is raised for this one exchange
    // and then set back to its former value.
    const uint8_t old = card.sensitiveCommand;
    card.sensitiveCommand = 1;
    rv = Plain(card, 0x00, ins, 0xFF, 0xFF, data, sizeof data, nullptr, nullptr);
    card.sensitiveCommand = old;
    // The local copy of the key is wiped before the result is examined, so a failure clears it
    // too.
    SecureWipe(data, sizeof data);
    if (rv != CKR_OK)
        TraceWrite("%s - Failed to set new management key", component);
    return rv;
}

// The reset of both vendors: PIN and PUK blocked, the application reset,
// then the requested key in place of the factory key.
CK_RV ResetApplication(CCardPIV& card, const char* component, bool yubiKey, uint8_t ins, PinRecord* newKey)
{
    if (newKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The length is checked first because the reset cannot be undone: a bad key must be refused
    // while the card still has its contents.
    if (newKey->length != kManagementKeyLength)
    {
        TraceWrite("%s - Bad key size (must be 24 bytes)", component);
        return CKR_PIN_LEN_RANGE;
    }
    // The card accepts the reset only once both PIN and PUK are blocked. The results are not
    // examined here; the reset command that follows decides whether the call goes on.
    card.BlockPin(CARD_PIN_USER1, 0x80);
    card.BlockPin(CARD_PIN_UNBLOCK | CARD_PIN_USER1, 0x81);
    CK_RV rv = Plain(card, 0x00, ins, 0x00, 0x00, nullptr, 0, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("%s - Failed to reset card", component);
        return rv;
    }
    // The factory key borrows type and reference from the new key, so that SetManagementKey can
    // authenticate with it as the same management key.
    PinRecord factory;
    factory.pinType = newKey->pinType;
    factory.reference = newKey->reference;
    uint8_t value[kManagementKeyLength];
    PivFactoryManagementKey(&card, yubiKey, value);
    factory.SetValue(value, sizeof value);
    SecureWipe(value, sizeof value);
    // If the requested key equals the factory key there is nothing to change, and the call
    // succeeds with just a warning in the trace.
    if (std::memcmp(factory.value, newKey->value, kManagementKeyLength) == 0)
    {
        TraceWrite("%s - WARNING: The management key is the factory key", component);
        return CKR_OK;
    }
    // Authenticates with the factory key and stores the new one. If this fails, the error is
    // returned but the application stays reset.
    return card.SetManagementKey(&factory, newKey);
}

} // namespace

// The null row marks the end, as ApplyAtrTableEntry receives no count. New entries belong before
// it.
const CardAtrEntry kFeitianAtrs[] = {
    {"3BF91300008131FE454A434F503234325233A2", "Feitian", "ePass FIDO", 0, 0, 0},
    {"3BFD1300008131FE4541373030354347203234325231D5", "Feitian", "ePass FIDO", 0, 0, 0},
    {"3B9C958131FE9F9067464A010371050172FE00D8", "Feitian", "iePass FIDO", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Fills key with the configured factory key, or with the built-in block if the setting is absent
// or unusable. The key is filled either way; the return value tells whether it came from the
// settings.
bool PivFactoryManagementKey(CCard* card, bool yubiKey, uint8_t key[24])
{
    char text[64] = {};
    const char* name = yubiKey ? "YubiKeyFactoryKey" : "FeitianFactoryKey";
    uint8_t bytes[24];
    // Stays negative when there is no card or no setting, which selects the built-in block below.
    int64_t n = -1;
    if (card != nullptr && card->GetCardConfigString("SmartCard PIV", name, 0, text, sizeof text))
        n = HexDecode(text, std::strlen(text), bytes, sizeof bytes);
    SecureWipe(text, sizeof text);
    // A setting counts when it decodes to one 8-byte block or to a whole 24-byte key. A 16-byte
    // value, for instance, is passed over for the built-in block.
    bool configured = n == 8 || n == 24;
    if (!configured)
    {
        const char* block = yubiKey ? kYubiKeyFactoryBlock : kFeitianFactoryBlock;
        n = HexDecode(block, std::strlen(block), bytes, sizeof bytes);
    }
    // A single block is repeated: bytes 0 to 7 are copied to 8 to 15 and to 16 to 23.
    if (n == 8)
        for (int i = 1; i < 3; ++i)
            std::memcpy(bytes + 8 * i, bytes, 8);
    std::memcpy(key, bytes, sizeof bytes);
    SecureWipe(bytes, sizeof bytes);
    return configured;
}

// ---- YubiKey ----------------------------------------------------------------------

CCardYubiKey::CCardYubiKey(CReader* reader, const uint8_t* atr, uint64_t atrLength)
    : CCardPIV(reader, nullptr, 0)
{
    (void)atr;
    (void)atrLength;
    // The ATR is not used for this token; the identity is fixed here and the base class is given
    // none.
    typeCode = CARD_TYPE_YUBIKEY;
    manufacturer = "Yubico";
    model = "YubiKey";
}

// Reads the version ahead of the first data object. GetSerialNumber and IsFipsMode branch on the
// version but do not read it themselves.
CK_RV CCardYubiKey::GetData(uint32_t tag, CardSpan* output)
{
    if (!versionRead)
    {
        // Set before the call, so a failed read is not repeated with each further GetData. The
        // failure does not stop the data from being read.
        versionRead = true;
        ReadVersion();
    }
    return CCardPIV::GetData(tag, output);
}

CK_RV CCardYubiKey::ReadVersion()
{
    uint8_t answer[3];
    uint64_t length = sizeof answer;
    const CK_RV rv = Plain(*this, 0x00, 0xFD, 0x00, 0x00, nullptr, 0, answer, &length);
    if (rv != CKR_OK || length < 3)
    {
        TraceWrite("CardYubiKey - Failed to get version");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    // The second and third bytes are folded into one two-digit number, keeping the last decimal
    // digit of each: 05 04 03 becomes major 5, minor 43.
    SetVersion(answer[0], static_cast<uint8_t>(answer[1] % 10 * 10 + answer[2] % 10));
    return CKR_OK;
}

// Returns the serial number as text. On entry length is the capacity, on success the number of
// characters without a terminator.
CK_RV CCardYubiKey::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Just major version 5 is asked by card command; for other versions the reader attribute
    // supplies the serial, and fewer than 3 bytes count as none.
    if (versionMajor != 5)
    {
        const CK_RV rv = GetReaderAttribute(kReaderSerialAttribute, reinterpret_cast<uint8_t*>(text), length);
        if (rv == CKR_OK && *length < 3)
            return CKR_FUNCTION_FAILED;
        return rv;
    }
    uint8_t answer[4];
    uint64_t got = sizeof answer;
    const CK_RV rv = Plain(*this, 0x00, 0xF8, 0x00, 0x00, nullptr, 0, answer, &got);
    if (rv != CKR_OK)
        return rv;
    // The four bytes are read with the highest first, so 00 01 00 00 gives 65536. An answer of
    // another size becomes 0 and is refused like a zero serial.
    const uint32_t serial =
        got == 4 ? static_cast<uint32_t>(answer[0]) << 24 | answer[1] << 16 | answer[2] << 8 | answer[3] : 0;
    if (serial == 0)
        return CKR_FUNCTION_FAILED;
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%u", serial);
    if (n <= 0 || static_cast<uint64_t>(n) > *length)
        return CKR_FUNCTION_FAILED;
    std::memcpy(text, digits, static_cast<size_t>(n));
    // The terminator is added only if there is room, so a buffer of exactly n characters is valid
    // and callers must go by the length.
    if (static_cast<uint64_t>(n) < *length)
        text[n] = 0;
    *length = static_cast<uint64_t>(n);
    return CKR_OK;
}

// Looks for the FIPS flag in the device information of the management application. Any failure on
// the way leaves the answer at off, so false can also mean that the information was not available.
bool CCardYubiKey::IsFipsMode(bool setModel)
{
    // ReadVersion's folded form is compared: 0x2A is 42, so the version bytes 05 04 02 are the
    // lowest that pass.
    if ((versionMajor << 8 | versionMinor) < 0x052A)
        return false;
    bool on = false;
    if (SelectAnswered(*this, kYubiManagementAid, sizeof kYubiManagementAid) == CKR_OK)
    {
        uint8_t info[256];
        uint64_t length = sizeof info;
        // The first byte counts those after it. An answer of 20 bytes must start with 19,
        // otherwise it is not parsed.
        if (Plain(*this, 0x00, 0x1D, 0x00, 0x00, nullptr, 0, info, &length) == CKR_OK && length > 0 &&
            info[0] == length - 1)
        {
            // Fields of a one-byte tag and a length.
            CCardTlvReader fields(info + 1, length - 1);
            const uint8_t* tag = nullptr;
            const uint8_t* value = nullptr;
            uint64_t n = 0;
            // The tag is taken as a single raw byte, so the reader's handling of longer tags does
            // not come into play. The loop stops at the first field that does not fit.
            while (fields.Take(1, &tag) && fields.Length(&n) && fields.Take(n, &value))
            {
                if (*tag == 0x04 && n == 1)
                {
                    // The top bit of the one-byte field decides: 0x81 means on, 0x01 means off.
                    on = (value[0] & 0x80) != 0;
                    break;
                }
            }
        }
    }
    TraceWrite("CardYubiKey - FIPS %s", on ? "on" : "off");
    if (on && setModel)
        model = "YubiKey FIPS";
    return on;
}

// Differs from the Feitian version in the instruction byte alone; the command's data is the same.
CK_RV CCardYubiKey::SetManagementKey(PinRecord* oldKey, PinRecord* newKey)
{
    return ChangeManagementKey(*this, "CardYubiKey", 0xFF, oldKey, newKey);
}

// Resets the PIV application, which destroys its keys. soPin is the management key to set
// afterwards, not the current one.
CK_RV CCardYubiKey::InitializeCard(PinRecord* soPin)
{
    return ResetApplication(*this, "CardYubiKey", true, 0xFB, soPin);
}

namespace
{

// One private component as 0t L value into the buffer.
bool PutComponent(uint8_t tag, const uint8_t* value, uint64_t length, uint8_t* out, uint64_t capacity,
                  uint64_t* used)
{
    // Holds the longest header used: the tag, 82 and two length bytes. A length of 64 is written
    // as 40, 128 as 81 80 and 256 as 82 01 00.
    uint8_t head[4] = {tag};
    uint64_t headLength = 1;
    if (length < 0x80)
        head[headLength++] = static_cast<uint8_t>(length);
    else if (length <= 0xFF)
    {
        head[headLength++] = 0x81;
        head[headLength++] = static_cast<uint8_t>(length);
    }
    else if (length <= 0xFFFF)
    {
        head[headLength++] = 0x82;
        head[headLength++] = static_cast<uint8_t>(length >> 8);
        head[headLength++] = static_cast<uint8_t>(length);
    }
    else
        return false;
    // Tested before writing, so a component that does not fit leaves the buffer and used as they
    // were. This also keeps used within capacity, so the subtraction cannot wrap.
    if (headLength + length > capacity - *used)
        return false;
    std::memcpy(out + *used, head, headLength);
    std::memcpy(out + *used + headLength, value, length);
    *used += headLength + length;
    return true;
}

// Sends the private components with the algorithm in P1 and the slot in P2.
CK_RV Import(CCardPIV& card, uint8_t algorithm, CardKeyRecord* key, const uint8_t* data, uint64_t length)
{
    const uint8_t old = card.sensitiveCommand;
    card.sensitiveCommand = 1;
    const CK_RV rv = Plain(card, 0x00, 0xFE, algorithm, static_cast<uint8_t>(key->keyReference), data, length,
                           nullptr, nullptr);
    card.sensitiveCommand = old;
    // The public part is cached once the card has accepted the key, so ReadPublicKey can answer
    // for imported keys as well.
    if (rv == CKR_OK)
        card.StoreGeneratedKey(key);
    return rv;
}

} // namespace

// Sends the key in its five CRT components, each about half as long as the modulus, under the tags
// 01 to 05.
CK_RV CCardYubiKey::ImportRsaKey(CardKeyRecord* key)
{
    if (key == nullptr || key->keyType != CARD_KEY_RSA)
        return CKR_FUNCTION_NOT_SUPPORTED;
    const uint64_t modulusBytes = key->keySize / 8;
    const uint8_t id = GetAlgorithmId(modulusBytes);
    if (id == 0 || !IsRsaAlgorithm(id))
        return CKR_FUNCTION_NOT_SUPPORTED;
    CBuffer field;
    // Five halves of the modulus plus at most 4 header bytes for each part. For 2048 bits that is
    // 640 + 20 = 660, of which 5 * (3 + 128) = 655 are used.
    const uint64_t capacity = modulusBytes * 5 / 2 + 20;
    if (field.Resize(capacity) != CKR_OK)
        return CKR_HOST_MEMORY;
    uint64_t used = 0;
    const struct
    {
        uint8_t tag;
        const uint8_t* value;
        uint64_t length;
        uint64_t room;
    } parts[] = {
        {0x01, key->primeP, key->primePLength, sizeof key->primeP},
        {0x02, key->primeQ, key->primeQLength, sizeof key->primeQ},
        {0x03, key->exponentP, key->exponentPLength, sizeof key->exponentP},
        {0x04, key->exponentQ, key->exponentQLength, sizeof key->exponentQ},
        {0x05, key->coefficient, key->coefficientLength, sizeof key->coefficient},
    };
    // The stated length is held against the size of the record's array first, so PutComponent
    // never reads past a component.
    for (const auto& part : parts)
        if (part.length > part.room ||
            !PutComponent(part.tag, part.value, part.length, field.data, capacity, &used))
            return CKR_DEVICE_ERROR;
    return Import(*this, id, key, field.data, used);
}

CK_RV CCardYubiKey::ImportEcKey(CardKeyRecord* key)
{
    if (key == nullptr || key->keyType != CARD_KEY_EC)
        return CKR_FUNCTION_NOT_SUPPORTED;
    const uint8_t id = GetAlgorithmId(key->coordinateSize);
    if (id == 0 || !IsEcAlgorithm(id))
        return CKR_FUNCTION_NOT_SUPPORTED;
    uint8_t field[CARD_KEY_COORDINATE_MAX + 4];
    uint64_t used = 0;
    // A record without an explicit private length is taken to hold a full-width value, 32 bytes
    // for P-256.
    const uint64_t length = key->ecPrivateLength != 0 ? key->ecPrivateLength : key->coordinateSize;
    // The algorithm check above limits coordinateSize to 32 or 48. The capacity leaves 4 bytes for
    // a header that needs 2 at these sizes.
    if (length > sizeof key->ecPrivate ||
        !PutComponent(0x06, key->ecPrivate, length, field, key->coordinateSize + 4, &used))
        return CKR_DEVICE_ERROR;
    const CK_RV rv = Import(*this, id, key, field, used);
    // Removes the private value from the stack whether or not the import worked. The earlier
    // return needs no wipe, since nothing was written by then.
    SecureWipe(field, sizeof field);
    return rv;
}

// ---- Feitian ----------------------------------------------------------------------

CCardFeitian::CCardFeitian(CReader* reader, const uint8_t* atr, uint64_t atrLength)
    : CCardPIV(reader, nullptr, 0)
{
    // These are the defaults; they are set first because the ATR table applied below can name
    // another model.
    typeCode = CARD_TYPE_FEITIAN;
    manufacturer = "Feitian";
    model = "ePass FIDO";
    if (atr != nullptr && atrLength != 0)
        ApplyAtrTableEntry(kFeitianAtrs, atr, atrLength);
}

// Reads the version once, before the first data object. ReadVersion may select the card manager,
// so it has to finish before the base class asks for data.
CK_RV CCardFeitian::GetData(uint32_t tag, CardSpan* output)
{
    if (!versionRead)
    {
        versionRead = true;
        ReadVersion();
    }
    return CCardPIV::GetData(tag, output);
}

CK_RV CCardFeitian::ReadVersion()
{
    const uint8_t request[] = {0xDF, 0xFF, 0x02, 0x80, 0x01};
    uint8_t answer[256] = {};
    uint64_t length = sizeof answer;
    CK_RV rv = Plain(*this, 0x80, 0xE2, 0x80, 0x00, request, sizeof request, answer, &length);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFeitian - Failed to get version");
        return rv;
    }
    // Bytes 10 to 12 of a shorter answer trace as the zeros the buffer
    // holds there.
    if (length >= 10)
    {
        TraceWrite("CardFeitian - Version %u.%u (%.2X-%.2X-%.2X)", answer[8], answer[9], answer[10],
                   answer[11], answer[12]);
        SetVersion(answer[8], answer[9]);
    }
    // Below major version 0x71 the serial number is not read here, and GetSerialNumber falls back
    // to the CPLC data.
    if (versionMajor < 0x71)
        return CKR_OK;
    rv = SelectAnswered(*this, nullptr, 0);
    uint8_t serial[256];
    uint64_t serialLength = sizeof serial;
    if (rv == CKR_OK)
        rv = Plain(*this, 0x80, 0xE3, 0x03, 0x00, nullptr, 0, serial, &serialLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFeitian - Failed to get serial number");
        return rv;
    }
    // A serial of another length is ignored without an error; serialNumber then stays as it was.
    if (serialLength >= 4 && serialLength <= 16)
        SetSerialNumber(serial, serialLength);
    // The serial is read from the card manager, and the GET DATA that asked
    // for the version follows: the PIV application is selected again.
    return SelectApplication(kPivAid, sizeof kPivAid, nullptr, nullptr);
}

// Returns the stored serial number, reading it from the CPLC data first if ReadVersion did not
// supply one.
CK_RV CCardFeitian::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (serialNumber.length == 0)
    {
        CK_RV rv = SelectAnswered(*this, nullptr, 0);
        if (rv != CKR_OK)
        {
            TraceWrite("CardFeitian - Failed to select card manager");
            return rv;
        }
        uint8_t cplc[256];
        uint64_t cplcLength = sizeof cplc;
        rv = Plain(*this, 0x00, 0xCA, 0x9F, 0x7F, nullptr, 0, cplc, &cplcLength);
        if (rv != CKR_OK)
        {
            TraceWrite("CardFeitian - Failed to read CPLC");
            return rv;
        }
        uint64_t run = 0;
        // The serial is the run of characters from 0x21 to 0x7F at the start of the last 12 bytes.
        // A tail of 41 42 31 32 00 ... gives run = 4 and the serial AB12. An answer under 12 bytes
        // leaves run at 0 and is refused below.
        const uint8_t* tail = cplcLength >= 12 ? cplc + cplcLength - 12 : cplc;
        while (cplcLength >= 12 && run < 12 && tail[run] > 0x20 && tail[run] < 0x80)
            ++run;
        if (run < 3)
        {
            TraceWrite("CardFeitian - Bad CPLC data");
            return CKR_FUNCTION_FAILED;
        }
        // Stored in the object, so a later call, such as a retry with a larger buffer, does not
        // read the card again.
        SetSerialNumber(tail, run);
    }
    if (serialNumber.length > *length)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(text, serialNumber.data, serialNumber.length);
    // As with the YubiKey, the terminator is optional and the length does not count it.
    if (serialNumber.length < *length)
        text[serialNumber.length] = 0;
    *length = serialNumber.length;
    return CKR_OK;
}

// Uses the shared routine with this vendor's instruction byte.
CK_RV CCardFeitian::SetManagementKey(PinRecord* oldKey, PinRecord* newKey)
{
    return ChangeManagementKey(*this, "CardFeitian", 0xCF, oldKey, newKey);
}

// Resets the application with this vendor's instruction and takes the Feitian factory key as the
// one in force afterwards. soPin is the key to set.
CK_RV CCardFeitian::InitializeCard(PinRecord* soPin)
{
    return ResetApplication(*this, "CardFeitian", false, 0xFC, soPin);
}
