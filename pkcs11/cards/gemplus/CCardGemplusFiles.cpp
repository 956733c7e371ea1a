// Binary files, their access conditions and the key containers of the
// Gemplus family.
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{

// The same bit serves two methods: FindFreeContainer reads it as a request for a private key path,
// while CheckAccessibility reads it, under the name kFlagNeverReadable, as the question whether
// the file can't be read at all.
constexpr uint64_t kFlagKey = 0x40000;
constexpr uint64_t kFlagNeverReadable = 0x40000;
constexpr uint64_t kFlagUserAuthentication = 0x10000;
constexpr uint64_t kContainersCapacity = 1024;
constexpr uint64_t kEcMaximumBits = 521;

// A null record and a record of type CARD_PIN_NONE mean the same here: ReadFile and WriteFile then
// go on without a PIN verification.
bool HasPin(const PinRecord* pin)
{
    return pin != nullptr && pin->pinType != CARD_PIN_NONE;
}

// The P1 P2 of a binary command: GPK cards count 4-byte words.
void BinaryOffset(bool words, uint64_t offset, uint8_t* p1, uint8_t* p2)
{
    // In word mode the offset is divided by 4 and the word number is split into two bytes;
    // dividing by 1024 gives its high byte directly. Byte offset 1028 is word 257, so P1 is 1 and
    // P2 is 1. In byte mode offset 0x0123 gives P1 0x01 and P2 0x23. An offset off a word boundary
    // would be rounded down silently, which is why UpdateBinary refuses one first.
    if (words)
    {
        *p1 = static_cast<uint8_t>(offset / 1024);
        *p2 = static_cast<uint8_t>((offset / 4) % 256);
        return;
    }
    *p1 = static_cast<uint8_t>(offset >> 8);
    *p2 = static_cast<uint8_t>(offset);
}

bool AllZero(const uint8_t* data, uint64_t length)
{
    return std::all_of(data, data + length, [](uint8_t b) { return b == 0; });
}

} // namespace

// ---- Access conditions ----------------------------------------------------------------

CK_RV CCardGemplus::CheckAccessibility(CardPath* path, uint8_t reference, uint64_t flags, uint64_t* answer)
{
    if (answer == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The selection comes before the tests because they look at readCondition, the read access
    // byte of the selected file. When it fails, *answer is left untouched.
    const CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    // The never-readable question wins when both flags are set. With neither flag, the answer is
    // whether reading is free, that is a condition of 0. For user authentication the low four bits
    // must name the same PIN and bit 0x10 must be set: condition 0x13 with reference 0x83 gives
    // true, condition 0x03 with the same reference gives false.
    if ((flags & kFlagNeverReadable) != 0)
        *answer = readCondition == 0xFF;
    else if ((flags & kFlagUserAuthentication) == 0)
        *answer = readCondition == 0;
    else
        *answer = (readCondition & 0x0F) == (reference & 0x0F) && (readCondition & 0x10) != 0;
    return CKR_OK;
}

// ---- Reading and writing ----------------------------------------------------------------

CK_RV CCardGemplus::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    // output->length is the room on entry and the number of bytes read on return. It is set to 0
    // at once, so a failure before the first read reports no bytes, and a failure later reports
    // those already stored.
    const uint64_t capacity = output->length;
    output->length = 0;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    if (HasPin(pin))
    {
        rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
            return rv;
    }
    // A file read under secure messaging only is not asked for plainly:
    // its content must not cross the line unprotected.
    if ((readCondition & 0x40) != 0 && !sm.smActive)
    {
        TraceWrite("CardGemplus - The file is read under secure messaging only");
        return CKR_DEVICE_ERROR;
    }
    // Under the channel the read goes wrapped whatever the block size: a
    // class with the secure-messaging bits asks for it.
    const uint8_t cla = (readCondition & 0x40) != 0 ? 0x0C : 0x00;
    const bool words = IsGpk();
    // For a binary file path->reference is the byte offset to start from, not a key number.
    uint64_t offset = path->reference;
    // What the file holds from the start offset on, as far as the buffer goes.
    uint64_t remaining = std::min(fileSize > offset ? fileSize - offset : 0, capacity);
    // The loop ends because each pass either adds at least one byte to output->length or breaks.
    // Room of 0 on entry makes remaining 0, so no command is sent and the result is CKR_OK with
    // length 0.
    while (remaining != 0)
    {
        // Never more than the buffer has room for, whatever the file says.
        const uint64_t room = capacity - output->length;
        // got goes into Command as the number of bytes wanted and comes back as the number
        // received, so the steps below must use it after the call and not the size asked for.
        uint64_t got = std::min({remaining, readChunk, room});
        if (got == 0)
            break;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        BinaryOffset(words, offset, &p1, &p2);
        uint16_t sw = 0;
        uint8_t* at = output->data + output->length;
        rv = Command(cla, 0xB0, p1, p2, nullptr, 0, at, &got, &sw);
        if (rv != CKR_OK)
            return rv;
        // A card that answers without bytes has nothing more to give.
        if (got == 0)
            break;
        output->length += got;
        offset += got;
        // With a tlvCount the end is found from the objects themselves: after each chunk the total
        // length of the leading objects is computed anew from the start of the buffer. If the
        // objects take 90 bytes and 128 have been read, the output is cut to 90.
        if (tlvCount > 0)
        {
            const uint64_t total = CardTlvTotalLength(output->data, output->length, tlvCount);
            // A total of 0 is treated as a file without content: CKR_OK with an empty output, not
            // an error.
            if (total == 0)
            {
                output->length = 0;
                return CKR_OK;
            }
            if (total <= output->length)
            {
                output->length = total;
                return CKR_OK;
            }
            // Here remaining follows the file size alone and may exceed the buffer; the limit by
            // room at the top of the loop keeps the next read inside it. When the room is used up
            // the loop ends with the objects still incomplete and CKR_OK.
            remaining = fileSize > offset ? fileSize - offset : 0;
            continue;
        }
        // The zero test below looks at the latest chunk alone. That chunk has already been counted
        // in output->length, so the caller still gets its zeros.
        remaining = remaining > got ? remaining - got : 0;
        // A GemXpresso or IDPrime SIS file is zero-filled after its content.
        if (typeCode == CARD_TYPE_GEMXPRESSO && AllZero(at, got))
            break;
    }
    return CKR_OK;
}

