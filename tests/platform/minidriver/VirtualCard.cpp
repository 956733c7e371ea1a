// The virtual cards of the test minidriver: their folders and registration.
#include "platform/minidriver/VirtualCard.h"

#include "platform/CRegKey.h"
#include "platform/Minidriver.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vsc
{

namespace fs = std::filesystem;

namespace
{

// Keeps each virtual card as a folder: card.txt holds its settings, files its file system, and
// keys a PEM private key per container index and key spec. The store's methods go to disk at each
// call, so two stores on one folder see each other's changes. MakeVirtualCard fills a folder from
// a CardSpec, which ReadCardText can read from a text file. RegisterVirtualCard then links card,
// reader and device in the registry. The key methods load the PEM file, let OpenSSL do the RSA
// work and report failure as false.
bool ReadWhole(const std::string& path, Bytes& data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteWhole(const std::string& path, const Bytes& data)
{
    std::error_code ignored;
    // An error here needs no test of its own: without the parent directory the open below fails,
    // and the stream's state reports it.
    fs::create_directories(fs::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// A file or directory name the card may hold: no path separators, no "..".
bool SafeName(const char* name)
{
    if (!name || !name[0] || std::string(name) == "." || std::string(name) == "..")
        return false;
    // The dot names are refused only as whole names, so "a..b" passes.
    return std::string(name).find('/') == std::string::npos;
}

// Lowest byte first: 0x2400 is appended as 00 24 00 00.
void PutLittle32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool SetText(HKEY key, const char* name, const std::string& text)
{
    // The size of a REG_SZ value counts the terminating zero, hence the + 1: "abc" is stored as 4
    // bytes.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                          static_cast<uint32_t>(text.size() + 1)) == ERROR_SUCCESS;
}

bool SetBinary(HKEY key, const char* name, const Bytes& data)
{
    return RegSetValueExA(key, name, 0, REG_BINARY, data.data(), static_cast<uint32_t>(data.size())) ==
           ERROR_SUCCESS;
}

bool CreateKey(const std::string& path, CRegKey& key)
{
    // An existing key is opened rather than refused, so registering the same card again overwrites
    // its values.
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           key.Out(), nullptr) == ERROR_SUCCESS;
}

// A self-signed certificate of the key, DER.
bool MakeCertificate(EVP_PKEY* key, const std::string& serialHex, const std::string& commonName, Bytes& der)
{
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    BIGNUM* serial = nullptr;
    // BN_hex2bn returns the count of digits it read, so a serial that doesn't start with a hex
    // digit fails here.
    if (!cert || !BN_hex2bn(&serial, serialHex.c_str()))
        return false;
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(serial, nullptr);
    BN_free(serial);
    const bool set = integer && X509_set_serialNumber(cert.get(), integer);
    ASN1_INTEGER_free(integer);
    // Points into the certificate and is not freed on its own.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version 2 means X.509 v3, as the field counts from 0. The CN must be in the subject before
    // the subject is copied as issuer, and the signature comes last because it covers all the
    // other fields. The certificate is valid for 30 days from now.
    if (!set || !X509_set_version(cert.get(), 2) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name) || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30) || !X509_set_pubkey(cert.get(), key) ||
        !X509_sign(cert.get(), key, EVP_sha256()))
        return false;
    // The first call only measures the encoding.
    const int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0)
        return false;
    der.resize(static_cast<size_t>(length));
    // i2d_X509 moves the pointer past what it wrote, so it gets a copy and der keeps its start.
    unsigned char* at = der.data();
    return i2d_X509(cert.get(), &at) == length;
}

} // namespace

// An empty result means a refused name, which callers test before touching the disk. A null
// directory is the card's root: (null, "cardcf") gives files/cardcf, and ("mscp", "cmapfile")
// gives files/mscp/cmapfile.
std::string VirtualCardStore::FilePath(const char* directory, const char* file) const
{
    if (!SafeName(file) || (directory && !SafeName(directory)))
        return std::string();
    return m_folder + "/files/" + (directory ? std::string(directory) + "/" : std::string()) + file;
}

bool VirtualCardStore::ReadFile(const char* directory, const char* file, Bytes& data) const
{
    const std::string path = FilePath(directory, file);
    // The test for a regular file keeps a directory of that name from being opened as a stream.
    return !path.empty() && fs::is_regular_file(path) && ReadWhole(path, data);
}

