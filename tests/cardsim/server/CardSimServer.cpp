// Serves a simulated card through a private pcscd and vpcd, for
// demonstrations outside the test programs: by default a CardOS card (5.0
// unless told 4 for CardOS 4.3) with a card image, the image "factory"
// serving the card as it leaves the factory; with --family a card of
// another family with its own files ("gemxpresso", "idprime-sis",
// "idprime-md", "gpk", "acs", "buypass", the passport chip "epassport",
// "ias-ecc", "mifare", the .NET cards "dotnet" and
// "dotnet-2", the EstEID cards "esteid" and "esteid1", the JCOP card "jcop"
// with its PKCS#15 image, the Cryptoflex card "cryptoflex" with its
// PKCS#15 image, the Bull TBC80 card "bull" with its PKCS#15 image, the
// eGate card "egate" with its PKCS#15 image and key files, the
// SetCOS card "setcos" (with an image below seis/ the SEIS layout), the
// ActivIdentity card "activid", the Proton card "proton", the SND card
// "snd" with its PKCS#15 application, the generic ISO
// card "iso"), a card image then
// being optional.  The Gemplus applets' file 3F00 5015 4403 is read and
// written under secure messaging only (the symmetric channel opens with the
// key information "0x" followed by the master key of GemplusCards.h); their
// key containers 01 to 04 take imported and generated keys (01 holds the RSA
// key of tests/data/gemplus).
// With --family vsc the card is a virtual card of the test minidriver made
// from a card description below tests/data/ (vsc/card.txt), kept and
// registered (card name, reader, friendly name) in the registry folder of
// --registry <folder>, where the module finds it through a [LoadedToken]
// definition with flag 0x80 (UVN_REGISTRY=<folder> for the module too).
// Usage: cardsim_server [--later] [--unblock PIN:PUK] [--family <name>] <image file below tests/data/ |
// factory> [4|5]
//        cardsim_server [--later] --family <name> [<image file below tests/data/>]
// --unblock links a PIN to the PIN that resets it (two hex references, such
// as 81:82), which a card image holds no link for.
// Prints "socket <path>" (the PCSCLITE_CSOCK_NAME of the daemon),
// "reader <name>" and "ready" once the card is in the reader, then serves
// until its standard input closes.  With --later the reader stays empty at
// first ("empty" after the reader line) until a line "insert" comes on the
// standard input.  Afterwards the lines "remove" (answered "removed" once
// the connection to vpcd is closed) and "insert" (answered "ready" once pcscd
// has powered the card again) take the card out and put it back, any
// number of times; other lines are ignored.
#include "cardsim/AtrOnlyCards.h"
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/PrivatePcscd.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/acs/AcsCard.h"
#include "cardsim/activid/ActivIdCard.h"
#include "cardsim/bull/BullCard.h"
#include "cardsim/buypass/BuypassCard.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/cryptoflex/CryptoflexCard.h"
#include "cardsim/dotnet/DotNetCards.h"
#include "cardsim/egate/EgateCard.h"
#include "cardsim/esteid/EstEidCards.h"
#include "cardsim/fineid/FineidCard.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/iasecc/IasEccCard.h"
#include "cardsim/jcop/JcopCard.h"
#include "cardsim/mifare/MifareCard.h"
#include "cardsim/passport/PassportCard.h"
#include "cardsim/proton/ProtonCard.h"
#include "cardsim/setcos/SeisCard.h"
#include "cardsim/setcos/SetcosCard.h"
#include "cardsim/snd/SndCard.h"
#include "cardsim/taglio/TaglioCard.h"
#include "platform/minidriver/VirtualCard.h"

#include <memory>

#include <cstdio>
#include <cstdlib>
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

// The virtual card of --family vsc, registered once the reader is known.
vsc::Registration g_virtualCard;

std::unique_ptr<cardsim::Card> MakeServedVirtualCard(const char* description)
{
    const char* registry = std::getenv("UVN_REGISTRY");
    if (!registry || !description)
    {
        std::fprintf(stderr, "a virtual card needs --registry <folder> and a card description\n");
        return nullptr;
    }
    vsc::CardSpec spec;
    std::string error;
    g_virtualCard.folder = std::string(registry) + "/vsc-card";
    if (!vsc::ReadCardText(cardsim::TestDataPath(description), spec, g_virtualCard.friendlyName, &error) ||
        !vsc::MakeVirtualCard(g_virtualCard.folder, spec))
    {
        std::fprintf(stderr, "virtual card: %s\n", error.empty() ? "cannot be made" : error.c_str());
        return nullptr;
    }
    g_virtualCard.cardName = "Test Virtual Card 1";
    g_virtualCard.atr = vsc::VirtualCardAtr(1);
    g_virtualCard.minidriver = TEST_MINIDRIVER;
    g_virtualCard.instanceId = "ROOT\\SMARTCARDREADER\\0001";
    const std::string hex = vsc::HexText(g_virtualCard.atr);
    return std::make_unique<cardsim::Card>(cardsim::AtrOnlyCard("virtual card", hex));
}

} // namespace

