// CardOS personalisation against the CardOS personality in process: the
// access mapping and the file control parameters byte by byte, a factory
// card moved to a start key and given an MF, directories, files, PIN
// objects and keys generated on the card, the erase, secure messaging
// checked against the card's own unwrapping (OpenSSL), and the refusals of
// CardOS 5.x file creation and of bad PUKs and settings.
#include "pkcs11/cards/cardos/CCardSiemens.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/SimCardDriver.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// Sixteen characters used as raw ASCII bytes, not as hex. All 16 become the start key, and the
// first eight become the value of the SO object.
const char kSoKey[] = "0123456789ABCDEF";

// Generic access values, not card values: 0xFF is open to all, 0x00 maps to the card's 0xFF, 0x01
// is PIN 1 and 0x80 the SO. In CreateEF the first byte governs reading and the second updating.
// The copy needs list.access to hold at least five bytes.
CardAccessList Access(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4, uint8_t a5)
{
    CardAccessList list;
    const uint8_t bytes[5] = {a1, a2, a3, a4, a5};
    std::memcpy(list.access, bytes, sizeof bytes);
    return list;
}

CardPath PathOf(const std::string& hex)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    return path;
}

// The length comes from strlen, so a test gets a key of the wrong size just by passing a shorter
// text, and the terminating zero is not part of the key.
PinRecord SoKey(const char* key = kSoKey)
{
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    so.SetValue(reinterpret_cast<const uint8_t*>(key), std::strlen(key));
    return so;
}

// A CardOS card (factory or operational) in process and its driver.
struct Personalisation
{
    // The factory flag picks the card before the reader is attached to it. The log is cleared
    // last, so a test sees only the commands it causes itself and not those of opening the driver.
    // A constructor cannot use ASSERT_NE, which returns from the function, so a missing driver is
    // reported but does not stop the test here.
    Personalisation(int version, bool factory)
        : card(factory ? cardsim::CardOsFactoryCard(version, &state) : cardsim::CardOsCard(version, &state)),
          reader(&card)
    {
        driver = OpenCardOsDriver(reader);
        EXPECT_NE(driver, nullptr);
        card.ClearLog();
    }
    // static_cast checks nothing at run time, so this relies on OpenCardOsDriver having made a
    // CCardSiemens.
    CCardSiemens& Driver() { return *static_cast<CCardSiemens*>(driver.get()); }
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const cardsim::Exchange& e : card.Log())
            out.push_back(ToHex(e.command));
        return out;
    }
    // The data fields of the commands with this header.
    std::vector<Bytes> DataOf(const std::string& header) const
    {
        // Works on short commands only: byte 4 is taken as Lc and that many bytes are copied from
        // byte 5, so a trailing Le is left out. A command of five bytes or fewer has no data and
        // is skipped, which means an empty result does not rule out a command without data. The
        // header is compared as upper-case hex.
        std::vector<Bytes> out;
        for (const cardsim::Exchange& e : card.Log())
            if (ToHex(Bytes(e.command.begin(), e.command.begin() + 4)) == header && e.command.size() > 5)
                out.emplace_back(e.command.begin() + 5, e.command.begin() + 5 + e.command[4]);
        return out;
    }
    // The search starts at the MF, so the path leaves out 3F00: "5015" is the application DF and
    // "50155031" a file in it.
    cardsim::File* Find(const std::string& path)
    {
        return card.Files().FindPath(&card.Files().Mf(), FromHex(path));
    }

    // The order of these members matters. The card's initialiser fills state through its address,
    // so state must already be constructed, and the reader takes the card's address. Destruction
    // runs backwards, so the driver goes before the reader and the card it talks through.
    std::shared_ptr<cardsim::cardos::State> state;
    cardsim::Card card;
    cardsim::SimReader reader;
    std::unique_ptr<CCard> driver;
};

// The two directions are not exact inverses. A generic value without a counterpart, such as 0x04,
// becomes 0xFF just as 0x00 does, rather than the card's 0x00 that opens a file to all. On the way
// back the top bit, which marks a local object, is dropped: 0x81 gives 0x01 and 0xC0 gives 0x40.
// An unknown 0x07 gives 0x00.
TEST(CardSiemensPerso, AccessValuesMapBothWays)
{
    Personalisation setup(4, false);
    CCardSiemens& driver = setup.Driver();
    const std::pair<uint8_t, uint8_t> map[] = {{0x00, 0xFF}, {0xFF, 0x00}, {0x01, 0x01}, {0x02, 0x02},
                                               {0x40, 0x40}, {0x80, 0x4F}, {0x04, 0xFF}, {0x03, 0xFF}};
    for (const auto& [generic, cardos] : map)
        EXPECT_EQ(driver.MapAccessCondition(generic), cardos) << int(generic);
    const std::pair<uint8_t, uint8_t> back[] = {{0x00, 0xFF}, {0x81, 0x01}, {0x02, 0x02},
                                                {0xC0, 0x40}, {0x4F, 0x80}, {0x07, 0x00}};
    for (const auto& [cardos, generic] : back)
        EXPECT_EQ(driver.GenericAccessCondition(cardos), generic) << int(cardos);
}

