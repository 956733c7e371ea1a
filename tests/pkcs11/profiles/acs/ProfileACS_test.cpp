// The ACS profile over the simulated ACS card in process, with card files
// built here from the layout (a card information file and the two info
// objects): the token label, the applet version, the certificates by their
// compression, private keys before and after the login, descriptor chains
// that are long or point back, a key of an unsupported PIN usage, the PIN
// policy, the data objects and the factory's choice.
#include "pkcs11/cards/acs/CCardACS.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/acs/CProfileACS.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/acs/AcsCard.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace acs_profile_test
{
namespace
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Writes the low byte first, so 0x0123 becomes 23 01. It overwrites in place: the buffer must
// already reach at + 2.
void Little16(Bytes& out, size_t at, size_t value)
{
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

// The card information file: a 42-byte header (version 2, usage policy
// 01, PIN state 1, fields of 12, 8, 0 and 16 bits) and the label.
Bytes CardInfo(const Bytes& label, size_t labelLength)
{
    Bytes header(42, 0x00);
    header[4] = 2;
    header[5] = 0x01;
    header[6] = 0x01;
    Little16(header, 8, labelLength);
    header[21] = 12;
    header[23] = 8;
    header[25] = 0;
    header[27] = 16;
    // The four field widths add up to 36 bits, which fit in the five filler bytes, so the label
    // begins at offset 42 + 5 = 47. A label that started elsewhere would show filler in the token
    // label.
    return Concat(Concat(header, Bytes(5, 0xEE)), label);
}

// An info object: header, object table and the objects in order.
Bytes InfoObject(const std::vector<Bytes>& objects, uint8_t firstCertificate, uint8_t firstKey)
{
    // The two first-descriptor bytes hold object numbers counted from 1, and 0 stands for an empty
    // chain. The object count is a single byte.
    Bytes header(15, 0x00);
    header[2] = firstCertificate;
    header[4] = firstKey;
    header[10] = static_cast<uint8_t>(objects.size());
    Bytes table;
    // The first object lies behind the 15-byte header and one 6-byte table entry for each object.
    size_t at = 15 + 6 * objects.size();
    for (const Bytes& object : objects)
    {
        Bytes entry(6, 0x00);
        // Offsets in the table count from byte 13 of the file, not from its start. With one object
        // the data begins at 15 + 6 = 21 and the entry holds 8; with two it begins at 27 and the
        // first entry holds 14.
        Little16(entry, 2, at - 13);
        Little16(entry, 4, object.size());
        table = Concat(table, entry);
        at += object.size();
    }
    Bytes out = Concat(header, table);
    for (const Bytes& object : objects)
        out = Concat(out, object);
    return out;
}

// The next, value, label and id arguments are object numbers in the same info object, counted from
// 1. A next of 0 ends the chain, and a label of 0 means that the certificate has none.
Bytes CertificateDescriptor(uint8_t next, uint8_t compression, uint8_t value, uint8_t label, uint8_t id)
{
    return Bytes{next, 0x00, compression, 0x00, value, label, id};
}

// Like the certificate descriptor, this refers to its label, id, modulus and exponent by object
// number. The fixed 4 in byte 4 and the key number in byte 5 come back together as the key
// reference: number 1 gives 0x0401.
Bytes KeyDescriptor(uint8_t next, uint16_t usage, uint8_t pinUsage, uint8_t number, uint8_t label, uint8_t id,
                    uint8_t modulus, uint8_t exponent)
{
    Bytes d(18, 0x00);
    d[0] = next;
    Little16(d, 1, usage);
    d[3] = pinUsage;
    d[4] = 4;
    d[5] = number;
    d[12] = label;
    d[13] = id;
    d[16] = modulus;
    d[17] = exponent;
    return d;
}

Bytes Zlib(const Bytes& data)
{
    // The buffer starts at the worst-case size; compress then sets length to the size really used,
    // and the resize cuts the rest. Without that cut the object would carry trailing bytes that
    // are not part of the zlib stream.
    uLongf length = compressBound(data.size());
    Bytes out(length);
    EXPECT_EQ(compress(out.data(), &length, data.data(), data.size()), Z_OK);
    out.resize(length);
    return out;
}

// A modulus of 256 bytes (its top bit set) and the exponent 65537.
Bytes Modulus(uint8_t seed)
{
    // The seed makes moduli that differ, so a test can tell which key a value came from: seed 1
    // starts 81 08 0F, seed 2 starts 82 09 10. The last byte is made odd, as an RSA modulus is.
    Bytes modulus(256);
    for (size_t i = 0; i < modulus.size(); ++i)
        modulus[i] = static_cast<uint8_t>(seed + i * 7);
    modulus[0] |= 0x80;
    modulus[255] |= 0x01;
    return modulus;
}
// Big-endian with a leading zero byte: 00 01 00 01 is 65537.
const Bytes kExponent{0x00, 0x01, 0x00, 0x01};

// The public info object of n certificates chained 1 -> 2 -> ... (each
// descriptor followed by its value, label and id), the last pointing to
// loopTo.
Bytes CertificateChain(size_t n, uint8_t loopTo = 0)
{
    std::vector<Bytes> objects;
    for (size_t i = 0; i < n; ++i)
    {
        // Each certificate takes four objects, so descriptor i is object 4 * i + 1: 1, 5, 9 and so
        // on. For 20 certificates the last descriptor is object 77 and its id is object 80, well
        // within one byte.
        const uint8_t base = static_cast<uint8_t>(4 * i + 1);
        const uint8_t next = i + 1 < n ? static_cast<uint8_t>(base + 4) : loopTo;
        objects.push_back(CertificateDescriptor(next, 0, base + 1, base + 2, base + 3));
        objects.push_back(Text("certificate " + std::to_string(i)));
        objects.push_back(Text("label " + std::to_string(i)));
        objects.push_back(Bytes{static_cast<uint8_t>(i + 1)});
    }
    return InfoObject(objects, 1, 0);
}

// The constructor prepares a card with a label and two empty info objects. A test replaces files
// with File, then calls Load, which builds reader, driver and profile in that order; Login and the
// listing helpers need a Load that succeeded.
struct Bench
{
    Bench()
    {
        // The configuration, registry and cache locations are pointed into the temporary folder
        // before a driver or profile exists, so that the results do not depend on the machine's
        // own settings.
        environment.Set("uvnconfiglocal", folder.Path() + "/local.cfg");
        environment.Set("UVN_CONFIG_GLOBAL", folder.Path() + "/global.cfg");
        environment.Set("UVN_REGISTRY", folder.Path() + "/registry");
        environment.Set("XDG_CACHE_HOME", folder.Path() + "/cache");
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before anything reads it.
        std::ofstream(folder.Path() + "/global.cfg") << "[SmartCardReader]\nDetect=0\n";
        std::ofstream(folder.Path() + "/local.cfg") << "";
        card = cardsim::MakeAcsCard(personality);
        card->AddPin(cardsim::acs::kPin, cardsim::acs::kPinValue, 3);
        File(0x0020, CardInfo(Text("ACS Test Card"), 13));
        File(0x0030, InfoObject({}, 0, 0));
        File(0x0031, InfoObject({}, 0, 0));
    }
    // Creates or replaces a file of the application.
    void File(uint16_t fid, const Bytes& content)
    {
        // The application directory 1000 must exist on the card; only its files are created on
        // demand. An existing file gets new content and keeps its other properties.
        cardsim::File* application = card->Files().FindPath(&card->Files().Mf(), FromHex("1000"));
        if (cardsim::File* existing = application->Child(fid))
            existing->content = content;
        else
            application->AddTransparent(fid, content);
    }
    // The reader is bound to the card held at this moment, so a test that swaps the card has to do
    // so before the call. A failing step returns at once and leaves the later members unset.
    CK_RV Load()
    {
        reader = std::make_unique<cardsim::SimReader>(card.get());
        if (!reader->Initialize())
            return CKR_DEVICE_ERROR;
        uint8_t atr[64];
        // Goes in as the room in the buffer and is used afterwards as the length of the ATR.
        uint64_t atrLength = sizeof atr;
        CK_RV rv = reader->Open(atr, &atrLength, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        // The factory returns the base class; release hands the object over, and driver owns it
        // from here on.
        driver.reset(static_cast<CCardACS*>(CreateCardACS(reader.get(), atr, atrLength).release()));
        driver->Initialize(atr, atrLength);
        ProfileDetection run;
        CProfile* made = CreateProfile(driver.get(), &cache, 0, run);
        profile.reset(dynamic_cast<CProfileACS*>(made));
        if (!profile)
        {
            // The cast gave null, so profile owns nothing and the object from the factory would
            // leak without this delete.
            delete made;
            return CKR_FUNCTION_FAILED;
        }
        return profile->Initialize();
    }
    // Verifies the value as the first user PIN. Passing another value gives the wrong-PIN case,
    // which uses up one of the three tries set in the constructor.
    CK_RV Login(const std::string& value = cardsim::acs::kPinValue)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return profile->VerifyPin(&pin, true);
    }
    // Holds copies, because the CardPath and ProfileBytes that a listing call fills go away with
    // each round of the loop.
    struct Listed
    {
        Bytes id;
        std::string label;
        Bytes value;
        uint64_t flags = 0;
        uint64_t reference = 0;
    };
    // Repeats the call with the same counter, which the profile moves forward, until the answer is
    // not CKR_OK. The end of the list and an error look alike here, so tests check the number of
    // entries.
    std::vector<Listed> Certificates()
    {
        std::vector<Listed> out;
        uint64_t counter = 0;
        for (;;)
        {
            // Starts at a value the profile does not return, so the check for 0 below proves that
            // the call set it.
            uint64_t type = 99;
            CardPath path;
            ProfileBytes id, label;
            uint64_t flags = 0;
            if (profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter) != CKR_OK)
                return out;
            EXPECT_EQ(type, 0u);
            EXPECT_EQ(path.valueHeld, 1);
            out.push_back({Bytes(id.data, id.data + id.length),
                           std::string(reinterpret_cast<const char*>(label.data), label.length),
                           Bytes(path.value, path.value + path.valueLength), flags, path.reference});
        }
    }
    // Works like Certificates, but can also give back the code that ended the list and the counter
    // at that point, for the test of the state before the login.
    std::vector<Listed> PrivateKeys(CK_RV* last = nullptr, uint64_t* counterAfter = nullptr)
    {
        std::vector<Listed> out;
        uint64_t counter = 0;
        for (;;)
        {
            uint64_t type = 99;
            CardPath path;
            ProfileBytes id, label;
            uint64_t flags = 0;
            const CK_RV rv = profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr);
            if (rv != CKR_OK)
            {
                if (last != nullptr)
                    *last = rv;
                if (counterAfter != nullptr)
                    *counterAfter = counter;
                return out;
            }
            EXPECT_EQ(type, CKK_RSA);
            out.push_back({Bytes(id.data, id.data + id.length),
                           std::string(reinterpret_cast<const char*>(label.data), label.length),
                           Bytes(path.value, path.value + path.valueLength), flags, path.reference});
        }
    }
    // Counts commands whose hex text begins with the header: rfind with position 0 looks only at
    // the start, so the same digits inside the data do not count. The header is written in upper
    // case, as ToHex gives it.
    size_t CommandsOf(const std::string& header) const
    {
        size_t n = 0;
        for (const cardsim::Exchange& e : card->Log())
            n += ToHex(e.command).rfind(header, 0) == 0 ? 1 : 0;
        return n;
    }

    // Members are destroyed from the last to the first: profile, driver, cache, reader, card. Each
    // was built on ones declared above it, so the order must stay. The personality is also ready
    // before the constructor body makes the card from it.
    ScopedTempFolder folder;
    ScopedEnvironment environment;
    cardsim::AcsPersonality personality = cardsim::AcsCard();
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    profile_test::FakeCache cache;
    std::unique_ptr<CCardACS> driver;
    std::unique_ptr<CProfileACS> profile;
};

