// What the loaded module writes to its trace and dump files when an
// application works with keys: a whole session (login, key generation,
// every attribute read, sign, encrypt and decrypt, wrap and unwrap) traced to
// a file, and the trace and every dump searched for the PIN, the key values
// and the plaintexts, raw and in hexadecimal of either case; the files'
// modes and planted links at their paths; and, with tracing off, the
// templates of the object and key calls left unread by the trace.
#include "ByteSupport.h"
#include "ModuleFixture.h"
#include "support/WatchedPage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{

namespace fs = std::filesystem;
using p11test::Bytes;
using p11test::Pattern;
using p11test::Text;

// The last test passes this where a session handle belongs and expects CKR_SESSION_HANDLE_INVALID,
// so it must never equal the handle of an open session.
constexpr CK_SESSION_HANDLE kNoSession = 0x7777;
// Exactly 12 characters, the piece length of FindSecret, so the PIN is searched for as a whole. A
// shorter or plainer PIN would be likelier to turn up in a trace by chance.
const char kPin[] = "Tr4ce-Pin-qZ";

// Reads in binary mode, so zero bytes and line ends in a dump arrive unchanged. A file that is
// missing or cannot be opened gives an empty string, the same as an empty file, so callers that
// expect no match also need a check that something was written.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Two digits for each byte with no separator, high half first: 0x0A becomes "0A" or "0a". The
// leading zero keeps the digit pairs aligned with the bytes, which a search for part of a value
// depends on.
std::string HexOf(const Bytes& bytes, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Permission bits of the path itself: lstat does not follow a link, so a link's own mode is
// reported and not that of its target. The mask removes the file type, so a regular file with
// st_mode 0100600 gives 0600. A missing path gives 0, which matches none of the modes the tests
// expect.
unsigned Mode(const std::string& path)
{
    struct stat info
    {
    };
    return lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
}

// A secret to look for, with what it is.
struct Secret
{
    std::string name;
    Bytes value;
};

// The first place where a piece of 12 bytes of the secret (or the whole of
// a shorter one) shows in the text, raw or as hexadecimal; empty when none.
std::string FindSecret(const std::string& text, const Secret& secret)
{
    // A value of 12 bytes or more is searched in overlapping windows of 12, so a partly written
    // key is found too: 32 bytes give the starts 0 to 20, 16 bytes the starts 0 to 4. An empty
    // value gives one empty window, which matches in any text, so a secret that could not be read
    // is reported as found.
    const size_t piece = std::min<size_t>(12, secret.value.size());
    for (size_t from = 0; from + piece <= secret.value.size(); ++from)
    {
        const Bytes part(secret.value.begin() + static_cast<long>(from),
                         secret.value.begin() + static_cast<long>(from + piece));
        // The hexadecimal forms match only digits that stand together and keep to one case; a
        // piece broken up by spaces or line ends is a different text.
        for (const std::string& form :
             {std::string(part.begin(), part.end()), HexOf(part, true), HexOf(part, false)})
        {
            // The message quotes up to 120 characters of the text, starting 40 before the match or
            // at the beginning when the match is nearer than that. As callers compare the result
            // with "", a failing test prints this excerpt.
            const size_t at = text.find(form);
            if (at != std::string::npos)
                return secret.name + " at byte " + std::to_string(from) + ": ..." +
                       text.substr(at > 40 ? at - 40 : 0, 120) + "...";
        }
    }
    return "";
}

// The helpers that return a value check with EXPECT, because the ASSERT macros can only be used in
// functions returning void. After a failed call they go on and return what they have, and the
// test's own comparisons then fail as well.
class ModuleTraceSecrets : public SoftTokenModuleTest
{
protected:
    // WrittenFiles looks for this file by its bare name, so the two must change together.
    std::string TracePath() const { return m_config.Path("trace.txt"); }

    void Login()
    {
        // The length leaves out the terminating zero that sizeof counts. A failed ASSERT leaves
        // only this helper, not the test that called it.
        ASSERT_EQ(m_functions->C_Login(m_session, CKU_USER,
                                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                                       sizeof kPin - 1),
                  CKR_OK);
    }

    // An attribute's value; empty when it cannot be read.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        return ReadAttribute(m_session, object, type);
    }

    // Reads every attribute of the object one by one, and all it has at
    // once with the class first.
    void ReadEverything(CK_OBJECT_HANDLE object)
    {
        // The class must stay the first entry: the combined read keeps this order, so its template
        // names the object's class ahead of CKA_VALUE and the private RSA parts, while the single
        // reads carry no class at all.
        static const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS,
                                                  CKA_TOKEN,
                                                  CKA_PRIVATE,
                                                  CKA_LABEL,
                                                  CKA_VALUE,
                                                  CKA_KEY_TYPE,
                                                  CKA_ID,
                                                  CKA_SENSITIVE,
                                                  CKA_ENCRYPT,
                                                  CKA_DECRYPT,
                                                  CKA_WRAP,
                                                  CKA_UNWRAP,
                                                  CKA_SIGN,
                                                  CKA_VERIFY,
                                                  CKA_DERIVE,
                                                  CKA_MODULUS,
                                                  CKA_MODULUS_BITS,
                                                  CKA_PUBLIC_EXPONENT,
                                                  CKA_PRIVATE_EXPONENT,
                                                  CKA_PRIME_1,
                                                  CKA_PRIME_2,
                                                  CKA_EXPONENT_1,
                                                  CKA_EXPONENT_2,
                                                  CKA_COEFFICIENT,
                                                  CKA_VALUE_LEN,
                                                  CKA_EXTRACTABLE,
                                                  CKA_LOCAL,
                                                  CKA_NEVER_EXTRACTABLE,
                                                  CKA_ALWAYS_SENSITIVE,
                                                  CKA_MODIFIABLE};
        std::vector<Bytes> values;
        std::vector<CK_ATTRIBUTE> all;
        for (CK_ATTRIBUTE_TYPE type : types)
        {
            Bytes value = Attribute(object, type);
            // Attributes the object lacks or does not give out are dropped here. One of them in
            // the combined template would make C_GetAttributeValue return an error, and the check
            // for CKR_OK below would fail.
            if (value.empty())
                continue;
            values.push_back(std::move(value));
            all.push_back({type, nullptr, 0});
        }
        // The two lists run in parallel, entry i of the template pointing into buffer i. The
        // pointers are filled in after both lists are complete, and each buffer has exactly the
        // length the single read returned.
        for (size_t i = 0; i < all.size(); ++i)
        {
            all[i].pValue = values[i].data();
            all[i].ulValueLen = values[i].size();
        }
        EXPECT_EQ(m_functions->C_GetAttributeValue(m_session, object, all.data(), all.size()), CKR_OK);
    }

    // One Init call and one single-part call in the chosen direction. The mechanism comes by value
    // because the interface wants a pointer to a non-const one, but its parameter is still the
    // caller's memory and must live until this returns.
    Bytes Crypt(bool encrypt, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& input)
    {
        EXPECT_EQ(encrypt ? m_functions->C_EncryptInit(m_session, &mechanism, key)
                          : m_functions->C_DecryptInit(m_session, &mechanism, key),
                  CKR_OK);
        Bytes in = input;
        // Room for padding or for a whole RSA block, which can be much longer than the input: 44
        // bytes of plaintext become 128 under a 1024-bit key.
        Bytes out(in.size() + 512);
        CK_ULONG length = out.size();
        EXPECT_EQ((encrypt ? m_functions->C_Encrypt : m_functions->C_Decrypt)(m_session, in.data(), in.size(),
                                                                              out.data(), &length),
                  CKR_OK);
        // A length beyond the buffer gives an empty result, so the vector is never enlarged with
        // bytes the module did not write.
        out.resize(length <= out.size() ? length : 0);
        return out;
    }

    Bytes Wrap(CK_MECHANISM mechanism, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key)
    {
        // The usual two calls: with a null buffer the module only reports the length, and the
        // second call fills a buffer of that size. The second call may lower the length, hence the
        // final resize.
        CK_ULONG length = 0;
        EXPECT_EQ(m_functions->C_WrapKey(m_session, &mechanism, wrapping, key, nullptr, &length), CKR_OK);
        Bytes wrapped(length);
        EXPECT_EQ(m_functions->C_WrapKey(m_session, &mechanism, wrapping, key, wrapped.data(), &length),
                  CKR_OK);
        wrapped.resize(length);
        return wrapped;
    }

    CK_OBJECT_HANDLE Unwrap(CK_MECHANISM mechanism, CK_OBJECT_HANDLE unwrapping, Bytes wrapped)
    {
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        // The new key is extractable so that the test can read its value back and compare it with
        // the original. It is a session object, so nothing is left on the token.
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                  {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                  {CKA_TOKEN, &no, sizeof no},
                                  {CKA_EXTRACTABLE, &yes, sizeof yes},
                                  {CKA_ENCRYPT, &yes, sizeof yes}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(m_functions->C_UnwrapKey(m_session, &mechanism, unwrapping, wrapped.data(), wrapped.size(),
                                           pattern, std::size(pattern), &key),
                  CKR_OK);
        return key;
    }

    // The trace file and every dump beside it and in the user's cache
    // folder, by path.
    std::vector<std::pair<std::string, std::string>> WrittenFiles()
    {
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string& folder : {m_config.Folder(), m_config.Path("cache/uvn")})
        {
            // With the error code, a folder that does not exist is an empty loop and not an
            // exception, so the cache folder need not have been created.
            std::error_code error;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
            {
                const std::string name = entry.path().filename().string();
                // rfind with position 0 can match only at the start, which makes it a test for the
                // prefix "~uvn". Subfolders are not entered.
                if (name == "trace.txt" || name.rfind("~uvn", 0) == 0)
                    files.emplace_back(entry.path().string(), ReadText(entry.path().string()));
            }
        }
        return files;
    }
};

