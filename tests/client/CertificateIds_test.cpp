// Certificate identifiers, container names, selectors, key identifiers and
// lists of records, on certificates made by libcrypto; OpenSSL's SHA-1 and
// its reading of the key-identifier extensions are the oracles.
#include "client/CertificateEntries.h"
#include "client/CertificateIds.h"
#include "client/CertificateLists.h"
#include "client/CertificateLookup.h"
#include "client/CertificateStores.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateMaker.h"
#include "foundation/helper/Encoding.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using certtest::Bytes;
using certtest::CertificateMaker;
using certtest::CertSpec;

constexpr time_t kNow = 1790000000; // 2026-09-21

// Upper-case digits, two for each byte, as the client functions write them; the tests compare
// texts, so the case matters.
std::string UpperHex(const uint8_t* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i)
    {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

std::string Sha1Hex(const Bytes& der)
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    return UpperHex(digest, sizeof digest);
}

// The cast to unsigned char is needed because tolower is undefined for negative values.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// OpenSSL's reading of the key identifiers of a certificate.
struct OpensslIds
{
    // The identifiers are copied out because OpenSSL's pointers belong to the certificate, which
    // is freed at the end. A certificate that can't be parsed, or one without the extension,
    // leaves the field empty.
    explicit OpensslIds(const Bytes& der)
    {
        // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (const ASN1_OCTET_STRING* ski = cert ? X509_get0_subject_key_id(cert) : nullptr)
            subject.assign(ski->data, ski->data + ski->length);
        if (const ASN1_OCTET_STRING* aki = cert ? X509_get0_authority_key_id(cert) : nullptr)
            authority.assign(aki->data, aki->data + aki->length);
        X509_free(cert);
    }
    Bytes subject;
    Bytes authority;
};

class CertificateIds : public ::testing::Test
{
protected:
    CertificateIds() : m_maker("/CN=Ids Test CA/O=Ids", kNow) {}

    // The end of validity is fixed, so two leaves for the same subject differ in age only through
    // `notBefore`. Extensions are pairs of a name or OID and a value in OpenSSL's configuration
    // syntax.
    Bytes Leaf(const std::string& subject, time_t notBefore,
               std::vector<std::pair<std::string, std::string>> extensions = {})
    {
        CertSpec spec;
        spec.subject = subject;
        spec.notBefore = notBefore;
        spec.notAfter = kNow + 365 * 86400;
        spec.extensions = std::move(extensions);
        return m_maker.Make(spec);
    }

    CertificateMaker m_maker;
};

} // namespace

TEST_F(CertificateIds, KeyIdentifiersFromDataAreTheSha1CutToTheRoom)
{
    const Bytes der = Leaf("/CN=Key Id", kNow - 86400);
    const std::string sha1 = Sha1Hex(der);
    // The size goes in as the room and comes out as the bytes written, at most the 20 of a SHA-1.
    // Room for 12 gives the first 12 bytes; below 8 the call fails and leaves the size as it was.
    const struct
    {
        uint64_t room;
        bool ok;
        uint64_t written;
    } cases[] = {{30, true, 20}, {20, true, 20}, {12, true, 12}, {8, true, 8}, {7, false, 7}, {0, false, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.room);
        uint8_t out[32] = {};
        uint64_t size = c.room;
        EXPECT_EQ(CertificateKeyIdFromData(der.data(), der.size(), out, &size), c.ok);
        EXPECT_EQ(size, c.written);
        if (c.ok)
        {
            // Two digits stand for one byte, so the digest text is cut at twice the size.
            EXPECT_EQ(UpperHex(out, size), sha1.substr(0, 2 * size));
        }
    }
}

