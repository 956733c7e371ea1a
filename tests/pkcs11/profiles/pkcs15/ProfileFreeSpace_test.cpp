// The free space of the PKCS#15 profile: the list rules of EF(UnusedSpace)
// as tables, then allocation and release on the simulated CardOS card with
// the PKCS#15 image of tests/data/cardos-pkcs15/, whose EF(UnusedSpace) and
// spare file the tests add with OpenSSL-made DER; every file the profile
// writes back is checked with `openssl asn1parse`.
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"
#include "pkcs11/profiles/pkcs15/ProfileFreeSpace.h"

#include "Pkcs15CardSupport.h"
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using cardsim::Bytes;
using profile_test::Asn1Parse;

using profile_test::OpensslDer;

const uint8_t kFileA[] = {0x3F, 0x00, 0x50, 0x15, 0x47, 0x00};
const uint8_t kFileB[] = {0x3F, 0x00, 0x50, 0x15, 0x47, 0x01};
const uint8_t kAuth1[] = {0x01};
const uint8_t kAuth2[] = {0x02};

Pkcs15UnusedSpace Entry(const uint8_t* path, uint64_t index, uint64_t length)
{
    Pkcs15UnusedSpace entry;
    entry.path.efidOrPath = DerValue{path, 6};
    entry.path.index = DerSmallInteger{index, 1};
    entry.path.length = DerSmallInteger{length, 1};
    return entry;
}

CardPath Area(const uint8_t* path, uint64_t index, uint64_t length)
{
    CardPath area;
    area.SetPath(path, 6);
    area.reference = index;
    area.size = length;
    return area;
}

struct Range
{
    uint64_t index;
    uint64_t length;
};

std::vector<Range> Ranges(const Pkcs15SpaceList& list)
{
    std::vector<Range> out;
    for (uint64_t i = 0; i < list.count; ++i)
        out.push_back({list.entries[i].path.index.value, list.entries[i].path.length.value});
    return out;
}

bool operator==(const Range& a, const Range& b)
{
    return a.index == b.index && a.length == b.length;
}

void PrintTo(const Range& r, std::ostream* os)
{
    *os << r.length << "@" << r.index;
}

// ---- The list rules -------------------------------------------------------------------------

TEST(FreeSpaceList, MergeJoinsTouchingAndOverlappingRangesOfOneFile)
{
    struct Case
    {
        const char* name;
        std::vector<Pkcs15UnusedSpace> entries;
        std::vector<Range> expected;
    };
    const Case cases[] = {
        {"touching", {Entry(kFileA, 200, 100), Entry(kFileA, 300, 100)}, {{200, 200}}},
        {"overlapping, later first", {Entry(kFileA, 250, 100), Entry(kFileA, 200, 60)}, {{200, 150}}},
        {"gap stays", {Entry(kFileA, 0, 10), Entry(kFileA, 11, 10)}, {{0, 10}, {11, 10}}},
        {"other file stays", {Entry(kFileA, 0, 10), Entry(kFileB, 10, 10)}, {{0, 10}, {10, 10}}},
        {"third joins after the second widened",
         {Entry(kFileA, 0, 10), Entry(kFileA, 30, 10), Entry(kFileA, 10, 20)},
         {{0, 40}}},
    };
    for (const Case& c : cases)
    {
        auto list = std::make_unique<Pkcs15SpaceList>();
        for (const Pkcs15UnusedSpace& e : c.entries)
            list->entries[list->count++] = e;
        pkcs15space::Merge(list.get());
        EXPECT_EQ(Ranges(*list), c.expected) << c.name;
    }
}

