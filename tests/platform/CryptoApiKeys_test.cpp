// The keys of the CryptoAPI stand-in: generation, the PUBLICKEYBLOB layout,
// signatures and decryptions that OpenSSL checks, certificates kept with a
// key, the enumeration of containers and the container file itself.
#include "platform/CryptoApi.h"
#include "platform/LastError.h"

#include "pkcs11/frontend/OpenSslPublicKeys.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using p11test::Bytes;

} // namespace

// Points the key containers and the data protection at folders of the test's own, so that keys are
// made, sealed and read back without touching the user's.
class CryptoApiKeys : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.Set("UVN_REGISTRY", m_folder.Path() + "/registry");
        m_environment.Set("UVN_DPAPI_FOLDER", m_folder.Path() + "/dpapi");
    }

    // A new container with a key of the kind (exchange or signature) and bits.
    HCRYPTPROV NewKey(const char* container, uint32_t kind, uint32_t bits, uint32_t machine = 0)
    {
        // Uses EXPECT, because gtest's ASSERT macros can return only from functions without a
        // result.
        HCRYPTPROV provider = 0;
        EXPECT_TRUE(CryptAcquireContextA(&provider, container, MS_ENHANCED_PROV_A, PROV_RSA_FULL,
                                         CRYPT_NEWKEYSET | machine));
        HCRYPTKEY key = 0;
        // The upper 16 bits of the flags carry the key size: 1024 bits become 0x04000000.
        EXPECT_TRUE(CryptGenKey(provider, kind, bits << 16, &key)) << std::hex << GetLastError();
        // Gives up the handle only; the key stays in its container. The caller has to release the
        // provider that is returned.
        EXPECT_TRUE(CryptDestroyKey(key));
        return provider;
    }

    static Bytes Blob(HCRYPTPROV provider, uint32_t kind)
    {
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGetUserKey(provider, kind, &key));
        uint32_t size = 0;
        // The first call, without a buffer, yields the size for the second.
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
        Bytes blob(size);
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
        CryptDestroyKey(key);
        return blob;
    }

    // The OpenSSL key of a blob: modulus reversed from little-endian.
    static p11test::Key KeyOfBlob(const Bytes& blob)
    {
        uint32_t exponent = 0;
        // The exponent follows the 8-byte BLOBHEADER, the 4-byte magic and the 4-byte bit length,
        // hence offset 16.
        std::memcpy(&exponent, blob.data() + 16, 4);
        // Walking backwards turns the modulus big-endian as OpenSSL wants it, and stopping 20
        // bytes before the end leaves the head out.
        Bytes modulus(blob.rbegin(), blob.rend() - 20);
        Bytes e;
        // Collects the exponent from its highest byte down and skips leading zeros: 65537 becomes
        // 01 00 01. Zeros after the first non-zero byte are kept.
        for (int shift = 24; shift >= 0; shift -= 8)
            if (!e.empty() || (exponent >> shift) & 0xFF)
                e.push_back(uint8_t(exponent >> shift));
        return p11test::RsaPublicKey(modulus, e);
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
};

TEST_F(CryptoApiKeys, PublicKeyBlobHasTheWindowsLayout)
{
    for (uint32_t kind : {AT_KEYEXCHANGE, AT_SIGNATURE})
    {
        const std::string name = "blob" + std::to_string(kind);
        HCRYPTPROV provider = NewKey(name.c_str(), kind, 1024);
        const Bytes blob = Blob(provider, kind);
        // 20 bytes of head and 1024 / 8 = 128 bytes of modulus.
        ASSERT_EQ(blob.size(), 20u + 128u);
        // BLOBHEADER: type 6, version 2, reserved 0, CALG_RSA_KEYX (A400)
        // or CALG_RSA_SIGN (2400); RSAPUBKEY: "RSA1", 1024 bits, 65537.
        const Bytes head{0x06, 0x02, 0x00, 0x00, 0x00, uint8_t(kind == AT_KEYEXCHANGE ? 0xA4 : 0x24),
                         0x00, 0x00, 'R',  'S',  'A',  '1',
                         0x00, 0x04, 0x00, 0x00, 0x01, 0x00,
                         0x01, 0x00};
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20), head);
        // Little-endian modulus: the top byte is last and has its high bit.
        EXPECT_NE(blob.back() & 0x80, 0);
        EXPECT_TRUE(KeyOfBlob(blob));
        // A key of the other kind is not there.
        HCRYPTKEY none = 0;
        // The container got one key only, so asking for the other kind must fail rather than
        // return the key that is there.
        EXPECT_FALSE(
            CryptGetUserKey(provider, kind == AT_KEYEXCHANGE ? AT_SIGNATURE : AT_KEYEXCHANGE, &none));
        EXPECT_EQ(GetLastError(), NTE_NO_KEY);
        CryptReleaseContext(provider, 0);
    }
}

