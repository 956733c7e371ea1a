// The IDPrime MD driver against the simulated IDPrime MD applet: serial and
// model, PIN roles, the administrator key, SELECT caching, DF and EF
// creation, key headers, key generation with the public key written back,
// key deletion; signatures judged by OpenSSL.
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"

#include "der/crypto/Protect.h"

#include "cardsim/Card.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/cards/gemplus/GemplusKeyTools.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace idprime_test
{
namespace
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;
namespace gp = cardsim::gemplus;
using gemplus_bench::Bench;

// The bench keeps ownership of the driver. The cast gives null when the bench built a driver of
// another class, which the first tests assert on before they use the pointer.
CCardGemaltoIDPrimeMD* Md(Bench& b)
{
    return dynamic_cast<CCardGemaltoIDPrimeMD*>(b.driver.get());
}

// The reference starts out equal to the role and VerifyPin replaces it with the card's own, 0x12.
// The length is not checked here, so tests also use this record for a 16-byte key and for an
// 8-byte challenge response.
PinRecord AdminKey(const Bytes& key)
{
    PinRecord pin;
    pin.pinType = CARD_PIN_SO;
    pin.reference = CARD_PIN_SO;
    pin.SetValue(key.data(), key.size());
    return pin;
}

// Commands are compared as hex text from their first digit, so an expected string may stop early,
// for example before a file's content. The whole log is searched: clear it first if only the next
// call's commands should count.
bool SentStarting(const Bench& b, const std::string& start)
{
    const auto sent = b.Sent();
    return std::any_of(sent.begin(), sent.end(),
                       [&](const std::string& c) { return c.rfind(start, 0) == 0; });
}

// The length goes in as the room offered and comes back as the number of characters written. The
// room must stay within the 64-byte buffer. A failure gives an empty string, so callers look at rv
// to tell it from an empty serial.
std::string SerialOf(CCardGemaltoIDPrimeMD& md, CK_RV* rv, uint64_t room = 32)
{
    char text[64] = {};
    uint64_t length = room;
    *rv = md.GetSerialNumber(text, &length);
    return *rv == CKR_OK ? std::string(text, length) : std::string();
}

// The slot order is fixed: read, update, use, create, delete. Each value is a PIN role, not a card
// reference; the driver turns it into a condition byte, such as role 1 into 0x11 or 0xFF into
// 0x00.
CardAccessList Roles(uint8_t read, uint8_t update, uint8_t use, uint8_t create, uint8_t remove)
{
    CardAccessList access;
    access.access[0] = read;
    access.access[1] = update;
    access.access[2] = use;
    access.access[3] = create;
    access.access[4] = remove;
    return access;
}

TEST(CardIDPrime, BuiltForTheRowsAndTheConfiguredType)
{
    Bench b(cardsim::IdPrimeMdCard());
    ASSERT_NE(Md(b), nullptr);
    EXPECT_EQ(b.driver->typeCode, 15u);
    EXPECT_STREQ(b.driver->model, "IDPrime MD 830");
    // The configured type builds it whatever the ATR.
    const uint8_t other[] = {0x3B, 0x02, 0x14, 0x50};
    // There is no reader behind this driver, so the step can look only at what construction sets.
    // The model stays the general name, without the 830 that the known ATR gives above.
    std::unique_ptr<CCard> configured = CreateCardIdPrimeMdConfigured(nullptr, other, sizeof other);
    auto* md = dynamic_cast<CCardGemaltoIDPrimeMD*>(configured.get());
    ASSERT_NE(md, nullptr);
    EXPECT_STREQ(md->manufacturer, "Gemalto");
    EXPECT_STREQ(md->model, "IDPrime MD");
}

TEST(CardIDPrime, SerialAndModelFromTheCardFiles)
{
    const Bytes sis = Bytes(19, 'S');
    struct Case
    {
        const char* name;
        const char* version;
        const char* model; // set before: "SIS" in it reads EF 0027
        Bytes productData;
        bool withoutSerialFile;
        Bytes sisSerial;
        std::string serial; // empty: the CPLC's chip identity
        const char* modelAfter;
    } cases[] = {
        {"N/A, then the model name", "v4.40", nullptr, {}, false, {}, "4944500000960102", "IDPrime 940"},
        {"older applet: no EF 0025", "v4.10", nullptr, {}, false, {}, "4944500000960102", "IDPrime MD 830"},
        {"SIS variant", "v4.10", "IDPrime 940 SIS", {}, false, sis, std::string(19, 'S'), "IDPrime 940 SIS"},
        {"SIS variant without EF 0027",
         "v4.10",
         "IDPrime 940 SIS",
         {},
         false,
         {},
         "4944500000960102",
         "IDPrime 940 SIS"},
        // The entry's length runs past what the file holds: no model read
        // from it, and without EF 0201 the CPLC gives the serial.
        {"short EF 0025, no EF 0201",
         "v4.40",
         nullptr,
         FromHex("01 80 00 11 02 20 49 44"),
         true,
         {},
         "",
         "IDPrime MD 830"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The card's files are changed before the bench is built, so the driver meets them in this
        // state from its first command on.
        cardsim::GemplusPersonality personality = cardsim::IdPrimeMdCard(c.version);
        gp::IdPrime& files = personality.state->idPrime;
        if (!c.productData.empty())
            files.productData = c.productData;
        if (c.withoutSerialFile)
            files.serialFile.clear();
        files.sisSerial = c.sisSerial;
        const Bytes cplc = personality.state->cplc;
        Bench b(personality);
        CCardGemaltoIDPrimeMD* md = Md(b);
        ASSERT_NE(md, nullptr);
        // The model has to be in place before the first serial request, because the driver
        // remembers the serial it finds and would not look at EF 0027 afterwards.
        if (c.model != nullptr)
            md->model = c.model;
        ASSERT_EQ(b.SelectApplet(), CKR_OK);
        CK_RV rv = CKR_OK;
        // The CPLC fallback is bytes 13 to 20 written as hex: eight bytes, so a serial of 16
        // characters.
        const std::string expected =
            c.serial.empty() ? ToHex(Bytes(cplc.begin() + 13, cplc.begin() + 21)) : c.serial;
        EXPECT_EQ(SerialOf(*md, &rv), expected);
        // The model is compared after the serial has been read, since the card's files may replace
        // the name the ATR gave: v4.40 ends as IDPrime 940, while v4.10 keeps IDPrime MD 830.
        EXPECT_STREQ(md->model, c.modelAfter);
        // Found once: answered from memory, and too small a room gives 6.
        b.card->ClearLog();
        EXPECT_EQ(SerialOf(*md, &rv), expected);
        EXPECT_TRUE(b.Sent().empty());
        // One character too few, 15 for a 16-character serial, must fail as a whole rather than
        // return a shortened serial.
        SerialOf(*md, &rv, expected.size() - 1);
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    }
}

TEST(CardIDPrime, AppletInformationAndPinPolicy)
{
    // The applet's information is read at its first selection.
    TraceCapture trace;
    // The capture has to exist before the applet is selected, because the label, version and
    // memory lines are traced during that selection.
    Bench b(cardsim::IdPrimeMdCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    CCardGemaltoIDPrimeMD* md = Md(b);
    EXPECT_EQ(md->versionMajor, 4);
    // The driver holds v4.40 as major 4 and minor 40, while its trace line writes the same version
    // as 4.4.
    EXPECT_EQ(md->versionMinor, 40);
    EXPECT_TRUE(trace.Contains("CardGemplus - Applet label:   'IDPMD'"));
    EXPECT_TRUE(trace.Contains("CardGemplus - Applet version: '4.4'"));
    EXPECT_TRUE(trace.Contains("CardGemplus - Applet memory:  32767 bytes (or more)"));
    EXPECT_EQ(md->pinPolicy.df2a, 0x04);
    EXPECT_EQ(md->pinPolicy.df2d, 0x10);
    EXPECT_EQ(md->pinPolicy.df3b, 1);
}

// Reference and condition are separate numbers for one role: role 2 is verified as 0x83 but guards
// a file as 0x13. Deleting has its own condition, 0x18 for each single PIN role listed. Role 3
// combines two bits and names no one PIN, so it gets reference 0 and condition 0xFF, which in ISO
// 7816-4 means never; 0x00 means always.
TEST(CardIDPrime, RolesReferencesAndConditions)
{
    Bench b(cardsim::IdPrimeMdCard());
    CCardGemaltoIDPrimeMD* md = Md(b);
    struct Row
    {
        uint8_t role, reference, condition, deleteCondition;
    } rows[] = {
        {1, 0x11, 0x11, 0x18},    {2, 0x83, 0x13, 0x18},    {4, 0x84, 0x14, 0x18}, {8, 0x85, 0x15, 0x18},
        {0x80, 0x12, 0x12, 0x18}, {0xFF, 0x00, 0x00, 0x00}, {3, 0x00, 0xFF, 0xFF},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(static_cast<int>(r.role));
        EXPECT_EQ(md->GetPinReference(r.role), r.reference);
        EXPECT_EQ(md->ConditionForRole(r.role), r.condition);
        EXPECT_EQ(md->DeleteConditionForRole(r.role), r.deleteCondition);
    }
    // The unblocking PIN of PIN 1: the card's DF21 names no reference (its
    // fourth byte is 0), so the default.
    EXPECT_EQ(md->GetPinReference(0x41), 0x84);
}

TEST(CardIDPrime, UserPinAndTries)
{
    Bench b(cardsim::IdPrimeMdCard());
    CCardGemaltoIDPrimeMD* md = Md(b);
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    b.card->ClearLog();
    // A record whose reference is its role is resolved to the card's.
    PinRecord pin = gemplus_bench::Pin(CARD_PIN_USER1, gp::kPinValue);
    ASSERT_EQ(md->VerifyPin(&pin), CKR_OK);
    // Role 1 has become P2 11, and the PIN goes out unpadded: length 04 for four digits.
    EXPECT_EQ(b.Sent(), (std::vector<std::string>{"0020001104" + ToHex(Bytes{'1', '2', '3', '4'})}));
    PinRecord wrong = gemplus_bench::Pin(CARD_PIN_USER1, "9999");
    EXPECT_EQ(md->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    // A correct PIN came just before, so the single wrong one accounts for the whole loss and
    // leaves 2 tries.
    EXPECT_EQ(md->GetPinStatus(&wrong, true), 2u);
    // An unblocking role never asks.
    PinRecord unblock = gemplus_bench::Pin(0x41, "x");
    unblock.pinType = 0x41;
    b.card->ClearLog();
    EXPECT_EQ(md->GetPinStatus(&unblock, true), 3u);
    EXPECT_TRUE(b.Sent().empty());
}

TEST(CardIDPrime, AdministratorKeyByChallenge)
{
    const Bytes key = FromHex(gp::kAdminKeyHex);
    Bench b(cardsim::IdPrimeMdCard());
    CCardGemaltoIDPrimeMD* md = Md(b);
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    b.card->ClearLog();
    PinRecord admin = AdminKey(key);
    ASSERT_EQ(md->VerifyPin(&admin), CKR_OK);
    EXPECT_EQ(admin.reference, 0x12);
    EXPECT_TRUE(b.state->idPrime.adminAuthenticated);
    const auto headers = b.Headers();
    // The checks count from the end of the log because the driver may send other commands first.
    // This guard keeps the index of the last but one entry in range.
    ASSERT_GE(headers.size(), 2u);
    // GET CHALLENGE must come directly before EXTERNAL AUTHENTICATE: the response is computed from
    // that challenge.
    EXPECT_EQ(headers[headers.size() - 2], "00840000");
    EXPECT_EQ(headers.back(), "00820031");
    // The response is the challenge under triple DES in ECB mode.
    const std::vector<cardsim::Bytes> sent = b.Commands();
    // The last exchange is the authentication, so the one before it holds the challenge. Only its
    // first eight bytes, one DES block, are used.
    const Bytes challenge = b.card->Log()[b.card->Log().size() - 2].response;
    Bytes expected(challenge.begin(), challenge.begin() + 8);
    // For a single block without a chaining value CBC gives the same result as ECB, so the CBC
    // helper can compute the expected response.
    ASSERT_EQ(HelperTripleDesCbc(expected.data(), 8, key.data(), 24, true, false, nullptr), CKR_OK);
    // The first five bytes are the command header and the length; the response follows them.
    EXPECT_EQ(Bytes(sent.back().begin() + 5, sent.back().end()), expected);

    Bytes other = key;
    // DES ignores the lowest bit of each key byte, so flipping 0x01 would leave an equivalent key.
    // 0x10 is a bit that counts and makes the key really different.
    other[0] ^= 0x10;
    PinRecord wrong = AdminKey(other);
    EXPECT_NE(md->VerifyPin(&wrong), CKR_OK);
    // The earlier success must not outlast a failed attempt: the card drops the administrator
    // state.
    EXPECT_FALSE(b.state->idPrime.adminAuthenticated);
    // A key of another length is refused before any command.
    b.card->ClearLog();
    PinRecord shortKey = AdminKey(Bytes(key.begin(), key.begin() + 16));
    EXPECT_EQ(md->VerifyPin(&shortKey), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(b.Sent().empty());
}

TEST(CardIDPrime, UnlockByTheAdministratorKeyOrItsResponse)
{
    const Bytes key = FromHex(gp::kAdminKeyHex);
    Bench b(cardsim::IdPrimeMdCard());
    CCardGemaltoIDPrimeMD* md = Md(b);
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    // The PIN is blocked directly in the simulated card, which spares the test a run of wrong
    // PINs.
    b.card->FindPin(gp::kPin)->tries = 0;
    // The key itself: challenge, response, then the new PIN.
    PinRecord admin = AdminKey(key);
    PinRecord fresh = gemplus_bench::Pin(CARD_PIN_USER1, "2468");
    b.card->ClearLog();
    ASSERT_EQ(md->UnlockPin(&admin, &fresh), CKR_OK);
    const auto headers = b.Headers();
    ASSERT_GE(headers.size(), 3u);
    // The last command is RESET RETRY COUNTER for reference 0x11. It has to follow the
    // authentication, which gives the right to set a new PIN.
    EXPECT_EQ(std::vector<std::string>(headers.end() - 3, headers.end()),
              (std::vector<std::string>{"00840000", "00820031", "002C1011"}));
    EXPECT_EQ(b.card->PinState(gp::kPin).value, Bytes({'2', '4', '6', '8'}));
    // Unlocking uses up the challenge that the driver fetched for itself, so no later response can
    // be matched to it.
    EXPECT_FALSE(md->IsChallengeValid());
    // The response to a challenge the caller fetched.
    uint8_t challenge[8] = {};
    CardSpan span{sizeof challenge, challenge};
    // The span points at the local array, so the challenge lands there. Fetching it through
    // GenerateRandom also makes the driver treat it as pending.
    ASSERT_EQ(md->GenerateRandom(0, &span), CKR_OK);
    EXPECT_TRUE(md->IsChallengeValid());
    ASSERT_EQ(HelperTripleDesCbc(challenge, 8, key.data(), 24, true, false, nullptr), CKR_OK);
    // The challenge was encrypted in place, so the record now carries eight bytes. UnlockPin
    // accepts this as a ready response where the call above gave it the 24-byte key.
    PinRecord response = AdminKey(Bytes(challenge, challenge + 8));
    PinRecord again = gemplus_bench::Pin(CARD_PIN_USER1, "1357");
    ASSERT_EQ(md->UnlockPin(&response, &again), CKR_OK);
    EXPECT_EQ(b.card->PinState(gp::kPin).value, Bytes({'1', '3', '5', '7'}));
    // A response the card refuses still uses the challenge up.
    ASSERT_EQ(md->GenerateRandom(0, &span), CKR_OK);
    PinRecord bad = AdminKey(Bytes(8, 0x00));
    EXPECT_NE(md->UnlockPin(&bad, &again), CKR_OK);
    EXPECT_FALSE(md->IsChallengeValid());
}

TEST(CardIDPrime, SecondSelectOfTheSameAidSendsNothing)
{
    Bench b(cardsim::IdPrimeMdCard());
    CCardGemaltoIDPrimeMD* md = Md(b);
    const Bytes aid = FromHex("A0 00 00 00 18 80 00 00 00 06 62 41 51");
    ASSERT_EQ(md->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
    b.card->ClearLog();
    ASSERT_EQ(md->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
    EXPECT_TRUE(b.Sent().empty());
    md->ForgetSelectedAid();
    ASSERT_EQ(md->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
    EXPECT_EQ(b.Headers(), (std::vector<std::string>{"00A40400"}));
    // A failed SELECT forgets it.
    const Bytes absent = FromHex("A0 00 00 00 99 01");
    // After a failed SELECT the driver can no longer rely on which application is current. If it
    // kept the old AID, the next request for it would be skipped.
    EXPECT_NE(md->SelectAID(absent.data(), absent.size(), nullptr), CKR_OK);
    b.card->ClearLog();
    ASSERT_EQ(md->SelectAID(aid.data(), aid.size(), nullptr), CKR_OK);
    EXPECT_EQ(b.Headers(), (std::vector<std::string>{"00A40400"}));
}

TEST(CardIDPrime, DirectoryAndFileCreation)
{
    const Bytes key = FromHex(gp::kAdminKeyHex);
    Bench b(cardsim::IdPrimeMdCard());
    CCardGemaltoIDPrimeMD* md = Md(b);
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    // The administrator key is not verified beforehand in this test. The create and delete calls
    // get the record and authenticate with it themselves.
    PinRecord admin = AdminKey(key);
    // A DF under the MF: its FCP as the card gets it.
    CardPath df = gemplus_bench::PathOf("3F00 5100");
    Bytes aid = FromHex("A0 00 00 00 63");
    CardSpan aidSpan{aid.size(), aid.data()};
    const CardAccessList dfAccess = Roles(0, 0, 0, CARD_PIN_USER1, CARD_PIN_SO);
    b.card->ClearLog();
    ASSERT_EQ(md->CreateDF(0, &aidSpan, &dfAccess, &admin, &df), CKR_OK);
    // The FCP 62 holds 1A, that is 26 bytes: type 38 for a DF, identifier 5100, the two access
    // rules 8C and 9C, and the AID under 84. In a rule, 46 announces three conditions: delete 18,
    // from the administrator role, then create DF and create EF, both 11 from user role 1.
    EXPECT_TRUE(SentStarting(b, "00E000001C621A8201388302510"
                                "08C04461811119C044618111184"
                                "05A000000063"));
    ASSERT_NE(b.card->Files().Mf().Child(0x5100), nullptr);
    EXPECT_EQ(b.card->Files().Mf().Child(0x5100)->dfName, aid);

    // An EF in the application, read back through the family's reads.
    CardPath ef = gemplus_bench::PathOf("3F00 5015 4410");
    Bytes content = FromHex("01 02 03 04 05 06 07 08 09 0A");
    CardSpan contentSpan{content.size(), content.data()};
    const CardAccessList efAccess = Roles(0xFF, 0xFF, 0, CARD_PIN_SO, CARD_PIN_SO);
    b.card->ClearLog();
    ASSERT_EQ(md->CreateEF(32, &contentSpan, &efAccess, &admin, &ef), CKR_OK);
    // Size 32 appears as 0020 and the identifier as 4410. In the rules, 43 stands for delete,
    // update and read: 18 for the administrator role, then 00 twice because the update and read
    // roles are 0xFF.
    EXPECT_TRUE(SentStarting(b, "00E000001C621A8102002082010183024410"
                                "8A01058C04431800009C0443180000"));
    // The buffer is filled with EE so that a read that writes nothing cannot pass. The file has 32
    // bytes but only ten were given as content, so only those ten are compared.
    Bytes back(32, 0xEE);
    CardSpan out{back.size(), back.data()};
    // Reading is open to everyone on this file, so an empty PIN record is enough.
    PinRecord none;
    CardPath read = gemplus_bench::PathOf("3F00 5015 4410");
    ASSERT_EQ(md->ReadFile(&read, &out, &none, 0), CKR_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), content);
    // Created again: the old file is deleted first.
    ASSERT_EQ(md->CreateEF(0, &contentSpan, &efAccess, &admin, &ef), CKR_OK);
    EXPECT_TRUE(SentStarting(b, "00E40000"));
    // Paths and sizes out of range: 6, nothing sent.
    b.card->ClearLog();
    CardPath notUnderMf = gemplus_bench::PathOf("5015 4411");
    CardPath deep = gemplus_bench::PathOf("3F00 5015 4411");
    // Each call breaks one rule: the first path does not begin at 3F00, the second size of 0x8000
    // is too large, and the third asks for a DF two levels below the MF, a depth that is accepted
    // for an EF.
    EXPECT_EQ(md->CreateEF(0, &contentSpan, &efAccess, &admin, &notUnderMf), CKR_FUNCTION_FAILED);
    EXPECT_EQ(md->CreateEF(0x8000, &contentSpan, &efAccess, &admin, &deep), CKR_FUNCTION_FAILED);
    EXPECT_EQ(md->CreateDF(0, &aidSpan, &dfAccess, &admin, &deep), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(b.Sent().empty());
    // Deleted: the card no longer has it.
    ASSERT_EQ(md->DeleteFile(&ef, &admin), CKR_OK);
    cardsim::File* application = b.card->Files().Mf().Child(0x5015);
    // The application must still be there: only the EF may go, and the next line needs its parent.
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(application->Child(0x4410), nullptr);
}

TEST(CardIDPrime, KeyHeaderOfA2048BitRsaKey)
{
    Bench b(cardsim::IdPrimeMdCard());
    CCardGemaltoIDPrimeMD* md = Md(b);
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    PinRecord pin = gemplus_keys::UserPin();
    // WriteKeyHeader takes no PIN record, so the user PIN has to be verified before it is called.
    ASSERT_EQ(md->VerifyPin(&pin), CKR_OK);
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 2048;
    key.keyReference = 2;
    const CardAccessList access = Roles(0, 0, CARD_PIN_USER1, 0, 0);
    ASSERT_EQ(md->WriteKeyHeader(&key, &access), CKR_OK);
    // The header names container 2 under tag 84 and the key size as 0800, which is 2048. The 8C
    // and 9C rules carry the same conditions, built from use role 1 and therefore containing 11.
    EXPECT_EQ(ToHex(b.state->idPrime.keyHeaders[2]), "B603840102DF25020800DF2601038C08EF00181111181100"
                                                     "9C08EF00181111181100DF300103DF310100DF3301AA");
    // No header for another key type.
    CardKeyRecord odd;
    // An unknown key type is an error to the caller, unlike a header of a known type that the card
    // refuses, which is ignored.
    odd.keyType = 7;
    EXPECT_EQ(md->WriteKeyHeader(&odd, &access), CKR_DEVICE_ERROR);
}

TEST(CardIDPrime, EcKeyHeaderAndItsShortFormWhenTheLongIsRefused)
{
    // A card that takes only the short form: the header is sent a second
    // time without its size and policy entries.
    const auto shortOnly = [](cardsim::Personality& p)
    {
        // The original handler is copied before it is replaced, so that the new one can pass other
        // data on to it instead of calling itself.
        const cardsim::Handler putData = p.handlers[0xDB];
        p.handlers[0xDB] = [putData](cardsim::Card& card, const cardsim::CommandApdu& command) {
            // The long EC header is exactly 46 bytes and the short one 25, so the length alone
            // tells them apart. An entry added to the long form changes this number.
            return command.data.size() == 46 ? cardsim::ResponseApdu(card.Sw().wrongData)
                                             : putData(card, command);
        };
    };
    const auto refuseAll = [](cardsim::Personality& p)
    {
        p.handlers[0xDB] = [](cardsim::Card& card, const cardsim::CommandApdu&)
        { return cardsim::ResponseApdu(card.Sw().wrongData); };
    };
    const std::string attributes = "EF00181111181100";
    struct Case
    {
        const char* name;
        std::function<void(cardsim::Personality&)> change;
        std::string stored;
        // The number of commands WriteKeyHeader sends: one when the long form is accepted, two
        // when it has to try again.
        size_t sent;
        bool traced;
    } cases[] = {
        {"long form", nullptr,
         "B603840103DF34020100DF2601038C08" + attributes + "9C08" + attributes + "DF300103DF310100DF3301AA",
         1, false},
        {"short form", shortOnly, "B6038401038C08" + attributes + "9C08" + attributes, 2, false},
        {"both refused", refuseAll, "", 2, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The long-form case has an empty function here and leaves the card's handlers as they
        // are.
        Bench b(cardsim::IdPrimeMdCard(), c.change);
        ASSERT_EQ(b.SelectApplet(), CKR_OK);
        PinRecord pin = gemplus_keys::UserPin();
        ASSERT_EQ(Md(b)->VerifyPin(&pin), CKR_OK);
        CardKeyRecord key;
        key.keyType = CARD_KEY_EC;
        key.keySize = 256;
        key.keyReference = 3;
        const CardAccessList access = Roles(0, 0, CARD_PIN_USER1, 0, 0);
        // Capture and log both start after selection and PIN check, so the counts and the trace
        // line belong to the header alone.
        TraceCapture trace;
        b.card->ClearLog();
        // A header the card does not take never fails the key's creation.
        EXPECT_EQ(Md(b)->WriteKeyHeader(&key, &access), CKR_OK);
        EXPECT_EQ(b.Sent().size(), c.sent);
        // When both forms are refused nothing is stored, although the call above still reported
        // success.
        EXPECT_EQ(ToHex(b.state->idPrime.keyHeaders[3]), c.stored);
        EXPECT_EQ(trace.Contains("CardGemplus - Failed to write key header (ignored - will try to continue)"),
                  c.traced);
    }
}

TEST(CardIDPrime, PinPadFormsOnTheApplets)
{
    // VERIFY takes P1 FA for a 16-byte block on a PIN-pad reader of an
    // applet whose minor version has an odd tens digit.
    struct Case
    {
        const char* version;
        bool pinPad;
        size_t length;
        const char* header;
    } cases[] = {
        {"v4.31", true, 16, "0020FA11"},
        {"v4.31", true, 4, "00200011"},
        {"v4.31", false, 16, "00200011"},
        {"v4.40", true, 16, "00200011"},
    };
    // The first row meets all three conditions. Each later row drops one of them, the length, the
    // pad or the version (31 has tens digit 3, 40 has 4), and P1 falls back to 00.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.version) + (c.pinPad ? " pad " : " keyboard ") + std::to_string(c.length));
        Bench b(cardsim::IdPrimeMdCard(c.version));
        ASSERT_EQ(b.SelectApplet(), CKR_OK);
        b.reader->pinPadPresent = c.pinPad ? 1 : 0;
        PinRecord pin = gemplus_bench::Pin(CARD_PIN_USER1, std::string(c.length, '7'));
        b.card->ClearLog();
        // The result is ignored: a PIN of sevens is not the card's, and only the form of the
        // command matters here.
        Md(b)->VerifyPin(&pin);
        ASSERT_EQ(b.Headers().size(), 1u);
        EXPECT_EQ(b.Headers()[0], c.header);
        // The five bytes are the header and the length; the block follows as given, with nothing
        // after it.
        EXPECT_EQ(b.Commands()[0].size(), 5 + c.length);
    }

    // CHANGE REFERENCE DATA 80 24 40 of L, old block and new block, with
    // the pad's bounds set to L..L; a policy without one length is refused
    // before any command.
    Bench b(cardsim::IdPrimeMdCard("v4.31"));
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    b.reader->pinPadPresent = 1;
    PinInfo fixed;
    fixed.minimumLength = 8;
    fixed.maximumLength = 8;
    PinInfo ranged;
    ranged.minimumLength = 4;
    ranged.maximumLength = 8;
    PinRecord old = gemplus_bench::Pin(CARD_PIN_USER1, std::string(16, '1'));
    PinRecord fresh = gemplus_bench::Pin(CARD_PIN_USER1, std::string(16, '2'));
    // A range of 4 to 8 gives no single length to put in front of the blocks, so this policy must
    // be refused.
    fresh.pinInfo = &ranged;
    b.card->ClearLog();
    EXPECT_EQ(Md(b)->ChangePin(&old, &fresh), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(b.Sent().empty());
    fresh.pinInfo = &fixed;
    // The policy is now acceptable, so this refusal comes from the old PIN alone: it has to be a
    // 16-byte block as well.
    PinRecord shortOld = gemplus_bench::Pin(CARD_PIN_USER1, "1234");
    EXPECT_EQ(Md(b)->ChangePin(&shortOld, &fresh), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(b.Sent().empty());
    Md(b)->ChangePin(&old, &fresh);
    ASSERT_EQ(b.Commands().size(), 1u);
    EXPECT_EQ(b.Headers()[0], "80244011");
    // The length 21 is 33 in decimal: one byte for the PIN length 08, then two blocks of 16.
    EXPECT_EQ(ToHex(b.Commands()[0]), "8024401121"
                                      "08" +
                                          ToHex(Bytes(16, '1')) + ToHex(Bytes(16, '2')));
    // The minimum and the maximum share this value, one byte each, and both are 8.
    EXPECT_EQ(b.reader->pinDigits, 0x0808);
}

TEST(CardIDPrime, SecurityFilesAreNotMadeOnTheApplet)
{
    Bench b(cardsim::IdPrimeMdCard());
    ASSERT_EQ(b.SelectApplet(), CKR_OK);
    PinRecord admin = AdminKey(FromHex(gp::kAdminKeyHex));
    CardPath path = gemplus_bench::PathOf("3F00 5015 0001");
    Bytes content = FromHex("01 02");
    CardSpan span{content.size(), content.data()};
    const CardAccessList access = Roles(0, 0, 0, CARD_PIN_SO, CARD_PIN_SO);
    // The capture starts after the selection, which writes trace lines of its own. The refusal
    // must then be silent: no command and no trace.
    TraceCapture trace;
    b.card->ClearLog();
    EXPECT_EQ(Md(b)->CreateSecurityFile(2, &span, &access, &admin, &path, "1234"), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(b.Sent().empty());
    EXPECT_EQ(trace.All(), "");
}

// An RSA-2048 key generated into container 2; the public key the card
// answers is written back on applets from 4.20 on (unless configured).
struct Generated
{
    bool writtenBack;
    std::unique_ptr<CardKeyRecord> record;
};

// The checks are EXPECT because ASSERT works only in functions that return void. A failure is
// therefore recorded and the function goes on, so callers test what they need from the result.
Generated Generate(Bench& b)
{
    CCardGemaltoIDPrimeMD* md = Md(b);
    EXPECT_EQ(b.SelectApplet(), CKR_OK);
    Generated out{false, gemplus_keys::RsaGenerationRecord(2048)};
    out.record->keyReference = 2;
    PinRecord pin = gemplus_keys::UserPin();
    const CardAccessList access = Roles(0, 0, CARD_PIN_USER1, 0, 0);
    CardPath keyPath;
    keyPath.reference = 2;
    b.card->ClearLog();
    EXPECT_EQ(md->CreateKey(out.record.get(), &access, &pin, &keyPath), CKR_OK);
    // The driver must keep the container the caller chose and not assign another.
    EXPECT_EQ(keyPath.reference, 2u);
    for (const std::string& c : b.Sent())
        if (c.rfind("00DB00FF", 0) == 0 && c.find("B6038301027F49") != std::string::npos)
            out.writtenBack = true;
    return out;
}

TEST(CardIDPrime, GeneratedKeySignsAndItsPublicKeyIsWrittenBackByVersion)
{
    PrivateConfiguration config;
    struct Case
    {
        const char* version;
        const char* setting;
        bool writtenBack;
    } cases[] = {
        {"v4.20", "", true},
        {"v4.10", "", false},
        {"v4.10", "[SmartCard PrimeMD]\nUseBadNoWritePublicKey=false\n", true},
        {"v4.20", "[SmartCard PrimeMD]\nUseBadNoWritePublicKey=true\n", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.version) + " " + c.setting);
        // The setting is written before the driver is made, so it holds for construction as well
        // as for key generation.
        config.Global(c.setting);
        Bench b(cardsim::IdPrimeMdCard(c.version));
        Generated g = Generate(b);
        EXPECT_EQ(g.writtenBack, c.writtenBack);
        // The key header does not depend on the version or the setting; only the public key's
        // return to the card does.
        EXPECT_FALSE(b.state->idPrime.keyHeaders[2].empty());
        // The key signs; OpenSSL checks it with the public key the card
        // answered.
        const gemplus_keys::PkeyPtr publicKey = gemplus_keys::PublicOf(*g.record);
        ASSERT_NE(publicKey, nullptr);
        const Bytes sha256 = gemplus_keys::Digest(EVP_sha256(), "signed by a generated key");
        CK_RV rv = CKR_OK;
        // The signing key is addressed by its container, 0x02, and 256 is the length in bytes of
        // an RSA-2048 signature.
        const Bytes signature = gemplus_keys::Run(*b.driver, gemplus_keys::Operation::kSign, CKM_RSA_PKCS,
                                                  0x02, sha256, 256, &rv);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_TRUE(
            cardsim::oracle::RsaSha256Verifies(publicKey.get(), signature.data(), signature.size(), sha256));
    }
}

TEST(CardIDPrime, KeyDeletionByCommandOrByAnEmptyKey)
{
    // 4.31 has DELETE KEY: EB first.
    {
        Bench b(cardsim::IdPrimeMdCard("v4.31"));
        Generate(b);
        PinRecord pin = gemplus_keys::UserPin();
        // Without clearing the log, the first command would be one from the key generation and not
        // from the deletion.
        b.card->ClearLog();
        ASSERT_EQ(Md(b)->DeleteKey(2, 0, &pin), CKR_OK);
        EXPECT_EQ(b.Headers().front(), "00EB0000");
        EXPECT_EQ(b.card->FindKey(2), nullptr);
    }
    // 4.40 has not: the key is overwritten by an empty one.
    {
        Bench b(cardsim::IdPrimeMdCard("v4.40"));
        Generate(b);
        PinRecord pin = gemplus_keys::UserPin();
        b.card->ClearLog();
        ASSERT_EQ(Md(b)->DeleteKey(2, 0, &pin), CKR_OK);
        EXPECT_FALSE(SentStarting(b, "00EB"));
        // The caller sees the same outcome as with DELETE KEY: the container no longer holds a
        // key.
        EXPECT_EQ(b.card->FindKey(2), nullptr);
    }
}

} // namespace
} // namespace idprime_test
