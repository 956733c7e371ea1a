// Digests, MACs, random data and the rules of the cryptographic calls as an
// application sees them through the loaded module, on the in-memory session
// token (slot 100), with OpenSSL as the oracle of every result; and the
// records that TLS client authentications leave in the local configuration.
#include "ByteSupport.h"
#include "ModuleFixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>

namespace
{

// Checks the module's digests, MACs, operation states, random data and refusals against results
// that OpenSSL computes from the same input. The fixture's small wrappers start and finish
// operations on m_session, or on another session where one is given; Start must have run before
// they are used, and an operation begun by an Init wrapper has to be finished before the next can
// begin. Tables of lambdas run many calls through one loop, and some tests also count trace lines.
// The last group reads the local configuration file back to see which process ids the module
// recorded for TLS client signatures.
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
// The refusal tests rely on this value and the key handle below naming nothing. The tests open few
// sessions and objects, so keep both numbers away from the handles the module gives out.
constexpr CK_SESSION_HANDLE kUnknownSession = 200;
constexpr CK_OBJECT_HANDLE kUnknownKey = 0x77;

using p11test::Bytes;
using p11test::Pattern;
using p11test::Text;

// Builds the one message that several partial calls amount to, so that OpenSSL can process it in a
// single call.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An empty vector may or may not return a null pointer from data(). This settles it: empty input
// reaches the module as null with length zero.
CK_BYTE_PTR Ptr(Bytes& bytes)
{
    return bytes.empty() ? nullptr : bytes.data();
}

// The decimal form is the one in which the entries under [SSL Sessions] list processes.
std::string Pid()
{
    return std::to_string(getpid());
}

// ---- OpenSSL oracles ---------------------------------------------------------------

Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data)
{
    // EVP_MAX_MD_SIZE has room for the longest digest; the result is then cut to the length
    // OpenSSL reports, for example 32 bytes for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

Bytes OpenSslHmac(const EVP_MD* md, const Bytes& key, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // HMAC returns null on failure. It takes the key length as an int, hence the cast.
    EXPECT_NE(
        HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length),
        nullptr);
    out.resize(length);
    return out;
}

// AES-CMAC with AES-128, AES-192 or AES-256 as the key size says.
Bytes OpenSslCmac(const Bytes& key, const Bytes& data)
{
    // CMAC is built on a block cipher that OpenSSL wants by name. A 24-byte key selects
    // AES-192-CBC, and a size other than 16 or 24 falls through to AES-256.
    const char* cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
    Bytes out(16);
    size_t length = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "CMAC", nullptr, cipher, nullptr, key.data(), key.size(), data.data(),
                        data.size(), out.data(), out.size(), &length),
              nullptr);
    out.resize(length);
    return out;
}

// ---- Fixture ----------------------------------------------------------------------

class ModuleCrypto : public SoftTokenModuleTest
{
protected:
    // A secret session key with the value given.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value, bool sign = true, bool encrypt = false)
    {
        // The key is a session object, so the tests can create it without logging in. The one flag
        // sign sets both CKA_SIGN and CKA_VERIFY, so a key made without it can do neither.
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_BBOOL no = CK_FALSE;
        CK_BBOOL canSign = sign ? CK_TRUE : CK_FALSE;
        CK_BBOOL canEncrypt = encrypt ? CK_TRUE : CK_FALSE;
        // CK_ATTRIBUTE holds a non-const pointer, so the value is copied rather than casting away
        // const.
        Bytes copy = value;
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &no, sizeof no},
            {CKA_SIGN, &canSign, sizeof canSign},
            {CKA_VERIFY, &canSign, sizeof canSign},
            {CKA_ENCRYPT, &canEncrypt, sizeof canEncrypt},
            {CKA_VALUE, copy.data(), copy.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(m_functions->C_CreateObject(m_session, pattern, std::size(pattern), &handle), CKR_OK);
        return handle;
    }

    // Zero is never a valid session handle in PKCS#11, so it can stand for m_session here and in
    // the other digest helpers.
    CK_RV DigestInit(CK_MECHANISM_TYPE type, CK_SESSION_HANDLE session = 0)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        return m_functions->C_DigestInit(session ? session : m_session, &mechanism);
    }
    // The mechanism carries no parameter, which suits the HMAC and CMAC mechanisms used here. The
    // code is returned and not checked, so that refusals can be tested too.
    CK_RV SignInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        return m_functions->C_SignInit(m_session, &mechanism, key);
    }
    CK_RV VerifyInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        return m_functions->C_VerifyInit(m_session, &mechanism, key);
    }

    // One C_Digest with room enough; the result, empty on failure.
    Bytes Digest(Bytes data, CK_SESSION_HANDLE session = 0)
    {
        Bytes out(128);
        CK_ULONG length = out.size();
        EXPECT_EQ(
            m_functions->C_Digest(session ? session : m_session, Ptr(data), data.size(), out.data(), &length),
            CKR_OK);
        // A reported length beyond the 128 bytes of room is turned into an empty result. The
        // comparison then fails cleanly and the vector is not grown to bytes the module never
        // wrote.
        out.resize(length <= out.size() ? length : 0);
        return out;
    }
    // Returns the code so that the caller decides what to expect; the helpers that return bytes
    // check for CKR_OK themselves.
    CK_RV DigestUpdate(Bytes data, CK_SESSION_HANDLE session = 0)
    {
        return m_functions->C_DigestUpdate(session ? session : m_session, Ptr(data), data.size());
    }
    Bytes DigestFinal(CK_SESSION_HANDLE session = 0)
    {
        Bytes out(128);
        CK_ULONG length = out.size();
        EXPECT_EQ(m_functions->C_DigestFinal(session ? session : m_session, out.data(), &length), CKR_OK);
        out.resize(length <= out.size() ? length : 0);
        return out;
    }
    // Completes the operation begun by SignInit. The 128 bytes of room exceed the longest MAC used
    // here, the 64 bytes of HMAC-SHA-512.
    Bytes Sign(Bytes data)
    {
        Bytes out(128);
        CK_ULONG length = out.size();
        EXPECT_EQ(m_functions->C_Sign(m_session, Ptr(data), data.size(), out.data(), &length), CKR_OK);
        out.resize(length <= out.size() ? length : 0);
        return out;
    }
    // Both arguments are taken by value because C_Verify wants non-const pointers. The caller can
    // therefore pass temporaries and constants.
    CK_RV Verify(Bytes data, Bytes signature)
    {
        return m_functions->C_Verify(m_session, Ptr(data), data.size(), Ptr(signature), signature.size());
    }
    // The cast removes const only to fit Cryptoki's pointer type; the PIN is an input of C_Login.
    CK_RV Login(const std::string& pin)
    {
        return m_functions->C_Login(m_session, CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                    pin.size());
    }
    CK_STATE State()
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(m_functions->C_GetSessionInfo(m_session, &info), CKR_OK);
        return info.state;
    }

    // A value of [SSL Sessions] in the local configuration file, or none.
    std::optional<std::string> SslSessions(const std::string& key)
    {
        // The file is opened anew on each call, so a test sees what the module has written up to
        // that moment.
        std::ifstream file(m_config.Path("local.cfg"));
        std::string line;
        bool inSection = false;
        while (std::getline(file, line))
        {
            // Lines may end in CR LF. A remaining carriage return would spoil both the section
            // name and the returned value.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A line starting with a bracket opens a section and ends the one before. Keys are
            // compared together with their equals sign, so asking for slot10 does not find
            // slot100. For the line slot5=1; the answer to slot5 is 1; without the key.
            if (!line.empty() && line[0] == '[')
                inSection = line == "[SSL Sessions]";
            else if (inSection && line.compare(0, key.size() + 1, key + "=") == 0)
                return line.substr(key.size() + 1);
        }
        // No entry is reported differently from an entry with an empty value, which would come
        // back as an empty string.
        return std::nullopt;
    }
};

