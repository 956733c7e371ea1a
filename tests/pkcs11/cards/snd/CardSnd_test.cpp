// The SND (CosmopolIC) driver against the simulated card in process (the
// card of tests/data/snd/image.txt): identity and chunk sizes, the status
// words, the key directory handed out as a PKCS#15 PrKDF (decoded by the
// PKCS#15 coder), PIN status, PIN 2 after PIN 1 with the remembered PIN 1
// and its wiping, change and unblock, and the raw RSA command in one or
// two parts checked by OpenSSL.
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/snd/CCardSND.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Key.h"
#include "cardsim/SimReader.h"
#include "cardsim/Tool.h"
#include "cardsim/snd/SndCard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace snd_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Drives the SND driver against a simulated card in the same process and judges it by its return
// codes and by the exact commands that reached the card. Apart from the status word test, the
// tests build a Bench, which wires card, reader and driver, selects the application and empties
// the command log, so Sent() shows only what the test caused. Retry counters, the remembered PIN 1
// and the log live on inside one Bench, so the steps of a test depend on their order. RSA results
// are checked with OpenSSL or with the simulated key itself.
const Bytes kPkcs15Aid = FromHex("A000000063504B43532D3135");
const std::string kSelectApp = "00A404000CA000000063504B43532D3135";

