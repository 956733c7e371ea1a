// The SetCOS driver against the simulated SetCOS 4.4 card in process (the
// card of tests/data/setcos/image-44.txt): class and version from the ATR,
// the mechanism list, the serial number, reads with a TLV count, the
// public key read back, signatures (card padding or software padding and
// raw) and decryption in chained parts checked with OpenSSL, and the PIN
// operations: status, the local rule, unblocking after 6985 and LockPin.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/setcos/CCardSetec.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/setcos/SetcosCard.h"
#include "pkcs11/cards/setcos/SetcosBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace setcos_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Creates drivers from answer-to-reset bytes and runs them against a simulated card, then judges
// them by return codes, by the card's own state and by the exact commands the card logged. Most
// cases go through a Bench, which has already selected the application and cleared its log, so the
// logged commands belong to the test body. Cases that need a special card build the card, reader
// and driver by hand, in that order. OpenSSL or the card's key object supplies the expected values
// for cryptography, so the driver is not checked against itself. Spans carry the room on the way
// in and the used length on the way out.
TEST(CardSetec, ClassAndVersionFromTheAtr)
{
    struct Case
    {
        const char* atr;
        uint32_t type;
        uint8_t major;
        uint8_t minor;
        uint8_t cla;
        const char* model;
    };
    // The first four ATRs differ only in their tenth byte. Its high digit is the major version and
    // its low digit the tens of the minor one: 44 gives 4.41, 34 gives 3.40 and 50 gives 5.1.
    const Case cases[] = {
        {"3B9F94801FC30068104405014649534531C8079000", CARD_TYPE_SETEC44, 4, 41, 0x00, "SetCOS"},
        {"3B9F94801FC30068104305014649534531C8079000", CARD_TYPE_SETEC43, 4, 31, 0x80, "SetCOS"},
        {"3B9F94801FC30068103405014649534531C8079000", CARD_TYPE_SETEC, 3, 40, 0xA0, "SetCOS"},
        {"3B9F94801FC30068105005014649534531C8079000", CARD_TYPE_SETEC50, 5, 1, 0x00, "SetCOS"},
        // No version bytes: the Xpresso card, always 2.10.
        {"3B8F80010102030405060708", CARD_TYPE_SETEC44, 2, 10, 0x00, "SetCosXpresso"},
        // Shorter than eight bytes.
        {"3B0200", CARD_TYPE_SETEC44, 2, 10, 0x00, "SetCosXpresso"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.atr);
        const Bytes atr = FromHex(c.atr);
        // The reader is null, so the type, version and class have to come from the ATR bytes
        // alone, with no command to the card.
        std::unique_ptr<CCard> card = CreateCardSetec(nullptr, atr.data(), atr.size());
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->typeCode, c.type);
        EXPECT_EQ(card->versionMajor, c.major);
        EXPECT_EQ(card->versionMinor, c.minor);
        EXPECT_EQ(card->classByte, c.cla);
        EXPECT_STREQ(card->model, c.model);
        EXPECT_STREQ(card->manufacturer, "Setec");
    }
    // A configured 4.4 over an ATR without version: the class's 4.41.
    const Bytes bare = FromHex("3B0200");
    // The same short ATR gives 2.10 through the factory above. Constructing the class directly
    // keeps the class's own minor version.
    CCardSetec44 configured(nullptr, bare.data(), bare.size());
    EXPECT_EQ(configured.versionMinor, 41);
}

