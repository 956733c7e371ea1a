// The engines' share of the process-wide PKCS#11 client, against the module
// of this build tree: one counted initialisation for every engine, the
// module finalised after the last one; and the folder a page may name for
// the module.
#include "client/CWrapperPkcs11.h"
#include "plugin/support/PlgFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Starts every test with a client that holds no module, so that the
// engine's first request binds it.
class PlgLifetime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(WrapperPkcs11().InitializeCount(), 0u) << "an earlier test kept the client";
        WrapperPkcs11().Release();
        HostTrace::Start();
    }
    void TearDown() override
    {
        HostTrace::Stop();
        WrapperPkcs11().Release();
    }
    // The module answers C_GetInfo only while initialised.
    static bool ModuleInitialised()
    {
        CK_INFO info{};
        return WrapperPkcs11().C_GetInfo(&info) == CKR_OK;
    }
    // Lines of the module's trace file that hold the text.
    size_t ModuleTraceCount(const std::string& text) const
    {
        std::ifstream in(m_folder / "trace.txt");
        size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(text) != std::string::npos;
        return count;
    }

    GlobalSettings m_settings;
    ScopedTempFolder m_folder;
};

TEST_F(PlgLifetime, TwoEnginesShareOneInitialisationOfTheModule)
{
    ConfigureModule(m_settings);
    m_settings["Trace/File"] = m_folder / "trace.txt";
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &first), 1);
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &second), 1);
    // Creating an engine does not touch the module; its first request does.
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 0u);
    EXPECT_EQ(PlgInvoke(first, "Reset"), 0);
    EXPECT_EQ(PlgInvoke(first, "Reset"), 0);
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 1u) << "one initialisation per engine";
    EXPECT_EQ(PlgInvoke(second, "Reset"), 0);
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 2u);
    EXPECT_EQ(ModuleTraceCount("Pkcs11 - C_Initialize ..."), 1u);

    PlgFinalize(first);
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 1u);
    EXPECT_TRUE(ModuleInitialised()) << "the second engine still holds the module";
    EXPECT_EQ(ModuleTraceCount("Pkcs11 - C_Finalize"), 0u);
    PlgFinalize(second);
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 0u);
    EXPECT_FALSE(ModuleInitialised()) << "the last engine finalises the module";
    EXPECT_EQ(ModuleTraceCount("Pkcs11 - C_Finalize"), 1u);
    EXPECT_EQ(ModuleTraceCount("Pkcs11 - C_Initialize ..."), 1u);
}

TEST_F(PlgLifetime, ReadsOfTextsNeedNoModule)
{
    ConfigureModule(m_settings);
    void* handle = nullptr;
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
    PlgGetProperty(handle, "String1301");
    PlgGetProperty(handle, "Allowed");
    PlgSetProperty(handle, "Label", "x");
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 0u);
    PlgGetProperty(handle, "Signature");
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 1u);
    PlgFinalize(handle);
    EXPECT_EQ(WrapperPkcs11().InitializeCount(), 0u);
}

TEST_F(PlgLifetime, AWorkingDirectoryProvidesTheModuleOnlyWhenNoOneElseCanFillIt)
{
    // No [Pkcs11] Library: the folder alone names the module.
    ConfigureModule(m_settings, false);
    struct Case
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool used;
    };
    const Case cases[] = {
        {"the user's, closed to others", 0755, geteuid(), true},
        {"the user's, for the user alone", 0700, geteuid(), true},
        {"root's", 0755, 0, true},
        {"writable by the group", 0775, geteuid(), false},
        {"writable by others", 0757, geteuid(), false},
        {"everybody's (sticky)", 01777, geteuid(), false},
        {"another user's", 0755, 65534, false},
    };
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.owner != geteuid() && geteuid() != 0)
            continue; // only root can give a folder to another user
        // A folder of its own each time, removed at the end: the client
        // keeps the path it bound last and would load it again.
        const std::string folder = m_folder / ("modules" + std::to_string(++number));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::filesystem::create_symlink(UVN_BIN_DIR "/uvnp11.so", folder + "/uvnp11.so");
        ASSERT_EQ(chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        const std::string file = std::filesystem::canonical(folder).string() + "/uvnp11.so";

        HostTrace::Clear();
        void* handle = nullptr;
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
        PlgSetProperty(handle, "WorkingDirectory", folder.c_str());
        EXPECT_EQ(getenv("LD_LIBRARY_PATH") ? std::string(getenv("LD_LIBRARY_PATH")).find(folder)
                                            : std::string::npos,
                  std::string::npos)
            << "the environment names the folder";
        PlgInvoke(handle, "Reset");
        char loaded[260] = {};
        const bool bound = WrapperPkcs11().IsBound() && WrapperPkcs11().LibraryPath(loaded, sizeof loaded);
        EXPECT_EQ(bound && file == loaded, c.used) << loaded;
        EXPECT_EQ(HostTrace::Has("Plg - Loaded pkcs#11 from working directory"), c.used) << HostTrace::Text();
        EXPECT_EQ(HostTrace::Has("Plg - Working directory '" + folder + "/' refused"), !c.used)
            << HostTrace::Text();
        if (c.used)
        {
            EXPECT_EQ(WrapperPkcs11().InitializeCount(), 1u);
        }
        PlgFinalize(handle);
        EXPECT_EQ(WrapperPkcs11().InitializeCount(), 0u);
        WrapperPkcs11().Release();
        std::filesystem::remove_all(folder);
    }
}
