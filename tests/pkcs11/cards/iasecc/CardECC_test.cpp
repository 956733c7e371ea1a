// The IAS ECC driver against the simulated Gemalto and Oberthur IAS ECC
// cards in process: the driver each ATR row builds, the mechanisms by
// flavour and version, file selection and reads (chunk size, end of file,
// the absent EF(UnusedSpace)), the serial number, the PIN and SO-key
// authentication forms, the SO key written with PUT DATA, file creation
// with its FCP bytes, and the key operations checked with OpenSSL.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/iasecc/CCardECC.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/iasecc/IasEccCard.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/iasecc/EccBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace iasecc_test
{
namespace
{

namespace oracle = cardsim::oracle;

// ---- Recognition and mechanisms ------------------------------------------------------------

TEST(CardECCRecognition, EachRowGetsItsFlavourAndVersionAndOtherAtrsNone)
{
    // Each row names an ATR table row and the flavour bits, major version and maker expected for
    // it. Rows 1 and 6 have the same maker and differ only in version.
    struct Row
    {
        int row;
        uint8_t gemalto;
        uint8_t oberthur;
        uint8_t major;
        const char* manufacturer;
    };
    for (const Row& r :
         {Row{0, 1, 0, 1, "Gemalto"}, Row{1, 0, 1, 1, "Oberthur"}, Row{6, 0, 1, 2, "Oberthur"}})
    {
        SCOPED_TRACE(r.row);
        Bench bench(r.row);
        // Bench reports a missing driver with EXPECT only and carries on, so the test has to stop
        // here before it dereferences the pointer.
        ASSERT_NE(bench.driver, nullptr);
        EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_IASECC);
        EXPECT_EQ(bench.driver->gemaltoFlavour, r.gemalto);
        EXPECT_EQ(bench.driver->oberthurFlavour, r.oberthur);
        EXPECT_EQ(bench.driver->versionMajor, r.major);
        EXPECT_STREQ(bench.driver->manufacturer, r.manufacturer);
    }
    const Bytes other = FromHex("3B7F9600000031B8644070141073940180829001");
    EXPECT_EQ(CreateCardECC(nullptr, other.data(), other.size()), nullptr);
    // The configured type "ECC" builds the base without flavour whatever the
    // ATR.
    std::unique_ptr<CCard> plain = CreateCardECCConfigured(nullptr, other.data(), other.size());
    // The cast only borrows the object; plain keeps the ownership and frees it at the end of the
    // test.
    auto* ecc = dynamic_cast<CCardECC*>(plain.get());
    ASSERT_NE(ecc, nullptr);
    // Both fields are unsigned bytes added as int, so a sum of zero proves that each of them is
    // zero.
    EXPECT_EQ(ecc->gemaltoFlavour + ecc->oberthurFlavour, 0);
    EXPECT_STREQ(ecc->manufacturer, "European Union");
}

// Row 6, Oberthur at major version 2, is the one row here that accepts the four newer mechanisms.
// The RSA mechanism and its 3072-bit limit are the same on the three rows.
TEST(CardECCRecognition, OaepAndEcOnlyOnOtherMakersFromVersionTwo)
{
    const CK_MECHANISM_TYPE modern[] = {CKM_RSA_PKCS_OAEP, CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDH1_DERIVE};
    for (int row : {0, 1, 6})
    {
        SCOPED_TRACE(row);
        Bench bench(row);
        CK_MECHANISM_INFO info{};
        for (CK_MECHANISM_TYPE m : modern)
            EXPECT_EQ(bench.driver->GetMechanismInfo(m, &info), row == 6 ? CKR_OK : CKR_MECHANISM_INVALID)
                << m;
        ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
        EXPECT_EQ(info.ulMaxKeySize, 3072u);
        CK_ULONG count = 0;
        // Asked without a buffer, the driver answers 6 on each row, even on rows 0 and 1 where the
        // list then holds 2 entries. A caller must treat this count as an upper bound.
        EXPECT_EQ(bench.driver->GetMechanismList(nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 6u);
        CK_MECHANISM_TYPE list[6] = {};
        // Three places would hold the 2 entries of rows 0 and 1, yet the call fails there as well:
        // the capacity is measured against 6 and not against the entries to be written.
        count = 3;
        EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
        // The count is capacity on entry and result on return, so it is set again before the next
        // call.
        count = 6;
        ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
        EXPECT_EQ(count, row == 6 ? 6u : 2u);
    }
}

// ---- Files ------------------------------------------------------------------------------------------

TEST(CardECCFiles, ReadsInChunksOf231AndTakesTheFileEndAnswer)
{
    Bench bench(6, 255);
    Bytes content(700);
    // The pattern makes a repeated or misplaced chunk visible: the chunks at offsets 0, 231 and
    // 462 begin with 00, B5 and 6A.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 3);
    bench.Application().AddTransparent(0x4601, content);
    CardPath path = PathOf("3F0050004601");
    Bytes out(1024);
    // The span's length is the room in the buffer on entry and the number of bytes read on return.
    CardSpan span{out.size(), out.data()};
    PinRecord none;
    ASSERT_EQ(bench.driver->ReadFile(&path, &span, &none, 0), CKR_OK) << bench.Log();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(span.length)), content);
    // 3F00 and 5000 on the way, 4601 as an EF, then 231 + 231 + 231 + 7.
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_EQ(sent.size(), 7u) << bench.Log();
    EXPECT_EQ(sent[0], "00A40104023F0000");
    EXPECT_EQ(sent[2], "00A4020402460100");
    EXPECT_EQ(sent[3], "00B00000E7");
    // The offset stands in P1 and P2: 02B5 is 693, three chunks of 231, and the last 7 of the 700
    // bytes remain.
    EXPECT_EQ(sent[6], "00B002B507");

    // A file that ends before its control parameters say (they claim 10
    // bytes more): 6282 ends it without error.
    Bench shorter(6, 255,
                  [](cardsim::Personality& p)
                  {
                      // The handler is copied and captured by value before its slot is
                      // overwritten. Looking it up in the table from inside the new lambda would
                      // make it call itself.
                      cardsim::Handler select = p.handlers[0xA4];
                      p.handlers[0xA4] = [select](cardsim::Card& c, const cardsim::CommandApdu& command)
                      {
                          cardsim::ResponseApdu answer = select(c, command);
                          // In an answer of the form 62 len 80 02 hi lo, byte 5 is the low byte of
                          // the file size. The test for tag 80 lets answers without a size in that
                          // place, or too short to have one, pass unchanged.
                          if (answer.data.size() > 5 && answer.data[2] == 0x80)
                              answer.data[5] = static_cast<uint8_t>(answer.data[5] + 10);
                          return answer;
                      };
                  });
    shorter.Application().AddTransparent(0x4601, Bytes(10, 0x77));
    shorter.card->ClearLog();
    // The first read left 700 in the length, so the capacity is set afresh.
    span = {64, out.data()};
    ASSERT_EQ(shorter.driver->ReadFile(&path, &span, &none, 0), CKR_OK) << shorter.Log();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(span.length)), Bytes(10, 0x77));
    // The driver believes the claimed size of 10 + 10 = 20 and asks for 0x14 bytes in one command.
    EXPECT_EQ(shorter.Sent().back(), "00B0000014");
    // The ten bytes delivered take 20 hex digits, so what follows from position 20 is the status
    // word.
    EXPECT_EQ(ToHex(shorter.card->Log().back().response).substr(20), "6282");
}

