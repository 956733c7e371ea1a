// The .NET profile over the simulated .NET card in process, its files those
// of tests/data/dotnet/image.txt (made by make_dotnet_image.py) unless a
// test changes them: key identifiers in container names (read and written
// at their edges), the labels object and its damaged forms, roles and PINs
// by card version, token texts, the update counter, PIN expiry,
// initialisation (also when the unblock fails) and reset.
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/dotnet/CProfileDotNet.h"

#include "cardsim/CardImage.h"
#include "pkcs11/cards/dotnet/DotNetBench.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace dotnet_profile_test
{
namespace
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;
using dotnet_test::Bench;
using dotnet_test::CallsOf;
namespace dn = cardsim::dotnet;

// A container-map record written by hand: 40 UTF-16LE name units, flags,
// reserved, signature and key-exchange sizes (little endian).
Bytes MapRecord(const Bytes& nameField, uint8_t flags, uint16_t signature, uint16_t exchange)
{
    // The name is padded or cut to 80 bytes before the six trailing bytes go on, so a record is 86
    // bytes whatever the name's length. The sizes go low byte first: an exchange size of 1024
    // (0x0400) is stored as 00 04.
    Bytes record = nameField;
    record.resize(80, 0);
    record.insert(record.end(),
                  {flags, 0, static_cast<uint8_t>(signature), static_cast<uint8_t>(signature >> 8),
                   static_cast<uint8_t>(exchange), static_cast<uint8_t>(exchange >> 8)});
    return record;
}

// Widens each character to a little-endian unit with a zero high byte, which is right for ASCII
// only. "0xA1B2" becomes 12 bytes.
Bytes Utf16(const std::string& ascii)
{
    Bytes out;
    for (char c : ascii)
        out.push_back(static_cast<uint8_t>(c)), out.push_back(0);
    return out;
}

// Holds the simulated card and hands out profiles over it. The test's change runs after the image
// is loaded, so it can overwrite, cut or erase the image's files before a profile reads them.
struct Card
{
    explicit Card(const std::function<void(dn::State&)>& change = nullptr,
                  const std::function<void(cardsim::Personality&)>& personality = nullptr)
        : bench(personality, 0,
                [change](dn::State& state)
                {
                    std::string error;
                    EXPECT_TRUE(
                        cardsim::LoadDotNetImage(state, cardsim::TestDataPath("dotnet/image.txt"), &error))
                        << error;
                    if (change)
                        change(state);
                })
    {
    }
    // Each call builds a fresh profile on the same driver and initialises it from the card's
    // present state. A second call therefore shows what really reached the card, not what the
    // first profile keeps in memory. The profile works on a raw pointer to the bench's driver, so
    // the Card must outlive it.
    std::unique_ptr<CProfileDotNet> Profile(CCache* cache = nullptr)
    {
        auto profile = std::make_unique<CProfileDotNet>(bench.driver.get(), cache);
        EXPECT_EQ(profile->Initialize(), CKR_OK);
        return profile;
    }
    Bench bench;
};

// Returns the label without its padding blanks. The field carries no terminator, so the string is
// built from all 32 bytes and the call has to fill the whole buffer. For a field of blanks the
// search gives npos, npos + 1 wraps to 0, and the result is empty.
std::string Label(CProfileDotNet& profile, uint8_t pinType, bool suffix = true)
{
    char text[32];
    EXPECT_EQ(profile.GetTokenLabel(pinType, text, sizeof text, suffix), CKR_OK);
    std::string label(text, sizeof text);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

// ---- Key identifiers in container names -----------------------------------------------------

struct NameCase
{
    const char* what;
    // The raw bytes of the name field, shorter than 80 when the rest is to stay zero.
    Bytes field;
    // Passed on as the flag that the container holds both keys, which leaves less room for an
    // identifier.
    bool both;
    // The expected return value; when false, the identifier is expected to stay empty.
    bool taken;
    Bytes id;
    // Expected for refused names too: the 64-byte name with both keys still reports UTF-8.
    bool utf8;
};

TEST(DotNetKeyId, NamesGiveIdentifiers)
{
    // These are 42 characters: 0x and 40 digits. In UTF-16 they would need 84 bytes, more than the
    // 80 of the field, so a 20-byte identifier can stand there only as single bytes.
    const std::string hex20 = "0x0102030405060708090A0B0C0D0E0F1011121314";
    const Bytes id20 = FromHex("0102030405060708090A0B0C0D0E0F1011121314");
    // The string of 63 is used less its last character, which gives the 62-byte name that is still
    // accepted when the container holds both keys.
    const std::string long64(64, 'k'), long63(63, 'k');
    const std::vector<NameCase> cases = {
        {"capital hex decodes", Utf16("0xA1B2"), false, true, FromHex("A1B2"), false},
        {"small hex stays text", Utf16("0xa1b2"), false, true, Bytes{'0', 'x', 'a', '1', 'b', '2'}, false},
        {"odd hex stays text", Utf16("0xA1B"), false, true, Bytes{'0', 'x', 'A', '1', 'B'}, false},
        {"plain text", Utf16("Key one"), false, true, Bytes{'K', 'e', 'y', ' ', 'o', 'n', 'e'}, false},
        {"20 bytes stored as UTF-8", Bytes(hex20.begin(), hex20.end()), false, true, id20, true},
        {"64 bytes of UTF-8 with one key", Bytes(long64.begin(), long64.end()), false, true,
         Bytes(long64.begin(), long64.end()), true},
        {"64 bytes with both keys is too long", Bytes(long64.begin(), long64.end()), true, false, {}, true},
        {"62 bytes with both keys", Bytes(long63.begin(), long63.end() - 1), true, true,
         Bytes(long63.begin(), long63.end() - 1), true},
        {"empty name", Bytes(80, 0), false, false, {}, false},
    };
    for (const NameCase& c : cases)
    {
        // Starting from zeros gives the padding after a short name, so the cases need not spell it
        // out.
        uint16_t name[kContainerNameChars] = {};
        // Packs the bytes as they lie on the card: an even index fills the low half of a unit and
        // an odd one the high half. Two UTF-8 bytes 'k' share the unit 0x6B6B, while the UTF-16
        // pair 'K', 0 gives 0x004B.
        for (size_t i = 0; i < c.field.size() && i < 80; ++i)
            name[i / 2] = static_cast<uint16_t>(name[i / 2] | c.field[i] << (i % 2 == 0 ? 0 : 8));
        std::vector<uint8_t> id;
        bool utf8 = false;
        EXPECT_EQ(DotNetKeyIdFromName(name, c.both, &id, &utf8), c.taken) << c.what;
        EXPECT_EQ(Bytes(id.begin(), id.end()), c.id) << c.what;
        EXPECT_EQ(utf8, c.utf8) << c.what;
    }
}

// Walks the lengths at which the stored form changes. Binary identifiers are written as 0x and two
// digits a byte: 18 bytes make 38 characters and fit as UTF-16, while 19 make 40 and already go to
// UTF-8. Plain text stays UTF-16 up to 39 characters and is UTF-8 at 40 and 64.
TEST(DotNetKeyId, IdentifiersRoundTripThroughNames)
{
    struct Case
    {
        Bytes id;
        bool stored;
        bool utf8;
    };
    std::vector<Case> cases = {{FromHex("01"), true, false},
                               {Bytes(18, 0xEE), true, false},
                               {Bytes(19, 0xEE), true, true},
                               {Bytes(20, 0x01), true, true}};
    for (size_t n : {21, 39})
        cases.push_back({Bytes(n, 'a'), true, false});
    for (size_t n : {40, 64})
        cases.push_back({Bytes(n, 'b'), true, true});
    // Even at one byte a character this text would take up the whole field, and it is refused.
    cases.push_back({Bytes(80, 'c'), false, false});
    // Binary over 20 bytes that is not UTF-8.
    cases.push_back({Bytes(21, 0xFF), false, false});
    for (const Case& c : cases)
    {
        uint16_t name[kContainerNameChars];
        // The filler serves two checks. A refused identifier must leave it untouched, and a stored
        // one must clear what follows the name, or the leftover units would be read back as part
        // of the identifier.
        std::fill(std::begin(name), std::end(name), 0x4141);
        ASSERT_EQ(DotNetNameFromKeyId(c.id.data(), c.id.size(), name), c.stored) << c.id.size();
        // Nothing was written in this case, so reading the name back would only parse the filler.
        if (!c.stored)
        {
            EXPECT_EQ(name[0], 0x4141) << "the previous name stays";
            continue;
        }
        std::vector<uint8_t> back;
        bool utf8 = false;
        // Read back as a container with one key; with both keys the 64-byte identifier would be
        // refused.
        EXPECT_TRUE(DotNetKeyIdFromName(name, false, &back, &utf8)) << c.id.size();
        EXPECT_EQ(Bytes(back.begin(), back.end()), c.id) << c.id.size();
        EXPECT_EQ(utf8, c.utf8) << c.id.size();
    }
}

TEST(DotNetProfileStorage, ContainerMapsAndKeyIds)
{
    // 85 bytes hold no whole record; 200 bytes hold two.
    Card shortMap([](dn::State& s) { s.files["mscp\\cmapfile"].content = Bytes(85, 0x41); });
    // Initialize must succeed on the short map and leave the records free, rather than take a
    // record from the 85 bytes.
    auto none = shortMap.Profile();
    for (const ContainerMapRecord& record : none->containerMap)
        EXPECT_TRUE(record.IsFree());

    // The first record names a key-exchange key in capital hex, which decodes to three bytes. The
    // second has a signature key and an all-zero name.
    Bytes two = MapRecord(Utf16("0xC0FFEE"), 1, 0, 1024);
    const Bytes second = MapRecord(Bytes(80, 0), 3, 2048, 0);
    two.insert(two.end(), second.begin(), second.end());
    // Two records take 172 bytes, so 28 bytes of filler follow. They must not be taken for a third
    // record.
    two.resize(200, 0x5A);
    Card card([&two](dn::State& s) { s.files["mscp\\cmapfile"].content = two; });
    auto profile = card.Profile();
    EXPECT_EQ(profile->containerMap[0].exchangeBits, 1024);
    EXPECT_EQ(profile->containerMap[1].signatureBits, 2048);
    EXPECT_TRUE(profile->containerMap[2].IsFree());
    EXPECT_EQ(Bytes(profile->keyState[0].exchangeId.begin(), profile->keyState[0].exchangeId.end()),
              FromHex("C0FFEE"));
    // The search gives back both the container's index and which of its two keys matched, since
    // one container can hold a key of each kind.
    uint8_t container = 0, spec = 0;
    const uint8_t wanted[] = {0xC0, 0xFF, 0xEE};
    EXPECT_TRUE(profile->FindContainerByKeyId(wanted, 3, &container, &spec));
    EXPECT_EQ(container, 0);
    EXPECT_EQ(spec, DOTNET_KEY_EXCHANGE);

    // The unnamed container gets a random id for this session: 36
    // characters, dashes at 8, 13, 18 and 23, new after each Initialize.
    const std::vector<uint8_t> first = profile->keyState[1].signatureId;
    // Stops the test on a wrong length, because the loop below indexes up to position 23.
    ASSERT_EQ(first.size(), 36u);
    for (size_t i : {8, 13, 18, 23})
        EXPECT_EQ(first[i], '-');
    auto again = card.Profile();
    EXPECT_NE(again->keyState[1].signatureId, first);
    EXPECT_EQ(card.bench.state->files["mscp\\cmapfile"].content, two) << "the card's name is not changed";

    // A name of 64 bytes with both keys gives neither key an identifier.
    Card both(
        [](dn::State& s)
        {
            const std::string name(64, 'n');
            s.files["mscp\\cmapfile"].content = MapRecord(Bytes(name.begin(), name.end()), 1, 1024, 1024);
        });
    // The capture has to start before Profile(), since the messages come while Initialize reads
    // the map.
    TraceCapture trace;
    auto none2 = both.Profile();
    EXPECT_TRUE(none2->keyState[0].exchangeId.empty());
    EXPECT_TRUE(none2->keyState[0].signatureId.empty());
    EXPECT_TRUE(trace.Contains("ProfileDotNet - Guid stored as utf-8 (expected unicode)"));
    EXPECT_TRUE(trace.Contains("ProfileDotNet - Raw key id '" + std::string(64, 'n') + "'"));
}

TEST(DotNetProfileStorage, ContainerKeyInfo)
{
    Card card;
    auto profile = card.Profile();
    const uint8_t id[] = {1, 2, 3};
    // The containers are numbered 0 to 14, so 15 is the first index out of range.
    EXPECT_EQ(profile->SetContainerKeyInfo(15, 1, 1, 1024, id, 3), CKR_FUNCTION_FAILED);
    // One byte more than the 64 that a name can hold for a single key.
    const Bytes big(65, 'x');
    EXPECT_EQ(profile->SetContainerKeyInfo(2, 1, 1, 1024, big.data(), big.size()),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // The image's container 0 is the default; a new default takes the bit.
    ASSERT_EQ(profile->containerMap[0].flags, 3);
    // Flags 3 carry the default bit (2) beside bit 1. Container 0 drops from 3 to 1, so one
    // container at most stays the default.
    EXPECT_EQ(profile->SetContainerKeyInfo(2, DOTNET_KEY_SIGNATURE, 3, 2048, id, 3), CKR_OK);
    EXPECT_EQ(profile->containerMap[0].flags, 1);
    uint8_t flags = 0;
    uint16_t bits = 0;
    std::vector<uint8_t> back;
    EXPECT_EQ(profile->GetContainerKeyInfo(2, DOTNET_KEY_SIGNATURE, &flags, &bits, &back), CKR_OK);
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(bits, 2048);
    EXPECT_EQ(back, std::vector<uint8_t>(id, id + 3));
    EXPECT_TRUE(profile->IsKeyIdUsed(id, 3));
    // Removing the only key frees the record.
    EXPECT_EQ(profile->SetContainerKeyInfo(2, DOTNET_KEY_SIGNATURE, 0, -1, nullptr, 0), CKR_OK);
    EXPECT_TRUE(profile->containerMap[2].IsFree());
    // A free container gives an error rather than zero sizes, so a caller has to check the result
    // before using the outputs.
    EXPECT_EQ(profile->GetContainerKeyInfo(2, DOTNET_KEY_SIGNATURE, &flags, &bits, &back),
              CKR_FUNCTION_FAILED);
    EXPECT_FALSE(profile->IsKeyIdUsed(id, 3));
}

TEST(DotNetProfileStorage, WrittenMapIsReadBack)
{
    Card card;
    auto profile = card.Profile();
    // The write below goes to the card with a record marked as verified, so the user has to be
    // logged in there first.
    ASSERT_TRUE(card.bench.LogIn());
    // In hex this needs 42 characters, more than the 40 units of the field, so the round trip goes
    // through the UTF-8 form.
    const Bytes id20(20, 0x5C);
    EXPECT_EQ(profile->SetContainerKeyInfo(4, DOTNET_KEY_EXCHANGE, 1, 2048, id20.data(), id20.size()),
              CKR_OK);
    // 45 characters are also too long for UTF-16, and they stay text instead of hex. With the
    // binary identifier above, both kinds of long name are read back from the card.
    const std::string text(45, 't');
    EXPECT_EQ(profile->SetContainerKeyInfo(5, DOTNET_KEY_SIGNATURE, 1, 1024,
                                           reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              CKR_OK);
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    user.verified = 1;
    // SetContainerKeyInfo was called before this for both keys; this call puts the map into the
    // card's file.
    EXPECT_EQ(profile->WriteContainerMap(&user), CKR_OK);
    // The whole map is written, free records included: 15 times 86 is 1290 bytes.
    EXPECT_EQ(card.bench.state->files["mscp\\cmapfile"].content.size(), 15u * 86);
    auto again = card.Profile();
    EXPECT_EQ(Bytes(again->keyState[4].exchangeId.begin(), again->keyState[4].exchangeId.end()), id20);
    EXPECT_EQ(std::string(again->keyState[5].signatureId.begin(), again->keyState[5].signatureId.end()),
              text);
    EXPECT_EQ(again->containerMap[0].exchangeBits, 2048) << "the image's container stays";
}

TEST(DotNetProfileStorage, SerialNumberAndFileListing)
{
    Card card;
    auto profile = card.Profile();
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    // The administrator key is handed over as text, 0x and hex digits, and not as raw bytes.
    const std::string admin = "0x" + ToHex(dn::AdminKey());
    so.SetValue(reinterpret_cast<const uint8_t*>(admin.data()), admin.size());
    const std::string serial = "5550001234";
    EXPECT_EQ(profile->SetSerialNumber(reinterpret_cast<const uint8_t*>(serial.data()), serial.size(), &so),
              CKR_OK);
    char text[32] = {};
    // The length goes in as the room available and comes out as the count of characters. One byte
    // is held back, so the zeroed buffer stays terminated.
    uint64_t length = sizeof text - 1;
    EXPECT_EQ(profile->GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(std::string(text, length), serial);
    // The cache identifier must follow the new serial number within the same profile, without
    // another Initialize.
    EXPECT_EQ(
        std::string(profile->GetCacheId().data, profile->GetCacheId().data + profile->GetCacheId().length),
        serial);

    TraceCapture trace;
    profile->DumpFileSystem(true);
    EXPECT_TRUE(trace.Contains("ProfileDotNet - Folder: 'mscp'"));
    EXPECT_TRUE(trace.Contains("ProfileDotNet - File 'cmapfile'"));
    // The content is that of the labels object: the token tag 8F, then the length 0x10 for the 16
    // characters of "Vexlo Test Token", then the start of the text.
    EXPECT_TRUE(trace.Contains("ProfileDotNet - Content: 0x8F105665786C6F"));
}

TEST(DotNetProfileStorage, FileNames)
{
    Card card;
    auto profile = card.Profile();
    char name[16];
    // The second argument picks the kind of certificate, 1 for "kxc" and 2 for "ksc"; 3 is refused
    // below. The container is written with two decimal digits, so 7 becomes 07.
    EXPECT_EQ(profile->MakeCertificateFileName(7, 1, name, sizeof name), CKR_OK);
    EXPECT_STREQ(name, "mscp\\kxc07");
    EXPECT_EQ(profile->MakeCertificateFileName(14, 2, name, sizeof name), CKR_OK);
    EXPECT_STREQ(name, "mscp\\ksc14");
    EXPECT_EQ(profile->MakeCertificateFileName(1, 3, name, sizeof name), CKR_FUNCTION_FAILED);
    // The name has 10 characters and needs an 11th byte for its terminator, so a buffer of 10 is
    // one too small.
    EXPECT_EQ(profile->MakeCertificateFileName(1, 1, name, 10), CKR_BUFFER_TOO_SMALL);
    for (const char* yes : {"mscp\\kxc00", "mscp\\ksc14"})
        EXPECT_TRUE(CProfileDotNet::IsCertificateFilePath(yes)) << yes;
    // In turn: one digit short, a wrong second letter, a letter in place of a digit, a slash for
    // the backslash, and a digit too many. The pattern has to match the whole path, not just its
    // start.
    for (const char* no : {"mscp\\kxc0", "mscp\\kyc00", "mscp\\kxc0a", "mscp/kxc00", "mscp\\kxc000"})
        EXPECT_FALSE(CProfileDotNet::IsCertificateFilePath(no)) << no;
    CardPath path;
    // A path of 33 characters is refused with an error and is not cut to fit.
    EXPECT_EQ(profile->MakeFileRecord(3, 2, std::string(33, 'a').c_str(), &path), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile->MakeFileRecord(3, 2, "mscp\\ksc03", &path), CKR_OK);
    // The reference packs both numbers, the first in the high byte: 3 * 256 + 2 = 770.
    EXPECT_EQ(path.reference, 3u * 256 + 2);
}

TEST(DotNetProfileStorage, CertificateMarksFromTheFiles)
{
    Card card(
        [](dn::State& s)
        {
            s.files["mscp\\kxc00"].content = FromHex("3000");
            s.files["mscp\\ksc03"].content = FromHex("3000");
            // Well formed as a name, but 99 is past container 14, the last one. Initialize has to
            // pass over such a file and still mark the others.
            s.files["mscp\\ksc99"].content = FromHex("3000");
        });
    auto profile = card.Profile();
    EXPECT_TRUE(profile->keyState[0].exchangeCertificate);
    EXPECT_FALSE(profile->keyState[0].signatureCertificate);
    EXPECT_TRUE(profile->keyState[3].signatureCertificate);
}

// ---- Labels object ------------------------------------------------------------------------------

TEST(DotNetLabelsObject, ItemsAndDamagedValues)
{
    struct Case
    {
        const char* what;
        Bytes value;
        std::string token;
        std::string role2;
    };
    // An item is a tag, a length byte and the text. 8F is the token's label and 82 is role 2.
    // 8F03414243 thus gives "ABC". The longest text taken is 31 bytes (1F), so 20, which is 32,
    // ends the walk. Items read before a damaged one are kept, and nothing after it is: the good
    // 820141 behind the unknown tag 90 is lost.
    const std::vector<Case> cases = {
        {"all items", FromHex("8F03414243 8E024D4D 820353494721"), "ABC", "SIG"},
        {"a role label of 31", Concat(FromHex("821F"), Bytes(31, 'r')), "", std::string(31, 'r')},
        {"a length of 32 ends", Concat(FromHex("8F0141 8220"), Bytes(32, 'r')), "A", ""},
        {"an unknown tag ends", FromHex("8F0141 9001 41 820141"), "A", ""},
        {"an item past the value ends", FromHex("8F0141 8205 4142"), "A", ""},
        {"a lone tag", FromHex("8F"), "", ""},
    };
    for (const Case& c : cases)
    {
        const DotNetLabels labels = ParseDotNetLabels(c.value.data(), c.value.size());
        EXPECT_EQ(labels.token, c.token) << c.what;
        EXPECT_EQ(labels.roles[2], c.role2) << c.what;
    }
    // Takes a label through the encoder and the parser, at a role index that the cases above do
    // not use.
    DotNetLabels written;
    written.token = "T";
    written.roles[5] = "five";
    const std::vector<uint8_t> bytes = EncodeDotNetLabels(written);
    EXPECT_EQ(ParseDotNetLabels(bytes.data(), bytes.size()).roles[5], "five");
}

TEST(DotNetProfileTexts, FromTheLabelsObject)
{
    Card card;
    auto profile = card.Profile();
    EXPECT_EQ(Label(*profile, CARD_PIN_NONE), "Vexlo Test Token");
    EXPECT_EQ(profile->GetPinCount(), 3u);
    EXPECT_EQ(Label(*profile, CARD_PIN_USER1), "Vexlo Test Token (User)");
    EXPECT_EQ(Label(*profile, CARD_PIN_USER2), "Vexlo Test Token (Signing)");
    EXPECT_EQ(Label(*profile, CARD_PIN_USER3), "Vexlo Test Token (Administrator)");
    // The field is padded and has no terminator, so the check takes exactly the 16 characters of
    // the expected name.
    char field[32];
    EXPECT_EQ(profile->GetManufacturerId(field, sizeof field), CKR_OK);
    EXPECT_EQ(std::string(field, 16), "Vexlo Card Works");
    // The serial's last characters that fit.
    char serial[8] = {};
    // Asks for fewer characters than the serial has, so the call must shorten it and still
    // succeed.
    uint64_t length = 4;
    EXPECT_EQ(profile->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, 4), "7890");
}

struct RolesCase
{
    const char* version;
    // The expected count of user PINs; the administrator's PIN type is checked apart from it.
    uint64_t pins;
    // The label of PIN types 1, 2, 4 and the PIN references of 1, 2, 0x80.
    std::string user, two, four;
    // The card's reference for PIN type 2, which depends on the version: 4 where it is the
    // signature PIN, 2 where it is the administration PIN.
    uint8_t reference2;
    uint8_t dataBits;
};

TEST(DotNetProfileTexts, DamagedCustomDataFallsBackToTheModel)
{
    // The info file cut inside its entry, an entry whose length runs past
    // the file, a file too short for its header, and a labels object cut
    // inside its second item: the walk stops and nothing past the data is
    // read (AddressSanitizer's tree shows a read past them).
    const std::vector<std::function<void(dn::State&)>> damages = {
        [](dn::State& s) { s.files["mscp\\uvninfo"].content.resize(20); },
        [](dn::State& s) { s.files["mscp\\uvninfo"].content[10] = 0xFF; },
        [](dn::State& s) { s.files["mscp\\uvninfo"].content.resize(8); },
        [](dn::State& s) { s.files["mscp\\uvn00"].content.resize(20); },
    };
    // Matched to the damages by index. The first three make the info file unusable, so the model's
    // name is used. The last cuts only the labels object: its token item takes 2 + 16 = 18 bytes,
    // so at 20 the label is whole and just the second item is lost.
    const std::vector<std::string> labels = {"IDPrime", "IDPrime", "IDPrime", "Vexlo Test Token"};
    for (size_t i = 0; i < damages.size(); ++i)
    {
        Card card(damages[i]);
        auto profile = card.Profile();
        EXPECT_EQ(Label(*profile, CARD_PIN_NONE), labels[i]) << i;
    }
}

TEST(DotNetProfileTexts, RolesWithoutLabelsByCardVersion)
{
    const std::vector<RolesCase> cases = {
        {"6.0.0.0", 3, "basic", "signature", "administration", 4, 4},
        {"5.1.0.0", 2, "basic", "administration", "", 2, 2},
    };
    for (const RolesCase& c : cases)
    {
        Card card(
            [&c](dn::State& s)
            {
                // Erasing the info file takes away the way to the labels object, so the role names
                // must come from the card's version.
                s.version = c.version;
                s.files.erase("mscp\\uvninfo");
            });
        auto profile = card.Profile();
        EXPECT_EQ(profile->GetPinCount(), c.pins) << c.version;
        // One record serves the calls that follow, so a field that a call leaves alone would show
        // the value of the call before it.
        PinInfo info;
        EXPECT_EQ(profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
        EXPECT_STREQ(info.label, c.user.c_str());
        EXPECT_EQ(info.flags, 0x11u);
        EXPECT_EQ(info.maximumLength, 64);
        EXPECT_EQ(profile->GetPinInfo(CARD_PIN_USER2, &info), CKR_OK) << c.version;
        EXPECT_STREQ(info.label, c.two.c_str()) << c.version;
        EXPECT_EQ(profile->GetPinInfo(CARD_PIN_USER3, &info), c.four.empty() ? CKR_FUNCTION_FAILED : CKR_OK);
        // Checked after a failed call as well. On version 5.1 the record still held
        // "administration" from PIN type 2, so the failing call has to clear the label.
        EXPECT_STREQ(info.label, c.four.c_str()) << c.version;
        EXPECT_EQ(profile->GetPinInfo(CARD_PIN_SO, &info), CKR_OK);
        EXPECT_EQ(info.flags, 0x200D9u);
        EXPECT_EQ(info.minimumLength, 8);
        EXPECT_EQ(info.maximumLength, 24);
        uint8_t reference = 0;
        EXPECT_EQ(profile->GetPinReference(CARD_PIN_USER2, &reference), CKR_OK);
        EXPECT_EQ(reference, c.reference2) << c.version;
        // The unblocking PIN of a user PIN is the administrator's.
        EXPECT_EQ(profile->GetPinReference(0x41, &reference), CKR_OK);
        EXPECT_EQ(reference, 2);
        // A PIN type without a counterpart on the card gives an error, not a reference of 0.
        EXPECT_EQ(profile->GetPinReference(0x10, &reference), CKR_FUNCTION_FAILED);
        EXPECT_EQ(profile->dataObjectPinBits, c.dataBits) << c.version;
        // The model "IDPrime .NET" loses its " .NET".
        EXPECT_EQ(Label(*profile, CARD_PIN_NONE), "IDPrime");
    }
    Card v6([](dn::State& s) { s.version = "6.0.0.0", s.files.erase("mscp\\uvninfo"); });
    auto profile = v6.Profile();
    // The role name from the version table goes into the token label in the same parentheses as
    // one from the labels object.
    EXPECT_EQ(Label(*profile, CARD_PIN_USER3), "IDPrime (administration)");
}

TEST(DotNetProfileTexts, TokenLabelIsCut)
{
    Card card;
    auto profile = card.Profile();
    // Set in the profile directly, since 31 characters are the longest a labels object can give
    // and the cut is what matters here.
    profile->tokenLabel = std::string(31, 'L');
    EXPECT_EQ(Label(*profile, CARD_PIN_NONE), std::string(29, 'L'));
    profile->roleLabels[0] = std::string(30, 'r');
    // With a suffix the field is filled exactly: 5 characters of the token, 2 for the blank and
    // bracket, 24 of the role and the closing bracket make 32. The role is cut to 24 first, and
    // the token gets what is left.
    EXPECT_EQ(Label(*profile, CARD_PIN_USER1), std::string(5, 'L') + " (" + std::string(24, 'r') + ")");
    EXPECT_EQ(Label(*profile, CARD_PIN_USER1, false), std::string(29, 'L'));
}

// ---- PIN expiry, tries and the update counter ---------------------------------------------------

TEST(DotNetProfilePins, ExpiryAndTries)
{
    struct Case
    {
        const char* what;
        // Seconds since 1970, as time() gives them; 0 stands for a PIN whose change was not
        // recorded.
        uint32_t stamp;
        bool expired;
    };
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // With a limit of 30 days the stamps lie at least a day from the edge, so the seconds that
    // pass during the test cannot turn a result.
    const std::vector<Case> cases = {{"no update time", 0, true},
                                     {"changed 31 days ago", now - 31 * 86400, true},
                                     {"changed yesterday", now - 86400, false}};
    for (const Case& c : cases)
    {
        Card card(
            [&c](dn::State& s)
            {
                Bytes& info = s.files["mscp\\uvninfo"].content;
                // The stamp is stored in bytes 1 to 4, high byte first. The shifts run 24, 16, 8,
                // 0, so 0x01020304 would be written as 01 02 03 04. Byte 0 and the entries behind
                // the stamp stay as the image has them.
                for (int i = 0; i < 4; ++i)
                    info[1 + i] = static_cast<uint8_t>(c.stamp >> (24 - 8 * i));
            });
        auto profile = card.Profile();
        // The limit is set after Initialize, so GetPinInfo has to work out the expiry when it is
        // called.
        profile->pinExpire = 30;
        PinInfo info;
        EXPECT_EQ(profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
        EXPECT_EQ((info.flags & 0x800) != 0, c.expired) << c.what;
        EXPECT_EQ(profile->GetPinInfo(CARD_PIN_USER2, &info), CKR_OK);
        EXPECT_EQ(info.flags & 0x800, 0u) << "only the user PIN expires";
    }
}

TEST(DotNetProfileCounter, PackingAndBumps)
{
    struct Case
    {
        CardCacheFile file;
        uint32_t counter;
    };
    // The counter packs the PIN count into the top 8 bits, then 12 bits of the container count and
    // 12 of the file count; the first field is left out. For the last case 0x1234 keeps 234 and
    // 0xABCD keeps BCD, which gives 01 234 BCD. Counts that differ by 4096 therefore look the
    // same.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, 0},
        {{9, 3, 5, 7}, 0x03005007},
        {{0, 0xFF, 0xFFFF, 0xFFFF}, 0xFFFFFFFF},
        {{0, 1, 0x1234, 0xABCD}, 0x01234BCD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DotNetUpdateCounter(c.file), c.counter);

    Card card;
    auto profile = card.Profile();
    EXPECT_EQ(profile->ReadUpdateCounter(), 0x03005007u);
    // "cardcf" is written by the user.
    ASSERT_TRUE(card.bench.LogIn());
    // A content change raises containers and files, a PIN change the PINs.
    PinRecord none;
    // The bumps build on each other. From 3, 5, 7 this call makes 3, 6, 8, and the PIN change
    // below then makes 4, 6, 8.
    EXPECT_EQ(profile->IncrementUpdateCounter(&none, true), 0x03006008u);
    // In the file the PIN count is one byte and the other two are 16 bits, low byte first, so 6 is
    // stored as 06 00.
    EXPECT_EQ(card.bench.state->files["cardcf"].content, FromHex("0003 0600 0800"));
    EXPECT_EQ(profile->IncrementUpdateCounter(&none, false), 0x04006008u);
    // The file is six bytes long; another length must be refused before it reaches the card.
    const uint8_t wrong[] = {1, 2, 3};
    EXPECT_EQ(profile->WriteCacheFile(wrong, 3, nullptr), CKR_FUNCTION_FAILED);
    // Without "cardcf" the bump fails: 0.
    card.bench.state->files.erase("cardcf");
    EXPECT_EQ(profile->IncrementUpdateCounter(&none, true), 0u);
    EXPECT_EQ(profile->ReadUpdateCounter(), 0u);
}

TEST(DotNetProfileCounter, UserPinChangeStoresTheUpdateTime)
{
    // Into the image's info file, and into a new one (created with the
    // labels gone) on a card without it.
    for (bool withInfo : {true, false})
    {
        Card card(
            [withInfo](dn::State& s)
            {
                if (!withInfo)
                    s.files.erase("mscp\\uvninfo");
            });
        auto profile = card.Profile();
        profile->pinExpire = 30;
        ASSERT_TRUE(card.bench.LogIn());
        PinRecord user;
        user.pinType = CARD_PIN_USER1;
        user.reference = 1;
        user.verified = 1;
        // Taken before the change, so the stored stamp can be equal or later but not earlier.
        const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
        EXPECT_NE(profile->IncrementUpdateCounter(&user, false), 0u) << withInfo;
        // Has to come before the lookup below: operator[] on the map would create an empty file
        // and hide that none was written.
        ASSERT_EQ(card.bench.state->files.count("mscp\\uvninfo"), 1u) << withInfo;
        const dn::CardFile& file = card.bench.state->files["mscp\\uvninfo"];
        const Bytes& info = file.content;
        // Nine bytes cover the header, so the stamp can be read below without running past the
        // content.
        ASSERT_GE(info.size(), 9u);
        // The first byte is widened before its shift, because a byte of 0x80 or more moved 24
        // places would overflow a signed int.
        const uint32_t stamp = static_cast<uint32_t>(info[1]) << 24 | info[2] << 16 | info[3] << 8 | info[4];
        EXPECT_GE(stamp, before) << withInfo;
        // A new profile has to find the stamp on the card. Its limit is set again, as the one
        // above belongs to the first profile object.
        auto again = card.Profile();
        again->pinExpire = 30;
        PinInfo pin;
        EXPECT_EQ(again->GetPinInfo(CARD_PIN_USER1, &pin), CKR_OK);
        EXPECT_EQ(pin.flags & 0x800, 0u) << withInfo;
        EXPECT_EQ(Label(*again, CARD_PIN_NONE), withInfo ? "Vexlo Test Token" : "IDPrime") << withInfo;
    }
}

// ---- Initialisation and reset ---------------------------------------------------------------------

PinRecord SoPin()
{
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    // The same text form of the key that SetSerialNumber is given above, here for InitToken.
    const std::string text = "0x" + ToHex(dn::AdminKey());
    so.SetValue(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return so;
}

// Gives the tests a settings store with the profile's reset turned on. A test changes an entry
// before it calls Init, because the settings are taken up while InitToken runs.
class DotNetProfileInit : public ::testing::Test
{
protected:
    // Declared before the settings, so it is destroyed after them.
    ProfileSettingsGuard guard;
    GlobalSettings settings;
    void SetUp() override
    {
        settings.Install(true);
        settings["SmartCardProfile dotnet/Reset"] = "1";
    }
    // Runs InitToken as the administrator, with "dotnet" as the label. The label is passed as a
    // pointer into a local string, which is valid just until the call returns.
    CK_RV Init(CProfileDotNet& profile)
    {
        const std::string label = "dotnet";
        const ProfileBytes text{label.size(), reinterpret_cast<const uint8_t*>(label.data())};
        PinRecord so = SoPin();
        return profile.InitToken(&so, &text);
    }
};

TEST_F(DotNetProfileInit, ResetsTheCardAndSetsTheInitialPin)
{
    settings["SmartCardProfile dotnet/InitialPin"] = "4321";
    Card card;
    auto profile = card.Profile();
    TraceCapture trace;
    // Ends the test on failure, as the state below means nothing after a partial initialisation.
    ASSERT_EQ(Init(*profile), CKR_OK);
    dn::State& s = *card.bench.state;
    EXPECT_EQ(s.files.count("mscp\\uvninfo"), 0u) << "the labels are gone";
    // The cache file is not deleted but set back to zeros, so the update counter starts again from
    // 0.
    EXPECT_EQ(s.files["cardcf"].content, Bytes(6, 0));
    // The PIN is stored as the characters of the setting, not as the number 4321.
    EXPECT_EQ(s.roles[dn::kUserRole].value, Bytes({'4', '3', '2', '1'}));
    EXPECT_EQ(s.roles[dn::kPinRole].value, Bytes({'4', '3', '2', '1'})) << "the signature role";
    EXPECT_GE(s.garbageCollections, 1);
    // F152 is the call that deletes a container, and the reset makes it at least once for each of
    // the 15.
    EXPECT_GE(CallsOf(card.bench, "F152"), 15u);
    EXPECT_TRUE(trace.Contains("ProfileDotNet - Pin id 1 set to the initial pin"));
    EXPECT_TRUE(trace.Contains("ProfileDotNet - Pin id 4 set to the initial pin"));
    // A new profile sees the model's label.
    auto again = card.Profile();
    EXPECT_EQ(Label(*again, CARD_PIN_NONE), "IDPrime");
}

TEST_F(DotNetProfileInit, TheDefaultInitialPin)
{
    Card card;
    auto profile = card.Profile();
    ASSERT_EQ(Init(*profile), CKR_OK);
    // Without the setting the PIN falls back to four '0' characters, not to an empty value.
    EXPECT_EQ(card.bench.state->roles[dn::kUserRole].value, Bytes({'0', '0', '0', '0'}));
}

TEST_F(DotNetProfileInit, AFailedUnblockIsReturnedAfterTheCacheReset)
{
    // The card refuses every reference-data change.
    Card card(nullptr, dotnet_test::AnsweringMethod(0xE08A, FromHex("00D25D1C4697")));
    auto profile = card.Profile();
    // Drops the calls made while the profile was set up, so that the later count covers InitToken
    // alone.
    card.bench.card->ClearLog();
    // The baseline is taken here so that a collection made before Init does not pass for one of
    // its own.
    const int collections = card.bench.state->garbageCollections;
    EXPECT_NE(Init(*profile), CKR_OK);
    // The cache file must be zeroed although the call fails, since the card has been changed by
    // then and old cached data would no longer fit it.
    EXPECT_EQ(card.bench.state->files["cardcf"].content, Bytes(6, 0));
    EXPECT_GT(card.bench.state->garbageCollections, collections);
    // The reset of the profile configuration deletes containers; the
    // initialisation itself none after the failure.
    const size_t deletions = CallsOf(card.bench, "F152");
    card.bench.card->ClearLog();
    // The same failure without the profile's reset. No deletion may appear now, which ties those
    // counted above to the reset.
    settings["SmartCardProfile dotnet/Reset"] = "0";
    EXPECT_NE(Init(*profile), CKR_OK);
    EXPECT_EQ(CallsOf(card.bench, "F152"), 0u);
    EXPECT_GT(deletions, 0u);
}

TEST(DotNetProfileFactory, MakesTheProfileForTheDotNetDriverOnly)
{
    Bench bench;
    // The caller owns the profile that the factory returns, hence the unique_ptr; the driver stays
    // with the bench.
    std::unique_ptr<CProfile> profile(MakeProfileDotNet(bench.driver.get(), nullptr, nullptr, 0, 0));
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->GetProfileId(), PROFILE_ID_DOTNET);
    // Without a driver the factory answers with null and does not build a profile, so callers have
    // to test the result.
    EXPECT_EQ(MakeProfileDotNet(nullptr, nullptr, nullptr, 0, 0), nullptr);
}

} // namespace
} // namespace dotnet_profile_test
