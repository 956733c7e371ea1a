// The digest, MAC and PBKDF2 engines against libcrypto: every mechanism in
// one and in many parts, the length-query convention, the key and
// parameter checks, MAC verification, saving and restoring a running
// digest (and refusing saved states that were forged or damaged), PBKDF2
// through C_Digest, and the digest self-test.
#include "pkcs11/frontend/CEngineDigest.h"

#include "pkcs11/frontend/CEnginePKCS5PBKD2.h"
#include "pkcs11/frontend/DigestEngineSupport.h"
#include "pkcs11/frontend/DigestSelfTest.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

namespace
{

using namespace digesttest;

// HMAC mechanisms map to their underlying hash, so one table serves both the digest and the MAC
// oracle. Whatever has no case falls to SHA-512; that covers the two SHA-512 mechanisms and also
// CKM_AES_CMAC, for which OpenSslMac asks for a name and then leaves it unused.
const EVP_MD* OpenSslDigest(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism)
    {
    case CKM_MD5:
    case CKM_MD5_HMAC:
        return EVP_md5();
    case CKM_SHA_1:
    case CKM_SHA_1_HMAC:
        return EVP_sha1();
    case CKM_SHA224:
    case CKM_SHA224_HMAC:
        return EVP_sha224();
    case CKM_SHA256:
    case CKM_SHA256_HMAC:
        return EVP_sha256();
    case CKM_SHA384:
    case CKM_SHA384_HMAC:
        return EVP_sha384();
    default:
        return EVP_sha512();
    }
}

Bytes OpenSslHash(CK_MECHANISM_TYPE mechanism, const Bytes& data)
{
    // The buffer starts at the largest digest size libcrypto knows and is cut to the length
    // EVP_Digest reports, so the result can be compared directly with an engine's output, size
    // included.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, OpenSslDigest(mechanism), nullptr),
              1);
    out.resize(length);
    return out;
}

// Computes the reference MAC independently of the engine, using the provider-style EVP_MAC
// interface for both HMAC and CMAC. The key length must suit the cipher: CMAC is fixed to AES-128
// here, so callers have to give 16 bytes.
Bytes OpenSslMac(CK_MECHANISM_TYPE mechanism, const Bytes& key, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, mechanism == CKM_AES_CMAC ? "CMAC" : "HMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    // OSSL_PARAM takes non-const character pointers, hence the writable arrays. They must stay
    // alive until EVP_MAC_init has read them.
    char cipher[] = "AES-128-CBC";
    char digest[32];
    std::strcpy(digest, EVP_MD_get0_name(OpenSslDigest(mechanism)));
    // A size of 0 makes OSSL_PARAM_construct_utf8_string measure the string itself. Only one of
    // the two parameters is passed, since CMAC is configured by a cipher and HMAC by a digest.
    OSSL_PARAM parameters[] = {mechanism == CKM_AES_CMAC
                                   ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0)
                                   : OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_MAC_init(context, key.data(), key.size(), parameters), 1);
    EXPECT_EQ(EVP_MAC_update(context, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(context, out.data(), &length, out.size()), 1);
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    out.resize(length);
    return out;
}

// Fills byte i with seed + 7i + i/8 modulo 256, so the same arguments always give the same bytes.
// With seed 1, byte 0 is 1, byte 1 is 8 and byte 8 is 1 + 56 + 1 = 58. The shifted term keeps the
// data from repeating every 256 bytes, so swapped or repeated blocks would change a digest.
Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
    return bytes;
}

Bytes Concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

constexpr CK_MECHANISM_TYPE kDigests[] = {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512};
constexpr CK_MECHANISM_TYPE kMacs[] = {CKM_SHA_1_HMAC,  CKM_SHA224_HMAC, CKM_SHA256_HMAC,
                                       CKM_SHA384_HMAC, CKM_SHA512_HMAC, CKM_AES_CMAC};

// Drives digests and MACs through a session the way an application would: Start installs an engine
// and initialises it, Update feeds it, and Final collects the result and empties the slot for the
// next Start. Helpers that take a session fall back to m_session when given null, which lets a
// test continue work in a second session.
class DigestEngineTest : public SessionTokenFixture
{
protected:
    // Starts an operation on the session's operation engine.
    CK_RV Start(CK_MECHANISM_TYPE type, uint32_t operation, CK_OBJECT_HANDLE key = 0,
                Session* session = nullptr)
    {
        session = session ? session : m_session;
        // The engine has to be installed before InitOperation, which works on the engine the
        // session holds. A refusal here is handed back unchanged, so that a test sees the first
        // error.
        const CK_RV rv = session->SetEngine(type, false);
        if (rv != CKR_OK)
            return rv;
        CK_MECHANISM mechanism{type, nullptr, 0};
        return session->InitOperation(operation, &mechanism, key, false);
    }
    // A digest update through the engine, as the exports make it.
    CK_RV Update(const Bytes& part, Session* session = nullptr)
    {
        CBuffer in = Input(part);
        return (session ? session : m_session)->Engine()->DigestUpdate(in);
    }
    Bytes Final(Session* session = nullptr)
    {
        // Must follow a successful Start on the same session, as Engine() is dereferenced
        // unchecked. EndOperation has to report true, meaning the operation is over, before the
        // slot is cleared. The 64 bytes of room fit the longest digest, SHA-512. EXPECT is used
        // because ASSERT cannot appear in a function that returns a value.
        session = session ? session : m_session;
        CBuffer out = Output(64);
        EXPECT_EQ(session->Engine()->DigestFinal(out), CKR_OK);
        EXPECT_TRUE(session->Engine()->EndOperation(CKR_OK));
        session->ClearEngine(false);
        return Content(out);
    }
    // The state of the running operation as C_GetOperationState gives it.
    CK_RV SaveState(Bytes* state, uint64_t room = 520)
    {
        // The default room of 520 bytes is an exact fit: 512 bytes of engine state followed by the
        // session's 8-byte mechanism tag. The content is copied out even when the call is refused,
        // so that a test can check the length it reported.
        CBuffer buffer;
        buffer.Resize(room);
        const CK_RV rv = m_session->GetOperationState(buffer);
        *state = Content(buffer);
        return rv;
    }
    CK_RV RestoreState(Session* session, const Bytes& state, CK_OBJECT_HANDLE encryptionKey = 0)
    {
        // Only the encryption key handle can be varied; the last handle stays 0. A plain digest
        // needs neither key, so a non-zero handle is expected to be refused.
        CBuffer buffer = Input(state);
        return session->SetOperationState(buffer, encryptionKey, 0);
    }
};

