// The .NET card driver against the simulated card in process: recognition
// by the factory and the card's figures, mechanisms and key sizes, the
// serial number both ways, the roles (user PIN, the administrator's
// challenge-response, the further PINs, the PIN pad), PIN change, the
// secured change and unblocking, random numbers with the default response,
// and files by name with their access bytes, compression and clean-up.  The
// card checks every response and secured change with OpenSSL (SHA-1, DES
// and triple DES), so a driver that computes them wrongly is refused.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/dotnet/CCardDotNet.h"
#include "pkcs11/frontend/ModuleFixture.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/dotnet/DotNetCards.h"
#include "pkcs11/cards/dotnet/DotNetBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dotnet_test
{
namespace
{

// A PIN record of a role with the PIN type the profile gives it.
PinRecord RolePin(uint8_t role, const Bytes& value)
{
    // Roles are the bit values 1, 2, 4, 8 and 16. The chain names the first four, so role 16 gets
    // CARD_PIN_USER4 through the last branch, and so would a mistyped role.
    PinRecord pin;
    pin.pinType = role == 1   ? CARD_PIN_USER1
                  : role == 2 ? CARD_PIN_SO
                  : role == 4 ? CARD_PIN_USER2
                  : role == 8 ? CARD_PIN_USER3
                              : CARD_PIN_USER4;
    pin.reference = role;
    pin.SetValue(value.data(), value.size());
    return pin;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The path borrows the string's bytes and takes the length at the time of the call. The string
// must outlive the path, so callers pass a named variable, and a string that is changed later
// needs a new path.
CardPath PathOf(const std::string& name)
{
    CardPath path;
    path.path = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    path.length = name.size();
    return path;
}

// ---- Recognition, figures, mechanisms, serial number ---------------------------------------

TEST(CardDotNetDriver, TheFactoryBuildsItAndConstructionReadsTheVersion)
{
    cardsim::DotNetPersonality personality = cardsim::DotNetCard(0);
    auto card = cardsim::MakeDotNetCard(personality);
    cardsim::SimReader reader(card.get());
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    // Twelve is a position in the built-in table, so a family added or moved ahead of it breaks
    // this test. The name check that follows makes such a shift easy to recognise.
    const CardFamily& family = CardBuiltInFamilies()[12];
    EXPECT_STREQ(family.name, ".NET Smart Card");
    size_t count = 0;
    const CardConfiguredType* types = CardConfiguredTypes(&count);
    const int configured = CardConfiguredTypeIndex("DotNet");
    ASSERT_GE(configured, 0);
    // Both ways to the constructor are tried, the built-in family and the type configured as
    // "DotNet", since either must give the same driver.
    for (CardConstructor create : {family.create, types[configured].create})
    {
        ASSERT_NE(create, nullptr);
        // Without this the second round would also count the exchanges of the first, and the check
        // for two log entries would fail.
        card->ClearLog();
        std::unique_ptr<CCard> made = create(&reader, atr, atrLength);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->typeCode, CARD_TYPE_DOTNET);
        EXPECT_STREQ(made->model, "IDPrime .NET");
        EXPECT_EQ(made->versionMajor, 7);
        EXPECT_EQ(made->versionMinor, 20);
        ASSERT_EQ(card->Log().size(), 2u) << "the version call and its GET RESPONSE";
        EXPECT_NE(ToHex(card->Log()[0].command).find(Header("DEEC")), std::string::npos);
    }

    // A card whose version cannot be read is a 6.0 card: its figures are
    // read, its garbage collector never forced.
    Bench old(AnsweringMethod(0xDEEC, FromHex("00 D25D1C 905B")));
    EXPECT_EQ(old.driver->versionMajor, 6);
    EXPECT_EQ(old.driver->versionMinor, 0);
    TraceCapture trace;
    // The refresh returns an error and still traces the free space and the key count, so its
    // return code does not tell a caller whether those two figures were read.
    EXPECT_NE(old.driver->RefreshCardInfo(true), CKR_OK);
    EXPECT_TRUE(trace.Contains("CardDotNet - Free space: 60000 bytes and 0 of 15 keys used")) << trace.All();
    old.card->ClearLog();
    // MapException is called directly, with a status word of 0x9000 put in place by hand, so the
    // two checks after it see what the mapping alone sends to the card.
    old.driver->lastStatusWord = 0x9000;
    old.driver->MapException(0x3BBE, nullptr);
    EXPECT_EQ(CallsOf(old, "3D38"), 0u);
    EXPECT_EQ(old.state->garbageCollections, 0);
}

TEST(CardDotNetDriver, MechanismsAndKeySizesFromSettingsOrTheCard)
{
    Bench bench;
    CK_ULONG count = 0;
    // A null list asks for the count alone.
    ASSERT_EQ(bench.driver->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    CK_MECHANISM_TYPE list[10] = {};
    // Room for one entry where two are needed gives CKR_BUFFER_TOO_SMALL and sets count to 2. The
    // next call relies on that value as its room, so it is not set again.
    count = 1;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list[1], CKM_RSA_X_509);
    CK_MECHANISM_INFO info{};
    // Of the RSA mechanisms the driver offers key pair generation and the raw operation. PKCS #1
    // padding is not among them, so asking for it fails just as an EC mechanism does while the
    // setting is off.
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_ECDSA, &info), CKR_MECHANISM_INVALID);

    // With SimulateUnsupported the EC mechanisms join, sized by the curve
    // table.
    CardGlobalSettings().simulateUnsupported.store(true);
    count = 10;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(list[9], CKM_ECDH1_DERIVE);
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_EC_KEY_PAIR_GEN, &info), CKR_OK);
    // 0x10001 is CKF_GENERATE_KEY_PAIR (0x10000) with CKF_HW (1). In the same way 0x80001 below is
    // CKF_DERIVE with CKF_HW, and 0x2801 is CKF_VERIFY (0x2000), CKF_SIGN (0x800) and CKF_HW.
    EXPECT_EQ(info.flags, 0x10001u);
    EXPECT_LE(info.ulMinKeySize, 256u);
    EXPECT_EQ(info.ulMaxKeySize, 521u);
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_ECDH1_DERIVE, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x80001u);
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_ECDSA, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x2801u);
    // The settings are shared by the whole process, so the flag is put back. Otherwise the benches
    // below and later tests would still see the EC mechanisms.
    CardGlobalSettings().simulateUnsupported.store(false);

    // The order of precedence: sizes from the settings win over the card's, a maximum below the
    // minimum is raised to it (2048 and 1024 give 2048 and 2048), zeros in the settings hand over
    // to the card, and 1024 to 2048 is the fallback when the card gives no sizes either.
    struct Case
    {
        const char* what;
        uint32_t minimum;
        uint32_t maximum;
        bool cardAnswers;
        CK_ULONG expectedMin;
        CK_ULONG expectedMax;
    } cases[] = {
        {"settings", 1024, 4096, true, 1024, 4096},
        {"maximum below minimum", 2048, 1024, true, 2048, 2048},
        {"the card's sizes", 0, 0, true, 512, 4096},
        {"neither", 0, 0, false, 1024, 2048},
    };
    for (const Case& c : cases)
    {
        Bench sized(c.cardAnswers ? nullptr : AnsweringMethod(0x5EE4, FromHex("00 D25D1C 3CE5")));
        // The card's range is set in the settings cases too. A driver that preferred the card
        // there would report a minimum of 512 and fail.
        sized.state->keySizes[0] = 512;
        sized.state->keySizes[1] = 4096;
        // The driver already exists when the sizes are stored, so they have to be looked up when
        // the mechanism is asked for, not in the constructor.
        CardGlobalSettings().miniDriverMinKeySize.store(c.minimum);
        CardGlobalSettings().miniDriverMaxKeySize.store(c.maximum);
        ASSERT_EQ(sized.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK) << c.what;
        // 0x67B01 combines wrap and unwrap (0x60000), verify and sign with their recover forms
        // (0x7800), decrypt and encrypt (0x300) and CKF_HW (1).
        EXPECT_EQ(info.flags, 0x67B01u) << c.what;
        EXPECT_EQ(info.ulMinKeySize, c.expectedMin) << c.what;
        EXPECT_EQ(info.ulMaxKeySize, c.expectedMax) << c.what;
        ASSERT_EQ(sized.driver->GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK) << c.what;
        EXPECT_EQ(info.flags, 0x10001u) << c.what;
        EXPECT_EQ(info.ulMaxKeySize, c.expectedMax) << c.what;
    }
    // Zero means "not set", as the third case shows, so this returns the process to where the
    // sizes come from the card.
    CardGlobalSettings().miniDriverMinKeySize.store(0);
    CardGlobalSettings().miniDriverMaxKeySize.store(0);
}

