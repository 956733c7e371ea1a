// The profile factory over test rows: card type, EF(DIR) content (made by
// openssl's ASN.1 generator), SELECT answers, MaxProfiles, IgnoreEFDIR and
// the reader's name decide which profiles the indexes 0, 1, 2 get.
#include "pkcs11/profiles/ProfileFactory.h"

#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace profile_test;

// These AIDs are hex text because they are used in two ways: to build EF(DIR) records and to name
// the applications that answer a SELECT on the fake card.
const char* const kAidPkcs15 = "A000000063504B43532D3135";
const char* const kAid7816 = "E828BD080F";
const char* const kAidGemSafe = "A0000000180A000001634200";
const char* const kAidGemSafe2 = "A0000000180F00000163000104";
const char* const kAidSeis = "A0000000374549442D3031";

// The profiles the test rows build: the id tells the candidate, the record
// is kept as given.
class TestProfile : public CProfile
{
public:
    TestProfile(CCard* card, CCache* cache, const uint8_t* record, uint64_t length, uint32_t id)
        : CProfile(card, cache, record, length)
    {
        // The base constructor takes no id, so it is set afterwards. Tests read it back with
        // GetProfileId to see which row of the tables built the profile.
        profileId = id;
    }
};

// Makers by profile id through the variant; a failing maker for id 99.
CProfile* MakeTest(CCard* card, CCache* cache, const uint8_t* record, uint64_t length, uint32_t variant)
{
    // Null stands for a construction that failed. The factory must then offer the element to
    // further candidates, which is why the row with this maker expects an ISO 7816-15 profile for
    // a PKCS#15 record.
    if (variant == 99)
        return nullptr;
    return new TestProfile(card, cache, record, length, variant);
}

// The module's tables with test makers: every row builds a profile with
// the id its own family would give.
struct TestTables
{
    // The two vectors own the rows that table points to, so table is valid only while this object
    // lives and the vectors stay unchanged.
    std::vector<ProfileTypeRow> types;
    std::vector<ProfileCandidateRow> candidates;
    ProfileFactoryTable table{};

    explicit TestTables(bool failingPkcs15 = false)
    {
        const ProfileFactoryTable& module = ProfileDefaultTable();
        for (size_t i = 0; i < module.typeCount; ++i)
        {
            // A copy is changed, so the module's own table keeps its makers. Card types and the
            // order of the rows stay as the module has them; just the maker and the variant are
            // replaced.
            ProfileTypeRow row = module.types[i];
            row.maker = &MakeTest;
            // The card types other than PIV and unsupported all get the MIFARE id, so a new type
            // in the module's table would need its own case here.
            row.variant = row.cardType == CARD_TYPE_PIV           ? PROFILE_ID_PIV
                          : row.cardType == CARD_TYPE_UNSUPPORTED ? PROFILE_ID_PLAIN
                                                                  : PROFILE_ID_MIFARE;
            types.push_back(row);
        }
        // Candidate numbers 1 to 6 and the ids of their profiles.
        const uint32_t ids[] = {0,
                                PROFILE_ID_PKCS15,
                                PROFILE_ID_7816_15,
                                PROFILE_ID_SEIS,
                                PROFILE_ID_PASSPORT,
                                PROFILE_ID_GEMSAFE,
                                PROFILE_ID_BUYPASS};
        for (size_t i = 0; i < module.candidateCount; ++i)
        {
            ProfileCandidateRow row = module.candidates[i];
            row.maker = &MakeTest;
            // The candidate's number is the index into ids, whose entry 0 is a filler: number 5
            // gives the GemSAFE id. A number above 6 would read behind the array, so a new
            // candidate needs a new entry.
            row.variant = failingPkcs15 && row.number == 1 ? 99 : ids[row.number];
            candidates.push_back(row);
        }
        // Done last, because adding rows can move a vector's storage and would leave these
        // pointers dangling.
        table = {types.data(), types.size(), candidates.data(), candidates.size()};
    }
};

