// The PIN rules of a token: the quality and character rules of the
// configuration, the history of earlier PINs and the time of the last
// change (both kept in the token's PIN information object), and the values
// a token shares with the user's other processes through the card-data
// cache service.
//
// A history entry is "$" and the Base64 text of an 8-byte random salt
// followed by the first 16 bytes of PBKDF2-HMAC-SHA-256 (10000 iterations)
// over the lower-cased PIN, so that reading the object does not give the
// earlier PINs away, and a PIN reused in another letter case is still
// recognised.  Entries of the earlier form (the Base64 text of the PIN
// itself) are still compared, and rewritten as salted digests at the next
// change.
#include "pkcs11/tokens/CToken.h"

#include "der/crypto/HmacState.h"
#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/PinQuality.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/frontend/ModulePinInfo.h"
#include "pkcs11/tokens/SlotIds.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

constexpr CK_ULONG kDefaultMaxPinLength = 64;
constexpr uint64_t kNoPinPolicy = 0xFFFFFFFFu;
// Slot ids from here on belong to soft tokens, which may expire PINs.
constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
// Room per history entry when the history is read, and the longest entry.
constexpr size_t kEntryRoom = 86;
constexpr size_t kEntryMax = 63;
constexpr char kSaltedMark = '$';
constexpr size_t kSaltLength = 8;
constexpr size_t kDigestLength = 16;
constexpr uint32_t kIterations = 10000;
constexpr size_t kServiceValueMax = 64;

// A text that wipes itself.
struct SecretText
{
    std::string text;
    ~SecretText()
    {
        if (!text.empty())
            SecureWipe(&text[0], text.size());
    }
};

// The first kDigestLength bytes of PBKDF2-HMAC-SHA-256 over the lower-cased
// PIN.
void PinDigest(const uint8_t* pin, size_t length, const uint8_t* salt, uint8_t out[kDigestLength])
{
    std::vector<uint8_t> lower(pin, pin + length);
    for (uint8_t& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c - 'A' + 'a');
    const HmacState<HmacHashSha256> mac(lower.data(), lower.size());
    SecureWipe(lower.data(), lower.size());

    uint8_t block[4 + kSaltLength];
    std::memcpy(block, salt, kSaltLength);
    block[kSaltLength] = 0;
    block[kSaltLength + 1] = 0;
    block[kSaltLength + 2] = 0;
    block[kSaltLength + 3] = 1;
    uint8_t u[32];
    uint8_t t[32];
    mac.Compute(block, sizeof block, u);
    std::memcpy(t, u, sizeof t);
    for (uint32_t i = 1; i < kIterations; ++i)
    {
        mac.Compute(u, sizeof u, u);
        for (size_t j = 0; j < sizeof t; ++j)
            t[j] ^= u[j];
    }
    std::memcpy(out, t, kDigestLength);
    SecureWipe(u, sizeof u);
    SecureWipe(t, sizeof t);
}

// A new salted entry for the PIN; empty when no random salt is to be had.
std::string SaltedEntry(const uint8_t* pin, size_t length)
{
    uint8_t record[kSaltLength + kDigestLength];
    if (RandomGenerate(record, kSaltLength) != CKR_OK)
        return std::string();
    PinDigest(pin, length, record, record + kSaltLength);
    char text[Base64EncodedLength(sizeof record) + 1];
    if (Base64Encode(text, sizeof text, record, sizeof record) < 0)
        return std::string();
    return std::string(1, kSaltedMark) + text;
}

