// The JCOP driver's keys: creation, import by PUT DATA, public keys and the
// RSA operations (see CCardJcop.h).
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/jcop/CCardJcop.h"

#include <algorithm>
#include <cstring>

namespace
{

// One key component of the import, by its index (tag A0 + index).
struct JcopComponent
{
    // Borrowed from the caller's key record, neither owned nor freed here. A null pointer or a
    // zero length marks a component the key lacks, and ImportKey passes over it.
    const uint8_t* bytes;
    uint64_t length;
};

// The card's decryption buffer takes a 256-byte block in two halves.
constexpr uint64_t kHalfBlock = 128;

// The answer of a security operation into the caller's output;
// CKR_BUFFER_TOO_SMALL when it does not fit.
CK_RV CopyAnswer(CK_RV rv, const uint8_t* answer, uint64_t got, CardSpan* output)
{
    // A failed command leaves the caller's span untouched, both its bytes and its length.
    if (rv != CKR_OK)
        return rv;
    // The needed size goes back through the length: a 256-byte answer for a span of 128 sets the
    // length to 256 and copies nothing. A null data pointer ends the same way, but by then the
    // card has already done the operation.
    if (output->length < got || (got != 0 && output->data == nullptr))
    {
        output->length = got;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (got != 0)
        std::memcpy(output->data, answer, got);
    output->length = got;
    return CKR_OK;
}

} // namespace

CK_RV CCardJcop::GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t)
{
    // The caller provides room for two entries. The value stays in bits: 2048 gives 2048 twice,
    // not 256.
    if (sizes == nullptr)
        return CKR_ARGUMENTS_BAD;
    sizes[0] = modulusBits;
    sizes[1] = modulusBits;
    return CKR_OK;
}

CK_RV CCardJcop::CreateKey(CardKeyRecord* key, const CardAccessList*, PinRecord* pin, CardPath* keyPath)
{
    if (key == nullptr || keyPath == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The selection comes first because the key commands below carry no path and work on what is
    // selected. It also sets fileDescriptor and fileSize.
    CK_RV rv = SelectFile(keyPath, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to select key file");
        return rv;
    }
    // A null PIN record skips verification; the card then decides by itself whether the key
    // command is allowed.
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to verify pin");
        return rv;
    }
    if (key->generateOnCard)
    {
        uint16_t sw = 0;
        rv = Command(classByte, 0x46, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("CardJcop - Failed to generate key pair");
            return rv;
        }
    }
    else if ((rv = ImportKey(key)) != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to import key");
        return rv;
    }
    // Both branches end here, so a generated key and an imported one fill the record's modulus,
    // exponent, type and size from what the card holds. A failure here is returned although the
    // key already exists on the card.
    rv = ReadPublicKey(keyPath, key);
    if (rv != CKR_OK)
        TraceWrite("CardJcop - Failed to read key pair");
    return rv;
}

