// Conversion between RSA keys and the attribute sets of key objects: a
// private key loaded from its object, a key written into a template, and
// the completion of an imported private key given by e, p and q alone.

#include "foundation/util/CriticalHold.h"
#include <cstring>

#include "der/crypto/Rsa.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/objects/KeyAttributes.h"
#include "pkcs11/types/Pkcs11Names.h"

namespace
{

// The library version of the module's CK_INFO.
constexpr uint64_t kLibraryVersion = 6 * 65536 + 9;

// The generator text of keys made by this module: the library description
// of CK_INFO (the product name cut to its 32 characters) without trailing
// blanks.  Taken from the product identity rather than from CryptoKi, whose
// lock comes before the session and attribute locks that callers hold here.
void LibraryDescription(char* text, size_t size)
{
    char product[64] = "";
    GetProductName(product, sizeof product);
    size_t length = strnlen(product, 32);
    while (length > 0 && product[length - 1] == ' ')
        --length;
    if (length >= size)
        length = size - 1;
    memcpy(text, product, length);
    text[length] = 0;
}

bool SameNumber(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength)
{
    while (aLength > 0 && *a == 0)
        ++a, --aLength;
    while (bLength > 0 && *b == 0)
        ++b, --bLength;
    return aLength == bLength && memcmp(a, b, aLength) == 0;
}

} // namespace

CK_RV RsaKeyToAttributes(const RsaKey& key, CAttributes& attributes)
{
    static const RsaPart order[RSA_PARTS] = {RSA_E, RSA_N, RSA_D, RSA_P, RSA_Q, RSA_DP, RSA_DQ, RSA_QINV};
    char description[64];
    const char* text = key.generator;
    uint64_t version = key.generatorVersion;
    if (!text)
    {
        LibraryDescription(description, sizeof description);
        text = description;
        version = kLibraryVersion;
    }
    CriticalHold hold(attributes);
    const int count = key.privateKey ? RSA_PARTS : 2;
    for (int i = 0; i < count; ++i)
    {
        const RsaValue& value = key.value[order[i]];
        CK_RV rv = attributes.SetValue(key.type[order[i]], value.data, (CK_ULONG)value.length);
        if (rv != CKR_OK)
            return rv;
    }
    CK_RV rv = attributes.SetValue(CKA_VENDOR_GENERATOR, text, (CK_ULONG)strlen(text));
    if (rv == CKR_OK)
        rv = attributes.SetValue(CKA_VENDOR_GENERATOR_VERSION, &version, sizeof version);
    return rv;
}

CK_RV CAttributes::GetRsaKey(RsaKey& key)
{
    CriticalHold hold(*this);
    key.privateKey = true;
    CK_RV result = CKR_OK;
    for (int i = 0; i < RSA_PARTS; ++i)
    {
        const void* value = GetValue(key.type[i]);
        const CK_ULONG length = GetLength(key.type[i]);
        if (!value || length == 0)
        {
            TraceWrite("RSA - Parameter %s missing", Pkcs11AttributeName(key.type[i]));
            if (result == CKR_OK)
                result = RSA_FAILED;
            continue;
        }
        if (!RsaKeySetValue(key, (RsaPart)i, static_cast<const uint8_t*>(value), (size_t)length) &&
            result == CKR_OK)
            result = CKR_HOST_MEMORY;
    }
    if (result != CKR_OK)
    {
        // Only the values: the key keeps its types and generator.
        for (int i = 0; i < RSA_PARTS; ++i)
            RsaKeySetValue(key, (RsaPart)i, nullptr, 0);
        key.privateKey = false;
        return result;
    }
    key.modulusBits = key.value[RSA_N].length * 8;
    return CKR_OK;
}

CK_RV CAttributes::CompleteRsaKey()
{
    CriticalHold hold(*this);
    const uint8_t* e = static_cast<const uint8_t*>(GetValue(CKA_PUBLIC_EXPONENT));
    const uint8_t* p = static_cast<const uint8_t*>(GetValue(CKA_PRIME_1));
    const uint8_t* q = static_cast<const uint8_t*>(GetValue(CKA_PRIME_2));
    if (!e || !p || !q)
        return CKR_OK;
    const CK_ULONG eLength = GetLength(CKA_PUBLIC_EXPONENT);
    const CK_ULONG pLength = GetLength(CKA_PRIME_1);
    if (pLength != GetLength(CKA_PRIME_2))
    {
        TraceWrite("Rsa - Not equal size of prime numbers");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    RsaKey key;
    RsaKeyHold keyHold(key);
    if (16 * (uint64_t)pLength > RSA_MAX_MODULUS_BITS ||
        RsaComputeKeyFromBytes(16 * (uint64_t)pLength, (size_t)eLength, e, p, q, key) != CKR_OK)
    {
        TraceWrite("Rsa - Unable to complete extern private key");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint8_t* modulus = static_cast<const uint8_t*>(GetValue(CKA_MODULUS));
    if (Has(CKA_MODULUS) && (!modulus || !SameNumber(modulus, GetLength(CKA_MODULUS), key.value[RSA_N].data,
                                                     key.value[RSA_N].length)))
    {
        TraceWrite("Rsa - Bad modulus value");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (RsaKeyToAttributes(key, *this) != CKR_OK)
    {
        TraceWrite("Rsa - Unable to convert private key to attribute list");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}
