// The smart-card handler's card objects: loading from a scripted profile
// over keys made by OpenSSL, object changes, and the key operations of card
// keys checked with OpenSSL against the values the loaded objects carry.
#include "pkcs11/tokens/HandlerSCFixture.h"

#include "cardsim/cardos/CardOsCard.h"

#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/CStoreObject.h"
#include "support/TraceCapture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <map>

namespace
{

using namespace handler_test;

// The low byte of an object's flags is a mask of the PINs that own it. 0x01 is one user PIN; the
// cases below also use 0xFF for every PIN, 0x80 for the security officer and 0x81 for both of
// them.
constexpr uint64_t kUser1 = 0x01;
constexpr uint64_t kPrivate = HANDLER_FLAG_PRIVATE;

using Bytes8 = std::vector<uint8_t>;

// Lets unique_ptr release an OpenSSL key through EVP_PKEY_free, which also takes a null pointer.
// The tests hold their keys this way and hand out raw pointers only.
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh key on each call, or null when OpenSSL cannot make one. RSA keys have 1024 bits, so
// signatures and ciphertexts are 1024 / 8 = 128 bytes, a size the buffers in the tests build on.
Pkey MakeKey(bool ec)
{
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast is required: a
    // plain int would be read with the wrong type.
    return Pkey(ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
}

// The public key as a DER SubjectPublicKeyInfo, the content the scripted public key files carry. A
// failed encoding gives an empty vector.
Bytes8 Spki(EVP_PKEY* key)
{
    // Starting from null makes OpenSSL allocate the buffer and leave the pointer at its start. A
    // pointer to an existing buffer would be moved past the written bytes, and the copy and the
    // free below would both go wrong.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    Bytes8 out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

// The private key as an unencrypted DER PrivateKeyInfo, used as the content of a readable private
// key file. The intermediate structure belongs to this function and is freed apart from the
// encoded buffer.
Bytes8 Pkcs8(EVP_PKEY* key)
{
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    Bytes8 out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// A self-signed certificate of the key, with a key usage when given.
Bytes8 Certificate(EVP_PKEY* key, const char* keyUsage)
{
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry
    // extensions such as the key usage.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 3600 seconds, so the certificate is current whenever the test runs.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("card"), -1,
                               -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate below.
    X509_set_issuer_name(cert, name);
    if (keyUsage)
    {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, keyUsage);
        // X509_add_ext stores a copy, at the end of the list for position -1, so the extension
        // made here still has to be freed.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing has to come after every field and extension is set, because the signature covers
    // them all.
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes8 out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// Builds one entry of the script. In these tests kind 0 is a data object, 1 a certificate, 2 a
// public key and 3 a private key. The file byte ends the path, so file 3 becomes 3F 00 50 03, and
// the same byte selects the software key in SoftwareCard. Without a label the object is called
// "object " and its id, such as "object A".
ScriptedObject Object(uint64_t kind, uint64_t typeCode, uint8_t file, const std::string& id, uint64_t flags,
                      Bytes8 value, const std::string& label = "")
{
    ScriptedObject o;
    o.kind = kind;
    o.typeCode = typeCode;
    o.path = {0x3F, 0x00, 0x50, file};
    o.id = id;
    o.label = label.empty() ? "object " + id : label;
    o.flags = flags;
    o.value = std::move(value);
    return o;
}

// The software keys acting as the card's, by file byte of their path.
std::map<uint8_t, EVP_PKEY*>& CardKeys()
{
    // The map does not own the keys: the test that enters a key keeps it alive through its Pkey.
    // Being static it outlives a test, which is why the fixture empties it before and after each
    // one.
    static std::map<uint8_t, EVP_PKEY*> keys;
    return keys;
}

// Stands in for the card's private key operations: 0 signs, 1 decrypts and any other number
// derives an ECDH secret. The output length goes in as the room available and comes back as the
// bytes written. A path without a registered key gives CKR_KEY_HANDLE_INVALID, and any failing
// OpenSSL step gives CKR_FUNCTION_FAILED.
CK_RV SoftwareCard(int operation, const CardPath* key, const CardSpan* input, CardSpan* output)
{
    // Only the last path byte counts: 3F 00 50 03 looks up key 3. An empty path looks up key 0.
    auto found = CardKeys().find(key->length ? key->path[key->length - 1] : 0);
    if (found == CardKeys().end())
        return CKR_KEY_HANDLE_INVALID;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(found->second, nullptr);
    size_t length = output->length;
    int ok = 0;
    // Each chain stops at its first failing step. No digest is set for the signature, so OpenSSL
    // pads and signs the input bytes as they are, and a verifier must be given the same bytes
    // without hashing them.
    if (operation == 0)
        ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_sign(ctx, output->data, &length, input->data, input->length) == 1;
    else if (operation == 1)
        ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_decrypt(ctx, output->data, &length, input->data, input->length) == 1;
    else
    {
        // The peer's point (04 || X || Y) on the key's curve.
        EVP_PKEY* peer = EVP_PKEY_new();
        // An encoded point does not name its curve, so the empty peer key must take the curve from
        // the card key before the point can be set.
        EVP_PKEY_copy_parameters(peer, found->second);
        ok = EVP_PKEY_set1_encoded_public_key(peer, input->data, input->length) == 1 &&
             EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
             EVP_PKEY_derive(ctx, output->data, &length) == 1;
        EVP_PKEY_free(peer);
    }
    EVP_PKEY_CTX_free(ctx);
    output->length = length;
    return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Runs the handler on slot 1 over a scripted profile. A test fills m_script, lets a login or a
// search load the objects, and then looks at them through the helpers below, which go through the
// handler's own search and attribute calls.
class HandlerObjectsTest : public HandlerFixture
{
public:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        CardKeys().clear();
        // The script is passed on by address, so a test can still set its objects after SetUp, as
        // long as it does so before the handler loads them.
        m_script.keyOperation = &SoftwareCard;
        UseProfiles({&m_script});
    }
    void TearDown() override
    {
        CardKeys().clear();
        HandlerFixture::TearDown();
    }
    // Handles of the objects on slot 1 with this class and, when an id is given, this CKA_ID. An
    // empty id is left out of the pattern and so matches objects of every id. A search can itself
    // load objects that were not read yet, which some tests count on.
    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass, const std::string& id = "")
    {
        CAttributes pattern;
        pattern.Reset(32);
        pattern.SetValue(CKA_CLASS, &objectClass, sizeof objectClass);
        if (!id.empty())
            pattern.SetValue(CKA_ID, id.data(), static_cast<CK_ULONG>(id.size()));
        CK_OBJECT_HANDLE handles[32] = {};
        // Goes in as the room in the array and comes back as the number of handles found.
        CK_ULONG count = 32;
        EXPECT_EQ(m_handler->FindObjects(1, pattern, handles, &count), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
    }
    // One attribute of an object as the token reads it.
    Bytes8 Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        CAttributes target;
        target.Reset(32);
        // A null value of length 0 only names the attribute that is wanted; the handler fills it
        // in.
        target.SetValue(type, nullptr, 0);
        // The last argument marks the read as the token's own, which skips the login check applied
        // to an application. A failed read and an empty attribute both give an empty vector.
        if (m_handler->GetAttributeValue(1, handle, target, true) != CKR_OK)
            return {};
        const uint8_t* value = static_cast<const uint8_t*>(target.GetValue(type));
        return Bytes8(value, value + (value ? target.GetLength(type) : 0));
    }
    // An attribute holding a CK_ULONG. Zero is also the answer when the attribute is missing or
    // has another size, so a test for zero does not show that the attribute exists.
    CK_ULONG Number(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes8 value = Value(handle, type);
        CK_ULONG number = 0;
        if (value.size() == sizeof number)
            std::memcpy(&number, value.data(), sizeof number);
        return number;
    }
    // True only for a single byte equal to CK_TRUE. A missing attribute therefore reads as false,
    // just like one set to CK_FALSE.
    bool Flag(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes8 value = Value(handle, type);
        return value.size() == 1 && value[0] == CK_TRUE;
    }
    std::string Label(CK_OBJECT_HANDLE handle)
    {
        const Bytes8 value = Value(handle, CKA_LABEL);
        return std::string(value.begin(), value.end());
    }

    // Serves both ways: a test sets the objects and the behaviour of the profile, and reads back
    // what the handler did with it, such as the counts of enumerations and reads, the list of
    // changes and the last decrypt parameter.
    ProfileScript m_script;
};

// ---- Loading ----------------------------------------------------------------------------

TEST_F(HandlerObjectsTest, LoadingFollowsOwnersKindsAndUsages)
{
    Pkey rsa = MakeKey(false);
    Pkey ec = MakeKey(true);
    Pkey other = MakeKey(false);
    // One card content with the login to use and the check of what was loaded. The table keeps
    // copies of the objects, so each pass can put its own set into the script.
    struct Case
    {
        const char* name;
        std::vector<ScriptedObject> objects;
        // "", "user" or "so".
        std::string login;
        // Gets the fixture as an argument, since the checks need its helpers. A failing ASSERT
        // inside leaves only this function, so the remaining cases still run.
        std::function<void(HandlerObjectsTest&)> check;
    };
    const std::vector<Case> cases = {
        {"a certificate of one PIN brings its public key",
         {Object(1, CKC_X_509, 1, "A", kUser1, Certificate(rsa.get(), "digitalSignature"))},
         "",
         [](HandlerObjectsTest& t)
         {
             // Only a certificate is scripted, so a public key found here must have been derived
             // from it.
             const auto keys = t.Find(CKO_PUBLIC_KEY, "A");
             ASSERT_EQ(keys.size(), 1u);
             // Usage from the certificate's key usage: sign only.
             EXPECT_TRUE(t.Flag(keys[0], CKA_VERIFY));
             EXPECT_FALSE(t.Flag(keys[0], CKA_ENCRYPT));
         }},
        {"a certificate of every PIN does not",
         {Object(1, CKC_X_509, 1, "A", 0xFF, Certificate(rsa.get(), nullptr))},
         "",
         [](HandlerObjectsTest& t)
         {
             // The certificate itself is loaded as before. Only the owner mask differs from the
             // first case, 0xFF in place of 0x01, and that alone stops the derived key.
             EXPECT_EQ(t.Find(CKO_CERTIFICATE, "A").size(), 1u);
             EXPECT_TRUE(t.Find(CKO_PUBLIC_KEY, "A").empty());
         }},
        {"a public key read later replaces the derived one",
         {Object(1, CKC_X_509, 1, "A", kUser1, Certificate(rsa.get(), nullptr)),
          Object(2, CKK_RSA, 2, "A", kUser1, Spki(rsa.get()), "the key")},
         "",
         [](HandlerObjectsTest& t)
         {
             // One key, not two: the stored key takes the place of the derived one. Its label
             // shows which of the two is left.
             const auto keys = t.Find(CKO_PUBLIC_KEY, "A");
             ASSERT_EQ(keys.size(), 1u);
             EXPECT_EQ(t.Label(keys[0]), "the key");
         }},
        {"an unreadable private key file still gives a key",
         {Object(2, CKK_RSA, 2, "A", kUser1, Spki(rsa.get())),
          [&]
          {
              // Scripted as extractable but unreadable, so the checks can show that the flag is
              // withdrawn when the private value could not be read.
              ScriptedObject o = Object(3, CKK_RSA, 3, "A", kUser1 | kPrivate | HANDLER_FLAG_EXTRACTABLE, {});
              o.readable = false;
              return o;
          }()},
         "user",
         [](HandlerObjectsTest& t)
         {
             const auto keys = t.Find(CKO_PRIVATE_KEY, "A");
             ASSERT_EQ(keys.size(), 1u);
             // The extractable flag must be gone from the stored flags as well as from the PKCS#11
             // attribute.
             EXPECT_EQ(t.Number(keys[0], HANDLER_ATTR_FLAGS) & HANDLER_FLAG_EXTRACTABLE, 0u);
             EXPECT_FALSE(t.Flag(keys[0], CKA_EXTRACTABLE));
             // The public values come from the stored public key.
             EXPECT_EQ(t.Value(keys[0], CKA_MODULUS), t.Value(t.Find(CKO_PUBLIC_KEY, "A")[0], CKA_MODULUS));
         }},
        {"a readable EC key file gives the private value and the point",
         {Object(3, CKK_EC, 3, "K", kUser1 | kPrivate | HANDLER_FLAG_EXTRACTABLE, Pkcs8(ec.get()))},
         "user",
         [](HandlerObjectsTest& t)
         {
             const auto keys = t.Find(CKO_PRIVATE_KEY, "K");
             ASSERT_EQ(keys.size(), 1u);
             // A private value on P-256 takes 32 bytes.
             EXPECT_EQ(t.Value(keys[0], CKA_VALUE).size(), 32u);
             EXPECT_TRUE(t.Flag(keys[0], CKA_EXTRACTABLE));
             // The public key taken from the key file carries the same point.
             const auto publicKeys = t.Find(CKO_PUBLIC_KEY, "K");
             ASSERT_EQ(publicKeys.size(), 1u);
             EXPECT_EQ(t.Value(publicKeys[0], CKA_EC_POINT), t.Value(keys[0], CKA_EC_POINT));
             // 67 bytes: the OCTET STRING tag and length take 2, the uncompressed point 1 + 32 +
             // 32 = 65.
             EXPECT_EQ(t.Value(publicKeys[0], CKA_EC_POINT).size(), 67u);
         }},
        {"the security officer sees only objects of mask 0x80",
         {Object(2, CKK_RSA, 2, "A", kUser1, Spki(rsa.get())),
          Object(2, CKK_RSA, 3, "B", 0x81, Spki(other.get())),
          Object(3, CKK_RSA, 4, "B", 0x80 | kPrivate, {})},
         "so",
         [](HandlerObjectsTest& t)
         {
             // Key A has mask 0x01, and 0x01 & 0x80 is 0, so it stays hidden. Key B has 0x81,
             // which contains the 0x80 bit, and is found.
             EXPECT_TRUE(t.Find(CKO_PUBLIC_KEY, "A").empty());
             EXPECT_EQ(t.Find(CKO_PUBLIC_KEY, "B").size(), 1u);
             EXPECT_EQ(t.Find(CKO_PRIVATE_KEY, "B").size(), 1u);
         }},
        {"RSA and EC public keys without usage take the defaults",
         {Object(2, CKK_RSA, 2, "R", kUser1, Spki(rsa.get())),
          Object(2, CKK_EC, 3, "E", kUser1, Spki(ec.get()))},
         "",
         [](HandlerObjectsTest& t)
         {
             // at() throws when the search found nothing, so the case fails here and no invalid
             // handle is used further on.
             const CK_OBJECT_HANDLE r = t.Find(CKO_PUBLIC_KEY, "R").at(0);
             const CK_OBJECT_HANDLE e = t.Find(CKO_PUBLIC_KEY, "E").at(0);
             // The RSA defaults allow everything but derivation; an EC key verifies and derives
             // but does not encrypt.
             for (CK_ATTRIBUTE_TYPE type : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP})
                 EXPECT_TRUE(t.Flag(r, type)) << type;
             EXPECT_FALSE(t.Flag(r, CKA_DERIVE));
             EXPECT_TRUE(t.Flag(e, CKA_VERIFY));
             EXPECT_TRUE(t.Flag(e, CKA_DERIVE));
             EXPECT_FALSE(t.Flag(e, CKA_ENCRYPT));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new handler for each case, so no object or login of the case before is left. The
        // reader and the profile maker belong to the handler and have to be set up again, the
        // maker before anything loads the card.
        m_handler = std::make_unique<HandlerSC>();
        m_reader = new cardsim::SimReader(m_card.get());
        ASSERT_EQ(m_handler->Attach(m_reader, nullptr), CKR_OK);
        m_handler->SetProfileMaker(&PlannedProfile);
        m_script.objects = c.objects;
        // With no login named the slot stays logged out, and the check's first search does the
        // loading.
        if (!c.login.empty())
        {
            ASSERT_EQ(Login(1, c.login == "so" ? CKU_SO : CKU_USER, "1234"), CKR_OK);
        }
        c.check(*this);
    }
}

// Calls the loader directly with hand-made PIN records, without a login, to show that the type of
// the PIN decides whether private objects are loaded.
TEST_F(HandlerObjectsTest, PrivateObjectsWaitForAUserOrSecurityOfficerPin)
{
    m_script.objects = {Object(3, CKK_RSA, 3, "A", kUser1 | kPrivate, {}),
                        Object(0, PROFILE_DATA_OBJECT_ID, 4, "D", kUser1 | kPrivate, {'x'}, "secret data")};
    // The card has to be detected first: that is what gives the slot the profile and the store
    // fetched below.
    ASSERT_EQ(m_handler->DetectCard(false), CKR_OK);
    CStoreObject* store = nullptr;
    CProfile* profile = m_handler->ProfileOfSlot(1, &store);
    ASSERT_NE(store, nullptr);
    // Neither a record without a PIN nor an unblocking PIN opens private objects. Both scripted
    // objects are private, so the store must stay empty.
    for (uint8_t type : {CARD_PIN_NONE, CARD_PIN_UNBLOCK})
    {
        PinRecord pin;
        pin.pinType = type;
        m_handler->LoadObjects(1, profile, &pin);
        EXPECT_EQ(store->Count(), 0u) << int(type);
    }
    PinRecord user;
    user.pinType = CARD_PIN_USER1;
    m_handler->LoadObjects(1, profile, &user);
    // The private key, the public key taken from its path failed (no file),
    // and the data object.
    EXPECT_EQ(store->Count(), 2u);
}

// Counts the profile's work to show that a repeated search is answered from the store, and that a
// login adds the private objects without reading the public ones again.
TEST_F(HandlerObjectsTest, LoadedKindsAreNotEnumeratedOrReadAgain)
{
    Pkey rsa = MakeKey(false);
    m_script.objects = {Object(1, CKC_X_509, 1, "A", 0xFF, Certificate(rsa.get(), nullptr)),
                        Object(2, CKK_RSA, 2, "A", 0xFF, Spki(rsa.get())),
                        Object(0, PROFILE_DATA_OBJECT_ID, 5, "D", kUser1 | kPrivate, {'s'}, "private data")};
    EXPECT_EQ(Find(CKO_CERTIFICATE).size(), 1u);
    EXPECT_EQ(Find(CKO_PUBLIC_KEY).size(), 1u);
    // A copy of the five counters, one for each object kind, because the script's own array goes
    // on counting.
    const std::vector<int> enumerations(m_script.enumerations, m_script.enumerations + 5);
    const int reads = m_script.reads;
    EXPECT_EQ(Find(CKO_CERTIFICATE).size(), 1u);
    EXPECT_EQ(Find(CKO_PUBLIC_KEY).size(), 1u);
    EXPECT_EQ(std::vector<int>(m_script.enumerations, m_script.enumerations + 5), enumerations);
    EXPECT_EQ(m_script.reads, reads);
    // The data object is private and nobody is logged in yet, so it must not show up.
    EXPECT_TRUE(Find(CKO_DATA).empty());

    // After the login only the private object is read; nothing is doubled.
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    // Taken after the login, so its own reads do not count. The data object is read only when the
    // search asks for it, which makes exactly one read more.
    const int beforeFind = m_script.reads;
    EXPECT_EQ(Find(CKO_DATA).size(), 1u);
    EXPECT_EQ(m_script.reads, beforeFind + 1);
    CAttributes all;
    all.Reset(32);
    CK_OBJECT_HANDLE handles[16];
    CK_ULONG count = 16;
    ASSERT_EQ(m_handler->FindObjects(1, all, handles, &count), CKR_OK);
    // Certificate, public key and data object. The empty pattern matches them all, so an object
    // loaded twice would raise the count above 3.
    EXPECT_EQ(count, 3u);
}

// ---- Key operations ---------------------------------------------------------------------

TEST_F(HandlerObjectsTest, CardKeySignaturesAndDecryptionsVerifyWithOpenSsl)
{
    Pkey rsa = MakeKey(false);
    // File byte 3 is the private key's path below. Its scripted file has no content, so the
    // handler cannot compute with the key itself and has to go through the profile's key
    // operation.
    CardKeys()[3] = rsa.get();
    m_script.objects = {Object(2, CKK_RSA, 2, "A", kUser1, Spki(rsa.get())),
                        Object(3, CKK_RSA, 3, "A", kUser1 | kPrivate, {})};
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, "A").at(0);
    const CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY, "A").at(0);

    // The verifier is built from the public key object's values alone.
    const Bytes8 n = Value(pub, CKA_MODULUS);
    const Bytes8 e = Value(pub, CKA_PUBLIC_EXPONENT);
    // The builder only refers to the numbers pushed into it until the parameters are made, so bn
    // and be must not be freed before that.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* verifierKey = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(make), 1);
    // Only the public half is given, so this key can verify and encrypt but could not have made
    // the signature itself.
    ASSERT_EQ(EVP_PKEY_fromdata(make, &verifierKey, EVP_PKEY_PUBLIC_KEY, params), 1);
    Pkey verifier(verifierKey);
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(bn);
    BN_free(be);

    CBuffer input, output;
    // 27 bytes fit easily: PKCS#1 v1.5 padding needs at least 11 bytes, which leaves 128 - 11 =
    // 117 for the data.
    input.Assign("digest info of the document", 27);
    output.Reserve(256);
    ASSERT_EQ(m_handler->Sign(1, CKM_RSA_PKCS, key, input, output), CKR_OK);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(verifier.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // 1 means a valid signature, 0 a wrong one and a negative number an error, so the comparison
    // is with 1 and not with true.
    EXPECT_EQ(EVP_PKEY_verify(ctx, output.data, output.length, input.data, input.length), 1);
    EVP_PKEY_CTX_free(ctx);

    // Encrypted by OpenSSL, decrypted by the card key.
    uint8_t cipher[128];
    // Goes in as the buffer size and comes back as the ciphertext length, 128 bytes for this key.
    size_t cipherLength = sizeof cipher;
    ctx = EVP_PKEY_CTX_new(verifier.get(), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher, &cipherLength, input.data, input.length), 1);
    EVP_PKEY_CTX_free(ctx);
    CBuffer encrypted, plain, noParameter;
    encrypted.Assign(cipher, cipherLength);
    plain.Reserve(128);
    ASSERT_EQ(m_handler->Decrypt(1, CKM_RSA_PKCS, noParameter, key, encrypted, plain), CKR_OK);
    EXPECT_EQ(Text(plain.data, plain.length), Text(input.data, input.length));
    EXPECT_TRUE(m_script.decryptParameter.empty());
    // A mechanism parameter reaches the profile as the application gave it.
    CBuffer parameter;
    parameter.Assign("OAEP parameter block", 20);
    // Empties the buffer of the first result before it takes the second.
    plain.Resize(0);
    // The mechanism is still plain PKCS#1, and SoftwareCard never sees the parameter, so the
    // decryption succeeds as before. What counts is that the script recorded the 20 bytes
    // unchanged.
    ASSERT_EQ(m_handler->Decrypt(1, CKM_RSA_PKCS, parameter, key, encrypted, plain), CKR_OK);
    EXPECT_EQ(Text(m_script.decryptParameter.data(), m_script.decryptParameter.size()),
              "OAEP parameter block");

    // An unknown handle.
    EXPECT_EQ(m_handler->Sign(1, CKM_RSA_PKCS, 0x10070, input, output), CKR_KEY_HANDLE_INVALID);
}

// Both sides of an ECDH agreement must reach the same secret: the card key with the peer's point,
// and the peer key with the point that the public key object shows.
TEST_F(HandlerObjectsTest, EcPointsParseInOpenSslAndEcdhSecretsAgree)
{
    Pkey ec = MakeKey(true);
    Pkey peer = MakeKey(true);
    CardKeys()[3] = ec.get();
    m_script.objects = {Object(2, CKK_EC, 2, "E", kUser1, Spki(ec.get())),
                        Object(3, CKK_EC, 3, "E", kUser1 | kPrivate, {})};
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY, "E").at(0);
    const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, "E").at(0);

    // CKA_EC_POINT: a DER OCTET STRING of a point on the curve, equal to
    // the card key's own public point; the private key carries it too.
    const Bytes8 point = Value(pub, CKA_EC_POINT);
    // The private key file is scripted without content, so its point has to come from the public
    // key with the same id.
    EXPECT_EQ(Value(key, CKA_EC_POINT), point);
    const unsigned char* cursor = point.data();
    ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(point.size()));
    ASSERT_NE(octets, nullptr);
    // The decoder moves the cursor past what it has read. Ending exactly at the end shows that no
    // bytes follow the OCTET STRING.
    EXPECT_EQ(cursor, point.data() + point.size());
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* parsed = EC_POINT_new(group);
    ASSERT_EQ(
        EC_POINT_oct2point(group, parsed, ASN1_STRING_get0_data(octets), ASN1_STRING_length(octets), nullptr),
        1);
    EXPECT_EQ(EC_POINT_is_on_curve(group, parsed, nullptr), 1);
    unsigned char* own = nullptr;
    // The call allocates the encoded point, which is why it is released with OPENSSL_free after
    // the comparison.
    const size_t ownLength = EVP_PKEY_get1_encoded_public_key(ec.get(), &own);
    EXPECT_EQ(
        Bytes8(own, own + ownLength),
        Bytes8(ASN1_STRING_get0_data(octets), ASN1_STRING_get0_data(octets) + ASN1_STRING_length(octets)));
    OPENSSL_free(own);
    EC_POINT_free(parsed);
    EC_GROUP_free(group);

