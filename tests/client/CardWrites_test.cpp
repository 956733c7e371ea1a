// The certificate writes on the recording library's token, where every
// template, change and failure can be seen: the templates in their order,
// the key pair's components against OpenSSL, the order of the key and
// certificate destroys, the key ids given to key pairs, the report line of
// a written certificate and its file, and the refresh after each write.
#include "client/CardWrites.h"
#include "client/ShowDialogParams.h"
#include "client/support/StoreToken.h"
#include "der/x509/CertificateMaker.h"
#include "foundation/helper/Programs.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Plain function pointers carry no context, so the hooks below count in globals. SetUp sets both
// counters back to zero; without that a count would run on from one test into the next.
std::atomic<int> g_writeLogons{0};
std::atomic<int> g_writeRefreshes{0};

// Counts each request for a PIN. The tests that expect a count of 0 use it to show that a call got
// by with the PIN it was given, or failed before it needed one.
int WriteCountingLogon(UiWindow, ShowDialogParams*)
{
    ++g_writeLogons;
    return 2;
}

// A constant answer keeps the refresh counts independent of what happens to run on the test
// machine.
bool WriteAgentRunning()
{
    return true;
}

// Ignores its argument, so the tests prove how often a refresh is sent and not what it carries.
intptr_t WriteCountRefresh(uint32_t)
{
    ++g_writeRefreshes;
    return 1;
}

// Big-endian bytes without leading zeros, the form in which the token's key attributes are
// compared; the modulus of a 2048-bit key gives 256 bytes. A component the key lacks gives an
// empty result.
Bytes KeyNumber(EVP_PKEY* key, const char* name)
{
    // Has to start as null: OpenSSL then allocates the number itself, and the caller owns it.
    BIGNUM* n = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &n))
    {
        out.resize(BN_num_bytes(n));
        BN_bn2bin(n, out.data());
    }
    BN_free(n);
    return out;
}

// The PKCS#8 PrivateKeyInfo of a key.
Bytes KeyInfoDer(EVP_PKEY* key)
{
    // Each step copes with the failure of the one before: no info gives a length of -1, the result
    // stays empty, and both frees accept null.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &out) : -1;
    Bytes der;
    if (n > 0)
        der.assign(out, out + n);
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
}

} // namespace

// Adds a counted logon and counted agent services to the recording token. A test makes one call,
// then compares the object attributes, the change log, the trace and the two counters with what
// that call should have left.
class CardWritesStore : public StoreToken
{
protected:
    void SetUp() override
    {
        // The base is set up first and torn down last, so the hooks come and go while its token is
        // in place.
        StoreToken::SetUp();
        g_writeLogons = 0;
        g_writeRefreshes = 0;
        HelperSetPinLogon(&WriteCountingLogon);
        HelperAgentServices services{&WriteAgentRunning, &WriteCountRefresh, nullptr};
        HelperSetAgentServices(&services);
    }
    void TearDown() override
    {
        // Both hooks are process-wide; left installed, they would also serve the suites that run
        // afterwards.
        HelperSetPinLogon(nullptr);
        HelperSetAgentServices(nullptr);
        StoreToken::TearDown();
    }
    // Asks twice, as PKCS#11 wants it: with a null pointer for the length, then with a buffer of
    // that length. An attribute that can't be read gives an empty result too, so a test for an
    // empty value needs the Order check beside it to show that the attribute was given at all.
    Bytes Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE attribute = {type, nullptr, 0};
        if (WrapperPkcs11().C_GetAttributeValue(m_session, object, &attribute, 1) != CKR_OK)
            return {};
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(WrapperPkcs11().C_GetAttributeValue(m_session, object, &attribute, 1), CKR_OK);
        return value;
    }
    // Handle of the create number `which`, counted from 0 over the whole change log; other changes
    // are skipped. With too few creates it gives 0, which is no valid PKCS#11 handle, so the reads
    // that follow come back empty and the test fails there.
    CK_OBJECT_HANDLE Created(size_t which)
    {
        std::vector<CK_OBJECT_HANDLE> created;
        for (const auto& change : Changes())
            if (change.first == 'C')
                created.push_back(change.second);
        return which < created.size() ? created[which] : 0;
    }

    // One CA and leaf keys for the whole suite: making them costs more than
    // the tests.
    static certtest::CertificateMaker& Maker()
    {
        static certtest::CertificateMaker maker("/CN=Write Test CA", std::time(nullptr));
        return maker;
    }
    certtest::CertificateMaker& m_maker = Maker();
};