TEST(CardECCFiles, UnusedSpaceIsAbsentWithoutACommandAndSerialComesFromSnIcc)
{
    Bench bench(1);
    CardPath unused = PathOf("5033");
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    PinRecord none;
    // The driver refuses this path by its file identifier alone. The empty log below shows that
    // the card was never asked.
    EXPECT_EQ(bench.driver->ReadFile(&unused, &span, &none, 0), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(bench.Sent().empty());

    // The application chosen once is chosen again after the serial file.
    ASSERT_EQ(bench.driver->SelectAID(kApplicationAid.data(), kApplicationAid.size(), nullptr), CKR_OK);
    bench.card->ClearLog();
    char text[32] = {};
    // Four is deliberately too small. The failed call replaces it with the length needed, 19, and
    // that value serves as the capacity of the next call.
    uint64_t length = 4;
    EXPECT_EQ(bench.driver->GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
    // Trailing 'F' digits are no part of the number.
    EXPECT_EQ(length, 19u);
    ASSERT_EQ(bench.driver->GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(std::string(text, length), "0102030405060708090");
    const std::vector<std::string> sent = bench.Sent();
    // The log covers both calls above, so it doesn't matter which of them read the serial file.
    // Leaving that file selected would break later relative selections, hence the final SELECT by
    // AID.
    EXPECT_EQ(sent.back(), "00A404040C" + ToHex(kApplicationAid) + "00") << bench.Log();
    // Kept: no command the second time.
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->GetSerialNumber(text, &length), CKR_OK);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardECCFiles, FcpOfNewFilesByFlavour)
{
    // The slots not set here keep the defaults of CardAccessList. The same list serves files and
    // directories, and the driver picks the slots that apply to each.
    CardAccessList access;
    access.access[0] = CARD_ACCESS_ALWAYS;
    access.access[1] = CARD_PIN_USER1;
    access.access[4] = CARD_PIN_SO;
    struct Row
    {
        int row;
        bool df;
        const char* fcp;
    };
    // The Oberthur rows carry the access rule twice, under 8C and 9C, so A1 holds 2 * 9 = 18
    // (0x12) bytes; the Gemalto rows carry it once, 9 bytes. For the first row the outer length is
    // 4 + 3 + 4 + 2 + 20 = 33, or 0x21. A file states its size under 80, while a directory has its
    // name under 84 instead.
    const Row rows[] = {
        {1, false, "6221800201008201018302C0018800A1128C077B00FFFFFF12009C077B00FFFFFF1200"},
        {0, false, "6218800201008201018302C0018800A1098C077B00FFFFFF1300"},
        {1, true, "6223820138830 2C001840341424 3A1128C077E33FFFFFF12FF9C077E33FFFFFF12FF8A0105"},
        {0, true, "621A8201388302C00184034142 43A1098C077E34FFFFFF13FF8A0105"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.fcp);
        Bench bench(r.row);
        uint8_t out[64];
        uint64_t length = 0;
        const uint8_t fid[2] = {0xC0, 0x01};
        const uint8_t name[3] = {'A', 'B', 'C'};
        ASSERT_EQ(
            bench.driver->FormatFileHeader(r.df, fid, 0x100, name, 3, &access, out, sizeof out, &length),
            CKR_OK);
        // The expected text goes through FromHex and back so that both sides are compared in
        // ToHex's own form, whatever blanks the table contains.
        EXPECT_EQ(ToHex(Bytes(out, out + length)), ToHex(FromHex(r.fcp)));
        // The longest header above is 37 bytes, yet 63 bytes of room are refused. The driver asks
        // for a fixed 64 whatever the header will really take.
        EXPECT_EQ(bench.driver->FormatFileHeader(r.df, fid, 0x100, name, 3, &access, out, 63, &length),
                  CKR_DEVICE_ERROR);
    }
}

TEST(CardECCFiles, CreatesFilesAProtectedWriteIsRefusedAndAnExistingDfIsFine)
{
    Bench bench(6);
    CardAccessList access;
    access.access[0] = CARD_ACCESS_ALWAYS;
    access.access[1] = CARD_PIN_USER1;
    PinRecord pin = UserPin();
    CardPath path = PathOf("3F005000C001");
    const Bytes data = FromHex("0102030405");
    // CardSpan holds a pointer to writable bytes because it also serves for output, so constant
    // input needs the cast here and further down.
    CardSpan content{data.size(), const_cast<uint8_t*>(data.data())};
    // The size of 8 is larger than the 5 bytes of content; the rest of the new file reads as
    // zeros.
    ASSERT_EQ(bench.driver->CreateEF(8, &content, &access, &pin, &path), CKR_OK) << bench.Log();
    const cardsim::File* made = bench.Application().Child(0xC001);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->content, FromHex("0102030405000000"));
    // The user PIN asked for in access slot 1 has arrived on the card as the file's update
    // condition.
    EXPECT_EQ(made->updateAccess, ias::kUserPin);

    // The same through WriteFile, and read back.
    const Bytes next = FromHex("AABB");
    CardSpan update{next.size(), const_cast<uint8_t*>(next.data())};
    // For WriteFile the path's reference is the offset in the file. Offset 6 with two bytes fills
    // exactly the last two of the eight; in the key tests the same field is the key reference.
    path.reference = 6;
    ASSERT_EQ(bench.driver->WriteFile(&path, &update, &pin), CKR_OK) << bench.Log();
    EXPECT_EQ(made->content, FromHex("010203040500AABB"));
    // Past the end: version 2.0 grows the file (CardECCVariants).

    // A file whose update asks for secure messaging, and no channel keys
    // configured: the write stops before any of its data is sent.
    bench.state->secureUpdates.insert(0xC001);
    path.reference = 0;
    bench.card->ClearLog();
    TraceCapture trace;
    EXPECT_EQ(bench.driver->WriteFile(&path, &update, &pin), CKR_DEVICE_ERROR);
    // A zero here means the card never had to turn down an unprotected update: the driver stopped
    // by itself.
    EXPECT_EQ(bench.state->refusedSecure, 0);
    // Hex digits 2 and 3 of a command are its instruction byte, and D6 is UPDATE BINARY. Other
    // commands, such as the selection of the file, may still be sent.
    for (const std::string& command : bench.Sent())
        EXPECT_NE(command.substr(2, 2), "D6") << bench.Log();
    EXPECT_TRUE(trace.Contains("CardECC - Secure channel not available, operation stopped")) << trace.All();

    // A card that cannot write the new file's content: the file goes again.
    Bench failing(6, 255,
                  [](cardsim::Personality& p)
                  { p.handlers[0xD6] = [](cardsim::Card&, const cardsim::CommandApdu&) { return 0x6581; }; });
    CardPath other = PathOf("3F005000C002");
    EXPECT_EQ(failing.driver->CreateEF(8, &content, &access, &pin, &other), CKR_DEVICE_ERROR);
    // CreateEF deletes the file it has just made when the content can't be written. Otherwise an
    // empty file would stay behind and a second attempt would meet an existing one.
    EXPECT_EQ(failing.Sent().back(), "00E40000") << failing.Log();
    EXPECT_EQ(failing.Application().Child(0xC002), nullptr);

    // A DF, then the same DF again: 6A89 is success.
    CardPath df = PathOf("3F005000C100");
    CardAccessList dfAccess;
    dfAccess.access[1] = CARD_PIN_USER1;
    dfAccess.access[4] = CARD_PIN_USER1;
    const Bytes name = FromHex("A000000001");
    CardSpan dfName{name.size(), const_cast<uint8_t*>(name.data())};
    ASSERT_EQ(bench.driver->CreateDF(0, &dfName, &dfAccess, &pin, &df), CKR_OK) << bench.Log();
    ASSERT_NE(bench.Application().Child(0xC100), nullptr);
    // CheckStatusWord maps 6A89 to CARD_RV_OBJECT_EXISTS, and CreateDF turns that into success.
    // Personalisation can therefore be repeated over a directory that is already there.
    EXPECT_EQ(bench.driver->CreateDF(0, &dfName, &dfAccess, &pin, &df), CKR_OK) << bench.Log();
    EXPECT_EQ(ToHex(bench.card->Log().back().response), "6A89");
}

// ---- PINs and the SO key -------------------------------------------------------------------------------

TEST(CardECCPins, UserPinVerifyStatusAndWrongLength)
{
    Bench bench(1);
    PinRecord pin = UserPin();
    ASSERT_EQ(bench.driver->VerifyPin(&pin), CKR_OK);
    EXPECT_EQ(bench.driver->verifiedPin1, ias::kUserPin);
    // The PIN goes out with its real length of 4 and without padding.
    EXPECT_EQ(bench.Sent().back(), "002000810431323334");
    PinRecord wrong = Pin(CARD_PIN_USER1, ias::kUserPin, Bytes{'9', '9', '9', '9'});
    EXPECT_EQ(bench.driver->VerifyPinWithStatus(&wrong), CKR_PIN_INCORRECT);
    // This depends on the wrong attempt just before: it used up one try and two remain. The query
    // itself doesn't use up a try.
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, true), 2u);
    // A value of the wrong length: CKR_PIN_LEN_RANGE (0xA2).
    EXPECT_EQ(bench.driver->CheckStatusWord(0x6700), CKR_PIN_LEN_RANGE);
    // The last digit of 63Cx is the number of tries left, so C0 means locked and C1 is still only
    // a wrong PIN.
    EXPECT_EQ(bench.driver->CheckStatusWord(0x63C0), CKR_PIN_LOCKED);
    EXPECT_EQ(bench.driver->CheckStatusWord(0x63C1), CKR_PIN_INCORRECT);
    EXPECT_EQ(bench.driver->CheckStatusWord(0x6A89), CARD_RV_OBJECT_EXISTS);
    EXPECT_EQ(bench.driver->CheckStatusWord(0x9210), CKR_DEVICE_MEMORY);
    // File not found has no code of its own in this mapping and ends as the general device error.
    EXPECT_EQ(bench.driver->CheckStatusWord(0x6A82), CKR_DEVICE_ERROR);

    // Change, then unblock with a PUK.
    PinRecord next = Pin(CARD_PIN_USER1, ias::kUserPin, Bytes{'5', '6', '7', '8'});
    ASSERT_EQ(bench.driver->ChangePin(&pin, &next), CKR_OK);
    EXPECT_EQ(bench.card->FindPin(ias::kUserPin)->value, (Bytes{'5', '6', '7', '8'}));
    // The PUK itself gets no unblocking reference, and the next line makes it the one that
    // unblocks the user PIN.
    bench.card->AddPin(0x84, "87654321").unblockReference = 0;
    bench.card->FindPin(ias::kUserPin)->unblockReference = 0x84;
    // The hex is the ASCII text 87654321, the value given to the card above. The unblock flag
    // marks the record as a PUK rather than a user PIN.
    PinRecord puk = Pin(CARD_PIN_USER1 | CARD_PIN_UNBLOCK, 0x84, FromHex("3837363534333231"));
    // The second record supplies the new value, so the PIN returns from 5678 to 1234.
    ASSERT_EQ(bench.driver->UnlockPin(&puk, &pin), CKR_OK) << bench.Log();
    EXPECT_EQ(bench.card->FindPin(ias::kUserPin)->value, (Bytes{'1', '2', '3', '4'}));
    // The command holds only the new PIN, so the PUK must have been presented in an earlier one.
    EXPECT_EQ(bench.Sent().back(), "002C02810431323334");
}

