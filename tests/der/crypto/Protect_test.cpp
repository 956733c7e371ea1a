// The protection of data handed between processes: the DES/triple-DES
// cipher against OpenSSL, the key derivation against the construction
// computed with OpenSSL's SHA-256 and HMAC, the buffer and text protection,
// the settings and the installation value, and ".edb" configuration files.
#include "der/crypto/Protect.h"

#include "der/crypto/OpenSslCipher.h"
#include "der/crypto/OpenSslOracle.h"
#include "foundation/config/CConfigFile.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/ProductIdentity.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// ---- Triple DES in CBC and ECB mode ---------------------------------------

Bytes Crypt(Bytes data, const Bytes& key, bool encrypt, bool chain, const Bytes& iv)
{
    // The function under test works in place and updates the chaining value. The data comes in by
    // value and the IV is copied, so the caller can use its own bytes again. An empty IV is passed
    // on as null.
    Bytes chaining = iv;
    EXPECT_EQ(HelperTripleDesCbc(data.data(), data.size(), key.data(), key.size(), encrypt, chain,
                                 chaining.empty() ? nullptr : chaining.data()),
              CKR_OK);
    return data;
}

// One cipher as both sides know it: OpenSSL needs the name, while the function under test picks
// single, two-key or three-key DES from the key length and CBC or ECB from the chain flag.
struct CipherCase
{
    const char* name; // OpenSSL cipher name
    size_t keyLength;
    bool chain;
    bool withIv; // false: no IV given, chaining from zero bytes
};

const CipherCase kCipherCases[] = {
    {"DES-EDE3-CBC", 24, true, true},  {"DES-EDE-CBC", 16, true, true},    {"DES-CBC", 8, true, true},
    {"DES-EDE3-CBC", 24, true, false}, {"DES-EDE3-ECB", 24, false, false}, {"DES-EDE-ECB", 16, false, false},
    {"DES-ECB", 8, false, false},
};

TEST(TripleDesCbc, MatchesOpenSslInBothDirections)
{
    COpenSslCipher& openssl = COpenSslCipher::Instance();
    ASSERT_TRUE(openssl.Loaded());
    // The seed is fixed, so a failing case comes back with the same keys and data on the next run.
    std::mt19937 generator(1108);
    for (const CipherCase& c : kCipherCases)
    {
        // The triple DES names start with "DES-" too; it is the key length of 8 that singles out
        // the plain DES rows. They are skipped when the legacy provider is not there.
        if (std::string(c.name).rfind("DES-", 0) == 0 && c.keyLength == 8 && !openssl.LegacyLoaded())
            continue; // single DES lives in the legacy provider
        // Each length is a multiple of the 8-byte block, from one block up to 25, because neither
        // side pads.
        for (size_t length : {8u, 16u, 64u, 200u})
        {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length) + (c.withIv ? " iv" : " no iv"));
            const Bytes key = RandomBytes(generator, c.keyLength);
            const Bytes iv = c.withIv ? RandomBytes(generator, 8) : Bytes();
            const Bytes plain = RandomBytes(generator, length);
            // For a row that chains without an IV, OpenSSL gets eight zero bytes while the
            // function under test gets null. Equal output shows that null means a zero IV. The ECB
            // rows pass no IV at all.
            COpenSslCipher::Request request{c.name, true, key,
                                            c.chain ? (c.withIv ? iv : Bytes(8, 0)) : Bytes(), plain};
            const auto expected = openssl.Run(request);
            ASSERT_TRUE(expected.has_value());
            const Bytes cipher = Crypt(plain, key, true, c.chain, iv);
            EXPECT_EQ(ToHex(cipher), ToHex(*expected));
            // The same request now runs backwards over our own output, so OpenSSL has to accept
            // what the function made. After that the function deciphers it itself.
            request.encrypt = false;
            request.data = cipher;
            const auto back = openssl.Run(request);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(ToHex(*back), ToHex(plain));
            EXPECT_EQ(ToHex(Crypt(cipher, key, false, c.chain, iv)), ToHex(plain));
        }
    }
}

