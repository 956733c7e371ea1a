// PKCS#12 files imported through the loaded module with C_CreateObject and
// the class CKO_VENDOR_PKCS12, on the in-memory session token (slot 100).
// The files are made at test time by the openssl command from keys and
// certificates it generates, in every PKCS#12 password-based scheme; the
// imported keys are compared with OpenSSL's own, and their signatures are
// verified by `openssl dgst -verify` against the certificate.
#include "ByteSupport.h"
#include "ModuleFixture.h"
#include "TemplateSupport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace
{

constexpr CK_SLOT_ID kSessionToken = 100;
constexpr const char* kPin = "24680";
constexpr const char* kPassword = "secret";

using Bytes = std::vector<uint8_t>;
using Handles = std::vector<CK_OBJECT_HANDLE>;

// A file that cannot be opened gives an empty vector, not an error, so a missing file shows up
// only in the comparison that uses it.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary and closes at the end of the statement, so the file is complete before
// an openssl command reads it.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The parentheses run the command in a subshell, so the silencing covers every part of it, while a
// redirection inside the command still reaches its own file. Only exit status 0 counts as success.
bool Shell(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Each byte becomes two digits, and the third character of the buffer is for snprintf's
// terminator. The case can be chosen because the trace is searched for both spellings.
std::string Hex(const uint8_t* bytes, size_t length, bool upper)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i)
    {
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// ---- Test material made by openssl ----------------------------------------------------

enum class KeyKind
{
    Rsa,
    Ec,
};

// The names double as file name stems, so the files written by Material's constructor and those
// named by KeyFile, CertFile and CertDer agree only as long as both use this function.
const char* KindName(KeyKind kind)
{
    return kind == KeyKind::Rsa ? "rsa" : "ec";
}

// Keys and certificates for the whole suite: an EC certification authority
// and one RSA and one EC end-entity key with their certificates.
class Material
{
public:
    // Made on first use and then shared by every test in the process, so the slow key generation
    // runs once and all tests compare against the same keys.
    static Material& Get()
    {
        static Material material;
        return material;
    }
    // False as soon as one generating command has failed; the fixture then skips its tests instead
    // of failing them.
    bool Ready() const { return m_ready; }
    std::string Path(const std::string& name) const { return m_folder / name; }
    std::string KeyFile(KeyKind kind) const { return Path(std::string(KindName(kind)) + ".key"); }
    std::string CertFile(KeyKind kind) const { return Path(std::string(KindName(kind)) + ".crt"); }
    Bytes CertDer(KeyKind kind) const { return ReadFile(Path(std::string(KindName(kind)) + ".der")); }

    // A PKCS#12 file of openssl pkcs12 -export with the arguments given.
    Bytes Export(const std::string& arguments, const std::string& password = kPassword)
    {
        // The running number gives each export its own file, so an earlier result is never read by
        // mistake.
        const std::string out = Path("export-" + std::to_string(++m_exports) + ".p12");
        // The password travels through the environment, quoting nothing.
        setenv("UVN_P12_PASSWORD", password.c_str(), 1);
        const bool ok =
            Shell("openssl pkcs12 -export " + arguments + " -passout env:UVN_P12_PASSWORD -out " + out);
        // Removed again, so that processes started later do not inherit the password.
        unsetenv("UVN_P12_PASSWORD");
        EXPECT_TRUE(ok) << "openssl pkcs12 -export " << arguments;
        // A failed export is reported above and returns no bytes; the import that follows then
        // fails as well, since it refuses an empty CKA_VALUE.
        return ok ? ReadFile(out) : Bytes();
    }
    // Exports one key with its own certificate. The extra arguments choose the schemes or add
    // further certificates.
    Bytes ExportPair(KeyKind kind, const std::string& extra, const std::string& password = kPassword)
    {
        return Export("-inkey " + KeyFile(kind) + " -in " + CertFile(kind) + " " + extra, password);
    }

private:
    Material()
    {
        // Without the command nothing is generated and m_ready keeps its initial false.
        if (!Shell("command -v openssl"))
            return;
        const std::string ca = Path("ca");
        // The authority comes first because it signs the user certificates below. The && chain
        // stops at the first command that fails. The DER copy is what CKA_VALUE is later compared
        // with, as the .crt file is PEM.
        m_ready =
            Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ca + ".key") &&
            Shell("openssl req -x509 -new -key " + ca +
                  ".key -subj /CN=P12-Test-CA -days 30 -addext "
                  "basicConstraints=critical,CA:TRUE -out " +
                  ca + ".crt") &&
            Shell("openssl x509 -in " + ca + ".crt -outform DER -out " + ca + ".der");
        // Marks the user certificates as not being an authority. The tests need both sorts: the
        // import returns the handle of a user's certificate but none for a file with authority
        // certificates alone.
        std::ofstream(Path("ee.ext")) << "basicConstraints=CA:FALSE\n";
        const struct
        {
            KeyKind kind;
            const char* generate;
        } keys[] = {
            {KeyKind::Rsa, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
            {KeyKind::Ec, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        };
        for (const auto& key : keys)
        {
            const std::string base = Path(KindName(key.kind));
            // The old value stands first in the chain, so after one failure no further command
            // runs and a later success cannot turn the result back to true. Within a key the order
            // is fixed: key, request, signed certificate, then the DER and public key copies.
            m_ready = m_ready &&
                      Shell("openssl genpkey " + std::string(key.generate) + " -out " + base + ".key") &&
                      Shell("openssl req -new -key " + base + ".key -subj /CN=P12-User-" +
                            KindName(key.kind) + " -out " + base + ".csr") &&
                      Shell("openssl x509 -req -in " + base + ".csr -CA " + ca + ".crt -CAkey " + ca +
                            ".key -CAcreateserial -days 30 -extfile " + Path("ee.ext") + " -out " + base +
                            ".crt") &&
                      Shell("openssl x509 -in " + base + ".crt -outform DER -out " + base + ".der") &&
                      Shell("openssl pkey -in " + base + ".key -pubout -out " + base + ".pub");
        }
    }

    // Declared first so that the folder exists before the constructor body asks for paths in it.
    ScopedTempFolder m_folder;
    bool m_ready = false;
    int m_exports = 0;
};

// ---- OpenSSL views of the same keys --------------------------------------------------

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reads the very file the exports are made from, which gives a reference that does not pass
// through the module. The result is null when the file cannot be opened or parsed.
Key LoadKey(KeyKind kind)
{
    FILE* file = std::fopen(Material::Get().KeyFile(kind).c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    return Key(key);
}

// Gives the number big-endian in its shortest form, without leading zero bytes, or nothing if the
// key lacks the parameter. Values that a token pads must go through Number before they are
// compared with it.
Bytes BnParam(const EVP_PKEY* key, const char* name)
{
    // A null start value makes OpenSSL allocate the number, which is then freed here after the
    // copy.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return Bytes();
    Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return bytes;
}

// A big-endian number without its leading zero bytes.
Bytes Number(Bytes value)
{
    // For example 00 8F 12 becomes 8F 12, and a value of zeros alone becomes empty, as BnParam
    // gives for zero.
    value.erase(value.begin(),
                std::find_if(value.begin(), value.end(), [](uint8_t byte) { return byte != 0; }));
    return value;
}

// For P-256 the uncompressed point has 65 bytes: the format byte 04, then X and Y of 32 bytes
// each. The buffer is larger than needed and is cut to the length OpenSSL reports.
Bytes EcPublicPoint(const EVP_PKEY* key)
{
    Bytes point(200);
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) !=
        1)
        return Bytes();
    point.resize(length);
    return point;
}

// Unlike BnParam this keeps the fixed width of 32 bytes for P-256. A scalar that happens to begin
// with a zero byte would otherwise come out one byte short and differ from CKA_VALUE.
Bytes EcPrivateScalar(const EVP_PKEY* key)
{
    BIGNUM* number = nullptr;
    Bytes scalar(32);
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &number) != 1)
        return Bytes();
    BN_bn2binpad(number, scalar.data(), static_cast<int>(scalar.size()));
    BN_free(number);
    return scalar;
}

