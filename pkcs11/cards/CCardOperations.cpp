// The operations of the card base that drivers inherit or override: what a
// plain card answers, the PIN status cache, the card-resident update
// counter, the serial number of file 3F00 0002, random bytes, the search
// for a free file id and the session keys of secure messaging.
#include "pkcs11/cards/CCard.h"

#include "der/crypto/DigestContext.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardTlv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

constexpr CK_FLAGS kRsaPkcsFlags = 0x67B01;
// A 63Cx status word gives at most 15 tries, so this value cannot be mistaken for such a count.
constexpr uint64_t kUnknownTries = 255;
// Layout as used below: byte 1 is the counter for a clear flag, bytes 2-3 and 4-5 are two
// little-endian 16-bit counters for a set flag. Byte 0 is carried along unchanged.
constexpr uint64_t kCounterFileSize = 6;
constexpr uint32_t kCommandTimeout = 500;

// Object flags of FindFreeFileId.
constexpr uint64_t kFlagKeyFile = 0x40000;
// Looked at only when the key flag is clear.
constexpr uint64_t kFlagSecondRange = 0x10000;

// Low byte first: the bytes 34 12 give 0x1234.
uint16_t LoadLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void StoreLe16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// Narrows [minimum, maximum] to a configured limit (minimum in bits 0-15,
// maximum in bits 16-31).
void Narrow(CK_MECHANISM_INFO* info, uint32_t limit)
{
    // A limit of 0x08000400 reads as minimum 1024 and maximum 2048.
    const CK_ULONG minimum = limit & 0xFFFF;
    const CK_ULONG maximum = limit >> 16;
    // The range can only shrink: 512 to 4096 under a limit of 1024 to 2048 becomes 1024 to 2048,
    // while a card maximum of 1024 stays 1024. Both halves of the limit must be given, as an upper
    // half of 0 would pull the maximum down to 0.
    info->ulMaxKeySize = std::min(info->ulMaxKeySize, maximum);
    info->ulMinKeySize = std::max(info->ulMinKeySize, minimum);
}

// Guards DeriveSessionKeys, which asks for the digest length only after the mechanism has passed
// here.
bool IsPlainDigest(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism)
    {
    case CKM_MD5:
    case CKM_SHA_1:
    case CKM_SHA224:
    case CKM_SHA256:
    case CKM_SHA384:
    case CKM_SHA512:
        return true;
    default:
        return false;
    }
}

} // namespace