struct FactoryCase
{
    const char* name;
    uint32_t cardType;
    std::vector<Bytes> efDir;
    std::vector<std::string> answeringAids;
    uint32_t maxProfiles;
    bool ignoreEfDir;
    const char* readerName;
    bool failingPkcs15;
    // The ids for index 0 onwards up to the first index without a profile; an empty list means
    // that not even index 0 gets one.
    std::vector<uint32_t> expected;
};

class ProfileFactoryTest : public ::testing::Test
{
protected:
    // Detect overwrites the global settings for each row, so they are guarded for the length of a
    // test.
    ProfileSettingsGuard settings;

    // The ids for the indexes 0, 1, 2 until one gives none; the records
    // kept; the commands the reader saw.
    std::vector<uint32_t> Detect(const FactoryCase& row, std::vector<std::string>* records = nullptr,
                                 size_t* commands = nullptr)
    {
        ProfileGlobalSettings().maxProfiles = row.maxProfiles;
        ProfileGlobalSettings().ignoreEfDir = row.ignoreEfDir;
        FakeReader reader(row.readerName);
        RecordingCard card(&reader);
        card.typeCode = row.cardType;
        Bytes dir;
        for (const Bytes& record : row.efDir)
            dir.insert(dir.end(), record.begin(), record.end());
        // Without records the file is not created at all, so the rows with an empty list stand for
        // a card that has no EF(DIR), not for one with an empty file.
        if (!dir.empty())
            card.files["3F002F00"] = dir;
        for (const std::string& aid : row.answeringAids)
            card.answeringAids.insert(aid);
        // GET DATA of the UID is refused unless the reader says contactless.
        reader.answer = [](const Bytes& command) -> uint16_t
        { return command.size() >= 2 && command[0] == 0xFF && command[1] == 0xCA ? 0x6A81 : 0x9000; };
        TestTables tables(row.failingPkcs15);
        // One detection run serves all three indexes, because a later index goes on from what the
        // earlier ones found. A new run for each index would lose that state.
        ProfileDetection run;
        std::vector<uint32_t> ids;
        for (uint64_t index = 0; index < 3; ++index)
        {
            std::unique_ptr<CProfile> profile(CreateProfileFrom(tables.table, &card, nullptr, index, run));
            if (!profile)
                break;
            EXPECT_EQ(index, profile->profileIndex);
            ids.push_back(profile->GetProfileId());
            if (records != nullptr)
                records->push_back(Hex(profile->efDirRecord.data, profile->efDirRecord.length));
        }
        if (commands != nullptr)
            *commands = reader.sent.size();
        return ids;
    }
};

