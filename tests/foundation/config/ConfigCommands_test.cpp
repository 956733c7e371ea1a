/*
 * Runs the commands that write, delete, sort, merge and embed configurations on files in a temp
 * folder, then compares exit codes and the exact bytes left behind. The static tests patch a copy
 * of this very program, since it carries the marked area itself, and start that copy as a child to
 * see what it reads from its own area. The child writes its report to a file named by an
 * environment variable and ends before a test runs. Parent and child both need the test protector
 * set before an area is encoded or decoded. Protector, location provider and trace callback are
 * shared by the whole process, so the fixture clears them after each test.
 */
#include "foundation/config/ConfigCommands.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/config/ConfigStatic.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"
#include "platform/support/TestEnvironment.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

// Opening at the end lets tellg give the size for a single read. A file that cannot be opened
// gives an empty string, the same answer as an empty file.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return std::string();
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // The unnamed stream is destroyed at the end of this statement, so the bytes are written out
    // before the caller runs a command on the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Lets expectations be written with plain line feeds: "a\n" becomes "a\r\n". The input must not
// hold carriage returns before its line feeds, or they would be doubled.
std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// A stand-in for the data protection of the area: a keyed byte transform
// that is not its own inverse, so a swapped direction shows.
bool TestProtector(bool protect, const void* name, size_t nameLength, void* data, size_t size)
{
    // Refuses sizes that are not whole 8-byte blocks and names that are not as long as the marker,
    // so a caller that forgets the padding or passes another name fails here.
    if (size == 0 || size % 8 || nameLength != CONFIG_STATIC_MARKER_SIZE)
        return false;
    const uint8_t* key = static_cast<const uint8_t*>(name);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
    {
        // The step depends on the position as well as the name, so equal bytes do not give equal
        // output. With a name byte of 0x10 at i = 2 it is 0x10 + 14 + 1 = 0x1F; the sums wrap at
        // 256, and subtracting undoes them exactly.
        const uint8_t k = static_cast<uint8_t>(key[i % nameLength] + 7 * i + 1);
        bytes[i] = static_cast<uint8_t>(protect ? bytes[i] + k : bytes[i] - k);
    }
    return true;
}

// The marker is fetched at run time and handed over with its size, as it may hold zero bytes.
// Writing it out as a literal here could put a second copy into the program, which the tests
// require to hold just one.
std::string Marker()
{
    uint8_t marker[CONFIG_STATIC_MARKER_SIZE];
    ConfigStaticMarker(marker);
    return std::string(reinterpret_cast<const char*>(marker), sizeof marker);
}

// Counts overlapping hits too, because the search resumes one byte behind the last hit: "aa"
// stands twice in "aaa". The needle must not be empty. memmem is used because program files
// contain zero bytes.
size_t CountOf(const std::string& haystack, const std::string& needle)
{
    size_t count = 0;
    const char* p = haystack.data();
    const char* const end = p + haystack.size();
    while (const void* hit = memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size()))
    {
        ++count;
        p = static_cast<const char*>(hit) + 1;
    }
    return count;
}

size_t FindIn(const std::string& haystack, const std::string& needle)
{
    const void* hit = memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string::npos;
}

// When this program runs as the child of the static-configuration test, it
// reports what it finds in its own area, then ends before any test runs.
const char kChildVariable[] = "UVN_TEST_STATIC_CHILD";

class StaticChild : public ::testing::Environment
{
public:
    // In a normal run the variable is not set and this returns at once. In the child it does the
    // whole job and does not return to the test framework.
    void SetUp() override
    {
        const char* out = std::getenv(kChildVariable);
        if (!out)
            return;
        // The protector has to be in place before the area is read, as the text is stored
        // protected. The locations are installed before the global configuration is opened, so
        // that the path is found the way a program finds it.
        ConfigStaticSetProtector(TestProtector);
        ConfigLocationsInstall();
        size_t length = 0;
        char* text = ConfigStaticRead(&length);
        // The buffers start out zeroed, so a failed lookup shows as an empty line in the report
        // rather than as random bytes.
        char global[260] = {};
        ConfigGetGlobalPath(global, sizeof global);
        char level[32] = {};
        CConfig config;
        if (config.OpenGlobal(0) == CKR_OK)
            config.GetString("Trace", "Level", level, sizeof level, false);
        {
            // The inner block closes the stream before _exit, which runs no destructors and would
            // lose text still in the buffer.
            std::ofstream file(out, std::ios::binary | std::ios::trunc);
            // The text comes last because it has line ends of its own; path and level take one
            // line each. "none" stands for an area without readable text.
            file << global << '\n'
                 << level << '\n'
                 << (text ? std::string(text, length) : std::string("none"));
        }
        std::free(text);
        config.Close(true);
        // Ends the process without running tests or exit handlers. RunChild takes status 0 as the
        // sign that the report was written.
        _exit(0);
    }
};