    // ECDH: the card side through the handler, the peer side in OpenSSL
    // with the point parsed from the object.
    unsigned char* peerPoint = nullptr;
    const size_t peerLength = EVP_PKEY_get1_encoded_public_key(peer.get(), &peerPoint);
    CBuffer parameter, secret;
    parameter.Assign(peerPoint, peerLength);
    OPENSSL_free(peerPoint);
    // More room than needed: the secret on P-256 is the X coordinate of the shared point, 32
    // bytes.
    secret.Reserve(66);
    ASSERT_EQ(m_handler->DeriveKey(1, CKM_ECDH1_DERIVE, key, parameter, secret), CKR_OK);

    // The card's public key rebuilt from the object's point, not from the generated key, so a
    // wrong point would give a different secret. The curve can come from the peer, since both keys
    // are on P-256.
    EVP_PKEY* cardPublic = EVP_PKEY_new();
    EVP_PKEY_copy_parameters(cardPublic, peer.get());
    ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(cardPublic, ASN1_STRING_get0_data(octets),
                                               static_cast<size_t>(ASN1_STRING_length(octets))),
              1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer.get(), nullptr);
    uint8_t expected[66];
    size_t expectedLength = sizeof expected;
    ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, cardPublic), 1);
    ASSERT_EQ(EVP_PKEY_derive(ctx, expected, &expectedLength), 1);
    EXPECT_EQ(Text(secret.data, secret.length), Text(expected, expectedLength));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(cardPublic);
    ASN1_OCTET_STRING_free(octets);
}

