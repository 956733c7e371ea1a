// A PC/SC test group whose tests are clients of the private pcscd through
// our PC/SC layer: the layer is loaded and a context established before each
// test, and the card connection and context are released after it.
#pragma once

#include "cardsim/support/PcscGroup.h"
#include "pkcs11/readers/PcscService.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>

namespace cardsim::test
{

class PcscClientGroup : public PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(PcscLoad(), CKR_OK);
        ASSERT_EQ(PcscCardEstablishContext(SCARD_SCOPE_SYSTEM, &m_context), SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        if (m_card)
            PcscCardDisconnect(m_card, SCARD_LEAVE_CARD);
        if (m_context)
            PcscCardReleaseContext(m_context, true);
        PcscResetForTests();
    }

    // Connects (shared, T=0 or T=1) to the card in a reader once pcscd has
    // seen it; a failure is reported with the daemon's log.
    bool Connect(const std::string& reader)
    {
        LONG rv = 0;
        const bool ok = WaitFor(
            [&]
            {
                rv = PcscCardConnect(m_context, reader.c_str(), SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &m_protocol);
                return rv == SCARD_S_SUCCESS;
            });
        if (!ok)
            ADD_FAILURE() << "SCardConnect: " << std::hex << rv << "\n" << s_pcscd->Log();
        return ok;
    }

    // True while pcscd sees a card in the reader (a connection can be made).
    bool CardPresent(const std::string& reader)
    {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (PcscCardConnect(m_context, reader.c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS)
            return false;
        PcscCardDisconnect(card, SCARD_LEAVE_CARD);
        return true;
    }

    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
};

} // namespace cardsim::test
