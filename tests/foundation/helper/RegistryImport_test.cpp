/*
 * Checks the import of .reg export files, in the version 5 and the REGEDIT4 format, into a
 * registry kept in a temporary folder. Each test builds the file text in memory, writes it out
 * through File, imports it and compares the stored types and bytes. Keys set up beforehand give
 * the deletion lines something to remove. For malformed files the parser is also called on its
 * own, to check the line number it reports. The tests pin down that parsing finishes before the
 * first change, while a step that fails later leaves the earlier ones in place.
 */
#include "foundation/helper/RegistryHelper.h"
#include "foundation/helper/RegistryImport.h"

#include "platform/support/RegistryValues.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iconv.h>
#include <string>
#include <utility>

namespace
{

// UTF-8 to UTF-16 LE by the C library's iconv, an outside converter.
std::string Utf16Le(const std::string& text)
{
    // Naming the byte order makes iconv write no byte-order mark, so the tests can add one or
    // leave it out.
    iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return {};
    // A UTF-8 byte becomes at most two bytes of UTF-16, so this room is ample and one iconv call
    // is enough.
    std::string out(text.size() * 4 + 4, '\0');
    // iconv takes a non-const pointer but does not change the input text.
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* at = out.data();
    size_t outLeft = out.size();
    const size_t rc = iconv(converter, &in, &inLeft, &at, &outLeft);
    iconv_close(converter);
    // A failed conversion gives an empty string, which the calling test asserts against before it
    // uses the result.
    if (rc == static_cast<size_t>(-1))
        return {};
    // outLeft is the unused room. For "a" the buffer has 8 bytes, 6 stay unused, and the result is
    // cut to 2.
    out.resize(out.size() - outLeft);
    return out;
}

class RegistryImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        m_environment.Set("UVN_REGISTRY", m_folder.Path());
    }

    // Every call writes a new file, import1.reg, import2.reg and so on, so one test can import
    // several contents.
    std::string File(const std::string& content)
    {
        const std::string path = m_folder / ("import" + std::to_string(++m_files) + ".reg");
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is returned. Binary mode keeps line ends and UTF-16 bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::pair<uint32_t, std::string> Raw(HKEY root, const char* key, const char* name)
    {
        return RegistryRawValue(root, key, name);
    }
    static bool KeyExists(HKEY root, const char* key) { return RegistryKeyExists(root, key); }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    int m_files = 0;
};

// Covers quoted texts with escapes, the default value, a hex list continued over two lines, typed
// hex data, non-ASCII names, and deletions of a value and a key. The literal is split before the
// "e" of one name because a hex escape takes every hex digit that follows, so \x9F and e would
// merge into one number.
const char kVersion5[] = "Windows Registry Editor Version 5.00\r\n"
                         "\r\n"
                         "[HKEY_CURRENT_USER\\Software\\Imp]\r\n"
                         "\"Str\"=\"a \\\\ b \\\"q\\\"\"\r\n"
                         "@=\"def\"\r\n"
                         "\"Dw\"=dword:0000001a\r\n"
                         "\"Bin\"=hex:01,02,\\\r\n"
                         "  03,ff\r\n"
                         "\"Exp\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\r\n"
                         "\"Multi\"=hex(7):61,00,00,00,e9,00,00,00,00,00\r\n"
                         "\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n"
                         "\"None\"=hex(0):\r\n"
                         "\"Gr\xC3\xBC\xC3\x9F"
                         "e\"=\"W\xC3\xA9rt\"\r\n"
                         "\"Gone\"=-\r\n"
                         "; a comment line\r\n"
                         "[HKEY_CURRENT_USER\\Software\\Imp\\Empty]\r\n"
                         "\r\n"
                         "[-HKEY_CURRENT_USER\\Software\\Old]\r\n"
                         "\r\n"
                         "[HKEY_USERS\\.DEFAULT\\Imp]\r\n"
                         "\"Literal\"=\"dword:1\"\r\n";

