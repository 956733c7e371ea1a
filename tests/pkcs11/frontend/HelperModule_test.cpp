// The module's own helpers: the PIN character policy, labels from language
// strings, the report program's arguments, AES against OpenSSL, the time
// texts, the logon-program list and the system wrappers.
#include "pkcs11/frontend/HelperModule.h"

#include "foundation/config/ConfigTestFiles.h"
#include "foundation/language/Language.h"
#include "foundation/language/LanguageApi.h"
#include "platform/LastError.h"
#include "platform/ResourceImages.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

// ---- PIN character policy ---------------------------------------------------

TEST(HelperModulePinPolicy, ClassBoundsDecideAndEachViolationIsTraced)
{
    // The cases show the policy's layout: one byte each for digits, lower case, upper case and
    // special characters, from the highest byte down. In a byte the upper four bits are the
    // minimum, the lower four the maximum, and F means no bound. So 0xF4FFFFFF allows at most 4
    // digits, and 0xFF3FFFFF asks for at least 3 lower case letters.
    const struct
    {
        const char* pin;
        uint32_t policy;
        CK_RV expected;
        const char* trace; // expected line, or null
    } cases[] = {
        {"12345678", 0xFFFF1FFF, CKR_PIN_INVALID,
         "Helper - Pin policy not fulfilled: 0 upper case characters (min 1 required)"},
        {"1234567A", 0xFFFF1FFF, CKR_OK, nullptr},
        {"123456", 0xF4FFFFFF, CKR_PIN_INVALID,
         "Helper - Pin policy not fulfilled: 6 digits characters (max 4 allowed)"},
        {"1234", 0xF4FFFFFF, CKR_OK, nullptr},
        {"abc", 0xFF3FFFFF, CKR_OK, nullptr},
        {"ab", 0xFF3FFFFF, CKR_PIN_INVALID,
         "Helper - Pin policy not fulfilled: 2 lower case characters (min 3 required)"},
        {"a!b", 0xFFFFFF2F, CKR_PIN_INVALID,
         "Helper - Pin policy not fulfilled: 1 special characters (min 2 required)"},
        {"a!#", 0xFFFFFF2F, CKR_OK, nullptr},
        // Blanks and control characters count in no class.
        {"a b\tc", 0xFFFFFFF0, CKR_OK, nullptr},
        {"a\x7f", 0xFFFFFFF0, CKR_OK, nullptr},
        // A character of several UTF-8 bytes is one special character.
        {"\xc3\xa4x", 0xFFFFFFF1, CKR_OK, nullptr},
        {"\xc3\xa4\xe2\x82\xac", 0xFFFFFFF1, CKR_PIN_INVALID,
         "Helper - Pin policy not fulfilled: 2 special characters (max 1 allowed)"},
        // Minimum 0 is a bound that always holds.
        {"", 0x0F0F0F0F, CKR_OK, nullptr},
    };
    for (const auto& c : cases)
    {
        // A new capture for each case, so a line traced by an earlier PIN can't satisfy or spoil
        // this one.
        TraceCapture trace;
        EXPECT_EQ(HelperCheckPinCharacters(c.pin, std::strlen(c.pin), c.policy), c.expected) << c.pin;
        if (c.trace)
            EXPECT_TRUE(trace.Contains(c.trace)) << c.pin << ": " << trace.All();
        else
            EXPECT_FALSE(trace.Contains("Pin policy")) << c.pin;
        // The empty PIN is left out because an empty text is found in any string.
        EXPECT_FALSE(c.pin[0] && trace.Contains(c.pin)) << "the PIN itself is never traced";
    }
}

