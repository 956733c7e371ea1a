// The attributes of key objects made from a decoded key pair (imports of
// PKCS#12 files and of key files): the key type and the values that the
// object needs, public or private half.
#include "pkcs11/tokens/CToken.h"

#include "der/asn1/CDerKeyPair.h"
#include "pkcs11/objects/CAttributes.h"

#include <cstring>
#include <vector>

namespace
{

// Largest coordinate of the curves served (P-521: 66 bytes).
constexpr size_t kMaxCoordinate = 66;

bool SetNumber(CAttributes& set, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return set.SetValue(type, &value, sizeof value) == CKR_OK;
}

bool SetBytes(CAttributes& set, CK_ATTRIBUTE_TYPE type, const DerValue& value)
{
    return set.SetValue(type, value.data, static_cast<CK_ULONG>(value.length)) == CKR_OK;
}

// Both numbers are needed. SetKeyPairAttributes treats a pair that lacks either one as not RSA and
// tries it as an elliptic curve key.
bool HasRsaPublic(const CDerKeyPair& keyPair)
{
    return !keyPair.Magnitude(RSA_N).Empty() && !keyPair.Magnitude(RSA_E).Empty();
}

// CKA_EC_POINT in the PKCS#11 form, OCTET STRING { 04 || X || Y }, the
// form the module's own EC keys carry, so that searches by point find
// imported and generated keys alike.
bool SetEcPoint(const CDerKeyPair& keyPair, CAttributes& set)
{
    // The copies below rely on this check: both coordinates must have the same length n, and n
    // must fit the fixed buffers. Unequal lengths are refused, not padded.
    const uint64_t n = keyPair.x.length;
    if (keyPair.x.Empty() || keyPair.y.length != n || n > kMaxCoordinate)
        return false;
    uint8_t point[2 * kMaxCoordinate + 1];
    point[0] = 0x04;
    std::memcpy(point + 1, keyPair.x.data, n);
    std::memcpy(point + 1 + n, keyPair.y.data, n);
    // Room for the point plus its tag and length bytes. For P-256, n is 32, the point takes 65
    // bytes and the element 67. For P-521 the point takes 133 bytes, which needs a two-byte length
    // field, so the element is 136 bytes of the 140 available. length goes in as the capacity and
    // comes back as the size written.
    uint8_t element[2 * kMaxCoordinate + 8];
    uint64_t length = sizeof element;
    if (DerEncodeValue(kDerTagOctetString, point, 2 * n + 1, element, &length) != kDerOk)
        return false;
    return set.SetValue(CKA_EC_POINT, element, static_cast<CK_ULONG>(length)) == CKR_OK;
}

} // namespace

