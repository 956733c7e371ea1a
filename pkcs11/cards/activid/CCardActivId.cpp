// The ActivIdentity driver: construction, status words, mechanisms, serial
// number, selection, PINs, keys and raw RSA (see CCardActivId.h).  The
// buffers and the object store are in CCardActivIdObjects.cpp.
#include "pkcs11/cards/activid/CCardActivId.h"

#include "der/crypto/Protect.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// The row of nulls marks the end of the table, so further ATRs belong above it.
const CardAtrEntry kActivIdAtrs[] = {
    {"3BD996FF8131FE454352455343454E444FFF", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

// One timeout serves each command sent from this file, the on-card key generation included.
constexpr uint32_t kActivIdTimeout = 500;
// GetSerialNumber selects this AID before it asks for the CPLC data.
const uint8_t kCardManager[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
// Ten identity bytes at two hex characters each; no terminating zero is counted or written.
constexpr uint64_t kSerialCharacters = 20;
constexpr uint64_t kSoKeyLength = 16;
// Decrypt sends an input longer than this in two commands, since a full 256-byte block does not
// fit the 255 data bytes of a short APDU.
constexpr uint64_t kHalfInput = 128;

// Where the card answers otherwise than the ISO table of the card base.
constexpr CardStatusWordRow kActivIdStatusWords[] = {
    {0x6C00, 0xFF00, CKR_OK, "Wrong length, the exact length given"},
    {0x63C0, 0xFFFF, CKR_PIN_LOCKED, "No tries left"},
    {0x6A89, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Object already exists"},
};

// A SELECT answer into the caller's response, cut to its room.
void CopySelectAnswer(const uint8_t* answer, uint64_t got, CardSpan* response)
{
    // Callers that only want the selection pass a null response, and the answer is then dropped.
    if (response == nullptr || response->data == nullptr)
        return;
    // On entry length is the room, on return the bytes copied. With room for 16 and an answer of
    // 40 the caller gets the first 16 and no error, so a cut answer cannot be told from a complete
    // one of that size.
    response->length = std::min(response->length, got);
    std::memcpy(response->data, answer, response->length);
}

// The 16-byte factory SO value of the setting; false when none is set.
bool FactorySoValue(uint8_t out[kSoKeyLength])
{
    std::string hex = CardActivIdFactorySoKey();
    // Anything but exactly 32 characters, an empty setting included, counts as no factory value,
    // and out is then left unwritten.
    bool ok = hex.size() == 2 * kSoKeyLength;
    for (uint64_t i = 0; ok && i < kSoKeyLength; ++i)
    {
        // Each pass converts two characters, so "2A" becomes 42. The loop ends at the first pair
        // that does not convert, which leaves out partly filled; its content may be used only when
        // the result is true.
        unsigned byte = 0;
        ok = std::sscanf(hex.c_str() + 2 * i, "%2x", &byte) == 1;
        out[i] = static_cast<uint8_t>(byte);
    }
    // The setting's text holds key material, so the local copy is wiped on success and failure
    // alike.
    SecureWipeText(hex);
    return ok;
}

} // namespace

// ---- Construction -----------------------------------------------------------------

CCardActivId::CCardActivId(CReader* cardReader, const uint8_t*, uint64_t) : CCard(cardReader)
{
    typeCode = CARD_TYPE_ACTIVID;
    manufacturer = "ActivIdentity";
    model = "ActivCard";
    classByte = 0x80;
    // Without a reader, or with one that tells no limit, both chunk sizes keep the values they had
    // before.
    if (reader != nullptr && reader->maxTransfer != 0)
    {
        // The limit is applied before the cast because the chunk fields are one byte wide: a
        // maxTransfer of 1024 gives 255 for reading and 200 for writing, while 100 gives 100 for
        // both. Casting first would turn 1024 into 0.
        readChunk = static_cast<uint8_t>(std::min<uint64_t>(reader->maxTransfer, 255));
        writeChunk = static_cast<uint8_t>(std::min<uint64_t>(reader->maxTransfer, 200));
    }
}

CCardActivId::~CCardActivId()
{
    for (uint64_t slot = 0; slot < ACTIVID_KEY_SLOTS; ++slot)
    {
        publicModulus[slot].Free();
        publicExponent[slot].Free();
    }
}

std::unique_ptr<CCard> CreateCardActivId(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // The non-throwing new makes a failed allocation come back as an empty pointer, so the caller
    // has to test the result. The ATR is handed on, but the constructor takes nothing from it.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardActivId(reader, atr, atrLength));
}

CK_RV CCardActivId::CheckStatusWord(uint16_t statusWord)
{
    // The family's rows are matched under their masks: 6C2D fits the 6C00 row because only its
    // high byte counts, while 63C0 must match exactly, so 63C2 is not reported as locked by that
    // row. Because 6Cxx maps to CKR_OK, a caller that can meet it has to look at the word itself,
    // as GetSerialNumber does.
    return CardMapStatusWord(kActivIdStatusWords, statusWord);
}

CK_RV CCardActivId::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                            uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw)
{
    *sw = 0;
    // The room is noted before sending, because SendCommand overwrites *outputLength with the
    // bytes received and the GET RESPONSE below still needs the original figure.
    const uint64_t capacity = outputLength != nullptr ? *outputLength : 0;
    CK_RV rv = SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, sw, kActivIdTimeout);
    if (rv != CKR_OK)
        return rv;
    // The result is fetched only if the card announced data with 61xx and sent none along; data
    // that came with the first answer would otherwise be overwritten.
    if ((*sw >> 8) == 0x61 && output != nullptr && (outputLength == nullptr || *outputLength == 0))
    {
        // The low byte is the announced length, with 00 standing for 256: 6110 asks for 16 bytes
        // and 6100 for 256. It is never more than the caller's room.
        uint64_t got = std::min<uint64_t>((*sw & 0xFF) == 0 ? 256 : (*sw & 0xFF), capacity);
        rv = SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, output, &got, sw, kActivIdTimeout);
        if (rv != CKR_OK)
            return rv;
        *outputLength = got;
    }
    // After a GET RESPONSE this judges that command's word, not the 61xx before it, and the
    // caller's sw holds the later one too.
    return CheckStatusWord(*sw);
}

