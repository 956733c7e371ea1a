// The mechanism table against its readers: the built module's mechanism
// list and information, the mechanism policy, the value names, the plain
// token factory with its family factories, the local factory and the card
// factory.  Every row is walked, so a row added to the table is checked
// without a new test.
#include "pkcs11/frontend/MechanismTable.h"

#include "der/crypto/Ecc.h"
#include "pkcs11/frontend/CEngineCard.h"
#include "pkcs11/frontend/CEngineDigest.h"
#include "pkcs11/frontend/CEngineEcc.h"
#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/CEnginePKCS5PBKD2.h"
#include "pkcs11/frontend/CEngineRsa.h"
#include "pkcs11/frontend/CEngineSecret.h"
#include "pkcs11/frontend/CEngineSecretKeyGen.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/MechanismPolicy.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace
{

// Keeps the order of the table. The module test compares this vector with C_GetMechanismList
// element by element, so the module must list its mechanisms in table order too.
std::vector<CK_MECHANISM_TYPE> ListedRows()
{
    std::vector<CK_MECHANISM_TYPE> listed;
    for (const MechanismRow& row : MechanismTable::Rows())
        if (row.Listed())
            listed.push_back(row.type);
    return listed;
}

// The bit sizes of the smallest and largest named curve, walked here.
std::pair<CK_ULONG, CK_ULONG> CurveBits()
{
    // A low of 0 means that no curve has been seen yet. With curves of 256, 192 and 521 bits, low
    // goes 256, 192, 192 and high goes 256, 256, 521.
    CK_ULONG low = 0, high = 0;
    const char* name = nullptr;
    uint64_t bits = 0;
    size_t index = 0;
    // The loop never changes index itself, so EccEnumCurves has to advance it and return false
    // after the last curve.
    while (EccEnumCurves(name, bits, index))
    {
        if (low == 0 || bits < low)
            low = bits;
        if (bits > high)
            high = bits;
    }
    return {low, high};
}

// The class the software factory must build for a kind.
const std::type_info* SoftClass(EngineKind kind)
{
    // A kind without a case gives null. The factory test asserts on that before it dereferences
    // the result, so a new software kind in the table fails there until its class is added here.
    switch (kind)
    {
    case EngineKind::kDigest:
        return &typeid(CEngineDigest);
    case EngineKind::kPbkdf2:
        return &typeid(CEnginePKCS5PBKD2);
    case EngineKind::kRsa:
        return &typeid(CEngineRsa);
    case EngineKind::kRsaKeyGen:
        return &typeid(CEngineKeyGenRsa);
    case EngineKind::kEcdsa:
        return &typeid(CEngineEcc);
    case EngineKind::kEcdh:
        return &typeid(CEngineEccDH);
    case EngineKind::kEcKeyGen:
        return &typeid(CEngineKeyGenEcc);
    case EngineKind::kCipher:
        return &typeid(CEngineSecret);
    case EngineKind::kSecretKeyGen:
        return &typeid(CEngineSecretKeyGen);
    default:
        return nullptr;
    }
}

// The class the card factory must build for a kind.
const std::type_info* CardClass(EngineKind kind)
{
    // The kinds differ from those of SoftClass: kDes3CbcPad has a class only here, while digests,
    // PBKDF2, plain ciphers and secret key generation have none. A row naming one of those in its
    // card column fails the assertion in the card test.
    switch (kind)
    {
    case EngineKind::kRsa:
        return &typeid(CEngineRsaSC);
    case EngineKind::kRsaKeyGen:
        return &typeid(CEngineKeyGenRsaSC);
    case EngineKind::kEcdsa:
        return &typeid(CEngineEccSC);
    case EngineKind::kEcdh:
        return &typeid(CEngineEccDH1SC);
    case EngineKind::kEcKeyGen:
        return &typeid(CEngineKeyGenEccSC);
    case EngineKind::kDes3CbcPad:
        return &typeid(CEngineSecretDES3CBCPAD_SC);
    default:
        return nullptr;
    }
}

// What an engine built for the row must carry beyond its class: the
// padding and hash of an asymmetric engine, the key type of a secret one.
void ExpectEngineColumns(CEngine& engine, const MechanismRow& row, const MechanismEngine& column)
{
    // The pointer form of dynamic_cast gives null for an engine of another family, so each block
    // applies only where it fits and the caller need not know which one that is.
    if (auto* asymmetric = dynamic_cast<CEngineAssymetric*>(&engine))
    {
        // The variant column is compared as a padding only for kRsa. For other asymmetric kinds it
        // is not looked at, while the digest column is compared for each engine derived from
        // CEngineAssymetric.
        if (column.kind == EngineKind::kRsa)
        {
            EXPECT_EQ(asymmetric->PaddingKind(), column.variant);
        }
        EXPECT_EQ(asymmetric->HashMechanism(), row.digest);
    }
    if (auto* cipher = dynamic_cast<CEngineSecret*>(&engine))
    {
        EXPECT_EQ(cipher->KeyType(), row.keyType);
    }
    if (auto* generator = dynamic_cast<CEngineSecretKeyGen*>(&engine))
    {
        EXPECT_EQ(generator->KeyType(), row.keyType);
    }
    // A factory only builds: no operation may have been started on the engine it hands out.
    EXPECT_TRUE(engine.IsIdle());
}

TEST(MechanismTable, RowsAreUniqueNamedAndFindable)
{
    // insert reports false in its second member for a value already present, so a duplicate type
    // is caught at the second row that carries it, with that row's name in the trace.
    std::set<CK_MECHANISM_TYPE> seen;
    for (const MechanismRow& row : MechanismTable::Rows())
    {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(seen.insert(row.type).second);
        // The address is compared, not the content: Find has to return the row inside the table
        // itself. With two rows of one type, at least one of them would fail here.
        EXPECT_EQ(MechanismTable::Find(row.type), &row);
        // The policy matches the row's name, and traces show the same one
        // (the name table shows the value 0 as "NONE").
        EXPECT_STREQ(MechanismPolicy::PolicyName(row.type), row.name);
        if (row.type != 0)
        {
            EXPECT_STREQ(Pkcs11MechanismName(row.type), row.name);
        }
        // A listed mechanism can be run; a card variant falls back on the
        // software engine for keys the module holds.
        if (row.Listed() || row.card.kind != EngineKind::kNone || row.Local())
        {
            EXPECT_NE(row.factory, SoftFactory::kNone);
        }
    }
    EXPECT_EQ(seen.size(), MechanismTable::Rows().size());
    // Null is the answer both for a value in the vendor range, which starts at 0x80000000, and for
    // a standard mechanism that has no row.
    EXPECT_EQ(MechanismTable::Find(0x80001234), nullptr);
    EXPECT_EQ(MechanismTable::Find(CKM_MD5_HMAC), nullptr);
}

TEST(MechanismTable, PolicyAllowsAndDeniesEachRowByItsName)
{
    for (const MechanismRow& row : MechanismTable::Rows())
    {
        SCOPED_TRACE(row.name);
        // A policy that was never set allows every row. A new one is made for each row, so that
        // this first check does not see the lists of the row before.
        MechanismPolicy policy;
        EXPECT_TRUE(policy.Allows(row.type));
        policy.Set(row.name, nullptr);
        EXPECT_TRUE(policy.Allows(row.type));
        // Set takes the allow list first and the deny list second, null meaning no such list, and
        // each call replaces both. If the allow list of the call before stayed, the other rows
        // would be refused in the loop below.
        policy.Set(nullptr, row.name);
        EXPECT_FALSE(policy.Allows(row.type));
        // A name is not a prefix pattern: the other rows pass the deny list
        // and fail the allow list.
        for (const MechanismRow& other : MechanismTable::Rows())
        {
            if (&other == &row)
                continue;
            // CKM_ECDSA, for instance, is the beginning of CKM_ECDSA_SHA256, so a comparison that
            // stopped at the end of the shorter name would catch the wrong row. Each pair of rows
            // is tried in both orders, as the outer loop reaches the other one too.
            policy.Set(nullptr, row.name);
            EXPECT_TRUE(policy.Allows(other.type)) << other.name;
            policy.Set(row.name, nullptr);
            EXPECT_FALSE(policy.Allows(other.type)) << other.name;
        }
    }
}

// Gives the factory tests an initialized library and a token on slot 100. The library comes up
// before the token, and TearDown finalizes it while the token object still exists, since members
// are destroyed only after TearDown.
class MechanismTableFactories : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
        ASSERT_EQ(m_token.Initialize(100), CKR_OK);
    }
    void TearDown() override { CryptoKi::Global().Finalize(); }

    // Declared before the token, so it is constructed first and destroyed last, and it is in place
    // when SetUp initializes the library.
    PrivateConfiguration m_config;
    CToken m_token;
};

