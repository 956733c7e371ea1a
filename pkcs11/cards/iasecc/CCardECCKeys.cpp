// The key objects of the IAS ECC family: every key reference holds a
// public and a private security data object (SDO), BF A0|A2 kr and
// BF 90|92 kr for RSA|EC, each with an information part (A0 size, A1
// access rules) and a data part (7F 49 public, 7F 48 private components).
// Public keys are read with GET DATA; keys are made by writing the
// information SDOs and then generating on the card (GENERATE 47) or
// importing the components with PUT DATA; keys are deleted by writing
// empty SDOs (or, where the card keeps them, filler values); a free key
// reference is one whose public key cannot be read.
#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/iasecc/CCardECC.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// Room for one GET DATA answer. It is also the length handed in before each read, since the call
// replaces it with the length received.
constexpr uint64_t kEccPublicKeyRoom = 16384;
// The references of the search run from 0x81 to 0x9F, 31 keys, or to 0x8E on Gemalto, 14 keys.
// Inside the SDO tags they appear without bit 8, as 0x01 and up.
constexpr uint8_t kEccFirstKey = 0x81;
constexpr uint8_t kEccLastKey = 0x9F;
constexpr uint8_t kEccLastGemaltoKey = 0x8E;
// Makes FindFreeFileId look for a key reference instead of a file id.
constexpr uint64_t kEccKindKey = 0x40000;
// Compared with bit 0x10 of the card's key operations in IsKeySuitable; the decipher flag is
// compared with bit 0x20.
constexpr uint64_t kEccKindSignature = 0x20000000;
constexpr uint64_t kEccKindDecipher = 0x08000000;
// The search for a free key reference from 0x9F down.
constexpr uint64_t kEccSearchDown = 0x1;
constexpr uint8_t kEccSdoPublicRsa = 0xA0;
constexpr uint8_t kEccSdoPublicEc = 0xA2;
constexpr uint8_t kEccSdoPrivateRsa = 0x90;
constexpr uint8_t kEccSdoPrivateEc = 0x92;

// Bytes that are wiped when they go.
struct EccKeyBytes
{
    std::vector<uint8_t> bytes;
    // Runs on each way out of PutKeyPart, so its early return needs no wiping of its own.
    ~EccKeyBytes()
    {
        if (!bytes.empty())
            SecureWipe(bytes.data(), bytes.size());
    }
};

// Tag and length in front of the value, appended; false when it does not
// fit a BER length of at most two bytes.
bool EccAppend(std::vector<uint8_t>& out, uint32_t tag, const uint8_t* value, uint64_t length)
{
    // With a null value EncodeTlv writes only tag and length, at most six bytes, while the length
    // still counts the value that is appended below.
    uint8_t head[8];
    const uint64_t n = CCardECC::EncodeTlv(tag, nullptr, length, head, sizeof head);
    if (n == 0)
        return false;
    out.insert(out.end(), head, head + n);
    if (length != 0)
        out.insert(out.end(), value, value + length);
    return true;
}

bool EccAppend(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& value)
{
    return EccAppend(out, tag, value.data(), value.size());
}

// 70 { BF sdo kr { body } }
bool EccSdo(uint8_t sdo, uint8_t kr, const std::vector<uint8_t>& body, std::vector<uint8_t>& out)
{
    // The three tag bytes are put together as one number: sdo 0x90 and kr 0x01 give BF9001. The
    // result is appended to out, so callers start with an empty vector.
    std::vector<uint8_t> object;
    if (!EccAppend(object, 0xBF0000u | static_cast<uint32_t>(sdo) << 8 | kr, body))
        return false;
    return EccAppend(out, 0x70, object);
}

// 0x81 becomes 0x01, the form used inside the SDO tags. ReadPublicKey puts bit 8 back in the
// reference it reports.
uint8_t EccKr(uint64_t reference)
{
    return static_cast<uint8_t>(reference & 0x7F);
}

// Zero bytes count as not equal, so a key without a modulus is not mistaken for an erased one.
bool EccAllEqual(const uint8_t* bytes, uint64_t n)
{
    return n != 0 && std::all_of(bytes, bytes + n, [&](uint8_t b) { return b == bytes[0]; });
}

} // namespace

// ---- Encoding --------------------------------------------------------------------------------

uint64_t CCardECC::EncodeTlv(uint32_t tag, const uint8_t* value, uint64_t length, uint8_t* out,
                             uint64_t capacity)
{
    if (out == nullptr)
        return 0;
    // Three tag bytes and three length bytes at most.
    uint8_t head[6];
    uint64_t n = 0;
    // The value of the tag decides its width: 0x80 takes one byte, 0x7F49 two, 0xBF9001 three.
    if (tag > 0xFFFF)
        head[n++] = static_cast<uint8_t>(tag >> 16);
    if (tag > 0xFF)
        head[n++] = static_cast<uint8_t>(tag >> 8);
    head[n++] = static_cast<uint8_t>(tag);
    // 0x7F is written as 7F, 0x80 as 81 80, 0x100 as 82 01 00. From 0xFFFF on the function returns
    // 0, which callers take as failure.
    if (length < 0x80)
        head[n++] = static_cast<uint8_t>(length);
    else if (length < 0x100)
    {
        head[n++] = 0x81;
        head[n++] = static_cast<uint8_t>(length);
    }
    else if (length < 0xFFFF)
    {
        head[n++] = 0x82;
        head[n++] = static_cast<uint8_t>(length >> 8);
        head[n++] = static_cast<uint8_t>(length);
    }
    else
        return 0;
    // With a null value only the head has to fit, although the encoded length speaks of the whole
    // value. Nothing is written when the capacity is too small.
    const uint64_t total = n + (value != nullptr ? length : 0);
    if (total > capacity)
        return 0;
    std::memcpy(out, head, static_cast<size_t>(n));
    if (value != nullptr && length != 0)
        std::memcpy(out + n, value, static_cast<size_t>(length));
    return total;
}

