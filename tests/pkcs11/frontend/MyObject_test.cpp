// PKCS#11 objects: the default tables, building an object from an
// application's template, the values derived from others (certificates
// checked against OpenSSL's reading of them, EC points against OpenSSL's
// keys), the soft-token record encoding and the private-key template check.
#include "pkcs11/objects/MyObject.h"

#include "der/x509/CertTestSupport.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

using namespace objtest;

namespace
{

// Used as CKA_EC_PARAMS and therefore tied to the curve that EcPrivateKeyGetsItsPublicPoint
// generates its key on; change both together.
const Bytes kP256Params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Stands in for a modulus by size alone and is no product of primes. The first byte has its top
// bit set, so the bit length is exactly length * 8, for example 2048 for 256 bytes. The length
// must not be zero, since m[0] is written.
Bytes Modulus(size_t length)
{
    Bytes m(length, 0x5A);
    m[0] = 0xC3;
    return m;
}

// Collects the flags of the attributes by walking the set until Next stops returning CKR_OK.
// Callers index the map directly, so a type that is missing from the set reads as 0.
std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> ItemFlags(const CAttributes& set)
{
    std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> flags;
    CK_ATTRIBUTE_TYPE type = 0;
    CK_ULONG itemFlags = 0, length = 0;
    const void* value = nullptr;
    // All ones is the start position of the walk; Next moves it on with each call.
    CK_ULONG position = ~CK_ULONG(0);
    while (set.Next(&type, &itemFlags, &value, &length, &position) == CKR_OK)
        flags[type] = itemFlags;
    return flags;
}

// The marker is the pointer value itself, not something it points to, so the pointer is compared
// and must not be dereferenced.
bool IsUnavailable(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    const void* value = nullptr;
    CK_ULONG length = 0;
    return set.GetValueRef(type, &value, &length) == CKR_OK &&
           reinterpret_cast<uintptr_t>(value) == kAttributeUnavailable;
}

// Runs the attributes through Validate as an application's template and hands back its result. The
// template lives only for this call, while the tests read the object afterwards.
CK_RV Build(MyObject& object, const std::vector<Attribute>& attributes)
{
    CAttributes pattern;
    Fill(pattern, attributes);
    return object.Validate(pattern);
}

TEST(MyObject, DefaultTables)
{
    // The kind is the certificate type or key type, depending on the class. The item count is the
    // number of rows in the default table, so adding or removing a default attribute changes it
    // here too. DES3 has one row fewer than AES, which fits the missing CKA_VALUE_LEN checked in
    // KeysGetTheirDependingValues. For refused combinations the count is not looked at.
    struct
    {
        CK_OBJECT_CLASS cls;
        CK_ULONG kind;
        CK_RV rv;
        CK_ULONG items;
    } cases[] = {
        {CKO_DATA, 0, CKR_OK, 14},
        {CKO_CERTIFICATE, CKC_X_509, CKR_OK, 17},
        {CKO_PUBLIC_KEY, CKK_RSA, CKR_OK, 27},
        {CKO_PUBLIC_KEY, CKK_EC, CKR_OK, 26},
        {CKO_PRIVATE_KEY, CKK_RSA, CKR_OK, 36},
        {CKO_PRIVATE_KEY, CKK_EC, CKR_OK, 31},
        {CKO_SECRET_KEY, CKK_AES, CKR_OK, 31},
        {CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKR_OK, 31},
        {CKO_SECRET_KEY, CKK_DES3, CKR_OK, 30},
        {CKO_CERTIFICATE, 1, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKO_PUBLIC_KEY, 1 /* DSA */, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKO_SECRET_KEY, 0x20, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKO_HW_FEATURE, 0, CKR_ATTRIBUTE_VALUE_INVALID, 0},
    };
    for (const auto& c : cases)
    {
        MyObject object;
        EXPECT_EQ(object.AddDefaults(c.cls, c.kind), c.rv) << c.cls << "/" << c.kind;
        if (c.rv == CKR_OK)
        {
            EXPECT_EQ(object.Count(), c.items) << c.cls << "/" << c.kind;
        }
    }

    // Flags: 4 read-only, 1 withheld, 2 on every row that is not withheld.
    MyObject key;
    ASSERT_EQ(key.AddDefaults(CKO_PRIVATE_KEY, CKK_RSA), CKR_OK);
    // The expected sums: 6 is read-only plus not withheld (4 + 2), 5 is read-only plus withheld (4
    // + 1). No expected value is 0, so a missing row fails as well.
    auto flags = ItemFlags(key);
    EXPECT_EQ(flags[CKA_CLASS], 6u);
    EXPECT_EQ(flags[CKA_LABEL], 2u);
    EXPECT_EQ(flags[CKA_SIGN], 2u);
    EXPECT_EQ(flags[CKA_MODULUS], 6u);
    EXPECT_EQ(flags[CKA_PRIVATE_EXPONENT], 5u);
    // The defaults alone leave the class without a value although its row exists, while
    // CKA_EXTRACTABLE already has a real one.
    EXPECT_TRUE(IsUnavailable(key, CKA_CLASS));
    EXPECT_EQ(Value(key, CKA_EXTRACTABLE), Flag(true));
    MyObject data;
    ASSERT_EQ(data.AddDefaults(CKO_DATA, 0), CKR_OK);
    // Withheld but not read-only, unlike the private exponent above.
    EXPECT_EQ(ItemFlags(data)[CKA_VALUE], 1u);
}

TEST(MyObject, ValidateRefusals)
{
    const Bytes cls4 = Ulong(CKO_SECRET_KEY), aes = Ulong(CKK_AES);
    // Several cases share a return code, so the trace text is what shows which check refused the
    // template. The cases run from a missing class through a missing type, an unknown default
    // table and a forbidden attribute to an object that is incomplete at the end.
    struct
    {
        const char* name;
        std::vector<Attribute> attributes;
        CK_RV rv;
        const char* trace;
    } cases[] = {
        {"no class", {{CKA_LABEL, Text("x")}}, CKR_TEMPLATE_INCOMPLETE, "Object - CKA_CLASS not specified"},
        {"certificate without type",
         {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}},
         CKR_TEMPLATE_INCOMPLETE,
         "Object - CKA_CERTIFICATE_TYPE not specified"},
        {"key without type",
         {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}},
         CKR_TEMPLATE_INCOMPLETE,
         "Object - CKA_KEY_TYPE not specified"},
        {"hardware feature",
         {{CKA_CLASS, Ulong(CKO_HW_FEATURE)}},
         CKR_ATTRIBUTE_VALUE_INVALID,
         "Object - Failed to add default values"},
        {"prime of a public key",
         {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
          {CKA_KEY_TYPE, Ulong(CKK_RSA)},
          {CKA_MODULUS, Modulus(128)},
          {CKA_PRIME_1, Modulus(64)}},
         CKR_ATTRIBUTE_TYPE_INVALID,
         "Object - Type CKA_PRIME_1 not allowed"},
        {"public key without modulus",
         {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
          {CKA_KEY_TYPE, Ulong(CKK_RSA)},
          {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}}},
         CKR_ATTRIBUTE_VALUE_INVALID,
         "Object - Object not valid"},
        {"extractable secret key without value",
         {{CKA_CLASS, cls4}, {CKA_KEY_TYPE, aes}, {CKA_EXTRACTABLE, Flag(true)}},
         CKR_ATTRIBUTE_VALUE_INVALID,
         "Object - Object not valid"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Created anew for each case and before Build, so a line traced by an earlier case cannot
        // satisfy this one.
        TraceCapture trace;
        MyObject object;
        EXPECT_EQ(Build(object, c.attributes), c.rv);
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
    }
}