// The message is handed to TraceWrite as its format text, so it must not contain a percent sign.
CK_RV CCard::NotSupported(const char* message)
{
    TraceWrite(message);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCard::Terminate()
{
    return CKR_OK;
}

// ---- Mechanisms -----------------------------------------------------------------

CK_RV CCard::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (list == nullptr)
    {
        *count = 1;
        return CKR_OK;
    }
    // The list has one entry, so a room of 1 or more is enough.
    if (*count == 0)
    {
        *count = 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    list[0] = CKM_RSA_PKCS;
    *count = 1;
    return CKR_OK;
}

// The driver's own GetMechanismInfo decides, since the call is virtual; an override therefore must
// not call this list in turn. The count given for a null list is an upper bound, and the filled
// list may be shorter.
CK_RV CCard::ListAcceptedMechanisms(const CK_MECHANISM_TYPE* candidates, CK_ULONG candidateCount,
                                    CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (list == nullptr)
    {
        *count = candidateCount;
        return CKR_OK;
    }
    // The room is compared with the candidates, not with those accepted: of 5 candidates with 3
    // accepted, a list of 4 is refused, while a list of 5 is filled with 3 and the count set to 3.
    if (*count < candidateCount)
    {
        *count = candidateCount;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG listed = 0;
    for (CK_ULONG i = 0; i < candidateCount; ++i)
    {
        // A fresh zeroed record for each candidate, so nothing carries over from the one before;
        // its contents are not used, only the result.
        CK_MECHANISM_INFO info{};
        if (GetMechanismInfo(candidates[i], &info) == CKR_OK)
            list[listed++] = candidates[i];
    }
    *count = listed;
    return CKR_OK;
}

CK_RV CCard::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    // Tested before the info pointer, so an unknown mechanism gets CKR_MECHANISM_INVALID even with
    // a null info.
    if (mechanism != CKM_RSA_PKCS)
    {
        TraceWrite("Card - Unsupported mechanism 0x%x", mechanism);
        return CKR_MECHANISM_INVALID;
    }
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    info->ulMinKeySize = 1024;
    info->ulMaxKeySize = 1024;
    info->flags = kRsaPkcsFlags;
    return CKR_OK;
}

void CCard::LimitKeySizes(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return;
    const CardSettings& settings = CardGlobalSettings();
    // Each setting is loaded once, so the test against 0 and the narrowing see the same value even
    // if the setting changes meanwhile. 0 means that no limit applies.
    const uint32_t rsa = settings.keySizeRsa.load();
    const uint32_t ecc = settings.keySizeEcc.load();
    const bool rsaMechanism = mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN || mechanism == CKM_RSA_PKCS ||
                              mechanism == CKM_RSA_X_509 || mechanism == CKM_RSA_PKCS_OAEP;
    // Mechanisms in neither group keep the range the driver gave, whatever is configured.
    const bool ecMechanism = (mechanism >= 0x1040 && mechanism <= 0x1046) || mechanism == 0x1050;
    if (rsa != 0 && rsaMechanism)
        Narrow(info, rsa);
    if (ecc != 0 && ecMechanism)
        Narrow(info, ecc);
}

// ---- Serial number ----------------------------------------------------------------

CK_RV CCard::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The digits always fill 15 characters, so a smaller room is refused before the card is asked.
    if (*length < 15)
        return CKR_BUFFER_TOO_SMALL;
    static const uint8_t kSerialFile[] = {0x3F, 0x00, 0x00, 0x02};
    CardPath file;
    file.SetPath(kSerialFile, sizeof kSerialFile);
    uint8_t bytes[8] = {};
    CardSpan output{sizeof bytes, bytes};
    PinRecord noPin;
    // Goes to the driver's ReadFile; with the base's own version this ends in
    // CKR_FUNCTION_NOT_SUPPORTED. The empty PIN record means the file is read without a PIN.
    const CK_RV rv = ReadFile(&file, &output, &noPin, 0);
    if (rv != CKR_OK)
        return rv;
    // The digits are made of six bytes: a shorter file has no serial.
    if (output.length < 6)
        return CKR_FUNCTION_FAILED;
    // Bytes 4-5 form the leading five digits and bytes 0-3 the other ten, both big-endian. The
    // file 00 00 30 39 00 07 gives 7 and 12345, hence "000070000012345". The largest values, 65535
    // and 4294967295, fill their widths exactly, so the text never grows past 15 digits.
    const unsigned low = static_cast<unsigned>(bytes[4]) << 8 | bytes[5];
    const unsigned long high = static_cast<unsigned long>(bytes[0]) << 24 |
                               static_cast<unsigned long>(bytes[1]) << 16 |
                               static_cast<unsigned long>(bytes[2]) << 8 | bytes[3];
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05u%010lu", low, high);
    std::memcpy(text, digits, 15);
    // The terminator is written only when there is room for a sixteenth character, and it is not
    // counted in the length.
    if (*length > 15)
        text[15] = '\0';
    *length = 15;
    return CKR_OK;
}

