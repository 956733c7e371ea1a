// Key-pair generation in software: CKM_RSA_PKCS_KEY_PAIR_GEN and
// CKM_EC_KEY_PAIR_GEN (operation 9, the session's second engine).  Both
// check and complete the two templates in place, make the key material and
// create the private and then the public key object through the session,
// as token or session objects per each template's CKA_TOKEN.
//
// RSA key material comes first from an outside generator (OpenSSL's
// libcrypto, loaded by name when present), checked by a private and public
// operation round trip, and otherwise from the module's own prime search;
// EC key material from the module's own code (the system key providers are
// not available on this platform).  The generator's name and version go
// into the vendor attributes of both key objects.
//
// A generation that fails at any step hands out no handles (both are 0)
// and leaves no key object behind.  Trace messages begin
// "EngineKeyGenRsa - " and "EngineKeyGenEC - ".
#pragma once

#include "der/crypto/CKeyECC.h"
#include "der/crypto/Rsa.h"
#include "pkcs11/frontend/CEngineRsa.h"

#include <cstddef>
#include <cstdint>

class CEngineKeyGenRsa : public CEngineRsa
{
public:
    // 512 to 4,096 bits, CKF_GENERATE_KEY_PAIR.
    static const CK_MECHANISM_INFO kKeyGenInfo;

    explicit CEngineKeyGenRsa(Session* session);

    // Operation 9 only (CKR_MECHANISM_INVALID), without mechanism parameter
    // or key (CKR_MECHANISM_PARAM_INVALID).
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    // Needs CKA_MODULUS_BITS (512 .. 4096) and CKA_PUBLIC_EXPONENT in the
    // public template.  Without a session the key is made and written into
    // the templates but no objects are created (self-test).
    CK_RV GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

    // Up to five attempts with the outside generators; each key they give is
    // checked.  0 with the key and its generator text, or
    // CKR_FUNCTION_FAILED.
    virtual CK_RV GenerateWithProvider(uint64_t modulusBits, const uint8_t* exponent, size_t exponentLength,
                                       RsaKey& key);
    // The one existing key pair on the token that fits the public template
    // (by CKA_ID when it has one); for the card variant, which keeps key
    // pairs a card made.  0 with both handles, else 6 with both 0.  Never
    // used to answer a generation that failed.
    virtual CK_RV FindExistingKeyPair(CAttributes& publicPattern, CK_OBJECT_HANDLE* publicKey,
                                      CK_OBJECT_HANDLE* privateKey);
};

// The generator of local, CSP and CNG tokens: a pair whose two templates
// both ask for token objects is made by the token itself (its key store
// keeps the private key); any other pair is made in software as above.
// Trace messages begin "EngineKeyGenRsaLocal - ".
class CEngineKeyGenRsaLocal : public CEngineKeyGenRsa
{
public:
    CEngineKeyGenRsaLocal(Session* session, CToken* token);

    // The root's initialisation; a mechanism parameter gives
    // CKR_MECHANISM_PARAM_INVALID.
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    // CKA_TOKEN true in both templates: the templates are checked, given
    // class and key type, the private one loses CKA_EXTRACTABLE and
    // CKA_SENSITIVE, and the token generates the pair.  Both handles are 0
    // after any failure.
    CK_RV GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

    void SetToken(CToken* token) { m_token = token; }

protected:
    CToken* m_token;
};

class CEngineKeyGenEcc : public CEngine
{
public:
    explicit CEngineKeyGenEcc(Session* session);

    // As for RSA: operation 9 only, no parameter, no key.
    CK_RV InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
    // Needs CKA_EC_PARAMS naming a curve of the table in the public
    // template (else 0xD0, or 0x6B for a curve that is not there).
    CK_RV GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

    // The system key provider's generator: not available on this platform,
    // so CKR_FUNCTION_FAILED and generation uses the module's own code.
    virtual CK_RV GenerateWithProvider(const char* curveName, CKeyECC& key);
    // The table name of the curve of a DER OBJECT IDENTIFIER; 0, or 0x6B.
    virtual CK_RV CurveFromParams(const uint8_t* der, size_t length, char* name, size_t size);

    // The smallest and largest curve of the table (bits),
    // CKF_GENERATE_KEY_PAIR.
    static void MechanismInfo(CK_MECHANISM_INFO* info);
};

// The code of an EC parameter that names no curve of the table.
constexpr CK_RV kEccCurveUnsupported = 0x6B;

// Modes of GenerateRandomString.
constexpr int kRandomAnyByte = -1;
constexpr int kRandomNonZero = -2;
constexpr int kRandomDigits = 0x40;
constexpr int kRandomUpper = 0x20;
constexpr int kRandomLower = 0x10;

// count bytes from the module's generator: any byte (-1), non-zero bytes
// (-2), or characters of the ranges the mode's bits choose ('0'..'9' 0x40,
// 'A'..'Z' 0x20, 'a'..'z' 0x10).  With 0x40 the last character is a Luhn
// check digit over the others (letters count as 0).  0, or the generator's
// failure.
CK_RV GenerateRandomString(int mode, uint8_t* output, size_t count);
// True when the digits pass the Luhn check (tests and callers).
bool LuhnValid(const uint8_t* digits, size_t count);

// Traces how evenly 256 KiB of the generator's bytes spread over the byte
// values, 16 lines of 16 percentages; true.
bool RandomDistributionTrace();
// A 512-bit RSA key pair without session; true when it was made.
bool RsaKeyGenSelfTest();