// The openssl command's answer for the data: "enc -<cipher> -nopad -K -iv".
Bytes OpensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    ScopedTempFolder folder;
    const std::string in = folder / "in", out = folder / "out";
    {
        // The inner block closes the file, which flushes it, before the command reads it.
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // ToHex gives the form that -K and -iv expect. Without padding the output is as long as the
    // input, 40 bytes for 40, so it compares directly with a result made in place.
    const std::string command = "openssl enc -" + cipher + " -nopad -K " + ToHex(key) + " -iv " + ToHex(iv) +
                                " -in " + in + " -out " + out + " 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(TripleDesCbc, MatchesTheOpensslCommand)
{
    std::mt19937 generator(3);
    for (const char* cipher : {"des-ede3-cbc", "des-ede-cbc"})
    {
        SCOPED_TRACE(cipher);
        // The command's des-ede3 takes three 8-byte keys, des-ede two.
        const Bytes key = RandomBytes(generator, std::string(cipher) == "des-ede3-cbc" ? 24 : 16);
        const Bytes iv = RandomBytes(generator, 8);
        const Bytes plain = RandomBytes(generator, 40);
        EXPECT_EQ(ToHex(Crypt(plain, key, true, true, iv)), ToHex(OpensslEnc(cipher, key, iv, plain)));
    }
}

TEST(TripleDesCbc, SixteenByteKeyIsThreeKeyWithK3EqualK1)
{
    std::mt19937 generator(16);
    const Bytes key16 = RandomBytes(generator, 16);
    Bytes key24 = key16;
    // The first 8 bytes are appended again, which makes the key K1, K2, K1.
    key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
    const Bytes iv = RandomBytes(generator, 8);
    const Bytes plain = RandomBytes(generator, 48);
    EXPECT_EQ(ToHex(Crypt(plain, key16, true, true, iv)), ToHex(Crypt(plain, key24, true, true, iv)));
    // A control with an unrelated key: without it, a function that ignored its key would pass the
    // comparison above.
    const Bytes other = RandomBytes(generator, 24);
    EXPECT_NE(ToHex(Crypt(plain, other, true, true, iv)), ToHex(Crypt(plain, key16, true, true, iv)));
}

TEST(TripleDesCbc, StreamInSeveralCallsEqualsOneCall)
{
    std::mt19937 generator(8);
    const Bytes key = RandomBytes(generator, 24);
    const Bytes iv = RandomBytes(generator, 8);
    const Bytes plain = RandomBytes(generator, 16);
    for (bool encrypt : {true, false})
    {
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        Bytes whole = plain;
        Bytes ivWhole = iv;
        // This overload has no chain flag and chains through the IV buffer that it is given.
        ASSERT_EQ(HelperTripleDesCbc(whole.data(), 16, key.data(), 24, encrypt, ivWhole.data()), CKR_OK);
        Bytes parts = plain;
        Bytes ivParts = iv;
        // Both calls share ivParts. The first leaves its cipher block there and the second goes on
        // from it; a fresh IV for the second call would change bytes 8 to 15.
        ASSERT_EQ(HelperTripleDesCbc(parts.data(), 8, key.data(), 24, encrypt, ivParts.data()), CKR_OK);
        ASSERT_EQ(HelperTripleDesCbc(parts.data() + 8, 8, key.data(), 24, encrypt, ivParts.data()), CKR_OK);
        EXPECT_EQ(ToHex(parts), ToHex(whole));
        EXPECT_EQ(ToHex(ivParts), ToHex(ivWhole));
        // The chaining value left behind is the last cipher block.
        const Bytes lastCipher =
            encrypt ? Bytes(whole.begin() + 8, whole.end()) : Bytes(plain.begin() + 8, plain.end());
        // When encrypting, the last cipher block is bytes 8 to 15 of the output. When decrypting
        // it is in the input, and it is taken from plain because whole has been overwritten by
        // then.
        EXPECT_EQ(ToHex(ivWhole), ToHex(lastCipher));
    }
}

TEST(TripleDesCbc, RejectsBadLengthsWithTrace)
{
    uint8_t data[24] = {};
    // The array holds 24 bytes, while one case names a length of 32. The length must therefore be
    // refused before the key is read.
    const uint8_t key[24] = {1, 2, 3};
    struct Case
    {
        size_t length;
        size_t keyLength;
        const char* trace;
    };
    const Case cases[] = {
        {12, 24, "Card - Bad data, not multiple of 8 bytes"},
        {7, 16, "Card - Bad data, not multiple of 8 bytes"},
        {16, 7, "Card - Bad key, not 8, 16 or 24 bytes"},
        {16, 20, "Card - Bad key, not 8, 16 or 24 bytes"},
        {16, 32, "Card - Bad key, not 8, 16 or 24 bytes"},
        {16, 0, "Card - Bad key, not 8, 16 or 24 bytes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.keyLength));
        // The capture is made anew for each case, and the data is checked after each one, so a
        // failure points to the lengths named in the scope.
        TraceCapture trace;
        EXPECT_EQ(HelperTripleDesCbc(data, c.length, key, c.keyLength, true, nullptr), 0x30u);
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
        for (uint8_t byte : data)
            ASSERT_EQ(byte, 0); // nothing was enciphered
    }
    // No data is not an error: 0 is a multiple of 8, and the null pointer is then accepted.
    EXPECT_EQ(HelperTripleDesCbc(nullptr, 0, key, 24, true, nullptr), CKR_OK);
}

// ---- Key derivation, buffers and texts --------------------------------------

// The settings of the global configuration file.
GlobalSettings& Settings()
{
    // One object, made on first use, serves each test of the fixture. Its contents live on between
    // tests, so SetUp installs it again.
    static GlobalSettings settings;
    return settings;
}

// The installation source is a plain function without a context argument, so the tests steer and
// watch it through these globals.
int g_sourceCalls = 0;
std::string g_sourceName;
std::string g_installationValue; // empty: the source fails

// Stands in for the fetch of the installation value. It counts failed calls as well, which lets a
// test see whether a failure is tried again.
bool InstallationSource(const char* name, char* buffer, size_t size)
{
    ++g_sourceCalls;
    g_sourceName = name;
    // The comparison is >= because the terminating zero needs room too: a buffer of 20 bytes takes
    // at most 19 characters.
    if (g_installationValue.empty() || g_installationValue.size() >= size)
        return false;
    memcpy(buffer, g_installationValue.c_str(), g_installationValue.size() + 1);
    return true;
}

// Every test starts from the built-in settings, no installation value and
// the product prefix "uvn".
class ProtectTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The prefix becomes part of each derived key, and Expected has "uvn" written into it. The
        // assertion stops the test here, before a different prefix could show up as a confusing
        // key mismatch.
        ProductIdentityInitFrom("/opt/uvn/uvnp11.so");
        ASSERT_STREQ(ProductIdentityPrefix(), "uvn");
        Settings().Install();
        g_sourceCalls = 0;
        g_installationValue.clear();
        HelperProtectSetInstallationSource(nullptr);
        // The reload comes last, after the settings and the source are in place, so that nothing
        // remembered from an earlier test is used.
        HelperProtectReload();
    }
    // Takes back the source and the settings, then reloads so that no later test sees values from
    // this one. The protector goes as well, since the test of the \".edb\" files installs it and
    // it would otherwise stay for the rest of the program.
    void TearDown() override
    {
        HelperProtectSetInstallationSource(nullptr);
        Settings().Remove();
        HelperProtectReload();
        ConfigFileSetProtector(nullptr);
    }

    // The length may be 0, and the call must still succeed. With useValue false the installation
    // value is left out even when a source is set.
    static Bytes Derive(const std::string& name, size_t length, bool useValue)
    {
        Bytes out(length);
        EXPECT_TRUE(HelperProtectDeriveKey(name.data(), name.size(), out.data(), out.size(), useValue));
        return out;
    }

    // The derivation computed with OpenSSL: H1 = SHA-256(name, prefix, salt),
    // H2 = SHA-256(salt, prefix, name), T(i) = HMAC-SHA-256(H2, T(i-1)).
    static Bytes Expected(const std::string& name, const std::string& salt, size_t length)
    {
        // Needs the oracle to be available, because its methods do not check that themselves.
        const OpenSslOracle& openssl = OpenSslOracle::Get();
        const std::string first = name + "uvn" + salt;
        const std::string second = salt + "uvn" + name;
        // t starts as H1, which plays the part of T(0) and does not go into the output. Each round
        // adds 32 bytes: a length of 33 takes two rounds and is cut from 64 bytes, while a length
        // of 0 takes none.
        Bytes t = openssl.Digest("SHA256", first.data(), first.size());
        const Bytes h2 = openssl.Digest("SHA256", second.data(), second.size());
        Bytes out;
        while (out.size() < length)
        {
            t = openssl.Hmac("SHA256", h2, t.data(), t.size());
            out.insert(out.end(), t.begin(), t.end());
        }
        out.resize(length);
        return out;
    }

    // The buffer protection computed with OpenSSL's three-key triple DES.
    static Bytes ExpectedProtected(const Bytes& plain, const std::string& name, const std::string& salt,
                                   const std::string& ivName)
    {
        // Key and IV come from the same derivation and the same salt, with different names: 24
        // bytes under the item's name and 8 bytes under the IV name. A failed OpenSSL run gives
        // empty bytes, which do not match real output.
        COpenSslCipher::Request request{"DES-EDE3-CBC", true, Expected(name, salt, 24),
                                        Expected(ivName, salt, 8), plain};
        return COpenSslCipher::Instance().Run(request).value_or(Bytes());
    }

    // Runs the call in place on a copy, so the text must be shorter than 512 characters. The
    // failure marker contains '<' and '>', which Base64 does not use, so it cannot be taken for a
    // protected text.
    static std::string Protected(const std::string& text, const char* name, bool encrypt = true)
    {
        char buffer[512];
        strcpy(buffer, text.c_str());
        return HelperProtectString(encrypt, name, buffer, sizeof buffer) ? std::string(buffer) : "<failed>";
    }
};