CK_RV CCard::GetSerialNumberPadded(char* field, uint64_t width)
{
    char serial[32];
    uint64_t length = sizeof serial;
    const CK_RV rv = GetSerialNumber(serial, &length);
    if (rv != CKR_OK)
        return rv;
    // GetSerialNumber is virtual; the cut keeps a length reported by an override within the local
    // buffer.
    length = std::min<uint64_t>(length, sizeof serial);
    // With 15 digits, a width of 20 gets the digits and five blanks, and a width of 10 gets the
    // last ten digits, which drops the leading ones.
    if (length < width)
    {
        std::memset(field, ' ', width);
        std::memcpy(field, serial, length);
    }
    else
        std::memcpy(field, serial + (length - width), width);
    return CKR_OK;
}

CK_RV CCard::SetSerialNumber(const uint8_t* data, uint64_t length)
{
    // Only kept in the object: the base's GetSerialNumber reads the file on the card and does not
    // look at this text.
    return serialNumber.Assign(data, length);
}

// ---- Update counter -----------------------------------------------------------------

namespace
{

// Reads the counter file (at most 10 bytes, no PIN) into bytes; true when
// exactly its 6 bytes came back.
bool ReadCounterFile(CCard& card, const CardPath& counterFile, uint8_t* bytes)
{
    // Callers must pass a buffer of 10 bytes, the most this read may fill.
    CardSpan output{std::min<uint64_t>(counterFile.size, 10), bytes};
    PinRecord noPin;
    // ReadFile takes a path it may change, so it works on a copy and the stored path stays as it
    // was.
    CardPath file = counterFile;
    return card.ReadFile(&file, &output, &noPin, 0) == CKR_OK && output.length == kCounterFileSize;
}

} // namespace

bool CCard::GetUpdateCounterFile(CardPath*)
{
    return false;
}

bool CCard::IsUpdateCounterEnabled(CardPath* file)
{
    // Looked up on each call, so switching the setting off takes effect at once, while the
    // driver's answer stays remembered for when it is switched on again.
    if (!CardGlobalSettings().useInternalUpdate.load())
        return false;
    if (updateCounterChecked == 0)
    {
        // Set before the driver is asked, so a refusal is remembered as well, and a call back into
        // this method from the driver does not ask a second time.
        updateCounterChecked = 1;
        CardPath candidate;
        // A file of any other size does not have the layout the counter methods rely on, so the
        // counter then stays disabled.
        if (GetUpdateCounterFile(&candidate) && candidate.size == kCounterFileSize)
        {
            updateCounterFile = candidate;
            updateCounterEnabled = 1;
            TraceWrite("Card - Internal update counter enabled");
        }
    }
    if (updateCounterEnabled != 0 && file != nullptr)
        *file = updateCounterFile;
    return updateCounterEnabled != 0;
}

uint32_t CCard::GetUpdateCounter(bool flag)
{
    if (!IsUpdateCounterEnabled(nullptr))
        return 0;
    uint8_t bytes[10] = {};
    // A clear flag gives 0 as well. Since the counter itself can stand at 0, callers cannot tell
    // that from a failed read.
    if (!ReadCounterFile(*this, updateCounterFile, bytes) || !flag)
        return 0;
    return LoadLe16(bytes + 4);
}

// Reads all six bytes, raises the counters the flag chooses and writes all six back, so the others
// keep their values. The PIN is used for the write only. With 00 03 FF 00 09 00 on the card, a set
// flag writes 00 03 00 01 0A 00 and returns 10; a clear flag raises byte 1 and returns 4.
uint32_t CCard::IncrementUpdateCounter(PinRecord* pin, bool flag)
{
    if (!IsUpdateCounterEnabled(nullptr))
        return 0;
    uint8_t bytes[10] = {};
    if (!ReadCounterFile(*this, updateCounterFile, bytes))
        return 0;
    uint32_t counter;
    if (flag)
    {
        // Both 16-bit counters rise together and wrap from 65535 to 0. The second is the one
        // returned, the same that GetUpdateCounter reads.
        StoreLe16(bytes + 2, static_cast<uint16_t>(LoadLe16(bytes + 2) + 1));
        StoreLe16(bytes + 4, static_cast<uint16_t>(LoadLe16(bytes + 4) + 1));
        counter = LoadLe16(bytes + 4);
    }
    else
    {
        // A single byte, so it wraps from 255 to 0.
        bytes[1] = static_cast<uint8_t>(bytes[1] + 1);
        counter = bytes[1];
    }
    const CardSpan data{kCounterFileSize, bytes};
    PinRecord noPin;
    CardPath file = updateCounterFile;
    // A counter that did not reach the card is not reported as counted.
    if (WriteFile(&file, &data, pin != nullptr ? pin : &noPin) != CKR_OK)
        return 0;
    TraceWrite("Card - Cache freshness %u:%u:%u", LoadLe16(bytes + 2), LoadLe16(bytes + 4), bytes[1]);
    return counter;
}

