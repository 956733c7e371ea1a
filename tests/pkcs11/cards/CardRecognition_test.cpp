// Card recognition: the mask rules, the ATR tables, the order in which the
// families are tried, the card types the configuration names and what
// CreateCard writes back, with simulated cards in an in-process reader.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"

#include "cardsim/AtrOnlyCards.h"
#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "foundation/config/CConfig.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::AtrOnlyCard;
using cardsim::Card;
using cardsim::SimReader;

TEST(CardAtrMask, WildcardsPrefixesAndListEntries)
{
    struct Case
    {
        const char* mask;
        const char* atr;
        size_t count;
        bool matches;
    };
    const Case cases[] = {
        {"3B951840FF620-0-0-0-", "3B951840FF6201020104", 20, true},
        {"3B951840FF620-0-010-", "3B951840FF6201020104", 20, true},
        {"3B951840FF620-0-010-", "3B951840FF6201020204", 20, false},
        // Lower-case letters are wildcards; lower-case ATR text is never
        // compared.
        {"3b951840ff62", "3B951840FF62", 12, true},
        {"3Bxx18", "3B9518", 6, true},
        {"3B9518", "3b9518", 6, true},
        // A shorter mask matches as a prefix; positions past the ATR are not
        // compared.
        {"3B95", "3B951840", 4, true},
        {"3B951840FF62", "3B95", 12, true},
        {"3B96", "3B951840", 4, false},
        {"3B95", "3B961840", 2, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CardMatchAtrMask(c.mask, c.atr, c.count), c.matches) << c.mask << " " << c.atr;

    struct ListCase
    {
        const char* list;
        const char* atr;
        bool matches;
    };
    const ListCase lists[] = {
        {"3B1111;3B9518", "3B951840", true},
        {"3B1111;3B9518;", "3B951840", true},
        // Entries of four characters or fewer are ignored.
        {"3B6E", "3B6E0000", false},
        {"3B6E;3B6E0", "3B6E0000", true},
        {"3B;;3B95", "3B951840", false},
        {"", "3B951840", false},
        {"3B951840FF;3B8C80", "3B8C800150", true},
    };
    for (const ListCase& c : lists)
        EXPECT_EQ(CardMatchAtrList(c.list, c.atr), c.matches) << c.list << " " << c.atr;
}

TEST(CardAtrMask, EveryFamilySampleFindsItsFamilyHighestIndexFirst)
{
    const CardFamily* families = CardBuiltInFamilies();
    for (const cardsim::AtrSample& sample : cardsim::RecognitionSamples())
    {
        const int index = CardFindFamily(sample.atrHex.c_str(), CARD_FAMILY_COUNT - 1);
        EXPECT_EQ(index < 0 ? std::string() : families[index].name, sample.family) << sample.atrHex;
    }
    // The eGate example fits the Cryptoflex mask too: that family comes next.
    const char* both = "3B951840FF6201020104";
    ASSERT_EQ(std::string(families[CardFindFamily(both, 20)].name), "eGate");
    EXPECT_EQ(std::string(families[CardFindFamily(both, CardFindFamily(both, 20) - 1)].name), "Cryptoflex");
}

const CardAtrEntry kTable[] = {
    {"3B6E00;3B9F94", "Maker", "Model A", 0, 0, 0},
    {"3B7D", "Ignored", "Never", 9, 9, 9},
    {"3B7D96", nullptr, "Model B", 2, 10, 0x40},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

TEST(CardAtrTable, MasksJoinAndTheFirstMatchingRowApplies)
{
    uint64_t size = 0;
    ASSERT_EQ(CardAtrTableGetMasks(kTable, nullptr, &size), CKR_OK);
    EXPECT_EQ(size, std::string("3B6E00;3B9F94;3B7D;3B7D96;").size() + 1);
    std::string joined(size, 'x');
    uint64_t room = size - 1;
    EXPECT_EQ(CardAtrTableGetMasks(kTable, joined.data(), &room), CKR_BUFFER_TOO_SMALL);
    room = size;
    ASSERT_EQ(CardAtrTableGetMasks(kTable, joined.data(), &room), CKR_OK);
    EXPECT_STREQ(joined.c_str(), "3B6E00;3B9F94;3B7D;3B7D96;");

    struct Case
    {
        std::string atr;
        int row;
    };
    const Case cases[] = {{"3B9F9400", 0}, {"3B7D961122", 2}, {"3B7D11", -1}, {"3B6E01", -1}};
    for (const Case& c : cases)
    {
        const cardsim::Bytes atr = cardsim::FromHex(c.atr);
        int index = 7;
        EXPECT_EQ(CardAtrTableFind(kTable, atr.data(), atr.size(), &index), c.row >= 0) << c.atr;
        EXPECT_EQ(index, c.row) << c.atr;
    }

    CCard card(nullptr);
    card.versionMajor = 1;
    card.versionMinor = 5;
    const cardsim::Bytes other = cardsim::FromHex("3B1122");
    card.ApplyAtrTableEntry(kTable, other.data(), other.size());
    EXPECT_STREQ(card.model, "<Unknown>") << "no row, no change";
    const cardsim::Bytes first = cardsim::FromHex("3B6E0011");
    card.ApplyAtrTableEntry(kTable, first.data(), first.size());
    EXPECT_STREQ(card.manufacturer, "Maker");
    EXPECT_STREQ(card.model, "Model A");
    EXPECT_EQ(card.versionMajor, 1) << "a row version of 0.0 keeps the card's";
    EXPECT_EQ(card.versionMinor, 5);
    const cardsim::Bytes third = cardsim::FromHex("3B7D9600");
    card.ApplyAtrTableEntry(kTable, third.data(), third.size());
    EXPECT_STREQ(card.manufacturer, "Maker") << "a null manufacturer keeps the card's";
    EXPECT_STREQ(card.model, "Model B");
    EXPECT_EQ(card.versionMajor, 2);
    EXPECT_EQ(card.versionMinor, 10);
    EXPECT_EQ(card.atrTableFlags, 0x40u);
}

TEST(CardConfiguredTypes, NamesSelectTheFirstRowByPrefixWithoutCase)
{
    size_t count = 0;
    const CardConfiguredType* types = CardConfiguredTypes(&count);
    struct Case
    {
        const char* name;
        const char* row;
    };
    const Case cases[] = {
        {"Setec SetCOS 43_v4.20", "Setec SetCOS 43"},
        {"setec setcos 5", "Setec SetCOS"},
        {"SIEMENS CARDOS 50 at the door", "Siemens CardOS 50"},
        {"Siemens CardOS 4.3", "Siemens CardOS"},
        {"ECC2 Oberthur", "ECC2 Oberthur"},
        {"ECC Oberthur card", "ECC Oberthur"},
        {"ECC", "ECC"},
        {"snd", "SND"},
        {"SND_v1.00", nullptr},
        {"Jcop41", "Jcop"},
        {"mifare 1k", "Mifare"},
        {"LastAtr", nullptr},
        {"Unknown card", nullptr},
    };
    for (const Case& c : cases)
    {
        const int index = CardConfiguredTypeIndex(c.name);
        EXPECT_EQ(index < 0 ? std::string("<none>") : std::string(types[index].prefix),
                  c.row ? std::string(c.row) : std::string("<none>"))
            << c.name;
    }

    struct Version
    {
        const char* name;
        bool found;
        int major;
        int minor;
    };
    const Version versions[] = {
        {"Setec SetCOS 43_v4.20", true, 4, 20}, {"Jcop_v2.01", true, 2, 1},  {"Jcop_v2.1", false, 0, 0},
        {"Jcop_v2.01 ", false, 0, 0},           {"Jcop_V2.01", false, 0, 0}, {"_v9.99", true, 9, 99}};
    for (const Version& v : versions)
    {
        uint8_t major = 0;
        uint8_t minor = 0;
        ASSERT_EQ(CardParseVersionSuffix(v.name, &major, &minor), v.found) << v.name;
        if (v.found)
        {
            EXPECT_EQ(major, v.major) << v.name;
            EXPECT_EQ(minor, v.minor) << v.name;
        }
    }
}

// ---- CreateCard -----------------------------------------------------------------

// A driver for the factory tests: it carries the name of the family or type
// it was built for; a failing one refuses Initialize.
class NamedCard : public CCard
{
public:
    NamedCard(CReader* reader, const char* name, bool fail) : CCard(reader), m_fail(fail) { model = name; }
    CK_RV Initialize(const uint8_t* bytes, uint64_t length) override
    {
        return m_fail ? CKR_DEVICE_ERROR : CCard::Initialize(bytes, length);
    }

private:
    bool m_fail;
};

// What the builder of the tests builds: every name listed, failing for the
// names in the failing list.
struct BuilderPlan
{
    std::string builds;
    std::string fails;
    std::string asked;
};
BuilderPlan g_plan;

std::unique_ptr<CCard> PlannedBuilder(const char* name, CReader* reader, const uint8_t*, uint64_t)
{
    const std::string key = std::string("|") + name + "|";
    g_plan.asked += key;
    if (g_plan.builds.find(key) == std::string::npos)
        return nullptr;
    return std::make_unique<NamedCard>(reader, name, g_plan.fails.find(key) != std::string::npos);
}

class CreateCardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_plan = BuilderPlan{};
        m_config.Local("");
    }
    void TearDown() override { CardSetBuilderForTests(nullptr); }

    std::unique_ptr<CCard> Create(const std::string& atrHex)
    {
        m_cards.push_back(std::make_unique<Card>(AtrOnlyCard("test", atrHex)));
        m_readers.push_back(std::make_unique<SimReader>(m_cards.back().get()));
        return CreateCard(m_readers.back().get());
    }
    std::string Local(const char* key)
    {
        CConfig config;
        char value[300] = "<missing>";
        if (config.Open(0, m_config.Path("local.cfg").c_str()) == CKR_OK &&
            config.GetValueFrom(true, "ATR", key, value, sizeof value, false) != CKR_OK)
            std::strcpy(value, "<missing>");
        return value;
    }

    PrivateConfiguration m_config;
    // Every card and reader of a test lives to its end.
    std::vector<std::unique_ptr<Card>> m_cards;
    std::vector<std::unique_ptr<SimReader>> m_readers;
};

