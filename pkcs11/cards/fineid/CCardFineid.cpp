// The FINEID and MyEID drivers (see CCardFineid.h).
#include "pkcs11/cards/fineid/CCardFineid.h"

#include "der/crypto/RsaPadding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/setcos/SetecBuffers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

constexpr uint32_t kCreateTimeout = 1000;
constexpr uint32_t kGenerateTimeout = 30000;
// The least room FormatHeader accepts. Its longest header, with a 16-byte name, takes 43 bytes.
constexpr uint64_t kHeaderRoom = 64;
constexpr uint64_t kNameMax = 16;
// Cryptogram bytes that SetcosDecipher sends in one command; the padding indicator comes on top,
// hence its buffers of kPart + 1.
constexpr uint64_t kPart = 128;
// Bounds the cryptogram and the answer: 512 bytes are an RSA block of 4096 bits.
constexpr uint64_t kRoom = 512;
constexpr uint64_t kPinObject = 19;
// The PUK sits at bytes 8 to 15 of a PIN object, behind 8 bytes of PIN.
constexpr uint64_t kPukLength = 8;

const uint8_t kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
// Held as single characters so that sizeof gives 5, with no terminating zero to spoil the
// comparison in CreateCardFineid.
const uint8_t kMyEid[] = {'M', 'y', 'E', 'I', 'D'};

using Wiped = setec::WipedBuffer;
using setec::Hidden;

// Writes the high byte first, 0x1234 as 12 34. Bits above 16 are dropped, which is why CreateEF
// refuses sizes over 0xFFFF beforehand.
void PutTwo(uint8_t* out, uint64_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

// Needs at least two path bytes, which PrepareCreate checks first. 3F 00 50 15 gives 0x5015.
uint16_t LastId(const CardPath* path)
{
    return static_cast<uint16_t>(path->path[path->length - 2] << 8 | path->path[path->length - 1]);
}

// The whole path must match, so 3F00 does not match 3F00 5015; a null path matches nothing.
bool IsPath(const CardPath* path, const uint8_t* bytes, uint64_t length)
{
    return path != nullptr && path->path != nullptr && path->length == length &&
           std::memcmp(path->path, bytes, length) == 0;
}

// The RSA algorithm of a version 3 signature by the input's length, and
// the DigestInfo prefix that goes before the digest is sent.
struct RsaForm
{
    // Length of the complete input, prefix included.
    uint64_t length;
    // Bytes to skip at the front of the input so that the bare digest is left.
    uint64_t prefix;
    uint8_t algorithm;
};
// An input of 51 bytes is 19 bytes of DigestInfo and a 32-byte digest, so it shares algorithm 0x42
// with the bare 32-byte digest. The lengths must stay distinct, because SignRsaV3 searches by
// length alone and would take the last match.
constexpr RsaForm kRsaForms[] = {
    {16, 0, 0x11},  {20, 0, 0x12},  {28, 0, 0x32},  {32, 0, 0x42}, {34, 18, 0x11},
    {35, 15, 0x12}, {36, 0, 0x02},  {47, 19, 0x32}, {48, 0, 0x52}, {51, 19, 0x42},
    {64, 0, 0x62},  {67, 19, 0x52}, {83, 19, 0x62},
};

struct MechanismRow
{
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG minimum;
    CK_ULONG maximum;
    CK_FLAGS flags;
};
// Key sizes are in bits. GetMechanismInfo answers from these rows for version 3 cards, so a
// mechanism without a row is refused there.
constexpr MechanismRow kV3Mechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, 0x10001}, {CKM_RSA_PKCS, 1024, 4096, 0x67B01},
    {CKM_RSA_PKCS_OAEP, 1024, 4096, 0x67B01},         {CKM_RSA_PKCS_PSS, 1024, 4096, 0x7801},
    {CKM_EC_KEY_PAIR_GEN, 256, 521, 0x10001},         {CKM_ECDSA, 256, 521, 0x2801},
};
// CKM_ECDH1_DERIVE has no row in kV3Mechanisms, so GetMechanismInfo answers CKR_MECHANISM_INVALID
// for it.
constexpr CK_MECHANISM_TYPE kV3Candidates[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS,
    CKM_EC_KEY_PAIR_GEN,       CKM_ECDSA,    CKM_ECDH1_DERIVE,
};

} // namespace

// The neighbouring literals join into one string whose entries are parted by semicolons, so an
// entry added at the end needs a semicolon after the one before it. The row of nulls ends the
// table.
const CardAtrEntry kFineidAtrs[] = {
    {"3B7B180000806201545646696E454944;"
     "3BF5--00008131FE454D79454944--;"
     "3B8580014D7945494478;"
     "3BFB1800008131FE454D79454944345665786C6FD2;"
     "3B8F8001804F0CA000000306030001000000006A;"
     "3B7F9600008031B865B0850300EF1200F6829000",
     nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// ---- Construction -----------------------------------------------------------------------------

CCardFineid::CCardFineid(CReader* r, const uint8_t* a, uint64_t n) : CCardSetec44(r, a, n)
{
    typeCode = CARD_TYPE_FINEID;
    manufacturer = "VRK";
    model = "FINEID";
    classByte = 0x00;
    // The twelfth ATR byte decides, and just for ATRs of 20 bytes or more. In the table,
    // 3B7F9600008031B865B08503... has 03 there and becomes version 3, while
    // 3B8F8001804F0CA000000306... has 06 and stays version 1.
    const bool v3 = a != nullptr && n >= 20 && a[11] == 0x03;
    versionMajor = v3 ? 3 : 1;
    versionMinor = 0;
}

// The model is tested as well because CCardMyEID derives from this class and takes its version
// from the card: a MyEID of major version 3 or higher must not get the version 3 commands of
// FINEID.
bool CCardFineid::IsVersion3() const
{
    return std::strcmp(model, "MyEID") != 0 && versionMajor >= 3;
}

CK_RV CCardFineid::Send(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length,
                        uint8_t* out, uint64_t* outLength, uint16_t* sw, uint32_t timeout)
{
    return Command(classByte, ins, p1, p2, data, length, out, outLength, sw, timeout);
}

// ---- Mechanisms and PINs ----------------------------------------------------------------------

CK_RV CCardFineid::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (!IsVersion3())
        return CCardSetec44::GetMechanismList(list, count);
    return ListAcceptedMechanisms(kV3Candidates, sizeof kV3Candidates / sizeof kV3Candidates[0], list, count);
}

CK_RV CCardFineid::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (!IsVersion3())
        return CCardSetec44::GetMechanismInfo(mechanism, info);
    // A null info is allowed and turns the call into a plain question whether the mechanism is
    // supported.
    for (const MechanismRow& row : kV3Mechanisms)
        if (row.mechanism == mechanism)
        {
            if (info != nullptr)
            {
                info->ulMinKeySize = row.minimum;
                info->ulMaxKeySize = row.maximum;
                info->flags = row.flags;
            }
            return CKR_OK;
        }
    return CKR_MECHANISM_INVALID;
}

