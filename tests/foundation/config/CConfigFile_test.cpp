/*
 * Pins down what CConfigFile reads and the exact bytes it writes. Edit puts a text on disk, opens
 * it writable, runs the edits and returns the file after Close; Get looks a value up and turns a
 * miss into "<missing>". Two readers are set against each other: a read-only item answers from a
 * parse tree, a writable or SetContent item from its lines, and they differ for duplicates and
 * indented keys. Trace lines go to a shared list that SetUp clears, and TearDown removes the
 * process-wide hooks.
 */
#include "foundation/config/CConfigFile.h"
#include "foundation/config/ConfigTestFiles.h"

#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"
#include "platform/support/TestEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Output of a shell command (the peers iconv and base64 serve as oracles).
std::string Shell(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t got;
    // Appending by count keeps zero bytes, which the UTF-16 output contains.
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

// Meant for LF input: a text that already has CR LF would get a second CR.
std::string CrLf(const std::string& lf)
{
    std::string out;
    for (char c : lf)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::string>& Traces()
{
    static std::vector<std::string> lines;
    return lines;
}

void CollectTrace(const char* line, int32_t length)
{
    Traces().emplace_back(line, static_cast<size_t>(length));
}

bool Traced(const std::string& text)
{
    for (const auto& line : Traces())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class ConfigFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Traces().clear();
        TraceSetCallback(CollectTrace);
    }
    void TearDown() override
    {
        TraceSetCallback(nullptr);
        ConfigFileSetProtector(nullptr);
        HelperSetFileWriteFunction(nullptr);
    }

    std::string Path(const std::string& name = "uvn.cfg") const { return m_folder / name; }

    // Writes the initial bytes, runs the edits on a writable item, closes it
    // and gives the bytes on disk.
    std::string Edit(const std::string& initial, const std::function<void(CConfigFile&)>& edits)
    {
        // The path is the same for each call and the file is replaced first, so calls do not build
        // on each other unless the caller passes the old content in.
        const std::string path = Path();
        WriteText(path, initial);
        CConfigFile item;
        // EXPECT instead of ASSERT, as ASSERT returns without a value and this function gives back
        // a string.
        EXPECT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
        edits(item);
        EXPECT_EQ(item.Close(true), CKR_OK);
        return ReadText(path);
    }

    // A missing section and a missing key both give "<missing>"; rc tells them apart. Values
    // longer than 255 bytes come back cut.
    std::string Get(CConfigFile& item, const char* section, const char* key, CK_RV* rc = nullptr)
    {
        char value[256];
        const CK_RV result = item.GetValue(section, key, value, sizeof(value), false);
        if (rc)
            *rc = result;
        return result == CKR_OK ? std::string(value) : std::string("<missing>");
    }

    ScopedTempFolder m_folder;
};

// ---- The written form ------------------------------------------------------

struct EditCase
{
    const char* name;
    const char* initial;
    std::function<void(CConfigFile&)> edits;
    const char* expected;
};

TEST_F(ConfigFileTest, EditsGiveTheExactBytesOnDisk)
{
    // Layout rules behind the expected texts: SetValue appends a new section behind a blank line,
    // so an empty file then begins with CR LF, while AddEntry puts a new section in front. The run
    // of four empty lines before [B] shrinks to one when the file is rewritten, even though the
    // edit is elsewhere. Deleting the last section can take the line end before it along, as in
    // the "see [B]" case.
    const EditCase cases[] = {
        {"new key in an empty file", "",
         [](CConfigFile& c) { EXPECT_EQ(c.SetValue("S", "k", "v", false), CKR_OK); }, "\r\n[S]\r\nk=v\r\n"},
        {"second key directly after the first", "",
         [](CConfigFile& c)
         {
             c.SetValue("S", "k", "v", false);
             // Has to find the section that so far exists in memory alone, and adds no second
             // blank line.
             c.SetValue("S", "k2", "v2", false);
         },
         "\r\n[S]\r\nk=v\r\nk2=v2\r\n"},
        {"existing key replaced in place in the caller's spelling", "[S]\r\na=1\r\nKey=old\r\nc=3\r\n",
         [](CConfigFile& c) { c.SetValue("s", "KEY", "new", false); }, "[S]\r\na=1\r\nKEY=new\r\nc=3\r\n"},
        {"last line without line end", "[S]\r\na=1", [](CConfigFile& c) { c.SetValue("S", "b", "2", false); },
         "[S]\r\na=1\r\nb=2\r\n"},
        {"missing section appended", "[A]\r\nx=1\r\n",
         [](CConfigFile& c) { c.SetValue("B", "y", "2", false); }, "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n"},
        {"new key goes behind the section's last entry", "[A]\r\nx=1\r\n\r\n\r\n[B]\r\ny=2\r\n",
         [](CConfigFile& c) { c.SetValue("A", "z", "3", false); }, "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
        {"comments, stray lines and blank runs survive, runs shortened",
         "; head\r\nfree=line\r\n[A]\r\n# note\r\n  indented=1\r\nx=1\r\n\r\n\r\n\r\n\r\n[B]\r\ny=2\r\n",
         [](CConfigFile& c) { c.SetValue("B", "y", "3", false); },
         "; head\r\nfree=line\r\n[A]\r\n# note\r\n  indented=1\r\nx=1\r\n\r\n[B]\r\ny=3\r\n"},
        {"LF and CR line ends become CR LF", "[A]\nx=1\r[B]\ny=2\n",
         [](CConfigFile& c) { c.SetValue("A", "x", "9", false); }, "[A]\r\nx=9\r\n[B]\r\ny=2\r\n"},
        {"add keeps the older entry", "[A]\r\nx=1\r\n",
         [](CConfigFile& c) { EXPECT_EQ(c.AddEntry("A", "x", "2"), CKR_OK); }, "[A]\r\nx=1\r\n\r\nx=2\r\n"},
        {"add of a new section goes first", "[A]\r\nx=1\r\n",
         [](CConfigFile& c) { c.AddEntry("B", "y", "2"); }, "\r\n[B]\r\ny=2\r\n[A]\r\nx=1\r\n"},
        {"delete one entry", "[A]\r\nx=1\r\ny=2\r\nz=3\r\n",
         [](CConfigFile& c) { EXPECT_EQ(c.Delete("A", "y"), CKR_OK); }, "[A]\r\nx=1\r\nz=3\r\n"},
        {"delete a section", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n[C]\r\nz=3\r\n",
         [](CConfigFile& c) { EXPECT_EQ(c.Delete("b", nullptr), CKR_OK); }, "[A]\r\nx=1\r\n[C]\r\nz=3\r\n"},
        {"delete a section keeps the data blocks behind it",
         "[A]\r\nx=1\r\n[B]\r\ny=2\r\n<Pic = \r\nAAEC\r\n/>", [](CConfigFile& c) { c.Delete("B", nullptr); },
         "[A]\r\nx=1\r\n<Pic = \r\nAAEC\r\n/>"},
        {"a value that mentions a header is not a header", "[A]\r\nnote=see [B]\r\n[B]\r\ny=2\r\n",
         [](CConfigFile& c) { c.Delete("B", nullptr); }, "[A]\r\nnote=see [B]"},
        {"leading blank of a value kept, trailing cut on read only", "[A]\r\nx= a b  \r\n",
         [](CConfigFile& c) { c.SetValue("A", "y", " z", false); }, "[A]\r\nx= a b  \r\ny= z\r\n"},
        {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBF[A]\r\nx=1\r\n",
         [](CConfigFile& c) { c.SetValue("A", "x", "2", false); }, "[A]\r\nx=2\r\n"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Edit(test.initial, test.edits), test.expected) << test.name;
}

// Opens the same file both ways at once to set the two readers side by side. The read-only item no
// longer has the file open after Open, so the writable one does not have to wait for it.
TEST_F(ConfigFileTest, ReadersFollowTheirRules)
{
    const std::string path = Path();
    WriteText(path, "top=0\r\n[A]\r\nx =1\r\ny= 2  \r\nlong=3\r\n  ind=4\r\n#h=5\r\n[D]\r\nk=first\r\n"
                    "[D]\r\nk=second\r\nk=third\r\n");
    CConfigFile readOnly;
    ASSERT_EQ(readOnly.Open(false, path.c_str(), true), CKR_OK);
    EXPECT_FALSE(readOnly.IsFileOpen());
    CConfigFile writable;
    ASSERT_EQ(writable.Open(true, path.c_str(), true), CKR_OK);
    EXPECT_TRUE(writable.IsFileOpen());

    struct Lookup
    {
        const char* section;
        const char* key;
        const char* readOnly;
        const char* writable;
    };
    // In "x =1" the blank belongs to the key, so a lookup of "x" misses; "lon" must not match the
    // start of "long"; and "top" stands before the first header, where an empty section name does
    // not reach it.
    const Lookup lookups[] = {
        {"A", "x", "<missing>", "<missing>"}, // blank before "="
        {"a", "Y", " 2", " 2"},               // blank after "=" kept, trailing cut
        {"A", "lon", "<missing>", "<missing>"},
        {"A", "long", "3", "3"},
        {"A", "ind", "<missing>", "4"}, // indented: only the line reader
        {"A", "#h", "5", "5"},
        {"D", "k", "third", "first"}, // duplicates: last for read-only, first for writable
        {"", "top", "<missing>", "<missing>"},
        {"Z", "x", "<missing>", "<missing>"},
    };
    for (const auto& l : lookups)
    {
        EXPECT_EQ(Get(readOnly, l.section, l.key), l.readOnly) << l.section << "/" << l.key;
        EXPECT_EQ(Get(writable, l.section, l.key), l.writable) << l.section << "/" << l.key;
    }
    CK_RV rc = 0;
    Get(writable, "Z", "x", &rc);
    EXPECT_EQ(rc, CONFIG_SECTION_MISSING);
    Get(writable, "A", "none", &rc);
    EXPECT_EQ(rc, CONFIG_KEY_MISSING);
    // Letter case is ignored, but a trailing blank counts as part of the name.
    EXPECT_TRUE(readOnly.HasSection("d"));
    EXPECT_FALSE(readOnly.HasSection("D "));
    EXPECT_EQ(writable.Close(true), CKR_OK);
}

TEST_F(ConfigFileTest, MissingFileReadsEmptyAndWritableOpenCreatesIt)
{
    const std::string path = Path();
    CConfigFile item;
    // Opening for reading gives CKR_OK for a missing file and leaves the disk alone; the trace is
    // the sign that the file was not there.
    EXPECT_EQ(item.Open(false, path.c_str(), false), CKR_OK);
    EXPECT_TRUE(Traced("Config - Open '" + path + "' (r)"));
    EXPECT_TRUE(Traced("Config - Failed to open"));
    EXPECT_EQ(Get(item, "A", "x"), "<missing>");
    EXPECT_FALSE(HelperFileExists(path.c_str()));

    // The same item is opened again, now writable. The file appears at Open, before anything is
    // set, and stays empty because nothing changes.
    EXPECT_EQ(item.Open(true, path.c_str(), false), CKR_OK);
    EXPECT_TRUE(Traced("Config - Open '" + path + "' (w)"));
    EXPECT_TRUE(HelperFileExists(path.c_str()));
    EXPECT_EQ(item.Close(true), CKR_OK);
    EXPECT_EQ(ReadText(path), "");
}

TEST_F(ConfigFileTest, UnchangedItemIsNotRewritten)
{
    // The LF text would come back with CR LF if it were written, so the byte comparison catches a
    // rewrite too. For the empty text the inode has to show it.
    for (const char* initial : {"", "[A]\nx=1\n"})
    {
        const std::string path = Path();
        WriteText(path, initial);
        // Defines a zeroed variable, not a new type; "struct" is needed because stat is also the
        // name of the function.
        struct stat before
        {
        };
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        CConfigFile item;
        ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
        Get(item, "A", "x");
        Get(item, "A", "missing");
        EXPECT_EQ(item.Close(true), CKR_OK);
        struct stat after
        {
        };
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // Content is written to a second file that takes the place of the old one, so a rewrite
        // would show as a new inode.
        EXPECT_EQ(before.st_ino, after.st_ino) << initial;
        EXPECT_EQ(ReadText(path), initial);
    }
}

TEST_F(ConfigFileTest, CloseWithoutReleaseWritesAndKeepsTheText)
{
    const std::string path = Path();
    CConfigFile item;
    ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
    item.SetValue("A", "x", "1", false);
    EXPECT_EQ(item.Close(false), CKR_OK);
    EXPECT_EQ(ReadText(path), "\r\n[A]\r\nx=1\r\n");
    EXPECT_EQ(Get(item, "A", "x"), "1");
    // Further changes stay in memory: the item is no longer writable.
    item.SetValue("A", "x", "2", false);
    EXPECT_EQ(item.Close(true), CKR_OK);
    EXPECT_EQ(ReadText(path), "\r\n[A]\r\nx=1\r\n");
}

// ---- Encodings -------------------------------------------------------------

TEST_F(ConfigFileTest, Utf16FileReadsLikeUtf8AndIsWrittenBackAsUtf8)
{
    // Cyrillic Ka (U+041A) and T comma (U+021A) put a 0x1A byte into UTF-16.
    const std::string utf8 = "; Заметка\r\n[Кнопка]\r\nНазвание=Ключ Țara\r\nplain=1\r\n";
    const std::string utf8Path = Path("utf8.cfg");
    const std::string utf16Path = Path("utf16.cfg");
    WriteText(utf8Path, utf8);
    // The shell's printf turns the octal codes into FF FE, the little-endian byte-order mark,
    // which iconv leaves out for UTF-16LE.
    const std::string utf16 = Shell("printf '\\377\\376'; iconv -f UTF-8 -t UTF-16LE " + utf8Path);
    ASSERT_EQ(utf16.substr(0, 2), "\xFF\xFE");
    // Makes sure the sample holds the byte that would end a UTF-8 text: U+041A is stored as 1A 04.
    // Without it the test would prove nothing about that byte.
    ASSERT_NE(utf16.find('\x1A'), std::string::npos);
    WriteText(utf16Path, utf16);

    // The read-only pass has to come first, since the writable one turns the file into UTF-8.
    for (bool writable : {false, true})
    {
        CConfigFile item;
        ASSERT_EQ(item.Open(writable, utf16Path.c_str(), true), CKR_OK);
        EXPECT_EQ(Get(item, "Кнопка", "Название"), "Ключ Țara");
        EXPECT_EQ(Get(item, "Кнопка", "plain"), "1");
        size_t size = 0;
        ASSERT_EQ(item.GetContent(nullptr, &size), CKR_OK);
        std::string content(size, '\0');
        ASSERT_EQ(item.GetContent(content.data(), &size), CKR_OK);
        EXPECT_EQ(content, "; Заметка\n[Кнопка]\nНазвание=Ключ Țara\nplain=1\n") << writable;
        if (writable)
            item.SetValue("Кнопка", "plain", "2", false);
        EXPECT_EQ(item.Close(true), CKR_OK);
    }
    EXPECT_EQ(ReadText(utf16Path), "; Заметка\r\n[Кнопка]\r\nНазвание=Ключ Țara\r\nplain=2\r\n");
}

TEST_F(ConfigFileTest, ZeroBytesAndControlBytesOnRead)
{
    const std::string path = Path();
    // Padding zeros are cut; 0x1A ends a UTF-8 text.
    WriteText(path, "[A]\r\nx=1\r\n\x1A[B]\r\ny=2\r\n");
    CConfigFile item;
    ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
    EXPECT_EQ(Get(item, "A", "x"), "1");
    EXPECT_EQ(Get(item, "B", "y"), "<missing>");
    // Ten bytes of text and three zeros; the length is given because the literal alone would stop
    // at the first zero.
    WriteText(path, std::string("[A]\r\nx=1\r\n\0\0\0", 13));
    ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
    size_t size = 0;
    item.GetContent(nullptr, &size);
    EXPECT_EQ(size, 8u); // "[A]\nx=1\n"
    // A zero unit inside UTF-16 text becomes ".".
    WriteText(path, std::string("[\0A\0]\0\n\0x\0=\0a\0\0\0b\0\n\0\0\0", 22));
    // The 22 bytes are eleven UTF-16 units without a byte-order mark, so the encoding is
    // recognised without one. The zero unit sits between a and b, and the text behind it must
    // still be read.
    ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
    EXPECT_EQ(Get(item, "A", "x"), "a.b");
}

// ---- Data blocks -----------------------------------------------------------

TEST_F(ConfigFileTest, DataBlockRoundTripInLinesOf64)
{
    std::string bytes(100, '\0');
    // 37 is odd, so the 100 values all differ modulo 256 and a lost or swapped byte cannot go
    // unseen.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 37 + 11);
    const std::string raw = Path("raw.bin");
    WriteText(raw, bytes);
    const std::string lines = Shell("base64 -w 64 " + raw); // 64, 64, 8 characters
    // 100 bytes make 34 groups of three, the last one padded, and 34 times 4 is 136 characters;
    // the three line ends come on top.
    ASSERT_EQ(lines.size(), 136u + 3u);

    const std::string path = Path();
    const std::string written =
        Edit("[A]\r\nx=1\r\n",
             [&](CConfigFile& c)
             {
                 EXPECT_EQ(c.SetData("Photo", bytes.data(), bytes.size()), CKR_OK);
                 c.SetValue("A", "y", "2", false); // goes into the section, before the block
             });
    // The block gets a blank line before it and no line end behind "/>". y was set later but still
    // joins its section above the block.
    EXPECT_EQ(written, "[A]\r\nx=1\r\ny=2\r\n\r\n<Photo = \r\n" + CrLf(lines) + "/>");

    for (bool writable : {false, true})
    {
        CConfigFile item;
        ASSERT_EQ(item.Open(writable, path.c_str(), true), CKR_OK);
        uint8_t* data = nullptr;
        size_t count = 0;
        ASSERT_EQ(item.GetData("photo", &data, &count), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), bytes);
        free(data);
        // A name has to match in full, though not in case. On failure the pointer is set to null,
        // so the address of the buffer just freed does not stay in it.
        EXPECT_EQ(item.GetData("Phot", &data, &count), CKR_FUNCTION_FAILED);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(Get(item, "A", "y"), "2");
        item.Close(true);
    }
    // Replacing and deleting.
    const std::string replaced =
        Edit(ReadText(path),
             [](CConfigFile& c)
             {
                 EXPECT_EQ(c.SetData("Photo", "abc", 3), CKR_OK);
                 EXPECT_EQ(c.SetData("Logo", "\x01\x02", 2), CKR_OK);
                 char name[16];
                 // EnumDataNames moves the index on by itself, gives the names in file order and
                 // fails after the last.
                 uint32_t index = 0;
                 EXPECT_EQ(c.EnumDataNames(name, sizeof(name), &index), CKR_OK);
                 EXPECT_STREQ(name, "Photo");
                 EXPECT_EQ(c.EnumDataNames(name, sizeof(name), &index), CKR_OK);
                 EXPECT_STREQ(name, "Logo");
                 EXPECT_EQ(c.EnumDataNames(name, sizeof(name), &index), CKR_FUNCTION_FAILED);
                 EXPECT_EQ(c.DeleteData("LOGO"), CKR_OK);
                 EXPECT_EQ(c.DeleteData("Absent"), CKR_OK);
             });
    // The line end written ahead of Logo remains after its block is deleted, so the text now has
    // CR LF behind "/>".
    EXPECT_EQ(replaced, "[A]\r\nx=1\r\ny=2\r\n\r\n<Photo = \r\nYWJj\r\n/>\r\n");
}

// The label holds what looks like a complete block of the same name, and it comes first. Getting
// BBB shows that a block inside an entry's value is not taken for one.
TEST_F(ConfigFileTest, EntryValueCannotPoseAsDataBlock)
{
    const std::string path = Path();
    WriteText(path, "[Card]\r\nLabel=<Photo = QUFB/>\r\n\r\n<Photo = \r\nQkJC\r\n/>");
    CConfigFile item;
    ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
    uint8_t* data = nullptr;
    size_t count = 0;
    ASSERT_EQ(item.GetData("Photo", &data, &count), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "BBB");
    free(data);
}

// ---- Refused input ---------------------------------------------------------

TEST_F(ConfigFileTest, EntriesThatWouldBreakTheFileAreRefused)
{
    struct Bad
    {
        const char* section;
        const char* key;
        const char* value;
    };
    // A line end in a value would let the rest stand as lines of their own: the first row would
    // add a [Trace] section with a File entry. The bad keys would be read back as something else:
    // "La=bel" as key La with the value "bel=x", "[Trace]" as a header, ";Label" as a comment.
    // Brackets and line ends would break a section header, and empty or null names are refused
    // too.
    const Bad bad[] = {
        {"Card", "Label", "x\r\n[Trace]\r\nFile=/tmp/t.txt"},
        {"Card", "Label", "x\n[Trace]"},
        {"Card", "Label", "x\rFile=y"},
        {"Card", "La\nbel", "x"},
        {"Card", "La=bel", "x"},
        {"Card", "[Trace]", "x"},
        {"Card", "<Photo", "x"},
        {"Card", ";Label", "x"},
        {"Card", "#Label", "x"},
        {"Card", " Label", "x"},
        {"Card", "//Label", "x"},
        {"Card", "", "x"},
        {"Card", nullptr, "x"},
        {"Ca]rd", "Label", "x"},
        {"Ca[rd", "Label", "x"},
        {"Card\r\n[Trace", "Label", "x"},
        {"", "Label", "x"},
        {nullptr, "Label", "x"},
    };
    const std::string initial = "[Card]\r\nLabel=old\r\n";
    const std::string written =
        Edit(initial,
             [&](CConfigFile& c)
             {
                 for (const auto& b : bad)
                 {
                     EXPECT_EQ(c.SetValue(b.section, b.key, b.value, false), CKR_ARGUMENTS_BAD)
                         << b.key << "|" << b.value;
                     EXPECT_EQ(c.AddEntry(b.section, b.key, b.value), CKR_ARGUMENTS_BAD)
                         << b.key << "|" << b.value;
                 }
                 // A block starts with "<name =" and ends with "/>", so a blank, "=", "<", "/>" or
                 // a line end inside the name would shift those limits.
                 for (const char* name : {"Ph oto", "Ph=oto", "Photo/>", "<Photo", "Ph\noto", ""})
                     EXPECT_EQ(c.SetData(name, "abc", 3), CKR_ARGUMENTS_BAD) << name;
                 EXPECT_EQ(Get(c, "Trace", "File"), "<missing>");
             });
    EXPECT_EQ(written, initial); // nothing changed, nothing written
}

// ---- Enumerations and the content ------------------------------------------

TEST_F(ConfigFileTest, Enumerations)
{
    CConfigFile item;
    const std::string text = "x=0\n[A]\n; c\nk1=1\n#c\nk2\n<Pic = \nAAAA\n/>\n[B]\nk3=3\n";
    ASSERT_EQ(item.SetContent(text.data(), text.size()), CKR_OK);
    char section[8];
    char key[3];
    uint32_t index = 0;
    std::vector<std::string> all;
    while (item.EnumAll(section, sizeof(section), key, sizeof(key), &index) == CKR_OK)
        all.push_back(std::string(section) + "/" + key);
    // The entry before the first header, both comment styles and the data block are passed over,
    // while k2 counts as a key without any "=".
    EXPECT_EQ(all, (std::vector<std::string>{"A/k1", "A/k2", "B/k3"}));
    // The index is a position to pass back, not a count of results: it stands at 4 after three of
    // them, while EnumEntries leaves it at 2 for two.
    EXPECT_EQ(index, 4u);

    std::vector<std::string> entries;
    index = 0;
    while (item.EnumEntries("a", key, sizeof(key), &index) == CKR_OK)
        entries.push_back(key);
    EXPECT_EQ(entries, (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(item.EnumEntries("C", key, sizeof(key), &index), CKR_FUNCTION_FAILED);

    // Names cut to the caller's size - 1.
    const std::string headersOnly = "[LongSectionName]\n[Last]\n";
    ASSERT_EQ(item.SetContent(headersOnly.data(), headersOnly.size()), CKR_OK);
    index = 0;
    // A text of headers alone gives its last section with an empty key, once, and then ends.
    EXPECT_EQ(item.EnumAll(section, sizeof(section), key, sizeof(key), &index), CKR_OK);
    EXPECT_STREQ(section, "Last");
    EXPECT_STREQ(key, "");
    EXPECT_EQ(item.EnumAll(section, sizeof(section), key, sizeof(key), &index), CKR_FUNCTION_FAILED);
    index = 0;
    const std::string longKey = "[S]\nLongKey=1\n";
    ASSERT_EQ(item.SetContent(longKey.data(), longKey.size()), CKR_OK);
    EXPECT_EQ(item.EnumEntries("S", key, sizeof(key), &index), CKR_OK);
    EXPECT_STREQ(key, "Lo");
}

TEST_F(ConfigFileTest, ContentAndMemoryText)
{
    CConfigFile item;
    const std::string text = "[D]\nk=first\n[D]\nk=second\n";
    EXPECT_EQ(item.SetContent(nullptr, 3), CKR_FUNCTION_FAILED);
    std::string big(CONFIG_CONTENT_MAX + 1, 'a');
    EXPECT_EQ(item.SetContent(big.data(), big.size()), CKR_FUNCTION_FAILED);
    ASSERT_EQ(item.SetContent(text.data(), text.size()), CKR_OK);
    EXPECT_EQ(Get(item, "D", "k"), "first"); // memory text: line reader
    // One byte too few: not even a part is copied. size is the room on entry and the length on
    // return, so it is set anew for the next call.
    size_t size = text.size() - 1;
    char buffer[64] = {};
    EXPECT_EQ(item.GetContent(buffer, &size), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], 0);
    size = sizeof(buffer);
    EXPECT_EQ(item.GetContent(buffer, &size), CKR_OK);
    EXPECT_EQ(std::string(buffer, size), text);
    // A memory text is never written anywhere.
    item.SetValue("D", "k", "x", false);
    EXPECT_EQ(item.Close(true), CKR_OK);
}

TEST_F(ConfigFileTest, ValuesAreCutToTheBuffer)
{
    CConfigFile item;
    const std::string text = "[S]\nk=abcdef\n";
    ASSERT_EQ(item.SetContent(text.data(), text.size()), CKR_OK);
    char value[4];
    EXPECT_EQ(item.GetValue("S", "k", value, sizeof(value), false), CKR_OK);
    EXPECT_STREQ(value, "abc");
    // The cut value above still counted as success, so the result code gives no sign of it. A miss
    // empties the buffer, so the abc of the call before does not linger.
    EXPECT_NE(item.GetValue("S", "none", value, sizeof(value), false), CKR_OK);
    EXPECT_STREQ(value, "");
}

TEST_F(ConfigFileTest, GrowingTracesAndKeepsTheText)
{
    const std::string path = Path();
    const std::string longValue(CONFIG_LINE_SIZE + 10, 'v');
    std::string written = Edit("[S]\r\na=1\r\n",
                               [&](CConfigFile& c)
                               {
                                   EXPECT_EQ(c.SetValue("S", "b", longValue.c_str(), false), CKR_OK);
                                   EXPECT_EQ(c.AddEntry("T", "c", longValue.c_str()), CKR_OK);
                               });
    // Growth for set is "b=", the value and a line feed, so 2 + 1 = 3 bytes more than the value.
    // For add it is a blank line, "[T]" with its line feed, "c=" and the last line feed: 1 + 4 + 2
    // + 1 = 8.
    EXPECT_TRUE(Traced("Config - Increase for set (" + std::to_string(longValue.size() + 3) + ")"));
    EXPECT_TRUE(Traced("Config - Increase for add (" + std::to_string(longValue.size() + 8) + ")"));
    EXPECT_EQ(written, "\r\n[T]\r\nc=" + longValue + "\r\n[S]\r\na=1\r\nb=" + longValue + "\r\n");
}

TEST_F(ConfigFileTest, ForeignNameAndKind)
{
    const std::string prefix = HelperProductPrefix();
    ASSERT_FALSE(prefix.empty());
    struct Case
    {
        std::string path;
        bool foreign;
    };
    // A name is foreign when it has a folder part and what follows the folder does not begin with
    // the prefix; the text behind the prefix is free. A backslash separates folders too.
    const Case cases[] = {
        {m_folder / (prefix + ".cfg"), false},
        {m_folder / (prefix + "card1.cache"), false},
        {m_folder / "other.cfg", true},
        {"dir\\other.cfg", true},
        {"other.cfg", false}, // no folder part
    };
    for (const auto& test : cases)
    {
        CConfigFile item;
        // The file need not exist: path, kind and the foreign mark are set even when opening finds
        // nothing, so the result is not checked.
        item.Open(false, test.path.c_str(), true);
        EXPECT_EQ(item.IsForeignName(), test.foreign) << test.path;
        EXPECT_EQ(item.GetKind(), CONFIG_KIND_FILE);
        EXPECT_STREQ(item.GetPath(), test.path.c_str());
    }
    CConfigFile item;
    // A path this long is not cut but dropped, so GetPath gives an empty string.
    const std::string longPath = m_folder / std::string(300, 'x');
    item.Open(false, longPath.c_str(), true);
    EXPECT_STREQ(item.GetPath(), "");
}

TEST_F(ConfigFileTest, WholeTextReplacedByData)
{
    const std::string written = Edit("[A]\r\nx=1\r\n",
                                     [this](CConfigFile& c)
                                     {
                                         const char text[] = "[B]\ny=2\n";
                                         // A null name stands for the whole text instead of a
                                         // block. The size leaves out the terminating zero of the
                                         // array.
                                         EXPECT_EQ(c.SetData(nullptr, text, sizeof(text) - 1), CKR_OK);
                                         EXPECT_EQ(Get(c, "B", "y"), "2");
                                         EXPECT_EQ(Get(c, "A", "x"), "<missing>");
                                     });
    EXPECT_EQ(written, "[B]\r\ny=2\r\n");
}

// A parse cache that answers from its own table, to see that read-only items
// use an installed cache and give its trees back.
struct FakeCache
{
    static inline int acquired = 0;
    static inline int released = 0;
    static inline std::string lastPath;
    static void* Acquire(const char* path, const char*, size_t)
    {
        ++acquired;
        lastPath = path;
        // The address serves as a token: it is no real tree, but Release can check that it gets
        // back what was handed out.
        return &acquired;
    }
    static void Release(void* node)
    {
        EXPECT_EQ(node, &acquired);
        ++released;
    }
    static CK_RV Find(void*, const char* section, const char* key, char* out, size_t size)
    {
        // Echoes the question, so the answer "A/x" can be told from the file's own value 1 and
        // shows who gave it.
        snprintf(out, size, "%s/%s", section, key);
        return CKR_OK;
    }
};

TEST_F(ConfigFileTest, InstalledParseCacheServesReadOnlyItems)
{
    // Lives in this test's frame and is installed by address, so it has to outlast the items that
    // use it.
    const ConfigTreeCache cache{FakeCache::Acquire, FakeCache::Release, FakeCache::Find};
    ConfigFileSetTreeCache(&cache);
    const std::string path = Path();
    WriteText(path, "[A]\r\nx=1\r\n");
    {
        CConfigFile readOnly;
        ASSERT_EQ(readOnly.Open(false, path.c_str(), true), CKR_OK);
        EXPECT_EQ(FakeCache::acquired, 1);
        EXPECT_EQ(FakeCache::lastPath, path);
        EXPECT_EQ(Get(readOnly, "A", "x"), "A/x");
        CConfigFile writable;
        ASSERT_EQ(writable.Open(true, path.c_str(), true), CKR_OK);
        EXPECT_EQ(Get(writable, "A", "x"), "1");
        // Still 1: a writable item reads its own lines and fetches no tree.
        EXPECT_EQ(FakeCache::acquired, 1);
        // An upgrade rewrites the text in memory: the tree goes back.
        EXPECT_EQ(readOnly.UpgradeSections(true), CKR_OK);
        EXPECT_EQ(FakeCache::released, 1);
        EXPECT_EQ(Get(readOnly, "A", "x"), "1");
    }
    // Unchanged: the item gave its tree back at the upgrade, and the destructor must not release
    // it again.
    EXPECT_EQ(FakeCache::released, 1);
    {
        CConfigFile readOnly;
        // Destroyed without Close, so the destructor has to give the tree back.
        readOnly.Open(false, path.c_str(), true);
    }
    EXPECT_EQ(FakeCache::released, 2);
    // Taken out before cache goes out of scope, and so that later tests do not get the fake
    // answers.
    ConfigFileSetTreeCache(nullptr);
}

TEST_F(ConfigFileTest, RenameGrowthIsTraced)
{
    CConfigFile item;
    const std::string text = "[PCSC]\nx=1\n";
    ASSERT_EQ(item.SetContent(text.data(), text.size()), CKR_OK); // room: 1024 bytes
    std::string longName(2000, 'n');
    EXPECT_EQ(item.RenameSection("PCSC", longName.c_str()), CKR_OK);
    // The growth is the difference between the names: 2000 less the four letters of PCSC, so 1996.
    // That exceeds the room, so the text has to be enlarged, and x must still be found afterwards.
    EXPECT_TRUE(Traced("Config - Increase for rename (" + std::to_string(longName.size() - 4) + ")"));
    EXPECT_EQ(Get(item, longName.c_str(), "x"), "1");
}

} // namespace
