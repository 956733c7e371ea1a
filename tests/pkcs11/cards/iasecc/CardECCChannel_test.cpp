// The IAS ECC secure channel against the simulated card in process: its
// pieces against OpenSSL (the retail MAC of single DES, two-key triple DES,
// SHA-1 and SHA-256 session keys), the device authentication and the keys
// and counter both sides reach, the data objects of wrapped commands, the
// unwrapped answers, and the faults built soundly: a channel that cannot
// open stops the protected write before its data, an answer without (or
// with a wrong) MAC is refused.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/iasecc/EccBench.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace iasecc_channel_test
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;
using iasecc_test::Bench;
using iasecc_test::kApplicationAid;
using iasecc_test::PathOf;
using iasecc_test::UserPin;
namespace ias = cardsim::iasecc;

// The [SmartCard Keys] entry of the card's ATR.
std::string KeysSetting(const cardsim::Card& card)
{
    return "[SmartCard Keys]\n" + ToHex(card.Atr()) + "=" + ias::ChannelKeySetting() + "\n";
}

Bytes Sha(bool sha256, const Bytes& data)
{
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
    out.resize(length);
    return out;
}

// The counter one step on, as the card steps it.
void IncrementCard(Bytes& counter)
{
    for (size_t i = counter.size(); i-- > 0;)
        if (++counter[i] != 0)
            break;
}

// An instruction of the test card that answers its data (E2 even, E3 odd).
void AddEcho(cardsim::Personality& p)
{
    const cardsim::Handler echo = [](cardsim::Card&, const cardsim::CommandApdu& c)
    { return cardsim::ResponseApdu(c.data); };
    p.handlers[0xE2] = echo;
    p.handlers[0xE3] = echo;
    p.handlers[0xE6] = [](cardsim::Card&, const cardsim::CommandApdu&)
    { return cardsim::ResponseApdu(0x9000); };
}

TEST(CardECCChannel, MacCounterAndSessionKeysAgreeWithOpenssl)
{
    Bench bench(6);
    const Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    // 7 bytes are padded to 8, 8 to 16: the MAC of the data is OpenSSL's
    // over the data and its padding.
    for (size_t length : {0u, 7u, 8u, 64u, 65u})
    {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        uint8_t mac[8];
        ASSERT_TRUE(bench.driver->ComputeMac(key.data(), nullptr, data.data(), data.size(), mac));
        EXPECT_EQ(Bytes(mac, mac + 8), ias::RetailMac(key, data));
        // With a counter: incremented first (with carry), then the first
        // block.
        uint8_t counter[8] = {0, 0, 0, 0, 0, 0, 0x01, 0xFF};
        ASSERT_TRUE(bench.driver->ComputeMac(key.data(), counter, data.data(), data.size(), mac));
        const Bytes incremented = FromHex("0000000000000200");
        EXPECT_EQ(Bytes(counter, counter + 8), incremented);
        EXPECT_EQ(Bytes(mac, mac + 8), ias::RetailMac(key, Concat(incremented, data)));
        // VerifyMac takes the last 8 bytes as the MAC of the rest, of
        // which there must be some.
        Bytes signedData = Concat(data, ias::RetailMac(key, data));
        uint64_t checked = signedData.size();
        EXPECT_EQ(bench.driver->VerifyMac(key.data(), nullptr, signedData.data(), &checked), length != 0);
        if (length == 0)
            continue;
        EXPECT_EQ(checked, data.size());
        signedData.back() ^= 1;
        checked = signedData.size();
        EXPECT_FALSE(bench.driver->VerifyMac(key.data(), nullptr, signedData.data(), &checked));
    }
    // The session keys of the key halves by the digest chosen.
    Bytes kIfd(32), kIcc(32), k(32);
    for (size_t i = 0; i < 32; ++i)
    {
        kIfd[i] = static_cast<uint8_t>(0x11 * i);
        kIcc[i] = static_cast<uint8_t>(0xA5 ^ i);
        k[i] = kIfd[i] ^ kIcc[i];
    }
    for (bool sha256 : {false, true})
    {
        bench.driver->channel.digest = sha256 ? CKM_SHA256 : CKM_SHA_1;
        uint8_t macKey[16], encKey[16];
        ASSERT_TRUE(bench.driver->DeriveChannelKeys(kIfd.data(), kIcc.data(), macKey, encKey));
        const Bytes enc = Sha(sha256, Concat(k, {0, 0, 0, 1}));
        const Bytes mac = Sha(sha256, Concat(k, {0, 0, 0, 2}));
        EXPECT_EQ(Bytes(encKey, encKey + 16), Bytes(enc.begin(), enc.begin() + 16));
        EXPECT_EQ(Bytes(macKey, macKey + 16), Bytes(mac.begin(), mac.begin() + 16));
    }
}

