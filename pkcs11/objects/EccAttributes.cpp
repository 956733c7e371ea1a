// The EC key's conversions to PKCS#11 attribute sets.

#include "pkcs11/objects/KeyAttributes.h"

#include <cstring>

#include "der/asn1/Der.h"
#include "der/crypto/Ecc.h"
#include "pkcs11/objects/CAttributes.h"

bool EcKeyToAttributes(const CKeyECC& key, int withPrivate, CAttributes& attributes)
{
    const uint64_t bytes = key.bytes;
    if (key.bits == 0 || !key.x || !key.y || bytes > kEccMaxBytes)
        return false;
    bool stored = false;
    // The PKCS#11 form: OCTET STRING { 04 || X || Y }, the uncompressed X9.62
    // point that applications and other modules expect; at most 4 head
    // bytes for 2 x 128 + 1 bytes.
    uint8_t point[2 * kEccMaxBytes + 5];
    uint8_t xy[2 * kEccMaxBytes + 1];
    xy[0] = 0x04;
    memcpy(xy + 1, key.x, bytes);
    memcpy(xy + 1 + bytes, key.y, bytes);
    uint64_t length = sizeof(point);
    if (DerEncodeValue(kDerTagOctetString, xy, 2 * bytes + 1, point, &length) == kDerOk &&
        attributes.SetValue(CKA_EC_POINT, point, length) == CKR_OK)
        stored = true;
    if (withPrivate == 1 && key.hasPrivate && key.d && attributes.SetValue(CKA_VALUE, key.d, bytes) == CKR_OK)
        stored = true;
    return stored;
}

bool CAttributes::AddEcPoint()
{
    Lock();
    const void* value = nullptr;
    const void* params = nullptr;
    CK_ULONG valueLength = 0;
    CK_ULONG paramsLength = 0;
    bool ok = GetValueRef(CKA_VALUE, &value, &valueLength) == CKR_OK &&
              GetValueRef(CKA_EC_PARAMS, &params, &paramsLength) == CKR_OK && value && params &&
              reinterpret_cast<uintptr_t>(value) != kAttributeUnavailable &&
              reinterpret_cast<uintptr_t>(params) != kAttributeUnavailable;
    CKeyECC key;
    // The key copies both values before the set changes.
    ok = ok &&
         key.LoadPrivate(static_cast<const uint8_t*>(params), paramsLength, valueLength,
                         static_cast<const uint8_t*>(value)) &&
         EcKeyToAttributes(key, 0, *this);
    Unlock();
    return ok;
}
