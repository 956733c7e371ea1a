// The Gemplus family driver against the simulated GemXpresso, IDPrime SIS,
// IDPrime MD and GPK cards in process: the driver each ATR row builds, the
// commands sent (as APDU tables), file reads in bytes and in GPK words, the
// compact access conditions of a select answer, the PIN commands in both
// classes, the applet version, the data objects and the search for an empty
// key container.  Scripted answers stand in where a case needs an answer
// the personalities do not give (malformed or unusual ones).
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches, and the
// helpers' names are those of other card tests.
namespace gemplus_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace gp = cardsim::gemplus;
using gemplus_bench::Bench;
using gemplus_bench::PathOf;
using gemplus_bench::Pin;

// A handler that answers the same every time.
cardsim::Handler Answer(const std::string& hex, uint16_t sw = 0x9000)
{
    const Bytes data = FromHex(hex);
    return [data, sw](cardsim::Card&, const cardsim::CommandApdu&)
    { return cardsim::ResponseApdu(data, sw); };
}

Bytes Read(CCardGemplus& driver, CardPath path, uint64_t capacity, CK_RV* rv, uint8_t tlvCount = 0)
{
    Bytes out(capacity);
    CardSpan span{out.size(), out.data()};
    PinRecord none;
    *rv = driver.ReadFile(&path, &span, &none, tlvCount);
    out.resize(span.length);
    return out;
}

// ---- Recognition --------------------------------------------------------------------

TEST(CardGemplusFactory, TheRowsModelChoosesTheClassAndItsTexts)
{
    struct Case
    {
        const char* atr;
        const char* kind;
        uint32_t type;
        const char* manufacturer;
        const char* model;
    } cases[] = {
        {"3BA70040188065A209010352", "GPK", CARD_TYPE_GEMPLUS_GPK, "Gemalto", "GPK"},
        {"3B7D96000080318065B0831148C883009000", "GemXpresso", CARD_TYPE_GEMXPRESSO, "Gemalto", "GemXpresso"},
        {"3B6A00FF4A434F50343156323231", "GemXpresso", CARD_TYPE_GEMXPRESSO, "Gemalto", "GemXpresso"},
        // Row 4: IDPrime SIS is type 14, like GemXpresso.
        {"3B7F96000080318065B0850300EF1202F0829000", "SIS", CARD_TYPE_GEMXPRESSO, "Gemalto", "IDPrime SIS"},
        {"3B7F96000080318065B084413DF6120FFE829000", "MD", CARD_TYPE_IDPRIME_MD, "Gemalto", "IDPrime MD 830"},
        // Row 30 "IDPrime 940 SIS" does not begin with "IDPrime SIS".
        {"3B7F96000080318065B0850400111202F0829000", "MD", CARD_TYPE_IDPRIME_MD, "Thales", "IDPrime 940 SIS"},
        {"3BFF9600008131FE4380318065B0855956FB12017882900088", "MD", CARD_TYPE_IDPRIME_MD, "Thales",
         "eToken Fusion"},
    };
    for (const Case& c : cases)
    {
        const Bytes atr = FromHex(c.atr);
        std::unique_ptr<CCard> card = CreateCardGemplus(nullptr, atr.data(), atr.size());
        ASSERT_NE(card, nullptr) << c.atr;
        const std::string kind = c.kind;
        EXPECT_EQ(dynamic_cast<CCardGemplusGPK*>(card.get()) != nullptr, kind == "GPK") << c.atr;
        EXPECT_EQ(dynamic_cast<CCardGemXpresso*>(card.get()) != nullptr, kind == "GemXpresso") << c.atr;
        EXPECT_EQ(dynamic_cast<CCardGemaltoIDPrimeSIS*>(card.get()) != nullptr, kind == "SIS") << c.atr;
        EXPECT_EQ(dynamic_cast<CCardGemaltoIDPrimeMD*>(card.get()) != nullptr, kind == "MD") << c.atr;
        EXPECT_EQ(card->typeCode, c.type) << c.atr;
        EXPECT_STREQ(card->manufacturer, c.manufacturer) << c.atr;
        EXPECT_STREQ(card->model, c.model) << c.atr;
    }
    const Bytes unknown = FromHex("3B8C800150D1F2A3B4C5D6E7F8091A2B45");
    EXPECT_EQ(CreateCardGemplus(nullptr, unknown.data(), unknown.size()), nullptr);
}

