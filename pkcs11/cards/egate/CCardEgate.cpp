// The eGate driver (see CCardEgate.h).
#include "pkcs11/cards/egate/CCardEgate.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

constexpr uint32_t kTimeout = 500;
constexpr uint32_t kCreateTimeout = 1000;
constexpr uint32_t kRsaTimeout = 3000;
constexpr uint32_t kDirectoryTimeout = 100;
constexpr uint32_t kGenerateTimeout = 60000;
// Class byte of the commands that create, list and delete files, unblock a PIN, verify the admin
// key and generate keys; VerifyPin and the one-part RSA command use classByte.
constexpr uint8_t kAdminClass = 0xF0;
constexpr uint8_t kChv1 = 0x01;
constexpr uint64_t kHeaderLength = 16;
constexpr uint64_t kSecurityFileLength = 23;
constexpr uint64_t kDirectoryAnswer = 16;
// A DF's free space is its size less what the card keeps for itself.
constexpr uint64_t kDfOverhead = 64;
// No DF holds more entries; a card that keeps answering is cut off.
constexpr size_t kMaxEntries = 1024;
constexpr uint64_t kKeyFileRoom = 0x10000;
constexpr uint16_t kPrivateKeys = 0x0012;
constexpr uint16_t kPublicKeys = 0x1012;
// The end mark written behind a new key record.
constexpr uint64_t kEndMark = 3;
constexpr uint8_t kHighestKeyNumber = 15;

// Never deleted; the key files only while all files go.
constexpr uint16_t kProtected[] = {0x3F00, 0x0011, 0x0002, 0x2F01};

// One row per key size, with record lengths in bytes. A private record is 3 bytes and five halves
// of the modulus: for 1024 bits 3 + 5 * 64 = 323. A public one is 7 bytes and the modulus: 7 + 128
// = 135. MakePrivateKeyRecord and MakePublicKeyRecord check their length against the same sums.
struct KeySizes
{
    uint64_t bits;
    uint64_t privateRecord;
    uint64_t publicRecord;
};
constexpr KeySizes kKeySizes[] = {
    {512, 163, 71},
    {768, 243, 103},
    {1024, 323, 135},
    {2048, 643, 263},
};

// The path must hold at least one 2-byte identifier; neither this function nor SetLastId checks
// it.
uint16_t LastId(const CardPath* path)
{
    return static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
}

void SetLastId(CardPath* path, uint16_t fid)
{
    path->path[path->length - 2] = static_cast<uint8_t>(fid >> 8);
    path->path[path->length - 1] = static_cast<uint8_t>(fid);
}

// The public key file beside a key path's private key file, in a path of
// its own (the caller's bytes are left alone).
CardPath PublicKeysBeside(const CardPath* keyPath)
{
    CardPath publicKeys;
    if (keyPath->length >= 2 && publicKeys.SetPath(keyPath->path, keyPath->length))
        SetLastId(&publicKeys, kPublicKeys);
    return publicKeys;
}

bool EndsInPrivateKeys(const CardPath* path)
{
    return path != nullptr && path->path != nullptr && path->length >= 2 && path->length % 2 == 0 &&
           LastId(path) == kPrivateKeys;
}

// A big-endian number into width bytes, least significant first (zero bytes
// fill the top); false when it has more significant bytes than the width.
bool PutReversed(const uint8_t* number, uint64_t length, uint8_t* out, uint64_t width)
{
    // Leading zeros are taken off first so that a padded number still fits: 129 bytes starting
    // with 00 go into a width of 128.
    while (length > 0 && number[0] == 0)
    {
        ++number;
        --length;
    }
    if (length > width)
        return false;
    // The bytes 01 00 03 in a width of 4 become 03 00 01 00.
    std::memset(out, 0, width);
    for (uint64_t i = 0; i < length; ++i)
        out[i] = number[length - 1 - i];
    return true;
}

uint64_t KeyBits(const CardKeyRecord* key)
{
    return key->keySize != 0 ? key->keySize : key->modulusLength * 8;
}

// The public exponent as 4 bytes, least significant first (65537 when the
// record has none); false for one of more than 4 bytes.
bool ExponentBytes(const CardKeyRecord* key, uint8_t out[4])
{
    static const uint8_t kDefault[] = {0x01, 0x00, 0x01};
    if (key->publicExponentLength == 0)
        return PutReversed(kDefault, sizeof kDefault, out, 4);
    return key->publicExponentLength <= 4 &&
           PutReversed(key->publicExponent, key->publicExponentLength, out, 4);
}

} // namespace