TEST_F(ProfileFactoryTest, CardTypeEfDirAndSelectDecideTheProfiles)
{
    const Bytes pkcs15 = OpensslDirRecord(kAidPkcs15, "PKCS15", "3F005015");
    const Bytes pkcs15b = OpensslDirRecord(kAidPkcs15, "Second", "3F005016");
    const Bytes iso = OpensslDirRecord(kAid7816, "eID", "3F004400");
    const Bytes gemsafe = OpensslDirRecord(kAidGemSafe, "GemSAFE");
    ASSERT_FALSE(pkcs15.empty());
    // The rows keep just a pointer to this text, so it has to live as long as they do.
    const std::string pcsc = "Test Reader 0";
    // Several rows put the ISO 7816-15 record first in EF(DIR) and still expect PKCS#15 at index
    // 0: the order of the candidates wins over the order in the file. With EF(DIR) ignored, the
    // same records count for nothing and the one AID that answers SELECT decides.
    const FactoryCase cases[] = {
        {"card type decides, whatever EF(DIR) holds",
         CARD_TYPE_PIV,
         {pkcs15},
         {},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_PIV}},
        {"unsupported card: plain profile",
         CARD_TYPE_UNSUPPORTED,
         {},
         {},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_PLAIN}},
        {"PKCS#15 then ISO 7816-15",
         CARD_TYPE_CARDOS,
         {iso, pkcs15},
         {},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_PKCS15, PROFILE_ID_7816_15}},
        {"MaxProfiles 1",
         CARD_TYPE_CARDOS,
         {iso, pkcs15},
         {},
         1,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_PKCS15}},
        {"two PKCS#15 applications",
         CARD_TYPE_CARDOS,
         {pkcs15, pkcs15b},
         {},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_PKCS15, PROFILE_ID_PKCS15}},
        {"GemSAFE element",
         CARD_TYPE_GEMPLUS_GPK,
         {gemsafe},
         {},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_GEMSAFE}},
        {"no EF(DIR): SELECT finds SEIS, nothing at index 1",
         CARD_TYPE_SETEC,
         {},
         {kAidSeis},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_SEIS}},
        {"GemSAFE by its second AID",
         CARD_TYPE_SETEC,
         {},
         {kAidGemSafe2},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_GEMSAFE}},
        {"IgnoreEFDIR: only SELECT, one profile",
         CARD_TYPE_CARDOS,
         {iso, pkcs15},
         {kAid7816},
         3,
         true,
         pcsc.c_str(),
         false,
         {PROFILE_ID_7816_15}},
        {"nothing answers", CARD_TYPE_CARDOS, {}, {}, 3, false, pcsc.c_str(), false, {}},
        {"a failed construction passes the element on",
         CARD_TYPE_CARDOS,
         {pkcs15},
         {},
         3,
         false,
         pcsc.c_str(),
         true,
         {PROFILE_ID_7816_15}},
        {"unknown card in a contactless reader",
         CARD_TYPE_PLAIN,
         {pkcs15},
         {},
         3,
         false,
         "ACS ACR122U PICC Contactless 0",
         false,
         {PROFILE_ID_MIFARE}},
        {"unknown card in a contact reader",
         CARD_TYPE_PLAIN,
         {pkcs15},
         {},
         3,
         false,
         pcsc.c_str(),
         false,
         {PROFILE_ID_PKCS15}},
    };
    for (const FactoryCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, Detect(row));
    }
}

TEST_F(ProfileFactoryTest, EachProfileKeepsItsOwnElement)
{
    const Bytes first = OpensslDirRecord(kAidPkcs15, "First", "3F005015");
    const Bytes second = OpensslDirRecord(kAidPkcs15, "Second", "3F005016");
    const Bytes gemsafe = OpensslDirRecord(kAidGemSafe, "GemSAFE");
    std::vector<std::string> records;
    TraceCapture trace;
    // The row's expected list stays empty because this test compares the ids itself.
    const FactoryCase row{
        "", CARD_TYPE_CARDOS, {first, second, gemsafe}, {}, 3, false, "Test Reader 0", false, {}};
    EXPECT_EQ(std::vector<uint32_t>({PROFILE_ID_PKCS15, PROFILE_ID_PKCS15, PROFILE_ID_GEMSAFE}),
              Detect(row, &records));
    // The two PKCS#15 profiles share an AID, so only the kept records show that each got its own
    // element. The GemSAFE profile is built with no record, although its element was in EF(DIR).
    EXPECT_EQ(std::vector<std::string>({Hex(first), Hex(second), ""}), records);
    EXPECT_TRUE(trace.Contains("Profile - EF(DIR) element " + std::to_string(first.size()) + " bytes (1)"));
    EXPECT_TRUE(trace.Contains("Profile - Found 5 (2)"));
}

TEST_F(ProfileFactoryTest, ContactlessReaderNameSendsNothing)
{
    // Starts at a value other than 0, so the 0 expected below can only have been written by
    // Detect.
    size_t commands = 99;
    const FactoryCase row{"", CARD_TYPE_PLAIN, {}, {}, 3, false, "Reader -CL 1", false, {}};
    EXPECT_EQ(std::vector<uint32_t>({PROFILE_ID_MIFARE}), Detect(row, nullptr, &commands));
    EXPECT_EQ(0u, commands);

    // Without the name, the card's answer to GET DATA tells.
    FakeReader reader("Plain Reader");
    RecordingCard card(&reader);
    EXPECT_TRUE(IsContactlessCard(&card));
    // Exactly one command is sent, and its first four bytes are FF CA 00 00. Once the reader
    // answers it with 6A81, the same card no longer counts as contactless.
    ASSERT_EQ(1u, reader.sent.size());
    EXPECT_EQ("FFCA0000", Hex(reader.sent[0].command).substr(0, 8));
    reader.answer = [](const Bytes&) -> uint16_t { return 0x6A81; };
    EXPECT_FALSE(IsContactlessCard(&card));
    // The name alone does not settle it: with false as the second argument, a reader with
    // "Contactless" in its name gives false.
    FakeReader other("Reader Contactless", false);
    RecordingCard otherCard(&other);
    EXPECT_FALSE(IsContactlessCard(&otherCard));
}