// Replaces the whole file. WriteWhole makes a missing directory, so CreateDirectory need not come
// first.
bool VirtualCardStore::WriteFile(const char* directory, const char* file, const Bytes& data) const
{
    const std::string path = FilePath(directory, file);
    return !path.empty() && WriteWhole(path, data);
}

bool VirtualCardStore::FileExists(const char* directory, const char* file) const
{
    const std::string path = FilePath(directory, file);
    return !path.empty() && fs::is_regular_file(path);
}

bool VirtualCardStore::DirectoryExists(const char* directory) const
{
    // SafeName refuses null, so the root can't be asked for here, unlike in FilePath.
    return SafeName(directory) && fs::is_directory(m_folder + "/files/" + directory);
}

bool VirtualCardStore::CreateDirectory(const char* directory) const
{
    std::error_code error;
    // create_directories returns false without an error when the directory is already there; that
    // counts as success.
    return SafeName(directory) && (fs::create_directories(m_folder + "/files/" + directory, error) || !error);
}

bool VirtualCardStore::DeleteFile(const char* directory, const char* file) const
{
    const std::string path = FilePath(directory, file);
    std::error_code error;
    // remove returns false for an absent file, so deleting a file twice fails the second time.
    return !path.empty() && fs::remove(path, error);
}

// Without a card.txt the map is empty.
std::map<std::string, std::string> VirtualCardStore::Settings() const
{
    std::map<std::string, std::string> settings;
    std::ifstream in(m_folder + "/card.txt");
    std::string line;
    while (std::getline(in, line))
    {
        // Only the first blank separates, so a value may hold blanks: "userpin 12 34" gives "12
        // 34". A line without a blank is skipped, and of two lines with one key the later wins.
        const size_t blank = line.find(' ');
        if (blank != std::string::npos)
            settings[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return settings;
}

bool VirtualCardStore::SetSetting(const std::string& key, const std::string& value) const
{
    // Must come before the open below, which empties the file. The other settings are then written
    // back with the new one, in order of their names.
    std::map<std::string, std::string> settings = Settings();
    settings[key] = value;
    std::ofstream out(m_folder + "/card.txt", std::ios::trunc);
    for (const auto& [name, text] : settings)
        out << name << ' ' << text << '\n';
    return static_cast<bool>(out);
}

// Needs a setting of exactly 32 hex digits. On failure the caller's buffer is left as it was.
bool VirtualCardStore::Identifier(uint8_t identifier[16]) const
{
    const auto settings = Settings();
    const auto found = settings.find("identifier");
    Bytes bytes;
    if (found == settings.end() || !ParseHexText(found->second, bytes) || bytes.size() != 16)
        return false;
    std::copy(bytes.begin(), bytes.end(), identifier);
    return true;
}

// Index 3 with key spec 2 gives keys/03-2.pem. Indexes 0 to 99 each have their own file, and the
// two key specs of an index can exist side by side.
std::string VirtualCardStore::KeyPath(uint32_t index, uint32_t keySpec) const
{
    char name[32];
    std::snprintf(name, sizeof name, "/keys/%02u-%u.pem", index % 100u, keySpec);
    return m_folder + name;
}

bool VirtualCardStore::PublicKeyBlob(uint32_t index, uint32_t keySpec, Bytes& blob) const
{
    blob.clear();
    FILE* file = std::fopen(KeyPath(index, keySpec).c_str(), "r");
    if (!file)
        return false;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key)
        return false;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Each call allocates its number, since the pointers start as null. If the first fails, e
    // stays null, which BN_free accepts.
    const bool ok = EVP_PKEY_get_bn_param(key, "n", &n) && EVP_PKEY_get_bn_param(key, "e", &e);
    const uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    EVP_PKEY_free(key);
    if (ok)
    {
        // BLOBHEADER, RSAPUBKEY ("RSA1"), the modulus little-endian.
        blob = {0x06, 0x02, 0x00, 0x00};
        // Key spec 1 is the exchange key and gets its own algorithm id; any other value gets that
        // of a signature key.
        PutLittle32(blob, keySpec == 1 ? 0xA400u : 0x2400u);
        // Written lowest byte first this is 52 53 41 31, the text "RSA1".
        PutLittle32(blob, 0x31415352u);
        PutLittle32(blob, bits);
        PutLittle32(blob, static_cast<uint32_t>(BN_get_word(e)));
        // Fixed width after a 20-byte head: a 2048-bit key gives 256 bytes and a blob of 276.
        // BN_bn2lebinpad fills up with zeros when the number is shorter.
        Bytes modulus(bits / 8);
        BN_bn2lebinpad(n, modulus.data(), static_cast<int>(modulus.size()));
        blob.insert(blob.end(), modulus.begin(), modulus.end());
    }
    BN_free(n);
    BN_free(e);
    return ok;
}

namespace
{

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ContextPointer = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using NumberPointer = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// An absent or unreadable file gives an empty pointer, which callers must test.
KeyPointer ReadKey(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    return KeyPointer(key, EVP_PKEY_free);
}

// Written without a cipher, so ReadKey needs no passphrase. An existing key file is replaced.
bool WriteKey(const std::string& path, EVP_PKEY* key)
{
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    FILE* file = std::fopen(path.c_str(), "w");
    const bool written = file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (file)
        std::fclose(file);
    return written;
}

// A little-endian number of the blob.
NumberPointer LittleNumber(const uint8_t* at, size_t length)
{
    // BN_clear_free wipes the number on release, as the primes and exponents here are private.
    return NumberPointer(BN_lebin2bn(at, static_cast<int>(length), nullptr), BN_clear_free);
}

} // namespace

bool VirtualCardStore::HasKey(uint32_t index, uint32_t keySpec) const
{
    return fs::is_regular_file(KeyPath(index, keySpec));
}

// No digest is set on the context, so data is padded and signed as it stands: the caller hashes
// and adds any DigestInfo. The padding takes at least 11 bytes, which leaves 245 for a 2048-bit
// key.
bool VirtualCardStore::SignPkcs1(uint32_t index, uint32_t keySpec, const Bytes& data, Bytes& signature) const
{
    KeyPointer key = ReadKey(KeyPath(index, keySpec));
    if (!key)
        return false;
    ContextPointer context(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, data.data(), data.size()) <= 0)
        return false;
    // The first call gave the largest possible size; the second sets the real one, and the buffer
    // is cut to it.
    signature.resize(length);
    if (EVP_PKEY_sign(context.get(), signature.data(), &length, data.data(), data.size()) <= 0)
        return false;
    signature.resize(length);
    return true;
}