TEST_F(CertificateIds, IdentifierTexts)
{
    const Bytes der = Leaf("/CN=Id Text", kNow - 86400);
    const std::string sha1 = Sha1Hex(der);
    char text[128];
    // A buffer of 15 is refused outright and not filled with a cut text, while the call below with
    // 16 succeeds.
    EXPECT_FALSE(CertificateGetIdText(der.data(), der.size(), 4, text, 15));
    ASSERT_TRUE(CertificateGetIdText(der.data(), der.size(), 4, text, sizeof text));
    EXPECT_EQ(std::string(text), sha1 + " (4)");
    // Cut to the buffer.
    ASSERT_TRUE(CertificateGetIdText(der.data(), der.size(), 4, text, 21));
    // Room for 21 characters leaves 20 digits and the closing zero, so the slot number is lost
    // along with half of the thumbprint.
    EXPECT_EQ(std::string(text), sha1.substr(0, 20));
    // Without an encoding only the number.
    ASSERT_TRUE(CertificateGetIdText(nullptr, 0, 117, text, 16));
    EXPECT_STREQ(text, "117");
    // The key identifier text: the 40 digits, wide as well.
    char key[kCertificateKeyIdTextSize];
    ASSERT_TRUE(CertificateGetKeyIdText(der.data(), der.size(), key));
    EXPECT_EQ(std::string(key), sha1);
    // Without an encoding there is nothing to hash. The identifier text above could still fall
    // back to the number, but a key identifier has no such fallback.
    EXPECT_FALSE(CertificateGetKeyIdText(nullptr, 0, key));
    char16_t wide[256];
    ASSERT_TRUE(CertificateGetIdTextWide(der.data(), der.size(), 9, wide));
    const std::string narrow = sha1 + " (9)";
    // The text is plain ASCII, so widening it character by character gives the expected UTF-16.
    EXPECT_EQ(std::u16string(wide), std::u16string(narrow.begin(), narrow.end()));
}

TEST_F(CertificateIds, ContainerNameModeShapesNames)
{
    // Filled up with blanks as PKCS#11 does with a slot description; the expected names show that
    // the blanks are dropped.
    const char* description = "UVN Sim 0 00 00                                                 ";
    const std::string id = "0123456789ABCDEF0123456789ABCDEF01234567 (4)";
    // Mode 1 puts the reader path in front, mode 2 cuts the name to its 40 digits, mode 3 does
    // both, and 0 and -1 leave it alone. In the last row the 44 characters of the name, a prefix
    // of 20 and the closing zero need 65 bytes, but only 54 are there.
    const struct
    {
        int64_t mode;
        size_t capacity;
        std::string expected;
    } cases[] = {
        {0, 128, id},
        {-1, 128, id},
        {1, 128, "\\\\.\\UVN Sim 0 00 00\\" + id},
        {2, 128, id.substr(0, 40)},
        {3, 128, "\\\\.\\UVN Sim 0 00 00\\" + id.substr(0, 40)},
        // No room for the prefix: the name stays as it is.
        {1, id.size() + 10, id},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        // Shaping works in place, so each case starts from a new copy of the name.
        char name[128];
        std::strcpy(name, id.c_str());
        CertificateShapeName(c.mode, description, name, c.capacity);
        EXPECT_EQ(std::string(name), c.expected);
    }
    // Slot 0 and soft-token slots are never shaped (and the mode of this
    // process is the default, 0).
    char name[128];
    std::strcpy(name, id.c_str());
    CertificateContainerNameMode(0, name, sizeof name);
    CertificateContainerNameMode(100, name, sizeof name);
    CertificateContainerNameMode(4, name, sizeof name);
    EXPECT_EQ(std::string(name), id);
}

