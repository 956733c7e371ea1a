// The virtual-card token's operations through the minidriver: login of the
// user (PIN) and of the security officer (the response to a card challenge
// under the 24-byte triple-DES administrator key), the PIN status flags and
// the PIN cache, PIN and key changes, unblock, random numbers, mechanism
// information, signatures and decryptions, key generation and import,
// certificates and data objects, the serial number and the re-creation of
// the card (TpmVirtualCard.h).  PINs, keys, key blobs and challenge
// responses are wiped after use and never traced.
#include "der/asn1/CDerKeyPair.h"
#include "der/crypto/Protect.h"
#include "der/crypto/RsaPadding.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CTokenCNG.h"
#include "pkcs11/tokens/TpmVirtualCard.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace
{

// One triple-DES block. ChallengeResponse refuses a challenge of another length, and
// GenerateRandom turns to the card for requests of just this size.
constexpr uint32_t kChallengeSize = 8;
constexpr size_t kAdminKeySize = 24;
constexpr size_t kDefaultPinLength = 8;
constexpr size_t kPolicySize = 32;
constexpr char kDeleteLabel[] = "DELETE";
// Key specs: the key-exchange key, the signature key (the one whose
// "Key Sizes" are asked for).
constexpr uint32_t kKeyExchange = 1;
constexpr uint32_t kSignatureKeySpec = 2;
// The vendor attribute that carries a data object's file index.
constexpr CK_ATTRIBUTE_TYPE kStorageIndex = 0xFFFF0004;
// The setting that gives the user PIN of a re-created card.
constexpr char kInitialPinKey[] = "InitialPin";
constexpr char kPinPolicyKey[] = "PinPolicy";

char16_t kUserName[] = u"user";
char16_t kAdminName[] = u"admin";

// Traces which entry of the card's function table is empty and supplies the error, so a caller can
// return the call itself.
CK_RV Missing(const char* function)
{
    TraceWrite("TokenCNG - Function '%s' missing", function);
    return CKR_FUNCTION_FAILED;
}

CK_RV NotConnected()
{
    TraceWrite("TokenCNG - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
}

// Widening each byte before the shift keeps a top byte of 0x80 or more out of a sign bit.
uint32_t Little32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void PutLittle32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A big-endian number as width little-endian bytes, zero-filled at its
// most significant end; false when it does not fit.
bool PutLittleNumber(std::vector<uint8_t>& out, const DerValue& value, size_t width)
{
    // Leading zeros go first, so the sign byte of a DER integer does not count against the width:
    // 00 01 02 in width 4 becomes 02 01 00 00.
    const uint8_t* data = value.data;
    size_t length = static_cast<size_t>(value.length);
    while (length > 0 && data[0] == 0)
        ++data, --length;
    if (length > width)
        return false;
    for (size_t i = 0; i < length; ++i)
        out.push_back(data[length - 1 - i]);
    out.insert(out.end(), width - length, 0);
    return true;
}

// Writable copies of the caller's secret values.
struct SecretCopy
{
    CBuffer value;
    // Copies are needed because CheckAdminKey rewrites its buffer in place, while the callers'
    // buffers are const.
    bool Assign(const CBuffer& from) { return value.Assign(from.data, from.length) == CKR_OK; }
};

const char16_t* OaepAlgorithm(CK_MECHANISM_TYPE hash)
{
    switch (hash)
    {
    case CKM_SHA_1:
        return u"SHA1";
    case CKM_SHA256:
        return u"SHA256";
    case CKM_SHA384:
        return u"SHA384";
    case CKM_SHA512:
        return u"SHA512";
    default:
        return nullptr;
    }
}

// The MGF1 generator of the same hash, the only one the minidriver applies.
CK_ULONG OaepMgf(CK_MECHANISM_TYPE hash)
{
    // An unlisted hash gives 0, which is none of the generators above; Decrypt compares the result
    // with the generator the caller asked for.
    switch (hash)
    {
    case CKM_SHA_1:
        return CKG_MGF1_SHA1;
    case CKM_SHA256:
        return CKG_MGF1_SHA256;
    case CKM_SHA384:
        return CKG_MGF1_SHA384;
    case CKM_SHA512:
        return CKG_MGF1_SHA512;
    default:
        return 0;
    }
}

} // namespace

// ---- Mechanisms ---------------------------------------------------------------------

bool CTokenCNG::ProviderRuns(CK_MECHANISM_TYPE type)
{
    // OAEP joins the parent's list because the card does that padding itself.
    return type == CKM_RSA_PKCS_OAEP || CTokenCSP::ProviderRuns(type);
}

// Starts from the parent's answer and, for mechanisms with "_RSA" in their name, puts the card's
// key sizes in place of the parent's. A nonzero dwMaximumBitlen marks m_keySizes as filled, so the
// card is not asked again until InitToken empties it. A failed query leaves the parent's range and
// is repeated at the next call.
CK_RV CTokenCNG::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    const CK_RV rv = CTokenCSP::GetMechanismInfo(type, info);
    const char* name = Pkcs11MechanismName(type);
    if (rv != CKR_OK || !name || !std::strstr(name, "_RSA"))
        return rv;
    CriticalHold hold(m_lock);
    if (m_keySizes.dwMaximumBitlen == 0 && Connect() && m_card.pfnCardGetProperty)
    {
        CARD_KEY_SIZES sizes{};
        sizes.dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
        uint32_t length = 0;
        if (m_card.pfnCardGetProperty(&m_card, CP_CARD_KEYSIZES, reinterpret_cast<uint8_t*>(&sizes),
                                      sizeof sizes, &length, kSignatureKeySpec) == SCARD_MD_OK &&
            length == sizeof sizes)
            m_keySizes = sizes;
        else
            m_keySizes = CARD_KEY_SIZES{};
    }
    if (m_keySizes.dwMaximumBitlen != 0)
    {
        info->ulMinKeySize = m_keySizes.dwMinimumBitlen;
        info->ulMaxKeySize = m_keySizes.dwMaximumBitlen;
    }
    info->flags |= CKF_HW;
    return CKR_OK;
}

// ---- Administrator key, challenge ------------------------------------------------------