TEST(ProfileACS, TokenLabelAndVersionFromTheCardInformation)
{
    // The second label has 44 characters and is cut to the 32 of a token label. The empty one
    // stays empty in tokenLabel, but GetTokenLabel then shows "SmartCard".
    struct Case
    {
        std::string label;
        std::string expected;
    } cases[] = {
        {"ACS Test Card", "ACS Test Card"},
        {std::string(40, 'L') + "tail", std::string(32, 'L')},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        Bench bench;
        bench.File(0x0020, CardInfo(Text(c.label), c.label.size()));
        ASSERT_EQ(bench.Load(), CKR_OK) << c.label;
        EXPECT_EQ(std::string(bench.profile->tokenLabel), c.expected);
        EXPECT_EQ(bench.profile->versionMajor, 2);
        EXPECT_EQ(bench.driver->versionMajor, bench.personality.state->version[0]);
        EXPECT_EQ(bench.profile->GetProfileId(), PROFILE_ID_ACS);
        // The field is filled with blanks and has no terminator, so the comparison gives its
        // length and pads the expected text to 32.
        char field[32];
        ASSERT_EQ(bench.profile->GetTokenLabel(CARD_PIN_USER1, field, sizeof field, true), CKR_OK);
        const std::string shown = c.expected.empty() ? "SmartCard" : c.expected;
        EXPECT_EQ(std::string(field, sizeof field), shown + std::string(32 - shown.size(), ' ')) << c.label;
        // For an empty label, size() - 1 would wrap round to a huge length. For "ACS Test Card"
        // the room is 12 bytes for 13 characters.
        if (!c.expected.empty())
        {
            EXPECT_EQ(bench.profile->GetTokenLabel(CARD_PIN_USER1, field, c.expected.size() - 1, true),
                      CKR_BUFFER_TOO_SMALL);
        }
    }
}

