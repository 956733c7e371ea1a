// The Taglio driver against the simulated Taglio applet in process: the
// card names of SELECT and the names refused before any command, an empty
// write, certificates stored compressed or plain (inflated here with zlib,
// outside the driver), file properties, key generation and its clean-up,
// raw RSA in two pieces checked with OpenSSL, container names and the SO
// key's challenge.
#include "pkcs11/cards/taglio/CCardTaglio.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/taglio/TaglioCard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace taglio_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Drives the Taglio driver against a simulated applet in the same process and compares return
// codes, the commands sent and what the card holds afterwards. The Bench shares the applet's state
// with the card, so tests can look at stored files, keys and the SO login without going through
// the driver. Its constructor opens the reader, initializes the driver, selects the applet and
// only then clears the log, and later steps rely on that order. Members are destroyed from last to
// first, the driver before the reader and card it uses. zlib and OpenSSL check compressed files
// and RSA results independently.
struct Bench
{
    Bench()
    {
        // The call also fills in state, the shared view of the applet's files and keys that the
        // tests inspect.
        card = cardsim::MakeTaglioCard(&state);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardTaglio(reader.get(), atr, atrLength);
        // The cast is unchecked and relies on CreateCardTaglio making a CCardTaglio, whose own
        // members the tests need.
        driver.reset(static_cast<CCardTaglio*>(made.release()));
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        const Bytes aid = FromHex(cardsim::taglio::kAid);
        EXPECT_EQ(driver->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
        card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // Without an argument the PIN is the one the applet accepts. The reference stays 1 even when a
    // test changes the type afterwards.
    static PinRecord User(const std::string& value = cardsim::taglio::kUserPinValue)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = 1;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }
    // Paths of this card are text, a file name with an optional directory before a backslash; the
    // terminating zero is not part of the path.
    static CardPath Name(const std::string& text)
    {
        CardPath path;
        path.SetPath(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return path;
    }
    static CardAccessList Access(uint8_t read, uint8_t write)
    {
        // Slot 1 is the right to read and slot 2 the right to write; the other slots keep their
        // defaults.
        CardAccessList access;
        access.access[1] = read;
        access.access[2] = write;
        return access;
    }
    Bytes Stored(const std::string& name) const
    {
        // A name the card does not hold makes at() throw, which fails the test instead of
        // comparing with empty bytes.
        return state->files.at(cardsim::taglio::FileName(name)).content;
    }
    std::shared_ptr<cardsim::taglio::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardTaglio> driver;
};

Bytes Certificate(size_t size)
{
    Bytes bytes(size);
    // The text has 17 characters, so its terminating zero is left out. Repeating it gives data
    // that compresses well, which the stored form depends on. The size must be at least 1 because
    // the first byte is overwritten.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>("certificate text "[i % 17]);
    bytes[0] = 0x30;
    return bytes;
}

TEST(CardTaglio, SelectSendsTheCardNamesAndRefusesNamesThatDoNotFit)
{
    Bench bench;
    struct Row
    {
        const char* name;
        // Each part of a name is padded with zeros to 8 bytes. "cardcf" goes out alone with length
        // 08, "mscp\cmapfile" as two parts with length 10 in hex, and a directory with nothing
        // after the backslash as one part with P2 00 instead of 01.
        const char* command;
    } rows[] = {
        {"cardcf", "B0A40801086361726463660000"},
        {"mscp\\cmapfile", "B0A40801106D73637000000000636D617066696C65"},
        {"mscp\\", "B0A40800086D73637000000000"},
    };
    for (const Row& row : rows)
    {
        bench.card->ClearLog();
        CardPath path = Bench::Name(row.name);
        bench.driver->SelectFile(&path, nullptr, nullptr);
        ASSERT_FALSE(bench.Sent().empty()) << row.name;
        // Only the start of the first command is compared, so trailing bytes and later commands do
        // not count.
        EXPECT_EQ(bench.Sent()[0].substr(0, std::string(row.command).size()), row.command) << row.name;
    }
    CardPath cmap = Bench::Name("mscp\\cmapfile");
    ASSERT_EQ(bench.driver->SelectFile(&cmap, nullptr, nullptr), CKR_OK);
    // Selecting leaves the properties of the file in the driver, here 16 times 86, or 1376 bytes.
    EXPECT_EQ(bench.driver->fileSize, 16u * 86u);
    EXPECT_EQ(bench.driver->fileType, 0x01);
    // The same word appears as 437B when a file readable with 0xFF and writable by the user is
    // created further below.
    EXPECT_EQ(bench.driver->fileAccess, 0x437Bu);

    // The names break the 8-character limit in the file part (9 and 10 characters) or in the
    // directory part (9), or have two backslashes. They are refused, not shortened, since a cut
    // name could select another file.
    for (const char* bad : {"ninechars", "mscp\\cmapfile01", "directory\\f", "a\\b\\c"})
    {
        bench.card->ClearLog();
        CardPath path = Bench::Name(bad);
        EXPECT_EQ(bench.driver->SelectFile(&path, nullptr, nullptr), CKR_ATTRIBUTE_VALUE_INVALID) << bad;
        EXPECT_TRUE(bench.Sent().empty()) << bad;
    }
}

TEST(CardTaglio, AnEmptyWriteSendsOneUpdateWithoutData)
{
    Bench bench;
    PinRecord pin = Bench::User();
    CardPath path = Bench::Name("cardcf");
    // Length zero with a null pointer is a valid value and must still reach the card as a write.
    const CardSpan empty{0, nullptr};
    ASSERT_EQ(bench.driver->WriteFile(&path, &empty, &pin), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_FALSE(sent.empty());
    // A bare header at offset 0: with no data there is no length byte either.
    EXPECT_EQ(sent.back(), "B0D60000");
    // Past the end of the 6-byte file nothing is sent.
    bench.card->ClearLog();
    uint8_t seven[7] = {};
    const CardSpan big{sizeof seven, seven};
    EXPECT_EQ(bench.driver->WriteFile(&path, &big, &pin), CKR_DEVICE_MEMORY);
    // The driver may select the file to learn its size, so only the absence of the update command
    // is checked.
    for (const std::string& command : bench.Sent())
        EXPECT_NE(command.substr(0, 4), "B0D6");
}

TEST(CardTaglio, CertificatesAreStoredCompressedWhenLongEnoughAndReadBackWhole)
{
    Bench bench;
    PinRecord pin = Bench::User();
    // The read right 0xFF lets the file be read below with an empty PIN record, while writing
    // takes the user PIN.
    const CardAccessList access = Bench::Access(0xFF, CARD_PIN_USER1);
    struct Row
    {
        const char* name;
        size_t size;
        // Whether the card should hold the value compressed: 200 bytes stay plain, 300 and 600 do
        // not, so the switch lies somewhere above 200.
        bool compressed;
    } rows[] = {{"mscp\\kxc03", 300, true}, {"mscp\\ksc04", 200, false}, {"mscp\\uvn00", 600, true}};
    for (const Row& row : rows)
    {
        const Bytes value = Certificate(row.size);
        CardPath path = Bench::Name(row.name);
        // The span type has a pointer to writable bytes, hence the cast; the span itself is passed
        // as input.
        const CardSpan data{value.size(), const_cast<uint8_t*>(value.data())};
        ASSERT_EQ(bench.driver->CreateFile(&data, &path, &access, &pin), CKR_OK) << row.name;
        const Bytes stored = bench.Stored(row.name);
        if (row.compressed)
        {
            // Guards the reads of the 4-byte header that follow.
            ASSERT_GT(stored.size(), 4u);
            EXPECT_EQ(ToHex(Bytes(stored.begin(), stored.begin() + 4)).substr(0, 4), "0100") << row.name;
            // The original length is stored with the low byte first: 300 is 2C 01 and 600 is 58
            // 02.
            EXPECT_EQ(static_cast<size_t>(stored[2] | stored[3] << 8), row.size) << row.name;
            Bytes inflated(row.size);
            uLongf length = static_cast<uLongf>(inflated.size());
            // The zlib stream starts right after the header. The length goes in as the room and
            // comes out as the bytes produced.
            ASSERT_EQ(uncompress(inflated.data(), &length, stored.data() + 4,
                                 static_cast<uLong>(stored.size() - 4)),
                      Z_OK);
            EXPECT_EQ(Bytes(inflated.begin(), inflated.begin() + static_cast<long>(length)), value)
                << row.name;
        }
        else
            EXPECT_EQ(stored, value) << row.name;
        Bytes back(2048);
        CardSpan out{back.size(), back.data()};
        PinRecord none;
        // Reading undoes the compression, so the caller gets the same bytes whichever way they
        // were stored.
        ASSERT_EQ(bench.driver->ReadFile(&path, &out, &none, 0), CKR_OK);
        back.resize(static_cast<size_t>(out.length));
        EXPECT_EQ(back, value) << row.name;
    }
}

TEST(CardTaglio, FilePropertiesCarryTheAccessWordAndBadAccessSendsNothing)
{
    Bench bench;
    PinRecord pin = Bench::User();
    const Bytes value(200, 0x41);
    const CardSpan data{value.size(), const_cast<uint8_t*>(value.data())};
    CardPath path = Bench::Name("mscp\\uvn01");
    const CardAccessList user = Bench::Access(0xFF, CARD_PIN_USER1);
    ASSERT_EQ(bench.driver->CreateFile(&data, &path, &user, &pin), CKR_OK);
    // Without this flag the test would pass even if no create command had been sent at all.
    bool seen = false;
    for (const std::string& command : bench.Sent())
        if (command.substr(0, 8) == "B0E00000")
        {
            seen = true;
            // The 0D, or 13, data bytes are the name "uvn01" padded to 8, then F1, the size 200 as
            // 00C8 with the high byte first, and the access word 437B.
            EXPECT_EQ(command, "B0E000000D75766E3031000000F100C8437B");
        }
    EXPECT_TRUE(seen);

    uint8_t properties[5];
    uint64_t length = sizeof properties;
    const CardAccessList so = Bench::Access(CARD_PIN_SO, CARD_PIN_SO);
    ASSERT_EQ(CCardTaglio::BuildFileProperties(&so, 0x1234, false, properties, &length), CKR_OK);
    // The size 0x1234 keeps its byte order. Limiting both rights to the SO changes only the access
    // word, from 437B to 421B.
    EXPECT_EQ(ToHex(Bytes(properties, properties + 5)), "F11234421B");

    bench.card->ClearLog();
    CardPath other = Bench::Name("mscp\\uvn02");
    // This pair of rights is refused while the properties are built, before the card has been
    // asked to create anything.
    const CardAccessList bad = Bench::Access(CARD_PIN_USER1, CARD_PIN_USER2);
    EXPECT_EQ(bench.driver->CreateFile(&data, &other, &bad, &pin), CKR_DEVICE_ERROR);
    EXPECT_TRUE(bench.Sent().empty());
}

// The caller owns the returned key and frees it. d2i_PUBKEY moves the pointer it is given, so a
// copy of the data pointer is passed.
EVP_PKEY* PublicOf(const cardsim::Key& key)
{
    const Bytes der = key.PublicDer();
    const unsigned char* p = der.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

TEST(CardTaglio, GeneratedKeysComputeRawRsaInPiecesThatOpenSslRecovers)
{
    Bench bench;
    PinRecord pin = Bench::User();
    CardKeyRecord key;
    key.generateOnCard = 1;
    key.keySize = 2048;
    key.publicExponentLength = 3;
    key.publicExponent[0] = 0x01;
    key.publicExponent[1] = 0x00;
    key.publicExponent[2] = 0x01;
    ASSERT_EQ(bench.driver->CreateKeyPair(&key, 5, TAGLIO_KEY_SIGNATURE, &pin), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    // P1 is the container 5, P2 the key kind 2, and 0800 the key size 2048.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "B03A0502020800"), sent.end());
    // The 3-byte exponent is widened to four bytes, 00010001, before it is sent; the last 00 asks
    // for the answer.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "B0460502040001000100"), sent.end());
    // The record is also an output: the generated modulus is filled in. The exponent is back to
    // three bytes, although four were sent.
    EXPECT_EQ(key.modulusLength, 256u);
    EXPECT_EQ(key.keySize, 2048u);
    EXPECT_EQ(ToHex(Bytes(key.publicExponent, key.publicExponent + key.publicExponentLength)), "010001");

    Bytes block(256);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7 + 1);
    // A zero first byte keeps the number below the modulus, which raw RSA requires.
    block[0] = 0x00;
    Bytes signature(256);
    CardSpan in{block.size(), block.data()};
    CardSpan out{signature.size(), signature.data()};
    CardPath keyPath;
    CCardTaglio::MakeKeyPath(5, TAGLIO_KEY_SIGNATURE, &keyPath);
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &keyPath, &pin, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 256u);
    std::vector<std::string> pieces;
    for (const std::string& command : bench.Sent())
        if (command.substr(0, 4) == "B042")
            pieces.push_back(command.substr(0, 10));
    // 256 bytes do not fit one command of at most 255. The first piece has the top bit of P1 set,
    // 85 for container 5, to say that more follows; the last piece has plain 05.
    EXPECT_EQ(pieces, (std::vector<std::string>{"B0428502FF", "B042050201"}));

    // The card's keys are found by container and key kind, here 5 and 2.
    EVP_PKEY* publicKey = PublicOf(*bench.state->keys.at({5, 2}));
    ASSERT_NE(publicKey, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    Bytes recovered(256);
    size_t recoveredLength = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &recoveredLength, signature.data(), 256), 1);
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + static_cast<long>(recoveredLength)), block);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(publicKey);