TEST(CardGemplusFactory, ChunksFollowTheReadersTransfer)
{
    struct Case
    {
        uint32_t transfer;
        uint64_t read;
        uint64_t write;
    } cases[] = {{255, 252, 192}, {249, 252, 192}, {250, 252, 192}, {128, 128, 128}, {130, 132, 130}};
    for (const Case& c : cases)
    {
        cardsim::SimReader reader(nullptr);
        reader.maxTransfer = c.transfer;
        CCardGemXpresso card(&reader, nullptr, 0);
        EXPECT_EQ(card.readChunk, c.read) << c.transfer;
        EXPECT_EQ(card.writeChunk, c.write) << c.transfer;
    }
}

// ---- GPK ------------------------------------------------------------------------------

TEST(CardGemplusGpk, GetInfoGivesTheVariantItsFileSizeAndSerial)
{
    struct Case
    {
        uint8_t variant;
        uint32_t type;
    } cases[] = {
        {0x08, CARD_TYPE_GEMPLUS_GPK_08}, {0x09, CARD_TYPE_GEMPLUS_GPK_09}, {0x03, CARD_TYPE_GEMPLUS_GPK}};
    for (const Case& c : cases)
    {
        auto personality = cardsim::GpkCard(c.variant);
        auto card = cardsim::MakeGemplusCard(personality, false);
        cardsim::SimReader reader(card.get());
        ASSERT_TRUE(reader.Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        card->ClearLog();
        std::unique_ptr<CCard> made = CreateCardGemplus(&reader, atr, atrLength);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->typeCode, c.type);
        // GET INFO of the chip, then the card manager.
        const auto log = card->Log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(ToHex(log[0].command), "80C002A40D");
        EXPECT_EQ(ToHex(Bytes(log[1].command.begin(), log[1].command.begin() + 4)), "00A40400");

        auto* driver = dynamic_cast<CCardGemplus*>(made.get());
        CardPath file = PathOf("3F0050154401");
        ASSERT_EQ(driver->SelectFile(&file, nullptr, nullptr), CKR_OK);
        // The variants' files are 4096 bytes; the older card's answer tells.
        EXPECT_EQ(driver->fileSize, 4096u);

        card->ClearLog();
        char serial[32] = {};
        uint64_t length = sizeof serial;
        ASSERT_EQ(driver->GetSerialNumber(serial, &length), CKR_OK);
        const std::string first = ToHex(card->Log().at(0).command);
        if (c.type == CARD_TYPE_GEMPLUS_GPK)
        {
            // The card manager first, then its CPLC.
            EXPECT_EQ(first.substr(0, 8), "00A40400");
            EXPECT_EQ(ToHex(card->Log().back().command), "80CA9F7F2D");
            EXPECT_EQ(length, 16u);
        }
        else
        {
            EXPECT_EQ(first, "80C002A008");
            EXPECT_EQ(std::string(serial, length), "47504B0012345678");
        }
    }
}