TEST_F(CreateCardTest, AnUnknownCardIsPlainAndItsAtrWrittenBack)
{
    m_config.Local("[Other]\nx=1\n");
    TraceCapture trace;
    const auto card = Create("3B8C800150D1F2A3B4C5D6E7F8091A2B45");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->typeCode, CARD_TYPE_PLAIN);
    EXPECT_EQ(card->atr.length, 17u);
    EXPECT_TRUE(trace.Contains("Card - ATR 3B8C800150D1F2A3B4C5D6E7F8091A2B45 (17)"));
    EXPECT_TRUE(trace.Contains("Card - Last: ''"));
    EXPECT_EQ(Local("LastUnknownAtr"), "3B8C800150D1F2A3B4C5D6E7F8091A2B45");
    EXPECT_EQ(Local("LastCard"), "");
    EXPECT_EQ(Local("LastAtr"), "<missing>");
}

// The configuration files of the test as if written some seconds ago, as
// those of a running installation are (a file written just now is read
// again at every card).
void AgeConfiguration(const PrivateConfiguration& config, int secondsAgo)
{
    for (const char* name : {"local.cfg", "global.cfg"})
        std::filesystem::last_write_time(config.Path(name), std::filesystem::file_time_type::clock::now() -
                                                                std::chrono::seconds(secondsAgo));
}