const CardAtrEntry kEgateAtrs[] = {
    {"3B951840FF620-0-0-0-", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

CK_RV CardEgateGetAtrMasks(char* buffer, uint64_t* size)
{
    return CardAtrTableGetMasks(kEgateAtrs, buffer, size);
}

CCardEgate::CCardEgate(CReader* cardReader) : CCardCryptoflex(cardReader)
{
    typeCode = CARD_TYPE_EGATE;
    model = "eGate";
    traceWord = "CardEgate";
}

std::unique_ptr<CCard> CreateCardEgate(CReader* reader, const uint8_t*, uint64_t)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardEgate(reader));
}

// ---- Mechanisms -----------------------------------------------------------------------

CK_RV CCardEgate::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    static const CK_MECHANISM_TYPE kOffered[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X_509};
    constexpr CK_ULONG kCount = sizeof kOffered / sizeof kOffered[0];
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Both answers are worked out before count is overwritten with the number offered. A null list
    // is a question for the size and succeeds; a short list fails but the caller still learns the
    // size.
    const bool room = list != nullptr && *count >= kCount;
    const bool asked = list != nullptr;
    *count = kCount;
    if (!asked)
        return CKR_OK;
    if (!room)
        return CKR_BUFFER_TOO_SMALL;
    std::copy(kOffered, kOffered + kCount, list);
    return CKR_OK;
}

CK_RV CCardEgate::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    *info = {512, 2048, 0x67B01};
    return CKR_OK;
}

// ---- Selection ------------------------------------------------------------------------

CK_RV CCardEgate::SelectAID(const uint8_t*, uint64_t, CardSpan*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The low byte of these status words is the number of bytes waiting, with 0 standing for 256:
// 0x9F14 gives 20 and 0x6100 gives 256. Any other status means nothing to fetch and gives 0.
uint64_t CCardEgate::FileInformationLength(uint16_t sw)
{
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    if (sw1 != 0x61 && sw1 != 0x6C && sw1 != 0x9F)
        return 0;
    return (sw & 0xFF) != 0 ? (sw & 0xFF) : 256;
}

CK_RV CCardEgate::SelectFileId(uint16_t fid)
{
    const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    CardPath path;
    path.SetPath(id, sizeof id);
    return SelectFile(&path, nullptr, nullptr);
}

// ---- PINs -------------------------------------------------------------------------------

CK_RV CCardEgate::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    if (pin->pinType != CARD_PIN_SO)
    {
        // The PIN's own reference (a PIN file of CHV 2 gives its record
        // reference 2); CHV 1 when the record names none.
        const uint8_t reference = pin->reference != 0 ? pin->reference : kChv1;
        return SendPins(classByte, 0x20, reference, pin, pin, nullptr, "CardEgate - Failed to verify pin",
                        true);
    }
    // The admin credential is a key, checked against the key file 0x0011 of the root. That file
    // has to be selected right before the command, which moves the current selection: callers that
    // need another file must select it again.
    static const uint8_t kKeyFile[] = {0x3F, 0x00, 0x00, 0x11};
    CardPath keys;
    keys.SetPath(kKeyFile, sizeof kKeyFile);
    const CK_RV rv = SelectFile(&keys, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    return SendPins(kAdminClass, 0x2A, 0x01, pin, pin, nullptr, "CardEgate - Failed to verify key", false);
}

CK_RV CCardEgate::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Two values go out here where VerifyPin sends one: the unblocking value and the new PIN. The
    // reference is fixed to CHV 1, whatever reference newPin carries.
    const CK_RV rv = SendPins(kAdminClass, 0x2C, kChv1, newPin, unblock, newPin,
                              "CardEgate - Failed to unlock pin", false);
    if (rv == CKR_OK)
        SetPinStatus(newPin, 3);
    return rv;
}

// ---- Creating files -------------------------------------------------------------------

void CCardEgate::SetAccessNibble(uint8_t condition, bool high, uint8_t* access, uint8_t* keyBits)
{
    // Each condition becomes one nibble: 0 for always, 1 and 2 for the two CHVs, 4 for the admin
    // key, F for never. The admin case also sets a 1 in the same half of keyBits.
    uint8_t nibble = 0x0;
    uint8_t keyBit = 0x0;
    switch (condition)
    {
    case CARD_ACCESS_NEVER:
        nibble = 0xF;
        break;
    case CARD_PIN_USER1:
        nibble = 0x1;
        break;
    case CARD_PIN_USER2:
        nibble = 0x2;
        break;
    case CARD_ACCESS_ADMIN:
        nibble = 0x4;
        keyBit = 0x1;
        break;
    default: // always, and what the card cannot express
        break;
    }
    const unsigned shift = high ? 4 : 0;
    *access = static_cast<uint8_t>((*access & ~(0x0F << shift)) | nibble << shift);
    *keyBits = static_cast<uint8_t>((*keyBits & ~(0x0F << shift)) | keyBit << shift);
}