// ---- Digests ---------------------------------------------------------------------

TEST_F(DigestEngineTest, DigestsMatchLibcryptoInOneAndInManyParts)
{
    // The lengths sit around the 64-byte block: empty, short, one byte under, exactly one block,
    // and many blocks. At 63 bytes the padding marker fills the block and the length field spills
    // into a second one; at 64 the padding needs a block of its own.
    const std::vector<Bytes> messages = {Bytes(), Text("abc"), Pattern(63, 1), Pattern(64, 2),
                                         Pattern(1000, 3)};
    for (CK_MECHANISM_TYPE type : kDigests)
        for (const Bytes& message : messages)
        {
            SCOPED_TRACE(testing::Message() << std::hex << type << " " << std::dec << message.size());
            const Bytes expected = OpenSslHash(type, message);

            // A null session is enough here, because a plain digest reads no key object. This half
            // calls the engine directly, while the half below goes through the session.
            CEngineDigest single(nullptr, type);
            CK_MECHANISM mechanism{type, nullptr, 0};
            ASSERT_EQ(single.InitOperation(CEngine::kDigest, &mechanism, 0), CKR_OK);
            CBuffer in = Input(message);
            CBuffer out = Output(64);
            ASSERT_EQ(single.Digest(in, out), CKR_OK);
            EXPECT_EQ(Content(out), expected);
            EXPECT_TRUE(single.EndOperation(CKR_OK));

            // Parts of 1, 7 and 65 bytes in turn, so that blocks fill across calls.
            ASSERT_EQ(Start(type, CEngine::kDigest), CKR_OK);
            // One round takes 73 bytes. A 64-byte message is cut into 1, 7 and 56 bytes, the last
            // piece limited by what remains. The empty message skips the loop, so it checks a
            // final call with no update before it.
            const size_t sizes[] = {1, 7, 65};
            for (size_t at = 0, i = 0; at < message.size(); ++i)
            {
                const size_t take = std::min(sizes[i % 3], message.size() - at);
                ASSERT_EQ(Update(Bytes(message.begin() + at, message.begin() + at + take)), CKR_OK);
                at += take;
            }
            EXPECT_EQ(Final(), expected);
        }
}