// ---- Mechanisms and serial number -----------------------------------------------------------

CK_RV CCardActivId::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A null list is the query for the size: the caller gets the count and then calls again with a
    // buffer.
    if (list == nullptr)
    {
        *count = 1;
        return CKR_OK;
    }
    if (*count < 1)
    {
        *count = 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    list[0] = CKM_RSA_X_509;
    *count = 1;
    return CKR_OK;
}

CK_RV CCardActivId::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
        *info = {1024, 2048, 0x10001};
    else if (mechanism == CKM_RSA_X_509)
        *info = {1024, 2048, 0x67B01};
    else
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

CK_RV CCardActivId::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint8_t answer[258];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    // GET DATA is answered by the applet that is selected, so the card manager has to come first.
    // It stays selected afterwards, so work on keys or objects must select its own applet again,
    // as CreateKey, ClearKey and Decrypt do.
    CK_RV rv = Command(0x00, 0xA4, 0x04, 0x00, kCardManager, sizeof kCardManager, answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to select card manager");
        return rv;
    }
    // The selection has changed got to the size of its own answer, so the room must be set anew.
    got = 256;
    rv = Command(classByte, 0xCA, 0x9F, 0x7F, nullptr, 0, answer, &got, &sw);
    // The card refused the length but named the right one, so the same command is repeated with
    // it: 6C2D leads to a request for 45 bytes. Command has already mapped this word to CKR_OK,
    // which is why the test is on sw and not on rv.
    if (rv == CKR_OK && (sw >> 8) == 0x6C)
    {
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(classByte, 0xCA, 0x9F, 0x7F, nullptr, 0, answer, &got, &sw);
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to read CPLC");
        return rv;
    }
    // The CPLC after its header 9F 7F 2A: IC fabricator and type (4 bytes),
    // operating system data and the fabrication date (8), IC serial number
    // (4), IC batch identifier (2).
    CCardTlvReader cplc(answer, got);
    const uint8_t* chip = nullptr;
    const uint8_t* number = nullptr;
    const uint8_t* batch = nullptr;
    // The fields taken reach only to byte 21 (3 + 4 + 8 + 4 + 2), yet an answer of 28 bytes or
    // fewer is refused as incomplete. The Take calls run in the order of the data, so they cannot
    // be rearranged.
    if (got <= 28 || !cplc.Take(3) || !cplc.Take(4, &chip) || !cplc.Take(8) || !cplc.Take(4, &number) ||
        !cplc.Take(2, &batch))
    {
        TraceWrite("CardActivId - Bad CPLC data");
        return CKR_FUNCTION_FAILED;
    }
    // On this error *length is left as it was; the size needed appears only in the trace line.
    if (*length < kSerialCharacters)
    {
        TraceWrite("CardActivId - Buffer too small, need %d bytes", static_cast<int>(kSerialCharacters));
        return CKR_BUFFER_TOO_SMALL;
    }
    // The order differs from that on the card: the batch goes before the serial number. Changing
    // it would change the serial number reported for cards already in use.
    const uint8_t serial[10] = {chip[0],  chip[1],   chip[2],   chip[3],   batch[0],
                                batch[1], number[0], number[1], number[2], number[3]};
    static const char kHex[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < sizeof serial; ++i)
    {
        // High nibble first, so the byte 4F becomes the characters 4 and F.
        text[2 * i] = kHex[serial[i] >> 4];
        text[2 * i + 1] = kHex[serial[i] & 0x0F];
    }
    *length = kSerialCharacters;
    return CKR_OK;
}