TEST_F(CertificateIds, ContainerNamesOfTheProviders)
{
    const Bytes der = Leaf("/CN=Container", kNow - 86400);
    const std::string sha1 = Sha1Hex(der);
    // The first 32 of the 40 digits, grouped 8-4-4-4-12; with four hyphens that makes the 36
    // characters checked at the end.
    const std::string guid = sha1.substr(0, 8) + "-" + sha1.substr(8, 4) + "-" + sha1.substr(12, 4) + "-" +
                             sha1.substr(16, 4) + "-" + sha1.substr(20, 12);
    // The two smart card providers take the GUID form, whatever the label says, and the slot-100
    // row fails for them. Otherwise a label ending in ">1" or ">2" names the container. Labels
    // with no such ending, nothing before it, another number or a control character fall back to
    // the thumbprint with the slot number.
    const struct
    {
        const char* provider;
        std::string label;
        CK_SLOT_ID slot;
        bool ok;
        std::string name;
    } cases[] = {
        {kCertificateSmartCardKeyStorageProvider, "", 4, true, guid},
        {kCertificateBaseSmartCardProvider, "ignored>1", 4, true, guid},
        {kCertificateSmartCardKeyStorageProvider, "", 100, false, ""},
        {"Another Provider", "my container>2", 4, true, "my container"},
        {nullptr, "abc>1", 100, true, "abc"},
        {nullptr, "ab", 4, true, sha1 + " (4)"},
        {nullptr, ">1", 4, true, sha1 + " (4)"},
        {nullptr, "abc>3", 4, true, sha1 + " (4)"},
        {nullptr, "a\tb>1", 4, true, sha1 + " (4)"},
        {nullptr, "", 101, true, sha1 + " (101)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label + " " + std::to_string(c.slot));
        char name[kCertificateContainerNameSize];
        EXPECT_EQ(CertificateContainerName(c.provider, der.data(), der.size(),
                                           reinterpret_cast<const uint8_t*>(c.label.data()), c.label.size(),
                                           c.slot, name),
                  c.ok);
        // Checked for the failing row as well: the name has to be empty then, not left unset.
        EXPECT_EQ(std::string(name), c.name);
    }
    EXPECT_EQ(guid.size(), 36u);
}

TEST_F(CertificateIds, SelectorsNameCertificates)
{
    const Bytes der = Leaf("/CN=Selector", kNow - 86400);
    const std::string sha1 = Sha1Hex(der);
    // "Slot" and "Slot0" in any case match every certificate, a numbered slot doesn't. A
    // thumbprint matches in either case, with or without a reader path in front, and a slot number
    // behind it isn't compared. It has to be complete: 39 digits are refused.
    const struct
    {
        std::string selector;
        bool match;
    } cases[] = {
        {"Slot", true},
        {"SLOT0", true},
        {"slot0", true},
        {"Slot4", false},
        {sha1, true},
        {Lower(sha1), true},
        {sha1 + " (3)", true},
        {sha1.substr(0, 39), false},
        {sha1.substr(0, 39) + "0", sha1[39] == '0'},
        {"\\\\.\\UVN Sim 0 00 00\\" + sha1, true},
        {"\\\\.\\UVN Sim 0 00 00\\" + Lower(sha1) + " (1)", true},
        {"\\\\.\\UVN Sim 0 00 00\\" + sha1.substr(0, 39), false},
        {"\\" + sha1.substr(1), false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        // The row that replaces the last digit by 0 works out its own expectation, since the real
        // digit may happen to be 0.
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(CertificateMatchSlotOrId(c.selector.c_str(), der.data(), der.size()), c.match);
    }
    EXPECT_FALSE(CertificateMatchSlotOrId(nullptr, der.data(), der.size()));
}

TEST_F(CertificateIds, KeyIdentifiersOfCertificates)
{
    // authorityKeyIdentifier as DER: a keyIdentifier alone, and one with an
    // authorityCertSerialNumber beside it.
    const std::string keyId = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:01:02:03:04";
    // 0x16 is 22: the two header bytes of the keyIdentifier and its 20 bytes.
    const Bytes withIds = Leaf("/CN=With Ids", kNow - 86400,
                               {{"subjectKeyIdentifier", "hash"}, {"2.5.29.35", "DER:30:16:80:14:" + keyId}});
    // 0x1B is 27: the 22 bytes from above and five more for a serial number of three bytes.
    const Bytes both =
        Leaf("/CN=Both", kNow - 86400, {{"2.5.29.35", "DER:30:1B:80:14:" + keyId + ":82:03:01:02:03"}});
    const Bytes without = Leaf("/CN=Without", kNow - 86400);
    // Both sizes are asserted first, because the offsets used below only make sense for 20-byte
    // identifiers.
    const OpensslIds ids(withIds);
    ASSERT_EQ(ids.subject.size(), 20u);
    ASSERT_EQ(ids.authority.size(), 20u);

    // The subject key identifier: the extension value element when it fits,
    // else the SHA-1 of the encoding.
    uint8_t out[64];
    uint64_t size = sizeof out;
    ASSERT_TRUE(CertificateGetSubjectKeyId(withIds.data(), withIds.size(), out, &size));
    // 24 bytes: the OCTET STRING header of the extension value, the header of the identifier
    // inside it, two bytes each, and the 20 identifier bytes. The identifier therefore starts at
    // offset 4.
    ASSERT_EQ(size, 24u);
    EXPECT_EQ(Bytes(out + 4, out + 24), ids.subject);
    // Exactly 24 bytes of room don't count as enough for the 24-byte element, so the call turns to
    // the SHA-1 of the certificate. It reports success either way; only the returned size, 24 or
    // 20, tells the two forms apart.
    size = 24;
    ASSERT_TRUE(CertificateGetSubjectKeyId(withIds.data(), withIds.size(), out, &size));
    EXPECT_EQ(UpperHex(out, size), Sha1Hex(withIds));
    // The last call left 20 in the size, so the full room has to be set again.
    size = sizeof out;
    ASSERT_TRUE(CertificateGetSubjectKeyId(without.data(), without.size(), out, &size));
    EXPECT_EQ(UpperHex(out, size), Sha1Hex(without));

    // Matching by the tail.
    EXPECT_TRUE(
        CertificateMatchKeyId(ids.subject.data(), ids.subject.size(), withIds.data(), withIds.size()));
    // The last 8 of the 20 bytes are enough for a match; the first 8, tried next, are not.
    EXPECT_TRUE(CertificateMatchKeyId(ids.subject.data() + 12, 8, withIds.data(), withIds.size()));
    EXPECT_FALSE(CertificateMatchKeyId(ids.subject.data(), 8, withIds.data(), withIds.size()));
    EXPECT_FALSE(
        CertificateMatchKeyId(ids.subject.data(), ids.subject.size(), without.data(), without.size()));
    // An empty identifier matches any certificate that can be parsed. The junk at the end shows
    // that parsing is still required.
    EXPECT_TRUE(CertificateMatchKeyId(nullptr, 0, without.data(), without.size()));
    // A certificate without the extension is known by the SHA-1 of its encoding, the same value
    // CertificateGetSubjectKeyId gives for it.
    const Bytes sha1 = dertest::Hex(Sha1Hex(without));
    EXPECT_TRUE(CertificateMatchKeyId(sha1.data(), sha1.size(), without.data(), without.size()));
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_FALSE(CertificateMatchKeyId(nullptr, 0, junk.data(), junk.size()));

    // The authority key identifier only in its plain form.
    CCertificate* record = CertificateCreate(withIds.data(), withIds.size());
    ASSERT_NE(record, nullptr);
    char text[64];
    ASSERT_TRUE(CertificateGetAuthorityKeyId(record, text, sizeof text));
    EXPECT_EQ(std::string(text), UpperHex(ids.authority.data(), ids.authority.size()));
    // 40 digits and the closing zero need 41 bytes. One byte short the call fails and empties the
    // text; it doesn't cut it.
    EXPECT_FALSE(CertificateGetAuthorityKeyId(record, text, 40));
    EXPECT_STREQ(text, "");
    CertificateFree(record);
    // The first of the two has a serial number beside the identifier, the second has no such
    // extension; neither yields a text.
    for (const Bytes* other : {&both, &without})
    {
        record = CertificateCreate(other->data(), other->size());
        ASSERT_NE(record, nullptr);
        EXPECT_FALSE(CertificateGetAuthorityKeyId(record, text, sizeof text));
        CertificateFree(record);
    }
}

namespace
{

// A list of records that frees what it holds.
struct List
{
    // Null marks a free place. The vector keeps its size from here on, because the list functions
    // get the bare array and its capacity and can't make it grow.
    explicit List(size_t capacity) : entries(capacity, nullptr) {}
    ~List()
    {
        for (CCertificate* record : entries)
            CertificateFree(record);
    }
    // Counts up to the first free place, which relies on the list being filled from the front
    // without gaps.
    size_t Used() const
    {
        size_t n = 0;
        while (n < entries.size() && entries[n])
            ++n;
        return n;
    }
    // True means that a new entry was made. False can still mean that an existing entry was
    // updated, as the store case below shows. An empty identifier is passed on as null.
    bool Add(CK_SLOT_ID slot, const Bytes& der, bool mark = false, const Bytes& id = {})
    {
        return CertificateListAdd(entries.data(), entries.size(), slot, der.data(), der.size(),
                                  id.empty() ? nullptr : id.data(), id.size(), mark);
    }
    std::vector<CCertificate*> entries;
};

} // namespace

TEST_F(CertificateIds, ListAddKeepsOneEntryPerEncodingAndCard)
{
    const Bytes der = Leaf("/CN=Listed", kNow - 86400);
    const Bytes other = Leaf("/CN=Other", kNow - 86400);
    {
        List list(4);
        EXPECT_TRUE(list.Add(4, der, false, {0x45}));
        EXPECT_FALSE(list.Add(4, der));
        // Slots 4 and 5 share slot group 4, and the group decides here, not the slot. Slot 1
        // belongs to another group and gets an entry of its own.
        EXPECT_FALSE(list.Add(5, der)); // another slot of the same card
        ASSERT_EQ(list.Used(), 1u);
        EXPECT_EQ(list.entries[0]->slotId, 4u);
        EXPECT_EQ(list.entries[0]->slotGroup, 4u);
        EXPECT_EQ(Bytes(list.entries[0]->keyId, list.entries[0]->keyId + list.entries[0]->keyIdLength),
                  Bytes{0x45});
        // Another card's copy is an entry of its own.
        EXPECT_TRUE(list.Add(1, der));
        EXPECT_EQ(list.Used(), 2u);
    }
    {
        // From a store first, then from slot 4: the entry takes slot 4.
        List list(4);
        EXPECT_TRUE(list.Add(0, der));
        EXPECT_EQ(list.entries[0]->slotGroup, 0u);
        EXPECT_FALSE(list.Add(4, der));
        // No second entry, although the first one changes: a certificate known only from a store
        // is tied to the card once the card turns up with it.
        ASSERT_EQ(list.Used(), 1u);
        EXPECT_EQ(list.entries[0]->slotId, 4u);
        EXPECT_EQ(list.entries[0]->slotGroup, 4u);
        // A store's copy of a card certificate is another entry.
        EXPECT_TRUE(list.Add(0, der));
        // The order of the calls matters: store then card gives one entry, card then store gives
        // two.
        EXPECT_EQ(list.Used(), 2u);
    }
    {
        // No room, nothing to add, no certificate, a key identifier too long.
        List list(1);
        EXPECT_TRUE(list.Add(100, der, false, Bytes(65, 1)));
        // The 65-byte identifier is dropped, not cut, and the certificate is listed without it.
        EXPECT_EQ(list.entries[0]->keyIdLength, 0u);
        EXPECT_FALSE(list.Add(100, other));
        List empty(2);
        // The array has room, but the capacity passed is 0, and that is what has to count.
        EXPECT_FALSE(
            CertificateListAdd(empty.entries.data(), 0, 4, der.data(), der.size(), nullptr, 0, false));
        EXPECT_FALSE(CertificateListAdd(empty.entries.data(), 2, 4, nullptr, 0, nullptr, 0, false));
        EXPECT_FALSE(empty.Add(4, Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
        EXPECT_EQ(empty.Used(), 0u);
    }
}

TEST_F(CertificateIds, RenewedCertificatesFlagTheOlder)
{
    // Equal subject and equal key usage make two certificates a renewal; the row with another
    // usage shows that the subject alone isn't enough.
    const std::vector<std::pair<std::string, std::string>> usage = {{"keyUsage", "digitalSignature"}};
    const Bytes old = Leaf("/CN=Renewed/O=Ids", kNow - 300 * 86400, usage);
    const Bytes renewed = Leaf("/CN=Renewed/O=Ids", kNow - 86400, usage);
    const Bytes otherUsage = Leaf("/CN=Renewed/O=Ids", kNow - 2 * 86400, {{"keyUsage", "keyEncipherment"}});
    // The flag goes to the certificate with the earlier start of validity, whichever was added
    // first. So an add may flag an entry already in the list or the new one itself. Nothing is
    // flagged across cards or when marking is off.
    const struct
    {
        const char* name;
        const Bytes* first;
        const Bytes* second;
        CK_SLOT_ID secondSlot;
        bool mark;
        uint8_t firstFlag;
        uint8_t secondFlag;
    } cases[] = {
        {"older first", &old, &renewed, 4, true, 1, 0},
        {"newer first", &renewed, &old, 4, true, 0, 1},
        {"without the flag", &old, &renewed, 4, false, 0, 0},
        {"another card", &old, &renewed, 1, true, 0, 0},
        {"other key usage", &old, &otherUsage, 4, true, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        List list(4);
        ASSERT_TRUE(list.Add(4, *c.first, c.mark));
        ASSERT_TRUE(list.Add(c.secondSlot, *c.second, c.mark));
        EXPECT_EQ(list.entries[0]->olderDuplicate, c.firstFlag);
        EXPECT_EQ(list.entries[1]->olderDuplicate, c.secondFlag);
    }
    // A flagged entry pairs with no other.
    List list(4);
    ASSERT_TRUE(list.Add(4, old, true));
    ASSERT_TRUE(list.Add(4, renewed, true));
    // The first entry was flagged by the second add, which takes it out of further comparisons;
    // otherwise one old certificate could be paired again with each later one.
    EXPECT_FALSE(CertificateIsDuplicate(list.entries[0], list.entries[1]));
    EXPECT_FALSE(CertificateIsDuplicate(list.entries[1], nullptr));
}

namespace
{

// Stores of a test: what was asked, and the certificates they hold.
struct FakeStores
{
    static std::vector<std::string> asked;
    static Bytes held;
    static Bytes issuer;
    // Notes the name of each store asked, then returns the held certificate for "MY" alone. The
    // record is a new one and passes to the caller; in these tests the List frees it.
    static size_t Collect(const char* store, uint8_t, const char*, const char*, CCertificate** out,
                          size_t capacity)
    {
        asked.push_back(store);
        if (std::string(store) != "MY" || capacity == 0)
            return 0;
        out[0] = CertificateCreate(held.data(), held.size());
        return 1;
    }
    // Adds the issuer as the one further record of the chain, or nothing when no room is left.
    static size_t Chain(CCertificate*, uint32_t, CCertificate** out, size_t capacity)
    {
        if (capacity == 0)
            return 0;
        out[0] = CertificateCreate(issuer.data(), issuer.size());
        return 1;
    }
};
std::vector<std::string> FakeStores::asked;
Bytes FakeStores::held;
Bytes FakeStores::issuer;

// Installs the fake stores for the length of a scope. The destructor takes them out again even
// when an assertion leaves the test early, so later tests start without stores.
struct InstalledStores
{
    InstalledStores()
    {
        // Static, so the table stays valid for as long as its address is installed.
        static const CertificateStoreAccess access = {FakeStores::Collect, nullptr, nullptr,
                                                      FakeStores::Chain};
        CertificateSetStoreAccess(&access);
    }
    ~InstalledStores() { CertificateSetStoreAccess(nullptr); }
};

// The encoder allocates the text and the caller frees it; a failed encoding gives an empty string.
std::string Base64(const Bytes& der)
{
    char* text = nullptr;
    Base64EncodeAlloc(&text, der.data(), der.size());
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

} // namespace

TEST_F(CertificateIds, StoresAndChainsGoThroughTheInstalledStoreFunctions)
{
    const Bytes leaf = Leaf("/CN=Chained", kNow - 86400);
    const Bytes ca = m_maker.CaDer();
    {
        // No stores installed: nothing from them, a chain of one.
        List list(8);
        EXPECT_FALSE(CertificateListCollect(list.entries.data(), list.entries.size(), 0, nullptr, nullptr,
                                            true, true, false));
        ASSERT_TRUE(list.Add(0, leaf));
        // Goes in as the capacity of the list and comes back as the length of the chain.
        size_t count = list.entries.size();
        EXPECT_TRUE(CertificateGetChain(list.entries.data(), &count, 1));
        EXPECT_EQ(count, 1u);
        char* text = CertificateChainToBase64(list.entries[0]);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), Base64(leaf));
        std::free(text);
    }
    // Only installed here, after the block above has shown the behaviour without stores.
    InstalledStores installed;
    FakeStores::asked.clear();
    FakeStores::held = leaf;
    FakeStores::issuer = ca;
    List list(8);
    EXPECT_TRUE(CertificateListCollect(list.entries.data(), list.entries.size(), 0, nullptr, nullptr, true,
                                       true, false));
    // All three stores are asked, in this order, although the first already had a certificate.
    EXPECT_EQ(FakeStores::asked, (std::vector<std::string>{"MY", "addressbook", "TrustedPeople"}));
    ASSERT_EQ(list.Used(), 1u);
    EXPECT_EQ(list.entries[0]->slotId, 0u);
    size_t count = list.entries.size();
    EXPECT_TRUE(CertificateGetChain(list.entries.data(), &count, 1));
    // The leaf and the issuer, which the chain function put into the place behind it.
    EXPECT_EQ(count, 2u);
    char* text = CertificateChainToBase64(list.entries[0]);
    ASSERT_NE(text, nullptr);
    // The leaf comes first and a semicolon separates the certificates; a chain of one, as above,
    // has none.
    EXPECT_EQ(std::string(text), Base64(leaf) + ";" + Base64(ca));
    std::free(text);
}

TEST(CertificateEntriesAlone, SortReverseClearAndKeySpecs)
{
    // Four entries get rows and the fifth is cleared, so that sorting also meets a free entry.
    std::vector<HelperPkcs11CertificateEntry> entries(5, HelperPkcs11CertificateEntry{});
    const uint8_t value[] = {1, 2, 3};
    const struct
    {
        uint64_t slot;
        const char* notBefore;
    } rows[] = {{1, "260301000000Z"}, {4, "200101000000Z"}, {1, "250301000000Z"}, {1, "240301000000Z"}};
    for (size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(HelperPkcs11SetCertificateEntry(&entries[i], rows[i].slot, rows[i].slot, nullptr, value,
                                                    sizeof value, nullptr, 0, rows[i].notBefore, "x"));
    HelperPkcs11ClearCertificateEntry(&entries[4]);
    // Writes slot and start of validity of each entry into one text, so that a single comparison
    // checks the whole order.
    auto order = [&entries]()
    {
        std::string text;
        for (const auto& entry : entries)
            text += std::to_string(entry.slot) + ":" + entry.notBefore + " ";
        return text;
    };
    // Entries are only exchanged within a slot: the three of slot 1 are sorted among places 0, 2
    // and 3, while slot 4 keeps place 1 despite its earlier date. The result tells whether
    // anything moved, so the second call returns false.
    EXPECT_TRUE(HelperPkcs11SortCertificates(false, entries.data(), entries.size()));
    EXPECT_EQ(order(), "1:240301000000Z 4:200101000000Z 1:250301000000Z 1:260301000000Z 0: ");
    EXPECT_FALSE(HelperPkcs11SortCertificates(false, entries.data(), entries.size()));
    // With true the newest comes first, again within the places of each slot.
    EXPECT_TRUE(HelperPkcs11SortCertificates(true, entries.data(), entries.size()));
    EXPECT_EQ(order(), "1:260301000000Z 4:200101000000Z 1:250301000000Z 1:240301000000Z 0: ");
    EXPECT_FALSE(HelperPkcs11ReverseCertificates(entries.data(), 1));
    // Only the first two entries are covered by the count, so slot 4 moves to the front and the
    // rest stays.
    EXPECT_TRUE(HelperPkcs11ReverseCertificates(entries.data(), 2));
    EXPECT_EQ(entries[0].slot, 4u);
    // A validity text of 24 characters is not taken; clearing keeps slot and
    // texts.
    ASSERT_TRUE(HelperPkcs11SetCertificateEntry(&entries[4], 7, 8, "label", value, sizeof value, value, 1,
                                                "123456789012345678901234", "20300101000000Z"));
    // The overlong text is left out entirely, not cut, and the call still succeeds with the other
    // fields set.
    EXPECT_STREQ(entries[4].notBefore, "");
    EXPECT_STREQ(entries[4].notAfter, "20300101000000Z");
    EXPECT_STREQ(entries[4].label, "label");
    HelperPkcs11ClearCertificateEntry(&entries[4]);
    // The marker in keySlot is what makes an entry free. Slot and validity texts keep their old
    // values, so a reader has to check the marker before using them.
    EXPECT_EQ(entries[4].keySlot, kHelperFreeCertificateEntry);
    EXPECT_EQ(entries[4].slot, 8u);
    EXPECT_EQ(entries[4].value, nullptr);
    EXPECT_STREQ(entries[4].notAfter, "20300101000000Z");
    for (auto& entry : entries)
        HelperPkcs11ClearCertificateEntry(&entry);

    // "Key Exchange" stands for key spec 1 and "Signature" for 2, in any case. Any other label
    // says nothing about the use of the key and fits both.
    const struct
    {
        const char* label;
        int spec;
        bool fits;
    } specs[] = {{"Key Exchange", 1, true}, {"key exchange", 2, false}, {"Signature", 2, true},
                 {"SIGNATURE", 1, false},   {"my key", 1, true},        {"my key", 2, true}};
    for (const auto& s : specs)
        EXPECT_EQ(HelperPkcs11MatchKeySpec(nullptr, s.label, s.spec), s.fits) << s.label << " " << s.spec;
}
