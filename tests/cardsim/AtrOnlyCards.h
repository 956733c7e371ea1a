// Cards known by their ATR alone: the generic ISO card under the ATR of a
// card family, for the tests of card recognition.  The ATRs are those the
// families' descriptions give (wildcard positions filled in), each with the
// family that must recognise it.
#pragma once

#include "cardsim/Personality.h"

#include <string>
#include <vector>

namespace cardsim
{

// The generic card with this ATR; the protocol is the first one the ATR
// offers (T=0 when it names none).
Personality AtrOnlyCard(const std::string& name, const std::string& atrHex);

// The protocol an ATR offers first: the low nibble of TD1, 0 without TD1.
int AtrFirstProtocol(const Bytes& atr);

struct AtrSample
{
    // The family name as the module lists it, or "" for no family.
    std::string family;
    std::string atrHex;
};

// One ATR per family, and the cases the family table singles out: an ATR
// of both the eGate and the Cryptoflex mask, an unknown ATR.
const std::vector<AtrSample>& RecognitionSamples();

} // namespace cardsim
