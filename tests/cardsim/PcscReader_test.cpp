// The PC/SC reader through a private pcscd, with the simulator behind the
// vpcd bridge: connection with either protocol, APDUs, a card pulled during
// a session, a reset and an exclusive hold by another connection.
#include "cardsim/support/CardScript.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

namespace cardsim::test
{
namespace
{

std::vector<std::string> g_resets;
void RecordReset(const char* reader)
{
    g_resets.push_back(reader);
}

std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t milliseconds)
{
    g_sleeps.push_back(milliseconds);
}

class CardSimPcscReader : public PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ReaderResetSettings();
        g_resets.clear();
        g_sleeps.clear();
        ReaderSetResetFunction(&RecordReset);
        // The test's own user of the library, for its second connection.
        ASSERT_EQ(PcscLoad(), CKR_OK);
        m_loaded = true;
    }
    void TearDown() override
    {
        m_reader.reset();
        if (m_other)
            PcscCardDisconnect(m_other, SCARD_LEAVE_CARD);
        if (m_otherContext)
            PcscCardReleaseContext(m_otherContext, true);
        if (m_loaded)
            PcscUnload();
        m_bridge.reset();
        CReaderPCSC::SetSleepForTests(nullptr);
        ReaderSetResetFunction(nullptr);
        ReaderResetSettings();
        PcscResetForTests();
        // The next test finds the reader empty.
        if (s_pcscd)
            WaitFor([] { return !CardSeen(); });
    }

    // Inserts a sample card of that protocol and makes a reader that sees
    // it.
    void Insert(int protocolOfCard)
    {
        m_card = SampleCard(protocolOfCard);
        m_card->PowerOff();
        m_bridge = std::make_unique<VpcdBridge>(*m_card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        m_reader = std::make_unique<CReaderPCSC>(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(m_reader->Initialize());
        ASSERT_TRUE(WaitFor([&] { return m_reader->IsCardPresent(); })) << s_pcscd->Log();
    }

    // A second connection of the test itself, as another program would
    // hold one.
    LONG ConnectOther(DWORD share)
    {
        if (!m_otherContext &&
            PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &m_otherContext) != SCARD_S_SUCCESS)
            return SCARD_F_INTERNAL_ERROR;
        DWORD active = 0;
        return PcscCardConnect(m_otherContext, s_pcscd->ReaderName(0).c_str(), share,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_other, &active);
    }

    static bool CardSeen()
    {
        CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
        return probe.Initialize() && probe.IsCardPresent();
    }

    // One APDU in the open session; the response in hex, or "rv <CK_RV>".
    std::string Send(const std::string& hex)
    {
        const Bytes command = FromHex(hex);
        uint8_t response[300];
        uint64_t length = sizeof response;
        const CK_RV rv = m_reader->Transmit(command.data(), command.size(), response, &length, 500);
        if (rv != CKR_OK)
            return "rv " + std::to_string(rv);
        return ToHex(Bytes(response, response + length));
    }

    std::unique_ptr<Card> m_card;
    std::unique_ptr<VpcdBridge> m_bridge;
    std::unique_ptr<CReaderPCSC> m_reader;
    SCARDCONTEXT m_otherContext = 0;
    SCARDHANDLE m_other = 0;
    bool m_loaded = false;
};

