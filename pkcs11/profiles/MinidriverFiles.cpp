// The minidriver card files as bytes (see MinidriverFiles.h).
#include "pkcs11/profiles/MinidriverFiles.h"

#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCardTlvReader.h"

#include <cstdlib>
#include <cstring>

namespace
{

const char kPrimeMdText[] = "Vexlo-0-";
const char kPrimeMdBase64[] = "Vexlo-1-";
constexpr size_t kPrimeMdPrefix = sizeof kPrimeMdText - 1;

uint16_t Little16(const uint8_t* b)
{
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void PutLittle16(uint8_t* b, uint16_t value)
{
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t Big32(const uint8_t* b)
{
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void PutBig32(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

void PutItem(std::vector<uint8_t>* out, uint8_t tag, const uint8_t* value, size_t length)
{
    out->push_back(tag);
    out->push_back(static_cast<uint8_t>(length));
    out->insert(out->end(), value, value + length);
}

void PutNumberItem(std::vector<uint8_t>* out, uint8_t tag, uint32_t value)
{
    if (value == 0)
        return;
    out->push_back(tag);
    out->push_back(4);
    PutBig32(out, value);
}

void PutTextItem(std::vector<uint8_t>* out, uint8_t tag, const std::string& text, size_t maximum)
{
    if (!text.empty() && text.size() <= maximum)
        PutItem(out, tag, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool Printable(const uint8_t* id, uint64_t length)
{
    for (uint64_t i = 0; i < length; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E)
            return false;
    return true;
}

} // namespace

// ---- cardcf -------------------------------------------------------------------

bool CardCacheFile::Parse(const uint8_t* bytes, uint64_t length)
{
    if (length != kCardCacheFileSize)
        return false;
    CCardTlvReader reader(bytes, length);
    const uint8_t* b = nullptr;
    if (!reader.Take(kCardCacheFileSize, &b))
        return false;
    version = b[0];
    pinFreshness = b[1];
    containersFreshness = Little16(b + 2);
    filesFreshness = Little16(b + 4);
    return true;
}

void CardCacheFile::Encode(uint8_t out[kCardCacheFileSize]) const
{
    out[0] = version;
    out[1] = pinFreshness;
    PutLittle16(out + 2, containersFreshness);
    PutLittle16(out + 4, filesFreshness);
}

void CardCacheFile::Raise(bool pins, bool containers, bool files)
{
    if (pins)
        pinFreshness = static_cast<uint8_t>(pinFreshness + 1);
    if (containers)
        containersFreshness = static_cast<uint16_t>(containersFreshness + 1);
    if (files)
        filesFreshness = static_cast<uint16_t>(filesFreshness + 1);
}

// ---- mscp\cmapfile --------------------------------------------------------------

std::string ContainerMapRecord::NameText() const
{
    std::string text;
    for (uint16_t unit : name)
    {
        if (unit == 0)
            break;
        text.push_back(static_cast<char>(unit & 0xFF));
    }
    return text;
}

bool ContainerMapRecord::SetName(const std::string& text)
{
    if (text.size() > kContainerNameChars)
        return false;
    std::memset(name, 0, sizeof name);
    for (size_t i = 0; i < text.size(); ++i)
        name[i] = static_cast<uint8_t>(text[i]);
    return true;
}

void ContainerMapRecord::Encode(uint8_t out[kContainerRecordSize]) const
{
    for (size_t i = 0; i < kContainerNameChars; ++i)
        PutLittle16(out + 2 * i, name[i]);
    out[80] = flags;
    out[81] = reserved;
    PutLittle16(out + 82, signatureBits);
    PutLittle16(out + 84, exchangeBits);
}

std::vector<ContainerMapRecord> ParseContainerMap(const uint8_t* bytes, uint64_t length)
{
    std::vector<ContainerMapRecord> records;
    CCardTlvReader reader(bytes, length);
    const uint8_t* b = nullptr;
    while (reader.Remaining() >= kContainerRecordSize && reader.Take(kContainerRecordSize, &b))
    {
        ContainerMapRecord record;
        for (size_t i = 0; i < kContainerNameChars; ++i)
            record.name[i] = Little16(b + 2 * i);
        record.flags = b[80];
        record.reserved = b[81];
        record.signatureBits = Little16(b + 82);
        record.exchangeBits = Little16(b + 84);
        records.push_back(record);
    }
    return records;
}

std::vector<uint8_t> EncodeContainerMap(const std::vector<ContainerMapRecord>& records)
{
    std::vector<uint8_t> out(records.size() * kContainerRecordSize);
    for (size_t i = 0; i < records.size(); ++i)
        records[i].Encode(out.data() + i * kContainerRecordSize);
    return out;
}

bool ContainerSetKey(std::vector<ContainerMapRecord>& records, size_t i, const std::string& name,
                     bool signature, uint16_t bits)
{
    if (i >= records.size())
        return false;
    ContainerMapRecord record;
    if (!record.SetName(name))
        return false;
    (signature ? record.signatureBits : record.exchangeBits) = bits;
    records[i] = record;
    return true;
}

bool ContainerSetCertificate(std::vector<ContainerMapRecord>& records, size_t i)
{
    if (i >= records.size())
        return false;
    for (ContainerMapRecord& record : records)
        record.flags = static_cast<uint8_t>(record.flags & ~kContainerDefault);
    records[i].flags = kContainerValid | kContainerDefault;
    return true;
}

bool ContainerRemoveCertificate(std::vector<ContainerMapRecord>& records, size_t i)
{
    if (i >= records.size())
        return false;
    records[i].flags = static_cast<uint8_t>(records[i].flags & ~(kContainerValid | kContainerDefault));
    return true;
}

bool ContainerRemoveKey(std::vector<ContainerMapRecord>& records, size_t i)
{
    if (i >= records.size())
        return false;
    records[i] = ContainerMapRecord();
    return true;
}

// ---- Certificate files ----------------------------------------------------------

bool IsCompressedCertificate(const uint8_t* bytes, uint64_t length)
{
    if (bytes == nullptr || length < 2)
        return false;
    if (bytes[0] == 0x01)
        return true;
    if (bytes[0] == 0x78 && (bytes[1] == 0x5E || bytes[1] == 0x9C || bytes[1] == 0xDA))
        return true;
    return bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// ---- Container names and CKA_ID ---------------------------------------------------

CK_RV PrimeMdNameFromId(const uint8_t* id, uint64_t length, std::string* name)
{
    const bool printable = Printable(id, length);
    std::string text;
    if (printable)
        text.assign(reinterpret_cast<const char*>(id), static_cast<size_t>(length));
    else
    {
        char* encoded = Base64EncodeToString(id, static_cast<size_t>(length));
        if (encoded == nullptr)
            return CKR_HOST_MEMORY;
        text = encoded;
        std::free(encoded);
    }
    if (kPrimeMdPrefix + text.size() <= kContainerNameChars)
    {
        *name = (printable ? kPrimeMdText : kPrimeMdBase64) + text;
        return CKR_OK;
    }
    if (printable && text.size() <= kContainerNameChars)
    {
        *name = text;
        return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
}

bool PrimeMdIdFromName(const std::string& name, std::vector<uint8_t>* id)
{
    if (name.compare(0, kPrimeMdPrefix, kPrimeMdText) == 0)
    {
        id->assign(name.begin() + kPrimeMdPrefix, name.end());
        return true;
    }
    if (name.compare(0, kPrimeMdPrefix, kPrimeMdBase64) == 0)
    {
        const std::string text = name.substr(kPrimeMdPrefix);
        std::vector<uint8_t> bytes(text.size() + 3);
        const int64_t n = Base64Decode(bytes.data(), bytes.size(), text.data(), text.size());
        if (n < 0)
            return false;
        bytes.resize(static_cast<size_t>(n));
        *id = bytes;
        return true;
    }
    id->assign(name.begin(), name.end());
    return true;
}

CK_RV TaglioNameFromId(const uint8_t* id, uint64_t length, std::string* name)
{
    bool ascii = true;
    for (uint64_t i = 0; i < length; ++i)
        ascii = ascii && id[i] < 0x80;
    std::string text;
    if (ascii)
        text.assign(reinterpret_cast<const char*>(id), static_cast<size_t>(length));
    else
    {
        std::vector<char> hex(2 * length + 1);
        HexEncode(id, static_cast<size_t>(length), hex.data(), hex.size());
        text = "0x" + std::string(hex.data(), 2 * length);
    }
    if (text.size() > kContainerNameChars)
    {
        TraceWrite("ProfileTaglio - Guid buffer too small");
        return CKR_FUNCTION_FAILED;
    }
    *name = text;
    return CKR_OK;
}

CK_RV TaglioIdFromName(const std::string& name, uint64_t room, std::vector<uint8_t>* id)
{
    std::vector<uint8_t> bytes;
    if (name.size() > 2 && name.compare(0, 2, "0x") == 0)
    {
        bytes.resize(name.size() / 2);
        const int64_t n = HexDecode(name.data(), name.size(), bytes.data(), bytes.size());
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    else
        bytes.assign(name.begin(), name.end());
    if (bytes.size() > room)
    {
        TraceWrite("ProfileTaglio - Id buffer too small");
        return CKR_BUFFER_TOO_SMALL;
    }
    *id = bytes;
    return CKR_OK;
}

// ---- Custom data info --------------------------------------------------------------

CK_RV EncodeCustomDataEntry(const CustomDataEntry& entry, uint64_t room, std::vector<uint8_t>* out)
{
    const uint64_t needed =
        entry.fileName.size() + entry.label.size() + entry.application.size() + entry.objectId.size() + 26;
    if (needed > room)
        return CKR_BUFFER_TOO_SMALL;
    std::vector<uint8_t> items;
    PutNumberItem(&items, 0x80, entry.objectNumber);
    PutTextItem(&items, 0x81, entry.fileName, 255);
    PutTextItem(&items, 0x82, entry.label, 254);
    PutTextItem(&items, 0x83, entry.application, 254);
    if (!entry.objectId.empty() && entry.objectId.size() <= 254)
        PutItem(&items, 0x84, entry.objectId.data(), entry.objectId.size());
    PutNumberItem(&items, 0x85, entry.flags);
    PutNumberItem(&items, 0x86, entry.size);
    const size_t total = items.size() + 2;
    out->push_back(static_cast<uint8_t>(total >> 8));
    out->push_back(static_cast<uint8_t>(total));
    out->insert(out->end(), items.begin(), items.end());
    return CKR_OK;
}

CK_RV EncodeCustomDataInfo(const CustomDataInfo& info, std::vector<uint8_t>* out)
{
    std::vector<uint8_t> bytes;
    bytes.push_back(0);
    PutBig32(&bytes, info.pinTime);
    PutBig32(&bytes, info.second);
    for (size_t i = 0; i < info.entries.size() && i < kCustomDataEntriesMax; ++i)
    {
        const CK_RV rv = EncodeCustomDataEntry(info.entries[i], kCustomDataInfoRoom - bytes.size(), &bytes);
        if (rv != CKR_OK)
            return rv;
    }
    *out = bytes;
    return CKR_OK;
}

bool ParseCustomDataInfo(const uint8_t* bytes, uint64_t length, CustomDataInfo* info)
{
    *info = CustomDataInfo();
    CCardTlvReader reader(bytes, length);
    const uint8_t* head = nullptr;
    if (length < 9 || !reader.Take(9, &head))
        return false;
    info->version = head[0];
    if (info->version != 0)
        return true;
    info->pinTime = Big32(head + 1);
    info->second = Big32(head + 5);
    while (info->entries.size() < kCustomDataEntriesMax && reader.Remaining() >= 2)
    {
        const uint8_t* size = nullptr;
        reader.Take(2, &size);
        const uint64_t total = static_cast<uint64_t>(size[0]) << 8 | size[1];
        const uint8_t* body = nullptr;
        if (total < 2 || !reader.Take(total - 2, &body))
            break;
        CCardTlvReader items(body, total - 2);
        CustomDataEntry entry;
        const uint8_t* item = nullptr;
        while (items.Remaining() >= 2 && items.Take(2, &item))
        {
            const uint8_t tag = item[0];
            const uint8_t n = item[1];
            const uint8_t* value = nullptr;
            if (!items.Take(n, &value))
                break;
            const std::string text(reinterpret_cast<const char*>(value), n);
            switch (tag)
            {
            case 0x80:
                if (n == 4)
                    entry.objectNumber = Big32(value);
                break;
            case 0x81:
                entry.fileName = text;
                break;
            case 0x82:
                entry.label = text;
                break;
            case 0x83:
                entry.application = text;
                break;
            case 0x84:
                entry.objectId.assign(value, value + n);
                break;
            case 0x85:
                if (n == 4)
                    entry.flags = Big32(value);
                break;
            case 0x86:
                if (n == 4)
                    entry.size = Big32(value);
                break;
            default:
                break;
            }
        }
        info->entries.push_back(entry);
    }
    return true;
}
