// The root engine: the key check of every initialisation (usage attribute,
// unknown keys, keys without the attribute, CKA_TOKEN and CKA_EXTRACTABLE),
// one initialisation per engine, the end-of-operation rule, the refusals of
// what a family does not serve, and the look-up of a key object by CKA_ID.
#include "pkcs11/frontend/CEngine.h"

#include "pkcs11/frontend/DigestEngineSupport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace
{

using namespace digesttest;

// The zeros stand where a mechanism's key size limits and flags go. The 16-byte keys below still
// pass InitOperation with a maximum of 0, so these tests rely on the root not holding a key to
// that range.
constexpr CK_MECHANISM_INFO kInfo{0, 0, 0};

// Shows what the key check stored.
class RootEngine : public CEngine
{
public:
    // Nothing of CEngine is overridden here, so each call in these tests reaches the root's own
    // behaviour. The mechanism is fixed, which is why the trace names CKM_SHA256_HMAC even when a
    // test starts a digest.
    explicit RootEngine(Session* session) : CEngine(session, CKM_SHA256_HMAC, kInfo) {}
    bool KeyOnToken() const { return m_keyOnToken; }
    bool KeyExtractable() const { return m_keyExtractable; }
    CK_OBJECT_HANDLE Key() const { return m_key; }
};

class EngineTest : public SessionTokenFixture
{
protected:
    CK_MECHANISM m_mechanism{CKM_SHA256_HMAC, nullptr, 0};
};

struct KeyCase
{
    const char* name;
    uint32_t operation;
    std::vector<Attribute> key; // empty: a handle that names nothing
    CK_RV expected;
    // Null means that the row checks the return code and the common mechanism line, but no further
    // trace text.
    const char* trace;
};

TEST_F(EngineTest, InitOperationChecksTheKeyForTheOperation)
{
    const Bytes value(16, 0x42);
    // This object exists, so its handle is valid, but it has no CKA_ENCRYPT to read. That
    // separates CKR_KEY_TYPE_INCONSISTENT from CKR_KEY_HANDLE_INVALID, although both rows expect
    // the same trace text.
    const std::vector<Attribute> data = {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_LABEL, Text("not a key")}};
    // Each refusing key switches off just the attribute that belongs to the row's operation. For
    // example, CKA_VERIFY false is paired with kVerify, so a check that read the wrong attribute
    // would let the key through.
    const std::vector<KeyCase> cases = {
        {"sign allowed", CEngine::kSign, SecretKey(value), CKR_OK, nullptr},
        {"sign refused", CEngine::kSign, SecretKey(value, {{CKA_SIGN, Flag(false)}}),
         CKR_KEY_FUNCTION_NOT_PERMITTED, "Engine - Key function not permitted"},
        {"encrypt refused", CEngine::kEncrypt, SecretKey(value, {{CKA_ENCRYPT, Flag(false)}}),
         CKR_KEY_FUNCTION_NOT_PERMITTED, "Engine - Key function not permitted"},
        {"verify refused", CEngine::kVerify, SecretKey(value, {{CKA_VERIFY, Flag(false)}}),
         CKR_KEY_FUNCTION_NOT_PERMITTED, nullptr},
        {"derive refused", CEngine::kDerive, SecretKey(value, {{CKA_DERIVE, Flag(false)}}),
         CKR_KEY_FUNCTION_NOT_PERMITTED, nullptr},
        {"unknown key",
         CEngine::kEncrypt,
         {},
         CKR_KEY_HANDLE_INVALID,
         "Engine - Failed to get key attributes"},
        {"no usage attribute", CEngine::kEncrypt, data, CKR_KEY_TYPE_INCONSISTENT,
         "Engine - Failed to get key attributes"},
    };
    for (const KeyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        // The made-up handle must not be 0, because 0 means "no key" to InitOperation and would
        // skip the check. It must also not match an object that the fixture has created.
        const CK_OBJECT_HANDLE key = c.key.empty() ? 0x4711 : Create(c.key);
        // Every row needs a new engine, since a second InitOperation on the same one returns
        // CKR_OPERATION_ACTIVE before the key matters.
        RootEngine engine(m_session);
        EXPECT_EQ(engine.InitOperation(c.operation, &m_mechanism, key), c.expected);
        // Expected for refused keys as well, so the mechanism and key handle have to be traced
        // whatever the outcome of the key check.
        EXPECT_TRUE(trace.Contains("Engine - Mechanism CKM_SHA256_HMAC with key 0x"));
        if (c.trace)
        {
            EXPECT_TRUE(trace.Contains(c.trace));
        }
        // The operation stays stored after a refusal; the session deletes
        // such an engine.
        EXPECT_EQ(engine.CurrentOperation(), c.operation);
    }
}

