// The key operations of the Gemplus family (see CCardGemplus.h): public-key
// reads and probes, import by PUT DATA of the 7F48 (private) and 7F49
// (public) templates, generation on the card, deletion by DELETE KEY or by
// an empty key, and the private operations.  The Java-card types sign with
// MSE, PSO HASH and PSO COMPUTE DIGITAL SIGNATURE, decrypt and agree with
// PSO DECIPHER; the GPK cards use their class-80 commands and take their RSA
// input and output in little-endian order.
//
// Every answer is collected into a buffer of this file and read through
// CCardTlvReader; nothing reaches the caller's output before its length
// has been checked against the room the caller gave.  Buffers that held
// key parts, plaintext or secrets are wiped (CBuffer, CardKeyRecord).
#include "der/asn1/Der.h"
#include "der/crypto/CKeyECC.h"
#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSecureMessaging.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{

constexpr uint64_t kKeyRsaMinimumBits = 1024;
constexpr uint64_t kKeyRsaMaximumBits = 4096;
constexpr uint64_t kKeyEcMinimumBits = 256;
constexpr uint64_t kKeyEcMaximumBits = 521;
// Room of an RSA public key answer and of the other key answers.
constexpr uint64_t kKeyRsaAnswerRoom = 544;
// The probes drop the answer and use the result alone, but the room still matters: an answer
// longer than this makes RequestPublicKey fail, and the probe with it.
constexpr uint64_t kKeyProbeRoom = 512;
constexpr uint64_t kKeyAnswerRoom = 256;
// Room of a signature (RSA 4096 and what a card might add).
constexpr uint64_t kKeySignatureRoom = 1024;

// An empty range counts as all zero. WriteEcComponents uses this to recognise a coordinate that
// carries no value.
bool KeyAllZero(const uint8_t* data, uint64_t length)
{
    return std::all_of(data, data + length, [](uint8_t b) { return b == 0; });
}

// Removes zeros in front but keeps the last byte, so 00 01 00 01 becomes 01 00 01 and 00 00
// becomes 00. A length of 0 stays 0.
void KeyStripLeadingZeros(uint8_t* bytes, uint64_t* length)
{
    uint64_t zeros = 0;
    while (zeros + 1 < *length && bytes[zeros] == 0)
        ++zeros;
    // Source and destination overlap, which memmove allows and memcpy doesn't.
    std::memmove(bytes, bytes + zeros, *length - zeros);
    *length -= zeros;
}

// The algorithm reference of an RSA signature by the input's length and the
// bytes of a DigestInfo in front of the hash.
struct RsaAlgorithm
{
    // The length of the complete input, including a DigestInfo prefix when strip isn't 0.
    uint64_t length;
    uint8_t algorithm;
    // The number of bytes in front of the hash that are not sent to the card; 0 sends the input
    // whole.
    uint8_t strip;
};

// Each length appears once, so a length decides the row. Rows with a strip value are prefix plus
// hash: 35 is 15 + 20, 51 is 19 + 32 and 83 is 19 + 64. A length that isn't listed is signed under
// algorithm 0x02 without stripping.
constexpr RsaAlgorithm kJavaCardRsa[] = {
    {16, 0x11, 0},  {20, 0x12, 0},  {28, 0x32, 0},  {32, 0x42, 0}, {34, 0x11, 18},
    {35, 0x12, 15}, {36, 0x02, 0},  {47, 0x32, 19}, {48, 0x52, 0}, {51, 0x42, 19},
    {64, 0x62, 0},  {67, 0x52, 19}, {83, 0x62, 19},
};
// The GPK list is shorter: an input of 28, 48 or 64 bytes, for example, has no row here and falls
// to the default of ChooseRsaAlgorithm. An input of 36 bytes uses 0x18 instead of 0x02.
constexpr RsaAlgorithm kGpkRsa[] = {
    {16, 0x11, 0},  {20, 0x12, 0}, {32, 0x42, 0},  {34, 0x11, 18},
    {35, 0x12, 15}, {36, 0x18, 0}, {51, 0x42, 19},
};