TEST(CardSetec, MechanismsByTypeAndSetting)
{
    const Bytes atr43 = FromHex("3B9F94801FC30068104305014649534531C8079000");
    CCardSetec43 card43(nullptr, atr43.data(), atr43.size());
    CK_MECHANISM_TYPE list[2] = {};
    CK_ULONG count = 2;
    ASSERT_EQ(card43.GetMechanismList(list, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0], CKM_RSA_X_509);
    // The mechanism is not offered by this card either, as the next check shows, so the null
    // pointer has to be noticed before the mechanism is looked up.
    EXPECT_EQ(card43.GetMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(card43.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);

    Bench bench;
    // This setting is shared by the whole process, so its old value is kept and put back for the
    // tests that run later.
    auto& blocked = CardGlobalSettings().blockRawAlgorithm;
    const bool was = blocked.load();
    blocked.store(true);
    count = 2;
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    // Restored before the next ASSERT can leave the test, and before the last call, which counts
    // on both mechanisms being listed again.
    blocked.store(was);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0], CKM_RSA_PKCS);
    count = 1;
    // Room for one entry where two exist: the call fails, but count comes back as the number
    // needed so that a caller can retry.
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
}

TEST(CardSetec, SerialNumberFromTheCardManager)
{
    Bench bench;
    char serial[16] = {};
    // One less than the 14 characters needed, which pins the exact limit of the room check.
    uint64_t length = 13;
    EXPECT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(bench.Sent().empty()) << "no command for too little room";
    length = sizeof serial;
    ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK);
    // Six characters taken as they are plus two for each of the four remaining bytes: 6 + 2 * 4 =
    // 14. No terminator is counted.
    ASSERT_EQ(length, 14u);
    // Six bytes as they are, then four bytes as nibble characters.
    EXPECT_EQ(std::string(serial, 14), "SETC00"
                                       "31234567");
    // SELECT by name with an eight-byte AID. It moves the card away from the PKCS#15 application,
    // which is why the driver's remembered AID is checked next.
    EXPECT_EQ(bench.Sent()[0], "00A4040008A000000018434D00");
    // The application stays the one later selections return to.
    EXPECT_EQ(ToHex(Bytes(bench.driver->currentAid.data, bench.driver->currentAid.data + 12)),
              ToHex(kPkcs15Aid));
}

TEST(CardSetec, ReadsWithTlvCountAndWritesInPieces)
{
    Bench bench;
    // One 300-byte TLV (30 82 01 28 ...) followed by other bytes.
    Bytes content = cardsim::Concat(FromHex("30820128"), Bytes(296, 0x5A));
    content = cardsim::Concat(content, Bytes(200, 0xEE));
    bench.card->Files().Mf().Child(cardsim::setcos::kApplication)->AddTransparent(0x4700, content);
    CardPath path = Bench::Path("3F0050154700");
    Bytes out(1000);
    CardSpan span{out.size(), out.data()};
    // The last argument asks for one TLV, so the result ends at byte 300 although the file has 500
    // bytes and the buffer has room for 1000.
    ASSERT_EQ(bench.driver->ReadFile(&path, &span, nullptr, 1), CKR_OK);
    EXPECT_EQ(span.length, 300u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 300), Bytes(content.begin(), content.begin() + 300));

    // 500 bytes written from offset 0: three pieces of at most 192.
    bench.card->ClearLog();
    // As long as the file itself, so the write fits exactly: 192 + 192 + 116.
    const Bytes data(500, 0x11);
    // CardSpan holds a pointer to non-const bytes for both directions, hence the cast for data
    // that is only an input here.
    CardSpan input{data.size(), const_cast<uint8_t*>(data.data())};
    ASSERT_EQ(bench.driver->WriteFile(&path, &input, nullptr), CKR_OK);
    int updates = 0;
    // rfind with position 0 can match only at the start of the string, so it is a prefix test.
    // 00D6 is UPDATE BINARY, and a D6 inside the data is not counted.
    for (const std::string& apdu : bench.Sent())
        updates += apdu.rfind("00D6", 0) == 0;
    EXPECT_EQ(updates, 3);
    // Past the end of the file: refused without a command.
    path.reference = 400;
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->WriteFile(&path, &input, nullptr), CKR_DEVICE_MEMORY);
    // Only writes are ruled out. Other commands, such as a selection that learns the file size,
    // may still be in the log.
    for (const std::string& apdu : bench.Sent())
        EXPECT_NE(apdu.rfind("00D6", 0), 0u);
}

