// Secret-key ciphers as an application sees them through the loaded module
// on the in-memory session token (slot 100): C_Encrypt of AES-CBC-PAD and
// DES3-CBC against the `openssl enc` command on the same key, IV and data,
// multi-part calls with length queries, decryption back, key generation and
// the AES key wrap.
#include "ByteSupport.h"
#include "ModuleFixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{

constexpr CK_SLOT_ID kSessionToken = 100;
// PKCS#11 wants CKF_SERIAL_SESSION in every C_OpenSession call and refuses a session without it.
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

using p11test::Bytes;
using p11test::Pattern;

// Writes the high four bits of a byte before the low four, so 0x1f becomes "1f", the order in
// which openssl reads its -K and -iv arguments.
std::string HexOf(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The shell's exit status is 0 only when it finds the command on its path; the output is discarded
// so that the test log stays readable.
bool HaveOpenSsl()
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// `openssl enc` over the data: cipher name, key and IV in hex, padding on or off.
Bytes OpenSslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                 bool padding)
{
    // The process id keeps test processes running side by side from sharing files. Within one
    // process every call reuses the same two names, so calls must not overlap.
    const std::string base = ::testing::TempDir() + "uvn_secret_" + std::to_string(getpid());
    const std::string in = base + ".in";
    const std::string out = base + ".out";
    {
        // The inner block closes the stream, which flushes the data to disk before openssl opens
        // the file.
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // openssl pads by default. With -nopad the data must be a whole number of cipher blocks, or
    // the command fails; the caller has to see to that.
    const std::string command = "openssl enc -e -" + cipher + (padding ? "" : " -nopad") + " -K " +
                                HexOf(key) + " -iv " + HexOf(iv) + " -in '" + in + "' -out '" + out +
                                "' 2>/dev/null";
    // A non-fatal check, because the fatal ASSERT forms cannot be used in a function that returns
    // a value. The command's own error text is discarded, so a failure prints the command line
    // instead.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    Bytes result((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

// SetUp leaves an initialised module and an open session in m_session. SecretKey turns raw bytes
// into a key handle there, and OnePart and InParts run a whole operation with such a handle. A
// session holds one active encryption at a time, so each helper carries its operation to the end
// before returning.
class ModuleSecret : public ModuleTest
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        m_config.Global("[Pkcs11]\nSessionToken=1\n");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // session.
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(m_functions->C_OpenSession(kSessionToken, kReadWrite, nullptr, nullptr, &m_session),
                  CKR_OK);
    }

    // Makes a session object (CKA_TOKEN is false) that may encrypt, decrypt, wrap and unwrap, so
    // one helper serves the cipher tests and the wrapping key alike. If creation fails the check
    // is recorded and the handle normally stays 0, which PKCS#11 never gives to a real object.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value)
    {
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        // CK_ATTRIBUTE holds a non-const pointer, so the const value is copied first.
        Bytes copy = value;
        CK_ATTRIBUTE pattern[] = {
            {CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &no, sizeof no},
            {CKA_ENCRYPT, &yes, sizeof yes},
            {CKA_DECRYPT, &yes, sizeof yes},
            {CKA_WRAP, &yes, sizeof yes},
            {CKA_UNWRAP, &yes, sizeof yes},
            {CKA_EXTRACTABLE, &yes, sizeof yes},
            {CKA_VALUE, copy.data(), copy.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(m_functions->C_CreateObject(m_session, pattern, std::size(pattern), &handle), CKR_OK);
        return handle;
    }

    // C_Encrypt or C_Decrypt in one part, with a length query first.
    Bytes OnePart(bool encrypt, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes iv, Bytes data)
    {
        // The mechanism only points at the IV, which is why iv is taken by value: it is writable
        // and lives until the call returns. An empty iv gives length 0, as ECB needs.
        CK_MECHANISM mechanism{type, iv.data(), iv.size()};
        EXPECT_EQ(encrypt ? m_functions->C_EncryptInit(m_session, &mechanism, key)
                          : m_functions->C_DecryptInit(m_session, &mechanism, key),
                  CKR_OK);
        // C_Encrypt and C_Decrypt have the same signature, so one pointer serves both directions.
        auto call = encrypt ? m_functions->C_Encrypt : m_functions->C_Decrypt;
        CK_ULONG length = 0;
        EXPECT_EQ(call(m_session, data.data(), data.size(), nullptr, &length), CKR_OK);
        // One byte more than asked for: a call offering no room at all
        // reaches the engine as a length query would.
        Bytes out(length + 1);
        // On input length is the room offered, on output the bytes written. A decryption may write
        // fewer than the query announced, as the padding is removed: 32 bytes of ciphertext can
        // give 17 of plaintext. Hence the resize afterwards.
        length = out.size();
        EXPECT_EQ(call(m_session, data.data(), data.size(), out.data(), &length), CKR_OK);
        out.resize(length);
        return out;
    }

    // C_EncryptUpdate in parts of step bytes and C_EncryptFinal, each with
    // a length query first, as applications that size their buffers do.
    Bytes InParts(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes iv, const Bytes& data, size_t step)
    {
        CK_MECHANISM mechanism{type, iv.data(), iv.size()};
        EXPECT_EQ(m_functions->C_EncryptInit(m_session, &mechanism, key), CKR_OK);
        Bytes all;
        // A step of 7 splits 17 bytes into 7, 7 and 3, so parts straddle the block boundaries. The
        // step must not be 0, or the loop would not end. Empty data skips the loop and goes
        // straight to C_EncryptFinal.
        for (size_t from = 0; from < data.size(); from += step)
        {
            Bytes part(data.begin() + from, data.begin() + std::min(data.size(), from + step));
            CK_ULONG length = 0;
            // The query passes the same part as the real call below. Were it to feed the cipher,
            // the part would be encrypted twice and the result would no longer match.
            EXPECT_EQ(m_functions->C_EncryptUpdate(m_session, part.data(), part.size(), nullptr, &length),
                      CKR_OK);
            Bytes out(length + 1);
            length = out.size();
            EXPECT_EQ(m_functions->C_EncryptUpdate(m_session, part.data(), part.size(), out.data(), &length),
                      CKR_OK);
            out.resize(length);
            // An update may return nothing: after 14 bytes no 16-byte block is complete yet. Only
            // the joined output is compared, so it does not matter which call delivers a block.
            all.insert(all.end(), out.begin(), out.end());
        }
        CK_ULONG length = 0;
        // Asking for the length must leave the operation active, otherwise the second
        // C_EncryptFinal would fail.
        EXPECT_EQ(m_functions->C_EncryptFinal(m_session, nullptr, &length), CKR_OK);
        Bytes out(length + 1);
        length = out.size();
        EXPECT_EQ(m_functions->C_EncryptFinal(m_session, out.data(), &length), CKR_OK);
        out.resize(length);
        all.insert(all.end(), out.begin(), out.end());
        return all;
    }

    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(ModuleSecret, EncryptionEqualsOpenSslEnc)
{
    if (!HaveOpenSsl())
        GTEST_SKIP() << "openssl command not installed";
    // The key length must agree with the cipher name, 16 bytes for aes-128 and 32 for aes-256. The
    // block size is also the length of the IV.
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        size_t keyLength;
        size_t blockSize;
        const char* cipher;
        bool padding;
    };
    const Case cases[] = {
        {CKM_AES_CBC_PAD, CKK_AES, 16, 16, "aes-128-cbc", true},
        {CKM_AES_CBC_PAD, CKK_AES, 32, 16, "aes-256-cbc", true},
        {CKM_DES3_CBC, CKK_DES3, 24, 8, "des-ede3-cbc", false},
    };
    for (const Case& c : cases)
    {
        const Bytes keyValue = Pattern(c.keyLength, 0x11);
        const Bytes iv = Pattern(c.blockSize, 0x22);
        const CK_OBJECT_HANDLE key = SecretKey(c.keyType, keyValue);
        // The lengths lie around the block edges. With padding, 15 bytes become 16, while 16 and
        // 17 both become 32, and empty data still gives one full block.
        for (size_t n : {0, 1, 8, 15, 16, 17, 64, 1000, 16384})
        {
            // Without padding only whole blocks can be encrypted: for DES3 the lengths 1, 15 and
            // 17 are left out, while 0 and 1000 (125 blocks of 8) stay in.
            if (!c.padding && n % c.blockSize)
                continue;
            const Bytes data = Pattern(n, static_cast<uint8_t>(n));
            const Bytes expected = OpenSslEnc(c.cipher, keyValue, iv, data, c.padding);
            EXPECT_EQ(OnePart(true, c.mechanism, key, iv, data), expected) << c.cipher << " " << n;
            EXPECT_EQ(InParts(c.mechanism, key, iv, data, 7), expected) << c.cipher << " " << n;
            // Decrypts what openssl produced, not the module's own output, so an error made alike
            // in both directions would still show.
            EXPECT_EQ(OnePart(false, c.mechanism, key, iv, expected), data) << c.cipher << " " << n;
        }
    }
}

TEST_F(ModuleSecret, BadPaddingIsOneCode)
{
    const Bytes keyValue = Pattern(16, 1);
    Bytes iv = Pattern(16, 2);
    const CK_OBJECT_HANDLE key = SecretKey(CKK_AES, keyValue);
    // The ciphertext is two whole blocks, so its length is acceptable and only the padding can be
    // refused. This relies on the pattern not ending in valid padding, such as a last byte of 1.
    Bytes cipher = OnePart(true, CKM_AES_CBC, key, iv, Pattern(32, 3)); // no padding in the plaintext
    CK_MECHANISM mechanism{CKM_AES_CBC_PAD, iv.data(), iv.size()};
    ASSERT_EQ(m_functions->C_DecryptInit(m_session, &mechanism, key), CKR_OK);
    // Larger than the 32 bytes of ciphertext, so a buffer that is too small cannot be the reason
    // for the error.
    Bytes out(64);
    CK_ULONG length = out.size();
    EXPECT_EQ(m_functions->C_Decrypt(m_session, cipher.data(), cipher.size(), out.data(), &length),
              CKR_ENCRYPTED_DATA_INVALID);
    // The operation is over.
    EXPECT_EQ(m_functions->C_Decrypt(m_session, cipher.data(), cipher.size(), out.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(ModuleSecret, GeneratedKeysWrapAndUnwrap)
{
    CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG valueLength = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pattern[] = {{CKA_VALUE_LEN, &valueLength, sizeof valueLength},
                              {CKA_EXTRACTABLE, &yes, sizeof yes},
                              {CKA_ENCRYPT, &yes, sizeof yes},
                              {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(m_functions->C_GenerateKey(m_session, &generate, pattern, std::size(pattern), &key), CKR_OK);
    // The pattern points at this variable, so the next call asks for a 20-byte key. AES keys have
    // 16, 24 or 32 bytes.
    valueLength = 20;
    CK_OBJECT_HANDLE refused = 0;
    EXPECT_EQ(m_functions->C_GenerateKey(m_session, &generate, pattern, std::size(pattern), &refused),
              CKR_ATTRIBUTE_VALUE_INVALID);

    const CK_OBJECT_HANDLE kek = SecretKey(CKK_AES, Pattern(16, 9));
    CK_MECHANISM wrap{CKM_AES_ECB, nullptr, 0};
    CK_ULONG length = 0;
    ASSERT_EQ(m_functions->C_WrapKey(m_session, &wrap, kek, key, nullptr, &length), CKR_OK);
    // AES key wrap adds an 8-byte integrity block, so the 16-byte key gives 24 bytes; plain ECB
    // would give 16.
    EXPECT_EQ(length, 24u);
    Bytes wrapped(length);
    ASSERT_EQ(m_functions->C_WrapKey(m_session, &wrap, kek, key, wrapped.data(), &length), CKR_OK);

    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_AES;
    CK_BBOOL no = CK_FALSE;
    // No value length is given, since it follows from the wrapped data. CKA_ENCRYPT is set for the
    // comparison below.
    CK_ATTRIBUTE unwrapPattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                    {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                    {CKA_TOKEN, &no, sizeof no},
                                    {CKA_ENCRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(m_functions->C_UnwrapKey(m_session, &wrap, kek, wrapped.data(), wrapped.size(), unwrapPattern,
                                       std::size(unwrapPattern), &unwrapped),
              CKR_OK);
    // Both keys encrypt alike.
    const Bytes data = Pattern(32, 4);
    // Equal ciphertext shows that the key value survived the round trip without reading it out.
    // ECB takes no IV and the data is two whole blocks.
    EXPECT_EQ(OnePart(true, CKM_AES_ECB, unwrapped, {}, data), OnePart(true, CKM_AES_ECB, key, {}, data));
    // One flipped bit must make the integrity check fail, rather than yield a different key.
    wrapped[5] ^= 1;
    EXPECT_EQ(m_functions->C_UnwrapKey(m_session, &wrap, kek, wrapped.data(), wrapped.size(), unwrapPattern,
                                       std::size(unwrapPattern), &unwrapped),
              CKR_WRAPPED_KEY_INVALID);
}

} // namespace
