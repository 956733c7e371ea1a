/*
 * Presents a key-store file, or a bare environment name without a folder, as a write-protected
 * token. Load settles the path, and LoadTokenInfo turns it into the label and token information.
 * No login succeeds here, and signing, decrypting, key generation and the storing of keys or
 * certificates end in an error code after a trace line; the one object these methods store is the
 * information object that CreateObject passes to AddObject. State is guarded by m_lock, which Load
 * and CreateObject hold while calling methods that take it again, so the lock must be re-entrant
 * for its thread.
 */
#include "pkcs11/tokens/CTokenLocal.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr char kNotImplemented[] = "NOT IMPLEMENTED";
constexpr char kTokenInfoLabel[] = "Soft Token Info";

CK_OBJECT_CLASS ReadClass(const CAttributes& set)
{
    // The start value stands for a set without CKA_CLASS. It matches none of the classes tested by
    // the callers, so such an object is refused.
    CK_OBJECT_CLASS objectClass = ~CK_OBJECT_CLASS{0};
    set.GetUlong(CKA_CLASS, &objectClass);
    return objectClass;
}

// Accepts both separator styles and returns whichever comes later, or null when the path has
// neither. A null result is what marks a bare environment name throughout this class.
const char* LastSeparator(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    return slash > backslash ? slash : backslash;
}

} // namespace

CTokenLocal::~CTokenLocal()
{
    CTokenLocal::Unload();
}

// Resets the generic state first and then what this class adds, all under one hold of the lock, so
// no other thread that takes the lock sees a half-unloaded token. The kept PIN is freed here as
// well as in Logout, for a token unloaded without a logout.
CK_RV CTokenLocal::Unload()
{
    CriticalHold hold(m_lock);
    CTokenVSC::Unload();
    m_localHandle = 0;
    m_keptPin.Free();
    return CKR_OK;
}

// A name without a folder has no file that could go missing, so it counts as present.
bool CTokenLocal::IsFilePresent() const
{
    return !LastSeparator(m_path) || HelperFileExists(m_path);
}

bool CTokenLocal::FindKeyObject(CK_OBJECT_HANDLE key)
{
    return m_objects.Contains(key);
}

// Refuses only a path that does not fit m_path. A failed generic initialization is traced, the
// result of LoadTokenInfo is not looked at, and the call still returns CKR_OK with the token write
// protected.
CK_RV CTokenLocal::Load(CK_SLOT_ID slotId, const char* path)
{
    CriticalHold hold(m_lock);
    std::string chosen = path ? path : "";
    if (chosen.size() >= sizeof m_path)
    {
        TraceWrite("TokenLocal - Path of local token too long");
        return CKR_ARGUMENTS_BAD;
    }
    // A key-store file next to a token file of the same name is served
    // under the token file's path.
    char extension[kHelperMaxPath];
    if (HelperGetSoftTokenExtension(extension, sizeof extension))
    {
        // The last dot counts only when it lies behind the last separator: in "/a.b/key" the dot
        // belongs to the folder, so there is no extension to replace. The extension text includes
        // its dot, as the comparison starts at the dot.
        const size_t dot = chosen.rfind('.');
        const char* separator = LastSeparator(chosen.c_str());
        const size_t folderEnd = separator ? static_cast<size_t>(separator - chosen.c_str()) : 0;
        if (dot != std::string::npos && (!separator || dot > folderEnd) &&
            StrCompareNoCase(chosen.c_str() + dot, extension) != 0)
        {
            const std::string sibling = chosen.substr(0, dot) + extension;
            // The sibling can be longer than the path already checked, so its size is tested
            // again. This keeps the copy into m_path from cutting a name short.
            if (sibling.size() < sizeof m_path && HelperFileExists(sibling.c_str()))
                chosen = sibling;
        }
    }
    StrCopyN(m_path, chosen.c_str(), sizeof m_path - 1);
    TraceWrite("TokenLocal - Adding '%s'", m_path);
    if (Initialize(slotId) != CKR_OK)
        TraceWrite("TokenLocal - Generic initialization failed");
    else
    {
        // Set before LoadTokenInfo, which reads the environment name for the label and the version
        // for the hardware version.
        StrCopyN(m_environment, "UNKNOWN", sizeof m_environment - 1);
        m_localHandle = 0;
        m_environmentVersion = 0;
        TraceWrite("TokenLocal - Failed to load local environment");
        LoadTokenInfo();
    }
    TraceWrite("TokenLocal - Token error, will be write protected");
    // Must follow LoadTokenInfo, which assigns the flags as a whole and would wipe out this bit.
    m_info.flags |= CKF_WRITE_PROTECTED;
    return CKR_OK;
}

