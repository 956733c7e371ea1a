// Soft-token files byte for byte, checked with libcrypto: the protected
// file (DES-EDE3-CBC), the 22-byte header, the PIN verifier (HMAC-SHA-1
// under the PKCS#12 id-3 key), the secret values under one RC4 stream
// (PKCS#12 id-1 key); the PIN failure rules with an injected clock; the
// object rules; changes seen through the file; and the session token.
#include "pkcs11/tokens/CTokenVSC.h"

#include "cardsim/Tool.h"
#include "cardsim/support/SanitizerPreload.h"
#include "client/CCacheStore.h"
#include "der/crypto/Protect.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/TraceChannel.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/OpenSslProviders.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "platform/DataProtection.h"
#include "support/CachedCardServer.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using namespace objtest;

// The initializer runs before main, so the environment is registered before googletest starts the
// tests. googletest owns the object and deletes it; the pointer is kept only because a
// namespace-scope call needs something to initialize.
const auto* const kProviders = ::testing::AddGlobalTestEnvironment(new OpenSslProviders);

// Takes the length from the string, not from a terminator, so a PIN holding a NUL goes through
// whole: the five characters of NUL plus 2580 arrive as five.
CBuffer Pin(const std::string& text)
{
    CBuffer pin;
    pin.Assign(text.data(), text.size());
    return pin;
}

// A file that can't be opened gives an empty result and no error, so a comparison with an earlier,
// non-empty content also catches a file that has vanished.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so a token
// loaded next finds all bytes. Truncating keeps an existing file's mode, and empty bytes leave a
// file of length zero.
void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each byte is widened before its shift, as a plain uint8_t would become a signed int and a first
// byte of 0x80 or more would not fit when shifted by 24. The bytes 80 00 00 40 give 0x80000040.
// The caller must provide four readable bytes.
uint32_t Big32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The counterpart of Big32, high byte first: 2000 is appended as 00 00 07 D0.
void PutBig32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// The token image of a protected file, deciphered by libcrypto: key and IV
// are the installation's protection keys of the file-key material.
Bytes Unprotect(const Bytes& file)
{
    // The top bit of the first byte marks a protected file; the other 31 bits are the length of
    // the image before fill bytes. 80 00 00 40 announces 64 image bytes. A plain file starts with
    // its version, 6, so its top bit is clear and the result here is empty.
    if (file.size() < 4 || !(file[0] & 0x80))
        return {};
    const uint32_t length = Big32(file.data()) & 0x7FFFFFFF;
    uint8_t material[64];
    HelperProtectDeriveKey("", 0, material, sizeof material, true);
    uint8_t key[24];
    uint8_t iv[8];
    // The key comes from the material, while the IV comes from its own label and not from the
    // material. 24 bytes are the three DES keys, 8 bytes one cipher block.
    HelperProtectDeriveKey(material, sizeof material, key, sizeof key, true);
    HelperProtectDeriveKey("Iv", 2, iv, sizeof iv, true);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // libcrypto may write up to one block more than it is given during an update, hence the 8
    // spare bytes.
    Bytes plain(file.size() - 4 + 8);
    int out = 0;
    int last = 0;
    EVP_DecryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, key, iv);
    // With padding on, libcrypto would hold back the last block and demand PKCS#7 bytes in it.
    // Here the announced length alone says where the image ends.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_DecryptUpdate(context, plain.data(), &out, file.data() + 4, static_cast<int>(file.size() - 4));
    EVP_DecryptFinal_ex(context, plain.data() + out, &last);
    EVP_CIPHER_CTX_free(context);
    // Drops the spare bytes and the fill of the last block: an image of 61 bytes comes out of 64
    // bytes of cipher text.
    plain.resize(length);
    return plain;
}

// PKCS#12 key derivation of libcrypto (the PIN as BMPString).
Bytes Pkcs12Key(const std::string& pin, const uint8_t* salt, int id, int iterations)
{
    // Both uses take the full 128 bytes: id 3 gives the HMAC key of the PIN verifier, id 1 the RC4
    // key. The salt is the 8 bytes at offset 2 of the image, and the caller must pass the
    // iteration count stored in the same header. The const_cast only meets the parameter type of
    // the call.
    Bytes key(128);
    EXPECT_EQ(PKCS12_key_gen_asc(pin.c_str(), static_cast<int>(pin.size()), const_cast<uint8_t*>(salt), 8, id,
                                 iterations, static_cast<int>(key.size()), key.data(), EVP_sha1()),
              1);
    return key;
}

// One attribute as it stands in the file: type, flags and length as three big-endian 32-bit
// numbers, then the value. The value is not deciphered here, so a secret one still holds cipher
// text.
struct Record
{
    uint32_t type;
    // Bit 0 marks a value that runs under the RC4 stream; the stream test collects its bytes by
    // this bit.
    uint32_t flags;
    Bytes value;
};
// An object begins with two bytes, its record count and its private flag, followed directly by its
// records.
struct FileObject
{
    bool isPrivate;
    std::vector<Record> records;
    // Returns the first record of the type, or null. The pointer leads into this object's vector,
    // so it must not outlive the object or a change of its records.
    const Record* Find(uint32_t type) const
    {
        for (const Record& r : records)
            if (r.type == type)
                return &r;
        return nullptr;
    }
};

// The objects of an image, read field by field.
std::vector<FileObject> ParseObjects(const Bytes& image)
{
    std::vector<FileObject> objects;
    // The header is 22 bytes: version (2), salt (8), PIN verifier (8), iteration count (2), a
    // reserved byte and the object count at offset 21. The caller must pass an image that holds at
    // least these.
    size_t at = 22;
    for (unsigned i = 0; i < image[21]; ++i)
    {
        FileObject object{image.at(at + 1) != 0, {}};
        const unsigned count = image.at(at);
        at += 2;
        for (unsigned r = 0; r < count; ++r)
        {
            const uint32_t length = Big32(&image.at(at + 8));
            // EXPECT only notes the failure and goes on, so the test below it is what keeps the
            // copy inside the image. A cut record ends the walk with the objects read so far.
            EXPECT_LE(at + 12 + length, image.size());
            if (at + 12 + length > image.size())
                return objects;
            const uint8_t* record = image.data() + at;
            object.records.push_back(
                {Big32(record), Big32(record + 4), Bytes(record + 12, record + 12 + length)});
            // Steps over the 12-byte record head and its value: a 4-byte value such as "kept"
            // takes 16 bytes in all.
            at += 12 + length;
        }
        objects.push_back(object);
    }
    // The last record must end exactly with the image; bytes left over mean that a count or a
    // length is wrong.
    EXPECT_EQ(at, image.size());
    return objects;
}

// The token lets the test see its clock, its waits and its image.
class FileToken : public CTokenVSC
{
public:
    // The token takes plain function pointers, so clock and sleeper are static and their state is
    // shared by all FileToken objects of the process. Two tokens in one test therefore see the
    // same time.
    FileToken()
    {
        SetClock(&FileToken::Clock);
        SetSleeper(&FileToken::Sleep);
    }
    static time_t Clock() { return now; }
    // Notes the wait instead of making it, so delay rules can be checked without slowing the test.
    static void Sleep(uint32_t milliseconds) { waits.push_back(milliseconds); }
    CK_ULONG ObjectsInImage() const { return ImageObjectCount(); }

    // Fixed, so that results do not hang on the system time. SetUp does not restore it: a test
    // that moves the clock must move it back, as the later tests of the process share it. A forked
    // child changes only its own copy.
    static inline time_t now = 1800000000;
    static inline std::vector<uint32_t> waits;
};

// Gives each test a configuration of its own with one registered token path. The file does not
// exist yet; the first Load creates it. The helpers go two ways: Create, Find and Attribute ask a
// token, Image reads what the file holds, and many tests compare the two.
class TokenFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list is static and would still hold the waits of an earlier test.
        FileToken::waits.clear();
        UseModuleIdentity(m_config);
        m_path = m_config.Path("alpha.tkn");
        // Registered: a token whose file is no longer registered is gone.
        m_config.Local("[SoftToken]\n1=" + m_path + "\n");
    }

    // Takes the two steps an object needs: the template is validated first, and only a valid
    // object is handed to the token. The code returned may thus come from either step. Ownership
    // passes to the token with the call, also when it refuses the object.
    CK_RV Create(CTokenVSC& token, const std::vector<Attribute>& attributes,
                 CK_OBJECT_HANDLE* handle = nullptr)
    {
        CAttributes pattern;
        Fill(pattern, attributes);
        auto object = std::make_unique<MyObject>();
        const CK_RV rv = object->Validate(pattern);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE ignored = 0;
        return token.CreateObject(std::move(object), handle ? handle : &ignored);
    }
    // The count goes in as the room in the array and comes back as the number found. 200 places
    // are more than the 128 objects a token file may hold. An empty template matches everything
    // visible.
    std::vector<CK_OBJECT_HANDLE> Find(CTokenVSC& token, const std::vector<Attribute>& attributes)
    {
        CAttributes pattern;
        Fill(pattern, attributes);
        CK_OBJECT_HANDLE handles[200];
        CK_ULONG count = 200;
        EXPECT_EQ(token.FindObjects(pattern, handles, &count), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
    }
    // Asks for one attribute by naming it in the template. A refusal comes back as empty bytes,
    // just like an empty value, so callers compare with a value that isn't empty.
    Bytes Attribute(CTokenVSC& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        CAttributes read;
        Fill(read, {{type, {}}});
        if (token.GetAttributeValue(handle, read, false) != CKR_OK)
            return {};
        return Value(read, type);
    }
    // PKCS#11 text fields have a fixed width, are padded with blanks and have no terminator, so
    // the length is given: 32 for the label and 16 for the serial number below.
    std::string Label(CTokenVSC& token)
    {
        CK_TOKEN_INFO info;
        token.GetTokenInfo(&info);
        return std::string(reinterpret_cast<const char*>(info.label), 32);
    }
    std::string Serial(CTokenVSC& token)
    {
        CK_TOKEN_INFO info;
        token.GetTokenInfo(&info);
        return std::string(reinterpret_cast<const char*>(info.serialNumber), 16);
    }
    // Reads the file anew on each call and asks no token, so it shows what was really written. It
    // is empty when the file is missing or plain.
    Bytes Image() { return Unprotect(ReadAll(m_path)); }

    PrivateConfiguration m_config;
    std::string m_path;
};

// A template for the simplest object. It is public by default and so can be created without a
// login.
std::vector<Attribute> Data(const std::string& label, bool isPrivate = false, const Bytes& value = {})
{
    return {{CKA_CLASS, Ulong(CKO_DATA)},
            {CKA_TOKEN, Flag(true)},
            {CKA_PRIVATE, Flag(isPrivate)},
            {CKA_LABEL, Text(label)},
            {CKA_VALUE, value}};
}