// A second card of the same kind finds the configured types and the values
// written back as the first left them, and the configuration is not opened
// again; a file changed since is read, and written to, again.
TEST_F(CreateCardTest, TheConfigurationIsOpenedAgainOnlyWhenItChanged)
{
    const std::string atr = "3B8C800150D1F2A3B4C5D6E7F8091A2B45";
    m_config.Local("[ATR]\nMifare=3B8C80\n");
    AgeConfiguration(m_config, 20);
    ASSERT_EQ(Create(atr)->typeCode, CARD_TYPE_MIFARE);
    EXPECT_EQ(Local("LastAtr"), atr);
    AgeConfiguration(m_config, 10);
    ASSERT_EQ(Create(atr)->typeCode, CARD_TYPE_MIFARE);
    {
        const auto before = std::filesystem::last_write_time(m_config.Path("local.cfg"));
        TraceCapture trace;
        const auto again = Create(atr);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->typeCode, CARD_TYPE_MIFARE);
        EXPECT_FALSE(trace.Contains("Config - Open '" + m_config.Path("local.cfg"))) << trace.All();
        EXPECT_TRUE(trace.Contains("Card - Last: '"));
        EXPECT_EQ(std::filesystem::last_write_time(m_config.Path("local.cfg")), before);
    }

    // Someone else rewrites the file: the mask no longer fits, and the
    // values written back before are gone and written again.
    m_config.Local("[ATR]\nMifare=3B8D\n");
    AgeConfiguration(m_config, 5);
    TraceCapture trace;
    EXPECT_EQ(Create(atr)->typeCode, CARD_TYPE_PLAIN);
    EXPECT_TRUE(trace.Contains("Config - Open '" + m_config.Path("local.cfg"))) << trace.All();
    EXPECT_EQ(Local("LastUnknownAtr"), atr);
    EXPECT_EQ(Local("LastCard"), "");
}

