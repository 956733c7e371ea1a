// The PIV driver and its YubiKey and Feitian variants against the simulated
// PIV cards in process: the commands sent (as APDU tables), the results,
// the keys checked in OpenSSL, and malformed answers that must be refused
// without a write past the work buffers.
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/piv/CCardPIV.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/piv/PivCards.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// A reader whose vendor serial attribute is set, as PC/SC readers of older
// YubiKeys report it.
class SerialReader : public cardsim::SimReader
{
public:
    using SimReader::SimReader;
    // An empty serial counts as a reader without the attribute, so a bench that sets nothing sends
    // the driver down the path for ordinary readers.
    CK_RV GetAttribute(uint32_t id, uint8_t* buffer, uint64_t* length) override
    {
        if (id != 0x00010103 || serial.empty())
            return CKR_FUNCTION_NOT_SUPPORTED;
        // The length is the capacity on entry and the size on return. When the room is short,
        // neither buffer nor length is touched; on success the text is copied without a
        // terminating zero.
        if (*length < serial.size())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, serial.data(), serial.size());
        *length = serial.size();
        return CKR_OK;
    }
    std::string serial;
};

// One simulated card, its reader and a driver of type D over them.
template <typename D> struct Bench
{
    // Builds the chain from card to reader to driver, opens it, selects PIV and empties the log,
    // so that the first command in Sent() is the test's own. Failures use EXPECT because ASSERT
    // returns from its function, which a constructor does not allow.
    explicit Bench(cardsim::PivPersonality personality,
                   const std::function<void(cardsim::Personality&)>& change = nullptr)
        : state(personality.state)
    {
        // Runs before MakePivCard because the card is built from the personality; this is where a
        // test swaps in a canned handler for one instruction.
        if (change)
            change(personality.personality);
        card = cardsim::MakePivCard(personality);
        reader = std::make_unique<SerialReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        driver = std::make_unique<D>(reader.get(), atr, atrLength);
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        SelectPiv();
        card->ClearLog();
    }
    // Also called by tests after an operation that selected another application, since PIV
    // commands go to whichever application is current.
    void SelectPiv()
    {
        const Bytes aid = FromHex("A0 00 00 03 08 00 00 10 00");
        EXPECT_EQ(driver->SelectApplication(aid.data(), aid.size(), nullptr, nullptr), CKR_OK);
    }
    // The commands as upper-case hex without spaces, oldest first. Each piece of a chained command
    // and each GET RESPONSE is an entry of its own.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // The instruction bytes of the commands sent.
    std::string Instructions() const
    {
        // The instruction is the second byte of a command. Each one is followed by a space, so
        // three VERIFY commands read "20 20 20 " and comparisons need that trailing space.
        std::string ins;
        for (const cardsim::Exchange& e : card->Log())
            ins += ToHex(Bytes{e.command[1]}) + " ";
        return ins;
    }
    // The management key goes through VerifyPin like a PIN; the record's CARD_PIN_SO type and
    // reference 9B are what mark it as the administrator's key.
    CK_RV Authenticate(const Bytes& key = cardsim::piv::DefaultManagementKey())
    {
        PinRecord admin = ManagementKey(key);
        return driver->VerifyPin(&admin);
    }
    static PinRecord ManagementKey(const Bytes& key)
    {
        PinRecord admin;
        admin.pinType = CARD_PIN_SO;
        admin.reference = 0x9B;
        admin.SetValue(key.data(), key.size());
        return admin;
    }
    // Shared with the simulated card, so a test can read what a command changed and can also plant
    // data after the bench is built.
    std::shared_ptr<cardsim::PivState> state;
    // Card, reader and driver are declared in the order they depend on each other. Destruction
    // runs backwards, so neither the driver nor the reader outlives what it points to.
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<SerialReader> reader;
    std::unique_ptr<D> driver;
};

using PivBench = Bench<CCardPIV>;

// Fills the digits up to eight bytes with FF: "123456" becomes 31 32 33 34 35 36 FF FF and
// "12345678" gets no filling. Text longer than eight characters would be cut.
PinRecord Pin(uint8_t type, uint8_t reference, const std::string& digits)
{
    PinRecord pin;
    pin.pinType = type;
    pin.reference = reference;
    Bytes block(digits.begin(), digits.end());
    block.resize(8, 0xFF);
    pin.SetValue(block.data(), block.size());
    return pin;
}

CardPath KeyPath(uint8_t reference)
{
    CardPath path;
    path.reference = reference;
    return path;
}

// A handler that answers the same every time.
cardsim::Handler Answer(const std::string& hex, uint16_t sw = 0x9000)
{
    // The bytes are decoded once and captured by value, because the handler outlives this call. It
    // ignores the command, so the card's own checks for that instruction do not run.
    const Bytes data = FromHex(hex);
    return [data, sw](cardsim::Card&, const cardsim::CommandApdu&)
    { return cardsim::ResponseApdu(data, sw); };
}

// The public key of a card key as an OpenSSL key.
EVP_PKEY* PublicOf(const cardsim::Card& card, uint8_t reference)
{
    // FindKey is not const, hence the cast; nothing is changed through it. The result is null for
    // an empty slot, otherwise a new key that the caller frees.
    cardsim::Key* key = const_cast<cardsim::Card&>(card).FindKey(reference);
    if (key == nullptr)
        return nullptr;
    const Bytes der = key->PublicDer();
    const unsigned char* p = der.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

// ---- PINs, PUK and management key ---------------------------------------------------

TEST(CardPivPins, WrongPinsCountDownAndThePukGoesByChangeReferenceData)
{
    PivBench bench(cardsim::PivCard());
    PinRecord wrong = Pin(CARD_PIN_USER1, 0x80, "999999");
    EXPECT_EQ(bench.driver->VerifyPinWithStatus(&wrong), CKR_PIN_INCORRECT);
    // The card starts with three tries, so one wrong PIN leaves two. The VERIFY checked next is
    // still the last command sent, so GetPinStatus with false answered from the count kept from
    // the status word 63C2.
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 2u);
    EXPECT_EQ(bench.Sent().back(), "0020008008393939393939FFFF");

    PinRecord right = Pin(CARD_PIN_USER1, 0x80, "123456");
    EXPECT_EQ(bench.driver->VerifyPinWithStatus(&right), CKR_OK);
    EXPECT_EQ(bench.driver->GetPinStatus(&right, false), 3u);

    bench.card->ClearLog();
    PinRecord puk = Pin(CARD_PIN_UNBLOCK | CARD_PIN_USER1, 0x81, "12345678");
    EXPECT_EQ(bench.driver->VerifyPin(&puk), CKR_OK);
    // The PUK is checked by changing it to itself: CHANGE REFERENCE DATA with the same eight bytes
    // as old and new value, 16 or hex 10 in all. A right PUK thus stays unchanged, and a wrong one
    // costs a try.
    EXPECT_EQ(bench.Sent(),
              std::vector<std::string>{"0024008110" + std::string("3132333435363738") + "3132333435363738"});
    EXPECT_EQ(bench.Instructions().find("20"), std::string::npos);
}