// A key that asks for authentication at every use is covered by one login for one signature only.
// The signature itself succeeds, and the handler then ends the login.
TEST_F(HandlerObjectsTest, AKeyOfSingleUseLogsTheSlotOutAfterOneSignature)
{
    Pkey rsa = MakeKey(false);
    CardKeys()[3] = rsa.get();
    m_script.objects = {Object(2, CKK_RSA, 2, "A", kUser1, Spki(rsa.get())),
                        Object(3, CKK_RSA, 3, "A", kUser1 | kPrivate | HANDLER_FLAG_ALWAYS_AUTHENTICATE, {})};
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, "A").at(0);
    EXPECT_TRUE(Flag(key, CKA_ALWAYS_AUTHENTICATE));
    // Created before the signature, since the message to be checked is written while signing.
    TraceCapture trace;
    CBuffer input, output;
    input.Assign("digest", 6);
    output.Reserve(256);
    ASSERT_EQ(m_handler->Sign(1, CKM_RSA_PKCS, key, input, output), CKR_OK);
    EXPECT_TRUE(trace.Contains("HandlerSC - Single use of key"));
    // The login from the start of the test is gone without any logout call.
    EXPECT_EQ(m_handler->LoginType(1), HANDLER_LOGIN_NONE);
}

// ---- Changes ----------------------------------------------------------------------------

