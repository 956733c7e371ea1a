// The secure-messaging channel of the Gemplus family driver against the
// card side of the simulated GemXpresso and IDPrime MD applets: the frames
// of wrapped commands and the counter in process (CardGemplusSmFrames), the
// ciphers and MACs against OpenSSL (CardGemplusSmCrypto), and full sessions
// of both schemes through the private pcscd and the vpcd reader
// (CardGemplusSecureMessaging): the protected file read and written, the
// refusals of a card that cannot be verified, and answers whose MAC is
// changed, missing or whose 99 object runs past the answer.
//
// No program outside this project speaks these channels (OpenSC 0.23's
// idprime driver reads IDPrime cards without them): the framing is checked
// only against the simulated card, written from the family's description
// and ISO 7816-4; the primitives are checked against OpenSSL.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/ReaderSettings.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "cardsim/support/PcscGroup.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gemplus_sm_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace gp = cardsim::gemplus;
using gemplus_bench::Bench;
using gemplus_bench::PathOf;

const std::string kMasterKeyInfo = "0x" + ToHex(FromHex(gp::kMasterKeyHex));

// The settings of a session: the key information of the card's ATR and
// the [SmartCard Gemplus] lines.
std::string Settings(const cardsim::Card& card, const std::string& keyInfo, const std::string& gemplus = "")
{
    return "[SmartCard Keys]\n" + ToHex(card.Atr()) + "=" + keyInfo + "\n[SmartCard Gemplus]\n" + gemplus;
}

// The EC key information and terminal key set for a card: its key
// agreement key, the curve and its authentication key as verification key;
// a certificate of a new terminal key under the card's CA, the terminal key
// plain or masked.
struct EcSetup
{
    std::string keyInfo;
    std::string terminal;
};
EcSetup EcSettings(const gp::State& state, bool md, bool masked, const std::string& verificationKeys = "")
{
    auto terminal = cardsim::Key::GenerateEc(0x00, "prime256v1", cardsim::kUsageSign, 0);
    const Bytes certificate =
        gp::IssueTerminalCertificate(*state.channel.caKey, *terminal, "UVNTERM00000001");
    const std::string certificateText = ToHex(certificate);
    Bytes key = gp::PrivateValue(*terminal);
    if (masked)
    {
        // The keystream of the masked form: SHA-1 of the certificate text
        // and a little-endian counter from 1.
        for (size_t at = 0, counter = 1; at < key.size(); at += 20, ++counter)
        {
            std::string input = certificateText;
            input += std::string({static_cast<char>(counter), 0, 0, 0});
            uint8_t digest[20];
            SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
            for (size_t i = 0; i < 20 && at + i < key.size(); ++i)
                key[at + i] ^= digest[i];
        }
    }
    const std::string suffix = md ? "MD" : "";
    const std::string keys = verificationKeys.empty()
                                 ? ToHex(gp::PublicPoint(*state.channel.authKey)).substr(2)
                                 : verificationKeys;
    return {"ECC,0A,secp256r1," + keys, "TerminalCertificate" + suffix + "=" + certificateText + "\n" +
                                            (masked ? "TerminalMaskedKey" : "TerminalKey") + suffix + "=" +
                                            ToHex(key) + "\n"};
}

// The command sent last, GET RESPONSE aside.
Bytes LastCommand(const gemplus_bench::Bench& b)
{
    Bytes last;
    for (const Bytes& command : b.Commands())
        if (command.size() > 1 && command[1] != 0xC0)
            last = command;
    return last;
}

// ---- Frames ---------------------------------------------------------------------------------

class CardGemplusSmFrames : public ::testing::Test
{
protected:
    PrivateConfiguration m_config;
};

