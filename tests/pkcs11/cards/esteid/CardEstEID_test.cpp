// The EstEID driver against the simulated EstEID cards of generation 1 and
// 3 in process (tests/cardsim/esteid, with the certificates and keys of
// tests/data/esteid): the generation and version each ATR gives, the
// selection of files and the answers' file size and record count, records
// read as tagged lists, the PIN commands with the retry counter file, and
// the key operations, whose signatures and decryptions OpenSSL checks.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/esteid/CCardEstEID.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/esteid/EstEidCards.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches, and the
// helpers' names are those of other card tests.
namespace esteid_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace ee = cardsim::esteid;

// A simulated EstEID card with the test certificates and keys, its reader
// and the driver the factory builds for its ATR; the log starts after the
// construction unless keepLog is set.  The tests select the application
// before each file access, as the profile does (a path from the MF is
// selected from there).
struct Bench
{
    explicit Bench(int generation = 3, const std::function<void(cardsim::Personality&)>& change = nullptr,
                   bool keepLog = false)
    {
        card = cardsim::MakeEstEidCardWithKeys(generation, change);
        EXPECT_NE(card, nullptr);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        card->ClearLog();
        std::unique_ptr<CCard> made = CreateCardEstEID(reader.get(), atr, atrLength);
        driver.reset(dynamic_cast<CCardEstEID*>(made.release()));
        EXPECT_NE(driver, nullptr);
        if (!keepLog)
            card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // The exchanges, for the messages of failed checks.
    std::string Exchanges() const
    {
        std::string text;
        for (const cardsim::Exchange& e : card->Log())
            text += ToHex(e.command) + " -> " + ToHex(e.response) + "\n";
        return text;
    }
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardEstEID> driver;
};

CardPath PathOf(const std::string& hex, uint64_t reference = 0)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    path.reference = reference;
    return path;
}

PinRecord Pin(uint8_t type, const std::string& value)
{
    PinRecord pin;
    pin.pinType = type;
    pin.reference = type & 0x0F;
    pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return pin;
}

Bytes FileContent(const std::string& name)
{
    FILE* file = std::fopen(cardsim::TestDataPath("esteid/" + name).c_str(), "rb");
    Bytes bytes;
    if (file == nullptr)
        return bytes;
    int c;
    while ((c = std::fgetc(file)) != EOF)
        bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(file);
    return bytes;
}

// The DigestInfo of a SHA-256 hash.
Bytes DigestInfo(const Bytes& hash)
{
    return cardsim::Concat(FromHex("3031300D060960864801650304020105000420"), hash);
}

TEST(CardEstEIDGeneration, TheAtrRowGivesApplicationAndVersion)
{
    struct Case
    {
        const char* atr;
        int generation;
        uint8_t major;
        uint8_t minor;
        // The commands of the construction.
        std::vector<std::string> sent;
    } cases[] = {
        // Row 2: generation 1 keeps its table version; nothing is sent.
        {ee::kAtrGeneration1, 1, 1, 0, {}},
        // Row 9: generation 3 takes every digit (03 05 07: 3.57).
        {ee::kAtrGeneration3, 3, 3, 57, {"00A404000FD23300000045737445494420763335", "00CA010000"}},
        // Row 6: generation 2 takes major and the tens of the minor only.
        {"3BFE1800008031FE454573744549442076657220312E30A8",
         2,
         3,
         50,
         {"00A404000FF04573744549442076657220312E30", "00CA010000"}},
        // No row: generation 3 with its application; the version of row 0
        // (1.0) until the card gives its own, so the answer is asked for.
        {"3B8C800150D1F2A3B4C5D6E7F8091A2B45",
         3,
         3,
         57,
         {"00A404000FD2330000004573744549442076333527", "00CA010000"}},
    };
    for (const Case& c : cases)
    {
        Bench b(
            3,
            [&](cardsim::Personality& p)
            {
                p.atr = FromHex(c.atr);
                // Answers the application of any generation, with a version
                // whose last digit generation 2 ignores.
                p.handlers[0xA4] =
                    [real = p.handlers[0xA4]](cardsim::Card& card, const cardsim::CommandApdu& command)
                {
                    if (command.p1 == 0x04)
                        return cardsim::ResponseApdu(0x9000);
                    return real(card, command);
                };
                p.handlers[0xCA] = [](cardsim::Card&, const cardsim::CommandApdu&)
                { return cardsim::ResponseApdu(FromHex("030507")); };
            },
            true);
        ASSERT_NE(b.driver, nullptr);
        EXPECT_EQ(b.driver->typeCode, CARD_TYPE_ESTEID);
        EXPECT_EQ(b.driver->generation, c.generation) << c.atr;
        EXPECT_EQ(b.driver->versionMajor, c.major) << c.atr;
        EXPECT_EQ(b.driver->versionMinor, c.minor) << c.atr;
        EXPECT_EQ(b.Sent(), c.sent) << c.atr;
        EXPECT_STREQ(b.driver->model, "EstEID");
        EXPECT_STREQ(b.driver->manufacturer, "Tr\xC3\xBC"
                                             "b Baltic AS");
    }
    // The simulated card's own answer 03 05 00.
    Bench card;
    EXPECT_EQ(card.driver->versionMajor, 3);
    EXPECT_EQ(card.driver->versionMinor, 50);
}