// Clears the record's local field before the base class sees it, so a value left from earlier use
// has no effect on this verification. A null record is passed on for the base class to judge.
CK_RV CCardFineid::VerifyPin(PinRecord* pin)
{
    if (pin != nullptr)
        pin->local = 0;
    return CCardSetec44::VerifyPin(pin);
}

// ---- Headers and access -----------------------------------------------------------------------

uint8_t CCardFineid::AccessByte(uint8_t value)
{
    switch (value)
    {
    case CARD_ACCESS_NEVER:
        return 0x0F;
    case CARD_PIN_USER1:
        return 0x01;
    case CARD_PIN_USER2:
        return 0x02;
    case CARD_ACCESS_ADMIN:
        return 0x03;
    default:
        return 0x00;
    }
}

// The first code takes the high half: CARD_PIN_USER1 with CARD_ACCESS_NEVER gives 0x1F. No code
// exceeds 0x0F, so the halves cannot overlap.
uint8_t CCardFineid::AccessPair(uint8_t a, uint8_t b)
{
    return static_cast<uint8_t>(AccessByte(a) << 4 | AccessByte(b));
}

// Builds the 62 template for CREATE FILE. On entry *length must hold the room in out, and on
// success it becomes the header's length. PrepareCreate supplies the file id, and
// CreateFileWithContent sends the result.
CK_RV CCardFineid::FormatHeader(uint8_t kind, uint16_t fileId, uint64_t size, const CardAccessList* access,
                                const uint8_t* name, uint64_t nameLength, uint8_t* out, uint64_t* length)
{
    if (out == nullptr || length == nullptr || *length < kHeaderRoom)
    {
        TraceWrite("CardFineid - We need 64 bytes for header");
        return CKR_DEVICE_ERROR;
    }
    // Stands in for a missing access list; it must live as long as the pointer taken from it on
    // the next line.
    const CardAccessList none;
    const uint8_t* a = (access != nullptr ? access : &none)->access;
    uint8_t descriptor = 0x01;
    // These are the values for an elementary file. A directory replaces the first byte and keeps
    // the second, a key file replaces both.
    uint8_t first = AccessPair(a[0], a[1]);
    uint8_t second = AccessPair(a[4], CARD_ACCESS_NEVER);
    if (kind == kFileDirectory)
    {
        descriptor = 0x38;
        first = AccessPair(a[3], a[3]);
    }
    else if (kind == kFileKey)
    {
        descriptor = 0x11;
        // Both halves of both bytes carry the access that KeyUseAccess finds for using the key.
        first = second = AccessPair(KeyUseAccess(access), KeyUseAccess(access));
    }
    // A DF name longer than the card takes is cut to its 16 bytes.
    const uint64_t named = kind == kFileDirectory && name != nullptr ? std::min(nameLength, kNameMax) : 0;
    // Bytes 0 and 1 are left free for the outer tag and length, which are known once the fields
    // are in place.
    uint64_t n = 2;
    // The size goes under tag 80 for an elementary file and under 81 for directories and keys. For
    // a key it is the key size in bits, so 2048 is written as 08 00.
    out[n++] = kind == kFileElementary ? 0x80 : 0x81;
    out[n++] = 0x02;
    PutTwo(out + n, size);
    n += 2;
    const uint8_t rest[] = {0x82,
                            0x01,
                            descriptor,
                            0x83,
                            0x02,
                            static_cast<uint8_t>(fileId >> 8),
                            static_cast<uint8_t>(fileId),
                            0x86,
                            0x03,
                            first,
                            second,
                            0xFF,
                            0x85,
                            0x02,
                            0x00,
                            0x00,
                            0x8A,
                            0x01,
                            0x00};
    std::memcpy(out + n, rest, sizeof rest);
    n += sizeof rest;
    // Without a name there is no 84 field at all, rather than an empty one.
    if (named != 0)
    {
        out[n++] = 0x84;
        out[n++] = static_cast<uint8_t>(named);
        std::memcpy(out + n, name, named);
        n += named;
    }
    out[0] = 0x62;
    // Without a name n is 25 and the length byte 23; a 16-byte name makes it 43 and 41. Both stay
    // below 128, so one length byte is enough.
    out[1] = static_cast<uint8_t>(n - 2);
    *length = n;
    return CKR_OK;
}

// ---- File creation ----------------------------------------------------------------------------