// ---- Selection ----------------------------------------------------------------------------

CK_RV CCardActivId::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    if (aid == nullptr || length == 0)
        return CKR_ARGUMENTS_BAD;
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = SendCommand(0x00, 0xA4, 0x04, 0x00, aid, length, answer, &got, &sw, kActivIdTimeout);
    // SendCommand reports transport errors only; the card's refusal shows in the status word and
    // has to be mapped separately.
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to select aid");
        return rv;
    }
    // A card may announce its answer with 61xx instead of sending it. The 256-byte buffer holds
    // the longest answer the low byte can announce.
    if ((sw >> 8) == 0x61 && got == 0)
    {
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kActivIdTimeout);
        if (rv == CKR_OK)
            rv = CheckStatusWord(sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to get select aid response");
            return rv;
        }
    }
    CopySelectAnswer(answer, got, response);
    return CKR_OK;
}

CK_RV CCardActivId::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || path->length == 0 || path->path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // More than five bytes are taken as an AID and select an applet; shorter paths go out as a
    // file id with P1 02, which searches below what is currently selected. A two-byte id therefore
    // works only after its applet has been selected. The third parameter is not filled in either
    // case.
    if (path->length > 5)
        return SelectAID(path->path, path->length, response);
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = Command(0x00, 0xA4, 0x02, 0x00, path->path, path->length, answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to select object");
        return rv;
    }
    CopySelectAnswer(answer, got, response);
    return CKR_OK;
}

// ---- PINs ------------------------------------------------------------------------------------

uint64_t CCardActivId::GetPinStatus(const PinRecord* pin, bool askCard)
{
    // With askCard set, an empty VERIFY asks for the remaining tries without presenting a PIN. The
    // low nibble of 63Cx is the count, so 63C3 stores 3 for this record. Any other word, or a
    // transport error, leaves the stored status alone.
    if (pin != nullptr && askCard)
    {
        uint16_t sw = 0;
        if (SendCommand(classByte, 0x20, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw, kActivIdTimeout) ==
            CKR_OK)
        {
            if ((sw & 0xFFF0) == 0x63C0)
                SetPinStatus(pin, sw & 0x0F);
            else if (sw == 0x6981)
                TraceWrite("CardActivId - Pin not initialized, change initial pin value");
        }
    }
    // The base is asked with false, so it does not query the card again and answers from what is
    // stored, including a count refreshed just above.
    return CCard::GetPinStatus(pin, false);
}