TEST(CardEstEIDFiles, RecordsAreReadAsTaggedListsOrBare)
{
    for (const int generation : {1, 3})
    {
        Bench b(generation);
        const std::vector<Bytes> records = ee::PersonalRecords();
        CardPath file = PathOf("3F00EEEE5044");
        Bytes out(1024);
        CardSpan span{out.size(), out.data()};
        PinRecord none;
        ASSERT_EQ(b.driver->ReadFile(&file, &span, &none, 0), CKR_OK) << b.Exchanges();
        Bytes expected;
        for (size_t i = 0; i < records.size(); ++i)
            expected = cardsim::Concat(expected, cardsim::Concat({static_cast<uint8_t>(0x81 + i),
                                                                  static_cast<uint8_t>(records[i].size())},
                                                                 records[i]));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(span.length)), expected);
        EXPECT_EQ(out[0], 0x81);
        EXPECT_TRUE(b.driver->recordFile);
        EXPECT_EQ(b.driver->recordCount, 16u);
        const std::vector<std::string> sent = b.Sent();
        // Generation 1 selects the MF first; the DF goes without answer,
        // the EF with its control parameters.
        const size_t at = generation == 1 ? 1 : 0;
        if (generation == 1)
        {
            EXPECT_EQ(sent.at(0), "00A4000C");
        }
        EXPECT_EQ(sent.at(at), "00A4010C02EEEE");
        EXPECT_EQ(sent.at(at + 1), "00A40204025044" + std::string("00"));
        EXPECT_EQ(sent.at(at + 2), "00B2010400");
        EXPECT_EQ(sent.back(), "00B2100400");

        // One record from its index: bare.
        ASSERT_EQ(b.driver->SelectAID(nullptr, 0, nullptr), CKR_OK);
        file = PathOf("3F00EEEE5044", 6);
        span = {out.size(), out.data()};
        ASSERT_EQ(b.driver->ReadFile(&file, &span, &none, 1), CKR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(span.length)), records[6]);

        // Records that do not fit with their header are skipped.
        ASSERT_EQ(b.driver->SelectAID(nullptr, 0, nullptr), CKR_OK);
        span = {8, out.data()};
        file = PathOf("3F00EEEE5044", 0);
        ASSERT_EQ(b.driver->ReadFile(&file, &span, &none, 2), CKR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(span.length)),
                  cardsim::Concat({0x81, static_cast<uint8_t>(records[0].size())}, records[0]));
    }
}

TEST(CardEstEIDFiles, TransparentFilesToTheirSizeOrTheirFirstObject)
{
    Bench b;
    const Bytes certificate = FileContent("auth-cert.der");
    ASSERT_FALSE(certificate.empty());
    // Trailing bytes behind the certificate: the TLV count stops before.
    b.card->Files()
        .Mf()
        .Child(ee::kDirectory)
        ->Child(ee::kAuthCertificate)
        ->content.resize(certificate.size() + 100, 0x00);
    for (const uint8_t count : {0, 1})
    {
        ASSERT_EQ(b.driver->SelectAID(nullptr, 0, nullptr), CKR_OK);
        CardPath file = PathOf("3F00EEEEAACE");
        Bytes out(4096);
        CardSpan span{out.size(), out.data()};
        PinRecord none;
        ASSERT_EQ(b.driver->ReadFile(&file, &span, &none, count), CKR_OK) << b.Exchanges();
        EXPECT_FALSE(b.driver->recordFile);
        EXPECT_EQ(b.driver->fileSize, certificate.size() + 100);
        EXPECT_EQ(span.length, count == 0 ? certificate.size() + 100 : certificate.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(certificate.size())), certificate);
    }
    // An offset from the path's reference field.
    ASSERT_EQ(b.driver->SelectAID(nullptr, 0, nullptr), CKR_OK);
    CardPath file = PathOf("3F00EEEEAACE", 4);
    Bytes out(16);
    CardSpan span{out.size(), out.data()};
    PinRecord none;
    ASSERT_EQ(b.driver->ReadFile(&file, &span, &none, 0), CKR_OK);
    EXPECT_EQ(out, Bytes(certificate.begin() + 4, certificate.begin() + 20));
}