// The hash algorithms a DigestInfo in front of a hash may name: the
// algorithm reference of the hash and the OID of its AlgorithmIdentifier.
struct DigestOid
{
    // The same numbers as in the algorithm column of the two RSA tables, since ChooseRsaAlgorithm
    // looks up the prefix by the algorithm of its row.
    uint8_t algorithm;
    // The number of bytes of oid in use; a shorter OID leaves the rest of the array at zero.
    uint8_t length;
    uint8_t oid[9];
};
constexpr DigestOid kDigestOids[] = {
    {0x11, 8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}},
    {0x12, 5, {0x2B, 0x0E, 0x03, 0x02, 0x1A}},
    {0x32, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}},
    {0x42, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {0x52, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {0x62, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
};

// The DigestInfo prefix SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING } of
// a hash of that length; 0 when the algorithm has none.
uint64_t DigestInfoPrefix(uint8_t algorithm, uint64_t hashLength, uint8_t* out)
{
    for (const DigestOid& digest : kDigestOids)
    {
        if (digest.algorithm != algorithm)
            continue;
        uint64_t n = 0;
        // For SHA-256 with its 9-byte OID and a 32-byte hash this gives 30 31 30 0D 06 09, the
        // OID, then 05 00 04 20. The outer length is 9 + 8 + 32 = 49 (0x31), the inner one 9 + 4 =
        // 13 (0x0D), and the prefix has 10 + 9 = 19 bytes. The largest case, 9 + 8 + 64 = 81,
        // still fits a one-byte DER length. out needs room for 19 bytes.
        out[n++] = 0x30;
        out[n++] = static_cast<uint8_t>(digest.length + 8 + hashLength);
        out[n++] = 0x30;
        out[n++] = static_cast<uint8_t>(digest.length + 4);
        out[n++] = 0x06;
        out[n++] = digest.length;
        std::memcpy(out + n, digest.oid, digest.length);
        n += digest.length;
        out[n++] = 0x05;
        out[n++] = 0x00;
        out[n++] = 0x04;
        out[n++] = static_cast<uint8_t>(hashLength);
        return n;
    }
    return 0;
}

// The table's row for the input.  A row that strips a DigestInfo needs the
// prefix of that hash: another input of the same length is data signed as
// it stands.
template <size_t N> RsaAlgorithm ChooseRsaAlgorithm(const RsaAlgorithm (&table)[N], const CardSpan& input)
{
    for (const RsaAlgorithm& row : table)
    {
        if (row.length != input.length)
            continue;
        if (row.strip == 0)
            return row;
        uint8_t prefix[32];
        // The hash length is what remains after the prefix. For an input of 51 bytes the row says
        // 0x42 and 19, so the prefix for a 32-byte hash is built and compared with the first 19
        // bytes. If they match the row is used; if not, the search ends and all 51 bytes are
        // signed under 0x02.
        const uint64_t n = DigestInfoPrefix(row.algorithm, row.length - row.strip, prefix);
        if (n == row.strip && std::memcmp(prefix, input.data, n) == 0)
            return row;
        break;
    }
    return {input.length, 0x02, 0};
}

// The hash of CK_RSA_PKCS_OAEP_PARAMS as the card's OAEP algorithm.
uint8_t OaepAlgorithm(CK_MECHANISM_TYPE hash)
{
    // The high digit is the one the hash has in kDigestOids, the low digit is D: SHA-256 is 0x42
    // there and 0x4D here. The result 0 stands for a hash that isn't offered, and Decrypt refuses
    // it.
    switch (hash)
    {
    case CKM_SHA_1:
        return 0x1D;
    case CKM_SHA256:
        return 0x4D;
    case CKM_SHA224:
        return 0x3D;
    case CKM_SHA384:
        return 0x5D;
    case CKM_SHA512:
        return 0x6D;
    default:
        return 0;
    }
}

// The MGF1 of the same hash: the only one the card's OAEP algorithms use.
CK_RSA_PKCS_MGF_TYPE OaepMgfOfHash(CK_MECHANISM_TYPE hash)
{
    // Decrypt compares this with the caller's MGF after OaepAlgorithm has accepted the hash, so
    // the default isn't reached from there.
    switch (hash)
    {
    case CKM_SHA_1:
        return CKG_MGF1_SHA1;
    case CKM_SHA224:
        return CKG_MGF1_SHA224;
    case CKM_SHA256:
        return CKG_MGF1_SHA256;
    case CKM_SHA384:
        return CKG_MGF1_SHA384;
    case CKM_SHA512:
        return CKG_MGF1_SHA512;
    default:
        return 0;
    }
}

// The output checked and filled: CKR_BUFFER_TOO_SMALL, and nothing copied,
// when the answer is longer than the caller's room.  reversed: the card's
// little-endian answer.
CK_RV KeyDeliverAnswer(const uint8_t* answer, uint64_t length, CardSpan* output, bool reversed)
{
    // On refusal output->length keeps the caller's value; it becomes the length of the answer only
    // after a copy.
    if (length > output->length)
    {
        TraceWrite("CardGemplus - Response buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length != 0)
        std::memcpy(output->data, answer, length);
    // The bytes are turned round in the caller's buffer after the copy, so an answer of 01 02 03
    // arrives as 03 02 01 and the source stays as it was.
    if (reversed)
        std::reverse(output->data, output->data + length);
    output->length = length;
    return CKR_OK;
}

// A null data pointer is accepted together with a length of 0; the span objects themselves must
// exist.
bool KeyBadSpans(const CardSpan* input, const CardSpan* output)
{
    return input == nullptr || output == nullptr || (input->length != 0 && input->data == nullptr) ||
           (output->length != 0 && output->data == nullptr);
}

} // namespace

// ---- Public keys -------------------------------------------------------------------------

CK_RV CCardGemplus::RequestPublicKey(uint8_t reference, const uint8_t* asked, uint64_t askedLength,
                                     uint8_t* answer, uint64_t capacity, uint64_t* used,
                                     const char* readFailed, const char* fetchFailed)
{
    // The request is a control reference template naming the key, B6 03 83 01 and the reference,
    // followed by tag 7F 49 and the caller's list of what is wanted. The fixed part takes 7 of the
    // 16 bytes, so asked may have up to 9.
    uint8_t list[16] = {0xB6, 0x03, 0x83, 0x01, reference, 0x7F, 0x49};
    if (askedLength > sizeof list - 7)
        return CKR_ARGUMENTS_BAD;
    std::memcpy(list + 7, asked, askedLength);
    uint16_t sw = 0;
    // The first command takes at most 256 bytes. FetchResponse then receives the count so far in
    // *used and the full capacity, and collects what the status word still announces.
    uint64_t got = std::min<uint64_t>(capacity, 256);
    *used = 0;
    CK_RV rv = Command(0x00, 0xCB, 0x00, 0xFF, list, 7 + askedLength, answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", readFailed);
        return rv;
    }
    *used = got;
    rv = FetchResponse(&sw, answer, capacity, used);
    if (rv != CKR_OK)
        TraceWrite("%s", fetchFailed);
    else if ((sw >> 8) == 0x61)
    {
        // More than the room: the answer is not a public key of this card.
        TraceWrite("CardGemplus - Data too big");
        rv = CKR_DEVICE_ERROR;
    }
    return rv;
}

// Tells whether the card answers a request for the RSA public key of this reference. Below applet
// version 4 no command is sent and the answer is true. The content isn't looked at, so true
// doesn't mean that the container holds a key.
bool CCardGemplus::ProbeRsaKey(uint8_t reference)
{
    if (versionMajor < 4)
        return true;
    static const uint8_t kAsked[] = {0x80};
    uint8_t answer[kKeyProbeRoom];
    uint64_t got = 0;
    return RequestPublicKey(reference, kAsked, sizeof kAsked, answer, sizeof answer, &got,
                            "CardGemplus - Failed to read public key data",
                            "CardGemplus - Failed to read public key data") == CKR_OK;
}

// The EC counterpart of ProbeRsaKey. It asks for the curve identifier alone, with the same list as
// the first request of ReadEcPublicKey.
bool CCardGemplus::ProbeEcKey(uint8_t reference)
{
    if (versionMajor < 4)
        return true;
    static const uint8_t kAsked[] = {0x02, 0x06, 0x00};
    uint8_t answer[kKeyProbeRoom];
    uint64_t got = 0;
    return RequestPublicKey(reference, kAsked, sizeof kAsked, answer, sizeof answer, &got,
                            "CardGemplus - Failed to read public key data",
                            "CardGemplus - Failed to read public key data") == CKR_OK;
}

// Reads by the type in key->keyType and tries RSA before EC when that is unknown. CKR_OK alone
// doesn't mean there is a key: an empty RSA container also gives CKR_OK, with key->valid at 0, and
// EC isn't tried after it. Callers must check both.
CK_RV CCardGemplus::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The type has to be saved first: ReadRsaPublicKey wipes the record and sets its type to RSA,
    // so a look at key->keyType after it would lose the way to the EC attempt.
    const uint8_t asked = key->keyType;
    uint8_t found = 0;
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (asked == CARD_KEY_UNKNOWN || asked == CARD_KEY_RSA)
    {
        rv = ReadRsaPublicKey(keyPath, key, &found);
        if (rv == CKR_OK)
            return rv;
    }
    // Below version 4 an EC request ends with CKR_FUNCTION_FAILED and an unknown type with the
    // error of the RSA attempt.
    if ((asked == CARD_KEY_EC || asked == CARD_KEY_UNKNOWN) && versionMajor >= 4)
        return ReadEcPublicKey(keyPath, key, &found);
    return rv;
}

// Reads modulus and exponent with one request. There are three outcomes: a valid key, an answer
// without a usable key (CKR_OK, valid stays unset), and an error from the card or from an object
// whose length is wrong.
CK_RV CCardGemplus::ReadRsaPublicKey(CardPath* keyPath, CardKeyRecord* key, uint8_t* found)
{
    const uint8_t reference = static_cast<uint8_t>(keyPath->reference);
    // The wipe removes the content of an earlier read, so the tests for a missing modulus or
    // exponent below can't be satisfied by old lengths.
    key->Wipe();
    key->keyType = CARD_KEY_RSA;
    key->keyReference = reference;
    static const uint8_t kAsked[] = {0x80};
    uint8_t answer[kKeyRsaAnswerRoom] = {};
    uint64_t got = 0;
    const CK_RV rv = RequestPublicKey(reference, kAsked, sizeof kAsked, answer, sizeof answer, &got,
                                      "CardGemplus - Failed to read public key data",
                                      "CardGemplus - Failed to get public key data response");
    if (rv != CKR_OK)
        return rv;
    // The answer repeats the control reference template, then the public
    // key object 7F 49 { 81 modulus, 82 exponent }.
    CCardTlvReader cursor(answer, got);
    const uint8_t* head = nullptr;
    const uint8_t header[] = {0xB6, 0x03, 0x83, 0x01, reference};
    CardTlvElement publicKey;
    // The answer must repeat the reference that was asked for. An answer in another form isn't an
    // error: formed stays false, no part is taken and the container is reported as empty.
    bool formed = cursor.Take(5, &head) && std::memcmp(head, header, 5) == 0 && cursor.Remaining() != 0;
    if (formed)
    {
        if (!cursor.Next(&publicKey))
        {
            TraceWrite("CardGemplus - Bad public key data");
            return CKR_DEVICE_ERROR;
        }
        formed = publicKey.tag == 0x7F49;
    }
    if (formed)
    {
        CCardTlvReader parts(publicKey.value, publicKey.length);
        CardTlvElement part;
        while (parts.Remaining() != 0)
        {
            if (!parts.Next(&part))
            {
                key->Wipe();
                TraceWrite("CardGemplus - Bad public key data");
                return CKR_DEVICE_ERROR;
            }
            // A part longer than its field is passed over and not cut, so its length stays 0 and
            // the key counts as missing below. Other tags are ignored.
            if (part.tag == 0x81 && part.length <= sizeof key->modulus)
            {
                std::memcpy(key->modulus, part.value, part.length);
                key->modulusLength = part.length;
            }
            else if (part.tag == 0x82 && part.length <= sizeof key->publicExponent)
            {
                std::memcpy(key->publicExponent, part.value, part.length);
                key->publicExponentLength = part.length;
            }
        }
    }
    // One part without the other is of no use, so both lengths are cleared.
    if (key->modulusLength == 0 || key->publicExponentLength == 0)
    {
        // An empty container: the record stays without a key.
        TraceWrite("CardGemplus - Public key component missing");
        key->modulusLength = 0;
        key->publicExponentLength = 0;
        return CKR_OK;
    }
    *found = CARD_KEY_RSA;
    // The size is taken before the leading zeros go. A modulus field of 256 bytes gives 2048 bits
    // even if its first byte is 00, while modulusLength then drops to 255.
    key->keySize = 8 * key->modulusLength;
    KeyStripLeadingZeros(key->modulus, &key->modulusLength);
    KeyStripLeadingZeros(key->publicExponent, &key->publicExponentLength);
    key->valid = 1;
    return CKR_OK;
}

namespace
{

// The first object inside the 7F 49 object that follows the header of an
// EC public-key answer.  1: found, 0: another form, -1: a length that runs
// past the answer.
int EcAnswerObject(const uint8_t* answer, uint64_t length, uint8_t reference, CardTlvElement* inner)
{
    const uint8_t header[] = {0xB6, 0x03, 0x83, 0x01, reference};
    // The shortest form that can be useful has 10 bytes: 5 for the header, 2 for the tag 7F 49, 1
    // for its length and 2 for the tag and length of the inner object. Testing for 7F before
    // parsing makes an answer of another kind return 0 instead of -1.
    if (length < 10 || std::memcmp(answer, header, 5) != 0 || answer[5] != 0x7F)
        return 0;
    CCardTlvReader cursor(answer + 5, length - 5);
    CardTlvElement publicKey;
    if (!cursor.Next(&publicKey))
        return -1;
    // The public-key object must fill the rest of the answer; bytes after it make this another
    // form.
    if (publicKey.tag != 0x7F49 || cursor.Remaining() != 0)
        return 0;
    CCardTlvReader parts(publicKey.value, publicKey.length);
    if (!parts.Next(inner))
        return -1;
    return 1;
}

} // namespace

// Needs two requests, first the curve identifier and then the point, both into the same buffer.
// key->valid is set after both have passed, so a record left by a failure may hold the curve but
// isn't valid.
CK_RV CCardGemplus::ReadEcPublicKey(CardPath* keyPath, CardKeyRecord* key, uint8_t* found)
{
    const uint8_t reference = static_cast<uint8_t>(keyPath->reference);
    key->Wipe();
    key->keyType = CARD_KEY_EC;
    key->keyReference = reference;
    static const uint8_t kCurve[] = {0x02, 0x06, 0x00};
    static const uint8_t kPoint[] = {0x02, 0x86, 0x00};
    uint8_t answer[kKeyAnswerRoom] = {};
    uint64_t got = 0;
    CK_RV rv = RequestPublicKey(reference, kCurve, sizeof kCurve, answer, sizeof answer, &got,
                                "CardGemplus - Failed to read curve object identifier",
                                "CardGemplus - Failed to get curve object identifier");
    if (rv != CKR_OK)
        return rv;
    CardTlvElement curve;
    int form = EcAnswerObject(answer, got, reference, &curve);
    if (form < 0)
    {
        TraceWrite("CardGemplus - Bad public key data");
        return CKR_DEVICE_ERROR;
    }
    // With at most 30 bytes of value the stored identifier, which gets its tag and length back,
    // takes at most 32 bytes.
    if (form == 0 || curve.tag != 0x06 || curve.length > 30)
    {
        TraceWrite("CardGemplus - Bad curve object identifier");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // An empty identifier doesn't end the read: the point is still fetched, but the record has no
    // curve and keySize isn't set from one.
    if (curve.length != 0)
    {
        *found = CARD_KEY_EC;
        key->curveOid[0] = 0x06;
        key->curveOid[1] = static_cast<uint8_t>(curve.length);
        std::memcpy(key->curveOid + 2, curve.value, curve.length);
        key->curveOidLength = curve.length + 2;
    }
    // This overwrites answer, to which curve.value points. The identifier must be copied into the
    // record before, and curve must not be used after it.
    rv = RequestPublicKey(reference, kPoint, sizeof kPoint, answer, sizeof answer, &got,
                          "CardGemplus - Failed to read public key point",
                          "CardGemplus - Failed to get public key point");
    if (rv != CKR_OK)
        return rv;
    CardTlvElement point;
    form = EcAnswerObject(answer, got, reference, &point);
    if (form < 0)
    {
        TraceWrite("CardGemplus - Bad public key data");
        return CKR_DEVICE_ERROR;
    }
    // Accepts an uncompressed point alone: an odd length from 65 to 133 that starts with 04. That
    // is 32 to 66 bytes for each coordinate, 66 being the size for a 521-bit curve. The length is
    // tested before value[0], so an empty object isn't read.
    if (form == 0 || point.tag != 0x86 || point.length % 2 == 0 || point.length <= 64 ||
        point.length >= 135 || point.value[0] != 0x04)
    {
        TraceWrite("CardGemplus - Bad public key point");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    key->coordinateSize = (point.length - 1) / 2;
    std::memcpy(key->pointX, point.value + 1, key->coordinateSize);
    std::memcpy(key->pointY, point.value + 1 + key->coordinateSize, key->coordinateSize);
    // The bit size comes from the curve and not from the coordinates: 66 bytes would make 528 bits
    // where the curve has 521. For an identifier that isn't known keySize isn't set, but the key
    // is still valid.
    uint64_t bits = 0;
    if (key->curveOidLength != 0 && EccCurveBitsFromOid(key->curveOid, key->curveOidLength, bits))
        key->keySize = bits;
    key->valid = 1;
    return CKR_OK;
}

// ---- Creation ------------------------------------------------------------------------------

CK_RV CCardGemplus::CreateKey(CardKeyRecord* key, const CardAccessList*, PinRecord* pin, CardPath* keyPath)
{
    if (key == nullptr || keyPath == nullptr || (keyPath->length != 0 && keyPath->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    if (keyPath->length != 0)
    {
        // The directory is selected before the PIN is verified, so the verification takes place in
        // the directory in which the key is then written.
        rv = SelectFile(keyPath, nullptr, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to select current directory");
            return rv;
        }
    }
    rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    // The reference moves into the record before the caller's path is reset on the next line; in
    // the other order it would be lost. The caller gets an empty path back, whether the write that
    // follows succeeds or not.
    key->keyReference = static_cast<uint8_t>(keyPath->reference);
    *keyPath = CardPath();
    return WriteOrGenerateKey(key);
}

// generateOnCard decides the way: at 0 the record must already hold the key parts to be written,
// otherwise the card makes the pair and the record receives the public part.
CK_RV CCardGemplus::WriteOrGenerateKey(CardKeyRecord* key)
{
    if (key->generateOnCard == 0)
    {
        const CK_RV rv = WriteKey(key);
        if (rv != CKR_OK)
            TraceWrite("CardGemplus - Failed to write key");
        return rv;
    }
    const CK_RV rv = GenerateKey(key);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to generate key");
    return rv;
}

// A record whose type is still unknown is refused, as is one of a third type. The public part is
// written along with the private one, since both calls pass false for publicOnly.
CK_RV CCardGemplus::WriteKey(CardKeyRecord* key)
{
    if (key->keyType == CARD_KEY_RSA)
        return WriteRsaKey(key, false);
    if (key->keyType == CARD_KEY_EC)
        return WriteEcKey(key, false);
    return CKR_FUNCTION_FAILED;
}

// Sends up to seven commands: the five private parts, then the public exponent, then the modulus.
// Nothing is undone when one fails, so the container may then hold parts of the new key beside
// what it held before.
CK_RV CCardGemplus::WriteRsaKey(CardKeyRecord* key, bool publicOnly)
{
    const uint8_t kk = static_cast<uint8_t>(key->keyReference);
    CBuffer buffer;
    // The largest block carries the modulus with 14 bytes in front of it, which the extra 64 bytes
    // cover. The same buffer is used again for each command.
    if (buffer.Reserve(key->modulusLength + 64) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    uint8_t* block = buffer.data;
    const uint8_t header[] = {0xB6, 0x03, 0x84, 0x01, kk, 0x7F, 0x48};
    CK_RV rv;
    if (!publicOnly)
    {
        const struct
        {
            uint8_t tag;
            const uint8_t* value;
            uint64_t length;
        } parts[] = {
            {0x92, key->primeP, key->primePLength},           {0x93, key->primeQ, key->primeQLength},
            {0x94, key->coefficient, key->coefficientLength}, {0x95, key->exponentP, key->exponentPLength},
            {0x96, key->exponentQ, key->exponentQLength},
        };
        // The card counts a part's template as its length plus two, also
        // when the part's own length takes more than one byte.
        const bool wideLengths = (key->modulusLength & ~uint64_t{1}) >= 512;
        // For a 128-byte part the block is B6 03 84 01 kk 7F 48 81 82 92 81 80 and then the value.
        // The template length is 128 + 2 = 130 (0x82), by the counting rule above, although the
        // part's own length takes two bytes here.
        for (const auto& part : parts)
        {
            // The bytes in front of a value are at most 14: 7 for the header, 3 for each of the
            // two lengths and 1 for the tag. The test allows 16.
            if (part.length + 16 > buffer.capacity)
                return CKR_FUNCTION_FAILED;
            uint64_t n = sizeof header;
            std::memcpy(block, header, n);
            n += CardPutBerLength(block + n, part.length + 2);
            block[n++] = part.tag;
            if (wideLengths)
            {
                block[n++] = 0x82;
                block[n++] = static_cast<uint8_t>(part.length >> 8);
                block[n++] = static_cast<uint8_t>(part.length);
            }
            else
                n += CardPutBerLength(block + n, part.length);
            std::memcpy(block + n, part.value, part.length);
            n += part.length;
            // The private parts go through SendSensitive, while the public parts below use the
            // plain Command.
            rv = SendSensitive(0x00, 0xDB, 0xFF, block, n);
            if (rv != CKR_OK)
            {
                TraceWrite("CardGemplus - Failed to write key component");
                return rv;
            }
        }
    }
    const uint8_t publicHeader[] = {0xB6, 0x03, 0x83, 0x01, kk, 0x7F, 0x49};
    uint16_t sw = 0;
    // The template length is the exponent's length plus 2 and must fit one byte in the short form:
    // 0x7D + 2 is 0x7F, the highest such value.
    if (key->publicExponentLength > 0x7D)
        return CKR_FUNCTION_FAILED;
    uint64_t n = sizeof publicHeader;
    std::memcpy(block, publicHeader, n);
    // An exponent of 01 00 01 gives 05 82 03 01 00 01 after the tag 7F 49.
    block[n++] = static_cast<uint8_t>(key->publicExponentLength + 2);
    block[n++] = 0x82;
    block[n++] = static_cast<uint8_t>(key->publicExponentLength);
    std::memcpy(block + n, key->publicExponent, key->publicExponentLength);
    n += key->publicExponentLength;
    rv = Command(0x00, 0xDB, 0x00, 0xFF, block, n, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to write public key exponent");
        return rv;
    }
    n = sizeof publicHeader;
    std::memcpy(block, publicHeader, n);
    const uint64_t m = key->modulusLength;
    // Both lengths are written in the three-byte form, even where a shorter one would do. The
    // inner tag and its length take 4 bytes, hence m + 4: a modulus of 256 bytes gives 82 01 04 81
    // 82 01 00, and one of 128 bytes gives 82 00 84 81 82 00 80.
    const uint8_t lengths[] = {0x82, static_cast<uint8_t>((m + 4) >> 8), static_cast<uint8_t>(m + 4), 0x81,
                               0x82, static_cast<uint8_t>(m >> 8),       static_cast<uint8_t>(m)};
    std::memcpy(block + n, lengths, sizeof lengths);
    n += sizeof lengths;
    std::memcpy(block + n, key->modulus, m);
    n += m;
    rv = Command(0x00, 0xDB, 0x00, 0xFF, block, n, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to write public key modulus");
    return rv;
}

namespace
{

// The named curve of a key record: from its OID when it gives no size,
// otherwise the table's curve of that size.
EccCurve* CurveOfRecord(const CardKeyRecord* key)
{
    // The curve returned belongs to the caller, who releases it with EccCurveFree as WriteEcKey
    // does. The result is null when no curve of the table has the size.
    if (key->keySize == 0)
        return EccCurveFromOid(key->curveOid, static_cast<size_t>(key->curveOidLength));
    const char* name = nullptr;
    uint64_t bits = 0;
    size_t index = 0;
    while (EccEnumCurves(name, bits, index))
        if (bits == key->keySize)
            return EccCurveFromName(name);
    return nullptr;
}

} // namespace

// Finds the curve of the record, checks the coordinates against it and has the components written
// one by one. key->keySize is set from the curve after a successful write and stays as it was
// otherwise.
CK_RV CCardGemplus::WriteEcKey(CardKeyRecord* key, bool publicOnly)
{
    if (key->keyType != CARD_KEY_EC)
    {
        TraceWrite("CardGemplus - Not ecc key");
        return CKR_FUNCTION_FAILED;
    }
    EccCurve* curve = CurveOfRecord(key);
    if (curve == nullptr)
    {
        TraceWrite("CardGemplus - Bad ecc curve");
        return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = CKR_OK;
    // WriteEcComponents reads curve->bytes bytes from each coordinate and from the private value
    // without knowing their lengths, so a record of another size must be stopped here.
    if (key->coordinateSize != curve->bytes)
    {
        TraceWrite("CardGemplus - Bad ecc key value");
        rv = CKR_FUNCTION_FAILED;
    }
    else if (!WriteEcComponents(static_cast<uint8_t>(key->keyReference), curve, key->pointX, key->pointY,
                                publicOnly ? nullptr : key->ecPrivate))
    {
        TraceWrite("CardGemplus - Failed to write ecc key value");
        rv = CKR_FUNCTION_FAILED;
    }
    else
        key->keySize = curve->bits;
    // After the lookup the branches above meet here instead of returning, so the curve is released
    // on success and on failure.
    EccCurveFree(curve);
    return rv;
}

bool CCardGemplus::WriteEcComponents(uint8_t reference, const EccCurve* curve, const uint8_t* x,
                                     const uint8_t* y, const uint8_t* privateValue)
{
    if (curve == nullptr || curve->oid == nullptr)
        return false;
    const size_t n = static_cast<size_t>(curve->bytes);
    CBuffer value;
    CBuffer block;
    if (value.Reserve(2 * n + 8) != CKR_OK || block.Reserve(2 * n + 32) != CKR_OK)
        return false;
    // The point is sent when both coordinates are given and neither is all zero. GenerateEcKey
    // passes null and the empty key of WriteEmptyKey has zeros, so in both cases tag 86 is left
    // out.
    const bool point = x != nullptr && y != nullptr && !KeyAllZero(x, n) && !KeyAllZero(y, n);
    static const uint8_t kTags[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x90};
    // One command goes out for each tag, in this order: the curve identifier, the field prime, a,
    // b, the base point, its order, the public point, one fixed byte and the private value. A
    // failure ends the loop and leaves the earlier components on the card.
    for (uint8_t tag : kTags)
    {
        uint64_t length = 0;
        uint8_t* v = value.data;
        bool numbers = true;
        switch (tag)
        {
        case 0x80:
            // Nothing to prepare: the identifier is encoded below straight into object.
            break;
        case 0x81:
            // EccNumberToBytes is asked for exactly n bytes, so the numbers of a curve have the
            // same width on the card. Its failure is noted in numbers and handled after the
            // switch.
            numbers = EccNumberToBytes(curve->p, curve->words, v, n);
            length = n;
            break;
        case 0x82:
            numbers = EccNumberToBytes(curve->a, curve->words, v, n);
            length = n;
            break;
        case 0x83:
            numbers = EccNumberToBytes(curve->b, curve->words, v, n);
            length = n;
            break;
        case 0x84:
            // Uncompressed form: 04, then x and y of n bytes each. For a 256-bit curve that is 65
            // bytes.
            v[0] = 0x04;
            numbers = EccNumberToBytes(curve->g.x, curve->words, v + 1, n) &&
                      EccNumberToBytes(curve->g.y, curve->words, v + 1 + n, n);
            length = 2 * n + 1;
            break;
        case 0x85:
            numbers = EccNumberToBytes(curve->n, curve->words, v, n);
            length = n;
            break;
        case 0x86:
            if (!point)
                continue;
            v[0] = 0x04;
            std::memcpy(v + 1, x, n);
            std::memcpy(v + 1 + n, y, n);
            length = 2 * n + 1;
            break;
        case 0x87:
            v[0] = 0x01;
            length = 1;
            break;
        default:
            // Tag 90 is what reaches the default. Without a private value nothing is sent for it,
            // which is how GenerateEcKey writes the curve alone.
            if (privateValue == nullptr)
                continue;
            std::memcpy(v, privateValue, n);
            length = n;
            break;
        }
        // The value object: the OID element itself for 80, else tag,
        // length and value.
        uint8_t object[160];
        uint64_t objectLength = 0;
        if (tag == 0x80)
        {
            // objectLength is the room on entry to DerOidFromText and the length of the encoded
            // identifier afterwards.
            objectLength = sizeof object;
            if (DerOidFromText(curve->oid, object, &objectLength) != kDerOk)
            {
                TraceWrite("CardGemplus - Der encoding failed");
                return false;
            }
        }
        else
        {
            // The 4 bytes stand for the tag and a length of up to three bytes. The longest value,
            // a point on a 521-bit curve, has 133 bytes and so needs 137 of the 160.
            if (!numbers || length + 4 > sizeof object)
            {
                TraceWrite("CardGemplus - Der encoding failed");
                return false;
            }
            object[0] = tag;
            objectLength = 1 + CardPutBerLength(object + 1, length);
            std::memcpy(object + objectLength, v, length);
            objectLength += length;
        }
        const uint8_t header[] = {0xB6, 0x03, 0x84, 0x01, reference, 0x7F, 0x48};
        uint64_t total = sizeof header;
        std::memcpy(block.data, header, total);
        total += CardPutBerLength(block.data + total, objectLength);
        std::memcpy(block.data + total, object, objectLength);
        total += objectLength;
        // object may hold the private value, so it is wiped as soon as block has its copy; block
        // is cleared after the command, before the result is looked at.
        SecureWipe(object, sizeof object);
        uint16_t sw = 0;
        // The mark covers the private value alone and is taken back right after the command, ahead
        // of the failure test, so that it doesn't stay set for later commands.
        sensitiveCommand = tag == 0x90 ? 1 : 0;
        const CK_RV rv = SendCommand(0x0C, 0xDB, 0x00, 0xFF, block.data, total, nullptr, nullptr, &sw, 500);
        sensitiveCommand = 0;
        block.Clear();
        if (rv != CKR_OK || sw != 0x9000)
        {
            TraceWrite("CardGemplus - Failed to set key curve component");
            return false;
        }
    }
    return true;
}

CK_RV CCardGemplus::GenerateKey(CardKeyRecord* key)
{
    if (key->keyType == CARD_KEY_RSA)
        return GenerateRsaKey(key);
    if (key->keyType == CARD_KEY_EC)
        return GenerateEcKey(key);
    return CKR_FUNCTION_FAILED;
}

namespace
{

// The first object of the 7F 49 object an answer begins with: false when
// the answer is not one or a length runs past it.
bool GeneratedObject(const uint8_t* answer, uint64_t length, CardTlvElement* inner)
{
    // Unlike the answers to RequestPublicKey, this one begins with 7F 49 itself and doesn't repeat
    // the key reference. inner points into answer, so the buffer must outlive its use.
    CCardTlvReader cursor(answer, length);
    CardTlvElement publicKey;
    if (!cursor.Next(&publicKey) || publicKey.tag != 0x7F49)
        return false;
    CCardTlvReader parts(publicKey.value, publicKey.length);
    return parts.Next(inner);
}

} // namespace

// The card makes the pair for the reference and exponent of the record and returns the modulus.
// The private part isn't part of what is read here, so the record ends up with the public key
// alone.
CK_RV CCardGemplus::GenerateRsaKey(CardKeyRecord* key)
{
    const uint64_t e = key->publicExponentLength;
    if (e < 1 || e > 8)
        return CKR_FUNCTION_FAILED;
    uint8_t data[12] = {0x7F, 0x49, static_cast<uint8_t>(e + 2), 0x82, static_cast<uint8_t>(e)};
    std::memcpy(data + 5, key->publicExponent, e);
    // With a secure channel open the class byte carries the secure-messaging bits, otherwise it is
    // 00. GenerateEcKey makes the same choice.
    const uint8_t cla = sm.smActive ? 0x0C : 0x00;
    uint8_t answer[528];
    uint64_t got = 0;
    uint16_t sw = 0;
    const CK_RV rv = Collect(cla, 0x46, 0x02, static_cast<uint8_t>(key->keyReference), data, 5 + e, answer,
                             sizeof answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to generate public key pair");
        return rv;
    }
    CardTlvElement modulus;
    // The tag and both length limits are checked before the copy, so an answer that doesn't fit
    // leaves the record's modulus unchanged.
    if (!GeneratedObject(answer, got, &modulus) || modulus.tag != 0x81 || modulus.length == 0 ||
        modulus.length > sizeof key->modulus)
    {
        TraceWrite("CardGemplus - Bad generate public key pair response");
        return CKR_FUNCTION_FAILED;
    }
    // A record that names no size takes what the card made.
    if (key->keySize != 0 && modulus.length > key->keySize / 8)
    {
        TraceWrite("CardGemplus - Bad size of generated key pair: got %u bits, expected %u bits",
                   static_cast<unsigned>(8 * modulus.length), static_cast<unsigned>(key->keySize));
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(key->modulus, modulus.value, modulus.length);
    key->modulusLength = modulus.length;
    key->keySize = 8 * modulus.length;
    return CKR_OK;
}

// The curve parameters must be on the card before the generate command, which carries no data
// itself. The curve is found by the record's OID, unlike in WriteEcKey, where a size in the record
// comes first.
CK_RV CCardGemplus::GenerateEcKey(CardKeyRecord* key)
{
    EccCurve* curve = EccCurveFromOid(key->curveOid, static_cast<size_t>(key->curveOidLength));
    if (curve == nullptr)
        return CKR_FUNCTION_FAILED;
    const uint8_t kk = static_cast<uint8_t>(key->keyReference);
    // Both sizes are copied because the curve is released before the answer is checked.
    const uint64_t n = curve->bytes;
    const uint64_t bits = curve->bits;
    const bool written = WriteEcComponents(kk, curve, nullptr, nullptr, nullptr);
    EccCurveFree(curve);
    if (!written)
    {
        TraceWrite("CardGemplus - Failed to write ecc curve parameters");
        return CKR_FUNCTION_FAILED;
    }
    const uint8_t cla = sm.smActive ? 0x0C : 0x00;
    uint8_t answer[kKeyAnswerRoom];
    uint64_t got = 0;
    uint16_t sw = 0;
    const CK_RV rv = Collect(cla, 0x46, 0x02, kk, nullptr, 0, answer, sizeof answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to generate public key pair");
        return rv;
    }
    CCardTlvReader cursor(answer, got);
    CardTlvElement publicKey;
    if (!cursor.Next(&publicKey) || publicKey.tag != 0x7F49)
    {
        TraceWrite("CardGemplus - Bad generate key pair response");
        return CKR_FUNCTION_FAILED;
    }
    CCardTlvReader parts(publicKey.value, publicKey.length);
    CardTlvElement point;
    if (!parts.Next(&point) || point.tag != 0x86)
    {
        TraceWrite("CardGemplus - Bad der encoding");
        return CKR_FUNCTION_FAILED;
    }
    // The point of the curve asked for, no other size.
    if (point.length != 2 * n + 1 || point.value[0] != 0x04 || n > sizeof key->pointX)
    {
        TraceWrite("CardGemplus - Bad point encoding");
        return CKR_FUNCTION_FAILED;
    }
    key->coordinateSize = n;
    std::memcpy(key->pointX, point.value + 1, n);
    std::memcpy(key->pointY, point.value + 1 + n, n);
    key->keySize = bits;
    return CKR_OK;
}

// Collects the curve parameters of a key with one request for each tag from 81 to 85 and lets
// CKeyECC::IdentifyCurve judge the result. The caller owns the curve returned. A card error ends
// the read with null, while a component in an unexpected form is skipped and leaves its part of
// the curve unset.
EccCurve* CCardGemplus::ReadKeyCurve(uint8_t reference)
{
    EccCurve* curve = nullptr;
    size_t n = 0;
    // Tag 81 must come first: the length of the prime gives n and creates the curve, and the later
    // components are compared with n. Without a usable 81 the others are skipped.
    for (uint8_t tag = 0x81; tag <= 0x85; ++tag)
    {
        const uint8_t list[] = {0xA6, 0x03, 0x83, 0x01, reference, 0x7F, 0x49, 0x02, tag, 0x00};
        uint16_t sw = 0;
        // No room for an answer is given, so the card is expected to announce the length in a 61xx
        // status. Any other status ends the read.
        CK_RV rv = Command(0x00, 0xCB, 0x00, 0xFF, list, sizeof list, nullptr, nullptr, &sw);
        if (rv != CKR_OK || (sw >> 8) != 0x61)
        {
            TraceWrite("CardGemplus - Failed to get key curve component");
            EccCurveFree(curve);
            return nullptr;
        }
        uint8_t answer[kKeyAnswerRoom + 2];
        // The low byte of 61xx is the number of bytes waiting, and 00 there means 256. Status
        // 0x6145 asks for 69 bytes, 0x6100 for 256.
        uint64_t got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
        if (rv != CKR_OK || sw != 0x9000)
        {
            TraceWrite("CardGemplus - Failed to read key curve component");
            EccCurveFree(curve);
            return nullptr;
        }
        // A6 03 83 01 kk 7F 49 { tag value }.
        CCardTlvReader cursor(answer, std::min<uint64_t>(got, kKeyAnswerRoom));
        const uint8_t* head = nullptr;
        CardTlvElement publicKey;
        CardTlvElement component;
        // The first five bytes of the answer must equal those of the request, which ties the
        // component to the reference asked for.
        if (!cursor.Take(5, &head) || std::memcmp(head, list, 5) != 0 || !cursor.Next(&publicKey) ||
            publicKey.tag != 0x7F49)
            continue;
        CCardTlvReader parts(publicKey.value, publicKey.length);
        if (!parts.Next(&component) || component.tag != tag)
            continue;
        const uint8_t* v = component.value;
        const uint64_t m = component.length;
        if (tag == 0x81)
        {
            // The length of the prime is limited before it is used as the size of a new curve; 0
            // is refused as well.
            if (curve != nullptr || m == 0 || m > kEccMaxBytes)
                continue;
            curve = EccCurveNew(static_cast<size_t>(m));
            if (curve == nullptr)
                return nullptr;
            n = static_cast<size_t>(m);
            BigFromBytes(curve->p, curve->words, v, n);
        }
        else if (curve == nullptr)
            continue;
        else if (tag == 0x82 && m == n)
            BigFromBytes(curve->a, curve->words, v, n);
        else if (tag == 0x83 && m == n)
            BigFromBytes(curve->b, curve->words, v, n);
        else if (tag == 0x84 && m == 2 * n + 1 && v[0] == 0x04)
        {
            BigFromBytes(curve->g.x, curve->words, v + 1, n);
            BigFromBytes(curve->g.y, curve->words, v + 1 + n, n);
        }
        else if (tag == 0x85 && m == n)
            BigFromBytes(curve->n, curve->words, v, n);
    }
    // The components alone aren't enough: a curve that can't be identified is released here and
    // the result is null.
    if (curve == nullptr || !CKeyECC::IdentifyCurve(curve))
    {
        EccCurveFree(curve);
        return nullptr;
    }
    return curve;
}

// ---- Deletion ------------------------------------------------------------------------------

CK_RV CCardGemplus::DeleteKey(uint8_t reference, uint64_t size, PinRecord* pin)
{
    CardPath keyPath;
    keyPath.reference = reference;
    auto read = std::make_unique<CardKeyRecord>();
    // A container without a readable key counts as already deleted, so the result is CKR_OK, and
    // the PIN isn't asked for.
    if (ReadPublicKey(&keyPath, read.get()) != CKR_OK || read->valid == 0)
    {
        TraceWrite("CardGemplus - No key available (0x%.2X)", reference);
        return CKR_OK;
    }
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    // The size read from the card takes precedence over the caller's, which serves when the read
    // gave none.
    if (read->keySize != 0)
        size = read->keySize;
    // Two ways to remove the key: cards with the extended commands take a DELETE KEY that names
    // the reference, the others get the key overwritten with an empty one of the same size.
    if (HasExtendedPinCommands())
    {
        const uint8_t data[] = {0xB6, 0x03, 0x84, 0x01, reference};
        uint16_t sw = 0;
        rv = Command(0x00, 0xED, 0x00, 0x00, data, sizeof data, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to erase assymetric key pair");
            return rv;
        }
    }
    else if (size != 0)
    {
        rv = WriteEmptyKey(reference, read->keyType, size, read.get());
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to write key");
            return rv;
        }
    }
    CardPath containers;
    if (!containers.SetPath(rootPath.data, rootPath.length) || rootPath.length + 2 > CARD_PATH_INLINE)
        return CKR_FUNCTION_FAILED;
    // The same path as in ReadContainers: the root path followed by 50 34.
    containers.inlinePath[rootPath.length] = 0x50;
    containers.inlinePath[rootPath.length + 1] = 0x34;
    containers.length = rootPath.length + 2;
    rv = SelectFile(&containers, nullptr, nullptr);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - EF(5034) missing, will use EF(UnusedSpace) instead");
    return rv;
}

// Builds a record with the lengths of a real key but zeros as values and writes it over the old
// key. It relies on a fresh CardKeyRecord being zero, as it sets lengths and few values.
CK_RV CCardGemplus::WriteEmptyKey(uint8_t reference, uint8_t kind, uint64_t size, const CardKeyRecord* read)
{
    TraceWrite("CardGemplus - Write empty %u bits key (0x%.2X)", static_cast<unsigned>(size), reference);
    auto empty = std::make_unique<CardKeyRecord>();
    empty->keyType = kind;
    empty->keyReference = reference;
    if (kind == CARD_KEY_RSA)
    {
        // A size of 2048 bits gives a modulus of 256 bytes and 128 bytes for each of the five
        // private parts. The limits keep the lengths inside the arrays of the record.
        empty->modulusLength = std::min<uint64_t>(size / 8, sizeof empty->modulus);
        empty->publicExponentLength = 3;
        // Together with the zero between them these make the exponent 01 00 01.
        empty->publicExponent[0] = 0x01;
        empty->publicExponent[2] = 0x01;
        const uint64_t half = std::min<uint64_t>(size / 16, CARD_KEY_HALF);
        empty->primePLength = half;
        empty->primeQLength = half;
        empty->exponentPLength = half;
        empty->exponentQLength = half;
        empty->coefficientLength = half;
    }
    else
    {
        empty->keySize = size;
        // Rounded up to whole bytes: 521 bits give (521 + 7) / 8 = 66. The zero coordinates make
        // WriteEcComponents leave out the public point, while the zero private value is sent and
        // replaces the old one.
        empty->coordinateSize = std::min<uint64_t>((size + 7) / 8, CARD_KEY_COORDINATE_MAX);
        empty->ecPrivateLength = empty->coordinateSize;
        if (read != nullptr)
        {
            std::memcpy(empty->curveOid, read->curveOid, sizeof empty->curveOid);
            empty->curveOidLength = read->curveOidLength;
        }
    }
    return WriteKey(empty.get());
}

// Deletes keys alone: the path must be empty and the low byte of its reference not 0. A reference
// of 0x100 is refused too, since it would be cut to 0.
CK_RV CCardGemplus::DeleteFile(CardPath* path, PinRecord* pin)
{
    if (path == nullptr || path->length != 0 || (path->reference & 0xFF) == 0)
        return CKR_FUNCTION_FAILED;
    return DeleteKey(static_cast<uint8_t>(path->reference), path->size, pin);
}

// Works through the container file and goes on after a failure, so one key that can't be deleted
// doesn't keep the rest. Failures are traced and the result is CKR_OK in each case; a caller can't
// learn from it whether keys remain.
CK_RV CCardGemplus::DeleteAllKeys(PinRecord* pin)
{
    const CK_RV rv = WalkContainers(
        [&](const Pkcs15PrivateKeyObject& object)
        {
            const uint8_t reference = static_cast<uint8_t>(object.key.keyReference.value);
            const DerValue& label = object.common.label;
            TraceWrite("CardGemplus - Found 0x%.2X 0x%.4X '%.*s'", reference,
                       static_cast<unsigned>(object.rsa.modulusLength.value), static_cast<int>(label.length),
                       label.data != nullptr ? reinterpret_cast<const char*>(label.data) : "");
            CardPath keyPath;
            keyPath.reference = reference;
            auto read = std::make_unique<CardKeyRecord>();
            // DeleteKey selects and reads on its own. That doesn't disturb the walk, because
            // WalkContainers holds the whole container list in memory before the first visit.
            if (ReadPublicKey(&keyPath, read.get()) == CKR_OK && read->valid != 0 &&
                DeleteKey(reference, read->keySize, pin) != CKR_OK)
                TraceWrite("CardGemplus - Failed to delete key");
            // Returning true continues with the next container, whatever happened to this one.
            return true;
        });
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to read EF(Rsa Key Containers Info)");
    return CKR_OK;
}

// keyType is a CKK value here, not one of the CARD_KEY values of the records. A size of 0 stands
// for any size. The range is tested first, so an EC size of 224 is refused without a command to
// the card; a size in range also needs the probe to succeed.
bool CCardGemplus::IsKeySizeSupported(uint8_t keyType, uint64_t size, uint64_t, uint8_t reference)
{
    if (keyType == CKK_RSA)
        return (size == 0 || (size >= kKeyRsaMinimumBits && size <= kKeyRsaMaximumBits)) &&
               ProbeRsaKey(reference);
    if (keyType == CKK_EC)
        return (size == 0 || (size >= kKeyEcMinimumBits && size <= kKeyEcMaximumBits)) &&
               ProbeEcKey(reference);
    return false;
}

// ---- Private operations ----------------------------------------------------------------------

void CCardGemplus::SelectKeyDirectory(CardPath* key)
{
    // A key with a path has that path selected. Otherwise the current application is selected
    // again, except with a PIN pad reader. The results are not looked at: when a selection fails,
    // the caller goes on and meets the error in a later command.
    if (key->length != 0)
        SelectFile(key, nullptr, nullptr);
    else if ((reader == nullptr || reader->pinPadPresent == 0) && currentAid.length != 0)
        SelectAID(currentAid.data, currentAid.length, nullptr);
}

CK_RV CCardGemplus::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output)
{
    if (key == nullptr || KeyBadSpans(input, output))
        return CKR_ARGUMENTS_BAD;
    // A mechanism of another kind gives CKR_FUNCTION_FAILED; one of these three that this card
    // doesn't offer gives CKR_MECHANISM_INVALID below.
    if (mechanism != CKM_RSA_PKCS && mechanism != CKM_RSA_PKCS_PSS && mechanism != CKM_ECDSA)
        return CKR_FUNCTION_FAILED;
    // What this card does not list (PSS and ECDSA before applet 4) would be
    // computed as something else.
    CK_MECHANISM_INFO info{};
    // info is needed for the call alone; the return value is what decides. A GPK is limited to
    // CKM_RSA_PKCS, whatever GetMechanismInfo says.
    if (GetMechanismInfo(mechanism, &info) != CKR_OK || (IsGpk() && mechanism != CKM_RSA_PKCS))
    {
        TraceWrite("CardGemplus - Mechanism 0x%lx not offered", static_cast<unsigned long>(mechanism));
        return CKR_MECHANISM_INVALID;
    }
    if (mechanism == CKM_ECDSA)
        return SignEcdsa(mechanism, key, pin, input, output);
    return SignRsa(mechanism, key, pin, input, output);
}

// Chooses the algorithm by the length and start of the input, reduces the input to what the card
// wants and leaves the command sequence to SignHash. GPK cards branch off at once because they use
// other commands and byte order.
CK_RV CCardGemplus::SignRsa(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                            CardSpan* output)
{
    if (IsGpk())
        return SignGpk(key, pin, input, output);
    const RsaAlgorithm chosen = ChooseRsaAlgorithm(kJavaCardRsa, *input);
    uint8_t algorithm = chosen.algorithm;
    uint64_t strip = chosen.strip;
    // Keeps the hash digit and changes the padding: 0x42 becomes 0x40 and then 0x45, 0x12 becomes
    // 0x15. SHA-1 under PSS is therefore no longer 0x12 and isn't touched by the step below.
    if (mechanism == CKM_RSA_PKCS_PSS)
        algorithm = static_cast<uint8_t>((algorithm & 0xF5) | 0x05);
    CBuffer work;
    // The extra 24 bytes leave room for a DigestInfo prefix, 15 bytes for SHA-1, in front of the
    // input.
    if (work.Reserve(input->length + 24) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (algorithm == 0x12 && smForFile)
    {
        // Under a session opened for a file the card signs SHA-1 only as
        // given data: a bare hash gets its DigestInfo here.
        algorithm = 0x02;
        // strip tells the two inputs apart. A bare hash of 20 bytes has 0 and gets the 15-byte
        // prefix; an input of 35 bytes has its prefix already and keeps it, as strip is cleared
        // afterwards. Either way 35 bytes go to the card under 0x02.
        if (strip == 0)
            work.length = DigestInfoPrefix(0x12, input->length, work.data);
        strip = 0;
    }
    // Append adds behind a prefix that may already be there. With nothing added before, DropFront
    // then removes the caller's DigestInfo, so 51 bytes become the 32 of the hash.
    work.Append(input->data, input->length);
    work.DropFront(strip);

    uint64_t got = 0;
    uint16_t sw = 0;
    CBuffer signature;
    if (signature.Reserve(kKeySignatureRoom) != CKR_OK)
        return CKR_HOST_MEMORY;
    const CK_RV rv = SignHash(key, pin, algorithm, "CardGemplus - Failed to select mse", work.data,
                              work.length, signature.data, kKeySignatureRoom, &got, &sw);
    if (rv != CKR_OK)
        return rv;
    if (MoreThanRoom(sw))
        got = kKeySignatureRoom + 1;
    return KeyDeliverAnswer(signature.data, got, output, false);
}

// The sequence shared by RSA and ECDSA: directory, PIN, security environment, hash, signature.
// Each step prepares the next on the card, so the order must stay and no other command should come
// between. environmentFailed is the trace text for a refused environment, which differs between
// the two callers.
CK_RV CCardGemplus::SignHash(CardPath* key, PinRecord* pin, uint8_t algorithm, const char* environmentFailed,
                             const uint8_t* hash, uint64_t hashLength, uint8_t* signature, uint64_t capacity,
                             uint64_t* got, uint16_t* sw)
{
    // Selected ahead of the PIN because selecting an application can reset a verification already
    // made.
    SelectKeyDirectory(key);
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    // Object 80 names the algorithm and object 84 the private key.
    const uint8_t environment[] = {0x80, 0x01, algorithm, 0x84, 0x01, static_cast<uint8_t>(key->reference)};
    rv = Command(0x00, 0x22, 0x41, 0xB6, environment, sizeof environment, nullptr, nullptr, sw);
    if (rv != CKR_OK)
    {
        TraceWrite("%s", environmentFailed);
        return rv;
    }
    CBuffer data;
    // The 4 extra bytes cover the tag 90 and a length of up to three bytes. A 32-byte hash is sent
    // as 90 20 and the hash.
    if (data.Reserve(hashLength + 4) != CKR_OK)
        return CKR_HOST_MEMORY;
    data.data[0] = 0x90;
    // length is set by hand to the end of the header, because Append continues from there.
    data.length = 1 + CardPutBerLength(data.data + 1, hashLength);
    data.Append(hash, hashLength);
    // The card keeps the hash; the signature command that follows carries no data and works on
    // what was sent here.
    rv = Command(0x00, 0x2A, 0x90, 0xA0, data.data, data.length, nullptr, nullptr, sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to send hash");
        return rv;
    }
    rv = Collect(0x00, 0x2A, 0x9E, 0x9A, nullptr, 0, signature, capacity, got, sw);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to compute signature");
    return rv;
}

// The size checks come before the card is used. The answer is taken as the card gives it, without
// a change of format.
CK_RV CCardGemplus::SignEcdsa(CK_MECHANISM_TYPE, CardPath* key, PinRecord* pin, const CardSpan* input,
                              CardSpan* output)
{
    // The algorithm follows from the digest's length; 0 stands for a length without one and is
    // refused below, after the size checks.
    const uint8_t algorithm = EcdsaAlgorithmForDigest(input->length);
    if (output->length < input->length)
    {
        TraceWrite("CardGemplus - Response buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    // The output is limited to 256 bytes, which is also the size of the local signature buffer.
    // The overflow mark further down depends on this limit.
    if (input->length + 2 > 256 || output->length > 256)
    {
        TraceWrite("CardGemplus - Data buffer too big");
        return CKR_FUNCTION_FAILED;
    }
    if (algorithm == 0)
    {
        TraceWrite("CardGemplus - Unknown data digest type");
        return CKR_FUNCTION_FAILED;
    }
    uint8_t signature[kKeyAnswerRoom];
    uint64_t got = 0;
    uint16_t sw = 0;
    const CK_RV rv = SignHash(key, pin, algorithm, "CardGemplus - Failed to compute signature", input->data,
                              input->length, signature, sizeof signature, &got, &sw);
    if (rv != CKR_OK)
        return rv;
    // A command that succeeds without returning bytes is an error here, unless the status says
    // that more was waiting than the buffer could take.
    if (got == 0 && !MoreThanRoom(sw))
    {
        TraceWrite("CardGemplus - Bad signature length");
        return CKR_FUNCTION_FAILED;
    }
    // One more than the buffer holds, 257, is above the 256 bytes output may have, so
    // KeyDeliverAnswer refuses the answer and copies nothing.
    if (MoreThanRoom(sw))
        got = sizeof signature + 1;
    return KeyDeliverAnswer(signature, got, output, false);
}

// The common start of the GPK operations: application, PIN directory, PIN, and last the key with
// its algorithm. work is reversed in place to the card's little-endian order, so the caller must
// send it as it comes back and not turn it again.
CK_RV CCardGemplus::PrepareGpkOperation(CardPath* key, PinRecord* pin, CBuffer* work, uint8_t algorithm)
{
    // The application is selected by its identifier without the last three bytes, which is why it
    // must be longer than 3. With a PIN pad reader this step is left out.
    if ((reader == nullptr || reader->pinPadPresent == 0) && currentAid.length > 3)
        SelectAID(currentAid.data, currentAid.length - 3, nullptr);
    CK_RV rv;
    // The PIN's own directory is selected if the PIN is local or its path has more than 2 bytes;
    // an empty path is skipped in either case. Here a failed selection ends the operation, unlike
    // in DeriveKey.
    if (pin != nullptr && (pin->local != 0 || pin->keyPath.length > 2) && pin->keyPath.length != 0)
    {
        // SelectFile takes a path it may change, so it gets a copy and the PIN record stays as it
        // is.
        CardPath pinPath = pin->keyPath;
        rv = SelectFile(&pinPath, nullptr, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to select path");
            return rv;
        }
    }
    std::reverse(work->data, work->data + work->length);
    rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    uint16_t sw = 0;
    // On these cards the key reference and the algorithm travel in P1 and P2 and the command has
    // no data. Signing passes the number from kGpkRsa, decryption 0x77.
    rv = Command(0x80, 0xA6, static_cast<uint8_t>(key->reference), algorithm, nullptr, 0, nullptr, nullptr,
                 &sw);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to select private key object");
    return rv;
}

CK_RV CCardGemplus::SignGpk(CardPath* key, PinRecord* pin, const CardSpan* input, CardSpan* output)
{
    const RsaAlgorithm chosen = ChooseRsaAlgorithm(kGpkRsa, *input);
    CBuffer work;
    if (work.Assign(input->data, input->length) != CKR_OK)
        return CKR_HOST_MEMORY;
    // Removed while the input is still in its normal order: after the reversal in
    // PrepareGpkOperation the DigestInfo would be at the end.
    work.DropFront(chosen.strip);
    if (output->length < work.length)
    {
        TraceWrite("CardGemplus - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = PrepareGpkOperation(key, pin, &work, chosen.algorithm);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    // The hash is sent with one command and the signature fetched with the next.
    rv = Command(0x80, 0xEA, 0x00, 0x00, work.data, work.length, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to compute RSA");
        return rv;
    }
    CBuffer signature;
    if (signature.Reserve(kKeySignatureRoom) != CKR_OK)
        return CKR_HOST_MEMORY;
    uint64_t got = 0;
    rv = Collect(0x80, 0x86, 0x00, 0x00, nullptr, 0, signature.data, kKeySignatureRoom, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to get computed data");
        return rv;
    }
    if (MoreThanRoom(sw))
        got = kKeySignatureRoom + 1;
    // The card's signature is little-endian, so it is delivered reversed.
    return KeyDeliverAnswer(signature.data, got, output, true);
}

// Checks the mechanism and its parameters completely before the card is touched, then runs
// directory, PIN, environment and decipher in that order. word is used for OAEP alone, where it
// carries the address of the caller's CK_RSA_PKCS_OAEP_PARAMS.
CK_RV CCardGemplus::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                            const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || KeyBadSpans(input, output))
        return CKR_ARGUMENTS_BAD;
    // Only what the card decrypts itself: any other padding would give a
    // plaintext of another kind.
    CK_MECHANISM_INFO info{};
    if ((mechanism != CKM_RSA_PKCS && mechanism != CKM_RSA_PKCS_OAEP) ||
        GetMechanismInfo(mechanism, &info) != CKR_OK || (IsGpk() && mechanism != CKM_RSA_PKCS))
    {
        TraceWrite("CardGemplus - Mechanism 0x%lx not offered", static_cast<unsigned long>(mechanism));
        return CKR_MECHANISM_INVALID;
    }
    if (IsGpk())
        return DecryptGpk(key, pin, input, output);
    uint8_t algorithm = 0x1A;
    if (mechanism == CKM_RSA_PKCS_OAEP)
    {
        const auto* params = reinterpret_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(static_cast<uintptr_t>(word));
        // Missing parameters and an unknown hash both lead to 0. The next test checks for 0 before
        // it looks into params, so a null pointer isn't followed.
        algorithm = params != nullptr ? OaepAlgorithm(params->hashAlg) : 0;
        // The card's algorithms name the hash alone: MGF1 of that hash and
        // an empty label. Other parameters would decipher nothing the
        // caller sent.
        if (algorithm != 0 && (params->mgf != OaepMgfOfHash(params->hashAlg) || params->ulSourceDataLen != 0))
        {
            TraceWrite("CardGemplus - OAEP with another MGF or a label is not offered");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        if (algorithm == 0)
        {
            TraceWrite("CardGemplus - OAEP needs the parameters of a hash the card has");
            return CKR_MECHANISM_PARAM_INVALID;
        }
    }
    SelectKeyDirectory(key);
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    const uint8_t kk = static_cast<uint8_t>(key->reference);
    // Not constant, because the fallback below replaces the algorithm in its third byte and sends
    // the rest again.
    uint8_t environment[] = {0x80, 0x01, algorithm, 0x84, 0x01, kk};
    uint16_t sw = 0;
    rv = Command(0x00, 0x22, 0x41, 0xB8, environment, sizeof environment, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select mse");
        return rv;
    }
    CBuffer block;
    CBuffer plain;
    if (block.Reserve(input->length + 1) != CKR_OK || plain.Reserve(input->length + 1) != CKR_OK)
        return CKR_HOST_MEMORY;
    // The cryptogram is sent behind one leading byte 81, hence the extra byte in the size of
    // block.
    block.data[0] = 0x81;
    block.length = 1;
    block.Append(input->data, input->length);
    uint64_t got = 0;
    // The mark stays set through the fallback as well, as its answers hold plaintext too. Each way
    // out after this point has to reset it, including the early return below.
    sensitiveCommand = 1;
    rv = Collect(0x00, 0x2A, 0x80, 0x86, block.data, block.length, plain.data, plain.capacity, &got, &sw);
    if (rv != CKR_OK && mechanism == CKM_RSA_PKCS)
    {
        // An applet without the ISO form deciphers PKCS#1 v1.5 under
        // algorithm 12 with its class-80 command.  Never for OAEP: another
        // padding would give a wrong plaintext.
        environment[2] = 0x12;
        rv = Command(0x00, 0x22, 0x41, 0xB8, environment, sizeof environment, nullptr, nullptr, &sw);
        if (rv == CKR_OK)
            rv = Command(0x80, 0x2A, 0x80, 0x84, input->data, input->length, nullptr, nullptr, &sw);
        // Bytes the first attempt may have counted are dropped, so the plaintext of the second is
        // stored from the start of the buffer.
        got = 0;
        if (rv == CKR_OK)
        {
            rv = FetchResponse(&sw, plain.data, plain.capacity, &got);
            if (rv != CKR_OK)
            {
                sensitiveCommand = 0;
                TraceWrite("CardGemplus - Failed to get data");
                return rv;
            }
        }
    }
    sensitiveCommand = 0;
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to decrypt data");
        return rv;
    }
    if (MoreThanRoom(sw))
        got = plain.capacity + 1;
    return KeyDeliverAnswer(plain.data, got, output, false);
}

// The class-80 counterpart of the decipher in Decrypt. Room for as many bytes as the cryptogram
// has is required beforehand, although the plaintext may turn out shorter, so a small buffer is
// reported before the PIN is used.
CK_RV CCardGemplus::DecryptGpk(CardPath* key, PinRecord* pin, const CardSpan* input, CardSpan* output)
{
    if (output->length < input->length)
    {
        TraceWrite("CardGemplus - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    CBuffer work;
    CBuffer plain;
    if (work.Assign(input->data, input->length) != CKR_OK || plain.Reserve(input->length + 1) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_RV rv = PrepareGpkOperation(key, pin, &work, 0x77);
    if (rv != CKR_OK)
        return rv;
    uint16_t sw = 0;
    // Covers the decipher command and the fetch of its answer; both the failure path and the
    // normal path take it back.
    sensitiveCommand = 1;
    rv = Command(0x80, 0x1C, 0x00, 0x00, work.data, work.length, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        sensitiveCommand = 0;
        TraceWrite("CardGemplus - Failed to compute RSA");
        return rv;
    }
    uint64_t got = 0;
    // The plaintext comes in the card's little-endian order and is turned round by
    // KeyDeliverAnswer.
    rv = FetchResponse(&sw, plain.data, plain.capacity, &got);
    sensitiveCommand = 0;
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to get computed data");
        return rv;
    }
    if (MoreThanRoom(sw))
        got = plain.capacity + 1;
    return KeyDeliverAnswer(plain.data, got, output, true);
}

// Agrees on a secret with the other side's public point, which comes in parameters. The card
// returns the secret, and it is delivered as it is, without a key derivation function applied
// here.
CK_RV CCardGemplus::DeriveKey(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin,
                              const CardSpan* parameters, CardSpan* output)
{
    if (key == nullptr || KeyBadSpans(parameters, output))
        return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_INFO info{};
    if (mechanism != CKM_ECDH1_DERIVE || GetMechanismInfo(mechanism, &info) != CKR_OK)
    {
        TraceWrite("CardGemplus - Mechanism 0x%lx not offered", static_cast<unsigned long>(mechanism));
        return CKR_MECHANISM_INVALID;
    }
    // Asks for at least as much room as the point takes, which is more than a single coordinate
    // needs, and does so before any command.
    if (output->length < parameters->length)
    {
        TraceWrite("CardGemplus - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    CBuffer block;
    if (block.Reserve(parameters->length + 2) != CKR_OK)
    {
        TraceWrite("CardGemplus - Out of memory");
        return CKR_HOST_MEMORY;
    }
    // A failed selection is traced and the operation goes on; the PIN verification that follows
    // then decides.
    if (pin != nullptr && pin->local != 0 && pin->keyPath.length > 2)
    {
        CardPath pinPath = pin->keyPath;
        if (SelectFile(&pinPath, nullptr, nullptr) != CKR_OK)
            TraceWrite("CardGemplus - Failed to select path");
    }
    CK_RV rv = VerifyPinWithStatus(pin);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to verify pin");
        return rv;
    }
    // The same environment command as in Decrypt, with the algorithm byte at 00.
    const uint8_t environment[] = {0x80, 0x01, 0x00, 0x84, 0x01, static_cast<uint8_t>(key->reference)};
    uint16_t sw = 0;
    rv = Command(0x00, 0x22, 0x41, 0xB8, environment, sizeof environment, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to set security environment");
        return rv;
    }
    // The block is 00, 04 and the caller's bytes, so parameters must hold the coordinates without
    // the leading 04. Two coordinates of 32 bytes make a block of 66 bytes.
    block.data[0] = 0x00;
    block.data[1] = 0x04;
    block.length = 2;
    block.Append(parameters->data, parameters->length);
    CBuffer secret;
    if (secret.Reserve(kKeyAnswerRoom) != CKR_OK)
        return CKR_HOST_MEMORY;
    uint64_t got = 0;
    sensitiveCommand = 1;
    rv = Collect(0x00, 0x2A, 0x80, 0x86, block.data, block.length, secret.data, kKeyAnswerRoom, &got, &sw);
    sensitiveCommand = 0;
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to derive key");
        return rv;
    }
    // Both cases are caught before the delivery: more data than the local buffer takes, and a
    // secret longer than the caller's room. Nothing is copied then.
    if (MoreThanRoom(sw) || got > output->length)
    {
        TraceWrite("CardGemplus - Bad derived key length");
        return CKR_BUFFER_TOO_SMALL;
    }
    return KeyDeliverAnswer(secret.data, got, output, false);
}