// A null hash selects PKCS #1 v1.5 padding and the label is then unused. Otherwise OAEP is used
// with that hash for both the label and the mask function, and an unknown hash name fails.
bool VirtualCardStore::Decrypt(uint32_t index, uint32_t keySpec, const Bytes& cipher, const char* hash,
                               const Bytes& label, Bytes& plain) const
{
    KeyPointer key = ReadKey(KeyPath(index, keySpec));
    if (!key)
        return false;
    ContextPointer context(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0)
        return false;
    if (hash)
    {
        const EVP_MD* md = EVP_get_digestbyname(hash);
        if (!md || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), md) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), md) <= 0)
            return false;
        if (!label.empty())
        {
            // The context takes ownership of the label it is given, so it needs a copy from
            // OpenSSL's own allocator.
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            if (!copy ||
                EVP_PKEY_CTX_set0_rsa_oaep_label(context.get(), copy, static_cast<int>(label.size())) <= 0)
            {
                // The context didn't take the copy, so it is still ours to free; null is accepted.
                OPENSSL_free(copy);
                return false;
            }
        }
    }
    else if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
        return false;
    size_t length = 0;
    if (EVP_PKEY_decrypt(context.get(), nullptr, &length, cipher.data(), cipher.size()) <= 0)
        return false;
    // The first length is only an upper bound. The plain text is shorter because of the padding,
    // hence the second resize.
    plain.resize(length);
    if (EVP_PKEY_decrypt(context.get(), plain.data(), &length, cipher.data(), cipher.size()) <= 0)
        return false;
    plain.resize(length);
    return true;
}

// A key already stored under this index and key spec is replaced.
bool VirtualCardStore::GenerateKey(uint32_t index, uint32_t keySpec, uint32_t bits) const
{
    KeyPointer key(EVP_RSA_gen(bits), EVP_PKEY_free);
    return key && WriteKey(KeyPath(index, keySpec), key.get());
}

