// The JCOP driver against the simulated JCOP card in process (the card of
// tests/data/jcop/image.txt): the version of the ATR, the mechanism list
// with BlockRawAlgorithm, the path forms of SELECT and the re-selection of
// the applet, file control information, reads with TLV counts and writes,
// the PIN commands (never traced), key import and generation with the
// public key read back, and RSA through MSE and PSO checked with OpenSSL.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/jcop/CCardJcop.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/jcop/JcopCard.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jcop_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// The name is the bytes A0 00 00 00 63 followed by the text "PKCS-15", 12 bytes in all. That
// length is the 0C in the re-selection command the path test expects.
const Bytes kPkcs15Aid = FromHex("A000000063504B43532D3135");

// The chain each test runs on: a simulated card, a reader over it and a driver over the reader,
// with the PKCS#15 applet selected. Each part is built on a raw pointer to the one below, so they
// must be made in that order.
struct Bench
{
    // Without change the card stays as MakeJcopCard built it. With it, a test can swap command
    // handlers, for example to make the card refuse a SELECT.
    explicit Bench(const std::function<void(cardsim::Personality&)>& change = nullptr)
    {
        std::string error;
        card = cardsim::MakeJcopCard("", &error, &state);
        EXPECT_NE(card, nullptr) << error;
        if (change)
        {
            // The same card under a changed personality, files and keys kept.
            cardsim::Personality personality = card->Traits();
            // The change is made on a copy of the traits before the new card is constructed from
            // them. The card below starts without files, so the image is loaded into it again and
            // the empty key file added under the application.
            change(personality);
            auto changed = std::make_unique<cardsim::Card>(personality);
            std::string again;
            EXPECT_TRUE(cardsim::LoadCardImage(*changed, cardsim::TestDataPath("jcop/image.txt"), &again));
            changed->Files()
                .Mf()
                .Child(cardsim::jcop::kApplication)
                ->AddTransparent(cardsim::jcop::kKeyFile, {});
            // This destroys the first card, so it has to happen before the reader takes its raw
            // pointer from card.get().
            card = std::move(changed);
        }
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        // The factory hands back the base type, while the tests need JCOP members such as fileSize
        // and maxSend. The cast is unchecked and relies on the factory making a CCardJcop;
        // release() passes the ownership on, so the object is deleted once.
        std::unique_ptr<CCard> made = CreateCardJcop(reader.get(), atr, atrLength);
        driver.reset(static_cast<CCardJcop*>(made.release()));
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        // The applet selected here is the one the driver selects again by itself in the path test.
        // Clearing the log afterwards leaves out the set-up commands, so Sent() starts with the
        // test's own.
        EXPECT_EQ(driver->SelectAID(kPkcs15Aid.data(), kPkcs15Aid.size(), nullptr), CKR_OK);
        card->ClearLog();
    }
    // The commands since the last ClearLog as upper-case hex, oldest first. Tests compare them
    // with literals, so a change in the driver's encoding or order of commands shows up here.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // Builds a user PIN record. The SO PIN and the empty PIN of the tests are made by hand
    // instead, because the type is fixed here.
    static PinRecord Pin(const std::string& value, uint8_t reference = cardsim::jcop::kUserPin)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.reference = reference;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }
    // The reference travels beside the path bytes, and its meaning depends on the call: WriteFile
    // takes it as the offset in the file, Decrypt and ReadPublicKey as the key's reference. Empty
    // hex gives a path without bytes.
    static CardPath Path(const std::string& hex, uint64_t reference = 0)
    {
        CardPath path;
        const Bytes bytes = FromHex(hex);
        path.SetPath(bytes.data(), bytes.size());
        path.reference = reference;
        return path;
    }
    // The caller owns the returned key and must free it. d2i_PUBKEY moves the pointer it is given,
    // hence the separate p. The reference must name a key the card has, since the result of
    // FindKey is used unchecked.
    EVP_PKEY* Public(uint8_t reference) const
    {
        const Bytes der = card->FindKey(reference)->PublicDer();
        const unsigned char* p = der.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    // Members are destroyed in reverse order: driver, reader, card. Keep this order, because the
    // driver was given a raw pointer to the reader and the reader one to the card.
    std::shared_ptr<cardsim::jcop::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardJcop> driver;
};

