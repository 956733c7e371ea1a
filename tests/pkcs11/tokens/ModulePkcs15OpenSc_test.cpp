// OpenSC and the built module read the same PKCS#15 CardOS card through a
// private pcscd with vpcd (the simulated CardOS 5 card loaded with the image
// of tests/data/cardos-pkcs15/), read here by OpenSC's generic PKCS#15
// driver, named for the card by the test's opensc.conf (its cardos driver
// is compared in ModuleCardOsOpenSc_test.cpp).  pkcs11-tool lists the
// tokens and objects through both modules, and the listings are compared
// field by field: every difference must be one recorded below with what on
// the card explains it.  The certificates, public keys and data objects read
// through both modules are the card's files, byte for byte.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscModuleGroup.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

using cardsim::test::PcscModuleGroup;
using cardsim::test::SanitizerEnvironment;

const char* kOpenscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string Trim(const std::string& text)
{
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// A listing of pkcs11-tool (-L or -O) as objects: each header line (a line
// that does not begin with a blank) starts one, its indented "name: value"
// lines are its fields.  An object is named by its class (the header up to
// ';', without the handle number of data and profile objects) and its
// label; the rest of the header is its field "type".  Slots of -L without a
// token are left out; the others are named "token <n>" in their order.
using Fields = std::map<std::string, std::string>;
std::map<std::string, Fields> ParseListing(const std::string& text)
{
    std::map<std::string, Fields> objects;
    std::istringstream lines(text);
    std::string line;
    std::string kind;
    Fields fields;
    int tokens = 0;
    const auto flush = [&]
    {
        if (kind.empty() || fields.empty())
            return;
        std::string name = kind;
        if (kind == "Slot")
            name = "token " + std::to_string(tokens++);
        else if (fields.count("label"))
            name += " '" + fields["label"] + "'";
        objects[name] = fields;
    };
    while (std::getline(lines, line))
    {
        if (line.empty() || line.rfind("Using slot", 0) == 0 || line.rfind("Available slots", 0) == 0)
            continue;
        if (line[0] != ' ')
        {
            flush();
            fields.clear();
            const size_t semicolon = line.find(';');
            kind = Trim(line.substr(0, semicolon));
            if (semicolon != std::string::npos)
                fields["type"] = Trim(line.substr(semicolon + 1));
            // "Data object 65537", "Profile object 2920976160", "Slot 0 (0x1): reader".
            for (const char* numbered : {"Data object", "Profile object", "Slot"})
                if (kind.rfind(numbered, 0) == 0)
                    kind = numbered;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = Trim(line.substr(colon + 1));
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        fields[Trim(line.substr(0, colon))] = value;
    }
    flush();
    return objects;
}

// The differences of two listings, one text each: an object only one of
// them lists, or a field whose values differ ("-" where it is missing).
std::set<std::string> Differences(const std::string& where, const std::map<std::string, Fields>& ours,
                                  const std::map<std::string, Fields>& theirs)
{
    std::set<std::string> differences;
    std::set<std::string> names;
    for (const auto& entry : ours)
        names.insert(entry.first);
    for (const auto& entry : theirs)
        names.insert(entry.first);
    for (const std::string& name : names)
    {
        const auto mine = ours.find(name);
        const auto other = theirs.find(name);
        if (other == theirs.end())
        {
            differences.insert(where + ": " + name + " only ours");
            continue;
        }
        if (mine == ours.end())
        {
            differences.insert(where + ": " + name + " only OpenSC");
            continue;
        }
        std::set<std::string> keys;
        for (const auto& field : mine->second)
            keys.insert(field.first);
        for (const auto& field : other->second)
            keys.insert(field.first);
        for (const std::string& key : keys)
        {
            const auto a = mine->second.find(key);
            const auto b = other->second.find(key);
            const std::string left = a == mine->second.end() ? "-" : a->second;
            const std::string right = b == other->second.end() ? "-" : b->second;
            if (left != right)
                differences.insert(where + ": " + name + " " + key + ": ours '" + left + "', OpenSC '" +
                                   right + "'");
        }
    }
    return differences;
}

// The serial number of a DER certificate in upper-case hexadecimal, as
// pkcs11-tool shows it.
std::string CertificateSerial(const std::vector<uint8_t>& der)
{
    const unsigned char* in = der.data();
    X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    if (certificate == nullptr)
        return {};
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(number);
    const std::string text = hex;
    OPENSSL_free(hex);
    BN_free(number);
    X509_free(certificate);
    return text;
}

// What the listings of both modules differ in, and what explains it.  The
// card: TokenInfo serial 12 34 00 12 34 56 78, label "CardOS test token";
// the AODF's user PIN (authId 01) and "Signature PIN" (authId 04); the
// PrKDF's keys with usage bit nonRepudiation; the DODF's "Test data"
// (public), "Signature data" (private, authId 04) and the card update
// object "UpdateCount" (no flags, authId 01).
struct Recorded
{
    const char* difference;
    const char* reason;
};
const Recorded kRecorded[] = {
    // Token information.
    {"tokens: token 0 token label: ours 'CardOS test toke (User PIN)', OpenSC 'CardOS test token (User PIN)'",
     "ours cuts the card's label so that the longest PIN label (\"Signature PIN\") fits behind it in every "
     "slot; OpenSC cuts per slot and only where needed"},
    {"tokens: token 1 token label: ours 'CardOS test toke (Signature PIN)', OpenSC 'CardOS test t... "
     "(Signature "
     "PIN)'",
     "the same label rule; OpenSC marks its cut with \"...\""},
    {"tokens: token 0 serial num: ours '340012345678', OpenSC '12340012345678'",
     "the TokenInfo serial 12 34 00 12 34 56 78 is a valid length-prefixed BCD number (12 digits), which "
     "ours "
     "shows as digits; OpenSC shows the octets in hexadecimal"},
    {"tokens: token 1 serial num: ours '340012345678', OpenSC '12340012345678'", "the same serial rule"},
    {"tokens: token 0 token model: ours 'CardOS', OpenSC 'PKCS#15'",
     "ours names the card driver's model; OpenSC's generic driver its framework"},
    {"tokens: token 1 token model: ours 'CardOS', OpenSC 'PKCS#15'", "the same"},
    {"tokens: token 0 hardware version: ours '5.0', OpenSC '0.0'",
     "ours gives the CardOS version of the card driver; OpenSC's generic driver knows none"},
    {"tokens: token 1 hardware version: ours '5.0', OpenSC '0.0'", "the same"},
    {"tokens: token 0 firmware version: ours '1.0', OpenSC '0.0'", "the same"},
    {"tokens: token 1 firmware version: ours '1.0', OpenSC '0.0'", "the same"},
    // Objects of the user PIN's slot.
    {"User PIN slot: Data object 'Card Serial Number' only ours",
     "a built-in object of ours, not a card file"},
    {"User PIN slot: Data object 'ATR' only ours", "a built-in object of ours"},
    {"User PIN slot: Data object 'Card Token Label' only ours", "a built-in object of ours"},
    {"User PIN slot: Data object 'UpdateCount' only ours",
     "the card update object: its DODF entry carries authId 01 without the private flag, and OpenSC puts "
     "such "
     "an object in no slot (neither public nor the PIN's); ours shows the update object in every PIN slot"},
    {"User PIN slot: Profile object only OpenSC", "OpenSC's own profile object, not on the card"},
    {"User PIN slot after login: Data object 'Card Serial Number' only ours", "a built-in object of ours"},
    {"User PIN slot after login: Data object 'ATR' only ours", "a built-in object of ours"},
    {"User PIN slot after login: Data object 'Card Token Label' only ours", "a built-in object of ours"},
    {"User PIN slot after login: Data object 'UpdateCount' only ours", "the card update object (above)"},
    {"User PIN slot after login: Profile object only OpenSC", "OpenSC's own profile object"},
    {"User PIN slot after login: Private Key Object 'RSA key' Usage: ours 'decrypt, sign, unwrap', OpenSC "
     "'decrypt, sign, non-repudiation, unwrap'",
     "the PrKDF sets nonRepudiation; OpenSC shows it through its own vendor attribute, which ours does not "
     "have (ours marks non-repudiation on certificates, from their key usage)"},
    {"User PIN slot after login: Private Key Object 'EC key' Usage: ours 'sign, derive', OpenSC 'sign, "
     "non-repudiation, derive'",
     "the same"},
    // Objects of the second user PIN's slot: OpenSC adds public objects to
    // the first slot only, as ours does with the card's own.
    {"Signature PIN slot: Data object 'Card Serial Number' only ours", "a built-in object of ours"},
    {"Signature PIN slot: Data object 'ATR' only ours", "a built-in object of ours"},
    {"Signature PIN slot: Data object 'Card Token Label' only ours", "a built-in object of ours"},
    {"Signature PIN slot: Data object 'UpdateCount' only ours", "the card update object (above)"},
    {"Signature PIN slot after login: Data object 'Card Serial Number' only ours",
     "a built-in object of ours"},
    {"Signature PIN slot after login: Data object 'ATR' only ours", "a built-in object of ours"},
    {"Signature PIN slot after login: Data object 'Card Token Label' only ours", "a built-in object of ours"},
    {"Signature PIN slot after login: Data object 'UpdateCount' only ours", "the card update object (above)"},
};

// The card in the first vpcd slot of the group's pcscd, and pkcs11-tool
// over OpenSC's module (with the test's opensc.conf) or ours.
class ModulePkcs15OpenSc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (access(kOpenscModule, R_OK) != 0)
            GTEST_SKIP() << "OpenSC's module missing";
        // OpenSC's generic PKCS#15 driver for every card, without its file
        // cache, so that each run reads the card.
        const std::string conf = Folder() + "/opensc.conf";
        std::ofstream(conf)
            << "app default {\n  debug = 0;\n  enable_default_driver = true;\n"
               "  card_drivers = default;\n}\n"
               "app opensc-pkcs11 {\n  framework pkcs15 {\n    use_file_caching = false;\n  }\n}\n";
        m_opensc = {{"OPENSC_CONF", conf}};
        m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(*m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        InsertCard(*m_card);
    }
    std::string Folder() const { return m_config->Folder(); }
    // pkcs11-tool with OpenSC's module or ours.
    std::pair<int, std::string> Tool(bool theirs, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", theirs ? kOpenscModule : ModulePath()});
        return Peer("pkcs11-tool", arguments,
                    theirs ? m_opensc : std::vector<std::pair<std::string, std::string>>{});
    }
    // Both listings of the same arguments, compared; the certificate serial
    // OpenSC shows is checked against the card's certificate file.
    std::set<std::string> Compare(const std::string& where, const std::vector<std::string>& arguments)
    {
        const auto [theirsCode, theirs] = Tool(true, arguments);
        const auto [oursCode, ours] = Tool(false, arguments);
        EXPECT_EQ(theirsCode, 0) << where << "\n" << theirs;
        EXPECT_EQ(oursCode, 0) << where << "\n" << ours;
        auto theirObjects = ParseListing(theirs);
        auto ourObjects = ParseListing(ours);
        for (auto* objects : {&theirObjects, &ourObjects})
            for (auto& [name, fields] : *objects)
                if (fields.count("serial") && fields.count("ID") &&
                    fields["serial"] == CertificateSerial(CardFile(fields["ID"] == "45" ? 0x4301 : 0x4302)))
                    fields["serial"] = "the card's serial";
        return Differences(where, ourObjects, theirObjects);
    }
    std::vector<uint8_t> CardFile(uint16_t fid) const
    {
        const cardsim::File* app = m_card->Files().Mf().Child(0x5015);
        const cardsim::File* file = app ? app->Child(fid) : nullptr;
        return file ? file->content : std::vector<uint8_t>{};
    }
    // An object's value read through one module.
    std::vector<uint8_t> Read(bool theirs, std::vector<std::string> arguments)
    {
        const std::string out = Folder() + (theirs ? "/theirs.bin" : "/ours.bin");
        std::remove(out.c_str());
        arguments.insert(arguments.end(), {"--read-object", "-o", out});
        const auto [code, output] = Tool(theirs, arguments);
        EXPECT_EQ(code, 0) << (theirs ? "OpenSC: " : "ours: ") << output;
        return ReadFile(out);
    }

    std::vector<std::pair<std::string, std::string>> m_opensc;
    std::unique_ptr<cardsim::Card> m_card;
};

TEST_F(ModulePkcs15OpenSc, BothModulesListTheSameCardObjects)
{
    std::set<std::string> seen = Compare("tokens", {"-L"});
    for (const auto& [where, slot, pin] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"User PIN slot", "0", "123456"}, {"Signature PIN slot", "1", "654321"}})
    {
        for (const std::string& difference : Compare(where, {"--slot-index", slot, "-O"}))
            seen.insert(difference);
        for (const std::string& difference :
             Compare(where + " after login", {"--slot-index", slot, "--login", "--pin", pin, "-O"}))
            seen.insert(difference);
    }
    // Every difference is a recorded one, and every recorded one is seen:
    // a difference that goes away takes its record with it.
    std::set<std::string> recorded;
    for (const Recorded& entry : kRecorded)
    {
        recorded.insert(entry.difference);
        if (seen.count(entry.difference))
            std::printf("recorded: %s\n  because %s\n", entry.difference, entry.reason);
        else
            ADD_FAILURE() << "recorded, but not seen: " << entry.difference;
    }
    for (const std::string& difference : seen)
        EXPECT_TRUE(recorded.count(difference)) << "not recorded: " << difference;
}

