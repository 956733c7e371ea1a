/*
 * Checks the language functions that need no configuration: listing, selecting, looking up texts
 * by id, and the string tables beneath them. The tests share one process-wide current language and
 * table module, which the fixture resets around each test, so within a test the order of the calls
 * matters. A selection decides what the later lookups return. Some tests read the built-in tables,
 * others install a small module of their own with short texts that reach the trimming and cutting
 * rules.
 */
#include "LanguageTestSupport.h"

#include <cstring>
#include <set>

using namespace languagetest;

namespace
{

// The languages of the table in their order, as UTF-8 and as UTF-16.
const std::vector<std::pair<std::string, std::u16string>> kNames = {
    {"Dansk", u"Dansk"},
    {"Deutsch", u"Deutsch"},
    {"English", u"English"},
    {"Suomi", u"Suomi"},
    {"Suomen", u"Suomen"},
    {"Français", u"Français"},
    {"Norsk", u"Norsk"},
    {"Polski", u"Polski"},
    {"Português", u"Português"},
    {"Svenska", u"Svenska"},
    {"Svenska (TOLBRA)", u"Svenska (TOLBRA)"},
    {"Türkçe", u"Türkçe"},
};

// The call advances index itself and returns false at the end of the list. The limit of 20 names
// stops the loop should the enumeration never end.
std::vector<std::u16string> EnumerateW()
{
    std::vector<std::u16string> names;
    size_t index = 0;
    char16_t name[64];
    while (EnumLanguageW(name, 64, &index) && names.size() < 20)
        names.push_back(name);
    return names;
}

TEST_F(LanguageTest, EnumerationListsEveryInstalledLanguageInBothForms)
{
    // This has to come before the first enumeration, which sets up the table and makes English
    // current as a side effect.
    EXPECT_EQ(GetLanguageID(), 0) << "no language before the table is set up";
    std::vector<std::u16string> wide = EnumerateW();
    EXPECT_EQ(GetLanguageID(), LANGUAGE_ENGLISH);

    std::vector<std::string> ansi;
    size_t index = 0;
    char name[64];
    while (EnumLanguageA(name, sizeof name, &index) && ansi.size() < 20)
        ansi.push_back(name);

    // The sizes are asserted first because the loop below indexes both lists by the positions of
    // kNames.
    ASSERT_EQ(wide.size(), kNames.size());
    ASSERT_EQ(ansi.size(), kNames.size());
    for (size_t i = 0; i < kNames.size(); ++i)
    {
        EXPECT_EQ(ansi[i], kNames[i].first);
        EXPECT_EQ(wide[i], kNames[i].second);
    }
    // The Blind row ends the enumeration, and the index stays past it.
    EXPECT_FALSE(EnumLanguageW(nullptr, 0, &index));

    // A name that does not fit the ANSI buffer leaves it empty; the
    // language still counts.  "Français" is 9 bytes in UTF-8.
    index = 5;
    // Row 5, counted from 0, is "Français": its 9 bytes and the terminator need 10. The '#' fill
    // proves that the call itself emptied the buffer.
    char small[9];
    std::memset(small, '#', sizeof small);
    EXPECT_TRUE(EnumLanguageA(small, sizeof small, &index));
    EXPECT_STREQ(small, "");
    EXPECT_EQ(index, 6u);
}

TEST_F(LanguageTest, SelectingByNameAndLocaleName)
{
    struct Case
    {
        const char16_t* text;
        bool selected;
        uint16_t id; // GetLanguageID afterwards
    };
    // The rows run in order and build on each other: a refused text leaves the language of the row
    // before, so "en" still reports 1031 from "Deutsch". Case is ignored for ASCII letters alone:
    // "türkçe" differs from "Türkçe" in its T and matches, "TÜRKÇE" also differs in Ü and Ç and
    // does not. "Blind" can be selected although the enumeration leaves it out.
    const Case cases[] = {
        {u"ENGLISH", true, 1033}, {u"Deutsch", true, 1031},
        {u"en", false, 1031},     {u"fr-CA", true, 1036},
        {u"sv-SE", true, 1053},   {u"en-US", true, 1033},
        {u"sv-FI", true, 1035},   {u"Svenska (TOLBRA)", true, 1053},
        {u"TÜRKÇE", false, 1053}, {u"türkçe", true, 1055},
        {u"xx-YY", false, 1055},  {u"pl_PL", false, 1055},
        {u"Suomen", true, 1035},  {u"Blind", true, 0xFFFF},
        {u"", false, 0xFFFF},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(WideToAnsiForTest(c.text)));
        EXPECT_EQ(SetLanguageW(c.text), c.selected);
        EXPECT_EQ(GetLanguageID(), c.id);
    }
    EXPECT_FALSE(SetLanguageW(nullptr));
    EXPECT_TRUE(SetLanguageA("Português"));
    EXPECT_EQ(GetLanguageID(), 2070);
    EXPECT_FALSE(SetLanguageA(nullptr));
}