bool CTokenCNG::CheckAdminKey(CK_USER_TYPE user, CBuffer& authenticator)
{
    if (user != CKU_SO)
        return true;
    // Takes the key as 24 raw bytes or as "0x" and 48 hex digits, 50 characters in all, and turns
    // the second form into raw bytes in the same buffer. Text with a wrong digit stays 50 bytes
    // long and fails the length test below.
    if (authenticator.length == 2 + 2 * kAdminKeySize && authenticator.data[0] == '0' &&
        authenticator.data[1] == 'x')
    {
        uint8_t key[kAdminKeySize];
        const int64_t n = HexDecodeStrict(reinterpret_cast<const char*>(authenticator.data) + 2,
                                          2 * kAdminKeySize, key, sizeof key);
        if (n == static_cast<int64_t>(kAdminKeySize))
        {
            // The wipe comes first because the 24 key bytes cover less than half of the 50
            // characters; the rest would still hold key digits.
            SecureWipe(authenticator.data, static_cast<size_t>(authenticator.length));
            std::memcpy(authenticator.data, key, sizeof key);
            authenticator.length = kAdminKeySize;
        }
        SecureWipe(key, sizeof key);
    }
    if (authenticator.length != kAdminKeySize)
    {
        TraceWrite("TokenCNG - Value for SO PIN must be a 3DES key (current %u bytes)",
                   static_cast<unsigned>(authenticator.length));
        return false;
    }
    return true;
}

// Asks the card for a challenge and frees the card's buffer on both outcomes. The length is not
// judged here: ChallengeResponse and GenerateRandom each insist on eight bytes.
bool CTokenCNG::GetCardChallenge(std::vector<uint8_t>& challenge)
{
    challenge.clear();
    if (!m_card.pfnCardGetChallenge)
    {
        Missing("CardGetChallenge");
        return false;
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    const uint32_t status = m_card.pfnCardGetChallenge(&m_card, &bytes, &length);
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Function 'CardGetChallenge' failed");
        MapCardError(status);
        std::free(bytes);
        return false;
    }
    if (bytes)
        challenge.assign(bytes, bytes + length);
    std::free(bytes);
    return true;
}

// Encrypts a copy of the challenge under the administrator key, so the challenge stays as
// received. On failure response is wiped and left empty.
CK_RV CTokenCNG::ChallengeResponse(const std::vector<uint8_t>& challenge, const CBuffer& key,
                                   std::vector<uint8_t>& response)
{
    response = challenge;
    const CK_RV rv = challenge.size() == kChallengeSize
                         ? HelperTripleDesCbc(response.data(), response.size(), key.data,
                                              static_cast<size_t>(key.length), true, nullptr)
                         : CKR_FUNCTION_FAILED;
    if (rv != CKR_OK)
    {
        TraceWrite("TokenCNG - Encrypt challenge failed");
        SecureWipe(response.data(), response.size());
        response.clear();
    }
    return rv;
}

// Login and SetPin come here right before the card call that takes the response; wiping the
// response afterwards is their part.
CK_RV CTokenCNG::OfficerResponse(const CBuffer& key, std::vector<uint8_t>& response)
{
    std::vector<uint8_t> challenge;
    if (!GetCardChallenge(challenge))
        return CKR_FUNCTION_FAILED;
    return ChallengeResponse(challenge, key, response);
}

// ---- PIN status flags, PIN cache -----------------------------------------------------------

void CTokenCNG::UpdatePinFlags(CK_RV result, bool user, uint32_t attemptsLeft)
{
    const CK_FLAGS low = user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
    const CK_FLAGS last = user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
    const CK_FLAGS locked = user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
    CK_FLAGS set = 0;
    // One attempt left raises the final-try flag, two the low flag; other counts, among them 0 and
    // an untouched ~0u, raise none. A locked PIN sets its flag whatever the count. Other results
    // say nothing about the PIN, so the flags stay.
    if (result == CKR_OK || result == CKR_PIN_INCORRECT)
        set = attemptsLeft == 1 ? last : attemptsLeft == 2 ? low : 0;
    else if (result == CKR_PIN_LOCKED)
        set = locked;
    else
        return;
    CriticalHold hold(m_lock);
    // The role's three flags are cleared before one is set, so a successful login removes an old
    // warning, while the other role's flags are kept.
    m_info.flags = (m_info.flags & ~(low | last | locked)) | set;
}

// Needs the token's flag, a reachable cache service and a serial number, because that text is the
// key of the cache entry. The cache object is made on first use.
bool CTokenCNG::CanCachePin()
{
    if (!(m_flags & kFlagPinCache) || m_serialText.empty())
        return false;
    if (!m_cache)
        m_cache = std::make_unique<CCache>();
    return m_cache->IsServiceAvailable();
}

// Does a full card login with the stored PIN. If that fails the entry is emptied, so that a stale
// PIN is not sent again and again until the card locks.
bool CTokenCNG::LoginFromPinCache()
{
    if (m_serialText.empty())
        return false;
    if (!m_cache)
        m_cache = std::make_unique<CCache>();
    CBuffer value;
    if (value.Reserve(m_info.ulMaxPinLen + 1) != CKR_OK)
        return false;
    uint64_t length = value.capacity;
    // Length goes in as the room available and comes back as the stored size. ClearPinCache
    // empties an entry by storing zero bytes, so a length of 0 means that there is no PIN.
    if (m_cache->GetServiceValue(m_serialText.data(), m_serialText.size(), CACHE_SERVICE_PIN, value.data,
                                 &length) != CKR_OK ||
        length == 0 || length > value.capacity)
        return false;
    value.length = length;
    if (Login(CKU_USER, value) == CKR_OK)
        return true;
    ClearPinCache();
    return false;
}

void CTokenCNG::SavePinCache(const CBuffer& pin)
{
    if (m_serialText.empty())
        return;
    if (!m_cache)
        m_cache = std::make_unique<CCache>();
    m_cache->SetServiceValue(m_serialText.data(), m_serialText.size(), CACHE_SERVICE_PIN, pin.data,
                             pin.length);
}

void CTokenCNG::ClearPinCache()
{
    if (m_serialText.empty())
        return;
    if (!m_cache)
        m_cache = std::make_unique<CCache>();
    m_cache->SetServiceValue(m_serialText.data(), m_serialText.size(), CACHE_SERVICE_PIN, nullptr, 0);
}

// ---- Login ------------------------------------------------------------------------------

