// The SetCOS file system against the simulated card in process: the
// headers of both families byte for byte, the card's file sizes, LOCK and
// ACTIVATE, PIN and administrator-key objects, keys imported from
// OpenSSL's components (the card takes the image apart and signs, OpenSSL
// verifies with the original key) or made in the card, the refusals that
// come before any command, and deletion.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/setcos/SetcosBench.h"

#include "cardsim/CardImage.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace setcos_card_test
{
namespace
{

const char kBlank[] = "setcos/image-blank44.txt";

std::string Hex(const uint8_t* bytes, uint64_t length)
{
    return ToHex(Bytes(bytes, bytes + length));
}

// One RSA key pair of OpenSSL and its components in a key record.
struct OpenSslKey
{
    explicit OpenSslKey(int bits) : pair(EVP_RSA_gen(static_cast<unsigned>(bits)))
    {
        EXPECT_TRUE(pair != nullptr && cardsim::oracle::RsaKeyRecord(pair, &record));
    }
    ~OpenSslKey() { EVP_PKEY_free(pair); }
    OpenSslKey(const OpenSslKey&) = delete;
    OpenSslKey& operator=(const OpenSslKey&) = delete;
    EVP_PKEY* pair = nullptr;
    CardKeyRecord record;
};

// The driver signs a DigestInfo-sized block with the key file; OpenSSL
// verifies with the key given.
void ExpectSignsFor(CCardSetec* driver, const std::string& keyPath, EVP_PKEY* key, PinRecord* pin,
                    CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS)
{
    const Bytes digestInfo(35, 0x5A);
    const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes input = digestInfo;
    if (mechanism == CKM_RSA_X_509)
    {
        input.assign(size, 0xFF);
        input[0] = 0x00;
        input[1] = 0x01;
        input[size - 36] = 0x00;
        std::copy(digestInfo.begin(), digestInfo.end(), input.end() - 35);
    }
    CardPath path = Bench::Path(keyPath);
    Bytes out(size);
    CardSpan in{input.size(), input.data()};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(driver->Sign(mechanism, &path, pin, &in, &output), CKR_OK);
    EXPECT_TRUE(Verifies(key, digestInfo, out.data(), output.length));
}

CardAccessList Access(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4)
{
    CardAccessList access;
    const uint8_t values[] = {a0, a1, a2, a3, a4};
    std::copy(values, values + 5, access.access);
    return access;
}

bool SentAny(const Bench& bench, const std::string& prefix)
{
    for (const std::string& apdu : bench.Sent())
        if (apdu.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// ---- Headers --------------------------------------------------------------------------------

TEST(CardSetecFiles, HeadersOfBothFamiliesByteForByte)
{
    Bench bench43(43);
    Bench bench44(44);
    const CardAccessList access = Access(0xFF, CARD_PIN_USER1, CARD_PIN_USER2, CARD_ACCESS_ADMIN, 0x00);
    struct Case
    {
        Bench* bench;
        uint8_t kind;
        uint16_t fid;
        uint64_t size;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        // 4.3: EF a0 FF a1 a4 00 00; DF a0 FF a4 a3 00 00 and 84 n name (also
        // without one); security file as EF; key file a2 FF FF a4 00 00.
        {&bench43, CCardSetec::kFileElementary, 0x4401, 0x00A0, "",
         "6F188102 00A0 820101 83024401 8503010000 8606 00 00 10 F0 F0 F0"},
        {&bench43, CCardSetec::kFileDirectory, 0x5015, 0x0400, "A00102",
         "6F1D8102 0400 820138 83025015 8503030000 8606 00 00 F0 40 F0 F0 8403A00102"},
        {&bench43, CCardSetec::kFileDirectory, 0x5016, 0x0100, "",
         "6F1A8102 0100 820138 83025016 8503030000 8606 00 00 F0 40 F0 F0 8400"},
        {&bench43, CCardSetec::kFileSecurity, 0x0000, 0x0020, "",
         "6F188102 0020 820109 83020000 8503010000 8606 00 00 10 F0 F0 F0"},
        {&bench43, CCardSetec::kFileKey, 0x4B01, 0x015D, "",
         "6F188102 015D 820108 83024B01 8503010000 8606 20 00 00 F0 F0 F0"},
        // 4.4: the rules (mode, value) in the order of each kind; nothing
        // for a never.
        {&bench44, CCardSetec::kFileDirectory, 0x3F00, 0x0000, "",
         "6F1D8102 0000 820138 83023F00 8605 0101 220621 8A0107 A506C10182C20181"},
        {&bench44, CCardSetec::kFileDirectory, 0x5015, 0x0400, "A00102",
         "6F228102 0400 820138 83025015 8403A00102 8605 0101 220621 8A0107 A506C1020181C200"},
        {&bench44, CCardSetec::kFileElementary, 0x4401, 0x00A0, "",
         "6F158102 00A0 820101 83024401 8605 020601 0101 8A0101"},
        {&bench44, CCardSetec::kFileSecurity, 0x0080, 0x0018, "",
         "6F178102 0018 82050A41001C02 83020080 8603 020201 8A0101"},
        {&bench44, CCardSetec::kFileKey, 0x4B01, 0x0200, "",
         "6F1B8102 0200 820111 83024B01 860B 84 02462A82 8201CA 8201E4 8A0107"},
    };
    for (const Case& c : cases)
    {
        std::string expected = c.expected;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        SCOPED_TRACE(expected);
        const Bytes name = FromHex(c.name);
        uint8_t out[80];
        uint64_t length = sizeof out;
        ASSERT_EQ(c.bench->driver->FormatHeader(c.kind, c.fid, c.size, &access, name.data(), name.size(), out,
                                                &length),
                  CKR_OK);
        EXPECT_EQ(Hex(out, length), expected);
    }
    // Less than 64 bytes of room.
    uint8_t small[63];
    uint64_t length = sizeof small;
    EXPECT_EQ(bench44.driver->FormatHeader(CCardSetec::kFileElementary, 0x4401, 32, &access, nullptr, 0,
                                           small, &length),
              CKR_DEVICE_ERROR);
}

// ---- Files ----------------------------------------------------------------------------------

TEST(CardSetecFiles, ElementaryFilesTakeTheCardsSizesAndAreLockedOrActivated)
{
    for (int version : {43, 44})
    {
        SCOPED_TRACE(version);
        Bench bench(version);
        const std::string cla = version == 43 ? "80" : "00";
        // A directory of 0x400 bytes for the sizes taken from the parent.
        CardAccessList dirAccess = Access(0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
        CardPath dir = Bench::Path("3F001234");
        ASSERT_EQ(bench.driver->CreateDF(0x400, nullptr, &dirAccess, nullptr, &dir), CKR_OK);
        const cardsim::File* made = bench.card->Files().Mf().Child(0x1234);
        ASSERT_NE(made, nullptr);
        EXPECT_TRUE(made->IsDf());

        // 100 bytes with size 0: a 160-byte file holding them.
        Bytes content(100);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<uint8_t>(i + 1);
        CardSpan data{content.size(), content.data()};
        CardAccessList open = Access(0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
        CardPath file = Bench::Path("3F0012340101");
        bench.card->ClearLog();
        ASSERT_EQ(bench.driver->CreateEF(0, &data, &open, nullptr, &file), CKR_OK);
        const cardsim::File* ef = made->Child(0x0101);
        ASSERT_NE(ef, nullptr);
        EXPECT_EQ(ef->content.size(), 160u);
        EXPECT_EQ(Bytes(ef->content.begin(), ef->content.begin() + 100), content);
        EXPECT_EQ(file.length, 6u) << "the caller's path stays";
        // Update always: no LOCK on 4.3; 4.4 activates.
        EXPECT_FALSE(SentAny(bench, cla + "76"));
        EXPECT_EQ(SentAny(bench, "00440000"), version == 44);
        if (version == 44)
        {
            EXPECT_EQ(ef->lifeCycle, 0x05);
        }

        // Size 0xFFFFFFFF: the parent less 0x40 (4.3) or 0x80 (4.4), then
        // rounded: 0x3C0 -> 0x3E0, 0x380 -> 0x3A0.
        CardAccessList locked = Access(0xFF, CARD_PIN_USER1, 0xFF, 0xFF, 0xFF);
        CardPath rest = Bench::Path("3F0012340102");
        bench.card->ClearLog();
        ASSERT_EQ(bench.driver->CreateEF(0xFFFFFFFF, nullptr, &locked, nullptr, &rest), CKR_OK);
        ASSERT_NE(made->Child(0x0102), nullptr);
        EXPECT_EQ(made->Child(0x0102)->content.size(), version == 43 ? 0x3E0u : 0x3A0u);
        // Update by PIN 1: LOCK P1 03 P2 10 of the identifier on 4.3.
        EXPECT_EQ(SentAny(bench, "807603100"
                                 "20102"),
                  version == 43);
        if (version == 43)
        {
            EXPECT_EQ(bench.state->locks[0x0102], std::make_pair(uint8_t{0x03}, uint8_t{0x10}));
        }

        // A parent no larger than what would be left: refused before any
        // CREATE FILE.
        CardPath tiny = Bench::Path("3F001235");
        ASSERT_EQ(bench.driver->CreateDF(0x40, nullptr, &dirAccess, nullptr, &tiny), CKR_OK);
        CardPath under = Bench::Path("3F0012350101");
        bench.card->ClearLog();
        EXPECT_EQ(bench.driver->CreateEF(0xFFFFFFFF, nullptr, &open, nullptr, &under),
                  CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_FALSE(SentAny(bench, cla + "E0"));
        // Content longer than the size asked for.
        CardPath longer = Bench::Path("3F0012340103");
        EXPECT_EQ(bench.driver->CreateEF(50, &data, &open, nullptr, &longer), CKR_DEVICE_ERROR);
        EXPECT_EQ(made->Child(0x0103), nullptr);
        // A directory that is there already is no failure.
        EXPECT_EQ(bench.driver->CreateDF(0x400, nullptr, &dirAccess, nullptr, &dir), CKR_OK);
    }
}

TEST(CardSetecFiles, PinAndAdministratorObjectsTakeThePukAndTheSoKey)
{
    // 4.4: PUT DATA of the PIN object with the PUK in bytes 9-16; the card
    // verifies the PIN and unblocks it with the PUK afterwards.
    Bench bench(44);
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    const std::string soKey = "0123456789ABCDEF";
    so.SetValue(reinterpret_cast<const uint8_t*>(soKey.data()), soKey.size());
    Bytes object = FromHex("81"
                           "3132333435360000"
                           "FFFFFFFFFFFFFFFF"
                           "0303");
    CardSpan content{object.size(), object.data()};
    CardAccessList access = Access(0xFF, CARD_ACCESS_ADMIN, 0xFF, 0xFF, CARD_ACCESS_ADMIN);
    CardPath pinPath = Bench::Path("3F0050150001");
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->CreateSecurityFile(0, &content, &access, &so, &pinPath, "87654321"), CKR_OK);
    EXPECT_TRUE(SentAny(bench, "00DA0101"));
    EXPECT_FALSE(SentAny(bench, "00E0")) << "a PIN object is no file";
    EXPECT_EQ(bench.card->PinState(0x81).value, FromHex("3132333435360000"));
    EXPECT_EQ(bench.card->PinState(0xC1).value, Bytes({'8', '7', '6', '5', '4', '3', '2', '1'}));
    // The caller's content is left as it was.
    EXPECT_EQ(object, FromHex("81"
                              "3132333435360000"
                              "FFFFFFFFFFFFFFFF"
                              "0303"));

    // The administrator key: bytes 1-16 from the SO PIN; the SO logs in
    // with it afterwards, and no longer with the card's first key.
    Bytes admin(24, 0x00);
    std::fill(admin.begin() + 1, admin.begin() + 17, 0xFF);
    CardSpan adminContent{admin.size(), admin.data()};
    CardPath adminPath = Bench::Path("3F000080");
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->CreateSecurityFile(0, &adminContent, &access, &so, &adminPath, nullptr), CKR_OK);
    EXPECT_EQ(bench.state->adminKey, Bytes(soKey.begin(), soKey.end()));
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 3].substr(0, 4), "00E0");
    EXPECT_EQ(sent[sent.size() - 2].substr(0, 8), "00DA0102");
    EXPECT_EQ(sent.back().substr(0, 8), "00440000");
    EXPECT_EQ(bench.driver->VerifyPin(&so), CKR_OK);

    // 4.3: the PIN file's PUK field (bytes 13-20) is filled only while all
    // FF; other content stays as given.
    for (const bool pukField : {true, false})
    {
        Bench older(43);
        Bytes file(24, 0x30);
        if (pukField)
            std::fill(file.begin() + 13, file.begin() + 21, 0xFF);
        CardSpan span{file.size(), file.data()};
        CardPath path = Bench::Path("3F0050150000");
        CardAccessList locked = Access(0xFF, CARD_PIN_USER1, 0xFF, 0xFF, 0xFF);
        older.card->ClearLog();
        ASSERT_EQ(older.driver->CreateSecurityFile(0, &span, &locked, &so, &path, "87654321"), CKR_OK);
        const cardsim::File* made = older.card->Files().Mf().Child(0x5015)->Child(0x0000);
        ASSERT_NE(made, nullptr);
        Bytes expected = file;
        if (pukField)
            std::copy_n("87654321", 8, expected.begin() + 13);
        EXPECT_EQ(made->content, expected);
        EXPECT_TRUE(SentAny(older, "8076021002"
                                   "0000"))
            << "LOCK P1 02 of the security file";
    }
}

// ---- Keys -----------------------------------------------------------------------------------

TEST(CardSetecFiles, ImportedKeysSignAsOpenSslsOriginal)
{
    OpenSslKey key(1024);
    ASSERT_NE(key.pair, nullptr);
    // 4.3: a key file of (1024 >> 4) * 5 + 3 + 26 = 349 bytes; the card
    // takes the image apart; signing by its raw RSA.
    {
        Bench bench(43);
        CardAccessList access = Access(CARD_PIN_USER1, 0xFF, CARD_PIN_USER1, 0xFF, 0xFF);
        CardPath path = Bench::Path("3F0050154B02");
        PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue, 0x01, 0);
        CardKeyRecord record = key.record;
        bench.card->ClearLog();
        ASSERT_EQ(bench.driver->CreateKey(&record, &access, &pin, &path), CKR_OK);
        const cardsim::File* file = bench.card->Files().Mf().Child(0x5015)->Child(0x4B02);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->content.size(), 349u);
        EXPECT_TRUE(SentAny(bench, "80E00000"
                                   "1A6F188102015D820108"))
            << bench.Sent()[1];
        // The length goes last: the image's length bytes at offset 0.
        const std::vector<std::string> sent = bench.Sent();
        EXPECT_EQ(sent.back(), "80D6000002" + Hex(file->content.data(), 2));
        EXPECT_LE((file->content[0] << 8 | file->content[1]) + 2, 349);
        ExpectSignsFor(bench.driver.get(), "3F0050154B02", key.pair, &pin, CKM_RSA_X_509);
    }
    // 4.4: a key file of 512 bytes, the image by one 46 command (sent as
    // hidden data); signing with the card's padding.
    {
        Bench bench(44);
        CardAccessList access = Access(CARD_PIN_USER1, 0xFF, 0x00, 0xFF, 0xFF);
        CardPath path = Bench::Path("3F0050154B02");
        PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
        CardKeyRecord record = key.record;
        bench.card->ClearLog();
        ASSERT_EQ(bench.driver->CreateKey(&record, &access, &pin, &path), CKR_OK);
        EXPECT_TRUE(SentAny(bench, "00E00000"
                                   "1D6F1B81020200820111"));
        EXPECT_TRUE(SentAny(bench, "004600008D"
                                   "9A000400"
                                   "0018"
                                   "010001"));
        // The use condition falls back to a0 when a2 names no one: PIN 1.
        EXPECT_TRUE(SentAny(bench, "00E00000"
                                   "1D6F1B81020200820111"
                                   "83024B02"
                                   "860B84"
                                   "02462A01"));
        ExpectSignsFor(bench.driver.get(), "3F0050154B02", key.pair, &pin);
    }
}

TEST(CardSetecFiles, KeysMadeInTheCardAndWhatIsRefusedBeforeAnyCommand)
{
    // 4.4 makes a 1024-bit key; its public part comes back in the record
    // and matches what the card holds.
    Bench bench(44);
    CardKeyRecord record;
    record.keyType = CARD_KEY_RSA;
    record.generateOnCard = 1;
    record.keySize = 1024;
    record.publicExponentLength = 3;
    record.publicExponent[0] = 0x01;
    record.publicExponent[2] = 0x01;
    CardAccessList access = Access(CARD_PIN_USER1, 0xFF, CARD_PIN_USER1, 0xFF, 0xFF);
    CardPath path = Bench::Path("3F0050154B03");
    PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->CreateKey(&record, &access, &pin, &path), CKR_OK);
    EXPECT_TRUE(SentAny(bench, "0046000009"
                               "92000400"
                               "0011"
                               "010001"));
    const uint8_t reference = bench.state->keyFiles.at(0x4B03);
    Bytes modulus, exponent;
    ASSERT_TRUE(bench.card->FindKey(reference)->RsaPublicParts(modulus, exponent));
    EXPECT_EQ(Bytes(record.modulus, record.modulus + record.modulusLength), modulus);
    const Bytes der = bench.card->FindKey(reference)->PublicDer();
    const unsigned char* p = der.data();
    EVP_PKEY* made = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ExpectSignsFor(bench.driver.get(), "3F0050154B03", made, &pin);
    EVP_PKEY_free(made);

    // Refused before anything is sent: 1536 bits on 4.4 (also by
    // GenerateKey itself), generation on 3.4 and 4.3, the plain import on
    // 4.3 and a key under 512 bits.
    OpenSslKey small(1024);
    // Silent: refused before any command; the others after the parent's
    // selection and the PIN, by the key image, still before any file.
    struct Case
    {
        int version;
        uint64_t bits;
        uint8_t generate;
        uint8_t format;
        CK_RV expected;
        bool silent;
    };
    const Case cases[] = {
        {44, 1536, 1, 0, CKR_DEVICE_ERROR, true},  {34, 1024, 1, 0, CKR_FUNCTION_NOT_SUPPORTED, true},
        {43, 1024, 1, 0, CKR_DEVICE_ERROR, true},  {43, 1024, 0, 1, CKR_FUNCTION_NOT_SUPPORTED, true},
        {44, 1024, 0, 1, CKR_DEVICE_ERROR, false}, {44, 256, 0, 0, CKR_DEVICE_ERROR, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.version << " " << c.bits << " " << int(c.generate) << " " << int(c.format));
        Bench refusing(c.version);
        CardKeyRecord key = small.record;
        key.keySize = c.bits;
        key.generateOnCard = c.generate;
        key.keyFormat = c.format;
        CardPath keyPath = Bench::Path("3F0050154B04");
        PinRecord userPin = Bench::Pin(cardsim::setcos::kUserPinValue);
        refusing.card->ClearLog();
        EXPECT_EQ(refusing.driver->CreateKey(&key, &access, &userPin, &keyPath), c.expected);
        EXPECT_EQ(refusing.card->Files().Mf().Child(0x5015)->Child(0x4B04), nullptr);
        EXPECT_EQ(refusing.card->Log().empty(), c.silent);
        EXPECT_FALSE(SentAny(refusing, c.version == 44 ? "00E0" : (c.version == 43 ? "80E0" : "A0E0")));
        if (c.bits == 1536)
        {
            EXPECT_EQ(refusing.driver->GenerateKey(&keyPath, &key), CKR_DEVICE_ERROR);
            EXPECT_TRUE(refusing.card->Log().empty());
        }
    }
}

