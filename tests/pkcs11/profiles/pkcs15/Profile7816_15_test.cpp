// The ISO 7816-15 profile and its GemSAFE V2 variant over the recording card
// driver, given the PKCS#15 files of tests/data/cardos-pkcs15/image.txt
// (pyasn1 and OpenSSL made them) under an EF(DIR) that names the ISO 7816-15
// application.  The driver carries the card type of an IAS ECC or a GemSAFE
// V2 card; the simulator has no personality of either card yet.  One
// writing test runs the same image on the simulated CardOS card.
#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/profiles/pkcs15/CProfile7816_15.h"
#include "pkcs11/profiles/pkcs15/CProfileGemSafeV2.h"

#include "pkcs11/cards/cardos/CCardSiemens.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/profiles/ProfileFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using profile_test::Bytes;
using profile_test::FakeReader;
using profile_test::FromHex;
using profile_test::Hex;
using profile_test::OpensslDer;
using profile_test::OpensslDirRecord;
using profile_test::RecordingCard;

// Paths are spelled as upper-case hex from the master file down, the way Hex() prints them,
// because the same strings serve as keys of card.files, card.sizes and card.closed and as search
// text in the log. A lower-case digit would silently match nothing.
const char* const kAid7816 = "E828BD080F";
const char* const kPrKdf = "3F0050154402";
const char* const kDodf = "3F0050154405";

// The elementary files of the card image, by path.
std::map<std::string, Bytes> ImageFiles()
{
    // Stays empty when the image cannot be opened; nothing fails here, so the first sign would be
    // a profile that does not open.
    std::map<std::string, Bytes> files;
    std::ifstream in(cardsim::TestDataPath("cardos-pkcs15/image.txt"));
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        std::string kind, path, hex;
        // Needs three words, the first of them "ef": comments, blank lines, other kinds and an
        // elementary file listed without content are passed over.
        if (words >> kind >> path >> hex && kind == "ef")
            files[path] = FromHex(hex);
    }
    return files;
}

// The recording driver; a select answers with the control parameters of
// the sizes given (62 04 80 02 size), else with none.
class SizedCard : public RecordingCard
{
public:
    using RecordingCard::RecordingCard;
    // Keyed by full hex path. A path without an entry gets an empty answer, which differs from an
    // entry of 0: that would announce a file of size 0.
    std::map<std::string, uint64_t> sizes;

    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override
    {
        // The base class does the select and its logging first. Its result is returned unchanged,
        // so only the response bytes differ from the plain recording driver.
        const CK_RV rv = RecordingCard::SelectFile(path, response, fci);
        auto found = sizes.find(Hex(path->path, path->length));
        if (response != nullptr && response->data != nullptr)
        {
            // response->length is read as the room available and then set to the number of bytes
            // answered. With room for fewer than the six bytes nothing is written, rather than a
            // cut template.
            if (found == sizes.end() || response->length < 6)
                response->length = 0;
            else
            {
                // The size goes out as two bytes, high byte first: 200 becomes 62 04 80 02 00 C8.
                // Only the low 16 bits survive, so a test size must stay below 65536.
                const uint8_t fcp[] = {0x62,
                                       0x04,
                                       0x80,
                                       0x02,
                                       static_cast<uint8_t>(found->second >> 8),
                                       static_cast<uint8_t>(found->second)};
                std::copy(fcp, fcp + sizeof fcp, response->data);
                response->length = sizeof fcp;
            }
        }
        return rv;
    }
    // Succeeds for every path and tells a closed file only through the answer, 0 instead of 1.
    // Reference and flags are logged in decimal, so a test can check both that the question was
    // asked and with which arguments.
    CK_RV CheckAccessibility(CardPath* path, uint8_t reference, uint64_t flags, uint64_t* answer) override
    {
        const std::string hex = Hex(path->path, path->length);
        log.push_back("CheckAccessibility " + hex + " " + std::to_string(reference) + " " +
                      std::to_string(flags));
        *answer = closed.count(hex) != 0 ? 0 : 1;
        return CKR_OK;
    }
    // Paths reported as not accessible. This affects CheckAccessibility alone; selecting and
    // reading such a file work as before.
    std::set<std::string> closed;
};

