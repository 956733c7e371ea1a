// The Buypass driver against the simulated Buypass card in process
// (tests/cardsim/buypass, with the pockets of tests/data/buypass): the
// serial number in its two forms, the mechanisms before and after the card
// status, key generation by size, files written in chunks and read back,
// the key files' modulus, PIN change and unblocking in the card's 8-byte
// block and through the second application, the card challenge, and raw
// RSA checked by OpenSSL.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/buypass/CCardBuypass.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/buypass/BuypassCard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace buypass_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace bp = cardsim::buypass;

// The bench selects this application before a test starts.
const Bytes kAid = FromHex("A0 00 00 00 88 10 22 01");

// The simulated card with the image's pockets, its reader and the driver
// the factory builds for its ATR, the application selected; change may
// alter the personality first.
struct Bench
{
    // Builds the chain from card to reader to driver. The change callback runs before the card is
    // made, so whatever it sets is already in place when the driver first talks to the card.
    explicit Bench(const std::function<void(cardsim::BuypassPersonality&)>& change = nullptr)
    {
        cardsim::BuypassPersonality personality = cardsim::BuypassCard();
        // The pointer is shared with the personality, so a test can read the card's keys and
        // challenge later. A callback should alter the state through this pointer; replacing it
        // would leave the bench holding the old object.
        state = personality.state;
        if (change)
            change(personality);
        std::string error;
        card = cardsim::MakeBuypassCard(personality, "buypass/image.txt", &error);
        EXPECT_NE(card, nullptr) << error;
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        // In: the room in the buffer. Out: the length of the ATR.
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCard(reader.get());
        driver.reset(dynamic_cast<CCardBuypass*>(made.release()));
        EXPECT_NE(driver, nullptr) << "the factory builds the Buypass driver for the card's ATR";
        // EXPECT does not stop the constructor, so a missing driver has to be skipped here.
        if (driver)
        {
            EXPECT_EQ(driver->SelectAID(kAid.data(), kAid.size(), nullptr), CKR_OK);
        }
        // Drops the commands of the set-up, so that the logs compared in the tests hold just what
        // the test itself caused.
        card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // The commands of one instruction (class byte ignored) in hex.
    std::vector<std::string> SentWith(uint8_t ins) const
    {
        // Byte 1 of a command is the instruction. Commands shorter than two bytes have none and
        // are passed over.
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            if (e.command.size() > 1 && e.command[1] == ins)
                sent.push_back(ToHex(e.command));
        return sent;
    }
    // Gives the live file in the card, so tests can change its content behind the driver's back.
    // The identifier must exist in the application, as the pointer is dereferenced at once.
    cardsim::File& File(uint16_t fid) { return *cardsim::BuypassApplication(*card)->Child(fid); }
    // The order of these members matters: they are destroyed from last to first, so the driver
    // goes before the reader it was made with, and the reader before the card it points to.
    std::shared_ptr<bp::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardBuypass> driver;
};

// For file reads the reference serves as the byte offset, as in the read of 3013 from 590.
CardPath PathOf(const std::string& hex, uint64_t reference = 0)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    path.reference = reference;
    return path;
}

// A PIN as the profile formats it: padded with FF to 8 bytes.
PinRecord Pin(uint8_t reference, const std::string& digits, bool pad = true)
{
    // "5678" becomes 35 36 37 38 FF FF FF FF. Values of eight or more characters are left as they
    // are, which lets the tests build PINs that are too long for the card's block.
    Bytes value(digits.begin(), digits.end());
    if (pad && value.size() < 8)
        value.resize(8, 0xFF);
    PinRecord pin;
    // The type is the same for the PUK and the second application's PIN; the reference tells them
    // apart.
    pin.pinType = CARD_PIN_USER1;
    pin.reference = reference;
    pin.SetValue(value.data(), value.size());
    return pin;
}

