// The family's data, the answer decoding, the exception table and the card
// figures of the .NET card driver (see CCardDotNet.h).
#include "pkcs11/cards/dotnet/CCardDotNet.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CardStatusWords.h"

#include <algorithm>
#include <cstring>

const CardAtrEntry kDotNetAtrs[] = {
    {"3B1696417374726964", "Gemalto", "IDPrime .NET", 0, 0, 0},
    {"3B17965665786C6F3031", "Teldrane", "Vexlo Live .NET", 0, 0, 1},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace
{

// The card service knows only 61xx for an answer still waiting: the 9Fxx
// words that the base table takes as "response bytes available" are errors
// here.
constexpr CardStatusWordRow kDotNetStatusWords[] = {
    {0x9F00, 0xFF00, CKR_DEVICE_ERROR, "Not an answer of the card service"},
};

struct ExceptionRow
{
    uint16_t id;
    const char* name;
    CK_RV result;
};

// By identifier; the name is the class name without its namespace and
// without the word "Exception" (the base class itself is "Exception").
constexpr ExceptionRow kExceptions[] = {
    {0x048E, "TypeLoad", CKR_DEVICE_ERROR},
    {0x07EB, "FileNotFound", CKR_DEVICE_ERROR},
    {0x0844, "StackOverflow", CKR_DEVICE_ERROR},
    {0x0FAC, "ObjectDisposed", CKR_DEVICE_ERROR},
    {0x20A0, "Overflow", CKR_DEVICE_ERROR},
    {0x20BB, "MissingMember", CKR_DEVICE_ERROR},
    {0x2138, "ArgumentNull", CKR_DEVICE_ERROR},
    {0x28AC, "System", CKR_DEVICE_ERROR},
    {0x3BBE, "IO", CKR_DEVICE_ERROR},
    {0x3CE5, "NotImplemented", CKR_DEVICE_ERROR},
    {0x3F88, "ArrayTypeMismatch", CKR_DEVICE_ERROR},
    {0x4697, "UnauthorizedAccess", CKR_PIN_INCORRECT},
    {0x530A, "BadImageFormat", CKR_DEVICE_ERROR},
    {0x6683, "Arithmetic", CKR_DEVICE_ERROR},
    {0x6B11, "ArgumentOutOfRange", CKR_DEVICE_ERROR},
    {0x7366, "MissingField", CKR_DEVICE_ERROR},
    {0x8FEB, "Cryptographic", CKR_DEVICE_ERROR},
    {0x905B, "MissingMethod", CKR_DEVICE_ERROR},
    {0x975A, "DirectoryNotFound", CKR_DEVICE_ERROR},
    {0xAA74, "NotSupported", CKR_DEVICE_ERROR},
    {0xAB8C, "Argument", CKR_DEVICE_ERROR},
    {0xB1EA, "Application", CKR_DEVICE_ERROR},
    {0xB2AE, "Rank", CKR_DEVICE_ERROR},
    {0xBF1D, "IndexOutOfRange", CKR_DEVICE_ERROR},
    {0xC5B8, "NullReference", CKR_DEVICE_ERROR},
    {0xD24F, "InvalidCast", CKR_DEVICE_ERROR},
    {0xD4B0, "Exception", CKR_DEVICE_ERROR},
    {0xD52A, "Remoting", CKR_DEVICE_ERROR},
    {0xDFCF, "DivideByZero", CKR_DEVICE_ERROR},
    {0xE14E, "OutOfMemory", CKR_DEVICE_MEMORY},
    {0xF3BF, "Format", CKR_DEVICE_ERROR},
    {0xF5F3, "MemberAccess", CKR_DEVICE_ERROR},
    {0xFAB4, "InvalidOperation", CKR_DEVICE_ERROR},
};

// The exceptions after which the card's memory is cleaned up.
bool NeedsCleanUp(uint16_t id)
{
    return id == 0x3BBE || id == 0x8FEB || id == 0xE14E;
}

// The number before the next dot of a version text; false when no dot
// follows (that part is ignored).
bool NumberBeforeDot(const char*& at, unsigned* value)
{
    unsigned number = 0;
    const char* p = at;
    while (*p >= '0' && *p <= '9')
    {
        number = number * 10 + static_cast<unsigned>(*p - '0');
        if (number > 0xFFFF)
            return false;
        ++p;
    }
    if (*p != '.')
        return false;
    at = p + 1;
    *value = number;
    return true;
}

} // namespace

// ---- Answer decoding ---------------------------------------------------------------

bool CardDotNetIsException(const uint8_t* answer, uint64_t length, uint32_t ns, bool atLeast, uint16_t* id)
{
    if (answer == nullptr || length < 6 || (!atLeast && length != 6))
        return false;
    const uint32_t code =
        static_cast<uint32_t>(answer[1]) << 16 | static_cast<uint32_t>(answer[2]) << 8 | answer[3];
    if (answer[0] != 0x00 || code != ns)
        return false;
    *id = static_cast<uint16_t>(answer[4] << 8 | answer[5]);
    return true;
}

bool CardDotNetTakeNumber(CCardTlvReader& cursor, uint64_t width, uint32_t* value)
{
    const uint8_t* bytes = nullptr;
    if (width < 1 || width > 4 || !cursor.Take(width, &bytes))
        return false;
    uint32_t number = 0;
    for (uint64_t i = 0; i < width; ++i)
        number = number << 8 | bytes[i];
    *value = number;
    return true;
}

bool CardDotNetTakeType(CCardTlvReader& cursor, uint16_t type)
{
    uint32_t zero = 0;
    uint32_t ns = 0;
    uint32_t code = 0;
    if (!CardDotNetTakeNumber(cursor, 1, &zero) || !CardDotNetTakeNumber(cursor, 3, &ns) ||
        !CardDotNetTakeNumber(cursor, 2, &code))
        return false;
    if (zero != 0 || ns != DOTNET_NAMESPACE_SYSTEM || code != type)
    {
        cursor.Take(cursor.Remaining());
        return false;
    }
    return true;
}

bool CardDotNetTakeByteArray(const uint8_t* answer, uint64_t length, uint64_t capacity, const uint8_t** bytes,
                             uint64_t* taken, uint32_t* count)
{
    CCardTlvReader cursor(answer, length);
    uint32_t elements = 0;
    if (!CardDotNetTakeType(cursor, DOTNET_TYPE_BYTE_ARRAY) || !CardDotNetTakeNumber(cursor, 4, &elements))
        return false;
    // The null array holds no bytes.
    const uint64_t wanted = elements == 0xFFFFFFFFu ? 0 : std::min<uint64_t>(elements, capacity);
    const uint8_t* at = nullptr;
    if (!cursor.Take(wanted, &at))
        return false;
    *bytes = at;
    *taken = wanted;
    if (count != nullptr)
        *count = elements;
    return true;
}

CK_RV CardDotNetExceptionResult(uint16_t id, const char** name)
{
    for (const ExceptionRow& row : kExceptions)
        if (row.id == id)
        {
            if (name != nullptr)
                *name = row.name;
            return row.result;
        }
    if (name != nullptr)
        *name = nullptr;
    return CKR_DEVICE_ERROR;
}

// ---- The driver ----------------------------------------------------------------------

CCardDotNet::CCardDotNet(CReader* cardReader, const uint8_t* atrBytes, uint64_t atrLength) : CCard(cardReader)
{
    typeCode = CARD_TYPE_DOTNET;
    manufacturer = "Gemalto";
    model = ".NET Smart Card";
    versionMajor = 6;
    versionMinor = 0;
    if (atrBytes != nullptr)
        ApplyAtrTableEntry(kDotNetAtrs, atrBytes, atrLength);
}

CK_RV CCardDotNet::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(kDotNetStatusWords, statusWord);
}