// Each test gets a fresh recording card holding the image's files, picks the variant by card type
// through Open(), and then judges the profile by its results, the card's log and the files left in
// card.files. Rows inside one test share the card, so they must reset what they changed.
class Iso7816Card : public ::testing::Test
{
protected:
    void SetUp() override
    {
        card.files = ImageFiles();
        // EF(DIR) is replaced so that the application at 5015 is announced under the ISO 7816-15
        // identifier; the identifier must also be in answeringAids for the card to answer a select
        // by it.
        card.files["3F002F00"] = OpensslDirRecord(kAid7816, "ISO 7816-15", "3F005015");
        card.answeringAids.insert(kAid7816);
    }

    // The profile the factory builds for the card type, selected and set up.
    template <class Profile> Profile* Open(uint32_t cardType)
    {
        // Set before CreateProfile, which chooses the variant by it.
        card.typeCode = cardType;
        ProfileDetection run;
        // The new profile is built while the previous one still exists, then the previous one is
        // deleted. A pointer returned by an earlier Open() dangles from here on.
        made.reset(CreateProfile(&card, nullptr, 0, run));
        Profile* profile = dynamic_cast<Profile*>(made.get());
        // A profile of another class gives null, which callers must assert on; the object itself
        // stays owned by the fixture until the next Open().
        if (profile == nullptr)
            return nullptr;
        // The application is selected before its files are read. Both checks are non-fatal, so a
        // pointer is returned even when one of them fails.
        EXPECT_EQ(profile->SelectApplication(nullptr), CKR_OK);
        EXPECT_EQ(profile->Initialize(), CKR_OK);
        return profile;
    }

    // Walks the keys by passing the same counter, started at 0, until a call does not return
    // CKR_OK. A refusal and the end of the list look alike, so 0 can mean either; PrKdfReads()
    // tells whether the card was asked at all.
    size_t PrivateKeys(CProfilePKCS15* profile, PinRecord* pin)
    {
        size_t count = 0;
        uint64_t counter = 0, type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        while (profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, pin) == CKR_OK)
            ++count;
        return count;
    }
    size_t Certificates(CProfilePKCS15* profile)
    {
        size_t count = 0;
        uint64_t counter = 0, type = 0, flags = 0;
        CardPath path;
        ProfileBytes id, label;
        while (profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK)
            ++count;
        return count;
    }
    size_t PrKdfReads() const
    {
        size_t count = 0;
        // rfind with position 0 is a prefix test, so whatever the log line carries after the path
        // does not matter.
        for (const std::string& line : card.log)
            count += line.rfind(std::string("ReadFile ") + kPrKdf, 0) == 0 ? 1 : 0;
        return count;
    }
    PinRecord UserPin() const
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        // The six digits go in without a terminating zero.
        pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
        return pin;
    }
    // Finds the first entry of the kind. When there is none the failure is recorded but the test
    // runs on with index 0, which may be an entry of another kind.
    uint64_t Entry(CProfilePKCS15* profile, uint32_t kind) const
    {
        for (uint64_t e = 0; e < profile->OdfEntryCount(); ++e)
            if (profile->OdfEntry(e).kind == kind)
                return e;
        ADD_FAILURE() << "no ODF entry of kind " << kind;
        return 0;
    }

    // The order of these members matters: the card is built on the reader's address, and the
    // profile, declared last, is destroyed first while the card it uses still exists.
    FakeReader reader;
    SizedCard card{&reader};
    std::unique_ptr<CProfile> made;
};

