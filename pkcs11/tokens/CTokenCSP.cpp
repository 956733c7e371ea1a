// The provider token's life, login and key operations; its objects,
// containers, certificates and serial number are in CTokenCSPObjects.cpp.
#include "pkcs11/tokens/CTokenCSP.h"

#include "foundation/config/CConfig.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "platform/CryptoApi.h"
#include "platform/Environment.h"
#include "platform/Registry.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace
{

// The provider's name is appended directly to this path, so the trailing backslash has to stay.
constexpr char kProviderKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
// LoadDefinition refuses a field whose length reaches its bound, so the longest manufacturer is 31
// characters. The longest provider name is 64, which with its terminator exactly fills
// m_providerName.
constexpr size_t kManufacturerMax = 32;
constexpr size_t kNameMax = 32;
constexpr size_t kModelMax = 16;
constexpr size_t kProviderMax = 65;

// The RSA mechanisms the provider computes: PKCS#1 v1.5 signatures of a
// hash (or of a DigestInfo) and PKCS#1 v1.5 decryption.  Raw RSA, PSS and
// OAEP need the raw private operation, which a CryptoAPI provider does not
// offer.
bool CryptoApiRuns(CK_MECHANISM_TYPE type)
{
    switch (type)
    {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
        return true;
    default:
        return false;
    }
}

// Key-pair generation is named separately, so it counts as RSA whichever factory its table row
// gives. A mechanism without a row is not RSA here.
bool IsRsaMechanism(CK_MECHANISM_TYPE type)
{
    const MechanismRow* row = MechanismTable::Find(type);
    return row && (row->factory == SoftFactory::kRsa || type == CKM_RSA_PKCS_KEY_PAIR_GEN);
}

// Strips leading blanks only. A text of nothing but blanks becomes empty, and trailing blanks
// stay.
std::string SkipBlanks(const std::string& text)
{
    const size_t at = text.find_first_not_of(' ');
    return at == std::string::npos ? std::string() : text.substr(at);
}

CK_OBJECT_CLASS ClassOf(const CAttributes& set)
{
    // The start value has all bits set and equals no class constant, so an object whose class was
    // not filled in falls to the default branch of a switch.
    CK_OBJECT_CLASS objectClass = ~CK_OBJECT_CLASS{0};
    set.GetUlong(CKA_CLASS, &objectClass);
    return objectClass;
}

} // namespace

// A null name is turned into an empty one because std::string must not be built from a null
// pointer.
CTokenCSP::CTokenCSP(const char* configName) : m_configName(configName ? configName : "") {}

CTokenCSP::~CTokenCSP()
{
    // Virtual dispatch no longer reaches a derived class from a destructor; the qualified call
    // names the version that runs.
    CTokenCSP::Unload();
    m_loginPin.Free();
}

CK_RV CTokenCSP::Unload()
{
    CriticalHold hold(m_lock);
    ReleaseContext(m_provider);
    // Zeroed so that a second Unload, or the destructor after one, does not release the same
    // context again.
    m_provider = 0;
    CTokenVSC::Unload();
    m_loginPin.Free();
    SecureWipe(m_providerName, sizeof m_providerName);
    SecureWipe(m_containerPrefix, sizeof m_containerPrefix);
    m_tokenName.clear();
    m_configName.clear();
    m_providerType = 0;
    m_keySpec = 0;
    m_pinParameter = 0;
    return CKR_OK;
}

CK_RV CTokenCSP::Reinitialize()
{
    return CKR_OK;
}

bool CTokenCSP::HasChanged()
{
    return false;
}

// Both the mechanism list built in Open and CreateEngine ask this method, so an override changes
// what is listed and what gets an engine together.
bool CTokenCSP::ProviderRuns(CK_MECHANISM_TYPE type)
{
    return CryptoApiRuns(type);
}

CEngine* CTokenCSP::CreateEngine(CK_MECHANISM_TYPE type, Session* session)
{
    // The order decides the result: CKM_SHA256_RSA_PKCS gets the local RSA engine, whose key steps
    // come back to this token. An RSA mechanism outside the provider's list gets a null engine,
    // and only non-RSA mechanisms reach the base factory.
    if (ProviderRuns(type))
        return CreateRsaLocalEngine(type, session, this);
    if (IsRsaMechanism(type))
    {
        TraceWrite("TokenCSP - Mechanism 0x%x not supported by the provider", static_cast<uint32_t>(type));
        return nullptr;
    }
    return CToken::CreateEngine(type, session);
}

// ---- Opening -------------------------------------------------------------------