TEST_F(CardGemplusSmFrames, SymmetricOpeningSetsHostIdCounterAndChunks)
{
    Bench b(cardsim::GemXpressoCard());
    m_config.Global(Settings(*b.card, kMasterKeyInfo));
    ASSERT_TRUE(b.driver->StartSecureMessaging());
    const GemplusSmState& sm = b.driver->sm;
    EXPECT_EQ(ToHex(Bytes(sm.hostId, sm.hostId + 8)), "75766E0000003639");
    // The counter: the last four bytes of each challenge, and the card's
    // counter is the same.
    const Bytes expected = cardsim::Concat(Bytes(sm.cardChallenge + 4, sm.cardChallenge + 8),
                                           Bytes(sm.hostChallenge + 4, sm.hostChallenge + 8));
    EXPECT_EQ(Bytes(sm.ssc, sm.ssc + 8), expected);
    EXPECT_EQ(b.state->channel.ssc, expected);
    EXPECT_EQ(sm.blockSize, 8u);
    EXPECT_EQ(b.driver->readChunk, 176u);
    EXPECT_EQ(b.driver->writeChunk, 176u);
    EXPECT_TRUE(b.driver->smChainedVariant);
    // The host's challenge and random carry no zero byte.
    EXPECT_EQ(std::count(sm.hostChallenge, sm.hostChallenge + 8, 0), 0);
    EXPECT_EQ(std::count(sm.hostRandom, sm.hostRandom + 32, 0), 0);
}

TEST_F(CardGemplusSmFrames, CommandsAreWrappedByTheirKind)
{
    Bench b(cardsim::GemXpressoCard());
    m_config.Global(Settings(*b.card, kMasterKeyInfo));
    ASSERT_TRUE(b.driver->StartSecureMessaging());
    struct Case
    {
        uint8_t cla, ins, p1;
        std::string data;
        uint8_t version;
        std::string sentStart; // hex of the frame's first bytes
    } cases[] = {
        // VERIFY (even INS): 87 L 01 cryptogram.
        {0x00, 0x20, 0x00, "31323334", 4, "0C20001115870901"},
        // An odd INS on version 4: 85 without the indicator; on version 3: 87.
        {0x00, 0xB1, 0x00, "5402", 4, "0CB10011148508"},
        {0x00, 0xB1, 0x00, "5402", 3, "0CB1001115870901"},
        // A SELECT and a command without data stay plain with blocks of 8 ...
        {0x00, 0xA4, 0x00, "4401", 4, "00A4001102"},
        {0x00, 0xCA, 0x00, "", 4, "00CA0011"},
        // ... unless the class already asks for secure messaging.
        {0x0C, 0xCA, 0x00, "", 4, "0CCA00110A8E08"},
    };
    for (const Case& c : cases)
    {
        b.driver->versionMajor = c.version;
        const Bytes data = FromHex(c.data);
        uint16_t sw = 0;
        b.driver->SendCommand(c.cla, c.ins, c.p1, 0x11, data.empty() ? nullptr : data.data(), data.size(),
                              nullptr, nullptr, &sw, 500);
        EXPECT_EQ(ToHex(LastCommand(b)).rfind(c.sentStart, 0), 0u)
            << c.sentStart << " / " << ToHex(LastCommand(b));
    }
}