TEST_F(ProtectTest, DerivedKeyFollowsTheConstruction)
{
    ASSERT_TRUE(OpenSslOracle::Get().Available());
    // The lengths 32 and 33 lie on both sides of the first HMAC output, 64 fills two outputs and
    // 100 cuts the fourth.
    for (size_t length : {0u, 1u, 8u, 24u, 32u, 33u, 64u, 100u})
    {
        SCOPED_TRACE(length);
        EXPECT_EQ(ToHex(Derive("card", length, false)), ToHex(Expected("card", "Vx", length)));
    }
    // An empty name is allowed. The flag is on here but there is no source, so the salt is still
    // the built-in one.
    EXPECT_EQ(ToHex(Derive("", 24, true)), ToHex(Expected("", "Vx", 24)));
    // A longer output starts with the shorter one.
    EXPECT_EQ(ToHex(Derive("card", 100, false)).substr(0, 48), ToHex(Derive("card", 24, false)));
}

TEST_F(ProtectTest, DifferentNamesGiveDifferentKeysAndTheSameNameTheSameKey)
{
    EXPECT_NE(ToHex(Derive("alpha", 24, true)), ToHex(Derive("beta", 24, true)));
    // One name is the beginning of the other, so this catches a derivation that ignores the length
    // of the name.
    EXPECT_NE(ToHex(Derive("alpha", 24, true)), ToHex(Derive("alph", 24, true)));
    EXPECT_EQ(ToHex(Derive("alpha", 24, true)), ToHex(Derive("alpha", 24, true)));
    // Another process of the installation, reading everything afresh,
    // derives the same key.
    const Bytes here = Derive("alpha", 24, true);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // fork copies the parent's memory along with any values already read. The reload drops
        // them, so the child has to work out the key from the settings again.
        HelperProtectReload();
        uint8_t key[24];
        HelperProtectDeriveKey("alpha", 5, key, sizeof key, true);
        const bool written = write(fds[1], key, sizeof key) == static_cast<ssize_t>(sizeof key);
        // _exit leaves without running exit handlers or flushing buffers copied from the parent,
        // so the child does not repeat the parent's test output or carry on with the test run.
        _exit(written ? 0 : 1);
    }
    Bytes there(24);
    // A write this small is below PIPE_BUF and therefore atomic, so a single read gets all 24
    // bytes.
    EXPECT_EQ(read(fds[0], there.data(), there.size()), 24);
    int status = 0;
    waitpid(child, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(ToHex(there), ToHex(here));
}