TEST(FreeSpaceList, TakingAndGivingBack)
{
    auto list = std::make_unique<Pkcs15SpaceList>();
    list->entries[list->count++] = Entry(kFileA, 0, 120);
    CardPath area;
    pkcs15space::TakeArea(list.get(), 0, 50, &area);
    EXPECT_EQ(area.reference, 0u);
    EXPECT_EQ(area.size, 50u);
    ASSERT_EQ(area.length, 6u);
    EXPECT_EQ(Ranges(*list), (std::vector<Range>{{50, 70}}));

    // The rest taken exactly: the entry goes.
    CardPath rest;
    pkcs15space::TakeArea(list.get(), 0, 70, &rest);
    EXPECT_EQ(rest.reference, 50u);
    EXPECT_EQ(rest.size, 70u);
    EXPECT_EQ(list->count, 0u);

    // A whole-file entry taken whole.
    list->entries[list->count++] = Entry(kFileB, 0, 0);
    CardPath whole;
    pkcs15space::TakeArea(list.get(), 0, 0, &whole);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(whole.length, 6u);
    EXPECT_EQ(whole.path[5], 0x01);

    // An area between two entries joins the three into one.
    list->entries[list->count++] = Entry(kFileA, 0, 40);
    list->entries[list->count++] = Entry(kFileA, 60, 40);
    EXPECT_TRUE(pkcs15space::GiveBack(list.get(), Area(kFileA, 40, 20)));
    EXPECT_EQ(Ranges(*list), (std::vector<Range>{{0, 100}}));
    // One that ends where the entry starts grows it downward; one of
    // another file or apart is not taken.
    list->entries[0] = Entry(kFileA, 100, 20);
    EXPECT_TRUE(pkcs15space::GiveBack(list.get(), Area(kFileA, 80, 20)));
    EXPECT_EQ(Ranges(*list), (std::vector<Range>{{80, 40}}));
    EXPECT_FALSE(pkcs15space::GiveBack(list.get(), Area(kFileB, 120, 20)));
    EXPECT_FALSE(pkcs15space::GiveBack(list.get(), Area(kFileA, 0, 20)));
    EXPECT_TRUE(pkcs15space::NamesFile(*list, Area(kFileA, 0, 0)));
    EXPECT_FALSE(pkcs15space::NamesFile(*list, Area(kFileB, 0, 0)));

    // A full table takes no new entry (48).
    const CardPath spare = Area(kFileB, 0, 10);
    while (list->count < PKCS15_MAX_UNUSED_SPACE)
        ASSERT_EQ(pkcs15space::AddEntry(list.get(), spare, DerValue{kAuth1, 1}, 0), CKR_OK);
    EXPECT_EQ(pkcs15space::AddEntry(list.get(), spare, DerValue{kAuth1, 1}, 0), CKR_DEVICE_ERROR);
}

TEST(FreeSpaceList, EntryAccessDecidesWhichObjectsItTakes)
{
    const DerValue auth1{kAuth1, 1};
    const DerValue auth2{kAuth2, 1};
    const uint8_t read[] = {0x80}, update[] = {0x40}, execute[] = {0x20};
    const auto rule = [](Pkcs15UnusedSpace* e, const uint8_t* mode, uint64_t kind, const DerValue& authId)
    {
        Pkcs15AccessControlRule& r = e->rules.rules[e->rules.count++];
        r.accessMode = DerValue{mode, 1};
        r.condition.kind = kind;
        r.condition.authId = authId;
    };
    const uint64_t pub = 0, priv = PKCS15_SPACE_PRIVATE, onCard = PKCS15_SPACE_KEY_ON_CARD;

    Pkcs15UnusedSpace open = Entry(kFileA, 0, 10);
    EXPECT_TRUE(pkcs15space::EntrySuits(open, auth1, priv));
    Pkcs15UnusedSpace byAuth = open;
    byAuth.authId = auth1;
    EXPECT_TRUE(pkcs15space::EntrySuits(byAuth, auth1, pub));
    EXPECT_FALSE(pkcs15space::EntrySuits(byAuth, auth2, pub));

    struct Case
    {
        const char* name;
        std::vector<std::pair<const uint8_t*, uint64_t>> rules; // mode, condition kind (authId 01)
        bool pub, priv, onCard;
    };
    const Case cases[] = {
        {"update by 01", {{update, kPkcs15ConditionAuthId}}, true, false, false},
        {"read by 01", {{read, kPkcs15ConditionAuthId}}, false, true, false},
        {"execute by 01", {{execute, kPkcs15ConditionAuthId}}, false, false, true},
        {"read always", {{read, kPkcs15ConditionAlways}}, true, false, true},
        {"or-list", {{read, kPkcs15ConditionOr}}, false, false, true},
    };
    for (const Case& c : cases)
    {
        Pkcs15UnusedSpace e = open;
        for (const auto& [mode, kind] : c.rules)
            rule(&e, mode, kind, auth1);
        EXPECT_EQ(pkcs15space::EntrySuits(e, auth1, pub), c.pub) << c.name;
        EXPECT_EQ(pkcs15space::EntrySuits(e, auth1, priv), c.priv) << c.name;
        EXPECT_EQ(pkcs15space::EntrySuits(e, auth1, onCard), c.onCard) << c.name;
    }
    // A rule of another PIN does not admit objects of PIN 01.
    Pkcs15UnusedSpace other = open;
    rule(&other, read, kPkcs15ConditionAuthId, auth2);
    EXPECT_FALSE(pkcs15space::EntrySuits(other, auth1, priv));
}

// ---- On the card --------------------------------------------------------------------------