CK_RV CTokenCNG::Login(CK_USER_TYPE user, const CBuffer& pin)
{
    // IsLoggedIn already holds the lock when it gets here through LoginFromPinCache, so m_lock has
    // to be re-entrant.
    CriticalHold hold(m_lock);
    if (user != CKU_SO && user != CKU_USER)
    {
        TraceWrite("TokenCNG - User type not supported");
        return CKR_USER_TYPE_INVALID;
    }
    SecretCopy value;
    if (!value.Assign(pin))
        return CKR_HOST_MEMORY;
    if (!CheckAdminKey(user, value.value))
        return CKR_PIN_INVALID;
    if (!Connect())
        return NotConnected();
    // If the card reports no count this stays ~0u, which UpdatePinFlags treats as no warning.
    uint32_t attempts = ~0u;
    CK_RV rv;
    if (user == CKU_USER)
    {
        if (!m_card.pfnCardAuthenticateEx)
            return Missing("CardAuthenticateEx");
        const uint32_t status = m_card.pfnCardAuthenticateEx(&m_card, ROLE_USER, 0, value.value.data,
                                                             static_cast<uint32_t>(value.value.length),
                                                             nullptr, nullptr, &attempts);
        rv = CKR_OK;
        if (status != SCARD_MD_OK)
        {
            TraceWrite("TokenCNG - Function 'CardAuthenticateEx' failed");
            rv = MapCardError(status);
        }
        else
        {
            // The state has to be set before LoadObjects runs further down, as that skips the
            // private data files while nobody is logged in.
            m_loginState = kUser;
            m_loggedIn = 1;
            m_lastLoginUser = CKU_USER;
            if (CanCachePin())
                SavePinCache(value.value);
        }
        UpdatePinFlags(rv, true, attempts);
        if (rv == CKR_OK)
            LoadObjects();
        return rv;
    }
    if (!m_card.pfnCardGetChallenge)
        return Missing("CardGetChallenge");
    if (!m_card.pfnCardAuthenticateChallenge)
        return Missing("CardAuthenticateChallenge");
    std::vector<uint8_t> response;
    // For a login the officer's key does not go to the card; the card gets its own challenge back,
    // encrypted under that key.
    rv = OfficerResponse(value.value, response);
    if (rv != CKR_OK)
        return rv;
    const uint32_t status = m_card.pfnCardAuthenticateChallenge(
        &m_card, response.data(), static_cast<uint32_t>(response.size()), &attempts);
    SecureWipe(response.data(), response.size());
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Function 'CardAuthenticateChallenge' failed");
        rv = MapCardError(status);
    }
    else
    {
        m_loginState = kOfficer;
        m_lastLoginUser = CKU_SO;
    }
    UpdatePinFlags(rv, false, attempts);
    return rv;
}

CK_RV CTokenCNG::Logout()
{
    CTokenCSP::Logout();
    CriticalHold hold(m_lock);
    if (m_loginState != kNobody && Connect())
    {
        // The card takes a set of roles as bits, so the role number of the present login is
        // shifted into place. A failure is traced and does not stop the local logout.
        if (!m_card.pfnCardDeauthenticateEx)
            Missing("CardDeauthenticateEx");
        else if (m_card.pfnCardDeauthenticateEx(
                     &m_card, 1u << (m_loginState == kUser ? ROLE_USER : ROLE_ADMIN), 0) != SCARD_MD_OK)
            TraceWrite("TokenCNG - Function 'CardDeauthenticateEx' failed");
    }
    m_loginState = kNobody;
    // With the entry still there, IsLoggedIn would log the user in again from the cache.
    ClearPinCache();
    return CKR_OK;
}

// Drops what was read from the card before the change: objects, load marks, login state and
// connection. With both marks at 0 the next LoadObjects reads the containers and data files again.
void CTokenCNG::ResetAfterCardChange()
{
    CriticalHold hold(m_lock);
    m_objects.Clear(false);
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    // A new connection carries no login of the old one.
    m_loginState = kNobody;
    m_loggedIn = 0;
    Disconnect();
    LoadSerialNumber(false);
}

// While the PIN cache is in use, a question about the user is answered by a real login with the
// cached PIN, so a PIN changed elsewhere shows up as a logout; otherwise m_loginState decides.
// Then the card's counters are checked, and after a change the state is reset and the question
// asked again. The pin argument is just passed along.
bool CTokenCNG::IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin)
{
    bool answer = false;
    {
        CriticalHold hold(m_lock);
        // Settled before the reset below: the second pass gets a concrete role, so an officer
        // whose login was dropped gets false instead of an answer about the user.
        if (user == TOKEN_ANY_USER)
            user = m_loginState == kOfficer ? CKU_SO : CKU_USER;
        if (user == CKU_SO)
            answer = m_loginState == kOfficer;
        else if (user == CKU_USER && m_loginState != kOfficer)
        {
            if (CanCachePin())
            {
                answer = LoginFromPinCache();
                if (!answer)
                {
                    m_loginState = kNobody;
                    m_loggedIn = 0;
                    // Private objects must not outlive the login; the zeroed mark lets the next
                    // login load them again.
                    m_objects.DropPrivateObjects(CK_TRUE);
                    m_privateLoaded = 0;
                }
            }
            else
                answer = m_loginState == kUser;
        }
    }
    // The card's cache file is read under the lock as well: the card
    // context is the token's and not to be shared unguarded.
    bool changed;
    {
        CriticalHold hold(m_lock);
        changed = CheckCacheFile();
        if (changed)
            ResetAfterCardChange();
    }
    // CheckCacheFile has stored the new counters by now, so the second pass ends here unless the
    // card's file has changed once more.
    return changed ? IsLoggedIn(user, pin) : answer;
}

// ---- PIN changes, unblock ------------------------------------------------------------------

CK_RV CTokenCNG::SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin)
{
    CriticalHold hold(m_lock);
    if (user == TOKEN_ANY_USER)
        user = m_loginState == kOfficer ? CKU_SO : CKU_USER;
    if (user != CKU_SO && user != CKU_USER)
    {
        TraceWrite("TokenCNG - User type not supported");
        return CKR_USER_TYPE_INVALID;
    }
    SecretCopy before, after;
    if (!before.Assign(oldPin) || !after.Assign(newPin))
        return CKR_HOST_MEMORY;
    // For the user both checks pass at once; for the officer the old and the new key may each come
    // raw or as hex text.
    if (!CheckAdminKey(user, before.value) || !CheckAdminKey(user, after.value))
        return CKR_PIN_INVALID;
    if (!Connect())
        return NotConnected();
    uint32_t attempts = ~0u;
    CK_RV rv = CKR_OK;
    if (user == CKU_USER)
    {
        if (!m_card.pfnCardChangeAuthenticatorEx)
            return Missing("CardChangeAuthenticatorEx");
        // ROLE_USER is given twice: the user proves the old PIN and is also the one whose PIN is
        // replaced.
        const uint32_t status = m_card.pfnCardChangeAuthenticatorEx(
            &m_card, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER, before.value.data,
            static_cast<uint32_t>(before.value.length), ROLE_USER, after.value.data,
            static_cast<uint32_t>(after.value.length), 0, &attempts);
        if (status != SCARD_MD_OK)
        {
            TraceWrite("TokenCNG - Function 'CardChangeAuthenticatorEx' failed");
            // The new PIN breaks the card's rules.
            rv = status == SCARD_MD_E_INVALID_PARAMETER ? CKR_PIN_INVALID : MapCardError(status);
        }
        else
        {
            // The raised PIN counter tells other programs of the change. The cached PIN is
            // replaced too, since the old one would fail at the next IsLoggedIn.
            UpdateCacheFile(true, false, false);
            if (CanCachePin())
                SavePinCache(after.value);
        }
        UpdatePinFlags(rv, true, attempts);
        return rv;
    }
    if (!m_card.pfnCardGetChallenge)
        return Missing("CardGetChallenge");
    if (!m_card.pfnCardChangeAuthenticator)
        return Missing("CardChangeAuthenticator");
    std::vector<uint8_t> response;
    // The old key just answers a challenge, while the new key itself has to be handed to the card
    // as 24 bytes.
    rv = OfficerResponse(before.value, response);
    if (rv != CKR_OK)
        return rv;
    const uint32_t status = m_card.pfnCardChangeAuthenticator(
        &m_card, kAdminName, response.data(), static_cast<uint32_t>(response.size()), after.value.data,
        static_cast<uint32_t>(after.value.length), 0, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, &attempts);
    SecureWipe(response.data(), response.size());
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Function 'CardChangeAuthenticator' failed");
        rv = MapCardError(status);
    }
    else
        m_loginState = kOfficer;
    UpdatePinFlags(rv, false, attempts);
    return rv;
}