TEST_F(ProtectTest, InstallationValueIsTheSaltAndIsFetchedOnce)
{
    g_installationValue = "5f0c1a2b-guid-value";
    HelperProtectSetInstallationSource(InstallationSource);
    EXPECT_EQ(ToHex(Derive("x", 24, true)), ToHex(Expected("x", "5f0c1a2b-guid-value", 24)));
    EXPECT_EQ(ToHex(Derive("x", 24, false)), ToHex(Expected("x", "Vx", 24))); // the flag off: no value
    EXPECT_EQ(ToHex(Derive("y", 24, true)), ToHex(Expected("y", "5f0c1a2b-guid-value", 24)));
    // Three derivations have run, two of them with the flag on, and the source was asked once. The
    // second name reused the value that was kept.
    EXPECT_EQ(g_sourceCalls, 1);
    // The name asked for is the product prefix followed by "guid".
    EXPECT_EQ(g_sourceName, "uvnguid");

    // A failed fetch keeps no value for the rest of the process.
    g_installationValue.clear();
    // Setting the source again makes the code forget the value it kept, so the next derivation has
    // to ask anew.
    HelperProtectSetInstallationSource(InstallationSource);
    EXPECT_EQ(ToHex(Derive("x", 24, true)), ToHex(Expected("x", "Vx", 24)));
    // The source would succeed from here on, but the earlier failure is remembered. The count of 2
    // is one call before and one after the source was set again.
    g_installationValue = "late";
    EXPECT_EQ(ToHex(Derive("x", 24, true)), ToHex(Expected("x", "Vx", 24)));
    EXPECT_EQ(g_sourceCalls, 2);
}

