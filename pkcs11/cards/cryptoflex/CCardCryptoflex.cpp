// The Cryptoflex driver (see CCardCryptoflex.h).
#include "pkcs11/cards/cryptoflex/CCardCryptoflex.h"

#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/readers/CReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

// Drives the card by selecting files through two-byte identifiers and then reading, writing or
// running RSA on the file selected last. SelectFile is the common first step and leaves the size
// of that file in fileSize, which ReadFile and UpdateBinary pass on to the transfer helpers. PIN
// verification comes after selection and before the access itself. Sign and Decrypt share one
// path, which reverses the byte order on the way in and out. Selection by AID, unlocking a PIN and
// reading a public key are refused.
constexpr uint32_t kTimeout = 500;
// Size of the answer buffers and the length asked for in a select. It is also what a length byte
// of 00 in the status word stands for.
constexpr uint64_t kSelectAnswer = 256;
constexpr uint8_t kChv1 = 0x01;

} // namespace

const CardAtrEntry kCryptoflexAtrs[] = {
    {"3B951840FF620-0-010-", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Without a reader the transfer limit is taken as 255. The caps keep both sizes within a uint8_t:
// a limit of 256 gives 255 for reads and 192 for writes, a limit of 128 gives 128 for both.
CCardCryptoflex::CCardCryptoflex(CReader* cardReader) : CCardACS(cardReader)
{
    typeCode = CARD_TYPE_CRYPTOFLEX;
    classByte = 0xC0;
    model = "Cryptoflex";
    const uint64_t transfer = cardReader != nullptr ? cardReader->maxTransfer : 255;
    readSize = static_cast<uint8_t>(std::min<uint64_t>(transfer, 255));
    writeSize = static_cast<uint8_t>(std::min<uint64_t>(transfer, 192));
}

std::unique_ptr<CCard> CreateCardCryptoflex(CReader* reader, const uint8_t*, uint64_t)
{
    // The non-throwing new yields an empty pointer when memory runs out, so the caller has to test
    // the result.
    return std::unique_ptr<CCard>(new (std::nothrow) CCardCryptoflex(reader));
}

// ---- Mechanisms -----------------------------------------------------------------------

CK_RV CCardCryptoflex::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    // Raw RSA is the one mechanism offered, so padding has to be applied and removed outside this
    // driver.
    static const CK_MECHANISM_TYPE kOffered[] = {CKM_RSA_X_509};
    return ListAcceptedMechanisms(kOffered, 1, list, count);
}

// The smallest and largest key size are both 1024 bits.
CK_RV CCardCryptoflex::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    *info = {1024, 1024, 0x67B01};
    return CKR_OK;
}

// ---- Selection ------------------------------------------------------------------------

CK_RV CCardCryptoflex::SelectAID(const uint8_t*, uint64_t, CardSpan*)
{
    return CKR_FUNCTION_FAILED;
}

// Sends exactly two bytes from id. The answer buffer must have room for kSelectAnswer bytes; got
// is set to that capacity here and afterwards tells how much arrived.
CK_RV CCardCryptoflex::SelectId(const uint8_t* id, uint8_t* answer, uint64_t* got, uint16_t* sw)
{
    *got = kSelectAnswer;
    return Command(classByte, 0xA4, 0x00, 0x00, id, 2, answer, got, sw, kTimeout);
}