TEST(CardSetecFiles, KeyImagesOfTheOlderVersions)
{
    OpenSslKey key(1024);
    // CRT on 4.3: 00 L, 05 91 0400 00 06, then q, p (unshifted), q^-1 mod p
    // (unshifted), dq, dp and e, each 80 (length + 1) shift value.
    Bench bench(43);
    uint8_t image[400];
    uint64_t length = sizeof image;
    ASSERT_EQ(bench.driver->FormatKey(&key.record, image, &length), CKR_OK);
    EXPECT_EQ(image[0] << 8 | image[1], static_cast<int>(length - 2));
    EXPECT_EQ(Hex(image + 2, 6), "059104000006");
    EXPECT_EQ(image[8], 0x80);
    EXPECT_EQ(image[9], key.record.primeQLength + 1);
    const uint64_t pAt = 8 + 3 + key.record.primeQLength;
    const uint8_t pLength = static_cast<uint8_t>(key.record.primePLength + 1);
    EXPECT_EQ(Hex(image + pAt, 3 + key.record.primePLength),
              "80" + Hex(&pLength, 1) + "00" + Hex(key.record.primeP, key.record.primePLength));
    // 3.4: 02 81 05 and no exponent; the plain form 02 80 02 with modulus
    // and private exponent.
    Bench old(34);
    length = sizeof image;
    ASSERT_EQ(old.driver->FormatKey(&key.record, image, &length), CKR_OK);
    EXPECT_EQ(Hex(image + 2, 3), "028105");
    EXPECT_EQ(length, 5 + 5 * 3 + key.record.primeQLength + key.record.primePLength +
                          key.record.coefficientLength + key.record.exponentQLength +
                          key.record.exponentPLength);
    CardKeyRecord plain = key.record;
    plain.keyFormat = 1;
    length = sizeof image;
    ASSERT_EQ(old.driver->FormatKey(&plain, image, &length), CKR_OK);
    EXPECT_EQ(Hex(image + 2, 3), "028002");
    EXPECT_EQ(length, 5 + 6 + key.record.modulusLength + key.record.privateExponentLength);
    // Too little room for the components.
    length = 100;
    EXPECT_EQ(bench.driver->FormatKey(&key.record, image, &length), CKR_DEVICE_ERROR);
}