// ---- Reading public keys ---------------------------------------------------------------------------

CK_RV CCardECC::ParsePublicKey(const uint8_t* answer, uint64_t length, CardKeyRecord* key)
{
    // Walks 70 { BF A0|A2 kr { 7F49 { parts } } }. Fields are written while the parts are read, so
    // a failure can leave the record half filled; ReadPublicKey therefore parses into a record of
    // its own.
    CCardTlvReader outer(answer, length);
    CardTlvElement element;
    if (key == nullptr || !outer.Next(&element) || element.tag != 0x70)
        return CKR_FUNCTION_FAILED;
    CCardTlvReader sdo(element.value, element.length);
    const uint8_t* tag = nullptr;
    uint64_t sdoLength = 0;
    // The tag is taken as three raw bytes because the last one is the key reference, which is not
    // compared here. The length is held against what remains before the body reader is built on
    // it.
    if (!sdo.Take(3, &tag) || tag[0] != 0xBF || (tag[1] != kEccSdoPublicRsa && tag[1] != kEccSdoPublicEc) ||
        !sdo.Length(&sdoLength) || sdoLength > sdo.Remaining())
        return CKR_FUNCTION_FAILED;
    const bool rsa = tag[1] == kEccSdoPublicRsa;
    CCardTlvReader body(element.value + sdo.Offset(), sdoLength);
    if (!body.Next(&element) || element.tag != 0x7F49)
        return CKR_FUNCTION_FAILED;
    CCardTlvReader parts(element.value, element.length);
    // Stand for modulus and exponent of an RSA key, or curve and point of an EC key. Both must
    // turn up, in either order; other tags are passed over.
    bool first = false;
    bool second = false;
    const uint8_t* point = nullptr;
    uint64_t pointLength = 0;
    uint64_t bits = 0;
    while (parts.Next(&element))
    {
        if (rsa && (element.tag == 0x81 || element.tag == 0x82))
        {
            // Checked before the copy for both components. 513 is a 512-byte modulus with one
            // extra leading byte.
            if (element.length == 0 || element.length > 513 || element.length > CARD_KEY_LARGE)
                return CKR_FUNCTION_FAILED;
            if (element.tag == 0x81)
            {
                std::memcpy(key->modulus, element.value, static_cast<size_t>(element.length));
                key->modulusLength = element.length;
                key->keySize = 8 * element.length;
                first = true;
            }
            else
            {
                std::memcpy(key->publicExponent, element.value, static_cast<size_t>(element.length));
                key->publicExponentLength = element.length;
                second = true;
            }
        }
        else if (!rsa && element.tag == 0x06)
        {
            if (element.length == 0 || element.length + 2 >= CARD_KEY_OID_MAX)
                return CKR_FUNCTION_FAILED;
            // The record keeps the complete DER object, 06 and a one-byte length in front: the
            // 8-byte P-256 identifier is stored as 10 bytes.
            key->curveOid[0] = 0x06;
            key->curveOid[1] = static_cast<uint8_t>(element.length);
            std::memcpy(key->curveOid + 2, element.value, static_cast<size_t>(element.length));
            key->curveOidLength = element.length + 2;
            // An unknown curve is not an error. With bits at 0 the coordinate size is worked out
            // from the point.
            if (!EccCurveBitsFromOid(key->curveOid, static_cast<size_t>(key->curveOidLength), bits))
                bits = 0;
            first = true;
        }
        else if (!rsa && element.tag == 0x86)
        {
            // Only remembered here, as the curve that fixes the coordinate size may come later in
            // the list. The pointer leads into the answer, which must stay alive until the copy
            // below.
            point = element.value;
            pointLength = element.length;
            second = true;
        }
    }
    if (!first || !second)
        return CKR_FUNCTION_FAILED;
    if (!rsa)
    {
        // 04 X Y; the coordinate size from the curve, or from the point.
        if (pointLength < 3 || point[0] != 0x04 || (pointLength - 1) % 2 != 0)
            return CKR_FUNCTION_FAILED;
        // P-256 gives 32 and so a point of 65 bytes; P-521 gives (521 + 7) / 8 = 66 and 133 bytes.
        // For an unknown curve a 65-byte point gives 32, and keySize becomes 256.
        const uint64_t size = bits != 0 ? (bits + 7) / 8 : (pointLength - 1) / 2;
        if (pointLength != 1 + 2 * size || size > CARD_KEY_COORDINATE_MAX)
            return CKR_FUNCTION_FAILED;
        std::memcpy(key->pointX, point + 1, static_cast<size_t>(size));
        std::memcpy(key->pointY, point + 1 + size, static_cast<size_t>(size));
        key->coordinateSize = size;
        key->keySize = bits != 0 ? bits : 8 * size;
    }
    key->keyType = rsa ? CARD_KEY_RSA : CARD_KEY_EC;
    key->valid = 1;
    return CKR_OK;
}

