// The key operations of the IAS ECC family: RSA decipher (PSO DECIPHER in a
// chain), RSA signatures by INTERNAL AUTHENTICATE (route A) or by COMPUTE
// DIGITAL SIGNATURE of the hash (route B, on the Gemalto flavour after the
// card's PSO HASH), ECDSA, and ECDH through PSO DECIPHER.
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/iasecc/CCardECC.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// Every command of the family goes with the ordinary time-out, the key
// operations too.
constexpr uint32_t kEccSecurityTimeout = 500;
// The most data bytes a short command can carry. The indicator byte in front makes a 256-byte RSA
// cryptogram 257 bytes long, so Decrypt sends it as 255 and then 2 bytes.
constexpr uint64_t kEccChainPiece = 255;

// The digest an RSA input stands for, by its length (a raw hash or a
// DigestInfo).
struct EccDigestRow
{
    uint64_t rawLength;
    // The raw length plus the DigestInfo prefix: 15 bytes for SHA-1 (20 + 15 = 35), 19 for the
    // SHA-2 rows (32 + 19 = 51).
    uint64_t infoLength;
    // Goes into the hash template of the Gemalto route; signatureAlgorithm goes into the B6
    // environment of COMPUTE DIGITAL SIGNATURE.
    uint8_t hashAlgorithm;
    uint8_t signatureAlgorithm;
};

constexpr EccDigestRow kEccDigests[] = {
    {20, 35, 0x10, 0x12}, {28, 47, 0x30, 0x32}, {32, 51, 0x40, 0x42},
    {48, 67, 0x50, 0x52}, {64, 83, 0x60, 0x62},
};

// Matches by length alone and does not look at the content. No length stands in both columns, so
// at most one row fits; any other length, 36 for instance, gives nullptr, which SignRsa must check
// before it uses a row.
const EccDigestRow* EccDigestOf(uint64_t length)
{
    for (const EccDigestRow& row : kEccDigests)
        if (row.rawLength == length || row.infoLength == length)
            return &row;
    return nullptr;
}

uint8_t EccKeyReferenceOf(CCard* card, const CardPath* key)
{
    return static_cast<uint8_t>(card->GetKeyReference(key) & 0x7F);
}

} // namespace

// Outside the Gemalto flavour a path longer than 3 bytes sets bit 8 of the reference, which ISO
// 7816-4 uses for data specific to a DF. Key 0x81 at a four-byte path gives 0x81, at a two-byte
// path 0x01; on Gemalto it gives 0x01 for both.
uint8_t CCardECC::EnvironmentReference(const CardPath* key)
{
    const uint8_t kr = EccKeyReferenceOf(this, key);
    return gemaltoFlavour == 0 && key->length > 3 ? static_cast<uint8_t>(kr | 0x80) : kr;
}

// Both entries are the modulus length in bits, unconverted: 2048 gives 2048 twice. FindFreeFileId
// takes path->size as bits too. The caller provides room for two values.
CK_RV CCardECC::GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t)
{
    if (sizes == nullptr)
        return CKR_ARGUMENTS_BAD;
    sizes[0] = modulusBits;
    sizes[1] = modulusBits;
    return CKR_OK;
}

// Needs a B6 environment set just before. output->length comes in as the capacity and leaves as
// the signature length, or 0 on failure, so a caller that wants a second attempt has to restore
// it. Null data with length 0 asks for the signature of a hash the card already holds.
CK_RV CCardECC::ComputeSignature(const uint8_t* data, uint64_t length, CardSpan* output)
{
    const uint64_t capacity = output->length;
    // A short command can ask for 256 bytes at most; FetchResponse gets the status word and the
    // full capacity for what may still be waiting.
    uint64_t got = std::min<uint64_t>(capacity, 256);
    uint16_t sw = 0;
    CK_RV rv = Command(0x00, 0x2A, 0x9E, 0x9A, data, length, output->data, &got, &sw, kEccSecurityTimeout);
    if (rv == CKR_OK)
        rv = FetchResponse(&sw, output->data, capacity, &got);
    output->length = rv == CKR_OK ? got : 0;
    return rv;
}

CK_RV CCardECC::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                     CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The mechanism only decides between RSA and EC. SignRsa does not receive it and works from
    // the input length and the key's permitted operations.
    const bool rsa =
        mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509 || mechanism == CKM_RSA_PKCS_OAEP;
    if (!rsa && mechanism != CKM_ECDSA)
        return CKR_FUNCTION_FAILED;
    // An empty path names the key by its reference alone, so there is nothing to select. Otherwise
    // the key's directory must be current before the PIN and environment commands.
    if (key->length != 0)
    {
        const CK_RV rv = SelectFile(key, nullptr, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardECC - Failed to select key path");
            return rv;
        }
    }
    return rsa ? SignRsa(input, key, pin, output) : SignEcdsa(input, key, pin, output);
}

