// The language functions that read the configuration: dynamic strings, the
// allowed list, the missing-string report, the current language of the
// binding, the time locale and the export files.
#include "LanguageTestSupport.h"

#include "foundation/config/CConfigLang.h"
#include "foundation/helper/ProductIdentity.h"

#include <clocale>
#include <filesystem>
#include <unistd.h>

using namespace languagetest;

namespace
{

// A key with a language prefix beats the plain key: Swedish takes SE_1000, while German has no
// such key and takes 1000. The prefix matches the language's code "se" whatever its case.
TEST_F(LanguageTest, DynamicStringsOverrideTextsPerLanguage)
{
    files.Global("[DynamicStrings]\nEnable=1\n1000=First\\nSecond\nSE_1000=Svensk titel\n"
                 "Greeting=Καλημέρα 😀\nEscapes=a\\\\b\\tc\\qd\\r\n");
    EXPECT_EQ(IdW(1000), u"First\nSecond");
    EXPECT_TRUE(Traced("Language - Dynamic strings active"));
    ASSERT_TRUE(SetLanguageW(u"Deutsch"));
    EXPECT_EQ(IdW(1000), u"First\nSecond");
    ASSERT_TRUE(SetLanguageW(u"Svenska"));
    EXPECT_EQ(IdW(1000), u"Svensk titel");
    EXPECT_EQ(IdA(1000), "Svensk titel");
    EXPECT_EQ(IdW(1005), u"Error") << "ids without an override keep their text";

    char16_t wide[64];
    EXPECT_EQ(std::u16string(GetStringByNameW(u"Greeting", wide, 64)), u"Καλημέρα 😀");
    // In UTF-8 the greeting takes 8 * 2 + 1 + 4 = 21 bytes. With size 10 the result is empty, not
    // cut at a character as a lookup by id would be.
    char ansi[64];
    EXPECT_STREQ(GetStringByNameA("Greeting", ansi, sizeof ansi), "Καλημέρα 😀");
    // The file holds a\\b\tc\qd\r with its backslashes spelled out. The known escapes are undone,
    // and the unknown \q keeps its backslash.
    EXPECT_EQ(std::u16string(GetStringByNameW(u"Escapes", wide, 64)), u"a\\b\tc\\qd\r");
    EXPECT_EQ(std::u16string(GetStringByNameW(u"Missing", wide, 64)), u"");
    // A converted text that does not fit gives an empty buffer.
    EXPECT_STREQ(GetStringByNameA("Greeting", ansi, 10), "");
    // A null name still returns the caller's buffer, holding an empty text.
    EXPECT_EQ(GetStringByNameW(nullptr, wide, 64), wide);
    EXPECT_EQ(wide[0], 0);
}

TEST_F(LanguageTest, DynamicStringsStayOffUnlessEnabled)
{
    files.Global("[DynamicStrings]\nEnable=0\n1000=Override\nName=x\n");
    EXPECT_EQ(IdW(1000), u"About");
    char16_t wide[16];
    EXPECT_EQ(std::u16string(GetStringByNameW(u"Name", wide, 16)), u"");
    EXPECT_TRUE(Traced("Language - Dynamic strings disabled"));
}

TEST_F(LanguageTest, AllowedListHidesAndRenamesLanguages)
{
    // Entries are separated by ';', and a name after ':' replaces the one shown. The result keeps
    // the order of the table, not of the list, so English comes first. An entry has to match a
    // whole name apart from case: "svenska" does not let "Svenska (TOLBRA)" in.
    files.Global("[Language]\nAllowed=svenska:Swedish;English\n");
    std::vector<std::u16string> names;
    size_t index = 0;
    char16_t name[64];
    while (EnumLanguageW(name, 64, &index) && names.size() < 20)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"English", u"Swedish"}));
    EXPECT_TRUE(SetLanguageW(u"swedish"));
    EXPECT_EQ(GetLanguageID(), LANGUAGE_SWEDISH);
    EXPECT_FALSE(SetLanguageW(u"Svenska")) << "the row now carries its display name";
}

TEST_F(LanguageTest, MissingStringReportNamesTheLanguagesThatLackAText)
{
    files.Global("[Language]\nCheck=1\n");
    ASSERT_TRUE(SetLanguageW(u"Türkçe"));
    // All the languages but English, in table order, since these texts exist in English alone.
    const std::string all = "Dansk, Deutsch, Suomi, Suomen, Français, Norsk, Polski, Português, Svenska, "
                            "Svenska (TOLBRA), Türkçe";
    EXPECT_TRUE(Traced("Language - Missing 1005 \"Error\" - " + all));
    EXPECT_TRUE(
        Traced("Language - Missing 1504 \"Downloading %%s: %%d%%%% (%%d of %%d downloaded)\" - " + all));
    EXPECT_TRUE(
        Traced("Language - Missing 2309 \"This dialog box gives you more information about the requested "
               "token.\\nPress OK to exit.\" - " +
               all));
    for (const std::string& line : Lines())
    {
        // The blank after the number keeps a longer id that starts with the same digits from
        // matching.
        EXPECT_EQ(line.find("Missing 1540 "), std::string::npos) << "every language has 1540";
        EXPECT_EQ(line.find("Missing 1017 "), std::string::npos) << "no language has 1017";
    }
    // The report restores the language and the English fallback.
    EXPECT_EQ(GetLanguageID(), 1055);
    // Turkish lacks 1005, so getting "Error" shows that the fallback works again after the report.
    EXPECT_EQ(IdW(1005), u"Error");
}