TEST(CardDotNetDriver, SerialNumberFromCardidOrThePropertyAndWrittenBack)
{
    char serial[40];
    // The length goes in as the room and comes out as the number of characters, which is why it is
    // set again before the calls below that need the whole buffer.
    uint64_t length = sizeof serial;
    Bench bench;
    ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_STREQ(serial, "1234567890");
    // A short room gets the last characters.
    length = 4;
    ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK);
    // The four digits fill the whole room and leave no place for a terminator, so the text is
    // compared by length and not as a C string.
    EXPECT_EQ(std::string(serial, 4), "7890");
    EXPECT_EQ(length, 4u);

    // Flag bit 0: the card property, not BCD, as hex.
    Bench second(nullptr, 1);
    length = sizeof serial;
    ASSERT_EQ(second.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_STREQ(serial, "0102030405060708090A");

    // The stored value is 16 bytes filled up with F. Decimal text gets a leading byte with its
    // number of digits, so "12345" becomes 05 12 34 5F and reads back unchanged. Hex text loses
    // its 0x, colon and dash and has no count: A1B2C is stored as A1 B2 CF and reads back as all
    // 16 bytes, filler included.
    struct Case
    {
        const char* text;
        const char* stored;
        const char* read;
    } cases[] = {
        {"4711", "04 4711 FFFFFFFFFFFFFFFFFFFFFFFFFF", "4711"},
        {"12345", "05 1234 5FFFFFFFFFFFFFFFFFFFFFFFFF", "12345"},
        {"0xA1:b2-c", "A1B2CF FFFFFFFFFFFFFFFFFFFFFFFFFF", "A1B2CFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases)
    {
        // The card lets the administrator alone write "cardid".
        PinRecord admin = RolePin(2, dn::AdminKey());
        ASSERT_EQ(bench.driver->WriteSerialNumber(c.text, std::strlen(c.text), &admin), CKR_OK) << c.text;
        EXPECT_EQ(ToHex(bench.state->files["cardid"].content), ToHex(FromHex(c.stored))) << c.text;
        length = sizeof serial;
        ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK) << c.text;
        EXPECT_STREQ(serial, c.read);
    }
    PinRecord user = RolePin(1, Text(dn::kUserPin));
    // A new card is needed here, because the loop has left the administrator verified on the first
    // one. The user PIN itself is right, so the refusal concerns the write and not the PIN.
    Bench fresh;
    EXPECT_EQ(fresh.driver->WriteSerialNumber("4711", 4, &user), CKR_PIN_INCORRECT)
        << "the card refuses the user";
    // Text that is neither decimal nor hex gives CKR_FUNCTION_FAILED, distinct from the
    // CKR_PIN_INCORRECT of a write that the card refuses.
    EXPECT_EQ(bench.driver->WriteSerialNumber("xyz", 3, &user), CKR_FUNCTION_FAILED);
    // Seventeen bytes do not fit the file.
    EXPECT_EQ(bench.driver->WriteSerialNumber("0x0011223344556677889900112233445566", 36, &user),
              CKR_FUNCTION_FAILED);
}

// ---- Roles and PINs ---------------------------------------------------------------------------

TEST(CardDotNetPins, EveryRoleVerifiesAndAWrongPinCountsDownToLocked)
{
    Bench bench;
    PinRecord none;
    EXPECT_EQ(bench.driver->VerifyPin(&none), CKR_OK);
    EXPECT_TRUE(bench.Sent().empty()) << "role 0 sends nothing";

    // The user PIN has a method of its own, the further PINs 4, 8 and 16 share 5177, and the
    // administrator goes through 24FE.
    struct Case
    {
        uint8_t role;
        Bytes value;
        const char* method;
    } cases[] = {
        {1, Text(dn::kUserPin), "506B"},       {4, Text(dn::kPinRoleValue), "5177"},
        {8, Text(dn::kPinRole8Value), "5177"}, {16, Text(dn::kPinRole16Value), "5177"},
        {2, dn::AdminKey(), "24FE"},
    };
    for (const Case& c : cases)
    {
        bench.card->ClearLog();
        PinRecord pin = RolePin(c.role, c.value);
        EXPECT_EQ(bench.driver->VerifyPin(&pin), CKR_OK) << int(c.role);
        EXPECT_TRUE(bench.state->roles[c.role].verified) << int(c.role);
        EXPECT_EQ(CallsOf(bench, c.method), 1u) << int(c.role);
        // The wrong value has the length of the right one, so it is its content that is refused.
        // For the administrator it is a 24-byte key, which gives a well-formed but wrong response.
        PinRecord wrong = RolePin(c.role, Bytes(c.value.size(), '9'));
        // Read after the successful verification, so the expected count starts from what that left
        // on the card.
        const int before = bench.state->roles[c.role].tries;
        EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT) << int(c.role);
        EXPECT_EQ(bench.state->roles[c.role].tries, before - 1) << int(c.role);
        // Four PIN types fill the cache: the administrator's tries are
        // not kept.
        EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false),
                  c.role == 2 ? 255u : static_cast<uint64_t>(before - 1))
            << int(c.role);
    }
    // The last try: locked.
    bench.state->roles[1].tries = 1;
    PinRecord wrong = RolePin(1, Text("0000"));
    // The attempt that uses up the last try is reported as locked at once: the count goes from 1
    // to 0, and the code follows the new count.
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_LOCKED);
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 0u);
    // SetPinStatus makes the next question go to the card.
    bench.driver->SetPinStatus(&wrong, 2);
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 255u);

    // The administrator key as DES and two-key triple DES.
    for (const Bytes& key : {FromHex("0102030405060708"), FromHex("0102030405060708 1112131415161718")})
    {
        // The key is replaced on the card alone, so the driver has just the length of the PIN
        // value to choose by: 8 bytes are a DES key, 16 a two-key triple DES key. Eight bytes can
        // also be a response, as in the change and unblock tests, where GenerateRandom has been
        // called first.
        Bench other;
        other.state->roles[2].value = key;
        PinRecord admin = RolePin(2, key);
        EXPECT_EQ(other.driver->VerifyPin(&admin), CKR_OK) << ToHex(key);
        PinRecord bad = RolePin(2, Bytes(7, 1));
        EXPECT_EQ(other.driver->VerifyPin(&bad), CKR_PIN_INCORRECT) << "a key of 7 bytes";
    }
}

