// The module's mechanism table: one row per mechanism the module knows, in
// the order C_GetMechanismList shows them.  A row says what the mechanism
// is (number, policy name, flags, key type, key sizes, the hash it signs
// with), whether tokens list it, and which engine serves it: the software
// engine (its factory family and kind), the card variant (or none) and
// whether local tokens run it themselves.  The token's mechanism list and
// information, the mechanism policy and every engine factory read these
// rows; a mechanism is added by adding a row.
//
// Card tokens intersect the rows with what a card can do: Find a number,
// or walk Rows().
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// The factory family that builds a mechanism's software engine.
enum class SoftFactory : uint8_t
{
    kNone,   // no software engine
    kDigest, // digests, MACs and key derivation (the plain token factory itself)
    kRsa,    // CreateRsaEngine
    kEcc,    // CreateEccEngine: elliptic curves and both key-pair generators
    kSecret, // CreateSecretEngine: secret-key ciphers and their generators
};

// The engine class family a factory builds for a mechanism.
enum class EngineKind : uint8_t
{
    kNone,
    kDigest,       // CEngineDigest (digests, HMACs, CMAC)
    kPbkdf2,       // CEnginePKCS5PBKD2
    kRsa,          // CEngineRsa and its card and local variants
    kRsaKeyGen,    // CEngineKeyGenRsa and its card and local variants
    kEcdsa,        // CEngineEcc and its card variant
    kEcdh,         // CEngineEccDH and its card variant
    kEcKeyGen,     // CEngineKeyGenEcc and its card variant
    kCipher,       // CEngineSecret
    kSecretKeyGen, // CEngineSecretKeyGen
    kDes3CbcPad,   // CEngineSecretDES3CBCPAD_SC (card tokens only)
};

// One engine of a row.
struct MechanismEngine
{
    EngineKind kind = EngineKind::kNone;
    // The RSA padding kind (CEngineAssymetric::Padding) of kRsa, the mode
    // bits (CEngineSecret::kMode...) of kCipher; else 0.
    uint32_t variant = 0;
    // The mechanism value the engine keeps; 0 for the row's own number.
    CK_MECHANISM_TYPE value = 0;
};

// Traits of a row.
enum MechanismTraits : uint32_t
{
    // C_GetMechanismList and C_GetMechanismInfo show the mechanism (when the
    // policy allows it).  A row without it still has its engines: an
    // application that knows the number may use it.
    kMechanismListed = 0x1,
    // The key sizes are the bit sizes of the smallest and the largest named
    // curve; the row's sizes are not used.
    kMechanismCurveSizes = 0x2,
    // Local, CSP and CNG tokens run the private-key step of their own keys
    // (CreateRsaLocalEngine builds the local variant of the software kind).
    kMechanismLocal = 0x4,
};

// No key: the mechanism works on data or a password alone.
constexpr CK_KEY_TYPE kMechanismNoKey = ~CK_KEY_TYPE{0};

struct MechanismRow
{
    CK_MECHANISM_TYPE type;
    // The name the mechanism policy matches (the standard's spelling).
    const char* name;
    CK_FLAGS flags;
    // The key type the mechanism uses or generates, or kMechanismNoKey.
    CK_KEY_TYPE keyType;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    uint32_t traits;
    SoftFactory factory;
    MechanismEngine soft;
    MechanismEngine card;
    // The hash a signature mechanism computes over the message first; 0 for
    // none.
    CK_MECHANISM_TYPE digest;

    bool Listed() const { return (traits & kMechanismListed) != 0; }
    bool Local() const { return (traits & kMechanismLocal) != 0; }
    // The mechanism value the software and the card engine keep.
    CK_MECHANISM_TYPE SoftValue() const { return soft.value ? soft.value : type; }
    CK_MECHANISM_TYPE CardValue() const { return card.value ? card.value : type; }
    // The C_GetMechanismInfo answer of the row (curve sizes resolved).
    CK_MECHANISM_INFO Info() const;
};

class MechanismTable
{
public:
    struct Range
    {
        const MechanismRow* first;
        const MechanismRow* last;
        const MechanismRow* begin() const { return first; }
        const MechanismRow* end() const { return last; }
        size_t size() const { return static_cast<size_t>(last - first); }
    };

    // Every row, in list order.
    static Range Rows();
    // The row of a mechanism number, or null.
    static const MechanismRow* Find(CK_MECHANISM_TYPE type);
};