TEST(CardPivPins, StatusWordsOfPinCommandsGiveTheirResultsAndTries)
{
    // One row per status word. 63Cx carries the tries left in its last digit, and 63C0 must come
    // out as locked, not merely incorrect. 6A80 faults the new value, so it gives CKR_PIN_INVALID
    // and leaves the count alone.
    struct Case
    {
        uint8_t ins;
        uint16_t sw;
        CK_RV rv;
        uint64_t tries; // 255: left as it was
    } cases[] = {
        {0x20, 0x63C2, CKR_PIN_INCORRECT, 2}, {0x20, 0x63C0, CKR_PIN_LOCKED, 0},
        {0x20, 0x6983, CKR_PIN_LOCKED, 0},    {0x20, 0x6A88, CKR_DEVICE_ERROR, 255},
        {0x24, 0x6A80, CKR_PIN_INVALID, 255}, {0x24, 0x63C1, CKR_PIN_INCORRECT, 1},
        {0x2C, 0x6A80, CKR_PIN_INVALID, 255},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.ins) << " " << c.sw);
        // A new bench for every row, so that the try count kept by one driver cannot show up in
        // the next row.
        PivBench bench(cardsim::PivCard(),
                       [&](cardsim::Personality& p) { p.handlers[c.ins] = Answer("", c.sw); });
        PinRecord pin = Pin(CARD_PIN_USER1, 0x80, "123456");
        PinRecord other = Pin(CARD_PIN_USER1, 0x80, "654321");
        CK_RV rv = CKR_OK;
        if (c.ins == 0x20)
            rv = bench.driver->VerifyPin(&pin);
        else if (c.ins == 0x24)
            rv = bench.driver->ChangePin(&pin, &other);
        else
            rv = bench.driver->UnlockPin(&pin, &other);
        EXPECT_EQ(rv, c.rv);
        EXPECT_EQ(bench.driver->GetPinStatus(&pin, false), c.tries);
    }
}

TEST(CardPivPins, ChangeAndUnblockReachTheCard)
{
    PivBench bench(cardsim::PivCard());
    PinRecord oldPin = Pin(CARD_PIN_USER1, 0x80, "123456");
    PinRecord newPin = Pin(CARD_PIN_USER1, 0x80, "24682468");
    EXPECT_EQ(bench.driver->ChangePin(&oldPin, &newPin), CKR_OK);
    // Verifying with the new value asks the card itself, so a ChangePin that reported success
    // without reaching the card would fail here.
    EXPECT_EQ(bench.driver->VerifyPin(&newPin), CKR_OK);

    PinRecord puk = Pin(CARD_PIN_UNBLOCK | CARD_PIN_USER1, 0x81, "12345678");
    PinRecord fresh = Pin(CARD_PIN_USER1, 0x80, "11112222");
    EXPECT_EQ(bench.driver->UnlockPin(&puk, &fresh), CKR_OK);
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_OK);
    PinRecord admin = PivBench::ManagementKey(cardsim::piv::DefaultManagementKey());
    // The PUK unblocks the user PIN. Naming the management key as the value to set is refused,
    // even though the PUK record is the right one.
    EXPECT_EQ(bench.driver->UnlockPin(&puk, &admin), CKR_FUNCTION_FAILED);
}

TEST(CardPivPins, BlockPinVerifiesUntilTheCardBlocks)
{
    PivBench bench(cardsim::PivCard());
    EXPECT_EQ(bench.driver->BlockPin(CARD_PIN_USER1, 0x80), CKR_PIN_LOCKED);
    // Three tries mean exactly three wrong VERIFY commands, 3 to 2 to 1 to 0, and BlockPin stops
    // once the card reports the block. That report is the wanted outcome, so CKR_PIN_LOCKED is
    // success here.
    EXPECT_EQ(bench.Instructions(), "20 20 20 ");
    EXPECT_EQ(bench.card->PinState(0x80).tries, 0);
    EXPECT_EQ(bench.driver->BlockPin(CARD_PIN_UNBLOCK | CARD_PIN_USER1, 0x81), CKR_PIN_LOCKED);
    EXPECT_EQ(bench.card->PinState(0x81).tries, 0);
}

TEST(CardPivManagementKey, TheCardChecksTheChallengeResponse)
{
    PivBench bench(cardsim::PivCard());
    EXPECT_EQ(bench.Authenticate(), CKR_OK);
    EXPECT_TRUE(bench.state->administrator);
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Asks for a challenge: template 7C with an empty 81 inside. The expected length 0C is 12
    // bytes, two headers of 2 bytes plus an 8-byte challenge.
    EXPECT_EQ(sent[0], "0087009B047C0281000C");
    // The answer is again 12 bytes, 7C 0A 82 08 and 8 bytes of response. Just the first nine bytes
    // of the command are compared, since the response depends on the challenge.
    EXPECT_EQ(sent[1].substr(0, 18), "0087009B0C7C0A8208");

    Bytes wrong = cardsim::piv::DefaultManagementKey();
    // The lowest bit of each DES key byte is parity, so flipping it in the first byte alone would
    // leave an equivalent key. The second flip changes a bit that counts.
    wrong[0] ^= 1;
    wrong[1] ^= 2;
    EXPECT_EQ(bench.Authenticate(wrong), CKR_DEVICE_ERROR);
    // The earlier success does not survive a failed attempt: the card drops its administrator
    // state.
    EXPECT_FALSE(bench.state->administrator);
}

TEST(CardPivManagementKey, BadChallengesAndKeysStopBeforeTheResponse)
{
    // A good challenge answer is 12 bytes, so the first two rows are one too short and one too
    // long. The third has a good answer but a key that is no valid length, which must also stop
    // before the response is sent.
    struct Case
    {
        const char* challenge;
        size_t keyLength;
    } cases[] = {
        {"7C 08 81 06 01 02 03 04 05 06", 24},             // 10 bytes
        {"7C 0C 81 0A 01 02 03 04 05 06 07 08 09 0A", 24}, // 14 bytes
        {"7C 0A 81 08 01 02 03 04 05 06 07 08", 9},        // a 9-byte key
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.challenge);
        PivBench bench(cardsim::PivCard(),
                       [&](cardsim::Personality& p) { p.handlers[0x87] = Answer(c.challenge); });
        Bytes key = cardsim::piv::DefaultManagementKey();
        key.resize(c.keyLength);
        EXPECT_EQ(bench.Authenticate(key), CKR_DEVICE_ERROR);
        // The rest of a long answer is fetched; no response goes back.
        EXPECT_EQ(bench.Instructions().find("87", 1), std::string::npos);
    }
}

// ---- Data objects ------------------------------------------------------------------

