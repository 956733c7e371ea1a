// Test helpers for the PKCS#11 module: a private configuration (local and
// global file, registry and data folders in a temp folder, named through
// the environment so that the module never touches the user's files), the
// built module loaded by name as an application loads it, and a collector of
// the module's trace lines.
#pragma once

#include "foundation/helper/ProductIdentity.h"
#include "pkcs11/types/Pkcs11.h"
#include "pkcs11/types/Pkcs11Vendor.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

// The smart-card service wait is switched off: tests do not wait for pcscd.
inline const char* kQuietReaders = "[SmartCardReader]\nDetect=0\n";

class PrivateConfiguration
{
public:
    PrivateConfiguration()
    {
        m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        m_environment.Set("UVN_REGISTRY", m_folder / "registry");
        m_environment.Set("XDG_CONFIG_HOME", m_folder / "config");
        m_environment.Set("XDG_DATA_HOME", m_folder / "data");
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        m_environment.Unset("DeleteSoftToken");
        m_environment.Unset("NewSoftToken");
        Global("");
    }

    // The global configuration: the quiet reader settings plus text.
    void Global(const std::string& text) const
    {
        Write(m_folder / "global.cfg", std::string(kQuietReaders) + text);
    }
    void Local(const std::string& text) const { Write(m_folder / "local.cfg", text); }
    // Registers a soft-token file of the folder (slot 100 when it is the
    // only soft token) in the local configuration; its path.
    std::string SoftToken(const std::string& name = "token.tkn", const std::string& moreLocal = "")
    {
        const std::string path = Path(name);
        Local("[SoftToken]\n1=" + path + "\n" + moreLocal);
        return path;
    }
    std::string Path(const std::string& name) const { return m_folder / name; }
    const std::string& Folder() const { return m_folder.Path(); }
    ScopedEnvironment& Environment() { return m_environment; }

private:
    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

// The path of the built module: in UVN_BIN_DIR, else in the bin folder
// beside the test programs' folder of the build tree.
inline std::string ModulePath()
{
    if (const char* folder = std::getenv("UVN_BIN_DIR"); folder && *folder)
        return std::string(folder) + "/uvnp11.so";
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path().parent_path() / "bin" / "uvnp11.so").string();
}

// For the module's code linked into a test program: the product identity of
// the built module (unless the program's own was made first; its prefix
// then names the local configuration's variable too).
inline void UseModuleIdentity()
{
    ProductIdentityInitFrom(ModulePath().c_str());
}
inline void UseModuleIdentity(PrivateConfiguration& config)
{
    UseModuleIdentity();
    config.Environment().Set(std::string(ProductIdentityPrefix()) + "configlocal", config.Path("local.cfg"));
}

// The module loaded for one test and unloaded (with its state) afterwards.
class LoadedModule
{
public:
    LoadedModule() : m_handle(dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedModule()
    {
        if (m_handle)
            dlclose(m_handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool IsLoaded() const { return m_handle != nullptr; }
    void* Handle() const { return m_handle; }
    void* Address(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }
    template <typename T> T Symbol(const char* name) const { return reinterpret_cast<T>(Address(name)); }

    // The function table, or null.
    CK_FUNCTION_LIST* Functions() const
    {
        auto get = Symbol<CK_C_GetFunctionList>("C_GetFunctionList");
        CK_FUNCTION_LIST* list = nullptr;
        if (!get || get(&list) != CKR_OK)
            return nullptr;
        return list;
    }

private:
    void* m_handle;
};

// Collects the trace lines that the module hands to its trace callback.
class TraceLines
{
public:
    static TraceLines& Instance()
    {
        static TraceLines lines;
        return lines;
    }
    static void Callback(const char* line, CK_ULONG length)
    {
        std::lock_guard<std::mutex> guard(Instance().m_lock);
        Instance().m_lines.emplace_back(line, length);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }
    // Number of lines that contain the text.
    size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t count = 0;
        for (const std::string& line : m_lines)
            if (line.find(text) != std::string::npos)
                ++count;
        return count;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// A loaded module with a private configuration, its trace lines collected.
class ModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_module.IsLoaded()) << dlerror();
        m_functions = m_module.Functions();
        ASSERT_NE(m_functions, nullptr);
        auto setCallback = m_module.Symbol<CK_C_SetTraceCallback>("C_SetTraceCallback");
        ASSERT_NE(setCallback, nullptr);
        TraceLines::Instance().Clear();
        setCallback(&TraceLines::Callback);
    }
    void TearDown() override
    {
        if (m_functions)
            while (m_functions->C_Finalize(nullptr) == CKR_OK)
            {
            }
        if (auto setCallback = m_module.Symbol<CK_C_SetTraceCallback>("C_SetTraceCallback"))
            setCallback(nullptr);
    }

    // The slot list of C_GetSlotList, asked for its length first.
    std::vector<CK_SLOT_ID> SlotList(CK_BBOOL tokenPresent)
    {
        CK_ULONG count = 0;
        EXPECT_EQ(m_functions->C_GetSlotList(tokenPresent, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> slots(count);
        EXPECT_EQ(m_functions->C_GetSlotList(tokenPresent, slots.data(), &count), CKR_OK);
        slots.resize(count);
        return slots;
    }

    // An attribute's value read through the module; empty when it cannot
    // be read.
    std::vector<uint8_t> ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE entry = {type, nullptr, 0};
        if (m_functions->C_GetAttributeValue(session, object, &entry, 1) != CKR_OK ||
            entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        std::vector<uint8_t> value(entry.ulValueLen);
        entry.pValue = value.data();
        EXPECT_EQ(m_functions->C_GetAttributeValue(session, object, &entry, 1), CKR_OK);
        value.resize(entry.ulValueLen);
        return value;
    }

    // Order matters: the configuration exists before the module loads and
    // stays until it is unloaded.
    PrivateConfiguration m_config;
    LoadedModule m_module;
    CK_FUNCTION_LIST* m_functions = nullptr;
};

// A loaded module started with a registered soft-token file (slot 100; its
// first login sets the PIN), and a read/write session on it.
class SoftTokenModuleTest : public ModuleTest
{
protected:
    void Start(const std::string& settings = "")
    {
        m_config.SoftToken("token.tkn", m_moreLocal);
        m_config.Global("[Pkcs11]\n" + settings);
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        m_session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    CK_SESSION_HANDLE Open(CK_FLAGS flags)
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(m_functions->C_OpenSession(100, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }

    CK_SESSION_HANDLE m_session = 0;
    // More of the local configuration beside the registered token.
    std::string m_moreLocal;
};
