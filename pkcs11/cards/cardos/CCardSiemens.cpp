/*
 * Drives CardOS smart cards: a factory picks the 4.x or the 5.x class from the ATR, and the 5.x
 * class replaces the key operations while sharing file, PIN and identity handling. Nearly all card
 * traffic runs through Command, which sends an APDU and maps its status word to a return code.
 * SelectFile leaves the size of the selected file in fileSize, which ReadFile and UpdateBinary
 * depend on, so a selection must come directly before them. Key operations verify the PIN, set the
 * security environment, run the operation and then fetch any answer still waiting on the card.
 */
#include "pkcs11/cards/cardos/CCardSiemens.h"

#include "der/asn1/CDerKeyPair.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

// The masks of the card factory's CardOS family.  The version of a row
// names the driver: CardOS 5.x cards get CCardSiemens50, older ones
// CCardSiemens.
const CardAtrEntry kCardOsAtrs[] = {
    {"3BF29800FFC11031FE55C80412", "Siemens", "CardOS", 4, 10, 0},
    {"3BF21800FFC10A31FE55C8068A", "Siemens", "CardOS", 4, 20, 0},
    {"3BF2180002C10A31FE55C80776", "Siemens", "CardOS", 4, 30, 0},
    {"3BF2180002C10A31FE58C80874", "Siemens", "CardOS", 4, 30, 0},
    {"3BD218008131FE58C90114", "Atos", "CardOS", 5, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

// The row of the CardOS table the ATR matches; null for none.
const CardAtrEntry* FindAtrRow(const uint8_t* atr, uint64_t length)
{
    int index = -1;
    if (atr == nullptr || !CardAtrTableFind(kCardOsAtrs, atr, length, &index))
        return nullptr;
    return &kCardOsAtrs[index];
}

// The CardOS answers that the ISO table of the card base does not give.
constexpr CardStatusWordRow kCardOsStatusWords[] = {
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
};

// ReadFile uses this to skip verification for a record that carries no PIN. WriteFile and
// DeleteFile test for null alone, so there an empty record still goes to verification.
bool IsEmptyPin(const PinRecord* pin)
{
    return pin == nullptr || (pin->pinType == CARD_PIN_NONE && pin->length == 0 && pin->verified == 0);
}

// The most of a public-key file that ReadPublicKey reads.
constexpr uint64_t kPublicKeyFileMax = 1024;

// Status words that say a file or directory is not on the card.
bool IsNotThere(uint16_t sw)
{
    // DeleteFileById and FindFreeFileId treat these two answers as proof of absence. Adding
    // another status word here would make a failed access look like a deleted file or a free
    // identifier.
    return sw == 0x6A82 || sw == 0x6A88;
}

// Clears a flag of the card on every way out of a block.
class FlagScope
{
public:
    // The destructor writes 0, not the former value, so scopes on the same flag must not nest.
    // VerifyPin opens one on sensitiveCommand, which is why the key operations verify the PIN
    // before they open their own.
    explicit FlagScope(uint8_t& flag) : m_flag(flag) { m_flag = 1; }
    ~FlagScope() { m_flag = 0; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    uint8_t& m_flag;
};

} // namespace

// ---- Construction -------------------------------------------------------------

CCardSiemens::CCardSiemens(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCard(cardReader)
{
    typeCode = CARD_TYPE_CARDOS;
    manufacturer = "Siemens";
    model = "CardOS";
    versionMajor = 4;
    versionMinor = 0;
    // Without a reader, or with one that reports 0, 255 bytes is assumed. The limits of 255 for
    // reading and 192 for writing also make sure that the narrowing to one byte loses nothing.
    const uint64_t transfer =
        cardReader != nullptr && cardReader->maxTransfer != 0 ? cardReader->maxTransfer : 255;
    readChunk = static_cast<uint8_t>(std::min<uint64_t>(transfer, 255));
    writeChunk = static_cast<uint8_t>(std::min<uint64_t>(transfer, 192));
    if (atrBytes != nullptr)
        ApplyAtrTableEntry(kCardOsAtrs, atrBytes, atrLength);
}

CCardSiemens::~CCardSiemens()
{
    macKey.Free();
    encryptionKey.Free();
}

CCardSiemens50::CCardSiemens50(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCardSiemens(cardReader, atrBytes, atrLength)
{
    // These assignments run after the base constructor, so they replace whatever it stored,
    // including values from the ATR table.
    manufacturer = "Atos";
    versionMajor = 5;
    versionMinor = 0;
    blockSize = 16;
}

std::unique_ptr<CCard> CreateCardSiemens(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // An ATR outside the table gives null, which tells the caller that this family does not handle
    // the card. Null is also the result when the allocation fails.
    const CardAtrEntry* row = FindAtrRow(atr, atrLength);
    if (row == nullptr)
        return nullptr;
    if (row->versionMajor >= 5)
        return std::unique_ptr<CCard>(new (std::nothrow) CCardSiemens50(reader, atr, atrLength));
    return std::unique_ptr<CCard>(new (std::nothrow) CCardSiemens(reader, atr, atrLength));
}

std::unique_ptr<CCard> CreateCardSiemensConfigured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // No table row is required here: the caller has already settled on the class, and the ATR is
    // merely handed to the constructor.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardSiemens(reader, atr, atrLength));
}

std::unique_ptr<CCard> CreateCardSiemens50Configured(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardSiemens50(reader, atr, atrLength));
}

// ---- Command helpers -------------------------------------------------------------

CK_RV CCardSiemens::Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                            uint8_t* output, uint64_t* outputLength, uint16_t* sw, uint32_t timeout)
{
    *sw = 0;
    // Two kinds of failure end up in one return code: the exchange itself, and a status word that
    // CheckStatusWord maps to an error. The status word was zeroed first, so after a failed
    // exchange callers do not see a stale one.
    const CK_RV rv = SendCommand(0x00, ins, p1, p2, data, dataLength, output, outputLength, sw, timeout);
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*sw);
}