TEST_F(MechanismTableFactories, TheSoftwareFactoryBuildsTheRowsEngine)
{
    for (const MechanismRow& row : MechanismTable::Rows())
    {
        SCOPED_TRACE(row.name);
        // The caller owns the engine a factory returns; the unique_ptr also frees it when an
        // assertion leaves the test early.
        std::unique_ptr<CEngine> engine(m_token.CreateEngine(row.type, nullptr));
        if (row.factory == SoftFactory::kNone)
        {
            EXPECT_EQ(engine, nullptr);
            continue;
        }
        ASSERT_NE(engine, nullptr);
        ASSERT_NE(SoftClass(row.soft.kind), nullptr);
        // typeid of the dereferenced pointer gives the dynamic class, and the comparison is exact:
        // a class derived from the expected one, such as a card or local variant, does not pass.
        EXPECT_EQ(typeid(*engine), *SoftClass(row.soft.kind));
        EXPECT_EQ(engine->GetMechanismType(), row.SoftValue());
        ExpectEngineColumns(*engine, row, row.soft);

        // Only the family the row names builds it.
        std::unique_ptr<CEngine> rsa(CreateRsaEngine(row.type, nullptr));
        std::unique_ptr<CEngine> ecc(CreateEccEngine(row.type, nullptr));
        std::unique_ptr<CEngine> secret(CreateSecretEngine(row.type, nullptr));
        // The three family factories are called directly, past the token. For a row whose factory
        // is none of the three, such as one with a digest engine, all of them have to return null.
        EXPECT_EQ(rsa != nullptr, row.factory == SoftFactory::kRsa);
        EXPECT_EQ(ecc != nullptr, row.factory == SoftFactory::kEcc);
        EXPECT_EQ(secret != nullptr, row.factory == SoftFactory::kSecret);
    }
}