// Tries RSA first, then EC; a keyType set by the caller limits it to that one. No key of the type,
// a refused command and an answer that does not parse all end as CKR_FUNCTION_FAILED, which the
// delete and search methods read as no key there.
CK_RV CCardECC::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t kr = EccKr(GetKeyReference(keyPath));
    const uint8_t asked = key->keyType;
    std::vector<uint8_t> answer(kEccPublicKeyRoom);
    for (uint8_t type : {CARD_KEY_RSA, CARD_KEY_EC})
    {
        if (asked != CARD_KEY_UNKNOWN && asked != type)
            continue;
        const uint8_t sdo = type == CARD_KEY_RSA ? kEccSdoPublicRsa : kEccSdoPublicEc;
        // An extended header list, 4D 09 { 70 07 { BF sdo kr 03 { 7F 49 80 } } }: the closing 80
        // stands in the place of a length and asks for the whole public key template.
        const uint8_t list[] = {0x4D, 0x09, 0x70, 0x07, 0xBF, sdo, kr, 0x03, 0x7F, 0x49, 0x80};
        uint64_t got = answer.size();
        if (GetData(list, sizeof list, answer.data(), &got) != CKR_OK)
            continue;
        CardKeyRecord read;
        if (ParsePublicKey(answer.data(), got, &read) != CKR_OK || read.keyType != type)
            continue;
        // The components read; what the caller set for the key stays.
        key->keyType = type;
        key->keySize = read.keySize;
        std::memcpy(key->modulus, read.modulus, sizeof key->modulus);
        key->modulusLength = read.modulusLength;
        std::memcpy(key->publicExponent, read.publicExponent, sizeof key->publicExponent);
        key->publicExponentLength = read.publicExponentLength;
        if (type == CARD_KEY_EC)
        {
            std::memcpy(key->curveOid, read.curveOid, sizeof key->curveOid);
            key->curveOidLength = read.curveOidLength;
            std::memcpy(key->pointX, read.pointX, sizeof key->pointX);
            std::memcpy(key->pointY, read.pointY, sizeof key->pointY);
            key->coordinateSize = read.coordinateSize;
        }
        // Reported with bit 8 set, as FindFreeFileId counts them: kr 0x01 comes back as 0x81.
        key->keyReference = kr | 0x80u;
        key->valid = 1;
        return CKR_OK;
    }
    key->keyType = asked;
    return CKR_FUNCTION_FAILED;
}

// ---- Information and data SDOs ----------------------------------------------------------------

namespace
{

// The information SDO of a key's public or private object: its size (the
// modulus in bytes, or the curve in bits) and its compact access rule,
// copied under 9C on the Oberthur flavour.
CK_RV EccBuildKeyInfo(const CardKeyRecord* key, bool privateObject, uint8_t condition, bool oberthur,
                      uint8_t* out, uint64_t capacity, uint64_t* length)
{
    if (key->keyType != CARD_KEY_RSA && key->keyType != CARD_KEY_EC)
        return CKR_FUNCTION_FAILED;
    // The exact size with the rule given twice. Private: two rules of 9 make 18, A1 20, with size
    // (4) and usage (3) 27, A0 29, the BF tag 33, the outer 70 35. Public rules are a byte shorter
    // each and there is no usage part: 30. The copy at the end has no other bound, so a longer
    // rule needs a larger number here.
    if (out == nullptr || capacity < (privateObject ? 35u : 30u))
    {
        TraceWrite(privateObject ? "CardECC - Need 35 bytes for info" : "CardECC - Need 30 bytes for info");
        return CKR_DEVICE_ERROR;
    }
    const bool rsa = key->keyType == CARD_KEY_RSA;
    // RSA 2048 gives 256 bytes and P-256 gives 256 bits, so both are written as 01 00.
    const uint64_t size = rsa ? key->keySize / 8 : key->keySize;
    // A mode byte, then one condition byte for each set bit among its low seven: six after FB,
    // five after EB. A changed mode byte needs a changed number of conditions. 00 means no
    // condition in the ISO 7816-4 compact form.
    const std::vector<uint8_t> rule =
        privateObject
            ? std::vector<uint8_t>{0xFB, condition, condition, condition, condition, condition, 0x00}
            : std::vector<uint8_t>{0xEB, 0x00, 0x00, condition, condition, 0x00};
    std::vector<uint8_t> rules;
    EccAppend(rules, 0x8C, rule);
    if (oberthur)
        EccAppend(rules, 0x9C, rule);
    const uint8_t usage[] = {0x00};
    const uint8_t sizeBytes[] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    std::vector<uint8_t> information;
    if (privateObject)
        EccAppend(information, 0x9E, usage, sizeof usage);
    EccAppend(information, 0x80, sizeBytes, sizeof sizeBytes);
    EccAppend(information, 0xA1, rules);
    std::vector<uint8_t> body;
    EccAppend(body, 0xA0, information);
    std::vector<uint8_t> sdo;
    const uint8_t tag = privateObject ? (rsa ? kEccSdoPrivateRsa : kEccSdoPrivateEc)
                                      : (rsa ? kEccSdoPublicRsa : kEccSdoPublicEc);
    EccSdo(tag, EccKr(key->keyReference), body, sdo);
    std::memcpy(out, sdo.data(), sdo.size());
    *length = sdo.size();
    return CKR_OK;
}

} // namespace

CK_RV CCardECC::BuildPublicKeyInfo(const CardKeyRecord* key, uint8_t condition, uint8_t* out,
                                   uint64_t capacity, uint64_t* length)
{
    return EccBuildKeyInfo(key, false, condition, oberthurFlavour != 0, out, capacity, length);
}

