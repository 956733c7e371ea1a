// Slots without readers as an application sees them through the loaded
// module: registered soft-token files, the default local token, loaded
// provider tokens, the soft-token requests of C_Reinitialize, the repair of
// unregistered token files and the soft-token checks of C_GetSlotList and
// C_WaitForSlotEvent, and a token file an application hands in with
// C_AddExternalSlot.  Provider tokens cannot be opened on this system yet,
// so the trace shows what was attempted.
#include "ModuleFixture.h"

#include "foundation/config/CConfig.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

class ModuleSoftSlots : public ModuleTest
{
protected:
    std::string TokenPath(const std::string& name) const { return m_config.Path("tokens/" + name); }

    void MakeTokenFile(const std::string& name) const
    {
        std::filesystem::create_directories(m_config.Path("tokens"));
        std::ofstream(TokenPath(name), std::ios::binary) << "token";
    }

    // The registered positions of the local configuration, read afresh.
    std::vector<std::string> Positions() const
    {
        CConfig config;
        std::vector<std::string> positions;
        if (config.Open(0, m_config.Path("local.cfg").c_str()) != CKR_OK)
            return positions;
        char value[1024];
        for (int position = 1; position <= 100; ++position)
        {
            if (config.GetString("SoftToken", std::to_string(position).c_str(), value, sizeof value, false) !=
                    CKR_OK ||
                !value[0])
                break;
            positions.emplace_back(value);
        }
        return positions;
    }

    static size_t Count(const std::string& text) { return TraceLines::Instance().Count(text); }

    static std::string ProgramName()
    {
        return std::filesystem::read_symlink("/proc/self/exe").filename().string();
    }
};

TEST_F(ModuleSoftSlots, LoadedTokenEntriesGetIdsNinetySevenToNinetyNine)
{
    const struct
    {
        const char* entries;
        std::vector<unsigned> attempted; // ids whose token was opened
        std::vector<unsigned> refused;   // ids beyond 99
    } cases[] = {
        // Four characters or fewer are skipped; the next key is read.
        {"1=abcd\n2=Prov A,1\n", {97, 98}, {}},
        // Bit 0: a second token from the same entry, ids consecutive.
        {"1=Prov A,0x81\n2=Prov B,0\n3=Prov C,0x80\n", {97, 98, 99}, {100}},
        {"1=Prov A,0x81\n2=Prov B,129\n", {97, 98, 99}, {100}},
        // An empty value ends the entries.
        {"1=Prov A,0\n2=\n3=Prov C,0\n", {97}, {}},
        {"1=ab\n2=Provider without flags\n", {97}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entries);
        m_config.Global(std::string("[LoadedToken]\n") + c.entries);
        TraceLines::Instance().Clear();
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(Count("CryptoKi - Insert loaded tokens ..."), 2u);
        EXPECT_EQ(Count("CryptoKi - Insert loaded tokens ... done"), 1u);
        // None of these providers is registered, and no definition holds
        // the three fields a virtual-card token (0x80) needs either.
        EXPECT_EQ(Count("TokenCSP - Failed to load token info"), c.attempted.size());
        for (unsigned id : c.attempted)
            EXPECT_EQ(Count("CryptoKi - Failed to initialize loaded token (" + std::to_string(id) + ")"), 1u)
                << id;
        EXPECT_EQ(Count("CryptoKi - Failed to initialize loaded token ("), c.attempted.size());
        for (unsigned id : c.refused)
            EXPECT_EQ(Count("CryptoKi - SlotID " + std::to_string(id) + " not available"), 1u) << id;
        EXPECT_EQ(Count("CryptoKi - SlotID "), c.refused.size());
        EXPECT_EQ(Count("CryptoKi - Added slot"), 0u);
        EXPECT_TRUE(SlotList(CK_FALSE).empty());
        ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ModuleSoftSlots, DefaultLocalTokenIsTriedAtOneHundred)
{
    m_config.Global("[SoftToken]\nDefault=1\n[Pkcs11]\nSessionToken=1\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // The default local token takes id 100, the session token follows.
    EXPECT_EQ(SlotList(CK_FALSE), (std::vector<CK_SLOT_ID>{100, 101}));
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_functions->C_GetTokenInfo(100, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.model), 11), "Local Token");
    EXPECT_NE(info.flags & CKF_WRITE_PROTECTED, 0u);
}

