// The operations with token keys through the client, over our module with
// a soft token and over softhsm2, with the openssl command as the oracle
// for every result: chunked AES against openssl enc, digests and HMACs
// against openssl dgst, RSA verification of openssl signatures, ECDH with
// the X9.63 KDF against openssl pkeyutl -derive and openssl kdf.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/TokenCrypto.h"
#include "client/support/Softhsm.h"
#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/DerTestSupport.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

namespace
{

using dertest::Bytes;
using dertest::Hex;
using dertest::MustRun;
using dertest::ReadFile;
using dertest::WriteFile;

// Gives two lowercase digits per byte without separators, the form openssl takes for -K, -iv,
// hexkey and hexsecret.
std::string HexText(const Bytes& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes)
    {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// The hex digits of a line of openssl output, as bytes.
Bytes HexOutput(const std::string& output)
{
    // openssl dgst prints a label and the file's path before "= ", so the last one is searched and
    // a path holding the same text does no harm. Output without it, as from openssl kdf, is taken
    // whole.
    const size_t equals = output.rfind("= ");
    return Hex(equals == std::string::npos ? output : output.substr(equals + 2));
}

// The test parameter: each test of the suite runs once per module and branches on it where the two
// modules differ.
enum class Module
{
    Ours,
    Softhsm
};

// SetUp writes the configuration files, points the environment at them and only then starts the
// wrapper, since the configuration names the library to use; the tests then work through m_slot
// with the user logged in. TearDown undoes this in reverse. The temporary folder is per test, so
// no token state carries over.
class TokenCrypto : public ::testing::TestWithParam<Module>
{
protected:
    void SetUp() override
    {
        std::string library;
        if (GetParam() == Module::Softhsm)
        {
            library = SofthsmLibrary();
            // GTEST_SKIP leaves SetUp with m_started still false, so TearDown doesn't finalize a
            // wrapper that never started.
            if (library.empty())
                GTEST_SKIP() << "softhsm2 missing";
            std::filesystem::create_directories(m_folder / "tokens");
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before softhsm2-util reads it.
            std::ofstream(m_folder / "softhsm2.conf") << "directories.tokendir = " << (m_folder / "tokens")
                                                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
            // Set before the token is created: softhsm2-util below and the module later have to
            // find the same token directory.
            m_environment.Set("SOFTHSM2_CONF", m_folder / "softhsm2.conf");
            MustRun("softhsm2-util --init-token --free --label peer --pin 4321 --so-pin 87654321");
            m_pin = "4321";
        }
        else
        {
            library = std::string(UVN_BIN_DIR) + "/uvnp11.so";
            // The soft token lives in a file of the test's own folder, and so does the cache, so
            // that a run neither finds nor leaves state in the user's directories.
            std::ofstream(m_folder / "local.cfg") << "[SoftToken]\n1=" << (m_folder / "crypto.tkn") << "\n";
            m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
            m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
            m_pin = "135790";
        }
        std::ofstream(m_folder / "global.cfg")
            << "[Pkcs11]\nLibrary=" << library
            << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        // Set only after C_Initialize succeeded, since a failed ASSERT returns from SetUp and
        // TearDown still runs.
        m_started = true;
        m_slot = HelperPkcs11FindTokenSlot(false);
        // Slot 0 means that no token was found, so the tests can use m_slot without a check.
        ASSERT_NE(m_slot, 0u);
        // softhsm2 makes secret keys private: the user is logged in for
        // the whole test through a session of its own.
        m_login = std::make_unique<CHelperSession>(m_slot);
        // PKCS#11 keeps the login per token for the whole application, so sessions that tests or
        // helpers open later are logged in too. Closing the last session would log out, which is
        // why m_login holds one open.
        ASSERT_EQ(WrapperPkcs11().C_Login(m_login->Handle(), CKU_USER,
                                          reinterpret_cast<CK_UTF8CHAR_PTR>(m_pin.data()), m_pin.size()),
                  CKR_OK);
    }
    void TearDown() override
    {
        if (!m_started)
            return;
        // The session has to be closed while the module is still initialised, so it goes first;
        // Release comes after C_Finalize because the wrapper is still needed for that call.
        m_login.reset();
        WrapperPkcs11().C_SetTraceFile(nullptr);
        WrapperPkcs11().C_Finalize(nullptr);
        WrapperPkcs11().Release();
    }

    bool Ours() const { return GetParam() == Module::Ours; }
    // The handles of every object the session sees.
    CK_ULONG ObjectCount(CHelperSession& session)
    {
        // The count stops at 64, so it can be compared before and after an operation only while
        // the session sees fewer objects.
        CK_OBJECT_HANDLE found[64];
        return session.FindObjects(nullptr, 0, found, 64);
    }
    // Lines of the module's trace that begin with the call's entry text.
    size_t TraceCount(const std::string& text)
    {
        // The text is matched with the space and dots after it, so C_Encrypt doesn't also count
        // C_EncryptUpdate or C_EncryptFinal. A missing trace file counts as 0.
        std::ifstream in(m_folder / "module-trace.txt");
        std::string line;
        size_t count = 0;
        while (std::getline(in, line))
            count += line.find("Pkcs11 - " + text + " ...") != std::string::npos;
        return count;
    }

    // Declared first and so destroyed last, after the environment is restored and the session
    // gone.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TraceCapture m_trace;
    std::string m_pin;
    CK_SLOT_ID m_slot = 0;
    bool m_started = false;
    std::unique_ptr<CHelperSession> m_login;
};

const Bytes kKey = Hex("000102030405060708090A0B0C0D0E0F");
const Bytes kIv = Hex("F0E0D0C0B0A090807060504030201000");

// A session key, an AES-128-CBC-PAD operation over it, the input in pieces.
CK_RV RunChunked(CHelperSession& session, bool encrypt, const Bytes& input, Bytes* output)
{
    // The key serves this one run and is destroyed at the end also when the operation failed. If
    // it can't be created, output stays untouched.
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_RV rv = HelperPkcs11CreateSymmetricKey(session.Handle(), CKK_AES, kKey.data(), kKey.size(), &key);
    if (rv != CKR_OK)
        return rv;
    CK_MECHANISM mechanism = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(kIv.data()), kIv.size()};
    rv = encrypt ? WrapperPkcs11().C_EncryptInit(session.Handle(), &mechanism, key)
                 : WrapperPkcs11().C_DecryptInit(session.Handle(), &mechanism, key);
    // CBC padding adds 1 to 16 bytes, so 16 more than the input is enough; in decryption the
    // output is shorter than that.
    output->assign(input.size() + 16, 0);
    CK_ULONG length = output->size();
    if (rv == CKR_OK)
        rv = encrypt ? HelperPkcs11EncryptChunked(session.Handle(), true, input.data(), input.size(),
                                                  output->data(), &length)
                     : HelperPkcs11DecryptChunked(session.Handle(), true, input.data(), input.size(),
                                                  output->data(), &length);
    // If Init failed, length is still the full capacity and output holds zeros, so callers look at
    // the return code before the bytes.
    output->resize(length);
    WrapperPkcs11().C_DestroyObject(session.Handle(), key);
    return rv;
}

} // namespace