CK_RV CCardCryptoflex::SelectRootPath()
{
    uint8_t answer[kSelectAnswer];
    // An empty root path sends nothing and succeeds. The bound at + 2 keeps a stray odd byte at
    // the end from being read as half an identifier.
    for (uint64_t at = 0; at + 2 <= rootPath.length; at += 2)
    {
        uint64_t got = 0;
        uint16_t sw = 0;
        const CK_RV rv = SelectId(rootPath.data + at, answer, &got, &sw);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Tells how many bytes the card holds ready. Status 9F16 gives 22, 6100 gives 256 because the low
// byte cannot express it, and 9000 gives 0 for nothing to fetch.
uint64_t CCardCryptoflex::FileInformationLength(uint16_t sw)
{
    if ((sw >> 8) != 0x61 && (sw >> 8) != 0x9F)
        return 0;
    return (sw & 0xFF) != 0 ? (sw & 0xFF) : kSelectAnswer;
}

void CCardCryptoflex::TakeFileSize(const uint8_t* answer, uint64_t length)
{
    // The size big-endian in bytes 2 and 3.
    CCardTlvReader in(answer, length);
    const uint8_t* size = nullptr;
    // Answers of five bytes or fewer leave fileSize as it was, which is 0 when called from
    // SelectFile. Bytes 04 00 give 1024.
    if (length > 5 && in.Take(2) && in.Take(2, &size))
        fileSize = static_cast<uint64_t>(size[0]) << 8 | size[1];
}

// Selects each identifier of the path in turn, fetches the file information if the card only
// announced it, and records the size. The response is optional; its length is the buffer's
// capacity on entry and the bytes copied on return.
CK_RV CCardCryptoflex::SelectFile(CardPath* path, CardSpan* response, CardSpan*)
{
    // Cleared before any check, so a failed selection cannot leave the size of an earlier file
    // behind.
    fileSize = 0;
    if (path == nullptr || path->path == nullptr || path->length < 2)
        return CKR_ARGUMENTS_BAD;
    // A lone identifier is looked up below the root path, so that is walked first. Longer paths
    // are sent just as given.
    if (path->length == 2)
        SelectRootPath();
    uint8_t answer[kSelectAnswer];
    uint64_t got = 0;
    uint16_t sw = 0;
    for (uint64_t at = 0; at + 2 <= path->length; at += 2)
    {
        const CK_RV rv = SelectId(path->path + at, answer, &got, &sw);
        if (rv != CKR_OK)
        {
            TraceWrite("%s - Failed to select file", traceWord);
            return rv;
        }
    }
    // A second command is needed only when the select itself returned no data and its status
    // announces some.
    if (const uint64_t information = got == 0 ? FileInformationLength(sw) : 0; information != 0)
    {
        got = information;
        const CK_RV rv = Command(classByte, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("%s - Failed to get response", traceWord);
            return rv;
        }
    }
    TakeFileSize(answer, got);
    if (response != nullptr && response->data != nullptr)
    {
        // A response buffer that is too small gets the first bytes rather than an error.
        const uint64_t copied = std::min(got, response->length);
        std::memcpy(response->data, answer, copied);
        response->length = copied;
    }
    return CKR_OK;
}

// ---- PINs -------------------------------------------------------------------------------

CK_RV CCardCryptoflex::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_SO)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    char failure[64];
    std::snprintf(failure, sizeof failure, "%s - Failed to verify pin", traceWord);
    return SendPins(classByte, 0x20, pinReference, pin, pin, nullptr, failure, followPinTries);
}

CK_RV CCardCryptoflex::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    char failure[64];
    std::snprintf(failure, sizeof failure, "%s - Failed to change pin", traceWord);
    // Unlike VerifyPin, this uses the fixed class F0 and reference kChv1 in place of classByte and
    // pinReference.
    return SendPins(0xF0, 0x24, kChv1, oldPin, oldPin, newPin, failure, true);
}

CK_RV CCardCryptoflex::UnlockPin(PinRecord*, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Files ------------------------------------------------------------------------------

CK_RV CCardCryptoflex::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    // A null data pointer is accepted as long as the output length is 0.
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // Verification follows selection and is skipped when there is no PIN record or its type is
    // CARD_PIN_NONE.
    if (pin != nullptr && pin->pinType != CARD_PIN_NONE && (rv = VerifyPinWithStatus(pin)) != CKR_OK)
        return rv;
    // The low bits of the reference are the start offset. The mask widens with readShift: 0 keeps
    // 16 bits (FFFF), 2 keeps 18 bits (3FFFF).
    return ReadBinaryInPieces(classByte, path->reference & ((uint64_t{0x10000} << readShift) - 1), fileSize,
                              readSize, output, tlvCount, kTimeout, readShift);
}

CK_RV CCardCryptoflex::ReadPublicKey(CardPath*, CardKeyRecord*)
{
    return CKR_FUNCTION_FAILED;
}