// Fills the fields of this token kind first, then runs the generic load, and derives the serial
// number only if that succeeded.
CK_RV CTokenLocal::LoadTokenInfo()
{
    CriticalHold hold(m_lock);
    // The label: the file name up to its first '.'; a path without folder
    // names the environment too.
    const char* separator = LastSeparator(m_path);
    std::string name(separator ? separator + 1 : m_path);
    const size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.resize(dot);
    char label[33];
    if (separator)
        StrCopyN(label, name.c_str(), 32);
    else
    {
        // The 3 counts the space and the two brackets. With "UNKNOWN" the suffix takes 7 + 3 = 10
        // characters, so at most 22 of the name are kept and the label fills its 32 exactly. The
        // name is shortened rather than the environment; a suffix of 32 or more leaves no room for
        // the name, and snprintf cuts the rest.
        const size_t suffix = std::strlen(m_environment) + 3;
        const int keep = static_cast<int>(suffix < 32 ? 32 - suffix : 0);
        std::snprintf(label, sizeof label, "%.*s [%s]", keep, name.c_str(), m_environment);
    }
    // Reached with an empty label when the file name starts with a dot, such as "/keys/.p12". The
    // other form always contains its brackets.
    if (!label[0])
        StrCopyN(label, "-", 1);
    SetPaddedText(m_info.label, sizeof m_info.label, label);
    SetPaddedText(m_info.manufacturerID, sizeof m_info.manufacturerID, ProductIdentityCompanyName());
    SetPaddedText(m_info.model, sizeof m_info.model, "Local Token");
    m_info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    m_info.firmwareVersion = CK_VERSION{6, 9};
    // The high byte is the major and the low byte the minor number: 0x0102 would read as 1.2.
    m_info.hardwareVersion = CK_VERSION{static_cast<CK_BYTE>((m_environmentVersion >> 8) & 0xFF),
                                        static_cast<CK_BYTE>(m_environmentVersion & 0xFF)};
    const CK_RV rv = CTokenVSC::LoadTokenInfo();
    if (rv != CKR_OK)
    {
        TraceWrite("LocalToken - Generic load information failed");
        return rv;
    }
    return DeriveSerialNumber();
}

// The token's own RSA engine has the first choice. A null result means it does not take the
// mechanism, and the software engines are asked next.
CEngine* CTokenLocal::CreateEngine(CK_MECHANISM_TYPE type, Session* session)
{
    if (CEngine* engine = CreateRsaLocalEngine(type, session, this))
        return engine;
    return CToken::CreateEngine(type, session);
}

// The file is checked before the generic part runs, so a removed file is reported as an absent
// token and not as a failed reinitialization.
CK_RV CTokenLocal::Reinitialize()
{
    CriticalHold hold(m_lock);
    if (!IsFilePresent())
    {
        TraceWrite("TokenLocal - '%s' removed", m_path);
        return CKR_TOKEN_NOT_PRESENT;
    }
    const CK_RV rv = CTokenVSC::Reinitialize();
    if (rv != CKR_OK)
        TraceWrite("TokenLocal - Generic reinitialization failed");
    return rv;
}

CK_RV CTokenLocal::InitToken(const CBuffer&, const CBuffer&)
{
    // Deleting the key store or the file needs the authority of a PIN the
    // token does not have.
    TraceWrite("TokenLocal - Token has no pin, '%s' not initialized", m_path);
    return CKR_PIN_INCORRECT;
}