TEST(CardSiemensPerso, FileControlParametersOfCardOs4)
{
    Personalisation setup(4, false);
    CCardSiemens& driver = setup.Driver();
    const CardAccessList access = Access(0xFF, 0x01, 0x00, 0x80, 0x80);
    uint8_t out[64];
    // BuildFcp reads this as the room in out and overwrites it with the bytes written, so it has
    // to be set again before each call.
    uint64_t length = sizeof out;
    ASSERT_EQ(driver.BuildFcp(CARDOS_OBJECT_EF, 0x4401, 128, &access, out, &length, nullptr, 0), CKR_OK);
    // 62 1A wraps 26 bytes: size 0080 (128) in tag 80, type 01, file ID 4401, 85 01 00 and ten
    // access bytes in tag 86. In those, 0xFF has become 00, 0x01 is 01, 0x80 is 4F and 0x00 is FF,
    // and one generic byte can fill several card bytes.
    EXPECT_EQ(ToHex(Bytes(out, out + length)), "621A8002008082010183024401850100860A000101"
                                               "4F4F4F4F0101FF");
    const Bytes name = FromHex("A000000063504B43532D3135");
    length = sizeof out;
    ASSERT_EQ(
        driver.BuildFcp(CARDOS_OBJECT_DF, 0x5015, 0x1000, &access, out, &length, name.data(), name.size()),
        CKR_OK);
    // A DF carries its size 1000 in tag 81 instead of 80, its type is 38, and the name goes into
    // tag 84 with its 12-byte length. The access bytes are eight times 4F and two 00, with an
    // empty CB tag at the end. The whole is 44 bytes, 2 of header and 0x2A of content.
    EXPECT_EQ(ToHex(Bytes(out, out + length)), "622A8102100082013883025015840CA000000063504B43532D3135850100"
                                               "860A4F4F4F4F4F4F4F4F0000CB00");
    length = sizeof out;
    ASSERT_EQ(driver.BuildFcp(CARDOS_OBJECT_DF, 0x3F00, 1024, &access, out, &length, nullptr, 0), CKR_OK);
    // For 3F00 the type and file ID tags are left out, so only the size, 85, the access bytes and
    // CB remain: 4 + 3 + 12 + 2 = 21 bytes, the 15 after 62.
    EXPECT_EQ(ToHex(Bytes(out, out + length)), "621581020400850100860A4F4F4F4F4F4F4F4F0000CB00");
    // A security object; the PUK becomes the third byte once created.
    length = sizeof out;
    ASSERT_EQ(driver.BuildFcp(CARDOS_OBJECT_SECURITY, 0x0081, 0, &access, out, &length, nullptr, 0), CKR_OK);
    // A security object has no outer 62 template and nine access bytes instead of ten. The ID
    // 0x0081 is written as 0001, without its local bit.
    EXPECT_EQ(ToHex(Bytes(out, out + length)), "83020001850803038703FFFF000886090001FFFFFFFFFFFFFF");
    // Set by hand here to reach the second form without creating an object; in the personalisation
    // test below, creating object 0040 has the same effect.
    driver.pukObjectCreated = true;
    length = sizeof out;
    ASSERT_EQ(driver.BuildFcp(CARDOS_OBJECT_SECURITY, 0x0001, 0, &access, out, &length, nullptr, 0), CKR_OK);
    // Bytes 16 to 18 are the first three access bytes, after 4 bytes of tag 83, 10 of tag 85 and
    // the 2-byte header of tag 86. The third has changed from FF to 40, the reference of the PUK
    // object.
    EXPECT_EQ(ToHex(Bytes(out + 16, out + 19)), "000140");
    // A count the object does not have, and too little room.
    uint8_t bytes[10];
    EXPECT_EQ(driver.EncodeAccessConditions(CARDOS_OBJECT_SECURITY, &access, bytes, 10), CKR_GENERAL_ERROR);
    length = 40;
    // The same DF with this name took 44 bytes above, so 40 are too few. The length is set to zero
    // on failure, so a caller that goes by it finds no half-built template.
    EXPECT_EQ(driver.BuildFcp(CARDOS_OBJECT_DF, 0x5015, 0, &access, out, &length, name.data(), name.size()),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0u);
}

