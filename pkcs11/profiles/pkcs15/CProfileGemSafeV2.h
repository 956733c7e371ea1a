// The ISO/IEC 7816-15 profile of GemSAFE V2 cards (card type
// CARD_TYPE_GEMXPRESSO), whose private-key directory can be read only after
// PIN verification: the PrKDF is not asked for before a PIN was verified,
// and public objects go to directory files the card lets everyone read.
//
// Trace lines begin "PKCS15 - ".
#pragma once

#include "pkcs11/profiles/pkcs15/CProfile7816_15.h"

#include <cstdint>

class CProfileGemSafeV2 : public CProfile7816_15
{
public:
    CProfileGemSafeV2(CCard* card, CCache* cache, const uint8_t* efDir = nullptr, uint64_t efDirLength = 0);

    // A successful verification allows the private keys.
    CK_RV VerifyPin(PinRecord* pin, bool select) override;
    // The state word as the base sets it; the private keys stay allowed
    // only while the last change set a flag.
    void SetStateFlag(uint8_t mask, bool set) override;
    // The private-key kind alone is refused (6) until private keys are
    // allowed; every other request loads as the base does.
    CK_RV LoadDirectoryFiles(uint64_t kinds, PinRecord* pin) override;
    // The base's choice; a public object passes over directory files the
    // card says are not freely accessible.
    CK_RV FindDirectoryFile(uint32_t kind, uint64_t flags, uint8_t pinType, uint64_t* position) override;

    bool PrivateKeysAllowed() const { return m_privateKeysAllowed; }

private:
    // Not touched by ClearState: it lives as long as the login.
    bool m_privateKeysAllowed = false;
};