CK_RV CCardSiemens::SetEnvironment(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length)
{
    // P2 names the template being set: 0xB6 for digital signature, 0xB8 for confidentiality. The
    // setting has to precede the operation that uses it, and the data holds the key reference and,
    // for some operations, an algorithm.
    uint16_t sw = 0;
    const CK_RV rv = Command(0x22, p1, p2, data, length, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to set security environment");
    return rv;
}

// Selection comes first, so a key file that cannot be selected costs no PIN verification. The
// caller supplies the trace text for that case.
CK_RV CCardSiemens::SelectKeyAndVerify(CardPath* key, PinRecord* pin, const char* selectFailure)
{
    CK_RV rv = SelectFile(key, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", selectFailure);
        return rv;
    }
    rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to verify pin");
    return rv;
}

CK_RV CCardSiemens::Decipher(const CardSpan* input, uint8_t* output, uint64_t* outputLength, uint16_t* sw)
{
    // P2 0x86 announces a padding indicator before the cryptogram, so one 0x00 byte is put in
    // front: a 128-byte input is sent as 129 bytes. The caller guarantees that the input data is
    // not null.
    const uint64_t length = input->length + 1;
    uint8_t* data = new (std::nothrow) uint8_t[length];
    if (data == nullptr)
        return CKR_HOST_MEMORY;
    data[0] = 0x00;
    std::memcpy(data + 1, input->data, input->length);
    const CK_RV rv = Command(0x2A, 0x80, 0x86, data, length, output, outputLength, sw, 3000);
    // The copy is wiped and released before the result is checked, which covers success and
    // failure alike.
    SecureWipe(data, length);
    delete[] data;
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to perform security operation");
    return rv;
}

CK_RV CCardSiemens::CollectResponse(uint16_t sw, uint8_t* output, uint64_t capacity, uint64_t* used,
                                    const char* tooSmall, const char* failed)
{
    // A status word 61xx says that xx more bytes are waiting. On entry *used must hold what the
    // first command already delivered; each round appends behind that and takes the new status
    // word, until it is no longer 61xx.
    while ((sw >> 8) == 0x61)
    {
        const uint64_t wanted = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        // The first comparison keeps the unsigned subtraction from wrapping. With a capacity of
        // 512, 256 bytes used and 6100, the wanted 256 just fit; one byte less and the call fails
        // before anything is fetched.
        if (capacity < *used || capacity - *used < wanted)
        {
            TraceWrite(tooSmall);
            return CKR_BUFFER_TOO_SMALL;
        }
        uint64_t got = wanted;
        const CK_RV rv = Command(0xC0, 0x00, 0x00, nullptr, 0, output + *used, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite(failed);
            return rv;
        }
        *used += got;
    }
    return CKR_OK;
}

uint8_t CCardSiemens::PinP2(const PinRecord* pin)
{
    // The low seven bits are the PIN number and the top bit marks a local PIN: number 2 gives 0x82
    // when local and 0x02 otherwise.
    return static_cast<uint8_t>((pin->reference & 0x7F) | (pin->local ? 0x80 : 0x00));
}

// Both values go out back to back, with no padding, separator or length between them: a 4-byte and
// a 6-byte value make 10 bytes of data. ChangePin puts the old PIN first, UnlockPin the unblocking
// value.
CK_RV CCardSiemens::SendPinPair(uint8_t ins, uint8_t p2, const PinRecord* first, const PinRecord* second,
                                const char* failed)
{
    const uint64_t length = first->length + second->length;
    // The extra byte keeps the allocation from being empty when both values are; it is not sent,
    // but it is wiped with the rest.
    uint8_t* block = new (std::nothrow) uint8_t[length + 1];
    if (block == nullptr)
    {
        TraceWrite("CCardSiemens - Out of memory");
        return CKR_HOST_MEMORY;
    }
    std::memcpy(block, first->value, first->length);
    std::memcpy(block + first->length, second->value, second->length);
    uint16_t sw = 0;
    CK_RV rv;
    {
        // The block limits the flag to this one command and lowers it before the buffer is cleaned
        // up.
        FlagScope sensitive(sensitiveCommand);
        rv = Command(ins, 0x00, p2, block, length, nullptr, nullptr, &sw);
    }
    SecureWipe(block, length + 1);
    delete[] block;
    if (rv != CKR_OK)
        TraceWrite(failed);
    return rv;
}

// ---- Status words and mechanisms -------------------------------------------------

CK_RV CCardSiemens::CheckStatusWord(uint16_t sw)
{
    return CardMapStatusWord(kCardOsStatusWords, sw);
}

CK_RV CCardSiemens::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    static const CK_MECHANISM_TYPE kCandidates[] = {
        CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X_509, CKM_RSA_PKCS,    CKM_RSA_PKCS_OAEP,
        CKM_EC_KEY_PAIR_GEN,       CKM_ECDSA,     CKM_ECDH1_DERIVE};
    return ListAcceptedMechanisms(kCandidates, sizeof kCandidates / sizeof kCandidates[0], list, count);
}

CK_RV CCardSiemens::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The offer depends on the major version: raw RSA exists up to version 4, PKCS#1 v1.5 and the
    // elliptic-curve mechanisms from 5 on. This must stay in step with the checks in the Sign,
    // Decrypt and DeriveKey methods of CCardSiemens50.
    const bool v5 = versionMajor >= 5;
    const CK_FLAGS rsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                            CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
    // The RSA limits in bits are the default; the elliptic-curve cases replace them with 256 to
    // 521.
    CK_ULONG minimum = 1024;
    CK_ULONG maximum = 2048;
    CK_FLAGS flags = 0;
    switch (mechanism)
    {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        flags = CKF_HW | CKF_GENERATE_KEY_PAIR;
        break;
    case CKM_RSA_X_509:
        // Version 5 cards pad the block themselves, so a raw one cannot be signed there.
        if (versionMajor > 4)
            return CKR_MECHANISM_INVALID;
        flags = CKF_HW | CKF_SIGN | CKF_VERIFY;
        break;
    case CKM_RSA_PKCS:
        if (!v5)
            return CKR_MECHANISM_INVALID;
        flags = rsaAll;
        break;
    case CKM_RSA_PKCS_OAEP:
        // The CardOS 5 commands name PKCS#1 v1.5 as the only RSA padding
        // (the signature algorithm 10, a DECIPHER without one), so the card
        // can neither decode OAEP nor hand back a raw block to decode here.
        return CKR_MECHANISM_INVALID;
    case CKM_EC_KEY_PAIR_GEN:
    case CKM_ECDSA:
    case CKM_ECDH1_DERIVE:
        if (!v5)
            return CKR_MECHANISM_INVALID;
        minimum = 256;
        maximum = 521;
        flags = mechanism == CKM_EC_KEY_PAIR_GEN ? CKF_HW | CKF_GENERATE_KEY_PAIR
                : mechanism == CKM_ECDSA         ? CKF_HW | CKF_SIGN | CKF_VERIFY
                                                 : CKF_HW | CKF_DERIVE;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    info->ulMinKeySize = minimum;
    info->ulMaxKeySize = maximum;
    info->flags = flags;
    // This has to come after the fields are filled in, because it works on the limits stored in
    // info.
    LimitKeySizes(mechanism, info);
    return CKR_OK;
}

