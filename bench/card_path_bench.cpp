// The cost of the card command path: 100,000 READ BINARY commands through
// the in-process card simulator, sent by CCard::SendCommand with tracing off
// and with tracing on (lines built and handed to a callback that drops
// them), against a bare loop that hands the same APDU to the reader's send
// callback and a loop through the reader's session convention alone.
// Rounds of the four alternate and the best round of each is kept; prints
// commands per second, the time ratios to the bare loop and the card
// layer's own share of a command.
// Usage: card_path_bench [commands per round] [rounds] [timing 0 or 1]
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardSettings.h"

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "cardsim/SimReader.h"
#include "cardsim/support/SimCardDriver.h"

#include "foundation/trace/Trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace
{

void DropLine(const char*, int32_t) {}

// Seconds for count calls of one command.
double Round(const std::function<bool()>& once, long count)
{
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
        if (!once())
        {
            std::fprintf(stderr, "command failed\n");
            std::exit(1);
        }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const long commands = argc > 1 ? std::atol(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (argc > 3)
        CardGlobalSettings().calculateUsedTime.store(argv[3][0] == '1');

    cardsim::Card card(cardsim::GenericIsoCard(1));
    card.Files().Mf().AddTransparent(0x0002, cardsim::Bytes(64, 0x5A));
    cardsim::SimReader reader(&card);
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    if (!OpenSimReader(reader, atr, &atrLength))
        return 1;
    CCard driver(&reader);
    const uint8_t path[] = {0x00, 0x02};
    uint16_t sw = 0;
    if (driver.SendCommand(0x00, 0xA4, 0x08, 0x0C, path, sizeof path, nullptr, nullptr, &sw, 500) != CKR_OK ||
        sw != 0x9000)
        return 1;

    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    uint8_t response[258];
    const auto bare = [&]
    {
        uint64_t length = sizeof response;
        return reader.Transmit(apdu, sizeof apdu, response, &length, 500) == CKR_OK && length == 18;
    };
    // The reader's session convention alone (what the card path must call).
    const auto session = [&]
    {
        uint64_t length = sizeof response;
        return reader.SessionTransmit(apdu, sizeof apdu, response, &length, 500) == CKR_OK && length == 18;
    };
    const auto throughCard = [&]
    {
        uint64_t length = 16;
        uint16_t word = 0;
        return driver.SendCommand(0x00, 0xB0, 0x00, 0x00, nullptr, 0, response, &length, &word, 500) ==
                   CKR_OK &&
               word == 0x9000 && length == 16;
    };
    // The traced round keeps the callback for the whole round.
    const auto tracedRound = [&](long count)
    {
        TraceSetCallback(&DropLine);
        const double seconds = Round(throughCard, count);
        TraceSetCallback(nullptr);
        return seconds;
    };

    double bestBare = 1e9, bestSession = 1e9, bestOff = 1e9, bestOn = 1e9;
    for (int r = 0; r < rounds; ++r)
    {
        card.ClearLog();
        bestBare = std::min(bestBare, Round(bare, commands));
        bestSession = std::min(bestSession, Round(session, commands));
        bestOff = std::min(bestOff, Round(throughCard, commands));
        bestOn = std::min(bestOn, tracedRound(commands));
    }
    const double n = static_cast<double>(commands);
    std::printf("card path, %ld commands per round, best of %d rounds (timing %s)\n", commands, rounds,
                CardGlobalSettings().calculateUsedTime.load() ? "on" : "off");
    std::printf("  bare send callback   %10.0f commands/s\n", n / bestBare);
    std::printf("  reader session       %10.0f commands/s  time ratio %.3f\n", n / bestSession,
                bestSession / bestBare);
    std::printf("  tracing off          %10.0f commands/s  time ratio %.3f\n", n / bestOff,
                bestOff / bestBare);
    std::printf("  tracing on           %10.0f commands/s  time ratio %.3f\n", n / bestOn, bestOn / bestBare);
    std::printf("  tracing off within 5%% of the bare loop: %s; card layer's own share per command %.0f ns\n",
                bestOff <= bestBare * 1.05 ? "yes" : "no", (bestOff - bestSession) / n * 1e9);
    return 0;
}