// The initializer registers the environment before main runs. The test framework takes ownership
// of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_staticChild =
    ::testing::AddGlobalTestEnvironment(new StaticChild);

// Runs the program file as a child that reports its static configuration.
std::string RunChild(const std::string& program, const std::string& out)
{
    // Copies the parent's variables and adds the one that names the report file, so the child runs
    // with the same environment otherwise.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=" + out);
    // The pointers are taken only when env is complete: a later push_back could move the strings
    // and leave envp pointing at freed memory.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The environment reports before the first test would run.
    std::string filter = "--gtest_filter=ConfigStaticTest.ProgramAsBuiltCarriesOneEmptyArea";
    char* argv[] = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the child's standard output so that it does not mix with the parent's test output;
    // the report travels through the file instead.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself. The failure texts returned below cannot equal
    // an expected report, which starts with "static", so the comparison at the caller fails and
    // shows the reason.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return ReadBytes(out);
}

std::vector<std::string> g_trace;
// Keeps the line without its last character, so expectations are written without a line end. The
// length must be at least 1, as 0 would turn into a huge size.
void RecordTrace(const char* line, int32_t length)
{
    g_trace.emplace_back(line, static_cast<size_t>(length) - 1);
}

// Gives each test its own TEMP and registry inside the temp folder, so that leftovers of a command
// can be found by looking into "temp". The global override variable is removed because it would
// take precedence over the other locations.
class ConfigCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Set("TEMP", m_folder / "temp");
        std::filesystem::create_directories(m_folder / "temp");
        m_environment.Set("UVN_REGISTRY", m_folder / "registry");
        m_environment.Unset("UVN_CONFIG_GLOBAL");
        ConfigStaticSetProtector(TestProtector);
    }
    void TearDown() override
    {
        ConfigStaticSetProtector(nullptr);
        ConfigSetLocationProvider(nullptr);
        TraceSetCallback(nullptr);
    }

    std::string Path(const std::string& name) const { return m_folder / name; }

    int Run(int (*command)(const char*), const std::string& line) { return command(line.c_str()); }

    // A copy of this test program, executable.
    std::string CopyProgram(const std::string& name)
    {
        const std::string copy = Path(name);
        std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
        // Sets a known mode, whatever mode the built program has; the patch test later expects
        // exactly 0755 to survive.
        chmod(copy.c_str(), 0755);
        return copy;
    }

    // Declared before m_environment and therefore destroyed after it, so the folder outlasts the
    // object that set variables pointing into it.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

TEST_F(ConfigCommandsTest, SetConfigWritesTextAndHexValues)
{
    const std::string file = Path("set.cfg");
    EXPECT_EQ(Run(ConfigWriteCommand, "-setconfig -file " + file + " -section S -entry K -value 0x414243"),
              0);
    EXPECT_EQ(Run(ConfigWriteCommand, "-setconfig -file " + file + " -section S -entry T -value \"a b\""), 0);
    EXPECT_EQ(Run(ConfigWriteCommand, "-setconfig -file " + file + " -section \"Trace Call\" -entry E"), 0);
    // 0x414243 is stored as the bytes 0x41 0x42 0x43, "ABC". The quotes keep the blank in a value
    // or section name, and a missing -value gives an empty entry. A new section gets an empty line
    // in front, even at the start of the file.
    EXPECT_EQ(ReadBytes(file), Crlf("\n[S]\nK=ABC\nT=a b\n\n[Trace Call]\nE=\n"));

    // Incomplete or empty command lines change nothing.
    const std::string before = ReadBytes(file);
    // Missing -entry or -file gives 1, while an empty or null command line gives -1.
    EXPECT_EQ(Run(ConfigWriteCommand, "-setconfig -file " + file + " -section S -value 1"), 1);
    EXPECT_EQ(Run(ConfigWriteCommand, "-setconfig -section S -entry K -value 1"), 1);
    EXPECT_EQ(ConfigWriteCommand(""), -1);
    EXPECT_EQ(ConfigWriteCommand(nullptr), -1);
    EXPECT_EQ(ReadBytes(file), before);

    // A path over 259 characters is refused, not cut to another file's name.
    const std::string longPath = Path(std::string(300 - Path("").size(), 'p'));
    // The file name is filled up to bring the whole path to 300 characters: a folder part of 20
    // would leave 280 times "p".
    EXPECT_EQ(Run(ConfigWriteCommand, "-setconfig -file " + longPath + " -section S -entry K -value 1"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path() + "/temp"));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_folder.Path()))
        ++files;
    EXPECT_EQ(files, 2u) << "only set.cfg and temp";

    // A value with a line end would break the file: the write fails.
    EXPECT_NE(ConfigWriteValue(file.c_str(), "S", "K", "0x410A42"), CKR_OK);
    // 0x410A42 decodes to "A", a line feed and "B". The refused write must leave the earlier
    // content as it was, byte for byte.
    EXPECT_EQ(ReadBytes(file), before);
}