// ---- Identity -----------------------------------------------------------------

CK_RV CCardSiemens::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Sixteen is the longest possible result: 65535 has 5 digits, the second number is padded to
    // 10, and the terminator takes one more.
    if (*length < 16)
    {
        TraceWrite("CardSiemens - Buffer too small");
        return CKR_DEVICE_ERROR;
    }
    uint8_t data[32] = {};
    uint64_t got = sizeof data;
    uint16_t sw = 0;
    CK_RV rv = Command(0xCA, 0x01, 0x81, nullptr, 0, data, &got, &sw);
    // The serial number is made of bytes 10 to 15: a shorter answer has none.
    if (rv == CKR_OK && got < 16)
        rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to read chip production data");
        return rv;
    }
    // Bytes 10 and 11 form the first number and bytes 12 to 15 the second, high byte first. The
    // second is padded to ten digits so that the boundary stays fixed: 258 and 16 give
    // "2580000000016".
    const unsigned high = static_cast<unsigned>(data[10]) << 8 | data[11];
    const unsigned long low = static_cast<unsigned long>(data[12]) << 24 |
                              static_cast<unsigned long>(data[13]) << 16 |
                              static_cast<unsigned long>(data[14]) << 8 | data[15];
    char digits[32];
    const int written = std::snprintf(digits, sizeof digits, "%d%.10lu", static_cast<int>(high), low);
    if (written < 0 || static_cast<uint64_t>(written) >= *length)
    {
        TraceWrite("CardSiemens - Buffer too small");
        return CKR_DEVICE_ERROR;
    }
    for (int i = 0; i < written; ++i)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
    // The terminator is written but not counted in the returned length.
    text[written] = '\0';
    *length = static_cast<uint64_t>(written);
    return CKR_OK;
}

void CCardSiemens::TraceCardInfo()
{
    if (cardInfoTraced)
        return;
    // The flag is set before the commands are sent, so the information is requested once per card
    // object even if a command fails. Failures are passed over, as the output is for the trace
    // alone.
    cardInfoTraced = true;
    uint16_t sw = 0;
    uint8_t info[257] = {};
    uint64_t got = 256;
    if (SendCommand(0x00, 0xCA, 0x01, 0x80, nullptr, 0, info, &got, &sw, 500) == CKR_OK && sw == 0x9000)
    {
        // At most 256 bytes are requested into a 257-byte buffer, which leaves room for this
        // terminator even after a full answer.
        info[std::min<uint64_t>(got, 256)] = 0;
        TraceWrite("CardSiemens - Info: '%s'", reinterpret_cast<const char*>(info));
    }
    uint8_t lifeCycle = 0;
    got = 1;
    if (SendCommand(0x00, 0xCA, 0x01, 0x83, nullptr, 0, &lifeCycle, &got, &sw, 500) == CKR_OK &&
        sw == 0x9000 && got >= 1)
        TraceWrite("CardSiemens - Life-cycle: 0x%.2X", lifeCycle);
    // The free memory comes as two bytes, high byte first: 12 34 is reported as 4660 bytes.
    uint8_t memory[2] = {};
    got = 2;
    if (SendCommand(0x00, 0xCA, 0x01, 0x8A, nullptr, 0, memory, &got, &sw, 500) == CKR_OK && sw == 0x9000 &&
        got >= 2)
        TraceWrite("CardSiemens - Free memory: %u bytes", static_cast<unsigned>(memory[0] << 8 | memory[1]));
}

// ---- Selection ----------------------------------------------------------------

CK_RV CCardSiemens::SelectAID(const uint8_t* aid, uint64_t length, CardSpan*)
{
    // A non-empty identifier is remembered before it is sent, so it stays the current one even if
    // the card refuses it. A call with null selects the remembered application again.
    if (aid != nullptr && length != 0)
    {
        const CK_RV stored = currentAid.Assign(aid, length);
        if (stored != CKR_OK)
            return stored;
    }
    // Without a stored identifier there is nothing to select, which counts as success, so callers
    // can reselect without checking first.
    if (currentAid.length == 0)
        return CKR_OK;
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    return Command(0xA4, 0x04, 0x00, currentAid.data, currentAid.length, answer, &got, &sw);
}