TEST_F(CardGemplusSmFrames, LongCommandsGoInChainedChunksOf176)
{
    Bench b(cardsim::GemXpressoCard());
    m_config.Global(Settings(*b.card, kMasterKeyInfo));
    ASSERT_TRUE(b.driver->StartSecureMessaging());
    CardPath file = PathOf("3F0050154401");
    ASSERT_EQ(b.driver->SelectFile(&file, nullptr, nullptr), CKR_OK);
    b.card->ClearLog();
    const Bytes data(300, 0x5A);
    uint16_t sw = 0;
    ASSERT_EQ(
        b.driver->SendCommand(0x00, 0xD6, 0x00, 0x00, data.data(), data.size(), nullptr, nullptr, &sw, 500),
        CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    const std::vector<Bytes> sent = b.Commands();
    ASSERT_GE(sent.size(), 2u);
    // 87 82 01 31 01 <304> 8E 08 <8>: 319 bytes, 176 of them first.
    EXPECT_EQ(ToHex(Bytes(sent[0].begin(), sent[0].begin() + 5)), "1CD60000B0");
    EXPECT_EQ(ToHex(Bytes(sent[1].begin(), sent[1].begin() + 5)), "0CD600008F");
    EXPECT_EQ(b.state->channel.lastPlainData, data);
}

TEST_F(CardGemplusSmFrames, CounterCarriesThroughEveryByte)
{
    Bench b(cardsim::GemXpressoCard());
    struct Case
    {
        uint64_t block;
        std::string before, after;
    } cases[] = {
        {8, "000000000000FFFF", "0000000000010000"},
        {8, "FFFFFFFFFFFFFFFF", "0000000000000000"},
        {16, "00000000000000000000000000000001", "00000000000000000000000000000002"},
        {16, "0000000000000000FFFFFFFFFFFFFFFF", "00000000000000010000000000000000"},
    };
    for (const Case& c : cases)
    {
        b.driver->sm.blockSize = c.block;
        Bytes counter = FromHex(c.before);
        b.driver->IncrementSsc(counter.data());
        EXPECT_EQ(ToHex(counter), c.after);
    }
}

TEST_F(CardGemplusSmFrames, AnAutomaticSessionSurvivesAnEndWithoutForceAndReopens)
{
    Bench b(cardsim::GemXpressoCard());
    m_config.Global(Settings(*b.card, kMasterKeyInfo));
    const auto mutualAuthentications = [&]
    {
        int count = 0;
        for (const Bytes& command : b.Commands())
            count += command.size() > 2 && command[0] == 0x80 && command[1] == 0x82;
        return count;
    };
    CardPath file = PathOf("3F0050154403");
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    PinRecord none;
    ASSERT_EQ(b.driver->ReadFile(&file, &span, &none, 0), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + static_cast<long>(span.length))), "534D");
    EXPECT_TRUE(b.driver->smAutomatic);
    EXPECT_TRUE(b.driver->smForFile);
    EXPECT_EQ(ReaderGlobalSettings().lockDelay.load(), 10u);
    EXPECT_EQ(mutualAuthentications(), 1);

    b.driver->ClearSecureMessaging(false);
    EXPECT_TRUE(b.driver->sm.smActive);
    b.driver->ClearSecureMessaging(true);
    EXPECT_FALSE(b.driver->sm.smActive);
    // A SELECT by name does not reopen it; the next other command does.
    ASSERT_EQ(b.driver->SelectAID(kGemplusJavaCardAid, sizeof kGemplusJavaCardAid, nullptr), CKR_OK);
    EXPECT_FALSE(b.driver->sm.smActive);
    span = {out.size(), out.data()};
    ASSERT_EQ(b.driver->ReadFile(&file, &span, &none, 0), CKR_OK);
    EXPECT_TRUE(b.driver->sm.smActive);
    EXPECT_EQ(mutualAuthentications(), 2);
}

TEST_F(CardGemplusSmFrames, KeyInformationChoosesTheSchemeAndTheKey)
{
    Bench b(cardsim::GemXpressoCard());
    TraceCapture trace;
    // "ECC,A": one digit, nothing is sent.
    uint8_t secret[66];
    uint64_t length = sizeof secret;
    EXPECT_FALSE(b.driver->EcKeyAgreement("ECC,A", secret, &length));
    EXPECT_TRUE(b.card->Log().empty());
    // "ECC,0A": the curve of card key 0A is read from its domain
    // parameters, the prime first.
    b.driver->familyAid.Assign(kGemplusJavaCardAid, sizeof kGemplusJavaCardAid);
    length = sizeof secret;
    EXPECT_TRUE(b.driver->EcKeyAgreement("ECC,0A", secret, &length));
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(ToHex(b.Commands().front()), "00CB00FF0AA60383010A7F49028100");
    EXPECT_TRUE(trace.Contains("CardGemplus - Using 'secp256r1'")) << trace.All();

    // Master keys: "0x" + 30 digits is none; TEST the configured test key;
    // a deployment key set by its exact name.
    uint8_t master[16];
    m_config.Global(Settings(*b.card, "0x" + std::string(30, 'A')));
    EXPECT_FALSE(b.driver->GetSecureMessagingMasterKey(("0x" + std::string(30, 'A')).c_str(), master));
    EXPECT_TRUE(trace.Contains("CardGemplus - No secure messaging key"));
    m_config.Global(Settings(*b.card, "TEST") + "[SmartCard]\nSecureMessagingTestKey=0123456789abcdef\n");
    ASSERT_TRUE(b.driver->GetSecureMessagingMasterKey("TEST", master));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(master), 16), "0123456789abcdef");
    EXPECT_TRUE(trace.Contains("CardGemplus - Generic secure messaging key"));
    m_config.Global(
        Settings(*b.card, "Site", "MasterKeyName2=Site\nMasterKey2=" + ToHex(Bytes(16, 0x42)) + "\n"));
    ASSERT_TRUE(b.driver->GetSecureMessagingMasterKey("Site", master));
    EXPECT_EQ(Bytes(master, master + 16), Bytes(16, 0x42));
    EXPECT_FALSE(b.driver->GetSecureMessagingMasterKey("site", master));
    // Neither key is ever traced.
    EXPECT_EQ(trace.All().find("42424242"), std::string::npos);
    EXPECT_EQ(trace.All().find("0123456789abcdef"), std::string::npos);
}

