#include "foundation/helper/ProcessHelper.h"

#include "platform/Process.h"
#include "platform/Ui.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace
{

// A desktop of three processes: this test program, a second process of the
// same program (a forked child) and another program (sleep).
//   wOther   Shell    "Other"     other program
//   wFrame   Frame    ""          this process
//     wEdit  Edit     "Text"      this process
//   wBlank   target   ""          this process (class matches, no title)
//   wHost    Widget   "Host"      same program
//     wHosted Target  "Hosted"    this process, inside the other process
//       wGrand Leaf   "Grand"     this process
//   wHolder  Holder   ""          other program
//     wDeep  Deep     "In other"  this process, inside a foreign program
class WindowSearchTest : public ::testing::Test
{
public:
    UiWindow wOther = 0, wFrame = 0, wEdit = 0, wBlank = 0, wHost = 0, wHosted = 0, wGrand = 0, wHolder = 0,
             wDeep = 0;

protected:
    void SetUp() override
    {
        UiResetScript();
        m_self = uint32_t(getpid());
        m_twin = fork();
        if (m_twin == 0)
        {
            pause();
            _exit(0);
        }
        ASSERT_GT(m_twin, 0);
        m_foreign = ProcessStart("/bin/sleep", {"60"});
        ASSERT_GT(m_foreign, 0);
        const uint32_t twin = uint32_t(m_twin), foreign = uint32_t(m_foreign);
        wOther = UiScriptAddWindow(0, foreign, "Shell", "Other");
        wFrame = UiScriptAddWindow(0, m_self, "Frame", "");
        wEdit = UiScriptAddWindow(wFrame, m_self, "Edit", "Text");
        wBlank = UiScriptAddWindow(0, m_self, "target", "");
        wHost = UiScriptAddWindow(0, twin, "Widget", "Host");
        wHosted = UiScriptAddWindow(wHost, m_self, "Target", "Hosted");
        wGrand = UiScriptAddWindow(wHosted, m_self, "Leaf", "Grand");
        wHolder = UiScriptAddWindow(0, foreign, "Holder", "");
        wDeep = UiScriptAddWindow(wHolder, m_self, "Deep", "In other");
        ASSERT_NE(wDeep, 0u);
    }
    void TearDown() override
    {
        UiResetScript();
        for (pid_t child : {m_twin, m_foreign})
            if (child > 0)
            {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
    }

    uint32_t m_self = 0;
    pid_t m_twin = -1, m_foreign = -1;
};

TEST_F(WindowSearchTest, ProcessWindowsByClassAcrossProcessesOfTheSameProgram)
{
    const struct
    {
        int process; // 0 current, 1 this process by id, 2 twin, 3 foreign
        const char* windowClass;
        UiWindow WindowSearchTest::*expected; // null: none
    } cases[] = {
        {0, nullptr, &WindowSearchTest::wFrame}, // first top-level window of the process
        {3, nullptr, &WindowSearchTest::wOther},
        {2, nullptr, &WindowSearchTest::wHost},
        {1, "EDIT", &WindowSearchTest::wEdit},     // below an own window, A-Z folded
        {1, "Target", &WindowSearchTest::wHosted}, // skips the untitled one, finds it in the twin
        {1, "Leaf", &WindowSearchTest::wGrand},    // any depth below the twin's window
        {2, "Widget", &WindowSearchTest::wHost},
        {1, "Frame", nullptr}, // matching class without a title
        {1, "Deep", nullptr},  // windows of a foreign program are not searched
        {3, "Deep", nullptr},  // nor is a window of another process the result
        {1, "Missing", nullptr},
    };
    for (const auto& c : cases)
    {
        const uint32_t ids[] = {0, m_self, uint32_t(m_twin), uint32_t(m_foreign)};
        const UiWindow expected = c.expected ? this->*c.expected : 0;
        EXPECT_EQ(HelperFindProcessWindow(ids[c.process], c.windowClass), expected)
            << c.process << " " << (c.windowClass ? c.windowClass : "-");
    }
}

TEST_F(WindowSearchTest, TitleSearchDescendsByDepth)
{
    const struct
    {
        const char* title;
        const char* windowClass;
        int depth;
        UiWindow WindowSearchTest::*expected;
    } cases[] = {
        {"Host", nullptr, 1, &WindowSearchTest::wHost}, // contains: "Host" is also in "Hosted"
        {"osted", nullptr, 1, nullptr},                 // a child window, top level only
        {"osted", nullptr, 2, &WindowSearchTest::wHosted},
        {"Grand", nullptr, 2, &WindowSearchTest::wGrand}, // children include their descendants
        {nullptr, "holder", 1, &WindowSearchTest::wHolder},
        {"", nullptr, 1, &WindowSearchTest::wOther}, // any title
        {"Other", "Shell", 1, &WindowSearchTest::wOther},
        {"Other", "Frame", 1, nullptr},
        {"In", "DEEP", 1, nullptr},
        {"In", "DEEP", 2, &WindowSearchTest::wDeep},
        {nullptr, nullptr, 0, &WindowSearchTest::wOther},
    };
    for (const auto& c : cases)
    {
        WindowTitleSearch search{c.title, c.windowClass, c.depth, 0};
        UiEnumWindows(HelperMatchWindowProc, reinterpret_cast<intptr_t>(&search));
        EXPECT_EQ(search.found, c.expected ? this->*c.expected : 0)
            << (c.title ? c.title : "-") << " " << (c.windowClass ? c.windowClass : "-") << " " << c.depth;
        EXPECT_EQ(search.depth, c.depth);
    }
    // A search that has its window stops at once.
    WindowTitleSearch done{"Host", nullptr, 1, wEdit};
    EXPECT_FALSE(UiEnumWindows(HelperMatchWindowProc, reinterpret_cast<intptr_t>(&done)));
    EXPECT_EQ(done.found, wEdit);
}

TEST(UiWindows, WalkOrderAndWindowTexts)
{
    UiResetScript();
    const UiWindow a = UiScriptAddWindow(0, 7, "ClassA", "Title A");
    const UiWindow a1 = UiScriptAddWindow(a, 7, "C", "a1");
    const UiWindow b = UiScriptAddWindow(0, 8, "ClassB", "");
    const UiWindow a2 = UiScriptAddWindow(a, 7, "C", "a2");
    const UiWindow a11 = UiScriptAddWindow(a1, 9, "C", "a11");
    EXPECT_EQ(UiScriptAddWindow(12345, 1, "X", "x"), 0u);

    static std::vector<UiWindow> seen;
    const auto collect = [](UiWindow window, intptr_t stopAt)
    {
        seen.push_back(window);
        return window != UiWindow(stopAt);
    };
    seen.clear();
    EXPECT_TRUE(UiEnumWindows(collect, 0));
    EXPECT_EQ(seen, (std::vector<UiWindow>{a, b}));
    seen.clear();
    EXPECT_TRUE(UiEnumChildWindows(a, collect, 0));
    EXPECT_EQ(seen, (std::vector<UiWindow>{a1, a11, a2}));
    seen.clear();
    EXPECT_FALSE(UiEnumChildWindows(a, collect, intptr_t(a11)));
    EXPECT_EQ(seen, (std::vector<UiWindow>{a1, a11}));
    EXPECT_FALSE(UiEnumChildWindows(12345, collect, 0));

    uint32_t process = 0;
    EXPECT_TRUE(UiGetWindowProcessId(a11, &process));
    EXPECT_EQ(process, 9u);
    EXPECT_FALSE(UiGetWindowProcessId(0, &process));
    char text[5];
    EXPECT_EQ(UiGetWindowText(a, text, sizeof text), 4);
    EXPECT_STREQ(text, "Titl");
    EXPECT_EQ(UiGetClassName(b, text, sizeof text), 4);
    EXPECT_STREQ(text, "Clas");
    EXPECT_EQ(UiGetWindowText(b, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    UiResetScript();
    EXPECT_FALSE(UiGetWindowProcessId(a, &process));
}

} // namespace