TEST(ProfileACS, PrivateKeysAfterTheLoginFromBothInfoObjects)
{
    Bench bench;
    // Object numbers in the public object below: 1 to 4 are the certificate's descriptor, value,
    // label and id, 5 is the key's descriptor, 6 its label, 7 and 8 its modulus and exponent. The
    // key names object 4 as its id too, so key and certificate share one id.
    const Bytes certificate = Text("a certificate's bytes");
    // The public object: one certificate and one signature key; the
    // private one: a decryption key.
    bench.File(0x0030, InfoObject({CertificateDescriptor(0, 0, 2, 3, 4), certificate, Text("Cert"),
                                   Bytes{0x01}, KeyDescriptor(0, 0x04, 0, 0x01, 6, 4, 7, 8), Text("Signing"),
                                   Modulus(1), kExponent},
                                  1, 5));
    bench.File(0x0031, InfoObject({KeyDescriptor(0, 0x02 | 0x10, 0, 0x02, 2, 3, 4, 5), Text("Decrypting"),
                                   Bytes{0x02}, Modulus(2), kExponent},
                                  0, 1));
    ASSERT_EQ(bench.Load(), CKR_OK);

    CK_RV last = CKR_OK;
    uint64_t counter = 99;
    // Before the login the listing ends at its first call with the counter still at 0. Both
    // variables start with other values, so the checks show that the helper wrote them.
    EXPECT_TRUE(bench.PrivateKeys(&last, &counter).empty());
    EXPECT_EQ(last, CKR_DEVICE_ERROR);
    EXPECT_EQ(counter, 0u);

    const auto certificates = bench.Certificates();
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].value, certificate);
    EXPECT_EQ(certificates[0].label, "Cert");
    EXPECT_EQ(certificates[0].id, Bytes{0x01});
    EXPECT_EQ(certificates[0].flags, 0x1u);

    // A failed login must not open the key list; the correct PIN afterwards still works because
    // only one of three tries is gone.
    EXPECT_EQ(bench.Login("0000"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(bench.PrivateKeys().empty());
    ASSERT_EQ(bench.Login(), CKR_OK);
    // The key of the public object comes first, then that of the private one. Usage 0x04 turns
    // into flag 0x8000000, and usages 0x02 and 0x10 together into 0x4000000 and 0x20000000.
    const auto keys = bench.PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, "Signing");
    EXPECT_EQ(keys[0].reference, 0x0401u);
    EXPECT_EQ(keys[0].flags, 0x10001u | 0x8000000u);
    EXPECT_EQ(keys[1].label, "Decrypting");
    EXPECT_EQ(keys[1].id, Bytes{0x02});
    EXPECT_EQ(keys[1].reference, 0x0402u);
    EXPECT_EQ(keys[1].flags, 0x10001u | 0x4000000u | 0x20000000u);
    // The value is the SubjectPublicKeyInfo of the modulus and exponent.
    for (size_t i = 0; i < keys.size(); ++i)
    {
        // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the vector's own.
        const unsigned char* p = keys[i].value.data();
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(keys[i].value.size()));
        ASSERT_NE(key, nullptr);
        BIGNUM* n = nullptr;
        // With n null, OpenSSL allocates the number, which is why it is freed below. BN_bn2binpad
        // then writes it at the full 256 bytes for the comparison.
        ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n));
        Bytes modulus(256);
        BN_bn2binpad(n, modulus.data(), 256);
        EXPECT_EQ(modulus, Modulus(static_cast<uint8_t>(i + 1)));
        BN_free(n);
        EVP_PKEY_free(key);
    }
    // Each info object is read once.
    EXPECT_EQ(bench.CommandsOf("C0A40000020030"), 1u);
    // One SELECT, although the private keys were listed three times: before the login, after the
    // wrong PIN and after the right one.
    EXPECT_EQ(bench.CommandsOf("C0A40000020031"), 1u);
}