CK_RV CCardSiemens::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    if (path == nullptr || (path->length != 0 && path->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint8_t* bytes = path->path;
    uint64_t length = path->length;
    // P1 0x08 selects by a path from the master file, which must not name 3F00 itself. 3F00 5015
    // 2201 is therefore sent as 5015 2201, and 3F00 alone as an empty path.
    uint8_t p1 = 0x08;
    if (length > 2)
    {
        if (bytes[0] == 0x3F && bytes[1] == 0x00)
        {
            bytes += 2;
            length -= 2;
        }
    }
    else if (length == 2)
    {
        if (bytes[0] == 0x3F && bytes[1] == 0x00)
            length = 0;
        else
        {
            // A lone two-byte identifier is looked up relative to the current directory (P1 0x00).
            // The stored application is therefore selected first, so that the result does not
            // depend on what was selected before.
            p1 = 0x00;
            if (currentAid.length != 0)
            {
                const CK_RV selected = SelectAID(nullptr, 0, nullptr);
                if (selected != CKR_OK)
                    return selected;
            }
        }
    }

    uint8_t answer[258] = {};
    uint64_t got = 256;
    uint16_t sw = 0;
    CK_RV rv = SendCommand(0x00, 0xA4, p1, 0x00, bytes, length, answer, &got, &sw, 500);
    if (rv != CKR_OK)
        return rv;
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    // Some answers announce the control information instead of delivering it. If no data came, the
    // low byte of the status word is taken as the length, with 00 meaning 256, and the data is
    // fetched with GET RESPONSE.
    if (got == 0 && (sw1 == 0x61 || sw1 == 0x6C || sw1 == 0x9F))
    {
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, 500);
        if (rv != CKR_OK)
            return rv;
    }
    rv = CheckStatusWord(sw);
    if (rv != CKR_OK)
    {
        // An unknown-instruction answer to a selection is unusual enough to put the card's details
        // into the trace; the error is returned all the same.
        if (sw == 0x6D00)
            TraceCardInfo();
        return rv;
    }

    // The size is that of the 80 02 field of the control information;
    // without one, that of the last 81 02 field; else 0.
    fileSize = 0;
    // For example, 80 02 01 F4 gives a size of 500. The first 80 field ends the search, while 81
    // fields are merely remembered in case no 80 field turns up. Fields whose length is not 2 are
    // skipped.
    CCardTlvReader fields = CardControlFields(answer, got);
    CardTlvElement field;
    bool found = false;
    uint64_t fallback = 0;
    while (fields.Next(&field))
    {
        if (field.length != 2)
            continue;
        const uint64_t size = static_cast<uint64_t>(field.value[0]) << 8 | field.value[1];
        if (field.tag == 0x80)
        {
            fileSize = size;
            found = true;
            break;
        }
        if (field.tag == 0x81)
            fallback = size;
    }
    if (!found)
        fileSize = fallback;
    if (response != nullptr && response->data != nullptr)
    {
        // A response buffer that is too small gets the beginning of the answer and no error; its
        // length is set to the bytes copied.
        const uint64_t copied = std::min<uint64_t>(response->length, got);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

CK_RV CCardSiemens::SelectKey(CardPath* key, CardSpan*)
{
    // The data is the key reference as tag 83, length 1. The signature template is tried first and
    // the confidentiality template second, and it is enough if the card accepts one of them.
    const uint8_t data[] = {0x83, 0x01, GetKeyReference(key)};
    uint16_t sw = 0;
    CK_RV rv = Command(0x22, 0x01, 0xB6, data, sizeof data, nullptr, nullptr, &sw);
    if (rv == CKR_OK)
        return rv;
    rv = Command(0x22, 0x01, 0xB8, data, sizeof data, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to set decrypt command");
    return rv;
}

// ---- PINs -----------------------------------------------------------------------

CK_RV CCardSiemens::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The top bit is masked off, so 0x80 counts as reference 0 too.
    if ((pin->reference & 0x7F) == 0)
    {
        // Reference 0 is the security officer's start key, which is not sent
        // but installed as the secure-messaging key.
        return SetSecureMessagingKey(pin->value, pin->length);
    }
    uint16_t sw = 0;
    CK_RV rv;
    {
        FlagScope sensitive(sensitiveCommand);
        rv = Command(0x20, 0x00, PinP2(pin), pin->value, pin->length, nullptr, nullptr, &sw);
    }
    if (rv != CKR_OK)
        TraceWrite("CCardSiemens - Failed to verify user pin");
    return rv;
}

CK_RV CCardSiemens::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if ((oldPin->reference & 0x7F) == 0)
    {
        // The security officer's key is changed under secure messaging with
        // the old key: the old key first, then the new one.
        CK_RV rv = VerifyPin(oldPin);
        // SecureCommand relies on the key that VerifyPin has just installed, so the verification
        // cannot be left out or moved behind it.
        if (rv == CKR_OK)
            rv = SecureCommand(0x24, 0x00, 0x00, oldPin->value, oldPin->length);
        if (rv != CKR_OK)
        {
            TraceWrite("CCardSiemens - Failed to set old SO pin/key");
            return rv;
        }
        rv = SecureCommand(0x24, 0x00, 0x00, newPin->value, newPin->length);
        if (rv != CKR_OK)
            TraceWrite("CCardSiemens - Failed to set new SO pin/key");
        return rv;
    }
    // P2 names the PIN being replaced, taken from the old record; the new record supplies its
    // value alone.
    return SendPinPair(0x24, PinP2(oldPin), oldPin, newPin, "CCardSiemens - Failed to set new user pin");
}

CK_RV CCardSiemens::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Here P2 comes from the new record, because the command addresses the PIN to be unblocked and
    // not the unblocking one.
    return SendPinPair(0x2C, PinP2(newPin), unblock, newPin, "CCardSiemens - Failed to unlock user pin");
}

// ---- Files ----------------------------------------------------------------------

CK_RV CCardSiemens::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The length is the capacity on entry and the number of bytes read on return. It is cleared at
    // once, so a failed read reports no data even if some had already arrived.
    const uint64_t capacity = output->length;
    output->length = 0;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to select file");
        return rv;
    }
    if (!IsEmptyPin(pin))
    {
        rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to verify pin");
            return rv;
        }
    }
    // The reference field of the path serves as the start offset in the file.
    const uint64_t start = path->reference;
    // What the file holds from the start offset on, as far as the buffer goes.
    const uint64_t available = fileSize > start ? fileSize - start : 0;
    // The read ends at the buffer or at the end of the file, whichever comes first: a 500-byte
    // file read from offset 100 into 1024 bytes wants 400. A start beyond the end yields 0 and an
    // empty, successful result.
    const uint64_t wanted = std::min(capacity, available);
    uint64_t read = 0;
    while (read < wanted)
    {
        const uint64_t offset = start + read;
        // READ BINARY carries the offset in 15 bits: the top bit of P1 would turn the rest of it
        // into a short file identifier.
        if (offset > 0x7FFF)
        {
            TraceWrite("CardSiemens - Failed to read file");
            return CKR_DEVICE_ERROR;
        }
        // With a chunk of 255, a read of 400 bytes takes two commands, 255 and then 145.
        uint64_t got = std::min<uint64_t>(readChunk, wanted - read);
        uint16_t sw = 0;
        rv = Command(0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), nullptr, 0,
                     output->data + read, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to read file");
            return rv;
        }
        // Without this exit, a card that answers with success but no data would keep the loop
        // running for ever.
        if (got == 0)
            break; // the card has nothing more
        read += got;
        // With a tlvCount the read stops as soon as that many objects are complete, and the length
        // is trimmed to their end. A total of 0 gives an empty result with success, and a total
        // beyond what was read makes the loop go on.
        if (tlvCount > 0)
        {
            const uint64_t total = CardTlvTotalLength(output->data, read, tlvCount);
            if (total == 0)
            {
                output->length = 0;
                return CKR_OK;
            }
            if (total <= read)
            {
                output->length = total;
                return CKR_OK;
            }
        }
    }
    output->length = read;
    return CKR_OK;
}