TEST(CardPivData, TagListsAndLongObjectsInBothDirections)
{
    PivBench bench(cardsim::PivCard());
    ASSERT_EQ(bench.Authenticate(), CKR_OK);
    bench.card->ClearLog();
    Bytes value(600);
    // Seven is odd, so the pattern repeats only after 256 bytes. The pieces are 255 bytes long, so
    // a lost, doubled or swapped piece shifts the pattern and shows in the comparison.
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(i * 7);
    CardSpan in{value.size(), value.data()};
    ASSERT_EQ(bench.driver->PutData(0x5FC105, &in), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    // The data is 5 bytes of tag list, 4 of the 53 header and 600 of value, 609 in all. It goes
    // out as 255 + 255 + 99, with class 10 on the pieces that have a successor and 00 on the last.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 10 + 16), "10DB3FFFFF5C035FC105538202");
    EXPECT_EQ(sent[0].size(), 2 * (5u + 255));
    EXPECT_EQ(sent[1].substr(0, 10), "10DB3FFFFF");
    EXPECT_EQ(sent[1].size(), 2 * (5u + 255));
    EXPECT_EQ(sent[2].substr(0, 10), "00DB3FFF63");
    EXPECT_EQ(sent[2].size(), 2 * (5u + 99));

    bench.card->ClearLog();
    Bytes out(700);
    CardSpan span{out.size(), out.data()};
    ASSERT_EQ(bench.driver->GetData(0x5FC105, &span), CKR_OK);
    EXPECT_EQ(bench.Sent()[0], "00CB3FFF055C035FC10500");
    // PutData is given the bare value and adds the 53 header itself, but GetData returns the
    // object with it: 4 + 600 = 604 bytes.
    ASSERT_EQ(span.length, 604u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), FromHex("53 82 02 58"));
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 604), value);

    Bytes small(300);
    CardSpan tooSmall{small.size(), small.data()};
    // With room for 300 of 604 bytes the call fails instead of returning a cut object.
    EXPECT_EQ(bench.driver->GetData(0x5FC105, &tooSmall), CKR_BUFFER_TOO_SMALL);

    bench.card->ClearLog();
    const Bytes discovery = FromHex("4F 0B A0 00 00 03 08 00 00 10 00 01 00 5F 2F 02 40 00");
    CardSpan d{discovery.size(), const_cast<uint8_t*>(discovery.data())};
    ASSERT_EQ(bench.driver->PutData(0x7E, &d), CKR_OK);
    // Object 7E is its own template: it goes out without tag list or 53 wrapper, as 7E 12 and the
    // 18 bytes, hex 14 in all. Reading it does use a tag list, with the one-byte tag 5C 01 7E.
    EXPECT_EQ(bench.Sent()[0], "00DB3FFF147E12" + ToHex(discovery));
    Bytes back(64);
    CardSpan b{back.size(), back.data()};
    ASSERT_EQ(bench.driver->GetData(0x7E, &b), CKR_OK);
    EXPECT_EQ(bench.Sent()[1], "00CB3FFF035C017E00");
    EXPECT_EQ(b.length, discovery.size() + 2);
}

TEST(CardPivData, ReadAndWriteFileVerifyFirstAndMapTheCardsAnswers)
{
    PivBench bench(cardsim::PivCard());
    CardPath facial;
    facial.reference = 0x5FC108;
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    PinRecord none;
    EXPECT_EQ(bench.driver->ReadFile(&facial, &span, &none, 0), CKR_DEVICE_ERROR); // not found: 6A82

    PinRecord admin = PivBench::ManagementKey(cardsim::piv::DefaultManagementKey());
    const Bytes value = FromHex("BC 01 00 FE 00");
    CardSpan in{value.size(), const_cast<uint8_t*>(value.data())};
    ASSERT_EQ(bench.driver->WriteFile(&facial, &in, &admin), CKR_OK);
    // The calls take length as capacity and may overwrite it, so it is set back to the full buffer
    // before each further read.
    span.length = out.size();
    EXPECT_EQ(bench.driver->ReadFile(&facial, &span, &none, 0), CKR_DEVICE_ERROR); // 6982 without the PIN
    PinRecord pin = Pin(CARD_PIN_USER1, 0x80, "123456");
    span.length = out.size();
    // The same read as before, now with a PIN record: ReadFile presents the PIN first, and that is
    // what lets the card release the object.
    ASSERT_EQ(bench.driver->ReadFile(&facial, &span, &pin, 0), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(span.length)),
              FromHex("53 05 BC 01 00 FE 00"));

    PivBench exists(cardsim::PivCard(),
                    [](cardsim::Personality& p) { p.handlers[0xDB] = Answer("", 0x6A89); });
    // A null PIN record skips the authentication, so the canned answer to PUT DATA decides. 6A89
    // gets a vendor-defined code of its own, while 6A84 maps to the standard CKR_DEVICE_MEMORY.
    EXPECT_EQ(exists.driver->WriteFile(&facial, &in, nullptr), CKR_VENDOR_DEFINED + 0x6661);
    PivBench full(cardsim::PivCard(), [](cardsim::Personality& p) { p.handlers[0xDB] = Answer("", 0x6A84); });
    EXPECT_EQ(full.driver->WriteFile(&facial, &in, nullptr), CKR_DEVICE_MEMORY);
}

TEST(CardPivData, SelectCopiesNoMoreThanTheCapacity)
{
    PivBench bench(cardsim::PivCard());
    const Bytes aid = FromHex("A0 00 00 03 08");
    uint8_t whole[64];
    uint64_t wholeLength = sizeof whole;
    ASSERT_EQ(bench.driver->SelectApplication(aid.data(), aid.size(), whole, &wholeLength), CKR_OK);
    // Guards the part below: if the whole answer had six bytes or fewer, the short buffer would
    // cut nothing.
    ASSERT_GT(wholeLength, 6u);
    // A heap block of exactly the capacity: a copy past it shows under ASan.
    std::unique_ptr<uint8_t[]> part(new uint8_t[6]);
    uint64_t partLength = 6;
    // Unlike GetData, a short buffer is no error here: the answer is cut to the capacity and the
    // call still succeeds.
    ASSERT_EQ(bench.driver->SelectApplication(aid.data(), aid.size(), part.get(), &partLength), CKR_OK);
    EXPECT_EQ(partLength, 6u);
    EXPECT_EQ(Bytes(part.get(), part.get() + 6), Bytes(whole, whole + 6));
    const Bytes unknown = FromHex("A0 00 00 09 99");
    // Null output pointers mean that the caller does not want the answer; the selection and its
    // result are the same.
    EXPECT_EQ(bench.driver->SelectApplication(unknown.data(), unknown.size(), nullptr, nullptr),
              CKR_DEVICE_ERROR);
}

