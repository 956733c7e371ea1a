#include "pkcs11/tokens/CTokenVSC.h"

#include "der/crypto/Pbkdf2.h"
#include "der/crypto/Random.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"

#include <cstring>
#include <new>

namespace
{

// PBKDF2 rounds of the in-memory PIN verifier.
constexpr uint32_t kPinIterations = 10000;

// A CK_BBOOL attribute: -1 absent (or not one byte), else 0 or 1.
int ReadFlag(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    bool value = false;
    return set.GetFlag(type, &value) ? (value ? 1 : 0) : -1;
}

CK_OBJECT_CLASS ReadClass(const CAttributes& set)
{
    CK_OBJECT_CLASS objectClass = ~CK_OBJECT_CLASS{0};
    set.GetUlong(CKA_CLASS, &objectClass);
    return objectClass;
}

} // namespace

CTokenVSC::~CTokenVSC()
{
    SecureWipe(m_pinSalt, sizeof m_pinSalt);
    SecureWipe(m_pinVerifier, sizeof m_pinVerifier);
    m_pinSet = 0;
}

CK_RV CTokenVSC::Open(CK_SLOT_ID slotId, const char* path)
{
    CriticalHold hold(m_lock);
    const CK_RV rv = Initialize(slotId);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenVSC - Generic initialization failed");
        return rv;
    }

    // The manufacturer is the company name up to its first ','.
    char company[33];
    StrCopyN(company, ProductIdentityCompanyName(), sizeof company - 1);
    if (char* comma = std::strchr(company, ','))
        *comma = 0;
    SetPaddedText(m_info.manufacturerID, sizeof m_info.manufacturerID, company);
    m_info.flags = CKF_RNG;

    if (path)
    {
        // Token files are read by the soft-token file layer; until a token
        // file can be read the token is not offered.
        TraceWrite("TokenVSC - Adding %s", path);
        TraceWrite("TokenVSC - Failed to read token from file");
        return CKR_FUNCTION_FAILED;
    }
    TraceWrite("TokenVSC - Adding session token");
    BuildSessionTokenInfo();
    return CKR_OK;
}

void CTokenVSC::BuildSessionTokenInfo()
{
    m_path[0] = 0;
    // Ready for use as it is: no PIN to set, no login required.
    m_info.flags |= CKF_TOKEN_INITIALIZED;
    SetPaddedText(m_info.label, sizeof m_info.label, "Virtual Token");
    SetPaddedText(m_info.model, sizeof m_info.model, "Virtual");
    m_info.hardwareVersion = CK_VERSION{6, 9};
    m_info.firmwareVersion = CK_VERSION{6, 9};
    // The serial number is the module's own file version as four two-digit
    // numbers ("06090000").
    char version[32];
    HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
    SetPaddedText(m_info.serialNumber, sizeof m_info.serialNumber, version);
}

const char* CTokenVSC::GetFileName()
{
    return m_path;
}

bool CTokenVSC::IsTokenPresent(bool)
{
    return true;
}

CK_RV CTokenVSC::Reinitialize()
{
    CriticalHold hold(m_lock);
    if (!m_path[0])
        return CKR_OK;
    return CToken::Reinitialize();
}

// ---- PIN and login -----------------------------------------------------------------

bool CTokenVSC::DerivePinVerifier(const CBuffer& pin, uint8_t* verifier)
{
    static const uint8_t kEmpty = 0;
    const uint8_t* bytes = pin.length ? pin.data : &kEmpty;
    return Pbkdf2Sha1(bytes, pin.length, m_pinSalt, sizeof m_pinSalt, kPinIterations, verifier,
                      kPinVerifierSize);
}

bool CTokenVSC::CheckPin(const CBuffer& pin, bool* matches)
{
    uint8_t verifier[kPinVerifierSize];
    const bool derived = DerivePinVerifier(pin, verifier);
    *matches = derived && SecureEqual(verifier, m_pinVerifier, sizeof verifier);
    SecureWipe(verifier, sizeof verifier);
    return derived;
}

CK_RV CTokenVSC::StorePin(const CBuffer& pin)
{
    uint8_t salt[kPinSaltSize];
    uint8_t verifier[kPinVerifierSize];
    const uint8_t oldSet = m_pinSet;
    uint8_t oldSalt[kPinSaltSize];
    std::memcpy(oldSalt, m_pinSalt, sizeof oldSalt);

    CK_RV rv = RandomGenerate(salt, sizeof salt);
    if (rv == CKR_OK)
    {
        std::memcpy(m_pinSalt, salt, sizeof salt);
        if (DerivePinVerifier(pin, verifier))
        {
            std::memcpy(m_pinVerifier, verifier, sizeof verifier);
            m_pinSet = 1;
        }
        else
        {
            std::memcpy(m_pinSalt, oldSalt, sizeof oldSalt);
            m_pinSet = oldSet;
            rv = CKR_DEVICE_ERROR;
        }
    }
    SecureWipe(salt, sizeof salt);
    SecureWipe(oldSalt, sizeof oldSalt);
    SecureWipe(verifier, sizeof verifier);
    return rv;
}