TEST(CardECCPins, SoValueForms)
{
    const Bytes key = ias::DefaultAdminKey();
    struct Row
    {
        const char* name;
        Bytes value;
        // Eight zeros take on their special meaning only while a challenge is outstanding, so
        // these rows fetch one before VerifyPin.
        bool challengeFirst;
        bool configured;
        CK_RV expected;
        const char* lastCommandStart;
    };
    const Row rows[] = {
        // Eight ASCII digits: VERIFY of the SO's reference.
        {"digits", Bytes{'8', '7', '6', '5', '4', '3', '2', '1'}, false, false, CKR_OK, "00200083"},
        // A 16-byte key answers a fresh challenge.
        {"16-byte key", key, false, false, CKR_OK, "00820000"},
        // A 24-byte key uses its first 16 bytes (K3 differs here).
        {"24-byte key", Concat(key, Bytes(8, 0xEE)), false, false, CKR_OK, "00820000"},
        // An 8-byte key is doubled: not the card's key.
        {"8-byte key", Bytes(key.begin(), key.begin() + 8), false, false, CKR_PIN_INCORRECT, "00820000"},
        // Zeros right after a challenge: the default response.
        {"zeros with default key", Bytes(8, 0), true, true, CKR_OK, "00820000"},
        // Without a configured default key the zeros go as they are.
        {"zeros without default key", Bytes(8, 0), true, false, CKR_PIN_INCORRECT, "008200000800000000"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        // The configuration is set up before the bench, so it is in place for the driver's whole
        // life, and it goes away at the end of each row.
        PrivateConfiguration config;
        if (r.configured)
            config.Global("[SmartCard IASECC]\nDefaultAdminKey=" + AdminKeySetting() + "\n");
        Bench bench(6);
        // The card holds a PIN and a key for the administrator side by side. This PIN serves the
        // row of digits, and the other rows use the key.
        bench.card->AddPin(ias::kAdmin, "87654321");
        if (r.challengeFirst)
        {
            uint8_t challenge[8];
            CardSpan span{8, challenge};
            ASSERT_EQ(bench.driver->GenerateRandom(0, &span), CKR_OK);
            EXPECT_TRUE(bench.driver->IsChallengeValid());
            // The environment of the administrator key comes first.
            EXPECT_EQ(bench.Sent()[0], "002281A406"
                                       "80019C830101");
        }
        TraceCapture trace;
        PinRecord so = Pin(CARD_PIN_SO, ias::kAdmin, r.value);
        EXPECT_EQ(bench.driver->VerifyPin(&so), r.expected) << bench.Log();
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix.
        EXPECT_EQ(bench.Sent().back().rfind(r.lastCommandStart, 0), 0u) << bench.Log();
        EXPECT_EQ(trace.Contains("WARNING: Default SO key is used"), r.configured) << trace.All();
        // No byte of the value reaches the trace.
        if (!r.challengeFirst)
        {
            EXPECT_EQ(trace.All().find(ToHex(r.value)), std::string::npos);
        }
        // The card sets this flag for an answered challenge only. The digits pass as a PIN and
        // leave it false. The name is made a std::string because comparing two char pointers would
        // compare addresses.
        EXPECT_EQ(bench.state->adminAuthenticated, r.expected == CKR_OK && std::string(r.name) != "digits");
    }
}

TEST(CardECCPins, SoKeyPutDataForEachKeySize)
{
    const Bytes k1 = FromHex("1111111111111111");
    const Bytes k2 = FromHex("2222222222222222");
    const Bytes k3 = FromHex("3333333333333333");
    // The two 16-byte halves written for a key: 8 bytes give K1 K1 twice, 16 bytes give K1 K2
    // twice, and 24 bytes give K1 K2 followed by K3 K1.
    struct Row
    {
        Bytes key;
        Bytes first;
        Bytes second;
    };
    const Row rows[] = {
        {k1, Concat(k1, k1), Concat(k1, k1)},
        {Concat(k1, k2), Concat(k1, k2), Concat(k1, k2)},
        {Concat(Concat(k1, k2), k3), Concat(k1, k2), Concat(k3, k1)},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(ToHex(r.key));
        Bench bench(6);
        PinRecord old = Pin(CARD_PIN_SO, ias::kAdmin, ias::DefaultAdminKey());
        PinRecord next = Pin(CARD_PIN_SO, ias::kAdmin, r.key);
        ASSERT_EQ(bench.driver->ChangePin(&old, &next), CKR_OK) << bench.Log();
        EXPECT_EQ(bench.Sent()[0], "00A40004023F00");
        // The lengths nest: two fields of 2 + 16 bytes make 36 (0x24), the A2 header makes it 38
        // (0x26), the BF8A01 header 42 (0x2A), and tag 70 with its length 44, the 0x2C of the
        // command.
        const Bytes expected =
            Concat(Concat(FromHex("702ABF8A0126A2249110"), r.first), Concat(FromHex("9010"), r.second));
        EXPECT_EQ(bench.Sent().back(), "00DB3FFF2C" + ToHex(expected));
        // The card authenticates with the first half only. This agrees with VerifyPin, which
        // doubles an 8-byte key and takes the first 16 bytes of a 24-byte one, so the check below
        // works for the three sizes.
        EXPECT_EQ(bench.state->adminKey, r.first);
        // The new key authenticates.
        PinRecord again = Pin(CARD_PIN_SO, ias::kAdmin, r.key);
        EXPECT_EQ(bench.driver->VerifyPin(&again), CKR_OK) << bench.Log();
    }
    Bench bench(6);
    PinRecord old = Pin(CARD_PIN_SO, ias::kAdmin, ias::DefaultAdminKey());
    // Ten bytes fit none of the three key sizes. The length is checked before the old key is used,
    // so the card sees no command.
    PinRecord odd = Pin(CARD_PIN_SO, ias::kAdmin, Bytes(10, 1));
    EXPECT_EQ(bench.driver->ChangePin(&old, &odd), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(bench.Sent().empty());
}

// ---- Keys -------------------------------------------------------------------------------------------------

TEST(CardECCKeys, AccessRulesOfKeyHeaders)
{
    Bench bench(1);
    struct Row
    {
        const char* rule;
        uint8_t pinType;
        uint8_t operations;
    };
    // In 8C 04 70 12 FF 14 the mode byte 70 announces three condition bytes, for the operations
    // 40, 20 and 10 in that order. The first PIN found, 12, settles the type, so 14 for another
    // PIN adds nothing and the result is 40. A length beyond the data or a rule naming no user PIN
    // gives zero, while a missing last condition byte just leaves its operation out.
    const Row rows[] = {
        {"8C077E1212FF333300", CARD_PIN_USER1, 0x60},
        {"8C077EFFFF12333300", CARD_PIN_USER1, 0x10},
        {"8C047012FF14", CARD_PIN_USER1, 0x40},
        {"8C04701433FF", CARD_PIN_USER2, 0x40},
        {"8C0470000000", CARD_ACCESS_ALWAYS, 0x70},
        {"8C057012FF14", 0, 0},
        {"8C03701212", CARD_PIN_USER1, 0x60},
        {"8C0270", 0, 0},
        {"8C047013FFFF", 0, 0},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.rule);
        const Bytes rule = FromHex(r.rule);
        // The filler 0xEE shows that a refused rule sets the operations to zero and doesn't leave
        // the caller's value standing.
        uint8_t operations = 0xEE;
        EXPECT_EQ(bench.driver->ParseAccessRule(rule.data(), rule.size(), &operations), r.pinType);
        EXPECT_EQ(operations, r.operations);
    }
    uint8_t pinType = 0;
    uint64_t bits = 0;
    uint8_t operations = 0;
    ASSERT_EQ(bench.driver->GetKeyInfo(0x01, &pinType, &bits, &operations), CKR_OK) << bench.Log();
    EXPECT_EQ(pinType, CARD_PIN_USER1);
    EXPECT_EQ(bits, 2048u);
    EXPECT_EQ(operations, 0x50) << "sign and decipher";
    EXPECT_EQ(bench.Sent().back(), "00CB3FFF0A4D087006BF900102A08000");
}

// The RSA key with the user PIN, signing a SHA-256 DigestInfo and a 36-byte
// block on the routes the key's header chooses; OpenSSL checks.
TEST(CardECCKeys, RsaRoutesAndGemaltoHashing)
{
    const Bytes hash(32, 0xA5);
    // The prefix has 19 bytes and the hash 32, together 51, the 0x33 in the INTERNAL AUTHENTICATE
    // row below. The signature route sends only the last 32 (0x20).
    const Bytes digestInfo = Concat(FromHex("3031300D060960864801650304020105000420"), hash);
    // A block without a DigestInfo names no hash, so the signature route can't handle it, whereas
    // INTERNAL AUTHENTICATE takes it as it stands.
    const Bytes block36(36, 0x36);
    struct Row
    {
        int row;
        bool authenticate;
        const Bytes* input;
        CK_RV expected;
        const char* signingCommand;
    };
    const Row rows[] = {
        // Route B: the hash through COMPUTE DIGITAL SIGNATURE.
        {1, false, &digestInfo, CKR_OK, "002A9E9A20"},
        {1, false, &block36, CKR_DEVICE_ERROR, nullptr},
        // Route A: INTERNAL AUTHENTICATE of the input as it stands.
        {1, true, &digestInfo, CKR_OK, "0088000033"},
        {1, true, &block36, CKR_OK, "0088000024"},
        // Gemalto: the card hashes, then signs without data.
        {0, false, &digestInfo, CKR_OK, "002A9E9A00"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.row) + (r.authenticate ? " A " : " B ") +
                     std::to_string(r.input->size()));
        Bench bench(r.row);
        // The driver reads the key's header before it signs, so changing the usage on the card is
        // enough to move it to the other route.
        if (r.authenticate)
        {
            // The same key pair, allowed to authenticate.
            bench.card->StoreKey(std::make_unique<cardsim::Key>(
                0x01, bench.KeyPair(0x01), cardsim::kUsageSign | cardsim::kUsageAuthenticate, ias::kUserPin));
        }
        CardPath key = PathOf("3F005000", 0x01);
        PinRecord pin = UserPin();
        uint8_t signature[512];
        CardSpan in{r.input->size(), const_cast<uint8_t*>(r.input->data())};
        CardSpan out{sizeof signature, signature};
        TraceCapture trace;
        ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &key, &pin, &in, &out), r.expected) << bench.Log();
        if (r.expected != CKR_OK)
        {
            EXPECT_TRUE(trace.Contains("Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512")) << trace.All();
            // The last command is the reading of the key's header: the input was refused once the
            // route was known.
            EXPECT_EQ(bench.Sent().back().substr(0, 4), "00CB") << "no signing command";
            continue;
        }
        EXPECT_EQ(out.length, 256u);
        bool sent = false;
        // The signing command is searched for in the whole log, since its place depends on the
        // route and on what the driver sends around it.
        for (const std::string& command : bench.Sent())
            sent = sent || command.rfind(r.signingCommand, 0) == 0;
        EXPECT_TRUE(sent) << bench.Log();
        EVP_PKEY* pair = bench.KeyPair(0x01);
        // The pointers are compared, not the bytes: each row refers to one of the two inputs
        // above.
        if (r.input == &digestInfo)
        {
            EXPECT_TRUE(oracle::RsaSha256Verifies(pair, signature, out.length, hash));
        }
        else
        {
            // There is no hash to verify this block against, so OpenSSL undoes the signature with
            // the public key and removes the padding, which must give back the 36 bytes.
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair, nullptr);
            Bytes recovered(256);
            size_t length = recovered.size();
            ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
            EXPECT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &length, signature, out.length), 1);
            recovered.resize(length);
            EXPECT_EQ(recovered, block36);
            EVP_PKEY_CTX_free(ctx);
        }
        // KeyPair hands out a duplicate that belongs to the caller, so it is released for each
        // row.
        EVP_PKEY_free(pair);
    }
}