TEST(CardSetec, PublicKeyReadBackMatchesTheCardsKey)
{
    Bench bench;
    CardPath path = Bench::Path("3F0050154B01");
    auto key = std::make_unique<CardKeyRecord>();
    ASSERT_EQ(bench.driver->ReadPublicKey(&path, key.get()), CKR_OK);
    Bytes modulus, exponent;
    // The expected parts come straight from the simulated card's key object. Comparing whole
    // vectors also compares lengths, so a leading zero left on the modulus would fail the test.
    ASSERT_TRUE(bench.card->FindKey(cardsim::setcos::kKeyReference)->RsaPublicParts(modulus, exponent));
    EXPECT_EQ(Bytes(key->modulus, key->modulus + key->modulusLength), modulus);
    EXPECT_EQ(Bytes(key->publicExponent, key->publicExponent + key->publicExponentLength), exponent);
    EXPECT_EQ(key->keySize, 2048u);
    EXPECT_EQ(key->keyType, CARD_KEY_RSA);
}

TEST(CardSetec, SignWithCardOrSoftwarePadding)
{
    EVP_PKEY* key = nullptr;
    struct Case
    {
        size_t input;
        // The choice of padding depends on the output room, not on the input alone: 40 % of 256 is
        // about 102, so 51 bytes stay with the card and 110 do not. The same 51 bytes with 128
        // bytes of room go the other way further down.
        uint64_t room;
        bool cardPads;
    };
    // Under 40 % of the room the card pads; from 40 % on the block is
    // padded here and signed raw.  (The 128-byte room of a 1024-bit key is
    // below: the key here is 2048 bits.)
    const Case cases[] = {{35, 256, true}, {51, 256, true}, {110, 256, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        Bench bench;
        key = bench.Public();
        Bytes digestInfo(c.input);
        // Distinct, non-zero bytes, so a shifted or shortened block shows up when the signature is
        // opened.
        for (size_t i = 0; i < digestInfo.size(); ++i)
            digestInfo[i] = static_cast<uint8_t>(i + 1);
        CardPath path = Bench::Path("3F0050154B01");
        PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
        Bytes out(c.room);
        CardSpan input{digestInfo.size(), digestInfo.data()};
        CardSpan output{out.size(), out.data()};
        ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &pin, &input, &output), CKR_OK);
        ASSERT_EQ(output.length, 256u);
        // Both ways have to give the same PKCS#1 v1.5 signature, so this one check covers card
        // padding and software padding. Only the log tells them apart.
        EXPECT_TRUE(Verifies(key, digestInfo, out.data(), output.length));
        // In the MANAGE SECURITY ENVIRONMENT data, 80 01 02 names algorithm 02, where the card
        // pads. The raw case further down looks for 80 01 00 instead.
        bool cardPadding = false;
        for (const std::string& apdu : bench.Sent())
            cardPadding |= apdu.rfind("002241B607800102", 0) == 0;
        EXPECT_EQ(cardPadding, c.cardPads);
        EVP_PKEY_free(key);
    }
    // Too little room for the card's 256-byte answer, checked before a copy.
    Bench bench;
    Bytes digestInfo(35, 0x42);
    CardPath path = Bench::Path("3F0050154B01");
    PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
    // The fill value CC makes a partial copy into the output visible after the refusal.
    Bytes out(128, 0xCC);
    CardSpan input{digestInfo.size(), digestInfo.data()};
    CardSpan output{out.size(), out.data()};
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &pin, &input, &output), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, Bytes(128, 0xCC));
    // 51 of 128 bytes (40 % rounded): padded in software and signed raw;
    // the 256-byte answer then does not fit either.
    bench.card->ClearLog();
    Bytes longer(51, 0x43);
    CardSpan input51{longer.size(), longer.data()};
    // The length is overwritten by calls, so the span is set up again with the full room of 128
    // before the second attempt.
    output = {out.size(), out.data()};
    // Only failure is required, not a particular code. What matters is the algorithm selected in
    // the log, which shows the path taken before the answer turned out too long.
    EXPECT_NE(bench.driver->Sign(CKM_RSA_PKCS, &path, &pin, &input51, &output), CKR_OK);
    bool raw = false;
    for (const std::string& apdu : bench.Sent())
        raw |= apdu.rfind("002241B607800100", 0) == 0;
    EXPECT_TRUE(raw) << "51 of 128 bytes are padded in software";
}

