// The rows of the module's mechanism table.
#include "pkcs11/frontend/MechanismTable.h"

#include "pkcs11/frontend/CEngineAssymetric.h"
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEngineSecret.h"

#include <algorithm>
#include <array>

namespace
{

constexpr CK_FLAGS kDigest = CKF_DIGEST;
// Shared by the HMAC and CMAC rows and the RSA PKCS #1 rows that hash first, so a flag added here
// shows up in all of them.
constexpr CK_FLAGS kMac = CKF_SIGN | CKF_VERIFY;
// Used for PKCS #1 and raw RSA, the two mechanisms here that also offer signing with message
// recovery.
constexpr CK_FLAGS kRsaAll = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                             CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
// Covers block ciphers and RC4, and through kRsaOaep also CKM_RSA_PKCS_OAEP; a change here reaches
// that RSA row too.
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
// OAEP only encrypts and wraps; PSS signs without message recovery.
constexpr CK_FLAGS kRsaOaep = kCipher;
constexpr CK_FLAGS kRsaPssSign = CKF_SIGN | CKF_VERIFY;
// The curves are named prime curves, their points uncompressed.
constexpr CK_FLAGS kEcCurves = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
// The curve flags are added to the operation flags, so an application can read from
// C_GetMechanismInfo which kind of curves and points is accepted.
constexpr CK_FLAGS kEcdsa = CKF_SIGN | CKF_VERIFY | kEcCurves;
constexpr CK_FLAGS kEcdh = CKF_DERIVE | kEcCurves;
constexpr CK_FLAGS kEcPairGen = CKF_GENERATE_KEY_PAIR | kEcCurves;
constexpr CK_FLAGS kPairGen = CKF_GENERATE_KEY_PAIR;

constexpr uint32_t kListed = kMechanismListed;
// The local trait marks rows that local tokens run as well; rows with kListed or kCurves lack it.
constexpr uint32_t kListLocal = kMechanismListed | kMechanismLocal;
// Rows with this trait hold 0 and 0 as key sizes, which Info() replaces with the sizes of the
// curve table.
constexpr uint32_t kCurves = kMechanismListed | kMechanismCurveSizes;
// CKK_RSA is itself 0 in PKCS #11, so a plain 0 in the key type column would read as an RSA key.
constexpr CK_KEY_TYPE kNoKey = kMechanismNoKey;
// All HMAC rows ask for a generic secret, whichever hash they use.
constexpr CK_KEY_TYPE kHmacKey = CKK_GENERIC_SECRET;

// Fills the card column of rows that have an engine in software only, such as the digests and AES.
constexpr MechanismEngine kNone{};
// One engine kind serves plain digests, HMAC and CMAC; the type of the row tells them apart.
constexpr MechanismEngine kDigester{EngineKind::kDigest};
constexpr MechanismEngine kPbkdf2{EngineKind::kPbkdf2};
constexpr MechanismEngine kRsaKeyGen{EngineKind::kRsaKeyGen};
constexpr MechanismEngine kEcdsaSign{EngineKind::kEcdsa};
constexpr MechanismEngine kEcdhDerive{EngineKind::kEcdh};
constexpr MechanismEngine kEcKeyGen{EngineKind::kEcKeyGen};
// Appears only in the card column of CKM_DES3_CBC_PAD, the one secret-key cipher row with a card
// engine.
constexpr MechanismEngine kDes3Card{EngineKind::kDes3CbcPad};

// Describes an RSA engine by its padding and, optionally, by another mechanism to run on. A value
// of 0 names none, and the engine keeps the mechanism of its row. Since 0 is also the number of
// CKM_RSA_PKCS_KEY_PAIR_GEN, that mechanism cannot be named here.
constexpr MechanismEngine Rsa(uint32_t padding, CK_MECHANISM_TYPE value = 0)
{
    return {EngineKind::kRsa, padding, value};
}
constexpr MechanismEngine kRsaPkcs1 = Rsa(CEngineAssymetric::kPaddingPkcs1);
constexpr MechanismEngine kRsaRaw = Rsa(CEngineAssymetric::kPaddingNone);
// Stands in both columns of the PSS rows that hash first, but only in the card column of
// CKM_RSA_PKCS_PSS.
constexpr MechanismEngine kRsaPss = Rsa(CEngineAssymetric::kPaddingPss);
// OAEP (and plain PSS in software) run on the raw RSA value.
constexpr MechanismEngine kRsaOaepRaw = Rsa(CEngineAssymetric::kPaddingOaep, CKM_RSA_X_509);
constexpr MechanismEngine kRsaPssRaw = Rsa(CEngineAssymetric::kPaddingPss, CKM_RSA_X_509);

// Describes a cipher engine. The mode goes into the field that holds the padding for RSA, so its
// meaning depends on the engine kind. The explicit cast drops bits above the low 32 without any
// warning, so a mode flag must fit in 32 bits.
constexpr MechanismEngine Cipher(uint64_t mode)
{
    return {EngineKind::kCipher, static_cast<uint32_t>(mode), 0};
}
constexpr MechanismEngine kEcb = Cipher(CEngineSecret::kModeEcb);
constexpr MechanismEngine kCbc = Cipher(CEngineSecret::kModeCbc);
// The modes are combined as bits: the padded variant is CBC with the padding flag added.
constexpr MechanismEngine kCbcPad = Cipher(CEngineSecret::kModeCbc | CEngineSecret::kModePadding);
constexpr MechanismEngine kStream = Cipher(CEngineSecret::kModeStream);
// Shared by the DES, triple DES, RC2, RC4 and AES generators; the key type in the row says which
// key is made.
constexpr MechanismEngine kSecretKeyGen{EngineKind::kSecretKeyGen};

// The factory is chosen per row and need not follow the key type: the RSA key-pair generator is an
// RSA row with kByEcc.
constexpr SoftFactory kByDigest = SoftFactory::kDigest;
constexpr SoftFactory kByRsa = SoftFactory::kRsa;
constexpr SoftFactory kByEcc = SoftFactory::kEcc;
constexpr SoftFactory kBySecret = SoftFactory::kSecret;

// The number and its standard name.
#define M(type) type, #type

// Columns: number and name, flags, key type, key sizes, traits, software
// factory and engine, card engine, hash.
// clang-format off
constexpr MechanismRow kRows[] = {
    {M(CKM_MD5),                   kDigest,      kNoKey,   0,   0,    kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA_1),                 kDigest,      kNoKey,   0,   0,    kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA_1_HMAC),            kMac,         kHmacKey, 0,   512,  kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA224),                kDigest,      kNoKey,   0,   0,    kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA224_HMAC),           kMac,         kHmacKey, 0,   512,  kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA256),                kDigest,      kNoKey,   0,   0,    kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA256_HMAC),           kMac,         kHmacKey, 0,   512,  kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA384),                kDigest,      kNoKey,   0,   0,    kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA384_HMAC),           kMac,         kHmacKey, 0,   512,  kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA512),                kDigest,      kNoKey,   0,   0,    kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_SHA512_HMAC),           kMac,         kHmacKey, 0,   512,  kListed,    kByDigest, kDigester,     kNone,       0},
    {M(CKM_PKCS5_PBKD2),           kDigest,      kNoKey,   0,   512,  kListed,    kByDigest, kPbkdf2,       kNone,       0},
    {M(CKM_AES_CMAC),              kMac,         CKK_AES,  16,  32,   kListed,    kByDigest, kDigester,     kNone,       0},
    // Both key-pair generators are built by the elliptic-curve family.
    {M(CKM_RSA_PKCS_KEY_PAIR_GEN), kPairGen,     CKK_RSA,  512, 4096, kListLocal, kByEcc,    kRsaKeyGen,    kRsaKeyGen,  0},
    {M(CKM_RSA_PKCS),              kRsaAll,      CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaPkcs1,     kRsaPkcs1,   0},
    {M(CKM_RSA_PKCS_OAEP),         kRsaOaep,     CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaOaepRaw,   kRsaOaepRaw, 0},
    // The card engine keeps CKM_RSA_PKCS_PSS: it hands the card PSS when the
    // card pads itself.
    {M(CKM_RSA_PKCS_PSS),          kRsaPssSign,  CKK_RSA,  512, 4096, kListed,    kByRsa,    kRsaPssRaw,    kRsaPss,     0},
    {M(CKM_SHA1_RSA_PKCS_PSS),     kRsaPssSign,  CKK_RSA,  512, 4096, kListed,    kByRsa,    kRsaPss,       kRsaPss,     CKM_SHA_1},
    {M(CKM_SHA224_RSA_PKCS_PSS),   kRsaPssSign,  CKK_RSA,  512, 4096, kListed,    kByRsa,    kRsaPss,       kRsaPss,     CKM_SHA224},
    {M(CKM_SHA256_RSA_PKCS_PSS),   kRsaPssSign,  CKK_RSA,  512, 4096, kListed,    kByRsa,    kRsaPss,       kRsaPss,     CKM_SHA256},
    {M(CKM_SHA384_RSA_PKCS_PSS),   kRsaPssSign,  CKK_RSA,  512, 4096, kListed,    kByRsa,    kRsaPss,       kRsaPss,     CKM_SHA384},
    {M(CKM_SHA512_RSA_PKCS_PSS),   kRsaPssSign,  CKK_RSA,  512, 4096, kListed,    kByRsa,    kRsaPss,       kRsaPss,     CKM_SHA512},
    {M(CKM_RSA_X_509),             kRsaAll,      CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaRaw,       kRsaRaw,     0},
    {M(CKM_MD5_RSA_PKCS),          kMac,         CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaPkcs1,     kRsaPkcs1,   CKM_MD5},
    {M(CKM_SHA1_RSA_PKCS),         kMac,         CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaPkcs1,     kRsaPkcs1,   CKM_SHA_1},
    // Not run by local tokens.
    {M(CKM_SHA224_RSA_PKCS),       kMac,         CKK_RSA,  512, 4096, kListed,    kByRsa,    kRsaPkcs1,     kRsaPkcs1,   CKM_SHA224},
    {M(CKM_SHA256_RSA_PKCS),       kMac,         CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaPkcs1,     kRsaPkcs1,   CKM_SHA256},
    {M(CKM_SHA384_RSA_PKCS),       kMac,         CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaPkcs1,     kRsaPkcs1,   CKM_SHA384},
    {M(CKM_SHA512_RSA_PKCS),       kMac,         CKK_RSA,  512, 4096, kListLocal, kByRsa,    kRsaPkcs1,     kRsaPkcs1,   CKM_SHA512},
    {M(CKM_DES_CBC),               kCipher,      CKK_DES,  64,  64,   kListed,    kBySecret, kCbc,          kNone,       0},
    {M(CKM_DES_CBC_PAD),           kCipher,      CKK_DES,  64,  64,   kListed,    kBySecret, kCbcPad,       kNone,       0},
    {M(CKM_DES_ECB),               kCipher,      CKK_DES,  64,  64,   kListed,    kBySecret, kEcb,          kNone,       0},
    {M(CKM_DES_KEY_GEN),           CKF_GENERATE, CKK_DES,  64,  64,   kListed,    kBySecret, kSecretKeyGen, kNone,       0},
    {M(CKM_DES3_CBC),              kCipher,      CKK_DES3, 192, 192,  kListed,    kBySecret, kCbc,          kNone,       0},
    {M(CKM_DES3_CBC_PAD),          kCipher,      CKK_DES3, 192, 192,  kListed,    kBySecret, kCbcPad,       kDes3Card,   0},
    {M(CKM_DES3_ECB),              kCipher,      CKK_DES3, 192, 192,  kListed,    kBySecret, kEcb,          kNone,       0},
    {M(CKM_DES3_KEY_GEN),          CKF_GENERATE, CKK_DES3, 192, 192,  kListed,    kBySecret, kSecretKeyGen, kNone,       0},
    {M(CKM_RC2_CBC),               kCipher,      CKK_RC2,  40,  1024, kListed,    kBySecret, kCbc,          kNone,       0},
    {M(CKM_RC2_CBC_PAD),           kCipher,      CKK_RC2,  40,  1024, kListed,    kBySecret, kCbcPad,       kNone,       0},
    {M(CKM_RC2_ECB),               kCipher,      CKK_RC2,  40,  1024, kListed,    kBySecret, kEcb,          kNone,       0},
    {M(CKM_RC2_KEY_GEN),           CKF_GENERATE, CKK_RC2,  40,  1024, kListed,    kBySecret, kSecretKeyGen, kNone,       0},
    {M(CKM_RC4),                   kCipher,      CKK_RC4,  40,  2048, kListed,    kBySecret, kStream,       kNone,       0},
    {M(CKM_RC4_KEY_GEN),           CKF_GENERATE, CKK_RC4,  40,  2048, kListed,    kBySecret, kSecretKeyGen, kNone,       0},
    {M(CKM_AES_CBC),               kCipher,      CKK_AES,  128, 256,  kListed,    kBySecret, kCbc,          kNone,       0},
    {M(CKM_AES_CBC_PAD),           kCipher,      CKK_AES,  128, 256,  kListed,    kBySecret, kCbcPad,       kNone,       0},
    {M(CKM_AES_ECB),               kCipher,      CKK_AES,  128, 256,  kListed,    kBySecret, kEcb,          kNone,       0},
    {M(CKM_AES_KEY_GEN),           CKF_GENERATE, CKK_AES,  128, 256,  kListed,    kBySecret, kSecretKeyGen, kNone,       0},
    // The card variants sign with a card key, whose private value the
    // software engine cannot read; CKM_ECDSA too.
    {M(CKM_ECDSA),                 kEcdsa,       CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcdsaSign,    kEcdsaSign,  0},
    {M(CKM_ECDSA_SHA1),            kEcdsa,       CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcdsaSign,    kEcdsaSign,  CKM_SHA_1},
    {M(CKM_ECDSA_SHA224),          kEcdsa,       CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcdsaSign,    kEcdsaSign,  CKM_SHA224},
    {M(CKM_ECDSA_SHA256),          kEcdsa,       CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcdsaSign,    kEcdsaSign,  CKM_SHA256},
    {M(CKM_ECDSA_SHA384),          kEcdsa,       CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcdsaSign,    kEcdsaSign,  CKM_SHA384},
    {M(CKM_ECDSA_SHA512),          kEcdsa,       CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcdsaSign,    kEcdsaSign,  CKM_SHA512},
    {M(CKM_ECDH1_DERIVE),          kEcdh,        CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcdhDerive,   kEcdhDerive, 0},
    {M(CKM_EC_KEY_PAIR_GEN),       kEcPairGen,   CKK_EC,   0,   0,    kCurves,    kByEcc,    kEcKeyGen,     kEcKeyGen,   0},
};
// clang-format on