TEST(CardEstEIDFiles, SelectAnswersGiveSizeAndRecordCountByTheirFields)
{
    struct Case
    {
        const char* answer;
        uint64_t size;
        bool record;
        uint8_t count;
    } cases[] = {
        {"620E8201018302AACE850203358A0105", 0x335, false, 0},
        {"620E82050441003210830250448A0105", 0, true, 0x10},
        // The size wins over a record descriptor.
        {"6212820504410032108302AACE850200208A0105", 0x20, false, 0},
        // A field that runs past the answer: nothing after it is taken.
        {"620D8201018302AACE8A0805850200", 0, false, 0},
        {"", 0, false, 0},
    };
    for (const Case& c : cases)
    {
        Bench b(3,
                [&](cardsim::Personality& p)
                {
                    p.handlers[0xA4] = [&c](cardsim::Card&, const cardsim::CommandApdu&)
                    { return cardsim::ResponseApdu(FromHex(c.answer)); };
                });
        CardPath file = PathOf("3F00EEEEAACE");
        ASSERT_EQ(b.driver->SelectFile(&file, nullptr, nullptr), CKR_OK) << c.answer;
        EXPECT_EQ(b.driver->fileSize, c.size) << c.answer;
        EXPECT_EQ(b.driver->recordFile != 0, c.record) << c.answer;
        EXPECT_EQ(b.driver->recordCount, c.count) << c.answer;
    }
}

// With the detailed APDU trace on, so that a PIN or a decrypted value in a
// command's data or answer would reach the trace.
struct DetailedTrace
{
    DetailedTrace() { CardGlobalSettings().traceApduData.store(true); }
    ~DetailedTrace() { CardGlobalSettings().traceApduData.store(false); }
};

