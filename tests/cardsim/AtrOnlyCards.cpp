/*
 * Makes simulated cards that are the generic ISO card under another name and ATR, and lists ATRs
 * with the family each should be recognised as. The protocol is read from the decoded ATR first,
 * because the generic card is built for a protocol; its name and ATR are then replaced.
 */
#include "cardsim/AtrOnlyCards.h"

#include "cardsim/Bytes.h"

namespace cardsim
{

int AtrFirstProtocol(const Bytes& atr)
{
    if (atr.size() < 2 || (atr[1] & 0x80) == 0)
        return 0;
    // TD1 follows the TA1, TB1 and TC1 that T0 announces.
    size_t at = 2;
    // Each interface byte present before TD1 moves it on by one. For 3BF21800 02C1 the T0 byte F2
    // announces all three, so TD1 is at index 5, and its value C1 gives protocol 1.
    for (uint8_t bit = 0x10; bit < 0x80; bit <<= 1)
        if (atr[1] & bit)
            ++at;
    // An ATR that ends before its announced TD1 counts as T=0.
    return at < atr.size() ? (atr[at] & 0x0F) : 0;
}

Personality AtrOnlyCard(const std::string& name, const std::string& atrHex)
{
    const Bytes atr = FromHex(atrHex);
    // Only 0 or 1 is passed on; any other protocol number in TD1 becomes 0.
    Personality card = GenericIsoCard(AtrFirstProtocol(atr) == 1 ? 1 : 0);
    card.name = name;
    card.atr = atr;
    return card;
}

const std::vector<AtrSample>& RecognitionSamples()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A family may have several rows, as GPK does, so the name is not a unique key.
    static const std::vector<AtrSample> samples = {
        {"SetCOS", "3B7B940000806212515646696E454944"},
        {"CardOS", "3BD218008131FE58C90114"},
        {"CardOS", "3BF2180002C10A31FE55C80776"},
        // Fits the masks of eGate and of Cryptoflex: eGate, tried first.
        {"eGate", "3B951840FF6201020104"},
        {"TBC80", "3B680000432000CF0C7A0000"},
        {"Prisma EP", "3B670000A52040101F0000"},
        {"GPK", "3BA70040188065A209010352"},
        {"GPK", "3BFF9600008131FE4380318065B0855956FB12017882900088"},
        {"GPK", "3B7D96000080318065B0831148C883009000"},
        {"GPK", "3B7F96000080318065B0850300EF1202F0829000"},
        {"GPK", "3B7F96000080318065B084413DF6120FFE829000"},
        {"GPK", "3B7F96000080318065B0850400111202F0829000"},
        {"ePassport", "3B888001E1F35E113381970071"},
        {"CosmopolIC", "3B1E96806977E30300000000000A009000"},
        {"BeID", "3B8880010047FC2277839500F1"},
        {"FINEID", "3B8580014D7945494478"},
        {"JCOP", "3BE800008131FE450073C8400000900088"},
        {".NET Smart Card", "3B1696417374726964"},
        {"IAS ECC", "3B8B80010031C064B0FC100000900053"},
        {"ActivCard", "3BD996FF8131FE454352455343454E444FFF"},
        {"SP 800-73 [PIV]", "3B8880017661756C746974325C"},
        {"Taglio SCA", "3BFA1800FF8131FE454A434F503431563232311D"},
        {"ACS", "3B959540FFAE01030000"},
        {"EstEID", "3BFA1800008031FE45FE654944202F20504B4903"},
        {"EstEID", "3BDE18FFC080B1FE451F034573744549442076657220312E302B"},
        {"YubiKey", "3BF81300008131FE15597562696B657934D4"},
        {"ePass FIDO", "3BF91300008131FE454A434F503234325233A2"},
        {"", "3B8C800150D1F2A3B4C5D6E7F8091A2B45"},
    };
    return samples;
}

} // namespace cardsim