TEST_F(HandlerObjectsTest, ChangesAreCheckedBeforeTheCardIsTouched)
{
    Pkey ec = MakeKey(true);
    m_script.objects = {Object(2, CKK_EC, 2, "E", kUser1 | HANDLER_FLAG_MODIFIABLE, Spki(ec.get()), "label"),
                        Object(3, CKK_EC, 3, "E", kUser1 | kPrivate, {})};
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY, "E").at(0);
    const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, "E").at(0);
    // Read from the loaded key, so the cases can offer values that fit the object or differ in one
    // chosen respect.
    const Bytes8 point = Value(pub, CKA_EC_POINT);
    const Bytes8 params = Value(pub, CKA_EC_PARAMS);

    const CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY, privateClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE ecType = CKK_EC;
    // One call with the result and the trace line it must leave. The trace tells which check
    // answered, as a return code alone could come from several places.
    struct Case
    {
        const char* name;
        std::function<CK_RV()> run;
        CK_RV expected;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"a secret key cannot be created",
         [&]
         {
             CAttributes set;
             set.Reset(32);
             // The class is the only attribute given, so the refusal rests on it alone.
             set.SetValue(CKA_CLASS, &secretClass, sizeof secretClass);
             CK_OBJECT_HANDLE handle = 0;
             return m_handler->CreateObject(1, set, &handle);
         },
         CKR_FUNCTION_NOT_SUPPORTED, "HandlerSC - Object type not supported"},
        {"an EC point whose halves differ from the private value",
         [&]
         {
             CAttributes set;
             set.Reset(32);
             set.SetValue(CKA_CLASS, &privateClass, sizeof privateClass);
             set.SetValue(CKA_KEY_TYPE, &ecType, sizeof ecType);
             set.SetValue(CKA_EC_PARAMS, params.data(), static_cast<CK_ULONG>(params.size()));
             set.SetValue(CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size()));
             // 31 bytes against the 32-byte halves of the point. The length alone gives the
             // mismatch; the content, a 1 followed by zeros, plays no part in the expected answer.
             const uint8_t value[31] = {1};
             set.SetValue(CKA_VALUE, value, sizeof value);
             CK_OBJECT_HANDLE handle = 0;
             return m_handler->CreateObject(1, set, &handle);
         },
         CKR_TEMPLATE_INCONSISTENT, "HandlerSC - Bad CKA_EC_POINT value"},
        {"values the object already has",
         [&]
         {
             CAttributes set;
             set.Reset(32);
             // The same label as in the script and the same point as read above. The call reports
             // success, yet nothing may be written to the card.
             set.SetValue(CKA_LABEL, "label", 5);
             set.SetValue(CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size()));
             return m_handler->SetAttributeValue(1, pub, set);
         },
         CKR_OK, "HandlerSC - Object update not needed"},
        {"an attribute other than label, value and id",
         [&]
         {
             CAttributes set;
             set.Reset(32);
             const CK_BBOOL no = CK_FALSE;
             // The object is scripted as modifiable, so the refusal is about the attribute and not
             // about the object.
             set.SetValue(CKA_VERIFY, &no, sizeof no);
             return m_handler->SetAttributeValue(1, pub, set);
         },
         CKR_ATTRIBUTE_READ_ONLY, "HandlerSC - Only possible to set CKA_LABEL, CKA_ID and CKA_VALUE"},
        {"a private object read without a login",
         [&]
         {
             // Ends the login that the cases before it ran under, so this case has to stay the
             // last in the table.
             m_handler->ClearLogin(1, false);
             CAttributes target;
             target.Reset(32);
             target.SetValue(CKA_LABEL, nullptr, 0);
             // False marks a read by the application, which is subject to the access check, unlike
             // the reads of the Value helper.
             return m_handler->GetAttributeValue(1, key, target, false);
         },
         CKR_OBJECT_HANDLE_INVALID, "HandlerSC - Access of object not allowed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so a change recorded by one is not held against the next.
        m_script.changes.clear();
        TraceCapture trace;
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
        EXPECT_TRUE(m_script.changes.empty());
    }
    // The token's own read passes the access check.
    CAttributes target;
    target.Reset(32);
    target.SetValue(CKA_LABEL, nullptr, 0);
    // The slot is still logged out by the last case and the object is the same one, so only the
    // last argument makes the difference between refusal and success.
    EXPECT_EQ(m_handler->GetAttributeValue(1, key, target, true), CKR_OK);
}