// One EF(UnusedSpace) entry made by OpenSSL: path, index, length, and an
// optional authId and rule (mode bits as hex, for that authId).
std::string EntryConf(const std::string& name, const std::string& pathHex, int index, int length,
                      const std::string& authHex = "", const std::string& modeBits = "")
{
    std::string conf = "[" + name + "]\npath = SEQUENCE:" + name + "_path\n";
    if (!authHex.empty())
        conf += "auth = FORMAT:HEX,OCTETSTRING:" + authHex + "\n";
    if (!modeBits.empty())
        conf += "rules = SEQUENCE:" + name + "_rules\n";
    conf += "[" + name + "_path]\np = FORMAT:HEX,OCTETSTRING:" + pathHex +
            "\ni = INTEGER:" + std::to_string(index) + "\nl = IMPLICIT:0C,INTEGER:" + std::to_string(length) +
            "\n";
    if (!modeBits.empty())
        conf += "[" + name + "_rules]\nr = SEQUENCE:" + name + "_rule\n[" + name +
                "_rule]\nm = FORMAT:BITLIST,BITSTRING:" + modeBits +
                "\nc = FORMAT:HEX,OCTETSTRING:" + authHex + "\n";
    return conf;
}

Bytes EncodeEntry(const std::string& conf)
{
    // The first section is the entry.
    const std::string name = conf.substr(1, conf.find(']') - 1);
    return OpensslDer("asn1 = SEQUENCE:" + name + "\n" + conf);
}

// The simulated CardOS 4.3 card with the PKCS#15 image, two spare files of
// 200 bytes (4700 and 4701) and, when given, an EF(UnusedSpace) of 512
// bytes holding the entries.
class FreeSpaceCard : public ::testing::Test
{
protected:
    void TearDown() override
    {
        profile.reset();
        driver.reset();
        reader.reset();
    }

    bool Open(const std::vector<Bytes>* entries)
    {
        card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(4));
        std::string error;
        if (!cardsim::LoadCardImage(*card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
        {
            ADD_FAILURE() << error;
            return false;
        }
        App().AddTransparent(0x4700, Bytes(200, 0xEE));
        App().AddTransparent(0x4701, Bytes(200, 0xEE));
        if (entries != nullptr)
        {
            Bytes content;
            for (const Bytes& e : *entries)
                content.insert(content.end(), e.begin(), e.end());
            content.resize(512, 0x00);
            App().AddTransparent(0x5033, content);
        }
        return profile_test::OpenPkcs15Profile(card.get(), &reader, &driver, &profile);
    }
    cardsim::File& App() { return profile_test::Pkcs15App(*card); }
    cardsim::File* Ef(uint16_t fid) { return App().Child(fid); }
    // The entries of the card's EF(UnusedSpace) as decoded by the profile.
    std::vector<Range> CardRanges()
    {
        cardsim::File* file = Ef(0x5033);
        if (file == nullptr)
            return {};
        content = file->content;
        auto list = std::make_unique<Pkcs15SpaceList>();
        EXPECT_EQ(profile->DecodeUnusedSpaceFile(content.data(), content.size(), list.get()), CKR_OK);
        return Ranges(*list);
    }
    // The written entries without the end mark and padding, parsed by OpenSSL.
    std::string ParsedUnusedSpace()
    {
        const Bytes& all = Ef(0x5033)->content;
        Bytes entries;
        for (size_t at = 0; at + 1 < all.size() && all[at] == 0x30;)
        {
            const size_t size = 2 + all[at + 1];
            entries.insert(entries.end(), all.begin() + at, all.begin() + at + size);
            at += size;
        }
        return Asn1Parse(entries);
    }

    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> driver;
    std::unique_ptr<CProfilePKCS15> profile;
    Bytes content;
};

TEST_F(FreeSpaceCard, AllocatesFromTheLastSuitableEntryAndGivesTheAreaBack)
{
    const std::vector<Bytes> entries = {
        EncodeEntry(EntryConf("a", "3F0050154701", 0, 200, "01", "0,1")),
        EncodeEntry(EntryConf("b", "3F0050154700", 0, 120)),
    };
    ASSERT_FALSE(entries[0].empty());
    ASSERT_TRUE(Open(&entries));
    const DerValue auth1{kAuth1, 1};
    PinRecord pin;

    CardPath area;
    area.size = 50;
    ASSERT_EQ(profile->AllocateArea(PKCS15_OBJECT_DATA, 0, auth1, &pin, &area), CKR_OK);
    EXPECT_EQ(Bytes(area.path, area.path + area.length), Bytes(kFileA, kFileA + 6));
    EXPECT_EQ(area.reference, 0u);
    EXPECT_EQ(area.size, 50u);
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{0, 200}, {50, 70}}));
    const std::string parsed = ParsedUnusedSpace();
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("BIT STRING"), std::string::npos) << parsed;

    // 100 bytes no longer fit the last entry; the private object of PIN 01
    // fits the entry with its read rule.
    CardPath secret;
    secret.size = 100;
    ASSERT_EQ(profile->AllocateArea(PKCS15_OBJECT_DATA, PKCS15_SPACE_PRIVATE, auth1, &pin, &secret), CKR_OK);
    EXPECT_EQ(secret.path[5], 0x01);
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{100, 100}, {50, 70}}));

    // Back again: both areas join their entries.
    ASSERT_EQ(profile->ReleaseArea(0, auth1, &area, &pin), CKR_OK);
    ASSERT_EQ(profile->ReleaseArea(PKCS15_SPACE_PRIVATE, auth1, &secret, &pin), CKR_OK);
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{0, 200}, {0, 120}}));
    EXPECT_NE(ParsedUnusedSpace().find("rc=0"), std::string::npos);
}

