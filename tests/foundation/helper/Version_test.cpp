/*
 * Checks how version texts and named values are read from the version record of a module file, and
 * how the program's own version is traced. Most tests write small module files with chosen records
 * into a temporary folder and read them back. A null path asks for the running module, whose
 * expected values come from the build's version constants. The trace test collects lines through a
 * callback into a global list and supplies its settings through a global object, so it must
 * install and remove both around the calls.
 */
#include "foundation/helper/Version.h"

#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"
#include "platform/VersionInfo.h"
#include "platform/support/TestEnvironment.h"
#include "platform/support/VersionFiles.h"
#include "support/GlobalSettings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace
{
// An empty file name becomes a null path, which means the running module. The size may be smaller
// than the real buffer to test texts that do not fit, but must not exceed 64.
std::string Version(const std::string& file, int parts, bool product, bool dotted, bool special,
                    size_t size = 64)
{
    char buffer[64] = "unchanged";
    EXPECT_EQ(HelperGetFileVersion(file.empty() ? nullptr : file.c_str(), parts, product, dotted, special,
                                   buffer, size),
              1);
    return buffer;
}

class VersionTest : public testing::Test
{
protected:
    // A module file whose record holds the given values.
    std::string Module(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& entries)
    {
        const std::string path = m_folder / name;
        EXPECT_TRUE(MakeModuleWithRecord(MakeVersionRecord(entries), path));
        return path;
    }

    // Each test gets its own folder, so module names need to be unique only within one test.
    ScopedTempFolder m_folder;
};

TEST_F(VersionTest, FileVersionTexts)
{
    const std::string plain = Module("plain.so", {{"\\FileVersion", "1.2.3.4"},
                                                  {"\\ProductVersion", "6.9.0.0"},
                                                  {"\\Translation", "040904b0"},
                                                  {"SpecialBuild", "beta 2"}});
    const std::string large =
        Module("large.so", {{"\\FileVersion", "123.0.0.0"}, {"\\ProductVersion", "10.0.0.0"}});
    const std::string empty = Module("empty.so", {{"\\FileVersion", "6.10.0.0"},
                                                  {"\\ProductVersion", "6.0.10.0"},
                                                  {"\\Translation", "040904b0"},
                                                  {"SpecialBuild", ""}});
    const struct
    {
        std::string file;
        int parts;
        bool product;
        bool dotted;
        // Adds the SpecialBuild text in parentheses, if the record has a translation and the text
        // is not empty.
        bool special;
        const char* expected;
    } cases[] = {
        {plain, 4, false, true, false, "1.2.3.4"},
        {plain, 4, false, false, false, "01020304"},
        {plain, 2, false, true, false, "1.2"},
        {plain, 3, false, false, false, "010203"},
        {plain, 4, false, true, true, "1.2.3.4 (beta 2)"},
        {plain, 4, true, true, false, "6.9"},
        {plain, 4, true, false, true, "06090000 (beta 2)"},
        {plain, 0, false, true, false, ""},
        {large, 4, false, true, false, "23.0"},
        {large, 4, false, false, false, "23000000"},
        {large, 4, true, true, false, "10.0"},
        {large, 4, true, true, true, "10.0"}, // no translation: no special build
        {empty, 4, false, true, true, "6.10"},
        {empty, 4, true, true, false, "6.0.10"},
        {empty, 2, true, true, false, "6.0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.file << " " << c.parts << c.product << c.dotted << c.special);
        EXPECT_EQ(Version(c.file, c.parts, c.product, c.dotted, c.special), c.expected);
    }
    // A text that does not fit, and files without a version, give nothing.
    EXPECT_EQ(Version(plain, 4, false, true, true, 8), "");
    EXPECT_EQ(Version("/bin/true", 4, false, true, false), "");
    EXPECT_EQ(Version(m_folder / "missing", 4, false, true, false), "");
}

TEST_F(VersionTest, OwnModuleVersion)
{
    char expected[64];
    // Follows the undotted form from the table above: two digits for each part, modulo 100.
    std::snprintf(expected, sizeof expected, "%.2u%.2u%.2u%.2u", UVN_VERSION_MAJOR % 100,
                  UVN_VERSION_MINOR % 100, UVN_VERSION_PATCH % 100, UVN_VERSION_BUILD % 100);
    EXPECT_EQ(Version("", 4, false, false, false), expected);
    // The program file carries the same record as the code running in it.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(Version(program, 4, true, true, true), Version("", 4, true, true, true));
}

TEST_F(VersionTest, VersionValues)
{
    const std::string module = Module(
        "values.so", {{"\\Translation", "040904b0"}, {"FileDescription", "Vexlo Tool"}, {"Comments", ""}});
    // Holds a description but no translation, and without one the named value is not found.
    const std::string bare = Module("bare.so", {{"FileDescription", "no translation"}});
    const struct
    {
        std::string file;
        const char* name;
        // The terminating null counts: "Vexlo Tool" has 10 characters, so 11 bytes succeed and 10
        // report nothing found. An empty value, such as Comments, is reported as not found too.
        size_t size;
        const char* expected; // null: not found
    } cases[] = {
        {module, "FileDescription", 64, "Vexlo Tool"},
        {module, "FileDescription", 11, "Vexlo Tool"},
        {module, "FileDescription", 10, nullptr},
        {module, "Comments", 64, nullptr},
        {module, "Missing", 64, nullptr},
        {bare, "FileDescription", 64, nullptr},
        {"", "ProductName", 64, UVN_VERSION_PRODUCT},
        {"", "CompanyName", 64, UVN_VERSION_COMPANY},
        {"/bin/true", "ProductName", 64, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file + " " + c.name);
        char buffer[64] = "";
        EXPECT_EQ(HelperGetVersionValue(c.file.empty() ? nullptr : c.file.c_str(), c.name, buffer, c.size),
                  c.expected != nullptr);
        if (c.expected)
        {
            EXPECT_STREQ(buffer, c.expected);
        }
    }
}

// Global because the trace callback is a plain function and is handed nothing but the line and its
// length.
std::vector<std::string> g_lines;
void CaptureLine(const char* line, int32_t length)
{
    // Builds the text from the given length, then strips the line ends so that whole lines can be
    // compared exactly.
    std::string text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    g_lines.push_back(text);
}

// Stands in for the global configuration between Install and Remove; keys are written as
// "section/key".
GlobalSettings g_config;

TEST_F(VersionTest, LogVersionTracesModuleVersionAndPackageOnce)
{
    g_lines.clear();
    g_config.Install();
    g_config["Install/Build"] = "build-1234567890-long";
    // Forgets a build read earlier in this process; otherwise the value set above might never be
    // looked up.
    HelperResetVersionCache();
    TraceSetCallback(CaptureLine);
    char path[260] = "";
    HelperLogVersion(path, sizeof path);
    g_config.clear(); // read once per process: still the first build below
    // A null buffer of size 0 is accepted when the caller does not want the path; the lines are
    // traced all the same.
    HelperLogVersion(nullptr, 0);
    // Ends the capture before the version calls below, so g_lines holds only what the two log
    // calls traced.
    TraceSetCallback(nullptr);
    g_config.Remove();

    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(std::string(path), program);
    char version[64];
    HelperGetFileVersion(nullptr, 4, false, true, true, version, sizeof version);
    const std::string loaded = "Helper - Loaded '" + program + "'";
    // The package name is cut to 15 characters: "build-1234567890-long" becomes "build-123456789".
    const std::string versionLine = std::string("Helper - Version ") + version + " package 'build-123456789'";
    std::vector<std::string> relevant;
    // Keeps just the two kinds of line under test, as others may be traced in between. Both calls
    // must give the same pair in the same order, the second from the remembered build.
    for (const std::string& line : g_lines)
        if (line.rfind("Helper - Loaded", 0) == 0 || line.rfind("Helper - Version", 0) == 0)
            relevant.push_back(line);
    EXPECT_EQ(relevant, (std::vector<std::string>{loaded, versionLine, loaded, versionLine}));

    // Without a configured build the package shows "-".
    HelperResetVersionCache();
    // The settings were removed above, so after the reset there is no build to find. The version
    // line is the last one traced, which is why looking at the back of the list is enough.
    g_lines.clear();
    TraceSetCallback(CaptureLine);
    HelperLogVersion(nullptr, 0);
    TraceSetCallback(nullptr);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.back(), std::string("Helper - Version ") + version + " package '-'");
}
} // namespace