TEST_F(MechanismTableFactories, TheCardAndLocalFactoriesBuildTheRowsVariants)
{
    for (const MechanismRow& row : MechanismTable::Rows())
    {
        SCOPED_TRACE(row.name);
        std::unique_ptr<CEngine> card(CreateCardEngine(row.type, nullptr, &m_token));
        // A row without a card variant must give null rather than a software engine.
        if (row.card.kind == EngineKind::kNone)
        {
            EXPECT_EQ(card, nullptr);
        }
        else
        {
            ASSERT_NE(card, nullptr);
            ASSERT_NE(CardClass(row.card.kind), nullptr);
            EXPECT_EQ(typeid(*card), *CardClass(row.card.kind));
            EXPECT_EQ(card->GetMechanismType(), row.CardValue());
            ExpectEngineColumns(*card, row, row.card);
        }

        std::unique_ptr<CEngine> local(CreateRsaLocalEngine(row.type, nullptr, &m_token));
        if (!row.Local())
        {
            EXPECT_EQ(local, nullptr);
            continue;
        }
        ASSERT_NE(local, nullptr);
        // There are only two local classes: the RSA key generator and one for everything else. A
        // local row of a kind that is not RSA would therefore fail here.
        EXPECT_EQ(typeid(*local), row.soft.kind == EngineKind::kRsaKeyGen ? typeid(CEngineKeyGenRsaLocal)
                                                                          : typeid(CEngineRsaLocal));
        EXPECT_EQ(local->GetMechanismType(), row.SoftValue());
        ExpectEngineColumns(*local, row, row.soft);
    }
}