TEST(CardEstEIDPins, VerifyChangeAndUnblockWithTheRetryCounterFile)
{
    Bench b;
    DetailedTrace detailed;
    TraceCapture trace;
    PinRecord wrong = Pin(CARD_PIN_USER1, "9999");
    EXPECT_EQ(b.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(b.driver->GetPinStatus(&wrong, false), 2u);
    // The card's own count from 3F00 0016 record 1.
    b.card->ClearLog();
    EXPECT_EQ(b.driver->GetPinStatus(&wrong, true), 2u);
    EXPECT_EQ(b.Sent().back(), "00B2010400");

    // Unblocking a PIN that is not blocked.
    PinRecord puk = Pin(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, ee::kPukValue);
    PinRecord fresh = Pin(CARD_PIN_USER1, "4321");
    EXPECT_EQ(b.driver->UnlockPin(&puk, &fresh), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("CardEstEID - PIN not locked (must be locked before unlock)"));

    // Blocked after three wrong values, unblocked with the PUK.
    EXPECT_EQ(b.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(b.driver->VerifyPin(&wrong), CKR_PIN_LOCKED);
    EXPECT_EQ(b.driver->GetPinStatus(&wrong, true), 0u);
    b.card->ClearLog();
    EXPECT_EQ(b.driver->UnlockPin(&puk, &fresh), CKR_OK);
    EXPECT_EQ(b.Sent().at(0), "002C0001" + ToHex(Bytes{0x0C}) + ToHex(FromHex("3137323538343033")) +
                                  ToHex(FromHex("34333231")));
    EXPECT_EQ(b.driver->GetPinStatus(&fresh, false), 3u);
    EXPECT_EQ(b.driver->VerifyPin(&fresh), CKR_OK);

    // PIN 2 changed; its tries are record 2 of the counter file.
    PinRecord old2 = Pin(CARD_PIN_USER2, ee::kPin2Value);
    PinRecord new2 = Pin(CARD_PIN_USER2, "556677");
    b.card->ClearLog();
    EXPECT_EQ(b.driver->ChangePin(&old2, &new2), CKR_OK);
    EXPECT_EQ(b.Sent().at(0).substr(0, 8), "00240002");
    EXPECT_EQ(b.card->PinState(ee::kPin2).value, FromHex("353536363737"));
    EXPECT_EQ(b.driver->ChangePin(&old2, &new2), CKR_PIN_INCORRECT);
    b.card->ClearLog();
    EXPECT_EQ(b.driver->GetPinStatus(&old2, true), 2u);
    EXPECT_EQ(b.Sent().back(), "00B2020400");

    // No PIN value reaches the trace, though the commands carried them.
    for (const char* value : {"39393939", "3137323538343033", "34333231", "3132333435", "353536363737"})
        EXPECT_EQ(trace.All().find(value), std::string::npos) << value;
    // A PIN record of type 0 sends nothing.
    PinRecord none;
    b.card->ClearLog();
    EXPECT_EQ(b.driver->VerifyPin(&none), CKR_OK);
    EXPECT_EQ(b.driver->ChangePin(&none, &none), CKR_OK);
    EXPECT_EQ(b.driver->UnlockPin(&none, &none), CKR_OK);
    EXPECT_TRUE(b.Sent().empty());
}

TEST(CardEstEIDKeys, EachPinSignsWithItsKeyAndOpenSslVerifies)
{
    struct Case
    {
        uint8_t pinType;
        const char* value;
        const char* certificate;
        const char* keyFile;
        const char* command;
    } cases[] = {
        {CARD_PIN_USER1, ee::kPin1Value, "3F00EEEEAACE", "auth-key.pem", "00880000"},
        {CARD_PIN_USER2, ee::kPin2Value, "3F00EEEEDDCE", "sign-key.pem", "002A9E9A"},
    };
    const Bytes hash(32, 0x5A);
    for (const Case& c : cases)
    {
        for (const int generation : {1, 3})
        {
            Bench b(generation);
            CardPath key = PathOf(c.certificate);
            PinRecord pin = Pin(c.pinType, c.value);
            const Bytes input = DigestInfo(hash);
            CardSpan in{input.size(), const_cast<uint8_t*>(input.data())};
            Bytes signature(512);
            CardSpan out{signature.size(), signature.data()};
            ASSERT_EQ(b.driver->Sign(CKM_RSA_PKCS, &key, &pin, &in, &out), CKR_OK) << c.command;
            ASSERT_EQ(out.length, 256u);
            EVP_PKEY* pair = cardsim::EstEidKeyPair(c.keyFile);
            ASSERT_NE(pair, nullptr);
            EXPECT_TRUE(cardsim::oracle::RsaSha256Verifies(pair, signature.data(), out.length, hash))
                << c.command;
            EVP_PKEY_free(pair);
            const std::vector<std::string> sent = b.Sent();
            const size_t at = generation == 1 ? 1 : 0;
            EXPECT_EQ(sent.at(at), "00A4010C02EEEE");
            EXPECT_EQ(sent.at(at + 1), "0022F301");
            EXPECT_EQ(sent.at(at + 2).substr(0, 8), "002000" + ToHex(Bytes{static_cast<uint8_t>(c.pinType)}));
            EXPECT_EQ(sent.at(at + 3).substr(0, 8), c.command);
        }
    }
}

TEST(CardEstEIDKeys, DecryptionInTheRestoredEnvironmentByKeyFile)
{
    Bench b;
    EVP_PKEY* pair = cardsim::EstEidKeyPair("auth-key.pem");
    ASSERT_NE(pair, nullptr);
    const Bytes secret = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    Bytes cryptogram;
    ASSERT_TRUE(cardsim::oracle::RsaEncrypt(pair, secret, &cryptogram));
    EVP_PKEY_free(pair);
    CardPath key = PathOf("3F00EEEEAACE", ee::kAuthKeyFile);
    PinRecord pin = Pin(CARD_PIN_USER1, ee::kPin1Value);
    CardSpan in{cryptogram.size(), cryptogram.data()};
    Bytes plain(256);
    CardSpan out{plain.size(), plain.data()};
    {
        DetailedTrace detailed;
        TraceCapture secretTrace;
        ASSERT_EQ(b.driver->Decrypt(CKM_RSA_PKCS, 0, &key, &pin, &in, &out), CKR_OK);
        EXPECT_EQ(secretTrace.All().find(ToHex(secret)), std::string::npos)
            << "the decrypted value is not traced";
        EXPECT_TRUE(secretTrace.Contains("00 22 F3 06")) << "the environment commands are";
    }
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(out.length)), secret);
    const std::vector<std::string> sent = b.Sent();
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(sent[0], "00A4010C02EEEE");
    EXPECT_EQ(sent[1], "0022F306");
    EXPECT_EQ(sent[2], "002241A4028300");
    EXPECT_EQ(sent[3], "002241B6028300");
    EXPECT_EQ(sent[4], "002241B80583038011" + std::string("00"));
    EXPECT_EQ(sent[5].substr(0, 8), "00200001");
    // The padding indicator and the cryptogram, chained.
    EXPECT_EQ(sent[6].substr(0, 12), "102A8086FF00");
    EXPECT_EQ(sent[7].substr(0, 10), "002A808602");

    // A key file the card does not know.
    key.reference = 0x4711;
    out = {plain.size(), plain.data()};
    ASSERT_EQ(b.driver->SelectAID(nullptr, 0, nullptr), CKR_OK);
    TraceCapture trace;
    EXPECT_EQ(b.driver->Decrypt(CKM_RSA_PKCS, 0, &key, &pin, &in, &out), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("CardEstEID - Failed to set new security enviroment key"));
    // The wrong PIN stops before the operation.
    key.reference = ee::kAuthKeyFile;
    PinRecord wrong = Pin(CARD_PIN_USER1, "0000");
    out = {plain.size(), plain.data()};
    ASSERT_EQ(b.driver->SelectAID(nullptr, 0, nullptr), CKR_OK);
    EXPECT_EQ(b.driver->Decrypt(CKM_RSA_PKCS, 0, &key, &wrong, &in, &out), CKR_PIN_INCORRECT);
    EXPECT_TRUE(trace.Contains("CardEstEID - Failed to verify pin"));
}