TEST_F(CardSimPcscReader, ConnectsWithEitherProtocolAndExchanges)
{
    for (int cardProtocol : {0, 1})
    {
        SCOPED_TRACE(testing::Message() << "T=" << cardProtocol);
        Insert(cardProtocol);
        ASSERT_TRUE(m_reader->BeginSession());
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        char name[256];
        ASSERT_EQ(m_reader->Open(atr, &atrLength, name, sizeof name), CKR_OK);
        EXPECT_EQ(Bytes(atr, atr + atrLength), m_card->Atr());
        EXPECT_EQ(std::string(name), s_pcscd->ReaderName(0));
        EXPECT_EQ(m_reader->protocol, static_cast<uint32_t>(cardProtocol));
        // The send PCI is pcsc-lite's own object.
        void* library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(static_cast<const void*>(PcscSendPci(cardProtocol == 1)),
                  dlsym(library, cardProtocol == 1 ? "g_rgSCardT1Pci" : "g_rgSCardT0Pci"));
        dlclose(library);
        EXPECT_EQ(Send("00A4000C022F00"), "9000");
        EXPECT_EQ(Send("00B0000004"), "000102039000");
        EXPECT_EQ(Send("00B0000203"), "0203049000");
        EXPECT_TRUE(m_reader->EndSession());
        EXPECT_FALSE(m_reader->HasCardHandle());

        // Pulled during a session: the card is gone (removed during the
        // operation), not a device error.
        ASSERT_TRUE(m_reader->BeginSession());
        m_bridge->Remove();
        EXPECT_TRUE(
            WaitFor([&] { return Send("00A4000C023F00") == "rv " + std::to_string(CKR_DEVICE_REMOVED); }))
            << Send("00A4000C023F00");
        EXPECT_TRUE(WaitFor([&] { return !m_reader->IsCardPresent(); }));
        m_reader.reset();
        m_bridge.reset();
        // The next round finds the reader empty.
        ASSERT_TRUE(WaitFor([] { return !CardSeen(); }));
    }
}

TEST_F(CardSimPcscReader, ResetByAnotherConnectionIsReported)
{
    Insert(1);
    ReaderGlobalSettings().mode = 3;
    ASSERT_TRUE(m_reader->BeginSession());
    m_reader->EndSession();
    // Mode 3 keeps the card connected: nobody gets it exclusively.
    ASSERT_TRUE(m_reader->HasCardHandle());
    EXPECT_EQ(ConnectOther(SCARD_SHARE_EXCLUSIVE), static_cast<LONG>(SCARD_E_SHARING_VIOLATION));
    ASSERT_EQ(ConnectOther(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    DWORD active = 0;
    ASSERT_EQ(PcscCardReconnect(m_other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                SCARD_RESET_CARD, &active),
              SCARD_S_SUCCESS);
    // The kept handle sees the reset at its next exchange.
    uint8_t response[16];
    uint64_t length = sizeof response;
    const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    EXPECT_EQ(m_reader->Transmit(select, sizeof select, response, &length, 500), CKR_DEVICE_ERROR);
    ASSERT_EQ(g_resets.size(), 1u);
    EXPECT_EQ(g_resets[0], s_pcscd->ReaderName(0));
    // The next session reconnects and works.
    ASSERT_TRUE(m_reader->BeginSession());
    length = sizeof response;
    EXPECT_EQ(m_reader->Transmit(select, sizeof select, response, &length, 500), CKR_OK);
    m_reader->EndSession();
}

TEST_F(CardSimPcscReader, ExclusiveHolderCausesSharingViolations)
{
    Insert(0);
    CReaderPCSC::SetSleepForTests(&RecordSleep);
    ReaderGlobalSettings().lockTimeout = 4;
    // pcscd may still be busy with the new card for a moment.
    ASSERT_TRUE(WaitFor([&] { return ConnectOther(SCARD_SHARE_EXCLUSIVE) == SCARD_S_SUCCESS; }));
    EXPECT_FALSE(m_reader->BeginSession());
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{100, 1000, 1000}));
    EXPECT_FALSE(m_reader->HasCardHandle());
    // An exclusive session of ours meets a shared holder the same way.
    PcscCardDisconnect(m_other, SCARD_LEAVE_CARD);
    m_other = 0;
    ASSERT_EQ(ConnectOther(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    ReaderGlobalSettings().mode = 0;
    g_sleeps.clear();
    // The failed connection counts as no card once.
    EXPECT_FALSE(m_reader->IsCardPresent());
    EXPECT_TRUE(m_reader->IsCardPresent());
    EXPECT_FALSE(m_reader->BeginSession());
    EXPECT_EQ(g_sleeps.size(), 3u);
    PcscCardDisconnect(m_other, SCARD_LEAVE_CARD);
    m_other = 0;
    EXPECT_FALSE(m_reader->IsCardPresent());
    EXPECT_TRUE(m_reader->BeginSession());
    EXPECT_EQ(ConnectOther(SCARD_SHARE_SHARED), static_cast<LONG>(SCARD_E_SHARING_VIOLATION));
    m_reader->EndSession();
}

} // namespace
} // namespace cardsim::test
