// The text-level XML document: its exact bytes, since what it produces is
// what update descriptions digest and sign.  Written documents are checked
// as well-formed XML by xmllint.
#include "client/update/Xml.h"
#include "client/update/support/UpdateTestSupport.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace
{

using update_test::Peer;
using update_test::ReadText;

// Pins down the XML class byte by byte, since a digest over its output changes with a single
// blank. Small helpers load a text into a fresh document and return one result as a string, which
// lets most rules stand in a table of input and expected output. The remaining tests cover what a
// string cannot show: the size rules of the copying calls, the walk over tags, reading and writing
// files, and long or broken input. Files the class has written also go through xmllint as an
// independent check.
bool WellFormed(const std::string& path)
{
    return Peer("xmllint --noout '" + path + "'");
}

// Shows what loading alone does to a text, as SetText already normalises it.
std::string Loaded(const std::string& text)
{
    XML document;
    document.SetText(text.data(), text.size());
    return document.Text();
}

// The content of an element, or "absent".
std::string Element(const std::string& text, const char* name)
{
    XML document;
    document.SetText(text.data(), text.size());
    char buffer[256];
    return document.GetElement(name, buffer, sizeof buffer) ? buffer : "absent";
}

// The attribute's value, or "absent". An attribute whose real value is "absent" could not be told
// apart.
std::string Attribute(const std::string& text, const char* element, const char* attribute)
{
    XML document;
    document.SetText(text.data(), text.size());
    char buffer[256];
    return document.GetAttribute(element, attribute, buffer, sizeof buffer) ? buffer : "absent";
}

// What an operation leaves as the document.
std::string After(const std::string& text, const std::function<int(XML&)>& operation)
{
    XML document;
    document.SetText(text.data(), text.size());
    // The result goes in front of the text, as in "0:<A>x</A>", so a case checks both that an
    // operation failed and that it left the document alone.
    const int result = operation(document);
    return std::to_string(result) + ":" + document.Text();
}

} // namespace

