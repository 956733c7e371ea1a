// The PKCS#11 client over the module itself (build/bin/uvnp11.so) with a
// soft token registered in a configuration of the test: the local
// reinitialisation unloads and loads the module and keeps every user's view.
#include "client/support/RecordingModule.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace
{

constexpr CK_SLOT_ID kSoftTokenSlot = 100;
const char kPin[] = "135790";

std::string ModulePath()
{
    return std::string(UVN_BIN_DIR) + "/uvnp11.so";
}

class ModuleClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::ofstream(m_folder / "global.cfg")
            << "[Pkcs11]\nLibrary=" << ModulePath()
            << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
        std::ofstream(m_folder / "local.cfg") << "[SoftToken]\n1=" << (m_folder / "client.tkn") << "\n";
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
    }

    // Opens a read-write session on the soft token, logged in as the user.
    CK_SESSION_HANDLE LoggedIn()
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(m_client.C_OpenSession(kSoftTokenSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session),
                  CKR_OK);
        const CK_RV rv = m_client.C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, std::strlen(kPin));
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        return session;
    }

    CK_ULONG CountDataObjects(CK_SESSION_HANDLE session, const char* label)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                {CKA_LABEL, (void*)label, std::strlen(label)}};
        EXPECT_EQ(m_client.C_FindObjectsInit(session, match, 2), CKR_OK);
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        EXPECT_EQ(m_client.C_FindObjects(session, found, 4, &count), CKR_OK);
        EXPECT_EQ(m_client.C_FindObjectsFinal(session), CKR_OK);
        return count;
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TraceCapture m_trace;
    CWrapperPkcs11 m_client;
};

} // namespace

TEST_F(ModuleClient, ReinitializeLocalKeepsTheCountTheSoftTokenAndItsObjects)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(m_client.C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(m_client.IsExtended()) << m_trace.All();
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Loaded extended '" + ModulePath() + "'"));

    CK_SESSION_HANDLE session = LoggedIn();
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const char label[] = "kept across reinitialize";
    const char value[] = "client value";
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                             {CKA_TOKEN, &yes, sizeof yes},
                             {CKA_LABEL, (void*)label, sizeof label - 1},
                             {CKA_VALUE, (void*)value, sizeof value - 1}};
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(m_client.C_CreateObject(session, object, 4, &created), CKR_OK);
    EXPECT_EQ(m_client.C_CloseSession(session), CKR_OK);

    // Somebody else in the process holds the module too: that reference is
    // released for the reload and taken again after it.
    void* other = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(other, nullptr);
    other = nullptr; // no longer valid once the module went

    EXPECT_EQ(m_client.ReinitializeLocal(), CKR_OK);
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Reinitialize released (3:3:1)")) << m_trace.All();
    EXPECT_EQ(m_client.InitializeCount(), 3u);
    EXPECT_TRUE(m_client.IsInitialised());
    EXPECT_TRUE(m_client.IsBound());

    // The soft-token slot and its object are back.
    CK_SLOT_ID slots[16];
    CK_ULONG slotCount = 16;
    ASSERT_EQ(m_client.C_GetSlotList(CK_TRUE, slots, &slotCount), CKR_OK);
    EXPECT_NE(std::find(slots, slots + slotCount, kSoftTokenSlot), slots + slotCount);
    session = LoggedIn();
    EXPECT_EQ(CountDataObjects(session, label), 1u);
    EXPECT_EQ(m_client.C_CloseSession(session), CKR_OK);

    // The other user's reference was taken again: the module is still loaded
    // when the client lets go.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_client.C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(m_client.Release());
    void* again = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(again, nullptr);
    dlclose(again);
    dlclose(again);
}

TEST_F(ModuleClient, TheVendorReinitializeAndTheExportsOnDemandReachTheModule)
{
    ASSERT_EQ(m_client.C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(m_client.IsExtended());
    EXPECT_EQ(m_client.C_Reinitialize(kSoftTokenSlot), CKR_OK);
    EXPECT_FALSE(m_trace.Contains("WrapperPkcs11 - Reinitialize released"));
    CK_ULONG size = 0;
    EXPECT_EQ(m_client.C_ListCards(CK_TRUE, nullptr, &size), CKR_OK);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(m_client.C_Finalize(nullptr), CKR_OK);
}
