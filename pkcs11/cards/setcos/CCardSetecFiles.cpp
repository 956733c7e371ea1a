// The SetCOS file system: file headers of the two families (3.4, 4.0-4.3
// and 5; 4.4 and Xpresso), directories, elementary files rounded to the
// card's 64k - 32 allocation, PIN and administrator-key objects, RSA key
// files with imported images or keys made in the card, and deletion of one
// file, of a tree and of the whole file system (see CCardSetec.h).
//
// PIN, PUK and key bytes go with sensitiveCommand set, from blocks that are
// wiped before they are freed.
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/setcos/CCardSetec.h"
#include "pkcs11/cards/setcos/SetecBuffers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

constexpr uint32_t kCreateTimeout = 1000;
constexpr uint32_t kKeyTimeout = 3000;
// Sixty times the create timeout, because the search for primes in a card is slow and its duration
// varies from key to key.
constexpr uint32_t kGenerateTimeout = 60000;
// Both the least room BeginHeader accepts and the buffer size for headers without a name. The
// longest header built here, a 4.4 directory with a 16-byte name, takes 52 bytes, so a new field
// must keep the total below 64.
constexpr uint64_t kHeaderRoom = 64;
constexpr uint64_t kNameMax = 16;
constexpr uint64_t kSizeMax = 0xFFFF;
// A request, not a size: the caller wants what is left of the parent directory. It has to be
// replaced through the parent's fileSize before a header is built, since BeginHeader refuses
// anything above kSizeMax.
constexpr uint64_t kSizeOfParent = 0xFFFFFFFF;
// Used both as the size of a 4.4 key file and as the room for its import image. A 2048-bit key
// with a 3-byte exponent needs 9 + 2 * (2 + 128) = 269 bytes of it.
constexpr uint64_t kKeyImage44 = 512;
constexpr uint64_t kPukLength = 8;
// The number of directories one outermost DeleteTree call may enter, counted over the whole tree
// and not per level.
constexpr uint64_t kTreeBudget = 256;
constexpr uint8_t kFormatPlain = 1;
constexpr uint8_t kFormatCrt = 2;

using setec::Hidden;
using setec::WipedBuffer;

// The last two path bytes as a big-endian identifier: 3F 00 50 15 gives 0x5015. The path must hold
// at least 2 bytes; callers check that first, as nothing is checked here.
uint16_t LastId(const CardPath* path)
{
    return static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
}

// Big-endian, and bits above the sixteenth are dropped, so a caller has to check the range itself
// where a larger value can occur.
void PutTwo(uint8_t* out, uint64_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

bool AllFF(const uint8_t* bytes, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        if (bytes[i] != 0xFF)
            return false;
    return true;
}

// The eight-byte PUK field of a PIN object at content[at]: the PUK text
// (at most 8 characters) when given, else the first 8 bytes of the PIN
// record's value; only when the field is still all FF and the value holds
// 8 bytes.
void FillPukField(uint8_t* content, uint64_t length, uint64_t at, const PinRecord* pin, const char* puk)
{
    // The length test wants at least one byte after the field: a field at 9 is filled only in
    // content of 18 bytes or more. A PIN value shorter than 8 bytes leaves the field alone even
    // when a PUK text is given.
    if (length <= at + kPukLength || pin == nullptr || pin->length < kPukLength ||
        !AllFF(content + at, kPukLength))
        return;
    // Only the characters present are copied, so a shorter PUK keeps the FF bytes already in the
    // field as its padding: "1234" is followed by four FF.
    if (puk != nullptr)
        std::memcpy(content + at, puk, std::min<uint64_t>(std::strlen(puk), kPukLength));
    else
        std::memcpy(content + at, pin->value, kPukLength);
}

// The 16 key bytes of an administrator-key object at content[at]: value
// bytes 0-7, then 8-15 (or 0-7 again for a shorter value).
void FillAdminKey(uint8_t* content, uint64_t length, uint64_t minimum, uint64_t at, const PinRecord* pin)
{
    // The minimum is what keeps both copies inside the block: the callers pass 18 with position 3
    // (last byte written is 18) and 23 with position 1 (last byte written is 16). Change the two
    // values together.
    if (length <= minimum || pin == nullptr || pin->length < 8)
        return;
    std::memcpy(content + at, pin->value, 8);
    // With a 12-byte value the second half repeats bytes 0-7, and bytes 8-11 are not used.
    std::memcpy(content + at + 8, pin->value + (pin->length >= 16 ? 8 : 0), 8);
}

// The start of a CREATE FILE header, 6F L (L set by EndHeader) and 81 02
// size: the position after it, or 0 (traced) without 64 bytes of room or
// for a name or size the header cannot hold.
uint64_t BeginHeader(uint8_t* out, const uint64_t* length, uint64_t size, uint64_t nameLength)
{
    // Room is checked once here and not again for the fields appended later, so the 64 bytes must
    // cover the longest header. Zero can signal failure because a successful start returns 6.
    if (out == nullptr || length == nullptr || *length < kHeaderRoom)
    {
        TraceWrite("CardSetec - We need 64 bytes for header");
        return 0;
    }
    if (nameLength > kNameMax || size > kSizeMax)
    {
        TraceWrite("CardSetec - Bad name or size for header");
        return 0;
    }
    // Bytes 0 and 1 stay unset until EndHeader knows the total. The size always lands in bytes 4
    // and 5, and CreateFileHeader reads it back from there.
    out[2] = 0x81;
    out[3] = 0x02;
    PutTwo(out + 4, size);
    return 6;
}

void PutFileId(uint8_t* out, uint64_t* n, uint16_t fileId)
{
    out[(*n)++] = 0x83;
    out[(*n)++] = 0x02;
    PutTwo(out + *n, fileId);
    *n += 2;
}

// 6F and L of a header of n bytes.
CK_RV EndHeader(uint8_t* out, uint64_t n, uint64_t* length)
{
    out[0] = 0x6F;
    // L leaves out its own two bytes, 6F and L. One byte is enough because headers stay below 64
    // bytes: a header of 52 bytes gets L = 50.
    out[1] = static_cast<uint8_t>(n - 2);
    *length = n;
    return CKR_OK;
}

// The cast also succeeds for classes derived from CCardSetec44, so one test in the shared key code
// covers them too.
bool IsFamily44(const CCardSetec* card)
{
    return dynamic_cast<const CCardSetec44*>(card) != nullptr;
}

} // namespace

// ---- Common steps ---------------------------------------------------------------------------

CK_RV CCardSetec::Plain(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length,
                        uint32_t timeout, const char* message)
{
    // For commands whose response data nobody needs. The status word is dropped, so a caller that
    // must tell card answers apart has to call Command itself; a null message keeps a failure
    // untraced.
    uint16_t sw = 0;
    const CK_RV rv = Command(classByte, ins, p1, p2, data, length, nullptr, nullptr, &sw, timeout);
    if (rv != CKR_OK && message != nullptr)
        TraceWrite("%s", message);
    return rv;
}