TEST_F(ModuleSoftSlots, RegisteredFilesAreInsertedInPositionOrder)
{
    m_config.Local("[SoftToken]\n1=" + TokenPath("one.tkn") + "\n2=two.tkn\n3=" + TokenPath("one.TKN") +
                   "\n5=" + TokenPath("after-gap.tkn") + "\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Count("CryptoKi - Insert soft tokens ... done"), 1u);
    EXPECT_EQ(Count("TokenVSC - Adding " + TokenPath("one.tkn")), 1u);
    EXPECT_EQ(Count("TokenVSC - Adding " + TokenPath("two.tkn")), 1u);
    // The same file in other letters is not served twice.
    EXPECT_EQ(Count("TokenVSC - Adding " + TokenPath("one.TKN")), 0u);
    EXPECT_EQ(Count("after-gap"), 0u);
    EXPECT_EQ(SlotList(CK_FALSE), (std::vector<CK_SLOT_ID>{100, 101}));
    CK_SLOT_INFO slot;
    ASSERT_EQ(m_functions->C_GetSlotInfo(101, &slot), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.slotDescription), 14), "Soft Slot 101 ");
}

// A token file handed in with C_AddExternalSlot kind 1 is a soft token
// like a registered one: the first login sets its PIN and its objects go
// into the file, where a registered slot of the same file finds them later.
TEST_F(ModuleSoftSlots, AnExternalSlotOfKindOneServesATokenFile)
{
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    auto add = m_module.Symbol<CK_C_AddExternalSlot>("C_AddExternalSlot");
    ASSERT_NE(add, nullptr);
    std::filesystem::create_directories(m_config.Path("tokens"));
    const std::string path = TokenPath("handed.tkn");
    ExternalSlotDescriptor descriptor{};
    descriptor.kind = 1;
    std::memcpy(descriptor.path, path.c_str(), path.size() + 1);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(add(&descriptor, &slot, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_GE(slot, 100u);
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_functions->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 7), "handed ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.model), 11), "Soft Token ");
    EXPECT_FALSE(info.flags & CKF_WRITE_PROTECTED);

    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        m_functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    CK_UTF8CHAR pin[] = "8080";
    ASSERT_EQ(m_functions->C_Login(session, CKU_USER, pin, 4), CKR_OK);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "handed object";
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_TOKEN, &yes, sizeof yes},
                              {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(m_functions->C_CreateObject(session, pattern, 3, &object), CKR_OK);
    // The slot stays through the soft-token checks of C_GetSlotList.
    const std::vector<CK_SLOT_ID> slots = SlotList(CK_TRUE);
    EXPECT_NE(std::find(slots.begin(), slots.end(), slot), slots.end());
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);

    // Registered, the same file is the same token with its object.
    m_config.Local("[SoftToken]\n1=" + path + "\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(m_functions->C_OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(m_functions->C_Login(session, CKU_USER, pin, 3), CKR_PIN_INCORRECT);
    ASSERT_EQ(m_functions->C_FindObjectsInit(session, pattern + 2, 1), CKR_OK);
    CK_OBJECT_HANDLE found[2];
    CK_ULONG foundCount = 0;
    ASSERT_EQ(m_functions->C_FindObjects(session, found, 2, &foundCount), CKR_OK);
    EXPECT_EQ(foundCount, 1u);
    EXPECT_EQ(m_functions->C_FindObjectsFinal(session), CKR_OK);
}

TEST_F(ModuleSoftSlots, AutoRepairRegistersUnregisteredTokenFiles)
{
    m_config.Global("[SoftToken]\nAutoRepair=1\n");
    m_config.Local("[SoftToken]\n1=" + TokenPath("KNOWN.TKN") + "\n");
    MakeTokenFile("known.tkn");
    MakeTokenFile("lost.tkn");
    MakeTokenFile("notes.txt");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Count("CryptoKi - Auto repair soft token '" + TokenPath("lost.tkn") + "'"), 1u);
    EXPECT_EQ(Count("CryptoKi - Auto repair soft token"), 1u);
    // A file of the soft-token folder is registered by its bare name.
    EXPECT_EQ(Positions(), (std::vector<std::string>{TokenPath("KNOWN.TKN"), "lost.tkn"}));
    // The repaired file is inserted in the same start; what it holds is no
    // token, so it is served write-protected and left as it is.
    EXPECT_EQ(Count("TokenVSC - Adding " + TokenPath("lost.tkn")), 1u);
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_functions->C_GetTokenInfo(101, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_WRITE_PROTECTED, 0u);
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);

    // Without AutoRepair nothing is registered.
    m_config.Global("");
    m_config.Local("");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(Positions().empty());
}