// Writes into the file selected last, whose size is in fileSize, so a selection must come first.
// The pieces are sent in ascending order and nothing is undone: when one fails, those before it
// stay written.
CK_RV CCardGemplus::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    // The second comparison catches a sum that wraps round 64 bits, which would otherwise look
    // small enough to pass the first. A length of 0 inside the file succeeds without a command.
    if (offset + length > fileSize || offset + length < offset || (data == nullptr && length != 0))
        return CKR_DEVICE_MEMORY;
    const bool words = IsGpk();
    // A GPK addresses whole words: a write must begin on one.
    if (words && offset % 4 != 0)
    {
        TraceWrite("CardGemplus - Offset %u is not on a word", static_cast<unsigned>(offset));
        return CKR_ARGUMENTS_BAD;
    }
    uint64_t written = 0;
    while (written < length)
    {
        // The last piece may be shorter than writeChunk. On a GPK the start of each further piece
        // is on a word as long as writeChunk is a multiple of 4, since only the first offset is
        // tested above.
        const uint64_t piece = std::min(writeChunk, length - written);
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        BinaryOffset(words, offset + written, &p1, &p2);
        uint16_t sw = 0;
        const CK_RV rv = Command(0x00, 0xD6, p1, p2, data + written, piece, nullptr, nullptr, &sw);
        if (rv != CKR_OK)
            return rv;
        written += piece;
    }
    return CKR_OK;
}

// Selection, PIN and secure channel come in this order before the first byte is sent. The
// selection supplies the fileSize and updateCondition that the later steps use, and
// path->reference is the byte offset to write at.
CK_RV CCardGemplus::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select file");
        return rv;
    }
    if (HasPin(pin))
    {
        rv = VerifyPinWithStatus(pin);
        if (rv != CKR_OK)
        {
            TraceWrite("CardGemplus - Failed to verify pin");
            return rv;
        }
    }
    // A file written under secure messaging only: the channel is opened
    // for it, and without one nothing is sent.
    if ((updateCondition & 0x40) != 0 && !sm.smActive)
    {
        if (!StartFileSecureMessaging())
        {
            TraceWrite("CardGemplus - The file is written under secure messaging only");
            return CKR_DEVICE_ERROR;
        }
        // Remembered beyond this write: SignRsa looks at smForFile and prepares SHA-1 input
        // differently while it is set.
        smForFile = true;
    }
    rv = UpdateBinary(path->reference, data->data, data->length);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to write");
        ReportAccessFailure("write", updateCondition);
    }
    return rv;
}

// Has no effect here; WriteFile calls it after a failed write and returns the error of the write
// itself.
void CCardGemplus::ReportAccessFailure(const char*, uint8_t) {}