TEST_F(ProtectTest, TextProtectedWithTheInstallationValueNeedsIt)
{
    g_installationValue = "installation-1";
    HelperProtectSetInstallationSource(InstallationSource);
    const std::string stored = Protected("secret text", "name");
    ASSERT_NE(stored, "<failed>");
    EXPECT_EQ(Protected(stored, "name", false), "secret text");
    // Without the value the key comes from the built-in salt. Deciphering then gives other text or
    // fails, and the test accepts either, so it only asks for a difference.
    HelperProtectSetInstallationSource(nullptr); // a process without the value
    EXPECT_NE(Protected(stored, "name", false), "secret text");
    EXPECT_NE(Protected("secret text", "name"), stored);
}

TEST_F(ProtectTest, SaltAndIvNameComeFromTheConfiguration)
{
    const Bytes plain(16, 0x41);
    Bytes data = plain;
    // Buffer protection works in place and keeps the length, so data holds the 16 cipher bytes
    // afterwards.
    ASSERT_TRUE(HelperProtectBuffer(true, "n", 1, data.data(), data.size(), false));
    EXPECT_EQ(ToHex(data), ToHex(ExpectedProtected(plain, "n", "Vx", "Iv")));

    struct Case
    {
        const char* salt;   // null: not configured
        const char* ivName; // null: not configured
        const char* usedSalt;
        const char* usedIvName;
    };
    // 64 characters are more than a setting may have. Such a value is dropped as a whole and not
    // shortened, so the default applies.
    const std::string tooLong(64, 'a');
    const Case cases[] = {
        {"Qz", nullptr, "Qz", "Iv"},
        {nullptr, "Wy", "Vx", "Wy"},
        {"a longer salt", "another iv name", "a longer salt", "another iv name"},
        {"", "", "Vx", "Iv"}, // empty values keep the defaults
        {tooLong.c_str(), tooLong.c_str(), "Vx", "Iv"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.usedSalt) + " / " + c.usedIvName);
        // Starting from no settings gives null its meaning in the table; otherwise a row would
        // inherit the salt or IV name of the row before.
        Settings().clear();
        if (c.salt)
            Settings()["Install/ProtectSalt"] = c.salt;
        if (c.ivName)
            Settings()["Install/ProtectIvName"] = c.ivName;
        HelperProtectReload();
        data = plain;
        ASSERT_TRUE(HelperProtectBuffer(true, "n", 1, data.data(), data.size(), false));
        EXPECT_EQ(ToHex(data), ToHex(ExpectedProtected(plain, "n", c.usedSalt, c.usedIvName)));
        // Deciphers under the same settings, which shows that both directions read the same salt
        // and IV name.
        ASSERT_TRUE(HelperProtectBuffer(false, "n", 1, data.data(), data.size(), false));
        EXPECT_EQ(ToHex(data), ToHex(plain));
    }
    // The settings are read once per process: a change needs a reload.
    Settings()["Install/ProtectSalt"] = "Changed";
    data = plain;
    ASSERT_TRUE(HelperProtectBuffer(true, "n", 1, data.data(), data.size(), false));
    // The last row fell back to the defaults, so those are still expected here even though the
    // salt has been changed in the meantime.
    EXPECT_EQ(ToHex(data), ToHex(ExpectedProtected(plain, "n", "Vx", "Iv")));
}