CK_RV CCardActivId::PinFailure(const PinRecord* pin)
{
    // The tries are asked for afresh, since the attempt that failed may have used up the last one.
    // The answer is one of these two codes, whatever the cause of the failure was.
    return GetPinStatus(pin, true) == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

CK_RV CCardActivId::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    if (pin->pinType == CARD_PIN_USER1)
    {
        // The flag keeps the PIN out of the trace and must be cleared straight after the command,
        // before any return, or later commands would be treated as sensitive too.
        sensitiveCommand = 1;
        CK_RV rv = Command(classByte, 0x20, 0x00, 0x00, pin->value, pin->length, nullptr, nullptr, &sw);
        sensitiveCommand = 0;
        if (rv != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to verify pin");
            GetPinStatus(pin, true);
            // The status query just made is a command of its own, so the word of the failed
            // verification is put back as the last one.
            lastStatusWord = sw;
        }
        return rv;
    }
    if (pin->pinType != CARD_PIN_SO)
        return CKR_FUNCTION_FAILED;
    uint8_t factory[kSoKeyLength];
    // The length is tested first so that memcmp compares a full 16 bytes, and FactorySoValue must
    // succeed before its buffer is read. An SO value that differs from the factory one is proved
    // through UnlockPin further down.
    const bool isFactory = pin->length == kSoKeyLength && FactorySoValue(factory) &&
                           std::memcmp(factory, pin->value, kSoKeyLength) == 0;
    SecureWipe(factory, sizeof factory);
    if (isFactory)
    {
        // While the SO value is still the factory one, the initial user PIN is presented in its
        // place; ChangePin relies on this when it sets the first SO value.
        std::string initial = CardActivIdInitialPin();
        sensitiveCommand = 1;
        const CK_RV rv =
            Command(classByte, 0x20, 0x00, 0x00, reinterpret_cast<const uint8_t*>(initial.data()),
                    initial.size(), nullptr, nullptr, &sw);
        sensitiveCommand = 0;
        SecureWipeText(initial);
        TraceWrite(rv == CKR_OK ? "CardActivId - Initial pin verified, will be able to initialize so pin/puk"
                                : "CardActivId - Failed to verify initial pin");
        return rv;
    }
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    // The card is given no direct check of an SO value. It is proved by using it: UnlockPin
    // encrypts a challenge with it, and the card's acceptance counts as the verification. The user
    // record is given a type but no value here.
    const CK_RV rv = UnlockPin(pin, &user);
    if (rv != CKR_OK)
        TraceWrite("CardActivId - Failed to unock with empty pin");
    return rv;
}

CK_RV CCardActivId::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    CK_RV rv = CKR_OK;
    if (oldPin->pinType == CARD_PIN_USER1)
    {
        uint8_t joined[2 * CARD_PIN_VALUE_MAX];
        // Both lengths are cut to CARD_PIN_VALUE_MAX, so the joined values cannot run past the
        // buffer.
        const uint64_t first = std::min<uint64_t>(oldPin->length, CARD_PIN_VALUE_MAX);
        const uint64_t second = std::min<uint64_t>(newPin->length, CARD_PIN_VALUE_MAX);
        std::memcpy(joined, oldPin->value, first);
        // The new PIN follows the old one directly with no separator or length: two 8-byte PINs
        // make 16 bytes of data.
        std::memcpy(joined + first, newPin->value, second);
        sensitiveCommand = 1;
        rv = Command(classByte, 0x24, 0x01, 0x00, joined, first + second, nullptr, nullptr, &sw);
        sensitiveCommand = 0;
        SecureWipe(joined, sizeof joined);
        if (rv != CKR_OK)
            TraceWrite("CardActivId - Failed to change pin");
    }
    else if (oldPin->pinType == CARD_PIN_SO)
    {
        // The new SO value is checked before the old one is presented, so a value of the wrong
        // size costs no attempt on the card.
        if (newPin->length != kSoKeyLength)
        {
            TraceWrite("CardActivId - New so pin must be a 2des key");
            return CKR_FUNCTION_FAILED;
        }
        // The old value must be accepted before the key is written. VerifyPin takes the factory
        // value and a personalised one by different routes, so both work here.
        rv = VerifyPin(oldPin);
        if (rv == CKR_OK)
        {
            // The data is the three header bytes, the 16-byte key (0x10 is its length) and a final
            // zero that comes from the array's initialiser, 20 bytes in all.
            uint8_t data[3 + kSoKeyLength + 1] = {0x00, 0x81, 0x10};
            std::memcpy(data + 3, newPin->value, kSoKeyLength);
            sensitiveCommand = 1;
            rv = Command(classByte, 0xD8, 0x00, 0x00, data, sizeof data, nullptr, nullptr, &sw);
            sensitiveCommand = 0;
            SecureWipe(data, sizeof data);
            if (rv != CKR_OK)
                TraceWrite("CardActivId - Failed to set so pin/puk");
        }
    }
    else
    {
        PinFailure(oldPin);
        return CKR_FUNCTION_FAILED;
    }
    // The code of the failed command is not passed on: the caller sees CKR_PIN_LOCKED or
    // CKR_PIN_INCORRECT, whichever the tries left suggest.
    return rv == CKR_OK ? CKR_OK : PinFailure(oldPin);
}