TEST_F(Iso7816Card, FactoryBuildsTheVariantOfTheCardType)
{
    struct Row
    {
        uint32_t cardType;
        bool gemSafe;
    };
    // The application identifier is the same in all three rows; only the card type varies. A
    // CardOS card therefore gets the plain ISO 7816-15 profile, and the GemSAFE class is told
    // apart by the second cast, since it also passes as CProfile7816_15.
    for (const Row& row :
         {Row{CARD_TYPE_IASECC, false}, Row{CARD_TYPE_CARDOS, false}, Row{CARD_TYPE_GEMXPRESSO, true}})
    {
        CProfile7816_15* profile = Open<CProfile7816_15>(row.cardType);
        ASSERT_NE(profile, nullptr) << row.cardType;
        EXPECT_EQ(profile->GetProfileId(), PROFILE_ID_7816_15);
        EXPECT_EQ(dynamic_cast<CProfileGemSafeV2*>(profile) != nullptr, row.gemSafe) << row.cardType;
        EXPECT_EQ(Hex(profile->applicationId.data, profile->applicationId.length), kAid7816);
        EXPECT_EQ(Hex(profile->applicationPath.data, profile->applicationPath.length), "3F005015");
    }
}

TEST_F(Iso7816Card, GemSafeV2ListsPrivateKeysOnlyAfterLogin)
{
    // The card reads its PrKDF only under a verified PIN.
    card.needsPin.insert(kPrKdf);
    CProfileGemSafeV2* profile = Open<CProfileGemSafeV2>(CARD_TYPE_GEMXPRESSO);
    ASSERT_NE(profile, nullptr);
    PinRecord pin = UserPin();

    // Before login the profile does not ask for the PrKDF, even with a PIN
    // record at hand; the certificates are listed.
    EXPECT_EQ(PrivateKeys(profile, &pin), 0u);
    // The count of 0 alone would also result from the card refusing the read for lack of a PIN.
    // The log proves that the profile held back by itself.
    EXPECT_EQ(PrKdfReads(), 0u) << card.Joined();
    // Asking for the private key directory explicitly is refused too, not only the listing.
    EXPECT_EQ(profile->LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_PRIVATE_KEYS), &pin),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(Certificates(profile), 2u);
    EXPECT_FALSE(profile->PrivateKeysAllowed());

    // A failed verification allows nothing.
    card.verifyResult = CKR_PIN_INCORRECT;
    PinRecord wrong = UserPin();
    // Verification gets its own record, so nothing it may do to that record reaches the one used
    // for listing.
    EXPECT_EQ(profile->VerifyPin(&wrong, true), CKR_PIN_INCORRECT);
    EXPECT_EQ(PrivateKeys(profile, &pin), 0u);

    card.verifyResult = CKR_OK;
    PinRecord login = UserPin();
    ASSERT_EQ(profile->VerifyPin(&login, true), CKR_OK);
    EXPECT_TRUE(profile->PrivateKeysAllowed());
    EXPECT_EQ(PrivateKeys(profile, &pin), 2u);
    EXPECT_GE(PrKdfReads(), 1u);
    // A refresh reads the application again and keeps the login's mark.
    ASSERT_EQ(profile->Refresh(), CKR_OK);
    EXPECT_TRUE(profile->PrivateKeysAllowed());
    EXPECT_EQ(PrivateKeys(profile, &pin), 2u);

    // Every state-flag change sets the mark to its on/off argument; what is
    // loaded stays loaded.
    profile->SetStateFlag(CARD_PIN_USER1, false);
    EXPECT_FALSE(profile->PrivateKeysAllowed());
    // The keys were loaded again by the listing after the refresh, and that is why two are still
    // found with the mark off.
    EXPECT_EQ(PrivateKeys(profile, &pin), 2u);
    profile->SetStateFlag(CARD_PIN_USER1, true);
    EXPECT_TRUE(profile->PrivateKeysAllowed());
}

