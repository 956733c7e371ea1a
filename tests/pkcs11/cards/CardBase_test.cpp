// The operations of the card base: what a plain card answers, the
// mechanisms and key-size limits, the PIN status cache and verification,
// the serial number, the update counter, random bytes, external
// authentication, free file ids, session keys and the call-trace file.
// Most go to the simulated ISO card through a small ISO driver of the test.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardSettings.h"

#include "cardsim/Card.h"
#include "cardsim/Personality.h"
#include "cardsim/SimReader.h"
#include "pkcs11/cards/SimulatedCard.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// The ISO 7816-4 commands a driver sends for the base operations that need
// files and PINs: SELECT by path from the MF, READ and UPDATE BINARY, VERIFY.
class IsoDriver : public CCard
{
public:
    using CCard::CCard;

    // Both output spans are ignored, since P2 0x0C asks the card for no file control information.
    // ReadFile and WriteFile come through here first, because READ and UPDATE BINARY act on the
    // file selected last.
    CK_RV SelectFile(CardPath* path, CardSpan*, CardSpan*) override
    {
        ++selects;
        Bytes data(path->path, path->path + path->length);
        // With P1 0x08 the path starts below the MF, so a leading 3F00 must not be sent: 3F000002
        // goes out as 0002. A path of just 3F00 has two bytes and is kept, so that the command
        // still carries data.
        if (data.size() > 2 && data[0] == 0x3F && data[1] == 0x00)
            data.erase(data.begin(), data.begin() + 2);
        uint16_t sw = 0;
        const CK_RV rv =
            SendCommand(0x00, 0xA4, 0x08, 0x0C, data.data(), data.size(), nullptr, nullptr, &sw, 500);
        // A failed exchange is passed on as it is. The status word is looked at after this check,
        // because it means something just for an exchange that took place.
        if (rv != CKR_OK)
            return rv;
        return sw == 0x9000 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Reads from offset 0. The length of the output span is passed by address: it says how much
    // may be read and takes back how much arrived. The PIN is not used, so a file that needs one
    // must be unlocked by the caller beforehand.
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord*, uint8_t) override
    {
        const CK_RV selected = SelectFile(path, nullptr, nullptr);
        if (selected != CKR_OK)
            return selected;
        uint16_t sw = 0;
        const CK_RV rv =
            SendCommand(0x00, 0xB0, 0x00, 0x00, nullptr, 0, output->data, &output->length, &sw, 500);
        if (rv != CKR_OK)
            return rv;
        // Status 6282 says that the file ended before the requested length. The bytes that came
        // are still good, so a six-byte file read with Le 08 counts as a success and the caller
        // must check the length.
        return sw == 0x9000 || sw == 0x6282 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Overwrites the file from offset 0 with the whole span in one command. Like ReadFile it takes
    // no notice of the PIN, and a refusal by the card, such as a missing access right, becomes
    // CKR_FUNCTION_FAILED.
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord*) override
    {
        const CK_RV selected = SelectFile(path, nullptr, nullptr);
        if (selected != CKR_OK)
            return selected;
        uint16_t sw = 0;
        const CK_RV rv =
            SendCommand(0x00, 0xD6, 0x00, 0x00, data->data, data->length, nullptr, nullptr, &sw, 500);
        if (rv != CKR_OK)
            return rv;
        return sw == 0x9000 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Turns the card's answer into three results. The number of tries left is not returned here;
    // after a 63Cx answer it can still be read from lastStatusWord, which VerifyPinWithStatus
    // relies on for its cache.
    CK_RV VerifyPin(PinRecord* pin) override
    {
        uint16_t sw = 0;
        // Marks the next command as one whose data must stay out of the call trace. The mark is
        // cleared right after the exchange and before the first return, so no error path leaves it
        // set for a later command.
        sensitiveCommand = 1;
        const CK_RV rv = SendCommand(0x00, 0x20, 0x00, pin->reference, pin->value, pin->length, nullptr,
                                     nullptr, &sw, 500);
        sensitiveCommand = 0;
        if (rv != CKR_OK)
            return rv;
        if (sw == 0x9000)
            return CKR_OK;
        if (sw == 0x6983)
            return CKR_PIN_LOCKED;
        return CKR_PIN_INCORRECT;
    }
    // Stands in for a driver with or without a counter file, depending on counterFileSize. The
    // calls are counted so that the test can tell a remembered answer from a new question.
    bool GetUpdateCounterFile(CardPath* file) override
    {
        ++counterFileAsked;
        if (counterFileSize == 0)
            return false;
        static const uint8_t kCounterFile[] = {0x3F, 0x00, 0x00, 0x0C};
        file->SetPath(kCounterFile, sizeof kCounterFile);
        // The size comes from the test and not from the simulated file, so a driver can claim a
        // wrong size without any file being there.
        file->size = counterFileSize;
        return true;
    }

    int selects = 0;
    int counterFileAsked = 0;
    // Zero means that the driver has no counter file. Six is the size the card base accepts, and
    // the test uses five for one it refuses.
    uint64_t counterFileSize = 0;
};

// Restores the card-layer settings that the tests change.
class CardBase : public ::testing::Test
{
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // The settings are shared by the whole process. Resetting before a test gives it known values,
    // and resetting afterwards keeps its changes from reaching the next one, even when an ASSERT
    // ended it early.
    static void Reset()
    {
        CardSettings& s = CardGlobalSettings();
        s.commandChaining.store(255);
        s.calculateUsedTime.store(false);
        s.traceApduData.store(false);
        s.keySizeRsa.store(0);
        s.keySizeEcc.store(0);
        s.useInternalUpdate.store(true);
        CardSetCallTraceFile("");
    }
};

// The generic ISO card in process with an ISO driver over it.
struct SimulatedDriver : SimulatedCard
{
    // The base class is built before the member, so the reader already exists when the driver is
    // given its address. Destruction runs the other way round, and the driver goes before the
    // reader it points to.
    SimulatedDriver() : SimulatedCard(1), driver(&reader) {}
    IsoDriver driver;
};

// A reader that answers every command with the same bytes and keeps what it
// was sent.
class FixedAnswerReader : public CReader
{
public:
    // The hex text is the complete response including the status word, so "9000" is a success
    // without data. The callback receives the address of this object, which therefore must stay in
    // place while a card uses it.
    explicit FixedAnswerReader(std::string hex) : m_answer(FromHex(hex))
    {
        SetSendCallback(&FixedAnswerReader::Send, this, 1, 255);
        Initialize();
    }
    std::vector<std::string> sent;
    // Any value but CKR_OK makes the exchange fail with that code, whatever answer was given to
    // the constructor.
    CK_RV failWith = CKR_OK;

private:
    static CK_RV Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
    {
        auto* reader = static_cast<FixedAnswerReader*>(self);
        // Recorded before any failure is returned, so a test can also check which command was
        // attempted when the reader reports an error.
        reader->sent.push_back(ToHex(Bytes(command, command + commandLength)));
        if (reader->failWith != CKR_OK)
            return reader->failWith;
        // The length holds the room in the buffer on entry and the number of bytes written on
        // return. When the room is too small, nothing is copied and the length stays as it was.
        if (*responseLength < reader->m_answer.size())
            return CKR_BUFFER_TOO_SMALL;
        std::copy(reader->m_answer.begin(), reader->m_answer.end(), response);
        *responseLength = reader->m_answer.size();
        return CKR_OK;
    }
    Bytes m_answer;
};

// Without a value the record has length 0, which the tests use for a PIN that is known by type and
// reference alone. A value has to fit the 64 bytes of the record, as the result of SetValue is not
// looked at.
PinRecord MakePin(uint8_t type, uint8_t reference, const std::string& value = "")
{
    PinRecord pin;
    pin.pinType = type;
    pin.reference = reference;
    pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return pin;
}

// The card has no reader, so these answers come from the base class alone. A driver that leaves
// out an operation gives its caller the same error and the same trace line.
TEST_F(CardBase, PlainCardOperationsTraceTheirMessageAndAreNotSupported)
{
    CCard card(nullptr);
    CardPath path;
    PinRecord pin;
    CardKeyRecord key;
    CardAccessList access;
    CardSpan span;
    struct Case
    {
        const char* message;
        std::function<CK_RV()> call;
    };
    // The calls are wrapped in lambdas so that they run inside the loop, while a trace capture is
    // active, and not while the table is being built. They share the empty records above by
    // reference.
    const Case cases[] = {
        {"Card - Select AID not supported", [&] { return card.SelectAID(nullptr, 0, nullptr); }},
        {"Card - Select not supported", [&] { return card.SelectFile(&path, nullptr, nullptr); }},
        {"Card - Select key not supported", [&] { return card.SelectKey(&path, nullptr); }},
        {"Card - Verify pin not supported", [&] { return card.VerifyPin(&pin); }},
        {"Card - Change pin not supported", [&] { return card.ChangePin(&pin, &pin); }},
        {"Card - Unlock pin not supported", [&] { return card.UnlockPin(&pin, &pin); }},
        {"Card - Create DF not supported", [&] { return card.CreateDF(0, &span, &access, &pin, &path); }},
        {"Card - Create EF not supported", [&] { return card.CreateEF(0, &span, &access, &pin, &path); }},
        {"Card - Create Sec not supported",
         [&] { return card.CreateSecurityFile(0, &span, &access, &pin, &path, nullptr); }},
        {"Card - Create key not supported", [&] { return card.CreateKey(&key, &access, &pin, &path); }},
        {"Card - Delete file not supported", [&] { return card.DeleteFile(&path, &pin); }},
        {"Card - Delete all files not supported", [&] { return card.DeleteAllFiles(&pin); }},
        {"Card - Delete all files not supported", [&] { return card.DeleteAllKeys(&pin); }},
        {"Card - Check for accessability not supported",
         [&] { return card.CheckAccessibility(&path, 0, 0, nullptr); }},
        {"Card - Read not supported", [&] { return card.ReadFile(&path, &span, &pin, 0); }},
        {"Card - Read key not supported", [&] { return card.ReadPublicKey(&path, &key); }},
        {"Card - Write not supported", [&] { return card.WriteFile(&path, &span, &pin); }},
        {"Card - Encrypt not supported", [&] { return card.Encrypt(1, &path, &pin, &span, &span); }},
        {"Card - Decrypt not supported", [&] { return card.Decrypt(1, 0, &path, &pin, &span, &span); }},
        {"Card - Sign not supported", [&] { return card.Sign(1, &path, &pin, &span, &span); }},
        {"Card - Derive key not supported", [&] { return card.DeriveKey(1, &path, &pin, &span, &span); }},
        {"Card - Seed random not supported", [&] { return card.SeedRandom(0, nullptr, 0); }},
        // No root path: the default application, which a plain card lacks.
        {"Card - Select AID not supported", [&] { return card.SelectRoot(); }},
    };
    for (const Case& c : cases)
    {
        // A new capture for each row keeps a message of an earlier row from satisfying a later
        // check.
        TraceCapture trace;
        EXPECT_EQ(c.call(), CKR_FUNCTION_NOT_SUPPORTED) << c.message;
        EXPECT_TRUE(trace.Contains(c.message)) << c.message;
    }

    // What a plain card answers without a trace.
    TraceCapture trace;
    uint64_t answer = 0;
    EXPECT_EQ(card.Terminate(), CKR_OK);
    EXPECT_EQ(card.ListFiles(&span), CKR_OK);
    EXPECT_EQ(card.InitializeCard(&pin), CKR_OK);
    EXPECT_EQ(card.ActivateApplet(&pin), CKR_OK);
    EXPECT_EQ(card.SelectAndCheckKey(&path, 0, &answer), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(card.GetKeyFileSizes(2048, &answer, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(card.CheckStatusWord(0x9000), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(card.IsKeySizeSupported(CARD_KEY_RSA, 4096, 0, 0));
    EXPECT_FALSE(card.IsFileAbsent(&path));
    EXPECT_FALSE(card.StartSecureMessaging());
    EXPECT_FALSE(card.IsUpdateCounterEnabled(&path)) << "a plain card keeps no update counter";
    // The capture was opened before the first of these calls, so an empty text covers the whole
    // group, including the ones that return an error.
    EXPECT_EQ(trace.All(), "");
}

TEST_F(CardBase, PlainCardOffersRsaPkcsWithinTheConfiguredKeySizes)
{
    CCard card(nullptr);
    // A null list asks for the number of mechanisms. The count starts at 7 so that the 1 found
    // afterwards must have been written by the call.
    CK_ULONG count = 7;
    EXPECT_EQ(card.GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_MECHANISM_TYPE list[4] = {99, 99, 99, 99};
    count = 0;
    // With a list the count is the room in it. A room of 0 is too small for one entry, and the
    // needed number comes back in the count so that the caller can try again.
    EXPECT_EQ(card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], 99u) << "nothing written to a list of no room";
    count = 4;
    EXPECT_EQ(card.GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], CKM_RSA_PKCS);

    CK_MECHANISM_INFO info{};
    EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 1024u);
    EXPECT_EQ(info.flags, 0x67B01u);
    {
        TraceCapture trace;
        EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);
        EXPECT_TRUE(trace.Contains("Card - Unsupported mechanism 0x3"));
    }

    CardSettings& settings = CardGlobalSettings();
    // Each setting packs two limits into 32 bits, the largest key size in the upper half and the
    // smallest in the lower. 4096 and 2048 give 0x10000800 for RSA; 384 and 256 give 0x01800100
    // for ECC.
    settings.keySizeRsa.store(4096u << 16 | 2048u);
    settings.keySizeEcc.store(384u << 16 | 256u);
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG minimum, maximum;
    };
    const Case cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 2048, 4096},
        {CKM_RSA_PKCS, 2048, 4096},
        {CKM_RSA_X_509, 2048, 4096},
        {CKM_RSA_PKCS_OAEP, 2048, 4096},
        {0x1040, 256, 384},
        {0x1046, 256, 384},
        {0x1050, 256, 384},
        {0x1047, 192, 8192},
        {0x0006, 192, 8192},
    };
    for (const Case& c : cases)
    {
        // The starting range is wider than both limits, so a limit must show at both ends: for RSA
        // 192 rises to 2048 and 8192 falls to 4096. The last two mechanisms of the table fall
        // under neither setting and keep 192 to 8192.
        CK_MECHANISM_INFO range{192, 8192, 0};
        card.LimitKeySizes(c.mechanism, &range);
        EXPECT_EQ(range.ulMinKeySize, c.minimum) << std::hex << c.mechanism;
        EXPECT_EQ(range.ulMaxKeySize, c.maximum) << std::hex << c.mechanism;
    }
    // A narrower range stays as it is; no limit configured changes nothing.
    CK_MECHANISM_INFO narrow{3072, 3072, 0};
    // Limits can narrow a range but not widen it. 3072 is above the minimum of 2048 and below the
    // maximum of 4096, so neither end moves.
    card.LimitKeySizes(CKM_RSA_PKCS, &narrow);
    EXPECT_EQ(narrow.ulMinKeySize, 3072u);
    EXPECT_EQ(narrow.ulMaxKeySize, 3072u);
    // Zero has to be read as "no limit"; taken as a number it would pull the maximum of 16384 down
    // to 0.
    settings.keySizeRsa.store(0);
    CK_MECHANISM_INFO open{512, 16384, 0};
    card.LimitKeySizes(CKM_RSA_PKCS, &open);
    EXPECT_EQ(open.ulMinKeySize, 512u);
    EXPECT_EQ(open.ulMaxKeySize, 16384u);
}