// Private by default, so the token must be logged in, and the value is then enciphered in the
// file. No label is set, which is why these keys are missing from the label lists of the
// shared-file tests.
std::vector<Attribute> SecretKey(const std::string& id, const Bytes& value, bool isPrivate = true)
{
    return {{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
            {CKA_KEY_TYPE, Ulong(CKK_AES)},
            {CKA_TOKEN, Flag(true)},
            {CKA_PRIVATE, Flag(isPrivate)},
            {CKA_ID, Text(id)},
            {CKA_VALUE, value}};
}

// ---- The file format ---------------------------------------------------------------------

TEST_F(TokenFileTest, FirstLoginWritesAProtectedFileWithTheVerifierOfItsPin)
{
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_FALSE(token.IsWriteProtected());
    EXPECT_EQ(Label(token), "alpha" + std::string(27, ' '));

    // The token-info object is there before any login; no PIN yet.
    Bytes image = Image();
    ASSERT_GE(image.size(), 22u);
    // Version 6.9, then 16 zero bytes: salt and verifier stay zero as long as no PIN is set. The
    // next two bytes, 20 00, are the iteration count, 0x2000 = 8192, which the key derivations
    // below use.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 2), (Bytes{6, 9}));
    EXPECT_EQ(Bytes(image.begin() + 2, image.begin() + 18), Bytes(16, 0));
    EXPECT_EQ(image[18], 0x20);
    EXPECT_EQ(image[19], 0x00);
    EXPECT_EQ(image[20], 0);
    ASSERT_EQ(image[21], 1);

    // On a token without a PIN the first user login sets the PIN it is given. The wrong PIN at the
    // end of the test shows that later logins are compared with it.
    ASSERT_EQ(token.Login(CKU_USER, Pin("2580")), CKR_OK);
    const Bytes file = ReadAll(m_path);
    ASSERT_GE(file.size(), 4u);
    EXPECT_NE(file[0] & 0x80, 0);
    // After the 4 bytes of the length, CBC cipher text comes in whole blocks of 8.
    EXPECT_EQ((file.size() - 4) % 8, 0u);
    image = Unprotect(file);
    ASSERT_EQ(Big32(file.data()) & 0x7FFFFFFF, image.size());
    const uint8_t* salt = image.data() + 2;
    EXPECT_NE(Bytes(salt, salt + 8), Bytes(8, 0));
    // The salt serves twice: it goes into the key derivation and is also the message under the
    // HMAC. Of the 20 MAC bytes only the first 8 are stored, at offsets 10 to 17.
    const Bytes verifierKey = Pkcs12Key("2580", salt, 3, 8192);
    uint8_t mac[20];
    unsigned macLength = 0;
    HMAC(EVP_sha1(), verifierKey.data(), static_cast<int>(verifierKey.size()), salt, 8, mac, &macLength);
    EXPECT_EQ(Bytes(image.begin() + 10, image.begin() + 18), Bytes(mac, mac + 8));

    // The token-info object: its records, without the module's own attributes.
    const std::vector<FileObject> objects = ParseObjects(image);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_FALSE(objects[0].isPrivate);
    // Types of 0xFFFF0000 and up are attributes the module keeps for itself, such as an object's
    // position, and must not reach the file.
    for (const Record& r : objects[0].records)
        EXPECT_NE(r.type & 0xFFFF0000u, 0xFFFF0000u) << std::hex << r.type;
    ASSERT_NE(objects[0].Find(CKA_LABEL), nullptr);
    EXPECT_EQ(objects[0].Find(CKA_LABEL)->value, Text("Soft Token Info"));
    const Bytes info = objects[0].Find(CKA_VALUE)->value;
    // The value is three leading bytes, the 32-byte label and a 4-byte token number: 3 + 32 + 4 =
    // 39.
    ASSERT_EQ(info.size(), 39u);
    EXPECT_EQ(info[0], 2);
    EXPECT_EQ(info[1], 32);
    EXPECT_EQ(info[2], 0);
    EXPECT_EQ(std::string(info.begin() + 3, info.begin() + 35), Label(token));
    char serial[32];
    // The serial number is "0609", the token number in ten digits and two blanks, 16 characters in
    // all. A token number of 1234 gives 06090000001234 and two blanks.
    std::snprintf(serial, sizeof serial, "0609%.10u  ", Big32(info.data() + 35));
    EXPECT_EQ(Serial(token), serial);

    ASSERT_EQ(token.Logout(), CKR_OK);
    EXPECT_EQ(token.Login(CKU_USER, Pin("2581")), CKR_PIN_INCORRECT);
    EXPECT_EQ(token.Login(CKU_USER, Pin("2580")), CKR_OK);
}

// Deciphers the file outside the module to prove that a single key stream runs through all secret
// values, then checks that tokens loaded later can read it, also after an object in front has
// gone. The two private values differ in byte and length, so neither can be taken for the other.
TEST_F(TokenFileTest, SecretValuesOfPrivateObjectsRunUnderOneRc4Stream)
{
    const Bytes first(16, 0x11);
    const Bytes second(24, 0x22);
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("4711")), CKR_OK);
        ASSERT_EQ(Create(token, SecretKey("k1", first)), CKR_OK);
        ASSERT_EQ(Create(token, SecretKey("k2", second)), CKR_OK);
        // A public key's value is stored as it is.
        ASSERT_EQ(Create(token, SecretKey("k3", Bytes(16, 0x33), false)), CKR_OK);
    }
    const Bytes image = Image();
    const std::vector<FileObject> objects = ParseObjects(image);
    // The token-info object comes first, then the three keys in the order of their creation; the
    // indices below rest on this.
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_TRUE(objects[1].isPrivate && objects[2].isPrivate);
    EXPECT_FALSE(objects[3].isPrivate);
    EXPECT_EQ(objects[3].Find(CKA_VALUE)->value, Bytes(16, 0x33));

    // All secret values of the private objects, in image order.
    Bytes stream;
    // The bytes must be joined in file order and without gaps, since RC4 has no position of its
    // own: leaving out one value would shift the key stream for all that follow.
    for (const FileObject& object : objects)
        if (object.isPrivate)
            for (const Record& r : object.records)
                if (r.flags & 1)
                    stream.insert(stream.end(), r.value.begin(), r.value.end());
    ASSERT_NE(objects[1].Find(CKA_VALUE), nullptr);
    EXPECT_EQ(objects[1].Find(CKA_VALUE)->flags & 1, 1u);
    EXPECT_NE(objects[1].Find(CKA_VALUE)->value, first);

    const Bytes sessionKey = Pkcs12Key("4711", image.data() + 2, 1, 8192);
    auto rc4 = [&](const Bytes& in)
    {
        // RC4 is its own inverse, so enciphering the stored bytes gives the plain ones.
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        EXPECT_NE(cipher, nullptr);
        Bytes out(in.size());
        int length = 0;
        EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr);
        // The order counts: cipher first, then the key length, then the key. RC4 takes 16 key
        // bytes by default, and without this call the other 112 of the 128 would be ignored.
        EVP_CIPHER_CTX_set_key_length(context, 128);
        EVP_EncryptInit_ex(context, nullptr, nullptr, sessionKey.data(), nullptr);
        EVP_EncryptUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size()));
        EVP_CIPHER_free(cipher);
        EVP_CIPHER_CTX_free(context);
        return out;
    };
    const Bytes plain = rc4(stream);
    // Each key's value sits where the stream reaches it.
    auto contains = [](const Bytes& haystack, const Bytes& needle)
    { return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end(); };
    EXPECT_TRUE(contains(plain, first));
    EXPECT_TRUE(contains(plain, second));
    // A fresh stream over the second key's values alone gives other bytes.
    Bytes secondOnly;
    for (const Record& r : objects[2].records)
        if (r.flags & 1)
            secondOnly.insert(secondOnly.end(), r.value.begin(), r.value.end());
    // The second key's bytes were enciphered at a later place of the stream. Started from the
    // beginning, the key stream does not fit them, which shows that it isn't restarted for each
    // object.
    EXPECT_FALSE(contains(rc4(secondOnly), second));

    // Read back by a new token after a login.
    FileToken again;
    ASSERT_EQ(again.Load(100, m_path.c_str()), CKR_OK);
    // Before the login only the public key k3 is visible; k1 and k2 are there but not listed.
    EXPECT_EQ(Find(again, {{CKA_CLASS, Ulong(CKO_SECRET_KEY)}}).size(), 1u);
    ASSERT_EQ(again.Login(CKU_USER, Pin("4711")), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> k2 = Find(again, {{CKA_ID, Text("k2")}});
    ASSERT_EQ(k2.size(), 1u);
    CAttributes everything;
    // An empty list with the last argument true fetches the attributes of the object without
    // naming them.
    ASSERT_EQ(again.GetAttributeValue(k2[0], everything, true), CKR_OK);
    EXPECT_EQ(Value(everything, CKA_VALUE), second);

    // Destroying the first private key keeps the second readable: the
    // stream is laid anew.
    const std::vector<CK_OBJECT_HANDLE> k1 = Find(again, {{CKA_ID, Text("k1")}});
    ASSERT_EQ(k1.size(), 1u);
    ASSERT_EQ(again.DestroyObject(k1[0]), CKR_OK);
    FileToken third;
    ASSERT_EQ(third.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(third.Login(CKU_USER, Pin("4711")), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> left = Find(third, {{CKA_ID, Text("k2")}});
    ASSERT_EQ(left.size(), 1u);
    CAttributes read;
    ASSERT_EQ(third.GetAttributeValue(left[0], read, true), CKR_OK);
    EXPECT_EQ(Value(read, CKA_VALUE), second);
}

// Builds a file by hand that has never been protected, to show that loading takes it over without
// loss: the object stays byte for byte, and only the wrapping, the object count and the added
// token-info object are new.
TEST_F(TokenFileTest, PlainFilesAreReadAndRewrittenProtected)
{
    // A version 6.9 image with no PIN and one public data object.
    Bytes image = {6, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xD0, 0, 1};
    const std::vector<std::pair<uint32_t, Bytes>> records = {{CKA_CLASS, Ulong(CKO_DATA)},
                                                             {CKA_TOKEN, Flag(true)},
                                                             {CKA_PRIVATE, Flag(false)},
                                                             {CKA_LABEL, Text("plain one")},
                                                             {CKA_VALUE, Text("kept")}};
    // The object head: five records, private flag 0. Each record below follows with type, flags 0
    // (not enciphered), length and value.
    image.push_back(static_cast<uint8_t>(records.size()));
    image.push_back(0);
    for (const auto& r : records)
    {
        PutBig32(image, r.first);
        PutBig32(image, 0);
        PutBig32(image, static_cast<uint32_t>(r.second.size()));
        image.insert(image.end(), r.second.begin(), r.second.end());
    }
    WriteAll(m_path, image);

    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_FALSE(token.IsWriteProtected());
    const std::vector<CK_OBJECT_HANDLE> found = Find(token, {{CKA_LABEL, Text("plain one")}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Attribute(token, found[0], CKA_VALUE), Text("kept"));
    // Loading added the token-info object: the file is now protected and
    // holds both objects; the stored count of 2000 rounds is kept.
    const Bytes file = ReadAll(m_path);
    EXPECT_NE(file[0] & 0x80, 0);
    const Bytes now = Unprotect(file);
    EXPECT_EQ(now[18], 0x07);
    EXPECT_EQ(now[19], 0xD0);
    EXPECT_EQ(ParseObjects(now).size(), 2u);
    // From offset 22 on, the old object's bytes must be unchanged, with the token-info object
    // placed behind them. In the header the count has gone from 1 to 2.
    EXPECT_EQ(Bytes(now.begin() + 22, now.begin() + static_cast<long>(image.size())),
              Bytes(image.begin() + 22, image.end()));
}

TEST_F(TokenFileTest, UnreadableFilesMakeTheTokenWriteProtectedAndStayAsTheyAre)
{
    struct Case
    {
        const char* what;
        Bytes content;
        const char* trace;
    };
    // A full header, so that the file is refused for its version and not for its length.
    Bytes version7(22, 0);
    version7[0] = 7;
    // A protected header announcing more than the file holds is read as a
    // plain file of an unknown version.
    const std::vector<Case> cases = {
        {"version 7", version7, "TokenVSC - Not a soft token object, or illegal version"},
        {"cut header", Bytes{6, 9, 0, 0}, "TokenVSC - Failed to read token from file"},
        {"cut protected file",
         Bytes{0x80, 0, 0, 64, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4},
         "illegal version"},
    };
    for (const Case& c : cases)
    {
        WriteAll(m_path, c.content);
        // The capture must start before Load, which writes the traces looked for.
        TraceCapture trace;
        FileToken token;
        // Load succeeds even for a file it can't read. The token stays present but write
        // protected, so nothing may replace a content it did not understand; the comparisons below
        // check this before and after a refused write.
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK) << c.what;
        EXPECT_TRUE(token.IsWriteProtected()) << c.what;
        EXPECT_TRUE(trace.Contains(c.trace)) << c.what;
        EXPECT_TRUE(trace.Contains("TokenVSC - Token error, will be write protected")) << c.what;
        EXPECT_EQ(ReadAll(m_path), c.content) << c.what;
        EXPECT_EQ(Create(token, Data("refused")), CKR_TOKEN_WRITE_PROTECTED) << c.what;
        EXPECT_EQ(ReadAll(m_path), c.content) << c.what;
    }
}

TEST_F(TokenFileTest, TheFirstLoginTakesOnlyAPinWithinTheTokensRules)
{
    // Digits only (rule 4), at most 8 characters; at least 2 by default.
    m_config.Global("[SoftToken]\nPinMaxLen=8\nPinType=4\n");
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.ulMinPinLen, 2u);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    struct Case
    {
        const char* what;
        std::string pin;
        CK_RV expected;
    };
    // Length is answered with CKR_PIN_LEN_RANGE, a wrong character with CKR_PIN_INVALID. The PIN
    // with a leading NUL has five characters, within 2 to 8, yet counts as a length error. Its
    // literal is split in two because "\02580" would be read as the octal escape \025 and then 80.
    const std::vector<Case> cases = {
        {"empty", "", CKR_PIN_LEN_RANGE},
        {"one character", "7", CKR_PIN_LEN_RANGE},
        {"a NUL first",
         std::string("\0"
                     "2580",
                     5),
         CKR_PIN_LEN_RANGE},
        {"nine characters", "123456789", CKR_PIN_LEN_RANGE},
        {"letters", "25ab", CKR_PIN_INVALID},
    };
    const Bytes before = ReadAll(m_path);
    for (const Case& c : cases)
    {
        EXPECT_EQ(token.Login(CKU_USER, Pin(c.pin)), c.expected) << c.what;
        EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr)) << c.what;
        // No PIN was set, in memory or in the file.
        EXPECT_EQ(ReadAll(m_path), before) << c.what;
        // A second token loads the file after each refusal, so a PIN that had been stored only
        // half would show there. The salt at offsets 2 to 9 must still be zero.
        FileToken other;
        ASSERT_EQ(other.Load(100, m_path.c_str()), CKR_OK);
        const Bytes image = Image();
        ASSERT_GE(image.size(), 22u);
        EXPECT_EQ(Bytes(image.begin() + 2, image.begin() + 10), Bytes(8, 0)) << c.what;
    }
    ASSERT_EQ(token.Login(CKU_USER, Pin("2580")), CKR_OK);
    const Bytes image = Image();
    EXPECT_NE(Bytes(image.begin() + 2, image.begin() + 10), Bytes(8, 0));
    ASSERT_EQ(token.Logout(), CKR_OK);
    // The refused PINs are now wrong PINs, not new ones.
    EXPECT_EQ(token.Login(CKU_USER, Pin("7")), CKR_PIN_INCORRECT);
    EXPECT_EQ(token.Login(CKU_USER, Pin("2580")), CKR_OK);
}