void CCardEgate::MakeAccessConditions(unsigned type, const CardAccessList* access, uint8_t conditions[3],
                                      uint8_t keyBits[3])
{
    std::memset(conditions, 0, 3);
    std::memset(keyBits, 0, 3);
    // The condition of each of the six nibbles, high nibble of byte 0 first.
    uint8_t nibbles[6];
    // For a data file access[0] fills nibbles 0 and 2 and access[1] the other four. With always
    // and USER1 they are 0 1 0 1 1 1, which packs to the bytes 01 01 11.
    if (type == EGATE_FILE_EF || type == EGATE_FILE_SECURITY)
    {
        const uint8_t c0 = access->access[0];
        const uint8_t c1 = access->access[1];
        const uint8_t list[6] = {c0, c1, c0, c1, c1, c1};
        std::memcpy(nibbles, list, sizeof nibbles);
    }
    else if (type == EGATE_FILE_DF)
    {
        // A directory uses access[0] for its first two nibbles, access[3] and access[4] for the
        // next two, and leaves the last two open.
        const uint8_t c0 = access->access[0];
        const uint8_t list[6] = {
            c0, c0, access->access[3], access->access[4], CARD_ACCESS_ALWAYS, CARD_ACCESS_ALWAYS};
        std::memcpy(nibbles, list, sizeof nibbles);
    }
    else
        std::memset(nibbles, CARD_ACCESS_NEVER, sizeof nibbles);
    // Even nibbles go to the high half, two per byte. A type that is neither kind was filled with
    // never above and ends as FF FF FF.
    for (unsigned i = 0; i < 6; ++i)
        SetAccessNibble(nibbles[i], i % 2 == 0, &conditions[i / 2], &keyBits[i / 2]);
}

