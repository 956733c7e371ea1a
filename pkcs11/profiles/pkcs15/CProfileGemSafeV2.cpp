// The GemSAFE V2 variant of the ISO/IEC 7816-15 profile: private keys
// after login, public objects in freely readable directory files.
#include "pkcs11/profiles/pkcs15/CProfileGemSafeV2.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/profiles/ProfileFeatures.h"

CProfileGemSafeV2::CProfileGemSafeV2(CCard* cardDriver, CCache* dataCache, const uint8_t* efDir,
                                     uint64_t efDirLength)
    : CProfile7816_15(cardDriver, dataCache, efDir, efDirLength)
{
    m_privateKeysAllowed = false;
}

// The flag changes on success alone. A wrong PIN entered after a good one leaves the private keys
// allowed, because withdrawing them is the work of SetStateFlag.
CK_RV CProfileGemSafeV2::VerifyPin(PinRecord* pin, bool select)
{
    const CK_RV rv = CProfilePKCS15::VerifyPin(pin, select);
    if (rv == CKR_OK)
        m_privateKeysAllowed = true;
    return rv;
}

void CProfileGemSafeV2::SetStateFlag(uint8_t mask, bool set)
{
    CProfilePKCS15::SetStateFlag(mask, set);
    // The mask plays no part here: clearing one flag withdraws the private keys even if other
    // flags stay set in the base's state word.
    m_privateKeysAllowed = set;
}

CK_RV CProfileGemSafeV2::LoadDirectoryFiles(uint64_t kinds, PinRecord* pin)
{
    // This compares the whole request and does not test a bit. A request for private and public
    // keys together, as LoadPublicKeys makes, passes on to the base.
    if (kinds == Pkcs15KindBit(PKCS15_KIND_PRIVATE_KEYS) && !m_privateKeysAllowed)
    {
        TraceWrite("PKCS15 - Private keys not readable before login");
        return CKR_FUNCTION_FAILED;
    }
    return CProfilePKCS15::LoadDirectoryFiles(kinds, pin);
}

CK_RV CProfileGemSafeV2::FindDirectoryFile(uint32_t kind, uint64_t flags, uint8_t pinType, uint64_t* position)
{
    // Each round moves past one ODF entry, so the entries bound the search.
    for (uint64_t round = 0; round <= OdfEntryCount(); ++round)
    {
        const uint64_t start = *position;
        const CK_RV rv = CProfilePKCS15::FindDirectoryFile(kind, flags, pinType, position);
        if (rv != CKR_OK || *position == start || (flags & kObjectPrivate) != 0 ||
            *position >= OdfEntryCount())
            return rv;
        const Pkcs15OdfRecord& entry = OdfEntry(*position);
        if (entry.choice != 0 || entry.path.length == 0)
            return rv;
        CardPath path = entry.path;
        path.reference = 0;
        // Starting at 1 means a file is passed over just when the card driver succeeds and writes
        // 0. A failed check keeps the base's choice.
        uint64_t answer = 1;
        if (card->CheckAccessibility(&path, 0, 0, &answer) != CKR_OK || answer != 0)
            return rv;
        TraceWrite("PKCS15 - DF not freely accessible, trying next (ODF entry %d)",
                   static_cast<int>(*position));
    }
    // Reached when the rounds are used up and each candidate was refused.
    return CKR_DEVICE_MEMORY;
}