// ---- Damaged files -------------------------------------------------------------------------

struct timespec ModificationTime(const std::string& path)
{
    // Starts as zeros, so a stat that fails gives time 0, which does not match the time the test
    // has set.
    struct stat status
    {
    };
    stat(path.c_str(), &status);
    return status.st_mtim;
}

// Takes one good file, makes many damaged ones from it, each with a single change, and expects the
// same for each: nothing served, nothing written. Damage is done either to the deciphered image,
// stored plain, or to the protected bytes themselves.
TEST_F(TokenFileTest, DamagedFilesAreRefusedAndLeftAsTheyAre)
{
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("2580")), CKR_OK);
        ASSERT_EQ(Create(token, SecretKey("k1", Bytes(16, 0x5A))), CKR_OK);
        CK_OBJECT_HANDLE open = 0;
        ASSERT_EQ(Create(token, Data("open", false, Text("public value")), &open), CKR_OK);
        // The image ends inside its last cipher block, so that the block
        // holds fill bytes.
        if (Image().size() % 8 == 0)
        {
            // One more character in the value makes the image one byte longer, so its length no
            // longer divides by 8.
            CAttributes change;
            Fill(change, {{CKA_VALUE, Text("public value!")}});
            ASSERT_EQ(token.SetAttributeValue(open, change), CKR_OK);
        }
    }
    const Bytes file = ReadAll(m_path);
    const Bytes image = Unprotect(file);
    // The cases on the announced length and the last block need fill bytes to be there; without
    // them they would test something else.
    ASSERT_NE(image.size() % 8, 0u);
    ASSERT_EQ(image[21], 3);
    std::vector<size_t> objects;
    std::vector<std::pair<size_t, size_t>> records; // record offset, its object's offset
    // Walks the good image once and notes where each object and record starts, so that the cases
    // can aim at single fields. Offsets stay valid for the copies, as each case starts from the
    // undamaged bytes.
    for (size_t at = 22, i = 0; i < image[21]; ++i)
    {
        objects.push_back(at);
        const size_t object = at;
        const unsigned count = image[at];
        at += 2;
        for (unsigned r = 0; r < count; ++r)
        {
            records.emplace_back(at, object);
            at += 12 + Big32(&image[at + 8]);
        }
    }

    struct Case
    {
        std::string what;
        Bytes content;
        // The file loads, but its PIN check fails: the right PIN is refused.
        bool pinOnly = false;
    };
    std::vector<Case> cases;
    // Stores the changed image without protection. Plain files are accepted, so the token's check
    // of the structure is reached directly and no cipher text has to be made again.
    auto plain = [&](const std::string& what, auto change, bool pinOnly = false)
    {
        Bytes damaged = image;
        change(damaged);
        cases.push_back({"plain: " + what, damaged, pinOnly});
    };
    // Changes the protected file as it lies on disk, for damage to the length field and the cipher
    // text.
    auto wrapped = [&](const std::string& what, auto change)
    {
        Bytes damaged = file;
        change(damaged);
        cases.push_back({"protected: " + what, damaged});
    };
    // Overwrites four bytes in place, high byte first, whereas PutBig32 appends.
    auto put32 = [](Bytes& bytes, size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    plain("version 7", [](Bytes& b) { b[0] = 7; });
    // Salt, verifier and iteration count are not part of the structure, so such a file loads, but
    // the verifier worked out from the right PIN no longer matches.
    plain(
        "salt", [](Bytes& b) { b[2] ^= 1; }, true);
    plain(
        "verifier", [](Bytes& b) { b[17] ^= 0x80; }, true);
    // 0x20 ^ 0x40 = 0x60, so the count becomes 0x6000 = 24576 instead of 8192, and another key
    // results.
    plain(
        "iteration count", [](Bytes& b) { b[18] ^= 0x40; }, true);
    plain("reserved byte", [](Bytes& b) { b[20] = 1; });
    // With 3 objects in the image, a count of 4 makes the reader look for an object behind the
    // end, and a count of 2 leaves bytes unread. 200 is also above the limit of 128.
    plain("one object more", [](Bytes& b) { ++b[21]; });
    plain("one object less", [](Bytes& b) { --b[21]; });
    plain("no objects", [](Bytes& b) { b[21] = 0; });
    plain("200 objects", [](Bytes& b) { b[21] = 200; });
    for (size_t i = 0; i < objects.size(); ++i)
    {
        const size_t at = objects[i];
        const std::string name = "object " + std::to_string(i);
        plain(name + " record count up", [at](Bytes& b) { ++b[at]; });
        plain(name + " record count down", [at](Bytes& b) { --b[at]; });
        // The flag is 0 or 1 in a good file; 2 is neither.
        plain(name + " private flag", [at](Bytes& b) { b[at + 1] = 2; });
    }
    for (size_t i = 0; i < records.size(); ++i)
    {
        // The lambdas copy the offset with an initializer, as a structured binding itself can't be
        // captured in C++17. Copies are needed for the sake of clarity in the loop, where each
        // case has its own offset.
        const auto [at, object] = records[i];
        const uint32_t length = Big32(&image[at + 8]);
        const std::string name = "record " + std::to_string(i);
        plain(name + " length up", [&, at = at, length](Bytes& b) { put32(b, at + 8, length + 1); });
        // A length of 0 is left out: one less would wrap to 0xFFFFFFFF, which is a different kind
        // of damage.
        if (length)
            plain(name + " length down", [&, at = at, length](Bytes& b) { put32(b, at + 8, length - 1); });
        // Flipping this bit changes the length by 0x10000000, far more than the file holds.
        plain(name + " length high byte", [at = at](Bytes& b) { b[at + 8] ^= 0x10; });
        // A type from the module's own range, which does not belong in a file.
        plain(name + " internal type", [&, at = at](Bytes& b) { put32(b, at, 0xFFFF0004); });
        // The first record of an object starts right behind the 2-byte head and has none before
        // it.
        if (at != object + 2)
            plain(name + " type of the record before",
                  [&, at = at, first = object + 2](Bytes& b)
                  {
                      size_t before = first;
                      // Goes from record to record until the next one would start at the damaged
                      // one. Copying the type found there gives one object the same attribute
                      // twice.
                      while (before + 12 + Big32(&b[before + 8]) < at)
                          before += 12 + Big32(&b[before + 8]);
                      put32(b, at, Big32(&b[before]));
                  });
    }
    plain("last byte cut", [](Bytes& b) { b.pop_back(); });
    plain("one byte more", [](Bytes& b) { b.push_back(0); });
    plain("header cut", [](Bytes& b) { b.resize(21); });
    // In CBC a changed cipher block garbles the whole plain block made from it, here the last one
    // with the end of the image and the fill bytes.
    wrapped("last block", [](Bytes& b) { b.back() ^= 0x01; });
    wrapped("last block, first byte", [](Bytes& b) { b[b.size() - 8] ^= 0x80; });
    // With one byte less announced, the last byte of the image falls among the fill bytes; with
    // one more, a fill byte is taken for image.
    wrapped("length one less", [&](Bytes& b) { put32(b, 0, Big32(b.data()) - 1); });
    wrapped("length one more", [&](Bytes& b) { put32(b, 0, Big32(b.data()) + 1); });
    // Keeps the mark of a protected file but announces an image of 0 bytes.
    wrapped("length cleared", [&](Bytes& b) { put32(b, 0, 0x80000000u); });
    wrapped("last block cut", [](Bytes& b) { b.resize(b.size() - 8); });
    wrapped("last byte cut", [](Bytes& b) { b.pop_back(); });
    wrapped("one block more", [](Bytes& b) { b.insert(b.end(), 8, 0); });
    wrapped("header only", [](Bytes& b) { b.resize(4); });
    cases.push_back({"empty file", {}});
    cases.push_back({"one byte", {6}});

    for (const Case& c : cases)
    {
        WriteAll(m_path, c.content);
        // An old time, so that any rewrite shows.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        // Sets access and modification time to a moment long past. The content alone would not
        // betray a rewrite with the same bytes.
        ASSERT_EQ(utimensat(AT_FDCWD, m_path.c_str(), old, 0), 0);
        {
            // The scope ends before the file is compared, so a write made when the token is
            // destroyed would show as well.
            TraceCapture trace;
            FileToken token;
            ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK) << c.what;
            if (c.pinOnly)
                EXPECT_EQ(token.Login(CKU_USER, Pin("2580")), CKR_PIN_INCORRECT) << c.what;
            else
            {
                EXPECT_TRUE(token.IsWriteProtected()) << c.what;
                EXPECT_TRUE(trace.Contains("TokenVSC - Token error, will be write protected")) << c.what;
                CK_TOKEN_INFO info;
                ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
                // With both flags clear an application sees neither a usable token nor a PIN to
                // ask for.
                EXPECT_EQ(info.flags & (CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED), 0u) << c.what;
                EXPECT_TRUE(Find(token, {}).empty()) << c.what;
                // The right PIN must not open the damaged file either, and the objects are
                // searched again afterwards, in case the login made some of them visible.
                EXPECT_NE(token.Login(CKU_USER, Pin("2580")), CKR_OK) << c.what;
                EXPECT_TRUE(Find(token, {}).empty()) << c.what;
                EXPECT_NE(Create(token, Data("refused")), CKR_OK) << c.what;
                EXPECT_NE(token.InitToken(Pin("2580"), CBuffer()), CKR_OK) << c.what;
            }
            // Called for its effect only: looking for changes must not rewrite the file.
            token.HasChanged();
        }
        EXPECT_EQ(ReadAll(m_path), c.content) << c.what;
        const struct timespec now = ModificationTime(m_path);
        EXPECT_EQ(now.tv_sec, old[0].tv_sec) << c.what;
    }
    // The file as it was is served again.
    WriteAll(m_path, file);
    // Shows that the refusals came from the damage: the original bytes, put back, open with the
    // same PIN and give the key's value.
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(token.Login(CKU_USER, Pin("2580")), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> keys = Find(token, {{CKA_ID, Text("k1")}});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Attribute(token, keys[0], CKA_VALUE), Bytes(16, 0x5A));
}