TEST_F(CardWritesStore, ACertificateWithoutKeyGoesToTheRequestedSlotWithAnEmptyId)
{
    certtest::CertSpec spec;
    spec.subject = "/CN=Holder Name/O=Write";
    // Valid from an hour ago until 23 hours from now, so the certificate is current whenever the
    // test runs.
    spec.notBefore = std::time(nullptr) - 3600;
    spec.notAfter = spec.notBefore + 86400;
    Bytes der = m_maker.Make(spec);
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, "1234", kSlot, der.data(), der.size(), nullptr), CKR_OK);
    const CK_OBJECT_HANDLE object = Created(0);
    // The comparison covers order as well as content: a template with the same attributes in
    // another sequence fails. CKA_ID leads even though its value is empty.
    EXPECT_EQ(Order(object), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID, CKA_TOKEN, CKA_CLASS,
                                                             CKA_CERTIFICATE_TYPE, CKA_LABEL, CKA_VALUE}));
    EXPECT_TRUE(Read(object, CKA_ID).empty());
    // The display name "Holder Name, Write" cut before its first ",".
    const std::string label = "Holder Name";
    EXPECT_EQ(Read(object, CKA_LABEL), Bytes(label.begin(), label.end()));
    EXPECT_EQ(Read(object, CKA_VALUE), der);
    // The slot number is spelled out in the expected text, so this line has to change together
    // with kSlot.
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Write certificate (" + std::to_string(der.size()) +
                                 " bytes) to slot 100"));
    EXPECT_EQ(g_writeRefreshes.load(), 1);
    // A given label is kept; a failed create still refreshes.
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, "1234", kSlot, der.data(), der.size(), "given"), CKR_OK);
    // Created(1) is the second certificate: the log still holds the first one.
    EXPECT_EQ(Read(Created(1), CKA_LABEL), Bytes({'g', 'i', 'v', 'e', 'n'}));
    EXPECT_EQ(g_writeRefreshes.load(), 2);
    // Makes the next certificate create fail with this code, which the write has to hand back
    // unchanged.
    FailCreate(CKO_CERTIFICATE, CKR_DEVICE_MEMORY);
    EXPECT_EQ(HelperPkcs11WriteCertificate(0, "1234", kSlot, der.data(), der.size(), nullptr),
              CKR_DEVICE_MEMORY);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Failed to create object"));
    EXPECT_EQ(g_writeRefreshes.load(), 3);
    // All three writes brought their PIN along, so none of them may have asked for one.
    EXPECT_EQ(g_writeLogons.load(), 0);
}

