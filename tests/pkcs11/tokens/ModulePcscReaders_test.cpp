// The built module over the real PC/SC stack: a private pcscd with one vpcd
// reader (two PC/SC readers, one per vpcd slot) and a simulated card served
// to it.  pkcs11-tool and p11tool are the outside peers; the module itself
// is also loaded into this process for the slot events and for a
// connection the test makes itself (C_AddExternalSlot kind 0).

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscGroup.h"
#include "cardsim/support/SanitizerPreload.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <winscard.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::test::PcscGroup;
using cardsim::test::SanitizerEnvironment;

// Reader detection on, polled every 100 ms.
const char* kReaders = "[SmartCardReader]\nDetect=60\nPoll=100\n";

// The application's own pcsc-lite: the library the module loads too,
// called directly as an application calls it.
class ApplicationPcsc
{
public:
    ApplicationPcsc() : m_library(dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL))
    {
        Bind(establish, "SCardEstablishContext");
        Bind(release, "SCardReleaseContext");
        Bind(connect, "SCardConnect");
        Bind(disconnect, "SCardDisconnect");
        Bind(transmit, "SCardTransmit");
        Bind(t0, "g_rgSCardT0Pci");
        Bind(t1, "g_rgSCardT1Pci");
    }
    ~ApplicationPcsc()
    {
        if (m_library)
            dlclose(m_library);
    }
    bool Loaded() const { return establish && release && connect && disconnect && transmit && t0 && t1; }

    LONG (*establish)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) = nullptr;
    LONG (*release)(SCARDCONTEXT) = nullptr;
    LONG (*connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) = nullptr;
    LONG (*disconnect)(SCARDHANDLE, DWORD) = nullptr;
    LONG(*transmit)
    (SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD) = nullptr;
    const SCARD_IO_REQUEST* t0 = nullptr;
    const SCARD_IO_REQUEST* t1 = nullptr;

private:
    template <typename T> void Bind(T& target, const char* name)
    {
        target = m_library ? reinterpret_cast<T>(dlsym(m_library, name)) : nullptr;
    }
    void* m_library;
};

class ModulePcscReaders : public PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_config = std::make_unique<PrivateConfiguration>();
        // In place of the quiet reader settings of the fixture.
        std::ofstream(m_config->Path("global.cfg"), std::ios::binary | std::ios::trunc) << kReaders;
    }
    void TearDown() override
    {
        m_bridge.reset();
        m_config.reset();
        // The next test starts with empty readers.
        if (s_pcscd)
            for (int slot = 0; slot < 2; ++slot)
                WaitFor(
                    [&]
                    {
                        CReaderPCSC probe(s_pcscd->ReaderName(0, slot).c_str());
                        return !(probe.Initialize() && probe.IsCardPresent());
                    });
    }

    // Runs a peer tool against the built module; its exit code and output.
    std::pair<int, std::string> Peer(const std::string& program, const std::vector<std::string>& arguments)
    {
        const std::string output = m_config->Path(program + ".out");
        cardsim::Tool tool(program, arguments, output, SanitizerEnvironment());
        const int code = tool.Wait(30000);
        return {code, tool.Output()};
    }
    void InsertCard(int slot)
    {
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
        m_bridge = std::make_unique<cardsim::VpcdBridge>(*m_card, s_pcscd->Port(0, slot));
        ASSERT_TRUE(m_bridge->Insert());
    }
    // Until pcscd reports the card in the reader of the vpcd slot.
    static bool CardSeen(int slot)
    {
        return WaitFor(
            [&]
            {
                CReaderPCSC probe(s_pcscd->ReaderName(0, slot).c_str());
                return probe.Initialize() && probe.IsCardPresent();
            });
    }

    std::unique_ptr<PrivateConfiguration> m_config;
    std::unique_ptr<cardsim::Card> m_card;
    std::unique_ptr<cardsim::VpcdBridge> m_bridge;
};

TEST_F(ModulePcscReaders, PeerToolsListTheReaderSlots)
{
    if (!cardsim::ToolInstalled("pkcs11-tool") || !cardsim::ToolInstalled("p11tool"))
        GTEST_SKIP() << "pkcs11-tool or p11tool missing";
    InsertCard(1);
    ASSERT_TRUE(CardSeen(1));
    const auto [code, listing] = Peer("pkcs11-tool", {"--module", ModulePath(), "-L"});
    EXPECT_EQ(code, 0) << listing;
    // The first vpcd slot is position 0 (slots 1 to 3), the second position
    // 1 (slots 4 to 6).
    EXPECT_NE(listing.find("(0x1): " + s_pcscd->ReaderName(0, 0)), std::string::npos) << listing;
    EXPECT_NE(listing.find("(0x4): " + s_pcscd->ReaderName(0, 1)), std::string::npos) << listing;
    // The card's token shows in slot 4 only.
    const size_t four = listing.find("(0x4)");
    const std::string slotFour = listing.substr(four, listing.find("(0x5)") - four);
    EXPECT_EQ(slotFour.find("(empty)"), std::string::npos) << listing;
    EXPECT_NE(slotFour.find("token"), std::string::npos) << listing;
    EXPECT_NE(listing.substr(0, four).find("(empty)"), std::string::npos) << listing;
    const auto [tokensCode, tokens] = Peer("p11tool", {"--provider", ModulePath(), "--list-tokens"});
    EXPECT_EQ(tokensCode, 0) << tokens;
    EXPECT_NE(tokens.find("pkcs11:"), std::string::npos) << tokens;
}