TEST(CardGemplusGpk, BinaryOffsetsCountWords)
{
    Bench b(cardsim::GpkCard(0x09));
    const Bytes content = b.card->Files().Mf().Child(gp::kApplication)->Child(gp::kFreeFile)->content;
    CK_RV rv = CKR_OK;
    const Bytes read = Read(*b.driver, PathOf("3F0050154401", 0x0440), 16, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(read, Bytes(content.begin() + 0x440, content.begin() + 0x450));
    EXPECT_EQ(b.Headers().back(), "00B00110");

    // A write at byte 8 reaches word 2, and a read sees it there.
    const Bytes data = FromHex("DEADBEEF");
    CardPath file = PathOf("3F0050154401", 8);
    CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
    PinRecord none;
    b.card->ClearLog();
    ASSERT_EQ(b.driver->WriteFile(&file, &span, &none), CKR_OK);
    EXPECT_EQ(b.Headers().back(), "00D60002");
    const Bytes& stored = b.card->Files().Mf().Child(gp::kApplication)->Child(gp::kFreeFile)->content;
    EXPECT_EQ(Bytes(stored.begin() + 8, stored.begin() + 12), data);
    // An offset inside a word cannot be addressed.
    CardPath inside = PathOf("3F0050154401", 6);
    EXPECT_EQ(b.driver->WriteFile(&inside, &span, &none), CKR_ARGUMENTS_BAD);
}

// ---- Mechanisms ---------------------------------------------------------------------

TEST(CardGemplusMechanisms, TheAppletVersionDecidesListAndSizes)
{
    struct Case
    {
        uint8_t major;
        uint8_t minor;
        std::vector<CK_MECHANISM_TYPE> listed;
        CK_ULONG rsaMaximum;
    } cases[] = {
        {3, 10, {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS}, 2048},
        {4,
         30,
         {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS, CKM_EC_KEY_PAIR_GEN,
          CKM_ECDSA, CKM_ECDH1_DERIVE},
         2048},
        {4,
         40,
         {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS, CKM_EC_KEY_PAIR_GEN,
          CKM_ECDSA, CKM_ECDH1_DERIVE},
         4096},
    };
    for (const Case& c : cases)
    {
        CCardGemXpresso card(nullptr, nullptr, 0);
        card.versionMajor = c.major;
        card.versionMinor = c.minor;
        CK_ULONG count = 0;
        ASSERT_EQ(card.GetMechanismList(nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 7u) << "asked count, whatever is listed";
        CK_MECHANISM_TYPE list[7] = {};
        count = 6;
        EXPECT_EQ(card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 7u);
        ASSERT_EQ(card.GetMechanismList(list, &count), CKR_OK);
        EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(list, list + count), c.listed) << int(c.major);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, 1024u);
        EXPECT_EQ(info.ulMaxKeySize, c.rsaMaximum);
        EXPECT_EQ(info.flags, 0x67B01u);
        EXPECT_EQ(card.GetMechanismInfo(CKM_SHA256_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    }
    CCardGemXpresso card(nullptr, nullptr, 0);
    card.versionMajor = 4;
    const struct
    {
        CK_MECHANISM_TYPE mechanism;
        CK_FLAGS flags;
        CK_ULONG minimum;
        CK_ULONG maximum;
    } infos[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0x10001, 1024, 2048},
                 {CKM_RSA_PKCS_OAEP, 0x67B01, 1024, 2048},
                 {CKM_RSA_PKCS_PSS, 0x7801, 1024, 2048},
                 {CKM_EC_KEY_PAIR_GEN, 0x10001, 256, 521},
                 {CKM_ECDSA, 0x2801, 256, 521},
                 {CKM_ECDH1_DERIVE, 0x80001, 256, 521}};
    for (const auto& i : infos)
    {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(card.GetMechanismInfo(i.mechanism, &info), CKR_OK) << i.mechanism;
        EXPECT_EQ(info.flags, i.flags) << i.mechanism;
        EXPECT_EQ(info.ulMinKeySize, i.minimum) << i.mechanism;
        EXPECT_EQ(info.ulMaxKeySize, i.maximum) << i.mechanism;
    }
}

// ---- Applications, version and serial ----------------------------------------------

TEST(CardGemplusApplet, VersionTextsOfDf30)
{
    struct Case
    {
        const char* text;
        uint8_t major;
        uint8_t minor;
        const char* traced;
    } cases[] = {
        {"v4.40", 4, 40, "CardGemplus - Version v4.40"},
        {"4.3.1.0", 4, 31, "CardGemplus - Version v4.31"},
        {"v3.1", 1, 0, "CardGemplus - Version v1.00"},
        {"release", 1, 0, "CardGemplus - Version v1.00"},
    };
    for (const Case& c : cases)
    {
        TraceCapture trace;
        Bench b(cardsim::IdPrimeMdCard(c.text));
        ASSERT_EQ(b.SelectApplet(), CKR_OK) << c.text;
        EXPECT_EQ(b.driver->versionMajor, c.major) << c.text;
        EXPECT_EQ(b.driver->versionMinor, c.minor) << c.text;
        EXPECT_TRUE(trace.Contains(c.traced)) << trace.All();
        // The IDPrime MD application, then GET DATA DF30 with Le 10.
        const auto sent = b.Sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0].substr(0, 34), "00A404000DA00000001880000000066241");
        EXPECT_EQ(sent[1].substr(0, 8), "00CADF30");
        // Read once: a second selection of the AID forgotten asks no
        // version (IDPrime MD sends nothing for the AID it selected last).
        b.card->ClearLog();
        dynamic_cast<CCardGemaltoIDPrimeMD*>(b.driver.get())->ForgetSelectedAid();
        ASSERT_EQ(b.SelectApplet(), CKR_OK);
        EXPECT_EQ(b.Sent().size(), 1u);
    }
}

TEST(CardGemplusApplet, IdPrimeTakesTheOlderApplicationWhenTheNewerIsMissing)
{
    Bench b(cardsim::IdPrimeMdCard());
    // The card holds its application under the older AID only.
    cardsim::File& application = *b.card->Files().Mf().Child(gp::kApplication);
    application.dfName = Bytes(kGemplusIdPrimeAidOld, kGemplusIdPrimeAidOld + 13);
    CBuffer used;
    ASSERT_EQ(b.driver->SelectApplet(&used), CKR_OK);
    EXPECT_EQ(Bytes(used.data, used.data + used.length), application.dfName);
    EXPECT_EQ(Bytes(b.driver->familyAid.data, b.driver->familyAid.data + b.driver->familyAid.length),
              application.dfName);
    // A second call selects the AID that worked, alone (once the driver
    // forgot that it is selected).
    b.card->ClearLog();
    dynamic_cast<CCardGemaltoIDPrimeMD*>(b.driver.get())->ForgetSelectedAid();
    ASSERT_EQ(b.driver->SelectApplet(nullptr), CKR_OK);
    EXPECT_EQ(b.Sent().size(), 1u);
    EXPECT_NE(b.Sent()[0].find("6240"), std::string::npos);
}

