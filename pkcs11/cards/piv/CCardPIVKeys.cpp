// The PIV driver's key operations: mechanisms, key-pair generation and the
// decoding of the public key the card returns, the generated-key cache, and
// GENERAL AUTHENTICATE for raw RSA, ECDSA and ECDH.
#include "der/asn1/Der.h"
#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/piv/CCardPIV.h"

#include <cstring>
#include <new>

namespace
{

// One supported mechanism with the values GetMechanismInfo copies out. The sizes are in bits, and
// elliptic marks the rows that count just when ellipticCurves is set.
struct MechanismRow
{
    CK_MECHANISM_TYPE mechanism;
    CK_FLAGS flags;
    CK_ULONG minimum;
    CK_ULONG maximum;
    bool elliptic;
};

// GetMechanismList offers the rows in this order. Widening a size range here is not enough to
// support a new size: GetAlgorithmId must also map it, or the key operations refuse it.
const MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 0x10001, 1024, 2048, false},
    {CKM_RSA_X_509, 0x67B01, 1024, 2048, false},
    {CKM_EC_KEY_PAIR_GEN, 0x10001, 256, 384, true},
    {CKM_ECDSA, 0x2801, 256, 384, true},
    {CKM_ECDH1_DERIVE, 0x80001, 256, 384, true},
};
constexpr CK_ULONG kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

// The content of one DER INTEGER at the cursor, its leading zero byte
// dropped.
bool ReadInteger(CCardTlvReader& reader, const uint8_t*& value, uint64_t& length)
{
    CardTlvElement integer;
    // A missing element and an element with another tag are refused alike, and the outputs are
    // then left untouched.
    if (!reader.Next(&integer) || integer.tag != 0x02)
        return false;
    value = integer.value;
    length = integer.length;
    // DER puts a zero byte before a positive number whose top bit is set. A 33-byte 00 9A ... thus
    // becomes 32 bytes and fits a P-256 coordinate; an INTEGER holding just 00 comes out with
    // length 0.
    if (length > 0 && value[0] == 0x00)
    {
        ++value;
        --length;
    }
    return true;
}

// The curve OID in DER of the first named curve whose coordinates have n
// bytes.
bool CurveOidOfSize(uint64_t n, uint8_t* oid, uint64_t* oidLength)
{
    const char* name = nullptr;
    uint64_t bits = 0;
    size_t index = 0;
    while (EccEnumCurves(name, bits, index))
    {
        // Bits are rounded up to whole bytes: 384 bits give 48, and 521 bits would give 66.
        if ((bits + 7) / 8 != n)
            continue;
        // The first curve of the right size decides the result. If it cannot be loaded or encoded,
        // the search fails and does not go on to the next one.
        EccCurve* curve = EccCurveFromName(name);
        if (curve == nullptr)
            return false;
        uint8_t encoded[160];
        uint64_t length = sizeof encoded;
        // On entry oidLength holds the caller's capacity. An encoding of two bytes or less would
        // be a bare tag and length, so it is refused.
        const bool ok = curve->oid != nullptr && curve->oid[0] != 0 &&
                        DerOidFromText(curve->oid, encoded, &length) == 0 && length > 2 &&
                        length <= *oidLength;
        // The encoding is already in the local buffer, so the curve can be freed before the result
        // is checked, and success and failure both release it.
        EccCurveFree(curve);
        if (!ok)
            return false;
        // The caller's buffer is written on success alone, which lets ParseEcPublicKey leave its
        // record unchanged on bad data.
        std::memcpy(oid, encoded, length);
        *oidLength = length;
        return true;
    }
    return false;
}

} // namespace

// ---- Mechanisms -------------------------------------------------------------------