// Pieces of 64 KiB through Update and the end through Final: the result is
// what openssl enc makes, and decrypting it in pieces gives the input back.
// 131,072 bytes end on a piece boundary, so the padding block comes only
// from Final.
TEST_P(TokenCrypto, ChunkedAesMatchesOpensslEnc)
{
    if (Ours())
    {
        ASSERT_EQ(WrapperPkcs11().C_SetTraceFile((m_folder / "module-trace.txt").c_str()), CKR_OK);
    }
    CHelperSession session(m_slot);
    ASSERT_TRUE(session.IsOpen());
    // Updates of a multi-part run over n bytes; none for a single piece.
    auto pieces = [](size_t n)
    { return n <= kHelperPkcs11PieceSize ? 0 : (n + kHelperPkcs11PieceSize - 1) / kHelperPkcs11PieceSize; };
    // Worked out for the three sizes: 200,000 bytes take 4 updates and their 200,016 encrypted
    // bytes 4 more; 131,072 take 2 and 131,088 take 3; 1,000 and 1,008 fit one piece and take
    // none. That makes 13 updates and 4 finals.
    size_t updates = 0, finals = 0;
    for (const size_t size : {200000, 131072, 1000})
    {
        Bytes input(size);
        // The shifted term changes the pattern every 512 bytes, so neighbouring pieces differ and
        // a repeated or swapped one alters the result.
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        WriteFile(m_folder / "plain.bin", input);
        // With -K and -iv, openssl derives nothing from a password and writes no salt header, so
        // the file is the bare ciphertext.
        MustRun("openssl enc -aes-128-cbc -K " + HexText(kKey) + " -iv " + HexText(kIv) + " -in '" +
                m_folder / "plain.bin" + "' -out '" + m_folder / "cipher.bin" + "'");
        Bytes encrypted;
        ASSERT_EQ(RunChunked(session, true, input, &encrypted), CKR_OK) << size;
        EXPECT_EQ(encrypted, ReadFile(m_folder / "cipher.bin")) << size;
        Bytes decrypted;
        ASSERT_EQ(RunChunked(session, false, encrypted, &decrypted), CKR_OK) << size;
        EXPECT_EQ(decrypted, input) << size;
        updates += pieces(input.size()) + pieces(encrypted.size());
        finals += (pieces(input.size()) ? 1 : 0) + (pieces(encrypted.size()) ? 1 : 0);
    }
    if (Ours())
    {
        // Both directions: Updates for every piece, one Final each, and the
        // single-part call only for the input that fits one piece.
        EXPECT_EQ(TraceCount("C_EncryptUpdate") + TraceCount("C_DecryptUpdate"), updates);
        EXPECT_EQ(TraceCount("C_EncryptFinal") + TraceCount("C_DecryptFinal"), finals);
        EXPECT_EQ(TraceCount("C_Encrypt"), 1u);
        EXPECT_EQ(TraceCount("C_Decrypt"), 1u);
    }
}