TEST_F(CardGemplusSmFrames, DetailedTraceHidesPinsOfWrappedCommands)
{
    Bench b(cardsim::GemXpressoCard());
    m_config.Global(Settings(*b.card, kMasterKeyInfo));
    ASSERT_TRUE(b.driver->StartSecureMessaging());
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    const Bytes pin = FromHex("31323334");
    const Bytes other = FromHex("A1B2C3D4E5");
    uint16_t sw = 0;
    b.driver->SendCommand(0x00, 0x20, 0x00, gp::kPin, pin.data(), pin.size(), nullptr, nullptr, &sw, 500);
    EXPECT_EQ(sw, 0x9000);
    b.driver->SendCommand(0x00, 0xD6, 0x00, 0x00, other.data(), other.size(), nullptr, nullptr, &sw, 500);
    CardGlobalSettings().traceApduData.store(false);
    EXPECT_TRUE(trace.Contains("              *** ********")) << trace.All();
    EXPECT_TRUE(trace.Contains("              *** A1B2C3D4E5")) << trace.All();
    EXPECT_EQ(trace.All().find("31323334"), std::string::npos) << trace.All();
}

TEST_F(CardGemplusSmFrames, NoSessionMeansNothingProtectedIsSent)
{
    // Without key information the channel stays off, and the protected
    // file is neither read nor written plainly.
    Bench b(cardsim::GemXpressoCard());
    CardPath file = PathOf("3F0050154403");
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    PinRecord none;
    EXPECT_EQ(b.driver->ReadFile(&file, &span, &none, 0), CKR_DEVICE_ERROR);
    const Bytes data = FromHex("0102");
    CardSpan write{data.size(), const_cast<uint8_t*>(data.data())};
    EXPECT_EQ(b.driver->WriteFile(&file, &write, &none), CKR_DEVICE_ERROR);
    for (const Bytes& command : b.Commands())
        EXPECT_TRUE(command[1] != 0xB0 && command[1] != 0xD6) << ToHex(command);
}

// ---- Primitives against OpenSSL --------------------------------------------------------------