    // Padding is not this driver's task: the same key and block are refused as soon as a padded
    // mechanism is asked for.
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &keyPath, &pin, &in, &out), CKR_MECHANISM_INVALID);
}

TEST(CardTaglio, AFailedGenerationDeletesTheHalfMadeKeyPair)
{
    Bench bench;
    PinRecord pin = Bench::User();
    CardKeyRecord key;
    key.generateOnCard = 1;
    key.keySize = 2048;
    key.publicExponentLength = 1;
    key.publicExponent[0] = 0x03; // the applet makes keys of 65537 only
    EXPECT_NE(bench.driver->CreateKeyPair(&key, 2, TAGLIO_KEY_EXCHANGE, &pin), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    // The last command deletes container 2, kind 1, so the failure does not leave the container
    // occupied.
    EXPECT_EQ(sent.back(), "B03C0201");
    // Neither a generation that was begun nor a finished key may remain.
    EXPECT_TRUE(bench.state->pendingBits.empty());
    EXPECT_TRUE(bench.state->keys.empty());

    CardKeyRecord longExponent;
    longExponent.generateOnCard = 1;
    // Five bytes do not fit the four-byte exponent of the command, so the driver refuses before
    // sending anything.
    longExponent.publicExponentLength = 5;
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->GenerateKey(2, 1, &longExponent), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardTaglio, ContainerFileNamesGiveTheirContainerBack)
{
    struct Row
    {
        uint8_t container;
        uint8_t spec;
        // The letters after the directory give the key kind, ksc for 2 and kxc for 1, and the two
        // decimal digits the container: 7 becomes 07 and 12 stays 12.
        const char* name;
    } rows[] = {{7, 2, "mscp\\ksc07"}, {12, 1, "mscp\\kxc12"}};
    for (const Row& row : rows)
    {
        CardPath path;
        CCardTaglio::MakeContainerFileName(row.container, row.spec, &path);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(path.path), path.length), row.name);
        uint8_t container = 0;
        uint8_t spec = 0;
        CCardTaglio::GetContainerKey(&path, &container, &spec);
        EXPECT_EQ(container, row.container);
        EXPECT_EQ(spec, row.spec);
        // The reverse lookup accepts the key path as well as the file name, so either form leads
        // back to the same container and kind.
        CCardTaglio::MakeKeyPath(row.container, row.spec, &path);
        CCardTaglio::GetContainerKey(&path, &container, &spec);
        EXPECT_EQ(container, row.container);
        EXPECT_EQ(spec, row.spec);
    }
    std::string name;
    // The largest index is a special value that names the information file instead of a numbered
    // one.
    EXPECT_TRUE(CCardTaglio::GetCustomDataFileName(0xFFFFFFFFu, &name, 64));
    EXPECT_EQ(name, "mscp\\uvninfo");
    // A refused request also empties the name, so the one from the call before cannot be used by
    // mistake.
    EXPECT_FALSE(CCardTaglio::GetCustomDataFileName(3, &name, 12));
    EXPECT_TRUE(name.empty());
}