TEST_F(ProtectTest, BufferSizes)
{
    uint8_t data[24] = {};
    // A size of 0 succeeds with or without a pointer, as there is nothing to protect.
    EXPECT_TRUE(HelperProtectBuffer(true, "n", 1, data, 0, true));
    EXPECT_TRUE(HelperProtectBuffer(true, "n", 1, nullptr, 0, true));
    // Buffers are not padded, so a size that is not a multiple of 8 is refused in both directions.
    // Texts are different: they get their padding before this step.
    for (size_t size : {1u, 7u, 12u, 20u})
    {
        SCOPED_TRACE(size);
        EXPECT_FALSE(HelperProtectBuffer(true, "n", 1, data, size, true));
        EXPECT_FALSE(HelperProtectBuffer(false, "n", 1, data, size, true));
    }
    EXPECT_FALSE(HelperProtectBuffer(true, "n", 1, nullptr, 8, true));
    // Checked after all the refused calls together: none of them may have touched a byte.
    for (uint8_t byte : data)
        ASSERT_EQ(byte, 0);
}

TEST_F(ProtectTest, BufferRoundTripsAndAWrongNameGivesOtherBytes)
{
    std::mt19937 generator(24);
    const Bytes plain = RandomBytes(generator, 40);
    Bytes data = plain;
    ASSERT_TRUE(HelperProtectBuffer(true, "item", 4, data.data(), data.size(), true));
    EXPECT_EQ(ToHex(data), ToHex(ExpectedProtected(plain, "item", "Vx", "Iv")));
    // The wrong name is tried on a copy so that the protected bytes are still there for the right
    // one.
    Bytes wrong = data;
    // The name has the same length and differs in its last letter. The call still succeeds,
    // because the buffer format carries nothing to check the name against: true means that the
    // deciphering ran, not that the name was right.
    ASSERT_TRUE(HelperProtectBuffer(false, "itex", 4, wrong.data(), wrong.size(), true));
    EXPECT_NE(ToHex(wrong), ToHex(plain));
    ASSERT_TRUE(HelperProtectBuffer(false, "item", 4, data.data(), data.size(), true));
    EXPECT_EQ(ToHex(data), ToHex(plain));
}