#undef M

} // namespace

// Builds the answer anew on each call, because the key sizes of the curve rows are not in the
// table. CKM_RSA_PKCS returns its stored 512 and 4096, while CKM_ECDSA starts from 0 and 0 and has
// both replaced by EccTableKeySizes.
CK_MECHANISM_INFO MechanismRow::Info() const
{
    CK_MECHANISM_INFO info{minKeySize, maxKeySize, flags};
    if (traits & kMechanismCurveSizes)
        EccTableKeySizes(&info.ulMinKeySize, &info.ulMaxKeySize);
    return info;
}

// The rows in table order, as a half-open range: the second pointer is one past the last row and
// must not be read. The sorted index below leaves this order alone.
MechanismTable::Range MechanismTable::Rows()
{
    return {kRows, kRows + sizeof kRows / sizeof kRows[0]};
}

namespace
{

// Taken from the table itself, so a new row enlarges the index without another edit.
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// The rows ordered by type, made once: every token start asks for each row
// (the mechanism policy names it by its row), so a lookup is a binary
// search.  The order is stable, so of two rows of one type the first is
// found, as in table order.
const std::array<const MechanismRow*, kRowCount>& RowsByType()
{
    // Built on the first call; C++ lets one thread run the initialiser while others wait. The
    // table is a compile-time constant, so a lookup made during static initialisation also finds
    // it filled.
    static const std::array<const MechanismRow*, kRowCount> index = []
    {
        std::array<const MechanismRow*, kRowCount> rows{};
        for (size_t i = 0; i < kRowCount; ++i)
            rows[i] = &kRows[i];
        // Only the pointers are sorted. They point into the constant table, so a row handed out by
        // Find stays valid as long as the module is loaded.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const MechanismRow* a, const MechanismRow* b) { return a->type < b->type; });
        return rows;
    }();
    return index;
}

} // namespace

// Returns the row of a mechanism, or null when the table has none. MechanismPolicy::PolicyName
// relies on the null to fall back to the standard name, so a number without a row must not yield a
// neighbouring one.
const MechanismRow* MechanismTable::Find(CK_MECHANISM_TYPE type)
{
    const auto& rows = RowsByType();
    // Finds the first row whose type is not below the wanted one; this needs the same ordering by
    // type that RowsByType sorted with. With 55 rows it takes about six comparisons.
    const auto found = std::lower_bound(rows.begin(), rows.end(), type,
                                        [](const MechanismRow* row, CK_MECHANISM_TYPE wanted)
                                        { return row->type < wanted; });
    // The search can stop on a larger type, hence the equality test. The index begins with types
    // 0, 1 and 3, so a search for 2 stops at CKM_RSA_X_509, which is 3, and the result is null.
    // The end test comes first because the end position must not be dereferenced.
    return found != rows.end() && (*found)->type == type ? *found : nullptr;
}