// The response comes ready-made from the caller and has to answer a challenge fetched earlier;
// asking for a new one here would make it useless. The same card call sets the new user PIN.
CK_RV CTokenCNG::UnlockPin(const CBuffer& response, const CBuffer& newPin)
{
    CriticalHold hold(m_lock);
    if (!Connect())
        return NotConnected();
    if (!m_card.pfnCardUnblockPin)
        return Missing("CardUnblockPin");
    SecretCopy answer, pin;
    if (!answer.Assign(response) || !pin.Assign(newPin))
        return CKR_HOST_MEMORY;
    const uint32_t status = m_card.pfnCardUnblockPin(
        &m_card, kUserName, answer.value.data, static_cast<uint32_t>(answer.value.length), pin.value.data,
        static_cast<uint32_t>(pin.value.length), 0, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Function 'CardUnblockPin' failed");
        return MapCardError(status);
    }
    // CKR_OK with a count of 0 raises no flag, so the user's three flags are cleared, the locked
    // one included.
    UpdatePinFlags(CKR_OK, true, 0);
    return CKR_OK;
}

// ---- Random ------------------------------------------------------------------------------

CK_RV CTokenCNG::GenerateRandom(CBuffer& out)
{
    CriticalHold hold(m_lock);
    // The capacity, not the length, says how many bytes are wanted. A request for exactly eight is
    // met by a card challenge; other sizes go to CToken.
    if (out.capacity != kChallengeSize)
        return CToken::GenerateRandom(out);
    if (!Connect())
        return NotConnected();
    std::vector<uint8_t> challenge;
    if (!GetCardChallenge(challenge))
        return CKR_FUNCTION_FAILED;
    if (challenge.size() != kChallengeSize)
    {
        TraceWrite("TokenCNG - Unexpected challenge size (%u)", static_cast<unsigned>(challenge.size()));
        return CKR_FUNCTION_FAILED;
    }
    return out.Assign(challenge.data(), challenge.size());
}

// ---- Signatures and decryption -----------------------------------------------------------------

CK_RV CTokenCNG::PrepareKeyOperation(CK_OBJECT_HANDLE key, const CBuffer& input, const CBuffer& output,
                                     uint32_t* index, uint32_t* keySpec)
{
    if (!Connect())
        return NotConnected();
    // Leads from the object to the card: the object gives the container's name, and the map gives
    // index and key spec. The map is read anew for each operation, so a container that another
    // program has moved is found at its present place.
    const std::string container = GetObjectContainer(key);
    if (container.empty() || !FindContainer(container.c_str(), index, keySpec))
        return CKR_FUNCTION_FAILED;
    // Asks for at least as much output room as there is input. For a signature that is no full
    // test, as a digest is shorter than the key, so Sign compares the real size again.
    return output.capacity < input.length ? CKR_DATA_INVALID : CKR_OK;
}

CK_RV CTokenCNG::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                      CBuffer& output)
{
    CriticalHold hold(m_lock);
    if (mechanism != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    uint32_t index = 0, keySpec = 0;
    if (const CK_RV rv = PrepareKeyOperation(key, input, output, &index, &keySpec); rv != CKR_OK)
        return rv;
    if (!m_card.pfnCardSignData)
        return Missing("CardSignData");
    std::vector<uint8_t> data(input.data, input.data + input.length);
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = static_cast<uint8_t>(index);
    info.dwKeySpec = keySpec;
    info.pbData = data.data();
    info.cbData = static_cast<uint32_t>(data.size());
    // The card adds the PKCS #1 padding, so the input goes over unpadded and in the caller's byte
    // order.
    info.dwPaddingType = CARD_PADDING_PKCS1;
    const uint32_t status = m_card.pfnCardSignData(&m_card, &info);
    CK_RV rv = CKR_OK;
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Function 'CardSignData' failed");
        rv = MapCardError(status);
    }
    else if (!info.pbSignedData || info.cbSignedData > output.capacity)
        rv = info.pbSignedData ? CKR_BUFFER_TOO_SMALL : CKR_FUNCTION_FAILED;
    else
    {
        // The minidriver returns the signature with its least significant byte first, and PKCS #11
        // wants the opposite: 01 02 03 becomes 03 02 01.
        std::reverse(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        rv = output.Assign(info.pbSignedData, info.cbSignedData);
    }
    // The card module allocated the signature. As info started zeroed, the pointer is null if none
    // was made.
    std::free(info.pbSignedData);
    return rv;
}

CK_RV CTokenCNG::Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                         CBuffer& output)
{
    CriticalHold hold(m_lock);
    // The OAEP engine hands its raw mechanism over together with its
    // parameters, as the padding is the card's.
    const bool oaep = mechanism == CKM_RSA_PKCS_OAEP || (mechanism == CKM_RSA_X_509 && m_context);
    // A raw RSA request without a context is refused here, since it could bring no OAEP
    // parameters.
    if (mechanism != CKM_RSA_PKCS && !oaep)
        return CKR_MECHANISM_INVALID;
    uint32_t index = 0, keySpec = 0;
    if (const CK_RV rv = PrepareKeyOperation(key, input, output, &index, &keySpec); rv != CKR_OK)
        return rv;
    if (!m_card.pfnCardRSADecrypt)
        return Missing("CardRSADecrypt");
    std::vector<uint8_t> data(input.data, input.data + input.length);
    // The minidriver expects the number with its least significant byte first. It works in place:
    // the plaintext comes back in data and is reversed again before it is copied out.
    std::reverse(data.begin(), data.end());
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
    info.bContainerIndex = static_cast<uint8_t>(index);
    info.dwKeySpec = keySpec;
    info.pbData = data.data();
    info.cbData = static_cast<uint32_t>(data.size());
    info.dwPaddingType = CARD_PADDING_PKCS1;
    BCRYPT_OAEP_PADDING_INFO padding{};
    if (oaep)
    {
        // The engine hands the operation's parameters over; without them,
        // or with a generator the minidriver does not apply, nothing runs.
        const auto* parameters = static_cast<const AsymmetricParameters*>(m_context);
        if (!parameters || OaepMgf(parameters->oaepHash) != parameters->oaepMgf)
            return CKR_MECHANISM_PARAM_INVALID;
        padding.pszAlgId = OaepAlgorithm(parameters->oaepHash);
        // The label is borrowed, not copied, so the engine's parameters have to last until the
        // card call returns.
        padding.pbLabel = parameters->oaepLabel.data;
        padding.cbLabel = static_cast<uint32_t>(parameters->oaepLabel.length);
        info.pPaddingInfo = &padding;
        info.dwPaddingType = CARD_PADDING_OAEP;
    }
    const uint32_t status = m_card.pfnCardRSADecrypt(&m_card, &info);
    CK_RV rv = CKR_OK;
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Function 'CardRSADecrypt' failed");
        rv = MapCardError(status);
    }
    else if (!info.pbData || info.cbData > data.size() || info.cbData > output.capacity)
        rv = CKR_FUNCTION_FAILED;
    else
    {
        std::reverse(info.pbData, info.pbData + info.cbData);
        rv = output.Assign(info.pbData, info.cbData);
    }
    // Reached after success and after a failed card call alike, because data may hold plaintext.
    SecureWipe(data.data(), data.size());
    return rv;
}