CK_RV CCardECC::BuildPrivateKeyInfo(const CardKeyRecord* key, uint8_t condition, uint8_t* out,
                                    uint64_t capacity, uint64_t* length)
{
    return EccBuildKeyInfo(key, true, condition, oberthurFlavour != 0, out, capacity, length);
}

// Sends one finished object with PUT DATA. Both members are saved first and put back on success
// and failure alike, as Command reads them for later commands too. An empty object sends nothing
// and returns CKR_OK.
CK_RV CCardECC::PutData(const uint8_t* data, uint64_t length, bool sensitive)
{
    const uint8_t before = sensitiveCommand;
    const uint8_t chainingBefore = noChaining;
    if (sensitive)
        sensitiveCommand = 1;
    // The loop below marks the chain in the class byte itself.
    noChaining = 1;
    CK_RV rv = CKR_OK;
    // Under the channel the protected command is cut into its pieces by the
    // command path; in the clear the data goes in chained pieces.
    const uint64_t piece = secureChannelOn != 0 ? length : std::max<uint64_t>(writeChunk, 1);
    // With a writeChunk of 200 in the clear, 450 bytes go as 200 and 200 with CLA 10, then 50 with
    // CLA 00. The lower bound of 1 on the piece keeps the loop moving if writeChunk is 0.
    for (uint64_t at = 0; at < length && rv == CKR_OK; at += piece)
    {
        const uint64_t n = std::min(piece, length - at);
        const bool last = at + n >= length;
        rv = Command(last ? 0x00 : 0x10, 0xDB, 0x3F, 0xFF, data + at, n, nullptr, nullptr, nullptr);
    }
    sensitiveCommand = before;
    noChaining = chainingBefore;
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to put key data");
    return rv;
}

// Wraps one component as 70 { BF sdo kr { inner { tag value } } } and sends it as an object of its
// own. A 128-byte prime grows to 131 with its tag, 135 in 7F48, 140 in the SDO and 143 in the
// outer 70.
CK_RV CCardECC::PutKeyPart(uint8_t sdo, uint8_t kr, uint16_t inner, uint8_t tag, const uint8_t* value,
                           uint64_t length, bool sensitive)
{
    EccKeyBytes part;
    EccKeyBytes data;
    EccKeyBytes sdoBytes;
    if (!EccAppend(part.bytes, tag, value, length) || !EccAppend(data.bytes, inner, part.bytes) ||
        !EccSdo(sdo, kr, data.bytes, sdoBytes.bytes))
        return CKR_BUFFER_TOO_SMALL;
    return PutData(sdoBytes.bytes.data(), sdoBytes.bytes.size(), sensitive);
}

// Writes the curve's domain parameters one PUT DATA at a time, into the public or the private SDO.
// The private form of an imported key puts the scalar in front; for a key made on the card only
// the parameters are sent.
CK_RV CCardECC::WriteEcKeyParts(const CardKeyRecord* key, bool privateForm)
{
    EccCurve* curve = EccCurveFromOid(key->curveOid, static_cast<size_t>(key->curveOidLength));
    // The identifier is used below from its third byte, so it needs 06, a length and at least one
    // byte of value.
    if (curve == nullptr || key->curveOidLength < 3)
    {
        EccCurveFree(curve);
        TraceWrite("CardECC - Bad ecc curve");
        return CKR_FUNCTION_FAILED;
    }
    const size_t size = static_cast<size_t>(curve->bytes);
    const uint8_t sdo = privateForm ? kEccSdoPrivateEc : kEccSdoPublicEc;
    const uint16_t inner = privateForm ? 0x7F48 : 0x7F49;
    const uint8_t kr = EccKr(key->keyReference);
    // Holds its own copy of the value, which lets the curve be freed before the first command goes
    // out.
    struct Part
    {
        uint8_t tag;
        std::vector<uint8_t> value;
    };
    std::vector<Part> parts;
    bool good = true;
    // Writes a curve number at full field size. One failed conversion clears good, and then none
    // of the parts is sent.
    const auto number = [&](const BigWord* n)
    {
        std::vector<uint8_t> bytes(size);
        good = good && EccNumberToBytes(n, curve->words, bytes.data(), size);
        return bytes;
    };
    if (privateForm && key->generateOnCard == 0)
    {
        // The private scalar of an imported key, field-sized.
        if (key->ecPrivateLength == 0 || key->ecPrivateLength > size)
            good = false;
        else
        {
            // Right-aligned with zeros in front: a 31-byte scalar on a 32-byte field gets one
            // leading zero. An empty scalar or one longer than the field is refused above.
            std::vector<uint8_t> scalar(size, 0);
            std::memcpy(scalar.data() + size - key->ecPrivateLength, key->ecPrivate,
                        static_cast<size_t>(key->ecPrivateLength));
            parts.push_back({0x90, std::move(scalar)});
        }
    }
    // Without the leading 06 and length, since PutKeyPart adds tag and length again.
    parts.push_back({0x06, std::vector<uint8_t>(key->curveOid + 2, key->curveOid + key->curveOidLength)});
    parts.push_back({0x80, {0x00}});
    parts.push_back({0x81, number(curve->p)});
    parts.push_back({0x82, number(curve->a)});
    parts.push_back({0x83, number(curve->b)});
    // The uncompressed point, 04 X Y, 65 bytes on P-256.
    std::vector<uint8_t> generator = {0x04};
    const std::vector<uint8_t> gx = number(curve->g.x);
    const std::vector<uint8_t> gy = number(curve->g.y);
    generator.insert(generator.end(), gx.begin(), gx.end());
    generator.insert(generator.end(), gy.begin(), gy.end());
    parts.push_back({0x84, generator});
    parts.push_back({0x85, number(curve->n)});
    // The cofactor is written as 1 and not taken from the curve, so the curves used must have
    // cofactor 1.
    parts.push_back({0x87, {0x00, 0x01}});
    EccCurveFree(curve);
    CK_RV rv = good ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    // Runs to the end even after a failure: the remaining parts are no longer sent, but their
    // copies are still wiped. Only part 0x90, the scalar, goes out as sensitive.
    for (Part& part : parts)
    {
        if (rv == CKR_OK)
        {
            rv = PutKeyPart(sdo, kr, inner, part.tag, part.value.data(), part.value.size(), part.tag == 0x90);
            if (rv != CKR_OK)
                TraceWrite("CardECC - Failed to put key part 0x%.2X", part.tag);
        }
        SecureWipe(part.value.data(), part.value.size());
    }
    return rv;
}