// The older form of the pieces: updates, then the single-part call for the
// last piece offered at most 64 KiB.  On 131,072 bytes the padding block
// does not fit: neither module gives a result.
TEST_P(TokenCrypto, SinglePartEndCappedAtOnePieceFails)
{
    CHelperSession session(m_slot);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_EQ(HelperPkcs11CreateSymmetricKey(session.Handle(), CKK_AES, kKey.data(), kKey.size(), &key),
              CKR_OK);
    CK_MECHANISM mechanism = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(kIv.data()), kIv.size()};
    ASSERT_EQ(WrapperPkcs11().C_EncryptInit(session.Handle(), &mechanism, key), CKR_OK);
    // output has room for the whole result. Only the length offered to the last call is short: the
    // second piece and its padding need 65,536 + 16 = 65,552 bytes.
    Bytes input(2 * kHelperPkcs11PieceSize, 1), output(input.size() + 16);
    CK_ULONG length = kHelperPkcs11PieceSize;
    ASSERT_EQ(WrapperPkcs11().C_EncryptUpdate(session.Handle(), input.data(), kHelperPkcs11PieceSize,
                                              output.data(), &length),
              CKR_OK);
    CK_ULONG rest = kHelperPkcs11PieceSize;
    EXPECT_NE(WrapperPkcs11().C_Encrypt(session.Handle(), input.data() + kHelperPkcs11PieceSize,
                                        kHelperPkcs11PieceSize, output.data() + length, &rest),
              CKR_OK);
    WrapperPkcs11().C_DestroyObject(session.Handle(), key);
}

