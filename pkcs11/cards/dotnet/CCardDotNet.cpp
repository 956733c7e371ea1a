// The family's data, the answer decoding, the exception table, the card
// figures and the card interface of the .NET card driver: mechanisms, the
// serial number, PINs and roles, the administrator key, random numbers and
// files (see CCardDotNet.h; the keys are in CCardDotNetKeys.cpp).
#include "pkcs11/cards/dotnet/CCardDotNet.h"

#include "der/crypto/Ecc.h"
#include "der/crypto/Protect.h"
#include "der/crypto/Sha1.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// Serves the generic card interface through a card-side service that names its types and
// exceptions by 16-bit ids and its files by text paths. A file operation turns the path into text,
// proves the PIN it was given and then makes the service call. PIN roles are bit values,
// translated to and from the interface's access conditions. State kept between calls includes the
// cache of tries left, the key sizes, the last exception id and the expected answer to the latest
// 8-byte challenge. A caller that computes the administrator's response itself fetches that
// challenge with GenerateRandom before it hands the response in.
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

// The id is bytes 4 and 5 of an exception answer, as CardDotNetIsException reads them. Two rows
// differ from CKR_DEVICE_ERROR: UnauthorizedAccess becomes CKR_PIN_INCORRECT and OutOfMemory
// becomes CKR_DEVICE_MEMORY. An id without a row gets CKR_DEVICE_ERROR too, so a new row matters
// for its trace name or for a different result.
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
    // These are the ids of the IO, Cryptographic and OutOfMemory rows; a change of one of them in
    // the table has to be repeated here.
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
        // Tested after each digit, so the number cannot wrap: from at most 65535 the next step
        // gives at most 655359.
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
    // An exception answer is a zero byte, a 3-byte namespace and a 2-byte id, high byte first.
    // With atLeast, bytes after those six are tolerated; without it a longer answer counts as
    // ordinary data even if it starts alike. Final bytes E1 4E give the id 0xE14E, OutOfMemory.
    if (answer == nullptr || length < 6 || (!atLeast && length != 6))
        return false;
    const uint32_t code =
        static_cast<uint32_t>(answer[1]) << 16 | static_cast<uint32_t>(answer[2]) << 8 | answer[3];
    if (answer[0] != 0x00 || code != ns)
        return false;
    *id = static_cast<uint16_t>(answer[4] << 8 | answer[5]);
    return true;
}

// Reads a big-endian number of 1 to 4 bytes, the most that fits the 32-bit result; the bytes 00 00
// 01 02 give 258. *value is written only on success.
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

// Consumes the 6-byte header (zero byte, 3-byte namespace, 2-byte type) that stands before a
// value, and accepts types of the System namespace alone.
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
        // A header of another type uses up the rest of the answer, so a caller that goes on
        // reading finds nothing instead of taking foreign bytes for its value.
        cursor.Take(cursor.Remaining());
        return false;
    }
    return true;
}

// Checks the type header, reads a 4-byte element count and hands out a pointer into the answer
// itself. Nothing is copied, so *bytes is valid no longer than the answer buffer.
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
    // The count is the card's own figure, before the cut to capacity: with 300 elements and room
    // for 256, *taken is 256 and *count is 300. A null array gives 0xFFFFFFFF here and 0 in
    // *taken.
    if (count != nullptr)
        *count = elements;
    return true;
}

// Searches the table row by row. name may be null when the result is enough; *name becomes null
// for an id without a row, so a caller that traces it has to test it first.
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
    // Asks the card for its version, so constructing the driver already sends commands. It
    // overwrites both version numbers, whatever was set above, and takes 6.0 when the query fails.
    RefreshCardInfo(false);
}

CCardDotNet::~CCardDotNet()
{
    // The prepared response and the container table live as long as the object, so they are wiped
    // before its memory is released.
    SecureWipe(defaultResponse, sizeof defaultResponse);
    SecureWipe(containers, sizeof containers);
}

std::unique_ptr<CCard> CreateCardDotNet(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    // The allocation does not throw: the result is null when memory runs out, and the caller has
    // to test it.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardDotNet(reader, atr, atrLength));
}

CK_RV CCardDotNet::CheckStatusWord(uint16_t statusWord)
{
    // The driver's own row goes into the shared mapping: 9F10 masked with FF00 is 9F00, hence
    // CKR_DEVICE_ERROR.
    return CardMapStatusWord(kDotNetStatusWords, statusWord);
}

// Translates an exception id and, for the ids that call for it, frees card memory and re-reads the
// card figures with tracing. The result is fixed before the cleanup, so the cleanup's own card
// traffic cannot change it.
CK_RV CCardDotNet::MapException(uint16_t id, const char** name)
{
    const CK_RV rv = CardDotNetExceptionResult(id, name);
    // An id equal to lastStatusWord, which the end of this method sets, skips the cleanup, so an
    // exception that repeats at once does not set off another collection.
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
        // Both numbers must fit a byte. If either does not, both fall back, so the version is not
        // a mix of the card's figure and a default; a second part of 30 makes 300 and leads to
        // 6.0.
        if (major > 0xFF || minor > 0xFF)
        {
            major = 6;
            minor = 0;
        }
    }
    versionMajor = static_cast<uint8_t>(major);
    versionMinor = static_cast<uint8_t>(minor);
    // These figures serve the trace alone. Their failure does not touch the result, which is that
    // of the version query.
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

// ---- Roles and path names ------------------------------------------------------------