TEST(CardTaglio, TheSoKeyAnswersTheChallengeAndOtherPinTypesAreRefused)
{
    Bench bench;
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    const Bytes key = FromHex(cardsim::taglio::kSoKey);
    so.SetValue(key.data(), key.size());
    EXPECT_EQ(bench.driver->VerifyPin(&so), CKR_OK);
    EXPECT_TRUE(bench.state->soAuthenticated);
    // The SO logs in by answering a challenge, so no VERIFY command, which would carry the key
    // itself, may appear.
    for (const std::string& command : bench.Sent())
        EXPECT_NE(command.substr(0, 4), "B020");
    // Not the parity bit, which DES leaves out.
    so.value[0] ^= 0x80;
    EXPECT_NE(bench.driver->VerifyPin(&so), CKR_OK);

    PinRecord second = Bench::User();
    second.pinType = CARD_PIN_USER2;
    bench.card->ClearLog();
    // Refused by the type alone: the record still has reference 1 and the valid user PIN, and
    // nothing is sent.
    EXPECT_EQ(bench.driver->VerifyPin(&second), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(bench.Sent().empty());

    PinRecord wrong = Bench::User("9999");
    EXPECT_EQ(bench.driver->VerifyPinWithStatus(&wrong), CKR_PIN_INCORRECT);
    // The status was stored by the failed attempt, so false is enough to learn that 2 tries are
    // left.
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 2u);
}

} // namespace
} // namespace taglio_card_test