struct Bench
{
    explicit Bench(uint64_t maxTransfer = 255)
    {
        std::string error;
        card = cardsim::MakeSndCard("", &error);
        // Only EXPECT checks are possible here, because the fatal ASSERT macros of GoogleTest
        // return from the function and cannot be used in a constructor.
        EXPECT_NE(card, nullptr) << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        // The limit is set before the driver is created and selected, so the driver can fit its
        // chunk sizes to it.
        reader->maxTransfer = maxTransfer;
        std::unique_ptr<CCard> made = CreateCardSND(reader.get(), atr, atrLength);
        // Ownership moves from the base pointer to the derived one. The cast is unchecked, so it
        // relies on CreateCardSND making a CCardSND.
        driver.reset(static_cast<CCardSND*>(made.release()));
        EXPECT_EQ(driver->SelectAID(kPkcs15Aid.data(), kPkcs15Aid.size(), nullptr), CKR_OK);
        // Drops the commands of opening and selecting, so that a test can expect an exact or an
        // empty list of commands.
        card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // The VERIFY commands sent, by P2 and data length.
    std::vector<std::string> Verifies() const
    {
        // Two hex digits stand for one byte, so characters 6 to 9 are P2 and the length byte: 00
        // 20 00 01 04 gives "0104". A VERIFY of four header bytes alone would give P2 only.
        std::vector<std::string> verifies;
        for (const std::string& command : Sent())
            if (command.substr(0, 4) == "0020")
                verifies.push_back(command.substr(6, 4));
        return verifies;
    }
    static PinRecord Pin(uint8_t type, const std::string& value)
    {
        PinRecord pin;
        pin.pinType = type;
        // Only the exact type CARD_PIN_USER2 gets reference 02. A type with the unblock flag added
        // to PIN 1 therefore carries 01, the reference of the PIN to be reset.
        pin.reference = type == CARD_PIN_USER2 ? 0x02 : 0x01;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }
    static CardPath Path(const std::string& hex)
    {
        CardPath path;
        const Bytes bytes = FromHex(hex);
        path.SetPath(bytes.data(), bytes.size());
        return path;
    }
    // The order of these members matters: they are destroyed from the last to the first, so the
    // driver goes before the reader it points to, and the reader before its card.
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardSND> driver;
};

TEST(CardSnd, IdentityAndChunks)
{
    struct Case
    {
        uint64_t transfer;
        uint8_t read;
        uint8_t write;
    };
    // A limit of 130 brings both chunks down to 128, while 254 and 255 leave 252 for reading and
    // 192 for writing. A limit of 0 gives the same sizes as 255 and so does not mean that nothing
    // can be sent.
    for (const Case& c : {Case{255, 252, 192}, Case{254, 252, 192}, Case{130, 128, 128}, Case{0, 252, 192}})
    {
        Bench bench(c.transfer);
        EXPECT_EQ(bench.driver->readChunk, c.read) << c.transfer;
        EXPECT_EQ(bench.driver->writeChunk, c.write) << c.transfer;
    }
    Bench bench;
    CCardSND& card = *bench.driver;
    EXPECT_EQ(card.typeCode, CARD_TYPE_SND);
    EXPECT_STREQ(card.manufacturer, "Oberthur");
    EXPECT_STREQ(card.model, "CosmopolIC");
    EXPECT_EQ(card.versionMajor, 2);
    EXPECT_EQ(card.versionMinor, 40);
    EXPECT_EQ(card.classByte, 0x00);
    // Room for a single entry is enough for the call to succeed, and that entry is raw RSA.
    CK_MECHANISM_TYPE list[1] = {};
    CK_ULONG count = 1;
    ASSERT_EQ(card.GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[0], CKM_RSA_X_509);
    CK_MECHANISM_INFO info = {};
    ASSERT_EQ(card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    // Hashing and padding are left to the caller: a mechanism that combines them with RSA is
    // refused by the driver.
    EXPECT_EQ(card.GetMechanismInfo(CKM_SHA256_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    CardKeyRecord key;
    CardPath keyPath = Bench::Path("4B01");
    // The path names a key that the card does hold, as the RSA test shows, and reading its public
    // half still fails.
    EXPECT_EQ(card.ReadPublicKey(&keyPath, &key), CKR_FUNCTION_FAILED);
}

TEST(CardSnd, StatusWords)
{
    // No reader is needed, since translating a status word sends nothing to a card.
    CCardSND card(nullptr, nullptr, 0);
    // Neighbouring values mark where the answers change: 9F00 is a success but 9F10 an error, and
    // 63C0, with no tries left, is a locked PIN while 63C1 is merely a wrong one.
    const std::pair<uint16_t, CK_RV> cases[] = {
        {0x9000, CKR_OK},
        {0x6120, CKR_OK},
        {0x9F00, CKR_OK},
        {0x9F10, CKR_DEVICE_ERROR},
        {0x9100, CKR_OK},
        {0x9400, CKR_DEVICE_ERROR},
        {0x63C0, CKR_PIN_LOCKED},
        {0x63C1, CKR_PIN_INCORRECT},
        {0x6981, CARD_RV_OBJECT_EXISTS},
        {0x6983, CKR_PIN_LOCKED},
        {0x6984, CKR_DEVICE_ERROR},
        {0x9840, CKR_PIN_LOCKED},
        {0x9880, CKR_PIN_LOCKED},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x9850, CKR_DEVICE_MEMORY},
        {0x9210, CKR_DEVICE_MEMORY},
        {0x6B00, CKR_DEVICE_ERROR},
    };
    for (const auto& [sw, rv] : cases)
        EXPECT_EQ(card.CheckStatusWord(sw), rv) << std::hex << sw;
}

// The card's key directory, as the card holds it.
Bytes CardDirectory(cardsim::Card& card)
{
    // A missing file gives empty bytes, so the size check of the caller fails cleanly instead of a
    // null pointer being followed.
    cardsim::File* file = card.Files().FindPath(&card.Files().Mf(), FromHex("50154401"));
    return file != nullptr ? file->content : Bytes();
}

TEST(CardSnd, KeyDirectoryBecomesAPkcs15PrivateKeyDirectory)
{
    Bench bench;
    const Bytes own = CardDirectory(*bench.card);
    // The length matters to the driver: the end of this test shows that a directory of 160 bytes
    // is handed out unconverted.
    ASSERT_EQ(own.size(), 164u);
    uint8_t out[300];
    CardSpan output{sizeof out, out};
    CardPath path = Bench::Path("4401");
    ASSERT_EQ(bench.driver->ReadFile(&path, &output, nullptr, 0), CKR_OK);
    ASSERT_EQ(output.length, 159u);

    struct Entry
    {
        const char* label;
        // Offset of the 20-byte key identifier inside the card's own directory, from which the
        // converted entry must have taken it unchanged.
        size_t idAt;
        const char* usage;
        const char* keyPath;
    };
    const Entry entries[] = {{"key aut + enc", 30, "74", "4b01"}, {"key sign", 121, "0040", "4b02"}};
    uint64_t at = 0;
    for (const Entry& e : entries)
    {
        SCOPED_TRACE(e.label);
        Pkcs15PrivateKeyObject key;
        // Tag and one length byte come before the contents. This holds only for the short DER
        // form, that is for contents below 128 bytes.
        const uint64_t size = 2 + out[at + 1];
        ASSERT_EQ(CDerPkcs15::DecodePrivateKeyObject(&key, out + at, size), kDerOk);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.common.label.data), key.common.label.length),
                  e.label);
        EXPECT_EQ(
            Bytes(key.key.iD.data, key.key.iD.data + key.key.iD.length),
            Bytes(own.begin() + static_cast<long>(e.idAt), own.begin() + static_cast<long>(e.idAt) + 20));
        EXPECT_EQ(cardsim::ToHex(Bytes(key.key.usage.data, key.key.usage.data + key.key.usage.length)),
                  cardsim::ToHex(FromHex(e.usage)));
        // Both sides pass through ToHex, so the lower-case digits in the table do not matter.
        EXPECT_EQ(cardsim::ToHex(Bytes(key.rsa.value.reference.path.efidOrPath.data,
                                       key.rsa.value.reference.path.efidOrPath.data +
                                           key.rsa.value.reference.path.efidOrPath.length)),
                  cardsim::ToHex(FromHex(e.keyPath)));
        EXPECT_EQ(key.rsa.modulusLength.value, 1024u);
        at += size;
    }
    // The two objects fill the output completely, with no bytes between or after them.
    EXPECT_EQ(at, 159u);
    // OpenSSL reads the same two objects.
    const std::string derFile = ::testing::TempDir() + "snd-prkdf-" + std::to_string(getpid()) + ".der";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before openssl opens it. The process number in the name keeps parallel
    // runs apart.
    std::ofstream(derFile, std::ios::binary).write(reinterpret_cast<const char*>(out), 159);
    const auto [status, text] = cardsim::RunTool("openssl", {"asn1parse", "-inform", "DER", "-in", derFile});
    std::remove(derFile.c_str());
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find(":key aut + enc"), std::string::npos) << text;
    EXPECT_NE(text.find(":key sign"), std::string::npos) << text;
    // OpenSSL prints an octet string as a hex dump; the first key's identifier is bytes 30 to 49
    // of the card's directory.
    EXPECT_NE(text.find("[HEX DUMP]:" + ToHex(Bytes(own.begin() + 30, own.begin() + 50))), std::string::npos)
        << text;
    EXPECT_NE(text.find("[HEX DUMP]:4B02"), std::string::npos) << text;

    // The same file by its full path, and a directory of another length,
    // stay as read.
    output.length = sizeof out;
    CardPath full = Bench::Path("3F0050154401");
    ASSERT_EQ(bench.driver->ReadFile(&full, &output, nullptr, 0), CKR_OK);
    EXPECT_EQ(Bytes(out, out + output.length), own);
    cardsim::File* file = bench.card->Files().FindPath(&bench.card->Files().Mf(), FromHex("50154401"));
    // Shortens the file inside the card itself. The variable own is a copy and still holds all 164
    // bytes to compare with.
    file->content.resize(160);
    // The length field is the room before a read and the number of bytes read afterwards, so it is
    // set again before each reuse.
    output.length = sizeof out;
    ASSERT_EQ(bench.driver->ReadFile(&path, &output, nullptr, 0), CKR_OK);
    EXPECT_EQ(Bytes(out, out + output.length), Bytes(own.begin(), own.begin() + 160));
}