CK_RV CTokenCSP::Open(CK_SLOT_ID slotId, const char* definition, CK_ULONG flags)
{
    // LoadDefinition takes the same lock again while this hold is alive, so m_lock has to be one
    // that its owner can enter repeatedly.
    CriticalHold hold(m_lock);
    {
        // The block closes the configuration before the token is initialised and the definition is
        // loaded.
        CConfig global;
        if (global.OpenGlobal(0) == CKR_OK)
        {
            char prefix[CONFIG_NAME_MAX + 1];
            if (global.GetString(pkcs11_settings::kLoadedTokenSection, "ContainerPrefix", prefix,
                                 sizeof prefix, false) == CKR_OK)
                StrCopyN(m_containerPrefix, prefix, sizeof m_containerPrefix - 1);
            bool all = false;
            // True only when the setting was read and is on; a failed read counts as off.
            m_showAllContainers =
                global.GetBool(pkcs11_settings::kLoadedTokenSection, "ShowAllContainers", &all) == CKR_OK &&
                all;
        }
    }
    // The key spec and the PIN parameter form a pair: Sign and GenerateKeyPair use the exchange
    // key, and Login sets the PIN for that same key. Change them together.
    m_keySpec = AT_KEYEXCHANGE;
    m_pinParameter = PP_KEYEXCHANGE_PIN;
    CK_RV rv = Initialize(slotId);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenCSP - Generic initialization failed");
        return rv;
    }
    // Only what the provider computes is listed.
    m_mechanisms.erase(std::remove_if(m_mechanisms.begin(), m_mechanisms.end(),
                                      [this](const MechanismEntry& entry)
                                      { return IsRsaMechanism(entry.type) && !ProviderRuns(entry.type); }),
                       m_mechanisms.end());
    rv = LoadDefinition(definition, flags);
    if (rv != CKR_OK)
        TraceWrite("TokenCSP - Failed to load token info");
    TraceWrite("TokenCSP - Load '%s' %s", definition ? definition : "", rv == CKR_OK ? "OK" : "FAILED");
    return rv;
}

const char* CTokenCSP::GetSlotDescription()
{
    // The pointer leads into the token itself, so the text changes with LoadDefinition and is
    // wiped by Unload.
    return m_providerName;
}

CK_RV CTokenCSP::LoadDefinition(const char* definition, CK_ULONG flags)
{
    CriticalHold hold(m_lock);
    // Stored before the provider is connected, because AdjustAcquireFlags reads the machine key
    // set flag from here on the first acquire.
    m_flags = static_cast<uint32_t>(flags);
    // PKCS#11 text fields are padded with blanks and have no terminator. Blanking first also
    // leaves an empty label when the definition is refused.
    std::memset(m_info.label, ' ', sizeof m_info.label);
    const std::string text = definition ? definition : "";
    // Splits at the first two commas. "Maker, Card X1, Prov" has them at 5 and 14, which gives
    // manufacturer "Maker", name "Card X1" and provider "Prov". Further commas stay in the
    // provider's name.
    const size_t first = text.find(',');
    const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
    if (second == std::string::npos)
    {
        TraceWrite("TokenCSP - Definition needs manufacturer, name and provider");
        return CKR_FUNCTION_FAILED;
    }
    const std::string manufacturer = text.substr(0, first);
    const std::string name = SkipBlanks(text.substr(first + 1, second - first - 1));
    const std::string provider = SkipBlanks(text.substr(second + 1));
    // The model is the last word of the name: "Card X1" gives "X1", and a name without a blank is
    // its own model.
    const size_t blank = name.rfind(' ');
    const std::string model = blank == std::string::npos ? name : name.substr(blank + 1);
    if (manufacturer.size() >= kManufacturerMax || name.size() >= kNameMax || model.size() >= kModelMax ||
        provider.size() >= kProviderMax)
    {
        TraceWrite("TokenCSP - Definition field too long");
        return CKR_FUNCTION_FAILED;
    }
    // Set before connecting, since the registration check and the acquire call both read the
    // provider name from the member.
    StrCopyN(m_providerName, provider.c_str(), sizeof m_providerName - 1);
    if (ConnectProvider() != CKR_OK)
    {
        // A blank in first place marks the token as not loaded. It cannot be mistaken for a real
        // name, as SkipBlanks has removed any leading blanks from that.
        m_providerName[0] = ' ';
        return CKR_FUNCTION_FAILED;
    }
    m_tokenName = name;
    SetPaddedText(m_info.label, sizeof m_info.label, name.c_str());
    SetPaddedText(m_info.manufacturerID, sizeof m_info.manufacturerID, manufacturer.c_str());
    SetPaddedText(m_info.model, sizeof m_info.model, model.c_str());
    // The token is ready as the provider is: CKF_TOKEN_INITIALIZED, which
    // PKCS#11 clients ask before they use a token's keys.
    m_info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                   ((m_flags & kFlagProtectedPath) ? CKF_PROTECTED_AUTHENTICATION_PATH : 0);
    // A version above 0xFFFF carries major and minor in its two top bytes, a smaller one in its
    // two low bytes: 0x06090000 reads as 6.9 and 0x0200 as 2.0. The value 256 that ConnectProvider
    // falls back to reads as 1.0.
    const uint64_t v = m_providerVersion;
    m_info.hardwareVersion =
        v > 0xFFFF ? CK_VERSION{CK_BYTE(v >> 24), CK_BYTE(v >> 16)} : CK_VERSION{CK_BYTE(v >> 8), CK_BYTE(v)};
    m_info.firmwareVersion = CK_VERSION{6, 9};
    // These limits are only reported to the client; Login does not measure the PIN against them.
    m_info.ulMaxPinLen = 8;
    m_info.ulMinPinLen = 4;
    // A token without a serial number fails to load even though its provider was connected. The
    // mark set here decides the return value below.
    if (!LoadSerialNumber(false))
    {
        TraceWrite("TokenCSP - Failed to load token number");
        m_providerName[0] = ' ';
    }
    return m_providerName[0] == ' ' ? CKR_FUNCTION_FAILED : CKR_OK;
}