// Reads a private key blob: a 20-byte head, then little-endian n, p, q, dp, dq, qinv and, in the
// longer form, d. n and d take bits / 8 bytes each, the others half of that.
bool VirtualCardStore::ImportPrivateKeyBlob(uint32_t index, uint32_t keySpec, const uint8_t* blob,
                                            size_t length) const
{
    // The length is tested first, as the head is read up to byte 19 below.
    if (!blob || length < 20 || blob[0] != 7 || blob[1] != 2)
        return false;
    const uint32_t magic = blob[8] | blob[9] << 8 | blob[10] << 16 | static_cast<uint32_t>(blob[11]) << 24;
    const uint32_t bits = blob[12] | blob[13] << 8 | blob[14] << 16 | static_cast<uint32_t>(blob[15]) << 24;
    const uint32_t exponent =
        blob[16] | blob[17] << 8 | blob[18] << 16 | static_cast<uint32_t>(blob[19]) << 24;
    const size_t full = bits / 8, half = bits / 16;
    // The magic is "RSA2" in little-endian order. Bits must divide by 16 so that the halves are
    // whole bytes. The length must fit exactly, which keeps the reads below inside the blob: for
    // 2048 bits 20 + 7 * 128 = 916 bytes without d, or 20 + 9 * 128 = 1172 with it.
    if (magic != 0x32415352u || bits == 0 || bits % 16 || exponent == 0 ||
        (length != 20 + 7 * half && length != 20 + 9 * half))
        return false;
    const uint8_t* at = blob + 20;
    NumberPointer n = LittleNumber(at, full);
    NumberPointer p = LittleNumber(at + full, half);
    NumberPointer q = LittleNumber(at + full + half, half);
    NumberPointer dp = LittleNumber(at + full + 2 * half, half);
    NumberPointer dq = LittleNumber(at + full + 3 * half, half);
    NumberPointer qinv = LittleNumber(at + full + 4 * half, half);
    NumberPointer e(BN_new(), BN_clear_free);
    NumberPointer d(nullptr, BN_clear_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn(BN_CTX_new(), BN_CTX_free);
    if (!n || !p || !q || !dp || !dq || !qinv || !e || !bn || !BN_set_word(e.get(), exponent))
        return false;
    if (length == 20 + 9 * half)
        d = LittleNumber(at + full + 5 * half, full);
    else
    {
        // d = e^-1 mod (p - 1)(q - 1).
        NumberPointer p1(BN_dup(p.get()), BN_clear_free), q1(BN_dup(q.get()), BN_clear_free);
        NumberPointer phi(BN_new(), BN_clear_free);
        if (!p1 || !q1 || !phi || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
            !BN_mul(phi.get(), p1.get(), q1.get(), bn.get()))
            return false;
        // Null when e has no inverse, which the test of d below catches. With p = 5, q = 11 and e
        // = 3, phi is 40 and d is 27, as 3 * 27 = 81 = 2 * 40 + 1.
        d.reset(BN_mod_inverse(nullptr, e.get(), phi.get(), bn.get()));
    }
    // The parts must make one key: n = p q.
    NumberPointer product(BN_new(), BN_clear_free);
    if (!d || !product || !BN_mul(product.get(), p.get(), q.get(), bn.get()) ||
        BN_cmp(product.get(), n.get()) != 0)
        return false;
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    // The builder keeps pointers to the numbers, so they must stay alive until
    // OSSL_PARAM_BLD_to_param has copied them.
    if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
        return false;
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build.get());
    ContextPointer context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    const bool built = params && context && EVP_PKEY_fromdata_init(context.get()) > 0 &&
                       EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params) > 0;
    // Freed on success and failure alike; the new key has its own copy of the values.
    OSSL_PARAM_free(params);
    KeyPointer key(made, EVP_PKEY_free);
    if (!built || !key)
        return false;
    // The CRT values must agree with the key (the full check), as a card
    // checks them.
    ContextPointer check(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!check || EVP_PKEY_check(check.get()) <= 0)
        return false;
    // Written only after every check, so a refused blob leaves an existing key file as it was.
    return WriteKey(KeyPath(index, keySpec), key.get());
}

