// The card drivers' command counts and times against the card simulator of
// the tests, one block per driver family: APDUs per signature after login
// and signatures per second through the in-process simulators, whose key
// operations run in OpenSSL.
// The PIV profile's part counts the APDUs of loading a card's token: the
// first load and a second load (a new process) served by the card cache;
// the PrimeMD profile's part those of its initialisation, likewise.
// Usage: card_bench [signatures per kind]; CARD_BENCH_APDUS=1 lists the
// commands of the PIV token loads.
#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/cards/piv/CCardPIV.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/piv/CProfilePIV.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/piv/PivCards.h"
#include "cardsim/support/SimCardDriver.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// ---- CardOS 5.x: RSA PKCS#1 and ECDSA P-256 signatures after login (SELECT,
// VERIFY, MSE, PSO when the card answers at once) ----------------------------
int CardOsPart(long count)
{
    cardsim::Card card(cardsim::CardOsCard(5));
    card.Files().Mf().AddDf(0x5015);
    card.AddPin(0x81, "123456");
    card.AddKey(std::make_unique<cardsim::Key>(0x01, EVP_RSA_gen(2048), cardsim::kUsageSign, 0x81));
    card.AddKey(std::make_unique<cardsim::Key>(0x02, EVP_EC_gen("prime256v1"), cardsim::kUsageSign, 0x81));
    cardsim::SimReader reader(&card);
    std::unique_ptr<CCard> driver = OpenCardOsDriver(reader);
    if (!driver)
        return 1;

    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x01;
    pin.local = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    const cardsim::Bytes digestInfo =
        cardsim::Concat(cardsim::FromHex("3031300D060960864801650304020105000420"), cardsim::Bytes(32, 0x42));
    const cardsim::Bytes hash(32, 0x42);
    struct Kind
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        uint8_t key;
        const cardsim::Bytes* input;
    };
    const Kind kinds[] = {{"RSA-2048 PKCS#1", CKM_RSA_PKCS, 0x01, &digestInfo},
                          {"ECDSA P-256", CKM_ECDSA, 0x02, &hash}};
    int worst = 0;
    for (const Kind& kind : kinds)
    {
        const uint8_t path[] = {0x3F, 0x00, 0x50, 0x15};
        CardPath key;
        key.SetPath(path, sizeof path);
        key.reference = kind.key;
        uint8_t signature[512];
        card.ClearLog();
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i)
        {
            CardSpan in{kind.input->size(), const_cast<uint8_t*>(kind.input->data())};
            CardSpan out{sizeof signature, signature};
            if (driver->Sign(kind.mechanism, &key, &pin, &in, &out) != CKR_OK)
            {
                std::fprintf(stderr, "%s: signature failed\n", kind.name);
                return 1;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double apdus = static_cast<double>(card.Log().size()) / static_cast<double>(count);
        worst = std::max(worst, static_cast<int>(apdus + 0.5));
        std::printf("%-16s %5.2f APDUs per signature, %8.1f signatures/s\n", kind.name, apdus,
                    static_cast<double>(count) / seconds);
    }
    std::printf("CardOS goal: at most 4 APDUs per signature: %s\n", worst <= 4 ? "met" : "missed");
    return worst <= 4 ? 0 : 2;
}