TEST_F(CardBase, PinStatusCacheHoldsFourPins)
{
    CCard card(nullptr);
    const PinRecord pins[] = {MakePin(1, 0x81), MakePin(2, 0x82), MakePin(0x80, 0x01), MakePin(1, 0x91)};
    // 255 is the mark for a status that is not known, which keeps it apart from 0, the status of a
    // PIN with no tries left.
    for (const PinRecord& pin : pins)
        EXPECT_EQ(card.GetPinStatus(&pin, false), 255u) << "unknown after construction";
    // The values 1 to 4 differ from entry to entry, so a lookup that returned a neighbour's entry
    // would be noticed below. This fills the cache.
    for (size_t i = 0; i < 4; ++i)
        card.SetPinStatus(&pins[i], i + 1);
    const PinRecord fifth = MakePin(4, 0x84);
    card.SetPinStatus(&fifth, 2);
    EXPECT_EQ(card.GetPinStatus(&fifth, false), 255u) << "a fifth PIN is not recorded";
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(card.GetPinStatus(&pins[i], false), i + 1);
    // An entry is found by type and reference together, and updated in place.
    card.SetPinStatus(&pins[1], 0);
    EXPECT_EQ(card.GetPinStatus(&pins[1], false), 0u);
    // Type 2 belongs to the second PIN and reference 0x81 to the first. A lookup by only one of
    // the two would find an entry here; the pair itself was not recorded.
    const PinRecord sameReferenceOtherType = MakePin(2, 0x81);
    EXPECT_EQ(card.GetPinStatus(&sameReferenceOtherType, false), 255u);
}

