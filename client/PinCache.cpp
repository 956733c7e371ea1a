/*
 * Clears cached card PINs, logs users out of their tokens and checks whether the token behind a
 * logon is still there. The current user's principal name is reduced to a lower-case key, under
 * which the cache holds a card number and a certificate; the number in turn is the key of the PIN
 * item. Buffers received from the cache are released with delete[], credential keys with free.
 */
#include "client/PinCache.h"

#include "client/CWrapperPkcs11.h"
#include "client/CertificateLists.h"
#include "client/CertificateLookup.h"
#include "der/crypto/CachedCardClient.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/UserNames.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Includes the terminator, so a field has at most 63 characters.
constexpr size_t kFieldRoom = 64;
constexpr size_t kUserRoom = 257;
constexpr size_t kCardNumberRoom = 64;
constexpr size_t kLogoutCertificates = 100;
// Digital signature or key encipherment.
constexpr uint8_t kLogoutKeyUsage = 0xA0;

// Sends the empty value as the card's PIN item.
void ClearPin(const char* number)
{
    HelperCachedCardSend(number, std::strlen(number), CACHED_CARD_PIN, "", 0);
}

// Logs out the user sessions of the slots that hold a token certificate of
// the user.
void LogoutUserSlots(const char* user)
{
    CCertificate* list[kLogoutCertificates] = {};
    CertificateListCollect(list, kLogoutCertificates, kLogoutKeyUsage, nullptr, nullptr, false, false, false);
    CK_SLOT_ID previous = 0;
    bool havePrevious = false;
    for (CCertificate* certificate : list)
    {
        if (!certificate)
            continue;
        char name[kUserRoom] = {};
        const CK_SLOT_ID slot = certificate->slotId;
        // The name must match exactly, including case. Only a repeat of the last matched slot is
        // skipped: certificates in slots 1, 1, 2 open two sessions.
        if (CertificateGetEmail(certificate, name, sizeof name, false) && std::strcmp(name, user) == 0 &&
            !(havePrevious && slot == previous))
        {
            previous = slot;
            havePrevious = true;
            CK_SESSION_HANDLE session = 0;
            // In PKCS#11 the login state is shared by all of an application's sessions with a
            // token, so a fresh session can see and end it.
            if (WrapperPkcs11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                              &session) == CKR_OK)
            {
                CK_SESSION_INFO info{};
                if (WrapperPkcs11().C_GetSessionInfo(session, &info) == CKR_OK &&
                    info.state == CKS_RW_USER_FUNCTIONS)
                    WrapperPkcs11().C_Logout(session);
                WrapperPkcs11().C_CloseSession(session);
            }
        }
        CertificateFree(certificate);
    }
}

} // namespace

void HelperClearPinCache()
{
    uint8_t* list = nullptr;
    size_t size = 0;
    if (!HelperCachedCardRequest(nullptr, 0, CACHED_CARD_PIN, &list, &size))
        return;
    if (list && size)
    {
        // The list may come without a terminator, so its size bounds the search for one.
        const std::string numbers(reinterpret_cast<const char*>(list),
                                  strnlen(reinterpret_cast<char*>(list), size));
        if (!numbers.empty())
            HelperClearTokenPins(numbers.c_str());
    }
    delete[] list;
}

void HelperClearTokenPins(const char* numbers)
{
    TraceWrite("Helper - Clear pins for tokens ...");
    const char* at = numbers ? numbers : "";
    while (*at)
    {
        const char* end = std::strchr(at, ';');
        const size_t length = end ? static_cast<size_t>(end - at) : std::strlen(at);
        // An overlong field is cut to 63 characters, but the position moves on by its full length,
        // so the rest is not taken for another number.
        const std::string field(at, std::min(length, kFieldRoom - 1));
        at += length + (end ? 1 : 0);
        // "12;-;345" clears the PINs of 12 and 345 only.
        if (field.empty() || field == "-")
            continue;
        char pin[kFieldRoom] = {};
        if (HelperCachedCardGetText(field.c_str(), CACHED_CARD_PIN, pin, sizeof pin))
        {
            TraceWrite("Helper - Clear pin for '%s'", field.c_str());
            ClearPin(field.c_str());
        }
        // Wiped on each pass, whether or not a PIN was read.
        SecureWipe(pin, sizeof pin);
    }
    TraceWrite("Helper - Clear pins for tokens ... done");
}

void HelperLogoutCurrentUser()
{
    TraceWrite("Helper - Logout current user ...");
    char user[kUserRoom] = {};
    HelperGetUserPrincipalName(user, sizeof user);
    TraceWrite("Helper - User '%s'", user);
    // Only the token logout needs the PKCS#11 library; the cached PIN below is cleared without it
    // too.
    if (WrapperPkcs11().IsBound())
        LogoutUserSlots(user);
    char number[kCardNumberRoom] = {};
    // Without certificate pointers the call succeeds even if no number is cached, hence the extra
    // test for an empty one.
    if (HelperGetCachedCredential(user, number, sizeof number, nullptr, nullptr) && *number)
        ClearPin(number);
    TraceWrite("Helper - Logout current user ... done");
}

// "USER1@EXAMPLE" gives "user1". Only A to Z are lowered, whatever the locale; the caller frees
// the result.
char* HelperCredentialKey(const char* user)
{
    if (!user || !*user)
        return nullptr;
    const char* at = std::strchr(user, '@');
    const size_t length = at ? static_cast<size_t>(at - user) : std::strlen(user);
    char* key = static_cast<char*>(std::malloc(length + 1));
    if (!key)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        key[i] = user[i] >= 'A' && user[i] <= 'Z' ? static_cast<char>(user[i] - 'A' + 'a') : user[i];
    key[length] = 0;
    return key;
}

bool HelperGetCachedCredential(const char* user, char* number, size_t size, uint8_t** certificate,
                               size_t* length)
{
    if (number && size)
        *number = 0;
    char* key = HelperCredentialKey(user);
    if (!key)
        return false;
    const size_t keyLength = std::strlen(key);
    uint8_t* data = nullptr;
    size_t dataSize = 0;
    // A number that would leave no room for the terminator is dropped, not cut: a 64-byte buffer
    // takes up to 63 bytes.
    if (HelperCachedCardRequest(key, keyLength, PIN_CACHE_CREDENTIAL_NUMBER, &data, &dataSize) && data &&
        number && dataSize >= 1 && dataSize < size)
    {
        std::memcpy(number, data, dataSize);
        number[dataSize] = 0;
    }
    delete[] data;
    // A missing number is no failure; only a requested certificate that is not cached makes the
    // result false.
    bool found = true;
    if (certificate && length)
        found =
            HelperCachedCardRequest(key, keyLength, PIN_CACHE_CREDENTIAL_CERTIFICATE, certificate, length) &&
            *certificate;
    if (found)
        TraceWrite("Helper - Get '%s' credential %s", key, number ? number : "");
    std::free(key);
    return found;
}

bool HelperIsLogonTokenRemoved()
{
    char user[kUserRoom] = {};
    HelperGetUserPrincipalName(user, sizeof user);
    char number[kCardNumberRoom] = {};
    uint8_t* certificate = nullptr;
    size_t length = 0;
    // Without a cached certificate there is nothing to look for, so the token does not count as
    // removed.
    if (!HelperGetCachedCredential(user, number, sizeof number, &certificate, &length))
        return false;
    const bool removed = !HelperPkcs11FindCertificate(0, certificate, length);
    delete[] certificate;
    return removed;
}