TEST(MyObject, KeysGetTheirDependingValues)
{
    MyObject rsa;
    ASSERT_EQ(Build(rsa, {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                          {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                          {CKA_MODULUS, Modulus(256)},
                          {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}}}),
              CKR_OK);
    // Derived from the modulus: 256 bytes with the top bit set give 256 * 8 = 2048. The two flags
    // after it are not in the template and come from the defaults.
    EXPECT_EQ(UlongOf(rsa, CKA_MODULUS_BITS), 2048u);
    EXPECT_EQ(Value(rsa, CKA_ENCRYPT), Flag(true));
    EXPECT_EQ(Value(rsa, CKA_TOKEN), Flag(false));

    // CKA_VALUE_LEN comes from the value when there is one: 32 bytes of AES key give 32. Without a
    // value it is 0, unless the template gives a length, which is then kept (16). DES3 keys do not
    // carry the attribute at all.
    struct
    {
        const char* name;
        std::vector<Attribute> attributes;
        CK_ULONG valueLen; // all ones: no CKA_VALUE_LEN
    } secrets[] = {
        {"AES", {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(32, 7)}}, 32},
        {"DES3", {{CKA_KEY_TYPE, Ulong(CKK_DES3)}, {CKA_VALUE, Bytes(24, 7)}}, ~CK_ULONG(0)},
        {"not extractable, no value", {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_EXTRACTABLE, Flag(false)}}, 0},
        {"not extractable, length given",
         {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_EXTRACTABLE, Flag(false)}, {CKA_VALUE_LEN, Ulong(16)}},
         16},
    };
    for (const auto& c : secrets)
    {
        SCOPED_TRACE(c.name);
        std::vector<Attribute> attributes{{CKA_CLASS, Ulong(CKO_SECRET_KEY)}};
        attributes.insert(attributes.end(), c.attributes.begin(), c.attributes.end());
        MyObject key;
        ASSERT_EQ(Build(key, attributes), CKR_OK);
        // For an absent attribute UlongOf has to give all ones, which is how the DES3 case is
        // expressed; the Has check confirms that the attribute is really missing.
        EXPECT_EQ(UlongOf(key, CKA_VALUE_LEN), c.valueLen);
        EXPECT_EQ(key.Has(CKA_VALUE_LEN), c.valueLen != ~CK_ULONG(0));
    }
}