// Reports no change even after the file is removed; that is noticed by Reinitialize.
bool CTokenLocal::HasChanged()
{
    return false;
}

bool CTokenLocal::IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin)
{
    return IsLoggedInWithKeptPin(user, pin, m_keptPin);
}

// The PIN is not examined. A user type other than CKU_USER gets its own error code, every other
// call gets CKR_PIN_INCORRECT, and whether the file exists changes only the trace line.
CK_RV CTokenLocal::Login(CK_USER_TYPE user, const CBuffer&)
{
    if (user != CKU_USER)
    {
        TraceWrite("TokenLocal - User type (%d) not supported", static_cast<int>(user));
        return CKR_USER_TYPE_INVALID;
    }
    CriticalHold hold(m_lock);
    if (IsFilePresent())
        TraceWrite("TokenLocal - Login failed");
    else
        TraceWrite("TokenLocal - Failed to create token %s", kNotImplemented);
    return CKR_PIN_INCORRECT;
}

// Clearing m_privateLoaded along with the private objects lets LoadObjects go through the private
// part again after a later login.
CK_RV CTokenLocal::Logout()
{
    CriticalHold hold(m_lock);
    m_objects.DropPrivateObjects(CK_TRUE);
    m_loggedIn = 0;
    m_privateLoaded = 0;
    m_keptPin.Free();
    return CKR_OK;
}

CK_RV CTokenLocal::SetPin(CK_USER_TYPE, const CBuffer& oldPin, const CBuffer& newPin)
{
    // An existing file or a given old PIN makes this a change of PIN; only without both is it the
    // setting of a first PIN. The policy is checked before anything else, so a bad new PIN gets
    // its specific error instead of CKR_PIN_INCORRECT.
    if (IsFilePresent() || oldPin.length)
    {
        const CK_RV rv = CheckPinPolicy(newPin, oldPin);
        if (rv != CKR_OK)
        {
            TraceWrite("TokenLocal - New pin not valid");
            return rv;
        }
        // Equal PINs are refused only while the PIN history setting is on. Two empty PINs count as
        // equal, and the length test keeps memcmp from being called on buffers that may be null.
        if (m_pinHistorySetting != 0 && oldPin.length == newPin.length &&
            (!newPin.length || std::memcmp(oldPin.data, newPin.data, newPin.length) == 0))
        {
            TraceWrite("TokenLocal - New pin identical to old pin");
            return CKR_PIN_INVALID;
        }
        TraceWrite("TokenLocal - Failed to login");
        return CKR_PIN_INCORRECT;
    }
    // There is no old PIN to compare with, so the new one is passed in both places.
    const CK_RV rv = CheckPinPolicy(newPin, newPin);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenLocal - Initial pin not valid");
        return rv;
    }
    TraceWrite("TokenLocal - Initialize pin");
    return Login(CKU_USER, newPin);
}

// Accepts just one kind of object: a data object with CKA_TOKEN true and the label "Soft Token
// Info", compared over 15 characters without the terminating zero. The handle is zeroed before
// these checks, so a refused object leaves 0 in it.
CK_RV CTokenLocal::AddObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle)
{
    if (!object || !handle)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    *handle = 0;
    bool token = false;
    if (ReadClass(*object) != CKO_DATA || !object->GetFlag(CKA_TOKEN, &token) || !token ||
        !object->Equals(CKA_LABEL, kTokenInfoLabel, sizeof kTokenInfoLabel - 1))
        return CKR_FUNCTION_FAILED;
    // The length includes the terminating zero, so the stored path can be read back as a C string.
    const CK_RV rv = object->SetValue(kPathAttribute, m_path, static_cast<CK_ULONG>(std::strlen(m_path) + 1));
    if (rv != CKR_OK)
        return rv;
    // release() gives up ownership before the result of Add is known, so from here on the object
    // belongs to m_objects even if Add fails.
    return m_objects.Add(object.release(), handle);
}

