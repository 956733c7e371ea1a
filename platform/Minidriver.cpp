// Minidriver modules and the smart-card database of platform/Minidriver.h.
#include "platform/Minidriver.h"

#include "platform/CRegKey.h"
#include "platform/Environment.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

const char kSmartCardsKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
const char kSmartCardReadersKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers";
const char kDeviceEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum";
const char kCardModuleValue[] = "80000001";

void* MinidriverLoad(const char* path)
{
    // RTLD_NOW makes a module with unresolved functions fail here and not at a later call.
    // RTLD_LOCAL keeps its symbols out of the lookup of modules loaded afterwards.
    return path && path[0] ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

PFN_CARD_ACQUIRE_CONTEXT MinidriverAcquireFunction(void* module)
{
    return module ? reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(dlsym(module, "CardAcquireContext")) : nullptr;
}

void MinidriverFree(void* module)
{
    // Once the module is unloaded, function pointers taken from it must no longer be called.
    if (module)
        dlclose(module);
}

namespace
{

// Asks for type and size first, then for the data. Values over 64 bytes are refused, and the
// second call must deliver the size the first one announced.
bool ReadBinary(HKEY key, const char* name, std::vector<uint8_t>& data)
{
    uint32_t type = 0;
    uint32_t size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY ||
        size > 64)
        return false;
    data.resize(size);
    return RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS &&
           size == data.size();
}

} // namespace

// Walks the registered cards in enumeration order and stops at the first match. Cards that cannot
// be opened, or whose ATR is missing or of another length, are skipped. The name stays empty when
// the result is false.
bool SmartCardNameByAtr(const uint8_t* atr, size_t length, std::string& name)
{
    name.clear();
    CRegKey cards;
    if (!atr || RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSmartCardsKey, 0, KEY_READ, cards.Out()) != ERROR_SUCCESS)
        return false;
    char card[256];
    for (uint32_t index = 0;; ++index)
    {
        uint32_t size = sizeof card;
        const int32_t rc = RegEnumKeyExA(cards.Get(), index, card, &size, nullptr, nullptr, nullptr, nullptr);
        // The card's name does not fit the buffer; the loop moves on to the next index.
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc != ERROR_SUCCESS)
            return false;
        CRegKey entry;
        if (RegOpenKeyExA(cards.Get(), card, 0, KEY_READ, entry.Out()) != ERROR_SUCCESS)
            continue;
        std::vector<uint8_t> registered, mask;
        if (!ReadBinary(entry.Get(), "ATR", registered) || registered.size() != length)
            continue;
        // Without a usable mask of the same length, every bit has to match.
        if (!ReadBinary(entry.Get(), "ATRMask", mask) || mask.size() != length)
            mask.assign(length, 0xFF);
        bool match = true;
        // Both sides are masked, so registered bits under a zero mask bit do not matter: with mask
        // F0, 3B matches a registered 3F, as both give 30.
        for (size_t i = 0; i < length && match; ++i)
            match = (atr[i] & mask[i]) == (registered[i] & mask[i]);
        if (match)
        {
            name = card;
            return true;
        }
    }
}

bool SmartCardRegistryText(const std::string& key, const char* name, std::string& text, size_t size)
{
    text.clear();
    CRegKey open;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, open.Out()) != ERROR_SUCCESS)
        return false;
    // The extra byte leaves room for a terminator when the value fills all size bytes, since
    // registry text may be stored without one.
    std::vector<char> buffer(size + 1, 0);
    uint32_t type = 0;
    uint32_t length = static_cast<uint32_t>(size);
    if (RegQueryValueExA(open.Get(), name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer.data()),
                         &length) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buffer[std::min<size_t>(length, size)] = 0;
    text = buffer.data();
    if (type == REG_EXPAND_SZ)
    {
        // If the expansion returns 0, the text is kept with its variables unexpanded.
        char expanded[1024] = {};
        if (ExpandEnvironmentStrings(text.c_str(), expanded, sizeof expanded) != 0)
            text = expanded;
    }
    return true;
}

bool SmartCardReaderInstanceId(const char* reader, std::string& instanceId)
{
    // A registered but empty id counts as none. With a null reader, instanceId is left untouched.
    return reader &&
           SmartCardRegistryText(std::string(kSmartCardReadersKey) + "\\" + reader, "DeviceInstanceId",
                                 instanceId) &&
           !instanceId.empty();
}