TEST(CardECCChannel, DeviceAuthenticationGivesBothSidesTheSameKeysAndCounter)
{
    for (bool sha256 : {false, true})
    {
        SCOPED_TRACE(sha256 ? "SHA-256" : "SHA-1");
        PrivateConfiguration config;
        Bench bench(6);
        config.Global(KeysSetting(*bench.card));
        bench.state->sha256 = sha256;
        ASSERT_EQ(bench.driver->SelectAID(kApplicationAid.data(), kApplicationAid.size(), nullptr), CKR_OK);
        bench.card->ClearLog();
        TraceCapture trace;
        ASSERT_TRUE(bench.driver->OpenSecureChannel()) << bench.Log() << trace.All();
        EXPECT_EQ(bench.driver->secureChannelOn, 1);
        EXPECT_EQ(bench.driver->channel.digest, sha256 ? CKM_SHA256 : CKM_SHA_1);
        const auto& channel = bench.driver->channel;
        EXPECT_EQ(Bytes(channel.sessionEnc, channel.sessionEnc + 16), bench.state->sessionEnc);
        EXPECT_EQ(Bytes(channel.sessionMac, channel.sessionMac + 16), bench.state->sessionMac);
        // The counter starts as RND.ICC[5..8] || RND.IFD[5..8].
        const Bytes start = Concat(Bytes(channel.rndIcc + 4, channel.rndIcc + 8),
                                   Bytes(channel.rndIfd + 4, channel.rndIfd + 8));
        EXPECT_EQ(Bytes(channel.ssc, channel.ssc + 8), start);
        EXPECT_EQ(bench.state->ssc, start);
        EXPECT_EQ(Bytes(channel.snIfd, channel.snIfd + 8), (Bytes{'u', 'v', 'n', 'p', '1', '1', '6', '9'}));
        const std::vector<std::string> sent = bench.Sent();
        ASSERT_GE(sent.size(), 6u) << bench.Log();
        // The application again, the key information, its environment, the
        // challenge, then 72 bytes of EXTERNAL AUTHENTICATE.
        EXPECT_EQ(sent[sent.size() - 6].substr(0, 8), "00A40400");
        EXPECT_EQ(sent[sent.size() - 5], "00CB3FFF0A4D087006BF8A0302A28000");
        EXPECT_EQ(sent[sent.size() - 4], "0022C1A40680018C830183");
        EXPECT_EQ(sent[sent.size() - 3], "0084000008");
        EXPECT_EQ(sent[sent.size() - 2].substr(0, 10), "0082000048");
        EXPECT_EQ(sent.back(), "00C0000048");
        // The key halves never reach the trace.
        EXPECT_EQ(trace.All().find(ToHex(Bytes(channel.kIfd, channel.kIfd + 32))), std::string::npos);

        bench.driver->CloseSecureChannel();
        EXPECT_EQ(bench.driver->secureChannelOn, 0);
        EXPECT_EQ(Bytes(channel.sessionEnc, channel.sessionEnc + 16), Bytes(16, 0));
    }

    // A card of other static keys: the authentication fails, the channel
    // stays off.
    PrivateConfiguration config;
    Bench bench(6);
    config.Global("[SmartCard Keys]\n" + ToHex(bench.card->Atr()) + "=0x" + ToHex(Bytes(16, 0x11)) + ";0x" +
                  ToHex(Bytes(16, 0x22)) + "\n");
    TraceCapture trace;
    EXPECT_FALSE(bench.driver->OpenSecureChannel());
    EXPECT_EQ(bench.driver->secureChannelOn, 0);
    EXPECT_TRUE(trace.Contains("CardECC - Failed to external authenticate")) << trace.All();
}