TEST_F(CardBase, VerifyPinWithStatusRecordsTheTriesTheCardReports)
{
    SimulatedDriver sim;
    sim.card->AddPin(0x81, "1234", 3);
    IsoDriver& card = sim.driver;
    PinRecord wrong = MakePin(1, 0x81, "9999");
    PinRecord right = MakePin(1, 0x81, "1234");

    EXPECT_EQ(card.VerifyPinWithStatus(&wrong), CKR_PIN_INCORRECT);
    // The low digit of 63C2 is the number of tries left. One wrong attempt out of three leaves 2,
    // and that is the number found in the cache on the next line.
    EXPECT_EQ(card.lastStatusWord, 0x63C2);
    EXPECT_EQ(card.GetPinStatus(&wrong, false), 2u);
    EXPECT_EQ(card.VerifyPinWithStatus(&right), CKR_OK);
    // The correct PIN brings the recorded status back to 3, which here equals the tries given to
    // AddPin.
    EXPECT_EQ(card.GetPinStatus(&right, false), 3u);
    // The success above restored the tries, so it takes three wrong attempts to use them up. After
    // that even the correct PIN is refused with 6983, and the cache must show 0.
    for (int i = 0; i < 3; ++i)
        card.VerifyPinWithStatus(&wrong);
    EXPECT_EQ(card.VerifyPinWithStatus(&right), CKR_PIN_LOCKED);
    EXPECT_EQ(card.lastStatusWord, 0x6983);
    EXPECT_EQ(card.GetPinStatus(&right, false), 0u);
    // Another failure records nothing.
    CCard plain(nullptr);
    // A plain card fails before any PIN is compared, which says nothing about the tries. The 2
    // stored here by hand must therefore survive the call.
    plain.SetPinStatus(&right, 2);
    EXPECT_EQ(plain.VerifyPinWithStatus(&right), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(plain.GetPinStatus(&right, false), 2u);
}

TEST_F(CardBase, VerifyPinWithStatusSkipsWhatNeedNotBeSent)
{
    struct Case
    {
        const char* name;
        uint8_t pinPad;
        // With READER_PINPAD_VERIFY set, the PIN is verified again on the pin pad although the
        // user is already logged in.
        uint8_t pinPadFlags;
        uint8_t verified;
        std::string value;
        const char* skipped; // the trace of a skipped verification, or null
    };
    // A verification is skipped only for a PIN already verified, and then in two cases: a pin pad
    // that was not asked to verify, or no pin pad and no value to send. A PIN not yet verified is
    // sent even when its value is empty.
    const Case cases[] = {
        {"pin pad, not yet logged in", 1, 0, 0, "", nullptr},
        {"pin pad, logged in", 1, 0, 1, "1234", "Card - Ignore pin verify, since pin pad"},
        {"pin pad asked to verify", 1, READER_PINPAD_VERIFY, 1, "1234", nullptr},
        {"logged in, no value", 0, 0, 1, "", "Card - Ignore pin verify, since value not available"},
        {"logged in with a value", 0, 0, 1, "1234", nullptr},
        {"not logged in", 0, 0, 0, "", nullptr},
    };
    for (const Case& c : cases)
    {
        // A simulator for each row means that the list of sent commands holds just this row's and
        // that tries used up by one row do not affect the next.
        SimulatedDriver sim;
        sim.card->AddPin(0x81, "1234", 3);
        sim.reader.pinPadPresent = c.pinPad;
        sim.reader.pinPadFlags = c.pinPadFlags;
        PinRecord pin = MakePin(1, 0x81, c.value);
        pin.verified = c.verified;
        TraceCapture trace;
        const CK_RV rv = sim.driver.VerifyPinWithStatus(&pin);
        if (c.skipped != nullptr)
        {
            EXPECT_EQ(rv, CKR_OK) << c.name;
            EXPECT_TRUE(trace.Contains(c.skipped)) << c.name;
            // CKR_OK is also what a correct PIN gets when it is sent, so the empty command list is
            // what proves that the card was not asked.
            EXPECT_TRUE(sim.Sent().empty()) << c.name;
        }
        else
        {
            ASSERT_EQ(sim.Sent().size(), 1u) << c.name;
            // Compares the four header bytes, with 81 as the PIN reference. What follows depends
            // on the value in the row, and so does the result, which is not checked here.
            EXPECT_EQ(sim.Sent()[0].substr(0, 8), "00200081") << c.name;
        }
    }
}

TEST_F(CardBase, SerialNumberIsMadeOfFile3F000002)
{
    SimulatedDriver sim;
    sim.card->Files().Mf().AddTransparent(0x0002, FromHex("12345678002A"));
    IsoDriver& card = sim.driver;

    char text[16] = {};
    // One less than the 15 digits of the serial number. The length must be set again before each
    // call, because it is both the room offered and the length returned.
    uint64_t length = 14;
    EXPECT_EQ(card.GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(sim.Sent().empty()) << "nothing is read for a short buffer";
    length = sizeof text;
    ASSERT_EQ(card.GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(length, 15u);
    // The last two bytes come first, as five digits, followed by the first four bytes as ten
    // digits. 0x002A is 42 and gives 00042; 0x12345678 is 305419896 and gives 0305419896. The
    // returned length of 15 leaves out the closing zero byte.
    EXPECT_STREQ(text, "000420305419896");
    // Eight bytes are requested although the file has six, so the read depends on the driver
    // accepting a short answer.
    EXPECT_EQ(sim.Sent(), (std::vector<std::string>{"00A4080C020002", "00B0000008"}));

    struct Case
    {
        uint64_t width;
        std::string field;
    };
    const Case cases[] = {
        {20, "000420305419896     "}, {15, "000420305419896"}, {10, "0305419896"}, {1, "6"}};
    for (const Case& c : cases)
    {
        // The question marks show whether each position is written. A wider field is filled with
        // spaces on the right; a narrower one keeps the last digits, so width 10 drops the leading
        // 00042.
        std::string field(c.width, '?');
        EXPECT_EQ(card.GetSerialNumberPadded(field.data(), c.width), CKR_OK);
        EXPECT_EQ(field, c.field) << c.width;
    }

    // Fewer than six bytes make no serial number; no file passes its error.
    SimulatedDriver shortFile;
    shortFile.card->Files().Mf().AddTransparent(0x0002, FromHex("12345678"));
    length = sizeof text;
    EXPECT_EQ(shortFile.driver.GetSerialNumber(text, &length), CKR_FUNCTION_FAILED);
    SimulatedDriver noFile;
    length = sizeof text;
    EXPECT_EQ(noFile.driver.GetSerialNumber(text, &length), CKR_FUNCTION_FAILED);
    std::string field(8, '?');
    EXPECT_EQ(noFile.driver.GetSerialNumberPadded(field.data(), 8), CKR_FUNCTION_FAILED);
    CCard plain(nullptr);
    length = sizeof text;
    EXPECT_EQ(plain.GetSerialNumber(text, &length), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(CardBase, UpdateCounterIsReadAndCountedOnTheCard)
{
    SimulatedDriver sim;
    // The test checks three counters in these six bytes: one byte at offset 1, here 03, and two
    // 16-bit values at offsets 2 and 4 with the low byte first. FFFF is chosen to make the first
    // of the two overflow.
    cardsim::File& counter = sim.card->Files().Mf().AddTransparent(0x000C, FromHex("7703FFFF3412"));
    IsoDriver& card = sim.driver;
    card.counterFileSize = 6;
    {
        TraceCapture trace;
        CardPath file;
        EXPECT_TRUE(card.IsUpdateCounterEnabled(&file));
        EXPECT_TRUE(trace.Contains("Card - Internal update counter enabled"));
        EXPECT_EQ(ToHex(Bytes(file.path, file.path + file.length)), "3F00000C");
        EXPECT_EQ(file.path, file.inlinePath) << "the copy points at its own bytes";
    }
    // The bytes 34 12 at offset 4 are read low byte first, which gives 0x1234.
    EXPECT_EQ(card.GetUpdateCounter(true), 0x1234u);
    EXPECT_EQ(card.GetUpdateCounter(false), 0u);
    {
        TraceCapture trace;
        PinRecord pin = MakePin(1, 0x81);
        // With true, both 16-bit counters move: FFFF becomes 0000, and 3412 becomes 3512, which is
        // returned as 0x1235. The byte at offset 1 stays 03. The trace shows the same three values
        // in decimal, 0x1235 being 4661.
        EXPECT_EQ(card.IncrementUpdateCounter(&pin, true), 0x1235u);
        EXPECT_EQ(ToHex(counter.content), "770300003512") << "both 16-bit counters count, 0xFFFF wraps";
        EXPECT_TRUE(trace.Contains("Card - Cache freshness 0:4661:3"));
    }
    // With false, the byte at offset 1 goes from 3 to 4 and the 16-bit counters stay as they are.
    // The PIN may be null.
    EXPECT_EQ(card.IncrementUpdateCounter(nullptr, false), 4u);
    EXPECT_EQ(ToHex(counter.content), "770400003512");
    EXPECT_EQ(card.counterFileAsked, 1) << "the driver is asked once";

    // A counter that cannot be written is not reported as counted.
    counter.updateAccess = cardsim::kNever;
    // Returning the new number here would make the caller believe in a change that no other reader
    // of the card can see. The 0 stands for "no counter", and the file keeps its old content.
    EXPECT_EQ(card.IncrementUpdateCounter(nullptr, true), 0u);
    EXPECT_EQ(ToHex(counter.content), "770400003512");
    // A file that is not of six bytes answers 0.
    counter.content = FromHex("7703FFFF34");
    EXPECT_EQ(card.GetUpdateCounter(true), 0u);
    EXPECT_EQ(card.IncrementUpdateCounter(nullptr, true), 0u);

    // A counter file of another size disables the counter for good; with
    // UseInternalUpdate off the driver is not asked.
    SimulatedDriver other;
    other.driver.counterFileSize = 5;
    EXPECT_FALSE(other.driver.IsUpdateCounterEnabled(nullptr));
    // A valid size comes too late: the refusal was remembered at the first question, so the answer
    // stays false and the driver is not asked a second time.
    other.driver.counterFileSize = 6;
    EXPECT_FALSE(other.driver.IsUpdateCounterEnabled(nullptr));
    EXPECT_EQ(other.driver.counterFileAsked, 1);
    // The setting is switched off before the next driver is made. Reset turns it on again after
    // the test.
    CardGlobalSettings().useInternalUpdate.store(false);
    SimulatedDriver off;
    off.driver.counterFileSize = 6;
    EXPECT_FALSE(off.driver.IsUpdateCounterEnabled(nullptr));
    EXPECT_EQ(off.driver.GetUpdateCounter(true), 0u);
    EXPECT_EQ(off.driver.counterFileAsked, 0);
    EXPECT_TRUE(off.Sent().empty());
}

TEST_F(CardBase, RandomBytesComeFromGetChallenge)
{
    SimulatedDriver sim;
    // The class byte of the card object becomes the first byte of the command: 00 here, and 80 in
    // the failure cases below.
    sim.driver.classByte = 0x00;
    uint8_t bytes[20] = {};
    CardSpan output{sizeof bytes, bytes};
    ASSERT_EQ(sim.driver.GenerateRandom(0, &output), CKR_OK);
    // Each command asks for eight bytes, so 20 bytes need three of them: 8, 8 and the first 4 of
    // the last answer.
    EXPECT_EQ(sim.Sent(), (std::vector<std::string>(3, "0084000008")));
    Bytes got(bytes, bytes + sizeof bytes);
    EXPECT_NE(ToHex(got), std::string(40, '0'));
    // Each answer's bytes in turn, the last one cut to the room left.
    const std::vector<cardsim::Exchange> log = sim.card->Log();
    for (size_t i = 0; i < 3; ++i)
    {
        // The pieces start at offsets 0, 8 and 16. Taking 4 bytes from the third ends exactly at
        // 20, the size of the span.
        const size_t take = i < 2 ? 8 : 4;
        EXPECT_EQ(ToHex(Bytes(got.begin() + i * 8, got.begin() + i * 8 + take)),
                  ToHex(Bytes(log[i].response.begin(), log[i].response.begin() + take)))
            << "piece " << i;
    }

    struct Case
    {
        const char* name;
        std::string answer;
        CK_RV readerError;
        CK_RV expected;
    };
    const Case cases[] = {
        {"status other than 9000", "6A81", CKR_OK, CKR_DEVICE_ERROR},
        // A card that answers 9000 without bytes would never fill the span.
        {"no bytes", "9000", CKR_OK, CKR_DEVICE_ERROR},
        {"reader error", "9000", CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    };
    for (const Case& c : cases)
    {
        FixedAnswerReader reader(c.answer);
        reader.failWith = c.readerError;
        CCard card(&reader);
        card.classByte = 0x80;
        CardSpan span{sizeof bytes, bytes};
        EXPECT_EQ(card.GenerateRandom(0, &span), c.expected) << c.name;
        // A single command was sent although the span needs three, so the first failure ends the
        // loop and no further request is made.
        EXPECT_EQ(reader.sent, (std::vector<std::string>{"8084000008"})) << c.name;
    }
}

TEST_F(CardBase, ExternalAuthenticateMapsTheStatusWord)
{
    struct Case
    {
        std::string answer;
        CK_RV readerError;
        CK_RV expected;
    };
    const Case cases[] = {{"9000", CKR_OK, CKR_OK},
                          {"6300", CKR_OK, CKR_PIN_INCORRECT},
                          {"6982", CKR_OK, CKR_PIN_INCORRECT},
                          {"9000", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR}};
    const Bytes response = FromHex("0102030405060708");
    // Any status other than 9000 in this table is reported as a wrong PIN, while an error of the
    // reader keeps its own code. The last row shows that the reader's error wins over an answer of
    // 9000.
    for (const Case& c : cases)
    {
        FixedAnswerReader reader(c.answer);
        reader.failWith = c.readerError;
        CCard card(&reader);
        card.classByte = 0x80;
        EXPECT_EQ(card.ExternalAuthenticate(response.data(), response.size()), c.expected) << c.answer;
        // CardSpan holds a pointer to writable bytes, hence the cast.
        const CardSpan span{response.size(), const_cast<uint8_t*>(response.data())};
        EXPECT_EQ(card.AuthenticateAdmin(&span), c.expected) << c.answer;
        // The list has two equal entries because both calls build the same command: class 80,
        // instruction 82, length 08 and the eight bytes unchanged.
        EXPECT_EQ(reader.sent, std::vector<std::string>(2, "80820000080102030405060708")) << c.answer;
    }
}

// A driver whose files are a set of taken ids; it keeps the paths probed.
class ProbedDriver : public CCard
{
public:
    // No reader is needed, since SelectFile is answered from the set. The paths must be given in
    // upper-case hex, the form ToHex produces for the comparison.
    ProbedDriver(std::set<std::string> taken) : CCard(nullptr), m_taken(std::move(taken)) {}
    // Success means that the file exists. FindFreeFileId reads the result the other way round: an
    // id whose selection fails is free to use.
    CK_RV SelectFile(CardPath* path, CardSpan*, CardSpan*) override
    {
        const std::string hex = ToHex(Bytes(path->path, path->path + path->length));
        probed.push_back(hex);
        return m_taken.count(hex) != 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    std::vector<std::string> probed;

private:
    std::set<std::string> m_taken;
};

TEST_F(CardBase, FreeFileIdsAreProbedUnderTheRootPath)
{
    const uint8_t root[] = {0x3F, 0x00, 0x50, 0x15};
    {
        ProbedDriver card({"3F0050154B01"});
        card.SetRootPath(root, sizeof root);
        TraceCapture trace;
        CardPath path;
        ASSERT_EQ(card.FindFreeFileId(0x40000, &path), CKR_OK);
        EXPECT_EQ(ToHex(Bytes(path.path, path.path + path.length)), "3F0050154B02");
        // The search stops at the first id that cannot be selected. 4B01 is taken, so 4B02 is
        // probed next and becomes the last two bytes of the path returned.
        EXPECT_EQ(card.probed, (std::vector<std::string>{"3F0050154B01", "3F0050154B02"}));
        EXPECT_TRUE(trace.Contains("Card - File id already exists"));
        EXPECT_TRUE(trace.Contains("Card - File id not used"));
        EXPECT_TRUE(trace.Contains("Card - Search for suitable file ... done"));
    }
    struct Case
    {
        // The flags pick the first candidate: 0x40000 starts at 4B01, 0 at 4311 and 0x10000 at
        // 4321. The last candidate is 0x1E further on, for example 4B01 + 1E = 4B1F.
        uint64_t flags;
        std::string first, last;
    };
    // Every candidate taken: 31 distinct ids are probed, then failure.
    const Case cases[] = {{0x40000, "4B01", "4B1F"}, {0x00000, "4311", "432F"}, {0x10000, "4321", "433F"}};
    for (const Case& c : cases)
    {
        std::set<std::string> all;
        // Takes all 256 ids that share the candidates' high byte, so the search cannot end early
        // by finding a free one. The letters K and C are the bytes 0x4B and 0x43.
        for (int i = 0; i < 0x100; ++i)
            all.insert("3F005015" +
                       ToHex(Bytes{c.first[1] == 'B' ? uint8_t('K') : uint8_t('C'), uint8_t(i)}));
        ProbedDriver card(all);
        card.SetRootPath(root, sizeof root);
        TraceCapture trace;
        CardPath path;
        EXPECT_EQ(card.FindFreeFileId(c.flags, &path), CKR_FUNCTION_FAILED) << c.flags;
        ASSERT_EQ(card.probed.size(), 31u);
        EXPECT_EQ(std::set<std::string>(card.probed.begin(), card.probed.end()).size(), 31u);
        EXPECT_EQ(card.probed.front(), "3F005015" + c.first);
        EXPECT_EQ(card.probed.back(), "3F005015" + c.last);
        EXPECT_TRUE(trace.Contains("Card - Search for suitable file ... failed"));
    }
    // A root path without room for two more bytes finds nothing.
    const Bytes deep(31, 0x11);
    ProbedDriver card({});
    // A path holds at most 32 bytes. The 31 of this root fit, but with a two-byte file id they
    // would make 33, so the search must fail before a file is probed.
    card.SetRootPath(deep.data(), deep.size());
    CardPath path;
    EXPECT_EQ(card.FindFreeFileId(0, &path), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(card.probed.empty());
}

TEST_F(CardBase, RootSelectionAndKeyPaths)
{
    const uint8_t root[] = {0x3F, 0x00, 0x50, 0x15};
    ProbedDriver card({"3F005015"});
    card.SetRootPath(root, sizeof root);
    // With a root path set, SelectRoot selects that path as a file. Without one it falls back to
    // selecting the application, as the plain card test shows.
    EXPECT_EQ(card.SelectRoot(), CKR_OK);
    EXPECT_EQ(card.probed, (std::vector<std::string>{"3F005015"}));

    CardPath key;
    key.SetPath(root, sizeof root);
    key.size = 300;
    key.valueHeld = 1;
    // The record was filled beforehand so that leftovers would be seen. InitKeyInfo clears the
    // path, its stored bytes, the size and the held mark, and keeps just the reference passed in.
    card.InitKeyInfo(0x83, &key);
    EXPECT_EQ(key.length, 0u);
    EXPECT_EQ(key.path, nullptr);
    EXPECT_EQ(key.size, 0u);
    EXPECT_EQ(key.valueHeld, 0u);
    EXPECT_EQ(ToHex(Bytes(key.inlinePath, key.inlinePath + 4)), "00000000");
    EXPECT_EQ(card.GetKeyReference(&key), 0x83);
    key.reference = 0x1284;
    // 0x1284 is wider than a key reference on the card, and 0x84 is what remains of it.
    EXPECT_EQ(card.GetKeyReference(&key), 0x84) << "the reference is the low byte";
}

TEST_F(CardBase, RecordsKeepTheirOwnBytesAndWipeSecrets)
{
    const uint8_t bytes[] = {0x3F, 0x00, 0x50, 0x15};
    CardPath original;
    ASSERT_TRUE(original.SetPath(bytes, sizeof bytes));
    CardPath copy = original;
    // Changing the original after the copy shows whether the two share storage. A pointer copied
    // as it was would still lead to the original's bytes and show 99 at the end.
    original.inlinePath[3] = 0x99;
    EXPECT_EQ(copy.path, copy.inlinePath);
    EXPECT_EQ(ToHex(Bytes(copy.path, copy.path + copy.length)), "3F005015");
    const Bytes tooLong(33, 0x01);
    // One byte more than the path can hold. The refusal must leave the earlier path untouched,
    // which the length of 4 confirms.
    EXPECT_FALSE(copy.SetPath(tooLong.data(), tooLong.size()));
    EXPECT_EQ(copy.length, 4u);

    PinRecord pin;
    const Bytes longPin(65, '1');
    EXPECT_FALSE(pin.SetValue(longPin.data(), longPin.size())) << "a PIN holds at most 64 bytes";
    EXPECT_EQ(pin.length, 0u);
    EXPECT_TRUE(pin.SetValue(longPin.data(), 64));

    // The storage of a released PIN record holds no PIN.
    alignas(PinRecord) unsigned char storage[sizeof(PinRecord)];
    // The record is built inside a local buffer so that its destructor can be run while the memory
    // stays available for inspection.
    PinRecord* released = new (storage) PinRecord();
    released->SetValue(reinterpret_cast<const uint8_t*>("secret"), 6);
    // The position of the value is worked out while the record is still alive, because its members
    // may not be used after the destructor has run.
    const size_t at = static_cast<size_t>(reinterpret_cast<unsigned char*>(released->value) - storage);
    released->~PinRecord();
    EXPECT_EQ(ToHex(Bytes(storage + at, storage + at + 6)), "000000000000");

    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.primePLength = 3;
    // The whole array is filled although the length says 3, so the check below also catches a wipe
    // that clears no more than the bytes in use.
    std::memset(key.primeP, 0xAB, sizeof key.primeP);
    std::memset(key.ecPrivate, 0xCD, sizeof key.ecPrivate);
    key.Wipe();
    EXPECT_EQ(key.keyType, CARD_KEY_UNKNOWN);
    EXPECT_EQ(key.primePLength, 0u);
    EXPECT_EQ(Bytes(key.primeP, key.primeP + sizeof key.primeP), Bytes(sizeof key.primeP, 0));
    EXPECT_EQ(Bytes(key.ecPrivate, key.ecPrivate + sizeof key.ecPrivate), Bytes(sizeof key.ecPrivate, 0));
}

TEST_F(CardBase, SessionKeysMatchOpenSsl)
{
    const Bytes secret = FromHex("0B1C275FDF7A1438777503E7DFE0D82EFEEE4735CD2EDF5A4BC738CF70BDAC542C");
    struct Case
    {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* (*md)();
    };
    const Case cases[] = {{CKM_SHA_1, EVP_sha1}, {CKM_SHA256, EVP_sha256}, {CKM_SHA512, EVP_sha512}};
    CCard card(nullptr);
    for (const Case& c : cases)
    {
        uint8_t mac[16], enc[16];
        // The output for the MAC key comes before the one for the encryption key, although the
        // encryption key belongs to counter 1. Swapping the two buffers would still compile and
        // would exchange the keys.
        ASSERT_TRUE(card.DeriveSessionKeys(c.mechanism, secret.data(), secret.size(), mac, enc));
        for (uint8_t counter = 1; counter <= 2; ++counter)
        {
            Bytes input = secret;
            // The counter is appended as four bytes, high byte first, so the input for the
            // encryption key ends in 00000001 and that for the MAC key in 00000002.
            input.insert(input.end(), {0x00, 0x00, 0x00, counter});
            uint8_t digest[EVP_MAX_MD_SIZE];
            unsigned digestLength = 0;
            ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &digestLength, c.md(), nullptr), 1);
            const uint8_t* key = counter == 1 ? enc : mac;
            // Each key is the first 16 bytes of the digest. The shortest digest here, SHA-1, has
            // 20 bytes, so all three are long enough.
            EXPECT_EQ(ToHex(Bytes(key, key + 16)), ToHex(Bytes(digest, digest + 16)))
                << std::hex << c.mechanism << " counter " << int(counter);
        }
    }
    uint8_t mac[16], enc[16];
    EXPECT_FALSE(card.DeriveSessionKeys(0x9999, secret.data(), secret.size(), mac, enc))
        << "no keys from an unknown digest";
    // An HMAC mechanism is refused too, although its name contains a supported digest.
    EXPECT_FALSE(card.DeriveSessionKeys(CKM_SHA256_HMAC, secret.data(), secret.size(), mac, enc));
}

// Binary mode keeps the line ends as they were written, which matters because a test searches for
// \r\n. A file that cannot be opened gives an empty text, so a search in it fails instead of
// stopping the test.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(CardBase, ExchangesAreCopiedIntoTheCallTraceFile)
{
    ScopedTempFolder folder;
    const std::string calls = folder / "calls.txt";
    const std::string main = folder / "main.txt";
    SimulatedDriver sim;
    sim.card->AddPin(0x81, "1234", 3);
    CardSetCallTraceFile(calls);
    // With the ordinary trace off the lines reach the call-trace file alone.
    const uint8_t select[] = {0x3F, 0x00};
    uint16_t sw = 0;
    ASSERT_EQ(sim.driver.SendCommand(0x00, 0xA4, 0x00, 0x0C, select, 2, nullptr, nullptr, &sw, 500), CKR_OK);
    PinRecord pin = MakePin(1, 0x81, "1234");
    EXPECT_EQ(sim.driver.VerifyPin(&pin), CKR_OK);
    std::string lines = ReadText(calls);
    EXPECT_NE(lines.find("   00 A4 00 0C 02 3F00"), std::string::npos) << lines;
    EXPECT_NE(lines.find("     -> 9000 (0x02) (0 ms)"), std::string::npos) << lines;
    // The line must end right after the length 04 and a blank, at the place where the SELECT line
    // above shows its data.
    EXPECT_NE(lines.find("   00 20 00 81 04 \r\n"), std::string::npos) << "the PIN stays out: " << lines;
    // 31323334 is the PIN 1234 as hex digits of its characters. Searching the whole file also
    // covers any other line that might have repeated it.
    EXPECT_EQ(lines.find("31323334"), std::string::npos) << lines;

    // With a trace file the lines go to both, and the target is restored.
    TraceOpen(main.c_str());
    ASSERT_EQ(sim.driver.SendCommand(0x00, 0xA4, 0x00, 0x0C, select, 2, nullptr, nullptr, &sw, 500), CKR_OK);
    TraceWrite("Test - after the command");
    char target[260];
    // Asks for the ordinary trace target after a command has been copied to the other file, to
    // show that main.txt is still the one in use.
    TraceGetTarget(target, sizeof target);
    EXPECT_EQ(main, target);
    TraceOpen("");
    const std::string ordinary = ReadText(main);
    EXPECT_NE(ordinary.find("   00 A4 00 0C 02 3F00"), std::string::npos) << ordinary;
    EXPECT_NE(ordinary.find("Test - after the command"), std::string::npos);
    lines = ReadText(calls);
    EXPECT_EQ(lines.find("Test - after the command"), std::string::npos);
    size_t selects = 0;
    for (size_t at = lines.find("00 A4 00 0C"); at != std::string::npos;
         at = lines.find("00 A4 00 0C", at + 1))
        ++selects;
    // One SELECT was sent before the ordinary trace was opened and one after it. Two hits mean
    // that each was copied once, with no second copy when both files are in use.
    EXPECT_EQ(selects, 2u);
}

} // namespace