CK_RV CCardFineid::PrepareCreate(const CardPath* path, PinRecord* pin, bool alwaysVerify, uint16_t* fileId)
{
    if (path == nullptr || path->path == nullptr || path->length < 2)
    {
        TraceWrite("CardFineid - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    *fileId = LastId(path);
    CK_RV rv = CKR_OK;
    if (path->length > 2)
    {
        CardPath parent;
        parent.SetPath(path->path, path->length - 2);
        rv = SelectFile(&parent, nullptr, nullptr);
    }
    else
        rv = SelectRoot();
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to select current directory");
        return rv;
    }
    // alwaysVerify sends even a record of type CARD_PIN_NONE to verification, which CreateKey asks
    // for. A null pin skips the step and leaves the result of the selection.
    if (pin != nullptr && (alwaysVerify || pin->pinType != CARD_PIN_NONE) &&
        (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        TraceWrite("CardFineid - Failed to verify pin");
    return rv;
}

// The writes follow CREATE FILE with no SELECT between, so they rely on the new file being the
// current one; no other selection may come in between. With a content length of 0 only the header
// is sent, as for directories and keys.
CK_RV CCardFineid::CreateFileWithContent(const uint8_t* header, uint64_t headerLength, const uint8_t* content,
                                         uint64_t contentLength, const char* failure)
{
    uint16_t sw = 0;
    CK_RV rv = Send(0xE0, 0x00, 0x00, header, headerLength, nullptr, nullptr, &sw, kCreateTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to erase file");
        TraceWrite("%s", failure);
        return rv;
    }
    // A writeChunk of 0 would keep the loop from moving forward, so 192 takes its place.
    const uint64_t chunk = writeChunk != 0 ? writeChunk : 192;
    for (uint64_t at = 0; at < contentLength; at += chunk)
    {
        const uint64_t piece = std::min(chunk, contentLength - at);
        // P1 and P2 hold the offset. With chunks of 192 a file of 400 bytes goes out as 192, 192
        // and 16 bytes, the last at offset 384, which is 01 80.
        rv = Send(0xD6, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), content + at, piece, nullptr,
                  nullptr, &sw, kCreateTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to write file");
            TraceWrite("%s", failure);
            return rv;
        }
    }
    return CKR_OK;
}

// content is the name of the directory here, not data to be written; without it the header has no
// name field.
CK_RV CCardFineid::CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                            PinRecord* pin, CardPath* path)
{
    uint16_t fileId = 0;
    CK_RV rv = PrepareCreate(path, pin, false, &fileId);
    if (rv != CKR_OK)
        return rv;
    uint8_t header[kHeaderRoom + kNameMax];
    uint64_t headerLength = sizeof header;
    const bool named = content != nullptr && content->data != nullptr;
    rv = FormatHeader(kFileDirectory, fileId, size, access, named ? content->data : nullptr,
                      named ? content->length : 0, header, &headerLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to format header");
        return rv;
    }
    return CreateFileWithContent(header, headerLength, nullptr, 0,
                                 "CardFineid - Failed to create file header");
}

CK_RV CCardFineid::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                            PinRecord* pin, CardPath* path)
{
    uint16_t fileId = 0;
    CK_RV rv = PrepareCreate(path, pin, false, &fileId);
    if (rv != CKR_OK)
        return rv;
    const uint64_t dataLength = content != nullptr && content->data != nullptr ? content->length : 0;
    // The file grows to hold the data when the asked size is smaller: size 100 with 150 bytes of
    // data makes a file of 150.
    const uint64_t fileBytes = std::max(size, dataLength);
    // The header has two bytes for the size and UPDATE BINARY two for the offset.
    if (fileBytes > 0xFFFF)
    {
        TraceWrite("CardFineid - Failed to format header");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    uint8_t header[kHeaderRoom];
    uint64_t headerLength = sizeof header;
    if ((rv = FormatHeader(kFileElementary, fileId, fileBytes, access, nullptr, 0, header, &headerLength)) !=
        CKR_OK)
    {
        TraceWrite("CardFineid - Failed to format header");
        return rv;
    }
    // The data padded with zero bytes to the file's size.
    Wiped image(fileBytes);
    if (image.data == nullptr)
    {
        TraceWrite("CardFineid - Failed allocate memory");
        return CKR_HOST_MEMORY;
    }
    if (dataLength != 0)
        std::memcpy(image.data, content->data, dataLength);
    // The whole image is written, not just the data, so the rest of the file has defined content.
    return CreateFileWithContent(header, headerLength, image.data, fileBytes,
                                 "CardFineid - Failed to create file");
}

// Creates the key file and then fills it, by generation on the card or from the components in the
// record. Both ways act on the file just created, so the order of the steps matters.
CK_RV CCardFineid::CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin,
                             CardPath* keyPath)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // What the card cannot make is refused before any command.
    CK_RV rv = key->generateOnCard != 0 ? CheckGeneration(key) : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    uint16_t fileId = 0;
    rv = PrepareCreate(keyPath, pin, true, &fileId);
    if (rv != CKR_OK)
        return rv;
    uint8_t header[kHeaderRoom];
    uint64_t headerLength = sizeof header;
    if ((rv = FormatHeader(kFileKey, fileId, key->keySize, access, nullptr, 0, header, &headerLength)) !=
        CKR_OK)
    {
        TraceWrite("CardFineid - Failed to format header");
        return rv;
    }
    rv = CreateFileWithContent(header, headerLength, nullptr, 0, "CardFineid - Failed to create file header");
    if (rv != CKR_OK)
        return rv;
    if (key->generateOnCard != 0)
    {
        rv = GenerateKey(keyPath, key);
        if (rv != CKR_OK)
            TraceWrite("CardFineid - Failed to generate key");
        return rv;
    }
    rv = WriteKeyComponents(key);
    if (rv != CKR_OK)
        TraceWrite("CardFineid - Failed to write key");
    return rv;
}

// ---- Keys -------------------------------------------------------------------------------------