bool VirtualCardStore::DeleteKeys(uint32_t index) const
{
    std::error_code ignored;
    // Two statements rather than one || of the calls, which would leave the second key in place
    // once the first was removed. True means that at least one existed.
    const bool exchange = fs::remove(KeyPath(index, 1), ignored);
    const bool signature = fs::remove(KeyPath(index, 2), ignored);
    return exchange || signature;
}

bool MakeVirtualCard(const std::string& folder, const CardSpec& spec, std::vector<Bytes>* certificates)
{
    std::error_code ignored;
    // Made up front, since neither SetSetting nor the fopen of the key files below creates
    // directories.
    fs::create_directories(folder + "/keys", ignored);
    fs::create_directories(folder + "/files/mscp", ignored);
    VirtualCardStore store(folder);
    if (!store.SetSetting("identifier", spec.identifierHex) || !store.SetSetting("userpin", spec.userPin) ||
        !store.SetSetting("adminkey", spec.adminKeyHex) || !store.SetSetting("tries", "3") ||
        !store.WriteFile(nullptr, "cardcf", spec.cacheFile))
        return false;
    Bytes map;
    if (certificates)
        certificates->clear();
    for (size_t index = 0; index < spec.containers.size(); ++index)
    {
        const ContainerSpec& container = spec.containers[index];
        // One container record of 86 bytes: the name in two-byte characters from 0, the flags at
        // 80, the signature key's size at 82 and the exchange key's at 84.
        Bytes record(86, 0);
        // At most 39 characters fill bytes 0 to 77, so bytes 78 and 79 stay zero and end the name.
        for (size_t i = 0; i < container.name.size() && i < 39; ++i)
            record[2 * i] = static_cast<uint8_t>(container.name[i]);
        record[80] = container.flags;
        const size_t at = container.keySpec == 1 ? 84 : 82;
        // Low byte first: 2048 bits is 0x0800, stored as 00 08.
        record[at] = static_cast<uint8_t>(container.bits);
        record[at + 1] = static_cast<uint8_t>(container.bits >> 8);
        map.insert(map.end(), record.begin(), record.end());

        EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(container.bits));
        if (!key)
            return false;
        // The file is numbered by the container's position, which is also that of its record in
        // the map, so the two must stay in step.
        FILE* file = std::fopen(store.KeyPath(static_cast<uint32_t>(index), container.keySpec).c_str(), "w");
        const bool written = file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
        if (file)
            std::fclose(file);
        Bytes certificate;
        bool made = written;
        // An empty serial means a container with a key but no certificate.
        if (made && !container.certificateSerial.empty())
        {
            made = MakeCertificate(key, container.certificateSerial, container.commonName, certificate);
            Bytes stored = certificate;
            if (made && container.compress)
            {
                // compressBound gives the worst case for the buffer; compress2 then sets length to
                // the bytes really used.
                uLongf length = compressBound(static_cast<uLong>(certificate.size()));
                Bytes stream(length);
                made = compress2(stream.data(), &length, certificate.data(),
                                 static_cast<uLong>(certificate.size()), 9) == Z_OK;
                // The stored form starts with 01 00 and the uncompressed size in two bytes, low
                // byte first: 800 bytes is 0x0320, stored as 20 03. The size must therefore stay
                // below 65536.
                stored = {0x01, 0x00, static_cast<uint8_t>(certificate.size()),
                          static_cast<uint8_t>(certificate.size() >> 8)};
                stored.insert(stored.end(), stream.begin(), stream.begin() + static_cast<ptrdiff_t>(length));
            }
            char name[8];
            // Key spec 1 at index 0 gives "kxc00", key spec 2 at index 3 gives "ksc03".
            std::snprintf(name, sizeof name, "%s%02zu", container.keySpec == 1 ? "kxc" : "ksc", index % 100);
            made = made && store.WriteFile("mscp", name, stored);
        }
        // Freed before the test of made, so that the failure path releases it too.
        EVP_PKEY_free(key);
        if (!made)
            return false;
        // The plain DER even when the stored file is compressed, and an empty entry for a
        // container without a certificate, so positions match the containers.
        if (certificates)
            certificates->push_back(certificate);
    }
    // The map is written last, once every container has its files. Without containers it is an
    // empty file.
    return store.WriteFile("mscp", "cmapfile", map);
}

