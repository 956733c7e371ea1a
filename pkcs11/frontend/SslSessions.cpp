// TLS client-authentication detection and the per-slot process lists of
// section "SSL Sessions" in the local configuration.
#include "pkcs11/frontend/SslSessions.h"

#include "foundation/config/CSettingsReader.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"

#include "foundation/config/CConfig.h"
#include "platform/Process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char* kSection = "SSL Sessions";
// A list stays below this many characters.
constexpr size_t kListLimit = 256;
// Room for reading a list that another writer let grow longer.
constexpr size_t kReadSize = 4096;
// The last enumeration position looked at when forgetting.
constexpr uint32_t kLastPosition = 100;
// An MD5 and a SHA-1 hash side by side.
constexpr size_t kHashPairLength = 36;

bool IsRunning(const std::vector<pid_t>& running, uint32_t processId)
{
    return std::binary_search(running.begin(), running.end(), static_cast<pid_t>(processId));
}

// One list entry as a process id; false for anything but decimal digits.
bool ParseEntry(const std::string& entry, uint32_t* processId)
{
    if (entry.empty() || entry.size() > 10 ||
        !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long value = std::strtoul(entry.c_str(), nullptr, 10);
    if (value == 0 || value > 0x7FFFFFFFUL)
        return false;
    *processId = static_cast<uint32_t>(value);
    return true;
}

std::string Entry(uint32_t processId)
{
    return std::to_string(processId) + ";";
}

// Removes the first whole entry of the process from the list: the text
// "%d;" at the start or right behind a ";", so that the id of another
// process that merely ends in the same digits stays.
bool RemoveEntry(std::string& list, const std::string& entry)
{
    for (size_t at = list.find(entry); at != std::string::npos; at = list.find(entry, at + 1))
    {
        if (at == 0 || list[at - 1] == ';')
        {
            list.erase(at, entry.size());
            return true;
        }
    }
    return false;
}

std::string ReadList(CConfig& config, const char* key)
{
    std::vector<char> value(kReadSize);
    if (config.GetString(kSection, key, value.data(), value.size(), false) != CKR_OK)
        return std::string();
    return std::string(value.data());
}

} // namespace

bool Pkcs11IsSslSignature(const uint8_t* data, size_t length, size_t signatureLength,
                          bool markedByCertificate)
{
    if (markedByCertificate || length == kHashPairLength)
        return true;
    // A raw type-1 block 00 01 FF .. FF 00 followed by the hash pair; below
    // 39 bytes no such block fits (and position length - 38 would lie before
    // the data).
    if (!data || length <= kHashPairLength + 2 || length != signatureLength)
        return false;
    return data[0] == 0x00 && data[1] == 0x01 && data[2] == 0xFF && data[length - 38] == 0xFF &&
           data[length - 37] == 0x00;
}

void Pkcs11RecordSslSession(CK_SLOT_ID slotId, uint32_t processId)
{
    if (slotId == 0)
        return;
    std::vector<pid_t> running;
    if (!ProcessListIds(running) || !IsRunning(running, processId))
        return;
    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
        return;
    char key[32];
    std::snprintf(key, sizeof key, "slot%d", static_cast<int>(slotId));
    const std::string stored = ReadList(config, key);

    // The ids of programs that ended meanwhile go; the others stay in order.
    std::string list;
    bool listed = false;
    size_t start = 0;
    while (start < stored.size())
    {
        size_t end = stored.find(';', start);
        if (end == std::string::npos)
            end = stored.size();
        uint32_t id = 0;
        if (ParseEntry(stored.substr(start, end - start), &id) && IsRunning(running, id))
        {
            const std::string entry = Entry(id);
            if (list.size() + entry.size() < kListLimit)
            {
                list += entry;
                listed = listed || id == processId;
            }
        }
        start = end + 1;
    }
    const std::string own = Entry(processId);
    if (!listed && list.size() + own.size() < kListLimit)
        list += own;
    config.SetString(kSection, key, list.c_str(), false);
    config.Close(true);
}

void Pkcs11ForgetSslSessions()
{
    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
        return;
    const std::string own = Entry(static_cast<uint32_t>(ProcessCurrentId()));
    char key[CONFIG_NAME_MAX + 1];
    for (uint32_t index = 0; index <= kLastPosition;)
    {
        if (config.EnumEntries(true, kSection, key, sizeof key, &index) != CKR_OK)
            break;
        std::string list = ReadList(config, key);
        if (RemoveEntry(list, own))
            config.SetString(kSection, key, list.c_str(), false);
    }
    config.Close(true);
}

namespace
{
std::atomic<bool> g_logonApplication{false};
} // namespace

void Pkcs11ReadLogonApplications(CConfig& config)
{
    g_logonApplication.store(CSettingsReader(&config).Switch(pkcs11_settings::kNetLogonApplications));
}

bool Pkcs11IsLogonApplication()
{
    return g_logonApplication.load();
}