TEST(CardPivData, SerialNumberFromTheCplc)
{
    PivBench bench(cardsim::PivCard());
    char text[32] = {};
    uint64_t length = sizeof text;
    ASSERT_EQ(bench.driver->GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(length, 20u);
    // The CPLC body byte i is 0x10 + 3 i; response offset = body offset + 3.
    const Bytes& c = bench.state->cplc;
    // Picks 4 + 2 + 4 = 10 bytes, which give 20 hex digits. They are not in the order of the body:
    // offsets 19 and 20 come before 15 to 18, so sorting the list would change the serial number.
    const Bytes expected{c[3], c[4], c[5], c[6], c[19], c[20], c[15], c[16], c[17], c[18]};
    EXPECT_EQ(std::string(text, 20), ToHex(expected));
    // The CPLC is not read from PIV, so another application is selected first and GET DATA for
    // 9F7F follows.
    EXPECT_EQ(bench.Sent()[0], "00A4040007A000000003000000");
    EXPECT_EQ(bench.Sent()[1], "00CA9F7F00");

    length = 19;
    EXPECT_EQ(bench.driver->GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);

    TraceCapture trace;
    PivBench shortCplc(
        cardsim::PivCard(),
        [](cardsim::Personality& p)
        {
            // The body has hex 19 = 25 bytes. That still covers the highest offset used above, 20,
            // yet an answer shorter than a full CPLC must be refused.
            p.handlers[0xCA] =
                Answer("9F 7F 19 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19");
        });
    length = sizeof text;
    EXPECT_EQ(shortCplc.driver->GetSerialNumber(text, &length), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("CardPIV - Bad CPLC data"));
}

// ---- Mechanisms and keys ---------------------------------------------------------------

TEST(CardPivKeys, MechanismsOfTheCard)
{
    PivBench bench(cardsim::PivCard());
    CK_ULONG count = 0;
    // With a null list the call reports just the number of entries.
    ASSERT_EQ(bench.driver->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 5u);
    CK_MECHANISM_TYPE list[5] = {};
    count = 4;
    // A list that is too small fails but still sets count to the needed five, so the next call can
    // reuse the variable as it stands.
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[4], CKM_ECDH1_DERIVE);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x67B01u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    // The driver offers raw RSA but not PKCS#1 padding, so callers have to pad the block
    // themselves.
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
}

TEST(CardPivKeys, GenerationTemplatesAndTheCachedPublicKey)
{
    // The exponent 65537 is left out of the template because the card assumes it; another exponent
    // is added as tag 81. For 3 that is three more bytes, so AC 03 grows to AC 06.
    struct Case
    {
        uint8_t type;
        uint64_t size;
        const char* exponent;
        const char* templ;
    } cases[] = {
        {CARD_KEY_RSA, 2048, "01 00 01", "AC03800107"},
        {CARD_KEY_RSA, 1024, "03", "AC06800106810103"},
        {CARD_KEY_EC, 32, "", "AC03800111"},
        {CARD_KEY_EC, 48, "", "AC03800114"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.templ);
        PivBench bench(cardsim::PivCard());
        CardKeyRecord key;
        key.generateOnCard = 1;
        key.keyType = c.type;
        // RSA sizes are in bits and go into keySize; EC sizes are bytes per coordinate, 32 for
        // P-256 and 48 for P-384.
        if (c.type == CARD_KEY_RSA)
            key.keySize = c.size;
        else
            key.coordinateSize = c.size;
        const Bytes e = FromHex(c.exponent);
        std::copy(e.begin(), e.end(), key.publicExponent);
        key.publicExponentLength = e.size();
        CardPath path = KeyPath(0x9A);
        PinRecord admin = PivBench::ManagementKey(cardsim::piv::DefaultManagementKey());
        ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &admin, &path), CKR_OK);
        // Entries 0 and 1 are the challenge and response for the management key, so the generation
        // command is the third.
        const std::string generate = bench.Sent()[2];
        // The length byte is half the number of hex digits: ten digits give 05, sixteen give 08.
        // Comparing the prefix alone leaves out whatever follows the template.
        EXPECT_EQ(generate.substr(0, 10 + std::string(c.templ).size()),
                  "0047009A" + ToHex(Bytes{static_cast<uint8_t>(std::string(c.templ).size() / 2)}) + c.templ);

        // The key the card holds is the one decoded.
        EVP_PKEY* pub = PublicOf(*bench.card, 0x9A);
        ASSERT_NE(pub, nullptr);
        if (c.type == CARD_KEY_RSA)
        {
            BIGNUM* n = nullptr;
            BIGNUM* ex = nullptr;
            EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n);
            EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &ex);
            Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
            BN_bn2bin(n, modulus.data());
            EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), modulus);
            EXPECT_EQ(key.keySize, c.size);
            EXPECT_EQ(BN_get_word(ex), c.size == 2048 ? 65537u : 3u);
            BN_free(n);
            BN_free(ex);
        }
        else
        {
            // Large enough for an uncompressed point with 66-byte coordinates, 1 + 2 x 66 = 133.
            // The curves used here fill 65 or 97 bytes of it.
            Bytes point(133);
            size_t length = 0;
            EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                            &length);
            EXPECT_EQ(length, 1 + 2 * c.size);
            EXPECT_EQ(Bytes(point.begin() + 1, point.begin() + 1 + static_cast<long>(c.size)),
                      Bytes(key.pointX, key.pointX + c.size));
            // The driver stores the curve as a whole DER object identifier, tag and length
            // included, and has to derive it from the size of the point.
            EXPECT_EQ(Bytes(key.curveOid, key.curveOid + key.curveOidLength),
                      FromHex(c.size == 32 ? "06 08 2A 86 48 CE 3D 03 01 07" : "06 05 2B 81 04 00 22"));
        }
        EVP_PKEY_free(pub);

        CardKeyRecord read;
        // The public key comes from what the driver kept at generation, and it is kept per slot:
        // asking for 9C, where nothing was generated, must fail rather than return the key of 9A.
        EXPECT_EQ(bench.driver->ReadPublicKey(&path, &read), CKR_OK);
        EXPECT_EQ(read.keyType, c.type);
        EXPECT_EQ(read.modulusLength, key.modulusLength);
        CardPath other = KeyPath(0x9C);
        EXPECT_EQ(bench.driver->ReadPublicKey(&other, &read), CKR_FUNCTION_FAILED);
    }
}

