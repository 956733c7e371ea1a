// The Proton / Prisma EP driver against the simulated card in process (the
// card of tests/data/proton/image.txt): identity and mechanisms, the status
// words, SELECT with the 6D00 retry and the file size, the PIN block,
// reads and writes, signatures and decryption checked by OpenSSL, and the
// refusals: input that does not fit the padding, outputs too small.
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/proton/CCardProton.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/proton/ProtonCard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace proton_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Most tests here run the driver on a simulated card in the same process. Bench loads the card
// from an image, puts a reader on it, opens it for the ATR, makes the driver from that ATR and
// selects the application, in that order because each step needs the one before. A test then calls
// the driver and judges it by return codes, output buffers and the card's command log. That log is
// shared state, so a test clears it before a step that must be judged alone. The status word test
// needs no Bench.
struct Bench
{
    // Checks with EXPECT, since gtest's ASSERT macros return from the function and do not compile
    // in a constructor.
    explicit Bench(cardsim::Personality personality = cardsim::ProtonCard())
    {
        std::string error;
        card = cardsim::MakeImageCard(std::move(personality), "", "proton/image.txt", &error);
        EXPECT_NE(card, nullptr) << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardProton(reader.get(), atr, atrLength);
        // Ownership passes from the base pointer to a pointer of the concrete type. The cast has
        // no run-time check and relies on the factory making a CCardProton.
        driver.reset(static_cast<CCardProton*>(made.release()));
        const Bytes aid = FromHex(cardsim::proton::kApplication);
        EXPECT_EQ(driver->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
        // Drops the application SELECT from the log, so that a test counts only the commands it
        // causes itself.
        card->ClearLog();
    }
    // The commands alone, oldest first, as hex strings that tests compare whole or by prefix.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    std::string Exchanges() const
    {
        std::string text;
        for (const cardsim::Exchange& e : card->Log())
            text += ToHex(e.command) + " -> " + ToHex(e.response) + "\n";
        return text;
    }
    // The string is hex, so "1234" becomes the two bytes 12 34 and not four characters. Reference
    // 0x01 matches the P2 byte of the VERIFY that PinBlock expects.
    static PinRecord Pin(const std::string& hex)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = 0x01;
        const Bytes value = FromHex(hex);
        pin.SetValue(value.data(), value.size());
        return pin;
    }
    // For file reads and writes the reference serves as the byte offset; tests that only select a
    // file or use a key leave it at 0.
    static CardPath Path(const std::string& hex, uint64_t reference = 0)
    {
        CardPath path;
        const Bytes bytes = FromHex(hex);
        path.SetPath(bytes.data(), bytes.size());
        path.reference = reference;
        return path;
    }
    // The caller owns the returned key and must free it with EVP_PKEY_free. d2i_PUBKEY advances
    // the pointer it is given, hence the separate p.
    EVP_PKEY* Public() const
    {
        const Bytes der = card->FindKey(0x01)->PublicDer();
        const unsigned char* p = der.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    // The reader holds a plain pointer to the card, and the driver is made on a plain pointer to
    // the reader. Members are destroyed in reverse order, so this order lets the driver go first
    // and the card last.
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardProton> driver;
};

// The PIN 1234 as the card keeps it: BCD digits padded with F.
const char* const kPin = "1234FFFFFFFFFFFF";

TEST(CardProton, IdentityAndMechanisms)
{
    Bench bench;
    CCardProton& card = *bench.driver;
    EXPECT_EQ(card.typeCode, CARD_TYPE_PROTON);
    EXPECT_STREQ(card.manufacturer, "Proton");
    EXPECT_STREQ(card.model, "Prisma EP");
    EXPECT_EQ(card.classByte, 0x80);
    EXPECT_EQ(card.versionMajor, 0);
    EXPECT_EQ(card.versionMinor, 0);

    // Starts at 5 to prove that a query without a list overwrites the count. With a list and room
    // for 0 entries the call fails but still reports the 1 entry needed.
    CK_ULONG count = 5;
    EXPECT_EQ(card.GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_MECHANISM_TYPE list[2] = {};
    count = 0;
    EXPECT_EQ(card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    ASSERT_EQ(card.GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], CKM_RSA_X_509);
    CK_MECHANISM_INFO info = {};
    ASSERT_EQ(card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 1024u);
    EXPECT_EQ(info.flags, 0x67B01u);
    // Only raw RSA is listed, although Sign and Decrypt also take CKM_RSA_PKCS in the tests below,
    // where the driver handles the padding.
    EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);

    PinRecord pin = Bench::Pin(kPin);
    EXPECT_EQ(card.ChangePin(&pin, &pin), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(card.UnlockPin(&pin, &pin), CKR_FUNCTION_NOT_SUPPORTED);
    // Covers the whole test: the queries and the refused PIN change and unlock are all answered
    // without a command to the card.
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardProton, StatusWords)
{
    // Mapping a status word needs neither reader nor ATR, so the driver is built on nothing.
    CCardProton card(nullptr, nullptr, 0);
    // 63C0 and 63C2 give the same result: the try counter in the last digit is not turned into a
    // locked PIN, even at 0. 6A82 shows an error without a code of its own ending as
    // CKR_DEVICE_ERROR.
    const std::pair<uint16_t, CK_RV> cases[] = {
        {0x9000, CKR_OK},
        {0x6110, CKR_OK},
        {0x9F20, CKR_OK},
        {0x9100, CKR_DEVICE_ERROR},
        {0x63C0, CKR_PIN_INCORRECT},
        {0x63C2, CKR_PIN_INCORRECT},
        {0x6981, CARD_RV_OBJECT_EXISTS},
        {0x6983, CKR_PIN_LOCKED},
        {0x6984, CKR_PIN_LOCKED},
        {0x9840, CKR_PIN_LOCKED},
        {0x9880, CKR_PIN_LOCKED},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x9210, CKR_DEVICE_MEMORY},
        {0x9240, CKR_DEVICE_MEMORY},
        {0x9850, CKR_DEVICE_MEMORY},
        {0x6A82, CKR_DEVICE_ERROR},
    };
    for (const auto& [sw, rv] : cases)
        EXPECT_EQ(card.CheckStatusWord(sw), rv) << std::hex << sw;
}

TEST(CardProton, SelectRetriesAfter6D00AndTakesTheSize)
{
    // A card that lost its application answers 6D00 to the first SELECT.
    cardsim::Personality personality = cardsim::ProtonCard();
    // Held by shared_ptr so that the lambda, which is not mutable, can clear the flag, and copies
    // of the handler share it.
    auto forgotten = std::make_shared<bool>(true);
    const cardsim::Handler select = personality.handlers[0xA4];
    personality.handlers[0xA4] = [forgotten, select](cardsim::Card& card, const cardsim::CommandApdu& command)
    {
        // The class byte singles out the driver's file SELECTs. The application SELECT goes out
        // with class 00, so the one in Bench's constructor passes through and leaves the flag set
        // for the test.
        if (command.cla == 0x80 && *forgotten)
        {
            *forgotten = false;
            return cardsim::ResponseApdu(0x6D00);
        }
        return select(card, command);
    };
    Bench bench(std::move(personality));
    CardPath path = Bench::Path("3F004D500101");
    ASSERT_EQ(bench.driver->SelectFile(&path, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(bench.driver->fileSize, 40u);
    // The path goes out without its leading 3F00, as four bytes under P1 08. After 6D00 the
    // application is selected and the same SELECT repeated, then GET RESPONSE fetches 0C, that is
    // 12, bytes.
    const std::vector<std::string> expected = {"80A40800044D500101", "00A404000AA0000000185052495341",
                                               "80A40800044D500101", "00C000000C"};
    EXPECT_EQ(bench.Sent(), expected);

    // A 2-byte id goes with P1 00 after the application; 3F00 alone
    // without data, repeated with the length of a 6Cxx answer.
    bench.card->ClearLog();
    CardPath fid = Bench::Path("0101");
    ASSERT_EQ(bench.driver->SelectFile(&fid, nullptr, nullptr), CKR_OK);
    CardPath mf = Bench::Path("3F00");
    ASSERT_EQ(bench.driver->SelectFile(&mf, nullptr, nullptr), CKR_OK) << bench.Exchanges();
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], "00A404000AA0000000185052495341");
    EXPECT_EQ(sent[1], "80A40000020101");
    EXPECT_EQ(sent[3], "80A4000000");
    // The same header again, its last byte now 0C, the 12 bytes the card has to give.
    EXPECT_EQ(sent[4], "80A400000C");
    // Selecting the MF leaves the size at 0, so the 40 of the file selected earlier does not
    // linger.
    EXPECT_EQ(bench.driver->fileSize, 0u);
}

TEST(CardProton, PinBlock)
{
    struct Case
    {
        const char* value;
        const char* block; // VERIFY's data
        CK_RV rv;
    };
    // The first byte is 0x20 plus the digit count: 12345 has five digits, so 0x25 is followed by
    // 12 34 5F FF FF FF FF. A value shorter than seven bytes is filled with 00 and not FF, which
    // is why the bare 1234 is refused though its digits are right.
    const Case cases[] = {
        // Four digits in two BCD bytes and six FF bytes: 0x24 and the first
        // seven value bytes.
        {kPin, "241234FFFFFFFFFF", CKR_OK},
        {"12345FFFFFFFFFFF", "2512345FFFFFFFFF", CKR_PIN_INCORRECT},
        {"1234", "2412340000000000", CKR_PIN_INCORRECT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // A new card for each case, so a refused PIN cannot affect the next one and the log starts
        // empty.
        Bench bench;
        PinRecord pin = Bench::Pin(c.value);
        EXPECT_EQ(bench.driver->VerifyPin(&pin), c.rv);
        const std::vector<std::string> sent = bench.Sent();
        // VerifyPin selects the application before it sends VERIFY, hence two commands.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], "00A404000AA0000000185052495341");
        EXPECT_EQ(sent[1], std::string("0020000108") + c.block);
    }
    // Types 0 and 0x80 send nothing.
    Bench bench;
    PinRecord none = Bench::Pin(kPin);
    none.pinType = CARD_PIN_NONE;
    PinRecord so = Bench::Pin(kPin);
    so.pinType = CARD_PIN_SO;
    // CKR_OK here does not mean that a PIN was checked.
    EXPECT_EQ(bench.driver->VerifyPin(&none), CKR_OK);
    EXPECT_EQ(bench.driver->VerifyPin(&so), CKR_OK);
    EXPECT_TRUE(bench.Sent().empty());
    // On a PIN pad the reader is set for the next command: mode 0x81, 4 to
    // 14 digits, and the block's first byte is 0x20.
    EXPECT_EQ(CCardProton::DigitCount(FromHex("123F").data(), 2), 3);
    // Counting stops at the F padding: 12 3F holds three digits, FF FF none.
    EXPECT_EQ(CCardProton::DigitCount(FromHex("FFFF").data(), 2), 0);
    bench.reader->pinPadPresent = 1;
    PinRecord pad = Bench::Pin("");
    bench.driver->VerifyPin(&pad);
    // The minimum is in the high byte and the maximum in the low one: 4 << 8 | 14 is 0x040E.
    EXPECT_EQ(bench.reader->pinDigits, 4 << 8 | 14);
    ASSERT_FALSE(bench.Sent().empty());
    // Five header bytes and the first block byte; the digit count in it is 0.
    EXPECT_EQ(bench.Sent().back().substr(0, 12), "002000010820");
}

TEST(CardProton, FilesReadAndWritten)
{
    Bench bench;
    PinRecord pin = Bench::Pin(kPin);
    CardPath path = Bench::Path("3F004D500101", 2);
    const Bytes data = FromHex("A1B2C3D4");
    const CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
    // Four bytes at offset 2 replace bytes 2 to 5 of the file.
    ASSERT_EQ(bench.driver->WriteFile(&path, &span, &pin), CKR_OK) << bench.Exchanges();
    uint8_t out[64] = {};
    CardSpan output{sizeof out, out};
    CardPath whole = Bench::Path("3F004D500101");
    // Reading is done without a PIN. The span's length is the room on entry, 64, and the bytes
    // read on return, 40.
    ASSERT_EQ(bench.driver->ReadFile(&whole, &output, nullptr, 0), CKR_OK);
    ASSERT_EQ(output.length, 40u);
    // Bytes 0 and 1 and those from 6 on keep their old values, which shows that the write touched
    // nothing beside its range.
    EXPECT_EQ(ToHex(Bytes(out, out + 8)), "0001A1B2C3D40607");
    // Past the end of the file nothing is written.
    CardPath late = Bench::Path("3F004D500101", 38);
    // 38 + 4 is 42, two more than the 40 bytes of the file.
    EXPECT_EQ(bench.driver->WriteFile(&late, &span, &pin), CKR_DEVICE_MEMORY);
}

TEST(CardProton, SignaturesVerifiedByOpenSsl)
{
    Bench bench;
    EVP_PKEY* key = bench.Public();
    ASSERT_NE(key, nullptr);
    PinRecord pin = Bench::Pin(kPin);
    CardPath keyPath = Bench::Path("3F004D500001");
    // A SHA-256 DigestInfo under CKM_RSA_PKCS: the driver pads it.
    Bytes digestInfo = FromHex("3031300D060960864801650304020105000420");
    // 19 prefix bytes and 32 of filler make 51. A real hash is not needed, as the test only
    // compares what comes back.
    digestInfo.resize(digestInfo.size() + 32, 0x5A);
    uint8_t signature[128];
    CardSpan in{digestInfo.size(), digestInfo.data()};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &keyPath, &pin, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 128u);
    // The signature is fetched separately: 0x80 asks for its 128 bytes.
    EXPECT_EQ(bench.Sent().back(), "00C0000080");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes recovered(128);
    size_t got = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    // Undoes the RSA with the public key and strips the type-1 padding, so equality below proves
    // both the card's computation and the driver's padding.
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &got, signature, out.length), 1);
    recovered.resize(got);
    EXPECT_EQ(recovered, digestInfo);
    EVP_PKEY_CTX_free(ctx);

    // Input longer than a type-1 block of 128 bytes holds: refused with
    // CKR_DATA_LEN_RANGE before any command.
    bench.card->ClearLog();
    // PKCS #1 padding takes at least 11 bytes, which leaves 128 - 11 = 117 for data; 118 is the
    // first length too long.
    Bytes tooLong(118, 0x11);
    CardSpan longIn{tooLong.size(), tooLong.data()};
    out.length = sizeof signature;
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &keyPath, &pin, &longIn, &out), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(bench.Sent().empty());

    // A signature larger than the room: 336 before GET RESPONSE.
    Bytes block(128, 0x00);
    // The leading 00 keeps the number below the 1024-bit modulus, as raw RSA requires.
    block[1] = 0x42;
    CardSpan raw{block.size(), block.data()};
    CardSpan small{100, signature};
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_X_509, &keyPath, &pin, &raw, &small), CKR_BUFFER_TOO_SMALL);
    // The last command is the RSA computation and not GET RESPONSE, so the room is checked before
    // the result is fetched.
    EXPECT_EQ(bench.Sent().back().substr(0, 8), "80540001");
    EVP_PKEY_free(key);
}