CK_RV CCardPIV::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE offered[kMechanismCount];
    CK_ULONG n = 0;
    for (const MechanismRow& row : kMechanisms)
    {
        CK_MECHANISM_INFO info;
        // GetMechanismInfo acts as the filter, so the list and the single query cannot disagree.
        // Without ellipticCurves the three elliptic rows drop out and n ends at 2.
        if (GetMechanismInfo(row.mechanism, &info) == CKR_OK)
            offered[n++] = row.mechanism;
    }
    // A size query gets the length of the whole table as an upper bound. The second call may
    // return fewer entries and then sets the exact count.
    if (list == nullptr)
    {
        *count = kMechanismCount;
        return CKR_OK;
    }
    // The room asked for is the full table even when fewer rows are offered, in keeping with the
    // size reported above.
    if (*count < kMechanismCount)
    {
        *count = kMechanismCount;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(list, offered, n * sizeof offered[0]);
    *count = n;
    return CKR_OK;
}

// Looks the mechanism up in the table. An elliptic row on a card without ellipticCurves is passed
// over, so it ends in CKR_MECHANISM_INVALID just like an unknown mechanism.
CK_RV CCardPIV::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    for (const MechanismRow& row : kMechanisms)
    {
        if (row.mechanism != mechanism || (row.elliptic && !ellipticCurves))
            continue;
        // This check comes after the match, so an unsupported mechanism is reported as invalid
        // even when info is null.
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        info->flags = row.flags;
        info->ulMinKeySize = row.minimum;
        info->ulMaxKeySize = row.maximum;
        // LimitKeySizes runs last because it works on the bounds just copied from the table.
        LimitKeySizes(mechanism, info);
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

// Maps a size in bytes to the card's algorithm identifier: the modulus size for RSA, the size of
// one coordinate for curves. The two families share no size, so one switch serves both, but
// callers must still check the family. An RSA request of 256 bits gives 32 and so PIV_ALG_P256,
// which IsRsaAlgorithm then rejects. Zero means unsupported.
uint8_t CCardPIV::GetAlgorithmId(uint64_t keyBytes)
{
    switch (keyBytes)
    {
    case 128:
        return PIV_ALG_RSA1024;
    case 256:
        return PIV_ALG_RSA2048;
    case 32:
        return PIV_ALG_P256;
    case 48:
        return PIV_ALG_P384;
    default:
        return 0;
    }
}

bool CCardPIV::IsRsaAlgorithm(uint8_t algorithm)
{
    return algorithm == PIV_ALG_RSA1024 || algorithm == PIV_ALG_RSA2048;
}

bool CCardPIV::IsEcAlgorithm(uint8_t algorithm)
{
    return algorithm == PIV_ALG_P256 || algorithm == PIV_ALG_P384;
}

// ---- Key creation ----------------------------------------------------------------

CK_RV CCardPIV::CreateKey(CardKeyRecord* key, const CardAccessList*, PinRecord* pin, CardPath* keyPath)
{
    if (key == nullptr || keyPath == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The reference is set before anything is sent, because the generate and import commands take
    // the key slot from this record.
    key->keyReference = GetKeyReference(keyPath);
    // The PIN is verified ahead of the key command, and a failure stops before the key is touched.
    // A null record or CARD_PIN_NONE skips the step.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        const CK_RV rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardPIV - Failed to verify pin");
            return rv;
        }
    }
    if (key->generateOnCard)
    {
        const CK_RV rv = GenerateKeyPair(key);
        if (rv != CKR_OK)
            TraceWrite("CardPIV - Failed to generate key");
        return rv;
    }
    const CK_RV rv = ImportKey(key);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to write key");
    return rv;
}

// Chooses the generator by key type; any type other than RSA and EC fails without contacting the
// card.
CK_RV CCardPIV::GenerateKeyPair(CardKeyRecord* key)
{
    if (key->keyType == CARD_KEY_RSA)
        return GenerateRsaKeyPair(key);
    if (key->keyType == CARD_KEY_EC)
        return GenerateEcKeyPair(key);
    return CKR_FUNCTION_FAILED;
}

// Chooses the import by key type. The two import methods of this class refuse; CCardYubiKey
// defines its own that send the key to the card.
CK_RV CCardPIV::ImportKey(CardKeyRecord* key)
{
    if (key->keyType == CARD_KEY_RSA)
        return ImportRsaKey(key);
    if (key->keyType == CARD_KEY_EC)
        return ImportEcKey(key);
    return CKR_FUNCTION_FAILED;
}