TEST(CardPivKeys, UnsupportedRequestsFailBeforeAnyCommand)
{
    TraceCapture trace;
    struct Case
    {
        uint8_t type;
        uint64_t size;
        uint64_t exponentLength;
        const char* trace;
    } cases[] = {
        {CARD_KEY_RSA, 3072, 3, "CardPIV - Unsupported key size"},
        {CARD_KEY_RSA, 2048, 5, "CardPIV - Unsupported public key exponent (too big)"},
        {CARD_KEY_EC, 66, 0, "CardPIV - Unsupported key size"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        PivBench bench(cardsim::PivCard());
        CardKeyRecord key;
        key.generateOnCard = 1;
        key.keyType = c.type;
        // The size goes into both fields so that one loop serves both key types. A 3-byte exponent
        // is accepted and a 5-byte one is not.
        key.keySize = c.size;
        key.coordinateSize = c.size;
        key.publicExponentLength = c.exponentLength;
        key.publicExponent[0] = 1;
        CardPath path = KeyPath(0x9A);
        EXPECT_EQ(bench.driver->CreateKey(&key, nullptr, nullptr, &path), CKR_DEVICE_ERROR);
        // The limits are checked before anything is sent, so a refused request cannot disturb the
        // key already in the slot.
        EXPECT_TRUE(bench.Sent().empty());
        EXPECT_TRUE(trace.Contains(c.trace));
    }
    PivBench bench(cardsim::PivCard());
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 2048;
    CardPath path = KeyPath(0x9A);
    // generateOnCard is unset, so this is an import. The plain PIV driver declines it with "not
    // supported", which is distinct from the device error for a bad size; the YubiKey driver does
    // import.
    EXPECT_EQ(bench.driver->CreateKey(&key, nullptr, nullptr, &path), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains("CardPIV - Import key not supported"));
}

TEST(CardPivKeys, MalformedGenerationAnswersAreRefused)
{
    // 512 digits, that is 256 bytes of AA, the size of an RSA-2048 modulus.
    const std::string modulus(2 * 256, 'A');
    // Each row breaks one rule of the answer. The oversized one has 5 header bytes, 265 bytes of
    // well-formed key and 20 zeros, 290 in all against a buffer of 272. The even-length point has
    // 65 bytes after its 04, which cannot split into an equal X and Y.
    struct Case
    {
        const char* what;
        std::string answer;
    } cases[] = {
        {"another tag", "7E 49 81 05 81 01 01 82 01 03"},
        {"short-form template length", "7F 49 06 81 01 01 82 01 03"},
        {"template longer than the answer", "7F 49 81 40 81 01 01 82 01 03"},
        {"no exponent", "7F 49 81 03 81 01 01"},
        {"modulus running past the template", "7F 49 81 08 81 82 01 00 01 82 01 03"},
        {"answer beyond the 272-byte buffer",
         "7F 49 82 01 0C 81 82 01 00 " + modulus + " 82 03 01 00 01 " + std::string(2 * 20, '0')},
        {"EC point of even length", "7F 49 44 86 42 04" + std::string(2 * 65, '1')},
        {"EC point not uncompressed", "7F 49 43 86 41 02" + std::string(2 * 64, '1')},
        {"EC point of no known curve", "7F 49 0D 86 0B 04" + std::string(2 * 10, '1')},
        {"EC point past the template", "7F 49 05 86 41 04 01 02"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PivBench bench(cardsim::PivCard(),
                       [&](cardsim::Personality& p) { p.handlers[0x47] = Answer(c.answer); });
        CardKeyRecord key;
        key.generateOnCard = 1;
        // The row's text decides the key type: a description starting with "EC" asks for an EC
        // key, so new rows must be worded accordingly.
        const bool ec = std::string(c.what).rfind("EC", 0) == 0;
        key.keyType = ec ? CARD_KEY_EC : CARD_KEY_RSA;
        key.keySize = 2048;
        key.coordinateSize = 32;
        CardPath path = KeyPath(0x9A);
        EXPECT_EQ(bench.driver->CreateKey(&key, nullptr, nullptr, &path), CKR_DEVICE_ERROR);
        CardKeyRecord read;
        // A refused answer must not leave a half-decoded key behind in the driver's cache.
        EXPECT_EQ(bench.driver->ReadPublicKey(&path, &read), CKR_FUNCTION_FAILED);
    }
}

// ---- Private-key operations -----------------------------------------------------------

struct KeyedBench : PivBench
{
    explicit KeyedBench(const std::function<void(cardsim::Personality&)>& change = nullptr)
        : PivBench(cardsim::PivCard(), change)
    {
        // The key pairs are made once for all benches (RSA-2048 takes time).
        static const std::unique_ptr<cardsim::Key> rsa = cardsim::Key::GenerateRsa(0, 2048, 0, 0);
        static const std::unique_ptr<cardsim::Key> ec = cardsim::Key::GenerateEc(0, "prime256v1", 0, 0);
        // DupPair gives every card its own handle, so destroying one bench leaves the static pairs
        // usable. Slots 9C and 9D hold the same EC pair and differ in the usage allowed, signing
        // against key agreement.
        card->AddKey(std::make_unique<cardsim::Key>(0x9A, rsa->DupPair(), cardsim::kUsageSign, 0x80));
        card->AddKey(std::make_unique<cardsim::Key>(0x9C, ec->DupPair(), cardsim::kUsageSign, 0x80));
        card->AddKey(std::make_unique<cardsim::Key>(0x9D, ec->DupPair(), cardsim::kUsageAgree, 0x80));
    }
    PinRecord pin = Pin(CARD_PIN_USER1, 0x80, "123456");
};

TEST(CardPivSign, RawRsa2048GoesInTwoPiecesAndOpenSslVerifies)
{
    KeyedBench bench;
    // Looks like a padded PKCS#1 block, 00 01 FF and so on, with a marker in the last byte. The
    // driver must pass it on untouched, so the zero in front also has to survive the trip.
    Bytes block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[255] = 0x5A;
    Bytes signature(256);
    CardSpan in{block.size(), block.data()};
    CardSpan out{signature.size(), signature.data()};
    CardPath key = KeyPath(0x9A);
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &key, &bench.pin, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 256u);
    // VERIFY, two GENERAL AUTHENTICATE pieces, GET RESPONSE.
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].substr(0, 8), "00200080");
    // The template holds an empty 82 (2 bytes) and 81 82 01 00 with the block (4 + 256), so its
    // length is 262 = 0106. With its own 4-byte header that makes 266 bytes, sent as 255 + 11,
    // hence the 0B in the second piece.
    EXPECT_EQ(sent[1].substr(0, 30), "1087079AFF7C820106820081820100");
    EXPECT_EQ(sent[1].size(), 2 * (5u + 255));
    EXPECT_EQ(sent[2].substr(0, 10), "0087079A0B");
    // The wrapped signature is 8 header bytes and 256 of signature. Its 264 bytes do not fit one
    // short answer of 256, so the rest is fetched.
    EXPECT_EQ(sent[3].substr(0, 8), "00C00000");

    EVP_PKEY* pub = PublicOf(*bench.card, 0x9A);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    Bytes recovered(256);
    size_t n = recovered.size();
    ASSERT_GT(EVP_PKEY_verify_recover_init(ctx), 0);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    ASSERT_GT(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), signature.size()), 0);
    EXPECT_EQ(recovered, block);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);

    Bytes plain(256);
    CardSpan dec{plain.size(), plain.data()};
    // Decryption with PKCS#1 padding is refused although the key and the PIN are good.
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &key, &bench.pin, &in, &dec), CKR_FUNCTION_FAILED);
}