TEST(MyObject, EcPrivateKeyGetsItsPublicPoint)
{
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    ASSERT_NE(pkey, nullptr);
    // Starts as null so that OpenSSL allocates the number; the test then owns it and frees it.
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    Bytes value(32);
    // Pads with leading zeros to 32 bytes. The plain conversion drops them, so a private value
    // that happens to be small would come out short and leave the buffer misaligned.
    BN_bn2binpad(d, value.data(), 32);
    BN_free(d);
    // Room for an uncompressed P-256 point: one format byte and two coordinates of 32 bytes each.
    Bytes point(65);
    size_t pointLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                              &pointLength),
              1);
    EVP_PKEY_free(pkey);
    ASSERT_EQ(pointLength, 65u);

    MyObject key;
    // The template holds the curve and the private value but no point, so the CKA_EC_POINT read
    // below must have been computed from these two.
    ASSERT_EQ(Build(key, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                          {CKA_KEY_TYPE, Ulong(CKK_EC)},
                          {CKA_EC_PARAMS, kP256Params},
                          {CKA_VALUE, value}}),
              CKR_OK);
    // The PKCS#11 form: OCTET STRING { 04 || X || Y }, the point as OpenSSL
    // gives it.
    Bytes expected{0x04, 0x41};
    // The two bytes already there are the OCTET STRING tag and the length, 0x41 = 65. The point
    // brings its own leading 04, the uncompressed format byte, so the result has 67 bytes with 04
    // at both places.
    expected.insert(expected.end(), point.begin(), point.end());
    EXPECT_EQ(Value(key, CKA_EC_POINT), expected);
}

// A soft-token attribute record: type, flags, length (big-endian), value.
void PutRecord(Bytes& out, uint32_t type, uint32_t flags, const Bytes& value, int lengthDelta = 0)
{
    // Writes the most significant byte first, so the value 0x11 becomes 00 00 00 11.
    auto put32 = [&](uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    };
    put32(type);
    put32(flags);
    // lengthDelta falsifies the declared length while the value bytes stay as they are. With a
    // 4-byte value, 1 declares 5 bytes where 4 follow, and -5 gives -1, which the cast turns into
    // 0xFFFFFFFF.
    put32(static_cast<uint32_t>(value.size() + lengthDelta));
    out.insert(out.end(), value.begin(), value.end());
}