// The counterpart of the unneeded update above: the label really differs, so the card must be
// changed and the loaded object must follow.
TEST_F(HandlerObjectsTest, ALabelChangeReachesTheCardAndTheObject)
{
    Pkey ec = MakeKey(true);
    m_script.objects = {Object(2, CKK_EC, 2, "E", kUser1 | HANDLER_FLAG_MODIFIABLE, Spki(ec.get()), "old")};
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    const CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY, "E").at(0);
    CAttributes set;
    set.Reset(32);
    set.SetValue(CKA_LABEL, "new", 3);
    EXPECT_EQ(m_handler->SetAttributeValue(1, pub, set), CKR_OK);
    // Exactly one change, so a new label does not cause other writes to the card.
    EXPECT_EQ(m_script.changes, std::vector<std::string>{"SetLabel"});
    EXPECT_EQ(Label(pub), "new");
}

// A public and a private key share the id A, and only the public key is given the id B. Whether
// the private key follows depends on the global setting, so both values are tried.
TEST_F(HandlerObjectsTest, ANewIdReachesTheKeysThatSharedTheOldOne)
{
    Pkey rsa = MakeKey(false);
    for (bool autoUpdate : {false, true})
    {
        SCOPED_TRACE(autoUpdate);
        // The setting is global and not part of the handler, so each pass stores its value before
        // it builds a new handler.
        HandlerGlobalSettings().autoUpdateKeyId.store(autoUpdate);
        m_handler = std::make_unique<HandlerSC>();
        m_reader = new cardsim::SimReader(m_card.get());
        ASSERT_EQ(m_handler->Attach(m_reader, nullptr), CKR_OK);
        m_handler->SetProfileMaker(&PlannedProfile);
        m_script.objects = {Object(2, CKK_RSA, 2, "A", kUser1 | HANDLER_FLAG_MODIFIABLE, Spki(rsa.get())),
                            Object(3, CKK_RSA, 3, "A", kUser1 | kPrivate, {})};
        ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
        const CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY, "A").at(0);
        const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, "A").at(0);
        // Leaves only what the id change itself does to the card in the list.
        m_script.changes.clear();
        CAttributes set;
        set.Reset(4);
        set.SetValue(CKA_ID, "B", 1);
        ASSERT_EQ(m_handler->SetAttributeValue(1, pub, set), CKR_OK);
        EXPECT_EQ(Value(pub, CKA_ID), Bytes8{'B'});
        // The private key lives on the card: it follows only when the card
        // is changed too.
        EXPECT_EQ(Value(key, CKA_ID), autoUpdate ? Bytes8{'B'} : Bytes8{'A'});
        // With the setting on, the second SetId is the one for the private key; without it only
        // the public key is written.
        EXPECT_EQ(m_script.changes, autoUpdate ? (std::vector<std::string>{"SetId", "SetId"})
                                               : (std::vector<std::string>{"SetId"}));
    }
}