TEST(CardPivSign, EcdsaAndEcdhCheckedInOpenSsl)
{
    KeyedBench bench;
    Bytes hash(32, 0x42);
    Bytes signature(64);
    CardSpan in{hash.size(), hash.data()};
    CardSpan out{signature.size(), signature.data()};
    CardPath signer = KeyPath(0x9C);
    ASSERT_EQ(bench.driver->Sign(CKM_ECDSA, &signer, &bench.pin, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 64u);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The card signs in DER, but the driver hands out r and s as fixed 32-byte halves, so the test
    // rebuilds the DER form for OpenSSL. sig owns both numbers after this call.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY* pub = PublicOf(*bench.card, 0x9C);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    ASSERT_GT(EVP_PKEY_verify_init(ctx), 0);
    EXPECT_EQ(EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);

    // ECDH: the peer's X || Y in, the shared X out, as OpenSSL derives it.
    EVP_PKEY* peer = EVP_EC_gen("prime256v1");
    Bytes point(65);
    size_t pointLength = 0;
    EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLength);
    // Skips the leading 04 of the uncompressed point and passes X and Y, 64 bytes.
    CardSpan parameters{64, point.data() + 1};
    Bytes secret(64);
    CardSpan shared{secret.size(), secret.data()};
    CardPath agree = KeyPath(0x9D);
    ASSERT_EQ(bench.driver->DeriveKey(CKM_ECDH1_DERIVE, &agree, &bench.pin, &parameters, &shared), CKR_OK);
    ASSERT_EQ(shared.length, 32u);
    EVP_PKEY* cardPub = PublicOf(*bench.card, 0x9D);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(peer, nullptr);
    Bytes expected(32);
    size_t expectedLength = expected.size();
    ASSERT_GT(EVP_PKEY_derive_init(derive), 0);
    ASSERT_GT(EVP_PKEY_derive_set_peer(derive, cardPub), 0);
    ASSERT_GT(EVP_PKEY_derive(derive, expected.data(), &expectedLength), 0);
    EXPECT_EQ(Bytes(secret.begin(), secret.begin() + 32), expected);
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(cardPub);
    EVP_PKEY_free(peer);

    bench.card->ClearLog();
    Bytes wide(66);
    CardSpan wideOut{wide.size(), wide.data()};
    // A capacity of 64 was accepted above and gave 32 bytes; 66 is refused before the PIN or the
    // point is sent.
    EXPECT_EQ(bench.driver->DeriveKey(CKM_ECDH1_DERIVE, &agree, &bench.pin, &parameters, &wideOut),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardPivSign, MalformedAuthenticateAnswersAreRefused)
{
    const std::string r31 = std::string(2 * 31, '3');
    // Starts with 7F, so the top bit is clear and the DER INTEGER needs no extra zero byte in
    // front.
    const std::string s32 = "7F" + std::string(2 * 31, '4');
    // The lengths in each row are consistent except for the fault it is named after. The oversized
    // answer is 4 + 4 + 264 = 272 bytes against a buffer of 268. The long r has 34 bytes starting
    // with 01, so it cannot be shortened to 32 by dropping a sign byte.
    struct Case
    {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        uint8_t reference;
        uint64_t capacity;
        std::string answer;
        CK_RV rv;
    } cases[] = {
        {"another outer tag", CKM_RSA_X_509, 0x9A, 256, "7D 04 82 02 01 02", CKR_ATTRIBUTE_VALUE_INVALID},
        {"outer length wrong", CKM_RSA_X_509, 0x9A, 256, "7C 05 82 02 01 02", CKR_ATTRIBUTE_VALUE_INVALID},
        {"no 82 inside", CKM_RSA_X_509, 0x9A, 256, "7C 04 81 02 01 02", CKR_ATTRIBUTE_VALUE_INVALID},
        {"inner length wrong", CKM_RSA_X_509, 0x9A, 256, "7C 04 82 03 01 02", CKR_ATTRIBUTE_VALUE_INVALID},
        {"answer beyond the 268-byte buffer", CKM_RSA_X_509, 0x9A, 256,
         "7C 82 01 0C 82 82 01 08" + std::string(2 * 264, '5'), CKR_DEVICE_ERROR},
        {"one INTEGER", CKM_ECDSA, 0x9C, 64, "7C 07 82 05 30 03 02 01 01", CKR_ATTRIBUTE_VALUE_INVALID},
        {"r longer than half the output", CKM_ECDSA, 0x9C, 64,
         "7C 4C 82 4A 30 48 02 22 01" + std::string(2 * 33, '6') + " 02 22 01" + std::string(2 * 33, '6'),
         CKR_DEVICE_ERROR},
        {"ECDH secret of 31 bytes", CKM_ECDH1_DERIVE, 0x9D, 64, "7C 21 82 1F" + std::string(2 * 31, '7'),
         CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KeyedBench bench([&](cardsim::Personality& p) { p.handlers[0x87] = Answer(c.answer); });
        Bytes input(c.mechanism == CKM_RSA_X_509 ? 256 : 64, 0x11);
        // Eight guard bytes follow the stated capacity. They must still be EE afterwards, so a
        // write past the caller's buffer shows even when the return code is right.
        Bytes output(c.capacity + 8, 0xEE);
        CardSpan in{c.mechanism == CKM_ECDSA ? 32u : input.size(), input.data()};
        CardSpan out{c.capacity, output.data()};
        CardPath key = KeyPath(c.reference);
        // Without a PIN record no VERIFY goes out, and the canned answer to 87 is the first thing
        // the driver sees.
        const CK_RV rv = c.mechanism == CKM_ECDH1_DERIVE
                             ? bench.driver->DeriveKey(c.mechanism, &key, nullptr, &in, &out)
                             : bench.driver->Sign(c.mechanism, &key, nullptr, &in, &out);
        EXPECT_EQ(rv, c.rv);
        EXPECT_EQ(Bytes(output.end() - 8, output.end()), Bytes(8, 0xEE));
    }

    // A 31-byte r comes out right-aligned in the first half.
    KeyedBench bench([&](cardsim::Personality& p)
                     { p.handlers[0x87] = Answer("7C 47 82 45 30 43 02 1F" + r31 + " 02 20" + s32); });
    Bytes hash(32, 1);
    Bytes output(64, 0xEE);
    CardSpan in{hash.size(), hash.data()};
    CardSpan out{output.size(), output.data()};
    CardPath key = KeyPath(0x9C);
    ASSERT_EQ(bench.driver->Sign(CKM_ECDSA, &key, nullptr, &in, &out), CKR_OK);
    EXPECT_EQ(out.length, 64u);
    // DER drops leading zeros, so r arrived with 31 bytes. It has to get one back, 00 + 31 + 32 =
    // 64 bytes; left-aligned, it would push s out of its half and spoil the signature.
    EXPECT_EQ(ToHex(output), "00" + r31 + s32);
}

// ---- YubiKey ------------------------------------------------------------------------

using YubiBench = Bench<CCardYubiKey>;

TEST(CardYubiKey, VersionSerialAndFipsByFirmware)
{
    YubiBench old(cardsim::YubiKey5(2, 7));
    EXPECT_EQ(old.driver->typeCode, CARD_TYPE_YUBIKEY);
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    EXPECT_EQ(old.driver->GetData(0x5FC102, &span), CKR_DEVICE_ERROR); // no such object yet
    span.length = out.size();
    old.driver->GetData(0x5FC102, &span);
    // The version is asked for once, ahead of the first data object: FD appears before the first
    // CB and not before the second.
    EXPECT_EQ(old.Instructions(), "FD CB CB ");
    EXPECT_EQ(old.driver->versionMajor, 5);
    // Minor and patch number are packed into one decimal value, so firmware 5.2.7 gives 2 x 10 + 7
    // = 27.
    EXPECT_EQ(old.driver->versionMinor, 27);
    old.card->ClearLog();
    // For this firmware the driver answers no from the version it already knows, without asking
    // the card.
    EXPECT_FALSE(old.driver->IsFipsMode(true));
    EXPECT_TRUE(old.Sent().empty());
    char serial[16] = {};
    uint64_t length = sizeof serial;
    ASSERT_EQ(old.driver->GetSerialNumber(serial, &length), CKR_OK);
    // The card returns the serial number as four bytes, and the driver prints that number in
    // decimal.
    EXPECT_EQ(std::string(serial, length), "12345678");
    EXPECT_EQ(old.Sent().back(), "00F8000004");

    YubiBench fips(cardsim::YubiKey5(4, 3, true));
    span.length = out.size();
    // The result of the read does not matter. It is made because the first GetData fetches the
    // firmware version, on which the FIPS and serial number calls depend.
    fips.driver->GetData(0x5FC102, &span);
    TraceCapture trace;
    EXPECT_TRUE(fips.driver->IsFipsMode(true));
    EXPECT_TRUE(trace.Contains("CardYubiKey - FIPS on"));
    EXPECT_STREQ(fips.driver->model, "YubiKey FIPS");

    YubiBench zero(cardsim::YubiKey5(4, 3, false, 0));
    span.length = out.size();
    zero.driver->GetData(0x5FC102, &span);
    length = sizeof serial;
    // This card reports serial number 0, which the driver treats as having none rather than
    // returning the text "0".
    EXPECT_EQ(zero.driver->GetSerialNumber(serial, &length), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(zero.driver->IsFipsMode(true));

    YubiBench four(cardsim::YubiKey4());
    four.reader->serial = "4000123";
    span.length = out.size();
    four.driver->GetData(0x5FC102, &span);
    EXPECT_EQ(four.driver->versionMajor, 4);
    four.card->ClearLog();
    length = sizeof serial;
    // For the YubiKey 4 the number comes from the reader's attribute, so the card sees no command.
    // The two-character value below is refused as too short.
    ASSERT_EQ(four.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), "4000123");
    EXPECT_TRUE(four.Sent().empty());
    four.reader->serial = "40";
    length = sizeof serial;
    EXPECT_EQ(four.driver->GetSerialNumber(serial, &length), CKR_FUNCTION_FAILED);
}

TEST(CardYubiKey, ResetAndManagementKeyChange)
{
    TraceCapture trace;
    YubiBench bench(cardsim::YubiKey5());
    PinRecord shortKey = YubiBench::ManagementKey(Bytes(16, 0x11));
    // The key length is checked first. Otherwise the call would have blocked PIN and PUK and wiped
    // the card before finding out that the new key cannot be set.
    EXPECT_EQ(bench.driver->InitializeCard(&shortKey), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(bench.Sent().empty());

    // Back to the factory key: PIN and PUK blocked, FB, no SET MANAGEMENT KEY.
    bench.state->objects[0x5FC102] = FromHex("53 00");
    PinRecord factory = YubiBench::ManagementKey(cardsim::piv::DefaultManagementKey());
    ASSERT_EQ(bench.driver->InitializeCard(&factory), CKR_OK);
    // The card allows a reset once PIN and PUK are both blocked, so the driver first spends three
    // wrong tries on each: VERIFY for the PIN, CHANGE REFERENCE DATA for the PUK. The wanted key
    // is already the factory key, so nothing follows FB.
    EXPECT_EQ(bench.Instructions(), "20 20 20 24 24 24 FB ");
    EXPECT_EQ(bench.state->resets, 1);
    EXPECT_TRUE(bench.state->objects.empty());
    EXPECT_TRUE(trace.Contains("CardYubiKey - WARNING"));

    // To another key: FF after the factory key's authentication; the new
    // key is the one the card checks from then on.
    bench.card->ClearLog();
    Bytes chosen(24);
    for (size_t i = 0; i < chosen.size(); ++i)
        chosen[i] = static_cast<uint8_t>(0xA0 + i);
    PinRecord wanted = YubiBench::ManagementKey(chosen);
    ASSERT_EQ(bench.driver->InitializeCard(&wanted), CKR_OK);
    // The reset has restored the try counters and the factory key, so blocking starts over with
    // three tries each. The two 87 commands authenticate with the factory key before FF replaces
    // it.
    EXPECT_EQ(bench.Instructions(), "20 20 20 24 24 24 FB 87 87 FF ");
    EXPECT_EQ(bench.state->managementKey, chosen);
    EXPECT_EQ(bench.Authenticate(chosen), CKR_OK);

    // A reset while the PIN is not blocked is refused by the card.
    YubiBench refused(cardsim::YubiKey5(),
                      [](cardsim::Personality& p) { p.handlers[0x20] = Answer("", 0x6A80); });
    // Every VERIFY is answered with 6A80 and the PIN's real counter never drops, so the card turns
    // the reset down and the driver has to report that.
    EXPECT_EQ(refused.driver->InitializeCard(&factory), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("CardYubiKey - Failed to reset card"));
}

TEST(CardYubiKey, ImportedKeysSignThroughTheDriver)
{
    YubiBench bench(cardsim::YubiKey5());
    PinRecord admin = YubiBench::ManagementKey(cardsim::piv::DefaultManagementKey());

    // RSA-1024 from OpenSSL's CRT parts.
    EVP_PKEY* rsa = EVP_RSA_gen(1024);
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 1024;
    ASSERT_TRUE(cardsim::oracle::RsaCrtParts(rsa, &key));
    CardPath slot = KeyPath(0x9E);
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &admin, &slot), CKR_OK);
    bool imported = false;
    // Searched for rather than taken by index, because the management key exchange comes first.
    // rfind with position 0 tests whether the command starts with the prefix, which ends in the
    // slot number 9E.
    for (const std::string& c : bench.Sent())
        imported = imported || c.rfind("00FE069E", 0) == 0;
    EXPECT_TRUE(imported);

    Bytes block(128, 0x33);
    block[0] = 0;
    Bytes signature(128);
    CardSpan in{block.size(), block.data()};
    CardSpan out{signature.size(), signature.data()};
    // Slot 9E signs without a PIN, so the record is null here; the EC key imported into 9A below
    // does need it.
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &slot, nullptr, &in, &out), CKR_OK);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    Bytes recovered(128);
    size_t n = recovered.size();
    ASSERT_GT(EVP_PKEY_verify_recover_init(ctx), 0);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    ASSERT_GT(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), signature.size()), 0);
    EXPECT_EQ(recovered, block);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(rsa);

    // P-256 from its private value.
    EVP_PKEY* ec = EVP_EC_gen("prime256v1");
    CardKeyRecord ecKey;
    ecKey.keyType = CARD_KEY_EC;
    ecKey.coordinateSize = 32;
    BIGNUM* d = nullptr;
    ASSERT_GT(EVP_PKEY_get_bn_param(ec, OSSL_PKEY_PARAM_PRIV_KEY, &d), 0);
    // Pads to 32 bytes on the left. A private value with a leading zero byte would otherwise come
    // out shorter and be imported shifted, which would fail only now and then.
    ASSERT_EQ(BN_bn2binpad(d, ecKey.ecPrivate, 32), 32);
    ecKey.ecPrivateLength = 32;
    BN_clear_free(d);
    CardPath ecSlot = KeyPath(0x9A);
    ASSERT_EQ(bench.driver->CreateKey(&ecKey, nullptr, &admin, &ecSlot), CKR_OK);
    Bytes hash(32, 0x24);
    Bytes sig(64);
    CardSpan hin{hash.size(), hash.data()};
    CardSpan sout{sig.size(), sig.data()};
    PinRecord pin = Pin(CARD_PIN_USER1, 0x80, "123456");
    ASSERT_EQ(bench.driver->Sign(CKM_ECDSA, &ecSlot, &pin, &hin, &sout), CKR_OK);
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(es, &der);
    // Verifies with the pair generated here, not with a key read back from the card, so the import
    // itself is under test.
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(ec, nullptr);
    ASSERT_GT(EVP_PKEY_verify_init(vctx), 0);
    EXPECT_EQ(EVP_PKEY_verify(vctx, der, static_cast<size_t>(derLength), hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(vctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    EVP_PKEY_free(ec);
}

TEST(CardYubiKey, FactoryKeysComeFromTheSettingsOrTheVendorsDefaults)
{
    YubiBench bench(cardsim::YubiKey5());
    const std::string published = "010203040506070801020304050607080102030405060708";
    // An 8-byte value is repeated three times to fill 24 bytes, a 24-byte value is taken as it is,
    // and "12345", which is neither, falls back to the default as if nothing were configured.
    struct Case
    {
        const char* value; // null: not configured
        bool yubiKey;
        std::string key;
        bool configured;
    } cases[] = {
        {nullptr, true, published, false},
        {nullptr, false, published, false},
        {"1112131415161718", true, "111213141516171811121314151617181112131415161718", true},
        {"A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8", false,
         "A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8", true},
        {"12345", true, published, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value ? c.value : "default");
        GlobalSettings settings;
        settings.Install();
        // The flag selects the name of the setting. The driver object is a YubiKey's in every row,
        // so it is the flag and not the driver's type that decides.
        if (c.value)
            settings[{"SmartCard PIV", c.yubiKey ? "YubiKeyFactoryKey" : "FeitianFactoryKey"}] = c.value;
        uint8_t key[24] = {};
        // The return value tells whether the key came from the settings; the key buffer is filled
        // either way.
        EXPECT_EQ(PivFactoryManagementKey(bench.driver.get(), c.yubiKey, key), c.configured);
        EXPECT_EQ(ToHex(Bytes(key, key + 24)), c.key);
    }
}

// ---- Feitian ------------------------------------------------------------------------

using FeitianBench = Bench<CCardFeitian>;

TEST(CardFeitian, VersionSerialAndKeyChange)
{
    TraceCapture trace;
    FeitianBench bench(cardsim::FeitianCard(0x71, 0x02));
    EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_FEITIAN);
    EXPECT_STREQ(bench.driver->model, "ePass FIDO");
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    bench.driver->GetData(0x5FC102, &span);
    EXPECT_EQ(bench.Sent()[0], "80E2800005DFFF02800100");
    // E2 reads the version. For this version a SELECT, E3 for the serial number and a second
    // SELECT follow, and only then is the requested object read with CB. All of it happens inside
    // the first GetData.
    EXPECT_EQ(bench.Instructions(), "E2 A4 E3 A4 CB ");
    // The version bytes are shown in decimal, so hex 71 appears as 113.
    EXPECT_TRUE(trace.Contains("CardFeitian - Version 113.2 (24-01-15)"));
    char serial[32] = {};
    uint64_t length = sizeof serial;
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), "FTSN0042");
    // The serial number was fetched along with the version and is answered from the driver's
    // memory.
    EXPECT_TRUE(bench.Sent().empty());
    length = 4;
    EXPECT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_BUFFER_TOO_SMALL);

    bench.SelectPiv();
    bench.card->ClearLog();
    Bytes chosen(24, 0x5C);
    PinRecord oldKey = FeitianBench::ManagementKey(cardsim::piv::DefaultManagementKey());
    PinRecord newKey = FeitianBench::ManagementKey(chosen);
    ASSERT_EQ(bench.driver->ChangePin(&oldKey, &newKey), CKR_OK);
    // The data is three bytes, 03 9B 18, and the 24-byte key, 27 or hex 1B in all. Feitian uses
    // instruction CF where the YubiKey driver sends FF.
    EXPECT_EQ(bench.Sent().back(), "00CFFFFF1B039B18" + ToHex(chosen));
    EXPECT_EQ(bench.state->managementKey, chosen);
}