// ---- PIN failures ------------------------------------------------------------------------

TEST_F(TokenFileTest, WrongPinsBlockUntilTheBlockTimeHasPassed)
{
    // Three wrong PINs block for 10 minutes.
    m_config.Global("[SoftToken]\nPinFailure=" + std::to_string(3 | (10 << 8)) + "\n");
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    }
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    TraceCapture trace;
    EXPECT_EQ(token.Login(CKU_USER, Pin("0000")), CKR_PIN_INCORRECT);
    EXPECT_EQ(token.Login(CKU_USER, Pin("0001")), CKR_PIN_INCORRECT);
    // The third wrong PIN already gets the answer for a blocked PIN, not only the attempt after
    // it.
    EXPECT_EQ(token.Login(CKU_USER, Pin("0002")), CKR_PIN_LOCKED);
    EXPECT_TRUE(trace.Contains("TokenVSC - Pin blocked until '"));
    // PinFailure here sets a limit and a block time but no delay factor, so no login has to wait.
    EXPECT_TRUE(FileToken::waits.empty());

    char until[16];
    // The block time of 10 minutes, in seconds, counted from the injected clock.
    const time_t end = FileToken::now + 600;
    struct tm parts;
    gmtime_r(&end, &parts);
    // 14 digits, a Z and the terminator fill the 16 characters exactly.
    std::strftime(until, sizeof until, "%Y%m%d%H%M%SZ", &parts);
    // The end of the block can be read as an object with this label, which also needs no login.
    const std::vector<CK_OBJECT_HANDLE> blocked = Find(token, {{CKA_LABEL, Text("BlockedDate")}});
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(Attribute(token, blocked[0], CKA_VALUE), Text(until));

    // The right PIN is refused until then, also in another process.
    EXPECT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_PIN_LOCKED);
    EXPECT_TRUE(trace.Contains("TokenVSC - Pin already blocked"));
    // A token that saw none of the wrong PINs refuses too, so the block is kept outside the first
    // token's memory.
    FileToken other;
    ASSERT_EQ(other.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_EQ(other.Login(CKU_USER, Pin("1357")), CKR_PIN_LOCKED);
    // Nor may the token be reset meanwhile.
    EXPECT_EQ(other.InitToken(Pin("1357"), CBuffer()), CKR_PIN_LOCKED);

    // One second past the 600 of the block. The clock is put back at the end, as it is shared with
    // later tests.
    FileToken::now += 601;
    EXPECT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    FileToken::now -= 601;
}

