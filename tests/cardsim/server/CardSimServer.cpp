// Serves a simulated CardOS card (5.0 unless told 4 for CardOS 4.3) with a
// card image through a private pcscd and vpcd, for demonstrations outside
// the test programs; the image "factory" serves the card as it leaves the
// factory.
// Usage: cardsim_server [--later] <image file below tests/data/ | factory> [4|5]
// Prints "socket <path>" (the PCSCLITE_CSOCK_NAME of the daemon),
// "reader <name>" and "ready" once the card is in the reader, then serves
// until its standard input closes.  With --later the reader stays empty at
// first ("empty" after the reader line) until a line "insert" comes on the
// standard input.  Afterwards the lines "remove" (answered "removed" once
// the connection to vpcd is closed) and "insert" (answered "ready" once pcscd
// has powered the card again) take the card out and put it back, any
// number of times; other lines are ignored.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/PrivatePcscd.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{

// The next line of the standard input (without its line feed); false when
// it closes first.
bool ReadLine(std::string& line)
{
    line.clear();
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1)
    {
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

// Reads the standard input up to the line "insert"; false when it closes
// first.
bool WaitForInsert()
{
    std::string line;
    while (ReadLine(line))
        if (line == "insert")
            return true;
    return false;
}

// Puts the card into the reader and waits until pcscd has powered it.
bool InsertCard(cardsim::Card& card, cardsim::VpcdBridge& bridge, cardsim::PrivatePcscd& pcscd)
{
    if (!bridge.Insert())
    {
        std::fprintf(stderr, "vpcd did not take the card:\n%s\n", pcscd.Log().c_str());
        return false;
    }
    for (int i = 0; i < 200 && !card.Powered(); ++i)
        usleep(50000);
    if (!card.Powered())
    {
        std::fprintf(stderr, "pcscd did not take the card:\n%s\n", pcscd.Log().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool later = argc > 1 && std::string(argv[1]) == "--later";
    if (later)
    {
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 3)
    {
        std::fprintf(stderr, "usage: %s [--later] <image file below tests/data/ | factory> [4|5]\n", argv[0]);
        return 2;
    }
    const int version = argc == 3 && std::string(argv[2]) == "4" ? 4 : 5;
    const bool factory = std::string(argv[1]) == "factory";
    if (!cardsim::PrivatePcscd::Available())
    {
        std::fprintf(stderr, "pcscd or vpcd is not installed\n");
        return 1;
    }
    cardsim::Card card(factory ? cardsim::CardOsFactoryCard(version) : cardsim::CardOsCard(version));
    std::string error;
    if (!factory && !cardsim::LoadCardImage(card, cardsim::TestDataPath(argv[1]), &error))
    {
        std::fprintf(stderr, "card image: %s\n", error.c_str());
        return 1;
    }
    card.PowerOff();
    cardsim::PrivatePcscd pcscd(1);
    if (!pcscd.Started())
    {
        std::fprintf(stderr, "pcscd did not start\n");
        return 1;
    }
    cardsim::VpcdBridge bridge(card, pcscd.Port(0, 0));
    if (later)
    {
        std::printf("socket %s\nreader %s\nempty\n", pcscd.Socket().c_str(), pcscd.ReaderName(0, 0).c_str());
        std::fflush(stdout);
        if (!WaitForInsert())
            return 0;
    }
    // pcscd powers the card once it has seen it in the reader.
    if (!InsertCard(card, bridge, pcscd))
        return 1;
    if (later)
        std::printf("ready\n");
    else
        std::printf("socket %s\nreader %s\nready\n", pcscd.Socket().c_str(), pcscd.ReaderName(0, 0).c_str());
    std::fflush(stdout);
    std::string line;
    while (ReadLine(line))
    {
        if (line == "remove" && bridge.Inserted())
        {
            bridge.Remove();
            // The card's power goes with it; pcscd sees the empty reader.
            card.PowerOff();
            std::printf("removed\n");
        }
        else if (line == "insert" && !bridge.Inserted())
        {
            if (!InsertCard(card, bridge, pcscd))
                return 1;
            std::printf("ready\n");
        }
        else
            continue;
        std::fflush(stdout);
    }
    bridge.Remove();
    return 0;
}