TEST(CardECCKeys, EcdsaEcdhAndChainedDecipherCheckedWithOpenssl)
{
    Bench bench(6);
    PinRecord pin = UserPin();
    EVP_PKEY* ec = bench.KeyPair(0x02);
    EVP_PKEY* rsa = bench.KeyPair(0x01);

    const Bytes hash(32, 0x5C);
    CardPath ecKey = PathOf("3F005000", 0x02);
    uint8_t signature[128];
    CardSpan in{hash.size(), const_cast<uint8_t*>(hash.data())};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(bench.driver->Sign(CKM_ECDSA, &ecKey, &pin, &in, &out), CKR_OK) << bench.Log();
    // The signature is r and s side by side, 32 bytes each, and not a DER sequence.
    ASSERT_EQ(out.length, 64u);
    EXPECT_TRUE(oracle::EcdsaVerifies(ec, signature, 32, hash));
    // The last command signs and the one before it sets the environment. The key reference 02 goes
    // out with its high bit set, as 82; the RSA key 01 is likewise sent as 81 further down.
    EXPECT_EQ(bench.Sent()[bench.Sent().size() - 2], "002241B606840182800144");
    // No SHA hash is 33 bytes long, so the driver refuses the input.
    const Bytes odd(33, 1);
    in = {odd.size(), const_cast<uint8_t*>(odd.data())};
    out = {sizeof signature, signature};
    EXPECT_EQ(bench.driver->Sign(CKM_ECDSA, &ecKey, &pin, &in, &out), CKR_DEVICE_ERROR);

    EVP_PKEY* peer = EVP_EC_gen("prime256v1");
    ASSERT_NE(peer, nullptr);
    uint8_t point[65];
    size_t pointLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, "pub", point, sizeof point, &pointLength), 1);
    Bytes expected;
    // OpenSSL computes the secret from the other side, with the peer's private key and the card's
    // public one. Both sides agree only if the card used the right key and point.
    ASSERT_TRUE(oracle::EcdhSecret(peer, ec, &expected));
    EVP_PKEY_free(peer);
    uint8_t derived[64];
    // The leading 04 of the uncompressed point is skipped, and the driver receives X and Y, 64
    // bytes.
    CardSpan peerValue{pointLength - 1, point + 1};
    out = {sizeof derived, derived};
    ASSERT_EQ(bench.driver->DeriveKey(CKM_ECDH1_DERIVE, &ecKey, &pin, &peerValue, &out), CKR_OK)
        << bench.Log();
    EXPECT_EQ(Bytes(derived, derived + out.length), expected);
    // A P-256 secret has 32 bytes, so ten bytes of room are too few and the call fails rather than
    // returning a shortened secret.
    out = {10, derived};
    EXPECT_EQ(bench.driver->DeriveKey(CKM_ECDH1_DERIVE, &ecKey, &pin, &peerValue, &out),
              CKR_BUFFER_TOO_SMALL);

    // 81 and 256 cryptogram bytes: two commands, the first of class 10.
    const Bytes secret = FromHex("0F990EDB3DFB4DA61846ACE75EA20F85");
    Bytes cryptogram;
    ASSERT_TRUE(oracle::RsaEncrypt(rsa, secret, &cryptogram));
    CardPath rsaKey = PathOf("3F005000", 0x01);
    uint8_t plain[256];
    in = {cryptogram.size(), cryptogram.data()};
    out = {sizeof plain, plain};
    // With the log cleared, the commands counted below belong to the decryption alone.
    bench.card->ClearLog();
    TraceCapture trace;
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &rsaKey, &pin, &in, &out), CKR_OK) << bench.Log();
    EXPECT_EQ(Bytes(plain, plain + out.length), secret);
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 3], "002241B8068401818001"
                                     "1A");
    // A command carries at most 255 bytes (FF): the 81 and 254 bytes of cryptogram. The 2 left
    // over follow in the last command, whose length is 02.
    EXPECT_EQ(sent[sent.size() - 2].substr(0, 12), "102A8086FF81");
    EXPECT_EQ(sent.back().substr(0, 10), "002A808602");
    // The secret never reaches the trace.
    EXPECT_EQ(trace.All().find(ToHex(secret)), std::string::npos);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(rsa);
}

} // namespace
} // namespace iasecc_test