TEST_F(ConfigCommandsTest, DelConfigDeletesEntriesSectionsPatternsAndFiles)
{
    const std::string file = Path("del.cfg");
    WriteBytes(file, "[A]\nk=1\nj=2\n[B]\nx=1\n[C1]\ny=1\n[C2]\ny=2\n[D]\nz=1\n");
    EXPECT_EQ(Run(ConfigDeleteCommand, "-delconfig -file " + file + " -section A -entry k"), 0);
    EXPECT_EQ(Run(ConfigDeleteCommand, "-delconfig -file " + file + " -section B"), 0);
    EXPECT_EQ(Run(ConfigDeleteCommand, "-delconfig -file " + file + " -section C*"), 0);
    // Entry k, section B and both sections matching C* are gone, while j keeps section A alive.
    // The input had plain line feeds; rewriting the file turned them into CR LF.
    EXPECT_EQ(ReadBytes(file), Crlf("[A]\nj=2\n[D]\nz=1\n"));
    // A pattern that matches nothing fails.
    EXPECT_EQ(Run(ConfigDeleteCommand, "-delconfig -file " + file + " -section X*"), 1);
    // No path: nothing to do.
    EXPECT_EQ(Run(ConfigDeleteCommand, "-delconfig -section A"), 0);
    EXPECT_TRUE(HelperFileExists(file.c_str()));
    // Only a path: the whole file.
    EXPECT_EQ(Run(ConfigDeleteCommand, "-delconfig -file " + file), 0);
    EXPECT_FALSE(HelperFileExists(file.c_str()));
    EXPECT_EQ(ConfigDeleteCommand(""), -1);
}

TEST_F(ConfigCommandsTest, SortConfigForLinuxDropsWindowsSettings)
{
    const std::string text = "; comment\n[View]\nA=1\n[Trace]\nLevel=1\nLevel_v61=2\nLevel_v1=3\n_v61=4\n"
                             "[CSP]\nB=1\n[Soft Tokens]\nPath=x\nPath_v100=y\n[CredentialProvider Pin]\nC=1\n"
                             "[Alpha]\nD_v10=1\nE=2\n";
    const std::string linux = Path("linux.cfg");
    WriteBytes(linux, text);
    EXPECT_EQ(Run(ConfigModeCommand, "-sortconfig -file " + linux + " -mode LINUX"), 0);
    // View, CSP and the CredentialProvider section are dropped, as are entries with a name
    // followed by "_v" and two digits, such as Level_v61 and D_v10. One digit (Level_v1), three
    // digits (Path_v100) or no name in front (_v61) keeps an entry. Sections are sorted, "Soft
    // Tokens" becomes "SoftToken", the comment goes, and line ends are plain line feeds.
    EXPECT_EQ(ReadBytes(linux), "[Alpha]\nE=2\n\n[SoftToken]\nPath=x\nPath_v100=y\n\n"
                                "[Trace]\nLevel=1\nLevel_v1=3\n_v61=4\n\n");

    const std::string windows = Path("windows.cfg");
    WriteBytes(windows, text);
    EXPECT_EQ(Run(ConfigModeCommand, "-sortconfig -file " + windows + " -mode windows"), 0);
    // This mode keeps every section and entry, but still sorts, renames and drops the comment, and
    // writes CR LF. The order ignores case: "CredentialProvider Pin" comes before "CSP", which a
    // plain byte comparison would reverse. Entries keep their order within a section.
    EXPECT_EQ(ReadBytes(windows),
              Crlf("[Alpha]\nD_v10=1\nE=2\n\n[CredentialProvider Pin]\nC=1\n\n[CSP]\nB=1\n\n"
                   "[SoftToken]\nPath=x\nPath_v100=y\n\n[Trace]\nLevel=1\nLevel_v61=2\n"
                   "Level_v1=3\n_v61=4\n\n[View]\nA=1\n\n"));

    // A variant in a second section of the same name cannot be deleted;
    // the walk still ends.
    const std::string twice = Path("twice.cfg");
    WriteBytes(twice, "[T]\nK_v61=1\n[T]\nK_v62=2\n");
    EXPECT_EQ(Run(ConfigModeCommand, "-sortconfig -file " + twice + " -mode unix"), 0);
    // Only the first variant is checked, since K_v62 stands in the second [T] and is out of reach.
    EXPECT_EQ(ReadBytes(twice).find("K_v61"), std::string::npos);

    EXPECT_EQ(Run(ConfigModeCommand, "-sortconfig -mode unix"), 1);
}

