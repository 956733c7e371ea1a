// The ACS driver against the simulated ACS card in process (the card of
// tests/data/acs/image.txt): file selection, the PIN commands and the PIN
// status cache, reads, decryption in halves and signatures checked with
// OpenSSL, the CPLC serial and the status rows.  Scripted answers stand in
// where a case needs an answer the card does not give.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/acs/CCardACS.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/acs/AcsCard.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace acs_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;

// One simulated card with a reader and a driver on top, opened and with the ACS applet selected.
// Tests call the driver and then compare the commands in the card's log, or the card's own state,
// with what they expect.
struct Bench
{
    // The change runs on the personality before the card is made from it, so handlers it installs
    // already answer the commands sent during this setup. Failures are reported with EXPECT
    // because the fatal ASSERT macros cannot be used in a constructor.
    explicit Bench(const std::function<void(cardsim::Personality&)>& change = nullptr)
    {
        cardsim::AcsPersonality personality = cardsim::AcsCard();
        // The shared state is kept so that a test can still compare against it once the local
        // personality is gone.
        state = personality.state;
        if (change)
            change(personality.personality);
        std::string error;
        card = cardsim::MakeAcsCard(personality, "acs/image.txt", &error);
        EXPECT_NE(card, nullptr) << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardACS(reader.get(), atr, atrLength);
        // The factory returns the base type; the cast gives tests access to members of the ACS
        // driver such as fileSize and lastStatusWord. Ownership moves from made to driver.
        driver.reset(static_cast<CCardACS*>(made.release()));
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        const Bytes aid = FromHex(cardsim::acs::kAid);
        EXPECT_EQ(driver->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
        // The commands of the setup are dropped, so index 0 of Sent() is the first command a test
        // causes itself.
        card->ClearLog();
    }
    // Gives the logged commands as hex text, oldest first, so that a test can compare whole
    // commands or just their header by prefix.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    static PinRecord UserPin(const std::string& value = cardsim::acs::kPinValue)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = cardsim::acs::kPin;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }
    // The card's key 01 (size class 4, RSA-2048) as a key path.
    static CardPath Key()
    {
        // The high byte of the reference is the size class and the low byte the key number: 0x0401
        // is class 04, key 01. Both show up again in the command headers of Sign and Decrypt.
        CardPath key;
        key.reference = 0x0401;
        return key;
    }
    // Rebuilds the card key's public half as an OpenSSL key. The caller owns the result and must
    // free it with EVP_PKEY_free.
    EVP_PKEY* Public() const
    {
        const Bytes der = card->FindKey(0x01)->PublicDer();
        const unsigned char* p = der.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    // Members are destroyed in reverse order: the driver goes first, then the reader it was given
    // as a raw pointer, then the card that the reader points to. Keep this order when adding
    // members.
    std::shared_ptr<cardsim::acs::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardACS> driver;
};

TEST(CardACS, FamilyDataAndMechanisms)
{
    Bench bench;
    EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_ACS);
    EXPECT_STREQ(bench.driver->manufacturer, "Axalto");
    EXPECT_STREQ(bench.driver->model, "ACS");

    CK_MECHANISM_TYPE list[3] = {};
    // Room for two of three entries: the call fails but sets count to 3, and the second call
    // passes that same count back as its room.
    CK_ULONG count = 2;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list[1], CKM_RSA_PKCS);
    EXPECT_EQ(list[2], CKM_RSA_X_509);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 512u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(info.flags, 0x67B01u);
    // Listed, yet not described: the card pads its signatures itself.
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);

    uint8_t version[2] = {};
    ASSERT_EQ(bench.driver->GetAppletVersion(version), CKR_OK);
    EXPECT_EQ(Bytes(version, version + 2), bench.state->version);
    EXPECT_EQ(bench.driver->versionMajor, bench.state->version[0]);

    // Room for fewer than 16 characters: nothing asked, nothing written.
    bench.card->ClearLog();
    // The buffer starts zeroed, so a write by the refused call would show in its first character.
    char serial[17] = {};
    uint64_t length = 15;
    EXPECT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_TRUE(bench.Sent().empty());
    EXPECT_EQ(serial[0], '\0');
    length = sizeof serial;
    ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(serial, 16), "1122334455667788");
}

