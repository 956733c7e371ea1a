// The controls of the engine tests' slots module
// (tests/plugin/modules/slotsp11.cpp) once the client has bound it: its
// slots, the state of its sessions, a token's flags and C_GetTokenInfo
// result, and its session counts; and the fixture of the tests whose
// engines bind it.
#pragma once

#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline const char* const kSlotsModule = PLUGIN_MODULES_DIR "/slotsp11.so";

struct SlotsModule
{
    void (*set)(const uint64_t*, const bool*, const bool*, size_t) = nullptr;
    void (*setState)(uint64_t) = nullptr;
    void (*setToken)(uint64_t, uint64_t, uint64_t) = nullptr;
    void (*counts)(uint64_t*, uint64_t*) = nullptr;

    // Finds the exports of the instance the client loaded (the module is
    // loaded once per process); false when it is not loaded.
    bool Find()
    {
        void* module = dlopen(kSlotsModule, RTLD_NOW | RTLD_NOLOAD);
        if (!module)
            return false;
        set = reinterpret_cast<decltype(set)>(dlsym(module, "SlotsSet"));
        setState = reinterpret_cast<decltype(setState)>(dlsym(module, "SlotsSetState"));
        setToken = reinterpret_cast<decltype(setToken)>(dlsym(module, "SlotsSetToken"));
        counts = reinterpret_cast<decltype(counts)>(dlsym(module, "SlotsSessionCounts"));
        dlclose(module);
        return set && setState && setToken && counts;
    }

    struct Slot
    {
        uint64_t id;
        bool token;
        bool isVirtual;
    };
    void Slots(const std::vector<Slot>& slots) const
    {
        std::vector<uint64_t> ids;
        std::unique_ptr<bool[]> tokens(new bool[slots.size() + 1]), virtuals(new bool[slots.size() + 1]);
        for (size_t i = 0; i < slots.size(); ++i)
        {
            ids.push_back(slots[i].id);
            tokens[i] = slots[i].token;
            virtuals[i] = slots[i].isVirtual;
        }
        set(ids.data(), tokens.get(), virtuals.get(), slots.size());
    }
    uint64_t Closed() const
    {
        uint64_t opened = 0, closed = 0;
        counts(&opened, &closed);
        return closed;
    }
};

// The configuration binds the slots module; Bind initialises an engine,
// binds the client for it and finds the module's controls.
class SlotsModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings, false);
        m_settings["Pkcs11/Library"] = kSlotsModule;
        HostTrace::Start();
    }
    void TearDown() override { HostTrace::Stop(); }
    void Bind(CPlg& engine)
    {
        ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(engine.EnsurePkcs11());
        ASSERT_TRUE(m_module.Find()) << "the client did not bind " << kSlotsModule;
    }

    GlobalSettings m_settings;
    SlotsModule m_module;
};