// Loads the private key that matches a pocket of the simulated card. The result is null if the
// file can't be opened or parsed; otherwise the caller frees it.
EVP_PKEY* PocketKey(int pocket)
{
    const std::string name = "buypass/pocket" + std::to_string(pocket) + "-key.pem";
    FILE* pem = std::fopen(cardsim::TestDataPath(name).c_str(), "r");
    if (pem == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    return key;
}

TEST(CardBuypassSerial, LettersAndDigitsStandAsTheyAreOtherBytesAsHex)
{
    struct Case
    {
        Bytes last8;
        std::string serial;
    };
    // One byte that is neither letter nor digit switches the whole serial to hex: the 00 in the
    // second row turns all eight bytes into 16 digits, including those that would be readable.
    const Case cases[] = {
        {Bytes{'B', 'P', '1', '2', '3', '4', '5', '6'}, "BP123456"},
        {Bytes{'B', 'P', '1', '2', '3', 0x00, '5', '6'}, "4250313233003536"},
        {FromHex("0A 1B 2C 3D 4E 5F 60 71"), "0A1B2C3D4E5F6071"},
    };
    for (const Case& c : cases)
    {
        // The card's serial is 16 + 8 = 24 bytes long, and the driver's answer depends on the last
        // eight.
        Bench bench([&](cardsim::BuypassPersonality& p)
                    { p.state->serial = cardsim::Concat(Bytes(16, 0x42), c.last8); });
        // Room for 16 hex digits and a terminator; the length passed in doesn't count the
        // terminator.
        char text[17] = {};
        uint64_t length = 16;
        ASSERT_EQ(bench.driver->GetSerialNumber(text, &length), CKR_OK);
        EXPECT_EQ(std::string(text, length), c.serial);
        // The master file is selected, then 0x18 = 24 bytes are asked for in one command.
        const std::vector<std::string> expected = {"00A40000023F00", "8000000018"};
        EXPECT_EQ(bench.Sent(), expected);
        // Read once: a second call sends nothing; a short output is refused.
        bench.card->ClearLog();
        // Four characters can't hold even the 8-character form. The empty log shows that the
        // refusal comes from the serial kept by the first call.
        char shortText[4];
        uint64_t room = sizeof shortText;
        EXPECT_EQ(bench.driver->GetSerialNumber(shortText, &room), CKR_DEVICE_ERROR);
        EXPECT_TRUE(bench.Sent().empty());
    }
    // A 20-byte answer in place of 24 is an error; no serial is made from a part of it.
    Bench wrongLength([](cardsim::BuypassPersonality& p) { p.state->serial = Bytes(20, 0x41); });
    char text[17];
    uint64_t length = 16;
    EXPECT_EQ(wrongLength.driver->GetSerialNumber(text, &length), CKR_DEVICE_ERROR);
}

TEST(CardBuypassMechanisms, TheDes3MechanismIsListedOnceTheCardTypeIsKnownButHasNoInformation)
{
    Bench bench;
    CK_MECHANISM_TYPE list[4] = {};
    // The size check uses the full count of two, although just one mechanism is listed at this
    // point. A caller that allocates by this count therefore has room in both states.
    CK_ULONG count = 1;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bench.driver->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    count = 4;
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    // On success the count is the number of entries filled in, so it can be lower than the count
    // reported for a null list.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0], CKM_RSA_X_509);
    EXPECT_STREQ(bench.driver->model, "BeID");

    uint8_t type = 9, unlock = 9, request = 9;
    uint8_t freshness[BUYPASS_FRESHNESS_LENGTH];
    // This call is what changes the driver's state: once the card type is known, the model gains
    // its last letter and the list its second entry.
    ASSERT_TRUE(bench.driver->ReadCardStatus(&type, &unlock, &request, freshness));
    EXPECT_STREQ(bench.driver->model, "BeIDo");
    count = 4;
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[1], CKM_DES3_CBC_PAD);

    CK_MECHANISM_INFO info{};
    // Being listed does not imply information: the mechanism is refused here even after the card
    // status has been read.
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_DES3_CBC_PAD, &info), CKR_MECHANISM_INVALID);
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(info.flags, 0x67B01u);
}