// Shares one small certificate hierarchy among its tests, a self-made root and a leaf issued by
// it, and gives each test its own configuration. The expected values are read from the same
// certificates by OpenSSL, independently of the code under test.
class CertificateObjects : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Built once for the suite and in this order: a key must exist before its certificate, and
        // the root before the leaf it signs. The leaf's key usage and its serial 0x1234 are
        // expected again in the first test.
        s_pki = new certtest::Pki;
        s_pki->MakeKey("root", "P-256");
        s_pki->MakeCa("root", "/CN=Test Root/O=Uvn");
        s_pki->MakeKey("alice", "P-256");
        s_pki->MakeLeaf("alice", "/CN=Alice Example/O=Uvn", "root",
                        "keyUsage=critical,digitalSignature,nonRepudiation\n", "0x1234");
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }
    // The CryptoKi instance is global, so it is finalized after each test to keep a configured
    // FriendlyName from reaching the next one.
    void TearDown() override { CryptoKi::Global().Finalize(); }

    // The module's settings with this FriendlyName (null: none configured).
    void Configure(const char* friendlyName)
    {
        // An earlier loop pass may have left the global instance initialized; finalizing it first
        // lets Initialize start over with the settings written below.
        CryptoKi::Global().Finalize();
        m_config.Global(friendlyName ? std::string("[Pkcs11]\nFriendlyName=") + friendlyName + "\n" : "");
        ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
    }

    // Name DER and serial magnitude as OpenSSL reads them.
    static Bytes Name(const Bytes& der, bool subject)
    {
        // d2i_X509 advances the pointer it is given, so it works on a copy and not on the start of
        // the buffer.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(x, nullptr);
        // With a null pointer OpenSSL allocates the output itself, which is why it is released
        // with OPENSSL_free. The name belongs to the certificate and is not freed separately, so
        // it has to be encoded before X509_free.
        unsigned char* out = nullptr;
        const int length = i2d_X509_NAME(subject ? X509_get_subject_name(x) : X509_get_issuer_name(x), &out);
        Bytes name(out, out + length);
        OPENSSL_free(out);
        X509_free(x);
        return name;
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, not per
    // test.
    static certtest::Pki* s_pki;
    PrivateConfiguration m_config;
};
certtest::Pki* CertificateObjects::s_pki = nullptr;

TEST_F(CertificateObjects, NamesSerialTrustAndVendorFlagsComeFromTheValue)
{
    const Bytes leaf = s_pki->Der("alice"), root = s_pki->Der("root");
    TraceCapture trace;
    MyObject alice;
    // The template gives nothing but class, type and value, so everything checked below was
    // derived from the certificate or taken from the defaults.
    ASSERT_EQ(Build(alice, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                            {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                            {CKA_VALUE, leaf}}),
              CKR_OK);
    EXPECT_EQ(Value(alice, CKA_SUBJECT), Name(leaf, true));
    EXPECT_EQ(Value(alice, CKA_ISSUER), Name(leaf, false));
    // A complete DER INTEGER, not the bare number: tag 02, length 02, then the serial 12 34.
    EXPECT_EQ(Value(alice, CKA_SERIAL_NUMBER), (Bytes{0x02, 0x02, 0x12, 0x34}));
    // With no label in the template, the label is built from the common name of the subject
    // followed by that of the issuer in brackets.
    EXPECT_EQ(Value(alice, CKA_LABEL), Text("Alice Example (Test Root)"));
    EXPECT_TRUE(trace.Contains("Object - Set friendly name as label: 'Alice Example (Test Root)'"));
    EXPECT_EQ(Value(alice, CKA_TRUSTED), Flag(false));
    // Follows from nonRepudiation in the leaf's key usage; the root below has the flag false.
    EXPECT_EQ(Value(alice, CKA_VENDOR_NON_REPUDIATION), Flag(true));
    EXPECT_EQ(Value(alice, CKA_VENDOR_DUPLICATE), Flag(false));

    MyObject ca;
    ASSERT_EQ(Build(ca, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                         {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                         {CKA_VALUE, root}}),
              CKR_OK);
    // The root becomes trusted without the template asking for it, whereas the leaf above does
    // not.
    EXPECT_EQ(Value(ca, CKA_TRUSTED), Flag(true));
    EXPECT_EQ(Value(ca, CKA_MODIFIABLE), Flag(false)) << "trusted objects are not modifiable";
    EXPECT_EQ(Value(ca, CKA_VENDOR_NON_REPUDIATION), Flag(false));

    // A value that is no certificate derives nothing.
    MyObject junk;
    // An unreadable value is no reason to refuse the object: Validate still succeeds, and just the
    // derived attributes stay absent or empty.
    ASSERT_EQ(Build(junk, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                           {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                           {CKA_VALUE, Text("junk")}}),
              CKR_OK);
    EXPECT_FALSE(junk.Has(CKA_VENDOR_NON_REPUDIATION));
    EXPECT_EQ(junk.GetLength(CKA_SUBJECT), 0u);
}