// The counterpart of the GemSAFE test: the PrKDF is again closed without a PIN, but VerifyPin is
// never called. The record handed to the listing is enough.
TEST_F(Iso7816Card, OtherCardsReadThePrivateKeysWithThePinRecord)
{
    card.needsPin.insert(kPrKdf);
    CProfile7816_15* profile = Open<CProfile7816_15>(CARD_TYPE_IASECC);
    ASSERT_NE(profile, nullptr);
    PinRecord pin = UserPin();
    EXPECT_EQ(PrivateKeys(profile, &pin), 2u);
    EXPECT_GE(PrKdfReads(), 1u);
}

// The accessMode bits of the rules as openssl's BITLIST numbers them, and
// their condition: the authId 01 or always (NULL).
Bytes OpensslRules(const std::vector<std::pair<int, bool>>& rules)
{
    // The rules are joined without an outer SEQUENCE, matching what EncodeAccessRules writes. Bit
    // 1 under the authId gives 30 07 03 02 06 40 04 01 01: one bit string byte with six unused
    // bits, then the octet string.
    Bytes all;
    for (const auto& [bit, always] : rules)
    {
        const Bytes rule = OpensslDer(
            "asn1 = SEQUENCE:rule\n[rule]\nmode = FORMAT:BITLIST,BITSTRING:" + std::to_string(bit) + "\n" +
            (always ? "cond = NULL\n" : "cond = FORMAT:HEX,OCTETSTRING:01\n"));
        // An empty result means openssl produced nothing; without this check the expected bytes
        // would just come out one rule short.
        EXPECT_FALSE(rule.empty());
        all.insert(all.end(), rule.begin(), rule.end());
    }
    return all;
}

TEST_F(Iso7816Card, IasEccKeysCarryFourAndFiveRules)
{
    // The order of the pairs is part of the expectation, as the encodings are compared byte for
    // byte. The key's private part has four rules, all under the PIN; the public part has five,
    // the last three open to everyone.
    const Bytes privateRules = OpensslRules({{1, false}, {3, false}, {7, false}, {9, false}});
    const Bytes publicRules = OpensslRules({{1, false}, {3, false}, {8, true}, {10, true}, {0, true}});
    struct Row
    {
        uint32_t cardType;
        uint32_t ruleSet;
        const Bytes* expected; // null: no rules
    };
    const Row rows[] = {
        {CARD_TYPE_IASECC, 3, &privateRules}, {CARD_TYPE_IASECC, 2, &publicRules},
        {CARD_TYPE_IASECC, 1, nullptr},       {CARD_TYPE_CARDOS, 3, nullptr},
        {CARD_TYPE_CARDOS, 2, nullptr},       {CARD_TYPE_GEMXPRESSO, 3, nullptr},
    };
    const uint8_t authId[] = {0x01};
    for (const Row& row : rows)
    {
        CProfile7816_15* profile = Open<CProfile7816_15>(row.cardType);
        ASSERT_NE(profile, nullptr);
        uint8_t out[64] = {};
        // Holds the room on entry and the encoded length on return, so it is set anew for every
        // row.
        uint64_t length = sizeof out;
        const bool made = profile->EncodeAccessRules(row.ruleSet, DerValue{authId, 1}, out, &length);
        ASSERT_EQ(made, row.expected != nullptr) << row.cardType << " " << row.ruleSet;
        if (!made)
            continue;
        EXPECT_EQ(Hex(out, length), Hex(*row.expected));
        // The PKCS#15 coder reads them back: the modes, and the authId or
        // always.
        Pkcs15AccessControlRules rules;
        ASSERT_EQ(CDerPkcs15::DecodeAccessControlRules(&rules, out, length), kDerOk);
        // Rule set 2 is the public one, with bits 8, 10 and 0 unconditional; rule set 3 has no
        // such rule.
        const uint64_t always = row.ruleSet == 2 ? 3 : 0;
        ASSERT_EQ(rules.count, row.ruleSet == 2 ? 5u : 4u);
        uint64_t alwaysSeen = 0;
        for (uint64_t i = 0; i < rules.count; ++i)
        {
            const Pkcs15AccessControlRule& rule = rules.rules[i];
            if (rule.condition.kind == kPkcs15ConditionAlways)
                ++alwaysSeen;
            else
            {
                EXPECT_EQ(rule.condition.kind, kPkcs15ConditionAuthId);
                EXPECT_EQ(Hex(rule.condition.authId.data, rule.condition.authId.length), "01");
            }
        }
        EXPECT_EQ(alwaysSeen, always);
        // Bit 0 is the highest bit of the first byte, 80, so bit 1 of the first rule reads back as
        // 40.
        EXPECT_EQ(Hex(rules.rules[0].accessMode.data, rules.rules[0].accessMode.length), "40");
    }

    // Rules that do not fit the room given are not cut: none.
    CProfile7816_15* profile = Open<CProfile7816_15>(CARD_TYPE_IASECC);
    ASSERT_NE(profile, nullptr);
    uint8_t out[64] = {};
    // One byte short of the public rules: they take 44 bytes, the room given is 43.
    uint64_t length = publicRules.size() - 1;
    EXPECT_FALSE(profile->EncodeAccessRules(2, DerValue{authId, 1}, out, &length));
}

