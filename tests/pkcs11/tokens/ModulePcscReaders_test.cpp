// The built module over the real PC/SC stack: a private pcscd with one vpcd
// reader (two PC/SC readers, one per vpcd slot) and a simulated card served
// to it.  pkcs11-tool and p11tool are the outside peers; the module itself
// is also loaded into this process for the slot events.

#include "cardsim/Card.h"
#include "cardsim/CardOsCard.h"
#include "cardsim/Personality.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::test::PcscGroup;

// Reader detection on, polled every 100 ms.
const char* kReaders = "[SmartCardReader]\nDetect=60\nPoll=100\n";

// Under AddressSanitizer (its runtime is mapped into this program) the
// module needs the runtime loaded first in a peer tool, and the tool's own
// allocations are not ours to check.  Asked at run time: the instrumented
// tree links this file compiled without instrumentation.
std::vector<std::pair<std::string, std::string>> SanitizerEnvironment()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        const size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
            return {{"LD_PRELOAD", line.substr(at)}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    }
    return {};
}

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
    InsertCard(1);
    EXPECT_TRUE(eventOn(4));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(functions->C_OpenSession(4, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // Pulling the card closes the sessions of its slot.
    m_bridge->Remove();
    EXPECT_TRUE(eventOn(4));
    CK_SESSION_INFO info{};
    EXPECT_EQ(functions->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
}

} // namespace
