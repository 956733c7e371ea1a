// The session's engines: making them under the mechanism policy, one
// operation engine at a time beside a replaceable second engine, a failed
// start leaving nothing behind, and the automatic logout after signing.
#include "pkcs11/frontend/CEngine.h"

#include "pkcs11/frontend/DigestEngineSupport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace
{

using namespace digesttest;

// Drives a session through setting an engine, starting it and signing with it, and checks the
// return codes, the engine left behind and the number of logouts. The bool argument picks the
// place: false for the operation engine, true for the second one. SetEngine has to come before
// InitOperation, and both before a signature. Settings supplies the policy, which denies
// CKM_SHA384.
class SessionEngineTest : public SessionTokenFixture
{
protected:
    std::string Settings() override { return "[PKCS11]\nMechanismDeny=CKM_SHA384\n"; }
};

TEST_F(SessionEngineTest, SetEngineFollowsThePolicyAndTheOneOperationRule)
{
    // One capture serves the whole test, so each message looked for has a text of its own.
    TraceCapture trace;
    EXPECT_EQ(m_session->SetEngine(CKM_SHA384, false), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(trace.Contains("Session - Mechanism not allowed"));
    EXPECT_TRUE(trace.Contains("Session - Set engine FAILED"));
    EXPECT_EQ(m_session->Engine(), nullptr);

    ASSERT_EQ(m_session->SetEngine(CKM_SHA256, false), CKR_OK);
    EXPECT_TRUE(trace.Contains("Session - Set engine OK"));
    // The pointer is kept so that later checks show the same engine object in place, not merely
    // one of the same mechanism.
    CEngine* running = m_session->Engine();
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->GetMechanismType(), CKM_SHA256);
    EXPECT_EQ(m_session->SetEngine(CKM_SHA_1, false), CKR_OPERATION_ACTIVE);
    EXPECT_TRUE(trace.Contains("Session - Operation active"));
    EXPECT_EQ(m_session->Engine(), running);

    // The second engine is replaced by the next key operation.
    ASSERT_EQ(m_session->SetEngine(CKM_SHA_1, true), CKR_OK);
    ASSERT_EQ(m_session->SetEngine(CKM_MD5, true), CKR_OK);
    ASSERT_NE(m_session->Engine(true), nullptr);
    EXPECT_EQ(m_session->Engine(true)->GetMechanismType(), CKM_MD5);
    EXPECT_EQ(m_session->Engine(), running);

    EXPECT_EQ(m_session->ClearEngine(true), CKR_OK);
    EXPECT_EQ(m_session->Engine(true), nullptr);
    EXPECT_EQ(m_session->Engine(), running);
}

TEST_F(SessionEngineTest, InitOperationNeedsAnEngineAndDropsItOnFailure)
{
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(m_session->InitOperation(CEngine::kDigest, &mechanism, 0, false),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m_session->InitOperation(CEngine::kGenerate, &mechanism, 0, true),
              CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(m_session->SetEngine(CKM_SHA256, true), CKR_OK);
    // A SHA-256 engine cannot generate a key. The failed start also removes it, so SetEngine has
    // to be called again before another try.
    EXPECT_EQ(m_session->InitOperation(CEngine::kGenerate, &mechanism, 0, true), CKR_MECHANISM_INVALID);
    EXPECT_EQ(m_session->Engine(true), nullptr);

    ASSERT_EQ(m_session->SetEngine(CKM_SHA256, false), CKR_OK);
    ASSERT_EQ(m_session->InitOperation(CEngine::kDigest, &mechanism, 0, false), CKR_OK);
    // A second start of the same engine is refused and ends it.
    EXPECT_EQ(m_session->InitOperation(CEngine::kDigest, &mechanism, 0, false), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(m_session->Engine(), nullptr);
}

TEST_F(SessionEngineTest, SigningCallsNeedARunningOperation)
{
    CBuffer in = Input("data");
    CBuffer out = Output(64);
    // No engine has been set, so all three calls are refused.
    EXPECT_EQ(m_session->Sign(in, out), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m_session->SignFinal(out), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m_session->SignRecover(in, out), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m_token->logouts, 0);
}

TEST_F(SessionEngineTest, TokensThatLogOutAfterSigningDoSo)
{
    const CK_OBJECT_HANDLE key = Create(SecretKey(Bytes(32, 9)));
    CK_MECHANISM mechanism{CKM_SHA256_HMAC, nullptr, 0};
    // A finished signature removes its engine, so each new operation sets and starts another;
    // SetEngine would answer CKR_OPERATION_ACTIVE if the one before were still there.
    const auto start = [&](uint32_t operation)
    {
        ASSERT_EQ(m_session->SetEngine(CKM_SHA256_HMAC, false), CKR_OK);
        ASSERT_EQ(m_session->InitOperation(operation, &mechanism, key, false), CKR_OK);
    };
    CBuffer in = Input("data");

    // Off: no logout.
    start(CEngine::kSign);
    CBuffer out = Output(32);
    ASSERT_EQ(m_session->Sign(in, out), CKR_OK);
    EXPECT_EQ(m_token->logouts, 0);

    m_token->logoutAfterSign = true;
    TraceCapture trace;
    // A signature that does not fit is no signature: no logout yet.
    start(CEngine::kSign);
    // HMAC with SHA-256 gives 32 bytes, so 31 is one short. The engine survives this error, and
    // the next Sign succeeds without another start.
    CBuffer small = Output(31);
    EXPECT_EQ(m_session->Sign(in, small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_token->logouts, 0);
    CBuffer large = Output(32);
    ASSERT_EQ(m_session->Sign(in, large), CKR_OK);
    EXPECT_EQ(m_token->logouts, 1);
    EXPECT_TRUE(trace.Contains("Session - Automatic logout after sign operation"));
    EXPECT_EQ(m_session->Engine(), nullptr);

    start(CEngine::kSign);
    // The data goes straight to the engine; the logout comes with the session's SignFinal, which
    // takes the count from 1 to 2.
    ASSERT_EQ(m_session->Engine()->SignUpdate(in), CKR_OK);
    ASSERT_EQ(m_session->SignFinal(large), CKR_OK);
    EXPECT_EQ(m_token->logouts, 2);

    // Sign with recovery logs out whatever its result.
    start(CEngine::kSign);
    // The engine was started for kSign, so recovery is not permitted, yet the count rises to 3 and
    // the engine is removed.
    EXPECT_EQ(m_session->SignRecover(in, large), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(m_token->logouts, 3);
    EXPECT_EQ(m_session->Engine(), nullptr);
}

TEST_F(SessionEngineTest, ClosingTheSessionDeletesItsEngines)
{
    Session* session = OpenSession();
    ASSERT_NE(session, nullptr);
    // Both places are filled, so that closing has to delete the operation engine and the second
    // engine alike.
    ASSERT_EQ(session->SetEngine(CKM_SHA256, false), CKR_OK);
    ASSERT_EQ(session->SetEngine(CKM_SHA_1, true), CKR_OK);
    // The sanitizer builds report an engine that outlives its session.
    m_sessions.pop_back();
}

} // namespace