TEST_F(ConfigCommandsTest, MergeConfigCopiesTheFilteredSections)
{
    const std::string source = Path("source.cfg");
    WriteBytes(source, "[A]\nb=2\n[Trace]\nx=1\n[Trace Call]\ny=1\n[Other]\nz=2\n");
    const std::string target = Path("target.cfg");
    WriteBytes(target, "[Z]\nkeep=1\n[A]\na=1\n");
    EXPECT_EQ(
        Run(ConfigCopyCommand, "-mergeconfig -write " + target + " -read " + source + " -sections Tr;Oth"),
        0);
    // "Tr" selects both Trace and Trace Call, "Oth" selects Other. Section A of the source is not
    // selected, so b=2 stays out although the target has an A as well. The target's own entries
    // are kept and its sections sorted.
    EXPECT_EQ(ReadBytes(target), Crlf("[A]\na=1\n\n[Other]\nz=2\n\n[Trace]\nx=1\n\n[Trace Call]\ny=1\n\n"
                                      "[Z]\nkeep=1\n\n"));

    const std::string created = Path("new/created.cfg");
    std::filesystem::create_directories(Path("new"));
    EXPECT_EQ(Run(ConfigCopyCommand, "-mergeconfig -write " + created + " -read " + source), 0);
    // Without -sections the whole source is copied, and the target file is created. Its folder has
    // to exist beforehand: the merge into a missing folder below fails.
    EXPECT_EQ(ReadBytes(created), Crlf("[A]\nb=2\n\n[Other]\nz=2\n\n[Trace]\nx=1\n\n[Trace Call]\ny=1\n\n"));

    EXPECT_EQ(Run(ConfigCopyCommand, "-mergeconfig -read " + source), 1);
    EXPECT_FALSE(ConfigMergeFile(Path("missing-folder/t.cfg").c_str(), source.c_str(), nullptr));
}

class ConfigStaticTest : public ConfigCommandsTest
{
protected:
    void SetUp() override
    {
        // The base has to run first, as it sets up the temp paths and the protector that the
        // static commands depend on.
        ConfigCommandsTest::SetUp();
        m_source = Path("source.cfg");
        // The directory value is there to be lost: the stored text must have an empty Directory
        // instead of the one in the source.
        WriteBytes(m_source, "[Trace]\nLevel=3\n[Install]\nDirectory=/somewhere\n");
    }

    int Load(const std::string& program, const std::string& source, const std::string& version = "0102")
    {
        return Run(ConfigStaticCommand, "-config " + source + " -file " + program + " -version " + version);
    }

    std::string m_source;
};