// Looks the provider up in the registry and, besides answering, fills m_providerType, which
// AcquireContext needs. It therefore has to run before the first acquire.
bool CTokenCSP::CheckProviderRegistration()
{
    bool registered = false;
    if (m_providerName[0])
    {
        const std::string path = std::string(kProviderKey) + m_providerName;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS)
        {
            char image[261] = {};
            // One byte is held back for the terminator, because a registry string need not be
            // stored with one.
            uint32_t size = sizeof image - 1;
            uint32_t type = 0;
            if (RegQueryValueExA(key, "Image Path", nullptr, &type, reinterpret_cast<uint8_t*>(image),
                                 &size) == ERROR_SUCCESS &&
                (type == REG_SZ || type == REG_EXPAND_SZ))
            {
                // On success size is the number of bytes read, so this puts the terminator right
                // behind them, and never beyond the buffer.
                image[std::min<size_t>(size, sizeof image - 1)] = 0;
                char expanded[261] = {};
                // When the variables cannot be expanded, the path is used as it was read.
                if (ExpandEnvironmentStrings(image, expanded, sizeof expanded) == 0)
                    StrCopyN(expanded, image, sizeof expanded - 1);
                struct stat info;
                // A bare file name such as "module.dll" is accepted without a look at the disk, as
                // it holds no directory to check. Anything with a slash or backslash must exist.
                registered = expanded[0] && ((!std::strchr(expanded, '\\') && !std::strchr(expanded, '/')) ||
                                             stat(expanded, &info) == 0);
            }
            // The type does not affect the answer: when it is missing or not a REG_DWORD,
            // m_providerType keeps its former value.
            uint32_t providerType = 0;
            size = sizeof providerType;
            if (RegQueryValueExA(key, "Type", nullptr, &type, reinterpret_cast<uint8_t*>(&providerType),
                                 &size) == ERROR_SUCCESS &&
                type == REG_DWORD)
                m_providerType = providerType;
            RegCloseKey(key);
        }
    }
    if (!registered)
        TraceWrite("TokenCSP - Module missing '%s'", m_providerName);
    return registered;
}

