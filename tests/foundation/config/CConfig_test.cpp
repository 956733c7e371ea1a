/*
 * Runs the configuration view on small files, memory texts and a static text, and checks what it
 * reads, writes, deletes and merges. A test first stores its texts through the ConfigFiles member
 * and then opens a view, which asks the local item before the global one. Where a test checks what
 * a write stored, the view sits in an inner block, so that it is destroyed before the file is read
 * back. The static tests replace the location functions for the whole process and must put them
 * back when they end.
 */
#include "foundation/config/CConfig.h"

#include "foundation/config/ConfigLocation.h"
#include "foundation/config/ConfigTestFiles.h"
#include "foundation/config/ConfigValue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

class CConfigTest : public ::testing::Test
{
protected:
    ConfigFiles files;

    // The value of section/key through a fresh local + global view.
    std::string Read(const char* section, const char* key, CK_RV* rc = nullptr)
    {
        // Opened anew on each call, so a test can rewrite a file and see the new text at once.
        CConfig config;
        EXPECT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        // The filler shows whether the getter wrote to the buffer: a missing key must give "", not
        // "untouched".
        char out[256] = "untouched";
        const CK_RV result = config.GetString(section, key, out, sizeof out, false);
        if (rc)
            *rc = result;
        return out;
    }
};

TEST_F(CConfigTest, LocalValuesOverrideGlobalOnes)
{
    files.Global("[S]\nK=2\nG=global\n");
    files.Local("[S]\nK=1\n");
    EXPECT_EQ(Read("S", "K"), "1");
    EXPECT_EQ(Read("S", "G"), "global");

    // An empty local value still decides.
    files.Local("[S]\nK=\n");
    // Starts at a value the call should not give, so the check below proves that a result was
    // stored.
    CK_RV rc = 99;
    EXPECT_EQ(Read("S", "K", &rc), "");
    EXPECT_EQ(rc, CKR_OK);

    // The local file still has section S, only without K: the fall back to the global file goes
    // key by key, not section by section.
    files.Local("[S]\nOther=x\n");
    EXPECT_EQ(Read("S", "K"), "2");

    // Missing everywhere: non-zero, and the output is emptied.
    rc = CKR_OK;
    EXPECT_EQ(Read("S", "Missing", &rc), "");
    EXPECT_NE(rc, CKR_OK);
}

TEST_F(CConfigTest, NoLocalPathMakesTheGlobalConfigurationItemZero)
{
    files.Global("[S]\nK=g\n");
    // The local path now names the global file itself, so both opens aim at one file.
    files.Environment().Set("uvnconfiglocal", files.GlobalPath());
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(1), CKR_OK);
    // The one item that did open gives the view its path, and the slot for the global item stays
    // empty.
    EXPECT_STREQ(config.GetPath(), files.GlobalPath().c_str());
    EXPECT_EQ(config.GetItem(false), nullptr) << "the same path is not opened twice";
}