TEST_F(EngineTest, RefusedSignInitLeavesNoEngineBehind)
{
    const CK_OBJECT_HANDLE key = Create(SecretKey(Bytes(16, 1), {{CKA_SIGN, Flag(false)}}));
    // SetEngine has to come first: it gives the session the engine that the session's
    // InitOperation then starts.
    ASSERT_EQ(m_session->SetEngine(CKM_SHA256_HMAC, false), CKR_OK);
    EXPECT_EQ(m_session->InitOperation(CEngine::kSign, &m_mechanism, key, false),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(m_session->Engine(), nullptr);
    // Another operation can start at once.
    ASSERT_EQ(m_session->SetEngine(CKM_SHA256, false), CKR_OK);
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
    // A digest takes no key, so the handle is 0 and the key that was just refused plays no part.
    EXPECT_EQ(m_session->InitOperation(CEngine::kDigest, &digest, 0, false), CKR_OK);
}

TEST_F(EngineTest, KeyCheckKeepsTokenAndExtractableFlags)
{
    struct Case
    {
        const char* name;
        std::vector<Attribute> key;
        bool onToken;
        // The first row sets neither CKA_TOKEN nor CKA_EXTRACTABLE, so its false and true are the
        // defaults of a key made by SecretKey and Create. The second row reverses both, so neither
        // flag can pass by keeping a fixed value.
        bool extractable;
    } cases[] = {
        {"session key", SecretKey(Bytes(16, 2)), false, true},
        {"token key, not extractable",
         SecretKey(Bytes(16, 3),
                   {{CKA_TOKEN, Flag(true)}, {CKA_EXTRACTABLE, Flag(false)}, {CKA_ID, Text("t")}}),
         true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RootEngine engine(m_session);
        const CK_OBJECT_HANDLE key = Create(c.key);
        // With handle 0 the key check would be skipped and InitOperation would still return
        // CKR_OK, so a failed Create has to stop the test here.
        ASSERT_NE(key, 0u);
        EXPECT_EQ(engine.InitOperation(CEngine::kSign, &m_mechanism, key), CKR_OK);
        EXPECT_EQ(engine.Key(), key);
        EXPECT_EQ(engine.KeyOnToken(), c.onToken);
        EXPECT_EQ(engine.KeyExtractable(), c.extractable);
    }
}

TEST_F(EngineTest, AnEngineStartsOneOperationOnly)
{
    TraceCapture trace;
    RootEngine engine(m_session);
    EXPECT_TRUE(engine.IsIdle());
    ASSERT_EQ(engine.InitOperation(CEngine::kDigest, &m_mechanism, 0), CKR_OK);
    EXPECT_TRUE(trace.Contains("Engine - Mechanism CKM_SHA256_HMAC"));
    // Even the same operation with the same arguments is refused. The check after it shows that
    // the refusal leaves the first operation in place.
    EXPECT_EQ(engine.InitOperation(CEngine::kDigest, &m_mechanism, 0), CKR_OPERATION_ACTIVE);
    EXPECT_TRUE(trace.Contains("Engine - Operation active"));
    EXPECT_EQ(engine.CurrentOperation(), CEngine::kDigest);
}

TEST_F(EngineTest, AKeyNeedsASession)
{
    TraceCapture trace;
    RootEngine alone(nullptr);
    // The handle is not 0, so the engine needs the session to look the key up. The missing session
    // is reported instead of an invalid handle.
    EXPECT_EQ(alone.InitOperation(CEngine::kSign, &m_mechanism, 0x10001), CKR_SESSION_CLOSED);
    EXPECT_TRUE(trace.Contains("Engine - Session object missing"));
    RootEngine withoutKey(nullptr);
    // Without a key there is nothing to look up, so the same null session is no obstacle.
    EXPECT_EQ(withoutKey.InitOperation(CEngine::kSign, &m_mechanism, 0), CKR_OK);
}

TEST_F(EngineTest, EndOperationKeepsTheOperationOnlyForSuccessAndBufferTooSmall)
{
    const struct
    {
        CK_RV rv;
        // Expected both as the return value of EndOperation and as IsIdle afterwards.
        // CKR_BUFFER_TOO_SMALL gives false because the caller may repeat the call with a larger
        // buffer; CKR_SIGNATURE_INVALID gives true because the verification is over.
        bool idle;
    } cases[] = {{CKR_OK, false},
                 {CKR_BUFFER_TOO_SMALL, false},
                 {CKR_GENERAL_ERROR, true},
                 {CKR_SIGNATURE_INVALID, true},
                 {CKR_DATA_LEN_RANGE, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rv);
        RootEngine engine(m_session);
        ASSERT_EQ(engine.InitOperation(CEngine::kSign, &m_mechanism, 0), CKR_OK);
        EXPECT_EQ(engine.EndOperation(c.rv), c.idle);
        EXPECT_EQ(engine.IsIdle(), c.idle);
    }
}

TEST_F(EngineTest, WhatTheRootDoesNotServeIsRefused)
{
    TraceCapture trace;
    RootEngine engine(m_session);
    // kVerify is chosen so that one engine shows both sides: SignUpdate and SignFinal are refused
    // for the wrong operation, while VerifyUpdate is accepted.
    ASSERT_EQ(engine.InitOperation(CEngine::kVerify, &m_mechanism, 0), CKR_OK);
    CBuffer in = Input("data");
    CBuffer out = Output(64);
    EXPECT_EQ(engine.Encrypt(in, out), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(trace.Contains("Engine - Encrypt not permitted"));
    EXPECT_EQ(engine.SignRecover(in, out), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(trace.Contains("Engine - Sign recover not permitted"));
    // Multi-part signing only while a signature is being made.
    EXPECT_EQ(engine.SignUpdate(in), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(trace.Contains("Engine - Sign update not permitted"));
    EXPECT_EQ(engine.SignFinal(out), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(trace.Contains("Engine - Sign final not permitted"));
    // Verification collects the parts, then the root's Verify refuses.
    EXPECT_EQ(engine.VerifyUpdate(in), CKR_OK);
    // The input buffer stands in for a signature. Its content does not matter, because the refusal
    // comes before any comparison.
    EXPECT_EQ(engine.VerifyFinal(in), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(trace.Contains("Engine - Verify not permitted"));
    // The state calls answer CKR_FUNCTION_NOT_SUPPORTED, not the "not permitted" code of the calls
    // above, so callers can tell the two kinds of refusal apart.
    EXPECT_EQ(engine.GetOperationState(out), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains("Engine - Get operation state not supported"));
    EXPECT_EQ(engine.SetOperationState(in, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains("Engine - Set operation state not supported"));
    EXPECT_EQ(engine.CheckKeyCertificate(), 0);
}

TEST_F(EngineTest, KeyObjectExistsLooksForOneTokenKeyWithTheId)
{
    Create(SecretKey(Bytes(16, 4), {{CKA_TOKEN, Flag(true)}, {CKA_ID, Text("k1")}}));
    // The same CKA_ID as a session object does not count.
    Create(SecretKey(Bytes(16, 5), {{CKA_ID, Text("k2")}}));
    RootEngine engine(m_session);
    const auto exists = [&](CK_OBJECT_CLASS objectClass, const std::vector<Attribute>& pattern)
    {
        CAttributes set;
        objtest::Fill(set, pattern);
        return engine.KeyObjectExists(objectClass, set);
    };
    // The stored key was not given the label "ignored" and is still found, so only CKA_ID is taken
    // from the template.
    EXPECT_TRUE(exists(CKO_SECRET_KEY, {{CKA_ID, Text("k1")}, {CKA_LABEL, Text("ignored")}}));
    EXPECT_FALSE(exists(CKO_PRIVATE_KEY, {{CKA_ID, Text("k1")}}));
    EXPECT_FALSE(exists(CKO_SECRET_KEY, {{CKA_ID, Text("k2")}}));
    // "k" is only the beginning of "k1", so the whole value has to match.
    EXPECT_FALSE(exists(CKO_SECRET_KEY, {{CKA_ID, Text("k")}}));

    // A template without CKA_ID asks for a key with an empty one.
    EXPECT_FALSE(exists(CKO_SECRET_KEY, {{CKA_LABEL, Text("x")}}));
    // This token key is given no CKA_ID, and the same query turns from false to true once it
    // exists. The order matters: created earlier, it would break the check before it.
    Create(SecretKey(Bytes(16, 6), {{CKA_TOKEN, Flag(true)}}));
    EXPECT_TRUE(exists(CKO_SECRET_KEY, {{CKA_LABEL, Text("x")}}));

    // Without a session there is no token to ask.
    RootEngine alone(nullptr);
    CAttributes set;
    objtest::Fill(set, {{CKA_ID, Text("k1")}});
    // The key "k1" is still on the token and was found above, so false can only come from the
    // missing session.
    EXPECT_FALSE(alone.KeyObjectExists(CKO_SECRET_KEY, set));
}

} // namespace