TEST(CardSetec, DecryptSendsChainedPartsAndRemovesPadding)
{
    Bench bench;
    EVP_PKEY* key = bench.Public();
    const Bytes secret = FromHex("01529110E9A61CC35789427C9336AFD3");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes cryptogram(256);
    size_t length = cryptogram.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    // This padding is random, so the cryptogram differs from run to run. That is why only the
    // headers of the parts are compared below, never their data.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cryptogram.data(), &length, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    // 257 bytes as the card's indicator byte and the cryptogram: 192 + 65.
    CardPath path = Bench::Path("3F0050154B01");
    PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
    Bytes out(256);
    CardSpan input{cryptogram.size(), cryptogram.data()};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &path, &pin, &input, &output), CKR_OK);
    // The length has to shrink from the room of 256 to the 16 bytes of the secret, which shows
    // that the padding was removed.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(output.length)), secret);
    // Class and length of each DECIPHER part.
    std::vector<std::string> parts;
    // Instruction 2A is PERFORM SECURITY OPERATION. The first five bytes are class, instruction,
    // P1, P2 and data length.
    for (const cardsim::Exchange& e : bench.card->Log())
        if (e.command.size() > 5 && e.command[1] == 0x2A)
            parts.push_back(ToHex(Bytes(e.command.begin(), e.command.begin() + 5)));
    // Class 10 says that more parts follow and class 00 ends the chain. C0 is 192 and 41 is 65,
    // together the 257 bytes.
    const std::vector<std::string> expected = {"102A8086C0", "002A808641"};
    EXPECT_EQ(parts, expected);
}

TEST(CardSetec, PinStatusAndTheLocalRule)
{
    Bench bench;
    // For these two references the answer is 255 with no command, even though the refresh is
    // requested.
    for (uint8_t reference : {uint8_t{0x10}, uint8_t{0x81}})
    {
        PinRecord pin = Bench::Pin("", reference);
        EXPECT_EQ(bench.driver->GetPinStatus(&pin, true), 255u);
    }
    EXPECT_TRUE(bench.Sent().empty());
    // A cached value answers without a command; the refresh asks the card.
    PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
    bench.driver->SetPinStatus(&pin, 2);
    EXPECT_EQ(bench.driver->GetPinStatus(&pin, false), 2u);
    EXPECT_TRUE(bench.Sent().empty());
    // The returned count is ignored, as only the command matters. VERIFY without data asks for the
    // state of the PIN without presenting a value, so no try is used.
    bench.driver->GetPinStatus(&pin, true);
    ASSERT_EQ(bench.Sent().size(), 1u);
    EXPECT_EQ(bench.Sent()[0], "00200001");

    // Local PIN 01: P2 81 on 4.4.
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->VerifyPin(&pin), CKR_OK);
    // The record holds reference 01 with the local flag set, and P2 becomes 80 + 01 = 81. The
    // status query above went out with plain 01.
    EXPECT_EQ(bench.Sent()[0].substr(0, 8), "00200081");
    PinRecord wrong = Bench::Pin("9999");
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    // A default record carries no PIN to present. VerifyPin then answers CKR_OK without asking the
    // card, so that code alone does not prove that a PIN was checked.
    PinRecord none;
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->VerifyPin(&none), CKR_OK);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardSetec, LocalRuleOn43)
{
    // The 4.3 card: the same record goes with P2 01 and class 80.
    const Bytes atr = FromHex("3B9F94801FC30068104305014649534531C8079000");
    // Built by hand so that the card's ATR, class byte and PIN reference are all set here. The ATR
    // alone makes the factory choose the 4.3 driver.
    cardsim::Personality traits = cardsim::SetcosCard();
    traits.atr = atr;
    traits.cla = 0x80;
    cardsim::Card card(traits);
    card.AddPin(0x01, "1234");
    cardsim::SimReader reader(&card);
    ASSERT_TRUE(reader.Initialize());
    uint8_t got[40];
    uint64_t gotLength = sizeof got;
    ASSERT_EQ(reader.Open(got, &gotLength, nullptr, 0), CKR_OK);
    std::unique_ptr<CCard> driver = CreateCardSetec(&reader, got, gotLength);
    PinRecord record = Bench::Pin("1234");
    EXPECT_EQ(driver->VerifyPin(&record), CKR_OK);
    ASSERT_FALSE(card.Log().empty());
    // The last command is inspected, so others may come before it. P2 stays 01, without the 80
    // added on 4.4.
    EXPECT_EQ(ToHex(card.Log().back().command).substr(0, 8), "80200001");
}