CK_RV CCardSiemens::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    // The bound is the size left by the latest SelectFile, so the target file must be the one
    // selected last. The second comparison catches a sum that wraps around.
    if (offset + length > fileSize || offset + length < offset)
    {
        TraceWrite("CardSiemens - Data too big (%u < %u)", static_cast<unsigned>(fileSize),
                   static_cast<unsigned>(offset + length));
        return CKR_DEVICE_MEMORY;
    }
    uint64_t written = 0;
    while (written < length)
    {
        const uint64_t at = offset + written;
        if (at > 0x7FFF)
            return CKR_DEVICE_MEMORY;
        // With a piece size of 192, 400 bytes are written as 192, 192 and 16. If a later piece
        // fails, the earlier ones stay in the file.
        const uint64_t piece = std::min<uint64_t>(writeChunk, length - written);
        uint16_t sw = 0;
        const CK_RV rv = Command(0xD6, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                                 data + written, piece, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
            return rv;
        written += piece;
    }
    return CKR_OK;
}

CK_RV CCardSiemens::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The selection both makes the file current and sets the size that UpdateBinary checks
    // against. The PIN is verified after it and before the first write.
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to select file");
        return rv;
    }
    if (pin != nullptr)
    {
        rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to verify pin");
            return rv;
        }
    }
    // As in ReadFile, the reference of the path is the offset in the file. The file is not
    // enlarged: data beyond its end is refused.
    rv = UpdateBinary(path->reference, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to write");
    return rv;
}

CK_RV CCardSiemens::DeleteFile(CardPath* path, PinRecord* pin)
{
    if (pin != nullptr)
    {
        const CK_RV rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to verify pin");
            return rv;
        }
    }
    // DeleteFileById also reports success when there is nothing to delete, so this trace stands
    // for a file that may still be on the card.
    const CK_RV rv = DeleteFileById(path);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to delete file");
    return rv;
}

CK_RV CCardSiemens::DeleteFileById(CardPath* path)
{
    // A path of two bytes or fewer names no file inside a directory. Such a path, and the
    // identifiers 3F00 (the master file) and 2F01, are left alone and reported as success.
    if (path == nullptr || path->length <= 2 || path->path == nullptr)
        return CKR_OK;
    const uint8_t fid[2] = {path->path[path->length - 2], path->path[path->length - 1]};
    if ((fid[0] == 0x3F && fid[1] == 0x00) || (fid[0] == 0x2F && fid[1] == 0x01))
        return CKR_OK;

    // DELETE FILE takes the two-byte identifier within the current directory, so the parent is
    // selected first: for 3F00 5015 2203 that is 3F00 5015.
    CardPath parent;
    parent.SetPath(path->path, path->length - 2);
    CK_RV rv = SelectFile(&parent, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        // Only a directory the card does not have means there is nothing to
        // delete; any other failure leaves the file where it was.
        if (IsNotThere(lastStatusWord))
        {
            TraceWrite("CardSiemens - Directory not available");
            return CKR_OK;
        }
        return rv;
    }
    uint16_t sw = 0;
    rv = SendCommand(classByte, 0xE4, 0x00, 0x00, fid, sizeof fid, nullptr, nullptr, &sw, 500);
    if (rv == CKR_OK)
        rv = CheckStatusWord(sw);
    if (rv == CKR_OK)
        return rv;
    // The refusal may just mean that the file is not there, so the full path is selected as a
    // test. If the card does not find it, the goal is reached; otherwise the caller gets the error
    // of the deletion, not that of the test.
    const CK_RV deleteRv = rv;
    CardPath full;
    full.SetPath(path->path, std::min<uint64_t>(path->length, CARD_PATH_INLINE));
    if (SelectFile(&full, nullptr, nullptr) != CKR_OK && IsNotThere(lastStatusWord))
    {
        TraceWrite("CardSiemens - File not available");
        return CKR_OK;
    }
    TraceWrite("CardSiemens - Failed to delete file");
    return deleteRv;
}

CK_RV CCardSiemens::FindFreeFileId(uint64_t objectFlags, CardPath* path)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    TraceWrite("CardSiemens - Search for suitable file ...");
    // The search builds full paths from 3F00, the directory the card reports and a candidate
    // identifier, and takes the first one the card cannot find. The path of the caller is written
    // just in that case.
    CK_RV rv = SelectRoot();
    uint8_t current[32] = {};
    uint64_t got = 30;
    if (rv == CKR_OK)
    {
        uint16_t sw = 0;
        rv = Command(0xCA, 0x01, 0x87, nullptr, 0, current, &got, &sw);
        if (rv != CKR_OK)
            TraceWrite("CardSiemens - Failed to get current directory");
    }
    bool found = false;
    // Two bytes for 3F00 and two for the identifier are added to the directory, hence the 4. A
    // directory too long for the inline path ends in failure, not in a cut path.
    if (rv == CKR_OK && got + 4 <= CARD_PATH_INLINE)
    {
        uint8_t bytes[CARD_PATH_INLINE];
        bytes[0] = 0x3F;
        bytes[1] = 0x00;
        std::memcpy(bytes + 2, current, got);
        // This flag bit decides which first identifier byte is searched, 0x22 or 0x11. For 0x11
        // the candidates run from 1181 to 119F.
        const bool keyFile = (objectFlags & 0x40000) != 0;
        const uint64_t length = got + 4;
        bytes[length - 2] = keyFile ? 0x22 : 0x11;
        const uint8_t base = keyFile ? 0x88 : 0x80;
        for (uint8_t i = 1; i <= 31; ++i)
        {
            bytes[length - 1] = static_cast<uint8_t>(base | i);
            CardPath probe;
            probe.SetPath(bytes, length);
            // Being selectable means being taken, so the loop goes on to the next number. No file
            // is created here, and the identifier is free just as of this test.
            if (SelectFile(&probe, nullptr, nullptr) == CKR_OK)
            {
                TraceWrite("CardSiemens - File %.2X%.2Xh already exists", bytes[length - 2],
                           bytes[length - 1]);
                continue;
            }
            // Only a file the card does not have is free; a failure of
            // another kind ends the search.
            if (IsNotThere(lastStatusWord))
            {
                path->SetPath(bytes, length);
                found = true;
            }
            break;
        }
    }
    TraceWrite("CardSiemens - Search for suitable file ... %s", found ? "done" : "failed");
    return found ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool CCardSiemens::PublicKeyFile(const CardPath* keyPath, CardPath* file)
{
    // With reference 3, the path 3F00 5015 becomes 3F00 5015 2203, while a path that already ends
    // in 2203 is kept. Reference 0 keeps the path as well.
    if (!file->SetPath(keyPath->path, keyPath->length))
        return false;
    // A key path names the DF of the key (its public part is the file 22
    // plus the key number there), or already that file itself, as for the
    // keys this driver generates.
    const bool namesKeyFile = keyPath->length >= 2 && keyPath->path[keyPath->length - 2] == 0x22 &&
                              keyPath->path[keyPath->length - 1] == static_cast<uint8_t>(keyPath->reference);
    if (keyPath->reference != 0 && !namesKeyFile)
    {
        const uint8_t suffix[2] = {0x22, static_cast<uint8_t>(keyPath->reference)};
        uint8_t bytes[CARD_PATH_INLINE];
        // The length is checked before the copy, since the combined path is built in a fixed
        // buffer.
        if (keyPath->length + 2 > sizeof bytes)
            return false;
        std::memcpy(bytes, keyPath->path, keyPath->length);
        std::memcpy(bytes + keyPath->length, suffix, 2);
        file->SetPath(bytes, keyPath->length + 2);
    }
    // SetPath took the bytes alone. The reference must be 0 because ReadFile and WriteFile would
    // use it as an offset, not as a key number.
    file->reference = 0;
    return true;
}