TEST_F(FreeSpaceCard, ReleasedAreasWithoutNeighbourGetEntryAndRule)
{
    // Only a 20-byte entry: the released areas do not touch it.
    const std::vector<Bytes> entries = {EncodeEntry(EntryConf("a", "3F0050154701", 180, 20))};
    ASSERT_TRUE(Open(&entries));
    const DerValue auth1{kAuth1, 1};
    PinRecord pin;

    CardPath secret = Area(kFileA, 100, 40);
    ASSERT_EQ(profile->ReleaseArea(PKCS15_SPACE_PRIVATE, auth1, &secret, &pin), CKR_OK);
    CardPath open = Area(kFileB, 0, 60);
    ASSERT_EQ(profile->ReleaseArea(0, auth1, &open, &pin), CKR_OK);
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{180, 20}, {100, 40}, {0, 60}}));
    // The released bytes are erased.
    const uint8_t erase = profile->GetEraseByte();
    EXPECT_EQ(Bytes(Ef(0x4700)->content.begin() + 100, Ef(0x4700)->content.begin() + 140), Bytes(40, erase));
    EXPECT_EQ(Ef(0x4700)->content[99], 0xEE);

    auto list = std::make_unique<Pkcs15SpaceList>();
    ASSERT_EQ(profile->DecodeUnusedSpaceFile(content.data(), content.size(), list.get()), CKR_OK);
    ASSERT_EQ(list->count, 3u);
    // Private: read and update for authId 01; public: update only.
    const Pkcs15UnusedSpace& p = list->entries[1];
    ASSERT_EQ(p.rules.count, 1u);
    EXPECT_EQ(p.rules.rules[0].accessMode.data[0], 0xC0);
    EXPECT_EQ(p.rules.rules[0].condition.kind, kPkcs15ConditionAuthId);
    EXPECT_TRUE(pkcs15space::SameBytes(p.authId, auth1));
    const Pkcs15UnusedSpace& q = list->entries[2];
    ASSERT_EQ(q.rules.count, 1u);
    EXPECT_EQ(q.rules.rules[0].accessMode.data[0], 0x40);

    // OpenSSL reads what was written: the rule's BIT STRING and authId.
    const std::string parsed = ParsedUnusedSpace();
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("[HEX DUMP]:01"), std::string::npos) << parsed;
}

TEST_F(FreeSpaceCard, WholeFileNamedByNoEntryIsDeletedAndNoSuitableEntryMakesANewFile)
{
    const std::vector<Bytes> entries = {EncodeEntry(EntryConf("a", "3F0050154701", 180, 20, "02", "1"))};
    ASSERT_TRUE(Open(&entries));
    const DerValue auth1{kAuth1, 1};
    PinRecord pin;

    CardPath whole = Area(kFileA, 0, 0);
    ASSERT_EQ(profile->ReleaseArea(0, auth1, &whole, &pin), CKR_OK);
    EXPECT_EQ(Ef(0x4700), nullptr);
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{180, 20}}));

    // The only entry belongs to PIN 02: a new file is made instead, and
    // releasing exactly that area only forgets it.
    CardPath area;
    area.size = 64;
    ASSERT_EQ(profile->AllocateArea(PKCS15_OBJECT_DATA, 0, auth1, &pin, &area), CKR_OK);
    ASSERT_GE(area.length, 2u);
    const uint16_t fid = static_cast<uint16_t>(area.path[area.length - 2] << 8 | area.path[area.length - 1]);
    cardsim::File* made = Ef(fid);
    ASSERT_NE(made, nullptr) << std::hex << fid;
    EXPECT_EQ(made->content.size(), 64u);
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{180, 20}}));
    ASSERT_EQ(profile->ReleaseArea(0, auth1, &area, &pin), CKR_OK);
    EXPECT_NE(Ef(fid), nullptr);
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{180, 20}}));
}