TEST(CardSetec, UnblockAfter6985AndLockPin)
{
    // 6985 and the new PIN already verifies: 0 without a second reset.
    {
        Bench bench;
        // The new PIN equals the current one. After the refused reset a VERIFY with it succeeds,
        // so nothing has to be blocked and 002C, RESET RETRY COUNTER, appears once.
        PinRecord puk = Bench::Pin("87654321", 0x02);
        PinRecord newPin = Bench::Pin(cardsim::setcos::kUserPinValue);
        EXPECT_EQ(bench.driver->UnlockPin(&puk, &newPin), CKR_OK);
        int resets = 0;
        for (const std::string& apdu : bench.Sent())
            resets += apdu.rfind("002C", 0) == 0;
        EXPECT_EQ(resets, 1);
    }
    // 6985 and another value: the PIN is blocked, then reset, and the new
    // value verifies.
    {
        Bench bench;
        bench.card->AddPin(0x82, "87654321");
        cardsim::Pin* cardPin = bench.card->FindPin(cardsim::setcos::kUserPin);
        ASSERT_NE(cardPin, nullptr);
        // The unblocking value is stored under 82, the local form of reference 02 in the record
        // below, and the user PIN is told to accept it.
        cardPin->unblockReference = 0x82;
        PinRecord puk = Bench::Pin("87654321", 0x02);
        PinRecord newPin = Bench::Pin("5678");
        EXPECT_EQ(bench.driver->UnlockPin(&puk, &newPin), CKR_OK);
        int resets = 0;
        for (const std::string& apdu : bench.Sent())
            resets += apdu.rfind("002C", 0) == 0;
        // The first reset is refused with 6985 while the PIN still has tries left. The second one
        // follows once the driver has used those up.
        EXPECT_EQ(resets, 2);
        // Shows that the second reset both stored 5678 and gave the PIN usable tries again.
        EXPECT_EQ(bench.driver->VerifyPin(&newPin), CKR_OK);
    }
    // LockPin whose first trial value is the PIN itself: the next digit
    // in that position, and the PIN ends blocked all the same.
    {
        Bench bench;
        cardsim::Pin* cardPin = bench.card->FindPin(cardsim::setcos::kUserPin);
        // Exactly what LockPin tries first: the digit 1 padded with zero bytes. That VERIFY
        // succeeds rather than using up a try, so the driver has to move on to 2 to block the PIN.
        cardPin->value = Bytes{'1', 0, 0, 0};
        PinRecord pin = Bench::Pin("0000");
        EXPECT_EQ(bench.driver->LockPin(&pin), CKR_OK);
        EXPECT_EQ(cardPin->tries, 0);
        const std::vector<std::string> sent = bench.Sent();
        // Guards the two index accesses below, as a shorter log would be read past its end.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], "0020008104"
                           "31000000");
        EXPECT_EQ(sent[1], "0020008104"
                           "32000000");
    }
}