// Both Swedish rows report the same id, so the id cannot tell which one is current; text 1 can.
TEST_F(LanguageTest, TheSwedishVariantReadsItsOwnTablesButReportsSwedish)
{
    ASSERT_TRUE(SetLanguageW(u"Svenska (TOLBRA)"));
    EXPECT_EQ(GetLanguageID(), LANGUAGE_SWEDISH);
    EXPECT_EQ(IdW(1), u"Svenska (TOLBRA)");
    EXPECT_EQ(IdW(2), u"se");
    ASSERT_TRUE(SetLanguageW(u"Svenska"));
    EXPECT_EQ(IdW(1), u"Svenska");
}

TEST_F(LanguageTest, LookupsFallBackToEnglishAndBlindIsEmpty)
{
    EXPECT_EQ(IdW(1005), u"Error");
    EXPECT_EQ(IdA(2005), "Smart card not present.");
    ASSERT_TRUE(SetLanguageW(u"Türkçe"));
    EXPECT_EQ(IdW(1540), u"Dil");
    EXPECT_EQ(IdW(1005), u"Error") << "the Turkish table lacks 1005";
    EXPECT_EQ(IdW(1017), u"") << "no language has 1017";
    EXPECT_EQ(IdW(70000), u"") << "ids are 16 bit";
    ASSERT_TRUE(SetLanguageW(u"Polski"));
    EXPECT_EQ(IdA(1540), "J\xc4\x99zyk");
    EXPECT_EQ(IdW(1540), u"Język");

    // Blind gets no English fallback: 1005 gave "Error" under Turkish and is empty here.
    ASSERT_TRUE(SetLanguageW(u"Blind"));
    for (uintptr_t id : {1u, 2u, 100u, 1005u, 1540u})
    {
        EXPECT_EQ(IdW(id), u"") << id;
        EXPECT_EQ(IdA(id), "") << id;
    }
    EXPECT_FALSE(LanguageHasStrings(LANGUAGE_BLIND));
}

// A module of our own texts, to reach the cases the product's tables do not
// hold.
const StringTableEntry kTestEnglish[] = {
    STRING_ENTRY(2, u"en"),     STRING_ENTRY(1000, u"abc   "),      STRING_ENTRY(1001, u"a "),
    STRING_ENTRY(1002, u"ab "), STRING_ENTRY(1003, u"中文 text 😀"), STRING_ENTRY(1540, u"Language"),
};
// Just the presence text 1540, so that other ids have to come from English. Ids stay in ascending
// order, as in the built-in tables.
const StringTableEntry kTestGerman[] = {
    STRING_ENTRY(1540, u"Sprache"),
};
const StringTableSet kTestSets[] = {
    {1033, kTestEnglish, sizeof kTestEnglish / sizeof kTestEnglish[0]},
    {1031, kTestGerman, 1},
};
// The 2 is the number of sets in kTestSets and must follow it when a set is added.
const StringTableModule kTestModule = {kTestSets, 2};