// AlignBits with 1 shifts the value left until its top bit is set and puts the shift count in
// front, as a DER BIT STRING does with its unused bits. 01FF has seven leading zero bits, so it
// becomes 07 and FF80; 1234 has three and becomes 03 and 91A0. A value that is already aligned
// still gets its count byte, 00.
TEST(CardSiemensPerso, BitAlignmentAndCipherBounds)
{
    Personalisation setup(4, false);
    CCardSiemens& driver = setup.Driver();
    struct Row
    {
        const char* input;
        const char* aligned;
    };
    for (const Row& row : {Row{"01FF", "07FF80"}, Row{"80", "0080"}, Row{"1234", "0391A0"}})
    {
        const Bytes input = FromHex(row.input);
        uint8_t out[8];
        uint64_t length = sizeof out;
        ASSERT_EQ(driver.AlignBits(1, input.data(), input.size(), out, &length, nullptr), CKR_OK);
        EXPECT_EQ(ToHex(Bytes(out, out + length)), row.aligned);
        uint8_t back[8];
        uint64_t backLength = sizeof back;
        // With 0 the count byte is read and the shift undone, which gives back the input with its
        // original length.
        ASSERT_EQ(driver.AlignBits(0, out, length, back, &backLength, nullptr), CKR_OK);
        EXPECT_EQ(ToHex(Bytes(back, back + backLength)), row.input);
    }
    uint64_t length = 8;
    uint8_t out[8];
    // An empty value has no top bit to align to, so it is an error and not an empty result.
    EXPECT_EQ(driver.AlignBits(1, out, 0, out, &length, nullptr), CKR_DEVICE_ERROR);
    // Triple DES takes whole blocks and keys of 8, 16 or 24 bytes.
    uint8_t data[16] = {};
    const uint8_t key[24] = {1, 2, 3};
    EXPECT_EQ(driver.EncryptCbc(data, 12, key, 16), CKR_DEVICE_ERROR);
    EXPECT_EQ(driver.EncryptCbc(data, 16, key, 12), CKR_DEVICE_ERROR);
    EXPECT_EQ(driver.EncryptCbc(data, 16, key, 24), CKR_OK);
    Personalisation v5(5, false);
    // On 5.x the cipher is AES: blocks are 16 bytes, so 12 is refused, and 20 is not an AES key
    // length.
    EXPECT_EQ(v5.Driver().EncryptCbc(data, 12, key, 16), CKR_DEVICE_ERROR);
    EXPECT_EQ(v5.Driver().EncryptCbc(data, 16, key, 20), CKR_DEVICE_ERROR);
}