// Key components and PIN objects go as hidden data, also with the command
// data traced.
TEST(CardSetecFiles, KeyAndPinBytesNeverReachTheTrace)
{
    OpenSslKey key(1024);
    auto spaced = [](const uint8_t* bytes)
    {
        char text[9];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
        return std::string(text);
    };
    TraceCapture trace;
    CardGlobalSettings().traceApduData.store(true);
    for (int version : {43, 44})
    {
        Bench bench(version);
        CardAccessList access = Access(CARD_PIN_USER1, 0xFF, CARD_PIN_USER1, 0xFF, 0xFF);
        CardPath path = Bench::Path("3F0050154B05");
        PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue, 0x01, version == 44 ? 1 : 0);
        CardKeyRecord record = key.record;
        EXPECT_EQ(bench.driver->CreateKey(&record, &access, &pin, &path), CKR_OK);
        if (version == 44)
        {
            Bytes object = FromHex("81"
                                   "3938373635340000"
                                   "FFFFFFFFFFFFFFFF");
            CardSpan content{object.size(), object.data()};
            CardPath pinPath = Bench::Path("3F0050150002");
            EXPECT_EQ(bench.driver->CreateSecurityFile(0, &content, &access, &pin, &pinPath, "24681357"),
                      CKR_OK);
        }
    }
    CardGlobalSettings().traceApduData.store(false);
    EXPECT_TRUE(trace.Contains("00 46 00 00")) << trace.All();
    EXPECT_TRUE(trace.Contains("00 DA 01 01")) << trace.All();
    // The data of other commands is traced: the key file's header.
    EXPECT_TRUE(trace.Contains("6F1B8102020082011183024B05")) << trace.All();
    for (const std::string& value :
         {spaced(key.record.primeP + 8), spaced(key.record.primeQ + 8), spaced(key.record.coefficient + 8),
          std::string("39383736"), std::string("32343638")})
        EXPECT_FALSE(trace.Contains(value)) << value << "\n" << trace.All();
}