TEST_F(CryptoApiKeys, SignaturesAndDecryptionsAgreeWithOpenSsl)
{
    HCRYPTPROV provider = NewKey("crypt", AT_KEYEXCHANGE, 2048);
    const p11test::Key publicKey = KeyOfBlob(Blob(provider, AT_KEYEXCHANGE));
    ASSERT_TRUE(publicKey);
    // Pairs the provider's hash algorithm with OpenSSL's, so that each signature is verified under
    // the same digest name.
    const struct
    {
        ALG_ID algorithm;
        const EVP_MD* (*md)();
    } hashes[] = {{CALG_MD5, EVP_md5},
                  {CALG_SHA1, EVP_sha1},
                  {CALG_SHA_256, EVP_sha256},
                  {CALG_SHA_384, EVP_sha384},
                  {CALG_SHA_512, EVP_sha512}};
    for (const auto& hash : hashes)
    {
        // Any bytes of the right length serve as a digest here: the value is set, not computed,
        // and the same bytes go to the verification.
        Bytes value(EVP_MD_get_size(hash.md()), 0x5A);
        HCRYPTHASH handle = 0;
        ASSERT_TRUE(CryptCreateHash(provider, hash.algorithm, 0, 0, &handle));
        ASSERT_TRUE(CryptSetHashParam(handle, HP_HASHVAL, value.data(), 0));
        uint32_t size = 0;
        ASSERT_TRUE(CryptSignHashA(handle, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
        Bytes signature(size);
        ASSERT_TRUE(CryptSignHashA(handle, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &size));
        CryptDestroyHash(handle);
        // CryptoAPI returns signatures little-endian, while OpenSSL expects the highest byte
        // first.
        std::reverse(signature.begin(), signature.end());
        EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(verify), 1);
        EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING);
        // Makes the verification also check the algorithm identifier inside the PKCS#1 padding, so
        // a signature made under the wrong hash name fails even when the digest bytes match.
        EVP_PKEY_CTX_set_signature_md(verify, hash.md());
        EXPECT_EQ(EVP_PKEY_verify(verify, signature.data(), signature.size(), value.data(), value.size()), 1)
            << hash.algorithm;
        EVP_PKEY_CTX_free(verify);
    }
    // A signature key is not there to sign with.
    HCRYPTHASH handle = 0;
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &handle));
    const Bytes sha1(20, 1);
    ASSERT_TRUE(CryptSetHashParam(handle, HP_HASHVAL, sha1.data(), 0));
    // More than the 256 bytes a 2048-bit signature needs, so the refusal can only be about the
    // missing key and not about the buffer.
    uint32_t size = 512;
    Bytes signature(size);
    EXPECT_FALSE(CryptSignHashA(handle, AT_SIGNATURE, nullptr, 0, signature.data(), &size));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    CryptDestroyHash(handle);
    EXPECT_FALSE(CryptCreateHash(provider, CALG_SSL3_SHAMD5, 0, 0, &handle));

    // OpenSSL encrypts, the provider decrypts its little-endian block.
    const Bytes message{'s', 'e', 'c', 'r', 'e', 't'};
    EVP_PKEY_CTX* encrypt = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(encrypt), 1);
    EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_PKCS1_PADDING);
    // The size of the buffer for one block of a 2048-bit key: 2048 / 8 = 256.
    size_t length = 256;
    Bytes block(length);
    ASSERT_EQ(EVP_PKEY_encrypt(encrypt, block.data(), &length, message.data(), message.size()), 1);
    EVP_PKEY_CTX_free(encrypt);
    std::reverse(block.begin(), block.end());
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key));
    // Copied now, because the decryption below overwrites block with the plain text.
    Bytes damaged = block;
    uint32_t dataLength = static_cast<uint32_t>(block.size());
    // Takes the length of the encrypted block, 256, and gives back that of the message, 6.
    ASSERT_TRUE(CryptDecrypt(key, 0, true, 0, block.data(), &dataLength));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + dataLength), message);
    // Byte 0 is the lowest byte of the little-endian number. A changed bit there yields another
    // plain text, whose padding is expected not to hold.
    damaged[0] ^= 1;
    dataLength = static_cast<uint32_t>(damaged.size());
    EXPECT_FALSE(CryptDecrypt(key, 0, true, 0, damaged.data(), &dataLength));
    // The length must be that of the whole block; 100 instead of 256 gives the error for a bad
    // length.
    dataLength = 100;
    EXPECT_FALSE(CryptDecrypt(key, 0, true, 0, damaged.data(), &dataLength));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
}