CK_RV CTokenCSP::ConnectProvider()
{
    if (!CheckProviderRegistration())
        return CKR_FUNCTION_FAILED;
    // The former context goes first, so connecting again does not leak it, and zeroing the member
    // keeps a failed attempt from leaving a stale handle.
    ReleaseContext(m_provider);
    m_provider = 0;
    if (!AcquireContext(&m_provider, nullptr, 0))
    {
        TraceWrite("TokenCSP - Unable to connect '%s'", m_providerName);
        return CKR_FUNCTION_FAILED;
    }
    uint32_t version = 0;
    uint32_t size = sizeof version;
    // A provider that does not answer the version query is taken as 256, that is 1.0. One that
    // answers with version 0 counts as not connected.
    m_providerVersion =
        CryptGetProvParam(m_provider, PP_VERSION, reinterpret_cast<uint8_t*>(&version), &size, 0) ? version
                                                                                                  : 256;
    return m_providerVersion ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool CTokenCSP::AcquireContext(HCRYPTPROV* context, const char* container, uint32_t flags)
{
    *context = 0;
    // Callers pass container names without the prefix: with the prefix "P-" the container "A1" is
    // opened as "P-A1".
    const std::string name = std::string(m_containerPrefix) + (container ? container : "");
    // Without a name CryptoAPI would turn to the user's default container. The caller's flags are
    // replaced, not extended, so a delete or create request cannot reach that container.
    if (name.empty())
        flags = CRYPT_VERIFYCONTEXT;
    flags = AdjustAcquireFlags(flags);
    return CryptAcquireContextA(context, name.empty() ? nullptr : name.c_str(), m_providerName,
                                m_providerType, flags);
}

void CTokenCSP::ReleaseContext(HCRYPTPROV context)
{
    // Zero is ignored, so callers may pass a context that was never opened.
    if (context)
        CryptReleaseContext(context, 0);
}

uint32_t CTokenCSP::AdjustAcquireFlags(uint32_t flags)
{
    return (m_flags & kFlagMachineKeySet) ? flags | CRYPT_MACHINE_KEYSET : flags;
}

// ---- Token management and login ---------------------------------------------------

CK_RV CTokenCSP::InitToken(const CBuffer& soPin, const CBuffer&)
{
    // Only an empty SO PIN is accepted, and then nothing is changed: neither the provider nor the
    // label is touched.
    if (soPin.length)
    {
        TraceWrite("TokenCSP - Administrator Key/PIN (SO) not supported, must be empty");
        return CKR_PIN_INVALID;
    }
    return CKR_OK;
}

CK_RV CTokenCSP::SetPin(CK_USER_TYPE, const CBuffer&, const CBuffer&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CTokenCSP::IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin)
{
    return IsLoggedInWithKeptPin(user, pin, m_loginPin);
}

// There are two ways in. A given PIN is handed to the provider on a new context; an empty one is
// accepted only when the provider asks for the PIN itself. Both end by loading the objects again
// with m_loggedIn set, since private keys are loaded only then.
CK_RV CTokenCSP::Login(CK_USER_TYPE user, const CBuffer& pin)
{
    CriticalHold hold(m_lock);
    if (user != CKU_USER)
    {
        TraceWrite("TokenCSP - User type not supported");
        return CKR_USER_TYPE_INVALID;
    }
    m_lastLoginUser = CKU_USER;
    if (pin.length)
    {
        // The PIN is set on the container of the object that the last successful search put first.
        // Without such an object no container is named.
        const std::string container = m_defaultObject ? GetObjectContainer(m_defaultObject) : std::string();
        HCRYPTPROV context = 0;
        if (!AcquireContext(&context, container.empty() ? nullptr : container.c_str(), 0))
        {
            TraceWrite("TokenCSP - Failed to open provider (%s)", FormatSystemError());
            return CKR_FUNCTION_FAILED;
        }
        CBuffer text;
        // CryptSetProvParam takes the PIN as a terminated string, while a CBuffer holds only
        // counted bytes. Appending one byte of the empty literal adds the zero.
        if (text.Assign(pin.data, pin.length) != CKR_OK || text.Append("", 1) != CKR_OK)
        {
            ReleaseContext(context);
            return CKR_HOST_MEMORY;
        }
        if (!CryptSetProvParam(context, m_pinParameter, text.data, 0))
        {
            TraceWrite("TokenCSP - Failed to set provider parameter (%s)", FormatSystemError());
            ReleaseContext(context);
            return CKR_PIN_INCORRECT;
        }
        // The PIN copy is made before the contexts are exchanged, so running out of memory here
        // leaves m_provider as it was.
        if (m_loginPin.Assign(pin.data, pin.length) != CKR_OK)
        {
            ReleaseContext(context);
            return CKR_HOST_MEMORY;
        }
        // The context that was given the PIN becomes the token's own and stays open. From here
        // m_provider owns it, so this method must not release it any more.
        ReleaseContext(m_provider);
        m_provider = context;
        m_loggedIn = 1;
        LoadObjects();
        return CKR_OK;
    }
    if (m_info.flags & CKF_PROTECTED_AUTHENTICATION_PATH)
    {
        if (m_flags & kFlagLoginThroughProvider)
            if (const CK_RV rv = LoginThroughProvider(); rv != CKR_OK)
                return rv;
        // No PIN passed through this token, so one kept from an earlier login is dropped.
        m_loginPin.Free();
        m_loggedIn = 1;
        LoadObjects();
        return CKR_OK;
    }
    TraceWrite("TokenCSP - PIN value missing");
    return CKR_PIN_INCORRECT;
}

// Makes the provider ask for the PIN by having it sign a random challenge. The signature itself is
// thrown away; only whether signing succeeded counts.
CK_RV CTokenCSP::LoginThroughProvider()
{
    LoadObjects();
    CAttributes pattern;
    pattern.Reset(16);
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    if (pattern.SetValue(CKA_CLASS, &privateClass, sizeof privateClass) != CKR_OK)
        return CKR_HOST_MEMORY;
    // With a default object the search is limited to keys of its container; otherwise the first
    // key found is used.
    const std::string container = m_defaultObject ? GetObjectContainer(m_defaultObject) : std::string();
    if (!container.empty() &&
        pattern.SetValue(CKA_ID, container.data(), static_cast<CK_ULONG>(container.size())) != CKR_OK)
        return CKR_HOST_MEMORY;
    // Private keys are loaded only once logged in: the search looks at the
    // containers' public keys, which carry the same CKA_ID.
    CK_OBJECT_HANDLE key = 0;
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    // The second search reuses the pattern with only the class replaced. A public key's handle is
    // enough, because Sign uses it just to find the container. When neither search finds a key the
    // login still succeeds, as there is nothing to sign with.
    if (m_objects.FindFirst(pattern, &key, 0, true) != CKR_OK &&
        (pattern.SetValue(CKA_CLASS, &publicClass, sizeof publicClass) != CKR_OK ||
         m_objects.FindFirst(pattern, &key, 0, true) != CKR_OK))
        return CKR_OK;
    CBuffer challenge, signature;
    // Sign refuses lengths that are not those of a known hash. Twenty bytes pass as a SHA-1 value.
    CK_RV rv = challenge.Reserve(20);
    if (rv == CKR_OK)
        rv = GenerateRandom(challenge);
    // 512 bytes hold the signature of an RSA key of up to 4096 bits.
    if (rv == CKR_OK)
        rv = signature.Reserve(512);
    if (rv == CKR_OK)
        rv = Sign(key, CKM_RSA_PKCS, challenge, signature);
    return rv;
}

CK_RV CTokenCSP::Logout()
{
    CriticalHold hold(m_lock);
    // Public objects stay loaded, so only the private flag is cleared below and the next login
    // reads just the private part again.
    m_objects.DropPrivateObjects(CK_TRUE);
    m_loggedIn = 0;
    m_privateLoaded = 0;
    m_loginPin.Free();
    return CKR_OK;
}

// Empties the token: logs in if needed, removes the certificates, deletes the containers and then
// reads everything anew.
CK_RV CTokenCSP::ResetToken(const CBuffer& pin)
{
    CriticalHold hold(m_lock);
    // Run after a failed login as well as at the end. Both loaded flags must be cleared, or
    // LoadObjects would take the emptied list as already filled.
    auto reload = [this]()
    {
        m_objects.Clear(false);
        m_publicLoaded = 0;
        m_privateLoaded = 0;
        LoadObjects();
        LoadSerialNumber(false);
    };
    // An empty PIN is enough for a token that is already logged in; a given PIN is always tried,
    // even then.
    if (pin.length || !m_loggedIn)
        if (const CK_RV rv = Login(CKU_USER, pin); rv != CKR_OK)
        {
            reload();
            return rv;
        }
    // The walk only gathers container names; deletion waits until its objects have been released.
    // Public keys add no name, since they share the container of their private key.
    std::vector<std::string> containers;
    for (CK_OBJECT_HANDLE handle = m_objects.Next(0); handle; handle = m_objects.Next(handle))
    {
        MyObject* object = m_objects.Get(handle);
        if (!object)
            continue;
        const CK_OBJECT_CLASS objectClass = ClassOf(*object);
        const std::string container = GetObjectContainer(handle);
        if (objectClass == CKO_CERTIFICATE)
            RemoveStoredCertificate(container, static_cast<const uint8_t*>(object->GetValue(CKA_VALUE)),
                                    object->GetLength(CKA_VALUE));
        else if ((objectClass == CKO_DATA || objectClass == CKO_PRIVATE_KEY) && !container.empty())
            containers.push_back(container);
        m_objects.Release(handle);
    }
    for (const std::string& container : containers)
    {
        // After CRYPT_DELETEKEYSET the handle is undefined, so there is nothing to release. A
        // container that cannot be deleted is traced and the loop goes on with the next.
        HCRYPTPROV context = 0;
        if (!AcquireContext(&context, container.c_str(), CRYPT_DELETEKEYSET))
            TraceWrite("TokenCSP - Failed to delete container (%s)", FormatSystemError());
    }
    reload();
    return CKR_OK;
}

// ---- Key operations -----------------------------------------------------------------

CK_RV CTokenCSP::OpenContainerKey(const std::string& container, HCRYPTPROV* context, HCRYPTKEY* key)
{
    // On success the caller owns both handles and must destroy the key before releasing the
    // context. On failure nothing is left open.
    char name[16];
    *key = 0;
    if (!AcquireContext(context, container.c_str(), 0))
    {
        TraceWrite("TokenCSP - Failed to open container (%s)", FormatSystemError());
        return CKR_FUNCTION_FAILED;
    }
    if (!CryptGetUserKey(*context, m_keySpec, key))
    {
        TraceWrite("TokenCSP - Failed to get %s key (%s)",
                   TokenCspAlgorithmName(m_keySpec, name, sizeof name), FormatSystemError());
        ReleaseContext(*context);
        *context = 0;
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// Each algorithm has two lengths, the bare hash and the hash inside a DigestInfo. The DigestInfo
// header takes 18 bytes for MD5, 15 for SHA-1 and 19 for the SHA-2 hashes, so 20 and 35 both mean
// SHA-1. Zero means no known hash.
uint32_t CTokenCSP::HashAlgorithmFromLength(size_t length)
{
    switch (length)
    {
    case 16:
    case 34:
        return CALG_MD5;
    case 20:
    case 35:
        return CALG_SHA1;
    case 32:
    case 51:
        return CALG_SHA_256;
    case 48:
    case 67:
        return CALG_SHA_384;
    case 64:
    case 83:
        return CALG_SHA_512;
    default:
        return 0;
    }
}

// Gives the bare hash length even when the input was a DigestInfo; Sign relies on that to find the
// hash. An algorithm added to one table has to be added to the other.
size_t CTokenCSP::HashLength(uint32_t algorithm)
{
    switch (algorithm)
    {
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SHA_256:
        return 32;
    case CALG_SHA_384:
        return 48;
    case CALG_SHA_512:
        return 64;
    default:
        return 0;
    }
}

// The mechanism is not looked at: the hash algorithm follows from the input's length alone. The
// input must therefore already be a hash or a DigestInfo, not the message.
CK_RV CTokenCSP::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE, const CBuffer& input, CBuffer& output)
{
    const std::string container = GetObjectContainer(key);
    if (container.empty())
        return CKR_FUNCTION_FAILED;
    const ALG_ID algorithm = HashAlgorithmFromLength(static_cast<size_t>(input.length));
    if (!algorithm)
        return CKR_DATA_INVALID;
    // The hash is taken from the end of the input. A SHA-256 DigestInfo of 51 bytes gives 32, so
    // the hash starts at byte 19; a bare hash starts at byte 0. The provider puts its own
    // DigestInfo header in front when signing.
    const size_t hashLength = HashLength(algorithm);
    HCRYPTPROV context = 0;
    HCRYPTKEY userKey = 0;
    CK_RV rv = OpenContainerKey(container, &context, &userKey);
    if (rv != CKR_OK)
        return rv;
    HCRYPTHASH hash = 0;
    // Goes in as the room in the output buffer and comes back as the length of the signature.
    uint32_t length = static_cast<uint32_t>(output.capacity);
    if (!CryptCreateHash(context, algorithm, 0, 0, &hash))
    {
        TraceWrite("TokenCSP - Failed to create hash (%s)", FormatSystemError());
        rv = CKR_FUNCTION_FAILED;
    }
    else if (!CryptSetHashParam(hash, HP_HASHVAL, input.data + input.length - hashLength, 0))
    {
        TraceWrite("TokenCSP - Failed to set hash value (%s)", FormatSystemError());
        rv = CKR_FUNCTION_FAILED;
    }
    else if (!CryptSignHashA(hash, m_keySpec, nullptr, 0, output.data, &length))
    {
        TraceWrite("TokenCSP - Failed to sign hash value (%s)", FormatSystemError());
        rv = CKR_FUNCTION_FAILED;
    }
    else
    {
        output.length = length;
        // CryptoAPI returns the signature with its least significant byte first, while PKCS#11
        // expects the most significant first.
        std::reverse(output.data, output.data + length);
    }
    if (hash)
        CryptDestroyHash(hash);
    // The key handle belongs to the context, so it is destroyed first.
    CryptDestroyKey(userKey);
    ReleaseContext(context);
    return rv;
}

CK_RV CTokenCSP::Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                         CBuffer& output)
{
    if (mechanism != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    const std::string container = GetObjectContainer(key);
    if (container.empty())
        return CKR_FUNCTION_FAILED;
    // The provider decrypts in place, so the output must hold the whole ciphertext although the
    // plain text is shorter.
    if (output.capacity < input.length)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    std::memcpy(output.data, input.data, static_cast<size_t>(input.length));
    // CryptoAPI expects the ciphertext least significant byte first, the reverse of PKCS#11. The
    // copy is reversed, so the caller's input stays unchanged.
    std::reverse(output.data, output.data + input.length);
    HCRYPTPROV context = 0;
    HCRYPTKEY userKey = 0;
    CK_RV rv = OpenContainerKey(container, &context, &userKey);
    if (rv != CKR_OK)
    {
        SecureWipe(output.data, static_cast<size_t>(input.length));
        return rv;
    }
    uint32_t length = static_cast<uint32_t>(input.length);
    // Zero flags select PKCS#1 v1.5 padding, which the provider removes; length then drops from
    // the ciphertext's size to that of the plain text.
    if (!CryptDecrypt(userKey, 0, true, 0, output.data, &length))
    {
        TraceWrite("TokenCSP - Failed to decrypt with user key (%s)", FormatSystemError());
        SecureWipe(output.data, static_cast<size_t>(input.length));
        rv = CKR_FUNCTION_FAILED;
    }
    else
    {
        // Clears what lies behind the plain text: 256 bytes that decrypt to 32 leave 224 to wipe.
        SecureWipe(output.data + length, static_cast<size_t>(input.length - length));
        output.length = length;
    }
    CryptDestroyKey(userKey);
    ReleaseContext(context);
    return rv;
}

CK_RV CTokenCSP::NewContainerName(const CAttributes& pattern, std::string& name)
{
    // Building the name allocates strings, and an exception must not travel on to a caller that
    // expects a CK_RV.
    try
    {
        name = ContainerNameFromTemplate(pattern);
    }
    catch (...)
    {
        return CKR_HOST_MEMORY;
    }
    return HasContainer(name) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
}

CK_RV CTokenCSP::GenerateKeyPair(CK_MECHANISM_TYPE, CAttributes& publicPattern, CAttributes& privatePattern,
                                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    CriticalHold hold(m_lock);
    if (!m_loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    CK_ULONG bits = 0;
    if (!publicPattern.GetUlong(CKA_MODULUS_BITS, &bits))
        return CKR_TEMPLATE_INCOMPLETE;
    // Both ends are allowed: 1024 and 2048 bits pass.
    if (bits < 1024 || bits > 2048)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::string name;
    if (const CK_RV rv = NewContainerName(privatePattern, name); rv != CKR_OK)
        return rv;
    HCRYPTPROV context = 0;
    // The result is ignored on purpose: usually there is no such container, and the creation below
    // reports a real obstacle.
    if ((m_flags & kFlagReplaceContainer))
        AcquireContext(&context, name.c_str(), CRYPT_DELETEKEYSET);
    // A container that cannot be made or given a key fails the call: the
    // key of a container that was there already is not a new key pair.
    if (!AcquireContext(&context, name.c_str(), CRYPT_NEWKEYSET))
    {
        TraceWrite("TokenCSP - Failed to create container (%s)", FormatSystemError());
        return CKR_FUNCTION_FAILED;
    }
    HCRYPTKEY key = 0;
    // CryptGenKey takes the key length in the upper 16 bits of its flags: 2048 bits become
    // 0x08000000.
    const bool generated =
        CryptGenKey(context, m_keySpec, static_cast<uint32_t>(bits) << 16 | CRYPT_USER_PROTECTED, &key);
    if (!generated)
        TraceWrite("TokenCSP - Failed to generate key pair (%s)", FormatSystemError());
    else
        CryptDestroyKey(key);
    // Released before the container is deleted or loaded, as both steps below open it again by
    // name.
    ReleaseContext(context);
    if (!generated)
    {
        // Takes back the container made above, so that no keyless one stays behind and its name is
        // free for another attempt.
        AcquireContext(&context, name.c_str(), CRYPT_DELETEKEYSET);
        return CKR_FUNCTION_FAILED;
    }
    // LoadContainer makes the two objects and fills in their handles. The certificate is left out,
    // since a new key has none yet.
    return LoadContainer(name.c_str(), publicKey, privateKey, false) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- Object creation and removal --------------------------------------------------------

CK_RV CTokenCSP::CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle)
{
    // The object is owned here and is gone on return whatever the outcome. It serves as a
    // template: the handle comes from the write method that stores its content.
    if (!object || !handle)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    *handle = 0;
    if (!m_loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    CK_OBJECT_CLASS objectClass = 0;
    if (!object->GetUlong(CKA_CLASS, &objectClass))
        return CKR_FUNCTION_FAILED;
    switch (objectClass)
    {
    case CKO_CERTIFICATE:
    {
        const std::string name = ContainerNameFromTemplate(*object);
        if (name.empty())
        {
            TraceWrite("TokenCSP - Failed to get container name");
            return CKR_FUNCTION_FAILED;
        }
        const CK_RV rv =
            WriteCertificate(name.c_str(), static_cast<const uint8_t*>(object->GetValue(CKA_VALUE)),
                             object->GetLength(CKA_VALUE), handle);
        if (rv != CKR_OK)
            TraceWrite("TokenCSP - Failed to write certificate");
        return rv;
    }
    case CKO_PRIVATE_KEY:
    {
        const std::string name = ContainerNameFromTemplate(*object);
        std::vector<uint8_t> buffer;
        const bool encoded = EncodeRsaKeyObject(*object, buffer);
        // Stays the result when the key cannot be encoded or its key spec cannot be determined.
        CK_RV rv = CKR_FUNCTION_FAILED;
        uint32_t keySpec = 0;
        CK_ULONG bits = 0;
        if (!encoded)
            TraceWrite("TokenCSP - Failed to encode key");
        else if (GetKeySpecFromTemplate(*object, &keySpec, &bits))
        {
            rv = WritePrivateKey(name.c_str(), keySpec, buffer.data(), buffer.size(), handle);
            if (rv != CKR_OK)
                TraceWrite("TokenCSP - Failed to write private key");
        }
        // The buffer holds the encoded private key, so it is wiped on the failure paths too.
        SecureWipe(buffer.data(), buffer.size());
        return rv;
    }
    // Reports success without making an object; the handle stays 0.
    case CKO_PUBLIC_KEY:
        // The public key comes with its private key.
        return CKR_OK;
    case CKO_DATA:
    {
        std::vector<uint8_t> encoded;
        auto part = [&](CK_ATTRIBUTE_TYPE type)
        { return static_cast<const uint8_t*>(object->GetValue(type)); };
        if (!EncodeDataObject(part(CKA_APPLICATION), object->GetLength(CKA_APPLICATION), part(CKA_LABEL),
                              object->GetLength(CKA_LABEL), part(CKA_OBJECT_ID),
                              object->GetLength(CKA_OBJECT_ID), part(CKA_VALUE), object->GetLength(CKA_VALUE),
                              encoded))
            return CKR_FUNCTION_FAILED;
        bool isPrivate = false;
        object->GetFlag(CKA_PRIVATE, &isPrivate);
        const CK_RV rv = WriteDataObject(isPrivate, encoded.data(), encoded.size(), handle);
        if (rv != CKR_OK)
            TraceWrite("TokenCSP - Failed to write data object");
        return rv;
    }
    default:
        return CKR_FUNCTION_FAILED;
    }
}

// This class refuses to import private keys, as it refuses to write or delete data objects below.
// CreateObject and DestroyObject call these methods virtually, so a derived class adds support by
// overriding them.
CK_RV CTokenCSP::WritePrivateKey(const char*, uint32_t, const uint8_t*, size_t, CK_OBJECT_HANDLE*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenCSP::WriteDataObject(bool, const uint8_t*, size_t, CK_OBJECT_HANDLE*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenCSP::DeleteDataObject(MyObject&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenCSP::DestroyObject(CK_OBJECT_HANDLE handle)
{
    CriticalHold hold(m_lock);
    if (!m_loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    MyObject* object = m_objects.Get(handle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv;
    switch (ClassOf(*object))
    {
    case CKO_DATA:
        rv = DeleteDataObject(*object);
        break;
    case CKO_CERTIFICATE:
        rv = DeleteCertificate(*object);
        break;
    // Nothing is deleted at the provider: only the object leaves the list, and the container keeps
    // its key pair.
    case CKO_PUBLIC_KEY:
        rv = CKR_OK;
        break;
    case CKO_PRIVATE_KEY:
        rv = DeleteKeyContainer(*object);
        break;
    default:
        rv = CKR_FUNCTION_FAILED;
    }
    // Pairs with the Get above. The object must not be used after this.
    m_objects.Release(handle);
    m_objects.Remove(handle);
    return rv;
}

CK_RV CTokenCSP::DeleteCertificate(MyObject& object)
{
    const std::string name =
        NameFromBytes(static_cast<const uint8_t*>(object.GetValue(CKA_ID)), object.GetLength(CKA_ID));
    // The name is empty when the CKA_ID is missing or holds a byte outside 0x20 to 0x7F.
    if (name.empty())
        return CKR_FUNCTION_FAILED;
    RemoveStoredCertificate(name, static_cast<const uint8_t*>(object.GetValue(CKA_VALUE)),
                            object.GetLength(CKA_VALUE));
    return CKR_OK;
}

CK_RV CTokenCSP::DeleteKeyContainer(MyObject& object)
{
    const std::string name =
        NameFromBytes(static_cast<const uint8_t*>(object.GetValue(CKA_ID)), object.GetLength(CKA_ID));
    // An empty name must stop here: with a prefix configured, AcquireContext would go on to delete
    // the container named by the prefix alone.
    if (name.empty())
        return CKR_FUNCTION_FAILED;
    HCRYPTPROV context = 0;
    if (!AcquireContext(&context, name.c_str(), CRYPT_DELETEKEYSET))
    {
        TraceWrite("TokenCSP - Failed to delete container (%s)", FormatSystemError());
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV CTokenCSP::FindObjects(CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count)
{
    const CK_RV rv = CToken::FindObjects(pattern, handles, count);
    if (rv == CKR_OK && handles && *count > 0)
    {
        CriticalHold hold(m_lock);
        // Remembers the first hit, whose container Login and LoginThroughProvider then use. A
        // search that finds nothing leaves the earlier choice in place.
        m_defaultObject = handles[0];
    }
    return rv;
}