// ---- Key generation and import ---------------------------------------------------------------------

CK_RV CTokenCNG::CreateCardContainer(const std::string& name, uint32_t keySpec, uint32_t bits, uint32_t flags,
                                     uint8_t* keyData, CK_OBJECT_HANDLE* publicKey,
                                     CK_OBJECT_HANDLE* privateKey)
{
    if (!m_card.pfnCardCreateContainer)
        return Missing("CardCreateContainer");
    // The order matters: a free index is chosen, the key is made on the card, its objects are
    // loaded, and the map is written last, since the record is what lets FindContainer reach the
    // key. Both callers are connected and hold the lock before they come here.
    std::vector<uint8_t> map;
    uint32_t index = 0;
    if (!ReadContainerMap(map) || !FindFreeContainer(map, &index))
    {
        TraceWrite("TokenCNG - Failed to get container list");
        return CKR_FUNCTION_FAILED;
    }
    const uint32_t status =
        m_card.pfnCardCreateContainer(&m_card, static_cast<uint8_t>(index), flags, keySpec, bits, keyData);
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Function 'CardCreateContainer' failed");
        return MapCardError(status);
    }
    // A container the map does not record is deleted again: a key on the
    // card that no one can find is of no use and takes a container.
    auto removeAgain = [&]()
    {
        if (m_card.pfnCardDeleteContainer &&
            m_card.pfnCardDeleteContainer(&m_card, static_cast<uint8_t>(index), 0) != SCARD_MD_OK)
            TraceWrite("TokenCNG - Unable to delete container %u", index);
    };
    // No certificate is looked for: a file left under this index would belong to an earlier key.
    if (!LoadCardContainer(index, keySpec, name.c_str(), publicKey, privateKey, false))
    {
        TraceWrite("TokenCNG - Failed to load new container");
        removeAgain();
        return CKR_FUNCTION_FAILED;
    }
    if (!SetContainerRecord(map, index, name.c_str(), keySpec, bits) || !WriteContainerMap(map))
    {
        TraceWrite("TokenCNG - Failed to update container list");
        removeAgain();
        // The objects were added before the map failed, so they are taken out again and the
        // handles set to 0, or the caller would keep handles to removed objects. A key import
        // passes no publicKey, hence the null test.
        for (CK_OBJECT_HANDLE* handle : {publicKey, privateKey})
            if (handle && *handle)
            {
                m_objects.Remove(*handle);
                *handle = 0;
            }
        return CKR_FUNCTION_FAILED;
    }
    UpdateCacheFile(false, true, true);
    return CKR_OK;
}

