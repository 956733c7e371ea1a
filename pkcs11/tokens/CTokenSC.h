// The token of a reader slot: it works through the reader position's
// HandlerSC, which CryptoKi binds to it when the Supervisor inserts the slot.
#pragma once

#include "pkcs11/tokens/CToken.h"

class HandlerSC;

class CTokenSC : public CToken
{
public:
    CTokenSC() = default;

    // The card engines for the mechanisms whose key step runs on the card;
    // every other mechanism runs in the plain software engines.
    CEngine* CreateEngine(CK_MECHANISM_TYPE type, Session* session) override;

    void BindHandler(HandlerSC* handler) { m_handler = handler; }
    HandlerSC* GetHandler() const { return m_handler; }

private:
    // Owned by the Supervisor's reader position, not by the token.
    HandlerSC* m_handler = nullptr;
};