TEST_F(LanguageTest, TrailingBlanksGoWhileMoreThanTwoCharactersRemain)
{
    StringTableSetModule(&kTestModule);
    EXPECT_EQ(IdW(1000), u"abc");
    // "a " is already down to two characters and keeps its blank, while "ab " has three and loses
    // it.
    EXPECT_EQ(IdW(1001), u"a ");
    EXPECT_EQ(IdW(1002), u"ab");
    // Without a text for id 1 the table's native name stands in.
    EXPECT_EQ(IdW(1), u"English");
    ASSERT_TRUE(SetLanguageW(u"Deutsch"));
    EXPECT_EQ(IdW(1), u"Deutsch");
    EXPECT_EQ(IdW(2), u"en") << "English text of 2 before the table's code";
    // Only the languages with a presence text are listed.
    EXPECT_EQ(EnumerateW(), (std::vector<std::u16string>{u"Deutsch", u"English"}));
    EXPECT_FALSE(SetLanguageW(u"fr-FR")) << "French has no texts in this module";
}

TEST_F(LanguageTest, WideTextsRoundTripAndBuffersCutAtCharacterBoundaries)
{
    StringTableSetModule(&kTestModule);
    EXPECT_EQ(IdW(1003), u"中文 text 😀");
    EXPECT_EQ(IdA(1003), "中文 text 😀");

    // Wide: at most size - 1 units, never half a surrogate pair.
    EXPECT_EQ(IdW(1003, 3), u"中文");
    // The emoji's pair does not fit; the blank before it then trails and goes.
    EXPECT_EQ(IdW(1003, 10), u"中文 text");
    // The text is 8 units plus a surrogate pair, 10 in all, so the 11 units allowed here hold it
    // whole.
    EXPECT_EQ(IdW(1003, 12), u"中文 text 😀");
    // ANSI: at most size - 1 bytes, never part of a UTF-8 sequence.
    EXPECT_EQ(IdA(1003, 4), "中");
    // Five bytes hold the first character and two of the second's three, and those two are
    // dropped.
    EXPECT_EQ(IdA(1003, 6), "中");
    EXPECT_EQ(IdA(1003, 7), "中文");
    // Size 1 leaves room for the terminator alone.
    EXPECT_EQ(IdA(1003, 1), "");

    // A buffer of size 0 is not touched.
    char16_t wide[2] = {u'#', 0};
    // The buffer passed in is also the return value, even when nothing is written or it is null.
    EXPECT_EQ(GetStringByIdW(1003, wide, 0), wide);
    EXPECT_EQ(wide[0], u'#');
    char ansi[2] = {'#', 0};
    EXPECT_EQ(GetStringByIdA(1003, ansi, 0), ansi);
    EXPECT_EQ(ansi[0], '#');
    EXPECT_EQ(GetStringByIdW(1003, nullptr, 10), nullptr);
}

TEST_F(LanguageTest, BuiltInTablesAreSortedAndEveryLanguageHasItsNameAndPresenceText)
{
    const StringTableModule* module = StringTableBuiltIn();
    std::set<uint16_t> languages;
    for (size_t s = 0; s < module->count; ++s)
    {
        const StringTableSet& set = module->sets[s];
        EXPECT_TRUE(languages.insert(set.language).second) << set.language;
        // Strictly ascending ids also rule out a duplicate within a set.
        for (size_t i = 1; i < set.count; ++i)
            EXPECT_LT(set.entries[i - 1].id, set.entries[i].id) << set.language;
        for (uintptr_t id : {100u, 101u, 102u})
            EXPECT_NE(StringTableFind(set.language, id, nullptr), nullptr) << set.language << " " << id;
        // The set of language 0 must hold 100 to 102 like the others, but is exempt from the
        // presence text and the two-letter code.
        if (set.language == 0)
            continue;
        size_t length = 0;
        EXPECT_NE(StringTableFind(set.language, 1540, &length), nullptr) << set.language;
        EXPECT_GT(length, 0u);
        const char16_t* code = StringTableFind(set.language, 2, &length);
        ASSERT_NE(code, nullptr);
        ASSERT_EQ(length, 2u);
        EXPECT_TRUE(code[0] >= u'a' && code[0] <= u'z' && code[1] >= u'a' && code[1] <= u'z');
    }
    EXPECT_EQ(languages,
              (std::set<uint16_t>{0, 1030, 1031, 1033, 1035, 1036, 1045, 1050, 1053, 1055, 2068, 2070}));
}

} // namespace
