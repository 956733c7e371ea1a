// The test minidriver: the minidriver interface (platform/Minidriver.h)
// over the virtual cards of VirtualCard.h.  CardAcquireContext finds the
// card's folder by the card name the caller puts into the card data
// (HKLM ...\Calais\SmartCards\<card> "VirtualCardFolder"); the file,
// container and property calls work on that folder.  Buffers handed out
// are allocated with the caller's pfnCspAlloc.
#include "platform/CRegKey.h"
#include "platform/Minidriver.h"
#include "platform/minidriver/VirtualCard.h"

#include <cstring>
#include <memory>
#include <string>

namespace
{

vsc::VirtualCardStore* Store(CARD_DATA* card)
{
    return card ? static_cast<vsc::VirtualCardStore*>(card->pvVendorSpecific) : nullptr;
}

uint8_t* Hand(CARD_DATA* card, const vsc::Bytes& data)
{
    auto* out = static_cast<uint8_t*>(card->pfnCspAlloc(data.empty() ? 1 : data.size()));
    if (out && !data.empty())
        std::memcpy(out, data.data(), data.size());
    return out;
}

std::string Narrow(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

std::string Property(const char16_t* name)
{
    return Narrow(name);
}

MdStatus DeleteContext(CARD_DATA* card)
{
    delete Store(card);
    card->pvVendorSpecific = nullptr;
    return SCARD_MD_OK;
}

MdStatus ReadFile(CARD_DATA* card, char* directory, char* file, uint32_t, uint8_t** data, uint32_t* length)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !data || !length)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (directory && !store->DirectoryExists(directory))
        return SCARD_MD_E_DIR_NOT_FOUND;
    vsc::Bytes content;
    if (!store->ReadFile(directory, file, content))
        return SCARD_MD_E_FILE_NOT_FOUND;
    *data = Hand(card, content);
    *length = static_cast<uint32_t>(content.size());
    return *data ? SCARD_MD_OK : SCARD_MD_E_NO_MEMORY;
}

MdStatus WriteFile(CARD_DATA* card, char* directory, char* file, uint32_t, uint8_t* data, uint32_t length)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || (!data && length))
        return SCARD_MD_E_INVALID_PARAMETER;
    if (directory && !store->DirectoryExists(directory))
        return SCARD_MD_E_DIR_NOT_FOUND;
    if (!store->FileExists(directory, file))
        return SCARD_MD_E_FILE_NOT_FOUND;
    return store->WriteFile(directory, file, vsc::Bytes(data, data + length)) ? SCARD_MD_OK
                                                                              : SCARD_MD_E_WRITE_TOO_MANY;
}

MdStatus CreateFile(CARD_DATA* card, char* directory, char* file, uint32_t initialSize, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (directory && !store->DirectoryExists(directory))
        return SCARD_MD_E_DIR_NOT_FOUND;
    if (store->FileExists(directory, file))
        return SCARD_MD_E_WRITE_TOO_MANY;
    return store->WriteFile(directory, file, vsc::Bytes(initialSize, 0)) ? SCARD_MD_OK
                                                                         : SCARD_MD_E_INVALID_PARAMETER;
}

MdStatus DeleteFile(CARD_DATA* card, char* directory, char* file, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store)
        return SCARD_MD_E_INVALID_PARAMETER;
    return store->DeleteFile(directory, file) ? SCARD_MD_OK : SCARD_MD_E_FILE_NOT_FOUND;
}

MdStatus CreateDirectory(CARD_DATA* card, char* directory, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store)
        return SCARD_MD_E_INVALID_PARAMETER;
    return store->CreateDirectory(directory) ? SCARD_MD_OK : SCARD_MD_E_INVALID_PARAMETER;
}

