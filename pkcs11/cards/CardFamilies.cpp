// The built-in card families and the card types the configuration may name:
// one row each, with the ATR table or mask list that identifies the family
// and the constructor of its driver.  A constructor that is null belongs to
// a driver that is not part of this build: its family is recognised and
// listed, and the factory goes on as for a driver that builds nothing.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/acs/CCardACS.h"
#include "pkcs11/cards/activid/CCardActivId.h"
#include "pkcs11/cards/bull/CCardBull.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/cards/cryptoflex/CCardCryptoflex.h"
#include "pkcs11/cards/dotnet/CCardDotNet.h"
#include "pkcs11/cards/egate/CCardEgate.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"
#include "pkcs11/cards/fineid/CCardFineid.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/cards/iasecc/CCardECC.h"
#include "pkcs11/cards/jcop/CCardJcop.h"
#include "pkcs11/cards/passport/CCardPassport.h"
#include "pkcs11/cards/piv/CCardPIV.h"
#include "pkcs11/cards/proton/CCardProton.h"
#include "pkcs11/cards/setcos/CCardSetec.h"
#include "pkcs11/cards/snd/CCardSND.h"
#include "pkcs11/cards/taglio/CCardTaglio.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>

namespace
{

// ---- ATR tables and mask lists --------------------------------------------------

// A family known by a mask list alone: one row of the list.
#define CARD_MASKS(list)                                                                                     \
    {                                                                                                        \
        {list, nullptr, nullptr, 0, 0, 0},                                                                   \
        {                                                                                                    \
            nullptr, nullptr, nullptr, 0, 0, 0                                                               \
        }                                                                                                    \
    }

const CardAtrEntry kBeid[] = CARD_MASKS("3B6F00008031E0------------------------;"
                                        "3BFF1300FFC--031------------------------------------;"
                                        "3B9F1150800A8031E0------------------------;"
                                        "3B9F96400A8031E06B----------------------;"
                                        "3B8880010047FC2277839500F1");

const CardAtrEntry kYubiKey[] = {
    {"3BFD1300008131FE158073C021C057597562694B657940", "Yubico", "YubiKey", 0, 0, 0},
    {"1278B384008073C021C057597562694B6579", "Yubico", "YubiKey", 0, 0, 0},
    {"3BF81300008131FE15597562696B657934D4", "Yubico", "YubiKey", 0, 0, 0},
    {"3BFC1300008131FE15597562696B65794E454F7233E1", "Yubico", "YubiKey", 0, 0, 0},
    {"3030303838383839313200", "Yubico", "YubiKey", 0, 0, 0},
    {"3B8D80018073C021C057597562694B6579F9", "Yubico", "YubiKey", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#undef CARD_MASKS

// ---- Drivers the factory labels itself ------------------------------------------

// A plain card marked with a type of its own: the type's operations are the
// base's, and the layers above branch on the type.
template <uint32_t Type> std::unique_ptr<CCard> PlainCardOfType(CReader* reader, const uint8_t*, uint64_t)
{
    std::unique_ptr<CCard> card(new (std::nothrow) CCard(reader));
    if (card)
        card->typeCode = Type;
    return card;
}

// ---- The tables ---------------------------------------------------------------------

// By index; the factory tries them from the highest index down, so a row
// that must win over another sits above it: YubiKey and Feitian above PIV,
// eGate above Cryptoflex (every Cryptoflex ATR fits the eGate mask too, so
// such a card is an eGate card unless configured by its type).  The families with a null constructor have no
// driver in this build.
const CardFamily kFamilies[CARD_FAMILY_COUNT] = {
    {"SetCOS", kSetcosAtrs, CreateCardSetec},              // 0
    {"CardOS", kCardOsAtrs, CreateCardSiemens},            // 1
    {"Cryptoflex", kCryptoflexAtrs, CreateCardCryptoflex}, // 2
    {"eGate", kEgateAtrs, CreateCardEgate},                // 3
    {"TBC80", kBullAtrs, CreateCardBull},                  // 4
    {"Prisma EP", kProtonAtrs, CreateCardProton},          // 5
    {"GPK", kGemplusAtrs, CreateCardGemplus},              // 6
    {"ePassport", kPassportAtrs, CreateCardPassport},      // 7
    {"CosmopolIC", kSndAtrs, CreateCardSND},               // 8
    {"BeID", kBeid, CreateCardBuypass},                    // 9
    {"FINEID", kFineidAtrs, CreateCardFineid},             // 10
    {"JCOP", kJcopAtrs, CreateCardJcop},                   // 11
    {".NET Smart Card", kDotNetAtrs, CreateCardDotNet},    // 12
    {"IAS ECC", kIasEcc, CreateCardECC},                   // 13
    {"ActivCard", kActivIdAtrs, CreateCardActivId},        // 14
    {"SP 800-73 [PIV]", kPivAtrs, CreateCardPIV},          // 15
    {"Taglio SCA", kTaglioAtrs, CreateCardTaglio},         // 16
    {"ACS", kAcsAtrs, CreateCardACS},                      // 17
    {"EstEID", kEstEidAtrs, CreateCardEstEID},             // 18
    {"YubiKey", kYubiKey, CreateCardYubiKey},              // 19
    {"ePass FIDO", kFeitianAtrs, CreateCardFeitian},       // 20
};

// The order in which C_ListCards lists the families (by index).
const int kListOrder[CARD_FAMILY_COUNT] = {0,  1,  5,  4,  2,  3,  6,  7,  8,  9, 10,
                                           11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Tested in this order: a longer prefix sits above the shorter one it
// begins with ("Setec SetCOS 34" above "Setec SetCOS", "ECC Oberthur"
// above "ECC").  "SND" is compared over 8 characters, so the name must be
// SND alone.
const CardConfiguredType kConfiguredTypes[] = {
    {"Unsupported", 11, PlainCardOfType<CARD_TYPE_UNSUPPORTED>},
    {"Setec SetCOS 34", 15, CreateCardSetec34Configured},
    {"Setec SetCOS 43", 15, CreateCardSetec43Configured},
    {"Setec SetCOS 44", 15, CreateCardSetec44Configured},
    {"Setec SetCOS 50", 15, CreateCardSetec50Configured},
    {"Setec SetCOS", 12, CreateCardSetecPlainConfigured},
    {"SetCosXpresso", 13, CreateCardSetecXpressoConfigured},
    {"Siemens CardOS 50", 17, CreateCardSiemens50Configured},
    {"Siemens CardOS", 14, CreateCardSiemensConfigured},
    {"SchlumbergerSema Prisma", 23, CreateCardProton},
    {"Cryptoflex", 10, CreateCardCryptoflex},
    {"Egate", 5, CreateCardEgate},
    {"Bull TBC80", 10, CreateCardBull},
    {"Gemplus GPK", 11, CreateCardGemplusGpkConfigured},
    {"GemXpresso", 10, CreateCardGemXpressoConfigured},
    {"IDPrimeMD", 9, CreateCardIdPrimeMdConfigured},
    {"IDPrimeSIS", 10, CreateCardIdPrimeSisConfigured},
    {"Passport", 8, CreateCardPassport},
    {"SND", 8, CreateCardSND},
    {"Buypass", 7, CreateCardBuypass},
    {"FINEID", 6, CreateCardFineid},
    {"MyEID", 5, CreateCardFineid},
    {"Jcop", 4, CreateCardJcop},
    {"DotNet", 6, CreateCardDotNet},
    {"ECC Oberthur", 12, CreateCardECCOberthurConfigured},
    {"ECC2 Oberthur", 13, CreateCardECC2OberthurConfigured},
    {"ECC Gemalto", 11, CreateCardECCGemaltoConfigured},
    {"ECC", 3, CreateCardECCConfigured},
    {"ActivId", 7, CreateCardActivId},
    {"PIV", 3, CreateCardPIV},
    {"YubiKey", 7, CreateCardYubiKey},
    {"Feitian", 7, CreateCardFeitian},
    {"Taglio", 6, CreateCardTaglio},
    {"ACS", 3, CreateCardACS},
    {"EstEID", 6, CreateCardEstEID},
    {"Mifare", 6, PlainCardOfType<CARD_TYPE_MIFARE>},
};

} // namespace

const CardFamily* CardBuiltInFamilies()
{
    return kFamilies;
}

const int* CardListOrder()
{
    return kListOrder;
}

const CardConfiguredType* CardConfiguredTypes(size_t* count)
{
    *count = sizeof kConfiguredTypes / sizeof kConfiguredTypes[0];
    return kConfiguredTypes;
}

int CardConfiguredTypeIndex(const char* name)
{
    if (name == nullptr)
        return -1;
    size_t count = 0;
    const CardConfiguredType* types = CardConfiguredTypes(&count);
    for (size_t i = 0; i < count; ++i)
        if (strncasecmp(name, types[i].prefix, types[i].compared) == 0)
            return static_cast<int>(i);
    return -1;
}