// The CKA_ID the import gives: the first 8 bytes of SHA-1 over the RSA
// modulus, or over X || Y of the EC point.
Bytes ExpectedId(KeyKind kind)
{
    Key key = LoadKey(kind);
    Bytes hashed;
    if (kind == KeyKind::Rsa)
        hashed = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    else
    {
        const Bytes point = EcPublicPoint(key.get());
        // Skips the format byte, so that 64 of the 65 bytes are hashed for P-256.
        if (!point.empty())
            hashed.assign(point.begin() + 1, point.end());
    }
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(hashed.data(), hashed.size(), digest);
    return Bytes(digest, digest + 8);
}

// r || s as the DER SEQUENCE that openssl dgst expects, and the DER OCTET
// STRING of a point.
using p11test::EcdsaToDer;
using p11test::OctetString;

// ---- Templates ------------------------------------------------------------------------

using p11test::Template;

// ---- Fixture --------------------------------------------------------------------------

class ModulePkcs12 : public ModuleTest
{
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        // An assertion that fails in the base SetUp only leaves that function, so it has to be
        // checked here before the module is used.
        if (HasFatalFailure())
            return;
        // Checked before the module is initialised, as no test here can do without the generated
        // files.
        if (!Material::Get().Ready())
            GTEST_SKIP() << "the openssl command cannot make the test material";
        m_config.SoftToken();
        m_config.Global("[Pkcs11]\n");
        ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(m_functions->C_OpenSession(kSessionToken, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &m_session),
                  CKR_OK);
    }

    // The user's login; the token keeps it across sessions.
    void Login()
    {
        std::string pin = kPin;
        const CK_RV rv = m_functions->C_Login(m_session, CKU_USER,
                                              reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        // Some tests log in more than once, and a login that is still in force is as good as a new
        // one.
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    }

    // The smallest template for an import: the vendor class, the whole file as CKA_VALUE and the
    // password. Tests add CKA_LABEL, CKA_TOKEN or CKA_EXTRACTABLE to it to steer what is made.
    static Template ImportTemplate(const Bytes& file, const std::string& password = kPassword)
    {
        Template pattern;
        pattern.Ulong(CKA_CLASS, CKO_VENDOR_PKCS12).Set(CKA_VALUE, file);
        pattern.Text(CKA_VENDOR_PKCS12_PASSWORD, password);
        return pattern;
    }

    // A single C_CreateObject can make several objects but returns just one handle, so tests look
    // up the others with Find or One. Callers that do not need the handle pass none.
    CK_RV Import(Template pattern, CK_OBJECT_HANDLE* handle = nullptr)
    {
        CK_OBJECT_HANDLE ignored = 0;
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        return m_functions->C_CreateObject(m_session, list.data(), list.size(), handle ? handle : &ignored);
    }
    CK_RV Import(const Bytes& file, const std::string& password = kPassword,
                 CK_OBJECT_HANDLE* handle = nullptr)
    {
        return Import(ImportTemplate(file, password), handle);
    }

    // The default key type, all bits set, means no filter by key type; it is tested before the
    // attribute is added, so certificates can be searched for as well.
    Handles Find(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType = ~CK_ULONG(0))
    {
        Template pattern;
        pattern.Ulong(CKA_CLASS, objectClass);
        if (keyType != ~CK_ULONG(0))
            pattern.Ulong(CKA_KEY_TYPE, keyType);
        std::vector<CK_ATTRIBUTE> list = pattern.Attributes();
        Handles found;
        EXPECT_EQ(m_functions->C_FindObjectsInit(m_session, list.data(), list.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG count = 0;
        // Fetches in batches of 16 until one comes back empty, so the number of objects is not
        // limited. An error also ends the loop.
        while (m_functions->C_FindObjects(m_session, batch, 16, &count) == CKR_OK && count)
            found.insert(found.end(), batch, batch + count);
        // Must close the search before returning: callers go on to search again or change objects
        // on the same session.
        EXPECT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
        return found;
    }
    // Shows whether a refused import left anything behind. Private objects are counted only under
    // a login, so a test without one has to log in first.
    size_t CountAll()
    {
        return Find(CKO_PRIVATE_KEY).size() + Find(CKO_PUBLIC_KEY).size() + Find(CKO_CERTIFICATE).size();
    }

    // An attribute's value; empty when it cannot be read.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV* result = nullptr)
    {
        CK_ATTRIBUTE entry = {type, nullptr, 0};
        CK_RV rv = m_functions->C_GetAttributeValue(m_session, object, &entry, 1);
        if (result)
            *result = rv;
        // The length is checked before it is used as a size: for a value that cannot be given it
        // is CK_UNAVAILABLE_INFORMATION, not a real length. A sensitive attribute ends here, with
        // its error code already passed to the caller.
        if (rv != CKR_OK || entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return Bytes();
        Bytes value(entry.ulValueLen);
        entry.pValue = value.data();
        rv = m_functions->C_GetAttributeValue(m_session, object, &entry, 1);
        if (result)
            *result = rv;
        value.resize(rv == CKR_OK ? entry.ulValueLen : 0);
        return value;
    }
    // A missing or unreadable attribute also counts as false, so a false answer does not prove
    // that the attribute is there.
    bool Flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes value = Attribute(object, type);
        return value.size() == 1 && value[0] != 0;
    }
    // The one object of a class; 0 (and a failure) when there is not one.
    CK_OBJECT_HANDLE One(CK_OBJECT_CLASS objectClass)
    {
        const Handles found = Find(objectClass);
        EXPECT_EQ(found.size(), 1u) << "objects of class " << objectClass;
        return found.size() == 1 ? found[0] : 0;
    }

    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        // Large enough for both key kinds used here: 256 bytes for RSA with 2048 bits and 64 for
        // P-256.
        Bytes signature(1024);
        CK_ULONG length = signature.size();
        EXPECT_EQ(m_functions->C_SignInit(m_session, &mechanism, key), CKR_OK);
        Bytes input = data;
        const CK_RV rv =
            m_functions->C_Sign(m_session, input.data(), input.size(), signature.data(), &length);
        EXPECT_EQ(rv, CKR_OK);
        // A failed signature is returned empty, so the caller can stop on that.
        signature.resize(rv == CKR_OK ? length : 0);
        return signature;
    }

    // The private key's values equal OpenSSL's key.
    void ExpectKeyOf(KeyKind kind, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey)
    {
        Key key = LoadKey(kind);
        // Without the reference key there is nothing to compare with, so the check stops here.
        ASSERT_TRUE(key);
        if (kind == KeyKind::Rsa)
        {
            // Compared directly, because a 2048-bit modulus has its top bit set and so never has a
            // leading zero byte.
            EXPECT_EQ(Attribute(privateKey, CKA_MODULUS), BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N));
            // The token completes the private exponent from the primes, so
            // the unique CRT values are compared.  It keeps them at the
            // primes' width, so they are compared as numbers: a value one
            // byte shorter (one key in 256) has a leading zero byte here.
            EXPECT_EQ(Number(Attribute(privateKey, CKA_PRIME_1)),
                      BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
            EXPECT_EQ(Number(Attribute(privateKey, CKA_PRIME_2)),
                      BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
            EXPECT_EQ(Number(Attribute(privateKey, CKA_EXPONENT_1)),
                      BnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1));
            EXPECT_EQ(Number(Attribute(privateKey, CKA_EXPONENT_2)),
                      BnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2));
            EXPECT_EQ(Number(Attribute(privateKey, CKA_COEFFICIENT)),
                      BnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
            EXPECT_EQ(Attribute(publicKey, CKA_MODULUS), BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N));
            EXPECT_EQ(Attribute(publicKey, CKA_PUBLIC_EXPONENT), BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E));
        }
        else
        {
            EXPECT_EQ(Attribute(privateKey, CKA_VALUE), EcPrivateScalar(key.get()));
            // PKCS#11 holds the point wrapped in a DER OCTET STRING: 04 41 and then the 65 bytes
            // of the point, 67 in all.
            EXPECT_EQ(Attribute(publicKey, CKA_EC_POINT), OctetString(EcPublicPoint(key.get())));
        }
    }

    CK_SESSION_HANDLE m_session = 0;
};