// Decides between RSA and EC by which values the pair holds, RSA first, and returns false when
// neither set is complete. The && chains stop at the first attribute that fails, and those set
// before it stay in the set, so a caller must not use the set after a false return.
bool CToken::SetKeyPairAttributes(const CDerKeyPair& keyPair, bool publicPart, CAttributes& set)
{
    if (publicPart)
    {
        // The modulus size is counted in whole bytes: a modulus of 256 bytes gives 2048 bits.
        if (HasRsaPublic(keyPair))
            return SetNumber(set, CKA_KEY_TYPE, CKK_RSA) &&
                   SetNumber(set, CKA_MODULUS_BITS, keyPair.Magnitude(RSA_N).length * 8) &&
                   SetBytes(set, CKA_MODULUS, keyPair.Magnitude(RSA_N)) &&
                   SetBytes(set, CKA_PUBLIC_EXPONENT, keyPair.Magnitude(RSA_E));
        if (!keyPair.x.Empty() && !keyPair.y.Empty())
            return SetNumber(set, CKA_KEY_TYPE, CKK_EC) && SetBytes(set, CKA_EC_PARAMS, keyPair.curve) &&
                   SetEcPoint(keyPair, set);
        return false;
    }
    // An RSA private key object carries the modulus and public exponent too, so a pair with a
    // private exponent but no public numbers does not pass here.
    if (HasRsaPublic(keyPair) && !keyPair.Magnitude(RSA_D).Empty())
    {
        if (!SetNumber(set, CKA_KEY_TYPE, CKK_RSA) || !SetBytes(set, CKA_MODULUS, keyPair.Magnitude(RSA_N)) ||
            !SetBytes(set, CKA_PUBLIC_EXPONENT, keyPair.Magnitude(RSA_E)))
            return false;
        static constexpr struct
        {
            RsaPart part;
            CK_ATTRIBUTE_TYPE type;
        } kPrivateParts[] = {
            {RSA_D, CKA_PRIVATE_EXPONENT}, {RSA_P, CKA_PRIME_1},     {RSA_Q, CKA_PRIME_2},
            {RSA_DP, CKA_EXPONENT_1},      {RSA_DQ, CKA_EXPONENT_2}, {RSA_QINV, CKA_COEFFICIENT},
        };
        // A part that is absent or a single byte long is left out instead of failing the call, so
        // a key known only by modulus and exponents is still accepted.
        for (const auto& entry : kPrivateParts)
            if (keyPair.Magnitude(entry.part).length > 1 &&
                !SetBytes(set, entry.type, keyPair.Magnitude(entry.part)))
                return false;
        return true;
    }
    // For an EC pair the RSA_D slot holds the private value, and the curve being present is what
    // marks the pair as EC. AddEcPoint comes last, when the curve and the private value are
    // already in the set.
    if (!keyPair.Magnitude(RSA_D).Empty() && !keyPair.curve.Empty())
        return SetNumber(set, CKA_KEY_TYPE, CKK_EC) && SetBytes(set, CKA_EC_PARAMS, keyPair.curve) &&
               SetBytes(set, CKA_VALUE, keyPair.Magnitude(RSA_D)) && set.AddEcPoint();
    return false;
}

// Encodes the key while the object stays locked, because keyPair is given pointers into the
// object's own attribute values. Encoding must therefore finish before Unlock. Returns false when
// the modulus or public exponent is missing, as with an EC key.
bool CToken::EncodeRsaKeyObject(const CAttributes& object, std::vector<uint8_t>& encoded)
{
    encoded.clear();
    object.Lock();
    CDerKeyPair keyPair;
    const auto* modulus = static_cast<const uint8_t*>(object.GetValue(CKA_MODULUS));
    const CK_ULONG modulusLength = object.GetLength(CKA_MODULUS);
    const auto* exponent = static_cast<const uint8_t*>(object.GetValue(CKA_PUBLIC_EXPONENT));
    bool done = modulus && exponent &&
                keyPair.SetRsaPublicKey(exponent, object.GetLength(CKA_PUBLIC_EXPONENT), modulus,
                                        modulusLength, CKM_RSA_PKCS) == 0;
    if (done)
    {
        const CK_ATTRIBUTE_TYPE parts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                           CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
        for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i)
        {
            // The index is added to RSA_D, so the order of parts must match the order of the
            // RsaPart values from RSA_D on. A missing attribute becomes a null part of length 0.
            DerValue& part = keyPair.Magnitude(static_cast<RsaPart>(RSA_D + i));
            part.data = static_cast<const uint8_t*>(object.GetValue(parts[i]));
            part.length = part.data ? object.GetLength(parts[i]) : 0;
        }
        try
        {
            // Upper estimate of the encoding. With a 2048-bit key the modulus and private exponent
            // take 256 bytes each and the five CRT values about 128 each, 1152 together, against 5
            // * 256 + 100 = 1380 bytes here. The rest is left for the public exponent and the DER
            // headers.
            encoded.assign(5 * modulusLength + 100, 0);
            uint64_t length = encoded.size();
            done = keyPair.Encode(encoded.data(), &length) == 0;
            encoded.resize(done ? static_cast<size_t>(length) : 0);
        }
        catch (...)
        {
            done = false;
        }
    }
    object.Unlock();
    return done;
}
