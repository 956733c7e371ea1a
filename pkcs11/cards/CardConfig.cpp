// The per-card configuration, ATR-table and secure-messaging key operations
// of the card base.  These bodies find nothing: no value, no table row, no
// key and no stored answer apply to the card.
#include "pkcs11/cards/CCard.h"

bool CCard::GetCardConfigNumber(const char*, const char*, uint8_t, uint64_t*)
{
    return false;
}

bool CCard::GetCardConfigBool(const char*, const char*, uint8_t, uint8_t*)
{
    return false;
}

bool CCard::GetCardConfigString(const char*, const char*, uint8_t, char*, uint64_t)
{
    return false;
}

bool CCard::LookupCardConfig(CConfig*, const char*, const char*, uint8_t, char*, uint64_t)
{
    return false;
}

void CCard::ApplyAtrTableEntry(const CardAtrEntry*, const uint8_t*, uint64_t) {}

bool CCard::GetSecureMessagingKeyInfo(char*, uint64_t)
{
    return false;
}

bool CCard::GetSecureMessagingKey(uint8_t*, uint8_t*, uint64_t)
{
    return false;
}

bool CCard::LookupStoredResponse(const CardPath*, CardSpan*, bool)
{
    return false;
}