TEST(ProfileACS, CertificatesByTheirCompression)
{
    Bench bench;
    // Not a real certificate, only 300 equal bytes: the test compares what comes out with what was
    // stored.
    const Bytes der = Text(std::string(300, 'c'));
    // Five certificates in one chain: plain, zlib, the unsupported
    // compression 1, zlib that does not inflate, an unknown compression.
    std::vector<Bytes> objects;
    const struct
    {
        uint8_t compression;
        Bytes value;
    } certificates[] = {{0, der}, {2, Zlib(der)}, {1, Zlib(der)}, {2, FromHex("789C0102030405")}, {7, der}};
    // Three objects for each certificate, without a label: the descriptors are objects 1, 4, 7, 10
    // and 13, and the last one gets 0 as its next.
    for (size_t i = 0; i < 5; ++i)
    {
        const uint8_t base = static_cast<uint8_t>(3 * i + 1);
        objects.push_back(
            CertificateDescriptor(i < 4 ? base + 3 : 0, certificates[i].compression, base + 1, 0, base + 2));
        objects.push_back(certificates[i].value);
        objects.push_back(Bytes{static_cast<uint8_t>(i)});
    }
    bench.File(0x0030, InfoObject(objects, 1, 0));
    ASSERT_EQ(bench.Load(), CKR_OK);
    // Capturing starts after Load, so the messages below come from the listing.
    TraceCapture trace;
    const auto listed = bench.Certificates();
    // An ignored certificate does not end the list: the three messages show that the walk went on
    // through the last three after the two good ones.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, Bytes{0x00});
    EXPECT_EQ(listed[1].id, Bytes{0x01});
    EXPECT_EQ(listed[1].value, der);
    EXPECT_TRUE(
        trace.Contains("ProfileACS - Schlumberger binary compression not supported (object ignored)"));
    EXPECT_TRUE(trace.Contains("ProfileACS - Zlib binary decompression failed (object ignored)"));
    EXPECT_TRUE(trace.Contains("ProfileACS - Unknown compression (object ignored)"));
}