TEST_F(CreateCardTest, WithoutCardNothingIsBuiltAndWithoutLocalFileNothingWritten)
{
    TraceCapture trace;
    SimReader empty(nullptr);
    EXPECT_EQ(CreateCard(&empty), nullptr);
    EXPECT_TRUE(trace.Contains("Card - Failed to open card"));

    std::filesystem::remove(m_config.Path("local.cfg"));
    const auto card = Create("3B8C800150D1F2A3B4C5D6E7F8091A2B45");
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(std::filesystem::exists(m_config.Path("local.cfg")));
    EXPECT_FALSE(trace.Contains("Card - Last:"));
}

TEST_F(CreateCardTest, ConfiguredTypesLocalThenGlobalTheLastMatchDecides)
{
    // Local: a Mifare entry whose mask fits; global: an unsupported type
    // with an empty mask (every card) and a version suffix.  The global one
    // is examined last and decides.
    m_config.Local("[ATR]\nMifare=3B8C80\nJcop=3B00\n");
    m_config.Global("[ATR]\nUnsupported_v1.23=\n");
    auto card = Create("3B8C800150D1F2A3B4C5D6E7F8091A2B45");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->typeCode, CARD_TYPE_UNSUPPORTED);
    EXPECT_EQ(card->versionMajor, 1);
    EXPECT_EQ(card->versionMinor, 23);
    EXPECT_EQ(Local("LastCard"), "<Unknown> 1.2.3");
    EXPECT_EQ(Local("LastAtr"), "3B8C800150D1F2A3B4C5D6E7F8091A2B45");

    // A value of four characters is one mask here, not a list entry: it
    // matches every ATR that begins with it.  ';' inside is a wildcard.
    m_config.Global("");
    m_config.Local("[ATR]\nMIFARE classic=3B8C\n");
    card = Create("3B8C800150D1F2A3B4C5D6E7F8091A2B45");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->typeCode, CARD_TYPE_MIFARE);
    m_config.Local("[ATR]\nMifare=3B;C80\n");
    EXPECT_EQ(Create("3B8C800150D1F2A3B4C5D6E7F8091A2B45")->typeCode, CARD_TYPE_MIFARE);
    m_config.Local("[ATR]\nMifare=3B8D\nSND_v1.00=\n");
    EXPECT_EQ(Create("3B8C800150D1F2A3B4C5D6E7F8091A2B45")->typeCode, CARD_TYPE_PLAIN)
        << "no mask fits; SND_v1.00 names no type";
}