// The RSA form carries the exponent and no modulus, as a key made on the card has none yet; for an
// imported key WriteKeyValues writes it later. A record without an exponent gets 01 00 01, which
// is 65537.
CK_RV CCardECC::WritePublicKeyData(const CardKeyRecord* key)
{
    if (key->keyType == CARD_KEY_EC)
        return WriteEcKeyParts(key, false);
    if (key->keyType != CARD_KEY_RSA)
        return CKR_FUNCTION_FAILED;
    static const uint8_t kDefaultExponent[] = {0x01, 0x00, 0x01};
    const bool given = key->publicExponentLength != 0;
    std::vector<uint8_t> parts;
    const uint8_t zero[] = {0x00};
    EccAppend(parts, 0x80, zero, sizeof zero);
    EccAppend(parts, 0x82, given ? key->publicExponent : kDefaultExponent,
              given ? key->publicExponentLength : sizeof kDefaultExponent);
    std::vector<uint8_t> body;
    EccAppend(body, 0x7F49, parts);
    std::vector<uint8_t> sdo;
    EccSdo(kEccSdoPublicRsa, EccKr(key->keyReference), body, sdo);
    return PutData(sdo.data(), sdo.size(), false);
}

// For RSA only the one-byte part 80 is written, which holds no secret and so does not go as
// sensitive. SetKeyInfo calls this for keys made on the card, so the EC branch sends domain
// parameters without a scalar.
CK_RV CCardECC::WritePrivateKeyData(const CardKeyRecord* key)
{
    if (key->keyType == CARD_KEY_EC)
        return WriteEcKeyParts(key, true);
    if (key->keyType != CARD_KEY_RSA)
        return CKR_FUNCTION_FAILED;
    const uint8_t zero[] = {0x00};
    return PutKeyPart(kEccSdoPrivateRsa, EccKr(key->keyReference), 0x7F48, 0x80, zero, sizeof zero, false);
}

// Prepares a key reference in a fixed order: public information, public data, private information
// and, for a key made on the card, private data. CreateKey generates or imports only after this.
// On Gemalto nothing is sent, and the existing key keeps its information.
CK_RV CCardECC::SetKeyInfo(CardKeyRecord* key, uint8_t condition)
{
    if (gemaltoFlavour != 0)
        return CKR_OK;
    uint8_t info[64];
    uint64_t length = 0;
    CK_RV rv = BuildPublicKeyInfo(key, condition, info, sizeof info, &length);
    if (rv == CKR_OK)
        rv = PutData(info, length, false);
    // A refusal of the first object is taken to mean that the key objects exist already. The
    // remaining steps are then skipped and CreateKey goes on to generate or import.
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to set public key info, assume already created");
        return CKR_OK;
    }
    rv = WritePublicKeyData(key);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to set public key data");
        return rv;
    }
    rv = BuildPrivateKeyInfo(key, condition, info, sizeof info, &length);
    if (rv == CKR_OK)
        rv = PutData(info, length, false);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to set private key info");
        return rv;
    }
    // The private components of an imported key are written by CreateKey afterwards.
    if (key->generateOnCard != 0)
    {
        rv = WritePrivateKeyData(key);
        if (rv != CKR_OK)
            TraceWrite("CardECC - Failed to set private key data");
    }
    return rv;
}

// ---- Making and deleting keys -------------------------------------------------------------------

CK_RV CCardECC::WriteKeyValues(const CardKeyRecord* key)
{
    // Writes the five CRT values of an RSA key one by one as sensitive data, then modulus and
    // exponent together in the clear form. It stops at the first failure, and the parts already
    // written stay on the card. DeleteKey uses it too, with filler values in the record.
    const uint8_t kr = EccKr(key->keyReference);
    struct Part
    {
        uint8_t tag;
        const uint8_t* value;
        uint64_t length;
    };
    const Part parts[] = {
        {0x92, key->primeP, key->primePLength},           {0x93, key->primeQ, key->primeQLength},
        {0x94, key->coefficient, key->coefficientLength}, {0x95, key->exponentP, key->exponentPLength},
        {0x96, key->exponentQ, key->exponentQLength},
    };
    for (const Part& part : parts)
    {
        const CK_RV rv = PutKeyPart(kEccSdoPrivateRsa, kr, 0x7F48, part.tag, part.value, part.length, true);
        if (rv != CKR_OK)
        {
            TraceWrite("CardECC - Failed to write private key part 0x%.2X", part.tag);
            return rv;
        }
    }
    std::vector<uint8_t> components;
    std::vector<uint8_t> body;
    std::vector<uint8_t> sdo;
    // The result when one of the public encodings fails and PutData is not reached.
    CK_RV rv = CKR_BUFFER_TOO_SMALL;
    if (EccAppend(components, 0x81, key->modulus, key->modulusLength) &&
        EccAppend(components, 0x82, key->publicExponent, key->publicExponentLength) &&
        EccAppend(body, 0x7F49, components) && EccSdo(kEccSdoPublicRsa, kr, body, sdo))
        rv = PutData(sdo.data(), sdo.size(), false);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to write public key part");
    return rv;
}