TEST_F(CConfigTest, TypedGettersParseTheText)
{
    files.Global("[N]\nHex=0x1F\nNeg=-5\nTail=12abc\nMinus1=-1\nZero=0\nTwo=2\n");
    files.Local("");
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);

    // Each row holds one stored text as three getters see it. GetInt and GetUInt take the 0x
    // prefix, so 0x1F gives 31, while GetIntFrom reads decimal only and stops at the "x" with 0.
    // Text after the digits is ignored: 12abc gives 12. Negative numbers wrap at 32 bits in
    // GetUInt although its output has 64: -5 becomes 4294967296 - 5 = 4294967291.
    struct Case
    {
        const char* key;
        int64_t asInt;
        uint64_t asUInt;
        int64_t fromDecimal;
    } cases[] = {
        {"Hex", 31, 31, 0},   {"Neg", -5, 4294967291u, -5},
        {"Tail", 12, 12, 12}, {"Minus1", -1, 4294967295u, -1},
        {"Zero", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // 77 is not among the expected results, so an output that was never written shows up.
        int64_t i = 77;
        uint64_t u = 77;
        int64_t d = 77;
        EXPECT_EQ(config.GetInt("N", c.key, &i), CKR_OK) << c.key;
        EXPECT_EQ(config.GetUInt("N", c.key, &u), CKR_OK) << c.key;
        EXPECT_EQ(config.GetIntFrom(false, "N", c.key, &d), CKR_OK) << c.key;
        EXPECT_EQ(i, c.asInt) << c.key;
        EXPECT_EQ(u, c.asUInt) << c.key;
        EXPECT_EQ(d, c.fromDecimal) << c.key;
    }
    bool flag = false;
    // Any number but 0 should count as true, not just 1; 2 stands for these.
    EXPECT_EQ(config.GetBool("N", "Two", &flag), CKR_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(config.GetBool("N", "Zero", &flag), CKR_OK);
    EXPECT_FALSE(flag);

    // Numeric outputs are left alone when the value is missing.
    int64_t i = 77;
    uint64_t u = 77;
    bool b = true;
    EXPECT_NE(config.GetInt("N", "Missing", &i), CKR_OK);
    EXPECT_NE(config.GetUInt("N", "Missing", &u), CKR_OK);
    EXPECT_NE(config.GetBool("N", "Missing", &b), CKR_OK);
    // True picks the local item alone. Hex is in the global file, so this fails where GetInt would
    // have fallen back.
    EXPECT_NE(config.GetIntFrom(true, "N", "Hex", &i), CKR_OK) << "the local item lacks it";
    EXPECT_EQ(i, 77);
    EXPECT_EQ(u, 77u);
    EXPECT_TRUE(b);
}

TEST_F(CConfigTest, WideAndLanguageGetters)
{
    // The name is UTF-8 and takes seven UTF-16 units: five for the letters and the blank, two for
    // the emoji.
    files.Local("[W]\nName=Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\nsv_Title=Hej\nTitle=Hello\n");
    // OpenLocalGlobal returns the result of the global open, so an empty global file is provided
    // for it.
    files.Global("");
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    char16_t wide[16];
    ASSERT_EQ(config.GetStringW("W", "Name", wide, 16), CKR_OK);
    EXPECT_EQ(std::u16string(wide), u"Grüß 😀");
    // Cut to count - 1 units without splitting the surrogate pair.
    ASSERT_EQ(config.GetStringW("W", "Name", wide, 7), CKR_OK);
    // A count of 7 leaves room for six units and the zero. The sixth would be the first half of
    // the emoji, so the text ends after five.
    EXPECT_EQ(std::u16string(wide), u"Grüß ");

    char out[32];
    // The language goes in front of the key with an underscore, so "sv" finds sv_Title. There is
    // no de_Title, so "de" gets the plain Title.
    EXPECT_EQ(config.GetStringLang("W", "Title", "sv", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "Hej");
    EXPECT_EQ(config.GetStringLang("W", "Title", "de", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "Hello");
}

TEST_F(CConfigTest, WidePathsAndValues)
{
    files.Global("");
    const std::string path = files / "wide.cfg";
    // Turns each byte into one UTF-16 unit, which is right only while the path is plain ASCII.
    const std::u16string widePath(path.begin(), path.end());
    {
        CConfig config;
        // The test puts no text at this path beforehand, so a writable open has to accept a file
        // that is not there yet.
        ASSERT_EQ(config.OpenW(1, widePath.c_str()), CKR_OK);
        EXPECT_EQ(config.SetStringW("W", "Name", u"Grüß"), CKR_OK);
        EXPECT_EQ(config.AddEntryW("W", "Extra", u"€"), CKR_OK);
    }
    const std::string text = ReadText(path);
    // Wide values are stored as UTF-8, and written lines end in CR LF.
    EXPECT_NE(text.find("Name=Gr\xC3\xBC\xC3\x9F\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Extra=\xE2\x82\xAC\r\n"), std::string::npos) << text;
}

TEST_F(CConfigTest, VersionedKeysPreferTheSystemVersion)
{
    files.Local("[V]\nMode_v61=seven\nMode=plain\nOnly=plain\n");
    files.Global("");
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    char out[32];
    // Major and minor number are joined without a separator, so 6.1 looks for the suffix _v61.
    ConfigSetOsVersion(6, 1);
    EXPECT_EQ(config.GetStringVersioned("V", "Mode", out, sizeof out), CKR_OK);
    EXPECT_STREQ(out, "seven");
    EXPECT_EQ(config.GetStringVersioned("V", "Only", out, sizeof out), CKR_OK);
    EXPECT_STREQ(out, "plain");
    // The view stays open across this change and still answers differently, so the version is
    // applied at each read and not at the open. No entry carries a suffix for 10.0, which leaves
    // the plain key.
    ConfigSetOsVersion(10, 0);
    EXPECT_EQ(config.GetStringVersioned("V", "Mode", out, sizeof out), CKR_OK);
    EXPECT_STREQ(out, "plain");
}

TEST_F(CConfigTest, WritesGoToItemZeroOnly)
{
    const std::string global = "[S]\nK=global\n";
    files.Global(global);
    files.Local("[S]\nA=1\n");
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocalGlobal(1), CKR_OK);
        // The local item was opened with 1, the global one after it with 0, and the view reports
        // the later value. So 0 here does not mean that the view refuses writes.
        EXPECT_EQ(config.GetOpenFlags(), 0) << "the global open sets the flags last";
        EXPECT_EQ(config.SetString("S", "New", "v", false), CKR_OK);
        // Equal to what the global configuration gives: nothing is written.
        EXPECT_EQ(config.SetString("S", "K", "global", false), CKR_OK);
        // An empty value for a key that exists nowhere is still written.
        EXPECT_EQ(config.SetString("S", "Empty", nullptr, false), CKR_OK);
        EXPECT_EQ(config.SetInt("S", "Num", -7), CKR_OK);
        // Reads see the writes before the close.
        char out[16];
        EXPECT_EQ(config.GetString("S", "New", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "v");
        // A third source does not fit, and both items stay.
        EXPECT_EQ(config.Open(0, (files / "third.cfg").c_str()), CKR_FUNCTION_FAILED);
        // K is in the global item only, so this read shows that the failed third open did not push
        // that item out.
        EXPECT_EQ(config.GetString("S", "K", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "global");
    }
    // Compared as a whole, so even a rewrite that changed nothing but the line ends would fail.
    EXPECT_EQ(ReadText(files.GlobalPath()), global);
    const std::string local = ReadText(files.LocalPath());
    EXPECT_NE(local.find("New=v\r\n"), std::string::npos) << local;
    EXPECT_NE(local.find("Empty=\r\n"), std::string::npos) << local;
    EXPECT_NE(local.find("Num=-7\r\n"), std::string::npos) << local;
    // The write of K was skipped because its value equalled the global one; a copy here would hide
    // later changes of the global file.
    EXPECT_EQ(local.find("K="), std::string::npos) << local;

    CK_RV rc = 99;
    // A new view reads the entry back from disk: found, with an empty value, which is not the same
    // as missing.
    EXPECT_EQ(Read("S", "Empty", &rc), "");
    EXPECT_EQ(rc, CKR_OK);
}

TEST_F(CConfigTest, WriteOfAPlainValueReplacesAConditionalOne)
{
    // The text after "||" is the value to use when the program is not found. Both sides are "a"
    // here, so the value reads as "a" whichever side is taken.
    files.Local("[S]\nK=a|no-such-program||a\n");
    files.Global("");
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocal(1, false), CKR_OK);
        char out[64];
        ASSERT_EQ(config.GetString("S", "K", out, sizeof out, false), CKR_OK);
        ASSERT_STREQ(out, "a");
        // The new value equals what the read gave but not the stored text. Skipping the write as
        // unchanged would leave the condition in the file.
        EXPECT_EQ(config.SetString("S", "K", "a", false), CKR_OK);
    }
    // The line end right after "a" matters: the conditional text also begins with K=a, but goes on
    // with "|".
    EXPECT_NE(ReadText(files.LocalPath()).find("K=a\r\n"), std::string::npos);
}

// With no item open, every call must return and report failure. Text outputs are emptied, as "x"
// becoming "" shows, while numbers keep their value, here 5.
TEST_F(CConfigTest, EmptyViewsFailEveryOperation)
{
    CConfig config;
    char out[8] = "x";
    int64_t number = 5;
    uint32_t index = 0;
    EXPECT_FALSE(config.IsOpen());
    EXPECT_EQ(config.GetPath(), nullptr);
    EXPECT_EQ(config.GetString("S", "K", out, sizeof out, false), CKR_FUNCTION_FAILED);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(config.GetInt("S", "K", &number), CKR_FUNCTION_FAILED);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(config.SetString("S", "K", "v", false), CKR_FUNCTION_FAILED);
    EXPECT_EQ(config.Delete("S", nullptr), CKR_FUNCTION_FAILED);
    EXPECT_EQ(config.EnumEntries(true, "S", out, sizeof out, &index), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(config.HasSection("S"));
}

TEST_F(CConfigTest, IndexedEntries)
{
    // 100 is stored before 99 so that the last index is not simply the last line.
    std::string text = "[L]\n1=one\n2=\n";
    text += "100=hundred\n99=last\n";
    files.Local(text);
    files.Global("");
    CConfig config;
    ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
    char out[16];
    EXPECT_TRUE(config.GetIndexedEntry("L", 1, out, sizeof out));
    EXPECT_STREQ(out, "one");
    // An empty value counts as no entry here, unlike in GetString, where it is found.
    EXPECT_FALSE(config.GetIndexedEntry("L", 2, out, sizeof out)) << "empty";
    EXPECT_FALSE(config.GetIndexedEntry("L", 3, out, sizeof out)) << "missing";
    EXPECT_TRUE(config.GetIndexedEntry("L", 99, out, sizeof out));
    // Entry 100 exists with a value and is still refused: 99 is the highest index served.
    EXPECT_FALSE(config.GetIndexedEntry("L", 100, out, sizeof out));
}

TEST_F(CConfigTest, ListValues)
{
    files.Global("");
    // A list holds "value,name" elements separated by ";", and the first one that matches gives
    // the answer. The name "*" fits everyone, so for "v1,alice;v2,*" alice gets v1 and bob gets
    // v2. A stored text with no "," or ";" is the answer for any name.
    struct Case
    {
        const char* stored;
        const char* name;
        const char* answer; // null: not found
    } cases[] = {
        {"plain", "anyone", "plain"},       {"v1,alice;v2,*", "bob", "v2"},
        {"v1,alice;v2,*", "alice", "v1"},   {"v1,ali", "alice", "v1"}, // name part is a prefix of the name
        {"bob,answer", "bob", "answer"},                               // value part equals the name
        {"v1,alice;;v2,*", "bob", nullptr},                            // an empty element ends the list
        {"noComma;v2,bob", "bob", "v2"},                               // elements without "," are skipped
        {"v1,alice", "bob", nullptr},
    };
    for (const Case& c : cases)
    {
        // The file is rewritten for each row, and the view below is new each time, so no row sees
        // the list of the one before.
        files.Local(std::string("[U]\nL=") + c.stored + "\n");
        CConfig config;
        ASSERT_EQ(config.OpenLocalGlobal(0), CKR_OK);
        char out[32] = "x";
        const CK_RV rc = config.IsListed("U", "L", c.name, out, sizeof out);
        if (c.answer)
        {
            EXPECT_EQ(rc, CKR_OK) << c.stored << " / " << c.name;
            EXPECT_STREQ(out, c.answer) << c.stored << " / " << c.name;
        }
        else
            EXPECT_EQ(rc, CKR_FUNCTION_FAILED) << c.stored << " / " << c.name;
    }

    files.Local("[U]\nL=a,alice;b,bob;c,carol\n");
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocal(1, false), CKR_OK);
        // The old element for bob is taken out and the new one put in front, so a name stays in
        // the list once. The other elements keep their order.
        EXPECT_EQ(config.AddToList("U", "L", "bob", "B", 0), CKR_OK);
        // A key that does not exist yet starts a list with this one element.
        EXPECT_EQ(config.AddToList("U", "New", "x", "X", 0), CKR_OK);
        EXPECT_EQ(config.AddToList("U", "L", nullptr, "X", 0), CKR_FUNCTION_FAILED);
        char out[64];
        ASSERT_EQ(config.GetString("U", "L", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "B,bob;a,alice;c,carol");
        ASSERT_EQ(config.GetString("U", "New", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "X,x");
        // The last argument limits the number of elements: with 2, dave and bob stay and alice and
        // carol fall off the end. The 0 used above sets no limit.
        EXPECT_EQ(config.AddToList("U", "L", "dave", "D", 2), CKR_OK);
        ASSERT_EQ(config.GetString("U", "L", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "D,dave;B,bob");
        // A null value only removes the element for the name and adds nothing.
        EXPECT_EQ(config.AddToList("U", "L", "dave", nullptr, 0), CKR_OK);
        ASSERT_EQ(config.GetString("U", "L", out, sizeof out, false), CKR_OK);
        EXPECT_STREQ(out, "B,bob");
    }
}

TEST_F(CConfigTest, DeleteWithPatterns)
{
    files.Global("");
    files.Local("[Card A]\nx=1\n[Card B]\ny=2\n[Keep]\nMode_v61=a\nMode=b\nMore_v61=c\n");
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocal(1, false), CKR_OK);
        // A null key name deletes whole sections, and one call removes every section that matches.
        EXPECT_EQ(config.Delete("Card*", nullptr), CKR_OK);
        EXPECT_FALSE(config.HasSection("Card A"));
        EXPECT_FALSE(config.HasSection("Card B"));
        EXPECT_TRUE(config.HasSection("Keep"));
        EXPECT_EQ(config.Delete("Card*", nullptr), CKR_FUNCTION_FAILED) << "nothing left to match";
        // Here the pattern is matched against key names. Mode_v61 and More_v61 go, while Mode
        // stays, as its own deletion below shows by succeeding.
        EXPECT_EQ(config.Delete("Keep", "*_v61"), CKR_OK);
        EXPECT_EQ(config.Delete("Keep", "*_v61"), CKR_FUNCTION_FAILED);
        EXPECT_EQ(config.Delete("Keep", "Mode"), CKR_OK);
    }
    // Checked in the file as well, since the deletions above were seen only through the open view.
    EXPECT_EQ(ReadText(files.LocalPath()).find("Card"), std::string::npos);
    EXPECT_EQ(ReadText(files.LocalPath()).find("Mode"), std::string::npos);
    EXPECT_EQ(ReadText(files.LocalPath()).find("_v61"), std::string::npos);
}

TEST_F(CConfigTest, DeletePatternEndsWhenADeletionRemovesNothing)
{
    // A section name longer than the enumeration's 255 characters comes back
    // cut, so deleting it by that name removes nothing.
    const std::string longName(300, 'L');
    files.Global("");
    files.Local("[" + longName + "]\nk=v\n");
    CConfig config;
    ASSERT_EQ(config.OpenLocal(1, false), CKR_OK);
    config.Delete("L*", nullptr); // returns instead of restarting for ever
    // The outcome of Delete is not checked above: what counts is that the call came back and left
    // the section alone.
    EXPECT_TRUE(config.HasSection(longName.c_str()));
}

TEST_F(CConfigTest, MergeCopiesStoredTextsThroughTheFilter)
{
    files.Global("");
    const std::string source = files / "source.cfg";
    // Cardio shares its first letters with "Card A", Other is there to be filtered out, and the
    // data block stands outside the named sections.
    WriteText(source, "[Card A]\nv=a|no-such-program||b\n[Cardio]\nw=1\n[Other]\nz=1\n<pic = \nAAEC\n/>\n");
    files.Local("");
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocal(1, false), CKR_OK);
        // The filter is a list of section names separated by ";".
        EXPECT_EQ(config.MergeFrom(source.c_str(), "Card A;Cardio"), CKR_OK);
    }
    const std::string local = ReadText(files.LocalPath());
    // The stored text is copied, not its result: a resolved value would have arrived as v=b and
    // lost the condition.
    EXPECT_NE(local.find("v=a|no-such-program||b\r\n"), std::string::npos) << local;
    EXPECT_NE(local.find("w=1"), std::string::npos) << local;
    EXPECT_EQ(local.find("z=1"), std::string::npos) << local;
    CConfig check;
    ASSERT_EQ(check.OpenLocal(0, false), CKR_OK);
    uint8_t* bytes = nullptr;
    size_t count = 0;
    // The data block came along although the filter does not name it.
    ASSERT_EQ(check.GetData("pic", &bytes, &count), CKR_OK);
    // AAEC is base64 for the bytes 0, 1 and 2. The length is passed on both sides because a zero
    // byte would end a plain C string at once.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), count), std::string("\x00\x01\x02", 3));
    // GetData hands the buffer over to the caller, who releases it with free.
    std::free(bytes);
}