// sizes must have room for two entries, and both receive the modulus size unchanged.
CK_RV CCardGemplus::GetKeyFileSizes(uint64_t modulusBits, uint64_t* sizes, uint64_t)
{
    if (sizes == nullptr)
        return CKR_ARGUMENTS_BAD;
    sizes[0] = modulusBits;
    sizes[1] = modulusBits;
    return CKR_OK;
}

// ---- Key usage and key containers ----------------------------------------------------

bool CCardGemplus::CheckKeyUsage(const DerValue& usage, uint64_t asked)
{
    constexpr uint64_t kDecrypt = CDerPkcs15::kFlagEncrypt;
    constexpr uint64_t kSign = CDerPkcs15::kFlagSign;
    constexpr uint64_t kUnwrap = CDerPkcs15::kFlagWrap;
    constexpr uint64_t kDerive = CDerPkcs15::kFlagDerive;
    // A request without decrypt, unwrap or derive, such as one for signing alone, is accepted
    // without decoding the usage. The sign row below therefore counts only when signing is asked
    // for together with one of those three.
    if ((asked & (kDecrypt | kUnwrap | kDerive)) == 0)
        return true;
    uint64_t allowed = 0;
    CDerPkcs15::KeyUsageToFlags(usage, &allowed);
    bool fits = true;
    const struct
    {
        uint64_t flag;
        const char* refused;
    } checks[] = {
        {kSign, "CardGemplus - Sign operation not allowed"},
        {kDecrypt, "CardGemplus - Decrypt operation not allowed"},
        {kUnwrap, "CardGemplus - Unwrap operation not allowed"},
    };
    // The loop doesn't stop at the first refusal, so the trace names each operation that the key's
    // usage lacks.
    for (const auto& check : checks)
        if ((asked & check.flag) != 0 && (allowed & check.flag) == 0)
        {
            TraceWrite(check.refused);
            fits = false;
        }
    // Derivation is tested from applet version 4 on; below that a missing derive usage doesn't
    // refuse the key.
    if (versionMajor >= 4 && (asked & kDerive) != 0 && (allowed & kDerive) == 0)
    {
        TraceWrite("CardGemplus - Derive operation not allowed");
        fits = false;
    }
    return fits;
}

CK_RV CCardGemplus::ReadContainers(uint8_t* buffer, uint64_t capacity, uint64_t* length)
{
    static const uint8_t kContainersInfo[] = {0x50, 0x34};
    CardPath file;
    // The file identifier 50 34 is appended to the root path in the inline storage, so the root
    // path must leave two bytes free there. If it doesn't, the method returns before *length is
    // set.
    if (!file.SetPath(rootPath.data, rootPath.length) || rootPath.length + 2 > CARD_PATH_INLINE)
        return CKR_FUNCTION_FAILED;
    std::memcpy(file.inlinePath + rootPath.length, kContainersInfo, 2);
    file.length = rootPath.length + 2;
    CardSpan span{capacity, buffer};
    PinRecord none;
    // A tlvCount above 0 makes ReadFile cut the output to whole objects instead of returning the
    // padding of the file.
    const CK_RV rv = ReadFile(&file, &span, &none, 255);
    if (rv != CKR_OK)
        TraceWrite("CardGemplus - Failed to read EF(Key Containers Info)");
    *length = span.length;
    return rv;
}

// Reads the whole container file into a local buffer first and then hands one decoded key after
// the other to visit. Since nothing is read from the card during the walk, visit may select other
// files and send commands. It returns false to stop. The key passed to it lives for that call
// alone, so values needed later must be copied.
CK_RV CCardGemplus::WalkContainers(const std::function<bool(const Pkcs15PrivateKeyObject&)>& visit)
{
    uint8_t content[kContainersCapacity];
    uint64_t length = 0;
    const CK_RV rv = ReadContainers(content, sizeof content, &length);
    if (rv != CKR_OK)
        return rv;
    CCardTlvReader objects(content, length);
    while (objects.Remaining() != 0)
    {
        // The decoder wants the complete object with its tag and length, so the start is noted
        // before Next moves past it.
        const uint64_t before = objects.Offset();
        CardTlvElement element;
        if (!objects.Next(&element))
        {
            // An object longer than what was read: nothing past it is taken.
            TraceWrite("CardGemplus - Bad EF(Key Containers Info)");
            return CKR_DEVICE_ERROR;
        }
        Pkcs15PrivateKeyObject key;
        // An object that can't be decoded ends the walk with CKR_OK, just as a visitor that stops
        // it does. A caller that has to tell these apart keeps its own flag, as FindFreeContainer
        // does with found.
        if (CDerPkcs15::DecodePrivateKeyObject(&key, content + before, objects.Offset() - before) != kDerOk)
            break;
        if (!visit(key))
            break;
    }
    return CKR_OK;
}

