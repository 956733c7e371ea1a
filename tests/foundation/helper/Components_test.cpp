/*
 * Exercises how component files are named, found and called, in process or as a started program,
 * and how administration commands reach the dispatcher. The ComponentCalls tests place copies of
 * small test modules in scratch, install, system or test-program folders and then call them
 * through the helpers or the launcher. A called module appends a record to the file given with
 * -out, so comparing that file's whole text checks the arguments, the number of calls and their
 * order. The source passed along with a command decides whether -callexternal runs or is refused.
 */
#include "foundation/helper/Components.h"

#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/ComponentTestSupport.h"
#include "support/TraceCapture.h"

#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

TEST(ComponentNames, FromModuleFileNames)
{
    struct Case
    {
        const char* path;
        // An empty name stands for a file that is no component, for which the call has to return
        // false.
        const char* name;
    } cases[] = {
        {"/usr/lib/uvn/uvnxtrace.so", "trace"},
        {"uvnp11.so", "p11"},
        {"UVNXTRACE.SO", "TRACE"}, // the prefix in any letter case
        {"uvnxgina", "gina"},
        {"uvnxx.so", "x"}, // one "x" is skipped
        {"other.so", ""},
        {"/opt/uvnxdir/other.so", ""}, // the folder does not count
        {"uvn.so", ""},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        // The prefill shows that a failed call clears the buffer instead of leaving old text in
        // it.
        char name[32] = "junk";
        EXPECT_EQ(HelperGetComponentName(c.path, name, sizeof name), *c.name != 0) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
    // Four bytes hold three letters and the null, so "trace" is cut to "tra" and the call still
    // succeeds.
    char small[4];
    EXPECT_TRUE(HelperGetComponentName("uvnxtrace.so", small, sizeof small));
    EXPECT_STREQ(small, "tra");
    EXPECT_TRUE(HelperIsUnusedLogonComponent("/lib/uvnxgina.so"));
    EXPECT_FALSE(HelperIsUnusedLogonComponent("/lib/uvnxcp.so"));
}

TEST(ComponentNames, LibraryAndProgramFiles)
{
    struct Case
    {
        const char* name;
        const char* library;
        // Kept apart from the library because the two prefixes can differ: ksp gives uvnksp.so but
        // the program uvnxksp. Letter case is kept, as GUI shows.
        const char* program;
    } cases[] = {
        {"csp", "/f/uvncsp.so", "/f/uvncsp"},   {"ksp", "/f/uvnksp.so", "/f/uvnxksp"},
        {"GUI", "/f/uvnGUI.so", "/f/uvnGUI"},   {"p11", "/f/uvnp11.so", "/f/uvnp11"},
        {"plg", "/f/uvnplg.so", "/f/uvnplg"},   {"trace", "/f/uvnxtrace.so", "/f/uvnxtrace"},
        {"adm", "/f/uvnxadm.so", "/f/uvnxadm"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(HelperComponentLibraryPath("/f/", c.name), c.library);
        EXPECT_EQ(HelperComponentProgramPath("/f/", c.name), c.program);
    }
}

TEST(CommandLines, SplitAndJoin)
{
    struct Case
    {
        const char* line;
        std::vector<std::string> words;
        // Joining does not restore the original line: runs of blanks shrink to one, and x"y z"w,
        // which is a single word, comes back with quotes around the whole word.
        const char* joined;
    } cases[] = {
        {"", {}, ""},
        {"   ", {}, ""},
        {"-a  b\tc", {"-a", "b", "c"}, "-a b c"},
        {"-file \"/tmp/a b\" -x", {"-file", "/tmp/a b", "-x"}, "-file \"/tmp/a b\" -x"},
        {"-name \"\" end", {"-name", "", "end"}, "-name \"\" end"},
        {"x\"y z\"w", {"xy zw"}, "\"xy zw\""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(HelperSplitCommandLine(c.line), c.words) << c.line;
        EXPECT_EQ(HelperJoinCommandLine(c.words), c.joined) << c.line;
    }
}

// Adds launcher runs to the scratch folders of the base class. Files made under m_scratch vanish
// with it in TearDown, so tests clean up there only to separate one call's records from the next.
class ComponentCalls : public ComponentFolders
{
protected:
    std::string Out() const { return m_scratch + "/out.txt"; }
    // A copy of the launcher in a folder of its own (the build folder holds
    // the real main library beside the built launcher, which the launcher
    // would find first); the folder is resolved from the program's file, so a
    // link would not do.
    std::string LauncherCopy(const std::string& path)
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(LauncherProgram(), path, fs::copy_options::overwrite_existing);
        return path;
    }
    // Runs the launcher with arguments; its exit code, -1 when it did not end.
    int RunLauncher(const std::vector<std::string>& arguments)
    {
        // The copy is made on first use and kept for later runs of the same test; each test has
        // its own fixture object and scratch folder.
        if (m_launcher.empty())
            m_launcher = LauncherCopy(m_scratch + "/launcher/uvn");
        const pid_t pid = HelperSpawnProgram(m_launcher.c_str(), arguments);
        // Stays the result unless the wait reports that the program ended, so a hanging launcher
        // cannot be taken for one that returned 0 or 1.
        int code = -1;
        return HelperWaitProgram(pid, 20, 500, &code) ? code : -1;
    }
    // The test module passes "-dispatch" commands to its dispatcher as an
    // administrator's command line.
    int RunLauncherDispatch(const std::string& text)
    {
        // The launcher takes the first word as the library to load and passes the others on, so
        // -dispatch is what the module itself receives.
        std::vector<std::string> words = {TestModule("uvnxtest.so"), "-dispatch", "-callexternal"};
        // The text has to be split first, because each element of the vector becomes one program
        // argument.
        for (const std::string& word : HelperSplitCommandLine(text.c_str()))
            words.push_back(word);
        return RunLauncher(words);
    }

    std::string m_launcher;
};

TEST_F(ComponentCalls, LauncherCallsEntryAdminWithTheRestOfTheLine)
{
    const std::string module = TestModule("uvnxtest.so");
    // The module path is consumed by the launcher and missing from the record, the value of -exit
    // comes back as the exit code, and "a b" is quoted again in the joined line.
    EXPECT_EQ(RunLauncher({module, "-out", Out(), "-exit", "7", "-name", "a b"}), 7);
    EXPECT_EQ(ReadText(Out()), "EntryAdmin|1|1|0|-out " + Out() + " -exit 7 -name \"a b\"\n");
    EXPECT_EQ(RunLauncher({module, "-out", Out()}), 0);

    // Missing library and missing entry point fail without a call.
    fs::remove(Out());
    // The record file was removed just before, so its absence after both runs proves that no entry
    // point was called.
    EXPECT_EQ(RunLauncher({m_scratch + "/none.so", "-out", Out()}), 1);
    EXPECT_EQ(RunLauncher({TestModule("uvnxnoentry.so"), "-out", Out()}), 1);
    EXPECT_FALSE(fs::exists(Out()));
}

// Each argument reaches EntryAdmin as one word whatever it holds: quotes,
// blanks, backslashes and leading hyphens; a quote inside an argument adds
// no option (the "-exit" inside the first value is not the command's).
TEST_F(ComponentCalls, LauncherArgumentsArriveAsTheSameWords)
{
    const std::string module = TestModule("uvnxtest.so");
    const std::vector<std::string> cases[] = {
        {"-a", "x\" -exit \"9", "-b", "a b"},
        {"-a", "C:\\dir\\", "-b", "\\\\server\\share", "-c", "back\\\"slash"},
        {"-a", "", "-b", "\"", "-c", "\"\"", "-d", "\t"},
        {"-a", "-1234", "--b", "--", "-"},
    };
    for (const std::vector<std::string>& arguments : cases)
    {
        // Records are appended, so a leftover from the previous row would end up in the text
        // compared below.
        fs::remove(Out());
        // These are the words the entry point should see; argv is the same list with the library
        // in front.
        std::vector<std::string> words = {"-out", Out()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> argv = {module};
        argv.insert(argv.end(), words.begin(), words.end());
        // A result of 0 also shows that the -exit 9 inside the first row's value was not taken as
        // an option.
        EXPECT_EQ(RunLauncher(argv), 0) << arguments[1];
        const std::string recorded = ReadText(Out());
        const std::string head = "EntryAdmin|1|1|0|";
        ASSERT_EQ(recorded.rfind(head, 0), 0u) << recorded;
        // Cuts off the fixed head and the newline that ends the record, leaving just the command
        // line.
        const std::string line = recorded.substr(head.size(), recorded.size() - head.size() - 1);
        EXPECT_EQ(HelperCommandLineWords(line.c_str()), words) << line;
        char value[64] = {};
        ASSERT_EQ(HelperGetOption(line.c_str(), "-a", value, sizeof value), 1) << line;
        // A following word that starts with a hyphen is an option and not a value, so -a reads as
        // empty in the row with -1234. For the empty word, index 0 gives the null character, which
        // is valid for std::string.
        EXPECT_STREQ(value, arguments[0] == "-a" && arguments[1][0] != '-' ? arguments[1].c_str() : "")
            << line;
    }
}

TEST_F(ComponentCalls, LauncherDefaultsToTheMainLibraryOfTheSearch)
{
    // Not beside the launcher: the install directory holds the main library.
    fs::remove(Out());
    // The install directory is still empty here, so the search finds no main library and the
    // launcher fails with 1. The same call succeeds once uvn.so is placed.
    EXPECT_EQ(RunLauncher({"-out", Out()}), 1);
    Place(m_install, "uvn.so");
    EXPECT_EQ(RunLauncher({"-out", Out(), "-exit", "3"}), 3);
    EXPECT_EQ(ReadText(Out()), "EntryAdmin|1|1|0|-out " + Out() + " -exit 3\n");
    // A bare library name is searched the same way.
    Place(m_system, "uvnxsys.so");
    // This copy lies in the system folder only, which shows that the search goes beyond the
    // install directory.
    EXPECT_EQ(RunLauncher({"uvnxsys.so", "-out", Out()}), 0);
}

TEST_F(ComponentCalls, ComponentLibraryBesideTheProgramInProcess)
{
    // The folder of the test program is shared between test runs, so the process id keeps
    // simultaneous runs from replacing each other's files.
    const std::string name = "t" + Pid();
    PlaceOwn("uvnx" + name + ".so");
    // The leading blanks are dropped before the call; the record starts directly with -out.
    EXPECT_TRUE(HelperCallComponentAdmin(name.c_str(), ("  -out " + Out()).c_str()));
    // The library is found and called, but its result 4 turns the answer to false.
    EXPECT_FALSE(HelperCallComponentAdmin(name.c_str(), ("-out " + Out() + " -exit 4").c_str()));
    // Without a name the first word names the component.
    EXPECT_TRUE(HelperCallComponentAdmin(nullptr, (name + " -out " + Out()).c_str()));
    // Three records in call order, including the one of the call that returned false.
    EXPECT_EQ(ReadText(Out()), "EntryAdmin|1|1|0|-out " + Out() + "\n" + "EntryAdmin|1|1|0|-out " + Out() +
                                   " -exit 4\n" + "EntryAdmin|1|1|0|-out " + Out() + "\n");

    TraceRecorder trace;
    PlaceOwn("uvnxn" + Pid() + ".so", "uvnxnoentry.so");
    EXPECT_FALSE(HelperCallComponentAdmin(("n" + Pid()).c_str(), "-x"));
    EXPECT_TRUE(
        trace.Contains("Helper - Unable to find 'EntryAdmin' address (" + OwnFolder() + "uvnxn" + Pid()));
    // A name without a file, a name of sixteen characters and a name that climbs out of the folder
    // all give false.
    EXPECT_FALSE(HelperCallComponentAdmin("absent", "-out x"));
    EXPECT_FALSE(HelperCallComponentAdmin("sixteencharsxxxx", "-out x"));
    EXPECT_FALSE(HelperCallComponentAdmin("../t", "-out x"));
}

TEST_F(ComponentCalls, ComponentProgramIsStartedAndWaitedFor)
{
    // Only the program is there: the launcher under the component's name.
    const std::string name = "p" + Pid();
    const std::string program = OwnFolder() + "uvnx" + name;
    // A link is enough here, because the arguments name the module by its path and the launcher
    // need not search beside itself.
    fs::create_symlink(LauncherProgram(), program);
    // The link lies outside the scratch folder, so TearDown has to be told about it. Removing it
    // leaves the launcher itself in place.
    RememberOwn(program);
    const std::string module = TestModule("uvnxtest.so");
    // The first word is used up by the launcher as its library, so the record holds only what
    // follows it.
    EXPECT_TRUE(HelperCallComponentAdmin(name.c_str(), (module + " -out " + Out()).c_str()));
    EXPECT_FALSE(HelperCallComponentAdmin(name.c_str(), (module + " -out " + Out() + " -exit 2").c_str()));
    EXPECT_EQ(ReadText(Out()),
              "EntryAdmin|1|1|0|-out " + Out() + "\n" + "EntryAdmin|1|1|0|-out " + Out() + " -exit 2\n");
}

TEST_F(ComponentCalls, AdminCommandInTheInstallDirectoryProgram)
{
    // This has to be a real copy: through a link the launcher would resolve to the build folder
    // and load the main library there instead of the one placed next.
    LauncherCopy(m_install + "uvn");
    Place(m_install, "uvn.so");
    // The -64 does not reach the entry point, as the expected record shows. The true asks for the
    // separate program, and 1 reports that it was started, not how it ended.
    EXPECT_EQ(HelperRunAdminCommand(("-64 -out " + Out()).c_str(), true), 1);
    // Started without waiting (and reaped by the helper): wait here for the
    // program's record.
    const std::string expected = "EntryAdmin|1|1|0|-out " + Out() + "\n";
    // Polls up to 200 times with 50 ms between, about ten seconds, and compares the full text so
    // that a partly written record does not end the wait.
    for (int i = 0; i < 200 && ReadText(Out()) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadText(Out()), expected);
    // In process the own dispatcher runs it, with result 1.
    EXPECT_EQ(HelperRunAdminCommand("-setstrings x", false), 1);
}

TEST_F(ComponentCalls, HasComponentFile)
{
    TraceRecorder trace;
    const std::string suffix = "xhas" + Pid();
    // The same name is asked for before and after the file is placed, so an answer remembered from
    // the first call would fail the test.
    EXPECT_FALSE(HelperHasComponent(suffix.c_str()));
    EXPECT_TRUE(trace.Contains("Helper - Has component 'uvn" + suffix + ".so': NO"));
    Place(m_install, "uvn" + suffix + ".so");
    EXPECT_TRUE(HelperHasComponent(suffix.c_str()));
    // The second place to look is the folder of the test program, and this call takes the complete
    // file name.
    PlaceOwn("uvnxown" + Pid() + ".so");
    EXPECT_TRUE(HelperHasComponentFile(("uvnxown" + Pid() + ".so").c_str()));
    EXPECT_TRUE(trace.Contains("Helper - Has component 'uvnxown" + Pid() + ".so': YES"));
}

TEST_F(ComponentCalls, CallExternalFromAnAdministrationCommandLine)
{
    // The form is library, comma, function, blank, arguments; only the arguments reach the
    // function.
    const std::string text = TestModule("uvnxtest.so") + ",RecordCall -out " + Out() + " -exit 5";
    TraceRecorder trace;
    // Success means that the function was found and called. Its own result, 5 here, does not make
    // the call fail, and the dispatcher below returns 0 for it as well.
    EXPECT_TRUE(HelperCallExternal(text.c_str(), ADMIN_SOURCE_COMMAND_LINE));
    EXPECT_EQ(ReadText(Out()), "RecordCall|1|1|0|-out " + Out() + " -exit 5\n");
    EXPECT_TRUE(trace.Contains(" OK"));
    EXPECT_EQ(AdminDispatch(("-CallExternal " + text).c_str(), ADMIN_SOURCE_COMMAND_LINE), 0);

    // Malformed texts, a missing library and a missing function are not called.
    const std::string bad[] = {
        "no comma here",
        TestModule("uvnxtest.so") + ",RecordCall",
        TestModule("uvnxtest.so") + ", -out x",
        m_scratch + "/none.so,RecordCall -out x",
        TestModule("uvnxtest.so") + ",NoSuchFunction -out x",
    };
    // In order: no comma, no arguments after the function, an empty function name, a library that
    // is not there, and a function the library does not have.
    for (const std::string& b : bad)
        EXPECT_FALSE(HelperCallExternal(b.c_str(), ADMIN_SOURCE_COMMAND_LINE)) << b;
    EXPECT_TRUE(trace.Contains("Helper - Failed to load '" + m_scratch + "/none.so'"));
    // The dispatcher turns a failed call into ADMIN_RESULT_FAILED, which differs from the refusal
    // given to other sources.
    EXPECT_EQ(AdminDispatch(("-callexternal " + bad[4]).c_str(), ADMIN_SOURCE_COMMAND_LINE),
              ADMIN_RESULT_FAILED);

    // Through the launcher: an administrator's command line reaches it.
    fs::remove(Out());
    EXPECT_EQ(RunLauncherDispatch(text), 0);
    EXPECT_EQ(ReadText(Out()), "RecordCall|1|1|0|-out " + Out() + " -exit 5\n");
}

TEST_F(ComponentCalls, CallExternalRefusedFromEveryOtherSource)
{
    // The text is well formed and the same kind succeeds from a command line, so the source alone
    // accounts for the refusals below.
    const std::string text = TestModule("uvnxtest.so") + ",RecordCall -out " + Out();
    const std::string command = "-callexternal " + text;
    EXPECT_FALSE(HelperCallExternal(text.c_str(), ADMIN_SOURCE_INTERNAL));
    EXPECT_FALSE(HelperCallExternal(text.c_str(), ADMIN_SOURCE_OUTSIDE));
    // A zero cast to the type has to be refused like the named sources, so the check must admit
    // the command line rather than exclude known others.
    EXPECT_FALSE(HelperCallExternal(text.c_str(), static_cast<AdminSource>(0)));
    EXPECT_EQ(AdminDispatch(command.c_str(), ADMIN_SOURCE_OUTSIDE), ADMIN_RESULT_REFUSED);
    EXPECT_EQ(AdminDispatch(command.c_str(), ADMIN_SOURCE_INTERNAL), ADMIN_RESULT_REFUSED);
    // The system's own routes to a command pass no administrator's line on.
    EXPECT_EQ(HelperCallEntryAdmin(command.c_str()), ADMIN_RESULT_REFUSED);
    // In process the result is 1 even though the command is refused, so it says nothing about
    // success; the missing record at the end does.
    EXPECT_EQ(HelperRunAdminCommand(command.c_str(), false), 1);
    const std::string name = "e" + Pid();
    PlaceOwn("uvnx" + name + ".so");
    // The module is called and hands the command to its dispatcher, which refuses it, and that
    // result makes the call false.
    EXPECT_FALSE(HelperCallComponentAdmin(name.c_str(), ("-dispatch " + command).c_str()));
    fs::create_symlink(LauncherProgram(), m_install + "uvn");
    // The option stands in capitals behind the module path and -dispatch, and the expected 0
    // differs from the 1 that a started program gives.
    EXPECT_EQ(
        HelperRunAdminCommand((TestModule("uvnxtest.so") + " -dispatch -CALLEXTERNAL " + text).c_str(), true),
        0);
    // One check covers all the routes above, since each would have written to this same file.
    EXPECT_FALSE(fs::exists(Out()));
}

TEST(AdminDispatcher, OptionsArePrefixesOfTheCommand)
{
    EXPECT_EQ(AdminDispatch("-setstrings anything", ADMIN_SOURCE_OUTSIDE), 0);
    EXPECT_EQ(AdminDispatch("-SETSTRINGS x", ADMIN_SOURCE_INTERNAL), 0);
    // The blank after the option belongs to the match, so the bare word is unknown, and so is a
    // line that starts with a blank.
    EXPECT_EQ(AdminDispatch("-setstrings", ADMIN_SOURCE_COMMAND_LINE), ADMIN_RESULT_UNKNOWN);
    EXPECT_EQ(AdminDispatch(" -setstrings x", ADMIN_SOURCE_COMMAND_LINE), ADMIN_RESULT_UNKNOWN);
    EXPECT_EQ(AdminDispatch("-nosuchoption", ADMIN_SOURCE_COMMAND_LINE), ADMIN_RESULT_UNKNOWN);
    EXPECT_EQ(AdminDispatch(nullptr, ADMIN_SOURCE_COMMAND_LINE), ADMIN_RESULT_UNKNOWN);
}

TEST(AdminDispatcher, StringsCommandWritesTheStringFiles)
{
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char folder[] = "/tmp/uvn-admin-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    EXPECT_EQ(AdminDispatch((std::string("-strings ") + folder).c_str(), ADMIN_SOURCE_COMMAND_LINE), 0);
    const std::string english = std::string(folder) + "/strings_English.txt";
    EXPECT_EQ(access(english.c_str(), R_OK), 0);
    std::system((std::string("rm -rf ") + folder).c_str());
}

// Counts calls at file level because the dispatcher takes a plain function, which cannot capture a
// local counter.
int g_addedCalls = 0;
// Receives the text after the matched option: "-setstrings special x" arrives as "x" and succeeds,
// anything else fails.
int AddedOperation(const char* rest, AdminSource)
{
    ++g_addedCalls;
    return std::string(rest) == "x" ? 0 : ADMIN_RESULT_FAILED;
}

TEST(AdminDispatcher, AddedOptionsComeFirst)
{
    // Overlaps the built-in -setstrings on purpose. If built-in options were tried first, they
    // would take the line and the counter would stay at 0.
    ASSERT_TRUE(AdminRegisterOption("-setstrings special ", AddedOperation));
    EXPECT_EQ(AdminDispatch("-setstrings special x", ADMIN_SOURCE_COMMAND_LINE), 0);
    EXPECT_EQ(AdminDispatch("-setstrings special y", ADMIN_SOURCE_COMMAND_LINE), ADMIN_RESULT_FAILED);
    EXPECT_EQ(g_addedCalls, 2);
    EXPECT_EQ(AdminDispatch("-setstrings other", ADMIN_SOURCE_COMMAND_LINE), 0);
    // The unchanged count shows that "-setstrings other" missed the longer added option and fell
    // through to the built-in one.
    EXPECT_EQ(g_addedCalls, 2);
    // An empty option would be a prefix of every command and take them all, so registering it has
    // to fail.
    EXPECT_FALSE(AdminRegisterOption("", AddedOperation));
}

TEST(AdminDispatcher, ASecretOfTheSystemsCommandIsTracedMasked)
{
    TraceCapture trace;
    // The given secret becomes eight asterisks whatever its length, also inside the word y2468,
    // while the value of -pin gets one asterisk per character, four for 1357.
    EXPECT_EQ(HelperCallEntryAdminSecret("-setstrings x 2468 -pin 1357 y2468", "2468"), 0);
    EXPECT_TRUE(trace.Contains("Admin - Command '-setstrings x ******** -pin **** y********'"))
        << trace.All();
    EXPECT_EQ(trace.All().find("2468"), std::string::npos);
    // With an empty secret there is nothing to replace, and the command is traced as it stands.
    EXPECT_EQ(HelperCallEntryAdminSecret("-setstrings z", ""), 0);
    EXPECT_TRUE(trace.Contains("Admin - Command '-setstrings z'"));
}

} // namespace