CK_RV CCardPIV::ImportRsaKey(CardKeyRecord*)
{
    TraceWrite("CardPIV - Import key not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPIV::ImportEcKey(CardKeyRecord*)
{
    TraceWrite("CardPIV - Import key not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Sends GENERATE ASYMMETRIC KEY PAIR for the slot in keyReference, decodes the public key from the
// answer into the same record and caches it for ReadPublicKey.
CK_RV CCardPIV::GenerateRsaKeyPair(CardKeyRecord* key)
{
    // The limit protects templ: 5 fixed bytes, 2 for the exponent's header and 4 of exponent make
    // 11 of its 12 bytes.
    if (key->publicExponentLength > 4)
    {
        TraceWrite("CardPIV - Unsupported public key exponent (too big)");
        return CKR_DEVICE_ERROR;
    }
    const uint8_t id = GetAlgorithmId(key->keySize / 8);
    if (id == 0 || !IsRsaAlgorithm(id))
    {
        TraceWrite("CardPIV - Unsupported key size");
        return CKR_DEVICE_ERROR;
    }
    uint8_t templ[12] = {0xAC, 0x03, 0x80, 0x01, id};
    uint64_t length = 5;
    const uint8_t f4[] = {0x01, 0x00, 0x01};
    const uint64_t e = key->publicExponentLength;
    // The exponent is sent just when it differs from 65537, which the card uses by default; an
    // empty exponent also means the default.
    if (e != 0 && !(e == 3 && std::memcmp(key->publicExponent, f4, 3) == 0))
    {
        templ[length++] = 0x81;
        templ[length++] = static_cast<uint8_t>(e);
        std::memcpy(templ + length, key->publicExponent, e);
        length += e;
        // The outer length has to grow with the added field. Exponent 3 is one byte, so length
        // becomes 8 and the template reads AC 06 80 01 id 81 01 03.
        templ[1] = static_cast<uint8_t>(length - 2);
    }
    uint8_t answer[PIV_GENERATE_BUFFER];
    uint64_t answerLength = sizeof answer;
    CK_RV rv = Exchange(0x00, 0x47, 0x00, static_cast<uint8_t>(key->keyReference), templ, length, answer,
                        &answerLength, 256, CKR_DEVICE_ERROR, "CardPIV - Failed to generate key pair",
                        "CardPIV - Failed to get response");
    if (rv != CKR_OK)
        return rv;
    rv = ParseRsaPublicKey(answer, answerLength, key);
    if (rv != CKR_OK)
    {
        TraceWrite("CardPIV - Failed to decode generate key response");
        return rv;
    }
    StoreGeneratedKey(key);
    return CKR_OK;
}

// Works like GenerateRsaKeyPair, but the algorithm alone fixes the curve, so the template has a
// constant length and no optional field.
CK_RV CCardPIV::GenerateEcKeyPair(CardKeyRecord* key)
{
    const uint8_t id = GetAlgorithmId(key->coordinateSize);
    if (id == 0 || !IsEcAlgorithm(id))
    {
        TraceWrite("CardPIV - Unsupported key size");
        return CKR_DEVICE_ERROR;
    }
    const uint8_t templ[] = {0xAC, 0x03, 0x80, 0x01, id};
    uint8_t answer[PIV_GENERATE_BUFFER];
    uint64_t answerLength = sizeof answer;
    CK_RV rv = Exchange(0x00, 0x47, 0x00, static_cast<uint8_t>(key->keyReference), templ, sizeof templ,
                        answer, &answerLength, 256, CKR_DEVICE_ERROR, "CardPIV - Failed to generate key pair",
                        "CardPIV - Failed to get response");
    if (rv != CKR_OK)
        return rv;
    rv = ParseEcPublicKey(answer, answerLength, key);
    if (rv != CKR_OK)
    {
        TraceWrite("CardPIV - Failed to decode generate key response");
        return rv;
    }
    StoreGeneratedKey(key);
    return CKR_OK;
}

// Decodes 7F 49 L { 81 modulus, 82 exponent }. The record is written after the last check, so a
// bad answer leaves it as it was.
CK_RV CCardPIV::ParseRsaPublicKey(const uint8_t* response, uint64_t length, CardKeyRecord* key)
{
    // The length test comes first so that length - 2 below cannot wrap around.
    if (response == nullptr || length < 2 || response[0] != 0x7F || response[1] != 0x49)
    {
        TraceWrite("CardPIV - Bad response tag");
        return CKR_DEVICE_ERROR;
    }
    // The template's length is always in a long form here.
    CCardTlvReader reader(response + 2, length - 2);
    const uint8_t* content = nullptr;
    uint64_t inner = 0;
    // The first length byte must be 81 or 82, and Take must find the whole announced content in
    // the answer, so a truncated answer fails here.
    if (length < 3 || (response[2] != 0x81 && response[2] != 0x82) || !reader.Length(&inner) ||
        !reader.Take(inner, &content))
    {
        TraceWrite("CardPIV - Bad response length");
        return CKR_DEVICE_ERROR;
    }
    const uint8_t* modulus = nullptr;
    const uint8_t* exponent = nullptr;
    uint64_t modulusLength = 0;
    uint64_t exponentLength = 0;
    CCardTlvReader fields(content, inner);
    CardTlvElement field;
    // The fields may come in either order and other tags are skipped. If a tag is repeated, the
    // last one counts.
    while (fields.Next(&field))
    {
        if (field.tag == 0x81)
        {
            modulus = field.value;
            modulusLength = field.length;
        }
        else if (field.tag == 0x82)
        {
            exponent = field.value;
            exponentLength = field.length;
        }
    }
    // Both fields must be present and non-empty. The sizes come from the card, so they are held
    // against the record's arrays before copying.
    if (modulus == nullptr || exponent == nullptr || modulusLength == 0 || exponentLength == 0 ||
        modulusLength > sizeof key->modulus || exponentLength > sizeof key->publicExponent)
    {
        TraceWrite("CardPIV - Bad key data");
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(key->modulus, modulus, modulusLength);
    key->modulusLength = modulusLength;
    std::memcpy(key->publicExponent, exponent, exponentLength);
    key->publicExponentLength = exponentLength;
    key->keyType = CARD_KEY_RSA;
    // The size follows the modulus the card returned, not the size requested: 256 bytes give 2048
    // bits.
    key->keySize = 8 * modulusLength;
    key->valid = 1;
    return CKR_OK;
}

CK_RV CCardPIV::ParseEcPublicKey(const uint8_t* response, uint64_t length, CardKeyRecord* key)
{
    // 7F 49 { 86 L 04 X Y }: the point comes first.
    CCardTlvReader reader(response, length);
    CardTlvElement outer;
    CardTlvElement point;
    bool ok = length > 2 && reader.Next(&outer) && outer.tag == 0x7F49;
    if (ok)
    {
        CCardTlvReader inner(outer.value, outer.length);
        // An uncompressed point is 04 and two coordinates of equal size, so its length is odd. A
        // P-256 point has 65 bytes, which gives n = 32.
        ok = inner.Next(&point) && point.tag == 0x86 && point.length > 2 && (point.length & 1) == 1 &&
             point.value[0] == 0x04;
    }
    const uint64_t n = (point.length - 1) / 2;
    uint64_t oidLength = sizeof key->curveOid;
    // CurveOidOfSize is called last because it writes into the record. The answer names no curve,
    // so the OID is derived from the coordinate size.
    if (!ok || n > sizeof key->pointX || !CurveOidOfSize(n, key->curveOid, &oidLength))
    {
        TraceWrite("CardPIV - Bad public key data");
        return CKR_DEVICE_ERROR;
    }
    key->curveOidLength = oidLength;
    key->coordinateSize = n;
    std::memcpy(key->pointX, point.value + 1, n);
    std::memcpy(key->pointY, point.value + 1 + n, n);
    key->keyType = CARD_KEY_EC;
    key->valid = 1;
    return CKR_OK;
}

// Keeps the public half of the last key created, as ReadPublicKey has no other source. There is
// one slot, so a new key replaces the previous one. Private components in the caller's record are
// not copied, which matters when a key was imported.
void CCardPIV::StoreGeneratedKey(const CardKeyRecord* key)
{
    if (key == nullptr)
        return;
    if (generatedKey == nullptr)
        generatedKey = new (std::nothrow) CardKeyRecord;
    // Running out of memory is not reported: the key already exists on the card, and just the
    // later ReadPublicKey will fail.
    if (generatedKey == nullptr)
        return;
    CardKeyRecord& cache = *generatedKey;
    // The old entry is wiped first, so that an EC key cannot keep the modulus of an RSA key cached
    // before it.
    cache.Wipe();
    cache.keyReference = key->keyReference;
    cache.keyType = key->keyType;
    cache.valid = 1;
    if (key->keyType == CARD_KEY_RSA)
    {
        cache.keySize = key->keySize;
        cache.modulusLength = key->modulusLength;
        std::memcpy(cache.modulus, key->modulus, sizeof cache.modulus);
        cache.publicExponentLength = key->publicExponentLength;
        std::memcpy(cache.publicExponent, key->publicExponent, sizeof cache.publicExponent);
    }
    else
    {
        cache.coordinateSize = key->coordinateSize;
        std::memcpy(cache.pointX, key->pointX, sizeof cache.pointX);
        std::memcpy(cache.pointY, key->pointY, sizeof cache.pointY);
        cache.curveOidLength = key->curveOidLength;
        std::memcpy(cache.curveOid, key->curveOid, sizeof cache.curveOid);
    }
}

// Answers from the cache filled by StoreGeneratedKey and sends nothing to the card. It succeeds
// just for the slot whose key was cached last.
CK_RV CCardPIV::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (generatedKey == nullptr || generatedKey->keyReference != GetKeyReference(keyPath))
    {
        TraceWrite("CardPIV - Read of key value not supported");
        return CKR_FUNCTION_FAILED;
    }
    *key = *generatedKey;
    return CKR_OK;
}

// Replaces the key in a slot with a fresh RSA key of 2048 bits and exponent 65537, whatever kind
// of key was there before. The work is done by CreateKey, including the PIN check.
CK_RV CCardPIV::RegenerateKey(CardPath* keyPath, PinRecord* pin)
{
    CardKeyRecord key;
    key.generateOnCard = 1;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 2048;
    key.publicExponentLength = 3;
    key.publicExponent[0] = 0x01;
    key.publicExponent[1] = 0x00;
    key.publicExponent[2] = 0x01;
    const CK_RV rv = CreateKey(&key, nullptr, pin, keyPath);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to overwrite/regenerate key");
    return rv;
}

// ---- Private-key operations --------------------------------------------------------

CK_RV CCardPIV::BuildAuthenticationTemplate(uint8_t dataTag, const CardSpan* input, uint8_t* work,
                                            uint64_t* length)
{
    // 7C L { 82 00, tag L input }: the input goes behind 82 00 and the
    // headers are put in front in place by the TLV routine.
    constexpr uint64_t kHeaders = 2 + 4 + 4;
    // Ten bytes are reserved: 2 for 82 00, and up to 4 for each of the two headers, a tag with a
    // length such as 82 01 00.
    if (input->length > PIV_AUTH_BUFFER - kHeaders)
    {
        TraceWrite("CardPIV - Input too long (%u bytes)", input->length);
        return CKR_DATA_LEN_RANGE;
    }
    *length = input->length;
    // An empty input may come with a null pointer, which must not reach memcpy.
    if (*length != 0)
        std::memcpy(work + 2, input->data, *length);
    // The wrapped field starts two bytes into the buffer, so the capacity passed is smaller by
    // two.
    const CK_RV rv = CardTlvWrap(dataTag, work + 2, length, PIV_AUTH_BUFFER - 2);
    if (rv != CKR_OK)
        return rv;
    // The empty 82 field asks the card for its response. A 32-byte input makes 34 bytes after the
    // first wrap, 36 with 82 00 and 38 with the 7C header.
    work[0] = 0x82;
    work[1] = 0x00;
    *length += 2;
    return CardTlvWrap(0x7C, work, length, PIV_AUTH_BUFFER);
}

// Removes the outer 7C and then the inner 82 header in place, leaving the bare result at the start
// of answer: 7C 22 82 20 and 32 bytes become those 32 bytes. The length is tested again between
// the steps because the outer content may be empty. After a failure the buffer may be half
// stripped.
bool CCardPIV::StripAuthenticationResponse(uint8_t* answer, uint64_t* length)
{
    return *length >= 2 && answer[0] == 0x7C && CardTlvStrip(answer, length) == CKR_OK && *length >= 2 &&
           answer[0] == 0x82 && CardTlvStrip(answer, length) == CKR_OK;
}

// The common path of Decrypt, Sign and DeriveKey: verify the PIN, wrap the input, send it, strip
// the answer and put the result into the caller's form. On entry output->length is the expected or
// available size, on success the size written.
CK_RV CCardPIV::GeneralAuthenticate(uint8_t dataTag, uint8_t algorithm, uint8_t keyReference, PinRecord* pin,
                                    const CardSpan* input, CardSpan* output)
{
    if (input == nullptr || output == nullptr || (input->data == nullptr && input->length != 0) ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE)
    {
        const CK_RV rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardPIV - Failed to verify pin");
            return rv;
        }
    }
    uint8_t* work = new (std::nothrow) uint8_t[PIV_AUTH_BUFFER];
    if (work == nullptr)
    {
        TraceWrite("CardPIV - Out of memory");
        return CKR_HOST_MEMORY;
    }
    // Wipes and frees the buffer on each return from here on, since it holds the input in the
    // clear.
    struct Release
    {
        uint8_t* block;
        ~Release()
        {
            SecureWipe(block, PIV_AUTH_BUFFER);
            delete[] block;
        }
    } release{work};

    uint64_t length = 0;
    CK_RV rv = BuildAuthenticationTemplate(dataTag, input, work, &length);
    if (rv != CKR_OK)
        return rv;

    const bool rsa = IsRsaAlgorithm(algorithm);
    // A short RSA template can serve as its own bound: the answer has the same nesting and a
    // result as long as the input, but lacks the extra 82 00. Other cases use 256.
    const uint64_t room = rsa && length < 256 ? length : 256;
    // RSA may be decrypting and 0x85 yields a shared secret. ECDSA exchanges just a hash and a
    // signature and is not marked.
    const bool secret = dataTag == 0x85 || rsa;
    const uint8_t oldSensitive = sensitiveCommand;
    if (secret)
        sensitiveCommand = 1;
    uint8_t answer[PIV_AUTH_BUFFER];
    uint64_t answerLength = sizeof answer;
    rv = SendChained(0x87, algorithm, keyReference, work, length, answer, &answerLength, room,
                     CKR_DEVICE_ERROR, "CardPIV - Failed to send data", "CardPIV - Failed to get response");
    // The previous value is restored before the result is examined, so a failed exchange cannot
    // leave the flag raised.
    sensitiveCommand = oldSensitive;
    // Declared ahead of the first return after the exchange, so the result is wiped from the stack
    // on failures too.
    struct WipeAnswer
    {
        uint8_t* block;
        ~WipeAnswer() { SecureWipe(block, PIV_AUTH_BUFFER); }
    } wipeAnswer{answer};
    if (rv != CKR_OK)
        return rv;

    if (!StripAuthenticationResponse(answer, &answerLength))
    {
        TraceWrite("CardPIV - Bad response data");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (rsa)
    {
        // The result must fit the caller's buffer; a shorter one is accepted and its size
        // reported.
        if (answerLength > output->length)
            return CKR_DEVICE_ERROR;
        std::memcpy(output->data, answer, answerLength);
        output->length = answerLength;
        return CKR_OK;
    }
    if (answerLength > 0 && answer[0] == 0x30)
    {
        CCardTlvReader reader(answer + 1, answerLength - 1);
        uint64_t sequence = 0;
        const uint8_t* r = nullptr;
        const uint8_t* s = nullptr;
        uint64_t rLength = 0;
        uint64_t sLength = 0;
        // The sequence must span the rest of the answer and hold exactly two integers. Trailing
        // bytes make it invalid.
        if (!reader.Length(&sequence) || sequence != reader.Remaining() || !ReadInteger(reader, r, rLength) ||
            !ReadInteger(reader, s, sLength) || reader.Remaining() != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const uint64_t n = output->length / 2;
        if (rLength > n || sLength > n)
            return CKR_DEVICE_ERROR;
        // PKCS #11 wants r and s side by side at fixed width, while DER drops leading zeros. Each
        // is right-aligned in its half: with n = 32, a 31-byte r starts at offset 1 and the zero
        // before it comes from this memset.
        std::memset(output->data, 0, 2 * n);
        std::memcpy(output->data + (n - rLength), r, rLength);
        std::memcpy(output->data + (2 * n - sLength), s, sLength);
        output->length = 2 * n;
        return CKR_OK;
    }
    if (answerLength == 0 || output->length != 2 * answerLength)
        return CKR_DEVICE_ERROR;
    std::memcpy(output->data, answer, answerLength);
    output->length = answerLength;
    return CKR_OK;
}

// Raw RSA takes an input as long as the modulus, so the input length selects the key size: 256
// bytes mean RSA 2048. Padding is left to the caller.
CK_RV CCardPIV::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                        const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint8_t id = GetAlgorithmId(input->length);
    if (mechanism != CKM_RSA_X_509 || !IsRsaAlgorithm(id))
        return CKR_FUNCTION_FAILED;
    const CK_RV rv = GeneralAuthenticate(0x81, id, GetKeyReference(key), pin, input, output);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to decrypt data");
    return rv;
}

// Takes the key size from the output length, since an ECDSA input is a hash whose size does not
// tell the curve. Raw RSA signing and decryption send the same command with tag 0x81.
CK_RV CCardPIV::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                     CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint8_t id = 0;
    if (mechanism == CKM_RSA_X_509)
    {
        id = GetAlgorithmId(output->length);
        if (!IsRsaAlgorithm(id))
            return CKR_FUNCTION_FAILED;
    }
    else if (mechanism == CKM_ECDSA)
    {
        // The signature is two coordinates long: 96 bytes give 48 and so P-384.
        id = GetAlgorithmId(output->length / 2);
        if (!IsEcAlgorithm(id))
            return CKR_FUNCTION_FAILED;
    }
    else
        return CKR_FUNCTION_FAILED;
    const CK_RV rv = GeneralAuthenticate(0x81, id, GetKeyReference(key), pin, input, output);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to create signature");
    return rv;
}

CK_RV CCardPIV::DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                          const CardSpan* parameters, CardSpan* output)
{
    if (key == nullptr || parameters == nullptr || output == nullptr ||
        (parameters->data == nullptr && parameters->length != 0))
        return CKR_ARGUMENTS_BAD;
    // The caller sizes the output as for two coordinates, 64 bytes for P-256. GeneralAuthenticate
    // relies on the same convention and replaces the length with that of the single coordinate
    // returned.
    const uint8_t id = GetAlgorithmId(output->length / 2);
    if (mechanism != CKM_ECDH1_DERIVE || !IsEcAlgorithm(id))
        return CKR_FUNCTION_FAILED;
    CBuffer point;
    const uint8_t uncompressed = 0x04;
    // The parameters hold the peer's X and Y without a format byte, while the card expects an
    // uncompressed point, so 04 goes in front.
    if (point.Append(&uncompressed, 1) != CKR_OK ||
        point.Append(parameters->data, parameters->length) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    CardSpan input;
    input.data = point.data;
    input.length = point.length;
    const CK_RV rv = GeneralAuthenticate(0x85, id, GetKeyReference(key), pin, &input, output);
    if (rv != CKR_OK)
        TraceWrite("CardPIV - Failed to derive key");
    return rv;
}