TEST(CardBuypassStatus, TheStatusFileGivesTypeUnlockBitsRequestAndCounters)
{
    struct Case
    {
        std::string file;
        uint8_t type, unlock, request;
        std::string freshness;
        const char* model;
    };
    // In these rows type and unlock bits both come from the second byte: 06 gives type 06 & 03 = 2
    // and unlock 06 & 0C = 04, and 0F gives 3 and 0C. The request comes from the low bits of the
    // first, so F3 gives 3. The counters follow: 07 is widened to 00 07, and the pairs 01 02 and
    // 03 04 are swapped to 02 01 and 04 03. A two-byte file has no counters and yields zeros.
    const Case cases[] = {
        {"01 06", 2, 0x04, 1, "000000000000", "BeIDt"},
        {"F3 0F 07 01 02 03 04", 3, 0x0C, 3, "000702010403", "BeIDT"},
        {"00 00 00 00 00 00", 0, 0, 0, "000000000000", "BeIDu"},
    };
    for (const Case& c : cases)
    {
        Bench bench;
        bench.File(bp::kCardStatus).content = FromHex(c.file);
        // No row expects 9, so an output the driver fails to set is noticed.
        uint8_t type = 9, unlock = 9, request = 9;
        uint8_t freshness[BUYPASS_FRESHNESS_LENGTH];
        ASSERT_TRUE(bench.driver->ReadCardStatus(&type, &unlock, &request, freshness)) << c.file;
        EXPECT_EQ(type, c.type) << c.file;
        EXPECT_EQ(unlock, c.unlock) << c.file;
        EXPECT_EQ(request, c.request) << c.file;
        EXPECT_EQ(ToHex(Bytes(freshness, freshness + 6)), c.freshness) << c.file;
        EXPECT_STREQ(bench.driver->model, c.model) << c.file;
    }
    Bench shortFile;
    // One byte is too short to hold the type. The call fails, accepts null outputs, and leaves the
    // model without its type letter.
    shortFile.File(bp::kCardStatus).content = FromHex("01");
    EXPECT_FALSE(shortFile.driver->ReadCardStatus(nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(shortFile.driver->model, "BeID");
}

TEST(CardBuypassKeys, GenerationSendsTheSizeCodeAndRefusesOtherSizesBeforeAnyCommand)
{
    struct Case
    {
        uint64_t bits;
        std::string generate;
        CK_RV result;
    };
    // The third byte of the command is the low byte of the size in bytes: 2048 / 8 = 0x100 gives
    // 00, and 1808 / 8 = 226 gives E2. The refused sizes lie outside the 1024 to 2048 bits that
    // the mechanism information reports.
    const Case cases[] = {
        {2048, "A0460002", CKR_OK},
        {1808, "A046E202", CKR_OK},
        {4096, "", CKR_ATTRIBUTE_VALUE_INVALID},
        {1000, "", CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases)
    {
        Bench bench;
        CardKeyRecord key;
        key.keySize = c.bits;
        key.generateOnCard = 1;
        CardAccessList access;
        PinRecord pin = Pin(bp::kUpino, bp::kPinValue);
        CardPath keyPath = PathOf("1202");
        EXPECT_EQ(bench.driver->CreateKey(&key, &access, &pin, &keyPath), c.result) << c.bits;
        if (c.result != CKR_OK)
        {
            EXPECT_TRUE(bench.Sent().empty()) << c.bits;
            // A refused size made no key, so there is nothing to read back.
            continue;
        }
        // The comparison is with the complete command, so it also proves that generation is sent
        // once and carries no data.
        EXPECT_EQ(bench.SentWith(0x46), std::vector<std::string>{c.generate}) << c.bits;
        // The key file's size gives the modulus length of the new key.
        CardKeyRecord read;
        CardPath readPath = PathOf("1202");
        ASSERT_EQ(bench.driver->ReadPublicKey(&readPath, &read), CKR_OK);
        EXPECT_EQ(read.keySize, c.bits);
        // The bytes 01 00 01 are the public exponent 65537, without a leading zero.
        EXPECT_EQ(ToHex(Bytes(read.publicExponent, read.publicExponent + read.publicExponentLength)),
                  "010001");
    }
    Bench bench;
    // The record does not ask for generation on the card, which makes it an import. That is
    // refused before any command, even with a size that is otherwise accepted.
    CardKeyRecord imported;
    imported.keySize = 2048;
    CardAccessList access;
    PinRecord pin = Pin(bp::kUpino, bp::kPinValue);
    CardPath keyPath = PathOf("1202");
    EXPECT_EQ(bench.driver->CreateKey(&imported, &access, &pin, &keyPath), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardBuypassKeys, SignatureAndDecryptionAreTheKeysRawRsa)
{
    Bench bench;
    EVP_PKEY* key = PocketKey(0);
    ASSERT_NE(key, nullptr);
    // A first byte of zero keeps the block below the 2048-bit modulus, so the raw operation can be
    // reversed without loss.
    Bytes block(256, 0x5A);
    block[0] = 0x00;
    PinRecord pin = Pin(bp::kUpino, bp::kPinValue);
    CardPath keyPath = PathOf("1200");
    Bytes signature(256);
    CardSpan input{block.size(), block.data()};
    CardSpan output{signature.size(), signature.data()};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &keyPath, &pin, &input, &output), CKR_OK);
    ASSERT_EQ(output.length, 256u);
    // OpenSSL's public operation gives the block back.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Recovery without padding returns all 256 bytes, not just a digest, so the signature is
    // checked against the whole input block.
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    Bytes recovered(256);
    size_t recoveredLength = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &recoveredLength, signature.data(), 256), 1);
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + static_cast<long>(recoveredLength)), block);
    EVP_PKEY_CTX_free(ctx);

    // OpenSSL's raw encryption of the block, opened by the card.
    ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    Bytes cryptogram(256);
    size_t cryptogramLength = cryptogram.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cryptogram.data(), &cryptogramLength, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    Bytes plain(256);
    // The cryptogram becomes the input. The output is set up anew as well, because a call writes
    // the result's size into the span's length.
    input = {cryptogram.size(), cryptogram.data()};
    output = {plain.size(), plain.data()};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &input, &output), CKR_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(output.length)), block);
    EVP_PKEY_free(key);

    output = {plain.size(), plain.data()};
    // The driver offers the raw operation only, so padding has to be applied before the block gets
    // here.
    EXPECT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &keyPath, &pin, &input, &output), CKR_MECHANISM_INVALID);

    // The card's 3DES key: its answer (fetched by GET RESPONSE) is OpenSSL's
    // DES-EDE3-CBC of the data under that key.
    const std::string text = "twenty-one bytes here";
    // 21 bytes is not a multiple of the 8-byte DES block, so padding must take place: the
    // cryptogram is 24 bytes long.
    Bytes clear(text.begin(), text.end());
    Bytes encrypted(64);
    input = {clear.size(), clear.data()};
    output = {encrypted.size(), encrypted.data()};
    // No key path is needed: the card uses its own 3DES key.
    ASSERT_EQ(bench.driver->Encrypt(CKM_DES3_CBC_PAD, nullptr, &pin, &input, &output), CKR_OK);
    EVP_CIPHER_CTX* des = EVP_CIPHER_CTX_new();
    const uint8_t iv[8] = {};
    // Padding adds between one and eight bytes, so one extra block is enough room.
    Bytes expected(clear.size() + 8);
    int length = 0, last = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(des, EVP_des_ede3_cbc(), nullptr, bench.state->encryptionKey.data(), iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(des, expected.data(), &length, clear.data(), static_cast<int>(clear.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(des, expected.data() + length, &last), 1);
    EVP_CIPHER_CTX_free(des);
    // The update yields two full blocks and the final call the padded third: 16 + 8 = 24 bytes.
    expected.resize(static_cast<size_t>(length + last));
    EXPECT_EQ(Bytes(encrypted.begin(), encrypted.begin() + static_cast<long>(output.length)), expected);
    // The length byte 0x15 = 21 shows that the text is sent unpadded and that the card does the
    // padding.
    EXPECT_EQ(bench.SentWith(0x4A).back().substr(0, 10), "A04A000015")
        << "no Le: the answer waits for GET RESPONSE";
    EXPECT_EQ(bench.driver->Encrypt(CKM_RSA_X_509, &keyPath, &pin, &input, &output), CKR_MECHANISM_INVALID);
}

TEST(CardBuypassFiles, ALongWriteGoesInChunksAndReadsBack)
{
    Bench bench;
    Bytes data(600);
    // The pattern repeats after 256 bytes while a chunk has 255, so chunks that are swapped or
    // written at a wrong offset would not match.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    PinRecord pin = Pin(bp::kUpino, bp::kPinValue);
    CardPath path = PathOf("3013");
    const CardSpan span{data.size(), data.data()};
    ASSERT_EQ(bench.driver->WriteFile(&path, &span, &pin), CKR_OK);
    std::vector<std::string> headers;
    for (const std::string& command : bench.SentWith(0xD0))
        headers.push_back(command.substr(0, 10));
    // The third and fourth bytes are the offset and the fifth is the length: 255 bytes at 0, 255
    // at 0x00FF = 255, and the remaining 90 = 0x5A at 0x01FE = 510.
    const std::vector<std::string> expected = {"A0D00000FF", "A0D000FFFF", "A0D001FE5A"};
    EXPECT_EQ(headers, expected);
    // Looks at the card's own file, so that a write error can't be hidden by a matching error in
    // the read below.
    EXPECT_EQ(bench.File(bp::kUserFile).content, data);

    // The buffer is larger than the file, so the read has to find the end by itself and report 600
    // bytes.
    Bytes back(1024);
    CardSpan output{back.size(), back.data()};
    PinRecord none;
    ASSERT_EQ(bench.driver->ReadFile(&path, &output, &none, 0), CKR_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(output.length)), data);

    // From an offset, and up to the first object of a TLV file (the
    // certificate, read with a count of 1).
    CardPath fromOffset = PathOf("3013", 590);
    output = {back.size(), back.data()};
    ASSERT_EQ(bench.driver->ReadFile(&fromOffset, &output, &none, 0), CKR_OK);
    EXPECT_EQ(output.length, 600u - 590u) << "the reading ends where the card answers 6A86";
    EXPECT_EQ(back[0], data[590]);
    // A copy is taken before the file grows by 40 zero bytes. The read with a count of 1 must stop
    // at the end of the certificate and leave that filler out.
    const Bytes certificate = bench.File(0x1300).content;
    bench.File(0x1300).content.resize(certificate.size() + 40, 0x00);
    CardPath certificatePath = PathOf("1300");
    output = {back.size(), back.data()};
    ASSERT_EQ(bench.driver->ReadFile(&certificatePath, &output, &none, 1), CKR_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(output.length)), certificate);

    // An empty write is one command; the card's 6985 for it is accepted.
    bench.card->ClearLog();
    const CardSpan empty{};
    EXPECT_EQ(bench.driver->WriteFile(&path, &empty, &pin), CKR_OK);
    // The command is the four header bytes alone, without a length byte or data.
    EXPECT_EQ(bench.SentWith(0xD0), std::vector<std::string>{"A0D00000"});

    // EF(DIR) is a record file: its records one after the other.
    CardPath dir = PathOf("3F002F00");
    output = {back.size(), back.data()};
    ASSERT_EQ(bench.driver->ReadFile(&dir, &output, &none, 0xFF), CKR_OK);
    // The first record starts with an application template (tag 61, 0x1B bytes) that holds an
    // application identifier (tag 4F, 0x0B bytes).
    EXPECT_EQ(ToHex(Bytes(back.begin(), back.begin() + 4)), "611B4F0B");
}