// ---- Selection ----------------------------------------------------------------------

CK_RV CCard::SetRootPath(const uint8_t* path, uint64_t length)
{
    // Sends nothing; the new path counts from the next SelectRoot or FindFreeFileId.
    return rootPath.Assign(path, length);
}

CK_RV CCard::SelectRememberedAid(const uint8_t* aid, uint64_t length, CardSpan* response, uint32_t timeout)
{
    if (aid != nullptr && length != 0)
    {
        // Remembered before the card is asked, so the AID stays in place even when its SELECT
        // fails, and a later call without an AID tries it again.
        const CK_RV stored = currentAid.Assign(aid, length);
        if (stored != CKR_OK)
            return stored;
    }
    if (currentAid.length == 0)
        return CKR_OK;
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    CK_RV rv = SendCommand(classByte, 0xA4, 0x04, 0x00, currentAid.data, currentAid.length, answer, &got, &sw,
                           timeout);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    // The response is written only after a success; on failure its length still holds the caller's
    // room.
    if (rv == CKR_OK && response != nullptr && response->data != nullptr)
    {
        response->length = std::min(response->length, got);
        std::memcpy(response->data, answer, response->length);
    }
    return rv;
}

CK_RV CCard::SendMapped(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                        uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* statusWord,
                        uint32_t timeout)
{
    *statusWord = 0;
    const CK_RV rv =
        SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord, timeout);
    // Stored before the transport result is looked at, so a failed exchange does not leave the
    // word of an earlier command here. VerifyPinWithStatus reads the tries from this field.
    lastStatusWord = *statusWord;
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*statusWord);
}

// The form points into the path's own bytes, so the path must outlive it and stay unchanged until
// the command is sent.
CCard::SelectForm CCard::SelectFormOfPath(const CardPath& path)
{
    SelectForm form;
    const uint8_t* p = path.path;
    const uint64_t n = path.length;
    form.data = p;
    form.length = n;
    // For example 3F 00 50 15 goes as P1 08 with the data 50 15, while 50 15 alone takes the
    // branch below and goes with P1 00.
    if (n >= 3 && p[0] == 0x3F && p[1] == 0x00)
    {
        form.data = p + 2;
        form.length = n - 2;
    }
    else if (n == 2)
    {
        form.p1 = 0x00;
        if (p[0] == 0x3F && p[1] == 0x00)
            form.length = 0;
        else
            form.inApplication = true;
    }
    return form;
}

CK_RV CCard::CompleteSelect(uint8_t getResponseClass, const SelectForm& form, uint16_t sw, uint8_t* answer,
                            uint64_t* got)
{
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    // A low byte of 00 stands for 256, which is also the most the answer buffer must hold; 6112
    // names 18 bytes.
    const uint64_t named = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
    // Once data has arrived neither follow-up is sent, and the word is mapped as it is. The
    // commands below go through SendMapped, so lastStatusWord then holds the word of the
    // follow-up.
    if (*got == 0 && sw1 == 0x6C)
    {
        *got = named;
        return SendMapped(classByte, 0xA4, form.p1, 0x00, form.data, form.length, answer, got, &sw, 500);
    }
    if (*got == 0 && (sw1 == 0x9F || sw1 == 0x61))
    {
        *got = named;
        return SendMapped(getResponseClass, 0xC0, 0x00, 0x00, nullptr, 0, answer, got, &sw, 500);
    }
    return CheckStatusWord(sw);
}