TEST(CardACS, SelectsTwoByteFilesAndTakesTheirSize)
{
    Bench bench;
    // A null sent means that the path must be refused before a command goes out; otherwise it is
    // the first command expected.
    struct Case
    {
        const char* path;
        CK_RV rv;
        const char* sent;
    } cases[] = {
        {"3F000020", CKR_OK, "C0A40000020020"},
        {"0031", CKR_OK, "C0A40000020031"},
        // 3F00 5015 goes as 5015, which this card has not (6A82).
        {"3F005015", CKR_DEVICE_ERROR, "C0A40000025015"},
        {"3F", CKR_DEVICE_ERROR, nullptr},
        {"3F0010000020", CKR_DEVICE_ERROR, nullptr},
    };
    for (const Case& c : cases)
    {
        bench.card->ClearLog();
        const Bytes bytes = FromHex(c.path);
        CardPath path;
        path.SetPath(bytes.data(), bytes.size());
        EXPECT_EQ(bench.driver->SelectFile(&path, nullptr, nullptr), c.rv) << c.path;
        const std::vector<std::string> sent = bench.Sent();
        if (c.sent == nullptr)
        {
            EXPECT_TRUE(sent.empty()) << c.path;
            EXPECT_EQ(bench.driver->fileSize, 0u);
            continue;
        }
        ASSERT_FALSE(sent.empty()) << c.path;
        EXPECT_EQ(sent[0], c.sent);
        if (c.rv != CKR_OK)
        {
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_EQ(bench.driver->lastStatusWord, 0x6A82);
            continue;
        }
        ASSERT_EQ(sent.size(), 2u) << c.path;
        // T=0: the file information comes by GET RESPONSE in class 00.
        EXPECT_EQ(sent[1], "00C0000008");
        // The driver takes the size from the card's answer to the selection, and it must match the
        // content of the file now current on the card.
        EXPECT_EQ(bench.driver->fileSize, bench.card->Files().CurrentEf()->content.size());
    }
}