TEST_F(ModuleSoftSlots, ReinitializeServesNewAndDeleteSoftTokenRequests)
{
    auto setVariable = m_module.Symbol<CK_C_SetVariable>("C_SetVariable");
    auto getVariable = m_module.Symbol<CK_C_GetVariable>("C_GetVariable");
    auto reinitialize = m_module.Symbol<CK_C_Reinitialize>("C_Reinitialize");
    ASSERT_TRUE(setVariable && getVariable && reinitialize);
    m_config.Local("[SoftToken]\n1=" + TokenPath("first.tkn") + "\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);

    ASSERT_EQ(setVariable("NewSoftToken", "fresh"), CKR_OK);
    TraceLines::Instance().Clear();
    ASSERT_EQ(reinitialize(0), CKR_OK);
    EXPECT_EQ(Count("CryptoKi - New soft token"), 1u);
    EXPECT_EQ(Count("Token - Added soft token '" + TokenPath("fresh.tkn") + "'"), 1u);
    EXPECT_EQ(Positions(), (std::vector<std::string>{TokenPath("first.tkn"), "fresh.tkn"}));
    // The new file gets a slot of its own.
    EXPECT_EQ(Count("TokenVSC - Adding " + TokenPath("fresh.tkn")), 1u);
    EXPECT_EQ(Count("CryptoKi - Added slot 101"), 1u);
    // The request is served once.
    char value[64] = "x";
    EXPECT_EQ(getVariable("NewSoftToken", value, sizeof value), CKR_FUNCTION_FAILED);
    EXPECT_STREQ(value, "");

    ASSERT_EQ(setVariable("DeleteSoftToken", "first"), CKR_OK);
    TraceLines::Instance().Clear();
    ASSERT_EQ(reinitialize(0), CKR_OK);
    EXPECT_EQ(Count("CryptoKi - Delete soft token"), 1u);
    EXPECT_EQ(Count("CryptoKi - New soft token"), 0u);
    EXPECT_EQ(Positions(), std::vector<std::string>{"fresh.tkn"});

    // A request that cannot be served is reported and changes nothing.
    ASSERT_EQ(setVariable("DeleteSoftToken", "unknown"), CKR_OK);
    ASSERT_EQ(setVariable("NewSoftToken", "FRESH"), CKR_OK);
    TraceLines::Instance().Clear();
    ASSERT_EQ(reinitialize(0), CKR_OK);
    EXPECT_EQ(Count("CryptoKi - Failed to add delete soft token"), 1u);
    EXPECT_EQ(Count("CryptoKi - Failed to add new soft token"), 1u);
    EXPECT_EQ(Positions(), std::vector<std::string>{"fresh.tkn"});
}

TEST_F(ModuleSoftSlots, UnservedRegisteredFileMakesTheEventChecksReReadSoftSlots)
{
    const struct
    {
        int events;
        bool viaSlotList; // else C_WaitForSlotEvent
        bool reread;
    } cases[] = {
        {2, true, true},
        {1, false, true},
        {3, true, true},
        {3, false, true},
        // Without reader polling C_WaitForSlotEvent lists the slots first,
        // which runs the check of bit 1 as well.
        {2, false, true},
        {1, true, false},
        {0, true, false},
        {0, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.events) + (c.viaSlotList ? " slot list" : " wait"));
        m_config.Global("[SoftToken]\nEvents=" + std::to_string(c.events) + "\n[Pkcs11]\nSessionToken=1\n");
        m_config.Local("");
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        // A file registered after the start has no slot yet.
        m_config.Local("[SoftToken]\n1=" + TokenPath("missing.tkn") + "\n");
        const std::filesystem::path local = m_config.Path("local.cfg");
        std::filesystem::last_write_time(local,
                                         std::filesystem::last_write_time(local) + std::chrono::seconds(5));
        TraceLines::Instance().Clear();
        CK_SLOT_ID slot = 0;
        if (c.viaSlotList)
            SlotList(CK_FALSE);
        else
            m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        const std::string notLoaded = "CryptoKi - Soft token '" + TokenPath("missing.tkn") + "' not loaded";
        EXPECT_EQ(Count(notLoaded), c.reread ? 1u : 0u);
        EXPECT_EQ(Count("CryptoKi - Reinitialize ... done"), c.reread ? 1u : 0u);
        EXPECT_EQ(Count("TokenVSC - Adding " + TokenPath("missing.tkn")), c.reread ? 1u : 0u);
        if (!c.viaSlotList)
        {
            // The re-read slots report an event.
            EXPECT_EQ(slot != 0, c.reread);
        }

        if (c.reread)
        {
            // The configuration did not change since: no second re-read.
            TraceLines::Instance().Clear();
            SlotList(CK_FALSE);
            m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
            EXPECT_EQ(Count(notLoaded), 0u);
            EXPECT_EQ(Count("CryptoKi - Reinitialize ... done"), 0u);
        }
        ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ModuleSoftSlots, ChangedConfigurationIsCheckedAgain)
{
    m_config.Global("[SoftToken]\nEvents=2\n");
    m_config.Local("");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    SlotList(CK_FALSE);
    EXPECT_EQ(Count("CryptoKi - Reinitialize ... done"), 0u);

    m_config.Local("[SoftToken]\n1=" + TokenPath("late.tkn") + "\n");
    // Times are kept in seconds: move the file's time clearly forward.
    const std::filesystem::path local = m_config.Path("local.cfg");
    std::filesystem::last_write_time(local,
                                     std::filesystem::last_write_time(local) + std::chrono::seconds(5));
    TraceLines::Instance().Clear();
    SlotList(CK_FALSE);
    EXPECT_EQ(Count("CryptoKi - Soft token '" + TokenPath("late.tkn") + "' not loaded"), 1u);
    EXPECT_EQ(Count("TokenVSC - Adding " + TokenPath("late.tkn")), 1u);
    EXPECT_EQ(SlotList(CK_FALSE), std::vector<CK_SLOT_ID>{100});
}

TEST_F(ModuleSoftSlots, IgnoredProgramGetsNoSoftLoadedSessionOrEmptySlots)
{
    const std::string slots = "[Pkcs11]\nSessionToken=1\nInsertEmptySlots=2\n[LoadedToken]\n1=Prov A,0\n";
    m_config.Local("[SoftToken]\n1=" + TokenPath("a.tkn") + "\n");
    m_config.Global(slots);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // 100 went to the file, 101 to the session token; the fillers of the
    // soft kind start after the session token.
    EXPECT_EQ(SlotList(CK_FALSE), (std::vector<CK_SLOT_ID>{100, 101, 1, 2}));
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);

    m_config.Global(slots + "[SoftToken]\nDefault=1\nIgnore=other.exe;" + ProgramName() + "\n");
    TraceLines::Instance().Clear();
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(SlotList(CK_FALSE).empty());
    EXPECT_EQ(Count("CryptoKi - Insert soft tokens"), 0u);
    EXPECT_EQ(Count("CryptoKi - Insert loaded tokens"), 0u);
    EXPECT_EQ(Count("CryptoKi - Insert soft token ..."), 0u);
}

} // namespace