CK_RV CCardFineid::CheckGeneration(const CardKeyRecord* key)
{
    if (key->publicExponentLength > 12)
    {
        TraceWrite("CardFineid - Public key exponent too big");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (key->keySize > 2048 || key->keySize == 0)
    {
        TraceWrite("CardFineid - Key too big");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV CCardFineid::GenerateKey(CardPath*, CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Checked here as well as in CreateKey, because the buffers below depend on it whoever calls.
    CK_RV rv = CheckGeneration(key);
    if (rv != CKR_OK)
        return rv;
    // A record without an exponent asks for the usual 65537.
    static const uint8_t kF4[] = {0x01, 0x00, 0x01};
    const uint8_t* exponent = key->publicExponentLength != 0 ? key->publicExponent : kF4;
    const uint64_t exponentLength = key->publicExponentLength != 0 ? key->publicExponentLength : sizeof kF4;
    // The exponent is sent as an INTEGER inside a SEQUENCE: 65537 becomes 30 05 02 03 01 00 01, 7
    // bytes in all.
    uint8_t data[16] = {0x30, static_cast<uint8_t>(exponentLength + 2), 0x02,
                        static_cast<uint8_t>(exponentLength)};
    std::memcpy(data + 4, exponent, exponentLength);
    const uint64_t modulusLength = key->keySize / 8;
    uint8_t modulus[256] = {};
    uint64_t got = modulusLength;
    uint16_t sw = 0;
    rv = Send(0x46, 0x00, 0x00, data, 4 + exponentLength, modulus, &got, &sw, kGenerateTimeout);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to write file");
        return rv;
    }
    // The modulus either comes at once with 9000 in full length or is announced by 61xx and
    // fetched. Any other outcome, including 9000 with a wrong length, is an error.
    if (!(sw == 0x9000 && got == modulusLength))
    {
        if ((sw >> 8) != 0x61)
        {
            TraceWrite("CardFineid - No key modulus response");
            return CKR_DEVICE_ERROR;
        }
        // The first command has overwritten got with its own count, so it is set again to the room
        // before GET RESPONSE.
        got = modulusLength;
        rv = Send(0xC0, 0x00, 0x00, nullptr, 0, modulus, &got, &sw, kGenerateTimeout);
        if (rv != CKR_OK || got != modulusLength)
        {
            TraceWrite("CardFineid - Failed to read key modulus response");
            return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
        }
    }
    // The record is touched only now, when the full modulus is there, so a failure leaves it as it
    // was.
    std::memcpy(key->modulus, modulus, modulusLength);
    key->modulusLength = modulusLength;
    // The exponent that was used by default is written back, so that the record describes the
    // generated key completely.
    if (key->publicExponentLength == 0)
    {
        std::memcpy(key->publicExponent, kF4, sizeof kF4);
        key->publicExponentLength = sizeof kF4;
    }
    return CKR_OK;
}

// Sends the key in one PUT DATA per component, with the component's tag in P2. It names no file,
// so the key file must be current, as CreateKey leaves it. Components of length 0 are skipped.
CK_RV CCardFineid::WriteKeyComponents(const CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    struct Component
    {
        uint8_t tag;
        const uint8_t* value;
        uint64_t length;
        // Asks for a 00 byte in front of the value.
        bool leadingZero;
    };
    // A modulus of 256 bytes is too long for the 255 data bytes of a short command, so it goes in
    // two halves.
    const bool longModulus = key->modulusLength >= 256;
    const uint64_t half = key->modulusLength / 2;
    // The lengths choose the form of the modulus. A 128-byte modulus goes whole under 80, as 129
    // bytes with its leading zero, and 88 and 89 are empty. One of 256 bytes leaves 80 empty and
    // sends 129 bytes under 88 and 128 under 89. The zero goes before the first half alone,
    // because the second half continues the same number.
    const Component components[] = {
        {0x80, key->modulus, longModulus ? 0 : key->modulusLength, true},
        {0x81, key->publicExponent, key->publicExponentLength, false},
        {0x83, key->primeP, key->primePLength, true},
        {0x84, key->primeQ, key->primeQLength, true},
        {0x85, key->exponentP, key->exponentPLength, true},
        {0x86, key->exponentQ, key->exponentQLength, true},
        {0x87, key->coefficient, key->coefficientLength, true},
        {0x88, key->modulus, longModulus ? half : 0, true},
        {0x89, key->modulus + half, longModulus ? key->modulusLength - half : 0, false},
    };
    // The guard covers the whole loop, since nearly all the components are secret.
    Hidden hidden(&sensitiveCommand);
    for (const Component& c : components)
    {
        if (c.length == 0)
            continue;
        // One byte more than the value, for the leading zero; the command sends that byte only
        // where the row asks for it.
        Wiped block(c.length + 1);
        if (block.data == nullptr)
        {
            TraceWrite("CardFineid - Failed allocate memory");
            return CKR_HOST_MEMORY;
        }
        const uint64_t at = c.leadingZero ? 1 : 0;
        std::memcpy(block.data + at, c.value, c.length);
        uint16_t sw = 0;
        const CK_RV rv =
            Send(0xDA, 0x01, c.tag, block.data, c.length + at, nullptr, nullptr, &sw, kCreateTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to write key component");
            return rv;
        }
    }
    return CKR_OK;
}

// ---- PINs and deletion ------------------------------------------------------------------------

CK_RV CCardFineid::CreateSecurityFile(uint64_t, const CardSpan* content, const CardAccessList* access,
                                      PinRecord* pin, CardPath*, const char* puk)
{
    if (content == nullptr || content->data == nullptr || content->length < 16)
    {
        TraceWrite("CardFineid - Bad pin data");
        return CKR_DEVICE_ERROR;
    }
    const uint64_t pukLength = puk != nullptr ? std::strlen(puk) : 0;
    if (pukLength > kPukLength)
    {
        TraceWrite("CardFineid - Bad puk data");
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = CKR_OK;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to verify pin");
        return rv;
    }
    Wiped object(content->length);
    if (object.data == nullptr)
    {
        TraceWrite("CardFineid - Failed allocate memory");
        return CKR_HOST_MEMORY;
    }
    std::memcpy(object.data, content->data, content->length);
    // Without a PUK the bytes in the content stay. A shorter PUK replaces just as many bytes as it
    // has: one of 6 changes bytes 8 to 13 and leaves 14 and 15.
    if (pukLength != 0)
        std::memcpy(object.data + 8, puk, pukLength);
    // The PIN that guards the second access entry is the one being set up: CARD_PIN_USER2 gives
    // reference 2. Without an access list the reference is 0x0F.
    const uint8_t reference = AccessByte(access != nullptr ? access->access[1] : CARD_ACCESS_NEVER);
    uint16_t sw = 0;
    Hidden hidden(&sensitiveCommand);
    rv = Send(0xDA, 0x01, reference, object.data, object.size, nullptr, nullptr, &sw, kCreateTimeout);
    if (rv != CKR_OK)
        TraceWrite("CardFineid - Failed to intialize pin");
    return rv;
}

CK_RV CCardFineid::DeleteFile(CardPath* path, PinRecord* pin)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    // SelectFile takes a path it may change, so it works on a copy and the caller's path stays as
    // given.
    CardPath file = *path;
    if (SelectFile(&file, nullptr, nullptr) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to select file, probably non-existing");
        // A file that cannot be selected counts as already deleted, so deleting twice succeeds.
        // The PIN is not asked for in that case.
        return CKR_OK;
    }
    CK_RV rv = CKR_OK;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    // DELETE FILE carries no id and acts on the file selected above.
    rv = Send(0xE4, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw, kCreateTimeout);
    if (rv != CKR_OK)
        TraceWrite("CardFineid - Failed to delete file");
    return rv;
}

// Deletes the MF, and with it what lies below. As in DeleteFile, a card whose MF cannot be
// selected gives CKR_OK.
CK_RV CCardFineid::DeleteAllFiles(PinRecord* soPin)
{
    const uint8_t root[] = {0x3F, 0x00};
    CardPath mf;
    mf.SetPath(root, sizeof root);
    const CK_RV rv = DeleteFile(&mf, soPin);
    if (rv != CKR_OK)
        TraceWrite("CardFineid - Failed to delete MF");
    return rv;
}

// ---- Decipher and signatures ------------------------------------------------------------------

CK_RV CCardFineid::SetcosDecipher(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                                  const CardSpan* input, CardSpan* output, uint8_t mseP2, const uint8_t* mse,
                                  uint64_t mseLength, uint64_t fidAt)
{
    if (key == nullptr || key->path == nullptr || key->length < 2 || input == nullptr ||
        input->data == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    if (input->length == 0 || input->length > kRoom)
        return CKR_DATA_LEN_RANGE;
    CardPath file = *key;
    CK_RV rv = SelectFile(&file, nullptr, nullptr);
    if (rv == CKR_OK && pin != nullptr)
        rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to select key file");
        return rv;
    }
    uint8_t environment[16];
    std::memcpy(environment, mse, mseLength);
    // The last two path bytes are the id of the key file: a path ending in 4B 01 puts 4B 01 at
    // fidAt.
    environment[fidAt] = key->path[key->length - 2];
    environment[fidAt + 1] = key->path[key->length - 1];
    uint16_t sw = 0;
    if ((rv = Send(0x22, 0x41, mseP2, environment, mseLength, nullptr, nullptr, &sw)) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to manage security environment");
        return rv;
    }
    Wiped result(kRoom);
    Wiped part(kPart + 1);
    if (result.data == nullptr || part.data == nullptr)
    {
        TraceWrite("CardFineid - Failed allocate memory");
        return CKR_HOST_MEMORY;
    }
    Hidden hidden(&sensitiveCommand);
    uint64_t got = 0;
    for (uint64_t at = 0; at < input->length; at += kPart)
    {
        const uint64_t piece = std::min(kPart, input->length - at);
        // The byte before the data tells the card where it stands in the chain. An input of 128
        // bytes goes as one part marked 00; one of 256 bytes goes as 128 bytes marked 81 and 128
        // marked 82.
        const uint8_t prefix = input->length < 256 ? 0x00 : at == 0 ? 0x81 : 0x82;
        part.data[0] = prefix;
        std::memcpy(part.data + 1, input->data + at, piece);
        // A part marked 81 is followed by more, so no answer is asked for it.
        const bool answer = prefix != 0x81;
        uint64_t length = answer ? input->length : 0;
        rv = Send(0x2A, 0x80, 0x86, part.data, piece + 1, answer ? result.data : nullptr,
                  answer ? &length : nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to perform security operation part");
            return rv;
        }
        if (answer)
            got = length;
    }
    // The command succeeded but the word is not 9000, so the result is still to be fetched. got is
    // set to the input length, as an RSA result is no longer than its cryptogram.
    if (sw != 0x9000)
    {
        got = input->length;
        if ((rv = Send(0xC0, 0x00, 0x00, nullptr, 0, result.data, &got, &sw)) != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to perform security operation part");
            return rv;
        }
    }
    uint64_t length = got;
    CBuffer block;
    // Padding is removed when the answer has the full length of the cryptogram; a shorter answer
    // is taken as it stands. Other mechanisms, such as CKM_RSA_X_509, get the raw block.
    if (mechanism == CKM_RSA_PKCS && got == input->length)
    {
        rv = block.Assign(result.data, got);
        if (rv == CKR_OK)
            rv = Pkcs1Decode(block, kPkcs1BlockEncryption);
        if (rv != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to remove PKCS1 padding");
            return rv;
        }
        length = block.length;
    }
    // block is filled only when padding was removed; otherwise the card's answer itself is the
    // plaintext.
    const uint8_t* plain = block.data != nullptr && mechanism == CKM_RSA_PKCS ? block.data : result.data;
    if (output->data == nullptr || length > output->length)
    {
        // Reports the length needed, both for a size query, which succeeds, and for a buffer that
        // is too small, which does not.
        output->length = length;
        if (block.data != nullptr)
            SecureWipe(block.data, block.length);
        return output->data == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(output->data, plain, length);
    output->length = length;
    if (block.data != nullptr)
        SecureWipe(block.data, block.length);
    return CKR_OK;
}

CK_RV CCardFineid::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                           const CardSpan* input, CardSpan* output)
{
    if (IsVersion3())
        return DecryptV3(mechanism, word, key, pin, input, output);
    // Bytes 5 and 6 are the place for the key's file id: a path ending in 4B 01 gives 80 01 02 81
    // 02 4B 01.
    const uint8_t mse[] = {0x80, 0x01, 0x02, 0x81, 0x02, 0x00, 0x00};
    return SetcosDecipher(mechanism, key, pin, input, output, 0xB8, mse, sizeof mse, 5);
}

CK_RV CCardFineid::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                        CardSpan* output)
{
    if (IsVersion3())
    {
        if (mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_PKCS_PSS)
            return SignRsaV3(mechanism, key, pin, input, output);
        if (mechanism == CKM_ECDSA)
            return SignEcdsaV3(key, pin, input, output);
        return CKR_ARGUMENTS_BAD;
    }
    // A raw RSA signature is the private key operation on the block as given, the same as raw
    // decryption. With CKM_RSA_X_509 SetcosDecipher removes no padding, so the result comes back
    // unchanged.
    if (mechanism == CKM_RSA_X_509)
        return Decrypt(CKM_RSA_X_509, 0, key, pin, input, output);
    return CCardSetec44::Sign(mechanism, key, pin, input, output);
}