TEST_F(ProtectTest, StoredFormatIsPinned)
{
    // These texts pin the stored format of protected data (key derivation,
    // IV, padding, cipher and Base64) with the built-in settings and no
    // installation value: a change here makes existing files unreadable.
    EXPECT_EQ(Protected("12345678", "test"), "X1bGVUIM/1AJ+oX86fDw+Q==");
    // The text has 8 characters, so it becomes 16 protected bytes and 24 Base64 characters, as
    // above. It uses the name under which configuration files are stored.
    EXPECT_EQ(Protected("[A]\nx=1\n", ".edb"), "DRuyxAj5ufzzuqr+zlwhMw==");
    EXPECT_EQ(Protected("X1bGVUIM/1AJ+oX86fDw+Q==", "test", false), "12345678");
    // The same text from the openssl command over the zero-padded text,
    // with the key and IV of the documented derivation.
    Bytes padded(16, 0);
    // The other 8 bytes stay zero. They are the padding block that a text of 8 characters gets.
    memcpy(padded.data(), "12345678", 8);
    const Bytes cipher =
        OpensslEnc("des-ede3-cbc", Expected("test", "Vx", 24), Expected("Iv", "Vx", 8), padded);
    // The encoder allocates the text, and the test owns it and releases it with free.
    char* text = nullptr;
    ASSERT_GT(Base64EncodeAlloc(&text, cipher.data(), cipher.size()), 0);
    EXPECT_STREQ(text, "X1bGVUIM/1AJ+oX86fDw+Q==");
    free(text);
}

TEST_F(ProtectTest, TextProtection)
{
    // 8 characters give 16 protected bytes: 8 of them zero padding.
    const std::string eight = Protected("abcdefgh", "name");
    // Decoded text is shorter than its Base64 form, so a block of that size has room to spare for
    // the 16 bytes.
    char* block = static_cast<char*>(malloc(eight.size() + 1));
    ASSERT_EQ(Base64DecodeString(&block, eight.c_str(), eight.size()), 16);
    free(block);
    EXPECT_EQ(Protected(eight, "name", false), "abcdefgh");

    struct Case
    {
        const char* text;
        size_t protectedBytes;
    };
    // The protected size is the next multiple of 8 above the text length, so at least one zero
    // byte follows the text: 7 characters give 8 bytes, 8 give 16 and 23 give 24. That zero ends
    // the text when it is read back.
    const Case cases[] = {
        {"", 8}, {"a", 8}, {"1234567", 8}, {"abcdefgh", 16}, {"a text of 23 characters", 24}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const std::string stored = Protected(c.text, nullptr);
        ASSERT_NE(stored, "<failed>");
        EXPECT_EQ(stored.size(), Base64EncodedLength(c.protectedBytes));
        // The protected form must not contain the text. A search for an empty string would succeed
        // at position 0, so the empty case looks for a character that Base64 does not have.
        EXPECT_EQ(stored.find(c.text[0] ? c.text : "\x01"), std::string::npos);
        // The empty text comes back empty, which is not a result.
        EXPECT_EQ(Protected(stored, "", false), c.text[0] ? c.text : "<failed>");
    }
    // Null and the empty name are the same key; other names another one.
    EXPECT_EQ(Protected("abc", nullptr), Protected("abc", ""));
    EXPECT_NE(Protected("abc", "x"), Protected("abc", ""));
    // A wrong name may give other text or a failure, and both differ from "abc".
    EXPECT_NE(Protected(Protected("abc", "x"), "y", false), "abc");
}