// The DER header of 19 bytes plus the 32 byte hash gives the 51 byte block that CKM_RSA_PKCS
// signs. The hash stays at the end, where the signing test takes it out again.
Bytes Sha256DigestInfo(const Bytes& data)
{
    Bytes hash(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_sha256(), nullptr);
    return cardsim::Concat(FromHex("3031300D060960864801650304020105000420"), hash);
}

// The digit after the V is the major version and the next two are the minor: "V221" gives 2 and
// 21, "v241" gives 2 and 41, so either case of the letter counts. Text that does not fit, such as
// "v2X21" or a V with two digits left, falls back to 2.31.
TEST(CardJcop, VersionFromTheAtrText)
{
    struct Case
    {
        const char* atr;
        uint8_t major;
        uint8_t minor;
    };
    const Case cases[] = {
        // "JCOP41V221" in the historical bytes.
        {"3BFA1800FF8131FE454A434F503431563232312F", 2, 21},
        // The simulated card's "JCOPv241".
        {cardsim::jcop::kAtr, 2, 41},
        // No text: the driver's 2.31.
        {"3BE800008131FE450073C8400000900088", 2, 31},
        // "JCOP" with a 'V' too near the end for three digits.
        {"3B8880014A434F5000563232", 2, 31},
        // Letters after the V that are not digits.
        {"3B8A80014A434F5076325832312F", 2, 31},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.atr);
        const Bytes atr = FromHex(c.atr);
        // The driver gets no reader, which shows that the version comes from the ATR bytes alone
        // and that the constructor sends nothing.
        CCardJcop driver(nullptr, atr.data(), atr.size());
        EXPECT_EQ(driver.typeCode, CARD_TYPE_JCOP);
        EXPECT_STREQ(driver.manufacturer, "IBM");
        EXPECT_EQ(driver.versionMajor, c.major);
        EXPECT_EQ(driver.versionMinor, c.minor);
    }
}

TEST(CardJcop, MechanismListFollowsBlockRawAlgorithm)
{
    Bench bench;
    CardSettings& settings = CardGlobalSettings();
    ASSERT_TRUE(settings.blockRawAlgorithm.load()) << "raw RSA is blocked by default";
    // The size query answers 2 even while raw RSA is blocked, and a buffer for one entry is
    // refused, although the list then filled has a single entry. Callers must use the count of the
    // second call.
    CK_ULONG count = 0;
    ASSERT_EQ(bench.driver->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    CK_MECHANISM_TYPE list[2] = {};
    count = 1;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    count = 2;
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0], CKM_RSA_PKCS);

    // The setting is global to the process. It is put back before the next ASSERT, which could
    // leave the test early and pass the unblocked state on to other tests; for the same reason the
    // call in between is checked with EXPECT.
    settings.blockRawAlgorithm.store(false);
    count = 2;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    settings.blockRawAlgorithm.store(true);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], CKM_RSA_X_509);
    EXPECT_EQ(list[1], CKM_RSA_PKCS);

    // Raw RSA is blocked again at this point, yet its details are still answered: the setting
    // shortens the list but not GetMechanismInfo.
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(info.flags, 0x67B01u);
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS_OAEP, &info), CKR_MECHANISM_INVALID);
}