TEST(CardBuypassPins, ChangeAndUnblockSendTheEightByteBlockAndRefuseLongerValues)
{
    Bench bench;
    PinRecord old = Pin(bp::kUpino, bp::kPinValue);
    // Ten digits exceed the eight-byte block. The driver refuses them, since a shortened PIN would
    // be one the user doesn't know.
    PinRecord tooLong = Pin(bp::kUpino, "1234567890");
    EXPECT_EQ(bench.driver->ChangePin(&old, &tooLong), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(bench.Sent().empty()) << "no PIN is cut to another one";

    PinRecord fresh = Pin(bp::kUpino, "5678");
    ASSERT_EQ(bench.driver->ChangePin(&old, &fresh), CKR_OK);
    // The 0x10 data bytes are the old block followed by the new one, both padded with FF.
    EXPECT_EQ(bench.SentWith(0x24),
              std::vector<std::string>{"A024008010" + ToHex(Bytes(old.value, old.value + 8)) +
                                       ToHex(Bytes(fresh.value, fresh.value + 8))});
    EXPECT_EQ(bench.driver->VerifyPin(&old), CKR_PIN_INCORRECT);
    // The failed check above used one of three tries. The correct PIN on the next line restores
    // them, which is why it takes three more wrong tries to lock the PIN below.
    EXPECT_EQ(bench.driver->GetPinStatus(&old, true), 2u);
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);

    // Blocked by three wrong tries, unblocked by the PUK.
    PinRecord wrong = Pin(bp::kUpino, "0000");
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    // The try that uses up the counter already reports the lock, not just another wrong PIN.
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_LOCKED);
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, true), 0u);
    PinRecord puk = Pin(bp::kPuk, bp::kPukValue);
    EXPECT_EQ(bench.driver->UnlockPin(&puk, &tooLong), CKR_PIN_LEN_RANGE);
    bench.card->ClearLog();
    PinRecord again = Pin(bp::kUpino, "2468");
    ASSERT_EQ(bench.driver->UnlockPin(&puk, &again), CKR_OK);
    ASSERT_EQ(bench.SentWith(0x2C).size(), 1u);
    // Again 16 bytes of data, this time the PUK's block and the new PIN's.
    EXPECT_EQ(bench.SentWith(0x2C)[0].substr(0, 10), "A02C008010");
    EXPECT_EQ(bench.driver->VerifyPin(&again), CKR_OK);
}