// ---- Import of a key pair -----------------------------------------------------------------

TEST_F(ModulePkcs12, KeyPairAndCertificateShareOneIdAndTheCertificateIsReturned)
{
    Login();
    Material& material = Material::Get();
    CK_OBJECT_HANDLE handle = 0;
    // The -certfile argument adds the authority's certificate, so the import has two to choose
    // from when it returns a handle.
    Template pattern =
        ImportTemplate(material.ExportPair(KeyKind::Rsa, "-legacy -certfile " + material.Path("ca.crt")));
    pattern.Text(CKA_LABEL, "Imported pair");
    ASSERT_EQ(Import(pattern, &handle), CKR_OK);

    const CK_OBJECT_HANDLE privateKey = One(CKO_PRIVATE_KEY);
    // The user's and the authority's certificate and public key.
    ASSERT_EQ(Find(CKO_CERTIFICATE).size(), 2u);
    const Handles rsaPublic = Find(CKO_PUBLIC_KEY, CKK_RSA);
    ASSERT_EQ(rsaPublic.size(), 1u);
    // This key comes from the authority's certificate, whose key is on P-256. The user's key is
    // RSA, so the key type tells the two public keys apart.
    EXPECT_EQ(Find(CKO_PUBLIC_KEY, CKK_EC).size(), 1u);
    const CK_OBJECT_HANDLE publicKey = rsaPublic[0];
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(Attribute(handle, CKA_VALUE), material.CertDer(KeyKind::Rsa)) << "the end-entity certificate";

    const Bytes id = ExpectedId(KeyKind::Rsa);
    EXPECT_EQ(Attribute(privateKey, CKA_ID), id);
    EXPECT_EQ(Attribute(publicKey, CKA_ID), id);
    EXPECT_EQ(Attribute(handle, CKA_ID), id);
    const std::string label = "Imported pair";
    // The label in the template goes to all three objects of the user. The loop leaves out the
    // authority's objects.
    for (CK_OBJECT_HANDLE object : {privateKey, publicKey, handle})
    {
        EXPECT_TRUE(Flag(object, CKA_TOKEN));
        EXPECT_EQ(Attribute(object, CKA_LABEL), Bytes(label.begin(), label.end()));
    }
    EXPECT_TRUE(Flag(privateKey, CKA_PRIVATE));
    EXPECT_FALSE(Flag(privateKey, CKA_SENSITIVE)) << "extractable on a soft-token slot";
    EXPECT_TRUE(Flag(privateKey, CKA_SIGN));
    EXPECT_FALSE(Flag(publicKey, CKA_PRIVATE));
    EXPECT_FALSE(Flag(handle, CKA_PRIVATE));
    ExpectKeyOf(KeyKind::Rsa, privateKey, publicKey);
}

