/*
 * Collects what identifies a computer, namely an adapter's hardware address and the system's name,
 * and keeps a random device id per product. The id lives in the local configuration as protected
 * data in Base64. HelperGetDeviceId reads it or makes and stores a new one, then unprotects the
 * text in both cases, so a fresh id takes the same way out as a stored one. Protect and Unprotect
 * rewrite their text in place and need a buffer of kTextSize bytes.
 */
#include "foundation/helper/MachineId.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "platform/DataProtection.h"
#include "platform/SystemRandom.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/utsname.h>

namespace
{

constexpr size_t kTextSize = HELPER_PROTECT_TEXT_SIZE;
constexpr size_t kDeviceIdLength = 32;
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kAlphabetSize = sizeof kAlphabet - 1;

// The first IPv4 address of the interface, when it has one.
bool FirstIpv4(const ifaddrs* list, const char* name, in_addr* address)
{
    // The system lists an interface once per address, so the name is what links the hardware entry
    // to its IPv4 entry. Entries may have no address at all, hence the null test.
    for (const ifaddrs* at = list; at; at = at->ifa_next)
    {
        if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET && std::strcmp(at->ifa_name, name) == 0)
        {
            *address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
            return true;
        }
    }
    return false;
}

// 32 characters of the alphabet, each equally likely (bytes that would bias
// the choice are drawn again).
bool NewDeviceId(char* out)
{
    // The alphabet has 62 characters and 256 % 62 is 8, so the limit is 248, four full rounds.
    // Taking bytes 248 to 255 as well would make the first eight characters more likely than the
    // others.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    size_t made = 0;
    uint8_t pool[64];
    // Rejected bytes can use up a pool, so it is refilled until 32 characters are made; out needs
    // 33 bytes.
    while (made < kDeviceIdLength)
    {
        if (!SystemRandomFill(pool, sizeof pool))
            return false;
        for (size_t i = 0; i < sizeof pool && made < kDeviceIdLength; ++i)
            if (pool[i] < kLimit)
                out[made++] = kAlphabet[pool[i] % kAlphabetSize];
    }
    out[made] = 0;
    SecureWipe(pool, sizeof pool);
    return true;
}

bool Protect(char* text)
{
    uint8_t sealed[kTextSize - 1];
    uint64_t length = sizeof sealed;
    const size_t plain = strnlen(text, kTextSize - 1);
    const bool sealedOk = DataProtect(text, plain, sealed, &length);
    // Wiped before the result is looked at, so the clear text is gone from the buffer on failure
    // too.
    SecureWipe(text, kTextSize);
    if (!sealedOk)
    {
        TraceWrite("Helper - Failed to protect data: %s", DataProtectionErrorText());
        return false;
    }
    std::memcpy(text, sealed, length);
    // The sealed bytes are binary and may hold zeros, so their count is passed along instead of
    // being measured as a string.
    size_t count = length;
    if (!HelperBase64InPlace(true, text, kTextSize, &count))
    {
        text[0] = 0;
        return false;
    }
    return text[0] != 0;
}

bool Unprotect(char* text)
{
    size_t count = 0;
    if (!HelperBase64InPlace(false, text, kTextSize, &count))
    {
        text[0] = 0;
        return false;
    }
    uint8_t plain[kTextSize];
    // One byte is held back for the terminator written at text[length].
    uint64_t length = sizeof plain - 1;
    const bool ok = DataUnprotect(text, count, plain, &length);
    std::memset(text, 0, kTextSize);
    if (!ok)
    {
        TraceWrite("Helper - Failed to unprotect data: %s", DataProtectionErrorText());
        return false;
    }
    std::memcpy(text, plain, length);
    text[length] = 0;
    SecureWipe(plain, sizeof plain);
    return text[0] != 0;
}

} // namespace

bool HelperGetAdapterAddress(char* buffer, size_t size)
{
    // Six address bytes need 12 digits, 5 dashes and a terminator, 18 bytes in all.
    if (!buffer || size <= 17)
        return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    std::string found;
    for (const ifaddrs* at = list; at; at = at->ifa_next)
    {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(at->ifa_addr);
        in_addr ip{};
        if (!FirstIpv4(list, at->ifa_name, &ip) || ip.s_addr == 0)
            continue;
        const size_t bytes = link->sll_halen;
        bool allZero = true;
        // The reported length can exceed the address field, so the loop is bounded by both; such
        // an entry is skipped below.
        for (size_t i = 0; i < bytes && i < sizeof link->sll_addr; ++i)
            allZero = allZero && link->sll_addr[i] == 0;
        // Each byte takes two digits and a dash, and the terminator fills the place of the dash
        // that the first byte lacks: 6 bytes need 3 * 6 = 18.
        if (bytes == 0 || bytes > sizeof link->sll_addr || allZero || 3 * bytes > size)
            continue;
        std::string text;
        for (size_t i = 0; i < bytes; ++i)
        {
            char part[4];
            std::snprintf(part, sizeof part, i ? "-%.2X" : "%.2X", link->sll_addr[i]);
            text += part;
        }
        // The loop goes on after a match, so the last qualifying adapter in the list is the one
        // returned.
        found = text;
    }
    freeifaddrs(list);
    if (found.empty())
        return false;
    std::memcpy(buffer, found.c_str(), found.size() + 1);
    return true;
}