// ---- Digests -----------------------------------------------------------------------

struct DigestCase
{
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    // A pointer to the OpenSSL function and not its result, so the table stays constant data and
    // the algorithm is fetched when a test uses it.
    const EVP_MD* (*md)();
};

const DigestCase kDigests[] = {
    {"MD5", CKM_MD5, EVP_md5},           {"SHA-1", CKM_SHA_1, EVP_sha1},
    {"SHA-224", CKM_SHA224, EVP_sha224}, {"SHA-256", CKM_SHA256, EVP_sha256},
    {"SHA-384", CKM_SHA384, EVP_sha384}, {"SHA-512", CKM_SHA512, EVP_sha512},
};

TEST_F(ModuleCrypto, EveryDigestMatchesOpenSslInOneAndInManyParts)
{
    Start();
    // Empty, short, one byte past a 64-byte block, and several 128-byte blocks.
    const Bytes inputs[] = {Bytes(), Text("abc"), Pattern(65, 1), Pattern(1000, 2)};
    for (const DigestCase& digest : kDigests)
    {
        for (const Bytes& input : inputs)
        {
            SCOPED_TRACE(std::string(digest.name) + " over " + std::to_string(input.size()) + " bytes");
            // Names the digest and the input size in a failure message, since one test runs all
            // the combinations.
            const Bytes expected = OpenSslDigest(digest.md(), input);

            ASSERT_EQ(DigestInit(digest.mechanism), CKR_OK);
            EXPECT_EQ(Digest(input), expected);

            // Uneven parts, including an empty one.
            ASSERT_EQ(DigestInit(digest.mechanism), CKR_OK);
            // The cut points are limited to the input size. 65 bytes are fed as 1, 0, 63 and 1, so
            // that one update completes the first 64-byte block exactly; "abc" becomes 1, 0, 2 and
            // 0; the empty input gives four empty updates.
            const size_t first = std::min<size_t>(input.size(), 1);
            const size_t second = std::min<size_t>(input.size(), 64);
            EXPECT_EQ(DigestUpdate(Bytes(input.begin(), input.begin() + first)), CKR_OK);
            EXPECT_EQ(DigestUpdate(Bytes()), CKR_OK);
            EXPECT_EQ(DigestUpdate(Bytes(input.begin() + first, input.begin() + second)), CKR_OK);
            EXPECT_EQ(DigestUpdate(Bytes(input.begin() + second, input.end())), CKR_OK);
            // The same expected value serves both ways, so single and multi-part results are also
            // shown to be equal to each other.
            EXPECT_EQ(DigestFinal(), expected);
        }
    }
}

TEST_F(ModuleCrypto, DigestKeyAddsTheValueOfASecretKey)
{
    Start();
    // The module must feed the 32 raw value bytes into the digest at the point where C_DigestKey
    // is called. The oracle therefore hashes the prefix followed by the value.
    const Bytes value = Pattern(32, 3);
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, value);
    ASSERT_EQ(DigestInit(CKM_SHA256), CKR_OK);
    EXPECT_EQ(DigestUpdate(Text("prefix")), CKR_OK);
    EXPECT_EQ(m_functions->C_DigestKey(m_session, key), CKR_OK);
    EXPECT_EQ(DigestFinal(), OpenSslDigest(EVP_sha256(), Join({Text("prefix"), value})));
}

// ---- MACs --------------------------------------------------------------------------

struct MacCase
{
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();
};

const MacCase kHmacs[] = {
    {"HMAC-SHA-1", CKM_SHA_1_HMAC, EVP_sha1},      {"HMAC-SHA-224", CKM_SHA224_HMAC, EVP_sha224},
    {"HMAC-SHA-256", CKM_SHA256_HMAC, EVP_sha256}, {"HMAC-SHA-384", CKM_SHA384_HMAC, EVP_sha384},
    {"HMAC-SHA-512", CKM_SHA512_HMAC, EVP_sha512},
};