MdStatus GetContainerInfo(CARD_DATA* card, uint8_t index, uint32_t, CONTAINER_INFO* info)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !info)
        return SCARD_MD_E_INVALID_PARAMETER;
    vsc::Bytes exchange, signature;
    const bool hasExchange = store->PublicKeyBlob(index, 1, exchange);
    const bool hasSignature = store->PublicKeyBlob(index, 2, signature);
    if (!hasExchange && !hasSignature)
        return SCARD_MD_E_NO_KEY_CONTAINER;
    info->dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    info->pbKeyExPublicKey = hasExchange ? Hand(card, exchange) : nullptr;
    info->cbKeyExPublicKey = hasExchange ? static_cast<uint32_t>(exchange.size()) : 0;
    info->pbSigPublicKey = hasSignature ? Hand(card, signature) : nullptr;
    info->cbSigPublicKey = hasSignature ? static_cast<uint32_t>(signature.size()) : 0;
    return SCARD_MD_OK;
}

template <typename T> MdStatus Answer(const T& value, uint8_t* data, uint32_t size, uint32_t* length)
{
    if (length)
        *length = sizeof value;
    if (!data || size < sizeof value)
        return SCARD_MD_E_INSUFFICIENT_BUFFER;
    std::memcpy(data, &value, sizeof value);
    return SCARD_MD_OK;
}

MdStatus GetProperty(CARD_DATA* card, const char16_t* property, uint8_t* data, uint32_t size,
                     uint32_t* length, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !property)
        return SCARD_MD_E_INVALID_PARAMETER;
    const std::string name = Property(property);
    if (name == "Card Identifier")
    {
        struct
        {
            uint8_t bytes[16];
        } identifier{};
        if (!store->Identifier(identifier.bytes))
            return SCARD_MD_E_FILE_NOT_FOUND;
        return Answer(identifier, data, size, length);
    }
    if (name == "Free Space")
    {
        vsc::Bytes map;
        store->ReadFile("mscp", "cmapfile", map);
        const uint32_t used = static_cast<uint32_t>(map.size() / 86);
        const uint32_t most = 12;
        const CARD_FREE_SPACE_INFO space{CARD_FREE_SPACE_INFO_CURRENT_VERSION, 32768,
                                         used < most ? most - used : 0, most};
        return Answer(space, data, size, length);
    }
    if (name == "Key Sizes")
    {
        const CARD_KEY_SIZES sizes{CARD_KEY_SIZES_CURRENT_VERSION, 1024, 2048, 2048, 1024};
        return Answer(sizes, data, size, length);
    }
    return SCARD_MD_E_INVALID_PARAMETER;
}

MdStatus SetProperty(CARD_DATA* card, const char16_t* property, uint8_t* data, uint32_t length, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !property || !data)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (Property(property) != "Card Identifier" || length != 16)
        return SCARD_MD_E_INVALID_PARAMETER;
    const std::string hex = vsc::HexText(data, length);
    return store->SetSetting("identifier", hex) ? SCARD_MD_OK : SCARD_MD_E_WRITE_TOO_MANY;
}

} // namespace

extern "C" __attribute__((visibility("default"))) MdStatus CardAcquireContext(CARD_DATA* card, uint32_t flags)
{
    if (!card || flags || card->dwVersion < CARD_DATA_VERSION_SEVEN || !card->pwszCardName ||
        !card->pfnCspAlloc || !card->pfnCspFree)
        return SCARD_MD_E_INVALID_PARAMETER;
    std::string folder;
    if (!SmartCardRegistryText(std::string(kSmartCardsKey) + "\\" + Narrow(card->pwszCardName),
                               "VirtualCardFolder", folder, 1024) ||
        folder.empty())
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    card->pvVendorSpecific = new vsc::VirtualCardStore(folder);
    card->pfnCardDeleteContext = DeleteContext;
    card->pfnCardReadFile = ReadFile;
    card->pfnCardWriteFile = WriteFile;
    card->pfnCardCreateFile = CreateFile;
    card->pfnCardDeleteFile = DeleteFile;
    card->pfnCardCreateDirectory = CreateDirectory;
    card->pfnCardGetContainerInfo = GetContainerInfo;
    card->pfnCardGetProperty = GetProperty;
    card->pfnCardSetProperty = SetProperty;
    return SCARD_MD_OK;
}