TEST(CardACS, PinCommandsKeepThePinStatusCache)
{
    Bench bench;
    PinRecord pin = Bench::UserPin();
    ASSERT_EQ(bench.driver->VerifyPin(&pin), CKR_OK);
    EXPECT_EQ(bench.driver->GetPinStatus(&pin, false), 3u);
    // The PIN never reaches the trace: the command goes as a sensitive one.
    EXPECT_EQ(bench.Sent().back(), "C02000010431323334");

    // The counter is set on the card itself, behind the driver's back. With 2 tries left one wrong
    // PIN gives 63C1, and the cached count has to follow to 1.
    bench.card->FindPin(cardsim::acs::kPin)->tries = 2;
    PinRecord wrong = Bench::UserPin("9999");
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(bench.driver->lastStatusWord, 0x63C1);
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 1u);
    // The last try: 63C0 (still 0xA0 in this table), then the blocked PIN.
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(bench.driver->lastStatusWord, 0x63C0);
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 0u);
    // A wrong count of 2 is planted in the cache, so the 0 expected below must come from the 6983
    // answer and cannot be left over from 63C0.
    bench.driver->SetPinStatus(&wrong, 2);
    EXPECT_EQ(bench.driver->VerifyPin(&pin), CKR_PIN_LOCKED);
    EXPECT_EQ(bench.driver->lastStatusWord, 0x6983);
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 0u);

    PinRecord second = Bench::UserPin();
    // Only the type differs from the working PIN record; reference and value stay the same, so the
    // refusal depends on the type alone.
    second.pinType = CARD_PIN_USER2;
    EXPECT_EQ(bench.driver->VerifyPin(&second), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(bench.driver->ChangePin(&second, &second), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST(CardACS, ChangePinSendsOldAndNewInClass00)
{
    Bench bench;
    PinRecord old = Bench::UserPin();
    PinRecord fresh = Bench::UserPin("4321");
    ASSERT_EQ(bench.driver->ChangePin(&old, &fresh), CKR_OK);
    // Both PINs travel in one data field, old before new and without a separator: 4 + 4 characters
    // give the length byte 08.
    EXPECT_EQ(bench.Sent().back(), "0024000108" + ToHex(Bytes{'1', '2', '3', '4', '4', '3', '2', '1'}));
    PinRecord verify = Bench::UserPin("4321");
    EXPECT_EQ(bench.driver->VerifyPin(&verify), CKR_OK);
}

TEST(CardACS, ReadsFilesAndStopsAtAnAnswerWithoutData)
{
    Bench bench;
    const Bytes& content =
        bench.card->Files().FindPath(&bench.card->Files().Mf(), FromHex("10000031"))->content;
    // A read longer than one READ BINARY, from an offset.
    CardPath path;
    const Bytes id = FromHex("0031");
    path.SetPath(id.data(), id.size());
    // For a read, the path's reference is the byte offset in the file.
    path.reference = 10;
    Bytes read(300);
    CardSpan output{read.size(), read.data()};
    PinRecord none;
    ASSERT_EQ(bench.driver->ReadFile(&path, &output, &none, 0), CKR_OK);
    EXPECT_EQ(output.length, 300u);
    EXPECT_EQ(read, Bytes(content.begin() + 10, content.begin() + 310));
    const std::vector<std::string> sent = bench.Sent();
    // Two commands select the file and two read it. The first read asks for FF, 255 bytes, at
    // offset 000A; the second asks for the other 300 - 255 = 45 (2D) at 10 + 255 = 265 (0109).
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], "C0B0000AFF");
    EXPECT_EQ(sent[3], "C0B001092D");

    // A card that answers READ BINARY with 9000 and no data: the read ends
    // (nothing read: a device error), with one command and no repetition.
    struct Case
    {
        int givesData;
        CK_RV rv;
        uint64_t length;
    } cases[] = {{0, CKR_DEVICE_ERROR, 0}, {1, CKR_OK, 255}};
    for (const Case& c : cases)
    {
        // The counter is shared because the handler is stored in the card and keeps running after
        // the lambda that installed it has returned; the handler therefore captures by value.
        auto answered = std::make_shared<int>(0);
        Bench empty(
            [&](cardsim::Personality& p)
            {
                const int withData = c.givesData;
                p.handlers[0xB0] = [answered, withData](cardsim::Card&, const cardsim::CommandApdu& command)
                {
                    // The first givesData reads are filled with as many bytes as the command asks
                    // for; later ones get a bare 9000.
                    return ++*answered <= withData ? cardsim::ResponseApdu(Bytes(command.ne, 0x5A))
                                                   : cardsim::ResponseApdu(0x9000);
                };
            });
        uint64_t length = 400;
        Bytes buffer(400);
        EXPECT_EQ(empty.driver->ReadBinary(0, buffer.data(), &length), c.rv);
        EXPECT_EQ(length, c.length);
        // One command more than those that gave data: with givesData 1, 255 of the 400 bytes
        // arrive, the next command brings none, and the short read counts as a success of length
        // 255.
        EXPECT_EQ(*answered, c.givesData + 1);
    }
}

TEST(CardACS, DecryptsInHalvesAndRemovesThePadding)
{
    Bench bench;
    EVP_PKEY* key = bench.Public();
    ASSERT_NE(key, nullptr);
    const Bytes message = FromHex("0102030405060708090A0B0C0D0E0F10");
    // An RSA-2048 cryptogram is 256 bytes, too long for the data field of one short command, hence
    // the two halves.
    Bytes cryptogram(256);
    size_t cryptogramLength = cryptogram.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_GT(EVP_PKEY_encrypt_init(ctx), 0);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    ASSERT_GT(EVP_PKEY_encrypt(ctx, cryptogram.data(), &cryptogramLength, message.data(), message.size()), 0);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    PinRecord pin = Bench::UserPin();
    CardPath path = Bench::Key();
    const CardSpan input{cryptogram.size(), cryptogram.data()};
    Bytes plain(256);
    CardSpan output{plain.size(), plain.data()};
    // Neither the PIN nor the plain text reaches even the detailed trace.
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    // The result is kept and asserted only after the detailed trace is off again, because a
    // failing ASSERT leaves the test and would leave the global setting on for later ones.
    const CK_RV decrypted = bench.driver->Decrypt(CKM_RSA_PKCS, 0, &path, &pin, &input, &output);
    CardGlobalSettings().traceApduData.store(false);
    // Finding the GET RESPONSE command shows that the detailed trace did record this decryption.
    EXPECT_NE(trace.All().find("C0 C0 00 00 00"), std::string::npos) << trace.All();
    EXPECT_EQ(trace.All().find(ToHex(message)), std::string::npos) << trace.All();
    EXPECT_EQ(trace.All().find("31323334"), std::string::npos) << trace.All();
    ASSERT_EQ(decrypted, CKR_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(output.length)), message);
    const std::vector<std::string> sent = bench.Sent();
    // The PIN, the two halves and GET RESPONSE. Each half carries 80, 128 bytes. The key number 01
    // has its top bit set (81) in the first half and clear in the last, and the size class 04
    // follows in P2. The 00 at the end of the last command asks for 256 bytes.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].substr(0, 10), "C088810480");
    EXPECT_EQ(sent[2].substr(0, 10), "C088010480");
    EXPECT_EQ(sent[3], "C0C0000000");

    // The raw mechanism keeps the whole block.
    output = {plain.size(), plain.data()};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &path, &pin, &input, &output), CKR_OK);
    EXPECT_EQ(output.length, 256u);
    // PKCS#1 padding stands in front of the message, so the 16 message bytes are the last ones of
    // the raw block.
    EXPECT_EQ(Bytes(plain.end() - 16, plain.end()), message);
}

