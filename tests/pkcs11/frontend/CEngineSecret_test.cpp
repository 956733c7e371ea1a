// The secret-key cipher engines and generators on a session over the
// in-memory session token, with libcrypto as the oracle: every cipher and
// mode in one part at block-boundary and odd lengths, multi-part calls
// split at every offset, padding checks, the length-query rule, parameter
// and key checks, the key wraps of RFC 3394 and RFC 3217, and key
// generation.
#include "pkcs11/frontend/CEngineSecret.h"

#include "pkcs11/frontend/CEngineSecretKeyGen.h"
#include "pkcs11/frontend/DigestEngineSupport.h"
#include "pkcs11/frontend/OpenSslProviders.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>

namespace
{

using namespace digesttest;

// Byte i is seed + 13 * i + i / 4, modulo 256, so Pattern(5, 7) is 7, 20, 33, 46, 60. The same
// arguments give the same bytes, which lets a test name its input again in the expected value
// instead of keeping a copy. With one seed, a shorter pattern is a prefix of a longer one.
Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 2));
    return bytes;
}

// Reads two digits at a time up to the terminator and drops a single digit left at the end. The
// test of text[i] comes first so that text[i + 1] is not read past the terminator. std::stoi
// throws on a pair that does not begin as a hex number.
Bytes Hex(const char* text)
{
    Bytes bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return bytes;
}

// Works on a copy of a, so both arguments stay usable and may be temporaries.
Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// DES, RC2 and RC4 live in OpenSSL's legacy provider.
const auto* const kProviders = ::testing::AddGlobalTestEnvironment(new OpenSslProviders);

// One libcrypto cipher run; rc2Bits sets RC2's effective key bits.
Bytes OpenSsl(const char* name, bool encrypt, bool padding, const Bytes& key, const Bytes& iv,
              const Bytes& data, int rc2Bits = 0)
{
    // The fetch searches the loaded providers, so the DES, RC2 and RC4 names resolve only while
    // the environment registered above holds the legacy provider.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (!cipher)
        return {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // libcrypto refuses the wrap ciphers (id-aes*-wrap, DES3-WRAP) at initialization unless this
    // flag is already on the context. It makes no difference to the other ciphers.
    EVP_CIPHER_CTX_set_flags(context, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Initialization takes two steps. This one selects only the cipher and direction, because the
    // key length and the RC2 bits have to be in place before the key is expanded by the second
    // call below. The 5-byte RC2 and RC4 keys differ from the 16-byte default of those ciphers.
    EXPECT_EQ(EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, encrypt, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.size())), 1);
    if (rc2Bits)
    {
        // The effective bits are separate from the key length: RC2_ECB_64 gives a 16-byte key but
        // only 64 effective bits, which yields a different cipher text than 128 would.
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr), 1);
    }
    EXPECT_EQ(
        EVP_CipherInit_ex2(context, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt, nullptr),
        1);
    // EVP pads by default. The unpadded modes need it off, and so do the tests that want to place
    // or see the padding bytes themselves.
    EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0);
    // The 64 spare bytes cover what a cipher can add to its input here: up to one 16-byte padding
    // block, 8 bytes for the AES wrap or 16 for the 3DES wrap.
    Bytes out(data.size() + 64);
    int length = 0;
    int last = 0;
    // The final call appends behind what the update wrote, and && skips it when the update has
    // failed.
    const bool ok =
        EVP_CipherUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(context, out.data() + length, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    // A failed run returns no bytes, which looks the same as a good run that yields none, such as
    // unpadded encryption of empty input. A caller for which that matters has to check for an
    // empty result.
    if (!ok)
        return {};
    out.resize(length + last);
    return out;
}

// One row drives every CipherTest. The two flags and the block size decide the parameter, the
// input lengths and the expected output of each part, so a new cipher needs only a new row if it
// follows the same rules.
struct CipherCase
{
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    size_t keyLength;
    const char* openssl;
    // Zero also gives an empty IV and lifts the rule of whole blocks, so code that divides by this
    // field has to test it for zero first.
    size_t blockSize; // 0 for the stream cipher
    bool cbc;
    bool padding;
    int rc2Bits; // RC2 effective key bits given in the parameter
};