CK_RV CTokenCNG::GenerateKeyPair(CK_MECHANISM_TYPE, CAttributes& publicPattern, CAttributes& privatePattern,
                                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    CriticalHold hold(m_lock);
    if (!Connect())
        return NotConnected();
    // An officer login is not enough for key generation.
    if (m_loginState != kUser)
        return CKR_USER_NOT_LOGGED_IN;
    uint32_t keySpec = 0;
    CK_ULONG bits = 0;
    GetKeySpecFromTemplate(publicPattern, &keySpec, &bits);
    // CKA_MODULUS_BITS is asked for only if the key spec lookup gave no size. With neither, the
    // call ends before a name is chosen or the card is changed.
    if (bits == 0)
        publicPattern.GetUlong(CKA_MODULUS_BITS, &bits);
    if (bits == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    if (keySpec == 0)
        keySpec = kKeyExchange;
    std::string name;
    if (const CK_RV rv = NewContainerName(privatePattern, name); rv != CKR_OK)
        return rv;
    return CreateCardContainer(name, keySpec, static_cast<uint32_t>(bits), CARD_CREATE_CONTAINER_KEY_GEN,
                               nullptr, publicKey, privateKey);
}

// Turns a DER-encoded RSA private key into the blob the card imports, numbers in little-endian
// order: 20 bytes of headers, the modulus in full length and five CRT numbers in half length. For
// 2048 bits that is 20 + 256 + 5 * 128 = 916 bytes. On false blob is empty and *bits is not set.
bool CTokenCNG::BuildPrivateKeyBlob(const uint8_t* encoded, size_t length, std::vector<uint8_t>& blob,
                                    uint32_t* bits)
{
    blob.clear();
    CDerKeyPair pair;
    uint64_t keyBits = 0;
    if (!encoded || pair.Decode(encoded, length) != 0 || pair.GetKeyBits(&keyBits) != 0 || keyBits == 0 ||
        keyBits % 16 != 0 || keyBits > 16384)
        return false;
    const DerValue* part = pair.component + CDerKeyPair::kMagnitude;
    const size_t full = static_cast<size_t>(keyBits / 8);
    // Half the key length has to be whole bytes, which is why sizes that are not a multiple of 16
    // bits are refused above.
    const size_t half = static_cast<size_t>(keyBits / 16);
    // The exponent fits 32 bits (at most 3 bytes as the layout's users
    // expect), the modulus has exactly the bit length's bytes.
    uint64_t exponentLength = part[RSA_E].length;
    const uint8_t* exponent = part[RSA_E].data;
    while (exponentLength > 0 && exponent[0] == 0)
        ++exponent, --exponentLength;
    if (exponentLength == 0 || exponentLength > 3 || part[RSA_N].length != full)
        return false;
    for (RsaPart crt : {RSA_P, RSA_Q, RSA_DP, RSA_DQ, RSA_QINV})
        if (part[crt].Empty() || part[crt].length > half)
            return false;
    uint32_t e = 0;
    // The bytes 01 00 01 build up as 1, 256 and 65537; PutLittle32 then writes them as 01 00 01
    // 00.
    for (uint64_t i = 0; i < exponentLength; ++i)
        e = e << 8 | exponent[i];
    // The full size is reserved before a secret is written: growing the vector later would release
    // an older block with parts of the key still in it.
    blob.reserve(20 + 7 * half);
    // BLOBHEADER: PRIVATEKEYBLOB, version 2, reserved, algorithm 0.
    blob = {7, 2, 0, 0, 0, 0, 0, 0};
    // RSAPUBKEY: "RSA2", bit length, public exponent.
    PutLittle32(blob, 0x32415352u);
    PutLittle32(blob, static_cast<uint32_t>(keyBits));
    PutLittle32(blob, e);
    bool fits = PutLittleNumber(blob, part[RSA_N], full);
    for (RsaPart crt : {RSA_P, RSA_Q, RSA_DP, RSA_DQ, RSA_QINV})
        fits = fits && PutLittleNumber(blob, part[crt], half);
    if (!fits)
    {
        SecureWipe(blob.data(), blob.size());
        blob.clear();
        return false;
    }
    *bits = static_cast<uint32_t>(keyBits);
    return true;
}

CK_RV CTokenCNG::WritePrivateKey(const char* name, uint32_t keySpec, const uint8_t* key, size_t length,
                                 CK_OBJECT_HANDLE* handle)
{
    CriticalHold hold(m_lock);
    std::vector<uint8_t> blob;
    uint32_t bits = 0;
    if (!BuildPrivateKeyBlob(key, length, blob, &bits))
    {
        TraceWrite("TokenCNG - Key not supported");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // From here on there is one way out, so the blob with the private key is wiped on each path.
    // BuildPrivateKeyBlob has already emptied it if it failed.
    CK_RV rv = CKR_OK;
    // A name that is already in use is refused: FindContainer returns the first match, so a second
    // container of that name might not be reached.
    if (!name || !name[0])
        rv = CKR_HOST_MEMORY;
    else if (HasContainer(name))
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    else if (!Connect())
        rv = NotConnected();
    else
        rv = CreateCardContainer(name, keySpec ? keySpec : kKeyExchange, bits,
                                 CARD_CREATE_CONTAINER_KEY_IMPORT, blob.data(), nullptr, handle);
    SecureWipe(blob.data(), blob.size());
    return rv;
}

// ---- Certificates ---------------------------------------------------------------------------------

CK_RV CTokenCNG::WriteCertificate(const char* name, const uint8_t* certificate, size_t length,
                                  CK_OBJECT_HANDLE* handle)
{
    CriticalHold hold(m_lock);
    if (handle)
        *handle = 0;
    uint32_t index = 0, keySpec = 0;
    // The key has to come first: a certificate is stored under the index of its container, so
    // without a container of that name there is no place for it.
    if (!certificate || !length || !FindContainer(name, &index, &keySpec))
        return CKR_FUNCTION_FAILED;
    std::vector<uint8_t> data(certificate, certificate + length);
    // If packing fails or does not pay, data is unchanged and written plain; the reading side
    // tells the two forms apart by their first bytes.
    if (CompressData(data))
        TraceWrite("TokenCNG - Compressed data (%u bytes)", static_cast<unsigned>(data.size()));
    // Container 3 gives "kxc03" for its key-exchange key and "ksc03" for its signature key, the
    // same names LoadCardContainer builds when it reads them.
    std::string file = IndexedFileName(keySpec == kKeyExchange ? "kxc" : "ksc", index);
    if (!Connect())
        return NotConnected();
    if (!m_card.pfnCardCreateFile || !m_card.pfnCardWriteFile)
        return Missing(!m_card.pfnCardCreateFile ? "CardCreateFile" : "CardWriteFile");
    // When a certificate is replaced the file is already there and creating it fails, so the write
    // that follows decides.
    if (m_card.pfnCardCreateFile(&m_card, const_cast<char*>(kMapDirectory), file.data(),
                                 static_cast<uint32_t>(data.size()), EveryoneReadUserWriteAc) != SCARD_MD_OK)
        TraceWrite("TokenCNG - Unable to create 'mscp/%s', assume existing", file.c_str());
    const uint32_t status = WriteCardFile(kMapDirectory, file.c_str(), data.data(), data.size());
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Unable to write 'mscp/%s'", file.c_str());
        return MapCardError(status);
    }
    // The flags follow the file: set earlier, they would promise a certificate that a failed write
    // did not store. The newest certificate also takes over the default mark.
    if (!SetContainerFlags(index, CONTAINER_MAP_VALID_CONTAINER | CONTAINER_MAP_DEFAULT_CONTAINER))
    {
        // A certificate its container does not mark as there is not one:
        // the file goes again and the caller learns of the failure.
        TraceWrite("TokenCNG - Unable to update container flags 'mscp/%s'", file.c_str());
        if (m_card.pfnCardDeleteFile)
            m_card.pfnCardDeleteFile(&m_card, const_cast<char*>(kMapDirectory), file.data(), 0);
        return CKR_FUNCTION_FAILED;
    }
    if (!AddContainerCertificate(index, keySpec, name, data.data(), data.size(), handle))
    {
        TraceWrite("TokenCNG - Unable to load 'mscp/%s'", file.c_str());
        return CKR_FUNCTION_FAILED;
    }
    UpdateCacheFile(false, false, true);
    return CKR_OK;
}

bool CTokenCNG::ObjectContainer(MyObject& object, uint32_t* index, uint32_t* keySpec)
{
    // Reads back the name that MakeContainerId used as the ID; an object without an ID belongs to
    // no container.
    const std::string name =
        NameFromBytes(static_cast<const uint8_t*>(object.GetValue(CKA_ID)), object.GetLength(CKA_ID));
    return !name.empty() && FindContainer(name.c_str(), index, keySpec);
}

// Removes the certificate file and then its container's flags; the key stays. Flags of 0 also
// withdraw the default mark, which ApplyContainerFlags may pass to another container. Once the
// file is gone the call succeeds, even if the map cannot be updated.
CK_RV CTokenCNG::DeleteCertificate(MyObject& object)
{
    uint32_t index = 0, keySpec = 0;
    if (!ObjectContainer(object, &index, &keySpec))
        return CKR_FUNCTION_FAILED;
    if (!Connect())
        return NotConnected();
    if (!m_card.pfnCardDeleteFile)
        return Missing("CardDeleteFile");
    std::string file = IndexedFileName(keySpec == kKeyExchange ? "kxc" : "ksc", index);
    const uint32_t status =
        m_card.pfnCardDeleteFile(&m_card, const_cast<char*>(kMapDirectory), file.data(), 0);
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Unable to delete 'mscp/%s'", file.c_str());
        return MapCardError(status);
    }
    if (SetContainerFlags(index, 0))
        UpdateCacheFile(false, false, true);
    else
        TraceWrite("TokenCNG - Unable to update container flags 'mscp/%s'", file.c_str());
    return CKR_OK;
}