// The values read through both modules are the card's files: the
// certificates and public keys by key ID, the data objects by label (the
// private one after the login of its PIN).  pkcs11-tool's own export of an
// EC public key reads memory it has freed (seen under the sanitizer runtime
// with either module), so under it the EC key is checked by the point both
// modules list, the end of the card's SubjectPublicKeyInfo.
TEST_F(ModulePkcs15OpenSc, ValuesReadThroughBothAreTheCardFiles)
{
    const bool sanitized = !SanitizerEnvironment().empty();
    struct Row
    {
        std::vector<std::string> arguments;
        uint16_t fid;
        bool underSanitizer;
    };
    const std::vector<Row> rows = {
        {{"--slot-index", "0", "--type", "cert", "--id", "45"}, 0x4301, true},
        {{"--slot-index", "0", "--type", "cert", "--id", "46"}, 0x4302, true},
        {{"--slot-index", "0", "--type", "pubkey", "--id", "45"}, 0x4501, true},
        {{"--slot-index", "0", "--type", "pubkey", "--id", "46"}, 0x4502, false},
        {{"--slot-index", "0", "--type", "data", "--label", "Test data"}, 0x4601, true},
        {{"--slot-index", "1", "--login", "--pin", "654321", "--type", "data", "--label", "Signature data"},
         0x4602,
         true},
    };
    for (const Row& row : rows)
    {
        if (sanitized && !row.underSanitizer)
            continue;
        const std::vector<uint8_t> file = CardFile(row.fid);
        ASSERT_FALSE(file.empty()) << row.fid;
        const std::vector<uint8_t> theirs = Read(true, row.arguments);
        const std::vector<uint8_t> ours = Read(false, row.arguments);
        EXPECT_EQ(ours, theirs) << std::hex << row.fid;
        EXPECT_EQ(ours, file) << std::hex << row.fid;
    }

    // The EC point as both list it: an OCTET STRING (04 41) around the 65
    // bytes that end the card's SubjectPublicKeyInfo.
    const std::vector<uint8_t> spki = CardFile(0x4502);
    ASSERT_GT(spki.size(), 65u);
    std::string point = "0441";
    for (size_t i = spki.size() - 65; i < spki.size(); ++i)
    {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", spki[i]);
        point += hex;
    }
    for (const bool theirs : {true, false})
    {
        const auto [code, listing] = Tool(theirs, {"--slot-index", "0", "-O"});
        ASSERT_EQ(code, 0) << listing;
        EXPECT_EQ(ParseListing(listing)["Public Key Object 'EC public key'"]["EC_POINT"], point)
            << (theirs ? "OpenSC" : "ours") << "\n"
            << listing;
    }
}
} // namespace
