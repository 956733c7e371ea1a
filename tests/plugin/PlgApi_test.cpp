// The plug-in API through its exports: the limits of the boundary, the
// host's trace callback, and the dispatch a host sees (conversions, long
// results in pieces, method names).
#include "foundation/language/Language.h"
#include "plugin/support/PlgFixture.h"

#include <cstdio>
#include <string>

namespace
{

using PlgBoundary = PlgHandleTest;

std::string Name(size_t length)
{
    std::string name = "Name";
    name.resize(length, 'x');
    return name;
}

// The language text of an id, as the engine reads it.
std::string LanguageText(uintptr_t id)
{
    char buffer[256] = {};
    LanguageGetString(id, buffer, sizeof buffer);
    return buffer;
}

// Bytes of 0x80 and above as '%' and two upper-case hex digits.
std::string EncodeHigh(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
    {
        if (c < 0x80)
        {
            out += static_cast<char>(c);
            continue;
        }
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        out += escape;
    }
    return out;
}

} // namespace

TEST_F(PlgBoundary, NamesOfUpTo128CharactersReachTheEngine)
{
    struct Case
    {
        size_t length;
        bool passed;
    };
    for (const Case& c : {Case{128, true}, Case{129, false}})
    {
        SCOPED_TRACE(c.length);
        const std::string name = Name(c.length);
        // The engine's access check refuses a name no table lists: its
        // trace line shows that the name got there.
        HostTrace::Clear();
        PlgSetProperty(m_handle, name.c_str(), "v");
        EXPECT_EQ(HostTrace::Has("Plg - SetProperty '" + name + "' BLOCKED"), c.passed);
        const char* text = PlgGetProperty(m_handle, name.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(HostTrace::Has("Plg - GetProperty '" + name + "' BLOCKED"), c.passed);
        const char* item = PlgEnumProperty(m_handle, name.c_str(), "0");
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item, "");
        EXPECT_EQ(HostTrace::Has("Plg - EnumProperty '" + name + "' BLOCKED"), c.passed);
        // A refused method is the engine's 1; an over-long name is refused
        // at the boundary.
        EXPECT_EQ(PlgInvoke(m_handle, name.c_str()), c.passed ? 1 : 19);
        EXPECT_EQ(HostTrace::Has("Plg - Invoke '" + name + "' BLOCKED"), c.passed);
        EXPECT_EQ(HostTrace::Count("Plg - Parameter type BLOCKED (unknown)"), c.passed ? 4u : 0u);
    }
}

TEST_F(PlgBoundary, ValuesOfUpTo16MiBCharactersReachTheEngine)
{
    for (size_t length : {size_t{0x1000000}, size_t{0x1000001}})
    {
        SCOPED_TRACE(length);
        HostTrace::Clear();
        const std::string value(length, 'a');
        PlgSetProperty(m_handle, "Data", value.c_str());
        const std::string traced = "Plg - SetProperty 'Data'='" + std::string(256, 'a') + "...' (" +
                                   std::to_string(length) + " bytes)";
        EXPECT_EQ(HostTrace::Has(traced), length == 0x1000000);
    }
}

TEST_F(PlgBoundary, IndexTextsOfUpTo4CharactersReachTheEngine)
{
    // "100" is the highest index the engine reads; "1000" passes the
    // boundary and is refused by the engine's access check, which traces
    // nothing for an index; "10000" never reaches the engine.
    struct Case
    {
        const char* index;
        const char* trace;
    };
    for (const Case& c : {Case{"100", "Plg - EnumProperty 'Slot:100'='[null]'"}, Case{"1000", nullptr},
                          Case{"10000", nullptr}})
    {
        SCOPED_TRACE(c.index);
        HostTrace::Clear();
        EXPECT_STREQ(PlgEnumProperty(m_handle, "Slot", c.index), "");
        if (c.trace)
            EXPECT_TRUE(HostTrace::Has(c.trace)) << HostTrace::Text();
        else
            EXPECT_FALSE(HostTrace::Has("Plg - EnumProperty")) << HostTrace::Text();
    }
}

TEST_F(PlgBoundary, NullArgumentsGetTheStaticEmptyTextsAnd19)
{
    const char* unknown = PlgGetProperty(m_handle, "NoSuchName");
    ASSERT_NE(unknown, nullptr);
    EXPECT_STREQ(unknown, "");
    // The same static text for every empty answer of a read.
    EXPECT_EQ(PlgGetProperty(nullptr, "Version"), unknown);
    EXPECT_EQ(PlgGetProperty(m_handle, nullptr), unknown);
    EXPECT_EQ(PlgGetProperty(m_handle, Name(129).c_str()), unknown);
    const char* noItem = PlgEnumProperty(nullptr, "Slot", "0");
    ASSERT_NE(noItem, nullptr);
    EXPECT_STREQ(noItem, "");
    EXPECT_EQ(PlgEnumProperty(m_handle, nullptr, "0"), noItem);
    EXPECT_EQ(PlgEnumProperty(m_handle, "Slot", nullptr), noItem);
    EXPECT_EQ(PlgInvoke(nullptr, "Reset"), 19);
    EXPECT_EQ(PlgInvoke(m_handle, nullptr), 19);
    EXPECT_EQ(PlgInvoke(m_handle, "NoSuchMethod"), 1);
    HostTrace::Clear();
    PlgSetProperty(nullptr, "Name", "v");
    PlgSetProperty(m_handle, nullptr, "v");
    PlgSetProperty(m_handle, "Name", nullptr);
    PlgClear(nullptr);
    PlgFinalize(nullptr);
    PlgSetParentWnd(nullptr, 1);
    EXPECT_TRUE(HostTrace::All().empty()) << HostTrace::Text();
}