// The card deletes the key before the map record is cleared, so a refusal by the card leaves a
// record that still matches a key. No lock is taken here, so the caller has to hold m_lock.
CK_RV CTokenCNG::DeleteKeyContainer(MyObject& object)
{
    uint32_t index = 0, keySpec = 0;
    if (!ObjectContainer(object, &index, &keySpec))
        return CKR_FUNCTION_FAILED;
    if (!Connect())
        return NotConnected();
    if (!m_card.pfnCardDeleteContainer)
        return Missing("CardDeleteContainer");
    const uint32_t status = m_card.pfnCardDeleteContainer(&m_card, static_cast<uint8_t>(index), 0);
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Unable to delete container %u", index);
        return MapCardError(status);
    }
    if (!ClearContainerRecord(index))
    {
        TraceWrite("TokenCNG - Unable to update container list");
        return CKR_FUNCTION_FAILED;
    }
    UpdateCacheFile(false, true, true);
    return CKR_OK;
}

// ---- Data objects -------------------------------------------------------------------------------------

CK_RV CTokenCNG::WriteDataObject(bool isPrivate, const uint8_t* encoded, size_t length,
                                 CK_OBJECT_HANDLE* handle)
{
    CriticalHold hold(m_lock);
    if (handle)
        *handle = 0;
    if (!Connect())
        return NotConnected();
    if (!m_card.pfnCardCreateDirectory || !m_card.pfnCardCreateFile || !m_card.pfnCardReadFile ||
        !m_card.pfnCardWriteFile)
        return Missing(!m_card.pfnCardCreateDirectory ? "CardCreateDirectory"
                       : !m_card.pfnCardCreateFile    ? "CardCreateFile"
                       : !m_card.pfnCardReadFile      ? "CardReadFile"
                                                      : "CardWriteFile");
    const uint32_t mask = ReadDataMask();
    // Public objects use files 0 to 15 and private ones 16 to 31, and the first clear bit wins.
    // With mask 0x00010003 a public object becomes dat02 and a private one dat17.
    uint32_t index = isPrivate ? 16 : 0;
    const uint32_t end = index + 16;
    while (index < end && (mask & (1u << index)))
        ++index;
    if (index == end)
    {
        TraceWrite("TokenCNG - No free data file");
        return CKR_FUNCTION_FAILED;
    }
    std::string file = IndexedFileName("dat", index);
    // The access rule is fixed here: a private file can be read by the user alone. A failed
    // creation is just traced, since a file of that name may be left over, and the write decides.
    if (m_card.pfnCardCreateFile(&m_card, const_cast<char*>(kDataDirectory), file.data(),
                                 static_cast<uint32_t>(length),
                                 isPrivate ? UserReadWriteAc : EveryoneReadUserWriteAc) != SCARD_MD_OK)
        TraceWrite("TokenCNG - Unable to create 'vexlo/%s'", file.c_str());
    // The mask bit is set after the content is written, so a failed write does not leave a bit
    // that points to an unfinished file.
    uint32_t status = WriteCardFile(kDataDirectory, file.c_str(), encoded, length);
    if (status == SCARD_MD_OK)
        status = WriteDataMask(mask | (1u << index));
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Unable to write 'vexlo/%s'", file.c_str());
        return MapCardError(status);
    }
    // The object is made from the file as read back from the card, with the index handed along so
    // that DeleteDataObject can find the file again.
    const bool made = LoadDataFile(index, isPrivate, handle);
    // Done even if the object could not be made, because the card's files have changed by then.
    UpdateCacheFile(false, false, true);
    return made ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CTokenCNG::DeleteDataObject(MyObject& object)
{
    // The start value is out of range, and the limit of 32 keeps the shift below within the mask's
    // width.
    CK_ULONG index = ~CK_ULONG{0};
    if (!object.GetUlong(kStorageIndex, &index) || index >= 32)
        return CKR_FUNCTION_FAILED;
    if (!Connect())
        return NotConnected();
    const uint32_t mask = ReadDataMask();
    const uint32_t bit = 1u << index;
    if (!(mask & bit))
        return CKR_FUNCTION_FAILED;
    if (!m_card.pfnCardDeleteFile)
        return Missing("CardDeleteFile");
    std::string file = IndexedFileName("dat", static_cast<uint32_t>(index));
    const uint32_t status =
        m_card.pfnCardDeleteFile(&m_card, const_cast<char*>(kDataDirectory), file.data(), 0);
    if (status != SCARD_MD_OK)
    {
        TraceWrite("TokenCNG - Unable to delete 'vexlo/%s'", file.c_str());
        return MapCardError(status);
    }
    // The bit is cleared after the file is gone; the other way round, a failed deletion would
    // leave a file that the mask no longer lists.
    WriteDataMask(mask & ~bit);
    UpdateCacheFile(false, false, true);
    return CKR_OK;
}

// ---- Serial number -------------------------------------------------------------------------------

bool CTokenCNG::SetSerialNumber(const uint8_t* serial, size_t length)
{
    CriticalHold hold(m_lock);
    uint8_t identifier[16];
    // The card stores a 16-byte identifier derived from the serial text, not the text. A serial
    // that cannot be converted is refused before the card is touched, and m_info changes only
    // after the card has accepted the identifier.
    if (!serial || !SerialToCardIdentifier(reinterpret_cast<const char*>(serial), length, identifier))
        return false;
    if (!Connect() || !m_card.pfnCardSetProperty ||
        m_card.pfnCardSetProperty(&m_card, CP_CARD_GUID, identifier, sizeof identifier, 0) != SCARD_MD_OK)
        return false;
    // PKCS #11 fills this field up with blanks and has no terminating zero; a longer serial is cut
    // to the field.
    std::memset(m_info.serialNumber, ' ', sizeof m_info.serialNumber);
    std::memcpy(m_info.serialNumber, serial, std::min(length, sizeof m_info.serialNumber));
    return true;
}

