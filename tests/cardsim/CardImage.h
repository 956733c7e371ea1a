// Card images: a text file that lists a simulated card's DFs, EFs, PINs and
// keys, loaded into a Card before it is served.  The images lie in
// tests/data/ (made by the scripts there).  One entry a line; '#' begins a
// comment line:
//   df <path> [<DF name>]            a DF (and the DFs above it)
//   ef <path> <content>              a transparent EF (DFs above made as needed)
//   pin <reference> <digits> [<length> <pad byte>]
//                                    a PIN with three tries; with a length
//                                    (decimal) stored padded to it
//   key <reference> <usage> <pin> <PEM file>
//                                    a key pair from a PEM file beside the
//                                    image; usage: sign, decipher, agree,
//                                    authenticate joined by ','
// Paths, contents, names and references are hex; paths begin with 3F00.
#pragma once

#include "cardsim/Card.h"

#include <memory>
#include <string>

namespace cardsim
{

// The path of a file below tests/data/.
std::string TestDataPath(const std::string& name);

// Loads the image into the card; false with the reason in *error when a
// line cannot be read or a key file not loaded.
bool LoadCardImage(Card& card, const std::string& imageFile, std::string* error);

// A card of the personality with the image below tests/data/ loaded (the
// fallback image when none is named); null with the reason in *error (when
// given) when it cannot be loaded.
std::unique_ptr<Card> MakeImageCard(Personality personality, const std::string& image, const char* fallback,
                                    std::string* error);

} // namespace cardsim