TEST_F(PlgBoundary, InitializeWithoutAnOutPointerGivesNothing)
{
    HostTrace::Clear();
    EXPECT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(HostTrace::Has("Plugin - Bad argument"));
    EXPECT_FALSE(HostTrace::Has("Plugin - Created"));
}

// ---- The host's trace callback --------------------------------------------------

using PlgTraceLines = PlgHandleTest;

TEST_F(PlgTraceLines, LinesCarryTheMessageAloneAndEndInALineFeed)
{
    HostTrace::Clear();
    PlgSetProperty(m_handle, "Label", "first");
    const std::vector<std::string> lines = HostTrace::All();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Plg - SetProperty 'Label'='first'\n");
}

TEST_F(PlgTraceLines, ValuesAreTracedAsTheRulesSay)
{
    struct Case
    {
        const char* name;
        std::string value;
        const char* expected; // null: no line
    };
    const std::string cut = std::string(256, 'b');
    const Case cases[] = {
        {"Password", "123456", "Plg - SetProperty 'Password'='********'\n"},
        {"unlockpassword", "99", "Plg - SetProperty 'unlockpassword'='********'\n"},
        {"Cache|Entry", "eA==", "Plg - SetProperty 'Cache|Entry'='********'\n"},
        {"Data", "shown", "Plg - SetProperty 'Data'='shown'\n"}, // secret only when read
        {"Data", std::string(300, 'b'), nullptr},
        // Only a row without a value check lets control bytes through.
        {"ClipboardText", "two\nlines", nullptr},
        {"ClipboardText", "tab\there", nullptr},
        {"TraceInfo", "Host - a line of its own", "Host - a line of its own\n"},
        {"TraceInfo", "Host - 100% %s %n", "Host - 100% %s %n\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value.substr(0, 20));
        HostTrace::Clear();
        PlgSetProperty(m_handle, c.name, c.value.c_str());
        // (Less the reads of the configuration that the access check makes.)
        std::vector<std::string> lines = HostTrace::All();
        std::erase_if(lines, [](const std::string& line) { return line.rfind("Config - ", 0) == 0; });
        if (c.value.size() == 300)
        {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "Plg - SetProperty 'Data'='" + cut + "...' (300 bytes)\n");
        }
        else if (c.expected)
        {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.expected);
        }
        else
            EXPECT_TRUE(lines.empty()) << HostTrace::Text();
    }
}

TEST_F(PlgTraceLines, ANullCallbackStopsTheLines)
{
    PlgSetProperty(m_handle, "Label", "before");
    EXPECT_TRUE(HostTrace::Has("'Label'='before'"));
    PlgSetTraceCallback(nullptr);
    HostTrace::Clear();
    PlgSetProperty(m_handle, "Label", "after");
    EXPECT_EQ(PlgInvoke(m_handle, "Reset"), 0);
    EXPECT_TRUE(HostTrace::All().empty()) << HostTrace::Text();
    // Installed again, the lines come back.
    HostTrace::Start();
    PlgSetProperty(m_handle, "Label", "again");
    EXPECT_TRUE(HostTrace::Has("'Label'='again'"));
}

// ---- Dispatch as a host sees it ------------------------------------------------------

using PlgDispatch = PlgHandleTest;

TEST_F(PlgDispatch, AnApplicationXTypePercentEncodesHighBytesOfResults)
{
    const std::string plain = LanguageText(1501);
    ASSERT_NE(EncodeHigh(plain), plain) << "the text needs a byte of 0x80 or above";
    EXPECT_EQ(PlgGetProperty(m_handle, "String1501"), plain);
    // A message type changes only the message type.
    PlgSetProperty(m_handle, "Type", "Question");
    EXPECT_EQ(PlgGetProperty(m_handle, "String1501"), plain);
    PlgSetProperty(m_handle, "Type", "application/x-uvn");
    EXPECT_EQ(PlgGetProperty(m_handle, "String1501"), EncodeHigh(plain));
    PlgSetProperty(m_handle, "Type", "Question");
    EXPECT_EQ(PlgGetProperty(m_handle, "String 1501"), EncodeHigh(plain));
    // Another application type (and one of 64 characters, which empties
    // it) gives results as they are.
    PlgSetProperty(m_handle, "Type", "application/json");
    EXPECT_EQ(PlgGetProperty(m_handle, "String1501"), plain);
    PlgSetProperty(m_handle, "Type", "application/x-uvn");
    PlgSetProperty(m_handle, "Type", ("application/x-" + std::string(50, 'y')).c_str());
    EXPECT_EQ(PlgGetProperty(m_handle, "String1501"), plain);
}

