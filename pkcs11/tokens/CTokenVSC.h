// The token of a soft-token file and, without a file, the in-memory session
// token.  The session token needs no login and keeps no PIN; it gives
// applications a token that is always present, on which the software
// engines run with session objects.
#pragma once

#include "pkcs11/tokens/CToken.h"

class CTokenVSC : public CToken
{
public:
    CTokenVSC() = default;

    // Binds the token to its slot: without a path (null or the session
    // token) an in-memory token; with a path the token of that file.
    virtual CK_RV Open(CK_SLOT_ID slotId, const char* path);
    // The token's file path; empty for the session token.
    virtual const char* GetFileName();

    bool IsTokenPresent(bool detect) override;

protected:
    // Token information of the session token.
    void BuildSessionTokenInfo();

    char m_path[260] = {};
};
