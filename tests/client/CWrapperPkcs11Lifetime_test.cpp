// The PKCS#11 client's binding and counted lifetime: against softhsm2 (a
// real module, which the test also holds itself), against the recording
// library from eight threads at once, and the search order of a bare name.
#include "client/support/RecordingModule.h"
#include "client/support/Softhsm.h"
#include "foundation/helper/Folders.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace
{

// softhsm2 loaded by the test itself, with a configuration and a token
// folder of its own; the client loads the same file and so shares the
// module's state with the test.
class SoftHsmLifetime : public ClientFixture
{
protected:
    void SetUp() override
    {
        m_library = SofthsmLibrary();
        if (m_library.empty())
            GTEST_SKIP() << "softhsm2 is not installed";
        std::filesystem::create_directories(m_folder / "tokens");
        std::ofstream(m_folder / "softhsm2.conf")
            << "directories.tokendir = " << (m_folder / "tokens") << "\nobjectstore.backend = file\n"
            << "log.level = ERROR\n";
        m_environment.Set("SOFTHSM2_CONF", m_folder / "softhsm2.conf");
        m_handle = dlopen(m_library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        ASSERT_EQ(getList(&m_own), CKR_OK);
        Configure(m_library);
    }
    void TearDown() override
    {
        DropClient();
        if (m_own)
            m_own->C_Finalize(nullptr);
        if (m_handle)
            dlclose(m_handle);
    }
    // The module's state as the test sees it through its own list.
    bool ModuleInitialised()
    {
        CK_INFO info{};
        return m_own->C_GetInfo(&info) == CKR_OK;
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    std::string m_library;
    void* m_handle = nullptr;
    CK_FUNCTION_LIST_PTR m_own = nullptr;
};

} // namespace

TEST_F(SoftHsmLifetime, NestedCallsReachTheModuleOnlyAtTheEdges)
{
    ASSERT_FALSE(ModuleInitialised());
    EXPECT_EQ(Client().C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(ModuleInitialised());
    EXPECT_TRUE(Client().IsInitialised());
    // The second call is counted only: softhsm2 would answer 0x191 to it.
    EXPECT_EQ(Client().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Client().InitializeCount(), 2u);
    EXPECT_EQ(Client().C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(ModuleInitialised()) << "the first C_Finalize must not reach the module";
    EXPECT_EQ(Client().C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(ModuleInitialised()) << "the last C_Finalize reaches the module";
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Initialize count 1 at initialize"));
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Initialize count 0 at finalize"));

    // A third C_Finalize is answered by the client alone.
    ASSERT_EQ(m_own->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Client().C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_TRUE(ModuleInitialised());
    // The module stays loaded after the last C_Finalize.
    EXPECT_TRUE(Client().IsBound());
}

TEST_F(SoftHsmLifetime, AModuleSomebodyElseInitialisedIsCountedButNeverFinalised)
{
    ASSERT_EQ(m_own->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Client().C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(Client().InitializeCount(), 1u);
    EXPECT_FALSE(Client().IsInitialised());
    EXPECT_EQ(Client().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Client().C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(Client().C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(Client().InitializeCount(), 0u);
    EXPECT_TRUE(ModuleInitialised()) << "the client finalised a module it did not initialise";
    // Forwarders work meanwhile, through the module's own entries.
    CK_ULONG count = 0;
    EXPECT_EQ(Client().C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_GE(count, 1u);
}

TEST_F(SoftHsmLifetime, SoftHsmBindsAsAPlainModule)
{
    EXPECT_EQ(Client().C_Initialize(nullptr), CKR_OK);
    EXPECT_FALSE(Client().IsExtended());
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Loaded '" + m_library + "'"));
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Function C_ResetToken missing"));
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Using server=no send=no"));
    EXPECT_EQ(Client().C_ResetToken(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(Client().C_GenerateChallenge(1, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(Client().C_Finalize(nullptr), CKR_OK);
}

namespace
{
class Binding : public ClientFixture
{
};
} // namespace

TEST_F(Binding, ALibraryWithoutTheFunctionListIsRefused)
{
    const std::string library = std::string(CLIENT_MODULES_DIR) + "/nolistp11.so";
    Configure(library);
    EXPECT_EQ(Client().C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Failed to load library"));
    EXPECT_EQ(Client().InitializeCount(), 0u);
    EXPECT_FALSE(Client().IsBound());
    EXPECT_FALSE(IsLoaded(library)) << "a refused library is not kept loaded";
}

// A module that cannot be bound names the path tried and the loader's own
// reason in the trace and in LoadError.
TEST_F(Binding, AModuleThatCannotBeBoundNamesThePathAndWhy)
{
    ScopedTempFolder folder;
    const std::string notLibrary = folder / "text.so";
    std::ofstream(notLibrary) << "not a library\n";
    // The loader's messages for the same files are the oracle.
    const auto loaderSays = [](const std::string& path)
    {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_EQ(handle, nullptr) << path;
        const char* error = dlerror();
        return std::string(error ? error : "");
    };
    struct Case
    {
        std::string library;
        std::string why;
    } cases[] = {
        {folder / "absent.so", loaderSays(folder / "absent.so")},
        {notLibrary, loaderSays(notLibrary)},
        {std::string(CLIENT_MODULES_DIR) + "/nolistp11.so", "no usable C_GetFunctionList"},
        {"uvnnowherep11.so", "uvnnowherep11.so is in none of "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.library);
        DropClient();
        Configure(c.library);
        EXPECT_EQ(Client().C_Initialize(nullptr), CKR_GENERAL_ERROR);
        const std::string said = "cannot load '" + c.library + "': " + c.why;
        EXPECT_EQ(Client().LoadError().rfind(said, 0), 0u) << Client().LoadError();
        EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - " + Client().LoadError())) << m_trace.All();
    }
    // The bare name was looked for in the folders and on the loader's path.
    EXPECT_NE(Client().LoadError().find(", and the loader's search path: uvnnowherep11.so"),
              std::string::npos)
        << Client().LoadError();
    DropClient();
    Configure(std::string(CLIENT_MODULES_DIR) + "/recordingp11.so");
    ASSERT_EQ(Client().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Client().LoadError(), "");
    Client().C_Finalize(nullptr);
}

// Its own name, so that the ThreadSanitizer stage (which runs the tests
// named *Threads) runs it too.
using BindingThreads = Binding;

TEST_F(BindingThreads, EightThreadsMakingTheFirstCallBindOnce)
{
    // The plain copy: nothing else in this process keeps it loaded.
    const std::string library = PlainRecordingLibrary();
    ASSERT_FALSE(IsLoaded(library));
    Configure(library);
    CWrapperPkcs11& client = Client();
    std::atomic<int> ready{0};
    std::vector<CK_RV> results(8, CKR_GENERAL_ERROR);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i]
            {
                ++ready;
                while (ready.load() < 8)
                    std::this_thread::yield();
                results[i] = client.C_Initialize(nullptr);
            });
    for (std::thread& thread : threads)
        thread.join();
    for (CK_RV rv : results)
        EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(Client().InitializeCount(), 8u);
    EXPECT_EQ(CountInTrace(m_trace, "WrapperPkcs11 - Loaded"), 1u) << m_trace.All();
    RecordedCall call;
    uint64_t lists = 0;
    ASSERT_TRUE(ReadRecord(library, call, &lists));
    EXPECT_EQ(lists, 1u) << "C_GetFunctionList called once";
    EXPECT_EQ(call.calls, 1u) << "the module's C_Initialize reached once";
    EXPECT_EQ(call.index, 0u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Client().C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(Client().Release());
    // One dlopen: once the client let go, nothing holds the library.
    EXPECT_FALSE(IsLoaded(library));
}

TEST_F(Binding, ReinitializeOfAPlainModuleReloadsItWithTheSameCount)
{
    const std::string library = PlainRecordingLibrary();
    Configure(library);
    ASSERT_EQ(Client().C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(Client().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Client().C_Reinitialize(0), CKR_OK);
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Reinitialize released (2:2:0)"));
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Released"));
    EXPECT_EQ(Client().InitializeCount(), 2u);
    EXPECT_TRUE(Client().IsInitialised());
    // The library was unloaded and loaded afresh: its record starts over
    // with the one C_Initialize of the new binding.
    RecordedCall call;
    uint64_t lists = 0;
    ASSERT_TRUE(ReadRecord(library, call, &lists));
    EXPECT_EQ(lists, 1u);
    EXPECT_EQ(call.calls, 1u);
    EXPECT_EQ(call.index, 0u);
}

namespace
{

// Copies of the recording library under one bare name beside the test
// program ("own") and in the install folder ("install"); one more name only
// in the install folder.
class SearchOrder : public ClientFixture
{
protected:
    void SetUp() override { HelperResetFolderCaches(); }
    void TearDown() override
    {
        DropClient();
        m_settings.Remove();
        HelperResetFolderCaches();
    }
    void ConfigureBare(const std::string& library)
    {
        Configure(library);
        m_settings["Install/Directory"] = std::string(CLIENT_INSTALL_DIR) + "/";
        HelperResetFolderCaches();
    }
    std::string Manufacturer()
    {
        CK_INFO info{};
        if (Client().C_GetInfo(&info) != CKR_OK)
            return "";
        std::string text(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    std::string Loaded()
    {
        char path[260] = {};
        return Client().LibraryPath(path, sizeof path) ? path : "";
    }
};

} // namespace

TEST_F(SearchOrder, ABareNameIsLookedForBesideTheProgramBeforeTheInstallFolder)
{
    char folder[260] = {};
    ASSERT_GT(OsGetModuleFolder(folder, sizeof folder), 0u);
    ConfigureBare("uvnsearchp11.so");
    EXPECT_EQ(Manufacturer(), "own");
    EXPECT_EQ(std::filesystem::path(Loaded()), std::filesystem::path(folder) / "uvnsearchp11.so");
}

TEST_F(SearchOrder, ABareNameOnlyInTheInstallFolderLoadsFromThere)
{
    ConfigureBare("uvninstallp11.so");
    EXPECT_EQ(Manufacturer(), "install only");
    EXPECT_EQ(std::filesystem::path(Loaded()),
              std::filesystem::path(CLIENT_INSTALL_DIR) / "uvninstallp11.so");
}

TEST_F(SearchOrder, AFullPathIsLoadedUnchanged)
{
    const std::string path = std::string(CLIENT_INSTALL_DIR) + "/uvnsearchp11.so";
    ConfigureBare(path);
    EXPECT_EQ(Manufacturer(), "install");
    EXPECT_EQ(Loaded(), path);
}

// Run by the test client_loader_search, whose environment puts the folder
// of the recording library on the dynamic loader's search path: a bare name
// that is neither beside the program nor in the install folder nor in the
// system folder is found there.
TEST_F(SearchOrder, ABareNameFoundNowhereElseLoadsFromTheLoadersSearchPath)
{
    const char* loaderPath = std::getenv("LD_LIBRARY_PATH");
    if (!std::getenv("UVN_TEST_LOADER_SEARCH") || !loaderPath)
        GTEST_SKIP() << "needs the loader path of the test client_loader_search";
    Configure("recordingp11.so");
    EXPECT_EQ(Manufacturer(), "recording");
    EXPECT_EQ(std::filesystem::path(Loaded()), std::filesystem::path(loaderPath) / "recordingp11.so");
}