CK_RV CCardEgate::FormatHeader(unsigned type, uint16_t fid, uint64_t size, const CardAccessList* access,
                               uint8_t* header, uint64_t* length)
{
    if (header == nullptr || length == nullptr || access == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*length < kHeaderLength)
    {
        TraceWrite("CardEgate - Buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    // The size field below has two bytes, so a larger size would be cut silently.
    if (size > 0xFFFF)
        return CKR_DEVICE_MEMORY;
    // The caller's buffer is not cleared first, so every one of the 16 bytes is set: 0 to 7, 11
    // and 12 here, 8 to 10 and 13 to 15 by MakeAccessConditions.
    header[0] = 0xFF;
    header[1] = 0xFF;
    header[2] = static_cast<uint8_t>(size >> 8);
    header[3] = static_cast<uint8_t>(size);
    header[4] = static_cast<uint8_t>(fid >> 8);
    header[5] = static_cast<uint8_t>(fid);
    // ListDirectory tells directories from files by the same 0x38.
    header[6] = type == EGATE_FILE_DF ? 0x38 : 0x01;
    header[7] = 0x00;
    header[11] = 0x01;
    header[12] = 0x03;
    MakeAccessConditions(type, access, header + 8, header + 13);
    *length = kHeaderLength;
    return CKR_OK;
}

// The header carries only the last identifier of the path, so the parent must already be the
// current directory: each of the three callers runs SelectNewFileParent first.
CK_RV CCardEgate::CreateFile(unsigned type, uint64_t size, const CardAccessList* access, CardPath* path,
                             uint8_t p1)
{
    uint8_t header[kHeaderLength];
    uint64_t length = sizeof header;
    CK_RV rv = FormatHeader(type, LastId(path), size, access, header, &length);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to format header");
        return rv;
    }
    uint16_t sw = 0;
    rv = Command(kAdminClass, 0xE0, p1, 0x00, header, length, nullptr, nullptr, &sw, kCreateTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to create file header");
        return rv;
    }
    // The card selects the file it made.
    fileSize = size;
    return CKR_OK;
}

CK_RV CCardEgate::SelectParentOf(CardPath* path)
{
    if (path->length <= 2)
        return CKR_OK;
    const uint64_t length = path->length;
    // The path is shortened in place for the selection and gets its length back before the result
    // is returned, so a failure leaves it whole too.
    path->length -= 2;
    const CK_RV rv = SelectFile(path, nullptr, nullptr);
    path->length = length;
    return rv;
}

CK_RV CCardEgate::SelectNewFileParent(CardPath* path)
{
    if (path == nullptr || path->path == nullptr || path->length < 2 || path->length % 2 != 0)
    {
        TraceWrite("CardEgate - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    const CK_RV rv = SelectParentOf(path);
    if (rv != CKR_OK)
        TraceWrite("CardEgate - Failed to select current directory");
    return rv;
}

CK_RV CCardEgate::CreateDF(uint64_t size, const CardSpan*, const CardAccessList* access, PinRecord*,
                           CardPath* path)
{
    if (access == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectNewFileParent(path);
    if (rv != CKR_OK)
        return rv;
    // 0 and 0xFFFFFFFF ask for all the room there is. fileSize is that of the current directory at
    // this point: 1000 gives 936, and 64 or less gives 0.
    if (size == 0 || size == 0xFFFFFFFF)
        size = fileSize > kDfOverhead ? fileSize - kDfOverhead : 0;
    rv = CreateFile(EGATE_FILE_DF, size, access, path, 0xFF);
    // An existing directory counts as made, so creating a tree can be repeated. It keeps its size
    // and conditions.
    if (rv == CARD_RV_OBJECT_EXISTS)
    {
        TraceWrite("CardEgate - Failed to create DF, but we ignore this error");
        return CKR_OK;
    }
    return rv;
}

CK_RV CCardEgate::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord*,
                           CardPath* path)
{
    if (access == nullptr || (content != nullptr && content->length != 0 && content->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint64_t dataLength = content != nullptr ? content->length : 0;
    CK_RV rv = SelectNewFileParent(path);
    if (rv != CKR_OK)
        return rv;
    if (size == 0)
        size = dataLength;
    else if (size == 0xFFFFFFFF)
        size = fileSize > kDfOverhead ? fileSize - kDfOverhead : 0;
    // Sizes go up to the next multiple of 4: 5 becomes 8, 8 stays 8. The check behind it comes
    // before the file is made, so content that is too long leaves no file on the card.
    size = (size + 3) & ~uint64_t{3};
    if (size < dataLength)
    {
        TraceWrite("CardEgate - File too small (%d bytes needed)", static_cast<int>(dataLength));
        return CKR_DEVICE_ERROR;
    }
    if ((rv = CreateFile(EGATE_FILE_EF, size, access, path, 0x00)) != CKR_OK)
        return rv;
    if (dataLength != 0 && (rv = UpdateBinary(0, content->data, dataLength)) != CKR_OK)
        TraceWrite("CardEgate - Failed to write file content");
    return rv;
}

CK_RV CCardEgate::CreateSecurityFile(uint64_t, const CardSpan* content, const CardAccessList* access,
                                     PinRecord* pin, CardPath* path, const char* puk)
{
    if (access == nullptr || pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (content == nullptr || content->data == nullptr || content->length != kSecurityFileLength)
    {
        TraceWrite("CardEgate - Bad sec file data");
        return CKR_DEVICE_ERROR;
    }
    // The values are put into a copy, so the caller's content is unchanged. The PIN is at offset 3
    // and its unblocking value at offset 13, 8 bytes each.
    uint8_t data[kSecurityFileLength];
    std::memcpy(data, content->data, sizeof data);
    // A shorter PUK keeps the content's own bytes behind it: 6 characters fill offsets 13 to 18,
    // and 19 and 20 stay as given. Without a PUK the first 8 bytes of pin->value are used.
    if (puk != nullptr)
        std::memcpy(data + 13, puk, strnlen(puk, 8));
    else
        std::memcpy(data + 13, pin->value, 8);
    CK_RV rv = SelectNewFileParent(path);
    if (rv == CKR_OK && (rv = CreateFile(EGATE_FILE_SECURITY, sizeof data, access, path, 0xFF)) == CKR_OK)
    {
        // The file holds the PIN and its unblocking value.
        sensitiveCommand = 1;
        rv = UpdateBinary(0, data, sizeof data);
        // The mark is taken off before the result is checked, so it cannot stay set after a
        // failure.
        sensitiveCommand = 0;
        if (rv != CKR_OK)
            TraceWrite("CardEgate - Failed to write file content");
    }
    if (rv == CKR_OK)
    {
        const uint16_t fid = LastId(path);
        // These two identifiers are the files of CHV 1 and CHV 2. With another identifier the
        // record keeps the type and reference it came with.
        if (fid == 0x0000)
        {
            pin->pinType = CARD_PIN_USER1;
            pin->reference = 1;
        }
        else if (fid == 0x0100)
        {
            pin->pinType = CARD_PIN_USER2;
            pin->reference = 2;
        }
        pin->SetValue(data + 3, 8);
        rv = VerifyPinWithStatus(pin);
    }
    // No return lies between the copy and this line, so the PIN and its unblocking value are wiped
    // on failure too.
    SecureWipe(data, sizeof data);
    return rv;
}

// ---- Deleting files -------------------------------------------------------------------

CK_RV CCardEgate::ListDirectory(std::vector<EgateEntry>* entries)
{
    // Lists the directory selected at the time of the call. Each command is the same and returns
    // the next entry, so the card keeps the place and no other selection may come in between.
    entries->clear();
    while (entries->size() < kMaxEntries)
    {
        uint8_t answer[kDirectoryAnswer];
        uint64_t got = sizeof answer;
        uint16_t sw = 0;
        const CK_RV rv =
            SendCommand(kAdminClass, 0xA8, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kDirectoryTimeout);
        if (rv != CKR_OK)
            return rv;
        // Any status but 0x9000 is the end of the list, not an error.
        if (sw != 0x9000)
            return CKR_OK;
        CCardTlvReader in(answer, got);
        const uint8_t* size = nullptr;
        const uint8_t* fid = nullptr;
        const uint8_t* type = nullptr;
        if (!in.Take(2, &size) || !in.Take(2, &fid) || !in.Take(1, &type))
            return CKR_DEVICE_ERROR;
        entries->push_back({static_cast<uint16_t>(fid[0] << 8 | fid[1]),
                            static_cast<uint16_t>(size[0] << 8 | size[1]), type[0] == 0x38});
    }
    // Reached only with 1024 entries read; the error keeps a cut-off list from being taken for a
    // complete one.
    return CKR_DEVICE_ERROR;
}

CK_RV CCardEgate::DeletePath(CardPath* path)
{
    // A path with nothing to delete, a protected file and a key file outside DeleteAllFiles all
    // return CKR_OK, so a caller cannot tell from the result that a file is gone.
    if (path == nullptr || path->path == nullptr || path->length < 2)
        return CKR_OK;
    const uint16_t fid = LastId(path);
    if (std::find(std::begin(kProtected), std::end(kProtected), fid) != std::end(kProtected))
        return CKR_OK;
    if (!deletingAll && (fid == kPrivateKeys || fid == kPublicKeys))
        return CKR_OK;
    CK_RV rv = SelectParentOf(path);
    if (rv != CKR_OK)
    {
        TraceWrite("Failed to select");
        return rv;
    }
    const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    uint16_t sw = 0;
    rv = Command(kAdminClass, 0xE4, 0x00, 0x00, id, sizeof id, nullptr, nullptr, &sw, kTimeout);
    if (rv != CKR_OK)
        TraceWrite("Failed to delete file");
    return rv;
}

CK_RV CCardEgate::DeleteTree(CardPath* path)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Selecting proves the path exists and makes it the directory that ListDirectory reads.
    if (SelectFile(path, nullptr, nullptr) != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to delete path, not found");
        return CKR_DEVICE_ERROR;
    }
    // The list is read completely before anything is deleted, because each deletion selects
    // another directory and would upset the listing. When it fails, the list counts as empty and
    // only the path itself is tried.
    std::vector<EgateEntry> entries;
    if (ListDirectory(&entries) != CKR_OK)
        entries.clear();
    const uint64_t length = path->length;
    for (const EgateEntry& entry : entries)
    {
        // Children are named by adding 2 bytes to the path in its own inline buffer. A full
        // buffer, or a path whose bytes lie elsewhere, ends the loop before anything is written.
        if (length + 2 > CARD_PATH_INLINE || path->path != path->inlinePath)
            break;
        // The length grows first because SetLastId writes to the last two bytes: 3F 00 with entry
        // 0x0005 becomes 3F 00 00 05, length 4.
        path->length = length + 2;
        SetLastId(path, entry.fid);
        // Results are ignored, so one file that cannot be deleted does not keep the others.
        if (entry.directory)
            DeleteTree(path);
        else
            DeletePath(path);
        path->length = length;
    }
    // The directory goes after its content. For the root this does nothing, as 0x3F00 is
    // protected.
    DeletePath(path);
    return CKR_OK;
}

CK_RV CCardEgate::DeleteFile(CardPath* path, PinRecord* pin)
{
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to verify pin");
        return rv;
    }
    if ((rv = DeletePath(path)) != CKR_OK)
        TraceWrite("CardEgate - Failed to delete file");
    return rv;
}

CK_RV CCardEgate::DeleteAllFiles(PinRecord* soPin)
{
    // Lets DeletePath remove the key files; it is set back before the return so that later single
    // deletions leave them alone.
    deletingAll = true;
    if (soPin != nullptr && soPin->pinType != CARD_PIN_NONE && VerifyPinWithStatus(soPin) != CKR_OK)
        TraceWrite("CardEgate - Failed to verify pin, will try to delete anyway");
    static const uint8_t kMf[] = {0x3F, 0x00};
    CardPath root;
    root.SetPath(kMf, sizeof kMf);
    const CK_RV rv = DeleteTree(&root);
    if (rv != CKR_OK)
        TraceWrite("CardEgate - Failed to delete all files");
    deletingAll = false;
    return rv;
}

// ---- Keys ---------------------------------------------------------------------------------

CK_RV CCardEgate::GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t)
{
    if (sizes == nullptr)
        return CKR_ARGUMENTS_BAD;
    // sizes must have room for two values. Only the four listed sizes match; 1536 bits gives two
    // zeros and an error.
    for (const KeySizes& row : kKeySizes)
        if (row.bits == modulusBits)
        {
            sizes[0] = row.privateRecord;
            sizes[1] = row.publicRecord;
            return CKR_OK;
        }
    sizes[0] = 0;
    sizes[1] = 0;
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CCardEgate::ReadPublicKeyFile(const CardPath* keyPath, std::vector<uint8_t>* content)
{
    if (!EndsInPrivateKeys(keyPath))
        return CKR_FUNCTION_FAILED;
    CardPath publicKeys = PublicKeysBeside(keyPath);
    // The whole room is offered to ReadFile and the vector is then cut to what was read; after an
    // error it is empty.
    content->assign(kKeyFileRoom, 0);
    CardSpan out{content->size(), content->data()};
    const CK_RV rv = ReadFile(&publicKeys, &out, nullptr, 0);
    content->resize(rv == CKR_OK ? out.length : 0);
    return rv;
}

CK_RV CCardEgate::CountKeys(CardPath* keyPath, uint64_t* count, uint64_t* used)
{
    *count = 0;
    *used = 0;
    if (!EndsInPrivateKeys(keyPath))
        return CKR_FUNCTION_FAILED;
    std::vector<uint8_t> content;
    const CK_RV rv = ReadPublicKeyFile(keyPath, &content);
    if (rv != CKR_OK)
        return rv;
    CCardTlvReader in(content.data(), content.size());
    const uint8_t* length = nullptr;
    // Each record begins with a 2-byte length that counts itself. A length of 0 is the end mark,
    // and the end of the content ends the walk as well.
    while (in.Take(2, &length))
    {
        const uint64_t recordLength = static_cast<uint64_t>(length[0]) << 8 | length[1];
        if (recordLength == 0)
            break;
        if (recordLength < 3 || !in.Take(recordLength - 2))
            return CKR_DEVICE_ERROR;
        // Two 1024-bit keys give a count of 2 and 270 bytes used. CreateKey takes the count as the
        // next key's number and the bytes as the place of its public record.
        ++*count;
        *used += recordLength;
    }
    return CKR_OK;
}

CK_RV CCardEgate::ReadPublicKeyRecord(CardPath* keyPath, CardKeyRecord* key)
{
    std::vector<uint8_t> content;
    const CK_RV rv = ReadPublicKeyFile(keyPath, &content);
    if (rv != CKR_OK)
        return rv;
    // Records store the key number plus one, as MakePublicKeyRecord writes it: reference 0 looks
    // for 1.
    const uint8_t wanted = static_cast<uint8_t>(keyPath->reference + 1);
    CCardTlvReader in(content.data(), content.size());
    const uint8_t* length = nullptr;
    while (in.Take(2, &length))
    {
        const uint64_t recordLength = static_cast<uint64_t>(length[0]) << 8 | length[1];
        if (recordLength == 0)
            break;
        const uint8_t* record = nullptr;
        if (recordLength < 3 || !in.Take(recordLength - 2, &record))
            return CKR_DEVICE_ERROR;
        if (record[0] != wanted)
            continue;
        // The number, the modulus and 4 exponent bytes.
        if (recordLength < 8 || recordLength - 7 > CARD_KEY_LARGE)
            return CKR_DEVICE_ERROR;
        const uint64_t modulusLength = recordLength - 7;
        // record[0] is the number, so the modulus lies at 1 to modulusLength, least significant
        // byte first. Reading from the top down puts it into big-endian order.
        for (uint64_t i = 0; i < modulusLength; ++i)
            key->modulus[i] = record[modulusLength - i];
        key->modulusLength = modulusLength;
        key->keySize = modulusLength * 8;
        const uint8_t* exponent = record + 1 + modulusLength;
        uint64_t exponentLength = 4;
        // The high zero bytes are at the end here: 01 00 01 00 gives length 3. One byte is always
        // kept, so a zero exponent has length 1.
        while (exponentLength > 1 && exponent[exponentLength - 1] == 0)
            --exponentLength;
        for (uint64_t i = 0; i < exponentLength; ++i)
            key->publicExponent[i] = exponent[exponentLength - 1 - i];
        key->publicExponentLength = exponentLength;
        key->keyType = CARD_KEY_RSA;
        key->valid = 1;
        return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
}

CK_RV CCardEgate::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (key == nullptr || !EndsInPrivateKeys(keyPath) || keyPath->length <= 2)
        return CKR_FUNCTION_FAILED;
    key->generateOnCard = 1;
    key->keyReference = static_cast<uint32_t>(keyPath->reference);
    return ReadPublicKeyRecord(keyPath, key);
}

CK_RV CCardEgate::MakePrivateKeyRecord(const CardKeyRecord* key, uint8_t number, uint8_t* record,
                                       uint64_t length)
{
    // Half is in bytes: 1024 / 16 = 64. The length check keeps the five parts inside the record.
    const uint64_t half = KeyBits(key) / 16;
    if (half == 0 || length != 3 + 5 * half)
        return CKR_FUNCTION_FAILED;
    record[0] = static_cast<uint8_t>(length >> 8);
    record[1] = static_cast<uint8_t>(length);
    record[2] = static_cast<uint8_t>(number + 1);
    const struct
    {
        const uint8_t* bytes;
        uint64_t length;
    } parts[] = {
        {key->primeP, key->primePLength},           {key->primeQ, key->primeQLength},
        {key->coefficient, key->coefficientLength}, {key->exponentP, key->exponentPLength},
        {key->exponentQ, key->exponentQLength},
    };
    uint8_t* at = record + 3;
    for (const auto& part : parts)
    {
        // An empty part is refused, since PutReversed would write it as zeros and the record would
        // hold no usable key. Parts already written are private, so a failure wipes the record.
        if (part.length == 0 || !PutReversed(part.bytes, part.length, at, half))
        {
            SecureWipe(record, length);
            return CKR_FUNCTION_FAILED;
        }
        at += half;
    }
    return CKR_OK;
}

CK_RV CCardEgate::MakePublicKeyRecord(const CardKeyRecord* key, uint8_t number, uint8_t* record,
                                      uint64_t length)
{
    const uint64_t modulusLength = KeyBits(key) / 8;
    if (modulusLength == 0 || length != 7 + modulusLength || key->modulusLength == 0)
        return CKR_FUNCTION_FAILED;
    record[0] = static_cast<uint8_t>(length >> 8);
    record[1] = static_cast<uint8_t>(length);
    record[2] = static_cast<uint8_t>(number + 1);
    if (!PutReversed(key->modulus, key->modulusLength, record + 3, modulusLength) ||
        !ExponentBytes(key, record + 3 + modulusLength))
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV CCardEgate::GenerateKeyPair(CardKeyRecord* key, const CardAccessList*, PinRecord* pin,
                                  CardPath* keyPath)
{
    if (!EndsInPrivateKeys(keyPath))
    {
        // Nothing was made: the caller must not take the key as there.
        TraceWrite("CardEgate - Bad private key path");
        return CKR_FUNCTION_FAILED;
    }
    uint8_t exponent[4];
    if (!ExponentBytes(key, exponent))
    {
        TraceWrite("CardEgate - Public exponent too big");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    uint64_t sizes[2] = {};
    if (GetKeyFileSizes(KeyBits(key), sizes, 0) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Both key files are selected first to be sure they exist, before the PIN is sent or the long
    // generation starts.
    CK_RV rv = SelectFile(keyPath, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEgate - Private key file not created");
        return rv;
    }
    CardPath publicKeys = PublicKeysBeside(keyPath);
    if ((rv = SelectFile(&publicKeys, nullptr, nullptr)) != CKR_OK)
    {
        TraceWrite("CardEgate - Public key file not created");
        return rv;
    }
    if ((rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to verify pin");
        return rv;
    }
    const uint64_t modulusLength = KeyBits(key) / 8;
    uint16_t sw = 0;
    // The key number shares a byte with 0xC0. The modulus length is cut to one byte: 1024 bits
    // send 128, and 2048 bits, which are 256 bytes, send 0.
    rv = Command(kAdminClass, 0x46, static_cast<uint8_t>(key->keyReference | 0xC0),
                 static_cast<uint8_t>(modulusLength), exponent, sizeof exponent, nullptr, nullptr, &sw,
                 kGenerateTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to generate key pair");
        return rv;
    }
    // GET RESPONSE fetches what the generation left waiting, so no command may come between the
    // two. Any length but the full modulus is an error.
    uint64_t got = modulusLength;
    rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, key->modulus, &got, &sw, kTimeout);
    if (rv != CKR_OK || got != modulusLength)
    {
        TraceWrite("CardEgate - Failed to get modulus");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    ReverseBytes(key->modulus, modulusLength);
    key->modulusLength = modulusLength;
    key->keySize = modulusLength * 8;
    key->keyType = CARD_KEY_RSA;
    // The exponent sent to the card is written back in its shortest big-endian form, so a record
    // that had none now holds 01 00 01.
    std::memset(key->publicExponent, 0, sizeof key->publicExponent);
    uint64_t exponentLength = 4;
    while (exponentLength > 1 && exponent[exponentLength - 1] == 0)
        --exponentLength;
    for (uint64_t i = 0; i < exponentLength; ++i)
        key->publicExponent[i] = exponent[exponentLength - 1 - i];
    key->publicExponentLength = exponentLength;
    key->valid = 1;
    return CKR_OK;
}

CK_RV CCardEgate::CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                            CardPath* keyPath)
{
    if (key == nullptr || keyPath == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint64_t number = 0;
    uint64_t used = 0;
    CK_RV rv = CountKeys(keyPath, &number, &used);
    if (rv != CKR_OK)
        return rv;
    uint64_t sizes[2] = {};
    // The path's size must be the private record length for this key size: 323 for 1024 bits.
    // Numbers start at 0 and are refused above 15, so the sixteenth key is the last.
    if (GetKeyFileSizes(KeyBits(key), sizes, 0) != CKR_OK || keyPath->size != sizes[0] ||
        number > kHighestKeyNumber)
    {
        TraceWrite("CardEgate - Bad key length");
        return CKR_FUNCTION_FAILED;
    }
    if (key->publicExponentLength > 4)
    {
        TraceWrite("CardEgate - Bad public exponent");
        return CKR_DEVICE_ERROR;
    }
    if ((rv = SelectFile(keyPath, nullptr, nullptr)) != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to select current directory");
        return rv;
    }
    key->keyReference = static_cast<uint32_t>(number);
    if (key->generateOnCard != 0)
        return GenerateKeyPair(key, access, pin, keyPath);

    if ((rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to verify pin");
        return rv;
    }
    // Each record with the end mark behind it.
    std::vector<uint8_t> record(sizes[0] + kEndMark, 0);
    // Verifying an admin PIN selects the key file 0x0011, so the private key file is selected
    // again.
    if ((rv = SelectFile(keyPath, nullptr, nullptr)) != CKR_OK)
        TraceWrite("CardEgate - Private key file not created");
    else if ((rv = MakePrivateKeyRecord(key, static_cast<uint8_t>(number), record.data(), sizes[0])) !=
             CKR_OK)
        TraceWrite("CardEgate - Bad private key");
    else
    {
        sensitiveCommand = 1;
        rv = UpdateBinary(keyPath->reference & 0xFFFF, record.data(), record.size());
        sensitiveCommand = 0;
        if (rv != CKR_OK)
            TraceWrite("CardEgate - Failed to write private key content");
    }
    // Wiped on success and failure alike, before the vector is used again for the public record.
    SecureWipe(record.data(), record.size());
    if (rv != CKR_OK)
        return rv;

    // The public record comes last because CountKeys counts public records: if the private write
    // failed, the next try gets the same number.
    CardPath publicKeys = PublicKeysBeside(keyPath);
    // The new record goes to offset used, over the old end mark, and brings its own: after two
    // 1024-bit keys the third starts at 270.
    record.assign(sizes[1] + kEndMark, 0);
    if ((rv = SelectFile(&publicKeys, nullptr, nullptr)) != CKR_OK)
        TraceWrite("CardEgate - Public key file not created");
    else if ((rv = MakePublicKeyRecord(key, static_cast<uint8_t>(number), record.data(), sizes[1])) != CKR_OK)
        TraceWrite("CardEgate - Bad public key");
    else if ((rv = UpdateBinary(used, record.data(), record.size())) != CKR_OK)
        TraceWrite("CardEgate - Failed to write public key content");
    return rv;
}

// ---- RSA ---------------------------------------------------------------------------------

CK_RV CCardEgate::SendRsaBlock(const CardPath* key, const uint8_t* block, uint64_t length, CardSpan* output,
                               uint16_t* sw)
{
    const uint8_t number = static_cast<uint8_t>(key->reference);
    // A block of 256 bytes does not fit the one-byte length of a short command, so a 2048-bit
    // block goes as two parts of 128.
    if (length < 256)
        return Command(classByte, 0x88, 0x00, number, block, length, output->data, &output->length, sw,
                       kRsaTimeout);
    const uint64_t half = length / 2;
    // Class 0x10 tells the card that more data follows, so this part brings no output and the
    // short timeout is enough.
    const CK_RV rv = Command(0x10, 0x88, 0x00, number, block, half, nullptr, nullptr, sw, kTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardEgate - Failed to send compute RSA data");
        return rv;
    }
    // Class 0x00 marks the last part; the card computes now, hence the longer timeout.
    return Command(0x00, 0x88, 0x00, number, block + half, length - half, output->data, &output->length, sw,
                   kRsaTimeout);
}