// OpenSSL's DER encoding of the certificate's serial number.
Bytes OpenSslSerial(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(x, nullptr);
    unsigned char* out = nullptr;
    // If the certificate could not be parsed, or encoding failed with a negative length, the
    // result is empty and the caller's size check fails instead of reading a bad range.
    const int length = x ? i2d_ASN1_INTEGER(X509_get_serialNumber(x), &out) : 0;
    Bytes serial(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    X509_free(x);
    return serial;
}

TEST_F(CertificateObjects, SerialNumberIsTheDerIntegerAlsoFromStoredBareContent)
{
    // The length counts two header bytes plus the content, and a number with its top bit set gets
    // a leading zero byte to stay positive. So 0x80 is 02 02 00 80, four bytes, and 0xC3A5 takes
    // five. Zero still needs one content byte, which makes three. Twenty bytes give 22, or 23 when
    // the top bit is set.
    const struct
    {
        const char* name;
        const char* serial; // as openssl x509 -set_serial takes it
        size_t length;      // of the DER INTEGER
    } cases[] = {
        {"high bit", "0x80", 4},
        {"high bit, 2 bytes", "0xC3A5", 5},
        {"zero", "0", 3},
        {"20 bytes", "0x7F0102030405060708090A0B0C0D0E0F10111213", 22},
        {"20 bytes, high bit", "0xFFEEDDCCBBAA99887766554433221100FFEEDDCC", 23},
    };
    // One key serves all cases; the certificate is issued again under the same name in each pass,
    // so Der must be called after MakeLeaf.
    s_pki->MakeKey("serial", "P-256");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        s_pki->MakeLeaf("serial", "/CN=Serial Example/O=Uvn", "root", "", c.serial);
        const Bytes leaf = s_pki->Der("serial");
        const Bytes expected = OpenSslSerial(leaf);
        // Checks the test data itself: OpenSSL's encoding must have the size worked out in the
        // table before it is used as the reference.
        ASSERT_EQ(expected.size(), c.length);
        MyObject built;
        ASSERT_EQ(Build(built, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                                {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                                {CKA_VALUE, leaf}}),
                  CKR_OK);
        EXPECT_EQ(Value(built, CKA_SERIAL_NUMBER), expected);

        // A soft-token file written when the attribute held the INTEGER's
        // bare content: the object read from it gives the DER INTEGER.
        Bytes records;
        PutRecord(records, CKA_CLASS, 0, Ulong(CKO_CERTIFICATE));
        PutRecord(records, CKA_CERTIFICATE_TYPE, 0, Ulong(CKC_X_509));
        // Skipping two bytes removes tag and length. That is enough because the longest content
        // here is 21 bytes, and lengths below 128 take a single byte.
        PutRecord(records, CKA_SERIAL_NUMBER, 0, Bytes(expected.begin() + 2, expected.end()));
        PutRecord(records, CKA_VALUE, 0, leaf);
        MyObject stored;
        // The count of 4 has to match the number of records written above.
        ASSERT_EQ(stored.SetAttributes(4, records.data(), records.size()), CKR_OK);
        EXPECT_EQ(Value(stored, CKA_SERIAL_NUMBER), expected);
    }
}