class MechanismTableModule : public ModuleTest
{
protected:
    // Asks twice, first with a null buffer for the count and then for the values, and cuts the
    // vector to the second count. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::vector<CK_MECHANISM_TYPE> MechanismList()
    {
        CK_ULONG count = 0;
        EXPECT_EQ(m_functions->C_GetMechanismList(100, nullptr, &count), CKR_OK);
        std::vector<CK_MECHANISM_TYPE> types(count);
        EXPECT_EQ(m_functions->C_GetMechanismList(100, types.data(), &count), CKR_OK);
        types.resize(count);
        return types;
    }
};

TEST_F(MechanismTableModule, ListAndInfoShowTheListedRows)
{
    // The configuration has to be written before C_Initialize.
    m_config.Global("[Pkcs11]\nSessionToken=1\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(MechanismList(), ListedRows());

    const auto [smallestCurve, largestCurve] = CurveBits();
    for (const MechanismRow& row : MechanismTable::Rows())
    {
        SCOPED_TRACE(row.name);
        CK_MECHANISM_INFO info{};
        if (!row.Listed())
        {
            // A row that exists but is not listed is answered like an unknown mechanism, so the
            // list and the information agree.
            EXPECT_EQ(m_functions->C_GetMechanismInfo(100, row.type, &info), CKR_MECHANISM_INVALID);
            continue;
        }
        ASSERT_EQ(m_functions->C_GetMechanismInfo(100, row.type, &info), CKR_OK);
        EXPECT_EQ(info.flags, row.flags);
        // For rows with this trait the key sizes come from the curve table and not from the row's
        // own columns, so adding a larger curve raises the reported maximum by itself.
        const bool curves = (row.traits & kMechanismCurveSizes) != 0;
        EXPECT_EQ(info.ulMinKeySize, curves ? smallestCurve : row.minKeySize);
        EXPECT_EQ(info.ulMaxKeySize, curves ? largestCurve : row.maxKeySize);
    }
}

TEST_F(MechanismTableModule, PolicyOfTheConfigurationRemovesTheMatchingRows)
{
    // Prefix patterns and one exact name (the row whose value is 0).
    const std::vector<std::string> prefixes = {"CKM_SHA", "CKM_DES3", "CKM_ECDSA_"};
    const std::string exact = "CKM_RSA_PKCS_KEY_PAIR_GEN";
    m_config.Global("[Pkcs11]\nSessionToken=1\nMechanismDeny=CKM_SHA*;CKM_DES3*;CKM_ECDSA_*;" + exact + "\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);

    std::vector<CK_MECHANISM_TYPE> expected;
    for (const MechanismRow& row : MechanismTable::Rows())
    {
        // exact is a std::string, so this compares the characters and not the addresses.
        bool denied = row.name == exact;
        for (const std::string& prefix : prefixes)
            denied = denied || std::strncmp(row.name, prefix.c_str(), prefix.size()) == 0;
        if (row.Listed() && !denied)
            expected.push_back(row.type);
    }
    EXPECT_EQ(MechanismList(), expected);
    CK_MECHANISM_INFO info;
    EXPECT_EQ(m_functions->C_GetMechanismInfo(100, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_MECHANISM_INVALID);
    // The pattern CKM_ECDSA_* includes the underscore, so it removes CKM_ECDSA_SHA256 but leaves
    // plain CKM_ECDSA.
    EXPECT_EQ(m_functions->C_GetMechanismInfo(100, CKM_ECDSA, &info), CKR_OK);
}

} // namespace