bool EqualIgnoringCase(const uint8_t* a, const uint8_t* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        uint8_t x = a[i];
        uint8_t y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<uint8_t>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<uint8_t>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Whether a history entry (either form) records the PIN.
bool EntryMatches(const std::string& entry, const uint8_t* pin, size_t length)
{
    if (!entry.empty() && entry[0] == kSaltedMark)
    {
        uint8_t record[kSaltLength + kDigestLength + 2];
        const int64_t count = Base64Decode(record, sizeof record, entry.data() + 1, entry.size() - 1);
        if (count != static_cast<int64_t>(kSaltLength + kDigestLength))
            return false;
        uint8_t digest[kDigestLength];
        PinDigest(pin, length, record, digest);
        uint8_t difference = 0;
        for (size_t i = 0; i < kDigestLength; ++i)
            difference |= static_cast<uint8_t>(digest[i] ^ record[kSaltLength + i]);
        SecureWipe(digest, sizeof digest);
        return difference == 0;
    }
    // The earlier form: the PIN itself in Base64.
    uint8_t decoded[kEntryMax + 1];
    const int64_t count = Base64Decode(decoded, sizeof decoded, entry.data(), entry.size());
    const bool match = count == static_cast<int64_t>(length) && EqualIgnoringCase(decoded, pin, length);
    SecureWipe(decoded, sizeof decoded);
    return match;
}

// The entries of a history value, oldest first; entries longer than the
// longest one written are not entries.
std::vector<std::string> SplitHistory(const char* value)
{
    std::vector<std::string> entries;
    const char* p = value;
    while (*p)
    {
        const char* end = std::strchr(p, ';');
        const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (length > 0 && length <= kEntryMax)
            entries.emplace_back(p, length);
        p += length;
        if (*p == ';')
            ++p;
    }
    return entries;
}

uint64_t ReadNumber(CConfig& config, const char* section, const char* key, uint64_t fallback)
{
    uint64_t value = 0;
    return config.GetUInt(section, key, &value) == CKR_OK ? value : fallback;
}

bool SamePin(const CBuffer& a, const CBuffer* b)
{
    return b && a.length == b->length && (a.length == 0 || std::memcmp(a.data, b->data, a.length) == 0);
}

// The user login the history operations need: taken with the given PIN
// when the token is not logged in, and given back at the end of the scope.
class PinHistoryLogin
{
public:
    PinHistoryLogin(CToken& token, const CBuffer* pin) : m_token(token)
    {
        if (token.IsLoggedIn(CKU_USER, nullptr))
            return;
        if (!pin)
        {
            m_result = CKR_USER_NOT_LOGGED_IN;
            return;
        }
        m_result = token.Login(CKU_USER, *pin);
        m_loggedIn = m_result == CKR_OK;
    }
    ~PinHistoryLogin()
    {
        if (m_loggedIn)
            m_token.Logout();
    }
    PinHistoryLogin(const PinHistoryLogin&) = delete;
    PinHistoryLogin& operator=(const PinHistoryLogin&) = delete;
    CK_RV Result() const { return m_result; }

private:
    CToken& m_token;
    CK_RV m_result = CKR_OK;
    bool m_loggedIn = false;
};

bool KeepsHistory(CK_SLOT_ID slotId)
{
    return SlotIdToFirstOfReader(slotId) == slotId;
}

// The recorded history (empty when missing or too long for the room).
void ReadHistory(CK_SLOT_ID slotId, CK_ULONG length, SecretText& out)
{
    const size_t room = std::max<size_t>(length, 10) * kEntryRoom;
    std::vector<char> buffer(room, 0);
    if (PinInfoGetHistory(slotId, true, buffer.data(), buffer.size()))
        out.text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    SecureWipe(buffer.data(), buffer.size());
}

void RecordChangeTime(CK_SLOT_ID slotId, bool withTime)
{
    char text[32];
    HelperFormatDateTime(std::time(nullptr), text, sizeof text);
    if (!PinInfoSetValue(slotId, false, PIN_INFO_LAST_CHANGE, text))
        return;
    if (withTime)
        TraceWrite("Token - Pin last change updated (%s)", text);
    else
        TraceWrite("Token - Pin last change updated");
}

} // namespace

CK_RV CToken::LoadPinPolicy(const char* section, const CBuffer& newPin, const CBuffer* oldPin,
                            bool skipHistory)
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return CKR_OK;
    const uint64_t minimum = ReadNumber(config, section, "PinMinLen", 0);
    const uint64_t maximum = ReadNumber(config, section, "PinMaxLen", kDefaultMaxPinLength);
    const uint64_t history = ReadNumber(config, section, "PinHistory", 0);
    const uint64_t policy = ReadNumber(config, section, "PinPolicy", kNoPinPolicy);
    const uint64_t type = ReadNumber(config, section, "PinType", 0);
    const uint64_t expire =
        GetSlotId() >= kFirstSoftTokenSlot ? ReadNumber(config, section, "PinExpire", 0) : 0;
    config.Close(true);

    const char* pin = reinterpret_cast<const char*>(newPin.data);
    CK_RV rv = HelperCheckPinQuality(pin, newPin.length, minimum, maximum, type);
    if (rv == CKR_OK && policy != kNoPinPolicy)
        rv = HelperCheckPinCharacters(pin, newPin.length, static_cast<uint32_t>(policy));
    if (rv == CKR_OK && !skipHistory)
        rv = CheckPinHistory(newPin, history, oldPin);
    if (rv != CKR_OK)
        return rv;
    CriticalHold hold(m_lock);
    m_pinHistory = history;
    m_pinExpire = expire;
    return CKR_OK;
}