TEST_F(CConfigTest, MergeReportsAFailedCopy)
{
    files.Global("");
    files.Local("");
    const std::string source = files / "source.cfg";
    WriteText(source, "[S]\nk=v\n");
    // The source opens, but a view with nothing open takes no value: the
    // failed copy is the merge's result.
    CConfig empty;
    EXPECT_EQ(empty.MergeFrom(source.c_str(), nullptr), CKR_FUNCTION_FAILED);
    CConfig target;
    ASSERT_EQ(target.OpenLocal(1, false), CKR_OK);
    // The same source merges well into a writable view, so the failure above came from the target
    // and not from the source.
    EXPECT_EQ(target.MergeFrom(source.c_str(), nullptr), CKR_OK);
}

TEST_F(CConfigTest, MemoryAndHexSources)
{
    const char text[] = "[M]\nk=v\n";
    CConfig config;
    // The length leaves out the terminating zero, which would otherwise become part of the
    // content.
    ASSERT_EQ(config.OpenMemory(text, sizeof text - 1), CKR_OK);
    char* hex = nullptr;
    ASSERT_EQ(config.GetContentHex(&hex), CKR_OK);
    // Two upper-case digits for each byte, with nothing added: "[" is 5B and the closing line feed
    // 0A.
    EXPECT_STREQ(hex, "5B4D5D0A6B3D760A");

    CConfig again;
    // Refused are an empty text, an odd number of digits and characters that are not hex digits.
    // None of these failures keeps the view from being opened afterwards.
    EXPECT_EQ(again.OpenHex(""), CKR_FUNCTION_FAILED);
    EXPECT_EQ(again.OpenHex("5B4"), CKR_FUNCTION_FAILED);
    EXPECT_EQ(again.OpenHex("zz"), CKR_FUNCTION_FAILED);
    ASSERT_EQ(again.OpenHex(hex), CKR_OK);
    // Freed before the read below, so the view must not depend on the hex text once it is open.
    std::free(hex);
    char out[8];
    EXPECT_EQ(again.GetString("M", "k", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "v");
}

TEST_F(CConfigTest, WritesAreMirroredToTheConnectedConfiguration)
{
    files.Global("");
    const std::string mirror = files / "mirror.cfg";
    // The path of the folder without its last character, the separator, because the configured
    // text below brings its own "/".
    files.Environment().Set("H11_MIRROR_DIR", (files / "").substr(0, (files / "").size() - 1));
    // The variable between the percent signs has to be expanded before the path can be used.
    files.Local("[Install]\nConfiguration=%H11_MIRROR_DIR%/mirror.cfg\n");
    {
        CConfig config;
        ASSERT_EQ(config.OpenLocal(1, false), CKR_OK);
        EXPECT_EQ(config.SetString("S", "K", "v", false), CKR_OK);
    }
    // A single SetString reaches both files: the mirror gets the section with the entry, and the
    // local file gets the entry too.
    EXPECT_NE(ReadText(mirror).find("[S]\r\nK=v\r\n"), std::string::npos) << ReadText(mirror);
    EXPECT_NE(ReadText(files.LocalPath()).find("K=v\r\n"), std::string::npos);
}

// ---- Static configuration ---------------------------------------------------

std::string g_staticText;
// The location functions below are plain functions and can capture nothing, so the tests pass text
// and path through these globals. Both must be set before a view is opened.
std::string g_staticPath;

// Gives out a new malloc copy on each call, so the receiver can keep or release it without
// touching g_staticText. The length does not count the terminating zero, though the copy has one.
char* ReadStaticText(size_t* length)
{
    char* copy = static_cast<char*>(std::malloc(g_staticText.size() + 1));
    std::memcpy(copy, g_staticText.c_str(), g_staticText.size() + 1);
    *length = g_staticText.size();
    return copy;
}

CK_RV StaticGlobalPath(char* out, size_t size)
{
    // The path needs one byte more for its zero, so a length equal to size is already too much.
    // This check is what keeps the strcpy below within the buffer.
    if (g_staticPath.size() >= size)
        return CONFIG_NO_PATH;
    std::strcpy(out, g_staticPath.c_str());
    return CKR_OK;
}

class StaticConfigTest : public CConfigTest
{
protected:
    void SetUp() override
    {
        // Only a path: no file is created there unless a test does it, so what is read comes from
        // the static text.
        g_staticPath = files / "static";
        const ConfigLocationProvider provider{nullptr, StaticGlobalPath, ReadStaticText};
        ConfigSetLocationProvider(&provider);
    }
    // The provider is set for the whole process; left in place, it would decide the paths of the
    // tests that follow.
    void TearDown() override { ConfigSetLocationProvider(nullptr); }
};

TEST_F(StaticConfigTest, StaticTextStandsForTheGlobalFile)
{
    const std::string connected = files / "connected.cfg";
    WriteText(connected, "[Extra]\nc=1\n");
    // Directory is left empty on purpose, and Configuration names the file to be merged in.
    g_staticText = "[S]\nK=static\n[Install]\nDirectory=\nConfiguration=" + connected + "\n";
    CConfig config;
    ASSERT_EQ(config.OpenGlobal(0), CKR_OK);
    char out[300];
    EXPECT_EQ(config.GetString("S", "K", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "static");
    EXPECT_EQ(config.GetString("Extra", "c", out, sizeof out, false), CKR_OK)
        << "connected configuration merged";
    EXPECT_EQ(config.GetString("Install", "Directory", out, sizeof out, false), CKR_OK);
    // The empty Directory has been filled in by the open, with a path that ends in a slash.
    EXPECT_NE(out[0], 0);
    EXPECT_EQ(out[std::strlen(out) - 1], '/');
    EXPECT_EQ(ReadText(connected), "[Extra]\nc=1\n") << "the connected file is only read";

    // Conditions are still resolved in the view that merged.
    files.Local("");
    g_staticText = "[S]\nK=a|no-such-program||b\n[Install]\nConfiguration=" + connected + "\n";
    CConfig again;
    ASSERT_EQ(again.OpenGlobal(0), CKR_OK);
    EXPECT_EQ(again.GetString("S", "K", out, sizeof out, false), CKR_OK);
    // The text after "||" is taken because the program is not found. Had the merge kept the raw
    // text, the whole condition would come back here.
    EXPECT_STREQ(out, "b");
}

TEST_F(StaticConfigTest, ConnectionBackToTheStaticConfigurationEnds)
{
    // The configuration names its own path as the connected one. The file is created so that the
    // connection has something to open, and OpenGlobal must still return instead of following it
    // round and round.
    WriteText(g_staticPath, "");
    g_staticText = "[S]\nK=static\n[Install]\nConfiguration=" + g_staticPath + "\n";
    CConfig config;
    ASSERT_EQ(config.OpenGlobal(0), CKR_OK);
    char out[32];
    EXPECT_EQ(config.GetString("S", "K", out, sizeof out, false), CKR_OK);
    EXPECT_STREQ(out, "static");
}

// ---- Served seams ---------------------------------------------------------------

TEST_F(CConfigTest, ServesSingleGlobalValues)
{
    // The value is read through a free function, with no view opened by the caller.
    files.Global("[Install]\nBuild=42\n");
    std::string value;
    EXPECT_TRUE(ConfigReadGlobalValue("Install", "Build", value));
    EXPECT_EQ(value, "42");
    // A missing key is reported by the return value, so a caller has to check that before using
    // the text.
    EXPECT_FALSE(ConfigReadGlobalValue("Install", "Missing", value));
}

} // namespace