CK_RV CCard::SelectAID(const uint8_t*, uint64_t, CardSpan*)
{
    return NotSupported("Card - Select AID not supported");
}

CK_RV CCard::SelectFile(CardPath*, CardSpan*, CardSpan*)
{
    return NotSupported("Card - Select not supported");
}

CK_RV CCard::SelectKey(CardPath*, CardSpan*)
{
    return NotSupported("Card - Select key not supported");
}

CK_RV CCard::SelectRoot()
{
    if (rootPath.length == 0)
        return SelectAID(nullptr, 0, nullptr);
    CardPath root;
    // When SetPath does not take the path, the record borrows the bytes of rootPath instead. That
    // holds for the length of this call, so SelectFile must not change rootPath.
    if (!root.SetPath(rootPath.data, rootPath.length))
    {
        root.path = rootPath.data;
        root.length = rootPath.length;
    }
    return SelectFile(&root, nullptr, nullptr);
}

CK_RV CCard::ListFiles(CardSpan*)
{
    return CKR_OK;
}

// ---- PINs ---------------------------------------------------------------------------

uint64_t CCard::GetPinStatus(const PinRecord* pin, bool)
{
    if (pin == nullptr)
        return kUnknownTries;
    for (const CardPinStatusEntry& entry : pinStatusCache)
    {
        // A free entry is marked by FF in both fields. It is passed over so that a PIN record with
        // the same two values does not get its count.
        const bool free = entry.pinType == 0xFF && entry.pinReference == 0xFF;
        if (!free && entry.pinType == pin->pinType && entry.pinReference == pin->reference)
            return entry.triesLeft;
    }
    return kUnknownTries;
}

// The whole cache is searched for the PIN before a free entry is taken, so one PIN never holds two
// entries. With all four entries taken by other PINs the value is dropped, and GetPinStatus keeps
// answering 255 for this one.
void CCard::SetPinStatus(const PinRecord* pin, uint64_t value)
{
    if (pin == nullptr)
        return;
    CardPinStatusEntry* freeEntry = nullptr;
    for (CardPinStatusEntry& entry : pinStatusCache)
    {
        if (entry.pinReference == pin->reference && entry.pinType == pin->pinType)
        {
            entry.triesLeft = value;
            return;
        }
        if (freeEntry == nullptr && entry.pinType == 0xFF && entry.pinReference == 0xFF)
            freeEntry = &entry;
    }
    if (freeEntry != nullptr)
    {
        freeEntry->pinType = pin->pinType;
        freeEntry->pinReference = pin->reference;
        freeEntry->triesLeft = value;
    }
}

CK_RV CCard::VerifyPinWithStatus(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    const bool pinPad = reader != nullptr && reader->pinPadPresent != 0;
    // With a pin pad and a PIN not yet verified the command is sent at once, even without a PIN
    // value. An already verified PIN is skipped when the pin pad lacks the verify flag, or when
    // the record no longer holds a value. Both skips report success and leave the status cache
    // alone.
    if (!(pinPad && pin->verified == 0))
    {
        if (pinPad && (reader->pinPadFlags & READER_PINPAD_VERIFY) == 0)
        {
            TraceWrite("Card - Ignore pin verify, since pin pad");
            return CKR_OK;
        }
        if (pin->verified != 0 && pin->length == 0)
        {
            TraceWrite("Card - Ignore pin verify, since value not available");
            return CKR_OK;
        }
    }
    const CK_RV rv = VerifyPin(pin);
    // A success names no count, so the fixed value 3 is recorded. A word 63C2 records 2 tries. Any
    // other failure leaves the cached count as it was. The driver's VerifyPin must keep
    // lastStatusWord current for this to work.
    if (rv == CKR_OK)
        SetPinStatus(pin, 3);
    else if (rv == CKR_PIN_LOCKED)
        SetPinStatus(pin, 0);
    else if ((lastStatusWord & 0xFFF0) == 0x63C0)
        SetPinStatus(pin, lastStatusWord & 0x0F);
    return rv;
}

