/*
 * Checks how CConfigFile restructures a text: old section names become new ones, and sections are
 * merged, sorted, renamed or cleared of comments. A test feeds the text in through a file or
 * SetContent, runs an operation and compares the exact result. A file on disk changes when a
 * writable item is closed; an item filled by SetContent is compared in memory through Content.
 * Lines end in LF in memory and in CR LF on disk, so the expected strings differ between the two
 * kinds.
 */
#include "foundation/config/CConfigFile.h"
#include "foundation/config/ConfigTestFiles.h"

#include "platform/support/TestEnvironment.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace
{

// Asks for the length with a null buffer, then fetches the text into a string of that size. The
// length counts no terminating zero, so the result compares directly with a literal.
std::string Content(CConfigFile& item)
{
    size_t size = 0;
    item.GetContent(nullptr, &size);
    std::string text(size, '\0');
    item.GetContent(text.data(), &size);
    return text;
}

class ConfigUpgradeTest : public testing::Test
{
protected:
    std::string Path() const { return m_folder / "uvn.cfg"; }
    ScopedTempFolder m_folder;
};

// The entry "1=Alpha" names another section, and that one is renamed too: [Alpha] becomes
// [SmartCardProfile Alpha]. IMAGE2 and Bmpx stand in both of the last two sections with different
// values, to show which side wins.
const char* const kLegacy = "; settings\r\n"
                            "[Soft Tokens]\r\nPath=/var/tok\r\n"
                            "[PCSC]\r\nReader=Any\r\n"
                            "[InitProfiles]\r\n1=Alpha\r\n"
                            "[Alpha]\r\nPin=4\r\n"
                            "[Credential Provider]\r\nBMP1=a.bmp\r\nIMAGE2=b.png\r\nBmpx=c\r\nOther=1\r\n"
                            "[Dialog Presentation]\r\nIMAGE2=B.PNG\r\nBmpx=different\r\n";

TEST_F(ConfigUpgradeTest, LegacyFileReadsUpgradedAndChangesOnlyWhenWritten)
{
    const std::string path = Path();
    WriteText(path, kLegacy);
    {
        CConfigFile item;
        ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
        EXPECT_EQ(ItemValue(item, "SoftToken", "Path"), "/var/tok");
        EXPECT_EQ(ItemValue(item, "Soft Tokens", "Path"), "<missing>");
        EXPECT_EQ(ItemValue(item, "SmartCardReader PCSC", "Reader"), "Any");
        EXPECT_EQ(ItemValue(item, "SmartCardProfile", "1"), "Alpha");
        EXPECT_EQ(ItemValue(item, "SmartCardProfile Alpha", "Pin"), "4");
        EXPECT_EQ(ItemValue(item, "Dialog Presentation", "BMP1"), "a.bmp");
        EXPECT_EQ(ItemValue(item, "CredentialProvider", "BMP1"), "<missing>");
        // IMAGE2 goes from here although the target already has one, and the target keeps its own
        // B.PNG. Bmpx stays in both sections, so starting with the same letters is not enough to
        // be moved.
        EXPECT_EQ(ItemValue(item, "CredentialProvider", "IMAGE2"), "<missing>");
        EXPECT_EQ(ItemValue(item, "CredentialProvider", "Bmpx"), "c");
        EXPECT_EQ(ItemValue(item, "Dialog Presentation", "Bmpx"), "different");
    }
    EXPECT_EQ(ReadText(path), kLegacy);

    CConfigFile item;
    ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
    // No value was set, so the upgrade done while opening is what makes Close write. BMP1 lands
    // behind the entries that [Dialog Presentation] already had.
    EXPECT_EQ(item.Close(true), CKR_OK);
    EXPECT_EQ(ReadText(path), "; settings\r\n"
                              "[SoftToken]\r\nPath=/var/tok\r\n"
                              "[SmartCardReader PCSC]\r\nReader=Any\r\n"
                              "[SmartCardProfile]\r\n1=Alpha\r\n"
                              "[SmartCardProfile Alpha]\r\nPin=4\r\n"
                              "[CredentialProvider]\r\nBmpx=c\r\nOther=1\r\n"
                              "[Dialog Presentation]\r\nIMAGE2=B.PNG\r\nBmpx=different\r\nBMP1=a.bmp\r\n");
}

TEST_F(ConfigUpgradeTest, ForcedUpgradeMergesIntoTheNewSection)
{
    struct Case
    {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        // The new section's values win; its section goes.
        {"[Admin Utility]\nMode=1\nKeep=old\n[General]\nMode=2\n", "[General]\nMode=2\nKeep=old"},
        // Header names compare without letter case, like every reader.
        {"[soft tokens]\nA=1\n[SoftToken]\nB=2\n", "[SoftToken]\nA=1\nB=2"},
        // Only header lines are renamed, not values that look like them.
        {"[Compress]\nnote=[Compress]\n", "[SmartCard Compress]\nnote=[Compress]\n"},
        // "Smart Card" does not match "Smart Card Reader".
        {"[Smart Card Reader]\nx=1\n[Smart Card]\ny=2\n", "[SmartCardReader]\nx=1\n[SmartCard]\ny=2\n"},
        // A picture found only by the parse-tree rules does not loop.
        {"[CredentialProvider]\nOther=1\n[CredentialProvider]\nBMP1=a\n", nullptr},
    };
    for (const auto& test : cases)
    {
        CConfigFile item;
        ASSERT_EQ(item.SetContent(test.before, strlen(test.before)), CKR_OK);
        // Without force nothing happens: none of these is a legacy file.
        EXPECT_EQ(item.UpgradeSections(false), CKR_OK);
        EXPECT_EQ(Content(item), test.before);
        EXPECT_EQ(item.UpgradeSections(true), CKR_OK) << test.before;
        if (test.after)
        {
            EXPECT_EQ(Content(item), test.after) << test.before;
        }
    }
    // The read-only form of the last case: its tree lookups see BMP1, the
    // line reader that deletes does not, and the upgrade still ends.
    const std::string path = Path();
    WriteText(path, "[CredentialProvider]\nOther=1\n[CredentialProvider]\nBMP1=a\n");
    CConfigFile item;
    ASSERT_EQ(item.Open(false, path.c_str(), true), CKR_OK);
    EXPECT_EQ(item.UpgradeSections(true), CKR_OK);
    EXPECT_EQ(ItemValue(item, "Dialog Presentation", "BMP1"), "a");
}

// The order A, b, C shows a comparison without letter case; by byte value C would come before b.
// Sorting also rebuilds the text: the head comment and the indent of k go, and one blank line
// follows each section. The data block stays behind [A].
TEST_F(ConfigUpgradeTest, SortPutsSectionsInNameOrder)
{
    const std::string path = Path();
    WriteText(path, "; head\n[b]\n  k=1\n\n\n[A]\nx=2\n<Pic = \nAAEC\n/>\n[C]\n");
    CConfigFile item;
    ASSERT_EQ(item.Open(true, path.c_str(), true), CKR_OK);
    EXPECT_EQ(item.SortSections(), CKR_OK);
    EXPECT_EQ(item.Close(true), CKR_OK);
    EXPECT_EQ(ReadText(path), "[A]\r\nx=2\r\n<Pic = \r\nAAEC\r\n/>\r\n\r\n[b]\r\nk=1\r\n\r\n[C]\r\n\r\n");

    // A text of data blocks alone keeps them.
    const std::string blocks = "; c\n\n<Pic = \nAAEC\n/>";
    ASSERT_EQ(item.SetContent(blocks.data(), blocks.size()), CKR_OK);
    EXPECT_EQ(item.SortSections(), CKR_OK);
    uint8_t* data = nullptr;
    size_t count = 0;
    ASSERT_EQ(item.GetData("Pic", &data, &count), CKR_OK);
    // The decoded bytes begin with a zero, so the expected string needs its length given, or it
    // would be empty.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), std::string("\x00\x01\x02", 3));
    // GetData hands over a buffer that the caller has to free.
    free(data);
    char name[8];
    uint32_t index = 0;
    EXPECT_EQ(item.EnumDataNames(name, sizeof(name), &index), CKR_OK);
    EXPECT_STREQ(name, "Pic");
}

TEST_F(ConfigUpgradeTest, StripCommentsRemovesCommentAndBlankLines)
{
    CConfigFile item;
    // Lines starting with ; or // go, as do empty lines and those made of blanks. The # line and
    // the indent of x stay. ";tail" covers a last line without a line end.
    const std::string text = "; c\n\n  \n// x\n[A]\n#keep\n  x=1\n\n;tail";
    ASSERT_EQ(item.SetContent(text.data(), text.size()), CKR_OK);
    item.StripComments();
    EXPECT_EQ(Content(item), "[A]\n#keep\n  x=1\n");
}

TEST_F(ConfigUpgradeTest, RenameSection)
{
    CConfigFile item;
    const std::string text = "[Old]\nk=1\n[Other]\nk=2\n";
    ASSERT_EQ(item.SetContent(text.data(), text.size()), CKR_OK);
    // A missing section counts as success and changes nothing.
    EXPECT_EQ(item.RenameSection("Absent", "New"), CKR_OK);
    EXPECT_EQ(item.RenameSection("Old", "A much longer name"), CKR_OK);
    EXPECT_EQ(Content(item), "[A much longer name]\nk=1\n[Other]\nk=2\n");
    // The ] would end the header early, so the name is refused and the text stays as it was.
    EXPECT_EQ(item.RenameSection("Other", "Bad]Name"), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Content(item), "[A much longer name]\nk=1\n[Other]\nk=2\n");
}

} // namespace