TEST_F(LanguageTest, BindingAppliesTheConfiguredLanguage)
{
    files.Global("[Language]\nCurrent=Deutsch\n");
    // The local file wins over the global one, which would have given German.
    files.Local("[Language]\nCurrent=svenska\n");
    char text[LANGUAGE_TITLE_SIZE];
    // No LanguageInit comes before this: the first request for a text applies the configured
    // language by itself.
    ASSERT_TRUE(LanguageGetString(1540, text, sizeof text));
    EXPECT_STREQ(text, "Språk");
    EXPECT_EQ(GetLanguageID(), LANGUAGE_SWEDISH);
    char name[64];
    ASSERT_TRUE(LanguageGetName(name, sizeof name));
    EXPECT_STREQ(name, "Svenska");
    EXPECT_FALSE(LanguageGetName(name, 7)) << "a name longer than the buffer is not copied";

    // The language-aware configuration view reads the code of string 2.
    char code[16];
    ASSERT_TRUE(ConfigGetLanguageCode(code, sizeof code));
    EXPECT_STREQ(code, "se");
    CConfigLang view;
    EXPECT_STREQ(view.GetPrefix(), "se");

    // "auto" takes the user's locale.
    LanguageRelease();
    files.Local("[Language]\nCurrent=AUTO\n");
    // The encoding is dropped and '_' becomes '-', so fr_FR.UTF-8 is looked up as fr-FR.
    files.Environment().Set("LC_ALL", "fr_FR.UTF-8");
    ASSERT_TRUE(LanguageInit(nullptr, nullptr));
    EXPECT_TRUE(Traced("Language - Auto language updated 'fr-FR'"));
    EXPECT_EQ(GetLanguageID(), 1036);
    ASSERT_TRUE(LanguageGetName(name, sizeof name));
    EXPECT_STREQ(name, "Français");

    // A given configuration is read instead of the files.
    LanguageRelease();
    // The files still ask for the user's locale, which is French, so English can come from this
    // configuration alone.
    CConfig config;
    const char text2[] = "[Language]\nCurrent=en-GB\n";
    // The size leaves out the terminator of the literal.
    ASSERT_EQ(config.OpenMemory(text2, sizeof text2 - 1), CKR_OK);
    ASSERT_TRUE(LanguageInit(nullptr, &config));
    EXPECT_EQ(GetLanguageID(), LANGUAGE_ENGLISH);
}

TEST_F(LanguageTest, MessagesCarryTheirNumberAndTitlesTheProductName)
{
    // The number counts from the start of a range of ids: 2005 gives E5 and 2100 gives M0. An id
    // such as 1005 gets no suffix.
    char text[LANGUAGE_TITLE_SIZE];
    EXPECT_TRUE(LanguageGetString(2005, text, sizeof text));
    EXPECT_STREQ(text, "Smart card not present. (E5)");
    // "Smart card not present." is 23 characters: the suffix needs 23 + 6 < size.
    EXPECT_TRUE(LanguageGetString(2005, text, 30));
    EXPECT_STREQ(text, "Smart card not present. (E5)");
    // With size 30 the rule holds, as 29 < 30. With 29 it fails, and the text then comes whole but
    // without its number.
    EXPECT_TRUE(LanguageGetString(2005, text, 29));
    EXPECT_STREQ(text, "Smart card not present.");
    EXPECT_TRUE(LanguageGetString(2100, text, sizeof text));
    EXPECT_STREQ(text, "Signature is valid. (M0)");
    EXPECT_TRUE(LanguageGetString(1005, text, sizeof text));
    EXPECT_STREQ(text, "Error");
    EXPECT_FALSE(LanguageGetString(2016, text, sizeof text)) << "no text, no suffix";
    EXPECT_STREQ(text, "");

    // LanguageGetTitle takes no size, hence the buffer of LANGUAGE_TITLE_SIZE. An id without a
    // text gives false and an empty title, not the product name alone.
    ASSERT_TRUE(LanguageGetTitle(1000, text));
    EXPECT_EQ(std::string(text), std::string("About - ") + ProductIdentityAgentName());
    EXPECT_FALSE(LanguageGetTitle(1017, text));
    EXPECT_STREQ(text, "");
}