TEST(CardSnd, PinTwoAfterPinOne)
{
    Bench bench;
    PinRecord first = Bench::Pin(CARD_PIN_USER1, "1234");
    PinRecord second = Bench::Pin(CARD_PIN_USER2, "5678");
    // Without PIN 1 (and no single-sign-on cache) the card refuses PIN 2.
    EXPECT_NE(bench.driver->VerifyPin(&second), CKR_OK);
    EXPECT_EQ(bench.Verifies(), std::vector<std::string>{"0204"});

    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->VerifyPin(&first), CKR_OK);
    EXPECT_TRUE(bench.driver->HasRememberedPin());
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->VerifyPin(&second), CKR_OK);
    // The driver repeats the remembered PIN 1 by itself right before PIN 2, although the caller
    // asked for PIN 2 only.
    EXPECT_EQ(bench.Verifies(), (std::vector<std::string>{"0104", "0204"}));
    // The verification leaves the status unknown.
    EXPECT_EQ(bench.driver->CCard::GetPinStatus(&second, false), 255u);

    // A failed PIN 1 drops the remembered one: PIN 2 goes alone again.
    PinRecord wrong = Bench::Pin(CARD_PIN_USER1, "0000");
    // This wrong attempt uses one of the three tries of PIN 1, which is why the status below is 2.
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_FALSE(bench.driver->HasRememberedPin());
    bench.card->ClearLog();
    // The result is of no interest here, only the list of commands it causes.
    bench.driver->VerifyPin(&second);
    EXPECT_EQ(bench.Verifies(), std::vector<std::string>{"0204"});

    // The status by an empty VERIFY: the tries left after one wrong PIN.
    EXPECT_EQ(bench.driver->GetPinStatus(&first, true), 2u);
    bench.card->ClearLog();
    // With false the stored status is returned, so the card sees no command.
    EXPECT_EQ(bench.driver->GetPinStatus(&first, false), 2u);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardSnd, ChangeAndUnblock)
{
    Bench bench;
    PinRecord old = Bench::Pin(CARD_PIN_USER1, "1234");
    PinRecord fresh = Bench::Pin(CARD_PIN_USER1, "4321");
    ASSERT_EQ(bench.driver->ChangePin(&old, &fresh), CKR_OK);
    // The eight data bytes are the old PIN followed by the new one, 31323334 for 1234 and 34333231
    // for 4321, with no separator or padding.
    EXPECT_EQ(bench.Sent().back(), "80240001083132333434333231");
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);

    // The unblocking PIN 03 resets PIN 1: refused while PIN 1 has tries
    // left (6985), a new PIN of a wrong length is 6A80.
    bench.card->AddPin(0x03, "87654321");
    // Tells the simulated card that PIN 03 may reset PIN 01.
    bench.card->FindPin(0x01)->unblockReference = 0x03;
    PinRecord puk = Bench::Pin(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, "87654321");
    EXPECT_EQ(bench.driver->UnlockPin(&puk, &old), CKR_FUNCTION_FAILED);
    PinRecord wrong = Bench::Pin(CARD_PIN_USER1, "0000");
    // Uses up the three tries of PIN 1, since the card accepts the unblocking command only for a
    // blocked PIN.
    for (int i = 0; i < 3; ++i)
        bench.driver->VerifyPin(&wrong);
    PinRecord tooShort = Bench::Pin(CARD_PIN_USER1, "12");
    EXPECT_EQ(bench.driver->UnlockPin(&puk, &tooShort), CKR_PIN_INVALID);
    // The refused short PIN has not spoiled the unblocking. The old value serves as the new PIN,
    // undoing the change made above.
    ASSERT_EQ(bench.driver->UnlockPin(&puk, &old), CKR_OK);
    // The data is 0C, or 12, bytes long: eight of the unblocking PIN and four of the new PIN. P2
    // names the PIN being reset, not the unblocking one.
    EXPECT_EQ(bench.Sent().back(), "802200010C383736353433323131323334");
    EXPECT_EQ(bench.driver->VerifyPin(&old), CKR_OK);
}