// One row of the scheme table. The two scheme names go to openssl as -keypbe and -certpbe, so the
// key and the certificates of one file can be encrypted differently.
struct SchemeCase
{
    const char* name;
    const char* keyScheme;
    const char* certificateScheme;
    KeyKind kind;
};

// GoogleTest finds this overload by argument lookup and prints the name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const SchemeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ModulePkcs12Schemes : public ModulePkcs12, public ::testing::WithParamInterface<SchemeCase>
{
};

// Every PKCS#12 password-based scheme, for the key bag and the encrypted
// certificate safe; "NONE" leaves the certificates unencrypted.
const SchemeCase kSchemeCases[] = {
    {"Rc4_128", "PBE-SHA1-RC4-128", "PBE-SHA1-RC4-128", KeyKind::Rsa},
    {"Rc4_40", "PBE-SHA1-RC4-40", "PBE-SHA1-RC4-40", KeyKind::Rsa},
    {"Des2", "PBE-SHA1-2DES", "PBE-SHA1-2DES", KeyKind::Rsa},
    {"Rc2_128", "PBE-SHA1-RC2-128", "PBE-SHA1-RC2-128", KeyKind::Rsa},
    {"Rc2_40", "PBE-SHA1-RC2-40", "PBE-SHA1-RC2-40", KeyKind::Rsa},
    {"Des3", "PBE-SHA1-3DES", "PBE-SHA1-3DES", KeyKind::Rsa},
    {"EcRc4_128", "PBE-SHA1-RC4-128", "PBE-SHA1-RC2-40", KeyKind::Ec},
    {"EcDes2", "PBE-SHA1-2DES", "PBE-SHA1-RC4-40", KeyKind::Ec},
    {"EcRc2_128", "PBE-SHA1-RC2-128", "PBE-SHA1-3DES", KeyKind::Ec},
    {"EcDes3PlainCertificates", "PBE-SHA1-3DES", "NONE", KeyKind::Ec},
};

// Opens the same kind of file under each pair of schemes. A wrong key derivation or cipher would
// leave a failed import or different key values, so comparing the values with OpenSSL's covers
// both.
TEST_P(ModulePkcs12Schemes, ImportedKeyEqualsOpenSslKey)
{
    const SchemeCase& c = GetParam();
    Login();
    // The -legacy option loads OpenSSL's provider for RC2 and RC4, which the default one lacks,
    // and selects SHA-1 for the MAC.
    const Bytes file = Material::Get().ExportPair(c.kind, std::string("-legacy -keypbe ") + c.keyScheme +
                                                              " -certpbe " + c.certificateScheme);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(Import(file, kPassword, &handle), CKR_OK);
    EXPECT_EQ(Attribute(handle, CKA_VALUE), Material::Get().CertDer(c.kind));
    // The file holds one certificate and no authority, so there must be exactly one object of each
    // class.
    const CK_OBJECT_HANDLE privateKey = One(CKO_PRIVATE_KEY);
    const CK_OBJECT_HANDLE publicKey = One(CKO_PUBLIC_KEY);
    ExpectKeyOf(c.kind, privateKey, publicKey);
    EXPECT_EQ(Attribute(privateKey, CKA_ID), ExpectedId(c.kind));
    EXPECT_EQ(Attribute(handle, CKA_ID), ExpectedId(c.kind));
}

// The row's name becomes part of the test name, so it may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, ModulePkcs12Schemes, ::testing::ValuesIn(kSchemeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Signatures with the imported keys ------------------------------------------------------

struct SignCase
{
    const char* name;
    KeyKind kind;
    CK_MECHANISM_TYPE mechanism;
};

class ModulePkcs12Sign : public ModulePkcs12, public ::testing::WithParamInterface<SignCase>
{
};

// Shows that an imported private key works and belongs to its certificate: the token signs, and
// openssl checks the signature outside the module.
TEST_P(ModulePkcs12Sign, SignatureVerifiesWithTheCertificateKey)
{
    const SignCase& c = GetParam();
    Login();
    Material& material = Material::Get();
    ASSERT_EQ(Import(material.ExportPair(c.kind, "-legacy")), CKR_OK);
    const CK_OBJECT_HANDLE privateKey = One(CKO_PRIVATE_KEY);
    const std::string text = "The message signed with the imported key";
    const Bytes data(text.begin(), text.end());
    // The token gets the message itself, not a digest, because both mechanisms hash with SHA-256
    // inside; openssl dgst below hashes the same bytes.
    Bytes signature = Sign(c.mechanism, privateKey, data);
    ASSERT_FALSE(signature.empty());
    if (c.kind == KeyKind::Ec)
        signature = EcdsaToDer(signature);

    // The case name keeps the files of the two cases apart in the shared folder.
    const std::string base = material.Path(std::string("sign-") + c.name);
    WriteFile(base + ".data", data);
    WriteFile(base + ".sig", signature);
    // The verifying key is taken from the certificate, not from the key file, so the check fails
    // if key and certificate do not belong together.
    ASSERT_TRUE(
        Shell("openssl x509 -in " + material.CertFile(c.kind) + " -pubkey -noout > " + base + ".pub"));
    EXPECT_TRUE(
        Shell("openssl dgst -sha256 -verify " + base + ".pub -signature " + base + ".sig " + base + ".data"));
    // The same check fails for another message: the verification is real.
    WriteFile(base + ".other", Bytes(data.begin(), data.end() - 1));
    EXPECT_FALSE(Shell("openssl dgst -sha256 -verify " + base + ".pub -signature " + base + ".sig " + base +
                       ".other"));
}