TEST(CardBuypassPins, TheBidPinChangesThroughTheSecondApplication)
{
    Bench bench;
    // Same call as for the other PIN; the reference makes the driver take the other route.
    PinRecord old = Pin(bp::kBidPin, bp::kPinValue);
    PinRecord fresh = Pin(bp::kBidPin, "97531");
    ASSERT_EQ(bench.driver->ChangePin(&old, &fresh), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    // No change command is sent here. The driver selects the application, verifies the old PIN
    // there, and then writes the new PIN's eight bytes as data. The order counts, as the old PIN
    // is checked before the write.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 10), "00A4040008");
    EXPECT_EQ(sent[1].substr(0, 10), "0020008008");
    EXPECT_EQ(sent[2].substr(0, 10), "80D09A0008");
    EXPECT_EQ(bench.driver->VerifyPin(&old), CKR_PIN_INCORRECT);
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);

    // Unblocked with the PUK the same way.
    PinRecord puk = Pin(bp::kPuk, bp::kPukValue);
    PinRecord third = Pin(bp::kBidPin, "8642");
    // The blocked state is not needed: the PUK sets a new PIN even though the current one still
    // works.
    ASSERT_EQ(bench.driver->UnlockPin(&puk, &third), CKR_OK);
    EXPECT_EQ(bench.driver->VerifyPin(&third), CKR_OK);
}