// Prepares a version 3 signature: MSE sets the algorithm and key reference in template B6, then
// PSO HASH hands over the digest. The signature command that follows has no data and signs this
// digest, so nothing may come between. length must not exceed 254, as two bytes of framing share
// the 256-byte buffer; both callers check it.
CK_RV CCardFineid::SendHash(uint8_t algorithm, const CardPath* key, const uint8_t* hash, uint64_t length,
                            const char* mseFailure)
{
    const uint8_t mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, GetKeyReference(key)};
    uint16_t sw = 0;
    CK_RV rv = Send(0x22, 0x41, 0xB6, mse, sizeof mse, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", mseFailure);
        return rv;
    }
    uint8_t data[256];
    // A 32-byte digest is sent as 90 20 and the 32 bytes, 34 in all.
    data[0] = 0x90;
    data[1] = static_cast<uint8_t>(length);
    std::memcpy(data + 2, hash, length);
    if ((rv = Send(0x2A, 0x90, 0xA0, data, length + 2, nullptr, nullptr, &sw)) != CKR_OK)
        TraceWrite("CardFineid - Failed to send hash");
    return rv;
}

CK_RV CCardFineid::SignRsaV3(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                             const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || input->data == nullptr || output == nullptr ||
        output->data == nullptr || output->length == 0 || input->length > 254)
        return CKR_ARGUMENTS_BAD;
    // Used for input lengths that are not in the table; the input then goes to the card whole.
    uint8_t algorithm = 0x02;
    uint64_t prefix = 0;
    for (const RsaForm& form : kRsaForms)
        if (form.length == input->length)
        {
            algorithm = form.algorithm;
            prefix = form.prefix;
        }
    // Clears bits 1 and 3 and sets bits 0 and 2, keeping the high digit that the table gave: 0x42
    // becomes 0x45, and the default 0x02 becomes 0x05.
    if (mechanism == CKM_RSA_PKCS_PSS)
        algorithm = static_cast<uint8_t>((algorithm & 0xF5) | 0x05);
    CK_RV rv = CKR_OK;
    // With an empty path nothing is selected, and the key is found by the reference that SendHash
    // sets.
    if (key->length != 0)
    {
        CardPath file = *key;
        rv = SelectFile(&file, nullptr, nullptr);
    }
    if (rv == CKR_OK && pin != nullptr)
        rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    // Drops the DigestInfo prefix: of 51 input bytes the last 32 are sent.
    if ((rv = SendHash(algorithm, key, input->data + prefix, input->length - prefix,
                       "CardFineid - Failed to select mse")) != CKR_OK)
        return rv;
    const uint64_t room = std::min<uint64_t>(output->length, kRoom);
    uint64_t got = std::min<uint64_t>(room, 256);
    if ((rv = Send(0x2A, 0x9E, 0x9A, nullptr, 0, output->data, &got, &sw)) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to compute signature");
        return rv;
    }
    // Each 61xx announces more bytes, which are appended after those already received; 61 00
    // stands for 256. A signature of 512 bytes can thus come as 256 with 61 00 and then 256 more.
    // The loop ends when the caller's room is full, so nothing is written beyond it.
    while ((sw >> 8) == 0x61 && got < room)
    {
        const uint64_t asked = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        uint64_t more = std::min(asked, room - got);
        if ((rv = Send(0xC0, 0x00, 0x00, nullptr, 0, output->data + got, &more, &sw)) != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to get computed signature");
            return rv;
        }
        got += more;
    }
    output->length = got;
    return CKR_OK;
}