TEST(CardEstEIDDriver, ReadOnlyCardAndItsTables)
{
    Bench b;
    CardPath file = PathOf("3F00EEEEAACE");
    const Bytes data(4, 0x00);
    CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
    PinRecord none;
    EXPECT_EQ(b.driver->WriteFile(&file, &span, &none), CKR_FUNCTION_NOT_SUPPORTED);
    CardKeyRecord key;
    EXPECT_EQ(b.driver->ReadPublicKey(&file, &key), CKR_FUNCTION_NOT_SUPPORTED);
    char serial[32];
    uint64_t length = sizeof serial;
    EXPECT_EQ(b.driver->GetSerialNumber(serial, &length), CKR_FUNCTION_FAILED);
    uint64_t sizes[4] = {};
    EXPECT_EQ(b.driver->GetKeyFileSizes(2048, sizes, 0), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(b.Sent().empty());

    // The status words: CardStatusWords_test pins every one.
    CK_ULONG count = 0;
    EXPECT_EQ(b.driver->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 5u);
    CK_MECHANISM_TYPE list[5] = {};
    count = 4;
    EXPECT_EQ(b.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 5u);
    count = 5;
    ASSERT_EQ(b.driver->GetMechanismList(list, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list[1], CKM_RSA_PKCS);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(b.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(info.flags, 0x67B01u);
    ASSERT_EQ(b.driver->GetMechanismInfo(CKM_ECDSA, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x2801u);
    EXPECT_EQ(b.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);
}

TEST(CardEstEIDDriver, TheFactoryBuildsItForTheFamilyAndTheConfiguredType)
{
    for (const char* atr : {ee::kAtrGeneration1, ee::kAtrGeneration3})
    {
        const Bytes bytes = FromHex(atr);
        int row = -1;
        EXPECT_TRUE(CardAtrTableFind(kEstEidAtrs, bytes.data(), bytes.size(), &row)) << atr;
    }
    const int configured = CardConfiguredTypeIndex("EstEID");
    ASSERT_GE(configured, 0);
    size_t count = 0;
    EXPECT_EQ(CardConfiguredTypes(&count)[configured].create, &CreateCardEstEID);
    EXPECT_EQ(CardBuiltInFamilies()[18].create, &CreateCardEstEID);
}

} // namespace
} // namespace esteid_card_test
