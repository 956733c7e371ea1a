// The Taglio driver (see CCardTaglio.h): names, selection, PINs, files,
// properties, containers and raw RSA.
#include "pkcs11/cards/taglio/CCardTaglio.h"

#include "der/crypto/Protect.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

// The row of null pointers closes the table, so new ATR rows must go above it.
const CardAtrEntry kTaglioAtrs[] = {
    {"3BFA1800FF8131FE454A434F50343156323231--", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

// Class byte of each command this driver sends, both through Own and through the helpers that read
// and write binary data in pieces.
constexpr uint8_t kTaglioClass = 0xB0;
constexpr uint32_t kTaglioTimeout = 500;
// A card name is two fields of 8 bytes, directory then file, each padded with zeros.
// TranslateFileName fills this layout and CreateFile splits it again.
constexpr uint64_t kNameRoom = 16;
// Upper limit on the bytes asked for one part of a public key. ReadContainerPublicKey takes the
// smaller of this and the field in the key record.
constexpr uint64_t kKeyPartRoom = 513;

// Both the length and the pointer must be set. A path that fails this test carries its meaning in
// reference instead, as GetContainerKey shows.
bool Named(const CardPath* path)
{
    return path != nullptr && path->length != 0 && path->path != nullptr;
}

// The copy goes by length, so the path bytes need no terminating zero. An unnamed path gives an
// empty string, which callers treat as no match.
std::string NameOf(const CardPath* path)
{
    return Named(path) ? std::string(reinterpret_cast<const char*>(path->path), path->length) : std::string();
}

bool NamesPin(const PinRecord* pin)
{
    return pin != nullptr && pin->pinType != CARD_PIN_NONE;
}

} // namespace

// ---- Construction ---------------------------------------------------------------------

CCardTaglio::CCardTaglio(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength)
    : CCardJcop(cardReader, atrBytes, atrLength)
{
    // The base constructor has already run here, so the chunk sizes start from the limits it left
    // in maxReceive and maxSend. They are copies and do not follow a later change of those limits.
    typeCode = CARD_TYPE_TAGLIO;
    readChunk = maxReceive;
    writeChunk = maxSend;
}

CCardTaglio::~CCardTaglio() = default;

std::unique_ptr<CCard> CreateCardTaglio(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // When memory runs out this yields an empty pointer instead of throwing, so the caller has to
    // test the result.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardTaglio(reader, atr, atrLength));
}

// Common path for the driver's single commands. It returns the transport error if there is one,
// else the verdict of CheckStatusWord. The raw status word goes back as well, because callers need
// its details: 61xx for waiting data, 63Cx for the tries left. Callers that fetch more data rely
// on 61xx counting as success.
CK_RV CCardTaglio::Own(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength,
                       uint8_t* output, uint64_t* outputLength, uint16_t* sw)
{
    *sw = 0;
    const CK_RV rv =
        SendCommand(kTaglioClass, ins, p1, p2, data, dataLength, output, outputLength, sw, kTaglioTimeout);
    // Stored before the transport result is looked at. After a failed exchange this may be the 0
    // set above, so no status of an earlier command lingers.
    lastStatusWord = *sw;
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*sw);
}

// ---- Mechanisms -----------------------------------------------------------------------

CK_RV CCardTaglio::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The PKCS#11 size query: with no list, only the number of entries is returned. A list that is
    // too short also gets the needed count along with its error.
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