// ---- PIV: RSA-2048 raw signatures (VERIFY, two GENERAL AUTHENTICATE
// pieces, GET RESPONSE) ------------------------------------------------------
int PivPart(long signatures)
{
    const cardsim::PivPersonality personality = cardsim::PivCard();
    auto card = cardsim::MakePivCard(personality);
    card->AddKey(cardsim::Key::GenerateRsa(0x9A, 2048, cardsim::kUsageSign, 0x80));
    cardsim::SimReader reader(card.get());
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    if (!OpenSimReader(reader, atr, &atrLength))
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

// A private cache folder and configuration for the run (the template made
// a folder); false when it cannot be made.
bool UsePrivateFolder(char* folder)
{
    if (mkdtemp(folder) == nullptr)
        return false;
    setenv("XDG_CACHE_HOME", folder, 1);
    setenv("uvnconfiglocal", (std::string(folder) + "/local.cfg").c_str(), 1);
    setenv("UVN_CONFIG_GLOBAL", (std::string(folder) + "/global.cfg").c_str(), 1);
    return true;
}

// The Gemplus family's driver the factory makes for the card in the reader,
// initialised, the reader held as the handler holds it; null on failure.
std::unique_ptr<CCard> OpenGemplusDriver(cardsim::SimReader& reader)
{
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    if (!OpenSimReader(reader, atr, &atrLength))
        return nullptr;
    reader.heldByHandler = 1;
    std::unique_ptr<CCard> made = CreateCardGemplus(&reader, atr, atrLength);
    if (made == nullptr || made->Initialize(atr, atrLength) != CKR_OK)
        return nullptr;
    return made;
}

// ---- GemXpresso and IDPrime MD: RSA-2048 signatures after login (the
// application, MSE, PSO HASH, PSO COMPUTE DIGITAL SIGNATURE; IDPrime MD
// keeps its SELECT of the applet cached), timed against the simulator's
// own signature (OpenSSL) alone ----------------------------------------------
int GemplusSignatures(const char* name, const cardsim::GemplusPersonality& personality, long signatures)
{
    auto card = cardsim::MakeGemplusCard(personality);
    cardsim::SimReader reader(card.get());
    std::unique_ptr<CCard> made = OpenGemplusDriver(reader);
    auto* driver = dynamic_cast<CCardGemplus*>(made.get());
    if (driver == nullptr || driver->SelectApplet(nullptr) != CKR_OK)
        return 1;
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = cardsim::gemplus::kPin;
    pin.SetValue(reinterpret_cast<const uint8_t*>(cardsim::gemplus::kPinValue), 4);
    if (driver->VerifyPinWithStatus(&pin) != CKR_OK)
        return 1;
    // Logged in: the handler hands down the PIN as verified and empty.
    pin.SetValue(nullptr, 0);
    pin.verified = 1;
    CardPath key;
    key.reference = 0x01;
    const cardsim::Bytes digestInfo =
        cardsim::Concat(cardsim::FromHex("3031300D060960864801650304020105000420"), cardsim::Bytes(32, 0x42));
    uint8_t signature[256];
    card->ClearLog();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < signatures; ++i)
    {
        CardSpan in{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
        CardSpan out{sizeof signature, signature};
        if (driver->Sign(CKM_RSA_PKCS, &key, &pin, &in, &out) != CKR_OK || out.length != 256)
        {
            std::fprintf(stderr, "%s signature failed\n", name);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<cardsim::Exchange> log = card->Log();
    const double apdus = static_cast<double>(log.size()) / static_cast<double>(signatures);
    std::printf("%s RSA-2048 signature: %.1f APDUs each:", name, apdus);
    for (size_t i = 0; i < log.size() && i < static_cast<size_t>(apdus + 0.5); ++i)
        std::printf(
            " %s",
            cardsim::ToHex(cardsim::Bytes(log[i].command.begin(), log[i].command.begin() + 4)).c_str());
    std::printf("\n");
    // The card's share: the same signature in OpenSSL alone.
    cardsim::Key* cardKey = card->FindKey(0x01);
    const cardsim::Bytes hash(32, 0x42);
    const auto alone = std::chrono::steady_clock::now();
    for (long i = 0; i < signatures; ++i)
    {
        cardsim::Bytes out;
        if (cardKey == nullptr || !cardKey->Sign(cardsim::Mechanism::RsaPkcs1, "SHA256", hash, out))
            return 1;
    }
    const double keySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - alone).count();
    std::printf("%s signature: %.3f ms through the driver and the simulated card, %.3f ms the key "
                "alone (ratio %.2f)\n",
                name, 1000.0 * seconds / static_cast<double>(signatures),
                1000.0 * keySeconds / static_cast<double>(signatures), seconds / keySeconds);
    return apdus <= 4.0 ? 0 : 2;
}

int GemplusPart(long signatures)
{
    const int gemXpresso = GemplusSignatures("GemXpresso", cardsim::GemXpressoCard(), signatures);
    const int idPrime = GemplusSignatures("IDPrime MD", cardsim::IdPrimeMdCard(), signatures);
    return gemXpresso != 0 ? gemXpresso : idPrime;
}

// ---- PIV profile: APDUs of loading the token, first and from the cache -----

// Loads the card as the handler does: select, initialise, then the data
// objects, certificates and private keys; the APDUs sent.
size_t LoadPivToken(cardsim::Card& card, CCache& cache, size_t* objects)
{
    cardsim::SimReader reader(&card);
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    if (!OpenSimReader(reader, atr, &atrLength))
        return 0;
    card.ClearLog();
    CCardPIV driver(&reader, atr, atrLength);
    std::unique_ptr<CProfile> profile(MakeProfilePIV(&driver, &cache, nullptr, 0, 0));
    profile->SelectApplication(nullptr);
    if (profile->Initialize() != CKR_OK)
        return 0;
    *objects = 0;
    PinRecord none;
    for (uint64_t counter = 0;;)
    {
        uint64_t id = 0, flags = 0;
        CardPath path;
        ProfileBytes label, application, objectId;
        if (profile->LoadDataObjects(&id, &path, &label, &application, &objectId, &flags, &counter, &none) !=
            CKR_OK)
            break;
        ++*objects;
    }
    for (uint64_t counter = 0;;)
    {
        uint64_t type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        if (profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter) != CKR_OK)
            break;
        ++*objects;
    }
    for (uint64_t counter = 0;;)
    {
        uint64_t type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        if (profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, &none) != CKR_OK)
            break;
        ++*objects;
    }
    if (std::getenv("CARD_BENCH_APDUS") != nullptr)
        for (const cardsim::Exchange& e : card.Log())
            std::printf("  %s\n", cardsim::ToHex(cardsim::Bytes(e.command.begin(),
                                                                e.command.begin() +
                                                                    std::min<size_t>(e.command.size(), 12)))
                                      .c_str());
    return card.Log().size();
}

