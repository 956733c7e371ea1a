// The plain engine factory: an engine with the right mechanism for every
// digest, MAC and key-derivation mechanism the token lists, and none (with
// its trace) for a mechanism the module does not run.
#include "pkcs11/frontend/CEngine.h"

#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/tokens/CToken.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

// Starts the process-wide module for each test, initialises a token of its own as slot 100 and
// asks it for engines through CreateEngine. One test holds a fixed family of mechanisms against
// the list the token reports, the other asks for mechanisms that get no engine. The module must be
// started before the token is set up, and it is finalised after each test because its state is
// shared by the whole process.
class TokenEnginesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
        ASSERT_EQ(m_token.Initialize(100), CKR_OK);
    }
    void TearDown() override { CryptoKi::Global().Finalize(); }

    PrivateConfiguration m_config;
    CToken m_token;
};

TEST_F(TokenEnginesTest, EveryListedDigestMechanismHasAnEngine)
{
    CK_ULONG count = 0;
    // A null list asks for the count alone, which sizes the vector for the second call.
    ASSERT_EQ(m_token.GetMechanismList(nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> listed(count);
    ASSERT_EQ(m_token.GetMechanismList(listed.data(), &count), CKR_OK);

    const CK_MECHANISM_TYPE family[] = {CKM_MD5,         CKM_SHA_1,       CKM_SHA224,      CKM_SHA256,
                                        CKM_SHA384,      CKM_SHA512,      CKM_SHA_1_HMAC,  CKM_SHA224_HMAC,
                                        CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC, CKM_AES_CMAC,
                                        CKM_PKCS5_PBKD2};
    for (CK_MECHANISM_TYPE type : family)
    {
        SCOPED_TRACE(type);
        EXPECT_NE(std::find(listed.begin(), listed.end(), type), listed.end());
        std::unique_ptr<CEngine> engine(m_token.CreateEngine(type, nullptr));
        // Fatal, because the next two checks dereference the engine.
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->GetMechanismType(), type);
        EXPECT_TRUE(engine->IsIdle());
    }
}

TEST_F(TokenEnginesTest, OtherMechanismsHaveNone)
{
    TraceCapture trace;
    EXPECT_EQ(m_token.CreateEngine(0x80001234, nullptr), nullptr);
    EXPECT_TRUE(trace.Contains("Token - Mechanism 0x80001234 not supported"));
    // MD5 itself is in the family above, but a digest with an engine does not imply an engine for
    // its HMAC.
    EXPECT_EQ(m_token.CreateEngine(CKM_MD5_HMAC, nullptr), nullptr);
}

} // namespace