// A key pair must not stay half made: when the public key cannot be loaded after generation, both
// halves are removed from the card and no handle is given out.
TEST_F(HandlerObjectsTest, AGeneratedPairWhosePublicHalfFailsIsRemovedAgain)
{
    // The private half is an on-card key; its public key file is unreadable.
    ScriptedObject privateFile = Object(99, 0, 0, "", 0, {});
    // Placed at the path the script uses for new keys, so the files are there when the handler
    // loads the generated pair.
    privateFile.path = m_script.newPath;
    ScriptedObject publicFile = privateFile;
    // The public key file has the same path with the top bit of the last byte flipped; 0x05, for
    // example, would become 0x85.
    publicFile.path.back() ^= 0x80;
    publicFile.readable = false;
    m_script.objects = {privateFile, publicFile};
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);

    CAttributes publicPattern, privatePattern;
    publicPattern.Reset(16);
    privatePattern.Reset(16);
    const CK_KEY_TYPE rsaType = CKK_RSA;
    const CK_ULONG bits = 1024;
    const uint8_t exponent[] = {1, 0, 1};
    publicPattern.SetValue(CKA_KEY_TYPE, &rsaType, sizeof rsaType);
    publicPattern.SetValue(CKA_MODULUS_BITS, &bits, sizeof bits);
    publicPattern.SetValue(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
    publicPattern.SetValue(CKA_ID, "G", 1);
    privatePattern.SetValue(CKA_ID, "G", 1);
    // Both start at 1 and not at 0, so the zeros checked below show that the failing call cleared
    // them.
    CK_OBJECT_HANDLE publicHandle = 1, privateHandle = 1;
    TraceCapture trace;
    EXPECT_EQ(m_handler->GenerateKeyPair(1, CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern,
                                         &publicHandle, &privateHandle),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("HandlerSC - Failed to load generated public key"));
    // Both messages are expected: one for the public half, then one for the pair as a whole.
    EXPECT_TRUE(trace.Contains("HandlerSC - Failed to load generated key pair"));
    EXPECT_EQ(publicHandle, 0u);
    EXPECT_EQ(privateHandle, 0u);
    EXPECT_TRUE(Find(CKO_PRIVATE_KEY, "G").empty());
    // The order matters too: after the generation the public key is destroyed first and then the
    // private key. The public key is destroyed on the card even though it was never loaded.
    EXPECT_EQ(m_script.changes,
              (std::vector<std::string>{"GenerateKeyPair", "DestroyPublicKey", "DestroyPrivateKey"}));
}

