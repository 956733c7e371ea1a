// The keys of the .NET card: CAPI key containers 0 to 14, each with an
// exchange and a signature key.  Keys are created on the card or imported
// from a key record (a key generated in software when the card refuses to
// make one), their public parts are read from the container value and
// cached per container, and the card's one key operation, raw RSA, serves
// both decryption and signing (see CCardDotNet.h).
#include "der/crypto/Rsa.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/dotnet/CCardDotNet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// A named namespace: the layer's sources are compiled in batches.
namespace dotnet_keys
{

// The room of a container value: two entries of a 4096-bit key.
constexpr uint64_t kContainerRoom = 1046;
// The key attributes every key of the card has: private, modifiable,
// sensitive, and the public value held in the record.
constexpr uint64_t kKeyBase =
    DOTNET_KEY_PRIVATE | DOTNET_KEY_MODIFIABLE | DOTNET_KEY_PUBLIC_VALUE | DOTNET_KEY_SENSITIVE;
constexpr uint64_t kExchangeUse =
    DOTNET_KEY_DECRYPT | DOTNET_KEY_SIGN | DOTNET_KEY_SIGN_RECOVER | DOTNET_KEY_UNWRAP;
constexpr uint64_t kSignatureUse = DOTNET_KEY_SIGN | DOTNET_KEY_SIGN_RECOVER;

// Copies a component right-aligned into its room; false when it is longer.
bool PutAligned(uint8_t*& at, uint64_t room, const uint8_t* value, uint64_t length)
{
    // Leading zero bytes beyond the room are no part of the number.
    while (length > room && *value == 0)
    {
        ++value;
        --length;
    }
    // A value still too long here has a significant first byte, so cutting it would change the
    // number.
    if (length > room)
        return false;
    // The room left in front is zeroed because the value is big-endian: a 127-byte prime in a
    // 128-byte room gets one zero byte first. An empty value leaves the whole room zero.
    std::memset(at, 0, room - length);
    if (length != 0)
        std::memcpy(at + (room - length), value, length);
    // at is a reference, so the caller's position moves on and the next call writes right behind
    // this value. On failure it stays where it was.
    at += room;
    return true;
}

// Copies one value of a software key into a field of the record.
bool TakeValue(const RsaKey& rsa, RsaPart part, uint8_t* field, uint64_t room, uint64_t* length)
{
    const RsaValue& value = rsa.value[part];
    if (value.length > room || (value.data == nullptr && value.length != 0))
        return false;
    if (value.length != 0)
        std::memcpy(field, value.data, value.length);
    *length = value.length;
    return true;
}

} // namespace dotnet_keys

using namespace dotnet_keys;

// ---- Container values and key blobs ---------------------------------------------------

int CardDotNetParseContainer(const uint8_t* value, uint64_t length, DotNetContainer* container)
{
    // An entry is 03 01, the key specification, 01, the exponent length, the exponent, 02, the
    // modulus length in units of 16 bytes, and the modulus. Parsing stops at the first thing that
    // does not fit this, and the entries stored before it stand.
    if (container == nullptr)
        return 0;
    CCardTlvReader cursor(value, length);
    int entries = 0;
    // The smallest entry that passes the checks below takes 5 + 1 + 2 + 16 = 24 bytes, so a tail
    // of 14 or fewer cannot hold one.
    while (cursor.Remaining() > 14)
    {
        const uint8_t* fixed = nullptr;
        if (!cursor.Take(5, &fixed) || fixed[0] != 0x03 || fixed[1] != 0x01 ||
            (fixed[2] != DOTNET_KEY_EXCHANGE && fixed[2] != DOTNET_KEY_SIGNATURE) || fixed[3] != 0x01 ||
            fixed[4] == 0 || fixed[4] > 4)
            break;
        const uint8_t keySpec = fixed[2];
        const uint64_t exponentLength = fixed[4];
        const uint8_t* exponent = nullptr;
        const uint8_t* modulusHeader = nullptr;
        if (!cursor.Take(exponentLength, &exponent) || !cursor.Take(2, &modulusHeader) ||
            modulusHeader[0] != 0x02 || modulusHeader[1] == 0)
            break;
        // A header byte of 0x10 means 16 * 16 = 256 bytes, a 2048-bit modulus. The byte can state
        // up to 255 * 16 = 4080 bytes, so the length is held against the field before anything is
        // copied.
        const uint64_t modulusLength = 16u * modulusHeader[1];
        const uint8_t* modulus = nullptr;
        if (modulusLength > sizeof container->keys[0].modulus || !cursor.Take(modulusLength, &modulus))
            break;
        // The key specification less one is the slot, here and in ReadPublicKey. The slot is
        // touched only after the whole entry was taken, so a broken entry changes nothing; a
        // second entry for the same key overwrites the first.
        DotNetContainerKey& key = container->keys[keySpec - 1];
        key.modulusBits = 8 * modulusLength;
        std::memcpy(key.modulus, modulus, modulusLength);
        // Leading zeros are dropped: 00 01 00 01 is kept as 01 00 01 with length 3. An exponent of
        // nothing but zeros ends with length 0, which ReadPublicKey treats as no key.
        uint64_t skip = 0;
        while (skip < exponentLength && exponent[skip] == 0)
            ++skip;
        key.exponentLength = static_cast<uint8_t>(exponentLength - skip);
        std::memset(key.exponent, 0, sizeof key.exponent);
        std::memcpy(key.exponent, exponent + skip, exponentLength - skip);
        ++entries;
    }
    return entries;
}