TEST_F(CertificateObjects, FriendlyNameDecidesTheLabel)
{
    struct
    {
        const char* friendlyName; // null: not configured
        const char* given;        // null: no label in the template
        const char* label;
    } cases[] = {
        {nullptr, "Given", "Given"},
        {nullptr, nullptr, "Alice Example (Test Root)"},
        {"none", "Given", "Given"},
        {"none", nullptr, "Alice Example (Test Root)"},
        {"%subject.2.5.4.10%: %subject.2.5.4.3%", "Given", "Uvn: Alice Example"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.friendlyName ? c.friendlyName : "[unset]") + " / " +
                     (c.given ? c.given : "-"));
        // Has to come before Build, because the label is settled while the template is validated.
        Configure(c.friendlyName);
        std::vector<Attribute> attributes{{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                                          {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                                          {CKA_VALUE, s_pki->Der("alice")}};
        if (c.given)
            attributes.push_back({CKA_LABEL, Text(c.given)});
        MyObject object;
        ASSERT_EQ(Build(object, attributes), CKR_OK);
        EXPECT_EQ(Value(object, CKA_LABEL), Text(c.label));
    }
}

// ---- Soft-token records ----

TEST(MyObject, SetAttributesReadsRecords)
{
    Bytes records;
    PutRecord(records, CKA_CLASS, 4, Ulong(CKO_SECRET_KEY));
    // A 4-byte key type written by a 32-bit build is widened to 8 bytes.
    PutRecord(records, CKA_KEY_TYPE, 4, Bytes{0x1F, 0, 0, 0});
    PutRecord(records, CKA_LABEL, 2, Text("soft key"));
    PutRecord(records, CKA_SENSITIVE, 2, Flag(true));
    PutRecord(records, CKA_EXTRACTABLE, 2, Flag(false));
    PutRecord(records, CKA_VALUE, 5, Bytes(16, 9));
    MyObject key;
    // All six records are announced and read. The history flags and the value length are not among
    // them, so the checks at the end see derived values.
    ASSERT_EQ(key.SetAttributes(6, records.data(), records.size()), CKR_OK);
    EXPECT_EQ(UlongOf(key, CKA_CLASS), CKO_SECRET_KEY);
    // The value bytes are stored least significant first, 1F then zeros, unlike the big-endian
    // header fields.
    EXPECT_EQ(UlongOf(key, CKA_KEY_TYPE), CKK_AES);
    EXPECT_EQ(Value(key, CKA_LABEL), Text("soft key"));
    // The flags come from the record: 5 is written with the value and must be read back unchanged.
    EXPECT_EQ(ItemFlags(key)[CKA_VALUE], 5u);
    // Depending values: the history flags and the value length.
    EXPECT_EQ(Value(key, CKA_ALWAYS_SENSITIVE), Flag(true));
    EXPECT_EQ(Value(key, CKA_NEVER_EXTRACTABLE), Flag(true));
    EXPECT_EQ(UlongOf(key, CKA_VALUE_LEN), 16u);
}

TEST(MyObject, SetAttributesStopsCleanlyAtMalformedRecords)
{
    // Two sound records precede each faulty tail, so keeping them can be told apart from dropping
    // the whole input.
    Bytes good;
    PutRecord(good, CKA_CLASS, 0, Ulong(CKO_DATA));
    PutRecord(good, CKA_LABEL, 0, Text("first"));
    // The count is what the caller claims, here more than can be read. The length of 0xFFFFFFFF
    // would wrap around if it were added to an offset in 32 bits. In the refused case CKA_TOKEN
    // has two bytes where a boolean has one, and the sound record behind it must no longer be
    // read. The huge count must end at the end of the data and not run on.
    struct
    {
        const char* name;
        Bytes tail;
        CK_ULONG count;
    } cases[] = {
        {"count beyond the records", {}, 3},
        {"half a header", Bytes{0, 0, 0, 0x11, 0, 0}, 3},
        {"length beyond the end",
         []
         {
             Bytes b;
             PutRecord(b, CKA_VALUE, 0, Bytes(4, 1), 1);
             return b;
         }(),
         3},
        {"length near 2^32",
         []
         {
             Bytes b;
             PutRecord(b, CKA_VALUE, 0, Bytes(4, 1), -5);
             return b;
         }(),
         3},
        {"refused value",
         []
         {
             Bytes b;
             PutRecord(b, CKA_TOKEN, 0, Bytes{1, 1});
             PutRecord(b, CKA_APPLICATION, 0, Text("late"));
             return b;
         }(),
         4},
        {"huge count", {}, ~CK_ULONG(0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes records = good;
        records.insert(records.end(), c.tail.begin(), c.tail.end());
        // The buffer is exactly the records: the sanitizer build sees any overread.
        std::vector<uint8_t> exact(records);
        TraceCapture trace;
        MyObject object;
        // A fault is not reported to the caller: the result stays CKR_OK and the trace line is the
        // sign that reading was cut short.
        EXPECT_EQ(object.SetAttributes(c.count, exact.data(), exact.size()), CKR_OK);
        EXPECT_TRUE(trace.Contains("Object - Failed to set attribute"));
        EXPECT_EQ(Value(object, CKA_LABEL), Text("first")) << "records before the fault are kept";
        EXPECT_FALSE(object.Has(CKA_VALUE));
        EXPECT_FALSE(object.Has(CKA_APPLICATION)) << "reading stops at the first fault";
    }
    MyObject none;
    // A null buffer of length zero is accepted even though two records are announced, and the
    // object stays empty, without any default rows.
    EXPECT_EQ(none.SetAttributes(2, nullptr, 0), CKR_OK);
    EXPECT_EQ(none.Count(), 0u);
}

// ---- Template check of C_CreateObject ----

TEST(MyObject, PrivateRsaTemplatesMustComplete)
{
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    ASSERT_NE(pkey, nullptr);
    // Copies one number of the key as big-endian bytes without leading zeros. The copies outlive
    // the key, which is freed once all three have been taken.
    auto part = [&](const char* name)
    {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
        Bytes out(BN_num_bytes(bn));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    };
    const Bytes e = part(OSSL_PKEY_PARAM_RSA_E), p = part(OSSL_PKEY_PARAM_RSA_FACTOR1),
                q = part(OSSL_PKEY_PARAM_RSA_FACTOR2);
    EVP_PKEY_free(pkey);

    CAttributes good;
    // Modulus and private exponent are left out on purpose: the public exponent and the two primes
    // are enough to compute them.
    Fill(good,
         {{CKA_KEY_TYPE, Ulong(CKK_RSA)}, {CKA_PUBLIC_EXPONENT, e}, {CKA_PRIME_1, p}, {CKA_PRIME_2, q}});
    EXPECT_TRUE(ObjectCheckTemplate(CKO_PRIVATE_KEY, good));
    // The check works on the template it is given: the modulus, which was not supplied, is there
    // afterwards.
    EXPECT_TRUE(good.GetLength(CKA_MODULUS) > 0) << "the template was completed";

    CAttributes bad;
    // The second prime loses its first byte, so it is a different and shorter number that no
    // longer fits the key.
    Fill(bad, {{CKA_KEY_TYPE, Ulong(CKK_RSA)},
               {CKA_PUBLIC_EXPONENT, e},
               {CKA_PRIME_1, p},
               {CKA_PRIME_2, Bytes(q.begin() + 1, q.end())}});
    TraceCapture trace;
    EXPECT_FALSE(ObjectCheckTemplate(CKO_PRIVATE_KEY, bad));
    EXPECT_TRUE(trace.Contains("Session - Failed to verify key attributes"));
    // The same faulty template passes when the class is a public key, so the class argument and
    // not the content decides whether the check runs.
    EXPECT_TRUE(ObjectCheckTemplate(CKO_PUBLIC_KEY, bad)) << "only private keys are checked";
}

} // namespace