TEST_F(ProtectTest, TextResultMustFitAndFailuresLeaveTheBuffer)
{
    // "abcdefgh" protects to 24 Base64 characters: it needs 25 bytes.
    char buffer[25] = "abcdefgh";
    // With a size of 24 the characters would fit but not the terminating zero. The refusal has to
    // come before anything is written, as the next check shows.
    EXPECT_FALSE(HelperProtectString(true, "n", buffer, 24));
    EXPECT_STREQ(buffer, "abcdefgh");
    ASSERT_TRUE(HelperProtectString(true, "n", buffer, 25));
    const std::string stored = buffer;
    EXPECT_EQ(stored.size(), 24u);
    // A size that does not even hold the text is no terminated text.
    EXPECT_FALSE(HelperProtectString(false, "n", buffer, 24));
    EXPECT_EQ(std::string(buffer), stored);
    // Deciphering also works in place, and the shorter result ends with its own zero inside the
    // same buffer.
    ASSERT_TRUE(HelperProtectString(false, "n", buffer, 25));
    EXPECT_STREQ(buffer, "abcdefgh");

    // The empty text holds no block at all. "QUJD" is valid Base64 but decodes to 3 bytes, which
    // is not a whole cipher block. The last text has spaces and exclamation marks, which are
    // outside the Base64 alphabet.
    const char* notProtected[] = {"", "QUJD", "not protected text!!"};
    for (const char* text : notProtected)
    {
        SCOPED_TRACE(text);
        char copy[64];
        strcpy(copy, text);
        EXPECT_FALSE(HelperProtectString(false, "n", copy, sizeof copy));
        EXPECT_STREQ(copy, text);
    }
    // Four characters fill the array without a zero, so the call has to find the missing end
    // within the given size and must not read on.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(HelperProtectString(true, "n", unterminated, sizeof unterminated));
    EXPECT_FALSE(HelperProtectString(true, "n", nullptr, 10));
}

// ---- ".edb" configuration files ---------------------------------------------

std::string FileText(const std::string& path)
{
    // Binary mode and stream iterators give the file byte for byte, line ends included.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ProtectTest, EdbConfigurationFileIsStoredProtected)
{
    // SetUp does not install the protection of configuration files, so this test does it before
    // the first file is opened.
    HelperProtectInstall();
    ScopedTempFolder folder;
    const std::string path = folder / "data.edb";
    {
        // The inner block ends this object's life after Close, so the checks below work on what
        // has reached the disk.
        CConfigFile item;
        ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
        ASSERT_EQ(item.SetValue("Cache", "Serial", "0123456789", false), CKR_OK);
        ASSERT_EQ(item.SetValue("Cache", "Holder", "Jane Doe", false), CKR_OK);
        ASSERT_EQ(item.Close(true), CKR_OK);
    }
    // Line ends after the Base64 text are not part of it and are removed before it is deciphered.
    std::string stored = FileText(path);
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r'))
        stored.pop_back();
    // An empty file would pass both searches below without proving anything.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("Serial"), std::string::npos);
    EXPECT_EQ(stored.find("Jane"), std::string::npos);
    // The file holds the text protected under the name ".edb".
    const std::string plain = Protected(stored, ".edb", false);
    EXPECT_NE(plain.find("Serial=0123456789"), std::string::npos) << plain;

    // A second object opens the file, so the values have to come from the stored text and not from
    // memory.
    CConfigFile item;
    ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
    char value[64];
    ASSERT_EQ(item.GetValue("Cache", "Holder", value, sizeof value, false), CKR_OK);
    EXPECT_STREQ(value, "Jane Doe");
    ASSERT_EQ(item.GetValue("Cache", "Serial", value, sizeof value, false), CKR_OK);
    EXPECT_STREQ(value, "0123456789");
    item.Close(true);

    // Another file name is not protected.
    const std::string plainPath = folder / "data.cfg";
    // The protection is still installed here, so the readable text in this file shows that the
    // name decides whether a file is protected.
    CConfigFile other;
    ASSERT_EQ(other.Open(true, plainPath.c_str(), true), CKR_OK);
    ASSERT_EQ(other.SetValue("Cache", "Serial", "42", false), CKR_OK);
    ASSERT_EQ(other.Close(true), CKR_OK);
    EXPECT_NE(FileText(plainPath).find("Serial=42"), std::string::npos);
}

} // namespace