// Xpresso: an empty key file, then each component by PUT KEY (D8, P2 its
// number) as 01 A2, length and value, in pieces of the write chunk: class
// 90 on every piece but the last, 80 on the last.  The card's answers to
// PUT KEY are given by the test (the personality has none).
TEST(CardSetecFiles, XpressoPutsTheComponentsInPieces)
{
    std::vector<cardsim::CommandApdu> puts;
    std::string error;
    std::shared_ptr<cardsim::setcos::State> state;
    auto card = cardsim::MakeSetcosCard("", &error, &state, 44,
                                        [&puts](cardsim::Personality& personality)
                                        {
                                            const cardsim::Handler put =
                                                [&puts](cardsim::Card&, const cardsim::CommandApdu& apdu)
                                            {
                                                puts.push_back(apdu);
                                                return cardsim::ResponseApdu(0x9000);
                                            };
                                            personality.handlers[0xD8] = put;
                                            personality.otherClassHandlers[0xD8] = put;
                                        });
    ASSERT_NE(card, nullptr) << error;
    cardsim::SimReader reader(card.get());
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    CCardSetecXpresso driver(&reader, atr, atrLength);
    ASSERT_EQ(driver.Initialize(atr, atrLength), CKR_OK);
    driver.writeChunk = 100;
    OpenSslKey key(1024);
    CardAccessList access = Access(CARD_PIN_USER1, 0xFF, CARD_PIN_USER1, 0xFF, 0xFF);
    CardPath path = Bench::Path("3F0050154B06");
    PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
    ASSERT_EQ(driver.CreateKey(&key.record, &access, &pin, &path), CKR_OK);
    ASSERT_NE(card->Files().Mf().Child(0x5015)->Child(0x4B06), nullptr);
    // Each component's pieces joined, by number.
    const CardKeyRecord& r = key.record;
    const std::vector<std::pair<uint8_t, Bytes>> expected = {
        {1, Bytes(r.primeP, r.primeP + r.primePLength)},
        {2, Bytes(r.primeQ, r.primeQ + r.primeQLength)},
        {3, Bytes(r.coefficient, r.coefficient + r.coefficientLength)},
        {4, Bytes(r.exponentP, r.exponentP + r.exponentPLength)},
        {5, Bytes(r.exponentQ, r.exponentQ + r.exponentQLength)},
        {8, Bytes(r.modulus, r.modulus + r.modulusLength)},
        {9, Bytes(r.publicExponent, r.publicExponent + r.publicExponentLength)},
    };
    // What the card took, one block a component (the pieces joined).
    ASSERT_EQ(puts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& [number, value] = expected[i];
        SCOPED_TRACE(int(number));
        EXPECT_EQ(puts[i].p2, number);
        Bytes block = {0x01, 0xA2, static_cast<uint8_t>(value.size() >> 8),
                       static_cast<uint8_t>(value.size())};
        block.insert(block.end(), value.begin(), value.end());
        EXPECT_EQ(puts[i].data, block);
    }
    // The pieces sent: at most 100 bytes, 90 before the last of a
    // component, 80 on it; the modulus (132 bytes) in two.
    std::vector<std::string> classes;
    for (const cardsim::Exchange& e : card->Log())
        if (e.command.size() > 5 && e.command[1] == 0xD8)
        {
            EXPECT_LE(e.command[4], 100);
            char text[8];
            std::snprintf(text, sizeof text, "%02X:%d", e.command[0], e.command[3]);
            classes.emplace_back(text);
        }
    const std::vector<std::string> sent = {"80:1", "80:2", "80:3", "80:4", "80:5", "90:8", "80:8", "80:9"};
    EXPECT_EQ(classes, sent);
}