// Works on the currently selected file and its fileSize, so SelectFile must have succeeded first.
CK_RV CCardCryptoflex::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    return UpdateBinaryInPieces(classByte, offset, data, length, fileSize, writeSize, kTimeout);
}

CK_RV CCardCryptoflex::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("%s - Failed to select file", traceWord);
        return rv;
    }
    if ((rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("%s - Failed to verify pin", traceWord);
        return rv;
    }
    // Only the low 16 bits of the reference serve as the offset, so 12340010 starts writing at
    // 0010.
    rv = UpdateBinary(path->reference & 0xFFFF, data->data, data->length);
    if (rv != CKR_OK)
        TraceWrite("%s - Failed to write", traceWord);
    return rv;
}

// ---- RSA ---------------------------------------------------------------------------------

CK_RV CCardCryptoflex::SendRsaBlock(const CardPath*, const uint8_t* block, uint64_t length, CardSpan* output,
                                    uint16_t* sw)
{
    // The key path is not used, because Decrypt has already selected the key file. output->length
    // is the capacity going in and the received size coming out.
    return Command(classByte, 0x88, 0x00, 0x00, block, length, output->data, &output->length, sw, kTimeout);
}

// Selects the key file, verifies the PIN, sends the reversed block and reverses the result. Input
// is limited to 256 bytes by the local block, and output must be at least as long as the input. On
// any failure after the block is sent, output->length is 0.
CK_RV CCardCryptoflex::Decrypt(CK_MECHANISM_TYPE, uint64_t, CardPath* key, PinRecord* pin,
                               const CardSpan* input, CardSpan* output)
{
    if (key == nullptr || input == nullptr || input->data == nullptr || output == nullptr ||
        output->data == nullptr || input->length == 0 || input->length > 256)
        return CKR_ARGUMENTS_BAD;
    if (output->length < input->length)
    {
        TraceWrite("%s - Response buffer to small", traceWord);
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = SelectFile(key, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("%s - Failed to select key file", traceWord);
        return rv;
    }
    if ((rv = VerifyPinWithStatus(pin)) != CKR_OK)
    {
        TraceWrite("%s - Failed to verify pin", traceWord);
        return rv;
    }
    uint8_t block[256];
    std::memcpy(block, input->data, input->length);
    // The card works with the opposite byte order from the caller, so 01 02 03 is sent as 03 02
    // 01. The copy leaves the caller's input untouched.
    ReverseBytes(block, input->length);
    // The length is narrowed to the input size for the RSA command, so the real capacity is kept
    // for the separate fetch below.
    const uint64_t capacity = output->length;
    output->length = input->length;
    uint16_t sw = 0;
    // The result is the private-key operation's: neither it nor the block
    // reaches a trace line.
    sensitiveCommand = 1;
    rv = SendRsaBlock(key, block, input->length, output, &sw);
    if (rv != CKR_OK)
        TraceWrite("%s - Failed to compute RSA", traceWord);
    else if (output->length == 0)
    {
        // No data with status 61xx means the result is waiting on the card; any other status
        // without data counts as a failure.
        if ((sw >> 8) != 0x61)
        {
            TraceWrite("%s - Bad response from compute RSA", traceWord);
            rv = CKR_FUNCTION_FAILED;
        }
        else
        {
            output->length = capacity;
            char failure[64];
            std::snprintf(failure, sizeof failure, "%s - Failed to get data", traceWord);
            rv = FetchResult(sw, output, failure);
        }
    }
    // There is no return between setting and clearing this flag, so failed operations also clear
    // it and later commands are unaffected.
    sensitiveCommand = 0;
    SecureWipe(block, sizeof block);
    if (rv != CKR_OK)
    {
        output->length = 0;
        return rv;
    }
    // Reverses the number of bytes actually received, which may differ from the input length.
    ReverseBytes(output->data, output->length);
    return CKR_OK;
}

CK_RV CCardCryptoflex::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                            CardSpan* output)
{
    // Signing is the same raw private-key operation, so the input must already be the padded block
    // and the limits of Decrypt apply.
    return Decrypt(mechanism, 0, key, pin, input, output);
}