// The two DES2 rows run a 16-byte key under the DES3 mechanisms and compare with the two-key
// DES-EDE ciphers. The RC2 rows vary the effective bits apart from the key length (16 bytes with
// 128 or 64 bits, 5 bytes with 40).
const CipherCase kCiphers[] = {
    {"DES_ECB", CKM_DES_ECB, CKK_DES, 8, "DES-ECB", 8, false, false, 0},
    {"DES_CBC", CKM_DES_CBC, CKK_DES, 8, "DES-CBC", 8, true, false, 0},
    {"DES_CBC_PAD", CKM_DES_CBC_PAD, CKK_DES, 8, "DES-CBC", 8, true, true, 0},
    {"DES3_ECB", CKM_DES3_ECB, CKK_DES3, 24, "DES-EDE3-ECB", 8, false, false, 0},
    {"DES3_CBC", CKM_DES3_CBC, CKK_DES3, 24, "DES-EDE3-CBC", 8, true, false, 0},
    {"DES3_CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, "DES-EDE3-CBC", 8, true, true, 0},
    {"DES2_ECB", CKM_DES3_ECB, CKK_DES2, 16, "DES-EDE-ECB", 8, false, false, 0},
    {"DES2_CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES2, 16, "DES-EDE-CBC", 8, true, true, 0},
    {"RC2_ECB", CKM_RC2_ECB, CKK_RC2, 16, "RC2-ECB", 8, false, false, 128},
    {"RC2_ECB_64", CKM_RC2_ECB, CKK_RC2, 16, "RC2-ECB", 8, false, false, 64},
    {"RC2_CBC", CKM_RC2_CBC, CKK_RC2, 16, "RC2-CBC", 8, true, false, 128},
    {"RC2_CBC_PAD_40", CKM_RC2_CBC_PAD, CKK_RC2, 5, "RC2-CBC", 8, true, true, 40},
    {"RC4", CKM_RC4, CKK_RC4, 16, "RC4", 0, false, false, 0},
    {"RC4_5", CKM_RC4, CKK_RC4, 5, "RC4", 0, false, false, 0},
    {"AES128_ECB", CKM_AES_ECB, CKK_AES, 16, "AES-128-ECB", 16, false, false, 0},
    {"AES192_CBC", CKM_AES_CBC, CKK_AES, 24, "AES-192-CBC", 16, true, false, 0},
    {"AES256_CBC", CKM_AES_CBC, CKK_AES, 32, "AES-256-CBC", 16, true, false, 0},
    {"AES128_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 16, "AES-128-CBC", 16, true, true, 0},
    {"AES256_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 32, "AES-256-CBC", 16, true, true, 0},
    {"AES256_ECB", CKM_AES_ECB, CKK_AES, 32, "AES-256-ECB", 16, false, false, 0},
};

// The mechanism parameter of a case: IV, RC2 parameters or none.
Bytes Parameter(const CipherCase& c, const Bytes& iv)
{
    // RC2 always carries its effective bits, as a CK_ULONG in front; in CBC mode the 8 IV bytes
    // follow directly. Other ciphers pass the bare IV in CBC mode and nothing otherwise.
    if (c.keyType == CKK_RC2)
    {
        Bytes bits = objtest::Ulong(static_cast<CK_ULONG>(c.rc2Bits));
        return c.cbc ? Concat(bits, iv) : bits;
    }
    return c.cbc ? iv : Bytes();
}

// Shared base of the cipher, wrap and key generation tests: keys are stored as session token
// objects and reached by the engines through their handles, so an engine here works as it would on
// behalf of a session.
class SecretEngineTest : public SessionTokenFixture
{
protected:
    // Attributes in extra follow the three fixed ones, for instance to switch off a usage. The
    // value's size is not checked here, and tests use that to store a 16-byte DES3 or 20-byte AES
    // key whose refusal they expect from InitOperation.
    CK_OBJECT_HANDLE Key(CK_KEY_TYPE type, const Bytes& value, std::vector<Attribute> extra = {})
    {
        std::vector<Attribute> key = {
            {CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(type)}, {CKA_VALUE, value}};
        key.insert(key.end(), extra.begin(), extra.end());
        return Create(key);
    }
    // A fresh engine started for the operation, or null with *rv set.
    std::unique_ptr<CEngine> Start(CK_MECHANISM_TYPE type, uint32_t operation, CK_OBJECT_HANDLE key,
                                   const Bytes& parameter, CK_RV* rv = nullptr)
    {
        std::unique_ptr<CEngine> engine(CreateSecretEngine(type, m_session));
        EXPECT_NE(engine, nullptr);
        // CK_MECHANISM takes a pointer to non-const data, hence the copy. It is gone when Start
        // returns, so the engine has to take over the IV or other parameter during InitOperation
        // and must not keep the pointer.
        Bytes p = parameter;
        CK_MECHANISM mechanism{type, p.empty() ? nullptr : p.data(), p.size()};
        const CK_RV result = engine->InitOperation(operation, &mechanism, key);
        // With rv given, a refusal is a result for the caller to judge; without it, a refusal
        // counts as a test failure.
        if (rv)
            *rv = result;
        else
            EXPECT_EQ(result, CKR_OK);
        // On failure the engine is destroyed here and the caller gets null, so a test that expects
        // success may use the pointer at once but a test of refusals must look at rv only.
        return result == CKR_OK ? std::move(engine) : nullptr;
    }
    // For checks of the start alone: the engine is dropped at once, also when the operation has
    // started and is still running.
    CK_RV StartResult(CK_MECHANISM_TYPE type, uint32_t operation, CK_OBJECT_HANDLE key,
                      const Bytes& parameter)
    {
        CK_RV rv = CKR_OK;
        Start(type, operation, key, parameter, &rv);
        return rv;
    }
    // Reads the value back from the stored object, so a test of unwrapping or generation sees what
    // reached the token and not what the engine reported.
    Bytes KeyValue(CK_OBJECT_HANDLE key)
    {
        CAttributes set;
        EXPECT_EQ(m_session->GetObjectAttributes(key, set, true), CKR_OK);
        return objtest::Value(set, CKA_VALUE);
    }
};

// Selects the engine method that Crypt calls. Final has no input, and Crypt ignores the one it is
// given.
enum class Call
{
    Single,
    Update,
    Final
};

// One data call with room bytes of output (a length query with none).
CK_RV Crypt(CEngine& engine, bool encrypt, Call call, const Bytes& input, uint64_t room, Bytes* out,
            bool query = false)
{
    CBuffer in = Input(input);
    // A query comes without an output block and says so, as the exports do;
    // a real call offers the room given, none included.
    CBuffer output = query || !room ? CBuffer() : Output(room);
    // A query and a real call with zero room both pass an empty CBuffer, so this flag alone tells
    // them apart. It has to be set before the call and cleared after it, or the next real call on
    // the engine would be taken for a query.
    engine.SetLengthQuery(query);
    CK_RV rv;
    if (call == Call::Single)
        rv = encrypt ? engine.Encrypt(in, output) : engine.Decrypt(in, output);
    else if (call == Call::Update)
        rv = encrypt ? engine.EncryptUpdate(in, output) : engine.DecryptUpdate(in, output);
    else
        rv = encrypt ? engine.EncryptFinal(output) : engine.DecryptFinal(output);
    engine.SetLengthQuery(false);
    // After CKR_BUFFER_TOO_SMALL the needed length is returned as the size of a vector of zeros,
    // so callers read out.size() for the length in either case. The contents mean nothing then.
    if (out)
        *out = rv == CKR_BUFFER_TOO_SMALL ? Bytes(output.length) : Content(output);
    // Each result is reported to the engine. The tests rely on the operation surviving
    // CKR_BUFFER_TOO_SMALL and a successful update, and on the engine being idle after a
    // successful single or final call and after a data error.
    engine.EndOperation(rv);
    return rv;
}

// Runs each test body once per row of kCiphers. Engine and libcrypto get the same raw key and IV,
// one through a stored object and the mechanism parameter, the other directly.
class CipherTest : public SecretEngineTest, public ::testing::WithParamInterface<CipherCase>
{
protected:
    void SetUp() override
    {
        // The base has to run first, because creating the key below uses its session.
        SecretEngineTest::SetUp();
        const CipherCase& c = GetParam();
        m_keyValue = Pattern(c.keyLength, 0x31);
        // The IV is as long as a block, so it is empty for RC4. The ECB rows fill it as well, but
        // Parameter and Oracle pass it on only in CBC mode.
        m_iv = Pattern(c.blockSize, 0x77);
        m_key = Key(c.keyType, m_keyValue);
    }
    // Each call gives a new engine over the same key and IV, so runs do not chain into each other
    // and results are comparable.
    std::unique_ptr<CEngine> Begin(bool encrypt)
    {
        return Start(GetParam().mechanism, encrypt ? CEngine::kEncrypt : CEngine::kDecrypt, m_key,
                     Parameter(GetParam(), m_iv));
    }
    // The expected output of the row's cipher for the whole data in one run, with the row's own
    // padding and RC2 bits.
    Bytes Oracle(bool encrypt, const Bytes& data)
    {
        const CipherCase& c = GetParam();
        return OpenSsl(c.openssl, encrypt, c.padding, m_keyValue, c.cbc ? m_iv : Bytes(), data, c.rc2Bits);
    }
    // Lengths the mode accepts in one part.
    std::vector<size_t> Lengths()
    {
        const CipherCase& c = GetParam();
        std::vector<size_t> lengths;
        // Unpadded rows keep only whole blocks: 0, 8, 16, 24, 32, 48 and 4096 for 8-byte blocks,
        // the same without 8 and 24 for AES. The test for a zero block size stands before the
        // remainder so that RC4 never divides by zero.
        for (size_t n : {0, 1, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 48, 100, 4096})
            if (c.padding || c.blockSize == 0 || n % c.blockSize == 0)
                lengths.push_back(n);
        return lengths;
    }
    // Encrypts (or decrypts) in parts at the cut offsets, checking that
    // each part writes exactly the blocks it completes.
    Bytes InParts(bool encrypt, const Bytes& data, const std::vector<size_t>& cuts)
    {
        // The cuts are offsets from the start of data, not lengths. They have to be in ascending
        // order and at most data.size(); two equal cuts give an empty part, which the engine must
        // accept.
        const CipherCase& c = GetParam();
        auto engine = Begin(encrypt);
        Bytes all;
        size_t from = 0;
        size_t held = 0; // bytes the engine keeps
        for (size_t cut : cuts)
        {
            Bytes part(data.begin() + from, data.begin() + cut);
            Bytes out;
            // The 32 spare bytes exceed one block plus anything held back, so the part never fails
            // for lack of room and the output size shows what the engine chose to release.
            EXPECT_EQ(Crypt(*engine, encrypt, Call::Update, part, part.size() + 32, &out), CKR_OK);
            size_t total = held + part.size();
            // Padded decryption keeps the last complete block back, since it may be the one with
            // the padding. With 16-byte blocks a total of 16 releases 0 and 17 releases 16, where
            // unpadded decryption releases 16 at both. The test of total keeps total - 1 from
            // wrapping round at zero. Encryption of 37 bytes releases 32 and holds 5.
            size_t emitted = c.blockSize == 0                   ? total
                             : (!encrypt && c.padding && total) ? (total - 1) / c.blockSize * c.blockSize
                                                                : total / c.blockSize * c.blockSize;
            EXPECT_EQ(out.size(), emitted) << "cut at " << cut;
            held = total - emitted;
            all.insert(all.end(), out.begin(), out.end());
            from = cut;
        }
        // The bytes after the last cut, possibly none. The size of this output is not checked by
        // itself; the caller's comparison of the whole result covers it.
        Bytes rest(data.begin() + from, data.end());
        Bytes out;
        EXPECT_EQ(Crypt(*engine, encrypt, Call::Update, rest, rest.size() + 32, &out), CKR_OK);
        all.insert(all.end(), out.begin(), out.end());
        EXPECT_EQ(Crypt(*engine, encrypt, Call::Final, {}, 32, &out), CKR_OK);
        all.insert(all.end(), out.begin(), out.end());
        EXPECT_TRUE(engine->IsIdle());
        return all;
    }

    // Kept beside the handle because libcrypto needs the raw bytes of the key that the engine
    // finds through m_key.
    Bytes m_keyValue;
    Bytes m_iv;
    CK_OBJECT_HANDLE m_key = 0;
};

// Encrypts and decrypts each accepted length in one call and compares with libcrypto, each
// direction on its own engine.
TEST_P(CipherTest, SinglePartEqualsOpenSsl)
{
    for (size_t n : Lengths())
    {
        const Bytes plain = Pattern(n, static_cast<uint8_t>(n));
        const Bytes expected = Oracle(true, plain);
        auto engine = Begin(true);
        Bytes cipher;
        // The room is exactly the result's length, so an engine that asked for a spare block would
        // fail here. For empty unpadded input that is no room at all, and the call must still
        // succeed.
        ASSERT_EQ(Crypt(*engine, true, Call::Single, plain, expected.size(), &cipher), CKR_OK) << n;
        EXPECT_EQ(cipher, expected) << "length " << n;
        EXPECT_TRUE(engine->IsIdle());

        engine = Begin(false);
        Bytes back;
        // The cipher text's length is enough room in every mode, as the plaintext is never longer.
        ASSERT_EQ(Crypt(*engine, false, Call::Single, cipher, cipher.size(), &back), CKR_OK) << n;
        EXPECT_EQ(back, plain) << "length " << n;
    }
}

TEST_P(CipherTest, MultiPartAtEveryOffsetEqualsSinglePart)
{
    const CipherCase& c = GetParam();
    // 37 is no multiple of a block, so the padded rows end in a partial block and grow to 40 or 48
    // bytes. 48 is a whole number of both 8-byte and 16-byte blocks, as the unpadded rows need.
    const size_t n = c.padding || c.blockSize == 0 ? 37 : 48;
    const Bytes plain = Pattern(n, 0x42);
    const Bytes expected = Oracle(true, plain);
    // An empty expectation would mean that the libcrypto run has failed, and there would be
    // nothing to split.
    ASSERT_FALSE(expected.empty());
    for (size_t i = 0; i <= n; ++i)
    {
        // One cut at each offset, with both ends included: a cut at 0 or n makes the first or the
        // second part empty.
        EXPECT_EQ(InParts(true, plain, {i}), expected) << "split at " << i;
        EXPECT_EQ(InParts(false, expected, {i < expected.size() ? i : expected.size()}), plain)
            << "split at " << i;
        // Two cuts make three parts, so a partial block can be carried through a middle part that
        // does not complete it. The second cut moves in steps of 3 to bound the number of runs.
        for (size_t j = i; j <= n; j += 3)
            EXPECT_EQ(InParts(true, plain, {i, j}), expected) << "split at " << i << ", " << j;
    }
    // Walks the cipher text's own offsets, which with padding go beyond the n of the loop above
    // (40 or 48 against 37). The step of 5 has no factor in common with 8 or 16, so the second cut
    // falls on changing places within a block.
    for (size_t i = 0; i <= expected.size(); ++i)
        for (size_t j = i; j <= expected.size(); j += 5)
            EXPECT_EQ(InParts(false, expected, {i, j}), plain) << "split at " << i << ", " << j;
}

TEST_P(CipherTest, LengthQueriesAndShortBuffersKeepTheOperation)
{
    const CipherCase& c = GetParam();
    // 21 bytes become 24 with 8-byte blocks and padding, 32 with AES, and stay 21 for RC4, so
    // needed length and input length differ where padding applies.
    const Bytes plain = Pattern(c.padding || !c.blockSize ? 21 : 32, 0x05);
    const Bytes expected = Oracle(true, plain);

    // Single part: a query, then too little room, then the real call.
    auto engine = Begin(true);
    Bytes out;
    // The query passes zeros in place of the plaintext. If the engine took them in, the real call
    // further down would give a wrong cipher text.
    ASSERT_EQ(Crypt(*engine, true, Call::Single, Bytes(plain.size()), 0, &out, true), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_FALSE(engine->IsIdle());
    if (!expected.empty())
    {
        // One byte short must be refused without using up the input, since the same plaintext is
        // passed again in full right after.
        ASSERT_EQ(Crypt(*engine, true, Call::Single, plain, expected.size() - 1, &out), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(out.size(), expected.size());
    }
    ASSERT_EQ(Crypt(*engine, true, Call::Single, plain, expected.size(), &out), CKR_OK);
    EXPECT_EQ(out, expected);

    // An update query hands zeros of the part's length: nothing of them may
    // be taken in, also when the part completes no block.
    engine = Begin(true);
    Bytes all;
    // Parts of 5 bytes run out of step with the blocks. With 8-byte blocks the needed lengths of
    // the 21-byte input are 0, 8, 0, 8 and 0, so queries hit both parts that complete a block and
    // parts that do not.
    for (size_t from = 0; from < plain.size(); from += 5)
    {
        const Bytes part(plain.begin() + from, plain.begin() + std::min(plain.size(), from + 5));
        ASSERT_EQ(Crypt(*engine, true, Call::Update, Bytes(part.size()), 0, &out, true),
                  CKR_BUFFER_TOO_SMALL);
        const size_t needed = out.size();
        // The room is just what the query announced. Where that is 0, this is a real call without
        // an output block, which must still take the part in.
        ASSERT_EQ(Crypt(*engine, true, Call::Update, part, needed, &out), CKR_OK);
        EXPECT_EQ(out.size(), needed);
        all.insert(all.end(), out.begin(), out.end());
    }
    ASSERT_EQ(Crypt(*engine, true, Call::Final, {}, 0, &out, true), CKR_BUFFER_TOO_SMALL);
    // The room is read from out.size() before Crypt overwrites out, so this passes the length that
    // the query has just reported.
    ASSERT_EQ(Crypt(*engine, true, Call::Final, {}, out.size(), &out), CKR_OK);
    all.insert(all.end(), out.begin(), out.end());
    EXPECT_EQ(all, expected);

    // Decryption: the query reports the exact plaintext length.
    engine = Begin(false);
    // Unlike the encryption queries this one passes the real cipher text: with padding the exact
    // length is known only after the last block is decrypted (21 here, not 24 or 32). The
    // operation must come out of that unchanged, because the same data is decrypted again below.
    ASSERT_EQ(Crypt(*engine, false, Call::Single, expected, 0, &out, true), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out.size(), plain.size());
    if (!plain.empty())
    {
        ASSERT_EQ(Crypt(*engine, false, Call::Single, expected, plain.size() - 1, &out),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(out.size(), plain.size());
    }
    ASSERT_EQ(Crypt(*engine, false, Call::Single, expected, plain.size(), &out), CKR_OK);
    EXPECT_EQ(out, plain);

    // Multi-part decryption with a short final buffer.
    engine = Begin(false);
    // The whole cipher text goes in at once. A padded mode holds the last block back and releases
    // 16 of the 21 bytes; the other modes release everything and skip the short-buffer check
    // below.
    ASSERT_EQ(Crypt(*engine, false, Call::Update, expected, expected.size(), &all), CKR_OK);
    if (all.size() < plain.size())
    {
        // With 16 bytes already out, 5 are still due, so the final call is offered 4 and has to
        // name 5. It must also keep the held block for the retry.
        ASSERT_EQ(Crypt(*engine, false, Call::Final, {}, plain.size() - all.size() - 1, &out),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(out.size(), plain.size() - all.size());
    }
    ASSERT_EQ(Crypt(*engine, false, Call::Final, {}, 32, &out), CKR_OK);
    EXPECT_EQ(Concat(all, out), plain);

    // A real call that offers no room takes a part that completes no block
    // (its result is empty); it is not a length query.
    if (c.blockSize)
    {
        engine = Begin(true);
        // One byte less than a block, the longest part that completes none. The tail's first byte
        // then completes it, which shows that the head was kept.
        const Bytes head(plain.begin(), plain.begin() + c.blockSize - 1);
        const Bytes tail(plain.begin() + c.blockSize - 1, plain.end());
        ASSERT_EQ(Crypt(*engine, true, Call::Update, head, 0, &out), CKR_OK);
        EXPECT_TRUE(out.empty());
        ASSERT_EQ(Crypt(*engine, true, Call::Update, tail, expected.size(), &all), CKR_OK);
        ASSERT_EQ(Crypt(*engine, true, Call::Final, {}, expected.size(), &out), CKR_OK);
        EXPECT_EQ(Concat(all, out), expected);
    }
}

// The row's name becomes the test's name, so names have to be unique and made of letters, digits
// and underscores only, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Ciphers, CipherTest, ::testing::ValuesIn(kCiphers),
                         [](const ::testing::TestParamInfo<CipherCase>& info) { return info.param.name; });

// ---- Mode rules ---------------------------------------------------------------------------

TEST_F(SecretEngineTest, PaddingIsCheckedInEveryByte)
{
    // A row of its own is enough here, since only padded CBC modes are tested and their parameter
    // is the bare IV.
    struct PadCase
    {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        size_t keyLength;
        const char* openssl;
        size_t blockSize;
    };
    const PadCase cases[] = {{CKM_AES_CBC_PAD, CKK_AES, 16, "AES-128-CBC", 16},
                             {CKM_DES3_CBC_PAD, CKK_DES3, 24, "DES-EDE3-CBC", 8},
                             {CKM_DES_CBC_PAD, CKK_DES, 8, "DES-CBC", 8}};
    for (const PadCase& c : cases)
    {
        const Bytes keyValue = Pattern(c.keyLength, 9);
        const Bytes iv = Pattern(c.blockSize, 3);
        const CK_OBJECT_HANDLE key = Key(c.keyType, keyValue);
        // Runs through each valid padding length, up to a whole block of padding.
        for (size_t p = 1; p <= c.blockSize; ++p)
        {
            // Two blocks whose last one ends in p bytes of value p.
            Bytes plain = Pattern(2 * c.blockSize, 0x20);
            // For p = 3 the data ends in 03 03 03.
            std::fill(plain.end() - p, plain.end(), static_cast<uint8_t>(p));
            for (size_t bad = 0; bad <= p; ++bad)
            {
                Bytes damaged = plain;
                // bad == p: the padding is intact (the control case).
                if (bad < p)
                    damaged[damaged.size() - 1 - bad] ^= 0x40;
                // Encrypted with libcrypto's padding off, so the hand-made last bytes reach the
                // engine exactly as written. A damaged byte is p ^ 0x40, at least 0x40 and so no
                // valid padding length: for p = 3 and bad = 1 the end is 03 43 03, which a check
                // of the last byte alone would accept.
                const Bytes cipher = OpenSsl(c.openssl, true, false, keyValue, iv, damaged);
                auto engine = Start(c.mechanism, CEngine::kDecrypt, key, iv);
                Bytes out;
                const CK_RV rv = Crypt(*engine, false, Call::Single, cipher, 64, &out);
                if (bad == p)
                {
                    EXPECT_EQ(rv, CKR_OK);
                    // Only the p padding bytes are removed; 2 * blockSize - p bytes remain.
                    EXPECT_EQ(out, Bytes(plain.begin(), plain.end() - p));
                }
                else
                {
                    // The error has to be the same whichever byte is wrong, with no plaintext
                    // handed out and the operation over.
                    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID) << "p " << p << " byte " << bad;
                    EXPECT_TRUE(out.empty());
                    EXPECT_TRUE(engine->IsIdle());
                }
            }
        }
        // Last bytes that are no padding length at all: 0 and above the block size.
        for (uint8_t last : {uint8_t{0}, static_cast<uint8_t>(c.blockSize + 1), uint8_t{0xFF}})
        {
            // The three values are 0, 9 or 17 depending on the block size, and 255.
            Bytes plain = Pattern(c.blockSize, 0x20);
            plain.back() = last;
            const Bytes cipher = OpenSsl(c.openssl, true, false, keyValue, iv, plain);
            auto engine = Start(c.mechanism, CEngine::kDecrypt, key, iv);
            EXPECT_EQ(Crypt(*engine, false, Call::Single, cipher, 64, nullptr), CKR_ENCRYPTED_DATA_INVALID);
            // Also when the last block arrives through an update call.
            engine = Start(c.mechanism, CEngine::kDecrypt, key, iv);
            Bytes out;
            // The update cannot judge the padding, as it does not know yet that this block is the
            // last. It holds the block back and succeeds without output; the verdict comes from
            // the final call.
            EXPECT_EQ(Crypt(*engine, false, Call::Update, cipher, 64, &out), CKR_OK);
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(Crypt(*engine, false, Call::Final, {}, 64, nullptr), CKR_ENCRYPTED_DATA_INVALID);
        }
    }
}

TEST_F(SecretEngineTest, PaddedBlocksOfTheEdgeCases)
{
    // 3DES-CBC-PAD: 5 bytes give nothing and stay; the final block ends in 03 03 03.
    const Bytes keyValue = Pattern(24, 1);
    const Bytes iv = Pattern(8, 2);
    auto engine = Start(CKM_DES3_CBC_PAD, CEngine::kEncrypt, Key(CKK_DES3, keyValue), iv);
    Bytes out;
    ASSERT_EQ(Crypt(*engine, true, Call::Update, Pattern(5, 7), 16, &out), CKR_OK);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(Crypt(*engine, true, Call::Final, {}, 16, &out), CKR_OK);
    ASSERT_EQ(out.size(), 8u);
    // Decrypting with padding off leaves the padding bytes visible, so the three bytes of value 3
    // behind the 5 data bytes can be compared directly.
    EXPECT_EQ(OpenSsl("DES-EDE3-CBC", false, false, keyValue, iv, out), Concat(Pattern(5, 7), {3, 3, 3}));

    // AES-CBC-PAD of exactly 16 bytes gives 32.
    const Bytes aesKey = Pattern(16, 4);
    const Bytes aesIv = Pattern(16, 5);
    const CK_OBJECT_HANDLE key = Key(CKK_AES, aesKey);
    engine = Start(CKM_AES_CBC_PAD, CEngine::kEncrypt, key, aesIv);
    // Input that already fills its block still gets padding, a whole block of it, because the
    // decrypting side always removes some.
    ASSERT_EQ(Crypt(*engine, true, Call::Single, Pattern(16, 6), 64, &out), CKR_OK);
    EXPECT_EQ(out.size(), 32u);
    engine = Start(CKM_AES_CBC_PAD, CEngine::kDecrypt, key, aesIv);
    // Here out is both input and result. That works because Crypt assigns it only after the engine
    // call has returned.
    ASSERT_EQ(Crypt(*engine, false, Call::Single, out, 64, &out), CKR_OK);
    EXPECT_EQ(out, Pattern(16, 6));
}

TEST_F(SecretEngineTest, UnpaddedModesRefuseIncompleteBlocks)
{
    const CK_OBJECT_HANDLE des = Key(CKK_DES, Pattern(8, 1));
    const CK_OBJECT_HANDLE aes = Key(CKK_AES, Pattern(16, 1));
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        size_t ivLength;
        size_t length;
    };
    // The lengths leave 4, 2 and 6 bytes over with 8-byte blocks, and 4 and 1 with 16-byte ones,
    // so even remainders and a length below one block are covered.
    for (const Case& c :
         {Case{CKM_DES_ECB, des, 0, 12}, Case{CKM_DES_ECB, des, 0, 10}, Case{CKM_DES_ECB, des, 0, 14},
          Case{CKM_AES_CBC, aes, 16, 20}, Case{CKM_AES_ECB, aes, 0, 1}})
    {
        const Bytes iv = Pattern(c.ivLength, 0);
        auto engine = Start(c.mechanism, CEngine::kEncrypt, c.key, iv);
        // The two directions report different errors for the same fault: CKR_DATA_INVALID for
        // plaintext and CKR_ENCRYPTED_DATA_INVALID for cipher text.
        EXPECT_EQ(Crypt(*engine, true, Call::Single, Pattern(c.length, 0), 64, nullptr), CKR_DATA_INVALID);
        EXPECT_TRUE(engine->IsIdle());
        engine = Start(c.mechanism, CEngine::kDecrypt, c.key, iv);
        EXPECT_EQ(Crypt(*engine, false, Call::Single, Pattern(c.length, 0), 64, nullptr),
                  CKR_ENCRYPTED_DATA_INVALID);
        // In parts the rest is refused at the final call.
        engine = Start(c.mechanism, CEngine::kEncrypt, c.key, iv);
        // An update cannot refuse an odd length, since more data may follow. Of 12 bytes under DES
        // it processes 8 and holds 4, and these make the final call fail.
        EXPECT_EQ(Crypt(*engine, true, Call::Update, Pattern(c.length, 0), 64, nullptr), CKR_OK);
        EXPECT_EQ(Crypt(*engine, true, Call::Final, {}, 64, nullptr), CKR_DATA_INVALID);
    }
    // The padded modes refuse an empty or incomplete cipher text.
    auto engine = Start(CKM_AES_CBC_PAD, CEngine::kDecrypt, aes, Pattern(16, 0));
    // Empty cipher text is wrong here although unpadded modes accept it: padding adds at least one
    // byte, so a padded result has one block or more.
    EXPECT_EQ(Crypt(*engine, false, Call::Single, {}, 64, nullptr), CKR_ENCRYPTED_DATA_INVALID);
    engine = Start(CKM_AES_CBC_PAD, CEngine::kDecrypt, aes, Pattern(16, 0));
    EXPECT_EQ(Crypt(*engine, false, Call::Single, Pattern(20, 0), 64, nullptr), CKR_ENCRYPTED_DATA_INVALID);
}

TEST_F(SecretEngineTest, Rc4SkipsTheKeyStreamOfItsParameter)
{
    const Bytes keyValue = Pattern(16, 8);
    const CK_OBJECT_HANDLE key = Key(CKK_RC4, keyValue);
    const Bytes plain = Pattern(50, 1);
    // The 4 zero bytes in front use up the first 4 bytes of the key stream, as the engine should
    // skip as many bytes as its parameter has. Dropping them from the result leaves the plaintext
    // encrypted from key stream byte 4 on.
    const Bytes stream = OpenSsl("RC4", true, false, keyValue, {}, Concat(Bytes(4), plain));
    auto engine = Start(CKM_RC4, CEngine::kEncrypt, key, {1, 2, 3, 4});
    Bytes first;
    Bytes second;
    // The 50 bytes are split 20 and 30 to show that the skip happens once at the start and that
    // the second part carries on where the first has stopped.
    ASSERT_EQ(Crypt(*engine, true, Call::Update, Bytes(plain.begin(), plain.begin() + 20), 20, &first),
              CKR_OK);
    ASSERT_EQ(Crypt(*engine, true, Call::Update, Bytes(plain.begin() + 20, plain.end()), 30, &second),
              CKR_OK);
    EXPECT_EQ(Concat(first, second), Bytes(stream.begin() + 4, stream.end()));
    // Sixteen bytes are accepted and seventeen are not, so the limit lies between them.
    EXPECT_EQ(StartResult(CKM_RC4, CEngine::kEncrypt, key, Pattern(17, 0)), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(StartResult(CKM_RC4, CEngine::kEncrypt, key, Pattern(16, 0)), CKR_OK);
}

TEST_F(SecretEngineTest, ParametersAndKeysAreChecked)
{
    const CK_OBJECT_HANDLE des = Key(CKK_DES, Pattern(8, 1));
    const CK_OBJECT_HANDLE des3 = Key(CKK_DES3, Pattern(24, 1));
    // The key type says three keys but the value holds two. Compare des2 below, which has the same
    // value under its proper type and is accepted by the DES3 mechanisms.
    const CK_OBJECT_HANDLE des3Short = Key(CKK_DES3, Pattern(16, 1));
    const CK_OBJECT_HANDLE des2 = Key(CKK_DES2, Pattern(16, 1));
    const CK_OBJECT_HANDLE aes = Key(CKK_AES, Pattern(16, 1));
    const CK_OBJECT_HANDLE aes20 = Key(CKK_AES, Pattern(20, 1));
    const CK_OBJECT_HANDLE rc2 = Key(CKK_RC2, Pattern(16, 1));
    const CK_OBJECT_HANDLE rc4Short = Key(CKK_RC4, Pattern(4, 1));
    const CK_OBJECT_HANDLE noEncrypt = Key(CKK_AES, Pattern(16, 1), {{CKA_ENCRYPT, Flag(false)}});
    struct Case
    {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        uint32_t operation;
        CK_OBJECT_HANDLE key;
        Bytes parameter;
        CK_RV expected;
    };
    // Each refused row departs from a working start in one respect, so the expected code names
    // that fault. The rows with CKR_OK mark the near misses that are allowed: RC2 ECB without
    // effective bits and a DES2 key under a DES3 mechanism.
    const Case cases[] = {
        {"7-byte IV", CKM_DES_CBC, CEngine::kEncrypt, des, Pattern(7, 0), CKR_MECHANISM_PARAM_INVALID},
        {"no IV", CKM_AES_CBC_PAD, CEngine::kDecrypt, aes, {}, CKR_MECHANISM_PARAM_INVALID},
        {"ECB with IV", CKM_DES3_ECB, CEngine::kEncrypt, des3, Pattern(8, 0), CKR_MECHANISM_PARAM_INVALID},
        {"RC2 CBC without its parameters", CKM_RC2_CBC, CEngine::kEncrypt, rc2, Pattern(8, 0),
         CKR_MECHANISM_PARAM_INVALID},
        {"RC2 ECB without its parameters", CKM_RC2_ECB, CEngine::kEncrypt, rc2, {}, CKR_OK},
        {"DES2 key on DES3", CKM_DES3_CBC, CEngine::kEncrypt, des2, Pattern(8, 0), CKR_OK},
        {"16-byte DES3 key", CKM_DES3_CBC, CEngine::kEncrypt, des3Short, Pattern(8, 0), CKR_KEY_SIZE_RANGE},
        {"DES2 key on AES", CKM_AES_ECB, CEngine::kEncrypt, des2, {}, CKR_KEY_TYPE_INCONSISTENT},
        {"DES2 key on DES", CKM_DES_ECB, CEngine::kEncrypt, des2, {}, CKR_KEY_TYPE_INCONSISTENT},
        {"DES key on AES", CKM_AES_ECB, CEngine::kEncrypt, des, {}, CKR_KEY_TYPE_INCONSISTENT},
        {"AES key on DES3", CKM_DES3_ECB, CEngine::kDecrypt, aes, {}, CKR_KEY_TYPE_INCONSISTENT},
        {"20-byte AES key", CKM_AES_ECB, CEngine::kEncrypt, aes20, {}, CKR_KEY_SIZE_RANGE},
        {"32-bit RC4 key", CKM_RC4, CEngine::kEncrypt, rc4Short, {}, CKR_KEY_SIZE_RANGE},
        {"sign", CKM_AES_ECB, CEngine::kSign, aes, {}, CKR_MECHANISM_INVALID},
        {"no encrypt usage", CKM_AES_ECB, CEngine::kEncrypt, noEncrypt, {}, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"unknown key", CKM_AES_ECB, CEngine::kEncrypt, 0x7777, {}, CKR_KEY_HANDLE_INVALID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StartResult(c.mechanism, c.operation, c.key, c.parameter), c.expected) << c.what;

    // A running operation is not started twice, and calls of the other
    // direction are refused.
    auto engine = Start(CKM_AES_ECB, CEngine::kEncrypt, aes, {});
    CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
    // The refused second start must leave the first operation intact, which the successful
    // encryption right below shows. That call ends the operation, so the same call again finds
    // none.
    EXPECT_EQ(engine->InitOperation(CEngine::kEncrypt, &mechanism, aes), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(Crypt(*engine, true, Call::Single, Pattern(16, 0), 16, nullptr), CKR_OK);
    EXPECT_EQ(Crypt(*engine, true, Call::Single, Pattern(16, 0), 16, nullptr), CKR_OPERATION_NOT_INITIALIZED);
    engine = Start(CKM_AES_ECB, CEngine::kEncrypt, aes, {});
    // The engine runs an encryption, so for a decryption call there is no operation, even though
    // one is active.
    EXPECT_EQ(Crypt(*engine, false, Call::Update, Pattern(16, 0), 16, nullptr),
              CKR_OPERATION_NOT_INITIALIZED);
    // The factory answers a mechanism it does not serve with null instead of an engine that fails
    // later.
    EXPECT_EQ(CreateSecretEngine(CKM_SHA256, m_session), nullptr);
}

// The key comes as raw bytes here, so there is no handle to look up and the session may be null.
TEST_F(SecretEngineTest, KeyValueOnlyEngineNeedsNoSession)
{
    std::unique_ptr<CEngine> engine(CreateSecretEngine(CKM_AES_CBC, nullptr));
    // The factory returns the base type. The cast reaches the start by key value and shows at the
    // same time that the mechanism is served by this class.
    auto* secret = dynamic_cast<CEngineSecret*>(engine.get());
    ASSERT_NE(secret, nullptr);
    const Bytes key = Pattern(32, 3);
    const Bytes iv = Pattern(16, 4);
    ASSERT_EQ(secret->InitWithKeyValue(CEngine::kEncrypt, key.data(), key.size(), iv.data(), iv.size()),
              CKR_OK);
    Bytes out;
    ASSERT_EQ(Crypt(*engine, true, Call::Single, Pattern(64, 1), 64, &out), CKR_OK);
    EXPECT_EQ(out, OpenSsl("AES-256-CBC", true, false, key, iv, Pattern(64, 1)));
    std::unique_ptr<CEngine> other(CreateSecretEngine(CKM_AES_CBC, nullptr));
    // Passes the first 20 of the 32 key bytes: the check of the key size applies on this path as
    // it does for a stored key.
    EXPECT_EQ(dynamic_cast<CEngineSecret*>(other.get())
                  ->InitWithKeyValue(CEngine::kEncrypt, key.data(), 20, iv.data(), iv.size()),
              CKR_KEY_SIZE_RANGE);
}

// ---- Key wrapping -------------------------------------------------------------------------

class SecretWrapTest : public SecretEngineTest
{
protected:
    // The IV a CBC mechanism needs.
    static Bytes Iv(CK_MECHANISM_TYPE mechanism)
    {
        // The default covers the ECB mechanisms, which refuse a parameter, so Start passes none
        // for them.
        switch (mechanism)
        {
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD:
            return Pattern(16, 0);
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD:
            return Pattern(8, 0);
        default:
            return {};
        }
    }
    // C_WrapKey through the engine with room bytes (a query with none).
    CK_RV Wrap(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, uint64_t room,
               Bytes* out, bool query = false)
    {
        // Each wrap uses an engine of its own, so a query or a short buffer never has to be
        // continued. A failed start is already recorded by Start, and the code returned for it is
        // one that no test here expects.
        auto engine = Start(mechanism, CEngine::kWrap, wrapping, Iv(mechanism));
        if (!engine)
            return CKR_GENERAL_ERROR;
        // No length-query flag is set, unlike in Crypt: wrapping has no case in which an empty
        // result would be right, so a missing block can only ask for the length.
        CBuffer output = query ? CBuffer() : Output(room);
        const CK_RV rv = engine->WrapKey(key, output);
        *out = rv == CKR_BUFFER_TOO_SMALL ? Bytes(output.length) : Content(output);
        return rv;
    }
    CK_RV Unwrap(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE unwrapping, const Bytes& wrapped,
                 CK_KEY_TYPE keyType, CK_OBJECT_HANDLE* key)
    {
        auto engine = Start(mechanism, CEngine::kUnwrap, unwrapping, Iv(mechanism));
        if (!engine)
            return CKR_GENERAL_ERROR;
        CAttributes pattern;
        // The wrapped bytes carry no type, so the template has to say what kind of key they
        // become.
        objtest::Fill(pattern, {{CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(keyType)}});
        CBuffer in = Input(wrapped);
        return engine->UnwrapKey(in, pattern, key);
    }
};

TEST_F(SecretWrapTest, AesKeyWrapMatchesRfc3394)
{
    // KEK, key and expected result as hex text. The result is 8 bytes longer than the key: 24 for
    // 16 and 40 for 32.
    struct Vector
    {
        const char* kek;
        const char* key;
        const char* wrapped;
    };
    const Vector vectors[] = {
        {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
         "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const Vector& v : vectors)
    {
        const CK_OBJECT_HANDLE kek = Key(CKK_AES, Hex(v.kek));
        const CK_OBJECT_HANDLE key = Key(CKK_AES, Hex(v.key));
        Bytes wrapped;
        ASSERT_EQ(Wrap(CKM_AES_ECB, kek, key, 0, &wrapped, true), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(wrapped.size(), Hex(v.wrapped).size());
        // One byte short of the length that the query has reported; the argument is read before
        // wrapped is overwritten with the new answer.
        ASSERT_EQ(Wrap(CKM_AES_ECB, kek, key, wrapped.size() - 1, &wrapped), CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(Wrap(CKM_AES_ECB, kek, key, 64, &wrapped), CKR_OK);
        EXPECT_EQ(wrapped, Hex(v.wrapped)) << v.kek;
        // The engine's mode does not matter for the wrap.
        Bytes again;
        ASSERT_EQ(Wrap(CKM_AES_CBC, kek, key, 64, &again), CKR_OK);
        EXPECT_EQ(again, wrapped);
        // libcrypto's id-aes*-wrap agrees.
        const char* name = Hex(v.kek).size() == 16   ? "id-aes128-wrap"
                           : Hex(v.kek).size() == 24 ? "id-aes192-wrap"
                                                     : "id-aes256-wrap";
        // With no IV given, libcrypto uses the default initial value of RFC 3394, which is what
        // the engine has to use for the results to agree.
        EXPECT_EQ(OpenSsl(name, true, false, Hex(v.kek), {}, Hex(v.key)), wrapped);

        CK_OBJECT_HANDLE unwrapped = 0;
        ASSERT_EQ(Unwrap(CKM_AES_ECB, kek, wrapped, CKK_AES, &unwrapped), CKR_OK);
        EXPECT_EQ(KeyValue(unwrapped), Hex(v.key));
    }
}

TEST_F(SecretWrapTest, AesUnwrapRoundTripsAndRefusesDamage)
{
    const Bytes kekValue = Pattern(16, 0x55);
    const CK_OBJECT_HANDLE kek = Key(CKK_AES, kekValue);
    // With 8 bytes added these become wrapped lengths of 24, 32 and 40.
    for (size_t n : {16, 24, 32})
    {
        const Bytes value = Pattern(n, static_cast<uint8_t>(n));
        // Wrapped by libcrypto, unwrapped here.
        const Bytes wrapped = OpenSsl("id-aes128-wrap", true, false, kekValue, {}, value);
        ASSERT_EQ(wrapped.size(), n + 8);
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(Unwrap(CKM_AES_CBC_PAD, kek, wrapped, CKK_AES, &key), CKR_OK);
        EXPECT_EQ(KeyValue(key), value);
        // Steps of 7 over 8-byte units hit a different position in each unit (0, 7, 6, 5 and so
        // on). A single changed bit anywhere must spoil the integrity value and refuse the whole
        // key.
        for (size_t i = 0; i < wrapped.size(); i += 7)
        {
            Bytes damaged = wrapped;
            damaged[i] ^= 1;
            EXPECT_EQ(Unwrap(CKM_AES_ECB, kek, damaged, CKK_AES, &key), CKR_WRAPPED_KEY_INVALID) << i;
        }
    }
    // A key that is not a multiple of 8 bytes is zero-padded.
    const CK_OBJECT_HANDLE rc4 = Key(CKK_RC4, Pattern(13, 1));
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_AES_ECB, kek, rc4, 64, &wrapped), CKR_OK);
    // The 13 bytes are filled up to 16 with three zeros before wrapping, which gives 24 bytes. The
    // wrapped form does not tell the original length.
    EXPECT_EQ(wrapped,
              OpenSsl("id-aes128-wrap", true, false, kekValue, {}, Concat(Pattern(13, 1), Bytes(3))));

    CK_OBJECT_HANDLE key = 0;
    // 0 and 8 bytes leave no key behind the 8-byte integrity value; 15 and 25 are no multiples of
    // 8. These fail on length alone, with another code than damaged data of a valid length.
    for (size_t n : {0, 8, 15, 25})
        EXPECT_EQ(Unwrap(CKM_AES_ECB, kek, Pattern(n, 0), CKK_AES, &key), CKR_WRAPPED_KEY_LEN_RANGE) << n;
}

TEST_F(SecretWrapTest, TripleDesWrapFollowsRfc3217)
{
    const Bytes kekValue = Pattern(24, 0x61);
    const CK_OBJECT_HANDLE kek = Key(CKK_DES3, kekValue);
    const Bytes value = Pattern(24, 0x19);
    const CK_OBJECT_HANDLE key = Key(CKK_DES3, value);
    Bytes wrapped;
    ASSERT_EQ(Wrap(CKM_DES3_CBC_PAD, kek, key, 0, &wrapped, true), CKR_BUFFER_TOO_SMALL);
    // 40 bytes are the 24 of the key, 8 of checksum and 8 of IV.
    EXPECT_EQ(wrapped.size(), 40u);
    // A real call with no room is answered like the query: the needed length and
    // CKR_BUFFER_TOO_SMALL.
    ASSERT_EQ(Wrap(CKM_DES3_ECB, kek, key, 0, &wrapped), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(wrapped.size(), 40u);
    ASSERT_EQ(Wrap(CKM_DES3_ECB, kek, key, 40, &wrapped), CKR_OK);
    ASSERT_EQ(wrapped.size(), 40u);
    // libcrypto's RFC 3217 unwrap takes it back.
    EXPECT_EQ(OpenSsl("DES3-WRAP", false, false, kekValue, {}, wrapped), value);
    // A random IV each time.
    Bytes second;
    // Since two wraps of one key differ, the result cannot be compared with libcrypto's byte by
    // byte. The test therefore crosses over instead: each side unwraps what the other has wrapped.
    ASSERT_EQ(Wrap(CKM_DES3_ECB, kek, key, 40, &second), CKR_OK);
    EXPECT_NE(second, wrapped);

    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(Unwrap(CKM_DES3_CBC, kek, wrapped, CKK_DES3, &unwrapped), CKR_OK);
    EXPECT_EQ(KeyValue(unwrapped), value);
    const Bytes theirs = OpenSsl("DES3-WRAP", true, false, kekValue, {}, value);
    ASSERT_EQ(Unwrap(CKM_DES3_ECB, kek, theirs, CKK_DES3, &unwrapped), CKR_OK);
    EXPECT_EQ(KeyValue(unwrapped), value);
    // Steps of 3 reach each of the 8 positions within a block in the course of the 40 bytes,
    // including the IV and the checksum.
    for (size_t i = 0; i < 40; i += 3)
    {
        Bytes damaged = wrapped;
        damaged[i] ^= 0x80;
        EXPECT_EQ(Unwrap(CKM_DES3_ECB, kek, damaged, CKK_DES3, &unwrapped), CKR_WRAPPED_KEY_INVALID) << i;
    }
    // 32 is a whole number of blocks but not the 40 bytes that a wrapped 24-byte key takes, so the
    // length is refused before any integrity check counts.
    EXPECT_EQ(Unwrap(CKM_DES3_ECB, kek, Pattern(32, 0), CKK_DES3, &unwrapped), CKR_WRAPPED_KEY_LEN_RANGE);
    // Only 24-byte values.
    EXPECT_EQ(Wrap(CKM_DES3_ECB, kek, Key(CKK_AES, Pattern(16, 0)), 64, &wrapped), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(SecretWrapTest, WrapRefusals)
{
    const CK_OBJECT_HANDLE aesKek = Key(CKK_AES, Pattern(16, 1));
    const CK_OBJECT_HANDLE desKek = Key(CKK_DES, Pattern(8, 1));
    const CK_OBJECT_HANDLE fixed = Key(CKK_AES, Pattern(16, 2), {{CKA_EXTRACTABLE, Flag(false)}});
    const CK_OBJECT_HANDLE plain = Key(CKK_AES, Pattern(16, 2));
    Bytes out;
    // A key that may not leave the token says so.
    EXPECT_EQ(Wrap(CKM_AES_ECB, aesKek, fixed, 64, &out), CKR_KEY_UNEXTRACTABLE);
    // An unknown handle for the key to be wrapped gives CKR_KEY_NOT_WRAPPABLE, while an unknown
    // key for the operation itself gives CKR_KEY_HANDLE_INVALID at the start.
    EXPECT_EQ(Wrap(CKM_AES_ECB, aesKek, 0x7777, 64, &out), CKR_KEY_NOT_WRAPPABLE);
    // A DES key may start a wrap operation, as Start reports no failure here. It is the wrap call
    // that refuses, since only AES and 3DES have a wrap format.
    EXPECT_EQ(Wrap(CKM_DES_ECB, desKek, plain, 64, &out), CKR_FUNCTION_NOT_SUPPORTED);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(Unwrap(CKM_DES_ECB, desKek, Pattern(24, 0), CKK_AES, &key), CKR_FUNCTION_NOT_SUPPORTED);
    // A refused unwrap leaves the caller's handle as it was.
    EXPECT_EQ(key, 0u);
}

// ---- Key generation ---------------------------------------------------------------------------

class SecretKeyGenTest : public SecretEngineTest
{
protected:
    CK_RV Generate(CK_MECHANISM_TYPE type, const std::vector<Attribute>& attributes, CK_OBJECT_HANDLE* key,
                   const Bytes& parameter = {})
    {
        std::unique_ptr<CEngine> engine(CreateSecretEngine(type, m_session));
        EXPECT_NE(engine, nullptr);
        Bytes p = parameter;
        CK_MECHANISM mechanism{type, p.empty() ? nullptr : p.data(), p.size()};
        // Generation starts without a key, hence the zero handle. Errors of the mechanism and its
        // parameter come back from here, errors of the template from GenerateKey.
        CK_RV rv = engine->InitOperation(CEngine::kGenerate, &mechanism, 0);
        if (rv != CKR_OK)
            return rv;
        CAttributes pattern;
        objtest::Fill(pattern, attributes);
        return engine->GenerateKey(pattern, key);
    }
};

TEST_F(SecretKeyGenTest, GeneratesKeysOfEveryType)
{
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        CK_ULONG valueLength; // 0: not in the template
        size_t expected;
    };
    // DES and DES3 get no length because their type fixes it. The RC2 and RC4 rows sit at the
    // limits: 5 and 128 bytes for RC2 and 256 for RC4 are accepted, while RefusesBadTemplates
    // expects 4, 129 and 257 to be refused.
    const Case cases[] = {{CKM_DES_KEY_GEN, CKK_DES, 0, 8},     {CKM_DES3_KEY_GEN, CKK_DES3, 0, 24},
                          {CKM_AES_KEY_GEN, CKK_AES, 16, 16},   {CKM_AES_KEY_GEN, CKK_AES, 24, 24},
                          {CKM_AES_KEY_GEN, CKK_AES, 32, 32},   {CKM_RC2_KEY_GEN, CKK_RC2, 5, 5},
                          {CKM_RC2_KEY_GEN, CKK_RC2, 128, 128}, {CKM_RC4_KEY_GEN, CKK_RC4, 256, 256}};
    for (const Case& c : cases)
    {
        std::vector<Attribute> pattern = {{CKA_TOKEN, Flag(false)}};
        if (c.valueLength)
            pattern.push_back({CKA_VALUE_LEN, Ulong(c.valueLength)});
        CK_OBJECT_HANDLE first = 0;
        CK_OBJECT_HANDLE second = 0;
        ASSERT_EQ(Generate(c.mechanism, pattern, &first), CKR_OK) << std::hex << c.mechanism;
        ASSERT_EQ(Generate(c.mechanism, pattern, &second), CKR_OK);
        CAttributes set;
        ASSERT_EQ(m_session->GetObjectAttributes(first, set, true), CKR_OK);
        // Class and key type are not in the template, so the engine has to derive them from the
        // mechanism and store them with the key.
        EXPECT_EQ(objtest::UlongOf(set, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(objtest::UlongOf(set, CKA_KEY_TYPE), c.keyType);
        EXPECT_EQ(objtest::Value(set, CKA_LOCAL), Flag(true));
        const Bytes value = objtest::Value(set, CKA_VALUE);
        EXPECT_EQ(value.size(), c.expected);
        // Two keys from one template must differ, and the next check rules out a value left at
        // zero. A 5-byte RC2 key could repeat by chance, but only once in about 10^12 runs.
        EXPECT_NE(value, KeyValue(second));
        EXPECT_NE(value, Bytes(c.expected));
    }
    // A generated key runs its cipher.
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(Generate(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, Ulong(16)}}, &aes), CKR_OK);
    auto engine = Start(CKM_AES_ECB, CEngine::kEncrypt, aes, {});
    Bytes out;
    ASSERT_EQ(Crypt(*engine, true, Call::Single, Pattern(16, 0), 16, &out), CKR_OK);
    // The stored value is read back for libcrypto, which ties the object's contents to the key
    // that the engine has really used.
    EXPECT_EQ(out, OpenSsl("AES-128-ECB", true, false, KeyValue(aes), {}, Pattern(16, 0)));
}

TEST_F(SecretKeyGenTest, RefusesBadTemplates)
{
    struct Case
    {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        std::vector<Attribute> pattern;
        CK_RV expected;
    };
    // Covers lengths outside a cipher's range, a length missing where it is needed, a length given
    // where the type fixes it (even the right one, such as 8 for DES), and a class or key type
    // that contradicts the mechanism.
    const Case cases[] = {
        {"AES 20 bytes", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, Ulong(20)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES 8 bytes", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, Ulong(8)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES without length", CKM_AES_KEY_GEN, {}, CKR_TEMPLATE_INCOMPLETE},
        {"DES with length", CKM_DES_KEY_GEN, {{CKA_VALUE_LEN, Ulong(8)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES3 with length", CKM_DES3_KEY_GEN, {{CKA_VALUE_LEN, Ulong(24)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"RC4 without length", CKM_RC4_KEY_GEN, {}, CKR_TEMPLATE_INCOMPLETE},
        {"RC4 257 bytes", CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, Ulong(257)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"RC2 4 bytes", CKM_RC2_KEY_GEN, {{CKA_VALUE_LEN, Ulong(4)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"RC2 129 bytes", CKM_RC2_KEY_GEN, {{CKA_VALUE_LEN, Ulong(129)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key class",
         CKM_AES_KEY_GEN,
         {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_VALUE_LEN, Ulong(16)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES key type",
         CKM_AES_KEY_GEN,
         {{CKA_KEY_TYPE, Ulong(CKK_DES)}, {CKA_VALUE_LEN, Ulong(16)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases)
    {
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(Generate(c.mechanism, c.pattern, &key), c.expected) << c.what;
        // Besides the error code, no handle may be handed out for a key that was refused.
        EXPECT_EQ(key, 0u) << c.what;
    }
    CK_OBJECT_HANDLE key = 0;
    // The template is valid here, so the error can only come from the 8 parameter bytes, which
    // this mechanism does not take.
    EXPECT_EQ(Generate(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, Ulong(16)}}, &key, Pattern(8, 0)),
              CKR_MECHANISM_PARAM_INVALID);
    std::unique_ptr<CEngine> engine(CreateSecretEngine(CKM_AES_KEY_GEN, m_session));
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    // A key generation engine serves only kGenerate; the refusal concerns the operation, not the
    // zero key handle.
    EXPECT_EQ(engine->InitOperation(CEngine::kEncrypt, &mechanism, 0), CKR_MECHANISM_INVALID);
}

} // namespace
