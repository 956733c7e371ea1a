// The configuration a card gets by its ATR: per-card values with their
// items and variants, the secure-messaging key information and keys, and
// the answers stored for commands in the user's own card cache folder.
#include "pkcs11/cards/CCard.h"

#include "cardsim/Bytes.h"
#include "foundation/config/CConfig.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

class CardConfigTest : public ::testing::Test
{
protected:
    // A card with this ATR (no reader: only its configuration is asked).
    std::unique_ptr<CCard> CardWithAtr(const std::string& atrHex)
    {
        auto card = std::make_unique<CCard>(nullptr);
        const Bytes atr = FromHex(atrHex);
        card->Initialize(atr.data(), atr.size());
        return card;
    }

    PrivateConfiguration m_config;
};

TEST_F(CardConfigTest, ItemsAreChosenByMaskAndValuesByVariant)
{
    m_config.Global("[Card]\n"
                    "Two=10,3B6E00;20\n"
                    "Short=10,3B6E;20\n"
                    "Skip=,3B6E00;30,3BFF00;40\n"
                    "Lists=5,3B11;3B6E00\n"
                    "Words=a b c d\n"
                    "Few=a b\n"
                    "Flag=yes\n"
                    "Off=0,3B6E00;true\n"
                    "Auto=auto\n"
                    "Upper=TRUE\n"
                    "Hex=0x1F,3B6E00;17\n");
    const auto card = CardWithAtr("3B6E0011223344");
    const auto other = CardWithAtr("3BFF001122");
    char value[32];
    struct Case
    {
        CCard* card;
        const char* key;
        uint32_t variant;
        const char* expected; // null: not found
    };
    const Case cases[] = {
        {card.get(), "Two", 0, "10"},
        {other.get(), "Two", 0, "20"},
        // A mask of four characters never matches.
        {card.get(), "Short", 0, "20"},
        // An item with an empty value is skipped; the next decides.
        {card.get(), "Skip", 0, "40"},
        {other.get(), "Skip", 0, "30"},
        // The mask part is a list: "3B11;3B6E00" splits at ';' into items,
        // so the second part is an item of its own without a mask.
        {card.get(), "Lists", 0, "3B6E00"},
        {card.get(), "Words", 0, "a"},
        {card.get(), "Words", 1, "a"},
        {card.get(), "Words", 2, "b"},
        {card.get(), "Words", 0x42, "b"},
        {card.get(), "Words", 4, "c"},
        {card.get(), "Words", 8, "d"},
        {card.get(), "Few", 8, nullptr},
        {card.get(), "Missing", 0, nullptr},
    };
    for (const Case& c : cases)
    {
        std::memset(value, 'x', sizeof value);
        const bool found = c.card->GetCardConfigString("Card", c.key, c.variant, value, sizeof value);
        EXPECT_EQ(found, c.expected != nullptr) << c.key << " " << c.variant;
        if (found && c.expected)
        {
            EXPECT_STREQ(value, c.expected) << c.key << " " << c.variant;
        }
    }
    // The result must fit with its terminator.
    EXPECT_FALSE(card->GetCardConfigString("Card", "Two", 0, value, 2));
    EXPECT_TRUE(card->GetCardConfigString("Card", "Two", 0, value, 3));

    bool flag = false;
    EXPECT_TRUE(card->GetCardConfigBool("Card", "Flag", 0, &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(card->GetCardConfigBool("Card", "Off", 0, &flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(other->GetCardConfigBool("Card", "Off", 0, &flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(card->GetCardConfigBool("Card", "Auto", 0, &flag));
    EXPECT_FALSE(card->GetCardConfigBool("Card", "Upper", 0, &flag)) << "the words are lower case";
    EXPECT_FALSE(card->GetCardConfigBool("Card", "Words", 0, &flag)) << "a is no flag";
    uint32_t number = 0;
    ASSERT_TRUE(card->GetCardConfigNumber("Card", "Hex", 0, &number));
    EXPECT_EQ(number, 0x1Fu);
    ASSERT_TRUE(other->GetCardConfigNumber("Card", "Hex", 0, &number));
    EXPECT_EQ(number, 17u);

    // Without an ATR nothing is looked up.
    CCard bare(nullptr);
    EXPECT_FALSE(bare.GetCardConfigString("Card", "Two", 0, value, sizeof value));
}

TEST_F(CardConfigTest, SecureMessagingKeysComeFromTheKeyInformationAndAreNeverTraced)
{
    const std::string encryption = "00112233445566778899AABBCCDDEEFF";
    const std::string mac = "FFEEDDCCBBAA99887766554433221100";
    m_config.Global("[SmartCard Keys]\n"
                    "3B11;3B6E00=test\n"
                    "3BDD18=0x" +
                    encryption + ";0x" + mac +
                    "\n"
                    "3BDD19=0x" +
                    encryption +
                    "\n"
                    "3BDD20=0x0011;0x" +
                    mac +
                    "\n"
                    "3BDD21=secret words\n");
    struct Case
    {
        const char* atr;
        size_t length;
        bool withMac;
        bool found;
        std::string encryptionKey; // hex, "" when not written
        std::string macKey;
    };
    const std::string testEnc =
        ToHex(Bytes{'Z', 'K', '-', 'L', 'O', 'C', 'A', 'L', '-', 'C', 'I', 'P', 'H', '-', '0', '1'});
    const std::string testMac =
        ToHex(Bytes{'Z', 'K', '-', 'L', 'O', 'C', 'A', 'L', '-', 'A', 'U', 'T', 'H', '-', '0', '2'});
    const Case cases[] = {
        {"3B6E0011", 16, true, true, testEnc, testMac},
        {"3B6E0011", 16, false, true, testEnc, ""},
        {"3B6E0011", 24, true, false, "", ""},
        {"3BDD1800", 16, true, true, encryption, mac},
        {"3BDD1800", 16, false, true, encryption, ""},
        // One field gives the encryption key alone.
        {"3BDD1900", 16, true, true, encryption, ""},
        // A field of another length is skipped; the other still counts.
        {"3BDD2000", 16, true, true, "", mac},
        {"3BDD2000", 16, false, false, "", ""},
        {"3BDD1800", 8, true, false, "", ""},
        {"3BDD2100", 16, true, false, "", ""},
        {"3BEE0000", 16, true, false, "", ""},
    };
    for (const Case& c : cases)
    {
        const auto card = CardWithAtr(c.atr);
        uint8_t enc[24];
        uint8_t macOut[24];
        std::memset(enc, 0, sizeof enc);
        std::memset(macOut, 0, sizeof macOut);
        TraceCapture trace;
        EXPECT_EQ(card->GetSecureMessagingKey(enc, c.withMac ? macOut : nullptr, c.length), c.found)
            << c.atr << " " << c.length;
        const Bytes zero(c.length, 0);
        const std::string encHex = ToHex(Bytes(enc, enc + c.length));
        const std::string macHex = ToHex(Bytes(macOut, macOut + c.length));
        EXPECT_EQ(encHex, c.encryptionKey.empty() ? ToHex(zero) : c.encryptionKey) << c.atr;
        EXPECT_EQ(macHex, c.macKey.empty() ? ToHex(zero) : c.macKey) << c.atr;
        // Neither the information nor a key reaches the trace.
        const std::string all = trace.All();
        for (const std::string& secret :
             {encryption, mac, std::string("ZK-LOCAL"), std::string("secret words")})
            EXPECT_EQ(all.find(secret), std::string::npos) << c.atr << ": " << all;
        if (std::string(c.atr) != "3BEE0000")
        {
            EXPECT_NE(all.find("Card - Secure messaging key info '********'"), std::string::npos) << c.atr;
        }
    }

    // The test keys are settings: an installation sets its own.
    m_config.Global("[SmartCard Keys]\n3B6E00=TEST\n"
                    "[SmartCard]\nSecureMessagingTestKey=0123456789abcdef\n"
                    "SecureMessagingTestMacKey=too short\n");
    const auto card = CardWithAtr("3B6E0011");
    uint8_t enc[16];
    uint8_t macOut[16];
    ASSERT_TRUE(card->GetSecureMessagingKey(enc, macOut, 16));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(enc), 16), "0123456789abcdef");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(macOut), 16), "ZK-LOCAL-AUTH-02")
        << "a value of another length keeps the default";
}

class StoredResponseTest : public CardConfigTest
{
protected:
    void SetUp() override
    {
        m_folder = m_config.Path("cache") + "/uvn";
        std::filesystem::create_directories(m_folder);
        chmod(m_folder.c_str(), 0700);
    }
    void Store(const std::string& text)
    {
        std::ofstream(m_folder + "/card.txt", std::ios::binary | std::ios::trunc) << text;
        chmod((m_folder + "/card.txt").c_str(), 0600);
    }
    // The stored answer for the command from byte offset on, "" when none.
    std::string Lookup(CCard& card, const std::string& command, uint64_t offset, uint64_t room, bool der)
    {
        const Bytes bytes = FromHex(command);
        uint8_t out[64];
        uint64_t length = room;
        if (!card.LookupStoredResponse(bytes.data(), bytes.size(), offset, out, &length, der))
            return "";
        return ToHex(Bytes(out, out + length));
    }

    std::string m_folder;
};

TEST_F(StoredResponseTest, AnswersComeFromTheUsersOwnCacheFolderOnly)
{
    Store("[3B6E0011]\n"
          "00A4040C02A000=3003020105FFFF\n"
          "80CA9F7F00=9F7F2A4090\n"
          "80CA0101=0500FFFFFFFF\n"
          "00B0000000=30GG\n");
    const auto card = CardWithAtr("3B6E0011");
    struct Case
    {
        const char* command;
        uint64_t offset;
        uint64_t room;
        bool der;
        const char* answer;
    };
    const Case cases[] = {
        {"00A4040C02A000", 0, 64, false, "3003020105FFFF"},
        // The DER object ends after five bytes; the rest is not taken.
        {"00A4040C02A000", 0, 64, true, "3003020105"},
        {"00A4040C02A000", 0, 3, false, "300302"},
        {"80CA9F7F00", 2, 64, false, "2A4090"},
        {"80CA0101", 0, 64, true, "0500"},
        {"80CA9F7F00", 6, 64, false, ""},
        {"00B0000000", 0, 64, false, ""},
        {"00B0000001", 0, 64, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Lookup(*card, c.command, c.offset, c.room, c.der), c.answer)
            << c.command << " " << c.offset;
    const auto otherCard = CardWithAtr("3B6E0012");
    EXPECT_EQ(Lookup(*otherCard, "80CA9F7F00", 0, 64, false), "") << "the section is the card's ATR";
    uint8_t out[8];
    uint64_t length = sizeof out;
    EXPECT_FALSE(card->LookupStoredResponse(nullptr, 0, 0, out, &length, false));

    // A file others may write, a folder others may write or a link in its
    // place are not the user's own: nothing is read from them.
    chmod((m_folder + "/card.txt").c_str(), 0666);
    EXPECT_EQ(Lookup(*card, "80CA9F7F00", 0, 64, false), "");
    chmod((m_folder + "/card.txt").c_str(), 0600);
    chmod(m_folder.c_str(), 0777);
    EXPECT_EQ(Lookup(*card, "80CA9F7F00", 0, 64, false), "");
    chmod(m_folder.c_str(), 0700);
    EXPECT_EQ(Lookup(*card, "80CA9F7F00", 0, 64, false), "9F7F2A4090");
    const std::string shared = m_config.Path("shared");
    std::filesystem::rename(m_folder, shared);
    std::filesystem::create_directory_symlink(shared, m_folder);
    EXPECT_EQ(Lookup(*card, "80CA9F7F00", 0, 64, false), "");
}

} // namespace