// The 4.3 and 3.4 cards: the proprietary key component reads (with the
// bit alignment) and raw RSA, checked against OpenSSL.
TEST(CardSetec, ProprietaryCommandsOf43And34)
{
    for (int version : {43, 34})
    {
        SCOPED_TRACE(version);
        Bench bench(version);
        ASSERT_EQ(bench.driver->typeCode, version == 43 ? CARD_TYPE_SETEC43 : CARD_TYPE_SETEC);
        CardPath path = Bench::Path("3F0050154B01");
        auto key = std::make_unique<CardKeyRecord>();
        ASSERT_EQ(bench.driver->ReadPublicKey(&path, key.get()), CKR_OK);
        Bytes modulus, exponent;
        ASSERT_TRUE(bench.card->FindKey(cardsim::setcos::kKeyReference)->RsaPublicParts(modulus, exponent));
        EXPECT_EQ(Bytes(key->modulus, key->modulus + key->modulusLength), modulus);
        EXPECT_EQ(Bytes(key->publicExponent, key->publicExponent + key->publicExponentLength), exponent);

        // A raw block signed: OpenSSL takes the signature back to it.
        EXPECT_EQ(key->keySize, 1024u);
        // Builds a PKCS#1 v1.5 block by hand: 00 01, then 90 bytes FF, a 00 at index 92 and the 35
        // data bytes, 128 in all. With the raw mechanism the driver adds no padding of its own.
        Bytes block(128, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        const Bytes digestInfo(35, 0x24);
        block[128 - 36] = 0x00;
        std::copy(digestInfo.begin(), digestInfo.end(), block.end() - 35);
        PinRecord pin = Bench::Pin(cardsim::setcos::kUserPinValue);
        Bytes out(128);
        CardSpan input{block.size(), block.data()};
        CardSpan output{out.size(), out.data()};
        ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &path, &pin, &input, &output), CKR_OK);
        EVP_PKEY* pub = bench.Public();
        EXPECT_TRUE(Verifies(pub, digestInfo, out.data(), output.length));
        EVP_PKEY_free(pub);
        const std::string cla = version == 43 ? "80" : "A0";
        // C0 is GET RESPONSE, so the signature is fetched by a separate command, sent with the
        // class byte of the version.
        EXPECT_EQ(bench.Sent().back().substr(0, 4), cla + "C0");
        bool proprietary = false;
        // The data length 82 is 130: one byte 81, one byte 00 and the 128-byte block, whose own
        // first 00 is the last byte of this prefix.
        for (const std::string& apdu : bench.Sent())
            proprietary |= apdu.rfind(cla + "8C000082810000", 0) == 0;
        EXPECT_TRUE(proprietary) << "length + 1 (129), 00 and the block";
        // The PIN goes by its reference as it stands.
        bool verify = false;
        for (const std::string& apdu : bench.Sent())
            verify |= apdu.rfind(cla + "20000104", 0) == 0;
        EXPECT_TRUE(verify);
    }
}

TEST(CardSetec, AdministratorKeyByChallenge)
{
    Bench bench;
    PinRecord admin;
    admin.pinType = CARD_PIN_SO;
    // For this PIN type the value is a key. It is used to answer the card's challenge, as the two
    // commands below show.
    admin.SetValue(bench.state->adminKey.data(), bench.state->adminKey.size());
    EXPECT_EQ(bench.driver->VerifyPin(&admin), CKR_OK);
    EXPECT_TRUE(bench.state->adminAuthenticated);
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_EQ(sent.size(), 2u);
    // GET CHALLENGE for eight bytes, then EXTERNAL AUTHENTICATE with an eight-byte answer.
    EXPECT_EQ(sent[0], "0084000008");
    EXPECT_EQ(sent[1].substr(0, 10), "0082000108");
    // Another key: refused.
    Bytes wrong = bench.state->adminKey;
    wrong[0] ^= 0x10;
    admin.SetValue(wrong.data(), wrong.size());
    EXPECT_NE(bench.driver->VerifyPin(&admin), CKR_OK);
    // The flag was true after the first half, so a failed attempt also has to take away the rights
    // gained earlier.
    EXPECT_FALSE(bench.state->adminAuthenticated);
}