// Secure messaging: what the driver sends is what the card's own wrapping
// (OpenSSL) gives, and the card takes it.
TEST(CardSiemensPerso, SecureMessagingWrapsClass84Only)
{
    // The same steps run on both versions because the wrapping differs in cipher and block size
    // while the lengths checked here come out the same.
    for (int version : {4, 5})
    {
        Personalisation setup(version, false);
        CCardSiemens& driver = setup.Driver();
        const Bytes key = cardsim::cardos::DefaultStartKey(version);
        // The driver wraps class 84 with this key from now on, so it must equal the card's current
        // start key or the card would refuse the commands.
        ASSERT_EQ(driver.SetSecureMessagingKey(key.data(), key.size()), CKR_OK);
        // The start key set to itself: the card keeps its key.
        const Bytes data = key;
        uint16_t sw = 0;
        ASSERT_EQ(
            driver.SendCommand(0x84, 0x24, 0x00, 0x00, data.data(), data.size(), nullptr, nullptr, &sw, 500),
            CKR_OK);
        EXPECT_EQ(sw, 0x9000) << version;
        // This works with the same key only because the command before it set the start key to its
        // old value. After a real change the driver would need the new key first.
        ASSERT_EQ(driver.SendCommand(0x84, 0x24, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_OK);
        ASSERT_EQ(driver.SendCommand(0x00, 0xCA, 0x01, 0x83, nullptr, 0, nullptr, nullptr, &sw, 500), CKR_OK);
        const std::vector<std::string> sent = setup.Commands();
        ASSERT_EQ(sent.size(), 3u);
        const Bytes wrapped = cardsim::cardos::Wrap(version, key, 0x24, 0x00, 0x00, data);
        // 16 data bytes plus the 16 bytes of MAC and padding that the command without data shows
        // on its own below.
        EXPECT_EQ(wrapped.size(), 32u);
        // Lc counts the wrapped bytes, 0x20, not the 16 plain ones. The comparison byte for byte
        // works because the wrapping has no random part.
        EXPECT_EQ(sent[0], "84240000" + ToHex(Bytes{static_cast<uint8_t>(wrapped.size())}) + ToHex(wrapped));
        // No data: the MAC and the padding, one block on 5.x, two on 4.x.
        const Bytes empty = cardsim::cardos::Wrap(version, key, 0x24, 0x00, 0x00, {});
        EXPECT_EQ(empty.size(), 16u);
        EXPECT_EQ(sent[1], "8424000010" + ToHex(empty));
        // Class 00 goes as it is, keys or not.
        EXPECT_EQ(sent[2].substr(0, 8), "00CA0183");
        EXPECT_EQ(setup.state->refusedSecured, 0);
        // Two and not three: the GET DATA with class 00 does not count as secured.
        EXPECT_EQ(setup.state->securedCommands, 2);
    }
}

// One card goes through its whole life, and each step needs the state left by the one before: the
// MF before the DF, the DF before its objects and the PUK object before PIN 1. The trace is opened
// before the driver so that it also covers the driver's opening.
TEST(CardSiemensPerso, AFactoryCardIsPersonalisedAndErased)
{
    TraceCapture trace;
    Personalisation setup(4, true);
    CCardSiemens& driver = setup.Driver();
    PinRecord so = SoKey();
    const CardAccessList admin = Access(0xFF, 0x80, 0x00, 0x80, 0x80);

    CardPath mf = PathOf("3F00");
    // Creating the MF on a factory card also installs the SO key as the start key, so the caller
    // makes no SetStartKey call of its own.
    ASSERT_EQ(driver.CreateDF(0, nullptr, &admin, &so, &mf), CKR_OK);
    EXPECT_TRUE(setup.state->mfPresent);
    EXPECT_FALSE(setup.state->factoryKey);
    EXPECT_EQ(setup.state->startKey, Bytes(kSoKey, kSoKey + 16));
    // The factory transition data went plain, the key changes under secure
    // messaging.
    const std::vector<Bytes> changes = setup.DataOf("84240000");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], cardsim::cardos::FactoryData(4));
    // The length of a 16-byte key under secure messaging, as worked out in the wrapping test; a
    // plain key would be 16.
    EXPECT_EQ(changes[1].size(), 32u);

    // A second MF: nothing sent.
    setup.card.ClearLog();
    mf = PathOf("3F00");
    EXPECT_EQ(driver.CreateDF(0, nullptr, &admin, &so, &mf), CKR_OK);
    EXPECT_TRUE(setup.DataOf("84400001").empty());
    EXPECT_TRUE(setup.DataOf("84240000").empty());

    const Bytes aid = FromHex("A000000063504B43532D3135");
    // CardSpan has a pointer to non-const bytes, hence the cast. The driver may only read through
    // it, as aid itself is const.
    const CardSpan name{aid.size(), const_cast<uint8_t*>(aid.data())};
    CardPath app = PathOf("3F005015");
    ASSERT_EQ(driver.CreateDF(0x2000, &name, &admin, &so, &app), CKR_OK);
    // The path went in with four bytes and comes out with two, now naming the MF. A caller that
    // wants to use the DF next must build its path anew, as is done before each later CreateDF.
    EXPECT_EQ(app.length, 2u); // left at the parent
    ASSERT_NE(setup.Find("5015"), nullptr);
    EXPECT_EQ(setup.Find("5015")->dfName, aid);
    // The DF exists: the card answers 6981, which counts as done.
    app = PathOf("3F005015");
    EXPECT_EQ(driver.CreateDF(0x2000, &name, &admin, &so, &app), CKR_OK);
    // The return code is the same for a new and an existing DF, so the trace is the only sign here
    // that the card refused.
    EXPECT_TRUE(trace.Contains("CardSiemens - Failed to create DF, but we ignore this error"));

    // A user PIN before and after the PUK object: the third access byte.
    const Bytes pinValue = FromHex("3132333435363738");
    const CardSpan pinSpan{pinValue.size(), const_cast<uint8_t*>(pinValue.data())};
    const CardAccessList pinAccess = Access(0xFF, 0x80, 0x00, 0x00, 0x80);
    setup.card.ClearLog();
    CardPath pin2 = PathOf("3F0050150002");
    ASSERT_EQ(driver.CreateSecurityFile(8, &pinSpan, &pinAccess, &so, &pin2, "87654321"), CKR_OK);
    ASSERT_EQ(setup.DataOf("00DA016E").size(), 1u);
    // Object 0002 with its value in tag 8F. The access bytes start 00 and 4F, from 0xFF and 0x80,
    // and the third is FF because no PUK object exists yet.
    EXPECT_EQ(ToHex(setup.DataOf("00DA016E")[0]), "83020002850803038703FFFF00088609004FFFFFFFFFFFFFFF8F08"
                                                  "3132333435363738");
    CardPath puk = PathOf("3F0050150040");
    // No value is passed: object 0040 takes the last argument, the PUK, as its value. PINs created
    // after it point to it for unblocking, while PIN 2, made before, keeps FF in that byte.
    ASSERT_EQ(driver.CreateSecurityFile(8, nullptr, &pinAccess, &so, &puk, "87654321"), CKR_OK);
    CardPath pin1 = PathOf("3F0050150001");
    setup.card.ClearLog();
    ASSERT_EQ(driver.CreateSecurityFile(8, &pinSpan, &pinAccess, &so, &pin1, "87654321"), CKR_OK);
    // Hex characters 32 to 37 are bytes 16 to 18, the first three access bytes; PIN 2 had 004FFF
    // there.
    EXPECT_EQ(ToHex(setup.DataOf("00DA016E")[0]).substr(32, 6), "004F40");
    // The card holds local objects; the new PIN was verified at once.
    EXPECT_EQ(setup.card.PinState(0x81).value, pinValue);
    // 0x40 from the third access byte with the local bit 0x80 added, just as PIN 0x01 is held as
    // 0x81.
    EXPECT_EQ(setup.card.PinState(0x81).unblockReference, 0xC0);
    EXPECT_TRUE(setup.card.PinState(0x81).verified);
    EXPECT_EQ(setup.card.PinState(0xC0).value, FromHex("3837363534333231"));
    // The SO object's value is the installed key, not the argument.
    CardPath soObject = PathOf("3F005015004F");
    ASSERT_EQ(driver.CreateSecurityFile(8, &pinSpan, &pinAccess, &so, &soObject, "87654321"), CKR_OK);
    // Only the first eight bytes of the 16-byte key fit the object, so pinSpan and the PUK
    // argument have no effect on its value.
    EXPECT_EQ(setup.card.PinState(0xCF).value, Bytes(kSoKey, kSoKey + 8));

    // An EF with its data, readable by all, writable with PIN 1.
    const Bytes data = FromHex("0102030405");
    const CardSpan dataSpan{data.size(), const_cast<uint8_t*>(data.data())};
    const CardAccessList efAccess = Access(0xFF, 0x01, 0x00, 0x00, 0x80);
    CardPath ef = PathOf("3F0050155031");
    ASSERT_EQ(driver.CreateEF(16, &dataSpan, &efAccess, &so, &ef), CKR_OK);
    // Unlike CreateDF, CreateEF gives the path back with all six bytes.
    EXPECT_EQ(ef.length, 6u); // restored
    cardsim::File* file = setup.Find("50155031");
    ASSERT_NE(file, nullptr);
    // Five data bytes and eleven zero bytes, 22 hex digits, make up the 16 bytes the file was
    // created with.
    EXPECT_EQ(ToHex(file->content), "0102030405" + std::string(22, '0'));
    EXPECT_EQ(file->readAccess, cardsim::kAlways);
    EXPECT_EQ(file->updateAccess, 0x81);

    // Erase: the MF goes, the default start key comes back.
    ASSERT_EQ(driver.DeleteAllFiles(&so), CKR_OK);
    EXPECT_FALSE(setup.state->mfPresent);
    EXPECT_EQ(setup.state->startKey, cardsim::cardos::DefaultStartKey(4));
    // The card's start key has just changed, so the driver must drop the session keys made from
    // the old one; anything still wrapped with them would be refused.
    EXPECT_TRUE(driver.encryptionKey.length == 0 && driver.macKey.length == 0);
    // Without an MF the start key is still reset.
    setup.card.ClearLog();
    ASSERT_EQ(driver.DeleteAllFiles(&so), CKR_OK);
    // Only the key change goes out. There is no MF to delete, so no 84060000 command is sent.
    EXPECT_EQ(setup.DataOf("84240000").size(), 1u);
    EXPECT_EQ(setup.DataOf("84060000").size(), 0u);

    // Again from the default start key: the factory step fails and is
    // passed over.
    mf = PathOf("3F00");
    ASSERT_EQ(driver.CreateDF(0, nullptr, &admin, &so, &mf), CKR_OK);
    EXPECT_TRUE(
        trace.Contains("CardSiemens - Failed to set factory to default key, assume default key already"));
    EXPECT_EQ(setup.state->startKey, Bytes(kSoKey, kSoKey + 16));
    // The PUK was passed in several calls above and must not reach the trace in clear.
    EXPECT_FALSE(trace.Contains("87654321"));
}