TEST_F(TokenFileTest, WrongPinsInProcessesOfTheirOwnBlockTheToken)
{
    // Three wrong PINs block for 10 minutes.
    m_config.Global("[SoftToken]\nPinFailure=" + std::to_string(3 | (10 << 8)) + "\n");
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    }
    // One login in a process of its own, whose clock is ahead by some
    // seconds; the result of the login as the exit code.
    const auto loginElsewhere = [&](const std::string& pin, time_t ahead) -> int
    {
        // The child has its own copy of the clock, so moving it ahead there leaves the parent's
        // time alone.
        const pid_t child = fork();
        if (child == 0)
        {
            FileToken::now += ahead;
            FileToken token;
            if (token.Load(100, m_path.c_str()) != CKR_OK)
                _exit(255);
            // An exit code carries 8 bits, and the codes expected here fit: CKR_PIN_INCORRECT is
            // 0xA0 and CKR_PIN_LOCKED 0xA4. _exit ends the child at once, without the cleanup and
            // reports of the test program it was forked from.
            _exit(static_cast<int>(token.Login(CKU_USER, Pin(pin))));
        }
        // -1 does not count as a normal exit, so a wait that never filled in the status can't be
        // taken for exit code 0.
        int status = -1;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    };
    // The PIN state a token newly opened here shows.
    const auto state = [&]
    {
        // A new token for each question, so the answer comes from what is stored and not from what
        // an earlier token remembered. The mask leaves just the three PIN flags.
        FileToken token;
        EXPECT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        CK_TOKEN_INFO info;
        EXPECT_EQ(token.GetTokenInfo(&info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    };
    // A token loaded before any wrong PIN, as a program that keeps running
    // holds it: it shows the PIN state of the file as it is now, and the
    // block holds for it too.
    FileToken running;
    ASSERT_EQ(running.Load(100, m_path.c_str()), CKR_OK);
    const auto runningState = [&]
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(running.GetTokenInfo(&info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    };
    // With a limit of 3 the flags go from none, to a low count after one wrong PIN, to low count
    // and final try after two, to locked alone after three.
    EXPECT_EQ(state(), 0u);
    EXPECT_EQ(loginElsewhere("0000", 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(state(), CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(loginElsewhere("0001", 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(state(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(runningState(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(loginElsewhere("0002", 0), CKR_PIN_LOCKED);
    EXPECT_EQ(state(), CKF_USER_PIN_LOCKED);
    EXPECT_EQ(runningState(), CKF_USER_PIN_LOCKED);
    EXPECT_EQ(loginElsewhere("0003", 0), CKR_PIN_LOCKED);
    // The right PIN is refused until the block time has passed.
    EXPECT_EQ(loginElsewhere("1357", 0), CKR_PIN_LOCKED);
    EXPECT_EQ(running.Login(CKU_USER, Pin("1357")), CKR_PIN_LOCKED);
    // 599 seconds is still within the 600 of the block, 601 is past it. The successful login at
    // 601 also clears the count, as the flags read afterwards show.
    EXPECT_EQ(loginElsewhere("1357", 599), CKR_PIN_LOCKED);
    EXPECT_EQ(loginElsewhere("1357", 601), CKR_OK);
    // The parent's clock has to follow before it looks, since the children moved only their own.
    FileToken::now += 601;
    EXPECT_EQ(state(), 0u);
    EXPECT_EQ(runningState(), 0u);
    EXPECT_EQ(running.Login(CKU_USER, Pin("1357")), CKR_OK);
    FileToken::now -= 601;
    // The count is the owner's alone.
    struct stat status
    {
    };
    // The count lies beside the token file, under the same name with .pinfail added, which is how
    // separate processes come to share it.
    ASSERT_EQ(stat((m_path + ".pinfail").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Puts a symbolic link where the count file would be created and checks that a wrong PIN neither
// writes through it nor goes uncounted.
TEST_F(TokenFileTest, TheFailureCountFollowsNoLink)
{
    m_config.Global("[SoftToken]\nPinFailure=5\n");
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    }
    const std::string victim = m_config.Path("victim");
    WriteAll(victim, Text("untouched"));
    // The link must be in place before the first wrong PIN; the login above was a right one.
    ASSERT_EQ(symlink(victim.c_str(), (m_path + ".pinfail").c_str()), 0);
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_EQ(token.Login(CKU_USER, Pin("0000")), CKR_PIN_INCORRECT);
    // Counted in this process only.
    CK_TOKEN_INFO info;
    ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
    // The token falls back to counting in its own memory, so the flag shows although no count file
    // could be used.
    EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(ReadAll(victim), Text("untouched"));
}

// Without a limit (the default) wrong PINs never block: the token shows
// no count of them, however many there were, and the right PIN opens it.
TEST_F(TokenFileTest, WithoutALimitWrongPinsShowNoCount)
{
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    }
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    for (const char* wrong : {"0000", "0001", "0002", "0003"})
    {
        EXPECT_EQ(token.Login(CKU_USER, Pin(wrong)), CKR_PIN_INCORRECT);
        // Asked after each wrong PIN and not only at the end, so a flag that shows up in between
        // would be noticed.
        CK_TOKEN_INFO info;
        ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
        EXPECT_EQ(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u)
            << wrong;
    }
    EXPECT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
}

TEST_F(TokenFileTest, TheDelayFactorWaitsLongerAfterEachWrongPin)
{
    // PinFailure packs several settings into one number: the limit in the lowest byte, the block
    // minutes in the next and the delay factor in the top byte. 2 << 24 sets a factor of 2 and no
    // limit, so wrong PINs are slowed but do not block.
    m_config.Global("[SoftToken]\nPinFailure=" + std::to_string(2 << 24) + "\n");
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    ASSERT_EQ(token.Logout(), CKR_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(token.Login(CKU_USER, Pin("9999")), CKR_PIN_INCORRECT);
    // The wait grows by 198 ms with each wrong PIN in a row: 1 x 198, 2 x 198, 3 x 198.
    EXPECT_EQ(FileToken::waits, (std::vector<uint32_t>{198, 396, 594}));
    // The right PIN starts the count again.
    ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    ASSERT_EQ(token.Logout(), CKR_OK);
    EXPECT_EQ(token.Login(CKU_USER, Pin("9999")), CKR_PIN_INCORRECT);
    // After the reset the wait is that of a first failure again; had the count gone on, it would
    // be 4 x 198 = 792.
    EXPECT_EQ(FileToken::waits.back(), 198u);
}

TEST_F(TokenFileTest, InitTokenNeedsTheUserPinAndDeletesTheFile)
{
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    ASSERT_EQ(Create(token, Data("kept")), CKR_OK);
    const Bytes before = ReadAll(m_path);
    // A wrong PIN must be refused before anything is removed, so the file is compared with its
    // bytes from before.
    EXPECT_EQ(token.InitToken(Pin("0000"), CBuffer()), CKR_PIN_INCORRECT);
    EXPECT_EQ(ReadAll(m_path), before);

    TraceCapture trace;
    EXPECT_EQ(token.InitToken(Pin("1357"), CBuffer()), CKR_OK);
    EXPECT_FALSE(std::filesystem::exists(m_path));
    EXPECT_TRUE(trace.Contains("TokenVSC - File '" + m_path + "' removed"));
    // The token reports the loss of its file as a change, and Reinitialize then says it is no
    // longer present. The object is not reused; a new one has to load the path.
    EXPECT_TRUE(token.HasChanged());
    EXPECT_EQ(token.Reinitialize(), CKR_TOKEN_NOT_PRESENT);

    // The next start finds a new, empty token without PIN.
    FileToken fresh;
    ASSERT_EQ(fresh.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_TRUE(Find(fresh, {{CKA_LABEL, Text("kept")}}).empty());
    // Offset 2 is the start of the salt, which is zero as long as no PIN is set.
    EXPECT_EQ(Image()[2], 0);
}

TEST_F(TokenFileTest, TheDefaultPinLogsInAtLoadAndIsNeverTraced)
{
    {
        // The first login gives the token the default PIN. The token is then loaded again, because
        // the automatic login takes place in Load.
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("quintera")), CKR_OK);
    }
    {
        TraceCapture trace;
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        // With a null PIN this only asks for the state; with a PIN it also compares, as the
        // single-sign-on checks show.
        EXPECT_TRUE(token.IsLoggedIn(CKU_USER, nullptr));
        EXPECT_EQ(trace.All().find("quintera"), std::string::npos);
    }
    // Another default PIN in the configuration: no automatic login.
    m_config.Global("[SoftToken]\nDefaultPin=other-pin\n");
    // Only the configuration changes; the token keeps its PIN. Load now tries another one, and the
    // token stays closed.
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
}

// A token whose PIN is the default PIN is logged in from the start and asks
// no PIN; an application that logs in anyway (pkcs11-tool --login) gets its
// login, through the module and for pkcs11-tool.
TEST_F(TokenFileTest, ADefaultPinTokenAsksNoPinAndTakesTheApplicationsLogin)
{
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("quintera")), CKR_OK);
    }
    {
        // Goes through the module's C functions, as an application does. The token file written
        // above is the only thing carried over.
        LoadedModule module;
        CK_FUNCTION_LIST* functions = module.Functions();
        ASSERT_NE(functions, nullptr);
        ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(
            functions->C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
        CK_SESSION_INFO info;
        ASSERT_EQ(functions->C_GetSessionInfo(session, &info), CKR_OK);
        // The session is in the user state right after it is opened, without a C_Login.
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
        // No PIN is asked while so logged in.
        CK_TOKEN_INFO token;
        ASSERT_EQ(functions->C_GetTokenInfo(100, &token), CKR_OK);
        EXPECT_EQ(token.flags & CKF_LOGIN_REQUIRED, 0u);
        EXPECT_NE(token.flags & CKF_USER_PIN_INITIALIZED, 0u);
        // The application's own login takes the token's over; a second one
        // is one too many.
        CK_UTF8CHAR pin[] = "quintera";
        // The length 8 leaves out the terminator of the array, which would otherwise become part
        // of the PIN.
        EXPECT_EQ(functions->C_Login(session, CKU_USER, pin, 8), CKR_OK);
        ASSERT_EQ(functions->C_GetSessionInfo(session, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(functions->C_Login(session, CKU_USER, pin, 8), CKR_USER_ALREADY_LOGGED_IN);
        // Logged out, the token asks for its PIN again.
        ASSERT_EQ(functions->C_Logout(session), CKR_OK);
        ASSERT_EQ(functions->C_GetTokenInfo(100, &token), CKR_OK);
        EXPECT_NE(token.flags & CKF_LOGIN_REQUIRED, 0u);
        EXPECT_EQ(functions->C_Login(session, CKU_USER, pin, 8), CKR_OK);
        // Ends the module before pkcs11-tool loads it in a process of its own.
        EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
    }
    // All checks through the module have run by now; only the part with the tool is skipped.
    if (!cardsim::ToolInstalled("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool missing";
    cardsim::Tool tool("pkcs11-tool",
                       {"--module", ModulePath(), "--slot", "100", "--login", "--pin", "quintera", "-O"},
                       m_config.Path("pkcs11-tool.out"), cardsim::test::SanitizerEnvironment());
    EXPECT_EQ(tool.Wait(30000), 0) << tool.Output();
    // A successful exit is not enough: the list must also name the token-info object, which every
    // token file holds.
    EXPECT_NE(tool.Output().find("Soft Token Info"), std::string::npos) << tool.Output();
}

// ---- Objects ------------------------------------------------------------------------------

TEST_F(TokenFileTest, ObjectLimitAndPositions)
{
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    // Object 0 is the token-info object.
    std::vector<CK_OBJECT_HANDLE> handles;
    for (int i = 1; i < 10; ++i)
    {
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(Create(token, Data("object " + std::to_string(i)), &handle), CKR_OK);
        // The position is the object's index in the image, and with the token-info object at 0 the
        // first one created gets 1.
        EXPECT_EQ(Attribute(token, handle, CTokenVSC::kPositionAttribute), Ulong(i));
        // The path is stored with its terminator, hence one byte more than the string.
        EXPECT_EQ(Attribute(token, handle, CTokenVSC::kPathAttribute), Text(m_path + std::string(1, '\0')));
        handles.push_back(handle);
    }
    // handles[2] belongs to object 3. Objects 4 to 9 then move up by one, to positions 3 to 8,
    // while their handles stay the same.
    ASSERT_EQ(token.DestroyObject(handles[2]), CKR_OK);
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(Attribute(token, handles[static_cast<size_t>(i - 1)], CTokenVSC::kPositionAttribute),
                  Ulong(i - 1));
    EXPECT_EQ(token.ObjectsInImage(), 9u);
    // The positions match the file: a new token finds object 9 at 8.
    {
        FileToken again;
        ASSERT_EQ(again.Load(100, m_path.c_str()), CKR_OK);
        const std::vector<CK_OBJECT_HANDLE> ninth = Find(again, {{CKA_LABEL, Text("object 9")}});
        ASSERT_EQ(ninth.size(), 1u);
        EXPECT_EQ(Attribute(again, ninth[0], CTokenVSC::kPositionAttribute), Ulong(8));
        EXPECT_TRUE(Find(again, {{CKA_LABEL, Text("object 3")}}).empty());
    }

    // Starts from the 9 objects left, so 119 more bring the file to the 128 allowed. The next one
    // must be refused.
    for (CK_ULONG count = token.ObjectsInImage(); count < 128; ++count)
        ASSERT_EQ(Create(token, Data("filler")), CKR_OK) << count;
    TraceCapture trace;
    EXPECT_EQ(Create(token, Data("one more")), CKR_DEVICE_MEMORY);
    EXPECT_TRUE(trace.Contains("TokenVSC - Too many objects (128 allowed)"));
}

// A CKA_ID must be unique among the keys of one class. The test tries both ways to a duplicate,
// creating a key and changing one, and the two cases where an equal ID is allowed: another class,
// and the object itself.
TEST_F(TokenFileTest, KeysOfAClassNeedTheirOwnId)
{
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    CK_OBJECT_HANDLE first = 0;
    CK_OBJECT_HANDLE second = 0;
    ASSERT_EQ(Create(token, SecretKey("id-1", Bytes(16, 1)), &first), CKR_OK);
    TraceCapture trace;
    EXPECT_EQ(Create(token, SecretKey("id-1", Bytes(16, 2))), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(trace.Contains("TokenVSC - CKA_ID already used"));
    ASSERT_EQ(Create(token, SecretKey("id-2", Bytes(16, 3)), &second), CKR_OK);
    // A certificate may share a key's CKA_ID.
    EXPECT_EQ(Create(token, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                             {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                             {CKA_TOKEN, Flag(true)},
                             {CKA_ID, Text("id-1")},
                             {CKA_VALUE, MakeCertificate(CertificateSpec{})}}),
              CKR_OK);

    CAttributes change;
    Fill(change, {{CKA_ID, Text("id-1")}});
    EXPECT_EQ(token.SetAttributeValue(second, change), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(trace.Contains("TokenVSC - Specified CKA_ID already used"));
    // A key's own CKA_ID is no conflict; the change reaches the file.
    Fill(change, {{CKA_ID, Text("id-1")}, {CKA_LABEL, Text("renamed")}});
    EXPECT_EQ(token.SetAttributeValue(first, change), CKR_OK);
    // A new token reads from the file, so the label found there was written; the value shows that
    // the key itself was not harmed by the change.
    FileToken again;
    ASSERT_EQ(again.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(again.Login(CKU_USER, Pin("1357")), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> renamed = Find(again, {{CKA_LABEL, Text("renamed")}});
    ASSERT_EQ(renamed.size(), 1u);
    CAttributes read;
    ASSERT_EQ(again.GetAttributeValue(renamed[0], read, true), CKR_OK);
    EXPECT_EQ(Value(read, CKA_VALUE), Bytes(16, 1));
}

TEST_F(TokenFileTest, TokenInformationFollowsItsObject)
{
    // Lives outside the inner scope, so the number of the first token can be compared with that of
    // a token loaded later.
    std::string serial;
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        const std::vector<CK_OBJECT_HANDLE> info = Find(token, {{CKA_LABEL, Text("Soft Token Info")}});
        ASSERT_EQ(info.size(), 1u);
        const std::string before = Serial(token);
        // A 35-byte value of older files is extended with a new token
        // number at once.
        Bytes value = Attribute(token, info[0], CKA_VALUE);
        // Cuts the value behind the label (3 + 32 bytes) and so takes away the token number.
        value.resize(35);
        CAttributes change;
        Fill(change, {{CKA_VALUE, value}});
        ASSERT_EQ(token.SetAttributeValue(info[0], change), CKR_OK);
        // Read back at once: setting the short value has itself added the four bytes, leaving the
        // first 35 as they were given.
        const Bytes upgraded = Attribute(token, info[0], CKA_VALUE);
        ASSERT_EQ(upgraded.size(), 39u);
        EXPECT_EQ(Bytes(upgraded.begin(), upgraded.begin() + 35), value);
        serial = Serial(token);
        EXPECT_EQ(serial.substr(0, 4), "0609");
        char expected[32];
        std::snprintf(expected, sizeof expected, "0609%.10u  ", Big32(upgraded.data() + 35));
        EXPECT_EQ(serial, expected);
        EXPECT_NE(serial, before);

        // A new label in the value is the token's label at once.
        Bytes relabelled = upgraded;
        const std::string label = "Renamed token";
        // The label lies at offsets 3 to 34. It is filled with blanks first, so that no rest of
        // the longer old text stays behind the new one.
        std::fill(relabelled.begin() + 3, relabelled.begin() + 35, ' ');
        std::copy(label.begin(), label.end(), relabelled.begin() + 3);
        Fill(change, {{CKA_VALUE, relabelled}});
        ASSERT_EQ(token.SetAttributeValue(info[0], change), CKR_OK);
        EXPECT_EQ(Label(token), label + std::string(32 - label.size(), ' '));
    }
    // Both stay across reloads.
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    EXPECT_EQ(Serial(token), serial);
    EXPECT_EQ(Label(token).substr(0, 13), "Renamed token");
}

TEST_F(TokenFileTest, AFailedWriteLeavesTokenAndFileAsTheyWere)
{
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(Create(token, Data("kept", true, Text("value")), &kept), CKR_OK);
    const Bytes before = ReadAll(m_path);
    // A folder in place of the file: no write can replace it.
    std::filesystem::remove(m_path);
    std::filesystem::create_directory(m_path);
    EXPECT_EQ(Create(token, Data("lost")), CKR_TOKEN_WRITE_PROTECTED);
    CAttributes change;
    Fill(change, {{CKA_LABEL, Text("changed")}});
    EXPECT_EQ(token.SetAttributeValue(kept, change), CKR_TOKEN_WRITE_PROTECTED);
    // The token had to change its object before writing it. The old label shows that the change
    // was taken back in memory too.
    EXPECT_EQ(Attribute(token, kept, CKA_LABEL), Text("kept"));
    EXPECT_EQ(token.DestroyObject(kept), CKR_TOKEN_WRITE_PROTECTED);
    // A failed PIN change also ends the login.
    EXPECT_EQ(token.SetPin(CKU_USER, Pin("1357"), Pin("2468")), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_FALSE(token.IsLoggedIn(CKU_USER, nullptr));
    // The folder is empty and can be removed like a file; the saved bytes then bring back the
    // state before the failures.
    std::filesystem::remove(m_path);
    WriteAll(m_path, before);

    // The next write holds nothing of the failed changes, and the old PIN.
    ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    ASSERT_EQ(Create(token, Data("after")), CKR_OK);
    const std::vector<FileObject> objects = ParseObjects(Image());
    // The token-info object, "kept" and "after". If "lost" had stayed in memory, this write would
    // have carried it into the file.
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[2].Find(CKA_LABEL)->value, Text("after"));
    FileToken again;
    ASSERT_EQ(again.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(again.Login(CKU_USER, Pin("1357")), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> found = Find(again, {{CKA_LABEL, Text("kept")}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Attribute(again, found[0], CKA_VALUE), Text("value"));
}

// Kills a process in the middle of its writes, at four different moments, and loads the file after
// each. Whatever the moment, the file must be complete: either the state before the interrupted
// write or the one after it.
TEST_F(TokenFileTest, AKilledWriterLeavesTheOldOrTheNewToken)
{
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
    }
    for (int round = 0; round < 4; ++round)
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // Large objects: each write replaces a file of megabytes.
            FileToken writer;
            writer.Load(100, m_path.c_str());
            // Each object adds 512 KiB and the file is replaced as a whole, so writes grow longer
            // and a kill is likely to fall into one.
            for (int i = 0; i < 40; ++i)
            {
                CAttributes pattern;
                Fill(pattern, Data("big", false, Bytes(512 * 1024, static_cast<uint8_t>(i))));
                auto object = std::make_unique<MyObject>();
                CK_OBJECT_HANDLE handle = 0;
                if (object->Validate(pattern) != CKR_OK ||
                    writer.CreateObject(std::move(object), &handle) != CKR_OK)
                    _exit(1);
            }
            _exit(0);
        }
        // The waits are 20, 57, 94 and 131 ms, so the rounds hit different stages of the writing.
        usleep(static_cast<useconds_t>(20000 + round * 37000));
        kill(child, SIGKILL);
        int status = 0;
        // The child must be gone before the file is read, or a last write could still get in
        // between. Its status isn't looked at, since it may also have finished before the signal.
        waitpid(child, &status, 0);

        FileToken reader;
        ASSERT_EQ(reader.Load(100, m_path.c_str()), CKR_OK);
        EXPECT_FALSE(reader.IsWriteProtected()) << round;
        EXPECT_EQ(reader.Login(CKU_USER, Pin("1357")), CKR_OK) << round;
        const std::vector<FileObject> objects = ParseObjects(Image());
        // Two independent readers, the test's own parser and the token, must agree on the number
        // of objects.
        EXPECT_EQ(objects.size(), reader.ObjectsInImage()) << round;
    }
}

TEST_F(TokenFileTest, AnotherTokenOnTheFileSeesTheChange)
{
    FileToken writer;
    ASSERT_EQ(writer.Load(100, m_path.c_str()), CKR_OK);
    FileToken reader;
    // Another slot number on the same path: the file, not the slot, ties the two tokens together.
    ASSERT_EQ(reader.Load(101, m_path.c_str()), CKR_OK);
    EXPECT_FALSE(reader.HasChanged());
    ASSERT_EQ(Create(writer, Data("news")), CKR_OK);
    TraceCapture trace;
    // HasChanged does more than compare: it reads the new content, so the search below finds the
    // object, and the next call reports nothing new.
    EXPECT_TRUE(reader.HasChanged());
    EXPECT_TRUE(trace.Contains("TokenVSC - File '" + m_path + "' updated"));
    EXPECT_EQ(Find(reader, {{CKA_LABEL, Text("news")}}).size(), 1u);
    EXPECT_FALSE(reader.HasChanged());
    // The own write is no change.
    ASSERT_EQ(Create(reader, Data("own")), CKR_OK);
    EXPECT_FALSE(reader.HasChanged());

    // A file no longer registered ends the token.
    m_config.Local("");
    // The write gives reader a change to notice; on looking again it finds its path no longer
    // registered.
    ASSERT_EQ(Create(writer, Data("late")), CKR_OK);
    EXPECT_TRUE(reader.HasChanged());
    EXPECT_EQ(reader.Reinitialize(), CKR_TOKEN_NOT_PRESENT);
}

// Two tokens on one file stand for two processes: the single-sign-on value
// goes through the cached-card service, so a login on one logs the other
// on, and a logout on one logs the other off.  In a child of its own, as
// the service's channel prefix is set for the process; the exit status
// names the first check that failed.
int SingleSignOnChecks(const std::string& path)
{
    // Comes before the service and the tokens, so that all of them use the prefix of this test's
    // configuration and not one fixed earlier in the process.
    HelperResetSharedPrefix();
    // Declared before the tokens and so destroyed after them: the service is there as long as
    // either token may call it.
    CachedCardServerProcess service;
    if (!service.Running())
        return 1;
    FileToken first;
    FileToken second;
    CConfig settings;
    if (first.Load(100, path.c_str()) != CKR_OK || second.Load(101, path.c_str()) != CKR_OK ||
        settings.OpenGlobal(0) != CKR_OK)
        return 2;
    // Both tokens read their setting from the same open configuration, which is closed only after
    // that. If the first can't be enabled, the second is not tried.
    const bool on =
        first.SetSingleSignOn("SoftToken", &settings) && second.SetSingleSignOn("SoftToken", &settings);
    settings.Close(true);
    if (!on)
        return 3;
    if (first.Login(CKU_USER, Pin("5150")) != CKR_OK)
        return 4;
    // second was never given a PIN; it can only have it from the service.
    if (!second.IsLoggedIn(CKU_USER, nullptr))
        return 5; // no auto logon
    if (first.Logout() != CKR_OK || second.IsLoggedIn(CKU_USER, nullptr))
        return 6; // no auto logoff
    // A PIN given with the question that is not the one logged in with
    // logs out, and so the other token too.
    const CBuffer wrong = Pin("5151");
    if (second.Login(CKU_USER, Pin("5150")) != CKR_OK || !first.IsLoggedIn(CKU_USER, nullptr))
        return 7;
    // The order matters: the question to second does the logging out, and only then is first
    // asked.
    if (second.IsLoggedIn(CKU_USER, &wrong) || first.IsLoggedIn(CKU_USER, nullptr))
        return 8;
    return 0;
}

TEST_F(TokenFileTest, SingleSignOnLogsTheOtherTokensOnAndOff)
{
    ScopedTempFolder keys;
    // The process number in the prefix keeps test programs that run at the same time on separate
    // channels.
    m_config.Global(std::string("[SingleSignOn]\nUseCache=1\nSharedPrefix=V") + std::to_string(getpid()) +
                    "-\n[SmartCard]\nNoDiskCache=1\n[SoftToken]\nSingleSignOnEnable=1\n");
    m_config.Environment().Set(DATA_PROTECTION_FOLDER_VARIABLE, keys.Path());
    // The fork comes after the configuration and the environment are set, so the child inherits
    // both.
    const pid_t child = fork();
    if (child == 0)
        _exit(SingleSignOnChecks(m_path));
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- The session token ----------------------------------------------------------------------

TEST_F(TokenFileTest, TheSessionTokenHasNoLoginAndNoFile)
{
    // The plain class, with a null path: such a token keeps its objects in memory only.
    CTokenVSC token;
    ASSERT_EQ(token.Load(100, nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_LOGIN_REQUIRED, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 14), "Virtual Token ");
    TraceCapture trace;
    EXPECT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_USER_PIN_NOT_INITIALIZED);
    EXPECT_TRUE(trace.Contains("TokenVSC - Token data missing"));
    EXPECT_EQ(token.Login(CKU_SO, Pin("1234")), CKR_USER_TYPE_INVALID);

    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(Create(token, Data("in memory"), &handle), CKR_OK);
    // Public, as there is no login that would allow a private key. The rule of unique IDs holds
    // here as well.
    ASSERT_EQ(Create(token, SecretKey("id", Bytes(16, 1), false)), CKR_OK);
    EXPECT_EQ(Create(token, SecretKey("id", Bytes(16, 2), false)), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Find(token, {{CKA_LABEL, Text("in memory")}}).size(), 1u);
    // For a token in memory Reinitialize must keep the objects, as there is no file to read them
    // from again.
    EXPECT_EQ(token.Reinitialize(), CKR_OK);
    EXPECT_EQ(Find(token, {{CKA_LABEL, Text("in memory")}}).size(), 1u);
    ASSERT_EQ(token.DestroyObject(handle), CKR_OK);
    EXPECT_TRUE(Find(token, {{CKA_LABEL, Text("in memory")}}).empty());
    EXPECT_FALSE(token.HasChanged());
    // No file anywhere in the configuration's folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_config.Folder()))
        EXPECT_NE(entry.path().extension(), ".tkn") << entry.path();
}

// ---- Files shared by processes -------------------------------------------------------------

// Two tokens on one file stand for two processes: each change reads first
// what the other wrote, and the handles of the store follow the file.
class SharedFileTest : public TokenFileTest
{
protected:
    // The labels of the file's objects, in file order.
    std::vector<std::string> FileLabels()
    {
        // Objects without a label or with an empty one are passed over, so the list may be shorter
        // than the number of objects in the file.
        std::vector<std::string> labels;
        for (const FileObject& object : ParseObjects(Image()))
            if (const Record* label = object.Find(CKA_LABEL); label && !label->value.empty())
                labels.emplace_back(label->value.begin(), label->value.end());
        return labels;
    }
    CK_OBJECT_HANDLE Handle(CTokenVSC& token, const std::string& label)
    {
        // 0 is no valid handle and stands for both "not found" and "found more than once"; tests
        // that need the object therefore use labels that occur once.
        const std::vector<CK_OBJECT_HANDLE> found = Find(token, {{CKA_LABEL, Text(label)}});
        return found.size() == 1 ? found[0] : 0;
    }
    // Names the temporary copies beside the token file.
    std::vector<std::string> Copies() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_config.Folder()))
            if (entry.path().filename().string().rfind("alpha.tkn.~", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }
    // A member, so that it can use the Find helper in the forked child.
    int FullDiskChecks(const std::string& folder, bool mountTmpfs);
};

// Lets two tokens change one file in turn, without telling each other. Each write has to take in
// the other's changes first, and a handle must keep naming its object although positions shift and
// objects vanish.
TEST_F(SharedFileTest, ChangesOfTheOtherAreKeptAndHandlesFollowTheirObjects)
{
    FileToken a;
    FileToken b;
    ASSERT_EQ(a.Load(100, m_path.c_str()), CKR_OK);
    // b is loaded before a has set the PIN, so what it holds in memory is out of date at its first
    // login.
    ASSERT_EQ(b.Load(101, m_path.c_str()), CKR_OK);
    ASSERT_EQ(a.Login(CKU_USER, Pin("1357")), CKR_OK);
    // b read the file before a set the PIN: its first login finds it set.
    EXPECT_EQ(b.Login(CKU_USER, Pin("2468")), CKR_PIN_INCORRECT);
    ASSERT_EQ(b.Login(CKU_USER, Pin("1357")), CKR_OK);

    CK_OBJECT_HANDLE a1 = 0;
    CK_OBJECT_HANDLE a2 = 0;
    CK_OBJECT_HANDLE a3 = 0;
    CK_OBJECT_HANDLE a4 = 0;
    ASSERT_EQ(Create(a, Data("a1"), &a1), CKR_OK);
    ASSERT_EQ(Create(a, SecretKey("a2", Bytes(16, 0xA2)), &a2), CKR_OK);
    ASSERT_EQ(Create(b, SecretKey("b1", Bytes(16, 0xB1))), CKR_OK);
    ASSERT_EQ(Create(a, Data("a3", true, Text("three")), &a3), CKR_OK);
    ASSERT_EQ(Create(a, Data("a4"), &a4), CKR_OK);
    // Six objects but four labels, as the keys a2 and b1 have none.
    EXPECT_EQ(FileLabels(), (std::vector<std::string>{"Soft Token Info", "a1", "a3", "a4"}));
    EXPECT_EQ(ParseObjects(Image()).size(), 6u);

    // b destroys a1 and changes a3 in place; a's handles of a2, a3 and a4
    // still name their objects, the one of a1 is gone.
    ASSERT_NE(Handle(b, "a1"), 0u);
    ASSERT_EQ(b.DestroyObject(Handle(b, "a1")), CKR_OK);
    CAttributes change;
    Fill(change, {{CKA_LABEL, Text("a3 by b")}});
    // b finds a3 only now: it was created after b's last write, and the destroy above made b read
    // the file again.
    ASSERT_EQ(b.SetAttributeValue(Handle(b, "a3"), change), CKR_OK);
    Fill(change, {{CKA_LABEL, Text("a4 by a")}});
    ASSERT_EQ(a.SetAttributeValue(a4, change), CKR_OK);
    EXPECT_EQ(a.DestroyObject(a1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Attribute(a, a3, CKA_LABEL), Text("a3 by b"));
    EXPECT_EQ(Attribute(a, a3, CKA_VALUE), Text("three"));
    // The order was info, a1, a2, b1, a3, a4, with a4 at 5. Without a1 it moves to 4.
    EXPECT_EQ(Attribute(a, a4, CTokenVSC::kPositionAttribute), Ulong(4));
    EXPECT_EQ(FileLabels(), (std::vector<std::string>{"Soft Token Info", "a3 by b", "a4 by a"}));
    ASSERT_EQ(a.DestroyObject(a2), CKR_OK);
    EXPECT_EQ(Find(b, {{CKA_ID, Text("b1")}}).size(), 1u);
    ASSERT_EQ(Create(b, Data("b2")), CKR_OK);
    // b learned the new label by its own create just above; the old one must be gone and not kept
    // beside it.
    EXPECT_EQ(Handle(b, "a4"), 0u);
    EXPECT_NE(Handle(b, "a4 by a"), 0u);

    // The secret values went through every merge under one RC4 stream.
    FileToken c;
    ASSERT_EQ(c.Load(102, m_path.c_str()), CKR_OK);
    ASSERT_EQ(c.Login(CKU_USER, Pin("1357")), CKR_OK);
    EXPECT_EQ(Find(c, {{CKA_ID, Text("a2")}}).size(), 0u);
    const std::vector<CK_OBJECT_HANDLE> b1 = Find(c, {{CKA_ID, Text("b1")}});
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_EQ(Attribute(c, b1[0], CKA_VALUE), Bytes(16, 0xB1));
    EXPECT_EQ(Attribute(c, Handle(c, "a3 by b"), CKA_VALUE), Text("three"));
    EXPECT_EQ(FileLabels(), (std::vector<std::string>{"Soft Token Info", "a3 by b", "a4 by a", "b2"}));
}

TEST_F(SharedFileTest, APinChangeOfTheOtherEndsTheLogin)
{
    FileToken a;
    FileToken b;
    ASSERT_EQ(a.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(a.Login(CKU_USER, Pin("1357")), CKR_OK);
    ASSERT_EQ(b.Load(101, m_path.c_str()), CKR_OK);
    ASSERT_EQ(b.Login(CKU_USER, Pin("1357")), CKR_OK);
    ASSERT_EQ(Create(a, SecretKey("k", Bytes(16, 7))), CKR_OK);
    // Another process's change under the same PIN keeps the login.
    ASSERT_EQ(Create(b, Data("public")), CKR_OK);
    ASSERT_EQ(Create(a, SecretKey("k2", Bytes(16, 8))), CKR_OK);
    EXPECT_TRUE(a.IsLoggedIn(CKU_USER, nullptr));

    ASSERT_EQ(b.SetPin(CKU_USER, Pin("1357"), Pin("2468")), CKR_OK);
    const Bytes file = ReadAll(m_path);
    // a still holds the key of the old PIN. Writing with it would leave secret values that the new
    // PIN can't open, so the create must fail, end the login and leave the file alone.
    EXPECT_NE(Create(a, SecretKey("k3", Bytes(16, 9))), CKR_OK);
    EXPECT_FALSE(a.IsLoggedIn(CKU_USER, nullptr));
    EXPECT_EQ(ReadAll(m_path), file);
    EXPECT_EQ(a.Login(CKU_USER, Pin("1357")), CKR_PIN_INCORRECT);
    ASSERT_EQ(a.Login(CKU_USER, Pin("2468")), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> keys = Find(a, {{CKA_ID, Text("k2")}});
    ASSERT_EQ(keys.size(), 1u);
    // k2 was written under the old PIN. That it can be read after a login with the new one shows
    // that the change of PIN enciphered the values anew.
    EXPECT_EQ(Attribute(a, keys[0], CKA_VALUE), Bytes(16, 8));
}

TEST_F(SharedFileTest, TheLimitCountsTheObjectsOfTheFile)
{
    FileToken a;
    FileToken b;
    ASSERT_EQ(a.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(b.Load(101, m_path.c_str()), CKR_OK);
    // 126 objects and the token-info object make 127, which leaves room for one.
    for (CK_ULONG count = 1; count < 127; ++count)
        ASSERT_EQ(Create(a, Data("a")), CKR_OK) << count;
    // b loaded the file when it held one object, yet its create is the 128th: the limit counts
    // what is in the file now.
    ASSERT_EQ(Create(b, Data("last")), CKR_OK);
    EXPECT_EQ(Create(a, Data("one more")), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Create(b, Data("one more")), CKR_DEVICE_MEMORY);
    EXPECT_EQ(ParseObjects(Image()).size(), 128u);
    // One place is free again, and b may use it although a made the room.
    ASSERT_EQ(a.DestroyObject(Handle(a, "last")), CKR_OK);
    EXPECT_EQ(Create(b, Data("again")), CKR_OK);
    EXPECT_EQ(FileLabels().back(), "again");
}

// A file nobody may write stays as it is, for every kind of write.
TEST_F(SharedFileTest, AReadOnlyFileGivesAWriteProtectedToken)
{
    CK_OBJECT_HANDLE kept = 0;
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
        ASSERT_EQ(token.Login(CKU_USER, Pin("1357")), CKR_OK);
        ASSERT_EQ(Create(token, Data("kept")), CKR_OK);
    }
    // Loaded before and after the file became read-only.
    FileToken before;
    ASSERT_EQ(before.Load(100, m_path.c_str()), CKR_OK);
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_read);
    const Bytes file = ReadAll(m_path);
    FileToken after;
    ASSERT_EQ(after.Load(101, m_path.c_str()), CKR_OK);
    EXPECT_TRUE(after.IsWriteProtected());
    // The protection is found at load, so the token loaded earlier does not know of it yet. It
    // must refuse all the same once it tries to write.
    EXPECT_FALSE(before.IsWriteProtected());
    for (FileToken* token : {&before, &after})
    {
        ASSERT_EQ(token->Login(CKU_USER, Pin("1357")), CKR_OK);
        kept = Handle(*token, "kept");
        ASSERT_NE(kept, 0u);
        CAttributes change;
        Fill(change, {{CKA_LABEL, Text("changed")}});
        // The entries of a braced list are evaluated in order, so the writes run from top to
        // bottom. The PIN change stands near the end because a failed one may end the login.
        const struct
        {
            const char* what;
            CK_RV rv;
        } writes[] = {
            {"create", Create(*token, Data("refused"))},
            {"set attribute", token->SetAttributeValue(kept, change)},
            {"destroy", token->DestroyObject(kept)},
            {"set pin", token->SetPin(CKU_USER, Pin("1357"), Pin("2468"))},
            {"init token", token->InitToken(Pin("1357"), CBuffer())},
        };
        for (const auto& w : writes)
            EXPECT_EQ(w.rv, CKR_TOKEN_WRITE_PROTECTED) << w.what;
        EXPECT_EQ(ReadAll(m_path), file);
        EXPECT_EQ(std::filesystem::status(m_path).permissions(), std::filesystem::perms::owner_read);
        // A refused write must not leave its temporary copy beside the file.
        EXPECT_TRUE(Copies().empty());
    }
    // A file shared with the group stays so when it is replaced.
    std::filesystem::permissions(
        m_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_write);
    FileToken shared;
    ASSERT_EQ(shared.Load(100, m_path.c_str()), CKR_OK);
    ASSERT_EQ(Create(shared, Data("shared")), CKR_OK);
    EXPECT_EQ(std::filesystem::status(m_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::group_write);
}

// The temporary copy "<file>.~<pid>-XXXXXX" of a writer that died goes at
// the next load; nothing else beside the file does.
TEST_F(SharedFileTest, CopiesOfWritersThatNoLongerRunGoAtLoad)
{
    {
        FileToken token;
        ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    }
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    // Waiting for the child frees its process number, so the names below carry the number of a
    // process that no longer runs.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // Four names that differ in one point each: a dead writer, a living one (this process), a
    // suffix of five characters instead of six, and a link. Only the first may be removed.
    const std::string deadCopy = "alpha.tkn.~" + std::to_string(dead) + "-a1B2c3";
    const std::string liveCopy = "alpha.tkn.~" + std::to_string(getpid()) + "-d4E5f6";
    const std::string shortName = "alpha.tkn.~" + std::to_string(dead) + "-a1B2c";
    const std::string link = "alpha.tkn.~" + std::to_string(dead) + "-LiNk00";
    const std::string target = m_config.Path("target");
    for (const std::string& name : {deadCopy, liveCopy, shortName})
        WriteAll(m_config.Path(name), ReadAll(m_path));
    WriteAll(target, Bytes{1, 2, 3});
    std::filesystem::create_symlink(target, m_config.Path(link));
    std::vector<std::string> kept = {liveCopy, shortName, link};
    // Only root can give a file to another user, so this case is added only then.
    if (geteuid() == 0)
    {
        // A copy of another user is not this user's to remove.
        const std::string foreign = "alpha.tkn.~" + std::to_string(dead) + "-x9Y8z7";
        WriteAll(m_config.Path(foreign), Bytes{1});
        ASSERT_EQ(chown(m_config.Path(foreign).c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }
    TraceCapture trace;
    FileToken token;
    ASSERT_EQ(token.Load(100, m_path.c_str()), CKR_OK);
    std::vector<std::string> left = Copies();
    // A folder is listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_TRUE(trace.Contains("TokenVSC - Removed '" + deadCopy + "' of a writer that no longer runs"));
    EXPECT_EQ(ReadAll(target), (Bytes{1, 2, 3}));
}

// A full disk or a file-size limit refuses the change but is no write
// protection.  In a child: the limit and the mount are its own.  The exit
// status names the first check that failed; 77: no mount possible.
int SharedFileTest::FullDiskChecks(const std::string& folder, bool mountTmpfs)
{
    if (mountTmpfs)
    {
        // Read before the namespaces change: in a new user namespace without a map the process
        // would see the overflow IDs instead of its own.
        const uid_t user = geteuid();
        const gid_t group = getegid();
        // Works directly with enough privileges. Otherwise a user namespace of its own gives the
        // child the right to mount.
        if (unshare(CLONE_NEWNS) != 0)
        {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return 77;
            // The kernel lets an unprivileged process write gid_map only after setgroups has been
            // denied, so this comes first. Each map line takes one ID to itself, for example "1000
            // 1000 1".
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << user << " " << user << " 1";
            std::ofstream("/proc/self/gid_map") << group << " " << group << " 1";
        }
        // Made private first, so that the mount that follows does not spread to the rest of the
        // system.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)
            return 77;
    }
    const std::string path = folder + "/full.tkn";
    FileToken token;
    // The small token and its PIN are written while there is still room; only the large object
    // later meets the limit.
    if (token.Load(100, path.c_str()) != CKR_OK || token.IsWriteProtected() ||
        token.Login(CKU_USER, Pin("1357")) != CKR_OK)
        return 1;
    CAttributes pattern;
    // 96 KiB is more than the 64 KiB file limit below, but fits into the 256 KiB file system once
    // the filler is gone.
    Fill(pattern, Data("big", true, Bytes(96 * 1024, 0x5A)));
    // CreateObject takes the object over, so the second attempt needs a new one from the same
    // template.
    auto make = [&]
    {
        auto object = std::make_unique<MyObject>();
        object->Validate(pattern);
        return object;
    };
    const std::string filler = folder + "/filler";
    if (mountTmpfs)
    {
        // Fills the file system up to its last bytes.
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        // Flushed after every block, so that a full disk shows at the write that meets it and ends
        // the loop.
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush())
        {
        }
    }
    else
    {
        // Writing past the limit raises this signal, which ends the process by default. Ignored,
        // it lets the write fail with an error that the token can answer.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 64 * 1024;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
    }
    const Bytes before = ReadAll(path);
    CK_OBJECT_HANDLE handle = 0;
    // The answer speaks of missing room and not of write protection: the state may pass, and the
    // token must stay writable for the second attempt.
    if (token.CreateObject(make(), &handle) != CKR_DEVICE_MEMORY)
        return 3;
    if (ReadAll(path) != before || token.IsWriteProtected())
        return 4;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("full.tkn.~", 0) == 0)
            return 5;
    // With room again the same change is made.
    if (mountTmpfs)
        std::filesystem::remove(filler);
    else
    {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // A process may raise its soft limit again up to the hard one without privileges; only the
        // soft one was lowered.
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 6;
    }
    if (token.CreateObject(make(), &handle) != CKR_OK)
        return 7;
    FileToken again;
    if (again.Load(101, path.c_str()) != CKR_OK || again.Login(CKU_USER, Pin("1357")) != CKR_OK ||
        Find(again, {{CKA_LABEL, Text("big")}}).size() != 1)
        return 8;
    return 0;
}

TEST_F(SharedFileTest, AFullDiskAnswersDeviceMemory)
{
    const struct
    {
        const char* what;
        bool tmpfs;
    } cases[] = {{"file size limit", false}, {"full tmpfs", true}};
    for (const auto& c : cases)
    {
        // Each case has a folder of its own, so the mount and the file of one can't disturb the
        // other.
        const std::string folder = m_config.Path(c.tmpfs ? "small" : "limited");
        std::filesystem::create_directories(folder);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(FullDiskChecks(folder, c.tmpfs));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << status;
        // Where mounting is not allowed the case is noted and passed over, without skipping the
        // whole test, so the result of the file size limit still counts.
        if (WEXITSTATUS(status) == 77)
        {
            std::cout << "[  NOTE    ] " << c.what << ": no tmpfs can be mounted here" << std::endl;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    }
}
} // namespace