// Names the private SDO by its bare tag, without a length: 70 03 BF 90 01 for RSA key 0x01. The
// new public key is not taken from this command; CreateKey reads it afterwards.
CK_RV CCardECC::GenerateKeyPair(const CardKeyRecord* key)
{
    const uint8_t sdo = key->keyType == CARD_KEY_EC ? kEccSdoPrivateEc : kEccSdoPrivateRsa;
    const uint8_t data[] = {0x70, 0x03, 0xBF, sdo, EccKr(key->keyReference)};
    const CK_RV rv = Command(classByte, 0x47, 0x00, 0x00, data, sizeof data, nullptr, nullptr, nullptr);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to generate key pair");
    return rv;
}

// Selects the directory, settles the key reference, opens a channel if needed, checks the PIN,
// writes the key information, generates or imports, and reads the public key back into the record.
// Once generating or importing has started, a failure removes the key again.
CK_RV CCardECC::CreateKey(CardKeyRecord* key, const CardAccessList* access, PinRecord* pin, CardPath* keyPath)
{
    if (key == nullptr || keyPath == nullptr || (key->keyType != CARD_KEY_RSA && key->keyType != CARD_KEY_EC))
        return CKR_ARGUMENTS_BAD;
    if (keyPath->length != 0)
    {
        const CK_RV rv = SelectFile(keyPath, nullptr, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardECC - Failed to select current directory");
            return rv;
        }
    }
    // The reference of the key path, else of the record, else the one the
    // last free-key search found (a profile may keep the path alone).
    uint8_t kr = EccKr(GetKeyReference(keyPath) != 0 ? GetKeyReference(keyPath) : key->keyReference);
    // Zero means no reference, both in the path and in the record, so the result of FindFreeFileId
    // serves as the last resort.
    if (kr == 0)
        kr = EccKr(foundKeyReference);
    // Cleared even when it was not used, so an old search result cannot be given to a later key.
    foundKeyReference = 0;
    if (kr == 0)
    {
        TraceWrite("CardECC - No key reference for the new key");
        return CKR_ARGUMENTS_BAD;
    }
    bool channel = false;
    if (!ChannelFor(&channel, keyPath))
        return CKR_DEVICE_ERROR;
    CK_RV rv = VerifyFor(pin);
    // The PIN that protects the key: entry 2 of the rules, else the read
    // entry the profiles fill.
    const uint8_t owner = access == nullptr        ? CARD_PIN_USER1
                          : access->access[2] != 0 ? access->access[2]
                                                   : access->access[0];
    // The SDO builders and GenerateKeyPair take the reference from the record, so it must be set
    // before SetKeyInfo. It is stored without bit 8 here; the final read stores it as kr | 0x80.
    key->keyReference = kr;
    if (rv == CKR_OK)
    {
        rv = SetKeyInfo(key, ConditionForPin(owner));
        if (rv != CKR_OK)
            TraceWrite("CardECC - Failed to set key info");
    }
    if (rv == CKR_OK)
    {
        if (key->generateOnCard != 0)
        {
            rv = GenerateKeyPair(key);
            if (rv != CKR_OK)
                TraceWrite("CardECC - Failed to generate key");
        }
        else
        {
            rv = key->keyType == CARD_KEY_RSA ? WriteKeyValues(key) : WriteEcKeyParts(key, true);
            if (rv != CKR_OK)
                TraceWrite("CardECC - Failed to write key");
        }
        if (rv == CKR_OK)
        {
            // A copy carrying the settled reference, as the caller's path may hold none. For a
            // generated key this read is what fills the modulus or the point into the record.
            CardPath read = *keyPath;
            read.reference = kr;
            rv = ReadPublicKey(&read, key);
            if (rv != CKR_OK)
                TraceWrite("CardECC - Failed to read public key");
        }
        // Clears both key types at this reference. The result is not looked at, so rv keeps the
        // error that led here.
        if (rv != CKR_OK)
            DeleteKey(kr, CARD_KEY_UNKNOWN);
    }
    if (channel)
        CloseSecureChannel();
    return rv;
}