CK_RV CToken::CheckPinHistory(const CBuffer& newPin, CK_ULONG length, const CBuffer* oldPin)
{
    if (!KeepsHistory(GetSlotId()) || length == 0)
        return CKR_OK;
    if (SamePin(newPin, oldPin))
    {
        TraceWrite("Token - New pin identical to old pin");
        return CKR_PIN_INVALID;
    }
    PinHistoryLogin login(*this, oldPin);
    if (login.Result() != CKR_OK)
        return login.Result();
    SecretText history;
    ReadHistory(GetSlotId(), length, history);
    for (const std::string& entry : SplitHistory(history.text.c_str()))
        if (EntryMatches(entry, newPin.data, newPin.length))
            return CKR_PIN_INVALID;
    return CKR_OK;
}

void CToken::UpdatePinHistory(const CBuffer& replacedPin, const CBuffer& loginPin)
{
    if (!KeepsHistory(GetSlotId()))
        return;
    CK_ULONG length;
    uint64_t expire;
    {
        CriticalHold hold(m_lock);
        length = m_pinHistory;
        expire = m_pinExpire;
    }
    const bool record = length > 0 && replacedPin.length > 0;
    if (!record && !expire)
        return;
    PinHistoryLogin login(*this, &loginPin);
    if (login.Result() != CKR_OK)
        return;
    if (record)
    {
        SecretText history;
        ReadHistory(GetSlotId(), length, history);
        std::vector<std::string> entries = SplitHistory(history.text.c_str());
        // Entries of the earlier form are rewritten as salted digests.
        for (std::string& entry : entries)
        {
            if (entry[0] == kSaltedMark)
                continue;
            uint8_t decoded[kEntryMax + 1];
            const int64_t count = Base64Decode(decoded, sizeof decoded, entry.data(), entry.size());
            entry = count > 0 ? SaltedEntry(decoded, static_cast<size_t>(count)) : std::string();
            SecureWipe(decoded, sizeof decoded);
        }
        entries.erase(std::remove(entries.begin(), entries.end(), std::string()), entries.end());
        const std::string added = SaltedEntry(replacedPin.data, replacedPin.length);
        if (added.empty())
            return;
        while (!entries.empty() && entries.size() >= length)
            entries.erase(entries.begin());
        entries.push_back(added);
        // The object keeps values of at most PIN_INFO_VALUE_MAX bytes: older
        // entries give way rather than being cut.
        std::string value;
        for (;;)
        {
            value.clear();
            for (const std::string& entry : entries)
                value += (value.empty() ? "" : ";") + entry;
            if (value.size() <= PIN_INFO_VALUE_MAX || entries.size() == 1)
                break;
            entries.erase(entries.begin());
        }
        if (PinInfoSetValue(GetSlotId(), true, PIN_INFO_HISTORY, value.c_str()))
            TraceWrite("Token - Pin history list updated");
    }
    if (expire)
        RecordChangeTime(GetSlotId(), false);
}

void CToken::ResetPinHistory(const CBuffer& loginPin)
{
    if (!KeepsHistory(GetSlotId()))
        return;
    CK_ULONG length;
    uint64_t expire;
    {
        CriticalHold hold(m_lock);
        length = m_pinHistory;
        expire = m_pinExpire;
    }
    if (!length && !expire)
        return;
    PinHistoryLogin login(*this, &loginPin);
    if (login.Result() != CKR_OK)
        return;
    if (length && PinInfoSetValue(GetSlotId(), true, PIN_INFO_HISTORY, nullptr))
        TraceWrite("Token - Pin history list reset");
    if (expire)
        RecordChangeTime(GetSlotId(), true);
}

// ---- Single sign-on values -----------------------------------------------------------

bool CToken::SaveServiceValue(const CBuffer* value)
{
    CriticalHold hold(m_lock);
    if (m_ssoIdentity.length == 0)
        return false;
    const uint8_t* data = value ? value->data : nullptr;
    const uint64_t length = value ? value->length : 0;
    if (!m_cache)
        m_cache = std::make_unique<CCache>();
    return m_cache->SetServiceValue(m_ssoIdentity.data, m_ssoIdentity.length, CACHE_SERVICE_PIN, data,
                                    length) == CKR_OK;
}

bool CToken::LoadServiceValue(CBuffer& out)
{
    CriticalHold hold(m_lock);
    if (m_ssoIdentity.length == 0 || out.Reserve(kServiceValueMax) != CKR_OK)
        return false;
    uint64_t length = kServiceValueMax;
    if (!m_cache)
        m_cache = std::make_unique<CCache>();
    if (m_cache->GetServiceValue(m_ssoIdentity.data, m_ssoIdentity.length, CACHE_SERVICE_PIN, out.data,
                                 &length) != CKR_OK ||
        length > kServiceValueMax)
    {
        out.Clear();
        return false;
    }
    return out.Resize(length) == CKR_OK;
}