// The DF and the PIN are put straight into the simulated card, so the test depends on CreateKey
// alone. Reference 1 with local set to 1 addresses the card's PIN 0x81.
TEST(CardSiemensPerso, KeysAreGeneratedOnTheCard)
{
    Personalisation setup(4, false);
    CCardSiemens& driver = setup.Driver();
    setup.card.Files().Mf().AddDf(0x5015);
    setup.card.AddPin(0x81, "00000000");
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    user.reference = 0x01;
    user.local = 1;
    user.SetValue(reinterpret_cast<const uint8_t*>("00000000"), 8);
    for (uint64_t bits : {1024u, 2048u})
    {
        setup.card.ClearLog();
        CardKeyRecord key;
        key.generateOnCard = 1;
        key.keySize = bits;
        // The low byte of the key file's ID becomes the key reference: 4B01 gives key 0x01 and
        // 4B02 key 0x02, which FindKey looks up below.
        CardPath path = PathOf(bits == 1024 ? "3F0050154B01" : "3F0050154B02");
        ASSERT_EQ(driver.CreateKey(&key, nullptr, &user, &path), CKR_OK) << bits;
        EXPECT_EQ(path.length, 6u);
        // The five key-generation objects.
        const std::vector<Bytes> objects = setup.DataOf("00DA016E");
        ASSERT_EQ(objects.size(), 5u);
        // At 1024 bits each filling is half of the 128-byte modulus. At 2048 bits the halves are
        // uneven, 129 + 127 = 256, and the fifth object has 129 again.
        const std::vector<size_t> fill = bits == 1024 ? std::vector<size_t>{64, 64, 64, 64, 64}
                                                      : std::vector<size_t>{129, 127, 129, 127, 129};
        for (size_t i = 0; i < 5; ++i)
        {
            // Each object has 25 bytes around its filling, so the largest is 25 + 129 = 154 and
            // still fits a short command.
            EXPECT_EQ(objects[i].size(), 25 + fill[i]);
            EXPECT_EQ(objects[i][2], 0x20 + i);
            EXPECT_EQ(objects[i][6], i < 4 ? 0x22 : 0x02);
        }
        // The modulus read back is the card's key.
        cardsim::Key* made = setup.card.FindKey(bits == 1024 ? 0x01 : 0x02);
        ASSERT_NE(made, nullptr);
        // DupPair hands over a pair that the test must free. BN_num_bytes leaves out leading
        // zeros, so the comparison also requires that the driver returns the modulus without a
        // padding byte.
        EVP_PKEY* pair = made->DupPair();
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n);
        Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, modulus.data());
        BN_free(n);
        EVP_PKEY_free(pair);
        EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), modulus);
        EXPECT_EQ(key.keySize, bits);
        // The normal ATR is back.
        EXPECT_EQ(ToHex(setup.state->atrData), "01F21800FFC10A31FE55C807");
        // The first ATR write of the run differs from the final state: the driver swaps the ATR
        // for the key generation and writes the normal one back afterwards.
        EXPECT_EQ(ToHex(setup.DataOf("00DA02C0").front()), "01F21800FFC10A31FE9FC806");
    }
    CardKeyRecord imported;
    CardPath path = PathOf("3F0050154B03");
    // The record leaves generateOnCard unset, which asks for an import.
    EXPECT_EQ(driver.CreateKey(&imported, nullptr, &user, &path), CKR_FUNCTION_NOT_SUPPORTED);
    CardKeyRecord tooBig;
    tooBig.generateOnCard = 1;
    tooBig.keySize = 4096;
    EXPECT_EQ(driver.CreateKey(&tooBig, nullptr, &user, &path), CKR_ATTRIBUTE_VALUE_INVALID);
}