CK_RV CCardSetec::SelectParent(const CardPath* path, uint64_t minimum, uint16_t* fileId)
{
    // Identifiers are two bytes each, hence the even length. A minimum of 2 admits the root
    // itself, as CreateDF needs; a minimum of 4 insists on a parent directory, as files and keys
    // do.
    if (path == nullptr || path->path == nullptr || path->length < minimum || path->length % 2 != 0)
    {
        TraceWrite("CardSetec - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    *fileId = LastId(path);
    // A lone identifier has no parent to select, so fileSize then says nothing about one. CreateDF
    // checks the path length again for that reason before it uses fileSize.
    if (path->length == 2)
        return CKR_OK;
    CardPath parent;
    // For 3F 00 50 15 44 02 this selects 3F00/5015 and the caller gets 0x4402. The create command
    // that follows names only the last identifier, so this directory must still be the current one
    // when it is sent, and fileSize must still be its size when the rest of it is asked for.
    parent.SetPath(path->path, path->length - 2);
    const CK_RV rv = SelectFile(&parent, nullptr, nullptr);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to select current directory");
    return rv;
}

CK_RV CCardSetec::SizeFromParent(uint64_t reserve, uint64_t* size)
{
    // Works on the directory SelectParent has just selected. The comparison is strict, so a size
    // handed out is at least 1: a parent of 0x1000 bytes with a reserve of 0x40 gives 0xFC0, while
    // one of exactly 0x40 fails.
    if (fileSize > reserve)
    {
        *size = fileSize - reserve;
        return CKR_OK;
    }
    TraceWrite("CardSetec - Parent of %u bytes too small for the rest of it",
               static_cast<unsigned>(fileSize));
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

uint8_t CCardSetec::KeyUseAccess(const CardAccessList* access)
{
    if (access == nullptr)
        return CARD_ACCESS_NEVER;
    // The right in entry 2 governs the use of a key; entry 0 stands in only when entry 2 says
    // never. A missing list means never.
    return access->access[2] != CARD_ACCESS_NEVER ? access->access[2] : access->access[0];
}

uint8_t CCardSetec::AccessByte(uint8_t value)
{
    switch (value)
    {
    case CARD_ACCESS_ALWAYS:
        return 0x00;
    case CARD_PIN_USER1:
        return 0x10;
    case CARD_PIN_USER2:
        return 0x20;
    case CARD_ACCESS_ADMIN:
        return 0x40;
    // Never and any value not listed end here, so an unknown right gets the same byte as never and
    // not that of an open file.
    default:
        return 0xF0;
    }
}

uint8_t CCardSetec44::AccessByte(uint8_t value)
{
    switch (value)
    {
    case CARD_PIN_USER1:
        return 0x01;
    case CARD_PIN_USER2:
        return 0x82;
    case CARD_ACCESS_ADMIN:
        return 0x21;
    // Always and never both come out as 00, so this byte cannot tell them apart. AddAccessRule
    // therefore settles these two values before it asks for a byte.
    default:
        return 0x00;
    }
}

// ---- Headers --------------------------------------------------------------------------------

CK_RV CCardSetec::FormatHeader(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access,
                               const uint8_t* name, uint64_t nameLength, uint8_t* out, uint64_t* length)
{
    // Appends the fields one after another with n as the write position: start and size, type,
    // identifier, the 85 field, six access bytes and, for directories, the name. EndHeader closes
    // the header once n is final.
    uint64_t n = BeginHeader(out, length, size, nameLength);
    if (n == 0)
        return CKR_DEVICE_ERROR;
    // Without a list the entries of a default-constructed CardAccessList apply, so the code below
    // can index the array without a null test.
    const CardAccessList none;
    const uint8_t* a = (access != nullptr ? access : &none)->access;
    uint8_t descriptor = 0x00;
    // The six slots are filled for elementary and security files; the switch changes only what
    // differs. Directories take entries 4 and 3 in slots 2 and 3, and key files put the key-use
    // right in slot 0 and close slot 2. Slots hold list values until AccessByte translates them.
    uint8_t rules[6] = {a[0], 0xFF, a[1], a[4], 0x00, 0x00};
    switch (kind)
    {
    case kFileElementary:
        descriptor = 0x01;
        break;
    case kFileDirectory:
        descriptor = 0x38;
        rules[2] = a[4];
        rules[3] = a[3];
        break;
    case kFileSecurity:
        descriptor = 0x09;
        break;
    case kFileKey:
        descriptor = 0x08;
        rules[0] = KeyUseAccess(access);
        rules[2] = 0xFF;
        break;
    default:
        break;
    }
    out[n++] = 0x82;
    out[n++] = 0x01;
    out[n++] = descriptor;
    PutFileId(out, &n, fileId);
    out[n++] = 0x85;
    out[n++] = 0x03;
    out[n++] = kind == kFileDirectory ? 0x03 : 0x01;
    out[n++] = 0x00;
    out[n++] = 0x00;
    out[n++] = 0x86;
    out[n++] = 0x06;
    for (uint8_t rule : rules)
        out[n++] = AccessByte(rule);
    if (kind == kFileDirectory)
    {
        // Written for a directory even without a name, as 84 00; the 4.4 header leaves the field
        // out in that case.
        out[n++] = 0x84;
        out[n++] = static_cast<uint8_t>(nameLength);
        if (nameLength != 0)
            std::memcpy(out + n, name, nameLength);
        n += nameLength;
    }
    return EndHeader(out, n, length);
}

void CCardSetec44::AddAccessRule(uint8_t mode, uint8_t value, uint8_t* out, uint64_t* position)
{
    // A right that is never granted is expressed by the lack of a rule, so nothing is added. This
    // makes the rule list vary in length, which is why FormatHeader fills in its length
    // afterwards.
    if (value == CARD_ACCESS_NEVER)
        return;
    if (value == CARD_ACCESS_ALWAYS)
    {
        out[(*position)++] = 0x01;
        out[(*position)++] = mode;
        return;
    }
    // A rule that needs a PIN or the administrator key takes three bytes against two for always:
    // mode 06 gives 02 06 01 for the first user PIN, 22 06 21 for the administrator and 01 06 for
    // always.
    out[(*position)++] = value == CARD_ACCESS_ADMIN ? 0x22 : 0x02;
    out[(*position)++] = mode;
    out[(*position)++] = value == CARD_ACCESS_ADMIN ? 0x21 : AccessByte(value);
}

CK_RV CCardSetec44::FormatHeader(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access,
                                 const uint8_t* name, uint64_t nameLength, uint8_t* out, uint64_t* length)
{
    uint64_t n = BeginHeader(out, length, size, nameLength);
    if (n == 0)
        return CKR_DEVICE_ERROR;
    const CardAccessList none;
    const uint8_t* a = (access != nullptr ? access : &none)->access;
    out[n++] = 0x82;
    static const uint8_t kSecurity[] = {0x05, 0x0A, 0x41, 0x00, 0x1C, 0x02};
    if (kind == kFileSecurity)
    {
        std::memcpy(out + n, kSecurity, sizeof kSecurity);
        n += sizeof kSecurity;
    }
    else
    {
        // Security files got their longer descriptor above; the other kinds use one byte, and any
        // kind other than directory or key is treated as an elementary file.
        out[n++] = 0x01;
        out[n++] = kind == kFileDirectory ? 0x38 : kind == kFileKey ? 0x11 : 0x01;
    }
    PutFileId(out, &n, fileId);
    if (kind == kFileDirectory && nameLength != 0)
    {
        out[n++] = 0x84;
        out[n++] = static_cast<uint8_t>(nameLength);
        std::memcpy(out + n, name, nameLength);
        n += nameLength;
    }
    out[n++] = 0x86;
    // Keeps the place of the length byte until the rules are written. A directory with entry 4 on
    // the first user PIN and entry 3 on always gets 02 40 01, 01 01 and 01 06, so the byte at this
    // place becomes 7.
    const uint64_t rulesLength = n++;
    const uint64_t rulesStart = n;
    switch (kind)
    {
    case kFileDirectory:
        AddAccessRule(0x40, a[4], out, &n);
        AddAccessRule(0x01, CARD_ACCESS_ALWAYS, out, &n);
        AddAccessRule(0x06, a[3], out, &n);
        break;
    case kFileElementary:
        AddAccessRule(0x40, a[4], out, &n);
        AddAccessRule(0x06, a[1], out, &n);
        AddAccessRule(0x01, a[0], out, &n);
        break;
    case kFileSecurity:
        AddAccessRule(0x40, a[4], out, &n);
        AddAccessRule(0x02, a[1], out, &n);
        break;
    case kFileKey:
    {
        // Key files use a fixed block in which only the byte from KeyUseAccess varies. The list's
        // remaining entries have no effect on a key file of this family.
        const uint8_t rules[] = {0x84, 0x02, 0x46, 0x2A, AccessByte(KeyUseAccess(access)), 0x82, 0x01,
                                 0xCA, 0x82, 0x01, 0xE4};
        std::memcpy(out + n, rules, sizeof rules);
        n += sizeof rules;
        break;
    }
    default:
        break;
    }
    out[rulesLength] = static_cast<uint8_t>(n - rulesStart);
    out[n++] = 0x8A;
    out[n++] = 0x01;
    // Directories and key files start with 07. The other kinds start with 01 and need the separate
    // activate command (44) after their content has been written, as FinishElementaryFile and
    // CreateSecurityFile send it.
    out[n++] = kind == kFileDirectory || kind == kFileKey ? 0x07 : 0x01;
    if (kind == kFileDirectory)
    {
        const uint8_t mf[] = {0xA5, 0x06, 0xC1, 0x01, 0x82, 0xC2, 0x01, 0x81};
        const uint8_t other[] = {0xA5, 0x06, 0xC1, 0x02, 0x01, 0x81, 0xC2, 0x00};
        // The root gets its own block. Both arrays must keep the same length, because sizeof mf
        // also sets the copy length for the other one.
        std::memcpy(out + n, fileId == 0x3F00 ? mf : other, sizeof mf);
        n += sizeof mf;
    }
    return EndHeader(out, n, length);
}

CK_RV CCardSetec::CreateOfKind(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access)
{
    // The header carries only the last identifier, so the file is created in whatever directory is
    // current: call SelectParent first. No name is passed, so 64 bytes are enough.
    uint8_t header[kHeaderRoom];
    uint64_t headerLength = sizeof header;
    const CK_RV rv = FormatHeader(kind, fileId, size, access, nullptr, 0, header, &headerLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to format header");
        return rv;
    }
    return Plain(0xE0, 0x00, 0x00, header, headerLength, kCreateTimeout,
                 "CardSetec - Failed to create file header");
}

CK_RV CCardSetec::CreateFileHeader(CardPath* path, const uint8_t* header, uint64_t length)
{
    uint16_t sw = 0;
    const CK_RV rv =
        Command(classByte, 0xE0, 0x00, 0x00, header, length, nullptr, nullptr, &sw, kCreateTimeout);
    if (rv == CKR_OK)
    {
        // Takes the size from the place where BeginHeader put it, so fileSize describes the new
        // file and no longer the parent: 01 E0 gives 480.
        if (length >= 6)
            fileSize = static_cast<uint64_t>(header[4]) << 8 | header[5];
        return CKR_OK;
    }
    // Creation failed, perhaps because the file exists. If it can be selected it is used again; if
    // not, the error of the create command goes back, not that of the select. The select gets a
    // copy, so the caller's path object is not handed over for changes.
    CardPath file = *path;
    if (SelectFile(&file, nullptr, nullptr) != CKR_OK)
        return rv;
    // The file is there already: emptied and used again.
    const bool xpresso = dynamic_cast<const CCardSetecXpresso*>(this) != nullptr;
    // The result is only traced, so CKR_OK from this method means that the file exists and is
    // current, not that it is empty. Its old size and access rights also remain, since the new
    // header was not taken.
    if (Command(classByte, 0x0E, xpresso ? 0x00 : 0x80, 0x00, nullptr, 0, nullptr, nullptr, &sw,
                kCreateTimeout) != CKR_OK)
        TraceWrite(xpresso ? "CardSetec - Ignored failure to erase file, will try to continue"
                           : "CardSetec - Failed to erase file, ignored, will try to continue");
    return CKR_OK;
}

// ---- Directories and files ------------------------------------------------------------------

CK_RV CCardSetec::CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord*,
                           CardPath* path)
{
    // For a directory, content carries the name that goes into the header and not data to be
    // written. The PIN record is not used.
    uint16_t fileId = 0;
    CK_RV rv = SelectParent(path, 2, &fileId);
    if (rv != CKR_OK)
        return rv;
    // Zero and kSizeOfParent both ask for the parent's size less 0x80, so a parent of 0x2000 gives
    // 0x1F80. They differ when that is not possible: zero stays zero and goes into the header,
    // while kSizeOfParent ends in an error.
    if (size == 0 || size == kSizeOfParent)
    {
        const bool parentKnown = path->length > 2;
        if (parentKnown && fileSize > 0x80)
            size = fileSize - 0x80;
        else if (size == kSizeOfParent)
        {
            // No parent selected: no size to take the rest of.
            if (!parentKnown)
            {
                TraceWrite("CardSetec - No parent to take the size from");
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            // Reached only with a parent of 0x80 bytes or less, so the call reports the shortage
            // and the method ends with its error.
            rv = SizeFromParent(0x80, &size);
            if (rv != CKR_OK)
                return rv;
        }
    }
    uint8_t header[kHeaderRoom + kNameMax];
    uint64_t headerLength = sizeof header;
    const uint8_t* name = content != nullptr ? content->data : nullptr;
    // The length counts only when there is data, so FormatHeader never copies a name from a null
    // pointer. Names above 16 bytes are refused by BeginHeader.
    const uint64_t nameLength = content != nullptr && content->data != nullptr ? content->length : 0;
    rv = FormatHeader(kFileDirectory, fileId, size, access, name, nameLength, header, &headerLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to format header");
        return rv;
    }
    uint16_t sw = 0;
    rv = Command(classByte, 0xE0, 0x00, 0x00, header, headerLength, nullptr, nullptr, &sw, kCreateTimeout);
    // An existing directory counts as success, so a card layout can be created again over a partly
    // finished one. The size, name and rights asked for are not applied to the existing directory.
    if (rv == CARD_RV_OBJECT_EXISTS)
    {
        TraceWrite("CardSetec - Failed to create DF, but we ignore this error");
        return CKR_OK;
    }
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to create file header");
    return rv;
}

CK_RV CCardSetec::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord*,
                           CardPath* path)
{
    // The last argument is the part of the parent kept free when the caller asks for the rest of
    // it; for an explicit size it has no effect.
    return CreateElementary(size, content, access, path, 0x40);
}

CK_RV CCardSetec44::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord*,
                             CardPath* path)
{
    // Differs from the older family only in the reserve, 0x80 in place of 0x40.
    return CreateElementary(size, content, access, path, 0x80);
}

CK_RV CCardSetec::CreateElementary(uint64_t size, const CardSpan* content, const CardAccessList* access,
                                   const CardPath* path, uint64_t reserve)
{
    // Runs in a fixed order: select the parent, settle the size, create, write the content, then
    // lock or activate. The size must be settled while fileSize still belongs to the parent, and
    // the last step must follow the write.
    uint16_t fileId = 0;
    CK_RV rv = SelectParent(path, 4, &fileId);
    if (rv != CKR_OK)
        return rv;
    const uint64_t contentLength = content != nullptr && content->data != nullptr ? content->length : 0;
    // Zero means as large as the content, kSizeOfParent means the rest of the parent, and any
    // other value is taken as given. The check against the content length needs the settled value,
    // so it comes after.
    if (size == 0)
        size = contentLength;
    else if (size == kSizeOfParent && (rv = SizeFromParent(reserve, &size)) != CKR_OK)
        return rv;
    if (contentLength > size)
    {
        TraceWrite("CardSetec - File too small (%d bytes needed)", static_cast<int>(contentLength));
        return CKR_DEVICE_ERROR;
    }
    // The card allocates in 64-byte units of which a file takes 32 less.
    const uint64_t rounded = ((size + 0x5F) & ~static_cast<uint64_t>(0x3F)) - 0x20;
    // A size of 100 becomes 195, cut to 192, less 32: 160. A size of 160 stays 160, 161 becomes
    // 224, and an empty file still takes 32 bytes. The limit applies to the rounded value: 65504
    // passes, 65505 would round to 65568 and is refused.
    if (rounded > kSizeMax)
    {
        TraceWrite("CardSetec - File too large (%u bytes)", static_cast<unsigned>(size));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Allocated before the create command, so a lack of memory ends the call with no new file on
    // the card.
    WipedBuffer image(rounded);
    if (image.data == nullptr)
        return CKR_HOST_MEMORY;
    if (contentLength != 0)
        std::memcpy(image.data, content->data, contentLength);
    rv = CreateOfKind(kFileElementary, fileId, rounded, access);
    if (rv != CKR_OK)
        return rv;
    // Up to here fileSize was the parent's; from now on it describes the file just created, which
    // is also the target of the write below.
    fileSize = rounded;
    // Only the real content is sent, not the bytes that rounding added. When the write fails, the
    // created file stays on the card without its lock or activation.
    if (contentLength != 0 && (rv = UpdateBinary(0, image.data, contentLength)) != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to write file content");
        return rv;
    }
    return FinishElementaryFile(fileId, image.data, rounded, access);
}

CK_RV CCardSetec::FinishElementaryFile(uint16_t fileId, const uint8_t*, uint64_t,
                                       const CardAccessList* access)
{
    // A missing list counts as never for updates, so such a file is locked. Only a file that may
    // always be updated goes without the lock command.
    const uint8_t update = access != nullptr ? access->access[1] : CARD_ACCESS_NEVER;
    if (update == CARD_ACCESS_ALWAYS)
        return CKR_OK;
    uint8_t id[2];
    PutTwo(id, fileId);
    // Has to be the last step, as it puts the update right in force after the content is in. A
    // failure makes the whole creation fail although the file and its content are already on the
    // card.
    return Plain(0x76, 0x03, AccessByte(update), id, sizeof id, 500, "CardSetec - Failed to lock file");
}

CK_RV CCardSetec44::FinishElementaryFile(uint16_t, const uint8_t*, uint64_t, const CardAccessList*)
{
    // The command names no file, so the one just created and written must still be the current
    // one.
    return Plain(0x44, 0x00, 0x00, nullptr, 0, kCreateTimeout, "CardSetec - Failed to activate file");
}

// ---- PIN and administrator-key objects ------------------------------------------------------

CK_RV CCardSetec::CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                                     PinRecord* pin, CardPath* path, const char* puk)
{
    // The last identifier decides how the content is completed: 0000 and 0040 get a PUK field,
    // 0080 gets the administrator key bytes, and any other identifier is written as supplied.
    uint16_t fileId = 0;
    CK_RV rv = SelectParent(path, 4, &fileId);
    if (rv != CKR_OK)
        return rv;
    const uint64_t length = content != nullptr && content->data != nullptr ? content->length : 0;
    if (size == 0)
        size = length;
    // The secrets are filled into a copy, so the caller's content block, often a shared template,
    // is not changed and holds no PUK or key bytes afterwards.
    WipedBuffer data(length);
    if (data.data == nullptr)
        return CKR_HOST_MEMORY;
    if (length != 0)
        std::memcpy(data.data, content->data, length);
    if (fileId == 0x0000 || fileId == 0x0040)
    {
        // The PUK field, bytes 13-20.
        if (length > 20)
            FillPukField(data.data, length, 13, pin, puk);
    }
    else if (fileId == 0x0080)
        FillAdminKey(data.data, length, 18, 3, pin);
    rv = CreateOfKind(kFileSecurity, fileId, size, access);
    // Without content there is nothing to write, and the method ends here with the result of the
    // create command.
    if (rv != CKR_OK || length == 0)
        return rv;
    fileSize = size;
    {
        // The inner block limits the guard to the write that carries secret bytes; the lock
        // command further down is sent outside it.
        Hidden hidden(&sensitiveCommand);
        rv = UpdateBinary(0, data.data, length);
    }
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to write file content");
        return rv;
    }
    // Same rule as in FinishElementaryFile, but the lock for a security file is sent with 02 in
    // place of 03.
    const uint8_t update = access != nullptr ? access->access[1] : CARD_ACCESS_NEVER;
    if (update == CARD_ACCESS_ALWAYS)
        return CKR_OK;
    uint8_t id[2];
    PutTwo(id, fileId);
    return Plain(0x76, 0x02, AccessByte(update), id, sizeof id, 500, "CardSetec - Failed to lock file");
}