TEST_F(Iso7816Card, DirectoryFilesAreWrittenToTheirWholeSize)
{
    const Bytes before = card.files[kDodf];
    struct Row
    {
        const char* name;
        bool pkcs15;       // the PKCS#15 profile instead
        uint64_t fcpSize;  // the size the select answer gives; 0: none
        uint64_t fileSize; // the file's length on the card (a whole read)
        CK_RV result;
        uint64_t written; // length written; 0: nothing
    };
    // The objects plus the two bytes of the end mark. The rows step around this limit: one byte
    // less still holds the objects, three bytes less cuts into the last of them.
    const uint64_t content = before.size() + 2;
    const Row rows[] = {
        {"size from the select answer", false, 200, 300, CKR_OK, 200},
        {"size from a whole read", false, 0, 300, CKR_OK, 300},
        {"file holds the objects but not the end mark", false, content - 1, 300, CKR_OK, content - 1},
        {"file too small", false, content - 3, 300, CKR_DEVICE_MEMORY, 0},
        {"PKCS#15: content and end mark", true, 200, 300, CKR_OK, content},
    };
    // Each row rebuilds the file and the profile, because a successful write leaves the file at
    // the length written, for example 200 bytes instead of 300.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        card.sizes.clear();
        // With 0 no entry is made, so the select answers without a size and the profile has to
        // find it by reading the file.
        if (row.fcpSize != 0)
            card.sizes[kDodf] = row.fcpSize;
        Bytes file = before;
        file.resize(row.fileSize, 0x00);
        card.files[kDodf] = file;
        CProfilePKCS15* profile = nullptr;
        if (row.pkcs15)
        {
            const Bytes record = OpensslDirRecord("A000000063504B43532D3135", "", "3F005015");
            // Built directly from its own directory record, since EF(DIR) on the card still names
            // the ISO 7816-15 application and the factory would choose that profile.
            made.reset(CreateProfilePKCS15(true, &card, nullptr, record.data(), record.size()));
            profile = dynamic_cast<CProfilePKCS15*>(made.get());
            ASSERT_NE(profile, nullptr);
            ASSERT_EQ(profile->Initialize(), CKR_OK);
        }
        else
            profile = Open<CProfile7816_15>(CARD_TYPE_IASECC);
        ASSERT_NE(profile, nullptr);
        const uint64_t entry = Entry(profile, PKCS15_KIND_DATA_OBJECTS);
        // The objects must be in memory first; the write then puts the same ones back, which makes
        // a byte comparison with the old content possible.
        ASSERT_EQ(profile->LoadDirectoryFiles(Pkcs15KindBit(PKCS15_KIND_DATA_OBJECTS), nullptr), CKR_OK);
        // Cleared so that the select searched for below can only come from the write.
        card.log.clear();
        EXPECT_EQ(profile->WriteDirectoryFile(entry, nullptr), row.result) << card.Joined();
        const Bytes& after = card.files[kDodf];
        if (row.written == 0)
        {
            // A write that does not fit must fail before it touches the file.
            EXPECT_EQ(Hex(after), Hex(file));
            continue;
        }
        // The recorded file takes on the length of what was written, so its size shows how far the
        // write went.
        ASSERT_EQ(after.size(), row.written) << card.Joined();
        // The objects as they were, then the erase byte.
        const uint64_t kept = std::min<uint64_t>(before.size(), row.written);
        EXPECT_EQ(Hex(Bytes(after.begin(), after.begin() + static_cast<long>(kept))),
                  Hex(Bytes(before.begin(), before.begin() + static_cast<long>(kept))));
        // For the PKCS#15 row this covers just the two bytes of the end mark; for the row one byte
        // under the limit, a single byte.
        for (uint64_t i = kept; i < after.size(); ++i)
        {
            ASSERT_EQ(after[i], profile->GetEraseByte()) << i;
        }
        if (!row.pkcs15)
        {
            EXPECT_NE(card.Joined().find(std::string("SelectFile ") + kDodf), std::string::npos);
        }
    }
}