// Derives the key type from path->size: 1 to 521 bits means EC, 0 or more than 521 means RSA. So
// 384 looks for an EC container and 2048 for an RSA one.
CK_RV CCardGemplus::FindFreeFileId(uint64_t objectFlags, CardPath* path)
{
    if (path == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint64_t keyType = path->size != 0 && path->size <= kEcMaximumBits ? CKK_EC : CKK_RSA;
    return FindFreeContainer(keyType, objectFlags, path);
}

// Looks for the first container of the right type, path and size whose usage fits and which holds
// no key yet. record is both question and answer: it brings the path and size, and returns the
// container's reference, or 0 when there is none.
CK_RV CCardGemplus::FindFreeContainer(uint64_t keyType, uint64_t kindFlags, CardPath* record)
{
    if (record == nullptr)
        return CKR_ARGUMENTS_BAD;
    if ((kindFlags & kFlagKey) == 0)
    {
        TraceWrite("CardGemplus - Only ask for private key path is supported");
        return CKR_FUNCTION_FAILED;
    }
    // The path the containers are compared with, and the size asked for.
    CardPath given = *record;
    const uint64_t size = record->size;
    // The record is emptied for the answer, so the comparison values must have been copied before
    // this point.
    record->length = 0;
    record->reference = 0;
    record->valueLength = 0;
    record->value = nullptr;
    record->valueHeld = 0;

    bool found = false;
    const CK_RV rv = WalkContainers(
        [&](const Pkcs15PrivateKeyObject& key)
        {
            const bool rsa = key.kind == kPkcs15KeyRsa;
            const uint8_t reference = static_cast<uint8_t>(key.key.keyReference.value);
            const DerValue& label = key.common.label;
            if (rsa)
                TraceWrite("CardGemplus - Found rsa 0x%.2X 0x%.4X '%.*s'", reference,
                           static_cast<unsigned>(key.rsa.modulusLength.value), static_cast<int>(label.length),
                           label.data != nullptr ? reinterpret_cast<const char*>(label.data) : "");
            else
                TraceWrite("CardGemplus - Found ecc 0x%.2X '%.*s'", reference, static_cast<int>(label.length),
                           label.data != nullptr ? reinterpret_cast<const char*>(label.data) : "");
            const bool kindFits =
                (rsa && keyType == CKK_RSA) || (key.kind == kPkcs15KeyEc && keyType == CKK_EC);
            // A key that is neither RSA nor EC takes the EC branch here, but kindFits is false for
            // it, so this path has no effect on the result.
            const DerValue& keyPath =
                rsa ? key.rsa.value.reference.path.efidOrPath : key.ec.value.reference.path.efidOrPath;
            const bool pathFits =
                keyPath.length == given.length &&
                (given.length == 0 || std::memcmp(keyPath.data, given.path, given.length) == 0);
            // The size is compared for RSA alone, where a container without a modulus length
            // doesn't fit. An EC container passes whatever its size.
            const bool sizeFits =
                !rsa || (key.rsa.modulusLength.present != 0 && key.rsa.modulusLength.value == size);
            if (!kindFits || !pathFits || key.key.keyReference.present == 0 || !sizeFits)
                return true;
            // Set before the usage check, so a container refused there leaves its reference behind
            // for the moment. A later match overwrites it, and the end of the method clears it
            // when nothing is found.
            record->reference = reference;
            if (!CheckKeyUsage(key.key.usage, kindFlags))
                return true;
            CardPath keyPathRecord;
            keyPathRecord.reference = reference;
            auto probe = std::make_unique<CardKeyRecord>();
            probe->keyType = rsa ? CARD_KEY_RSA : CARD_KEY_EC;
            // A container counts as free when its public key can't be read or the record comes
            // back without a valid key. Returning false then stops the walk with the reference
            // still in record.
            if (ReadPublicKey(&keyPathRecord, probe.get()) != CKR_OK || probe->valid == 0)
            {
                TraceWrite("CardGemplus - Key id %.2X available", reference);
                found = true;
                return false;
            }
            TraceWrite("CardGemplus - Key id %.2X in use", reference);
            record->reference = 0;
            return true;
        });
    if (rv != CKR_OK)
    {
        record->reference = 0;
        return rv;
    }
    if (found)
        return CKR_OK;
    record->reference = 0;
    return CKR_DEVICE_MEMORY;
}