TEST(CardBuypassPins, TheAnswerToAChallengeUnblocksThePin)
{
    Bench bench;
    PinRecord wrong = Pin(bp::kUpino, "0000");
    // Three wrong tries lock the PIN, so the unblocking below starts from the state it is meant
    // for.
    for (int i = 0; i < 3; ++i)
        bench.driver->VerifyPin(&wrong);
    uint8_t challenge[8] = {};
    CardSpan output{sizeof challenge, challenge};
    // Besides giving out the bytes, this leaves the driver with a valid challenge, which UnlockPin
    // needs to accept an answer in place of the PUK.
    ASSERT_EQ(bench.driver->GenerateRandom(0, &output), CKR_OK);
    // The test plays the issuer's part and computes the answer with the card's own unblock key.
    const Bytes answer = bp::ChallengeAnswer(bench.state->unblockKey, Bytes(challenge, challenge + 8));
    ASSERT_EQ(answer.size(), 8u);
    PinRecord response;
    // The unblock flag marks the value as an answer to a challenge and not as a PUK.
    response.pinType = CARD_PIN_USER1 | CARD_PIN_UNBLOCK;
    response.SetValue(answer.data(), answer.size());
    // Answer and PIN must fit 16 bytes: refused before any command, and the
    // challenge is still valid.
    PinRecord tooLong = Pin(bp::kUpino, "123456789");
    bench.card->ClearLog();
    // 8 + 9 = 17 bytes are one too many. The error differs from the PUK's way, where a PIN that is
    // too long gives CKR_PIN_LEN_RANGE.
    EXPECT_EQ(bench.driver->UnlockPin(&response, &tooLong), CKR_PIN_INCORRECT);
    EXPECT_TRUE(bench.Sent().empty());
    PinRecord fresh = Pin(bp::kUpino, "4321");
    ASSERT_EQ(bench.driver->UnlockPin(&response, &fresh), CKR_OK);
    EXPECT_EQ(bench.Sent(), std::vector<std::string>{"A034000010" + ToHex(answer) +
                                                     ToHex(Bytes(fresh.value, fresh.value + 8))});
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);
    // Without a valid challenge the same record goes the PUK's way.
    bench.card->ClearLog();
    // The successful unblocking used up the challenge. The flag alone is not enough, so the answer
    // is now sent as if it were a PUK, and the card rejects it.
    EXPECT_NE(bench.driver->UnlockPin(&response, &fresh), CKR_OK);
    ASSERT_EQ(bench.SentWith(0x2C).size(), 1u);
}