TEST(CardFeitian, SerialFromTheCplcWhenTheVersionIsOlder)
{
    struct Case
    {
        const char* what;
        std::string tail;
        CK_RV rv;
        const char* serial;
    } cases[] = {
        {"twelve printable", "FT2401234567", CKR_OK, "FT2401234567"},
        {"two letters and zeros", std::string("AB") + std::string(10, '\0'), CKR_FUNCTION_FAILED, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        cardsim::PivPersonality p = cardsim::FeitianCard(0x70, 0x01);
        // The last twelve bytes of the CPLC hold the serial text here. The state is shared with
        // the card, so changing it before the bench is built is enough.
        std::copy(c.tail.begin(), c.tail.end(), p.state->cplc.end() - 12);
        FeitianBench bench(p);
        Bytes out(64);
        CardSpan span{out.size(), out.data()};
        bench.driver->GetData(0x5FC102, &span);
        // For this version no E3 follows, so the serial number is not known yet and has to be
        // derived from the CPLC on request.
        EXPECT_EQ(bench.Instructions(), "E2 CB ");
        char serial[32] = {};
        uint64_t length = sizeof serial;
        ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), c.rv);
        if (c.rv == CKR_OK)
        {
            EXPECT_EQ(std::string(serial, length), c.serial);
        }
        // Entries 0 and 1 are E2 and CB from above, so this is the first command of
        // GetSerialNumber: a SELECT without a name, which leaves PIV.
        EXPECT_EQ(bench.Sent()[2], "00A4040000");
    }

    TraceCapture trace;
    cardsim::PivPersonality p = cardsim::FeitianCard();
    // Cuts the version answer to nine bytes. The driver must do without a version, log none, and
    // still carry on with the read that was asked for.
    p.state->vendorVersion.resize(9);
    FeitianBench bench(p);
    Bytes out(64);
    CardSpan span{out.size(), out.data()};
    bench.driver->GetData(0x5FC102, &span);
    EXPECT_EQ(bench.Instructions(), "E2 CB ");
    EXPECT_FALSE(trace.Contains("CardFeitian - Version"));
}

TEST(CardFeitian, ResetBlocksAndSendsFc)
{
    FeitianBench bench(cardsim::FeitianCard());
    PinRecord factory = FeitianBench::ManagementKey(cardsim::piv::DefaultManagementKey());
    ASSERT_EQ(bench.driver->InitializeCard(&factory), CKR_OK);
    // The same blocking sequence as on the YubiKey, with FC as the reset instruction. No key
    // change follows because the wanted key is the factory one.
    EXPECT_EQ(bench.Instructions(), "20 20 20 24 24 24 FC ");
    PinRecord shortKey = FeitianBench::ManagementKey(Bytes(8, 1));
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->InitializeCard(&shortKey), CKR_PIN_LEN_RANGE);
    // A key of the wrong length is turned down before the first command, so the PIN and PUK tries
    // are not spent.
    EXPECT_TRUE(bench.Sent().empty());
}

} // namespace