CK_RV CCard::VerifyPin(PinRecord*)
{
    return NotSupported("Card - Verify pin not supported");
}

CK_RV CCard::ChangePin(PinRecord*, PinRecord*)
{
    return NotSupported("Card - Change pin not supported");
}

CK_RV CCard::UnlockPin(PinRecord*, PinRecord*)
{
    return NotSupported("Card - Unlock pin not supported");
}

CK_RV CCard::ExternalAuthenticate(const uint8_t* data, uint64_t length)
{
    uint16_t statusWord = 0;
    const CK_RV rv = SendCommand(classByte, 0x82, 0x00, 0x00, data, length, nullptr, nullptr, &statusWord,
                                 kCommandTimeout);
    if (rv != CKR_OK)
        return rv;
    // The word is judged here and not through CheckStatusWord, so a driver's own mapping has no
    // effect on the result; lastStatusWord is not set here either.
    return statusWord == 0x9000 ? CKR_OK : CKR_PIN_INCORRECT;
}

CK_RV CCard::AuthenticateAdmin(const CardSpan* response)
{
    // Both calls are virtual, so a driver that overrides ExternalAuthenticate changes this
    // operation too. Without a response the command goes out with no data.
    if (response == nullptr)
        return ExternalAuthenticate(nullptr, 0);
    return ExternalAuthenticate(response->data, response->length);
}

bool CCard::IsChallengeValid()
{
    return challengeValid != 0;
}

void CCard::SetChallengeValid(bool valid)
{
    // Must be called after the command that fetched the challenge has returned, because that
    // command's own Transmit clears the flag.
    challengeValid = valid ? 1 : 0;
}

// ---- Card administration -----------------------------------------------------------

CK_RV CCard::InitializeCard(PinRecord*)
{
    return CKR_OK;
}

CK_RV CCard::ActivateApplet(PinRecord*)
{
    return CKR_OK;
}

CK_RV CCard::CreateDF(uint64_t, const CardSpan*, const CardAccessList*, PinRecord*, CardPath*)
{
    return NotSupported("Card - Create DF not supported");
}

CK_RV CCard::CreateEF(uint64_t, const CardSpan*, const CardAccessList*, PinRecord*, CardPath*)
{
    return NotSupported("Card - Create EF not supported");
}

CK_RV CCard::CreateSecurityFile(uint64_t, const CardSpan*, const CardAccessList*, PinRecord*, CardPath*,
                                const char*)
{
    return NotSupported("Card - Create Sec not supported");
}

CK_RV CCard::CreateKey(CardKeyRecord*, const CardAccessList*, PinRecord*, CardPath*)
{
    return NotSupported("Card - Create key not supported");
}

CK_RV CCard::DeleteFile(CardPath*, PinRecord*)
{
    return NotSupported("Card - Delete file not supported");
}

CK_RV CCard::DeleteAllFiles(PinRecord*)
{
    return NotSupported("Card - Delete all files not supported");
}

CK_RV CCard::DeleteAllKeys(PinRecord* pin)
{
    // The qualified name bypasses the driver's override on purpose of scope: a driver that offers
    // only DeleteAllFiles does not have all its files deleted by a request to delete keys.
    return CCard::DeleteAllFiles(pin);
}

CK_RV CCard::CheckAccessibility(CardPath*, uint8_t, uint64_t, uint64_t*)
{
    return NotSupported("Card - Check for accessability not supported");
}

bool CCard::IsKeySizeSupported(uint8_t, uint64_t, uint64_t, uint8_t)
{
    return true;
}