// Five values of half the modulus length, two of the full length and 4 exponent bytes. For 2048
// bits that is 5 * 128 + 2 * 256 + 4 = 1156, the same as 256 * 9 / 2 + 4.
uint64_t CardDotNetKeyBlobLength(uint64_t modulusBits)
{
    return modulusBits / 8 * 9 / 2 + 4;
}

// The parts are written without lengths or tags, so each must fill its fixed room exactly. The
// length must be the one CardDotNetKeyBlobLength gives, which is what keeps the writes inside the
// blob.
CK_RV CardDotNetMakeKeyBlob(const CardKeyRecord& key, uint8_t* blob, uint64_t length)
{
    if (blob == nullptr || key.keySize == 0 || key.keySize % 16 != 0 ||
        length != CardDotNetKeyBlobLength(key.keySize))
        return CKR_FUNCTION_FAILED;
    uint64_t exponentLength = key.publicExponentLength;
    const uint8_t* exponent = key.publicExponent;
    while (exponentLength > 4 && *exponent == 0)
    {
        ++exponent;
        --exponentLength;
    }
    if (exponentLength > 4)
    {
        TraceWrite("CardDotNet - Public exponent too big");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint64_t full = key.keySize / 8;
    const uint64_t half = full / 2;
    uint8_t* at = blob;
    // The order of the calls is the layout of the blob: both primes, the coefficient, the two
    // prime exponents, the private exponent, the modulus and the public exponent. The first part
    // that does not fit ends the chain.
    const bool fits = PutAligned(at, half, key.primeP, key.primePLength) &&
                      PutAligned(at, half, key.primeQ, key.primeQLength) &&
                      PutAligned(at, half, key.coefficient, key.coefficientLength) &&
                      PutAligned(at, half, key.exponentP, key.exponentPLength) &&
                      PutAligned(at, half, key.exponentQ, key.exponentQLength) &&
                      PutAligned(at, full, key.privateExponent, key.privateExponentLength) &&
                      PutAligned(at, full, key.modulus, key.modulusLength) &&
                      PutAligned(at, 4, exponent, exponentLength);
    if (!fits)
    {
        // Primes may already be in the blob when a later part fails, so all of it is wiped.
        SecureWipe(blob, length);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// ---- Public keys ---------------------------------------------------------------------------

bool CCardDotNet::KeyOfPath(const CardPath* keyPath, uint8_t* keySpec, uint8_t* index)
{
    // The low byte of the reference is the key specification and the next one the container:
    // 0x0301 is key 1 of container 3. Neither is checked for range here, so a caller that indexes
    // with them must do it.
    if (keyPath == nullptr)
        return false;
    *keySpec = static_cast<uint8_t>(keyPath->reference & 0xFF);
    *index = static_cast<uint8_t>(keyPath->reference >> 8 & 0xFF);
    return true;
}

CK_RV CCardDotNet::LoadContainer(uint8_t index)
{
    DotNetContainer& record = containers[index];
    // A loaded record is served without asking the card. CreateKeyRound and CreateKey clear the
    // mark when the container on the card may have changed, and new code that changes one must do
    // the same.
    if (record.loaded != 0)
        return CKR_OK;
    SecureWipe(&record, sizeof record);
    record = DotNetContainer();
    record.loaded = 1;
    DotNetRoom value(kContainerRoom);
    if (value.Data() == nullptr)
    {
        TraceWrite("CardDotNet - Out of memory");
        return CKR_HOST_MEMORY;
    }
    uint64_t length = kContainerRoom;
    if (const CK_RV rv = GetContainer(index, value.Data(), &length))
    {
        TraceWrite("CardDotNet - Failed to get container value");
        return rv;
    }
    // The count of entries is not looked at: a container without keys loads without error, and
    // ReadPublicKey then finds no modulus size and refuses the key.
    CardDotNetParseContainer(value.Data(), length, &record);
    if (versionMajor >= 6)
    {
        // Property 1 is the role that CreateKey writes for a key not owned by the user. When it
        // cannot be read as one byte, the record keeps its default role and loading goes on.
        uint8_t role = 0;
        uint64_t roleLength = 1;
        if (GetContainerProperty(index, 1, &role, &roleLength) == CKR_OK && roleLength == 1)
            record.role = role;
    }
    if (versionMajor >= 7)
    {
        // Property 0x80: a zero byte (the signature key's first, the
        // exchange key's second) marks a key that was not always sensitive.
        uint8_t zero[2] = {0xFF, 0xFF};
        // The preset 0xFF and the length checks keep a byte the card did not send from counting as
        // zero: with a one-byte answer only the signature key can be marked.
        uint64_t zeroLength = sizeof zero;
        if (GetContainerProperty(index, 0x80, zero, &zeroLength) == CKR_OK)
        {
            record.keys[DOTNET_KEY_SIGNATURE - 1].zeroProperty = zeroLength >= 1 && zero[0] == 0 ? 1 : 0;
            record.keys[DOTNET_KEY_EXCHANGE - 1].zeroProperty = zeroLength >= 2 && zero[1] == 0 ? 1 : 0;
        }
    }
    return CKR_OK;
}

CK_RV CCardDotNet::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    uint8_t keySpec = 0;
    uint8_t index = 0;
    if (key == nullptr || !KeyOfPath(keyPath, &keySpec, &index))
        return CKR_ARGUMENTS_BAD;
    TraceWrite("CardDotNet - Read key %u (%u)", index, keySpec);
    // Both values become array indexes in LoadContainer and below, so they are checked first.
    if (index >= DOTNET_CONTAINERS || (keySpec != DOTNET_KEY_EXCHANGE && keySpec != DOTNET_KEY_SIGNATURE))
    {
        TraceWrite("CardDotNet - Bad key information");
        return CKR_FUNCTION_FAILED;
    }
    if (const CK_RV rv = LoadContainer(index))
        return rv;
    const DotNetContainer& record = containers[index];
    const DotNetContainerKey& part = record.keys[keySpec - 1];
    if (part.modulusBits == 0 || part.exponentLength == 0)
    {
        TraceWrite("CardDotNet - Key not available");
        return CKR_FUNCTION_FAILED;
    }
    // Flags are added to what the record already has, so the caller's own bits survive.
    key->flags |= CardDotNetConditionOfRole(record.role) | kKeyBase;
    key->keyType = CARD_KEY_RSA;
    key->keySize = part.modulusBits;
    key->modulusLength = part.modulusBits / 8;
    std::memcpy(key->modulus, part.modulus, key->modulusLength);
    key->publicExponentLength = part.exponentLength;
    std::memcpy(key->publicExponent, part.exponent, part.exponentLength);
    key->flags |= keySpec == DOTNET_KEY_EXCHANGE ? kExchangeUse : kSignatureUse;
    if (part.zeroProperty == 0)
        key->flags |= DOTNET_KEY_ALWAYS_SENSITIVE | DOTNET_KEY_NEVER_EXTRACTABLE;
    key->valid = 1;
    return CKR_OK;
}

// ---- Key creation -----------------------------------------------------------------------

CK_RV CCardDotNet::GenerateSoftwareKey(CardKeyRecord* key)
{
    if (key == nullptr)
        return CKR_ARGUMENTS_BAD;
    static const uint8_t kF4[] = {0x01, 0x00, 0x01};
    const uint8_t* exponent = key->publicExponentLength != 0 ? key->publicExponent : kF4;
    const uint64_t exponentLength = key->publicExponentLength != 0 ? key->publicExponentLength : sizeof kF4;
    RsaKey rsa;
    RsaKeyHold hold(rsa);
    CK_RV rv = RsaGenerateKey(key->keySize, exponent, exponentLength, rsa);
    if (rv != CKR_OK)
        return rv;
    // The copies run in order and stop at the first value that does not fit, so after a failure
    // the record may hold part of the key. The exponent is copied back too, which puts the default
    // into a record that had none.
    const bool copied =
        TakeValue(rsa, RSA_N, key->modulus, sizeof key->modulus, &key->modulusLength) &&
        TakeValue(rsa, RSA_E, key->publicExponent, sizeof key->publicExponent, &key->publicExponentLength) &&
        TakeValue(rsa, RSA_D, key->privateExponent, sizeof key->privateExponent,
                  &key->privateExponentLength) &&
        TakeValue(rsa, RSA_P, key->primeP, sizeof key->primeP, &key->primePLength) &&
        TakeValue(rsa, RSA_Q, key->primeQ, sizeof key->primeQ, &key->primeQLength) &&
        TakeValue(rsa, RSA_DP, key->exponentP, sizeof key->exponentP, &key->exponentPLength) &&
        TakeValue(rsa, RSA_DQ, key->exponentQ, sizeof key->exponentQ, &key->exponentQLength) &&
        TakeValue(rsa, RSA_QINV, key->coefficient, sizeof key->coefficient, &key->coefficientLength);
    return copied ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CCardDotNet::CreateKeyRound(CardKeyRecord* key, uint8_t index, uint8_t keySpec, uint8_t* blob,
                                  uint64_t blobLength)
{
    const bool import = key->generateOnCard == 0;
    if (import)
        if (const CK_RV rv = CardDotNetMakeKeyBlob(*key, blob, blobLength))
        {
            TraceWrite("CardDotNet - Failed to create key blob");
            return rv;
        }
    // The cached record is dropped before the card is asked, so a later read goes to the card
    // whether or not the creation succeeded.
    containers[index].loaded = 0;
    const CK_RV rv = CreateContainer(index, keySpec, static_cast<uint32_t>(key->keySize),
                                     import ? blob : nullptr, import ? blobLength : 0);
    // The blob holds the private key and is wiped after a failed creation as well.
    if (import)
        SecureWipe(blob, blobLength);
    return rv;
}

CK_RV CCardDotNet::CreateKey(CardKeyRecord* key, const CardAccessList*, PinRecord* pin, CardPath* keyPath)
{
    uint8_t keySpec = 0;
    uint8_t index = 0;
    if (key == nullptr || pin == nullptr || !KeyOfPath(keyPath, &keySpec, &index))
        return CKR_ARGUMENTS_BAD;
    if (index >= DOTNET_CONTAINERS || (keySpec != DOTNET_KEY_EXCHANGE && keySpec != DOTNET_KEY_SIGNATURE) ||
        key->keySize == 0 || key->keySize > 4096)
    {
        TraceWrite("CardDotNet - Bad key information");
        return CKR_FUNCTION_FAILED;
    }
    const uint8_t role = pin->reference;
    // Before version 6 a container belongs to the user: a key for another
    // role would be made without it, so none is made.
    if (role != DOTNET_ROLE_USER && versionMajor < 6)
    {
        TraceWrite("CardDotNet - Only user role supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (const CK_RV rv = VerifyPinWithStatus(pin))
    {
        TraceWrite("CardDotNet - Failed to verify pin before create key");
        return rv;
    }
    const uint64_t blobLength = CardDotNetKeyBlobLength(key->keySize);
    DotNetRoom blob(blobLength);
    if (blob.Data() == nullptr)
    {
        TraceWrite("CardDotNet - Out of memory");
        return CKR_HOST_MEMORY;
    }
    CK_RV rv = CKR_OK;
    // A key to be made on the card gets up to two rounds: the card's own try, then the import of a
    // software key. An import gets one, because onCard is false and the loop ends whatever the
    // result.
    for (int round = 0; round < 2; ++round)
    {
        const bool onCard = key->generateOnCard != 0;
        rv = CreateKeyRound(key, index, keySpec, blob.Data(), blobLength);
        if (rv == CKR_OK || !onCard)
            break;
        // The card refused to make the key: one made here is imported.
        key->generateOnCard = 0;
        rv = GenerateSoftwareKey(key);
        if (rv != CKR_OK)
            break;
        TraceWrite("CardDotNet - Generated import key");
        rv = CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK && role != DOTNET_ROLE_USER)
    {
        // LoadContainer reads this property back as the role, so it must be set before
        // ReadPublicKey caches the container.
        uint8_t value = role;
        uint64_t valueLength = 1;
        rv = SetContainerProperty(index, 1, &value, &valueLength);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to change container role");
    }
    if (rv == CKR_OK)
    {
        rv = ReadPublicKey(keyPath, key);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to read created key");
    }
    if (rv == CKR_OK)
        return CKR_OK;
    // A container whose key could not be finished, given its role or read back is removed. The
    // result of the removal is ignored so that rv still tells the first error.
    DeleteContainer(index);
    containers[index].loaded = 0;
    return rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY ? rv : CKR_FUNCTION_FAILED;
}

// ---- Raw RSA -------------------------------------------------------------------------------

CK_RV CCardDotNet::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                           const CardSpan* input, CardSpan* output)
{
    if (mechanism != CKM_RSA_X_509)
    {
        TraceWrite("CardDotNet - Mechanism not supported");
        return CKR_MECHANISM_INVALID;
    }
    uint8_t keySpec = 0;
    uint8_t index = 0;
    if (input == nullptr || output == nullptr || output->data == nullptr || !KeyOfPath(key, &keySpec, &index))
        return CKR_ARGUMENTS_BAD;
    // PrivateKeyDecrypt gets the length by address and may change it even when it fails, so the
    // capacity is kept for the second try.
    const uint64_t capacity = output->length;
    // The card asks for the PIN only when the key's role is not yet
    // verified: the first try goes without it.
    if (PrivateKeyDecrypt(index, keySpec, input->data, input->length, output->data, &output->length) ==
        CKR_OK)
        return CKR_OK;
    output->length = capacity;
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = VerifyPinWithStatus(pin))
    {
        output->length = 0;
        TraceWrite("CardDotNet - Failed to verify pin before decrypt");
        return rv;
    }
    const CK_RV rv =
        PrivateKeyDecrypt(index, keySpec, input->data, input->length, output->data, &output->length);
    if (rv != CKR_OK)
        TraceWrite("CardDotNet - Failed to decrypt");
    return rv;
}

CK_RV CCardDotNet::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                        CardSpan* output)
{
    if (input == nullptr || output == nullptr || output->data == nullptr ||
        (input->data == nullptr && input->length != 0))
        return CKR_ARGUMENTS_BAD;
    if (input->length > output->length)
        return CKR_DATA_LEN_RANGE;
    // The input right-aligned in a zero block: the formatting (PKCS #1
    // padding) is the caller's, the card computes the raw operation.
    const uint64_t size = output->length;
    // The output length is taken as the block size, so the caller must set it to the modulus size.
    // With 256 bytes of output a 51-byte input starts at offset 205; a full 256-byte block starts
    // at 0.
    DotNetRoom block(size);
    if (block.Data() == nullptr)
    {
        TraceWrite("CardDotNet - Out of memory");
        return CKR_HOST_MEMORY;
    }
    if (input->length != 0)
        std::memcpy(block.Data() + (size - input->length), input->data, input->length);
    const CardSpan blockSpan{size, block.Data()};
    // Signing and decrypting are the same private key operation in raw RSA, so Decrypt checks the
    // mechanism and handles the PIN for both.
    return Decrypt(mechanism, 0, key, pin, &blockSpan, output);
}