TEST(CardSnd, RawRsaInOneOrTwoCommands)
{
    Bench bench;
    // A 2048-bit key in key file 4B03 for the 256-byte block.
    std::unique_ptr<cardsim::Key> large = cardsim::Key::GenerateRsa(0x03, 2048, cardsim::kUsageSign, 0x01);
    ASSERT_NE(large, nullptr);
    // Taken before the key is moved into the card, after which the pointer is empty.
    const Bytes publicDer = large->PublicDer();
    bench.card->AddKey(std::move(large));
    // The key path used below names a file, so 4B03 is added under 5015 beside the key object
    // itself.
    bench.card->Files()
        .FindPath(&bench.card->Files().Mf(), FromHex("5015"))
        ->AddTransparent(0x4B03, Bytes(4));
    PinRecord pin = Bench::Pin(CARD_PIN_USER1, "1234");

    // d2i_PUBKEY moves the pointer it is given, so it works on a copy.
    const unsigned char* p = publicDer.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicDer.size()));
    ASSERT_NE(key, nullptr);
    // The leading zero byte keeps the number below the 2048-bit modulus, as raw RSA requires.
    Bytes block(256, 0x00);
    block[1] = 0x01;
    for (size_t i = 2; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i);
    uint8_t out[300];
    CardSpan in{block.size(), block.data()};
    CardSpan output{sizeof out, out};
    CardPath keyPath = Bench::Path("4B03");
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &keyPath, &pin, &in, &output), CKR_OK);
    ASSERT_EQ(output.length, 256u);
    std::vector<std::string> computes;
    for (const std::string& command : bench.Sent())
        if (command.substr(0, 4) == "80DA")
            computes.push_back(command.substr(0, 10));
    // One short command carries at most 255 bytes, so 256 go out as FF and 01 bytes, numbered 01
    // and 02 in P2.
    EXPECT_EQ(computes, (std::vector<std::string>{"80DA0101FF", "80DA010201"}));
    // The result is fetched with GET RESPONSE, whose final 00 asks for up to 256 bytes.
    EXPECT_EQ(bench.Sent().back(), "00C0000000");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes recovered(256);
    size_t got = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &got, out, output.length), 1);
    EXPECT_EQ(recovered, block);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    // 128 bytes in one command with the card's key 01.
    bench.card->ClearLog();
    Bytes small(128, 0x00);
    small[1] = 0x33;
    CardSpan smallIn{small.size(), small.data()};
    output.length = sizeof out;
    CardPath first = Bench::Path("4B01");
    // The driver computes raw RSA for CKM_RSA_PKCS too: all 128 bytes come back and no padding is
    // removed, although this block has no valid padding.
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &first, &pin, &smallIn, &output), CKR_OK);
    EXPECT_EQ(output.length, 128u);
    Bytes check;
    // Signing and decrypting are the same private-key computation in raw RSA, so the simulated
    // key's own signature is the expected plaintext.
    ASSERT_TRUE(bench.card->FindKey(0x01)->Sign(cardsim::Mechanism::RsaRaw, "", small, check));
    EXPECT_EQ(Bytes(out, out + output.length), check);

    // 257 bytes: 6 and no compute command; an output room below the input:
    // 336 before any command.
    bench.card->ClearLog();
    Bytes over(257, 0x01);
    CardSpan overIn{over.size(), over.data()};
    output.length = sizeof out;
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &overIn, &output), CKR_FUNCTION_FAILED);
    // Other commands may have been sent before the length was refused, so only the compute command
    // is looked for.
    for (const std::string& command : bench.Sent())
        EXPECT_NE(command.substr(0, 4), "80DA");
    bench.card->ClearLog();
    // One byte less than the 128 bytes of input, which a raw RSA result would need in full.
    CardSpan tight{127, out};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &first, &pin, &smallIn, &tight), CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(bench.Sent().empty());
}

} // namespace
} // namespace snd_card_test