TEST_F(CryptoApiKeys, KeySizesOutsideTheRangeAreRefused)
{
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, "sizes", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    // 256 lies below the sizes accepted and 8192 above them. 1020 lies between 512 and 2048, which
    // other tests use, but is no multiple of 8.
    for (uint32_t bits : {256u, 1020u, 8192u})
    {
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptGenKey(provider, AT_KEYEXCHANGE, bits << 16, &key)) << bits;
        EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    }
    HCRYPTKEY key = 0;
    // The size is a good one this time, so the error must come from the algorithm: a hash is no
    // kind of key.
    EXPECT_FALSE(CryptGenKey(provider, CALG_SHA1, 1024u << 16, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    CryptReleaseContext(provider, 0);
}

TEST_F(CryptoApiKeys, CertificatesStayWithTheirKey)
{
    HCRYPTPROV provider = NewKey("cert", AT_KEYEXCHANGE, 1024);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key));
    uint32_t size = 0;
    // A key starts without a certificate, and even the size query reports that.
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(GetLastError(), NTE_NOT_FOUND);
    // The length comes from the DER head; the bytes after it are not taken.
    const Bytes certificate{0x30, 0x03, 0x02, 0x01, 0x07, 0xEE, 0xEE};
    // The last argument is flags, not a length. The head 30 03 stands for 2 + 3 = 5 bytes, so the
    // two 0xEE bytes are left out.
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, certificate.data(), 0));
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);

    // Opened again after the release, so the certificate has to come from the container and not
    // from the old handle.
    ASSERT_TRUE(CryptAcquireContextA(&provider, "cert", nullptr, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key));
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    Bytes read(size);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, read.data(), &size, 0));
    EXPECT_EQ(read, Bytes(certificate.begin(), certificate.begin() + 5));
    // A well-formed element, but with tag 0x04 instead of the SEQUENCE tag 0x30 that starts a
    // certificate.
    const Bytes notDer{0x04, 0x01, 0x00};
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, notDer.data(), 0));
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
}

TEST_F(CryptoApiKeys, ContainersEnumerateByKeySetInNameOrder)
{
    // Created against the order expected below, so the list cannot pass by following the order of
    // creation.
    for (const char* name : {"b-user", "a-user"})
        CryptReleaseContext(NewKey(name, AT_KEYEXCHANGE, 512), 0);
    // UVN_REGISTRY holds both hives here: the machine's containers still
    // live in a folder of their own.
    CryptReleaseContext(NewKey("machine", AT_KEYEXCHANGE, 512, CRYPT_MACHINE_KEYSET), 0);
    const struct
    {
        uint32_t flags;
        std::vector<std::string> names;
    } sets[] = {{0, {"a-user", "b-user"}}, {CRYPT_MACHINE_KEYSET, {"machine"}}};
    for (const auto& set : sets)
    {
        HCRYPTPROV provider = 0;
        // Names no container: this handle serves only to list those of the user's or the machine's
        // key set.
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT | set.flags));
        std::vector<std::string> names;
        char name[64];
        for (uint32_t flags = CRYPT_FIRST;; flags = CRYPT_NEXT)
        {
            // Set again on each pass, as the call may change it and needs the buffer's full size.
            uint32_t size = sizeof name;
            if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<uint8_t*>(name), &size,
                                   flags))
                break;
            names.emplace_back(name);
        }
        // The loop ends on any failure; this tells the end of the list from an error halfway.
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_NO_MORE_ITEMS));
        EXPECT_EQ(names, set.names);
        CryptReleaseContext(provider, 0);
    }
}