TEST_F(ModuleTraceSecrets, ATracedSessionWritesNoKeyPinOrPlaintext)
{
    // Tracing is configured before the login, so the PIN passes through a traced call.
    Start("[Trace]\nFile=" + TracePath() + "\n");
    Login();
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;

    // An RSA pair whose private key may be read out.
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicPattern[] = {{CKA_TOKEN, &no, sizeof no},
                                    {CKA_ENCRYPT, &yes, sizeof yes},
                                    {CKA_VERIFY, &yes, sizeof yes},
                                    {CKA_WRAP, &yes, sizeof yes},
                                    {CKA_MODULUS_BITS, &bits, sizeof bits},
                                    {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    // Not sensitive and extractable are both needed: otherwise the private exponent and primes
    // could not be read, and the size checks on them below would fail.
    CK_ATTRIBUTE privatePattern[] = {{CKA_TOKEN, &no, sizeof no},     {CKA_PRIVATE, &yes, sizeof yes},
                                     {CKA_SENSITIVE, &no, sizeof no}, {CKA_EXTRACTABLE, &yes, sizeof yes},
                                     {CKA_SIGN, &yes, sizeof yes},    {CKA_DECRYPT, &yes, sizeof yes},
                                     {CKA_UNWRAP, &yes, sizeof yes}};
    CK_MECHANISM rsaGenerate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0;
    ASSERT_EQ(m_functions->C_GenerateKeyPair(m_session, &rsaGenerate, publicPattern, std::size(publicPattern),
                                             privatePattern, std::size(privatePattern), &rsaPublic,
                                             &rsaPrivate),
              CKR_OK);

    // A generated AES key and an imported one of known value.
    CK_ULONG aesLength = 32;
    // Extractable lets the key be read out and wrapped. The length of 32 is checked again when the
    // value is collected.
    CK_ATTRIBUTE aesPattern[] = {{CKA_VALUE_LEN, &aesLength, sizeof aesLength},
                                 {CKA_TOKEN, &no, sizeof no},
                                 {CKA_EXTRACTABLE, &yes, sizeof yes},
                                 {CKA_ENCRYPT, &yes, sizeof yes},
                                 {CKA_DECRYPT, &yes, sizeof yes},
                                 {CKA_WRAP, &yes, sizeof yes},
                                 {CKA_UNWRAP, &yes, sizeof yes}};
    CK_MECHANISM aesGenerate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(m_functions->C_GenerateKey(m_session, &aesGenerate, aesPattern, std::size(aesPattern), &aes),
              CKR_OK);
    // The value is kept untouched for the search, while the copy supplies the non-const pointer a
    // template needs. The copy is used once more in the search template near the end.
    const Bytes importedValue = Pattern(16, 0x61);
    Bytes importedCopy = importedValue;
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aesType = CKK_AES;
    CK_ATTRIBUTE importPattern[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                    {CKA_KEY_TYPE, &aesType, sizeof aesType},
                                    {CKA_TOKEN, &no, sizeof no},
                                    {CKA_EXTRACTABLE, &yes, sizeof yes},
                                    {CKA_ENCRYPT, &yes, sizeof yes},
                                    {CKA_DECRYPT, &yes, sizeof yes},
                                    {CKA_VALUE, importedCopy.data(), importedCopy.size()}};
    CK_OBJECT_HANDLE imported = 0;
    ASSERT_EQ(m_functions->C_CreateObject(m_session, importPattern, std::size(importPattern), &imported),
              CKR_OK);

    // Runs while the user is logged in, as the private key is a private object. These reads put
    // the key values, and the modulus the control looks for, before the trace.
    for (CK_OBJECT_HANDLE object : {rsaPublic, rsaPrivate, aes, imported})
        ReadEverything(object);
    std::vector<Secret> secrets = {{"PIN", Text(kPin)}, {"imported AES key", importedValue}};
    const std::pair<const char*, CK_ATTRIBUTE_TYPE> parts[] = {{"private exponent", CKA_PRIVATE_EXPONENT},
                                                               {"prime 1", CKA_PRIME_1},
                                                               {"prime 2", CKA_PRIME_2},
                                                               {"exponent 1", CKA_EXPONENT_1},
                                                               {"exponent 2", CKA_EXPONENT_2},
                                                               {"coefficient", CKA_COEFFICIENT}};
    for (const auto& [name, type] : parts)
    {
        secrets.push_back({name, Attribute(rsaPrivate, type)});
        // A 1024-bit key has a 128-byte private exponent and 64-byte primes, exponents and
        // coefficient. The bound of 60 allows for a few leading zero bytes left out, yet catches a
        // value that could not be read.
        ASSERT_GE(secrets.back().value.size(), 60u) << name;
    }
    secrets.push_back({"generated AES key", Attribute(aes, CKA_VALUE)});
    ASSERT_EQ(secrets.back().value.size(), 32u);

    // Sign: the data to be signed is dumped (a control that dumps are made).
    const Bytes toSign = Text("the public data that is signed here");
    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m_functions->C_SignInit(m_session, &sign, rsaPrivate), CKR_OK);
    // More than enough for the 128 bytes of a 1024-bit signature.
    Bytes signature(256);
    CK_ULONG signatureLength = signature.size();
    Bytes signInput = toSign;
    ASSERT_EQ(m_functions->C_Sign(m_session, signInput.data(), signInput.size(), signature.data(),
                                  &signatureLength),
              CKR_OK);

    // Encrypt and decrypt with RSA and AES.
    const Bytes rsaPlain = Text("rsa plaintext: attack at dawn, bring 42 keys");
    const Bytes aesPlain = Text("aes plaintext: the vault code is 0451 and more text follows");
    CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
    const Bytes rsaCipher = Crypt(true, rsaPkcs, rsaPublic, rsaPlain);
    EXPECT_EQ(Crypt(false, rsaPkcs, rsaPrivate, rsaCipher), rsaPlain);
    // The mechanism points into this buffer, so it must outlive both calls of Crypt.
    Bytes iv = Pattern(16, 0x33);
    CK_MECHANISM aesCbc{CKM_AES_CBC_PAD, iv.data(), iv.size()};
    // The 59 bytes of plaintext are padded to 64. The round trip shows that the module really
    // handled the plaintext that is searched for later.
    const Bytes aesCipher = Crypt(true, aesCbc, imported, aesPlain);
    EXPECT_EQ(Crypt(false, aesCbc, imported, aesCipher), aesPlain);
    secrets.push_back({"RSA plaintext", rsaPlain});
    secrets.push_back({"AES plaintext", aesPlain});

    // Wrap the generated AES key under RSA and under the imported key, and
    // unwrap both again.
    CK_MECHANISM aesEcb{CKM_AES_ECB, nullptr, 0};
    const CK_OBJECT_HANDLE fromRsa = Unwrap(rsaPkcs, rsaPrivate, Wrap(rsaPkcs, rsaPublic, aes));
    const CK_OBJECT_HANDLE fromAes = Unwrap(aesEcb, imported, Wrap(aesEcb, imported, aes));
    // Equal values prove that the wrap and unwrap calls carried the real key. The original was
    // checked to be 32 bytes long, so two failed reads cannot pass as equal.
    EXPECT_EQ(Attribute(fromRsa, CKA_VALUE), Attribute(aes, CKA_VALUE));
    EXPECT_EQ(Attribute(fromAes, CKA_VALUE), Attribute(aes, CKA_VALUE));

    // Templates that claim a public class for a key value: a change, a copy
    // and a search.
    const Bytes claimed = Pattern(24, 0x71);
    secrets.push_back({"value set on a key", claimed});
    Bytes claimedCopy = claimed;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE claim[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                            {CKA_VALUE, claimedCopy.data(), claimedCopy.size()}};
    // The results of the change and the copy are not checked: whether the module accepts or
    // refuses them, the value must not reach a file.
    m_functions->C_SetAttributeValue(m_session, aes, claim, std::size(claim));
    CK_OBJECT_HANDLE copy = 0;
    m_functions->C_CopyObject(m_session, aes, claim, std::size(claim), &copy);
    // This template carries the imported key's value, which is already among the secrets. The
    // search is closed without fetching a result, since only its start takes the template.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                             {CKA_VALUE, importedCopy.data(), importedCopy.size()}};
    ASSERT_EQ(m_functions->C_FindObjectsInit(m_session, search, std::size(search)), CKR_OK);
    ASSERT_EQ(m_functions->C_FindObjectsFinal(m_session), CKR_OK);
    ASSERT_EQ(m_functions->C_Logout(m_session), CKR_OK);

    // The files are read here, after the logout, so the search covers the whole session up to that
    // call.
    const auto files = WrittenFiles();
    const std::string trace = ReadText(TracePath());
    const std::string tbs = ReadText(m_config.Path("cache/uvn/~uvntbs.bin"));
    // Controls: the trace holds the session's values where they are public,
    // and the signed data went to its dump.
    ASSERT_NE(trace.find("C_GetAttributeValue"), std::string::npos);
    // This read comes after the trace was loaded into memory, so the match below can only stem
    // from the earlier reads. Sixteen bytes, 32 upper case digits, are enough to identify the
    // modulus.
    const Bytes modulus = Attribute(rsaPublic, CKA_MODULUS);
    ASSERT_GE(modulus.size(), 16u);
    EXPECT_NE(trace.find(HexOf(Bytes(modulus.begin(), modulus.begin() + 16), true)), std::string::npos);
    // Shows that hidden values were traced with a mask; a trace that skipped those attributes
    // altogether would also contain no secret.
    EXPECT_NE(trace.find("value: ********"), std::string::npos);
    // The dump must hold the signed bytes and nothing else, neither a header nor data from another
    // call.
    EXPECT_EQ(tbs, std::string(toSign.begin(), toSign.end()));
    // The trace and at least one dump. Without this bound the loop below could pass by searching
    // nothing.
    ASSERT_GE(files.size(), 2u);
    // Each file is checked against all twelve secrets, and EXPECT lets one run report every leak,
    // with the file's path.
    for (const auto& [path, content] : files)
        for (const Secret& secret : secrets)
            EXPECT_EQ(FindSecret(content, secret), "") << path;

    // The files are the user's alone.
    EXPECT_EQ(Mode(TracePath()), 0600u);
    EXPECT_EQ(Mode(m_config.Path("cache/uvn/~uvntbs.bin")), 0600u);
}

// Signs once with an HMAC key, so that C_Sign dumps its data.
class ModuleTraceFiles : public SoftTokenModuleTest
{
protected:
    // Each ASSERT returns from this helper only, so the tests go on to their file checks after a
    // failure here.
    void SignOnce(const Bytes& data)
    {
        CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        Bytes value = Pattern(20, 5);
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                  {CKA_KEY_TYPE, &type, sizeof type},
                                  {CKA_TOKEN, &no, sizeof no},
                                  {CKA_SIGN, &yes, sizeof yes},
                                  {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(m_functions->C_CreateObject(m_session, pattern, std::size(pattern), &key), CKR_OK);
        CK_MECHANISM mechanism{CKM_SHA_1_HMAC, nullptr, 0};
        ASSERT_EQ(m_functions->C_SignInit(m_session, &mechanism, key), CKR_OK);
        Bytes in = data;
        // Twenty bytes is the full length of a SHA-1 HMAC.
        Bytes out(20);
        CK_ULONG length = out.size();
        ASSERT_EQ(m_functions->C_Sign(m_session, in.data(), in.size(), out.data(), &length), CKR_OK);
    }
};

TEST_F(ModuleTraceFiles, PlantedLinksAtTheTraceAndDumpPathsAreNotFollowed)
{
    // The file both links point to. Its text would change if the module wrote through either link,
    // whether by appending or by emptying it first.
    const std::string victim = m_config.Path("victim.txt");
    std::ofstream(victim) << "untouched";
    // The folder has to exist before a link can be placed in it. create_directories leaves the
    // mode to the umask, so it is set to 0700, the mode the next test expects when the module
    // makes the folder.
    fs::create_directories(m_config.Path("cache/uvn"));
    fs::permissions(m_config.Path("cache/uvn"), fs::perms::owner_all);
    // Both links are in place before Start, so the module meets them the first time it opens the
    // trace.
    ASSERT_EQ(symlink(victim.c_str(), m_config.Path("trace.txt").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), m_config.Path("cache/uvn/~uvntbs.bin").c_str()), 0);
    Start("[Trace]\nFile=" + m_config.Path("trace.txt") + "\n");
    // SignOnce requires CKR_OK from C_Sign, so a dump that cannot be written must not make the
    // signing fail.
    SignOnce(Text("signed"));
    EXPECT_EQ(ReadText(victim), "untouched");
    // is_symlink looks at the link itself. The links must still be there, so replacing one with a
    // regular file fails the test as well.
    EXPECT_TRUE(fs::is_symlink(m_config.Path("trace.txt")));
    EXPECT_TRUE(fs::is_symlink(m_config.Path("cache/uvn/~uvntbs.bin")));
}

TEST_F(ModuleTraceFiles, DumpsOfATargetWithoutFolderStayInTheUsersCacheFolder)
{
    // A trace server target names no folder (and no server answers here).
    const std::string shared = (fs::temp_directory_path() / "~uvntbs.bin").string();
    // The shared temporary folder may already hold such a file from another program or run. Its
    // presence and time are noted before Start, and the test then asks for no change instead of
    // demanding that the file be absent.
    const bool sharedBefore = fs::exists(shared);
    const auto sharedTime = sharedBefore ? fs::last_write_time(shared) : fs::file_time_type();
    Start("[Trace]\nFile=server\n");
    const Bytes data = Text("signed without a trace folder");
    SignOnce(data);
    const std::string dump = m_config.Path("cache/uvn/~uvntbs.bin");
    EXPECT_EQ(ReadText(dump), std::string(data.begin(), data.end()));
    EXPECT_EQ(Mode(dump), 0600u);
    // The folder was not created by the test, so this is the mode the module gave it.
    EXPECT_EQ(Mode(m_config.Path("cache/uvn")), 0700u);
    EXPECT_EQ(fs::exists(shared), sharedBefore);
    if (sharedBefore)
    {
        // An equal time shows that a file which was there before has not been rewritten; its
        // existence alone would not tell.
        EXPECT_EQ(fs::last_write_time(shared), sharedTime);
    }
}

// With tracing off (no target, no callback) the calls that trace templates
// before they look at the session do not read them: every template entry
// points into a watched page, and the session is unknown.
TEST_F(ModuleTraceFiles, TemplatesAreNotReadWithTracingOff)
{
    // No settings are passed, so no trace target is named; the callback is then the only way left
    // for a trace to be made.
    Start();
    WatchedPage page;
    ASSERT_TRUE(page.IsReady());
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    // The label takes bytes 0 to 99 of the watched page and the subject bytes 100 to 1099, while
    // the class lies in an ordinary variable. Reading the class is therefore not noticed; reading
    // either of the other two values is.
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &certificate, sizeof certificate},
                              {CKA_LABEL, page.Data(), 100},
                              {CKA_SUBJECT, page.Data() + 100, 1000}};
    // The mechanisms, the object handle 1 and the wrapped bytes only fill the parameters: each
    // call is expected to end at the unknown session, so they need not suit the function they are
    // passed to.
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_OBJECT_HANDLE out = 0, other = 0;
    CK_BYTE wrapped[16] = {};
    CK_FUNCTION_LIST* f = m_functions;
    // The lambdas hold references to the locals above and run only when called below.
    // C_CreateObject must stay first, because the control uses entry 0.
    const std::pair<const char*, std::function<CK_RV()>> calls[] = {
        {"C_CreateObject", [&] { return f->C_CreateObject(kNoSession, pattern, 3, &out); }},
        {"C_CopyObject", [&] { return f->C_CopyObject(kNoSession, 1, pattern, 3, &out); }},
        {"C_SetAttributeValue", [&] { return f->C_SetAttributeValue(kNoSession, 1, pattern, 3); }},
        {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(kNoSession, pattern, 3); }},
        {"C_GenerateKey", [&] { return f->C_GenerateKey(kNoSession, &aes, pattern, 3, &out); }},
        {"C_GenerateKeyPair",
         [&] { return f->C_GenerateKeyPair(kNoSession, &rsa, pattern, 3, pattern, 3, &out, &other); }},
        {"C_UnwrapKey",
         [&] { return f->C_UnwrapKey(kNoSession, &ecb, 1, wrapped, sizeof wrapped, pattern, 3, &out); }},
        {"C_DeriveKey", [&] { return f->C_DeriveKey(kNoSession, &ecb, 1, pattern, 3, &out); }},
    };

    // The control: with the callback on, the trace reads the values.
    page.Watch('x');
    EXPECT_EQ(calls[0].second(), CKR_SESSION_HANDLE_INVALID);
    // Proves that the page notices a read by the module. Without this, the checks for an untouched
    // page below would pass even if the watching did not work.
    EXPECT_TRUE(page.Touched());

    // Looked up by name, as this function is not part of the standard PKCS #11 function list.
    auto setCallback = m_module.Symbol<CK_C_SetTraceCallback>("C_SetTraceCallback");
    ASSERT_NE(setCallback, nullptr);
    // A null callback switches the last receiver off. It must come after the control, which needs
    // the callback, and before the loop.
    setCallback(nullptr);
    for (const auto& [name, call] : calls)
    {
        // Watched afresh for every call, so that a read is charged to the function that made it
        // and not to the control or an earlier entry.
        page.Watch('x');
        // The same error as in the control: turning the trace off must not change what the
        // application gets back.
        EXPECT_EQ(call(), CKR_SESSION_HANDLE_INVALID) << name;
        EXPECT_FALSE(page.Touched()) << name;
    }
}

} // namespace