TEST_P(TokenCrypto, SymmetricCryptChecksKeyAndIv)
{
    const char* aes128 = "2.16.840.1.101.3.4.1.2";
    const Bytes data(5000, 0x33);
    Bytes result, iv;
    // 24 bytes is a valid AES key length, but the OID asks for AES-128 and so for 16. The IV of 12
    // bytes misses the block size of 16.
    const Bytes longKey(24, 1), shortIv(12, 2);
    EXPECT_EQ(HelperPkcs11SymmetricCrypt(true, nullptr, aes128, longKey.data(), 24, nullptr, 0, data.data(),
                                         data.size(), &result),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(HelperPkcs11SymmetricCrypt(true, nullptr, aes128, kKey.data(), 16, shortIv.data(), 12,
                                         data.data(), data.size(), &result),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // Decryption without an IV would run under a random one.
    EXPECT_EQ(HelperPkcs11SymmetricCrypt(false, nullptr, aes128, kKey.data(), 16, nullptr, 0, data.data(), 32,
                                         &result),
              CKR_FUNCTION_FAILED);
    // Encryption under a fresh IV, which comes back for openssl.
    ASSERT_EQ(HelperPkcs11SymmetricCrypt(true, nullptr, aes128, kKey.data(), 16, nullptr, 0, data.data(),
                                         data.size(), &result, &iv),
              CKR_OK);
    ASSERT_EQ(iv.size(), 16u);
    WriteFile(m_folder / "cipher.bin", result);
    MustRun("openssl enc -d -aes-128-cbc -K " + HexText(kKey) + " -iv " + HexText(iv) + " -in '" +
            m_folder / "cipher.bin" + "' -out '" + m_folder / "plain.bin" + "'");
    EXPECT_EQ(ReadFile(m_folder / "plain.bin"), data);
    Bytes back;
    ASSERT_EQ(HelperPkcs11SymmetricCrypt(false, nullptr, aes128, kKey.data(), 16, iv.data(), 16,
                                         result.data(), result.size(), &back),
              CKR_OK);
    EXPECT_EQ(back, data);
}

// HelperPkcs11SignData serves both cases: the OID decides whether it is a digest, called without a
// key, or an HMAC under the key given.
TEST_P(TokenCrypto, DigestAndHmacMatchOpenssl)
{
    const Bytes data(3000, 0x61);
    // softhsm2 takes HMAC keys of the digest's length and more.
    const Bytes key = Hex("6B65792D666F722D7468652D686D61632D6F662D33322D627974657321212121");
    WriteFile(m_folder / "data.bin", data);
    Bytes digest, mac;
    ASSERT_EQ(
        HelperPkcs11SignData(0, "2.16.840.1.101.3.4.2.1", data.data(), data.size(), nullptr, 0, &digest),
        CKR_OK);
    // sha256sum prints 64 hex digits and then the file name, so the rest is cut off.
    EXPECT_EQ(digest, Hex(MustRun("sha256sum '" + m_folder / "data.bin" + "'").substr(0, 64)));
    ASSERT_EQ(
        HelperPkcs11SignData(0, "1.2.840.113549.2.9", data.data(), data.size(), key.data(), key.size(), &mac),
        CKR_OK);
    EXPECT_EQ(mac, HexOutput(MustRun("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + HexText(key) + " '" +
                                     m_folder / "data.bin" + "'")));
    // digest still holds the earlier result when this call starts, so the empty check after it
    // shows that a failure clears the output.
    EXPECT_EQ(HelperPkcs11SignData(0, "1.2.3.4", data.data(), data.size(), nullptr, 0, &digest),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(digest.empty());
}

// Signatures made by openssl, PKCS#1 v1.5 and PSS (salt 32 with SHA-256,
// the default salt 20 with SHA-1), verified with the public key alone.
TEST_P(TokenCrypto, VerifiesOpensslSignatures)
{
    const std::string key = m_folder / "key.pem";
    const std::string data = m_folder / "data.bin";
    MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key + "'");
    // Writes the public key as a SubjectPublicKeyInfo, the form the verification takes; no private
    // part is handed over.
    MustRun("openssl pkey -in '" + key + "' -pubout -outform DER -out '" + m_folder / "public.der" + "'");
    WriteFile(data, Bytes(777, 0x44));
    const Bytes publicKey = ReadFile(m_folder / "public.der");
    const Bytes message = ReadFile(data);

    MustRun("openssl dgst -sha256 -sign '" + key + "' -out '" + m_folder / "sig" + "' '" + data + "'");
    Bytes signature = ReadFile(m_folder / "sig");
    EXPECT_EQ(HelperPkcs11VerifySignature("1.2.840.113549.1.1.11", nullptr, 0, publicKey.data(),
                                          publicKey.size(), message.data(), message.size(), signature.data(),
                                          signature.size()),
              CKR_OK);
    // One flipped bit. A signature that was checked and is wrong gives CKR_SIGNATURE_INVALID,
    // while a request that can't be checked gives CKR_FUNCTION_FAILED as below; callers must keep
    // the two apart.
    signature[100] ^= 0x04;
    EXPECT_EQ(HelperPkcs11VerifySignature("1.2.840.113549.1.1.11", nullptr, 0, publicKey.data(),
                                          publicKey.size(), message.data(), message.size(), signature.data(),
                                          signature.size()),
              CKR_SIGNATURE_INVALID);

    // The salt lengths equal the digest sizes, 32 and 20, because HelperPkcs11EncodeRsaParams
    // takes only the hash and writes the salt length to match.
    const struct
    {
        const char* digest;
        const char* hashOid;
        int salt;
    } pss[] = {{"sha256", "2.16.840.1.101.3.4.2.1", 32}, {"sha1", "1.3.14.3.2.26", 20}};
    for (const auto& row : pss)
    {
        const std::string name = row.digest;
        MustRun("openssl dgst -" + name + " -binary -out '" + m_folder / "digest" + "' '" + data + "'");
        MustRun("openssl pkeyutl -sign -inkey '" + key + "' -in '" + m_folder / "digest" + "' -out '" +
                m_folder / "pss" + "' -pkeyopt rsa_padding_mode:pss -pkeyopt digest:" + name +
                " -pkeyopt rsa_pss_saltlen:" + std::to_string(row.salt));
        const Bytes pssSignature = ReadFile(m_folder / "pss");
        uint8_t parameters[128];
        uint64_t length = sizeof parameters;
        ASSERT_EQ(HelperPkcs11EncodeRsaParams(row.hashOid, parameters, &length), kDerOk);
        EXPECT_EQ(HelperPkcs11VerifySignature("1.2.840.113549.1.1.10", parameters, length, publicKey.data(),
                                              publicKey.size(), message.data(), message.size(),
                                              pssSignature.data(), pssSignature.size()),
                  CKR_OK)
            << name;
        // RSASSA-PSS without its parameters cannot be checked.
        EXPECT_EQ(HelperPkcs11VerifySignature("1.2.840.113549.1.1.10", nullptr, 0, publicKey.data(),
                                              publicKey.size(), message.data(), message.size(),
                                              pssSignature.data(), pssSignature.size()),
                  CKR_FUNCTION_FAILED);
    }
    // The OID names ECDSA with SHA-256, which doesn't fit the RSA key, so the answer is a failure
    // and not an invalid signature.
    EXPECT_EQ(HelperPkcs11VerifySignature("1.2.840.10045.4.3.2", nullptr, 0, publicKey.data(),
                                          publicKey.size(), message.data(), message.size(), signature.data(),
                                          signature.size()),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(HelperPkcs11VerifySignature("1.2.840.113549.1.1.11", nullptr, 0, message.data(), 10,
                                          message.data(), message.size(), signature.data(), signature.size()),
              CKR_FUNCTION_FAILED);
}

// ECDH of a P-256 key made on the token with an openssl peer key: the
// secret through the X9.63 KDF with SHA-256 (and without a KDF) equals
// openssl pkeyutl -derive followed by openssl kdf, and the derived key is
// gone afterwards.
TEST_P(TokenCrypto, DeriveSecretMatchesOpenssl)
{
    CHelperSession session(m_slot);
    ASSERT_TRUE(session.IsOpen());
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // CKA_EC_PARAMS names the curve by a DER object identifier: tag 06, length 8, then the OID of
    // P-256.
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // Both halves are session objects, so they go with the session. CKA_DERIVE on the private key
    // is what allows the derivation.
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_EC_PARAMS, p256, sizeof p256}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_DERIVE, &yes, sizeof yes}};
    CK_MECHANISM generate = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(WrapperPkcs11().C_GenerateKeyPair(session.Handle(), &generate, publicTemplate, 2,
                                                privateTemplate, 2, &publicKey, &privateKey),
              CKR_OK);
    std::vector<uint8_t> point;
    ASSERT_EQ(session.ReadAttribute(publicKey, CKA_EC_POINT, &point), CKR_OK);
    ASSERT_EQ(point.size(), 67u); // OCTET STRING { 04 X Y }
    // These 26 bytes are the fixed start of a P-256 SubjectPublicKeyInfo, up to the bit string's
    // contents. Adding the 65-byte point without its 2-byte OCTET STRING header gives 91 bytes,
    // which agrees with the outer length 59 hex, 89, plus 2.
    Bytes ours = Hex("3059301306072A8648CE3D020106082A8648CE3D030107034200");
    ours.insert(ours.end(), point.begin() + 2, point.end());
    WriteFile(m_folder / "ours.der", ours);
    MustRun("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + m_folder / "peer.pem" +
            "'");
    MustRun("openssl pkey -in '" + m_folder / "peer.pem" + "' -pubout -outform DER -out '" +
            m_folder / "peer.der" + "'");
    const Bytes peer = ReadFile(m_folder / "peer.der");
    // In openssl's uncompressed encoding the point is the last 65 bytes of the key file.
    const Bytes peerPoint(peer.end() - 65, peer.end());
    // openssl works from the other side, with the peer's private key and our public one, and both
    // sides must reach the same shared secret.
    MustRun("openssl pkeyutl -derive -inkey '" + m_folder / "peer.pem" + "' -peerkey '" +
            m_folder / "ours.der" + "' -peerform DER -out '" + m_folder / "z.bin" + "'");
    const Bytes z = ReadFile(m_folder / "z.bin");
    const Bytes shared = Hex("0A0B0C0D");
    // hexinfo carries the shared info that the token gets as shared data; it enters the KDF on
    // both sides, so the bytes must be the same.
    const Bytes expected =
        HexOutput(MustRun("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexsecret:" + HexText(z) +
                          " -kdfopt hexinfo:" + HexText(shared) + " X963KDF"));

    const CK_ULONG before = ObjectCount(session);
    // Digest 0 asks for the raw secret, which for P-256 is 32 bytes, and then there is no shared
    // data to pass.
    const struct
    {
        CK_MECHANISM_TYPE digest;
        const Bytes* expected;
        const Bytes* shared;
    } rows[] = {{CKM_SHA256, &expected, &shared}, {0, &z, nullptr}};
    for (const auto& row : rows)
    {
        uint8_t value[32] = {};
        CK_ULONG length = sizeof value;
        const CK_RV rv = HelperPkcs11DeriveSecret(
            session.Handle(), privateKey, nullptr, row.digest, row.shared ? row.shared->data() : nullptr,
            row.shared ? row.shared->size() : 0, peerPoint.data(), peerPoint.size(), value, &length);
        // softhsm2 offers ECDH without a KDF only.
        if (!Ours() && row.digest && rv == CKR_MECHANISM_PARAM_INVALID)
            continue;
        // softhsm2 gets here with a KDF too when it returns any other code, so only the one
        // refusal is tolerated.
        ASSERT_EQ(rv, CKR_OK) << row.digest << m_trace.All();
        EXPECT_EQ(Bytes(value, value + length), *row.expected) << row.digest;
        EXPECT_EQ(ObjectCount(session), before);
    }
    uint8_t value[32];
    CK_ULONG length = sizeof value;
    EXPECT_EQ(HelperPkcs11DeriveSecret(session.Handle(), privateKey, nullptr, CKM_MD5, nullptr, 0,
                                       peerPoint.data(), peerPoint.size(), value, &length),
              CKR_FUNCTION_FAILED);
}