INSTANTIATE_TEST_SUITE_P(Signatures, ModulePkcs12Sign,
                         ::testing::Values(SignCase{"RsaSha256", KeyKind::Rsa, CKM_SHA256_RSA_PKCS},
                                           SignCase{"EcdsaSha256", KeyKind::Ec, CKM_ECDSA_SHA256}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Passwords ------------------------------------------------------------------------------

// The whole password counts, however long, as a UTF-16 BMPString.
TEST_F(ModulePkcs12, PasswordsOfAnyLengthAndScriptAreUsedWhole)
{
    Login();
    // The lengths 31, 32 and 33 lie around a possible cut at 32 characters, and 40 and 100 well
    // beyond it. The last entry needs two, three and four bytes of UTF-8 for its special
    // characters.
    const std::string passwords[] = {
        "p",
        std::string(31, 'a'),
        std::string(32, 'b'),
        std::string(33, 'c'),
        "0123456789012345678901234567890123456789", // 40 characters
        std::string(100, 'd'),
        "P\xC3\xA4sswort-\xE2\x82\xAC-\xF0\x9F\x94\x91", // Umlaut, euro sign, a character beyond the BMP
    };
    // All files hold the same EC key, so from the second round on the import finds its objects
    // already there and must still answer CKR_OK.
    for (const std::string& password : passwords)
    {
        const Bytes file = Material::Get().ExportPair(KeyKind::Ec, "-legacy", password);
        EXPECT_EQ(Import(file, password), CKR_OK) << password;
        // Only the whole password opens it: its first 32 characters do not.
        if (password.size() > 32)
        {
            EXPECT_EQ(Import(file, password.substr(0, 32)), CKR_ATTRIBUTE_VALUE_INVALID) << password;
        }
    }
    EXPECT_EQ(Find(CKO_PRIVATE_KEY).size(), 1u) << "the same key every time";
}

TEST_F(ModulePkcs12, WrongPasswordMakesNothing)
{
    Login();
    const Bytes file = Material::Get().ExportPair(KeyKind::Rsa, "-legacy");
    // Differs from the real password only in the case of its first letter.
    EXPECT_EQ(Import(file, "Secret"), CKR_ATTRIBUTE_VALUE_INVALID);
    // An empty password is tried like any other and is not taken as a request to skip the check.
    EXPECT_EQ(Import(file, ""), CKR_ATTRIBUTE_VALUE_INVALID);
    // One line for each of the two attempts: both must fail at the MAC and not at some earlier
    // step.
    EXPECT_EQ(TraceLines::Instance().Count("PKCS12 - Checksum not equal, probably bad password"), 2u);
    EXPECT_EQ(CountAll(), 0u);
}

// OpenSSL protects a file with an empty password using P = the lone
// terminator; such files open with the empty password, and only with it.
TEST_F(ModulePkcs12, EmptyPasswordFilesOfOpenSslImport)
{
    Login();
    const Bytes file = Material::Get().ExportPair(KeyKind::Rsa, "-legacy", "");
    // The wrong password is tried first, while the token is still empty, so the count below can
    // show that nothing was made.
    EXPECT_EQ(Import(file, "x"), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(CountAll(), 0u);
    CK_OBJECT_HANDLE certificate = 0;
    EXPECT_EQ(Import(file, "", &certificate), CKR_OK);
    EXPECT_NE(certificate, 0u);
    EXPECT_EQ(Find(CKO_PRIVATE_KEY).size(), 1u);
}

// Neither the password nor a key derived from it reaches the trace.
TEST_F(ModulePkcs12, PasswordAndDerivedKeysNeverReachTheTrace)
{
    Login();
    const std::string password = "Tr4ce-Me-Not-Password";
    const Bytes file = Material::Get().ExportPair(KeyKind::Rsa, "-legacy", password);
    // Drops earlier lines, so that the counts below concern only the two imports that follow.
    TraceLines::Instance().Clear();
    ASSERT_EQ(Import(file, password), CKR_OK);
    // A failed import takes another path through the code, so its lines are searched as well. The
    // wrong password begins like the right one, and the same search texts cover both.
    EXPECT_EQ(Import(file, password + "x"), CKR_ATTRIBUTE_VALUE_INVALID);
    // Guards the checks for absence: with an empty trace they would all pass and prove nothing.
    ASSERT_GE(TraceLines::Instance().Count("PKCS12 - Key bag"), 1u) << "the import was traced";
    // The password's place in the trace is shown as asterisks.
    EXPECT_GE(TraceLines::Instance().Count("********"), 1u);
    EXPECT_EQ(TraceLines::Instance().Count("Tr4ce"), 0u);
    // The password could also appear as a hex dump. Its first eight bytes, 16 digits, are enough
    // to find one, in lower case here and in upper case next.
    const std::string bytes = Hex(reinterpret_cast<const uint8_t*>(password.data()), password.size(), false);
    EXPECT_EQ(TraceLines::Instance().Count(bytes.substr(0, 16)), 0u);
    EXPECT_EQ(TraceLines::Instance().Count(Hex(reinterpret_cast<const uint8_t*>(password.data()), 8, true)),
              0u);

    // The MAC key OpenSSL derives for this file, in either hex case.
    const unsigned char* in = file.data();
    // The parser moves the pointer it is given, so it gets a copy of the start address.
    PKCS12* p12 = d2i_PKCS12(nullptr, &in, static_cast<long>(file.size()));
    ASSERT_NE(p12, nullptr);
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    // The salt and the iteration count returned here still belong to the parsed file and are not
    // freed separately.
    PKCS12_get0_mac(nullptr, nullptr, &salt, &iterations, p12);
    ASSERT_NE(salt, nullptr);
    // 20 bytes, the length of a SHA-1 digest, as used for the MAC of a -legacy file.
    uint8_t macKey[20];
    ASSERT_EQ(PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()), salt->data,
                                  salt->length, PKCS12_MAC_ID, static_cast<int>(ASN1_INTEGER_get(iterations)),
                                  sizeof macKey, macKey, EVP_sha1()),
              1);
    // Only now, because the derivation above still reads the salt and the iteration count inside
    // this object.
    PKCS12_free(p12);
    EXPECT_EQ(TraceLines::Instance().Count(Hex(macKey, 8, true)), 0u);
    EXPECT_EQ(TraceLines::Instance().Count(Hex(macKey, 8, false)), 0u);

    // Nor do the decrypted private values, while the public modulus may show.
    Key key = LoadKey(KeyKind::Rsa);
    for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2})
    {
        const Bytes value = BnParam(key.get(), name);
        // The next line reads eight bytes, so a shorter or missing value has to stop the test
        // first.
        ASSERT_GE(value.size(), 8u);
        EXPECT_EQ(TraceLines::Instance().Count(Hex(value.data(), 8, true)), 0u) << name;
    }
    const Bytes modulus = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    // The counterpart to the checks above: since the public modulus does appear in this notation,
    // a private value traced the same way would have been found.
    EXPECT_GE(TraceLines::Instance().Count(Hex(modulus.data(), 8, true)), 1u) << "the trace shows key values";
}