void CCardSiemens::RewritePublicKeyAsDer(CardPath* file, const CardKeyRecord* key)
{
    CDerKeyPair encoder;
    // The extra 64 bytes leave room for the DER framing around values that came from a file of at
    // most 1024 bytes.
    uint8_t encoded[kPublicKeyFileMax + 64];
    uint64_t encodedLength = sizeof encoded;
    if (encoder.SetRsaPublicKey(key->publicExponent, key->publicExponentLength, key->modulus,
                                key->modulusLength, CKM_RSA_PKCS) != 0 ||
        encoder.Encode(encoded, &encodedLength) != 0)
        TraceWrite("CardSiemens - Failed to update public key file");
    else
    {
        const CardSpan data{encodedLength, encoded};
        // The file is written without a PIN, and UpdateBinary refuses it if the DER form is longer
        // than the file. Either failure is traced and goes no further, so ReadPublicKey still
        // succeeds.
        if (WriteFile(file, &data, nullptr) != CKR_OK)
            TraceWrite("CardSiemens - Failed to update public key file");
    }
}

CK_RV CCardSiemens::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr || (keyPath->length != 0 && keyPath->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    CardPath file;
    if (!PublicKeyFile(keyPath, &file))
        return CKR_ARGUMENTS_BAD;

    uint8_t content[kPublicKeyFileMax];
    CardSpan span{sizeof content, content};
    PinRecord noPin;
    // A tlvCount of 0 reads up to the end of the file or the buffer, as the format is not known
    // until the first byte is seen.
    CK_RV rv = ReadFile(&file, &span, &noPin, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to read public key file");
        return rv;
    }
    const uint64_t length = span.length;

    const uint8_t* modulus = nullptr;
    uint64_t modulusLength = 0;
    const uint8_t* exponent = nullptr;
    uint64_t exponentLength = 0;
    CDerKeyPair der;
    // 0x30 is the tag of a DER SEQUENCE and tells the two file formats apart. An empty file goes
    // to the other branch, where it fails the length check.
    const bool isDer = length > 0 && content[0] == 0x30;
    if (isDer)
    {
        // The file may be larger than the key, so just the first object is decoded. A total beyond
        // the bytes read means the object is cut off.
        const uint64_t first = CardTlvTotalLength(content, length, 1);
        if (first == 0 || first > length || der.Decode(content, first) != 0 || der.Magnitude(RSA_N).Empty() ||
            der.Magnitude(RSA_E).Empty())
        {
            TraceWrite("CardSiemens - Failed to decode public key file");
            return CKR_FUNCTION_FAILED;
        }
        // These pointers lead into the decoder's own storage, so der must live until the values
        // are copied below.
        modulus = der.Magnitude(RSA_N).data;
        modulusLength = der.Magnitude(RSA_N).length;
        exponent = der.Magnitude(RSA_E).data;
        exponentLength = der.Magnitude(RSA_E).length;
    }
    else
    {
        // Two-byte tag and a length, then a one-byte tag, length and the
        // modulus, a one-byte tag, length and the exponent.
        CCardTlvReader reader(content, length);
        uint64_t outer = 0;
        // The tags are stepped over without a check; only the lengths decide whether the file is
        // well formed. Each step runs only if the ones before it succeeded, so a short file stops
        // the parsing early.
        bool good = length >= 5 && reader.Take(2) && reader.Length(&outer) && reader.Remaining() >= 4;
        good =
            good && reader.Take(1) && reader.Length(&modulusLength) && reader.Take(modulusLength, &modulus);
        good = good && reader.Remaining() >= 4 && reader.Take(1) && reader.Length(&exponentLength) &&
               reader.Take(exponentLength, &exponent);
        if (!good || modulusLength == 0 || exponentLength == 0)
        {
            TraceWrite("CardSiemens - Bad public key file");
            return CKR_DEVICE_ERROR;
        }
    }
    // The lengths come from the card and the targets are fixed arrays, so this check must precede
    // the copies. Until here the key record is untouched, and a failed read leaves it as it was.
    if (modulusLength > sizeof key->modulus || exponentLength > sizeof key->publicExponent)
    {
        TraceWrite("CardSiemens - Bad public key file");
        return CKR_DEVICE_ERROR;
    }
    key->keyType = CARD_KEY_RSA;
    std::memcpy(key->modulus, modulus, modulusLength);
    key->modulusLength = modulusLength;
    // The size is in bits: a modulus of 256 bytes gives 2048.
    key->keySize = 8 * modulusLength;
    std::memcpy(key->publicExponent, exponent, exponentLength);
    key->publicExponentLength = exponentLength;
    key->valid = 1;

    // The whole file was read and decoded: now it is rewritten as DER so
    // that the next read finds the standard form.  A failed rewrite leaves
    // the key as read.
    if (!isDer)
        RewritePublicKeyAsDer(&file, key);
    return CKR_OK;
}

