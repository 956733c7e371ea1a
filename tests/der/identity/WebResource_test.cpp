/*
 * Exercises the check file that covers the web files of a folder: creating it, listing and
 * checksumming the files, and validating a folder against it, through the Helper functions and the
 * "-validate" administration command. Every test starts from a freshly written folder, with the
 * global configuration variable naming the check.cfg inside it. Expected checksums come from the
 * openssl command. Verdicts are read twice, from the return value and from trace lines, which a
 * callback collects in a global list for the tests to search.
 */
#include "der/identity/OpenSslDigestCommand.h"
#include "der/identity/WebResource.h"
#include "foundation/helper/AdminDispatch.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/trace/Trace.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace
{

// Global because the trace callback is a plain function without a context argument.
std::vector<std::string> g_lines;

void Record(const char* line, int32_t length)
{
    // The length given is used, so the copy does not rely on a terminating zero.
    g_lines.emplace_back(line, static_cast<size_t>(length));
}

void Write(const std::string& path, const std::string& content)
{
    // An ofstream does not create missing folders and would fail without a word, so the parents
    // come first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the content is complete before
    // the next call reads the file.
    std::ofstream(path, std::ios::binary) << content;
}

// The checksum text by the openssl command: first 16 hex digits of SHA-1.
std::string OpenSslChecksum(const std::string& path)
{
    return identitytest::OpenSslDigestPrefix("-sha1", path);
}

// Takes the entries that end in ";": "a;b;" gives a and b, while text after the last ";" is
// dropped. A null list gives no items.
std::vector<std::string> Items(const char* list)
{
    std::vector<std::string> items;
    std::string text = list ? list : "";
    for (size_t start = 0, end; (end = text.find(';', start)) != std::string::npos; start = end + 1)
        items.push_back(text.substr(start, end - start));
    return items;
}

bool Traced(const std::string& text)
{
    return std::any_of(g_lines.begin(), g_lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class WebResourceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failure here skips the test body, before Populate removes or writes anything.
        ASSERT_FALSE(m_dir.Path().empty());
        Populate();
        m_env.Set(CONFIG_GLOBAL_VARIABLE, m_web + "/check.cfg");
        // Lines left by an earlier test would otherwise satisfy Traced.
        g_lines.clear();
        TraceSetCallback(Record);
    }
    void TearDown() override { TraceSetCallback(nullptr); }

    // A fresh web folder.
    void Populate()
    {
        // Also removes check.cfg and files added by a test, so a second call gives the same start
        // as the first.
        std::filesystem::remove_all(m_web);
        Write(m_web + "/index.html", "<html>page</html>");
        Write(m_web + "/app.JS", "let a = 1;");
        Write(m_web + "/style/site.css", "body{}");
        // The length is explicit because the content holds a zero byte, where a plain literal
        // would be cut.
        Write(m_web + "/img/logo.png", std::string("\x89PNG\0\x01", 6));
        Write(m_web + "/notes.txt", "not checked");
    }

    // Must be declared before m_web, whose initializer uses it.
    ScopedTempFolder m_dir;
    ScopedEnvironment m_env;
    std::string m_web = m_dir / "webdlg";
};

TEST_F(WebResourceTest, ListsAndChecksumsAgreeWithOpenSsl)
{
    char* files = nullptr;
    char* sums = nullptr;
    // The doubled slash at the end must not show in the listed paths.
    ASSERT_TRUE(HelperCreateCheckFile((m_web + "//").c_str(), &files, &sums));
    const std::vector<std::string> expected = {m_web + "/app.JS", m_web + "/img/logo.png",
                                               m_web + "/index.html", m_web + "/style/site.css"};
    EXPECT_EQ(Items(files), expected);
    std::vector<std::string> oracle;
    for (const std::string& file : expected)
        oracle.push_back(OpenSslChecksum(file));
    // The sums stand in the order of the files, one for one.
    EXPECT_EQ(Items(sums), oracle);
    free(files);
    free(sums);

    char* all = HelperListFiles(m_web.c_str(), nullptr);
    EXPECT_EQ(Items(all).size(), 5u);
    char* allSums = HelperChecksumFiles(all);
    EXPECT_EQ(Items(allSums).size(), 5u);
    free(all);
    free(allSums);
    // A missing file is skipped without an empty entry, so two names give one sum.
    char* some = HelperChecksumFiles((m_web + "/missing.js;" + m_web + "/index.html;").c_str());
    EXPECT_EQ(Items(some), std::vector<std::string>{OpenSslChecksum(m_web + "/index.html")});
    free(some);
    EXPECT_EQ(HelperListFiles((m_dir / "absent").c_str(), nullptr), nullptr);
}

TEST_F(WebResourceTest, AdministrationCommandsCreateAndCheck)
{
    // The dispatcher can find "-validate" once the commands are registered.
    WebResourceRegisterCommands();
    EXPECT_EQ(AdminDispatch(("-validate create " + m_web).c_str(), ADMIN_SOURCE_COMMAND_LINE), 0);
    EXPECT_TRUE(std::filesystem::exists(m_web + "/check.cfg"));
    EXPECT_EQ(AdminDispatch(("-validate check " + m_web).c_str(), ADMIN_SOURCE_COMMAND_LINE), 0);
    EXPECT_TRUE(Traced("Helper - Validate '" + m_web + "' ... OK"));
}

TEST_F(WebResourceTest, ValidationFindsChangedAndNewFiles)
{
    ASSERT_TRUE(HelperCreateCheckFile(m_web.c_str(), nullptr, nullptr));
    EXPECT_TRUE(HelperValidateResources(m_web.c_str()));
    EXPECT_TRUE(Traced("Helper - Validate '" + m_web + "' ... OK"));

    struct Change
    {
        const char* file;
        const char* content; // null: removed
        bool valid;
    } changes[] = {
        {"/app.JS", "let a = 2;", false},   // changed script
        {"/img/new.gif", "GIF89a", false},  // new image
        {"/evil;x.js", "alert(1)", false},  // a ";" in the name does not hide it
        {"/notes.txt", "changed", true},    // not a web file
        {"/style/site.css", nullptr, true}, // removed
    };
    for (const Change& c : changes)
    {
        // Undoes the change of the row before, so one row tests one change.
        Populate();
        ASSERT_TRUE(HelperCreateCheckFile(m_web.c_str(), nullptr, nullptr));
        const std::string path = m_web + c.file;
        if (c.content)
            Write(path, c.content);
        else
            std::remove(path.c_str());
        g_lines.clear();
        EXPECT_EQ(HelperValidateResources(m_web.c_str()), c.valid) << c.file;
        EXPECT_EQ(Traced("Helper - Bad file '" + path + "'"), !c.valid) << c.file;
        EXPECT_EQ(Traced("... FAILED"), !c.valid) << c.file;
    }
}

TEST_F(WebResourceTest, FolderWithoutEntryIsValidAndSilent)
{
    ASSERT_TRUE(HelperCreateCheckFile(m_web.c_str(), nullptr, nullptr));
    const std::string other = m_dir / "otherdlg";
    Write(other + "/page.html", "anything");
    g_lines.clear();
    EXPECT_TRUE(HelperValidateResources(other.c_str()));
    for (const std::string& line : g_lines)
        EXPECT_EQ(line.find("Helper - "), std::string::npos) << line;
}

} // namespace