// The data objects of wrapped commands by data length and INS, the answer
// unwrapped, the counter stepped twice per command, data-less commands
// plain.
TEST(CardECCChannel, WrappedCommandsAndTheirAnswers)
{
    PrivateConfiguration config;
    Bench bench(6, 255, AddEcho);
    config.Global(KeysSetting(*bench.card));
    ASSERT_TRUE(bench.driver->OpenSecureChannel()) << bench.Log();
    struct Row
    {
        uint8_t ins;
        size_t length;
        const char* objects;
    };
    const Row rows[] = {
        // 7 bytes pad to 8, 8 bytes to 16.
        {0xE2, 7, "870901"},   {0xE2, 8, "871101"},     {0xE2, 1, "870901"},     {0xE3, 8, "8510"},
        {0xE2, 119, "877901"}, {0xE2, 130, "87818901"}, {0xE3, 248, "85820100"}, {0xE2, 300, "87820131"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.ins) + " " + std::to_string(r.length));
        Bytes data(r.length);
        for (size_t i = 0; i < r.length; ++i)
            data[i] = static_cast<uint8_t>(i + r.length);
        Bytes before(bench.driver->channel.ssc, bench.driver->channel.ssc + 8);
        bench.card->ClearLog();
        uint8_t out[512];
        uint64_t outLength = sizeof out;
        uint16_t sw = 0;
        ASSERT_EQ(bench.driver->SendCommand(0x00, r.ins, 0x00, 0x00, data.data(), data.size(), out,
                                            &outLength, &sw, 500),
                  CKR_OK)
            << bench.Log();
        EXPECT_EQ(sw, 0x9000);
        EXPECT_EQ(Bytes(out, out + outLength), data);
        const std::vector<std::string> sent = bench.Sent();
        ASSERT_FALSE(sent.empty());
        // Lc, then the cryptogram object; long ones in chained pieces.
        const bool chained = sent[0].substr(0, 2) == "1C";
        EXPECT_EQ(sent[0].substr(0, 2), chained ? "1C" : "0C") << bench.Log();
        EXPECT_EQ(sent[0].substr(10, std::string(r.objects).size()), r.objects) << bench.Log();
        EXPECT_EQ(chained, r.length >= 240) << bench.Log();
        // 97 01 Le before the MAC, and 8E 08.
        const std::string last = chained ? sent[1] : sent[0];
        EXPECT_NE(last.find("970100"), std::string::npos) << last;
        IncrementCard(before);
        IncrementCard(before);
        EXPECT_EQ(Bytes(bench.driver->channel.ssc, bench.driver->channel.ssc + 8), before);
        EXPECT_EQ(bench.state->ssc, before);
    }

    // A command whose answer is its status alone: 99 02 90 00 and the MAC,
    // 14 bytes by GET RESPONSE.
    bench.card->ClearLog();
    const Bytes some = FromHex("0102");
    uint16_t sw = 0;
    ASSERT_EQ(bench.driver->SendCommand(0x00, 0xE6, 0x00, 0x00, some.data(), some.size(), nullptr, nullptr,
                                        &sw, 500),
              CKR_OK)
        << bench.Log();
    EXPECT_EQ(sw, 0x9000);
    const Bytes answer = bench.card->Log().back().response;
    ASSERT_EQ(answer.size(), 16u) << bench.Log();
    EXPECT_EQ(ToHex(Bytes(answer.begin(), answer.begin() + 4)), "99029000");

    // Commands without data go as they are.
    bench.card->ClearLog();
    uint8_t random[8];
    uint64_t randomLength = sizeof random;
    ASSERT_EQ(bench.driver->SendCommand(0x00, 0x84, 0x00, 0x00, nullptr, 0, random, &randomLength, &sw, 500),
              CKR_OK);
    EXPECT_EQ(bench.Sent().back(), "0084000008");
}