int PivProfilePart()
{
    char folder[] = "/tmp/card-bench-XXXXXX";
    if (!UsePrivateFolder(folder))
        return 1;

    const cardsim::PivPersonality personality = cardsim::PivCard();
    auto card = cardsim::MakePivCard(personality);
    cardsim::PivState& state = *personality.state;
    cardsim::piv::Store(state, 0x5FC107,
                        cardsim::piv::CapabilityContainer(cardsim::piv::DecimalCardNumber("4242000017")));
    const cardsim::Bytes chuid = cardsim::piv::CardHolderId(cardsim::Bytes(16, 0x5C));
    cardsim::piv::Store(state, 0x5FC102, chuid);
    cardsim::piv::Store(state, 0x5FC106, cardsim::piv::SecurityObject(chuid));
    const struct
    {
        uint8_t slot;
        uint32_t tag;
        bool compressed;
    } slots[] = {{0x9A, 0x5FC105, true}, {0x9C, 0x5FC10A, false}, {0x9D, 0x5FC10B, true}};
    for (const auto& s : slots)
    {
        cardsim::Key& key =
            card->AddKey(cardsim::Key::GenerateEc(s.slot, "prime256v1", cardsim::kUsageSign, 0x80));
        EVP_PKEY* pair = key.DupPair();
        cardsim::piv::Store(
            state, s.tag,
            cardsim::piv::CertificateObject(cardsim::piv::SelfSignedCertificate(pair, "Bench holder", 900),
                                            s.compressed));
        EVP_PKEY_free(pair);
    }

    size_t firstObjects = 0, secondObjects = 0;
    size_t first = 0, second = 0;
    {
        CCache cache;
        first = LoadPivToken(*card, cache, &firstObjects);
    }
    {
        // Another process: a new cache object over the same card files.
        CCache cache;
        second = LoadPivToken(*card, cache, &secondObjects);
    }
    std::filesystem::remove_all(folder);
    std::printf(
        "PIV token load (3 certificates, %zu objects): %zu APDUs first, %zu APDUs from the card cache "
        "(%zu objects)\n",
        firstObjects, first, second, secondObjects);
    return first != 0 && second != 0 && second < first && secondObjects == firstObjects ? 0 : 1;
}

// ---- PrimeMD profile: APDUs of its initialisation, first and from the card
// cache (a new process: new cache object, reader and driver) --------------------

// The profile set up over a new driver of the card; the APDUs of its
// initialisation (after the driver's own) and, in *cardcf, those that
// selected or read the cache file.
size_t InitPrimeMd(cardsim::Card& card, CCache& cache, size_t* cardcf)
{
    cardsim::SimReader reader(&card);
    std::unique_ptr<CCard> made = OpenGemplusDriver(reader);
    auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(made.get());
    if (md == nullptr)
        return 0;
    card.ClearLog();
    CProfilePrimeMD profile(md, &cache);
    if (profile.Initialize() != CKR_OK || profile.containers.size() != 2)
        return 0;
    const std::vector<cardsim::Exchange> log = card.Log();
    *cardcf = 0;
    bool afterCardcf = false;
    for (const cardsim::Exchange& e : log)
    {
        const std::string hex = cardsim::ToHex(e.command);
        const bool select = hex.rfind("00A4", 0) == 0;
        afterCardcf = select ? hex == "00A40000020202" : afterCardcf;
        *cardcf += afterCardcf ? 1 : 0;
        if (std::getenv("CARD_BENCH_APDUS") != nullptr)
            std::printf("  %s\n", hex.substr(0, 14).c_str());
    }
    return log.size();
}