TEST(CardBuypassRequests, RequestAnswersArePaddedToNineBytesAndRequestDataChecked)
{
    // A card whose request answer (A0 52) has the length the test sets; the
    // request status commands (A0 50) are recorded.
    auto answer = std::make_shared<Bytes>();
    // The handler holds the shared buffer and not a copy of its bytes, so the loop below can
    // change the card's answer without building a new bench.
    Bench bench(
        [answer](cardsim::BuypassPersonality& p)
        {
            p.personality.handlers[0x52] = [answer](cardsim::Card&, const cardsim::CommandApdu&)
            { return cardsim::ResponseApdu(*answer); };
            p.personality.handlers[0x50] = [](cardsim::Card& card, const cardsim::CommandApdu&)
            { return cardsim::ResponseApdu(card.Sw().ok); };
        });
    struct Case
    {
        std::string answer;
        CK_RV result;
        std::string padded;
    };
    // One to nine bytes are the accepted range: three are filled up with zeros and nine pass
    // unchanged, while ten and none are refused.
    const Case cases[] = {
        {"01 02 03", CKR_OK, "010203000000000000"},
        {"01 02 03 04 05 06 07 08 09", CKR_OK, "010203040506070809"},
        {"01 02 03 04 05 06 07 08 09 0A", CKR_ATTRIBUTE_VALUE_INVALID, ""},
        {"", CKR_ATTRIBUTE_VALUE_INVALID, ""},
    };
    for (const Case& c : cases)
    {
        *answer = FromHex(c.answer);
        uint8_t out[12];
        // The buffer starts with a value other than zero, so the padding seen below must have been
        // written by the driver.
        std::memset(out, 0xEE, sizeof out);
        CardSpan span{sizeof out, out};
        ASSERT_EQ(bench.driver->GetRequestResponse(0x02, &span), c.result) << c.answer;
        if (c.result == CKR_OK)
        {
            EXPECT_EQ(span.length, BUYPASS_REQUEST_LENGTH);
            EXPECT_EQ(ToHex(Bytes(out, out + span.length)), c.padded);
        }
    }
    // The result has nine bytes whatever the card sends, so eight are too few.
    uint8_t small[8];
    CardSpan tooSmall{sizeof small, small};
    EXPECT_EQ(bench.driver->GetRequestResponse(0x02, &tooSmall), CKR_BUFFER_TOO_SMALL);

    bench.card->ClearLog();
    Bytes data = FromHex("11 22 33");
    CardSpan request{data.size(), data.data()};
    ASSERT_EQ(bench.driver->SetRequestStatus(0x01, &request), CKR_OK);
    // From F0 upwards the first byte is sent alone and 22 33 are left out. In the first request 11
    // goes into the header, followed by the length 02 and the remaining two bytes.
    data = FromHex("F1 22 33");
    request = {data.size(), data.data()};
    ASSERT_EQ(bench.driver->SetRequestStatus(0x01, &request), CKR_OK);
    const std::vector<std::string> sent = {"A05001110222 33", "A05001F1"};
    std::vector<std::string> expected;
    // Converting to bytes and back removes the blank in the first entry, as the log has none.
    for (const std::string& hex : sent)
        expected.push_back(ToHex(FromHex(hex)));
    EXPECT_EQ(bench.SentWith(0x50), expected) << "data follows only a first byte below F0";
    Bytes tooLong(10, 0x01);
    request = {tooLong.size(), tooLong.data()};
    EXPECT_EQ(bench.driver->SetRequestStatus(0x01, &request), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(CardBuypassRandom, AChallengeOfEightBytesOrAFailureNeverAStandIn)
{
    Bench bench;
    uint8_t challenge[8] = {};
    CardSpan output{sizeof challenge, challenge};
    ASSERT_EQ(bench.driver->GenerateRandom(0, &output), CKR_OK);
    EXPECT_EQ(output.length, 8u);
    // The bytes are compared with the card's own record, which shows that they come from the card
    // and that the later answer will be computed over the same value.
    EXPECT_EQ(Bytes(challenge, challenge + 8), bench.state->challenge);
    EXPECT_TRUE(bench.driver->IsChallengeValid());
    uint8_t more[16];
    CardSpan tooMuch{sizeof more, more};
    // A request for 16 bytes fails; it is neither filled in part nor put together from two
    // challenges.
    EXPECT_EQ(bench.driver->GenerateRandom(0, &tooMuch), CKR_FUNCTION_FAILED);

    // A card that refuses GET CHALLENGE (twice: 6D00 is asked again).
    Bench refusing([](cardsim::BuypassPersonality& p) { p.personality.handlers.erase(0x30); });
    // Clears the earlier challenge from the buffer; otherwise its bytes could pass for output of
    // the failing call.
    std::memset(challenge, 0, sizeof challenge);
    output = {sizeof challenge, challenge};
    EXPECT_EQ(refusing.driver->GenerateRandom(0, &output), CKR_DEVICE_ERROR);
    // After a failure no challenge counts as valid, so UnlockPin would not take an answer for one.
    EXPECT_FALSE(refusing.driver->IsChallengeValid());
    EXPECT_EQ(refusing.SentWith(0x30).size(), 2u);
    EXPECT_EQ(ToHex(Bytes(challenge, challenge + 4)), "00000000") << "no dummy value is given out";
}

} // namespace
} // namespace buypass_card_test