// Makes at most two attempts. Route A falls back to the plain signature of the hash when the card
// answers 6982; route B on Gemalto first lets the card finish the hash and falls back to the same
// plain signature. The other flavours start route B there directly.
CK_RV CCardECC::SignRsa(const CardSpan* input, CardPath* key, PinRecord* pin, CardSpan* output)
{
    const uint8_t reference = EnvironmentReference(key);
    CK_RV rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    // May be nullptr at this point: route A signs an input of any length, and only the hash routes
    // need a row.
    const EccDigestRow* digest = EccDigestOf(input->length);
    uint8_t pinType = 0;
    uint64_t bits = 0;
    uint8_t operations = 0;
    // Bit 0x20 is the one IsKeySuitable compares with the decipher flag. When the key information
    // cannot be read, route A is tried as well, since a 6982 still leads on to the hash.
    const bool routeA = GetKeyInfo(EccKeyReferenceOf(this, key), &pinType, &bits, &operations) != CKR_OK ||
                        (operations & 0x20) != 0;
    // Kept because each attempt overwrites output->length, with 0 when it fails.
    const uint64_t capacity = output->length;
    if (routeA)
    {
        // Route A: the card pads and signs the input as it stands.
        rv = SetEnvironment(0xA4, reference, 0x02);
        if (rv == CKR_OK)
        {
            uint64_t got = std::min<uint64_t>(capacity, 256);
            uint16_t sw = 0;
            rv = Command(0x00, 0x88, 0x00, 0x00, input->data, input->length, output->data, &got, &sw,
                         kEccSecurityTimeout);
            if (rv == CKR_OK)
                rv = FetchResponse(&sw, output->data, capacity, &got);
            output->length = rv == CKR_OK ? got : 0;
            // Only 6982, security status not satisfied, leads on to the hash; any other error goes
            // back to the caller. A refusal of the environment command itself is recognised from
            // lastStatusWord.
            if (rv == CKR_OK || sw != 0x6982)
                return rv;
        }
        else if (lastStatusWord != 0x6982)
            return rv;
        // Not allowed for this key: a signature of the hash, which this
        // route knows for all but SHA-224.
        output->length = capacity;
        // Without a usable row, route A's own error is returned. The test on rawLength covers both
        // forms of SHA-224, 28 and 47 bytes.
        if (digest == nullptr || digest->rawLength == 28)
            return rv;
    }
    else if (digest == nullptr)
    {
        TraceWrite("CardECC - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithm supported");
        return CKR_DEVICE_ERROR;
    }
    // The hash is the tail of the input: a 51-byte DigestInfo starts it at offset 19, a raw
    // 32-byte hash at offset 0.
    const uint8_t* hash = input->data + input->length - digest->rawLength;
    if (gemaltoFlavour != 0 && !routeA)
    {
        // The card hashes: the hash template, the signature template, the
        // hash given as its intermediate value with a zero bit count and an
        // empty last block, then the signature of the card's hash.
        const uint8_t hashTemplate[] = {0x80, 0x01, digest->hashAlgorithm};
        bool good = Command(0x00, 0x22, 0x41, 0xAA, hashTemplate, sizeof hashTemplate, nullptr, nullptr,
                            nullptr) == CKR_OK &&
                    SetEnvironment(0xB6, reference, digest->signatureAlgorithm) == CKR_OK;
        if (good)
        {
            // For SHA-256 this is 90 28, the 32 hash bytes, 8 count bytes left zero by the
            // initialiser, then 80 00: at is 42 and 44 bytes are sent. SHA-512 fills the array
            // exactly, 76 bytes.
            uint8_t data[2 + 64 + 8 + 2] = {0x90, static_cast<uint8_t>(digest->rawLength + 8)};
            std::memcpy(data + 2, hash, digest->rawLength);
            const uint64_t at = 2 + digest->rawLength + 8;
            data[at] = 0x80;
            data[at + 1] = 0x00;
            good = Command(0x00, 0x2A, 0x90, 0xA0, data, at + 2, nullptr, nullptr, nullptr,
                           kEccSecurityTimeout) == CKR_OK;
            if (!good)
                TraceWrite("CardECC - Failed to send digest to card");
        }
        if (good && ComputeSignature(nullptr, 0, output) == CKR_OK)
            return CKR_OK;
        // A failure anywhere in the card-hash sequence ends here. ComputeSignature may have set
        // the length to 0, so the capacity is put back for the plain attempt below.
        output->length = capacity;
    }
    rv = SetEnvironment(0xB6, reference, digest->signatureAlgorithm);
    if (rv != CKR_OK)
        return rv;
    return ComputeSignature(hash, digest->rawLength, output);
}

// The input goes to the card whole, with no DigestInfo taken off. Its length alone selects the
// algorithm, and an unsupported length is refused before VerifyFor and the card's signature
// commands.
CK_RV CCardECC::SignEcdsa(const CardSpan* input, CardPath* key, PinRecord* pin, CardSpan* output)
{
    const uint8_t algorithm = EcdsaAlgorithmForDigest(input->length);
    if (algorithm == 0)
    {
        TraceWrite("CardECC - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithm supported");
        return CKR_DEVICE_ERROR;
    }
    const uint8_t reference = EnvironmentReference(key);
    CK_RV rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    rv = SetEnvironment(0xB6, reference, algorithm);
    if (rv != CKR_OK)
        return rv;
    return ComputeSignature(input->data, input->length, output);
}

