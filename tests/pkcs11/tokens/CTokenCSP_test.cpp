// The CryptoAPI provider token over the platform's built-in provider: its
// definitions, token information and serial number, the containers it shows,
// login and logout, signatures and decryptions that OpenSSL checks, key
// generation, certificates and the encoded data objects.
#include "pkcs11/tokens/CTokenCSP.h"

#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/OpenSslPublicKeys.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/TokenObjectValue.h"
#include "platform/CertStore.h"
#include "platform/CryptoApi.h"
#include "platform/Registry.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using p11test::Bytes;

// The provider name is used three ways: as the registry entry written by SetUp, as the provider
// MakeContainer opens, and as the third field of kDefinition. All three must agree, or a token
// would look for containers under a different provider from the one that holds them.
constexpr char kProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";
// Three fields separated by commas: manufacturer, label and provider. The last word of the label,
// here "Store", is also reported as the token's model.
constexpr char kDefinition[] = "Test, Key Store, Microsoft Enhanced Cryptographic Provider v1.0";
// Has the shape of a name the token generates itself, which is why its container is listed by
// default. It also sorts before kGuid ('0' before '3'), and the expected lists of KeyIds depend on
// that.
constexpr char kGenerated[] = "06090000-0200-2026-1219-120000000000";
// Same length and hyphen positions as kGenerated, so a token that judged names by their grouping
// alone would wrongly list this one.
constexpr char kGuid[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

CBuffer Pin(const std::string& text)
{
    CBuffer pin;
    pin.Assign(text.data(), text.size());
    return pin;
}

// Token information fields have a fixed size and are filled with blanks, without a terminator, so
// the size must be passed in. For an all-blank field find_last_not_of returns npos, npos + 1 wraps
// to 0, and the result is an empty string.
std::string Padded(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Writes the Defaults\Provider entry of a provider name.
void RegisterProvider(const char* name, const char* image = "rsaenh.dll")
{
    HKEY key = nullptr;
    const std::string path = std::string("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + name;
    // Creating a key that already exists just opens it, so a second call for the same provider
    // overwrites its values. The definitions test uses this to swap the image path.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const uint32_t type = PROV_RSA_FULL;
    // The size of a REG_SZ value counts the terminating null, hence the + 1.
    RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const uint8_t*>(image),
                   static_cast<uint32_t>(std::strlen(image) + 1));
    RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&type), sizeof type);
    RegCloseKey(key);
}

// A container of the provider with a key-exchange key.
void MakeContainer(const char* name, uint32_t bits = 1024)
{
    HCRYPTPROV provider = 0;
    // CRYPT_NEWKEYSET fails when the container already exists, so a test can make each name only
    // once.
    ASSERT_TRUE(CryptAcquireContextA(&provider, name, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 << 16 is
    // 0x04000000.
    ASSERT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, bits << 16, &key));
    CryptDestroyKey(key);
    // Releasing the context closes only the handle. The container and its key stay with the
    // provider, where a token opened later finds them.
    CryptReleaseContext(provider, 0);
}

Bytes Value(CToken& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
{
    return TokenObjectValue(token, handle, type);
}

// Each test makes its containers and settings first and then opens tokens on them. Several tokens
// opened in one test share the same configuration and provider, which is how the tests check what
// outlasts a single token.
class CspTokenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseModuleIdentity(m_config);
        m_config.Environment().Set("UVN_DPAPI_FOLDER", m_config.Path("dpapi"));
        m_config.Local("");
        RegisterProvider(kProvider);
    }

    // Returns the token even when loading failed and leaves the outcome in m_result. A test that
    // needs a working token has to check m_result, or a later call, before relying on it.
    std::unique_ptr<CTokenCSP> Open(CK_ULONG flags = 0, const char* definition = kDefinition)
    {
        auto token = std::make_unique<CTokenCSP>(m_config.Path("local.cfg").c_str());
        m_result = token->Open(97, definition, flags);
        return token;
    }

    std::vector<CK_OBJECT_HANDLE> Find(CToken& token, CK_OBJECT_CLASS objectClass)
    {
        CAttributes pattern;
        pattern.Reset(16);
        pattern.SetValue(CKA_CLASS, &objectClass, sizeof objectClass);
        CK_OBJECT_HANDLE handles[32];
        // The count goes in as the capacity of the handle array and comes back as the number of
        // objects found.
        CK_ULONG count = 32;
        EXPECT_EQ(token.FindObjects(pattern, handles, &count), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
    }

    // The ids are sorted because the order in which the token lists its objects is not part of
    // what the tests check. Expected lists must therefore be written in ascending order.
    std::vector<std::string> KeyIds(CToken& token, CK_OBJECT_CLASS objectClass)
    {
        std::vector<std::string> ids;
        for (CK_OBJECT_HANDLE handle : Find(token, objectClass))
        {
            const Bytes id = Value(token, handle, CKA_ID);
            ids.emplace_back(id.begin(), id.end());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::string Serial(CToken& token)
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(token.GetTokenInfo(&info), CKR_OK);
        return Padded(info.serialNumber, sizeof info.serialNumber);
    }

    PrivateConfiguration m_config;
    // Starts as an error so that a test reading it before any Open cannot mistake it for a
    // successful load.
    CK_RV m_result = CKR_GENERAL_ERROR;
};

} // namespace