TEST_F(ConfigStaticTest, ProgramAsBuiltCarriesOneEmptyArea)
{
    const std::string program = ReadBytes("/proc/self/exe");
    const std::string marker = Marker();
    // The later offsets are sound only if this holds, because FindIn gives just the first hit and
    // npos when there is none.
    ASSERT_EQ(CountOf(program, marker), 1u) << "the marker stands only in front of the area";
    const size_t at = FindIn(program, marker);
    ASSERT_LE(at + marker.size() + CONFIG_STATIC_AREA_SIZE, program.size());
    EXPECT_EQ(program.substr(at + marker.size(), CONFIG_STATIC_AREA_SIZE),
              std::string(CONFIG_STATIC_AREA_SIZE, '\0'));
    // Starts at 1 so that the check below proves that the read sets it to 0 when there is no text.
    size_t length = 1;
    EXPECT_EQ(ConfigStaticRead(&length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(ConfigStaticPresent());
}

TEST_F(ConfigStaticTest, StaticConfigIsPatchedIntoTheProgramAndReadBack)
{
    // A value made at run time, so that it stands nowhere in the program.
    const std::string token = "tok" + std::to_string(getpid()) + "x" + std::to_string(time(nullptr));
    // The token lets the test search the patched program for readable text, and later for remains
    // of the first text.
    WriteBytes(m_source, "[Trace]\nLevel=3\nToken=" + token + "\n[Install]\nDirectory=/somewhere\n");
    const std::string program = CopyProgram("program");
    g_trace.clear();
    TraceSetCallback(RecordTrace);
    ASSERT_EQ(Load(program, m_source), 0);
    TraceSetCallback(nullptr);
    // Call-trace mode (which another test of this program may have switched
    // on for the life of the process) would leave no line: ctest runs each
    // test in a process of its own.
    ASSERT_FALSE(g_trace.empty());
    EXPECT_EQ(g_trace.back(), "Config - Load static OK '" + program + "' 0102");

    // The merged configuration (sorted as merges are), with the version and
    // an empty install directory.
    size_t length = 0;
    char* text = ConfigStaticReadFile(program.c_str(), &length);
    ASSERT_NE(text, nullptr);
    const std::string stored(text, length);
    std::free(text);
    // Install sorts before Trace, the version is added to Install, and the directory is emptied.
    // Line ends here are plain line feeds.
    EXPECT_EQ(stored, "[Install]\nDirectory=\nVersion=0102\n\n[Trace]\nLevel=3\nToken=" + token + "\n\n");

    // The area holds the length and the protected text, zeros behind it;
    // the rest of the program is unchanged and stays executable.
    const std::string before = ReadBytes("/proc/self/exe");
    const std::string after = ReadBytes(program);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(CountOf(after, Marker()), 1u);
    const size_t at = FindIn(after, Marker()) + CONFIG_STATIC_MARKER_SIZE;
    // The length stands in two bytes, high byte first, and counts the text without its padding.
    EXPECT_EQ(static_cast<uint8_t>(after[at]) << 8 | static_cast<uint8_t>(after[at + 1]),
              static_cast<int>(length));
    EXPECT_EQ(FindIn(after, token), std::string::npos) << "the text is protected";
    // Two length bytes, then the text rounded up to whole 8-byte blocks: a length of 61 gives (68
    // / 8) * 8 = 64, so the zeros start at offset 66 of the area.
    const size_t blockEnd = at + 2 + ((length + 7) / 8) * 8;
    EXPECT_EQ(after.substr(blockEnd, at + CONFIG_STATIC_AREA_SIZE - blockEnd),
              std::string(at + CONFIG_STATIC_AREA_SIZE - blockEnd, '\0'));
    EXPECT_EQ(after.substr(0, at), before.substr(0, at));
    EXPECT_EQ(after.substr(at + CONFIG_STATIC_AREA_SIZE), before.substr(at + CONFIG_STATIC_AREA_SIZE));
    struct stat info;
    ASSERT_EQ(stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(Path("temp"))) << "the merged copy is removed";

    // The patched program reads the text from its own area and uses it as
    // its global configuration.
    EXPECT_EQ(RunChild(program, Path("child.txt")), "static\n3\n" + stored);

    // Patched again, the area takes the new text.
    WriteBytes(m_source, "[Trace]\nLevel=4\n");
    ASSERT_EQ(Load(program, m_source, "9"), 0);
    text = ConfigStaticReadFile(program.c_str(), &length);
    ASSERT_NE(text, nullptr);
    const std::string again(text, length);
    std::free(text);
    EXPECT_EQ(again.find(token), std::string::npos);
    // The new source has no Install section, so finding the version shows that the section is
    // created when needed.
    EXPECT_NE(again.find("Version=9\n"), std::string::npos) << again;
    EXPECT_EQ(RunChild(program, Path("child.txt")), "static\n4\n" + again);
}

TEST_F(ConfigStaticTest, ProgramsWithoutOneWholeAreaAreRefused)
{
    const std::string marker = Marker();
    const std::string copy = ReadBytes("/proc/self/exe");
    struct Case
    {
        const char* name;
        std::string content;
    };
    // No marker; a second marker behind a complete program; two markers with an odd gap of three
    // extra bytes, so that a search in fixed steps could miss one; and an area one byte too short
    // for the file.
    const Case cases[] = {
        {"none", std::string(20000, '\0')},
        {"two", copy + marker + std::string(CONFIG_STATIC_AREA_SIZE, '\0')},
        {"two-close", marker + std::string(CONFIG_STATIC_AREA_SIZE + 3, '\0') + marker +
                          std::string(CONFIG_STATIC_AREA_SIZE, '\0')},
        {"short", std::string(100, 'x') + marker + std::string(CONFIG_STATIC_AREA_SIZE - 1, '\0')},
    };
    for (const Case& c : cases)
    {
        const std::string program = Path(c.name);
        WriteBytes(program, c.content);
        g_trace.clear();
        TraceSetCallback(RecordTrace);
        EXPECT_EQ(Load(program, m_source), 1) << c.name;
        TraceSetCallback(nullptr);
        EXPECT_EQ(ReadBytes(program), c.content) << c.name << " untouched";
        ASSERT_FALSE(g_trace.empty());
        EXPECT_EQ(g_trace.back(), "Config - Load static FAILED '" + program + "' 0102") << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(Path("temp"))) << c.name;
    }
    // A missing program is an error and must not be created by the attempt.
    EXPECT_EQ(Load(Path("missing"), m_source), 1);
    EXPECT_FALSE(HelperFileExists(Path("missing").c_str()));
}

TEST_F(ConfigStaticTest, TextsThatCannotBeStoredAreRefused)
{
    const std::string program = CopyProgram("program");
    // Compared once at the end, so one check covers each refused attempt in this test.
    const std::string original = ReadBytes(program);

    // Too long for the area.
    const std::string big = Path("big.cfg");
    // The value alone already has the maximum text length, so the section and key names push the
    // whole over it.
    WriteBytes(big, "[Big]\nValue=" + std::string(CONFIG_STATIC_TEXT_MAX, 'v') + "\n");
    EXPECT_EQ(Load(program, big), 1);
    // No protection available.
    ConfigStaticSetProtector(nullptr);
    EXPECT_EQ(Load(program, m_source), 1);
    ConfigStaticSetProtector(TestProtector);
    // Incomplete command lines.
    EXPECT_EQ(Run(ConfigStaticCommand, "-file " + program), 1);
    EXPECT_EQ(Run(ConfigStaticCommand, "-config " + m_source), 1);
    EXPECT_EQ(
        Run(ConfigStaticCommand, "-config " + m_source + " -file " + program + " -version 1234567890123456"),
        1);
    EXPECT_EQ(ConfigStaticCommand(""), -1);
    EXPECT_EQ(ReadBytes(program), original);
}

TEST_F(ConfigStaticTest, AreasDecodeOnlyWithAValidLength)
{
    const char text[] = "[A]\nk=v\n"; // 8 bytes: no padding
    uint8_t area[CONFIG_STATIC_AREA_SIZE] = {};
    // Two length bytes plus one full block of 8 make 10, which is also the least room needed: 9
    // bytes are refused below. A return of 0 means that nothing could be stored.
    ASSERT_EQ(ConfigStaticProtect(text, 8, area, sizeof area), 10u);
    size_t length = 0;
    char* decoded = ConfigStaticDecode(area, sizeof area, &length);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(decoded, length), text);
    std::free(decoded);

    EXPECT_EQ(ConfigStaticProtect(text, 0, area, sizeof area), 0u);
    const std::string tooLong(CONFIG_STATIC_TEXT_MAX + 1, 'x');
    EXPECT_EQ(ConfigStaticProtect(tooLong.data(), tooLong.size(), area, sizeof area), 0u);
    EXPECT_EQ(ConfigStaticProtect(text, 8, area, 9), 0u);

    // Zero means an empty area, the second is the first length over the limit, and 0xFFFF is the
    // largest that two bytes can hold.
    const uint16_t lengths[] = {0, CONFIG_STATIC_TEXT_MAX + 1, 0xFFFF};
    for (uint16_t bad : lengths)
    {
        area[0] = static_cast<uint8_t>(bad >> 8);
        area[1] = static_cast<uint8_t>(bad);
        EXPECT_EQ(ConfigStaticDecode(area, sizeof area, &length), nullptr) << bad;
    }
    // A length whose text runs past the given area.
    area[0] = 0;
    area[1] = 100;
    // A length of 100 needs 2 + 104 bytes with padding, but only 50 are given; decoding must go by
    // the size passed in, not by the full area size.
    EXPECT_EQ(ConfigStaticDecode(area, 50, &length), nullptr);
}

} // namespace