// ---- Deletion -------------------------------------------------------------------------------

TEST(CardSetecFiles, DeleteAllFilesStopsAtARefusedSoPinAndOtherwiseEmptiesTheCard)
{
    for (int version : {43, 44})
    {
        SCOPED_TRACE(version);
        Bench bench(version);
        const size_t before = bench.card->Files().Mf().Children().size();
        ASSERT_GT(before, 0u);
        PinRecord wrong;
        wrong.pinType = CARD_PIN_SO;
        const std::string wrongKey = "FFFFFFFFFFFFFFFF";
        wrong.SetValue(reinterpret_cast<const uint8_t*>(wrongKey.data()), wrongKey.size());
        bench.card->ClearLog();
        EXPECT_EQ(bench.driver->DeleteAllFiles(&wrong), CKR_PIN_INCORRECT);
        EXPECT_EQ(bench.card->Files().Mf().Children().size(), before);
        EXPECT_FALSE(SentAny(bench, version == 43 ? "80E4" : "00E4"));

        PinRecord so;
        so.pinType = CARD_PIN_SO;
        so.SetValue(bench.state->adminKey.data(), bench.state->adminKey.size());
        ASSERT_EQ(bench.driver->DeleteAllFiles(&so), CKR_OK);
        EXPECT_TRUE(bench.card->Files().Mf().Children().empty());
        EXPECT_EQ(bench.state->mfPresent, version == 43) << "4.4 deletes the MF itself";
    }
}