TEST_F(Iso7816Card, GemSafeV2PutsPublicObjectsInFreelyReadableFiles)
{
    // A second DODF: the ODF gains an entry after the first.
    Bytes odf = card.files["3F0050155031"];
    // Encodes to A7 0A 30 08 04 06 3F 00 50 15 44 06: context tag 7, the ODF's choice for data
    // objects, around a path. It is appended last, so the search reaches it after the first DODF.
    const Bytes second = OpensslDer("asn1 = IMPLICIT:7C,SEQUENCE:p\n[p]\npath = SEQUENCE:q\n[q]\n"
                                    "efid = FORMAT:HEX,OCTETSTRING:3F0050154406\n");
    ASSERT_FALSE(second.empty());
    odf.insert(odf.end(), second.begin(), second.end());
    card.files["3F0050155031"] = odf;
    card.files["3F0050154406"] = Bytes(64, 0x00);
    struct Row
    {
        const char* name;
        bool closedSecond;
        uint64_t flags;
        const char* chosen; // file of the entry chosen; null: none
    };
    const Row rows[] = {
        {"public object, second DODF open", false, 0, "3F0050154406"},
        {"public object, second DODF closed", true, 0, nullptr},
        {"private object: no check", true, kObjectPrivate, "3F0050154406"},
    };
    // The profile is opened anew for each row, so no row starts from entries or answers an earlier
    // one left in it.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        card.closed.clear();
        if (row.closedSecond)
            card.closed.insert("3F0050154406");
        CProfileGemSafeV2* profile = Open<CProfileGemSafeV2>(CARD_TYPE_GEMXPRESSO);
        ASSERT_NE(profile, nullptr);
        // The first DODF holds objects of the PIN: start after it.
        uint64_t position = Entry(profile, PKCS15_KIND_DATA_OBJECTS);
        card.log.clear();
        // position goes in as the entry to start after and comes back as the entry chosen.
        const CK_RV rv =
            profile->FindDirectoryFile(PKCS15_KIND_DATA_OBJECTS, row.flags, CARD_PIN_USER1, &position);
        if (row.chosen == nullptr)
        {
            // With the only remaining DODF closed the search runs out. Any error will do; the test
            // does not fix which.
            EXPECT_NE(rv, CKR_OK) << card.Joined();
            continue;
        }
        ASSERT_EQ(rv, CKR_OK) << card.Joined();
        const CardPath& path = profile->OdfEntry(position).path;
        EXPECT_EQ(Hex(path.path, path.length), row.chosen);
        const bool checked = card.Joined().find("CheckAccessibility 3F0050154406 0 0") != std::string::npos;
        // The check is made exactly when the object is public. The last row leaves the file closed
        // and still gets it, so a private object does not depend on the answer.
        EXPECT_EQ(checked, (row.flags & kObjectPrivate) == 0) << card.Joined();
    }
}