CK_RV CCardSetec44::CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access,
                                       PinRecord* pin, CardPath* path, const char* puk)
{
    // In this family a PIN object gets no file: its data is put straight into the selected
    // directory. Only the administrator key, 0080, has a file, which is created first, then filled
    // and finally activated.
    uint16_t fileId = 0;
    CK_RV rv = SelectParent(path, 4, &fileId);
    if (rv != CKR_OK)
        return rv;
    const uint64_t length = content != nullptr && content->data != nullptr ? content->length : 0;
    const bool pinObject = fileId == 0x0001 || fileId == 0x0002;
    const bool adminKey = fileId == 0x0080;
    // Sent as the last parameter of the put-data command to tell the card which kind of object the
    // bytes describe.
    const uint8_t objectKind = pinObject ? 1 : adminKey ? 2 : 0;
    WipedBuffer data(length);
    if (data.data == nullptr)
        return CKR_HOST_MEMORY;
    if (length != 0)
        std::memcpy(data.data, content->data, length);
    if (pinObject && length > 16)
        FillPukField(data.data, length, 9, pin, puk);
    else if (adminKey)
        FillAdminKey(data.data, length, 23, 1, pin);
    if (adminKey)
    {
        // The size argument matters only here; for objects without a file it is ignored. Zero
        // again means the length of the content.
        rv = CreateOfKind(kFileSecurity, fileId, size != 0 ? size : length, access);
        if (rv != CKR_OK)
            return rv;
    }
    if (length != 0)
    {
        Hidden hidden(&sensitiveCommand);
        rv = Plain(0xDA, 0x01, objectKind, data.data, length, kCreateTimeout,
                   "CardSetec - Failed to put data");
        if (rv != CKR_OK)
            return rv;
    }
    // Comes after the data, since the file was created with 01 in its header and waits for this
    // command. PIN objects have no file to activate.
    if (adminKey)
        return Plain(0x44, 0x00, 0x00, nullptr, 0, kCreateTimeout, "CardSetec - Failed to activate file");
    return CKR_OK;
}