// First empties the public and private SDO, except on Gemalto, then reads the public key back. An
// RSA key that can still be read is overwritten with filler. Refused empty SDOs are only traced;
// the one error returned is a failed overwrite. EC is passed over on Gemalto.
CK_RV CCardECC::DeleteKey(uint8_t reference, uint8_t keyType)
{
    const uint8_t kr = EccKr(reference);
    for (uint8_t type : {CARD_KEY_RSA, CARD_KEY_EC})
    {
        if (keyType != CARD_KEY_UNKNOWN && keyType != type)
            continue;
        if (type == CARD_KEY_EC && gemaltoFlavour != 0)
            continue;
        if (gemaltoFlavour == 0)
        {
            // An SDO of length zero: 70 04 BF A0 01 00 for the public RSA part of key 0x01.
            const uint8_t publicSdo[] = {
                0x70, 0x04, 0xBF, type == CARD_KEY_RSA ? kEccSdoPublicRsa : kEccSdoPublicEc, kr, 0x00};
            const uint8_t privateSdo[] = {
                0x70, 0x04, 0xBF, type == CARD_KEY_RSA ? kEccSdoPrivateRsa : kEccSdoPrivateEc, kr, 0x00};
            if (PutData(publicSdo, sizeof publicSdo, false) != CKR_OK)
                TraceWrite("CardECC - Failed to delete public key");
            if (PutData(privateSdo, sizeof privateSdo, false) != CKR_OK)
                TraceWrite("CardECC - Failed to delete private key");
        }
        CardPath path;
        path.reference = kr;
        CardKeyRecord read;
        read.keyType = type;
        // Whether the public key can still be read decides if anything is left to overwrite.
        if (ReadPublicKey(&path, &read) != CKR_OK)
        {
            TraceWrite("CardECC - Failed to get key to reset, assume already reset");
            continue;
        }
        if (type != CARD_KEY_RSA)
            continue;
        // A key the card keeps is overwritten with filler values of its size.
        const uint8_t filler = gemaltoFlavour != 0 ? 0xA5 : 0x00;
        // On Gemalto the repeated filler byte is what later marks the key as free: FindFreeFileId
        // takes a modulus whose first six bytes are alike as erased. A filler of varying bytes
        // would make the key look in use.
        CardKeyRecord reset;
        reset.keyType = CARD_KEY_RSA;
        reset.keyReference = kr;
        reset.modulusLength = read.modulusLength;
        std::memset(reset.modulus, filler, static_cast<size_t>(read.modulusLength));
        reset.publicExponentLength = read.publicExponentLength;
        // The exponent keeps the value read from the card; only the modulus and the private parts
        // are replaced.
        std::memcpy(reset.publicExponent, read.publicExponent,
                    static_cast<size_t>(read.publicExponentLength));
        // Each CRT value has half the length of the modulus, 128 bytes for a 256-byte one, limited
        // to CARD_KEY_HALF.
        const uint64_t half = std::min<uint64_t>(read.modulusLength / 2, CARD_KEY_HALF);
        for (auto [bytes, length] : {std::pair{reset.primeP, &reset.primePLength},
                                     {reset.primeQ, &reset.primeQLength},
                                     {reset.exponentP, &reset.exponentPLength},
                                     {reset.exponentQ, &reset.exponentQLength},
                                     {reset.coefficient, &reset.coefficientLength}})
        {
            std::memset(bytes, filler, static_cast<size_t>(half));
            *length = half;
        }
        if (WriteKeyValues(&reset) != CKR_OK)
        {
            TraceWrite("CardECC - Failed to reset key values");
            return CKR_DEVICE_ERROR;
        }
    }
    return CKR_OK;
}

// A file that cannot be selected counts as already deleted. DELETE FILE names no file and acts on
// the current one, so no other selection may come between the two commands.
CK_RV CCardECC::DeleteFileAt(CardPath* path)
{
    if (SelectFile(path, nullptr, nullptr) != CKR_OK)
    {
        TraceWrite("CardECC - File not available, delete ignored");
        return CKR_OK;
    }
    const CK_RV rv = Command(classByte, 0xE4, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to delete file");
    return rv;
}

CK_RV CCardECC::DeleteFile(CardPath* path, PinRecord* pin)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    bool channel = false;
    if (!ChannelFor(&channel))
        return CKR_DEVICE_ERROR;
    // A path with bytes in it names a file, even when it also carries a key reference. Only an
    // empty path with a nonzero reference deletes a key.
    if (path->length != 0 || GetKeyReference(path) == 0)
        rv = DeleteFileAt(path);
    else
    {
        rv = DeleteKey(GetKeyReference(path), CARD_KEY_UNKNOWN);
        if (rv != CKR_OK)
            TraceWrite("CardECC - Failed to delete key");
    }
    if (channel)
        CloseSecureChannel();
    return rv;
}

