// EC key-pair generation on the named curves: the private value and the
// public point from the module's own code, written as CKA_VALUE and
// CKA_EC_POINT into the templates, and the two key objects created through
// the session.

#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/objects/KeyAttributes.h"

#include <cstring>

#include "der/asn1/Der.h"
#include "der/crypto/Ecc.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/KeyGenSupport.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/types/Pkcs11.h"

namespace
{

const KeyGenTexts kEcTexts = {
    "EngineKeyGenEC - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY",
    "EngineKeyGenEC - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY",
    "EngineKeyGenEC - Specified CKA_KEY_TYPE in public key template not CKK_EC",
    "EngineKeyGenEC - Specified CKA_KEY_TYPE in private key template not CKK_EC",
    "EngineKeyGenEC - Failed to create private key",
    "EngineKeyGenEC - Failed to create public key",
};

// Returns the table row by value so that the constructor can hand it to CEngine in its initialiser
// list.
CK_MECHANISM_INFO KeyGenInfo()
{
    CK_MECHANISM_INFO info{};
    CEngineKeyGenEcc::MechanismInfo(&info);
    return info;
}

// Frees the curve on every way out of the block that holds it. A copy would free the same curve
// twice, so keep it a single local.
struct CurveHold
{
    EccCurve* curve;
    ~CurveHold() { EccCurveFree(curve); }
};

} // namespace

// Relies on the mechanism table having a row for CKM_EC_KEY_PAIR_GEN, as the result of Find is
// used directly.
void CEngineKeyGenEcc::MechanismInfo(CK_MECHANISM_INFO* info)
{
    if (!info)
        return;
    // The mechanism table's row.
    *info = MechanismTable::Find(CKM_EC_KEY_PAIR_GEN)->Info();
}

CEngineKeyGenEcc::CEngineKeyGenEcc(Session* session) : CEngine(session, CKM_EC_KEY_PAIR_GEN, KeyGenInfo()) {}

CK_RV CEngineKeyGenEcc::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    const CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    return KeyGenInitOperation("EngineKeyGenEC", operation, mechanism, key, rv);
}

CK_RV CEngineKeyGenEcc::CurveFromParams(const uint8_t* der, size_t length, char* name, size_t size)
{
    char oid[64] = "";
    // The pointer and length tests come first so that der[0] can be read. A length of 2 or less
    // holds at most a tag and a length byte, with no identifier. Bad encoding and an unknown curve
    // both end in the same code.
    if (!der || length <= 2 || der[0] != kDerTagOid || DerOidToText(der, length, oid, sizeof oid) != kDerOk ||
        !oid[0] || !EccCurveName(oid, name, size, nullptr))
        return kEccCurveUnsupported;
    TraceWrite("EngineKeyGenEC - Using elliptic curve '%s'", name);
    return CKR_OK;
}

// Both paths report failure and leave key untouched, so unless a derived class overrides this,
// GenerateKeyPair makes the key itself.
CK_RV CEngineKeyGenEcc::GenerateWithProvider(const char* curveName, CKeyECC& key)
{
    uint64_t bits = 0;
    (void)key;
    if (!curveName || !EccCurveBits(curveName, bits))
        return CKR_FUNCTION_FAILED;
    // The system key provider (CNG) answers every call with NTE_FAIL
    // (0x80090020) on this platform; the module's own code takes over.
    return CKR_FUNCTION_FAILED;
}

CK_RV CEngineKeyGenEcc::GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    KeyGenHandOut(publicKey, privateKey, 0, 0);
    SetIdle();
    CK_RV rv = KeyGenCheckTemplates(kEcTexts, publicPattern, privatePattern, CKK_EC);
    if (rv != CKR_OK)
        return rv;
    const void* paramsRef = nullptr;
    CK_ULONG paramsLength = 0;
    // Only an absent or unavailable attribute is incomplete. A null or too short value goes on to
    // CurveFromParams, which refuses it as unsupported.
    if (publicPattern.GetValueRef(CKA_EC_PARAMS, &paramsRef, &paramsLength) != CKR_OK ||
        reinterpret_cast<uintptr_t>(paramsRef) == kAttributeUnavailable)
    {
        TraceWrite("EngineKeyGenEC - Attribute CKA_EC_PARAMS missing");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // The curve is kept by name from here on, since completing the templates below may move the
    // bytes paramsRef points to.
    char curveName[CKeyECC::kTextSize] = "";
    if (CurveFromParams(static_cast<const uint8_t*>(paramsRef), paramsLength, curveName, sizeof curveName) !=
        CKR_OK)
    {
        TraceWrite("EngineKeyGenEC - Attribute CKA_EC_PARAMS invalid (or unsupported)");
        return kEccCurveUnsupported;
    }
    rv = KeyGenSetClassAndType(publicPattern, privatePattern, CKK_EC);
    // The private template gets the same parameters, so that the private key object also names its
    // curve.
    if (rv == CKR_OK)
        rv = privatePattern.CopyValue(CKA_EC_PARAMS, publicPattern);
    if (rv != CKR_OK)
        return rv;

    CKeyECC key;
    if (GenerateWithProvider(curveName, key) != CKR_OK)
    {
        uint64_t bits = 0;
        CurveHold curve{EccCurveFromName(curveName)};
        // The order matters: Create prepares the key for the curve's size before EccGenerateKey
        // writes d, x and y, and the curve pointer is tested before it is used.
        if (!EccCurveBits(curveName, bits) || !key.Create(bits, true) || !curve.curve ||
            !EccGenerateKey(key.d, key.x, key.y, curve.curve))
        {
            TraceWrite("EngineKeyGenEC - Failed to generate key pair");
            return CKR_FUNCTION_FAILED;
        }
        // Set only once the private value exists; EcKeyToAttributes then finds a key marked as
        // complete.
        key.hasPrivate = 1;
    }
    // The extra test for CKA_VALUE makes sure that no private key object is created without its
    // private value.
    if (!EcKeyToAttributes(key, 1, privatePattern) || !privatePattern.Has(CKA_VALUE))
    {
        TraceWrite("EngineKeyGenEC - Failed to convert private key");
        return CKR_FUNCTION_FAILED;
    }
    if (!EcKeyToAttributes(key, 0, publicPattern))
    {
        TraceWrite("EngineKeyGenEC - Failed to convert public key");
        return CKR_FUNCTION_FAILED;
    }
    // Both templates are complete by now, so a caller without a session can read the key from
    // them; the handles stay 0.
    if (!m_session)
        return CKR_OK;
    return KeyGenCreateObjects(kEcTexts, m_session, publicPattern, privatePattern, publicKey, privateKey);
}