TEST_F(CardWritesStore, AKeyPairCarriesItsWholeModulusAndTheDigestAsId)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    Bytes der = KeyInfoDer(key);
    const Bytes modulus = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    Bytes id(SHA_DIGEST_LENGTH);
    // The id is the whole 20-byte SHA-1 of the modulus bytes. A leading zero in front of the
    // modulus would change the digest, and with it the id on both keys.
    SHA1(modulus.data(), modulus.size(), id.data());
    // Everything below reads the two created objects, so a failure ends the test here and prints
    // the trace.
    ASSERT_EQ(HelperPkcs11ImportKeyPair(0, "1234", kSlot, true, der.data(), der.size(), "pair"), CKR_OK)
        << m_trace.All();
    // The private key is created first and the public key second; the two handles rest on that
    // order.
    const CK_OBJECT_HANDLE privateKey = Created(0);
    const CK_OBJECT_HANDLE publicKey = Created(1);
    EXPECT_EQ(Order(privateKey), (std::vector<CK_ATTRIBUTE_TYPE>{
                                     CKA_ID,          CKA_CLASS,   CKA_KEY_TYPE,        CKA_TOKEN,
                                     CKA_LABEL,       CKA_SIGN,    CKA_SIGN_RECOVER,    CKA_DECRYPT,
                                     CKA_UNWRAP,      CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                     CKA_PRIME_1,     CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,
                                     CKA_COEFFICIENT, CKA_PRIVATE, CKA_SENSITIVE,       CKA_EXTRACTABLE}));
    // The public template ends with the public exponent. The exact comparison also proves that no
    // private component has slipped into it.
    EXPECT_EQ(Order(publicKey),
              (std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID, CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_LABEL,
                                              CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_ENCRYPT, CKA_WRAP,
                                              CKA_MODULUS, CKA_PUBLIC_EXPONENT}));
    // The equal id is what ties the two halves, and later a certificate, together.
    EXPECT_EQ(Read(privateKey, CKA_ID), id);
    EXPECT_EQ(Read(publicKey, CKA_ID), id);
    EXPECT_EQ(Read(privateKey, CKA_MODULUS), modulus);
    EXPECT_EQ(Read(publicKey, CKA_MODULUS), modulus);
    // The first prime and the coefficient are checked together because they depend on order: the
    // coefficient is the inverse of the second prime modulo the first, so swapped primes would no
    // longer fit it.
    EXPECT_EQ(Read(privateKey, CKA_PRIME_1), KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    EXPECT_EQ(Read(privateKey, CKA_COEFFICIENT), KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    EXPECT_EQ(Read(privateKey, CKA_PRIVATE_EXPONENT), KeyNumber(key, OSSL_PKEY_PARAM_RSA_D));

    // A public key only, and bytes that are no key, are refused unwritten.
    unsigned char* spki = nullptr;
    // A SubjectPublicKeyInfo is well-formed key data, but without a private part. It gets past the
    // parser and has to be refused by the next check, with a message of its own.
    const int n = i2d_PUBKEY(key, &spki);
    Bytes publicOnly(spki, spki + n);
    OPENSSL_free(spki);
    EXPECT_EQ(HelperPkcs11ImportKeyPair(0, "1234", kSlot, true, publicOnly.data(), publicOnly.size(), "pair"),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Not private key data"));
    // Valid DER, a SEQUENCE holding the INTEGER 1, but no key structure, so the parser itself has
    // to refuse it.
    Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(HelperPkcs11ImportKeyPair(0, "1234", kSlot, true, junk.data(), junk.size(), "pair"),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Bad key data"));
    // Both creates belong to the good import; the two refused ones added nothing to the log.
    EXPECT_EQ(ChangeLetters(), "CC");
    EVP_PKEY_free(key);
}

TEST_F(CardWritesStore, APkcs12ImportHandsTheFileAndPasswordToTheModuleInOneTemplate)
{
    // The recording token keeps the import object itself, so the "certificate"
    // read back is the file: it fits the buffer and comes back whole.
    Bytes pfx = {0x30, 0x03, 0x02, 0x01, 0x03};
    // Goes in as the length of the file and comes back as the length of what was read from the
    // token, which is why it is set again before the second call.
    uint64_t length = pfx.size();
    ASSERT_EQ(HelperPkcs11ImportPkcs12(0, "1234", kSlot, pfx.data(), &length, nullptr, "p\xC3\xA4ss", true),
              CKR_OK);
    const CK_OBJECT_HANDLE object = Created(0);
    EXPECT_EQ(Order(object),
              (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_VENDOR_PKCS12_PASSWORD,
                                              CKA_VALUE, CKA_PRIVATE, CKA_EXTRACTABLE}));
    // The password travels as its UTF-8 bytes without a closing zero: the letter between p and s
    // takes two bytes, so five are expected.
    EXPECT_EQ(Read(object, CKA_VENDOR_PKCS12_PASSWORD), Bytes({'p', 0xC3, 0xA4, 's', 's'}));
    // A null label still puts CKA_LABEL into the template, with no value; the order above shows
    // that it is there.
    EXPECT_TRUE(Read(object, CKA_LABEL).empty());
    EXPECT_EQ(Read(object, CKA_EXTRACTABLE), Bytes({CK_TRUE}));
    EXPECT_EQ(length, pfx.size());
    EXPECT_EQ(g_writeRefreshes.load(), 1);
    // Without a password and without a prompt: cancelled, nothing made.
    length = pfx.size();
    EXPECT_EQ(HelperPkcs11ImportPkcs12(0, "1234", kSlot, pfx.data(), &length, "label", nullptr, false),
              CKR_CANCEL);
    // Only the create of the first import is in the log.
    EXPECT_EQ(ChangeLetters(), "C");
    // The cancelled import created nothing and still sent a refresh, hence 2.
    EXPECT_EQ(g_writeRefreshes.load(), 2);
}

TEST_F(CardWritesStore, DeleteKeyObjectsDestroysTheKeyFirstAndKeepsTheCertificateWhenThatFails)
{
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    // The shared id is the only link between the certificate and the key: the delete gets just the
    // certificate's handle and has to find the key through it.
    uint8_t id[] = {0x45};
    // Puts a certificate and a private key with the same id on the token and returns them in that
    // order. Objects added this way don't show up in the change log, which lists only the destroys
    // below.
    auto put = [&]
    {
        const CK_OBJECT_HANDLE certificate = Add({{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                                  {CKA_TOKEN, &yes, sizeof yes},
                                                  {CKA_ID, id, sizeof id}});
        const CK_OBJECT_HANDLE key = Add({{CKA_CLASS, &privateClass, sizeof privateClass},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_ID, id, sizeof id}});
        return std::make_pair(certificate, key);
    };
    auto [certificate, key] = put();
    EXPECT_EQ(HelperPkcs11DeleteKeyObjects(0, "1234", kSlot, certificate), CKR_OK);
    // Key before certificate: in the other order, a failure in between would leave a key on the
    // card with no certificate to find it by.
    EXPECT_EQ(Changes(), (std::vector<std::pair<char, CK_OBJECT_HANDLE>>{{'D', key}, {'D', certificate}}));
    EXPECT_FALSE(Has(certificate) || Has(key));

    // The log starts over here: the list expected below no longer holds the two destroys from
    // above.
    SetMaker("Oberthur Technologies", "IAS ECC");
    std::tie(certificate, key) = put();
    FailDestroy(CKO_PRIVATE_KEY, CKR_DEVICE_ERROR);
    EXPECT_EQ(HelperPkcs11DeleteKeyObjects(0, "1234", kSlot, certificate), CKR_DEVICE_ERROR);
    // The failed destroy is logged as well, so the log shows attempts. That no attempt on the
    // certificate follows is the point of the check.
    EXPECT_EQ(Changes(), (std::vector<std::pair<char, CK_OBJECT_HANDLE>>{{'D', key}}));
    EXPECT_TRUE(Has(certificate) && Has(key));
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Failed to destroy object"));

    // A certificate that cannot be destroyed is reported, not taken for
    // deleted.
    SetMaker("Oberthur Technologies", "IAS ECC");
    // No key is added with this one, so it is the destroy of the certificate itself that fails.
    const CK_OBJECT_HANDLE alone = Add({{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                        {CKA_TOKEN, &yes, sizeof yes},
                                        {CKA_ID, id, sizeof id}});
    FailDestroy(CKO_CERTIFICATE, CKR_DEVICE_ERROR);
    EXPECT_EQ(HelperPkcs11DeleteKeyObjects(0, "1234", kSlot, alone), CKR_DEVICE_ERROR);
    EXPECT_TRUE(Has(alone));

    // 0 is no object handle; the call fails instead of taking it for nothing to do.
    EXPECT_EQ(HelperPkcs11DeleteKeyObjects(0, "1234", kSlot, 0), CKR_FUNCTION_FAILED);
}

TEST_F(CardWritesStore, DeletingACertificateOnNoTokenAsksForNoPinAndADeleteRefreshes)
{
    certtest::CertSpec spec;
    spec.subject = "/CN=Nowhere";
    spec.notBefore = std::time(nullptr) - 3600;
    spec.notAfter = spec.notBefore + 86400;
    const Bytes der = m_maker.Make(spec);
    // No PIN is passed, so a login would have to go through the counted prompt. The count of 0
    // below shows that the search comes before any login.
    EXPECT_EQ(HelperPkcs11DeleteCertificate(0, nullptr, kSlot, der.data(), der.size()), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Failed to find certificate"));
    EXPECT_EQ(g_writeLogons.load(), 0);
    EXPECT_EQ(g_writeRefreshes.load(), 0);
    EXPECT_EQ(ChangeLetters(), "");

    // On the token it is destroyed, and the agents are told.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    // Holds no id and no label: the certificate can only be found by its encoding. The cast is
    // needed because a PKCS#11 attribute takes a non-const pointer even for input.
    const CK_OBJECT_HANDLE object = Add({{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                         {CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}});
    EXPECT_EQ(HelperPkcs11DeleteCertificate(0, "1234", kSlot, der.data(), der.size()), CKR_OK);
    EXPECT_FALSE(Has(object));
    EXPECT_EQ(g_writeRefreshes.load(), 1);
    // A failed destroy tells nobody.
    const CK_OBJECT_HANDLE kept = Add({{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}});
    FailDestroy(CKO_CERTIFICATE, CKR_DEVICE_ERROR);
    EXPECT_EQ(HelperPkcs11DeleteCertificate(0, "1234", kSlot, der.data(), der.size()), CKR_DEVICE_ERROR);
    EXPECT_TRUE(Has(kept));
    // Still the one refresh of the successful delete. A failed certificate write behaves
    // differently and does refresh.
    EXPECT_EQ(g_writeRefreshes.load(), 1);
}

TEST_F(CardWritesStore, KeyIdsGoToThePartnerFirstAndOnlyToKeysWithoutOne)
{
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    // Eight bytes are enough, since the modulus is only hashed here and never used as a key.
    uint8_t modulus[] = {0xC3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    // Gives the empty ids a valid address with length 0, so that CKA_ID exists but has no value.
    uint8_t empty = 0;
    // Builds a private key with a modulus and a partner without one, so a computed id can only
    // come from the key. With `withId` the key starts out with the first two modulus bytes as its
    // id.
    auto pair = [&](bool withId)
    {
        const CK_OBJECT_HANDLE key = Add({{CKA_CLASS, &privateClass, sizeof privateClass},
                                          {CKA_MODULUS, modulus, sizeof modulus},
                                          {CKA_ID, withId ? modulus : &empty, withId ? 2ul : 0ul}});
        const CK_OBJECT_HANDLE partner =
            Add({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, &empty, 0}});
        return std::make_pair(key, partner);
    };
    auto [key, partner] = pair(false);
    ASSERT_TRUE(HelperPkcs11UpdateKeyId(m_session, CKK_RSA, key, partner, nullptr, 0));
    // The partner gets its id first. Should the second write fail, the key still has no id and the
    // call can be repeated; the other way round the key would be refused, as the last case shows.
    EXPECT_EQ(Changes(), (std::vector<std::pair<char, CK_OBJECT_HANDLE>>{{'S', partner}, {'S', key}}));
    // The first 8 bytes of SHA-1 of the modulus.
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(modulus, sizeof modulus, digest.data());
    digest.resize(8);
    EXPECT_EQ(Read(key, CKA_ID), digest);
    EXPECT_EQ(Read(partner, CKA_ID), digest);

    // Starts the log over, so that the letters checked at the end begin with the next update.
    SetMaker("Oberthur Technologies", "IAS ECC");
    std::tie(key, partner) = pair(false);
    uint8_t given[] = {1, 2, 3};
    // A given id is stored as it is, without hashing; for an EC key it is required, as the refusal
    // without one below shows.
    ASSERT_TRUE(HelperPkcs11UpdateKeyId(m_session, CKK_EC, key, partner, given, sizeof given));
    EXPECT_EQ(Read(partner, CKA_ID), Bytes({1, 2, 3}));
    // Other key types, keys with an id and keys without a public value are
    // left alone.
    std::tie(key, partner) = pair(false);
    EXPECT_FALSE(HelperPkcs11UpdateKeyId(m_session, CKK_DSA, key, partner, nullptr, 0));
    EXPECT_FALSE(HelperPkcs11UpdateKeyId(m_session, CKK_EC, key, partner, nullptr, 0));
    std::tie(key, partner) = pair(true);
    EXPECT_FALSE(HelperPkcs11UpdateKeyId(m_session, CKK_RSA, key, partner, nullptr, 0));
    // One S each for partner and key from the update with the given id; the three refused calls
    // wrote nothing.
    EXPECT_EQ(ChangeLetters(), "SS");
}

// Each separator or line end inside a field becomes one blank, so CR LF turns into two. The four
// semicolons that remain are the ones the line itself puts after its fields.
TEST(CardWritesReport, FieldsKeepNoSeparatorOrLineEnd)
{
    char line[256];
    HelperPkcs11ReportLine("12;34", "a@b;c", "CN=Issuer\r\nforged;line;x;y;", "CN=Subject\n", line,
                           sizeof line);
    EXPECT_STREQ(line, "12 34;a@b c;CN=Issuer  forged line x y ;CN=Subject ;\n");
    // A short buffer is cut, never overrun.
    char small[8];
    HelperPkcs11ReportLine("serial", "mail", "issuer", "subject", small, sizeof small);
    // Eight bytes hold seven characters and the closing zero, which is just the first field with
    // its separator; the line end is lost with the rest.
    EXPECT_STREQ(small, "serial;");
}

TEST_F(CardWritesStore, TheReportFileGetsOneLineAndStaysPrivate)
{
    // A subject whose texts would end a field and start a line of their own.
    certtest::CertSpec spec;
    // Unreplaced, the line feed in this name would give the file more than the two lines expected,
    // and the semicolons would raise the count per line.
    spec.subject = "/CN=Mallory;<forged>;x;y;\nserial;mail;/emailAddress=m;x@example.org";
    spec.notBefore = std::time(nullptr) - 3600;
    spec.notAfter = spec.notBefore + 86400;
    Bytes der = m_maker.Make(spec);
    // The process id keeps parallel runs apart. A leftover folder is removed first, because old
    // lines in the report would spoil the count.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("report-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path report = folder / "writes.txt";
    m_settings["Pkcs11/ReportWrite"] = "-file " + report.string();
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, "1234", kSlot, der.data(), der.size(), nullptr), CKR_OK);
    // The second write has to append: two writes, two lines.
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, "1234", kSlot, der.data(), der.size(), nullptr), CKR_OK);
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
    {
        // Four separators, one after each of serial, mail, issuer and subject.
        EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 4) << line;
        // A search from the end that may only match at position 0, in other words a test for the
        // beginning. The serial number comes from the maker, as the spec sets none.
        EXPECT_EQ(line.rfind("4711;", 0), 0u) << line;
        EXPECT_NE(line.find(";CN=Write Test CA;"), std::string::npos) << line;
        EXPECT_NE(line.find("Mallory"), std::string::npos) << line;
    }
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Written certificate for '"));
    // The keyword is needed because stat is also the name of the function called below.
    struct stat info
    {
    };
    ASSERT_EQ(stat(report.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group and
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link at the path is not followed: its target stays as it was.
    const std::filesystem::path target = folder / "target.txt";
    std::ofstream(target) << "kept\n";
    // The report has to go first, since a link can't be created at a path that is taken.
    std::filesystem::remove(report);
    std::filesystem::create_symlink(target, report);
    // The write still returns CKR_OK: a report that can't be written doesn't make the certificate
    // write fail.
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, "1234", kSlot, der.data(), der.size(), nullptr), CKR_OK);
    std::ifstream kept(target);
    // The extra parentheses around the first argument keep the line from being read as a function
    // declaration.
    std::string all((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "kept\n");
    std::filesystem::remove_all(folder);
}