TEST(ProfileACS, DescriptorChainsEndAtSixteenOrWhereTheyPointBack)
{
    // Descriptors are objects 1, 5, 9 and so on. Three certificates with loopTo 1 give 1, 5, 9 and
    // back to 1; two with loopTo 5 give a second descriptor that names itself. Both lists must end
    // after the last new descriptor.
    struct Case
    {
        size_t length;
        uint8_t loopTo;
        size_t listed;
    } cases[] = {
        {20, 0, 16},
        // The last descriptor points back at the first, or at itself.
        {3, 1, 3},
        {2, 5, 2},
    };
    for (const Case& c : cases)
    {
        Bench bench;
        bench.File(0x0030, CertificateChain(c.length, c.loopTo));
        ASSERT_EQ(bench.Load(), CKR_OK);
        const auto listed = bench.Certificates();
        ASSERT_EQ(listed.size(), c.listed) << c.length;
        for (size_t i = 0; i < listed.size(); ++i)
            EXPECT_EQ(listed[i].label, "label " + std::to_string(i));
        // Nothing is read twice: two reads of the card information, the
        // info object's header (two) and table (255 bytes a read), and four
        // objects of each certificate listed.
        const size_t table = (24 * c.length + 254) / 255;
        // With 20 certificates the table has 80 entries of 6 bytes, 480 in all, so two reads; 16
        // certificates are listed, which makes 2 + 2 + 2 + 64 = 70 commands. With three it is 2 +
        // 2 + 1 + 12 = 17.
        EXPECT_EQ(bench.CommandsOf("C0B0"), 2 + 2 + table + 4 * c.listed) << c.length;
    }
}