TEST_F(CreateCardTest, ConfiguredDriversGetTheirVersionAndAFailedOneIsDropped)
{
    CardSetBuilderForTests(&PlannedBuilder);
    g_plan.builds = "|Setec SetCOS 43||Jcop|";
    g_plan.fails = "|Jcop|";
    m_config.Local("[ATR]\nSetec SetCOS 43_v4.20=3B8C80\nJcop=\n");
    TraceCapture trace;
    const auto card = Create("3B8C800150D1F2A3B4C5D6E7F8091A2B45");
    ASSERT_NE(card, nullptr);
    EXPECT_STREQ(card->model, "Setec SetCOS 43") << "the later Jcop entry failed and was dropped";
    EXPECT_EQ(card->versionMajor, 4);
    EXPECT_EQ(card->versionMinor, 20);
    EXPECT_TRUE(trace.Contains("Card - Initialize card failed (from config)"));
    EXPECT_EQ(Local("LastCard"), "Setec SetCOS 43 4.2.0");
}

TEST_F(CreateCardTest, FamiliesAreTriedFromTheTopAndAFailedDriverGivesWayToTheNext)
{
    CardSetBuilderForTests(&PlannedBuilder);
    g_plan.builds = "|eGate||Cryptoflex|";
    g_plan.fails = "|eGate|";
    TraceCapture trace;
    const auto card = Create("3B951840FF6201020104");
    ASSERT_NE(card, nullptr);
    EXPECT_STREQ(card->model, "Cryptoflex");
    EXPECT_EQ(g_plan.asked, "|eGate||Cryptoflex|");
    EXPECT_TRUE(trace.Contains("Card - Initialize card failed"));
    EXPECT_EQ(Local("LastAtr"), "3B951840FF6201020104");

    // Without a builder the family's own constructor: a Taglio card's
    // builds its driver.
    CardSetBuilderForTests(nullptr);
    const auto taglio = Create("3BFA1800FF8131FE454A434F503431563232311D");
    ASSERT_NE(taglio, nullptr);
    EXPECT_EQ(taglio->typeCode, CARD_TYPE_TAGLIO);
    // The FINEID family's constructor chooses MyEID by the ATR's text.
    const auto myeid = Create("3B8580014D7945494478");
    ASSERT_NE(myeid, nullptr);
    EXPECT_EQ(myeid->typeCode, CARD_TYPE_FINEID);
    EXPECT_STREQ(myeid->model, "MyEID");
    // The Cryptoflex ATR fits the eGate mask too, which is tried first: the
    // eGate driver; named by its configured type, the Cryptoflex driver.
    const auto both = Create("3B951840FF6201020104");
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->typeCode, CARD_TYPE_EGATE);
    EXPECT_STREQ(both->model, "eGate");
    m_config.Local("[ATR]\nCryptoflex=3B951840FF6201020104\n");
    const auto cryptoflex = Create("3B951840FF6201020104");
    ASSERT_NE(cryptoflex, nullptr);
    EXPECT_EQ(cryptoflex->typeCode, CARD_TYPE_CRYPTOFLEX);
    m_config.Local("[ATR]\nEgate=3B951840FF6204010105\n");
    const auto egate = Create("3B951840FF6204010105");
    ASSERT_NE(egate, nullptr);
    EXPECT_EQ(egate->typeCode, CARD_TYPE_EGATE);
}

} // namespace
