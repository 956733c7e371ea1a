// Binary files of the IAS ECC family: READ BINARY and UPDATE BINARY in
// chunks, CREATE FILE of EFs and DFs from their FCP, DELETE FILE of a new
// file whose content could not be written.
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/iasecc/CCardECC.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

constexpr uint32_t kEccCreateTimeout = 1000;
constexpr uint64_t kEccHeaderRoom = 64;

} // namespace

// Answers for the bare two-byte path 50 33 without asking the card. The same id at the end of a
// longer path is not caught and goes through SelectFile.
bool CCardECC::IsFileAbsent(const CardPath* path)
{
    if (path == nullptr || path->path == nullptr || path->length != 2 || path->path[0] != 0x50 ||
        path->path[1] != 0x33)
        return false;
    TraceWrite("CardECC - EF(UnusedSpace) not available for this card model");
    return true;
}

// Reads from path->reference, not from the start of the file. output->length comes in as capacity
// and counts the bytes read on return. A tlvCount above 0 ends the read once that many TLV
// elements are in.
CK_RV CCardECC::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    if (path == nullptr || output == nullptr || (output->length != 0 && output->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    const uint64_t capacity = output->length;
    output->length = 0;
    if (IsFileAbsent(path))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to select file");
        return rv;
    }
    rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    uint64_t offset = path->reference;
    // A 1000-byte file read from 200 into 4096 bytes gives 800. An offset at or past the end gives
    // 0 instead of wrapping round, and the result is an empty read with CKR_OK.
    const uint64_t amount = std::min(capacity, fileSize > offset ? fileSize - offset : 0);
    while (output->length < amount)
    {
        uint64_t got = std::min(readChunk, amount - output->length);
        // The offset has 15 bits in READ BINARY: from 0x8000 on, bit 8 of P1 would be set and the
        // card would take P1 as a short file identifier.
        if (offset > 0x7FFF)
            return CKR_DEVICE_ERROR;
        uint16_t sw = 0;
        rv = Command(classByte, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                     nullptr, 0, output->data + output->length, &got, &sw);
        // 6282: the file ends before the bytes asked.
        if (rv != CKR_OK && sw != 0x6282)
            return rv;
        output->length += got;
        offset += got;
        if (tlvCount > 0)
        {
            // Measured again after each chunk. A total of 0 gives an empty result, not an error.
            // With 400 bytes read and a total of 300 the output is cut to 300; an equal or larger
            // total lets the loop go on.
            const uint64_t total = CardTlvTotalLength(output->data, output->length, tlvCount);
            if (total == 0)
            {
                output->length = 0;
                return CKR_OK;
            }
            if (total < output->length)
            {
                output->length = total;
                return CKR_OK;
            }
        }
        // A chunk without bytes would otherwise repeat the same command for ever.
        if (sw == 0x6282 || got == 0)
            break;
    }
    return CKR_OK;
}

// Writes into the file that is current, and fileSize has to be the size of that file. The second
// comparison catches a sum that wraps round. A failure midway leaves the earlier chunks written.
CK_RV CCardECC::UpdateBinary(uint64_t offset, const uint8_t* data, uint64_t length)
{
    if (offset + length > fileSize || offset + length < offset || (data == nullptr && length != 0))
    {
        TraceWrite("CardECC - Data too big (file size %u, buffer size %u)", static_cast<unsigned>(fileSize),
                   static_cast<unsigned>(offset + length));
        return CKR_DEVICE_MEMORY;
    }
    uint64_t written = 0;
    while (written < length)
    {
        const uint64_t piece = std::min(writeChunk, length - written);
        const uint64_t at = offset + written;
        const CK_RV rv = Command(classByte, 0xD6, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                                 data + written, piece, nullptr, nullptr, nullptr);
        if (rv != CKR_OK)
            return rv;
        written += piece;
    }
    return CKR_OK;
}

CK_RV CCardECC::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    if (path == nullptr || data == nullptr || (data->length != 0 && data->data == nullptr))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to select file");
        return rv;
    }
    bool channel = false;
    if (!ChannelFor(&channel))
        return CKR_DEVICE_ERROR;
    // With a channel opened the file is selected once more before the PIN and the write. A failure
    // here is only traced; the result comes from the steps that follow.
    if (channel && SelectFile(path, nullptr, nullptr) != CKR_OK)
        TraceWrite("CardECC - Failed to select file");
    rv = VerifyFor(pin);
    if (rv == CKR_OK)
    {
        rv = UpdateBinary(path->reference, data->data, data->length);
        if (rv != CKR_OK)
            TraceWrite("CardECC - Failed to write");
    }
    // Reached after a failed PIN or write too, so a channel that ChannelFor reported as opened is
    // closed on both outcomes.
    if (channel)
        CloseSecureChannel();
    return rv;
}