TEST_F(FreeSpaceCard, WithoutUnusedSpaceANewFileIsMadeAndDeletedWithTheObject)
{
    ASSERT_TRUE(Open(nullptr));
    const DerValue auth1{kAuth1, 1};
    PinRecord pin;
    CardPath area;
    area.size = 100;
    ASSERT_EQ(profile->AllocateArea(PKCS15_OBJECT_DATA, 0, auth1, &pin, &area), CKR_OK);
    EXPECT_FALSE(profile->HasUnusedSpace() && Ef(0x5033) != nullptr);
    const uint16_t fid = static_cast<uint16_t>(area.path[area.length - 2] << 8 | area.path[area.length - 1]);
    ASSERT_NE(Ef(fid), nullptr);
    EXPECT_EQ(Ef(fid)->content.size(), 100u);
    profile->ForgetPendingArea();
    ASSERT_EQ(profile->ReleaseArea(0, auth1, &area, &pin), CKR_OK);
    EXPECT_EQ(Ef(fid), nullptr);
}

// A reset value named 5033 gives the list the reset starts from, in place
// of the card's file; one that is no hex text fails the reset and leaves
// the file as it was.
TEST_F(FreeSpaceCard, ResetStartsFromTheResetValueOfTheFreeSpaceFile)
{
    const std::vector<Bytes> onCard = {EncodeEntry(EntryConf("a", "3F0050154701", 0, 200, "03", "1"))};
    ASSERT_TRUE(Open(&onCard));
    Bytes reset = EncodeEntry(EntryConf("r", "3F0050154700", 5, 20, "03", "1"));
    const Bytes second = EncodeEntry(EntryConf("s", "3F0050154701", 30, 40, "03", "1"));
    reset.insert(reset.end(), second.begin(), second.end());
    ScopedEnvironment environment;
    PinRecord so;
    so.pinType = CARD_PIN_USER1;
    so.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    ASSERT_EQ(profile->VerifyPin(&so, true), CKR_OK);
    so.verified = 1;
    so.SetValue(nullptr, 0);

    environment.Set("uvnreset", "5033=0XY1");
    const Bytes before = Ef(0x5033)->content;
    EXPECT_EQ(profile->ResetUnusedSpace(&so), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Ef(0x5033)->content, before);

    environment.Set("uvnreset", "5033=" + cardsim::ToHex(reset));
    ASSERT_EQ(profile->ResetUnusedSpace(&so), CKR_OK);
    // The entries of the SO PIN (03) stay as the reset value gives them.
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{5, 20}, {30, 40}}));
    EXPECT_EQ(Ef(0x5033)->content.size(), 512u);
}

TEST_F(FreeSpaceCard, ResetMakesTheResetPinsEntriesWholeFilesAndDropsBadOnes)
{
    const std::vector<Bytes> entries = {
        EncodeEntry(EntryConf("a", "3F0050154700", 20, 40, "01", "0,1")),
        EncodeEntry(EntryConf("b", "3F0050154700", 100, 10, "01", "0,1")),
        EncodeEntry(EntryConf("c", "3F0050154777", 0, 10)),
        EncodeEntry(EntryConf("d", "3F0050154701", 0, 10, "03", "1")),
    };
    ASSERT_TRUE(Open(&entries));
    // The reset PIN here is user PIN 1, logged in.
    PinRecord so;
    so.pinType = CARD_PIN_USER1;
    so.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    ASSERT_EQ(profile->VerifyPin(&so, true), CKR_OK);
    so.verified = 1;
    so.SetValue(nullptr, 0);
    ASSERT_EQ(profile->ResetUnusedSpace(&so), CKR_OK);
    // The entries of 4700 (PIN 1, the reset PIN) become the whole erased
    // file; the second of the same file and the missing file 4777 go; the
    // entry of the SO PIN (03) stays as it was.
    EXPECT_EQ(CardRanges(), (std::vector<Range>{{0, 200}, {0, 10}}));
    EXPECT_EQ(Ef(0x4700)->content, Bytes(200, profile->GetEraseByte()));
    EXPECT_EQ(Ef(0x5033)->content.size(), 512u);
    EXPECT_NE(ParsedUnusedSpace().find("rc=0"), std::string::npos);
}

} // namespace