TEST(CardProton, DecryptionOfOpenSslCryptograms)
{
    Bench bench;
    EVP_PKEY* key = bench.Public();
    ASSERT_NE(key, nullptr);
    const Bytes secret = FromHex("00112233445566778899AABBCCDDEEFF");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes cryptogram(128);
    size_t length = cryptogram.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cryptogram.data(), &length, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    PinRecord pin = Bench::Pin(kPin);
    CardPath keyPath = Bench::Path("3F004D500001");
    uint8_t plain[128];
    CardSpan in{length, cryptogram.data()};
    CardSpan out{sizeof plain, plain};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &keyPath, &pin, &in, &out), CKR_OK);
    // The driver has removed the padding: out.length has gone from 128 to the 16 bytes of the
    // secret.
    EXPECT_EQ(Bytes(plain, plain + out.length), secret);

    // Raw: a 128-byte result into 100 bytes of room fails before copying.
    std::fill(plain, plain + sizeof plain, 0xEE);
    CardSpan small{100, plain};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &in, &small), CKR_BUFFER_TOO_SMALL);
    // The 0xEE fill would show even a partial copy into the short buffer.
    EXPECT_EQ(Bytes(plain, plain + 100), Bytes(100, 0xEE));
    // A wrong PIN stops before the card computes.
    bench.card->ClearLog();
    PinRecord wrong = Bench::Pin("9999FFFFFFFFFFFF");
    // Decrypt left the length of the last result here, so the full room is set again; otherwise
    // the call could fail for lack of space and not for the PIN.
    out.length = sizeof plain;
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &keyPath, &wrong, &in, &out), CKR_PIN_INCORRECT);
    // 8054 starts the RSA command, as in the signature test. The log was cleared above because the
    // earlier decryptions sent it too.
    for (const std::string& command : bench.Sent())
        EXPECT_NE(command.substr(0, 4), "8054");
}

} // namespace
} // namespace proton_card_test