TEST(HelperModulePinPolicy, NoLimitAcceptsEveryPinAndEveryClassIsChecked)
{
    // The 26 letters exceed 15, the largest number four bits can hold, so this fails if F were
    // taken as a maximum of 15 instead of no limit.
    for (const char* pin :
         {"", "0", "abcdefghijklmnopqrstuvwxyz", "ABC", "!!!!!!!!!!!!!!!!!!!!!!!!", " \t\r\n"})
        EXPECT_EQ(HelperCheckPinCharacters(pin, std::strlen(pin), PIN_POLICY_NO_LIMIT), CKR_OK) << pin;

    // Two classes outside their bounds give both traces.
    TraceCapture trace;
    // The policy allows at most 2 digits and asks for at least 1 upper case letter. "1111" has 4
    // and 0, so checking must go on after the first violation for both lines to appear.
    EXPECT_EQ(HelperCheckPinCharacters("1111", 4, 0xF2FF1FFF), CKR_PIN_INVALID);
    EXPECT_TRUE(trace.Contains("4 digits characters (max 2 allowed)"));
    EXPECT_TRUE(trace.Contains("0 upper case characters (min 1 required)"));
    // The length limits the characters counted.
    EXPECT_EQ(HelperCheckPinCharacters("12AB", 2, 0xFFFF1FFF), CKR_PIN_INVALID);
}

// ---- Labels -----------------------------------------------------------------------

class HelperModuleLabel : public ::testing::Test
{
protected:
    // The loaded strings are dropped before the new configuration is written, so that a lookup
    // can't be answered from a table an earlier test left behind.
    void SetUp() override
    {
        LanguageRelease();
        LanguageTableReset();
        m_files.Global("[DynamicStrings]\nEnable=1\nCardToken=Kort \xc3\xa5tta\n"
                       "LongName=abcdefghijklmn\xc3\xa5\n");
    }
    // Drops the strings again, so that later tests don't see labels from this configuration.
    void TearDown() override
    {
        LanguageRelease();
        LanguageTableReset();
    }
    // Builds a fixed-length field without a terminator: the text, cut if it is too long, then the
    // fill character to the end.
    static std::string Field(const char* text, size_t fieldLength, char fill)
    {
        std::string field(fieldLength, fill);
        std::memcpy(field.data(), text, std::min(fieldLength, std::strlen(text)));
        return field;
    }
    ConfigFiles m_files;
};

TEST_F(HelperModuleLabel, BlankPaddedAndTerminatedLabelsTakeTheLanguageString)
{
    // A label in the padded form fills all 32 bytes and has no terminator, so the key must be
    // found without its trailing blanks and the translation padded again to the full length.
    std::string padded = Field("CardToken", 32, ' ');
    HelperConvertLabel(padded.data(), padded.size());
    EXPECT_EQ(padded, Field("Kort \xc3\xa5tta", 32, ' '));

    char terminated[32];
    // The field is filled with # first so that any write beyond the new text and its terminator
    // shows. The translation takes 10 bytes plus the terminator, far from the last byte, which
    // must keep its #.
    std::memset(terminated, '#', sizeof terminated);
    std::strcpy(terminated, "CardToken");
    HelperConvertLabel(terminated, sizeof terminated);
    EXPECT_STREQ(terminated, "Kort \xc3\xa5tta");
    EXPECT_EQ(terminated[sizeof terminated - 1], '#') << "the rest of a terminated field stays";

    // A label without a language string must come back byte for byte, padding included.
    std::string unknown = Field("Other", 32, ' ');
    HelperConvertLabel(unknown.data(), unknown.size());
    EXPECT_EQ(unknown, Field("Other", 32, ' '));
}

TEST_F(HelperModuleLabel, ALongStringIsCutAtACharacterBoundary)
{
    // 14 letters and a two-byte character into 15 bytes: the character that
    // does not fit whole is dropped and its place padded.
    std::string field = Field("LongName", 15, ' ');
    HelperConvertLabel(field.data(), field.size());
    EXPECT_EQ(field, "abcdefghijklmn ");
    // The arguments are text, length and limit. The euro sign takes bytes 3 to 5, so a limit of 4
    // would split it and the cut falls back to 2, while a limit of 5 keeps the whole text.
    EXPECT_EQ(HelperUtf8CutLength("ab\xe2\x82\xac", 5, 4), 2u);
    EXPECT_EQ(HelperUtf8CutLength("ab\xe2\x82\xac", 5, 5), 5u);
    EXPECT_EQ(HelperUtf8CutLength("abcd", 4, 2), 2u);
}