CK_RV CCardDotNet::MapException(uint16_t id, const char** name)
{
    const CK_RV rv = CardDotNetExceptionResult(id, name);
    if (NeedsCleanUp(id) && id != lastStatusWord)
    {
        ForceGarbageCollector();
        RefreshCardInfo(true);
    }
    lastStatusWord = id;
    return rv;
}

CK_RV CCardDotNet::RefreshCardInfo(bool trace)
{
    char text[16] = {};
    CK_RV rv = GetServiceVersion(text, sizeof text);
    unsigned major = 6;
    unsigned minor = 0;
    if (rv == CKR_OK)
    {
        const char* at = text;
        unsigned part = 0;
        if (NumberBeforeDot(at, &part))
        {
            major = part;
            if (NumberBeforeDot(at, &part))
            {
                minor = part * 10;
                if (NumberBeforeDot(at, &part))
                    minor += part;
            }
        }
        if (major > 0xFF || minor > 0xFF)
        {
            major = 6;
            minor = 0;
        }
    }
    versionMajor = static_cast<uint8_t>(major);
    versionMinor = static_cast<uint8_t>(minor);
    if (trace && versionMajor >= 6)
    {
        uint64_t space[3] = {};
        if (QueryFreeSpace(space, 3) == CKR_OK)
            TraceWrite("CardDotNet - Free space: %u bytes and %u of %u keys used", space[2], space[0],
                       space[1]);
        uint64_t sizes[4] = {};
        if (QueryKeySizes(sizes) == CKR_OK)
            TraceWrite("CardDotNet - Key sizes: size %u > %u (increment %u, default %u)", sizes[0], sizes[1],
                       sizes[2], sizes[3]);
    }
    return rv;
}
