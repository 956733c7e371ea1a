// CardOS personalisation: the master file with the start key, directories,
// files and security objects with their access conditions, the erase of
// the whole card, and RSA key pairs generated on the card.
#include "pkcs11/cards/cardos/CCardSiemens.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardStatusWords.h"

#include <algorithm>
#include <cstring>

namespace
{

// Builds the file control parameters and commands that lay out a CardOS card, from an empty card
// to key pairs, and can erase it again. Creation follows one pattern: take the id from the end of
// the path, shorten the path to its parent and select that, encode the access conditions into a
// header, then send it. A path ending in 3F00 branches off into master file creation, which first
// moves the card to the caller's start key. Order matters across calls, because a security object
// names the unblocking object in its access bytes once that object has been created through this
// instance.
constexpr uint64_t kCreateTimeout = 1000;
// The offset of the second access byte in the 4.x EF parameters.
constexpr uint64_t kEfUpdateAccessAt = 19;
// The longest public exponent GENERATE KEY PAIR takes.
constexpr uint64_t kMaxExponentLength = 8;

// Restores the length of a path record on every way out of a block.
class PathLengthScope
{
public:
    // Reads the length at once, so the path must not be null; callers test it first. It belongs
    // before SelectParent, which takes two bytes off the length, and the destructor then puts them
    // back even on an early return.
    explicit PathLengthScope(CardPath* path) : m_path(path), m_length(path->length) {}
    ~PathLengthScope() { m_path->length = m_length; }
    PathLengthScope(const PathLengthScope&) = delete;
    PathLengthScope& operator=(const PathLengthScope&) = delete;

private:
    CardPath* m_path;
    uint64_t m_length;
};

bool IsCardOs5(uint64_t blockSize)
{
    // The cipher block size stands in for the card generation: 16 bytes is taken as 5.x, any other
    // value as 4.x. The creating methods ask this before they touch the path or the card.
    return blockSize == 16;
}

CK_RV RefuseOnCardOs5()
{
    // The access conditions of a 5.x object are coded in security
    // attributes whose coding this driver does not know: it creates nothing
    // rather than objects open to everybody.
    TraceWrite("CardSiemens - Creating files and security objects is not supported on CardOS 5");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace

// ---- Access conditions and file control parameters --------------------------------

uint8_t CCardSiemens::MapAccessCondition(uint8_t generic)
{
    // The PIN constants are already the card's own references and pass through unchanged, while
    // the others are translated. An unknown value becomes 0xFF, the same byte as
    // CARD_ACCESS_NEVER, so an unmapped condition closes the operation instead of opening it.
    switch (generic)
    {
    case CARD_ACCESS_NEVER:
        return 0xFF;
    case CARD_ACCESS_ALWAYS:
        return 0x00;
    case CARD_PIN_USER1:
    case CARD_PIN_USER2:
    case CARD_PIN_UNBLOCK:
        return generic;
    case CARD_ACCESS_ADMIN:
        return 0x4F;
    default:
        return 0xFF;
    }
}

uint8_t CCardSiemens::GenericAccessCondition(uint8_t reference)
{
    // The top bit is dropped before the comparison, so 0x81 and 0x01 both give CARD_PIN_USER1. A
    // byte of 0xFF becomes 0x7F, matches no case and comes back as CARD_ACCESS_NEVER.
    switch (reference & 0x7F)
    {
    case 0x00:
        return CARD_ACCESS_ALWAYS;
    case 0x01:
        return CARD_PIN_USER1;
    case 0x02:
        return CARD_PIN_USER2;
    case 0x40:
        return CARD_PIN_UNBLOCK;
    case 0x4F:
        return CARD_ACCESS_ADMIN;
    default:
        return CARD_ACCESS_NEVER;
    }
}

CK_RV CCardSiemens::EncodeAccessConditions(uint32_t kind, const CardAccessList* access, uint8_t* out,
                                           uint64_t count)
{
    if (access == nullptr || out == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t* a = access->access;
    // The conditions are numbered from 1 here and stored from 0, so m(2) reads access[1].
    auto m = [&](int n) { return MapAccessCondition(a[n - 1]); };
    // The count must match the kind exactly, 10 bytes for files and directories and 9 for security
    // objects. Any other pairing ends in CKR_GENERAL_ERROR with nothing written to out.
    if (kind == CARDOS_OBJECT_EF && count == 10)
    {
        // The second byte is the update condition that CreateEF opens for a while and later
        // restores from access[1]. Its position here and kEfUpdateAccessAt have to change
        // together.
        const uint8_t bytes[10] = {m(1), m(2), m(2), m(5), m(5), m(5), m(5), m(2), m(2), 0xFF};
        std::memcpy(out, bytes, sizeof bytes);
        return CKR_OK;
    }
    if (kind == CARDOS_OBJECT_DF && count == 10)
    {
        const uint8_t bytes[10] = {m(4), m(4), m(4), m(5), m(4), m(5), m(4), m(4), 0x00, 0x00};
        std::memcpy(out, bytes, sizeof bytes);
        return CKR_OK;
    }
    if (kind == CARDOS_OBJECT_SECURITY && count == 9)
    {
        // The third byte names the unblocking object 0x40 once CreateSecurityFile has created it,
        // and is 0xFF until then. A PIN created before the PUK object therefore carries 0xFF
        // there.
        const uint8_t bytes[9] = {0x00, m(2), static_cast<uint8_t>(pukObjectCreated ? 0x40 : 0xFF),
                                  0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF};
        std::memcpy(out, bytes, sizeof bytes);
        return CKR_OK;
    }
    return CKR_GENERAL_ERROR;
}

CK_RV CCardSiemens::BuildFcp(uint32_t kind, uint16_t id, uint64_t size, const CardAccessList* access,
                             uint8_t* out, uint64_t* outLength, const uint8_t* dfName, uint64_t dfNameLength)
{
    // A name length without name bytes is refused, since the copy further down would read through
    // a null pointer. On entry outLength holds the capacity of out, on return the bytes used, or
    // zero when the encoding failed.
    if (out == nullptr || outLength == nullptr || (dfNameLength != 0 && dfName == nullptr))
        return CKR_ARGUMENTS_BAD;
    // 32 is exactly what the largest header needs besides the name: a directory takes 2 + 4 + 7 +
    // 2 + 5 + 10 + 2 bytes. The shorter file and security headers fit as well, so no later write
    // checks the capacity again.
    if (*outLength < dfNameLength + 32 || dfNameLength > 0x7F)
    {
        *outLength = 0;
        return CKR_BUFFER_TOO_SMALL;
    }
    const uint8_t idHigh = static_cast<uint8_t>(id >> 8);
    const uint8_t idLow = static_cast<uint8_t>(id);
    // The size goes out as two bytes and higher bits are lost, so callers limit it beforehand.
    const uint8_t sizeHigh = static_cast<uint8_t>(size >> 8);
    const uint8_t sizeLow = static_cast<uint8_t>(size);
    uint64_t at = 0;
    CK_RV rv = CKR_OK;
    switch (kind)
    {
    case CARDOS_OBJECT_EF:
    {
        // The length byte 0x1A is fixed because nothing here varies in size: 18 head bytes and 10
        // access bytes make 28, less the two bytes of tag and length gives 26. The first access
        // byte lands at offset 18, the update condition at 19.
        const uint8_t head[] = {0x62, 0x1A, 0x80,   0x02,  sizeHigh, sizeLow, 0x82, 0x01, 0x01,
                                0x83, 0x02, idHigh, idLow, 0x85,     0x01,    0x00, 0x86, 0x0A};
        std::memcpy(out, head, sizeof head);
        at = sizeof head;
        rv = EncodeAccessConditions(kind, access, out + at, 10);
        at += 10;
        break;
    }
    case CARDOS_OBJECT_DF:
    {
        out[at++] = 0x62;
        // Length placeholder, filled in at the end because the id and name elements are optional.
        out[at++] = 0x00;
        const uint8_t sizeElement[] = {0x81, 0x02, sizeHigh, sizeLow};
        std::memcpy(out + at, sizeElement, sizeof sizeElement);
        at += sizeof sizeElement;
        // The master file goes without the descriptor and id elements, so its header is seven
        // bytes shorter.
        if (id != 0x3F00)
        {
            const uint8_t idElement[] = {0x82, 0x01, 0x38, 0x83, 0x02, idHigh, idLow};
            std::memcpy(out + at, idElement, sizeof idElement);
            at += sizeof idElement;
        }
        if (dfNameLength != 0)
        {
            out[at++] = 0x84;
            out[at++] = static_cast<uint8_t>(dfNameLength);
            std::memcpy(out + at, dfName, dfNameLength);
            at += dfNameLength;
        }
        const uint8_t lifeCycle[] = {0x85, 0x01, 0x00, 0x86, 0x0A};
        std::memcpy(out + at, lifeCycle, sizeof lifeCycle);
        at += sizeof lifeCycle;
        rv = EncodeAccessConditions(kind, access, out + at, 10);
        at += 10;
        out[at++] = 0xCB;
        out[at++] = 0x00;
        // Counts everything after the tag and length. A directory with a 6-byte name takes 2 + 4 +
        // 7 + 8 + 5 + 10 + 2 = 38 bytes, so 36 is stored.
        out[1] = static_cast<uint8_t>(at - 2);
        break;
    }
    case CARDOS_OBJECT_SECURITY:
    {
        // Unlike the other two kinds there is no outer 0x62 template, so no total length has to be
        // kept up to date and PutSecurityData can append the secret behind the access bytes. The
        // id loses its top bit, as in PutSecurityReference, so that both name the same object.
        const uint8_t head[] = {0x83, 0x02, 0x00, static_cast<uint8_t>(idLow & 0x7F),
                                0x85, 0x08, 0x03, 0x03,
                                0x87, 0x03, 0xFF, 0xFF,
                                0x00, 0x08, 0x86, 0x09};
        std::memcpy(out, head, sizeof head);
        at = sizeof head;
        rv = EncodeAccessConditions(kind, access, out + at, 9);
        at += 9;
        break;
    }
    default:
        rv = CKR_ARGUMENTS_BAD;
        break;
    }
    *outLength = rv == CKR_OK ? at : 0;
    return rv;
}

CK_RV CCardSiemens50::BuildFcp(uint32_t kind, uint16_t id, uint64_t size, const CardAccessList* access,
                               uint8_t* out, uint64_t* outLength, const uint8_t* dfName,
                               uint64_t dfNameLength)
{
    if (out == nullptr || outLength == nullptr || (dfNameLength != 0 && dfName == nullptr))
        return CKR_ARGUMENTS_BAD;
    // The capacity is saved and the result length zeroed at once, so every later error return
    // reports an empty header.
    const uint64_t capacity = *outLength;
    *outLength = 0;
    if (capacity < dfNameLength + 32 || dfNameLength > 0x7F)
        return CKR_BUFFER_TOO_SMALL;
    const uint8_t idHigh = static_cast<uint8_t>(id >> 8);
    const uint8_t idLow = static_cast<uint8_t>(id);
    const uint8_t sizeHigh = static_cast<uint8_t>(size >> 8);
    const uint8_t sizeLow = static_cast<uint8_t>(size);
    uint64_t at = 0;
    switch (kind)
    {
    case CARDOS_OBJECT_EF:
    {
        const uint8_t head[] = {0x62, 0x00, 0x80,   0x02,  sizeHigh, sizeLow, 0x82, 0x01, 0x01,
                                0x83, 0x02, idHigh, idLow, 0x85,     0x01,    0x00, 0x88, 0x00};
        std::memcpy(out, head, sizeof head);
        at = sizeof head;
        break;
    }
    case CARDOS_OBJECT_DF:
    {
        const uint8_t head[] = {0x62, 0x00,     static_cast<uint8_t>(id == 0x3F00 ? 0xC1 : 0x81),
                                0x02, sizeHigh, sizeLow};
        std::memcpy(out, head, sizeof head);
        at = sizeof head;
        if (id != 0x3F00)
        {
            const uint8_t idElement[] = {0x82, 0x01, 0x38, 0x83, 0x02, idHigh, idLow};
            std::memcpy(out + at, idElement, sizeof idElement);
            at += sizeof idElement;
        }
        if (dfNameLength != 0)
        {
            out[at++] = 0x84;
            out[at++] = static_cast<uint8_t>(dfNameLength);
            std::memcpy(out + at, dfName, dfNameLength);
            at += dfNameLength;
        }
        const uint8_t lifeCycle[] = {0x85, 0x01, 0x00};
        std::memcpy(out + at, lifeCycle, sizeof lifeCycle);
        at += sizeof lifeCycle;
        break;
    }
    case CARDOS_OBJECT_SECURITY:
    {
        const uint8_t head[] = {0x83, 0x02, 0x00, idLow, 0x85, 0x08, 0x03,
                                0x03, 0x87, 0x03, 0xFF,  0xFF, 0x00, 0x08};
        std::memcpy(out, head, sizeof head);
        at = sizeof head;
        break;
    }
    default:
        return CKR_ARGUMENTS_BAD;
    }
    // The attribute block varies in length, unlike the fixed access bytes of the 4.x header. It is
    // therefore encoded into its own buffer first and measured before anything is appended to out.
    uint8_t attributes[32] = {};
    uint64_t attributesLength = sizeof attributes;
    const CK_RV rv = EncodeSecurityAttributes(kind, access, attributes, &attributesLength);
    if (rv != CKR_OK)
        return rv;
    // The extra 1 is the length byte in front of the attributes. The test at the top covers the
    // fixed part and the name, not this block.
    if (at + 1 + attributesLength > capacity)
        return CKR_BUFFER_TOO_SMALL;
    out[at++] = static_cast<uint8_t>(attributesLength);
    std::memcpy(out + at, attributes, attributesLength);
    at += attributesLength;
    // Security objects have no outer template, and their byte 1 is the length of the id element,
    // which must stay as it is.
    if (kind != CARDOS_OBJECT_SECURITY)
        out[1] = static_cast<uint8_t>(at - 2);
    *outLength = at;
    return CKR_OK;
}

CK_RV CCardSiemens50::EncodeSecurityAttributes(uint32_t kind, const CardAccessList*, uint8_t* out,
                                               uint64_t* outLength)
{
    // Whatever the kind, the result is CKR_FUNCTION_NOT_SUPPORTED, even after the directory bytes
    // have been written. BuildFcp passes that code on with a length of zero, so callers must go by
    // the return value and not by the contents of out.
    if (kind == CARDOS_OBJECT_DF && out != nullptr && outLength != nullptr && *outLength >= 4)
    {
        const uint8_t open[] = {0x81, 0x00, 0x90, 0x00};
        std::memcpy(out, open, sizeof open);
    }
    TraceWrite("CardSiemens - Security attributes of CardOS 5 not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Directories, files and security objects --------------------------------------

CK_RV CCardSiemens::SelectParent(CardPath* path, const char* failure)
{
    // Drops the last two-byte id from the path and selects what remains: six bytes become four,
    // and the directory they name is selected. The path stays shortened on return. Callers must
    // read the id beforehand, and must hold a PathLengthScope if they need the full length again.
    if (path == nullptr || path->length < 2 || path->path == nullptr)
    {
        TraceWrite("CardSiemens - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    path->length -= 2;
    // A path of a single id has no parent left to select, and that counts as success. This is how
    // a path of just 3F00 gets through on a card that has no master file yet.
    if (path->length == 0)
        return CKR_OK;
    const CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        TraceWrite("%s", failure);
    return rv;
}

CK_RV CCardSiemens::CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path)
{
    if (IsCardOs5(blockSize))
        return RefuseOnCardOs5();
    if (path == nullptr || path->length < 2 || path->path == nullptr)
    {
        TraceWrite("CardSiemens - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    // Read before SelectParent shortens the path, after which the last two bytes would be the id
    // of the parent.
    const uint16_t id =
        static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
    CK_RV rv = SelectParent(path, "CardSiemens - Failed to select current directory");
    if (rv != CKR_OK)
        return rv;
    // The master file takes another route: it is created under secure messaging with the start key
    // rather than after a PIN check.
    if (id == 0x3F00)
        return CreateMF(size, access, pin);
    // The header has two size bytes, so a larger request is capped. Without the cap 0x10000 would
    // be encoded as 0.
    if (size > 0xFFFF)
        size = 0xFFFF;

    uint8_t fcp[64];
    uint64_t fcpLength = sizeof fcp;
    // For a directory the content is its name and not data to write. With the 64-byte header
    // buffer a name may have up to 32 bytes; a longer one makes BuildFcp return
    // CKR_BUFFER_TOO_SMALL.
    const uint8_t* name = content != nullptr && content->length != 0 ? content->data : nullptr;
    rv = BuildFcp(CARDOS_OBJECT_DF, id, size, access, fcp, &fcpLength, name,
                  name != nullptr ? content->length : 0);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to format header");
        return rv;
    }
    // The PIN is presented after the header has been built, so a bad name or access list fails
    // without using a PIN attempt.
    rv = VerifyPin(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    rv = Command(0xE0, 0x00, 0x00, fcp, fcpLength, nullptr, nullptr, &sw, kCreateTimeout);
    // An existing directory counts as success, which lets a personalisation be repeated. Its size
    // and access conditions stay as they are, whatever this call asked for.
    if (rv == CARD_RV_OBJECT_EXISTS)
    {
        TraceWrite("CardSiemens - Failed to create DF, but we ignore this error");
        return CKR_OK;
    }
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to create DF");
    return rv;
}

CK_RV CCardSiemens::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                             PinRecord* pin, CardPath* path)
{
    if (IsCardOs5(blockSize))
        return RefuseOnCardOs5();
    if (path == nullptr || path->length < 2 || path->path == nullptr)
    {
        TraceWrite("CardSiemens - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    const uint64_t dataLength = content != nullptr && content->data != nullptr ? content->length : 0;
    // A size of zero means as large as the initial data. With size 0 and 300 data bytes the file
    // gets 300 bytes; with size 512 and the same data, 512.
    const uint64_t fileSize = size != 0 ? size : dataLength;
    // Two size bytes; the data must fit before anything is created.
    if (fileSize > 0x7FFF)
    {
        TraceWrite("CardSiemens - Bad file size %llu", static_cast<unsigned long long>(fileSize));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (dataLength > fileSize)
    {
        TraceWrite("CardSiemens - Data too big (%u < %u)", static_cast<unsigned>(fileSize),
                   static_cast<unsigned>(dataLength));
        return CKR_DEVICE_MEMORY;
    }
    // The caller gets its full path back although SelectParent shortens it. It has to come before
    // the id is used up and the parent selected, while the length is still the original one.
    PathLengthScope restore(path);
    const uint16_t id =
        static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
    CK_RV rv = SelectParent(path, "CardSiemens - Failed to select current directory");
    if (rv != CKR_OK)
        return rv;

    uint8_t fcp[64];
    uint64_t fcpLength = sizeof fcp;
    rv = BuildFcp(CARDOS_OBJECT_EF, id, fileSize, access, fcp, &fcpLength, nullptr, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to format header");
        return rv;
    }
    // Writable by everybody until the initial data is in.
    fcp[kEfUpdateAccessAt] = 0x00;
    rv = VerifyPin(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    rv = Command(0xE0, 0x00, 0x00, fcp, fcpLength, nullptr, nullptr, &sw, kCreateTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to create EF");
        return rv;
    }
    // The new file is the current file.
    this->fileSize = fileSize;
    // content may be null when there is no initial data, so its pointer is read only for a nonzero
    // length.
    rv = UpdateBinary(0, dataLength != 0 ? content->data : nullptr, dataLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to write data");
        return rv;
    }
    // Puts the requested update condition back, which has to wait until the data is written, as it
    // may demand a right that this session does not hold.
    fcp[kEfUpdateAccessAt] = MapAccessCondition(access != nullptr ? access->access[1] : CARD_ACCESS_NEVER);
    // Sends just the access element of the header: from offset 16 the tag 0x86, the length 0x0A
    // and the ten access bytes, 12 in all. It applies to the current file, so no other file may be
    // selected between the creation and this command.
    rv = Command(0xDA, 0x01, 0x6F, fcp + kEfUpdateAccessAt - 3, 12, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to create EF");
    return rv;
}

CK_RV CCardSiemens::CreateSecurityFile(uint64_t, const CardSpan* content, const CardAccessList* access,
                                       PinRecord*, CardPath* path, const char* puk)
{
    if (IsCardOs5(blockSize))
        return RefuseOnCardOs5();
    if (path == nullptr || path->length < 2 || path->path == nullptr)
    {
        TraceWrite("CardSiemens - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    const uint64_t valueLength = content != nullptr && content->data != nullptr ? content->length : 0;
    if (valueLength + 27 > 256)
    {
        TraceWrite("CardSiemens - Bad data");
        return CKR_DEVICE_ERROR;
    }
    const uint16_t id =
        static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
    // The low byte of the id is the reference under which the object is verified later, so 0x0001
    // becomes reference 0x01.
    const uint8_t reference = static_cast<uint8_t>(id);
    // The 8-byte value, checked before any command.
    uint8_t value[8];
    // Runs before SelectParent, so a value of the wrong length leaves both the card and the path
    // untouched.
    CK_RV rv = TakeSecurityValue(id, valueLength != 0 ? content->data : nullptr, valueLength, puk, value);
    if (rv != CKR_OK)
        return rv;
    rv = SelectParent(path, "CardSiemens - Failed to select current directory");
    if (rv == CKR_OK)
        rv = PutSecurityData(id, access, value);
    // The PUK object gets neither a reference object nor a trial verification. Setting the flag
    // changes the access bytes of the security objects created afterwards, so the PUK has to be
    // created before the PINs it is to unblock.
    if (rv == CKR_OK && id == 0x0040)
        pukObjectCreated = true;
    else if (rv == CKR_OK)
    {
        rv = PutSecurityReference(reference);
        // Presents the new value at once, so a success reported here means the card has accepted
        // it. The path is already shortened at this point and serves as the parent directory.
        if (rv == CKR_OK)
            rv = VerifySecurityObject(path, reference, value);
    }
    // Reached on failure as well as success, so the secret does not stay on the stack after a
    // failed command.
    SecureWipe(value, sizeof value);
    return rv;
}

CK_RV CCardSiemens::TakeSecurityValue(uint16_t id, const uint8_t* pinValue, uint64_t pinLength,
                                      const char* puk, uint8_t value[8])
{
    // The id decides where the secret comes from: 0x0040 uses the puk argument, 0x004F the loaded
    // encryption key, and other ids the content bytes. For the first two, content passed by the
    // caller is ignored.
    if (id == 0x0040)
    {
        if (puk == nullptr || std::strlen(puk) != 8)
        {
            TraceWrite("CardSiemens - Bad PUK specified, 8 bytes needed");
            return CKR_GENERAL_ERROR;
        }
        std::memcpy(value, puk, 8);
    }
    else if (id == 0x004F)
    {
        // Takes the first 8 bytes of the key held by this object, so the secure messaging key must
        // be loaded before the SO object is created. ResetStartKey releases that key.
        if (encryptionKey.length < 8)
        {
            TraceWrite("CardSiemens - Bad SO specified, 8 bytes needed");
            return CKR_GENERAL_ERROR;
        }
        std::memcpy(value, encryptionKey.data, 8);
    }
    else
    {
        if (pinLength != 8)
        {
            TraceWrite("CardSiemens - Bad PIN specified, 8 bytes needed");
            return CKR_GENERAL_ERROR;
        }
        std::memcpy(value, pinValue, 8);
    }
    return CKR_OK;
}

CK_RV CCardSiemens::PutSecurityData(uint16_t id, const CardAccessList* access, const uint8_t value[8])
{
    // 64 bytes leave room to spare: the 4.x header takes 16 + 9 bytes and the value element
    // another 10, 35 in all.
    uint8_t data[64] = {};
    uint64_t length = sizeof data;
    CK_RV rv = BuildFcp(CARDOS_OBJECT_SECURITY, id, 0, access, data, &length, nullptr, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to format header");
        return rv;
    }
    data[length++] = 0x8F;
    data[length++] = 0x08;
    std::memcpy(data + length, value, 8);
    length += 8;
    uint16_t sw = 0;
    {
        // The flag is raised for the one command that carries the secret and then set back to its
        // earlier value, not to zero, so a caller that had already raised it keeps its setting.
        const uint8_t sensitive = sensitiveCommand;
        sensitiveCommand = 1;
        rv = Command(0xDA, 0x01, 0x6E, data, length, nullptr, nullptr, &sw);
        sensitiveCommand = sensitive;
    }
    // The buffer holds a copy of the secret, so it is wiped before the result is looked at.
    SecureWipe(data, sizeof data);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to put security data");
    return rv;
}

CK_RV CCardSiemens::PutSecurityReference(uint8_t reference)
{
    // Three elements of 3, 4 and 8 bytes. The reference is cut to seven bits like the id in the
    // security object header, so 0x81 leads to object 0x01.
    const uint8_t securityReference[15] = {0x83, 0x01, static_cast<uint8_t>(reference & 0x7F),
                                           0x86, 0x02, 0x00,
                                           0xFF, 0x8F, 0x06,
                                           0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00};
    uint16_t sw = 0;
    const CK_RV rv =
        Command(0xDA, 0x01, 0x6D, securityReference, sizeof securityReference, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to put security reference");
    return rv;
}

CK_RV CCardSiemens::VerifySecurityObject(const CardPath* parent, uint8_t reference, const uint8_t value[8])
{
    PinRecord created;
    created.pinType = GenericAccessCondition(reference);
    // A parent longer than one id lies below the master file and makes the reference local: four
    // path bytes give 1, the two bytes of 3F00 give 0.
    created.local = parent->length > 2 ? 1 : 0;
    created.reference = reference;
    created.keyPath.SetPath(parent->path, parent->length);
    created.SetValue(value, 8);
    const CK_RV rv = VerifyPinWithStatus(&created);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to verify security data");
    return rv;
}

// ---- Master file, start key and erase ---------------------------------------------

bool CCardSiemens::IsMFPresent()
{
    static const uint8_t kMf[] = {0x3F, 0x00};
    CardPath mf;
    mf.SetPath(kMf, sizeof kMf);
    // Any failed selection counts as no master file, whatever the reason. The side effects are
    // that the master file becomes the current file and the card details go to the trace.
    if (SelectFile(&mf, nullptr, nullptr) != CKR_OK)
        return false;
    TraceCardInfo();
    return true;
}

CK_RV CCardSiemens::CreateMF(uint64_t size, const CardAccessList* access, PinRecord* soPin)
{
    // An existing master file is left alone and reported as success, before the PIN is examined or
    // a key is changed.
    if (IsMFPresent())
    {
        TraceWrite("CardSiemens - Already created MF");
        return CKR_OK;
    }
    if (soPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Keys from an earlier session are dropped first, because SetStartKey builds up its own
    // sequence of messaging keys.
    macKey.Free();
    encryptionKey.Free();
    CK_RV rv = SetStartKey(soPin);
    if (rv == CKR_OK)
        rv = SetSecureMessagingKey(soPin->value, soPin->length);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to set secure messaging key");
        return rv;
    }
    uint8_t fcp[64];
    uint64_t fcpLength = sizeof fcp;
    // A size of zero selects 1024 bytes; anything above 0xFFFF is capped to what the two size
    // bytes can hold.
    rv = BuildFcp(CARDOS_OBJECT_DF, 0x3F00, size != 0 ? std::min<uint64_t>(size, 0xFFFF) : 1024, access, fcp,
                  &fcpLength, nullptr, 0);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to create MF header");
        return rv;
    }
    rv = SecureCommand(0x40, 0x00, 0x01, fcp, fcpLength, kCreateTimeout);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to format card");
    return rv;
}

CK_RV CCardSiemens::SetStartKey(PinRecord* soPin)
{
    if (soPin == nullptr || soPin->length != 16)
    {
        TraceWrite("CardSiemens - Bad start key, must have 16 bytes");
        return CKR_FUNCTION_FAILED;
    }
    uint8_t lifeCycle = 0;
    uint64_t got = 1;
    uint16_t sw = 0;
    CK_RV rv = Command(0xCA, 0x01, 0x83, nullptr, 0, &lifeCycle, &got, &sw);
    if (rv == CKR_OK && got < 1)
        rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to get life cycle phase");
        return rv;
    }
    // The key is changed in these three phases alone. In any other the method stops before the
    // first key command, so the card keeps its key.
    if (lifeCycle != 0x20 && lifeCycle != 0x26 && lifeCycle != 0x34)
    {
        TraceWrite("CardSiemens - Life cycle NOT manufacturing/administration/initialization");
        return CKR_FUNCTION_FAILED;
    }
    CardOsSecrets secrets;
    if (!LoadSecrets(&secrets))
        return CKR_FUNCTION_FAILED;

    SetSecureMessagingKey(nullptr, 0);
    // A failure is tolerated here and in the next step, since the card may already be further
    // along. A card that holds the new key rejects both changes, and one that holds the default
    // key rejects just the first.
    if (SecureCommand(0x24, 0x00, 0x00, secrets.factoryData, sizeof secrets.factoryData) != CKR_OK)
        TraceWrite("CardSiemens - Failed to set factory to default key, assume default key already");
    rv = SetSecureMessagingKey(secrets.startKey, sizeof secrets.startKey);
    if (rv == CKR_OK && SecureCommand(0x24, 0x00, 0x00, soPin->value, soPin->length) != CKR_OK)
        TraceWrite("CardSiemens - Failed to set default to new key, assume new key already");
    SecureWipe(&secrets, sizeof secrets);
    // Replaces the new key by itself under its own protection. This step must succeed, and it
    // shows that the card holds the new key whichever of the earlier changes took effect.
    if (rv == CKR_OK)
        rv = SetSecureMessagingKey(soPin->value, soPin->length);
    if (rv == CKR_OK)
        rv = SecureCommand(0x24, 0x00, 0x00, soPin->value, soPin->length);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to set new to new key");
    return rv;
}

CK_RV CCardSiemens::ResetStartKey(PinRecord* soPin)
{
    CardOsSecrets secrets;
    if (!LoadSecrets(&secrets))
        return CKR_FUNCTION_FAILED;
    // The reverse of SetStartKey: the card is addressed with the caller's key and told to go back
    // to the default one. Both session keys are released afterwards, also on failure, as they no
    // longer fit the card after a successful change.
    CK_RV rv = SetSecureMessagingKey(soPin != nullptr ? soPin->value : nullptr,
                                     soPin != nullptr ? soPin->length : 0);
    if (rv == CKR_OK)
        rv = SecureCommand(0x24, 0x00, 0x00, secrets.startKey, sizeof secrets.startKey);
    SecureWipe(&secrets, sizeof secrets);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to reset to default key");
    macKey.Free();
    encryptionKey.Free();
    return rv;
}

CK_RV CCardSiemens::DeleteAllFiles(PinRecord* soPin)
{
    CK_RV rv = CKR_OK;
    if (IsMFPresent())
    {
        rv = SetSecureMessagingKey(soPin != nullptr ? soPin->value : nullptr,
                                   soPin != nullptr ? soPin->length : 0);
        if (rv != CKR_OK)
            TraceWrite("CardSiemens - Failed to set secure messaging key");
        else
        {
            // The erase has to come before ResetStartKey, because it is protected with the
            // caller's key and the reset replaces that key on the card.
            rv = SecureCommand(0x06, 0x00, 0x00, nullptr, 0, kCreateTimeout);
            if (rv != CKR_OK)
                TraceWrite("CardSiemens - Failed to delete all files");
        }
    }
    // Runs even if there was no master file or the erase failed. Its result is not passed on: the
    // return value speaks for the erase alone, and is CKR_OK if there was nothing to erase.
    ResetStartKey(soPin);
    return rv;
}

// ---- Keys generated on the card -------------------------------------------------------

CK_RV CCardSiemens::CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                              CardPath* keyPath)
{
    if (key == nullptr || !key->generateOnCard)
    {
        TraceWrite("CardSiemens - Only onboard key generation supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return GenerateKeyPair(key, access, pin, keyPath);
}

CK_RV CCardSiemens::SetAtr(uint32_t baudRate, bool longVariant)
{
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    SendCommand(0x00, 0xA4, 0x08, 0x00, nullptr, 0, answer, &got, &sw, 500);
    uint8_t rate;
    switch (baudRate)
    {
    case 9600:
        rate = 0x11;
        break;
    case 19200:
        rate = 0x12;
        break;
    case 38400:
        rate = 0x13;
        break;
    case 76800:
        rate = 0x14;
        break;
    default:
        // Rates outside the list share this code, including the 115000 that GenerateKeyPair
        // passes.
        rate = 0x18;
        break;
    }
    // The two variants differ in two bytes, 0x9F and 0x06 for the long one against 0x55 and 0x07.
    // GenerateKeyPair switches to the long one for its duration and then back.
    const uint8_t data[12] = {0x01, 0xF2,
                              rate, 0x00,
                              0xFF, 0xC1,
                              0x0A, 0x31,
                              0xFE, static_cast<uint8_t>(longVariant ? 0x9F : 0x55),
                              0xC8, static_cast<uint8_t>(longVariant ? 0x06 : 0x07)};
    const CK_RV rv = Command(0xDA, 0x02, 0xC0, data, sizeof data, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardSiemens - Failed to set ATR");
    return rv;
}

CK_RV CCardSiemens::GenerateKeyPair(CardKeyRecord* key, const CardAccessList*, PinRecord* pin,
                                    CardPath* keyPath)
{
    SetAtr(115000, true);
    struct NormalAtr
    {
        CCardSiemens* card;
        // Runs on every return below, including those for bad arguments, because the long variant
        // is set before anything is checked.
        ~NormalAtr() { card->SetAtr(115000, false); }
    } normal{this};

    // The path needs at least two ids, the parent directory and the file, since
    // CreatePublicKeyFile selects the parent.
    if (key == nullptr || keyPath == nullptr || keyPath->length <= 2 || keyPath->path == nullptr)
    {
        TraceWrite("CardSiemens - Bad file path");
        return CKR_GENERAL_ERROR;
    }
    const uint64_t bits = key->keySize;
    if (bits < 1024 || bits > 2048)
    {
        TraceWrite("CardSiemens - Bad key length, 1024 > 2048 bits supported");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint8_t* exponent = nullptr;
    uint64_t exponentLength = 0;
    CK_RV rv = TakeKeyExponent(key, &exponent, &exponentLength);
    if (rv != CKR_OK)
        return rv;
    const uint8_t idHigh = keyPath->path[keyPath->length - 2];
    const uint8_t idLow = keyPath->path[keyPath->length - 1];
    // The low byte of the file id doubles as the key number, so two keys whose file ids differ
    // only in the high byte would share one number.
    const uint8_t keyNumber = idLow;
    // Used as an access byte in the file and the key objects. Without a PIN it is 0x00, the byte
    // MapAccessCondition gives for CARD_ACCESS_ALWAYS.
    const uint8_t pinReference = pin != nullptr ? static_cast<uint8_t>(pin->reference & 0x7F) : 0x00;
    rv = CreatePublicKeyFile(keyPath, pin, pinReference);
    // The key objects must exist before the generate command, and they are put into the parent
    // directory that CreatePublicKeyFile has selected again.
    if (rv == CKR_OK)
        rv = PutKeyGenerationObjects(bits, keyNumber, pinReference);
    if (rv != CKR_OK)
        return rv;

    // The first two bytes repeat the id of the first object made by PutKeyGenerationObjects, the
    // next two name the public key file. The exponent follows, so 01 00 01 makes a command of 8 +
    // 3 = 11 bytes.
    uint8_t generate[8 + kMaxExponentLength] = {0x20, keyNumber, idHigh, idLow, 0x05, 0x10, 0x00, 0x02};
    std::memcpy(generate + 8, exponent, exponentLength);
    uint16_t sw = 0;
    // Generation takes far longer than other commands, hence a timeout of 60000 against the 1000
    // used for creating files.
    rv = Command(0x46, 0x00, 0x00, generate, 8 + exponentLength, nullptr, nullptr, &sw, 60000);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to generate key pair");
        return rv;
    }
    // Works on a copy so that clearing the reference does not alter the caller's path.
    CardPath publicPath = *keyPath;
    publicPath.reference = 0;
    rv = ReadPublicKey(&publicPath, key);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to read public key");
        return rv;
    }
    // Set last, so the record receives its key reference after generation and reading back have
    // both succeeded.
    key->keyReference = keyNumber;
    return CKR_OK;
}

CK_RV CCardSiemens::TakeKeyExponent(const CardKeyRecord* key, const uint8_t** exponent, uint64_t* length)
{
    // The card takes at most 8 exponent bytes: a longer value loses its
    // leading zero bytes, and one that still does not fit is refused rather
    // than cut into another exponent.
    static const uint8_t kDefaultExponent[] = {0x01, 0x00, 0x01};
    // The pointer handed out aims into the key record or at the static default, so nothing is to
    // be freed and the record must outlive its use.
    const uint8_t* bytes = key->publicExponent;
    uint64_t count = std::min<uint64_t>(key->publicExponentLength, sizeof key->publicExponent);
    // Nine bytes 00 followed by eight others shrink to eight and are accepted; nine bytes without
    // a leading zero are refused. Values of up to eight bytes keep their leading zeros.
    if (count > kMaxExponentLength)
        while (count > 1 && bytes[0] == 0x00)
        {
            ++bytes;
            --count;
        }
    if (count > kMaxExponentLength)
    {
        TraceWrite("CardSiemens - Bad public exponent, at most %u bytes supported",
                   static_cast<unsigned>(kMaxExponentLength));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // No exponent in the record means 65537.
    if (count == 0)
    {
        bytes = kDefaultExponent;
        count = sizeof kDefaultExponent;
    }
    *exponent = bytes;
    *length = count;
    return CKR_OK;
}

CK_RV CCardSiemens::CreatePublicKeyFile(CardPath* keyPath, PinRecord* pin, uint8_t pinReference)
{
    const uint8_t idHigh = keyPath->path[keyPath->length - 2];
    const uint8_t idLow = keyPath->path[keyPath->length - 1];
    // The path is shortened for the selection and is whole again when GenerateKeyPair uses it to
    // read the public key.
    PathLengthScope restore(keyPath);
    CK_RV rv = SelectParent(keyPath, "CardSiemens - Failed to select directory");
    if (rv != CKR_OK)
        return rv;
    rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to verify PIN");
        return rv;
    }
    // Same layout as the file header in BuildFcp, but with fixed size 0x012A, 298 bytes, and nine
    // access bytes. The length 0x19 is the 27 bytes less two. The first condition is open, the
    // second needs the PIN and the rest are closed with 0xFF.
    const uint8_t publicFile[27] = {0x62, 0x19,         0x80,   0x02,  0x01, 0x2A, 0x82, 0x01, 0x01,
                                    0x83, 0x02,         idHigh, idLow, 0x85, 0x01, 0x01, 0x86, 0x09,
                                    0x00, pinReference, 0xFF,   0xFF,  0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t sw = 0;
    rv = Command(0xE0, 0x00, 0x00, publicFile, sizeof publicFile, nullptr, nullptr, &sw, kCreateTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardSiemens - Failed to create public key file");
        return rv;
    }
    // The parent is the current directory again for what follows.
    if (keyPath->length != 0)
        SelectFile(keyPath, nullptr, nullptr);
    return CKR_OK;
}

CK_RV CCardSiemens::PutKeyGenerationObjects(uint64_t bits, uint8_t keyNumber, uint8_t pinReference)
{
    // One key-generation object per private-key component.
    for (unsigned pass = 1; pass <= 5; ++pass)
    {
        // Half the modulus length in bytes: 1024 bits give 64. Above 1024 bits the odd passes get
        // one byte more and the even ones one less, so 2048 bits give 129, 127, 129, 127, 129. The
        // largest, 129, fits the 130 bytes reserved in object.
        uint64_t fill = bits / 16;
        if (bits > 1024)
            fill = pass % 2 == 1 ? fill + 1 : fill - 1;
        uint8_t object[25 + 130];
        const uint8_t usage = pass <= 4 ? 0x22 : 0x02;
        // The high id byte counts up with the pass and the low one is the key number: key 0x45
        // gets the objects 2045 to 2445. The last byte is the length of the filler that follows.
        const uint8_t head[25] = {0x83,
                                  0x02,
                                  static_cast<uint8_t>(0x20 + pass - 1),
                                  keyNumber,
                                  0x85,
                                  0x08,
                                  usage,
                                  0x00,
                                  0x0A,
                                  0x00,
                                  0xFF,
                                  0xFF,
                                  0x00,
                                  0x00,
                                  0x86,
                                  0x07,
                                  pinReference,
                                  pinReference,
                                  0xFF,
                                  0xFF,
                                  0xFF,
                                  0xFF,
                                  pinReference,
                                  0x8F,
                                  static_cast<uint8_t>(fill)};
        std::memcpy(object, head, sizeof head);
        // Filler of the right length takes the place of the component, as no key material exists
        // yet.
        std::memset(object + sizeof head, 0xFF, fill);
        uint16_t sw = 0;
        const CK_RV rv = Command(0xDA, 0x01, 0x6E, object, sizeof head + fill, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardSiemens - Failed to put oci");
            // Stops at the first failure and leaves the objects of earlier passes on the card.
            return rv;
        }
    }
    return CKR_OK;
}

// ---- Diagnostics and helpers -------------------------------------------------------------

CK_RV CCardSiemens::ProbeFiles(CardPath* directory)
{
    // Two more bytes must fit behind the directory path for the id being tried.
    if (directory == nullptr || directory->length + 2 > CARD_PATH_INLINE)
        return CKR_ARGUMENTS_BAD;
    TraceWrite("CardSiemens - List ...");
    uint8_t bytes[CARD_PATH_INLINE];
    if (directory->length != 0)
        std::memcpy(bytes, directory->path, directory->length);
    // Tries 65535 ids, one selection each, and leaves out 0xFFFF. A failed selection just means
    // nothing is traced for that id, and the current file is a different one afterwards.
    for (uint32_t id = 0; id <= 0xFFFE; ++id)
    {
        bytes[directory->length] = static_cast<uint8_t>(id >> 8);
        bytes[directory->length + 1] = static_cast<uint8_t>(id);
        CardPath probe;
        probe.SetPath(bytes, directory->length + 2);
        if (SelectFile(&probe, nullptr, nullptr) == CKR_OK)
            TraceWrite("CardSiemens - Found %.4Xh", static_cast<unsigned>(id));
    }
    TraceWrite("CardSiemens - List ... done");
    return CKR_OK;
}

CK_RV CCardSiemens::AlignBits(uint32_t mode, const uint8_t* data, uint64_t length, uint8_t* out,
                              uint64_t* outLength, const uint8_t* shift)
{
    if (data == nullptr || length == 0 || out == nullptr || outLength == nullptr)
        return CKR_DEVICE_ERROR;
    // A nonzero mode turns right-aligned bits into a left-aligned string with the shift count in
    // front; mode 0 reverses that. The bytes 05 80 become 05 B0 00: five free bits in 0x05, so
    // everything moves left by five. Mode 0 turns 05 B0 00 back into 05 80.
    if (mode != 0)
    {
        // Counts the leading zero bits of the first byte: 0x05 needs three shifts to reach zero,
        // which leaves 5. A first byte of zero leaves 8, which the mask below turns into 0, so
        // nothing is shifted. A count given through shift takes precedence.
        unsigned count = 8;
        for (uint8_t first = data[0]; first != 0; first >>= 1)
            --count;
        if (shift != nullptr)
            count = *shift;
        count &= 7;
        if (*outLength < length + 1)
            return CKR_BUFFER_TOO_SMALL;
        // The output runs one byte ahead of the input, so out must not be the same buffer as data
        // in this mode.
        out[0] = static_cast<uint8_t>(count);
        for (uint64_t i = 0; i < length; ++i)
        {
            const uint8_t next =
                i + 1 < length && count != 0 ? static_cast<uint8_t>(data[i + 1] >> (8 - count)) : 0;
            out[i + 1] = static_cast<uint8_t>(data[i] << count | next);
        }
        *outLength = length + 1;
        return CKR_OK;
    }
    // The leading byte is the shift count, of which the low three bits are used. An input of that
    // byte alone gives an empty result and CKR_OK.
    const unsigned count = data[0] & 7u;
    if (*outLength < length - 1)
        return CKR_BUFFER_TOO_SMALL;
    for (uint64_t i = 1; i < length; ++i)
    {
        // Bits pushed out of the byte before move into the top of this one. The first data byte
        // takes none, because its predecessor is the count.
        const uint8_t previous = i > 1 && count != 0 ? static_cast<uint8_t>(data[i - 1] << (8 - count)) : 0;
        out[i - 1] = static_cast<uint8_t>(data[i] >> count | previous);
    }
    *outLength = length - 1;
    return CKR_OK;
}
