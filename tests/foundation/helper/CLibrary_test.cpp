/*
 * Loads real shared libraries through CLibrary and HelperLoadLibrary and checks which file was
 * taken, what can be looked up in it and what is traced. The tests put libraries into the
 * program's own folder, the install folder and the system folder, then load them by bare name, by
 * path or as a component. Each test places files under a name of its own, so that a library left
 * by one is not found by another. A CLibrary remembers the outcome of its load, failure included,
 * until Unload.
 */
#include "foundation/helper/CLibrary.h"

#include "foundation/helper/ComponentTestSupport.h"
#include "foundation/helper/Components.h"

#include <climits>

namespace
{

class LibraryTest : public ComponentFolders
{
};

// Gives the path a name resolves to, or "" when it cannot be loaded. The module is freed at once,
// so the next call has to search the folders again.
std::string LoadedFrom(const char* name)
{
    char path[PATH_MAX] = {};
    void* module = HelperLoadLibrary(name, path, sizeof path);
    HelperFreeLibrary(module);
    return module ? path : "";
}

TEST_F(LibraryTest, LoadCallAndUnload)
{
    const std::string out = m_scratch + "/calls.txt";
    const std::string module = TestModule("uvnxtest.so");
    TraceRecorder trace;
    CLibrary library;
    EXPECT_FALSE(library.IsLoaded());
    // A lookup before any load gives null; the same is checked again after Unload.
    EXPECT_EQ(library.GetProc(ENTRY_ADMIN_NAME), nullptr);
    ASSERT_TRUE(library.Load(module.c_str()));
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_EQ(std::string(library.Path()), module);
    EXPECT_TRUE(trace.Contains("Helper - Loaded '" + module + "'"));

    auto entry = reinterpret_cast<EntryAdminFunction>(library.GetProc(ENTRY_ADMIN_NAME));
    ASSERT_NE(entry, nullptr);
    // The test module writes the call it received to the -out file and returns the -exit number,
    // here 6. This proves that the command line arrives unchanged.
    EXPECT_EQ(entry(nullptr, library.Module(), ("-out " + out + " -exit 6").c_str(), 0), 6);
    EXPECT_EQ(ReadText(out), "EntryAdmin|1|1|0|-out " + out + " -exit 6\n");
    EXPECT_EQ(library.GetProc("NoSuchExport"), nullptr);

    library.Unload();
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(library.GetProc(ENTRY_ADMIN_NAME), nullptr);
    EXPECT_TRUE(trace.Contains("Helper - Unloaded '" + module + "'"));
}

TEST_F(LibraryTest, FailedLoadIsNotRetriedUntilUnload)
{
    const std::string name = "uvnxlate" + Pid() + ".so";
    TraceRecorder trace;
    CLibrary library;
    EXPECT_FALSE(library.Load(name.c_str()));
    EXPECT_TRUE(trace.Contains("Helper - Failed to load '" + name + "'"));
    // The library appears, but the failed attempt is not repeated.
    Place(m_system, name);
    EXPECT_FALSE(library.Load(name.c_str()));
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(library.GetProc(ENTRY_ADMIN_NAME), nullptr);
    // Unload also clears a remembered failure, even though nothing was loaded, and so makes the
    // next attempt possible.
    library.Unload();
    EXPECT_TRUE(library.Load(name.c_str()));
    EXPECT_EQ(std::string(library.Path()), m_system + name);
}

TEST_F(LibraryTest, MissingEntryPoint)
{
    CLibrary library;
    ASSERT_TRUE(library.Load(TestModule("uvnxnoentry.so").c_str()));
    // A missing export does not make the load fail; it shows only here. The second lookup proves
    // that the module itself is usable.
    EXPECT_EQ(library.GetProc(ENTRY_ADMIN_NAME), nullptr);
    EXPECT_NE(library.GetProc("SomethingElse"), nullptr);
}

TEST_F(LibraryTest, BareNamesSearchOwnFolderThenInstallThenSystem)
{
    const std::string name = "uvnxorder" + Pid() + ".so";
    EXPECT_EQ(LoadedFrom(name.c_str()), "");
    // The folders are filled from the last one searched to the first. Each new copy must therefore
    // win over those already there, which proves the whole order with one name.
    Place(m_system, name);
    EXPECT_EQ(LoadedFrom(name.c_str()), m_system + name);
    Place(m_install, name);
    EXPECT_EQ(LoadedFrom(name.c_str()), m_install + name);
    PlaceOwn(name);
    EXPECT_EQ(LoadedFrom(name.c_str()), OwnFolder() + name);
}

TEST_F(LibraryTest, NameWithFolderIsLoadedFromThatPathOnly)
{
    const std::string name = "uvnxpath" + Pid() + ".so";
    Place(m_system, name);
    // The file exists in the system folder, but a name with a folder does not fall back to the
    // search.
    EXPECT_EQ(LoadedFrom((m_scratch + "/" + name).c_str()), "");
    EXPECT_EQ(LoadedFrom((m_system + name).c_str()), m_system + name);
    EXPECT_EQ(HelperLoadLibrary(""), nullptr);
    EXPECT_EQ(HelperLoadLibrary(nullptr), nullptr);
}

TEST_F(LibraryTest, ComponentsByPrefixXAndSuffix)
{
    // The suffix "comp" plus the process id must lead to the file "uvnxcomp", the id and ".so".
    const std::string suffix = "comp" + Pid();
    Place(m_install, "uvnx" + suffix + ".so");
    TraceRecorder trace;
    CLibrary present;
    EXPECT_TRUE(present.LoadComponent(suffix.c_str()));
    EXPECT_EQ(std::string(present.Path()), m_install + "uvnx" + suffix + ".so");
    CLibrary absent;
    EXPECT_FALSE(absent.LoadComponent("absent"));
    EXPECT_TRUE(trace.Contains("Helper - Component 'absent' not available"));
    // Without the "x" the file is not the component.
    Place(m_install, "uvnplain" + Pid() + ".so");
    CLibrary plain;
    EXPECT_FALSE(plain.LoadComponent(("plain" + Pid()).c_str()));
}

} // namespace