TEST(ProfileACS, AKeyOfAnotherPinUsageIsSkippedInTheSameCall)
{
    // The first key is object 1 with PIN usage 01 and points to object 6, the second key, whose
    // PIN usage is 0.
    Bench bench;
    bench.File(0x0031,
               InfoObject({KeyDescriptor(6, 0x04, 0x01, 0x01, 2, 3, 4, 5), Text("Other PIN"), Bytes{0x01},
                           Modulus(1), kExponent, KeyDescriptor(0, 0x04, 0, 0x02, 7, 8, 9, 10),
                           Text("User PIN"), Bytes{0x02}, Modulus(2), kExponent},
                          0, 1));
    ASSERT_EQ(bench.Load(), CKR_OK);
    ASSERT_EQ(bench.Login(), CKR_OK);
    TraceCapture trace;
    uint64_t counter = 0;
    uint64_t type = 0;
    CardPath path;
    ProfileBytes id, label;
    uint64_t flags = 0;
    ASSERT_EQ(bench.profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label.data), label.length), "User PIN");
    // The counter follows the position in the chain, not the number of keys returned: one call
    // passed over key 0 and returned key 1, so it stands at 2.
    EXPECT_EQ(counter, 2u);
    EXPECT_TRUE(trace.Contains("ProfileACS - PIN usage 0x01 for key 0 not supported"));
    EXPECT_EQ(bench.profile->LoadPrivateKeys(&type, &path, &id, &label, &flags, &counter, nullptr),
              CKR_DEVICE_ERROR);
}

