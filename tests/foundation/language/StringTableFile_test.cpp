// String-table files: the JSON and CSV forms carry every byte of keys and
// values (checked against python's json parser), the reader follows the
// file layout translators use, and the "-json strings ..." commands encode,
// merge, diff and re-encode files.
#include "foundation/helper/AdminDispatch.h"
#include "foundation/language/StringTableCommands.h"
#include "foundation/language/StringTableFile.h"
#include "platform/support/TestEnvironment.h"
#include "support/PythonOracle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace
{

// Binary mode keeps \r\n as it is in the file. A file that cannot be opened reads as empty.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next call reads it.
void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Texts that the plain formats could not carry, and literals that JSON
// writes bare.
StringTableList AwkwardEntries()
{
    // The \x01 literal ends before "end" because 'e' is a hex digit and would join the escape.
    // JSON allows no leading zeros, so "0042" has to be quoted where "42" may stand bare.
    return {
        {"EN_1000", "Say \"hello\"", false},
        {"EN_1001", "C:\\Temp\\new\\", false},
        {"EN_1002",
         "line one\r\nline two\ttab\x01"
         "end",
         false},
        {"ru_1003", "Введите PIN-код", false},
        {"ja_1004", "暗証番号を入力 🔑", false},
        {"key;with\"quote", "  leading blanks; and a semicolon", false},
        {"EN_1006", "", false},
        {"EN_1007", "0042", false},
        {"EN_1008", "42", false},
        {"EN_1009", "true", false},
        {"EN_1010", "[not an array]", false},
        {"EN_1011", "trailing backslash \\", false},
    };
}

// Hex keeps each entry on one line whatever line ends, blanks or quotes it holds, in the form that
// JsonMembers returns.
std::string OracleLines(const StringTableList& list)
{
    std::string out;
    for (const StringTableFileEntry& entry : list)
        out += pythonoracle::Hex(entry.key) + " " + pythonoracle::Hex(entry.value) + "\n";
    return out;
}

void ExpectSameEntries(const StringTableList& expected, const StringTableList& actual)
{
    // A failed ASSERT leaves this helper, not the test that called it, but it keeps the loop from
    // reading past the shorter list.
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(expected[i].key, actual[i].key);
        EXPECT_EQ(expected[i].value, actual[i].value) << expected[i].key;
    }
}

class StringTableFileTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) { return m_folder / name; }
    ScopedTempFolder m_folder;
};