TEST(CardECCChannel, AnswersWithoutOrWithAWrongMacAreRefused)
{
    struct Row
    {
        const char* name;
        std::function<Bytes(Bytes)> change;
    };
    const Row rows[] = {
        // The MAC object left out: data objects alone.
        {"no MAC", [](Bytes a) { return Bytes(a.begin(), a.end() - 10); }},
        // One bit of the cryptogram turned.
        {"changed data",
         [](Bytes a)
         {
             a[4] ^= 0x01;
             return a;
         }},
        // A plain success without any object.
        {"plain success", [](Bytes) { return Bytes{}; }},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        PrivateConfiguration config;
        bool tamper = false;
        Bench bench(6, 255,
                    [&](cardsim::Personality& p)
                    {
                        AddEcho(p);
                        auto protect = p.secureAnswer;
                        p.secureAnswer = [protect, &tamper, &r](cardsim::Card& card,
                                                                const cardsim::CommandApdu& c,
                                                                cardsim::ResponseApdu answer)
                        {
                            answer = protect(card, c, std::move(answer));
                            if (tamper)
                                answer.data = r.change(answer.data);
                            return answer;
                        };
                    });
        config.Global(KeysSetting(*bench.card));
        ASSERT_TRUE(bench.driver->OpenSecureChannel()) << bench.Log();
        tamper = true;
        const Bytes data = FromHex("00112233445566778899");
        uint8_t out[64];
        uint64_t outLength = sizeof out;
        uint16_t sw = 0;
        TraceCapture trace;
        EXPECT_EQ(bench.driver->SendCommand(0x00, 0xE2, 0x00, 0x00, data.data(), data.size(), out, &outLength,
                                            &sw, 500),
                  CKR_DEVICE_ERROR)
            << bench.Log();
        EXPECT_EQ(outLength, 0u);
        EXPECT_TRUE(trace.Contains("CardECC - Bad mac for response")) << trace.All();
    }
}

// A file whose update needs secure messaging: written through the channel
// when its keys are configured; without them nothing of the write goes to
// the card.
TEST(CardECCChannel, ProtectedWritesGoThroughTheChannelOrNotAtAll)
{
    for (bool keys : {true, false})
    {
        SCOPED_TRACE(keys ? "keys" : "no keys");
        PrivateConfiguration config;
        Bench bench(6);
        if (keys)
            config.Global(KeysSetting(*bench.card));
        ASSERT_EQ(bench.driver->SelectAID(kApplicationAid.data(), kApplicationAid.size(), nullptr), CKR_OK);
        bench.Application().AddTransparent(0xC001, Bytes(16, 0x00)).updateAccess = ias::kUserPin;
        bench.state->secureUpdates.insert(0xC001);
        CardPath path = PathOf("3F005000C001", 4);
        PinRecord pin = UserPin();
        const Bytes data = FromHex("A1A2A3A4A5A6");
        CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
        bench.card->ClearLog();
        TraceCapture trace;
        // With the data of commands traced: the plain data of the wrapped
        // update is, the PIN's is not.
        CardGlobalSettings().traceApduData.store(true);
        const CK_RV rv = bench.driver->WriteFile(&path, &span, &pin);
        CardGlobalSettings().traceApduData.store(false);
        const cardsim::File* file = bench.Application().Child(0xC001);
        if (keys)
        {
            ASSERT_EQ(rv, CKR_OK) << bench.Log() << trace.All();
            EXPECT_EQ(file->content, Concat(Concat(Bytes(4, 0), data), Bytes(6, 0)));
            // The PIN and the update went protected, and the PIN's value
            // is in no trace line.
            EXPECT_GE(bench.state->protectedCommands, 3);
            EXPECT_TRUE(trace.Contains("*** A1A2A3A4A5A6")) << trace.All();
            EXPECT_TRUE(trace.Contains("*** ********")) << trace.All();
            EXPECT_EQ(trace.All().find("31323334"), std::string::npos) << trace.All();
            EXPECT_EQ(bench.driver->secureChannelOn, 0) << "closed after the write";
        }
        else
        {
            EXPECT_EQ(rv, CKR_DEVICE_ERROR);
            EXPECT_EQ(file->content, Bytes(16, 0x00));
            for (const std::string& command : bench.Sent())
            {
                EXPECT_NE(command.substr(2, 2), "D6") << bench.Log();
                EXPECT_NE(command.substr(2, 2), "20") << "no PIN either\n" << bench.Log();
            }
            // A key import into an application that takes updates only
            // under secure messaging: nothing of the key goes either.
            bench.state->secureUpdates.insert(0x5000);
            bench.card->ClearLog();
            CardKeyRecord key;
            key.keyType = CARD_KEY_RSA;
            key.keySize = 1024;
            key.modulusLength = 128;
            std::memset(key.modulus, 0xC3, 128);
            key.primePLength = 64;
            std::memset(key.primeP, 0x5C, 64);
            CardPath keyPath = PathOf("3F005000", 0x85);
            EXPECT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyPath), CKR_DEVICE_ERROR);
            for (const std::string& command : bench.Sent())
                EXPECT_NE(command.substr(2, 2), "DB") << bench.Log();
        }
    }
}

} // namespace iasecc_channel_test