TEST_F(RegistryImportTest, Version5FileInUtf16WithEveryValueType)
{
    // Gone and Old exist before the import, so their absence afterwards is the work of the
    // deletion lines in the file.
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "Software\\Imp", "Gone", "x"), 0);
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "Software\\Old\\Deep", "x", "1"), 0);
    const std::string wide = Utf16Le(kVersion5);
    ASSERT_FALSE(wide.empty());
    ASSERT_TRUE(RegistryImportFile(File("\xFF\xFE" + wide).c_str()));

    const HKEY cu = HKEY_CURRENT_USER;
    const char* key = "Software\\Imp";
    // Each backslash pair and escaped quote becomes one character: nine characters and the
    // terminator make 10 bytes.
    EXPECT_EQ(Raw(cu, key, "Str"), std::make_pair(REG_SZ, std::string("a \\ b \"q\"\0", 10)));
    EXPECT_EQ(Raw(cu, key, ""), std::make_pair(REG_SZ, std::string("def\0", 4)));
    EXPECT_EQ(Raw(cu, key, "Dw"), std::make_pair(REG_DWORD, std::string("\x1a\0\0\0", 4)));
    EXPECT_EQ(Raw(cu, key, "Bin"), std::make_pair(REG_BINARY, std::string("\x01\x02\x03\xff")));
    // Version 5 text types arrive as the system's text, left unexpanded.
    EXPECT_EQ(Raw(cu, key, "Exp"), std::make_pair(REG_EXPAND_SZ, std::string("%HOME%\0", 7)));
    // The separators inside the list survive the conversion. Ten bytes become six, since the unit
    // 00e9 takes two bytes in UTF-8.
    EXPECT_EQ(Raw(cu, key, "Multi"), std::make_pair(REG_MULTI_SZ, std::string("a\0\xC3\xA9\0\0", 6)));
    // Numeric and binary types are copied byte for byte, without text conversion.
    EXPECT_EQ(Raw(cu, key, "Q"), std::make_pair(REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08")));
    // An empty hex list still creates the value, with no data. A missing value would show type
    // 0xFFFF instead.
    EXPECT_EQ(Raw(cu, key, "None"), std::make_pair(REG_NONE, std::string()));
    EXPECT_EQ(Raw(cu, key,
                  "Gr\xC3\xBC\xC3\x9F"
                  "e"),
              std::make_pair(REG_SZ, std::string("W\xC3\xA9rt\0", 6)));
    EXPECT_EQ(Raw(cu, key, "Gone").first, 0xFFFFu);
    // A key header with no values below it is enough to create the key.
    EXPECT_TRUE(KeyExists(cu, "Software\\Imp\\Empty"));
    EXPECT_FALSE(KeyExists(cu, "Software\\Old"));
    // A quoted text is a text, whatever it looks like.
    EXPECT_EQ(Raw(HKEY_USERS, ".DEFAULT\\Imp", "Literal"),
              std::make_pair(REG_SZ, std::string("dword:1\0", 8)));

    // The same file without byte-order mark, and in UTF-8, reads the same.
    ASSERT_EQ(RegistryDeletePath("HKCU\\Software\\Imp\\"), 0);
    ASSERT_TRUE(RegistryImportFile(File(wide).c_str()));
    EXPECT_EQ(Raw(cu, key, "Multi"), std::make_pair(REG_MULTI_SZ, std::string("a\0\xC3\xA9\0\0", 6)));
    ASSERT_EQ(RegistryDeletePath("HKCU\\Software\\Imp\\"), 0);
    ASSERT_TRUE(RegistryImportFile(File(std::string("\xEF\xBB\xBF") + kVersion5).c_str()));
    EXPECT_EQ(Raw(cu, key, "Exp"), std::make_pair(REG_EXPAND_SZ, std::string("%HOME%\0", 7)));
    EXPECT_EQ(Raw(cu, key, "Str"), std::make_pair(REG_SZ, std::string("a \\ b \"q\"\0", 10)));
}

// In this format hex data for text types is already single bytes and is stored unchanged, while
// variables in quoted texts are replaced during the import. The file also uses bare LF line ends,
// unlike the version 5 sample.
TEST_F(RegistryImportTest, Regedit4FileKeepsItsBytesAndExpandsTexts)
{
    m_environment.Set("UVN_REG_IMPORT", "/opt/x");
    const std::string text = "REGEDIT4\n"
                             "\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Four]\n"
                             "\"Path\"=\"C:\\\\dir\\\\\"\n"
                             "\"Home\"=\"%UVN_REG_IMPORT%\\\\bin\"\n"
                             "\"Exp\"=hex(2):25,48,00\n"
                             "\"Number\"=dword:1\n"
                             "\"Bytes\"=hex:de,ad,\\\n"
                             "  be,ef\n";
    ASSERT_TRUE(RegistryImportFile(File(text).c_str()));
    const char* key = "SOFTWARE\\Four";
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, key, "Path"), std::make_pair(REG_SZ, std::string("C:\\dir\\\0", 8)));
    // The variable is replaced by /opt/x before storing, so the value is a plain REG_SZ of ten
    // characters and a terminator.
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, key, "Home"), std::make_pair(REG_SZ, std::string("/opt/x\\bin\0", 11)));
    // Three bytes in, three bytes stored. As UTF-16 they would not even form whole units.
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, key, "Exp"), std::make_pair(REG_EXPAND_SZ, std::string("%H\0", 3)));
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, key, "Number"), std::make_pair(REG_DWORD, std::string("\1\0\0\0", 4)));
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, key, "Bytes"),
              std::make_pair(REG_BINARY, std::string("\xde\xad\xbe\xef")));
}