// ---- Re-creating the card ---------------------------------------------------------------------------

bool CTokenCNG::GetVirtualCardPinPolicy(uint8_t policy[32], size_t* pinLength)
{
    std::string text;
    char variable[32] = {};
    // The environment goes before the global configuration. The variable holds elements parted by
    // semicolons, such as "A=1;PinPolicy=...", and the first PinPolicy with a value wins, in upper
    // or lower case.
    const char* environment = MakePrefixedName("init", variable) > 0 ? std::getenv(variable) : nullptr;
    const std::string elements = environment ? environment : "";
    for (size_t at = 0; at < elements.size() && text.empty();)
    {
        size_t end = elements.find(';', at);
        if (end == std::string::npos)
            end = elements.size();
        const std::string element = elements.substr(at, end - at);
        const size_t equals = element.find('=');
        // Comparing the position of '=' with the name's length demands the whole name:
        // "PinPolicyX=1" does not match, nor does an element without '='.
        if (equals == std::strlen(kPinPolicyKey) &&
            strncasecmp(element.c_str(), kPinPolicyKey, std::strlen(kPinPolicyKey)) == 0)
            text = element.substr(equals + 1);
        at = end + 1;
    }
    if (text.empty())
    {
        CConfig global;
        char value[256] = {};
        if (global.OpenGlobal(0) == CKR_OK &&
            global.GetString(pkcs11_settings::kLoadedTokenSection, kPinPolicyKey, value, sizeof value,
                             false) == CKR_OK)
            text = value;
    }
    uint8_t bytes[kPolicySize];
    if (text.size() != 2 * kPolicySize ||
        HexDecodeStrict(text.c_str(), text.size(), bytes, sizeof bytes) != static_cast<int64_t>(kPolicySize))
        return false;
    const uint32_t minimum = Little32(bytes + 4);
    const uint32_t maximum = Little32(bytes + 8);
    // *pinLength comes in as the wanted length, which the policy's minimum must not exceed. With 8
    // wanted, minimum 4 and maximum 6 it goes out as 6. On false neither the policy nor the length
    // is changed.
    if (minimum == 0 || minimum > *pinLength || minimum > maximum || maximum > 64)
        return false;
    std::memcpy(policy, bytes, kPolicySize);
    *pinLength = std::min<size_t>(*pinLength, maximum);
    return true;
}

CK_RV CTokenCNG::InitToken(const CBuffer& soPin, const CBuffer& label)
{
    CriticalHold hold(m_lock);
    SecretCopy key;
    if (!key.Assign(soPin))
        return CKR_HOST_MEMORY;
    if (!CheckAdminKey(CKU_SO, key.value))
        return CKR_PIN_INVALID;
    // DELETE followed by nothing but blanks or zeros asks for removal without a new card. PKCS #11
    // labels are padded with blanks, so the padding has to be allowed; "DELETED" is an ordinary
    // label.
    const bool remove = label.length >= sizeof kDeleteLabel - 1 &&
                        std::memcmp(label.data, kDeleteLabel, sizeof kDeleteLabel - 1) == 0 &&
                        std::all_of(label.data + sizeof kDeleteLabel - 1, label.data + label.length,
                                    [](uint8_t c) { return c == ' ' || c == 0; });
    // The user PIN of the new card: a setting, no built-in value.
    size_t pinLength = kDefaultPinLength;
    uint8_t policy[kPolicySize] = {};
    bool withPolicy = false;
    std::string pin;
    if (!remove)
    {
        // Comes before the PIN is read, because the policy may lower pinLength.
        withPolicy = GetVirtualCardPinPolicy(policy, &pinLength);
        CConfig global;
        char value[256] = {};
        if (global.OpenGlobal(0) == CKR_OK)
            global.GetString(pkcs11_settings::kLoadedTokenSection, kInitialPinKey, value, sizeof value,
                             false);
        // Tested while the old card still exists, so a missing or short setting ends the call with
        // nothing deleted. Just the first pinLength characters are used: at 8, a setting of ten
        // characters is cut to eight.
        if (std::strlen(value) < pinLength)
        {
            TraceWrite("TokenCNG - [LoadedToken] %s needs at least %u characters for a new card",
                       kInitialPinKey, static_cast<unsigned>(pinLength));
            SecureWipe(value, sizeof value);
            return CKR_FUNCTION_FAILED;
        }
        pin.assign(value, pinLength);
        SecureWipe(value, sizeof value);
    }
    // The card goes only once the security officer's key has answered its
    // challenge; a token without a card has nothing to lose.
    if (FindReader())
    {
        const CK_RV rv = Login(CKU_SO, key.value);
        if (rv != CKR_OK)
        {
            SecureWipe(pin.data(), pin.size());
            // A locked officer key is reported as such; other login failures, a lost connection
            // included, come back as CKR_PIN_INCORRECT.
            return rv == CKR_PIN_LOCKED ? rv : CKR_PIN_INCORRECT;
        }
    }
    // Kept for the comparison at the end: finding the same instance again after LoadSerialNumber
    // means that the old card was not removed.
    const std::string instance = m_instanceId;
    UnpublishAllCertificates();
    m_objects.Clear(false);
    m_loggedIn = 0;
    m_loginState = kNobody;
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    const bool service = (m_flags & kFlagService) != 0;
    const char* deleteId = instance.empty() ? nullptr : instance.c_str();
    // A removal passes the old instance alone; a re-creation adds the token's name, the officer's
    // key, the user PIN and, if one was found, the policy.
    char* answer = remove
                       ? TpmVirtualCardCommand(service, deleteId, nullptr, nullptr, 0, nullptr, 0, nullptr, 0)
                       : TpmVirtualCardCommand(service, deleteId, m_tokenName.c_str(), key.value.data,
                                               static_cast<size_t>(key.value.length),
                                               reinterpret_cast<const uint8_t*>(pin.data()), pin.size(),
                                               withPolicy ? policy : nullptr, withPolicy ? kPolicySize : 0);
    SecureWipe(pin.data(), pin.size());
    SecureWipe(policy, sizeof policy);
    std::free(answer);
    // The connection belonged to the old card, and its key sizes may not hold for a new one;
    // zeroed sizes make GetMechanismInfo ask again.
    Disconnect();
    m_keySizes = CARD_KEY_SIZES{};
    if (!LoadSerialNumber(false))
        return CKR_FUNCTION_FAILED;
    // The answer is not read: what counts is the card found afterwards.
    // The old card still there, or no new card after a re-creation, is a
    // failure.
    if ((!instance.empty() && m_instanceId == instance) || (!remove && m_readerName.empty()))
    {
        TraceWrite(remove ? "TokenCNG - Card still there" : "TokenCNG - New card not found");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}