TEST(CardDotNetPins, AnEmptyPinGoesToThePinPadAfterSelectingTheService)
{
    // The pad stands in for the reader: it puts the digits typed in place
    // of the FF bytes of the command.
    const std::string typed = dn::kPinRole8Value;
    Bench bench(
        [typed](cardsim::Personality& p)
        {
            // The original handler is copied before its slot is overwritten. Had the wrapper
            // looked the slot up when called, it would find itself and recurse without end.
            const cardsim::Handler card = p.handlers[0x20];
            p.handlers[0x20] = [card, typed](cardsim::Card& c, const cardsim::CommandApdu& command)
            {
                cardsim::CommandApdu entered = command;
                // The digits overwrite the start of the 8 data bytes and any FF after them stays
                // as filler. The typed PIN must not be longer than those 8 bytes, since the copy
                // does not extend them.
                std::copy(typed.begin(), typed.end(), entered.data.begin());
                return card(c, entered);
            };
        });
    bench.reader->pinPadPresent = 1;
    bench.reader->pinPadFlags = READER_PINPAD_VERIFY;
    PinRecord pin = RolePin(8, Bytes());
    ASSERT_EQ(bench.driver->VerifyPin(&pin), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "00A40400044D53434D");
    // VERIFY with eight FF bytes as room for the digits. P2 is 04 for role 8, so the reference
    // sent to the card is not the role number itself.
    EXPECT_EQ(sent[1], "0020000408FFFFFFFFFFFFFFFF");
    EXPECT_EQ(bench.reader->pinBlock, 6);
    EXPECT_EQ(bench.reader->pinDigits, 0x0408);
    EXPECT_TRUE(bench.state->roles[8].verified);
}