TEST(CardACS, SignsWithTheSizeClassInP1AndChecksTheRoom)
{
    Bench bench;
    PinRecord pin = Bench::UserPin();
    CardPath path = Bench::Key();
    // A DigestInfo of SHA-256; the card pads it.
    const Bytes digestInfo = Concat(FromHex("3031300D060960864801650304020105000420"), Bytes(32, 0x42));
    const CardSpan input{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
    Bytes small(128);
    CardSpan tooSmall{small.size(), small.data()};
    // The room is checked after the card has signed: 6100 announces 256 waiting bytes, more than
    // the 128 offered.
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &pin, &input, &tooSmall), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(bench.driver->lastStatusWord, 0x6100);

    bench.card->ClearLog();
    Bytes signature(256);
    CardSpan output{signature.size(), signature.data()};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &pin, &input, &output), CKR_OK);
    // Here the size class 04 is P1 and the key number 01 is P2, the two halves of reference 0x0401
    // in order.
    EXPECT_EQ(bench.Sent()[1].substr(0, 8), "C08A0401");
    EVP_PKEY* key = bench.Public();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Verify-recover undoes the signature with the public key and strips the padding, which gives
    // back the DigestInfo that was signed.
    ASSERT_GT(EVP_PKEY_verify_recover_init(ctx), 0);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes recovered(256);
    size_t n = recovered.size();
    ASSERT_GT(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), output.length), 0);
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + static_cast<long>(n)), digestInfo);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    // Without the PIN the card refuses the key.
    bench.card->Reset();
    // A reset drops the applet selection as well as the PIN state, so the applet is selected again
    // before the key is used.
    const Bytes aid = FromHex(cardsim::acs::kAid);
    ASSERT_EQ(bench.driver->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
    // The record claims to be verified and carries no value, so the driver has no PIN to present,
    // and the refusal comes from the card.
    PinRecord known;
    known.pinType = CARD_PIN_USER1;
    known.reference = cardsim::acs::kPin;
    known.verified = 1;
    output = {signature.size(), signature.data()};
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &known, &input, &output), CKR_DEVICE_ERROR);
}

TEST(CardACS, StatusRows)
{
    Bench bench;
    // The word is passed straight to CheckStatusWord, with no command to the card. 61xx and 9Fxx
    // count as success because they announce waiting data; 6A82 and 6B00 stand for words that end
    // as a plain device error.
    struct Case
    {
        uint16_t word;
        CK_RV rv;
    } cases[] = {
        {0x9000, CKR_OK},
        {0x6110, CKR_OK},
        {0x9F10, CKR_OK},
        {0x63C2, CKR_PIN_INCORRECT},
        {0x6983, CKR_PIN_LOCKED},
        {0x9840, CKR_PIN_LOCKED},
        {0x9880, CKR_PIN_LOCKED},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x9210, CKR_DEVICE_MEMORY},
        {0x9850, CKR_DEVICE_MEMORY},
        {0x6981, CARD_RV_OBJECT_EXISTS},
        {0x6A82, CKR_DEVICE_ERROR},
        {0x6B00, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bench.driver->CheckStatusWord(c.word), c.rv) << std::hex << c.word;
}

} // namespace
} // namespace acs_card_test