// Applications give CKA_EC_POINT with or without the leading 04 byte. Both forms must lead to the
// same coordinates for the card and to the same attribute in the new object.
TEST_F(HandlerObjectsTest, ANewEcPublicKeyIsTakenInEitherPointForm)
{
    Pkey ec = MakeKey(true);
    unsigned char* encoded = nullptr;
    const size_t encodedLength = EVP_PKEY_get1_encoded_public_key(ec.get(), &encoded);
    const Bytes8 full(encoded, encoded + encodedLength);
    OPENSSL_free(encoded);
    // The byte 04 and two coordinates of 32 bytes each. The offsets 1 and 33 used below depend on
    // this size.
    ASSERT_EQ(full.size(), 65u);
    ScriptedObject file = Object(99, 0, 0, "", 0, Spki(ec.get()));
    // The public key file is already in place at the path for new keys, so that loading the object
    // after its creation finds this key.
    file.path = m_script.newPath;
    m_script.objects = {file};
    ASSERT_EQ(Login(1, CKU_USER, "1234"), CKR_OK);
    const Bytes8 params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // OCTET STRING { 04 || X || Y } and OCTET STRING { X || Y }.
    for (const Bytes8& content : {full, Bytes8(full.begin() + 1, full.end())})
    {
        SCOPED_TRACE(content.size());
        // The OCTET STRING tag and a length in one byte. The contents are 65 and 64 bytes, both
        // below 128, so the short form of the length is enough.
        Bytes8 point = {0x04, static_cast<uint8_t>(content.size())};
        point.insert(point.end(), content.begin(), content.end());
        CAttributes set;
        set.Reset(16);
        const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        const CK_KEY_TYPE ecType = CKK_EC;
        set.SetValue(CKA_CLASS, &publicClass, sizeof publicClass);
        set.SetValue(CKA_KEY_TYPE, &ecType, sizeof ecType);
        set.SetValue(CKA_EC_PARAMS, params.data(), static_cast<CK_ULONG>(params.size()));
        set.SetValue(CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size()));
        set.SetValue(CKA_ID, "N", 1);
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(m_handler->CreateObject(1, set, &handle), CKR_OK);
        // Checked before the lines below look into the record of the key that was passed to the
        // profile.
        ASSERT_TRUE(m_script.createdKey);
        EXPECT_EQ(m_script.createdKey->coordinateSize, 32u);
        // X is bytes 1 to 32 of the full point and Y bytes 33 to 64, whichever form was given.
        EXPECT_EQ(Bytes8(m_script.createdKey->pointX, m_script.createdKey->pointX + 32),
                  Bytes8(full.begin() + 1, full.begin() + 33));
        EXPECT_EQ(Bytes8(m_script.createdKey->pointY, m_script.createdKey->pointY + 32),
                  Bytes8(full.begin() + 33, full.end()));
        // The object carries the module's form.
        Bytes8 expected = {0x04, 65};
        // 67 bytes in both passes, even when the application gave the 66 bytes without the 04.
        expected.insert(expected.end(), full.begin(), full.end());
        EXPECT_EQ(Value(handle, CKA_EC_POINT), expected);
    }
}