TEST_F(CryptoApiKeys, KeyFilesAreOwnerOnlySealedAndNeverReachedThroughLinks)
{
    CryptReleaseContext(NewKey("sealed", AT_KEYEXCHANGE, 512), 0);
    const std::string folder = m_folder.Path() + "/registry/CryptoAPI";
    // The file name is the container's name written as two hex digits a byte, "s" being 73, so no
    // character of a name can act as part of a path.
    const std::string file = folder + "/7365616c6564.key"; // "sealed"
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ifstream in(file, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CryptContainerContent content;
    ASSERT_TRUE(CryptReadContainerFile(bytes.data(), bytes.size(), content));
    // The key is held in the data protection's sealed form, not as DER.
    ASSERT_GT(content.sealedKey[0].size(), 4u);
    EXPECT_EQ(std::string(content.sealedKey[0].begin(), content.sealedKey[0].begin() + 4), "UVP1");

    // A link in a container's place is not followed, for reading or writing.
    const std::string link = folder + "/6c696e6b.key"; // "link"
    // The target is a sound container file, so the link itself is the only reason to refuse it.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextA(&provider, "link", nullptr, PROV_RSA_FULL, 0));
    // The link also counts as a name already taken, so creating a container there fails with
    // NTE_EXISTS and leaves the target alone.
    EXPECT_FALSE(CryptAcquireContextA(&provider, "link", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
}

TEST(CryptoApiContainerFile, ReaderTakesOnlyWholeRecords)
{
    // The valid cases show the layout: "UVK1", then records of a type byte, a four-byte
    // little-endian length and the data. The third has 4 + 5 + 2 = 11 bytes.
    const struct
    {
        Bytes bytes;
        bool valid;
    } cases[] = {
        {{}, true},
        {{'U', 'V', 'K', '1'}, true},
        {{'U', 'V', 'K', '1', 0x01, 0x02, 0, 0, 0, 0xAA, 0xBB}, true},
        {{'U', 'V', 'K', '1', 0x11, 0x01, 0, 0, 0, 0x30}, true},
        {{'U', 'V', 'K', '2'}, false},
        {{'U', 'V', 'K'}, false},
        // A record longer than the file, an empty one, a cut head.
        {{'U', 'V', 'K', '1', 0x01, 0x03, 0, 0, 0, 0xAA, 0xBB}, false},
        {{'U', 'V', 'K', '1', 0x01, 0x00, 0, 0, 0, 0xAA}, false},
        {{'U', 'V', 'K', '1', 0x01, 0x01, 0}, false},
        // Unknown and repeated types.
        {{'U', 'V', 'K', '1', 0x03, 0x01, 0, 0, 0, 0xAA}, false},
        {{'U', 'V', 'K', '1', 0x21, 0x01, 0, 0, 0, 0xAA}, false},
        {{'U', 'V', 'K', '1', 0x02, 0x01, 0, 0, 0, 0xAA, 0x02, 0x01, 0, 0, 0, 0xBB}, false},
        // A length that wraps past the end.
        {{'U', 'V', 'K', '1', 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false},
    };
    for (const auto& c : cases)
    {
        CryptContainerContent content;
        EXPECT_EQ(CryptReadContainerFile(c.bytes.data(), c.bytes.size(), content), c.valid) << c.bytes.size();
        if (c.valid)
        {
            // Written back, sound content has its old size, 11 and 10 bytes in the cases with a
            // record. Four bytes are the mark alone, with no record to keep, and come back as
            // nothing, just like the empty file.
            EXPECT_EQ(CryptWriteContainerFile(content).size(), c.bytes.size() == 4 ? 0u : c.bytes.size());
        }
    }
}
