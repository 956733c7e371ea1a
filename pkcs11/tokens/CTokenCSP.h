// Tokens over the key providers of the operating system ("loaded tokens"):
// CTokenCSP over a CryptoAPI provider, CTokenCNG over a smart-card
// minidriver.  A "LoadedToken" entry of the configuration defines the
// provider (the text before its last comma) and the flags; CryptoKi gives
// these tokens the slot ids 97 to 99.
//
// The provider binding comes with the CryptoAPI token layer.  Until then
// Open refuses, so no loaded token is offered and CryptoKi makes no slot.
#pragma once

#include "pkcs11/tokens/CTokenVSC.h"

#include <string>

class CTokenCSP : public CTokenVSC
{
public:
    CTokenCSP() = default;
    ~CTokenCSP() override;

    // Binds the token to its slot and to the provider its definition names;
    // the flags are those of the configuration entry.  CKR_FUNCTION_NOT_SUPPORTED
    // while no provider layer exists.
    virtual CK_RV Open(CK_SLOT_ID slotId, const char* providerDefinition, CK_ULONG flags);
    // The provider's own description of its token, or null when it gives
    // none.
    virtual const char* GetDescription();

protected:
    std::string m_providerDefinition;
    CK_ULONG m_providerFlags = 0;
    std::string m_description;
};

class CTokenCNG : public CTokenCSP
{
public:
    CTokenCNG() = default;
    ~CTokenCNG() override;
};