TEST(ProfileACS, PinPolicyAskedOnceAndDataObjects)
{
    Bench bench;
    ASSERT_EQ(bench.Load(), CKR_OK);
    PinInfo info;
    ASSERT_EQ(bench.profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    // The second call must be answered from what the first one learned, which the single policy
    // command below proves.
    ASSERT_EQ(bench.profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    EXPECT_EQ(bench.CommandsOf("C0320001"), 1u);
    const cardsim::Pin pin = bench.card->PinState(cardsim::acs::kPin);
    EXPECT_EQ(info.minimumLength, pin.minLength);
    EXPECT_EQ(info.maximumLength, pin.maxLength);
    EXPECT_EQ(info.storedLength, pin.maxLength);
    EXPECT_EQ(info.flags, PIN_FLAG_INITIALIZED);

    const char* const labels[] = {"Card Serial Number", "ATR"};
    uint64_t counter = 0;
    for (const char* expected : labels)
    {
        uint64_t cardId = 0, flags = 0;
        CardPath path;
        ProfileBytes label, application, objectId;
        ASSERT_EQ(bench.profile->LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags,
                                                 &counter, nullptr),
                  CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(label.data), label.length), expected);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(application.data), application.length), "ACS");
        EXPECT_EQ(cardId, PROFILE_DATA_OBJECT_ID);
        EXPECT_EQ(flags, 0xFFu);
        // The buffer has 64 bytes, while the span announces the size from the object's path.
        // ReadObjectData sets the length to what it wrote.
        Bytes value(64);
        CardSpan output{path.size, value.data()};
        ASSERT_EQ(bench.profile->ReadObjectData(&path, &output, nullptr, 0), CKR_OK);
        const Bytes read(value.begin(), value.begin() + static_cast<long>(output.length));
        // The counter is already past the object just listed, so 1 means the serial number, given
        // as 16 hex characters, and 2 means the ATR.
        EXPECT_EQ(read, counter == 1 ? Text("1122334455667788") : bench.card->Atr()) << expected;
    }
    uint64_t cardId = 0, flags = 0;
    CardPath path;
    ProfileBytes label, application, objectId;
    EXPECT_EQ(bench.profile->LoadDataObjects(&cardId, &path, &label, &application, &objectId, &flags,
                                             &counter, nullptr),
              CKR_DEVICE_ERROR);
}

TEST(ProfileACS, ACardWithoutPinPolicyKeepsThePinUsable)
{
    // The card refuses the policy command: a PIN of the base's lengths, and
    // the policy asked again next time.
    Bench bench;
    // Replaces the simulator's handler for instruction 0x32. The card is made from the
    // personality, so this has to come before the new card below.
    bench.personality.personality.handlers[0x32] = [](cardsim::Card& card, const cardsim::CommandApdu&)
    { return cardsim::ResponseApdu(card.Sw().insNotSupported); };
    bench.card = cardsim::MakeAcsCard(bench.personality);
    // The PIN and files set by the constructor went with the old card, so they are set up again on
    // the new one.
    bench.card->AddPin(cardsim::acs::kPin, cardsim::acs::kPinValue, 3);
    bench.File(0x0020, CardInfo(Text("ACS Test Card"), 13));
    bench.File(0x0030, InfoObject({}, 0, 0));
    bench.File(0x0031, InfoObject({}, 0, 0));
    ASSERT_EQ(bench.Load(), CKR_OK);
    PinInfo info;
    ASSERT_EQ(bench.profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    EXPECT_EQ(info.maximumLength, CARD_PIN_VALUE_MAX);
    EXPECT_EQ(info.flags, PIN_FLAG_INITIALIZED);
    EXPECT_EQ(bench.Login(), CKR_OK);
    // A refused policy is not remembered: GetPinInfo and the login together ask at least twice,
    // where a card that answers is asked once.
    EXPECT_GE(bench.CommandsOf("C0320001"), 2u);
}

TEST(ProfileACS, OnlyAnAcsCardGetsTheProfile)
{
    CCard plain(nullptr);
    EXPECT_EQ(MakeProfileACS(&plain, nullptr, nullptr, 0, 0), nullptr);
    // The type code alone is not enough: a plain CCard that carries it still gets no profile, as
    // the object's class has to be CCardACS.
    plain.typeCode = CARD_TYPE_ACS;
    EXPECT_EQ(MakeProfileACS(&plain, nullptr, nullptr, 0, 0), nullptr);
    CCardACS acs(nullptr);
    // The driver has no reader here, so making the profile sends nothing to a card; Initialize is
    // left out for that reason.
    std::unique_ptr<CProfile> made(MakeProfileACS(&acs, nullptr, nullptr, 0, 0));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetProfileId(), PROFILE_ID_ACS);
}

} // namespace
} // namespace acs_profile_test