// The limit of eight bytes applies to the exponent without its leading zeros. The third row has
// nine bytes but only 010001 counts, while the fourth has nine that all count. The last is 257
// bytes long, a length that would read as 1 if it were cut to one byte.
TEST(CardSiemensPerso, APublicExponentTheCardCannotTakeIsRefusedNotCut)
{
    const struct
    {
        std::string exponent; // hex; empty: none given
        CK_RV rv;
        const char* sent; // the exponent GENERATE KEY PAIR gets; null: refused before any card write
    } rows[] = {
        {"", CKR_OK, "010001"},
        {"010001", CKR_OK, "010001"},
        {"000000000000010001", CKR_OK, "010001"},
        {"010000000000000001", CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
        {"01" + std::string(2 * 255, '0') + "01", CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.exponent);
        TraceCapture trace;
        Personalisation setup(4, false);
        CCardSiemens& driver = setup.Driver();
        setup.card.Files().Mf().AddDf(0x5015);
        setup.card.AddPin(0x81, "00000000");
        PinRecord user;
        user.pinType = CARD_PIN_USER1;
        user.reference = 0x01;
        user.local = 1;
        user.SetValue(reinterpret_cast<const uint8_t*>("00000000"), 8);
        CardKeyRecord key;
        key.generateOnCard = 1;
        key.keySize = 1024;
        const Bytes exponent = FromHex(row.exponent);
        std::copy(exponent.begin(), exponent.end(), key.publicExponent);
        // The empty row leaves the length at zero, which the driver takes as a request for the
        // default 010001.
        key.publicExponentLength = exponent.size();
        CardPath path = PathOf("3F0050154B01");
        setup.card.ClearLog();
        EXPECT_EQ(driver.CreateKey(&key, nullptr, &user, &path), row.rv);
        const std::vector<Bytes> generate = setup.DataOf("00460000");
        if (row.sent == nullptr)
        {
            EXPECT_TRUE(generate.empty());
            EXPECT_TRUE(setup.DataOf("00E00000").empty()) << "no key file is made for a refused key";
            EXPECT_TRUE(trace.Contains("CardSiemens - Bad public exponent, at most 8 bytes supported"));
            continue;
        }
        ASSERT_EQ(generate.size(), 1u);
        // The exponent is the end of the data, after eight bytes that come before it.
        EXPECT_EQ(ToHex(Bytes(generate[0].begin() + 8, generate[0].end())), row.sent);
        // The record is brought into line with what the card got: the default is filled in, and
        // the leading zeros of the third row are gone.
        EXPECT_EQ(ToHex(Bytes(key.publicExponent, key.publicExponent + key.publicExponentLength)), "010001");
    }
}

TEST(CardSiemensPerso, RefusalsComeBeforeAnyCommand)
{
    TraceCapture trace;
    Personalisation setup(4, false);
    CCardSiemens& driver = setup.Driver();
    PinRecord so = SoKey();
    const CardAccessList access = Access(0xFF, 0x80, 0x00, 0x80, 0x80);
    CardPath puk = PathOf("3F0050150040");
    EXPECT_EQ(driver.CreateSecurityFile(8, nullptr, &access, &so, &puk, "1234567"), CKR_GENERAL_ERROR);
    CardPath soObject = PathOf("3F005015004F");
    // The PUK has its eight characters here. What is lacking is the SO key: this driver has not
    // installed one, and the object's value comes from there and not from the so argument.
    EXPECT_EQ(driver.CreateSecurityFile(8, nullptr, &access, &so, &soObject, "12345678"), CKR_GENERAL_ERROR);
    CardPath shortPath = PathOf("40");
    // One byte is less than a file ID, so no file can be named.
    EXPECT_EQ(driver.CreateDF(0, nullptr, &access, &so, &shortPath), CKR_DEVICE_ERROR);
    PinRecord shortKey = SoKey("0123456789");
    EXPECT_EQ(driver.SetStartKey(&shortKey), CKR_FUNCTION_FAILED);
    // This must stand before the next SetStartKey, whose refusal depends on the life cycle of the
    // card and not on its arguments.
    EXPECT_TRUE(setup.Commands().empty());
    EXPECT_TRUE(trace.Contains("CardSiemens - Bad PUK specified, 8 bytes needed"));
    EXPECT_TRUE(trace.Contains("CardSiemens - Bad SO specified, 8 bytes needed"));
    // An operational card is not in a phase that takes a start key.
    EXPECT_EQ(driver.SetStartKey(&so), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("CardSiemens - Life cycle NOT manufacturing/administration/initialization"));
}

TEST(CardSiemensPerso, CardOs5KeysWorkButFilesAreRefused)
{
    TraceCapture trace;
    Personalisation setup(5, true);
    CCardSiemens& driver = setup.Driver();
    PinRecord so = SoKey();
    const CardAccessList access = Access(0xFF, 0x80, 0x00, 0x80, 0x80);
    CardPath mf = PathOf("3F00");
    CardPath df = PathOf("3F005015");
    CardPath ef = PathOf("3F0050155031");
    CardPath sec = PathOf("3F0050150001");
    EXPECT_EQ(driver.CreateDF(0, nullptr, &access, &so, &mf), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(driver.CreateDF(0, nullptr, &access, &so, &df), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(driver.CreateEF(8, nullptr, &access, &so, &ef), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(driver.CreateSecurityFile(8, nullptr, &access, &so, &sec, "12345678"),
              CKR_FUNCTION_NOT_SUPPORTED);
    // Checked before SetStartKey, which does send commands; the log would no longer be empty after
    // it.
    EXPECT_TRUE(setup.Commands().empty());
    EXPECT_TRUE(
        trace.Contains("CardSiemens - Creating files and security objects is not supported on CardOS 5"));
    uint8_t out[64];
    uint64_t length = sizeof out;
    EXPECT_EQ(driver.BuildFcp(CARDOS_OBJECT_DF, 0x5015, 0, &access, out, &length, nullptr, 0),
              CKR_FUNCTION_NOT_SUPPORTED);

    // Start key, SO key change and erase work under AES secure messaging.
    ASSERT_EQ(driver.SetStartKey(&so), CKR_OK);
    EXPECT_EQ(setup.state->startKey, Bytes(kSoKey, kSoKey + 16));
    PinRecord next = SoKey("FEDCBA9876543210");
    // For an SO record ChangePin replaces the start key itself, so the erase that follows must be
    // given next and no longer so.
    ASSERT_EQ(driver.ChangePin(&so, &next), CKR_OK);
    EXPECT_EQ(setup.state->startKey, Bytes(next.value, next.value + 16));
    EXPECT_EQ(setup.state->refusedSecured, 0);
    ASSERT_EQ(driver.DeleteAllFiles(&next), CKR_OK);
    EXPECT_EQ(setup.state->startKey, cardsim::cardos::DefaultStartKey(5));

    // An operational 5.x card erased with its start key.
    Personalisation operational(5, false);
    PinRecord standard;
    standard.pinType = CARD_PIN_SO;
    const Bytes key = cardsim::cardos::DefaultStartKey(5);
    standard.SetValue(key.data(), key.size());
    operational.card.Files().Mf().AddDf(0x5015);
    // The card was not given a key by the driver, so the SO record has to carry the default start
    // key that the card came with.
    ASSERT_EQ(operational.Driver().DeleteAllFiles(&standard), CKR_OK);
    EXPECT_FALSE(operational.state->mfPresent);
    // A wrong SO key: the card refuses the erase.
    Personalisation other(5, false);
    PinRecord wrong = SoKey();
    // The code is left open and only success is excluded; what counts is that the MF is still
    // there afterwards.
    EXPECT_NE(other.Driver().DeleteAllFiles(&wrong), CKR_OK);
    EXPECT_TRUE(other.state->mfPresent);
}

TEST(CardSiemensPerso, TheFamilySecretsAreSettingsWithTheCardsPlaceholders)
{
    for (int version : {4, 5})
    {
        // The driver's built-in values must equal the simulated card's for each version, or the
        // factory card tests above could not get past their first key change.
        const CardOsSecrets& secrets = CardOsDefaultSecrets(version);
        EXPECT_EQ(Bytes(secrets.factoryData, secrets.factoryData + 32),
                  cardsim::cardos::FactoryData(version));
        EXPECT_EQ(Bytes(secrets.startKey, secrets.startKey + 16), cardsim::cardos::DefaultStartKey(version));
        EXPECT_EQ(Bytes(secrets.derivation, secrets.derivation + 16), cardsim::cardos::DerivationConstant());
    }
    GlobalSettings settings;
    settings.Install(true);
    TraceCapture trace;
    Personalisation setup(4, true);
    PinRecord so = SoKey();
    // The length is right, 32 characters, but the last two are not hex digits. The setting is
    // changed after the driver was opened and still takes effect, so SetStartKey reads it at each
    // call.
    settings["SmartCard CardOS/StartKey4"] = "00112233445566778899AABBCCDDEEXX";
    EXPECT_EQ(setup.Driver().SetStartKey(&so), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("CardSiemens - Bad setting StartKey4, 16 bytes in hex needed"));
    // The trace names the setting but must not show its value, since that is key material.
    EXPECT_FALSE(trace.Contains("00112233"));
    // Another start key than the card's: its steps fail on the card.
    settings["SmartCard CardOS/StartKey4"] = "00112233445566778899AABBCCDDEEFF";
    EXPECT_NE(setup.Driver().SetStartKey(&so), CKR_OK);
    EXPECT_NE(setup.state->startKey, Bytes(kSoKey, kSoKey + 16));
}

} // namespace