// ---- Files the import does not serve or that are damaged ------------------------------------

struct RefusedCase
{
    const char* name;
    const char* arguments;
    const char* trace;
};

void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.name;
}

class ModulePkcs12Refused : public ModulePkcs12, public ::testing::WithParamInterface<RefusedCase>
{
};

// Schemes outside PKCS#12's own are refused by name, not as a bad password.
TEST_P(ModulePkcs12Refused, UnservedSchemeIsNamedAndMakesNothing)
{
    const RefusedCase& c = GetParam();
    Login();
    // The return code is the same as for a wrong password, so only the trace can tell the two
    // apart; that is why both lines are counted.
    EXPECT_EQ(Import(Material::Get().ExportPair(KeyKind::Rsa, c.arguments)), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(TraceLines::Instance().Count(c.trace), 1u);
    EXPECT_EQ(TraceLines::Instance().Count("probably bad password"), 0u);
    // This matters most for the row where only the key uses a foreign scheme: its certificates
    // could be decrypted, yet they must not be left on the token.
    EXPECT_EQ(CountAll(), 0u);
}

// Each row has one obstacle. The second sets a SHA-1 MAC so that the MAC passes and the default
// AES encryption is what gets refused; the third encrypts only the key with AES.
const RefusedCase kRefusedCases[] = {
    {"MacSha256", "-legacy -macalg sha256", "PKCS12 - Unsupported MAC algorithm 2.16.840.1.101.3.4.2.1"},
    {"Pbes2Aes", "-macalg sha1", "PKCS12 - Unknown encryption algorithm"},
    {"Pbes2KeyOnly", "-legacy -keypbe AES-256-CBC -certpbe PBE-SHA1-3DES",
     "PKCS12 - Unknown encryption algorithm"},
};

INSTANTIATE_TEST_SUITE_P(Schemes, ModulePkcs12Refused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModulePkcs12, DamagedFilesAreRefusedWithoutObjects)
{
    Login();
    const Bytes file = Material::Get().ExportPair(KeyKind::Rsa, "-legacy");
    ASSERT_GT(file.size(), 100u);
    // The file ends in MacData: OCTET STRING (20-byte digest), OCTET STRING
    // (8-byte salt), INTEGER 2048.
    const size_t digest = file.size() - 4 - 10 - 20;
    // The trailing INTEGER 2048 takes 4 bytes (02 02 08 00) and the salt 2 + 8 = 10, so the digest
    // starts 34 bytes before the end. Its head, tag 04 and length 14 hex, must stand just before
    // it, or the offsets in the table would hit other fields.
    ASSERT_EQ(file[digest - 2], 0x04);
    ASSERT_EQ(file[digest - 1], 0x14);
    // Each row cuts the file to a length, flips bits in one byte, or leaves that out with
    // SIZE_MAX. The salt fills the bytes from 12 to 5 before the end, so offset 8 from the end
    // lies inside it. Offset 3 is the low byte of the outer length.
    const struct
    {
        const char* name;
        size_t keep;    // bytes kept from the start
        size_t flipped; // offset of a flipped byte, or SIZE_MAX
        uint8_t mask;
    } cases[] = {
        {"cut to half", file.size() / 2, SIZE_MAX, 0},
        {"last byte cut", file.size() - 1, SIZE_MAX, 0},
        {"only the outer head", 4, SIZE_MAX, 0},
        {"MAC digest", file.size(), digest + 7, 0x01},
        {"MAC salt", file.size(), file.size() - 8, 0x80},
        {"encrypted content", file.size(), file.size() / 2, 0x10},
        {"outer tag", file.size(), 0, 0x01},
        {"outer length", file.size(), 3, 0x01},
    };
    for (const auto& c : cases)
    {
        // Each case starts from a fresh copy, so damage does not add up over the rows.
        Bytes damaged(file.begin(), file.begin() + static_cast<long>(c.keep));
        if (c.flipped != SIZE_MAX)
            damaged[c.flipped] ^= c.mask;
        EXPECT_EQ(Import(damaged), CKR_ATTRIBUTE_VALUE_INVALID) << c.name;
    }
    // Counted once after all rows, so an object left by any of them would show.
    EXPECT_EQ(CountAll(), 0u);
    // The undamaged file still imports.
    EXPECT_EQ(Import(file), CKR_OK);
}

TEST_F(ModulePkcs12, MissingValueIsAnIncompleteTemplate)
{
    Login();
    // Tried first with no CKA_VALUE at all and then with an empty one; both count as missing and
    // each leaves its trace line.
    Template pattern;
    pattern.Ulong(CKA_CLASS, CKO_VENDOR_PKCS12).Text(CKA_VENDOR_PKCS12_PASSWORD, kPassword);
    EXPECT_EQ(Import(pattern), CKR_TEMPLATE_INCOMPLETE);
    pattern.Set(CKA_VALUE, Bytes());
    EXPECT_EQ(Import(pattern), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(TraceLines::Instance().Count("Token - No CKA_VALUE specified"), 2u);
}

// ---- What is made -------------------------------------------------------------------------------

TEST_F(ModulePkcs12, ImportingTwiceMakesNoDuplicates)
{
    Login();
    // Both kinds go into the same token, so the second round also shows that another key already
    // there does not disturb the import.
    for (KeyKind kind : {KeyKind::Ec, KeyKind::Rsa})
    {
        SCOPED_TRACE(KindName(kind));
        const Bytes file = Material::Get().ExportPair(kind, "-legacy");
        CK_OBJECT_HANDLE first = 0;
        CK_OBJECT_HANDLE second = 0;
        ASSERT_EQ(Import(file, kPassword, &first), CKR_OK);
        EXPECT_NE(first, 0u);
        EXPECT_EQ(Import(file, kPassword, &second), CKR_OK);
        // The handle reports a certificate made by this very call, so a repeated import succeeds
        // with 0. Callers must not take 0 as a failure.
        EXPECT_EQ(second, 0u) << "no certificate was made the second time";
        // The objects of the first round are still there, so the counts need the key type.
        const CK_KEY_TYPE type = kind == KeyKind::Rsa ? CKK_RSA : CKK_EC;
        EXPECT_EQ(Find(CKO_PRIVATE_KEY, type).size(), 1u);
        EXPECT_EQ(Find(CKO_PUBLIC_KEY, type).size(), 1u);
    }
    // One certificate for each kind after four imports.
    EXPECT_EQ(Find(CKO_CERTIFICATE).size(), 2u);
}

TEST_F(ModulePkcs12, AuthorityCertificatesAloneGiveNoHandle)
{
    Login();
    Material& material = Material::Get();
    // Starts at 1, so the 0 expected below must have been written by the call.
    CK_OBJECT_HANDLE handle = 1;
    ASSERT_EQ(Import(material.Export("-legacy -nokeys -in " + material.Path("ca.crt")), kPassword, &handle),
              CKR_OK);
    EXPECT_EQ(handle, 0u);
    const CK_OBJECT_HANDLE certificate = One(CKO_CERTIFICATE);
    EXPECT_EQ(Attribute(certificate, CKA_VALUE), ReadFile(material.Path("ca.der")));
    // Its public key is made as well, with the certificate's id.
    const CK_OBJECT_HANDLE publicKey = One(CKO_PUBLIC_KEY);
    EXPECT_EQ(Attribute(publicKey, CKA_ID), Attribute(certificate, CKA_ID));
    EXPECT_EQ(Attribute(certificate, CKA_ID).size(), 8u);
    EXPECT_TRUE(Find(CKO_PRIVATE_KEY).empty());
}

TEST_F(ModulePkcs12, KeyWithoutCertificateGivesOnlyItsPublicKey)
{
    Login();
    Material& material = Material::Get();
    // A private key without its certificate is not imported, yet the call succeeds and makes the
    // public key. Later tests use this to put a key on the token before its certificate.
    ASSERT_EQ(Import(material.Export("-legacy -nocerts -inkey " + material.KeyFile(KeyKind::Rsa))), CKR_OK);
    EXPECT_TRUE(Find(CKO_PRIVATE_KEY).empty());
    EXPECT_TRUE(Find(CKO_CERTIFICATE).empty());
    const CK_OBJECT_HANDLE publicKey = One(CKO_PUBLIC_KEY);
    Key key = LoadKey(KeyKind::Rsa);
    EXPECT_EQ(Attribute(publicKey, CKA_MODULUS), BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N));
}

// The key's protection follows CKA_TOKEN, CKA_EXTRACTABLE and the login; a
// private key is never readable without the PIN.
TEST_F(ModulePkcs12, PrivateKeyProtectionFollowsTemplateAndLogin)
{
    // For the two attributes -1 leaves them out, 0 sets false and 1 sets true. Leaving out
    // CKA_TOKEN means a token object, which needs the login. A session object needs none, but
    // without a login it becomes sensitive even if the template asks for an extractable key.
    const struct
    {
        const char* name;
        bool login;
        int token;       // -1 absent
        int extractable; // -1 absent
        CK_RV result;
        bool isPrivate;
        bool sensitive;
    } cases[] = {
        {"token, logged in", true, -1, -1, CKR_OK, true, false},
        {"token, logged in, not extractable", true, 1, 0, CKR_OK, true, true},
        {"session object, logged in", true, 0, -1, CKR_OK, false, false},
        {"session object, no login", false, 0, -1, CKR_OK, false, true},
        {"session object, no login, extractable", false, 0, 1, CKR_OK, false, true},
        {"token, no login", false, -1, -1, CKR_USER_NOT_LOGGED_IN, false, false},
        {"token, no login, extractable", false, 1, 1, CKR_USER_NOT_LOGGED_IN, false, false},
    };
    const Bytes file = Material::Get().ExportPair(KeyKind::Rsa, "-legacy");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Closing the sessions also destroys the session objects of the case before. It makes
        // m_session invalid, so a new one is opened at once.
        ASSERT_EQ(m_functions->C_CloseAllSessions(kSessionToken), CKR_OK);
        // Token objects of earlier cases are removed while logged in.
        ASSERT_EQ(m_functions->C_OpenSession(kSessionToken, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &m_session),
                  CKR_OK);
        Login();
        // Under the login the search shows private objects too, so every row starts from an empty
        // token. Find has already ended its search when the objects are destroyed.
        for (CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE})
        {
            for (CK_OBJECT_HANDLE object : Find(objectClass))
                ASSERT_EQ(m_functions->C_DestroyObject(m_session, object), CKR_OK);
        }
        // The login was needed for the clearing, so rows without one have to give it up again
        // before the import.
        if (!c.login)
        {
            ASSERT_EQ(m_functions->C_Logout(m_session), CKR_OK);
        }

        Template pattern = ImportTemplate(file);
        if (c.token >= 0)
            pattern.Bool(CKA_TOKEN, c.token == 1);
        if (c.extractable >= 0)
            pattern.Bool(CKA_EXTRACTABLE, c.extractable == 1);
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(Import(pattern, &handle), c.result);
        if (c.result != CKR_OK)
        {
            EXPECT_EQ(handle, 0u);
            // Needed for the count: without the login a private key left behind would stay hidden
            // and the check would pass wrongly.
            Login();
            EXPECT_EQ(CountAll(), 0u) << "nothing is made";
            continue;
        }
        const CK_OBJECT_HANDLE privateKey = One(CKO_PRIVATE_KEY);
        // Both an absent CKA_TOKEN (-1) and true (1) must give a token object; only 0 gives a
        // session object.
        EXPECT_EQ(Flag(privateKey, CKA_TOKEN), c.token != 0);
        EXPECT_EQ(Flag(privateKey, CKA_PRIVATE), c.isPrivate);
        EXPECT_EQ(Flag(privateKey, CKA_SENSITIVE), c.sensitive);
        CK_RV rv = CKR_OK;
        // The flags alone would not prove the protection, so the test also tries to read a prime.
        const Bytes prime = Attribute(privateKey, CKA_PRIME_1, &rv);
        if (c.sensitive)
        {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
            EXPECT_TRUE(prime.empty());
        }
        else
        {
            // Needs no stripping of zeros, because a generated prime of a 2048-bit key fills its
            // 128 bytes.
            EXPECT_EQ(prime, BnParam(LoadKey(KeyKind::Rsa).get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
        }
    }
}

// Without a login, files of certificates only still import, as public objects.
TEST_F(ModulePkcs12, CertificatesImportWithoutLogin)
{
    // There is no login in this test: its objects are public, and a token accepts those from a
    // session without one.
    Material& material = Material::Get();
    const Bytes file = material.Export("-legacy -nokeys -in " + material.CertFile(KeyKind::Ec));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(Import(file, kPassword, &handle), CKR_OK);
    ASSERT_NE(handle, 0u);
    EXPECT_FALSE(Flag(handle, CKA_PRIVATE));
    EXPECT_TRUE(Flag(handle, CKA_TOKEN));
    // The file holds no key, so the id can only come from the public key inside the certificate.
    // It is the same id that an import of the pair would give.
    EXPECT_EQ(Attribute(handle, CKA_ID), ExpectedId(KeyKind::Ec));
}

// A certificate imported after its key takes the key's CKA_ID from the
// token, even when that id is not the one the import would make.
TEST_F(ModulePkcs12, CertificateTakesTheIdOfAnExistingTokenKey)
{
    Login();
    Material& material = Material::Get();
    ASSERT_EQ(Import(material.Export("-legacy -nocerts -inkey " + material.KeyFile(KeyKind::Ec))), CKR_OK);
    const CK_OBJECT_HANDLE publicKey = One(CKO_PUBLIC_KEY);
    // Three bytes cannot be mistaken for an id made by the import, which has eight.
    const Bytes own = {0x0A, 0x0B, 0x0C};
    Template change;
    change.Set(CKA_ID, own);
    std::vector<CK_ATTRIBUTE> list = change.Attributes();
    ASSERT_EQ(m_functions->C_SetAttributeValue(m_session, publicKey, list.data(), list.size()), CKR_OK);

    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(
        Import(material.Export("-legacy -nokeys -in " + material.CertFile(KeyKind::Ec)), kPassword, &handle),
        CKR_OK);
    ASSERT_NE(handle, 0u);
    // As the id was changed beforehand, the key cannot have been found by it; the match has to
    // rest on the key itself.
    EXPECT_EQ(Attribute(handle, CKA_ID), own);
}

// While the application's own search runs on the session, the token lookup
// cannot start one: the certificate takes the key id, and the search of the
// application goes on untouched.
TEST_F(ModulePkcs12, RunningSearchOfTheApplicationIsLeftAlone)
{
    Login();
    Material& material = Material::Get();
    ASSERT_EQ(Import(material.Export("-legacy -nocerts -inkey " + material.KeyFile(KeyKind::Ec))), CKR_OK);
    const CK_OBJECT_HANDLE publicKey = One(CKO_PUBLIC_KEY);
    Template change;
    // Changed as in the test before, so the id of the new certificate tells whether the lookup on
    // the token took place.
    change.Set(CKA_ID, {0x0A, 0x0B, 0x0C});
    std::vector<CK_ATTRIBUTE> list = change.Attributes();
    ASSERT_EQ(m_functions->C_SetAttributeValue(m_session, publicKey, list.data(), list.size()), CKR_OK);

    Template search;
    search.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    std::vector<CK_ATTRIBUTE> searchList = search.Attributes();
    // Left open on purpose across the import. PKCS#11 allows one search per session, so the import
    // cannot run its own.
    ASSERT_EQ(m_functions->C_FindObjectsInit(m_session, searchList.data(), searchList.size()), CKR_OK);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(
        Import(material.Export("-legacy -nokeys -in " + material.CertFile(KeyKind::Ec)), kPassword, &handle),
        CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(m_functions->C_FindObjects(m_session, found, 4, &count), CKR_OK);
    // The import neither ended the search nor used up its result: the one public key is still
    // delivered.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
    ASSERT_NE(handle, 0u);
    // The computed id, not the changed one: the lookup was left out, and the import succeeded all
    // the same.
    EXPECT_EQ(Attribute(handle, CKA_ID), ExpectedId(KeyKind::Ec));
}

// Tokens listed in [SmartCard] AutoKeyId give keys their ids themselves;
// the certificate then takes the id the token gave its private key.
TEST_F(ModulePkcs12, AutoKeyIdTokensShareTheKeysOwnId)
{
    // SetUp has already initialised the module with the plain configuration, so it is shut down
    // and started again to take up the new one. The session of SetUp ends with it.
    ASSERT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    m_config.SoftToken();
    m_config.Global("[Pkcs11]\n[SmartCard]\nAutoKeyId=Soft Token\n");
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(m_functions->C_OpenSession(kSessionToken, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                         &m_session),
              CKR_OK);
    Login();
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(Import(Material::Get().ExportPair(KeyKind::Rsa, "-legacy"), kPassword, &handle), CKR_OK);
    ASSERT_NE(handle, 0u);
    const CK_OBJECT_HANDLE privateKey = One(CKO_PRIVATE_KEY);
    // Compared with what the token stores for the private key, since the id is the token's choice
    // and cannot be computed here.
    EXPECT_EQ(Attribute(handle, CKA_ID), Attribute(privateKey, CKA_ID));
    EXPECT_NE(Attribute(handle, CKA_ID), ExpectedId(KeyKind::Rsa)) << "the import made no id of its own";
}

} // namespace
