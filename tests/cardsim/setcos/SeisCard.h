// The SetCOS 4.4 card with the SEIS layout of tests/data/seis/image.txt:
// the card number 3F00 1000, the key files 3F00 5E15 5E03 (key reference
// 03) and 5E01 (key reference 01) with their certificates 5E04 and 5E05,
// and PIN 01.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/setcos/SetcosCard.h"

#include <memory>
#include <string>

namespace cardsim
{

namespace seis
{
constexpr uint16_t kDirectory = 0x5E15;
constexpr uint16_t kFirstCertificate = 0x5E04;
constexpr uint16_t kSecondCertificate = 0x5E05;
constexpr const char* kPinValue = "1234";
constexpr const char* kNumber = "4600123456789012";
} // namespace seis

// The card with the image below tests/data/ (seis/image.txt when empty);
// null (the reason in *error) when it does not load or lacks a key file.
std::unique_ptr<Card> MakeSeisCard(const std::string& image, std::string* error);

} // namespace cardsim