uint8_t CardDotNetRoleOfCondition(uint8_t condition)
{
    // The second to fourth users are the bits 4, 8 and 16, not running numbers. A condition
    // without a role gives DOTNET_ROLE_NONE, for which VerifyPin has nothing to verify and
    // MakeAccessBytes grants nothing.
    switch (condition)
    {
    case CARD_PIN_USER1:
        return DOTNET_ROLE_USER;
    case CARD_PIN_USER2:
        return 4;
    case CARD_PIN_USER3:
        return 8;
    case CARD_PIN_USER4:
        return 16;
    case CARD_ACCESS_ADMIN:
        return DOTNET_ROLE_ADMIN;
    case CARD_ACCESS_ALWAYS:
        return DOTNET_ROLE_EVERYONE;
    default:
        return DOTNET_ROLE_NONE;
    }
}

uint8_t CardDotNetConditionOfRole(uint8_t role)
{
    // Inverts CardDotNetRoleOfCondition for the roles it names. An unknown role becomes
    // CARD_ACCESS_NEVER, so a doubtful value closes access instead of opening it.
    switch (role)
    {
    case DOTNET_ROLE_USER:
        return CARD_PIN_USER1;
    case DOTNET_ROLE_ADMIN:
        return CARD_ACCESS_ADMIN;
    case DOTNET_ROLE_EVERYONE:
        return CARD_ACCESS_ALWAYS;
    case 4:
        return CARD_PIN_USER2;
    case 8:
        return CARD_PIN_USER3;
    case 16:
        return CARD_PIN_USER4;
    default:
        return CARD_ACCESS_NEVER;
    }
}

bool CardDotNetToText(const CardPath* path, char* text, uint64_t size)
{
    if (text == nullptr || size == 0)
        return false;
    // Emptied before the path is checked, so that after a refusal the text is still a terminated,
    // empty string.
    text[0] = '\0';
    // The length must leave room for the terminator: with a 260-byte buffer 259 characters pass
    // and 260 do not. A null pointer is accepted for an empty path.
    if (path == nullptr || path->length >= 260 || path->length >= size ||
        (path->path == nullptr && path->length != 0))
        return false;
    if (path->length != 0)
        std::memcpy(text, path->path, path->length);
    text[path->length] = '\0';
    return true;
}

namespace
{

// Room of a path text (the longest name the card interface hands in, 259
// characters, and its terminator).
constexpr uint64_t kPathRoom = 260;
// The room of a directory listing.
constexpr uint64_t kListingRoom = 16 * 1024;
// Stands for an unknown count, also in the PIN status cache, so that a failed query is not
// mistaken for 0, which the callers read as locked.
constexpr uint64_t kUnknownTries = 255;
// The PIN-pad forms: the PIN block sizes and 4 to 8 digits.
constexpr uint16_t kPadDigits = 0x0408;
constexpr uint16_t kPadVerifyBlock = 6;
constexpr uint16_t kPadChangeBlock = 16;
// The default administrator key's setting: 24 bytes as 48 hex digits (an
// optional "0x" first); it has no built-in value.
const char kDotNetSection[] = "SmartCard DotNet";
const char kDotNetAdminKeyName[] = "DefaultAdminKey";
// The longest new PIN of the secured change: padded, it fills 64 bytes.
constexpr uint64_t kSecuredPinMax = 56;

// The EC mechanisms offered while [SmartCard] SimulateUnsupported is on.
bool IsEcMechanism(CK_MECHANISM_TYPE mechanism)
{
    // The same values as the entries after the two RSA ones in GetMechanismList; both places have
    // to change together.
    return (mechanism >= 0x1040 && mechanism <= 0x1046) || mechanism == 0x1050;
}

// Bytes wiped when the holder is released (keys, responses, PINs).
template <size_t N> struct Wiped
{
    // The zero start is relied on: SecuredChange fills 20 of 24 key bytes and leaves the last four
    // as they are. The destructor wipes on early returns as well.
    uint8_t bytes[N] = {};
    ~Wiped() { SecureWipe(bytes, N); }
};

// The P2 of a PIN-pad command: the role's number.
uint8_t PadReferenceOfRole(uint8_t role)
{
    // Turns the role's bit into its position: 1, 2, 4, 8 and 16 become 1 to 5. Another value, such
    // as a combination of bits, gives 0.
    switch (role)
    {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    case 8:
        return 4;
    case 16:
        return 5;
    default:
        return 0;
    }
}

// Both records given and within their room.
bool PinPairUsable(const PinRecord* first, const PinRecord* second)
{
    // The lengths later drive copies and digests of value, so they are checked against the arrays
    // before any use.
    return first != nullptr && second != nullptr && first->length <= sizeof first->value &&
           second->length <= sizeof second->value;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

// ---- Mechanisms ----------------------------------------------------------------------

CK_RV CCardDotNet::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                    CKM_RSA_X_509,
                                                    0x1040,
                                                    0x1041,
                                                    0x1042,
                                                    0x1043,
                                                    0x1044,
                                                    0x1045,
                                                    0x1046,
                                                    0x1050};
    // The two RSA entries stand first so that a count of 2 cuts the table right after them; an
    // entry put before them would change what is offered.
    const CK_ULONG offered = CardGlobalSettings().simulateUnsupported.load() ? 10 : 2;
    if (list == nullptr)
    {
        *count = offered;
        return CKR_OK;
    }
    if (*count < offered)
    {
        *count = offered;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(kMechanisms, kMechanisms + offered, list);
    *count = offered;
    return CKR_OK;
}

CK_RV CCardDotNet::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (IsEcMechanism(mechanism))
    {
        if (!CardGlobalSettings().simulateUnsupported.load())
            return CKR_MECHANISM_INVALID;
        info->flags = mechanism == 0x1040 ? 0x10001 : mechanism == 0x1050 ? 0x80001 : 0x2801;
        uint64_t smallest = 0;
        uint64_t largest = 0;
        const char* name = nullptr;
        uint64_t bits = 0;
        size_t index = 0;
        // The range spans the known curves: sizes of 256, 384 and 521 would give 256 to 521. Zero
        // marks the smallest as not yet set, because a plain minimum starting from 0 would stay 0.
        while (EccEnumCurves(name, bits, index))
        {
            smallest = smallest == 0 ? bits : std::min(smallest, bits);
            largest = std::max(largest, bits);
        }
        info->ulMinKeySize = smallest;
        info->ulMaxKeySize = largest;
        return CKR_OK;
    }
    if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    // The range is worked out once and kept in keySizes, where 0 in the first entry means not
    // known yet. The settings come first, then the card, then 1024 to 2048. That last pair is kept
    // as well, so a card that failed to answer is not asked again.
    if (keySizes[0] == 0)
    {
        const CardSettings& settings = CardGlobalSettings();
        keySizes[0] = settings.miniDriverMinKeySize.load();
        // The largest size is raised to the smallest if the setting is lower: 2048 and 1024 become
        // 2048 and 2048.
        keySizes[1] = std::max<uint64_t>(settings.miniDriverMaxKeySize.load(), keySizes[0]);
    }
    if (keySizes[0] == 0 && QueryKeySizes(keySizes) != CKR_OK)
    {
        keySizes[0] = 1024;
        keySizes[1] = 2048;
    }
    info->flags = mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN ? 0x10001 : 0x67B01;
    info->ulMinKeySize = keySizes[0];
    info->ulMaxKeySize = keySizes[1];
    return CKR_OK;
}