TEST_F(CspTokenTest, DefinitionsLoadOnlyWithTheirThreeFieldsInBounds)
{
    // Values on either side of the limits. A manufacturer of 31 characters loads and one of 32
    // does not. The last word of the label has its own limit: 14 + 1 + 15 characters load, while
    // "a " plus 16 characters fails although that label is shorter, because the word becomes the
    // 16-byte model field.
    const std::string name31(31, 'n'), name32(32, 'n'), word15(15, 'm'), word16(16, 'm');
    const std::string provider64 = std::string(64, 'p'), provider65 = std::string(65, 'p');
    RegisterProvider(provider64.c_str());
    const struct
    {
        std::string definition;
        bool loads;
    } cases[] = {
        {kDefinition, true},
        {"Test,Key Store,   " + std::string(kProvider), true},
        {std::string(31, 'm') + ", Store, " + kProvider, true},
        {std::string(32, 'm') + ", Store, " + kProvider, false},
        {"T, " + name31.substr(0, 14) + " " + word15 + ", " + kProvider, true},
        {"T, a " + word16 + ", " + kProvider, false},
        {"T, " + name32 + ", " + kProvider, false},
        {"Test, Key Store", false},
        {"Test Key Store", false},
        {"", false},
        // The provider field is bounded too; this provider is registered
        // but not one the platform serves.
        {"T, N, " + provider65, false},
        {"T, N, " + provider64, false},
        {"T, N, Unregistered Provider", false},
    };
    for (const auto& c : cases)
    {
        // Made before Open so that it sees the load message, and anew for each case so that a
        // message from an earlier definition cannot satisfy the check.
        TraceCapture trace;
        auto token = Open(0, c.definition.c_str());
        // Compares two booleans, so a definition that loads when it should not fails the test just
        // as one that is wrongly refused does.
        EXPECT_EQ(m_result == CKR_OK, c.loads) << c.definition;
        EXPECT_TRUE(trace.Contains("TokenCSP - Load '" + c.definition + "' " + (c.loads ? "OK" : "FAILED")))
            << trace.All();
    }
    TraceCapture trace;
    Open(0, "T, N, Unregistered Provider");
    EXPECT_TRUE(trace.Contains("TokenCSP - Module missing 'Unregistered Provider'")) << trace.All();
    // A provider registered with an absolute image that is not there.
    RegisterProvider(kProvider, "/nonexistent/rsaenh.so");
    Open();
    // The definition is the one that loaded as the first case above. Only the image path has
    // changed, so the failure comes from the missing image.
    EXPECT_EQ(m_result, CKR_FUNCTION_FAILED);
}

