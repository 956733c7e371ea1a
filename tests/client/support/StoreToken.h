// The token of the recording library built with RECORDING_STORE
// (tests/client/modules/RecordingStore.inc) bound as the process-wide
// client's module: slot 100, its maker and model set by the test, its
// objects put there by the test and its log of changes read back.
#pragma once

#include "client/CWrapperPkcs11.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <utility>
#include <vector>

// Gives tests a fixture that runs the process-wide PKCS#11 client against the recording library
// and also reaches that library directly. SetUp names the library in the settings, initialises the
// client, fetches the library's own entries with dlsym, empties the token and opens a read-write
// session. Objects and failures a test asks for go straight to the library through those entries,
// and its log, the presence of objects and their attribute order come back the same way. TearDown
// undoes only what SetUp reached.
inline std::string StoreLibrary()
{
    return std::string(CLIENT_MODULES_DIR) + "/recordingp11_store.so";
}

class StoreToken : public ::testing::Test
{
protected:
    static constexpr CK_SLOT_ID kSlot = 100;

    void SetUp() override
    {
        m_settings.Install();
        m_settings["Pkcs11/Library"] = StoreLibrary();
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        m_started = true;
        // RTLD_NOLOAD gives a handle only if the library is already in the process, so this must
        // follow C_Initialize. The entries then act on the very instance the client uses, not on a
        // second copy with its own objects.
        m_module = dlopen(StoreLibrary().c_str(), RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(m_module, nullptr);
        m_reset = reinterpret_cast<ResetEntry>(dlsym(m_module, "RecordingStoreReset"));
        m_add = reinterpret_cast<AddEntry>(dlsym(m_module, "RecordingStoreAdd"));
        m_fail = reinterpret_cast<FailEntry>(dlsym(m_module, "RecordingStoreFail"));
        m_log = reinterpret_cast<LogEntry>(dlsym(m_module, "RecordingStoreLog"));
        m_has = reinterpret_cast<HasEntry>(dlsym(m_module, "RecordingStoreHas"));
        m_order = reinterpret_cast<OrderEntry>(dlsym(m_module, "RecordingStoreOrder"));
        ASSERT_TRUE(m_reset && m_add && m_fail && m_log && m_has && m_order);
        SetMaker("Oberthur Technologies", "IAS ECC");
        ASSERT_EQ(WrapperPkcs11().C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                &m_session),
                  CKR_OK);
    }
    void TearDown() override
    {
        // A failed C_Initialize leaves m_started false, and then nothing of the client is closed
        // or finalised.
        if (m_started)
        {
            WrapperPkcs11().C_CloseSession(m_session);
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
        if (m_module)
            dlclose(m_module);
    }

    // Empties the token and names its maker and model.
    void SetMaker(const char* manufacturer, const char* model) { m_reset(manufacturer, model); }
    CK_OBJECT_HANDLE Add(std::vector<CK_ATTRIBUTE> attributes)
    {
        return m_add(attributes.data(), attributes.size());
    }
    // The entry takes the class whose destruction fails first and the class whose creation fails
    // second; ~0ul fills the place that is not meant.
    void FailDestroy(CK_OBJECT_CLASS objectClass, CK_RV rv) { m_fail(objectClass, ~0ul, rv); }
    void FailCreate(CK_OBJECT_CLASS objectClass, CK_RV rv) { m_fail(~0ul, objectClass, rv); }
    bool Has(CK_OBJECT_HANDLE object) { return m_has(object); }
    // The attribute types of the template that created the object.
    std::vector<CK_ATTRIBUTE_TYPE> Order(CK_OBJECT_HANDLE object)
    {
        uint64_t types[64];
        const uint64_t count = m_order(object, types, 64);
        // The count may exceed the room of 64, so it is capped before it serves as the end of the
        // copy: 70 would give the first 64 types.
        return std::vector<CK_ATTRIBUTE_TYPE>(types, types + (count < 64 ? count : 64));
    }
    // The changes since the reset: 'C' create, 'D' destroy, 'S' set, each
    // with its handle.
    std::vector<std::pair<char, CK_OBJECT_HANDLE>> Changes()
    {
        uint64_t indices[256];
        uint64_t handles[256];
        const uint64_t count = m_log(indices, handles, 256);
        std::vector<std::pair<char, CK_OBJECT_HANDLE>> changes;
        // Index 20 becomes 'C' and 22 becomes 'D'; whatever else the log holds reads as 'S'.
        // Changes past the 256th are dropped.
        for (uint64_t i = 0; i < count && i < 256; ++i)
            changes.emplace_back(indices[i] == 20 ? 'C' : indices[i] == 22 ? 'D' : 'S', handles[i]);
        return changes;
    }
    std::string ChangeLetters()
    {
        std::string letters;
        for (const auto& change : Changes())
            letters += change.first;
        return letters;
    }

    GlobalSettings m_settings;
    TraceCapture m_trace;
    CK_SESSION_HANDLE m_session = 0;

private:
    using ResetEntry = void (*)(const char*, const char*);
    using AddEntry = CK_OBJECT_HANDLE (*)(const CK_ATTRIBUTE*, CK_ULONG);
    using FailEntry = void (*)(CK_OBJECT_CLASS, CK_OBJECT_CLASS, CK_RV);
    using LogEntry = uint64_t (*)(uint64_t*, uint64_t*, uint64_t);
    using HasEntry = bool (*)(CK_OBJECT_HANDLE);
    using OrderEntry = uint64_t (*)(CK_OBJECT_HANDLE, uint64_t*, uint64_t);
    void* m_module = nullptr;
    bool m_started = false;
    ResetEntry m_reset = nullptr;
    AddEntry m_add = nullptr;
    FailEntry m_fail = nullptr;
    LogEntry m_log = nullptr;
    HasEntry m_has = nullptr;
    OrderEntry m_order = nullptr;
};