// ---- The serial number ---------------------------------------------------------------

CK_RV CCardDotNet::GetSerialNumber(char* text, uint64_t* length)
{
    if (text == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint8_t bytes[16] = {};
    uint64_t got = 0;
    // The flag picks the source of the number: a 12-byte card property or up to 16 bytes of the
    // file "cardid".
    if ((atrTableFlags & 1) != 0)
    {
        got = 12;
        if (const CK_RV rv = GetCardProperty(6, bytes, &got))
        {
            TraceWrite("CardDotNet - Failed to get card number property");
            return rv;
        }
        // Two closing FF bytes are taken as filler, leaving 10 bytes; a single FF at the end
        // leaves all 12.
        if (got == 12 && bytes[10] == 0xFF && bytes[11] == 0xFF)
            got = 10;
    }
    else
    {
        got = sizeof bytes;
        if (const CK_RV rv = ReadCardFile("cardid", bytes, &got))
        {
            TraceWrite("CardDotNet - Failed to read cardid file");
            return rv;
        }
    }
    // Sixteen bytes give at most 32 hex digits, so the terminator fits too. The count below starts
    // at -1 so that the call fails when no conversion was made.
    char serial[40] = {};
    int64_t characters = -1;
    if (BcdDigitCount(bytes, got) == 1)
        characters = BcdToString(bytes, got, serial, sizeof serial);
    else if (got != 0)
        characters = HexEncode(bytes, got, serial, sizeof serial);
    if (characters <= 0)
    {
        TraceWrite("CardDotNet - Failed to convert cardid file");
        return CKR_FUNCTION_FAILED;
    }
    // When the caller's room is smaller than the text, the front is dropped and the end kept: 32
    // digits into 16 characters give the last 16. A terminator is added only if room is left, so
    // callers have to go by *length.
    const uint64_t count = std::min<uint64_t>(*length, static_cast<uint64_t>(characters));
    std::memcpy(text, serial + (characters - count), count);
    if (count < *length)
        text[count] = '\0';
    *length = count;
    return CKR_OK;
}

CK_RV CCardDotNet::WriteSerialNumber(const char* text, uint64_t length, PinRecord* pin)
{
    if (text == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint8_t value[16];
    // Bytes that the conversion does not fill stay FF, and all 16 are written to the file.
    std::memset(value, 0xFF, sizeof value);
    // A text of digits alone is packed as BCD; any other, or one of 100 characters or more, goes
    // the hex way. An empty text yields no hex digits and fails.
    const bool digits = length != 0 && length < 100 &&
                        std::all_of(text, text + length, [](char c) { return c >= '0' && c <= '9'; });
    bool converted = false;
    if (digits)
    {
        converted = BcdFromString(text, length, value, sizeof value) == 0;
        if (converted)
            TraceWrite("CardDotNet - Card serial number BCD coded");
    }
    else
    {
        uint64_t start = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
        std::string hex;
        // Characters that are not hex digits, such as separators, are dropped, and an odd count is
        // filled up with F: "0x12-AB-3" becomes 12AB3F, three bytes followed by thirteen of FF.
        for (uint64_t i = start; i < length; ++i)
            if (IsHexDigit(text[i]))
                hex += text[i];
        if (hex.size() % 2 != 0)
            hex += 'F';
        // The decoder has to report exactly the expected byte count, so a text too long for the 16
        // bytes is refused instead of being cut.
        converted = !hex.empty() && HexDecodeStrict(hex.data(), hex.size(), value, sizeof value) ==
                                        static_cast<int64_t>(hex.size() / 2);
        if (converted)
            TraceWrite("CardDotNet - Card serial number binary coded");
    }
    if (!converted)
    {
        TraceWrite("CardDotNet - Card serial number convert failed");
        return CKR_FUNCTION_FAILED;
    }
    // The PIN is verified after the conversion, so a malformed number costs no try.
    if (const CK_RV rv = VerifyPinWithStatus(pin))
    {
        TraceWrite("CardDotNet - Failed to verify pin before write");
        return rv;
    }
    if (const CK_RV rv = WriteCardFile("cardid", value, sizeof value))
    {
        TraceWrite("CardDotNet - Failed to write cardid file");
        return rv;
    }
    return CKR_OK;
}

CK_RV CCardDotNet::SelectRoot()
{
    // The file operations name their file by its path in each call, so there is no current
    // directory to reset and no command to send.
    return CKR_OK;
}

// ---- PINs and roles ------------------------------------------------------------------

uint64_t CCardDotNet::GetPinStatus(const PinRecord* pin, bool askCard)
{
    if (pin == nullptr)
        return kUnknownTries;
    CardPinStatusEntry* entry = nullptr;
    // Entries are matched by PIN type. Type and reference both FF mark a free entry, which must
    // not match a record whose own type is FF.
    for (CardPinStatusEntry& e : pinStatusCache)
        if (e.pinType == pin->pinType && !(e.pinType == 0xFF && e.pinReference == 0xFF))
        {
            entry = &e;
            break;
        }
    if (!askCard)
        return entry != nullptr ? entry->triesLeft : kUnknownTries;
    uint64_t tries = kUnknownTries;
    if (GetTriesRemaining(pin->reference, &tries) != CKR_OK)
        tries = kUnknownTries;
    // A PIN seen for the first time takes the first free entry. With the cache full the count is
    // still returned but not kept, so a later call without askCard gives 255.
    if (entry == nullptr)
        for (CardPinStatusEntry& e : pinStatusCache)
            if (e.pinType == 0xFF && e.pinReference == 0xFF)
            {
                entry = &e;
                break;
            }
    if (entry != nullptr)
    {
        entry->pinType = pin->pinType;
        entry->pinReference = pin->reference;
        entry->triesLeft = tries;
    }
    return tries;
}

void CCardDotNet::SetPinStatus(const PinRecord* pin, uint64_t)
{
    if (pin == nullptr)
        return;
    // The count passed in is ignored: the entry becomes unknown until GetPinStatus is next told to
    // ask the card.
    for (CardPinStatusEntry& e : pinStatusCache)
        if (e.pinType == pin->pinType && !(e.pinType == 0xFF && e.pinReference == 0xFF))
            e.triesLeft = kUnknownTries;
}

bool CCardDotNet::DefaultAdminKey(uint8_t key[24])
{
    char text[80] = {};
    bool found = false;
    if (GetCardConfigString(kDotNetSection, kDotNetAdminKeyName, 0, text, sizeof text) && text[0] != '\0')
    {
        const char* digits = text;
        if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits += 2;
        // Exactly 48 hex digits are needed after the optional prefix; the length test keeps a
        // shorter or longer text from the decoder.
        found = std::strlen(digits) == 48 && HexDecodeStrict(digits, 48, key, 24) == 24;
        if (!found)
            // The value is a secret: only its name is traced.
            TraceWrite("CardDotNet - Bad setting %s, 24 bytes in hex needed", kDotNetAdminKeyName);
    }
    // The text and, on failure, a partly decoded key are secrets too, so they are wiped before the
    // return.
    SecureWipe(text, sizeof text);
    if (!found)
        SecureWipe(key, 24);
    return found;
}

CK_RV CCardDotNet::ChallengeResponse(const uint8_t* key, uint64_t keyLength, bool role, uint8_t response[8],
                                     const char* noChallenge, const char* noEncryption)
{
    // role chooses between the service's two challenges. The challenge lands in response and is
    // encrypted in place, so on success the buffer holds the answer, and after a failed encryption
    // it is wiped.
    const CK_RV rv = role ? GetRoleChallenge(response) : GetChallenge(response, 8);
    if (rv != CKR_OK)
    {
        // The caller's text is used as the trace format, so it has to be a fixed text without
        // percent signs.
        TraceWrite(noChallenge);
        return rv;
    }
    // DES for an 8-byte key, triple DES for 16 or 24 bytes, in ECB mode.
    if (HelperTripleDesCbc(response, 8, key, keyLength, true, false, nullptr) != CKR_OK)
    {
        SecureWipe(response, 8);
        TraceWrite(noEncryption);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV CCardDotNet::ResponseOfValue(const PinRecord& value, bool role, uint8_t response[8],
                                   const char* noChallenge, const char* noEncryption)
{
    // The length tells the two forms apart: 8 bytes are a response computed elsewhere and are
    // passed on as they are, while any other length is a key for a fresh challenge. A single-DES
    // key of 8 bytes can therefore not be given this way.
    if (value.length == 8)
    {
        std::memcpy(response, value.value, 8);
        return CKR_OK;
    }
    return ChallengeResponse(value.value, value.length, role, response, noChallenge, noEncryption);
}

CK_RV CCardDotNet::SendPinPadCommand(uint8_t ins, uint8_t role, const uint8_t* data, uint64_t length)
{
    // The pad flags are off for the selection, which carries no PIN, and are put back before the
    // PIN command. reader is not tested here; VerifyPin and ChangePin do that and also set the PIN
    // block and digit limits first.
    const uint8_t flags = reader->pinPadFlags;
    reader->pinPadFlags = 0;
    static const uint8_t kService[] = {'M', 'S', 'C', 'M'};
    uint16_t sw = 0;
    if (SendCommand(0x00, 0xA4, 0x04, 0x00, kService, sizeof kService, nullptr, nullptr, &sw, 500) !=
            CKR_OK ||
        sw != 0x9000)
        TraceWrite("CardDotNet - Failed to select service, will try to continue");
    reader->pinPadFlags = flags;
    const uint8_t saved = sensitiveCommand;
    // Set around the PIN command and then returned to its earlier value, not to 0, so a caller
    // that had set it keeps it set, after a failure too.
    sensitiveCommand = 1;
    const CK_RV rv =
        SendCommand(0x00, ins, 0x00, PadReferenceOfRole(role), data, length, nullptr, nullptr, &sw, 500);
    sensitiveCommand = saved;
    if (rv != CKR_OK)
    {
        TraceWrite("CardDotNet - Failed to send pin pad command");
        return rv;
    }
    if (sw != 0x9000)
    {
        TraceWrite("CardDotNet - Bad response from pin pad");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV CCardDotNet::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr || pin->length > sizeof pin->value)
        return CKR_ARGUMENTS_BAD;
    const uint8_t role = pin->reference;
    if (role == DOTNET_ROLE_NONE)
        return CKR_OK;
    CK_RV rv = CKR_OK;
    if (role == DOTNET_ROLE_ADMIN)
    {
        Wiped<8> response;
        // The value is taken as the key whatever its length, unlike in ResponseOfValue: 8 bytes
        // here are a DES key. A ready response goes in through AuthenticateAdmin instead.
        rv = ChallengeResponse(pin->value, pin->length, false, response.bytes,
                               "CardDotNet - Failed to generate challenge",
                               "CardDotNet - Failed to encrypt challenge");
        if (rv == CKR_OK)
        {
            const CardSpan span{8, response.bytes};
            rv = AuthenticateAdmin(&span);
            if (rv != CKR_OK)
                TraceWrite("CardDotNet - Failed to verify challenge");
        }
    }
    else if (pin->length == 0 && reader != nullptr && reader->pinPadPresent != 0)
    {
        reader->pinBlock = kPadVerifyBlock;
        reader->pinDigits = kPadDigits;
        std::memset(pin->value, 0xFF, 8);
        pin->length = 8;
        rv = SendPinPadCommand(0x20, role, pin->value, pin->length);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to verify pin with pin pad");
    }
    else if (role == DOTNET_ROLE_USER)
    {
        rv = RemoteVerifyPin(role, pin->value, pin->length);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to verify user pin");
    }
    else
    {
        rv = Authenticate(0, role, pin->value, pin->length, nullptr, nullptr);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to verify role pin");
    }
    // Whatever the cause, a failure is reported as a PIN error, and the tries left are read afresh
    // to tell a blocked PIN (0) from a wrong one. If the count cannot be read it is 255, which
    // gives CKR_PIN_INCORRECT.
    if (rv != CKR_OK)
        return GetPinStatus(pin, true) == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    // A cached count below 3 dates from before this success, so it is read again; 3 or more, or
    // the unknown 255, costs no extra command.
    if (GetPinStatus(pin, false) < 3)
        GetPinStatus(pin, true);
    return CKR_OK;
}

CK_RV CCardDotNet::SecuredChange(uint8_t role, const PinRecord* oldPin, const PinRecord* newPin)
{
    // The key: SHA-1 of the old PIN and four zero bytes (triple DES).
    Wiped<24> key;
    Sha1Context digest;
    // The digest's state follows the PIN: wiped on every way out.
    struct WipeDigest
    {
        Sha1Context& context;
        ~WipeDigest() { SecureWipe(&context, sizeof context); }
    } wipeDigest{digest};
    Sha1Init(digest);
    Sha1Update(digest, oldPin->value, oldPin->length);
    Sha1Final(digest, key.bytes);
    // The card's random value, encrypted under that key.
    Wiped<8> random;
    uint64_t randomLength = sizeof random.bytes;
    // Mode 1 without a PIN asks for the random value in place of a verification; randomLength goes
    // in as the room and comes back as the bytes received.
    if (const CK_RV rv = Authenticate(1, role, nullptr, 0, random.bytes, &randomLength))
    {
        TraceWrite("CardDotNet - Failed to get session pin random");
        return rv;
    }
    // An empty answer is refused: without a random value the session digest would depend on the
    // PIN alone and be the same each time.
    if (randomLength == 0 || HelperTripleDesCbc(random.bytes, randomLength, key.bytes, sizeof key.bytes,
                                                false, false, nullptr) != CKR_OK)
    {
        TraceWrite("CardDotNet - Failed to decrypt session pin random");
        return CKR_FUNCTION_FAILED;
    }
    // The session value proves the old PIN: SHA-1 of the random value and
    // the PIN.
    Wiped<20> session;
    Sha1Init(digest);
    Sha1Update(digest, random.bytes, randomLength);
    Sha1Update(digest, oldPin->value, oldPin->length);
    Sha1Final(digest, session.bytes);
    // The new PIN padded with p bytes of value p (1 to 8), encrypted.
    Wiped<64> sealed;
    // Padding is added even when the length already divides by 8: a PIN of 4 bytes gets four bytes
    // of 04 (8 in all), one of 8 gets eight of 08 (16 in all), and the longest, 56, fills the 64
    // bytes exactly. The length limit is checked by ChangePin, not here.
    const uint64_t pad = 8 - newPin->length % 8;
    const uint64_t sealedLength = newPin->length + pad;
    std::memcpy(sealed.bytes, newPin->value, newPin->length);
    std::memset(sealed.bytes + newPin->length, static_cast<int>(pad), pad);
    if (HelperTripleDesCbc(sealed.bytes, sealedLength, key.bytes, sizeof key.bytes, true, false, nullptr) !=
        CKR_OK)
    {
        TraceWrite("CardDotNet - Failed to encrypt new pin");
        return CKR_FUNCTION_FAILED;
    }
    // Mode 2 sends the session digest as proof and the new PIN encrypted, with the role
    // authorising the change of its own PIN. UnlockPin uses mode 1, where the administrator
    // authorises.
    if (const CK_RV rv = ChangeAuthenticator(2, role, session.bytes, sizeof session.bytes, role, sealed.bytes,
                                             sealedLength))
    {
        TraceWrite("CardDotNet - Failed to change key");
        return rv;
    }
    return CKR_OK;
}

CK_RV CCardDotNet::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (!PinPairUsable(oldPin, newPin))
        return CKR_ARGUMENTS_BAD;
    const uint8_t role = oldPin->reference;
    // The pad is used only when both PINs are empty and the reader has one; with either PIN given,
    // the values in the records are used.
    const bool padded =
        oldPin->length == 0 && newPin->length == 0 && reader != nullptr && reader->pinPadPresent != 0;
    // The secured change pads the new PIN to at most 64 bytes: a longer PIN
    // is refused before the card is asked anything.
    if (!padded && role != DOTNET_ROLE_USER && role != DOTNET_ROLE_ADMIN && newPin->length > kSecuredPinMax)
    {
        TraceWrite("CardDotNet - New pin too big");
        return CKR_PIN_INVALID;
    }
    CK_RV rv = CKR_OK;
    if (padded)
    {
        reader->pinBlock = kPadChangeBlock;
        reader->pinDigits = kPadDigits;
        uint8_t blank[16];
        std::memset(blank, 0xFF, sizeof blank);
        rv = SendPinPadCommand(0x24, role, blank, sizeof blank);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to change pin with pin pad");
    }
    else if (role == DOTNET_ROLE_USER)
    {
        rv = ChangeReferenceData(0, role, oldPin->value, oldPin->length, newPin->value, newPin->length);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to change pin");
    }
    else if (role == DOTNET_ROLE_ADMIN)
    {
        // An old value of 8 bytes is the response itself, any other the key.
        Wiped<8> response;
        rv = ResponseOfValue(*oldPin, false, response.bytes,
                             "CardDotNet - Failed to generate change key challenge",
                             "CardDotNet - Failed to encrypt change key challenge");
        if (rv == CKR_OK)
        {
            rv = ChangeReferenceData(0, role, response.bytes, 8, newPin->value, newPin->length);
            if (rv != CKR_OK)
                TraceWrite("CardDotNet - Failed to change key");
        }
    }
    else
        rv = SecuredChange(role, oldPin, newPin);
    // The tries left are read after success and failure alike, and a count of 0 outranks the
    // result of the change. Other failures are folded into CKR_PIN_INCORRECT, so the step that
    // failed can be seen in the trace alone.
    if (GetPinStatus(oldPin, true) == 0)
        return CKR_PIN_LOCKED;
    if (rv != CKR_OK)
        return CKR_PIN_INCORRECT;
    // Ends the role's authentication after the change. Its own result is not looked at, since the
    // PIN has been changed by then.
    Deauthenticate(role);
    return CKR_OK;
}

CK_RV CCardDotNet::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (!PinPairUsable(unblock, newPin))
        return CKR_ARGUMENTS_BAD;
    // newPin's role names the PIN to unlock; unblock holds the administrator's value, either a
    // ready response or a key.
    const uint8_t role = newPin->reference;
    // Compares with the response that GenerateRandom prepared from the default key. It serves the
    // warning alone and does not affect the result.
    if (TraceIsOn() && unblock->length == 8 && hasDefaultResponse != 0 &&
        std::memcmp(unblock->value, defaultResponse, 8) == 0)
        TraceWrite("CardDotNet - WARNING: Default SO key is used");
    CK_RV rv = CKR_OK;
    if (role == DOTNET_ROLE_ADMIN)
    {
        TraceWrite("CardDotNet - Unlock admin key not supported");
        rv = CKR_FUNCTION_NOT_SUPPORTED;
    }
    else
    {
        Wiped<8> response;
        // The first user's PIN is unblocked against the ordinary challenge, another role's against
        // the role challenge. The change call below is chosen by the same test, and the two have
        // to stay in step.
        rv = ResponseOfValue(*unblock, role != DOTNET_ROLE_USER, response.bytes,
                             "CardDotNet - Failed to generate unlock pin challenge",
                             "CardDotNet - Failed to encrypt unlock pin challenge");
        if (rv == CKR_OK)
        {
            rv = role == DOTNET_ROLE_USER
                     ? ChangeReferenceData(1, role, response.bytes, 8, newPin->value, newPin->length)
                     : ChangeAuthenticator(1, DOTNET_ROLE_ADMIN, response.bytes, 8, role, newPin->value,
                                           newPin->length);
            if (rv != CKR_OK)
                TraceWrite("CardDotNet - Failed to unlock pin");
        }
    }
    // Asked whatever happened before: with no tries left the PIN counts as locked even if the
    // change reported success. Otherwise the result is passed on unchanged, unlike in ChangePin.
    if (GetPinStatus(newPin, true) == 0)
    {
        TraceWrite("CardDotNet - Pin still locked");
        return CKR_PIN_INCORRECT;
    }
    return rv;
}

CK_RV CCardDotNet::AuthenticateAdmin(const CardSpan* response)
{
    if (response == nullptr || (response->data == nullptr && response->length != 0))
        return CKR_ARGUMENTS_BAD;
    // The span holds the finished response, not the key, so the caller must have fetched and
    // encrypted the challenge beforehand.
    return ExternalAuthenticate(response->data, response->length);
}

CK_RV CCardDotNet::GenerateRandom(uint8_t flag, CardSpan* output)
{
    if (output == nullptr || (output->data == nullptr && output->length != 0))
        return CKR_ARGUMENTS_BAD;
    Wiped<8> challenge;
    // Random bytes are the card's challenges, fetched 8 at a time: 20 bytes take three, of which
    // the last gives 4. A failure ends the call with the earlier part already written, and a
    // length of 0 sends nothing.
    for (uint64_t filled = 0; filled < output->length;)
    {
        const CK_RV rv =
            flag == CARD_PIN_USER1 ? GetChallenge(challenge.bytes, 8) : GetRoleChallenge(challenge.bytes);
        if (rv != CKR_OK)
            return rv;
        const uint64_t take = std::min<uint64_t>(8, output->length - filled);
        std::memcpy(output->data + filled, challenge.bytes, take);
        filled += take;
    }
    // Exactly 8 bytes may be a challenge the caller means to answer, so the default key's answer
    // is prepared for the comparison in UnlockPin. The earlier one is dropped first: it belongs to
    // an older challenge and must not be matched if no new one can be made.
    if (output->length == 8)
    {
        hasDefaultResponse = 0;
        SecureWipe(defaultResponse, sizeof defaultResponse);
        Wiped<24> key;
        if (DefaultAdminKey(key.bytes))
        {
            std::memcpy(defaultResponse, output->data, 8);
            if (HelperTripleDesCbc(defaultResponse, 8, key.bytes, sizeof key.bytes, true, false, nullptr) ==
                CKR_OK)
                hasDefaultResponse = 1;
            else
                SecureWipe(defaultResponse, sizeof defaultResponse);
        }
        SetChallengeValid(true);
    }
    return CKR_OK;
}

// ---- Files ---------------------------------------------------------------------------

CK_RV CCardDotNet::VerifyBefore(PinRecord* pin, const char* failed)
{
    if (pin == nullptr || pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    const CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
        TraceWrite(failed);
    return rv;
}

CK_RV CCardDotNet::MakeAccessBytes(const CardAccessList* access, uint8_t bytes[3])
{
    if (access == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The result has one byte per role of this table and one bit per access condition. For example
    // the conditions always, first user and administrator give 07, 06 and 04.
    static const uint8_t kRowRoles[3] = {DOTNET_ROLE_ADMIN, DOTNET_ROLE_USER, DOTNET_ROLE_EVERYONE};
    static const uint8_t kRights[3] = {0x04, 0x02, 0x01};
    for (int row = 0; row < 3; ++row)
    {
        bytes[row] = 0;
        for (int condition = 0; condition < 3; ++condition)
        {
            const uint8_t role = CardDotNetRoleOfCondition(access->access[condition]);
            // The administrator's row also gets the rights of the other roles. Roles 4, 8 and 16
            // have no row of their own, so a right of theirs shows up in the administrator's byte
            // alone.
            const bool granted = role == DOTNET_ROLE_EVERYONE || role == kRowRoles[row] ||
                                 (row == 0 && role != DOTNET_ROLE_NONE);
            if (granted)
                bytes[row] |= kRights[condition];
        }
    }
    return CKR_OK;
}

CK_RV CCardDotNet::CreateDF(uint64_t, const CardSpan*, const CardAccessList*, PinRecord* pin, CardPath* path)
{
    char name[kPathRoom];
    CardDotNetToText(path, name, sizeof name);
    if (const CK_RV rv = VerifyBefore(pin, "CardDotNet - Failed to verify pin before create"))
        return rv;
    // Directories get these fixed bytes, in the row order of MakeAccessBytes; the access list
    // passed in is not used.
    static const uint8_t kAccess[3] = {0x06, 0x06, 0x04};
    if (const CK_RV rv = CreateCardDirectory(name, kAccess))
    {
        TraceWrite("CardDotNet - Failed to create directory");
        return rv;
    }
    TraceWrite("CardDotNet - Directory '%s' created", name);
    return CKR_OK;
}

CK_RV CCardDotNet::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                            PinRecord* pin, CardPath* path)
{
    char name[kPathRoom];
    CardDotNetToText(path, name, sizeof name);
    if (const CK_RV rv = VerifyBefore(pin, "CardDotNet - Failed to verify pin before create"))
        return rv;
    const uint64_t dataLength = content != nullptr && content->data != nullptr ? content->length : 0;
    // A size of 0 means as large as the content; with no content either, the file is created with
    // size 0.
    if (size == 0)
        size = dataLength;
    // Checked before the cast to 32 bits below, which would otherwise silently shorten a larger
    // size.
    if (size > 0x7FFFFFFF)
        return CKR_ARGUMENTS_BAD;
    uint8_t bytes[3];
    if (const CK_RV rv = MakeAccessBytes(access, bytes))
    {
        TraceWrite("CardDotNet - Failed to create ACL");
        return rv;
    }
    if (const CK_RV rv = CreateCardFile(name, bytes, static_cast<uint32_t>(size)))
    {
        TraceWrite("CardDotNet - Failed to create file");
        return rv;
    }
    TraceWrite("CardDotNet - File '%s' created", name);
    // Content is written in a second step, so if that fails the file has already been created and
    // is not removed here.
    if (dataLength != 0)
        if (const CK_RV rv = WriteCardFile(name, content->data, dataLength))
        {
            TraceWrite("CardDotNet - Failed to write file");
            return rv;
        }
    return CKR_OK;
}

CK_RV CCardDotNet::DeleteFile(CardPath* path, PinRecord* pin)
{
    char name[kPathRoom];
    CardDotNetToText(path, name, sizeof name);
    if (const CK_RV rv = VerifyBefore(pin, "CardDotNet - Failed to verify pin before delete"))
        return rv;
    // The name alone decides: "mscp\cmapfile" is deleted as a file and "mscp" as a directory,
    // without asking the card which it is.
    if (std::strchr(name, '\\') != nullptr)
    {
        const CK_RV rv = DeleteCardFile(name);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to delete file");
        return rv;
    }
    const CK_RV rv = DeleteCardDirectory(name);
    if (rv != CKR_OK)
        TraceWrite("CardDotNet - Failed to delete directory");
    return rv;
}

CK_RV CCardDotNet::DeleteAllFiles(PinRecord* soPin)
{
    if (const CK_RV rv = VerifyBefore(soPin, "CardDotNet - Failed to verify pin before delete"))
        return rv;
    std::unique_ptr<char[]> names(new (std::nothrow) char[kListingRoom]);
    if (!names)
    {
        TraceWrite("CardDotNet - Out of memory");
        return CKR_HOST_MEMORY;
    }
    // A listing that cannot be had is treated as nothing to delete and gives success.
    if (GetFiles("mscp", names.get(), kListingRoom) != CKR_OK)
        return CKR_OK;
    static const uint8_t kEmptyMap[86] = {};
    // The names stand one after another, each with its terminator, and an empty name ends the
    // list, so an empty listing ends the loop at once.
    for (const char* name = names.get(); *name != '\0'; name += std::strlen(name) + 1)
    {
        char path[32];
        // The prefix takes 5 characters and the terminator one, so names of up to 26 characters
        // fit the 32 bytes. A longer one is skipped, not cut, since a cut path would name another
        // file.
        if (std::strlen(name) + 5 >= sizeof path)
            continue;
        std::snprintf(path, sizeof path, "mscp\\%s", name);
        // This file is kept and overwritten with 86 zero bytes, while the others are deleted. A
        // failure on one file is traced and the loop goes on, so the final CKR_OK does not prove
        // that the directory was cleared.
        if (std::strcmp(path, "mscp\\cmapfile") == 0)
        {
            if (WriteCardFile(path, kEmptyMap, sizeof kEmptyMap) != CKR_OK)
                TraceWrite("CardDotNet - Failed to reset file '%s'", path);
        }
        else if (DeleteCardFile(path) != CKR_OK)
            TraceWrite("CardDotNet - Failed to delete file '%s'", path);
    }
    return CKR_OK;
}

CK_RV CCardDotNet::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    if (output == nullptr || output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    char name[kPathRoom];
    CardDotNetToText(path, name, sizeof name);
    if (const CK_RV rv = VerifyBefore(pin, "CardDotNet - Failed to verify pin before read"))
        return rv;
    // The read replaces output->length by the bytes received, so the room is saved first:
    // unpacking into the same buffer needs its full size.
    const uint64_t capacity = output->length;
    if (const CK_RV rv = ReadCardFile(name, output->data, &output->length))
    {
        TraceWrite("CardDotNet - Failed to read file value");
        return rv;
    }
    if (CardDotNetIsCompressibleFile(name) && UncompressData(output->data, &output->length, capacity))
        TraceWrite("CardDotNet - Uncompressed data (%d bytes)", output->length);
    return CKR_OK;
}

CK_RV CCardDotNet::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (data == nullptr || (data->data == nullptr && data->length != 0))
        return CKR_ARGUMENTS_BAD;
    char name[kPathRoom];
    CardDotNetToText(path, name, sizeof name);
    if (const CK_RV rv = VerifyBefore(pin, "CardDotNet - Failed to verify pin before write"))
        return rv;
    const CK_RV rv = WriteCardFile(name, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("CardDotNet - Failed to write file value");
    return rv;
}

bool CCardDotNet::FileExists(const char* path)
{
    if (path == nullptr)
        return false;
    // The last backslash splits directory and name: "mscp\cmapfile" is looked up as cmapfile in
    // the listing of mscp. Without a backslash the listing is asked for with a null directory.
    const char* slash = std::strrchr(path, '\\');
    const std::string directory = slash != nullptr ? std::string(path, slash) : std::string();
    const char* file = slash != nullptr ? slash + 1 : path;
    std::unique_ptr<char[]> names(new (std::nothrow) char[kListingRoom]);
    // Lack of memory and a failed listing also give false, so false means not seen and does not
    // prove that the file is absent.
    if (!names ||
        GetFiles(slash != nullptr ? directory.c_str() : nullptr, names.get(), kListingRoom) != CKR_OK)
        return false;
    for (const char* name = names.get(); *name != '\0'; name += std::strlen(name) + 1)
    {
        TraceWrite("CardDotNet - Found '\\%s\\%s'", directory.c_str(), name);
        if (std::strcmp(name, file) == 0)
            return true;
    }
    return false;
}