// An RSA key of openssl's as a session key pair: encryption of raw data and
// unwrapping of a content key with it match openssl pkeyutl, and the
// signature mechanism and key size come from the key's attributes.
TEST_P(TokenCrypto, RsaDataAndKeysOfOpenssl)
{
    const std::string key = m_folder / "rsa.pem";
    MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key + "'");
    // -traditional writes the PKCS#1 RSAPrivateKey, which the decoder expects, in place of the
    // PKCS#8 wrapping.
    MustRun("openssl rsa -in '" + key + "' -traditional -outform DER -out '" + m_folder / "rsa.der" + "'");
    const Bytes der = ReadFile(m_folder / "rsa.der");
    CDerKeyPair pair;
    ASSERT_EQ(pair.DecodeRsaPrivateKey(der.data(), der.size()), kDerOk);
    CHelperSession session(m_slot);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The order follows the components of an RSAPrivateKey, because the loop below pairs parts[i]
    // with the component of the same index.
    const CK_ATTRIBUTE_TYPE parts[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    // The positions matter later: index 3 is replaced for the unwrap-only key, and the loop puts
    // the modulus at 5 and the public exponent at 6, where the public template picks them up.
    std::vector<CK_ATTRIBUTE> privateTemplate = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                                 {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                                 {CKA_TOKEN, &no, sizeof no},
                                                 {CKA_DECRYPT, &yes, sizeof yes},
                                                 {CKA_UNWRAP, &yes, sizeof yes}};
    for (size_t i = 0; i < 8; ++i)
    {
        const DerValue& part = pair.component[CDerKeyPair::kMagnitude + i];
        privateTemplate.push_back({parts[i], const_cast<uint8_t*>(part.data), part.length});
    }
    std::vector<CK_ATTRIBUTE> publicTemplate = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                                {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                                {CKA_TOKEN, &no, sizeof no},
                                                {CKA_ENCRYPT, &yes, sizeof yes},
                                                privateTemplate[5],
                                                privateTemplate[6]};
    CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
    ASSERT_EQ(WrapperPkcs11().C_CreateObject(session.Handle(), privateTemplate.data(), privateTemplate.size(),
                                             &privateKey),
              CKR_OK);
    ASSERT_EQ(WrapperPkcs11().C_CreateObject(session.Handle(), publicTemplate.data(), publicTemplate.size(),
                                             &publicKey),
              CKR_OK);
    EXPECT_EQ(HelperPkcs11SignMechanism(session.Handle(), privateKey, CKM_SHA384), CKM_SHA384_RSA_PKCS);
    CK_ULONG size = 0;
    ASSERT_TRUE(HelperPkcs11GetKeySize(session.Handle(), publicKey, &size));
    // The size is in bytes: 2048 bits are 256.
    EXPECT_EQ(size, 256u);
    EXPECT_TRUE(HelperPkcs11TokenHasMechanism(session.Handle(), CKM_RSA_PKCS));
    EXPECT_FALSE(HelperPkcs11TokenHasMechanism(session.Handle(), 0x8000FFFFul));

    // Data encrypted on the token, decrypted by openssl; and back.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    const Bytes message = Hex("546F6B656E2064617461206F66203332206279746573206C6F6E672121212121");
    // The buffer serves both ways: it starts with the 32-byte plaintext and must have room for the
    // 256-byte ciphertext that replaces it.
    Bytes buffer(256);
    std::copy(message.begin(), message.end(), buffer.begin());
    // length is the capacity here. The decryption below has no separate input length, so there the
    // same variable gives the ciphertext size and returns the plaintext size.
    CK_ULONG length = buffer.size();
    ASSERT_EQ(
        HelperPkcs11EncryptData(session.Handle(), publicKey, &pkcs, buffer.data(), message.size(), &length),
        CKR_OK);
    ASSERT_EQ(length, 256u);
    WriteFile(m_folder / "token.enc", buffer);
    MustRun("openssl pkeyutl -decrypt -inkey '" + key + "' -in '" + m_folder / "token.enc" + "' -out '" +
            m_folder / "token.dec" + "'");
    EXPECT_EQ(ReadFile(m_folder / "token.dec"), message);
    length = buffer.size();
    ASSERT_EQ(HelperPkcs11DecryptData(session.Handle(), privateKey, &pkcs, buffer.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), message);

    // Keys that may only wrap and unwrap: the data goes through a temporary
    // generic secret both ways, with the same results.
    CK_OBJECT_HANDLE wrapOnly = 0, unwrapOnly = 0;
    // Index 3 was CKA_ENCRYPT and becomes CKA_WRAP. The forbidden use is also set to false
    // outright, so that a module's default can't allow it and hide the detour. In the private
    // template index 3 turns decryption off and CKA_UNWRAP at 4 stays.
    publicTemplate[3] = {CKA_WRAP, &yes, sizeof yes};
    publicTemplate.push_back({CKA_ENCRYPT, &no, sizeof no});
    privateTemplate[3] = {CKA_DECRYPT, &no, sizeof no};
    ASSERT_EQ(WrapperPkcs11().C_CreateObject(session.Handle(), publicTemplate.data(), publicTemplate.size(),
                                             &wrapOnly),
              CKR_OK);
    ASSERT_EQ(WrapperPkcs11().C_CreateObject(session.Handle(), privateTemplate.data(), privateTemplate.size(),
                                             &unwrapOnly),
              CKR_OK);
    // The buffer still holds the decrypted message from before; clearing it makes sure that the
    // new input is only the 32 bytes copied next.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(message.begin(), message.end(), buffer.begin());
    length = buffer.size();
    ASSERT_EQ(
        HelperPkcs11EncryptData(session.Handle(), wrapOnly, &pkcs, buffer.data(), message.size(), &length),
        CKR_OK);
    ASSERT_EQ(length, 256u);
    WriteFile(m_folder / "wrapped.enc", buffer);
    MustRun("openssl pkeyutl -decrypt -inkey '" + key + "' -in '" + m_folder / "wrapped.enc" + "' -out '" +
            m_folder / "wrapped.dec" + "'");
    EXPECT_EQ(ReadFile(m_folder / "wrapped.dec"), message);
    length = buffer.size();
    ASSERT_EQ(HelperPkcs11DecryptData(session.Handle(), unwrapOnly, &pkcs, buffer.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), message);

    // A content key wrapped by openssl, unwrapped on the token, decrypts
    // what openssl enc encrypted under it.
    WriteFile(m_folder / "content.key", kKey);
    // pkeyutl pads with PKCS#1 v1.5 by default, which matches the CKM_RSA_PKCS mechanism used for
    // unwrapping.
    MustRun("openssl pkeyutl -encrypt -inkey '" + key + "' -in '" + m_folder / "content.key" + "' -out '" +
            m_folder / "wrapped.bin" + "'");
    const Bytes wrapped = ReadFile(m_folder / "wrapped.bin");
    CK_OBJECT_HANDLE contentKey = 0;
    // The unwrap gives only a handle, so the key is proved by using it: the decryption below gives
    // the right text only under kKey.
    ASSERT_EQ(HelperPkcs11UnwrapKey(session.Handle(), privateKey, &pkcs, wrapped.data(), wrapped.size(),
                                    CKK_AES, &contentKey),
              CKR_OK);
    const Bytes plain(1000, 0x7E);
    WriteFile(m_folder / "plain.bin", plain);
    MustRun("openssl enc -aes-128-cbc -K " + HexText(kKey) + " -iv " + HexText(kIv) + " -in '" +
            m_folder / "plain.bin" + "' -out '" + m_folder / "cipher.bin" + "'");
    const Bytes cipher = ReadFile(m_folder / "cipher.bin");
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(kIv.data()), kIv.size()};
    ASSERT_EQ(WrapperPkcs11().C_DecryptInit(session.Handle(), &cbc, contentKey), CKR_OK);
    Bytes decrypted(cipher.size());
    length = decrypted.size();
    ASSERT_EQ(HelperPkcs11DecryptChunked(session.Handle(), true, cipher.data(), cipher.size(),
                                         decrypted.data(), &length),
              CKR_OK);
    decrypted.resize(length);
    EXPECT_EQ(decrypted, plain);
    WrapperPkcs11().C_DestroyObject(session.Handle(), contentKey);
}