Bytes OpenSsl(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    out.resize(static_cast<size_t>(n + tail));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

Bytes Padded(Bytes data, size_t block)
{
    data.push_back(0x80);
    while (data.size() % block != 0)
        data.push_back(0);
    return data;
}

TEST(CardGemplusSmCrypto, MacsAndCiphersAgreeWithOpenSsl)
{
    // The CMAC oracle itself on the SP 800-38B example of four blocks.
    const Bytes cmacKey = FromHex("2B7E151628AED2A6ABF7158809CF4F3C");
    const Bytes example = FromHex("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
                                  "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710");
    ASSERT_EQ(ToHex(cardsim::AesCmac(cmacKey, example)), "51F0BEBF7E3B9D92FC49741779363CFE");

    Bench b(cardsim::GemXpressoCard());
    CCardGemplus& d = *b.driver;
    const Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    const Bytes counter16 = FromHex("000102030405060708090A0B0C0D0E0F");
    for (size_t length : {0u, 7u, 8u, 33u})
    {
        Bytes data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(0x30 + i);
        // Retail MAC: single-DES CBC under K1 (two-key triple DES with
        // equal halves), the last block deciphered under K2, enciphered
        // under K1.
        d.sm.blockSize = 8;
        uint8_t mac[16] = {};
        const Bytes counter8 = FromHex("1122334455667788");
        ASSERT_TRUE(d.SmComputeMac(key.data(), counter8.data(), data.data(), data.size(), mac));
        const Bytes k1 =
            cardsim::Concat(Bytes(key.begin(), key.begin() + 8), Bytes(key.begin(), key.begin() + 8));
        const Bytes k2 =
            cardsim::Concat(Bytes(key.begin() + 8, key.end()), Bytes(key.begin() + 8, key.end()));
        const Bytes chained =
            OpenSsl("DES-EDE-CBC", k1, Bytes(8, 0), Padded(cardsim::Concat(counter8, data), 8), true);
        Bytes last(chained.end() - 8, chained.end());
        last = OpenSsl("DES-EDE", k1, {}, OpenSsl("DES-EDE", k2, {}, last, false), true);
        EXPECT_EQ(Bytes(mac, mac + 8), last) << length;
        // AES-CMAC of the padded message, counter first.
        d.sm.blockSize = 16;
        // Two blocks (counter and a short answer) are MACed as well.
        ASSERT_TRUE(d.SmComputeMac(key.data(), counter16.data(), data.data(), data.size(), mac)) << length;
        EXPECT_EQ(Bytes(mac, mac + 16), cardsim::AesCmac(key, Padded(cardsim::Concat(counter16, data), 16)))
            << length;
    }

    // Triple-DES CBC with a zero IV; AES-CBC with the IV AES(key, ssc).
    Bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7);
    d.sm.blockSize = 8;
    Bytes work = plain;
    ASSERT_TRUE(d.SmCipher(work.data(), work.size(), key.data(), 16, true, true));
    EXPECT_EQ(work, OpenSsl("DES-EDE-CBC", key, Bytes(8, 0), plain, true));
    ASSERT_TRUE(d.SmCipher(work.data(), work.size(), key.data(), 16, false, true));
    EXPECT_EQ(work, plain);
    d.sm.blockSize = 16;
    std::memcpy(d.sm.ssc, counter16.data(), 16);
    work = plain;
    ASSERT_TRUE(d.SmCipher(work.data(), work.size(), key.data(), 16, true, true));
    const Bytes iv = OpenSsl("AES-128-ECB", key, {}, counter16, true);
    EXPECT_EQ(work, OpenSsl("AES-128-CBC", key, iv, plain, true));
    ASSERT_TRUE(d.SmCipher(work.data(), work.size(), key.data(), 16, false, true));
    EXPECT_EQ(work, plain);
    // Blocks of another size have no cipher.
    d.sm.blockSize = 12;
    EXPECT_FALSE(d.SmCipher(work.data(), 48, key.data(), 16, true, true));
}

// ---- Full sessions through the vpcd reader ----------------------------------------------------