// error must not be null: each failure writes its reason there. Settings that the file doesn't
// name keep the values the caller passed in.
bool ReadCardText(const std::string& path, CardSpec& spec, std::string& friendly, std::string* error)
{
    std::ifstream in(path);
    if (!in)
    {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::string rest;
        // Drops the blanks after the key and takes the rest of the line whole, so a friendly name
        // may hold blanks.
        std::getline(words >> std::ws, rest);
        if (key == "friendly")
            friendly = rest;
        else if (key == "identifier")
            spec.identifierHex = rest;
        else if (key == "userpin")
            spec.userPin = rest;
        else if (key == "adminkey")
            spec.adminKeyHex = rest;
        else if (key == "container")
        {
            ContainerSpec container;
            std::string serial, option;
            std::istringstream fields(rest);
            // "container Sign 2 2048 0A1B compress" makes a 2048-bit signature key with a
            // compressed certificate of serial 0A1B. A serial of "-" stands for no certificate,
            // and the name can't contain blanks.
            if (!(fields >> container.name >> container.keySpec >> container.bits >> serial) ||
                (container.keySpec != 1 && container.keySpec != 2))
            {
                *error = "line " + std::to_string(number) + ": container <name> <1|2> <bits> <serial|->";
                return false;
            }
            container.certificateSerial = serial == "-" ? "" : serial;
            container.commonName = container.name;
            container.compress = (fields >> option) && option == "compress";
            spec.containers.push_back(container);
        }
        else
        {
            *error = "line " + std::to_string(number) + ": unknown setting \"" + key + "\"";
            return false;
        }
    }
    if (friendly.empty())
        *error = "no friendly name";
    return !friendly.empty();
}

// Three linked entries: the card by its ATR, the reader with its device instance id, and the
// device under that id with the friendly name. A lookup goes from reader name to instance id to
// friendly name.
bool RegisterVirtualCard(const Registration& registration)
{
    CRegKey card, reader, device;
    // All bits set, so every byte of the ATR counts in a match. Cards differ only in their number
    // and check bytes and would be confused under a looser mask.
    Bytes mask(registration.atr.size(), 0xFF);
    return CreateKey(std::string(kSmartCardsKey) + "\\" + registration.cardName, card) &&
           SetBinary(card.Get(), "ATR", registration.atr) && SetBinary(card.Get(), "ATRMask", mask) &&
           SetText(card.Get(), kCardModuleValue, registration.minidriver) &&
           SetText(card.Get(), "VirtualCardFolder", registration.folder) &&
           CreateKey(std::string(kSmartCardReadersKey) + "\\" + registration.readerName, reader) &&
           SetText(reader.Get(), "DeviceInstanceId", registration.instanceId) &&
           CreateKey(std::string(kDeviceEnumKey) + "\\" + registration.instanceId, device) &&
           SetText(device.Get(), "FriendlyName", registration.friendlyName);
}

// Results are dropped, so an absent entry doesn't keep the others from being removed.
void UnregisterVirtualCard(const Registration& registration)
{
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kSmartCardsKey) + "\\" + registration.cardName).c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE,
                   (std::string(kSmartCardReadersKey) + "\\" + registration.readerName).c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE,
                   (std::string(kDeviceEnumKey) + "\\" + registration.instanceId).c_str());
}

// The reverse of HexText, accepting both cases: "0A1b" gives 0A 1B. Empty text succeeds with no
// bytes, and an odd number of digits fails. After a failure out may hold the bytes read so far.
bool ParseHexText(const std::string& text, Bytes& out)
{
    out.clear();
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1)
            return false;
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

std::string HexText(const uint8_t* bytes, size_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i)
    {
        // High half first: 0xA4 gives "A4".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

Bytes VirtualCardAtr(uint16_t number)
{
    // T0: TD1 follows, six historical bytes; TD1: T=0, TD2 follows; TD2: T=1.
    Bytes atr = {0x3B,
                 0x86,
                 0x80,
                 0x01,
                 'u',
                 'v',
                 'n',
                 'V',
                 static_cast<uint8_t>(number >> 8),
                 static_cast<uint8_t>(number)};
    // The check byte makes the XOR of everything after the first byte zero, and is required
    // because T=1 is offered. For number 1 the bytes 86 80 01 75 76 6E 56 00 01 give 3D, and the
    // ATR is 11 bytes long.
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    atr.push_back(check);
    return atr;
}

} // namespace vsc