// The token's own secret key, found by its label: exactly one must match.
TEST_P(TokenCrypto, EncryptWithTokenKeyByLabel)
{
    CHelperSession session(m_slot);
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    // The helper gets the label as a terminated string, but CKA_LABEL holds no terminator, hence
    // sizeof label - 1.
    char label[] = "content key";
    // CKA_TOKEN makes this a token object, which closing the session doesn't remove; the test
    // destroys it by hand at its end.
    CK_ATTRIBUTE tokenKey[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &aes, sizeof aes},
        {CKA_TOKEN, &yes, sizeof yes},           {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_LABEL, label, sizeof label - 1},    {CKA_VALUE, const_cast<uint8_t*>(kKey.data()), kKey.size()}};
    CK_OBJECT_HANDLE first = 0, second = 0;
    ASSERT_EQ(WrapperPkcs11().C_CreateObject(session.Handle(), tokenKey, 6, &first), CKR_OK);
    const Bytes data(70000, 0x2C);
    Bytes result, iv;
    ASSERT_EQ(HelperPkcs11EncryptWithKey(nullptr, m_slot, "2.16.840.1.101.3.4.1.2", label, data.data(),
                                         data.size(), &result, &iv),
              CKR_OK);
    WriteFile(m_folder / "cipher.bin", result);
    MustRun("openssl enc -d -aes-128-cbc -K " + HexText(kKey) + " -iv " + HexText(iv) + " -in '" +
            m_folder / "cipher.bin" + "' -out '" + m_folder / "plain.bin" + "'");
    EXPECT_EQ(ReadFile(m_folder / "plain.bin"), data);
    EXPECT_EQ(HelperPkcs11EncryptWithKey(nullptr, m_slot, "2.16.840.1.101.3.4.1.2", "no such key",
                                         data.data(), data.size(), &result),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // result held the earlier ciphertext, so the failing call must have cleared it.
    EXPECT_TRUE(result.empty());
    // A second key of the label (our module refuses such a twin itself).
    const CK_RV twin = WrapperPkcs11().C_CreateObject(session.Handle(), tokenKey, 6, &second);
    if (Ours())
    {
        // second is expected to stay 0 after the refused creation, and the clean-up at the end
        // goes by that.
        EXPECT_EQ(twin, CKR_ATTRIBUTE_VALUE_INVALID);
    }
    else
    {
        ASSERT_EQ(twin, CKR_OK);
        // Two matches are refused like none, with the same code: the helper doesn't pick one of
        // them.
        EXPECT_EQ(HelperPkcs11EncryptWithKey(nullptr, m_slot, "2.16.840.1.101.3.4.1.2", label, data.data(),
                                             data.size(), &result),
                  CKR_ATTRIBUTE_VALUE_INVALID);
    }
    // Slot 0 is the value for no token, as in SetUp, and has its own code here, apart from that of
    // a bad label.
    EXPECT_EQ(HelperPkcs11EncryptWithKey(nullptr, 0, "2.16.840.1.101.3.4.1.2", label, data.data(),
                                         data.size(), &result),
              CKR_TOKEN_NOT_PRESENT);
    WrapperPkcs11().C_DestroyObject(session.Handle(), first);
    if (second)
        WrapperPkcs11().C_DestroyObject(session.Handle(), second);
}

// gtest allows only letters, digits and underscores in these names, which become the last part of
// the test name, as in ChunkedAesMatchesOpensslEnc/Ours.
INSTANTIATE_TEST_SUITE_P(Modules, TokenCrypto, ::testing::Values(Module::Ours, Module::Softhsm),
                         [](const auto& info) { return info.param == Module::Ours ? "Ours" : "Softhsm"; });