TEST_F(CspTokenTest, TokenInformationAndTheSerialNumberKeptAcrossLoads)
{
    for (CK_ULONG flags : {0x00ul, 0x02ul})
    {
        auto token = Open(flags);
        ASSERT_EQ(m_result, CKR_OK);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
        EXPECT_EQ(Padded(info.label, sizeof info.label), "Key Store");
        EXPECT_EQ(Padded(info.manufacturerID, sizeof info.manufacturerID), "Test");
        EXPECT_EQ(Padded(info.model, sizeof info.model), "Store");
        // 0x40D is the set of PKCS#11 flags for a random generator (0x1), login required (0x4),
        // user PIN initialized (0x8) and token initialized (0x400). Token flag 0x02 adds 0x100,
        // the protected authentication path.
        EXPECT_EQ(info.flags, flags ? 0x50Dul : 0x40Dul);
        EXPECT_EQ(info.hardwareVersion.major, 2);
        EXPECT_EQ(info.hardwareVersion.minor, 0);
        EXPECT_EQ(std::string(token->GetSlotDescription()), kProvider);
    }
    // A new token: "0609" and twelve random digits, stored and read back.
    std::string serial;
    {
        // The inner scope destroys this token before the next one is opened, so an equal serial
        // number afterwards must have come from storage.
        auto token = Open();
        serial = Serial(*token);
        // Sixteen characters fill the serial number field completely. Padded strips trailing
        // blanks, so a shorter number would show up here as a smaller size.
        ASSERT_EQ(serial.size(), 16u);
        EXPECT_EQ(serial.substr(0, 4), "0609");
        EXPECT_TRUE(std::all_of(serial.begin(), serial.end(), [](char c) { return c >= '0' && c <= '9'; }));
    }
    auto token = Open();
    EXPECT_EQ(Serial(*token), serial);
    // The serial-number object takes a new value, which the next load keeps.
    const auto data = Find(*token, CKO_DATA);
    // With no other data objects stored, the serial number is the single one the token shows,
    // which makes data[0] safe to index below.
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(Value(*token, data[0], CKA_VALUE), Bytes(serial.begin(), serial.end()));
    EXPECT_EQ(Value(*token, data[0], CKA_APPLICATION), p11test::Text("Key Store"));
    CAttributes change;
    change.Reset(16);
    change.SetValue(CKA_VALUE, "NEW-SERIAL", 10);
    // The change is accepted without a login, and the new value need be neither digits nor 16
    // characters long.
    ASSERT_EQ(token->SetAttributeValue(data[0], change), CKR_OK);
    EXPECT_EQ(Serial(*token), "NEW-SERIAL");
    // The first token is still open here, so the new value must have been stored by
    // SetAttributeValue itself and not when the token is destroyed.
    EXPECT_EQ(Serial(*Open()), "NEW-SERIAL");
    // Any other change is refused.
    CAttributes label;
    label.Reset(16);
    label.SetValue(CKA_LABEL, "x", 1);
    EXPECT_EQ(token->SetAttributeValue(data[0], label), CKR_FUNCTION_FAILED);
    CAttributes tooLong;
    tooLong.Reset(16);
    // Seventeen characters are one more than the 16-byte serial number field can hold.
    tooLong.SetValue(CKA_VALUE, "12345678901234567", 17);
    EXPECT_EQ(token->SetAttributeValue(data[0], tooLong), CKR_FUNCTION_FAILED);
}