// ---- Key operations, CardOS 4.x ---------------------------------------------------

CK_RV CCardSiemens::Decrypt(CK_MECHANISM_TYPE, uint64_t, CardPath* key, PinRecord* pin, const CardSpan* input,
                            CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The result of a private-key operation can be as long as its input, so a smaller buffer is
    // refused before the key is selected or the PIN used.
    if (input->length > output->length)
    {
        TraceWrite("CardSiemens - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = SelectKeyAndVerify(key, pin, "CardSiemens - Failed to select key file");
    if (rv != CKR_OK)
        return rv;
    const uint8_t reference = GetKeyReference(key);
    const uint8_t environment[] = {0x83, 0x01, reference};
    rv = SetEnvironment(0x01, 0xB6, environment, sizeof environment);
    if (rv != CKR_OK)
        return rv;

    // This comes after the PIN verification, whose own scope would otherwise have lowered the
    // flag, and it lasts to the end because the remaining answers carry decrypted data.
    FlagScope sensitive(sensitiveCommand);
    const uint64_t capacity = output->length;
    uint64_t got = capacity;
    uint16_t sw = 0;
    // The raw private-key operation of the signature key first, then the
    // decipher operation.
    rv = Command(0x2A, 0x9E, 0x9A, input->data, input->length, output->data, &got, &sw, 3000);
    // A key may be usable for one of the two operations only. After a refusal the same reference
    // is set in the confidentiality template (0xB8), and got returns to the full capacity since
    // the failed command may have changed it.
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to perform security operation");
        rv = SetEnvironment(0x01, 0xB8, environment, sizeof environment);
        if (rv != CKR_OK)
            return rv;
        got = capacity;
        rv = Decipher(input, output->data, &got, &sw);
        if (rv != CKR_OK)
            return rv;
    }
    // Either attempt may leave more bytes waiting. They are appended behind the ones already in
    // the output, within the original capacity.
    rv = CollectResponse(sw, output->data, capacity, &got, "CardSiemens - Response buffer to small",
                         "CardSiemens - Failed to get data");
    if (rv != CKR_OK)
        return rv;
    output->length = got;
    return CKR_OK;
}

CK_RV CCardSiemens::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectKeyAndVerify(key, pin, "CardSiemens - Failed to select key path");
    if (rv != CKR_OK)
        return rv;
    // Where the payload of a PKCS#1 block begins: after the first 00 from
    // byte 2 on.
    uint64_t payload = input->length;
    // PKCS#1 v1.5 framing takes at least 11 bytes, so a shorter input cannot hold a payload. In a
    // 128-byte block with a 35-byte DigestInfo, the 00 stands at byte 92 and the payload starts at
    // 93.
    if (mechanism == CKM_RSA_X_509 && input->length > 11)
    {
        for (uint64_t i = 2; i < input->length; ++i)
            if (input->data[i] == 0x00)
            {
                payload = i + 1;
                break;
            }
    }
    // Without a separator, payload still equals the input length, which rules out the second
    // attempt below.
    const bool hasPayload = payload < input->length;
    const uint8_t reference = GetKeyReference(key);
    const uint8_t environment[] = {0x83, 0x01, reference};
    rv = SetEnvironment(0x41, 0xB6, environment, sizeof environment);
    if (rv != CKR_OK)
        return rv;

    const uint64_t capacity = output->length;
    uint64_t got = capacity;
    uint16_t sw = 0;
    rv = Command(0x2A, 0x9E, 0x9A, input->data, input->length, output->data, &got, &sw, 3000);
    // Up to three attempts follow one another: the whole block, then just its payload for a card
    // that pads by itself, then the decipher operation with the whole block. The PIN is verified
    // again before each further attempt.
    if (rv != CKR_OK && hasPayload)
    {
        TraceWrite("CardSiemens - Failed to perform security operation");
        rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to verify pin");
            return rv;
        }
        got = capacity;
        rv = Command(0x2A, 0x9E, 0x9A, input->data + payload, input->length - payload, output->data, &got,
                     &sw, 3000);
    }
    if (rv != CKR_OK)
    {
        // The last attempt treats the signature as a raw private-key operation, which needs the
        // key in the confidentiality template first.
        TraceWrite("CardSiemens - Failed to perform security operation");
        rv = SetEnvironment(0x01, 0xB8, environment, sizeof environment);
        if (rv != CKR_OK)
            return rv;
        rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to verify pin");
            return rv;
        }
        got = capacity;
        rv = Decipher(input, output->data, &got, &sw);
        if (rv != CKR_OK)
            return rv;
    }
    if ((sw >> 8) == 0x61)
    {
        // A single fetch is made here, into the start of the output, unlike the appending loop of
        // CollectResponse. 6180 asks for 128 bytes and 6100 for 256.
        const uint64_t wanted = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        if (wanted > capacity)
        {
            TraceWrite("CardSiemens - Signature buffer too small");
            return CKR_BUFFER_TOO_SMALL;
        }
        got = wanted;
        rv = Command(0xC0, 0x00, 0x00, nullptr, 0, output->data, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to get signature");
            return rv;
        }
    }
    output->length = got;
    return CKR_OK;
}

// ---- Key operations, CardOS 5.x ---------------------------------------------------

CK_RV CCardSiemens50::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                              const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    // DECIPHER removes PKCS#1 v1.5 padding: what it returns is no raw block.
    if (mechanism != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = SelectKeyAndVerify(key, pin, "CardSiemens - Failed to select key file");
    if (rv != CKR_OK)
        return rv;
    // The key reference is sent under tag 84 here, while the 4.x methods use 83.
    const uint8_t environment[] = {0x84, 0x01, GetKeyReference(key)};
    rv = SetEnvironment(0x41, 0xB8, environment, sizeof environment);
    if (rv != CKR_OK)
        return rv;
    const uint64_t capacity = output->length;
    // One answer brings at most 256 bytes, so the first request is capped there. CollectResponse
    // still gets the full capacity for anything that follows.
    uint64_t got = std::min<uint64_t>(capacity, 256);
    uint16_t sw = 0;
    {
        // Both flags stay raised for the decipher command and for fetching its answer, and every
        // way out of the block lowers them.
        FlagScope sensitive(sensitiveCommand);
        FlagScope oneCommand(noChaining);
        rv = Decipher(input, output->data, &got, &sw);
        if (rv != CKR_OK)
            return rv;
        rv = CollectResponse(sw, output->data, capacity, &got, "CardSiemens - Data buffer too small",
                             "CardSiemens - Failed to get data");
    }
    if (rv != CKR_OK)
        return rv;
    output->length = got;
    return CKR_OK;
}