// Follows the course of SignRsaV3, but the digest must be bare: its length alone chooses the
// algorithm, and an unknown length is refused before the card is used.
CK_RV CCardFineid::SignEcdsaV3(CardPath* key, PinRecord* pin, const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || input->data == nullptr || output == nullptr ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t algorithm = EcdsaAlgorithmForDigest(input->length);
    if (algorithm == 0)
    {
        TraceWrite("CardFineid - Unknown data digest type");
        return CKR_ARGUMENTS_BAD;
    }
    if (output->length < input->length)
    {
        TraceWrite("CardFineid - Response buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    // The output length is bounded too, because it is offered to the card as the room of the local
    // 256-byte signature buffer below. The input bound is the one SendHash needs.
    if (input->length > 254 || output->length > 256)
    {
        TraceWrite("CardFineid - Data buffer too big");
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = CKR_OK;
    if (key->length != 0)
    {
        CardPath file = *key;
        rv = SelectFile(&file, nullptr, nullptr);
    }
    else
        rv = SelectAID(nullptr, 0, nullptr);
    if (rv == CKR_OK && pin != nullptr)
        rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    if ((rv = SendHash(algorithm, key, input->data, input->length,
                       "CardFineid - Failed to compute signature")) != CKR_OK)
        return rv;
    uint8_t signature[256];
    uint64_t got = output->length;
    if ((rv = Send(0x2A, 0x9E, 0x9A, nullptr, 0, signature, &got, &sw)) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to compute signature");
        return rv;
    }
    if ((sw >> 8) == 0x61)
    {
        // The announced count replaces the room and is at most 256, the size of the buffer.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        if ((rv = Send(0xC0, 0x00, 0x00, nullptr, 0, signature, &got, &sw)) != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to get signature");
            return rv;
        }
    }
    // The signature was received locally, so its length can be checked against the caller's room
    // before the copy. An empty answer is an error as well.
    if (got == 0 || got > output->length)
    {
        TraceWrite("CardFineid - Bad signature length");
        return CKR_ARGUMENTS_BAD;
    }
    std::memcpy(output->data, signature, got);
    output->length = got;
    return CKR_OK;
}

// Selects the application and the key file, verifies the PIN, sets algorithm and key reference in
// template B8 and sends the cryptogram in a single command, where SetcosDecipher splits it. The
// card's answer is handed on as it is, with no padding removed here.
CK_RV CCardFineid::DecryptV3(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                             const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || input->data == nullptr || output == nullptr ||
        (output->length != 0 && output->data == nullptr) || input->length == 0 || input->length > kRoom)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectAID(nullptr, 0, nullptr);
    if (rv == CKR_OK && key->length != 0)
    {
        CardPath file = *key;
        rv = SelectFile(&file, nullptr, nullptr);
    }
    if (rv == CKR_OK && pin != nullptr)
        rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to verify pin");
        return rv;
    }
    uint8_t algorithm = 0x1A;
    // For CKM_RSA_PKCS_OAEP word is the address of the mechanism's parameters, and the hash named
    // there chooses the algorithm byte. For other mechanisms it is not read.
    if (mechanism == CKM_RSA_PKCS_OAEP && word != 0)
    {
        switch (reinterpret_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(word)->hashAlg)
        {
        case CKM_SHA_1:
            algorithm = 0x1D;
            break;
        case CKM_SHA224:
            algorithm = 0x3D;
            break;
        case CKM_SHA256:
            algorithm = 0x4D;
            break;
        case CKM_SHA384:
            algorithm = 0x5D;
            break;
        case CKM_SHA512:
            algorithm = 0x6D;
            break;
        default:
            break;
        }
    }
    const uint8_t mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, GetKeyReference(key)};
    uint16_t sw = 0;
    if ((rv = Send(0x22, 0x41, 0xB8, mse, sizeof mse, nullptr, nullptr, &sw)) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to select mse");
        return rv;
    }
    // One byte more than the largest cryptogram, for the indicator in front.
    uint8_t data[kRoom + 1];
    data[0] = 0x81;
    std::memcpy(data + 1, input->data, input->length);
    Wiped plain(kRoom);
    if (plain.data == nullptr)
        return CKR_HOST_MEMORY;
    Hidden hidden(&sensitiveCommand);
    uint64_t got = input->length;
    if ((rv = Send(0x2A, 0x80, 0x86, data, input->length + 1, plain.data, &got, &sw)) != CKR_OK)
    {
        TraceWrite("CardFineid - Failed to decrypt data");
        return rv;
    }
    if ((sw >> 8) == 0x61)
    {
        // The first answer may be empty with just a count in the status word. That count, at most
        // 256, fits the 512 bytes of plain.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        if ((rv = Send(0xC0, 0x00, 0x00, nullptr, 0, plain.data, &got, &sw)) != CKR_OK)
        {
            TraceWrite("CardFineid - Failed to get data");
            return rv;
        }
    }
    // The plaintext must fit the caller's output: nothing is written past it.
    if (output->data == nullptr || got > output->length)
    {
        TraceWrite("CardFineid - Response buffer too small");
        // The caller learns the length needed and can call again; with null data this counts as an
        // answered size query.
        output->length = got;
        return output->data == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(output->data, plain.data, got);
    output->length = got;
    return CKR_OK;
}