// ---- Key images -----------------------------------------------------------------------------

uint8_t* CCardSetec::FormatKeyComponent(const uint8_t* value, uint64_t length, uint8_t* out, uint64_t room,
                                        uint8_t* shift)
{
    // One output component is 80, a length byte and length + 1 bytes, so a 64-byte prime needs
    // room for 67. The length byte also limits a value to 254 bytes. Empty or missing values are
    // refused, not skipped.
    if (value == nullptr || length == 0 || length + 1 > 0xFF || room < length + 3)
    {
        TraceWrite("CardSetec - Buffer too small");
        return nullptr;
    }
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(length + 1);
    uint64_t written = room - 2;
    if (AlignBits(1, value, length, out + 2, &written, shift) != CKR_OK)
        return nullptr;
    // The first byte of the aligned value is reported through the same pointer, replacing whatever
    // AlignBits left there.
    if (shift != nullptr)
        *shift = out[2];
    // The position behind the component lets calls be chained: each result is the next call's
    // output pointer, and null ends the chain.
    return out + 2 + written;
}

CK_RV CCardSetec::FormatKey(const CardKeyRecord* key, uint8_t* out, uint64_t* length)
{
    if (key == nullptr || out == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (key->keySize < 512)
    {
        TraceWrite("CardSetec - Minimum key size is 512 bits (%d)", static_cast<int>(key->keySize));
        TraceWrite("CardSetec - Failed to format key");
        return CKR_DEVICE_ERROR;
    }
    // Any format other than plain is built as a CRT image here.
    const bool plain = key->keyFormat == kFormatPlain;
    const bool version3 = typeCode == CARD_TYPE_SETEC;
    if (plain && !version3)
    {
        // The plain image of these versions holds a component between the
        // private and the public exponent that no key record carries.
        TraceWrite("CardSetec - Plain key format needs a component this system does not supply");
        TraceWrite("CardSetec - Failed to format key");
        return CKR_DEVICE_ERROR;
    }
    const uint64_t room = *length;
    // The fixed start takes 5 bytes for version 3 and 8 for the later ones, which also carry the
    // key size. Bytes 0 and 1 hold the length of the rest and are filled last.
    uint64_t at = version3 ? 5 : 8;
    if (room < at)
    {
        TraceWrite("CardSetec - Buffer too small");
        TraceWrite("CardSetec - Failed to format key");
        return CKR_DEVICE_ERROR;
    }
    // The last byte of this start is the number of components that follow: 2 or 5 for version 3,
    // and 6 for the later CRT image. Adding or removing a part below means changing that number as
    // well.
    out[2] = version3 ? 0x02 : 0x05;
    out[3] = static_cast<uint8_t>((version3 ? 0x80 : 0x90) | (plain ? 0 : 1));
    if (version3)
        out[4] = plain ? 0x02 : 0x05;
    else
    {
        PutTwo(out + 4, key->keySize);
        out[6] = 0x00;
        out[7] = plain ? 0x04 : 0x06;
    }
    struct Part
    {
        const uint8_t* value;
        uint64_t length;
        bool unshifted;
    };
    Part parts[6];
    uint64_t count = 0;
    if (plain)
    {
        parts[count++] = {key->modulus, key->modulusLength, false};
        parts[count++] = {key->privateExponent, key->privateExponentLength, false};
    }
    else
    {
        // Components carry no name of their own, each one starting with 80, so the card can tell
        // them apart only by order. Q comes before P, both for the primes and for their exponents.
        parts[count++] = {key->primeQ, key->primeQLength, false};
        parts[count++] = {key->primeP, key->primePLength, true};
        parts[count++] = {key->coefficient, key->coefficientLength, true};
        parts[count++] = {key->exponentQ, key->exponentQLength, false};
        parts[count++] = {key->exponentP, key->exponentPLength, false};
        if (!version3)
            parts[count++] = {key->publicExponent, key->publicExponentLength, false};
    }
    uint8_t* end = out + at;
    for (uint64_t i = 0; i < count && end != nullptr; ++i)
    {
        uint8_t zero = 0;
        // The room shrinks by what is already written, counted from the start of the image. A null
        // result stops the loop through its condition, and one check after it handles a failure of
        // any part.
        end =
            FormatKeyComponent(parts[i].value, parts[i].length, end, room - static_cast<uint64_t>(end - out),
                               parts[i].unshifted ? &zero : nullptr);
    }
    if (end == nullptr)
    {
        TraceWrite("CardSetec - Failed to format key");
        return CKR_DEVICE_ERROR;
    }
    at = static_cast<uint64_t>(end - out);
    // The length leaves out its own two bytes: an image of 349 bytes starts with 347, 01 5B.
    // WriteKey relies on this field being the first two bytes.
    PutTwo(out, at - 2);
    *length = at;
    return CKR_OK;
}

CK_RV CCardSetec44::FormatKey(const CardKeyRecord* key, uint8_t* out, uint64_t* length)
{
    if (key == nullptr || out == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (key->keyFormat == kFormatPlain)
    {
        TraceWrite("CardSetec - Only RSA CRT supported");
        TraceWrite("CardSetec - Failed to format key");
        return CKR_DEVICE_ERROR;
    }
    if (key->keySize < 512)
    {
        TraceWrite("CardSetec - Minimum key size is 512 bits (%d)", static_cast<int>(key->keySize));
        TraceWrite("CardSetec - Failed to format key");
        return CKR_DEVICE_ERROR;
    }
    // On entry *length is the room in out, on success the bytes used. The image holds a 6-byte
    // start, the public exponent and the two primes; the other CRT values of the record are not
    // sent.
    const uint64_t room = *length;
    const uint64_t exponent = key->publicExponentLength;
    uint64_t at = 6 + exponent;
    // Both tests are needed before the copy: the first protects the output, the second keeps the
    // copy inside the record's exponent array.
    if (room < at || exponent > sizeof key->publicExponent)
    {
        TraceWrite("CardSetec - Buffer too small");
        TraceWrite("CardSetec - Failed to format key");
        return CKR_DEVICE_ERROR;
    }
    out[0] = 0x9A;
    out[1] = 0x00;
    PutTwo(out + 2, key->keySize);
    // Counts whole bytes, so 01 00 01 is announced as 24 bits here, while GenerateKey sends the
    // exact number of bits, 17.
    PutTwo(out + 4, exponent * 8);
    std::memcpy(out + 6, key->publicExponent, exponent);
    // With primes of equal length the smaller one goes first. A longer P goes first without a
    // comparison, which also keeps memcmp within Q's bytes, as it reads as many bytes as P has.
    const bool pFirst =
        key->primePLength > key->primeQLength || std::memcmp(key->primeP, key->primeQ, key->primePLength) < 0;
    const uint8_t* first = pFirst ? key->primeP : key->primeQ;
    const uint64_t firstLength = pFirst ? key->primePLength : key->primeQLength;
    const uint8_t* second = pFirst ? key->primeQ : key->primeP;
    const uint64_t secondLength = pFirst ? key->primeQLength : key->primePLength;
    // The texts follow the position in the image: "prime p" means the first prime written, which
    // can be the record's Q.
    const char* failures[] = {"CardSetec - Failed to format prime p", "CardSetec - Failed to format prime q"};
    const uint8_t* primes[] = {first, second};
    const uint64_t lengths[] = {firstLength, secondLength};
    for (int i = 0; i < 2; ++i)
    {
        // Each prime is preceded by two bytes with its length in bits. For a 1024-bit key with a
        // 3-byte exponent the image grows from 9 to 75 and then to 141 bytes.
        if (lengths[i] == 0 || room < at + 2 + lengths[i])
        {
            TraceWrite("%s", failures[i]);
            TraceWrite("CardSetec - Failed to format key");
            return CKR_DEVICE_ERROR;
        }
        PutTwo(out + at, lengths[i] * 8);
        std::memcpy(out + at + 2, primes[i], lengths[i]);
        at += 2 + lengths[i];
    }
    *length = at;
    return CKR_OK;
}

// ---- Keys -----------------------------------------------------------------------------------

CK_RV CCardSetec::GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t)
{
    if (sizes == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The same formula as in CreateKey for a CRT import, with a public exponent of 3 bytes: 1024
    // bits give 64 * 5 + 3 + 26 = 349. Keep the two in step, or the size announced will differ
    // from the file created.
    sizes[0] = IsFamily44(this) ? kKeyImage44 : (modulusBits >> 4) * 5 + 3 + 26;
    return CKR_OK;
}

CK_RV CCardSetec::CheckGeneration(const CardKeyRecord* key)
{
    // Refuses every key; the exponent length only chooses the message. CreateKey asks before it
    // sends anything, so for a class that keeps this version key generation ends without a change
    // to the card.
    if (key->publicExponentLength > 4)
        TraceWrite("CardSetec - Public exponent too big");
    else
        TraceWrite("CardSetec - Bad modulus length, only 512/768/1024 supported");
    return CKR_DEVICE_ERROR;
}

CK_RV CCardSetec44::CheckGeneration(const CardKeyRecord* key)
{
    // The limit of 4 bytes also keeps the 16-byte command block in GenerateKey from overflowing. A
    // length of 0 passes, because GenerateKey then puts in its default exponent.
    if (key->publicExponentLength > 4)
    {
        TraceWrite("CardSetec - Public exponent too big");
        return CKR_DEVICE_ERROR;
    }
    const uint64_t bits = key->keySize;
    if (bits != 512 && bits != 768 && bits != 1024 && bits != 2048)
    {
        TraceWrite("CardSetec - Bad modulus length, only 512/768/1024/2048 supported");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CCardSetec::GenerateKey(CardPath*, CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    return CheckGeneration(key);
}

CK_RV CCardSetec44::GenerateKey(CardPath* path, CardKeyRecord* key)
{
    if (path == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Checked again although CreateKey has done so, because the copy into the fixed block below
    // depends on the exponent limit.
    CK_RV rv = CheckGeneration(key);
    if (rv != CKR_OK)
        return rv;
    // A record without an exponent asks for the usual 65537.
    static const uint8_t kF4[] = {0x01, 0x00, 0x01};
    const uint8_t* exponent = key->publicExponentLength != 0 ? key->publicExponent : kF4;
    const uint64_t exponentLength = key->publicExponentLength != 0 ? key->publicExponentLength : sizeof kF4;
    uint64_t exponentBits = exponentLength * 8;
    // Takes off the leading zero bits of the first byte: 01 00 01 starts at 24 and loses 7, giving
    // 17. Only the first byte is looked at, so the exponent must come without leading zero bytes.
    for (uint8_t top = exponent[0]; exponentBits != 0 && (top & 0x80) == 0;
         top = static_cast<uint8_t>(top << 1))
        --exponentBits;
    // The block uses the layout of an import image but starts with 92 in place of 9A and has no
    // primes. For 2048 bits and the default exponent it is 92 00 08 00 00 11 01 00 01.
    uint8_t data[16] = {0x92, 0x00};
    PutTwo(data + 2, key->keySize);
    PutTwo(data + 4, exponentBits);
    std::memcpy(data + 6, exponent, exponentLength);
    rv = Plain(0x46, 0x00, 0x00, data, 6 + exponentLength, kGenerateTimeout,
               "CardSetec - Failed to generate key");
    if (rv != CKR_OK)
        return rv;
    // The card keeps the private part, so the caller's record is completed by reading the public
    // key back. If that read fails the call fails too, although the key pair already exists on the
    // card.
    CardPath file = *path;
    rv = ReadPublicKey(&file, key);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to read modulus");
    return rv;
}

CK_RV CCardSetec::WriteKey(CardPath*, const uint8_t* image, uint64_t length)
{
    // The path is not used: both writes go to the current file, so the key file must still be
    // selected from MakeKeyFile. The first two bytes must be the length field FormatKey wrote.
    if (image == nullptr || length < 2)
        return CKR_ARGUMENTS_BAD;
    Hidden hidden(&sensitiveCommand);
    // The length goes last: the card takes the key once the image is whole.
    CK_RV rv = UpdateBinary(2, image + 2, length - 2);
    // Skipped when the first write failed, so the length is not written for an incomplete image.
    if (rv == CKR_OK)
        rv = UpdateBinary(0, image, 2);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to write key");
    return rv;
}

CK_RV CCardSetec44::WriteKey(CardPath*, const uint8_t* image, uint64_t length)
{
    if (image == nullptr || length == 0)
        return CKR_ARGUMENTS_BAD;
    Hidden hidden(&sensitiveCommand);
    // Same command as key generation; the first byte of the data, 9A against 92, tells the card to
    // take the primes from the image. The whole image goes in one call to Command.
    return Plain(0x46, 0x00, 0x00, image, length, kKeyTimeout, "CardSetec - Failed to create key");
}

CK_RV CCardSetec::KeyParent(CardPath* keyPath, PinRecord* pin, uint16_t* fileId)
{
    CK_RV rv = SelectParent(keyPath, 4, fileId);
    if (rv != CKR_OK)
        return rv;
    // The PIN is verified with the key's directory selected, and the file is created there next. A
    // null PIN skips the check and leaves it to the card whether the create command is allowed.
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        TraceWrite("CardSetec - Failed to verify pin");
    return rv;
}

CK_RV CCardSetec::MakeKeyFile(CardPath* keyPath, uint16_t fileId, uint64_t size, const CardAccessList* access)
{
    uint8_t header[kHeaderRoom];
    uint64_t headerLength = sizeof header;
    CK_RV rv = FormatHeader(kFileKey, fileId, size, access, nullptr, 0, header, &headerLength);
    // Goes through CreateFileHeader and not CreateOfKind, so that an existing key file is emptied
    // and used again instead of ending in an error.
    if (rv == CKR_OK)
        rv = CreateFileHeader(keyPath, header, headerLength);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to create file header");
    return rv;
}

CK_RV CCardSetec::CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                            CardPath* keyPath)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The steps run from harmless to lasting: refuse what cannot work, select and verify, build
    // the image, and only then create the file and fill it. Keep new checks ahead of MakeKeyFile.
    const bool generate = key->generateOnCard != 0;
    const bool plain = key->keyFormat == kFormatPlain;
    // What the card cannot take is refused before any command.
    if (generate && typeCode == CARD_TYPE_SETEC)
    {
        TraceWrite("CardSetec - Onboard key generation not supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (!generate && plain && typeCode != CARD_TYPE_SETEC && !IsFamily44(this))
    {
        TraceWrite("CardSetec - Plain key import needs a component no caller supplies on this version");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV rv = generate ? CheckGeneration(key) : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    uint16_t fileId = 0;
    rv = KeyParent(keyPath, pin, &fileId);
    if (rv != CKR_OK)
        return rv;
    const uint64_t bits = key->keySize;
    const uint64_t exponent = key->publicExponentLength;
    // For the later CRT image the 26 is 8 bytes of start plus 3 for each of six components, and
    // the five CRT values take half the modulus length each: 1024 bits with a 3-byte exponent give
    // 349. The same number serves as file size and as room for the image.
    const uint64_t size = plain              ? (bits >> 3) * 3 + exponent + 20
                          : IsFamily44(this) ? kKeyImage44
                                             : (bits >> 4) * 5 + exponent + 26;
    WipedBuffer image(size);
    if (image.data == nullptr)
        return CKR_HOST_MEMORY;
    uint64_t imageLength = size;
    // Formatting comes before the file is made, so a key record that cannot be turned into an
    // image leaves no file behind. imageLength goes in as the room and comes back as the bytes
    // used.
    if (!generate && (rv = FormatKey(key, image.data, &imageLength)) != CKR_OK)
    {
        TraceWrite("CardSetec - Format key failed");
        return rv;
    }
    rv = MakeKeyFile(keyPath, fileId, size, access);
    if (rv != CKR_OK)
        return rv;
    if (generate)
    {
        // The file just made is the target of the generation; the image block stays unused on this
        // path.
        rv = GenerateKey(keyPath, key);
        if (rv != CKR_OK)
            TraceWrite("CardSetec - Failed to generate key");
        return rv;
    }
    rv = WriteKey(keyPath, image.data, imageLength);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to write key");
    return rv;
}

CK_RV CCardSetecXpresso::CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                                   CardPath* keyPath)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A format of 0, meaning not set, is accepted like CRT. The check comes before any command.
    if (key->keyFormat != 0 && key->keyFormat != kFormatCrt)
    {
        TraceWrite("CardSetec - Bad key algorithm");
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = key->generateOnCard != 0 ? CheckGeneration(key) : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    uint16_t fileId = 0;
    rv = KeyParent(keyPath, pin, &fileId);
    if (rv != CKR_OK)
        return rv;
    // The header states a size of 0, as no image of known length is written: the key arrives
    // component by component or is made in the card.
    rv = MakeKeyFile(keyPath, fileId, 0, access);
    if (rv != CKR_OK)
        return rv;
    if (key->generateOnCard != 0)
    {
        rv = GenerateKey(keyPath, key);
        if (rv != CKR_OK)
            TraceWrite("CardSetec - Failed to generate key");
        return rv;
    }
    rv = WriteKeyComponents(keyPath, key);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to write key");
    return rv;
}

CK_RV CCardSetecXpresso::WriteKeyComponents(CardPath*, const CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    struct Component
    {
        uint8_t number;
        const uint8_t* value;
        uint64_t length;
    };
    // The number goes to the card as the last parameter and identifies the component, so unlike in
    // FormatKey the order does not carry the meaning. P comes before Q here.
    const Component components[] = {
        {1, key->primeP, key->primePLength},
        {2, key->primeQ, key->primeQLength},
        {3, key->coefficient, key->coefficientLength},
        {4, key->exponentP, key->exponentPLength},
        {5, key->exponentQ, key->exponentQLength},
        {8, key->modulus, key->modulusLength},
        {9, key->publicExponent, key->publicExponentLength},
    };
    // The fallback also keeps the piece size above zero; with a zero chunk the loop below would
    // not move forward.
    const uint64_t chunk = writeChunk != 0 ? writeChunk : 192;
    Hidden hidden(&sensitiveCommand);
    for (const Component& c : components)
    {
        // An absent component is left out without an error, so a record lacking one of them is not
        // noticed here.
        if (c.length == 0)
            continue;
        // A separate block for each component, released at the end of its round. The four extra
        // bytes are 01 A2 and the length of the value.
        WipedBuffer block(c.length + 4);
        if (block.data == nullptr)
        {
            TraceWrite("CardSetec - Out of memory");
            return CKR_HOST_MEMORY;
        }
        block.data[0] = 0x01;
        block.data[1] = 0xA2;
        PutTwo(block.data + 2, c.length);
        std::memcpy(block.data + 4, c.value, c.length);
        for (uint64_t at = 0; at < block.size;)
        {
            const uint64_t piece = std::min<uint64_t>(chunk, block.size - at);
            const bool last = at + piece == block.size;
            uint16_t sw = 0;
            // Class byte 90 says that more pieces follow and 80 marks the last. A 256-byte modulus
            // makes a 260-byte block, sent as 192 bytes with 90 and 68 bytes with 80 when the
            // chunk is 192.
            const CK_RV rv = Command(last ? 0x80 : 0x90, 0xD8, 0x00, c.number, block.data + at, piece,
                                     nullptr, nullptr, &sw, 500);
            if (rv != CKR_OK)
            {
                TraceWrite("CardSetec - Failed to write key component");
                return rv;
            }
            at += piece;
        }
    }
    return CKR_OK;
}

// ---- Deletion -------------------------------------------------------------------------------

CK_RV CCardSetec::EraseFile(CardPath* path)
{
    // Nothing to delete counts as success: a null path, the root alone, or a path ending in 3F00
    // or 2F01, which are always kept. DeleteTree relies on this when it passes on whatever the
    // card lists.
    if (path == nullptr || path->path == nullptr || path->length <= 2)
        return CKR_OK;
    const uint16_t fileId = LastId(path);
    if (fileId == 0x3F00 || fileId == 0x2F01)
        return CKR_OK;
    CardPath parent;
    parent.SetPath(path->path, path->length - 2);
    CK_RV rv = SelectFile(&parent, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSetec - Directory not available");
        return rv;
    }
    uint8_t id[2];
    PutTwo(id, fileId);
    uint16_t sw = 0;
    // The command names the file by its identifier within the current directory, hence the select
    // of the parent just before.
    rv = Command(classByte, 0xE4, 0x00, 0x00, id, sizeof id, nullptr, nullptr, &sw, 500);
    if (rv == CKR_OK)
        return CKR_OK;
    // The delete was refused. A file that cannot be selected is taken as already gone and reported
    // as success; one that can be selected is emptied instead.
    CardPath file = *path;
    if (SelectFile(&file, nullptr, nullptr) != CKR_OK)
    {
        TraceWrite("CardSetec - File not available");
        return CKR_OK;
    }
    if (Command(classByte, 0x0E, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw, 500) == CKR_OK)
    {
        TraceWrite("CardSetec - File erased");
        // The caller's path is changed only here, to describe the emptied file that remains.
        path->reference = 0;
        path->size = fileSize;
    }
    // Still the error of the delete command, even when emptying worked, because the file itself is
    // still there.
    return rv;
}

CK_RV CCardSetec::DeleteTree(CardPath* directory)
{
    // Removes what is inside the directory, not the directory itself; the caller erases that
    // afterwards. The length test leaves room for one more identifier in the child path built
    // below.
    if (directory == nullptr || directory->path == nullptr || directory->length + 2 > CARD_PATH_INLINE)
        return CKR_ARGUMENTS_BAD;
    // Only the outermost call refills the budget; nested calls share what is left. This bounds the
    // work even if the card's listings never come to an end. Once it is used up, further
    // directories are skipped with CKR_OK.
    if (treeDepth == 0)
        treeBudget = kTreeBudget;
    if (treeBudget == 0)
    {
        TraceWrite("CardSetec - Too many directories to delete");
        return CKR_OK;
    }
    --treeBudget;
    // Lowers the depth on every way out, including the early returns. If one were missed, the next
    // deletion would not count as outermost and would start with the old budget. Copying is ruled
    // out, since a copy would lower it twice.
    struct Depth
    {
        explicit Depth(uint64_t* d) : depth(d) { ++*depth; }
        ~Depth() { --*depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
        uint64_t* depth;
    } depth(&treeDepth);
    CK_RV result = CKR_OK;
    // The first pass handles subdirectories, each emptied by a nested call and then erased; the
    // second handles the files. The directory is selected anew for each pass, because the work on
    // the children moves the selection.
    for (const uint8_t pass : {uint8_t{0x01}, uint8_t{0x00}})
    {
        CardPath selected = *directory;
        result = SelectFile(&selected, nullptr, nullptr);
        if (result != CKR_OK)
        {
            TraceWrite("CardSetec - Failed to select");
            return result;
        }
        uint8_t ids[256];
        uint64_t got = 0;
        const CK_RV listed = ListOf(pass, ids, &got);
        if (listed != CKR_OK)
        {
            // Transport failures end the deletion; a word the card gives for
            // an empty directory ends the pass.
            if (lastStatusWord == 0)
            {
                TraceWrite("CardSetec - Failed to list");
                return listed;
            }
            TraceWrite("CardSetec - Bad response from list");
            // The result stays CKR_OK from the select, so a directory without entries of one kind
            // does not count as a failure.
            continue;
        }
        // Drops an odd last byte, so that only whole identifiers are used: 7 bytes count as 6, and
        // the loop then reads the pairs at 4, 2 and 0.
        got &= ~static_cast<uint64_t>(1);
        for (uint64_t at = got; at >= 2; at -= 2)
        {
            CardPath child = *directory;
            uint8_t bytes[CARD_PATH_INLINE];
            // The child path is the directory's own path plus the listed identifier: 3F 00 with an
            // entry 50 15 gives 3F 00 50 15.
            std::memcpy(bytes, directory->path, directory->length);
            std::memcpy(bytes + directory->length, ids + at - 2, 2);
            child.SetPath(bytes, directory->length + 2);
            // Neither result is looked at, so one entry that cannot be removed does not stop the
            // others. The return value therefore covers only the select and the listing of this
            // directory.
            if (pass == 0x01)
                DeleteTree(&child);
            EraseFile(&child);
        }
    }
    return result;
}

CK_RV CCardSetec44::DeleteTree(CardPath* directory)
{
    if (directory == nullptr || directory->path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The length is tested first, because LastId needs two bytes. Any directory other than the
    // root is emptied entry by entry through the base class.
    if (directory->length != 2 || LastId(directory) != 0x3F00)
        return CCardSetec::DeleteTree(directory);
    // The root goes as a whole: select, then one delete command without an identifier, which acts
    // on the current selection. Both run without a message, since one trace below covers either
    // failure.
    CK_RV rv = Plain(0xA4, 0x08, 0x00, nullptr, 0, 500, nullptr);
    if (rv == CKR_OK)
        rv = Plain(0xE4, 0x00, 0x00, nullptr, 0, kCreateTimeout, nullptr);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to delete MF");
    return rv;
}

CK_RV CCardSetec::DeleteFile(CardPath* path, PinRecord* pin)
{
    CK_RV rv = CKR_OK;
    // The PIN comes first, and a refusal ends the call before any file is touched.
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardSetec - Failed to verify pin");
        return rv;
    }
    // EraseFile may change the reference and size of the path it gets; the copy keeps this from
    // the caller.
    CardPath file = path != nullptr ? *path : CardPath();
    rv = EraseFile(&file);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to delete file");
    return rv;
}

CK_RV CCardSetec::DeleteAllFiles(PinRecord* soPin)
{
    // Without a PIN record, or with one of type CARD_PIN_NONE, the deletion starts unverified and
    // the card's own access rules decide what goes.
    if (soPin != nullptr && soPin->pinType != CARD_PIN_NONE)
    {
        // A refused PIN deletes nothing: the card's files stay as they are.
        const CK_RV verified = VerifyPinWithStatus(soPin);
        if (verified != CKR_OK)
        {
            TraceWrite("CardSetec - Failed to verify pin, nothing deleted");
            return verified;
        }
    }
    const uint8_t root[] = {0x3F, 0x00};
    CardPath mf;
    mf.SetPath(root, sizeof root);
    // On the older family this empties the root entry by entry and leaves the root in place; on
    // 4.4 the root itself is deleted.
    const CK_RV rv = DeleteTree(&mf);
    if (rv != CKR_OK)
        TraceWrite("CardSetec - Failed to delete all files");
    return rv;
}