TEST(CardGemplusApplet, SerialIsTheChipIdentityOfTheCplc)
{
    // The family's serial (IDPrime MD has its own, CardIDPrime).
    Bench b(cardsim::IdPrimeSisCard());
    char serial[40] = {};
    uint64_t length = 15;
    EXPECT_EQ(b.driver->GetSerialNumber(serial, &length), CKR_DEVICE_ERROR);
    EXPECT_TRUE(b.Sent().empty()) << "no command for a short buffer";
    length = sizeof serial;
    ASSERT_EQ(b.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(b.Sent(), std::vector<std::string>{"80CA9F7F2D"});
    // Value bytes 10 to 17: fabrication date, chip serial, batch.
    const Bytes& cplc = b.state->cplc;
    EXPECT_EQ(std::string(serial, length), ToHex(Bytes(cplc.begin() + 13, cplc.begin() + 21)));
    // Two cards of one model do not share it (the CPLC's first bytes do).
    Bench other(cardsim::GemXpressoCard());
    char second[40] = {};
    uint64_t secondLength = sizeof second;
    ASSERT_EQ(other.driver->GetSerialNumber(second, &secondLength), CKR_OK);
    EXPECT_NE(std::string(serial, length), std::string(second, secondLength));
}

// ---- File selection ------------------------------------------------------------------

TEST(CardGemplusSelect, CompactConditionsAndSizeOfTheAnswer)
{
    struct Case
    {
        const char* fci;
        uint64_t size;
        uint8_t read;
        uint8_t update;
        bool secureTrace;
        CK_RV rv = CKR_OK;
    } cases[] = {
        {"62108102012C820101 8C03031100 83024401", 300, 0x00, 0x11, false},
        {"620C81020100 8C020151 83024401", 256, 0x51, 0x00, true},
        // Only the read mode bit: no update condition.
        {"620D81020010 8C03011112 83024401", 16, 0x12, 0x00, false},
        // A size field of the wrong length is not read.
        {"620A8103000100 8C03031122", 0, 0x22, 0x11, false},
        // A field or the template running past the answer stops the
        // selection: nothing past the answer is read.
        {"62068102 0100 8C0703", 256, 0x00, 0x00, false, CKR_DEVICE_ERROR},
        {"62108102 0100 8C03031122", 0, 0x00, 0x00, false, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases)
    {
        TraceCapture trace;
        Bench b(cardsim::IdPrimeMdCard(), [&](cardsim::Personality& p) { p.handlers[0xA4] = Answer(c.fci); });
        CardPath file = PathOf("3F0050154401");
        ASSERT_EQ(b.driver->SelectFile(&file, nullptr, nullptr), c.rv) << c.fci;
        EXPECT_EQ(b.driver->fileSize, c.size) << c.fci;
        EXPECT_EQ(b.driver->readCondition, c.read) << c.fci;
        EXPECT_EQ(b.driver->updateCondition, c.update) << c.fci;
        EXPECT_EQ(trace.Contains("CardGemplus - File needs secure messaging"), c.secureTrace) << c.fci;
        // A path from the master file goes without 3F00, P1 08.
        EXPECT_EQ(b.Sent().at(0).substr(0, 16), "00A4080004501544");
    }
}

TEST(CardGemplusSelect, WrongParametersRetryAfterTheApplet)
{
    int selects = 0;
    Bench b(cardsim::GemXpressoCard(),
            [&](cardsim::Personality& p)
            {
                cardsim::Handler real = p.handlers[0xA4];
                p.handlers[0xA4] = [&selects, real](cardsim::Card& card, const cardsim::CommandApdu& command)
                {
                    if (command.p1 == 0x00 && ++selects == 1)
                        return cardsim::ResponseApdu(0x6A86);
                    return real(card, command);
                };
            });
    CardPath file = PathOf("4401");
    ASSERT_EQ(b.driver->SelectFile(&file, nullptr, nullptr), CKR_OK);
    // The file id, the type's default applet, the file id again.
    const auto headers = b.Headers();
    ASSERT_GE(headers.size(), 3u);
    EXPECT_EQ(headers[0], "00A40000");
    EXPECT_EQ(headers[1], "00A40400");
    EXPECT_NE(b.Sent()[1].find("A0000000180C000001634200"), std::string::npos);
    EXPECT_EQ(std::count(headers.begin() + 2, headers.end(), "00A40000"), 1);
    EXPECT_EQ(b.driver->fileSize, 1000u);
}

TEST(CardGemplusSelect, AccessibilityFromTheReadCondition)
{
    Bench b(cardsim::IdPrimeSisCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    struct Case
    {
        const char* path;
        uint8_t reference;
        uint64_t flags;
        uint64_t answer;
    } cases[] = {
        {"3F0050154401", 0x11, 0, 1},       {"3F0050154402", 0x11, 0, 0},
        {"3F0050154402", 0x11, 0x10000, 1}, {"3F0050154402", 0x12, 0x10000, 0},
        {"3F0050154401", 0x11, 0x40000, 0},
    };
    for (const Case& c : cases)
    {
        CardPath path = PathOf(c.path);
        uint64_t answer = 7;
        ASSERT_EQ(b.driver->CheckAccessibility(&path, c.reference, c.flags, &answer), CKR_OK);
        EXPECT_EQ(answer, c.answer) << c.path << " " << c.flags;
    }
}

// ---- Reading and writing ----------------------------------------------------------------

TEST(CardGemplusFiles, TypeFourteenStopsAtTheFirstZeroChunk)
{
    struct Case
    {
        std::function<cardsim::GemplusPersonality()> make;
        size_t commands;
        size_t length;
    } cases[] = {
        // 252-byte chunks: the third is all zeros and ends the read.
        {[] { return cardsim::GemXpressoCard(); }, 3, 756},
        // IDPrime MD reads the whole file.
        {[] { return cardsim::IdPrimeMdCard(); }, 4, 1000},
    };
    for (const Case& c : cases)
    {
        Bench b(c.make());
        ASSERT_EQ(b.SelectApplet(), CKR_OK);
        b.card->ClearLog();
        CK_RV rv = CKR_OK;
        const Bytes read = Read(*b.driver, PathOf("3F0050154401"), 1024, &rv);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(read.size(), c.length);
        EXPECT_EQ(Bytes(read.begin(), read.begin() + 300), gp::FreeFileContent());
        size_t reads = 0;
        for (const std::string& h : b.Headers())
            reads += h.substr(0, 4) == "00B0";
        EXPECT_EQ(reads, c.commands);
    }
}

TEST(CardGemplusFiles, OffsetsCapacityTlvCountAndProtectedFiles)
{
    Bench b(cardsim::IdPrimeMdCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    CK_RV rv = CKR_OK;
    // From an offset, as far as the file goes (no read past its end).
    Bytes read = Read(*b.driver, PathOf("3F0050154401", 990), 64, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(read.size(), 10u);
    // The buffer bounds the read.
    read = Read(*b.driver, PathOf("3F0050154401"), 100, &rv);
    ASSERT_EQ(rv, CKR_OK);
    const Bytes content = gp::FreeFileContent();
    EXPECT_EQ(read, Bytes(content.begin(), content.begin() + 100));
    // A TLV count cuts the containers' file after its first objects.
    read = Read(*b.driver, PathOf("3F0050155034"), 1024, &rv, 2);
    ASSERT_EQ(rv, CKR_OK);
    const Bytes containers = gp::KeyContainersFile();
    EXPECT_EQ(read, Bytes(containers.begin(), containers.begin() + 2 * 39));
    // Behind the PIN: refused until it is verified.
    read = Read(*b.driver, PathOf("3F0050154402"), 64, &rv);
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    CardPath pinFile = PathOf("3F0050154402");
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    PinRecord pin = Pin(gp::kPin, gp::kPinValue);
    ASSERT_EQ(b.driver->ReadFile(&pinFile, &span, &pin, 0), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + static_cast<long>(span.length))),
              "50494E2D70726F74656374");
    // Under secure messaging only: without key information the channel
    // does not open, and the file is not asked for plainly.
    TraceCapture trace;
    read = Read(*b.driver, PathOf("3F0050154403"), 64, &rv);
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("CardGemplus - File needs secure messaging, which is not available"));
    EXPECT_TRUE(trace.Contains("CardGemplus - The file is read under secure messaging only"));
}

TEST(CardGemplusFiles, WritesStayInsideTheFile)
{
    Bench b(cardsim::GemXpressoCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    const Bytes data(300, 0xA7);
    CardPath file = PathOf("3F0050154401", 700);
    CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
    PinRecord none;
    b.card->ClearLog();
    ASSERT_EQ(b.driver->WriteFile(&file, &span, &none), CKR_OK);
    // 192 and 108 bytes at byte offsets 700 and 892.
    const auto headers = b.Headers();
    EXPECT_EQ(headers[headers.size() - 2], "00D602BC");
    EXPECT_EQ(headers.back(), "00D6037C");
    const Bytes& stored = b.card->Files().Mf().Child(gp::kApplication)->Child(gp::kFreeFile)->content;
    EXPECT_EQ(Bytes(stored.begin() + 700, stored.end()), data);
    // One byte more passes the end: no command.
    CardPath beyond = PathOf("3F0050154401", 701);
    b.card->ClearLog();
    EXPECT_EQ(b.driver->WriteFile(&beyond, &span, &none), CKR_DEVICE_MEMORY);
    for (const std::string& h : b.Headers())
        EXPECT_NE(h.substr(0, 4), "00D6");
}

// ---- PINs --------------------------------------------------------------------------------

TEST(CardGemplusPins, VerifyAndTheTriesOfDf21)
{
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    // The family's PIN commands (IDPrime MD has its own, CardIDPrime).
    Bench b(cardsim::GemXpressoCard());
    PinRecord wrong = Pin(gp::kPin, "9999");
    EXPECT_EQ(b.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(b.driver->lastStatusWord, 0x63C2);
    b.card->ClearLog();
    EXPECT_EQ(b.driver->GetPinStatus(&wrong, true), 2u);
    // The applet, then GET DATA of the PIN's objects with its reference.
    bool asked = false;
    for (const std::string& sent : b.Sent())
        asked |= sent.find("00CB00FF10A00E830111") == 0;
    EXPECT_TRUE(asked);
    // Without the force flag the cached value answers.
    b.card->ClearLog();
    EXPECT_EQ(b.driver->GetPinStatus(&wrong, false), 2u);
    EXPECT_TRUE(b.Sent().empty());
    PinRecord right = Pin(gp::kPin, gp::kPinValue);
    EXPECT_EQ(b.driver->VerifyPin(&right), CKR_OK);
    PinRecord none;
    EXPECT_EQ(b.driver->VerifyPin(&none), CKR_OK);
    // No PIN byte in the trace, detailed as it is.
    EXPECT_EQ(trace.All().find("39393939"), std::string::npos);
    EXPECT_EQ(trace.All().find("31323334"), std::string::npos);
    CardGlobalSettings().traceApduData.store(false);

    // A GPK never asks, and says 3.
    Bench gpk(cardsim::GpkCard());
    EXPECT_EQ(gpk.driver->GetPinStatus(&right, true), 3u);
    EXPECT_TRUE(gpk.Sent().empty());
}

TEST(CardGemplusPins, ChangeAndUnblockInTheClassOfTheApplet)
{
    struct Case
    {
        std::function<cardsim::GemplusPersonality()> make;
        const char* changeHead;
        const char* unblockHead;
    } cases[] = {
        {[] { return cardsim::GemXpressoCard("v4.31"); }, "80240011", "802C0011"},
        {[] { return cardsim::GemXpressoCard("v4.40"); }, "00240011", "002C0011"},
        {[] { return cardsim::IdPrimeMdCard("v4.31"); }, "80240011", "002C0011"},
        {[] { return cardsim::GpkCard(); }, "00240011", "002C0011"},
    };
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    for (const Case& c : cases)
    {
        Bench b(c.make());
        b.SelectApplet();
        PinRecord oldPin = Pin(gp::kPin, gp::kPinValue);
        PinRecord newPin = Pin(gp::kPin, "567890");
        b.card->ClearLog();
        ASSERT_EQ(b.driver->ChangePin(&oldPin, &newPin), CKR_OK) << c.changeHead;
        const std::string change = b.Sent().back();
        EXPECT_EQ(change.substr(0, 8), c.changeHead);
        const bool extended = std::string(c.changeHead).substr(0, 2) == "80";
        // Lc, then the old value's length when extended.
        EXPECT_EQ(change.substr(8, extended ? 4 : 2), extended ? "0B04" : "0A");
        EXPECT_EQ(b.card->PinState(gp::kPin).value, Bytes({'5', '6', '7', '8', '9', '0'}));

        PinRecord puk = Pin(gp::kPuk, gp::kPukValue);
        PinRecord fresh = Pin(gp::kPin, "2468");
        b.card->ClearLog();
        ASSERT_EQ(b.driver->UnlockPin(&puk, &fresh), CKR_OK) << c.unblockHead;
        EXPECT_EQ(b.Sent().back().substr(0, 8), c.unblockHead);
        EXPECT_EQ(b.card->PinState(gp::kPin).value, Bytes({'2', '4', '6', '8'}));
    }
    // Neither the old, the new nor the unblocking value reaches the trace.
    for (const char* secret : {"31323334", "353637383930", "3837363534333231", "32343638"})
        EXPECT_EQ(trace.All().find(secret), std::string::npos) << secret;
    CardGlobalSettings().traceApduData.store(false);
}

// ---- Data objects ------------------------------------------------------------------------

TEST(CardGemplusData, AuthenticationReferenceHeaderByteAndPutData)
{
    // IDPrime MD answers its PIN roles in this slot (CardIDPrime).
    Bench b(cardsim::GemXpressoCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    EXPECT_EQ(b.driver->GetAuthenticationReference(0x01), gp::kPin);
    b.card->ClearLog();
    EXPECT_EQ(b.driver->GetAuthenticationReference(0x02), 0u);
    // Under T=0 the Le of the case 4 command is not sent.
    EXPECT_EQ(b.Sent().front(), "00CB00FF057B03800102");

    // Answers that do not hold the template give 0, whatever they carry.
    // (a length that leaves a byte over, a short A4, a template without 83).
    for (const char* answer :
         {"7B08A40683011195010800", "7B05A403830111", "7B08A406830111950108", "7B08A406840111950108"})
    {
        Bench scripted(cardsim::GemXpressoCard(),
                       [&](cardsim::Personality& p) { p.handlers[0xCB] = Answer(answer); });
        const uint8_t expected = std::string(answer) == "7B08A406830111950108" ? 0x11 : 0x00;
        EXPECT_EQ(scripted.driver->GetAuthenticationReference(1), expected) << answer;
    }

    // The header byte comes with GET RESPONSE after 61xx.
    Bench header(cardsim::IdPrimeMdCard(),
                 [](cardsim::Personality& p) { p.handlers[0xCB] = Answer("A1B2C3"); });
    uint8_t byte = 0xEE;
    ASSERT_TRUE(header.driver->GetKeyHeaderByte(0xB6, 0x0092, 0x01, &byte));
    EXPECT_EQ(byte, 0xA1);
    EXPECT_EQ(header.Sent().front(), "00CB00FF08B603830101009201");

    // PUT DATA: A5 { tag, length, value }, at most 123 bytes.
    Bench put(cardsim::IdPrimeMdCard(), [](cardsim::Personality& p) { p.handlers[0xDB] = Answer(""); });
    const Bytes value = FromHex("0102030405");
    EXPECT_EQ(put.driver->PutData(0xDF52, value.data(), value.size()), CKR_OK);
    EXPECT_EQ(put.Sent().back(), "00DB00FF0AA508DF52050102030405");
    const Bytes tooLong(124, 0x01);
    put.card->ClearLog();
    EXPECT_EQ(put.driver->PutData(0xDF52, tooLong.data(), tooLong.size()), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(put.Sent().empty());
}

TEST(CardGemplusData, KeyUsageAgainstTheAskedOperations)
{
    struct Case
    {
        const char* usage; // the BIT STRING octets after the unused-bits octet
        uint64_t asked;
        uint8_t major;
        bool allowed;
    } cases[] = {
        {"20", CDerPkcs15::kFlagSign, 4, true}, // sign alone is not checked
        {"00", CDerPkcs15::kFlagSign, 4, true},
        {"40", CDerPkcs15::kFlagEncrypt, 4, true},
        {"20", CDerPkcs15::kFlagEncrypt, 4, false},
        {"60", CDerPkcs15::kFlagEncrypt | CDerPkcs15::kFlagSign, 4, true},
        {"40", CDerPkcs15::kFlagEncrypt | CDerPkcs15::kFlagSign, 4, false},
        {"04", CDerPkcs15::kFlagWrap, 4, true},
        {"40", CDerPkcs15::kFlagWrap, 4, false},
        {"2080", CDerPkcs15::kFlagDerive, 4, true},
        {"20", CDerPkcs15::kFlagDerive, 4, false},
        // Before version 4 derivation is not checked.
        {"20", CDerPkcs15::kFlagDerive, 3, true},
    };
    for (const Case& c : cases)
    {
        CCardGemXpresso card(nullptr, nullptr, 0);
        card.versionMajor = c.major;
        const Bytes bits = FromHex(c.usage);
        DerValue usage{bits.data(), bits.size()};
        EXPECT_EQ(card.CheckKeyUsage(usage, c.asked), c.allowed) << c.usage << " " << std::hex << c.asked;
    }
}

// ---- Key containers ------------------------------------------------------------------------

TEST(CardGemplusContainers, AnEmptyContainerThatFitsIsFound)
{
    TraceCapture trace;
    Bench b(cardsim::IdPrimeMdCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    const Bytes root = FromHex("3F005015");
    ASSERT_EQ(b.driver->SetRootPath(root.data(), root.size()), CKR_OK);
    struct Case
    {
        uint64_t size;
        uint64_t flags;
        CK_RV rv;
        uint64_t reference;
    } cases[] = {
        // Container 1 holds the card's key; container 2 is empty.
        {2048, 0x40000 | CDerPkcs15::kFlagSign, CKR_OK, 0x02},
        {1024, 0x40000, CKR_OK, 0x03},
        {256, 0x40000, CKR_OK, 0x04},
        {3072, 0x40000, CKR_DEVICE_MEMORY, 0},
        // Container 3 may not decrypt.
        {1024, 0x40000 | CDerPkcs15::kFlagEncrypt, CKR_DEVICE_MEMORY, 0},
        {2048, 0x10000, CKR_FUNCTION_FAILED, 0},
    };
    for (const Case& c : cases)
    {
        CardPath record = PathOf("3F005015");
        record.size = c.size;
        EXPECT_EQ(b.driver->FindFreeFileId(c.flags, &record), c.rv) << c.size;
        EXPECT_EQ(record.reference, c.reference) << c.size;
    }
    EXPECT_TRUE(trace.Contains("CardGemplus - Found rsa 0x01 0x0800 'Key 1'")) << trace.All();
    EXPECT_TRUE(trace.Contains("CardGemplus - Found ecc 0x04 'Key 4'"));
    EXPECT_TRUE(trace.Contains("CardGemplus - Key id 01 in use"));
    EXPECT_TRUE(trace.Contains("CardGemplus - Key id 02 available"));
    EXPECT_TRUE(trace.Contains("CardGemplus - Only ask for private key path is supported"));

    // Another path fits none; with both 2048-bit containers taken, none is free.
    CardPath other = PathOf("3F005016");
    other.size = 2048;
    EXPECT_EQ(b.driver->FindFreeFileId(0x40000, &other), CKR_DEVICE_MEMORY);
    b.card->AddKey(cardsim::Key::GenerateRsa(0x02, 1024, cardsim::kUsageSign, gp::kPin));
    CardPath full = PathOf("3F005015");
    full.size = 2048;
    EXPECT_EQ(b.driver->FindFreeFileId(0x40000, &full), CKR_DEVICE_MEMORY);

    // A file whose second object runs past its end: the search stops there.
    Bench cut(cardsim::IdPrimeMdCard());
    ASSERT_EQ(cut.driver->SetRootPath(root.data(), root.size()), CKR_OK);
    Bytes& content = cut.card->Files().Mf().Child(gp::kApplication)->Child(gp::kContainers)->content;
    content.resize(50);
    CardPath small = PathOf("3F005015");
    small.size = 1024;
    EXPECT_EQ(cut.driver->FindFreeFileId(0x40000, &small), CKR_DEVICE_ERROR);
    EXPECT_EQ(small.reference, 0u);
}

TEST(CardGemplusContainers, PublicKeysReadBack)
{
    Bench b(cardsim::IdPrimeMdCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    b.card->AddKey(cardsim::Key::GenerateEc(0x04, "prime256v1", cardsim::kUsageSign, gp::kPin));
    CardPath rsaPath;
    rsaPath.reference = 0x01;
    auto key = std::make_unique<CardKeyRecord>();
    ASSERT_EQ(b.driver->ReadPublicKey(&rsaPath, key.get()), CKR_OK);
    EXPECT_EQ(key->valid, 1u);
    EXPECT_EQ(key->keyType, CARD_KEY_RSA);
    EXPECT_EQ(key->modulusLength, 256u);
    EXPECT_EQ(ToHex(Bytes(key->publicExponent, key->publicExponent + key->publicExponentLength)), "010001");
    const auto sent = b.Sent();
    EXPECT_NE(std::find_if(sent.begin(), sent.end(),
                           [](const std::string& c)
                           { return c.rfind("00CB00FF08B6038301017F4980", 0) == 0; }),
              sent.end());

    CardPath ecPath;
    ecPath.reference = 0x04;
    key = std::make_unique<CardKeyRecord>();
    ASSERT_EQ(b.driver->ReadPublicKey(&ecPath, key.get()), CKR_OK);
    EXPECT_EQ(key->keyType, CARD_KEY_EC);
    EXPECT_EQ(key->coordinateSize, 32u);
    EXPECT_EQ(ToHex(Bytes(key->curveOid, key->curveOid + key->curveOidLength)), "06082A8648CE3D030107");

    // An empty container answers its template alone: no key.
    CardPath empty;
    empty.reference = 0x02;
    key = std::make_unique<CardKeyRecord>();
    EXPECT_EQ(b.driver->ReadPublicKey(&empty, key.get()), CKR_OK);
    EXPECT_EQ(key->valid, 0u);
    // A reference that is no container is refused.
    CardPath none;
    none.reference = 0x07;
    EXPECT_NE(b.driver->ReadPublicKey(&none, key.get()), CKR_OK);
    EXPECT_EQ(key->valid, 0u);
}

} // namespace
} // namespace gemplus_test
