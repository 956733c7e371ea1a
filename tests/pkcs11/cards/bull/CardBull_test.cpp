// The Bull TBC80 driver against the simulated Bull card in process (the card
// of tests/data/bull/image.txt): sizes in words, word-addressed reads with
// TLV counts, the key selected by the PIN type, the raw RSA checked with
// OpenSSL, and the card's own status rows.
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/bull/CCardBull.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/bull/BullCard.h"
#include "pkcs11/cards/cryptoflex/FlexBench.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bull_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;

// Binds the shared bench to the simulated Bull card and the driver's factory function, so the
// tests differ only in the reader's transfer limit.
struct Bench : FlexBench<CCardBull>
{
    explicit Bench(uint64_t maxTransfer = 255) : FlexBench(cardsim::MakeBullCard, CreateCardBull, maxTransfer)
    {
    }
};

TEST(CardBull, FamilyDataAndSizesInWords)
{
    // Sizes are cut down to whole 4-byte words: 190 becomes 188 and 7 becomes 4. With room for 255
    // bytes, reads stop at 252 and writes at the lower ceiling of 192.
    for (const auto& [transfer, read, write] :
         std::vector<std::tuple<uint64_t, uint8_t, uint8_t>>{{255, 252, 192}, {190, 188, 188}, {7, 4, 4}})
    {
        Bench bench(transfer);
        EXPECT_EQ(bench.driver->readSize, read) << transfer;
        EXPECT_EQ(bench.driver->writeSize, write) << transfer;
    }
    Bench bench;
    EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_BULL);
    EXPECT_STREQ(bench.driver->manufacturer, "Bull");
    EXPECT_STREQ(bench.driver->model, "TBC80");
    // A file of 72 bytes: 16 words after the header.
    bench.card->Files().Mf().Child(0x5015)->AddTransparent(0x4700, Bytes(72, 0x00));
    // The path gives just the file's own identifier, yet the commands checked below also pass
    // through 3F00 and 5015.
    CardPath path = Bench::Path("4700");
    ASSERT_EQ(bench.driver->SelectFile(&path, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(bench.driver->fileSize, 72u);
    const std::vector<std::string> sent = bench.Sent();
    // One select goes out for each of the three levels, and the 12-byte response is fetched after
    // the last one only. The first 14 hex digits cover the five header bytes and the two-byte file
    // identifier.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].substr(0, 14), "BCA40000023F00");
    EXPECT_EQ(sent[1].substr(0, 14), "BCA40000025015");
    EXPECT_EQ(sent[2].substr(0, 14), "BCA40000024700");
    EXPECT_EQ(sent[3], "BCC000000C");
}

TEST(CardBull, ReadsAddressWords)
{
    Bench bench;
    // The header 30 82 01 00 announces 0x100 bytes of content, so the object takes 4 + 256 = 0x104
    // bytes. The file has 8 more, which a read of one object must leave out.
    Bytes content(0x10C, 0x00);
    const Bytes start = FromHex("30 82 01 00");
    std::copy(start.begin(), start.end(), content.begin());
    // Each byte holds the low part of its own offset, so a read from the wrong word shows up in
    // the comparison.
    for (size_t i = 4; i < 0x104; ++i)
        content[i] = static_cast<uint8_t>(i);
    bench.card->Files().Mf().Child(0x5015)->AddTransparent(0x4700, content);
    PinRecord none;
    // From offset 8: P1 P2 00 02.
    CardPath path = Bench::Path("3F0050154700", 8);
    std::vector<uint8_t> out(0x200);
    CardSpan output{16, out.data()};
    ASSERT_EQ(bench.driver->ReadFile(&path, &output, &none, 0), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(content.begin() + 8, content.begin() + 24));
    // The byte offset 8 is sent as word 8 / 4 = 2, while the length 0x10 remains a count of bytes.
    EXPECT_EQ(bench.Sent().back(), "BCB0000210");
    // One object of 0x104 bytes: the read stops there.
    CardPath whole = Bench::Path("3F0050154700");
    // The span's length is both the room given and the size returned, so it is set again before
    // the second read. The 260-byte object is also longer than the 252-byte read size, so one
    // command can't fetch it.
    output = CardSpan{out.size(), out.data()};
    ASSERT_EQ(bench.driver->ReadFile(&whole, &output, &none, 1), CKR_OK);
    EXPECT_EQ(output.length, 0x104u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 0x104), Bytes(content.begin(), content.begin() + 0x104));
}

TEST(CardBull, KeySelectedByPinTypeAndRawRsa)
{
    Bench bench;
    std::FILE* pem = std::fopen(cardsim::TestDataPath("bull/rsa-key.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(key, nullptr);
    // The leading zero byte keeps the number below the 1024-bit modulus, which an RSA operation
    // without padding requires.
    Bytes block(128, 0x00);
    for (size_t i = 1; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    Bytes expected(128);
    size_t expectedLength = expected.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Signing without padding is the bare private-key operation. It is deterministic, so the
    // card's result can be compared byte for byte.
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, expected.data(), &expectedLength, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    PinRecord pin = Bench::Pin("1234");
    CardPath keyPath = Bench::Path("3F005015", 0x01);
    Bytes out(128);
    CardSpan input{block.size(), block.data()};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &keyPath, &pin, &input, &output), CKR_OK);
    EXPECT_EQ(out, expected);
    bool selected = false;
    // The key selection is looked for anywhere in the log because Sign sends other commands too.
    // Its fourth byte is the key number, here 01 from the path's reference.
    for (const std::string& sent : bench.Sent())
        selected = selected || sent.substr(0, 8) == "BAA81C01";
    EXPECT_TRUE(selected);

    // The second PIN's key is 0x11 (the card has none).
    PinRecord second = pin;
    // The path still says key 0x01; the PIN type alone turns it into 0x11.
    second.pinType = CARD_PIN_USER2;
    bench.card->ClearLog();
    output.length = out.size();
    EXPECT_NE(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &second, &input, &output), CKR_OK);
    // The selection is the last command in the log, so the driver gives up there and no cryptogram
    // is sent.
    EXPECT_EQ(bench.Sent().back().substr(0, 8), "BAA81C11");
    // Too small an output: nothing sent.
    bench.card->ClearLog();
    // One byte less than the 128-byte result.
    CardSpan small{127, out.data()};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &input, &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardBull, StatusRows)
{
    Bench bench;
    struct Case
    {
        uint16_t word;
        CK_RV result;
    };
    // Neighbouring words can differ in meaning: 9F00 passes but 9F10 is a device error, and 63C1
    // is a wrong PIN while 6983 and 9840 mean a locked one.
    const Case cases[] = {
        {0x9000, CKR_OK},
        {0x9100, CKR_OK},
        {0x9F00, CKR_OK},
        {0x6110, CKR_OK},
        {0x9F10, CKR_DEVICE_ERROR},
        {0x9400, CKR_DEVICE_ERROR},
        {0x9402, CKR_DEVICE_ERROR},
        {0x9808, CKR_DEVICE_ERROR},
        {0x63C1, CKR_PIN_INCORRECT},
        {0x6983, CKR_PIN_LOCKED},
        {0x9840, CKR_PIN_LOCKED},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x9210, CKR_DEVICE_MEMORY},
        {0x6981, CARD_RV_OBJECT_EXISTS},
        {0x6E00, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bench.driver->CheckStatusWord(c.word), c.result) << std::hex << c.word;
}

} // namespace
} // namespace bull_card_test