CK_RV CCardTaglio::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism == CKM_RSA_X_509)
    {
        *info = {1024, 2048,
                 CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                     CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP};
        return CKR_OK;
    }
    // Key generation is answered here although GetMechanismList does not name it. CreateKeyPair
    // with generateOnCard set is the way to it.
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
    {
        *info = {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR};
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

// ---- Names ---------------------------------------------------------------------------------

CK_RV CCardTaglio::TranslateFileName(const CardPath* name, uint8_t* out, uint64_t* nameLength,
                                     bool* directory)
{
    if (name == nullptr || out == nullptr || nameLength == nullptr || directory == nullptr ||
        (name->length != 0 && name->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The caller passes the size of its buffer in nameLength and gets back 8 or 16. The full 16
    // bytes are demanded even for a short name, since the loop below may write up to index 15.
    if (*nameLength < kNameRoom)
    {
        TraceWrite("CardTaglio - File name buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memset(out, 0, static_cast<size_t>(*nameLength));
    *directory = name->length != 0 && name->path[name->length - 1] == '\\';
    uint64_t at = 0;
    uint64_t used = 0;
    bool second = false;
    for (uint64_t i = 0; i < name->length; ++i)
    {
        const uint8_t c = name->path[i];
        if (c == '\\')
        {
            // One backslash: the directory part may hold 8 characters.
            if (second)
            {
                TraceWrite("CardTaglio - Bad file name");
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            second = true;
            at = 8;
            continue;
        }
        // Each field has its own limit: index 8 before the backslash, 16 after it. Without the
        // check a long directory name would run into the file field.
        if (at >= (second ? 16u : 8u))
        {
            TraceWrite("CardTaglio - Bad file name");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        out[at++] = c;
        used = std::max(used, at);
    }
    // A directory name ("mscp" and a backslash) uses only its first field.
    *nameLength = used <= 8 ? 8 : 16;
    return CKR_OK;
}

// Builds a path without a name, whose reference holds the key specification in the high byte and
// the container in the low one. Container 5 with specification 2 gives 0205 hex, or 517.
// GetContainerKey takes it apart again.
void CCardTaglio::MakeKeyPath(uint8_t container, uint8_t keySpec, CardPath* path)
{
    *path = CardPath();
    path->reference = static_cast<uint64_t>(keySpec) * 256 + container;
}

// Container 12 gives mscp\ksc12 for a signature key and mscp\kxc12 for any other. The number has
// exactly two digits, so 112 would produce the same name as 12. IsCompressedFile and
// GetContainerKey depend on this form.
void CCardTaglio::MakeContainerFileName(uint8_t container, uint8_t keySpec, CardPath* path)
{
    *path = CardPath();
    char text[16];
    std::snprintf(text, sizeof text, "mscp\\k%cc%u%u", keySpec == TAGLIO_KEY_SIGNATURE ? 's' : 'x',
                  (container % 100) / 10u, container % 10u);
    path->SetPath(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// Accepts both forms of key path: the packed reference of MakeKeyPath and a container file name.
// Thus mscp\ksc07 gives container 7 and the signature key. A null path or a name that does not fit
// gives 0 and 0 with no error, so callers cannot tell that from a real container 0.
void CCardTaglio::GetContainerKey(const CardPath* path, uint8_t* container, uint8_t* keySpec)
{
    *container = 0;
    *keySpec = 0;
    if (path == nullptr)
        return;
    if (!Named(path))
    {
        *container = static_cast<uint8_t>(path->reference);
        *keySpec = static_cast<uint8_t>(path->reference >> 8);
        return;
    }
    const std::string name = NameOf(path);
    if (name.compare(0, 4, "mscp") != 0 || name.size() < 8)
        return;
    const char tens = name[name.size() - 2];
    const char units = name[name.size() - 1];
    if (tens < '0' || tens > '9' || units < '0' || units > '9')
        return;
    *container = static_cast<uint8_t>((tens - '0') * 10 + (units - '0'));
    // The search starts behind the five characters of mscp\. Only an s straight after the k
    // selects the signature key; a name with no k there counts as an exchange key.
    const size_t k = name.find('k', 5);
    *keySpec = k != std::string::npos && k + 1 < name.size() && name[k + 1] == 's' ? TAGLIO_KEY_SIGNATURE
                                                                                   : TAGLIO_KEY_EXCHANGE;
}

bool CCardTaglio::GetCardDirectory(std::string* out)
{
    *out = "mscp";
    return true;
}

bool CCardTaglio::GetCustomDataFileName(uint32_t index, std::string* out, uint64_t size)
{
    std::string directory;
    GetCardDirectory(&directory);
    out->clear();
    // Nine characters can follow the directory: the backslash, up to four of the product prefix
    // and, at the longest, the four of info. With mscp the size given must therefore be at least
    // 13.
    if (directory.size() + 9 > size)
        return false;
    const std::string prefix = std::string(HelperProductPrefix()).substr(0, 4);
    char tail[8];
    // The index with all bits set stands for the info file. Other indexes are cut to two digits,
    // so 100 yields the same name as 0.
    if (index == 0xFFFFFFFFu)
        std::snprintf(tail, sizeof tail, "info");
    else
        std::snprintf(tail, sizeof tail, "%02u", index % 100u);
    *out = directory + "\\" + prefix + tail;
    return !out->empty();
}

// Decides by name alone, and must give the same answer when a file is written and when it is read.
// ReadFile, WriteFile and CreateFile all ask here, so changing the rule affects how files already
// on a card are read back.
bool CCardTaglio::IsCompressedFile(const CardPath* name)
{
    const std::string text = NameOf(name);
    if (text.empty())
        return false;
    if (text.size() == 10 && text.compare(0, 5, "mscp\\") == 0 &&
        (text.compare(5, 3, "kxc") == 0 || text.compare(5, 3, "ksc") == 0))
    {
        TraceWrite("CardTaglio - Certficate file may be compressed");
        return true;
    }
    std::string custom;
    // Index 0 serves as a pattern: everything but the last two characters must agree. The info
    // file is two characters longer, so the size test leaves it out.
    if (GetCustomDataFileName(0, &custom, 64) && text.size() == custom.size() &&
        text.compare(0, text.size() - 2, custom, 0, custom.size() - 2) == 0 && text[text.size() - 2] >= '0' &&
        text[text.size() - 2] <= '9')
    {
        TraceWrite("CardTaglio - Internal data file may be compressed");
        return true;
    }
    return false;
}

// Maps the access list to the card's 16-bit access word. The write rule picks the word, while the
// read rule only has to be free or bound to the same PIN. Any other mix is refused with
// CKR_DEVICE_ERROR, and so is a directory, as both cases exclude it.
CK_RV CCardTaglio::TranslateAccessCondition(const CardAccessList* access, bool directory, uint16_t* word)
{
    if (access == nullptr || word == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t read = access->access[1];
    const uint8_t write = access->access[2];
    if (!directory && write == CARD_PIN_USER1 && (read == CARD_ACCESS_ALWAYS || read == CARD_PIN_USER1))
    {
        *word = 0x437B;
        return CKR_OK;
    }
    if (!directory && write == CARD_PIN_SO && (read == CARD_ACCESS_ALWAYS || read == CARD_PIN_SO))
    {
        *word = 0x421B;
        return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

CK_RV CCardTaglio::BuildFileProperties(const CardAccessList* access, uint64_t size, bool directory,
                                       uint8_t* out, uint64_t* outLength)
{
    uint16_t word = 0;
    CK_RV rv = TranslateAccessCondition(access, directory, &word);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to translate access condition");
        return rv;
    }
    // The size has only two bytes in the block, so a larger value would be cut off silently.
    if (size > 0xFFFF)
    {
        TraceWrite("CardTaglio - Bad file properties");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (out == nullptr || outLength == nullptr || *outLength < 5)
    {
        TraceWrite("CardTaglio - Properties buffer too small (%d needed)", 5);
        if (outLength != nullptr)
            *outLength = 5;
        return CKR_BUFFER_TOO_SMALL;
    }
    // Five bytes: type, size and access word, high bytes first. A file of 300 bytes written under
    // the user PIN becomes F1 01 2C 43 7B.
    out[0] = directory ? 0xF3 : 0xF1;
    out[1] = static_cast<uint8_t>(size >> 8);
    out[2] = static_cast<uint8_t>(size);
    out[3] = static_cast<uint8_t>(word >> 8);
    out[4] = static_cast<uint8_t>(word);
    *outLength = 5;
    return CKR_OK;
}

// ---- Selection -------------------------------------------------------------------------------

void CCardTaglio::TakeFcp(const uint8_t* answer, uint64_t length)
{
    // Walks a flat run of entries with one tag byte and one length byte. Entries with unknown tags
    // are stepped over, because their value has been taken before the tag is tested. If a value is
    // cut short the walk ends and the fields found so far stay.
    CCardTlvReader fcp(answer, length);
    while (fcp.Remaining() >= 3)
    {
        const uint8_t* head = nullptr;
        if (!fcp.Take(2, &head))
            return;
        const uint8_t tag = head[0];
        const uint8_t n = head[1];
        const uint8_t* value = nullptr;
        if (!fcp.Take(n, &value))
            return;
        // The size may come in one or two bytes, high byte first: 80 02 01 2C sets fileSize to
        // 300. Reads and writes are bounded by this value.
        if (tag == 0x80 && (n == 1 || n == 2))
            fileSize = n == 1 ? value[0] : static_cast<uint64_t>(value[0]) << 8 | value[1];
        else if (tag == 0x82 && n == 1)
            fileType = value[0];
        else if (tag == 0x83 && n <= 8)
            std::memcpy(fileId, value, n);
        else if (tag == 0x86 && n == 2)
            fileAccess = static_cast<uint64_t>(value[0]) << 8 | value[1];
    }
}

// Selects by translated name and records size, type, identifier and access of the file. The file
// operations all build on this, since their later commands carry no name and act on what is
// selected.
CK_RV CCardTaglio::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    uint8_t name[kNameRoom];
    uint64_t nameLength = sizeof name;
    bool directory = false;
    CK_RV rv = TranslateFileName(path, name, &nameLength, &directory);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to translate file name");
        return rv;
    }
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    // P2 tells the two kinds of name apart: 0 for a directory, which is a name ending in a
    // backslash, and 1 for a file.
    rv = Own(0xA4, 0x08, directory ? 0x00 : 0x01, name, nameLength, answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to select file");
        return rv;
    }
    // The old values go before the answer is parsed, so a field missing from it reads as 0 and not
    // as that of the previous file. A failed selection returns earlier and leaves them as they
    // were.
    fileSize = 0;
    fileType = 0;
    std::memset(fileId, 0, sizeof fileId);
    fileAccess = 0;
    bool fetched = got != 0;
    // With 61xx the data still wait on the card and xx gives their number, where 00 means 256. GET
    // RESPONSE fetches them. If that fails the file still counts as selected, but fileSize stays
    // 0.
    if (got == 0 && (sw >> 8) == 0x61)
    {
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        fetched = Own(0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw) == CKR_OK;
    }
    if (fetched)
    {
        TakeFcp(answer, got);
        if (response != nullptr && response->data != nullptr)
        {
            response->length = std::min(response->length, got);
            std::memcpy(response->data, answer, response->length);
        }
    }
    return CKR_OK;
}

// ---- PINs ----------------------------------------------------------------------------------

CK_RV CCardTaglio::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint16_t sw = 0;
    if (pin->pinType == CARD_PIN_USER1)
    {
        // The mark covers exactly the command that carries the PIN. It is cleared at once, before
        // the result is looked at, so no return path leaves it set for later commands.
        sensitiveCommand = 1;
        const CK_RV rv = Own(0x20, 0x00, 0x00, pin->value, pin->length, nullptr, nullptr, &sw);
        sensitiveCommand = 0;
        if (rv == CKR_OK)
        {
            SetPinStatus(pin, 3);
            return CKR_OK;
        }
        TraceWrite("CardTaglio - Failed to verify user pin");
        // 6983 says the PIN is blocked, so 0 tries remain; 63C2 would mean 2 remain. After other
        // errors, including a failed exchange where the status word stays 0, the recorded tries
        // are left alone.
        if (sw == 0x6983)
            SetPinStatus(pin, 0);
        else if ((sw & 0xFFF0) == 0x63C0)
            SetPinStatus(pin, sw & 0x0F);
        return rv;
    }
    if (pin->pinType == CARD_PIN_SO)
    {
        // The SO PIN is never sent. The card gives 8 random bytes, they are encrypted in place
        // with triple DES under the PIN value as key, and the result goes back for the card to
        // check. The two commands belong together, so nothing may be sent between them.
        uint8_t challenge[8] = {};
        uint64_t got = sizeof challenge;
        CK_RV rv = Own(0x84, 0x00, 0x00, nullptr, 0, challenge, &got, &sw);
        // An answer of another length would leave part of the block at its initial zeros, so it is
        // treated as a device error before anything is encrypted.
        if (rv == CKR_OK && got != sizeof challenge)
            rv = CKR_DEVICE_ERROR;
        if (rv != CKR_OK)
        {
            TraceWrite("CardTaglio - Failed to get challenge");
            return rv;
        }
        rv = HelperTripleDesCbc(challenge, sizeof challenge, pin->value, static_cast<size_t>(pin->length),
                                true, false, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardTaglio - Failed to encrypt challenge");
            return rv;
        }
        sensitiveCommand = 1;
        rv = Own(0x82, 0x00, 0x00, challenge, sizeof challenge, nullptr, nullptr, &sw);
        sensitiveCommand = 0;
        SecureWipe(challenge, sizeof challenge);
        if (rv != CKR_OK)
            TraceWrite("CardTaglio - Failed to verify challenge");
        return rv;
    }
    TraceWrite("CardTaglio - Pin type not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardTaglio::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (oldPin->pinType != CARD_PIN_USER1)
    {
        TraceWrite("CardTaglio - Only change of user pin supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Both lengths are held to the size of the value arrays, so the copies below fit the block
    // whatever the records claim.
    const uint64_t oldLength = std::min<uint64_t>(oldPin->length, CARD_PIN_VALUE_MAX);
    const uint64_t newLength = std::min<uint64_t>(newPin->length, CARD_PIN_VALUE_MAX);
    uint8_t block[2 + 2 * CARD_PIN_VALUE_MAX];
    // The block is old length, old PIN, new length, new PIN. A 4-digit PIN changed to one of 6
    // digits takes 1 + 4 + 1 + 6 = 12 bytes.
    block[0] = static_cast<uint8_t>(oldLength);
    std::memcpy(block + 1, oldPin->value, oldLength);
    block[1 + oldLength] = static_cast<uint8_t>(newLength);
    std::memcpy(block + 2 + oldLength, newPin->value, newLength);
    uint16_t sw = 0;
    sensitiveCommand = 1;
    const CK_RV rv = Own(0x24, 0x00, 0x00, block, 2 + oldLength + newLength, nullptr, nullptr, &sw);
    sensitiveCommand = 0;
    SecureWipe(block, sizeof block);
    // The outcome concerns the old PIN, since that is what the card checks. Its tries are updated
    // by the same rules as in VerifyPin.
    if (rv == CKR_OK)
        SetPinStatus(oldPin, 3);
    else if (sw == 0x6983)
        SetPinStatus(oldPin, 0);
    else if ((sw & 0xFFF0) == 0x63C0)
        SetPinStatus(oldPin, sw & 0x0F);
    return rv;
}

CK_RV CCardTaglio::UnlockPin(PinRecord*, PinRecord*)
{
    TraceWrite("CardTaglio - Unlock of pin not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// For operations where a PIN is optional: a null record or one of type CARD_PIN_NONE succeeds
// without any command. CreateFile, CreateKeyPair and RawRsa call VerifyPinWithStatus directly and
// so have no such shortcut of their own.
CK_RV CCardTaglio::CheckPin(PinRecord* pin)
{
    if (!NamesPin(pin))
        return CKR_OK;
    const CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to verify pin");
    return rv;
}

// ---- Files ----------------------------------------------------------------------------------

CK_RV CCardTaglio::DeleteFile(CardPath* path, PinRecord* pin)
{
    // Selection must come first, because the delete command below carries no name and removes
    // whatever is selected.
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to select file to delete");
        return rv;
    }
    if ((rv = CheckPin(pin)) != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Own(0xE4, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to delete file");
    return rv;
}

// On entry output->length is the room in the buffer, on return the number of bytes delivered. The
// low 16 bits of the path's reference are the offset to start from, a different use than in a key
// path without a name.
CK_RV CCardTaglio::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to select file to read");
        return rv;
    }
    if ((rv = CheckPin(pin)) != CKR_OK)
        return rv;
    // Kept before the read changes output->length, because decompression expands the data in the
    // same buffer and needs its full size.
    const uint64_t capacity = output->length;
    const uint64_t offset = path->reference & 0xFFFF;
    rv = ReadBinaryInPieces(kTaglioClass, offset, fileSize, readChunk, output, 0, kTaglioTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to read file");
        return rv;
    }
    // Only data reaching the end of the file are tried for decompression. If UncompressData
    // declines, the call still succeeds, which lets files stored uncompressed under such a name be
    // read.
    const bool whole = offset + output->length >= fileSize;
    if (whole && IsCompressedFile(path) && UncompressData(output->data, &output->length, capacity))
        TraceWrite("CardTaglio - Uncompressed data (%d bytes)", static_cast<int>(output->length));
    return CKR_OK;
}

// Writes to the selected file and is bounded by fileSize, so a successful SelectFile must come
// first. Its callers mask the offset to 16 bits, which is what P1 and P2 can hold.
CK_RV CCardTaglio::WriteBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    if (offset + length > fileSize)
    {
        TraceWrite("CardTaglio - Data too big");
        if (length != 0)
            return CKR_DEVICE_MEMORY;
    }
    uint16_t sw = 0;
    // An empty write still sends one UPDATE BINARY without data, with the offset in P1 and P2.
    if (length == 0)
    {
        const CK_RV rv = Own(0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), nullptr,
                             0, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
            TraceWrite("CardTaglio - Failed to write empty data");
        return rv;
    }
    const CK_RV rv =
        UpdateBinaryInPieces(kTaglioClass, offset, data, length, fileSize, writeChunk, kTaglioTimeout);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to write data");
    return rv;
}

CK_RV CCardTaglio::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to select file to write");
        return rv;
    }
    if ((rv = CheckPin(pin)) != CKR_OK)
        return rv;
    // Compression works in place, so it is done on a copy and the caller's data stay as they were.
    // The copy is wiped after the write, whether that succeeded or not.
    std::vector<uint8_t> copy(data->data, data->data + data->length);
    uint64_t length = data->length;
    // Data of 256 bytes or less are stored as they are. If compression fails, length still has to
    // describe the copy, as it decides how much is written.
    if (IsCompressedFile(path) && length > 256 && CompressData(copy.data(), &length, CARD_COMPRESS_ZLIB))
        TraceWrite("CardTaglio - Compressed data (%d bytes)", static_cast<int>(length));
    rv = WriteBinary(path->reference & 0xFFFF, copy.empty() ? nullptr : copy.data(), length);
    SecureWipe(copy.data(), copy.size());
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to write");
    return rv;
}

CK_RV CCardTaglio::CreateFile(const CardSpan* content, CardPath* name, const CardAccessList* access,
                              PinRecord* pin)
{
    if (content == nullptr || name == nullptr || (content->length != 0 && content->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The size the file gets is that of what will be written.
    std::vector<uint8_t> stored(content->data, content->data + content->length);
    uint64_t storedLength = content->length;
    if (IsCompressedFile(name) && storedLength > 256 &&
        CompressData(stored.data(), &storedLength, CARD_COMPRESS_ZLIB))
        TraceWrite("CardTaglio - Compressed data (%d bytes)", static_cast<int>(storedLength));
    uint8_t cardName[kNameRoom];
    uint64_t nameLength = sizeof cardName;
    bool directory = false;
    CK_RV rv = TranslateFileName(name, cardName, &nameLength, &directory);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to translate file name");
        return rv;
    }
    if (nameLength != 8 && nameLength != 16)
    {
        TraceWrite("CardTaglio - Bad file name");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The create command takes 8 bytes of name and 5 of properties. The properties are built in
    // place at offset 8, and the name is copied in front once the right field is known.
    uint8_t create[13];
    uint64_t propertiesLength = 5;
    rv = BuildFileProperties(access, storedLength, directory, create + 8, &propertiesLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to get file properties");
        return rv;
    }
    const uint8_t* filePart = cardName;
    uint16_t sw = 0;
    // A two-part name needs its directory selected first, as the create command has room for only
    // one field. For mscp\kxc01 the first 8 bytes are selected and the second 8 become the new
    // file's name.
    if (nameLength == 16)
    {
        rv = Own(0xA4, 0x08, 0x00, cardName, 8, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardTaglio - Failed to select directory");
            return rv;
        }
        filePart = cardName + 8;
    }
    std::memcpy(create, filePart, 8);
    rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to verify pin for create");
    else if ((rv = Own(0xE0, 0x00, 0x00, create, sizeof create, nullptr, nullptr, &sw)) != CKR_OK)
        TraceWrite("CardTaglio - Failed to create file");
    else
    {
        // The stored form goes as it is: WriteFile would compress again.
        if ((rv = SelectFile(name, nullptr, nullptr)) == CKR_OK)
            rv =
                WriteBinary(name->reference & 0xFFFF, stored.empty() ? nullptr : stored.data(), storedLength);
        if (rv != CKR_OK)
            TraceWrite("CardTaglio - Failed to write file");
    }
    SecureWipe(stored.data(), stored.size());
    // Whatever may have been made goes again; the first error stands.
    if (rv != CKR_OK)
        DeleteFile(name, pin);
    return rv;
}

// ---- Properties ----------------------------------------------------------------------------

CK_RV CCardTaglio::GetProperty(uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t dataLength, uint8_t* out,
                               uint64_t* outLength)
{
    // On entry outLength is the room in out, on return the number of bytes stored. An answer
    // longer than the room is cut to fit without an error.
    if (out == nullptr || outLength == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint64_t room = *outLength;
    std::vector<uint8_t> answer(256);
    uint64_t got = answer.size();
    uint16_t sw = 0;
    CK_RV rv = Own(0x56, p1, p2, data, dataLength, answer.data(), &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to get properties");
        return rv;
    }
    uint64_t stored = std::min(got, room);
    std::memcpy(out, answer.data(), static_cast<size_t>(stored));
    // An empty first answer with 61xx means the data must be fetched. Each GET RESPONSE sets a new
    // status word, and the loop runs until that is no longer 61xx. As stored never exceeds room,
    // the subtraction below cannot wrap.
    if (got == 0)
        while ((sw >> 8) == 0x61)
        {
            got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
            if (Own(0xC0, 0x00, 0x00, nullptr, 0, answer.data(), &got, &sw) != CKR_OK)
            {
                TraceWrite("CardTaglio - Failed to get properties response");
                break;
            }
            const uint64_t piece = std::min(got, room - stored);
            std::memcpy(out + stored, answer.data(), static_cast<size_t>(piece));
            stored += piece;
        }
    *outLength = stored;
    return CKR_OK;
}

// ---- Keys ------------------------------------------------------------------------------------

CK_RV CCardTaglio::ReadContainerPublicKey(uint8_t container, uint8_t keySpec, CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The valid field is an input here: the caller must set it to ask for a public key.
    // ReadPublicKey and GenerateKey both do so just before the call.
    if (key->valid == 0)
    {
        TraceWrite("CardTaglio - Only read of public key supported");
        return CKR_DEVICE_ERROR;
    }
    // Both fields are cleared first, so bytes beyond the lengths read are zero and not left over
    // from an earlier key.
    std::memset(key->modulus, 0, sizeof key->modulus);
    std::memset(key->publicExponent, 0, sizeof key->publicExponent);
    const uint8_t which[2] = {container, keySpec};
    key->modulusLength = std::min<uint64_t>(kKeyPartRoom, sizeof key->modulus);
    CK_RV rv = GetProperty(0x02, 0x01, which, sizeof which, key->modulus, &key->modulusLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to read modulus");
        return rv;
    }
    key->publicExponentLength = std::min<uint64_t>(kKeyPartRoom, sizeof key->publicExponent);
    rv = GetProperty(0x02, 0x02, which, sizeof which, key->publicExponent, &key->publicExponentLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to read public exponent");
        return rv;
    }
    key->keyType = CARD_KEY_RSA;
    // The size in bits follows from the modulus as the card returned it: 256 bytes give 2048.
    key->keySize = 8 * key->modulusLength;
    return CKR_OK;
}

CK_RV CCardTaglio::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    uint8_t container = 0;
    uint8_t keySpec = 0;
    GetContainerKey(keyPath, &container, &keySpec);
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The token layer hands an empty record: this read is of a public key.
    key->valid = 1;
    return ReadContainerPublicKey(container, keySpec, key);
}

// No import takes place: each path through here returns an error. An exponent over 4 bytes only
// gets a more precise one.
CK_RV CCardTaglio::ImportKey(uint8_t, uint8_t, CardKeyRecord* key)
{
    if (key != nullptr && key->publicExponentLength > 4)
    {
        TraceWrite("CardTaglio - Bad public key exponent size, maximum 4 bytes allowed");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Works in three steps: create the pair with its size, generate it with the exponent, then read
// the public key back into the record. It does not verify a PIN itself; CreateKeyPair has done
// that before.
CK_RV CCardTaglio::GenerateKey(uint8_t container, uint8_t keySpec, CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // This limit also protects the copy below, whose start is computed as 4 minus the length.
    if (key->publicExponentLength > 4)
    {
        TraceWrite("CardTaglio - Bad public key exponent size, maximum 4 bytes allowed");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The key size goes in bits, high byte first, so 2048 is sent as 08 00.
    const uint8_t bits[2] = {static_cast<uint8_t>(key->keySize >> 8), static_cast<uint8_t>(key->keySize)};
    uint16_t sw = 0;
    CK_RV rv = Own(0x3A, container, keySpec, bits, sizeof bits, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to create key pair");
        return rv;
    }
    // The exponent is right-aligned in four bytes: 01 00 01 is sent as 00 01 00 01.
    uint8_t exponent[4] = {};
    std::memcpy(exponent + 4 - key->publicExponentLength, key->publicExponent,
                static_cast<size_t>(key->publicExponentLength));
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    rv = Own(0x46, container, keySpec, exponent, sizeof exponent, answer, &got, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to generate key pair");
    else
    {
        key->valid = 1;
        rv = ReadContainerPublicKey(container, keySpec, key);
        if (rv != CKR_OK)
            TraceWrite("CardTaglio - Failed to read key pair");
    }
    // Once the create step has succeeded, a later failure removes the pair so that the container
    // is not left half made. The null PIN makes CheckPin pass without a command, and the first
    // error is still the one returned.
    if (rv != CKR_OK)
        DeleteKeyPair(container, keySpec, nullptr);
    return rv;
}

CK_RV CCardTaglio::CreateKeyPair(CardKeyRecord* key, uint8_t container, uint8_t keySpec, PinRecord* pin)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The PIN is verified before either branch, as neither GenerateKey nor ImportKey receives it.
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to verify pin");
        return rv;
    }
    if (key->generateOnCard != 0)
    {
        rv = GenerateKey(container, keySpec, key);
        if (rv != CKR_OK)
            TraceWrite("CardTaglio - Failed to generate key");
        return rv;
    }
    rv = ImportKey(container, keySpec, key);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to import key");
    return rv;
}

CK_RV CCardTaglio::DeleteKeyPair(uint8_t container, uint8_t keySpec, PinRecord* pin)
{
    CK_RV rv = CheckPin(pin);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    rv = Own(0x3C, container, keySpec, nullptr, 0, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to delete key pair");
    return rv;
}

// Sends the block in pieces and gathers the result. Bit 7 of P1 marks a piece that has more to
// follow. With container 3 and a writeChunk of 200, a 256-byte block goes as 200 bytes with P1 83
// and 56 bytes with P1 03. Container numbers must therefore stay below 80 hex.
CK_RV CCardTaglio::ComputeRsa(uint8_t container, uint8_t keySpec, const uint8_t* input, uint64_t length,
                              uint8_t* output, uint64_t* outputLength)
{
    if (output == nullptr || outputLength == nullptr || (length != 0 && input == nullptr))
        return CKR_ARGUMENTS_BAD;
    // A raw RSA result is as long as its input block, so the caller must offer exactly that
    // length; more room is refused too.
    if (*outputLength != length)
    {
        TraceWrite("CardTaglio - Bad size of response buffer");
        return CKR_DATA_LEN_RANGE;
    }
    const uint64_t room = *outputLength;
    uint64_t got = 0;
    uint16_t sw = 0;
    // At least 1, because a chunk of 0 would never advance the loop.
    const uint64_t chunk = std::max<uint64_t>(writeChunk, 1);
    // The pieces are marked through P1 here, so noChaining is set for just this loop. It must
    // return to 0 on both ways out, the error return and the normal end.
    noChaining = 1;
    // The extra test lets an empty input through once: the piece is 0 bytes long and already the
    // last, so one command is sent and the break ends the loop.
    for (uint64_t at = 0; at < length || length == 0;)
    {
        const uint64_t piece = std::min(chunk, length - at);
        const bool last = at + piece >= length;
        const uint8_t p1 = static_cast<uint8_t>(last ? container : (container | 0x80));
        uint64_t answer = last ? room : 0;
        const CK_RV rv =
            Own(0x42, p1, keySpec, input + at, piece, last ? output : nullptr, last ? &answer : nullptr, &sw);
        if (rv != CKR_OK)
        {
            noChaining = 0;
            TraceWrite("CardTaglio - Failed to compute rsa");
            return rv;
        }
        at += piece;
        if (last)
        {
            got = answer;
            break;
        }
    }
    noChaining = 0;
    // Fetches what the last command left waiting. Each request is limited to the room still free,
    // so the card cannot make the result run past the output buffer.
    while ((sw >> 8) == 0x61 && got < room)
    {
        uint64_t piece = std::min<uint64_t>((sw & 0xFF) == 0 ? 256 : (sw & 0xFF), room - got);
        const CK_RV rv = Own(0xC0, 0x00, 0x00, nullptr, 0, output + got, &piece, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardTaglio - Failed to get compute rsa response");
            return rv;
        }
        got += piece;
    }
    *outputLength = got;
    return CKR_OK;
}

// Shared body of Decrypt and Sign, which are the same private-key operation on this card; sign
// only chooses a trace text. No padding is added or removed, so the input must already be the full
// block.
CK_RV CCardTaglio::RawRsa(bool sign, CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                          const CardSpan* input, CardSpan* output)
{
    if (input == nullptr || output == nullptr || (input->length != 0 && input->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    uint8_t container = 0;
    uint8_t keySpec = 0;
    GetContainerKey(key, &container, &keySpec);
    if (mechanism != CKM_RSA_X_509)
    {
        TraceWrite("CardTaglio - Only RSA raw supported");
        return CKR_MECHANISM_INVALID;
    }
    // A null buffer serves as a size query: the needed length is returned with
    // CKR_BUFFER_TOO_SMALL. This comes before the PIN check, so asking for the size sends nothing
    // to the card.
    if (output->length < input->length || output->data == nullptr)
    {
        TraceWrite(sign ? "CardTaglio - Signature buffer to small" : "CardTaglio - Data buffer to small");
        output->length = input->length;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardTaglio - Failed to verify pin");
        return rv;
    }
    // ComputeRsa insists on equal lengths, so a larger output buffer is first narrowed to the
    // input's length.
    output->length = input->length;
    rv = ComputeRsa(container, keySpec, input->data, input->length, output->data, &output->length);
    if (rv != CKR_OK)
        TraceWrite("CardTaglio - Failed to compute rsa");
    return rv;
}

CK_RV CCardTaglio::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                           const CardSpan* input, CardSpan* output)
{
    return RawRsa(false, mechanism, key, pin, input, output);
}

CK_RV CCardTaglio::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                        CardSpan* output)
{
    return RawRsa(true, mechanism, key, pin, input, output);
}