// Splits off the last two bytes as the new file's id and makes the rest current, since CREATE FILE
// works in the current directory. 3F 00 50 15 34 01 gives id 34 01 below 3F 00 50 15; a bare id is
// created in whatever directory is current.
CK_RV CCardECC::PrepareCreate(CardPath* path, uint8_t fileId[2])
{
    if (path == nullptr || path->path == nullptr || path->length < 2)
    {
        TraceWrite("CardECC - Bad file path");
        return CKR_DEVICE_ERROR;
    }
    fileId[0] = path->path[path->length - 2];
    fileId[1] = path->path[path->length - 1];
    if (path->length > 2)
    {
        CardPath parent = *path;
        parent.length -= 2;
        const CK_RV rv = SelectFile(&parent, nullptr, nullptr);
        if (rv != CKR_OK)
        {
            TraceWrite("CardECC - Failed to select current directory");
            return rv;
        }
    }
    return CKR_OK;
}

// The header is formatted before VerifyFor, so one that cannot be built fails without a PIN check.
// The result of CREATE FILE is passed on as it is, because both callers single out
// CARD_RV_OBJECT_EXISTS.
CK_RV CCardECC::SendCreateFile(bool df, const uint8_t fileId[2], uint64_t size, const CardSpan* name,
                               const CardAccessList* access, PinRecord* pin)
{
    uint8_t header[kEccHeaderRoom];
    uint64_t headerLength = 0;
    CK_RV rv =
        FormatFileHeader(df, fileId, size, name != nullptr ? name->data : nullptr,
                         name != nullptr ? name->length : 0, access, header, sizeof header, &headerLength);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to format header");
        return rv;
    }
    rv = VerifyFor(pin);
    if (rv != CKR_OK)
        return rv;
    return Command(classByte, 0xE0, 0x00, 0x00, header, headerLength, nullptr, nullptr, nullptr,
                   kEccCreateTimeout);
}

CK_RV CCardECC::CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord* pin,
                         CardPath* path)
{
    if (content != nullptr && content->length != 0 && content->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint64_t dataLength = content != nullptr ? content->length : 0;
    uint8_t fileId[2];
    CK_RV rv = PrepareCreate(path, fileId);
    if (rv != CKR_OK)
        return rv;
    if (size >= 0x10000)
    {
        TraceWrite("CardECC - Bad file size (only 64K allowed)");
        return CKR_FUNCTION_FAILED;
    }
    // A size of 0 means as large as the content. Size 100 with 40 bytes of content writes those 40
    // and then 60 zero bytes.
    if (size == 0)
        size = dataLength;
    if (size < dataLength)
    {
        TraceWrite("CardECC - File too small (%d bytes needed)", static_cast<int>(dataLength));
        return CKR_BUFFER_TOO_SMALL;
    }
    bool channel = false;
    // The channel is opened for the parent directory, as the file itself does not exist yet.
    CardPath parent = *path;
    parent.length -= 2;
    if (!ChannelFor(&channel, &parent))
        return CKR_DEVICE_ERROR;
    rv = SendCreateFile(false, fileId, size, nullptr, access, pin);
    if (rv != CKR_OK && rv != CARD_RV_OBJECT_EXISTS)
        TraceWrite("CardECC - Failed to create file header");
    // A file that already exists skips this block: its content stays and the caller gets
    // CARD_RV_OBJECT_EXISTS.
    if (rv == CKR_OK && size != 0)
    {
        uint8_t* padded = new (std::nothrow) uint8_t[size];
        if (padded == nullptr)
        {
            TraceWrite("CardECC - Out of memory");
            rv = CKR_HOST_MEMORY;
        }
        else
        {
            std::memset(padded, 0, size);
            if (dataLength != 0)
                std::memcpy(padded, content->data, dataLength);
            // No SelectFile follows CREATE FILE, which leaves the new file current, so fileSize is
            // set by hand. UpdateBinary would otherwise check against the size of another file.
            fileSize = size;
            rv = UpdateBinary(0, padded, size);
            SecureWipe(padded, size);
            delete[] padded;
        }
        if (rv != CKR_OK)
        {
            TraceWrite("CardECC - Failed to write file content");
            // DELETE FILE without data removes the current file, the one just created. If that
            // fails too, rv still carries the write error.
            if (Command(classByte, 0xE4, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr) != CKR_OK)
                TraceWrite("CardECC - Failed to delete file");
        }
    }
    if (channel)
        CloseSecureChannel();
    return rv;
}

// An existing DF counts as success, but its name and access rules stay as they are. The size
// argument is not used; the header is formatted with 0.
CK_RV CCardECC::CreateDF(uint64_t, const CardSpan* name, const CardAccessList* access, PinRecord* pin,
                         CardPath* path)
{
    uint8_t fileId[2];
    CK_RV rv = PrepareCreate(path, fileId);
    if (rv != CKR_OK)
        return rv;
    bool channel = false;
    CardPath parent = *path;
    parent.length -= 2;
    if (!ChannelFor(&channel, &parent))
        return CKR_DEVICE_ERROR;
    rv = SendCreateFile(true, fileId, 0, name, access, pin);
    if (rv == CARD_RV_OBJECT_EXISTS)
    {
        TraceWrite("CardECC - Failed to create DF ignored, since existing");
        rv = CKR_OK;
    }
    else if (rv != CKR_OK)
        TraceWrite("CardECC - Failed to create file header");
    if (channel)
        CloseSecureChannel();
    return rv;
}