TEST_F(CspTokenTest, GeneratedContainerNamesAreShownAndOthersOnlyWhenAllAreShown)
{
    // Keys of 512 bits are enough because nothing is signed here; the size is checked again
    // through CKA_MODULUS_BITS below.
    MakeContainer(kGenerated, 512);
    MakeContainer(kGuid, 512);
    {
        TraceCapture trace;
        auto token = Open();
        EXPECT_EQ(KeyIds(*token, CKO_PUBLIC_KEY), std::vector<std::string>{kGenerated});
        EXPECT_TRUE(trace.Contains(std::string("TokenCSP - Load container '") + kGuid + "' IGNORED"));
    }
    // Written before the second token is opened, since the containers to show are chosen while the
    // token loads.
    m_config.Global("[LoadedToken]\nShowAllContainers=1\n");
    auto token = Open();
    EXPECT_EQ(KeyIds(*token, CKO_PUBLIC_KEY), (std::vector<std::string>{kGenerated, kGuid}));
    // The public key carries the provider key's values.
    const auto keys = Find(*token, CKO_PUBLIC_KEY);
    // CKA_MODULUS_BITS is returned as the raw bytes of a CK_ULONG, so it is copied into one. Which
    // of the two keys comes first does not matter: both have 512 bits and the exponent 65537,
    // whose big-endian bytes are 01 00 01.
    CK_ULONG bits = 0;
    const Bytes value = Value(*token, keys[0], CKA_MODULUS_BITS);
    std::memcpy(&bits, value.data(), sizeof bits);
    EXPECT_EQ(bits, 512u);
    EXPECT_EQ(Value(*token, keys[0], CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
}

TEST_F(CspTokenTest, LoginShowsPrivateKeysUntilLogoutOrAnotherPin)
{
    MakeContainer(kGenerated, 512);
    auto token = Open();
    EXPECT_TRUE(KeyIds(*token, CKO_PRIVATE_KEY).empty());
    {
        TraceCapture trace;
        EXPECT_EQ(token->Login(CKU_USER, Pin("")), CKR_PIN_INCORRECT);
        EXPECT_TRUE(trace.Contains("TokenCSP - PIN value missing"));
    }
    EXPECT_EQ(token->Login(CKU_SO, Pin("1234")), CKR_USER_TYPE_INVALID);
    {
        TraceCapture trace;
        ASSERT_EQ(token->Login(CKU_USER, Pin("123456")), CKR_OK);
        // The PIN must not reach the trace, even when the login succeeds.
        EXPECT_FALSE(trace.Contains("123456"));
    }
    EXPECT_EQ(KeyIds(*token, CKO_PRIVATE_KEY), std::vector<std::string>{kGenerated});
    const CBuffer same = Pin("123456"), other = Pin("654321");
    // IsLoggedIn is more than a query. Once the checks with another PIN and with none have
    // answered false, the private keys are no longer listed and the test has to log in again. The
    // matching PIN is therefore asked first, while the login still stands.
    EXPECT_TRUE(token->IsLoggedIn(CKU_USER, &same));
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, &other));
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));
    EXPECT_TRUE(KeyIds(*token, CKO_PRIVATE_KEY).empty());
    ASSERT_EQ(token->Login(CKU_USER, Pin("123456")), CKR_OK);
    EXPECT_EQ(token->Logout(), CKR_OK);
    EXPECT_TRUE(KeyIds(*token, CKO_PRIVATE_KEY).empty());
    // Logout removes the private key objects only; the public key of the same container stays
    // listed.
    EXPECT_EQ(KeyIds(*token, CKO_PUBLIC_KEY), std::vector<std::string>{kGenerated});

    // With the protected path an empty PIN logs in.
    auto pad = Open(0x02);
    EXPECT_EQ(pad->Login(CKU_USER, Pin("")), CKR_OK);
    EXPECT_EQ(KeyIds(*pad, CKO_PRIVATE_KEY), std::vector<std::string>{kGenerated});
    // SO PINs and PIN changes are not the token's.
    EXPECT_EQ(token->InitToken(Pin("so"), Pin("label")), CKR_PIN_INVALID);
    // Only the SO PIN differs from the call before: a non-empty one is refused, an empty one is
    // accepted.
    EXPECT_EQ(token->InitToken(Pin(""), Pin("label")), CKR_OK);
    EXPECT_EQ(token->SetPin(CKU_USER, Pin("1"), Pin("2")), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(CspTokenTest, SignsByInputLengthAndDecryptsAsOpenSslExpects)
{
    MakeContainer(kGenerated, 1024);
    auto token = Open();
    // Needed before the search below, because private keys are not listed until the user has
    // logged in.
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    const auto privateKeys = Find(*token, CKO_PRIVATE_KEY);
    ASSERT_EQ(privateKeys.size(), 1u);
    const CK_OBJECT_HANDLE key = privateKeys[0];
    // The public key is built from attributes of the private key object, so the checks below also
    // prove that the object reports the modulus and exponent of the key that signs.
    const p11test::Key publicKey =
        p11test::RsaPublicKey(Value(*token, key, CKA_MODULUS), Value(*token, key, CKA_PUBLIC_EXPONENT));
    ASSERT_TRUE(publicKey);

    // A 34-byte input is an MD5 DigestInfo: its last 16 bytes are signed as
    // an MD5 hash.
    const Bytes md5Info{0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                        0x02, 0x05, 0x05, 0x00, 0x04, 0x10, 1,    2,    3,    4,    5,    6,
                        7,    8,    9,    10,   11,   12,   13,   14,   15,   16};
    // The length of the input selects the hash: 20 bytes are signed as SHA-1, 64 as SHA-512, and
    // 34 as MD5, being 18 bytes of DigestInfo header and 16 of hash. A length of 36, an MD5 and a
    // SHA-1 hash joined, is refused. Its null digest is never used because the loop moves on after
    // the result check.
    const struct
    {
        Bytes input;
        const EVP_MD* md;
        CK_RV result;
    } cases[] = {
        {md5Info, EVP_md5(), CKR_OK},
        {Bytes(20, 7), EVP_sha1(), CKR_OK},
        {Bytes(64, 9), EVP_sha512(), CKR_OK},
        {Bytes(36, 7), nullptr, CKR_DATA_INVALID},
    };
    for (const auto& c : cases)
    {
        CBuffer input, output;
        input.Assign(c.input.data(), c.input.size());
        output.Reserve(512);
        ASSERT_EQ(token->Sign(key, CKM_RSA_PKCS, input, output), c.result) << c.input.size();
        if (c.result != CKR_OK)
            continue;
        EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
        EVP_PKEY_verify_init(verify);
        EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING);
        // With the digest set, OpenSSL expects the PKCS#1 padding to hold a DigestInfo for that
        // algorithm. A signature made under the wrong hash type would fail even if the hash bytes
        // were right.
        EVP_PKEY_CTX_set_signature_md(verify, c.md);
        const size_t hashLength = EVP_MD_get_size(c.md);
        // EVP_PKEY_verify takes the hash itself and not a message, so the pointer skips any
        // header: 34 - 16 = 18 bytes for the MD5 case, none for the others. CryptoAPI produces
        // signatures in little-endian order while OpenSSL reads big-endian, so the token must have
        // reversed the bytes for this to pass.
        EXPECT_EQ(EVP_PKEY_verify(verify, output.data, output.length,
                                  c.input.data() + c.input.size() - hashLength, hashLength),
                  1)
            << c.input.size();
        EVP_PKEY_CTX_free(verify);
    }

    const Bytes message = p11test::Text("the provider decrypts");
    EVP_PKEY_CTX* encrypt = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
    EVP_PKEY_encrypt_init(encrypt);
    EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_PKCS1_PADDING);
    // The size in bytes of a 1024-bit modulus. It goes in as the room in the block and comes back
    // as the number of bytes written.
    size_t length = 128;
    Bytes block(length);
    ASSERT_EQ(EVP_PKEY_encrypt(encrypt, block.data(), &length, message.data(), message.size()), 1);
    EVP_PKEY_CTX_free(encrypt);
    CBuffer input, output;
    input.Assign(block.data(), block.size());
    output.Reserve(128);
    ASSERT_EQ(token->Decrypt(key, CKM_RSA_PKCS, input, output), CKR_OK);
    // The output length must have been set to that of the message, with the padding removed,
    // although the buffer has room for 128 bytes.
    EXPECT_EQ(Bytes(output.data, output.data + output.length), message);
    EXPECT_EQ(token->Decrypt(key, CKM_RSA_X_509, input, output), CKR_MECHANISM_INVALID);
    CBuffer small;
    small.Reserve(64);
    // The message of 21 bytes would fit into 64, but the token refuses a buffer this much smaller
    // than the 128-byte block.
    EXPECT_EQ(token->Decrypt(key, CKM_RSA_PKCS, input, small), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(CspTokenTest, KeyPairsOfOneThousandTwentyFourToTwoThousandFortyEightBits)
{
    auto token = Open();
    // A null id leaves CKA_ID out of the private key template, which makes the token generate a
    // container name of its own.
    auto generate =
        [&](CK_ULONG bits, const char* id, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
    {
        CAttributes publicPattern, privatePattern;
        publicPattern.Reset(16);
        privatePattern.Reset(16);
        publicPattern.SetValue(CKA_MODULUS_BITS, &bits, sizeof bits);
        if (id)
            privatePattern.SetValue(CKA_ID, id, static_cast<CK_ULONG>(std::strlen(id)));
        return token->GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, publicKey,
                                      privateKey);
    };
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // The size is valid, so the missing login is the only reason for the refusal.
    EXPECT_EQ(generate(1024, nullptr, &publicKey, &privateKey), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    // Just outside each end of the range, and a size the provider itself can make, as
    // MakeContainer does elsewhere. The lower limit is therefore the token's own.
    for (CK_ULONG bits : {1023ul, 2049ul, 512ul})
        EXPECT_EQ(generate(bits, nullptr, &publicKey, &privateKey), CKR_ATTRIBUTE_VALUE_INVALID) << bits;
    ASSERT_EQ(generate(1024, nullptr, &publicKey, &privateKey), CKR_OK);
    const Bytes id = Value(*token, privateKey, CKA_ID);
    // A generated name: version, hardware version, date, time and zeros.
    ASSERT_EQ(id.size(), 36u);
    // In the pattern of 8, 4, 4, 4 and 12 characters the second group starts after the first
    // hyphen, at index 8. Its 0200 matches the hardware version 2.0 in the token information.
    EXPECT_EQ(std::string(id.begin() + 8, id.begin() + 14), "-0200-");
    EXPECT_EQ(std::string(id.end() - 6, id.end()), "000000");
    // The shared id is what lets a caller match the two halves of a pair, so both must carry the
    // container name.
    EXPECT_EQ(Value(*token, publicKey, CKA_ID), id);
    ASSERT_EQ(generate(2048, "named", &publicKey, &privateKey), CKR_OK);
    EXPECT_EQ(Value(*token, publicKey, CKA_MODULUS).size(), 256u);
    // A name the token shows already is refused; with flag 0x40 a container
    // of the name that the token does not show is replaced.
    EXPECT_EQ(generate(1024, "named", &publicKey, &privateKey), CKR_ATTRIBUTE_VALUE_INVALID);
    MakeContainer("hidden", 512);
    // The container was made after the token loaded, so the token's own list does not contain the
    // name. The refusal differs accordingly from the one for "named": CKR_FUNCTION_FAILED and not
    // CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_EQ(generate(1024, "hidden", &publicKey, &privateKey), CKR_FUNCTION_FAILED);
    auto replacing = Open(0x40);
    ASSERT_EQ(replacing->Login(CKU_USER, Pin("1234")), CKR_OK);
    // The templates are built again because the lambda above always calls the first token, which
    // was opened without flag 0x40.
    CAttributes publicPattern, privatePattern;
    publicPattern.Reset(16);
    privatePattern.Reset(16);
    const CK_ULONG bits = 1024;
    publicPattern.SetValue(CKA_MODULUS_BITS, &bits, sizeof bits);
    privatePattern.SetValue(CKA_ID, "hidden", 6);
    ASSERT_EQ(replacing->GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicPattern, privatePattern, &publicKey,
                                         &privateKey),
              CKR_OK);
    // 128 bytes are 1024 bits. The old container's 512-bit key would give 64, so a new key has
    // really taken its place.
    EXPECT_EQ(Value(*replacing, publicKey, CKA_MODULUS).size(), 128u);
}

TEST_F(CspTokenTest, CertificatesGoOnTheKeyOrIntoTheConfigurationAndTheStore)
{
    MakeContainer(kGenerated, 512);
    m_config.Global("[Pkcs11]\nFriendlyName=%subject.2.5.4.3%\n");
    // A self-signed certificate made by OpenSSL for the test.
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    // The certificate's 1024-bit key is not the 512-bit key in the container. The token thus ties
    // the two together by CKA_ID and does not compare their public keys.
    X509* x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 5);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Alice"), -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key is what makes it
    // self-signed.
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    X509_sign(x509, pkey, EVP_sha256());
    // A null pointer makes i2d_X509 allocate the buffer, which the test then owns. The bytes are
    // copied into the vector before it is freed.
    unsigned char* der = nullptr;
    const int derLength = i2d_X509(x509, &der);
    const Bytes certificate(der, der + derLength);
    OPENSSL_free(der);
    X509_free(x509);
    EVP_PKEY_free(pkey);

    for (CK_ULONG flags : {0x20ul, 0x24ul})
    {
        SCOPED_TRACE(flags);
        CK_OBJECT_HANDLE handle = 0;
        {
            // Closed at the end of the inner scope, so the search below can only find what
            // CreateObject stored outside the token.
            auto token = Open(flags);
            ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
            CAttributes pattern;
            pattern.Reset(16);
            const CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
            const CK_CERTIFICATE_TYPE type = CKC_X_509;
            pattern.SetValue(CKA_CLASS, &objectClass, sizeof objectClass);
            pattern.SetValue(CKA_CERTIFICATE_TYPE, &type, sizeof type);
            // The id is the container's name, which links the certificate to its key. The - 1
            // drops the terminating null, leaving 36 bytes.
            pattern.SetValue(CKA_ID, kGenerated, sizeof kGenerated - 1);
            pattern.SetValue(CKA_VALUE, certificate.data(), static_cast<CK_ULONG>(certificate.size()));
            auto object = std::make_unique<MyObject>();
            // The object takes its attributes from the template here, before CreateObject receives
            // ownership of it through the move.
            ASSERT_EQ(object->Validate(pattern), CKR_OK);
            ASSERT_EQ(token->CreateObject(std::move(object), &handle), CKR_OK);
        }
        // A new load finds it where it was put, labelled by the template.
        auto token = Open(flags);
        const auto certificates = Find(*token, CKO_CERTIFICATE);
        // Found without a login on the new token, so certificates are listed as public objects.
        ASSERT_EQ(certificates.size(), 1u);
        EXPECT_EQ(Value(*token, certificates[0], CKA_VALUE), certificate);
        EXPECT_EQ(Value(*token, certificates[0], CKA_LABEL), p11test::Text("Alice - Key Store"));
        // The serial number is the DER INTEGER of the certificate's.
        EXPECT_EQ(Value(*token, certificates[0], CKA_SERIAL_NUMBER), (Bytes{0x02, 0x01, 0x05}));
        // Published to "MY" with the key's provider and container.
        HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
        // A null previous context asks for the first certificate in the store. That is the right
        // one only because each round ends with the store empty.
        PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded),
                  certificate);
        DWORD size = 0;
        // The first call, without a buffer, yields the size; the second fills it. The structure
        // contains pointers to strings in the same buffer, so the buffer has to outlive every use
        // of info.
        ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        std::vector<uint8_t> buffer(size);
        ASSERT_TRUE(
            CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        const std::string container(kGenerated), provider(kProvider);
        EXPECT_EQ(std::u16string(info->pwszContainerName),
                  std::u16string(container.begin(), container.end()));
        EXPECT_EQ(std::u16string(info->pwszProvName), std::u16string(provider.begin(), provider.end()));
        CertFreeCertificateContext(context);
        // Destroyed: gone from the store (and, with 0x04, the configuration).
        ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
        EXPECT_EQ(token->DestroyObject(certificates[0]), CKR_OK);
        // The store handle was opened before the certificate was destroyed and still sees the
        // removal. An empty store is also what the next round of the loop starts from.
        EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
        CertCloseStore(store, 0);
        if (flags & 0x04)
        {
            // A fresh load is needed to show that the configuration entry is gone and not merely
            // the object in memory.
            EXPECT_TRUE(Find(*Open(flags), CKO_CERTIFICATE).empty());
        }
    }
}

