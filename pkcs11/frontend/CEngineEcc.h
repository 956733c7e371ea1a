// The software EC engines: ECDSA signing and verification over the named
// curves (CKM_ECDSA on a hash the caller made, CKM_ECDSA_SHA1 ..
// CKM_ECDSA_SHA512 hashing the data first), and ECDH key derivation
// (CKM_ECDH1_DERIVE) with the PKCS#11 key-derivation functions, creating the
// derived secret key through the session.  Both load the key through
// CKeyECC and the module's curve arithmetic.  The hash leaves differ only in
// the mechanism value the factory gives.
//
// The values of a private key that holds its own curve and point are kept
// with the key object once read (MyObject's decoded key) until the object
// changes or goes or the user logs out; the next signature or derivation
// with it reads nothing from the object.
//
// A hash longer than the curve's order is cut to its leftmost bits, as
// ECDSA defines (SEC 1, 4.1.3 step 5), for the hashing mechanisms and for
// CKM_ECDSA alike.
//
// The elliptic-curve self-tests at the end check the curve arithmetic and
// ECDSA against fixed values.  Trace messages begin "EngineEcc - ",
// "EngineEccDH - " and, for the self-tests, "EngineECC - " and "Test - ".
#pragma once

#include "der/crypto/CKeyECC.h"
#include "foundation/util/CBuffer.h"
#include "pkcs11/frontend/CEngineAssymetric.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct EccCurve;

class CEngineEcc : public CEngineAssymetric
{
public:
    // CKM_ECDSA (no hash) or one of CKM_ECDSA_SHA1 .. CKM_ECDSA_SHA512.
    CEngineEcc(Session* session, CK_MECHANISM_TYPE mechanism);
    // Frees the curve; the key wipes its private value.
    ~CEngineEcc() override;

    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    // signature = r || s, each of the curve's byte length, big-endian.
    CK_RV Sign(const CBuffer& data, CBuffer& output) override;
    CK_RV Verify(const CBuffer& signature, const CBuffer& data) override;
    // The public point and curve of the key (and for signing and deriving
    // the private value of its private key).
    CK_RV LoadKey(CK_OBJECT_HANDLE key) override;

    // The smallest and largest curve of the named-curve table (bits),
    // flags sign, verify and derive.
    static void MechanismInfo(CK_MECHANISM_INFO* info);
    // The digest a mechanism hashes with; 0 for CKM_ECDSA.
    static CK_MECHANISM_TYPE HashOf(CK_MECHANISM_TYPE mechanism);
    // Private key values read from their objects so far in the process (a
    // kept key used again does not count).
    static uint64_t PrivateKeyDecodes();

    const CKeyECC& Key() const { return m_eccKey; }

protected:
    CEngineEcc(Session* session, CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_INFO& info);
    // The length of a hash that ECDSA uses: at most the curve's byte length
    // (the arithmetic keeps the leftmost bits of the order's length).
    size_t UsedHashLength(size_t length) const;
    // For the hashing mechanisms, points input at the data's hash made in
    // digest (a failure traced with failText); the data itself otherwise.
    CK_RV HashedInput(const CBuffer& data, CBuffer& digest, const CBuffer*& input, const char* failText);

    struct DecodedEcKey;
    // The curve and the key from CKA_EC_PARAMS, CKA_EC_POINT and the private
    // value (empty: none).
    CK_RV UseKeyValues(const CBuffer& params, const CBuffer& point, const CBuffer& value);

    CKeyECC m_eccKey;
    EccCurve* m_curve = nullptr;
};

class CEngineEccDH : public CEngineEcc
{
public:
    explicit CEngineEccDH(Session* session);
    // Wipes and frees the copies of the shared and the public data.
    ~CEngineEccDH() override;

    // Takes the CK_ECDH1_DERIVE_PARAMS (five 64-bit fields).
    CK_RV SetParameter(const CK_MECHANISM* mechanism) override;
    // Creates a secret key whose CKA_VALUE is derived from the shared point
    // of the key's private value and the other party's public point.
    CK_RV DeriveKey(CAttributes& pattern, CK_OBJECT_HANDLE* key) override;
    // X' || Y' of d x P for P = X || Y (a point of the key's curve).
    virtual CK_RV ComputeSharedPoint(const CBuffer& point, CBuffer& output);
    // The key value of keyLength bytes from the shared point's X coordinate
    // through the key-derivation function of the parameters.
    virtual CK_RV DeriveKeyValue(const uint8_t* shared, size_t length, CBuffer& output, size_t keyLength);

    // The same sizes as ECDSA, flag derive only.
    static void MechanismInfo(CK_MECHANISM_INFO* info);

    CK_ULONG Kdf() const { return m_kdf; }

protected:
    CK_ULONG m_kdf = 0;
    CBuffer m_sharedData;
    CBuffer m_publicData;
};

// The engines of CKM_ECDSA*, CKM_ECDH1_DERIVE, CKM_EC_KEY_PAIR_GEN and
// CKM_RSA_PKCS_KEY_PAIR_GEN for the session, owned by the caller; null for
// any other mechanism.
CEngine* CreateEccEngine(CK_MECHANISM_TYPE type, Session* session);
// The bits of the smallest and largest curve of the named-curve table.
void EccTableKeySizes(CK_ULONG* minimum, CK_ULONG* maximum);

// ---- Self-tests ---------------------------------------------------------------------

// k G on the test curve "F17" for k = 2 .. 19: the k-th multiple of
// (5, 1) on y^2 = x^3 + 2x + 2 over GF(17) up to 18, the point at
// infinity (failure, coordinates 0) for 19.
bool EccTestCurveSelfTest();
// The secp160r1 key pair of GEC 2 (Test Vectors for SEC 1): d G = Q.
bool EccSecp160r1SelfTest();
// One ECDSA vector, all values as hexadecimal text: k G = (kGx, kGy), and
// the signature of hash with d and the fixed nonce k is (r, s) and verifies
// under d G.
bool EcdsaCurveSelfTest(const char* curveName, const char* k, const char* kGx, const char* kGy, const char* d,
                        const char* hash, const char* r, const char* s);
// The vectors of RFC 4754, section 8, through EcdsaCurveSelfTest.
bool EcdsaVectorSelfTest();

// The vectors EcdsaVectorSelfTest runs (for tests that check them with
// another implementation).
struct EcdsaVector
{
    const char* curve;
    const char* k;
    const char* kGx;
    const char* kGy;
    const char* d;
    const char* hash;
    const char* r;
    const char* s;
};
const EcdsaVector* EcdsaSelfTestVectors(size_t* count);