// ---- MyEID ------------------------------------------------------------------------------------

CCardMyEID::CCardMyEID(CReader* r, const uint8_t* a, uint64_t n) : CCardFineid(r, a, n)
{
    manufacturer = "Aventra";
    model = "MyEID";
    ReadCardInfo();
}

// Agrees with AccessByte for the two user PINs and the administrator, but gives 0x0F and not 0 for
// other types.
uint8_t CCardMyEID::ReferenceOfType(uint8_t pinType)
{
    switch (pinType)
    {
    case CARD_PIN_USER1:
        return 1;
    case CARD_PIN_USER2:
        return 2;
    case CARD_ACCESS_ADMIN:
        return 3;
    default:
        return 0x0F;
    }
}

// Asks for 20 bytes and takes the version and serial number out of them. An answer too short for
// all three parts changes neither.
CK_RV CCardMyEID::ReadCardInfo()
{
    uint8_t answer[32] = {};
    uint64_t got = 20;
    uint16_t sw = 0;
    if (Send(0xCA, 0x01, 0xA0, nullptr, 0, answer, &got, &sw) != CKR_OK)
        return CKR_DEVICE_ERROR;
    // Bytes 6 to 8: the version; 9 to 18 the serial.
    CCardTlvReader info(answer, got);
    const uint8_t* head = nullptr;
    const uint8_t* serial = nullptr;
    if (!info.Take(5) || !info.Take(3, &head) || !info.Take(10, &serial))
    {
        TraceWrite("CardMyEID - Short card information (%u bytes)", static_cast<unsigned>(got));
        return CKR_DEVICE_ERROR;
    }
    // The second and third bytes join as decimal digits: 3, 1, 4 gives major 3 and minor 14.
    SetVersion(head[0], static_cast<uint8_t>(head[1] * 10 + head[2]));
    // Leading zero bytes dropped, the last five kept.
    uint64_t first = 0;
    // At most five bytes are dropped, so at least ten digits remain: 00 00 00 00 00 12 34 56 78 9A
    // gives 123456789A. A first byte other than 00 keeps all twenty digits.
    while (first < 5 && serial[first] == 0)
        ++first;
    uint64_t at = 0;
    // Each pair overwrites the terminating zero of the one before, and the last one leaves the
    // text terminated.
    for (uint64_t i = first; i < 10; ++i, at += 2)
        std::snprintf(serialText + at, sizeof serialText - at, "%02X", serial[i]);
    return CKR_OK;
}

// With a null text it returns the full length. Otherwise *length is the room, and a short one gets
// the end of the number, as that part tells cards apart: 8 characters of 123456789A are 3456789A.
// No terminating zero is written.
CK_RV CCardMyEID::GetSerialNumber(char* text, uint64_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint64_t have = std::strlen(serialText);
    const uint64_t taken = std::min(have, *length);
    if (text != nullptr && taken != 0)
        std::memcpy(text, serialText + have - taken, taken);
    *length = text != nullptr ? taken : have;
    return CKR_OK;
}

CK_RV CCardMyEID::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    // A record without a reference gets the one of its type, and keeps it for later commands.
    if (pin->reference == 0)
        pin->reference = ReferenceOfType(pin->pinType);
    uint16_t sw = 0;
    return PinCommand(0x20, pin->reference, pin, nullptr, &sw);
}

// Sends no initialising command: an MF that can be selected shows that the card is already set up,
// which is traced, and the result is CKR_OK either way.
CK_RV CCardMyEID::InitializeCard(PinRecord*)
{
    const uint8_t root[] = {0x3F, 0x00};
    CardPath mf;
    mf.SetPath(root, sizeof root);
    if (SelectFile(&mf, nullptr, nullptr) == CKR_OK)
        TraceWrite("CardMyEID - WARNING Card already initialized");
    return CKR_OK;
}

// Uses the identifier that CreateDF stored for 3F00 5015, so that call has to come first if the
// application is to have another identifier than the built-in one.
CK_RV CCardMyEID::ActivateApplet(PinRecord*)
{
    const bool stored = currentAid.length != 0 && currentAid.data != nullptr;
    uint16_t sw = 0;
    const CK_RV rv = Send(0x44, 0x04, 0x00, stored ? currentAid.data : kPkcs15Aid,
                          stored ? currentAid.length : sizeof kPkcs15Aid, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardFineid - Failed to activate applet");
    return rv;
}

// Handles two paths of its own. 3F00 initialises the applet with PUT DATA, and 3F00 5015 sends
// nothing but keeps the given identifier for ActivateApplet. Other directories are created by the
// base class.
CK_RV CCardMyEID::CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access,
                           PinRecord* pin, CardPath* path)
{
    static const uint8_t kMf[] = {0x3F, 0x00};
    static const uint8_t kApplication[] = {0x3F, 0x00, 0x50, 0x15};
    if (IsPath(path, kMf, sizeof kMf))
    {
        const CardAccessList none;
        const uint8_t* a = (access != nullptr ? access : &none)->access;
        // The size, high byte first, and then two groups of three access bytes ending in FF. With
        // the administrator in entries 3 and 4 the first group is 33 3F FF and the second 33 3F FF
        // as well.
        const uint8_t data[] = {static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size),
                                AccessPair(a[3], a[3]),
                                AccessPair(a[4], CARD_ACCESS_NEVER),
                                0xFF,
                                AccessPair(a[3], a[3]),
                                AccessPair(a[3], CARD_ACCESS_NEVER),
                                0xFF};
        uint16_t sw = 0;
        const CK_RV rv = Send(0xDA, 0x01, 0xE0, data, sizeof data, nullptr, nullptr, &sw, kCreateTimeout);
        if (rv != CKR_OK)
            TraceWrite("CardFineid - Failed to initialize applet");
        return rv;
    }
    if (IsPath(path, kApplication, sizeof kApplication))
    {
        if (content != nullptr && content->data != nullptr && content->length != 0)
            return currentAid.Assign(content->data, content->length);
        return CKR_OK;
    }
    return CCardFineid::CreateDF(size, content, access, pin, path);
}