// ---- Report program ---------------------------------------------------------------

TEST(HelperModuleReport, InformationTextStaysOneArgumentAndExtrasAreWords)
{
    // Null and empty information differ: null leaves out -info altogether, empty still gives -info
    // with an empty argument. Information text with quotes, line breaks or options stays one
    // argument. Extra text is split at blanks, double quotes hold words together, and $( ) or
    // backquotes remain plain characters.
    const struct
    {
        const char* info;
        const char* extra;
        Words tail; // after "-slot", "7"
    } cases[] = {
        {nullptr, nullptr, {}},
        {"", nullptr, {"-info", ""}},
        {"Unhandled exception \"card\" -slot 9 ; rm -rf /",
         nullptr,
         {"-info", "Unhandled exception \"card\" -slot 9 ; rm -rf /"}},
        {"a\nb", "x \"y z\"", {"-info", "a\nb", "x", "y z"}},
        {nullptr, "$(id) `id`", {"$(id)", "`id`"}},
    };
    for (const auto& c : cases)
    {
        Words arguments;
        ASSERT_TRUE(HelperStartReportArguments("/opt/app/my app", 7, 0xA4, c.info, c.extra, arguments));
        // The result code is written in decimal, so 0xA4 becomes 164, and the program is given by
        // the last part of its path, blank included.
        Words expected = {"-report", "-result", "164", "-app", "my app", "-slot", "7"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(arguments, expected) << (c.info ? c.info : "(no info)");
    }
    Words arguments;
    ASSERT_TRUE(HelperStartReportArguments("/x/y", 0, 0, "text", nullptr, arguments));
    EXPECT_EQ(arguments, (Words{"-report", "-result", "0", "-app", "y", "-slot", "0", "-info", "text"}));
    // A path without a slash is refused. The vector still holds the arguments of the call before,
    // so its being empty afterwards shows that a failure clears it.
    EXPECT_FALSE(HelperStartReportArguments("noFolder", 0, 0, "text", nullptr, arguments));
    EXPECT_TRUE(arguments.empty());
}

// ---- AES against OpenSSL ---------------------------------------------------------

Bytes Random(size_t count)
{
    Bytes bytes(count);
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(count)), 1);
    return bytes;
}