namespace
{

using SoftTokenFirstLogin = SoftTokenModuleTest;

// The first login of a new token sets its PIN: a NULL PIN with a length is
// a bad argument, and a PIN outside the token's PIN length range is
// refused, leaving the token without PIN.
TEST_F(SoftTokenFirstLogin, RefusesANullAnEmptyAndAOneCharacterPin)
{
    Start();
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_functions->C_GetTokenInfo(100, &info), CKR_OK);
    ASSERT_EQ(info.ulMinPinLen, 2u);
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
    CK_UTF8CHAR empty[] = "";
    CK_UTF8CHAR one[] = "1";
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, empty, 0), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, one, 1), CKR_PIN_LEN_RANGE);
    CK_SESSION_INFO session;
    ASSERT_EQ(m_functions->C_GetSessionInfo(m_session, &session), CKR_OK);
    EXPECT_EQ(session.state, CKS_RW_PUBLIC_SESSION);
    CK_UTF8CHAR pin[] = "2580";
    ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER, pin, 4), CKR_OK);
    ASSERT_EQ(m_functions->C_Logout(m_session), CKR_OK);
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, one, 1), CKR_PIN_INCORRECT);
    EXPECT_EQ(m_functions->C_Login(m_session, CKU_USER, pin, 4), CKR_OK);
}

} // namespace