// The card a command line names, its image loaded; null (with the reason
// printed) when it cannot be made.
std::unique_ptr<cardsim::Card> MakeCard(const std::string& family, const char* image, int version)
{
    std::unique_ptr<cardsim::Card> card;
    if (family == "cardos")
    {
        if (image == nullptr)
        {
            std::fprintf(stderr, "a CardOS card needs an image or \"factory\"\n");
            return nullptr;
        }
        const bool factory = std::string(image) == "factory";
        card = std::make_unique<cardsim::Card>(factory ? cardsim::CardOsFactoryCard(version)
                                                       : cardsim::CardOsCard(version));
        if (factory)
            image = nullptr;
    }
    else if (family == "iso")
        // The generic ISO 7816 card (T=1), which the test card library serves.
        card = std::make_unique<cardsim::Card>(cardsim::GenericIsoCard(1));
    else if (family == "vsc")
        return MakeServedVirtualCard(image);
    else if (family == "ias-ecc")
    {
        // An Oberthur IAS ECC 2.0 card, whose keys may be RSA or EC.  With
        // the image that has room for new objects its application takes
        // updates after the user PIN and only under secure messaging; the
        // module then needs the card's channel keys, printed here.
        std::shared_ptr<cardsim::iasecc::State> state;
        card = std::make_unique<cardsim::Card>(cardsim::IasEccCard(6, &state));
        std::string error;
        if (image != nullptr && !cardsim::LoadCardImage(*card, cardsim::TestDataPath(image), &error))
        {
            std::fprintf(stderr, "card image: %s\n", error.c_str());
            return nullptr;
        }
        cardsim::File* application = card->Files().Mf().Child(0x5000);
        if (image != nullptr && std::string(image).find("image-room") != std::string::npos && application)
        {
            application->updateAccess = cardsim::iasecc::kUserPin;
            state->secureUpdates.insert(0x5000);
            std::fprintf(stderr, "[SmartCard Keys]\n%s=%s\n", cardsim::ToHex(card->Atr()).c_str(),
                         cardsim::iasecc::ChannelKeySetting().c_str());
        }
        return card;
    }
    else if (family == "buypass")
    {
        std::string error;
        card = cardsim::MakeBuypassCard(cardsim::BuypassCard(), image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "epassport")
    {
        // The passport chip; its MRZ information is that of the image's
        // holder (the specimen of the BAC worked example).
        std::string error;
        card = cardsim::MakePassportCard(cardsim::PassportCard(), image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "mifare")
    {
        // A MIFARE Classic 4K memory card, answering the reader's
        // storage-card commands.
        std::string error;
        card = cardsim::MakeMifareCard(image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "acs")
    {
        std::string error;
        card = cardsim::MakeAcsCard(cardsim::AcsCard(), image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "cryptoflex")
    {
        // The Cryptoflex card with its PKCS#15 image (cryptoflex/image.txt
        // unless told otherwise).
        std::string error;
        card = cardsim::MakeCryptoflexCard(image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "egate")
    {
        // The eGate card with its PKCS#15 image (egate/image.txt unless told
        // otherwise).
        std::string error;
        card = cardsim::MakeEgateCard(image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "bull")
    {
        // The Bull TBC80 card with its PKCS#15 image (bull/image.txt unless
        // told otherwise).
        std::string error;
        card = cardsim::MakeBullCard(image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "setcos")
    {
        // The SetCOS 4.4 card with its PKCS#15 image (setcos/image-44.txt
        // unless told otherwise); an image below seis/ gives the card the
        // SEIS layout and its key files.
        std::string error;
        const bool seis = image != nullptr && std::string(image).rfind("seis/", 0) == 0;
        card = seis ? cardsim::MakeSeisCard(image, &error)
                    : cardsim::MakeSetcosCard(image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "myeid" || family == "fineid" || family == "fineid3")
    {
        // The MyEID applet (myeid/blank.txt) and the FINEID v2 and v3 cards
        // (fineid/image-v2.txt, fineid/image-v3.txt), unless told otherwise.
        std::string error;
        card = cardsim::MakeFineidCard(family, image != nullptr ? image : "", &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "proton" || family == "snd")
    {
        // The Proton / Prisma EP card (proton/image.txt) and the SND card
        // with its PKCS#15 application (snd/image.txt), unless told
        // otherwise.
        std::string error;
        const std::string file = image != nullptr ? image : "";
        card =
            family == "proton" ? cardsim::MakeProtonCard(file, &error) : cardsim::MakeSndCard(file, &error);
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (family == "taglio")
        // The Taglio applet with its empty minidriver files.
        card = cardsim::MakeTaglioCard();
    else if (family == "jcop" || family == "activid")
    {
        // The JCOP card with its PKCS#15 image (jcop/image.txt unless told
        // otherwise); the ActivIdentity card with its applets.
        std::string error;
        card = family == "jcop" ? cardsim::MakeJcopCard(image != nullptr ? image : "", &error)
                                : cardsim::MakeActivIdCard();
        if (!card)
            std::fprintf(stderr, "card image: %s\n", error.c_str());
        return card;
    }
    else if (cardsim::DotNetPersonality dotNet; cardsim::DotNetCardByName(family, &dotNet))
    {
        // The .NET card with the files of its image, when one is named.
        card = cardsim::MakeDotNetCard(dotNet);
        std::string error;
        if (image != nullptr &&
            !cardsim::LoadDotNetImage(*dotNet.state, cardsim::TestDataPath(image), &error))
        {
            std::fprintf(stderr, "card image: %s\n", error.c_str());
            return nullptr;
        }
        return card;
    }
    else if (std::unique_ptr<cardsim::Card> estEid = cardsim::EstEidCardByName(family))
        card = std::move(estEid);
    else
    {
        cardsim::GemplusPersonality personality;
        if (!cardsim::GemplusCardByName(family, &personality))
        {
            std::fprintf(stderr, "unknown card family \"%s\"\n", family.c_str());
            return nullptr;
        }
        card = cardsim::MakeGemplusCard(personality);
    }
    std::string error;
    if (image != nullptr && !cardsim::LoadCardImage(*card, cardsim::TestDataPath(image), &error))
    {
        std::fprintf(stderr, "card image: %s\n", error.c_str());
        return nullptr;
    }
    return card;
}

int main(int argc, char** argv)
{
    const char* program = argv[0];
    bool later = false;
    unsigned unblockPin = 0, unblockPuk = 0;
    std::string family = "cardos";
    while (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-')
    {
        const std::string option = argv[1];
        if (option == "--later")
            later = true;
        else if (option == "--unblock" && argc > 2 &&
                 std::sscanf(argv[2], "%x:%x", &unblockPin, &unblockPuk) == 2)
        {
            --argc;
            ++argv;
        }
        else if (option == "--registry" && argc > 2)
        {
            setenv("UVN_REGISTRY", argv[2], 1);
            --argc;
            ++argv;
        }
        else if (option == "--family" && argc > 2)
        {
            family = argv[2];
            --argc;
            ++argv;
        }
        else
            break;
        --argc;
        ++argv;
    }
    const bool cardOs = family == "cardos";
    if (argc > 3 || (cardOs && argc < 2) || (!cardOs && argc > 2))
    {
        std::fprintf(
            stderr,
            "usage: %s [--later] [--family cardos] <image file below tests/data/ | factory> [4|5]\n"
            "       %s [--later] --family "
            "gemxpresso|idprime-sis|idprime-md|gpk|acs|buypass|epassport|ias-ecc|dotnet|dotnet-2|"
            "esteid|esteid1|jcop|taglio|cryptoflex|bull|egate|"
            "activid|iso|setcos|myeid|fineid|fineid3|proton|snd "
            "[<image>]\n"
            "       %s [--later] --registry <folder> --family vsc <card description below tests/data/>\n",
            program, program, program);
        return 2;
    }
    const int version = cardOs && argc == 3 && std::string(argv[2]) == "4" ? 4 : 5;
    if (!cardsim::PrivatePcscd::Available())
    {
        std::fprintf(stderr, "pcscd or vpcd is not installed\n");
        return 1;
    }
    std::unique_ptr<cardsim::Card> made = MakeCard(family, argc > 1 ? argv[1] : nullptr, version);
    if (!made)
        return 1;
    cardsim::Card& card = *made;
    if (unblockPin)
    {
        cardsim::Pin* pin = card.FindPin(static_cast<uint8_t>(unblockPin));
        if (!pin)
        {
            std::fprintf(stderr, "the card has no PIN %02X\n", unblockPin);
            return 1;
        }
        pin->unblockReference = static_cast<uint8_t>(unblockPuk);
    }
    card.PowerOff();
    cardsim::PrivatePcscd pcscd(1);
    if (!pcscd.Started())
    {
        std::fprintf(stderr, "pcscd did not start\n");
        return 1;
    }
    if (family == "vsc")
    {
        g_virtualCard.readerName = pcscd.ReaderName(0, 0);
        if (!vsc::RegisterVirtualCard(g_virtualCard))
        {
            std::fprintf(stderr, "the virtual card could not be registered\n");
            return 1;
        }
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