int PrimeMdProfilePart()
{
    char folder[] = "/tmp/card-bench-XXXXXX";
    if (!UsePrivateFolder(folder))
        return 1;
    auto card = cardsim::MakeGemplusCard(cardsim::IdPrimeMdCard());
    std::string error;
    if (!cardsim::LoadCardImage(*card, cardsim::TestDataPath("gemplus/idprime-md-files.txt"), &error))
    {
        std::fprintf(stderr, "PrimeMD image: %s\n", error.c_str());
        return 1;
    }
    size_t firstCardcf = 0, secondCardcf = 0;
    size_t first = 0, second = 0;
    {
        // The cache service outlives the process: the card's data are
        // dropped first (its cache id is the serial a probe reads).
        CCache cache;
        cardsim::SimReader reader(card.get());
        std::unique_ptr<CCard> probe = OpenGemplusDriver(reader);
        auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(probe.get());
        if (md == nullptr)
            return 1;
        CProfilePrimeMD profile(md, &cache);
        profile.GetSerialNumberPadded(nullptr, 0);
        cache.RemoveCard(profile.cacheId.data, profile.cacheId.length, false);
        first = InitPrimeMd(*card, cache, &firstCardcf);
    }
    {
        CCache cache;
        second = InitPrimeMd(*card, cache, &secondCardcf);
    }
    std::filesystem::remove_all(folder);
    std::printf(
        "PrimeMD initialisation (10 control files and the token label): %zu APDUs first, %zu APDUs "
        "from the card cache: %zu the profile's read of cardcf (SELECT, GET RESPONSE, READ BINARY), the rest "
        "the new driver's applet version, applet information and serial files\n",
        first, second, secondCardcf);
    return first != 0 && second != 0 && second < first ? 0 : 1;
}

} // namespace

// ---- PKCS#15 on CardOS: the APDUs of setting up the profile, logging in
// and listing a card with 20 certificates, cold (nothing cached) and warm
// (a second set-up over the same card-data cache) -----------------------------
int Pkcs15Part()
{
    cardsim::Card card(cardsim::CardOsCard(5));
    std::string error;
    if (!cardsim::LoadCardImage(card, cardsim::TestDataPath("cardos-pkcs15/image-20.txt"), &error))
    {
        std::fprintf(stderr, "card image: %s\n", error.c_str());
        return 1;
    }
    cardsim::SimReader reader(&card);
    std::unique_ptr<CCard> driver = OpenCardOsDriver(reader);
    if (!driver)
        return 1;
    CCache cache;
    const auto run = [&](const char* name)
    {
        card.ClearLog();
        ProfileDetection detection;
        std::unique_ptr<CProfile> profile(CreateProfile(driver.get(), &cache, 0, detection));
        if (!profile || profile->SelectApplication(nullptr) != CKR_OK || profile->Initialize() != CKR_OK)
            return -1;
        const size_t setUp = card.Log().size();
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
        profile->VerifyPin(&pin, true);
        const size_t login = card.Log().size() - setUp;
        uint64_t counter = 0, type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        int certificates = 0;
        while (profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK)
            ++certificates;
        counter = 0;
        while (profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr) == CKR_OK)
        {
        }
        // The handler reads each certificate's value through the profile.
        for (counter = 0; profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK;)
        {
            uint8_t value[4096];
            CardSpan out{sizeof value, value};
            PinRecord none;
            profile->ReadObjectData(&path, &out, &none, 1);
        }
        const size_t listing = card.Log().size() - setUp - login;
        if (std::getenv("CARD_BENCH_LOG") != nullptr)
            for (const cardsim::Exchange& e : card.Log())
                std::printf("  %02X %02X %02X %02X %zu -> %02X%02X\n", e.command[0], e.command[1],
                            e.command[2], e.command[3], e.command.size(), e.response[e.response.size() - 2],
                            e.response[e.response.size() - 1]);
        std::printf("pkcs15 %s: %zu APDUs set-up, %zu login, %zu listing %d certificates\n", name, setUp,
                    login, listing, certificates);
        return 0;
    };
    if (run("cold") != 0 || run("warm") != 0)
        return 1;
    return 0;
}

int main(int argc, char** argv)
{
    long count = argc > 1 ? std::atol(argv[1]) : 200;
    if (count <= 0)
        count = 1;
    const int cardos = CardOsPart(count);
    const int gemplus = GemplusPart(count);
    const int piv = PivPart(count);
    const int pkcs15 = Pkcs15Part();
    const int profile = PivProfilePart();
    const int primeMd = PrimeMdProfilePart();
    return cardos != 0    ? cardos
           : gemplus != 0 ? gemplus
           : piv != 0     ? piv
           : pkcs15 != 0  ? pkcs15
           : profile != 0 ? profile
                          : primeMd;
}