// Stricter than the base class: the PUK must have exactly 8 bytes and the object exactly 19, and
// both are checked before anything is sent. pin is not verified here; it supplies the value of the
// administrator's PIN.
CK_RV CCardMyEID::CreateSecurityFile(uint64_t, const CardSpan* content, const CardAccessList* access,
                                     PinRecord* pin, CardPath*, const char* puk)
{
    if (puk == nullptr || std::strlen(puk) != kPukLength)
    {
        TraceWrite("CardMyEID - Bad puk value, not 8 bytes");
        return CKR_DEVICE_ERROR;
    }
    if (content == nullptr || content->data == nullptr || content->length != kPinObject)
    {
        TraceWrite("CardMyEID - Bad pin data, not 19 bytes");
        return CKR_DEVICE_ERROR;
    }
    uint8_t object[kPinObject];
    std::memcpy(object, content->data, kPinObject);
    bool pukEmpty = true;
    // The PUK field counts as empty when each of its bytes is 00 or FF. A PUK already in the
    // content is kept, and the puk argument is then not used.
    for (uint64_t i = 8; i < 16; ++i)
        pukEmpty = pukEmpty && (object[i] == 0x00 || object[i] == 0xFF);
    if (pukEmpty)
        std::memcpy(object + 8, puk, kPukLength);
    const uint8_t pinType = access != nullptr ? access->access[1] : CARD_ACCESS_NEVER;
    if (pinType == CARD_ACCESS_ADMIN && pin != nullptr)
    {
        // The administrator's PIN comes from the record and not from the content: a value of 6
        // bytes is followed by two zero bytes, and a longer one is cut to 8.
        std::memset(object, 0x00, 8);
        std::memcpy(object, pin->value, std::min<uint64_t>(pin->length, 8));
    }
    uint16_t sw = 0;
    CK_RV rv = CKR_OK;
    {
        // The braces end the guard right after the command, so the flag does not stay set for
        // later ones.
        Hidden hidden(&sensitiveCommand);
        rv = Send(0xDA, 0x01, ReferenceOfType(pinType), object, sizeof object, nullptr, nullptr, &sw,
                  kCreateTimeout);
    }
    SecureWipe(object, sizeof object);
    if (rv != CKR_OK)
        TraceWrite("CardFineid - Failed to initialize pin object");
    return rv;
}

// Does not delete file by file as the base class does, but initialises the applet again through
// the 3F00 branch of CreateDF. The result of the PIN check is not looked at; the card's answer to
// the initialisation decides.
CK_RV CCardMyEID::DeleteAllFiles(PinRecord* soPin)
{
    if (soPin != nullptr)
        VerifyPinWithStatus(soPin);
    const uint8_t root[] = {0x3F, 0x00};
    CardPath mf;
    mf.SetPath(root, sizeof root);
    // Entries 3 and 4 are the ones that the 3F00 branch writes to the card, so the new MF gets
    // open access there.
    CardAccessList open;
    open.access[3] = CARD_ACCESS_ALWAYS;
    open.access[4] = CARD_ACCESS_ALWAYS;
    const CK_RV rv = CreateDF(0x0080, nullptr, &open, nullptr, &mf);
    if (rv != CKR_OK)
        TraceWrite("CardFineid - Failed to recreate MF");
    return rv;
}

CK_RV CCardMyEID::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                          const CardSpan* input, CardSpan* output)
{
    // The file id again goes to bytes 5 and 6, but the template also names key reference 0 and is
    // sent for B6, not B8.
    const uint8_t mse[] = {0x80, 0x01, 0x00, 0x81, 0x02, 0x00, 0x00, 0x84, 0x01, 0x00};
    return SetcosDecipher(mechanism, key, pin, input, output, 0xB6, mse, sizeof mse, 5);
}

CK_RV CCardMyEID::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                       CardSpan* output)
{
    // Calls the signature of CCardSetec44 directly and so passes over CCardFineid::Sign with its
    // version 3 branches.
    const CK_RV rv = mechanism == CKM_RSA_X_509 ? Decrypt(mechanism, 0, key, pin, input, output)
                                                : CCardSetec44::Sign(mechanism, key, pin, input, output);
    if (rv != CKR_OK)
        return rv;
    // Tested after the operation, when the output is already filled. The low digit of lifeCycle
    // must be 7: 0x07 and 0x17 pass, 0x01 gives CKR_DEVICE_ERROR.
    if ((lifeCycle & 0x0F) != 0x07)
    {
        TraceWrite("CardFineid - ERROR Bad card state: %.2X", lifeCycle);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// ---- Factory ----------------------------------------------------------------------------------

namespace
{
// When memory runs out the result is an empty pointer and no exception, so callers must test it.
template <class T> std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    return std::unique_ptr<CCard>(new (std::nothrow) T(reader, atr, atrLength));
}
} // namespace

std::unique_ptr<CCard> CreateCardFineid(CReader* reader, const uint8_t* atr, uint64_t atrLength)
{
    bool myEid = false;
    // Looks for the five letters at each position, but at least one byte must follow them. In
    // 3B8580014D7945494478 they start at byte 4, and 4 + 5 is below the length of 10, so it is
    // found. A null ATR skips the search and gives a CCardFineid.
    for (uint64_t at = 0; atr != nullptr && at + sizeof kMyEid < atrLength && !myEid; ++at)
        myEid = std::memcmp(atr + at, kMyEid, sizeof kMyEid) == 0;
    return myEid ? Make<CCardMyEID>(reader, atr, atrLength) : Make<CCardFineid>(reader, atr, atrLength);
}