// The first pass leaves the card unchanged and the second reports a change, so the reload can be
// told apart from the plain read of the counter file.
TEST_F(HandlerObjectsTest, AnUpdateCounterChangedOnTheCardReloadsTheSlot)
{
    // A card whose driver reads files: the counter file holds 2, the
    // profile's copy of it 1.
    m_handler.reset();
    // The old handler's reader points to the old card, so the handler had to go before the card is
    // replaced here.
    m_card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
    m_card->Files().Mf().AddTransparent(0x5099, {'2'});
    // Owned by every PIN and not private, so the counter is found without a login. The flag sends
    // a read of its value to the card file, whose path is set below and matches the file 0x5099
    // added above.
    ScriptedObject counter =
        Object(0, PROFILE_DATA_OBJECT_ID, 0, "", 0xFF | HANDLER_FLAG_VALUE_FROM_CARD, {'1'}, "UpdateCount");
    counter.path = {0x3F, 0x00, 0x50, 0x99};
    m_script.objects = {counter};
    for (bool changed : {false, true})
    {
        SCOPED_TRACE(changed);
        m_handler = std::make_unique<HandlerSC>();
        m_reader = new cardsim::SimReader(m_card.get());
        ASSERT_EQ(m_handler->Attach(m_reader, nullptr), CKR_OK);
        m_handler->SetProfileMaker(&PlannedProfile);
        m_script.cardChanged = changed;
        const auto handles = Find(CKO_DATA);
        ASSERT_EQ(handles.size(), 1u);
        // Taken after the first search has loaded the data objects, so only a later reload can
        // raise it.
        const int enumerations = m_script.enumerations[0];
        TraceCapture trace;
        // The value comes from the card file, not from the stored object.
        EXPECT_EQ(Value(handles[0], CKA_VALUE), Bytes8{'2'});
        // Both passes read 2 where the profile's copy holds 1, so the difference alone does not
        // cause a reload; the change reported by the script does.
        EXPECT_EQ(trace.Contains("HandlerSC - Card updated by another process"), changed);
        EXPECT_EQ(Find(CKO_DATA).size(), 1u);
        // After a change the next search enumerates the data objects once more, while without one
        // the store still answers. There is one object either way, so the reload does not double
        // it.
        EXPECT_EQ(m_script.enumerations[0], enumerations + (changed ? 1 : 0));
    }
}

} // namespace