CK_RV CCardSiemens50::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                           CardSpan* output)
{
    if (key == nullptr || pin == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The card's only RSA signature algorithm pads PKCS#1 v1.5 itself: a raw
    // block or any other padding would come back as a different signature.
    const bool rsa = mechanism == CKM_RSA_PKCS;
    if (!rsa && mechanism != CKM_ECDSA)
        return CKR_MECHANISM_INVALID;
    // A digest of a size the card has no algorithm for fails before the key
    // is selected or the PIN used.
    if (mechanism == CKM_ECDSA && input->length != 20 && input->length != 28 && input->length != 32 &&
        input->length != 48 && input->length != 64)
    {
        TraceWrite("CardSiemens - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithms supported");
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = SelectKeyAndVerify(key, pin, "CardSiemens - Failed to select key path");
    if (rv != CKR_OK)
        return rv;
    // The mechanism and the digest size are settled and the PIN is verified by now; the two
    // helpers rely on that and check neither the PIN nor their pointers.
    return rsa ? SignRsa(key, input, output) : SignEcdsa(key, input, output);
}

CK_RV CCardSiemens50::SignRsa(CardPath* key, const CardSpan* input, CardSpan* output)
{
    // noChaining is raised for the whole signature, including the fetch of its answer. SignEcdsa
    // does without it.
    FlagScope oneCommand(noChaining);
    return SignWith(key, 0x10, input, output, 3000);
}

CK_RV CCardSiemens50::SignEcdsa(CardPath* key, const CardSpan* input, CardSpan* output)
{
    const uint8_t algorithm = EcdsaAlgorithmForDigest(input->length);
    // Zero means that no algorithm fits the digest length. Sign has already refused such lengths,
    // so this guards the method for any other caller.
    if (algorithm == 0)
    {
        TraceWrite("CardSiemens - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithms supported");
        return CKR_DEVICE_ERROR;
    }
    return SignWith(key, algorithm, input, output, 500);
}

CK_RV CCardSiemens50::SignWith(CardPath* key, uint8_t algorithm, const CardSpan* input, CardSpan* output,
                               uint32_t timeout)
{
    // Two fields are sent: 84 01 with the key reference and 80 01 with the algorithm. This is what
    // lets RSA and ECDSA share the rest of the method.
    const uint8_t environment[] = {0x84, 0x01, GetKeyReference(key), 0x80, 0x01, algorithm};
    CK_RV rv = SetEnvironment(0x41, 0xB6, environment, sizeof environment);
    if (rv != CKR_OK)
        return rv;
    const uint64_t capacity = output->length;
    uint64_t got = std::min<uint64_t>(capacity, 256);
    uint16_t sw = 0;
    rv = Command(0x2A, 0x9E, 0x9A, input->data, input->length, output->data, &got, &sw, timeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to perform security operation");
        return rv;
    }
    // The output length is still the capacity at this point; it is set to the signature size after
    // everything has arrived.
    rv = CollectResponse(sw, output->data, capacity, &got, "CardSiemens - Signature buffer too small",
                         "CardSiemens - Failed to get signature");
    if (rv != CKR_OK)
        return rv;
    output->length = got;
    return CKR_OK;
}

CK_RV CCardSiemens50::DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                                const CardSpan* parameters, CardSpan* output)
{
    if (key == nullptr || pin == nullptr || parameters == nullptr || output == nullptr ||
        parameters->data == nullptr || output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism != CKM_ECDH1_DERIVE)
        return CKR_MECHANISM_INVALID;
    // The check compares against the whole public point, so the buffer must be larger than the
    // secret needs: for a 256-bit curve 64 bytes are required, although the shared secret takes
    // 32.
    if (parameters->length > output->length)
    {
        TraceWrite("CardSiemens - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    uint8_t* data = new (std::nothrow) uint8_t[parameters->length + 2];
    if (data == nullptr)
        return CKR_HOST_MEMORY;
    // DECIPHER performs the key agreement. The 00 is the padding indicator and 04 marks an
    // uncompressed point, so the parameters must be the bare coordinates: 64 bytes are sent as 66.
    data[0] = 0x00;
    data[1] = 0x04;
    std::memcpy(data + 2, parameters->data, parameters->length);
    const uint64_t dataLength = parameters->length + 2;
    // Wipes and frees the request. It has to be called exactly once on every way out after this
    // point.
    auto release = [&]
    {
        SecureWipe(data, dataLength);
        delete[] data;
    };
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to verify pin");
        release();
        return rv;
    }
    // Three parts make up the environment: the algorithm 0x0B, then the key reference under tag
    // 84. No key file is selected, so the reference alone identifies the key.
    const uint8_t environment[] = {0x80, 0x01, 0x0B, 0x84, 0x01, GetKeyReference(key)};
    rv = SetEnvironment(0x41, 0xB8, environment, sizeof environment);
    if (rv != CKR_OK)
    {
        release();
        return rv;
    }
    // The secret is collected in a local buffer, so the caller's output is written only after
    // everything has succeeded and the length is known to fit.
    uint8_t secret[256];
    uint64_t got = sizeof secret;
    uint16_t sw = 0;
    // As in the other key operations, the flag is raised after the PIN verification, whose own
    // scope would lower it again.
    FlagScope sensitive(sensitiveCommand);
    rv = Command(0x2A, 0x80, 0x86, data, dataLength, secret, &got, &sw);
    release();
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to derive key");
    else if ((sw >> 8) == 0x61)
    {
        // The largest announced length, 256, is exactly the size of the local buffer, so the fetch
        // cannot run past it.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(0xC0, 0x00, 0x00, nullptr, 0, secret, &got, &sw);
        if (rv != CKR_OK)
            TraceWrite("CardSiemens - Failed to get derived key");
    }
    if (rv == CKR_OK && got > output->length)
    {
        TraceWrite("CardSiemens - Bad derived key length");
        rv = CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK)
    {
        std::memcpy(output->data, secret, got);
        output->length = got;
    }
    // Failed paths reach this line as well, since the errors after the command are kept in rv and
    // not returned at once.
    SecureWipe(secret, sizeof secret);
    return rv;
}