TEST(CardDotNetPins, ChangeOfEveryRoleAndTheSecuredChangesLimit)
{
    Bench bench;
    // The user PIN, then the administrator key (by the old key, then by an
    // 8-byte response).
    PinRecord oldUser = RolePin(1, Text(dn::kUserPin));
    PinRecord newUser = RolePin(1, Text("246810"));
    ASSERT_EQ(bench.driver->ChangePin(&oldUser, &newUser), CKR_OK);
    EXPECT_EQ(bench.state->roles[1].value, Text("246810"));
    // A successful change leaves the user logged out on the card, so code that goes on after
    // ChangePin cannot count on the role being verified.
    EXPECT_EQ(CallsOf(bench, "BD7B"), 1u) << "deauthenticated after the change";
    const Bytes newKey = FromHex("A0A1A2A3A4A5A6A7 B0B1B2B3B4B5B6B7 C0C1C2C3C4C5C6C7");
    PinRecord oldAdmin = RolePin(2, dn::AdminKey());
    PinRecord newAdmin = RolePin(2, newKey);
    ASSERT_EQ(bench.driver->ChangePin(&oldAdmin, &newAdmin), CKR_OK);
    EXPECT_EQ(bench.state->roles[2].value, newKey);
    uint8_t challenge[8];
    CardSpan span{8, challenge};
    // The response has to answer this very challenge, so the random numbers come first. The key
    // used for it is newKey, which the card has held since the change above.
    ASSERT_EQ(bench.driver->GenerateRandom(CARD_PIN_USER1, &span), CKR_OK);
    PinRecord response = RolePin(2, dn::AdminResponse(newKey, Bytes(challenge, challenge + 8)));
    // The record now carries the original key, so the second change leaves the card with the
    // administrator key it started with.
    newAdmin.SetValue(dn::AdminKey().data(), 24);
    ASSERT_EQ(bench.driver->ChangePin(&response, &newAdmin), CKR_OK);
    EXPECT_EQ(bench.state->roles[2].value, dn::AdminKey());

    // The secured change: the card checks the session value and the
    // padded, encrypted PIN.  56 characters are padded to 64 bytes.
    struct Case
    {
        uint8_t role;
        Bytes oldValue;
        // The lengths 1, 8 and 56 try a part block, a whole block and the upper limit. A length
        // that is already a multiple of 8 still gets a full block of padding: 56 + 8 = 64.
        Bytes newValue;
    } cases[] = {
        {4, Text(dn::kPinRoleValue), Text("1")},
        {8, Text(dn::kPinRole8Value), Text("87654321")},
        {16, Text(dn::kPinRole16Value), Bytes(56, '5')},
    };
    for (const Case& c : cases)
    {
        bench.card->ClearLog();
        PinRecord oldPin = RolePin(c.role, c.oldValue);
        PinRecord newPin = RolePin(c.role, c.newValue);
        ASSERT_EQ(bench.driver->ChangePin(&oldPin, &newPin), CKR_OK) << int(c.role);
        EXPECT_EQ(bench.state->roles[c.role].value, c.newValue) << int(c.role);
        EXPECT_EQ(CallsOf(bench, "9967"), 1u);
    }
    // The log was cleared at the start of the last round, so the call found here is the change of
    // role 16.
    std::string lastChange;
    for (const std::string& call : bench.Calls())
        if (call.find(Header("9967")) != std::string::npos)
            lastChange = call;
    // mode 2, role 16, the 20-byte session value, role 16, 64 bytes.
    EXPECT_NE(lastChange.find(Header("9967") + "021000000014"), std::string::npos) << lastChange;
    // Each byte array is preceded by a four-byte length: 00000014 is 20 and 00000040 is 64. The
    // byte 10 in front of the latter is role 16 in hex.
    EXPECT_NE(lastChange.find("1000000040"), std::string::npos) << lastChange;

    // A wrong old PIN: incorrect, and a try less.
    PinRecord wrongOld = RolePin(4, Text("0000"));
    PinRecord newPin = RolePin(4, Text("2222"));
    EXPECT_EQ(bench.driver->ChangePin(&wrongOld, &newPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(bench.state->roles[4].tries, 2);
    // 57 characters: refused before anything is sent.
    bench.card->ClearLog();
    // The old PIN is the right one by now, since the loop set role 4 to "1", so the length of the
    // new PIN is what gets refused.
    PinRecord oldPin = RolePin(4, Text("1"));
    PinRecord tooLong = RolePin(4, Bytes(57, '7'));
    EXPECT_EQ(bench.driver->ChangePin(&oldPin, &tooLong), CKR_PIN_INVALID);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardDotNetPins, UnblockByTheAdministratorAndTheDefaultResponse)
{
    // Declared ahead of the bench, so the default key is configured before the driver is built and
    // the configuration is destroyed after it.
    PrivateConfiguration config;
    config.Global("[SmartCard DotNet]\nDefaultAdminKey=0x" + ToHex(dn::AdminKey()) + "\n");
    Bench bench;
    bench.state->roles[1].tries = 0;
    bench.state->roles[4].tries = 0;
    // The user PIN with the administrator key.
    PinRecord admin = RolePin(2, dn::AdminKey());
    PinRecord user = RolePin(1, Text("1357"));
    ASSERT_EQ(bench.driver->UnlockPin(&admin, &user), CKR_OK);
    EXPECT_EQ(bench.state->roles[1].value, Text("1357"));
    EXPECT_EQ(bench.state->roles[1].tries, dn::kUserTries);

    // Role 4 with the response to the role challenge: the default
    // response is recognised and warned of.
    uint8_t challenge[8];
    CardSpan span{8, challenge};
    // This challenge is asked for with CARD_PIN_SO and serves to unblock one of the further roles.
    // The change of the administrator key in the test above used CARD_PIN_USER1.
    ASSERT_EQ(bench.driver->GenerateRandom(CARD_PIN_SO, &span), CKR_OK);
    EXPECT_TRUE(bench.driver->IsChallengeValid());
    // GenerateRandom has also computed what the default key would answer to this challenge and
    // kept it. UnlockPin can then recognise that answer when the caller supplies it.
    ASSERT_EQ(bench.driver->hasDefaultResponse, 1);
    const Bytes response = dn::AdminResponse(dn::AdminKey(), Bytes(challenge, challenge + 8));
    EXPECT_EQ(ToHex(Bytes(bench.driver->defaultResponse, bench.driver->defaultResponse + 8)),
              ToHex(response));
    TraceCapture trace;
    PinRecord answer = RolePin(2, response);
    PinRecord role4 = RolePin(4, Text("4444"));
    ASSERT_EQ(bench.driver->UnlockPin(&answer, &role4), CKR_OK);
    EXPECT_TRUE(trace.Contains("CardDotNet - WARNING: Default SO key is used")) << trace.All();
    EXPECT_EQ(bench.state->roles[4].value, Text("4444"));
    // The response is what authorises the unblocking, so it must stay out of the trace even when
    // the warning about it is written.
    EXPECT_EQ(trace.All().find(ToHex(response)), std::string::npos) << "the response is not traced";

    // A wrong response leaves the PIN locked.
    bench.state->roles[8].tries = 0;
    PinRecord wrong = RolePin(2, Bytes(8, 0x11));
    PinRecord role8 = RolePin(8, Text("8080"));
    EXPECT_EQ(bench.driver->UnlockPin(&wrong, &role8), CKR_PIN_INCORRECT);
    EXPECT_TRUE(trace.Contains("CardDotNet - Pin still locked"));

    // The administrator key cannot be unblocked: only the tries are asked.
    bench.card->ClearLog();
    PinRecord newKey = RolePin(2, Bytes(24, 0x42));
    EXPECT_EQ(bench.driver->UnlockPin(&admin, &newKey), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(bench.Calls().size(), 1u);
    EXPECT_EQ(CallsOf(bench, "6D08"), 1u);

    // Random numbers of any length, 8 bytes at a time.
    uint8_t random[20] = {};
    CardSpan many{sizeof random, random};
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->GenerateRandom(CARD_PIN_USER1, &many), CKR_OK);
    // Twenty bytes take three calls of 8, and just 4 bytes of the last one are used.
    EXPECT_EQ(CallsOf(bench, "FA3B"), 3u);
    // Bytes 12 to 19 span the end of the second block and the shortened third. The buffer started
    // as zeros, so a block that was not copied would show here.
    EXPECT_NE(ToHex(Bytes(random + 12, random + 20)), "0000000000000000");
}

TEST(CardDotNetPins, WithoutADefaultKeyNoDefaultResponseIsKept)
{
    PrivateConfiguration config;
    Bench bench;
    uint8_t challenge[8];
    CardSpan span{8, challenge};
    ASSERT_EQ(bench.driver->GenerateRandom(CARD_PIN_USER1, &span), CKR_OK);
    // The flag, and not the content of the buffer, says whether there is a default response, so
    // code that reads defaultResponse has to test it first.
    EXPECT_EQ(bench.driver->hasDefaultResponse, 0);
    // An 8-byte value of zeros is no default response then.
    TraceCapture trace;
    bench.state->roles[1].tries = 0;
    PinRecord zeros = RolePin(2, Bytes(8, 0));
    PinRecord user = RolePin(1, Text("1234"));
    EXPECT_EQ(bench.driver->UnlockPin(&zeros, &user), CKR_PIN_INCORRECT);
    EXPECT_FALSE(trace.Contains("WARNING"));
}

// ---- Files -----------------------------------------------------------------------------------

TEST(CardDotNetFiles, CreateWriteReadAndDeleteByName)
{
    Bench bench;
    PinRecord user = RolePin(1, Text(dn::kUserPin));
    // The directory's access list is ignored: 06 06 04.
    CardAccessList access;
    access.access[0] = CARD_ACCESS_NEVER;
    std::string dir = "data";
    CardPath dirPath = PathOf(dir);
    ASSERT_EQ(bench.driver->CreateDF(0, nullptr, &access, &user, &dirPath), CKR_OK);
    EXPECT_EQ(
        ToHex(Bytes(bench.state->directories["data"].access, bench.state->directories["data"].access + 3)),
        "060604");

    // The conditions are read, write and a third one, worth 4, 2 and 1. The bytes belong to the
    // administrator, the user and everyone. In the first case read gives 4 to all three and write
    // gives 2 to the user and the administrator: 06 06 04. CARD_PIN_USER2 has no byte of its own,
    // so in the third case it adds 1 for the administrator alone.
    struct Case
    {
        uint8_t conditions[3];
        const char* bytes;
    } cases[] = {
        // Read for everyone, write for the user: the administrator may do
        // what any role may.
        {{CARD_ACCESS_ALWAYS, CARD_PIN_USER1, CARD_ACCESS_NEVER}, "060604"},
        {{CARD_PIN_USER1, CARD_PIN_USER1, CARD_PIN_USER1}, "070700"},
        {{CARD_ACCESS_ADMIN, CARD_ACCESS_ADMIN, CARD_PIN_USER2}, "070000"},
        {{CARD_ACCESS_NEVER, CARD_ACCESS_NEVER, CARD_ACCESS_ALWAYS}, "010101"},
    };
    for (const Case& c : cases)
    {
        std::memcpy(access.access, c.conditions, 3);
        uint8_t bytes[3];
        ASSERT_EQ(bench.driver->MakeAccessBytes(&access, bytes), CKR_OK);
        EXPECT_EQ(ToHex(Bytes(bytes, bytes + 3)), c.bytes);
    }

    // A file with its content; the size 0 means the content's.
    access = CardAccessList();
    access.access[0] = CARD_ACCESS_ALWAYS;
    access.access[1] = CARD_PIN_USER1;
    // 300 bytes are more than the 255 that a short command can carry, and the counting pattern
    // would show a part that was lost or put in the wrong place.
    Bytes content(300);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i);
    std::string name = "data\\file";
    CardPath file = PathOf(name);
    const CardSpan data{content.size(), content.data()};
    ASSERT_EQ(bench.driver->CreateEF(0, &data, &access, &user, &file), CKR_OK);
    EXPECT_EQ(bench.state->files[name].content, content);
    EXPECT_EQ(ToHex(Bytes(bench.state->files[name].access, bench.state->files[name].access + 3)), "060604");
    EXPECT_TRUE(bench.driver->FileExists("data\\file"));
    EXPECT_FALSE(bench.driver->FileExists("data\\other"));
    EXPECT_TRUE(bench.driver->FileExists("cardid"));

    uint8_t read[512];
    CardSpan out{sizeof read, read};
    // A default record is role 0, which sends no verification, so this read works because the file
    // is readable by everyone.
    PinRecord noPin;
    ASSERT_EQ(bench.driver->ReadFile(&file, &out, &noPin, 0), CKR_OK);
    EXPECT_EQ(Bytes(read, read + out.length), content);
    const Bytes changed(10, 0x5A);
    const CardSpan change{changed.size(), const_cast<uint8_t*>(changed.data())};
    // Ten bytes written over 300 leave a file of 10 bytes: WriteFile replaces the content and
    // keeps no tail of the old one.
    ASSERT_EQ(bench.driver->WriteFile(&file, &change, &user), CKR_OK);
    EXPECT_EQ(bench.state->files[name].content, changed);

    // A wrong PIN before a file operation gives that verification's code.
    PinRecord wrong = RolePin(1, Text("0000"));
    // The user has already been verified in this session, yet the wrong PIN is still refused, so
    // the driver presents the PIN it is given and does not rely on the earlier login.
    EXPECT_EQ(bench.driver->WriteFile(&file, &change, &wrong), CKR_PIN_INCORRECT);
    user.SetValue(reinterpret_cast<const uint8_t*>(dn::kUserPin), 4);
    // A path with a backslash is a file, any other a directory.
    ASSERT_EQ(bench.driver->DeleteFile(&file, &user), CKR_OK);
    // Looked up with count, because indexing the map would create the entry whose absence is being
    // checked.
    EXPECT_EQ(bench.state->files.count(name), 0u);
    ASSERT_EQ(bench.driver->DeleteFile(&dirPath, &user), CKR_OK);
    EXPECT_EQ(bench.state->directories.count(dir), 0u);

    // A name of 260 bytes or more is no name.
    char text[300];
    std::string longName(260, 'a');
    CardPath longPath = PathOf(longName);
    // The buffer of 300 would hold the name, so it is the limit of 260 that refuses it. The text
    // is set to empty on failure and keeps nothing of the name.
    EXPECT_FALSE(CardDotNetToText(&longPath, text, sizeof text));
    EXPECT_STREQ(text, "");
    longName.resize(259);
    // Built anew, because the earlier path still carries the length 260.
    longPath = PathOf(longName);
    EXPECT_TRUE(CardDotNetToText(&longPath, text, sizeof text));
    EXPECT_EQ(std::strlen(text), 259u);
}

TEST(CardDotNetFiles, CertificatesAreReadInflatedAndWrittenCompressed)
{
    Bench bench;
    PinRecord user = RolePin(1, Text(dn::kUserPin));
    // The bytes repeat with a period of 7 and so compress well, which the later check that the
    // stored form is smaller depends on.
    Bytes certificate(900);
    for (size_t i = 0; i < certificate.size(); ++i)
        certificate[i] = static_cast<uint8_t>(i % 7);
    // The card's own compressed form is inflated on reading.
    bench.state->files["mscp\\kxc01"].content = dn::CompressedFile(certificate);
    std::string name = "mscp\\kxc01";
    CardPath path = PathOf(name);
    uint8_t read[1024];
    CardSpan out{sizeof read, read};
    PinRecord noPin;
    TraceCapture trace;
    ASSERT_EQ(bench.driver->ReadFile(&path, &out, &noPin, 0), CKR_OK);
    EXPECT_EQ(Bytes(read, read + out.length), certificate);
    EXPECT_TRUE(trace.Contains("CardDotNet - Uncompressed data (900 bytes)")) << trace.All();
    // A room too small to inflate into leaves the stored form.
    uint8_t small[600];
    CardSpan shortOut{sizeof small, small};
    // The 600 bytes hold the compressed form but not the 900 inflated ones. The call still returns
    // CKR_OK, so a caller with a small buffer cannot tell from the code that the data is
    // compressed.
    ASSERT_EQ(bench.driver->ReadFile(&path, &shortOut, &noPin, 0), CKR_OK);
    EXPECT_EQ(Bytes(small, small + shortOut.length), bench.state->files[name].content);
    // Written through the driver: stored compressed (the card's form).
    std::string other = "mscp\\ksc02";
    CardPath otherPath = PathOf(other);
    CardAccessList access;
    access.access[0] = CARD_ACCESS_ALWAYS;
    access.access[1] = CARD_PIN_USER1;
    const CardSpan data{certificate.size(), certificate.data()};
    ASSERT_EQ(bench.driver->CreateEF(0, &data, &access, &user, &otherPath), CKR_OK);
    const Bytes& stored = bench.state->files[other].content;
    EXPECT_LT(stored.size(), certificate.size());
    // The stored form starts with 01 00 and then the uncompressed length, low byte first: 84 03 is
    // 0x0384, which is 900.
    EXPECT_EQ(ToHex(Bytes(stored.begin(), stored.begin() + 4)), "01008403");
    // The earlier read left its own result in the length, so the full room is given again.
    out.length = sizeof read;
    ASSERT_EQ(bench.driver->ReadFile(&otherPath, &out, &noPin, 0), CKR_OK);
    EXPECT_EQ(Bytes(read, read + out.length), certificate);
}

TEST(CardDotNetFiles, DeleteAllFilesKeepsAnEmptyContainerMap)
{
    struct Case
    {
        // The long name has 27 characters and makes a path of exactly 32 with "mscp\", the
        // shortest that is left alone. That is why three extra files lead to two deletions.
        const char* what;
        std::vector<std::string> extra;
        size_t deletions;
    } cases[] = {
        {"only the map", {}, 0},
        {"certificates and data", {"mscp\\kxc00", "mscp\\uvn07", "mscp\\a23456789012345678901234567"}, 2},
    };
    for (const Case& c : cases)
    {
        Bench bench;
        // The map starts with non-zero bytes so that clearing it can be seen. It is overwritten
        // with zeros at its old length of 86 and not deleted, hence no deletions when it is the
        // sole file there.
        bench.state->files["mscp\\cmapfile"].content = Bytes(86, 0x33);
        for (const std::string& extra : c.extra)
            bench.state->files[extra].content = Bytes(5, 1);
        PinRecord user = RolePin(1, Text(dn::kUserPin));
        bench.card->ClearLog();
        ASSERT_EQ(bench.driver->DeleteAllFiles(&user), CKR_OK) << c.what;
        EXPECT_EQ(bench.state->files["mscp\\cmapfile"].content, Bytes(86, 0x00)) << c.what;
        EXPECT_EQ(CallsOf(bench, "6E2B"), c.deletions) << c.what;
        // A name making a path of 32 characters or more is left.
        EXPECT_EQ(bench.state->files.count("mscp\\a23456789012345678901234567"), c.extra.empty() ? 0u : 1u);
        EXPECT_EQ(bench.state->files.count("cardid"), 1u) << "files outside mscp stay";
    }
    Bench bench;
    // The PIN is checked before the clean-up, and its own code reaches the caller.
    PinRecord wrong = RolePin(1, Text("0000"));
    EXPECT_EQ(bench.driver->DeleteAllFiles(&wrong), CKR_PIN_INCORRECT);
}

} // namespace
} // namespace dotnet_test