TEST_F(ModuleCrypto, HmacSignaturesMatchOpenSslAndVerify)
{
    Start();
    // Shorter than, as long as and longer than a hash block.
    const Bytes keys[] = {Pattern(16, 4), Pattern(64, 5), Pattern(200, 6)};
    const Bytes data = Pattern(300, 7);
    for (const MacCase& mac : kHmacs)
    {
        // HMAC pads a key up to the hash block and hashes a longer one first. The block has 64
        // bytes up to SHA-256 and 128 bytes for SHA-384 and SHA-512, so the 64-byte key fills it
        // only for the former, while 200 bytes exceed both.
        for (const Bytes& value : keys)
        {
            SCOPED_TRACE(std::string(mac.name) + " with a " + std::to_string(value.size()) + "-byte key");
            const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, value);
            const Bytes expected = OpenSslHmac(mac.md(), value, data);
            ASSERT_EQ(SignInit(mac.mechanism, key), CKR_OK);
            EXPECT_EQ(Sign(data), expected);

            ASSERT_EQ(VerifyInit(mac.mechanism, key), CKR_OK);
            EXPECT_EQ(Verify(data, expected), CKR_OK);
            Bytes wrong = expected;
            // One flipped bit in the middle is enough; a comparison that looked only at the ends
            // would let it pass.
            wrong[wrong.size() / 2] ^= 0x01;
            ASSERT_EQ(VerifyInit(mac.mechanism, key), CKR_OK);
            EXPECT_EQ(Verify(data, wrong), CKR_SIGNATURE_INVALID);
            ASSERT_EQ(VerifyInit(mac.mechanism, key), CKR_OK);
            // A MAC that is right but one byte short must be refused as well, so a matching prefix
            // does not count. Each attempt needs its own VerifyInit because C_Verify ends the
            // operation whatever its outcome.
            EXPECT_EQ(Verify(data, Bytes(expected.begin(), expected.end() - 1)), CKR_SIGNATURE_INVALID);
            EXPECT_EQ(m_functions->C_DestroyObject(m_session, key), CKR_OK);
        }
    }
}

TEST_F(ModuleCrypto, AesCmacMatchesOpenSslWithEveryAesKeySize)
{
    Start();
    // Empty, one block, two and a half blocks, and four whole blocks.
    const Bytes inputs[] = {Bytes(), Pattern(16, 8), Pattern(37, 9), Pattern(64, 12)};
    for (size_t size : {16u, 24u, 32u})
    {
        // The second argument varies with the size (26, 34 and 42), so the three keys are not made
        // from the same arguments.
        const Bytes value = Pattern(size, static_cast<uint8_t>(10 + size));
        const CK_OBJECT_HANDLE key = SecretKey(CKK_AES, value);
        // CMAC treats its last block in two ways: a whole block is combined with one subkey, an
        // incomplete or empty one is padded and combined with another. The 16 and 64-byte inputs
        // take the first way, the empty and the 37-byte input (2 * 16 + 5) the second.
        for (const Bytes& input : inputs)
        {
            SCOPED_TRACE(std::to_string(size) + "-byte key, " + std::to_string(input.size()) + " bytes");
            const Bytes expected = OpenSslCmac(value, input);
            // Checks the oracle itself before its result is trusted as the yardstick and before
            // byte 5 of it is changed.
            ASSERT_EQ(expected.size(), 16u);
            ASSERT_EQ(SignInit(CKM_AES_CMAC, key), CKR_OK);
            EXPECT_EQ(Sign(input), expected);
            ASSERT_EQ(VerifyInit(CKM_AES_CMAC, key), CKR_OK);
            EXPECT_EQ(Verify(input, expected), CKR_OK);
            Bytes wrong = expected;
            wrong[5] ^= 0x20;
            ASSERT_EQ(VerifyInit(CKM_AES_CMAC, key), CKR_OK);
            EXPECT_EQ(Verify(input, wrong), CKR_SIGNATURE_INVALID);
        }
        EXPECT_EQ(m_functions->C_DestroyObject(m_session, key), CKR_OK);
    }
}

// ---- The length rule ----------------------------------------------------------------