CK_RV CCard::SelectAndCheckKey(CardPath*, uint64_t, uint64_t*)
{
    // Unlike the operations around it this one leaves no trace line.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CCard::IsFileAbsent(const CardPath*)
{
    return false;
}

// ---- Files and keys ---------------------------------------------------------------

CK_RV CCard::ReadFile(CardPath*, CardSpan*, PinRecord*, uint8_t)
{
    // The base's serial number and update counter both read through this operation, so they work
    // only for drivers that override it.
    return NotSupported("Card - Read not supported");
}

CK_RV CCard::ReadPublicKey(CardPath*, CardKeyRecord*)
{
    return NotSupported("Card - Read key not supported");
}

CK_RV CCard::WriteFile(CardPath*, const CardSpan*, PinRecord*)
{
    return NotSupported("Card - Write not supported");
}

CK_RV CCard::Encrypt(CK_MECHANISM_TYPE, CardPath*, PinRecord*, const CardSpan*, CardSpan*)
{
    return NotSupported("Card - Encrypt not supported");
}

CK_RV CCard::Decrypt(CK_MECHANISM_TYPE, uint64_t, CardPath*, PinRecord*, const CardSpan*, CardSpan*)
{
    return NotSupported("Card - Decrypt not supported");
}

CK_RV CCard::Sign(CK_MECHANISM_TYPE, CardPath*, PinRecord*, const CardSpan*, CardSpan*)
{
    return NotSupported("Card - Sign not supported");
}

CK_RV CCard::DeriveKey(CK_MECHANISM_TYPE, CardPath*, PinRecord*, const CardSpan*, CardSpan*)
{
    return NotSupported("Card - Derive key not supported");
}

CK_RV CCard::SeedRandom(uint8_t, const uint8_t*, uint64_t)
{
    return NotSupported("Card - Seed random not supported");
}

// Asks for 8 bytes at a time and cuts the last answer: 20 bytes take three commands, the third
// giving 4. On an error the span may be partly filled while its length is unchanged, so the caller
// must discard it.
CK_RV CCard::GenerateRandom(uint8_t, CardSpan* output)
{
    if (output == nullptr || (output->data == nullptr && output->length != 0))
        return CKR_ARGUMENTS_BAD;
    uint64_t filled = 0;
    while (filled < output->length)
    {
        uint8_t challenge[8];
        uint64_t received = sizeof challenge;
        uint16_t statusWord = 0;
        const CK_RV rv = SendCommand(classByte, 0x84, 0x00, 0x00, nullptr, 0, challenge, &received,
                                     &statusWord, kCommandTimeout);
        if (rv != CKR_OK)
            return rv;
        // An answer without bytes would never fill the span.
        if (statusWord != 0x9000 || received == 0)
        {
            SecureWipe(challenge, sizeof challenge);
            return CKR_DEVICE_ERROR;
        }
        const uint64_t take = std::min(output->length - filled, received);
        std::memcpy(output->data + filled, challenge, take);
        filled += take;
        // The bytes are now part of the caller's random data, so no copy stays on the stack.
        SecureWipe(challenge, sizeof challenge);
    }
    return CKR_OK;
}

uint8_t CCard::GetKeyReference(const CardPath* key)
{
    // The reference is cut to its low 8 bits. A null key gives 0, which a real key may have as
    // well.
    return key != nullptr ? static_cast<uint8_t>(key->reference) : 0;
}

void CCard::InitKeyInfo(uint8_t reference, CardPath* key)
{
    if (key == nullptr)
        return;
    *key = CardPath();
    // Set after the reset above, which would otherwise clear it.
    key->reference = reference;
}

CK_RV CCard::GetKeyFileSizes(uint64_t, uint64_t*, uint64_t)
{
    return CKR_FUNCTION_FAILED;
}

// Tries the ids in rising order and leaves the first free one in the path. Under the root 3F 00 50
// 15 the first key candidate is 3F 00 50 15 4B 01. Probing sends SELECT commands, so the caller
// cannot count on its earlier selection afterwards.
CK_RV CCard::FindFreeFileId(uint64_t objectFlags, CardPath* path)
{
    TraceWrite("Card - Search for suitable file ...");
    // The id is written straight into inlinePath, so the root and two more bytes must fit there;
    // this is tested before the root is copied.
    if (path == nullptr || rootPath.length + 2 > sizeof path->inlinePath ||
        !path->SetPath(rootPath.data, rootPath.length))
    {
        TraceWrite("Card - Search for suitable file ... %s", "failed");
        return CKR_FUNCTION_FAILED;
    }
    const uint64_t at = rootPath.length;
    const bool key = (objectFlags & kFlagKeyFile) != 0;
    // The key flag wins over the range flag. Keys get 01 to 1F, other objects 11 to 2F or 21 to
    // 3F. The last two ranges overlap, which the probing allows for, since an id found in one is
    // passed over in the other.
    const uint8_t base = key ? 0x00 : (objectFlags & kFlagSecondRange) != 0 ? 0x20 : 0x10;
    path->inlinePath[at] = key ? 'K' : 'C';
    path->length = at + 2;
    for (uint8_t i = 1; i <= 31; ++i)
    {
        // The candidates are base + 1 to base + 31: 31 distinct ids.
        path->inlinePath[at + 1] = static_cast<uint8_t>(base + i);
        // A file that can be selected exists, so its id is taken; any other result ends the search
        // with this id.
        if (SelectFile(path, nullptr, nullptr) != CKR_OK)
        {
            TraceWrite("Card - File id not used");
            TraceWrite("Card - Search for suitable file ... %s", "done");
            return CKR_OK;
        }
        TraceWrite("Card - File id already exists");
    }
    TraceWrite("Card - Search for suitable file ... %s", "failed");
    return CKR_FUNCTION_FAILED;
}

// ---- Secure messaging ---------------------------------------------------------------

bool CCard::StartSecureMessaging()
{
    return false;
}

// Hashes the secret twice with a different counter, so the two keys differ although they share one
// secret. The MAC key comes first in the parameters but is derived second. On false the encryption
// key may already have been written, so neither buffer may be used.
bool CCard::DeriveSessionKeys(CK_MECHANISM_TYPE digest, const uint8_t* secret, uint64_t length,
                              uint8_t* macKey, uint8_t* encryptionKey)
{
    // The mechanism is checked before its length is asked for. MD5 with exactly 16 bytes just
    // passes.
    if (!IsPlainDigest(digest) || DigestLength(digest) < 16 || macKey == nullptr ||
        encryptionKey == nullptr || (secret == nullptr && length != 0))
        return false;
    // Counter 1 gives the encryption key, counter 2 the MAC key.
    uint8_t* const keys[2] = {encryptionKey, macKey};
    for (uint8_t counter = 1; counter <= 2; ++counter)
    {
        // The counter as four bytes, most significant first.
        const uint8_t suffix[4] = {0x00, 0x00, 0x00, counter};
        // Holds the longest digest accepted, the 64 bytes of SHA-512.
        uint8_t hash[64];
        CK_ULONG hashLength = 0;
        DigestContext context;
        // An empty secret skips its update, and the hash then covers the counter alone. The
        // context is new in each round, so the second key does not depend on the first.
        if (DigestInit(context, digest, nullptr, 0) != CKR_OK ||
            (length != 0 && DigestUpdate(context, secret, length) != CKR_OK) ||
            DigestUpdate(context, suffix, sizeof suffix) != CKR_OK ||
            DigestFinal(context, hash, hashLength) != CKR_OK || hashLength < 16)
        {
            SecureWipe(hash, sizeof hash);
            return false;
        }
        // Only the first 16 bytes are used: SHA-256 gives 32 and the second half is wiped unused.
        std::memcpy(keys[counter - 1], hash, 16);
        SecureWipe(hash, sizeof hash);
    }
    return true;
}