CK_RV CTokenLocal::CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle)
{
    if (!object || !handle)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    *handle = 0;
    switch (ReadClass(*object))
    {
    case CKO_VENDOR_PKCS12:
        TraceWrite("TokenLocal - Failed to write pkcs12 %s", kNotImplemented);
        return CKR_FUNCTION_FAILED;
    case CKO_CERTIFICATE:
        TraceWrite("TokenLocal - Failed to write certificate %s", kNotImplemented);
        return CKR_FUNCTION_FAILED;
    case CKO_PRIVATE_KEY:
    case CKO_PUBLIC_KEY:
    {
        // The key is encoded as it would go to the key store.
        std::vector<uint8_t> buffer;
        // The result only selects the trace line; both outcomes return CKR_FUNCTION_FAILED. A key
        // without a modulus, such as an EC key, counts as failed to encode.
        const bool encoded = EncodeRsaKeyObject(*object, buffer);
        std::fill(buffer.begin(), buffer.end(), 0);
        if (!encoded)
            TraceWrite("TokenLocal - Failed to encode private key");
        else
            TraceWrite("TokenLocal - Failed to write key %s", kNotImplemented);
        return CKR_FUNCTION_FAILED;
    }
    case CKO_DATA:
        return AddObject(std::move(object), handle);
    default:
        return CKR_FUNCTION_FAILED;
    }
}

CK_RV CTokenLocal::DestroyObject(CK_OBJECT_HANDLE)
{
    TraceWrite("TokenLocal - Destroy objects not supported, delete entire soft token instead");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenLocal::SetAttributeValue(CK_OBJECT_HANDLE, CAttributes&)
{
    return CKR_FUNCTION_FAILED;
}

// Adds no objects itself and only keeps the two loaded flags.
CK_RV CTokenLocal::LoadObjects()
{
    CriticalHold hold(m_lock);
    if (!m_publicLoaded)
    {
        TraceWrite("LocalToken - Load certificates ...");
        TraceWrite("LocalToken - Load certificates ... done");
        TraceWrite("LocalToken - Load public keys ...");
        TraceWrite("LocalToken - Load public keys ... done");
    }
    if (m_loggedIn && !m_privateLoaded)
    {
        TraceWrite("LocalToken - Load private keys ...");
        TraceWrite("LocalToken - Load private keys ... done");
    }
    m_publicLoaded = 1;
    // Copies the login state instead of setting 1, so a call made before login leaves the private
    // part still to be loaded.
    m_privateLoaded = m_loggedIn;
    return CKR_OK;
}

CK_RV CTokenLocal::Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&)
{
    // The lookup only decides whether a line is traced. The result is the same for a known and an
    // unknown key, and the output buffer is not touched; Sign works alike.
    if (FindKeyObject(key))
        TraceWrite("TokenLocal - Failed to decrypt %s", kNotImplemented);
    return CKR_FUNCTION_FAILED;
}

CK_RV CTokenLocal::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&)
{
    if (FindKeyObject(key))
        TraceWrite("TokenLocal - Failed to create signature %s", kNotImplemented);
    return CKR_FUNCTION_FAILED;
}

// The modulus size is required, and its absence gets an error code of its own, apart from the
// general failure at the end.
CK_RV CTokenLocal::GenerateKeyPair(CK_MECHANISM_TYPE, CAttributes& publicPattern, CAttributes&,
                                   CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*)
{
    CK_ULONG bits = 0;
    if (!publicPattern.GetUlong(CKA_MODULUS_BITS, &bits))
    {
        TraceWrite("TokenLocal - CKA_MODULUS_BITS must be specified");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    const CK_BBOOL yes = CK_TRUE;
    // Usage flags the caller put in the public template are overwritten with true, even if given
    // as false, while absent ones are not added. The caller's template stays changed although the
    // call fails.
    for (CK_ATTRIBUTE_TYPE type : {CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP})
        if (publicPattern.Has(type))
            publicPattern.SetValue(type, &yes, 1);
    TraceWrite("TokenLocal - Failed to generate key pair %s", kNotImplemented);
    return CKR_FUNCTION_FAILED;
}
