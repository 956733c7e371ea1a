// The Cryptoflex driver against the simulated Cryptoflex card in process
// (the card of tests/data/cryptoflex/image.txt): the order of the root-path
// selection, reads with TLV counts, writes in pieces of the write size and
// past the file's end, the PIN commands (never traced), and the raw RSA of
// the reversed block checked with OpenSSL.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/cryptoflex/CCardCryptoflex.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cryptoflex/CryptoflexCard.h"
#include "pkcs11/cards/cryptoflex/FlexBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace cryptoflex_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;

// The same root path that FlexBench sets on its driver; the identity test passes just its first
// two bytes as an application id.
const Bytes kApplication = FromHex("3F005015");

// The base constructor opens the reader, initializes the driver, sets the root path and then
// clears the card's log, so Sent() starts with the test's own first command.
struct Bench : FlexBench<CCardCryptoflex>
{
    explicit Bench(uint64_t maxTransfer = 255)
        : FlexBench(cardsim::MakeCryptoflexCard, CreateCardCryptoflex, maxTransfer)
    {
    }
};

TEST(CardCryptoflex, IdentityAndMechanisms)
{
    Bench bench;
    EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_CRYPTOFLEX);
    EXPECT_STREQ(bench.driver->model, "Cryptoflex");
    EXPECT_EQ(bench.driver->classByte, 0xC0);
    CK_ULONG count = 0;
    EXPECT_EQ(bench.driver->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_MECHANISM_TYPE list[1] = {};
    // A capacity of zero with a real list is the short-buffer case: the call fails, yet still
    // writes back the number of entries needed, which the next call then offers.
    count = 0;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 1;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[0], static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X_509));
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 1024u);
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(bench.driver->SelectAID(kApplication.data(), 2, nullptr), CKR_FUNCTION_FAILED);
    // The log was emptied after setup, so an empty list shows that the mechanism queries and the
    // refused SelectAID were answered without a command to the card.
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardCryptoflex, OneIdIsSelectedBelowTheRootPath)
{
    Bench bench;
    // A path that does not begin with 3F00 is taken as relative: the driver walks the root path
    // 3F00, 5015 first and then selects the given id, so 5015 is sent twice.
    CardPath path = Bench::Path("5015");
    ASSERT_EQ(bench.driver->SelectFile(&path, nullptr, nullptr), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_GE(sent.size(), 3u);
    // Fourteen hex digits are seven bytes: class C0, instruction A4, two parameter bytes, the
    // length 02 and the two-byte file id.
    EXPECT_EQ(sent[0].substr(0, 14), "C0A40000023F00");
    EXPECT_EQ(sent[1].substr(0, 14), "C0A40000025015");
    EXPECT_EQ(sent[2].substr(0, 14), "C0A40000025015");
    // The file information came by GET RESPONSE (T=0) after the last id.
    EXPECT_EQ(sent.back().substr(0, 8), "C0C00000");

    // A whole path: its ids alone; the size from the file information.
    bench.card->ClearLog();
    CardPath odf = Bench::Path("3F0050155031");
    ASSERT_EQ(bench.driver->SelectFile(&odf, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(bench.Sent()[0].substr(0, 14), "C0A40000023F00");
    // The expected size is taken from the simulated card's own file, so the test holds when the
    // image's content changes.
    EXPECT_EQ(bench.driver->fileSize, bench.card->Files().Mf().Child(0x5015)->Child(0x5031)->content.size());
    CardPath missing = Bench::Path("3F005015AAAA");
    EXPECT_EQ(bench.driver->SelectFile(&missing, nullptr, nullptr), CKR_DEVICE_ERROR);
}

TEST(CardCryptoflex, ReadsStopAfterTheTlvCount)
{
    // With a transfer size of 100 the first object of 130 bytes does not fit in one transfer, so
    // the TLV count has to work across several reads.
    Bench bench(100);
    cardsim::File& file = bench.card->Files().Mf().Child(0x5015)->AddTransparent(0x4700, Bytes(300, 0x00));
    // Two objects of 0x82 and 4 bytes, then more bytes of the file.
    const Bytes objects =
        cardsim::Concat(cardsim::Concat(FromHex("30 81 7F"), Bytes(0x7F, 0x11)), FromHex("04 02 AA BB"));
    std::copy(objects.begin(), objects.end(), file.content.begin());
    struct Case
    {
        uint8_t tlvCount;
        uint64_t length;
    };
    // Count 0 reads to the file's end, 300 bytes, although the buffer holds 400. Count 1 stops
    // after 3 header bytes and 0x7F of value, 130 in all; count 2 adds the 4 bytes of the second
    // object, giving 134.
    for (const Case c : {Case{0, 300}, Case{1, 0x82}, Case{2, 0x86}})
    {
        SCOPED_TRACE(c.tlvCount);
        CardPath path = Bench::Path("3F0050154700");
        std::vector<uint8_t> out(400);
        // The length is the capacity going in and the number of bytes read coming out, so each
        // round needs a fresh span.
        CardSpan output{out.size(), out.data()};
        PinRecord none;
        ASSERT_EQ(bench.driver->ReadFile(&path, &output, &none, c.tlvCount), CKR_OK);
        ASSERT_EQ(output.length, c.length);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(c.length), file.content.begin()));
    }
    // Bytes that do not begin with an object: an empty output.
    file.content[0] = 0x00;
    file.content[1] = 0x00;
    CardPath path = Bench::Path("3F0050154700");
    std::vector<uint8_t> out(400);
    CardSpan output{out.size(), out.data()};
    PinRecord none;
    ASSERT_EQ(bench.driver->ReadFile(&path, &output, &none, 1), CKR_OK);
    EXPECT_EQ(output.length, 0u);
    // The private key file is never read.
    CardPath keyFile = Bench::Path("3F0050150012");
    // The empty read before left the length at 0; the full capacity is restored so that a short
    // buffer cannot be the cause of the failure.
    output.length = out.size();
    EXPECT_NE(bench.driver->ReadFile(&keyFile, &output, &none, 0), CKR_OK);
}

TEST(CardCryptoflex, WritesInPiecesWithinTheFile)
{
    Bench bench;
    cardsim::File* application = bench.card->Files().Mf().Child(0x5015);
    application->AddTransparent(0x4700, Bytes(300, 0x00));
    application->AddTransparent(0x4701, Bytes(24, 0x00));
    PinRecord pin = Bench::Pin("1234");
    Bytes data(300);
    // The values run 0 to 255 and start again, so a second piece written at a wrong offset, or the
    // first piece repeated, would show in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    CardPath path = Bench::Path("3F0050154700");
    CardSpan span{data.size(), data.data()};
    ASSERT_EQ(bench.driver->WriteFile(&path, &span, &pin), CKR_OK);
    EXPECT_EQ(application->Child(0x4700)->content, data);
    std::vector<std::string> updates;
    for (const std::string& sent : bench.Sent())
        if (sent.substr(0, 4) == "C0D6")
            updates.push_back(sent.substr(0, 10));
    // After the class and instruction come the two-byte offset and the length: 0xC0 (192) bytes at
    // 0, then 0x6C (108) at 0x00C0, together 300. The reader's 255 would allow more, so the piece
    // size is the driver's own.
    EXPECT_EQ(updates, (std::vector<std::string>{"C0D60000C0", "C0D600C06C"}));

    // 20 bytes at offset 10 of a 24-byte file: refused before any command.
    CardPath small = Bench::Path("3F0050154701", 10);
    CardSpan twenty{20, data.data()};
    // The first write's UPDATE commands are still in the log and would make the loop below fail.
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->WriteFile(&small, &twenty, &pin), CKR_DEVICE_MEMORY);
    for (const std::string& sent : bench.Sent())
        EXPECT_NE(sent.substr(0, 4), "C0D6");
    // The card's own refusal (6A84, no room) maps to the same result.
    bench.driver->fileSize = 1000;
    EXPECT_EQ(bench.driver->UpdateBinary(10, data.data(), 20), CKR_DEVICE_MEMORY);
    EXPECT_EQ(bench.driver->lastStatusWord, 0x6A84);
}