bool HelperGetSystemId(char* system, size_t systemSize, char* id, size_t idSize)
{
    if (id && idSize)
        id[0] = 0;
    utsname names;
    if (!system || !systemSize || uname(&names) != 0)
        return false;
    const int n = std::snprintf(system, systemSize, "%s %s %s", names.sysname, names.release, names.machine);
    // A truncated text counts as a failure and is not handed out.
    if (n < 0 || static_cast<size_t>(n) >= systemSize)
    {
        system[0] = 0;
        return false;
    }
    TraceWrite("Helper - System: %s", system);
    // The id is optional: without a usable adapter it stays empty and the call still succeeds.
    if (id && idSize > 18 && HelperGetAdapterAddress(id, idSize))
        TraceWrite("Helper - Id:     %s", id);
    return true;
}

bool HelperBase64InPlace(bool encode, char* text, size_t size, size_t* length)
{
    if (!text || !size)
        return false;
    if (encode)
    {
        // With a length the input may be binary; without one it is taken as a terminated string.
        const size_t count = length ? *length : std::strlen(text);
        if (Base64EncodedLength(count) >= size)
            return false;
        // Source and target are the same buffer, so the input is copied first; the copy may hold
        // clear text and is wiped afterwards.
        std::string copy(text, count);
        const int64_t written = Base64Encode(text, size, copy.data(), count);
        SecureWipe(copy.data(), copy.size());
        if (written < 0)
            return false;
        if (length)
            *length = static_cast<size_t>(written);
        return true;
    }
    const size_t characters = strnlen(text, size);
    // Decoded data is never longer than its Base64 text, so the input's length is room enough.
    std::string decoded(characters, '\0');
    const int64_t count = Base64Decode(decoded.data(), decoded.size(), text, characters);
    // Strictly less than size, to leave room for the terminator. When it does not fit, text is
    // unchanged, and Unprotect empties it itself.
    const bool fits = count >= 0 && static_cast<size_t>(count) < size;
    if (fits)
    {
        std::memcpy(text, decoded.data(), static_cast<size_t>(count));
        text[count] = 0;
        if (length)
            *length = static_cast<size_t>(count);
    }
    SecureWipe(decoded.data(), decoded.size());
    return fits;
}

bool HelperProtectText(bool protect, char* text)
{
    if (!text)
        return false;
    if (protect)
        return Protect(text);
    if (!text[0])
        return false;
    return Unprotect(text);
}

char* HelperGetDeviceId()
{
    char productId[256] = "";
    // The product id is the key of the stored entry, so each product has its own device id; those
    // without one share "Default".
    if (!HelperSoftTokenSection(nullptr, 0, productId, sizeof productId) || !productId[0])
        std::strcpy(productId, "Default");

    char text[kTextSize] = "";
    {
        CConfig config;
        if (config.OpenLocal(1, false) != CKR_OK)
            return nullptr;
        if (config.GetString(helper_settings::kDeviceIdSection, productId, text, sizeof text, false) !=
            CKR_OK)
            text[0] = 0;
        if (!text[0])
        {
            // Only the protected form is ever stored; when protection fails
            // nothing is stored and the next call tries again.
            if (!NewDeviceId(text) || !HelperProtectText(true, text))
                return nullptr;
            // The text is in protected form by now. An id that could not be saved is not returned,
            // since the next call would produce a different one.
            if (config.SetProtectedString(helper_settings::kDeviceIdSection, productId, text, false) !=
                    CKR_OK ||
                config.Close(true) != CKR_OK)
                return nullptr;
        }
    }
    char* id = nullptr;
    // A stored text that cannot be unprotected yields null and is not replaced by a new id. The
    // result comes from strdup and is the caller's to free.
    if (HelperProtectText(false, text))
        id = strdup(text);
    SecureWipe(text, sizeof text);
    return id;
}