TEST_F(StringTableFileTest, AwkwardTextsRoundTripThroughJsonAndCsv)
{
    StringTableList entries = AwkwardEntries();
    StringTableSort(entries);

    const std::string json = Path("all.json");
    WriteAll(json, StringTableWriteJson(entries));
    // A real JSON parser sees exactly our keys and values.
    EXPECT_EQ(OracleLines(entries), pythonoracle::JsonMembers(json));
    // The reader changes this path: after reading all.json it names all.csv, the same file in the
    // other format, and the CSV is then written there.
    std::string path = json;
    StringTableList read;
    StringTableKind kind = STRING_TABLE_NONE;
    ASSERT_TRUE(StringTableReadFile(path, read, kind));
    EXPECT_EQ(STRING_TABLE_JSON, kind);
    EXPECT_EQ(Path("all.csv"), path);
    ExpectSameEntries(entries, read);

    WriteAll(path, StringTableWriteCsv(read));
    StringTableList fromCsv;
    ASSERT_TRUE(StringTableReadFile(path, fromCsv, kind));
    EXPECT_EQ(STRING_TABLE_CSV, kind);
    ExpectSameEntries(entries, fromCsv);
    // One line per entry: no line end inside a value survives unescaped.
    const std::string csv = StringTableWriteCsv(read);
    EXPECT_EQ(entries.size(), static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')));
}

TEST_F(StringTableFileTest, JsonLayoutPadsKeysAndWritesLiteralsBare)
{
    // Values line up one blank after the longest key: "long_key" has 8 characters and "a" has 1,
    // so "a" gets 7 blanks more. The entry whose last field is true is left out by both writers.
    const StringTableList entries = {{"a", "1", false},
                                     {"long_key", "x", false},
                                     {"b", "true", false},
                                     {"gone", "y", true},
                                     {"c", "", false}};
    EXPECT_EQ("{\r\n"
              "  \"a\":        1,\r\n"
              "  \"long_key\": \"x\",\r\n"
              "  \"b\":        true,\r\n"
              "  \"c\":        \"\"\r\n"
              "}\r\n",
              StringTableWriteJson(entries));
    EXPECT_EQ("a;1\r\nlong_key;x\r\nb;true\r\nc;\r\n", StringTableWriteCsv(entries));
}

TEST_F(StringTableFileTest, ReaderFollowsTheTranslatorFileLayout)
{
    StringTableList list;
    // Byte-order mark, tabs and line ends between members, an array of two
    // numbers stored without its brackets, a bare number, escapes undone.
    ASSERT_TRUE(StringTableParseJson(
        "{\r\n\t\"b\": [1, 2],\r\n\t\"a\" :  17 ,\"c\":\"x\\u00e9\\ud83d\\udd11\\\"\"}", list));
    ASSERT_EQ(3u, list.size());
    // Members keep the order of the file, so "b" stays ahead of "a".
    EXPECT_EQ("1, 2", list[0].value);
    EXPECT_EQ("17", list[1].value);
    EXPECT_EQ("x\xC3\xA9\xF0\x9F\x94\x91\"", list[2].value);
    // The brackets are not restored: an array that was read is written back as a quoted string.
    EXPECT_EQ("{\r\n  \"b\": \"1, 2\"\r\n}\r\n", StringTableWriteJson({list[0]}));

    // Two leading blanks, the key "k", a blank, ";", a blank and "v".
    ASSERT_TRUE(StringTableParseCsv("  k ; v\r\n\r\nno separator\nx;y;z", list));
    // The three entries of the earlier parse are replaced, not added to. The empty line and the
    // line without ';' are skipped.
    ASSERT_EQ(2u, list.size());
    // Blanks are dropped in front of the key and of the value, but the one after the key stays
    // part of it.
    EXPECT_EQ("k ", list[0].key);
    EXPECT_EQ("v", list[0].value);
    // The first ';' parts key from value, and later ones belong to the value.
    EXPECT_EQ("y;z", list[1].value);
    // A backslash that is not one of the CSV escapes stays as written.
    ASSERT_TRUE(StringTableParseCsv("p;C:\\Program Files\\x", list));
    EXPECT_EQ("C:\\Program Files\\x", list[0].value);

    struct Refused
    {
        const char* name;
        std::string text;
    };
    // In order: an array instead of an object, a string without its end, a key of 128 characters
    // in each format, an unknown extension, and an empty file.
    const Refused refused[] = {
        {"r1.json", "\xEF\xBB\xBF[\"a\"]"},
        {"r2.json", "{\"a\": \"open}"},
        {"r3.json", "{\"" + std::string(128, 'k') + "\": 1}"},
        {"r4.csv", std::string(128, 'k') + ";v"},
        {"r5.txt", "a;b"},
        {"r6.json", ""},
    };
    for (const Refused& file : refused)
    {
        std::string path = Path(file.name);
        WriteAll(path, file.text);
        StringTableKind kind;
        EXPECT_FALSE(StringTableReadFile(path, list, kind)) << file.name;
        // A refused file leaves the path as it was, unlike a successful read.
        EXPECT_EQ(Path(file.name), path);
    }
    // 127 characters is the longest key accepted, one less than the refused keys above.
    std::string longest = Path("ok.csv");
    WriteAll(longest, std::string(127, 'k') + ";v");
    StringTableKind kind;
    EXPECT_TRUE(StringTableReadFile(longest, list, kind));
}

TEST_F(StringTableFileTest, SortIgnoresCaseAndPutsPrefixesFirst)
{
    // "AB" and "Ab" are equal apart from case, and "AB" comes out first, as it went in.
    StringTableList list = {{"b", "", false}, {"AB", "", false}, {"a", "", false}, {"Ab", "2", false}};
    StringTableSort(list);
    EXPECT_EQ("a", list[0].key);
    EXPECT_EQ("AB", list[1].key);
    EXPECT_EQ("Ab", list[2].key);
    EXPECT_EQ("b", list[3].key);
}

TEST_F(StringTableFileTest, EncodeWritesTheOtherFormatBesideTheFile)
{
    const std::string json = Path("lang.json");
    WriteAll(json, "{\"zeta\": \"Z \\\"q\\\"\", \"Alpha\": \"a\\nb\", \"beta\": \"\xCE\xB2\"}");
    EXPECT_EQ(0, AdminDispatch(("-json strings encode " + json).c_str(), ADMIN_SOURCE_COMMAND_LINE));
    // The output is sorted without regard to case, so Alpha comes first although zeta led the
    // input. A quote needs no escape in CSV, while the line feed is written as \n.
    EXPECT_EQ("Alpha;a\\nb\r\nbeta;\xCE\xB2\r\nzeta;Z \"q\"\r\n", ReadAll(Path("lang.csv")));

    // With the JSON file removed, the one read below must be the work of the second command.
    std::remove(json.c_str());
    // The direct entry point takes the command from the word "strings" on, and accepts it in upper
    // case.
    LanguageStringsCommand(("STRINGS ENCODE " + Path("lang.csv")).c_str());
    EXPECT_EQ(pythonoracle::Hex("Alpha") + " " + pythonoracle::Hex("a\nb") + "\n" +
                  pythonoracle::Hex("beta") + " " + pythonoracle::Hex("\xCE\xB2") + "\n" +
                  pythonoracle::Hex("zeta") + " " + pythonoracle::Hex("Z \"q\"") + "\n",
              pythonoracle::JsonMembers(json));
}

TEST_F(StringTableFileTest, MergeReplacesValuesButNeverAddsKeys)
{
    const std::string source = Path("translated.csv");
    const std::string target = Path("target.json");
    // EN_2 is in both files and takes the new value. EN_9 is missing from the target, and en_1
    // does not match EN_1 because keys are compared with their case; neither is added.
    WriteAll(source, "EN_2;Zwei \"2\"\\nneu\r\nEN_9;only here\r\nen_1;wrong case\r\n");
    WriteAll(target, "{\"EN_2\": \"two\", \"EN_1\": \"one\"}");
    LanguageStringsCommand(("strings merge -read " + source + " -write " + target).c_str());
    const StringTableList expected = {{"EN_1", "one", false}, {"EN_2", "Zwei \"2\"\nneu", false}};
    EXPECT_EQ(OracleLines(expected), pythonoracle::JsonMembers(target));

    // Without -write nothing happens.
    const std::string before = ReadAll(target);
    LanguageStringsCommand(("strings merge -read " + source).c_str());
    EXPECT_EQ(before, ReadAll(target));
}

TEST_F(StringTableFileTest, DiffKeepsChangedEntriesAndNewOnesOnlyWithKeep)
{
    const std::string base = Path("base.json");
    const std::string read = Path("read.csv");
    WriteAll(base, "{\"same\": \"v\", \"changed\": \"old\", \"quoted\": \"a\"}");
    WriteAll(read, "same;v\r\nchanged;new \\\\ \"x\"\r\nquoted;b\\tc\r\nnew;fresh\r\n");

    // The extension decides the output format whatever its case, so this one gives JSON.
    const std::string out = Path("out.JSON");
    LanguageStringsCommand(("strings diff -base " + base + " -read " + read + " -write " + out).c_str());
    // "same" has equal values and drops out. "new" is missing from the base, so it is left out as
    // well unless -keep is given.
    const StringTableList changed = {{"changed", "new \\ \"x\"", false}, {"quoted", "b\tc", false}};
    EXPECT_EQ(OracleLines(changed), pythonoracle::JsonMembers(out));

    // An extension other than JSON is enough to get CSV here, although the reader refuses .txt
    // files.
    const std::string kept = Path("kept.txt");
    LanguageStringsCommand(
        ("strings diff -base " + base + " -read " + read + " -write " + kept + " -keep").c_str());
    EXPECT_EQ("changed;new \\\\ \"x\"\r\nnew;fresh\r\nquoted;b\\tc\r\n", ReadAll(kept));
}

TEST_F(StringTableFileTest, RecodingBetweenUtf8AndTheEightBitCodePage)
{
    const std::string path = Path("sv.csv");
    // "Grüße €" in Windows-1252.
    const std::string eightBit = "k;Gr\xFC\xDF"
                                 "e \x80\r\n";
    const std::string utf8 = "k;Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC\r\n";
    WriteAll(path, eightBit);
    // Recoding replaces the file in place: FC becomes C3 BC, DF becomes C3 9F, and 80 becomes the
    // three bytes of the euro sign.
    AdminDispatch(("-json strings utf8 " + path).c_str(), ADMIN_SOURCE_COMMAND_LINE);
    EXPECT_EQ(utf8, ReadAll(path));
    // "latin1" writes the euro sign as 80, its place in Windows-1252; ISO 8859-1 has no euro sign.
    AdminDispatch(("-json strings latin1 " + path).c_str(), ADMIN_SOURCE_COMMAND_LINE);
    EXPECT_EQ(eightBit, ReadAll(path));
    // Characters the code page lacks become '?'.
    WriteAll(path, "k;\xD0\x96\r\n");
    // The two bytes D0 96 are one character, so they give a single '?'. That loss is final:
    // converting back cannot restore the letter.
    LanguageStringsCommand(("strings latin1 " + path).c_str());
    EXPECT_EQ("k;?\r\n", ReadAll(path));
}

} // namespace