TEST(CspDataObject, EncodedFormRoundTripsAndDecodesLeniently)
{
    std::vector<uint8_t> encoded;
    const uint8_t app[] = {'a'}, label[] = {'l', 'b'}, value[] = {1, 2, 3};
    // The expected bytes are a sequence with application (0x80), label (0x81), object id (0x82)
    // and value (0x04). Its length 0x0E is 3 + 4 + 2 + 5 = 14. An empty object id is still
    // written, as 82 00.
    ASSERT_TRUE(CTokenCSP::EncodeDataObject(app, 1, label, 2, nullptr, 0, value, 3, encoded));
    EXPECT_EQ(encoded,
              (Bytes{0x30, 0x0E, 0x80, 0x01, 'a', 0x81, 0x02, 'l', 'b', 0x82, 0x00, 0x04, 0x03, 1, 2, 3}));
    // An empty value is refused, whereas the empty object id above is not.
    EXPECT_FALSE(CTokenCSP::EncodeDataObject(app, 1, label, 2, nullptr, 0, value, 0, encoded));
    // The failing rows cover a sequence without a value, a value whose length 9 exceeds the 3
    // bytes left, a wrong outer tag and an input that ends before its length.
    const struct
    {
        Bytes encoded;
        bool found;
        std::string label;
        Bytes value;
    } cases[] = {
        {{0x30, 0x0E, 0x80, 0x01, 'a', 0x81, 0x02, 'l', 'b', 0x82, 0x00, 0x04, 0x03, 1, 2, 3},
         true,
         "lb",
         {1, 2, 3}},
        // No label: the value is still found.
        {{0x30, 0x08, 0x80, 0x01, 'a', 0x04, 0x03, 1, 2, 3}, true, "", {1, 2, 3}},
        // A first element that is not the application is passed over, and
        // the search goes on with the object id: a label after it is not
        // taken.
        {{0x30, 0x09, 0x81, 0x02, 'l', 'b', 0x04, 0x03, 1, 2, 3}, true, "", {1, 2, 3}},
        {{0x30, 0x05, 0x80, 0x01, 'a', 0x81, 0x00}, false, "lb", {}},
        {{0x30, 0x09, 0x80, 0x01, 'a', 0x04, 0x09, 1, 2, 3}, false, "", {}},
        {{0x31, 0x03, 0x04, 0x01, 1}, false, "", {}},
        {{0x30}, false, "", {}},
    };
    for (const auto& c : cases)
    {
        CTokenCSP::DataParts parts;
        const bool found = CTokenCSP::DecodeDataObject(c.encoded.data(), c.encoded.size(), parts);
        EXPECT_EQ(found, c.found) << c.encoded.size();
        // For a failed decoding the parts are not compared, so the label given in such a row, like
        // the "lb" of the one without a value, is not an expectation.
        if (!found || !c.found)
            continue;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.label), parts.labelLength), c.label);
        EXPECT_EQ(Bytes(parts.value, parts.value + parts.valueLength), c.value);
    }
}