TEST(CardJcop, SelectionByPathFormsAndFileControl)
{
    struct Case
    {
        const char* path;
        std::vector<std::string> sent;
        uint64_t size;
        uint8_t descriptor;
    };
    // SELECT by name: P1 04, the length 0C for the 12 byte AID, and a closing 00 as Le.
    const std::string reselect = "00A404000C" + ToHex(kPkcs15Aid) + "00";
    // P1 follows the path form: 08 for a path from the MF, 00 for a file id, 02 for a file under
    // the current DF. In the first case 3F00 is dropped, so four bytes, 50155032, remain and the
    // length is 04.
    const Case cases[] = {
        // From the MF: 08 without 3F00.
        {"3F0050155032",
         {"00A408000450155032"
          "00"},
         0x28,
         0x01},
        // A file id alone: the applet first (the key file's size is its
        // key's bits, its descriptor 11).
        {"4B01",
         {reselect, "00A40000024B01"
                    "00"},
         2048,
         0x11},
        // The MF itself needs no applet.
        {"3F00",
         {"00A40000023F00"
          "00"},
         0,
         0x38},
        // 3FFF: from the current DF.
        {"3FFF5032",
         {"00A40200025032"
          "00"},
         0x28,
         0x01},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        // Each case gets a fresh bench, because a SELECT changes the current DF. The 3FFF form,
        // for one, finds 5032 only from where the bench left the card.
        Bench bench;
        CardPath path = Bench::Path(c.path);
        ASSERT_EQ(bench.driver->SelectFile(&path, nullptr, nullptr), CKR_OK);
        EXPECT_EQ(bench.Sent(), c.sent);
        EXPECT_EQ(bench.driver->fileSize, c.size);
        EXPECT_EQ(bench.driver->fileDescriptor, c.descriptor);
    }
    // 6A86: the applet again, then the same SELECT once more.
    int refusals = 1;
    // The refusing handler changes refusals by reference, so the counter is declared before the
    // bench and outlives it.
    Bench refusing(
        [&](cardsim::Personality& p)
        {
            const cardsim::Handler select = p.handlers[0xA4];
            // The original handler was copied first, as the new one still calls it. P1 is tested
            // before the counter is touched, so selecting the applet with P1 04 does not use up
            // the refusal: the first path SELECT gets 6A86 (1 > 0), the second finds 0 and goes
            // through.
            p.handlers[0xA4] = [select, &refusals](cardsim::Card& card, const cardsim::CommandApdu& a)
            { return a.p1 == 0x08 && refusals-- > 0 ? cardsim::ResponseApdu(0x6A86) : select(card, a); };
        });
    CardPath path = Bench::Path("3F0050155032");
    ASSERT_EQ(refusing.driver->SelectFile(&path, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(refusing.Sent(),
              (std::vector<std::string>{"00A40800045015503200", reselect, "00A40800045015503200"}));
    EXPECT_EQ(refusing.driver->fileSize, 0x28u);
}

TEST(CardJcop, ReadsWithTlvCountsAndWritesWithinTheFile)
{
    Bench bench;
    const cardsim::File* info = bench.card->Files().Mf().Child(0x5015)->Child(0x5032);
    CardPath path = Bench::Path("3F0050155032");
    uint8_t out[512];
    // The length is the buffer's size going in and the number of bytes read coming out, so the
    // span has to be set again before the next read.
    CardSpan span{sizeof out, out};
    ASSERT_EQ(bench.driver->ReadFile(&path, &span, nullptr, 0), CKR_OK);
    EXPECT_EQ(Bytes(out, out + span.length), info->content);

    // The PrKDF: one object of 0x38 bytes, then zero bytes; a TLV count of
    // 1 cuts it there, with reads of 16 bytes at a time.
    bench.driver->maxReceive = 16;
    bench.card->ClearLog();
    CardPath directory = Bench::Path("3F0050154402");
    span = {sizeof out, out};
    ASSERT_EQ(bench.driver->ReadFile(&directory, &span, nullptr, 1), CKR_OK);
    const Bytes& prkdf = bench.card->Files().Mf().Child(0x5015)->Child(0x4402)->content;
    ASSERT_GT(prkdf.size(), 2u);
    // Tag and length take two bytes and prkdf[1] is the length of the content: 2 + 0x38 = 58
    // bytes. This holds while the length fits in one byte.
    EXPECT_EQ(span.length, 2u + prkdf[1]);
    EXPECT_EQ(Bytes(out, out + span.length),
              Bytes(prkdf.begin(), prkdf.begin() + static_cast<long>(span.length)));
    // One SELECT and (58 + 15) / 16 = 4 reads give at most 5 commands; reading on into the zero
    // bytes would take more.
    EXPECT_LE(bench.Sent().size(), 1u + (span.length + 15) / 16) << "reading stops at the object's end";

    // Writing: at an offset, in pieces of maxSend; past the file's end
    // nothing is sent.
    bench.driver->maxSend = 8;
    // The reference 0x10 is the offset of the write. With 20 bytes it covers 0x10 to 0x23, so the
    // bytes at 0x0F and 0x24 are checked to be untouched.
    CardPath area = Bench::Path("3F0050154700", 0x10);
    Bytes data(20, 0x5A);
    CardSpan write{data.size(), data.data()};
    PinRecord none;
    ASSERT_EQ(bench.driver->WriteFile(&area, &write, &none), CKR_OK);
    const Bytes& written = bench.card->Files().Mf().Child(0x5015)->Child(0x4700)->content;
    EXPECT_EQ(Bytes(written.begin() + 0x10, written.begin() + 0x24), data);
    EXPECT_EQ(written[0x0F], 0x00);
    EXPECT_EQ(written[0x24], 0x00);
    bench.card->ClearLog();
    // WriteBinary takes no path and relies on the file that WriteFile left selected. The end would
    // be at 4090 + 20 = 4110, beyond that file.
    EXPECT_EQ(bench.driver->WriteBinary(4090, data.data(), data.size()), CKR_DEVICE_MEMORY);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardJcop, PinCommandsAndTheirResults)
{
    // Not even the detailed trace shows a PIN.
    CardGlobalSettings().traceApduData.store(true);
    // The capture starts before the bench, so the set-up commands are traced too.
    TraceCapture trace;
    Bench bench;
    PinRecord wrong = Bench::Pin("9999");
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    // The last digit of 63C2 is the number of tries left, here 2 after one wrong PIN.
    EXPECT_EQ(bench.driver->lastStatusWord, 0x63C2);
    PinRecord right = Bench::Pin(cardsim::jcop::kUserPinValue);
    EXPECT_EQ(bench.driver->VerifyPin(&right), CKR_OK);
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    EXPECT_EQ(bench.driver->VerifyPin(&so), CKR_FUNCTION_NOT_SUPPORTED);
    // A default record stands for no PIN at all: VerifyPin succeeds without sending a command,
    // unlike the SO PIN, which is refused.
    PinRecord none;
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->VerifyPin(&none), CKR_OK);
    EXPECT_TRUE(bench.Sent().empty());

    PinRecord fresh = Bench::Pin("5678");
    ASSERT_EQ(bench.driver->ChangePin(&right, &fresh), CKR_OK);
    // The old and the new PIN follow each other without padding or separator, 4 + 4 = 8 bytes,
    // hence the length 08.
    EXPECT_EQ(bench.Sent().back(), "0024000108" + ToHex(Bytes{'1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);

    // RESET RETRY COUNTER of a PIN that is not blocked: 6985, and the new
    // PIN verified instead.
    PinRecord puk = Bench::Pin("5678");
    PinRecord again = Bench::Pin("5678");
    EXPECT_EQ(bench.driver->UnlockPin(&puk, &again), CKR_OK);
    EXPECT_TRUE(trace.Contains("CardJcop - Pin probably not locked, will try to verify specified instead"));
    // The first ten hex digits are the five header bytes; the PIN itself is left out of the
    // comparison.
    EXPECT_EQ(bench.Sent().back().substr(0, 10), "0020000104");
    PinRecord other = Bench::Pin("1111");
    EXPECT_EQ(bench.driver->UnlockPin(&puk, &other), CKR_FUNCTION_FAILED);

    // 6A80 to VERIFY: a wrong PIN.
    Bench refusing(
        [](cardsim::Personality& p)
        { p.handlers[0x20] = [](cardsim::Card&, const cardsim::CommandApdu&) { return 0x6A80; }; });
    // The handler refuses every VERIFY, so even the right value gives this result.
    EXPECT_EQ(refusing.driver->VerifyPin(&right), CKR_PIN_INCORRECT);

    CardGlobalSettings().traceApduData.store(false);
    // The header of VERIFY must be in the trace; otherwise the search below would also pass on an
    // empty trace. The values are the four PINs used above in hex.
    EXPECT_TRUE(trace.Contains("00 20 00 01")) << trace.All();
    for (const char* value : {"31 32 33 34", "35 36 37 38", "39 39 39 39", "31 31 31 31"})
        EXPECT_EQ(trace.All().find(value), std::string::npos) << value << "\n" << trace.All();
}

TEST(CardJcop, ImportedKeySignsAndReadsBack)
{
    Bench bench;
    EVP_PKEY* pair = EVP_RSA_gen(2048);
    ASSERT_NE(pair, nullptr);
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 2048;
    // This call fills the private CRT parts; modulus and public exponent are added from the pair
    // by hand.
    ASSERT_TRUE(cardsim::oracle::RsaCrtParts(pair, &key));
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pair, "n", &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(pair, "e", &e), 1);
    key.modulusLength = static_cast<uint64_t>(BN_bn2bin(n, key.modulus));
    key.publicExponentLength = static_cast<uint64_t>(BN_bn2bin(e, key.publicExponent));
    // CreateKey writes the public key it reads back into the same record, so the original modulus
    // is kept aside to compare with.
    const Bytes modulus(key.modulus, key.modulus + key.modulusLength);
    BN_free(n);
    BN_free(e);

    PinRecord pin = Bench::Pin(cardsim::jcop::kUserPinValue);
    CardPath keyFile = Bench::Path("3F0050154B01");
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyFile), CKR_OK);
    // The modulus goes with the length byte 00 (256 modulo 256), chained
    // in class 90 up to its last piece in class 80.
    bool modulusSent = false;
    for (const std::string& command : bench.Sent())
        if (command.rfind("90D80000FFA100", 0) == 0)
            modulusSent = true;
    EXPECT_TRUE(modulusSent);
    EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), modulus) << "the modulus read back";
    EXPECT_EQ(key.keySize, 2048u);

    CardPath signer = Bench::Path("3F0050154B01");
    const Bytes block = Sha256DigestInfo(Bytes(40, 0x11));
    uint8_t signature[256];
    CardSpan in{block.size(), const_cast<uint8_t*>(block.data())};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &signer, &pin, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 256u);
    // The key file's own reference in the environment: 81 02 4B 01.
    bool fileReference = false;
    for (const std::string& command : bench.Sent())
        if (command == "002241B607800102"
                       "81024B01")
            fileReference = true;
    EXPECT_TRUE(fileReference);
    const Bytes hash(block.end() - 32, block.end());
    // The check uses the pair made on the host, so it passes only if the card signed with the
    // private key that was imported.
    EXPECT_TRUE(cardsim::oracle::RsaSha256Verifies(pair, signature, out.length, hash));
    EVP_PKEY_free(pair);

    // A modulus outside 128 to 256 bytes is refused before a command.
    CardKeyRecord small;
    small.modulusLength = 64;
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->ImportKey(&small), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardJcop, KeyReferenceDecryptionOfAWholeBlockGoesInTwoTransfers)
{
    Bench bench;
    EVP_PKEY* pub = bench.Public(cardsim::jcop::kImageKey);
    ASSERT_NE(pub, nullptr);
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes cryptogram;
    ASSERT_TRUE(cardsim::oracle::RsaEncrypt(pub, secret, &cryptogram));
    EVP_PKEY_free(pub);
    ASSERT_EQ(cryptogram.size(), 256u);
    PinRecord pin = Bench::Pin(cardsim::jcop::kUserPinValue);
    // The path stops at the DF and the key is named by its reference. The environment therefore
    // carries 84 01 01 in place of the 81 02 4B 01 of a key file.
    CardPath key = Bench::Path("3F005015", cardsim::jcop::kImageKey);
    uint8_t plain[256];
    CardSpan in{cryptogram.size(), cryptogram.data()};
    CardSpan out{sizeof plain, plain};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &key, &pin, &in, &out), CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + out.length), secret);
    const std::vector<std::string> sent = bench.Sent();
    // Guards the indexes counted from the end below.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[sent.size() - 4], "002241B806800102840101");
    // The 256 bytes go in two halves of 128 (80), at FF00 and FF00 + 80 = FF80. The decipher
    // command that follows carries none of the cryptogram itself.
    EXPECT_EQ(sent[sent.size() - 3],
              "00D6FF0080" + ToHex(Bytes(cryptogram.begin(), cryptogram.begin() + 128)));
    EXPECT_EQ(sent[sent.size() - 2], "00D6FF8080" + ToHex(Bytes(cryptogram.begin() + 128, cryptogram.end())));
    EXPECT_EQ(sent.back(), "802A80860400000100"
                           "00");

    // A block longer than 256 bytes is refused before a command.
    Bytes large(257, 1);
    CardSpan tooLarge{large.size(), large.data()};
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &key, &pin, &tooLarge, &out), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardJcop, GeneratedKeyIsReadFromItsKeyFile)
{
    Bench bench;
    PinRecord pin = Bench::Pin(cardsim::jcop::kUserPinValue);
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    // With this flag CreateKey has the card make the pair, so no key parts are filled in; modulus
    // and exponent in the record afterwards come from the card and are compared with the card's
    // own key.
    key.generateOnCard = 1;
    key.keySize = 2048;
    CardPath keyFile = Bench::Path("3F0050154B01");
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyFile), CKR_OK);
    Bytes modulus, exponent;
    ASSERT_TRUE(bench.card->FindKey(cardsim::jcop::kKeyFileReference)->RsaPublicParts(modulus, exponent));
    EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), modulus);
    EXPECT_EQ(Bytes(key.publicExponent, key.publicExponent + key.publicExponentLength), exponent);
    // The key by its reference (81 3A) gives the same modulus.
    CardKeyRecord byReference;
    CardPath reference = Bench::Path("", cardsim::jcop::kKeyFileReference);
    ASSERT_EQ(bench.driver->ReadPublicKey(&reference, &byReference), CKR_OK);
    EXPECT_EQ(Bytes(byReference.modulus, byReference.modulus + byReference.modulusLength), modulus);
    EXPECT_EQ(bench.Sent().back(), "813A1102"
                                   "00");
}

TEST(CardJcop, StatusWords)
{
    Bench bench;
    struct Case
    {
        uint16_t word;
        CK_RV result;
    };
    // 63C0 and 63C2 differ only in the tries left: none means locked, two means incorrect. 61xx
    // counts as success because it announces response data. Words without a meaning of their own
    // here, such as 6A82 and 6D00, end as CKR_DEVICE_ERROR.
    const Case cases[] = {
        {0x9000, CKR_OK},
        {0x6110, CKR_OK},
        {0x63C0, CKR_PIN_LOCKED},
        {0x6983, CKR_PIN_LOCKED},
        {0x9840, CKR_PIN_LOCKED},
        {0x63C2, CKR_PIN_INCORRECT},
        {0x6981, CARD_RV_OBJECT_EXISTS},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x9210, CKR_DEVICE_MEMORY},
        {0x9F10, CKR_DEVICE_ERROR},
        {0x6A82, CKR_DEVICE_ERROR},
        {0x6D00, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bench.driver->CheckStatusWord(c.word), c.result) << std::hex << c.word;
    CardPath any = Bench::Path("3F005015");
    EXPECT_EQ(bench.driver->DeleteFile(&any, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace
} // namespace jcop_card_test