TEST_F(DigestEngineTest, TooSmallBufferKeepsTheDigestForTheNextCall)
{
    TraceCapture trace;
    const Bytes data = Text("the quick brown fox");
    ASSERT_EQ(Start(CKM_SHA_1, CEngine::kDigest), CKR_OK);
    CEngine* engine = m_session->Engine();
    CBuffer in = Input(data);
    // SHA-1 gives 20 bytes, so 19 is the largest size that must still be refused.
    CBuffer small = Output(19);
    EXPECT_EQ(engine->Digest(in, small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 20u);
    // Even after a refusal the reported length may not run past the buffer's own capacity, or
    // whoever reads length bytes would leave it.
    EXPECT_LE(small.length, small.capacity);
    EXPECT_TRUE(trace.Contains("EngineDigest - Digest buffer too small"));
    // A too-small buffer does not count as the end of the operation, so EndOperation answers false
    // and the same engine takes the repeated call. The data is passed again, and the result must
    // not contain it twice.
    EXPECT_FALSE(engine->EndOperation(CKR_BUFFER_TOO_SMALL));
    CBuffer exact = Output(20);
    ASSERT_EQ(engine->Digest(in, exact), CKR_OK);
    EXPECT_EQ(Content(exact), OpenSslHash(CKM_SHA_1, data));
    EXPECT_TRUE(engine->EndOperation(CKR_OK));
}

TEST_F(DigestEngineTest, DigestKeyDigestsTheKeyValue)
{
    const Bytes value = Pattern(24, 9);
    const CK_OBJECT_HANDLE key = Create(SecretKey(value, {{CKA_SENSITIVE, Flag(true)}}));
    ASSERT_EQ(Start(CKM_SHA256, CEngine::kDigest), CKR_OK);
    ASSERT_EQ(Update(Text("abc")), CKR_OK);
    // The key value goes into the running hash at this point in the stream, so the expected digest
    // covers "abc", the 24 key bytes and "def" in that order. The key is marked sensitive, which
    // must not stop the engine from reading it internally.
    ASSERT_EQ(m_session->Engine()->DigestKey(key), CKR_OK);
    ASSERT_EQ(Update(Text("def")), CKR_OK);
    EXPECT_EQ(Final(), OpenSslHash(CKM_SHA256, Concat({Text("abc"), value, Text("def")})));

    TraceCapture trace;
    // A data object with no value gives the engine nothing to hash. The operation itself starts
    // normally, and only the DigestKey call fails.
    const CK_OBJECT_HANDLE data = Create({{CKA_CLASS, Ulong(CKO_DATA)}});
    ASSERT_EQ(Start(CKM_SHA256, CEngine::kDigest), CKR_OK);
    EXPECT_EQ(m_session->Engine()->DigestKey(data), CKR_KEY_INDIGESTIBLE);
    EXPECT_TRUE(trace.Contains("EngineDigest - Unable to load key value"));
}

TEST_F(DigestEngineTest, InitialisationRefusesWhatADigestCannotTake)
{
    const CK_OBJECT_HANDLE key = Create(SecretKey(Bytes(16, 1)));
    const CK_OBJECT_HANDLE noValue = Create(SecretKey(Bytes()));
    uint8_t parameter = 0;
    // Each row breaks one rule, and its trace text tells apart refusals that share a return code.
    // The CMAC row uses 20 bytes because AES keys have 16, 24 or 32. The handle 0x4711 stands for
    // no created object, so it fails earlier, in the generic initialisation.
    const struct
    {
        const char* name;
        CK_MECHANISM_TYPE type;
        uint32_t operation;
        CK_ULONG parameterLength;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
        const char* trace;
    } cases[] = {
        {"parameter", CKM_SHA256, CEngine::kDigest, 1, 0, CKR_MECHANISM_PARAM_INVALID,
         "EngineDigest - Parameter not allowed"},
        {"digest key", CKM_SHA256, CEngine::kDigest, 0, key, CKR_MECHANISM_PARAM_INVALID,
         "EngineDigest - Key not allowed"},
        {"encrypt", CKM_SHA256, CEngine::kEncrypt, 0, key, CKR_MECHANISM_INVALID,
         "EngineDigest - Operation not supported"},
        {"MAC without value", CKM_SHA256_HMAC, CEngine::kSign, 0, noValue, CKR_MECHANISM_PARAM_INVALID,
         "EngineDigest - Unable to load key value"},
        {"MAC without key", CKM_SHA256_HMAC, CEngine::kVerify, 0, 0, CKR_MECHANISM_PARAM_INVALID,
         "EngineDigest - Unable to load key value"},
        {"CMAC of 20 bytes", CKM_AES_CMAC, CEngine::kSign, 0, Create(SecretKey(Bytes(20, 1))),
         CKR_MECHANISM_INVALID, "EngineDigest - Initialization failed"},
        {"unknown key", CKM_SHA256_HMAC, CEngine::kSign, 0, 0x4711, CKR_KEY_HANDLE_INVALID,
         "EngineDigest - Generic initialization failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        ASSERT_EQ(m_session->SetEngine(c.type, false), CKR_OK);
        // The parameter pointer is non-null in every row, but only the first gives a length of 1.
        // The other rows get past the parameter check to their own refusals, so the length is what
        // decides.
        CK_MECHANISM mechanism{c.type, &parameter, c.parameterLength};
        EXPECT_EQ(m_session->InitOperation(c.operation, &mechanism, c.key, false), c.expected);
        EXPECT_TRUE(trace.Contains(c.trace));
        // A failed InitOperation must leave the session without an engine, which is why each row
        // installs a new one. A leftover engine would look like a running operation.
        EXPECT_EQ(m_session->Engine(), nullptr);
    }
}

TEST_F(DigestEngineTest, OnlyTheActiveOperationRuns)
{
    TraceCapture trace;
    const CK_OBJECT_HANDLE key = Create(SecretKey(Bytes(20, 1)));
    ASSERT_EQ(Start(CKM_SHA_1_HMAC, CEngine::kSign, key), CKR_OK);
    CEngine* engine = m_session->Engine();
    CBuffer in = Input("x");
    CBuffer out = Output(64);
    EXPECT_EQ(engine->Digest(in, out), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(engine->DigestUpdate(in), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(engine->Verify(in, in), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_TRUE(trace.Contains("EngineDigest - Operation not initialized"));
    // Digesting a key would replace the key value the MAC is computed with.
    EXPECT_EQ(engine->DigestKey(Create(SecretKey(Bytes(20, 2)))), CKR_OPERATION_NOT_INITIALIZED);
    // The MAC must still be right after the four refused calls, which proves that none of them fed
    // data into the running operation or changed its key.
    ASSERT_EQ(engine->Sign(in, out), CKR_OK);
    EXPECT_EQ(Content(out), OpenSslMac(CKM_SHA_1_HMAC, Bytes(20, 1), Text("x")));
    // An operation slot the family does not serve falls to the root.
    EXPECT_EQ(engine->Encrypt(in, out), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(trace.Contains("Engine - Encrypt not permitted"));
}

// ---- MACs ---------------------------------------------------------------------------

TEST_F(DigestEngineTest, MacsMatchLibcryptoInOneAndInManyParts)
{
    // The parts are 11, 70 and 4 bytes long, 85 in all, so the second one crosses a 64-byte block
    // boundary in mid-update.
    const std::vector<Bytes> parts = {Text("first part "), Pattern(70, 4), Text("last")};
    const Bytes all = Concat(parts);
    // The HMAC key lengths cover a key shorter than the block, one of exactly 64 bytes, and one of
    // 150 bytes, which is longer than even the 128-byte block of SHA-384 and SHA-512 and so is
    // hashed first. CMAC gets only 16 bytes, to match the AES-128 oracle.
    for (CK_MECHANISM_TYPE type : kMacs)
        for (size_t keyLength :
             type == CKM_AES_CMAC ? std::vector<size_t>{16} : std::vector<size_t>{1, 20, 64, 150})
        {
            SCOPED_TRACE(testing::Message() << std::hex << type << " " << std::dec << keyLength);
            const Bytes value = Pattern(keyLength, 11);
            // Sensitive keys are read internally all the same.
            const CK_OBJECT_HANDLE key = Create(SecretKey(value, {{CKA_SENSITIVE, Flag(true)}}));
            const Bytes expected = OpenSslMac(type, value, all);

            ASSERT_EQ(Start(type, CEngine::kSign, key), CKR_OK);
            CBuffer in = Input(all);
            CBuffer single = Output(64);
            ASSERT_EQ(m_session->Sign(in, single), CKR_OK);
            EXPECT_EQ(Content(single), expected);
            // Signing through the session ends the operation and drops the engine by itself. The
            // verifications further down call the engine directly and therefore have to clear the
            // slot by hand.
            EXPECT_EQ(m_session->Engine(), nullptr);

            // Three parts, a final call that is too small, then one that fits.
            ASSERT_EQ(Start(type, CEngine::kSign, key), CKR_OK);
            for (const Bytes& part : parts)
            {
                CBuffer piece = Input(part);
                ASSERT_EQ(m_session->Engine()->SignUpdate(piece), CKR_OK);
            }
            CBuffer small = Output(expected.size() - 1);
            EXPECT_EQ(m_session->SignFinal(small), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(small.length, expected.size());
            // The engine has to survive the refused final call, since it holds the three parts
            // already fed in; the second SignFinal finishes from there without new data.
            ASSERT_NE(m_session->Engine(), nullptr);
            CBuffer large = Output(64);
            ASSERT_EQ(m_session->SignFinal(large), CKR_OK);
            EXPECT_EQ(Content(large), expected);
            EXPECT_EQ(m_session->Engine(), nullptr);

            // Verification in one and in many parts.
            CBuffer signature = Input(expected);
            ASSERT_EQ(Start(type, CEngine::kVerify, key), CKR_OK);
            EXPECT_EQ(m_session->Engine()->Verify(signature, in), CKR_OK);
            m_session->ClearEngine(false);
            ASSERT_EQ(Start(type, CEngine::kVerify, key), CKR_OK);
            for (const Bytes& part : parts)
            {
                CBuffer piece = Input(part);
                ASSERT_EQ(m_session->Engine()->VerifyUpdate(piece), CKR_OK);
            }
            EXPECT_EQ(m_session->Engine()->VerifyFinal(signature), CKR_OK);
            m_session->ClearEngine(false);
        }
}

TEST_F(DigestEngineTest, VerifyRefusesEveryOtherSignature)
{
    const Bytes value = Pattern(32, 5);
    const CK_OBJECT_HANDLE key = Create(SecretKey(value));
    const Bytes data = Text("signed data");
    const Bytes good = OpenSslMac(CKM_SHA256_HMAC, value, data);
    Bytes flipped = good;
    flipped[17] ^= 0x01;
    // The four signatures are a 31-byte prefix, one with a single bit changed in the middle, the
    // right one with a zero byte added, and an empty one. Together they catch a comparison that
    // trusts the given length, stops early or ignores extra bytes.
    const std::vector<Bytes> bad = {
        Bytes(good.begin(), good.begin() + 31), flipped, Concat({good, Bytes{0}}), {}};
    for (const Bytes& signature : bad)
    {
        SCOPED_TRACE(signature.size());
        TraceCapture trace;
        ASSERT_EQ(Start(CKM_SHA256_HMAC, CEngine::kVerify, key), CKR_OK);
        CBuffer in = Input(data);
        CBuffer given = Input(signature);
        EXPECT_EQ(m_session->Engine()->Verify(given, in), CKR_SIGNATURE_INVALID);
        EXPECT_TRUE(trace.Contains("EngineDigest - Signature invalid"));
        // Unlike a too-small buffer, a wrong signature finishes the operation, so EndOperation
        // answers true and the caller cannot try another signature on the same data.
        EXPECT_TRUE(m_session->Engine()->EndOperation(CKR_SIGNATURE_INVALID));
        m_session->ClearEngine(false);
    }
}

TEST(DigestEngineInfo, HmacMechanismInfoGivesBytes)
{
    CK_MECHANISM_INFO info{};
    CEngineDigest::HmacMechanismInfo(&info, 0, 0);
    EXPECT_EQ(info.ulMinKeySize, 0u);
    EXPECT_EQ(info.ulMaxKeySize, 512u);
    EXPECT_EQ(info.flags, CKF_SIGN | CKF_VERIFY);
    // The limits go in as bits and come out as bytes: 128 becomes 16 and 256 becomes 32. Two
    // zeros, as in the call above, select the defaults of 0 and 512 bytes.
    CEngineDigest::HmacMechanismInfo(&info, 128, 256);
    EXPECT_EQ(info.ulMinKeySize, 16u);
    EXPECT_EQ(info.ulMaxKeySize, 32u);

    CEngineDigest engine(nullptr, CKM_SHA256_HMAC);
    engine.GetMechanismInfo(&info);
    EXPECT_EQ(info.ulMaxKeySize, 512u);
    EXPECT_EQ(info.flags, CKF_DIGEST);
    EXPECT_EQ(engine.GetMechanismType(), CKM_SHA256_HMAC);
}

// ---- Saved states -------------------------------------------------------------------

TEST_F(DigestEngineTest, SavedStateContinuesTheDigestInAnotherSession)
{
    // Before and after whole blocks, and with bytes waiting in the buffer.
    for (CK_MECHANISM_TYPE type : kDigests)
        for (size_t split : {0, 64, 70, 130, 200})
        {
            SCOPED_TRACE(testing::Message() << std::hex << type << " " << std::dec << split);
            // With 64-byte blocks, a split at 70 leaves 6 bytes waiting, 130 leaves 2 and 200
            // leaves 8. With the 128-byte blocks of SHA-384 and SHA-512 the same splits leave 70,
            // 2 and 72, and a split at 64 is half a block.
            const Bytes message = Pattern(300, static_cast<uint8_t>(split));
            const Bytes head(message.begin(), message.begin() + split);
            const Bytes tail(message.begin() + split, message.end());
            ASSERT_EQ(Start(type, CEngine::kDigest), CKR_OK);
            ASSERT_EQ(Update(head), CKR_OK);

            Bytes state;
            // Both an empty buffer and one a single byte short are refused, and the refusal
            // reports the full 520 bytes, so a caller can ask for the size first.
            EXPECT_EQ(SaveState(&state, 0), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(state.size(), 520u);
            EXPECT_EQ(SaveState(&state, 519), CKR_BUFFER_TOO_SMALL);
            ASSERT_EQ(SaveState(&state, 600), CKR_OK);
            ASSERT_EQ(state.size(), 520u);
            // The session's tag follows the 512 bytes of engine state. It tells the restoring
            // session which engine to create before that engine reads its own part.
            CK_MECHANISM_TYPE tagged = 0;
            std::memcpy(&tagged, state.data() + 512, sizeof tagged);
            EXPECT_EQ(tagged, type);
            // Saving does not end the operation.
            ASSERT_NE(m_session->Engine(), nullptr);
            // The first engine is gone before the state is restored, so the second session can
            // only continue from the saved bytes.
            m_session->ClearEngine(false);

            Session* other = OpenSession();
            ASSERT_NE(other, nullptr);
            ASSERT_EQ(RestoreState(other, state), CKR_OK);
            ASSERT_EQ(Update(tail, other), CKR_OK);
            EXPECT_EQ(Final(other), OpenSslHash(type, message));
        }
}

// Recomputes the check value of an engine state after a test changed it,
// so that only the field checks can refuse it.
void Reseal(Bytes& state)
{
    // The check value is the first 8 bytes of SHA-256 over bytes 0 to 503, stored at 504 to 511.
    // The session's tag from 512 on lies outside it, so changing the tag needs no resealing.
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(state.data(), 504, digest);
    std::memcpy(state.data() + 504, digest, 8);
}

// Writes the value in the machine's own byte order, using memcpy because the offset need not be
// aligned for T. The type argument sets how many bytes are overwritten, so it must match the width
// of the field, and the offset plus that width must stay within the state.
template <typename T> void Put(Bytes& state, size_t offset, T value)
{
    std::memcpy(state.data() + offset, &value, sizeof value);
}

TEST_F(DigestEngineTest, ForgedOrDamagedStatesAreRefused)
{
    // Produces an untouched state to build variants from. The engine is cleared afterwards so that
    // the next Start finds a free slot.
    const auto saved = [&](CK_MECHANISM_TYPE type, const Bytes& head)
    {
        EXPECT_EQ(Start(type, CEngine::kDigest), CKR_OK);
        EXPECT_EQ(Update(head), CKR_OK);
        Bytes state;
        EXPECT_EQ(SaveState(&state), CKR_OK);
        m_session->ClearEngine(false);
        return state;
    };
    const Bytes sha256 = saved(CKM_SHA256, Pattern(70, 1)); // 6 bytes waiting
    const Bytes sha1 = saved(CKM_SHA_1, Pattern(10, 2));

    // The field layout the engine writes: magic, version, mechanism, count,
    // position, reserved, words, buffer, unused, check; then the session's tag.
    struct Case
    {
        const char* name;
        Bytes state;
        bool reseal;
    };
    std::vector<Case> cases;
    // The base is copied into the case before it is changed, so sha256 and sha1 stay intact for
    // the other variants and for the final check that unmodified states are accepted.
    const auto variant = [&](const char* name, const Bytes& base, bool reseal, auto change)
    {
        Case c{name, base, reseal};
        change(c.state);
        cases.push_back(std::move(c));
    };
    // The offsets used below are magic 0, version 4, mechanism 8, count 16, position 24, reserved
    // 28, words from 32 in 8-byte slots, buffer from 96, and check value 504. This variant is not
    // resealed, so the check value no longer fits.
    variant("mechanism byte flipped", sha256, false, [](Bytes& s) { s[8] ^= 0x01; });
    variant("mechanism flipped and resealed", sha256, true, [](Bytes& s) { s[9] ^= 0x80; });
    // SHA-224 shares its block and word sizes with SHA-256, so the state would fit that engine in
    // shape. Only comparing the tag with the mechanism stored inside the state can tell them
    // apart.
    variant("tag names another digest", sha256, false,
            [](Bytes& s) { Put<CK_MECHANISM_TYPE>(s, 512, CKM_SHA224); });
    variant("tag names a MAC", sha256, false,
            [](Bytes& s) { Put<CK_MECHANISM_TYPE>(s, 512, CKM_SHA256_HMAC); });
    variant("tag names nothing", sha256, false, [](Bytes& s) { Put<CK_MECHANISM_TYPE>(s, 512, 0x7777); });
    variant("magic", sha256, true, [](Bytes& s) { s[0] ^= 0xFF; });
    variant("version", sha256, true, [](Bytes& s) { Put<uint32_t>(s, 4, 2); });
    // The position counts waiting bytes and must stay below the block size; 64 is the first value
    // out of range, as a full block would already have been processed.
    variant("position at block size", sha256, true, [](Bytes& s) { Put<uint32_t>(s, 24, 64); });
    variant("position far out", sha256, true, [](Bytes& s) { Put<uint32_t>(s, 24, 0xFFFFFFF0); });
    // The count is 70, and 70 modulo 64 is 6, so a position of 7 is within range but contradicts
    // the count.
    variant("position beside count", sha256, true, [](Bytes& s) { Put<uint32_t>(s, 24, 7); });
    // The added 6 keeps the count in step with the position, so only a limit on the count can
    // refuse it: 2^62 bytes are 2^65 bits, more than SHA-256's 64-bit length field can hold.
    variant("count beyond any message", sha256, true,
            [](Bytes& s) { Put<uint64_t>(s, 16, (uint64_t{1} << 62) + 6); });
    // SHA-256 words use 32 bits of their 8-byte slot, so the upper half has to be zero. SHA-1 has
    // five words, which makes the sixth slot, at offset 72, unused in the next variant.
    variant("32-bit word too wide", sha256, true, [](Bytes& s) { s[32 + 4] = 1; });
    variant("SHA-1 sixth word", sha1, true, [](Bytes& s) { s[32 + 5 * 8] = 1; });
    // The six waiting bytes occupy offsets 96 to 101, so the byte at 102 must be zero. Requiring
    // zeros in every unused place leaves just one valid form for a given digest.
    variant("byte after the waiting ones", sha256, true, [](Bytes& s) { s[96 + 6] = 1; });
    variant("reserved", sha256, true, [](Bytes& s) { s[28] = 1; });
    variant("unused area", sha256, true, [](Bytes& s) { s[300] = 1; });
    variant("chaining word damaged", sha256, false, [](Bytes& s) { s[40] ^= 0x10; });
    variant("check value damaged", sha256, false, [](Bytes& s) { s[505] ^= 0x01; });
    // The bytes are removed ahead of the tag, so the last 8 bytes still name SHA-256 and it is the
    // length that is wrong. The "8 bytes" variant keeps nothing but the tag.
    variant("519 bytes", sha256, false, [](Bytes& s) { s.erase(s.begin() + 511); });
    variant("511 bytes", sha256, false, [](Bytes& s) { s.erase(s.begin() + 503, s.begin() + 512); });
    variant("8 bytes", sha256, false, [](Bytes& s) { s.erase(s.begin(), s.begin() + 512); });
    variant("empty", sha256, false, [](Bytes& s) { s.clear(); });

    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.reseal)
            Reseal(c.state);
        // Each case gets its own session, so an engine found afterwards can only come from the
        // refused restore.
        Session* other = OpenSession();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(RestoreState(other, c.state), CKR_SAVED_STATE_INVALID);
        EXPECT_EQ(other->Engine(), nullptr);
    }

    // The states themselves are taken, with their keys refused.
    Session* other = OpenSession();
    TraceCapture trace;
    // This state is valid, so the refusal is due to the key handle alone. It must leave nothing
    // behind either, as the same session then accepts the SHA-1 state and finishes it.
    EXPECT_EQ(RestoreState(other, sha256, 0x4711), CKR_KEY_NOT_NEEDED);
    EXPECT_TRUE(trace.Contains("EngineDigest - Failed to set operation state, key not needed"));
    EXPECT_TRUE(trace.Contains("Session - Failed to set operation state"));
    EXPECT_EQ(other->Engine(), nullptr);
    EXPECT_EQ(RestoreState(other, sha1), CKR_OK);
    ASSERT_EQ(Update(Pattern(5, 9), other), CKR_OK);
    EXPECT_EQ(Final(other), OpenSslHash(CKM_SHA_1, Concat({Pattern(10, 2), Pattern(5, 9)})));
}

TEST_F(DigestEngineTest, OperationsThatHoldAKeyCannotBeSaved)
{
    TraceCapture trace;
    Bytes state;
    // Nothing has been started yet, so there is no engine to ask and the session answers for
    // itself.
    EXPECT_EQ(SaveState(&state), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(Start(CKM_SHA256_HMAC, CEngine::kSign, Create(SecretKey(Bytes(32, 7)))), CKR_OK);
    EXPECT_EQ(SaveState(&state), CKR_STATE_UNSAVEABLE);
    EXPECT_TRUE(trace.Contains("EngineDigest - Failed to get operation state, operation not saveable"));
    m_session->ClearEngine(false);
    // A plain digest mechanism started for signing holds its key as well.
    ASSERT_EQ(Start(CKM_SHA256, CEngine::kSign, Create(SecretKey(Bytes(32, 8)))), CKR_OK);
    EXPECT_EQ(SaveState(&state), CKR_STATE_UNSAVEABLE);
    m_session->ClearEngine(false);

    uint8_t password[] = "password";
    // The nine fields are, in order, the salt source, the salt and its length, the iteration
    // count, the PRF, the PRF data and its length, and the password and its length. PBKDF2 runs in
    // the digest slot but holds the password, so its state may not be saved.
    CEnginePKCS5PBKD2::Parameter parameter{
        CKZ_SALT_SPECIFIED, "salt", 4, 2, CKP_PKCS5_PBKD2_HMAC_SHA1, nullptr, 0, password, 8};
    CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, &parameter, sizeof parameter};
    ASSERT_EQ(m_session->SetEngine(CKM_PKCS5_PBKD2, false), CKR_OK);
    ASSERT_EQ(m_session->InitOperation(CEngine::kDigest, &mechanism, 0, false), CKR_OK);
    EXPECT_EQ(SaveState(&state), CKR_STATE_UNSAVEABLE);
}

// ---- PBKDF2 ------------------------------------------------------------------------

TEST_F(DigestEngineTest, Pbkdf2GivesTheFirstBlockOfTheDerivedKey)
{
    uint8_t password[] = "password";
    uint8_t salt[] = "salt";
    CEnginePKCS5PBKD2::Parameter parameter{
        CKZ_SALT_SPECIFIED, salt, 4, 2, CKP_PKCS5_PBKD2_HMAC_SHA1, nullptr, 0, password, 8};
    CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, &parameter, sizeof parameter};
    ASSERT_EQ(m_session->SetEngine(CKM_PKCS5_PBKD2, false), CKR_OK);
    ASSERT_EQ(m_session->InitOperation(CEngine::kDigest, &mechanism, 0, false), CKR_OK);
    // The engine keeps its own copies.
    std::memset(password, 'x', 8);
    CEngine* engine = m_session->Engine();
    // The data given to Digest plays no part in the result; password, salt and iteration count all
    // came with the mechanism parameter.
    CBuffer in = Input("ignored");
    CBuffer small = Output(19);
    EXPECT_EQ(engine->Digest(in, small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 20u);
    // There is room for 32 bytes, but only 20 come back, one block of HMAC-SHA1. The engine gives
    // that fixed length and does not fill the buffer.
    CBuffer out = Output(32);
    ASSERT_EQ(engine->Digest(in, out), CKR_OK);
    // RFC 6070: P "password", S "salt", c 2.
    const Bytes vector = {0xea, 0x6c, 0x01, 0x4d, 0xc7, 0x2d, 0x6f, 0x8c, 0xcd, 0x1e,
                          0xd9, 0x2a, 0xce, 0x1d, 0x41, 0xf0, 0xd8, 0xde, 0x89, 0x57};
    EXPECT_EQ(Content(out), vector);
    // A second, independent check against libcrypto. It spells the password out again because the
    // local array was overwritten with 'x' above.
    Bytes oracle(20);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1("password", 8, salt, 4, 2, 20, oracle.data()), 1);
    EXPECT_EQ(Content(out), oracle);
    EXPECT_TRUE(engine->EndOperation(CKR_OK));
}

TEST_F(DigestEngineTest, Pbkdf2RefusesParametersItCannotUse)
{
    uint8_t password[] = "password";
    const CEnginePKCS5PBKD2::Parameter good{
        CKZ_SALT_SPECIFIED, "salt", 4, 2, CKP_PKCS5_PBKD2_HMAC_SHA1, nullptr, 0, password, 8};
    // Every row changes one thing in the good parameter. The first gives 71 bytes where the
    // structure has 72, nine fields of 8 bytes each. In the last, 2^40 would become 0 if cut to 32
    // bits, so the full length has to be checked before any narrowing.
    const struct
    {
        const char* name;
        CEnginePKCS5PBKD2::Parameter parameter;
        CK_ULONG length;
        const char* trace;
    } cases[] = {
        {"short", good, 71, "EngineDigest - Bad parameter size"},
        {"salt source",
         {2, "salt", 4, 2, 1, nullptr, 0, password, 8},
         72,
         "EngineDigest - Unsupported parameter"},
        {"PRF", {1, "salt", 4, 2, 2, nullptr, 0, password, 8}, 72, "EngineDigest - Unsupported parameter"},
        {"password without bytes",
         {1, "salt", 4, 2, 1, nullptr, 0, nullptr, 8},
         72,
         "EngineDigest - Unsupported parameter"},
        // A length the derivation would cut to 32 bits (as a pointer to a
        // length given in its place would be).
        {"password length",
         {1, "salt", 4, 2, 1, nullptr, 0, password, CK_ULONG{1} << 40},
         72,
         "EngineDigest - Unsupported parameter"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        // CK_MECHANISM holds a non-const pointer, so the cast is needed to pass constant test
        // data.
        CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, const_cast<CEnginePKCS5PBKD2::Parameter*>(&c.parameter),
                               c.length};
        CEnginePKCS5PBKD2 engine(m_session);
        EXPECT_EQ(engine.InitOperation(CEngine::kDigest, &mechanism, 0), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_TRUE(trace.Contains(c.trace));
    }
    CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, const_cast<CEnginePKCS5PBKD2::Parameter*>(&good), sizeof good};
    // With a good parameter, only the operation is left to refuse: this mechanism is accepted for
    // digesting and not for signing.
    CEnginePKCS5PBKD2 sign(m_session);
    EXPECT_EQ(sign.InitOperation(CEngine::kSign, &mechanism, 0), CKR_MECHANISM_INVALID);
    CEnginePKCS5PBKD2 engine(m_session);
    ASSERT_EQ(engine.InitOperation(CEngine::kDigest, &mechanism, 0), CKR_OK);
    CBuffer in = Input("x");
    CBuffer out = Output(20);
    // The derivation works in one call only, so the multi-part calls are refused even though the
    // operation was initialised properly.
    EXPECT_EQ(engine.DigestUpdate(in), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(engine.DigestFinal(out), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(engine.DigestKey(1), CKR_FUNCTION_NOT_SUPPORTED);
}

// ---- Self-test ------------------------------------------------------------------------

TEST(DigestSelfTest, ExpectedValuesAreLibcryptoDigestsOfTheInput)
{
    // The size is taken with sizeof, so the terminating zero belongs to the hashed input: 13
    // bytes, not 12. The known answers hold only for that length.
    const Bytes input(kDigestSelfTestInput, kDigestSelfTestInput + sizeof kDigestSelfTestInput);
    EXPECT_EQ(input, Concat({Text("testtesttest"), Bytes{0}}));
    for (const DigestKnownAnswer& entry : kDigestKnownAnswers)
    {
        SCOPED_TRACE(entry.name);
        const Bytes expected(entry.expected, entry.expected + DigestLength(entry.mechanism));
        EXPECT_EQ(expected, OpenSslHash(entry.mechanism, input));
    }
    TraceCapture trace;
    EXPECT_TRUE(DigestSelfTest());
    EXPECT_FALSE(trace.Contains("failed"));
}

TEST(DigestSelfTest, AMismatchIsReportedWithBothValues)
{
    DigestKnownAnswer table[6];
    std::memcpy(table, kDigestKnownAnswers, sizeof table);
    // The real first byte is EF, so flipping its lowest bit makes the table expect EE. The
    // engine's result is unchanged, and the two traces below must differ in just that byte.
    table[2].expected[0] ^= 0x01; // SHA-224
    TraceCapture trace;
    EXPECT_FALSE(DigestSelfTestWith(table, 6));
    EXPECT_TRUE(trace.Contains("EngineDigest - Test of SHA-224 implementation failed"));
    EXPECT_TRUE(
        trace.Contains("EngineDigest - Result:   EF40B3444050E97FB6043C3992F855F9A7CCB0ED38C831561720E905"));
    EXPECT_TRUE(
        trace.Contains("EngineDigest - Expected: EE40B3444050E97FB6043C3992F855F9A7CCB0ED38C831561720E905"));
    // Entries that match leave no trace, so one bad entry does not cast doubt on the others.
    EXPECT_FALSE(trace.Contains("Test of SHA-256"));

    // An algorithm that cannot run is reported and passed over.
    DigestKnownAnswer missing = kDigestKnownAnswers[0];
    // A MAC mechanism cannot run as a plain digest, which makes this entry stand for an
    // unavailable algorithm. The self-test still returns true, because only a wrong result counts
    // as a failure.
    missing.mechanism = CKM_MD5_HMAC;
    missing.name = "MD5";
    EXPECT_TRUE(DigestSelfTestWith(&missing, 1));
    EXPECT_TRUE(trace.Contains("EngineDigest - MD5 implementation not available"));
}

class VerifyAlgorithmsTest : public SessionTokenFixture
{
protected:
    // Turns the algorithm check on for this fixture, so that initialising the library runs the
    // self-tests.
    std::string Settings() override { return "[Pkcs11]\nVerifyAlgorithms=1\n"; }
};

TEST_F(VerifyAlgorithmsTest, InitialisationRunsTheSelfTests)
{
    // The library is shut down first, so that the Initialize below is a full start. The capture
    // begins between the two calls and therefore holds only the traces of the new start.
    CryptoKi::Global().Finalize();
    TraceCapture trace;
    ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(trace.Contains("CryptoKi - Algorithm tests OK"));
}

} // namespace