TEST_F(ModulePcscReaders, SlotEventsFollowTheSimulatedCard)
{
    LoadedModule module;
    ASSERT_TRUE(module.IsLoaded());
    CK_FUNCTION_LIST* functions = module.Functions();
    ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(functions->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(functions->C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
    slots.resize(count);
    EXPECT_NE(std::find(slots.begin(), slots.end(), 1u), slots.end());
    EXPECT_NE(std::find(slots.begin(), slots.end(), 4u), slots.end());
    CK_SLOT_ID slot = 0;
    while (functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
    {
    }
    auto eventOn = [&](CK_SLOT_ID wanted)
    {
        return WaitFor(
            [&]
            {
                CK_SLOT_ID got = 0;
                return functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &got, nullptr) == CKR_OK &&
                       got == wanted;
            });
    };
    // An event is reported only once the slot shows the change it stands
    // for: the slot information read right after it has the new state.
    auto present = [&]
    {
        CK_SLOT_INFO slotInfo{};
        return functions->C_GetSlotInfo(4, &slotInfo) == CKR_OK && (slotInfo.flags & CKF_TOKEN_PRESENT);
    };
    InsertCard(1);
    EXPECT_TRUE(eventOn(4));
    EXPECT_TRUE(present());
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(functions->C_OpenSession(4, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // Pulling the card closes the sessions of its slot.
    m_bridge->Remove();
    EXPECT_TRUE(eventOn(4));
    EXPECT_FALSE(present());
    CK_SESSION_INFO info{};
    EXPECT_EQ(functions->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
}

// Kind 0: the application's own context and card handle become a reader of
// the module.  The module talks to the card through them and, when the
// reader goes, leaves both to the application.
TEST_F(ModulePcscReaders, AnApplicationsOwnConnectionBecomesAReader)
{
    ApplicationPcsc pcsc;
    ASSERT_TRUE(pcsc.Loaded());
    // No reader detection: the application's reader is the only one.
    m_config->Global("");
    InsertCard(0);
    ASSERT_TRUE(CardSeen(0));
    SCARDCONTEXT context = 0;
    ASSERT_EQ(pcsc.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(pcsc.connect(context, s_pcscd->ReaderName(0, 0).c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);

    {
        LoadedModule module;
        ASSERT_TRUE(module.IsLoaded());
        CK_FUNCTION_LIST* functions = module.Functions();
        auto add = module.Symbol<CK_C_AddExternalSlot>("C_AddExternalSlot");
        auto remove = module.Symbol<CK_C_RemoveExternalSlot>("C_RemoveExternalSlot");
        ASSERT_TRUE(functions && add && remove);
        ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
        ExternalSlotDescriptor descriptor{};
        descriptor.kind = 0;
        descriptor.pcscValue1 = static_cast<CK_ULONG>(context);
        descriptor.pcscValue2 = static_cast<CK_ULONG>(card);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 0;
        ASSERT_EQ(add(&descriptor, &slot, &count), CKR_OK);
        EXPECT_EQ(slot, 1u);
        EXPECT_EQ(count, 1u);
        // The reader takes the name pcsc-lite gives the connection.
        CK_SLOT_INFO info{};
        ASSERT_EQ(functions->C_GetSlotInfo(slot, &info), CKR_OK);
        const std::string name = s_pcscd->ReaderName(0, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.slotDescription), name.size()), name);
        EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
        // Card traffic runs over the application's handle: GET CHALLENGE.
        m_card->ClearLog();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_BYTE random[16] = {};
        ASSERT_EQ(functions->C_GenerateRandom(session, random, sizeof random), CKR_OK);
        size_t challenges = 0;
        for (const cardsim::Exchange& exchange : m_card->Log())
            challenges += exchange.command.size() >= 2 && exchange.command[1] == 0x84 ? 1 : 0;
        EXPECT_GE(challenges, 2u) << "16 bytes take two 8-byte challenges";

        EXPECT_EQ(remove(slot), CKR_OK);
        CK_SLOT_INFO gone{};
        EXPECT_EQ(functions->C_GetSlotInfo(slot, &gone), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
    }

    // The module unloaded: the handle still reaches the card, and the
    // context is still the application's to release.
    const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t answer[32];
    DWORD answerLength = sizeof answer;
    EXPECT_EQ(pcsc.transmit(card, protocol == SCARD_PROTOCOL_T1 ? pcsc.t1 : pcsc.t0, challenge,
                            sizeof challenge, nullptr, answer, &answerLength),
              SCARD_S_SUCCESS);
    ASSERT_EQ(answerLength, 10u);
    EXPECT_EQ(answer[8], 0x90);
    EXPECT_EQ(pcsc.disconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc.release(context), SCARD_S_SUCCESS);
}

} // namespace