TEST(CardSetec, ListFilesWalksTheDirectories)
{
    Bench bench;
    Bytes text(4096);
    CardSpan output{text.size(), text.data()};
    ASSERT_EQ(bench.driver->ListFiles(&output), CKR_OK);
    const std::string listed(text.begin(), text.begin() + static_cast<long>(output.length));
    // The MF's EF(DIR) and every EF of the application DF below it.
    for (const char* file : {"3F002F00;", "3F0050155031;", "3F0050154402;", "3F0050154B01;"})
        EXPECT_NE(listed.find(file), std::string::npos) << file << " in " << listed;
    output = {4, text.data()};
    EXPECT_EQ(bench.driver->ListFiles(&output), CKR_BUFFER_TOO_SMALL);
    // On failure the length is the size needed, so a caller can allocate that much and call again.
    EXPECT_EQ(output.length, listed.size());
}

TEST(CardSetec, ListFilesEndsOnACardThatListsADirectoryInItself)
{
    // Every path selects a directory, and every directory answers that it
    // holds eight directories 5015: without a bound the walk would not end.
    cardsim::Personality traits = cardsim::SetcosCard();
    // Replaces SELECT. In the answer, tag 82 with value 38 marks a directory and tag 83 gives its
    // identifier, 5015.
    traits.handlers[0xA4] = [](cardsim::Card&, const cardsim::CommandApdu&)
    { return cardsim::ResponseApdu(FromHex("6F0C81020000820138830250158A0105")); };
    // P2 01 gets the eight directory entries and other values get 6A82, not found. No plain file
    // is ever listed, which is why the text below stays empty with CKR_OK.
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
    Bytes text(64);
    CardSpan output{text.size(), text.data()};
    EXPECT_EQ(driver->ListFiles(&output), CKR_OK);
    EXPECT_EQ(output.length, 0u);
    // With eight entries in each directory the levels hold 8, 64, 512 and then 4096 visits, so
    // this limit leaves no room for a full fourth level.
    EXPECT_LT(card.Log().size(), 1000u) << "the walk is bounded";
}

TEST(CardSetec, SecureMessagingKeysOnlyFromTheDeploymentsMasterKey)
{
    uint8_t keys[3][16];
    const Bytes master = FromHex("0123456789ABCDEFFEDCBA9876543210");
    {
        // No master key set: nothing derived, the outputs untouched.
        PrivateConfiguration config;
        Bench bench;
        // A known pattern in the outputs shows that they are not written. The call still answers
        // CKR_OK, so the code alone does not tell a caller that keys were derived.
        std::memset(keys, 0xAB, sizeof keys);
        EXPECT_EQ(bench.driver->DeriveSecureMessagingKeys(keys[0], keys[1], keys[2]), CKR_OK);
        EXPECT_EQ(Bytes(keys[0], keys[0] + 16), Bytes(16, 0xAB));
    }
    PrivateConfiguration config;
    // The setting pairs the first six serial bytes, in hex, with the master key after a colon.
    config.Global("[SmartCard SetCOS]\nSecureMessagingMasterKey=" +
                  ToHex(Bytes{'S', 'E', 'T', 'C', '0', '0'}) + ":" + ToHex(master) + "\n");
    Bench bench;
    ASSERT_EQ(bench.driver->DeriveSecureMessagingKeys(keys[0], keys[1], keys[2]), CKR_OK);
    // The block of the serial "SETC00" "31234567", enciphered by OpenSSL.
    Bytes block = FromHex("3030"
                          "00000000"
                          "F000"
                          "303000000000"
                          "0F00");
    const std::string serial = "31234567";
    // Packs two decimal digits into one byte, with the cast dropping the carry. For "23", 32 + 0D
    // is 3F, shifted to 3F0, and adding 33 gives 423, which is cut to 23. The four bytes become 31
    // 23 45 67.
    for (int i = 0; i < 4; ++i)
        block[2 + i] = static_cast<uint8_t>(((serial[2 * i] + 0x0D) << 4) + serial[2 * i + 1]);
    // Both halves share these six bytes and differ in the seventh, F0 against 0F, so ECB does not
    // encipher them to the same eight bytes.
    std::copy(block.begin(), block.begin() + 6, block.begin() + 8);
    for (int k = 0; k < 3; ++k)
    {
        Bytes plain = block;
        // The last byte of each half is the key number, 1 to 3, and is all that separates the
        // three derived keys.
        plain[7] = plain[15] = static_cast<uint8_t>(k + 1);
        Bytes expected(16);
        int n = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, master.data(), nullptr);
        // The input is exactly two DES blocks, so EncryptUpdate alone delivers all 16 bytes and no
        // final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), 16);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(Bytes(keys[k], keys[k] + 16), expected) << k;
    }
}

