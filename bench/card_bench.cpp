// The card drivers' command counts and times against the card simulator of
// the tests, one block per driver family.
// Usage: card_bench [signatures]
#include "pkcs11/cards/CCardPIV.h"

#include "cardsim/Card.h"
#include "cardsim/PivCards.h"
#include "cardsim/SimReader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{

// ---- PIV: RSA-2048 raw signatures (VERIFY, two GENERAL AUTHENTICATE
// pieces, GET RESPONSE) ------------------------------------------------------
int PivPart(long signatures)
{
    const cardsim::PivPersonality personality = cardsim::PivCard();
    auto card = cardsim::MakePivCard(personality);
    card->AddKey(cardsim::Key::GenerateRsa(0x9A, 2048, cardsim::kUsageSign, 0x80));
    cardsim::SimReader reader(card.get());
    reader.Initialize();
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    if (reader.Open(atr, &atrLength, nullptr, 0) != CKR_OK)
        return 1;
    CCardPIV driver(&reader, atr, atrLength);
    const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
    if (driver.SelectApplication(aid, sizeof aid, nullptr, nullptr) != CKR_OK)
        return 1;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x80;
    const uint8_t block[] = {'1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
    pin.SetValue(block, sizeof block);
    CardPath key;
    key.reference = 0x9A;
    uint8_t message[256] = {0x00, 0x01};
    uint8_t signature[256];
    card->ClearLog();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < signatures; ++i)
    {
        CardSpan in{sizeof message, message};
        CardSpan out{sizeof signature, signature};
        if (driver.Sign(CKM_RSA_X_509, &key, &pin, &in, &out) != CKR_OK)
        {
            std::fprintf(stderr, "PIV signature failed\n");
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double apdus = static_cast<double>(card->Log().size()) / static_cast<double>(signatures);
    std::printf("PIV RSA-2048 signature: %.1f APDUs each (at most 4), %.2f ms each in process\n", apdus,
                1000.0 * seconds / static_cast<double>(signatures));
    return apdus <= 4.0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const long signatures = argc > 1 ? std::atol(argv[1]) : 200;
    return PivPart(signatures > 0 ? signatures : 1);
}