// Each result is computed while the table is built; the loop at the end only compares, so one
// failing case does not hide the others.
TEST(Xml, TheTextRulesGiveTheseExactBytes)
{
    struct Case
    {
        const char* what;
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        // Normalisation.
        {"declaration, line ends and blanks next to tags",
         Loaded("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<A>\n  <B> x </B>\r\n</A>\n"),
         "<A><B>x</B></A>"},
        {"blanks inside content stay", Loaded("<A>a  b</A>"), "<A>a  b</A>"},
        {"a line end inside content goes", Loaded("<A>a\r\nb</A>"), "<A>ab</A>"},
        {"every processing instruction goes", Loaded("<A><?pi x?>y</A>"), "<A>y</A>"},
        {"an unterminated instruction runs to the end", Loaded("<A>x</A><?pi"), "<A>x</A>"},
        {"blanks inside a start tag stay", Loaded("<A  b=\"1\" >x</A>"), "<A  b=\"1\" >x</A>"},
        // Element lookup: the first occurrence counts.
        {"Info after InfoTitle is not found", Element("<InfoTitle>t</InfoTitle><Info>i</Info>", "Info"),
         "absent"},
        {"a start tag with attributes", Element("<A b=\"1\">x</A>", "A"), "x"},
        {"content ends at the first end tag", Element("<A><A>x</A></A>", "A"), "<A>x"},
        {"no end tag: absent", Element("<A>x", "A"), "absent"},
        {"unterminated start tag: absent", Element("<A b=\"1\"", "A"), "absent"},
        {"empty content", Element("<A></A>", "A"), ""},
        // Attributes.
        {"attribute value", Attribute("<Object Id=\"o1\" xmlns=\"n\">x</Object>", "Object", "xmlns"), "n"},
        {"name must follow a blank", Attribute("<Object xId=\"o1\">x</Object>", "Object", "Id"), "absent"},
        {"value not closed in the start tag", Attribute("<A b=\"1>x\"</A>", "A", "b"), "absent"},
        // Changes.
        {"xmlns goes before Id",
         After("<Object Id=\"o1\">x</Object>",
               [](XML& d) { return d.SetAttribute("Object", "xmlns", "ns"); }),
         "1:<Object xmlns=\"ns\" Id=\"o1\">x</Object>"},
        {"attribute of a missing element",
         After("<A>x</A>", [](XML& d) { return d.SetAttribute("B", "c", "1"); }), "0:<A>x</A>"},
        {"RemoveXmlns takes the first one of the start tag",
         After("<S Id=\"1\" xmlns=\"a\" xmlns=\"b\">x</S>", [](XML& d) { return d.RemoveXmlns("S"); }),
         "1:<S Id=\"1\" xmlns=\"b\">x</S>"},
        {"RemoveXmlns without one", After("<S>x xmlns=\"a\"</S>", [](XML& d) { return d.RemoveXmlns("S"); }),
         "1:<S>x xmlns=\"a\"</S>"},
        {"RemoveXmlns of an unclosed value",
         After("<S xmlns=\"a>x</S>", [](XML& d) { return d.RemoveXmlns("S"); }), "0:<S xmlns=\"a>x</S>"},
        {"Wrap and Append",
         After("<A>1</A>",
               [](XML& d) {
                   // The four calls return 1 each, hence the 4 in the expected text. A null name
                   // appends the content as it is, and null content gives an element with nothing
                   // inside.
                   return d.Append("B", "2") + d.Append(nullptr, "<C/>") + d.Append("D", nullptr) +
                          d.Wrap("R");
               }),
         "4:<R><A>1</A><B>2</B><C/><D></D></R>"},
        {"SelectElement keeps the product element",
         After("<Object Id=\"1\"><Vexlo xmlns=\"\"><T>1</T></Vexlo></Object>",
               [](XML& d) { return d.SelectElement(true); }),
         "1:<Vexlo xmlns=\"\"><T>1</T></Vexlo>"},
        {"SelectElement of the content",
         After("<Vexlo><T>1</T></Vexlo>", [](XML& d) { return d.SelectElement(false); }), "1:<T>1</T>"},
        {"SelectElement without it", After("<A>1</A>", [](XML& d) { return d.SelectElement(false); }),
         "0:<A>1</A>"},
        {"ReplaceAll grows and shrinks",
         After("<T>_ID_ _ID__ID_</T>",
               [](XML& d)
               {
                   // First a longer text, then an empty one, so the document both grows and
                   // shrinks. Three placeholders go and the blank between the first two stays.
                   d.ReplaceAll("_ID_", "<identifier>");
                   d.ReplaceAll("<identifier>", "");
                   return 1;
               }),
         "1:<T> </T>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(Xml, CopiesAndQueriesKeepTheirSizeRules)
{
    XML document;
    const std::string text = "<A><B>QUJDREVG</B></A>"; // "ABCDEF"
    document.SetText(text.data(), text.size());

    // The outer element: the size query, then exactly that room.
    size_t size = 0;
    // With a null buffer only the size is reported: 3 for <B>, 8 of content, 4 for </B> and 1 for
    // the terminator, 16 in all.
    ASSERT_EQ(document.GetElementOuter("B", nullptr, &size), 1);
    EXPECT_EQ(size, 16u);
    std::string outer(size, '?');
    size_t room = size - 1;
    EXPECT_EQ(document.GetElementOuter("B", outer.data(), &room), 0);
    // The size is passed by pointer and may have been changed by the refused call, so it is set
    // again.
    room = size;
    ASSERT_EQ(document.GetElementOuter("B", outer.data(), &room), 1);
    EXPECT_STREQ(outer.c_str(), "<B>QUJDREVG</B>");

    // Base64: the estimate for 8 characters is 6 bytes (((8 + 3) / 4) * 3);
    // one byte more is refused.
    size = 0;
    ASSERT_EQ(document.GetElementBase64("B", nullptr, &size), 1);
    EXPECT_EQ(size, 6u);
    uint8_t bytes[16] = {};
    // A variable of its own, so that size still holds the 6 that the call after it needs.
    size_t more = size + 1;
    EXPECT_EQ(document.GetElementBase64("B", bytes, &more), 0);
    ASSERT_EQ(document.GetElementBase64("B", bytes, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), "ABCDEF");

    // Content and text: the terminator must fit.
    char buffer[32];
    // The content has 8 characters, so 8 bytes leave no place for the terminator and 9 are just
    // enough.
    EXPECT_EQ(document.GetElement("B", buffer, 8), 0);
    EXPECT_EQ(document.GetElement("B", buffer, 9), 1);
    // Without a buffer the call only tells whether the element is there.
    EXPECT_EQ(document.GetElement("B", nullptr, 0), 1);
    EXPECT_EQ(document.GetText(buffer, text.size()), 0);
    EXPECT_EQ(document.GetText(buffer, 0), 0);
    ASSERT_EQ(document.GetText(buffer, text.size() + 1), 1);
    EXPECT_EQ(buffer, text);
    XML empty;
    // Filled beforehand, so the empty string below shows that the terminator was really written.
    buffer[0] = 'x';
    EXPECT_EQ(empty.GetText(buffer, 1), 1);
    EXPECT_STREQ(buffer, "");
}

// A tag is reported when it stands at the very start or directly behind an end tag, which yields
// the siblings and skips what is nested first inside them.
TEST(Xml, NextTagWalksTheTagsThatFollowEndTags)
{
    XML document;
    const std::string text =
        "<Time>1</Time><Version a=\"1\">2</Version></x><VeryLongElementName>3</VeryLongElementName>"
        "<Mode>4<In>5</In></Mode>tail<Last>";
    document.SetText(text.data(), text.size());
    std::string names;
    // Room for 15 characters and the terminator. VeryLongElementName has 19 and is skipped without
    // ending the walk, as Mode after it is still found.
    char name[16];
    size_t index = 0;
    while (document.NextTag(name, sizeof name, &index))
        names += std::string(name) + ";";
    // The too long name and "In" (inside Mode, after no end tag) are passed
    // over; "Last" follows no end tag directly.
    EXPECT_EQ(names, "Time;Version;Mode;");
    // Once the walk is over, a further call with the same index stays at 0.
    EXPECT_EQ(document.NextTag(name, sizeof name, &index), 0);

    XML endFirst;
    // 7 is the whole text, 4 characters of </a> and 3 of <b>. An end tag without a start is enough
    // to make the next tag count.
    endFirst.SetText("</a><b>", 7);
    index = 0;
    ASSERT_EQ(endFirst.NextTag(name, sizeof name, &index), 1);
    EXPECT_STREQ(name, "b");
}

TEST(Xml, FlushWritesTheDocumentOnceAndOnlyWhenAsked)
{
    ScopedTempFolder folder;
    const std::string path = folder / "content.xml";
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before it is read.
        std::ofstream(path)
            << "<?xml version=\"1.0\"?>\n<Vexlo xmlns=\"\">\n <Time>20261219120000Z</Time>\n</Vexlo>\n";
        XML document;
        ASSERT_EQ(document.ReadFile(path.c_str()), 1);
        EXPECT_EQ(document.Text(), "<Vexlo xmlns=\"\"><Time>20261219120000Z</Time></Vexlo>");
        // Goes through a changing call, though with nothing to add, so the document is let go
        // after an Append and without a Flush.
        document.Append(nullptr, "");
        // Released without a flush: the file stays as it was.
    }
    // The declaration and its line end are dropped on loading, so finding them shows that the file
    // was not rewritten.
    EXPECT_NE(ReadText(path).find("<?xml version=\"1.0\"?>\n"), std::string::npos);

    XML document;
    document.ReadFile(path.c_str());
    ASSERT_EQ(document.SetAttribute("Vexlo", "Id", "u1"), 1);
    // With true the declaration is written in front of the text; the Flush(false) further down
    // writes the text alone.
    ASSERT_EQ(document.Flush(true), 1);
    EXPECT_EQ(ReadText(path), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Vexlo Id=\"u1\" xmlns=\"\">"
                              "<Time>20261219120000Z</Time></Vexlo>");
    EXPECT_TRUE(WellFormed(path));
    // Flushing also lets go of the file: name and text are empty afterwards, and the object would
    // have to read again before further use.
    EXPECT_TRUE(document.FileName().empty());
    EXPECT_TRUE(document.Text().empty());

    // A missing file gives an empty document that writes a new one.
    const std::string fresh = folder / "fresh.xml";
    XML created;
    // A missing file counts as success, and its path is kept for the Flush that creates it.
    ASSERT_EQ(created.ReadFile(fresh.c_str()), 1);
    EXPECT_TRUE(created.Text().empty());
    created.Append("Time", "1");
    created.Wrap("Vexlo");
    ASSERT_EQ(created.Flush(false), 1);
    EXPECT_EQ(ReadText(fresh), "<Vexlo><Time>1</Time></Vexlo>");
    EXPECT_TRUE(WellFormed(fresh));
}

TEST(Xml, LongAndUnterminatedInputsStayInsideTheText)
{
    // Under the sanitizers every lookup must stop at the end of the text.
    const std::string many(200000, '<');
    // An attribute value that is never closed, so the search for its quote runs to the end of the
    // text.
    const std::string opened = "<A b=\"" + std::string(100000, 'x');
    const std::string blanks = "<A>" + std::string(100000, ' ') + "<B>" + std::string(100000, ' ');
    // 50000 end tags with no start tag, each of which is a place where NextTag looks for a
    // following tag.
    const std::string ends = []
    {
        std::string text;
        for (int i = 0; i < 50000; ++i)
            text += "</a>";
        return text;
    }();
    for (const std::string& text :
         {many, opened, blanks, ends, std::string("<"), std::string("</"), std::string("<?")})
    {
        XML document;
        document.SetText(text.data(), text.size());
        char buffer[64];
        size_t size = 0;
        // None of the texts holds a complete element or a closed attribute value, so the three
        // lookups all report nothing found.
        EXPECT_EQ(document.GetElement("A", buffer, sizeof buffer), 0);
        EXPECT_EQ(document.GetElementOuter("B", nullptr, &size), 0);
        EXPECT_EQ(document.GetAttribute("A", "b", buffer, sizeof buffer), 0);
        size_t index = 0;
        // The names do not matter here; the point is that the walk comes to an end for each text.
        while (document.NextTag(buffer, sizeof buffer, &index))
        {
        }
        // Returns 1 even where there is no such element, because nothing was left to remove; 0 is
        // for an xmlns whose value is not closed.
        EXPECT_EQ(document.RemoveXmlns("A"), 1);
    }
    // The blanks next to tags all go, in one pass over the text.
    XML document;
    document.SetText(blanks.data(), blanks.size());
    EXPECT_EQ(document.Text(), "<A><B>");
}