TEST(CardSetecFiles, EraseKeepsTheRootsAndFallsBackToErase)
{
    Bench bench(44);
    for (const char* kept : {"3F00", "3F002F01", "3F00"})
    {
        CardPath path = Bench::Path(kept);
        bench.card->ClearLog();
        EXPECT_EQ(bench.driver->EraseFile(&path), CKR_OK);
        EXPECT_TRUE(bench.card->Log().empty()) << kept;
    }
    // A file that is not there: done.
    CardPath absent = Bench::Path("3F0050150999");
    EXPECT_EQ(bench.driver->EraseFile(&absent), CKR_OK);
    // DeleteFile of the key file: its key goes too.
    CardPath key = Bench::Path("3F0050154B01");
    PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
    ASSERT_EQ(bench.driver->DeleteFile(&key, &pin), CKR_OK);
    EXPECT_EQ(bench.card->Files().Mf().Child(0x5015)->Child(0x4B01), nullptr);
    EXPECT_EQ(bench.card->FindKey(cardsim::setcos::kKeyReference), nullptr);
}

TEST(CardSetecFiles, DeleteAllFilesEndsOnACardThatListsADirectoryInItself)
{
    // Every path selects a directory that holds eight directories 5015.
    cardsim::Personality traits = cardsim::SetcosCard(nullptr, 43);
    traits.handlers[0xA4] = [](cardsim::Card&, const cardsim::CommandApdu&)
    { return cardsim::ResponseApdu(FromHex("6F0C81020000820138830250158A0105")); };
    traits.otherClassHandlers[0xAA] = [](cardsim::Card&, const cardsim::CommandApdu& command)
    {
        return command.p2 == 0x01 ? cardsim::ResponseApdu(FromHex("50155015501550155015501550155015"))
                                  : cardsim::ResponseApdu(0x6A82);
    };
    cardsim::Card card(traits);
    cardsim::SimReader reader(&card);
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    std::unique_ptr<CCard> driver = CreateCardSetec(&reader, atr, atrLength);
    EXPECT_EQ(driver->DeleteAllFiles(nullptr), CKR_OK);
    EXPECT_LT(card.Log().size(), 20000u) << "the walk is bounded";
    // A second deletion has its own budget.
    card.ClearLog();
    EXPECT_EQ(driver->DeleteAllFiles(nullptr), CKR_OK);
    EXPECT_GT(card.Log().size(), 256u);
}

} // namespace
} // namespace setcos_card_test