class CardGemplusSecureMessaging : public gemplus_bench::GemplusPcscGroup
{
protected:
    void Insert(const cardsim::GemplusPersonality& personality)
    {
        m_state = personality.state;
        GemplusPcscGroup::Insert(personality);
    }
    void TearDown() override
    {
        Remove();
        ReaderGlobalSettings().lockDelay.store(0);
    }
    // The driver and its reader go before the card.
    void Remove() override
    {
        m_driver.reset();
        if (m_reader)
        {
            m_reader->heldByHandler = 0;
            m_reader->EndSession();
        }
        m_reader.reset();
        GemplusPcscGroup::Remove();
    }
    // Our driver over the PC/SC reader of the inserted card.
    void Open()
    {
        m_reader = std::make_unique<CReaderPCSC>(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(m_reader->Initialize());
        ASSERT_TRUE(WaitFor([&] { return m_reader->IsCardPresent(); })) << s_pcscd->Log();
        ASSERT_TRUE(m_reader->BeginSession());
        m_reader->heldByHandler = 1;
        uint8_t atr[64];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(m_reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardGemplus(m_reader.get(), atr, atrLength);
        m_driver.reset(dynamic_cast<CCardGemplus*>(made.release()));
        ASSERT_NE(m_driver, nullptr);
        ASSERT_EQ(m_driver->Initialize(atr, atrLength), CKR_OK);
        ASSERT_EQ(m_driver->SelectApplet(nullptr), CKR_OK);
        m_card->ClearLog();
    }
    CK_RV Read(Bytes* out)
    {
        CardPath file = PathOf("3F0050154403");
        out->assign(64, 0);
        CardSpan span{out->size(), out->data()};
        PinRecord none;
        const CK_RV rv = m_driver->ReadFile(&file, &span, &none, 0);
        out->resize(span.length);
        return rv;
    }
    CK_RV Write(const Bytes& data)
    {
        CardPath file = PathOf("3F0050154403");
        CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
        PinRecord none;
        return m_driver->WriteFile(&file, &span, &none);
    }
    // A session reads the file, writes it and reads the new content.
    void ReadAndWrite(const std::string& which)
    {
        Bytes read;
        ASSERT_EQ(Read(&read), CKR_OK) << which << "\n" << Exchanges();
        EXPECT_EQ(ToHex(read), "534D") << which;
        ASSERT_TRUE(m_driver->sm.smActive) << which;
        ASSERT_EQ(Write(FromHex("C0DE")), CKR_OK) << which << "\n" << Exchanges();
        EXPECT_EQ(m_state->channel.lastPlainData, FromHex("C0DE")) << which;
        ASSERT_EQ(Read(&read), CKR_OK) << which;
        EXPECT_EQ(ToHex(read), "C0DE") << which;
        // The file's bytes crossed the line only enciphered: no answer is
        // the plain content (an enciphered answer may hold the two bytes
        // by chance anywhere, so only the plain form is looked for).
        for (const cardsim::Exchange& e : m_card->Log())
            EXPECT_NE(ToHex(e.response).rfind("C0DE9000", 0), 0u) << which << ": " << ToHex(e.response);
    }

    PrivateConfiguration m_config;
    std::shared_ptr<gp::State> m_state;
    std::unique_ptr<CReaderPCSC> m_reader;
    std::unique_ptr<CCardGemplus> m_driver;
};

struct CardCase
{
    const char* name;
    std::function<cardsim::GemplusPersonality()> make;
    bool md;
};
const CardCase kCards[] = {
    {"gemxpresso", [] { return cardsim::GemXpressoCard(); }, false},
    {"idprime-md", [] { return cardsim::IdPrimeMdCard(); }, true},
};

TEST_F(CardGemplusSecureMessaging, SymmetricSessionReadsAndWritesTheProtectedFile)
{
    for (const CardCase& c : kCards)
    {
        Insert(c.make());
        m_config.Global(Settings(*m_card, kMasterKeyInfo));
        Open();
        ReadAndWrite(c.name);
        EXPECT_EQ(m_driver->sm.blockSize, 8u);
        // IDPrime MD cards take the plain variant of the wrapping.
        EXPECT_EQ(m_driver->smChainedVariant, !c.md) << c.name;
        EXPECT_GT(m_state->channel.securedCommands, 0) << c.name;
    }
}

TEST_F(CardGemplusSecureMessaging, EcSchemeAuthenticatesBothSidesAndWrapsEveryCommand)
{
    for (const CardCase& c : kCards)
    {
        // The IDPrime MD's terminal key is kept masked.
        const bool masked = c.md;
        {
            Insert(c.make());
            const EcSetup ec = EcSettings(*m_state, c.md, masked);
            m_config.Global(Settings(*m_card, ec.keyInfo, ec.terminal));
            Open();
            TraceCapture trace;
            ReadAndWrite(std::string(c.name) + (masked ? " masked" : ""));
            EXPECT_TRUE(trace.Contains("CardGemplus - Secure messaging ON")) << trace.All();
            EXPECT_TRUE(m_state->channel.terminalAuthenticated);
            EXPECT_EQ(m_driver->sm.blockSize, 16u);
            // From the key agreement on, every command went wrapped (GET
            // RESPONSE aside), SELECT included.
            bool agreed = false;
            for (const cardsim::Exchange& e : m_card->Log())
            {
                if (agreed && e.command[1] != 0xC0)
                {
                    EXPECT_EQ(e.command[0] & 0x0C, 0x0C) << ToHex(e.command);
                }
                agreed = agreed || e.command[1] == 0x86;
            }
            EXPECT_TRUE(agreed);
            // The terminal's key never reaches a trace line.
            EXPECT_EQ(trace.All().find(ec.terminal.substr(ec.terminal.rfind('=') + 1, 64)),
                      std::string::npos);
        }
    }
}

TEST_F(CardGemplusSecureMessaging, EcSchemeRefusesACardItCannotVerify)
{
    struct Case
    {
        const char* name;
        bool keys;
        bool otherKey;
        const char* allow;
        bool opens;
    } cases[] = {
        {"no keys", false, false, "", false},
        {"no keys, allowed", false, false, "AcceptUnverifiedCards=1\n", true},
        {"another card's key", true, true, "AcceptUnverifiedCards=1\n", false},
    };
    for (const Case& c : cases)
    {
        Insert(cardsim::GemXpressoCard());
        std::string keys;
        if (c.otherKey)
            keys = ToHex(gp::PublicPoint(*cardsim::Key::GenerateEc(0, "prime256v1", cardsim::kUsageSign, 0)))
                       .substr(2);
        EcSetup ec = EcSettings(*m_state, false, false, keys);
        if (!c.keys)
            ec.keyInfo = "ECC,0A,secp256r1";
        m_config.Global(Settings(*m_card, ec.keyInfo, ec.terminal + c.allow));
        Open();
        Bytes read;
        const CK_RV rv = Read(&read);
        EXPECT_EQ(m_driver->sm.smActive != 0, c.opens) << c.name;
        EXPECT_EQ(rv, c.opens ? CKR_OK : CKR_DEVICE_ERROR) << c.name;
        if (!c.opens)
        {
            for (const cardsim::Exchange& e : m_card->Log())
                EXPECT_NE(e.command[1], 0xB0) << c.name << ": " << ToHex(e.command);
        }
    }
}

TEST_F(CardGemplusSecureMessaging, TamperedMacMissingMacAndOverlongStatusAreRefused)
{
    struct Fault
    {
        const char* name;
        bool gp::Channel::*flag;
    } faults[] = {
        {"tampered mac", &gp::Channel::tamperAnswerMac},
        {"no mac", &gp::Channel::omitAnswerMac},
        {"99 past the answer", &gp::Channel::overlongStatusObject},
    };
    for (const bool ec : {false, true})
    {
        Insert(cardsim::IdPrimeMdCard());
        const EcSetup setup = EcSettings(*m_state, true, false);
        m_config.Global(ec ? Settings(*m_card, setup.keyInfo, setup.terminal)
                           : Settings(*m_card, kMasterKeyInfo));
        Open();
        Bytes read;
        ASSERT_EQ(Read(&read), CKR_OK) << Exchanges();
        for (const Fault& f : faults)
        {
            m_state->channel.*(f.flag) = true;
            EXPECT_EQ(Read(&read), CKR_DEVICE_ERROR) << f.name << (ec ? " (EC)" : "");
            EXPECT_TRUE(read.empty()) << f.name;
            // Nothing of the refused answer was taken: the session goes on.
            m_state->channel.*(f.flag) = false;
            ASSERT_EQ(Read(&read), CKR_OK) << f.name << (ec ? " (EC)" : "");
            EXPECT_EQ(ToHex(read), "534D");
        }
    }
}

} // namespace
} // namespace gemplus_sm_test