TEST(CspNames, AlgorithmNamesAndUnknownValuesInTheCallersBuffer)
{
    char a[16], b[16];
    // Key specifications such as 1 and CryptoAPI algorithm identifiers go through the same
    // function. The longest name here, with its terminator, takes 15 of the 16 bytes.
    EXPECT_STREQ(TokenCspAlgorithmName(1, a, sizeof a), "AT_KEYEXCHANGE");
    EXPECT_STREQ(TokenCspAlgorithmName(0x800C, a, sizeof a), "CALG_SHA_256");
    EXPECT_STREQ(TokenCspAlgorithmName(0xAA05, a, sizeof a), "CALG_ECDH");
    // Two unknown values side by side keep their own texts.
    const char* first = TokenCspAlgorithmName(0x1234, a, sizeof a);
    const char* second = TokenCspAlgorithmName(0xBEEF5, b, sizeof b);
    // Compared only after the second call: a single buffer shared between calls would now hold the
    // other text. Unknown values appear in upper-case hexadecimal, without leading zeros.
    EXPECT_STREQ(first, "0x1234");
    EXPECT_STREQ(second, "0xBEEF5");
}

TEST(CspPublicKeyBlob, DecodesOnlyWholeRsaBlobs)
{
    Bytes blob{0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R',  'S',  'A',
               '1',  0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x34, 0x12};
    std::vector<uint8_t> modulus, exponent;
    uint32_t bits = 0;
    ASSERT_TRUE(DecodePublicKeyBlob(blob.data(), blob.size(), modulus, exponent, &bits));
    EXPECT_EQ(bits, 16u);
    // The blob ends in 34 12, so the modulus is turned from little-endian into big-endian order.
    // The exponent, four bytes in the blob, likewise loses its leading zeros.
    EXPECT_EQ(modulus, (Bytes{0x12, 0x34}));
    EXPECT_EQ(exponent, (Bytes{0x03}));
    const struct
    {
        size_t at;
        uint8_t byte;
    } damages[] = {{0, 0x07}, {8, 'X'}, {12, 0x18}, {12, 0x11}, {16, 0x00}};
    // Each damage changes one byte of a fresh copy, so every refusal has a single cause. Offset 12
    // holds the bit count: 0x18 asks for three modulus bytes where two are present, and 0x11 is
    // not a whole number of bytes. Offset 16 makes the exponent zero.
    for (const auto& d : damages)
    {
        Bytes bad = blob;
        bad[d.at] = d.byte;
        EXPECT_FALSE(DecodePublicKeyBlob(bad.data(), bad.size(), modulus, exponent, &bits)) << d.at;
    }
    // One byte short, so the modulus is no longer complete for its 16 bits.
    EXPECT_FALSE(DecodePublicKeyBlob(blob.data(), blob.size() - 1, modulus, exponent, &bits));
}