// A data object written on the simulated CardOS 4.3 card under the ISO
// 7816-15 profile: the DODF is written to the size the card's select answer
// gives (its old tail is erased); the PKCS#15 profile writes only the
// objects and the end mark.
TEST(Iso7816CardOs, DataObjectWriteFillsTheDodf)
{
    const char* const kPkcs15Aid = "A000000063504B43532D3135";
    // Both rounds use a new card and the same steps; the identifier in EF(DIR) is the only
    // difference, and the factory picks the profile from it.
    for (const bool iso : {true, false})
    {
        SCOPED_TRACE(iso ? "ISO 7816-15" : "PKCS#15");
        cardsim::Card card(cardsim::CardOsCard(4));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        cardsim::File* app = card.Files().FindPath(&card.Files().Mf(), cardsim::Bytes{0x50, 0x15});
        ASSERT_NE(app, nullptr);
        card.Files().Mf().Child(0x2F00)->content =
            OpensslDirRecord(iso ? kAid7816 : kPkcs15Aid, "Test", "3F005015");
        // The DODF with room, its tail marked.
        cardsim::Bytes& dodf = app->Child(0x4405)->content;
        // Taken before the resize, as the length of the original objects is needed for the bound
        // at the end.
        const size_t objects = dodf.size();
        dodf.resize(1024, 0xAA);

        cardsim::SimReader reader(&card);
        ASSERT_TRUE(reader.Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
        ASSERT_NE(driver, nullptr);
        driver->Initialize(atr, atrLength);
        ProfileDetection run;
        std::unique_ptr<CProfile> made(CreateProfile(driver.get(), nullptr, 0, run));
        CProfilePKCS15* profile = dynamic_cast<CProfilePKCS15*>(made.get());
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(dynamic_cast<CProfile7816_15*>(profile) != nullptr, iso);
        ASSERT_EQ(profile->Initialize(), CKR_OK);
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
        ASSERT_EQ(profile->VerifyPin(&pin, true), CKR_OK);
        // From here the record says verified but carries no PIN value, so the write has to rely on
        // the login already made on the card.
        pin.verified = 1;
        pin.SetValue(nullptr, 0);

        const std::string label = "Written data", application = "Writer test", value = "new value";
        // These hold only pointers into the strings above, which must outlive the call.
        const ProfileBytes l{label.size(), reinterpret_cast<const uint8_t*>(label.data())};
        const ProfileBytes a{application.size(), reinterpret_cast<const uint8_t*>(application.data())};
        const ProfileBytes v{value.size(), reinterpret_cast<const uint8_t*>(value.data())};
        CardPath path;
        ASSERT_EQ(profile->CreateDataObject(PKCS15_OBJECT_DATA, &l, &a, nullptr, &v, 0, &pin, &path), CKR_OK);

        const cardsim::Bytes& after = app->Child(0x4405)->content;
        ASSERT_EQ(after.size(), 1024u);
        // Counts AA over the whole file, objects included, so the ISO case also relies on no
        // object byte being AA and on the erase byte being another value.
        const size_t marked = static_cast<size_t>(std::count(after.begin(), after.end(), uint8_t{0xAA}));
        if (iso)
        {
            EXPECT_EQ(marked, 0u) << Hex(after);
        }
        else
        {
            // The marked tail starts at 1024 minus the old objects; the new object and the end
            // mark may use up fewer than 200 bytes of it. The arithmetic is unsigned, so the old
            // objects must stay within 824 bytes or the bound wraps round.
            EXPECT_GT(marked, 1024u - objects - 200u) << Hex(after);
        }
    }
}

} // namespace