TEST_F(ProfileFactoryTest, DetectionRunsOfTwoCardsStayApart)
{
    ProfileGlobalSettings().maxProfiles = 3;
    const Bytes pkcs15 = OpensslDirRecord(kAidPkcs15, "A", "3F005015");
    const Bytes iso = OpensslDirRecord(kAid7816, "B", "3F004400");
    FakeReader readerA("Reader A"), readerB("Reader B");
    RecordingCard cardA(&readerA), cardB(&readerB);
    cardA.typeCode = cardB.typeCode = CARD_TYPE_CARDOS;
    Bytes both = pkcs15;
    both.insert(both.end(), iso.begin(), iso.end());
    cardA.files["3F002F00"] = both;
    cardB.files["3F002F00"] = pkcs15;
    TestTables tables;
    // The calls for the two cards are interleaved on purpose. If the elements found were kept in
    // one place for both, the detection on card B would replace those of card A, and a1 would not
    // get the ISO 7816-15 record.
    ProfileDetection runA, runB;
    std::unique_ptr<CProfile> a0(CreateProfileFrom(tables.table, &cardA, nullptr, 0, runA));
    std::unique_ptr<CProfile> b0(CreateProfileFrom(tables.table, &cardB, nullptr, 0, runB));
    std::unique_ptr<CProfile> a1(CreateProfileFrom(tables.table, &cardA, nullptr, 1, runA));
    std::unique_ptr<CProfile> b1(CreateProfileFrom(tables.table, &cardB, nullptr, 1, runB));
    ASSERT_TRUE(a0 && b0 && a1);
    EXPECT_EQ(PROFILE_ID_7816_15, a1->GetProfileId());
    EXPECT_EQ(Hex(iso), Hex(a1->efDirRecord.data, a1->efDirRecord.length));
    // Card B has a single element, which b0 has used, so index 1 gives nothing even though card A
    // still had a second one.
    EXPECT_FALSE(b1);
}

TEST_F(ProfileFactoryTest, ModuleTableBuildsOnlyWhatExists)
{
    FakeReader reader;
    RecordingCard card(&reader);
    // The same run is used for three card types in turn. Asking for index 0 therefore has to start
    // the detection afresh and not reuse what the previous card type left behind.
    ProfileDetection run;
    card.typeCode = CARD_TYPE_UNSUPPORTED;
    std::unique_ptr<CProfile> plain(CreateProfile(&card, nullptr, 0, run));
    ASSERT_TRUE(plain);
    EXPECT_EQ(PROFILE_ID_PLAIN, plain->GetProfileId());
    EXPECT_FALSE(CreateProfile(&card, nullptr, 1, run));

    // A PKCS#15 card gets the PKCS#15 profile with its EF(DIR) path.
    card.typeCode = CARD_TYPE_CARDOS;
    card.files["3F002F00"] = OpensslDirRecord(kAidPkcs15, "PKCS15", "3F005015");
    // The application also answers SELECT by its AID, not just through its record in EF(DIR).
    card.answeringAids.insert(kAidPkcs15);
    std::unique_ptr<CProfile> pkcs15(CreateProfile(&card, nullptr, 0, run));
    ASSERT_TRUE(pkcs15);
    EXPECT_EQ(PROFILE_ID_PKCS15, pkcs15->GetProfileId());
    EXPECT_EQ(Hex(pkcs15->applicationPath.data, pkcs15->applicationPath.length), "3F005015");
    // A family that is not built: the handler's fallback runs.
    card.typeCode = CARD_TYPE_PIV;
    EXPECT_FALSE(CreateProfile(&card, nullptr, 0, run));
}

} // namespace