CK_RV CCardECC::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                        const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr || input->data == nullptr ||
        output->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    const uint8_t reference = EnvironmentReference(key);
    // OAEP has its own algorithm reference; any other mechanism gets 0x1A.
    rv = SetEnvironment(0xB8, reference, mechanism == CKM_RSA_PKCS_OAEP ? 0x2A : 0x1A);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to set security environment");
        return rv;
    }
    // 81 and the cryptogram, in pieces of 255 bytes chained by CLA 10.
    const uint64_t total = input->length + 1;
    // The nothrow form turns a failed allocation into CKR_HOST_MEMORY instead of an exception.
    uint8_t* block = new (std::nothrow) uint8_t[total];
    if (block == nullptr)
    {
        TraceWrite("CardECC - Out of memory");
        return CKR_HOST_MEMORY;
    }
    block[0] = 0x81;
    std::memcpy(block + 1, input->data, input->length);
    const uint64_t capacity = output->length;
    uint64_t got = 0;
    uint16_t sw = 0;
    // The loop sets the chaining class byte itself, hence noChaining. Both members outlive this
    // call, so they are put back on success and on failure alike; no return may be added before
    // that.
    const uint8_t before = sensitiveCommand;
    const uint8_t chainingBefore = noChaining;
    sensitiveCommand = 1;
    noChaining = 1;
    // For 257 bytes: 255 with CLA 10 and no answer buffer, then 2 with CLA 00 and the output. A
    // refused piece ends the loop, and the last command is then not sent.
    for (uint64_t at = 0; at < total && rv == CKR_OK; at += kEccChainPiece)
    {
        const uint64_t piece = std::min(kEccChainPiece, total - at);
        const bool last = at + piece >= total;
        got = last ? std::min<uint64_t>(capacity, 256) : 0;
        rv = Command(last ? 0x00 : 0x10, 0x2A, 0x80, 0x86, block + at, piece, last ? output->data : nullptr,
                     last ? &got : nullptr, &sw, kEccSecurityTimeout);
    }
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to perform security operation");
    else
    {
        rv = FetchResponse(&sw, output->data, capacity, &got);
        if (rv != CKR_OK)
            TraceWrite("CardECC - Failed to get computed data");
    }
    sensitiveCommand = before;
    noChaining = chainingBefore;
    SecureWipe(block, total);
    delete[] block;
    output->length = rv == CKR_OK ? got : 0;
    return rv;
}

// The parameters are X and Y without the leading 04. At most 253 bytes are taken, so that with the
// two prefix bytes the data stays within the 255 of one short command.
CK_RV CCardECC::DeriveKey(CK_MECHANISM_TYPE, CardPath* key, PinRecord* pin, const CardSpan* parameters,
                          CardSpan* output)
{
    if (key == nullptr || parameters == nullptr || output == nullptr || parameters->data == nullptr ||
        output->data == nullptr || parameters->length > 253)
        return CKR_ARGUMENTS_BAD;
    // Demands as much room as the coordinates take, 64 bytes for a P-256 point, before anything is
    // sent. The length of the real answer is checked once more below.
    if (output->length < parameters->length)
    {
        TraceWrite("CardECC - Response buffer to small");
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    const uint8_t reference = EnvironmentReference(key);
    const uint8_t environment[] = {0x80, 0x01, 0x0B, 0x84, 0x01, reference};
    rv = Command(0x00, 0x22, 0x41, 0xB8, environment, sizeof environment, nullptr, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // 00 (no padding indicator of a cryptogram) 04 and the coordinates.
    uint8_t data[256] = {0x00, 0x04};
    std::memcpy(data + 2, parameters->data, parameters->length);
    uint8_t secret[256] = {};
    uint64_t got = sizeof secret;
    uint16_t sw = 0;
    const uint8_t before = sensitiveCommand;
    sensitiveCommand = 1;
    rv =
        Command(0x00, 0x2A, 0x80, 0x86, data, parameters->length + 2, secret, &got, &sw, kEccSecurityTimeout);
    if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to derive key");
    else if ((sw >> 8) == 0x61)
    {
        // 61 xx announces xx waiting bytes, and 00 stands for 256: 61 20 fetches 32. GET RESPONSE
        // writes from the start of secret again.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, secret, &got, &sw);
        if (rv != CKR_OK)
            TraceWrite("CardECC - Failed to get derived key");
    }
    sensitiveCommand = before;
    // Compared before the copy, so an answer that is too long leaves the caller's buffer and
    // length untouched, as the other errors here do.
    if (rv == CKR_OK && got > output->length)
    {
        TraceWrite("CardECC - Bad derived key length");
        rv = CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK)
    {
        std::memcpy(output->data, secret, got);
        output->length = got;
    }
    // Reached after success and failure alike; the earlier returns come before secret exists.
    SecureWipe(secret, sizeof secret);
    return rv;
}