TEST_F(PlgDispatch, PercentEncodedValuesReachThePartsDecoded)
{
    HostTrace::Clear();
    PlgSetProperty(m_handle, "TraceInfo", "Host%20-%20caf%C3%A9");
    EXPECT_EQ(HostTrace::All(), std::vector<std::string>{"Host - caf\xC3\xA9\n"});
    // A decoded number takes effect: the result comes in pieces of 4.
    PlgSetProperty(m_handle, "MaxResponse", "%34");
    EXPECT_EQ(std::string(PlgGetProperty(m_handle, "String1301")).size(), 4u);
    // Only the escapes are decoded: a '+' (as Base64 values hold) stays.
    HostTrace::Clear();
    PlgSetProperty(m_handle, "TraceInfo", "Host%20-%20a+b/c%3D");
    EXPECT_TRUE(HostTrace::Has("Host - a+b/c=\n")) << HostTrace::Text();
    HostTrace::Clear();
    PlgSetProperty(m_handle, "TraceInfo", "Host - 1+1 50% off");
    EXPECT_TRUE(HostTrace::Has("Host - 1+1 50% off\n")) << HostTrace::Text();
}

TEST_F(PlgDispatch, MaxResponseGivesALongValueInPieces)
{
    const std::string whole = LanguageText(1301);
    ASSERT_EQ(whole.size(), 10u);
    PlgSetProperty(m_handle, "MaxResponse", "4");
    EXPECT_EQ(PlgGetProperty(m_handle, "String1301"), whole.substr(0, 4));
    EXPECT_EQ(PlgGetProperty(m_handle, "MoreResponse"), whole.substr(4, 4));
    EXPECT_EQ(PlgGetProperty(m_handle, "MoreResponse"), whole.substr(8));
    EXPECT_STREQ(PlgGetProperty(m_handle, "MoreResponse"), "");
    // Clear keeps MaxResponse and the held remainder.
    EXPECT_EQ(PlgGetProperty(m_handle, "String1301"), whole.substr(0, 4));
    PlgClear(m_handle);
    EXPECT_EQ(PlgGetProperty(m_handle, "moreresponse"), whole.substr(4, 4));
    // A new long result replaces the remainder; MaxResponse 0 gives it whole.
    EXPECT_EQ(PlgGetProperty(m_handle, "String1301"), whole.substr(0, 4));
    PlgSetProperty(m_handle, "MaxResponse", "0");
    EXPECT_EQ(PlgGetProperty(m_handle, "String1301"), whole);
    EXPECT_EQ(PlgGetProperty(m_handle, "MoreResponse"), whole.substr(4));
}

TEST_F(PlgDispatch, MethodNamesIgnoreLetterCase)
{
    for (const char* method : {"Reset", "reset", "RESET"})
    {
        SCOPED_TRACE(method);
        HostTrace::Clear();
        EXPECT_EQ(PlgInvoke(m_handle, method), 0);
        EXPECT_TRUE(HostTrace::Has("Plg - Clear ... done"));
        EXPECT_TRUE(HostTrace::Has(std::string("Plg - Invoke '") + method + "' ... 0"));
    }
    // A name no table lists is refused before the dispatch.
    struct Case
    {
        const char* method;
        const char* trace;
    };
    for (const Case& c : {Case{"NoSuchMethod", "' BLOCKED"}, Case{"Resets", "' BLOCKED"}})
    {
        SCOPED_TRACE(c.method);
        HostTrace::Clear();
        EXPECT_EQ(PlgInvoke(m_handle, c.method), 1);
        EXPECT_TRUE(HostTrace::Has(std::string("Plg - Invoke '") + c.method + c.trace)) << HostTrace::Text();
        EXPECT_FALSE(HostTrace::Has("Plg - Clear"));
    }
}

TEST_F(PlgDispatch, TextsWithoutAValueAreTracedAsNull)
{
    // The first request that binds the client traces its slot events.
    PlgGetProperty(m_handle, "TokenPresent");
    HostTrace::Clear();
    EXPECT_STREQ(PlgGetProperty(m_handle, "Signature"), "");
    EXPECT_STREQ(PlgGetProperty(m_handle, "Data"), "");
    EXPECT_EQ(HostTrace::Starting("Plg - "),
              (std::vector<std::string>{"Plg - GetProperty 'Signature'='[null]'\n",
                                        "Plg - GetProperty 'Data'='[null]'\n"}));
    // Menu texts lose their accelerator marks.
    const std::string menu = LanguageText(1132);
    ASSERT_NE(menu.find('&'), std::string::npos);
    std::string expected = menu;
    std::erase(expected, '&');
    EXPECT_EQ(PlgGetProperty(m_handle, "String1132"), expected);
}