TEST_F(ModuleCrypto, ALengthQueryOrAShortBufferKeepsTheOperation)
{
    Start();
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(32, 10));
    Bytes data = Text("length rule");
    using Output = std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>;
    // Starting and calling are kept apart because the same call is made four times on one
    // operation. Only init may start an operation; call must not.
    struct Case
    {
        const char* name;
        std::function<CK_RV()> init;
        Output call;
        Bytes expected;
    };
    const Case cases[] = {
        {"C_Digest", [&] { return DigestInit(CKM_SHA256); },
         [&](CK_BYTE_PTR out, CK_ULONG_PTR length)
         { return m_functions->C_Digest(m_session, data.data(), data.size(), out, length); },
         OpenSslDigest(EVP_sha256(), data)},
        {"C_DigestFinal",
         [&]
         {
             // The data goes in during the init step, so that the call under test consists of
             // C_DigestFinal alone.
             const CK_RV rv = DigestInit(CKM_SHA384);
             return rv == CKR_OK ? DigestUpdate(data) : rv;
         },
         [&](CK_BYTE_PTR out, CK_ULONG_PTR length)
         { return m_functions->C_DigestFinal(m_session, out, length); },
         OpenSslDigest(EVP_sha384(), data)},
        {"C_Sign", [&] { return SignInit(CKM_SHA256_HMAC, key); },
         [&](CK_BYTE_PTR out, CK_ULONG_PTR length)
         { return m_functions->C_Sign(m_session, data.data(), data.size(), out, length); },
         OpenSslHmac(EVP_sha256(), Pattern(32, 10), data)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.init(), CKR_OK);
        // A null output asks for the length, whatever the length said.
        CK_ULONG length = 5000;
        EXPECT_EQ(c.call(nullptr, &length), CKR_OK);
        EXPECT_EQ(length, c.expected.size());
        // One byte short: the needed length, and the operation stays.
        Bytes out(c.expected.size() + 16, 0xEE);
        // For SHA-256 this offers 31 bytes where 32 are needed, the closest miss there is.
        length = c.expected.size() - 1;
        EXPECT_EQ(c.call(out.data(), &length), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, c.expected.size());
        // The buffer was filled with 0xEE, so an unchanged first byte shows that no partial result
        // was written.
        EXPECT_EQ(out[0], 0xEE);
        // Room to spare: the result and its length.
        length = out.size();
        // This works only if neither the query nor the short buffer consumed the operation. The
        // buffer is 16 bytes larger than the result, so the returned length has to be the true one
        // and not the size offered.
        EXPECT_EQ(c.call(out.data(), &length), CKR_OK);
        // Must hold before the next line, which uses the length to cut the buffer.
        ASSERT_EQ(length, c.expected.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.expected);
        // The result ended the operation.
        EXPECT_EQ(c.call(out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(ModuleCrypto, MultiPartSignatureEqualsTheSinglePartOne)
{
    Start();
    const Bytes value = Pattern(48, 11);
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, value);
    const Bytes parts[] = {Text("first part, "), Pattern(100, 12), Text(", last part")};
    const Bytes whole = Join({parts[0], parts[1], parts[2]});

    ASSERT_EQ(SignInit(CKM_SHA256_HMAC, key), CKR_OK);
    const Bytes single = Sign(whole);
    EXPECT_EQ(single, OpenSslHmac(EVP_sha256(), value, whole));

    ASSERT_EQ(SignInit(CKM_SHA256_HMAC, key), CKR_OK);
    // The parts are copied in the loop because C_SignUpdate takes a non-const pointer.
    for (Bytes part : parts)
        EXPECT_EQ(m_functions->C_SignUpdate(m_session, part.data(), part.size()), CKR_OK);
    Bytes out(64);
    // Ten bytes are too few for the 32 of HMAC-SHA-256. The short buffer must keep a multi-part
    // operation alive too, so the second C_SignFinal succeeds without the parts being sent again.
    CK_ULONG length = 10;
    EXPECT_EQ(m_functions->C_SignFinal(m_session, out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);
    length = out.size();
    EXPECT_EQ(m_functions->C_SignFinal(m_session, out.data(), &length), CKR_OK);
    out.resize(length);
    EXPECT_EQ(out, single);

    // Multi-part verification, and a new one right after on the same session.
    for (int round = 0; round < 2; ++round)
    {
        // The second round succeeds only if the first C_VerifyFinal has ended its operation and
        // left nothing behind in the session.
        ASSERT_EQ(VerifyInit(CKM_SHA256_HMAC, key), CKR_OK);
        for (Bytes part : parts)
            EXPECT_EQ(m_functions->C_VerifyUpdate(m_session, part.data(), part.size()), CKR_OK);
        Bytes signature = single;
        EXPECT_EQ(m_functions->C_VerifyFinal(m_session, signature.data(), signature.size()), CKR_OK);
    }
    ASSERT_EQ(VerifyInit(CKM_SHA256_HMAC, key), CKR_OK);
    for (Bytes part : parts)
        EXPECT_EQ(m_functions->C_VerifyUpdate(m_session, part.data(), part.size()), CKR_OK);
    Bytes wrong = single;
    wrong[0] ^= 0x80;
    EXPECT_EQ(m_functions->C_VerifyFinal(m_session, wrong.data(), wrong.size()), CKR_SIGNATURE_INVALID);
    // A failed verification ends the operation just as a successful one does, so further data has
    // nowhere to go.
    EXPECT_EQ(m_functions->C_VerifyUpdate(m_session, wrong.data(), wrong.size()),
              CKR_OPERATION_NOT_INITIALIZED);
}

// ---- Operation states -------------------------------------------------------------

TEST_F(ModuleCrypto, ASavedDigestContinuesOnAFreshSession)
{
    Start();
    // 150 bytes are two 64-byte blocks and 22 bytes more. The saved state must therefore carry the
    // buffered remainder as well as the intermediate hash.
    const Bytes first = Pattern(150, 13);
    const Bytes second = Text(" and the rest of the message");
    const Bytes expected = OpenSslDigest(EVP_sha256(), Join({first, second}));

    ASSERT_EQ(DigestInit(CKM_SHA256), CKR_OK);
    ASSERT_EQ(DigestUpdate(first), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(m_functions->C_GetOperationState(m_session, nullptr, &length), CKR_OK);
    // Also keeps the subtraction below from wrapping around, as the length is unsigned.
    ASSERT_GT(length, 8u);
    Bytes state(length);
    // A separate variable takes the short length, because the call overwrites it with the size
    // needed and the original is compared and used again.
    CK_ULONG shortLength = length - 1;
    EXPECT_EQ(m_functions->C_GetOperationState(m_session, state.data(), &shortLength), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLength, length);
    ASSERT_EQ(m_functions->C_GetOperationState(m_session, state.data(), &length), CKR_OK);
    // The second call may report less than the query did, so the state is cut to what was really
    // written.
    state.resize(length);

    const CK_SESSION_HANDLE fresh = Open(kReadOnly);
    // No C_DigestInit is made on the new session: restoring the state starts the operation. Both
    // key handles are zero because a digest uses no key.
    ASSERT_EQ(m_functions->C_SetOperationState(fresh, state.data(), state.size(), 0, 0), CKR_OK);
    EXPECT_EQ(DigestUpdate(second, fresh), CKR_OK);
    EXPECT_EQ(DigestFinal(fresh), expected);

    // The saving session goes on as if nothing had happened.
    EXPECT_EQ(DigestUpdate(second), CKR_OK);
    EXPECT_EQ(DigestFinal(), expected);

    // A MAC borrows its key and cannot be saved.
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 14));
    ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK);
    length = 0;
    // The refusal already comes for a length query, so a caller learns it before allocating
    // anything.
    EXPECT_EQ(m_functions->C_GetOperationState(m_session, nullptr, &length), CKR_STATE_UNSAVEABLE);
}

// ---- Refusals -------------------------------------------------------------------------

TEST_F(ModuleCrypto, DataCallsWithoutAnOperationOrWithBadArgumentsAreRefused)
{
    Start();
    Bytes data = Text("data");
    Bytes out(64);
    CK_ULONG length = out.size();
    CK_FUNCTION_LIST* f = m_functions;
    const CK_SESSION_HANDLE s = m_session;
    struct Case
    {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    // Nothing is running on the session, so the rows are independent of each other. The
    // bad-argument rows expect CKR_ARGUMENTS_BAD although no operation is active either, which
    // fixes the order: arguments are judged before the operation.
    const Case cases[] = {
        {"C_Encrypt", [&] { return f->C_Encrypt(s, data.data(), data.size(), out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_EncryptUpdate",
         [&] { return f->C_EncryptUpdate(s, data.data(), data.size(), out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_EncryptFinal", [&] { return f->C_EncryptFinal(s, out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_Decrypt", [&] { return f->C_Decrypt(s, data.data(), data.size(), out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DecryptFinal", [&] { return f->C_DecryptFinal(s, out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_Digest", [&] { return f->C_Digest(s, data.data(), data.size(), out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DigestUpdate", [&] { return f->C_DigestUpdate(s, data.data(), data.size()); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DigestKey", [&] { return f->C_DigestKey(s, kUnknownKey); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_DigestFinal", [&] { return f->C_DigestFinal(s, out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_Sign", [&] { return f->C_Sign(s, data.data(), data.size(), out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_SignUpdate", [&] { return f->C_SignUpdate(s, data.data(), data.size()); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_SignFinal", [&] { return f->C_SignFinal(s, out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_SignRecover", [&] { return f->C_SignRecover(s, data.data(), data.size(), out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_Verify", [&] { return f->C_Verify(s, data.data(), data.size(), out.data(), 20); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_VerifyUpdate", [&] { return f->C_VerifyUpdate(s, data.data(), data.size()); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_VerifyFinal", [&] { return f->C_VerifyFinal(s, out.data(), 20); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_VerifyRecover",
         [&] { return f->C_VerifyRecover(s, data.data(), data.size(), out.data(), &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        // Lengths to report need a place to go; announced data must be there.
        {"C_Digest without length",
         [&] { return f->C_Digest(s, data.data(), data.size(), nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_Sign without length", [&] { return f->C_Sign(s, data.data(), data.size(), out.data(), nullptr); },
         CKR_ARGUMENTS_BAD},
        {"C_DigestUpdate without data", [&] { return f->C_DigestUpdate(s, nullptr, 5); }, CKR_ARGUMENTS_BAD},
        {"C_Verify without signature", [&] { return f->C_Verify(s, data.data(), data.size(), nullptr, 20); },
         CKR_ARGUMENTS_BAD},
        {"C_Digest on an unknown session",
         [&] { return f->C_Digest(kUnknownSession, data.data(), data.size(), out.data(), &length); },
         CKR_SESSION_HANDLE_INVALID},
        {"C_SignUpdate on an unknown session",
         [&] { return f->C_SignUpdate(kUnknownSession, data.data(), data.size()); },
         CKR_SESSION_HANDLE_INVALID},
    };
    // EXPECT with the row's name lets the remaining rows run after a failure and tells which one
    // it was.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST_F(ModuleCrypto, InitCallsRefuseMissingMechanismsUnknownKeysAndForbiddenUses)
{
    Start();
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 15));
    // May encrypt but neither sign nor verify. The signing row fails on the key's permission,
    // while the row that encrypts with a digest can fail only on the mechanism.
    const CK_OBJECT_HANDLE noSign = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 16), false, true);
    CK_FUNCTION_LIST* f = m_functions;
    const CK_SESSION_HANDLE s = m_session;
    CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    // Lies in the range that PKCS#11 reserves for vendor-defined mechanisms, so it cannot collide
    // with a standard one.
    CK_MECHANISM unknown = {0x8000ABCDUL, nullptr, 0};
    struct Case
    {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    const Case cases[] = {
        {"C_EncryptInit null", [&] { return f->C_EncryptInit(s, nullptr, key); }, CKR_ARGUMENTS_BAD},
        {"C_DecryptInit null", [&] { return f->C_DecryptInit(s, nullptr, key); }, CKR_ARGUMENTS_BAD},
        {"C_DigestInit null", [&] { return f->C_DigestInit(s, nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_SignInit null", [&] { return f->C_SignInit(s, nullptr, key); }, CKR_ARGUMENTS_BAD},
        {"C_SignRecoverInit null", [&] { return f->C_SignRecoverInit(s, nullptr, key); }, CKR_ARGUMENTS_BAD},
        {"C_VerifyInit null", [&] { return f->C_VerifyInit(s, nullptr, key); }, CKR_ARGUMENTS_BAD},
        {"C_VerifyRecoverInit null", [&] { return f->C_VerifyRecoverInit(s, nullptr, key); },
         CKR_ARGUMENTS_BAD},
        {"C_DigestInit on an unknown session", [&] { return f->C_DigestInit(kUnknownSession, &sha256); },
         CKR_SESSION_HANDLE_INVALID},
        {"C_DigestInit of an unknown mechanism", [&] { return f->C_DigestInit(s, &unknown); },
         CKR_MECHANISM_INVALID},
        {"C_EncryptInit with a digest", [&] { return f->C_EncryptInit(s, &sha256, noSign); },
         CKR_MECHANISM_INVALID},
        // An unknown key is a key handle problem, not an object handle one.
        {"C_SignInit with an unknown key", [&] { return f->C_SignInit(s, &hmac, kUnknownKey); },
         CKR_KEY_HANDLE_INVALID},
        {"C_VerifyInit with an unknown key", [&] { return f->C_VerifyInit(s, &hmac, kUnknownKey); },
         CKR_KEY_HANDLE_INVALID},
        {"C_SignInit with a key that may not sign", [&] { return f->C_SignInit(s, &hmac, noSign); },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    for (const Case& c : cases)
    {
        // A complete signature follows each refusal. Had the refused call left an operation
        // behind, SignInit would answer CKR_OPERATION_ACTIVE; signing to the end also clears the
        // session for the next row.
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // No refused initialisation leaves an operation behind.
        ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK) << c.name;
        EXPECT_EQ(Sign(Text("x")), OpenSslHmac(EVP_sha1(), Pattern(20, 15), Text("x"))) << c.name;
    }

    // A running operation keeps its place against a second one.
    ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK);
    // The running digest blocks a signature as well as a second digest. The SHA-1 result at the
    // end shows that neither refused call replaced or altered it.
    EXPECT_EQ(DigestInit(CKM_SHA256), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(Digest(Text("abc")), OpenSslDigest(EVP_sha1(), Text("abc")));
}

TEST_F(ModuleCrypto, KeyCallsCheckTheirTemplatesAndLeaveTheRunningOperationAlone)
{
    Start();
    CK_FUNCTION_LIST* f = m_functions;
    const CK_SESSION_HANDLE s = m_session;
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 17));
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    // An attribute that a caller may specify, so rows using this template fail for another reason.
    CK_ATTRIBUTE plain[] = {{CKA_SIGN, &yes, sizeof yes}};
    // CKA_LOCAL is set by the token and may not be given by the caller. The permitted attribute
    // stands first, so the check has to look beyond the first entry.
    CK_ATTRIBUTE local[] = {{CKA_SIGN, &yes, sizeof yes}, {CKA_LOCAL, &yes, sizeof yes}};
    // The value of an unwrapped key comes out of the wrapped data, so a template may not supply
    // one. The bytes pointed to are arbitrary; only the attribute type is judged.
    CK_ATTRIBUTE value[] = {{CKA_VALUE, &bits, sizeof bits}};
    CK_BYTE wrapped[32] = {1, 2, 3};
    CK_BYTE out[64];
    CK_ULONG outLength = sizeof out;
    CK_OBJECT_HANDLE first = 0;
    CK_OBJECT_HANDLE second = 0;

    // A digest runs meanwhile; no key call may disturb it.
    const Bytes part1 = Text("before the key calls, ");
    const Bytes part2 = Text("after them");
    ASSERT_EQ(DigestInit(CKM_SHA256), CKR_OK);
    ASSERT_EQ(DigestUpdate(part1), CKR_OK);

    struct Case
    {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV expected;
        // The trace line the refusal must write, or null where the row checks only the code.
        const char* trace;
    };
    // The digest mechanism can do none of these key operations. Rows that pass it to
    // C_GenerateKeyPair, C_UnwrapKey or C_DeriveKey with a bad template still expect the
    // template's code, so the template is checked before the mechanism.
    const Case cases[] = {
        {"C_GenerateKey null mechanism", [&] { return f->C_GenerateKey(s, nullptr, plain, 1, &first); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"C_GenerateKey null key", [&] { return f->C_GenerateKey(s, &sha256, plain, 1, nullptr); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"C_GenerateKeyPair null mechanism",
         [&] { return f->C_GenerateKeyPair(s, nullptr, plain, 1, plain, 1, &first, &second); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"C_WrapKey null mechanism", [&] { return f->C_WrapKey(s, nullptr, key, key, out, &outLength); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"C_UnwrapKey null mechanism",
         [&] { return f->C_UnwrapKey(s, nullptr, key, wrapped, sizeof wrapped, plain, 1, &first); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"C_DeriveKey null mechanism", [&] { return f->C_DeriveKey(s, nullptr, key, plain, 1, &first); },
         CKR_ARGUMENTS_BAD, nullptr},
        // A digest mechanism does none of the key operations.
        {"C_GenerateKey with a digest", [&] { return f->C_GenerateKey(s, &sha256, plain, 1, &first); },
         CKR_MECHANISM_INVALID, nullptr},
        {"C_WrapKey with a MAC", [&] { return f->C_WrapKey(s, &hmac, key, key, out, &outLength); },
         CKR_MECHANISM_INVALID, nullptr},
        // Templates of pairs, unwrapped and derived keys are checked first.
        {"C_GenerateKeyPair public CKA_LOCAL",
         [&] { return f->C_GenerateKeyPair(s, &sha256, local, 2, plain, 1, &first, &second); },
         CKR_ATTRIBUTE_TYPE_INVALID,
         "Pkcs11 - At least one specified public attribute should not be specified"},
        {"C_GenerateKeyPair private CKA_LOCAL",
         [&] { return f->C_GenerateKeyPair(s, &sha256, plain, 1, local, 2, &first, &second); },
         CKR_ATTRIBUTE_TYPE_INVALID,
         "Pkcs11 - At least one specified private attribute should not be specified"},
        {"C_GenerateKeyPair public without array",
         [&] { return f->C_GenerateKeyPair(s, &sha256, nullptr, 2, plain, 1, &first, &second); },
         CKR_TEMPLATE_INCONSISTENT, "Pkcs11 - Bad public template"},
        {"C_GenerateKeyPair private without array",
         [&] { return f->C_GenerateKeyPair(s, &sha256, plain, 1, nullptr, 3, &first, &second); },
         CKR_TEMPLATE_INCONSISTENT, "Pkcs11 - Bad private template"},
        {"C_UnwrapKey CKA_VALUE",
         [&] { return f->C_UnwrapKey(s, &sha256, key, wrapped, sizeof wrapped, value, 1, &first); },
         CKR_ATTRIBUTE_TYPE_INVALID, "Attributes - All specified attributes may not be specified for unwrap"},
        {"C_UnwrapKey without array",
         [&] { return f->C_UnwrapKey(s, &sha256, key, wrapped, sizeof wrapped, nullptr, 1, &first); },
         CKR_TEMPLATE_INCONSISTENT, "Pkcs11 - Bad template"},
        {"C_DeriveKey CKA_LOCAL", [&] { return f->C_DeriveKey(s, &sha256, key, local, 2, &first); },
         CKR_ATTRIBUTE_TYPE_INVALID, "Attributes - All specified attributes may not be specified for derive"},
        {"C_GenerateKey on an unknown session",
         [&] { return f->C_GenerateKey(kUnknownSession, &sha256, plain, 1, &first); },
         CKR_SESSION_HANDLE_INVALID, nullptr},
    };
    for (const Case& c : cases)
    {
        // Emptied before the call so that the count of one below belongs to this row and not to an
        // earlier one that wrote the same line.
        TraceLines::Instance().Clear();
        EXPECT_EQ(c.call(), c.expected) << c.name;
        if (c.trace)
        {
            EXPECT_EQ(TraceLines::Instance().Count(c.trace), 1u) << c.name;
        }
    }

    EXPECT_EQ(DigestUpdate(part2), CKR_OK);
    // The digest must equal that of the two parts alone. A key call that had ended, restarted or
    // fed the operation would change it.
    EXPECT_EQ(DigestFinal(), OpenSslDigest(EVP_sha256(), Join({part1, part2})));
}

// ---- Random numbers ---------------------------------------------------------------------

TEST_F(ModuleCrypto, RandomBytesFillTheBufferAndSeedsAreTaken)
{
    Start();
    Bytes first(64, 0);
    Bytes second(64, 0);
    ASSERT_EQ(m_functions->C_GenerateRandom(m_session, first.data(), first.size()), CKR_OK);
    ASSERT_EQ(m_functions->C_GenerateRandom(m_session, second.data(), second.size()), CKR_OK);
    // The buffers start as zeros, so a call that returned success without writing would be
    // noticed. Two equal draws of 64 random bytes are too unlikely to matter.
    EXPECT_NE(first, Bytes(64, 0));
    EXPECT_NE(first, second);
    // A byte more than asked for is never touched.
    Bytes guarded(17, 0xA5);
    // The buffer has 17 bytes but only 16 are requested; the last one keeps its marker if the
    // module respects the length.
    ASSERT_EQ(m_functions->C_GenerateRandom(m_session, guarded.data(), 16), CKR_OK);
    EXPECT_EQ(guarded[16], 0xA5);
    // A null buffer is refused only when it contradicts the length: zero bytes into null is a
    // valid request, eight bytes into null is not. Seeding follows the same rule.
    EXPECT_EQ(m_functions->C_GenerateRandom(m_session, nullptr, 0), CKR_OK);
    EXPECT_EQ(m_functions->C_GenerateRandom(m_session, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_functions->C_GenerateRandom(kUnknownSession, first.data(), 8), CKR_SESSION_HANDLE_INVALID);

    Bytes seed = Pattern(32, 18);
    EXPECT_EQ(m_functions->C_SeedRandom(m_session, seed.data(), seed.size()), CKR_OK);
    EXPECT_EQ(m_functions->C_SeedRandom(m_session, nullptr, 0), CKR_OK);
    EXPECT_EQ(m_functions->C_SeedRandom(m_session, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_functions->C_SeedRandom(kUnknownSession, seed.data(), seed.size()),
              CKR_SESSION_HANDLE_INVALID);
    // Seeding adds to the state: the stream goes on differently.
    ASSERT_EQ(m_functions->C_GenerateRandom(m_session, first.data(), first.size()), CKR_OK);
    // The second buffer still holds the output drawn before the seed, so this compares the stream
    // across the seeding.
    EXPECT_NE(first, second);
}

TEST_F(ModuleCrypto, DisabledRandomIsRefusedBeforeTheSessionIsLookedAt)
{
    Start("RandomDisabled=1\n");
    Bytes out(16, 0);
    // Start may have written trace lines of its own; clearing them makes the counts below cover
    // just the two calls.
    TraceLines::Instance().Clear();
    EXPECT_EQ(m_functions->C_GenerateRandom(m_session, out.data(), out.size()), CKR_FUNCTION_NOT_SUPPORTED);
    // The unknown session gets the same answer as the valid one, and no line about a failed
    // session lookup appears. Together they show that the setting is tested first.
    EXPECT_EQ(m_functions->C_GenerateRandom(kUnknownSession, out.data(), out.size()),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Random functionality disabled"), 2u);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Failed to get session"), 0u);
    // The buffer keeps its zeros, so the refused calls wrote nothing into it.
    EXPECT_EQ(out, Bytes(16, 0));
    // Seeding is not affected.
    Bytes seed = Pattern(8, 19);
    EXPECT_EQ(m_functions->C_SeedRandom(m_session, seed.data(), seed.size()), CKR_OK);
}

TEST_F(ModuleCrypto, DualFunctionAndParallelCallsAreNotSupported)
{
    // The function list is available before Start, which lets the test call into a module that is
    // not yet initialised.
    CK_FUNCTION_LIST* f = m_functions;
    CK_BYTE in[4] = {};
    CK_BYTE out[4];
    CK_ULONG length = sizeof out;
    // The session handle is the literal 1 because no session has been opened when these lambdas
    // first run.
    const std::function<CK_RV()> dual[] = {
        [&] { return f->C_DigestEncryptUpdate(1, in, sizeof in, out, &length); },
        [&] { return f->C_DecryptDigestUpdate(1, in, sizeof in, out, &length); },
        [&] { return f->C_SignEncryptUpdate(1, in, sizeof in, out, &length); },
        [&] { return f->C_DecryptVerifyUpdate(1, in, sizeof in, out, &length); },
    };
    const std::function<CK_RV()> parallel[] = {
        [&] { return f->C_GetFunctionStatus(1); },
        [&] { return f->C_CancelFunction(1); },
    };
    // Before initialisation both groups give the same code, so that state is checked ahead of the
    // question whether the function is supported.
    for (const auto& call : dual)
        EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED);
    for (const auto& call : parallel)
        EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED);
    Start();
    // After Start the groups part: the dual-function calls are simply not supported, while the two
    // legacy calls for parallel sessions have a code of their own in PKCS#11.
    for (const auto& call : dual)
        EXPECT_EQ(call(), CKR_FUNCTION_NOT_SUPPORTED);
    for (const auto& call : parallel)
        EXPECT_EQ(call(), CKR_FUNCTION_NOT_PARALLEL);
}

// ---- TLS client authentications ---------------------------------------------------------

TEST_F(ModuleCrypto, AHashPairSignatureRecordsTheProcessUntilFinalize)
{
    // Another process's record, and entries of other slots that only look
    // like this process's id.
    m_moreLocal = "[SSL Sessions]\nslot100=999999999;1;\nslot5=1" + Pid() + ";\nslot6=7;" + Pid() + ";\n";
    // The entries are set before Start so that the module meets them in its configuration. With
    // process id 4321, slot5 lists 14321 and slot6 lists 7 and 4321, which shows whether ids are
    // compared whole.
    Start();
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 20));
    for (int round = 0; round < 2; ++round)
    {
        // The key is a plain MAC key, so it is the 36 bytes of data that make this count as an
        // authentication, not the kind of key or mechanism.
        ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK);
        EXPECT_EQ(Sign(Pattern(36, 21)).size(), 20u);
        // An id whose program ended goes; the process is listed once.
        EXPECT_EQ(SslSessions("slot100"), "1;" + Pid() + ";");
    }
    EXPECT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    // C_Finalize takes this process out of the entries and leaves the other ids alone. With id
    // 4321, slot100 goes from 1;4321; to 1; and slot6 from 7;4321; to 7; while 14321 in slot5
    // stays, though it ends in the same digits.
    EXPECT_EQ(SslSessions("slot100"), "1;");
    EXPECT_EQ(SslSessions("slot5"), "1" + Pid() + ";");
    EXPECT_EQ(SslSessions("slot6"), "7;");
}

TEST_F(ModuleCrypto, OnlyHashPairsAndTypeOneBlocksAroundThemAreAuthentications)
{
    // This program is a logon application, but a MAC key has no
    // certificate that could mark its signatures.
    Start("[NetControl]\nLogonApplications=" +
          std::filesystem::read_symlink("/proc/self/exe").filename().string() + "\n");
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(32, 22));
    // Type-1 blocks 00 01 FF .. FF 00 around 36 bytes; 64 bytes are as long
    // as an HMAC-SHA-512.
    const auto typeOneBlock = [](size_t size)
    {
        // For 64 bytes the block is 00 01, then 25 bytes of FF at indexes 2 to 26, the separator
        // 00 at index 27 (64 - 37) and the 36 bytes of the pair from index 28 to the end.
        Bytes block(size, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[size - 37] = 0x00;
        const Bytes pair = Pattern(36, 23);
        std::copy(pair.begin(), pair.end(), block.end() - 36);
        return block;
    };
    const Bytes block = typeOneBlock(64);
    Bytes badSeparator = block;
    // Index 27 is the separator, so the padding now ends in 01 where 00 is required.
    badSeparator[64 - 37] = 0x01;
    Bytes badPadding = block;
    // Index 26 is the last padding byte. With 00 there the padding ends one byte early and 37
    // bytes follow the separator instead of 36.
    badPadding[64 - 38] = 0x00;
    struct Case
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        Bytes data;
        bool recorded;
    };
    // The first seven rows vary one property at a time: the length of bare data, the length of the
    // block against that of the signature, and the bytes around the pair. The 63-byte block is
    // well formed but one byte shorter than the 64-byte MAC.
    const Case cases[] = {
        {"a SHA-1 hash", CKM_SHA_1_HMAC, Pattern(20, 24), false},
        {"37 bytes", CKM_SHA_1_HMAC, Pattern(37, 25), false},
        {"35 bytes", CKM_SHA_1_HMAC, Pattern(35, 25), false},
        {"a type-1 block shorter than the signature", CKM_SHA512_HMAC, typeOneBlock(63), false},
        {"a block with a wrong separator", CKM_SHA512_HMAC, badSeparator, false},
        {"a block with a wrong padding end", CKM_SHA512_HMAC, badPadding, false},
        {"a type-1 block", CKM_SHA512_HMAC, block, true},
        {"a hash pair", CKM_SHA256_HMAC, Pattern(36, 26), true},
    };
    for (const Case& c : cases)
    {
        // Resets the local configuration for each row, so that a record left by an earlier row
        // cannot be taken for this one's.
        m_config.Local("");
        ASSERT_EQ(SignInit(c.mechanism, key), CKR_OK) << c.name;
        EXPECT_FALSE(Sign(c.data).empty()) << c.name;
        // Where a record is expected it holds this process alone, as the list started empty;
        // otherwise the slot must have no entry at all.
        EXPECT_EQ(SslSessions("slot100"), c.recorded ? std::optional<std::string>(Pid() + ";") : std::nullopt)
            << c.name;
    }

    // A length query signs nothing and records nothing.
    m_config.Local("");
    ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK);
    Bytes pair = Pattern(36, 27);
    CK_ULONG length = 0;
    // The data is a hash pair that would be recorded if it were signed, so the null output buffer
    // is what makes the difference.
    EXPECT_EQ(m_functions->C_Sign(m_session, pair.data(), pair.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(SslSessions("slot100"), std::nullopt);
}

TEST_F(ModuleCrypto, AlwaysLoginForSslLogsOutAfterAnAuthentication)
{
    Start("AlwaysLoginForSSL=1\n");
    // A session key that needs no login, so it signs the same way before and after the logout that
    // the test provokes.
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 28));
    ASSERT_EQ(Login("13579"), CKR_OK);
    ASSERT_EQ(State(), CKS_RW_USER_FUNCTIONS);

    ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK);
    // Twenty bytes are a single hash and not a pair. The login must survive this signature, or the
    // setting would log out after ordinary signatures too.
    EXPECT_EQ(Sign(Pattern(20, 29)).size(), 20u);
    EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);

    TraceLines::Instance().Clear();
    ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK);
    // The signature is still delivered in full although the same call ends the login.
    EXPECT_EQ(Sign(Pattern(36, 30)).size(), 20u);
    EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Automatic logout after SSL authentication"), 1u);
    // CKR_OK, and not the code for a user already logged in, confirms that the logout really
    // reached the token.
    EXPECT_EQ(Login("13579"), CKR_OK);
}

TEST_F(ModuleCrypto, SignedDataIsDumpedToTheUsersCacheFolder)
{
    // The path is needed before Start because it is part of the settings. It also fixes the folder
    // in which no dump may appear.
    const std::string trace = m_config.Path("trace.txt");
    Start("[Trace]\nFile=" + trace + "\n");
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Pattern(20, 31));
    const Bytes data = Text("the data to be signed");
    ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK);
    ASSERT_FALSE(Sign(data).empty());
    EXPECT_FALSE(std::filesystem::exists(m_config.Path("~uvntbs.bin"))) << "nothing beside the trace file";
    std::ifstream dump(m_config.Path("cache/uvn/~uvntbs.bin"), std::ios::binary);
    ASSERT_TRUE(dump.good());
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function instead of a variable.
    const Bytes written((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    // The dump holds the message as it was passed to C_Sign, not its hash or its MAC.
    EXPECT_EQ(written, data);
}

} // namespace