TEST(CardSetec, PinAndKeyDataNeverReachTheTrace)
{
    TraceCapture trace;
    // Data tracing has to be on, as otherwise the trace would say nothing about how the driver
    // treats these commands.
    CardGlobalSettings().traceApduData.store(true);
    Bench bench;
    PinRecord right = Bench::Pin(cardsim::setcos::kUserPinValue);
    PinRecord fresh = Bench::Pin("5678");
    EXPECT_EQ(bench.driver->ChangePin(&right, &fresh), CKR_OK);
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);
    PinRecord puk = Bench::Pin("87654321", 0x02);
    // The result is ignored, since the call is here only to send commands that carry the
    // unblocking value.
    bench.driver->UnlockPin(&puk, &fresh);
    PinRecord admin;
    admin.pinType = CARD_PIN_SO;
    admin.SetValue(bench.state->adminKey.data(), bench.state->adminKey.size());
    EXPECT_EQ(bench.driver->VerifyPin(&admin), CKR_OK);
    CardGlobalSettings().traceApduData.store(false);
    // The headers of VERIFY and EXTERNAL AUTHENTICATE have to appear, which proves that the
    // capture was really recording.
    EXPECT_TRUE(trace.Contains("00 20 00 81")) << trace.All();
    EXPECT_TRUE(trace.Contains("00 82 00 01")) << trace.All();
    for (const char* value : {"31323334", "35363738", "38373635"})
        EXPECT_FALSE(trace.Contains(value)) << value << "\n" << trace.All();
}

TEST(CardSetec, BerLengthForms)
{
    struct Case
    {
        const char* bytes;
        uint64_t value;
        bool fits;
    };
    // The same length 3 in the short, 81 and 82 forms, then three refusals: 04 with only three
    // bytes behind it, 83 00 00 03 with one byte left, and 80, which gives no definite length.
    const Case cases[] = {{"03AABBCC", 3, true},  {"8103AABBCC", 3, true},  {"820003AABBCC", 3, true},
                          {"04AABBCC", 0, false}, {"83000003AA", 0, false}, {"80", 0, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        const Bytes b = FromHex(c.bytes);
        uint64_t remaining = b.size();
        const uint8_t* value = nullptr;
        uint64_t length = 0;
        const uint8_t* after = CardBerLength(b.data(), &remaining, &value, &length, b.data());
        ASSERT_EQ(after != nullptr, c.fits);
        if (c.fits)
        {
            EXPECT_EQ(length, c.value);
            // The returned pointer lies behind the value, not behind the length field. For 82 00
            // 03 AA BB CC it moves six bytes and remaining goes from 6 to 0.
            EXPECT_EQ(after, b.data() + b.size());
            EXPECT_EQ(remaining, 0u);
        }
    }
}

} // namespace
} // namespace setcos_card_test