bool CTokenVSC::IsLoggedIn(CK_USER_TYPE user, const CBuffer*)
{
    if (user != CKU_USER && user != TOKEN_ANY_USER)
        return false;
    bool loggedIn;
    {
        CriticalHold hold(m_lock);
        loggedIn = m_loggedIn != 0;
    }
    return loggedIn && AutomaticLogout();
}

CK_RV CTokenVSC::Login(CK_USER_TYPE user, const CBuffer& pin)
{
    {
        CriticalHold hold(m_lock);
        if (user != CKU_USER)
        {
            TraceWrite("TokenVSC - User type not supported (%u)", static_cast<uint32_t>(user));
            return CKR_USER_TYPE_INVALID;
        }
        m_lastLoginUser = CKU_USER;
        if (!m_pinSet)
        {
            // No PIN yet: the first login makes its PIN the user PIN.
            const CBuffer none;
            const CK_RV rv = SetPin(TOKEN_ANY_USER, none, pin);
            if (rv != CKR_OK)
            {
                TraceWrite("TokenVSC - Failed to set initial pin");
                return rv;
            }
        }
        else
        {
            bool matches = false;
            if (!CheckPin(pin, &matches))
            {
                TraceWrite("TokenVSC - Failed to derive key from pin");
                return CKR_DEVICE_ERROR;
            }
            if (!matches)
            {
                TraceWrite("TokenVSC - Pin incorrect");
                ++m_wrongPins;
                return CKR_PIN_INCORRECT;
            }
        }
        m_loggedIn = 1;
        m_wrongPins = 0;
    }
    LoadObjects();
    return CKR_OK;
}

CK_RV CTokenVSC::Logout()
{
    CriticalHold hold(m_lock);
    m_objects.DropPrivateObjects(CK_TRUE);
    m_loggedIn = 0;
    return CKR_OK;
}

CK_RV CTokenVSC::SetPin(CK_USER_TYPE, const CBuffer& oldPin, const CBuffer& newPin)
{
    CriticalHold hold(m_lock);
    if (m_pinSet)
    {
        bool matches = false;
        if (!CheckPin(oldPin, &matches))
        {
            TraceWrite("TokenVSC - Failed to derive key from old pin");
            return CKR_DEVICE_ERROR;
        }
        if (!matches)
        {
            TraceWrite("TokenVSC - Old pin incorrect");
            if (m_loggedIn)
                Logout();
            return CKR_PIN_INCORRECT;
        }
    }
    const CK_RV rv = StorePin(newPin);
    if (rv != CKR_OK)
        TraceWrite("TokenVSC - Failed to derive key from new pin");
    return rv;
}

// ---- Objects ----------------------------------------------------------------------------

CK_RV CTokenVSC::IsIdInUse(CK_OBJECT_CLASS objectClass, const void* id, CK_ULONG length,
                           CK_OBJECT_HANDLE except)
{
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY)
        return CKR_OK;
    CAttributes pattern;
    CK_RV rv = pattern.Reset(2);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_CLASS, &objectClass, sizeof objectClass);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_ID, length ? id : nullptr, length);
    if (rv != CKR_OK)
        return rv;
    // Two matches at most tell whether an object other than except has it.
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 2;
    m_objects.Find(pattern, found, &count, 0, true);
    for (CK_ULONG i = 0; i < count; ++i)
        if (found[i] != except)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

CK_RV CTokenVSC::CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle)
{
    if (!handle || !object)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    *handle = 0;
    if (m_objects.Count() >= kMaxObjects)
    {
        TraceWrite("TokenVSC - Too many objects (%u allowed)", static_cast<uint32_t>(kMaxObjects));
        return CKR_DEVICE_MEMORY;
    }
    object->Lock();
    CK_RV rv = IsIdInUse(ReadClass(*object), object->GetValue(CKA_ID), object->GetLength(CKA_ID), 0);
    object->Unlock();
    if (rv != CKR_OK)
    {
        TraceWrite("TokenVSC - CKA_ID already used");
        return rv;
    }
    // The store owns the object from here, also when it refuses it.
    return m_objects.Add(object.release(), handle);
}

CK_RV CTokenVSC::DestroyObject(CK_OBJECT_HANDLE handle)
{
    CriticalHold hold(m_lock);
    if (!m_objects.Get(handle))
    {
        TraceWrite("TokenVSC - Object handle invalid");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // Gives up the reference just taken.
    m_objects.Remove(handle);
    return CKR_OK;
}

CK_RV CTokenVSC::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values)
{
    CriticalHold hold(m_lock);
    MyObject* object = m_objects.Get(handle);
    if (!object)
    {
        TraceWrite("TokenVSC - Object handle invalid");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = CKR_OK;
    if (values.Has(CKA_ID))
    {
        // The object's own value is no conflict.
        values.Lock();
        rv = IsIdInUse(ReadClass(*object), values.GetValue(CKA_ID), values.GetLength(CKA_ID), handle);
        values.Unlock();
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Specified CKA_ID already used");
    }
    if (rv == CKR_OK && ReadFlag(*object, CKA_MODIFIABLE) != 1)
    {
        TraceWrite("TokenVSC - Modify of object not allowed");
        rv = CKR_ATTRIBUTE_READ_ONLY;
    }
    if (rv == CKR_OK)
    {
        rv = object->CopyFrom(values, false);
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Failed to modify object");
    }
    m_objects.Release(handle);
    return rv;
}