TEST(CardCryptoflex, PinCommandsHideThePin)
{
    // Tracing of command data is switched on before the bench exists, so that a PIN left unmasked
    // would be caught. The setting is global and is switched off again below for the other tests.
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    Bench bench;
    PinRecord wrong = Bench::Pin("9999");
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    PinRecord right = Bench::Pin("1234");
    EXPECT_EQ(bench.driver->VerifyPin(&right), CKR_OK);
    EXPECT_EQ(bench.Sent().back().substr(0, 10), "C020000104");
    PinRecord fresh = Bench::Pin("5678");
    EXPECT_EQ(bench.driver->ChangePin(&right, &fresh), CKR_OK);
    // The change command has class F0 and carries 8 bytes, the old PIN's four and the new one's
    // four.
    EXPECT_EQ(bench.Sent().back().substr(0, 10), "F024000108");
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    EXPECT_EQ(bench.driver->VerifyPin(&so), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(bench.driver->UnlockPin(&right, &fresh), CKR_FUNCTION_NOT_SUPPORTED);
    CardGlobalSettings().traceApduData.store(false);
    // The three PINs as hex of their ASCII digits, the form in which a dump of command data would
    // show them.
    for (const char* value : {"31323334", "35363738", "39393939"})
        EXPECT_FALSE(trace.Contains(value)) << value;
}

TEST(CardCryptoflex, RawRsaOnTheReversedBlock)
{
    Bench bench;
    std::FILE* pem = std::fopen(cardsim::TestDataPath("cryptoflex/rsa-key.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(key, nullptr);
    Bytes block(128);
    // Bytes 1 to 128 are all different, so a block sent in the wrong order cannot pass for the
    // right one.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i + 1);
    // A zero top byte keeps the number below the 1024-bit modulus, which raw RSA requires.
    block[0] = 0x00;
    // OpenSSL's m^d of the block.
    Bytes expected(128);
    size_t expectedLength = expected.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    // Without padding the signature is the bare private-key operation, so the input must be
    // exactly as long as the modulus.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, expected.data(), &expectedLength, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    PinRecord pin = Bench::Pin("1234");
    CardPath keyPath = Bench::Path("3F0050150012");
    Bytes out(128);
    CardSpan input{block.size(), block.data()};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &keyPath, &pin, &input, &output), CKR_OK);
    ASSERT_EQ(output.length, 128u);
    EXPECT_EQ(out, expected);
    // The card got the block least significant byte first.
    const Bytes reversed(block.rbegin(), block.rend());
    bool seen = false;
    // The command with instruction 88 carries the block; its data starts at byte 5, after the four
    // header bytes and the length.
    for (const cardsim::Exchange& e : bench.card->Log())
        if (e.command.size() > 5 && e.command[1] == 0x88)
            seen = Bytes(e.command.begin() + 5, e.command.begin() + 5 + 128) == reversed;
    EXPECT_TRUE(seen);

    // Too small an output; a key that is not the selected key file's.
    Bytes small(127);
    // One byte less than the 128 that a 1024-bit key yields.
    CardSpan tooSmall{small.size(), small.data()};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &input, &tooSmall),
              CKR_BUFFER_TOO_SMALL);
    CardPath notKey = Bench::Path("3F0050155031");
    output.length = out.size();
    EXPECT_NE(bench.driver->Decrypt(CKM_RSA_X_509, 0, &notKey, &pin, &input, &output), CKR_OK);
}

} // namespace
} // namespace cryptoflex_card_test