CK_RV CCardJcop::ImportKey(CardKeyRecord* key)
{
    // The limits are in bytes: 128 is 1024 bits and 256 is 2048 bits. The upper one also matches
    // the component room of element below.
    if (key->modulusLength < 128 || key->modulusLength > 256)
    {
        TraceWrite("CardJcop - Only key length 1024 bits to 2048 bits supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The position decides the tag, so the order must not change: index 0 goes as A0, index 8 as
    // A8. The modulus stands twice on purpose and is sent as A1 and again as A2.
    const JcopComponent components[9] = {
        {key->publicExponent, key->publicExponentLength},
        {key->modulus, key->modulusLength},
        {key->modulus, key->modulusLength},
        {key->privateExponent, key->privateExponentLength},
        {key->primeP, key->primePLength},
        {key->primeQ, key->primeQLength},
        {key->coefficient, key->coefficientLength},
        {key->exponentP, key->exponentPLength},
        {key->exponentQ, key->exponentQLength},
    };
    // Tag, one length byte and at most 256 component bytes.
    uint8_t element[2 + 256];
    for (int i = 0; i < 9; ++i)
    {
        const JcopComponent& c = components[i];
        // Absent components are left out without an error, so a record without the CRT values
        // sends only its first entries. The upper limit keeps the copy below inside element.
        if (c.bytes == nullptr || c.length == 0 || c.length > 256)
            continue;
        const uint8_t tag = static_cast<uint8_t>(0xA0 + i);
        element[0] = tag;
        // A 256-byte component goes with the length byte 00.
        element[1] = static_cast<uint8_t>(c.length & 0xFF);
        std::memcpy(element + 2, c.bytes, c.length);
        const uint64_t total = c.length + 2;
        CK_RV rv = CKR_OK;
        // Set for each component, the public ones included, and cleared after the last piece
        // whether or not the card accepted it.
        sensitiveCommand = 1;
        for (uint64_t done = 0; done < total && rv == CKR_OK;)
        {
            // A component longer than one command is chained: class 90 means more follows, 80
            // closes it. With maxSend 255, a 256-byte modulus makes 258 bytes, sent as 255 under
            // 90 and 3 under 80. A failed piece ends the loop, so the rest of that component is
            // not sent.
            const uint64_t piece = std::min<uint64_t>(maxSend, total - done);
            const bool last = done + piece == total;
            uint16_t sw = 0;
            rv = Command(last ? 0x80 : 0x90, 0xD8, 0x00, 0x00, element + done, piece, nullptr, nullptr, &sw);
            done += piece;
        }
        sensitiveCommand = 0;
        // The buffer is reused for the next component, so it is wiped on each round, before the
        // result is looked at and a return can happen.
        SecureWipe(element, sizeof element);
        if (rv == CKR_OK)
            continue;
        TraceWrite("CardJcop - Failed to put key component 0x%.2X", tag);
        // Two refusals are tolerated. After a refused A2 the extra increment skips A3 and the
        // import goes on with A4; a refused A3 alone goes on with A4 as well. A refusal of any
        // other tag ends the import, with the components sent before it left on the card.
        if (tag == 0xA2)
        {
            // The card takes the modulus once only: no private exponent
            // either.
            ++i;
            continue;
        }
        if (tag == 0xA3)
            continue;
        return rv;
    }
    return CKR_OK;
}

CK_RV CCardJcop::ReadKeyComponent(uint8_t p2, uint8_t* out, uint64_t* length, uint64_t room)
{
    // Room for the answer and what GET RESPONSE adds, beyond which the card
    // answers too much.
    uint8_t answer[513 + 256];
    // In: the room offered for the first part. Out: the bytes received, which the following parts
    // are appended to.
    uint64_t got = 256;
    uint16_t sw = 0;
    CK_RV rv = Command(0x00, 0xCA, 0x01, p2, nullptr, 0, answer, &got, &sw);
    // Status 61 xx announces xx further bytes, with 00 standing for 256. A 258-byte answer can
    // come as 256 bytes with 61 02, then 2 bytes through GET RESPONSE (C0).
    while (rv == CKR_OK && (sw >> 8) == 0x61)
    {
        uint64_t more = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        // Checked before the command is sent, since the next part is written straight behind the
        // bytes already held.
        if (got + more > 513)
            return CKR_DEVICE_ERROR;
        rv = Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer + got, &more, &sw);
        got += more;
    }
    if (rv != CKR_OK)
        return rv;
    // The first test keeps the subtraction from wrapping below zero. The 258-byte answer of the
    // example leaves 256 bytes, which must fit the room of the caller's array.
    if (got < 2 || got - 2 > room)
        return CKR_DEVICE_ERROR;
    *length = got - 2;
    std::memcpy(out, answer + 2, *length);
    return CKR_OK;
}

CK_RV CCardJcop::ReadPublicKey(CardPath* keyPath, CardKeyRecord* key)
{
    if (keyPath == nullptr || key == nullptr || (keyPath->length != 0 && keyPath->path == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    // An empty path means that the current selection stays and the key is named by its reference
    // alone.
    if (keyPath->length != 0 && (rv = SelectFile(keyPath, nullptr, nullptr)) != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to select key file/directory");
        return rv;
    }
    uint64_t modulusLength = 0;
    uint64_t exponentLength = 0;
    // The length test matters: without a SELECT in this call, fileDescriptor still describes some
    // earlier file and must not choose the branch.
    if (keyPath->length != 0 && fileDescriptor == JCOP_KEY_FILE)
    {
        rv = ReadKeyComponent(0xA1, key->modulus, &modulusLength, sizeof key->modulus);
        if (rv == CKR_OK)
            rv = ReadKeyComponent(0xA0, key->publicExponent, &exponentLength, sizeof key->publicExponent);
    }
    else
    {
        // Only the low byte of the reference fits P1. P2 picks the part: 01 the modulus, 02 the
        // exponent. Each length variable carries the room in and the received size out.
        const uint8_t reference = static_cast<uint8_t>(keyPath->reference & 0xFF);
        uint16_t sw = 0;
        modulusLength = 256;
        rv = Command(0x81, 0x3A, reference, 0x01, nullptr, 0, key->modulus, &modulusLength, &sw);
        if (rv == CKR_OK)
        {
            exponentLength = 256;
            rv = Command(0x81, 0x3A, reference, 0x02, nullptr, 0, key->publicExponent, &exponentLength, &sw);
        }
    }
    // A successful command with an empty modulus also counts as a failure and becomes
    // CKR_DEVICE_ERROR. The lengths, type and size of the record are set only past this point,
    // though its modulus bytes may already be overwritten.
    if (rv != CKR_OK || modulusLength == 0)
    {
        TraceWrite("CardJcop - Failed to read public key");
        return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    key->modulusLength = modulusLength;
    key->publicExponentLength = exponentLength;
    key->keyType = CARD_KEY_RSA;
    key->keySize = modulusLength * 8;
    return CKR_OK;
}

CK_RV CCardJcop::ComputeRsa(CK_MECHANISM_TYPE mechanism, bool sign, CardPath* key, const CardSpan* input,
                            CardSpan* output)
{
    // The template starts with 80 01 and the algorithm byte, 02 for CKM_RSA_PKCS and 00 for any
    // other mechanism. For CKM_RSA_PKCS, a key file with identifier 0012 gives 80 01 02 81 02 00
    // 12 (7 bytes), and key reference 05 gives 80 01 02 84 01 05 (6 bytes).
    uint8_t crt[7] = {0x80, 0x01, static_cast<uint8_t>(mechanism == CKM_RSA_PKCS ? 0x02 : 0x00)};
    uint64_t crtLength = 6;
    // Relies on the SELECT that RsaOperation has just made for this key. Two path bytes are the
    // least that can hold a file identifier.
    const bool fileReference = key->length >= 2 && fileDescriptor == JCOP_KEY_FILE;
    if (fileReference)
    {
        crt[3] = 0x81;
        crt[4] = 0x02;
        crt[5] = key->path[key->length - 2];
        crt[6] = key->path[key->length - 1];
        crtLength = 7;
    }
    else
    {
        crt[3] = 0x84;
        crt[4] = 0x01;
        crt[5] = static_cast<uint8_t>(key->reference & 0xFF);
    }
    uint16_t sw = 0;
    // The environment must be set before the security operation, which itself names no key.
    CK_RV rv = Command(classByte, 0x22, 0x41, sign ? 0xB6 : 0xB8, crt, crtLength, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
        return rv;
    // The answer is one block of at most 256 bytes; it is copied out as far
    // as the caller's room goes.
    uint8_t answer[256];
    uint64_t got = sizeof answer;
    if (sign)
    {
        rv = Command(classByte, 0x2A, 0x9E, 0x9A, input->data, input->length, answer, &got, &sw);
        return CopyAnswer(rv, answer, got, output);
    }
    // The plain text cannot be longer than the cryptogram, so the input length bounds the answer
    // asked for.
    got = std::min<uint64_t>(sizeof answer, input->length);
    sensitiveCommand = 1;
    // With the padding indicator in front, a 256-byte cryptogram would make 257 bytes, too many
    // for one short command. It is loaded in two halves at FF00 and FF80 instead, and the
    // operation then carries only the four bytes of whole. A failed half skips everything after
    // it.
    if (!fileReference && input->length == 2 * kHalfBlock)
    {
        rv = Command(classByte, 0xD6, 0xFF, 0x00, input->data, kHalfBlock, nullptr, nullptr, &sw);
        if (rv == CKR_OK)
            rv = Command(classByte, 0xD6, 0xFF, 0x80, input->data + kHalfBlock, kHalfBlock, nullptr, nullptr,
                         &sw);
        const uint8_t whole[4] = {0x00, 0x00, 0x01, 0x00};
        if (rv == CKR_OK)
            rv = Command(static_cast<uint8_t>(classByte | 0x80), 0x2A, 0x80, 0x86, whole, sizeof whole,
                         answer, &got, &sw);
    }
    else if (!fileReference)
    {
        // The padding indicator 00, then the cryptogram.
        uint8_t block[1 + 256];
        if (input->length > 256)
        {
            sensitiveCommand = 0;
            return CKR_DATA_LEN_RANGE;
        }
        block[0] = 0x00;
        std::memcpy(block + 1, input->data, input->length);
        rv = Command(classByte, 0x2A, 0x80, 0x86, block, input->length + 1, answer, &got, &sw);
        SecureWipe(block, sizeof block);
    }
    else
        rv = Command(classByte, 0x2A, 0x80, 0x86, input->data, input->length, answer, &got, &sw);
    // Cleared on the shared way out of the three branches; the early return above clears it for
    // itself. A flag left set would carry over to later commands.
    sensitiveCommand = 0;
    rv = CopyAnswer(rv, answer, got, output);
    // Wiped even when the copy failed, because the block may hold the plain text.
    SecureWipe(answer, sizeof answer);
    return rv;
}

CK_RV CCardJcop::RsaOperation(CK_MECHANISM_TYPE mechanism, bool sign, CardPath* key, PinRecord* pin,
                              const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || output == nullptr ||
        (input->length != 0 && input->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // 256 bytes are one block of a 2048-bit key, the largest that ComputeRsa handles.
    if (input->length > 256)
    {
        TraceWrite("CardJcop - Unsupported key size, key too big");
        return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = CKR_OK;
    if (key->length != 0 && (rv = SelectFile(key, nullptr, nullptr)) != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to select key file/directory");
        return rv;
    }
    // The PIN is verified after the selection and directly before the key is used, so nothing
    // comes between VERIFY and the security environment.
    if (pin != nullptr && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("CardJcop - Failed to verify pin");
        return rv;
    }
    rv = ComputeRsa(mechanism, sign, key, input, output);
    if (rv != CKR_OK)
        TraceWrite("CardJcop - Failed to compute rsa");
    return rv;
}

CK_RV CCardJcop::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                         const CardSpan* input, CardSpan* output)
{
    return RsaOperation(mechanism, false, key, pin, input, output);
}

CK_RV CCardJcop::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                      CardSpan* output)
{
    return RsaOperation(mechanism, true, key, pin, input, output);
}