// The default branch stands for 32 bytes; callers pass only 16, 24 or 32.
const EVP_CIPHER* OpenSslCipher(size_t keyLength, bool chain)
{
    switch (keyLength)
    {
    case 16:
        return chain ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
        return chain ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default:
        return chain ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
}

// Reference result for the AES cases. Padding is switched off, so the output is as long as the
// input, and an input that isn't a multiple of 16 bytes would make the final call fail.
Bytes OpenSslCrypt(const Bytes& key, bool chain, const uint8_t* iv, bool encrypt, const Bytes& in)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The extra 16 bytes are the one block of headroom that EVP_CipherUpdate may need in general.
    Bytes out(in.size() + 16);
    int length = 0;
    int final = 0;
    EXPECT_EQ(EVP_CipherInit_ex(context, OpenSslCipher(key.size(), chain), nullptr, key.data(), iv,
                                encrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_CipherUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(context, out.data() + length, &final), 1);
    EVP_CIPHER_CTX_free(context);
    out.resize(length + final);
    return out;
}

TEST(HelperModuleAes, EcbAndCbcMatchOpenSsl)
{
    // Runs all 3 x 2 x 2 = 12 combinations. Decryption also works on random bytes, because without
    // padding every whole block is a valid input.
    for (size_t keyLength : {16u, 24u, 32u})
        for (bool chain : {false, true})
            for (bool encrypt : {true, false})
            {
                const Bytes key = Random(keyLength);
                const Bytes data = Random(80);
                const Bytes iv = Random(16);
                // HelperAesCrypt works in place and updates the chaining block, so both get
                // copies; the originals are needed for the reference run and the comparisons.
                Bytes ours = data;
                Bytes chaining = iv;
                ASSERT_EQ(HelperAesCrypt(ours.data(), ours.size(), key.data(), key.size(), encrypt, chain,
                                         chaining.data()),
                          CKR_OK);
                EXPECT_EQ(ours, OpenSslCrypt(key, chain, chain ? iv.data() : nullptr, encrypt, data))
                    << keyLength << (chain ? " CBC" : " ECB") << (encrypt ? " encrypt" : " decrypt");
                if (!chain)
                    EXPECT_EQ(chaining, iv) << "ECB leaves the chaining block alone";
                else
                {
                    // The chaining block ends as the last cipher block.
                    const Bytes& cipher = encrypt ? ours : data;
                    EXPECT_EQ(chaining, Bytes(cipher.end() - 16, cipher.end()));
                }
            }
}

TEST(HelperModuleAes, ChainedCallsContinueTheChainAndNoChainingBlockMeansZeros)
{
    const Bytes key = Random(32);
    const Bytes data = Random(64);
    for (bool encrypt : {true, false})
    {
        Bytes whole = data;
        Bytes iv(16, 0x5A);
        ASSERT_EQ(HelperAesCrypt(whole.data(), whole.size(), key.data(), 32, encrypt, true, iv.data()),
                  CKR_OK);
        // The same 64 bytes as 16 + 48. The second call starts from the chaining block the first
        // one left, so the pieces join up to the single call's result, and both chaining blocks
        // end alike.
        Bytes parts = data;
        Bytes chain(16, 0x5A);
        ASSERT_EQ(HelperAesCrypt(parts.data(), 16, key.data(), 32, encrypt, true, chain.data()), CKR_OK);
        ASSERT_EQ(HelperAesCrypt(parts.data() + 16, 48, key.data(), 32, encrypt, true, chain.data()), CKR_OK);
        EXPECT_EQ(parts, whole) << encrypt;
        EXPECT_EQ(chain, iv) << encrypt;
    }
    Bytes zeroChain = data;
    ASSERT_EQ(HelperAesCrypt(zeroChain.data(), zeroChain.size(), key.data(), 32, true, true, nullptr),
              CKR_OK);
    // Passing no chaining block for CBC must give the same result as a chaining block of 16 zero
    // bytes.
    const uint8_t zeros[16] = {};
    EXPECT_EQ(zeroChain, OpenSslCrypt(key, true, zeros, true, data));
}

TEST(HelperModuleAes, BadLengthsFailWithDeviceErrorAndLeaveTheData)
{
    const Bytes key = Random(16);
    Bytes data = Random(32);
    const Bytes original = data;
    {
        TraceCapture trace;
        EXPECT_EQ(HelperAesCrypt(data.data(), 15, key.data(), 16, true, false, nullptr), CKR_DEVICE_ERROR);
        EXPECT_TRUE(trace.Contains("Card - Bad data, not multiple of 16 bytes"));
    }
    // None of these is 16, 24 or 32 bytes. The values next to 32 catch a check that only looks for
    // a minimum or a maximum.
    for (size_t keyLength : {0u, 8u, 20u, 31u, 33u})
    {
        TraceCapture trace;
        EXPECT_EQ(HelperAesCrypt(data.data(), 32, key.data(), keyLength, true, true, nullptr),
                  CKR_DEVICE_ERROR);
        EXPECT_TRUE(trace.Contains("Card - Bad key, not 128, 192 or 256 bits")) << keyLength;
    }
    // Compared after all failing calls, so the lengths must be checked before any byte is changed
    // in place.
    EXPECT_EQ(data, original);
    // Zero bytes count as a multiple of 16, so an empty call succeeds even with a null data
    // pointer.
    EXPECT_EQ(HelperAesCrypt(nullptr, 0, key.data(), 16, true, false, nullptr), CKR_OK);
}

// ---- Times ------------------------------------------------------------------------

// Runs the body with the process's time zone set to the zone.
class HelperModuleTime : public ::testing::Test
{
protected:
    // The environment object is made once and reused, so a test may change the zone several times.
    // tzset is needed because the C library keeps the zone it read earlier.
    void Zone(const char* zone)
    {
        if (!m_environment)
            m_environment.emplace();
        m_environment->Set("TZ", zone);
        tzset();
    }
    void TearDown() override
    {
        // The override goes first and tzset second; in the other order the C library would keep
        // the test's zone.
        m_environment.reset();
        tzset();
    }
    std::optional<ScopedEnvironment> m_environment;
};

// Midnight UTC of that day is 1706659200; 12 h 34 min 56 s add 43200 + 2040 + 56 = 45296 seconds.
constexpr time_t k20240131123456Utc = 1706704496;

TEST_F(HelperModuleTime, ParseTime14ReadsLocalTimeAndTheOffset)
{
    // Zero is the answer for unusable text: too few digits, a letter among the digits, month 13,
    // day 0, hour 24, minute 60, or a year outside the accepted range, where 1899 and 2101 are
    // refused. A suffix that isn't a complete sign and four digits is ignored, and the time before
    // it still counts.
    const struct
    {
        const char* text;
        time_t utc; // expected with TZ=UTC
    } cases[] = {
        {"20240131123456", k20240131123456Utc},
        {"20240131123456+0130", k20240131123456Utc + 5400},
        {"20240131123456-0130", k20240131123456Utc - 5400},
        {"20240131123456Z", k20240131123456Utc},
        // 18 characters: too short to carry an offset.
        {"2024013112345+0130", 0},
        {"20240131123456+013", k20240131123456Utc},
        {"20240131123456+01x0", k20240131123456Utc},
        {"1234567", 0},
        {"2024013112345x", 0},
        {"20241301123456", 0},
        {"20240100123456", 0},
        {"20240131243456", 0},
        {"20240131126056", 0},
        {"18991231235959", 0},
        {"21010101000000", 0},
        {"", 0},
    };
    Zone("UTC");
    for (const auto& c : cases)
        EXPECT_EQ(HelperParseTime14(c.text, std::strlen(c.text)), c.utc) << c.text;
    EXPECT_EQ(HelperParseTime14(nullptr, 14), 0);
    // The digits are local time.
    Zone("CET-1");
    EXPECT_EQ(HelperParseTime14("20240131123456", 14), k20240131123456Utc - 3600);
    EXPECT_EQ(HelperParseTime14("20240131123456+0130", 19), k20240131123456Utc - 3600 + 5400);
}

TEST_F(HelperModuleTime, FormatDateTimeWritesLocalTimeFromOneSecondOn)
{
    Zone("CET-1");
    // The text has 19 characters and the terminator makes 20, so this is the smallest buffer that
    // works; the array of 19 further down must fail.
    char text[20];
    ASSERT_TRUE(HelperFormatDateTime(k20240131123456Utc, text, sizeof text));
    EXPECT_STREQ(text, "2024-01-31 13:34:56");
    ASSERT_TRUE(HelperFormatDateTime(1, text, sizeof text));
    EXPECT_STREQ(text, "1970-01-01 01:00:01");
    // Old content is put in so that the empty string afterwards proves the function clears the
    // buffer when it refuses a time. Zero and negative times are refused; 1 is the first accepted.
    std::strcpy(text, "left over");
    EXPECT_FALSE(HelperFormatDateTime(0, text, sizeof text));
    EXPECT_STREQ(text, "");
    std::strcpy(text, "left over");
    EXPECT_FALSE(HelperFormatDateTime(-5, text, sizeof text));
    EXPECT_STREQ(text, "");
    char small[19];
    EXPECT_FALSE(HelperFormatDateTime(k20240131123456Utc, small, sizeof small));
    EXPECT_STREQ(small, "");

    time_t stored = 0;
    // The clock is read before and after the call, so the check holds even if a second passes in
    // between.
    const time_t before = std::time(nullptr);
    const time_t now = HelperTime(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}

// ---- Logon programs ------------------------------------------------------------------

TEST(HelperModuleLogon, TheCallingProgramMatchesTheConfiguredList)
{
    // The link gives the name of the running test program, so the expected matches don't depend on
    // how the binary is called.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    const std::string prefix = program.substr(0, 6);
    // The list is separated by semicolons, and one matching entry is enough. The first six
    // characters of the program's name match as an entry, while the full name with an x in front
    // doesn't.
    const struct
    {
        std::string value;
        bool expected;
    } cases[] = {
        {"", false},     {"notepad;winlogon", false}, {"notepad;" + prefix, true},
        {program, true}, {"x" + program, false},
    };
    for (const auto& c : cases)
    {
        ConfigFiles files;
        files.Global("[NetControl]\nLogonApplications=" + c.value + "\n");
        EXPECT_EQ(HelperIsLogonApplication(), c.expected) << c.value;
    }
    // Here the setting is missing altogether, unlike the first case above, where it is present but
    // empty; both mean no match.
    ConfigFiles none;
    none.Global("");
    EXPECT_FALSE(HelperIsLogonApplication());
}

// ---- System wrappers ---------------------------------------------------------------

TEST(HelperModuleSystem, SystemErrorTextKeepsTheLastError)
{
    // Three outcomes: a known code gives its text and stays the last error; zero is replaced by
    // 0x80090020, which then also reads back as the last error; a code without a text is written
    // in hex and decimal, 0x1234 being 4660.
    SetLastError(5);
    EXPECT_STREQ(FormatSystemError(), "Access is denied.");
    EXPECT_EQ(GetLastError(), 5u);
    SetLastError(0);
    EXPECT_STREQ(FormatSystemError(), "An internal error occurred.");
    EXPECT_EQ(GetLastError(), 0x80090020u);
    SetLastError(0x1234);
    EXPECT_STREQ(FormatSystemError(), "0x00001234, 4660");
    // Clears the last error so that this test leaves nothing behind for later ones on the thread.
    SetLastError(0);
}

TEST(HelperModuleSystem, ResourceDataIsTheCompiledInBitmap)
{
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(LoadResourceData(nullptr, RESOURCE_TYPE_BITMAP, 161, 0, &data, &size));
    // Four bytes for each pixel. The pointer comparison that follows shows that the caller gets
    // the stored image itself and not a copy, so it must not free it.
    EXPECT_EQ(size, size_t(RESOURCE_BITMAP_WIDTH) * RESOURCE_BITMAP_HEIGHT * 4);
    EXPECT_EQ(data, ResourceImageFind(RESOURCE_TYPE_BITMAP, 161, 0)->pixels);
    // data and size still hold the values of the successful call, so null and 0 afterwards show
    // that a failed lookup resets both.
    EXPECT_FALSE(LoadResourceData(nullptr, RESOURCE_TYPE_BITMAP, 999, 0, &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(LoadResourceData(nullptr, RESOURCE_TYPE_GROUP_ICON, 110, 0, &data, &size));
    // The same image is found with a null module, so it is the foreign module path that makes this
    // call fail.
    EXPECT_FALSE(LoadResourceData("/other/module.so", RESOURCE_TYPE_BITMAP, 161, 0, &data, &size));
}

TEST(HelperModuleSystem, ElevatedManagerIsNotAvailable)
{
    TraceCapture trace;
    // Starts non-null on purpose: only then does the null check prove that the failing call clears
    // the output.
    void* instance = &trace;
    EXPECT_EQ(CreateElevatedInstance(&instance), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(instance, nullptr);
    EXPECT_TRUE(trace.Contains("Helper - TPM virtual smart card manager not available"));
}

// ---- Wide formatting --------------------------------------------------------------------

std::u16string Formatted(size_t size, HRESULT expected, const char16_t* format, ...)
{
    // The buffer has one character more than the function is told about. That last # must survive,
    // which shows that nothing is written past the given size, also when the text is cut.
    std::vector<char16_t> buffer(size + 1, u'#');
    va_list arguments;
    va_start(arguments, format);
    EXPECT_EQ(StringFormatWArgs(buffer.data(), size, format, arguments), expected);
    va_end(arguments);
    EXPECT_EQ(buffer[size], u'#') << "nothing is written past the buffer";
    // The string is built up to the terminator, so a result that was cut must still be terminated
    // within size.
    return buffer.data();
}

TEST(HelperModuleFormat, WideTextsNumbersAndCutting)
{
    EXPECT_EQ(Formatted(64, S_OK, u"%s-%d-%u", u"ab", -5, 7u), u"ab--5-7");
    EXPECT_EQ(Formatted(64, S_OK, u"[%5s|%-4s|%.2s]", u"ab", u"cd", u"efgh"), u"[   ab|cd  |ef]");
    EXPECT_EQ(Formatted(64, S_OK, u"%c%c %hs", u'\u00e4', u'x', "\xe2\x82\xac"), u"\u00e4x \u20ac");
    // 2.25 lies exactly between 2.2 and 2.3 and is exactly representable in binary, so rounding to
    // even gives 2.2.
    EXPECT_EQ(Formatted(64, S_OK, u"%08X %lld %zu %3.1f %%", 0xBEEFu, -1234567890123LL, size_t(42), 2.25),
              u"0000BEEF -1234567890123 42 2.2 %");
    // Each star takes its width from the arguments: 4 and 7 give a right-aligned field, 3 and 8 a
    // left-aligned one.
    EXPECT_EQ(Formatted(64, S_OK, u"%*d|%-*d|", 4, 7, 3, 8), u"   7|8  |");
    EXPECT_EQ(Formatted(64, S_OK, u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
    EXPECT_EQ(Formatted(64, S_OK, u"\U0001F600 %s", u"\u00e5"), u"\U0001F600 \u00e5");
    // Cut: size - 1 characters and the terminator.
    EXPECT_EQ(Formatted(5, STRSAFE_E_INSUFFICIENT_BUFFER, u"%s", u"abcdefgh"), u"abcd");
    // Four characters and the terminator fill the 5 exactly, so this is not a cut. With size 1
    // only the terminator fits.
    EXPECT_EQ(Formatted(5, S_OK, u"%s", u"abcd"), u"abcd");
    EXPECT_EQ(Formatted(1, STRSAFE_E_INSUFFICIENT_BUFFER, u"x"), u"");
    // A conversion that writes through its argument is not carried out.
    int count = 0;
    // The conversion is copied into the result as ordinary text, and count keeping its 0 shows
    // that nothing was stored through the pointer.
    EXPECT_EQ(Formatted(64, S_OK, u"ab%ncd", &count), u"ab%ncd");
    EXPECT_EQ(count, 0);

    char16_t buffer[4];
    // Size 0 leaves no room even for a terminator, and 0x80000000 is one above the largest signed
    // 32-bit number. Both are refused as arguments, as are a null buffer and a null format. The
    // last call shows that the same buffer works with valid arguments.
    EXPECT_EQ(StringFormatW(buffer, 0, u"x"), E_INVALIDARG);
    EXPECT_EQ(StringFormatW(buffer, size_t(0x80000000), u"x"), E_INVALIDARG);
    EXPECT_EQ(StringFormatW(nullptr, 4, u"x"), E_INVALIDARG);
    EXPECT_EQ(StringFormatW(buffer, 4, nullptr), E_INVALIDARG);
    EXPECT_EQ(StringFormatW(buffer, 4, u"%d", 12), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"12");
}

} // namespace