TEST_F(RegistryImportTest, ABadFileChangesNothingAndAFailingStepStopsTheImport)
{
    // The faults in order: nine digits for a DWORD, letters that are not hex, an unclosed type
    // bracket, a name whose quote closes in the wrong place, an unclosed text, a line without an
    // equals sign, a bare root as key, and a single byte where version 5 needs UTF-16 units.
    const struct
    {
        const char* text;
        size_t line;
    } bad[] = {
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"v\"=dword:123456789\n", 3},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"v\"=hex:1,xyz\n", 3},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"v\"=hex(2:00\n", 3},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"v=\"x\"\n", 3},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"v\"=\"open\n", 3},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\nno equals sign\n", 3},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\n[HKEY_CURRENT_USER]\n", 3},
        {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"v\"=hex(2):41\n", 3},
    };
    for (const auto& c : bad)
    {
        std::vector<RegistryFileStep> steps;
        // Starts at a value no case expects, so a match shows that the parser set it.
        size_t line = 0;
        const std::string text = c.text;
        EXPECT_FALSE(RegistryParseExportFile(text.data(), text.size(), steps, &line)) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_FALSE(RegistryImportFile(File(c.text).c_str())) << c.text;
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Bad")) << c.text;
    }
    EXPECT_FALSE(RegistryImportFile((m_folder / "missing.reg").c_str()));

    // A key name the registry refuses stops the import there.
    const std::string refused =
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\First]\n\"v\"=\"1\"\n[HKEY_CURRENT_USER\\" +
        std::string(300, 'k') + "]\n[HKEY_CURRENT_USER\\Software\\Last]\n\"v\"=\"1\"\n";
    // 300 characters exceed the 255 allowed for a key name, but the syntax is fine, so the failure
    // comes while the steps are applied. First stays written, with no rollback, and Last is not
    // reached.
    EXPECT_FALSE(RegistryImportFile(File(refused).c_str()));
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "Software\\First", "v").first, REG_SZ);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Last"));
}

// Differs from RegistryDeletePath, which returns ERROR_FILE_NOT_FOUND for a missing target. Here
// the import goes on, and the header creates Some although its one line is a deletion.
TEST_F(RegistryImportTest, DeletionsOfWhatIsNotThereSucceed)
{
    const std::string text = "REGEDIT4\n[-HKEY_CURRENT_USER\\Software\\Never]\n"
                             "[HKEY_CURRENT_USER\\Software\\Some]\n\"NotThere\"=-\n";
    ASSERT_TRUE(RegistryImportFile(File(text).c_str()));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Never"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Some"));
}

} // namespace