// The time locale belongs to the whole process, so it goes back to "C" here; otherwise a later
// test would start with the locale this one chose.
class TimeLocaleTest : public LanguageTest
{
protected:
    void TearDown() override
    {
        std::setlocale(LC_TIME, "C");
        LanguageTest::TearDown();
    }
};

TEST_F(TimeLocaleTest, TheFirstAcceptedLocaleOfTheListIsUsedAndCached)
{
    // The names are tried from left to right: xx_NOWHERE is refused, C.UTF-8 is accepted, and the
    // last one is not needed.
    files.Global("[Language]\nLocale-en_US=xx_NOWHERE;C.UTF-8;C\nLocale-sv_SE=yy_NONE\n");
    EXPECT_FALSE(LanguageApplyTimeLocale()) << "no language chosen yet";
    ASSERT_TRUE(LanguageSet("English"));
    // Starting from "C" makes sure that the locale read back below was set by the apply call.
    std::setlocale(LC_TIME, "C");
    EXPECT_TRUE(LanguageApplyTimeLocale());
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C.UTF-8");
    EXPECT_TRUE(Traced("Language - Updated locale 'C.UTF-8' for 'en_US'"));
    EXPECT_STREQ(LanguageGetBinding()->timeLocale, "C.UTF-8");

    // Cached: the configuration is not read again.
    files.Global("");
    // The list is gone from the file and the locale is reset, so just the cached name can bring
    // C.UTF-8 back.
    std::setlocale(LC_TIME, "C");
    EXPECT_TRUE(LanguageApplyTimeLocale());
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C.UTF-8");

    // A language change forgets the cached locale.
    files.Global("[Language]\nLocale-sv_SE=yy_NONE\n");
    ASSERT_TRUE(LanguageSet("Svenska"));
    EXPECT_FALSE(LanguageApplyTimeLocale());
    EXPECT_TRUE(Traced("Language - Locale for 'sv_SE' not found"));
    // The failure is remembered too, as "-", and the next call fails again.
    EXPECT_STREQ(LanguageGetBinding()->timeLocale, "-");
    EXPECT_FALSE(LanguageApplyTimeLocale());
}

TEST_F(LanguageTest, ExportFilesHoldEveryLanguagesTexts)
{
    const std::string folder = files / "out";
    std::filesystem::create_directory(folder);
    LanguageWriteStrings(folder.c_str());

    const std::string english = ReadText(folder + "/strings_English.txt");
    // Searching backwards from position 0 can match at the start alone, so this tests how the file
    // begins.
    EXPECT_EQ(english.rfind("[Dynamic Strings]\r\nen_1000=About\r\n", 0), 0u);
    EXPECT_NE(english.find("\r\nen_2005=Smart card not present. (E5)\r\n"), std::string::npos);
    EXPECT_NE(english.find("\r\nen_2309=This dialog box gives you more information about the requested "
                           "token.\\nPress OK to exit.\r\n"),
              std::string::npos);
    // Line ends inside a text are written as \r and \n, which keeps each text on one line.
    EXPECT_NE(english.find("\r\nen_1569=Label:\\r\\n\\r\\nSerial Number:"), std::string::npos);
    EXPECT_EQ(english.find("en_2999"), std::string::npos);
    const std::string swedish = ReadText(folder + "/strings_Svenska (TOLBRA).txt");
    // The variant has a file of its own, yet its keys carry the same prefix "se" as Swedish.
    EXPECT_NE(swedish.find("\r\nse_1540=Språk\r\n"), std::string::npos);
    EXPECT_NE(swedish.find("\r\nse_1005=Error\r\n"), std::string::npos) << "English stands in";
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().rfind("strings_", 0) == 0;
    // One file for each name in the enumeration.
    EXPECT_EQ(count, 12u);
    // Writing selects one language after another in table order, and Türkçe is the last row.
    EXPECT_EQ(GetLanguageID(), 1055) << "the last language written stays current";

    // The codes go to the current folder.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    LanguageWriteCodes();
    // The folder is restored before the checks, since a failed ASSERT leaves the test at once and
    // would keep the process in the temporary folder.
    std::filesystem::current_path(saved);
    const std::string codes = ReadText(folder + "/codes_Deutsch.txt");
    EXPECT_EQ(codes.rfind("Unexpected error in underlying security system. (E0)\r\n", 0), 0u);
    // An empty line parts the E codes from the M codes. It is found as two line ends, 4
    // characters, so the second block starts at split + 4.
    const size_t split = codes.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(codes.find("Signature is valid. (M0)\r\n"), split + 4);
    EXPECT_NE(codes.find("The settings"), std::string::npos);
    EXPECT_EQ(codes.find("The\nsettings"), std::string::npos) << "line feeds become blanks";
}

} // namespace