TEST_F(CspTokenTest, AnEmptyPinLoginThroughTheProviderSignsOnceWithTheContainerKey)
{
    MakeContainer(kGenerated, 512);
    // Flags 0x12: the provider asks for the PIN and proves the login by a
    // signature.  The key is found before the login, when only the public
    // key object of its container is loaded.
    auto token = Open(0x12);
    ASSERT_EQ(KeyIds(*token, CKO_PUBLIC_KEY), std::vector<std::string>{kGenerated});
    EXPECT_EQ(token->Login(CKU_USER, Pin("")), CKR_OK);
    EXPECT_EQ(token->Logout(), CKR_OK);
    // Without the container's key the signature, and so the login, fails.
    HCRYPTPROV gone = 0;
    // CRYPT_DELETEKEYSET removes the container and leaves no usable handle, so nothing is released
    // afterwards. The token loaded the public key earlier and is not told of the deletion; it
    // meets the missing container only when the next login tries to open it.
    ASSERT_TRUE(CryptAcquireContextA(&gone, kGenerated, kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    TraceCapture trace;
    EXPECT_EQ(token->Login(CKU_USER, Pin("")), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("TokenCSP - Failed to open container")) << trace.All();
    // A failed signature must leave the token logged out, even though the same empty PIN succeeded
    // before.
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));
}