// Goes through the 31 references from 0x81 to 0x9F for both key types. A key that cannot be
// deleted does not stop the loop or change the result; only a refused PIN or the Gemalto flavour
// gives an error.
CK_RV CCardECC::DeleteAllKeys(PinRecord* pin)
{
    if (gemaltoFlavour != 0)
    {
        TraceWrite("CardECC - DeleteAllKeys not supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    const CK_RV rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    for (unsigned reference = kEccFirstKey; reference <= kEccLastKey; ++reference)
        DeleteKey(static_cast<uint8_t>(reference), CARD_KEY_UNKNOWN);
    return CKR_OK;
}

// ---- Free references ----------------------------------------------------------------------------

bool CCardECC::IsKeySuitable(uint8_t reference, uint8_t pinType, uint64_t bits, uint64_t kindFlags)
{
    // Asked on Gemalto, where SetKeyInfo writes nothing and a key keeps the owner, size and
    // operations it has. These must therefore match exactly: a request for signature alone fits
    // operations 0x10 but not 0x30. A key whose information cannot be read is accepted.
    uint8_t owner = 0;
    uint64_t size = 0;
    uint8_t operations = 0;
    if (GetKeyInfo(reference, &owner, &size, &operations) != CKR_OK)
        return true;
    return owner == pinType && size == bits &&
           ((kindFlags & kEccKindSignature) != 0) == ((operations & 0x10) != 0) &&
           ((kindFlags & kEccKindDecipher) != 0) == ((operations & 0x20) != 0);
}

CK_RV CCardECC::FindFreeFileId(uint64_t objectFlags, CardPath* path)
{
    // Looks for a free key reference or a free file id, depending on the flags. path->size comes
    // in as the key size in bits and is handed back unchanged; the rest of the path is replaced
    // when something is found.
    TraceWrite("CardECC - Search for suitable file ...");
    const auto done = [](CK_RV rv)
    {
        TraceWrite("CardECC - Search for suitable file ... %s", rv == CKR_OK ? "done" : "failed");
        return rv;
    };
    if (path == nullptr)
        return done(CKR_ARGUMENTS_BAD);
    // The first verified PIN in this order is taken as the owner that IsKeySuitable compares. With
    // none verified the search is refused.
    const uint8_t pinType = verifiedPin1 != 0   ? CARD_PIN_USER1
                            : verifiedPin2 != 0 ? CARD_PIN_USER2
                            : verifiedSo != 0   ? CARD_PIN_SO
                                                : CARD_PIN_NONE;
    if (pinType == CARD_PIN_NONE)
    {
        TraceWrite("CardECC - Logged on required to create files");
        return done(CKR_FUNCTION_FAILED);
    }
    // Read now, because path is overwritten before the size is put back.
    const uint64_t bits = path->size;
    CardPath root;
    if (rootPath.length != 0)
        root.SetPath(rootPath.data, rootPath.length);
    if ((objectFlags & kEccKindKey) != 0)
    {
        const bool gemalto = gemaltoFlavour != 0;
        // Gemalto is searched upwards whatever the flag says.
        const bool down = !gemalto && (objectFlags & kEccSearchDown) != 0;
        const unsigned last = gemalto ? kEccLastGemaltoKey : kEccLastKey;
        // Counting an index serves both directions: i = 0 is 0x81 going up and 0x9F going down.
        // The 31 references need i from 0 to 30.
        for (unsigned i = 0; i <= last - kEccFirstKey; ++i)
        {
            const uint8_t reference = static_cast<uint8_t>(down ? kEccLastKey - i : kEccFirstKey + i);
            CardPath probe;
            probe.reference = reference;
            CardKeyRecord key;
            key.keyType = CARD_KEY_RSA;
            const bool readable = ReadPublicKey(&probe, &key) == CKR_OK;
            bool take = false;
            if (gemalto)
            {
                // On Gemalto a free key is an erased one that still reads, so an unreadable
                // reference ends the search instead of counting as free.
                if (!readable)
                {
                    TraceWrite("CardECC - No unused key index found");
                    return done(CKR_FUNCTION_FAILED);
                }
                // An erased key: its first modulus bytes all alike.
                if (EccAllEqual(key.modulus, std::min<uint64_t>(6, key.modulusLength)))
                {
                    take = IsKeySuitable(reference, pinType, bits, objectFlags);
                    TraceWrite(take ? "CardECC - Key index 0x%.2X available"
                                    : "CardECC - Key index 0x%.2X available, but not suitable",
                               reference);
                }
                else
                    TraceWrite("CardECC - Key index 0x%.2X already in use", reference);
            }
            else
            {
                // Free only when neither an RSA nor an EC public key can be read there. The EC
                // read is left out once the RSA one has succeeded.
                if (!readable)
                {
                    key.keyType = CARD_KEY_EC;
                    take = ReadPublicKey(&probe, &key) != CKR_OK;
                }
                TraceWrite(take ? "CardECC - Key index 0x%.2X unused"
                                : "CardECC - Key index 0x%.2X already in use",
                           reference);
            }
            if (take)
            {
                // Kept for CreateKey, which falls back on it when neither path nor record brings a
                // reference.
                foundKeyReference = reference;
                *path = root;
                path->reference = reference;
                path->size = bits;
                return done(CKR_OK);
            }
        }
        return done(CKR_FUNCTION_FAILED);
    }
    // Without a known root path the application is selected by SelectAID instead, and the probes
    // below then consist of the file id alone.
    if (root.length != 0 ? SelectFile(&root, nullptr, nullptr) != CKR_OK
                         : SelectAID(nullptr, 0, nullptr) != CKR_OK)
        return done(CKR_FUNCTION_FAILED);
    // Tries 34 01 to 34 1F; the first id that cannot be selected is taken as free. With all 31 in
    // use the search fails.
    for (uint8_t id = 0x01; id <= 0x1F; ++id)
    {
        CardPath probe = root;
        const uint8_t file[2] = {0x34, id};
        // The id goes behind the root path in the probe's own buffer, and path is pointed at that
        // buffer: root 3F 00 with id 34 01 gives 3F 00 34 01, length 4.
        std::memcpy(probe.inlinePath + probe.length, file, 2);
        probe.path = probe.inlinePath;
        probe.length += 2;
        if (SelectFile(&probe, nullptr, nullptr) != CKR_OK)
        {
            TraceWrite("CardECC - File id not used");
            *path = probe;
            path->size = bits;
            return done(CKR_OK);
        }
        TraceWrite("CardECC - File id already exists");
    }
    return done(CKR_FUNCTION_FAILED);
}