CK_RV CCardActivId::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Only the user PIN can be set this way; the SO value in unblock serves as the key, not as the
    // target.
    if (newPin->pinType != CARD_PIN_USER1)
        return CKR_FUNCTION_FAILED;
    uint8_t challenge[8] = {};
    CardSpan span{sizeof challenge, challenge};
    CK_RV rv = GenerateRandom(0, &span);
    // A short challenge is refused as well, since the encryption below works on one full 8-byte
    // block.
    if (rv != CKR_OK || span.length != sizeof challenge)
    {
        TraceWrite("CardActivId - Failed to generate challenge");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    uint8_t data[8 + CARD_PIN_VALUE_MAX];
    std::memcpy(data, challenge, sizeof challenge);
    // The challenge is encrypted in place with the SO value as the key. Only the cryptogram is
    // sent, never the challenge, so the card has to know it already to check the result.
    if (HelperTripleDesCbc(data, 8, unblock->value, unblock->length, true, false, nullptr) != CKR_OK)
    {
        SecureWipe(data, sizeof data);
        TraceWrite("CardActivId - Failed to encrypt challenge");
        return CKR_FUNCTION_FAILED;
    }
    const uint64_t pinLength = std::min<uint64_t>(newPin->length, CARD_PIN_VALUE_MAX);
    // The new PIN follows the 8-byte cryptogram in the clear, so a PIN of 8 bytes gives 16 bytes
    // of data. The sensitive flag below covers this.
    std::memcpy(data + 8, newPin->value, pinLength);
    uint16_t sw = 0;
    sensitiveCommand = 1;
    rv = Command(classByte, 0x42, 0x00, 0x00, data, 8 + pinLength, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    SecureWipe(data, sizeof data);
    if (rv != CKR_OK)
    {
        // The card may have taken the PIN without answering so.
        if (newPin->length == 0 || VerifyPin(newPin) != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to unlock pin");
            return CKR_PIN_INCORRECT;
        }
    }
    std::string initial = CardActivIdInitialPin();
    // An empty setting is excluded first; otherwise an empty new PIN would match it.
    const bool isInitial = !initial.empty() && newPin->length == initial.size() &&
                           std::memcmp(newPin->value, initial.data(), initial.size()) == 0;
    SecureWipeText(initial);
    if (isInitial)
    {
        const uint8_t flag = 0x00;
        // By now the PIN is already set, so an error returned from here does not mean that the old
        // PIN is still in force.
        rv = Command(classByte, 0x26, 0x00, 0x00, &flag, 1, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to update the force change pin flag");
            return rv;
        }
    }
    return CKR_OK;
}

// ---- Keys ------------------------------------------------------------------------------------

CK_RV CCardActivId::GenerateKey(CardKeyRecord* key)
{
    uint8_t modulus[256];
    uint64_t got = sizeof modulus;
    uint16_t sw = 0;
    // The card takes the public exponent and answers with the modulus; the private key does not
    // leave it. The applet must be selected and the PIN presented beforehand, which CreateKey
    // does.
    const CK_RV rv = Command(classByte, 0x46, 0x00, 0x00, key->publicExponent, key->publicExponentLength,
                             modulus, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to generate key");
        return rv;
    }
    // A 2048-bit request must bring exactly 256 bytes. The second test protects the record's own
    // array, whatever keySize says.
    if (got != key->keySize / 8 || got > sizeof key->modulus)
    {
        TraceWrite("CardActivId - Bad modulus size");
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(key->modulus, modulus, got);
    key->modulusLength = got;
    return CKR_OK;
}

CK_RV CCardActivId::WriteKeyComponents(const CardKeyRecord* key)
{
    // The five CRT parts are each half as long as the modulus, so keySize / 16 gives 128 bytes for
    // 2048 bits. A null key leaves all lengths at 0, and the loop below then writes five empty
    // parts, which is how ClearKey erases a key.
    const uint64_t half = key != nullptr ? key->keySize / 16 : 0;
    const uint8_t* parts[5] = {};
    uint64_t lengths[5] = {};
    if (key != nullptr)
    {
        const uint8_t* given[5] = {key->primeP, key->primeQ, key->exponentP, key->exponentQ,
                                   key->coefficient};
        const uint64_t sizes[5] = {key->primePLength, key->primeQLength, key->exponentPLength,
                                   key->exponentQLength, key->coefficientLength};
        for (int i = 0; i < 5; ++i)
        {
            // All sizes are checked before the first command, so a bad record does not leave a
            // half-written key. The limit of 255 comes from the single length byte.
            if (sizes[i] != half || half == 0 || half > 255)
            {
                TraceWrite("CardActivId - Bad size of key component");
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            parts[i] = given[i];
            lengths[i] = sizes[i];
        }
    }
    uint8_t data[3 + 255 + 1];
    for (int i = 0; i < 5; ++i)
    {
        data[0] = 0x00;
        data[1] = 0xA3;
        data[2] = static_cast<uint8_t>(lengths[i]);
        if (lengths[i] != 0)
            std::memcpy(data + 3, parts[i], lengths[i]);
        // A zero byte closes each part. With the three header bytes that makes four extra: 132
        // bytes for a 128-byte part and 4 for an empty one.
        data[3 + lengths[i]] = 0x00;
        uint16_t sw = 0;
        sensitiveCommand = 1;
        const CK_RV rv =
            Command(classByte, 0xD8, i < 4 ? 0x01 : 0x00, 0x00, data, lengths[i] + 4, nullptr, nullptr, &sw);
        sensitiveCommand = 0;
        // The buffer held a private key part, so it is wiped on each pass, before the result is
        // looked at.
        SecureWipe(data, sizeof data);
        if (rv != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to write key component");
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV CCardActivId::ClearKey(CardPath* keyPath, PinRecord* pin)
{
    if (keyPath == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Selecting comes before the PIN, so that the PIN is presented to the applet that holds the
    // key.
    CK_RV rv = SelectAID(keyPath->path, keyPath->length, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to select current directory");
        return rv;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to verify pin");
        return rv;
    }
    // Only the key on the card is emptied; the copies of the public key kept per slot are not
    // touched here.
    rv = WriteKeyComponents(nullptr);
    if (rv != CKR_OK)
        TraceWrite("CardActivId - Failed to write empty key");
    return rv;
}

CK_RV CCardActivId::CreateKey(CardKeyRecord* key, const CardAccessList*, PinRecord* pin, CardPath* keyPath)
{
    if (key == nullptr || keyPath == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The exponent must be 1 to 4 bytes long, so the usual 01 00 01 passes with 3. GenerateKey
    // relies on this check and makes none of its own.
    if (key->keyType != CARD_KEY_RSA || key->publicExponentLength < 1 || key->publicExponentLength > 4)
    {
        TraceWrite("CardActivId - Bad rsa public exponent, %d bytes not allowed",
                   static_cast<int>(key->publicExponentLength));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_RV rv = SelectAID(keyPath->path, keyPath->length, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to select current directory");
        return rv;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to verify pin");
        return rv;
    }
    // Generation fills in the modulus of the caller's record, while an import takes it from there
    // as given.
    rv = key->generateOnCard ? GenerateKey(key) : WriteKeyComponents(key);
    if (rv != CKR_OK)
    {
        TraceWrite(key->generateOnCard ? "CardActivId - Failed to generate key"
                                       : "CardActivId - Failed to write key");
        // A failure may leave some parts written, so the key is emptied again. The result of that
        // is ignored, and the caller gets the original error.
        ClearKey(keyPath, pin);
        return rv;
    }
    // The low byte of the reference is the slot, so 0x0102 means slot 2. A slot beyond the array
    // still gets its key on the card, but no public part is kept and ReadPublicKey will refuse it.
    const uint64_t slot = keyPath->reference & 0xFF;
    if (slot < ACTIVID_KEY_SLOTS)
    {
        if ((rv = publicModulus[slot].Assign(key->modulus, key->modulusLength)) != CKR_OK ||
            (rv = publicExponent[slot].Assign(key->publicExponent, key->publicExponentLength)) != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CCardActivId::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint64_t slot = keyPath->reference & 0xFF;
    // No command is sent: the answer comes from the copies kept per slot, such as those CreateKey
    // stores. An empty slot fails, and both lengths are checked against the record's arrays before
    // anything is copied.
    if (slot >= ACTIVID_KEY_SLOTS || publicModulus[slot].length == 0 ||
        publicModulus[slot].length > sizeof key->modulus ||
        publicExponent[slot].length > sizeof key->publicExponent)
        return CKR_FUNCTION_FAILED;
    std::memcpy(key->modulus, publicModulus[slot].data, publicModulus[slot].length);
    key->modulusLength = publicModulus[slot].length;
    std::memcpy(key->publicExponent, publicExponent[slot].data, publicExponent[slot].length);
    key->publicExponentLength = publicExponent[slot].length;
    key->keyType = CARD_KEY_RSA;
    // The size is derived from the stored bytes: 256 bytes give 2048 bits.
    key->keySize = key->modulusLength * 8;
    return CKR_OK;
}

// ---- Raw RSA -------------------------------------------------------------------------------

CK_RV CCardActivId::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                            const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr || input->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism != CKM_RSA_X_509)
    {
        TraceWrite("CardActivId - Only RSA raw supported");
        return CKR_FUNCTION_FAILED;
    }
    // The result of raw RSA can be as long as the input, so the output needs at least that much
    // room. The same error is given for inputs over 256 bytes.
    if (output->length < input->length || input->length > 256 || output->data == nullptr)
    {
        TraceWrite("CardActivId - Buffer too small, %d bytes needed", static_cast<int>(input->length));
        return CKR_BUFFER_TOO_SMALL;
    }
    // Each computation selects the applet of its key and then presents the PIN, so it does not
    // depend on what an earlier call left selected.
    CK_RV rv = SelectAID(key->path, key->length, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to select key");
        return rv;
    }
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardActivId - Failed to verify pin");
        return rv;
    }
    const uint8_t* rest = input->data;
    uint64_t restLength = input->length;
    uint16_t sw = 0;
    if (input->length > kHalfInput)
    {
        // A 256-byte input goes as 128 bytes with P1 80, which marks that more follows, and then
        // 128 with P1 00. An input of 128 bytes skips this and goes whole in the final command.
        const uint64_t first = input->length / 2;
        rv = Command(classByte, 0x42, 0x80, 0x00, input->data, first, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardActivId - Failed to send first block of data");
            return rv;
        }
        rest += first;
        restLength -= first;
    }
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    // The flag stays set through the GET RESPONSE too, because that answer carries the plain text.
    // Each way out from here has to clear it.
    sensitiveCommand = 1;
    rv = SendCommand(classByte, 0x42, 0x00, 0x00, rest, restLength, answer, &got, &sw, kActivIdTimeout);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
    {
        sensitiveCommand = 0;
        TraceWrite("CardActivId - Failed to compute rsa");
        return rv;
    }
    if ((sw >> 8) == 0x61 && got == 0)
    {
        // As many bytes are asked for as were put in, since the raw result has the size of the
        // modulus.
        got = input->length;
        rv = SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kActivIdTimeout);
        if (rv == CKR_OK)
            rv = CheckStatusWord(sw);
        if (rv != CKR_OK)
        {
            sensitiveCommand = 0;
            TraceWrite("CardActivId - Failed to get compute rsa response");
            return rv;
        }
    }
    sensitiveCommand = 0;
    std::memcpy(output->data, answer, got);
    output->length = got;
    // The local copy may be a decrypted text, so it does not stay on the stack.
    SecureWipe(answer, sizeof answer);
    return CKR_OK;
}

CK_RV CCardActivId::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output)
{
    // Signing is the same private-key operation as decrypting. The card adds no padding, so the
    // caller must pass a block already padded to the length of the modulus.
    return Decrypt(mechanism, 0, key, pin, input, output);
}
